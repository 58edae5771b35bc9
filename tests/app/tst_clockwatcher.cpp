#include <QSignalSpy>
#include <QtTest>

#include "app/ApplicationEventFilter.h"
#include "core/SwitchBoard.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// The zone half of the clock seam; the instant comes from the fake CClock.
class CZonedPrivate : public KMApplicationEventFilterPrivate
{
public:
    explicit CZonedPrivate(const QTimeZone &zone)
        : m_Zone(zone)
    {
    }
    QTimeZone localTimeZone() const override { return m_Zone; }
    QTimeZone m_Zone;
};

qint64 msecsAt(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    return QDateTime(date, time, zone).toMSecsSinceEpoch();
}

} // namespace

// The clock watcher with a fake clock and a settable zone: every tick is
// driven by hand, nothing waits for the real timers.
class TestClockWatcher : public QObject
{
    Q_OBJECT

private:
    const QTimeZone m_Berlin {QByteArray("Europe/Berlin")};
    const QTimeZone m_Tokyo {QByteArray("Asia/Tokyo")};

private slots:
    void init() { KMApplicationEventFilterPrivate::resetReferenceForTesting(); }

    void firstCheckOnlySetsTheReference()
    {
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(12, 0), m_Berlin));
        // The constructor runs the first check: it must report nothing even
        // though no earlier reference exists.
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        QSignalSpy jumps(&watcher, &KMApplicationEventFilter::systemTimeChanged);
        QSignalSpy dates(&watcher, &KMApplicationEventFilter::currentDateChanged);
        QVERIFY(jumps.isEmpty());
        QVERIFY(watcher.d_func()->m_ClockTimer.isActive());
        QCOMPARE(watcher.d_func()->m_ClockTimer.interval(), 60000);
        QVERIFY(watcher.d_func()->m_DayTimer.isActive());
        QVERIFY(watcher.d_func()->m_DayTimer.isSingleShot());
        QCOMPARE(watcher.d_func()->m_DayTimer.timerType(), Qt::VeryCoarseTimer);
        QCOMPARE(watcher.d_func()->m_DayTimer.interval(), 12 * 3600 * 1000);

        // A regular tick afterwards is no jump.
        clock.advance(60000);
        watcher.d_func()->checkSystemTime();
        QVERIFY(jumps.isEmpty());
        QVERIFY(dates.isEmpty());
    }

    void tickLateness_data()
    {
        QTest::addColumn<qint64>("step");
        QTest::addColumn<bool>("jump");
        QTest::newRow("on time") << qint64(60000) << false;
        QTest::newRow("3999 ms late") << qint64(63999) << false;
        QTest::newRow("4000 ms late") << qint64(64000) << false;
        QTest::newRow("4001 ms late") << qint64(64001) << true;
        QTest::newRow("3999 ms early") << qint64(56001) << false;
        QTest::newRow("4001 ms early") << qint64(55999) << true;
        QTest::newRow("clock set 10 minutes ahead") << qint64(660000) << true;
    }

    void tickLateness()
    {
        QFETCH(qint64, step);
        QFETCH(bool, jump);
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(12, 0), m_Berlin));
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        QSignalSpy jumps(&watcher, &KMApplicationEventFilter::systemTimeChanged);
        QSignalSpy zones(&watcher, &KMApplicationEventFilter::timeZoneChanged);
        QSignalSpy dates(&watcher, &KMApplicationEventFilter::currentDateChanged);
        clock.advance(step);
        watcher.d_func()->checkSystemTime();
        QCOMPARE(jumps.count(), jump ? 1 : 0);
        QVERIFY(zones.isEmpty());
        QVERIFY(dates.isEmpty());
    }

    void jumpAcrossMidnightReportsTheDate()
    {
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(23, 55), m_Berlin));
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        QSignalSpy jumps(&watcher, &KMApplicationEventFilter::systemTimeChanged);
        QSignalSpy dates(&watcher, &KMApplicationEventFilter::currentDateChanged);
        clock.advance(10 * 60000);
        watcher.d_func()->checkSystemTime();
        QCOMPARE(jumps.count(), 1);
        QCOMPARE(dates.count(), 1);
        QCOMPARE(dates.at(0).at(0).toDate(), QDate(2030, 3, 10));
        QCOMPARE(watcher.d_func()->m_CurrentDate, QDate(2030, 3, 11));
        // Armed for the next midnight, 23 h 55 min away.
        QCOMPARE(watcher.d_func()->m_DayTimer.interval(), (23 * 60 + 55) * 60000);
    }

    void midnightGivesYesterdayOnce()
    {
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(23, 59, 59, 500), m_Berlin));
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        KMApplicationEventFilterPrivate *d = watcher.d_func();
        QCOMPARE(d->m_DayTimer.interval(), 500);
        QSignalSpy dates(&watcher, &KMApplicationEventFilter::currentDateChanged);
        QSignalSpy jumps(&watcher, &KMApplicationEventFilter::systemTimeChanged);

        // The single-shot day timer fired: it is no longer active.
        clock.advance(500);
        d->m_DayTimer.stop();
        d->checkDateChange();
        QCOMPARE(dates.count(), 1);
        QCOMPARE(dates.at(0).at(0).toDate(), QDate(2030, 3, 10));
        QVERIFY(d->m_DayTimer.isActive());
        QCOMPARE(d->m_DayTimer.interval(), 24 * 3600 * 1000);

        // A second check on the same day reports nothing more.
        clock.advance(1000);
        d->checkDateChange();
        QCOMPARE(dates.count(), 1);
        QVERIFY(jumps.isEmpty());
    }

    void dayTimerFollowsDaylightSaving()
    {
        // The night the clocks go forward in Berlin lasts 23 hours.
        CFakeClock clock(msecsAt(QDate(2030, 3, 31), QTime(0, 0), m_Berlin));
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        QCOMPARE(watcher.d_func()->m_DayTimer.interval(), 23 * 3600 * 1000);
    }

    void zoneChangeWaitsForTheNextJump()
    {
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(10, 0), m_Berlin));
        auto *d = new CZonedPrivate(m_Berlin);
        KMApplicationEventFilter watcher(*d);
        QSignalSpy zones(&watcher, &KMApplicationEventFilter::timeZoneChanged);
        QSignalSpy jumps(&watcher, &KMApplicationEventFilter::systemTimeChanged);
        QSignalSpy dates(&watcher, &KMApplicationEventFilter::currentDateChanged);

        // The zone changes, the milliseconds run on: a regular tick says nothing.
        d->m_Zone = m_Tokyo;
        clock.advance(60000);
        d->checkSystemTime();
        QVERIFY(zones.isEmpty());
        QVERIFY(jumps.isEmpty());

        // The next jump reports the zone before the jump itself.
        QList<QByteArray> order;
        connect(&watcher, &KMApplicationEventFilter::timeZoneChanged, this,
                [&order] { order << "zone"; });
        connect(&watcher, &KMApplicationEventFilter::systemTimeChanged, this,
                [&order] { order << "time"; });
        clock.advance(120000);
        d->checkSystemTime();
        QCOMPARE(zones.count(), 1);
        QCOMPARE(jumps.count(), 1);
        QCOMPARE(order, (QList<QByteArray> {"zone", "time"}));
        // 10:03 in Berlin is 18:03 in Tokyo, still the same date.
        QVERIFY(dates.isEmpty());

        // The recorded zone stays that of construction: every later jump says it again.
        clock.advance(600000);
        d->checkSystemTime();
        QCOMPARE(zones.count(), 2);
    }

    void signalsReachTheSwitchBoard()
    {
        CFakeClock clock(msecsAt(QDate(2030, 3, 10), QTime(23, 59), m_Berlin));
        // Relays the earlier cases left queued arrive first.
        QCoreApplication::sendPostedEvents();
        KMApplicationEventFilter watcher(*new CZonedPrivate(m_Berlin));
        QSignalSpy jumps(CSwitchBoard::instance(), &CSwitchBoard::systemTimeChanged);
        QSignalSpy dates(CSwitchBoard::instance(), &CSwitchBoard::currentDateChanged);
        clock.advance(3600000);
        watcher.d_func()->checkSystemTime();
        // Queued: nothing has arrived before the event loop runs.
        QVERIFY(jumps.isEmpty());
        QVERIFY(jumps.wait(60000));
        QTRY_COMPARE_WITH_TIMEOUT(dates.count(), 1, 60000);
        QCOMPARE(dates.at(0).at(0).toDate(), QDate(2030, 3, 10));
    }

    void uninstallStopsTheTimers()
    {
        CFakeClock clock;
        KMApplicationEventFilter watcher;
        watcher.install();
        QVERIFY(!watcher.eventFilter(&watcher, nullptr));
        QVERIFY(!watcher.nativeEventFilter("xcb_generic_event_t", nullptr, nullptr));
        watcher.uninstall();
        QVERIFY(!watcher.d_func()->m_ClockTimer.isActive());
        QVERIFY(!watcher.d_func()->m_DayTimer.isActive());
    }
};

KM_TEST_MAIN(TestClockWatcher)
#include "tst_clockwatcher.moc"
