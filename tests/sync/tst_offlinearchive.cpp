/*
 * Tests the offline cache: where a version's file lies, how it is copied in and dropped, and which
 * flags in tbl_file and tbl_version ask for it. Each test works with a manager of its own, which
 * init() also installs as the shared instance, so its running total and pin holders start empty.
 * Most tests add rows through addVersion(), call the manager, and read the rows again, because
 * objects loaded earlier do not follow the database. Change signals may arrive through the event
 * loop, so posted events are delivered before a signal is counted as missing.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "db/DBConnection.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "transfer/TransferManager.h"

namespace {

// A manager of the test's own: its total and pin holders start empty.
class COfflineArchiveTestManager : public COfflineArchiveManager
{
public:
    COfflineArchiveTestManager() = default;
    ~COfflineArchiveTestManager() override = default;
};

// Creates the parent folders first and replaces an existing file. A short write gives false, so
// callers can wrap the call in QVERIFY. The file is closed when the QFile goes out of scope.
bool offlineArchiveWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every file and folder below the folder, relative and sorted.
QStringList offlineArchiveListing(const QString &folder)
{
    QStringList entries;
    // Hidden and system entries are included, so a leftover temporary file cannot slip past a
    // comparison.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next().mid(folder.size());
    // QDirIterator promises no order; sorted lists can be compared before and after a call.
    entries.sort();
    return entries;
}

// Records the download cancellations, per call.
class COfflineArchiveTransfers : public CTransferManager
{
public:
    // Does not call the base class, so nothing is really cancelled. One list entry per call lets a
    // test see both what was cancelled and how the resources were grouped.
    void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override
    {
        calls.append(qMakePair(spaceID, resourceIDs));
    }
    QList<QPair<quint32, QList<QByteArray>>> calls;
};

} // namespace

class TestOfflineArchive : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<COfflineArchiveTestManager> m_Manager;
    // Feeds file names as well as file IDs. It is not set back between tests, so values do not
    // repeat within a run of the test object.
    int m_Serial = 0;

    // Usable between init() and cleanup() only, as m_Space is empty outside of them.
    quint32 spaceID() const { return m_Space->getSpaceID(); }
    QString cacheRoot() const { return m_Manager->getLocalOfflineArchivePath().absolutePathAndName(); }

    // A file with one version of the global ID and resource; the version.
    CDBVersion addVersion(const QByteArray &globalID, const QByteArray &resourceID, int flags = 0,
        int fileFlags = 4, qint64 size = 100)
    {
        // Puts the version into the Space of the fixture; tests that need a second Space call
        // addVersionIn() themselves.
        return addVersionIn(spaceID(), globalID, resourceID, flags, fileFlags, size);
    }

    // The same in the given Space.
    CDBVersion addVersionIn(quint32 space, const QByteArray &globalID, const QByteArray &resourceID, int flags = 0,
        int fileFlags = 4, qint64 size = 100)
    {
        ++m_Serial;
        // Each call uses up two serial numbers, one here and one in globalFileID(). The first call
        // has 1 and 2, the second 3 and 4, so neither names nor IDs meet, whichever argument is
        // evaluated first. The ID is FILE plus 28 digits, 32 characters in all.
        const unsigned int file = m_Fixture->db().addFile(space, QStringLiteral("/"),
            QStringLiteral("f%1.txt").arg(m_Serial), {{"Flags", fileFlags}, {"GlobalID", globalFileID()}});
        // The version gets the number 1, and its file row is not told to use it as the current
        // one.
        const unsigned int id = m_Fixture->db().addVersion(space, file, 1,
            {{"GlobalID", globalID}, {"ResourceID", resourceID}, {"Flags", flags}, {"Size", size}});
        // Read back from the database, so the test holds what a normal lookup would give and not
        // the values passed in.
        return CDBVersion::getEntryByID(id);
    }

    // A file row's global ID of its own.
    QByteArray globalFileID() { return QByteArray("FILE") + QByteArray::number(++m_Serial).rightJustified(28, '0'); }

    // A fresh read at each call; tests use it for the root's ID.
    CDBFile rootRow() const { return CDBFile::getEntryByID(m_Space->getLocalSpaceRootFileID()); }

private slots:
    void init()
    {
        resetTaskGates();
        // Delivers what an earlier test left in the event queue, before a new spy could count it.
        QCoreApplication::sendPostedEvents();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Manager.reset(new COfflineArchiveTestManager);
        // Code that asks for the shared manager now gets this one. The pointer is only lent:
        // m_Manager still owns the object.
        COfflineArchiveManager::setInstanceForTesting(m_Manager.get());
    }

    void cleanup()
    {
        QCoreApplication::sendPostedEvents();
        // The shared pointer must be cleared before the manager is deleted, or it would point to a
        // dead object. The Space and the fixture's database go after that.
        COfflineArchiveManager::setInstanceForTesting(nullptr);
        m_Manager.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    void lowerCaseIDsAreCachedUpperCased()
    {
        const CDBVersion version = addVersion("ab34cdversion", "RES1");
        // With true as the last argument the folders are created on the way, which the isDir()
        // check below relies on. The file itself is not made.
        const CPath file = m_Manager->getOfflineArchiveFile(version, QStringLiteral("Report.txt"), true);
        // The layout is cache root, Space ID, the first two characters of the version ID, the
        // version ID, then the file name. Here ab34cdversion gives /AB/AB34CDVERSION. Upper case
        // throughout means that an ID in another case leads to the same folder.
        const QString expected = cacheRoot() + QLatin1Char('/') + QString::fromLatin1(m_Space->getGlobalSpaceID().toUpper())
            + QStringLiteral("/AB/AB34CDVERSION/Report.txt");
        QCOMPARE(file.absolutePathAndName(), expected);
        QVERIFY(QFileInfo(QFileInfo(expected).path()).isDir());
        QCOMPARE(m_Manager->getOfflineArchivePath(spaceID(), false).absolutePathAndName(),
            cacheRoot() + QLatin1Char('/') + QString::fromLatin1(m_Space->getGlobalSpaceID().toUpper()));
    }

    void totalsNeverGoBelowZero()
    {
        CLogCapture log;
        m_Manager->setTotalOfflineAvailableCacheSize(100);
        m_Manager->incTotalOfflineAvailableCacheSize(50);
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(150));
        // Negative amounts are refused and logged in both directions. Were they taken as numbers,
        // the two calls would cancel out, so the log line is what proves the refusal.
        m_Manager->incTotalOfflineAvailableCacheSize(-5);
        m_Manager->decTotalOfflineAvailableCacheSize(-5);
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(150));
        QVERIFY(log.contains(QStringLiteral("(size >= 0)")));
        // 150 minus 500 would be -350; the total stops at 0.
        m_Manager->decTotalOfflineAvailableCacheSize(500);
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(0));
    }

    void removingTheLastFileRemovesTheVersionFolder()
    {
        const CDBVersion version = addVersion("REMOVEVERSION", "RES2");
        const CPath one = m_Manager->getOfflineArchiveFile(version, QStringLiteral("one.txt"), true);
        const CPath two = m_Manager->getOfflineArchiveFile(version, QStringLiteral("two.txt"), true);
        QVERIFY(offlineArchiveWrite(one.absolutePathAndName(), "1"));
        QVERIFY(offlineArchiveWrite(two.absolutePathAndName(), "2"));
        const QString folder = one.parent().absolutePathAndName();

        // two.txt is still in the folder, so the folder has to stay. The next removal takes the
        // last file and the version folder with it.
        QVERIFY(m_Manager->removeFile(version, QStringLiteral("one.txt")));
        QVERIFY(!QFileInfo::exists(one.absolutePathAndName()));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(m_Manager->removeFile(version, QStringLiteral("two.txt")));
        QVERIFY(!QFileInfo::exists(folder));
        // The fan-out folder stays.
        QVERIFY(QFileInfo(QFileInfo(folder).path()).isDir());
        // Gone already: nothing to do.
        QVERIFY(m_Manager->removeFile(version, QStringLiteral("two.txt")));
    }

    // Neither cached nor packaged: nothing to copy yet, nothing changes.
    void nothingToCopyChangesNothing()
    {
        CDBVersion version = addVersion("NOWHEREVERSION", "NOPACKAGE");
        QSignalSpy archived(CSwitchBoard::instance(), SIGNAL(versionOfflineArchivedChanged(CDBVersion)));
        // True although nothing was copied: a package that has not arrived yet is a normal state
        // and no error.
        QVERIFY(m_Manager->copyOfflineArchivedIfAvailable(version, QStringLiteral("a.txt")));
        QVERIFY(!CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::OfflineArchived));
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(0));
        // Asked with false, so that the look itself does not create the folder it checks for.
        QVERIFY(!QFileInfo::exists(m_Manager->getOfflineArchivePath(version, false).absolutePathAndName()));
        // Without this a queued signal would arrive after the count, and the check for 0 would
        // pass too early.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(archived.count(), 0);
    }

    // With a package in the version cache: copied, flagged, counted and
    // announced once.
    void aPackagedVersionIsCopiedIn()
    {
        QTemporaryDir sources;
        const QString source = sources.filePath(QStringLiteral("source"));
        QVERIFY(offlineArchiveWrite(source, "offline content"));
        QByteArray resourceID;
        QByteArray md5;
        CArchiveManager *archive = CKernel::sArchiveManager();
        // Packs the source and fills in resourceID. The version row has to be added after this,
        // because it needs that ID to lead to the package.
        QVERIFY(archive->copyToArchive(nullptr, spaceID(), CPath(source), "PACKAGEDVERSION", resourceID, md5, true));
        // 15 is the length of "offline content". The manager's total must grow by this size and
        // later shrink by it again.
        CDBVersion version = addVersion("PACKAGEDVERSION", resourceID, 0, 4, 15);
        QSignalSpy archived(CSwitchBoard::instance(), SIGNAL(versionOfflineArchivedChanged(CDBVersion)));

        QVERIFY(m_Manager->copyOfflineArchivedIfAvailable(version, QStringLiteral("b.txt")));
        QVERIFY(CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::OfflineArchived));
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(15));
        QByteArray copied;
        {
            // Read again so that the object has the OfflineArchived flag the copy has just stored.
            CDBVersion row = CDBVersion::getEntryByID(version.getID());
            const QString target = sources.filePath(QStringLiteral("back"));
            QVERIFY(m_Manager->copyFromOfflineArchive(row, QStringLiteral("b.txt"), CPath(target)));
            QFile back(target);
            QVERIFY(back.open(QIODevice::ReadOnly));
            copied = back.readAll();
        }
        QCOMPARE(copied, QByteArray("offline content"));
        // The signal may be delivered later, so the check keeps the event loop running until it
        // comes or a minute has passed.
        QTRY_COMPARE_WITH_TIMEOUT(archived.count(), 1, 60000);

        // Asked again: already there, nothing more.
        QVERIFY(m_Manager->copyOfflineArchivedIfAvailable(version, QStringLiteral("b.txt")));
        // A second announcement would be waiting in the queue; it has to be delivered before the
        // count can prove that there was none.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(archived.count(), 1);
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(15));

        // Dropped: flag, bytes and file go.
        QVERIFY(m_Manager->removeOfflineArchived(version, QStringLiteral("b.txt")));
        QVERIFY(!CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::OfflineArchived));
        QCOMPARE(m_Manager->getTotalOfflineAvailableCacheSize(), qint64(0));
        QVERIFY(!QFileInfo::exists(m_Manager->getOfflineArchivePath(version, false).absolutePathAndName()));
    }

    // Two threads copying one version's file (the API's file line and the
    // offline-available task) would write the same temporary file: while
    // one copy runs, the other is refused at once, and the first one's
    // copy is whole.
    void aSecondCopyOfOneVersionIsRefusedWhileOneRuns()
    {
        QTemporaryDir sources;
        const QString source = sources.filePath(QStringLiteral("source"));
        // Nine MiB, so that the copy is a long piece of work with many bytes to compare at the
        // end.
        QByteArray content(9 * 1024 * 1024, '\0');
        // The term i * 13 repeats every 256 bytes; i / 65536 moves the pattern on by one in each
        // 64 KiB block. With 144 blocks no two are equal, so a block that is lost, doubled or
        // swapped shows in the comparison. The largest product is about 123 million and fits an
        // int.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 13 + i / 65536) & 0xFF);
        QVERIFY(offlineArchiveWrite(source, content));
        QByteArray resourceID;
        QByteArray md5;
        QVERIFY(CKernel::sArchiveManager()->copyToArchive(
            nullptr, spaceID(), CPath(source), "TWICEVERSION", resourceID, md5, true));
        // A later entry: the version's package is no longer the one being
        // written, so no package lock orders two readers of it.
        QByteArray laterResource;
        QVERIFY(offlineArchiveWrite(sources.filePath(QStringLiteral("later")), "later"));
        QVERIFY(CKernel::sArchiveManager()->copyToArchive(nullptr, spaceID(),
            CPath(sources.filePath(QStringLiteral("later"))), "LATERVERSION", laterResource, md5, true));
        // Makes sure that the second entry really went into another package; otherwise the point
        // of adding it would be lost.
        QVERIFY(laterResource != resourceID);
        const CDBVersion version
            = addVersion("TWICEVERSION", resourceID, int(CDBVersionFlag::Archived), 4, content.size());
        // entered tells the test that the worker is inside its copy; open keeps the worker there
        // until the test lets it go.
        QSemaphore entered;
        QSemaphore open;
        // -1 means not finished, 0 refused, 1 copied. QVERIFY belongs on the test's thread, so the
        // worker just leaves its result here.
        std::atomic<int> first(-1);
        COfflineArchiveTestManager *manager = m_Manager.get();
        std::unique_ptr<QThread> thread(QThread::create([&] {
            bool asked = false;
            // The callback is asked while the copy runs, and true means go on. It may be asked
            // more than once, so asked makes it stop at the first time only; a second acquire()
            // would wait for a release that may not come.
            const bool copied = manager->copyFromVersionCache(version, QStringLiteral("t.bin"), [&] {
                if (!asked) {
                    asked = true;
                    entered.release();
                    open.acquire();
                }
                return true;
            });
            // The worker's use of the database gave it a connection of its own, which must be let
            // go on the same thread before that thread ends.
            CDBConnection::release();
            first.store(copied ? 1 : 0);
        }));
        thread->start();
        // A failed check returns from the test at once. The guard then wakes the worker and waits
        // for it, while the semaphores and the content it uses still exist. On the normal path the
        // extra release changes nothing, as the worker has already ended.
        const auto letGo = qScopeGuard([&] {
            open.release();
            thread->wait();
        });
        // Past this line the first copy is surely under way, so the second one below does not
        // depend on timing.
        QVERIFY(entered.tryAcquire(1, 60000));

        CLogCapture log;
        // Runs on the test's own thread while the worker is held. It must return false at once: if
        // it waited for the first copy, the test would hang, since open is released only after it.
        QVERIFY(!m_Manager->copyFromVersionCache(version, QStringLiteral("t.bin"), [] { return true; }));
        QVERIFY(log.contains(QStringLiteral("Skipped a copy into the offline cache that another thread is making.")));
        open.release();
        QVERIFY(thread->wait(60000));
        // Read after wait() has succeeded, so the worker has stored its result.
        QCOMPARE(first.load(), 1);
        const QString folder = m_Manager->getOfflineArchivePath(version, false).absolutePathAndName();
        // t.bin must be the sole entry. Hidden and system files are listed too, so a temporary
        // file left by either copy would fail the check.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList {QStringLiteral("t.bin")});
        CDBVersion row = CDBVersion::getEntryByID(version.getID());
        // Set by hand, because the file came in through copyFromVersionCache(). In
        // aPackagedVersionIsCopiedIn() it is copyOfflineArchivedIfAvailable() that leaves the flag
        // on the row.
        row.setFlag(CDBVersionFlag::OfflineArchived, true);
        const QString back = sources.filePath(QStringLiteral("back"));
        QVERIFY(m_Manager->copyFromOfflineArchive(row, QStringLiteral("t.bin"), CPath(back)));
        QFile copied(back);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QVERIFY(copied.readAll() == content);

        // Once the first is done, the target is free again.
        QVERIFY(m_Manager->copyFromVersionCache(version, QStringLiteral("t.bin"), [] { return true; }));
    }

    void pinsLastWhileAHolderHasThem()
    {
        CScopedTaskManager tasks;
        const CDBVersion version = addVersion("PINNEDVERSION", "PINRES");
        // A second holder made from a number, so that the test has two that are independent of
        // each other.
        const auto second = CDBVersionFlag::TemporaryPinHolder(2);
        // Looks into the database at each call; the version object above keeps its old flags.
        const auto pinned = [&] {
            return CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::TemporaryPinned);
        };
        QVERIFY(m_Manager->setVersionsTemporaryPinned({version.getID()}, CDBVersionFlag::TPH_Api, true, false));
        QVERIFY(m_Manager->setVersionsTemporaryPinned({version.getID()}, second, true, false));
        QVERIFY(pinned());
        // The first holder lets go, but the second still has the version, so the stored flag must
        // stay. It goes when the last holder does.
        QVERIFY(m_Manager->setVersionsTemporaryPinned({version.getID()}, CDBVersionFlag::TPH_Api, false, false));
        QVERIFY(pinned());
        QVERIFY(m_Manager->setVersionsTemporaryPinned({version.getID()}, second, false, false));
        QVERIFY(!pinned());

        // Pinned in the database only (as before a restart): unpinning clears it.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("UPDATE tbl_version SET Flags = %1 WHERE ID = %2")
                .arg(int(CDBVersionFlag::TemporaryPinned))
                .arg(version.getID())));
        QVERIFY(pinned());
        // The UPDATE went past the manager, which therefore knows no holder for this version.
        // Unpinning must still clear the stored flag, or it would stay for good.
        QVERIFY(m_Manager->setVersionsTemporaryPinned({version.getID()}, CDBVersionFlag::TPH_Api, false, false));
        QVERIFY(!pinned());

        CLogCapture log;
        // An empty list is refused with false and a logged condition, not treated as a success
        // with nothing to do.
        QVERIFY(!m_Manager->setVersionsTemporaryPinned({}, CDBVersionFlag::TPH_Api, true, false));
        QVERIFY(log.contains(QStringLiteral("!versionIDs.isEmpty()")));
    }

    void pinsAreWrittenFiveHundredToATransaction()
    {
        CScopedTaskManager tasks;
        const unsigned int file = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("many.txt"));
        QList<unsigned int> ids;
        // One transaction around the 1001 inserts, so that SQLite does not commit after each of
        // them.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 1001; ++i)
            ids << m_Fixture->db().addVersion(spaceID(), file, unsigned(i + 1));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("COMMIT")));
        // Started after the setup, so the BEGIN, COMMIT and INSERT statements above are not among
        // those counted.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(m_Manager->setVersionsTemporaryPinned(ids, CDBVersionFlag::TPH_Api, true, false));
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), 1001);
        // 1001 versions make groups of 500, 500 and 1, hence three commits. The single version
        // over is there to show that the last, partial group is written too.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("COMMIT")).size(), 3);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"),
                     QStringLiteral("Flags & %1").arg(int(CDBVersionFlag::TemporaryPinned))),
            1001);
    }

    // The root's entries switch, the root row does not; a file already in
    // the asked state is refused without any change.
    void offlineAccessOfTheRootSwitchesItsEntries()
    {
        // Keeps a task manager in place for the calls below and takes it away at the end of the
        // test.
        CScopedTaskManager tasks;
        const unsigned int folder = m_Fixture->db().addFolder(
            spaceID(), QStringLiteral("/"), QStringLiteral("docs"), {{"GlobalID", globalFileID()}});
        // Lies one level below the root's direct entries, so it is reached from the root only by
        // the recursive call.
        const unsigned int inside = m_Fixture->db().addFile(
            spaceID(), QStringLiteral("/docs/"), QStringLiteral("a.txt"), {{"GlobalID", globalFileID()}});
        const unsigned int top = m_Fixture->db().addFile(
            spaceID(), QStringLiteral("/"), QStringLiteral("b.txt"), {{"GlobalID", globalFileID()}});
        const CDBFile root = rootRow();
        QVERIFY(root.getID() != 0);
        QSignalSpy files(CSwitchBoard::instance(), SIGNAL(fileEntryChanged(CDBFile)));

        // The second argument switches access on, the third makes the call go down into
        // sub-folders.
        QVERIFY(m_Manager->setOfflineFileAccess(root.getID(), true, true, false));
        for (unsigned int id : {folder, inside, top})
            QVERIFY(CDBFile::getEntryByID(id).testFlag(CDBFileFlag::OfflineAvailable));
        QVERIFY(!CDBFile::getEntryByID(root.getID()).testFlag(CDBFileFlag::OfflineAvailable));
        // One signal each for docs, a.txt and b.txt. The root row is not changed and must not be
        // announced.
        QTRY_COMPARE_WITH_TIMEOUT(files.count(), 3, 60000);

        files.clear();
        // b.txt already has the flag. The call gives false and must leave both the row and the
        // signal count as they are.
        QVERIFY(!m_Manager->setOfflineFileAccess(top, true, false, false));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(files.count(), 0);
        QVERIFY(CDBFile::getEntryByID(top).testFlag(CDBFileFlag::OfflineAvailable));

        // Not recursive: the folder and its direct entries only.
        QVERIFY(m_Manager->setOfflineFileAccess(folder, false, false, false));
        QVERIFY(!CDBFile::getEntryByID(folder).testFlag(CDBFileFlag::OfflineAvailable));
        QVERIFY(!CDBFile::getEntryByID(inside).testFlag(CDBFileFlag::OfflineAvailable));
        // b.txt lies outside docs, so switching docs off must not touch it.
        QVERIFY(CDBFile::getEntryByID(top).testFlag(CDBFileFlag::OfflineAvailable));
    }

    // Switched off with cancelling: the versions lose their own flag, and
    // each Space's downloads are handed over once.
    void switchingOffCancelsTheDownloadsOnce()
    {
        CScopedTaskManager tasks;
        COfflineArchiveTransfers transfers;
        // The recording manager stands in for the real one during the call. The previous pointer
        // is kept because transfers is a local object and must not stay installed after the test.
        CTransferManager *previous = CTransferManager::setInstanceForTesting(&transfers);
        const int offlineFile = int(CDBFileFlag::Visible) | int(CDBFileFlag::OfflineAvailable);
        // This version has a flag of its own besides that of its file, and both have to go. The
        // other two are wanted through their files alone.
        const CDBVersion first = addVersion("FIRSTOFF", "RESOFFA", int(CDBVersionFlag::VersionOfflineAvailable), offlineFile);
        const CDBVersion second = addVersion("SECONDOFF", "RESOFFB", 0, offlineFile);
        const QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        QVERIFY(other);
        const CDBVersion third = addVersionIn(other->getSpaceID(), "THIRDOFF", "RESOFFC", 0, offlineFile);
        CDBFileList files;
        // The file of the other Space stands between the two of the first. Joining neighbours
        // would give three calls, so the manager has to gather by Space.
        files << CDBFile::getEntryByID(first.getFileID()) << CDBFile::getEntryByID(third.getFileID())
              << CDBFile::getEntryByID(second.getFileID());

        // The second argument switches access off, the third asks for the downloads to be
        // cancelled.
        QVERIFY(m_Manager->setFilesOfflineAvailable(files, false, true, false));
        CTransferManager::setInstanceForTesting(previous);
        QMap<quint32, QList<QByteArray>> bySpace;
        for (const auto &call : qAsConst(transfers.calls)) {
            // Fails when a Space turns up a second time, and keeps insert() from hiding the
            // earlier call.
            QVERIFY(!bySpace.contains(call.first));
            bySpace.insert(call.first, call.second);
        }
        QCOMPARE(transfers.calls.size(), 2);
        // Within a Space the resources come in the order of the files passed in: first, then
        // second.
        QCOMPARE(bySpace.value(spaceID()), (QList<QByteArray> {"RESOFFA", "RESOFFB"}));
        QCOMPARE(bySpace.value(other->getSpaceID()), QList<QByteArray> {"RESOFFC"});
        QVERIFY(!CDBFile::getEntryByID(third.getFileID()).testFlag(CDBFileFlag::OfflineAvailable));
        QVERIFY(!CDBFile::getEntryByID(first.getFileID()).testFlag(CDBFileFlag::OfflineAvailable));
        QVERIFY(!CDBVersion::getEntryByID(first.getID()).testFlag(CDBVersionFlag::VersionOfflineAvailable));
    }

    void aFailingCommitRollsBackAndSignalsNothing()
    {
        CScopedTaskManager tasks;
        const CDBVersion one = addVersion("ROLLONE", "RESROLLA");
        const CDBVersion two = addVersion("ROLLTWO", "RESROLLB");
        // Refuses the update of the second file only. The first file's update goes through before
        // it, which gives the manager something to roll back.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER offlinearchive_refuse BEFORE UPDATE ON tbl_file WHEN NEW.ID = %1 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END").arg(two.getFileID())));
        CDBFileList files;
        files << CDBFile::getEntryByID(one.getFileID()) << CDBFile::getEntryByID(two.getFileID());
        QSignalSpy changed(CSwitchBoard::instance(), SIGNAL(fileEntryChanged(CDBFile)));

        // True for the last argument differs from the other calls; the result must be false, with
        // no flag left on the first file even though its own update was accepted.
        QVERIFY(!m_Manager->setFilesOfflineAvailable(files, true, false, true));
        QVERIFY(!CDBFile::getEntryByID(one.getFileID()).testFlag(CDBFileFlag::OfflineAvailable));
        // Delivers queued signals first, so the zero below also covers an announcement made before
        // the roll-back.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(changed.count(), 0);
        // The trigger is part of the schema and is dropped once the refusal has been checked.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER offlinearchive_refuse")));
    }

    void versionAccessSwitchesTheVersionOnly()
    {
        CScopedTaskManager tasks;
        COfflineArchiveTransfers transfers;
        CTransferManager *previous = CTransferManager::setInstanceForTesting(&transfers);
        CDBVersion version = addVersion("VERSIONACCESS", "RESACCESS");
        QVERIFY(m_Manager->setOfflineFileVersionAccess(version.getID(), true, true));
        QVERIFY(CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::VersionOfflineAvailable));
        // Unchanged: true, nothing written.
        QVERIFY(m_Manager->setOfflineFileVersionAccess(version.getID(), true, true));
        // Switching off with true as the last argument is the step that hands the version's
        // resource to the transfer manager.
        QVERIFY(m_Manager->setOfflineFileVersionAccess(version.getID(), false, true));
        CTransferManager::setInstanceForTesting(previous);
        QVERIFY(!CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::VersionOfflineAvailable));
        // Three calls were made, but a single cancellation is expected: neither switching on nor
        // the repeated, unchanged call may cancel a download.
        QCOMPARE(transfers.calls.size(), 1);
        QCOMPARE(transfers.calls.first().second, QList<QByteArray> {"RESACCESS"});
    }

    void downloadsMayBeCancelledWhenNothingKeepsThem()
    {
        // No version has this resource, so nothing can need its download.
        QVERIFY(m_Manager->canCancelDownload("UNUSEDRESOURCE"));
        // The version wants its content offline, but 2 in the file flags marks the file as
        // trashed.
        addVersion("TRASHEDKEPT", "SHAREDRES", int(CDBVersionFlag::VersionOfflineAvailable), 4 | 2);
        // Only a trashed file keeps it: that does not count.
        QVERIFY(m_Manager->canCancelDownload("SHAREDRES"));
        // Same resource, this time pinned and belonging to a file that is not trashed. One such
        // version is enough to keep the download, whatever the others say.
        addVersion("LIVEKEPT", "SHAREDRES", int(CDBVersionFlag::TemporaryPinned));
        QVERIFY(!m_Manager->canCancelDownload("SHAREDRES"));
        CLogCapture log;
        // Without a resource ID the answer is no, plus a logged condition, so that a missing ID
        // does not lead to a cancellation.
        QVERIFY(!m_Manager->canCancelDownload(QByteArray()));
        QVERIFY(log.contains(QStringLiteral("!resourceID.isEmpty()")));
    }

    void packageRequired_data()
    {
        QTest::addColumn<int>("spaceFlags");
        QTest::addColumn<int>("fileFlags");
        QTest::addColumn<int>("versionFlags");
        // The current version of the file and, in the next column, the version that lies in the
        // Space's folder. An inFS of 0 stands for no version on disk.
        QTest::addColumn<uint>("current");
        QTest::addColumn<uint>("inFS");
        QTest::addColumn<bool>("required");

        const int none = 0;
        const int offline = int(CSpace::SF_OfflineAvailable);
        const int plain = int(CDBFileFlag::Visible);
        const int trashed = plain | int(CDBFileFlag::Trashed);
        const int offlineFile = plain | int(CDBFileFlag::OfflineAvailable);
        const int pinned = int(CDBVersionFlag::TemporaryPinned);
        const int wanted = int(CDBVersionFlag::VersionOfflineAvailable);
        const int cached = int(CDBVersionFlag::OfflineArchived);
        const int deleted = int(CDBVersionFlag::Deleted);
        // The version under test is 7.
        QTest::newRow("pinned, any Space") << none << plain << pinned << 9u << 9u << true;
        // Pinned or wanted versions are needed whatever the Space's own setting is. Here 9 is
        // current and in the folder, so version 7 is an old one and still required.
        QTest::newRow("wanted, any Space") << none << plain << wanted << 9u << 9u << true;
        // A pin asks for the content to be cached. Once it is there, the package is of no more
        // use.
        QTest::newRow("pinned and cached") << none << plain << (pinned | cached) << 9u << 9u << false;
        QTest::newRow("pinned, trashed file") << none << trashed << pinned << 7u << 0u << false;
        QTest::newRow("pinned, deleted") << none << plain << (pinned | deleted) << 7u << 0u << false;
        QTest::newRow("offline Space, current not in folder") << offline << plain << none << 7u << 0u << true;
        // The two rows differ in inFS alone: with 7 in the folder the content is already on the
        // disk, so nothing has to be fetched.
        QTest::newRow("offline Space, current in folder") << offline << plain << none << 7u << 7u << false;
        // Offline access of a Space covers the current version. With 9 as the current one, version
        // 7 is not needed.
        QTest::newRow("offline Space, old version") << offline << plain << none << 9u << 0u << false;
        QTest::newRow("offline Space, trashed file") << offline << trashed << none << 7u << 0u << false;
        QTest::newRow("offline Space, virtual file")
            << offline << (plain | int(CDBFileFlag::Virtual)) << none << 7u << 0u << false;
        QTest::newRow("offline Space, invalid name")
            << offline << (plain | int(CDBFileFlag::InvalidPathName)) << none << 7u << 0u << false;
        // The flag on the file has the same effect as the flag on the Space, which is why these
        // rows repeat the cases above with spaceFlags at none.
        QTest::newRow("offline file, current not in folder") << none << offlineFile << none << 7u << 0u << true;
        QTest::newRow("offline file, current in folder") << none << offlineFile << none << 7u << 7u << false;
        QTest::newRow("offline file, old version") << none << offlineFile << none << 9u << 0u << false;
        QTest::newRow("offline file, trashed")
            << none << (offlineFile | int(CDBFileFlag::Trashed)) << none << 7u << 0u << false;
        QTest::newRow("offline file, deleted version") << none << offlineFile << deleted << 7u << 0u << false;
        QTest::newRow("nothing offline") << none << plain << none << 7u << 0u << false;
    }

    void packageRequired()
    {
        QFETCH(int, spaceFlags);
        QFETCH(int, fileFlags);
        QFETCH(int, versionFlags);
        QFETCH(uint, current);
        QFETCH(uint, inFS);
        QFETCH(bool, required);
        // The decision is a static function of its arguments and needs no rows. 7 is the ID of the
        // version asked about, followed by the current one and the one in the folder.
        QCOMPARE(COfflineArchiveManager::checkPackageRequired(QFlags<CSpace::SpaceFlag>(spaceFlags), 7, current,
                     inFS, QFlags<CDBFileFlag::Flag>(fileFlags), QFlags<CDBVersionFlag::Flag>(versionFlags)),
            required);
    }

    void namesAndIDsThatCannotNameAFileAreRefused_data()
    {
        QTest::addColumn<QByteArray>("versionID");
        QTest::addColumn<QString>("name");
        // The path would be Space/GO/GOODVERSION/../x, which leaves the version's folder and ends
        // at Space/GO/x.
        QTest::newRow("climbing name") << QByteArray("GOODVERSION") << QStringLiteral("../x");
        // The first two characters of this ID are "..", so the fan-out folder climbs as well.
        // Space/../../../ABC/x.txt ends two levels above the cache root.
        QTest::newRow("climbing version") << QByteArray("../../ABC") << QStringLiteral("x.txt");
    }

    void namesAndIDsThatCannotNameAFileAreRefused()
    {
        QFETCH(QByteArray, versionID);
        QFETCH(QString, name);
        // Flagged as cached, so that a refusal below comes from the name or ID and not from a
        // version that has nothing in the cache.
        CDBVersion version = addVersion(versionID, "SOUNDRES", int(CDBVersionFlag::OfflineArchived));
        // A file where the unchecked path would lead; it must be neither read
        // nor deleted, and nothing may appear beside it.
        const QString escaped = QDir::cleanPath(cacheRoot() + QLatin1Char('/')
            + QString::fromLatin1(m_Space->getGlobalSpaceID().toUpper()) + QLatin1Char('/')
            + QString::fromLatin1(versionID.left(2).toUpper()) + QLatin1Char('/')
            + QString::fromLatin1(versionID.toUpper()) + QLatin1Char('/') + name);
        const QString top = QFileInfo(m_Fixture->dataPath().absolutePathAndName()).path();
        // The file must land below the folder that is listed, or the comparison at the end could
        // not notice a change to it.
        QVERIFY(escaped.startsWith(top + QLatin1Char('/')));
        QVERIFY(offlineArchiveWrite(escaped, "outside"));
        // Taken after the file was written, so the file itself is part of what must stay the same.
        const QStringList before = offlineArchiveListing(top);

        // Asked to create folders, and still the answer is an empty path. The next line checks the
        // same for the overload that takes the Space and version IDs.
        QVERIFY(m_Manager->getOfflineArchiveFile(version, name, true).isEmpty());
        QVERIFY(m_Manager->getOfflineArchiveFile(spaceID(), versionID, name, true).isEmpty());
        QVERIFY(!m_Manager->removeFile(version, name));
        QVERIFY(!m_Manager->checkVersionOfflineArchived(version, name));
        QTemporaryDir elsewhere;
        CDBVersion cached = CDBVersion::getEntryByID(version.getID());
        QVERIFY(cached.testFlag(CDBVersionFlag::OfflineArchived));
        // The target is a good path in a folder of its own, so the source name or ID is the sole
        // reason to refuse. No target file may appear.
        QVERIFY(!m_Manager->copyFromOfflineArchive(cached, name, CPath(elsewhere.filePath(QStringLiteral("t")))));
        QVERIFY(!QFileInfo::exists(elsewhere.filePath(QStringLiteral("t"))));
        // The new name is fine here; the old name or the version ID has to stop the move.
        QVERIFY(!m_Manager->moveOfflineArchived(version.getFileID(), name, QStringLiteral("moved.txt")));
        QVERIFY(!m_Manager->removeOfflineArchived(cached, name));

        // Shows that no call created, moved or deleted an entry. A listing has names only, so the
        // content is compared as well below.
        QCOMPARE(offlineArchiveListing(top), before);
        QFile kept(escaped);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("outside"));
    }
};

KM_TEST_MAIN(TestOfflineArchive)
#include "tst_offlinearchive.moc"
