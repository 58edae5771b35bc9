#include "cryptography/StaticMasterCrypter.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCryptographicHash>

namespace {

// Blob: one format byte, the nonce, the ciphertext, the tag. Authenticated,
// so a changed or foreign blob fails to decrypt instead of yielding noise.
constexpr char kFormat = 'M';
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

QByteArray masterKey()
{
    static const QByteArray phrase = QByteArrayLiteral("K\xc3\xa4vrim\xc3\xb6nd-master-\xc3\x9f"
                                                       "ecret-stand-in!");
    return QCryptographicHash::hash(phrase, QCryptographicHash::Sha256);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

bool CStaticMasterCrypter::encrypt(
    std::function<bool()> cont, const QByteArray &in, QByteArray &out)
{
    if (cont && !cont())
        return false;
    const QByteArray key = masterKey();
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), kNonceSize) != 1)
        return false;

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    QByteArray cipher(in.size(), '\0');
    QByteArray tag(kTagSize, '\0');
    int length = 0;
    int total = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
            reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(nonce.constData()))
        != 1)
        return false;
    if (!in.isEmpty()
        && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &length,
               reinterpret_cast<const unsigned char *>(in.constData()), in.size())
            != 1)
        return false;
    total = length;
    if (EVP_EncryptFinal_ex(
            ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()) + total, &length)
        != 1)
        return false;
    total += length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
        return false;
    cipher.truncate(total);
    out = QByteArray(1, kFormat) + nonce + cipher + tag;
    return true;
}

bool CStaticMasterCrypter::decrypt(
    std::function<bool()> cont, const QByteArray &in, QByteArray &out)
{
    if (cont && !cont())
        return false;
    if (in.size() < 1 + kNonceSize + kTagSize || in.at(0) != kFormat)
        return false;
    const QByteArray key = masterKey();
    const QByteArray nonce = in.mid(1, kNonceSize);
    const QByteArray cipher = in.mid(1 + kNonceSize, in.size() - 1 - kNonceSize - kTagSize);
    QByteArray tag = in.right(kTagSize);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    QByteArray plain(cipher.size(), '\0');
    int length = 0;
    int total = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
            reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(nonce.constData()))
        != 1)
        return false;
    if (!cipher.isEmpty()
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &length,
               reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size())
            != 1)
        return false;
    total = length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return false;
    if (EVP_DecryptFinal_ex(
            ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + total, &length)
        != 1)
        return false;
    total += length;
    plain.truncate(total);
    out = plain;
    return true;
}
