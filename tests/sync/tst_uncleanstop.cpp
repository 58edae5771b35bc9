#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/LocalRoadRun.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

const char *const kUncleanStopSpace = "Kept";

bool uncleanStopWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The versions of the Space's one file row named so, and how many of them
// have content in the archive.
int uncleanStopVersions(quint32 spaceID, const QString &name, bool withContentOnly)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT COUNT(*) FROM tbl_version v JOIN tbl_file f ON f.ID = v.FileID "
        "WHERE f.SpaceID = ? AND f.Name = ? AND (? = 0 OR LENGTH(v.ResourceID) > 0)"));
    query.bindValue(0, spaceID);
    query.bindValue(1, name);
    query.bindValue(2, withContentOnly ? 1 : 0);
    return query.execute() && query.next() ? query.value(0).toInt() : -1;
}

// The Space's queued outgoing events.
int uncleanStopOutgoing(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT COUNT(*) FROM tbl_eventout WHERE SpaceID = ?"));
    query.bindValue(0, spaceID);
    return query.execute() && query.next() ? query.value(0).toInt() : -1;
}

} // namespace

class TestUncleanStop : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CLocalRoadRun> m_Run;
    QSharedPointer<CSpace> m_Space;
    // The Space's ID and folder, known from its first run.
    quint32 m_SpaceID = 0;
    QString m_Root;

    void stopRoad()
    {
        if (m_Run)
            m_Run->stop();
        m_Run.reset();
        m_Space.reset();
        m_Fixture.reset();
    }

    QString local(const QString &relative) const
    {
        return m_Space->getSpaceRoot().absolutePathAndName() + relative;
    }

    // A Space with one archived file whose start-up scans are switched off,
    // left after an orderly stop in the kept folder.
    void prepare(const QString &folder)
    {
        m_Fixture.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QLatin1String(kUncleanStopSpace));
        QVERIFY(m_Space);
        m_Space->setInitialScanned(true);
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(false);
        QVERIFY(m_Run->settle([&] {
            return m_Space->getLastScanJob().getType() == CScanJob::ST_Internal && CLocalRoadRun::drained(*m_Space);
        }));
        QVERIFY(m_Run->waitForWatch(m_Space->getSpaceID()));
        QVERIFY(uncleanStopWrite(local("/kept.txt"), "before"));
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space)
                && uncleanStopVersions(m_Space->getSpaceID(), QStringLiteral("kept.txt"), true) == 1;
        }));
        QVERIFY(m_Space->unsetScanOption(CSpace::SO_ScanOnStartUp));
        m_Root = m_Space->getSpaceRoot().absolutePathAndName();
        m_SpaceID = m_Space->getSpaceID();
        stopRoad();
    }

    // The agent started in a child process on the kept folder, then either
    // killed while it runs or stopped in order by itself.
    void runChild(const QString &folder, bool kill)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), folder);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("probe.log")), QIODevice::Append);
        child.start(testHelperPath(QStringLiteral("localroadprobe")),
            {folder, QStringLiteral("0"), kill ? QStringLiteral("hold") : QStringLiteral("stop")});
        QVERIFY(child.waitForStarted());
        QByteArray line;
        while (line != "READY") {
            while (!child.canReadLine())
                QVERIFY2(child.waitForReadyRead(60000), "the child did not start the road");
            line = child.readLine().trimmed();
        }
        if (kill) {
            child.kill(); // SIGKILL
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            return;
        }
        QVERIFY2(child.waitForFinished(600000), "the child did not stop");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAll().contains("DONE"));
    }

