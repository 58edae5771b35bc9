/*
 * Builds, uploads and opens the server package in which the account password and the super PIN
 * each encrypt the other, and keeps both in one CSuperPIN object. Requests enter through
 * initServerSuperPackage, which answers from the stored status when it can and otherwise goes
 * through loadServerPinPackage and superPinExchange to the engine's host. A load stores the keys
 * first and turns the status to unlocked last, so callers check the status before they take the
 * super PIN. The recovery methods encrypt the super PIN under a key made from the user name
 * instead of the password.
 */
#include "cryptography/SuperPIN.h"

#include <QMutexLocker>
#include <QVariantMap>

#include "cryptography/CryptoHooks.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SuperPinHost.h"
#include "kernel/ApplicationState.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"

// Server PIN package:
//
//   { "p-phrase-salt" : 16 random bytes,
//     "p-phrase-iter" : 17,
//     "enc-s-pin-pkg" : { "s-pin" : super PIN } under pbkdf(password, salt, 17),
//     "enc-p-phrase-pkg" : { "p-phrase" : password } under the super PIN }
//
// Byte values are URL-safe Base64 without fill; blobs are CKeyAES blobs.
// The package texts, recovery data and recovery links carry the super PIN
// or the password in a form that only a key guards: never logged.

namespace {

// These names are the wire format: createSuperPinPackage writes them and loadServerPinPackage
// looks them up. If one changes, packages already on the server no longer open and end in
// R_Corrupt.
const char kServerPkgSalt[] = "p-phrase-salt";
const char kServerPkgIter[] = "p-phrase-iter";
const char kServerPkgEncSuperPin[] = "enc-s-pin-pkg";
const char kServerPkgEncPassPhrase[] = "enc-p-phrase-pkg";
const char kServerPkgSuperPin[] = "s-pin";
const char kServerPkgPassPhrase[] = "p-phrase";
// PBKDF exponent of the password key: 2^17 + 1 rounds.
constexpr int kServerPkgPassPhraseIter = 17;
// A package names its own exponent; beyond this one derivation would run
// for hours, so such a package counts as damaged.
constexpr int kServerPkgMaxIter = 24;
// Capability bit of the account: the user has exported the super PIN.
constexpr unsigned long long kServerPkgExportedBit = 0x20;
// The 14 bytes after the user name in the recovery key's HMAC key.
const char kServerPkgRecoveryKeySuffix[] = "user-public-ke";

std::function<bool()> serverPkgContinue()
{
    // Hands the cipher calls the function itself rather than its present value, so the running
    // state can be asked again while a call is under way.
    return &CApplicationState::isRunning;
}

// Parses a JSON object; false for anything else.
bool serverPkgParse(const QByteArray &text, QVariantMap &map)
{
    bool ok = false;
    const QVariant value = QtJson::parse(text, ok);
    // Valid JSON may also be an array or a plain value, so the type is checked besides ok. On
    // failure the caller's map stays as it was.
    if (!ok || value.userType() != QMetaType::QVariantMap)
        return false;
    map = value.toMap();
    return true;
}

QByteArray serverPkgJson(const QVariantMap &map)
{
    return QtJson::serialize(map);
}

// Without the engine nothing reaches the registration server.
int serverPkgExchange(const QString &hash, QString &package, unsigned long long &capabilities,
    QString &recoveryData)
{
    ISuperPinHost *host = CCryptoHooks::get().host();
    return host ? host->superPinExchange(hash, package, capabilities, recoveryData)
                : int(CRegResult::Failed);
}

} // namespace

// The copy is made before the lock and destroyed after it, since locals go in reverse order. The
// mutex thus covers the swap alone, and the previous key is released from `copy` once it is free
// again.
void CSuperPIN::storeSuperPin(const CKeyAES &superPin)
{
    CKeyAES copy(superPin);
    QMutexLocker locker(&m_Mutex);
    std::swap(m_SuperPin, copy);
}

void CSuperPIN::storePassPhrase(const CKeyAES &passPhrase)
{
    CKeyAES copy(passPhrase);
    QMutexLocker locker(&m_Mutex);
    std::swap(m_PassPhrase, copy);
}

CKeyAES CSuperPIN::passPhraseCopy() const
{
    // The return value is built before the locker is destroyed, so the copy cannot mix with a
    // concurrent storePassPhrase.
    QMutexLocker locker(&m_Mutex);
    return m_PassPhrase;
}

