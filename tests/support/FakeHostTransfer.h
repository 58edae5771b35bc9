#pragma once

#include <functional>

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QQueue>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "transfer/HostTransfer.h"
#include "transfer/Transfer.h"
#include "db/TransferTypes.h"

class CSpace;

// A recording fake of the transfer facade (CHostTransfer). Per call kind
// ("pingServer", ...) it answers from a queue of scripted replies: the
// success flag, the ATransfer result and the out-values of the call (for
// "pingServer": "reply", the XML text loaded into the reader; for "createSpace":
// "url", the new Space's URL). A call with
// an empty queue fails with a protocol error. Every call is journaled with
// its arguments. Install it with CFakeHostTransferGuard; any thread.
//
//     CFakeHostTransfer fake;
//     CFakeHostTransferGuard guard(&fake);
//     fake.script("pingServer", true, ATransfer(), {{"reply", "<r><intresult>0</intresult></r>"}});
//
// Later calls of the facade are added here as they are built.
class CFakeHostTransfer : public IHostTransferDouble
{
    Q_DISABLE_COPY(CFakeHostTransfer)

public:
    struct Reply
    {
        bool ok = false;
        ATransfer result;
        QVariantMap out;
        // False when the queue of the kind was empty.
        bool scripted = true;
    };
    struct Call
    {
        QString kind;
        QVariantList arguments;
    };

    CFakeHostTransfer() = default;
    ~CFakeHostTransfer() override = default;

    void script(const QString &kind, bool ok, const ATransfer &result, const QVariantMap &out = QVariantMap());
    // Runs `action` inside every later call of the kind, before it answers
    // (as something the call's wait let happen meanwhile); null removes it.
    void onCall(const QString &kind, const std::function<void()> &action);
    QList<Call> journal() const;
    // The journaled calls of one kind.
    QList<Call> calls(const QString &kind) const;
    void clear();

    bool pingServer(const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply,
        ATransfer &result) override;
    // "createSpace": out-value "url", the new Space's URL text. Journaled
    // arguments in the facade's order, the server URL as text.
    bool createSpace(unsigned long long deviceID, const CTransferUrl &serverURL, QFlags<CDBHostFlag::Flag> hostFlags,
        unsigned int repositoryID, const QString &contractNumber, const QString &spaceName, unsigned int reserved,
        const QString &publicKeyID, const QString &userName, const QString &eMail, const QString &languageCode,
        unsigned int regServerUserID, bool dataRetention, CTransferUrl &newSpaceURL, ATransfer &result) override;
    // Journaled as (URL text, flags, space ID, user name).
    bool deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID,
        const QString &userName, ATransfer &result) override;

    // "getStatistics": out-values "reply" (the XML text loaded into the
    // reader), "hostName" (the host name handed back) and "rc" (the code
    // returned; 0 when ok, else -1 unless given). Journaled as (URL text,
    // host name, flags, space IDs, meta types).
    int getStatistics(const CTransferUrl &hostURL, QString &hostName, QFlags<CDBHostFlag::Flag> hostFlags,
        const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply, ATransfer &result) override;

    // "getBlob": when ok, out-value "content" (bytes) is written to the file
    // named `name` in the folder, as a fetch leaves it; out-value
    // "advanceMs" moves the installed fake clock forward first, as a fetch
    // that takes that long. Journaled as (name, URL text, folder path, flags,
    // space ID).
    bool getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url, const CPath &folder,
        QFlags<CDBHostFlag::Flag> flags, uint spaceId, ATransfer &result) override;

    // The upload road's calls, journaled under their names ("putLog",
    // "putBlob", "publishBlob", "setPublicMeta", "deleteBlob",
    // "unpublishBlob") with the facade's arguments. "putLog" out-value
    // "logPos": the text of the new position (a KM2 position).
    bool uploadCall(const QString &call, const QVariantList &args, ATransferProtocol::CLogPosPtr &newPosition,
        ATransfer &result) override;

    // Runs for every journaled call before it answers, on the caller's
    // thread (a test moves its clock here to give a call a duration).
    void setOnCall(const std::function<void(const Call &)> &onCall);

    // ---- The Spaces' logs on the fake server, read by "getLog"
    // Appends a message (bytes as a member uploads them, see encryptMessage)
    // to the Space's log of the kind; returns the number of messages in it.
    // Positions keep the page of the position a pass starts from; their
    // offset counts the messages before ("3_2": after the second message).
    int publishMessage(quint32 spaceID, CTransferTypes::Type type, const QByteArray &data);
    // The records (events in exchange form, one after another) as a message
    // encrypted with the Space key, through the message crypter; empty on
    // failure.
    static QByteArray encryptMessage(const CSpace &space, const QByteArray &records);
    // The fake installed by a CFakeHostTransferGuard, or null.
    static CFakeHostTransfer *installed();

    // "getLog": one pass over the Space's log of the kind from the position
    // the facade hands in. A scripted reply that is not ok answers with its
    // result and reads nothing. Otherwise (scripted or not) the pass hands
    // up to out-value "pageSize" messages (default 10) after the position
    // to CMessageCrypter::processMessageData, which stores their events and
    // the next position; it stops at a message that is not taken. The pass
    // met messages when it handed any on. Out-value "kmpv3" true makes it a
    // KMPv3 pass, whose logPosModified says whether the Space's stored
    // position moved; "advanceMs" moves the installed fake clock forward
    // first. Journaled as (space ID, type, position text, kmpv3ByDefault).
    bool getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
        const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault,
        CHostTransferLogPass &pass, ATransfer &result) override;

private:
    // Journals the call and takes its next scripted reply.
    Reply take(const QString &kind, const QVariantList &arguments);

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QHash<QString, QQueue<Reply>> m_Scripts;
    QHash<QString, std::function<void()>> m_Actions;
    QList<Call> m_Journal;
    std::function<void(const Call &)> m_OnCall;
    // Per (space ID, log kind): the messages of the log, oldest first.
    QHash<QPair<quint32, int>, QList<QByteArray>> m_Logs;
};

// Installs a fake for the scope and puts the previous one back.
class CFakeHostTransferGuard
{
    Q_DISABLE_COPY(CFakeHostTransferGuard)

public:
    explicit CFakeHostTransferGuard(CFakeHostTransfer *fake);
    ~CFakeHostTransferGuard();

private:
    IHostTransferDouble *m_Previous;
};
