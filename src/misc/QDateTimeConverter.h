#pragma once

// The stored forms of a point in time: milliseconds since
// 1970-01-01T00:00:00 UTC, as a double (REAL columns) or as a 64-bit
// integer, with 0 standing for "no date". Stateless; any thread.

#include <QDateTime>

class CQDateTimeConverter
{
public:
    // How a stored 0 reads back from the double form.
    enum AllowZero {
        ZeroIsEpoch = 0, // 1970-01-01T00:00:00 UTC
        ZeroIsNull = 1, // a null QDateTime
    };

    CQDateTimeConverter() = delete;

    // A null or invalid value gives 0.
    static double convertQDateTimeToDouble(const QDateTime &dateTime);
    static qint64 convertQDateTimeToInt64(const QDateTime &dateTime);
    // The fraction of a millisecond is dropped; the result is in UTC.
    static QDateTime convertDoubleToQDateTime(const double &msecs, AllowZero allowZero);
    // 0 always gives a null QDateTime.
    static QDateTime convertInt64ToQDateTime(quint64 msecs);
};
