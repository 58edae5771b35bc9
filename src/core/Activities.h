#pragma once

#include <QMutex>
#include <QPair>
#include <QSet>

// The activity log service: the list of what happened, with date texts in the
// local zone that are cached and rebuilt on demand. Created on first use,
// destroyed with the process.
// PENDING(core): activities; only the service object, the date-text invalidation and the record of changed (Space, day) pairs exist
class CActivities
{
public:
    static CActivities *instance();
    static bool exists();
    static bool isDestroyed();

    // Discards the cached local date texts; called when the system clock,
    // the date or the time zone changed. Any thread.
    void invalidateLocalDateStrings();

    // Records that the activities of the Space on the Julian day changed, so
    // that the caches refresh that day. Any thread.
    void accumulateChangedActivityRange(unsigned int spaceID, long long julianDay);
    // The pairs recorded since the last call, which starts a new record.
    QSet<QPair<unsigned int, long long>> takeChangedActivityRanges();

protected:
    CActivities() = default;
    ~CActivities() = default;

private:
    CActivities(const CActivities &) = delete;
    CActivities &operator=(const CActivities &) = delete;

    // Guarded by m_Mutex:
    QMutex m_Mutex;
    QSet<QPair<unsigned int, long long>> m_ChangedRanges;
};
