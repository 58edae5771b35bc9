/*
 * Polls the registration server for this device in repeated cycles and applies what the answers
 * bring. A cycle spans several runs of performTask: one run queues the request for the exchange
 * thread, a later one takes the outcome from a mutex-guarded hand-off and applies it. The flags
 * underWay and ready in that hand-off tell the runs apart. Account elements are applied first,
 * then the result code, then the message. Once a message is deleted on the server the next request
 * is queued at once; otherwise the next run is scheduled.
 */
#include "RegServerCom/RegServerPollerTask.h"

#include <cmath>
#include <memory>

#include <QDomDocument>
#include <QUrl>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/NetworkState.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "cryptography/HVPG.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/PollFloor.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/TransferManager.h"

namespace {

// Set once this process handed its registration to the wipe-out task.
std::atomic<bool> g_RegPollerWipeOutRegistered {false};

// While the device has no registration-server device ID.
const quint64 kRegPollerNoDeviceDelayMs = 10000;
// A reply for a registration no longer loaded, or an exchange refused:
// soon again.
const quint64 kRegPollerBusyDelayMs = 5000;
// Key-store codes of failures that are not the message's fault: out of
// memory, and a failure inside the cryptographic library.
const int kRegPollerOutOfMemory = -6;
const int kRegPollerCryptoLibrary = -7;

} // namespace

// What the poll's exchange on the exchange thread hands back to the task.
struct CRegServerPollerTask::CPollHandOff
{
    QMutex mutex;
    // Guarded by mutex:
    // Null once the task is gone.
    CRegServerPollerTask *task = nullptr;
    // Queued (or under way) and not handled by the task yet.
    bool underWay = false;
    // The exchange ended; its outcome waits for the task.
    bool ready = false;
    // The exchange fills reply, code and registration before it sets ready, so they mean something
    // only while ready is true.
    QString reply;
    CRegResult::Code code = CRegResult::Success;
    // The loaded registration when the poll was queued.
    quint32 registration = 0;
};

// The last poll time starts at the moment of construction, so setInBackground can measure an
// interval before the first poll has run.
CRegServerPollerTask::CRegServerPollerTask(CRegServer *owner)
    : CRegServerTask(TaskRegServerPoller, QStringLiteral("CRegServerPollerTask"), owner)
    , m_HandOff(std::make_shared<CPollHandOff>())
    , m_LastPollTime(CClock::instance()->now().toUTC())
{
    // Set without the lock, since no exchange shares the hand-off before the first
    // queuePollExchange.
    m_HandOff->task = this;
    CSwitchBoard *board = CSwitchBoard::instance();
    // The &= evaluates each connect even after one has failed, so one failure costs one signal and
    // is still reported at the end.
    bool connect_result = true;
    connect_result &= bool(connect(this, &CRegServerPollerTask::doNoNewInvitation, board,
        &CSwitchBoard::doNoNewInvitation, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doGotNewInvitation, board,
        &CSwitchBoard::doGotNewInvitation, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doRegEmailChanged, board,
        &CSwitchBoard::doRegEmailChanged, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doSpaceDeletedOnServer, board,
        &CSwitchBoard::doSpaceDeletedOnServer, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doRegistrationStatusChanged, board,
        &CSwitchBoard::doRegistrationStatusChanged, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doGetPreLoginSettingsForChangedRegistrationStatus,
        board, &CSwitchBoard::doGetPreLoginSettingsForChangedRegistrationStatus, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doClientVersionExpired, board,
        &CSwitchBoard::doClientVersionExpired, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doUserDeactivated, board,
        &CSwitchBoard::doUserDeactivated, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doUserReactivated, board,
        &CSwitchBoard::doUserReactivated, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doDeviceWipeOut, board,
        &CSwitchBoard::doDeviceWipeOut, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CRegServerPollerTask::doDepotChanged, board,
        &CSwitchBoard::doDepotChanged, Qt::QueuedConnection));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CRegServerPollerTask::~CRegServerPollerTask()
{
    // A poll still in the line or under way hands nothing to a task gone.
    QMutexLocker locker(&m_HandOff->mutex);
    // The exchange calls requestAsap with this mutex held, so once the lock is taken here no such
    // call is still running, and a later one finds null. The hand-off itself lives on through the
    // exchange's copy of the pointer.
    m_HandOff->task = nullptr;
}

bool CRegServerPollerTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!getOwner()) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner()->isRegPollerRunnable();
}

