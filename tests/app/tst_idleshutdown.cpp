#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app/IdleShutdownTask.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/CleanupArchiveTask.h"

namespace {

// Records the application's quits without ending anything: a quit posted
// while no event loop runs would be lost, so the tests watch a loop of their
// own that quit() ends.
class CQuitWatch
{
public:
    // Runs the pending events (queued calls, queued signals); true when they
    // quit the application.
    static bool processAndSeeQuit()
    {
        // Several rounds: a queued signal whose receiver is itself queued
        // needs more than one pass of posted events.
        int rounds = 10;
        QTimer stop;
        QObject::connect(&stop, &QTimer::timeout, [&rounds] {
            if (--rounds == 0)
                QCoreApplication::exit(7);
        });
        stop.start(0);
        return QCoreApplication::exec() == 0;
    }
};

} // namespace

class TestIdleShutdown : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CFakeClock *m_Clock = nullptr;
    CScopedTaskManager *m_Manager = nullptr;
    CIdleShutdownTask *m_Task = nullptr;
    bool m_SessionActive = false;

    // The delay of the next run the last perform asked for; 0 for none.
    qint64 nextDelay() const
    {
        const quint64 at = m_Task->getCurrentScheduleInfo().getExecTime();
        return at == 0 ? 0 : qint64(at) - m_Clock->currentMSecsSinceEpoch();
    }

    qint64 perform()
    {
        m_Task->unschedule();
        m_Task->performTask();
        return nextDelay();
    }

    void setTimeout(int seconds)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IDLE_SHUTDOWN_TIMEOUT, seconds));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        CIdleShutdownTask::setWebSessionsCheck([this] { return m_SessionActive; });
    }

    void init()
    {
        resetTaskGates();
        m_Clock = new CFakeClock();
        m_Manager = new CScopedTaskManager();
        m_Task = new CIdleShutdownTask();
        m_SessionActive = false;
        CIdleShutdownTask::cleanupTriggeredTime.store(0);
    }

    void cleanup()
    {
        delete m_Task;
        delete m_Manager;
        delete m_Clock;
        for (quint32 spaceID : CKernel::sSpaceManager()->getAllSpaceIDs())
            CKernel::sSpaceManager()->removeDeletedSpace(spaceID);
        CKernel::sSettings()->removeSetting(CSetting::IDLE_SHUTDOWN_TIMEOUT);
    }

    void identity()
    {
        QCOMPARE(m_Task->getTaskName(), QStringLiteral("IdleShutdownTask"));
        QCOMPARE(int(m_Task->getTaskType()), 29);
    }

    // The default timeout: one run, and no further one.
    void timeoutZeroStops()
    {
        QCOMPARE(perform(), qint64(0));
        QVERIFY(!CQuitWatch::processAndSeeQuit());
    }

    // 10 s counts as 30 for the idle period: t + 1 s first, then t / 5,
    // then the clean-up, and the quit when it reports completion.
    void idlePeriodThenCleanupQuits()
    {
        setTimeout(10);
        QCOMPARE(perform(), qint64(31000));
        QVERIFY(m_Task->idleStart().isValid());
        m_Clock->advance(29000);
        QCOMPARE(perform(), qint64(6000));
        m_Clock->advance(1000);
        QSignalSpy finished(CSwitchBoard::instance(), SIGNAL(userRequestedCleanupFinished()));
        QCOMPARE(perform(), qint64(60000));
        QCOMPARE(CIdleShutdownTask::cleanupTriggeredTime.load(), m_Clock->currentMSecsSinceEpoch());
        QVERIFY(m_Task->isCleanupConnected());
        // The whole clean-up is asked for, at once.
        CCleanupArchiveTask *cleanupTask = CKernel::sArchiveManager()->getCleanupTask();
        QCOMPARE(cleanupTask->getCurrentScheduleInfo().getQueue(), (*m_Manager)->asapQ());
        QVERIFY(cleanupTask->isUserRequested());
        QVERIFY(cleanupTask->isCleanupImportData());
        QVERIFY(cleanupTask->isCleanupExportData());
        QVERIFY(!CQuitWatch::processAndSeeQuit());
        // Its run reports completion (queued): the agent quits, once. The
        // run reads the package rows: a database of this test's own.
        {
            CDBFixture db;
            QVERIFY(db.isValid());
            cleanupTask->unschedule();
            cleanupTask->prepareTask();
            {
                const QSharedPointer<CTaskReference> reference = cleanupTask->enterPerform();
                cleanupTask->performTask();
                cleanupTask->exitPerform();
            }
        }
        QVERIFY(CQuitWatch::processAndSeeQuit());
        QCOMPARE(finished.count(), 1);
        QVERIFY(!m_Task->isCleanupConnected());
        emit CSwitchBoard::instance()->userRequestedCleanupFinished();
        QVERIFY(!CQuitWatch::processAndSeeQuit());
    }

    // Without the completion, the first run after 300 s quits.
    void cleanupGraceExpires()
    {
        setTimeout(30);
        perform();
        m_Clock->advance(30000);
        CLogCapture log;
        QCOMPARE(perform(), qint64(60000));
        // Swallow the completion of this clean-up, as if it hung.
        QObject::disconnect(CSwitchBoard::instance(), SIGNAL(userRequestedCleanupFinished()), nullptr, nullptr);
        QVERIFY(!CQuitWatch::processAndSeeQuit());
        m_Clock->advance(300000);
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(!CQuitWatch::processAndSeeQuit());
        m_Clock->advance(1);
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(log.contains(QStringLiteral("shutting down kavrimond.")));
        QVERIFY(CQuitWatch::processAndSeeQuit());
    }

    void busy_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<QString>("table"); // with a row of Space 21; empty for none
        QTest::newRow("web session") << true << QString();
        QTest::newRow("outgoing event") << false << "tbl_eventout";
        QTest::newRow("upload") << false << "tbl_transferout";
    }

    // Activity resets the idle start at every run, which then comes every
    // 60 s.
    void busy()
    {
        QFETCH(bool, session);
        QFETCH(QString, table);
        CDBTestDatabase db;
        for (const char *name : {"tbl_eventout", "tbl_transferout"}) {
            QVERIFY(CDBTestDatabase::exec(
                QStringLiteral("CREATE TABLE %1 (ID INTEGER PRIMARY KEY, SpaceID INTEGER)").arg(QLatin1String(name))));
        }
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO tbl_eventout (SpaceID) VALUES (99)")));
        if (!table.isEmpty())
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO %1 (SpaceID) VALUES (21)").arg(table)));
        for (quint32 id : {21u, 22u}) {
            QSharedPointer<CSpace> space(new CSpace(id));
            space->setEnabled(true);
            CKernel::sSpaceManager()->addSpaceForTesting(space);
        }
        setTimeout(30);
        m_SessionActive = session;
        CLogCapture log;
        for (int run = 0; run < 3; ++run) {
            QCOMPARE(perform(), qint64(60000));
            QVERIFY(!m_Task->idleStart().isValid());
            m_Clock->advance(60000);
        }
        QCOMPARE(log.contains(QStringLiteral("outgoing event/transfer count not zero (21, 22)")),
            !table.isEmpty());
        m_SessionActive = false;
        CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_eventout WHERE SpaceID = 21"));
        CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_transferout WHERE SpaceID = 21"));
        QCOMPARE(perform(), qint64(31000));
    }

    // A Space that is not ready to send is named in a warning and not asked
    // about, whatever rows it has; a deleted one is skipped quietly.
    void spacesNotReady()
    {
        CDBTestDatabase db;
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TABLE tbl_eventout (ID INTEGER PRIMARY KEY, SpaceID INTEGER)")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO tbl_eventout (SpaceID) VALUES (11)")));
        setTimeout(30);
        QSharedPointer<CSpace> disabled(new CSpace(11));
        disabled->setEnabled(false);
        QSharedPointer<CSpace> recovering(new CSpace(12));
        recovering->setEnabled(true);
        CSpaceTestAccess::data(*recovering).m_Phase = CSpace::P_RECOVERING;
        QSharedPointer<CSpace> deleted(new CSpace(13));
        deleted->setEnabled(false);
        bool statusChanged = false;
        bool fetchStatistics = false;
        deleted->setSpaceStatus(false, ATransfer::SpaceDeletedOnServer, CSpace::SST_HostServer, CSpace::E_PollOffline,
            statusChanged, fetchStatistics);
        QVERIFY(statusChanged);
        for (const auto &space : {disabled, recovering, deleted})
            CKernel::sSpaceManager()->addSpaceForTesting(space);
        CLogCapture log;
        QCOMPARE(perform(), qint64(31000));
        QStringList warnings;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]")))
            warnings << entry.text.trimmed();
        QCOMPARE(warnings, QStringList({QStringLiteral("11"), QStringLiteral("12")}));
    }

    // The clean-up's quit is a one-shot that ends with the idle period: a
    // clean-up the user asks for afterwards does not end the agent, and a
    // later idle period quits after the grace time without a new clean-up.
    void cleanupConnectionEndsWithIdlePeriod()
    {
        setTimeout(30);
        perform();
        m_Clock->advance(30000);
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(m_Task->isCleanupConnected());
        // Someone opens the web GUI before the clean-up reports back.
        m_SessionActive = true;
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(!m_Task->isCleanupConnected());
        QVERIFY(!CQuitWatch::processAndSeeQuit());
        emit CSwitchBoard::instance()->userRequestedCleanupFinished();
        QVERIFY(!CQuitWatch::processAndSeeQuit());

        const qint64 triggered = CIdleShutdownTask::cleanupTriggeredTime.load();
        m_SessionActive = false;
        m_Clock->advance(60000);
        QCOMPARE(perform(), qint64(31000));
        m_Clock->advance(30000);
        QSignalSpy finished(CSwitchBoard::instance(), SIGNAL(userRequestedCleanupFinished()));
        CLogCapture log;
        // 90 s after the clean-up began: no new clean-up, no quit yet.
        QCOMPARE(perform(), qint64(60000));
        QCOMPARE(CIdleShutdownTask::cleanupTriggeredTime.load(), triggered);
        QVERIFY(!m_Task->isCleanupConnected());
        QVERIFY(!CQuitWatch::processAndSeeQuit());
        QCOMPARE(finished.count(), 0);
        m_Clock->advance(210000);
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(!log.contains(QStringLiteral("shutting down kavrimond.")));
        m_Clock->advance(1000);
        QCOMPARE(perform(), qint64(60000));
        QVERIFY(log.contains(QStringLiteral("shutting down kavrimond.")));
        QVERIFY(CQuitWatch::processAndSeeQuit());
    }
};

KM_TEST_MAIN(TestIdleShutdown)

#include "tst_idleshutdown.moc"
