/*
 * Checks how COfflineAvailableSpaceTask writes folders and file versions into a ZIP archive: the
 * entry names, the comments with the IDs, the content, and the marks left in the database.
 * makeSpace() creates a Space in export mode along with the tree builder and the task bound to its
 * ID, so it has to run before the other helpers. write() then adds entries through the task and
 * closes the archive, and readBack() opens the finished file to compare it. Where content is not
 * available locally, the recording transfer manager shows which downloads the task asked for.
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "support/DBFixture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineAvailableSpaceTask.h"
#include "transfer/TransferManager.h"

namespace {

// The public constructor and destructor let the test create and own an archive manager, which
// init() installs as the instance in use.
class CExportArchiveTestArchive : public CArchiveManager
{
public:
    CExportArchiveTestArchive() = default;
    ~CExportArchiveTestArchive() override = default;
};

// What readBack() keeps of one archive entry; the entry's name is the key of the map.
struct ExportArchiveEntry
{
    QString comment;
    QByteArray content;
};

// The result of mkpath() is not checked here because a missing folder makes open() fail, which
// returns false. A short write returns false too. The file is closed on return, so the bytes are
// on disk when the caller goes on.
bool exportArchiveWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class TestExportArchive : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CExportArchiveTestArchive> m_Archive;
    // This, m_Tree and m_Task stay empty until a test sets up a Space. entryNames() works without
    // them, as the name function is static.
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<COfflineAvailableSpaceTask> m_Task;
    std::unique_ptr<QTemporaryDir> m_Out;

    // The name is fixed, so a second write() within one test replaces the earlier archive. Tests
    // do not see each other's file because init() creates a new folder.
    QString zipPath() const { return m_Out->filePath(QStringLiteral("export.zip")); }

    void makeSpace(CSpace::Phase phase)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Export");
        options.phase = phase;
        // PF_Export is what allows the task to add entries; onlyWhileExporting() leaves it out and
        // expects a refusal.
        options.phaseOptions = CSpace::PF_Export;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new COfflineAvailableSpaceTask(m_Space->getSpaceID()));
    }
    // Stores the file's content on disk as the package of its current version.
    void archiveContent(const QString &path)
    {
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(path));
        QByteArray resourceID;
        QByteArray md5;
        QVERIFY(m_Archive->copyToArchive([]() { return true; }, m_Space->getSpaceID(),
            m_Space->getSpaceRoot().append(CPath(path)), version.getGlobalID(), resourceID, md5, false));
        // copyToArchive() returns the resource ID through its argument. It ties the version to the
        // stored package, so it is saved only after the copy has succeeded; a failed QVERIFY
        // leaves the helper before this point.
        version.setResourceID(resourceID);
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
    }
    // Adds the entries inside one perform of the task, then closes the archive.
    QList<bool> write(const QList<QPair<QString, bool>> &entries)
    {
        // Holds one result per entry in the order given. If the archive cannot be created the list
        // stays empty, which fails the comparison in the tests, as they expect at least one
        // result.
        QList<bool> results;
        QSharedPointer<QuaZip> zip(new QuaZip(zipPath()));
        zip->setZip64Enabled(true);
        if (!zip->open(QuaZip::mdCreate))
            return results;
        m_Task->prepareTask();
        {
            // The reference is held while entries are added and released at the end of the block,
            // before the archive is closed.
            const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
            for (const auto &entry : entries) {
                const CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(entry.first));
                // The flag in the pair says whether a version goes along. Folders pass false and
                // get a default-constructed version.
                const CDBVersion version
                    = entry.second ? CDBVersion::getEntryByID(m_Tree->versionID(entry.first)) : CDBVersion();
                results << m_Task->addToExportArchive(zip, file, version);
            }
            m_Task->exitPerform();
        }
        // Closing writes the archive's central directory; without it readBack() could not list the
        // entries.
        zip->close();
        return results;
    }
    // An archive that cannot be opened gives an empty map, just like one without entries. QMap
    // sorts by key, so keys() comes out in name order whatever the order of writing.
    QMap<QString, ExportArchiveEntry> readBack() const
    {
        QMap<QString, ExportArchiveEntry> entries;
        QuaZip zip(zipPath());
        if (!zip.open(QuaZip::mdUnzip))
            return entries;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFileInfo64 info;
            zip.getCurrentFileInfo(&info);
            // Opens the entry the archive is currently positioned on. The object is destroyed at
            // the end of each pass, which closes the entry before goToNextFile() moves on.
            QuaZipFile file(&zip);
            ExportArchiveEntry entry;
            entry.comment = info.comment;
            if (file.open(QIODevice::ReadOnly))
                entry.content = file.readAll();
            entries.insert(info.name, entry);
        }
        return entries;
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Archive.reset(new CExportArchiveTestArchive);
        CArchiveManager::setInstanceForTesting(m_Archive.get());
        m_Out.reset(new QTemporaryDir);
        QVERIFY(m_Out->isValid());
        // The transfer manager is not rebuilt for each test, so requests recorded earlier are
        // dropped. The failure switch is turned off as well, because
        // missingContentIsDownloadedFirst() ends with it on.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
    }

    void cleanup()
    {
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        // The task and the tree builder were created for the Space in the fixture's database, so
        // they go first, then the Space handle, and the fixture later.
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        // The instance is unset before the object is deleted, so no pointer to a destroyed archive
        // manager stays installed.
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Archive.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        m_Out.reset();
    }

    // The expected names drop the leading slash, put "Trash/" in front of trashed entries and end
    // in a slash for folders. Only a version that is not the current one gets its number in the
    // name.
    void entryNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("trashed");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("versionNo");
        QTest::addColumn<bool>("current");
        QTest::addColumn<QString>("entry");
        QTest::newRow("trashed file") << QStringLiteral("/docs/") << QStringLiteral("a.txt") << true << false << 3 << true << QStringLiteral("Trash/docs/a.txt");
        QTest::newRow("its older version") << QStringLiteral("/docs/") << QStringLiteral("a.txt") << true << false << 2 << false
                                           << QStringLiteral("Trash/docs/a_version_2.txt");
        QTest::newRow("no dot") << QStringLiteral("/") << QStringLiteral("notes") << false << false << 5 << false << QStringLiteral("notes_version_5");
        // The version suffix goes before the first dot, not the last: version 3 of
        // "report.final.pdf" becomes "report_version_3.final.pdf". Without a dot it goes at the
        // end, as in the row above.
        QTest::newRow("two dots") << QStringLiteral("/") << QStringLiteral("report.final.pdf") << false << false << 3 << false
                                  << QStringLiteral("report_version_3.final.pdf");
        QTest::newRow("current version") << QStringLiteral("/a/b/") << QStringLiteral("c.txt") << false << false << 4 << true << QStringLiteral("a/b/c.txt");
        QTest::newRow("folder") << QStringLiteral("/docs/") << QStringLiteral("sub") << false << true << 0 << false << QStringLiteral("docs/sub/");
        QTest::newRow("trashed folder") << QStringLiteral("/") << QStringLiteral("old") << true << true << 0 << false << QStringLiteral("Trash/old/");
    }
    void entryNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(bool, trashed);
        QFETCH(bool, folder);
        QFETCH(int, versionNo);
        QFETCH(bool, current);
        QFETCH(QString, entry);
        CDBFile file;
        file.setID(11);
        file.setPath(path);
        file.setName(name);
        CDBFileFlag::Flags flags(CDBFileFlag::Visible);
        if (trashed)
            flags |= CDBFileFlag::Trashed;
        if (folder)
            flags |= CDBFileFlag::Directory;
        file.setFlags(flags);
        CDBVersion version;
        if (!folder) {
            version.setID(40);
            version.setVersionNo(unsigned(versionNo));
            // The version has ID 40. Pointing the file at 40 makes it the current one, pointing it
            // at 41 makes it an older one.
            file.setCurrentVersionID(current ? 40 : 41);
        }
        QCOMPARE(COfflineAvailableSpaceTask::getExportEntryName(file, version), entry);
    }

    void commentsCarryTheIDs()
    {
        makeSpace(CSpace::P_ACTIVE);
        const quint32 spaceID = m_Space->getSpaceID();
        // The IDs 7 and 9 are set explicitly, so the comment can be compared as exact text.
        QVERIFY(m_Fixture->db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("seven.txt"), {{"ID", 7}}));
        QVERIFY(m_Fixture->db().addVersion(spaceID, 7, 1, {{"ID", 9}}));
        const CDBFile file = CDBFile::getEntryByID(7);
        const CDBVersion version = CDBVersion::getEntryByID(9);
        QCOMPARE(file.getID(), 7u);
        QCOMPARE(version.getID(), 9u);
        QCOMPARE(m_Task->getCommentJSON(file, version), QStringLiteral("[ { \"fileId\" : 7 }, { \"versionId\" : 9 } ]"));
        // A version without an ID leaves out the second object altogether instead of writing a
        // zero.
        QCOMPARE(m_Task->getCommentJSON(file, CDBVersion()), QStringLiteral("[ { \"fileId\" : 7 } ]"));
    }

    // Follows one folder and one file from the tree through the archive and back, then checks that
    // the database records both as exported.
    void foldersAndVersionsAreWrittenAndMarked()
    {
        makeSpace(CSpace::P_ACTIVE);
        const QByteArray content("the content of a");
        m_Tree->folder(QStringLiteral("/docs"));
        m_Tree->file(QStringLiteral("/docs/a.txt"), content);
        archiveContent(QStringLiteral("/docs/a.txt"));
        QCOMPARE(write({{QStringLiteral("/docs"), false}, {QStringLiteral("/docs/a.txt"), true}}),
            QList<bool>({true, true}));

        const QMap<QString, ExportArchiveEntry> entries = readBack();
        QCOMPARE(entries.keys(), QStringList({QStringLiteral("docs/"), QStringLiteral("docs/a.txt")}));
        const quint32 folderID = m_Tree->fileID(QStringLiteral("/docs"));
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/docs/a.txt"));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/docs/a.txt"));
        // The database assigned these IDs, so the expected comments are built from the tree's
        // lookups.
        QCOMPARE(entries.value(QStringLiteral("docs/")).comment, QStringLiteral("[ { \"fileId\" : %1 } ]").arg(folderID));
        QCOMPARE(entries.value(QStringLiteral("docs/a.txt")).comment,
            QStringLiteral("[ { \"fileId\" : %1 }, { \"versionId\" : %2 } ]").arg(fileID).arg(versionID));
        QCOMPARE(QCryptographicHash::hash(entries.value(QStringLiteral("docs/a.txt")).content, QCryptographicHash::Md5),
            QCryptographicHash::hash(content, QCryptographicHash::Md5));

        // 4294967295 is the largest unsigned 32-bit value. The folder has no version, so its row
        // gets this value where the file's row gets the ID of the version written.
        QCOMPARE(CDBFile::getEntryByID(folderID).getCurrentVersionIDInFS(), 4294967295u);
        QCOMPARE(CDBFile::getEntryByID(fileID).getCurrentVersionIDInFS(), versionID);
        const CDBVersion version = CDBVersion::getEntryByID(versionID);
        QVERIFY(version.getFlags().testFlag(CDBVersionFlag::OfflineArchived));
        QVERIFY(version.getFlags().testFlag(CDBVersionFlag::Archived));
    }

    void missingContentIsDownloadedFirst()
    {
        makeSpace(CSpace::P_ACTIVE);
        CSpaceTreeBuilder::Options notInFolder;
        // The file gets its rows in the database but no copy in the Space folder, and
        // archiveContent() is not called, so the content cannot be found locally.
        notInFolder.inFS = false;
        m_Tree->file(QStringLiteral("/b.txt"), "not local", notInFolder);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/b.txt"));
        CDBVersion version = CDBVersion::getEntryByID(versionID);
        version.setResourceID(QByteArray("RESOURCEOFBQQQQQQQQQQQQQQQQQQQQQ"));
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
        // True although nothing was written: the download has been requested, and that counts as a
        // successful step. The empty archive and the unchanged marks below show that the version
        // is not yet taken as exported.
        QCOMPARE(write({{QStringLiteral("/b.txt"), true}}), QList<bool>({true}));
        QVERIFY(readBack().isEmpty());
        const QList<CRecordingTransferManager::DownloadRequest> requests = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().resourceID, QByteArray("RESOURCEOFBQQQQQQQQQQQQQQQQQQQQQ"));
        QCOMPARE(requests.first().size, version.getSize());
        QVERIFY(!requests.first().scheduleNow);
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/b.txt"))).getCurrentVersionIDInFS(), 0u);
        QVERIFY(!CDBVersion::getEntryByID(versionID).getFlags().testFlag(CDBVersionFlag::OfflineArchived));

        // A download that cannot be queued stops the step.
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(true);
        QCOMPARE(write({{QStringLiteral("/b.txt"), true}}), QList<bool>({false}));
    }

    void backupCopyIsUsedOnlyWhenItMatches_data()
    {
        QTest::addColumn<QByteArray>("backupContent");
        QTest::addColumn<bool>("used");
        // "backed up" and "backed uq" both have nine bytes and differ only in the last one, so
        // comparing sizes would not be enough. "backed up!" has ten.
        QTest::newRow("same content") << QByteArray("backed up") << true;
        QTest::newRow("same size, other bytes") << QByteArray("backed uq") << false;
        QTest::newRow("other size") << QByteArray("backed up!") << false;
    }
    void backupCopyIsUsedOnlyWhenItMatches()
    {
        QFETCH(QByteArray, backupContent);
        QFETCH(bool, used);
        makeSpace(CSpace::P_UNPURGING_SPACE_FROM_BACKUP);
        CSpaceTreeBuilder::Options notInFolder;
        notInFolder.inFS = false;
        m_Tree->file(QStringLiteral("/a/doc.txt"), "backed up", notInFolder);
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("backup")));
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        // The backup repeats the Space's folder structure, so the copy of "/a/doc.txt" lies under
        // the same path below the backup root.
        QVERIFY(exportArchiveWrite(backupRoot.absolutePathAndName() + QStringLiteral("/a/doc.txt"), backupContent));
        // The step succeeds in all three rows. A copy that does not match is left out of the
        // archive and its version stays unmarked, but the task carries on and, as checked at the
        // end, requests no download.
        QCOMPARE(write({{QStringLiteral("/a/doc.txt"), true}}), QList<bool>({true}));
        const QMap<QString, ExportArchiveEntry> entries = readBack();
        QCOMPARE(entries.contains(QStringLiteral("a/doc.txt")), used);
        if (used)
            QCOMPARE(entries.value(QStringLiteral("a/doc.txt")).content, backupContent);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/a/doc.txt"));
        QCOMPARE(CDBVersion::getEntryByID(versionID).getFlags().testFlag(CDBVersionFlag::OfflineArchived), used);
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    // Repeats the setup of makeSpace() without the phase and PF_Export. Even a folder, which needs
    // no content, must then be rejected and leave the archive empty.
    void onlyWhileExporting()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Plain");
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new COfflineAvailableSpaceTask(m_Space->getSpaceID()));
        m_Tree->folder(QStringLiteral("/docs"));
        QCOMPARE(write({{QStringLiteral("/docs"), false}}), QList<bool>({false}));
        QVERIFY(readBack().isEmpty());
    }
};

KM_TEST_MAIN(TestExportArchive)
#include "tst_exportarchive.moc"
