/*
 * Checks CKeyAES, a byte container that also offers key derivation, encryption and text encodings.
 * Much of it is table-driven: a slot ending in _data fills a table, and Qt Test runs the slot of
 * the same name once per row. Expected derivation results come from OpenSSL and QCryptographicHash
 * through the helpers below, so the class is not compared with itself. The CSuperPIN singleton
 * holds the local key for the whole process, so it is reset before each test, and HOME is moved to
 * a temporary directory before the first one.
 */
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

QByteArray bytesOf(const CKeyAES &key)
{
    return key.toByteArray();
}

// The key derivations' last step, done here on its own: SHA-256 over the 64
// bytes of the SHA-512 result followed by one zero byte.
QByteArray finishKey(const QByteArray &sha512Result)
{
    return QCryptographicHash::hash(sha512Result + QByteArray(1, '\0'), QCryptographicHash::Sha256);
}

// Recomputes what CKeyAES::pbkdf should return, with the real iteration count passed in instead of
// the exponent. On an OpenSSL failure the result is empty, which cannot match the 32 bytes a real
// key has, so the comparing test fails.
QByteArray referencePbkdf(const QByteArray &password, const QByteArray &salt, int iterations)
{
    // 64 bytes is the SHA-512 output size, so PBKDF2 computes exactly one output block.
    QByteArray out(64, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
        reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), iterations,
        EVP_sha512(), out.size(), reinterpret_cast<unsigned char *>(out.data()));
    return ok == 1 ? finishKey(out) : QByteArray();
}

// Recomputes what CKeyAES::hmac should return: HMAC-SHA-512 first, then the shared last step. A
// failed HMAC call gives an empty array, never a hash of unset memory.
QByteArray referenceHmac(const QByteArray &key, const QByteArray &message)
{
    unsigned char out[64];
    unsigned int length = 0;
    if (!HMAC(EVP_sha512(), key.constData(), key.size(),
            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
            out, &length))
        return QByteArray();
    return finishKey(QByteArray(reinterpret_cast<const char *>(out), int(length)));
}

// Builds a key of 32 equal bytes, so a test can name a key by one letter and rebuild the same
// bytes for its expected value.
CKeyAES key32(char fill)
{
    return CKeyAES::fromByteArray(QByteArray(32, fill));
}

} // namespace

