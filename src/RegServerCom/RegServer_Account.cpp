/*
 * Carries out the account operations that need the registration server: registering, changing the
 * password or address, removing the device, searching a user by address and fetching a depot. The
 * exchanges go through a CRegistration built for the one call. The password, address and removal
 * paths write login data after the server has answered, inside a transaction guard, and save
 * before they commit. Registration and both password changes also take the exchange turn and hold
 * it until they return. The login status signal and the once-off reset follow the commit, so they
 * do not announce a state that was rolled back.
 */
#include "RegServerCom/RegServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>
#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/Registration.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/KeyAES.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/TransactionGuard.h"

namespace {
// "Email address is invalid."; "Failed to obtain the URL of the
// Registration Server: "%1"."; "Not authorized to access Registration
// Server: "%1"."; "Registration is not permitted."; "The user "%1" already
// exists locally, please login."; "Super PIN may not be used as a password"
const quint32 kRegServerAccountInvalidEmailPhrase = 23;
const quint32 kRegServerAccountListFailedPhrase = 63;
const quint32 kRegServerAccountNotAuthorizedPhrase = 64;
const quint32 kRegServerAccountNotPermittedPhrase = 65;
const quint32 kRegServerAccountExistsPhrase = 66;
const quint32 kRegServerAccountSuperPinAsPasswordPhrase = 156;
// The answer to "changeEmail" when the server changed the address without
// a confirmation.
const int kRegServerAccountEmailChangedAtOnce = -1;
// The capability flag of an account that accepts the newsletter.
const int kRegServerAccountNewsletter = 4;

// The user secret of a password: SHA-256 of the text and the password-hash
// salt.
CKeyAES regServerAccountSecret(const QString &text)
{
    // The same password gives the same secret only while the configured salt stays unchanged.
    // Without settings the text is hashed with an empty salt.
    CSettings *settings = CKernel::sSettings();
    return CKeyAES::fromSha256(
        text, settings ? settings->getSettingAsString(CSetting::PASSWORD_HASH_SALT) : QString());
}

// A missing settings object counts as a setting that is off, so registration, for one, is then
// refused.
bool regServerAccountSetting(CSetting::ID setting)
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(setting);
}
} // namespace

// Passes the local checks first, then takes the exchange turn, sends one registration request and
// leaves a successful reply to handleRegistrationReply. A refusal goes through
// handleRegServerStatus instead.
CRegResult::Code CRegServer::registerUser(const QString &userName, const QString &password,
    const QString &email, const QString &canvass, QString &url, CPhrase &phrase)
{
    if (!regServerAccountSetting(CSetting::ENABLE_REGISTRATION)) {
        phrase = CPhrase(kRegServerAccountNotPermittedPhrase);
        return CRegResult::Failed;
    }
    bool selected = false;
    if (!selectUserName(userName, phrase, &selected))
        return CRegResult::Failed;
    // The reset must come before the exchange, because the server name, distributor and device
    // name are read from this object further down.
    if (!selected) {
        resetPreLoginRegData();
    } else if (!hasRegistrationStatus(StatusNoValidDevice, StatusAccountNotActive)) {
        // A selected name may register again in the two statuses tested above. In another status
        // the call ends here, before the server is asked.
        KM_CRITICAL << "Device already registered!" << "Device:" << getRegServerDeviceID()
                    << "User:" << getRegUserName();
        phrase = CPhrase(kRegServerAccountExistsPhrase, getDisplayName(false));
        return CRegResult::UserNameInUse;
    }

    // Held until the method returns, so the turn also covers the handling of the reply. The checks
    // above refuse without taking it.
    CRegExchangeTurn::CScope turn;
    if (!turn.ok())
        return busyTurn(phrase);
    CSettings *settings = CKernel::sSettings();
    const QString serverName = getRegServerName();
    const QString distributor = getDistributor();
    const bool plain = regServerAccountSetting(CSetting::SEND_PLAINTEXT_PASSWORD);
    // Built without a server name. setName must accept the name before the request is sent, and it
    // receives the phrase for the case that it refuses.
    CRegistration registration {QString()};
    if (!registration.setName(serverName, &phrase))
        return CRegResult::UnknownRegServer;
    CXMLReader reply;
    // The password travels as its hash. The text itself is added when SEND_PLAINTEXT_PASSWORD is
    // on, otherwise that argument is an empty string.
    const CRegResult::Code code = registration.tryRegistration(getDeviceName(), distributor, userName,
        getMD6Hash(password, nullptr), plain ? password : QString(), email, true, QLocale::system().name(),
        getRegistrationSession(), settings ? settings->getDistributorCode() : QString(),
        CSettings::getHardwareID(), settings ? settings->getPlatform() : QString(), canvass,
        regServerAccountSetting(CSetting::ACCEPT_NEWSLETTER) ? kRegServerAccountNewsletter : 0, reply);
    if (code != CRegResult::Success)
        return handleRegServerStatus(code, userName, phrase, false, PT_Password);
    QString replyServer;
    return handleRegistrationReply(reply, serverName, distributor, userName, QString(), QString(), password,
        QString(), QString(), QString(), email, false, false, url, replyServer, phrase);
}

