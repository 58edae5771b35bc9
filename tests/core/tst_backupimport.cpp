#include <QtTest>

#include <memory>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPinCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char kBackupImportSpaceUrl[] = "km2://5001:pw@127.0.0.1:8080/space";

bool backupImportWriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray backupImportReadBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A backup document as an outside writer would encrypt it for the user.
QByteArray backupImportEncrypted(const QByteArray &document)
{
    CSuperPinCrypter crypter;
    QByteArray out;
    if (!crypter.encrypt(nullptr, document, out))
        return QByteArray();
    return out;
}

QString backupImportSpace(const QString &globalID, const QString &name)
{
    return QStringLiteral("<Space><GlobalSpaceID>%1</GlobalSpaceID><SpaceName>%2</SpaceName>"
                          "<OriginalName>%2</OriginalName><SpaceURL>%3</SpaceURL>"
                          "<SpaceKey>a2V5</SpaceKey><SpaceRights>1345</SpaceRights></Space>")
        .arg(globalID, name, QLatin1String(kBackupImportSpaceUrl));
}

QString backupImportServer(const QString &name, const QString &globalID, const QString &url)
{
    return QStringLiteral("<Server><RepositoryName>%1</RepositoryName><globalDepotID>%2</globalDepotID>"
                          "<HostUrl>%3</HostUrl><OwnerName>owner</OwnerName>"
                          "<RepositoryCreated>15.06.2030 12:34:56</RepositoryCreated></Server>")
        .arg(name, globalID, url);
}

QString backupImportUser(const QString &name, const QString &email, const QString &flags)
{
    return QStringLiteral("<User><UserName>%1</UserName><RegServerName>reg.example</RegServerName>"
                          "<UserEmail>%2</UserEmail><AddressFlags>%3</AddressFlags></User>")
        .arg(name, email, flags);
}

QByteArray backupImportDocument(const QString &root, const QString &children)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><%1>%2</%1>").arg(root, children).toUtf8();
}

CParcel backupImportParcel(const QString &type, const QString &globalID, const QByteArray &contents)
{
    CParcel parcel;
    parcel.setForTesting(type, globalID, contents, QStringLiteral("3"));
    return parcel;
}

QStringList backupImportTags(const QList<QDomElement> &elements, const QString &child)
{
    QStringList out;
    for (const QDomElement &e : elements)
        out << e.firstChildElement(child).text();
    return out;
}

} // namespace

