/*
 * Runs CDirZipJob against a small Space and checks the zip archive it writes: entry names, times,
 * contents, progress, errors, and what is left behind. A job is built from a folder row and a flag
 * for including subfolders, started as a thread, and waited for. Files whose content is available
 * locally are added directly; for others the job pins the version and waits until it arrives. The
 * archive is read back through CEncryptedFile, as it may be stored encrypted, and it must vanish
 * together with its job.
 */
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "support/LogCapture.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/DirZipJob.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

// Entry name to content (folders: empty), and entry name to time.
struct CDirZipJobTestArchive
{
    // Stays false on any early return, in which case the maps may be only partly filled. Tests
    // that compare a missing key get an empty value, so a failed read cannot pass for the expected
    // content.
    bool valid = false;
    // A QMap sorts its keys, so the expected name lists below are alphabetical and do not depend
    // on the order in which the job wrote the entries.
    QMap<QString, QByteArray> contents;
    QMap<QString, QDateTime> times;
};

CDirZipJobTestArchive dirzipjobRead(const CPath &path)
{
    CDirZipJobTestArchive archive;
    // Read back as the download reads it: through the encrypted device.
    CEncryptedFile device(path);
    QuaZip zip(&device);
    if (!zip.open(QuaZip::mdUnzip))
        return archive;
    // QuaZip moves a cursor through the archive, and QuaZipFile opens the entry under it. The
    // entry is closed again before the cursor moves on.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return archive;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return archive;
        archive.contents.insert(info.name, entry.readAll());
        archive.times.insert(info.name, info.dateTime);
        entry.close();
    }
    // goToNextFile() returns false both at the end of the archive and on an error. Only the error
    // code tells them apart: 0 means that the end was reached normally.
    archive.valid = zip.getZipError() == 0;
    return archive;
}

// The first bytes of the file as stored.
QByteArray dirzipjobStoredStart(const CPath &path)
{
    // Uses a plain QFile on purpose, so that nothing is decrypted. A file that cannot be opened
    // gives an empty array, which matches no signature.
    QFile raw(path.absolutePathAndName());
    return raw.open(QIODevice::ReadOnly) ? raw.read(4) : QByteArray();
}

} // namespace

