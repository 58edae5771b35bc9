/*
 * Checks the hash and key derivation classes against known results, with input given whole, in
 * pieces and through MD5 states borrowed by a thread. In the table-driven tests a slot ending in
 * _data fills the rows, and its partner runs once for each row and fetches the columns by name.
 * CSMd5 and CSSha256 hand out text and digest blocks that the test has to release, so it copies
 * the content first and calls setNull afterwards. Derived keys are compared as hex text, and a
 * refused iteration number must yield no key.
 */
#include <QtTest>

#include "cryptography/Hash.h"
#include "cryptography/HashMd5.h"
#include "cryptography/HashSha256.h"
#include "cryptography/SAES.h"
#include "cryptography/SHashMac.h"
#include "cryptography/SMd5.h"
#include "cryptography/SPKCS5.h"
#include "cryptography/SSha256.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The raw pointer carries no length, so it must point at 32 readable bytes, which are copied. Null
// gives an empty array, which cannot match an expected key of 64 hex digits.
QByteArray keyBytes(const unsigned char *key)
{
    return key ? QByteArray(reinterpret_cast<const char *>(key), 32) : QByteArray();
}

} // namespace

// Expected derived keys were computed with an independent implementation
// (Python's hashlib and hmac): SHA-256 over the 64-byte SHA-512 result and
// one zero byte.
class TestHashes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void md5Known_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("empty") << QByteArray("") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("message digest")
            << QByteArray("message digest") << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
    }

    // Takes each text through three routes: the one-call CHashMd5::hash, append and hex digest in
    // CSMd5, and md5_string. The CSMd5 calls get a C string without a length, so a row must not
    // hold a NUL byte.
    void md5Known()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, hex);
        QCOMPARE(CHashMd5::hash(data).toHex(), hex);

        CSMd5 md5;
        md5.md5_append(data.constData());
        // The digest's block is the caller's to free.
        CSVarchar hexDigest = md5.md5_hex_digest();
        // A deep copy, taken before setNull gives up the block that getCString points into.
        const QByteArray hexText(hexDigest.getCString());
        hexDigest.setNull(false);
        // CSMd5 writes its hex digits in upper case, while toHex gives lower case.
        QCOMPARE(hexText, hex.toUpper());

        // Runs on the object that has already hashed this text; input left over from that must not
        // enter the new digest.
        CSVarbin digest = md5.md5_string(data.constData());
        QCOMPARE(digest.getSize(), 16);
        QCOMPARE(digest.copyAsByteArray().toHex(), hex);
        digest.setNull(false);
    }

    // The thread's borrowed state: each computation starts afresh (also
    // after one abandoned half-way), a nested one gets a state of its own,
    // and another thread has its own.
    void md5LeaseStartsAfreshAndNests()
    {
        const QByteArray abc("900150983cd24fb0d6963f7d28e17f72");
        {
            CHashMd5Lease abandoned;
            // No digest is taken, so these bytes are still in the state when the lease ends. A
            // later lease without a reset would hash them as well.
            abandoned.md5().addData("left over");
        }
        {
            CHashMd5Lease outer;
            outer.md5().addData("a");
            {
                CHashMd5Lease inner;
                QVERIFY(&inner.md5() != &outer.md5());
                inner.md5().addData("message digest");
                QCOMPARE(inner.md5().digest().toHex(), QByteArray("f96b697d7cb7938d525a2f31aaf161d0"));
            }
            // The outer state got "a" before the inner lease and gets "bc" after it. It gives the
            // MD5 of "abc" only if the inner lease left it untouched.
            outer.md5().addData("bc");
            QCOMPARE(outer.md5().digest().toHex(), abc);
        }
        QByteArray other;
        // The lambda writes to other by reference, so the variable is read only after wait. The
        // caller owns the object from QThread::create and deletes it once the thread has finished.
        QThread *thread = QThread::create([&other] {
            CHashMd5Lease lease;
            lease.md5().addData("abc");
            other = lease.md5().digest().toHex();
        });
        thread->start();
        QVERIFY(thread->wait(60000));
        delete thread;
        QCOMPARE(other, abc);
        // Back on the first thread, after abandoned, nested and foreign leases, a new one must
        // again start empty.
        CHashMd5Lease again;
        again.md5().addData("abc");
        QCOMPARE(again.md5().digest().toHex(), abc);
    }

    void md5OfTextUsesUtf8()
    {
        // The letter U+00E9 is the two bytes C3 A9 in UTF-8 but the single byte E9 in Latin-1, so
        // a wrong encoding would change the digest.
        const QString text = QString::fromUtf8("\xc3\xa9");
        QCOMPARE(CHashMd5::hash(text).toHex(), QByteArray("66ddcd97cfdeabb2f6fb8a999b4bc76f"));
        CHashMd5 md5;
        QCOMPARE(md5.digest(text), CHashMd5::hash(QByteArray("\xc3\xa9")));
    }

    void sha256Known_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("empty") << QByteArray(
            "") << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc")
            << QByteArray("abc")
            << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }

    void sha256Known()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, hex);
        QCOMPARE(CHashSha256::hash(data).toHex(), hex);
        // The rows are plain ASCII, so the way through QString gives back the same bytes and the
        // same digest.
        QCOMPARE(CHashSha256::hash(QString::fromLatin1(data)).toHex(), hex);

        CSSha256 sha;
        sha.sha_append(reinterpret_cast<const unsigned char *>(data.constData()), data.size());
        CSVarchar hexDigest = sha.sha_hex_digest();
        const QByteArray hexText(hexDigest.getCString());
        hexDigest.setNull(false);
        QCOMPARE(hexText, hex.toUpper());
        // sha_string takes a CSVarchar instead of a C string, so the input is a block to release
        // too, along with the digest.
        CSVarchar text;
        text.setCString(data.constData());
        CSVarbin digest = sha.sha_string(text);
        QCOMPARE(digest.getSize(), 32);
        QCOMPARE(digest.copyAsByteArray().toHex(), hex);
        digest.setNull(false);
        text.setNull(false);
    }

    void incrementalEqualsWhole()
    {
        const QByteArray data
            = QByteArray("The quick brown fox jumps over the lazy dog").repeated(50);
        CHashSha256 sha;
        CHashMd5 md5;
        // The data is 43 * 50 = 2150 bytes: 58 pieces of 37 bytes and a last one of 4. As 37 does
        // not divide the 64-byte block of either hash, pieces run across block borders. The raw
        // pointer needs qMin to stop at the end, whereas mid cuts by itself.
        for (int i = 0; i < data.size(); i += 37) {
            sha.addData(data.constData() + i, qMin(37, data.size() - i));
            md5.addData(data.mid(i, 37));
        }
        QCOMPARE(sha.digest(), CHashSha256::hash(data));
        QCOMPARE(md5.digest(), CHashMd5::hash(data));

        CSMd5 c;
        c.md5_init();
        c.md5_append("The quick brown fox jumps over the lazy dog");
        // md5_digest gives raw bytes without a terminator, so the length has to come from
        // md5_digest_len.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(c.md5_digest()), CSMd5::md5_digest_len())
                     .toHex(),
            QByteArray("9e107d9d372bb6826bd81d3542a419d6"));
    }

    void hmacDerivedKey_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("key and data")
            << QByteArray("key") << QByteArray("The quick brown fox")
            << QByteArray("337c6103be4f4b3318d8fe5d1c1e985248c670b4614daa7170df226e427f2ee6");
        // Both lengths are 0 here; the derivation must still give a key, not a null pointer.
        QTest::newRow("empty key and data")
            << QByteArray("") << QByteArray("")
            << QByteArray("938538159fe80b221d632e3ccb079327b296b7e885ee672713e49a08e53fe5ae");
    }

    void hmacDerivedKey()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, data);
        CSHashMac mac;
        const unsigned char *derived
            = mac.hmac_sha512(reinterpret_cast<const unsigned char *>(key.constData()), key.size(),
                reinterpret_cast<const unsigned char *>(data.constData()),
                static_cast<unsigned long>(data.size()));
        QVERIFY(derived);
        QTEST(keyBytes(derived).toHex(), "expected");
    }

    void iterationCounts_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qulonglong>("count");
        // The count is 2 to the power n, plus 1: n 0 gives 2, n 14 gives 16384 + 1 = 16385 and n
        // 19 gives 524288 + 1 = 524289.
        QTest::newRow("0 gives 2") << 0 << true << 2ULL;
        QTest::newRow("1") << 1 << true << 3ULL;
        QTest::newRow("14") << 14 << true << 16385ULL;
        QTest::newRow("17") << 17 << true << 131073ULL;
        QTest::newRow("19") << 19 << true << 524289ULL;
        QTest::newRow("negative") << -1 << false << 0ULL;
        // 2 to the power 63, plus 1, would still fit in 64 unsigned bits, but the call refuses it
        // all the same.
        QTest::newRow("too large") << 63 << false << 0ULL;
    }

    void iterationCounts()
    {
        QFETCH(int, n);
        // Zero is also what the refused rows expect, so a failing call must not leave a usable
        // count behind.
        unsigned long long count = 0;
        QTEST(CSPKCS5::iterationCount(n, &count), "ok");
        QTEST(static_cast<qulonglong>(count), "count");
    }

    void pbkdf2DerivedKey_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("n 0 (2 iterations)")
            << QByteArray("password") << QByteArray("salt") << 0
            << QByteArray("40c73bc3701b390592a44655bbdcc90095b13a7173b178baa2f88a1e44ed9db2");
        QTest::newRow("n 1 (3 iterations)")
            << QByteArray("password") << QByteArray("salt") << 1
            << QByteArray("bf0766a5c2cd48a6dd90a7815082483c441d5ea360c9b948fe2ad2c95067fc68");
        QTest::newRow("n 14 (16385 iterations)")
            << QByteArray("password") << QByteArray("salt") << 14
            << QByteArray("fec4db7a97f0754d8685fce2d85d30e9d03951f21bbe1f5bd2a289019c962a2d");
        QTest::newRow("n 17 (131073 iterations)")
            << QByteArray("super pin") << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08") << 17
            << QByteArray("fb5ed442dc53fd86a79429278b0f5a33a5b53dde0487662fa153200864dd8f51");
        // By the rule of the iteration table, n 3 stands for 9 iterations. A default QByteArray
        // still has a valid constData pointer, with length 0.
        QTest::newRow("empty password and salt")
            << QByteArray() << QByteArray() << 3
            << QByteArray("7894bc1884578b20ca68504538a798b94e54de7c6645830b2ed7e25531b372d4");
    }

    void pbkdf2DerivedKey()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, n);
        CSPKCS5 kdf;
        const unsigned char *derived = kdf.pbkdf2_hmac_sha512(
            reinterpret_cast<const unsigned char *>(password.constData()), password.size(),
            reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), n);
        QVERIFY(derived);
        QTEST(keyBytes(derived).toHex(), "expected");
    }

    // A failed derivation gives no key at all, never a fixed one.
    void pbkdf2FailureGivesNoKey()
    {
        CLogCapture capture;
        CSPKCS5 kdf;
        const unsigned char pw[] = "pw";
        // The exponent -1 is one that iterationCount refuses, so the derivation fails before there
        // is a number of rounds to run.
        QVERIFY(kdf.pbkdf2_hmac_sha512(pw, 2, pw, 2, -1) == nullptr);
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().text, QString("CSPKCS5 key generation failed!"));
    }

    void randomData()
    {
        const QByteArray a = CHash::getRandomData(32);
        // Two random draws of 32 bytes agree with a chance of 1 in 2 to the power 256, so equal
        // ones mean a generator that repeats itself.
        const QByteArray b = CHash::getRandomData(32);
        QCOMPARE(a.size(), 32);
        QVERIFY(a != b);
        QVERIFY(CHash::getRandomData(0).isEmpty());
    }
};

KM_TEST_MAIN(TestHashes)
#include "tst_hashes.moc"
