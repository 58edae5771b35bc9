#include <QtTest>

#include <QCryptographicHash>
#include <QDomDocument>
#include <QTemporaryDir>

#include <time.h>

#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/Task.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/UserDataCrypter.h"
#include "kernel/Kernel.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A DOM element with the given children in order.
QDomElement serverXmlElement(QDomDocument &doc, const QList<QPair<QString, QString>> &children)
{
    QDomElement element = doc.createElement(QStringLiteral("Server"));
    doc.appendChild(element);
    for (const auto &child : children) {
        QDomElement e = doc.createElement(child.first);
        e.appendChild(doc.createTextNode(child.second));
        element.appendChild(e);
    }
    return element;
}

QList<QPair<QString, QString>> serverXmlMinimal()
{
    return {{"RepositoryName", "Office"}, {"globalDepotID", "GID1"}, {"HostUrl", "km2s://127.0.0.1:8443/"},
        {"OwnerName", "alice"}, {"RepositoryCreated", "15.06.2030 12:34:56"}};
}

// The server elements a record writes, as (tag, text) in order.
QList<QPair<QString, QString>> serverXmlExported(const CServer &server)
{
    CEncryptedXMLWriter writer;
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("document"));
    server.exportServerToXml(writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    QDomDocument doc;
    doc.setContent(writer.getUnencrypted());
    QList<QPair<QString, QString>> out;
    for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        out.append(qMakePair(e.tagName(), e.text()));
    return out;
}

// A loaded document reader over a plain access document.
bool serverXmlLoad(CEncryptedXMLReader &reader, const QString &attributes, const QString &children)
{
    return reader.loadInXMLByString(
        QStringLiteral("<?xml version=\"1.0\"?><document %1>%2</document>").arg(attributes, children));
}

} // namespace

class TestServerXml : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QTemporaryDir m_Dir;

