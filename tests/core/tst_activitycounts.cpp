/*
 * Checks which log entries become due for notifications and e-mails, how they are marked as
 * processed in the database, and how the counts of new activities are made. Tests write rows to
 * the log table, load them into the data cache through the service, act on them, and compare the
 * cache, the flag bits, the signals and the recorded SQL statements. The service, its cache and
 * the settings are shared by the whole process, so they are reset before and after each test.
 * Direct use of the cache needs the service's mutex; the tests hold it in short scopes and call
 * the service's own methods without it.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBLogFlags.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/ActivityTextTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using Cache = CActivityDetailCache;

// 2026-03-01.
constexpr qint64 s_CountsDay = 2461101;

} // namespace

class TestActivityCounts : public QObject
{
    Q_OBJECT

private:
    // Created before the fixture and released after it; cleanup() undoes init() in reverse order.
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    unsigned int m_Space = 0;
    // Keeps the Space object referenced during a test, so cleanup() resets it before the fixture
    // goes.
    QSharedPointer<CSpace> m_SpacePtr;
    // The process-wide value found by init(), put back by cleanup().
    bool m_TasksMayStart = false;

    static CActivities *service() { return CActivities::instance(); }
    static CActivityDataCache *store() { return CActivities::instance()->getDataCache(); }

    // The arguments are bit masks of activity kinds: 0 chooses none, 4 files and versions, 63 all
    // six low bits. A failing QVERIFY leaves just this helper; the test is marked as failed, but
    // its caller runs on.
    static void setKinds(int desktop, int immediate, int daily)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NOTIFICATION_TYPES, desktop));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, immediate));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, daily));
    }

    // Returns the ID of the new log row; a 0 means failure, as selectionRule() checks. Flags given
    // here make an entry look as if it had been processed before.
    unsigned int addEntry(unsigned int spaceID, int type, qint64 day = s_CountsDay, unsigned int flags = 0)
    {
        return m_Fixture->db().addLog(spaceID,
            {{QStringLiteral("Type"), type}, {QStringLiteral("Date"), day}, {QStringLiteral("Flags"), flags}});
    }

    // The flag bits of interest (4, 8, 16) of an entry, read back.
    static unsigned int flagsOf(unsigned int logID)
    {
        unsigned int flags = 0;
        for (const unsigned int bit : {4u, 8u, 16u}) {
            // Asks the database for one bit at a time: one matching row means the bit is set.
            // Flags of 24 give 8 and 16, while 9 gives 8 because bit 1 is not asked for. An ID
            // without a row gives 0, just like an entry without flags.
            if (CDBFixture::count(QStringLiteral("tbl_log"),
                    QStringLiteral("ID = %1 AND Flags & %2 = %2").arg(logID).arg(bit)) == 1)
                flags |= bit;
        }
        return flags;
    }

    static QSet<unsigned int> cachedIDs(Cache::CacheFlag flag)
    {
        QSet<unsigned int> ids;
        // Taken here, so tests call this helper after their own lock has ended. It also keeps the
        // Space IDs valid between listing them and looking them up.
        QMutexLocker locker(service()->getMutex());
        for (const unsigned int spaceID : store()->getSpaceIDs()) {
            // LT_None is joined to the set of types so that entries held under it would be seen
            // too. The IDs of all cached Spaces are merged into one set.
            const QList<unsigned int> held = store()->find(spaceID)->getLogIDs(
                CDBLogType::s_AllLogTypes.toSet() + QSet<CDBLogType::LogType>{CDBLogType::LT_None}, flag);
            ids.unite(QSet<unsigned int>(held.begin(), held.end()));
        }
        return ids;
    }

private slots:
    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        // Read before it is changed in the next line; otherwise cleanup() would restore the test's
        // own value.
        m_TasksMayStart = CTask::getTasksMayStart();
        CTask::setTasksMayStart(true);
        m_Environment.reset(new CActivityTextEnvironment);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions docs;
        docs.name = QStringLiteral("Docs");
        // Everything logged counts as new.
        docs.columns.insert(QStringLiteral("LastViewTime"), 1.0);
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(docs);
        QVERIFY(space);
        m_Space = space->getSpaceID();
        m_SpacePtr = space;
        // Starts with no kind chosen, so a test turns on just those it is about.
        setKinds(0, 0, 0);
        // The total counts from the last view of all activities.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LAST_ACTIVITY_VIEW_TIME, 1));
        // The cache belongs to the service and outlives the fixture, so entries from an earlier
        // test must not remain in it.
        QMutexLocker locker(service()->getMutex());
        store()->clear();
    }

    void cleanup()
    {
        // Runs after failed tests as well, so a test that stopped halfway does not pass its
        // changed state on.
        CTask::setApplicationState(CTask::AppStateRunning);
        CTask::setTasksMayStart(m_TasksMayStart);
        {
            QMutexLocker locker(service()->getMutex());
            store()->clear();
        }
        CKernel::sSettings()->removeSetting(CSetting::NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::LAST_ACTIVITY_VIEW_TIME);
        // The Space reference goes first, then the fixture that made the Space, then the
        // environment.
        m_SpacePtr.reset();
        m_Fixture.reset();
        m_Environment.reset();
    }

    // ---- Selection and reading ---------------------------------------------

    void selectionRule_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<unsigned int>("flags");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("spaceZero");
        QTest::addColumn<bool>("due");
        // Immediate e-mails are chosen for files and versions (4) only.
        QTest::newRow("chosen type") << int(CDBLogType::LT_FileAdded) << 0u << false << false << true;
        QTest::newRow("type not chosen") << int(CDBLogType::LT_SpaceCommentCreated) << 0u << false << false << false;
        // Bit 8 marks an entry as done for immediate e-mails, bit 16 for daily ones. This test
        // asks for immediate ones, so 8 rules the entry out and 16 does not.
        QTest::newRow("already mailed") << int(CDBLogType::LT_FileAdded) << 8u << false << false << false;
        QTest::newRow("another kind's flag") << int(CDBLogType::LT_FileAdded) << 16u << false << false << true;
        QTest::newRow("Space not enabled") << int(CDBLogType::LT_FileAdded) << 0u << true << false << false;
        QTest::newRow("outside any Space") << int(CDBLogType::LT_FileAdded) << 0u << false << true << true;
    }

    void selectionRule()
    {
        QFETCH(int, type);
        QFETCH(unsigned int, flags);
        QFETCH(bool, archived);
        QFETCH(bool, spaceZero);
        QFETCH(bool, due);
        unsigned int spaceID = m_Space;
        // The Space of init() is enabled, so the archived case needs a second one. No row sets
        // both archived and spaceZero.
        if (archived) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Old");
            options.phase = CSpace::P_ARCHIVED;
            const QSharedPointer<CSpace> old = m_Fixture->addSpace(options);
            QVERIFY(old);
            spaceID = old->getSpaceID();
        }
        if (spaceZero)
            spaceID = 0;
        setKinds(0, 4, 0);
        const unsigned int id = addEntry(spaceID, type, s_CountsDay, flags);
        QVERIFY(id);
        // A refresh reads the notification-enabled Spaces and Space 0.
        service()->refreshCache({spaceID}, JulianDayRange(s_CountsDay, s_CountsDay));
        // The rule is checked twice: in the cache after the refresh, and in the rows the service
        // returns. An entry that is not due leaves no key for its Space in the map.
        QCOMPARE(cachedIDs(Cache::CF_ImmediateEmailNotifications).contains(id), due);
        const QMap<unsigned int, QList<CActivities::Row>> rows
            = service()->getImmediateEmailNotifications(CActivities::All, true);
        QCOMPARE(rows.contains(spaceID), due);
        if (due) {
            // The activity row, then its detail row.
            QCOMPARE(rows.value(spaceID).size(), 2);
            QCOMPARE(rows.value(spaceID).at(1).value(CActivities::AR_ActivityID).value<CActivityID>().getLogID(), id);
        }
    }

    // ---- Marking ----------------------------------------------------------------

    void markingByIDsInChunks()
    {
        setKinds(0, 63, 0);
        QList<unsigned int> ids;
        {
            // All 1200 inserts share one transaction, which is committed before the cache reads
            // the rows.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            // i % 3 spreads the entries over three days, 400 on each, so the range loaded below
            // covers them all.
            for (int i = 0; i < 1200; ++i)
                ids << addEntry(m_Space, CDBLogType::LT_FileAdded, s_CountsDay + i % 3);
            QVERIFY(guard.commit());
        }
        // Same Space and type but outside the loaded range, so it never enters the cache. It must
        // stay unmarked, which shows that marking goes by the cached IDs and not by type.
        const unsigned int other = addEntry(m_Space, CDBLogType::LT_FileAdded, s_CountsDay + 10);
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay + 2), true));
        QCOMPARE(cachedIDs(Cache::CF_ImmediateEmailNotifications).size(), 1200);

        // Started after the inserts, so the UPDATE statements it holds come from the marking
        // alone.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        service()->invalidateImmediateEmailNotificationsAndMarkAsProcessed(CActivities::FileAndVersionFilter);
        // 1200 IDs in three statements fit a chunk size from 400 to 599; chunks of 500, for
        // example, give 500, 500 and 200.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), 3);
        QVERIFY(cachedIDs(Cache::CF_ImmediateEmailNotifications).isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Flags & 8 = 8")), 1200);
        // The first, a middle and the last ID, so that a chunk lost at either end or between would
        // show.
        for (const unsigned int id : {ids.first(), ids.at(600), ids.last()})
            QCOMPARE(flagsOf(id), 8u);
        QCOMPARE(flagsOf(other), 0u);
    }

    void markingNothing()
    {
        setKinds(0, 63, 0);
        const unsigned int id = addEntry(m_Space, CDBLogType::LT_FileAdded);
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay), true));
        CDBStatementRecorder recorder;
        // Types 0: nothing at all.
        service()->invalidateImmediateEmailNotificationsAndMarkAsProcessed(CActivities::NoFilter);
        // Counts statements of every sort, so not even a read is allowed here; the daily case
        // below rules out just the updates.
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(cachedIDs(Cache::CF_ImmediateEmailNotifications), QSet<unsigned int>{id});
        // The daily kind's interval is (0, 0): nothing removed, nothing written.
        service()->invalidateDailyEmailNotificationsAndMarkAsProcessed(CActivities::All);
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
        QCOMPARE(flagsOf(id), 0u);
        // An empty set of types is refused.
        CLogCapture capture;
        {
            QMutexLocker locker(service()->getMutex());
            // Called on the cache directly with an empty set of types. The failed assertion is
            // logged and the entry keeps its flags.
            store()->invalidateAndSetLogFlagInDB(QSet<CDBLogType::LogType>(),
                Cache::CF_ImmediateEmailNotifications, CDBLogFlags::LF_ImmediateNotificationEmailSent, false);
        }
        QCOMPARE(capture.assertConditions(), QStringList{"!types.isEmpty()"});
        QCOMPARE(flagsOf(id), 0u);
    }

    void settingsChangeMarksByType_data()
    {
        QTest::addColumn<int>("immediateKinds");
        QTest::addColumn<bool>("marks");
        QTest::newRow("all chosen") << 63 << false;
        QTest::newRow("none chosen") << 0 << true;
    }

    void settingsChangeMarksByType()
    {
        QFETCH(int, immediateKinds);
        QFETCH(bool, marks);
        setKinds(0, 63, 0);
        const unsigned int file = addEntry(m_Space, CDBLogType::LT_FileAdded);
        const unsigned int comment = addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated);
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay), true));
        QCOMPARE(cachedIDs(Cache::CF_ImmediateEmailNotifications), (QSet<unsigned int>{file, comment}));
        // Changes the choice after both entries were cached, so checkNotifications() has to
        // compare the cache with the new setting.
        setKinds(0, immediateKinds, 0);
        CDBStatementRecorder recorder;
        // The second argument stands for immediate e-mails and the third for daily ones, in the
        // order used by setKinds().
        service()->checkNotifications(false, true, false);
        QCOMPARE(cachedIDs(Cache::CF_ImmediateEmailNotifications).isEmpty(), marks);
        QCOMPARE(flagsOf(file), marks ? 8u : 0u);
        QCOMPARE(flagsOf(comment), marks ? 8u : 0u);
        // Both entries are marked by a single statement, and an unchanged choice writes nothing.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), marks ? 1 : 0);
    }

    void categoryOffAndOnDoesNotBringEntriesBack()
    {
        setKinds(0, 0, 63);
        const unsigned int comment = addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated);
        const unsigned int file = addEntry(m_Space, CDBLogType::LT_FileAdded);
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay), true));
        // Clears the comment bits and leaves the other kinds chosen, so the comment loses its
        // place and the file keeps it.
        setKinds(0, 0, 63 & ~int(CActivities::CommentFilter));
        service()->checkNotifications(false, false, true);
        QCOMPARE(flagsOf(comment), 16u);
        QCOMPARE(flagsOf(file), 0u);
        setKinds(0, 0, 63);
        {
            QMutexLocker locker(service()->getMutex());
            // Emptied so that the next load has to read the flags from the database. The comment
            // now carries 16 and stays out, although its kind is chosen again.
            store()->clear();
        }
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay), true));
        QCOMPARE(cachedIDs(Cache::CF_DailyEmailNotifications), QSet<unsigned int>{file});
    }

    void settingsChangeBeforeLoginIsIgnored()
    {
        setKinds(0, 63, 0);
        const unsigned int file = addEntry(m_Space, CDBLogType::LT_FileAdded);
        QVERIFY(service()->updateCache({m_Space}, JulianDayRange(s_CountsDay, s_CountsDay), true));
        setKinds(0, 0, 0);
        // Stands for the time before login. The settings no longer choose the cached entry, so
        // without this block it would be due for marking.
        CTask::setTasksMayStart(false);
        QSignalSpy triggers(service(), &CActivities::triggerCheckRefresh);
        service()->onImmediateEmailNotificationSettingsChanged();
        QCOMPARE(triggers.count(), 0);
        // Delivers queued calls as well, so a delayed reaction to the change would show in the
        // flags.
        QCoreApplication::processEvents();
        QCOMPARE(flagsOf(file), 0u);
    }

    void initNotificationsSignalsTheUnion()
    {
        setKinds(4, 0, 8);
        addEntry(m_Space, CDBLogType::LT_FileAdded, s_CountsDay);
        addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated, s_CountsDay + 5);
        addEntry(m_Space, CDBLogType::LT_FileAdded, s_CountsDay + 2);
        QSignalSpy notifications(service(), &CActivities::newNotifications);
        // Desktop entries cover days 0 to 2 and the daily one day 5, counted from s_CountsDay. The
        // single signal carries the union, 0 to 5, while the cache keeps a separate interval for
        // each kind.
        service()->initNotifications({m_Space, 0});
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(notifications.first().first().value<JulianDayRange>(), JulianDayRange(s_CountsDay, s_CountsDay + 5));
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedInterval(Cache::CF_Notifications), JulianDayRange(s_CountsDay, s_CountsDay + 2));
        QCOMPARE(store()->getFetchedInterval(Cache::CF_DailyEmailNotifications),
            JulianDayRange(s_CountsDay + 5, s_CountsDay + 5));
    }

    // ---- Counting ---------------------------------------------------------

    void recountSignalsChangedTotalsOnly()
    {
        const QSharedPointer<CSpace> space = m_SpacePtr;
        QVERIFY(space);
        addEntry(m_Space, CDBLogType::LT_FileAdded);
        addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated);
        addEntry(m_Space, CDBLogType::LT_SpaceCommentDeleted);
        // A file comment is no Space comment.
        addEntry(m_Space, CDBLogType::LT_CommentCreated);
        QSignalSpy total(service(), &CActivities::newActivitiesCountChanged);
        {
            QMutexLocker locker(service()->getMutex());
            // All four entries are new activities. The created and the deleted Space comment both
            // count as comments, which gives 2; the file comment does not.
            store()->setNewActivitiesCounts({m_Space});
        }
        QCOMPARE(total.count(), 1);
        QCOMPARE(total.first().first().toUInt(), 4u);
        QCOMPARE(service()->newActivitiesCount(), 4u);
        QCOMPARE(service()->property("newActivitiesCount").toUInt(), 4u);
        QCOMPARE(space->getNewActivitiesCount(), 4u);
        QCOMPARE(space->getNewCommentsCount(), 2u);
        {
            QMutexLocker locker(service()->getMutex());
            // The same recount again: the total is still 4, so the signal count must stay at 1.
            store()->setNewActivitiesCounts({m_Space});
        }
        QCOMPARE(total.count(), 1);
    }

    // The user viewed the Space after its last comment: the counts are made
    // again and fall to 0, though nothing new arrived since.
    void viewedSpaceCountsFallToZero()
    {
        const QSharedPointer<CSpace> space = m_SpacePtr;
        QVERIFY(space);
        addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated);
        {
            QMutexLocker locker(service()->getMutex());
            store()->setNewActivitiesCounts({m_Space});
        }
        QCOMPARE(space->getNewCommentsCount(), 1u);
        QCOMPARE(space->getNewActivitiesCount(), 1u);
        QSignalSpy newActivities(space.data(), SIGNAL(doNewActivities(quint32)));
        // The view time is the midnight after the comment's day, so the comment now lies before
        // it.
        QVERIFY(space->setLastViewTime(QDateTime(QDate::fromJulianDay(s_CountsDay + 1), QTime(0, 0), Qt::UTC), true));
        // The recount is not finished when setLastViewTime() returns, so the event loop runs until
        // both counts are 0, for at most 60 seconds.
        QVERIFY(QTest::qWaitFor(
            [&space] { return space->getNewCommentsCount() == 0 && space->getNewActivitiesCount() == 0; }, 60000));
        // The view and each count that fell were announced.
        QCOMPARE(newActivities.count(), 3);
        // A later comment counts again.
        addEntry(m_Space, CDBLogType::LT_SpaceCommentCreated, s_CountsDay + 2);
        {
            QMutexLocker locker(service()->getMutex());
            store()->setNewActivitiesCounts({m_Space});
        }
        // Gives 1 and not 2: the new comment is dated after the view, while the first one stays
        // viewed.
        QCOMPARE(space->getNewCommentsCount(), 1u);
    }

    void unknownSpaceStopsTheRecount()
    {
        // The known Space has a new entry too, so a total made in spite of the unknown Space would
        // not be 0.
        addEntry(m_Space, CDBLogType::LT_FileAdded);
        // A Space row of another registration: the space manager does not
        // know it.
        CSpaceFixture::SpaceOptions foreign;
        foreign.name = QStringLiteral("Foreign");
        foreign.localMember = false;
        foreign.columns.insert(QStringLiteral("LastViewTime"), 1.0);
        foreign.columns.insert(QStringLiteral("RegistrationID"), m_Fixture->registrationID() + 100);
        const unsigned int unknown = m_Fixture->addSpaceRow(foreign);
        QVERIFY(unknown);
        // Makes sure of the premise: the row exists in the database, but the manager returns no
        // Space for its ID.
        QVERIFY(!KM_GET_SPACE(m_Fixture->manager(), unknown, CSpace::LK_None));
        addEntry(unknown, CDBLogType::LT_FileAdded);
        QSignalSpy total(service(), &CActivities::newActivitiesCountChanged);
        {
            QMutexLocker locker(service()->getMutex());
            store()->setNewActivitiesCounts({unknown});
        }
        QCOMPARE(total.count(), 0);
        QCOMPARE(service()->newActivitiesCount(), 0u);
    }
};

KM_TEST_MAIN(TestActivityCounts)
#include "tst_activitycounts.moc"
