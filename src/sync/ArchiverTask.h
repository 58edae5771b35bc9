#pragma once

#include <QList>
#include <QSet>

#include "core/SpaceTask.h"
#include "sync/FSDBOperations.h"

class CArchiver;
class CEvent;

// Drains a Space's file-change rows (tbl_eventfs, written by the scanner)
// into an archiver, re-examines the files whose newest version was stored
// as delayed (still being written or held open), and has the Space's own
// automatic file locks looked at now and then. One per Space, created and
// owned by the Space; runs on a task thread while it holds the Space's task
// coordinator, so that no other Space-bound task works on the Space.
//
//   rows (ID order, <= 1000) -> groups of <= 256 rows / 64 MiB of content:
//     1. preparation (reads only): the files that bring a new version are
//        staged under the global IDs their versions will get; the group ends
//        where the run's budget runs out (never before its first event)
//     2. their contents copied into the version cache's group of entries
//        (one package-log copy, one sync), holding the package lock only
//     3. one transaction, on a budget of its own (what was prepared is
//        recorded even when preparing it used up the run's budget, so a run
//        may take about twice the budget): archiver per row (a file changed
//        since its copy is handed to the next run; content not staged is
//        copied under the transaction), processed rows deleted, commit, then
//        the package's flag cleared; a failed group leaves no row, entry or
//        deleted row behind
//     Success / Skip / Delay: next row   Rescan: every row of the Space goes
//     Abort / Error / WaitForDownload: the row and all later ones stay (the
//     group of the rows before it is committed); a row refused because the
//     package is full goes into the next group
//   -> delayed files (at most every 30 s unless forced) -> delayed count
//   -> follow-up tasks -> automatic locks (at most every 2 min)
//   -> again at once (rows, normal end), in 30 s (failure), or 2 min (idle)
//
// The members are used by performTask() only (a task never runs on two
// threads at once).
class CArchiverTask : public CSpaceTask
{
public:
    explicit CArchiverTask(quint32 spaceID);
    ~CArchiverTask() override;

    void performTask() override;
    // The task's own test, then the Space's archiver answer.
    bool isRunnable(bool checkExpiry, bool inPerform) const override;

    // Drops every waiting file-change row of the Space.
    bool initialize();
    // Whether the event is one of the four file-change types.
    bool checkEvent(const CEvent &ev) const;
    // Deletes the rows of processed events and clears the rescan errors
    // registered for them.
    bool deleteEventFS(const QList<CEvent> &events);

    // For tests.
    qint64 getLastDelayedPass() const { return m_LastDelayedPass; }
    qint64 getLastAutoLockCheck() const { return m_LastAutoLockCheck; }
    bool hasDelayedVersions() const { return m_HasDelayedVersions; }

protected:
    // One event through the archiver; its status. Tests put their own
    // outcome here.
    virtual CFSDBOperations::Status processEvent(CArchiver &archiver, CEvent &ev);
    // One event's preparation: true when its file was staged for the
    // group's copy. Tests put their own cost here.
    virtual bool stageEvent(CArchiver &archiver, const CEvent &ev);
    // Marks a creation or modification event forced when the versioning
    // delay (minutes) has passed since its modification time, or at once
    // for delay 0 or a forced Space; a negative delay never forces.
    void applyForcing(CEvent &ev, qint64 delayMinutes, qint64 now) const;

private:
    // Re-examines the files with a delayed version; the count left, and
    // false when a file ended in a failure.
    bool processDelayedFiles(CArchiver &archiver, qint64 delayMinutes, quint32 &count);

    // Milliseconds since 1970 (UTC), from the clock seam:
    qint64 m_LastDelayedPass = 0;
    qint64 m_LastAutoLockCheck = 0;
    // True at construction: the first run always looks for delayed files.
    bool m_HasDelayedVersions = true;
    // Rows whose file changed between its group's copy and its recording,
    // handed to the next run once: the next time they are copied under the
    // transaction.
    QSet<unsigned int> m_HandedBackRows;
};
