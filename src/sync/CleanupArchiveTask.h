#pragma once

// The archive clean-up task: the one background task that keeps the local
// version archive within bounds. Owned by the archive manager, which starts
// it after the first settings reset and at once on request; a run then
// schedules the next.

#include <atomic>

#include <QObject>

#include "core/Task.h"

// PENDING(sync): archive clean-up passes; a run only reports a pending user request as finished
class CCleanupArchiveTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CCleanupArchiveTask)

public:
    CCleanupArchiveTask();
    ~CCleanupArchiveTask() override;

    void performTask() override;

    // The options of the next run, set together by the archive manager
    // before it schedules the task (each call overwrites the earlier ones).
    void setOptions(bool userRequested, bool cleanupImportData, bool cleanupExportData);
    bool isUserRequested() const { return m_UserRequested.load(); }
    bool isCleanupImportData() const { return m_CleanupImportData.load(); }
    bool isCleanupExportData() const { return m_CleanupExportData.load(); }

signals:
    // The run that a caller waited for has ended (relayed by the hub).
    void userRequestedCleanupFinished();

private:
    // Written by callers on any thread, read by the task's own run.
    std::atomic<bool> m_UserRequested {false};
    std::atomic<bool> m_CleanupImportData {false};
    std::atomic<bool> m_CleanupExportData {false};
};
