/*
 * Signs a user in on this device, from the stored registration where that is enough and otherwise
 * by asking the registration server. login takes the exchange turn, tries loginToLocalRegistration
 * and then repeats server requests until handleRegistrationReply has stored a registration or an
 * error ends it; authenticate leads an external login into the same path. Larger updates of the
 * login data run under a CTransactionGuard: begin, set the fields, save, commit, with early exits
 * leaving before the commit. Server codes pass through handleRegServerStatus, which sets the
 * phrase and may change the registration, and errors of the super PIN through handleSuperPinError.
 */
#include "RegServerCom/RegServer.h"

#include <openssl/crypto.h>

#include <QMutexLocker>

#include "IniFile/XMLReader.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/KeyAES.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/TransactionGuard.h"

namespace {
// "Failed to contact Registration Server."
const quint32 kRegServerLoginNoContactPhrase = 114;
// "Password incorrect.", "Super PIN incorrect.", "Recovery code
// incorrect.", "Incorrect PIN.", "Super PIN or recovery code required."
const quint32 kRegServerLoginWrongPasswordPhrase = 53;
const quint32 kRegServerLoginWrongSuperPinPhrase = 56;
const quint32 kRegServerLoginWrongRecoveryCodePhrase = 57;
const quint32 kRegServerLoginWrongPinPhrase = 55;
const quint32 kRegServerLoginSuperPinRequiredPhrase = 58;
// "Failed to obtain the URL of the Registration Server belonging to user
// "%1"."; "Unable to remove current registration."; "Password check
// failed, user not logged-in."; "This device is not registered."
const quint32 kRegServerLoginOtherServerPhrase = 67;
const quint32 kRegServerLoginRemoveFailedPhrase = 77;
const quint32 kRegServerLoginNotLoggedInPhrase = 80;
const quint32 kRegServerLoginNotRegisteredPhrase = 81;
// The blob name of the own picture in the profile upload.
const char kRegServerLoginPictureBlob[] = "profile-picture";
// A temporary-password field longer than this (trimmed) holds a super PIN.
const int kRegServerLoginSuperPinLength = 53;
// Installations of this distributor code are never refused a login.
const char kRegServerLoginAnyDistributor[] = "KVXA";
// The capability flag of an account that accepts the newsletter.
const int kRegServerLoginNewsletter = 4;

// The user secret of a password: SHA-256 of the text and the password-hash
// salt; an empty key for an empty text.
CKeyAES regServerLoginSecret(const QString &text)
{
    // Tested before hashing: the hash of an empty text would be a real key and no longer show that
    // there is no secret.
    if (text.isEmpty())
        return CKeyAES();
    CSettings *settings = CKernel::sSettings();
    return CKeyAES::fromSha256(
        text, settings ? settings->getSettingAsString(CSetting::PASSWORD_HASH_SALT) : QString());
}

// Equal hashes, compared in constant time.
bool regServerLoginSameHash(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    // Two empty hashes do not count as equal, so an installation without a stored hash matches
    // nothing. The sizes are compared first because CRYPTO_memcmp reads the same number of bytes
    // from both sides.
    return !left.isEmpty() && left.size() == right.size()
        && CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}
} // namespace

// The answer when another exchange holds the turn. No server has spoken, so the registration is
// left alone and the caller may simply try again.
CRegResult::Code CRegServer::busyTurn(CPhrase &phrase)
{
    KM_WARNING << "Failed to ask the registration server. Reason: \"another exchange holds the turn\"";
    phrase = translateServerStatus(CRegResult::Busy, QString(), PT_Password);
    return CRegResult::Busy;
}

// Turns a server code into a phrase, applies what it means for the loaded registration and returns
// the code unchanged, so callers can return the result directly. markWrong concerns
// WrongCredential alone: DeviceRemoved removes the registration whatever it says. text serves the
// phrase and is also the user name that UnknownUser is compared with.
CRegResult::Code CRegServer::handleRegServerStatus(
    CRegResult::Code code, const QString &text, CPhrase &phrase, bool markWrong, PasswordType type)
{
    phrase = translateServerStatus(code, text, type);
    switch (code) {
    case CRegResult::DeviceRemoved:
        removeRegistration(true);
        break;
    case CRegResult::NotActivated:
        setNotActivated();
        break;
    case CRegResult::LoginExpired:
        setAndSaveLoginExpired(true);
        break;
    case CRegResult::WrongCredential:
        // An empty, not a null, text: the shadow key goes with the password.
        if (markWrong)
            setAndSavePasswordWrong(true, QStringLiteral(""));
        break;
    case CRegResult::UnknownUser:
        // The refused name may be one just typed. With alice loaded, an answer about bob leaves
        // the registration in place, while one about alice removes it.
        if (text == getRegUserName())
            removeRegistration(false);
        break;
    default:
        break;
    }
    return code;
}

// For answers to a credential check. A plain refusal, as reported by the CRegistration that asked,
// is put into words and nothing more; other answers also have their effect on the registration.
CRegResult::Code CRegServer::handleCheckStatus(CRegResult::Code code, bool plainRefusal,
    const QString &text, CPhrase &phrase, bool markWrong, PasswordType type)
{
    if (!plainRefusal)
        return handleRegServerStatus(code, text, phrase, markWrong, type);
    phrase = translateServerStatus(code, text, type);
    return code;
}

// Translates the reason a CSuperPIN call gave into a phrase and a code. code and markWrong matter
// just for the first two reasons, so callers without a server answer pass Success. A wrong
// credential reported from here therefore does not mark the stored password as wrong.
CRegResult::Code CRegServer::handleSuperPinError(
    CSuperPIN::Reason reason, CRegResult::Code code, CPhrase &phrase, bool markWrong)
{
    switch (reason) {
    // For these two, code carries the answer that counts, so it is treated like other server
    // codes, with its effect on the registration.
    case CSuperPIN::R_NotSupported:
    case CSuperPIN::R_ServerError:
        return handleRegServerStatus(code, getRegUserName(), phrase, markWrong, PT_Password);
    // These share one phrase and the code Failed, so the caller cannot tell them apart.
    case CSuperPIN::R_NoPackage:
    case CSuperPIN::R_Corrupt:
    case CSuperPIN::R_CredentialMissing:
    case CSuperPIN::R_SuperPinMissing:
    case CSuperPIN::R_Failed:
        phrase = CPhrase(kRegServerLoginNoContactPhrase);
        return CRegResult::Failed;
    case CSuperPIN::R_WrongPassword:
        phrase = CPhrase(kRegServerLoginWrongPasswordPhrase);
        return CRegResult::WrongCredential;
    case CSuperPIN::R_WrongSuperPin:
        phrase = CPhrase(kRegServerLoginWrongSuperPinPhrase);
        return CRegResult::WrongCredential;
    case CSuperPIN::R_WrongRecoveryCode:
        phrase = CPhrase(kRegServerLoginWrongRecoveryCodePhrase);
        return CRegResult::WrongCredential;
    case CSuperPIN::R_WrongPin:
        phrase = CPhrase(kRegServerLoginWrongPinPhrase);
        return CRegResult::WrongCredential;
    case CSuperPIN::R_SuperPinRequired:
        phrase = CPhrase(kRegServerLoginSuperPinRequiredPhrase);
        return CRegResult::WrongCredential;
    case CSuperPIN::R_None:
        break;
    }
    // No reason, or one this table does not know: the phrase stays.
    return CRegResult::Failed;
}