// Counts negative results alone as failures. A result of -10 is handed out with false, while a
// result above zero would be reported as Success with true. The code pointer may be null.
bool CRegServer::requestActivationEmail(CRegResult::Code *code)
{
    CRegistration registration(static_cast<CRegistrationData *>(this));
    const CRegResult::Code result = registration.getActivationMail();
    if (result < 0) {
        KM_CRITICAL << "Failed resend activation email" << "Code:" << int(result);
        if (code)
            *code = result;
        return false;
    }
    if (code)
        *code = CRegResult::Success;
    return true;
}

// Brings the local data in line with a password the server has already accepted. Both password
// changes call it while they still hold the exchange turn, and newHash must be the hash of
// newPassword.
CRegResult::Code CRegServer::storeChangedPassword(const QString &newPassword, const QString &newHash,
    const QString &altSecret, const QString &shadowKey, CPhrase &phrase, bool markWrong, bool clearOnceOff)
{
    // The failures are handled after the guard has rolled the login data
    // back: their handling writes the login data itself.
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    bool packageFailed = false;
    bool hashRefused = false;
    // Stays false when begin fails too, so that case leaves through the same InternalError path as
    // a failed save or commit.
    bool saved = false;
    {
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        if (guard.begin()) {
            // The two steps that can refuse come first. If either does, the scope ends without a
            // commit and before the secrets and flags are touched.
            if (!CSuperPIN::instance()->rewriteLocalPinPackage(newPassword, QString(), reason)) {
                packageFailed = true;
            } else if (!setLocalUserPasswordMD5(newHash, &phrase)) {
                hashRefused = true;
            } else {
                // altSecret is filled just when a Super PIN or recovery code served as the
                // temporary password and differs from the new one. Otherwise the present
                // alternative secret stays.
                setUserSharedSecret(regServerAccountSecret(newPassword));
                if (!altSecret.isEmpty())
                    setAltUserSecret(regServerAccountSecret(altSecret));
                setPasswordWrong(false, shadowKey);
                setLoginExpired(false);
                // The save must succeed before the commit is tried, so a failed save cannot leave
                // half of the change in force.
                saved = saveRegistrationData(false) && guard.commit();
            }
        }
    }
    if (packageFailed) {
        KM_CRITICAL << "Failed to change password because of problem writing the local pin package";
        // No server code belongs to this failure, so Success is passed and the reason has to
        // describe what went wrong.
        return handleSuperPinError(reason, CRegResult::Success, phrase, markWrong);
    }
    if (hashRefused)
        return CRegResult::InternalError;
    if (!saved)
        return handleRegServerStatus(CRegResult::InternalError, QString(), phrase, true, PT_Password);
    // Done after the commit, so a password that could not be stored keeps the once-off login.
    // sendChangePassword asks for this, changePasswordAndLogin does not.
    if (clearOnceOff)
        setOnceOffLogin(0);
    loginStatusChanged();
    return CRegResult::Success;
}