class TestDirZipJob : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, since the encrypted areas are set up in it once by
    // initTestCase(). The members below are made anew for each test.
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;

    // Both getters load the row anew by its ID, so flags that the job has changed in the database
    // meanwhile are seen. An object loaded earlier would still show the old pins.
    CDBVersion version(quint32 id) const { return CDBVersion::getEntryByID(id); }
    CDBFile file(quint32 id) const { return CDBFile::getEntryByID(id); }

    // A file whose version is not local, and the version.
    quint32 remoteFile(const QString &path)
    {
        CSpaceTreeOptions options;
        // Only the rows are made and no file is placed in the Space, so a job has to wait for the
        // content. The returned file ID is 0 on failure, which callers check.
        options.inFS = false;
        return m_Tree->file(path, "unused", options);
    }

    // The version's content in a package of the Space's version cache.
    bool archived(quint32 versionID, const QByteArray &content)
    {
        CDBVersion v = version(versionID);
        // The version ID in the name keeps the source files of different versions apart, as m_Home
        // is shared by all tests.
        const QString source = m_Home.filePath(QStringLiteral("source-%1").arg(versionID));
        QFile in(source);
        if (!in.open(QIODevice::WriteOnly) || in.write(content) != content.size())
            return false;
        // Closed before copyIn() reads the file by its path, so that the content is completely on
        // disk.
        in.close();
        QByteArray resourceID;
        QByteArray digest;
        if (!m_Space->getArchiveCache()->copyIn(nullptr, CArchiveManager::instance(), CPath(source),
                                                 v.getGlobalID(), resourceID, digest, false))
            return false;
        // The cache returns the resource ID of the new package. It is stored in the version
        // together with the Archived flag, since the flag alone would not say which package holds
        // the content.
        v.setResourceID(resourceID);
        v.setFlag(CDBVersionFlag::Archived, true);
        return v.commitDB(CDBVersion::CommitAuto);
    }

    static bool pinned(const CDBVersion &v) { return v.getFlags().testFlag(CDBVersionFlag::TemporaryPinned); }

    static QString statusOf(const CDirZipJob &job)
    {
        // getProgress() returns the progress values and writes any error into its argument. Here
        // the error is ignored; errorOf() does the opposite.
        QString error;
        return job.getProgress(error).value(QStringLiteral("status")).toString();
    }
    static QString errorOf(const CDirZipJob &job)
    {
        QString error;
        job.getProgress(error);
        return error;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
    }

    void init()
    {
        resetTaskGates();
        // The clock is replaced before the fixture is created and restored after it is gone, so
        // rows made by the fixture get their times from the fake clock.
        m_Clock.reset(new CFakeClock(1930996800000LL));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Space"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        // The item cache is a singleton that outlives the fixture. It is emptied at both ends of a
        // test so that items of an earlier Space are not found for a new one.
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        // Encryption status and hook are global to the process, so they are put back even if a
        // test stopped halfway.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CDirZipJob::setBeforeCloseHookForTesting(nullptr);
        // Queued calls are delivered first because they may themselves request a deletion; the
        // deferred deletions follow. Both happen while the Space and the database still exist,
        // which objects being destroyed may need.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    void entryNamesTimesAndContents_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("locally encrypted") << true;
    }

    void entryNamesTimesAndContents()
    {
        QFETCH(bool, encrypted);
        CSuperPIN::instance()->setEncryptionStatus(encrypted ? CSuperPIN::ES_EncryptedUnlocked
                                                             : CSuperPIN::ES_NotEncrypted);
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(docs != 0);
        // Gives a.txt a time of its own, so that the entry's time can be told from the clock's.
        // Zip stores classic times in steps of two seconds, and the even second 10 survives that.
        CSpaceTreeOptions older;
        older.modified = QDateTime(QDate(2029, 5, 6), QTime(7, 8, 10), Qt::UTC);
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/a.txt"), "x", older) != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/sub")) != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/sub/b.txt"), "x") != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/empty")) != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/Outside.txt"), "x") != 0);
        // The two files come from different stores, a.txt from the offline archive and b.txt from
        // the version cache. Their contents differ from the "x" given to the tree, so the checks
        // show where the job read from.
        QVERIFY(OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(QStringLiteral("/Docs/a.txt")), QStringLiteral("a.txt"), "offline a"));
        QVERIFY(archived(m_Tree->versionID(QStringLiteral("/Docs/sub/b.txt")), "archived b"));

        // Held by a pointer so that the job can be destroyed in the middle of the test, to check
        // that its archive goes too.
        auto owned = std::make_unique<CDirZipJob>(file(docs), true);
        CDirZipJob &job = *owned;
        QString error;
        // The total is known before the thread starts. It counts folders as well: a.txt, sub,
        // sub/b.txt and empty make 4, while Docs itself and Outside.txt are not counted.
        QCOMPARE(job.getProgress(error).value(QStringLiteral("totalFiles")).toInt(), 4);
        QVERIFY(error.isEmpty());
        job.startThread();
        QVERIFY(job.wait(60000));
        QVERIFY(job.isFinished());
        QVERIFY(job.isClosed());
        QCOMPARE(errorOf(job), QString());
        QCOMPARE(job.getFolderName(), QStringLiteral("Docs"));
        QCOMPARE(statusOf(job), QStringLiteral("4 / 4 files zipped"));

        const CDirZipJobTestArchive archive = dirzipjobRead(job.getArchive());
        QVERIFY(archive.valid);
        // Folder entries end in a slash, which is how an empty folder can appear in a zip at all.
        // Names start with the chosen folder, yet "Docs/" has no entry of its own.
        QCOMPARE(archive.contents.keys(), (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/empty/"),
                                           QStringLiteral("Docs/sub/"), QStringLiteral("Docs/sub/b.txt")}));
        QCOMPARE(archive.contents.value(QStringLiteral("Docs/a.txt")), QByteArray("offline a"));
        QCOMPARE(archive.contents.value(QStringLiteral("Docs/sub/b.txt")), QByteArray("archived b"));
        QCOMPARE(archive.contents.value(QStringLiteral("Docs/sub/")), QByteArray());
        const CDBVersion a = version(m_Tree->versionID(QStringLiteral("/Docs/a.txt")));
        // The time of a file entry is the create time of its version; a folder entry takes that of
        // its row.
        QCOMPARE(archive.times.value(QStringLiteral("Docs/a.txt")), a.getCreateTime());
        QCOMPARE(archive.times.value(QStringLiteral("Docs/sub/")),
                 file(m_Tree->fileID(QStringLiteral("/Docs/sub"))).getCreateTime());
        // The pins of the run are gone.
        QVERIFY(!pinned(a));
        QVERIFY(!pinned(version(m_Tree->versionID(QStringLiteral("/Docs/sub/b.txt")))));

        // Stored under the local key only while local encryption is on; the
        // bytes read back are the plain zip either way.
        const CPath stored = job.getArchive();
        QVERIFY(CEncryptedFile::isInEncryptedArea(stored));
        // Compares two yes/no values: the stored bytes must begin with the zip signature exactly
        // when encryption is off. In the encrypted case the left side has to be false.
        QCOMPARE(dirzipjobStoredStart(stored) == QByteArray("PK\x03\x04", 4), !encrypted);
        CEncryptedFile readBack(stored);
        QVERIFY(readBack.open(QIODevice::ReadOnly));
        QCOMPARE(readBack.read(4), QByteArray("PK\x03\x04", 4));
        readBack.close();
        // The archive goes with its job.
        owned.reset();
        QVERIFY(!QFile::exists(stored.absolutePathAndName()));
    }

    void flatJobTakesOnlyTheFilesOfTheFolder()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/a.txt"), "x") != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/sub/b.txt"), "x") != 0);
        QVERIFY(OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(QStringLiteral("/Docs/a.txt")), QStringLiteral("a.txt"), "a"));
        // With false as the second argument the job stays in the folder itself: neither the file
        // below sub nor an entry for sub may appear.
        CDirZipJob job(file(docs), false);
        job.startThread();
        QVERIFY(job.wait(60000));
        QCOMPARE(dirzipjobRead(job.getArchive()).contents.keys(), QStringList{QStringLiteral("Docs/a.txt")});
    }

    void spaceRootEntriesStartWithTheSpaceName()
    {
        QVERIFY(m_Tree->file(QStringLiteral("/top.txt"), "x") != 0);
        QVERIFY(OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(QStringLiteral("/top.txt")), QStringLiteral("top.txt"), "top"));
        const QList<CDBFile> roots
            = CGuiItemCache::instance()->getFiles(CSpacePathKey(m_Space->getSpaceID(), CPath(QStringLiteral("/")), false));
        QCOMPARE(roots.size(), 1);
        CDirZipJob job(roots.first(), true);
        QCOMPARE(job.getFolderName(), QStringLiteral("Space"));
        job.startThread();
        QVERIFY(job.wait(60000));
        QCOMPARE(dirzipjobRead(job.getArchive()).contents.keys(), QStringList{QStringLiteral("Space/top.txt")});
    }

    void unwritableEntryStillCounts()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/lost.txt"), "x") != 0);
        // Flagged as in the offline archive, but the copy is gone.
        CDBVersion lost = version(m_Tree->versionID(QStringLiteral("/Docs/lost.txt")));
        // The flag makes the job take the version for a local one, so it tries to add the file at
        // once and does not wait for it to arrive.
        lost.setFlag(CDBVersionFlag::OfflineArchived, true);
        QVERIFY(lost.commitDB(CDBVersion::CommitAuto));
        CLogCapture log;
        CDirZipJob job(file(docs), true);
        job.startThread();
        QVERIFY(job.wait(60000));
        QCOMPARE(errorOf(job), QStringLiteral("Failed to add file lost.txt to archive"));
        QString error;
        // A file that could not be added still counts as handled. Otherwise the job would never
        // reach its total and would not finish.
        QCOMPARE(job.getProgress(error).value(QStringLiteral("filesZipped")).toInt(), 1);
        QVERIFY(job.isFinished());
        QVERIFY(log.assertConditions().contains(QStringLiteral("localFile.exists()")));
    }

    void pendingVersionIsAddedWhenItArrives()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(remoteFile(QStringLiteral("/Docs/late.txt")) != 0);
        QVERIFY(remoteFile(QStringLiteral("/Docs/later.txt")) != 0);
        const quint32 late = m_Tree->versionID(QStringLiteral("/Docs/late.txt"));
        const quint32 later = m_Tree->versionID(QStringLiteral("/Docs/later.txt"));
        CDirZipJob job(file(docs), true);
        job.startThread();
        // The status names the first file still awaited and counts the rest: with two pending it
        // is "late.txt and 1 other file(s)", and after the first arrival only "later.txt".
        QVERIFY(QTest::qWaitFor([&] { return statusOf(job) == QStringLiteral("Preparing late.txt and 1 other file(s)"); }, 60000));
        // The version is pinned for as long as the job needs it; the checks at the end show that
        // both pins are removed again.
        QVERIFY(pinned(version(late)));
        QVERIFY(!job.isFinished());
        QVERIFY(OfflineArchiveTestUtil::storeOffline(late, QStringLiteral("late.txt"), "late", true));
        QVERIFY(QTest::qWaitFor([&] { return statusOf(job) == QStringLiteral("Preparing later.txt"); }, 60000));
        QVERIFY(OfflineArchiveTestUtil::storeOffline(later, QStringLiteral("later.txt"), "later", true));
        // wait() blocks this thread without running its event loop, unlike qWaitFor above, so the
        // job has to complete the last file without help from here.
        QVERIFY(job.wait(60000));
        QVERIFY(job.isClosed());
        const CDirZipJobTestArchive archive = dirzipjobRead(job.getArchive());
        QCOMPARE(archive.contents.value(QStringLiteral("Docs/late.txt")), QByteArray("late"));
        QCOMPARE(archive.contents.value(QStringLiteral("Docs/later.txt")), QByteArray("later"));
        QVERIFY(!pinned(version(late)));
        QVERIFY(!pinned(version(later)));
    }

    void interruptionWhileWaiting()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(remoteFile(QStringLiteral("/Docs/late.txt")) != 0);
        const quint32 late = m_Tree->versionID(QStringLiteral("/Docs/late.txt"));
        CDirZipJob job(file(docs), true);
        job.startThread();
        QVERIFY(QTest::qWaitFor([&] { return statusOf(job) == QStringLiteral("Preparing late.txt"); }, 60000));
        // The request is made before the version arrives. The job must then report "Interrupted"
        // even though the awaited content is there, and must still remove its pin.
        job.requestInterruption();
        QVERIFY(OfflineArchiveTestUtil::storeOffline(late, QStringLiteral("late.txt"), "late", true));
        QVERIFY(job.wait(60000));
        QCOMPARE(errorOf(job), QStringLiteral("Interrupted"));
        QVERIFY(!pinned(version(late)));
    }

    void deletingAWaitingJob()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(remoteFile(QStringLiteral("/Docs/never.txt")) != 0);
        const quint32 never = m_Tree->versionID(QStringLiteral("/Docs/never.txt"));
        // Created on the heap so that it can be deleted while its thread is still waiting for a
        // version that never comes. The destructor has to end that thread, delete the unfinished
        // archive and remove the pin.
        auto *job = new CDirZipJob(file(docs), true);
        job->startThread();
        QVERIFY(QTest::qWaitFor([&] { return statusOf(*job) == QStringLiteral("Preparing never.txt"); }, 60000));
        // Taken before the deletion, as the job cannot be asked for its path afterwards.
        const QString archive = job->getArchive().absolutePathAndName();
        QVERIFY(QFile::exists(archive));
        delete job;
        QVERIFY(!QFile::exists(archive));
        QVERIFY(!pinned(version(never)));
    }

    // A job whose thread has ended, as the API sees it (closed, not
    // running; nobody waited for it), is freed only after its thread has
    // been waited for: the thread-sanitizer build reports the destructor's
    // reads of what the thread wrote otherwise.
    void disposingAFinishedJob()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/a.txt"), "x") != 0);
        QVERIFY(OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(QStringLiteral("/Docs/a.txt")),
                                                     QStringLiteral("a.txt"), "a"));
        // A QPointer becomes null when its object is destroyed, which lets the test observe a
        // deletion that it does not perform itself.
        QPointer<CDirZipJob> job = new CDirZipJob(file(docs), true);
        job->startThread();
        // Polls the state instead of calling wait(), so that joining the thread is left to
        // dispose().
        QVERIFY(QTest::qWaitFor([&] { return job->isClosed() && !job->isRunning(); }, 60000));
        const QString archive = job->getArchive().absolutePathAndName();
        QVERIFY(QFile::exists(archive));
        job->dispose();
        // The deletion may happen later than the dispose() call; qWaitFor runs the event loop, so
        // that deferred work can be carried out.
        QVERIFY(QTest::qWaitFor([&] { return job.isNull(); }, 60000));
        QVERIFY(!QFile::exists(archive));
    }

    void nothingToZip()
    {
        const quint32 docs = m_Tree->folder(QStringLiteral("/Docs"));
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/only")) != 0);
        // The folder holds only a subfolder and the job is not to descend, so the list is empty.
        // The error and the finished state are already set by the constructor; the thread is never
        // started.
        CDirZipJob job(file(docs), false);
        QCOMPARE(errorOf(job), QStringLiteral("Nothing to zip"));
        QVERIFY(job.isFinished());
    }
};

// The .moc include below is needed because the Q_OBJECT class is declared in this source file.
KM_TEST_MAIN(TestDirZipJob)
#include "tst_dirzipjob.moc"
