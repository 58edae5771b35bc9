#pragma once

#include <atomic>
#include <memory>

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>

#include "RegServerCom/RegServerTask.h"
#include "misc/RegResult.h"

// The device's receiving end of the registration server. Each cycle asks
// with getMessage for the next message addressed to this device, applies
// the account state the reply carries (server URL, update notice, log level,
// minimum poll interval, profile changes, the result code), hands a message
// to the device message handlers, deletes it on the server and asks again
// at once while messages keep coming; then it reschedules itself after the
// poll interval. At boot it loads the stored invitations into the service.
//
//   performTask --queues getMessage in the registration's line--> (returns)
//   exchange thread, in its turn: pollRegServer --> reply handed back,
//     task asked to run
//   performTask --processRegServerResult--> account elements,
//     handleResultCode, login flags,
//     message --HVPG decrypt--> processRegServerMessage --> deleteMessageOnServer
//     --> more messages: the next getMessage queued again
//
// Owned by the registration service (created in its constructor); runs on
// a task thread, which never waits for the registration's turn. manualPollNow and setInBackground run on the caller's
// thread; the signals reach the signal hub queued. The last message ID and
// the last poll time are written by the task thread only.
class CXMLReader;

// Who sent a device message, as the registration server attests it (the
// getMessage reply's origin elements). The sender a message names inside
// its body is only that sender's claim; this is what the server knows from
// the authorized request that queued it.
struct CRegMessageOrigin
{
    enum Kind {
        None = 0, // the reply named no origin
        RegServer = 1, // issued by the registration server itself
        Device = 2, // sent by a device of userName on regServerName
    };
    Kind kind = None;
    QString userName;
    QString regServerName;
    quint64 deviceID = 0;

    // From the reply's four elements; None when `kind` is empty or unknown.
    static CRegMessageOrigin fromElements(
        const QString &kind, const QString &userName, const QString &regServerName, const QString &deviceID);
    // A device of the given account: same user name ignoring case, same
    // registration server.
    bool isDeviceOf(const QString &ownUserName, const QString &ownRegServerName) const;
    // For log lines: "none", "regserver" or "device <user>@<server> #<id>".
    QString toString() const;
};

// What one getMessage reply carries, read before anything is applied.
struct CRegPollReply
{
    CRegResult::Code code = CRegResult::Success;
    // The account elements; empty when absent. The shadow key is null when
    // absent.
    QString regServer;
    QString versionUpdate;
    QString debug;
    QString interval;
    QString shadowKey;
    QString privModCount;
    QString pubModCount;
    // 0: the reply carries no message.
    unsigned int messageID = 0;
    QString message;
    CRegMessageOrigin origin;
};

class CRegServerPollerTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegServerPollerTask)

public:
    explicit CRegServerPollerTask(CRegServer *owner);
    ~CRegServerPollerTask() override;

    // The task base's checks (type 15 keeps running while the user is
    // disabled or the device wiped out) and the service's poller rule.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    // One poll cycle.
    void performTask() override;

    // Loads the stored invitations of the loaded registration; an
    // unreadable row is deleted.
    void initServerPollerTask();
    // A poll the user asked for: scheduled at once; from then on every cycle
    // without a new invitation reports doNoNewInvitation().
    bool manualPollNow();
    // Seconds: "poll-interval" (clamped to its minimum) in the foreground;
    // in the background the unclamped value times "background-poll-factor"
    // (when 1.0 or more), rounded; at least 20 either way.
    int pollInterval() const;
    // Polls at once when the new interval has passed since the last poll.
    void setInBackground(bool inBackground);
    bool isInBackground() const { return m_InBackground.load(); }

    // Reads a reply: false, `out` untouched, unless it is the registration
    // server's XML (a "kavrimond" document).
    static bool parsePollReply(const QString &reply, CRegPollReply &out);
    // Applies one reply; true when the poller is to ask again at once.
    bool processRegServerResult(const QString &reply, bool &needRegistrationInfo, bool &gotNewInvitation);
    // Applies a result code; true when the reply may be processed further.
    bool handleResultCode(CRegResult::Code code);
    // Marks the device wiped out (once), stops transfers, tasks and the
    // watcher, and registers the wipe-out once per process.
    bool handleWipeOut();
    // One reply element each; an empty text does nothing.
    void checkRegServerUrl(const QString &url);
    void checkVersionUpdate(const QString &text);
    void checkLogLevel(const QString &text);
    void checkPollInterval(const QString &text);
    // deleteMessage on the server; the last message ID grows on success.
    bool deleteMessageOnServer(unsigned int messageID);
    // A decrypted device message (RegServerPollerTask_Messages.cpp): unwrapped,
    // its sender entered into the address book, dispatched by its command
    // and deleted on the server unless its handling failed for a reason
    // that may pass. True when it was deleted. The three-argument form has
    // no attested origin.
    bool processRegServerMessage(unsigned int messageID, const QString &text, bool &gotNewInvitation);
    bool processRegServerMessage(
        unsigned int messageID, const QString &text, const CRegMessageOrigin &origin, bool &gotNewInvitation);

    // The armour matched as a whole, the hex payload decoded up to its
    // first zero byte, embedded declarations removed and the elements
    // wrapped into one document. False when the armour does not match.
    static bool extractMessageText(const QString &text, QString &wrapped);
    // Why a message of `command` from `origin` may not be acted on whatever
    // the Spaces hold: empty when the account-level rules let it through
    // (the own account's devices, the registration server, a declared
    // sender that agrees with a device origin). Commands 104 and 105 are
    // checked against the Space's members by their handlers.
    static QString accountRefusal(int command, const CRegMessageOrigin &origin, const QString &declaredUserName,
        const QString &declaredRegServerName, const QString &ownUserName, const QString &ownRegServerName);

    // The handlers; each gets its own copy of the reader. True: the message
    // may be deleted.
    bool handleKickedMessage(CXMLReader reader);
    bool handleDeleteMessage(CXMLReader reader);
    bool changeUserEmail(CXMLReader reader);
    void newDepotFile(CXMLReader reader);
    void depotDataChanged(CXMLReader reader);
    void removeDepotFile(CXMLReader reader);

    // A poll's exchange is queued or under way and its outcome not handled
    // yet; isPollOutcomeReady(): the outcome waits for the next run.
    bool isPollUnderWay() const;
    bool isPollOutcomeReady() const;

    quint32 lastMessageID() const { return m_LastMessageID.load(); }
    QDateTime lastPollTime() const;
    // The messages handed to processRegServerMessage so far (ID and text).
    QList<QPair<unsigned int, QString>> takeMessagesForTesting();
    // The next decryptions fail with this key-store error code (0: off).
    void setDecryptErrorForTesting(int code);
    // Forgets the once-per-process wipe-out registration.
    static void resetWipeOutRegisteredForTesting();