// Takes over new key ids and drops the alternative secret in one guarded update. A failed save
// returns before the commit, and the caller gets false.
bool CRegServer::setUserKeyData(
    const QString &userKeyGlobalID, quint64 userPublicKeyID, bool &changed)
{
    CTransactionGuard guard(static_cast<CLoginData *>(this));
    if (!guard.begin())
        return false;
    setUserKeyGlobalID(userKeyGlobalID, changed);
    setUserPublicKeyID(userPublicKeyID, changed);
    // An empty key stands for no alternative secret. It is saved together with the new ids, and
    // the mark for a changed secret is cleared with it.
    setAltUserSecret(CKeyAES());
    setSecretChanged(false);
    if (!saveRegistrationData(false))
        return false;
    return guard.commit();
}

// Uploads the public user data and, on request, the picture that data names. Without the picture
// the three blob arguments stay empty. Nothing is changed locally, whatever the server answers.
CRegResult::Code CRegServer::setRegistrationInfo(
    const QString &language, bool withPicture, const CPublicUserData &data)
{
    QString blobName;
    QString blobID;
    QByteArray picture;
    if (withPicture) {
        blobName = QLatin1String(kRegServerLoginPictureBlob);
        blobID = data.getProfilePic();
        picture = data.loadProfilePicture(QString());
    }
    CRegistration registration(getRegServerName());
    return registration.setinfo(language, data.packPublicUserData(), blobName, blobID, picture);
}

// ---- Activation and registration info ------------------------------------------

CRegResult::Code CRegServer::checkIfRegistrationActivated(
    CPhrase &phrase, quint64 &capability, QString &superPinPackage)
{
    // No request is needed for an active account. capability and superPinPackage then keep what
    // the caller put in them.
    if (isAccountActive())
        return CRegResult::Success;
    if (!isDeviceValid()) {
        KM_CRITICAL << "Device not registered!" << getRegServerDeviceID();
        phrase = CPhrase(kRegServerLoginNotRegisteredPhrase);
        return CRegResult::Failed;
    }
    QString shadowKey;
    QString recoveryData;
    CRegistration registration(static_cast<CRegistrationData *>(this));
    // The shadow key waits in a local variable until the second request has succeeded too, and is
    // then saved together with the active flag.
    CRegResult::Code code = registration.isActivatedbyLink(
        shadowKey, capability, superPinPackage, recoveryData, this);
    if (code != CRegResult::Success)
        return handleRegServerStatus(code, getRegUserName(), phrase, true, PT_Password);
    // Fetched before the account is marked active: if this fails, the account stays inactive and
    // the next call goes through both requests again.
    code = getRegistrationInfo();
    if (code != CRegResult::Success)
        return handleRegServerStatus(code, getRegUserName(), phrase, true, PT_Password);
    {
        // The active flag and the cleared password and expiry marks are saved as one. The block
        // ends the guard before the new status is announced.
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        bool saved = guard.begin();
        if (saved) {
            setAccountActive(true);
            setPasswordWrong(false, shadowKey);
            setLoginExpired(false);
            saved = saveRegistrationData(false) && guard.commit();
        }
        if (!saved)
            return handleRegServerStatus(
                CRegResult::InternalError, getRegUserName(), phrase, true, PT_Password);
    }
    setOnceOffLogin(0);
    loginStatusChanged();
    // For Success this sets the phrase and leaves the registration as it is.
    return handleRegServerStatus(CRegResult::Success, getRegUserName(), phrase, true, PT_Password);
}

