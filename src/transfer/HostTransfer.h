#pragma once

#include <QDateTime>
#include <QFlags>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <tuple>

#include "db/DBFlags.h"
#include "db/TransferUrl.h"
#include "misc/Optional.h"
#include "transfer/KMID.h"
#include "transfer/ParallelBlobTransfers.h"
#include "transfer/ProgressReference.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

class CHostServerProtocolV3;
class CPath;
class CSpace;
class CXMLReader;
class QEventLoop;

// What the facade keeps of its last log pass (getLog).
struct CHostTransferLogPass
{
    // The pass used the KMPv3 single-Space log command.
    bool kmpv3 = false;
    // KMPv3 pass: it changed the Space's stored log position.
    bool logPosModified = false;
    // Other protocols: the pass met messages, so more may follow.
    bool messagesFound = false;
};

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
    virtual bool getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url,
        const CPath &folder, QFlags<CDBHostFlag::Flag> flags, uint spaceId, ATransfer &result);
    // The upload road's calls ("putLog", "putBlob", "publishBlob",
    // "setPublicMeta", "deleteBlob", "unpublishBlob") with their arguments
    // in the facade's order (paths, URLs and positions as text); "putLog"
    // may set `newPosition`.
    virtual bool uploadCall(const QString &call, const QVariantList &args,
        ATransferProtocol::CLogPosPtr &newPosition, ATransfer &result);
    // One log pass; `pass` receives what the facade keeps of it.
    virtual bool getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
        const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault,
        CHostTransferLogPass &pass, ATransfer &result);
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

// The one entry point through which tasks, Spaces and the JSON API reach a
// storage server. A caller makes a facade on its own thread and calls one
// operation with the Space's URL; the call is synchronous: the first
// operation chooses the protocol object for the facade's life (CKM2Protocol
// for km2/km2s/kmp/kmps URLs, CDAV2 for dav/davs) and, when the Space and
// the settings allow it, adds the KMPv3 client (CHostServerProtocolV3),
// which then serves the operations it knows; commands that only KMPv3 hosts
// understand go to that client alone. A protocol operation is started and
// waited for in a nested event loop that the protocol's queued
// doRequestFinished ends with the code 42; any other end (a quit of the
// thread) gives false. The facade sets no time limit of its own.
//
// Lives on the thread that made it, with its protocol objects (children
// of the facade); abort() alone may be called from other threads. Queue
// records hold a facade in a QPointer, which reads as null once the
// transfer is over and the object destroyed.
class CHostTransfer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostTransfer)

