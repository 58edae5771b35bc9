#pragma once

// The activity log service: the list of what happened, with date texts in the
// local zone that are cached and rebuilt on demand. Created on first use,
// destroyed with the process.
// PENDING(core): activities; only the service object and the date-text invalidation exist
class CActivities
{
public:
    static CActivities *instance();
    static bool exists();
    static bool isDestroyed();

    // Discards the cached local date texts; called when the system clock,
    // the date or the time zone changed. Any thread.
    void invalidateLocalDateStrings();

protected:
    CActivities() = default;
    ~CActivities() = default;

private:
    CActivities(const CActivities &) = delete;
    CActivities &operator=(const CActivities &) = delete;
};
