#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <QDeadlineTimer>
#include <QThread>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "fs/FSVolumeInfo.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"
#include "sync/VersionCache.h"

namespace {

// Threads of a test, stopped and joined whenever the test leaves (also by a
// failed check). std::thread: its join is visible to the thread sanitizer,
// QThread's wait (a futex inside Qt) is not.
class SpaceLifetimeThreads
{
public:
    explicit SpaceLifetimeThreads(std::atomic<bool> &stop)
        : m_Stop(stop)
    {
    }
    ~SpaceLifetimeThreads() { joinAll(); }
    template<typename F>
    void start(F &&body)
    {
        m_Threads.emplace_back(std::forward<F>(body));
    }
    void joinAll()
    {
        m_Stop.store(true);
        for (std::thread &thread : m_Threads) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    std::atomic<bool> &m_Stop;
    std::vector<std::thread> m_Threads;
};

// How the main thread reloads the Space in the stress test.
enum SpaceLifetimeReload {
    SpaceLifetimeReinit = 0,
    // The end of a join from a snapshot (endSnapshotPhase).
    SpaceLifetimeJoinEnd = 1,
    // wipeOutSpace(), which empties the rows and reloads.
    SpaceLifetimeWipeOut = 2,
};

// What one reader thread saw.
struct SpaceLifetimeSeen {
    std::atomic<int> rounds {0};
    std::atomic<int> wrongNames {0};
    std::atomic<int> wrongDevices {0};
};

// A scanner's and an archiver's use of the Space: members, devices, the
// version cache, the GUI event manager and the volume information, each
// kept across rounds, so that the last round's objects are read after the
// main thread has reloaded the Space in between. An empty `localName`
// checks no name.
void spaceLifetimeReadRound(CSpace &space, const QString &localName, SpaceLifetimeSeen &seen,
    QSharedPointer<CSpaceUser> &keptUser, QSharedPointer<CUserDevice> &keptDevice,
    QSharedPointer<const CFSVolumeInfo> &keptVolume)
{
    // Read what the last round kept: the Space may have dropped it since.
    if (keptUser && !localName.isEmpty() && keptUser->getUserRegName() != localName)
        ++seen.wrongNames;
    if (keptDevice && keptDevice->getDeviceGlobalID().isEmpty())
        ++seen.wrongDevices;
    if (keptVolume)
        keptVolume->isValid();

    keptUser = space.getUser(space.getLocalUser());
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space.getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        for (const QSharedPointer<CUserDevice> &device : user->getDevices()) {
            if (device->getDeviceGlobalID().isEmpty())
                ++seen.wrongDevices;
        }
    }
    keptDevice = space.getLocalDevice();
    const QSharedPointer<CVersionCache> cache = space.getArchiveCache();
    cache->isOpen();
    const QSharedPointer<CGuiEventManager> events = space.getGuiEventManager();
    events->hasNext(CGuiEventManager::PS_Queued);
    keptVolume = space.getVolumeInfo();
    space.getSpaceRoot();
    space.getPhase();
    space.isSnapshotRequested();
    ++seen.rounds;
}

} // namespace

