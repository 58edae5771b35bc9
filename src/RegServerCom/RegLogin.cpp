/*
 * Runs a login as a chain of steps, each of which can stop it by setting a failure and a code in
 * the Result. The password logins login() and loginLocally() differ in who accepts the password
 * and then share completeLogin(); authenticate() takes a token and skips the activation and
 * login-state checks. Both routes end in bringUpSuperPin(), which may replace the password text
 * before it is kept for the session. The steps reach the server, settings and super PIN only
 * through the virtual wrappers in the second half, which turn a missing service into a defined
 * answer.
 */
#include "RegServerCom/RegLogin.h"

#include <atomic>

#include "cryptography/KeyAES.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// Null means that instance() hands out its own static object. Not owned: the object installed must
// outlive its CScopedInstanceForTesting.
std::atomic<CRegLogin *> g_RegLoginForTesting {nullptr};

// "Your user account has been deactivated on the Registration Server."
const quint32 kRegLoginUserDisabledPhrase = 101;

CRegServer *regLoginServer()
{
    return CKernel::sRegServer();
}

CSuperPIN *regLoginSuperPin()
{
    return CSuperPIN::instance();
}

} // namespace

CRegLogin *CRegLogin::instance()
{
    // Acquire pairs with the release half of the exchange and of the store below, so a thread that
    // sees the pointer also sees the object it points to fully built.
    if (CRegLogin *replacement = g_RegLoginForTesting.load(std::memory_order_acquire))
        return replacement;
    static CRegLogin processWide;
    return &processWide;
}

// The exchange installs the new object and remembers the old one in a single step. Scopes may nest
// if they end in reverse order: with B installed over A, the end of B brings back A, and the end
// of A brings back null.
CRegLogin::CScopedInstanceForTesting::CScopedInstanceForTesting(CRegLogin *login)
    : m_Previous(g_RegLoginForTesting.exchange(login, std::memory_order_acq_rel))
{
}

CRegLogin::CScopedInstanceForTesting::~CScopedInstanceForTesting()
{
    g_RegLoginForTesting.store(m_Previous, std::memory_order_release);
}

CRegLogin::Result CRegLogin::login(const Credentials &credentials)
{
    Result result;
    result.code = serverLogin(credentials, result.redirectUrl, result.phrase);
    // The server already knowing this device is no reason to refuse.
    if (result.code != CRegResult::Success && result.code != CRegResult::DeviceExists) {
        result.failure = CRegResult::isRefusedCredential(result.code) ? LF_Credentials : LF_ServerLogin;
        return result;
    }
    // DeviceExists counts as Success from here on. The code is then overwritten by the activation
    // check in completeLogin(), while the redirect URL from the server login stays in the result.
    result.code = CRegResult::Success;
    completeLogin(credentials, result);
    return result;
}

bool CRegLogin::loginLocally(const Credentials &credentials, Result &result)
{
    // Only a plain user name and password can be decided here. A temporary password, a PIN or an
    // empty password goes to login() before any status is read.
    if (!credentials.temporaryPassword.isEmpty() || !credentials.pin.isEmpty()
        || credentials.password.isEmpty())
        return false;
    // What would ask the server further on is left to login(): a super PIN
    // whose package is not loaded (undetermined, or locked: loading it asks
    // the server for the package).
    const CSuperPIN::EncryptionStatus superPin = superPinStatus();
    // All of this is checked before localLogin(), so a login that needs the server is handed over
    // before the password is tried. Of the super-PIN states, ES_NotEncrypted and
    // ES_EncryptedUnlocked pass.
    if (firstLocalEncryptionDue() || superPin == CSuperPIN::ES_Undetermined
        || superPin == CSuperPIN::ES_EncryptedLocked || registrationStatus() != CRegServer::StatusLoggedIn)
        return false;
    CRegResult::Code code = CRegResult::Failed;
    if (!localLogin(credentials, code))
        return false;
    // Reset only once the password has been accepted, so a return of false leaves the caller's
    // result as it was.
    result = Result();
    result.code = code;
    // The true that follows means "decided", not "logged in": completeLogin() may still set a
    // failure such as LF_LoginRefused, so the caller has to look at result.ok().
    completeLogin(credentials, result);
    return true;
}

