/*
 * Acts as the hub between the login record, the registration-server tasks and the rest of the
 * application. The registration status is worked out afresh from the record, the super PIN and the
 * once-off flags, and that status, with the network state, decides which tasks may run. Changes to
 * the login flags go through one transaction helper that saves, commits and only then reports to
 * the start-up controller. Callers ask for work through thin scheduling methods that pass the
 * request to the task concerned, while signals reach the switch board through queued connections.
 * The queue mutex guards the two string lists, and the once-off flags and counters are atomic.
 */
#include "RegServerCom/RegServer.h"

#include <atomic>

#include <unistd.h>

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "system/Translations.h"

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InvitationSenderTask.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RebalanceTask.h"
#include "RegServerCom/RegRepoTask.h"
#include "RegServerCom/RegServerMessage.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "RegServerCom/SendMessageTask.h"
#include "RegServerCom/SetUserInfoTask.h"
#include "RegServerCom/WipeOutTask.h"
#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "cryptography/HVPG.h"
#include "cryptography/MD6Hash.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/DistributorData.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/StartUpController.h"
#include "misc/TransactionGuard.h"

// Built on the first access and destroyed at application exit. After that the accessor gives null,
// so code that may run during shutdown should ask exists() first.
Q_GLOBAL_STATIC(CRegServerSingleton, kmRegServer)

CRegServer::CRegServer()
    : CRegRepository(this)
    , m_PollerTask(new CRegServerPollerTask(this))
    , m_RebalanceTask(new CRebalanceTask(this))
    , m_SendMessageTask(new CSendMessageTask(this))
    , m_RegRepoTask(new CRegRepoTask(this))
    , m_SetUserInfoTask(new CSetUserInfoTask(this))
    , m_InvitationSenderTask(new CInvitationSenderTask(this))
    , m_InviteUserLookupTask(new CInviteUserLookupTask(this))
    , m_WipeOutTask(new CWipeOutTask(this))
{
    // Seven signals go out to the board and one comes back. All are queued, so a slot runs from
    // its receiver's event loop and not inside the emit; the state it reads may have moved on by
    // then.
    CSwitchBoard *board = CSwitchBoard::instance();
    bool connect_result = connect(this, &CRegServer::doUpdateAvailableChanged, board,
        &CSwitchBoard::doUpdateAvailableChanged, Qt::QueuedConnection);
    // connect() stands to the left of && from here on. With the operands swapped, one failed
    // connection would short-circuit all the later ones and leave them unmade.
    connect_result = connect(this, &CRegServer::doInvitationDeleted, board, &CSwitchBoard::doInvitationDeleted,
                         Qt::QueuedConnection)
        && connect_result;
    connect_result = connect(this, &CRegServer::doGotNewInvitation, board, &CSwitchBoard::doGotNewInvitation,
                         Qt::QueuedConnection)
        && connect_result;
    connect_result = connect(this, &CRegServer::doRegistrationStatusChanged, board,
                         &CSwitchBoard::doRegistrationStatusChanged, Qt::QueuedConnection)
        && connect_result;
    connect_result = connect(this, &CRegServer::spaceSettingsChanged, board, &CSwitchBoard::spaceSettingsChanged,
                         Qt::QueuedConnection)
        && connect_result;
    connect_result
        = connect(this, &CRegServer::hostInfoChanged, board, &CSwitchBoard::hostInfoChanged, Qt::QueuedConnection)
        && connect_result;
    connect_result = connect(this, &CRegServer::onceOffLoginChanged, board, &CSwitchBoard::onceOffLoginChanged,
                         Qt::QueuedConnection)
        && connect_result;
    connect_result = connect(board, &CSwitchBoard::doGetPreLoginSettingsForChangedRegistrationStatus, this,
                         &CRegServer::getPreLoginSettingsForChangedRegistrationStatus, Qt::QueuedConnection)
        && connect_result;
    KM_ASSERT(connect_result);
    // Comes last, when the tasks exist and the board is connected, so a signal raised during the
    // set-up has its receiver.
    init();
}

// Defined here, where the task headers are included, because the smart pointers need the complete
// task types to delete them.
CRegServer::~CRegServer() = default;

CRegServer *CRegServer::instance()
{
    return kmRegServer();
}