// Returns the package text, or an empty string with `reason` set. On success `reason` is left
// alone, so a caller that reports it sets R_None itself. Nothing is stored or sent here.
QString CSuperPIN::createSuperPinPackage(
    const CKeyAES &passPhrase, const CKeyAES &superPin, Reason &reason)
{
    if (passPhrase.isEmpty()) {
        KM_CRITICAL
            << "Cannot upload server PIN package, user password (pass phrase) not available";
        reason = R_CredentialMissing;
        return QString();
    }
    if (superPin.isEmpty()) {
        KM_CRITICAL << "Cannot upload server PIN package, super PIN not available";
        reason = R_SuperPinMissing;
        return QString();
    }
    // Each package gets a salt of its own, so the same password gives a different password key
    // every time a package is built.
    CKeyAES salt;
    if (!salt.initRandom(16)) {
        KM_CRITICAL << "Cannot upload server PIN package, failed to encrypt super pin package";
        reason = R_Failed;
        return QString();
    }

    QVariantMap superPinPackage;
    superPinPackage.insert(QLatin1String(kServerPkgSuperPin), superPin.toBase64());
    // The password is stretched because it may be short. The salt and exponent used here must be
    // the ones written into the package below, as the loader derives the key again from those two
    // fields.
    const CKeyAES passKey = CKeyAES::pbkdf(passPhrase, salt, kServerPkgPassPhraseIter);
    const CKeyAES encSuperPin = CKeyAES::encrypt(
        serverPkgContinue(), passKey, CKeyAES::fromByteArray(serverPkgJson(superPinPackage)));
    if (encSuperPin.isEmpty()) {
        KM_CRITICAL << "Cannot upload server PIN package, failed to encrypt super pin package";
        reason = R_Failed;
        return QString();
    }

    // The opposite direction: whoever has the super PIN gets the password back. The super PIN is a
    // full-size key already, so it encrypts directly, without a derivation.
    QVariantMap passPhrasePackage;
    passPhrasePackage.insert(QLatin1String(kServerPkgPassPhrase), passPhrase.toBase64());
    const CKeyAES encPassPhrase = CKeyAES::encrypt(
        serverPkgContinue(), superPin, CKeyAES::fromByteArray(serverPkgJson(passPhrasePackage)));
    if (encPassPhrase.isEmpty()) {
        KM_CRITICAL << "Cannot upload server PIN package, failed to encrypt pass phrase package";
        reason = R_Failed;
        return QString();
    }

    QVariantMap package;
    package.insert(QLatin1String(kServerPkgSalt), salt.toBase64());
    package.insert(QLatin1String(kServerPkgIter), kServerPkgPassPhraseIter);
    package.insert(QLatin1String(kServerPkgEncSuperPin), encSuperPin.toBase64());
    package.insert(QLatin1String(kServerPkgEncPassPhrase), encPassPhrase.toBase64());
    return QString::fromUtf8(serverPkgJson(package));
}

// Returns the hash of a typed super PIN, or an empty string if the text does not give a key of
// SuperPinSize. With a password and a `package` pointer it also builds a matching package.
QString CSuperPIN::getServerSuperPinHash(
    const QString &superPinText, const QString &password, QString *package)
{
    const CKeyAES superPin = stringToSuperPin(CKeyAES::fromString(superPinText.trimmed()));
    if (superPin.getSize() != SuperPinSize)
        return QString();
    if (!password.isEmpty() && package) {
        // The reason is discarded, so a package that could not be built shows only as an empty
        // *package beside a valid hash.
        Reason dropped = R_None;
        *package = createSuperPinPackage(CKeyAES::fromString(password), superPin, dropped);
    }
    return superPinHash(superPin.getData());
}

// Creates a new super PIN and makes it current only after the server has accepted its package. Any
// failure before that leaves the stored keys and the status as they were.
bool CSuperPIN::createAndUploadSuperPin(const CKeyAES &passPhrase, Reason &reason)
{
    CKeyAES superPin;
    if (!superPin.initRandom(SuperPinSize)) {
        KM_CRITICAL << "Unabled to allocate memory for the super PIN";
        return false;
    }
    QString package = createSuperPinPackage(passPhrase, superPin, reason);
    if (package.isEmpty())
        return false;
    const QString hash = superPinHash(superPin.getData());
    unsigned long long capabilities = 0;
    QString recoveryData;
    const int result = serverPkgExchange(hash, package, capabilities, recoveryData);
    if (result != CRegResult::Success) {
        KM_CRITICAL << "Cannot upload server PIN package, Reg Server access failed" << result;
        reason = R_Failed;
        return false;
    }
    storePassPhrase(passPhrase);
    storeSuperPin(superPin);
    setSuperPinStatus(ES_EncryptedUnlocked);
    // Tests one bit of the account's capabilities: 0x21 & 0x20 is 0x20 and gives 1, while 0x11 &
    // 0x20 is 0 and gives 0.
    setSuperPinExported((capabilities & kServerPkgExportedBit) ? 1 : 0);
    reason = R_None;
    return true;
}

