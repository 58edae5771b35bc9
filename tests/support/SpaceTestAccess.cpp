/*
 * Gives a test direct access to the task objects a Space holds, by mapping a CTask type number to
 * the matching task member. The result is the raw pointer from the Space's smart pointer, so the
 * Space stays the owner and the caller must not delete it. It is null for a type outside the
 * switch, and also when the Space holds no task of that type.
 */
#include "support/SpaceTestAccess.h"

#include "RegServerCom/WipeOutSpaceTask.h"
#include "core/Task.h"
#include "snapshots/SnapshotTask.h"
#include "sync/ArchiverTask.h"
#include "sync/DelayedSynchronizerTask.h"
#include "sync/OfflineAvailableSpaceTask.h"
#include "sync/ReadConfirmationTask.h"
#include "sync/ScannerTask.h"
#include "sync/SynchronizerTask.h"
#include "transfer/DownloaderTask.h"
#include "transfer/LogPollerTask.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/SoftLockingTask.h"
#include "transfer/TransferOutTask.h"

CTask *CSpaceTestAccess::task(CSpace &space, int type)
{
    switch (type) {
    // Turning the stored pointer into a CTask * needs the complete derived class, which is why
    // each task's header is included above.
    case CTask::TaskArchiver: return space.m_ArchiverTask.get();
    case CTask::TaskDelayedSynchronizer: return space.m_DelayedSynchronizerTask.get();
    case CTask::TaskDownloader: return space.m_DownloaderTask.get();
    case CTask::TaskLogPoller: return space.m_LogPollerTask.get();
    case CTask::TaskMessageBuilder: return space.m_MessageBuilderTask.get();
    case CTask::TaskScanner: return space.m_ScannerTask.get();
    case CTask::TaskSynchronizer: return space.m_SynchronizerTask.get();
    case CTask::TaskTransferOut: return space.m_TransferOutTask.get();
    case CTask::TaskWipeOutSpace: return space.m_WipeOutSpaceTask.get();
    case CTask::TaskSnapshot: return space.m_SnapshotTask.get();
    case CTask::TaskOfflineAvailableSpace: return space.m_OfflineAvailableSpaceTask.get();
    case CTask::TaskSoftLocking: return space.m_SoftLockingTask.get();
    case CTask::TaskReadConfirmation: return space.m_ReadConfirmationTask.get();
    default: return nullptr;
    }
}
