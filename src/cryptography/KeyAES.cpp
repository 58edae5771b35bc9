/*
 * Keeps key bytes in one owned heap block and converts, hashes, derives, encrypts and decrypts
 * them. Content set, appended or resized goes through setSize, which builds a new block and then
 * hands the old one to keyAesRelease; moves only pass the pointer on. The key derivation and the
 * engine calls report failure as a null key, so callers test the result.
 */
#include "cryptography/KeyAES.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include <QByteArray>
#include <QString>

#include "cryptography/CryptoHooks.h"
#include "cryptography/MD6Hash.h"
#include "cryptography/SAES.h"
#include "cryptography/SHashMac.h"
#include "cryptography/SPKCS5.h"
#include "cryptography/SSha256.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/SuperPinHost.h"
#include "kernel/ApplicationState.h"
#include "kernel/Logging.h"
#include "misc/SBase64.h"

namespace {

// Wipes and frees a block of `size` key bytes (plus its zero byte).
void keyAesRelease(unsigned char *data, int size)
{
    if (!data)
        return;
    // The size must be the one the block was allocated with: setSize allocates size + 1 bytes, and
    // all of them are wiped here.
    OPENSSL_cleanse(data, static_cast<size_t>(size) + 1);
    std::free(data);
}

int keyAesHexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return 0;
}

// The SHA-256 of the given bytes through the C-style digest, as a key.
CKeyAES keyAesSha256(const unsigned char *data, int size)
{
    CSSha256 sha;
    sha.sha_init();
    if (data && size > 0)
        sha.sha_append(data, size);
    const unsigned char *digest = sha.sha_digest();
    if (!digest)
        return CKeyAES();
    return CKeyAES(digest, 32);
}

QString keyAesEngineError(CSAES &engine)
{
    int code = 0;
    char *message = nullptr;
    // The engine hands out a pointer to its own message buffer, so the text is copied while the
    // engine still exists.
    engine.aes_get_error(&code, &message);
    return QStringLiteral("%1 %2").arg(code).arg(QString::fromUtf8(message ? message : ""));
}

} // namespace

CKeyAES::CKeyAES()
    : m_Data(nullptr)
    , m_Size(0)
{
}

CKeyAES::CKeyAES(const CKeyAES &other)
    : m_Data(nullptr)
    , m_Size(0)
{
    setData(other.m_Data, other.m_Size);
}

CKeyAES::CKeyAES(CKeyAES &&other) noexcept
    : m_Data(other.m_Data)
    , m_Size(other.m_Size)
{
    // The source must forget the block, or its destructor would free it a second time.
    other.m_Data = nullptr;
    other.m_Size = 0;
}

CKeyAES::CKeyAES(const char *data, int size)
    : m_Data(nullptr)
    , m_Size(0)
{
    setData(reinterpret_cast<const unsigned char *>(data), size);
}

CKeyAES::CKeyAES(const unsigned char *data, int size)
    : m_Data(nullptr)
    , m_Size(0)
{
    setData(data, size);
}

CKeyAES::~CKeyAES()
{
    setNull();
}

CKeyAES &CKeyAES::operator=(const CKeyAES &other)
{
    if (this != &other)
        setData(other.m_Data, other.m_Size);
    return *this;
}

CKeyAES &CKeyAES::operator=(CKeyAES &&other) noexcept
{
    // Without this test a self-move would free the block and leave the key null.
    if (this != &other) {
        keyAesRelease(m_Data, m_Size);
        m_Data = other.m_Data;
        m_Size = other.m_Size;
        other.m_Data = nullptr;
        other.m_Size = 0;
    }
    return *this;
}