bool CRegServer::exists()
{
    // Asks the global static without creating it, unlike instance(), which builds the object on
    // first use.
    return kmRegServer.exists() && !kmRegServer.isDestroyed();
}

bool CRegServer::isDestroyed()
{
    return kmRegServer.isDestroyed();
}

QString CRegServer::getMD6Hash(const QString &text, bool *isSuperPin) const
{
    return CMD6Hash::hash(text, isSuperPin);
}

bool CRegServer::importHVPGKeyFromFile()
{
    // Sets the key store's application pass phrase even without a file, so
    // it is in place before the task threads and the login start.
    CSettings *settings = CKernel::sSettings();
    // The path starts with a variable that the settings expand, so the kernel's settings must be
    // up before this is called.
    const QString path = settings->resolveAtVariables(QStringLiteral("@kavrimond_home/HVPG.Keys"));
    if (!HVPG::importHVPGKeyFromFile(HVPG::applicationPassPhrase(), path)) {
        KM_CRITICAL << "Unable to initialize HVPG";
        return false;
    }
    return true;
}

CRegServer::Status CRegServer::getRegistrationStatus() const
{
    // One block: a writer between two reads cannot mix two states.
    const QSharedDataPointer<CLoginSharedData> data = record();
    // A device needs an ID and at least one credential: secure data or the password MD5. ID 7 with
    // no secure data but a stored MD5 passes; ID 0 fails whatever else is stored.
    if (data->m_RegServerDeviceID == 0
        || (data->m_SecureData.getSize() <= 0 && data->m_LocalUserPasswordMD5.isEmpty()))
        return StatusNoValidDevice;
    // The order of the checks is the precedence, and the first match hides the rest. A record with
    // both a wrong password and a wiped-out device reports StatusLoginExpired, not
    // StatusDeviceWipedOut. Moving a check changes what every hasRegistrationStatus() caller sees.
    if (!data->m_AccountActive)
        return StatusAccountNotActive;
    if (data->m_PasswordWrong)
        return StatusLoginExpired;
    if (data->m_DeviceWipedOut)
        return StatusDeviceWipedOut;
    if (data->m_UserDisabled)
        return StatusUserDisabled;
    if (data->m_LoginExpired)
        return StatusLoginExpired;
    // The super PIN and the once-off flags lie outside the record block, so they are read
    // separately and may be newer than the fields tested above.
    if (CSuperPIN::exists() && CSuperPIN::instance()->getEncryptionStatus() == CSuperPIN::ES_EncryptedLocked)
        return StatusEncryptionPending;
    if (m_OnceOffLogin.load() & OnceOffLoginPendingMask)
        return StatusOnceOffLogin;
    return StatusLoggedIn;
}

bool CRegServer::hasRegistrationStatus(Status status) const
{
    return getRegistrationStatus() == status;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2) const
{
    // Read once and compared with each candidate. Two separate reads could straddle a change from
    // s2 to s1 and match neither, though the status was one of the two throughout.
    const Status status = getRegistrationStatus();
    return status == s1 || status == s2;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3) const
{
    const Status status = getRegistrationStatus();
    return status == s1 || status == s2 || status == s3;
}

bool CRegServer::hasRegistrationStatus(Status s1, Status s2, Status s3, Status s4) const
{
    const Status status = getRegistrationStatus();
    return status == s1 || status == s2 || status == s3 || status == s4;
}

// Shorthand for callers without credentials: it passes empty ones, counts as authorised and drops
// the result, reason and code. A failed completion (value 1) therefore goes unnoticed by the
// caller.
void CRegServer::setOnceOffLogin(OnceOffLoginFlags value)
{
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    setOnceOffLogin(reason, code, value, QString(), QString(), true);
}

