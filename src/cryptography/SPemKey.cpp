#include "SPemKey.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cryptography/SSha256.h"

namespace {

constexpr int PemOaepOverhead = 42;
constexpr int PemDigestLength = 32;
// Message bytes staged per round; with the digest the staging area stays
// within 1056 bytes whatever the message length.
constexpr int PemStageMessage = 1024;
constexpr int PemStageSize = PemStageMessage + PemDigestLength;

const char PemVersionString[] = "1.0/RSA/PEM";

// Hands the pass phrase to OpenSSL's PEM reader and writer. Without one it
// hands over nothing, so OpenSSL never falls back to asking on a terminal.
int pemPassPhraseCallback(char *buf, int size, int, void *userData)
{
    const char *passPhrase = static_cast<const char *>(userData);
    if (!passPhrase || size <= 0)
        return -1;
    const int length = static_cast<int>(std::strlen(passPhrase));
    if (length > size)
        return -1;
    std::memcpy(buf, passPhrase, static_cast<size_t>(length));
    return length;
}

// The text of a memory BIO as a new buffer; false when memory ran out.
bool pemBioText(BIO *bio, CSVarchar *out)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length >= 0 && out->appendData(data, static_cast<int>(length));
}

struct SPemKeyContextFree
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};

} // namespace

CSPemKey::~CSPemKey()
{
    dropKey();
}

void CSPemKey::dropKey()
{
    EVP_PKEY_free(m_PKey);
    m_PKey = nullptr;
}

CSVarchar CSPemKey::pemGetVersionString()
{
    CSVarchar result;
    if (!result.setCString(PemVersionString)) {
        m_Error.setOutOfMemory("PEM");
        result.setNull(false);
    }
    return result;
}

bool CSPemKey::pemLoadVersionString(CSVarchar version)
{
    const char *text = version.getCString();
    bool ok = false;
    if (text) {
        const char *dot = std::strchr(text, '.');
        if (dot && dot != text) {
            char *end = nullptr;
            const long major = std::strtol(text, &end, 10);
            const char *slash = std::strchr(dot + 1, '/');
            ok = end == dot && major == 1 && slash && std::strcmp(slash + 1, "RSA/PEM") == 0;
        }
    }
    if (!ok)
        m_Error.setError(ErrIncompatibleVersion, "Incompatible version '%s', upgrade required",
            text ? text : "");
    return ok;
}

bool CSPemKey::pemErrorOccurred()
{
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        // A failure must never read as code 0, "no error".
        m_Error.setError(ErrPem, "PEM: OpenSSL failed without reporting an error");
    } else {
        char text[CSErrorBuffer::MessageSize];
        ERR_error_string_n(code, text, sizeof(text));
        m_Error.setError(static_cast<int>(static_cast<unsigned int>(code)), text);
    }
    ERR_clear_error();
    return false;
}

bool CSPemKey::pemGenerate(int bits)
{
    dropKey();
    ERR_clear_error();
    if (bits <= 0)
        return pemErrorOccurred();
    m_PKey = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!m_PKey)
        return pemErrorOccurred();
    return true;
}