bool CKeyAES::setSize(int size, int offset, const unsigned char *src, int srcSize)
{
    if (size < 0 || size == INT_MAX)
        return false;
    unsigned char *block = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!block)
        return false;
    if (offset < 0)
        offset = 0;
    // The offset is clamped before srcSize, because size - offset must not be negative below. With
    // size 4, offset 3 and srcSize 5, only 1 byte is copied.
    if (offset > size)
        offset = size;
    if (srcSize < 0)
        srcSize = 0;
    if (srcSize > size - offset)
        srcSize = size - offset;

    // Growing a 4-byte key to 6 keeps 4 bytes and zeroes 2; shrinking it to 3 keeps 3. The source
    // bytes go in afterwards and may overwrite kept ones, which is how setData replaces the
    // content.
    const int kept = m_Data ? qMin(m_Size, size) : 0;
    if (kept > 0)
        std::memcpy(block, m_Data, static_cast<size_t>(kept));
    std::memset(block + kept, 0, static_cast<size_t>(size - kept));
    if (src && srcSize > 0)
        std::memmove(block + offset, src, static_cast<size_t>(srcSize));
    block[size] = 0;

    keyAesRelease(m_Data, m_Size);
    m_Data = block;
    m_Size = size;
    return true;
}

bool CKeyAES::setData(const unsigned char *src, int size)
{
    if (!src) {
        setNull();
        return true;
    }
    // src may point into this key's own block: setSize copies before it frees.
    return setSize(size, 0, src, size);
}

bool CKeyAES::appendData(const unsigned char *src, int size)
{
    // This keeps the sum at INT_MAX - 1 or less, the largest size setSize accepts. Subtracting
    // instead of adding keeps the test itself from overflowing.
    if (size < 0 || m_Size > INT_MAX - 1 - size)
        return false;
    // The new bytes start right behind the old ones. A null src still grows the key, filled with
    // zeros.
    return setSize(m_Size + size, m_Size, src, size);
}

bool CKeyAES::appendData(const QByteArray &bytes)
{
    return appendData(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

void CKeyAES::setNull(bool)
{
    keyAesRelease(m_Data, m_Size);
    m_Data = nullptr;
    m_Size = 0;
}

bool CKeyAES::equals(const CKeyAES &other) const
{
    if (getSize() != other.getSize())
        return false;
    if (getSize() == 0)
        return true;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many leading bytes match.
    return CRYPTO_memcmp(m_Data, other.m_Data, static_cast<size_t>(m_Size)) == 0;
}

bool CKeyAES::initRandom(int size)
{
    if (!setSize(size))
        return false;
    // Size 0 succeeds without touching the random source. For any other size the source must have
    // been seeded first: aes_fillrand treats an unseeded one as fatal.
    if (size > 0)
        CSAES::aes_fillrand(m_Data, size);
    return true;
}

QString CKeyAES::toString() const
{
    if (!m_Data)
        return QString();
    // The block always ends with a zero byte.
    return QString::fromUtf8(reinterpret_cast<const char *>(m_Data));
}

QByteArray CKeyAES::toByteArray() const
{
    if (!m_Data)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(m_Data), m_Size);
}

QString CKeyAES::toHex() const
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(m_Size * 2);
    for (int i = 0; i < m_Size; ++i) {
        text.append(QLatin1Char(digits[m_Data[i] >> 4]));
        text.append(QLatin1Char(digits[m_Data[i] & 0x0f]));
    }
    return text;
}

QString CKeyAES::toBase64() const
{
    if (isEmpty())
        return QString();
    CSVarbin source;
    if (!source.setData(m_Data, m_Size))
        return QString();
    CSBase64 codec;
    CSVarchar text = codec.base64_encode(source, -1);
    source.setNull(true);
    const QString result
        = QString::fromLatin1(reinterpret_cast<const char *>(text.getData()), text.getSize());
    text.setNull(false);
    return result;
}

QString CKeyAES::sha256base64() const
{
    // Unlike toBase64, this does not stop at a null key: the digest then covers no bytes. A null
    // text means that the digest itself failed.
    const CKeyAES digest = keyAesSha256(m_Data, m_Size);
    if (digest.isEmpty())
        return QString();
    return QString::fromLatin1(digest.toByteArray().toBase64());
}