// Replaces a temporary password by one of two routes. An ordinary one goes straight to
// changePasswordByTmpPassword; a Super PIN or recovery code first yields a new PIN package, which
// is sent with changePassword. Both routes meet at the check of code below.
CRegResult::Code CRegServer::changePasswordAndLogin(const QString &userName, const QString &password,
    const QString &temporaryPassword, CPhrase &phrase, bool markWrong)
{
    CRegExchangeTurn::CScope turn;
    if (!turn.ok())
        return busyTurn(phrase);
    bool isSuperPin = false;
    const QString newHash = getMD6Hash(password, &isSuperPin);
    // Tested before any request, so neither the server nor the local data ever gets a Super PIN or
    // recovery code as the new password.
    if (isSuperPin || CSuperPIN::isRecoveryCode(password)) {
        phrase = CPhrase(kRegServerAccountSuperPinAsPasswordPhrase);
        return CRegResult::InternalError;
    }
    bool temporaryIsSuperPin = false;
    const QString temporaryHash = getMD6Hash(temporaryPassword, &temporaryIsSuperPin);
    const PasswordType kind = getPasswordType(QString(), temporaryPassword);
    const bool superCredential = temporaryIsSuperPin || CSuperPIN::isRecoveryCode(temporaryPassword);
    CSuperPIN *superPin = CSuperPIN::instance();

    CRegResult::Code code = CRegResult::Success;
    QString shadowKey;
    QString altSecret;
    bool plainRefusal = false;
    if (!superCredential) {
        const CSuperPIN::EncryptionStatus status = superPin->getEncryptionStatus();
        // Encrypted data stops the ordinary route whether it is locked or unlocked. This happens
        // before the exchange, so the password at the server stays as it was.
        if (status == CSuperPIN::ES_EncryptedLocked || status == CSuperPIN::ES_EncryptedUnlocked) {
            // The local data cannot be re-keyed with a temporary password.
            code = (kind == PT_SuperPin || kind == PT_RecoveryCode) ? CRegResult::WrongCredential
                                                                     : CRegResult::SuperPinRequired;
            return handleRegServerStatus(code, QString(), phrase, markWrong, kind);
        }
        CRegistration registration(static_cast<CRegistrationData *>(this));
        // Must be set before the exchange, since plainRefusal is read after it and decides with
        // the code how handleCheckStatus treats a refusal.
        registration.setCredentialCheck(true);
        code = registration.changePasswordByTmpPassword(
            userName, newHash, password, temporaryPassword, shadowKey);
        plainRefusal = registration.plainRefusal();
    } else {
        superPin->resetSuperPinStatus();
        // A copy, so temporaryPassword still holds the entered text for the hash and for altSecret
        // below, whatever the call does with its argument.
        QString credential = temporaryPassword;
        QString package;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code packageCode = CRegResult::Success;
        // The result is read by range: 2 is a wrong credential, 1 or less a package error, and a
        // higher value goes on only with a package. A 3 with an empty package therefore ends as a
        // package error.
        const int made = int(
            superPin->createNewSuperPinPackage(credential, false, password, package, reason, packageCode));
        if (made == 2)
            return handleRegServerStatus(CRegResult::WrongCredential, QString(), phrase, markWrong, PT_Password);
        if (made <= 1 || package.isEmpty())
            return handleSuperPinError(reason, packageCode, phrase, markWrong);
        // Carries the temporary credential together with this device's ID and server. The hash
        // stored in this object is left alone until the server has accepted the change.
        CRegistrationData temporary;
        // A hash already recognised as a Super PIN hash is used as it is. Otherwise, as with a
        // recovery code, the text is hashed here.
        temporary.setLocalUserPasswordMD5(
            CSuperPIN::isSuperPinHash(temporaryHash) ? temporaryHash : getMD6Hash(temporaryPassword, nullptr),
            nullptr);
        temporary.setRegServerDeviceID(getRegServerDeviceID());
        temporary.setRegServerName(getRegServerName());
        CSettings *settings = CKernel::sSettings();
        temporary.setDistributor(settings ? settings->getDistributorCode() : QString());
        quint64 capability = 0;
        CRegistration registration(static_cast<CRegistrationData *>(this));
        registration.setCredentialCheck(true);
        code = registration.changePassword(newHash, password, shadowKey, capability, package, &temporary);
        plainRefusal = registration.plainRefusal();
        // When both texts are equal, the alternative secret would be the same as the user secret,
        // so none is set.
        if (code == CRegResult::Success && password != temporaryPassword)
            altSecret = temporaryPassword;
    }
    if (code != CRegResult::Success)
        return handleCheckStatus(code, plainRefusal, QString(), phrase, markWrong, kind);
    return storeChangedPassword(password, newHash, altSecret, shadowKey, phrase, markWrong, false);
}

