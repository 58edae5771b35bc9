#include <QtTest>

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QTemporaryDir>
#include <QtEndian>

#include "cryptography/AESCrypter.h"
#include "cryptography/AESMd5Crypter.h"
#include "cryptography/AESVerify.h"
#include "cryptography/EVPCrypter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

QByteArray patternBytes(int length, int seed = 1)
{
    QByteArray bytes(length, '\0');
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

CKeyAES aesCryptersKeyOf(int size, char fill = 'k')
{
    return CKeyAES::fromByteArray(QByteArray(size, fill));
}

// AES-256-CBC through the library directly, for the legacy form.
QByteArray evpCbc(
    const QByteArray &key, const QByteArray &iv, const QByteArray &plain, bool padding)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    QByteArray out(plain.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    const bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
                        reinterpret_cast<const unsigned char *>(key.constData()),
                        reinterpret_cast<const unsigned char *>(iv.constData()))
            == 1
        && EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1
        && EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(out.data()), &n1,
               reinterpret_cast<const unsigned char *>(plain.constData()), plain.size())
            == 1
        && EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2)
            == 1;
    EVP_CIPHER_CTX_free(context);
    return ok ? out.left(n1 + n2) : QByteArray();
}

QByteArray legacyBlob(const QByteArray &iv, const QByteArray &cipherText)
{
    QByteArray blob;
    QDataStream stream(&blob, QIODevice::WriteOnly);
    stream << iv << cipherText;
    return blob;
}

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray leWord(quint32 word)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(word, bytes.data());
    return bytes;
}

// A device that fails after a number of bytes, reading or writing.
class CFailingDevice : public QIODevice
{
public:
    CFailingDevice(const QByteArray &content, qint64 failAfter)
        : m_Content(content)
        , m_FailAfter(failAfter)
    {
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_Pos >= m_FailAfter) {
            setErrorString(QStringLiteral("disk gone"));
            return -1;
        }
        const qint64 n = qMin(maxSize, qMin(m_FailAfter, qint64(m_Content.size())) - m_Pos);
        std::memcpy(data, m_Content.constData() + m_Pos, size_t(n));
        m_Pos += n;
        return n;
    }

    qint64 writeData(const char *, qint64 maxSize) override
    {
        if (m_Pos + maxSize > m_FailAfter) {
            setErrorString(QStringLiteral("disk full"));
            return -1;
        }
        m_Pos += maxSize;
        return maxSize;
    }

private:
    QByteArray m_Content;
    qint64 m_FailAfter;
    qint64 m_Pos = 0;
};

int engineCode(CSAES &engine)
{
    int code = 0;
    engine.aes_get_error(&code, nullptr);
    return code;
}

} // namespace

