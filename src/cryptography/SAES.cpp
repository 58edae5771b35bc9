#include "SAES.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "kernel/Global.h"

namespace {

constexpr int Block = 16;
constexpr int HeaderSize = 18;
constexpr int CheckSize = 4;
// Bytes per read, EVP call and write, a multiple of Block. Measured with
// CSAESBuffer: 16 KiB keeps both buffers in the cache and is as fast as
// 64 KiB; 256 KiB buffers cost an mmap per blob. The continue test is polled
// once per piece.
constexpr int SaesChunk = 16 * 1024;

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

// The cipher classes below have external linkage because the friend classes
// of CSAES hold them as members; their names are unique to this file.

// The AES ciphers, fetched from the provider once: an implicit fetch on
// every key set-up costs more than a small blob's encryption.
class CSaesCiphers
{
public:
    CSaesCiphers()
    {
        const char *names[2][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}};
        for (int mode = 0; mode < 2; ++mode) {
            for (int size = 0; size < 3; ++size)
                m_Fetched[mode][size] = EVP_CIPHER_fetch(nullptr, names[mode][size], nullptr);
        }
    }
    ~CSaesCiphers()
    {
        for (auto &mode : m_Fetched) {
            for (EVP_CIPHER *cipher : mode)
                EVP_CIPHER_free(cipher);
        }
    }

    // Null for a key length that is not 16, 24 or 32 bytes.
    const EVP_CIPHER *cipher(int keyLength, bool cbc) const
    {
        const int size = keyLength == 16 ? 0 : keyLength == 24 ? 1 : keyLength == 32 ? 2 : -1;
        if (size < 0)
            return nullptr;
        if (const EVP_CIPHER *fetched = m_Fetched[cbc ? 1 : 0][size])
            return fetched;
        static const EVP_CIPHER *(*const builtIn[2][3])() = {
            {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
            {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc}};
        return builtIn[cbc ? 1 : 0][size]();
    }

private:
    EVP_CIPHER *m_Fetched[2][3] = {};
};

static const CSaesCiphers &saesCiphers()
{
    static const CSaesCiphers ciphers;
    return ciphers;
}

const unsigned char s_SaesZeroBlock[Block] = {};

// One key set-up for one direction. In CBC mode run() continues the chain
// over whole runs of blocks (the chain is the IV set last, then the last
// cipher block); one() works on a single block on its own in either mode.
class CSaesCipher
{
public:
    CSaesCipher() = default;
    CSaesCipher(const CSaesCipher &) = delete;
    CSaesCipher &operator=(const CSaesCipher &) = delete;
    ~CSaesCipher() { EVP_CIPHER_CTX_free(m_Context); }

    bool init(const unsigned char *key, int length, bool encrypt, bool cbc)
    {
        const EVP_CIPHER *cipher = saesCiphers().cipher(length, cbc);
        if (!cipher || !key)
            return false;
        m_Cbc = cbc;
        if (!m_Context)
            m_Context = EVP_CIPHER_CTX_new();
        return m_Context
            && EVP_CipherInit_ex(m_Context, cipher, nullptr, key, cbc ? s_SaesZeroBlock : nullptr,
                   encrypt ? 1 : 0)
            == 1
            && EVP_CIPHER_CTX_set_padding(m_Context, 0) == 1;
    }

    // length: a multiple of Block.
    bool run(const unsigned char *in, unsigned char *out, int length)
    {
        int done = 0;
        return length == 0
            || (EVP_CipherUpdate(m_Context, out, &done, in, length) == 1 && done == length);
    }

    bool setChain(const unsigned char *iv)
    {
        return !m_Cbc || EVP_CipherInit_ex(m_Context, nullptr, nullptr, nullptr, iv, -1) == 1;
    }

