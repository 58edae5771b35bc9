/*
 * Divides file-time ticks down to milliseconds, then moves them from the 1601 epoch to the 1970
 * one.
 */
#include "misc/WindowsFileTime.h"

namespace {
// Milliseconds from 1601-01-01 to 1970-01-01.
constexpr quint64 kWindowsToUnixEpochMSecs = 11644473600000ULL;
constexpr quint64 kTicksPerMSec = 10000;
} // namespace

QDateTime fromWindowsFileTime(quint64 ticks)
{
    const quint64 msecs = ticks / kTicksPerMSec;
    // Checked first because the unsigned subtraction below would wrap.
    if (msecs < kWindowsToUnixEpochMSecs)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs - kWindowsToUnixEpochMSecs));
}
