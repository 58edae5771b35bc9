#include "SAES.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "kernel/Global.h"

namespace {

constexpr int Block = 16;
constexpr int HeaderSize = 18;
constexpr int CheckSize = 4;

std::atomic<bool> s_Seeded {false};
std::mutex s_SeedMutex;
std::atomic<void (*)(unsigned char *, int)> s_TestSource {nullptr};

const char *tableText(int code)
{
    switch (code) {
    case CSAES::ErrUnknownVersion:
        return "AES %s error- unknown encryption version";
    case CSAES::ErrTooShort:
        return "AES %s error- minimum encrypted message length is 18 bytes";
    case CSAES::ErrShortWrite:
        return "AES %s error- too few bytes written on output";
    case CSAES::ErrCorruption:
        return "AES %s error- curruption detected";
    case CSAES::ErrInvalidKey:
        return "AES %s error- invalid key";
    case CSAES::ErrNoMemory:
        return "AES %s error- insufficient memory";
    case CSAES::ErrNotRunnable:
        return "AES %s error- task no longer runnable";
    default:
        return nullptr;
    }
}

[[maybe_unused]] const char *aesSystemText(int result, const char *buf)
{
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *aesSystemText(const char *result, const char *)
{
    return result;
}

void xorInto(unsigned char *dst, const unsigned char *a, const unsigned char *b, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = a[i] ^ b[i];
}

} // namespace

// Outside the anonymous namespace: the engine's friend classes below hold one,
// and a member's type must not have less linkage than its class.
namespace SAESInternal {

// Single AES blocks through EVP's ECB mode without padding; the chaining is
// ours, since the blob modes are not modes of the library.
class CBlockCipher
{
public:
    ~CBlockCipher()
    {
        EVP_CIPHER_CTX_free(m_Encrypt);
        EVP_CIPHER_CTX_free(m_Decrypt);
    }

    bool initEncrypt(const unsigned char *key, int length)
    {
        return init(&m_Encrypt, key, length, 1);
    }
    bool initDecrypt(const unsigned char *key, int length)
    {
        return init(&m_Decrypt, key, length, 0);
    }
    bool encrypt(const unsigned char *in, unsigned char *out) { return run(m_Encrypt, in, out); }
    bool decrypt(const unsigned char *in, unsigned char *out) { return run(m_Decrypt, in, out); }

private:
    static const EVP_CIPHER *cipherFor(int length)
    {
        switch (length) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
        }
    }

    static bool init(EVP_CIPHER_CTX **context, const unsigned char *key, int length, int encrypt)
    {
        const EVP_CIPHER *cipher = cipherFor(length);
        if (!cipher || !key)
            return false;
        if (!*context)
            *context = EVP_CIPHER_CTX_new();
        return *context && EVP_CipherInit_ex(*context, cipher, nullptr, key, nullptr, encrypt) == 1
            && EVP_CIPHER_CTX_set_padding(*context, 0) == 1;
    }

    static bool run(EVP_CIPHER_CTX *context, const unsigned char *in, unsigned char *out)
    {
        int length = 0;
        return context && EVP_CipherUpdate(context, out, &length, in, Block) == 1
            && length == Block;
    }

    EVP_CIPHER_CTX *m_Encrypt = nullptr;
    EVP_CIPHER_CTX *m_Decrypt = nullptr;
};

} // namespace SAESInternal

// One encryption run: reads the plain stream S (message, then check bytes)
// in 16-byte requests and writes the blob.
class CAesEncryption
{
public:
    CAesEncryption(CSAES *engine, int version, std::function<bool()> keepGoing)
        : m_Engine(engine)
        , m_Version(version)
        , m_KeepGoing(std::move(keepGoing))
    {
    }