    bool one(const unsigned char *in, unsigned char *out)
    {
        return setChain(s_SaesZeroBlock) && run(in, out, Block);
    }

private:
    EVP_CIPHER_CTX *m_Context = nullptr;
    bool m_Cbc = false;
};

// One encryption run: reads the plain stream S (message, then check bytes)
// in pieces of SaesChunk bytes and writes the blob. Version 2 runs whole
// pieces through EVP's CBC; only the short form and a stolen last block
// take single blocks. The last cipher block of every piece is held back,
// since stealing puts it behind Z.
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
        if (!m_Cipher.init(key, keyLength, true, m_Version == 2))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        CSAES::aes_fillrand(m_IV, Block);
        if (m_Version == 1)
            std::memcpy(m_Check, m_IV, CheckSize);
        m_Header[0] = static_cast<unsigned char>(m_Version);
        m_Header[1] = m_Version == 2 ? static_cast<unsigned char>(type) : 0;

        m_Plain.reset(new (std::nothrow) unsigned char[SaesChunk + 2 * Block]);
        m_Out.reset(new (std::nothrow) unsigned char[SaesChunk + 4 * Block]);
        if (!m_Plain || !m_Out)
            return m_Engine->fail(CSAES::ErrNoMemory);
        const int n = fill();
        if (n < 0)
            return false;
        return m_Ended && n < Block ? shortForm(m_Plain.get(), n) : longForm(n, key, keyLength);
    }