QString CKeyAES::toMD6Hash(bool *isSuperPin) const
{
    // The explicit size keeps zero bytes inside the key in the text, where toString stops at the
    // first one.
    const QString text
        = m_Data ? QString::fromUtf8(reinterpret_cast<const char *>(m_Data), m_Size) : QString();
    // Empty once the registration client is gone at exit.
    ISuperPinHost *host = CCryptoHooks::get().host();
    if (!host || !host->loginData()) {
        if (isSuperPin)
            *isSuperPin = false;
        return QString();
    }
    return CMD6Hash::hash(text, isSuperPin);
}

bool CKeyAES::isRecoveryCode() const
{
    if (!m_Data)
        return false;
    return CSuperPIN::isRecoveryCode(
        QString::fromUtf8(reinterpret_cast<const char *>(m_Data), m_Size));
}

CKeyAES CKeyAES::fromByteArray(const QByteArray &bytes)
{
    CKeyAES key;
    // setData makes the key null for a null pointer, so an empty array passes the address of this
    // byte with size 0 and gets a block.
    static const unsigned char nothing = 0;
    const unsigned char *src
        = bytes.isEmpty() ? &nothing : reinterpret_cast<const unsigned char *>(bytes.constData());
    if (!key.setData(src, bytes.size())) {
        KM_CRITICAL << "Unabled to allocate memory when converting byte array to key data";
        return CKeyAES();
    }
    return key;
}

CKeyAES CKeyAES::fromString(const QString &text)
{
    return fromByteArray(text.toUtf8());
}

CKeyAES CKeyAES::fromHex(const QString &text)
{
    const QString latin = QString::fromLatin1(text.toLatin1());
    const int length = latin.size();
    CKeyAES key;
    if (!key.setSize((length + 1) / 2))
        return CKeyAES();
    // Odd length: read as if a "0" stood in front.
    int in = (length % 2) ? -1 : 0;
    // "abc" has length 3 and gives 2 bytes: in = -1 yields 0 and "a", 0x0a, then in = 1 yields "b"
    // and "c", 0xbc.
    for (int out = 0; out < key.m_Size; ++out, in += 2) {
        const int high = in >= 0 ? keyAesHexValue(latin.at(in)) : 0;
        const int low = keyAesHexValue(latin.at(in + 1));
        key.m_Data[out] = static_cast<unsigned char>((high << 4) | low);
    }
    return key;
}

CKeyAES CKeyAES::fromBase64(const QString &text)
{
    if (text.isEmpty())
        return CKeyAES();
    QByteArray utf8 = text.toUtf8();
    CSBase64 codec;
    CSVarbin bytes = codec.base64_decode(utf8.constData());
    CKeyAES key;
    if (bytes.getData())
        key.setData(bytes.getData(), bytes.getSize());
    bytes.setNull(true);
    // This copy spells out the same key, so it is overwritten before it is freed.
    utf8.fill('\0');
    return key;
}

CKeyAES CKeyAES::fromSha256(const QString &a, const QString &b)
{
    // Only a is required; an empty b appends nothing and the digest covers a alone.
    if (a.isEmpty())
        return CKeyAES();
    CKeyAES text = fromString(a);
    text.appendData(b.toUtf8());
    return keyAesSha256(text.getData(), text.getSize());
}

CKeyAES CKeyAES::pbkdf(const CKeyAES &password, const CKeyAES &salt, int n)
{
    CSPKCS5 kdf;
    const unsigned char *key = kdf.pbkdf2_hmac_sha512(
        password.getData(), password.getSize(), salt.getData(), salt.getSize(), n);
    if (!key)
        return CKeyAES();
    return CKeyAES(key, 32);
}

CKeyAES CKeyAES::hmac(const CKeyAES &key, const CKeyAES &message)
{
    static const unsigned char nothing = 0;
    CSHashMac mac;
    // A missing key or message is passed as zero bytes at a valid address, not treated as an
    // error.
    const unsigned char *result = mac.hmac_sha512(key.getData() ? key.getData() : &nothing,
        key.getSize(), message.getData() ? message.getData() : &nothing,
        static_cast<unsigned long>(message.getSize()));
    if (!result)
        return CKeyAES();
    return CKeyAES(result, 32);
}