private slots:
    void init()
    {
        m_Clock.reset(new CFakeClock(QDateTime::currentMSecsSinceEpoch()));
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
    }

    void cleanup()
    {
        stopRoad();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void changeWhileDown_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<bool>("reload");
        QTest::newRow("killed: the start scans and archives the change") << true << false;
        QTest::newRow("killed, Spaces reloaded after the tasks start: the scan is still owed") << true << true;
        QTest::newRow("stopped in order: the start scans nothing") << false << false;
    }

    void changeWhileDown()
    {
        QFETCH(bool, killed);
        QFETCH(bool, reload);
        QTemporaryDir kept;
        QVERIFY(kept.isValid());
        const QString folder = kept.path();
        const auto stop = qScopeGuard([this] { stopRoad(); });
        prepare(folder);
        if (QTest::currentTestFailed())
            return;
        runChild(folder, killed);
        if (QTest::currentTestFailed())
            return;

        // Changed on disk while the agent was down: no watcher saw it.
        QVERIFY(uncleanStopWrite(m_Root + QStringLiteral("/kept.txt"), "changed while the agent was down"));

        // The start the next time, with scans switched off in the settings
        // too; the Spaces are loaded by the start.
        m_Fixture.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fixture->isValid());
        QVERIFY(m_Fixture->isReopened());
        CKernel::sSettings()->setSetting(CSetting::SCAN_ENABLED, false);
        const int eventsBefore = uncleanStopOutgoing(m_SpaceID);
        QVERIFY(eventsBefore > 0);
        CLogCapture log;
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        bool reloadedOwesScan = false;
        m_Run->start(true, [&] {
            if (!reload)
                return;
            // The Space objects are made again from their rows.
            bool hasVirtualSpaces = false;
            m_Fixture->manager()->refreshSpacesFromDB(hasVirtualSpaces);
            const QSharedPointer<CSpace> reloaded = KM_GET_SPACE(m_Fixture->manager(), m_SpaceID, CSpace::LK_None);
            // And once more in place.
            reloadedOwesScan = reloaded && reloaded->hasUncleanStopScan() && reloaded->reinitFromDB()
                && reloaded->hasUncleanStopScan();
        });
        QCOMPARE(log.contains(QStringLiteral("Found an unclean stop: the Space scans fully")),
            killed);
        QCOMPARE(reloadedOwesScan, reload);
        const QList<quint32> ids = m_Fixture->manager()->getAllSpaceIDs().values();
        QCOMPARE(ids.size(), 1);
        m_Space = KM_GET_SPACE(m_Fixture->manager(), ids.first(), CSpace::LK_None);
        QVERIFY(m_Space);
        QVERIFY(!m_Space->hasScanOption(CSpace::SO_ScanOnStartUp));
        const quint32 spaceID = m_Space->getSpaceID();
        QCOMPARE(spaceID, m_SpaceID);
        if (killed) {
            QVERIFY(m_Run->settle([&] {
                return CLocalRoadRun::drained(*m_Space)
                    && uncleanStopVersions(spaceID, QStringLiteral("kept.txt"), true) == 2;
            }));
            QCOMPARE(m_Space->getLastScanJob().getType(), CScanJob::ST_Initial);
            QVERIFY(m_Space->isInitialScanned());
            QVERIFY(!m_Space->hasUncleanStopScan());
            // The change travels on as an event.
            QVERIFY(m_Run->settle([&] { return uncleanStopOutgoing(spaceID) > eventsBefore; }));
        } else {
            // The start asked for no scan: nothing is pending, nothing runs.
            QVERIFY(m_Space->getCurrentScanJob().isNull());
            QVERIFY(m_Space->getNextScanJob().isNull());
            QVERIFY(m_Run->settle([&] { return CLocalRoadRun::drained(*m_Space) && m_Run->quiet(); }));
            QVERIFY(m_Space->getLastScanJob().isNull());
            QCOMPARE(uncleanStopVersions(spaceID, QStringLiteral("kept.txt"), false), 1);
            QCOMPARE(uncleanStopOutgoing(spaceID), eventsBefore);
        }
        // The start's phase check runs once as the tasks start; on a loaded
        // machine it can come after the state above, and it must have run
        // before the stop below is watched for warnings.
        QVERIFY(m_Run->settle([&] { return log.contains(QStringLiteral("(P_ACTIVE")) && m_Run->quiet(); }));
        {
            // An orderly stop counts the waiting changes and removes the
            // marker, without a warning.
            const QString marker = QDir(CKernel::sSettings()->getDataPath().absolutePathAndName())
                                       .filePath(QStringLiteral("tasks-running"));
            QVERIFY(QFileInfo::exists(marker));
            CLogCapture stopLog;
            stopRoad();
            QVERIFY2(stopLog.withTag(QStringLiteral("[Warning]")).isEmpty(), qPrintable(stopLog.texts().join('\n')));
            QVERIFY2(!stopLog.contains(QStringLiteral("Kept the unclean-stop marker")), qPrintable(stopLog.texts().join('\n')));
            QVERIFY(!QFileInfo::exists(marker));
        }

        // That stop was orderly: the start after it finds no unclean stop.
        m_Fixture.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fixture->isValid());
        CKernel::sSettings()->setSetting(CSetting::SCAN_ENABLED, false);
        CLogCapture again;
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(true);
        QVERIFY(!again.contains(QStringLiteral("Found an unclean stop")));
        m_Space = KM_GET_SPACE(m_Fixture->manager(), spaceID, CSpace::LK_None);
        QVERIFY(m_Space);
        QVERIFY(!m_Space->hasUncleanStopScan());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
    }
};

KM_TEST_MAIN(TestUncleanStop)
#include "tst_uncleanstop.moc"