private:
    // Reads the next piece of S into m_Plain: a read that delivers fewer
    // bytes than asked ends the message, and the check bytes follow it.
    int fill()
    {
        int error = 0;
        const int got = m_Engine->aes_read_block(m_Plain.get(), SaesChunk, &error);
        if (got < 0) {
            m_Engine->fail(error);
            return -1;
        }
        KM_ASSERT(got <= SaesChunk);
        const int n = std::min(got, SaesChunk);
        if (m_Version == 2)
            m_Crc = crc32(m_Crc, m_Plain.get(), static_cast<uInt>(n));
        if (n == SaesChunk)
            return n;
        m_Ended = true;
        if (m_Version == 2) {
            for (int i = 0; i < CheckSize; ++i)
                m_Check[i] = static_cast<unsigned char>(m_Crc >> (8 * i));
        }
        std::memcpy(m_Plain.get() + n, m_Check, CheckSize);
        return n + CheckSize;
    }

    bool put(const unsigned char *data, int length)
    {
        if (length <= 0)
            return true;
        int error = 0;
        const int taken
            = m_Engine->aes_write_block(const_cast<unsigned char *>(data), length, &error);
        if (taken < 0)
            return m_Engine->fail(error);
        if (taken < length)
            return m_Engine->fail(CSAES::ErrShortWrite);
        return true;
    }

    bool encryptOne(const unsigned char *in, unsigned char *out)
    {
        return m_Cipher.one(in, out) || m_Engine->fail(CSAES::ErrInvalidKey);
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
        if (!encryptOne(a, x))
            return false;
        std::memcpy(b, m_IV, static_cast<size_t>(n));
        std::memcpy(b + n, x, static_cast<size_t>(Block - n));
        std::memcpy(out, m_Header, 2);
        if (!encryptOne(b, out + 2))
            return false;
        if (m_Version == 2)
            std::memcpy(out + HeaderSize, x + Block - n, static_cast<size_t>(n));
        else
            xorInto(out + HeaderSize, x + Block - n, m_IV, n);
        return put(out, HeaderSize + n);
    }

    // Whole blocks of S into cipher blocks, continuing the chain.
    // Version 2: C0 = IV, Ci = E(Pi ^ Ci-1). Version 1: T1 = IV,
    // Ci = E(Pi) ^ Ti, Ti+1 = Ti ^ Pi.
    bool transform(const unsigned char *in, unsigned char *out, int length)
    {
        if (!m_Cipher.run(in, out, length))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        if (m_Version == 2 || length == 0)
            return true;
        // Eight bytes at a time: a byte loop here cost more than the cipher.
        std::memcpy(m_LastE, out + length - Block, Block);
        std::uint64_t t[2];
        std::memcpy(t, m_T, Block);
        for (int i = 0; i < length; i += Block) {
            std::uint64_t e[2], p[2];
            std::memcpy(e, out + i, Block);
            std::memcpy(p, in + i, Block);
            e[0] ^= t[0];
            e[1] ^= t[1];
            std::memcpy(out + i, e, Block);
            t[0] ^= p[0];
            t[1] ^= p[1];
        }
        std::memcpy(m_T, t, Block);
        return true;
    }

    // Z for a partial last block Pm of r bytes, the cipher chain standing
    // at Cm-1. Version 2: E((Pm ^ Cm-1[0..r-1]) | Cm-1[r..15]), which is the
    // next CBC block of Pm padded with zeros. Version 1:
    // E((Pm ^ Tm[0..r-1]) | E(Pm-1)[r..15]).
    bool stolen(const unsigned char *pm, int r, unsigned char *z)
    {
        unsigned char zin[Block];
        if (m_Version == 2) {
            std::memcpy(zin, pm, static_cast<size_t>(r));
            std::memset(zin + r, 0, static_cast<size_t>(Block - r));
            return m_Cipher.run(zin, z, Block) || m_Engine->fail(CSAES::ErrInvalidKey);
        }
        xorInto(zin, pm, m_T, r);
        std::memcpy(zin + r, m_LastE + r, static_cast<size_t>(Block - r));
        return encryptOne(zin, z);
    }

    // A partial last block Pm of r bytes steals from Cm-1: the output ends
    // with Z, then Cm-1[0..r-1].
    bool longForm(int n, const unsigned char *key, int keyLength)
    {
        unsigned char head[HeaderSize], check[Block];
        std::memcpy(head, m_Header, 2);
        if (!encryptOne(m_IV, head + 2))
            return false;
        // The IV block must come back, or the key schedule is unusable.
        CSaesCipher verify;
        if (!verify.init(key, keyLength, false, false) || !verify.one(head + 2, check))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        if (std::memcmp(check, m_IV, Block) != 0)
            return m_Engine->fail(CSAES::ErrCorruption);
        if (!put(head, HeaderSize))
            return false;
        if (m_Version == 2) {
            if (!m_Cipher.setChain(m_IV))
                return m_Engine->fail(CSAES::ErrInvalidKey);
        } else {
            std::memcpy(m_T, m_IV, Block);
        }

        // m_Out: one held-back cipher block, then the blocks of this piece.
        unsigned char *out = m_Out.get();
        bool held = false;
        for (;;) {
            if (!m_KeepGoing())
                return m_Engine->fail(CSAES::ErrNotRunnable);
            const int full = n / Block * Block;
            const int r = n - full;
            if (!transform(m_Plain.get(), out + Block, full))
                return false;
            unsigned char *first = held ? out : out + Block;
            // The last cipher block so far: Cm-1 if S ends in this piece.
            unsigned char *last = out + full;
            if (!m_Ended) {
                if (!put(first, static_cast<int>(last - first)))
                    return false;
                std::memcpy(out, last, Block);
                held = true;
                n = fill();
                if (n < 0)
                    return false;
                continue;
            }
            if (r == 0)
                return put(first, static_cast<int>(last + Block - first));
            unsigned char cm1[Block];
            std::memcpy(cm1, last, Block);
            if (!stolen(m_Plain.get() + full, r, last))
                return false;
            std::memcpy(last + Block, cm1, static_cast<size_t>(r));
            return put(first, static_cast<int>(last + Block + r - first));
        }
    }

    CSAES *m_Engine;
    const int m_Version;
    std::function<bool()> m_KeepGoing;
    CSaesCipher m_Cipher;
    std::unique_ptr<unsigned char[]> m_Plain;
    std::unique_ptr<unsigned char[]> m_Out;
    unsigned char m_IV[Block];
    unsigned char m_Header[2];
    unsigned char m_Check[CheckSize];
    // Version 1: the running whitening Ti and E(Pi) of the last block.
    unsigned char m_T[Block];
    unsigned char m_LastE[Block];
    uLong m_Crc = crc32(0L, Z_NULL, 0);
    bool m_Ended = false;
};

