/*
 * Exercises a cache of trash statuses per Space that reads the database only when the caller
 * allows it and forgets a status when the switchboard signals a change. Most tests build a cache
 * of their own over a fresh database; the last one uses the process-wide instance. The second
 * argument of getTrashStatus decides between loading and answering TS_Unknown.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>
#include <QThread>

#include "core/Task.h"
#include "core/TrashStatusCache.h"
#include "db/DBFlags.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A cache of the test's own, with the hub connections of the real one.
class CTrashStatusTestCache : public CTrashStatusCacheSingleton
{
};

void trashStatusAddEntry(
    CDBFixture &db, unsigned int spaceID, const QString &name, unsigned int flags)
{
    // A failed QVERIFY leaves this helper only. The test is marked as failed, but the caller runs
    // on.
    QVERIFY(db.addFile(spaceID, QStringLiteral("/"), name, {{"Flags", flags}}) != 0);
}

const unsigned int kTrashStatusVisibleTrashedFile = CDBFileFlag::Trashed | CDBFileFlag::Visible;
const unsigned int kTrashStatusHiddenTrashedFile = CDBFileFlag::Trashed;

} // namespace

class TestTrashStatusCache : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CDBFixture> m_Db;

private slots:
    void initTestCase() { resetTaskGates(); }

    void init()
    {
        // Asked for here, so that the worker thread of the last test is not the first to need the
        // hub.
        CSwitchBoard::instance();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // A test that fails while the state is Stopping returns early. Without this the later
        // tests would get TS_Unknown.
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void unknownWithoutLoad()
    {
        trashStatusAddEntry(*m_Db, 1, QStringLiteral("a"), kTrashStatusVisibleTrashedFile);
        CTrashStatusTestCache cache;
        // Created after the insert, so its count covers the reads of the cache alone.
        CDBStatementRecorder recorder;
        QCOMPARE(cache.getTrashStatus(1, false), int(CTrashStatusCache::TS_Unknown));
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_HasEntries));
        QCOMPARE(recorder.count(), 1);
        // Cached: asked again, nothing is read.
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_HasEntries));
        QCOMPARE(cache.getTrashStatus(1, false), int(CTrashStatusCache::TS_HasEntries));
        QCOMPARE(recorder.count(), 1);
    }

    void onlyHiddenEntriesCountAsEmpty()
    {
        trashStatusAddEntry(*m_Db, 1, QStringLiteral("hidden"), kTrashStatusHiddenTrashedFile);
        // Neither entry has both flags: one is trashed but hidden, the other visible but not
        // trashed.
        trashStatusAddEntry(*m_Db, 1, QStringLiteral("live"), CDBFileFlag::Visible);
        CTrashStatusTestCache cache;
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_Empty));
    }

    void changeForgetsOnlyThatSpace()
    {
        CTrashStatusTestCache cache;
        QSignalSpy changed(&cache, &CTrashStatusCache::trashStatusChanged);
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_Empty));
        QCOMPARE(cache.getTrashStatus(2, true), int(CTrashStatusCache::TS_Empty));
        trashStatusAddEntry(*m_Db, 1, QStringLiteral("a"), kTrashStatusVisibleTrashedFile);
        trashStatusAddEntry(*m_Db, 2, QStringLiteral("b"), kTrashStatusVisibleTrashedFile);

        emit CSwitchBoard::instance()->trashContentChanged(1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toUInt(), 1u);
        QCOMPARE(cache.getTrashStatus(1, false), int(CTrashStatusCache::TS_Unknown));
        // Space 2 has an entry by now, so the stale TS_Empty proves that its status was not
        // dropped along with that of Space 1.
        QCOMPARE(cache.getTrashStatus(2, false), int(CTrashStatusCache::TS_Empty));
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_HasEntries));

        emit CSwitchBoard::instance()->doSpaceModified(2);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(cache.getTrashStatus(1, false), int(CTrashStatusCache::TS_HasEntries));
        QCOMPARE(cache.getTrashStatus(2, true), int(CTrashStatusCache::TS_HasEntries));
    }

    void unknownWhileStopping()
    {
        trashStatusAddEntry(*m_Db, 1, QStringLiteral("a"), kTrashStatusVisibleTrashedFile);
        CTrashStatusTestCache cache;
        CTask::setApplicationState(CTask::AppStateStopping);
        QCOMPARE(cache.getTrashStatus(1, true), int(CTrashStatusCache::TS_Unknown));
        CTask::setApplicationState(CTask::AppStateRunning);
        // Nothing was cached meanwhile.
        QCOMPARE(cache.getTrashStatus(1, false), int(CTrashStatusCache::TS_Unknown));
    }

    // The process-wide cache, first asked for by a thread without an event
    // loop, still hears of changes.
    void createdOnAWorkerThread()
    {
        // Holds because the other tests use caches of their own and leave the shared one
        // uncreated.
        QVERIFY(!CTrashStatusCache::exists());
        CTrashStatusCache *cache = nullptr;
        std::unique_ptr<QThread> worker(
            QThread::create([&cache] { cache = CTrashStatusCache::instance(); }));
        worker->start();
        // Waiting for the end of the thread also makes the pointer it wrote readable here.
        QVERIFY(worker->wait(60000));
        QVERIFY(cache);
        // The worker is finished, so a queued signal to an object living there would not be
        // delivered.
        QCOMPARE(cache->thread(), QCoreApplication::instance()->thread());
        QCOMPARE(cache->getTrashStatus(4, true), int(CTrashStatusCache::TS_Empty));
        QSignalSpy changed(cache, &CTrashStatusCache::trashStatusChanged);
        emit CSwitchBoard::instance()->trashContentChanged(4);
        // Runs the event loop while it waits, so a queued delivery passes too.
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(cache->getTrashStatus(4, false), int(CTrashStatusCache::TS_Unknown));
    }
};

KM_TEST_MAIN(TestTrashStatusCache)
#include "tst_trashstatuscache.moc"