// Builds a PIN package in every case, also for an empty old password, and sends it without
// substitute login data.
CRegResult::Code CRegServer::sendChangePassword(
    const QString &oldPassword, const QString &newPassword, CPhrase &phrase)
{
    CRegExchangeTurn::CScope turn;
    if (!turn.ok())
        return busyTurn(phrase);
    bool isSuperPin = false;
    const QString newHash = getMD6Hash(newPassword, &isSuperPin);
    if (isSuperPin) {
        phrase = CPhrase(kRegServerAccountSuperPinAsPasswordPhrase);
        return CRegResult::InternalError;
    }
    CSuperPIN *superPin = CSuperPIN::instance();
    // An empty old password leaves the Super PIN status as it stands. A given one resets it before
    // the package is built.
    if (!oldPassword.isEmpty())
        superPin->resetSuperPinStatus();
    QString credential = oldPassword;
    QString package;
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    const int made
        = int(superPin->createNewSuperPinPackage(credential, false, newPassword, package, reason, code));
    // Unlike in changePasswordAndLogin, 2 is no failure here and goes on even without a package. A
    // 3 needs one, and 1 or less ends the call.
    if (made <= 1 || (made == 3 && package.isEmpty()))
        return handleSuperPinError(reason, code, phrase, false);
    QString shadowKey;
    quint64 capability = 0;
    CRegistration registration(static_cast<CRegistrationData *>(this));
    registration.setCredentialCheck(true);
    code = registration.changePassword(newHash, newPassword, shadowKey, capability, package, nullptr);
    if (code != CRegResult::Success)
        return handleCheckStatus(code, registration.plainRefusal(), QString(), phrase, true, PT_Password);
    return storeChangedPassword(newPassword, newHash, QString(), shadowKey, phrase, false, true);
}

