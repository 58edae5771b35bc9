#pragma once

#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QPair>
#include <QSet>
#include <QString>

class QIODevice;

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
    // The same for a set of days handed over at once: one refresh request.
    void accumulateChangedActivityRange(unsigned int spaceID, const QSet<long long> &julianDays);
    // The pairs recorded since the last call, which starts a new record.
    QSet<QPair<unsigned int, long long>> takeChangedActivityRanges();
    // The Spaces of the sets handed over since the last call, one entry per
    // hand-over, in order; the call starts a new record.
    QList<unsigned int> takeRangeHandOversForTesting();

    // Guards the activity log while a Space's activities are exported; taken
    // before a Space lock.
    QRecursiveMutex *getMutex() { return &m_ExportMutex; }
    // Writes the Space's activities of the Julian days [first, second] as
    // CSV, first column "Date". Refused for Space 0, a range of two zeros,
    // no device, or a local user who is no administrator of the Space.
    // PENDING(core): the activity rows; until then the header line only
    bool exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, QIODevice *device);
    bool exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, const QString &filePath);

    // Drops the cached activities of the Space. Any thread.
    // PENDING(core): activity caches; until then only the request is recorded
    void invalidateCache(unsigned int spaceID);
    // The Spaces asked for since the last call, which starts a new record.
    QList<unsigned int> takeInvalidatedSpacesForTesting();

protected:
    CActivities() = default;
    ~CActivities() = default;

private:
    bool mayExportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays) const;

    CActivities(const CActivities &) = delete;
    CActivities &operator=(const CActivities &) = delete;

    // Guarded by m_Mutex:
    QMutex m_Mutex;
    QSet<QPair<unsigned int, long long>> m_ChangedRanges;
    QList<unsigned int> m_InvalidatedSpaces;
    QList<unsigned int> m_RangeHandOvers;
    QRecursiveMutex m_ExportMutex;
};