public:
    // Which progress signals of the protocols are forwarded to onProgress.
    enum ProgressFlag {
        UploadProgress = 0x1,
        DownloadProgress = 0x2,
    };
    Q_DECLARE_FLAGS(ProgressFlags, ProgressFlag)

    // How the first operation may choose the KMPv3 client.
    enum KMPv3 {
        // For a KMPv3-compatible Space while "enable-kmpv3" is not "false".
        eKMPv3Default = 0,
        // For a KMPv3-compatible Space only while "enable-kmpv3" is "true".
        eKMPv3ForcedOnly = 1,
        // As eKMPv3Default; without a Space, for a km2 URL whose host runs
        // 3.5.4 or later.
        eKMPv3HostVersion = 2,
    };

    // How the facade makes its KMPv3 client: the host's version (major,
    // minor, patch), its server time offset and the parent.
    using KMPv3ClientFactory
        = std::function<CHostServerProtocolV3 *(std::tuple<int, int, int>, qint64, QObject *)>;

    explicit CHostTransfer(QObject *parent = nullptr);
    explicit CHostTransfer(QFlags<ProgressFlag> progressFlags, QObject *parent = nullptr);
    ~CHostTransfer() override;

    // Puts protocol objects in place as if a first operation had chosen
    // them (neither is owned; either may be null, or an object that only
    // has an "abort" slot). For tests.
    void setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol);

    // Asks the KMPv3 client and then the transfer protocol to stop, each
    // through a queued call of its slot "abort", so that it stops in its
    // own thread; returns at once. The waiting operation then ends with
    // the result the aborted object reports. Any thread.
    void abort();

    // The position object of a log position text for a server URL: a KM2
    // position for Host Server URLs (km2 and kmp), a WebDAV position with the
    // page size for dav URLs, null for other kinds.
    static ATransferProtocol::CLogPosPtr getLogPosition(
        const CTransferUrl &url, const QString &text, int pageSize);

    // Whether log position `a` lies before `b`, both read as KM2 positions
    // (an empty text is 0_0): the page first, then the offset ("3_120" lies
    // before "4_0").
    static bool isLogPosBefore(const QString &a, const QString &b);

    // ---- Log and blob operations (HostTransfer_Operations.cpp). Each
    // returns false when no protocol serves the URL (the result then stays
    // as the last call left it), else whether the result has no error.

    // Fetches the Space's log of `type` from `position` into `file` and
    // hands its messages to the Space. The KMPv3 client serves it with
    // `kmpv3ByDefault` as eKMPv3Default, else only as eKMPv3ForcedOnly.
    bool getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
        const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault);
    // What the last getLog pass did: whether it was a KMPv3 pass and, for
    // one, whether it moved the Space's stored position; for the other
    // protocols whether it met messages.
    bool lastLogPassWasKMPv3() const { return m_LogPass.kmpv3; }
    bool logPosModified() const { return m_LogPass.logPosModified; }
    bool lastLogPassFoundMessages() const { return m_LogPass.messagesFound; }
    // Appends one message to the Space's log of `type`; the KMPv3 client
    // sets `newPosition`.
    bool putLog(const QByteArray &messageId, const QByteArray &data, const CTransferUrl &url,
        const ATransferProtocol::CLogPosPtr &position, QFlags<CDBHostFlag::Flag> flags, uint spaceId,
        CTransferTypes::Type type, ATransferProtocol::CLogPosPtr &newPosition);
    // Downloads the blob `name` into the folder; progress goes to `ref`.
    bool getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url, const CPath &folder,
        QFlags<CDBHostFlag::Flag> flags, uint spaceId);
    // Uploads the file as the blob named by its last path component.
    bool putBlob(const CProgressReference &ref, const CPath &file, const CTransferUrl &url, const QByteArray &md5,
        QFlags<CDBHostFlag::Flag> flags, uint spaceId, bool skipLengthQuery);
    bool deleteBlob(const CTransferUrl &url, const QString &name, QFlags<CDBHostFlag::Flag> flags, uint spaceId);
    // Uploads (or downloads) several blobs of one Space: on a WebDAV server
    // up to `parallel` at once, each on its own connection, else one after
    // the other through putBlob or getBlob. `refs` holds each job's progress
    // reference. Every job gets its own result, and a failed one ends only
    // itself. True when every job succeeded; getResult() is then the last
    // job's result, else the first failed one's.
    bool transferBlobs(QList<CParallelBlobTransfers::CJob> &jobs, const QList<CProgressReference> &refs,
        const CTransferUrl &url, QFlags<CDBHostFlag::Flag> flags, uint spaceId, int parallel);
    // Publishes the file as "<folder>/<name>"; the KMPv3 client also takes
    // the password, the expiry, the content key and the restore ID.
    bool publishBlob(const CProgressReference &ref, const CPath &file, const CTransferUrl &url,
        const QString &folder, const QString &name, const QByteArray &md5, const QString &password,
        const QDateTime &expiry, const QByteArray &key, QFlags<CDBHostFlag::Flag> flags, uint spaceId,
        unsigned long long restoreId);
    bool unpublishBlob(const CTransferUrl &url, const QString &folder, const QString &name,
        QFlags<CDBHostFlag::Flag> flags, uint spaceId);
    // Changes the password and expiry of a published file (KMPv3 only).
    bool setPublicMeta(uint spaceId, const CTransferUrl &url, const QByteArray &blobID, const QString &name,
        QFlags<CDBHostFlag::Flag> flags, const COptional<QString> &password, const COptional<QDateTime> &expiry,
        unsigned long long restoreId);

    // The hosting service's server name and statistics of the user's
    // Spaces into `reader`: 0 on success, a negative code otherwise, -2000
    // when no protocol serves the URL.
    int getStatistics(CTransferUrl url, QString &serverName, QFlags<CDBHostFlag::Flag> flags,
        const QString &first, const QString &second, CXMLReader &reader);

    // ---- Server and Space requests

    // Fetches the Host Server's "ping.xml" and loads it into `reply`; false
    // for URLs other than km2 and kmp, without a request.
    bool pingServer(CTransferUrl url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply);
    // The same without waiting, for the main thread: `done` gets what
    // pingServer returns, the reply and the result later, from the event
    // loop of `context`'s thread, never before this returns and never once
    // `context` is gone (the request is its child and goes with it).
    using PingDone = std::function<void(bool ok, CXMLReader reply, ATransfer result)>;
    static void startPingServer(
        CTransferUrl url, QFlags<CDBHostFlag::Flag> hostFlags, QObject *context, PingDone done);

    // Asks the server to create a Space (always through the KM2 or WebDAV
    // protocol) and waits for the answer; on success `newSpaceURL` is the
    // new Space's URL. A KM2 server URL is switched to its TLS scheme when
    // the host flags hold HttpsUsedByClients.
    bool createSpace(unsigned long long deviceID, CTransferUrl serverURL, QFlags<CDBHostFlag::Flag> hostFlags,
        unsigned int repositoryID, const QString &contractNumber, const QString &spaceName, unsigned int reserved,
        const QString &publicKeyID, const QString &userName, const QString &eMail, const QString &languageCode,
        unsigned int regServerUserID, bool dataRetention, CTransferUrl &newSpaceURL);
    // Deletes the Space on its Host Server; `userName` (empty for servers
    // before 3.6.0) names the registration user who asks.
    bool deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID,
        const QString &userName);

    // Installs a double for every facade of the process (null removes it);
    // returns the one installed before. Tests use a scoped guard.
    static IHostTransferDouble *setDoubleForTesting(IHostTransferDouble *fake);
    static IHostTransferDouble *doubleForTesting();

    // Replaces how every facade makes its KMPv3 client while it lives. For tests.
    class CScopedKMPv3ClientFactory
    {
        Q_DISABLE_COPY(CScopedKMPv3ClientFactory)

    public:
        explicit CScopedKMPv3ClientFactory(const KMPv3ClientFactory &factory);
        ~CScopedKMPv3ClientFactory();

    private:
        KMPv3ClientFactory m_Previous;
    };

    // ---- KMPv3 space meta records and change list (HostTransfer_Meta.cpp)
    // Each call blocks, keeps its result for getResult() and returns whether
    // it succeeded. `stored` receives the records the server stored.
    // Without a test double they go to the KMPv3 client the first call
    // chose (eKMPv3HostVersion); without one they return false and keep the
    // last result.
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
    // Same rules as the meta calls above (eKMPv3Default); pubUrl and
    // getShortUrl are KMPv3 only, getPublishUrl asks the transfer protocol
    // without a client.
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
    const ATransfer &getResult() const { return m_Result; }
    // Whether the first operation chose a WebDAV server (no KMPv3 client).
    bool isWebDAV() const;

    // Installs a test double for every facade of the process; returns the
    // previous one (null for none).
    static IHostTransferCallDouble *setCallDoubleForTesting(IHostTransferCallDouble *testDouble);
    static IHostTransferCallDouble *callDoubleForTesting();