// Reads the own account's data from the server and stores it. The order matters: request, parsing,
// decryption and picture download come first, then one guarded write, and last the old picture
// file and the signal. A tag that is missing or empty leaves the stored value as it is, so a short
// reply does not wipe data.
CRegResult::Code CRegServer::getRegistrationInfo()
{
    CRegistration registration(getRegServerName());
    CRegResult::Code code = CRegResult::Success;
    const QString text = registration.getinfo(code, this);
    if (text.isEmpty()) {
        KM_CRITICAL << "Failed to get the registration information. Code:" << int(code);
        return code;
    }
    CXMLReader reader;
    if (!reader.loadInXMLByString(text)) {
        // Not the text itself: it carries the account's codes and secrets.
        KM_CRITICAL << "Could not parse XML "
                    << "Size:" << text.size();
        return CRegResult::InvalidReply;
    }
    const auto value
        = [&reader](const char *tag) { return reader.getStringValue(QLatin1String(tag)); };
    const QString userName = value("username");
    const QString email = value("email");
    const QString distributor = value("distributor");
    const QString authenticationCode = value("authenticationcode");
    const QString clientSettings = value("clientsettings");
    const QString distributorsAllowed = value("distributorsallowed");
    const QString language = value("lang");
    const QString privMod = value("privmod");
    const QString pubDataSecret = value("pubdatasecret");
    const QString pubMod = value("pubmod");
    const QString pubUserData = value("pubuserdata");
    const QString minimumVersion = value("minver");
    const QString regServerVersion = value("rver");
    // Set outside the guarded write below, as it belongs to the server and not to the account; it
    // stays even when storing the account data fails.
    if (!regServerVersion.isEmpty())
        setRegServerVersion(getRegServerName(), regServerVersion);

    CPublicUserData publicData;
    // Turns true when decryption and unpacking have both succeeded. Otherwise publicData is
    // ignored and the rest of the reply is still taken over.
    bool withPublicData = false;
    if (!pubUserData.isEmpty()) {
        CStaticPasswordCrypter crypter(CRegistration::publicUserDataPassPhrase());
        QByteArray plain;
        if (crypter.decrypt(&CTask::isApplicationRunning,
                QByteArray::fromBase64(pubUserData.toLatin1()), plain))
            withPublicData = publicData.unpackPublicUserData(QString::fromUtf8(plain));
        else
            KM_CRITICAL << "Failed to decrypt the own public user data.";
    }

    // A new picture is fetched before anything changes: it is a request,
    // and a failure further on removes only what was fetched here.
    const QString previousPicture = getProfilePicureID();
    const QString newPicture = withPublicData ? publicData.getProfilePic() : QString();
    // No download when the reply names no picture, when the id is the present one, or when the
    // picture is marked as changed on this side. With "a1" stored, "a1" needs nothing and "b2"
    // goes on to the tests below.
    const bool pictureChanges = withPublicData && !newPicture.isNull()
        && newPicture != previousPicture && !isChanged(CH_ProfilePictureID);
    bool pictureFetched = false;
    // A file that is already there is not fetched again, and pictureFetched stays false for it, so
    // the failure path further down does not delete it.
    if (pictureChanges && !newPicture.isEmpty()
        && !CPublicUserData::profilePictureExists(newPicture)
        && CPublicUserData::isValidProfilePictureID(newPicture)) {
        QByteArray bytes;
        // A secret that came with this reply is not stored yet, so it is taken from the reply
        // first and from the registration otherwise.
        const QString secret = pubDataSecret.isEmpty() ? getPubDataSecret() : pubDataSecret;
        const CRegResult::Code blobCode = registration.getUserBlob(secret, newPicture, bytes);
        // A failed download is logged and does not hold up the rest of the update.
        if (blobCode != CRegResult::Success || bytes.isEmpty())
            KM_CRITICAL << "Cannot user profile picture" << int(blobCode) << newPicture;
        else
            pictureFetched = CPublicUserData::saveProfilePicture(newPicture, bytes);
    }

    int changes = 0;
    bool saved = false;
    {
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        if (guard.begin()) {
            if (!privMod.isEmpty())
                setPrivModCount(privMod.toULongLong());
            if (!userName.isEmpty())
                setRegUserName(userName);
            if (!email.isEmpty())
                setRegEmail(email);
            if (!distributor.isEmpty())
                setDistributor(distributor);
            if (!authenticationCode.isEmpty())
                setAuthenticationCode(authenticationCode);
            if (!clientSettings.isEmpty())
                setClientSettings(clientSettings);
            if (!distributorsAllowed.isEmpty())
                setDistributorsAllowed(distributorsAllowed);
            if (!language.isEmpty())
                setServerLanguage(language);
            if (!pubDataSecret.isEmpty())
                setPubDataSecret(pubDataSecret);
            if (!pubMod.isEmpty())
                setPubModCount(pubMod.toULongLong());
            // The bits returned say which fields changed; they decide after the commit about the
            // old picture file and the signal.
            if (withPublicData)
                changes = updatePublicUserData(publicData, true);
            // The row and the own address entry change together or not at all.
            CDBTransactionGuard dbGuard;
            // saved carries the result from step to step, so one failure skips the steps that
            // follow, the commits included.
            saved = dbGuard.begin() && saveRegistrationData(false);
            // The own entry in the user manager needs the address, so without one in the reply it
            // stays as it is. If the reply names no user, the stored name is used.
            if (saved && !email.isEmpty() && CUserManager::exists())
                saved = CKernel::sUserManager()->updateSelf(
                    userName.isEmpty() ? getRegUserName() : userName, email, minimumVersion);
            // The database commits first; if that fails, the && does not let the login data commit
            // either.
            saved = saved && dbGuard.commit() && guard.commit();
        }
    }
    if (!saved) {
        KM_CRITICAL << "Failed to store the registration information.";
        // Removes just the file this call downloaded. The previous picture is still in use, since
        // the old id was kept.
        if (pictureFetched)
            CPublicUserData::deleteProfilePicture(newPicture);
        return CRegResult::InternalError;
    }
    // Done after both commits: until then a failure could leave the old id in force, and its file
    // would be missing.
    if ((changes & CH_ProfilePictureID) != 0 && !previousPicture.isEmpty())
        CPublicUserData::deleteProfilePicture(previousPicture);
    if (changes != 0)
        emit doProfileChanged();
    return CRegResult::Success;
}

// ---- Login --------------------------------------------------------------------------

CRegResult::Code CRegServer::login(QString userName, const QString &password, const QString &pin,
    const QString &temporaryPassword, QString &redirectUrl, CPhrase &phrase, QStringList *userList)
{
    // Logs in to the current server with the stored distributor. No ready hash is passed, so it is
    // computed from the password, and external is false.
    return login(getRegServerName(), getDistributor(), userName, QString(), password, pin,
        QString(), QString(), QString(), temporaryPassword, false, redirectUrl, phrase, userList);
}