// The value is a command, not the new flag word: 0 clears, 1 completes a pending login, 2 starts
// one, and 8, 16 and 32 add their bit. Any other value changes nothing. False comes back only when
// completing and the super PIN ends up undetermined or locked; the word is then not stored here
// and no signal is sent from here.
bool CRegServer::setOnceOffLogin(CSuperPIN::Reason &reason, CRegResult::Code &code, OnceOffLoginFlags value,
    const QString &password, const QString &secondCredential, bool authorized)
{
    int oldWord = m_OnceOffLogin.load();
    int newWord = oldWord;
    switch (value) {
    case 0:
        newWord = 0;
        // The list is emptied even if the word was already 0, since this runs before the test for
        // an unchanged word.
        setBackupsToLoad(QStringList());
        break;
    case 1:
        // Requested before the super PIN set-up, so the request stands even if that set-up fails
        // and the method returns false.
        if (oldWord & 16)
            scheduleRegRepoAsap();
        // Without bit 2, 16 or 32 there is nothing to set up, and the word is cleared without
        // touching the super PIN. A word of 8 takes this path to 0; a word of 10 (8 and 2) goes on
        // to the set-up.
        if ((oldWord & (2 | 16 | 32)) == 0) {
            newWord = 0;
            break;
        }
        {
            // The set-up works on a copy because the password as entered is needed again below for
            // the temporary pass phrase.
            QString copy = password;
            CSuperPIN *superPin = CSuperPIN::instance();
            const CSuperPIN::EncryptionStatus status = superPin
                ? superPin->initServerSuperPackage(copy, secondCredential, authorized, reason, code, 0, QString())
                : CSuperPIN::ES_Undetermined;
            // A missing super PIN object counts as undetermined, so this return also keeps the
            // null pointer from being used in the next statement.
            if (status == CSuperPIN::ES_Undetermined || status == CSuperPIN::ES_EncryptedLocked)
                return false;
            superPin->setTempPassPhrase(CKeyAES::fromByteArray(password.toUtf8()));
        }
        // The set-up may have changed the flags.
        newWord = (oldWord & 2) ? 4 : 0;
        // The target comes from the word on entry, the comparison from the word now. With 2 on
        // entry the target is 4; if the set-up has already stored 4, the two match and no second
        // round of signals goes out.
        oldWord = m_OnceOffLogin.load();
        break;
    case 2:
        // Bits 2 and 4 exclude each other here, while the others are kept: 12 (8 and 4) becomes 10
        // (8 and 2).
        newWord = (oldWord & ~4) | 2;
        break;
    case 8:
    case 16:
    case 32:
        newWord = oldWord | value;
        break;
    default:
        break;
    }
    if (newWord == oldWord)
        return true;
    // Stored before anyone is told, so that a listener asking for the status finds the new word.
    // The controller's report is made before the signals are emitted.
    m_OnceOffLogin.store(newWord);
    loginStatusChanged();
    emit doRegistrationStatusChanged();
    emit onceOffLoginChanged();
    return true;
}

QStringList CRegServer::getBackupsToLoad() const
{
    // Returns a copy taken under the lock, so the caller can walk through it while another thread
    // replaces the list.
    QMutexLocker locker(&m_QueueMutex);
    return m_BackupsToLoad;
}

void CRegServer::setBackupsToLoad(const QStringList &names)
{
    QMutexLocker locker(&m_QueueMutex);
    m_BackupsToLoad = names;
}

bool CRegServer::isLoginRequired(bool requireProfile) const
{
    if (getCurrentLoginID() == 0)
        return true;
    // A disabled user or a wiped-out device does not call for a login. A pending once-off login or
    // a locked super PIN does, as neither status is in this list.
    if (!hasRegistrationStatus(StatusUserDisabled, StatusDeviceWipedOut, StatusLoggedIn))
        return true;
    CSettings *settings = CKernel::sSettings();
    // The profile counts only when the caller asks for it and the setting demands it; then a
    // missing full name or e-mail is enough to require the login.
    if (!requireProfile || !settings || !settings->getSettingAsBool(CSetting::REQUIRE_PROFILE))
        return false;
    // The stored values: the profile e-mail getter falls back to the
    // registration e-mail, which does not count here.
    const QSharedDataPointer<CLoginSharedData> data = record();
    return data->m_FullName.isEmpty() || data->m_ProfileEmail.isEmpty();
}

bool CRegServer::setCurrentLogin()
{
    const quint32 id = getRegistrationID();
    // Another registration must not stay current: without the mark the
    // login fails.
    if (!CDBAPI().setCurrentLogin(id)) {
        KM_CRITICAL << "Failed to set the current login. Registration:" << id;
        return false;
    }
    // Memory follows the database: the settings and the current ID change only once the mark is
    // stored.
    setRegistrationSettings();
    setCurrentLoginID(id);
    KM_TRACE << "Set the current login.";
    return true;
}

