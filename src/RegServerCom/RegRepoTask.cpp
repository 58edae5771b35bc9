/*
 * Runs one pass of key repository work at a time and picks the delay until the next from its
 * outcome. performTask checks isRunnable, gives runPass the same check as its abort test, and
 * passes the returned milliseconds to schedule.
 */
#include "RegServerCom/RegRepoTask.h"

#include "RegServerCom/RegServer.h"
#include "kernel/Logging.h"

namespace {

// Work found: the next piece may already wait (a Space just imported).
constexpr quint64 kRegRepoTaskAfterWorkMs = 10000;
constexpr quint64 kRegRepoTaskIdleMs = 600000;
// The user is asked to log in; asking the server sooner changes nothing.
constexpr quint64 kRegRepoTaskAfterLoginRequestMs = 600000;
constexpr quint64 kRegRepoTaskAfterFailureMs = 120000;

} // namespace

CRegRepoTask::CRegRepoTask(CRegServer *owner)
    : CRegServerTask(TaskRegRepo, QStringLiteral("CRegRepoTask"), owner)
{
}

CRegRepoTask::~CRegRepoTask() = default;

quint64 CRegRepoTask::nextRunDelay(bool success, bool didWork, bool needsLogin)
{
    // didWork counts only after success: a pass that did some work and then failed waits 120000
    // ms, or 600000 ms when a login is needed.
    if (success)
        return didWork ? kRegRepoTaskAfterWorkMs : kRegRepoTaskIdleMs;
    return needsLogin ? kRegRepoTaskAfterLoginRequestMs : kRegRepoTaskAfterFailureMs;
}

bool CRegRepoTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!getOwner()) {
        KM_ASSERT(getOwner());
        return false;
    }
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner()->isRegRepoRunnable();
}

void CRegRepoTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    // The lambda asks again whenever the pass polls it, so a service that stops being runnable
    // also ends a pass already under way.
    schedule(runPass([this]() { return isRunnable(false, true); }));
}

quint64 CRegRepoTask::runPass(CParcel::Abort abort)
{
    bool didWork = false;
    bool needsLogin = false;
    const bool success = getOwner()->performRegRepoWork(abort, didWork, needsLogin);
    if (success)
        emit getOwner()->regRepoWorkDone();
    return nextRunDelay(success, didWork, needsLogin);
}
