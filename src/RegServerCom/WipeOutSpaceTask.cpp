/*
 * Removes the folders of one Space and then moves the Space to its wiped-out phase. If either part
 * fails, the task schedules itself again, provided it may still run.
 */
#include "RegServerCom/WipeOutSpaceTask.h"

#include "RegServerCom/WipeOutFSHelper.h"
#include "core/Space.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {
// A Space whose folders are not all gone is tried again after 10 s.
constexpr quint64 kWipeOutSpaceRetryMs = 10000;
} // namespace

CWipeOutSpaceTask::CWipeOutSpaceTask(quint32 spaceID)
    : CSpaceTask(TaskWipeOutSpace, spaceID, QStringLiteral("CWipeOutSpaceTask"), QString(), -1)
{
}

CWipeOutSpaceTask::~CWipeOutSpaceTask() = default;

bool CWipeOutSpaceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    Q_UNUSED(checkExpiry)
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(false, calledFromPerform) && m_TaskSpace->isWipeOutSpaceRunnable();
}

void CWipeOutSpaceTask::performTask()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!isRunnable(false, true))
        return;
    // The local pointer keeps the Space alive until the run ends.
    const QSharedPointer<CSpace> space = m_TaskSpace;
    // The version cache folder is among those deleted next, so the cache is closed first.
    space->closeVersionCache();
    CWipeOutFSHelper helper(this, m_SpaceID, space->getGlobalSpaceID(), space->getSpaceRoot(),
        space->getPreviousSpaceRoot(), space->getBackupSpaceRoot());
    bool phaseChanged = false;
    // The order matters: the phase changes only after every folder is dealt with. A Space marked
    // earlier would leave P_WIPEING_OUT, and this task would no longer be runnable for the folders
    // that remain.
    if (helper.wipeOutInFS() && space->setPhase(CSpace::P_WIPED_OUT, phaseChanged)) {
        KM_LOG << "Wiped out the folders of a Space. Space:" << m_SpaceID;
        return;
    }
    if (isRunnable(false, true))
        schedule(kWipeOutSpaceRetryMs);
}
