/*
 * Follows CSpaceManager from loading Spaces out of the database to starting their tasks, and
 * checks the decisions on the way: which Spaces load, whether the watcher runs, how delayed events
 * return, which temporary export folder is removed, and how scan times and network volumes steer
 * scheduling. Most of it runs in this process on a fake clock, a fake volume system and a fixture.
 * Two situations need another process: without sync to the file system this program starts itself
 * again, and for the crash a probe is killed and its database read afterwards. The free functions
 * at the top serve those runs and the table checks.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/ScanJob.h"
#include "core/ScheduleInfo.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "sync/FileSystemWatcher.h"
#include "transfer/StatisticsPollerTask.h"
#include "support/TestMain.h"

namespace {

// Only the presence of this variable counts; spaceStartupInChild() does not look at its value.
const char *const kSpaceStartupNoSync = "KM_SPACESTARTUP_TEST_NO_FS_SYNC";

bool spaceStartupInChild()
{
    return qEnvironmentVariableIsSet(kSpaceStartupNoSync);
}

// Sync to the file system is decided once per process: the cases without it
// run in a child of this program. Empty when the child passed the case.
QString spaceStartupRunWithoutSync(const QString &testCase)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kSpaceStartupNoSync), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // With both channels merged, the text returned for a failed run also holds what the child
    // wrote to standard error.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({testCase}));
    // Waits up to two minutes. The result is also false when the child could not be started, so
    // the message covers both. A child still running is killed when the QProcess object is
    // destroyed on return.
    if (!child.waitForFinished(120000))
        return QStringLiteral("child did not finish");
    const QString output = QString::fromUtf8(child.readAll());
    // The exit code is not taken alone: the "file-system sync off" line, printed by
    // initTestCase(), shows that the variable reached the child and sync was switched off there.
    const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && output.contains(QStringLiteral("file-system sync off")) && output.contains(QStringLiteral("PASS   : "))
        && !output.contains(QStringLiteral("FAIL!"));
    return passed ? QString() : output;
}

// NFS as statfs reports it.
const quint32 kSpaceStartupNfsMagic = 0x6969;

// The column fills both places marked %1, so "tbl_eventin" and "ID" give SELECT ID FROM
// tbl_eventin ORDER BY ID. The names go into the statement as plain text, so pass fixed names
// only. The sorting lets callers compare with a literal list.
QList<quint32> spaceStartupIDs(const QString &table, const QString &column)
{
    QList<quint32> ids;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(column, table));
    query.execute();
    while (query.next())
        ids << query.value(0).toUInt();
    return ids;
}

// Joins the first column of all rows with commas: rows 11, 12 and 13 give "11,12,13", no rows give
// an empty array. A failing statement gives "<error>", which matches no expected value. It takes
// the connection as an argument because the crashed database is not the fixture's.
QByteArray spaceStartupScalar(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        return QByteArray("<error>");
    QByteArrayList values;
    while (query.next())
        values << query.value(0).toString().toUtf8();
    return values.join(',');
}

} // namespace

class TestSpaceStartup : public QObject
{
    Q_OBJECT

private:
    // Declared in the order init() creates them, so destruction also runs from the fixture back to
    // the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CFakeVolumeSystem> m_Volumes;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    QString spaces() const { return m_Fixture->spacesPath().absolutePathAndName(); }
    // Reads the time through CClock, which the fake clock controls, so cases can compare execution
    // times such as now() + 30000 exactly.
    quint64 now() const { return quint64(CClock::instance()->currentMSecsSinceEpoch()); }

    // Makes the Spaces folder a network volume of its own.
    void spacesOnTheNetwork()
    {
        const QByteArray folder = QFile::encodeName(spaces());
        // The separate device number sets the folder apart as a volume, and the NFS magic below
        // makes getVolumeInfo() report a network drive. Cases call this before addSpace(), so the
        // Space is created on the network volume. Both maps are keyed by the encoded file name,
        // not by a QString.
        m_Volumes->m_DevicesByFolder.insert(folder, 0x6060);
        m_Volumes->m_MagicsByFolder.insert(folder, kSpaceStartupNfsMagic);
    }

    // With folderOnDisk false the Space exists in the manager but its root folder is missing,
    // which the not-found cases rely on. The result is null when the fixture could not add the
    // Space.
    QSharedPointer<CSpace> addSpace(const QString &name, CSpace::Phase phase = CSpace::P_ACTIVE, bool folderOnDisk = true)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.folderOnDisk = folderOnDisk;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space) {
            // Open, writable and scanned once: the scanner may run.
            space->setEnabled(true);
            space->setIsReadOnlySpace(false, false);
            space->setInitialScanned(true);
            CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        }
        return space;
    }

private slots:
    void initTestCase()
    {
        if (spaceStartupInChild()) {
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            // The parent process searches the child's output for this text, so it must stay the
            // same as in spaceStartupRunWithoutSync().
            qInfo("file-system sync off");
        }
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        // Decorations have their own test and want icons and desktop tools.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        // In place before the fixture creates its folders and Spaces, and removed by cleanup()
        // only once the fixture is gone.
        m_Volumes.reset(new CFakeVolumeSystem);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        m_Volumes.reset();
        m_Tasks.reset();
        m_Clock.reset();
        // The settings object is not owned by the fixture, so values stored by init() and by the
        // export folder cases would otherwise carry over into the next case.
        CSettings *settings = CKernel::sSettings();
        settings->removeSetting(CSetting::TEMPORARY_EXPORT_PATH);
        settings->removeSetting(CSetting::ENABLE_FOLDER_DECORATION);
    }

    // ---- Loading -------------------------------------------------------------------

    void deletedSpacesAreNotLoaded()
    {
        CSpaceFixture::SpaceOptions active;
        active.name = QStringLiteral("Active");
        // Writes only the database row; reading it into a Space is left to initSpaces(), which is
        // what is under test.
        const quint32 activeID = m_Fixture->addSpaceRow(active);
        CSpaceFixture::SpaceOptions deleted;
        deleted.name = QStringLiteral("Deleted");
        deleted.phase = CSpace::P_DELETED;
        const quint32 deletedID = m_Fixture->addSpaceRow(deleted);
        QVERIFY(activeID && deletedID);
        // Connected before initSpaces(), since a spy sees only signals sent after it was created.
        QSignalSpy initialized(m_Fixture->manager(), &CSpaceManager::doSpaceManagerInitialized);
        m_Fixture->manager()->initSpaces();
        QCOMPARE(initialized.count(), 1);
        QCOMPARE(m_Fixture->manager()->getAllSpaceIDs(), QSet<quint32> {activeID});
        // Neither map holds it: a fetch without a row finds nothing.
        QVERIFY(!m_Fixture->manager()->debug_getSpacePointer(deletedID, CSpace::LK_None, nullptr, __FILE__, __LINE__));
        QVERIFY(m_Fixture->manager()->debug_getSpacePointer(activeID, CSpace::LK_None, nullptr, __FILE__, __LINE__));
    }

    // The flag starts as true and has to come back false, then the reverse, so each refresh must
    // write it and not just leave it. The final count of 2 shows that the second refresh adds the
    // new Space without loading "Plain" twice.
    void refreshSpacesFromDBReportsVirtualSpaces()
    {
        CSpaceFixture::SpaceOptions plain;
        plain.name = QStringLiteral("Plain");
        QVERIFY(m_Fixture->addSpaceRow(plain));
        bool hasVirtual = true;
        m_Fixture->manager()->refreshSpacesFromDB(hasVirtual);
        QVERIFY(!hasVirtual);
        CSpaceFixture::SpaceOptions virtualSpace;
        virtualSpace.name = QStringLiteral("Virtual");
        virtualSpace.flags = CSpace::SF_Virtual;
        QVERIFY(m_Fixture->addSpaceRow(virtualSpace));
        m_Fixture->manager()->refreshSpacesFromDB(hasVirtual);
        QVERIFY(hasVirtual);
        QCOMPARE(m_Fixture->manager()->getSpaceCount(), 2);
    }

    void watcherFollowsSyncToFS_data()
    {
        QTest::addColumn<bool>("syncToFS");
        QTest::newRow("with sync to the file system") << true;
        // This tag is part of the argument that selects the row in the child process; renaming it
        // here means renaming it in watcherFollowsSyncToFS() as well.
        QTest::newRow("without") << false;
    }

    // Each row runs in the process whose sync mode fits. Here the row "without" starts a child,
    // reports its result and returns; in the child the same row passes both conditions and does
    // the real check. The row "with sync to the file system" runs directly here and would be
    // skipped in a child.
    void watcherFollowsSyncToFS()
    {
        QFETCH(bool, syncToFS);
        if (!syncToFS && !spaceStartupInChild()) {
            const QString failure = spaceStartupRunWithoutSync(QStringLiteral("watcherFollowsSyncToFS:without"));
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        }
        if (syncToFS == spaceStartupInChild())
            QSKIP("runs in the other process");
        CSpaceManager *manager = m_Fixture->manager();
        manager->initSpaces();
        // The watcher comes up in two steps: initSpaces() creates it and initSpaceTasks() starts
        // it. Without sync there is none, and it counts as finished after the second step.
        QCOMPARE(manager->getWatcherForTesting() != nullptr, syncToFS);
        QVERIFY(!manager->isWatcherRunning());
        manager->initSpaceTasks();
        QCOMPARE(manager->isWatcherRunning(), syncToFS);
        QCOMPARE(manager->isWatcherFinished(), !syncToFS);
        manager->shutdownWatcher(true);
        QVERIFY(!manager->isWatcherRunning());
        QVERIFY(manager->isWatcherFinished());
        QVERIFY(!manager->getWatcherForTesting());
    }

    // Two missing roots lead to a single doSpacesNotFound signal, not one for each Space.
    void spacesNotFoundOnce()
    {
        addSpace(QStringLiteral("MissingA"), CSpace::P_ACTIVE, false);
        addSpace(QStringLiteral("MissingB"), CSpace::P_ACTIVE, false);
        addSpace(QStringLiteral("Present"));
        CSpaceManager *manager = m_Fixture->manager();
        manager->initSpaces();
        QList<quint32> missing;
        manager->checkAllSpaceRoots(missing, false);
        QCOMPARE(missing.size(), 2);
        // Attached after the direct check of the roots, so the count covers initSpaceTasks()
        // alone.
        QSignalSpy notFound(manager, &CSpaceManager::doSpacesNotFound);
        manager->initSpaceTasks();
        QCOMPARE(notFound.count(), 1);
        // Every Space was enabled, the two periodic tasks asked for.
        CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
            QVERIFY(space->isEnabled());
        QCOMPARE(manager->getPhaseTask()->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
        QCOMPARE(manager->getStatisticsPoller()->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
        // initSpaceTasks() has started the watcher, which must be stopped before cleanup()
        // destroys the fixture.
        manager->shutdownWatcher(true);
    }

    // Delayed events return to tbl_eventin under their original IDs: the rows for 40 in group 1,
    // 40 in group 2 and 41 in group 2 become just 40 and 41, beside the event already there. The
    // file system event is dropped rather than copied.
    void initEventTablesMovesDelayedEventsBack()
    {
        const quint32 spaceID = m_Fixture->addSpaceRow(CSpaceFixture::SpaceOptions());
        QVERIFY(spaceID);
        const quint32 in = m_Fixture->db().addEventIn(spaceID, 1, QByteArray("in"));
        // One event delayed in two groups is copied back once.
        QVERIFY(m_Fixture->db().addEventDelayed(spaceID, 40, 1, QByteArray("d40")));
        QVERIFY(m_Fixture->db().addEventDelayed(spaceID, 40, 2, QByteArray("d40")));
        QVERIFY(m_Fixture->db().addEventDelayed(spaceID, 41, 2, QByteArray("d41")));
        QVERIFY(m_Fixture->db().addEventFs(spaceID, QByteArray("md5"), QByteArray("fs")));
        QVERIFY(m_Fixture->manager()->initEventTables());
        QCOMPARE(spaceStartupIDs("tbl_eventin", "ID"), (QList<quint32> {in, 40, 41}));
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 0);
        QCOMPARE(CDBFixture::count("tbl_eventfs"), 0);
    }

    // Moving the delayed events must be all or nothing, even when the process dies after copying
    // them and before deleting the originals.
    void initEventTablesKilledBetweenCopyAndDelete()
    {
        QTemporaryDir tmp;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The probe is another program, killed once it blocks; it reports the path of its database
        // under "DB". The temporary folder passed to it is deleted with tmp, so tmp has to outlive
        // the reads below.
        QVERIFY2(killProbeWhenBlocked(
                     QStringLiteral("spacestartupprobe"), {}, tmp.path(), facts, &error),
            qPrintable(error));
        const QByteArray database = facts.value("DB");
        QByteArray inIDs, delayedIDs, integrity;
        {
            // The inner block ends the life of this handle before removeDatabase() is called, as
            // Qt requires that no object still uses a connection being removed.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("spaceStartupCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(database));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // SQLite discards the unfinished transaction when the database is next read, so these
            // queries see the last committed state.
            integrity = spaceStartupScalar(db, QStringLiteral("PRAGMA integrity_check"));
            inIDs = spaceStartupScalar(db, QStringLiteral("SELECT Event FROM tbl_eventin ORDER BY ID"));
            delayedIDs = spaceStartupScalar(db, QStringLiteral("SELECT OriginalEventID FROM tbl_eventdelayed ORDER BY OriginalEventID"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("spaceStartupCrash"));
        // Compared only after the connection is closed and removed, because a failing QCOMPARE
        // returns at once and would skip both.
        QCOMPARE(integrity, QByteArray("ok"));
        // The copy went back with the transaction: each event is in exactly
        // one of the two tables.
        QCOMPARE(inIDs, QByteArray("in-5"));
        QCOMPARE(delayedIDs, QByteArray("11,12,13"));
    }

    // ---- The temporary export folder ---------------------------------------------------

    void temporaryExportFolderIsRemovedOnlyWhenSafe_data()
    {
        // The kind chooses the branch that sets up folder and marker. "home" has no comparison of
        // its own and falls into the last else, so a new kind without its own branch would run as
        // "home".
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("ordinary leftover") << "leftover" << true;
        QTest::newRow("holds a Space root") << "space-parent" << false;
        QTest::newRow("link to the Spaces folder") << "link" << false;
        QTest::newRow("the Spaces folder") << "spaces" << false;
        QTest::newRow("above the data folder") << "home" << false;
    }

    // The folder is what the setting names, and the marker is a file that is reached through it.
    // Both must go together or stay together, so a folder that was emptied but kept also counts as
    // a failure.
    void temporaryExportFolderIsRemovedOnlyWhenSafe()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QTemporaryDir outside;
        QString folder;
        QString marker;
        if (kind == QLatin1String("leftover")) {
            folder = outside.filePath("export");
            marker = folder + "/sub/file.txt";
        } else if (kind == QLatin1String("space-parent")) {
            folder = outside.filePath("export");
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Inside");
            options.root = CPath(folder + "/Inside");
            QVERIFY(m_Fixture->addSpaceRow(options));
            marker = folder + "/Inside/keep.txt";
        } else if (kind == QLatin1String("link")) {
            folder = outside.filePath("export");
            // The marker lies in the real Spaces folder, so a removal that followed the link would
            // be noticed by its loss.
            QVERIFY(QFile::link(spaces(), folder));
            marker = spaces() + "/keep.txt";
        } else if (kind == QLatin1String("spaces")) {
            folder = spaces();
            marker = spaces() + "/keep.txt";
        } else {
            folder = m_Fixture->homePath().parent().absolutePathAndName();
            marker = m_Fixture->dataPath().absolutePathAndName() + "/keep.txt";
        }
        QDir().mkpath(QFileInfo(marker).absolutePath());
        // The unnamed QFile creates an empty marker and closes it again at the end of the
        // statement.
        QVERIFY(QFile(marker).open(QIODevice::WriteOnly));
        // Must be stored before initSpaces(), since the folder is judged and removed during that
        // call.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::TEMPORARY_EXPORT_PATH, folder));
        CLogCapture log;
        m_Fixture->manager()->initSpaces();
        // exists() follows links and is false for a link whose target is gone, so the extra
        // isSymLink() test makes sure that the link itself has gone too.
        QCOMPARE(!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink(), removed);
        QCOMPARE(QFileInfo::exists(marker), !removed);
        QCOMPARE(log.contains(QStringLiteral("Kept the temporary export folder")), !removed);
    }

    void temporaryExportPathsNeverSafe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        QTest::newRow("root") << "/";
        QTest::newRow("home") << QDir::homePath();
        // absolutePath() leaves out the last part of the path, so for a home of /home/user this
        // gives /home.
        QTest::newRow("above home") << QFileInfo(QDir::homePath()).absolutePath();
    }

    // Asks the check directly and stores no setting, so the real home folder is never offered to
    // initSpaces() for removal.
    void temporaryExportPathsNeverSafe()
    {
        QFETCH(QString, path);
        QVERIFY(!m_Fixture->manager()->isSafeTemporaryExportPath(CPath(path)));
    }

    // ---- Network volumes -----------------------------------------------------------------

    void networkVolumeCheckBringsThePhaseTaskForward()
    {
        spacesOnTheNetwork();
        // The root is missing on disk, so the check below finds a network Space whose path is
        // gone.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Net"), CSpace::P_ACTIVE, false);
        QVERIFY(space);
        QCOMPARE(space->getVolumeInfo()->driveType(), CFSVolumeInfo::NetworkDrive);
        CSpaceManager *manager = m_Fixture->manager();
        manager->checkNetworkVolumeSpaces();
        QVERIFY(space->hasSpaceError(CSpace::E_PathNotFound));
        // The phase task is put into the timed queue for 30 seconds ahead, not into asapQ().
        // networkVolumeCheckWithFolderPresent() is the counterpart: with the folder there, the
        // task stays unscheduled.
        const CScheduleInfo info = manager->getPhaseTask()->getCurrentScheduleInfo();
        QCOMPARE(info.getQueue(), (*m_Tasks)->terminQ());
        QCOMPARE(info.getExecTime(), now() + 30000);
    }

    void networkVolumeCheckWithFolderPresent()
    {
        spacesOnTheNetwork();
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Net"));
        QVERIFY(space);
        CSpaceManager *manager = m_Fixture->manager();
        manager->checkNetworkVolumeSpaces();
        QVERIFY(!space->hasSpaceError(CSpace::E_PathNotFound));
        QVERIFY(manager->getPhaseTask()->getCurrentScheduleInfo().isNull());
    }

    // ---- The automatic scan interval ---------------------------------------------------------

    void automaticScanInterval_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<bool>("monitoringFailed");
        QTest::addColumn<int>("scanMode");
        QTest::addColumn<QList<quint64>>("durations");
        QTest::addColumn<quint64>("expected");
        // The expected values follow from each Space's last scan duration times a factor, added
        // up, with a floor of 300000 ms. The factor is 1 for a local Space, 1.5 when its
        // monitoring failed or it scans periodically, 3 on a network, and 2 on a network with
        // failed monitoring. So 400000 stays 400000, 250000 gives 375000, 120000 gives 360000, and
        // 100000 is raised to 300000.
        const int automatic = CSpace::SM_Automatic;
        const int periodic = CSpace::SM_Periodic;
        QTest::newRow("local, short") << false << false << automatic << QList<quint64> {100000} << quint64(300000);
        QTest::newRow("local") << false << false << automatic << QList<quint64> {400000} << quint64(400000);
        QTest::newRow("local, monitoring failed") << false << true << automatic << QList<quint64> {250000}
                                                  << quint64(375000);
        QTest::newRow("network") << true << false << automatic << QList<quint64> {120000} << quint64(360000);
        QTest::newRow("network, monitoring failed") << true << true << automatic << QList<quint64> {200000}
                                                    << quint64(400000);
        QTest::newRow("periodic") << false << false << periodic << QList<quint64> {300000} << quint64(450000);
        // 150001.5 truncated twice, not 300003 once.
        QTest::newRow("truncated after every addition")
            << false << false << periodic << QList<quint64> {100001, 100001} << quint64(300002);
        // A duration of zero adds nothing, so the sum of 0 is raised to the floor.
        QTest::newRow("no scan yet") << false << false << automatic << QList<quint64> {0} << quint64(300000);
    }

    void automaticScanInterval()
    {
        QFETCH(bool, network);
        QFETCH(bool, monitoringFailed);
        QFETCH(int, scanMode);
        QFETCH(QList<quint64>, durations);
        QFETCH(quint64, expected);
        if (network)
            spacesOnTheNetwork();
        // Numbers the Spaces, one for each duration, so that their names differ.
        int n = 0;
        for (const quint64 duration : durations) {
            QSharedPointer<CSpace> space = addSpace(QStringLiteral("Scan%1").arg(++n));
            QVERIFY(space);
            QVERIFY(space->setScanMode(CSpace::ScanMode(scanMode)));
            if (monitoringFailed)
                space->setSpaceError(CSpace::E_MonitoringFailed, false);
            space->setLastFullScanTime(CClock::instance()->now().toUTC(), duration);
        }
        // A Space that is not active does not count.
        QSharedPointer<CSpace> joining = addSpace(QStringLiteral("Joining"), CSpace::P_JOINING);
        QVERIFY(joining);
        // Far above every expected value, so the result would be plainly off if the joining Space
        // were counted.
        joining->setLastFullScanTime(CClock::instance()->now().toUTC(), 9000000);
        m_Fixture->manager()->updateAutomaticScanInterval();
        QCOMPARE(m_Fixture->manager()->getAutomaticScanInterval(), expected);
        // Although it adds nothing to the sum, the joining Space still reports the resulting
        // interval.
        QCOMPARE(joining->getAutomaticScanInterval(), expected);
    }

    // Recording the scan is enough to update the interval, to 3 times 120000, and to reschedule
    // the scanner. The scan ended 600000 ms ago, longer than the interval of 360000, so the plain
    // difference would be -240000, which wraps to a huge value in an unsigned type. The full
    // interval is used instead.
    void intervalChangeReschedulesNetworkSpaces()
    {
        spacesOnTheNetwork();
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Net"));
        QVERIFY(space);
        // The last full scan took 2 minutes and ended 10 minutes ago.
        space->setLastFullScanTime(CClock::instance()->now().toUTC().addMSecs(-600000), 120000);
        CSpaceManager *manager = m_Fixture->manager();
        QCOMPARE(manager->getAutomaticScanInterval(), quint64(360000));
        // Six minutes from now, not a negative or a huge delay.
        QCOMPARE(space->getCurrentScanJob().getType(), CScanJob::ST_Interval);
        QCOMPARE(space->getCurrentScanJob().getDelay(), quint64(360000));
        const CScheduleInfo info = CSpaceTestAccess::task(*space, CTask::TaskScanner)->getCurrentScheduleInfo();
        QCOMPARE(info.getQueue(), (*m_Tasks)->terminQ());
        QCOMPARE(info.getExecTime(), now() + 360000);
    }

    void recentScanGivesTheRestOfTheInterval_data()
    {
        // With an interval of 360000 ms, a scan 60000 ago leaves 300000. After 359000 only 1000
        // would be left, and the delay is raised to 2000. An end time in the future gives the full
        // interval, not 420000.
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<quint64>("delay");
        QTest::newRow("one minute ago") << qint64(60000) << quint64(300000);
        QTest::newRow("just before the interval") << qint64(359000) << quint64(2000);
        QTest::newRow("in the future") << qint64(-60000) << quint64(360000);
    }

    void recentScanGivesTheRestOfTheInterval()
    {
        QFETCH(qint64, agoMs);
        QFETCH(quint64, delay);
        spacesOnTheNetwork();
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Net"));
        QVERIFY(space);
        // The sign is turned round, so the row with -60000 puts the end of the scan one minute
        // ahead of the clock.
        space->setLastFullScanTime(CClock::instance()->now().toUTC().addMSecs(-agoMs), 120000);
        QCOMPARE(space->getCurrentScanJob().getDelay(), delay);
    }

    void unchangedIntervalTriggersNothing()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Local"));
        QVERIFY(space);
        // Failed monitoring makes this local Space depend on interval scans, unlike the one in
        // localSpaceWithWorkingWatcherIsNotRescheduled(). Its factor of 1.5 turns 1000 and later
        // 2000 into 1500 and 3000, both under the floor, so the interval is 300000 each time.
        space->setSpaceError(CSpace::E_MonitoringFailed, false);
        space->setLastFullScanTime(CClock::instance()->now().toUTC(), 1000);
        CSpaceManager *manager = m_Fixture->manager();
        QCOMPARE(manager->getAutomaticScanInterval(), quint64(300000));
        CTask *scanner = CSpaceTestAccess::task(*space, CTask::TaskScanner);
        // Clears whatever the steps above may have scheduled, so the final check speaks only for
        // the second scan.
        scanner->unschedule();
        // Another short scan: the interval stays, nothing is scheduled.
        space->setLastFullScanTime(CClock::instance()->now().toUTC(), 2000);
        QCOMPARE(manager->getAutomaticScanInterval(), quint64(300000));
        QVERIFY(scanner->getCurrentScheduleInfo().isNull());
    }

    // The interval does move to 500000 here, yet the scanner stays unscheduled, because a local
    // Space with working monitoring does not wait for interval scans.
    void localSpaceWithWorkingWatcherIsNotRescheduled()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Local"));
        QVERIFY(space);
        space->setLastFullScanTime(CClock::instance()->now().toUTC(), 500000);
        QCOMPARE(m_Fixture->manager()->getAutomaticScanInterval(), quint64(500000));
        QVERIFY(CSpaceTestAccess::task(*space, CTask::TaskScanner)->getCurrentScheduleInfo().isNull());
    }

    // ---- Toggles over every Space -----------------------------------------------------------

    void scanOnStartUpForEverySpace()
    {
        QSharedPointer<CSpace> a = addSpace(QStringLiteral("A"));
        QSharedPointer<CSpace> b = addSpace(QStringLiteral("B"));
        QVERIFY(a && b);
        CSpaceManager *manager = m_Fixture->manager();
        // Switched off and then on, so both directions are seen whatever the option was at the
        // start.
        manager->setScanOnStartUp(false);
        QVERIFY(!a->hasScanOption(CSpace::SO_ScanOnStartUp));
        QVERIFY(!b->hasScanOption(CSpace::SO_ScanOnStartUp));
        manager->setScanOnStartUp(true);
        QVERIFY(a->hasScanOption(CSpace::SO_ScanOnStartUp));
        QVERIFY(b->hasScanOption(CSpace::SO_ScanOnStartUp));
        // Created after the toggles, so that only signalAllSpacesModified() is counted.
        QSignalSpy modifiedA(a.data(), &CSpace::doSpaceModified);
        QSignalSpy modifiedB(b.data(), &CSpace::doSpaceModified);
        manager->signalAllSpacesModified();
        QCOMPARE(modifiedA.count(), 1);
        QCOMPARE(modifiedB.count(), 1);
    }

    void watcherCallsForSpaceRunnability()
    {
        CSpaceManager *manager = m_Fixture->manager();
        // No Space was added in this case, so ID 5 is unknown and gives false. The log capture
        // starts afterwards and therefore records only the call with 0, which breaks the
        // precondition and asserts on "spaceID".
        QVERIFY(!manager->setWatcherSpaceRunabilityChanged(5));
        CLogCapture log;
        QVERIFY(!manager->setWatcherSpaceRunabilityChanged(0));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("spaceID")});
    }
};

KM_TEST_MAIN(TestSpaceStartup)
#include "tst_spacestartup.moc"