bool CRegServer::logout()
{
    // Registration 0 stands for nobody. If the database refuses, the ID in memory stays, so both
    // still name the same login.
    if (!CDBAPI().setCurrentLogin(0))
        return false;
    setCurrentLoginID(0);
    return true;
}

void CRegServer::initRegServer()
{
    m_PollerTask->initServerPollerTask();
    KM_TRACE << "Initialised the registration-server work.";
}

void CRegServer::startBackgroundTasks()
{
    // Permission comes before the report, so that whatever the controller does in answer to it
    // finds tasks allowed to start.
    CTask::setTasksMayStart(true);
    loginStatusChanged();
}

void CRegServer::loginStatusChanged()
{
    // Counted before the controller is looked up, so reports made while there is none are
    // included.
    m_LoginStatusReports.fetch_add(1);
    IStartUpController *controller = CKernel::startUp();
    if (!controller)
        return;
    QObject *controllerObject = controller->controllerObject();
    if (QThread::currentThread() == controllerObject->thread()) {
        // On the controller's own thread the call is direct and its work is done on return. The
        // slot is found by name at run time, so renaming it compiles but trips the assertion.
        const bool called
            = QMetaObject::invokeMethod(controllerObject, "loginStatusChanged", Qt::DirectConnection);
        KM_ASSERT(called);
        return;
    }
    // Posted, never waited for: the exchange thread and the task threads do
    // not wait for the main thread (which may itself wait for them while it
    // stops). Whatever this thread posts to the main thread after the
    // report (an exchange's answer, the hub's signals) is handled after it.
    const bool ok = QMetaObject::invokeMethod(controllerObject, "loginStatusChanged", Qt::QueuedConnection);
    KM_ASSERT(ok);
}

bool CRegServer::isRegistrationBooted() const
{
    const IStartUpController *controller = CKernel::startUp();
    return controller && controller->isRegistrationBooted();
}

