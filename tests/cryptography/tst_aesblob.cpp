/*
 * Tests the engine that turns a message into an AES blob and back: a version byte, a key-kind
 * byte, one 16-byte block, then the message bytes and a 4-byte check value in encrypted form. With
 * the random source replaced by a fixed one the IV is known, so blobs can be compared with stored
 * vectors, with plain CBC and with referenceBlob(), which builds them from single ECB blocks. The
 * helpers encrypt() and decrypt() run the in-memory engine and gather status, error and bytes in a
 * Result, while two small subclasses feed the engine through its read and write calls. The random
 * source is shared by the whole process and must be seeded before the first blob is made.
 */
#include <cstdlib>
#include <cstring>

#include <QProcess>
#include <QtTest>

#include <openssl/evp.h>
#include <zlib.h>

#include "cryptography/SAES.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// IVs of a0 a1 ... af, so blobs can be compared with fixed vectors.
void fixedSource(unsigned char *buffer, int length)
{
    // The mask repeats the pattern every 16 bytes: byte 15 is af and byte 16 is a0 again.
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(0xa0 + (i & 15));
}

// Gives 01 02 03 04 and so on. As no two neighbouring bytes are equal, the order in which a number
// is put together shows in its value.
void countingSource(unsigned char *buffer, int length)
{
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(i + 1);
}

// The IV the engine draws while fixedSource is installed.
QByteArray fixedIV()
{
    QByteArray iv(16, 0);
    fixedSource(reinterpret_cast<unsigned char *>(iv.data()), 16);
    return iv;
}

// Restores the real generator when it leaves scope.
class CScopedRandomSource
{
public:
    // The source is set for all engines of the process, not for one object. Guards do not nest:
    // the destructor goes back to the real generator, not to the source that was set before.
    explicit CScopedRandomSource(void (*source)(unsigned char *, int))
    {
        CSAES::setRandomSourceForTesting(source);
    }
    ~CScopedRandomSource() { CSAES::setRandomSourceForTesting(nullptr); }
};

// Also used with lengths that AES does not know, such as 0, 15, 20 and 33, to provoke the
// invalid-key error.
QByteArray keyOf(int length)
{
    QByteArray key(length, 0);
    for (int i = 0; i < length; ++i)
        key[i] = static_cast<char>(i);
    return key;
}