void CRegLogin::completeLogin(const Credentials &credentials, Result &result)
{
    quint64 capability = 0;
    QString package;
    // Besides the code, the check delivers the capability and the package, which bringUpSuperPin()
    // passes on to the super PIN further down.
    result.code = checkIfRegistrationActivated(result.phrase, capability, package);
    if (result.code != CRegResult::Success) {
        result.failure
            = result.code == CRegResult::NotActivated ? LF_NotActivated : LF_ActivationCheck;
        return;
    }

    // Decided before the super PIN is brought up: that fills the secure part.
    const bool encryptionDue = firstLocalEncryptionDue();

    // Read once, so that the refusal, its phrase and its failure value all rest on the same
    // answer. A disabled user takes precedence: if a login is also required, the result is
    // LF_UserDisabled, not LF_LoginRefused.
    const bool disabled = userDisabled();
    if (loginRequired() || disabled || deviceWipedOut()) {
        KM_CRITICAL << "Refused the login. CRegServer::Status:" << int(registrationStatus());
        result.failure = LF_LoginRefused;
        result.code = CRegResult::Failed;
        result.phrase = disabled ? CPhrase(kRegLoginUserDisabledPhrase) : CPhrase();
        if (disabled)
            result.failure = LF_UserDisabled;
        return;
    }

    // From here on the super PIN key may stand in for the password.
    QString passPhrase = credentials.password;
    // Works on a copy because the credentials are const and the call may rewrite the text. The
    // encryption below must get the rewritten text, not credentials.password.
    bringUpSuperPin(passPhrase, capability, package);

    if (encryptionDue) {
        // The flag first: without it the server need not be asked.
        if (credentials.requireSuperPinConfirm && !isSuperPinActive(true)) {
            // The session pass phrase has been set by now and stays set. Only the encryption is
            // held back, until a login comes without requireSuperPinConfirm or with an active
            // super PIN.
            result.failure = LF_ConfirmationRequired;
            result.code = CRegResult::Failed;
            return;
        }
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        if (!encryptLocalInstallation(passPhrase, reason, code)) {
            KM_ERROR << "Failed to encrypt the local installation at login." << "Reason:" << int(reason)
                     << "Code:" << int(code);
            result.failure = LF_LocalEncryption;
            // Translates the reason and code pair into one result code and fills the phrase for
            // the user.
            result.code = handleSuperPinError(reason, code, result.phrase);
            // A failed encryption must never read as success.
            if (result.code == CRegResult::Success)
                result.code = CRegResult::Failed;
            return;
        }
    }
}

// Stricter than login() about the first answer: DeviceExists is a failure here, as is everything
// else but Success.
CRegLogin::Result CRegLogin::authenticate(const ExternalCredentials &credentials)
{
    Result result;
    result.code = serverAuthenticate(credentials, result.redirectUrl, result.phrase);
    if (result.code != CRegResult::Success) {
        result.failure = LF_Authentication;
        return result;
    }
    if (!saveProfileData(credentials.profile))
        KM_ERROR << "Failed to save profile data!";
    QString passPhrase = credentials.userSecret;
    // No activation check has run on this route, so there is no capability or package to hand
    // over.
    bringUpSuperPin(passPhrase, 0, QString());
    return result;
}

void CRegLogin::bringUpSuperPin(QString &password, quint64 capability, const QString &package)
{
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    const CSuperPIN::EncryptionStatus status
        = initServerSuperPackage(password, reason, code, capability, package);
    // Relies on the order of the enum: each status below ES_NotEncrypted counts as a failure to
    // load. It is only logged, and the login goes on with the password as it stands.
    if (int(status) < int(CSuperPIN::ES_NotEncrypted))
        KM_CRITICAL << "Unable to load super PIN / determine status:" << int(reason) << int(code);
    // Must follow initServerSuperPackage(), which takes the password by reference and may have
    // changed it.
    setTempPassPhrase(password);
}

bool CRegLogin::isSuperPinActive(bool askServer)
{
    switch (superPinStatus()) {
    case CSuperPIN::ES_NotEncrypted:
        return false;
    case CSuperPIN::ES_EncryptedLocked:
    case CSuperPIN::ES_EncryptedUnlocked:
        return true;
    case CSuperPIN::ES_Undetermined:
        break;
    }
    // Reached when the status is undetermined. Without askServer the answer is false, which then
    // means "not known"; isSuperPinStateKnown() tells the two apart.
    return askServer && testForSuperPin() == CRegResult::SuperPinRequired;
}

bool CRegLogin::isSuperPinStateKnown()
{
    return superPinStatus() != CSuperPIN::ES_Undetermined;
}

CRegServer::Status CRegLogin::currentStatus(bool askServer)
{
    CRegServer::Status status = registrationStatus();
    if (askServer && status == CRegServer::StatusAccountNotActive) {
        CPhrase phrase;
        quint64 capability = 0;
        QString package;
        // The returned code and the three outputs are dropped on purpose: what counts is the
        // status, read again afterwards.
        checkIfRegistrationActivated(phrase, capability, package);
        status = registrationStatus();
    }
    return status;
}

bool CRegLogin::isLoginRequired()
{
    return loginRequired();
}

CRegResult::Code CRegLogin::changePassword(
    const QString &oldPassword, const QString &newPassword, CPhrase &phrase)
{
    return sendChangePassword(oldPassword, newPassword, phrase);
}

// ---- The services ------------------------------------------------------------

CRegResult::Code CRegLogin::serverLogin(const Credentials &credentials, QString &redirectUrl, CPhrase &phrase)
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    return server->login(credentials.userName, credentials.password, credentials.pin,
        credentials.temporaryPassword, redirectUrl, phrase, nullptr);
}