// Builds the link in a fixed order: base and common items, size, then cookie or user, then page.
// Empty arguments fall back to the registration's own values. A cookie displaces the user name,
// except on the recovery page, which carries the name in its own item.
QString CRegServer::getGotoUrl(GotoUrl page, int width, int height, QString regServerName,
    QString distributor, QString cookie) const
{
    CSettings *settings = CKernel::sSettings();
    if (page == GU_ProviderInfo) {
        // The provider's own page, whatever registration asks for it.
        regServerName = settings ? settings->getRegServerName() : QString();
        distributor = settings ? settings->getDistributorCode() : QString();
    } else {
        if (regServerName.isEmpty())
            regServerName = getRegServerName();
        if (distributor.isEmpty())
            distributor = getDistributor();
    }
    if (cookie.isEmpty())
        cookie = getExternalCookie();

    const CTransferUrl redirector = getRedirectorUrl(regServerName);
    const QString language = CTranslations::instance() ? CTranslations::instance()->currentAppLanguageCode() : QString();
    const QString platform = settings ? settings->getPlatform() : QString();
    // The four values are filled in by one arg() call. Chained calls would take a percent escape
    // in the encoded URL, such as %20, for a place marker.
    QString link = QStringLiteral("%1?lang=%2&distr=%3&platf=%4")
                       .arg(QString::fromUtf8(redirector.getUrl().toEncoded()), language, distributor, platform);

    const quint64 device = getRegServerDeviceID();
    const QString deviceItem = device != 0 ? QStringLiteral("&dev=%1").arg(device) : QString();
    // Both sides are needed: 800 by 600 gives size=800x600, while 800 by 0 adds nothing.
    if (width != 0 && height != 0)
        link += QStringLiteral("&size=%1x%2").arg(width).arg(height);
    QString userItem;
    const QString userName = getRegUserName();
    if (!cookie.isEmpty()) {
        // The cookie is a credential: percent-encoded like any query value,
        // so that "&" or "=" in it cannot add items.
        link += QStringLiteral("&cookie=") + QString::fromLatin1(QUrl::toPercentEncoding(cookie));
        if (getRegistrationStatus() != StatusNoValidDevice)
            link += QStringLiteral("&req=ro");
    } else if (!userName.isEmpty()) {
        // Base64 can contain "+", "/" and "=", which have a meaning in a query, hence the second
        // encoding: the name "ab" becomes YWI= and then YWI%3D.
        userItem = QStringLiteral("&user=")
            + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(userName.toUtf8().toBase64())));
    }

    // For pages that may know the visitor: it adds the page, the user if there is no cookie, and
    // the device if its ID is not 0. The remaining pages append only their own items.
    const auto withUserAndDevice = [&](const char *name) {
        link += QStringLiteral("&page=") + QLatin1String(name);
        if (cookie.isEmpty())
            link += userItem;
        link += deviceItem;
    };
    switch (page) {
    case GU_Forum:
        withUserAndDevice("forum");
        break;
    case GU_Tutorials:
        withUserAndDevice("tutorials");
        break;
    case GU_FAQ:
        withUserAndDevice("faq");
        break;
    case GU_Login:
        link += QStringLiteral("&page=login");
        break;
    case GU_UserInviteUser:
        link += QStringLiteral("&page=userinviteuser");
        break;
    case GU_Register:
        link += QStringLiteral("&page=register");
        break;
    case GU_LostPassword:
        link += QStringLiteral("&page=lostpassword");
        break;
    case GU_ChangeEmail:
        link += QStringLiteral("&page=changeemail");
        break;
    case GU_Download:
        withUserAndDevice("download");
        break;
    case GU_ProviderInfo:
        link += QStringLiteral("&page=providerinfo");
        break;
    case GU_Help:
        withUserAndDevice("help");
        break;
    case GU_Privacy:
        link += QStringLiteral("&page=privacy");
        break;
    case GU_Recovery:
        // This page uses its own item names, p and u, and the URL alphabet of Base64 without
        // padding, so no percent-encoding is needed: "ab" is sent as YWI.
        link += QStringLiteral("&p=recovery&u=")
            + QString::fromLatin1(
                userName.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        break;
    }
    return link;
}

void CRegServer::restoreRegServerUrl(const QString &name)
{
    {
        // Each call is recorded, including those that lead to nothing below. The block releases
        // the mutex before the rebalance task is called.
        QMutexLocker locker(&m_QueueMutex);
        m_RestoreRegServerUrlCalls.append(name);
    }
    // Only the own server having moved calls for a new list.
    if (name.isEmpty() || name != getRegServerName())
        return;
    m_RebalanceTask->getNewRegServerList();
}

QStringList CRegServer::takeRestoreRegServerUrlCallsForTesting()
{
    QMutexLocker locker(&m_QueueMutex);
    QStringList calls;
    // Taking and emptying are one step under the lock, so a name added meanwhile is neither lost
    // nor returned twice.
    calls.swap(m_RestoreRegServerUrlCalls);
    return calls;
}

bool CRegServer::isRegPollerRunnable() const
{
    // Wider than the rule of the other tasks: polling also goes on for a disabled user, a
    // wiped-out device and a pending once-off login, where sending and the rest stop.
    return hasRegistrationStatus(StatusLoggedIn, StatusUserDisabled, StatusDeviceWipedOut, StatusOnceOffLogin)
        && CNetworkState::exists() && CNetworkState::instance()->getSyncState() == CNetworkState::SS_On
        && isRegServerReachable();
}

// Status 5, synchronisation on, the server reachable.
#define KM_REGSERVER_TASK_RULE                                                                                 \
    (hasRegistrationStatus(StatusLoggedIn) && CNetworkState::exists()                                           \
        && CNetworkState::instance()->getSyncState() == CNetworkState::SS_On && isRegServerReachable())

bool CRegServer::isSendMessageRunnable() const
{
    return KM_REGSERVER_TASK_RULE;
}

bool CRegServer::isSendInvitationRunnable() const
{
    return KM_REGSERVER_TASK_RULE;
}

bool CRegServer::isRegRepoRunnable() const
{
    return KM_REGSERVER_TASK_RULE;
}

bool CRegServer::isSetUserInfoRunnable() const
{
    return KM_REGSERVER_TASK_RULE;
}