// One decryption run: reads the blob in pieces and writes the plain message,
// always holding back the last 4 bytes seen, which must be the check value.
// The last 16 cipher bytes of every piece wait for the next one, since they
// may be the stolen block Z.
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
        unsigned char h[Block];
        if (!m_Cipher.init(key, keyLength, false, m_Version == 2) || !m_Cipher.one(head + 2, h))
            return m_Engine->fail(CSAES::ErrInvalidKey);
        m_In.reset(new (std::nothrow) unsigned char[Block + SaesChunk]);
        m_Plain.reset(new (std::nothrow) unsigned char[CheckSize + SaesChunk + 2 * Block]);
        if (!m_In || !m_Plain)
            return m_Engine->fail(CSAES::ErrNoMemory);
        const int n = fill();
        if (n < 0)
            return false;
        if (m_Ended && n < Block) {
            if (!shortForm(h, m_In.get() + Block, n))
                return false;
        } else {
            std::memcpy(m_IV, h, Block);
            if (!longForm(n))
                return false;
        }
        return finish();
    }

private:
    // Reads the next piece behind the held-back block; fewer bytes than
    // asked end the blob.
    int fill()
    {
        int error = 0;
        const int got = m_Engine->aes_read_block(m_In.get() + Block, SaesChunk, &error);
        if (got < 0) {
            m_Engine->fail(error);
            return -1;
        }
        KM_ASSERT(got <= SaesChunk);
        const int n = std::min(got, SaesChunk);
        if (n < SaesChunk)
            m_Ended = true;
        return n;
    }

    bool decryptOne(const unsigned char *in, unsigned char *out)
    {
        return m_Cipher.one(in, out) || m_Engine->fail(CSAES::ErrInvalidKey);
    }

    // The plain bytes that follow those held back.
    unsigned char *plainSpace() { return m_Plain.get() + CheckSize; }

    // Hands on all but the last 4 bytes seen so far, of which the held ones
    // lie right before plainSpace() and length new ones in it.
    bool handOn(int length)
    {
        unsigned char *all = plainSpace() - m_HeldCount;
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
        std::memmove(plainSpace() - m_HeldCount, all + out, static_cast<size_t>(m_HeldCount));
        return true;
    }

    bool shortForm(const unsigned char *h, const unsigned char *tail, int n)
    {
        // h = IV[0..n-1] | X[0..15-n]; the tail completes X.
        unsigned char x[Block], dx[Block];
        std::memcpy(x, h + n, static_cast<size_t>(Block - n));
        if (m_Version == 2)
            std::memcpy(x + Block - n, tail, static_cast<size_t>(n));
        else
            xorInto(x + Block - n, tail, h, n);
        if (!decryptOne(x, dx))
            return false;
        // dx = IV[n..15] | S (masked with IV[0..n-1] in version 2)
        std::memcpy(m_IV, h, static_cast<size_t>(n));
        std::memcpy(m_IV + n, dx, static_cast<size_t>(Block - n));
        if (m_Version == 2)
            xorInto(plainSpace(), dx + Block - n, h, n);
        else
            std::memcpy(plainSpace(), dx + Block - n, static_cast<size_t>(n));
        return handOn(n);
    }

    // Whole cipher blocks into plainSpace(), continuing the chain
    // (version 2: Pi = D(Ci) ^ Ci-1; version 1: Pi = D(Ci ^ Ti),
    // Ti+1 = Ti ^ Pi, one block after the other), then handed on.
    bool transform(const unsigned char *in, int length)
    {
        if (length == 0)
            return true;
        unsigned char *out = plainSpace();
        if (m_Version == 2) {
            if (!m_Cipher.run(in, out, length))
                return m_Engine->fail(CSAES::ErrInvalidKey);
            std::memcpy(m_Chain, in + length - Block, Block);
        } else {
            unsigned char x[Block];
            for (int i = 0; i < length; i += Block) {
                xorInto(x, in + i, m_T, Block);
                if (!decryptOne(x, out + i))
                    return false;
                xorInto(m_T, m_T, out + i, Block);
            }
        }
        return handOn(length);
    }

    bool longForm(int n)
    {
        if (m_Version == 2) {
            std::memcpy(m_Chain, m_IV, Block);
            if (!m_Cipher.setChain(m_IV))
                return m_Engine->fail(CSAES::ErrInvalidKey);
        } else {
            std::memcpy(m_T, m_IV, Block);
        }
        // m_In: one held-back cipher block, then the bytes of this piece.
        unsigned char *in = m_In.get();
        bool held = false;
        for (;;) {
            if (!m_KeepGoing())
                return m_Engine->fail(CSAES::ErrNotRunnable);
            unsigned char *first = held ? in : in + Block;
            const int length = static_cast<int>(in + Block + n - first);
            if (!m_Ended) {
                if (!transform(first, length - Block))
                    return false;
                std::memmove(in, first + length - Block, Block);
                held = true;
                n = fill();
                if (n < 0)
                    return false;
                continue;
            }
            const int r = length % Block;
            if (r == 0)
                return transform(first, length);
            const int full = length - Block - r;
            return transform(first, full) && stolenBlocks(first + full, first + full + Block, r);
        }
    }

    // z is Z, tail holds Cm-1[0..r-1].
    bool stolenBlocks(const unsigned char *z, const unsigned char *tail, int r)
    {
        unsigned char dz[Block], previous[Block];
        unsigned char *p = plainSpace();
        unsigned char *last = p + Block;
        if (!decryptOne(z, dz))
            return false;
        if (m_Version == 2) {
            // dz = (Pm ^ Cm-1[0..r-1]) | Cm-1[r..15]
            std::memcpy(previous, tail, static_cast<size_t>(r));
            std::memcpy(previous + r, dz + r, static_cast<size_t>(Block - r));
            if (!m_Cipher.setChain(m_Chain) || !m_Cipher.run(previous, p, Block))
                return m_Engine->fail(CSAES::ErrInvalidKey);
            xorInto(last, dz, previous, r);
        } else {
            // dz = (Pm ^ Tm[0..r-1]) | E(Pm-1)[r..15]; Cm-1 = E(Pm-1) ^ Tm-1
            xorInto(previous, tail, m_T, r);
            std::memcpy(previous + r, dz + r, static_cast<size_t>(Block - r));
            if (!decryptOne(previous, p))
                return false;
            xorInto(m_T, m_T, p, Block);
            xorInto(last, dz, m_T, r);
        }
        return handOn(Block + r);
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
        if (std::memcmp(expected, plainSpace() - CheckSize, CheckSize) != 0)
            return m_Engine->fail(CSAES::ErrCorruption);
        return true;
    }

    CSAES *m_Engine;
    std::function<bool()> m_KeepGoing;
    CSaesCipher m_Cipher;
    std::unique_ptr<unsigned char[]> m_In;
    std::unique_ptr<unsigned char[]> m_Plain;
    int m_Version = 0;
    bool m_Ended = false;
    unsigned char m_IV[Block];
    // Version 2: the last cipher block decrypted; version 1: the whitening Ti.
    unsigned char m_Chain[Block];
    unsigned char m_T[Block];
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
    // The short form, version 1, output that does not fit and calls the
    // checks refuse take the streaming path.
    if (version == 2 && keepGoing && type != CT_Legacy && m_InLen + CheckSize >= Block
        && m_OutCap - m_InLen >= Overhead)
        return encryptInPlace(keepGoing, type, key, keyLength);
    return aes_encrypt(std::move(keepGoing), version, type, key, keyLength);
}

