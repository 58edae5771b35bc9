#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include <QProcess>
#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/RescanErrorInfo.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskQueue.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char *const scanJobsNoSyncVariable = "KM_SCANJOBS_TEST_NO_FS_SYNC";

bool scanJobsSyncOn()
{
    return CKernel::sSettings()->isSyncToFileSystemSupported();
}

quint64 scanJobsColumn(quint32 spaceID, const char *column)
{
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = %2").arg(QLatin1String(column)).arg(spaceID));
    return query.execute() && query.next() ? query.value(0).toULongLong() : quint64(-1);
}

} // namespace

Q_DECLARE_METATYPE(CScanJob)

class TestScanJobs : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

    CTask *task(int type) const { return CSpaceTestAccess::task(*m_Space, type); }
    CTask *scanner() const { return task(CTask::TaskScanner); }
    CScheduleInfo scannerSchedule() const { return scanner()->getCurrentScheduleInfo(); }
    quint64 now() const { return quint64(CClock::instance()->currentMSecsSinceEpoch()); }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet(scanJobsNoSyncVariable)) {
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            qInfo("file-system sync off");
        }
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(scanJobsSyncOn()));
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Scans"));
        QVERIFY(m_Space);
        // Open, writable and scanned once: the scanner may run.
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
    }

    void cleanup()
    {
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // ---- CScanJob -----------------------------------------------------------

    void mergeByType_data()
    {
        QTest::addColumn<CScanJob>("pending");
        QTest::addColumn<CScanJob>("arriving");
        QTest::addColumn<CScanJob>("merged");
        const CScanJob manual(CScanJob::ST_Manual, 700, true);
        const CScanJob change(CScanJob::ST_FSChange, 0, false);
        QTest::newRow("fs change absorbed by manual") << manual << change << manual;
        QTest::newRow("manual replaces fs change") << change << manual << manual;
        QTest::newRow("equal type replaces")
            << CScanJob(CScanJob::ST_Interval, 300000, false) << CScanJob(CScanJob::ST_Interval, 5, true)
            << CScanJob(CScanJob::ST_Interval, 5, true);
        QTest::newRow("into the null job") << CScanJob() << change << change;
        QTest::newRow("null job changes nothing") << manual << CScanJob() << manual;
    }

    void mergeByType()
    {
        QFETCH(CScanJob, pending);
        QFETCH(CScanJob, arriving);
        QFETCH(CScanJob, merged);
        CScanJob assigned = pending;
        assigned = arriving;
        QCOMPARE(assigned, merged);
        CScanJob set = pending;
        set.set(arriving.getType(), arriving.getDelay(), arriving.forceLocalChanges());
        QCOMPARE(set, merged);
        // Copy construction copies whatever the types.
        const CScanJob copy(arriving);
        QCOMPARE(copy, arriving);
    }

    void kindsAndText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("high");
        QTest::addColumn<bool>("full");
        QTest::newRow("none") << 0 << false << false;
        QTest::newRow("interval") << 1 << false << true;
        QTest::newRow("fs change") << 2 << true << false;
        QTest::newRow("api change") << 3 << true << false;
        QTest::newRow("internal") << 4 << false << true;
        QTest::newRow("initial") << 5 << false << true;
        QTest::newRow("error") << 6 << true << true;
        QTest::newRow("manual") << 7 << true << true;
    }

    void kindsAndText()
    {
        QFETCH(int, type);
        QFETCH(bool, high);
        QFETCH(bool, full);
        const CScanJob job(CScanJob::ScanType(type), 0, false);
        QCOMPARE(job.hasHighPriority(), high);
        QCOMPARE(job.isFullScanJob(), full);
        QCOMPARE(job.isNull(), type == 0);
        const QString name = QString::fromLatin1(QMetaEnum::fromType<CScanJob::ScanType>().valueToKey(type));
        QCOMPARE(job.toString(), name);
        QCOMPARE(CScanJob(CScanJob::ScanType(type), 2000, false).toString(),
            name + QStringLiteral(" delay: 2000 msecs"));
        CScanJob cleared(CScanJob::ScanType(type), 9, true);
        cleared.clear();
        QCOMPARE(cleared, CScanJob());
    }

    // ---- Rescan errors ----------------------------------------------------------

    void rescanErrorList()
    {
        CProbeTask a(CTask::TaskSynchronizer, QStringLiteral("SyncA"));
        CProbeTask b(CTask::TaskArchiver, QStringLiteral("ArchB"));
        CRescanErrorList list;
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        list.set(CRescanErrorInfo(CPath("/x"), QByteArray("\x0a\xbc", 2), CRescanErrorInfo::FileExists, &a));
        list.set(CRescanErrorInfo(CPath("/y"), QByteArray("e2"), CRescanErrorInfo::NotAFile, &a));
        list.set(CRescanErrorInfo(CPath("/x"), QByteArray("e3"), CRescanErrorInfo::NotADirectory, &b));
        // Newest first, one entry per path and task.
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(0).task, &b);
        QCOMPARE(list.at(1).path, CPath("/y"));
        // The same path and task again is overwritten in place.
        list.set(CRescanErrorInfo(CPath("/x"), QByteArray("e4"), CRescanErrorInfo::NotIdenticFile, &a));
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(2).eventMD5, QByteArray("e4"));
        QCOMPARE(list.at(2).error, CRescanErrorInfo::NotIdenticFile);
        QCOMPARE(log.withTag(QStringLiteral("[Trace]")).size(), 4);

        QVERIFY(list.contains(CPath("/y")));
        QVERIFY(!list.contains(CPath("/z")));
        QVERIFY(list.contains(&b));
        QVERIFY(list.contains(&a, QByteArray("e2")));
        QVERIFY(!list.contains(&b, QByteArray("e2")));

        // Refused arguments remove or find nothing.
        log.clear();
        list.set(CRescanErrorInfo());
        QVERIFY(!list.contains(CPath()));
        QVERIFY(!list.contains(static_cast<const CTask *>(nullptr)));
        QVERIFY(!list.contains(&a, QByteArray()));
        list.unset(nullptr);
        list.unset(&a, QByteArray());
        list.unset(&a, QString());
        QCOMPARE(list.size(), 3);
        QCOMPARE(log.assertConditions().size(), 7);
        QCOMPARE(log.assertConditions().first(), QStringLiteral("!error.isNull()"));

        list.unset(&a, QStringLiteral("/y"));
        QVERIFY(!list.contains(CPath("/y")));
        list.unset(&a, QByteArray("e4"));
        QCOMPARE(list.size(), 1);
        list.unset(&b);
        QVERIFY(list.isEmpty());
    }

    void rescanErrorText()
    {
        CProbeTask a(CTask::TaskSynchronizer, QStringLiteral("SyncA"));
        const CRescanErrorInfo info(CPath("/base/x y"), QByteArray("\x0a\xbc", 2), CRescanErrorInfo::FileExists, &a);
        QCOMPARE(info.toString(), QStringLiteral("P: \"/base/x y\" E: FileExists T: SyncA EMD5: \"0ABC\""));
        QCOMPARE(CRescanErrorInfo(CPath("/p"), QByteArray(), CRescanErrorInfo::None, nullptr).toString(),
            QStringLiteral("P: \"/p\" E: None T:  EMD5: \"\""));
        QVERIFY(CRescanErrorInfo().isNull());
        QVERIFY(!CRescanErrorInfo(CPath(), QByteArray(), CRescanErrorInfo::NotAFile, nullptr).isNull());
        QVERIFY(info == CRescanErrorInfo(info));
        QVERIFY(info != CRescanErrorInfo(CPath("/base/x y"), QByteArray("\x0a\xbc", 2), CRescanErrorInfo::NotAFile, &a));
    }

    void secondRescanErrorOnAPathStartsNoSecondScan()
    {
        CTask *sync = task(CTask::TaskSynchronizer);
        m_Space->setRescanError(CRescanErrorInfo(CPath("/A/f"), QByteArray("m1"), CRescanErrorInfo::FileExists, sync));
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Error);
        QCOMPARE(scannerSchedule().getQueue(), (*m_Tasks)->scanAsapQ());
        // The scan starts: its job leaves the pending slots.
        m_Space->enterPerformScan();
        QVERIFY(m_Space->getNextScanJob().isNull());

        // Another task meets the same path: no new job.
        CTask *archiver = task(CTask::TaskArchiver);
        m_Space->setRescanError(CRescanErrorInfo(CPath("/A/f"), QByteArray(), CRescanErrorInfo::NotAFile, archiver));
        QVERIFY(m_Space->getNextScanJob().isNull());
        // The same error twice is one entry.
        m_Space->setRescanError(CRescanErrorInfo(CPath("/A/f"), QByteArray("m1"), CRescanErrorInfo::FileExists, sync));
        QCOMPARE(CSpaceTestAccess::data(*m_Space).m_RescanErrors.size(), 2);
        // A new path asks again (waiting behind the running scan).
        m_Space->setRescanError(CRescanErrorInfo(CPath("/B"), QByteArray(), CRescanErrorInfo::NotAFile, sync));
        QCOMPARE(m_Space->getNextScanJob().getType(), CScanJob::ST_Error);

        QVERIFY(m_Space->hasRescanError(sync));
        QVERIFY(m_Space->hasRescanError(sync, QByteArray("m1")));
        QVERIFY(m_Space->hasRescanError(QStringLiteral("/A/f")));
        QVERIFY(m_Space->hasAnyRescanError());
        m_Space->unsetRescanError(sync, QByteArray("m1"));
        QVERIFY(!m_Space->hasRescanError(sync, QByteArray("m1")));
        QVERIFY(m_Space->hasRescanError(QStringLiteral("/A/f")));
        m_Space->unsetRescanError(archiver, QStringLiteral("/A/f"));
        QVERIFY(!m_Space->hasRescanError(QStringLiteral("/A/f")));
        m_Space->unsetRescanError(sync);
        QVERIFY(!m_Space->hasAnyRescanError());
    }

    // ---- Jobs through the Space ---------------------------------------------------

    void fsChangeAbsorbedByPendingManual()
    {
        // A running scan keeps new jobs pending.
        m_Space->enterPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 400, true));
        m_Space->triggerScan(CScanJob(CScanJob::ST_FSChange, 0, false));
        QCOMPARE(m_Space->getNextScanJob(), CScanJob(CScanJob::ST_Manual, 400, true));

        m_Space->exitPerformScan();
        m_Space->enterPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_FSChange, 0, false));
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, true));
        QCOMPARE(m_Space->getNextScanJob(), CScanJob(CScanJob::ST_Manual, 0, true));
    }

    void periodicModeBuffersWithoutScanning()
    {
        QVERIFY(m_Space->setScanMode(CSpace::SM_Periodic));
        QCOMPARE(scanJobsColumn(m_Space->getSpaceID(), "ScanMode"), quint64(1));
        QVERIFY(m_Space->setFSNotifications({CPath("/A"), CPath("/B"), CPath("/A")}));
        QVERIFY(m_Space->hasFSNotifications());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(scannerSchedule().isNull());
        // Nothing new: false.
        QVERIFY(!m_Space->setFSNotifications({CPath("/B")}));
        QCOMPARE(m_Space->getFSNotifications(), (QList<CPath> {CPath("/A"), CPath("/B")}));
        QVERIFY(!m_Space->hasFSNotifications());
    }

    void intervalReplacedByFSChange()
    {
        QVERIFY(m_Space->setScanInterval(300000));
        QCOMPARE(scanJobsColumn(m_Space->getSpaceID(), "ScanInterval"), quint64(300000));
        QCOMPARE(m_Space->getCurrentScanJob(), CScanJob(CScanJob::ST_Interval, 300000, false));
        QCOMPARE(scannerSchedule().getQueue(), (*m_Tasks)->terminQ());
        QCOMPARE(scannerSchedule().getExecTime(), now() + 300000);

        QVERIFY(m_Space->setFSNotifications({CPath("/Docs")}));
        QCOMPARE(m_Space->getCurrentScanJob(), CScanJob(CScanJob::ST_FSChange, 0, false));
        QCOMPARE(scannerSchedule().getQueue(), (*m_Tasks)->scanAsapQ());
    }

    void forceLocalChangesWithDelayedVersions()
    {
        QSignalSpy counts(m_Space.data(), &CSpace::delayedVersionCountChanged);
        m_Space->setDelayedVersionsCount(3);
        m_Space->setDelayedVersionsCount(3);
        QCOMPARE(counts.size(), 1);
        QCOMPARE(counts.first().at(1).toUInt(), 3u);

        // The archiver goes to the front, and no scan is asked for.
        m_Space->scheduleMessageBuilderAsap();
        m_Space->setForceLocalChanges(true, true);
        QVERIFY(m_Space->forceLocalChanges());
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), task(CTask::TaskArchiver));
        // Taken without a perform: reset, so that it can be queued again.
        task(CTask::TaskArchiver)->unschedule();
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(scannerSchedule().isNull());

        // Again with the scan: an ST_Manual job forcing local changes.
        m_Space->setForceLocalChanges(false, false);
        m_Space->setForceLocalChanges(true, false);
        QCOMPARE(m_Space->getCurrentScanJob(), CScanJob(CScanJob::ST_Manual, 0, true));
        // An archiver with a rescan error waits behind the others.
        m_Space->setForceLocalChanges(false, false);
        m_Space->setRescanError(
            CRescanErrorInfo(CPath("/x"), QByteArray(), CRescanErrorInfo::NotAFile, task(CTask::TaskArchiver)));
        task(CTask::TaskArchiver)->unschedule();
        task(CTask::TaskMessageBuilder)->unschedule();
        m_Space->scheduleMessageBuilderAsap();
        m_Space->setForceLocalChanges(true, true);
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), task(CTask::TaskMessageBuilder));
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), task(CTask::TaskArchiver));
    }

    void checkScanJobByTypeAndMode_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("accepted");
        const char *names[] = {"none", "interval", "fs change", "api change", "internal", "initial", "error",
            "manual"};
        const bool automatic[] = {false, true, true, false, true, true, true, true};
        const bool periodic[] = {false, true, false, true, true, true, true, true};
        for (int type = 0; type < 8; ++type) {
            QTest::newRow(qPrintable(QStringLiteral("%1, automatic").arg(QLatin1String(names[type]))))
                << type << 0 << automatic[type];
            QTest::newRow(qPrintable(QStringLiteral("%1, periodic").arg(QLatin1String(names[type]))))
                << type << 1 << periodic[type];
        }
    }

    void checkScanJobByTypeAndMode()
    {
        QFETCH(int, type);
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        // SO_ScanOnStartUp is the stored default and "scan-enabled" is on.
        QVERIFY(m_Space->hasScanOption(CSpace::SO_ScanOnStartUp));
        QVERIFY(m_Space->setScanMode(CSpace::ScanMode(mode)));
        QCOMPARE(m_Space->checkScanJob(CScanJob(CScanJob::ScanType(type), 0, false)), accepted);
    }

    void initialJobRule()
    {
        const CScanJob initial(CScanJob::ST_Initial, 0, false);
        QVERIFY(m_Space->checkScanJob(initial));
        QVERIFY(m_Space->unsetScanOption(CSpace::SO_ScanOnStartUp));
        QCOMPARE(scanJobsColumn(m_Space->getSpaceID(), "ScanOptions"), quint64(0));
        QVERIFY(m_Space->hasScanOption(CSpace::ScanOption(0)));
        QVERIFY(!m_Space->checkScanJob(initial));
        // A Space being imported from its folder scans anyway.
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
        QVERIFY(m_Space->checkScanJob(initial));
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_ACTIVE;
        QVERIFY(m_Space->setScanOption(CSpace::SO_ScanOnStartUp));
        QCOMPARE(scanJobsColumn(m_Space->getSpaceID(), "ScanOptions"), quint64(1));
        QVERIFY(m_Space->checkScanJob(initial));
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::SCAN_ENABLED, QStringLiteral("false")));
        const bool withSetting = m_Space->checkScanJob(initial);
        settings->setSetting(CSetting::SCAN_ENABLED, QStringLiteral("true"));
        QVERIFY(!withSetting);
    }

    void badModeIsAsserted()
    {
        CSpaceTestAccess::data(*m_Space).m_ScanMode = 7;
        CLogCapture log;
        QVERIFY(!m_Space->checkScanJob(CScanJob(CScanJob::ST_Manual, 0, false)));
        QCOMPARE(log.assertConditions().size(), 1);
        CSpaceTestAccess::data(*m_Space).m_ScanMode = 0;
        log.clear();
        QVERIFY(!m_Space->checkScanJob(CScanJob(CScanJob::ScanType(9), 0, false)));
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void exitDropsAFullScanAfterAFullScan()
    {
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, true));
        m_Space->enterPerformScan();
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Manual);
        m_Space->triggerScan(CScanJob(CScanJob::ST_Interval, 0, false));
        scanner()->unschedule();
        m_Space->exitPerformScan();
        QCOMPARE(m_Space->getLastScanJob().getType(), CScanJob::ST_Manual);
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(m_Space->getNextScanJob().isNull());
        QVERIFY(scannerSchedule().isNull());

        // A partial scan arriving during a full one starts afterwards.
        m_Space->triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
        m_Space->enterPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_FSChange, 0, false));
        scanner()->unschedule();
        m_Space->exitPerformScan();
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_FSChange);
        QCOMPARE(scannerSchedule().getQueue(), (*m_Tasks)->scanAsapQ());
    }

    void lastJobIsTheScanThatEnded()
    {
        // A full scan, then a partial one: the partial one is on record, so
        // a full scan arriving during it is not dropped.
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, false));
        m_Space->enterPerformScan();
        m_Space->exitPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_FSChange, 0, false));
        m_Space->enterPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_Interval, 0, false));
        scanner()->unschedule();
        m_Space->exitPerformScan();
        QCOMPARE(m_Space->getLastScanJob().getType(), CScanJob::ST_FSChange);
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Interval);
        QCOMPARE(scannerSchedule().getQueue(), (*m_Tasks)->scanAsapQ());
    }

    void exitClearsTheNextJobOfAnUnrunnableScanner()
    {
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, false));
        m_Space->enterPerformScan();
        m_Space->triggerScan(CScanJob(CScanJob::ST_FSChange, 0, false));
        m_Space->setSpaceError(CSpace::E_DiskFull, false);
        m_Space->exitPerformScan();
        QVERIFY(m_Space->getNextScanJob().isNull());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        // Nor does an unrunnable scanner take new jobs.
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, false));
        QVERIFY(m_Space->getNextScanJob().isNull());
    }

    void scanSettingsAndBookkeeping()
    {
        QSignalSpy modified(m_Space.data(), &CSpace::doSpaceModified);
        QCOMPARE(m_Space->getScanMode(), CSpace::SM_Automatic);
        QVERIFY(m_Space->setScanMode(CSpace::SM_Automatic));
        QCOMPARE(modified.size(), 0);
        m_Space->setSpaceError(CSpace::E_MonitoringFailed, false);
        QVERIFY(m_Space->setScanMode(CSpace::SM_Periodic));
        QVERIFY(!m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
        QCOMPARE(m_Space->getScanMode(), CSpace::SM_Periodic);
        QVERIFY(modified.size() >= 1);

        // Option already there: no write.
        modified.clear();
        QVERIFY(m_Space->setScanOption(CSpace::SO_ScanOnStartUp));
        QCOMPARE(modified.size(), 0);
        QCOMPARE(m_Space->getScanOptions(), QFlags<CSpace::ScanOption>(CSpace::SO_ScanOnStartUp));

        QVERIFY(m_Space->setScanInterval(0));
        QCOMPARE(m_Space->getScanInterval(), quint64(0));

        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1893456000000, Qt::UTC);
        m_Space->setLastFullScanTime(when, 4200);
        QCOMPARE(m_Space->getLastFullScanTime(), quint64(4200));
        QCOMPARE(m_Space->getLastFullScanTimeStamp(), when);
        QCOMPARE(m_Space->getAutomaticScanInterval(), m_Fixture->manager()->getAutomaticScanInterval());

        m_Space->setIsDecorated(true);
        QVERIFY(m_Space->isDecorated());
        QVERIFY(m_Space->isInitialScanned());

        m_Space->setLastInboxCheckTime(77);
        QCOMPARE(m_Space->getLastInboxCheckTime(), qint64(77));

        modified.clear();
        m_Space->signalSpaceModified();
        QCOMPARE(modified.size(), 1);
        QCOMPARE(modified.first().at(0).toUInt(), m_Space->getSpaceID());
    }

    // ---- Without sync to the file system ---------------------------------------------

    void emptyValuesWithoutSync()
    {
        if (scanJobsSyncOn())
            QSKIP("runs in the child only");
        CTask *sync = task(CTask::TaskSynchronizer);
        m_Space->triggerScan(CScanJob(CScanJob::ST_Manual, 0, true));
        m_Space->setScanJobToProcess();
        m_Space->enterPerformScan();
        m_Space->exitPerformScan();
        QVERIFY(m_Space->getLastScanJob().isNull());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(m_Space->getNextScanJob().isNull());
        QVERIFY(!m_Space->checkScanJob(CScanJob(CScanJob::ST_Manual, 0, false)));
        QVERIFY(m_Space->setFSNotifications({CPath("/A")}));
        QVERIFY(!m_Space->hasFSNotifications());
        QVERIFY(m_Space->getFSNotifications().isEmpty());
        m_Space->setRescanError(CRescanErrorInfo(CPath("/A"), QByteArray("m"), CRescanErrorInfo::NotAFile, sync));
        QVERIFY(!m_Space->hasRescanError(sync));
        QVERIFY(!m_Space->hasRescanError(sync, QByteArray("m")));
        QVERIFY(!m_Space->hasRescanError(QStringLiteral("/A")));
        QVERIFY(!m_Space->hasAnyRescanError());
        m_Space->unsetRescanError(sync);
        m_Space->unsetRescanError(sync, QByteArray("m"));
        m_Space->unsetRescanError(sync, QStringLiteral("/A"));
        const quint32 id = m_Space->getSpaceID();
        const quint64 modeBefore = scanJobsColumn(id, "ScanMode");
        QVERIFY(m_Space->setScanMode(CSpace::SM_Periodic));
        QCOMPARE(m_Space->getScanMode(), CSpace::SM_Automatic);
        QCOMPARE(scanJobsColumn(id, "ScanMode"), modeBefore);
        QVERIFY(m_Space->setScanOption(CSpace::SO_ScanOnStartUp));
        QVERIFY(m_Space->unsetScanOption(CSpace::SO_ScanOnStartUp));
        QCOMPARE(m_Space->getScanOptions(), QFlags<CSpace::ScanOption>());
        QVERIFY(!m_Space->hasScanOption(CSpace::SO_ScanOnStartUp));
        QVERIFY(m_Space->setScanInterval(1000));
        QCOMPARE(m_Space->getScanInterval(), quint64(0));
        m_Space->setInitialScanned(true);
        QVERIFY(!m_Space->isInitialScanned());
        m_Space->setIsDecorated(true);
        QVERIFY(!m_Space->isDecorated());
        m_Space->setForceLocalChanges(true, false);
        QVERIFY(!m_Space->forceLocalChanges());
        QVERIFY(scannerSchedule().isNull());
        // These work the same either way.
        m_Space->setDelayedVersionsCount(2);
        QCOMPARE(m_Space->getDelayedVersionsCount(), 2u);
        m_Space->setLastFullScanTime(QDateTime::fromMSecsSinceEpoch(5, Qt::UTC), 9);
        QCOMPARE(m_Space->getLastFullScanTime(), quint64(9));
    }

    void withoutSyncToFileSystem()
    {
        if (qEnvironmentVariableIsSet(scanJobsNoSyncVariable))
            QSKIP("runs in the parent only");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(scanJobsNoSyncVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({QStringLiteral("emptyValuesWithoutSync")}));
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("file-system sync off")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestScanJobs::emptyValuesWithoutSync()")),
            qPrintable(output));
    }

    // ---- Threads ---------------------------------------------------------------------------

    void notificationsFromTwoThreads()
    {
        // The scanner takes the buffer while the watcher adds to it: every
        // path arrives once, none twice. The Space is periodic so that no
        // scan jobs get in the way.
        QVERIFY(m_Space->setScanMode(CSpace::SM_Periodic));
        const int count = 2000;
        std::atomic<bool> done {false};
        QList<CPath> taken;
        std::thread watcher([this, &done] {
            for (int i = 0; i < count; ++i)
                m_Space->setFSNotifications({CPath(QStringLiteral("/d%1").arg(i))});
            done.store(true);
        });
        std::thread reader([this] {
            for (int i = 0; i < count; ++i)
                m_Space->hasFSNotifications();
        });
        while (!done.load())
            taken += m_Space->getFSNotifications();
        watcher.join();
        reader.join();
        taken += m_Space->getFSNotifications();
        QCOMPARE(taken.size(), count);
        QSet<QString> unique;
        for (const CPath &path : qAsConst(taken))
            unique.insert(path.absolutePathAndName());
        QCOMPARE(unique.size(), count);
    }
};

KM_TEST_MAIN(TestScanJobs)
#include "tst_scanjobs.moc"