// One round trip with the server, used in both directions: loadServerPinPackage passes an empty
// `package` and reads the stored one from it, initServerSuperPackage passes a filled one to
// replace it. On success `reason` is not touched.
CRegResult::Code CSuperPIN::superPinExchange(const CKeyAES &credential, bool authorized,
    Reason &reason, unsigned long long &capabilities, QString &package, QString &recoveryData)
{
    bool credentialIsSuperPin = false;
    // Stays in force when there is no host, so that case ends in the default branch below as
    // R_ServerError.
    int result = CRegResult::Failed;
    if (authorized) {
        credentialIsSuperPin = isSuperPin(credential.toString());
        // The empty hash leaves the authentication to the device's own password hash. The
        // credential then serves only to choose the reason if the server refuses.
        result = serverPkgExchange(QString(), package, capabilities, recoveryData);
    } else {
        // Authenticates with the credential instead of the device's own
        // password hash.
        const QString credentialHash = credential.toMD6Hash(&credentialIsSuperPin);
        if (ISuperPinHost *host = CCryptoHooks::get().host()) {
            result = host->superPinExchangeWithCredential(
                credentialHash, package, capabilities, recoveryData);
        }
    }

    switch (result) {
    case CRegResult::Success:
        break;
    case CRegResult::SuperPinNotSupported:
        KM_WARNING << "Super PIN functionality not yet supported by Reg Server";
        reason = R_NotSupported;
        // A server without this feature can hold no package, so the status becomes definite and
        // later calls to initServerSuperPackage return without asking again.
        setSuperPinStatus(ES_NotEncrypted);
        break;
    case CRegResult::WrongCredential:
        // The server reports one code for every refused credential; the kind of credential decides
        // what the user is told. The super PIN is tested first, and what is neither a super PIN
        // nor a recovery code counts as a password.
        if (credentialIsSuperPin)
            reason = R_WrongSuperPin;
        else if (credential.isRecoveryCode())
            reason = R_WrongRecoveryCode;
        else
            reason = R_WrongPassword;
        break;
    default:
        KM_CRITICAL << "Unable to exchange super pin with registration server" << result;
        reason = R_ServerError;
        break;
    }
    return CRegResult::Code(result);
}