bool CSPemKey::pemImportKey(CSVarchar text, const char *passPhrase)
{
    if (!pemLoadVersionString(m_Version))
        return false;
    dropKey();
    ERR_clear_error();

    CSVarchar encoding = getValue(text, "pkey-enc", false);
    const bool unencrypted
        = encoding.getCString() && std::strcmp(encoding.getCString(), "false") == 0;
    encoding.setNull(false);

    const char *all = text.getCString();
    const char *privateMarker = all ? std::strstr(all, "-----BEGIN PRIVATE KEY-----") : nullptr;
    if (all && !privateMarker)
        privateMarker = std::strstr(all, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
    const char *publicMarker = all ? std::strstr(all, "-----BEGIN PUBLIC KEY-----") : nullptr;
    if (all && !publicMarker)
        publicMarker = std::strstr(all, "-----BEGIN ENCRYPTED PUBLIC KEY-----");
    const char *start = privateMarker ? privateMarker : publicMarker;
    if (!start) {
        m_Error.setError(ErrPem, "PEM Private/Public key not found");
        return false;
    }

    BIO *bio = BIO_new_mem_buf(start, static_cast<int>(std::strlen(start)));
    if (!bio)
        return pemErrorOccurred();
    if (privateMarker) {
        void *pass = unencrypted ? nullptr : const_cast<char *>(passPhrase);
        m_PKey = PEM_read_bio_PrivateKey(bio, nullptr, pemPassPhraseCallback, pass);
    } else {
        m_PKey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (!m_PKey)
        return pemErrorOccurred();
    if (!EVP_PKEY_is_a(m_PKey, "RSA")) {
        dropKey();
        m_Error.setError(ErrPem, "PEM: Key is not an RSA key");
        return false;
    }
    return true;
}

CSVarchar CSPemKey::pemExportPublicKey()
{
    CSVarchar result;
    if (!m_PKey) {
        m_Error.setError(ErrPem, "PEM: Key not initialized");
        return result;
    }
    ERR_clear_error();
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PUBKEY(bio, m_PKey) != 1) {
        BIO_free(bio);
        pemErrorOccurred();
        return result;
    }
    if (!result.append("\r\n") || !pemBioText(bio, &result)) {
        result.setNull(false);
        m_Error.setOutOfMemory("PEM");
    }
    BIO_free(bio);
    return result;
}

int CSPemKey::writePrivateKeyBlock(BIO *bio, const EVP_CIPHER *cipher, const char *passPhrase)
{
    return PEM_write_bio_PKCS8PrivateKey(
        bio, m_PKey, cipher, nullptr, 0, pemPassPhraseCallback, const_cast<char *>(passPhrase));
}

CSVarchar CSPemKey::pemExportPrivateKey(const char *passPhrase)
{
    CSVarchar result;
    if (!m_PKey) {
        m_Error.setError(ErrPem, "PEM: Key not initialized");
        return result;
    }
    ERR_clear_error();
    BIO *bio = BIO_new(BIO_s_mem());
    // When encryption fails the key is not written in clear instead: a
    // private key leaves this class only under its pass phrase, or
    // unencrypted when the caller asked for that with a null pass phrase.
    const EVP_CIPHER *cipher = passPhrase ? EVP_des_ede3_cbc() : nullptr;
    if (!bio || writePrivateKeyBlock(bio, cipher, passPhrase) != 1) {
        BIO_free(bio);
        pemErrorOccurred();
        return result;
    }
    if (!result.append("pkey-enc=true\r\n\r\n") || !pemBioText(bio, &result)) {
        result.setNull(true);
        m_Error.setOutOfMemory("PEM");
    }
    BIO_free(bio);
    return result;
}

void CSPemKey::generateSha256(CSSha256 *sha, const unsigned char *data, int length)
{
    sha->sha_init();
    sha->sha_append(data, length);
    sha->sha_append(reinterpret_cast<const unsigned char *>(IntegrityText),
        static_cast<int>(sizeof(IntegrityText) - 1));
}

bool CSPemKey::checkSha256(CSVarbin data, const unsigned char *digest)
{
    CSSha256 sha;
    generateSha256(&sha, data.getData(), data.getSize());
    const unsigned char *own = sha.sha_digest();
    return own && digest && CRYPTO_memcmp(own, digest, PemDigestLength) == 0;
}

bool CSPemKey::encryptBlock(CSVarbin *out, const unsigned char *in, int length, int *consumed)
{
    *consumed = 0;
    const int k = EVP_PKEY_get_size(m_PKey);
    const int n = std::min(k - PemOaepOverhead, length);
    if (k <= PemOaepOverhead || k > 0xffff || n < 0) {
        m_Error.setError(ErrPem, "PEM: Key size not usable for encryption");
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, SPemKeyContextFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, m_PKey, nullptr));
    const int start = out->getSize();
    if (!out->appendSize(2 + k)) {
        m_Error.setOutOfMemory("PEM");
        return false;
    }
    unsigned char *block = out->getData() + start;
    block[0] = static_cast<unsigned char>(k & 0xff);
    block[1] = static_cast<unsigned char>((k >> 8) & 0xff);
    size_t written = static_cast<size_t>(k);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_encrypt(ctx.get(), block + 2, &written, in, static_cast<size_t>(n)) != 1) {
        out->setSize(start);
        return pemErrorOccurred();
    }
    if (static_cast<int>(written) != k) {
        out->setSize(start);
        m_Error.setError(ErrPem, "PEM: Encrypted block has an unexpected size");
        return false;
    }
    *consumed = n;
    return true;
}