bool CRegServerPollerTask::manualPollNow()
{
    // Set before the request, so the run it triggers already sees the flag. If a poll is under
    // way, performTask starts no second one and the outcome of the waiting poll answers the user.
    m_ManualPoll.store(true);
    requestAsap();
    return true;
}

QDateTime CRegServerPollerTask::lastPollTime() const
{
    QMutexLocker locker(&m_TimeMutex);
    return m_LastPollTime;
}

int CRegServerPollerTask::pollInterval() const
{
    const CSettings *settings = CKernel::sSettings();
    int interval = 0;
    if (!m_InBackground.load()) {
        interval = int(settings->getSettingAsInt(CSetting::POLL_INTERVAL));
    } else {
        // The stored value: the minimum a server set governs the foreground only.
        bool converts = false;
        // The setting's numeric getter is used only when the stored text is not a number, which
        // includes an empty text.
        double value = settings->getSettingAsString(CSetting::POLL_INTERVAL).trimmed().toDouble(&converts);
        if (!converts)
            value = settings->getSettingAsReal(CSetting::POLL_INTERVAL);
        const double factor = settings->getSettingAsReal(CSetting::BACKGROUND_POLL_FACTOR);
        if (factor >= 1.0)
            value *= factor;
        interval = int(std::floor(value + 0.5));
    }
    // Applied last, so neither a small stored value nor a small minimum from the server brings the
    // poller below the shortest interval.
    return qMax(interval, kmShortestPollIntervalS());
}

void CRegServerPollerTask::setInBackground(bool inBackground)
{
    if (m_InBackground.exchange(inBackground) == inBackground)
        return;
    const QDateTime now = CClock::instance()->now().toUTC();
    // pollInterval() already uses the new state here. Example: with 60 seconds in the foreground
    // and a factor of 4, a device whose last poll was 100 seconds ago is not due in the
    // background, but polls at once when it comes to the front. If the interval has not passed,
    // the run scheduled earlier stands.
    if (lastPollTime().addSecs(pollInterval()) <= now)
        requestAsap();
}

// Acts on one of three states: a poll without its answer leaves nothing to do, a waiting answer is
// applied, and with neither a new cycle starts. The lock covers just the reading of the flags,
// because handlePollOutcome and queuePollExchange take the same non-recursive mutex.
void CRegServerPollerTask::performTask()
{
    CRegServer *server = getOwner();
    if (!server)
        return;
    bool ready = false;
    {
        QMutexLocker locker(&m_HandOff->mutex);
        // Queued and not answered yet: its end asks for the next run.
        if (m_HandOff->underWay && !m_HandOff->ready)
            return;
        ready = m_HandOff->ready;
    }
    if (ready) {
        handlePollOutcome(server);
        return;
    }

    if (server->getRegServerDeviceID() == 0) {
        schedule(kRegPollerNoDeviceDelayMs);
        return;
    }
    // Reset only where a cycle starts. handlePollOutcome queues follow-up polls without passing
    // here, so the flags gather what all replies of one cycle brought.
    m_CycleComplete = false;
    m_CycleNeedRegistrationInfo = false;
    m_CycleGotNewInvitation = false;
    queuePollExchange(server);
}

