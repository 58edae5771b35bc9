/*
 * Drives one CLogPoller run without a pass limit and then schedules itself again, whether the run
 * succeeded or not. The poller calls back into isRunnable() before every pass, so a change in the
 * Space or the network state also ends a run already under way. Snapshot readiness and the file
 * cache are dealt with only after a run that reached the end of the log.
 */
#include "transfer/LogPollerTask.h"

#include "core/NetworkState.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "sync/SpaceFileCacheManager.h"
#include "transfer/LogPoller.h"

CLogPollerTask::CLogPollerTask(quint32 spaceID)
    : CSpaceTask(TaskLogPoller, spaceID, QStringLiteral("CLogPollerTask"), QString(), -1)
{
}

CLogPollerTask::~CLogPollerTask() = default;

bool CLogPollerTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!CSpaceTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CNetworkState::exists() || CNetworkState::instance()->getSyncState() != CNetworkState::SS_On)
        return false;
    // A snapshot that starts during a run stops the polling before its next pass.
    return m_TaskSpace->isLogPollerRunnable() && !m_TaskSpace->isSnapshotInProgress() && !m_TaskSpace->useKMPv3();
}

void CLogPollerTask::performTask()
{
    CLogPoller poller(m_TaskSpace, this, CTransferTypes::DB_TRANSFERIN_MESSAGE, false);
    if (poller.process(-1) && poller.isEndOfLog() && m_TaskSpace) {
        if (m_TaskSpace->isSnapshotRequested()) {
            // The snapshot may start once nothing of ours waits to go out.
            CDBAPI api;
            const bool ready = api.isEventCountZero(m_SpaceID, CDBAPI::TBL_EVENTOUT | CDBAPI::TBL_TRANSFEROUT);
            // A false value is passed on as well, so the Space learns that outgoing events or
            // transfers are still waiting.
            m_TaskSpace->setLogPollerReadyForSnapshot(ready);
        }
        CSettings *settings = sSettings();
        if (settings && settings->isSyncToFileSystemSupported()) {
            if (CSpaceFileCacheManager *cache = sSpaceFileCacheManager())
                cache->reachedEndOfLog(m_SpaceID);
        }
    }
    // After a failed run this is the longer or shorter error delay the poller worked out,
    // otherwise the Space's poll interval.
    schedule(poller.getNextPollDelay());
}