class TestAesCrypters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Dir.isValid());
    }

    void cryptType_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<int>("type");
        QByteArray kind2;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, 2, CSAES::CT_SuperPin, QByteArray("abc"), aesCryptersKeyOf(32), &kind2));
        QByteArray kind1;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, 2, CSAES::CT_HashedSuperPin, QByteArray(), aesCryptersKeyOf(32), &kind1));
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("one byte") << QByteArray("\x02", 1) << 0;
        QTest::newRow("key kind 2") << kind2 << 2;
        QTest::newRow("key kind 1") << kind1 << 1;
        QTest::newRow("legacy") << legacyBlob(QByteArray(16, 'i'), QByteArray(16, 'c')) << 255;
        QTest::newRow("legacy start only") << QByteArray("\x00\x00\x00\x10", 4) << 255;
    }

    void cryptType()
    {
        QFETCH(QByteArray, blob);
        QFETCH(int, type);
        QCOMPARE(int(CSAESWrapper::getCryptType(blob)), type);
    }

    void emptyAndTinySources()
    {
        QByteArray blob;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, 2, CSAES::CT_Default, QByteArray(), aesCryptersKeyOf(32), &blob));
        QCOMPARE(blob.size(), 22);
        QByteArray back("junk");
        QVERIFY(CSAESWrapper::decryptWithKey(nullptr, blob, aesCryptersKeyOf(32), &back));
        QVERIFY(back.isEmpty());

        back = "junk";
        QVERIFY(CSAESWrapper::decryptWithKey(nullptr, QByteArray(), aesCryptersKeyOf(32), &back));
        QVERIFY(back.isEmpty());

        CLogCapture capture;
        back = "junk";
        QVERIFY(!CSAESWrapper::decryptWithKey(nullptr, QByteArray("\x02", 1), aesCryptersKeyOf(32), &back));
        QVERIFY(back.isEmpty());
        QVERIFY(capture.contains(QStringLiteral("minimum encrypted message length is 18 bytes")));
    }

    void nullDestination()
    {
        CLogCapture capture;
        QVERIFY(!CSAESWrapper::encryptWithKey(
            nullptr, 2, CSAES::CT_Default, QByteArray("x"), aesCryptersKeyOf(32), nullptr));
        QVERIFY(!CSAESWrapper::decryptWithKey(nullptr, QByteArray("x"), aesCryptersKeyOf(32), nullptr));
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 2);
    }

    void wrapperRoundTrips_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("keySize");
        for (int version : {1, 2})
            for (int keySize : {16, 24, 32})
                QTest::addRow("version %d, %d-byte key", version, keySize) << version << keySize;
    }

    void wrapperRoundTrips()
    {
        QFETCH(int, version);
        QFETCH(int, keySize);
        const CKeyAES key = aesCryptersKeyOf(keySize, char(version * 31 + keySize));
        QList<int> lengths;
        for (int n = 0; n <= 40; ++n)
            lengths << n;
        lengths << (1 << 20) + 3;
        for (const int n : lengths) {
            const QByteArray plain = patternBytes(n, n);
            QByteArray blob;
            QVERIFY(CSAESWrapper::encryptWithKey(
                nullptr, version, CSAES::CT_Default, plain, key, &blob));
            QCOMPARE(blob.size(), n + 22);
            QCOMPARE(int(quint8(blob.at(0))), version);
            QByteArray back;
            QVERIFY2(CSAESWrapper::decryptWithKey(nullptr, blob, key, &back),
                qPrintable(QString::number(n)));
            QCOMPARE(back, plain);
        }
    }

    void wrongKeyLeavesNothing()
    {
        QByteArray blob;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, 2, CSAES::CT_Default, patternBytes(100), aesCryptersKeyOf(32), &blob));
        CLogCapture capture;
        QByteArray back("junk");
        QVERIFY(!CSAESWrapper::decryptWithKey(nullptr, blob, aesCryptersKeyOf(32, 'w'), &back));
        QVERIFY(back.isEmpty());
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
    }

    void legacy_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<int>("keySize");
        QTest::addColumn<bool>("ok");
        const QByteArray key(32, 'k');
        const QByteArray iv = patternBytes(16, 9);
        const QByteArray plain("legacy secret text of some length");
        QTest::newRow("good") << legacyBlob(iv, evpCbc(key, iv, plain, true)) << 32 << true;
        QTest::newRow("good, empty text")
            << legacyBlob(iv, evpCbc(key, iv, QByteArray(), true)) << 32 << true;
        // 16 zero bytes without padding: the last byte 0 is no valid padding.
        QTest::newRow("bad padding")
            << legacyBlob(iv, evpCbc(key, iv, QByteArray(16, '\0'), false)) << 32 << false;
        // The stream announces 16 IV bytes but ends after 8.
        QTest::newRow("short IV") << QByteArray("\x00\x00\x00\x10", 4) + iv.left(8) << 32 << false;
        QTest::newRow("16-byte key") << legacyBlob(iv, evpCbc(key, iv, plain, true)) << 16 << false;
        QByteArray cut = legacyBlob(iv, evpCbc(key, iv, plain, true));
        cut.chop(5);
        QTest::newRow("stream cut short") << cut << 32 << false;
        QByteArray partial = legacyBlob(iv, evpCbc(key, iv, plain, true).left(20));
        QTest::newRow("ciphertext not whole blocks") << partial << 32 << false;
        // No check covers the content, so the framing must hold exactly.
        QTest::newRow("bytes after the ciphertext")
            << legacyBlob(iv, evpCbc(key, iv, plain, true)) + QByteArray("tail") << 32 << false;
    }

    void legacy()
    {
        QFETCH(QByteArray, blob);
        QFETCH(int, keySize);
        QFETCH(bool, ok);
        QCOMPARE(int(CSAESWrapper::getCryptType(blob)), 255);
        QByteArray dest("junk");
        CLogCapture capture;
        QCOMPARE(CSAESWrapper::decryptWithKey(nullptr, blob, aesCryptersKeyOf(keySize), &dest), ok);
        if (ok) {
            const QString tag = QString::fromLatin1(QTest::currentDataTag());
            QCOMPARE(dest,
                tag.contains(QLatin1String("empty"))
                    ? QByteArray()
                    : QByteArray("legacy secret text of some length"));
        } else {
            QVERIFY(dest.isEmpty());
        }
        // The legacy path fails without a log line.
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 0);
    }

    void evpCrypter()
    {
        const CKeyAES key = aesCryptersKeyOf(32);
        const QByteArray iv(16, 'v');
        CEVPCrypter encrypter(key, iv, true);
        QCOMPARE(encrypter.blockSize(), 16);
        QByteArray out("untouched");
        QVERIFY(encrypter.update(QByteArray(), &out));
        QCOMPARE(out, QByteArray("untouched"));
        QByteArray body;
        QVERIFY(encrypter.update(QByteArray("0123456789abcdefXYZ"), &body));
        QCOMPARE(body.size(), 16);
        QByteArray tail;
        QVERIFY(encrypter.final(&tail));
        QCOMPARE(tail.size(), 16);
        QCOMPARE(
            body + tail, evpCbc(QByteArray(32, 'k'), iv, QByteArray("0123456789abcdefXYZ"), true));

        CEVPCrypter decrypter(key, iv, false);
        QByteArray plain;
        QByteArray last;
        QVERIFY(decrypter.update(body + tail, &plain));
        QVERIFY(decrypter.final(&last));
        QCOMPARE(plain + last, QByteArray("0123456789abcdefXYZ"));

        CEVPCrypter shortIv(key, QByteArray(8, 'v'), true);
        QVERIFY(!shortIv.update(QByteArray("x"), &out));
        QVERIFY(!shortIv.final(&out));
    }

    void kmps()
    {
        const QByteArray data = patternBytes(300);
        QByteArray blob;
        QVERIFY(
            CSAESWrapper::encryptForKMPS(nullptr, data, QStringLiteral("p\u00e4ssword"), &blob));
        QCOMPARE(int(quint8(blob.at(0))), 1);
        QCOMPARE(int(quint8(blob.at(1))), 0);
        // AES-128 under the MD5 of the password.
        CSAESBuffer engine;
        const QByteArray key = md5(QStringLiteral("p\u00e4ssword").toUtf8());
        unsigned char *out = nullptr;
        const int n = engine.aes_decrypt_data([] { return true; },
            reinterpret_cast<const unsigned char *>(key.constData()), 16,
            reinterpret_cast<const unsigned char *>(blob.constData()), blob.size(), &out);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), n), data);
        std::free(out);

        QByteArray back;
        QVERIFY(
            CSAESWrapper::decryptFromKMPS(nullptr, blob, QStringLiteral("p\u00e4ssword"), &back));
        QCOMPARE(back, data);
        CLogCapture capture;
        back = "junk";
        QVERIFY(!CSAESWrapper::decryptFromKMPS(nullptr, blob, QStringLiteral("other"), &back));
        QVERIFY(back.isEmpty());
        QVERIFY(capture.contains(QString::number(int(CSAES::ErrCorruption))));
    }

    void crypterOverBuffers_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("length");
        for (int version : {1, 2})
            for (int length : {0, 5, 16, 100, 70000})
                QTest::addRow("version %d, %d bytes", version, length) << version << length;
    }

    void crypterOverBuffers()
    {
        QFETCH(int, version);
        QFETCH(int, length);
        const QByteArray plain = patternBytes(length, 3);
        const CKeyAES key = aesCryptersKeyOf(32);
        QBuffer in;
        in.setData(plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        CAESCrypter crypter(version);
        QVERIFY(crypter.encrypt(nullptr, CSAES::CT_SuperPin, key, in, out));
        const QByteArray blob = out.data();
        QCOMPARE(blob.size(), length + 22);
        QCOMPARE(int(quint8(blob.at(0))), version);
        QCOMPARE(int(CSAESWrapper::getCryptType(blob)), version == 2 ? 2 : 0);
        QByteArray viaWrapper;
        QVERIFY(CSAESWrapper::decryptWithKey(nullptr, blob, key, &viaWrapper));
        QCOMPARE(viaWrapper, plain);

        // And a wrapper blob streams back through the crypter.
        QByteArray wrapped;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, version, CSAES::CT_Default, plain, key, &wrapped));
        QBuffer blobIn;
        blobIn.setData(wrapped);
        QVERIFY(blobIn.open(QIODevice::ReadOnly));
        QBuffer plainOut;
        QVERIFY(plainOut.open(QIODevice::WriteOnly));
        CAESCrypter decrypter(version);
        QVERIFY(decrypter.decrypt(nullptr, key, blobIn, plainOut));
        QCOMPARE(plainOut.data(), plain);
    }

    void deviceFailures_data()
    {
        QTest::addColumn<bool>("failRead");
        QTest::addColumn<int>("failAfter");
        QTest::newRow("read fails at once") << true << 0;
        QTest::newRow("read fails mid-stream") << true << 100;
        QTest::newRow("write fails at once") << false << 0;
        QTest::newRow("write fails mid-stream") << false << 100;
    }

    void deviceFailures()
    {
        QFETCH(bool, failRead);
        QFETCH(int, failAfter);
        const QByteArray plain = patternBytes(1000);
        QBuffer goodIn;
        goodIn.setData(plain);
        QVERIFY(goodIn.open(QIODevice::ReadOnly));
        QBuffer goodOut;
        QVERIFY(goodOut.open(QIODevice::WriteOnly));
        CFailingDevice failing(plain, failAfter);
        QVERIFY(failing.open(failRead ? QIODevice::ReadOnly : QIODevice::WriteOnly));

        CAESCrypter crypter(2);
        QVERIFY(!crypter.encrypt(nullptr, CSAES::CT_Default, aesCryptersKeyOf(32),
            failRead ? static_cast<QIODevice &>(failing) : goodIn,
            failRead ? static_cast<QIODevice &>(goodOut) : failing));
        QCOMPARE(engineCode(crypter), 1);
        QCOMPARE(crypter.getErrorString(),
            failRead ? QStringLiteral("Read error: disk gone")
                     : QStringLiteral("Write error: disk full"));
    }

    void continueCallbackStops()
    {
        // The engine polls once per 16 KiB piece: enough pieces for 50 polls.
        const QByteArray plain = patternBytes(1000000);
        QBuffer in;
        in.setData(plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        int polls = 0;
        CAESCrypter crypter(2);
        QVERIFY(!crypter.encrypt(
            [&polls] { return ++polls < 50; }, CSAES::CT_Default, aesCryptersKeyOf(32), in, out));
        QCOMPARE(engineCode(crypter), int(CSAES::ErrNotRunnable));
        QVERIFY(!crypter.getErrorString().isEmpty());
        QVERIFY(crypter.getErrorString() != QStringLiteral("Read error: "));
    }

    void md5Digests()
    {
        const QByteArray plain = patternBytes(5000, 4);
        const CKeyAES key = aesCryptersKeyOf(32);

        // Of the blob written.
        QBuffer in;
        in.setData(plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray digest;
        QVERIFY(CAESMd5Crypter(2).copyAndEncrypt(nullptr, key, in, out, digest));
        QCOMPARE(digest, md5(out.data()));
        QCOMPARE(int(quint8(out.data().at(1))), 0);

        // Of a 4-byte prefix written first, then the blob.
        QBuffer in2;
        in2.setData(plain);
        QVERIFY(in2.open(QIODevice::ReadOnly));
        QBuffer file;
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray prefix = leWord(0x0BDB201C);
        file.write(prefix);
        QByteArray prefixed;
        QVERIFY(CAESMd5Crypter(1).copyAndEncryptWithPrefix(
            nullptr, key, in2, file, prefixed, prefix.constData(), prefix.size()));
        QVERIFY(file.data().startsWith(prefix));
        QCOMPARE(prefixed, md5(file.data()));

        // Of the plain bytes on decryption.
        QBuffer blobIn;
        blobIn.setData(out.data());
        QVERIFY(blobIn.open(QIODevice::ReadOnly));
        QBuffer plainOut;
        QVERIFY(plainOut.open(QIODevice::WriteOnly));
        QByteArray plainDigest;
        QVERIFY(CAESMd5Crypter(2).copyAndDecrypt(nullptr, key, blobIn, plainOut, plainDigest));
        QCOMPARE(plainDigest, md5(plain));

        // Unchanged after a failure.
        QBuffer blobAgain;
        blobAgain.setData(out.data());
        QVERIFY(blobAgain.open(QIODevice::ReadOnly));
        QBuffer sink;
        QVERIFY(sink.open(QIODevice::WriteOnly));
        QByteArray kept("unchanged");
        QVERIFY(!CAESMd5Crypter(2).copyAndDecrypt(nullptr, aesCryptersKeyOf(32, 'w'), blobAgain, sink, kept));
        QCOMPARE(kept, QByteArray("unchanged"));
        CFailingDevice full(QByteArray(), 64);
        QVERIFY(full.open(QIODevice::WriteOnly));
        QBuffer in3;
        in3.setData(plain);
        QVERIFY(in3.open(QIODevice::ReadOnly));
        QVERIFY(!CAESMd5Crypter(2).copyAndEncrypt(nullptr, key, in3, full, kept));
        QCOMPARE(kept, QByteArray("unchanged"));
    }

    // Blobs of several MiB go out in gathered pieces of a MiB: the file
    // holds the prefix and the whole blob, the digest covers exactly those
    // bytes, and the blob decrypts back.
    void md5DigestsOfLargeBlobs_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("size");
        QTest::newRow("v1 one piece less the header") << 1 << (1 << 20) - 18 - 4;
        QTest::newRow("v1 three pieces and a bit") << 1 << (3 << 20) + 5;
        QTest::newRow("v2 two pieces exactly") << 2 << (2 << 20) - 22;
    }

    void md5DigestsOfLargeBlobs()
    {
        QFETCH(int, version);
        QFETCH(int, size);
        const QByteArray plain = patternBytes(size, 6);
        const CKeyAES key = aesCryptersKeyOf(32);
        QBuffer in;
        in.setData(plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer file;
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray prefix = leWord(0x0BDB201C);
        file.write(prefix);
        QByteArray digest;
        QVERIFY(CAESMd5Crypter(version).copyAndEncryptWithPrefix(
            nullptr, key, in, file, digest, prefix.constData(), prefix.size()));
        QCOMPARE(file.data().size(), 4 + size + 22);
        QVERIFY(file.data().startsWith(prefix));
        QCOMPARE(digest, md5(file.data()));

        QBuffer blobIn;
        blobIn.setData(file.data().mid(4));
        QVERIFY(blobIn.open(QIODevice::ReadOnly));
        QBuffer plainOut;
        QVERIFY(plainOut.open(QIODevice::WriteOnly));
        QByteArray plainDigest;
        QVERIFY(CAESMd5Crypter(2).copyAndDecrypt(nullptr, key, blobIn, plainOut, plainDigest));
        QVERIFY(plainOut.data() == plain);
        QCOMPARE(plainDigest, md5(plain));
    }

    // A device that fills up after a MiB and a half: the write of a later
    // piece fails, the digest stays as it was and the reason names the
    // device; a crypter after it on the same thread works.
    void largeBlobOnAFullDevice()
    {
        const QByteArray plain = patternBytes((4 << 20) + 3, 8);
        const CKeyAES key = aesCryptersKeyOf(32);
        QBuffer in;
        in.setData(plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        CFailingDevice full(QByteArray(), (3 << 20) / 2);
        QVERIFY(full.open(QIODevice::WriteOnly));
        QByteArray kept("unchanged");
        {
            CAESMd5Crypter crypter(1);
            QVERIFY(!crypter.copyAndEncrypt(nullptr, key, in, full, kept));
            QVERIFY2(crypter.getErrorString().contains(QStringLiteral("disk full")),
                qPrintable(crypter.getErrorString()));
        }
        QCOMPARE(kept, QByteArray("unchanged"));

        // The last, short piece fails too (written after the engine ended).
        QBuffer in2;
        in2.setData(plain.left((1 << 20) + 100));
        QVERIFY(in2.open(QIODevice::ReadOnly));
        CFailingDevice almost(QByteArray(), (1 << 20) + 50);
        QVERIFY(almost.open(QIODevice::WriteOnly));
        {
            CAESMd5Crypter crypter(1);
            QVERIFY(!crypter.copyAndEncrypt(nullptr, key, in2, almost, kept));
            QVERIFY2(crypter.getErrorString().contains(QStringLiteral("disk full")),
                qPrintable(crypter.getErrorString()));
        }
        QCOMPARE(kept, QByteArray("unchanged"));

        QBuffer in3;
        in3.setData(plain);
        QVERIFY(in3.open(QIODevice::ReadOnly));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray digest;
        QVERIFY(CAESMd5Crypter(1).copyAndEncrypt(nullptr, key, in3, out, digest));
        QCOMPARE(digest, md5(out.data()));
    }

    void verifyBlob_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<bool>("rightKey");
        QTest::addColumn<bool>("withBlob");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("logLine");
        const quint32 A = 0x0BCBD5E7u;
        const quint32 M = 0x000F4A35u;
        const quint32 K = 0x5A3C96E1u;
        const quint32 v2 = A + 2 * M;
        QTest::newRow("version 1")
            << QByteArray("\x1C\x20\xDB\x0B", 4) << true << true << true << QString();
        QTest::newRow("version 1, other key") << QByteArray("\x1C\x20\xDB\x0B", 4) << false << true
                                              << false << "VERIFY ENCRYPTION FAILED";
        QTest::newRow("version 0") << leWord(A) << true << true << true << QString();
        QTest::newRow("version 2, good check")
            << leWord(v2) + leWord(v2 ^ K) << true << true << true << QString();
        QTest::newRow("version 2, altered check")
            << leWord(v2) + leWord((v2 ^ K) ^ 0x100) << true << true << false << "BAD CHECK BYTES";
        QTest::newRow("version 4095") << leWord(A + 4095 * M) + leWord((A + 4095 * M) ^ K) << true
                                      << true << true << QString();
        QTest::newRow("version 4096")
            << leWord(A + 4096 * M) << true << true << false << "VERIFY BAD VERSION";
        QTest::newRow("word below the addend")
            << leWord(A - 1) << true << true << false << "VERIFY BAD VERSION";
        QTest::newRow("version word cut short") << QByteArray("\x1C\x20", 2) << true << false
                                                << false << "VERIFY FAILED TO READ VERSION";
        QTest::newRow("check word cut short") << leWord(v2) + QByteArray("\x01", 1) << true << false
                                              << false << "VERIFY FAILED TO READ CHECK";
        QTest::newRow("no blob") << leWord(A + M) << true << false << false
                                 << "VERIFY ENCRYPTION FAILED";
    }

    void verifyBlob()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(bool, rightKey);
        QFETCH(bool, withBlob);
        QFETCH(bool, ok);
        QFETCH(QString, logLine);
        const CKeyAES key = aesCryptersKeyOf(32, 's');
        QByteArray blob;
        QVERIFY(CSAESWrapper::encryptWithKey(
            nullptr, 1, CSAES::CT_Default, patternBytes(3000), key, &blob));
        const QString path = m_Dir.filePath(QStringLiteral("blob-%1").arg(QTest::currentDataTag()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(prefix + (withBlob ? blob : QByteArray()));
        file.close();

        CLogCapture capture;
        CAESVerify verify(1);
        QCOMPARE(verify.verifyBlob(nullptr, rightKey ? key : aesCryptersKeyOf(32, 'x'), path), ok);
        if (!logLine.isEmpty())
            QVERIFY(capture.contains(logLine));
        else
            QVERIFY(capture.entries().isEmpty());
    }

    void verifyMissingFile()
    {
        CLogCapture capture;
        CAESVerify verify(1);
        QVERIFY(!verify.verifyBlob(nullptr, aesCryptersKeyOf(32), m_Dir.filePath(QStringLiteral("missing"))));
        QVERIFY(capture.contains(QStringLiteral("VERIFY CANNOT OPEN")));
    }

private:
    QTemporaryDir m_Dir;
};

KM_TEST_MAIN(TestAesCrypters)
#include "tst_aescrypters.moc"