signals:
    void doNoNewInvitation();
    void doGotNewInvitation(bool newInvitation);
    void doRegEmailChanged(QString email);
    void doSpaceDeletedOnServer(quint32 space_id);
    void doRegistrationStatusChanged();
    void doGetPreLoginSettingsForChangedRegistrationStatus();
    void doClientVersionExpired();
    void doUserDeactivated();
    void doUserReactivated();
    void doDeviceWipeOut();
    void doDepotChanged();

private:
    struct CPollHandOff;
    // Queues getMessage behind whoever waits for the registration's turn.
    void queuePollExchange(CRegServer *server);
    // The reply handed back: applied, then asked again or the cycle ends.
    void handlePollOutcome(CRegServer *server);
    // The handling of one unwrapped message; false keeps it on the server.
    bool dispatchRegServerMessage(unsigned int messageID, const QString &wrapped, const CRegMessageOrigin &origin,
        bool &gotNewInvitation, bool &deleteIt);
    bool handleInvitationMessage(
        unsigned int messageID, const QString &wrapped, quint32 senderAddressID, bool &gotNewInvitation);
    bool handleDeclineMessage(const QString &globalSpaceID, quint32 senderAddressID);
    // A held invitation of the Space removed when the sender is its inviter
    // or the owner it names (an empty sender removes none); false when the
    // removal failed.
    bool removeHeldInvitation(
        const QString &globalSpaceID, const QString &senderUserName, const QString &senderRegServerName);
    // The origin of the message being handled (task thread only).
    CRegMessageOrigin m_CurrentOrigin;

    // A message kept on the server because its decryption failed for want
    // of memory or in the cryptographic library: at most this many cycles,
    // so that one message never blocks this device's message channel.
    static constexpr int KeptUndecryptableCycles = 3;

    // Shared with the queued exchange, which may outlive the task.
    const std::shared_ptr<CPollHandOff> m_HandOff;
    // Task thread only: what the cycle's replies so far brought.
    bool m_CycleComplete = false;
    bool m_CycleNeedRegistrationInfo = false;
    bool m_CycleGotNewInvitation = false;

    std::atomic<quint32> m_LastMessageID {0};
    std::atomic<bool> m_InBackground {false};
    mutable QMutex m_TimeMutex;
    // Guarded by m_TimeMutex:
    QDateTime m_LastPollTime;
    std::atomic<bool> m_ManualPoll {false};
    // Task thread only: cycles each undecryptable message was kept.
    QHash<unsigned int, int> m_KeptUndecryptable;

    mutable QMutex m_TestMutex;
    // Guarded by m_TestMutex:
    QList<QPair<unsigned int, QString>> m_MessagesForTesting;
    int m_DecryptErrorForTesting = 0;
};