// A local registration may settle the login; otherwise the server is asked in a loop. A further
// round follows when an e-mail address was resolved to a user name or when the server named
// another one to ask. userName, password and passwordHash are taken by value because they are
// replaced on the way.
CRegResult::Code CRegServer::login(const QString &serverName, const QString &distributor,
    QString userName, const QString &cookie, QString password, const QString &pin,
    const QString &altSecret, QString passwordHash, const QString &shadowKey,
    const QString &temporaryPassword, bool external, QString &redirectUrl, CPhrase &phrase,
    QStringList *userList)
{
    // The whole login, its local part too: a second login must not switch
    // the loaded registration while this one waits for the server.
    CRegExchangeTurn::CScope turn;
    if (!turn.ok())
        return busyTurn(phrase);
    CRegResult::Code code = CRegResult::Success;
    // True means decided, not successful: code holds the outcome. False lets the login go on to
    // the server.
    if (loginToLocalRegistration(userName, cookie, password, pin, passwordHash, altSecret,
            shadowKey, temporaryPassword, external, redirectUrl, phrase, code))
        return code;

    CSettings *settings = CKernel::sSettings();
    const QString deviceName = getDeviceName();
    const bool plain = settings && settings->getSettingAsBool(CSetting::SEND_PLAINTEXT_PASSWORD);
    const bool emailLogin = settings && settings->getSettingAsBool(CSetting::ALLOW_EMAIL_LOGIN);
    // Created without a server name, as the loop sets it anew for each round.
    CRegistration registration {QString()};
    registration.setCredentialCheck(true);
    QString serverToAsk = serverName;

    // The temporary-password field also carries a super PIN or a recovery
    // code.
    QString secondCredential = temporaryPassword;
    QString temporaryToSend;
    QString package;
    QString pendingNewPassword;
    // The field has three readings. More than 53 characters after trimming is a super PIN, sent as
    // a hash; a recovery code takes the place of the password; other text is sent as a temporary
    // password. So 53 characters are not yet a super PIN, 54 are.
    if (temporaryPassword.trimmed().size() > kRegServerLoginSuperPinLength) {
        temporaryToSend
            = CSuperPIN::instance()->getServerSuperPinHash(temporaryPassword, password, &package);
        // If no hash could be made, the text goes out as typed and the server still gets to judge
        // it.
        if (temporaryToSend.isEmpty())
            temporaryToSend = temporaryPassword;
    } else if (CSuperPIN::isRecoveryCode(temporaryPassword)) {
        // Logged in with the code; the password typed becomes the new one.
        pendingNewPassword = password;
        // The typed password has been put aside just above, before it is overwritten here. The
        // hash is made anew, because one passed in would not belong to the code. secondCredential
        // is emptied, as handleRegistrationReply would otherwise demand a super PIN in it.
        password = temporaryPassword;
        passwordHash = getMD6Hash(password, nullptr);
        secondCredential.clear();
    } else {
        temporaryToSend = temporaryPassword;
    }
    // A hash handed in by authenticate is kept; without one it is made from the password.
    if (passwordHash.isEmpty())
        passwordHash = getMD6Hash(password, nullptr);
    QString regEmail = getRegEmail();
    bool lookedUp = false;

    CRegResult::Code result = CRegResult::Success;
    for (;;) {
        // Cleared in each round, so that a URL from an earlier answer is not returned with a later
        // one.
        redirectUrl = QString();
        if (!registration.setName(serverToAsk, &phrase))
            return CRegResult::UnknownRegServer;
        CXMLReader reply;
        // The hash goes out in any case. The password itself goes with it just when
        // SEND_PLAINTEXT_PASSWORD is set; otherwise an empty string takes its place.
        code = registration.tryConnect(userName, passwordHash, plain ? password : QString(),
            temporaryToSend, deviceName, distributor,
            settings ? settings->getDistributorCode() : QString(), CSettings::getHardwareID(),
            settings ? settings->getPlatform() : QString(), true, package, reply);
        // markWrong is false here: what was typed need not belong to the registration that is
        // loaded, so its password is not marked.
        if (code != CRegResult::Success)
            return handleCheckStatus(code, registration.plainRefusal(), userName, phrase, false,
                getPasswordType(password, temporaryPassword));
        QString replyServer;
        result = handleRegistrationReply(reply, serverToAsk, distributor, userName, cookie,
            secondCredential, password, pin, altSecret, shadowKey, regEmail, true, external,
            redirectUrl, replyServer, phrase);

        // With e-mail login allowed, a name the server does not know is looked up as an address.
        // Without it, the answer goes back as it is.
        if (result == CRegResult::UnknownUser) {
            if (!emailLogin)
                return result;
            QString found;
            code = lookUpEmailUser(userName, lookedUp, phrase, userList, found);
            if (code != CRegResult::Success)
                return code;
            // The typed text is kept as the address before the name found replaces it. That user
            // may already be registered on this device, so the local way is tried again before the
            // next request.
            regEmail = userName;
            userName = found;
            if (loginToLocalRegistration(userName, cookie, password, pin, passwordHash, altSecret,
                    shadowKey, temporaryPassword, external, redirectUrl, phrase, code))
                return code;
            // Makes a second lookup in this login end with an error instead of one more round.
            lookedUp = true;
            continue;
        }
        // A referral is followed from the server first asked. After that serverToAsk differs from
        // serverName, and a referral to a third server is not followed.
        if (result == CRegResult::OtherRegServer && serverToAsk == serverName) {
            bool fetchFailed = false;
            // fetchFailed tells an address that could not be obtained from a server that is not
            // authorized. The first gets its own phrase; the second keeps the one
            // handleRegistrationReply has set.
            if (!isRegServerAccessAuthorized(replyServer, &fetchFailed)) {
                if (fetchFailed)
                    phrase = CPhrase(kRegServerLoginOtherServerPhrase, userName);
                return CRegResult::OtherRegServer;
            }
            serverToAsk = replyServer;
            continue;
        }
        if (!pendingNewPassword.isEmpty())
            return sendChangePassword(QString(), pendingNewPassword, phrase);
        return result;
    }
}