private slots:
    void initTestCase()
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
        QVERIFY(m_Dir.isValid());
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    void exportedFlags_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("exported");
        QTest::newRow("depot, https for publish") << int(CServer::IsRegServerDepot | CServer::UseHttpsForPublish)
                                                  << "4";
        QTest::newRow("company only") << int(CServer::IsCompanyServer) << QString();
        QTest::newRow("local kinds only") << int(CServer::IsMyCloudServer | CServer::IsDefaultDepot
                                                 | CServer::IsGroupDepot | CServer::IsAccountDepot)
                                          << QString();
        QTest::newRow("https, snapshots, higher bit") << (int(CServer::HttpsUsedByClients | CServer::PITSnapshots) | 0x1000)
                                                      << "4120";
    }

    void exportedFlags()
    {
        QFETCH(int, flags);
        QFETCH(QString, exported);
        QDomDocument doc;
        CServer server(0, CServer::Flags(flags));
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, serverXmlMinimal())));
        QString written;
        for (const auto &element : serverXmlExported(server)) {
            if (element.first == QLatin1String("ServerFlags"))
                written = element.second;
        }
        QCOMPARE(written, exported);
    }

    void minimalRecordWritesFiveElements()
    {
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, serverXmlMinimal())));
        QCOMPARE(serverXmlExported(server), serverXmlMinimal());
        QCOMPARE(server.objectName(), QStringLiteral("Office"));
    }

    void fullRecordWritesEveryElementInOrder()
    {
        QList<QPair<QString, QString>> all = serverXmlMinimal();
        all << qMakePair(QStringLiteral("HostName"), QStringLiteral("KEY-7"))
            << qMakePair(QStringLiteral("logPageSize"), QStringLiteral("4096"))
            << qMakePair(QStringLiteral("RepositoryID"), QStringLiteral("4711"))
            << qMakePair(QStringLiteral("ContractNumber"), QStringLiteral("C-1"))
            << qMakePair(QStringLiteral("ServerFlags"), QStringLiteral("8"));
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        // Read in another order, written in the fixed one.
        QList<QPair<QString, QString>> shuffled = all;
        std::reverse(shuffled.begin(), shuffled.end());
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, shuffled)));
        QCOMPARE(serverXmlExported(server), all);
    }

    void domAcceptance_data()
    {
        QTest::addColumn<QStringList>("drop");
        QTest::addColumn<QStringList>("add");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("minimal") << QStringList() << QStringList() << true;
        QTest::newRow("HostName without RepositoryID") << QStringList() << QStringList {"HostName", "K"} << false;
        QTest::newRow("HostName with RepositoryID, no contract")
            << QStringList() << QStringList {"HostName", "K", "RepositoryID", "5"} << false;
        QTest::newRow("HostName with RepositoryID and contract")
            << QStringList() << QStringList {"HostName", "K", "RepositoryID", "5", "ContractNumber", "C"} << true;
        QTest::newRow("RepositoryID not a number")
            << QStringList() << QStringList {"HostName", "K", "RepositoryID", "x", "ContractNumber", "C"} << false;
        QTest::newRow("no name") << QStringList {"RepositoryName"} << QStringList() << false;
        QTest::newRow("no URL") << QStringList {"HostUrl"} << QStringList() << false;
    }

    void domAcceptance()
    {
        QFETCH(QStringList, drop);
        QFETCH(QStringList, add);
        QFETCH(bool, accepted);
        QList<QPair<QString, QString>> children;
        for (const auto &child : serverXmlMinimal()) {
            if (!drop.contains(child.first))
                children.append(child);
        }
        for (int i = 0; i + 1 < add.size(); i += 2)
            children.append(qMakePair(add.at(i), add.at(i + 1)));
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        QCOMPARE(server.importServerFromXml(serverXmlElement(doc, children)), accepted);
    }

    void domReaderTakesDirectChildrenLastOneWins()
    {
        QDomDocument doc;
        QList<QPair<QString, QString>> children = serverXmlMinimal();
        children.append(qMakePair(QStringLiteral("RepositoryName"), QStringLiteral("Later")));
        children.append(qMakePair(QStringLiteral("repositoryname"), QStringLiteral("Case")));
        QDomElement element = serverXmlElement(doc, children);
        QDomElement nested = doc.createElement(QStringLiteral("Nested"));
        QDomElement deep = doc.createElement(QStringLiteral("ContractNumber"));
        deep.appendChild(doc.createTextNode(QStringLiteral("deep")));
        nested.appendChild(deep);
        element.appendChild(nested);
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(element));
        QCOMPARE(server.getServerName(), QStringLiteral("Later"));
        QVERIFY(server.getContractNumber().isEmpty());
    }

    void ownerNameSeparators_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("fromElement");
        QTest::addColumn<QString>("fromDocument");
        QTest::newRow("two separators") << "alice::reg::x" << "alice::reg" << "alice";
        QTest::newRow("one separator") << "alice::reg" << "alice" << "alice";
        QTest::newRow("none") << "bob" << "bob" << "bob";
    }

    void ownerNameSeparators()
    {
        QFETCH(QString, owner);
        QFETCH(QString, fromElement);
        QFETCH(QString, fromDocument);
        QList<QPair<QString, QString>> children = serverXmlMinimal();
        children[3].second = owner;
        QDomDocument doc;
        CServer byElement(0, CServer::Flags());
        QVERIFY(byElement.importServerFromXml(serverXmlElement(doc, children)));
        QCOMPARE(byElement.getOwnerName(), fromElement);

        CEncryptedXMLReader reader;
        QVERIFY(serverXmlLoad(reader, QString(),
            QStringLiteral("<RepositoryName>O</RepositoryName><HostUrl>km2://127.0.0.1:1/</HostUrl>"
                           "<OwnerName>%1</OwnerName>")
                .arg(owner)));
        CServer byDocument(0, CServer::Flags());
        QVERIFY(byDocument.importServerFromXml(reader));
        QCOMPARE(byDocument.getOwnerName(), fromDocument);
    }

    void documentGlobalIDs()
    {
        const QByteArray derived = QCryptographicHash::hash("4711", QCryptographicHash::Md5).toHex();
        for (int round = 0; round < 2; ++round) {
            CEncryptedXMLReader reader;
            QVERIFY(serverXmlLoad(reader, QString(),
                QStringLiteral("<RepositoryName>O</RepositoryName><RepositoryID>4711</RepositoryID>")));
            CServer server(0, CServer::Flags());
            QVERIFY(server.importServerFromXml(reader));
            QCOMPARE(server.getServerGlobalID(), derived);
            QCOMPARE(server.getRepositoryID(), 4711u);
        }
        QList<QByteArray> fresh;
        for (int round = 0; round < 2; ++round) {
            CEncryptedXMLReader reader;
            QVERIFY(serverXmlLoad(reader, QString(), QStringLiteral("<RepositoryName>O</RepositoryName>")));
            CServer server(0, CServer::Flags());
            QVERIFY(server.importServerFromXml(reader));
            QCOMPARE(server.getServerGlobalID().size(), 32);
            fresh.append(server.getServerGlobalID());
        }
        QVERIFY(fresh.at(0) != fresh.at(1));
        // A given ID is kept.
        CEncryptedXMLReader reader;
        QVERIFY(serverXmlLoad(reader, QString(),
            QStringLiteral("<globalDepotID>GIVEN</globalDepotID><RepositoryID>4711</RepositoryID>")));
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(reader));
        QCOMPARE(server.getServerGlobalID(), QByteArray("GIVEN"));
    }

    void documentType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("logical");
        QTest::newRow("webdavs over km2s") << "webdavs" << "km2s://127.0.0.1:443/" << "https" << 2;
        QTest::newRow("webdav") << "webdav" << "https://127.0.0.1:443/" << "http" << 2;
        QTest::newRow("http") << "http" << "dav://127.0.0.1:80/" << "http" << 1;
        QTest::newRow("https") << "https" << "dav://127.0.0.1:80/" << "https" << 1;
        QTest::newRow("kmp") << "kmp" << "km2s://127.0.0.1:443/" << "http" << 3;
        QTest::newRow("none, plain https") << QString() << "https://127.0.0.1:443/" << "https" << 1;
        QTest::newRow("none, dav") << QString() << "davs://127.0.0.1:443/" << "https" << 2;
        QTest::newRow("unknown, plain http") << "ftp" << "http://127.0.0.1:80/" << "http" << 1;
    }

    void documentType()
    {
        QFETCH(QString, type);
        QFETCH(QString, url);
        QFETCH(QString, scheme);
        QFETCH(int, logical);
        CEncryptedXMLReader reader;
        QVERIFY(serverXmlLoad(reader, type.isNull() ? QString() : QStringLiteral("type=\"%1\"").arg(type),
            QStringLiteral("<RepositoryName>O</RepositoryName><HostUrl>%1</HostUrl>").arg(url)));
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(reader));
        QCOMPARE(server.getServerURL().asString(CTransferUrl::Scheme, false, CTransferUrl::Encoded), scheme + "://");
        QCOMPARE(int(server.getServerURL().logicalProtocol()), logical);
        QCOMPARE(server.getServerURL().asString(CTransferUrl::Host, true, CTransferUrl::Encoded),
            QStringLiteral("127.0.0.1"));
    }

    void documentCredentialsAndTimes()
    {
        CEncryptedXMLReader reader;
        QVERIFY(serverXmlLoad(reader, QStringLiteral("created=\"01.02.2031 10:00:00\""),
            QStringLiteral("<RepositoryName>O</RepositoryName><HostUrl>dav://127.0.0.1:80/dav/</HostUrl>"
                           "<RepositoryCreated>05.05.2030 05:05:05</RepositoryCreated>"
                           "<UserName>u1</UserName><Password>p1</Password>")));
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(reader));
        QCOMPARE(server.getCreationTime(), QDateTime(QDate(2031, 2, 1), QTime(10, 0), Qt::UTC));
        QCOMPARE(server.getServerURL().getUserName(), QStringLiteral("u1"));
        QVERIFY(server.getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)).contains("u1:p1@"));

        // No time at all: now.
        CEncryptedXMLReader plain;
        QVERIFY(serverXmlLoad(plain, QString(), QStringLiteral("<RepositoryName>O</RepositoryName>")));
        CServer timeless(0, CServer::Flags());
        QVERIFY(timeless.importServerFromXml(plain));
        QCOMPARE(timeless.getCreationTime(), CClock::instance()->now().toUTC());
    }

    void accessFileKeepsItsCreationTime()
    {
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, serverXmlMinimal())));
        const QDateTime created(QDate(2030, 6, 15), QTime(12, 34, 56), Qt::UTC);
        QCOMPARE(server.getCreationTime(), created);
        const CPath path(m_Dir.filePath(QStringLiteral("personal.kmsa")));
        QVERIFY(server.exportDataToFile(path, false));
        QFile file(path.absolutePathAndName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("Office"));

        CServer back(0, CServer::IsCompanyServer);
        QVERIFY(back.importDataFromFile(path));
        QCOMPARE(back.getCreationTime(), created);
        QCOMPARE(back.getCreationTime().toMSecsSinceEpoch(), created.toMSecsSinceEpoch());
        QVERIFY(!back.isCompanyDepot());
        QCOMPARE(back.getServerName(), QStringLiteral("Office"));
        QCOMPARE(back.getServerGlobalID(), QByteArray("GID1"));

        // And through a second round trip.
        const CPath again(m_Dir.filePath(QStringLiteral("again.kmsa")));
        QVERIFY(back.exportDataToFile(again, false));
        CServer third(0, CServer::Flags());
        QVERIFY(third.importDataFromFile(again));
        QCOMPARE(third.getCreationTime(), created);
    }

    void masterOnlyDataMakesACompanyServer()
    {
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, serverXmlMinimal())));
        const CPath path(m_Dir.filePath(QStringLiteral("company.kmsa")));
        QVERIFY(server.exportDataToFile(path, true));

        CServer company(0, CServer::Flags());
        QVERIFY(company.importDataFromFile(path));
        QVERIFY(company.isCompanyDepot());

        // Written again without asking: still with the master crypter.
        const CPath again(m_Dir.filePath(QStringLiteral("company-again.kmsa")));
        QVERIFY(company.exportDataToFile(again, false));
        CEncryptedXMLReader master;
        CStaticMasterCrypter masterCrypter;
        QVERIFY(master.readEncrypted(&CTask::isApplicationRunning, again, masterCrypter));
        QCOMPARE(master.getStringValue(QStringLiteral("RepositoryName")), QStringLiteral("Office"));
        CEncryptedXMLReader user;
        CUserDataCrypter userCrypter(CKernel::sRegServer()->getRegUserName());
        QVERIFY(!user.readEncrypted(&CTask::isApplicationRunning, again, userCrypter));
    }

    void bytesFromTheMasterCrypter()
    {
        CEncryptedXMLWriter writer;
        writer.writeStartDocument();
        writer.writeStartElement(QStringLiteral("document"));
        writer.writeTextElement(QStringLiteral("RepositoryName"), QStringLiteral("Depot"));
        writer.writeTextElement(QStringLiteral("HostUrl"), QStringLiteral("km2s://127.0.0.1:443/"));
        writer.writeEndElement();
        writer.writeEndDocument();
        QByteArray bytes;
        CStaticMasterCrypter crypter;
        QVERIFY(writer.writeEncrypted(&CTask::isApplicationRunning, bytes, crypter));
        CServer server(0, CServer::IsRegServerDepot);
        QVERIFY(server.importServerFromBytes(bytes));
        QVERIFY(server.isCompanyDepot());
        QVERIFY(server.isRegServerDepot());
        QCOMPARE(server.getServerName(), QStringLiteral("Depot"));
    }

    void dataNeitherCrypterReads()
    {
        CEncryptedXMLWriter writer;
        writer.writeStartDocument();
        writer.writeStartElement(QStringLiteral("document"));
        writer.writeTextElement(QStringLiteral("RepositoryName"), QStringLiteral("Foreign"));
        writer.writeEndElement();
        writer.writeEndDocument();
        QByteArray bytes;
        CUserDataCrypter foreign(QStringLiteral("someone-else"));
        QVERIFY(writer.writeEncrypted(&CTask::isApplicationRunning, bytes, foreign));
        CServer server(0, CServer::Flags(CServer::IsCompanyServer | CServer::UseHttpsForPublish));
        QVERIFY(!server.importServerFromBytes(bytes));
        QCOMPARE(server.getServerFlags(), CServer::Flags(CServer::UseHttpsForPublish));
        QVERIFY(server.getServerName().isEmpty());

        const CPath path(m_Dir.filePath(QStringLiteral("foreign.kmsa")));
        QVERIFY(writer.writeEncrypted(&CTask::isApplicationRunning, path, foreign));
        CServer fromFile(0, CServer::IsCompanyServer);
        QVERIFY(!fromFile.importDataFromFile(path));
        QVERIFY(!fromFile.isCompanyDepot());
    }

    void unwritableFileIsCritical()
    {
        QDomDocument doc;
        CServer server(0, CServer::Flags());
        QVERIFY(server.importServerFromXml(serverXmlElement(doc, serverXmlMinimal())));
        const CPath path(m_Dir.filePath(QStringLiteral("missing/folder/x.kmsa")));
        CLogCapture log;
        QVERIFY(!server.exportDataToFile(path, false));
        QVERIFY(log.contains(QStringLiteral("failed to encrypt server access file")));
        QVERIFY(!server.exportDataToFile(path, true));
        QVERIFY(log.contains(QStringLiteral("failed to encrypt server access key file")));
    }
};

KM_TEST_MAIN(TestServerXml)
#include "tst_serverxml.moc"