// Starts 3, 10, 17. Since 7 is odd, the values repeat only after 256 bytes, so neighbouring
// 16-byte blocks differ and a swapped or repeated block changes the comparison.
QByteArray message(int n)
{
    QByteArray m(n, 0);
    for (int i = 0; i < n; ++i)
        m[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return m;
}

// The pointer belongs to the array and holds only while that array lives unchanged. A temporary is
// good until the end of the full expression, which is enough for a call argument.
const unsigned char *u(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

bool always()
{
    return true;
}

// After a failed decrypt(), bytes can still be filled: it holds what was written before the
// failure was found.
struct Result
{
    bool ok = false;
    int code = 0;
    QByteArray message;
    QByteArray bytes;
};

Result encrypt(int version, CSAES::CryptType type, const QByteArray &key, const QByteArray &plain,
    std::function<bool()> keepGoing = always)
{
    CSAESBuffer engine;
    unsigned char *out = nullptr;
    Result r;
    const int n = engine.aes_encrypt_data(
        keepGoing, version, type, u(key), key.size(), u(plain), plain.size(), &out);
    // The allocating call returns the blob's length, or a negative number on failure.
    r.ok = n >= 0;
    if (out) {
        r.bytes = QByteArray(reinterpret_cast<const char *>(out), n);
        // The buffer must have a zero byte after the blob's last byte. If it does not, the result
        // counts as failed even though the engine reported success.
        if (r.ok && out[n] != 0)
            r.ok = false;
        // The engine hands over a buffer from malloc, which the caller has to free.
        std::free(out);
    }
    char *text = nullptr;
    engine.aes_get_error(&r.code, &text);
    // Assigning the text to a QByteArray copies it, so it outlives the engine, which ends with
    // this function.
    r.message = text;
    return r;
}

// Decrypts into a buffer of the blob's size, so that bytes written before a
// failure are visible.
Result decrypt(
    const QByteArray &key, const QByteArray &blob, std::function<bool()> keepGoing = always)
{
    CSAESBuffer engine;
    // The extra byte keeps the buffer from being empty when the blob is. A message is 22 bytes
    // shorter than its blob, so it fits in any case.
    QByteArray out(blob.size() + 1, 0);
    Result r;
    r.ok = engine.aes_decrypt_data(keepGoing, u(key), key.size(), u(blob), blob.size(),
        reinterpret_cast<unsigned char *>(out.data()), out.size());
    // The engine's own count is used even when the call failed; wrongKey() needs it to see how
    // much was written.
    r.bytes = out.left(engine.outputLength());
    char *text = nullptr;
    engine.aes_get_error(&r.code, &text);
    r.message = text;
    return r;
}

// Runs one cipher over whole blocks. The input has to be a multiple of 16 bytes, because padding
// is off and a partial block would make the final step fail. An empty iv means the mode takes
// none, as with ECB.
QByteArray evp(const EVP_CIPHER *cipher, bool encrypting, const QByteArray &key,
    const QByteArray &iv, const QByteArray &in)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    QByteArray out(in.size() + 16, 0);
    int n = 0;
    int m = 0;
    EVP_CipherInit_ex(context, cipher, nullptr, u(key), iv.isEmpty() ? nullptr : u(iv), encrypting);
    // Has to follow the initialisation. With padding left on, encrypting 16 bytes would give 32.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, reinterpret_cast<unsigned char *>(out.data()), &n, u(in), in.size());
    EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(context);
    return out.left(n + m);
}

QByteArray crcBytes(const QByteArray &data)
{
    // The inner call returns zlib's starting value. An empty message has the CRC 0 and so gives
    // four zero bytes.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), u(data), static_cast<uInt>(data.size()));
    QByteArray out(4, 0);
    // The lowest byte goes first: a CRC of 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return out;
}

// Combines the first n bytes only; both arrays must have at least that many.
QByteArray xorBytes(const QByteArray &a, const QByteArray &b, int n)
{
    QByteArray out(n, 0);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(a.at(i) ^ b.at(i));
    return out;
}

// The blob of the message, built one block at a time through EVP's ECB mode
// from the format's block rules; an independent path to compare the engine
// against.
QByteArray referenceBlob(
    int version, const QByteArray &key, const QByteArray &iv, const QByteArray &message)
{
    // Any length other than 16 or 24 is taken as AES-256, so callers must pass one of the three
    // valid key lengths.
    const EVP_CIPHER *ecb = key.size() == 16 ? EVP_aes_128_ecb()
        : key.size() == 24                   ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    const auto e = [&](const QByteArray &block) { return evp(ecb, true, key, QByteArray(), block); };
    // The stream is the message with its check value, so n is never below 4, even for an empty
    // message.
    const QByteArray s = message + (version == 2 ? crcBytes(message) : iv.left(4));
    // The second byte is always 0 here, so the result matches only blobs made with CT_Default.
    QByteArray blob(1, static_cast<char>(version));
    blob.append('\0');
    const int n = s.size();
    if (n < 16) {
        // The short form encrypts twice with overlap. For 5 message bytes n is 9: x is the
        // encryption of the last 7 IV bytes and the 9 stream bytes, the first 16 output bytes
        // encrypt the first 9 IV bytes and 7 bytes of x, and the other 9 bytes of x follow. That
        // makes 2 + 16 + 9 = 27 bytes, again 22 more than the message.
        const QByteArray x = e(iv.mid(n) + (version == 2 ? xorBytes(s, iv, n) : s));
        blob += e(iv.left(n) + x.left(16 - n));
        return blob + (version == 2 ? x.right(n) : xorBytes(x.right(n), iv, n));
    }
    blob += e(iv);
    // Each version keeps its own running value: version 2 the previous cipher block in chain,
    // version 1 in t the XOR of the IV and all plain blocks so far.
    QByteArray chain = iv;
    QByteArray t = iv;
    QByteArray lastE;
    QList<QByteArray> blocks;
    const int full = n / 16 * 16;
    for (int i = 0; i < full; i += 16) {
        const QByteArray p = s.mid(i, 16);
        if (version == 2) {
            chain = e(xorBytes(p, chain, 16));
            blocks << chain;
        } else {
            // Version 1 XORs the encrypted block with t as it was before this block, so t may only
            // be updated afterwards. lastE is kept from before that XOR, because a partial last
            // block borrows from it.
            lastE = e(p);
            blocks << xorBytes(lastE, t, 16);
            t = xorBytes(t, p, 16);
        }
    }
    const int r = n - full;
    // A partial block of r bytes is filled up to 16 from the block before it and encrypted, and
    // the result takes that block's place. Of the replaced block only the first r bytes follow.
    // For a 13-byte message n is 17 and r is 1, so 16 + 1 bytes come after the encrypted IV and
    // the blob has 35 bytes.
    if (r > 0) {
        const QByteArray pm = s.mid(full);
        // There is at least one full block to take, since streams shorter than 16 bytes have
        // returned above.
        const QByteArray cm1 = blocks.takeLast();
        const QByteArray z = version == 2 ? e(xorBytes(pm, cm1, r) + cm1.mid(r))
                                          : e(xorBytes(pm, t, r) + lastE.mid(r));
        blocks << z << cm1.left(r);
    }
    for (const QByteArray &block : qAsConst(blocks))
        blob += block;
    return blob;
}

// An engine whose reader or writer fails with an error number.
class CFailingEngine : public CSAES
{
public:
    QByteArray input;
    int position = 0;
    // 0 means no failure. Any other value is handed to the engine as the error number, and the
    // call returns -1.
    int failReadWith = 0;
    int failWriteWith = 0;

    int aes_read_block(unsigned char *buffer, int length, int *error) override
    {
        if (failReadWith) {
            *error = failReadWith;
            return -1;
        }
        // At the end of the input this gives 0 bytes, which tells the engine that nothing more
        // will come.
        const int n = qMin(length, input.size() - position);
        std::memcpy(buffer, input.constData() + position, static_cast<size_t>(n));
        position += n;
        return n;
    }
    int aes_write_block(unsigned char *, int length, int *error) override
    {
        if (failWriteWith) {
            *error = failWriteWith;
            return -1;
        }
        // The bytes are dropped but reported as written, so only the set error can make writing
        // fail.
        return length;
    }
};

// The engine over memory through its read and write calls only, as device
// engines use it: blocks go through the engine's own pieces.
class CStreamingEngine : public CSAES
{
public:
    QByteArray input;
    QByteArray output;
    int position = 0;

    int aes_read_block(unsigned char *buffer, int length, int *) override
    {
        const int n = qMin(length, input.size() - position);
        std::memcpy(buffer, input.constData() + position, static_cast<size_t>(n));
        position += n;
        return n;
    }
    int aes_write_block(unsigned char *buffer, int length, int *) override
    {
        // Bytes are only ever appended, so the output is right only if the engine writes its
        // pieces in order and never goes back.
        output.append(reinterpret_cast<const char *>(buffer), length);
        return length;
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot with the
// suffix _data first to fill the rows of its test.
class TestAesBlob : public QObject
{
    Q_OBJECT

private slots:
    // Has to run before any blob is made: drawing random bytes from an unseeded generator ends the
    // process, as unseededRandomEndsProcess() shows.
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    // Blobs from an independent implementation of the format with the IV
    // a0..af, the key 00 01 02 ..., and message bytes (7 i + 3) mod 256.
    void knownBlobs_data()
    {
        // The sizes sit at the edges of the format. With the 4 check bytes, 11 gives 15 and stays
        // in the short form, 12, 28 and 44 give 16, 32 and 48 and fill whole blocks, 13 and 29
        // leave one byte over, and 100 leaves 8.
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("v1 aes-128 13 bytes")
            << 1 << 16 << 13
            << QByteArray::fromHex(
                   "01005e18d1fef61d087ec0a33ed734a7918fb06bf92f46eb28fdf63f375331d94781a6");
        QTest::newRow("v1 aes-192 13 bytes")
            << 1 << 24 << 13
            << QByteArray::fromHex(
                   "0100fec3d1e6cf6b44390890a54d8add8530b46dcedca93e57d9d11151e48f7a4cf409");
        QTest::newRow("v1 aes-256 0 bytes")
            << 1 << 32 << 0 << QByteArray::fromHex("0100e134cc59bcae211fcafaa1626a337aed897e1943");
        QTest::newRow("v1 aes-256 1 bytes")
            << 1 << 32 << 1
            << QByteArray::fromHex("0100685ff2669d698220289fcdb8452ac588cd103181c4");
        QTest::newRow("v1 aes-256 11 bytes")
            << 1 << 32 << 11
            << QByteArray::fromHex(
                   "0100b4d7d41ae7fe4ab84c90503d5f91acd7508eeda19748c5a6b8820e7e81e034");
        QTest::newRow("v1 aes-256 12 bytes")
            << 1 << 32 << 12
            << QByteArray::fromHex(
                   "0100dc9f01fd76b87c0d0f4be8850b0bece0c94568327e3a807329c407735d7390f6");
        QTest::newRow("v1 aes-256 13 bytes")
            << 1 << 32 << 13
            << QByteArray::fromHex(
                   "0100dc9f01fd76b87c0d0f4be8850b0bece0e24905ac66bbe8c881eef8b469bc949bed");
        QTest::newRow("v1 aes-256 28 bytes")
            << 1 << 32 << 28
            << QByteArray::fromHex("0100dc9f01fd76b87c0d0f4be8850b0bece00efa5b7e0e709984761d4505311"
                                   "a8acd5671670d48fe987150d082fab8be8730");
        QTest::newRow("v1 aes-256 29 bytes")
            << 1 << 32 << 29
            << QByteArray::fromHex("0100dc9f01fd76b87c0d0f4be8850b0bece00efa5b7e0e709984761d4505311"
                                   "a8acd9f14997b804a9deb8cfb0de0d136381485");
        QTest::newRow("v1 aes-256 44 bytes")
            << 1 << 32 << 44
            << QByteArray::fromHex(
                   "0100dc9f01fd76b87c0d0f4be8850b0bece00efa5b7e0e709984761d4505311a8acd6543036bdb7"
                   "a5fce1df9a421b146f4934dfd831adadec60b7a0815770129b7e1");
        QTest::newRow("v1 aes-256 100 bytes")
            << 1 << 32 << 100
            << QByteArray::fromHex("0100dc9f01fd76b87c0d0f4be8850b0bece00efa5b7e0e709984761d4505311"
                                   "a8acd6543036bdb7a5fce1df9a421b146f493f0872d435a4dd557b7a1c85827"
                                   "5774d7b4e659002fee318b5af464b441ae3d212b97f98552adf0721f45567a4"
                                   "fed2af1ee54d4c11ee2d7df07d4d5f6b121d15921bbfd062c8d83d0");
        QTest::newRow("v2 aes-128 13 bytes")
            << 2 << 16 << 13
            << QByteArray::fromHex(
                   "02015e18d1fef61d087ec0a33ed734a7918fa3a2f72e0cbf12983d141fdb532e5f746c");
        QTest::newRow("v2 aes-192 13 bytes")
            << 2 << 24 << 13
            << QByteArray::fromHex(
                   "0201fec3d1e6cf6b44390890a54d8add8530d403ef42b160942f6954a709a4d05aaee9");
        // Agrees with the version 1 blob of 0 bytes in the 16 bytes after the header. The CRC of
        // nothing is 0, and XORed with the IV it leaves the same four IV bytes that version 1 uses
        // as its check value. Only the tail differs, by an XOR with a0 a1 a2 a3: 29dfbbe0 becomes
        // 897e1943.
        QTest::newRow("v2 aes-256 0 bytes")
            << 2 << 32 << 0 << QByteArray::fromHex("0201e134cc59bcae211fcafaa1626a337aed29dfbbe0");
        QTest::newRow("v2 aes-256 1 bytes")
            << 2 << 32 << 1
            << QByteArray::fromHex("020137a5235d4203d6299661d1e211b1a9dbdc82cfc9f6");
        QTest::newRow("v2 aes-256 11 bytes")
            << 2 << 32 << 11
            << QByteArray::fromHex(
                   "0201733e77602934231a8605757647c4e210d755aab34ef8ace2657e5a75800a29");
        QTest::newRow("v2 aes-256 12 bytes")
            << 2 << 32 << 12
            << QByteArray::fromHex(
                   "0201dc9f01fd76b87c0d0f4be8850b0bece00cf992a01692e2c951f694142b10e171");
        QTest::newRow("v2 aes-256 13 bytes")
            << 2 << 32 << 13
            << QByteArray::fromHex(
                   "0201dc9f01fd76b87c0d0f4be8850b0bece0ea38ed867162f07314627f8fb79071897d");
        QTest::newRow("v2 aes-256 28 bytes")
            << 2 << 32 << 28
            << QByteArray::fromHex("0201dc9f01fd76b87c0d0f4be8850b0bece08f01886432ea03dc8854560b9e3"
                                   "0de0066536d1e67223460625270ffecc00cb5");
        QTest::newRow("v2 aes-256 29 bytes")
            << 2 << 32 << 29
            << QByteArray::fromHex("0201dc9f01fd76b87c0d0f4be8850b0bece08f01886432ea03dc8854560b9e3"
                                   "0de002cb0aa951579c849bb6a6e2ce45492dfb7");
        QTest::newRow("v2 aes-256 44 bytes")
            << 2 << 32 << 44
            << QByteArray::fromHex(
                   "0201dc9f01fd76b87c0d0f4be8850b0bece08f01886432ea03dc8854560b9e30de00cd5da46299b"
                   "12f132ca7e363235e52733f3cbbee06fd8eeeb07ce1da46ceac6a");
        QTest::newRow("v2 aes-256 100 bytes")
            << 2 << 32 << 100
            << QByteArray::fromHex("0201dc9f01fd76b87c0d0f4be8850b0bece08f01886432ea03dc8854560b9e3"
                                   "0de00cd5da46299b12f132ca7e363235e5273a40d70f47f17de6324bc3ccd73"
                                   "82970061364680244d9b431f7ec0c7245eddd21f02d67a5414b2215bbc0ca3a"
                                   "5291902652884ba9bba3b13efcf181c2a98ebc00c3b9c00bb1c0bb4");
    }

    void knownBlobs()
    {
        QFETCH(int, version);
        QFETCH(int, keyLength);
        QFETCH(int, size);
        QFETCH(QByteArray, expected);
        CScopedRandomSource source(fixedSource);
        // This key kind shows in the second byte of the version 2 vectors as 01, while version 1
        // writes 00 for it.
        const Result e
            = encrypt(version, CSAES::CT_HashedSuperPin, keyOf(keyLength), message(size));
        QVERIFY2(e.ok, e.message.constData());
        QCOMPARE(e.bytes.toHex(), expected.toHex());
        // Decrypts the stored vector and not the blob just made, so an error shared by both
        // directions cannot cancel itself out.
        const Result d = decrypt(keyOf(keyLength), expected);
        QVERIFY2(d.ok, d.message.constData());
        QCOMPARE(d.bytes, message(size));
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("version");
        for (int version : {1, 2})
            QTest::addRow("v%d", version) << version;
    }

    // Every size class: short form, full blocks, stealing, long streams.
    void roundTrip()
    {
        QFETCH(int, version);
        const QByteArray key = keyOf(32);
        QList<int> sizes;
        for (int n = 0; n <= 70; ++n)
            sizes << n;
        // With the check value these streams have 1004, 1008 and 65545 bytes; they leave 12, 0 and
        // 9 bytes after the last full block.
        sizes << 1000 << 1004 << 65536 + 5;
        for (int n : sizes) {
            const QByteArray plain = message(n);
            const Result e = encrypt(version, CSAES::CT_Default, key, plain);
            QVERIFY2(e.ok, e.message.constData());
            // The 22 bytes are 2 for the header, 16 for the first block and 4 for the check value,
            // in the short form as well as the long one.
            QCOMPARE(e.bytes.size(), n + 22);
            QCOMPARE(static_cast<int>(static_cast<unsigned char>(e.bytes[0])), version);
            const Result d = decrypt(key, e.bytes);
            QVERIFY2(d.ok, qPrintable(QString("size %1: %2").arg(n).arg(d.message.constData())));
            QCOMPARE(d.bytes, plain);
        }
    }

    // Sizes around every place where the engine's pieces begin and end:
    // single blocks, the 16 KiB reads (message and check bytes falling on
    // either side), and streams of several pieces.
    void blobsEqualBlockByBlockReference_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("size");
        const int chunk = 16 * 1024;
        QList<int> sizes;
        for (int n = 0; n <= 48; ++n)
            sizes << n;
        // At chunk - 4 the message and its check value fill one read exactly. From chunk - 3 to
        // chunk - 1 the check value is split between two reads, and from chunk on it falls wholly
        // into the second.
        for (int n = chunk - 17; n <= chunk + 17; ++n)
            sizes << n;
        sizes << 2 * chunk - 4 << 2 * chunk - 3 << 2 * chunk + 11 << 3 * 1024 * 1024 + 7
              << 5 * 1024 * 1024;
        for (int version : {1, 2}) {
            for (int n : sizes)
                QTest::addRow("v%d %d bytes", version, n) << version << 32 << n;
            // The other key lengths get one size each, and both end in a partial block: 4104
            // stream bytes leave 8, and 70004 leave 4.
            QTest::addRow("v%d aes-128 4100 bytes", version) << version << 16 << 4100;
            QTest::addRow("v%d aes-192 70000 bytes", version) << version << 24 << 70000;
        }
    }

    void blobsEqualBlockByBlockReference()
    {
        QFETCH(int, version);
        QFETCH(int, keyLength);
        QFETCH(int, size);
        CScopedRandomSource source(fixedSource);
        const QByteArray key = keyOf(keyLength);
        const QByteArray plain = message(size);
        const Result e = encrypt(version, CSAES::CT_Default, key, plain);
        QVERIFY2(e.ok, e.message.constData());
        QVERIFY(e.bytes == referenceBlob(version, key, fixedIV(), plain));
        const Result d = decrypt(key, e.bytes);
        QVERIFY2(d.ok, d.message.constData());
        QVERIFY(d.bytes == plain);
    }

    // Memory blobs go in place, device blobs through pieces: both give the
    // reference bytes, and each decrypts what the other wrote. A changed
    // byte in the last blocks is found by either.
    void streamingAndInPlaceAgree_data() { blobsEqualBlockByBlockReference_data(); }

    void streamingAndInPlaceAgree()
    {
        QFETCH(int, version);
        QFETCH(int, keyLength);
        QFETCH(int, size);
        CScopedRandomSource source(fixedSource);
        const QByteArray key = keyOf(keyLength);
        const QByteArray plain = message(size);
        const QByteArray reference = referenceBlob(version, key, fixedIV(), plain);

        CStreamingEngine streamingEncrypt;
        streamingEncrypt.input = plain;
        QVERIFY(streamingEncrypt.aes_encrypt(
            always, version, CSAES::CT_Default, u(key), keyLength));
        QVERIFY(streamingEncrypt.output == reference);

        CStreamingEngine streamingDecrypt;
        streamingDecrypt.input = reference;
        QVERIFY(streamingDecrypt.aes_decrypt(always, u(key), keyLength));
        QVERIFY(streamingDecrypt.output == plain);
        // Crosses the two paths: the in-memory engine reads what the streaming one wrote.
        const Result inPlace = decrypt(key, streamingEncrypt.output);
        QVERIFY2(inPlace.ok, inPlace.message.constData());
        QVERIFY(inPlace.bytes == plain);

        for (int back : {1, 5, 17, 20}) {
            // Keeps the change behind the first 18 bytes. A change of the key-kind byte would go
            // unnoticed, and one of the version byte would give another error. For an empty
            // message only 4 bytes follow, so just the last byte is tried.
            if (back > reference.size() - 18)
                continue;
            QByteArray changed = reference;
            const int at = changed.size() - back;
            changed[at] = static_cast<char>(changed[at] ^ 0x10);
            const Result d = decrypt(key, changed);
            QVERIFY(!d.ok);
            QCOMPARE(d.code, -14104);
            CStreamingEngine streaming;
            streaming.input = changed;
            // The streaming engine may have passed on plain bytes already when the check value
            // fails, so its return value has to be looked at before the output is used.
            QVERIFY(!streaming.aes_decrypt(always, u(key), keyLength));
            int code = 0;
            streaming.aes_get_error(&code, nullptr);
            QCOMPARE(code, -14104);
        }
    }

    void thirteenBytesGiveThirtyFive()
    {
        const QByteArray key = keyOf(32);
        const Result e = encrypt(2, CSAES::CT_Default, key, "13 bytes long");
        QVERIFY(e.ok);
        // The sum is 2 + 16 + 13 + 4.
        QCOMPARE(e.bytes.size(), 35);
        QCOMPARE(decrypt(key, e.bytes).bytes, QByteArray("13 bytes long"));
    }

    // The long form starts with E(IV); messages of up to 11 bytes do not.
    void shortFormUpToElevenBytes_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("longForm");
        for (int version : {1, 2}) {
            // The limit comes from the check value: 11 + 4 bytes stay below one block, while 12 +
            // 4 fill it.
            QTest::addRow("v%d 0", version) << version << 0 << false;
            QTest::addRow("v%d 11", version) << version << 11 << false;
            QTest::addRow("v%d 12", version) << version << 12 << true;
            QTest::addRow("v%d 40", version) << version << 40 << true;
        }
    }

    void shortFormUpToElevenBytes()
    {
        QFETCH(int, version);
        QFETCH(int, size);
        CScopedRandomSource source(fixedSource);
        const QByteArray key = keyOf(32);
        const Result e = encrypt(version, CSAES::CT_Default, key, message(size));
        QVERIFY(e.ok);
        const QByteArray encryptedIV = evp(EVP_aes_256_ecb(), true, key, QByteArray(), fixedIV());
        // Compares whether the first block is E(IV) with the longForm column, so a short blob that
        // began with E(IV) would fail as well.
        QTEST(e.bytes.mid(2, 16) == encryptedIV, "longForm");
    }

    // With full blocks only, version 2 is plain CBC over message + CRC-32;
    // with a partial last block only the last two blocks differ (stealing).
    void fullBlocksEqualCbc_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("stealing");
        // Stream lengths are 4 more than the sizes: 16, 32 and 4096 are whole blocks, while 17, 47
        // and 4104 leave 1, 15 and 8 bytes.
        QTest::newRow("one block") << 12 << false;
        QTest::newRow("two blocks") << 28 << false;
        QTest::newRow("many blocks") << 4092 << false;
        QTest::newRow("r = 1") << 13 << true;
        QTest::newRow("r = 15") << 43 << true;
        QTest::newRow("long, r = 8") << 4100 << true;
    }

    void fullBlocksEqualCbc()
    {
        QFETCH(int, size);
        QFETCH(bool, stealing);
        CScopedRandomSource source(fixedSource);
        const QByteArray key = keyOf(32);
        const QByteArray plain = message(size);
        const Result e = encrypt(2, CSAES::CT_Default, key, plain);
        QVERIFY(e.ok);
        const QByteArray stream = plain + crcBytes(plain);
        // Skips the two header bytes and E(IV), which a plain CBC stream does not contain.
        const QByteArray body = e.bytes.mid(18);
        QCOMPARE(body.size(), stream.size());
        if (!stealing) {
            QCOMPARE(body, evp(EVP_aes_256_cbc(), true, key, fixedIV(), stream));
            return;
        }
        // For 43 message bytes the stream has 47: full is 32 and r is 15. Bytes 0 to 15 of the
        // body equal CBC, bytes 16 to 31 are the block encrypted again, and the last 15 are the
        // start of the second CBC block.
        const int full = stream.size() / 16 * 16;
        const QByteArray cbc = evp(EVP_aes_256_cbc(), true, key, fixedIV(), stream.left(full));
        const int r = stream.size() - full;
        QCOMPARE(body.left(full - 16), cbc.left(full - 16));
        // The stolen tail is the head of the last full CBC block.
        QCOMPARE(body.right(r), cbc.right(16).left(r));
        // The last full block has been replaced by the encryption of the tail, so here the body
        // must not match CBC.
        QVERIFY(body.mid(full - 16, 16) != cbc.right(16));
    }

    // Version 1 carries the first 4 IV bytes as check value, version 2 the
    // CRC-32 of the message, least significant byte first.
    void checkValues_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("v1") << 1;
        QTest::newRow("v2") << 2;
    }

    void checkValues()
    {
        QFETCH(int, version);
        CScopedRandomSource source(fixedSource);
        const QByteArray key = keyOf(32);
        // 12 bytes and the check value fill exactly one block, so a single ECB decryption lays the
        // check value open.
        const QByteArray plain = message(12);
        const Result e = encrypt(version, CSAES::CT_Default, key, plain);
        QVERIFY(e.ok);
        const QByteArray iv = fixedIV();
        // One block: v2 C1 = E(P1 ^ IV); v1 C1 = E(P1) ^ IV.
        QByteArray c1 = e.bytes.mid(18, 16);
        QByteArray p1;
        if (version == 2) {
            p1 = evp(EVP_aes_256_ecb(), false, key, QByteArray(), c1);
            for (int i = 0; i < 16; ++i)
                p1[i] = static_cast<char>(p1[i] ^ iv[i]);
        } else {
            // The order is the reverse of version 2: the IV was XORed in after the encryption, so
            // it has to come off before decrypting.
            for (int i = 0; i < 16; ++i)
                c1[i] = static_cast<char>(c1[i] ^ iv[i]);
            p1 = evp(EVP_aes_256_ecb(), false, key, QByteArray(), c1);
        }
        QCOMPARE(p1.left(12), plain);
        QCOMPARE(p1.mid(12), version == 2 ? crcBytes(plain) : iv.left(4));
    }

    void keyKindByte_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("expected");
        QTest::newRow("v2 default") << 2 << int(CSAES::CT_Default) << 0;
        QTest::newRow("v2 hashed super PIN") << 2 << int(CSAES::CT_HashedSuperPin) << 1;
        QTest::newRow("v2 super PIN") << 2 << int(CSAES::CT_SuperPin) << 2;
        // Version 1 does not record the key kind; its second byte is 0 whatever type is passed.
        QTest::newRow("v1 always 0") << 1 << int(CSAES::CT_SuperPin) << 0;
    }

    void keyKindByte()
    {
        QFETCH(int, version);
        QFETCH(int, type);
        const Result e = encrypt(version, CSAES::CryptType(type), keyOf(16), "some data");
        QVERIFY(e.ok);
        QTEST(static_cast<int>(static_cast<unsigned char>(e.bytes[1])), "expected");
    }

    // The key-kind byte only picks the key; it is not protected.
    void changedKeyKindStillDecrypts()
    {
        const QByteArray key = keyOf(32);
        Result e = encrypt(2, CSAES::CT_SuperPin, key, message(40));
        // The value 7 is none of the kinds that keyKindByte() expects, so the engine cannot be
        // choosing its work by this byte.
        e.bytes[1] = 7;
        const Result d = decrypt(key, e.bytes);
        QVERIFY(d.ok);
        QCOMPARE(d.bytes, message(40));
    }

    void decryptFailures_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("message");
        // The rows are cut from or changed in this blob of 52 bytes.
        const QByteArray good = encrypt(2, CSAES::CT_Default, keyOf(32), message(30)).bytes;
        QByteArray badVersion = good;
        badVersion[0] = 3;
        QByteArray flipped = good;
        // Byte 25 lies in the first block after E(IV), which covers bytes 18 to 33.
        flipped[25] = static_cast<char>(flipped[25] ^ 0x01);
        QByteArray v1 = encrypt(1, CSAES::CT_Default, keyOf(32), message(5)).bytes;
        // This blob has 27 bytes, and byte 20 lies in the 9-byte tail behind the first block.
        v1[20] = static_cast<char>(v1[20] ^ 0x80);
        QTest::newRow("unknown version")
            << badVersion << -14101 << QByteArray("AES decode error- unknown encryption version");
        QTest::newRow("17 bytes")
            << good.left(17) << -14102
            << QByteArray("AES decode error- minimum encrypted message length is 18 bytes");
        // 18 bytes pass the length check but leave no room for a check value, so the error is that
        // of a damaged blob and not of a short one.
        QTest::newRow("18 bytes") << good.left(18) << -14104
                                  << QByteArray("AES decode error- curruption detected");
        QTest::newRow("truncated") << good.left(good.size() - 1) << -14104
                                   << QByteArray("AES decode error- curruption detected");
        QTest::newRow("changed byte")
            << flipped << -14104 << QByteArray("AES decode error- curruption detected");
        QTest::newRow("changed byte, v1 short form")
            << v1 << -14104 << QByteArray("AES decode error- curruption detected");
        // An empty blob has no version byte to read, and the length error is what gets reported.
        QTest::newRow("empty")
            << QByteArray() << -14102
            << QByteArray("AES decode error- minimum encrypted message length is 18 bytes");
    }

    void decryptFailures()
    {
        QFETCH(QByteArray, blob);
        const Result d = decrypt(keyOf(32), blob);
        QVERIFY(!d.ok);
        QTEST(d.code, "code");
        QTEST(d.message, "message");
    }

    // A wrong key is found by the check value, after the wrong plain bytes
    // were written; the allocating call hands out nothing.
    void wrongKey_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("size");
        for (int version : {1, 2}) {
            // The sizes take the three ways through the format: 7 gives a stream of 11 bytes, 60
            // one of 64 and 61 one of 65.
            QTest::addRow("v%d short", version) << version << 7;
            QTest::addRow("v%d full blocks", version) << version << 60;
            QTest::addRow("v%d stealing", version) << version << 61;
        }
    }

    void wrongKey()
    {
        QFETCH(int, version);
        QFETCH(int, size);
        const Result e = encrypt(version, CSAES::CT_Default, keyOf(32), message(size));
        QVERIFY(e.ok);
        // This key has a valid length, so the failure has to come from the check value and not
        // from the key check.
        const Result d = decrypt(QByteArray(32, 'k'), e.bytes);
        QVERIFY(!d.ok);
        QCOMPARE(d.code, -14104);
        // Exactly the message's length is written: the four check bytes never reach the output.
        QCOMPARE(d.bytes.size(), size);
        QVERIFY(d.bytes != message(size));

        CSAESBuffer engine;
        // Starts as a pointer that is not null, so the test below shows that the failed call
        // itself clears it.
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        const QByteArray wrong(32, 'k');
        QCOMPARE(
            engine.aes_decrypt_data(always, u(wrong), 32, u(e.bytes), e.bytes.size(), &out), -1);
        QVERIFY(out == nullptr);
    }

    void abortStops_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("allowed");
        QTest::addColumn<bool>("stops");
        // Polled before every piece of 16 KiB, so at least once in the long form.
        QTest::newRow("at once") << 100 << 0 << true;
        // 50004 stream bytes make four pieces, so after two permitted polls the third one stops
        // the work with data still left.
        QTest::newRow("after two pieces") << 50000 << 2 << true;
        QTest::newRow("in the middle of a long stream") << 3 * 1024 * 1024 << 20 << true;
        // The short form has no second block to poll before.
        QTest::newRow("short form") << 11 << 0 << false;
    }

    void abortStops()
    {
        QFETCH(int, size);
        QFETCH(int, allowed);
        QFETCH(bool, stops);
        const QByteArray key = keyOf(32);
        int calls = 0;
        // Says yes as often as allowed and then no. The refusal is counted too, so calls ending at
        // allowed + 1 shows that the engine does not ask again once it was told to stop.
        auto keepGoing = [&calls, allowed]() { return calls++ < allowed; };
        const Result e = encrypt(2, CSAES::CT_Default, key, message(size), keepGoing);
        QCOMPARE(!e.ok, stops);
        if (stops) {
            QCOMPARE(e.code, -14108);
            QCOMPARE(e.message, QByteArray("AES encode error- task no longer runnable"));
            QCOMPARE(calls, allowed + 1);
        }

        const Result whole = encrypt(2, CSAES::CT_Default, key, message(size));
        // The counter is shared by both directions; without the reset, decrypting would be refused
        // at its first poll.
        calls = 0;
        const Result d = decrypt(key, whole.bytes, keepGoing);
        QCOMPARE(!d.ok, stops);
        if (stops) {
            QCOMPARE(d.code, -14108);
            QCOMPARE(d.message, QByteArray("AES decode error- task no longer runnable"));
        }
    }

    void invalidKeysAndVersions_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("message");
        // Each row has one thing wrong only: the bad keys come with a known version, and the bad
        // versions with a valid key length.
        QTest::newRow("key of 15 bytes")
            << 2 << 15 << -14105 << QByteArray("AES encode error- invalid key");
        QTest::newRow("key of 0 bytes")
            << 1 << 0 << -14105 << QByteArray("AES encode error- invalid key");
        QTest::newRow("key of 33 bytes")
            << 2 << 33 << -14105 << QByteArray("AES encode error- invalid key");
        QTest::newRow("version 0")
            << 0 << 32 << -14101 << QByteArray("AES encode error- unknown encryption version");
        QTest::newRow("version 3")
            << 3 << 32 << -14101 << QByteArray("AES encode error- unknown encryption version");
    }

    void invalidKeysAndVersions()
    {
        QFETCH(int, version);
        QFETCH(int, keyLength);
        const Result e = encrypt(version, CSAES::CT_Default, keyOf(keyLength), "data");
        QVERIFY(!e.ok);
        // bytes is filled only when the engine handed out a buffer, so a refused call must not
        // leave any output behind.
        QVERIFY(e.bytes.isEmpty());
        QTEST(e.code, "code");
        QTEST(e.message, "message");
    }

    void decryptWithInvalidKey()
    {
        const Result e = encrypt(2, CSAES::CT_Default, keyOf(24), message(20));
        // The length is refused as such: the error is the invalid key, not the damaged blob that a
        // wrong key of valid length would give.
        const Result d = decrypt(keyOf(20), e.bytes);
        QVERIFY(!d.ok);
        QCOMPARE(d.code, -14105);
        QCOMPARE(d.message, QByteArray("AES decode error- invalid key"));
    }

    void destinationLengths()
    {
        CSAES engine;
        QCOMPARE(engine.aes_encrypt_dest_len(1, 13), 35);
        QCOMPARE(engine.aes_encrypt_dest_len(2, 0), 22);
        // The blob's first byte is its version, and decides whether a length can be given at all.
        // The length itself is the blob's less 22.
        QCOMPARE(engine.aes_decrypt_dest_len(35, u(QByteArray("\x02"))), 13);
        // The shortest accepted blob would give 18 - 22 = -4; the result is held at 0, and no
        // error is set.
        QCOMPARE(engine.aes_decrypt_dest_len(18, u(QByteArray("\x01"))), 0);
        int code = 0;
        QVERIFY(!engine.aes_get_error(&code, nullptr));
        QCOMPARE(engine.aes_encrypt_dest_len(5, 13), 0);
        QVERIFY(engine.aes_get_error(&code, nullptr));
        QCOMPARE(code, -14101);
        QCOMPARE(engine.aes_decrypt_dest_len(35, u(QByteArray("\x09"))), 0);
        QCOMPARE(code, -14101);
    }

    // Output that does not fit ends in -14103.
    void destinationTooSmall()
    {
        CSAESBuffer engine;
        const QByteArray key = keyOf(16);
        const QByteArray plain = message(40);
        // The blob needs 40 + 22 = 62 bytes, so this is one too few and the array further down is
        // the exact fit. The decrypting half does the same with 39 bytes for a message of 40.
        unsigned char out[61];
        QVERIFY(!engine.aes_encrypt_data(
            always, 2, CSAES::CT_Default, u(key), 16, u(plain), 40, out, 61));
        int code = 0;
        char *text = nullptr;
        engine.aes_get_error(&code, &text);
        QCOMPARE(code, -14103);
        QCOMPARE(QByteArray(text), QByteArray("AES encode error- too few bytes written on output"));
        unsigned char fits[62];
        QVERIFY(engine.aes_encrypt_data(
            always, 2, CSAES::CT_Default, u(key), 16, u(plain), 40, fits, 62));
        QCOMPARE(engine.outputLength(), 62);
        unsigned char back[39];
        QVERIFY(!engine.aes_decrypt_data(always, u(key), 16, fits, 62, back, 39));
        engine.aes_get_error(&code, &text);
        QCOMPARE(code, -14103);
    }

    // Reader and writer errors end the operation with their error number,
    // worded by the system.
    void deviceErrors()
    {
        const QByteArray key = keyOf(32);
        CFailingEngine writer;
        writer.input = message(50);
        // The expected text is the system's own for this number, so the comparison depends on the
        // platform's error numbers and their English wording.
        writer.failWriteWith = 28;
        QVERIFY(!writer.aes_encrypt(always, 2, CSAES::CT_Default, u(key), 32));
        int code = 0;
        char *text = nullptr;
        writer.aes_get_error(&code, &text);
        QCOMPARE(code, 28);
        QCOMPARE(QByteArray(text), QByteArray("AES encode error- No space left on device"));

        CFailingEngine reader;
        reader.failReadWith = 5;
        QVERIFY(!reader.aes_decrypt(always, u(key), 32));
        reader.aes_get_error(&code, &text);
        QCOMPARE(code, 5);
        QCOMPARE(QByteArray(text), QByteArray("AES decode error- Input/output error"));

        CSAES engine;
        // A text passed in is kept word for word, without the usual prefix. With a null text the
        // wording comes from the code, and the false passed further down gives it the prefix for
        // decoding.
        engine.aes_set_error(-1, "own text", true);
        engine.aes_get_error(&code, &text);
        QCOMPARE(code, -1);
        QCOMPARE(QByteArray(text), QByteArray("own text"));
        engine.aes_set_error(-14106, nullptr, false);
        engine.aes_get_error(&code, &text);
        QCOMPARE(QByteArray(text), QByteArray("AES decode error- insufficient memory"));
    }

    void randomNumbersAreBigEndian()
    {
        CScopedRandomSource source(countingSource);
        // The source delivers 01 02 03 04, and the first byte becomes the highest. Copying the
        // bytes straight into an integer would give 0x04030201 on a little-endian machine.
        QCOMPARE(CSAES::aes_get_rand(), 0x01020304u);
    }

    void randomBytesDiffer()
    {
        QVERIFY(CSAES::aes_is_seeded());
        unsigned char a[16];
        unsigned char b[16];
        CSAES::aes_fillrand(a, 16);
        CSAES::aes_fillrand(b, 16);
        // Two draws of 16 random bytes coincide with a chance of 1 in 2^128, so equal buffers mean
        // a generator that stands still.
        QVERIFY(std::memcmp(a, b, 16) != 0);
        // Mixing in more bytes later is allowed at any time.
        CSAES::aes_sead_openssl("more entropy", 12, 42);
        // Two 32-bit numbers may be equal by chance once in 2^32 runs. The second pair is drawn
        // only then, so a chance failure needs both pairs to match.
        QVERIFY(CSAES::aes_get_rand() != CSAES::aes_get_rand()
            || CSAES::aes_get_rand() != CSAES::aes_get_rand());
        // Two blobs of the same message differ by their IVs.
        const QByteArray key = keyOf(32);
        QVERIFY(encrypt(2, CSAES::CT_Default, key, "same").bytes
            != encrypt(2, CSAES::CT_Default, key, "same").bytes);
    }

    // No blob, key or identifier may be made before start-up seeded the
    // source: the process ends instead.
    void unseededRandomEndsProcess()
    {
        // Needs a process of its own: this one was seeded in initTestCase(), and the expected
        // outcome would end the test run.
        QProcess child;
        child.start(testHelperPath("cryptographyprobe"), {"unseeded-random"});
        QVERIFY(child.waitForFinished(30000));
        // Ending by a signal counts as a crash, while other ways of aborting show only as an exit
        // code, so either is accepted.
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
        QVERIFY(!child.readAllStandardOutput().contains("DREW"));
        QVERIFY(child.readAllStandardError().contains(
            "Random bytes requested before the random generator was seeded."));

        // The counterpart to the run above. It shows that the helper does print DREW once it is
        // seeded, so the missing word there means that no bytes were drawn.
        QProcess seeded;
        seeded.start(testHelperPath("cryptographyprobe"), {"seeded-random"});
        QVERIFY(seeded.waitForFinished(30000));
        QCOMPARE(seeded.exitStatus(), QProcess::NormalExit);
        QCOMPARE(seeded.exitCode(), 0);
        QVERIFY(seeded.readAllStandardOutput().contains("DREW 16"));
    }
};

KM_TEST_MAIN(TestAesBlob)
#include "tst_aesblob.moc"