    bool run(CSAES::CryptType type, const unsigned char *key, int keyLength)
    {
        if (!m_Cipher.initEncrypt(key, keyLength))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        CSAES::aes_fillrand(m_IV, Block);
        if (m_Version == 1)
            std::memcpy(m_Check, m_IV, CheckSize);
        m_Header[0] = static_cast<unsigned char>(m_Version);
        m_Header[1] = m_Version == 2 ? static_cast<unsigned char>(type) : 0;

        unsigned char p[Block];
        const int n = next(p);
        if (n < 0)
            return false;
        return n < Block ? shortForm(p, n) : longForm(p, key, keyLength);
    }

private:
    // The next piece of S, up to 16 bytes; fewer than 16 only at its end.
    int next(unsigned char *buffer)
    {
        int got = 0;
        if (!m_Ended) {
            int error = 0;
            got = m_Engine->aes_read_block(buffer, Block, &error);
            if (got < 0) {
                m_Engine->fail(error);
                return -1;
            }
            KM_ASSERT(got <= Block);
            got = std::min(got, Block);
            if (m_Version == 2)
                m_Crc = crc32(m_Crc, buffer, static_cast<uInt>(got));
            if (got < Block) {
                m_Ended = true;
                if (m_Version == 2) {
                    for (int i = 0; i < CheckSize; ++i)
                        m_Check[i] = static_cast<unsigned char>(m_Crc >> (8 * i));
                }
            }
        }
        if (m_Ended) {
            const int take = std::min(Block - got, CheckSize - m_CheckGiven);
            std::memcpy(buffer + got, m_Check + m_CheckGiven, static_cast<size_t>(take));
            m_CheckGiven += take;
            got += take;
        }
        return got;
    }

    bool put(const unsigned char *data, int length)
    {
        int error = 0;
        const int taken
            = m_Engine->aes_write_block(const_cast<unsigned char *>(data), length, &error);
        if (taken < 0)
            return m_Engine->fail(error);
        if (taken < length)
            return m_Engine->fail(CSAES::ErrShortWrite);
        return true;
    }

    bool encrypt(const unsigned char *in, unsigned char *out)
    {
        return m_Cipher.encrypt(in, out) || m_Engine->fail(CSAES::ErrInvalidKey);
    }

    // S of n < 16 bytes:
    //   X = E(IV[n..15] | S ^ IV[0..n-1])   (version 1: S unmasked)
    //   Y = E(IV[0..n-1] | X[0..15-n])
    //   blob = header | Y | X[16-n..15]     (version 1: masked with IV[0..n-1])
    bool shortForm(const unsigned char *s, int n)
    {
        unsigned char a[Block], x[Block], b[Block];
        unsigned char out[HeaderSize + Block];
        std::memcpy(a, m_IV + n, static_cast<size_t>(Block - n));
        if (m_Version == 2)
            xorInto(a + Block - n, s, m_IV, n);
        else
            std::memcpy(a + Block - n, s, static_cast<size_t>(n));
        if (!encrypt(a, x))
            return false;
        std::memcpy(b, m_IV, static_cast<size_t>(n));
        std::memcpy(b + n, x, static_cast<size_t>(Block - n));
        std::memcpy(out, m_Header, 2);
        if (!encrypt(b, out + 2))
            return false;
        if (m_Version == 2)
            std::memcpy(out + HeaderSize, x + Block - n, static_cast<size_t>(n));
        else
            xorInto(out + HeaderSize, x + Block - n, m_IV, n);
        return put(out, HeaderSize + n);
    }

    // Version 2: C0 = IV, Ci = E(Pi ^ Ci-1). Version 1: T1 = IV,
    // Ci = E(Pi) ^ Ti, Ti+1 = Ti ^ Pi. A partial last block Pm of r bytes
    // steals from Cm-1: the output ends with Z, then Cm-1[0..r-1].
    bool longForm(const unsigned char *first, const unsigned char *key, int keyLength)
    {
        unsigned char head[HeaderSize], check[Block];
        std::memcpy(head, m_Header, 2);
        if (!encrypt(m_IV, head + 2))
            return false;
        // The IV block must come back, or the key schedule is unusable.
        if (!m_Cipher.initDecrypt(key, keyLength) || !m_Cipher.decrypt(head + 2, check))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        if (std::memcmp(check, m_IV, Block) != 0)
            return m_Engine->fail(CSAES::ErrCorruption);
        if (!put(head, HeaderSize))
            return false;

        unsigned char pending[Block], pendingE[Block], t[Block], p[Block], z[Block];
        std::memcpy(p, first, Block);
        if (m_Version == 2) {
            xorInto(z, p, m_IV, Block);
            if (!encrypt(z, pending))
                return false;
        } else {
            if (!encrypt(p, pendingE))
                return false;
            xorInto(pending, pendingE, m_IV, Block);
            xorInto(t, m_IV, p, Block);
        }
        for (;;) {
            if (!m_KeepGoing())
                return m_Engine->fail(CSAES::ErrNotRunnable);
            const int r = next(p);
            if (r < 0)
                return false;
            if (r == 0)
                return put(pending, Block);
            if (r == Block) {
                if (!put(pending, Block))
                    return false;
                if (m_Version == 2) {
                    xorInto(z, p, pending, Block);
                    if (!encrypt(z, pending))
                        return false;
                } else {
                    if (!encrypt(p, pendingE))
                        return false;
                    xorInto(pending, pendingE, t, Block);
                    xorInto(t, t, p, Block);
                }
                continue;
            }
            unsigned char zin[Block];
            if (m_Version == 2) {
                xorInto(zin, p, pending, r);
                std::memcpy(zin + r, pending + r, static_cast<size_t>(Block - r));
            } else {
                xorInto(zin, p, t, r);
                std::memcpy(zin + r, pendingE + r, static_cast<size_t>(Block - r));
            }
            return encrypt(zin, z) && put(z, Block) && put(pending, r);
        }
    }

