#pragma once

// Texts for points in time in user-facing messages, activity texts and
// exports: the system locale's date/time formats (optionally without seconds
// and milliseconds), "today" texts, the names of the inbox limit intervals
// and month counts as years and months. Also decides whether two dates lie
// in the same period of an interval (the inbox upload limit).
//
// All static and callable from any thread. Format strings and time texts are
// cached process-wide under one recursive mutex and never refreshed: once
// computed they hold for the rest of the run, even if the system locale
// changes meanwhile.

#include <QLocale>
#include <QObject>
#include <QString>

class QDate;
class QDateTime;
class QTime;

class CDateTimeHelper : public QObject
{
    Q_OBJECT

public:
    // Stored in inbox records, snapshots and events; the JSON API uses the key names.
    enum DateInterval : int {
        Infinite = 0,
        Day = 1,
        Week = 2,
        Month = 3,
        Quarter = 4,
        HalfYear = 5,
        Year = 6,
    };
    Q_ENUM(DateInterval)

    // Only Months and Years change anything; Days is accepted and ignored.
    enum DateUnit { Days = 1, Months = 2, Years = 4 };
    Q_DECLARE_FLAGS(DateUnits, DateUnit)
    Q_FLAG(DateUnits)

    CDateTimeHelper() = delete;

    // (format type * 4) + (seconds * 2) + milliseconds.
    static int keyForFormat(QLocale::FormatType format, bool withSeconds, bool withMilliseconds);
    static QString getTimeFormatString(
        QLocale::FormatType format, bool withSeconds, bool withMilliseconds);
    static QString getDateFormatString(
        QLocale::FormatType format, bool withSeconds, bool withMilliseconds);
    static QString getDateTimeFormatString(
        QLocale::FormatType format, bool withSeconds, bool withMilliseconds);
    // Takes seconds ("ss" with an optional colon before) and/or milliseconds
    // ("zzz" with an optional point or colon before) out of a format string.
    static QString removeSecondsAndMilliseconds(
        QString format, bool withSeconds, bool withMilliseconds);

    static QString timeToGuiString(const QTime &time);
    // The window in which daily notification e-mails are sent (00:00 to
    // 01:00), as the texts that report it show its ends.
    static QString emailSendWindowStartText();
    static QString emailSendWindowEndText();
    static QString dateToGuiString(const QDate &date, QLocale::FormatType format);
    static QString dateTimeToGuiString(const QDateTime &dateTime);

    Q_INVOKABLE static QString dateIntervalAsString(CDateTimeHelper::DateInterval interval);
    Q_INVOKABLE static QString monthsAsString(uint months, CDateTimeHelper::DateUnits units,
        int fieldWidth = 0, char format = 'f', int precision = 1,
        const QChar &fillChar = QLatin1Char(' '));

    // Whether both dates lie in the same day, ISO week, month, quarter,
    // half-year or year; always true for Infinite.
    static bool isValidInterval(
        const QDate &d1, const QDate &d2, CDateTimeHelper::DateInterval interval);

    // Test seams: format strings come from this locale instead of the
    // system locale (null restores the system locale); the caches start over.
    static void setLocaleForTesting(const QLocale *locale);
    static void clearCachesForTesting();
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CDateTimeHelper::DateUnits)
