/*
 * Splits a signed text at its last blank line, decodes the Base64 behind it and checks the result
 * as an RSA signature over the SHA-256 of the part in front. verifyWithKMSystems supplies the key
 * path, verifySplit separates the parts, and verify loads the key anew for each call and turns the
 * OpenSSL outcome into a Result code.
 */
#include "Signature.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cryptography/HashSha256.h"
#include "cryptography/KeyResources.h"
#include "kernel/Logging.h"
#include "misc/SBase64.h"

const QString CSignature::MakerKeyPath = QStringLiteral(":/blobs/blobs/KavrimondSystems.pub.pem");

namespace {

// An RSA signature is as long as the key's modulus, so these byte counts stand for keys of 1024 to
// 32768 bits in powers of two.
bool isAcceptedLength(int length)
{
    switch (length) {
    case 128:
    case 256:
    case 512:
    case 1024:
    case 2048:
    case 4096:
        return true;
    default:
        return false;
    }
}

} // namespace

EVP_PKEY *publicFromPEM(const QString &path)
{
    // Resource paths are allowed; the key resources must be registered.
    kmInitKeyResources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "unable to open" << path;
        return nullptr;
    }
    const QByteArray pem = file.readAll();
    // The memory BIO reads pem in place without copying it, so pem must outlive the BIO.
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        ERR_clear_error();
    return key;
}

QPair<QByteArray, QByteArray> CSignature::splitDataFromSignature(const QByteArray &text)
{
    // The later of the two separators wins, so the data may contain blank lines itself. For "abc",
    // blank line, "QUJD" the separator is at 3 and the armour decodes to the 3 bytes "ABC"; 3 is
    // no accepted length, so the whole text comes back with an empty signature.
    const int crlf = text.lastIndexOf("\r\n\r\n");
    const int lf = text.lastIndexOf("\n\n");
    const int separator = qMax(crlf, lf);
    if (separator < 0)
        return qMakePair(text, QByteArray());

    const QByteArray data = text.left(separator);
    const QByteArray armour = text.mid(separator).trimmed();
    CSBase64 base64;
    CSVarbin decoded = base64.base64_decode(armour.constData());
    const QByteArray signature = decoded.copyAsByteArray();
    decoded.setNull(false);
    if (!isAcceptedLength(signature.size())) {
        KM_WARNING << "invalid signature found" << signature.size();
        return qMakePair(text, QByteArray());
    }
    return qMakePair(data, signature);
}

int CSignature::verify(const QByteArray &data, const QByteArray &signature, const QString &keyPath)
{
    EVP_PKEY *key = publicFromPEM(keyPath);
    if (!key) {
        KM_CRITICAL << "publicFromPEM failed";
        return NotVerified;
    }
    const QByteArray digest = CHashSha256::hash(data);
    if (!EVP_PKEY_is_a(key, "RSA")) {
        KM_CRITICAL << "unable to open" << keyPath;
        EVP_PKEY_free(key);
        return NoSignature;
    }

    // The steps depend on their order: padding and digest type can be set only after verify_init.
    // Each step runs only if the one before returned exactly 1, because OpenSSL reports failure as
    // 0 or as a negative number.
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    int result = context ? EVP_PKEY_verify_init(context) : 0;
    if (result == 1)
        result = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    if (result == 1)
        result = EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
    // An empty digest means hashing failed; it must not verify.
    if (result == 1)
        result = digest.isEmpty()
            ? 0
            : EVP_PKEY_verify(context,
                reinterpret_cast<const unsigned char *>(signature.constData()),
                static_cast<size_t>(signature.size()),
                reinterpret_cast<const unsigned char *>(digest.constData()),
                static_cast<size_t>(digest.size()));
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    if (result == 1)
        return Verified;

    char errorText[512];
    errorText[0] = 0;
    const unsigned long error = ERR_get_error();
    if (error)
        ERR_error_string_n(error, errorText, sizeof(errorText));
    // Empties this thread's error queue, so that a later OpenSSL call does not report an error
    // left over from here.
    ERR_clear_error();
    KM_CRITICAL << "EVP_PKEY_verify failed" << result << digest.toHex() << errorText
                << signature.toBase64();
    return NotVerified;
}

int CSignature::verifySplit(const QByteArray &text, const QString &keyPath)
{
    const QPair<QByteArray, QByteArray> parts = splitDataFromSignature(text);
    if (parts.second.isEmpty())
        return NoSignature;
    return verify(parts.first, parts.second, keyPath);
}

int CSignature::verifyWithKMSystems(const QByteArray &text)
{
    return verifySplit(text, MakerKeyPath);
}