public slots:
    // Progress of the running transfer: aborts it once the thread was asked
    // to stop, else reports it to the transfer manager under the progress
    // reference.
    void onProgress(qint64 done, qint64 total);
    // The protocol's one result of the running operation; ends the wait.
    void onRequestFinished(ATransfer result);

private:
    // Chooses the protocol objects on the first call (see KMPv3); true when
    // a transfer protocol serves the facade (or setProtocols put objects in
    // place).
    bool initializeProtocol(const CTransferUrl &url, const KMID &id, KMPv3 mode);
    // The KMPv3 client for the Space (step a) or, without one, for a km2
    // host of 3.5.4 or later (step b, mode eKMPv3HostVersion); null when
    // neither applies.
    CHostServerProtocolV3 *chooseKMPv3Client(const CTransferUrl &url, const KMID &id, KMPv3 mode);
    void connectProtocolSignals(QObject *sender);
    // Reports progress under `ref`, or aborts every transfer of the facade
    // once the thread was asked to stop.
    void reportProgress(const CProgressReference &ref, qint64 done, qint64 total);
    CHostServerProtocolV3 *kmpv3Client() const;
    ATransferProtocol *transferProtocol() const;
    // Starts the protocol operation and waits for its result (see above);
    // with `resultBeforeFinished` a failed result returns before the check
    // that the protocol is done.
    bool startAndWait(const std::function<void(ATransferProtocol &)> &start, bool resultBeforeFinished = false);
    // Hands a KMPv3-only call to the installed double, else sets the
    // protocols up and runs `command` on the KMPv3 client; false without
    // a client (with the assertion report "m_KMPv3" when asked), leaving
    // the result as it was.
    bool callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
        const CTransferUrl &url, const KMID &id, KMPv3 mode, bool assertWithoutClient,
        const std::function<ATransfer(CHostServerProtocolV3 &)> &command);
    bool callServer(const QString &call, const QVariantList &args, QVariant &out, quint32 spaceID,
        const CTransferUrl &url, const std::function<ATransfer(CHostServerProtocolV3 &)> &command);

    ATransfer m_Result;
    CHostTransferLogPass m_LogPass;
    QFlags<ProgressFlag> m_ProgressFlags;
    CProgressReference m_ProgressReference;
    // Set by the first operation (or setProtocols); the choice then stays.
    bool m_Initialized = false;
    // The loop of the waiting operation, null between operations.
    QEventLoop *m_EventLoop = nullptr;
    // Read by abort() from other threads; children of the facade unless
    // setProtocols put them in place. Written and read by other threads only
    // under m_ProtocolMutex, a short mutex of level 5 of the lock order
    // (src/core/SpaceManager.h): nothing else is taken while it is held.
    mutable QMutex m_ProtocolMutex;
    QPointer<QObject> m_KMPv3;
    QPointer<QObject> m_TransferProtocol;
    // The lanes of transferBlobs(), a child made on its first WebDAV batch.
    QPointer<CParallelBlobTransfers> m_ParallelBlobs;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CHostTransfer::ProgressFlags)