    CSAES *m_Engine;
    const int m_Version;
    std::function<bool()> m_KeepGoing;
    SAESInternal::CBlockCipher m_Cipher;
    unsigned char m_IV[Block];
    unsigned char m_Header[2];
    unsigned char m_Check[CheckSize];
    uLong m_Crc = crc32(0L, Z_NULL, 0);
    bool m_Ended = false;
    int m_CheckGiven = 0;
};

// One decryption run: reads the blob and writes the plain message, always
// holding back the last 4 bytes seen, which must be the check value.
class CAesDecryption
{
public:
    CAesDecryption(CSAES *engine, std::function<bool()> keepGoing)
        : m_Engine(engine)
        , m_KeepGoing(std::move(keepGoing))
    {
    }

    bool run(const unsigned char *key, int keyLength)
    {
        unsigned char head[HeaderSize];
        int error = 0;
        const int got = m_Engine->aes_read_block(head, HeaderSize, &error);
        if (got < 0)
            return m_Engine->fail(error);
        if (got < HeaderSize)
            return m_Engine->fail(CSAES::ErrTooShort);
        m_Version = head[0];
        if (m_Version != 1 && m_Version != 2)
            return m_Engine->fail(CSAES::ErrUnknownVersion);
        unsigned char h[Block], c[Block];
        if (!m_Cipher.initDecrypt(key, keyLength) || !m_Cipher.decrypt(head + 2, h))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        const int n = read(c);
        if (n < 0)
            return false;
        if (n < Block) {
            if (!shortForm(h, c, n))
                return false;
        } else {
            std::memcpy(m_IV, h, Block);
            if (!longForm(c))
                return false;
        }
        return finish();
    }

private:
    int read(unsigned char *buffer)
    {
        int error = 0;
        const int got = m_Engine->aes_read_block(buffer, Block, &error);
        if (got < 0) {
            m_Engine->fail(error);
            return -1;
        }
        KM_ASSERT(got <= Block);
        return std::min(got, Block);
    }

    bool decrypt(const unsigned char *in, unsigned char *out)
    {
        return m_Cipher.decrypt(in, out) || m_Engine->fail(CSAES::ErrInvalidKey);
    }

    // Hands on all but the last 4 bytes seen so far.
    bool handOn(const unsigned char *data, int length)
    {
        unsigned char all[CheckSize + Block];
        std::memcpy(all, m_Held, static_cast<size_t>(m_HeldCount));
        std::memcpy(all + m_HeldCount, data, static_cast<size_t>(length));
        const int total = m_HeldCount + length;
        const int out = std::max(0, total - CheckSize);
        if (out > 0) {
            int error = 0;
            const int taken = m_Engine->aes_write_block(all, out, &error);
            if (taken < 0)
                return m_Engine->fail(error);
            if (taken < out)
                return m_Engine->fail(CSAES::ErrShortWrite);
            m_Crc = crc32(m_Crc, all, static_cast<uInt>(out));
        }
        m_HeldCount = total - out;
        std::memcpy(m_Held, all + out, static_cast<size_t>(m_HeldCount));
        return true;
    }

