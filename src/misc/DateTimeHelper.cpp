/*
 * Builds display texts for times, dates, intervals and month counts, and compares dates by
 * calendar period. The format getters go through cachedFormat(), which takes the locale's pattern,
 * strips unwanted seconds and milliseconds and keeps the result per kind of format.
 * timeToGuiString() adds a second cache of finished texts on top, and the date and date-time texts
 * build on these functions. The caches and the test locale share s_DateTimeMutex, while the
 * interval and month functions use no shared state of this kind. After a change of the test locale
 * the caches have to be cleared, or old texts keep coming back.
 */
#include "misc/DateTimeHelper.h"

#include <QDateTime>
#include <QHash>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QRegularExpression>

#include <memory>

#include "kernel/Global.h"

namespace {
// Recursive: timeToGuiString asks for the time format while it holds the lock.
QRecursiveMutex s_DateTimeMutex;
// Guarded by s_DateTimeMutex:
QHash<int, QString> s_TimeFormatStrings;
QHash<int, QString> s_DateFormatStrings;
QHash<int, QString> s_DateTimeFormatStrings;
QHash<int, QString> s_TimeStrings; // by minute of the day, at most 1440 entries
std::unique_ptr<QLocale> s_TestLocale;

constexpr int kMillisecondsPerMinute = 60 * 1000;

// So DateInterval travels in queued signals and optional values by name.
const int s_DateIntervalTypeId = qRegisterMetaType<CDateTimeHelper::DateInterval>();

// The caller must hold s_DateTimeMutex, because setLocaleForTesting() may replace the object
// behind s_TestLocale.
QLocale sourceLocale()
{
    return s_TestLocale ? *s_TestLocale : QLocale::system();
}

enum class FormatKind { Time, Date, DateTime };

// Looks up the pattern and computes it on a miss, all under one lock, so two threads cannot fill
// the same entry at once. The result is copied out before the lock is released.
QString cachedFormat(
    FormatKind kind, QLocale::FormatType format, bool withSeconds, bool withMilliseconds)
{
    QMutexLocker locker(&s_DateTimeMutex);
    // Each kind needs its own cache, because the key covers only the format type and the two
    // flags: a time and a date pattern with equal flags have equal keys.
    QHash<int, QString> &cache = kind == FormatKind::Time ? s_TimeFormatStrings
        : kind == FormatKind::Date                        ? s_DateFormatStrings
                                                          : s_DateTimeFormatStrings;
    const int key = CDateTimeHelper::keyForFormat(format, withSeconds, withMilliseconds);
    const auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    const QLocale locale = sourceLocale();
    const QString raw = kind == FormatKind::Time ? locale.timeFormat(format)
        : kind == FormatKind::Date               ? locale.dateFormat(format)
                                                 : locale.dateTimeFormat(format);
    const QString result
        = CDateTimeHelper::removeSecondsAndMilliseconds(raw, withSeconds, withMilliseconds);
    cache.insert(key, result);
    return result;
}
} // namespace

int CDateTimeHelper::keyForFormat(
    QLocale::FormatType format, bool withSeconds, bool withMilliseconds)
{
    // The flags add 0 to 3 and the type moves in steps of 4, so no two combinations collide.
    // ShortFormat (1) with seconds but no milliseconds gives 1 * 4 + 2 = 6.
    return int(format) * 4 + (withSeconds ? 2 : 0) + (withMilliseconds ? 1 : 0);
}

QString CDateTimeHelper::getTimeFormatString(
    QLocale::FormatType format, bool withSeconds, bool withMilliseconds)
{
    return cachedFormat(FormatKind::Time, format, withSeconds, withMilliseconds);
}

QString CDateTimeHelper::getDateFormatString(
    QLocale::FormatType format, bool withSeconds, bool withMilliseconds)
{
    return cachedFormat(FormatKind::Date, format, withSeconds, withMilliseconds);
}

