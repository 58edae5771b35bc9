#include "core/Task.h"

#include "kernel/Logging.h"

QAtomicInt CTask::s_AppState(CTask::AppStateRunning);
QAtomicInt CTask::s_TasksMayStart(0);

void CTask::setApplicationState(ApplicationState state)
{
    const int old = s_AppState.loadAcquire();
    KM_INFO << "old:" << old << "new:" << int(state);
    s_AppState.fetchAndStoreOrdered(state);
}

CTask::ApplicationState CTask::getApplicationState()
{
    return ApplicationState(s_AppState.loadAcquire());
}

bool CTask::isApplicationRunning()
{
    return s_AppState.loadAcquire() == AppStateRunning;
}

bool CTask::getTasksMayStart()
{
    return s_TasksMayStart.loadAcquire() != 0;
}

void CTask::setTasksMayStart(bool mayStart)
{
    s_TasksMayStart.storeRelease(mayStart ? 1 : 0);
}
