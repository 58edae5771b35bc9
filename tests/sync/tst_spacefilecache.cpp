/*
 * Checks the file cache of a Space against a real folder on disk, mostly through a manager made
 * for each test. Files go in and out under a version ID in `.tmp$/current`; invalidating renames
 * that whole tree to a free `invalid` name beside it, and a later cleanup deletes what was
 * renamed. The tests follow a file along this path, then cover what triggers it: the end of the
 * log, a timed task, and a Space removed while a worker thread is still calling. Results are read
 * back from disk as well as from the manager, so a wrong return value and a wrong file both show.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBVersion.h"
#include "fs/FSFilter.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/FileDigestCache.h"
#include "sync/GuiEventManager.h"
#include "sync/Scanner.h"
#include "sync/SpaceFileCache.h"
#include "sync/SpaceFileCacheManager.h"
#include "transfer/TransferManager.h"

namespace {

// A manager of the test's own, with its own clean-up list and task.
class CSpaceFileCacheTestManager : public CSpaceFileCacheManager
{
public:
    CSpaceFileCacheTestManager() = default;
    ~CSpaceFileCacheTestManager() override = default;
};

// Creates missing parent folders first, then replaces any earlier content. True means that the
// file opened and the whole byte count was accepted, so a short write counts as a failure.
bool spaceFileCacheWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that can't be opened yields the marker text instead of an empty array, so a comparison
// can tell a missing file from an empty one.
QByteArray spaceFileCacheRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One perform on the calling thread, as a task thread runs it.
void spaceFileCacheRunOnce(CTask &task)
{
    task.prepareTask();
    // The reference is held in a local until the function returns, so it outlives both the run and
    // exitPerform().
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and again for each data row, so no
// row sees the cache, Space or manager of the one before.
class TestSpaceFileCache : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // The test's own strong reference to the Space. The helpers below dereference it, so they
    // can't be used once it has been cleared.
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceFileCacheTestManager> m_Manager;
    // Not reset between tests, as the same test object serves them all; source names therefore
    // never repeat during a run.
    int m_Serial = 0;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    CSpaceFileCache &cache() const { return *m_Space->getSpaceFileCache(); }
    QString root() const { return m_Space->getSpaceRoot().absolutePathAndName(); }
    QString tmp() const { return root() + QStringLiteral("/.tmp$"); }

    // A file in the Space folder with the bytes; its path.
    QString source(const QByteArray &bytes)
    {
        // The counter is raised before use: the first file is f1.txt, the next f2.txt. Sources lie
        // in the Space folder itself, outside the cache folder.
        const QString path = root() + QStringLiteral("/f%1.txt").arg(++m_Serial);
        return spaceFileCacheWrite(path, bytes) ? path : QString();
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        QVERIFY(m_Space->getSpaceFileCache());
        m_Manager.reset(new CSpaceFileCacheTestManager);
        // Only a raw pointer is handed over; the unique_ptr stays the owner, which is why
        // cleanup() has to withdraw it again.
        CSpaceFileCacheManager::setInstanceForTesting(m_Manager.get());
    }

    void cleanup()
    {
        // The removal hook is static and would reach into later tests. Resetting it here also
        // covers a test that left early on a failed check.
        CSpaceFileCache::setRemovalFailsForTesting(nullptr);
        // The instance pointer is withdrawn before the manager is destroyed, so it never points to
        // a dead object. The Space and then the fixture that made it follow.
        CSpaceFileCacheManager::setInstanceForTesting(nullptr);
        m_Manager.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    // Group folder and file name come from the ID upper-cased.
    void lowerCaseIDsAreStoredUpperCased()
    {
        const QString file = source("content");
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(file), "ab12cd", false));
        QVERIFY(!QFileInfo::exists(file));
        // For "ab12cd" the first two characters of the upper-cased ID name the folder, AB, and the
        // whole ID names the file, AB12CD.
        QCOMPARE(spaceFileCacheRead(tmp() + QStringLiteral("/current/AB/AB12CD")), QByteArray("content"));
        QVERIFY(m_Manager->exists(spaceID(), "AB12CD"));
        // Lookups fold the case as well, so both spellings find the one file.
        QVERIFY(m_Manager->exists(spaceID(), "ab12cd"));
    }

    // Already cached and not to be replaced: nothing moves.
    void moveInOfACachedVersionKeepsTheSource()
    {
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("first")), "VERSIONA", false));
        const QString second = source("second");
        // The call succeeds although nothing moved: true says that the version is in the cache,
        // not that the source was used up. A caller that wants the source gone can't rely on the
        // result alone.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(second), "VERSIONA", false));
        QCOMPARE(spaceFileCacheRead(second), QByteArray("second"));
        QCOMPARE(spaceFileCacheRead(tmp() + QStringLiteral("/current/VE/VERSIONA")), QByteArray("first"));

        // Replaced on request.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(second), "VERSIONA", true));
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(spaceFileCacheRead(tmp() + QStringLiteral("/current/VE/VERSIONA")), QByteArray("second"));

        // A copy leaves the source; a missing source puts nothing in.
        const QString third = source("third");
        QVERIFY(m_Manager->copyIn(spaceID(), CPath(third), "VERSIONB", false));
        QCOMPARE(spaceFileCacheRead(third), QByteArray("third"));
        QVERIFY(!m_Manager->copyIn(spaceID(), CPath(root() + QStringLiteral("/none")), "VERSIONC", false));
        // The failed copy must not leave an entry behind, or a later lookup would report a version
        // without content.
        QVERIFY(!m_Manager->exists(spaceID(), "VERSIONC"));
    }

    void moveOutOntoAnExistingTarget_data()
    {
        QTest::addColumn<QByteArray>("there");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("assertion");

        QTest::newRow("same content") << QByteArray("cached bytes") << false << true << QString();
        // Both texts are 12 bytes long, so a comparison by size alone would take this target for
        // the cached file. Only a look at the content gives the expected false.
        QTest::newRow("other content") << QByteArray("other bytes!") << false << false << QString();
        // A folder as target is refused and also logged; the last column holds the text to look
        // for in the log.
        QTest::newRow("a folder") << QByteArray() << true << false << QStringLiteral("!targetInfo.isDir()");
    }

    // Without overwrite an existing target is never touched, and the cached
    // copy stays.
    void moveOutOntoAnExistingTarget()
    {
        QFETCH(QByteArray, there);
        QFETCH(bool, folder);
        QFETCH(bool, result);
        QFETCH(QString, assertion);

        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("cached bytes")), "VERSIONOUT", false));
        const QString target = root() + QStringLiteral("/target");
        if (folder)
            QVERIFY(QDir().mkpath(target));
        else
            QVERIFY(spaceFileCacheWrite(target, there));
        // Capturing starts after the setup, so a match can only come from the moveOut that
        // follows.
        CLogCapture log;
        QCOMPARE(m_Manager->moveOut(spaceID(), "VERSIONOUT", CPath(target), false), result);
        if (!assertion.isEmpty())
            QVERIFY(log.contains(assertion));
        // Holds for the "same content" row too: moveOut returns true there because the target
        // already has the right bytes, yet the cached copy isn't used up.
        QVERIFY(m_Manager->exists(spaceID(), "VERSIONOUT"));
        if (!folder)
            QCOMPARE(spaceFileCacheRead(target), there);

        // With overwrite the cached file takes the target's place.
        if (!folder) {
            QVERIFY(m_Manager->moveOut(spaceID(), "VERSIONOUT", CPath(target), true));
            QCOMPARE(spaceFileCacheRead(target), QByteArray("cached bytes"));
            // A move that really takes place ends the cache entry, unlike the calls without
            // overwrite above.
            QVERIFY(!m_Manager->exists(spaceID(), "VERSIONOUT"));
        }
    }

    void invalidateFindsTheNextFreeName()
    {
        for (int i = 0; i < 3; ++i) {
            // The same ID can be moved in every round without asking for replacement, because
            // invalidating took the previous live tree away.
            QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("x")), "SETASIDE", false));
            QVERIFY(cache().invalidate());
            QVERIFY(!QFileInfo::exists(tmp() + QStringLiteral("/current")));
        }
        QStringList names = QDir(tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        // Sorting makes the comparison independent of the listing order; the bare name comes
        // before its numbered successors.
        names.sort();
        QCOMPARE(names, (QStringList {QStringLiteral("invalid"), QStringLiteral("invalid_1"),
                            QStringLiteral("invalid_2")}));
        // Nothing live: nothing to set aside.
        QVERIFY(cache().invalidate());
        // Success with nothing live must not use up a name: the count stays at three and no empty
        // invalid_3 appears.
        QCOMPARE(QDir(tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size(), 3);
    }

    void cleanupRemovesWhatWasSetAside()
    {
        // No cache folder at all.
        QVERIFY(cache().cleanup());
        // An empty cache folder with nothing set aside stays.
        QVERIFY(QDir().mkpath(tmp()));
        // Cleanup succeeds with no work to do, and the bare folder survives. The last step of this
        // test differs in that something set aside was deleted first.
        QVERIFY(cache().cleanup());
        QVERIFY(QFileInfo(tmp()).isDir());

        // Set aside while another version is live: only the set-aside goes.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("old")), "OLDVERSION", false));
        QVERIFY(cache().invalidate());
        // This version enters a new `current` tree, beside the `invalid` one that holds
        // OLDVERSION, so the cleanup has to tell the two apart.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("new")), "NEWVERSION", false));
        QVERIFY(cache().cleanup());
        QVERIFY(!QFileInfo::exists(tmp() + QStringLiteral("/invalid")));
        QVERIFY(m_Manager->exists(spaceID(), "NEWVERSION"));

        // Once the live cache holds no file either, the cache folder goes.
        QVERIFY(m_Manager->remove(spaceID(), "NEWVERSION"));
        // Removing a version that is already gone still counts as success, so callers may repeat
        // the call.
        QVERIFY(m_Manager->remove(spaceID(), "NEWVERSION"));
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("gone")), "LASTVERSION", false));
        QVERIFY(cache().invalidate());
        QVERIFY(cache().cleanup());
        QVERIFY(!QFileInfo::exists(tmp()));
    }

    void endOfLogSetsTheCacheAsideWhenNothingWaits_data()
    {
        // The row name also selects the branch in the test. A name that matches none of the table
        // cases falls through to the GUI queue branch, so new rows need a branch of their own
        // there.
        QTest::addColumn<QString>("pending");
        for (const char *pending : {"incoming event", "outgoing event", "delayed event", "file-change event",
                 "outgoing transfer", "queued GUI event", "GUI event waiting for a download"})
            QTest::newRow(pending) << QString::fromLatin1(pending);
    }

    // While anything of the Space is still to send, receive or apply, the
    // cache stays live; once that is gone, it is set aside.
    void endOfLogSetsTheCacheAsideWhenNothingWaits()
    {
        QFETCH(QString, pending);
        // The transfer manager is reached through a static accessor and is not remade by init(),
        // so its recorded requests and its failure switch are put into a known state first, and
        // the requests are cleared again at the end.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("kept")), "ENDOFLOG", false));
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        QVERIFY(queue);
        QList<CGuiEvent> events {CGuiEvent(spaceID(),
            EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, QByteArray(32, 'G'), 4711))};
        // Stays empty for the two GUI rows. Later steps use that to tell whether a database table
        // or the queue holds the pending item.
        QString table;
        if (pending == QLatin1String("incoming event")) {
            table = QStringLiteral("tbl_eventin");
            QVERIFY(m_Fixture->db().addEventIn(spaceID(), 1, "event") != 0);
        } else if (pending == QLatin1String("outgoing event")) {
            table = QStringLiteral("tbl_eventout");
            QVERIFY(m_Fixture->db().addEventOut(spaceID(), 1, "event") != 0);
        } else if (pending == QLatin1String("delayed event")) {
            table = QStringLiteral("tbl_eventdelayed");
            QVERIFY(m_Fixture->db().addEventDelayed(spaceID(), 1, 1, "event") != 0);
        } else if (pending == QLatin1String("file-change event")) {
            table = QStringLiteral("tbl_eventfs");
            QVERIFY(m_Fixture->db().addEventFs(spaceID(), "md5", "event") != 0);
        } else if (pending == QLatin1String("outgoing transfer")) {
            table = QStringLiteral("tbl_transferout");
            QVERIFY(CDBFixture::insertRow(table, {{"SpaceID", spaceID()}, {"Type", 1}, {"Flags", 0},
                        {"GlobalID", QByteArray(32, 'T')}, {"BlobMD5", QByteArray("md5")}})
                != 0);
        } else {
            QVERIFY(!queue->add(events).isEmpty());
            if (pending == QLatin1String("GUI event waiting for a download")) {
                CEvent parked = queue->getNext();
                QCOMPARE(parked.m_Header.getEventID(), 4711u);
                // The event is first taken with getNext() and then parked under a blob ID. It
                // leaves the queued state but still counts as waiting, and the same ID releases it
                // further down.
                QVERIFY(queue->waitForDownload(parked, "ENDOFLOGBLOB", 4));
                QVERIFY(!queue->hasNext(CGuiEventManager::PS_Queued));
                QVERIFY(queue->hasNext(CGuiEventManager::PS_WaitingForDownload));
            }
        }
        // Only the one thing is pending: the event tables are empty when the
        // GUI queue holds it, and the queue is empty when a table does.
        for (const char *name : {"tbl_eventin", "tbl_eventout", "tbl_eventdelayed", "tbl_eventfs", "tbl_transferout"})
            QCOMPARE(m_Fixture->db().count(QString::fromLatin1(name)), table == QLatin1String(name) ? 1 : 0);
        // For "incoming event" the table name is set, so the queue must report nothing; for the
        // GUI rows the name is empty and the queue must report its event.
        QCOMPARE(queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting), table.isEmpty());

        CScopedTaskManager tasks;
        // With one item pending, reaching the end of the log must change nothing: the version
        // stays live, no `invalid` folder appears and the Space isn't listed for cleanup.
        m_Manager->reachedEndOfLog(spaceID());
        QVERIFY(m_Manager->exists(spaceID(), "ENDOFLOG"));
        QVERIFY(!QFileInfo::exists(tmp() + QStringLiteral("/invalid")));
        QVERIFY(m_Manager->getCleanupList().isEmpty());

        if (!table.isEmpty()) {
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM %1").arg(table)));
        } else if (pending == QLatin1String("GUI event waiting for a download")) {
            // The download fails: the event ends as failed, nothing waits.
            queue->downloadComplete("ENDOFLOGBLOB", false);
        } else {
            queue->removeAll();
        }
        // Confirms that the blocker is really gone before the same call is repeated, so the
        // different outcome can only come from that.
        QVERIFY(!queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        m_Manager->reachedEndOfLog(spaceID());
        QVERIFY(!m_Manager->exists(spaceID(), "ENDOFLOG"));
        // The tree is renamed as a whole, so the file keeps its subfolder EN and its content below
        // `invalid`.
        QCOMPARE(spaceFileCacheRead(tmp() + QStringLiteral("/invalid/EN/ENDOFLOG")), QByteArray("kept"));
        QCOMPARE(m_Manager->getCleanupList(), QList<quint32> {spaceID()});
        // Setting aside also schedules the cleanup task, which waits in the queue for timed runs
        // instead of deleting anything during the call.
        QCOMPARE(m_Manager->getCleanupTask()->getCurrentScheduleInfo().getQueue(), tasks->terminQ());
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
    }

    void cleanupOfAnUnknownSpaceSucceeds()
    {
        // Cleanup of an unknown ID is a success, since nothing is left to delete, while invalidate
        // and exists report false for the same ID.
        QVERIFY(m_Manager->cleanup(spaceID() + 1000));
        QVERIFY(!m_Manager->invalidate(spaceID() + 1000));
        QVERIFY(!m_Manager->exists(spaceID() + 1000, "ANY"));

        // The Space's own: everything goes, and it leaves the list.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("x")), "WHOLE", false));
        CScopedTaskManager tasks;
        QVERIFY(m_Manager->invalidate(spaceID()));
        // Now one copy is set aside and another is live. The manager's cleanup removes both,
        // whereas the cache's own cleanup() spares a live version.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("y")), "WHOLE", false));
        QVERIFY(m_Manager->cleanup(spaceID()));
        QVERIFY(!QFileInfo::exists(tmp()));
        QVERIFY(m_Manager->getCleanupList().isEmpty());
    }

    void cleanupTaskReschedules_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<int>("listed");

        // After a successful deletion the list is empty and the next run is 300000 ms, five
        // minutes, away.
        QTest::newRow("deleted") << false << qint64(300000) << 0;
        // After a failure the Space stays listed, so the next run tries again, already after 10000
        // ms.
        QTest::newRow("deletion fails") << true << qint64(10000) << 1;
    }

    void cleanupTaskReschedules()
    {
        QFETCH(bool, fails);
        QFETCH(qint64, delay);
        QFETCH(int, listed);

        // Time comes from a fake clock, so the scheduled times can be compared exactly, without
        // tolerance.
        CFakeClock clock;
        CScopedTaskManager tasks;
        CCleanupSpaceFileCacheTask *task = m_Manager->getCleanupTask();
        QCOMPARE(int(task->getTaskType()), 20);
        QCOMPARE(task->getTaskName(), QStringLiteral("CCleanupSpaceFileCacheTask"));

        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("x")), "TASKVERSION", false));
        QVERIFY(m_Manager->invalidate(spaceID()));
        // The first run comes 5 s after the set-aside.
        QCOMPARE(qint64(task->getCurrentScheduleInfo().getExecTime()), clock.currentMSecsSinceEpoch() + 5000);
        const CPath invalid(tmp() + QStringLiteral("/invalid"));
        // Only the `invalid` folder itself is refused. The path is captured by value, as the hook
        // stays installed after this function has returned, until cleanup() takes it off.
        if (fails)
            CSpaceFileCache::setRemovalFailsForTesting([invalid](const CPath &path) { return path == invalid; });

        // The pending five-second run is dropped first, so the time read after the manual run is
        // the one that the run itself set.
        task->unschedule();
        spaceFileCacheRunOnce(*task);
        QCOMPARE(qint64(task->getCurrentScheduleInfo().getExecTime()), clock.currentMSecsSinceEpoch() + delay);
        QCOMPARE(m_Manager->getCleanupList().size(), listed);
        QCOMPARE(QFileInfo::exists(invalid.absolutePathAndName()), fails);
    }

    // The ignore filters keep the cache away from the scanner and watcher.
    void theCacheFolderIsIgnored()
    {
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("x")), "FILTERED", false));
        CFSFilter *filter = CFSFilter::instance();
        QVERIFY(filter->isFiltered(CPath(QStringLiteral("/.tmp$"))));
        QVERIFY(filter->isFiltered(CPath(QStringLiteral("/.tmp$/current/FI/FILTERED"))));
        // The filter takes paths relative to the Space root and matches the cache folder at the
        // top only; a folder of the same name deeper down is ordinary user data.
        QVERIFY(!filter->isFiltered(CPath(QStringLiteral("/docs/.tmp$"))));
    }

    // A scan of the Space after files of the tree, and one that was never
    // tracked, entered the cache (one set of them already set aside) finds
    // the tree unchanged; a new file beside it is seen.
    void aScanDoesNotSeeTheCache()
    {
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
        // The digest cache is a singleton, so digests kept from earlier tests are dropped before
        // the tree is built.
        CFileDigestCache::instance()->clear(0);
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        QVERIFY(tree.folder("/docs"));
        QVERIFY(tree.file("/docs/b.txt", "B"));
        const QByteArray versionA = CDBVersion::getEntryByID(tree.versionID("/a.txt")).getGlobalID();
        const QByteArray versionB = CDBVersion::getEntryByID(tree.versionID("/docs/b.txt")).getGlobalID();
        QVERIFY(!versionA.isEmpty() && !versionB.isEmpty());

        // Tree files are copied, not moved: the file on disk must still match its database entry,
        // or the scan would rightly report a change.
        QVERIFY(m_Manager->copyIn(spaceID(), tree.diskPath("/a.txt"), versionA, false));
        // This source was written straight into the Space folder; moving it into the cache also
        // takes it out of the scanner's sight.
        QVERIFY(m_Manager->moveIn(spaceID(), CPath(source("never tracked")), "LOOSEVERSION", false));
        QVERIFY(cache().invalidate());
        // Cached after the set-aside, so the scan meets both kinds of folder at once: B in
        // `current`, A and the loose version in `invalid`.
        QVERIFY(m_Manager->copyIn(spaceID(), tree.diskPath("/docs/b.txt"), versionB, false));
        QVERIFY(m_Manager->exists(spaceID(), versionB));
        QVERIFY(QFileInfo(tmp() + QStringLiteral("/invalid")).isDir());

        const auto scan = [this](bool &changed) {
            CSpaceTestAccess::data(*m_Space).m_CurrentScanJob.clear();
            CSpaceTestAccess::data(*m_Space).m_CurrentScanJob = CScanJob(CScanJob::ST_Manual, 0, false);
            CScanner scanner(m_Space.data(), nullptr);
            // Preset to the opposite of what the first scan should report, so a scanner that never
            // writes the flag can't pass as "unchanged".
            changed = true;
            return scanner.process(&changed) && scanner.getStatus() == CScanner::Success;
        };
        bool changed = true;
        QVERIFY(scan(changed));
        QVERIFY(!changed);
        QCOMPARE(m_Fixture->db().count(QStringLiteral("tbl_eventfs")), 0);

        // The counter-check: without it, a scanner that sees nothing at all would pass the first
        // half.
        QVERIFY(spaceFileCacheWrite(root() + QStringLiteral("/new.txt"), "N"));
        QVERIFY(scan(changed));
        QVERIFY(changed);
        QCOMPARE(m_Fixture->db().count(QStringLiteral("tbl_eventfs")), 1);
    }

    void idsThatCannotNameAFileAreRefused_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("climbing") << QByteArray("../../x");
        // A dot alone is enough for a refusal, even without a path separator.
        QTest::newRow("dotted") << QByteArray("a.b");
        QTest::newRow("empty") << QByteArray();
    }

    void idsThatCannotNameAFileAreRefused()
    {
        QFETCH(QByteArray, id);
        const QString file = source("stay");
        // Replacement is requested, which must not get around the check of the ID; the source
        // stays where it was.
        QVERIFY(!m_Manager->moveIn(spaceID(), CPath(file), id, true));
        QCOMPARE(spaceFileCacheRead(file), QByteArray("stay"));
        QVERIFY(!m_Manager->moveOut(spaceID(), id, CPath(root() + QStringLiteral("/out")), true));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/out")));
        QVERIFY(!m_Manager->remove(spaceID(), id));
        QVERIFY(cache().getCacheFile(id, true).isEmpty());
        // Refusal comes before any folder is made, so not even an empty cache folder is left.
        QVERIFY(!QFileInfo::exists(tmp()));
    }

    // A Space that goes while another thread works through the manager: the
    // forward keeps the Space, and with it the cache, for the whole call.
    void aSpaceThatGoesDuringAMoveOut()
    {
        // ID and target path are taken while the Space is still held, because the helpers can't be
        // called after it is released below.
        const quint32 id = spaceID();
        const CPath target(root() + QStringLiteral("/worker.txt"));
        for (int i = 0; i < 20; ++i)
            QVERIFY(m_Manager->copyIn(id, CPath(source("round")), "ROUND" + QByteArray::number(i), false));
        std::atomic<bool> stop {false};
        std::atomic<int> rounds {0};
        CSpaceFileCacheManager *manager = m_Manager.get();
        // The thread refers to the two atomics on this stack frame and to the manager by raw
        // pointer, so it has to be joined before the function ends.
        QThread *worker = QThread::create([manager, id, target, &stop, &rounds] {
            for (int i = 0; !stop.load(); i = (i + 1) % 20) {
                const QByteArray version = "ROUND" + QByteArray::number(i);
                // Each round overwrites the same target. Results are ignored, because whether a
                // call still finds the Space depends on timing; the point is that the calls
                // return.
                manager->copyOut(id, version, target, true);
                manager->exists(id, version);
                rounds.fetch_add(1);
            }
        });
        worker->start();
        // Waits for at least six finished rounds, so the worker is well under way when the Space
        // is removed.
        QVERIFY(waitUntil([&rounds] { return rounds.load() > 5; }));
        // The test's own reference goes first; otherwise it would keep the Space alive past the
        // removal, and the worker would never meet one that is gone.
        m_Space.clear();
        m_Fixture->manager()->removeDeletedSpace(id);
        const int seen = rounds.load();
        // Asks for six more rounds counted from after the removal: with 8 seen, it waits for 14.
        // One of them may have begun earlier, the others ran entirely without the Space in the
        // manager.
        QVERIFY(waitUntil([&rounds, seen] { return rounds.load() > seen + 5; }));
        stop.store(true);
        QVERIFY(worker->wait(60000));
        delete worker;
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated moc code has to be included after
// its definition.
KM_TEST_MAIN(TestSpaceFileCache)
#include "tst_spacefilecache.moc"