// Evaluates the reply to a login request. A status other than 0 fills url and replyServerName and
// stores no new registration. With status 0, a super PIN package is opened first to learn the
// account password, and then the new registration is written under one guard. The parameters taken
// by value are working copies that the package may replace.
CRegResult::Code CRegServer::handleRegistrationReply(const CXMLReader &reply,
    const QString &serverName, const QString &distributor, const QString &userName,
    const QString &cookie, QString secondCredential, QString password, const QString &pin,
    QString altSecret, QString shadowKey, const QString &regEmail, bool defaultToLogin,
    bool external, QString &url, QString &replyServerName, CPhrase &phrase)
{
    Q_UNUSED(pin)
    const qint64 status = reply.getLongLongValue(QStringLiteral("status"));
    if (status != 0) {
        // Filled for an error reply alone: login takes the server to ask next from replyServerName
        // and hands url to its caller.
        url = reply.getStringValue(QStringLiteral("url"));
        replyServerName = reply.getStringValue(QStringLiteral("servername"));
        KM_CRITICAL << "Error on Reg Server" << status << url << replyServerName;
        return handleRegServerStatus(
            CRegResult::Code(status), userName, phrase, false, PT_Password);
    }
    QString replyDistributor = reply.getStringValue(QStringLiteral("distributor"));
    // If the reply names no distributor, the one used for the request is stored.
    if (replyDistributor.isEmpty())
        replyDistributor = distributor;
    const QString authenticationCode = reply.getStringValue(QStringLiteral("authenticationcode"));
    const QString replyShadowKey = reply.getStringValue(QStringLiteral("shadowkey"));
    // A shadow key given by the caller, as authenticate does, stays unless the reply brings its
    // own.
    if (!replyShadowKey.isEmpty())
        shadowKey = replyShadowKey;
    const quint64 userID = reply.getULongLongValue(QStringLiteral("userid"));
    const quint64 deviceID = reply.getULongLongValue(QStringLiteral("deviceid"));
    const quint64 capability = reply.getULongLongValue(QStringLiteral("capability"));
    const QString package = reply.getStringValue(QStringLiteral("superpinpackage"));
    const QString recoveryData = reply.getStringValue(QStringLiteral("recoverydata"));

    QString hash;
    if (!package.isEmpty()) {
        CSuperPIN *superPin = CSuperPIN::instance();
        // The super PIN rebuilt from the recovery data replaces the password. The second
        // credential is emptied, so that the choice below falls on the rebuilt text.
        if (!recoveryData.isEmpty()) {
            const QString rebuilt = superPin->recoveryDataToSuperPin(recoveryData, userName);
            if (!rebuilt.isEmpty()) {
                secondCredential.clear();
                password = rebuilt;
            }
        }
        // pinText is what opens the package: the password when there is no second credential, else
        // the second credential if it is a super PIN. Other text, such as a temporary password,
        // cannot open it and ends the login with a request for the super PIN.
        QString pinText;
        if (secondCredential.isEmpty())
            pinText = password;
        else if (superPin->isSuperPin(secondCredential))
            pinText = secondCredential;
        else
            return handleSuperPinError(
                CSuperPIN::R_SuperPinRequired, CRegResult::Success, phrase, false);
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        // Hands the account password back in pinText.
        if (int(superPin->initServerSuperPackage(
                pinText, altSecret, false, reason, code, capability, package))
            <= 1)
            return handleSuperPinError(reason, code, phrase, false);
        // With a second credential the hash stays that of the typed password, and a different text
        // from the package becomes the alternative secret. Typed P and package text A give the
        // hash of P and the alternative A. Without one, A becomes the password and the hash is
        // made from A.
        if (!secondCredential.isEmpty()) {
            hash = getMD6Hash(password, nullptr);
            if (password != pinText) {
                if (!altSecret.isEmpty())
                    KM_CRITICAL << "The alt user secret should only be non-empty in the case of "
                                   "external login!";
                altSecret = pinText;
            }
        } else {
            password = pinText;
            hash = getMD6Hash(password, nullptr);
        }
    } else {
        hash = getMD6Hash(password, nullptr);
    }

    // From here on the registration is replaced field by field; the exits before the commit at the
    // end leave the update uncommitted.
    CTransactionGuard guard(static_cast<CLoginData *>(this));
    if (!guard.begin())
        return handleRegServerStatus(
            CRegResult::InternalError, userName, phrase, false, PT_Password);
    setRegUserName(userName);
    setRegServerName(serverName);
    setRegServerUserID(userID);
    setRegServerDeviceID(deviceID);
    // A hash that is refused ends the login before the save; the phrase comes from the setter.
    if (!setLocalUserPasswordMD5(hash, &phrase))
        return CRegResult::InternalError;
    setUserSharedSecret(regServerLoginSecret(password));
    // An empty alternative leaves the stored one alone instead of overwriting it with an empty
    // key.
    if (!altSecret.isEmpty())
        setAltUserSecret(regServerLoginSecret(altSecret));
    setRegEmail(regEmail);
    setDistributor(replyDistributor);
    setAuthenticationCode(authenticationCode);
    setDefaultToLogin(defaultToLogin);
    // The account counts as inactive until the activation request has succeeded.
    // checkIfRegistrationActivated returns at once for an active account, so true here would skip
    // that request.
    setAccountActive(false);
    // The server has just accepted the credentials, so the marks for a wrong password and an
    // expired login are cleared, and the shadow key is stored with them.
    setPasswordWrong(false, shadowKey);
    setLoginExpired(false);
    setUseAuthService(external);
    setExternalCookie(cookie);
    if (!saveRegistrationData(false) || !guard.commit())
        return handleRegServerStatus(
            CRegResult::InternalError, userName, phrase, false, PT_Password);
    // Both calls come after the commit, so that whoever reacts to the status finds the new
    // registration saved.
    setOnceOffLogin(0);
    loginStatusChanged();
    return CRegResult::Success;
}

// Tries to settle a login with the registration on this device. True means that code and phrase
// are final, for success and failure alike; false means that login has to ask the server. userName
// is replaced by the registered name once the registration is found usable.
bool CRegServer::loginToLocalRegistration(QString &userName, const QString &cookie,
    const QString &password, const QString &pin, const QString &passwordHash,
    const QString &altSecret, const QString &shadowKey, const QString &temporaryPassword,
    bool external, QString &redirectUrl, CPhrase &phrase, CRegResult::Code &code)
{
    bool selected = false;
    // A false return is an error of its own and ends the login. That the name has no registration
    // here is told by selected.
    if (!selectUserName(userName, phrase, &selected)) {
        code = CRegResult::Failed;
        return true;
    }
    const Status status = getRegistrationStatus();
    if (!selected) {
        // The name is not registered here, and the loaded user has a login that is expired,
        // pending or once-off. That user has to log in first, so a login to the server as somebody
        // else is refused.
        if (status == StatusLoginExpired || status == StatusEncryptionPending
            || status == StatusOnceOffLogin) {
            loginRequired(phrase);
            code = CRegResult::Failed;
            return true;
        }
        return false;
    }
    // A wiped device cannot be settled locally; the registration stays and the server is asked.
    if (status == StatusDeviceWipedOut)
        return false;
    // Without a valid device or an active account the registration is no help, so it is removed
    // and the server login starts afresh. With device id 0 the removal is skipped. If it fails,
    // the login stops instead of writing over the old registration.
    if (status == StatusNoValidDevice || status == StatusAccountNotActive) {
        if (getRegServerDeviceID() == 0 || removeRegistration(true))
            return false;
        phrase = CPhrase(kRegServerLoginRemoveFailedPhrase);
        code = CRegResult::Failed;
        return true;
    }
    userName = getRegUserName();
    if (external)
        return loginExternallyToLocalRegistration(
            cookie, password, pin, passwordHash, altSecret, shadowKey, phrase, code);

    // With a second credential the login is also a change of password: the typed password is the
    // new one, and the temporary one or a super PIN vouches for it.
    if (!temporaryPassword.isEmpty()) {
        if (password.isEmpty()) {
            kmPrintAssert("!password.isEmpty()", __FILE__, __LINE__, nullptr);
            return false;
        }
        code = changePasswordAndLogin(userName, password, temporaryPassword, phrase, false);
    } else {
        code = checkIfPasswordCorrect(userName, password, pin, passwordHash, phrase, false);
    }
    if (code != CRegResult::Success)
        return true;
    CSettings *settings = CKernel::sSettings();
    // Checked after the password was accepted. An empty list or "*" permits every installation;
    // otherwise the own code must occur in the text. With "AB,CD" the code "CD" passes, while "EF"
    // is refused and the download address is returned in redirectUrl.
    const QString allowed = getDistributorsAllowed();
    const QString ours = settings ? settings->getDistributorCode() : QString();
    if (!allowed.isEmpty() && allowed.trimmed() != QLatin1String("*")
        && ours != QLatin1String(kRegServerLoginAnyDistributor) && !allowed.contains(ours)) {
        redirectUrl = getGotoUrl(GU_Download, 0, 0, QString(), QString(), QString());
        code = handleRegServerStatus(
            CRegResult::ClientNotPermitted, userName, phrase, true, PT_Password);
    }
    return true;
}