bool CRegServer::isRebalancerRunnable() const
{
    return KM_REGSERVER_TASK_RULE;
}

#undef KM_REGSERVER_TASK_RULE

void CRegServer::toggleTask(CTask *task, bool runnable)
{
    if (!task)
        return;
    // Works in both directions: a task that may not run is taken off the schedule, not just left
    // alone.
    if (runnable)
        task->scheduleAsap(false);
    else
        task->unschedule();
}

void CRegServer::justWentOnline()
{
    // Each task is judged by its own rule at this moment, so a call while synchronisation is off
    // or the server is unreachable unschedules these five. The rebalance and wipe-out tasks are
    // not touched here.
    m_JustWentOnlineCount.fetch_add(1);
    toggleTask(m_PollerTask.get(), isRegPollerRunnable());
    toggleTask(m_SendMessageTask.get(), isSendMessageRunnable());
    toggleTask(m_InvitationSenderTask.get(), isSendInvitationRunnable());
    toggleTask(m_RegRepoTask.get(), isRegRepoRunnable());
    toggleTask(m_SetUserInfoTask.get(), isSetUserInfoRunnable());
}

void CRegServer::setInBackground(bool inBackground)
{
    m_PollerTask->setInBackground(inBackground);
}

void CRegServer::scheduleRegServerPollerAsap(bool manual)
{
    if (manual)
        m_PollerTask->manualPollNow();
    else
        m_PollerTask->requestAsap();
}

void CRegServer::scheduleRebalanceAsap()
{
    m_RebalanceTask->requestAsap();
}

void CRegServer::scheduleSendMessageAsap()
{
    m_SendMessageTask->requestAsap();
}

void CRegServer::scheduleSendInvitationAsap()
{
    m_InvitationSenderTask->requestAsap();
}

void CRegServer::scheduleRegRepoAsap()
{
    m_RegRepoTask->requestAsap();
}

void CRegServer::scheduleSetUserInfoAsap()
{
    m_SetUserInfoTask->requestAsap();
}

void CRegServer::downloadSetUserInfoAsap()
{
    // The download is noted first, so that the run requested next already knows of it.
    m_SetUserInfoTask->downloadNow();
    scheduleSetUserInfoAsap();
}

void CRegServer::scheduleWipeOutAsap()
{
    m_WipeOutTask->requestAsap();
}

void CRegServer::addWipeOutRegistration(quint32 registrationID)
{
    // The ID goes in before the request, otherwise the task could run without finding it.
    m_WipeOutTask->addRegID(registrationID);
    scheduleWipeOutAsap();
}

int CRegServer::scheduleSendInvitationAsapCountForTesting() const
{
    return m_InvitationSenderTask->asapRequestsForTesting();
}

int CRegServer::scheduleRegRepoAsapCountForTesting() const
{
    return m_RegRepoTask->asapRequestsForTesting();
}

int CRegServer::scheduleSetUserInfoAsapCountForTesting() const
{
    return m_SetUserInfoTask->asapRequestsForTesting();
}

int CRegServer::downloadSetUserInfoAsapCountForTesting() const
{
    return m_SetUserInfoTask->downloadRequestsForTesting();
}

QList<quint32> CRegServer::wipeOutRegistrationsForTesting() const
{
    return m_WipeOutTask->getRegIDs();
}

void CRegServer::setUpdateAvailable(int value)
{
    if (m_UpdateAvailable.load() != value)
        emit doUpdateAvailableChanged();
    m_UpdateAvailable.store(value);
}

// Runs the change inside a transaction on the login data. The callback returns true if it altered
// something; false means nothing to do, which counts as success but skips the save and the report.
// The callback runs before this method returns, so it may capture the caller's arguments by
// reference.
bool CRegServer::setAndSave(const std::function<bool()> &change)
{
    CTransactionGuard guard(static_cast<CLoginData *>(this));
    if (!guard.begin())
        return false;
    if (!change())
        return true;
    // A save or commit that failed leaves the guard to roll the login data
    // back; the start-up controller hears nothing.
    if (!saveRegistrationData(false) || !guard.commit())
        return false;
    // Only after the commit, so the controller never acts on a state that could still be rolled
    // back.
    loginStatusChanged();
    return true;
}