    bool shortForm(const unsigned char *h, const unsigned char *tail, int n)
    {
        // h = IV[0..n-1] | X[0..15-n]; the tail completes X.
        unsigned char x[Block], dx[Block], s[Block];
        std::memcpy(x, h + n, static_cast<size_t>(Block - n));
        if (m_Version == 2)
            std::memcpy(x + Block - n, tail, static_cast<size_t>(n));
        else
            xorInto(x + Block - n, tail, h, n);
        if (!decrypt(x, dx))
            return false;
        // dx = IV[n..15] | S (masked with IV[0..n-1] in version 2)
        std::memcpy(m_IV, h, static_cast<size_t>(n));
        std::memcpy(m_IV + n, dx, static_cast<size_t>(Block - n));
        if (m_Version == 2)
            xorInto(s, dx + Block - n, h, n);
        else
            std::memcpy(s, dx + Block - n, static_cast<size_t>(n));
        return handOn(s, n);
    }

    bool longForm(const unsigned char *first)
    {
        unsigned char buffered[Block], c[Block], chain[Block], t[Block];
        std::memcpy(buffered, first, Block);
        std::memcpy(chain, m_IV, Block);
        std::memcpy(t, m_IV, Block);
        for (;;) {
            if (!m_KeepGoing())
                return m_Engine->fail(CSAES::ErrNotRunnable);
            const int r = read(c);
            if (r < 0)
                return false;
            if (r == Block || r == 0) {
                if (!fullBlock(buffered, chain, t))
                    return false;
                if (r == 0)
                    return true;
                std::memcpy(buffered, c, Block);
                continue;
            }
            return stolenBlocks(buffered, c, r, chain, t);
        }
    }

    bool fullBlock(const unsigned char *cipher, unsigned char *chain, unsigned char *t)
    {
        unsigned char p[Block], in[Block];
        if (m_Version == 2) {
            if (!decrypt(cipher, p))
                return false;
            xorInto(p, p, chain, Block);
            std::memcpy(chain, cipher, Block);
        } else {
            xorInto(in, cipher, t, Block);
            if (!decrypt(in, p))
                return false;
            xorInto(t, t, p, Block);
        }
        return handOn(p, Block);
    }

    // z is Z, tail holds Cm-1[0..r-1].
    bool stolenBlocks(const unsigned char *z, const unsigned char *tail, int r,
        const unsigned char *chain, unsigned char *t)
    {
        unsigned char dz[Block], previous[Block], p[Block], last[Block];
        if (!decrypt(z, dz))
            return false;
        if (m_Version == 2) {
            // dz = (Pm ^ Cm-1[0..r-1]) | Cm-1[r..15]
            std::memcpy(previous, tail, static_cast<size_t>(r));
            std::memcpy(previous + r, dz + r, static_cast<size_t>(Block - r));
            if (!decrypt(previous, p))
                return false;
            xorInto(p, p, chain, Block);
            xorInto(last, dz, previous, r);
        } else {
            // dz = (Pm ^ Tm[0..r-1]) | E(Pm-1)[r..15]; Cm-1 = E(Pm-1) ^ Tm-1
            xorInto(previous, tail, t, r);
            std::memcpy(previous + r, dz + r, static_cast<size_t>(Block - r));
            if (!decrypt(previous, p))
                return false;
            xorInto(t, t, p, Block);
            xorInto(last, dz, t, r);
        }
        return handOn(p, Block) && handOn(last, r);
    }

    bool finish()
    {
        if (m_HeldCount != CheckSize)
            return m_Engine->fail(CSAES::ErrCorruption);
        unsigned char expected[CheckSize];
        if (m_Version == 1) {
            std::memcpy(expected, m_IV, CheckSize);
        } else {
            for (int i = 0; i < CheckSize; ++i)
                expected[i] = static_cast<unsigned char>(m_Crc >> (8 * i));
        }
        if (std::memcmp(expected, m_Held, CheckSize) != 0)
            return m_Engine->fail(CSAES::ErrCorruption);
        return true;
    }

    CSAES *m_Engine;
    std::function<bool()> m_KeepGoing;
    SAESInternal::CBlockCipher m_Cipher;
    int m_Version = 0;
    unsigned char m_IV[Block];
    unsigned char m_Held[CheckSize];
    int m_HeldCount = 0;
    uLong m_Crc = crc32(0L, Z_NULL, 0);
};