// Unlocks the installation for a user an external service has confirmed, then stores the new hash,
// secrets and cookie. Each path returns true, so the server login does not follow; code tells
// success from failure. The unlocking comes before the guard, so a wrong secret changes no login
// data here.
bool CRegServer::loginExternallyToLocalRegistration(const QString &cookie, const QString &password,
    const QString &pin, const QString &passwordHash, const QString &altSecret,
    const QString &shadowKey, CPhrase &phrase, CRegResult::Code &code)
{
    CSuperPIN *superPin = CSuperPIN::instance();
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    code = CRegResult::Success;
    bool rewritePin = false;
    // The PIN counts when it is given without a password. With neither, the password branch runs
    // and reports the error.
    if (!password.isEmpty() || pin.isEmpty()) {
        if (int(superPin->unlockLocalInstallation(password, reason, code)) <= 1) {
            code = handleSuperPinError(reason, code, phrase, false);
            const bool wrong = reason == CSuperPIN::R_WrongPassword
                || reason == CSuperPIN::R_WrongSuperPin || reason == CSuperPIN::R_WrongRecoveryCode;
            // The phrase for the failure is set already. A second try makes sense just for a wrong
            // credential, and if there is a second secret that differs from the first.
            if (!wrong || altSecret.isEmpty() || altSecret == password)
                return true;
            // The installation may still be locked with the second secret.
            code = CRegResult::Success;
            // Stricter than the first try, which accepts results above 1: here 3 alone goes on.
            if (int(superPin->unlockLocalInstallation(altSecret, reason, code)) != 3) {
                code = handleSuperPinError(reason, code, phrase, false);
                return true;
            }
            QString account = password;
            if (int(superPin->initServerSuperPackage(
                    account, altSecret, true, reason, code, 0, QString()))
                <= 2) {
                code = handleSuperPinError(reason, code, phrase, false);
                return true;
            }
            // The local package does not yet open with the new password. It is rewritten below,
            // once the guard has begun.
            rewritePin = true;
        }
    } else if (!superPin->unlockInstallationWithPin(pin, reason)) {
        code = handleSuperPinError(reason, code, phrase, false);
        return true;
    }

    CTransactionGuard guard(static_cast<CLoginData *>(this));
    if (!guard.begin()) {
        code = handleRegServerStatus(
            CRegResult::InternalError, QString(), phrase, true, PT_Password);
        return true;
    }
    // Done before the hash and secrets are set, so that a failure leaves before the first of them
    // is replaced.
    if (rewritePin && !superPin->rewriteLocalPinPackage(password, QString(), reason)) {
        KM_CRITICAL << "Failed to change password because of problem writing the local pin package";
        code = handleSuperPinError(reason, CRegResult::Success, phrase, false);
        return true;
    }
    // Without a hash the stored one would be wiped: the password gives it.
    if (!setLocalUserPasswordMD5(
            passwordHash.isEmpty() ? getMD6Hash(password, nullptr) : passwordHash, &phrase)) {
        code = CRegResult::InternalError;
        return true;
    }
    setUserSharedSecret(regServerLoginSecret(password));
    if (!altSecret.isEmpty())
        setAltUserSecret(regServerLoginSecret(altSecret));
    setPasswordWrong(false, shadowKey);
    setLoginExpired(false);
    setExternalCookie(cookie);
    if (!saveRegistrationData(false) || !guard.commit()) {
        code = handleRegServerStatus(
            CRegResult::InternalError, QString(), phrase, true, PT_Password);
        return true;
    }
    // Follows the commit: if it fails, the login is reported as failed although the new hash and
    // secrets are already saved.
    if (!setOnceOffLogin(reason, code, 1, password, altSecret, true)) {
        code = handleSuperPinError(reason, CRegResult::Success, phrase, false);
        return true;
    }
    // code was handed to the call above as well, so it is tested once more before the status is
    // announced.
    if (code == CRegResult::Success)
        loginStatusChanged();
    return true;
}

// A shortcut for the loaded user that needs neither the exchange turn nor a change of
// registration. False does not mean a wrong password, just that the full login has to decide; code
// then has no meaning for the caller.
bool CRegServer::loginLocally(const QString &userName, const QString &password, CRegResult::Code &code)
{
    if (userName.isEmpty() || password.isEmpty())
        return false;
    // Another name would switch the loaded registration: that takes the turn.
    if (userName.compare(getRegUserName(), Qt::CaseInsensitive) != 0
        && userName.compare(getRegEmail(), Qt::CaseInsensitive) != 0)
        return false;
    // Other states may need the server or the removal of the registration, which the full login
    // takes care of.
    const Status status = getRegistrationStatus();
    if (status != StatusLoggedIn && status != StatusOnceOffLogin)
        return false;
    // The distributor check of the full login may redirect: it decides.
    CSettings *settings = CKernel::sSettings();
    // The same test as in loginToLocalRegistration. The two have to stay alike, or an installation
    // refused there would be let in here.
    const QString allowed = getDistributorsAllowed();
    const QString ours = settings ? settings->getDistributorCode() : QString();
    if (!allowed.isEmpty() && allowed.trimmed() != QLatin1String("*")
        && ours != QLatin1String(kRegServerLoginAnyDistributor) && !allowed.contains(ours))
        return false;
    // Compared before anything is unlocked: a wrong password changes nothing
    // here and goes to the server with the full login.
    if (!regServerLoginSameHash(getMD6Hash(password, nullptr), getLocalUserPasswordMD5()))
        return false;
    CSuperPIN *superPin = CSuperPIN::instance();
    if (superPin->getSuperPinStatus() == CSuperPIN::ES_Undetermined)
        return false;
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    code = CRegResult::Success;
    // The password matches by now, but the installation may still fail to unlock; the full login
    // then finds and reports the reason.
    if (int(superPin->unlockLocalInstallation(password, reason, code)) <= 1)
        return false;
    if (!setOnceOffLogin(reason, code, 1, password, QString(), true))
        return false;
    loginStatusChanged();
    // Replaces whatever the calls above left in code, so that true comes together with Success.
    code = CRegResult::Success;
    return true;
}

