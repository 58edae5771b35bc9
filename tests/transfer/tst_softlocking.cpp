#include <QtTest>

#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpacePrivate.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "support/FakeHostCalls.h"
#include "support/HostServerDouble.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/SoftLockingTask.h"
#include "support/TestMain.h"

namespace {

// Server calls that take the given time on the fake clock.
class CSoftLockingSlowCalls : public CFakeHostCalls
{
public:
    explicit CSoftLockingSlowCalls(CFakeClock *clock)
        : m_Clock(clock)
    {
    }
    bool hostTransferCall(const QString &call, const QVariantList &args, QVariant &out, ATransfer &result) override
    {
        m_Clock->advance(callMs);
        return CFakeHostCalls::hostTransferCall(call, args, out, result);
    }
    qint64 callMs = 0;

private:
    CFakeClock *m_Clock;
};

} // namespace

class TestSoftLocking : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CSoftLockingSlowCalls> m_Host;
    std::unique_ptr<CSoftLockingTask> m_Task;
    QSharedPointer<CSpace> m_Space;
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;
    CHostServerDouble m_Double;

    // The double's soft-lock records (kind 1) of a KMPv3 Space.
    QList<QVariantMap> softLockRecords(qint64 spid)
    {
        QList<QVariantMap> found;
        const QVariantList records = m_Double.kmpv3State()
                                         .value(QStringLiteral("spaces"))
                                         .toMap()
                                         .value(QString::number(spid))
                                         .toMap()
                                         .value(QStringLiteral("meta"))
                                         .toList();
        for (const QVariant &record : records) {
            if (record.toMap().value(QStringLiteral("mtyp")).toInt() == 1)
                found << record.toMap();
        }
        return found;
    }

    // One run on the test thread, as a task thread performs it.
    void run()
    {
        m_Task->prepareTask();
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        m_Task->performTask();
        m_Task->exitPerform();
    }

    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = m_Task->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    QStringList callNames() const { return m_Host->callNames(); }

    // The lock ID of the call (its arguments hold it as text).
    static bool callNamesLock(const CFakeHostCalls::Call &call, const QString &lockID)
    {
        for (const QVariant &arg : call.args) {
            if (arg.toString() == lockID)
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Host.reset(new CSoftLockingSlowCalls(m_Clock.get()));
        m_Space = m_Fixture->addSpace(QStringLiteral("Locked"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        CSpacePrivate &p = CSpaceTestAccess::data(*m_Space);
        p.m_KMPv3Compatible = true;
        p.m_ServerStatistics.setSetTime(1);
        CNetworkState *network = CNetworkState::instance();
        m_PreviousSyncState = network->getSyncState();
        network->setSyncState(CNetworkState::SS_On);
        QVERIFY(m_Space->isSoftLockingRunnable());
        m_Task.reset(new CSoftLockingTask(m_Space->getSpaceID()));
    }

    void cleanup()
    {
        if (m_Task)
            m_Task->unschedule();
        m_Task.reset();
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        CTask::setTasksMayStart(false);
        m_Space.clear();
        m_Host.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void nothingToDoWaitsTenMinutes()
    {
        run();
        QVERIFY(callNames().isEmpty());
        QCOMPARE(scheduledDelay(), qint64(600000));
    }

    // A task lock is created once (mode 0) and replaced afterwards (mode
    // 2); a file lock is always written in place. Every lock of a run gets
    // the sync time taken before the first write.
    void writesOwnLocks()
    {
        QVERIFY(m_Space->setTaskLock(QStringLiteral("trash")));
        QVERIFY(m_Space->setFileLock(QByteArray("file-1"), QByteArray("version-1")));
        const QString taskLock = m_Space->getTaskLock(QStringLiteral("trash")).getID();
        const QString fileLock = m_Space->getFileLock(QByteArray("file-1")).getID();
        QVERIFY(!taskLock.isEmpty());
        QVERIFY(!fileLock.isEmpty());
        const QDateTime start = m_Clock->now();
        m_Host->callMs = 1000;
        run();
        QStringList names = callNames();
        names.sort();
        QCOMPARE(names, (QStringList {QStringLiteral("newMeta"), QStringLiteral("putMeta")}));
        for (const CFakeHostCalls::Call &call : m_Host->journal())
            QCOMPARE(call.name, callNamesLock(call, taskLock) ? QStringLiteral("newMeta") : QStringLiteral("putMeta"));
        const CSoftLock task = m_Space->getSoftLock(taskLock);
        const CSoftLock file = m_Space->getSoftLock(fileLock);
        QVERIFY(task.isSynced());
        QVERIFY(file.isSynced());
        QCOMPARE(task.getMetaModified(), start);
        QCOMPARE(file.getMetaModified(), start);
        QCOMPARE(scheduledDelay(), qint64(600000));

        // Half an hour later both are written again, the task lock in place.
        m_Host->clearJournal();
        m_Clock->advance(1800 * 1000);
        run();
        QCOMPARE(callNames(), (QStringList {QStringLiteral("putMeta"), QStringLiteral("putMeta")}));
    }

    void failedDeleteRetries_data()
    {
        QTest::addColumn<qint64>("callMs");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("3 s") << qint64(3000) << qint64(20000);
        QTest::newRow("15 s") << qint64(15000) << qint64(30000);
    }

    // A failed delete is retried after twice its duration, at least 20 s;
    // the locks after it wait for that run.
    void failedDeleteRetries()
    {
        QFETCH(qint64, callMs);
        QFETCH(qint64, delay);
        QVERIFY(m_Space->setFileLock(QByteArray("file-1"), QByteArray("v")));
        QVERIFY(m_Space->setFileLock(QByteArray("file-2"), QByteArray("v")));
        run();
        QVERIFY(m_Space->deleteFileLock(QByteArray("file-1"), QByteArray("v")));
        QVERIFY(m_Space->deleteFileLock(QByteArray("file-2"), QByteArray("v")));
        m_Host->clearJournal();
        m_Host->queueFailure(QStringLiteral("delMeta"));
        m_Host->callMs = callMs;
        run();
        QCOMPARE(callNames(), QStringList {QStringLiteral("delMeta")});
        QCOMPARE(scheduledDelay(), delay);
        // The next run deletes both and drops them from the list.
        m_Host->clearJournal();
        m_Host->callMs = 0;
        run();
        QCOMPARE(callNames(), (QStringList {QStringLiteral("delMeta"), QStringLiteral("delMeta")}));
        QVERIFY(m_Space->getFileLock(QByteArray("file-1")).getID().isEmpty());
        QVERIFY(m_Space->getFileLock(QByteArray("file-2")).getID().isEmpty());
        QCOMPARE(scheduledDelay(), qint64(600000));
    }

    void failedWriteRetries()
    {
        QVERIFY(m_Space->setFileLock(QByteArray("file-1"), QByteArray("v")));
        m_Host->queueFailure(QStringLiteral("putMeta"));
        m_Host->callMs = 12000;
        run();
        QCOMPARE(scheduledDelay(), qint64(24000));
        QVERIFY(!m_Space->getFileLock(QByteArray("file-1")).isSynced());
    }

    // Sync off at the first check of a loop, or an application that stops:
    // nothing sent, nothing scheduled.
    void stoppedRunsScheduleNothing_data()
    {
        QTest::addColumn<bool>("stopping");
        QTest::newRow("sync off") << false;
        QTest::newRow("application stops") << true;
    }

    void stoppedRunsScheduleNothing()
    {
        QFETCH(bool, stopping);
        QVERIFY(m_Space->setFileLock(QByteArray("file-1"), QByteArray("v")));
        m_Task->unschedule();
        if (stopping)
            CTask::setApplicationState(CTask::AppStateStopping);
        else
            CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        run();
        resetTaskGates();
        QVERIFY(callNames().isEmpty());
        QCOMPARE(scheduledDelay(), qint64(-1));
    }

    // Through the real facade against the KMPv3 double: a file lock becomes
    // a kind-1 record holding the lock's XML encrypted with the Space key,
    // and its release deletes the record.
    void roundTripThroughTheHostServer()
    {
        // The real facade, and a clock the double's time check accepts.
        m_Host.reset();
        m_Task.reset();
        m_Clock.reset();
        m_Clock.reset(new CFakeClock(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.5")));
        const qint64 spid = 31;
        QVERIFY(m_Double.createSpace(spid, QStringLiteral("K31")));
        // A Host Server URL ("km2") of a host that speaks KMPv3 too.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Served");
        options.url = QStringLiteral("km2://%1:K31@127.0.0.1:%2/srv").arg(spid).arg(m_Double.port());
        options.hostServerVersion = QStringLiteral("3.7.5");
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        space->setKMPv3SpaceIsCompatible(true);
        QVERIFY(space->useKMPv3());
        QVERIFY(space->isSoftLockingRunnable());
        m_Task.reset(new CSoftLockingTask(space->getSpaceID()));

        QVERIFY(space->setFileLock(QByteArray("file-1"), QByteArray("version-1")));
        run();
        const CSoftLock lock = space->getFileLock(QByteArray("file-1"));
        QVERIFY(lock.isSynced());
        QList<QVariantMap> records = softLockRecords(spid);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value(QStringLiteral("gid")).toString(), lock.getID());
        QByteArray plain;
        QVERIFY(CSAESWrapper::decryptWithKey([] { return true; },
            QByteArray::fromBase64(records.first().value(QStringLiteral("data")).toByteArray()),
            space->getSpaceKeyBytes(), &plain));
        QCOMPARE(plain, lock.toXML());

        QVERIFY(space->deleteFileLock(QByteArray("file-1"), QByteArray("version-1")));
        run();
        QVERIFY(softLockRecords(spid).isEmpty());
        QVERIFY(space->getFileLock(QByteArray("file-1")).getID().isEmpty());
    }
};

KM_TEST_MAIN(TestSoftLocking)
#include "tst_softlocking.moc"