// Opens the package with a password, super PIN or recovery code and stores what it finds.
// `credential` is also an output: after a success it holds the account password, whatever was
// passed in. If the caller supplies `package`, no request is made, `code` stays unchanged and
// there is no recovery data, so a recovery code cannot be turned into a super PIN on that path.
CSuperPIN::EncryptionStatus CSuperPIN::loadServerPinPackage(CKeyAES &credential, bool authorized,
    Reason &reason, CRegResult::Code &code, unsigned long long capabilities, const QString &package)
{
    QString packageText = package;
    QString recoveryData;
    if (packageText.isEmpty()) {
        code = superPinExchange(
            credential, authorized, reason, capabilities, packageText, recoveryData);
        // The exchange may itself have set the status to not encrypted, so it is read again here
        // instead of being assumed locked.
        if (code != CRegResult::Success)
            return getSuperPinStatus();
    }
    setSuperPinExported((capabilities & kServerPkgExportedBit) ? 1 : 0);

    // Without a credential nothing can be opened, but the presence of a package still tells a
    // locked account from one that is not encrypted.
    if (credential.isEmpty()) {
        if (!packageText.isEmpty()) {
            reason = R_CredentialMissing;
            setSuperPinStatus(ES_EncryptedLocked);
            return ES_EncryptedLocked;
        }
        reason = R_NoPackage;
        setSuperPinStatus(ES_NotEncrypted);
        return ES_NotEncrypted;
    }

    // A super PIN typed by the user, or one that the recovery data of a
    // recovery code hands over; otherwise the credential is the password.
    CKeyAES superPin = stringToSuperPin(credential);
    if (superPin.isEmpty() && !recoveryData.isEmpty()) {
        // The recovery data is the super PIN encrypted under the key of the registered user. Only
        // a result of exactly SuperPinSize is accepted; otherwise superPin stays empty.
        const CKeyAES recovered = CKeyAES::decrypt(
            serverPkgContinue(), superPinKey(QString()), CKeyAES::fromBase64(recoveryData));
        if (recovered.getSize() == SuperPinSize)
            superPin = recovered;
    }
    // Comes ahead of the return for an empty package, so the password is kept for an account that
    // has no package too.
    if (superPin.isEmpty())
        storePassPhrase(credential);

    if (packageText.isEmpty()) {
        reason = R_NoPackage;
        setSuperPinStatus(ES_NotEncrypted);
        return ES_NotEncrypted;
    }

    // Status and key change under one lock, so nobody who takes the mutex sees a locked status
    // with the old super PIN still present. The signal waits until the mutex is released, as a
    // directly connected slot may call methods that lock it. `changed` matters only for an
    // unreadable package: going from locked to locked then emits nothing.
    bool changed = false;
    {
        QMutexLocker locker(&m_Mutex);
        changed = m_SuperPinStatus != ES_EncryptedLocked;
        m_SuperPinStatus = ES_EncryptedLocked;
        m_SuperPin.setNull();
    }
    QVariantMap map;
    if (!serverPkgParse(packageText.toUtf8(), map)) {
        KM_CRITICAL << "Failed to JSON parse server pin package, remove if corrupted!";
        reason = R_Corrupt;
        if (changed)
            emit superPinStateChanged();
        return ES_EncryptedLocked;
    }
    emit superPinStateChanged();

    // The super PIN opens the password blob. The else branch does the reverse and opens the super
    // PIN blob with the password.
    if (!superPin.isEmpty()) {
        const CKeyAES blob
            = CKeyAES::fromBase64(map.value(QLatin1String(kServerPkgEncPassPhrase)).toString());
        if (blob.isEmpty()) {
            KM_CRITICAL << "Failed to JSON parse server pin package, remove if corrupted!";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        const CKeyAES plain = CKeyAES::decrypt(serverPkgContinue(), superPin, blob);
        // An empty result is taken for a wrong key rather than for damage. The distinction
        // matters: R_WrongSuperPin lets initServerSuperPackage try the old password, R_Corrupt
        // does not.
        if (plain.isEmpty()) {
            KM_CRITICAL << "Unabled to decrypt pass phrase package in server PIN package";
            reason = R_WrongSuperPin;
            return ES_EncryptedLocked;
        }
        storeSuperPin(superPin);
        QVariantMap inner;
        if (!serverPkgParse(plain.toByteArray(), inner)) {
            KM_CRITICAL << "Failed to JSON parse pass phrase package in server PIN package";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        const CKeyAES passPhrase
            = CKeyAES::fromBase64(inner.value(QLatin1String(kServerPkgPassPhrase)).toString());
        if (passPhrase.isEmpty()) {
            KM_CRITICAL << "Cannot get pass phrase out of server PIN package";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        storePassPhrase(passPhrase);
        // Replaces the typed super PIN or recovery code, because initServerSuperPackage hands this
        // value back to its caller as the password.
        credential = passPhrase;
    } else {
        const CKeyAES salt
            = CKeyAES::fromBase64(map.value(QLatin1String(kServerPkgSalt)).toString());
        const CKeyAES blob
            = CKeyAES::fromBase64(map.value(QLatin1String(kServerPkgEncSuperPin)).toString());
        bool iterOk = false;
        // A missing field gives an invalid QVariant, for which toInt clears iterOk. The accepted
        // range is 0 to 24: 17 passes, while 25 or -1 ends in R_Corrupt before any derivation
        // starts.
        const int iter = map.value(QLatin1String(kServerPkgIter)).toInt(&iterOk);
        if (salt.isEmpty() || blob.isEmpty() || !iterOk || iter < 0 || iter > kServerPkgMaxIter) {
            KM_CRITICAL << "Failed to JSON parse server pin package, remove if corrupted!";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        const CKeyAES plain
            = CKeyAES::decrypt(serverPkgContinue(), CKeyAES::pbkdf(credential, salt, iter), blob);
        if (plain.isEmpty()) {
            KM_CRITICAL << "Unabled to decrypt super PIN package in server PIN package";
            // As with the super PIN, a failed decryption counts as a wrong password, which makes
            // the retry with the old password possible.
            reason = R_WrongPassword;
            return ES_EncryptedLocked;
        }
        QVariantMap inner;
        if (!serverPkgParse(plain.toByteArray(), inner)) {
            KM_CRITICAL << "Failed to JSON parse super PIN package in server PIN package";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        const CKeyAES loaded
            = CKeyAES::fromBase64(inner.value(QLatin1String(kServerPkgSuperPin)).toString());
        // Every super PIN is a 32-byte key; anything else is damage and
        // would make the local encryption key from the wrong material.
        if (loaded.isEmpty() || loaded.getSize() != SuperPinSize) {
            KM_CRITICAL << "Cannot get super pin out of server PIN package";
            reason = R_Corrupt;
            return ES_EncryptedLocked;
        }
        storeSuperPin(loaded);
    }
    // Set last, when both keys are stored: the password branch kept its credential as the pass
    // phrase further up. A reader that sees the unlocked status therefore finds the super PIN in
    // place.
    setSuperPinStatus(ES_EncryptedUnlocked);
    reason = R_None;
    return ES_EncryptedUnlocked;
}

// Main entry for making the super PIN available. An empty `password` means the stored one; on an
// unlocked result reached without the old password, `password` returns holding the account
// password. Unlocked without a new package, and not encrypted, are answered from memory; other
// states go to loadServerPinPackage and may wait for the server.
CSuperPIN::EncryptionStatus CSuperPIN::initServerSuperPackage(QString &password,
    const QString &oldPassword, bool authorized, Reason &reason, CRegResult::Code &code,
    unsigned long long capabilities, const QString &package)
{
    const CKeyAES key = password.isEmpty() ? passPhraseCopy() : CKeyAES::fromString(password);
    const EncryptionStatus status = getSuperPinStatus();
    if (status == ES_EncryptedUnlocked && package.isEmpty()) {
        // The account password, also when the caller gave the super PIN.
        password = passPhraseCopy().toString();
        return ES_EncryptedUnlocked;
    }
    if (status == ES_NotEncrypted) {
        // With an empty `password` the key came from passPhraseCopy, so there would be nothing new
        // to store.
        if (authorized && !password.isEmpty())
            storePassPhrase(key);
        reason = R_NoPackage;
        return ES_NotEncrypted;
    }

    CKeyAES credential(key);
    EncryptionStatus result
        = loadServerPinPackage(credential, authorized, reason, code, capabilities, package);
    if (result == ES_NotEncrypted) {
        if (authorized && !password.isEmpty())
            storePassPhrase(key);
    } else if (result == ES_EncryptedUnlocked) {
        password = credential.toString();
    } else if (result == ES_EncryptedLocked
        && (reason == R_WrongPassword || reason == R_WrongSuperPin || reason == R_WrongRecoveryCode)
        && !oldPassword.isEmpty() && oldPassword != key.toString()) {
        // The password changed elsewhere: the package is still under the old one.
        QString old = oldPassword;
        QString newPackage;
        result = createNewSuperPinPackage(old, authorized, password, newPackage, reason, code);
        if (result == ES_EncryptedUnlocked) {
            unsigned long long scratchCapabilities = 0;
            QString scratchRecoveryData;
            // Uploads the package built for the new password while authenticating with the old
            // one. Its outcome is reported in `code` alone; `result` stays unlocked because the
            // super PIN is already loaded.
            code = superPinExchange(CKeyAES::fromString(oldPassword), authorized, reason,
                scratchCapabilities, newPackage, scratchRecoveryData);
        }
    }
    return result;
}

// Unlocks with the old password, then builds a package for the new password around the same super
// PIN, so data encrypted under that PIN stays readable. The caller does the upload.
CSuperPIN::EncryptionStatus CSuperPIN::createNewSuperPinPackage(QString &oldPassword,
    bool authorized, const QString &newPassword, QString &package, Reason &reason,
    CRegResult::Code &code)
{
    // The empty old password keeps this mutual recursion one level deep: the inner call has
    // nothing to retry with.
    const EncryptionStatus result
        = initServerSuperPackage(oldPassword, QString(), authorized, reason, code, 0, QString());
    // Unlocked is 3 and not encrypted is 2, so an account without a package leaves here as well
    // and getSuperPin is not read.
    if (result < ES_EncryptedUnlocked)
        return result;
    package = createSuperPinPackage(CKeyAES::fromString(newPassword), getSuperPin(), reason);
    return ES_EncryptedUnlocked;
}

// Records the export on the server first and locally only when that succeeded. After a failure the
// local flag is not 1, so the next call tries again.
void CSuperPIN::superPinExported()
{
    if (getSuperPinExported() == 1)
        return;
    unsigned long long accountCapabilities = 0;
    unsigned long long serverCapabilities = 0;
    ISuperPinHost *host = CCryptoHooks::get().host();
    const int result = host ? host->queryCapability(QStringLiteral("set"),
                                  unsigned(kServerPkgExportedBit), &accountCapabilities,
                                  &serverCapabilities)
                            : int(CRegResult::Failed);
    if (result == CRegResult::Success) {
        setSuperPinExported(1);
    } else {
        KM_CRITICAL << "Unabled to write capabilities" << result;
    }
}

// Derives the key for recovery data as an HMAC over the configured constant, keyed with the user
// name and the suffix. The name "abc" gives the 17-byte key text "abcuser-public-ke". An empty
// name stands for the registered user.
CKeyAES CSuperPIN::superPinKey(QString userName) const
{
    if (userName.isEmpty())
        userName = CLocalCrypter::registeredUserName();
    CKeyAES hmacKey = CKeyAES::fromString(userName);
    hmacKey.appendData(QByteArray(kServerPkgRecoveryKeySuffix));
    CSettings *settings = CKernel::sSettings();
    const QByteArray constant = QByteArray::fromHex(settings
            ? settings->getSettingAsString(CSetting::RECOVERY_KEY_CONSTANT).toLatin1()
            : QByteArray());
    // Read as UTF-8 text and written back: the byte that is no valid UTF-8
    // becomes U+FFFD, as the recovery page reads it.
    const CKeyAES message = CKeyAES::fromString(QString::fromUtf8(constant));
    // The argument order is part of the format: with name and constant exchanged the result
    // differs, and recovery data made earlier would no longer decrypt.
    return CKeyAES::hmac(hmacKey, message);
}

// Reverses the encryption done in recoveryUrl and returns the super PIN as text, or an empty
// string if the data does not decrypt under this user's key. The stored super PIN and status are
// not changed.
QString CSuperPIN::recoveryDataToSuperPin(const QString &recoveryData, QString userName) const
{
    const CKeyAES superPin = CKeyAES::decrypt(
        serverPkgContinue(), superPinKey(userName), CKeyAES::fromBase64(recoveryData));
    if (superPin.isEmpty())
        return QString();
    return superPintoString(superPin);
}

// Builds the page address that carries the super PIN encrypted under superPinKey. It may wait for
// the server, since an unloaded package is fetched first with the stored password.
QString CSuperPIN::recoveryUrl()
{
    QString password;
    Reason reason = R_None;
    CRegResult::Code code = CRegResult::Success;
    const EncryptionStatus status
        = initServerSuperPackage(password, QString(), true, reason, code, 0, QString());
    // An unlocked result has put the account password into this string. Only the status is of use
    // here, so the characters are overwritten before any return.
    password.fill(QChar(0));
    if (status < ES_EncryptedUnlocked)
        return QString();
    const CKeyAES blob
        = CKeyAES::encrypt(serverPkgContinue(), superPinKey(QString()), getSuperPin());
    if (blob.isEmpty())
        return QString();
    ISuperPinHost *host = CCryptoHooks::get().host();
    QString page;
    if (!host || !host->recoveryPageUrl(page))
        return QString();
    // The blob's URL-safe Base64 needs no percent-encoding. "&s=" continues an existing query, so
    // the host's page address has to bring its own "?" part.
    return page + QStringLiteral("&s=") + blob.toBase64();
}

// Returns the super PIN in its readable form, loading the package first if necessary; an empty
// string means it could not be unlocked or the account has none.
QString CSuperPIN::getSuperPinAsString()
{
    QString password;
    Reason reason = R_None;
    CRegResult::Code code = CRegResult::Success;
    const EncryptionStatus status
        = initServerSuperPackage(password, QString(), true, reason, code, 0, QString());
    password.fill(QChar(0));
    if (status != ES_EncryptedUnlocked)
        return QString();
    return superPintoString(getSuperPin());
}

// True when the super PIN is in memory afterwards, including when it already was and no request
// was needed. A not encrypted account gives false, just as a failed load does.
bool CSuperPIN::loadSuperPin()
{
    QString password;
    Reason reason = R_None;
    CRegResult::Code code = CRegResult::Success;
    const EncryptionStatus status
        = initServerSuperPackage(password, QString(), true, reason, code, 0, QString());
    password.fill(QChar(0));
    return status == ES_EncryptedUnlocked;
}