void CRegServerPollerTask::queuePollExchange(CRegServer *server)
{
    if (CNetworkState::exists())
        CNetworkState::instance()->waitABitWithPing();
    {
        QMutexLocker locker(&m_TimeMutex);
        // Taken when the poll is queued, so the time it spends waiting in the line counts towards
        // the interval that setInBackground checks.
        m_LastPollTime = CClock::instance()->now().toUTC();
    }
    // What the exchange needs is read here on the task thread and captured by value, because the
    // lambda may run after the task is gone.
    const QString distributor = server->getDistributor();
    const QString platform = CKernel::sSettings()->getPlatform();
    const int lastMessageID = int(m_LastMessageID.load());
    const quint32 registration = server->getCurrentLoginID();
    const std::shared_ptr<CPollHandOff> handOff = m_HandOff;
    {
        QMutexLocker locker(&handOff->mutex);
        // Must come before the queueing: the exchange may finish before queueTaskExchange returns,
        // and setting the flags afterwards would erase its ready and lose the reply.
        handOff->underWay = true;
        handOff->ready = false;
    }
    // In the registration's line behind whoever came first; this thread
    // goes on with other tasks meanwhile.
    const bool queued = CRegExchangeTurn::instance()->queueTaskExchange([handOff, distributor, platform,
                                                                          lastMessageID, registration] {
        {
            QMutexLocker locker(&handOff->mutex);
            // A poll whose task is gone ends before it asks the server. The lock closes with this
            // block, so performTask and the destructor do not wait while pollRegServer is running.
            if (!handOff->task)
                return;
        }
        CRegResult::Code code = CRegResult::Success;
        QString reply;
        if (CRegServer::exists())
            reply = CKernel::sRegServer()->pollRegServer(distributor, QString(), platform, lastMessageID, code);
        else
            code = CRegResult::InternalError;
        // Outcome and ready change under one lock, so a run that sees ready finds the whole
        // outcome. requestAsap stays inside it because the destructor must take the same mutex
        // first, which keeps the task alive during the call.
        QMutexLocker locker(&handOff->mutex);
        handOff->reply = reply;
        handOff->code = code;
        handOff->registration = registration;
        handOff->ready = true;
        if (handOff->task)
            handOff->task->requestAsap();
    });
    if (queued)
        return;
    // The stop has begun: no poll is under way.
    QMutexLocker locker(&handOff->mutex);
    // Without this reset performTask would take the refused poll for one still waiting and return
    // from every later run.
    handOff->underWay = false;
}

void CRegServerPollerTask::handlePollOutcome(CRegServer *server)
{
    QString reply;
    CRegResult::Code code = CRegResult::Success;
    quint32 registration = 0;
    {
        // The outcome is copied out and the flags reset before the reply is applied. Applying it
        // may queue the next poll, which sets underWay again, and a reset after that would erase
        // the new poll's mark.
        QMutexLocker locker(&m_HandOff->mutex);
        reply = m_HandOff->reply;
        code = m_HandOff->code;
        registration = m_HandOff->registration;
        m_HandOff->reply.clear();
        m_HandOff->underWay = false;
        m_HandOff->ready = false;
    }
    CNetworkState *network = CNetworkState::exists() ? CNetworkState::instance() : nullptr;
    // Busy says nothing about the connection or the account, so neither state is touched and the
    // poll is repeated after 5 seconds instead of a full interval.
    if (code == CRegResult::Busy) {
        schedule(kRegPollerBusyDelayMs);
        return;
    }
    // The answer belongs to the registration that asked: a login that
    // switched it meanwhile must not get another user's messages.
    if (server->getCurrentLoginID() != registration) {
        KM_INFO << "Dropped a poll reply of a registration that is no longer loaded.";
        schedule(kRegPollerBusyDelayMs);
        return;
    }
    // Any text counts as contact with the server, whatever result it carries. The code from the
    // exchange is not used here; processRegServerResult reads the one inside the reply.
    if (!reply.isEmpty()) {
        if (network)
            network->setRegServerState(CNetworkState::NS_Online);
        m_CycleComplete = true;
        // Messages keep coming: asked again at once, in the line again.
        if (processRegServerResult(reply, m_CycleNeedRegistrationInfo, m_CycleGotNewInvitation)
            && isApplicationRunning()) {
            queuePollExchange(server);
            return;
        }
    } else if (code == CRegResult::ConnectionFailed) {
        if (network)
            network->setRegServerState(CNetworkState::NS_Offline);
    } else {
        // No text, but not a lost connection either: the code is applied to the account just as
        // one read from a reply would be, and the network state stays as it was.
        handleResultCode(code);
        m_CycleComplete = true;
    }

    // The cycle ends here. An invitation found by an earlier reply of the same cycle still counts,
    // and it takes precedence over the report that a manual poll found none.
    if (m_CycleGotNewInvitation)
        emit doGotNewInvitation(true);
    else if (m_ManualPoll.load())
        emit doNoNewInvitation();

    // The registration record is fetched again when no authentication code is held or a reply
    // showed other modification counts, and then only while logged in and online.
    if (m_CycleComplete && server->getRegistrationStatus() == CRegServer::StatusLoggedIn && network
        && network->getRegServerState() == CNetworkState::NS_Online
        && (server->getAuthenticationCode().isEmpty() || m_CycleNeedRegistrationInfo)) {
        // In the registration's line: it rewrites the registration record,
        // so it must not run beside an exchange that changes it; and only
        // for the registration that polled.
        CRegExchangeTurn::instance()->runTaskExchange([registration] {
            // Checked inside the exchange because the login can switch while it waits for its
            // turn.
            if (!CRegServer::exists())
                return;
            CRegServer *owner = CKernel::sRegServer();
            if (owner->getCurrentLoginID() == registration)
                owner->getRegistrationInfo();
        });
    }

    // Also reached after a lost connection or an error code, so polling goes on at its normal
    // pace. The interval is in seconds and schedule takes milliseconds: 60 becomes 60000.
    schedule(quint64(pollInterval()) * 1000);
}

