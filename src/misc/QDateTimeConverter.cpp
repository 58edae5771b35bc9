/*
 * Converts between QDateTime and epoch milliseconds; a date exactly at the epoch is stored as 0,
 * so it reads back as null unless the double form is read with ZeroIsEpoch.
 */
#include "misc/QDateTimeConverter.h"

#include <cmath>

double CQDateTimeConverter::convertQDateTimeToDouble(const QDateTime &dateTime)
{
    return dateTime.isValid() ? static_cast<double>(dateTime.toMSecsSinceEpoch()) : 0.0;
}

qint64 CQDateTimeConverter::convertQDateTimeToInt64(const QDateTime &dateTime)
{
    return dateTime.isValid() ? dateTime.toMSecsSinceEpoch() : 0;
}

QDateTime CQDateTimeConverter::convertDoubleToQDateTime(const double &msecs, AllowZero allowZero)
{
    if (msecs == 0.0 && allowZero == ZeroIsNull)
        return QDateTime();
    // A damaged column (NaN, infinity, beyond 64 bits) has no instant; the
    // conversion to an integer would be undefined.
    if (!std::isfinite(msecs) || std::fabs(msecs) >= 9.2e18)
        return QDateTime();
    // The cast truncates toward zero: 1.9 gives 1, -1.9 gives -1.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs), Qt::UTC);
}

QDateTime CQDateTimeConverter::convertInt64ToQDateTime(quint64 msecs)
{
    if (msecs == 0)
        return QDateTime();
    // The cast brings back dates before 1970: -1 passed in as 2^64 - 1 becomes -1 again.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs), Qt::UTC);
}
