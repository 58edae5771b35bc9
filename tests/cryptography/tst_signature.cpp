/*
 * Tests splitting a signed text into data and signature and verifying it with an RSA public key.
 * The command-line openssl tool makes throwaway keys in a temporary directory once, before the
 * tests, and signs there, so the signatures come from outside the code under test. A signed text
 * is the data, a blank line and the wrapped Base64 signature. In these tests verification gives 1
 * for a match, 0 for a mismatch or a key that cannot be loaded, and 2 where there is no signature
 * block or the key is of the wrong type.
 */
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>

#include "cryptography/KeyResources.h"
#include "cryptography/Signature.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A DISTRIBUTOR-style ini text, CR LF line ends, with a blank line inside.
const QByteArray s_Data = "[Settings]\r\n"
                          "regserver-url=https://reg.example.org/\r\n"
                          "\r\n"
                          "distributor-code=KM0001\r\n";

// Cuts the Base64 text into lines of the given width and ends each with lineEnd, the shorter last
// one too. A 256-byte signature is 344 Base64 characters, so at width 64 it gives five full lines
// and one of 24. Empty input gives empty output.
QByteArray wrapped(const QByteArray &base64, int width, const QByteArray &lineEnd)
{
    QByteArray out;
    for (int i = 0; i < base64.size(); i += width)
        out += base64.mid(i, width) + lineEnd;
    return out;
}

} // namespace

// QtTest runs the private slots in the order they are declared, initTestCase first, and takes the
// rows of a test from the slot with the same name plus _data.
class TestSignature : public QObject
{
    Q_OBJECT

private:
    // Owns the key, data and signature files; they are deleted along with the test object.
    QTemporaryDir m_Dir;
    QString m_Private;
    QString m_Public;
    QString m_OtherPrivate;
    // Only written here; the test of unusable keys reaches the file through its name, ec.pub.pem.
    QString m_EcPublic;