bool CRegServer::setNotActivated()
{
    // Has no test for an unchanged value, unlike the setters below, so each successful call saves
    // and reports.
    return setAndSave([this] {
        setAccountActive(false);
        return true;
    });
}

bool CRegServer::setAndSavePasswordWrong(bool wrong, const QString &shadowKey)
{
    return setAndSave([this, wrong, &shadowKey] {
        if (isPasswordWrong() == wrong)
            return false;
        setPasswordWrong(wrong, shadowKey);
        // Both flags yield StatusLoginExpired, so clearing the wrong password alone could leave
        // the user locked in that status. If the password flag is already clear, the callback
        // returns earlier and the expiry flag stays as it is.
        if (!wrong)
            setLoginExpired(false);
        return true;
    });
}

bool CRegServer::setAndSaveLoginExpired(bool expired)
{
    return setAndSave([this, expired] {
        if (isLoginExpired() == expired)
            return false;
        setLoginExpired(expired);
        return true;
    });
}

bool CRegServer::setAndSaveUserDisabled(bool disabled)
{
    return setAndSave([this, disabled] {
        if (isUserDisabled() == disabled)
            return false;
        setUserDisabled(disabled);
        return true;
    });
}

bool CRegServer::setAndSaveDeviceWipedOut(bool wipedOut)
{
    return setAndSave([this, wipedOut] {
        if (isDeviceWipedOut() == wipedOut)
            return false;
        m_WipeOutTask->addRegID(getRegistrationID());
        setDeviceWipedOut(wipedOut);
        return true;
    });
}

bool CRegServer::loadRegDataFromQuery(CDBQuery &query, CPhrase &reason)
{
    const QByteArray stored = query.value(QStringLiteral("SuperPinData")).toByteArray();
    QByteArray superPinData;
    // An empty column is valid and means no super PIN data. Stored bytes that cannot be decrypted,
    // or decrypt to nothing, fail the load before any registration field is read.
    if (!stored.isEmpty()) {
        CStaticPasswordCrypter crypter(CStaticPasswordCrypter::superPinDataPassword());
        if (!crypter.decrypt(&CTask::isApplicationRunning, stored, superPinData) || superPinData.isEmpty()) {
            KM_CRITICAL << "Unable to decrypt local super pin data";
            return false;
        }
    }
    // Also told when the data is empty, so it learns that this registration has none.
    if (CSuperPIN *superPin = CSuperPIN::instance())
        superPin->superPinDataLoaded(superPinData);
    // The base loader gets its own query object, because this one is read again below for the
    // repository data.
    CDBQuery copy(query);
    if (!CRegistrationData::loadRegDataFromQuery(copy, reason))
        return false;
    regDataLoaded(query.value(QStringLiteral("RegRepoData")).toByteArray());
    // Emitted last, when the registration and its repository data are both loaded; a failed load
    // sends nothing.
    emit doRegistrationChanged();
    return true;
}

void CRegServer::getLocalDeviceDetails(CSettings::DevCat &category, QString &name, QString &type) const
{
    // Defaults for the case without settings; otherwise getPlatform() returns the type and can set
    // the category through the pointer.
    category = CSettings::DevCatComputer;
    type = QString();
    if (CSettings *settings = CKernel::sSettings())
        type = settings->getPlatform(nullptr, &category);
    name = getDeviceName();
}

QString CRegServer::getDeviceName()
{
    CSettings *settings = CKernel::sSettings();
    if (settings && settings->runsAsPortableApp()) {
        // A portable installation is named after its volume, not the computer it happens to run
        // on: serial number 1234 gives USB_1234.
        const CFSVolumeInfo volume = CFSVolumeInfo::getVolumeInfoByPath(settings->getResourcePath(), false);
        return QStringLiteral("USB_") + QString::number(volume.serialNumber());
    }
    char host[100] = {};
    // One byte is held back in the zeroed buffer, because gethostname() need not terminate a name
    // it cuts off. The result is thus a terminated string of at most 99 bytes; an error or an
    // empty name gives the fixed text.
    if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0)
        return QStringLiteral("No Name");
    return QString::fromLocal8Bit(host);
}