bool CSAESBuffer::aes_decrypt_data(std::function<bool()> keepGoing, const unsigned char *key,
    int keyLength, const unsigned char *source, int sourceLength, unsigned char *destination,
    int capacity)
{
    setBuffers(source, sourceLength, destination, capacity);
    if (keepGoing && m_InLen - HeaderSize >= Block && m_In[0] == 2
        && m_OutCap >= m_InLen - Overhead)
        return decryptInPlace(keepGoing, key, keyLength);
    return aes_decrypt(std::move(keepGoing), key, keyLength);
}

namespace {

// Where the piece that starts at `position` ends. The streaming path reads
// the message (or the cipher stream) in pieces of SaesChunk and polls before
// each, the last one shorter, perhaps empty; the in-place path polls at the
// same points.
int saesPieceEnd(int position, int length)
{
    return std::min(length, position + SaesChunk);
}

} // namespace

bool CSAESBuffer::encryptInPlace(
    const std::function<bool()> &keepGoing, CryptType type, const unsigned char *key, int keyLength)
{
    // Blob: header | E(IV) | S as CBC-CS2, where S = M | CRC-32(M), LSB first.
    // The whole blocks of M go from m_In to m_Out in place; the last bytes
    // of M with the check bytes (4 to 19 bytes) go through a small buffer.
    const bool encode = true;
    CSaesCipher cipher;
    if (!cipher.init(key, keyLength, true, true)) {
        aes_set_error(ErrInvalidKey, nullptr, encode);
        return false;
    }
    unsigned char iv[Block];
    CSAES::aes_fillrand(iv, Block);
    unsigned char *out = m_Out;
    out[0] = 2;
    out[1] = static_cast<unsigned char>(type);
    unsigned char check[Block];
    CSaesCipher verify;
    if (!cipher.one(iv, out + 2) || !verify.init(key, keyLength, false, false)
        || !verify.one(out + 2, check)) {
        aes_set_error(ErrInvalidKey, nullptr, encode);
        return false;
    }
    // The IV block must come back, or the key schedule is unusable.
    if (std::memcmp(check, iv, Block) != 0) {
        aes_set_error(ErrCorruption, nullptr, encode);
        return false;
    }
    m_OutPos = HeaderSize;
    if (!cipher.setChain(iv)) {
        aes_set_error(ErrInvalidKey, nullptr, encode);
        return false;
    }

    const int m = m_InLen;
    const int whole = m / Block * Block;
    unsigned char *stream = out + HeaderSize;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int position = 0;; position += SaesChunk) {
        if (!keepGoing()) {
            aes_set_error(ErrNotRunnable, nullptr, encode);
            return false;
        }
        const int end = saesPieceEnd(position, m);
        crc = crc32(crc, m_In + position, static_cast<uInt>(end - position));
        const int blocks = std::min(end, whole) - position;
        if (blocks > 0 && !cipher.run(m_In + position, stream + position, blocks)) {
            aes_set_error(ErrInvalidKey, nullptr, encode);
            return false;
        }
        m_InPos = end;
        m_OutPos = HeaderSize + position + std::max(0, blocks);
        if (end - position < SaesChunk)
            break;
    }

    // The tail of S: the last bytes of M, then the check bytes.
    unsigned char tail[2 * Block];
    const int rest = m - whole;
    std::memcpy(tail, m_In + whole, static_cast<size_t>(rest));
    for (int i = 0; i < CheckSize; ++i)
        tail[rest + i] = static_cast<unsigned char>(crc >> (8 * i));
    const int tailLength = rest + CheckSize;
    const int tailWhole = tailLength / Block * Block;
    const int r = tailLength - tailWhole;
    if (tailWhole > 0 && !cipher.run(tail, stream + whole, tailWhole)) {
        aes_set_error(ErrInvalidKey, nullptr, encode);
        return false;
    }
    if (r > 0) {
        // Stealing: Z = E((Pm | zeros) ^ Cm-1) takes the place of Cm-1, whose
        // first r bytes end the blob.
        unsigned char *last = stream + whole + tailWhole - Block;
        unsigned char cm1[Block], zin[Block];
        std::memcpy(cm1, last, Block);
        std::memcpy(zin, tail + tailWhole, static_cast<size_t>(r));
        std::memset(zin + r, 0, static_cast<size_t>(Block - r));
        if (!cipher.run(zin, last, Block)) {
            aes_set_error(ErrInvalidKey, nullptr, encode);
            return false;
        }
        std::memcpy(last + Block, cm1, static_cast<size_t>(r));
    }
    m_OutPos = HeaderSize + m + CheckSize;
    return true;
}