    bool openssl(const QStringList &args)
    {
        QProcess process;
        process.start("openssl", args);
        // Waits up to 60 seconds. A program that cannot be started, a timeout, a crash and a
        // nonzero exit code all count as failure.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qWarning() << "openssl failed:" << args << process.readAllStandardError();
            return false;
        }
        return true;
    }

    // Returns the raw binary signature, or an empty array if a file or openssl step fails. QVERIFY
    // cannot be used here because it returns without a value, so a failure shows up in the
    // caller's comparison.
    QByteArray sign(const QByteArray &data, const QString &privateKey)
    {
        // The counter gives every call its own pair of files, such as data-1 and data-1.sig, so an
        // old signature can never be read back for new data.
        static int counter = 0;
        const QString in = m_Dir.filePath(QString("data-%1").arg(++counter));
        const QString out = in + ".sig";
        QFile file(in);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return QByteArray();
        // Closing flushes the data to disk; openssl reads the file by name and could otherwise
        // sign only part of it.
        file.close();
        if (!openssl({"dgst", "-sha256", "-sign", privateKey, "-out", out, in}))
            return QByteArray();
        QFile sig(out);
        return sig.open(QIODevice::ReadOnly) ? sig.readAll() : QByteArray();
    }

    // The signature covers the data alone, not the separator. Data with its own line end followed
    // by the default separator gives three CR LF in a row, and the split must take the last two to
    // return the data unchanged.
    QByteArray signedText(
        const QByteArray &data, const QString &privateKey, const QByteArray &separator = "\r\n\r\n")
    {
        return data + separator + wrapped(sign(data, privateKey).toBase64(), 64, "\r\n");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Dir.isValid());
        m_Private = m_Dir.filePath("maker.pem");
        m_Public = m_Dir.filePath("maker.pub.pem");
        m_OtherPrivate = m_Dir.filePath("other.pem");
        m_EcPublic = m_Dir.filePath("ec.pub.pem");
        const QString ecPrivate = m_Dir.filePath("ec.pem");
        // A failed step returns from here, and QtTest then skips the remaining tests, so they can
        // rely on the key files being there.
        QVERIFY(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            m_Private}));
        QVERIFY(openssl({"pkey", "-in", m_Private, "-pubout", "-out", m_Public}));
        QVERIFY(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            m_OtherPrivate}));
        QVERIFY(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", ecPrivate}));
        QVERIFY(openssl({"pkey", "-in", ecPrivate, "-pubout", "-out", m_EcPublic}));
    }

    void signedTextVerifies()
    {
        const QByteArray text = signedText(s_Data, m_Private);
        QCOMPARE(CSignature::verifySplit(text, m_Public), 1);
        const auto parts = CSignature::splitDataFromSignature(text);
        QCOMPARE(parts.first, s_Data);
        // A 2048-bit RSA signature has 256 bytes once the Base64 is decoded.
        QCOMPARE(parts.second.size(), 256);
    }

    void changedByteDoesNotVerify_data()
    {
        QTest::addColumn<int>("position");
        QTest::newRow("first byte") << 0;
        QTest::newRow("inside") << 20;
        // This is the LF that ends the data. Changing it leaves the separator whole, so the text
        // still splits and the failure comes from the signature check.
        QTest::newRow("last data byte") << s_Data.size() - 1;
    }

    void changedByteDoesNotVerify()
    {
        QFETCH(int, position);
        QByteArray text = signedText(s_Data, m_Private);
        // Flipping bit 0x20 always changes the byte: '[' becomes '{' at position 0, 'r' becomes
        // 'R' at 20, and the final LF becomes '*'.
        text[position] = static_cast<char>(text[position] ^ 0x20);
        CLogCapture capture;
        QCOMPARE(CSignature::verifySplit(text, m_Public), 0);
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.startsWith("EVP_PKEY_verify failed"));
    }

    void withoutSignatureBlock()
    {
        // The blank line inside the data is then the last one; what follows
        // it is no signature.
        CLogCapture capture;
        QCOMPARE(CSignature::verifySplit(s_Data, m_Public), 2);
        QCOMPARE(CSignature::verifySplit(QByteArray("no blank line at all\r\n"), m_Public), 2);
        QCOMPARE(CSignature::verifySplit(QByteArray(), m_Public), 2);
    }

    void otherKeyDoesNotVerify()
    {
        const QByteArray text = signedText(s_Data, m_OtherPrivate);
        CLogCapture capture;
        QCOMPARE(CSignature::verifySplit(text, m_Public), 0);
        QVERIFY(capture.contains("EVP_PKEY_verify failed"));
    }

    void unusableKeys_data()
    {
        QTest::addColumn<QString>("keyName");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("missing file")
            << "absent.pem" << 0 << QStringList {"unable to open", "publicFromPEM failed"};
        QTest::newRow("not a PEM key")
            << "garbage.pem" << 0 << QStringList {"publicFromPEM failed"};
        QTest::newRow("private key file")
            << "maker.pem" << 0 << QStringList {"publicFromPEM failed"};
        // The EC file holds a well-formed public key, yet the expected result is 2 and not the 0
        // of the rows above.
        QTest::newRow("EC key") << "ec.pub.pem" << 2 << QStringList {"unable to open"};
    }

    void unusableKeys()
    {
        QFETCH(QString, keyName);
        QFETCH(QStringList, logged);
        QFile garbage(m_Dir.filePath("garbage.pem"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        // The PEM frame is right but the body is no key, so the row tests the decoding and not the
        // search for the header.
        garbage.write("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
        garbage.close();
        const QByteArray text = signedText(s_Data, m_Private);
        CLogCapture capture;
        // QTEST fetches the expected value from the named column itself, which is why result has
        // no QFETCH.
        QTEST(CSignature::verifySplit(text, m_Dir.filePath(keyName)), "result");
        const auto critical = capture.withTag("[Critical]");
        // The count must match as well as the order, so an additional critical message fails the
        // test.
        QCOMPARE(critical.size(), logged.size());
        for (int i = 0; i < logged.size(); ++i)
            QVERIFY2(critical[i].text.startsWith(logged[i]), qPrintable(critical[i].text));
    }

    void splitEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("signatureSize");
        const QByteArray sig256 = QByteArray(256, 's').toBase64();
        QTest::newRow("no blank line") << QByteArray("a\nb\r\nc") << QByteArray("a\nb\r\nc") << 0;
        QTest::newRow("LF blank line")
            << QByteArray("a\nb\n\n" + sig256 + "\n") << QByteArray("a\nb") << 256;
        QTest::newRow("CR LF blank line")
            << QByteArray("a\r\nb\r\n\r\n" + sig256 + "\r\n") << QByteArray("a\r\nb") << 256;
        QTest::newRow("last blank line wins")
            << QByteArray("a\n\nb\r\n\r\nc\n\n" + sig256) << QByteArray("a\n\nb\r\n\r\nc") << 256;
        // The position decides, not the kind of line end: this LF blank line comes after a CR LF
        // one and is the separator.
        QTest::newRow("LF after CR LF wins")
            << QByteArray("a\r\n\r\nb\n\n" + sig256) << QByteArray("a\r\n\r\nb") << 256;
        QTest::newRow("starts with blank line")
            << QByteArray("\n\n" + sig256) << QByteArray() << 256;
        QTest::newRow("wrapped with trailing space")
            << QByteArray("data\n\n" + wrapped(sig256, 64, "  \n") + " \t") << QByteArray("data")
            << 256;
        QTest::newRow("512-byte signature")
            << QByteArray("x\n\n" + QByteArray(512, 'q').toBase64()) << QByteArray("x") << 512;
        // Decodes to 100 bytes, which is not accepted as a signature, so the whole text comes back
        // as data, blank line included.
        const QByteArray hundred = "x\n\n" + QByteArray(100, 'q').toBase64();
        QTest::newRow("100 bytes is no signature") << hundred << hundred << 0;
    }

    void splitEdgeCases()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, signatureSize);
        CLogCapture capture;
        const auto parts = CSignature::splitDataFromSignature(text);
        QTEST(parts.first, "data");
        QCOMPARE(parts.second.size(), signatureSize);
        // Result 2 must go together with an empty signature. The made-up signatures of 256 and 512
        // bytes do not verify, but they must give something other than 2.
        QCOMPARE(CSignature::verifySplit(text, m_Public) == 2, signatureSize == 0);
    }

    void invalidLengthIsLogged()
    {
        CLogCapture capture;
        CSignature::splitDataFromSignature("x\n\n" + QByteArray(100, 'q').toBase64());
        const auto warnings = capture.withTag("[Warning]");
        QCOMPARE(warnings.size(), 1);
        // The number is the decoded size; the Base64 text itself has 136 characters.
        QCOMPARE(warnings.first().text, QString("invalid signature found 100"));
    }

    // Blank lines inside the data are signed like any other bytes; only the
    // last one separates the signature, for LF and CR LF texts alike.
    void separatorVariantsVerify_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("separator");
        QTest::newRow("CR LF") << s_Data << QByteArray("\r\n\r\n");
        QTest::newRow("LF") << QByteArray("[Settings]\n\na=1\n") << QByteArray("\n\n");
        // Zero bytes can be signed too; the text then begins with the separator and the data part
        // is empty.
        QTest::newRow("empty data") << QByteArray() << QByteArray("\n\n");
    }

    void separatorVariantsVerify()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, separator);
        const QByteArray text = signedText(data, m_Private, separator);
        QCOMPARE(CSignature::splitDataFromSignature(text).first, data);
        QCOMPARE(CSignature::verifySplit(text, m_Public), 1);
    }

    void verifyTakesRawSignature()
    {
        const QByteArray signature = sign(s_Data, m_Private);
        QCOMPARE(CSignature::verify(s_Data, signature, m_Public), 1);
        CLogCapture capture;
        // Half a signature has to give a plain mismatch.
        QCOMPARE(CSignature::verify(s_Data, signature.left(128), m_Public), 0);
    }

    // The build embeds the maker's public key: a 2048-bit RSA key in PEM.
    void makerKeyIsEmbedded()
    {
        EVP_PKEY *key = publicFromPEM(CSignature::MakerKeyPath);
        QVERIFY(key);
        QVERIFY(EVP_PKEY_is_a(key, "RSA"));
        QCOMPARE(EVP_PKEY_get_bits(key), 2048);
        // The caller owns the key that publicFromPEM returns and has to free it.
        EVP_PKEY_free(key);

        // Registers the embedded resources before QFile opens the path directly.
        kmInitKeyResources();
        QFile resource(CSignature::MakerKeyPath);
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QByteArray pem = resource.readAll();
        QVERIFY(pem.startsWith("-----BEGIN PUBLIC KEY-----"));
        // The 294-byte key structure makes 392 Base64 characters in seven lines, 399 with LF ends;
        // the BEGIN and END lines add 27 and 25, which gives 451.
        QCOMPARE(pem.size(), 451);
    }

    void makerKeyVerification()
    {
        CLogCapture capture;
        QCOMPARE(CSignature::verifyWithKMSystems(s_Data), 2);
        // Well signed, but with the throwaway key, so the embedded key must refuse it.
        QCOMPARE(CSignature::verifyWithKMSystems(signedText(s_Data, m_Private)), 0);
        QVERIFY(capture.contains("EVP_PKEY_verify failed"));
    }

    // A development build keeps the private half in its build folder; a text
    // signed with it verifies against the embedded key.
    void developmentMakerKeySigns()
    {
        const QString devKey
            = QCoreApplication::applicationDirPath() + "/../keys/maker-dev-private.pem";
        if (!QFile::exists(devKey))
            QSKIP("release build: no development maker key");
        QCOMPARE(CSignature::verifyWithKMSystems(signedText(s_Data, devKey)), 1);
    }
};

// The moc output is included after the class because a Q_OBJECT class defined in a .cpp file needs
// its full definition there.
KM_TEST_MAIN(TestSignature)
#include "tst_signature.moc"