CKeyAES CKeyAES::encrypt(std::function<bool()> cont, const CKeyAES &key, const CKeyAES &source)
{
    static const unsigned char nothing = 0;
    CSAESBuffer engine;
    CKeyAES dest;
    // The destination must hold the whole blob up front. A 32-byte source gives an 18-byte header
    // and 36 cipher bytes for the message and its 4 check bytes, 54 in all.
    const int capacity = engine.aes_encrypt_dest_len(2, source.getSize());
    if (capacity < 0 || !dest.setSize(capacity)) {
        KM_CRITICAL << "Failed to encrypt key data."
                    << "Reason: \"no memory\"";
        return CKeyAES();
    }
    // The engine refuses an empty function, so a missing cont becomes one that always says go on.
    // A key that is not 16, 24 or 32 bytes long fails here as invalid.
    if (!engine.aes_encrypt_data(
            cont ? cont : [] { return true; }, 2, CSAES::CT_Default, key.getData(), key.getSize(),
            source.getData() ? source.getData() : &nothing, source.getSize(), dest.getData(),
            dest.getSize())) {
        KM_CRITICAL << "Failed to encrypt key data."
                    << "Error:" << keyAesEngineError(engine);
        return CKeyAES();
    }
    dest.setSize(engine.outputLength());
    if (source.getSize() > 0 && dest.getSize() <= 0) {
        KM_CRITICAL << "(source.getSize() > 0) && (dest.getSize() <= 0)" << source.getSize()
                    << dest.getSize();
        return CKeyAES();
    }
    return dest;
}

CKeyAES CKeyAES::decrypt(std::function<bool()> cont, const CKeyAES &key, const CKeyAES &blob)
{
    CSAESBuffer engine;
    CKeyAES dest;
    // A blob too short or of an unknown version gets its exact error from
    // the engine itself.
    const int capacity = qMax(0, blob.getSize() - CSAES::Overhead);
    if (!dest.setSize(capacity)) {
        KM_CRITICAL << "Failed to decrypt key data."
                    << "Reason: \"no memory\"";
        return CKeyAES();
    }
    static const unsigned char nothing = 0;
    // Plain bytes reach dest before the check value at the end of the blob is compared. On failure
    // a new null key is returned and dest is wiped by its destructor, so unverified bytes do not
    // get out.
    if (!engine.aes_decrypt_data(
            cont ? cont : [] { return true; }, key.getData(), key.getSize(),
            blob.getData() ? blob.getData() : &nothing, blob.getSize(), dest.getData(),
            dest.getSize())) {
        KM_CRITICAL << "Failed to decrypt key data."
                    << "Error:" << keyAesEngineError(engine);
        return CKeyAES();
    }
    dest.setSize(engine.outputLength());
    // The blob of an empty message ends as an empty key that is not null, so isNull tells failure
    // from success here and isEmpty does not.
    return dest;
}

CKeyAES CKeyAES::localEncrypt(const CKeyAES &source)
{
    CSuperPIN *pin = CSuperPIN::instance();
    // Without a super PIN object the key is null, the engine rejects it and the result is null.
    // The type byte in the blob is still CT_Default, so the caller must remember to use
    // localDecrypt.
    const CKeyAES key = pin ? pin->getHashedSuperPin() : CKeyAES();
    return encrypt(&CApplicationState::isRunning, key, source);
}

CKeyAES CKeyAES::localDecrypt(const CKeyAES &blob)
{
    CSuperPIN *pin = CSuperPIN::instance();
    const CKeyAES key = pin ? pin->getHashedSuperPin() : CKeyAES();
    // Once isRunning turns false, the engine stops at its next poll, made before each piece of 16
    // KiB, and the result is null.
    return decrypt(&CApplicationState::isRunning, key, blob);
}
