#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/SuperPinCrypter.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char kBackupWriterStampFormat[] = "yy-MM-dd+hh-mm-ss";

// The write step a test makes fail; 0 for none.
std::atomic<int> g_BackupWriterFailingStep {0};

bool backupWriterFault(CFile::WriteStep step)
{
    return int(step) == g_BackupWriterFailingStep.load();
}

// The bytes of a file, empty when it cannot be read.
QByteArray backupWriterBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The document a backup file holds, read independently of the importer.
QByteArray backupWriterDecrypt(const QString &path)
{
    CSuperPinCrypter crypter;
    QByteArray plain;
    if (!crypter.decrypt(nullptr, backupWriterBytes(path), plain))
        return QByteArray();
    return plain;
}

QDomElement backupWriterRoot(const QString &path)
{
    QDomDocument document;
    if (!document.setContent(backupWriterDecrypt(path)))
        return QDomElement();
    // The element keeps its tree after the document goes.
    return document.documentElement();
}

QStringList backupWriterChildNames(const QDomElement &parent)
{
    QStringList names;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        names << e.tagName();
    return names;
}

// (tag, text) of every child element.
QList<QPair<QString, QString>> backupWriterChildren(const QDomElement &parent)
{
    QList<QPair<QString, QString>> out;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        out.append(qMakePair(e.tagName(), e.text()));
    return out;
}

QStringList backupWriterSpaceIDs(const QDomElement &root)
{
    QStringList ids;
    const QDomElement list = root.firstChildElement(QStringLiteral("SpaceList"));
    for (QDomElement e = list.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        ids << e.firstChildElement(QStringLiteral("GlobalSpaceID")).text();
    return ids;
}

CParcel backupWriterParcel(const QString &type, const QString &globalID, const QByteArray &contents)
{
    CParcel parcel;
    parcel.setForTesting(type, globalID, contents);
    return parcel;
}

QByteArray backupWriterSpaceXml(const QString &globalID, const QString &name)
{
    return QStringLiteral("<?xml version=\"1.0\"?><Space><GlobalSpaceID>%1</GlobalSpaceID>"
                          "<SpaceName>%2</SpaceName></Space>")
        .arg(globalID, name)
        .toUtf8();
}

} // namespace

