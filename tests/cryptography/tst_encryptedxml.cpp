#include <QtTest>

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticKeyCrypter.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/XmlStreamWriter.h"
#include "fs/File.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

const QByteArray kDocument("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<registration><RegServerName>Main</RegServerName>"
                           "<DeviceID>18446744073709551615</DeviceID></registration>\n");

} // namespace

class TestEncryptedXml : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Dir.isValid());
    }

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = m_Dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write(content);
        return path;
    }

    void isEncrypted_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("declaration") << kDocument << false;
        QTest::newRow("byte-order mark first") << QByteArray("\xef\xbb\xbf") + kDocument << true;
        QTest::newRow("white space first") << QByteArray(" ") + kDocument << true;
        QTest::newRow("other declaration form")
            << QByteArray("<?xml  version=\"1.0\"?><a/>") << true;
        QTest::newRow("blob") << QByteArray("\x02\x00\x01\x02", 4) << true;
    }

    void isEncrypted()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, encrypted);
        QCOMPARE(CEncryptedXMLReader().isEncryptedXML(data), encrypted);
    }

    void refusedData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("line");
        QTest::newRow("ten zero bytes") << QByteArray(10, '\0') << "only contains null values: 10";
        QTest::newRow("empty file") << QByteArray() << "no data";
    }

    void refusedData()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, line);
        const QString path
            = writeFile(QStringLiteral("refused-%1").arg(QTest::currentDataTag()), data);
        CLogCapture capture;
        CEncryptedXMLReader reader;
        CStaticMasterCrypter crypter;
        QVERIFY(!reader.readEncrypted(nullptr, CPath(path), crypter));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(capture.contains(line));
    }

    void plainFileWithAnyCrypter()
    {
        const QString path = writeFile(QStringLiteral("plain.xml"), kDocument);
        {
            CLogCapture capture;
            CEncryptedXMLReader reader;
            CStaticKeyCrypter noKey;
            QVERIFY(reader.readEncrypted(nullptr, CPath(path), noKey));
            QCOMPARE(
                reader.getStringValue(QStringLiteral("RegServerName")), QStringLiteral("Main"));
            QVERIFY(capture.contains(QStringLiteral("found non encrypted xml data ...")));
        }
        {
            CLogCapture capture;
            CEncryptedXMLReader reader;
            CStaticMasterCrypter crypter;
            QVERIFY(reader.readEncrypted(nullptr, kDocument, crypter, false));
            QCOMPARE(reader.getULongLongValue(QStringLiteral("DeviceID")), 18446744073709551615ULL);
            QVERIFY(capture.entries().isEmpty());
        }
    }

    void wrappedAndDirectFiles()
    {
        CEncryptedXMLWriter writer;
        writer.writeStartDocument();
        writer.writeStartElement(QStringLiteral("registration"));
        writer.writeTextElement(QStringLiteral("RegServerName"), QStringLiteral("Main \u00e4"));
        writer.writeUIntElement(QStringLiteral("DeviceID"), 18446744073709551615ULL);
        writer.writeEndElement();
        writer.writeEndDocument();
        QVERIFY(writer.getUnencrypted().startsWith("<?xml version="));

        CStaticMasterCrypter crypter;
        const CPath direct(m_Dir.filePath(QStringLiteral("direct.xml")));
        QVERIFY(writer.writeEncrypted(nullptr, direct, crypter));
        QByteArray encrypted;
        QVERIFY(writer.writeEncrypted(nullptr, encrypted, crypter));
        QVERIFY(!encrypted.contains("RegServerName"));
        QByteArray wrapped;
        {
            QDataStream stream(&wrapped, QIODevice::WriteOnly);
            stream << encrypted;
        }
        const QString wrappedPath = writeFile(QStringLiteral("wrapped.xml"), wrapped);

        for (const QString &path : {direct.absolutePathAndName(false, false), wrappedPath}) {
            CLogCapture capture;
            CEncryptedXMLReader reader;
            QVERIFY2(reader.readEncrypted(nullptr, CPath(path), crypter), qPrintable(path));
            QCOMPARE(reader.getStringValue(QStringLiteral("RegServerName")),
                QStringLiteral("Main \u00e4"));
            QCOMPARE(reader.getULongLongValue(QStringLiteral("DeviceID")), 18446744073709551615ULL);
            QVERIFY(!capture.contains(QStringLiteral("found non encrypted")));
        }
    }

    void failedDecryptionLetsASecondCrypterTry()
    {
        CEncryptedXMLWriter writer;
        writer.writeStartDocument();
        writer.writeTextElement(QStringLiteral("v"), QStringLiteral("1"));
        writer.writeEndDocument();
        QByteArray encrypted;
        CStaticPasswordCrypter right(QStringLiteral("pw"));
        QVERIFY(writer.writeEncrypted(nullptr, encrypted, right));

        CEncryptedXMLReader reader;
        CStaticMasterCrypter wrong;
        {
            CLogCapture capture;
            QVERIFY(!reader.readEncrypted(nullptr, encrypted, wrong, false));
            QVERIFY(capture.contains(QStringLiteral("failed to decrypt ...")));
        }
        bool loaded = true;
        reader.getDocument(&loaded);
        QVERIFY(!loaded);
        QVERIFY(reader.readEncrypted(nullptr, encrypted, right, true));
        QCOMPARE(reader.getIntValue(QStringLiteral("v")), 1);

        // An abort stops the decryption too.
        QByteArray large;
        CEncryptedXMLWriter big;
        big.writeStartDocument();
        big.writeTextElement(QStringLiteral("v"), QString(5000, QLatin1Char('x')));
        big.writeEndDocument();
        QVERIFY(big.writeEncrypted(nullptr, large, right));
        CLogCapture capture;
        QVERIFY(!CEncryptedXMLReader().readEncrypted([] { return false; }, large, right, false));
    }

    void emptyWriterRefused()
    {
        CEncryptedXMLWriter writer;
        CStaticMasterCrypter crypter;
        CLogCapture capture;
        QByteArray out;
        QVERIFY(!writer.writeEncrypted(nullptr, out, crypter));
        const CPath path(m_Dir.filePath(QStringLiteral("never.xml")));
        QVERIFY(!writer.writeEncrypted(nullptr, path, crypter));
        QVERIFY(!QFile::exists(path.absolutePathAndName(false, false)));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 2);
        QVERIFY(capture.contains(QStringLiteral("nothing to encrypt ...")));
    }

    void writeXmlDocumentCopiesWithoutDeclaration()
    {
        QXmlStreamReader reader(kDocument);
        QString text;
        CXmlStreamWriter writer(&text);
        QVERIFY(writer.writeXMLDocument(reader));
        QCOMPARE(text,
            QStringLiteral("<registration><RegServerName>Main</RegServerName>"
                           "<DeviceID>18446744073709551615</DeviceID></registration>"));

        QXmlStreamReader broken(QByteArray("<a><b></a>"));
        QString partial;
        CXmlStreamWriter partialWriter(&partial);
        QVERIFY(!partialWriter.writeXMLDocument(broken));
    }

    void uintElement()
    {
        QString text;
        CXmlStreamWriter writer(&text);
        writer.writeUIntElement(QStringLiteral("n"), 0);
        writer.writeUIntElement(QStringLiteral("n"), 18446744073709551615ULL);
        QCOMPARE(text, QStringLiteral("<n>0</n><n>18446744073709551615</n>"));
    }

private:
    QTemporaryDir m_Dir;
};

KM_TEST_MAIN(TestEncryptedXml)
#include "tst_encryptedxml.moc"
