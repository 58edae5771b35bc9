/*
 * Checks the text helpers in CDateTimeHelper and the conversions in CQDateTimeConverter between
 * QDateTime and milliseconds since 1970. Qt Test runs the private slots of the class; a slot
 * ending in _data fills a table first, and the slot of the same name then runs once per row. The
 * helper keeps a static locale override and static caches that outlive a single test, so tests
 * needing known texts hold a CLocaleGuard, which resets both on entry and exit. The default
 * QLocale is set once before the tests and governs digit grouping in translated numbers. Asserts
 * are expected to be logged and to let the call return, which is why a log capture can count them.
 */
#include <QDateTime>
#include <QLocale>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include "misc/DateTimeHelper.h"
#include "misc/QDateTimeConverter.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// QTest::addColumn and QFETCH move values through Qt's metatype system, so a type used as a column
// has to be declared here, outside any namespace, before the tables use it.
Q_DECLARE_METATYPE(QLocale::FormatType)
Q_DECLARE_METATYPE(CQDateTimeConverter::AllowZero)

namespace {
// Records each lookup and then declines it, so that displayed texts stay those of the source code
// while a test can see which context, source text and plural count were asked for.
class CRecordingTranslator : public QTranslator
{
public:
    // Mutable because translate() is const in QTranslator but has to add to the list. The count is
    // -1 when the caller gives no plural number.
    mutable QList<QPair<QString, int>> requests; // context + source, plural count

    // A QTranslator with no loaded file reports itself empty, and installTranslator() returns
    // false for an empty one. Returning false here makes the installation succeed.
    bool isEmpty() const override { return false; }
    QString translate(
        const char *context, const char *sourceText, const char *, int n) const override
    {
        requests.append({QString::fromLatin1(context) + "|" + QString::fromLatin1(sourceText), n});
        // A null string means "no translation", so Qt goes on to other translators and finally
        // falls back to the source text.
        return QString();
    }
};

// Format strings come from a fixed locale while it lives, starting from empty caches.
class CLocaleGuard
{
public:
    // Takes the address of the locale, so pass an object that outlives the guard, not a temporary.
    // The caches are cleared as well because cached formats would otherwise hide the new locale.
    explicit CLocaleGuard(const QLocale &locale)
    {
        CDateTimeHelper::setLocaleForTesting(&locale);
        CDateTimeHelper::clearCachesForTesting();
    }
    // A null pointer returns the helper to the system locale. Clearing the caches keeps texts of
    // the fixed locale from leaking into the next test; this also runs when a failed check returns
    // early from the test.
    ~CLocaleGuard()
    {
        CDateTimeHelper::setLocaleForTesting(nullptr);
        CDateTimeHelper::clearCachesForTesting();
    }
};

// Locales with static lifetime, so their addresses stay usable for as long as a test has them set.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);
} // namespace