class TestSpaceLifetime : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Puts the Space back where the next reload of the kind starts from.
    bool prepareReload(CSpace &space, int reload)
    {
        const quint32 spaceID = space.getSpaceID();
        if (reload == SpaceLifetimeJoinEnd) {
            bool changed = false;
            return space.setPhase(CSpace::P_JOINING_FROM_SNAPSHOT, changed);
        }
        if (reload == SpaceLifetimeWipeOut) {
            // Back to active, so that the next wipe-out empties and reloads
            // again (the members it dropped stay gone).
            if (!CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_space SET Phase = %1 WHERE ID = %2")
                                       .arg(int(CSpace::P_ACTIVE))
                                       .arg(spaceID))
                     .execute())
                return false;
            return space.reinitFromDB();
        }
        return true;
    }

    bool reload(CSpace &space, int reload, const CDBSnapshot &snapshot)
    {
        switch (reload) {
        case SpaceLifetimeJoinEnd:
            return space.endSnapshotPhase(snapshot, true);
        case SpaceLifetimeWipeOut:
            return space.wipeOutSpace();
        default:
            return space.reinitFromDB();
        }
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup() { m_Fixture.reset(); }

    void reloadsUnderHolders_data()
    {
        QTest::addColumn<int>("reload");
        QTest::addColumn<int>("reloads");
        QTest::newRow("reinitFromDB") << int(SpaceLifetimeReinit) << 60;
        QTest::newRow("end of a join from a snapshot") << int(SpaceLifetimeJoinEnd) << 20;
        QTest::newRow("wipe-out") << int(SpaceLifetimeWipeOut) << 10;
    }

    // Two threads use the Space as the scanner and the archiver do, and
    // keep what they got across rounds, while the main thread reloads the
    // Space again and again. Under AddressSanitizer a member, device or
    // manager freed under a holder is a use after free; under
    // ThreadSanitizer a field read beside a reload without lock or atomic
    // is a race.
    void reloadsUnderHolders()
    {
        QFETCH(int, reload);
        QFETCH(int, reloads);
        CScopedTaskManager tasks;
        if (reload == SpaceLifetimeWipeOut)
            CRegServer::instance()->setDeviceWipedOut(true);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        CSpaceFixture::MemberOptions bobOptions;
        bobOptions.userName = QStringLiteral("bob");
        bobOptions.devices << CSpaceFixture::DeviceOptions() << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Fixture->addMember(spaceID, bobOptions).userID != 0);
        space->initVersionCache();
        m_Fixture->db().addSnapshot(spaceID, {{"SpaceLogPosition", QStringLiteral("7_300:12")}});
        bool ok = false;
        const QList<CDBSnapshot> snapshots = CDBSnapshot::getEntriesBySpaceID(spaceID, &ok);
        QVERIFY(ok && !snapshots.isEmpty());
        const CDBSnapshot snapshot = snapshots.first();
        // A wipe-out drops the members: any may then be read, by any name.
        const QString localName = reload == SpaceLifetimeWipeOut ? QString() : m_Fixture->userName();

        std::atomic<bool> stop {false};
        SpaceLifetimeSeen seen[2];
        SpaceLifetimeThreads readers(stop);
        for (SpaceLifetimeSeen &mine : seen) {
            readers.start([&space, &stop, &mine, localName] {
                QSharedPointer<CSpaceUser> keptUser;
                QSharedPointer<CUserDevice> keptDevice;
                QSharedPointer<const CFSVolumeInfo> keptVolume;
                while (!stop.load())
                    spaceLifetimeReadRound(*space, localName, mine, keptUser, keptDevice, keptVolume);
                CDBConnection::release();
            });
        }
        // Both readers are under way before the first reload.
        QVERIFY(waitUntil([&] { return seen[0].rounds.load() > 0 && seen[1].rounds.load() > 0; }, 60000));

        int failures = 0;
        int done = 0;
        QDeadlineTimer deadline(240000);
        // Reload at least as often as asked, and until each reader has
        // gone round a few times meanwhile.
        int readerRounds[2] = {seen[0].rounds.load(), seen[1].rounds.load()};
        while ((done < reloads || seen[0].rounds.load() < readerRounds[0] + 20
                   || seen[1].rounds.load() < readerRounds[1] + 20)
            && !deadline.hasExpired()) {
            if (!prepareReload(*space, reload) || !this->reload(*space, reload, snapshot))
                ++failures;
            ++done;
        }
        readers.joinAll();
        CRegServer::instance()->setDeviceWipedOut(false);

        QCOMPARE(failures, 0);
        QVERIFY(done >= reloads);
        for (const SpaceLifetimeSeen &mine : seen) {
            QCOMPARE(mine.wrongNames.load(), 0);
            QCOMPARE(mine.wrongDevices.load(), 0);
        }
        // The Space still answers as loaded.
        if (reload != SpaceLifetimeWipeOut)
            QCOMPARE(space->getUser(space->getLocalUser())->getUserRegName(), localName);
    }

    // A member or device kept by a caller stays the one it got: readable
    // after the Space replaced its members, and no longer the Space's.
    void keptMemberOutlivesTheReload()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const QSharedPointer<CSpaceUser> kept = space->getUser(space->getLocalUser());
        const QSharedPointer<CUserDevice> keptDevice = space->getLocalDevice();
        const QSharedPointer<CGuiEventManager> events = space->getGuiEventManager();
        QVERIFY(kept && keptDevice && events);
        QVERIFY(space->reinitFromDB());
        QCOMPARE(kept->getUserRegName(), m_Fixture->userName());
        QCOMPARE(keptDevice->getDeviceID(), space->getLocalDeviceID());
        QVERIFY(space->getUser(space->getLocalUser()) != kept);
        // The managers are the Space's for its whole life.
        QCOMPARE(space->getGuiEventManager(), events);
        // A manager kept by a caller outlives even the Space.
        const quint32 spaceID = space->getSpaceID();
        m_Fixture->manager()->removeSpace(spaceID);
        m_Fixture->manager()->removeDeletedSpace(spaceID);
        QWeakPointer<CSpace> gone = space;
        space.reset();
        QVERIFY(gone.isNull());
        QVERIFY(!events->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QCOMPARE(kept->getUserRegName(), m_Fixture->userName());
    }

    // The snapshot hand-shake, set on one thread and read on another, as the
    // log poller, the phase changes and the archiver do.
    void snapshotHandshakeAcrossThreads()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        std::atomic<int> requestedSignals {0};
        connect(space.data(), &CSpace::snapshotRequested, space.data(),
            [&](bool on) {
                if (on)
                    ++requestedSignals;
            },
            Qt::DirectConnection);
        constexpr int rounds = 200;
        std::atomic<bool> stop {false};
        std::atomic<int> reads {0};
        // Declared before the threads, so they outlive them.
        std::atomic<int> round {0};
        std::atomic<int> secondDone {0};
        SpaceLifetimeThreads threads(stop);
        threads.start([&] {
            while (!stop.load()) {
                space->isSnapshotRequested();
                space->isLogPollerReadyForSnapshot();
                space->isSnapshotInProgress();
                space->isCleanupBlobsRequested();
                space->isLogPollerReadyForCleanupBlobs();
                space->isRecoverPointInTimeSnapshotRequested();
                space->isLogPollerReadyForRecoverPointInTimeSnapshot();
                ++reads;
            }
        });
        // A second writer asks for the same snapshot in each round: one of
        // the two changes the flag and tells about it.
        threads.start([&] {
            for (int i = 0; i < rounds; ++i) {
                while (round.load() == i && !stop.load())
                    QThread::yieldCurrentThread();
                if (stop.load())
                    break;
                space->setSnapshotRequested(true);
                ++secondDone;
            }
        });
        for (int i = 0; i < rounds; ++i) {
            space->setSnapshotRequested(false);
            round.store(i + 1);
            space->setSnapshotRequested(true);
            space->setLogPollerReadyForSnapshot(true);
            space->setCleanupBlobsRequested(i % 2 == 0);
            space->setLogPollerReadyForCleanupBlobs(i % 2 == 0);
            QVERIFY(waitUntil([&] { return secondDone.load() == i + 1; }, 60000));
        }
        QVERIFY(waitUntil([&] { return reads.load() > 0; }, 60000));
        threads.joinAll();
        QCOMPARE(requestedSignals.load(), rounds);
        // Clearing a request clears the poller's readiness with it.
        space->setSnapshotRequested(false);
        QVERIFY(!space->isLogPollerReadyForSnapshot());
        space->setCleanupBlobsRequested(false);
        QVERIFY(!space->isLogPollerReadyForCleanupBlobs());
    }
};

KM_TEST_MAIN(TestSpaceLifetime)
#include "tst_spacelifetime.moc"
