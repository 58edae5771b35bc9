#include "cryptography/StaticMasterCrypter.h"

#include <cstdlib>

#include "cryptography/HashSha256.h"
#include "cryptography/SAES.h"

namespace {

// The master key: SHA-256 of the master pass phrase's 35 UTF-8 bytes (32
// characters, three of them outside ASCII). Computed when needed, never kept.
QByteArray masterKey()
{
    static const char phrase[] = "K\xc3\xa4vrim\xc3\xb6nd installation m\xc3\xa1ster 01";
    static_assert(sizeof(phrase) - 1 == 35, "the pass phrase has 35 bytes");
    return CHashSha256::hash(QByteArray(phrase, int(sizeof(phrase) - 1)));
}

// The callback is a continue test, as the engine's; a null one always goes on.
std::function<bool()> keepGoing(std::function<bool()> abort)
{
    return abort ? abort : [] { return true; };
}

// Takes the engine's malloc'ed output.
QByteArray adopt(unsigned char *data, int length)
{
    QByteArray bytes;
    if (data && length >= 0)
        bytes = QByteArray(reinterpret_cast<const char *>(data), length);
    std::free(data);
    return bytes;
}

} // namespace

bool CStaticMasterCrypter::encrypt(
    std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted)
{
    const QByteArray key = masterKey();
    if (key.size() != 32)
        return false;
    CSAESBuffer engine;
    unsigned char *out = nullptr;
    const int length = engine.aes_encrypt_data(keepGoing(abort), 2, CSAES::CT_Default,
        reinterpret_cast<const unsigned char *>(key.constData()), key.size(),
        reinterpret_cast<const unsigned char *>(plain.constData()), plain.size(), &out);
    const QByteArray blob = adopt(out, length);
    if (length < 0)
        return false;
    encrypted = blob;
    return true;
}

bool CStaticMasterCrypter::decrypt(
    std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain)
{
    const QByteArray key = masterKey();
    if (key.size() != 32 || encrypted.size() < CSAES::Overhead)
        return false;
    CSAESBuffer engine;
    unsigned char *out = nullptr;
    const int length = engine.aes_decrypt_data(keepGoing(abort),
        reinterpret_cast<const unsigned char *>(key.constData()), key.size(),
        reinterpret_cast<const unsigned char *>(encrypted.constData()), encrypted.size(), &out);
    const QByteArray result = adopt(out, length);
    if (length < 0)
        return false;
    plain = result;
    return true;
}
