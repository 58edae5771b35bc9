#include "sync/CleanupArchiveTask.h"

#include "kernel/Global.h"
#include "kernel/MainThread.h"
#include "kernel/SwitchBoard.h"

CCleanupArchiveTask::CCleanupArchiveTask()
    : QObject(nullptr)
    , CTask(TaskCleanupArchive, QStringLiteral("CCleanupArchiveTask"), QString(), -1)
{
    // Whichever thread made the archive manager, the relay lives with the hub.
    kmMoveToMainThread(this);
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        const bool connect_result = connect(this, SIGNAL(userRequestedCleanupFinished()), hub,
            SIGNAL(userRequestedCleanupFinished()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

CCleanupArchiveTask::~CCleanupArchiveTask()
{
    // Held by value: wait here, before anything of the task goes, for a
    // task thread that still performs it.
    reference()->retire(true);
}

void CCleanupArchiveTask::setOptions(bool userRequested, bool cleanupImportData, bool cleanupExportData)
{
    m_UserRequested.store(userRequested);
    m_CleanupImportData.store(cleanupImportData);
    m_CleanupExportData.store(cleanupExportData);
}

void CCleanupArchiveTask::performTask()
{
    // A waiting caller (the idle shut-down) hears of the run's end once.
    if (m_UserRequested.exchange(false))
        emit userRequestedCleanupFinished();
}