bool CRegServerPollerTask::isPollUnderWay() const
{
    QMutexLocker locker(&m_HandOff->mutex);
    return m_HandOff->underWay;
}

bool CRegServerPollerTask::isPollOutcomeReady() const
{
    QMutexLocker locker(&m_HandOff->mutex);
    return m_HandOff->ready;
}

bool CRegServerPollerTask::parsePollReply(const QString &reply, CRegPollReply &out)
{
    CXMLReader reader;
    // Well-formed XML is not enough: the tag is searched in the raw text exactly as written here.
    if (!reader.loadInXMLByString(reply) || !reply.contains(QLatin1String("<kavrimond>")))
        return false;
    // Filled apart from the caller's object and assigned in one go at the end, so a reply is taken
    // over whole or not at all.
    CRegPollReply read;
    read.code = CRegServer::checkAndLogError(reader);
    read.regServer = reader.getStringValue(QStringLiteral("regserver"));
    read.versionUpdate = reader.getStringValue(QStringLiteral("versionupdate"));
    read.debug = reader.getStringValue(QStringLiteral("debug"));
    read.interval = reader.getStringValue(QStringLiteral("intervall"));
    QDomDocument document = reader.getDocument();
    read.shadowKey = CRegServer::getXMLValue(document, QStringLiteral("shadowkey"));
    read.privModCount = reader.getStringValue(QStringLiteral("prim"));
    read.pubModCount = reader.getStringValue(QStringLiteral("pubm"));
    const QString idText = reader.getStringValue(QStringLiteral("messageid"));
    const QString message = reader.getStringValue(QStringLiteral("message"));
    const unsigned int messageID = idText.toUInt();
    // A message needs both parts. An ID of 12 with an empty text, or an ID text that toUInt turns
    // into 0, leaves messageID at 0 and the origin at None.
    if (!idText.isEmpty() && messageID != 0 && !message.isEmpty()) {
        read.messageID = messageID;
        read.message = message;
        read.origin = CRegMessageOrigin::fromElements(reader.getStringValue(QStringLiteral("senderkind")),
            reader.getStringValue(QStringLiteral("senderusername")),
            reader.getStringValue(QStringLiteral("senderregserver")),
            reader.getStringValue(QStringLiteral("senderdeviceid")));
    }
    out = read;
    return true;
}

