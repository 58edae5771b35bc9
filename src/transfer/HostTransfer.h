#pragma once

#include <QDateTime>
#include <QFlags>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <functional>

#include "db/DBFlags.h"
#include "misc/Optional.h"
#include "transfer/KMID.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferUrl.h"

class CHostServerProtocolV3;
class CXMLReader;

// What a test puts in place of the servers behind the facade: while one is
// installed (CHostTransfer::setDoubleForTesting), every facade call below
// goes to it instead of a protocol. Each call fills the result the facade
// keeps; a call a double does not answer fails as unscripted.
class IHostTransferDouble
{
public:
    virtual ~IHostTransferDouble() = default;
    virtual bool pingServer(
        const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result);
    virtual bool createSpace(unsigned long long deviceID, const CTransferUrl &serverURL,
        QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
        const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
        const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
        CTransferUrl &newSpaceURL, ATransfer &result);
    virtual bool deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID,
        const QString &userName, ATransfer &result);
    virtual int getStatistics(const CTransferUrl &hostURL, QString &hostName, QFlags<CDBHostFlag::Flag> hostFlags,
        const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply, ATransfer &result);
};

// What a test puts in place of the servers for the KMPv3 calls
// (tests/support/FakeHostCalls): while one is installed, those calls go to it. `call` names
// the facade call ("putMeta"), `args` holds its arguments in order; the
// double sets the out-value (`out`, e.g. a list of records) and the result,
// and returns what the call returns.
class IHostTransferCallDouble
{
public:
    virtual ~IHostTransferCallDouble() = default;
    virtual bool hostTransferCall(
        const QString &call, const QVariantList &args, QVariant &out, ATransfer &result) = 0;
};

// The protocol facade that carries one running transfer. Queue records hold it
// in a QPointer, which reads as null once the transfer is over and the object
// destroyed. Lives in the thread of its protocol objects.
// PENDING(transfer): protocol facade; only the two protocol objects, their abort and the log-position order exist
class CHostTransfer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostTransfer)