// Asks the server first and stores the address afterwards. Success covers both an unchanged
// address and one that waits for confirmation, so callers cannot tell these two apart by the code.
CRegResult::Code CRegServer::sendNewEmail(const QString &newEmail, const QString &userName, CPhrase &phrase)
{
    const QString oldEmail = getRegEmail();
    // The comparison is case-sensitive, so an address that differs only in case is still sent.
    if (newEmail == oldEmail)
        return CRegResult::Success;
    static const QRegularExpression kRegServerAccountEmailPattern(QStringLiteral("^.+@.+\\..+$"));
    if (!kRegServerAccountEmailPattern.match(newEmail).hasMatch()) {
        phrase = CPhrase(kRegServerAccountInvalidEmailPhrase, userName);
        return CRegResult::Failed;
    }
    CUserManager *users = CKernel::sUserManager();
    const quint32 addressID = users ? users->getSelf().getAddressID() : 0;
    // Filled here but inserted inside the transaction below, so a refused request leaves no log
    // entry.
    CDBLog entry;
    entry.setSpaceID(0);
    entry.setUserID(0);
    entry.setDeviceID(0);
    entry.setAddressID(addressID);
    entry.setType(CDBLogType::LT_UserRegEmailChanged);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setTimestamp(CClock::instance()->now());
    entry.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
    entry.setDetailString(0, oldEmail);
    entry.setDetailString(1, newEmail);

    CRegistration registration(static_cast<CRegistrationData *>(this));
    const CRegResult::Code code = registration.changeEmail(newEmail);
    // -1: changed at once; 0: waits for the user's confirmation.
    const bool atOnce = int(code) == kRegServerAccountEmailChangedAtOnce;
    if (!atOnce && code != CRegResult::Success)
        return handleRegServerStatus(code, userName, phrase, true, PT_Password);
    bool stored = false;
    {
        // Login data and database have separate guards. The database commits first, and if that
        // fails the login data is not committed either.
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        CDBTransactionGuard dbGuard;
        if (guard.begin() && dbGuard.begin()) {
            bool ok = true;
            if (atOnce)
                setRegEmail(newEmail);
            else
                ok = setNewUserEmail(newEmail);
            ok = ok && saveRegistrationData(false);
            // The own user record follows an immediate change only; an address awaiting
            // confirmation must not replace the one in force. Without a user manager an immediate
            // change is not stored.
            if (ok && atOnce)
                ok = users && users->updateSelf(userName, newEmail, QString());
            stored = ok && entry.insert() && dbGuard.commit() && guard.commit();
        }
    }
    if (!stored)
        return handleRegServerStatus(CRegResult::InternalError, QString(), phrase, true, PT_Password);
    return code;
}