bool CRegServerPollerTask::processRegServerResult(
    const QString &reply, bool &needRegistrationInfo, bool &gotNewInvitation)
{
    CRegServer *server = getOwner();
    CRegPollReply read;
    if (!parsePollReply(reply, read)) {
        // The text is the server's answer, which carries no secret.
        KM_WARNING << "Invalid xml data recieved: " << reply.left(1024);
        return false;
    }

    // These come before the result code, so a reply that refuses the login can still change the
    // server address, the log level or the minimum interval.
    checkRegServerUrl(read.regServer);
    checkVersionUpdate(read.versionUpdate);
    checkLogLevel(read.debug);
    checkPollInterval(read.interval);

    // An absent count means no change. Example: with 7 held, a reply of 8 or of 6 asks for the
    // registration record, while 7 does not. The flag is only raised here, so a later reply of the
    // cycle cannot take it back.
    if ((!read.privModCount.isEmpty() && read.privModCount.toULongLong() != server->getPrivModCount())
        || (!read.pubModCount.isEmpty() && read.pubModCount.toULongLong() != server->getPubModCount()))
        needRegistrationInfo = true;

    if (!handleResultCode(read.code))
        return false;

    // Reached only when handleResultCode let the reply through, which ends earlier login troubles.
    // Testing each flag first keeps doUserReactivated to the moment of the change instead of
    // sending it with every reply.
    if (server->isPasswordWrong())
        server->setAndSavePasswordWrong(false, read.shadowKey);
    if (server->isLoginExpired())
        server->setAndSaveLoginExpired(false);
    if (server->isUserDisabled()) {
        server->setAndSaveUserDisabled(false);
        emit doUserReactivated();
    }

    if (read.messageID == 0)
        return false;
    const unsigned int messageID = read.messageID;
    const QString &message = read.message;

    HVPG hvpg;
    QByteArray plain;
    int errorCode = 0;
    QString errorMessage;
    {
        QMutexLocker locker(&m_TestMutex);
        errorCode = m_DecryptErrorForTesting;
    }
    if (errorCode == 0) {
        plain = hvpg.decrypt(&CTask::isApplicationRunning, message.toUtf8(), HVPG::defaultKeyPassPhrase());
        errorCode = hvpg.getError()->getCode();
        errorMessage = QString::fromUtf8(hvpg.getError()->getMessage());
    } else {
        errorMessage = QStringLiteral("set by a test");
    }
    const QString text = QString::fromUtf8(plain);
    // The text decides, not errorCode: an empty result takes the failure path even when the code
    // is 0.
    if (!text.isEmpty()) {
        m_KeptUndecryptable.remove(messageID);
        return processRegServerMessage(messageID, text, read.origin, gotNewInvitation);
    }

    KM_CRITICAL << "ERROR" << errorCode << ":" << errorMessage;
    // While the program stops, a failed decryption is not held against the message; it stays on
    // the server and is not counted.
    if (!isApplicationRunning())
        return false;
    // Only these two codes earn a message more tries. With a limit of 3, the first three failures
    // raise the count to 1, 2 and 3 and end the cycle; the fourth finds 3 and goes on to the
    // deletion. Any other failure leads to deletion at once. The counts live in memory, so a
    // restart begins again at zero.
    if (errorCode == kRegPollerOutOfMemory || errorCode == kRegPollerCryptoLibrary) {
        int &kept = m_KeptUndecryptable[messageID];
        if (kept < KeptUndecryptableCycles) {
            ++kept;
            return false;
        }
        // Kept long enough: one message must not stall the channel.
        KM_CRITICAL << "Deleted a message that could not be decrypted. MessageID:" << messageID
                    << "Cycles:" << kept;
    }
    // When the deletion fails the count is kept, so another failed decryption of the same message
    // leads straight back here.
    if (!deleteMessageOnServer(messageID))
        return false;
    m_KeptUndecryptable.remove(messageID);
    return true;
}