CSVarchar CSPemKey::pemEncrypt(const unsigned char *data, int length)
{
    CSVarchar result;
    if (!m_PKey) {
        m_Error.setError(ErrPem, "PEM: Key not initialized");
        return result;
    }
    ERR_clear_error();
    CSSha256 sha;
    generateSha256(&sha, data, length);
    const unsigned char *d = sha.sha_digest();
    if (!d) {
        m_Error.setError(ErrPem, "PEM: SHA256 digest failed");
        return result;
    }
    unsigned char digest[PemDigestLength];
    std::memcpy(digest, d, sizeof(digest));

    if (!result.append("\r\n")) {
        m_Error.setOutOfMemory("PEM");
        return result;
    }
    unsigned char stage[PemStageSize];
    int messagePos = 0;
    int digestPos = 0;
    do {
        const int messagePart = std::min(PemStageMessage, length - messagePos);
        const int digestPart = PemDigestLength - digestPos;
        if (messagePart > 0)
            std::memcpy(stage, data + messagePos, static_cast<size_t>(messagePart));
        std::memcpy(stage + messagePart, digest + digestPos, static_cast<size_t>(digestPart));
        int consumed = 0;
        if (!encryptBlock(&result, stage, messagePart + digestPart, &consumed)) {
            result.setNull(false);
            return result;
        }
        const int fromMessage = std::min(consumed, messagePart);
        messagePos += fromMessage;
        digestPos += consumed - fromMessage;
    } while (messagePos < length || digestPos < PemDigestLength);
    return result;
}

bool CSPemKey::decryptBlock(CSVarbin *out, const unsigned char *in, int *consumed, int remaining)
{
    *consumed = 0;
    if (remaining < 2) {
        m_Error.setError(ErrPem, "PEM: Decryption message too short, block size missing");
        return false;
    }
    const int length = in[0] | (in[1] << 8);
    if (length + 2 > remaining) {
        m_Error.setError(
            ErrPem, "PEM: Decryption message too short, block length exceeds message length");
        return false;
    }
    const int k = EVP_PKEY_get_size(m_PKey);
    std::unique_ptr<EVP_PKEY_CTX, SPemKeyContextFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, m_PKey, nullptr));
    size_t size = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in + 2, static_cast<size_t>(length)) != 1)
        return pemErrorOccurred();
    const int start = out->getSize();
    if (!out->appendSize(static_cast<int>(size))) {
        m_Error.setOutOfMemory("PEM");
        return false;
    }
    if (EVP_PKEY_decrypt(
            ctx.get(), out->getData() + start, &size, in + 2, static_cast<size_t>(length))
        != 1) {
        out->setSize(start);
        return pemErrorOccurred();
    }
    if (static_cast<int>(size) > k) {
        out->setSize(start);
        m_Error.setError(ErrPem, "PEM: Decrypted size overflowed available space");
        return false;
    }
    out->setSize(start + static_cast<int>(size));
    *consumed = length + 2;
    return true;
}

CSVarbin CSPemKey::pemDecrypt(CSVarchar text)
{
    CSVarbin result;
    const char *all = text.getCString();
    if (!all)
        return result;
    if (!m_PKey) {
        m_Error.setError(-1, "PEM: Key not initialized");
        return result;
    }
    ERR_clear_error();
    const char *gap = std::strstr(all, "\r\n\r\n");
    const int offset = gap ? static_cast<int>(gap - all) + 4 : text.getSize();
    const unsigned char *in = text.getData() + offset;
    int remaining = text.getSize() - offset;

    CSVarbin plain;
    CSBufferRelease release(plain, true);
    // Starts non-null so an empty block sequence is told apart from a failure.
    if (!plain.setSize(0)) {
        m_Error.setOutOfMemory("PEM");
        return result;
    }
    while (remaining > 0) {
        int consumed = 0;
        if (!decryptBlock(&plain, in, &consumed, remaining))
            return result;
        in += consumed;
        remaining -= consumed;
    }
    if (plain.getSize() < PemDigestLength) {
        m_Error.setError(ErrPem, "PEM: Decryption message too short, no space for SHA256 digest");
        return result;
    }
    const int messageLength = plain.getSize() - PemDigestLength;
    CSVarbin message;
    if (!message.setData(plain.getData(), messageLength)) {
        m_Error.setOutOfMemory("PEM");
        return result;
    }
    if (!checkSha256(message, plain.getData() + messageLength)) {
        message.setNull(true);
        m_Error.setError(ErrPem, "PEM: Decryption integrity failure, SHA256 check failed");
        return result;
    }
    return message;
}