class TestBackupWriter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QString m_Folder;

    CSpaceManager *manager() const { return m_Fixture->manager(); }
    CSettings *settings() const { return CKernel::sSettings(); }

    QStringList backupFiles() const
    {
        return QDir(m_Folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The file name a backup written now gets, `seconds` later.
    QString expectedName(const QString &stem, const QString &extension, int seconds = 0) const
    {
        const QDateTime local = m_Clock->now().addSecs(seconds).toLocalTime();
        return QStringLiteral("%1_%2.%3").arg(stem, local.toString(QLatin1String(kBackupWriterStampFormat)), extension);
    }

    CPath backup(bool overwrite, const CParcelList &parcels = CParcelList())
    {
        CPath path;
        if (!CBackup::backupSpacesAndServers(overwrite, parcels, &path))
            return CPath();
        return path;
    }

    QSharedPointer<CSpace> addSpace(const QString &name, const QByteArray &globalID,
        CSpace::Phase phase = CSpace::P_ACTIVE)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.columns.insert(QStringLiteral("GlobalID"), globalID);
        return m_Fixture->addSpace(options);
    }

    void useSuperPin(bool on)
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        superPin->resetForTesting();
        if (on) {
            superPin->installLocalKeyForTesting(
                CKeyAES::fromByteArray(QByteArray(32, 'P')), CKeyAES::fromByteArray(QByteArray(32, 'H')));
            superPin->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        }
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Folder = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/backups");
        QVERIFY(settings()->setSetting(CSetting::BACKUP_PATH, m_Folder));
        CBackup::resetLastBackupForTesting();
        useSuperPin(false);
    }

    void cleanup()
    {
        CFile::setWriteFaultForTesting(nullptr);
        g_BackupWriterFailingStep.store(0);
        useSuperPin(false);
        CBackup::resetLastBackupForTesting();
        settings()->removeSetting(CSetting::BACKUP_PATH);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- The document ----------------------------------------------------------------

    void emptyAgentWritesThreeEmptyLists()
    {
        const int calls = CBackup::getBackupSpacesAndServersCount();
        const CPath path = backup(false);
        QVERIFY(!path.isEmpty());
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), calls + 1);
        QCOMPARE(path.parent().absolutePathAndName(), m_Folder);
        QCOMPARE(path.name(), expectedName(m_Fixture->userName(), QStringLiteral("kmbk")));
        QVERIFY(QRegularExpression(QStringLiteral("^fixture-user_\\d\\d-\\d\\d-\\d\\d\\+\\d\\d-\\d\\d-\\d\\d\\.kmbk$"))
                    .match(path.name())
                    .hasMatch());
        QCOMPARE(backupFiles(), QStringList{path.name()});
        // Owner only: the file carries every Space key.
        QCOMPARE(QFileInfo(path.absolutePathAndName()).permissions() & 0x0077, QFileDevice::Permissions());

        const QByteArray plain = backupWriterDecrypt(path.absolutePathAndName());
        QCOMPARE(plain, QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                   "<document><ServerList/><SpaceList/><UserList/></document>\n"));
        // Nothing of the document in clear in the file.
        QVERIFY(!backupWriterBytes(path.absolutePathAndName()).contains("ServerList"));
    }

    void duplicateIDsAndParcels()
    {
        QVERIFY(addSpace(QStringLiteral("First"), "DUPLICATE01"));
        // The rows' IDs are unique; a stale object in memory may repeat one.
        QSharedPointer<CSpace> second = addSpace(QStringLiteral("Second"), "DUPLICATE02");
        QVERIFY(second);
        CSpaceTestAccess::data(*second).m_GlobalID = "DUPLICATE01";
        QVERIFY(addSpace(QStringLiteral("Third"), "THIRD00001"));
        CParcelList parcels;
        // The ID of a written Space: nothing added.
        parcels << backupWriterParcel(QStringLiteral("space-key"), QStringLiteral("THIRD00001"),
            backupWriterSpaceXml(QStringLiteral("THIRD00001"), QStringLiteral("Parcel of Third")));
        // Another type: ignored.
        parcels << backupWriterParcel(QStringLiteral("user-public-key"), QStringLiteral("KEY0001"),
            backupWriterSpaceXml(QStringLiteral("KEY0001"), QStringLiteral("Key")));
        parcels << backupWriterParcel(QStringLiteral("space-key"), QStringLiteral("PARCEL0001"),
            backupWriterSpaceXml(QStringLiteral("PARCEL0001"), QStringLiteral("From parcel")));
        // The same parcel ID twice: once.
        parcels << backupWriterParcel(QStringLiteral("space-key"), QStringLiteral("PARCEL0001"),
            backupWriterSpaceXml(QStringLiteral("PARCEL0001"), QStringLiteral("Again")));
        // Malformed: the tokens before its fault, the rest of the backup intact.
        parcels << backupWriterParcel(QStringLiteral("space-key"), QStringLiteral("BROKEN0001"),
            QByteArray("<Space><GlobalSpaceID>BROKEN0001</GlobalSpaceID><SpaceName>Half</Spa"));

        const CPath path = backup(false, parcels);
        QVERIFY(!path.isEmpty());
        const QDomElement root = backupWriterRoot(path.absolutePathAndName());
        QCOMPARE(backupWriterChildNames(root),
            (QStringList{QStringLiteral("ServerList"), QStringLiteral("SpaceList"), QStringLiteral("UserList")}));
        const QStringList ids = backupWriterSpaceIDs(root);
        QCOMPARE(ids.count(QStringLiteral("DUPLICATE01")), 1);
        QCOMPARE(ids.count(QStringLiteral("THIRD00001")), 1);
        QCOMPARE(ids.mid(2), (QStringList{QStringLiteral("PARCEL0001"), QStringLiteral("BROKEN0001")}));
        const QDomElement list = root.firstChildElement(QStringLiteral("SpaceList"));
        QDomElement fromParcel = list.firstChildElement().nextSiblingElement().nextSiblingElement();
        QCOMPARE(backupWriterChildren(fromParcel),
            (QList<QPair<QString, QString>>{{"GlobalSpaceID", "PARCEL0001"}, {"SpaceName", "From parcel"}}));
        QDomElement broken = fromParcel.nextSiblingElement();
        QCOMPARE(backupWriterChildren(broken),
            (QList<QPair<QString, QString>>{{"GlobalSpaceID", "BROKEN0001"}, {"SpaceName", "Half"}}));
        QVERIFY(broken.nextSiblingElement().isNull());
    }

    void servers()
    {
        CSpaceFixture::ServerOptions depot;
        depot.name = QStringLiteral("Depot");
        depot.flags = CServer::IsRegServerDepot;
        QVERIFY(m_Fixture->addServer(depot));
        CSpaceFixture::ServerOptions plain;
        plain.name = QStringLiteral("Plain");
        plain.globalID = "PLAINSERVER";
        plain.flags = CServer::IsCompanyServer | CServer::IsMyCloudServer | CServer::IsDefaultDepot
            | CServer::IsGroupDepot | CServer::IsAccountDepot;
        plain.url = QStringLiteral("kmp://127.0.0.1:8443/plain");
        QVERIFY(m_Fixture->addServer(plain));
        CSpaceFixture::ServerOptions rich;
        rich.name = QStringLiteral("Rich");
        rich.globalID = "RICHSERVER";
        rich.flags = CServer::UseHttpsForPublish | CServer::IsDefaultDepot;
        rich.logPageSize = 250;
        rich.url = QStringLiteral("kmp://127.0.0.1:8443/rich");
        QVERIFY(m_Fixture->addServer(rich));

        const CPath path = backup(false);
        QVERIFY(!path.isEmpty());
        const QDomElement list = backupWriterRoot(path.absolutePathAndName()).firstChildElement(QStringLiteral("ServerList"));
        QMap<QString, QStringList> written;
        QMap<QString, QString> flags;
        QMap<QString, QString> pageSizes;
        for (QDomElement server = list.firstChildElement(); !server.isNull(); server = server.nextSiblingElement()) {
            QCOMPARE(server.tagName(), QStringLiteral("Server"));
            const QString name = server.firstChildElement(QStringLiteral("RepositoryName")).text();
            written.insert(name, backupWriterChildNames(server));
            flags.insert(name, server.firstChildElement(QStringLiteral("ServerFlags")).text());
            pageSizes.insert(name, server.firstChildElement(QStringLiteral("logPageSize")).text());
        }
        QCOMPARE(written.keys(), (QStringList{QStringLiteral("Plain"), QStringLiteral("Rich")}));
        const QStringList always {QStringLiteral("RepositoryName"), QStringLiteral("globalDepotID"),
            QStringLiteral("HostUrl"), QStringLiteral("OwnerName"), QStringLiteral("RepositoryCreated")};
        QCOMPARE(written.value(QStringLiteral("Plain")), always);
        QCOMPARE(written.value(QStringLiteral("Rich")),
            (always + QStringList{QStringLiteral("logPageSize"), QStringLiteral("ServerFlags")}));
        QCOMPARE(flags.value(QStringLiteral("Rich")), QStringLiteral("4"));
        QCOMPARE(pageSizes.value(QStringLiteral("Rich")), QStringLiteral("250"));
    }

    void phaseRule_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("written");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << true;
        QTest::newRow("archived") << int(CSpace::P_ARCHIVED) << true;
        QTest::newRow("user left, delete") << int(CSpace::P_USER_LEFT_DELETE) << true;
        QTest::newRow("point-in-time recovered") << int(CSpace::P_PIT_RECOVERED) << true;
        QTest::newRow("deleted") << int(CSpace::P_DELETED) << false;
        QTest::newRow("server gone") << int(CSpace::P_SERVER_GONE) << false;
        QTest::newRow("joining cancelled") << int(CSpace::P_CANCEL_JOINING) << false;
        QTest::newRow("wiped out") << int(CSpace::P_WIPED_OUT) << false;
    }

    void phaseRule()
    {
        QFETCH(int, phase);
        QFETCH(bool, written);
        QVERIFY(addSpace(QStringLiteral("Kept"), "KEPTSPACE01"));
        addSpace(QStringLiteral("Probe"), "PROBESPACE1", CSpace::Phase(phase));
        QVERIFY(manager()->getSpaceIDByGlobalID(QStringLiteral("PROBESPACE1")) != 0 || !written);
        const CPath path = backup(false);
        QVERIFY(!path.isEmpty());
        const QStringList ids = backupWriterSpaceIDs(backupWriterRoot(path.absolutePathAndName()));
        QVERIFY(ids.contains(QStringLiteral("KEPTSPACE01")));
        QCOMPARE(ids.contains(QStringLiteral("PROBESPACE1")), written);
    }

    void spaceAndUserElements()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), "DOCSSPACE01");
        QVERIFY(space);
        CUserManager *users = CUserManager::instance();
        quint32 id = 0;
        bool changed = false;
        QVERIFY(users->updateAddressBook(QStringLiteral("bob"), QStringLiteral("reg.example"),
            QStringLiteral("bob@example.org"), QString(), CUserAddress::VP_MakeInvisible, id, changed, false, false,
            QString()));

        const CPath path = backup(false);
        QVERIFY(!path.isEmpty());
        const QDomElement root = backupWriterRoot(path.absolutePathAndName());
        const QDomElement element = root.firstChildElement(QStringLiteral("SpaceList")).firstChildElement();
        QCOMPARE(element.tagName(), QStringLiteral("Space"));
        QCOMPARE(backupWriterChildNames(element),
            (QStringList{"GlobalSpaceID", "SpaceName", "OriginalName", "SpaceURL", "SpaceKey", "SpaceRights",
                "VersionCount", "OwnerRegUserName", "GlobalServerID", "LogPageSize", "CreationTime",
                "CreatorUserName", "CreatorUserDisplayName", "CreatorRegServer", "SpaceServerFlags", "SpacePath"}));
        QCOMPARE(element.firstChildElement(QStringLiteral("GlobalSpaceID")).text(), QStringLiteral("DOCSSPACE01"));
        QCOMPARE(element.firstChildElement(QStringLiteral("SpaceName")).text(), QStringLiteral("Docs"));
        QCOMPARE(element.firstChildElement(QStringLiteral("SpaceKey")).text(), space->getSpaceKeyAscii());
        QCOMPARE(element.firstChildElement(QStringLiteral("SpacePath")).text(),
            space->getSpaceRoot().parent().absolutePathAndName());

        // Every address-book entry in ID order, the fixture's own one too.
        const QDomElement list = root.firstChildElement(QStringLiteral("UserList"));
        QList<QList<QPair<QString, QString>>> written;
        for (QDomElement user = list.firstChildElement(); !user.isNull(); user = user.nextSiblingElement())
            written << backupWriterChildren(user);
        QList<QList<QPair<QString, QString>>> expected;
        const QMap<quint32, CUserAddress> book = users->getAddressBook();
        for (const CUserAddress &entry : book) {
            expected << QList<QPair<QString, QString>>{{"UserName", entry.getUserRegName()},
                {"RegServerName", entry.getRegServerName()}, {"UserEmail", entry.getRegEmail()},
                {"AddressFlags", QString::number(int(entry.getFlags()))}};
        }
        QCOMPARE(written, expected);
        QVERIFY(written.contains(QList<QPair<QString, QString>>{{"UserName", "bob"}, {"RegServerName", "reg.example"},
            {"UserEmail", "bob@example.org"}, {"AddressFlags", "1"}}));
    }

    // ---- Files -------------------------------------------------------------------------

    void superPinGivesTheOtherExtension()
    {
        useSuperPin(true);
        const CPath path = backup(false);
        QVERIFY(!path.isEmpty());
        QCOMPARE(path.name(), expectedName(m_Fixture->userName(), QStringLiteral("ekmbk")));
        const QByteArray raw = backupWriterBytes(path.absolutePathAndName());
        QVERIFY(raw.size() > 2);
        QCOMPARE(int(quint8(raw.at(1))), int(CSAES::CT_SuperPin));
        QVERIFY(backupWriterDecrypt(path.absolutePathAndName()).contains("<ServerList/>"));
    }

    void overwriteRewritesTheLastFile()
    {
        // Without a backup of this process: a new file.
        const CPath first = backup(true);
        QVERIFY(!first.isEmpty());
        QCOMPARE(CBackup::getLastBackupForTesting(), first);
        m_Clock->advance(5000);
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Later");
        QVERIFY(m_Fixture->addServer(server));
        QCOMPARE(backup(true), first);
        QCOMPARE(backupFiles(), QStringList{first.name()});
        QVERIFY(backupWriterDecrypt(first.absolutePathAndName()).contains("<RepositoryName>Later</RepositoryName>"));

        // The key state changed: the same stem under the other extension.
        useSuperPin(true);
        const CPath second = backup(true);
        QCOMPARE(second.parent(), first.parent());
        QCOMPARE(second.name(), first.name().replace(QStringLiteral(".kmbk"), QStringLiteral(".ekmbk")));
        QCOMPARE(backupFiles(), QStringList{second.name()});
        QCOMPARE(int(quint8(backupWriterBytes(second.absolutePathAndName()).at(1))), int(CSAES::CT_SuperPin));

        // Without the option a new file beside it.
        m_Clock->advance(5000);
        const CPath third = backup(false);
        QVERIFY(third != second);
        QCOMPARE(backupFiles().size(), 2);
    }

    void overwriteFollowsTheBackupFolder()
    {
        const CPath first = backup(false);
        QVERIFY(!first.isEmpty());
        // Another folder: the overwrite backup starts a file there.
        const QString other = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/other");
        QVERIFY(settings()->setSetting(CSetting::BACKUP_PATH, other));
        const CPath moved = backup(true);
        QCOMPARE(moved.parent().absolutePathAndName(), other);
        QCOMPARE(moved.name(), first.name());
        QVERIFY(QFileInfo::exists(first.absolutePathAndName()));
        // The folder removed: made again, with a new file.
        QVERIFY(QDir(other).removeRecursively());
        const CPath again = backup(true);
        QCOMPARE(again, moved);
        QVERIFY(QFileInfo::exists(again.absolutePathAndName()));
    }

    void setExtension()
    {
        // A missing file: only the path changes.
        CPath missing(m_Folder + QStringLiteral("/gone_30-01-01+00-00-00.kmbk"));
        QVERIFY(CBackup::setExtension(missing, QStringLiteral("ekmbk")));
        QCOMPARE(missing.name(), QStringLiteral("gone_30-01-01+00-00-00.ekmbk"));
        QVERIFY(!QFileInfo::exists(missing.absolutePathAndName()));
        QVERIFY(!QFileInfo::exists(m_Folder));

        // An existing file moves; the same extension changes nothing.
        QVERIFY(QDir().mkpath(m_Folder));
        CPath present(m_Folder + QStringLiteral("/here.ekmbk"));
        QFile file(present.absolutePathAndName());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        file.close();
        QVERIFY(CBackup::setExtension(present, QStringLiteral("ekmbk")));
        QCOMPARE(present.name(), QStringLiteral("here.ekmbk"));
        QVERIFY(CBackup::setExtension(present, QStringLiteral("kmbk")));
        QCOMPARE(backupFiles(), QStringList{QStringLiteral("here.kmbk")});
        QCOMPARE(backupWriterBytes(present.absolutePathAndName()), QByteArray("x"));
    }

    // A backup folder shared with another account, or holding an own file
    // that is damaged: only this user's files are re-encrypted and judged.
    void recryptBackupFiles_data()
    {
        QTest::addColumn<QString>("extraUser");
        QTest::addColumn<bool>("extraIsBackup");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("another account's backup") << "other-account" << true << true;
        QTest::newRow("another account's damaged file") << "other-account" << false << true;
        QTest::newRow("own damaged file") << "fixture-user" << false << false;
    }

    void recryptBackupFiles()
    {
        QFETCH(QString, extraUser);
        QFETCH(bool, extraIsBackup);
        QFETCH(bool, succeeds);
        QCOMPARE(m_Fixture->userName(), QStringLiteral("fixture-user"));
        const bool own = extraUser == m_Fixture->userName();
        // A time before the clock's: no name of the backup written now.
        const QString extraName = extraUser + QStringLiteral("_29-12-31+23-59-59.kmbk");
        const QString extraPath = m_Folder + QLatin1Char('/') + extraName;
        if (extraIsBackup) {
            // Written by that account's agent, under that account's key.
            CRegServer *regServer = CKernel::sRegServer();
            const QString previous = regServer->getRegUserName();
            regServer->setRegUserName(extraUser);
            const CPath theirs = backup(false);
            regServer->setRegUserName(previous);
            CBackup::resetLastBackupForTesting();
            QVERIFY(!theirs.isEmpty());
            QVERIFY(QFile::rename(theirs.absolutePathAndName(), extraPath));
            // No key of this user opens it.
            QVERIFY(backupWriterDecrypt(extraPath).isEmpty());
        }
        const CPath written = backup(false);
        QVERIFY(!written.isEmpty());
        const QByteArray document = backupWriterDecrypt(written.absolutePathAndName());
        QVERIFY(!document.isEmpty());
        const QByteArray other("other file");
        for (const auto &entry : QList<QPair<QString, QByteArray>>{
                 {extraName, QByteArray("not a backup at all, just bytes")}, {"notes.txt", other}}) {
            // The other account's backup stays as that agent wrote it.
            if (QFileInfo::exists(m_Folder + QLatin1Char('/') + entry.first))
                continue;
            QFile file(m_Folder + QLatin1Char('/') + entry.first);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(entry.second), qint64(entry.second.size()));
        }
        const QByteArray extra = backupWriterBytes(extraPath);
        QVERIFY(!extra.isEmpty());

        useSuperPin(true);
        // An own file that cannot be read is left alone, counted and
        // reported: the re-encryption is partial. Another account's file is
        // no part of it. The readable backup is done either way.
        CLogCapture log;
        QCOMPARE(CBackup::recryptBackupFiles(), succeeds);
        QCOMPARE(log.contains(QStringLiteral("Failed to re-encrypt every backup file. Skipped: 1")), own);
        bool leftWithInfo = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Info]")))
            leftWithInfo |= entry.text.contains(QStringLiteral("Left backup file of another user"))
                && entry.text.contains(extraName);
        QCOMPARE(leftWithInfo, !own);
        const QString recrypted = QString(written.name()).replace(QStringLiteral(".kmbk"), QStringLiteral(".ekmbk"));
        QStringList names {recrypted, extraName, QStringLiteral("notes.txt")};
        names.sort();
        QCOMPARE(backupFiles(), names);
        const QString path = m_Folder + QLatin1Char('/') + recrypted;
        QCOMPARE(int(quint8(backupWriterBytes(path).at(1))), int(CSAES::CT_SuperPin));
        QCOMPARE(backupWriterDecrypt(path), document);
        QCOMPARE(backupWriterBytes(extraPath), extra);
        QCOMPARE(backupWriterBytes(m_Folder + QStringLiteral("/notes.txt")), other);
        // The last backup follows its file.
        QCOMPARE(CBackup::getLastBackupForTesting().name(), recrypted);

        // And back, with the key of the data as it is recorded in it.
        useSuperPin(true);
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        QCOMPARE(CBackup::recryptBackupFiles(), succeeds);
        names = QStringList {written.name(), extraName, QStringLiteral("notes.txt")};
        names.sort();
        QCOMPARE(backupFiles(), names);
        QCOMPARE(int(quint8(backupWriterBytes(written.absolutePathAndName()).at(1))), int(CSAES::CT_Default));
        QCOMPARE(backupWriterDecrypt(written.absolutePathAndName()), document);
        QCOMPARE(backupWriterBytes(extraPath), extra);
    }

    void recryptFailureKeepsTheFile()
    {
        const CPath written = backup(false);
        QVERIFY(!written.isEmpty());
        const QByteArray before = backupWriterBytes(written.absolutePathAndName());
        useSuperPin(true);
        g_BackupWriterFailingStep.store(CFile::WS_Commit);
        CFile::setWriteFaultForTesting(&backupWriterFault);
        QVERIFY(!CBackup::recryptBackupFiles());
        QCOMPARE(backupFiles(), QStringList{written.name()});
        QCOMPARE(backupWriterBytes(written.absolutePathAndName()), before);
    }

    // ---- Sound forms --------------------------------------------------------------------

    void fileNameStem_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("stem");
        QTest::newRow("plain") << "anna" << "anna";
        QTest::newRow("dots inside") << "a..b" << "a..b";
        QTest::newRow("path") << "a/../b" << "a_.._b";
        QTest::newRow("backslash") << "a\\b" << "a_b";
        QTest::newRow("control characters") << QStringLiteral("a\tb\nc") + QChar(0x7F) + QChar(0x85) << "a_b_c__";
        QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << "a_b";
        QTest::newRow("empty") << "" << "backup";
        QTest::newRow("dot") << "." << "backup";
        QTest::newRow("dot dot") << ".." << "backup";
        QTest::newRow("slash only") << "/" << "_";
    }

    void fileNameStem()
    {
        QFETCH(QString, user);
        QFETCH(QString, stem);
        QCOMPARE(CBackup::fileNameStem(user), stem);
    }

    // A long user name gives a stem that fits a file name and stays apart
    // from another long name; the backup is written and read back.
    void longUserName_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("300 one-byte characters") << QString(300, QLatin1Char('u'));
        QTest::newRow("150 two-byte characters") << QString(150, QChar(0xE9));
        QTest::newRow("75 four-byte characters") << QString::fromUcs4(std::vector<char32_t>(75, 0x1F600).data(), 75);
    }

    void longUserName()
    {
        QFETCH(QString, user);
        QCOMPARE(user.toUtf8().size(), 300);
        CRegServer *regServer = CKernel::sRegServer();
        const QString previous = regServer->getRegUserName();
        regServer->setRegUserName(user);
        const CPath path = backup(false);
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        QString error;
        const bool read = !path.isEmpty()
            && CBackup::getServerSpacesUserListsFromFile(path, servers, spaces, users, &error, false);
        regServer->setRegUserName(previous);
        QVERIFY(!path.isEmpty());
        QVERIFY2(read, qPrintable(error));
        const QString stem = CBackup::fileNameStem(user);
        QVERIFY(stem.toUtf8().size() <= 200);
        QVERIFY(path.name().toUtf8().size() < 255);
        QVERIFY(path.name().startsWith(stem + QLatin1Char('_')));
        QVERIFY(user.startsWith(stem.section(QLatin1Char('~'), 0, 0)));
        QVERIFY(QRegularExpression(QStringLiteral("~[0-9a-f]{16}$")).match(stem).hasMatch());
        // Another long name with the same start keeps a stem of its own.
        QVERIFY(CBackup::fileNameStem(user + QLatin1Char('x')) != stem);
        // Files written under the old rule are still found by the old stem.
        QCOMPARE(CBackup::fileNameStems(user), (QStringList{stem, user}));
        QCOMPARE(CBackup::fileNameStems(QStringLiteral("anna")), QStringList{QStringLiteral("anna")});
    }

    void userNameBecomesOneComponent()
    {
        CRegServer *regServer = CKernel::sRegServer();
        const QString previous = regServer->getRegUserName();
        regServer->setRegUserName(QStringLiteral("a/../b"));
        const CPath path = backup(false);
        regServer->setRegUserName(previous);
        QVERIFY(!path.isEmpty());
        QCOMPARE(backupFiles(), QStringList{expectedName(QStringLiteral("a_.._b"), QStringLiteral("kmbk"))});
        QCOMPARE(QDir(m_Fixture->homePath().absolutePathAndName()).entryList(QStringList{QStringLiteral("*kmbk")}),
            QStringList());
    }

    void noUserWritesNothing()
    {
        CRegServer *regServer = CKernel::sRegServer();
        const QString previous = regServer->getRegUserName();
        regServer->setRegUserName(QString());
        const int calls = CBackup::getBackupSpacesAndServersCount();
        const bool written = CBackup::backupSpacesAndServers(false, CParcelList(), nullptr);
        regServer->setRegUserName(previous);
        QVERIFY(!written);
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), calls + 1);
        QVERIFY(!QFileInfo::exists(m_Folder));
    }

    void folderThatCannotBeMade()
    {
        // A file where a parent folder would have to be.
        const QString blocker = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(settings()->setSetting(CSetting::BACKUP_PATH, blocker + QStringLiteral("/backups")));
        CLogCapture log;
        CPath path(QStringLiteral("/unchanged"));
        QVERIFY(!CBackup::backupSpacesAndServers(false, CParcelList(), &path));
        QCOMPARE(path, CPath(QStringLiteral("/unchanged")));
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void twoBackupsInOneSecond()
    {
        const CPath first = backup(false);
        const CPath second = backup(false);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QCOMPARE(first.name(), expectedName(m_Fixture->userName(), QStringLiteral("kmbk")));
        QCOMPARE(second.name(), expectedName(m_Fixture->userName(), QStringLiteral("kmbk"), 1));
        QCOMPARE(backupFiles().size(), 2);
        // A name taken under the other extension is taken too.
        useSuperPin(true);
        const CPath third = backup(false);
        QCOMPARE(third.name(), expectedName(m_Fixture->userName(), QStringLiteral("ekmbk"), 2));
    }

    void failedOverwriteKeepsThePreviousBackup_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("write") << int(CFile::WS_Write);
        QTest::newRow("flush") << int(CFile::WS_Flush);
        QTest::newRow("rename") << int(CFile::WS_Commit);
    }

    void failedOverwriteKeepsThePreviousBackup()
    {
        QFETCH(int, step);
        const CPath first = backup(false);
        QVERIFY(!first.isEmpty());
        const QByteArray before = backupWriterBytes(first.absolutePathAndName());
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Lost");
        QVERIFY(m_Fixture->addServer(server));

        g_BackupWriterFailingStep.store(step);
        CFile::setWriteFaultForTesting(&backupWriterFault);
        CLogCapture log;
        CPath path;
        QVERIFY(!CBackup::backupSpacesAndServers(true, CParcelList(), &path));
        CFile::setWriteFaultForTesting(nullptr);
        QVERIFY(path.isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to encrypt and save backup")));
        QCOMPARE(backupFiles(), QStringList{first.name()});
        QCOMPARE(backupWriterBytes(first.absolutePathAndName()), before);
        QVERIFY(backupWriterDecrypt(first.absolutePathAndName()).contains("<ServerList/>"));
        // The file stays the last backup: the next one rewrites it.
        QCOMPARE(backup(true), first);
        QVERIFY(backupWriterDecrypt(first.absolutePathAndName()).contains("<RepositoryName>Lost</RepositoryName>"));
    }

    void concurrentBackups()
    {
        QVERIFY(addSpace(QStringLiteral("Shared"), "SHAREDSPACE"));
        const int threads = 6;
        const int rounds = 3;
        std::vector<std::thread> workers;
        std::vector<QStringList> paths(threads);
        std::atomic<int> failures {0};
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &paths, &failures] {
                for (int r = 0; r < rounds; ++r) {
                    const QString id = QStringLiteral("THREAD%1ROUND%2").arg(t).arg(r);
                    CParcelList parcels;
                    parcels << backupWriterParcel(
                        QStringLiteral("space-key"), id, backupWriterSpaceXml(id, QStringLiteral("Parcel")));
                    CPath path;
                    // Every other round rewrites the last file of the process.
                    if (!CBackup::backupSpacesAndServers(r == 1, parcels, &path)) {
                        failures.fetch_add(1);
                        continue;
                    }
                    paths[t] << path.absolutePathAndName() + QLatin1Char('|') + id;
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QCOMPARE(failures.load(), 0);

        // Each file is whole and holds the parcel of the call that wrote it
        // last; the files written without the option are all there.
        QMap<QString, QSet<QString>> writers;
        int newFiles = 0;
        for (int t = 0; t < threads; ++t) {
            for (int r = 0; r < paths[t].size(); ++r) {
                const QStringList parts = paths[t].at(r).split(QLatin1Char('|'));
                writers[parts.at(0)].insert(parts.at(1));
                if (r != 1)
                    ++newFiles;
            }
        }
        const QStringList files = backupFiles();
        QCOMPARE(files.size(), newFiles);
        for (const QString &name : files) {
            const QDomElement root = backupWriterRoot(m_Folder + QLatin1Char('/') + name);
            QCOMPARE(backupWriterChildNames(root),
                (QStringList{QStringLiteral("ServerList"), QStringLiteral("SpaceList"), QStringLiteral("UserList")}));
            const QStringList ids = backupWriterSpaceIDs(root);
            QCOMPARE(ids.size(), 2);
            QCOMPARE(ids.first(), QStringLiteral("SHAREDSPACE"));
            // The parcel of one of the calls that reported this file.
            QVERIFY2(writers.value(m_Folder + QLatin1Char('/') + name).contains(ids.last()), qPrintable(ids.last()));
        }
        // No two calls without the option shared a file.
        QSet<QString> newPaths;
        for (int t = 0; t < threads; ++t) {
            for (int r = 0; r < paths[t].size(); ++r) {
                if (r == 1)
                    continue;
                const QString file = paths[t].at(r).split(QLatin1Char('|')).at(0);
                QVERIFY2(!newPaths.contains(file), qPrintable(file));
                newPaths.insert(file);
            }
        }
        QCOMPARE(newPaths.size(), newFiles);
    }
};

KM_TEST_MAIN(TestBackupWriter)
#include "tst_backupwriter.moc"