// Turns a result code into saved account state and a signal for the rest of the program. Only 0
// and -17 return true; with all others processRegServerResult stops before it clears login flags
// or looks at the message.
bool CRegServerPollerTask::handleResultCode(CRegResult::Code code)
{
    CRegServer *server = getOwner();
    switch (int(code)) {
    case 0:
        return true;
    // Returns true although the device is being wiped out, so a message in the same reply is still
    // handled and deleted.
    case -17:
        KM_LOG << "received REG_WIPEOUT_DEVICE";
        handleWipeOut();
        return true;
    case -25:
        server->setAndSaveLoginExpired(true);
        emit doRegistrationStatusChanged();
        return false;
    case -14:
        server->setAndSaveUserDisabled(true);
        emit doUserDeactivated();
        return false;
    case -11:
        server->setVersionExpired(true);
        emit doClientVersionExpired();
        return false;
    case -1000:
        server->setNotActivated();
        emit doRegistrationStatusChanged();
        return false;
    // Changes no state here; the signal alone passes the matter on.
    case -3:
        emit doGetPreLoginSettingsForChangedRegistrationStatus();
        return false;
    // These codes and -2 below differ only in the argument to removeRegistration. The signal is
    // sent only when that call reports true, so a repeated code does not announce a change that
    // did not happen.
    case -10:
    case -1008:
        if (server->removeRegistration(true))
            emit doRegistrationStatusChanged();
        return false;
    case -2:
        if (server->removeRegistration(false))
            emit doRegistrationStatusChanged();
        return false;
    // Ends the processing without the warning that the default branch logs.
    case -1001:
        return false;
    default:
        KM_WARNING << "Got error when polling Reg Server" << int(code);
        return false;
    }
}

// Two separate guards are at work. The saved flag keeps the stopping of work to the first time,
// while the process-wide flag lets the wipe-out be registered once in each run of the program,
// even when the device was already marked in an earlier run.
bool CRegServerPollerTask::handleWipeOut()
{
    CRegServer *server = getOwner();
    if (!server->isDeviceWipedOut()) {
        // Saved before anything is stopped, so the mark is already set when the receivers of
        // doDeviceWipeOut look at it.
        server->setAndSaveDeviceWipedOut(true);
        emit doDeviceWipeOut();
        if (CTransferManager::exists())
            CTransferManager::instance()->stopCurrentTransfers();
        // Comes before the poller arranges its own next run: handlePollOutcome queues or schedules
        // that only after this call has returned.
        CTask::unscheduleAllTasks();
        if (CSpaceManager::exists())
            CSpaceManager::instance()->shutdownWatcher(false);
    }
    // exchange returns the old value and sets the flag in one atomic step, so two callers cannot
    // both register.
    if (!g_RegPollerWipeOutRegistered.exchange(true))
        server->addWipeOutRegistration(server->getRegistrationID());
    return true;
}

void CRegServerPollerTask::resetWipeOutRegisteredForTesting()
{
    g_RegPollerWipeOutRegistered.store(false);
}

void CRegServerPollerTask::checkRegServerUrl(const QString &url)
{
    if (url.isEmpty())
        return;
    // The server's text may carry credentials: logged without them.
    KM_LOG << "Setting new RegServerURL:" << QUrl(url).toString(QUrl::RemoveUserInfo);
    getOwner()->setRegServerUrl(url);
}

void CRegServerPollerTask::checkVersionUpdate(const QString &text)
{
    if (text.isEmpty())
        return;
    // A text that is not a number passes on 0.
    getOwner()->setUpdateAvailable(text.toInt());
}

void CRegServerPollerTask::checkLogLevel(const QString &text)
{
    if (text.isEmpty())
        return;
    if (CLog *log = CKernel::sLogger())
        log->changeLogLevel(text.toUInt());
}

void CRegServerPollerTask::checkPollInterval(const QString &text)
{
    if (text.isEmpty())
        return;
    // Integer division: a server value of 300 sets a minimum of 60, and 4 sets 0. Even then
    // pollInterval does not go below its own shortest interval.
    CKernel::sSettings()->setMinimumValue(CSetting::POLL_INTERVAL, qint64(text.toUInt() / 5));
}