// Checks the password or PIN of the registered user, on the device first. A password that is wrong
// locally may have been changed elsewhere, so the server is then asked; if it agrees, the local
// package, hash and secret are rewritten to match. Success means that the once-off login is set
// and the new status announced.
CRegResult::Code CRegServer::checkIfPasswordCorrect(const QString &userName,
    const QString &password, const QString &pin, QString passwordHash, CPhrase &phrase,
    bool markWrong)
{
    bool selected = false;
    if (!selectUserName(userName, phrase, &selected))
        return CRegResult::Failed;
    if (!selected) {
        KM_CRITICAL << "Cannot check password, user not registered!" << userName;
        phrase = CPhrase(kRegServerLoginNotLoggedInPhrase);
        return CRegResult::Failed;
    }
    bool isSuperPin = false;
    // isSuperPin is learned while hashing. With a ready hash it stays false, which matters for the
    // comparison of hashes further down.
    if (passwordHash.isEmpty())
        passwordHash = getMD6Hash(password, &isSuperPin);
    const Status status = getRegistrationStatus();
    if (status == StatusNoValidDevice) {
        KM_CRITICAL << "Device not registered!";
        phrase = CPhrase(kRegServerLoginNotRegisteredPhrase);
        return CRegResult::Failed;
    }
    CSuperPIN *superPin = CSuperPIN::instance();
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    bool askServer = false;
    if (!password.isEmpty() || pin.isEmpty()) {
        if (int(superPin->unlockLocalInstallation(password, reason, code)) <= 1) {
            // Just a wrong credential is taken to the server. Other reasons, such as a missing or
            // corrupt package, say nothing about the password and end the check.
            if (reason != CSuperPIN::R_WrongPassword && reason != CSuperPIN::R_WrongSuperPin
                && reason != CSuperPIN::R_WrongRecoveryCode)
                return handleSuperPinError(reason, code, phrase, markWrong);
            askServer = true;
        }
    } else if (!superPin->unlockInstallationWithPin(pin, reason)) {
        // A wrong PIN ends the check here; it is not taken to the server as a wrong password is.
        return handleSuperPinError(reason, CRegResult::Success, phrase, false);
    }
    if (!askServer) {
        bool complete = false;
        // Unlocking alone is enough while encryption is pending. In the next four states the hash
        // must match the stored one too. In the others, an expired login for instance, the server
        // has the last word.
        switch (status) {
        case StatusEncryptionPending:
            complete = true;
            break;
        case StatusUserDisabled:
        case StatusDeviceWipedOut:
        case StatusLoggedIn:
        case StatusOnceOffLogin:
            complete = regServerLoginSameHash(passwordHash, getLocalUserPasswordMD5());
            break;
        default:
            break;
        }
        if (complete) {
            if (!setOnceOffLogin(reason, code, 1, password, QString(), true))
                return handleSuperPinError(reason, code, phrase, markWrong);
            loginStatusChanged();
            return CRegResult::Success;
        }
    }

    // The server decides, with the hash of what was typed.
    CRegExchangeTurn::CScope turn;
    // Taken this late so that a check settled on the device does not wait for other exchanges.
    // When login led here, it holds the turn already further up the stack.
    if (!turn.ok())
        return busyTurn(phrase);
    CSettings *settings = CKernel::sSettings();
    // A scratch copy carries the typed hash to the server. The stored registration keeps its own
    // hash until the server has agreed, so a wrong guess does not replace it.
    CRegistrationData typed;
    typed.setLocalUserPasswordMD5(passwordHash, nullptr);
    typed.setRegServerDeviceID(getRegServerDeviceID());
    typed.setRegServerName(getRegServerName());
    typed.setDistributor(settings ? settings->getDistributorCode() : QString());
    CRegistration registration(getRegServerName());
    registration.setCredentialCheck(true);
    QString shadowKey;
    quint64 capability = 0;
    QString package;
    QString recoveryData;
    code = registration.isActivatedbyLink(shadowKey, capability, package, recoveryData, &typed);
    if (code != CRegResult::Success)
        return handleCheckStatus(code, registration.plainRefusal(), userName, phrase, markWrong,
            getPasswordType(password, QString()));
    QString account = password;
    // The super PIN rebuilt from the recovery data takes the place of what was typed, and its hash
    // the place of the typed hash, so that the comparison below uses matching values.
    if (!recoveryData.isEmpty()) {
        const QString rebuilt = superPin->recoveryDataToSuperPin(recoveryData, getRegUserName());
        if (!rebuilt.isEmpty()) {
            account = rebuilt;
            passwordHash = getMD6Hash(account, &isSuperPin);
        }
    }
    // The account is marked active below, so its data is fetched first, in the same order as in
    // checkIfRegistrationActivated.
    if (!isAccountActive()) {
        code = getRegistrationInfo();
        if (code != CRegResult::Success)
            return handleRegServerStatus(code, getRegUserName(), phrase, markWrong, PT_Password);
    }
    // account goes in as the typed or rebuilt text and comes back as the account password, so from
    // here on it can differ from password.
    const int packageResult = int(superPin->initServerSuperPackage(
        account, QString(), false, reason, code, capability, package));
    if (packageResult <= 1)
        return handleSuperPinError(reason, code, phrase, markWrong);
    const QString newHash = getMD6Hash(account, nullptr);
    // Unless a super PIN was used, opening the package should give back the password that was
    // hashed. With result 3 and a different hash the two contradict each other, and the check
    // stops before local data is overwritten.
    if (!isSuperPin && newHash != passwordHash && packageResult == 3) {
        // Without the hashes: this log goes into support uploads.
        KM_CRITICAL << "------------------ IMPOSSIBLE!"
                    << "User:" << getRegUserName() << "Package:" << packageResult;
        return handleSuperPinError(CSuperPIN::R_Failed, CRegResult::Success, phrase, markWrong);
    }
    {
        CTransactionGuard guard(static_cast<CLoginData *>(this));
        if (!guard.begin())
            return handleRegServerStatus(
                CRegResult::InternalError, QString(), phrase, true, PT_Password);
        // The package is written first: if that fails, the hash, the secret and the marks have not
        // been touched.
        if (!superPin->rewriteLocalPinPackage(account, QString(), reason)) {
            KM_CRITICAL << "Failed perform client side change password, because of problem writing "
                           "the local pin "
                           "package";
            return handleSuperPinError(reason, CRegResult::Success, phrase, markWrong);
        }
        if (!setLocalUserPasswordMD5(newHash, &phrase))
            return CRegResult::InternalError;
        setUserSharedSecret(regServerLoginSecret(account));
        // The server has accepted the credentials and the account's data has been fetched, so the
        // account becomes active, and the marks for a wrong password and an expired login go.
        setAccountActive(true);
        setPasswordWrong(false, shadowKey);
        setLoginExpired(false);
        if (!saveRegistrationData(false))
            return handleRegServerStatus(
                CRegResult::InternalError, getRegUserName(), phrase, markWrong, PT_Password);
        if (!guard.commit())
            return handleRegServerStatus(
                CRegResult::InternalError, QString(), phrase, true, PT_Password);
    }
    // Uses account and not password: after a super PIN or a recovery code the two differ, and the
    // local package was written for account.
    if (!setOnceOffLogin(reason, code, 1, account, QString(), false))
        return handleSuperPinError(reason, code, phrase, markWrong);
    loginStatusChanged();
    return CRegResult::Success;
}

