/*
 * Runs the watcher, scans and archiver of one Space against real files in a real folder, then
 * compares the database rows and the queued outgoing events with what is on disk. A test calls
 * startRoad, changes files, and polls through the run's settle until the database shows the
 * expected result, because the work happens on other threads. The kill test hands a kept data
 * folder back and forth between this process and a child process, so stopRoad has to come before
 * each child, and the child has to be gone before restartAndCheck opens the folder.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "support/DBFixture.h"
#include "support/FileHolder.h"
#include "support/LocalRoadRun.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// The one Space that startRoad creates. restartAndCheck does not look it up by name but requires
// that exactly one Space loads from the folder.
const char *const kLocalRoadSpace = "Road";
// Files the child makes over all its runs, and the runs killed at a random
// moment before one is let finish.
const int kLocalRoadCrashFiles = 2000;
// The loop in killedRoadLosesNothing runs one round more than this: with 5, rounds 0 to 4 may be
// killed and round 5 has to run to its end.
const int kLocalRoadKilledRuns = 5;

// Opening with WriteOnly empties an existing file first, so the same call serves for creating a
// file and for replacing its content. The file is closed when the function returns, before the
// caller starts to wait.
bool localRoadWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The Space's outgoing events of one type, in queue order.
QList<CEvent> localRoadOutgoing(quint32 spaceID, CEventType::EventType type)
{
    // Events stay in the queue for the length of a test, so the counts add up: after a rename and
    // a deletion the list of move events holds two, the rename first.
    QList<CEvent> events;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, spaceID);
    query.execute();
    while (query.next()) {
        // The type given here is only a starting value that loadEvent replaces. A fresh event for
        // each row keeps data of one row out of the next; a row that does not load is skipped, so
        // it shows up as a missing event in the caller's count.
        CEvent event(CEventType::ET_EndOfStream);
        if (event.loadEvent(query.value(0).toByteArray()) && event.getEventType() == type)
            events << event;
    }
    return events;
}

// ID and flags of the Space's file rows with this name, in ID order.
QList<QPair<quint32, quint32>> localRoadRows(quint32 spaceID, const QString &name)
{
    // Matches by name alone, without the folder, so files of the same name in two folders would
    // both be returned. Trashed rows are returned too, which lets the delete step find its row
    // again and read the trash flag.
    QList<QPair<quint32, quint32>> rows;
    CDBQuery query
        = CDBQuery::mkPrepared(QStringLiteral("SELECT ID, Flags FROM tbl_file WHERE SpaceID = ? AND Name = ? ORDER BY ID"));
    query.bindValue(0, spaceID);
    query.bindValue(1, name);
    query.execute();
    while (query.next())
        rows << qMakePair(query.value(0).toUInt(), query.value(1).toUInt());
    return rows;
}

// Resource IDs of a file's versions.
QList<QByteArray> localRoadResourceIDs(quint32 fileID)
{
    // An empty entry stands for a version whose content is not stored yet; the tests tell a
    // delayed version from a complete one by this. Ordering by ID puts the newest version last.
    QList<QByteArray> ids;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT ResourceID FROM tbl_version WHERE FileID = ? ORDER BY ID"));
    query.bindValue(0, fileID);
    query.execute();
    while (query.next())
        ids << query.value(0).toByteArray();
    return ids;
}

} // namespace

// Holds the state of one running road. The run is built on the fixture, the clock and the task
// manager, so it is stopped and released before them; stopRoad and cleanup keep that order.
class TestLocalRoad : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CLocalRoadRun> m_Run;
    QSharedPointer<CSpace> m_Space;

    // Needs m_Space, so it may be used only between startRoad, or the reload in restartAndCheck,
    // and stopRoad.
    quint32 spaceID() const { return m_Space->getSpaceID(); }
    QString local(const QString &relative) const
    {
        // The relative path has to bring its own leading slash: "/x.txt" is appended to the root
        // as it is.
        return m_Space->getSpaceRoot().absolutePathAndName() + relative;
    }

    // A Space as the agent keeps it after login, scanned once, and the
    // agent's parts started; in a temporary data folder or in a kept one.
    void startRoad(const QString &keptFolder = QString())
    {
        // The QVERIFY checks below leave only this function, not the test that called it. A caller
        // therefore has to look at QTest::currentTestFailed() before it goes on, or it would use a
        // null m_Space or m_Run.
        m_Fixture.reset(keptFolder.isEmpty() ? new CSpaceFixture : new CSpaceFixture(keptFolder));
        QVERIFY(m_Fixture->isValid());
        // A kept folder has to be new at this point. Opening one that already holds data is the
        // task of restartAndCheck, which demands the opposite.
        QVERIFY(!m_Fixture->isReopened());
        m_Space = m_Fixture->addSpace(QLatin1String(kLocalRoadSpace));
        QVERIFY(m_Space);
        // Has to be set before the run starts: it makes the first scan an internal one, which the
        // wait below looks for. Without it the Space would count as never scanned.
        m_Space->setInitialScanned(true);
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(false);
        QVERIFY(m_Space->isArchiverRunnable());
        QVERIFY(m_Space->isWatcherRunnable());
        // Starting the tasks of a Space scanned before scans it fully.
        QVERIFY(m_Run->settle([&] {
            return m_Space->getLastScanJob().getType() == CScanJob::ST_Internal && CLocalRoadRun::drained(*m_Space);
        }));
        // The tests change files as soon as this function returns, so the watch has to be in place
        // first; otherwise the first change could fall between the scan and the watch.
        QVERIFY(m_Run->waitForWatch(spaceID()));
    }

    // May be called at any point and more than once: a null m_Run is skipped and resetting an
    // empty pointer does nothing. The kill test relies on this, as its scope guard and cleanup
    // both call it again.
    void stopRoad()
    {
        // The worker parts stop while the Space and the database still exist; only then are the
        // run, the Space reference and the fixture released, in that order.
        if (m_Run)
            m_Run->stop();
        m_Run.reset();
        m_Space.reset();
        m_Fixture.reset();
    }

    // Opens the kept data folder again and starts the agent's parts as a
    // start of the agent does; once the road has settled, the rows must
    // describe the disk: one visible row per file, one archived version
    // each, no delayed version, one create event per file. The number of
    // files on disk.
    int restartAndCheck(const QString &folder, int round)
    {
        // QVERIFY cannot be used in a function that returns a value, so the checks here call the
        // QTest functions directly and return -1. The failure is recorded with QTest, and the
        // caller finds it through currentTestFailed(). These early returns leave the road running;
        // the caller's scope guard stops it.
        m_Fixture.reset(new CSpaceFixture(folder));
        if (!m_Fixture->isValid() || !m_Fixture->isReopened()) {
            QTest::qFail("the data folder did not open again", __FILE__, __LINE__);
            return -1;
        }
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(true);
        const QList<quint32> ids = m_Fixture->manager()->getAllSpaceIDs().values();
        if (ids.size() != 1) {
            QTest::qFail("the Space did not load", __FILE__, __LINE__);
            return -1;
        }
        m_Space = KM_GET_SPACE(m_Fixture->manager(), ids.first(), CSpace::LK_None);
        const QString root = m_Space->getSpaceRoot().absolutePathAndName();
        const QString where = QStringLiteral("after run %1: ").arg(round);

        // The start scans the whole Space: what the killed run left
        // unarchived is found again. After a restart the Space counts as not
        // scanned yet, so the full scan is an initial one; after a kill it
        // runs whatever the scan settings say (sync.uncleanstop).
        if (!QTest::qVerify(m_Run->settle([&] { return CLocalRoadRun::drained(*m_Space); }), "drained", "",
                __FILE__, __LINE__))
            return -1;
        // Checked apart from the row comparison below, so that a start without a full scan is
        // reported as the cause and not as a puzzling difference in rows.
        if (!QTest::qVerify(m_Space->getLastScanJob().getType() == CScanJob::ST_Initial,
                "the start ran a full scan", qPrintable(where + QStringLiteral("changes missed before are never found")),
                __FILE__, __LINE__))
            return -1;

        // Filled inside the polling lambda and used after it: on success they hold the snapshot
        // that met the conditions, on a timeout the last one taken, which goes into the failure
        // message.
        QStringList onDisk;
        CLocalRoadState state;
        const bool settled = m_Run->settle([&] {
            if (!CLocalRoadRun::drained(*m_Space))
                return false;
            onDisk = localRoadFilesOnDisk(root);
            state = CLocalRoadState::read(spaceID());
            // A differing count or a delayed version means the work is still going on, so the poll
            // continues. The lists in the state run in parallel: index i names the same file in
            // visibleFiles, versions, archivedVersions and createEvents.
            if (state.visibleFiles.size() != onDisk.size() || state.delayedVersions != 0)
                return false;
            for (int i = 0; i < state.visibleFiles.size(); ++i) {
                // Waits only for at least one archived version. A file archived twice ends the
                // wait and then fails the exact check below with its name, where waiting for
                // exactly one would end in a timeout.
                if (state.archivedVersions.at(i) == 0)
                    return false;
            }
            return true;
        });
        if (!settled) {
            QTest::qFail(qPrintable(where
                             + QStringLiteral("%1 files on disk, %2 visible rows, %3 delayed versions")
                                   .arg(onDisk.size())
                                   .arg(state.visibleFiles.size())
                                   .arg(state.delayedVersions)),
                __FILE__, __LINE__);
            return -1;
        }
        // A copy is sorted for the comparison with the disk. Sorting state.visibleFiles itself
        // would break its match by index with the other lists, which the next loop needs.
        QStringList rows = state.visibleFiles;
        rows.sort();
        if (!QTest::qCompare(rows, onDisk, "rows", "onDisk", __FILE__, __LINE__))
            return -1;
        for (int i = 0; i < state.visibleFiles.size(); ++i) {
            const QString file = where + state.visibleFiles.at(i);
            if (!QTest::qVerify(state.versions.at(i) == 1, "one version", qPrintable(file), __FILE__, __LINE__)
                || !QTest::qVerify(state.archivedVersions.at(i) == 1, "archived", qPrintable(file), __FILE__, __LINE__)
                || !QTest::qVerify(state.createEvents.at(i) == 1, "one create event", qPrintable(file), __FILE__, __LINE__))
                return -1;
        }
        if (!QTest::qCompare(state.strayCreateEvents, 0, "strayCreateEvents", "0", __FILE__, __LINE__))
            return -1;
        // Releases the data folder, so that the next child process can open it.
        stopRoad();
        return onDisk.size();
    }

private slots:
    void init()
    {
        // From the real time on: the versioning delay is measured against
        // the modification times the disk gives the test's files.
        m_Clock.reset(new CFakeClock(QDateTime::currentMSecsSinceEpoch()));
        // Set up before any fixture exists, because startRoad hands both the clock and the task
        // manager to the run.
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
    }

    void cleanup()
    {
        stopRoad();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void createRenameDelete()
    {
        startRoad();
        if (QTest::currentTestFailed())
            return;

        // Created: one row, one version with content, one create event.
        QVERIFY(localRoadWrite(local("/x.txt"), "local road"));
        // The row, the content and the event appear at different moments, so the wait covers all
        // three. The order of the conditions matters: rows.first() is reached only once there is
        // exactly one row, and value(0) gives an empty array while there is no version.
        QVERIFY(m_Run->settle([&] {
            const QList<QPair<quint32, quint32>> rows = localRoadRows(spaceID(), QStringLiteral("x.txt"));
            return CLocalRoadRun::drained(*m_Space) && rows.size() == 1
                && localRoadResourceIDs(rows.first().first).value(0).size() > 0
                && !localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion).isEmpty();
        }));
        const QList<QPair<quint32, quint32>> created = localRoadRows(spaceID(), QStringLiteral("x.txt"));
        QCOMPARE(created.size(), 1);
        // Kept for the whole test: the rename and the deletion have to change this same row, not
        // replace it by a new one.
        const quint32 fileID = created.first().first;
        // Visible, neither trashed nor a folder.
        QCOMPARE(created.first().second & 7u, 4u);
        const QList<QByteArray> resources = localRoadResourceIDs(fileID);
        QCOMPARE(resources.size(), 1);
        QVERIFY(!resources.first().isEmpty());
        QList<CEvent> creates = localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion);
        QCOMPARE(creates.size(), 1);
        QCOMPARE(creates.first().m_CreateFileVersionEvent.getName(), QStringLiteral("x.txt"));
        // The text "local road" is 10 bytes long.
        QCOMPARE(creates.first().m_CreateFileVersionEvent.getSize(), qint64(10));

        // Renamed: the same row under the new name, one move event.
        QVERIFY(QFile::rename(local("/x.txt"), local("/y.txt")));
        // An empty work queue alone would not do, as it may also be empty before the watcher has
        // reported the rename. Waiting for the move event as well closes that gap.
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && !localRoadOutgoing(spaceID(), CEventType::ET_MoveFile).isEmpty();
        }));
        QVERIFY(localRoadRows(spaceID(), QStringLiteral("x.txt")).isEmpty());
        QList<QPair<quint32, quint32>> renamed = localRoadRows(spaceID(), QStringLiteral("y.txt"));
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(renamed.first().first, fileID);
        QCOMPARE(renamed.first().second & 7u, 4u);
        QList<CEvent> moves = localRoadOutgoing(spaceID(), CEventType::ET_MoveFile);
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().m_MoveFileEvent.getName(), QStringLiteral("x.txt"));
        QCOMPARE(moves.first().m_MoveFileEvent.getNewName(), QStringLiteral("y.txt"));
        QVERIFY(!moves.first().m_MoveFileEvent.isTargetTrashed());
        // A rename moves the row and leaves its history alone, so there is still one version.
        QCOMPARE(localRoadResourceIDs(fileID).size(), 1);

        // Deleted: the row goes to the trash, with a move into it.
        QVERIFY(QFile::remove(local("/y.txt")));
        // Two move events are expected because the one from the rename is still in the queue.
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && localRoadOutgoing(spaceID(), CEventType::ET_MoveFile).size() == 2;
        }));
        renamed = localRoadRows(spaceID(), QStringLiteral("y.txt"));
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(renamed.first().first, fileID);
        // Bit 4 is visible and bit 2 is trashed: the row goes from 4 to 6 and keeps its name and
        // ID.
        QCOMPARE(renamed.first().second & 7u, 4u | 2u);
        moves = localRoadOutgoing(spaceID(), CEventType::ET_MoveFile);
        QCOMPARE(moves.size(), 2);
        QCOMPARE(moves.last().m_MoveFileEvent.getName(), QStringLiteral("y.txt"));
        QVERIFY(!moves.last().m_MoveFileEvent.isSourceTrashed());
        QVERIFY(moves.last().m_MoveFileEvent.isTargetTrashed());
        QCOMPARE(localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion).size(), 1);
    }

    void heldOpenFileWaitsForTheDelayedPass()
    {
        startRoad();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(localRoadWrite(local("/held.txt"), "first"));
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space)
                && localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion).size() == 1;
        }));
        const QList<QPair<quint32, quint32>> rows = localRoadRows(spaceID(), QStringLiteral("held.txt"));
        QCOMPARE(rows.size(), 1);
        const quint32 fileID = rows.first().first;

        // Changed while another program holds it open: stored without
        // content, counted, and announced to nobody yet.
        // The archiver's thread emits: the counts are taken on this thread
        // (a queued connection), never appended to from two threads.
        QList<quint32> counted;
        // Serves as the context of the connection and lives on this thread, which is where queued
        // calls are delivered. It is declared after counted and so destroyed first, which ends the
        // connection before the list is gone.
        QObject countReceiver;
        connect(m_Space.data(), &CSpace::delayedVersionCountChanged, &countReceiver,
            [&counted](quint32, quint32 count) { counted << count; }, Qt::QueuedConnection);
        CFileHolder holder;
        QVERIFY(localRoadWrite(local("/held.txt"), "second, longer"));
        QVERIFY(holder.start(local("/held.txt")));
        // The count's signal arrives queued: waited for, not assumed.
        QVERIFY(m_Run->settle([&] {
            QCoreApplication::processEvents();
            return CLocalRoadRun::drained(*m_Space) && localRoadResourceIDs(fileID).size() == 2
                && m_Space->getDelayedVersionsCount() == 1 && !counted.isEmpty()
                && counted.last() == 1u;
        }));
        QList<QByteArray> resources = localRoadResourceIDs(fileID);
        QVERIFY(!resources.first().isEmpty());
        QVERIFY(resources.last().isEmpty());
        QCOMPARE(m_Space->getDelayedVersionsCount(), 1u);
        QVERIFY(!counted.isEmpty());
        QCOMPARE(counted.last(), 1u);
        // The new version exists as a row but has no content yet, so its event has to wait until
        // the delayed pass has stored it.
        QVERIFY(localRoadOutgoing(spaceID(), CEventType::ET_NewFileVersion).isEmpty());

        // Let go: the delayed pass completes the version.
        QVERIFY(holder.stop());
        QVERIFY(m_Run->settle([&] {
            QCoreApplication::processEvents();
            // counted.last() needs a non-empty list, which the wait before the release has already
            // ensured.
            return m_Space->getDelayedVersionsCount() == 0 && counted.last() == 0u;
        }));
        resources = localRoadResourceIDs(fileID);
        // Still two versions: the delayed pass fills in the waiting row and does not add a third
        // one.
        QCOMPARE(resources.size(), 2);
        QVERIFY(!resources.last().isEmpty());
        QCOMPARE(counted.last(), 0u);
        QCOMPARE(localRoadOutgoing(spaceID(), CEventType::ET_NewFileVersion).size(), 1);
        QCOMPARE(localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion).size(), 1);
    }

    void burstOfAThousandFiles()
    {
        startRoad();
        if (QTest::currentTestFailed())
            return;
        QStringList expected;
        for (int folder = 0; folder < 10; ++folder)
            QVERIFY(QDir().mkpath(local(QStringLiteral("/d%1").arg(folder))));
        for (int n = 0; n < 1000; ++n) {
            // Spreads the files over the ten folders by the last digit: n = 123 gives
            // "/d3/f0123.txt" with the content "123". Padding to four digits keeps the names
            // equally long.
            const QString relative = QStringLiteral("/d%1/f%2.txt").arg(n % 10).arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(localRoadWrite(local(relative), QByteArray::number(n)));
            expected << relative;
        }
        expected.sort();
        QVERIFY(m_Run->settle([&] {
            // Waits for at least 1000 rather than exactly 1000, so that surplus rows reach the
            // comparisons below and fail there with details instead of running into a timeout.
            return CLocalRoadRun::drained(*m_Space) && CLocalRoadState::read(spaceID()).visibleFiles.size() >= 1000
                && localRoadOutgoing(spaceID(), CEventType::ET_CreateFileVersion).size() >= 1000;
        }));
        const CLocalRoadState state = CLocalRoadState::read(spaceID());
        QStringList rows = state.visibleFiles;
        rows.sort();
        QCOMPARE(rows, expected);
        for (int i = 0; i < state.visibleFiles.size(); ++i) {
            QCOMPARE(state.versions.at(i), 1);
            QCOMPARE(state.archivedVersions.at(i), 1);
            QCOMPARE(state.createEvents.at(i), 1);
        }
        QCOMPARE(state.delayedVersions, 0);
        QCOMPARE(state.strayCreateEvents, 0);
        QCOMPARE(localRoadOutgoing(spaceID(), CEventType::ET_CreateDirectory).size(), 10);
    }

    void killedRoadLosesNothing()
    {
        QTemporaryDir kept;
        QVERIFY(kept.isValid());
        // The scope guard below is declared after the temporary folder, so it runs first on every
        // way out of the test. cleanup would be too late for this, since it runs after the locals
        // are destroyed.
        const QString folder = kept.path();
        // The agent's parts stop before their folder goes.
        const auto stop = qScopeGuard([this] { stopRoad(); });
        startRoad(folder);
        if (QTest::currentTestFailed())
            return;
        // The set-up in this process ends here, so that the child finds a folder with one scanned
        // Space that nobody else has open.
        stopRoad();

        const QByteArray seedText = qgetenv("KM_LOCALROAD_SEED");
        // A given seed repeats the waiting times, for example KM_LOCALROAD_SEED=42. Text that is
        // not a number counts as 0.
        const quint32 seed = seedText.isEmpty() ? QRandomGenerator::global()->generate() : seedText.toUInt();
        qInfo("Kill moments from seed %u (set KM_LOCALROAD_SEED to repeat them).", seed);
        QRandomGenerator random(seed);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Temporary files of the child land in the kept folder too, so what a killed child leaves
        // behind is removed together with it.
        environment.insert(QStringLiteral("TMPDIR"), folder);
        int kills = 0;
        int files = 0;
        for (int round = 0; round <= kLocalRoadKilledRuns; ++round) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("probe.log")), QIODevice::Append);
            child.start(testHelperPath(QStringLiteral("localroadprobe")),
                {folder, QString::number(kLocalRoadCrashFiles)});
            QVERIFY(child.waitForStarted());
            QByteArray line;
            while (line != "READY") {
                // Output may arrive in pieces, so a line is read only when it is complete, and
                // lines other than READY are passed over. The 60 seconds apply to each wait for
                // new output, not to the whole start.
                while (!child.canReadLine())
                    QVERIFY2(child.waitForReadyRead(60000), "the child did not start the road");
                line = child.readLine().trimmed();
            }
            if (round < kLocalRoadKilledRuns) {
                // A random moment of the road's work, unless it is done first.
                if (!child.waitForFinished(int(random.bounded(100, 1500)))) {
                    child.kill(); // SIGKILL
                    // The process has to be gone before restartAndCheck opens the same data
                    // folder.
                    QVERIFY(child.waitForFinished());
                    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
                    ++kills;
                }
            } else {
                QVERIFY2(child.waitForFinished(900000), "the last run did not finish");
                QCOMPARE(child.exitStatus(), QProcess::NormalExit);
                QCOMPARE(child.exitCode(), 0);
                QVERIFY(child.readAll().contains("DONE"));
            }
            // Checked after each round, not only at the end, so a loss is reported with the run
            // that caused it. The count is overwritten each time, and the last one has to be the
            // full number.
            files = restartAndCheck(folder, round);
            if (QTest::currentTestFailed())
                return;
        }
        // If each child had finished before its moment came, the test would have shown nothing
        // about kills, so at least one is required.
        QVERIFY(kills > 0);
        QCOMPARE(files, kLocalRoadCrashFiles);
    }
};

KM_TEST_MAIN(TestLocalRoad)
#include "tst_localroad.moc"
