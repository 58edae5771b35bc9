/*
 * Encrypts and decrypts byte arrays with a key that a subclass supplies, and derives the keys that
 * such subclasses share. On encryption the subclass picks the crypt type together with the key; on
 * decryption the type found in the blob picks the key. The derivations all end in one SHA-256
 * helper and build on the master pass phrase, the password or the user name.
 */
#include "cryptography/BasicCrypter.h"

#include <QString>

#include "cryptography/SAESWrapper.h"
#include "cryptography/SSha256.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

CKeyAES basicCrypterSha256(const QByteArray &bytes)
{
    CSSha256 sha;
    sha.sha_init();
    sha.sha_append(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
    const unsigned char *digest = sha.sha_digest();
    // A failed hash gives an empty key, which legacyKey detects by its size.
    return digest ? CKeyAES(digest, 32) : CKeyAES();
}

} // namespace

CBasicCrypter::~CBasicCrypter() = default;

bool CBasicCrypter::encrypt(
    std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted)
{
    CSAES::CryptType type = CSAES::CT_Default;
    // Has to run before the encryption, since it may change `type`, and the blob must name the
    // type that belongs to this key.
    const CKeyAES key = getEncryptionKey(&type);
    return CSAESWrapper::encryptWithKey(std::move(abort), 2, type, plain, key, &encrypted);
}

bool CBasicCrypter::decrypt(
    std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain)
{
    const CKeyAES key = getDecryptionKey(CSAESWrapper::getCryptType(encrypted));
    return CSAESWrapper::decryptWithKey(std::move(abort), encrypted, key, &plain);
}

QByteArray CBasicCrypter::masterPassPhrase()
{
    // The settings store may be in the middle of its own construction (it
    // decrypts saved secrets with this crypter): then only the built-in
    // value can apply, as a DISTRIBUTOR file has not been read yet.
    if (CSettings::exists())
        return CSettings::instance()->getSettingAsString(CSetting::MASTER_PASS_PHRASE).toUtf8();
    return CSetting::g_SettingData[CSetting::MASTER_PASS_PHRASE].defaultValue.toUtf8();
}

CKeyAES CBasicCrypter::masterKey()
{
    return basicCrypterSha256(masterPassPhrase());
}

CKeyAES CBasicCrypter::passwordKey(const QString &password)
{
    return basicCrypterSha256(password.toUtf8());
}

CKeyAES CBasicCrypter::defaultKey(const QString &userName)
{
    // Latin-1 turns each stored byte into one character, and toUtf8 then makes two bytes of any
    // byte above 0x7F: C3 A9 is hashed as C3 83 C2 A9. Reading the phrase as UTF-8 here would give
    // another key for such phrases.
    const QString text = userName + QLatin1Char('#') + QString::fromLatin1(masterPassPhrase());
    return basicCrypterSha256(text.toUtf8());
}

CKeyAES CBasicCrypter::legacyKey(const QString &userName)
{
    const CKeyAES a = basicCrypterSha256(userName.toLower().toUtf8());
    const CKeyAES b = masterKey();
    // The loop below reads 32 bytes from both keys, so an empty key from a failed hash must stop
    // here.
    if (a.getSize() != 32 || b.getSize() != 32)
        return CKeyAES();
    QByteArray mixed(64, '\0');
    for (int i = 0; i < 32; ++i) {
        mixed[2 * i] = char(a.getData()[i]);
        mixed[2 * i + 1] = char(b.getData()[i]);
    }
    const CKeyAES key = basicCrypterSha256(mixed);
    // Overwrites the joined key material before its memory is released.
    mixed.fill('\0');
    return key;
}