QString CDateTimeHelper::getDateTimeFormatString(
    QLocale::FormatType format, bool withSeconds, bool withMilliseconds)
{
    return cachedFormat(FormatKind::DateTime, format, withSeconds, withMilliseconds);
}

// Example: "h:mm:ss.zzz t" becomes "h:mm t" with both flags false.
QString CDateTimeHelper::removeSecondsAndMilliseconds(
    QString format, bool withSeconds, bool withMilliseconds)
{
    // The separator before the digits goes too, so "HH:mm:ss" becomes "HH:mm" without a trailing
    // colon. Both patterns are static, so they are built just once.
    static const QRegularExpression seconds(QStringLiteral("(:{0,1}s{1,2})"));
    static const QRegularExpression milliseconds(QStringLiteral("((\\.|:){0,1}z{1,3})"));
    if (!withSeconds)
        format.remove(seconds);
    if (!withMilliseconds)
        format.remove(milliseconds);
    return format;
}

// The text is made from the start of the minute, which formats exactly like
// any time within it (the format has neither seconds nor milliseconds), so an
// invalid time cannot leave an empty text in the cache for midnight.
QString CDateTimeHelper::timeToGuiString(const QTime &time)
{
    QMutexLocker locker(&s_DateTimeMutex);
    // Whole minutes are the cache key: 13:45:30 is 49530000 ms, which gives 825, and 825 * 60000
    // leads back to 13:45:00. An invalid time shares entry 0 with midnight.
    const int minute = time.isValid() ? time.msecsSinceStartOfDay() / kMillisecondsPerMinute : 0;
    const auto it = s_TimeStrings.constFind(minute);
    if (it != s_TimeStrings.constEnd())
        return *it;
    const QString text = QTime::fromMSecsSinceStartOfDay(minute * kMillisecondsPerMinute)
                             .toString(getTimeFormatString(QLocale::ShortFormat, false, false));
    s_TimeStrings.insert(minute, text);
    return text;
}

QString CDateTimeHelper::emailSendWindowStartText()
{
    return timeToGuiString(QTime(0, 0));
}

QString CDateTimeHelper::emailSendWindowEndText()
{
    return timeToGuiString(QTime(1, 0));
}

QString CDateTimeHelper::dateToGuiString(const QDate &date, QLocale::FormatType format)
{
    // Today's date gives the word whatever format was asked for. An invalid date never equals
    // today and ends up as an empty text below.
    if (date == QDate::currentDate())
        return tr("today");
    return date.toString(getDateFormatString(format, false, false));
}

QString CDateTimeHelper::dateTimeToGuiString(const QDateTime &dateTime)
{
    // Only the time part goes through the minute cache; other days are formatted anew on each
    // call, with just the pattern cached.
    if (dateTime.date() == QDate::currentDate())
        return tr("today %1").arg(timeToGuiString(dateTime.time()));
    return dateTime.toString(getDateTimeFormatString(QLocale::ShortFormat, false, false));
}

QString CDateTimeHelper::dateIntervalAsString(CDateTimeHelper::DateInterval interval)
{
    // With no default case, the compiler can warn about an enumerator that lacks a text. A number
    // outside the enumeration, say from a stored record, reaches the assertion below.
    switch (interval) {
    case Infinite:
        return tr("in Total");
    case Day:
        return tr("per Day");
    case Week:
        return tr("per Week");
    case Month:
        return tr("per Month");
    case Quarter:
        return tr("per Quarter");
    case HalfYear:
        return tr("per HalfYear");
    case Year:
        return tr("per Year");
    }
    KM_ASSERT(false);
    return QString();
}

