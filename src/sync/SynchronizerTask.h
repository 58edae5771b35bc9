#pragma once

#include <QList>
#include <QSet>

#include "core/SpaceTask.h"

class CEvent;

// Applies a Space's incoming events to its files and rows: first the
// periodic inbox check and the automatic trash work, then the events the
// local API queued (always before any further log row) and the rows the log
// poller stored, one at a time through CSynchronizer. One per Space,
// created and owned by the Space; runs on a task thread under the Space's
// task coordinator.
//
// This device's own events read back from the log are applied one at a time
// too, but their rows are confirmed (activity entries marked synchronised,
// rows deleted) together, in one transaction for a run of consecutive own
// rows of the page: a commit per row made the read-back of a large upload
// the tail of it. Any other row, an API event or the end of the run confirms
// the pending ones first, so no other row is applied before them. Until that
// commit the rows stay in the queue: a crash or a failed commit re-reads
// them, and applying an own event again changes nothing (the same stands for
// a crash between a handler's commit and its row's deletion).
class CSynchronizerTask : public CSpaceTask
{
public:
    explicit CSynchronizerTask(quint32 spaceID);
    ~CSynchronizerTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;

    // Whether this task applies the event's type from the event's origin.
    virtual bool checkEvent(const CEvent &ev) const;
    // Removes an applied (or refused) row, marking this device's own
    // activity entries synchronised; false leaves the row.
    bool deleteEventIn(CEvent &ev, QSet<long long> &changedDays) const;
    // The same for several rows in one transaction: all of them or, on
    // false, none.
    bool deleteEventsIn(const QList<CEvent> &events, QSet<long long> &changedDays) const;
    // Whether the Space caught up with the log position of the last
    // automatic trash task.
    bool isTrashTaskLogPosOk();
    // The automatic trash step of a run; false ends the run.
    bool processAutoTrashTask();

    // Rescheduling delays.
    static constexpr quint64 s_RetryMs = 30000;
    static constexpr quint64 s_BlockedMs = 60000;
    static constexpr quint64 s_IdleMs = 300000;

protected:
    // For derived tasks: their own kind, name and description, the same
    // time slice.
    CSynchronizerTask(
        Task taskType, quint32 spaceID, const QString &taskName, const QString &description);

    // Hands the run's changed activity days over once.
    void handOverChangedDays(const QSet<long long> &changedDays) const;
};