bool CSAESBuffer::decryptInPlace(
    const std::function<bool()> &keepGoing, const unsigned char *key, int keyLength)
{
    // The cipher stream C of n bytes follows the header; the message M is its
    // first n - 4 plain bytes. Whole blocks whose plain bytes lie in M (and
    // that are not the stolen pair) go from m_In to m_Out in place; the last
    // 16 bytes, or the stolen pair Z | Cm-1[0..r-1], through a small buffer.
    const bool encode = false;
    CSaesCipher cipher;
    unsigned char iv[Block];
    if (!cipher.init(key, keyLength, false, true) || !cipher.one(m_In + 2, iv)
        || !cipher.setChain(iv)) {
        aes_set_error(ErrInvalidKey, nullptr, encode);
        return false;
    }
    const unsigned char *stream = m_In + HeaderSize;
    const int n = m_InLen - HeaderSize;
    const int m = n - CheckSize;
    const int r = n % Block;
    const int direct = r == 0 ? n - Block : n - Block - r;
    uLong crc = crc32(0L, Z_NULL, 0);
    m_InPos = HeaderSize;
    for (int position = 0;; position += SaesChunk) {
        if (!keepGoing()) {
            aes_set_error(ErrNotRunnable, nullptr, encode);
            return false;
        }
        const int end = saesPieceEnd(position, n);
        const int blocks = std::min(end, direct) - position;
        if (blocks > 0) {
            if (!cipher.run(stream + position, m_Out + position, blocks)) {
                aes_set_error(ErrInvalidKey, nullptr, encode);
                return false;
            }
            crc = crc32(crc, m_Out + position, static_cast<uInt>(blocks));
            m_OutPos = position + blocks;
        }
        m_InPos = HeaderSize + end;
        if (end - position < SaesChunk)
            break;
    }

    // The plain tail: 16 bytes, or Pm-1 | Pm of 16 + r bytes.
    unsigned char plain[2 * Block];
    if (r == 0) {
        if (!cipher.run(stream + direct, plain, Block)) {
            aes_set_error(ErrInvalidKey, nullptr, encode);
            return false;
        }
    } else {
        // dz = D(Z) = (Pm ^ Cm-1[0..r-1]) | Cm-1[r..15]; Pm-1 = D(Cm-1) ^ Cm-2.
        const unsigned char *z = stream + direct;
        const unsigned char *tail = z + Block;
        unsigned char dz[Block], previous[Block];
        const unsigned char *chain = direct > 0 ? stream + direct - Block : iv;
        if (!cipher.one(z, dz)) {
            aes_set_error(ErrInvalidKey, nullptr, encode);
            return false;
        }
        std::memcpy(previous, tail, static_cast<size_t>(r));
        std::memcpy(previous + r, dz + r, static_cast<size_t>(Block - r));
        if (!cipher.setChain(chain) || !cipher.run(previous, plain, Block)) {
            aes_set_error(ErrInvalidKey, nullptr, encode);
            return false;
        }
        xorInto(plain + Block, dz, previous, r);
    }
    const int plainTail = m - direct;
    std::memcpy(m_Out + direct, plain, static_cast<size_t>(plainTail));
    crc = crc32(crc, plain, static_cast<uInt>(plainTail));
    m_OutPos = m;
    unsigned char expected[CheckSize];
    for (int i = 0; i < CheckSize; ++i)
        expected[i] = static_cast<unsigned char>(crc >> (8 * i));
    if (std::memcmp(expected, plain + plainTail, CheckSize) != 0) {
        aes_set_error(ErrCorruption, nullptr, encode);
        return false;
    }
    return true;
}