bool CRegLogin::localLogin(const Credentials &credentials, CRegResult::Code &code)
{
    CRegServer *server = regLoginServer();
    return server && server->loginLocally(credentials.userName, credentials.password, code);
}

CRegResult::Code CRegLogin::checkIfRegistrationActivated(
    CPhrase &phrase, quint64 &capability, QString &package)
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    return server->checkIfRegistrationActivated(phrase, capability, package);
}

CRegServer::Status CRegLogin::registrationStatus()
{
    CRegServer *server = regLoginServer();
    // Without a server the status is one that loginLocally() does not accept.
    return server ? server->getRegistrationStatus() : CRegServer::StatusNoValidDevice;
}

bool CRegLogin::loginRequired()
{
    CRegServer *server = regLoginServer();
    // A missing server counts as "login required", so completeLogin() refuses rather than lets the
    // user in. The false defaults of the next two wrappers keep that refusal from being reported
    // as a disabled user or a wiped device.
    return !server || server->isLoginRequired(false);
}

bool CRegLogin::userDisabled()
{
    CRegServer *server = regLoginServer();
    return server && server->isUserDisabled();
}

bool CRegLogin::deviceWipedOut()
{
    CRegServer *server = regLoginServer();
    return server && server->isDeviceWipedOut();
}

bool CRegLogin::firstLocalEncryptionDue()
{
    CSettings *settings = CKernel::sSettings();
    CRegServer *server = regLoginServer();
    // The length of the secure data is the live part of this test: once it is above 0, no first
    // encryption is due. Hence completeLogin() asks before it brings up the super PIN.
    return settings && server && settings->getSettingAsBool(CSetting::ALLOW_LOCAL_ENCRYPTION)
        && settings->isWebportalAgent() && server->getSecureDataLen() == 0;
}

CSuperPIN::EncryptionStatus CRegLogin::superPinStatus()
{
    CSuperPIN *superPin = regLoginSuperPin();
    // A missing super-PIN object reads as undetermined, which makes loginLocally() decline and
    // isSuperPinActive() turn to the server if allowed.
    return superPin ? superPin->getSuperPinStatus() : CSuperPIN::ES_Undetermined;
}

CSuperPIN::EncryptionStatus CRegLogin::initServerSuperPackage(QString &password,
    CSuperPIN::Reason &reason, CRegResult::Code &code, quint64 capability, const QString &package)
{
    CSuperPIN *superPin = regLoginSuperPin();
    if (!superPin)
        return CSuperPIN::ES_Undetermined;
    return superPin->initServerSuperPackage(password, QString(), true, reason, code, capability, package);
}

void CRegLogin::setTempPassPhrase(const QString &password)
{
    CSuperPIN *superPin = regLoginSuperPin();
    if (superPin)
        superPin->setTempPassPhrase(CKeyAES::fromByteArray(password.toUtf8()));
}

bool CRegLogin::encryptLocalInstallation(
    const QString &password, CSuperPIN::Reason &reason, CRegResult::Code &code)
{
    CSuperPIN *superPin = regLoginSuperPin();
    if (!superPin) {
        // The code stays at the Success that completeLogin() put in, so the reason alone carries
        // the failure to handleSuperPinError().
        reason = CSuperPIN::R_Failed;
        return false;
    }
    return superPin->encryptLocalInstallation(CKeyAES::fromString(password), QString(), true, reason, code);
}

CRegResult::Code CRegLogin::handleSuperPinError(
    CSuperPIN::Reason reason, CRegResult::Code code, CPhrase &phrase)
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    return server->handleSuperPinError(reason, code, phrase, false);
}

CRegResult::Code CRegLogin::testForSuperPin()
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    QString url;
    CPhrase phrase;
    // Tests the registered user, not a name just typed. URL and phrase are required by the call
    // but unused, as isSuperPinActive() compares only the code.
    return server->testForSuperPin(server->getRegUserName(), url, phrase, nullptr);
}

CRegResult::Code CRegLogin::serverAuthenticate(
    const ExternalCredentials &credentials, QString &redirectUrl, CPhrase &phrase)
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    // The service's cookie comes before its token.
    return server->authenticate(credentials.regServer, credentials.distCode, credentials.authCookie,
        credentials.authToken, credentials.userSecret, credentials.altUserSecret, redirectUrl, phrase);
}

bool CRegLogin::saveProfileData(const CUserProfile &profile)
{
    CRegServer *server = regLoginServer();
    // False without a server too; authenticate() logs that and carries on.
    return server && server->saveProfileData(profile);
}

CRegResult::Code CRegLogin::sendChangePassword(
    const QString &oldPassword, const QString &newPassword, CPhrase &phrase)
{
    CRegServer *server = regLoginServer();
    if (!server)
        return CRegResult::Failed;
    return server->sendChangePassword(oldPassword, newPassword, phrase);
}