bool CRegServerPollerTask::deleteMessageOnServer(unsigned int messageID)
{
    // Read before the exchange starts, so the lambda holds its own copy and does not touch the
    // task.
    const QString serverName = getOwner()->getRegServerName();
    // Written by the exchange, read after the wait for it.
    const std::shared_ptr<int> result = std::make_shared<int>(-1);
    // In the registration's line, as the poll itself.
    CRegExchangeTurn::instance()->runTaskExchange([serverName, messageID, result] {
        CRegistration registration(serverName);
        *result = registration.deleteMessage(messageID);
    });
    // The result starts at -1, so an exchange that did not run counts as a failed deletion and the
    // last message ID stays where it was.
    if (*result < 0)
        return false;
    // Raises the ID but never lowers it. With 7 stored, deleting message 5 skips the loop and
    // deleting 9 stores 9. A failed exchange reloads last, so the comparison is made again with
    // the current value.
    quint32 last = m_LastMessageID.load();
    while (messageID > last && !m_LastMessageID.compare_exchange_weak(last, messageID)) {
    }
    return true;
}

QList<QPair<unsigned int, QString>> CRegServerPollerTask::takeMessagesForTesting()
{
    QMutexLocker locker(&m_TestMutex);
    QList<QPair<unsigned int, QString>> messages;
    // The swap hands over the list and leaves an empty one, so a second call returns only what
    // arrived in between.
    messages.swap(m_MessagesForTesting);
    return messages;
}

void CRegServerPollerTask::setDecryptErrorForTesting(int code)
{
    QMutexLocker locker(&m_TestMutex);
    // Stays in force until set back to 0. While it is set, processRegServerResult takes the
    // failure path without calling decrypt.
    m_DecryptErrorForTesting = code;
}

// Rebuilds the invitations row by row and gives them to the service. A row that fails is skipped
// or deleted on its own and does not stop the others. The text is decrypted first, since the
// details are read from it.
void CRegServerPollerTask::initServerPollerTask()
{
    CRegServer *server = getOwner();
    CDBQuery query = CDBAPI().getAllInvitationAsc(server->getRegistrationID());
    while (query.next()) {
        QSharedPointer<CInvitation> invitation(new CInvitation);
        const unsigned int id = query.value(QStringLiteral("ID")).toUInt();
        invitation->setID(id);
        QString text;
        bool wasClear = false;
        if (!CInvitation::fromStoredText(query.value(QStringLiteral("MessageText")).toString(), text, wasClear)) {
            // Perhaps under a key not loaded yet: kept for a later start.
            KM_WARNING << "Skipped a stored invitation whose key could not be decrypted. ID:" << id;
            continue;
        }
        // Here the key was decrypted, so loading other keys later would not help; the row is
        // dropped, unlike the one skipped above.
        if (!invitation->setInvitationDetails(text)) {
            KM_WARNING << "Deleted a stored invitation that could not be read. ID:" << id;
            CDBAPI().deleteInvitation(id);
            continue;
        }
        // The text in hand is already usable, so a failed rewrite is only logged and the
        // invitation is loaded all the same.
        if (wasClear) {
            // An older row kept the key in clear: stored again encrypted.
            const QString stored = CInvitation::toStoredText(text);
            if (stored.isEmpty() || !CDBAPI().setInvitationText(id, stored))
                KM_WARNING << "Failed to encrypt the key of a stored invitation. ID:" << id;
        }
        invitation->setFlags(CInvitation::InvitationFlags(query.value(QStringLiteral("Flags")).toInt()), false);
        invitation->setServerMessageID(query.value(QStringLiteral("ServerMessageID")).toUInt());
        invitation->setDataRetention(query.value(QStringLiteral("DataRetentionType")).toInt(),
            query.value(QStringLiteral("DataRetentionPeriod")).toUInt(), false);
        invitation->setDefaultJoinMode(query.value(QStringLiteral("DefaultJoinMode")).toInt(), false);
        // The answer is not used: the single signal after the loop speaks for all the stored
        // invitations.
        bool isNew = false;
        server->addInvitation(invitation, isNew);
    }
    // False marks them as loaded from storage; a poll that brings a new invitation sends true.
    if (server->getInvitationCount() > 0)
        emit doGotNewInvitation(false);
}