public:
    enum ProgressFlag {
        PF_None = 0x0,
        PF_ReportProgress = 0x1,
        PF_ReportSpeed = 0x2,
    };
    Q_DECLARE_FLAGS(ProgressFlags, ProgressFlag)

    explicit CHostTransfer(QObject *parent = nullptr);
    explicit CHostTransfer(QFlags<ProgressFlag> progressFlags, QObject *parent = nullptr);
    ~CHostTransfer() override;

    // The KMPv3 protocol object and the transfer protocol object; either may be null.
    void setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol);

    // Asks each protocol object present to stop through a queued call of its
    // slot "abort", so that it stops in its own thread; returns at once.
    void abort();

    // The position object of a log position text for a server URL: a KM2
    // position for Host Server URLs (km2 and kmp), a WebDAV position with the
    // page size for dav URLs, null for other kinds.
    static ATransferProtocol::CLogPosPtr getLogPosition(
        const CTransferUrl &url, const QString &text, int pageSize);

    // Whether log position `a` lies before `b`: the page first, then the
    // offset ("3_120" lies before "4_0"). False when either is no
    // "page_offset" text.
    static bool isLogPosBefore(const QString &a, const QString &b);

    // ---- Synchronous server calls; each keeps its result (getLastResult) ----

    // Fetches the host's ping document and loads it into `reply`.
    // PENDING(transfer): the ping request itself; without a double it fails with a protocol error
    bool pingServer(const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply);

    // Asks the server to create a Space and waits for the answer; on success
    // `newSpaceURL` is the new Space's URL. A KM2 server URL is switched to
    // its TLS scheme when the host flags hold HttpsUsedByClients.
    // PENDING(transfer): the create request itself; without a double it fails with a protocol error
    bool createSpace(unsigned long long deviceID, CTransferUrl serverURL, QFlags<CDBHostFlag::Flag> hostFlags,
        unsigned int repositoryID, const QString &contractNumber, const QString &spaceName, unsigned int reserved,
        const QString &publicKeyID, const QString &userName, const QString &eMail, const QString &languageCode,
        unsigned int regServerUserID, bool dataRetention, CTransferUrl &newSpaceURL);
    // Deletes the Space on its Host Server; `userName` (empty for servers
    // before 3.6.0) names the registration user who asks.
    // PENDING(transfer): the delete request itself; without a double it fails with a protocol error
    bool deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID,
        const QString &userName);

    // Asks a Host Server for its host record and the statistics of the
    // listed Spaces (remote IDs joined with ","; `metaTypes` the KMPv3 meta
    // kinds whose limits are wanted) and loads the reply into `reply`.
    // `hostName` may come back changed. 0 on success, else an error code.
    // Goes to the host's hosting service (CHosting::getSpaceStatistic).
    int getStatistics(const CTransferUrl &hostURL, QString &hostName, QFlags<CDBHostFlag::Flag> hostFlags,
        const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply);

    ATransfer getLastResult() const { return m_LastResult; }

    // Installs a double for every facade of the process (null removes it);
    // returns the one installed before. Tests use a scoped guard.
    static IHostTransferDouble *setDoubleForTesting(IHostTransferDouble *fake);
    static IHostTransferDouble *doubleForTesting();

    // ---- KMPv3 space meta records and change list (HostTransfer_Meta.cpp)
    // Each call blocks, keeps its result for getResult() and returns whether
    // it succeeded. `stored` receives the records the server stored.
    // Without a test double they go to the KMPv3 client of the Space (see
    // kmpv3Client); without one they return false and keep the last result.
    bool newMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id, const QByteArray &data,
        QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
        QList<ATransfer::CSpaceMetaData> &stored);
    bool addMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id, const QByteArray &data,
        QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
        QList<ATransfer::CSpaceMetaData> &stored);
    bool putMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id, const QByteArray &data,
        QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
        QList<ATransfer::CSpaceMetaData> &stored);
    bool delMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
        QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID);
    // The records of a meta type of the target (`text` and the limits narrow
    // the list as the server allows).
    bool getMeta(const KMID &target, const CTransferUrl &spaceURL, const QString &text,
        QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
        QList<ATransfer::CSpaceMetaData> &records, const COptional<qint64> &firstLimit,
        const COptional<qint64> &secondLimit);
    // Sets the Space's meta options of a meta type: whether the server keeps
    // such records and for how long (milliseconds); an unset option stays.
    bool optMeta(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        qint32 type, const COptional<bool> &enabled, const COptional<qint64> &maxAge, const QString &userName);
    // "listchng": the Space's change records.
    bool listChng(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, QList<ATransfer::CSpaceChangesData> &list);

    // ---- KMPv3 point-in-time snapshots and blob clean-up (HostTransfer_Snapshots.cpp)
    // Same rules as the meta calls above.
    // "listsnap": the Space's point-in-time snapshots.
    bool listSnap(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, QList<ATransfer::CSpacePITSnapshotData> &snapshots);
    // "newsnap": a snapshot made now; `created` receives its record.
    bool newSnap(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, ATransfer::CSpacePITSnapshotData &created);
    // "delsnap" and "restsnap": delete a snapshot, or return the whole Space
    // on the server to it. The wire carries the ID as 32 bits.
    bool delSnap(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, quint32 snapshotID, const QString &userName);
    bool restSnap(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, quint32 snapshotID, const QString &userName);
    // "modisnap": the snapshot settings; an unset option stays.
    bool modiSnap(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, const QString &userName, const COptional<bool> &enabled,
        const COptional<qint64> &frequency, const COptional<qint64> &maxAge);
    // "initclup": starts a blob clean-up; `endMarks` receives the ends of
    // the message log and of the snapshot-message log.
    bool initClup(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, QPair<QString, QString> &endMarks);
    // "compclup": ends it with the list of the blobs still in use (a cancel
    // carries only the two positions).
    bool compClup(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
        quint64 restoreID, const QString &userName, const QByteArray &blobList);

    // ---- Public links of published versions (HostTransfer_Publish.cpp)
    // Same rules as the meta calls above.
    // PENDING(transfer): the link forms of KM2 and WebDAV servers; without a KMPv3 client or a test double both links are empty
    // Registers a short link for the version at the Space's server and
    // waits for the answer; `shortPath` receives the path the server chose.
    // The password and expiry (each when given) go to the server with it.
    bool pubUrl(quint32 spaceID, const CTransferUrl &spaceURL, const QByteArray &versionGlobalID,
        const QString &name, QFlags<CDBHostFlag::Flag> serverFlags, const COptional<QString> &password,
        const COptional<QDateTime> &expiry, quint64 restoreID, QString &shortPath);
    // The public link of a short path, or of a version and its name; the
    // empty URL when it cannot be formed. `encoded` tells whether the path
    // and name are given percent-encoded. Links may carry access keys:
    // never log them.
    QUrl getShortUrl(const CTransferUrl &spaceURL, const QString &shortPath, CTransferUrl::IsEncoded encoded,
        QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID);
    QUrl getPublishUrl(const CTransferUrl &spaceURL, const QString &versionGlobalID, const QString &name,
        CTransferUrl::IsEncoded encoded, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID);

    // The result of the last call.
    const ATransfer &getResult() const { return m_LastResult; }

    // Installs a test double for every facade of the process; returns the
    // previous one (null for none).
    static IHostTransferCallDouble *setCallDoubleForTesting(IHostTransferCallDouble *testDouble);

private:
    ATransfer m_LastResult;
    QFlags<ProgressFlag> m_ProgressFlags;
    // Hands a call to the installed double, else runs `command` on the KMPv3
    // client of the Space and keeps its result; false without either.
    bool callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
        const std::function<ATransfer(CHostServerProtocolV3 &)> &command);
    // The KMPv3 client: the one set with setProtocols, else one made for a
    // Space that is KMPv3-compatible while "enable-kmpv3" is not "false",
    // with its host's version and time offset; null otherwise.
    CHostServerProtocolV3 *kmpv3Client(quint32 spaceID);

    QPointer<QObject> m_KMPv3Protocol;
    QPointer<QObject> m_TransferProtocol;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CHostTransfer::ProgressFlags)