class TestKeyAES : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // Set before any test runs, so code that looks up the home directory through HOME lands in
        // the temporary one. The path is converted to the file system's 8-bit encoding because
        // environment values are bytes.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
    }

    // Qt Test calls this before each test and each data row, so a local key installed by one of
    // them cannot reach the next.
    void init() { CSuperPIN::instance()->resetForTesting(); }

    void setSize_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("expected");

        // The length 8 has to be given: without it the QByteArray constructor would stop at the
        // first zero and expect just "abc".
        QTest::newRow("grow keeps and zero-fills")
            << QByteArray("abc") << 8 << 0 << QByteArray() << QByteArray("abc\0\0\0\0\0", 8);
        QTest::newRow("shrink keeps the first bytes")
            << QByteArray("abc") << 2 << 0 << QByteArray() << QByteArray("ab");
        QTest::newRow("to zero") << QByteArray("abc") << 0 << 0 << QByteArray() << QByteArray();
        // Offset 2 with two source bytes replaces "cd" and leaves "ab" and "ef" alone.
        QTest::newRow("write inside")
            << QByteArray("abcdef") << 6 << 2 << QByteArray("XY") << QByteArray("abXYef");
        // The old data ends at index 2 and the write starts at 3, so the gap at index 2 must read
        // as zero.
        QTest::newRow("write past the old end")
            << QByteArray("ab") << 5 << 3 << QByteArray("XY") << QByteArray("ab\0XY", 5);
        // From offset 2 only two bytes fit into size 4: "XY" is written and "ZW" is dropped.
        QTest::newRow("source clamped to the size")
            << QByteArray("ab") << 4 << 2 << QByteArray("XYZW") << QByteArray("abXY");
        // Offset 9 lies behind the new size 3, so nothing of the source is written and the grown
        // third byte stays zero.
        QTest::newRow("offset clamped to the size")
            << QByteArray("ab") << 3 << 9 << QByteArray("XY") << QByteArray("ab\0", 3);
        QTest::newRow("from a null key")
            << QByteArray() << 4 << 1 << QByteArray("Q") << QByteArray("\0Q\0\0", 4);
    }

    void setSize()
    {
        QFETCH(QByteArray, start);
        QFETCH(int, size);
        QFETCH(int, offset);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, expected);

        // A null start leaves the key default-constructed. Passing it through fromByteArray would
        // give an empty key that is not null, and the row "from a null key" would then test
        // something else.
        CKeyAES key;
        if (!start.isNull())
            key = CKeyAES::fromByteArray(start);
        // A null source pointer with size 0 asks for the resize alone.
        QVERIFY(key.setSize(size, offset,
            source.isNull() ? nullptr : reinterpret_cast<const unsigned char *>(source.constData()),
            source.size()));
        QCOMPARE(key.getSize(), size);
        // Holds for size 0 as well: shrinking to nothing gives an empty key, not a null one.
        QVERIFY(!key.isNull());
        QCOMPARE(bytesOf(key), expected);
        // The block always ends with one extra zero byte.
        QCOMPARE(int(key.getData()[size]), 0);
    }

    void nullAndEmpty()
    {
        // Null and empty are separate states that both report isEmpty(). A null pointer gives a
        // null key whatever length comes with it, here 5, while a valid pointer with length 0
        // gives an empty key that is not null.
        CKeyAES key = CKeyAES::fromByteArray("abc");
        QVERIFY(key.setData(nullptr, 5));
        QVERIFY(key.isNull());
        QVERIFY(key.isEmpty());
        QCOMPARE(key.getSize(), 0);

        const unsigned char p[] = {1, 2};
        QVERIFY(key.setData(p, 0));
        QVERIFY(!key.isNull());
        QVERIFY(key.isEmpty());

        QVERIFY(CKeyAES(static_cast<const char *>(nullptr), 3).isNull());
        // The Qt conversions never pass on nullness: a null QByteArray or QString becomes an
        // empty, non-null key. In the other direction a null key does give a null string.
        QVERIFY(!CKeyAES::fromByteArray(QByteArray()).isNull());
        QVERIFY(CKeyAES::fromByteArray(QByteArray()).isEmpty());
        QVERIFY(!CKeyAES::fromString(QString()).isNull());
        QVERIFY(CKeyAES().toString().isNull());

        key = CKeyAES::fromByteArray("abc");
        // The argument does not switch the call off: even with false the key is null afterwards.
        key.setNull(false);
        QVERIFY(key.isNull());
    }

    void copiesAreDeep()
    {
        CKeyAES original = CKeyAES::fromByteArray("secret");
        CKeyAES copy(original);
        // The two objects must not share a buffer, otherwise the write through the copy's pointer
        // would change the original too.
        QVERIFY(copy.getData() != original.getData());
        copy.getData()[0] = 'S';
        QCOMPARE(bytesOf(original), QByteArray("secret"));
        CKeyAES assigned;
        assigned = original;
        QVERIFY(assigned.getData() != original.getData());
        QVERIFY(assigned.equals(original));
        // Self-assignment keeps the bytes.
        CKeyAES &self = assigned;
        assigned = self;
        QCOMPARE(bytesOf(assigned), QByteArray("secret"));
        // Setting a key from its own bytes keeps them too.
        QVERIFY(assigned.setData(assigned.getData() + 1, 3));
        // The source lies inside the key's own buffer: three bytes from index 1 of "secret" are
        // "ecr". Releasing or clearing the old buffer before copying would lose them.
        QCOMPARE(bytesOf(assigned), QByteArray("ecr"));
    }

    void append()
    {
        CKeyAES key = CKeyAES::fromByteArray("ab");
        const unsigned char c[] = {'c', 'd'};
        QVERIFY(key.appendData(c, 2));
        QVERIFY(key.appendData(QByteArray("ef")));
        QCOMPARE(bytesOf(key), QByteArray("abcdef"));
        // Appending to a null key needs no earlier setData and behaves like setting the bytes.
        CKeyAES fromNull;
        QVERIFY(fromNull.appendData(QByteArray("x")));
        QCOMPARE(bytesOf(fromNull), QByteArray("x"));
    }

    void equals_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("two empty") << QByteArray("") << QByteArray("") << true;
        // equals() looks at the bytes only, so a null key and an empty one are equal although
        // isNull() tells them apart.
        QTest::newRow("null and empty") << QByteArray() << QByteArray("") << true;
        QTest::newRow("same") << QByteArray("abc") << QByteArray("abc") << true;
        // The extra byte is zero, so a comparison that ignored the length or stopped at a
        // terminator would wrongly call these equal.
        QTest::newRow("length only") << QByteArray("ab") << QByteArray("ab\0", 3) << false;
        QTest::newRow("one byte") << QByteArray("abc") << QByteArray("abd") << false;
    }

    void equals()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        const CKeyAES ka = a.isNull() ? CKeyAES() : CKeyAES::fromByteArray(a);
        const CKeyAES kb = b.isNull() ? CKeyAES() : CKeyAES::fromByteArray(b);
        // Compared in both directions, because with lengths 2 and 3 an error could show up only
        // when the shorter key is on the left.
        QCOMPARE(ka.equals(kb), equal);
        QCOMPARE(kb.equals(ka), equal);
    }

    void toStringStopsAtZero()
    {
        // The key keeps all three bytes, but its text form ends at the first zero. Binary keys
        // therefore need toHex() or toBase64().
        QCOMPARE(CKeyAES::fromByteArray(QByteArray("a\0b", 3)).toString(), QStringLiteral("a"));
        QCOMPARE(CKeyAES::fromString(QStringLiteral("p\u00e4ss")).toString(),
            QStringLiteral("p\u00e4ss"));
    }

    void hex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("one byte") << "0a" << QByteArray("\x0a", 1);
        QTest::newRow("either case") << "ABcdEf" << QByteArray("\xab\xcd\xef", 3);
        // With an odd count the first digit forms a byte of its own: "abc" is read as 0a, bc and
        // not as ab, 0c.
        QTest::newRow("odd length: first digit alone") << "abc" << QByteArray("\x0a\xbc", 2);
        // Characters that are not hex digits count as zero instead of making the call fail, so two
        // of them give one zero byte.
        QTest::newRow("not hex digits") << "zz" << QByteArray("\0", 1);
        QTest::newRow("one odd non-digit") << "g" << QByteArray("\0", 1);
        QTest::newRow("empty") << "" << QByteArray();
    }

    void hex()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        const CKeyAES key = CKeyAES::fromHex(text);
        QCOMPARE(bytesOf(key), bytes);
        // Only even-length, purely hexadecimal text can come back unchanged. "abc" would return as
        // "0abc" and "zz" as "00", so those rows skip this check.
        if (text.size() % 2 == 0 && text.indexOf(QRegularExpression("[^0-9a-fA-F]")) < 0)
            QCOMPARE(key.toHex(), text.toLower());
    }

    void toHexDigits()
    {
        // A zero byte in the middle is written as "00" and does not end the output, unlike in
        // toString().
        QCOMPARE(CKeyAES::fromByteArray(QByteArray("\x0a\xff\x00\x10", 4)).toHex(),
            QStringLiteral("0aff0010"));
    }

    void base64_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("urlSafe");
        QTest::addColumn<QString>("standard");
        // The bits of fb ff split into 111110, 111111 and 1111 filled up with two zeros, which is
        // 62, 63 and 60. These are the characters "-", "_" and "8" in the URL-safe alphabet, where
        // the standard one has "+" and "/" for the first two.
        QTest::newRow("two bytes") << QByteArray("\xfb\xff", 2) << "-_8"
                                   << "+/8=";
        QTest::newRow("one byte") << QByteArray("\xff", 1) << "_w"
                                  << "/w==";
        QTest::newRow("three bytes") << QByteArray("abc") << "YWJj"
                                     << "YWJj";
        QTest::newRow("62 and 63") << QByteArray("\xfb\xef\xbe", 3) << "----"
                                   << "++++";
    }

    void base64()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, urlSafe);
        QFETCH(QString, standard);
        const CKeyAES key = CKeyAES::fromByteArray(bytes);
        QCOMPARE(key.toBase64(), urlSafe);
        QCOMPARE(QString::fromLatin1(bytes.toBase64()), standard);
        QVERIFY(!key.toBase64().contains(QLatin1Char('=')));
        // Reading accepts both alphabets, with or without the trailing "=", while toBase64()
        // writes the unpadded URL-safe form.
        QCOMPARE(bytesOf(CKeyAES::fromBase64(urlSafe)), bytes);
        QCOMPARE(bytesOf(CKeyAES::fromBase64(standard)), bytes);
    }

    void base64EmptyForms()
    {
        // An empty key does not survive the round trip as such: it encodes to a null string, and
        // that decodes to a null key.
        QVERIFY(CKeyAES().toBase64().isNull());
        QVERIFY(CKeyAES::fromByteArray(QByteArray()).toBase64().isNull());
        QVERIFY(CKeyAES::fromBase64(QString()).isNull());
        QVERIFY(CKeyAES::fromBase64(QStringLiteral("")).isNull());
    }

    void sha256base64()
    {
        const CKeyAES key = CKeyAES::fromByteArray("hello");
        // Unlike toBase64(), this form uses the standard alphabet with padding: 32 hash bytes make
        // 44 characters, the last being "=".
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash("hello", QCryptographicHash::Sha256).toBase64());
        QCOMPARE(key.sha256base64(), expected);
        QCOMPARE(expected.size(), 44);
    }

    void fromSha256_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("isNull");
        // Only the first text is mandatory. When it is empty the result is null even though "b" is
        // given, whereas an empty second text just hashes "a".
        QTest::newRow("empty first text") << ""
                                          << "b" << true;
        QTest::newRow("a and b") << "a"
                                 << "b" << false;
        QTest::newRow("empty second text") << "a"
                                           << "" << false;
        QTest::newRow("non-ASCII") << "\u00e4"
                                   << "\u00f6" << false;
    }

    void fromSha256()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, isNull);
        const CKeyAES key = CKeyAES::fromSha256(a, b);
        QCOMPARE(key.isNull(), isNull);
        // The two texts are joined without a separator before hashing, so only their concatenation
        // counts: "ab" with "c" has the same expected value as "a" with "bc".
        if (!isNull)
            QCOMPARE(bytesOf(key),
                QCryptographicHash::hash((a + b).toUtf8(), QCryptographicHash::Sha256));
    }

    void pbkdf_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("n");
        QTest::newRow("n 0 is 2 iterations") << QByteArray("password") << QByteArray("salt") << 0;
        QTest::newRow("n 3 is 9 iterations") << QByteArray("pw") << QByteArray(16, 's') << 3;
        QTest::newRow("empty password") << QByteArray("") << QByteArray("salt") << 1;
    }

    void pbkdf()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, n);
        const CKeyAES key
            = CKeyAES::pbkdf(CKeyAES::fromByteArray(password), CKeyAES::fromByteArray(salt), n);
        QCOMPARE(key.getSize(), 32);
        // The third argument is an exponent: n stands for 2^n + 1 iterations, so 0 gives 2, 1
        // gives 3 and 3 gives 9. Changing this count would change each derived key.
        QCOMPARE(bytesOf(key), referencePbkdf(password, salt, (1 << n) + 1));
        // Rules out the plain power of two, the count one would expect at first sight.
        QVERIFY(bytesOf(key) != referencePbkdf(password, salt, 1 << n));
    }

    void hmac_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("short") << QByteArray("key") << QByteArray("message");
        // 200 bytes is longer than the 128-byte block of SHA-512, so HMAC hashes the key before
        // using it.
        QTest::newRow("long key") << QByteArray(200, 'k') << QByteArray(16, '\x01');
        QTest::newRow("empty message") << QByteArray(32, 'k') << QByteArray("");
    }

    void hmac()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, message);
        const CKeyAES result
            = CKeyAES::hmac(CKeyAES::fromByteArray(key), CKeyAES::fromByteArray(message));
        QCOMPARE(bytesOf(result), referenceHmac(key, message));
    }

    void encryptDecrypt_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<int>("keySize");
        QTest::newRow("empty") << QByteArray("") << 32;
        QTest::newRow("short form") << QByteArray("1234") << 32;
        QTest::newRow("several blocks") << QByteArray(100, 'x') << 32;
        QTest::newRow("AES-128") << QByteArray("sixteen bytes!!!") << 16;
        QTest::newRow("AES-192") << QByteArray("text") << 24;
    }

    void encryptDecrypt()
    {
        QFETCH(QByteArray, plain);
        QFETCH(int, keySize);
        CKeyAES key;
        QVERIFY(key.initRandom(keySize));
        const CKeyAES source = CKeyAES::fromByteArray(plain);
        // A null callback means the operation runs without being asked whether to go on.
        const CKeyAES blob = CKeyAES::encrypt(nullptr, key, source);
        QVERIFY(!blob.isNull());
        // The blob is always 22 bytes longer than the text and is not rounded up to AES blocks: 4
        // bytes become 26, and an empty text becomes 22.
        QCOMPARE(blob.getSize(), plain.size() + 22);
        QCOMPARE(int(blob.getData()[0]), 2);
        QCOMPARE(int(blob.getData()[1]), 0);

        const CKeyAES back = CKeyAES::decrypt(nullptr, key, blob);
        // Needed beside the byte comparison: for the empty row a failed, null result would also
        // compare equal to the empty text.
        QVERIFY(!back.isNull());
        QCOMPARE(bytesOf(back), plain);

        // A fresh IV every time.
        const CKeyAES again = CKeyAES::encrypt(nullptr, key, source);
        // Because of this, equal contents cannot be recognised by comparing their blobs.
        QVERIFY(!again.equals(blob));
    }

    void wrongKeyGivesNull()
    {
        CKeyAES key;
        QVERIFY(key.initRandom(32));
        const CKeyAES blob = CKeyAES::encrypt(nullptr, key, CKeyAES::fromByteArray("top secret"));
        // Created after the encryption, so the single critical entry counted below belongs to
        // decrypt().
        CLogCapture capture;
        QVERIFY(CKeyAES::decrypt(nullptr, key32('w'), blob).isNull());
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(!capture.contains(QStringLiteral("top secret")));
    }

    void unusableKeysAndBlobsFail_data()
    {
        QTest::addColumn<int>("keySize");
        QTest::addColumn<QByteArray>("blob");
        // A null blob makes the test call encrypt() with the bad key; rows with a blob go to
        // decrypt() with a valid key size instead.
        QTest::newRow("empty key") << 0 << QByteArray();
        QTest::newRow("20-byte key") << 20 << QByteArray();
        // Seven bytes cannot even hold the 22 bytes that encryption adds. The explicit length
        // keeps the zero in second place.
        QTest::newRow("short blob") << 32 << QByteArray("\x02\x00short", 7);
        // At 40 bytes this blob is longer than that minimum, but its first byte is 7 where
        // encrypt() writes 2.
        QTest::newRow("unknown version") << 32 << QByteArray(40, '\x07');
    }

    void unusableKeysAndBlobsFail()
    {
        QFETCH(int, keySize);
        QFETCH(QByteArray, blob);
        CKeyAES key;
        // initRandom() accepts sizes that AES cannot use, such as 0 and 20; the rejection comes
        // from encrypt().
        QVERIFY(key.initRandom(keySize));
        CLogCapture capture;
        if (blob.isNull()) {
            QVERIFY(CKeyAES::encrypt(nullptr, key, CKeyAES::fromByteArray("x")).isNull());
        } else {
            QVERIFY(CKeyAES::decrypt(nullptr, key, CKeyAES::fromByteArray(blob)).isNull());
        }
        QVERIFY(!capture.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void continueCallbackStops()
    {
        const CKeyAES key = key32('k');
        const CKeyAES source = CKeyAES::fromByteArray(QByteArray(4096, 'a'));
        CLogCapture capture;
        // A callback returning false stops the work and the caller gets a null key, never part of
        // the output. The second call, whose callback returns true, supplies a complete blob for
        // the decrypt case.
        QVERIFY(CKeyAES::encrypt([] { return false; }, key, source).isNull());
        const CKeyAES blob = CKeyAES::encrypt([] { return true; }, key, source);
        QVERIFY(!blob.isNull());
        QVERIFY(CKeyAES::decrypt([] { return false; }, key, blob).isNull());
        QVERIFY(capture.contains(QStringLiteral("-14108")));
    }

    void localEncryptFollowsTheLocalKey()
    {
        const CKeyAES secret = CKeyAES::fromByteArray("login secret");
        {
            // init() has just reset the singleton, so there is no local key and encryption must
            // fail instead of returning the secret in some other form.
            CLogCapture capture;
            QVERIFY(CKeyAES::localEncrypt(secret).isNull());
        }

        const CKeyAES superPin = key32('p');
        const CKeyAES salt = CKeyAES::fromByteArray(QByteArray(32, 's'));
        CSuperPIN::instance()->installLocalKeyForTesting(superPin, salt);
        const CKeyAES blob = CKeyAES::localEncrypt(secret);
        QVERIFY(!blob.isNull());
        QCOMPARE(bytesOf(CKeyAES::localDecrypt(blob)), QByteArray("login secret"));
        // The local key is hmac(super PIN, hash salt).
        const CKeyAES localKey
            = CKeyAES::fromByteArray(referenceHmac(QByteArray(32, 'p'), QByteArray(32, 's')));
        // Opening the blob with plain decrypt() and a key computed independently proves which key
        // localEncrypt() used.
        QCOMPARE(bytesOf(CKeyAES::decrypt(nullptr, localKey, blob)), QByteArray("login secret"));

        // Once the local key is gone, the same blob can no longer be opened.
        CSuperPIN::instance()->resetForTesting();
        CLogCapture capture;
        QVERIFY(CKeyAES::localDecrypt(blob).isNull());
    }

    void md6Hash_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("superPin");
        QTest::newRow("password") << "correct horse" << false;
        QTest::newRow("long password that is no super PIN")
            << QString(60, QLatin1Char('x')) << false;
        QTest::newRow("super PIN text")
            << CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, '\x42'))) << true;
        // Spaces around a super PIN text must not turn it into an ordinary password, which would
        // be hashed in a different way.
        QTest::newRow("super PIN text with spaces") << QStringLiteral("  ")
                + CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, '\x07')))
                + QStringLiteral(" ") << true;
    }

    void md6Hash()
    {
        QFETCH(QString, text);
        QFETCH(bool, superPin);
        // Starts with the opposite of the expected value, so the test fails if toMD6Hash() does
        // not write the flag.
        bool flag = !superPin;
        const QString hash = CKeyAES::fromString(text).toMD6Hash(&flag);
        QCOMPARE(flag, superPin);
        if (superPin) {
            QVERIFY(CSuperPIN::isSuperPinHash(hash));
            QCOMPARE(hash.size(), 50);
        } else {
            // An ordinary password gives the hex MD5 of its UTF-8 bytes followed by a fixed
            // suffix, 32 characters in all. The 50-character super PIN hash therefore differs in
            // length as well.
            const QByteArray md5
                = QCryptographicHash::hash(text.toUtf8() + "qorimexilu", QCryptographicHash::Md5);
            QCOMPARE(hash, QString::fromLatin1(md5.toHex()));
        }
    }

    void recoveryCodeKey()
    {
        QVERIFY(CKeyAES::fromString(QStringLiteral("R-01-2345-6789")).isRecoveryCode());
        // Differs from the accepted code in the last digit only, so the right shape alone is not
        // enough.
        QVERIFY(!CKeyAES::fromString(QStringLiteral("R-01-2345-6788")).isRecoveryCode());
        QVERIFY(!CKeyAES().isRecoveryCode());
    }

private:
    // Deleted together with the test object, so the directory behind HOME exists for as long as
    // the tests run.
    QTemporaryDir m_Home;
};

KM_TEST_MAIN(TestKeyAES)
#include "tst_keyaes.moc"