class TestDateTime : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. The grouping in "12,000 month(s)" depends on this default
    // locale, which is separate from the locale override that CLocaleGuard sets.
    void initTestCase() { QLocale::setDefault(kEnglish); }

    // The expected key is format * 4 + seconds * 2 + milliseconds, with LongFormat 0, ShortFormat
    // 1 and NarrowFormat 2. Short with seconds gives 1 * 4 + 2 = 6; narrow with both gives 2 * 4 +
    // 2 + 1 = 11. Keys therefore run from 0 to 11 without collisions.
    void formatKey_data()
    {
        QTest::addColumn<QLocale::FormatType>("format");
        QTest::addColumn<bool>("seconds");
        QTest::addColumn<bool>("milliseconds");
        QTest::addColumn<int>("key");
        QTest::newRow("long plain") << QLocale::LongFormat << false << false << 0;
        QTest::newRow("long ms") << QLocale::LongFormat << false << true << 1;
        QTest::newRow("long s") << QLocale::LongFormat << true << false << 2;
        QTest::newRow("short s") << QLocale::ShortFormat << true << false << 6;
        QTest::newRow("short s ms") << QLocale::ShortFormat << true << true << 7;
        QTest::newRow("narrow plain") << QLocale::NarrowFormat << false << false << 8;
        QTest::newRow("narrow s ms") << QLocale::NarrowFormat << true << true << 11;
    }

    void formatKey()
    {
        QFETCH(QLocale::FormatType, format);
        QFETCH(bool, seconds);
        QFETCH(bool, milliseconds);
        QTEST(CDateTimeHelper::keyForFormat(format, seconds, milliseconds), "key");
    }

    // A removed field takes the separator in front of it along: dropping both from "h:mm:ss.zzz t"
    // leaves "h:mm t", with the time zone part intact. The two flags act independently, so keeping
    // milliseconds alone joins them to the minutes as "h:mm.zzz t".
    void stripping_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("seconds");
        QTest::addColumn<bool>("milliseconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both off") << "h:mm:ss.zzz t" << false << false << "h:mm t";
        QTest::newRow("keep seconds") << "h:mm:ss.zzz t" << true << false << "h:mm:ss t";
        QTest::newRow("keep milliseconds") << "h:mm:ss.zzz t" << false << true << "h:mm.zzz t";
        QTest::newRow("keep both") << "h:mm:ss.zzz t" << true << true << "h:mm:ss.zzz t";
        QTest::newRow("colon milliseconds") << "HH:mm:ss:zzz" << false << false << "HH:mm";
        QTest::newRow("single s and z") << "m:s.z" << false << false << "m";
        // A date format has no second or millisecond field and must pass through unchanged,
        // including its commas and spaces.
        QTest::newRow("date untouched")
            << "dddd, MMMM d, yyyy" << false << false << "dddd, MMMM d, yyyy";
    }

    void stripping()
    {
        QFETCH(QString, format);
        QFETCH(bool, seconds);
        QFETCH(bool, milliseconds);
        QTEST(CDateTimeHelper::removeSecondsAndMilliseconds(format, seconds, milliseconds),
            "expected");
    }

    // Follows formats from the locale through stripping. The English long time format has seconds
    // but no milliseconds, so asking for seconds only returns it unchanged, and asking for neither
    // gives "h:mm AP t". The combined format is the date format, one space, then the time format.
    void formatsFromLocale()
    {
        CLocaleGuard guard(kEnglish);
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::LongFormat, true, false),
            kEnglish.timeFormat(QLocale::LongFormat));
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::LongFormat, false, false),
            QStringLiteral("h:mm AP t"));
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::ShortFormat, false, false),
            QStringLiteral("h:mm AP"));
        QCOMPARE(CDateTimeHelper::getDateFormatString(QLocale::ShortFormat, false, false),
            QStringLiteral("M/d/yy"));
        QCOMPARE(CDateTimeHelper::getDateTimeFormatString(QLocale::LongFormat, false, false),
            QStringLiteral("dddd, MMMM d, yyyy h:mm AP t"));
        QCOMPARE(CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, false, false),
            QStringLiteral("M/d/yy h:mm AP"));
    }

    // Holds no CLocaleGuard, since the point is the helper's behaviour without an override. With
    // both flags on nothing is stripped, so the result must equal the system locale's own format.
    void systemLocaleByDefault()
    {
        CDateTimeHelper::clearCachesForTesting();
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::LongFormat, true, true),
            QLocale::system().timeFormat(QLocale::LongFormat));
        QCOMPARE(CDateTimeHelper::getDateFormatString(QLocale::NarrowFormat, true, true),
            QLocale::system().dateFormat(QLocale::NarrowFormat));
    }

    // Pins down that changing the locale alone does not refresh cached results. Formats and minute
    // texts requested under English stay English until the caches are cleared; callers that need
    // the new locale have to clear them.
    void cacheSurvivesLocaleChange()
    {
        CLocaleGuard guard(kEnglish);
        const QString time = CDateTimeHelper::getTimeFormatString(QLocale::LongFormat, true, false);
        const QString date
            = CDateTimeHelper::getDateFormatString(QLocale::LongFormat, false, false);
        const QString dateTime
            = CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, false, false);
        const QString minuteText = CDateTimeHelper::timeToGuiString(QTime(14, 5));
        QCOMPARE(minuteText, QStringLiteral("2:05 PM"));

        // Switches the locale directly instead of through a second guard, because a guard would
        // also clear the caches this test is about.
        CDateTimeHelper::setLocaleForTesting(&kGerman);
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::LongFormat, true, false), time);
        QCOMPARE(CDateTimeHelper::getDateFormatString(QLocale::LongFormat, false, false), date);
        QCOMPARE(
            CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, false, false), dateTime);
        // Same minute as before but 30 seconds later: the text must be the one produced for 14:05.
        QCOMPARE(CDateTimeHelper::timeToGuiString(QTime(14, 5, 30)), minuteText);
        // A format not asked for before comes from the new locale.
        QCOMPARE(CDateTimeHelper::getTimeFormatString(QLocale::ShortFormat, true, false),
            kGerman.timeFormat(QLocale::ShortFormat));
        // A new minute still uses the cached (English) format.
        QCOMPARE(CDateTimeHelper::timeToGuiString(QTime(14, 6)), QStringLiteral("2:06 PM"));
    }

    // Seconds and milliseconds do not affect the text, and the time is cut to the minute, not
    // rounded: 10:15:59.999 still reads 10:15 AM. The late value is asked for first, so a result
    // reused for the whole minute is also correct at its start.
    void timeTextPerMinute()
    {
        CLocaleGuard guard(kEnglish);
        const QString a = CDateTimeHelper::timeToGuiString(QTime(10, 15, 59, 999));
        const QString b = CDateTimeHelper::timeToGuiString(QTime(10, 15, 0));
        QCOMPARE(a, QStringLiteral("10:15 AM"));
        QCOMPARE(b, a);
        QCOMPARE(CDateTimeHelper::timeToGuiString(QTime(23, 59, 59)), QStringLiteral("11:59 PM"));
    }

    // An invalid time is shown as midnight. The order matters: the invalid time is asked for first
    // on empty caches, so a blank text stored for it in midnight's place would show up in the
    // second check.
    void invalidTimeDoesNotBlankMidnight()
    {
        CLocaleGuard guard(kEnglish);
        const QString invalid = CDateTimeHelper::timeToGuiString(QTime());
        QCOMPARE(invalid, QStringLiteral("12:00 AM"));
        QCOMPARE(CDateTimeHelper::timeToGuiString(QTime(0, 0, 30)), QStringLiteral("12:00 AM"));
    }

    // Four threads walk through the 1440 minutes of a day together, starting from empty caches, so
    // filling and reading them overlap. Workers only count mismatches in an atomic; the check
    // itself happens on the test's thread after they have finished.
    void concurrentTimeTexts()
    {
        CLocaleGuard guard(kEnglish);
        QList<QThread *> threads;
        QAtomicInt mismatches;
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&mismatches] {
                for (int minute = 0; minute < 1440; ++minute) {
                    // The extra 17 seconds keep the time off the full minute, so the helper must
                    // ignore them: minute 75 becomes 01:15:17 and has to read "1:15 AM".
                    const QTime time = QTime(0, 0).addSecs(minute * 60 + 17);
                    if (CDateTimeHelper::timeToGuiString(time) != time.toString("h:mm AP"))
                        mismatches.ref();
                }
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // A QThread must not be destroyed while it runs, so each is waited for, up to 60
            // seconds, before it is deleted.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QCOMPARE(mismatches.loadRelaxed(), 0);
    }

    // The word "today" replaces the date in the short format, both alone and in front of a time.
    // Yesterday already gets an ordinary date, in the format asked for.
    void todayTexts()
    {
        CLocaleGuard guard(kEnglish);
        const QDate today = QDate::currentDate();
        const QDate yesterday = today.addDays(-1);
        QCOMPARE(
            CDateTimeHelper::dateToGuiString(today, QLocale::ShortFormat), QStringLiteral("today"));
        QCOMPARE(CDateTimeHelper::dateToGuiString(yesterday, QLocale::ShortFormat),
            yesterday.toString("M/d/yy"));
        QCOMPARE(CDateTimeHelper::dateToGuiString(yesterday, QLocale::LongFormat),
            yesterday.toString("dddd, MMMM d, yyyy"));
        QCOMPARE(CDateTimeHelper::dateTimeToGuiString(QDateTime(today, QTime(9, 30, 12))),
            QStringLiteral("today 9:30 AM"));
        const QDateTime earlier(QDate(2021, 3, 4), QTime(16, 45, 10), Qt::UTC);
        // No time-zone conversion: the value's own date and time are shown.
        QCOMPARE(CDateTimeHelper::dateTimeToGuiString(earlier), QStringLiteral("3/4/21 4:45 PM"));
    }

    void intervalTexts_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("text");
        QTest::newRow("Infinite") << int(CDateTimeHelper::Infinite) << "in Total";
        QTest::newRow("Day") << int(CDateTimeHelper::Day) << "per Day";
        QTest::newRow("Week") << int(CDateTimeHelper::Week) << "per Week";
        QTest::newRow("Month") << int(CDateTimeHelper::Month) << "per Month";
        QTest::newRow("Quarter") << int(CDateTimeHelper::Quarter) << "per Quarter";
        QTest::newRow("HalfYear") << int(CDateTimeHelper::HalfYear) << "per HalfYear";
        QTest::newRow("Year") << int(CDateTimeHelper::Year) << "per Year";
    }

    void intervalTexts()
    {
        QFETCH(int, interval);
        QTEST(
            CDateTimeHelper::dateIntervalAsString(CDateTimeHelper::DateInterval(interval)), "text");
    }

    // The value 7 stands for no interval. The call has to log exactly one assert and still return
    // a null string; the capture is created first so that it sees the message.
    void unknownIntervalAsserts()
    {
        CLogCapture capture;
        QVERIFY(CDateTimeHelper::dateIntervalAsString(CDateTimeHelper::DateInterval(7)).isNull());
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"false\" in file DateTimeHelper.cpp"));
    }

    // Each row says whether two dates fall in the same calendar period, which is not the same as
    // being less than one period apart: January 31 and February 1 are in different months.
    void sameInterval_data()
    {
        QTest::addColumn<QDate>("d1");
        QTest::addColumn<QDate>("d2");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("same");
        const int week = CDateTimeHelper::Week;
        QTest::newRow("infinite across years")
            << QDate(2001, 1, 1) << QDate(2030, 6, 1) << int(CDateTimeHelper::Infinite) << true;
        QTest::newRow("week mon-sun") << QDate(2024, 1, 1) << QDate(2024, 1, 7) << week << true;
        QTest::newRow("week sun-mon") << QDate(2024, 1, 7) << QDate(2024, 1, 8) << week << false;
        // Monday and Tuesday of ISO week 1 of 2019, although the Monday still has 2018 as its
        // calendar year. Comparing calendar years would wrongly separate them.
        QTest::newRow("week across new year")
            << QDate(2018, 12, 31) << QDate(2019, 1, 1) << week << true;
        // Thursday and Sunday of ISO week 53 of 2020; the Sunday is already in calendar year 2021.
        QTest::newRow("week 1 of next year")
            << QDate(2020, 12, 31) << QDate(2021, 1, 3) << week << true;
        // Both Mondays start ISO week 2, but of 2019 and 2020. The week number has to be compared
        // together with the year that the week belongs to.
        QTest::newRow("same week number, other year")
            << QDate(2019, 1, 7) << QDate(2020, 1, 6) << week << false;
        QTest::newRow("month end-start")
            << QDate(2023, 1, 31) << QDate(2023, 2, 1) << int(CDateTimeHelper::Month) << false;
        QTest::newRow("month same")
            << QDate(2023, 2, 1) << QDate(2023, 2, 28) << int(CDateTimeHelper::Month) << true;
        QTest::newRow("month other year")
            << QDate(2022, 2, 1) << QDate(2023, 2, 1) << int(CDateTimeHelper::Month) << false;
        QTest::newRow("year same")
            << QDate(2023, 1, 1) << QDate(2023, 12, 31) << int(CDateTimeHelper::Year) << true;
        QTest::newRow("year across")
            << QDate(2023, 12, 31) << QDate(2024, 1, 1) << int(CDateTimeHelper::Year) << false;
        QTest::newRow("day same") << QDate(2023, 5, 5) << QDate(2023, 5, 5)
                                  << int(CDateTimeHelper::Day) << true;
        QTest::newRow("day next") << QDate(2023, 5, 5) << QDate(2023, 5, 6)
                                  << int(CDateTimeHelper::Day) << false;
        QTest::newRow("quarter jan-mar")
            << QDate(2023, 1, 1) << QDate(2023, 3, 31) << int(CDateTimeHelper::Quarter) << true;
        QTest::newRow("quarter mar-apr")
            << QDate(2023, 3, 31) << QDate(2023, 4, 1) << int(CDateTimeHelper::Quarter) << false;
        QTest::newRow("quarter other year")
            << QDate(2022, 11, 1) << QDate(2023, 11, 1) << int(CDateTimeHelper::Quarter) << false;
        QTest::newRow("half jan-jun")
            << QDate(2023, 1, 1) << QDate(2023, 6, 30) << int(CDateTimeHelper::HalfYear) << true;
        QTest::newRow("half jun-jul")
            << QDate(2023, 6, 30) << QDate(2023, 7, 1) << int(CDateTimeHelper::HalfYear) << false;
        // An unknown interval gives false even for two equal dates.
        QTest::newRow("unknown interval")
            << QDate(2023, 6, 30) << QDate(2023, 6, 30) << 42 << false;
    }

    void sameInterval()
    {
        QFETCH(QDate, d1);
        QFETCH(QDate, d2);
        QFETCH(int, interval);
        QFETCH(bool, same);
        const auto i = CDateTimeHelper::DateInterval(interval);
        QCOMPARE(CDateTimeHelper::isValidInterval(d1, d2, i), same);
        // Swapping the dates must not change the answer, so callers need not sort them.
        QCOMPARE(CDateTimeHelper::isValidInterval(d2, d1, i), same);
    }

    // Validity is checked before the interval, so even Infinite gives false for a null date.
    // February 30 makes an invalid QDate as well. Each of the two calls logs one assert.
    void invalidDateInInterval()
    {
        CLogCapture capture;
        QVERIFY(!CDateTimeHelper::isValidInterval(
            QDate(), QDate(2023, 1, 1), CDateTimeHelper::Infinite));
        QVERIFY(!CDateTimeHelper::isValidInterval(
            QDate(2023, 1, 1), QDate(2023, 2, 30), CDateTimeHelper::Year));
        const auto asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 2);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"d1.isValid() && d2.isValid()\""));
    }

    // With years and months, the count is split by 12: 14 gives 1 year and 2 months. A zero part
    // is left out, as 24 and 11 show, yet 0 in months alone still prints "0 month(s)". Units
    // containing neither years nor months fall back to months.
    void monthsText_data()
    {
        QTest::addColumn<uint>("months");
        QTest::addColumn<int>("units");
        QTest::addColumn<int>("fieldWidth");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("expected");
        const int ym = CDateTimeHelper::Years | CDateTimeHelper::Months;
        const int m = CDateTimeHelper::Months;
        const int y = CDateTimeHelper::Years;
        QTest::newRow("14 as years and months") << 14u << ym << 0 << 1 << "1 year(s) 2 month(s)";
        QTest::newRow("24") << 24u << ym << 0 << 1 << "2 year(s)";
        QTest::newRow("12") << 12u << ym << 0 << 1 << "1 year(s)";
        QTest::newRow("11, no year part") << 11u << ym << 0 << 1 << "11 month(s)";
        QTest::newRow("5 months only") << 5u << m << 0 << 1 << "5 month(s)";
        QTest::newRow("0 months") << 0u << m << 0 << 1 << "0 month(s)";
        QTest::newRow("days ignored") << 5u << int(CDateTimeHelper::Days) << 0 << 1 << "5 month(s)";
        QTest::newRow("many months grouped") << 12000u << m << 0 << 1 << "12,000 month(s)";
        // The field width has no effect when only months are shown. With years and months it pads
        // each number separately, so width 3 gives "  1" and "  2".
        QTest::newRow("months ignore width") << 5u << m << 4 << 1 << "5 month(s)";
        QTest::newRow("years and months width")
            << 14u << ym << 3 << 1 << "  1 year(s)   2 month(s)";
        // With years only, a multiple of 12 prints as a whole number whatever the precision: 36 /
        // 12 gives 3, not 3.00. Other counts become a fraction: 18 / 12 is 1.5, and 14 / 12 is
        // 1.17 at two decimals.
        QTest::newRow("whole years width") << 36u << y << 3 << 2 << "  3 year(s)";
        QTest::newRow("years only fraction") << 18u << y << 0 << 1 << "1.5 year(s)";
        QTest::newRow("years only precision") << 14u << y << 0 << 2 << "1.17 year(s)";
    }

    void monthsText()
    {
        QFETCH(uint, months);
        QFETCH(int, units);
        QFETCH(int, fieldWidth);
        QFETCH(int, precision);
        QTEST(CDateTimeHelper::monthsAsString(
                  months, CDateTimeHelper::DateUnits(units), fieldWidth, 'f', precision),
            "expected");
    }

    // Translation files find texts by context and source, so both are pinned here. 26 months split
    // into 2 years and 2 months, which makes the plural count 2 in both lookups; texts without a
    // number ask with -1.
    void translationContextAndPlurals()
    {
        CRecordingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        CDateTimeHelper::monthsAsString(26, CDateTimeHelper::Years | CDateTimeHelper::Months);
        CDateTimeHelper::dateIntervalAsString(CDateTimeHelper::Week);
        CDateTimeHelper::dateToGuiString(QDate::currentDate(), QLocale::ShortFormat);
        QCoreApplication::removeTranslator(&translator);
        const auto &r = translator.requests;
        QVERIFY(r.contains(qMakePair(QStringLiteral("CDateTimeHelper|%L1 year(s)"), 2)));
        QVERIFY(r.contains(qMakePair(QStringLiteral("CDateTimeHelper|%L1 month(s)"), 2)));
        QVERIFY(r.contains(qMakePair(QStringLiteral("CDateTimeHelper|per Week"), -1)));
        QVERIFY(r.contains(qMakePair(QStringLiteral("CDateTimeHelper|today"), -1)));
    }

    // Guards what code relying on the meta object sees: enum keys and values, method signatures
    // and parameter names. Renaming a parameter in the helper's header breaks this test even
    // though C++ callers would not notice.
    void metaObjectRegistration()
    {
        const QMetaObject &mo = CDateTimeHelper::staticMetaObject;
        const QMetaEnum intervals = QMetaEnum::fromType<CDateTimeHelper::DateInterval>();
        QCOMPARE(intervals.keyCount(), 7);
        QCOMPARE(QByteArray(intervals.valueToKey(5)), QByteArray("HalfYear"));
        QCOMPARE(intervals.keyToValue("Infinite"), 0);
        const QMetaEnum units = QMetaEnum::fromType<CDateTimeHelper::DateUnits>();
        QVERIFY(units.isFlag());
        QCOMPARE(units.keysToValue("Months|Years"), 6);

        // indexOfMethod() compares normalized signature text and returns -1 if nothing matches.
        // The enum must therefore be spelled with its class name, as here, in the method
        // declaration too.
        int index = mo.indexOfMethod("dateIntervalAsString(CDateTimeHelper::DateInterval)");
        QVERIFY(index >= 0);
        QCOMPARE(mo.method(index).parameterNames(), QByteArrayList {"interval"});
        index = mo.indexOfMethod(
            "monthsAsString(uint,CDateTimeHelper::DateUnits,int,char,int,QChar)");
        QVERIFY(index >= 0);
        QCOMPARE(mo.method(index).parameterNames(),
            QByteArrayList({"months", "units", "fieldWidth", "format", "precision", "fillChar"}));

        // The interval travels in variants and is known by name.
        QVERIFY(QMetaType::type("CDateTimeHelper::DateInterval") != QMetaType::UnknownType);
        const QVariant v = QVariant::fromValue(CDateTimeHelper::Quarter);
        QCOMPARE(v.value<CDateTimeHelper::DateInterval>(), CDateTimeHelper::Quarter);
    }

    // Null and invalid values both become 0, the same number as the epoch itself. The offset row
    // is 14:00 at 7200 seconds east of UTC, which is 12:00 UTC, so it shares its number with the
    // row above.
    void toNumber_data()
    {
        QTest::addColumn<QDateTime>("dateTime");
        QTest::addColumn<qint64>("msecs");
        QTest::newRow("null") << QDateTime() << qint64(0);
        QTest::newRow("invalid") << QDateTime(QDate(2020, 2, 30), QTime(1, 0), Qt::UTC)
                                 << qint64(0);
        QTest::newRow("one second")
            << QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1), Qt::UTC) << qint64(1000);
        QTest::newRow("2021 UTC") << QDateTime(QDate(2021, 6, 1), QTime(12, 0, 0, 5), Qt::UTC)
                                  << qint64(1622548800005);
        QTest::newRow("offset zone") << QDateTime(QDate(2021, 6, 1), QTime(14, 0, 0, 5),
            Qt::OffsetFromUTC, 7200) << qint64(1622548800005);
        QTest::newRow("before 1970")
            << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC) << qint64(-1000);
    }

    void toNumber()
    {
        QFETCH(QDateTime, dateTime);
        QFETCH(qint64, msecs);
        QCOMPARE(CQDateTimeConverter::convertQDateTimeToInt64(dateTime), msecs);
        // The counts used here are far below 2^53, so a double holds them exactly and plain
        // equality is enough.
        QCOMPARE(CQDateTimeConverter::convertQDateTimeToDouble(dateTime), double(msecs));
    }

    // The flag decides only what 0 means: the epoch or a null value. Fractions are cut toward
    // zero, so -1000.9 becomes -1000, not -1001. NaN, infinity and 1e30, which exceeds the 64-bit
    // range, give a null value even with ZeroIsEpoch.
    void fromDouble_data()
    {
        QTest::addColumn<double>("msecs");
        QTest::addColumn<CQDateTimeConverter::AllowZero>("allowZero");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime epoch(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
        QTest::newRow("zero is epoch") << 0.0 << CQDateTimeConverter::ZeroIsEpoch << epoch;
        QTest::newRow("zero is null") << 0.0 << CQDateTimeConverter::ZeroIsNull << QDateTime();
        QTest::newRow("fraction dropped")
            << 1000.9 << CQDateTimeConverter::ZeroIsNull << epoch.addMSecs(1000);
        QTest::newRow("negative fraction toward zero")
            << -1000.9 << CQDateTimeConverter::ZeroIsEpoch << epoch.addMSecs(-1000);
        QTest::newRow("2021") << 1622548800005.0 << CQDateTimeConverter::ZeroIsNull
                              << QDateTime(QDate(2021, 6, 1), QTime(12, 0, 0, 5), Qt::UTC);
        QTest::newRow("nan") << qQNaN() << CQDateTimeConverter::ZeroIsEpoch << QDateTime();
        QTest::newRow("infinity") << qInf() << CQDateTimeConverter::ZeroIsEpoch << QDateTime();
        QTest::newRow("beyond 64 bits") << 1e30 << CQDateTimeConverter::ZeroIsEpoch << QDateTime();
    }

    void fromDouble()
    {
        QFETCH(double, msecs);
        QFETCH(CQDateTimeConverter::AllowZero, allowZero);
        QFETCH(QDateTime, expected);
        const QDateTime result = CQDateTimeConverter::convertDoubleToQDateTime(msecs, allowZero);
        QCOMPARE(result, expected);
        // QDateTime equality is about the moment in time, so nullness is checked on its own.
        QCOMPARE(result.isNull(), expected.isNull());
        // A default-constructed QDateTime reports local time, so UTC can be required of valid
        // results only.
        if (result.isValid())
            QCOMPARE(result.timeSpec(), Qt::UTC);
    }

    // The integer conversion has no flag for zero: 0 gives a null value. The parameter is
    // unsigned, so -1000 travels as 2^64 - 1000 and has to be read back as signed.
    void fromInt64()
    {
        QVERIFY(CQDateTimeConverter::convertInt64ToQDateTime(0).isNull());
        const QDateTime one = CQDateTimeConverter::convertInt64ToQDateTime(1000);
        QCOMPARE(one, QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1), Qt::UTC));
        QCOMPARE(one.timeSpec(), Qt::UTC);
        // Negative counts arrive as their unsigned pattern and come back before 1970.
        QCOMPARE(CQDateTimeConverter::convertInt64ToQDateTime(quint64(qint64(-1000))),
            QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC));
    }

    // A local time comes back in UTC. The comparisons still hold because QDateTime compares
    // moments across time specs, and the 678 milliseconds must survive both routes.
    void roundTrip()
    {
        const QDateTime local(QDate(2030, 1, 2), QTime(3, 4, 5, 678), Qt::LocalTime);
        const QDateTime viaInt = CQDateTimeConverter::convertInt64ToQDateTime(
            quint64(CQDateTimeConverter::convertQDateTimeToInt64(local)));
        const QDateTime viaDouble = CQDateTimeConverter::convertDoubleToQDateTime(
            CQDateTimeConverter::convertQDateTimeToDouble(local), CQDateTimeConverter::ZeroIsNull);
        QCOMPARE(viaInt, local);
        QCOMPARE(viaDouble, local);
        QCOMPARE(viaInt.timeSpec(), Qt::UTC);

        // The one moment that does not survive the integer route: the epoch becomes 0, which reads
        // back as null. The double route can keep it when ZeroIsEpoch is passed.
        const QDateTime epoch(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
        QVERIFY(CQDateTimeConverter::convertInt64ToQDateTime(
            quint64(CQDateTimeConverter::convertQDateTimeToInt64(epoch)))
                    .isNull());
    }
};

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included after
// it, as below; without that include its meta object would be undefined when linking.
KM_TEST_MAIN(TestDateTime)
#include "tst_datetime.moc"