// Examples with the defaults: 14 months with Years|Months gives
// "1 year(s) 2 month(s)", 24 gives "2 year(s)", 5 without Years "5 month(s)".
// Years without Months shows a part year as a fraction: 18 gives "1.5 year(s)".
QString CDateTimeHelper::monthsAsString(uint months, CDateTimeHelper::DateUnits units,
    int fieldWidth, char format, int precision, const QChar &fillChar)
{
    const uint years = months / 12;
    const uint rest = months % 12;
    if (!units.testFlag(Years)) {
        // The last argument of tr() only selects the plural form. The shown number comes in
        // through %L1, which applies the locale's digit grouping.
        return tr("%L1 month(s)", nullptr, int(months)).arg(double(months), 0, format, 0, fillChar);
    }
    // Whole years need no month part whatever the other flags are. This also covers 0 months,
    // which reads "0 year(s)" when Years is set.
    if (rest == 0) {
        return tr("%L1 year(s)", nullptr, int(years))
            .arg(double(years), fieldWidth, format, 0, fillChar);
    }
    if (!units.testFlag(Months)) {
        // The plural form follows the whole years while the text shows the fraction: 14 months
        // select the form for 1 and show 1.2 at precision 1.
        return tr("%L1 year(s)", nullptr, int(years))
            .arg(double(months) / 12.0, fieldWidth, format, precision, fillChar);
    }
    // Here a month remainder is certain, so only the year part can drop out: 5 months give "5
    // month(s)" without a leading zero year.
    QStringList parts;
    if (years > 0)
        parts.append(tr("%L1 year(s)", nullptr, int(years)).arg(years, fieldWidth, 10, fillChar));
    parts.append(
        tr("%L1 month(s)", nullptr, int(rest)).arg(double(rest), fieldWidth, format, 0, fillChar));
    return parts.join(QLatin1Char(' '));
}

// Days, quarters and half-years are the calendar's: the same date, the same
// year and quarter (Jan-Mar, Apr-Jun ...), the same year and half (Jan-Jun, Jul-Dec).
bool CDateTimeHelper::isValidInterval(
    const QDate &d1, const QDate &d2, CDateTimeHelper::DateInterval interval)
{
    KM_ASSERT_RETURN(d1.isValid() && d2.isValid(), false);
    switch (interval) {
    case Infinite:
        return true;
    case Day:
        return d1 == d2;
    case Week: {
        int year1 = 0;
        int year2 = 0;
        const int week1 = d1.weekNumber(&year1);
        const int week2 = d2.weekNumber(&year2);
        // The ISO week's own year has to match, not the calendar year. 2024-12-30 and 2025-01-02
        // are both in week 1 of 2025 and match; 2024-01-02 and 2024-12-31 both have week number 1,
        // but of 2024 and 2025, and do not.
        return week1 == week2 && year1 == year2;
    }
    case Month:
        return d1.year() == d2.year() && d1.month() == d2.month();
    case Quarter:
        // Months count from 0 for the division: March gives 2 / 3 = 0 and April 3 / 3 = 1. The
        // half-year below works alike, with June at 5 / 6 = 0 and July at 6 / 6 = 1.
        return d1.year() == d2.year() && (d1.month() - 1) / 3 == (d2.month() - 1) / 3;
    case HalfYear:
        return d1.year() == d2.year() && (d1.month() - 1) / 6 == (d2.month() - 1) / 6;
    case Year:
        return d1.year() == d2.year();
    }
    // Reached only by a number that is not an enumerator; such an interval matches no dates.
    return false;
}

void CDateTimeHelper::setLocaleForTesting(const QLocale *locale)
{
    QMutexLocker locker(&s_DateTimeMutex);
    // Keeps a copy, so the caller's locale may go away afterwards. Patterns and texts already
    // cached stay until clearCachesForTesting() runs.
    s_TestLocale.reset(locale ? new QLocale(*locale) : nullptr);
}

void CDateTimeHelper::clearCachesForTesting()
{
    QMutexLocker locker(&s_DateTimeMutex);
    s_TimeFormatStrings.clear();
    s_DateFormatStrings.clear();
    s_DateTimeFormatStrings.clear();
    s_TimeStrings.clear();
}