CSAES::CSAES()
    : m_ErrorCode(0)
    , m_Encoding(false)
{
    std::memset(m_ErrorMessage, 0, sizeof(m_ErrorMessage));
}

CSAES::~CSAES() = default;

int CSAES::aes_read_block(unsigned char *, int, int *)
{
    return 0;
}

int CSAES::aes_write_block(unsigned char *, int, int *)
{
    return 0;
}

bool CSAES::aes_encrypt(std::function<bool()> keepGoing, int version, CryptType type,
    const unsigned char *key, int keyLength)
{
    m_Encoding = true;
    KM_ASSERT_RETURN(keepGoing, false);
    KM_ASSERT(type != CT_Legacy);
    if (version != 1 && version != 2)
        return fail(ErrUnknownVersion);
    return CAesEncryption(this, version, std::move(keepGoing)).run(type, key, keyLength);
}

bool CSAES::aes_decrypt(std::function<bool()> keepGoing, const unsigned char *key, int keyLength)
{
    m_Encoding = false;
    KM_ASSERT_RETURN(keepGoing, false);
    return CAesDecryption(this, std::move(keepGoing)).run(key, keyLength);
}

int CSAES::aes_encrypt_dest_len(int version, int length)
{
    if (version != 1 && version != 2) {
        aes_set_error(ErrUnknownVersion, nullptr, true);
        return 0;
    }
    return length + Overhead;
}

int CSAES::aes_decrypt_dest_len(int length, const unsigned char *blob)
{
    if (!blob || length < 1) {
        aes_set_error(ErrTooShort, nullptr, false);
        return 0;
    }
    if (blob[0] != 1 && blob[0] != 2) {
        aes_set_error(ErrUnknownVersion, nullptr, false);
        return 0;
    }
    return std::max(0, length - Overhead);
}

bool CSAES::aes_get_error(int *code, char **message)
{
    if (code)
        *code = m_ErrorCode;
    if (message)
        *message = m_ErrorMessage;
    return m_ErrorCode != 0;
}

void CSAES::aes_set_error(int code, const char *message, bool encode)
{
    m_ErrorCode = code;
    const int size = static_cast<int>(sizeof(m_ErrorMessage));
    if (message) {
        std::snprintf(m_ErrorMessage, size, "%s", message);
        return;
    }
    const char *operation = encode ? "encode" : "decode";
    const char *format = tableText(code);
    if (format) {
        std::snprintf(m_ErrorMessage, size, format, operation);
        return;
    }
    char buf[128];
    buf[0] = 0;
    const char *text = aesSystemText(strerror_r(code, buf, sizeof(buf)), buf);
    std::snprintf(m_ErrorMessage, size, "AES %s error- %s", operation, text);
}

bool CSAES::fail(int code)
{
    aes_set_error(code, nullptr, m_Encoding);
    return false;
}

void CSAES::aes_sead_openssl(unsigned int seed)
{
    std::lock_guard<std::mutex> locker(s_SeedMutex);
    if (s_Seeded.load())
        return;
    std::srand(seed ? seed : static_cast<unsigned int>(std::time(nullptr)));
    unsigned char bytes[1000];
    for (int i = 0; i < 500; ++i) {
        const int value = std::rand();
        bytes[2 * i] = static_cast<unsigned char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
    }
    RAND_seed(bytes, sizeof(bytes));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    // OpenSSL 3 seeds its generator from the system by itself, so its own
    // status always says "seeded"; the rule "no random bytes before start-up
    // seeded the source" needs this flag of ours.
    s_Seeded.store(true);
}

void CSAES::aes_sead_openssl(const void *data, int length, unsigned int seed)
{
    aes_sead_openssl(seed);
    if (data && length > 0)
        RAND_seed(data, length);
}

bool CSAES::aes_is_seeded()
{
    return s_Seeded.load();
}

void CSAES::aes_fillrand(unsigned char *buffer, int length)
{
    if (length <= 0)
        return;
    // No blob, key or identifier may be made without random bytes.
    if (!s_Seeded.load())
        printFatalMessage(__FILE__, __func__, __LINE__,
            "Random bytes requested before the random generator was seeded.");
    if (auto source = s_TestSource.load()) {
        source(buffer, length);
        return;
    }
    if (RAND_bytes(buffer, length) != 1)
        printFatalMessage(__FILE__, __func__, __LINE__, "Failed to draw random bytes.");
}

