// The local super-PIN package and the switch of the local encryption.
//
// Package (JSON, byte values as URL-safe Base64 without fill, blobs of
// CKeyAES::encrypt):
//   "p-phrase-salt"       16 bytes: salt of the PIN key and the password key
//   "pin-iter", "enc-p-phrase"             the password under the PIN key
//   "s-pin-hash-salt", "p-phrase-iter", "enc-s-pin-hash-pkg"
//                         the inner package {"pin", "s-pin-hash"} under the
//                         password key; present while encrypted
//   "retained-s-pin-hash-salt", "retained-p-phrase-iter",
//   "retained-enc-s-pin-hash-pkg"
//                         the local key of before a switch-off, kept until
//                         every re-encryption step succeeded; other readers
//                         ignore these keys
#include "cryptography/SuperPIN.h"

#include <openssl/crypto.h>

#include <QMutexLocker>

#include <quazip/quazip.h>

#include "cryptography/CryptoHooks.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/HVPG.h"
#include "cryptography/SuperPinHost.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/TransactionGuard.h"
#include "platform/qtjson/QtJson.h"

namespace {

// The iteration counts are written into each package and read back from it, so these two constants
// decide new packages only. For an existing package they matter just as the fallback when its
// stored count is missing or out of range.
constexpr int kLocalPkgPinIterations = 19;
constexpr int kLocalPkgPassPhraseIterations = 17;
// These strings are the stored format. Renaming one makes the packages already in the registration
// row unreadable.
const QString kLocalPkgPassPhraseSalt = QStringLiteral("p-phrase-salt");
const QString kLocalPkgPinIter = QStringLiteral("pin-iter");
const QString kLocalPkgEncPassPhrase = QStringLiteral("enc-p-phrase");
const QString kLocalPkgHashSalt = QStringLiteral("s-pin-hash-salt");
const QString kLocalPkgPassPhraseIter = QStringLiteral("p-phrase-iter");
const QString kLocalPkgEncHashPkg = QStringLiteral("enc-s-pin-hash-pkg");
// Put in front of the three hash-package keys, so that "s-pin-hash-salt" becomes
// "retained-s-pin-hash-salt". The pass phrase salt gets no prefix, as the current and the retained
// entries share it.
const QString kLocalPkgRetainedPrefix = QStringLiteral("retained-");
const QString kLocalPkgInnerPin = QStringLiteral("pin");
const QString kLocalPkgInnerHash = QStringLiteral("s-pin-hash");

// The go-on check that every encrypt and decrypt call in this file receives; it turns false once
// the application is no longer running.
bool localPkgGoOn()
{
    return CApplicationState::isRunning();
}

// The text up to its first zero byte as a JSON object.
bool localPkgParse(const QByteArray &text, QVariantMap &map)
{
    // Works on a copy, because the text is cut at the first zero byte: "{}" followed by two zero
    // bytes is parsed as "{}".
    QByteArray json = text;
    const int zero = json.indexOf('\0');
    if (zero >= 0)
        json.truncate(zero);
    bool ok = false;
    const QVariant value = QtJson::parse(json, ok);
    // Valid JSON that is no object, such as a list or a number, is refused as well. The caller's
    // map stays untouched on failure.
    if (!ok || value.type() != QVariant::Map)
        return false;
    map = value.toMap();
    return true;
}

// A missing key reaches the decoder as a null string, so callers test the result for empty instead
// of asking whether the key exists.
CKeyAES localPkgDecode(const QVariantMap &map, const QString &key)
{
    return CKeyAES::fromBase64(map.value(key).toString());
}

// Accepts 1 to 30 only. A stored 19 gives 19, while 0, 31, a text that is no number or a missing
// entry gives the fallback.
int localPkgIterations(const QVariantMap &map, const QString &key, int fallback)
{
    bool ok = false;
    const int n = map.value(key).toInt(&ok);
    return ok && n > 0 && n < 31 ? n : fallback;
}

// Constant-time comparison after a length check.
bool localPkgSameKey(const CKeyAES &a, const CKeyAES &b)
{
    // Must come before the comparison below, which reads a's length from both buffers.
    if (a.getSize() != b.getSize())
        return false;
    // Two empty keys count as equal. rewriteLocalPinPackage relies on this to see that "no PIN"
    // before and "no PIN" after is no change.
    if (a.getSize() == 0)
        return true;
    return CRYPTO_memcmp(a.getData(), b.getData(), size_t(a.getSize())) == 0;
}

// Decrypts a password-key blob into the inner package's members.
bool localPkgOpenInner(const QVariantMap &map, const QString &prefix, const CKeyAES &passPhrase,
    CKeyAES &pin, CKeyAES &hashedSuperPin, CKeyAES &hashSalt, CSuperPIN::Reason &reason)
{
    // The prefix selects the entries: empty for the key in force, "retained-" for the one kept by
    // a switch-off. The outputs are filled step by step, so after a false return some may already
    // be set and the caller must not use them.
    hashSalt = localPkgDecode(map, prefix + kLocalPkgHashSalt);
    const CKeyAES passPhraseSalt = localPkgDecode(map, kLocalPkgPassPhraseSalt);
    const CKeyAES blob = localPkgDecode(map, prefix + kLocalPkgEncHashPkg);
    if (hashSalt.isEmpty() || passPhraseSalt.isEmpty() || blob.isEmpty()) {
        reason = CSuperPIN::R_Corrupt;
        return false;
    }
    // The count comes from the prefixed entry, so a retained blob is opened with the count it was
    // made with, while the salt is the shared one.
    const CKeyAES key = CKeyAES::pbkdf(passPhrase, passPhraseSalt,
        localPkgIterations(map, prefix + kLocalPkgPassPhraseIter, kLocalPkgPassPhraseIterations));
    const CKeyAES plain = CKeyAES::decrypt(&localPkgGoOn, key, blob);
    // An empty result is taken as a wrong password and kept apart from R_Corrupt, because
    // rewriteLocalPinPackage carries on after the first and gives up after the second.
    if (plain.isEmpty()) {
        reason = CSuperPIN::R_WrongPassword;
        return false;
    }
    QVariantMap inner;
    if (!localPkgParse(plain.toByteArray(), inner)) {
        reason = CSuperPIN::R_Corrupt;
        return false;
    }
    // A package without a PIN is normal, so a missing PIN is no error. A missing hash further down
    // is one, since no local key can be set without it.
    pin = localPkgDecode(inner, kLocalPkgInnerPin);
    if (pin.isNull())
        pin = CKeyAES::fromByteArray(QByteArray());
    hashedSuperPin = localPkgDecode(inner, kLocalPkgInnerHash);
    if (hashedSuperPin.isEmpty()) {
        reason = CSuperPIN::R_Corrupt;
        return false;
    }
    return true;
}

// Turns a null text into an empty one, so that an empty PIN is stored as an empty string.
QString localPkgBase64(const CKeyAES &key)
{
    const QString text = key.toBase64();
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

// --- Reading ------------------------------------------------------------------

void CSuperPIN::superPinDataLoaded(const QByteArray &text)
{
    {
        // The same text arriving again must not touch the status, or an unlocked installation
        // would fall back to locked. While the status is undetermined, even an unchanged text is
        // evaluated. The scope ends before setEncryptionStatus, which takes the mutex itself.
        QMutexLocker locker(&m_Mutex);
        if (m_EncryptionStatus != ES_Undetermined && text == m_SuperPinData)
            return;
        m_SuperPinData = text;
    }
    if (text.isEmpty()) {
        setEncryptionStatus(ES_NotEncrypted);
        return;
    }
    QVariantMap map;
    if (!localPkgParse(text, map)) {
        KM_CRITICAL << "Failed to JSON parse local super pin data, remove if corrupted!";
        setEncryptionStatus(ES_NotEncrypted);
        return;
    }
    // Only the key without a prefix marks an encrypted installation. A package holding
    // "p-phrase-salt" and "retained-s-pin-hash-salt" is one being switched off and gives status 2.
    // The status here is at most 1, since 3 needs a credential.
    setEncryptionStatus(map.contains(kLocalPkgHashSalt) ? ES_EncryptedLocked : ES_NotEncrypted);
}

QByteArray CSuperPIN::getSuperPinData() const
{
    QMutexLocker locker(&m_Mutex);
    return m_EncryptionStatus == ES_EncryptedUnlocked ? m_SuperPinData : QByteArray();
}

void CSuperPIN::setLocalKey(const CKeyAES &hashedSuperPin, const CKeyAES &hashSalt)
{
    // Runs before the locker below, as setFileMagic guards the key tag itself. The tag comes from
    // the same salt as the key, so the two must be replaced together.
    setFileMagic(hashSalt);
    CKeyAES copy(hashedSuperPin);
    QMutexLocker locker(&m_Mutex);
    // The old key moves into the copy, which was declared before the locker and is therefore
    // destroyed after the mutex is released.
    std::swap(m_HashedSuperPin, copy);
}

// Makes the key of before a switch-off usable again for data not yet converted. The PIN and the
// reason are dropped, because the installation counts as not encrypted whatever happens here; on
// failure the local key members stay as they are.
bool CSuperPIN::loadRetainedKey(const QVariantMap &package, const CKeyAES &passPhrase)
{
    if (!package.contains(kLocalPkgRetainedPrefix + kLocalPkgHashSalt))
        return false;
    CKeyAES pin;
    CKeyAES hashed;
    CKeyAES salt;
    Reason ignored = R_None;
    if (!localPkgOpenInner(package, kLocalPkgRetainedPrefix, passPhrase, pin, hashed, salt, ignored))
        return false;
    setLocalKey(hashed, salt);
    return true;
}

CSuperPIN::EncryptionStatus CSuperPIN::loadLocalSuperPinData(
    CKeyAES passPhrase, const QString &pin, CKeyAES *hashSaltOut, Reason &reason)
{
    const CKeyAES pinKey = CKeyAES::fromString(pin);
    const EncryptionStatus current = getEncryptionStatus();
    // A caller that wants the hash salt always goes through the package, as the salt is handed out
    // only from there. The others may be answered from the held credentials.
    if ((current == ES_NotEncrypted || current == ES_EncryptedUnlocked) && !hashSaltOut) {
        CKeyAES heldPin;
        CKeyAES heldPassPhrase;
        {
            QMutexLocker locker(&m_Mutex);
            heldPin = m_Pin;
            heldPassPhrase = m_PassPhrase;
        }
        // A held credential skips the key derivation only when the given one
        // is the same: an unlocked installation is no open door.
        const EncryptionStatus refused
            = current == ES_EncryptedUnlocked ? ES_EncryptedLocked : ES_Undetermined;
        // Both must be held for a PIN to be judged here; otherwise the package decides.
        if (!pin.isEmpty() && !heldPin.isEmpty() && !heldPassPhrase.isEmpty()) {
            if (localPkgSameKey(pinKey, heldPin))
                return current;
            // Only the caller is refused: the stored status does not change and other threads go
            // on working. With status 3 the caller gets 1, with status 2 it gets 0, and neither
            // passes for success.
            reason = R_WrongPin;
            return refused;
        }
        if (pin.isEmpty() && !passPhrase.isEmpty() && !heldPassPhrase.isEmpty()) {
            if (localPkgSameKey(passPhrase, heldPassPhrase))
                return current;
            reason = R_WrongPassword;
            return refused;
        }
    }

    QByteArray text;
    {
        // The text is copied so that parsing and the slow key derivation run without the mutex,
        // which the getters on other threads need.
        QMutexLocker locker(&m_Mutex);
        text = m_SuperPinData;
    }
    if (text.isEmpty()) {
        {
            // Credentials belong to a package, so they go when there is none.
            // unlockInstallationWithPin then finds no held PIN and turns to the PIN hash of older
            // installations.
            QMutexLocker locker(&m_Mutex);
            m_Pin.setNull();
            m_PassPhrase.setNull();
        }
        reason = R_NoPackage;
        setEncryptionStatus(ES_NotEncrypted);
        return ES_NotEncrypted;
    }
    QVariantMap map;
    if (!localPkgParse(text, map)) {
        KM_CRITICAL << "Failed to JSON parse local super pin data, remove if corrupted!";
        reason = R_Corrupt;
        setEncryptionStatus(ES_Undetermined);
        return ES_Undetermined;
    }
    const bool encrypted = map.contains(kLocalPkgHashSalt);
    // The status a failure leaves behind: 1 when the package is encrypted, 0 when it is not.
    const EncryptionStatus locked = encrypted ? ES_EncryptedLocked : ES_Undetermined;
    // Sets the reason and the status together and returns the status, so that each failure below
    // is a single return.
    const auto fail = [&](EncryptionStatus status, Reason why) {
        reason = why;
        setEncryptionStatus(status);
        return status;
    };
    if (encrypted) {
        // The installation counts as locked until the whole path below has succeeded. One that was
        // unlocked goes back to 1 here and reaches 3 again only near the end.
        setEncryptionStatus(ES_EncryptedLocked);
        const CKeyAES salt = localPkgDecode(map, kLocalPkgHashSalt);
        if (salt.isEmpty()) {
            KM_CRITICAL << "Failed to JSON parse local super pin data, super PIN hash salt missing!";
            return fail(ES_EncryptedLocked, R_Corrupt);
        }
        // Handed out before any credential is checked: rewriteLocalPinPackage needs the salt even
        // when the held password no longer opens the package.
        if (hashSaltOut)
            *hashSaltOut = salt;
    }
    // Both the PIN key and the password key are derived with this salt, so neither credential can
    // be used without it.
    const CKeyAES passPhraseSalt = localPkgDecode(map, kLocalPkgPassPhraseSalt);
    if (passPhraseSalt.isEmpty()) {
        KM_CRITICAL << "Failed to JSON parse local super pin data, pass phrase salt missing!";
        return fail(locked, R_Corrupt);
    }
    if (!pin.isEmpty()) {
        if (!map.contains(kLocalPkgPinIter) || !map.contains(kLocalPkgEncPassPhrase)) {
            KM_CRITICAL << "Cannot load local super pin data, local super pin package does not "
                           "contain a pin encrypted pass phrase";
            return fail(locked, R_CredentialMissing);
        }
        // A PIN never opens the inner package directly. The PIN key decrypts "enc-p-phrase" into
        // the password, and from there the PIN path and the password path are the same.
        const CKeyAES key = CKeyAES::pbkdf(
            pinKey, passPhraseSalt, localPkgIterations(map, kLocalPkgPinIter, kLocalPkgPinIterations));
        passPhrase = CKeyAES::decrypt(&localPkgGoOn, key, localPkgDecode(map, kLocalPkgEncPassPhrase));
        if (passPhrase.isEmpty()) {
            KM_CRITICAL << "Unabled to decrypt local encrypted pass phrase";
            return fail(locked, R_WrongPin);
        }
        // An unencrypted package returns before the credentials are stored further down, so a PIN
        // that has proved right is remembered here. For an encrypted one the values are set again
        // from the inner package.
        QMutexLocker locker(&m_Mutex);
        m_Pin = pinKey;
        m_PassPhrase = passPhrase;
    } else if (passPhrase.isEmpty()) {
        KM_CRITICAL << "Cannot load local super pin data, user password (pass phrase) not available";
        return fail(locked, R_CredentialMissing);
    }
    if (!encrypted) {
        // Data still under the key of before a switch-off stays readable.
        loadRetainedKey(map, passPhrase);
        setEncryptionStatus(ES_NotEncrypted);
        return ES_NotEncrypted;
    }

    CKeyAES innerPin;
    CKeyAES hashed;
    CKeyAES salt;
    Reason why = R_None;
    if (!localPkgOpenInner(map, QString(), passPhrase, innerPin, hashed, salt, why)) {
        if (why == R_WrongPassword) {
            KM_WARNING << "Unabled to decrypt local hashed super pin package, pass phrase "
                          "incorrect (possible change password)";
        } else {
            KM_CRITICAL << "Unabled to decrypt hashed super pin in local super pin data";
        }
        return fail(ES_EncryptedLocked, why);
    }
    // The key has to be in place before status 3 is announced, because users of the key go by that
    // status.
    setLocalKey(hashed, salt);
    {
        QMutexLocker locker(&m_Mutex);
        // The PIN comes from the inner package, so unlocking with the password alone also restores
        // the lock PIN for later comparisons.
        m_Pin = innerPin;
        m_PassPhrase = passPhrase;
    }
    setEncryptionStatus(ES_EncryptedUnlocked);
    ISuperPinHost *host = CCryptoHooks::get().host();
    // Runs once key, credentials and status are set. If the login data cannot be unpacked, the
    // status returns to 1 and the caller sees a failed unlock. Without a host the step is skipped.
    if (host && !host->unpackSecureData()) {
        KM_CRITICAL << "Unlock installation failed, unable to unpack user login data!";
        return fail(ES_EncryptedLocked, R_Failed);
    }
    reason = R_None;
    return ES_EncryptedUnlocked;
}

// --- Writing ------------------------------------------------------------------

bool CSuperPIN::buildLocalPackage(const CKeyAES &passPhrase, const CKeyAES &pin, bool encrypt,
    const CKeyAES *hashSalt, const QVariantMap &retained, LocalPackage &out, Reason &reason)
{
    // Starts from the retained entries, if any, and adds the PIN part and the encrypted part as
    // needed. Nothing is written and no member changes, so a failure at any point can simply be
    // dropped by the caller.
    QVariantMap map = retained;
    CKeyAES passPhraseSalt;
    // With no PIN, no encryption and nothing retained, no key is derived and the package needs no
    // salt.
    if (!pin.isEmpty() || encrypt || !retained.isEmpty()) {
        // The retained material is under the password key of this salt.
        passPhraseSalt = retained.isEmpty() ? CKeyAES() : CKeyAES::fromBase64(retained.value(kLocalPkgPassPhraseSalt).toString());
        // A fresh 16-byte salt is drawn unless a retained one was taken over. Replacing that one
        // would change the password key and leave the retained blob impossible to open.
        if (passPhraseSalt.isEmpty() && !passPhraseSalt.initRandom(16)) {
            reason = R_Failed;
            return false;
        }
        map.insert(kLocalPkgPassPhraseSalt, localPkgBase64(passPhraseSalt));
    }
    if (!pin.isEmpty()) {
        const CKeyAES key = CKeyAES::pbkdf(pin, passPhraseSalt, kLocalPkgPinIterations);
        const CKeyAES blob = CKeyAES::encrypt(&localPkgGoOn, key, passPhrase);
        if (blob.isEmpty()) {
            KM_CRITICAL << "Cannot write local super pin data, failed to encrypt pass phrase";
            reason = R_Failed;
            return false;
        }
        // Stored next to the blob, so that a reader derives the same key even after the constant
        // has changed.
        map.insert(kLocalPkgPinIter, kLocalPkgPinIterations);
        map.insert(kLocalPkgEncPassPhrase, localPkgBase64(blob));
    }
    if (encrypt) {
        // The local key is computed from the super PIN itself, which must therefore be loaded
        // beforehand; encryptLocalInstallation sees to that through the server package.
        const CKeyAES superPin = getSuperPin();
        if (superPin.isEmpty()) {
            KM_CRITICAL << "Cannot write local super pin data, super PIN not available";
            reason = R_SuperPinMissing;
            return false;
        }
        CKeyAES salt;
        // The key is hmac(superPin, salt): a given salt yields the same local key as before and
        // existing data stays readable, while a new 32-byte salt yields a new key, after which the
        // data has to be re-encrypted.
        if (hashSalt)
            salt = *hashSalt;
        else
            salt.initRandom(32);
        if (salt.isEmpty()) {
            KM_CRITICAL << "Super pin hash is empty";
            reason = R_Failed;
            return false;
        }
        // Computed aside: the members change only after the write.
        out.hashedSuperPin = CKeyAES::hmac(superPin, salt);
        out.hashSalt = salt;
        QVariantMap inner;
        // The PIN travels with the hash, so whoever opens the inner package with the password
        // learns the lock PIN too.
        inner.insert(kLocalPkgInnerPin, localPkgBase64(pin));
        inner.insert(kLocalPkgInnerHash, localPkgBase64(out.hashedSuperPin));
        const QByteArray innerText = QtJson::serialize(inner);
        const CKeyAES key = CKeyAES::pbkdf(passPhrase, passPhraseSalt, kLocalPkgPassPhraseIterations);
        const CKeyAES blob = CKeyAES::encrypt(&localPkgGoOn, key, CKeyAES::fromByteArray(innerText));
        if (out.hashedSuperPin.isEmpty() || blob.isEmpty()) {
            KM_CRITICAL << "Cannot write local super pin data, failed to encrypt hashed super pin";
            reason = R_Failed;
            return false;
        }
        map.insert(kLocalPkgHashSalt, localPkgBase64(salt));
        map.insert(kLocalPkgPassPhraseIter, kLocalPkgPassPhraseIterations);
        map.insert(kLocalPkgEncHashPkg, localPkgBase64(blob));
    }
    // No entries give an empty text and not "{}", as the loading methods recognise "no package" by
    // the empty text.
    out.text = map.isEmpty() ? QByteArray() : QtJson::serialize(map);
    return true;
}

// Touches no member. Callers change theirs only after this returned true, which keeps memory and
// the registration row in step.
bool CSuperPIN::writeLocalPackage(const QByteArray &text)
{
    ISuperPinHost *host = CCryptoHooks::get().host();
    const unsigned int id = host ? host->registrationID() : 0;
    if (!CDBAPI().updateSuperPinData(id, text)) {
        KM_CRITICAL << "Cannot write local super pin data to database";
        return false;
    }
    return true;
}

void CSuperPIN::commitLocalPackage(
    const LocalPackage &package, const CKeyAES &passPhrase, const CKeyAES &pin, bool encrypt)
{
    // A switch-off leaves the old local key in the members on purpose: reencryptEverything still
    // has to read the data encrypted under it.
    if (encrypt)
        setLocalKey(package.hashedSuperPin, package.hashSalt);
    {
        QMutexLocker locker(&m_Mutex);
        m_SuperPinData = package.text;
        m_PassPhrase = passPhrase;
        m_Pin = pin;
    }
    // Comes last, so that whoever sees status 3 finds the new key, package text and credentials
    // already there.
    setEncryptionStatus(encrypt ? ES_EncryptedUnlocked : ES_NotEncrypted);
    if (CSettings *settings = CKernel::sSettings()) {
        // Stores only the length of the PIN, which getPinLength reads: a PIN of 4 bytes is stored
        // as "4". No PIN clears the setting.
        settings->setSetting(CSetting::SCREEN_LOCK_PIN,
            pin.isEmpty() ? QString() : QString::number(pin.getSize()));
    }
}

bool CSuperPIN::saveLocalSuperPinData(const CKeyAES &passPhrase, const CKeyAES &pin, bool encrypt,
    bool unpackLoginData, CKeyAES *hashSalt, Reason &reason)
{
    // Required even when nothing gets encrypted, since a PIN part would have to contain the
    // password.
    if (passPhrase.isEmpty()) {
        KM_CRITICAL << "Cannot write local super pin data, user password (pass phrase) not available";
        reason = R_CredentialMissing;
        return false;
    }
    LocalPackage package;
    if (!buildLocalPackage(passPhrase, pin, encrypt, hashSalt, QVariantMap(), package, reason))
        return false;
    // The order is build, write, commit. If the write fails, the old key, credentials and status
    // stay in force.
    if (!writeLocalPackage(package.text)) {
        reason = R_Failed;
        return false;
    }
    commitLocalPackage(package, passPhrase, pin, encrypt);
    if (unpackLoginData) {
        ISuperPinHost *host = CCryptoHooks::get().host();
        if (host && !host->unpackSecureData()) {
            KM_CRITICAL << "Unlock installation failed, unable to unpack user login data!";
            reason = R_Failed;
            setEncryptionStatus(ES_EncryptedLocked);
            return false;
        }
    }
    reason = R_None;
    return true;
}

// --- Unlocking and rewriting ------------------------------------------------------

CSuperPIN::EncryptionStatus CSuperPIN::unlockLocalInstallation(
    const QString &password, Reason &reason, CRegResult::Code &)
{
    // No hash salt is requested, so a password that is already held can be compared without a key
    // derivation.
    return loadLocalSuperPinData(CKeyAES::fromString(password), QString(), nullptr, reason);
}

bool CSuperPIN::unlockInstallationWithPin(const QString &pin, Reason &reason)
{
    const EncryptionStatus status = loadLocalSuperPinData(CKeyAES(), pin, nullptr, reason);
    // Status 2 alone does not prove the PIN: an installation without a package returns it without
    // looking at the PIN. The checks below decide.
    if (status != ES_NotEncrypted && status != ES_EncryptedUnlocked)
        return false;
    const CKeyAES pinKey = CKeyAES::fromString(pin);
    CKeyAES held;
    {
        QMutexLocker locker(&m_Mutex);
        held = m_Pin;
    }
    if (!held.isEmpty()) {
        if (localPkgSameKey(held, pinKey))
            return true;
        reason = R_WrongPin;
        return false;
    }
    CSettings *settings = CKernel::sSettings();
    const QString stored = settings ? settings->getSettingAsString(CSetting::SCREEN_LOCK_PIN) : QString();
    const QString legacy = legacyPinHash(pin);
    // Older installations kept a hash of the PIN in this setting. An empty setting or an empty
    // hash must not count as a match, hence the two tests before the comparison.
    if (!stored.isEmpty() && !legacy.isEmpty()
        && localPkgSameKey(CKeyAES::fromString(legacy), CKeyAES::fromString(stored))) {
        QMutexLocker locker(&m_Mutex);
        m_Pin = pinKey;
        return true;
    }
    reason = R_WrongPin;
    return false;
}

// Opens the package with the held password and writes it anew under the given password and PIN.
// Writing an encrypted package needs the super PIN in memory; without it the call ends with
// R_SuperPinMissing and the old package stays.
bool CSuperPIN::rewriteLocalPinPackage(const QString &password, const QString &pin, Reason &reason)
{
    const CKeyAES newPassPhrase = CKeyAES::fromString(password);
    CKeyAES newPin;
    CKeyAES heldPassPhrase;
    {
        QMutexLocker locker(&m_Mutex);
        newPin = pin.isNull() ? m_Pin : CKeyAES::fromString(pin);
        heldPassPhrase = m_PassPhrase;
    }
    CKeyAES hashSalt;
    // Asking for the salt forces a real read of the package, where the held password would
    // otherwise just be compared with itself.
    const EncryptionStatus status = loadLocalSuperPinData(heldPassPhrase, QString(), &hashSalt, reason);
    bool encrypt = false;
    if (status == ES_NotEncrypted || status == ES_EncryptedUnlocked) {
        encrypt = status == ES_EncryptedUnlocked;
        QMutexLocker locker(&m_Mutex);
        // The load may have replaced the held PIN by the one in the package, so it is read again
        // before it is kept.
        if (pin.isNull())
            newPin = m_Pin;
        // Same password and same PIN: the package would say nothing new, so the write is spared.
        if (localPkgSameKey(m_PassPhrase, newPassPhrase) && localPkgSameKey(m_Pin, newPin))
            return true;
    } else if (reason == R_WrongPassword || reason == R_WrongSuperPin
        || reason == R_WrongRecoveryCode) {
        // The held password no longer opens the package: the new one will.
        encrypt = true;
    } else {
        // A corrupt package or a missing held password ends here, before anything overwrites the
        // stored package.
        return false;
    }
    // The same hash salt and super PIN: the local key stays the same.
    return saveLocalSuperPinData(newPassPhrase, newPin, encrypt, true,
        hashSalt.isEmpty() ? nullptr : &hashSalt, reason);
}

bool CSuperPIN::setPinUsage(bool usePassword, const QString &pin, Reason &reason)
{
    const QString password = getTempPassPhrase().toString();
    // The empty literal is not null and so removes the PIN. A null string would keep the held one.
    if (!rewriteLocalPinPackage(password, usePassword ? QStringLiteral("") : pin, reason))
        return false;
    // Changed only after the package was rewritten, so a failed rewrite leaves the setting
    // matching the PIN still in force.
    if (CSettings *settings = CKernel::sSettings())
        settings->setSetting(CSetting::SCREEN_LOCK_USE_PASSWORD, usePassword);
    return true;
}

// --- The switch -------------------------------------------------------------------

bool CSuperPIN::encryptLocalInstallation(const CKeyAES &passPhrase, const QString &pin,
    bool encrypt, Reason &reason, CRegResult::Code &code)
{
    KM_INFO << "ENCRYPTING LOCAL INSTALLATION" << (encrypt ? "true" : "false");
    const EncryptionStatus before = getEncryptionStatus();
    if (!encrypt && before == ES_NotEncrypted)
        return true;
    if (encrypt && (before == ES_EncryptedLocked || before == ES_EncryptedUnlocked)) {
        KM_CRITICAL << "Local installation is already encrypted" << before;
        reason = R_Failed;
        return false;
    }
    if (passPhrase.isEmpty()) {
        KM_CRITICAL << "Cannot encrypt local installation user password (pass phrase) not available";
        reason = R_CredentialMissing;
        return false;
    }
    // buildLocalPackage needs the super PIN in memory, so it is fetched from the server first.
    // Status 2 from the server package leads to a new super PIN being created and uploaded; 0 and
    // 1 end the switch before anything local has changed.
    if (encrypt) {
        QString password = passPhrase.toString();
        const EncryptionStatus server
            = initServerSuperPackage(password, QString(), true, reason, code, 0, QString());
        if (server == ES_Undetermined || server == ES_EncryptedLocked)
            return false;
        if (server == ES_NotEncrypted && !createAndUploadSuperPin(passPhrase, reason))
            return false;
    }
    // Read before the load below, which clears the held PIN when there is no package. A null pin
    // would otherwise lose the PIN it is meant to keep.
    CKeyAES newPin;
    {
        QMutexLocker locker(&m_Mutex);
        newPin = pin.isNull() ? m_Pin : CKeyAES::fromString(pin);
    }

    // Checks the password where the package or a held password allows it. For a switch-off from
    // the locked state it also loads the local key, without which the data could not be decrypted.
    const EncryptionStatus loaded = loadLocalSuperPinData(passPhrase, QString(), nullptr, reason);
    if (loaded == ES_Undetermined || loaded == ES_EncryptedLocked)
        return false;
    if (loaded == ES_NotEncrypted && !encrypt)
        return true;
    if (loaded == ES_EncryptedUnlocked && encrypt)
        return true;

    // What a failure puts back.
    QByteArray oldText;
    CKeyAES oldPin;
    CKeyAES oldPassPhrase;
    {
        QMutexLocker locker(&m_Mutex);
        oldText = m_SuperPinData;
        oldPin = m_Pin;
        oldPassPhrase = m_PassPhrase;
    }
    QVariantMap retained;
    if (!encrypt) {
        // Switching off keeps the local key's material in the package until
        // every step has decrypted its data; a restart in between still opens
        // what is left under the old key.
        QVariantMap old;
        if (localPkgParse(oldText, old)) {
            // Kept under its plain name, where buildLocalPackage looks for it and reuses it.
            retained.insert(kLocalPkgPassPhraseSalt, old.value(kLocalPkgPassPhraseSalt));
            // The entries are copied as they are, still encrypted under the password key; only
            // their names change.
            for (const QString &key : {kLocalPkgHashSalt, kLocalPkgPassPhraseIter, kLocalPkgEncHashPkg})
                retained.insert(kLocalPkgRetainedPrefix + key, old.value(key));
        }
    }
    // No hash salt is passed, so each switching on produces a new local key.
    LocalPackage package;
    if (!buildLocalPackage(passPhrase, newPin, encrypt, nullptr, retained, package, reason))
        return false;

    // Package and registration row in one database transaction, inside a
    // transaction of the login data (whose lock comes before the database
    // lock): a failure leaves the old package, the old key and the login
    // data in force.
    {
        ISuperPinHost *host = CCryptoHooks::get().host();
        CTransactional *server = host ? host->loginData() : nullptr;
        CTransactionGuard loginData(server);
        // Without a host or its login data, the database transaction alone protects the switch.
        if (server && !loginData.begin()) {
            reason = R_Failed;
            return false;
        }
        CDBTransactionGuard transaction;
        if (!transaction.begin()) {
            reason = R_Failed;
            return false;
        }
        if (!writeLocalPackage(package.text)) {
            reason = R_Failed;
            return false;
        }
        if (encrypt && server)
            host->setSecretChanged(true);
        if (server && !host->saveRegistrationData(false)) {
            KM_CRITICAL << "Re-encryption of user login data failed, when en/decrypting local installation"
                        << (encrypt ? "true" : "false");
            reason = R_Failed;
            return false;
        }
        // The inner database transaction is committed first; if that fails, the login data is not
        // committed either.
        if (!transaction.commit() || (server && !loginData.commit())) {
            reason = R_Failed;
            return false;
        }
    }
    // Waits for both commits and precedes the re-encryption, which converts the data to the status
    // set here.
    commitLocalPackage(package, passPhrase, newPin, encrypt);

    const QStringList failed = reencryptEverything(encrypt);
    if (encrypt) {
        if (ISuperPinHost *host = CCryptoHooks::get().host())
            host->scheduleRegRepoAsap();
    }
    // The switch is not undone at this point: package and status are already the new ones. After a
    // switch-off the retained entries stay in the package, so loadRetainedKey can still open the
    // old key after a restart.
    if (!failed.isEmpty()) {
        reason = R_Failed;
        return false;
    }
    if (!encrypt && !retained.isEmpty()) {
        // Everything is plain now: the old key material may go.
        LocalPackage plain;
        Reason ignored = R_None;
        // With nothing retained, a fresh salt is used and the PIN part is made anew; without a PIN
        // the text becomes empty. If this fails, the switch still counts as done and the package
        // with the retained entries remains.
        if (buildLocalPackage(passPhrase, newPin, false, nullptr, QVariantMap(), plain, ignored)
            && writeLocalPackage(plain.text)) {
            QMutexLocker locker(&m_Mutex);
            m_SuperPinData = plain.text;
        }
    }
    reason = R_None;
    return true;
}

QStringList CSuperPIN::reencryptEverything(bool encrypt)
{
    QStringList failed;
    // Collects the names instead of stopping, so one failed step does not keep the later ones from
    // running. If invitations and backups fail, the caller gets those two names.
    const auto step = [&](const char *name, bool ok) {
        if (!ok) {
            KM_CRITICAL << "Failed to re-encrypt local data. Step:" << name
                        << "Encrypt:" << encrypt;
            failed << QString::fromLatin1(name);
        }
    };
    // Without the engine there is nothing of its own to convert.
    ISuperPinHost *host = CCryptoHooks::get().host();
    step("database", !host || host->reencryptDatabase());
    if (!failed.isEmpty()) {
        // Values of the database are left under the older key kind: the
        // switch stops here and is reported, and the caller keeps the older
        // key kind usable for them and for everything not yet converted.
        return failed;
    }
    // The registration row was packed inside the switch's transaction under
    // the old key kind; its secrets follow the new one now.
    step("login data", !host || host->resaveLoginData());
    // Called without the host, so the keys are converted even when there is none.
    step("keys", HVPG::reencryptHVPGKeys());
    step("version cache", !host || host->reencryptVersionCache(encrypt));
    step("offline cache", !host || host->reencryptOfflineCache(encrypt));
    step("invitations", !host || host->reencryptInvitations());
    step("profile pictures", !host || host->reencryptProfilePictures(encrypt));
    step("backups", !host || host->recryptBackupFiles());
    return failed;
}