class TestBackupImport : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostCalls> m_Calls;
    std::unique_ptr<QTemporaryDir> m_Files;

    CSpaceManager *manager() const { return m_Fixture->manager(); }
    CUserManager *users() const { return CUserManager::instance(); }
    CSettings *settings() const { return CKernel::sSettings(); }

    void startFixture()
    {
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Calls.reset(new CFakeHostCalls);
        QVERIFY(settings()->setSetting(
            CSetting::BACKUP_PATH, m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/backups")));
        CBackup::resetLastBackupForTesting();
    }

    void stopFixture()
    {
        m_Calls.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        CTask::setTasksMayStart(false);
        settings()->removeSetting(CSetting::BACKUP_PATH);
        CBackup::resetLastBackupForTesting();
    }

    // A file of the test's own folder, which outlives the fixtures.
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_Files->filePath(name);
        return backupImportWriteBytes(path, bytes) ? path : QString();
    }

    quint32 addUser(const QString &name, const QString &email, CUserAddress::VisibilityChangePolicy policy)
    {
        quint32 id = 0;
        bool changed = false;
        if (!users()->updateAddressBook(name, QStringLiteral("reg.example"), email, QString(), policy, id, changed,
                false, false, QString()))
            return 0;
        return id;
    }

    int serverCount() const
    {
        int n = 0;
        CServerIterator it = manager()->getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            server.clear();
            ++n;
        }
        return n;
    }

    bool phaseTaskScheduled() const { return !manager()->getPhaseTask()->getCurrentScheduleInfo().isNull(); }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        CKernel::sSettings()->setIsDaemon();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Files.reset(new QTemporaryDir);
        QVERIFY(m_Files->isValid());
        startFixture();
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "client"));
    }

    void cleanup()
    {
        stopFixture();
        m_Files.reset();
        m_Clock.reset();
        settings()->removeSetting(CSetting::AGENT_TYPE);
        settings()->removeSetting(CSetting::PERFORM_BACKUP);
    }

    // ---- The whole road ------------------------------------------------------------------

    void roundTripIntoAnEmptyAgent()
    {
        CSpaceFixture::ServerOptions office;
        office.name = QStringLiteral("Office");
        office.globalID = "OFFICESERVER";
        office.ownerName = QStringLiteral("alice");
        office.url = QStringLiteral("kmp://127.0.0.1:8443/office");
        QVERIFY(m_Fixture->addServer(office));
        CSpaceFixture::ServerOptions lab;
        lab.name = QStringLiteral("Lab");
        lab.globalID = "LABSERVER";
        lab.ownerName = QString();
        lab.url = QStringLiteral("kmp://127.0.0.1:8443/lab");
        QVERIFY(m_Fixture->addServer(lab));
        CSpaceFixture::SpaceOptions docs;
        docs.name = QStringLiteral("Docs");
        docs.columns.insert(QStringLiteral("GlobalID"), QByteArray("DOCSSPACE"));
        QVERIFY(m_Fixture->addSpace(docs));
        CSpaceFixture::SpaceOptions photos;
        photos.name = QStringLiteral("Photos");
        photos.phase = CSpace::P_ARCHIVED;
        photos.mode = CSpace::M_Archived;
        photos.columns.insert(QStringLiteral("GlobalID"), QByteArray("PHOTOSSPACE"));
        QVERIFY(m_Fixture->addSpace(photos));
        QVERIFY(addUser(QStringLiteral("bob"), QStringLiteral("bob@example.org"), CUserAddress::VP_MakeInvisible));
        QVERIFY(addUser(QStringLiteral("carol"), QStringLiteral("carol@example.org"), CUserAddress::VP_MakeVisible));
        const QMap<quint32, CUserAddress> bookBefore = users()->getAddressBook();

        CPath written;
        QVERIFY(CBackup::backupSpacesAndServers(false, CParcelList(), &written));
        QCOMPARE(written.name().left(written.name().size() - 23), m_Fixture->userName());
        QVERIFY(written.name().endsWith(QLatin1String(".kmbk")));
        const QString path = file(written.name(), backupImportReadBytes(written.absolutePathAndName()));
        QVERIFY(!path.isEmpty());

        // A new agent of the same user.
        stopFixture();
        startFixture();
        QCOMPARE(serverCount(), 0);
        int spaceCount = -1;
        CBackup::ImportReport report;
        QVERIFY(CBackup::importSpacesAndServers(CPath(path), false, spaceCount, &report, false));
        QCOMPARE(spaceCount, 2);
        QVERIFY2(report.succeeded(), qPrintable(report.errors.join(QLatin1Char('\n'))));
        QVERIFY(report.errors.isEmpty());
        QCOMPARE(report.serverCount, 2);
        QCOMPARE(report.spaceCount, 2);

        QStringList names;
        CServerIterator it = manager()->getServerIterator(false);
        CServerUnlockingPointer server;
        QMap<QString, QString> owners;
        QMap<QString, QString> urls;
        while (it.next(server)) {
            names << server->getServerName();
            owners.insert(server->getServerName(), server->getOwnerName());
            urls.insert(server->getServerName(), server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
            server.clear();
        }
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Lab"), QStringLiteral("Office")}));
        // The owner name as written, not cut at a "::" it does not hold.
        QCOMPARE(owners.value(QStringLiteral("Office")), QStringLiteral("alice"));
        QCOMPARE(owners.value(QStringLiteral("Lab")), QString());
        QCOMPARE(urls.value(QStringLiteral("Office")), QStringLiteral("kmp://127.0.0.1:8443/office"));

        for (const char *globalID : {"DOCSSPACE", "PHOTOSSPACE"}) {
            const quint32 id = manager()->getSpaceIDByGlobalID(QLatin1String(globalID));
            QVERIFY2(id != 0, globalID);
            QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), id, CSpace::LK_None);
            QVERIFY(space);
            QCOMPARE(space->getMode(), CSpace::M_Archived);
            QVERIFY(space->getSpaceRoot().isSubPath(m_Fixture->spacesPath()));
        }
        QVERIFY(phaseTaskScheduled());

        for (const CUserAddress &before : bookBefore) {
            const quint32 id = users()->getAddressBook(before.getUserRegName(), before.getRegEmail());
            QVERIFY2(id != 0, qPrintable(before.getUserRegName()));
            const CUserAddress after = users()->getAddress(id);
            QCOMPARE(after.getRegServerName(), before.getRegServerName());
            QCOMPARE(after.getRegEmail(), before.getRegEmail());
            QCOMPARE(after.getFlags().testFlag(CUserAddress::A_Invisible),
                before.getFlags().testFlag(CUserAddress::A_Invisible));
        }

        // Again: servers and persons are known, the Spaces count again.
        const QString rowsBefore = QString::number(manager()->getSpaceIDByGlobalID(QStringLiteral("DOCSSPACE")));
        const int bookSize = users()->getAddressBook().size();
        QVERIFY(CBackup::importSpacesAndServers(CPath(path), false, spaceCount, &report));
        QCOMPARE(spaceCount, 2);
        QCOMPARE(report.serverCount, 0);
        QCOMPARE(report.userCount, 0);
        QVERIFY(report.succeeded());
        QCOMPARE(serverCount(), 2);
        QCOMPARE(users()->getAddressBook().size(), bookSize);
        QCOMPARE(QString::number(manager()->getSpaceIDByGlobalID(QStringLiteral("DOCSSPACE"))), rowsBefore);
    }

    // ---- Reading files -------------------------------------------------------------------

    void listsByNameUnderAnyRoot()
    {
        const QByteArray document = backupImportDocument(QStringLiteral("backup"),
            QStringLiteral("<SpaceList>%1</SpaceList><Other><ServerList>%3</ServerList></Other>"
                           "<UserList>%4</UserList><SpaceList>%2</SpaceList>")
                .arg(backupImportSpace(QStringLiteral("A1"), QStringLiteral("A")),
                    backupImportSpace(QStringLiteral("B1"), QStringLiteral("B")),
                    backupImportServer(QStringLiteral("Hidden"), QStringLiteral("H1"), QStringLiteral("kmp://h/")),
                    backupImportUser(QStringLiteral("dave"), QString(), QStringLiteral("0"))));
        const QString path = file(QStringLiteral("any.kmbk"), backupImportEncrypted(document));
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        QString error;
        bool found = false;
        QVERIFY(CBackup::getServerSpacesUserListsFromFile(CPath(path), servers, spaces, users, &error, false, &found));
        QVERIFY(found);
        QVERIFY(error.isEmpty());
        // Only lists directly below the root count.
        QVERIFY(servers.isEmpty());
        QCOMPARE(backupImportTags(spaces, QStringLiteral("SpaceName")), (QStringList{"A", "B"}));
        QCOMPARE(backupImportTags(users, QStringLiteral("UserName")), QStringList{"dave"});

        // The lists passed in are appended to.
        QVERIFY(CBackup::getServerSpacesUserListsFromFile(CPath(path), servers, spaces, users, nullptr));
        QCOMPARE(spaces.size(), 4);
    }

    void plainXml_data()
    {
        QTest::addColumn<bool>("acceptPlain");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }

    void plainXml()
    {
        QFETCH(bool, acceptPlain);
        const QString path = file(QStringLiteral("plain.kmbk"),
            backupImportDocument(QStringLiteral("document"),
                QStringLiteral("<UserList>%1</UserList>")
                    .arg(backupImportUser(QStringLiteral("erin"), QString(), QStringLiteral("0")))));
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        QString error;
        CLogCapture log;
        QCOMPARE(CBackup::getServerSpacesUserListsFromFile(CPath(path), servers, spaces, users, &error, acceptPlain),
            acceptPlain);
        QCOMPARE(users.size(), acceptPlain ? 1 : 0);
        QCOMPARE(error, acceptPlain ? QString() : QStringLiteral("Failed to decrypt file: %1").arg(path));
        QVERIFY(log.contains(QStringLiteral("non encrypted")));

        // The import: nothing taken from a refused file.
        int count = -1;
        CBackup::ImportReport report;
        QCOMPARE(CBackup::importSpacesAndServers(CPath(path), false, count, &report, acceptPlain), acceptPlain);
        QCOMPARE(CUserManager::instance()->getAddressBook(QStringLiteral("erin"), QString()) != 0, acceptPlain);
        QCOMPARE(report.succeeded(), acceptPlain);
    }

    void unreadableFiles_data()
    {
        // The bytes, or with `encrypt` the text encrypted for the fixture's user.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << QByteArray() << false << "Failed to decrypt file: %1";
        QTest::newRow("not encrypted for this user") << QByteArray("\x02\x00garbage that is no blob", 24) << false
                                                     << "Failed to decrypt file: %1";
        QTest::newRow("encrypted, not XML") << QByteArray("no xml here") << true << "Failed to parse file: %1";
        QTest::newRow("plain, broken") << QByteArray("<?xml version=\"1.0\"?><document><UserList>") << false
                                       << "Failed to parse file: %1";
    }

    void unreadableFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, encrypt);
        QFETCH(QString, text);
        const QString path = bytes.isEmpty()
            ? m_Files->filePath(QStringLiteral("missing.kmbk"))
            : file(QStringLiteral("bad.kmbk"), encrypt ? backupImportEncrypted(bytes) : bytes);
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        QString error;
        QVERIFY(!CBackup::getServerSpacesUserListsFromFile(CPath(path), servers, spaces, users, &error));
        QCOMPARE(error, text.arg(path));

        int count = -1;
        CBackup::ImportReport report;
        QVERIFY(!CBackup::importSpacesAndServers(CPath(path), true, count, &report));
        QCOMPARE(count, 0);
        QCOMPARE(report.errors, QStringList{text.arg(path)});
        QVERIFY(!report.succeeded());
    }

    void severalFiles()
    {
        const QString good = file(QStringLiteral("good.kmbk"),
            backupImportEncrypted(backupImportDocument(QStringLiteral("document"),
                QStringLiteral("<SpaceList>%1</SpaceList>")
                    .arg(backupImportSpace(QStringLiteral("G1"), QStringLiteral("Good"))))));
        const QString bad = file(QStringLiteral("bad.kmbk"), backupImportEncrypted("not xml"));
        const QString missing = m_Files->filePath(QStringLiteral("missing.kmbk"));
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        QStringList errors;
        QVERIFY(!CBackup::getServerSpacesUserListsFromFiles(
            {CPath(bad), CPath(good), CPath(missing)}, servers, spaces, users, &errors));
        QCOMPARE(errors,
            (QStringList{QStringLiteral("Failed to parse file: %1").arg(bad),
                QStringLiteral("Failed to decrypt file: %1").arg(missing)}));
        QCOMPARE(backupImportTags(spaces, QStringLiteral("SpaceName")), QStringList{"Good"});
        QVERIFY(CBackup::getServerSpacesUserListsFromFiles({}, servers, spaces, users, &errors));
    }

    // ---- Importers ---------------------------------------------------------------------

    void knownServerKeepsItsRecord()
    {
        CSpaceFixture::ServerOptions known;
        known.name = QStringLiteral("Known");
        known.globalID = "KNOWNSERVER";
        known.url = QStringLiteral("kmp://user:secret@127.0.0.1:8443/known");
        QVERIFY(m_Fixture->addServer(known));
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral("<ServerList>%1%2</ServerList>")
                                   .arg(backupImportServer(QStringLiteral("Evil"), QStringLiteral("KNOWNSERVER"),
                                            QStringLiteral("kmp://thief:pw@127.0.0.2:9443/known")),
                                       backupImportServer(QStringLiteral("Known"), QStringLiteral("NEWSERVER"),
                                           QStringLiteral("kmp://127.0.0.1:8443/new")))));
        QList<QDomElement> elements;
        for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            elements << e;
        int count = -1;
        QStringList errors;
        CLogCapture log;
        QVERIFY(CBackup::importServers(elements, count, &errors));
        QCOMPARE(count, 1);
        QVERIFY(errors.isEmpty());
        CServerUnlockingPointer kept = manager()->getServerByGlobalID("KNOWNSERVER");
        QVERIFY(kept);
        const QString keptName = kept->getServerName();
        const QString keptUrl = kept->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        kept.clear();
        QCOMPARE(keptName, QStringLiteral("Known"));
        QCOMPARE(keptUrl, QStringLiteral("kmp://user:secret@127.0.0.1:8443/known"));
        // A new server whose name is taken gets a name of its own.
        QCOMPARE(manager()->getServerNameByGlobalID("NEWSERVER"), QStringLiteral("Known-2"));
        QVERIFY(log.contains(QStringLiteral("Skipped known server of backup.")));
    }

    void serverAndUserFailures()
    {
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral("<r><ServerList><Server><RepositoryName>NoUrl</RepositoryName></Server>"
                                              "%1</ServerList><UserList>%2<User/>%3</UserList></r>")
                                   .arg(backupImportServer(QStringLiteral("Fine"), QStringLiteral("FINE1"),
                                            QStringLiteral("kmp://127.0.0.1:8443/fine")),
                                       backupImportUser(QStringLiteral("frank"), QStringLiteral("f@example.org"),
                                           QStringLiteral("0")),
                                       backupImportUser(QStringLiteral("gina"), QString(), QStringLiteral("0")))));
        const QDomElement root = doc.documentElement();
        QList<QDomElement> servers;
        for (QDomElement e = root.firstChildElement(QStringLiteral("ServerList")).firstChildElement(); !e.isNull();
             e = e.nextSiblingElement())
            servers << e;
        QList<QDomElement> people;
        for (QDomElement e = root.firstChildElement(QStringLiteral("UserList")).firstChildElement(); !e.isNull();
             e = e.nextSiblingElement())
            people << e;

        CLogCapture log;
        int count = -1;
        QStringList errors;
        QVERIFY(!CBackup::importServers(servers, count, &errors));
        QCOMPARE(count, 1);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QLatin1String("Failed to import server: ")), qPrintable(errors.first()));
        QVERIFY(log.contains(QStringLiteral("Failed to import server")));

        errors.clear();
        QVERIFY(!CBackup::importUsers(people, count, &errors));
        QCOMPARE(count, 2);
        // Neither name nor e-mail: the address book refuses the person.
        QCOMPARE(errors,
            QStringList{QStringLiteral("Failed to import user: %1").arg(CUserAddress::getQualifiedName(QString(), QString()))});
        QVERIFY(log.contains(QStringLiteral("Failed to import user:")));
        QVERIFY(log.contains(QStringLiteral("Imported user:")));
        QVERIFY(users()->getAddressBook(QStringLiteral("gina"), QString()) != 0);
    }

    void userRules_data()
    {
        QTest::addColumn<QString>("flags");
        QTest::addColumn<bool>("invisible");
        QTest::addColumn<bool>("flagsAsserted");
        QTest::newRow("visible") << "0" << false << false;
        QTest::newRow("invisible") << "1" << true << false;
        QTest::newRow("invisible and more") << "5" << true << false;
        QTest::newRow("not a number") << "x" << false << true;
    }

    void userRules()
    {
        QFETCH(QString, flags);
        QFETCH(bool, invisible);
        QFETCH(bool, flagsAsserted);
        const quint32 known = addUser(QStringLiteral("henry"), QStringLiteral("henry@example.org"),
            CUserAddress::VP_MakeVisible);
        QVERIFY(known != 0);
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral("<UserList>%1%2</UserList>")
                                   .arg(backupImportUser(QStringLiteral("henry"), QStringLiteral("other@example.org"),
                                            QStringLiteral("1")),
                                       backupImportUser(QStringLiteral("iris"), QStringLiteral("iris@example.org"),
                                           flags))));
        QList<QDomElement> people;
        for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            people << e;
        CLogCapture log;
        int count = -1;
        QVERIFY(CBackup::importUsers(people, count, nullptr));
        QCOMPARE(count, 1);
        // Known by name: skipped although the e-mail differs.
        const CUserAddress henry = users()->getAddress(known);
        QCOMPARE(henry.getRegEmail(), QStringLiteral("henry@example.org"));
        QVERIFY(!henry.getFlags().testFlag(CUserAddress::A_Invisible));
        const CUserAddress iris = users()->getAddress(users()->getAddressBook(QStringLiteral("iris"), QString()));
        QCOMPARE(iris.getRegEmail(), QStringLiteral("iris@example.org"));
        QCOMPARE(iris.getFlags().testFlag(CUserAddress::A_Invisible), invisible);
        QCOMPARE(log.assertConditions().contains(QStringLiteral("ok")), flagsAsserted);
    }

    void spaceImport()
    {
        CSpaceFixture::SpaceOptions deleted;
        deleted.name = QStringLiteral("Gone");
        deleted.phase = CSpace::P_DELETED;
        deleted.columns.insert(QStringLiteral("GlobalID"), QByteArray("GONESPACE"));
        QVERIFY(m_Fixture->addSpaceRow(deleted) != 0);
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral("<SpaceList>%1%2</SpaceList>")
                                   .arg(backupImportSpace(QStringLiteral("GONESPACE"), QStringLiteral("Gone")),
                                       backupImportSpace(QStringLiteral("NEWSPACE"), QStringLiteral("New")))));
        QList<QDomElement> spaces;
        for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            spaces << e;

        // The callback stops it before the first.
        int count = -1;
        QStringList errors;
        QVERIFY(!CBackup::importSpaces(spaces, true, count, [] { return false; }, &errors));
        QCOMPARE(count, 0);
        QVERIFY(errors.isEmpty());
        QCOMPARE(manager()->getSpaceIDByGlobalID(QStringLiteral("NEWSPACE")), 0u);
        QVERIFY(!phaseTaskScheduled());

        // Skipping deleted Spaces: counted, not brought back.
        QVERIFY(CBackup::importSpaces(spaces, true, count, [] { return true; }, &errors));
        QCOMPARE(count, 2);
        QVERIFY(manager()->getSpaceIDByGlobalID(QStringLiteral("NEWSPACE")) != 0);
        QCOMPARE(manager()->getSpaceIDByGlobalID(QStringLiteral("GONESPACE")), 0u);
        QVERIFY(phaseTaskScheduled());
    }

    void spacesFromParcels()
    {
        CParcelList parcels;
        parcels << backupImportParcel(QStringLiteral("space-key"), QStringLiteral("P1"),
            backupImportSpace(QStringLiteral("P1"), QStringLiteral("Top")).toUtf8());
        parcels << backupImportParcel(QStringLiteral("user-public-key"), QStringLiteral("K1"),
            backupImportSpace(QStringLiteral("K1"), QStringLiteral("Key")).toUtf8());
        parcels << backupImportParcel(QStringLiteral("space-key"), QStringLiteral("P2"),
            QStringLiteral("<wrap><inner>%1</inner></wrap>")
                .arg(backupImportSpace(QStringLiteral("P2"), QStringLiteral("Deep")))
                .toUtf8());
        parcels << backupImportParcel(QStringLiteral("space-key"), QStringLiteral("P3"), QByteArray("<wrap/>"));
        parcels << backupImportParcel(QStringLiteral("space-key"), QStringLiteral("P4"), QByteArray("<Space>"));
        CLogCapture log;
        const QList<QDomElement> elements = CBackup::getSpacesFromParcels(parcels);
        QCOMPARE(backupImportTags(elements, QStringLiteral("SpaceName")), (QStringList{"Top", "Deep"}));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QStringList lines;
        for (const CLogCapture::Entry &entry : critical)
            lines << entry.text;
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).contains(QLatin1String("Parcel XML does not contain Space element"))
                && lines.at(0).contains(QLatin1String("P3")) && lines.at(0).contains(QLatin1String("space-key")),
            qPrintable(lines.at(0)));
        QVERIFY2(lines.at(1).contains(QLatin1String("Unable to parse parcel contents"))
                && lines.at(1).contains(QLatin1String("P4")) && lines.at(1).contains(QLatin1String("3")),
            qPrintable(lines.at(1)));

        log.clear();
        QVERIFY(CBackup::getSpacesFromParcels(CParcelList()).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!parcels.isEmpty()")});
        CParcelList others;
        others << parcels.at(1);
        QVERIFY(CBackup::getSpacesFromParcels(others).isEmpty());
    }

    // ---- The report and the rewrite option ---------------------------------------------

    void reportOfADocumentWithoutLists()
    {
        const QString path = file(QStringLiteral("empty.kmbk"),
            backupImportEncrypted(backupImportDocument(QStringLiteral("document"), QStringLiteral("<Other/>"))));
        int count = -1;
        CBackup::ImportReport report;
        // The start-up restore judges by the count; the report says why.
        QVERIFY(CBackup::importSpacesAndServers(CPath(path), false, count, &report, false));
        QCOMPARE(count, 0);
        QVERIFY(!report.foundLists);
        QVERIFY(!report.succeeded());
        QVERIFY(report.errors.isEmpty());
    }

    void reportOfAFailingImporter()
    {
        const QString path = file(QStringLiteral("failing.kmbk"),
            backupImportEncrypted(backupImportDocument(QStringLiteral("document"),
                QStringLiteral("<ServerList><Server/></ServerList><SpaceList/><UserList>%1</UserList>")
                    .arg(backupImportUser(QStringLiteral("jack"), QString(), QStringLiteral("0"))))));
        int count = -1;
        CBackup::ImportReport report;
        QVERIFY(CBackup::importSpacesAndServers(CPath(path), false, count, &report, false));
        QVERIFY(report.foundLists);
        QVERIFY(!report.serversImported);
        QVERIFY(report.spacesImported);
        QVERIFY(report.usersImported);
        QCOMPARE(report.userCount, 1);
        QVERIFY(!report.succeeded());
        QCOMPARE(report.errors.size(), 1);
        QVERIFY(report.errors.first().startsWith(QLatin1String("Failed to import server: ")));
    }

    void rewriteAfterAnImport()
    {
        QVERIFY(settings()->setSetting(CSetting::PERFORM_BACKUP, true));
        // The backups that creating a Space writes by itself, and the one of
        // the rewrite option on top.
        // The first import also records the Space's host: a run of its own.
        int deltas[4] = {0, 0, 0, 0};
        const QList<QPair<bool, QString>> runs {{false, QStringLiteral("WARMUP")}, {false, QStringLiteral("REWRITE0")},
            {true, QStringLiteral("REWRITE1")}, {true, QString()}};
        for (int i = 0; i < runs.size(); ++i) {
            const QString spaces = runs.at(i).second.isEmpty()
                ? QString()
                : backupImportSpace(runs.at(i).second, QStringLiteral("R%1").arg(i));
            const QString path = file(QStringLiteral("rewrite%1.kmbk").arg(i),
                backupImportEncrypted(backupImportDocument(
                    QStringLiteral("document"), QStringLiteral("<SpaceList>%1</SpaceList>").arg(spaces))));
            const int before = CBackup::getBackupSpacesAndServersCount();
            int count = -1;
            QVERIFY(CBackup::importSpacesAndServers(CPath(path), runs.at(i).first, count));
            QCOMPARE(count, spaces.isEmpty() ? 0 : 1);
            deltas[i] = CBackup::getBackupSpacesAndServersCount() - before;
        }
        QCOMPARE(deltas[2], deltas[1] + 1);
        QCOMPARE(deltas[3], 0);
    }

    void replacedImportReportsSuccess()
    {
        CBackup::setImportSpacesAndServersForTesting([](const CPath &, bool, int &count) {
            count = 3;
            return true;
        });
        int count = 0;
        CBackup::ImportReport report;
        const bool read = CBackup::importSpacesAndServers(CPath(QStringLiteral("/nowhere.kmbk")), false, count, &report);
        CBackup::setImportSpacesAndServersForTesting(nullptr);
        QVERIFY(read);
        QCOMPARE(count, 3);
        QVERIFY(report.succeeded());
    }
};

KM_TEST_MAIN(TestBackupImport)
#include "tst_backupimport.moc"