// Removes the device at the server and then its key, but leaves the other login data to the
// overload below. Data without a valid device counts as already removed.
bool CRegServer::removeRegistration(CRegistrationData *data)
{
    if (!data) {
        kmPrintAssert("data", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!data->isDeviceValid())
        return true;
    // Copied before the exchange, so the log and the key removal use the ID the request was made
    // for.
    const quint64 deviceID = data->getRegServerDeviceID();
    CRegistration registration(data);
    const CRegResult::Code code = registration.removeDevice(data == this ? nullptr : data);
    switch (code) {
    case CRegResult::Success:
        break;
    // These answers count as removed, since insisting on a clean reply would keep the local
    // registration forever. Other errors return false and leave the key in place for another try.
    case CRegResult::DeviceRemoved:
    case CRegResult::LoginExpired:
    case CRegResult::DeviceNotFound:
    case CRegResult::WrongCredential:
    case CRegResult::UnknownUser:
        KM_WARNING << "Error when removing device" << "Device:" << deviceID << "Code:" << int(code);
        break;
    default:
        KM_CRITICAL << "Unable to remove device" << "Device:" << deviceID << "Code:" << int(code);
        return false;
    }
    registration.removeMyKey(deviceID);
    return true;
}

// With a valid device it removes the device at the server and then clears the local identity.
// Without one it merely brings the default-to-login flag up to date.
bool CRegServer::removeRegistration(bool defaultToLogin)
{
    if (!isDeviceValid()) {
        // Nothing needs saving when there is no stored registration or the flag already has the
        // wanted value.
        if (getRegistrationID() == 0 || isDefaultToLogin() == defaultToLogin)
            return true;
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        if (!guard.begin())
            return false;
        setDefaultToLogin(defaultToLogin);
        return saveRegistrationData(false) && guard.commit();
    }
    // Comes before the clearing, because the request needs the device ID. If it fails, the ID is
    // kept and the removal can be repeated.
    if (!removeRegistration(static_cast<CRegistrationData *>(this)))
        return false;
    {
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        if (!guard.begin())
            return false;
        setDefaultToLogin(defaultToLogin);
        setRegServerUserID(0);
        setRegServerDeviceID(0);
        setAuthenticationCode(QString());
        setShadowKey(QString());
        setAccountActive(false);
        setPasswordWrong(false, QStringLiteral(""));
        setLoginExpired(false);
        if (!saveRegistrationData(false) || !guard.commit())
            return false;
    }
    setOnceOffLogin(0);
    loginStatusChanged();
    return true;
}

// Returns the number of hits, or -1 when the search failed. The two names are set for exactly one
// hit; with 0 or 3 hits they keep what the caller put in.
int CRegServer::getUsernameByRegServerEmail(const QString &email, QString &userName, QString &regServerName)
{
    const QString provider
        = regServerAccountSetting(CSetting::ENABLE_PROVIDER_ONLY_SEARCH) ? getDistributor() : QString();
    CRegistration registration(static_cast<CRegistrationData *>(this));
    CXMLReader reply;
    const CRegResult::Code code = registration.searchByPhrase(false, email, false, provider, &reply);
    if (code != CRegResult::Success) {
        KM_CRITICAL << "Failed to searchByPhrase" << "Code:" << int(code);
        return -1;
    }
    const int hits = CRegistration::getIntValueFromXML(&reply, "hitcount", 0);
    if (hits == 1) {
        userName = reply.getStringValue(QStringLiteral("username"));
        regServerName = reply.getStringValue(QStringLiteral("RegServerName"));
    }
    return hits;
}

// asked is set even when the search fails. The names may be used only when found is 1, while -1
// tells a failed search from 0 hits.
CInviteeEmailLookup CRegServer::lookUpInviteeEmail(const QString &email)
{
    CInviteeEmailLookup lookup;
    lookup.asked = true;
    lookup.found = getUsernameByRegServerEmail(email, lookup.userName, lookup.regServerName);
    return lookup;
}

// Serves both to find an existing server and to name a new one, so a changed language or display
// name changes what is searched for.
QString CRegServer::getMyCloudServerName() const
{
    return tr("%1's Kavrimond Server").arg(getDisplayName(false));
}

// True means that nothing more needs to be asked, not that a depot was created: an existing depot,
// an inbox user and an empty successful answer all give true. force skips the local lookups but
// not the inbox test.
bool CRegServer::getMyCloudServer(int requestsSoFar, bool force)
{
    QString name = getMyCloudServerName();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!force && spaces) {
        // The search by name is made for the first request only; later ones rely on
        // haveRegServerDepot alone.
        if (requestsSoFar == 0) {
            if (spaces->getServerByName(name))
                return true;
        }
        if (spaces->haveRegServerDepot())
            return true;
    }
    if (iAmInboxUser())
        return true;
    if (!isDeviceValid()) {
        KM_CRITICAL << "Cannot get KM cloud server, no device";
        return false;
    }
    CRegistration registration(static_cast<CRegistrationData *>(this));
    CRegResult::Code code = CRegResult::Success;
    QFlags<CServer::FlagsEnum> flags(CServer::IsMyCloudServer);
    const QByteArray depot = registration.getDepot(code, flags);
    // The data is tested before the code. Without a space manager it cannot be stored, and the
    // result is false.
    if (!depot.isEmpty()) {
        if (!spaces || !spaces->creatDepotFromRegServer(depot, flags, name, force))
            return false;
        emit hostInfoChanged();
        return true;
    }
    if (code != CRegResult::Success) {
        KM_CRITICAL << "Cannot get KM cloud server" << "Device:" << getRegServerDeviceID() << "Code:" << int(code);
        return false;
    }
    return true;
}

// Tells a server list that could not be fetched from a server that is not permitted. phrase is
// written on failure only.
bool CRegServer::checkRegServer(const QString &name, CPhrase &phrase)
{
    bool fetchFailed = false;
    if (isRegServerAccessAuthorized(name, &fetchFailed))
        return true;
    phrase = CPhrase(fetchFailed ? kRegServerAccountListFailedPhrase : kRegServerAccountNotAuthorizedPhrase, name);
    return false;
}