// Trades the token of an external login for a user name and a password hash, then runs the full
// login with external set. The exchange turn is taken by login, so the token request here runs
// without it. userSecret serves as the password and altSecret as the second secret to try.
CRegResult::Code CRegServer::authenticate(const QString &serverName, const QString &distributor,
    const QString &cookie, const QString &token, const QString &userSecret,
    const QString &altSecret, QString &redirectUrl, CPhrase &phrase)
{
    QString server = serverName;
    QString ownDistributor = distributor;
    // An empty name stands for the registered server, which needs no check; a different one has to
    // pass checkRegServer before the token is sent to it.
    if (!server.isEmpty() && server != getRegServerName() && !checkRegServer(server, phrase))
        return CRegResult::AccessDenied;
    if (server.isEmpty())
        server = getRegServerName();
    if (ownDistributor.isEmpty())
        ownDistributor = getDistributor();
    CRegistration registration {QString()};
    if (!registration.setName(server, &phrase))
        return CRegResult::UnknownRegServer;
    CSettings *settings = CKernel::sSettings();
    const int capability = settings && settings->getSettingAsBool(CSetting::ACCEPT_NEWSLETTER)
        ? kRegServerLoginNewsletter
        : 0;
    QString userName;
    QString passwordHash;
    QString shadowKey;
    CRegResult::Code code = registration.authenticate(
        token, ownDistributor, capability, userName, passwordHash, shadowKey, redirectUrl);
    // Runs for Success too, where it just sets the phrase. For UnknownUser the name compared with
    // the registration is the one the request has filled in.
    code = handleRegServerStatus(code, userName, phrase, false, PT_Password);
    if (code != CRegResult::Success)
        return code;
    // The hash from the reply is passed on, so login does not compute one from userSecret. No list
    // is passed, so several users for one address end in UserNameRequired.
    return login(server, ownDistributor, userName, cookie, userSecret, QString(), altSecret,
        passwordHash, shadowKey, QString(), true, redirectUrl, phrase, nullptr);
}

// Resolves a typed name to one user name. No match gives UnknownUser; several give SelectUser with
// the names in userList, or UserNameRequired if the caller passed no list. found is written on
// Success alone.
CRegResult::Code CRegServer::lookUpEmailUser(
    const QString &userName, bool retried, CPhrase &phrase, QStringList *userList, QString &found)
{
    // The name typed may be the e-mail address of a user.
    QStringList names;
    const CRegResult::Code code = getUserList(CRegResult::UnknownUser, userName, phrase, &names);
    if (code != CRegResult::Success)
        return code;
    if (names.isEmpty())
        return handleRegServerStatus(CRegResult::UnknownUser, userName, phrase, false, PT_Password);
    if (names.size() > 1) {
        if (!userList)
            return handleRegServerStatus(CRegResult::UserNameRequired, userName, phrase, false, PT_Password);
        *userList = names;
        return handleRegServerStatus(CRegResult::SelectUser, userName, phrase, false, PT_Password);
    }
    // One user, but the name found was tried already.
    if (retried)
        return handleRegServerStatus(CRegResult::UserNameRequired, userName, phrase, false, PT_Password);
    // Reached with one name on the first lookup. On a repeat the same name would come back and
    // login would go round again, so that case has left above.
    found = names.first();
    return CRegResult::Success;
}

// Logs the call and answers with the code set for its name, or 0 when none is set. The log entry
// comes first because recordInvitationCall takes the same mutex itself. Its result is not used
// here, although it takes one from a failure count set for that name.
CRegResult::Code CRegServer::standInCode(const QString &call, const QString &arguments)
{
    recordInvitationCall(call, arguments);
    QMutexLocker locker(&m_InvitationMutex);
    return CRegResult::Code(m_StandInCodes.value(call, 0));
}

// The code stays in force until it is replaced or cleared, unlike the counts of
// setCallFailsForTesting, which run down with use.
void CRegServer::setStandInCodeForTesting(const QString &call, int code)
{
    QMutexLocker locker(&m_InvitationMutex);
    m_StandInCodes.insert(call, code);
}

// Queues one lookup reply with code 0 and one candidate for each name, in the order given. Just
// the user name of a candidate is filled in, and an empty list makes a reply without candidates.
void CRegServer::queueUserListForTesting(const QStringList &names)
{
    CRegLookupPhrase::Script script;
    script.code = 0;
    for (const QString &name : names) {
        CInviteMember candidate;
        candidate.memberUserName = name;
        script.candidates.append(candidate);
    }
    CRegLookupPhrase::queueScriptForTesting(script);
}

void CRegServer::clearStandInsForTesting()
{
    // The call log and the failure counts are left alone; takeCallsForTesting empties the first
    // and setCallFailsForTesting replaces the second.
    QMutexLocker locker(&m_InvitationMutex);
    m_StandInCodes.clear();
    // Lookups nobody scripted find nobody.
    CRegLookupPhrase::resetForTesting();
    // Set after the reset, which could otherwise take this script away again. It has code 0 and no
    // candidates: a lookup that works and finds no one.
    CRegLookupPhrase::Script nobody;
    nobody.code = 0;
    CRegLookupPhrase::setScriptForTesting(nobody);
}