unsigned int CSAES::aes_get_rand()
{
    unsigned char b[4];
    aes_fillrand(b, 4);
    return (static_cast<unsigned int>(b[0]) << 24) | (static_cast<unsigned int>(b[1]) << 16)
        | (static_cast<unsigned int>(b[2]) << 8) | b[3];
}

void CSAES::setRandomSourceForTesting(void (*source)(unsigned char *, int))
{
    s_TestSource.store(source);
}

CSAESBuffer::CSAESBuffer()
    : m_InLen(0)
    , m_InPos(0)
    , m_In(nullptr)
    , m_OutCap(0)
    , m_OutPos(0)
    , m_Out(nullptr)
{
}

void CSAESBuffer::setBuffers(
    const unsigned char *source, int sourceLength, unsigned char *destination, int capacity)
{
    m_In = source;
    m_InLen = source ? std::max(0, sourceLength) : 0;
    m_InPos = 0;
    m_Out = destination;
    m_OutCap = destination ? std::max(0, capacity) : 0;
    m_OutPos = 0;
}

int CSAESBuffer::aes_read_block(unsigned char *buffer, int length, int *)
{
    const int count = std::max(0, std::min(length, m_InLen - m_InPos));
    if (count > 0)
        std::memcpy(buffer, m_In + m_InPos, static_cast<size_t>(count));
    m_InPos += count;
    return count;
}

int CSAESBuffer::aes_write_block(unsigned char *buffer, int length, int *)
{
    const int count = std::max(0, std::min(length, m_OutCap - m_OutPos));
    if (count > 0)
        std::memcpy(m_Out + m_OutPos, buffer, static_cast<size_t>(count));
    m_OutPos += count;
    return count;
}

int CSAESBuffer::aes_encrypt_data(std::function<bool()> keepGoing, int version, CryptType type,
    const unsigned char *key, int keyLength, const unsigned char *source, int sourceLength,
    unsigned char **out)
{
    *out = nullptr;
    KM_ASSERT_RETURN(sourceLength >= 0 && sourceLength < INT_MAX - Overhead, -1);
    const int length = aes_encrypt_dest_len(version, sourceLength);
    if (length <= 0)
        return -1;
    auto *buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (!buffer) {
        aes_set_error(ErrNoMemory, nullptr, true);
        return -1;
    }
    if (!aes_encrypt_data(std::move(keepGoing), version, type, key, keyLength, source, sourceLength,
            buffer, length)) {
        std::free(buffer);
        return -1;
    }
    buffer[m_OutPos] = 0;
    *out = buffer;
    return m_OutPos;
}

int CSAESBuffer::aes_decrypt_data(std::function<bool()> keepGoing, const unsigned char *key,
    int keyLength, const unsigned char *source, int sourceLength, unsigned char **out)
{
    *out = nullptr;
    // A blob too short or of an unknown version gets a one-byte buffer here
    // and its exact error from the decryption itself.
    const int length = std::max(0, sourceLength - Overhead);
    auto *buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (!buffer) {
        aes_set_error(ErrNoMemory, nullptr, false);
        return -1;
    }
    if (!aes_decrypt_data(
            std::move(keepGoing), key, keyLength, source, sourceLength, buffer, length)) {
        std::free(buffer);
        return -1;
    }
    buffer[m_OutPos] = 0;
    *out = buffer;
    return m_OutPos;
}

bool CSAESBuffer::aes_encrypt_data(std::function<bool()> keepGoing, int version, CryptType type,
    const unsigned char *key, int keyLength, const unsigned char *source, int sourceLength,
    unsigned char *destination, int capacity)
{
    setBuffers(source, sourceLength, destination, capacity);
    return aes_encrypt(std::move(keepGoing), version, type, key, keyLength);
}

bool CSAESBuffer::aes_decrypt_data(std::function<bool()> keepGoing, const unsigned char *key,
    int keyLength, const unsigned char *source, int sourceLength, unsigned char *destination,
    int capacity)
{
    setBuffers(source, sourceLength, destination, capacity);
    return aes_decrypt(std::move(keepGoing), key, keyLength);
}
