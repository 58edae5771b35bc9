/*
 * Checks fromWindowsFileTime(), which turns a count of 100-nanosecond ticks into a local
 * QDateTime, or into a null one for times before 1970. The rows cover both sides of that limit,
 * the cut to whole milliseconds and the largest possible count.
 */
#include <QtTest>

#include "misc/WindowsFileTime.h"
#include "support/TestMain.h"

namespace {
// 1970-01-01T00:00:00Z in 100-nanosecond ticks since 1601-01-01.
constexpr quint64 kUnixEpochTicks = 116444736000000000ULL;
} // namespace

class tst_WindowsFileTime : public QObject
{
    Q_OBJECT

private slots:
    void converts_data()
    {
        QTest::addColumn<quint64>("ticks");
        QTest::addColumn<QDateTime>("expected"); // null: no date

        const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        QTest::newRow("zero") << quint64(0) << QDateTime();
        QTest::newRow("1601") << quint64(10000) << QDateTime();
        QTest::newRow("one millisecond before 1970") << kUnixEpochTicks - 10000 << QDateTime();
        QTest::newRow("one tick before 1970") << kUnixEpochTicks - 1 << QDateTime();
        QTest::newRow("1970") << kUnixEpochTicks << epoch;
        // One millisecond is 10000 ticks, and a begun one is cut off, so 9999 ticks still give the
        // epoch itself.
        QTest::newRow("9999 ticks after 1970") << kUnixEpochTicks + 9999 << epoch;
        QTest::newRow("one millisecond after 1970") << kUnixEpochTicks + 10000 << epoch.addMSecs(1);
        QTest::newRow("2020-01-01")
            << quint64(132223104000000000ULL) << QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
        // The last four digits, 1234 ticks, are less than a millisecond and are dropped, leaving
        // .789.
        QTest::newRow("2023-06-15 12:34:56.789 and some ticks")
            << quint64(133313060967891234ULL)
            << QDateTime(QDate(2023, 6, 15), QTime(12, 34, 56, 789), Qt::UTC);
    }

    void converts()
    {
        QFETCH(quint64, ticks);
        QFETCH(QDateTime, expected);

        const QDateTime time = fromWindowsFileTime(ticks);
        if (expected.isNull()) {
            QVERIFY(time.isNull());
            return;
        }
        QVERIFY(time.isValid());
        QCOMPARE(time.timeSpec(), Qt::LocalTime);
        // Compared as milliseconds since 1970, so the result does not depend on the machine's time
        // zone.
        QCOMPARE(time.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void largestTicksStayValid()
    {
        // The largest count is about 58,000 years after 1601, so a signed overflow would show as a
        // null or much earlier date.
        const QDateTime time = fromWindowsFileTime(std::numeric_limits<quint64>::max());
        QVERIFY(time.isValid());
        QVERIFY(time > QDateTime(QDate(30000, 1, 1), QTime(0, 0), Qt::UTC));
    }
};

KM_TEST_MAIN(tst_WindowsFileTime)
#include "tst_windowsfiletime.moc"
