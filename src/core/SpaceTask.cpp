/*
 * Binds a task to one Space for the length of a perform: prepareTask() looks the Space up, the
 * perform works on it and exitPerform() lets it go. The Space's name is kept apart under its own
 * mutex, so it can still be read between performs. The two derived kinds differ only in the task
 * manager queue that a delay of 0 leads to.
 */
#include "core/SpaceTask.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/TaskCoordinator.h"
#include "core/TaskManager.h"
#include "kernel/Global.h"

namespace {
CTaskManager *taskManagerForSpaceTask()
{
    return CKernel::sTaskManager();
}
} // namespace

CSpaceTask::CSpaceTask(Task taskType, quint32 spaceID, const QString &taskName,
    const QString &description, qint64 expiry)
    : CTask(taskType, QStringLiteral("%1-%2").arg(taskName).arg(spaceID), description, expiry)
    , m_SpaceID(spaceID)
{
}

CSpaceTask::~CSpaceTask() = default;

QString CSpaceTask::getSpaceName() const
{
    QMutexLocker locker(&m_SpaceNameMutex);
    return m_SpaceName;
}

void CSpaceTask::prepareTask()
{
    CSpaceManager *manager = sSpaceManager();
    m_TaskSpace = manager ? manager->debug_getSpace(m_SpaceID, CSpace::LK_None, __FILE__, __LINE__)
                          : QSharedPointer<CSpace>();
    // When the Space is gone, the name found by an earlier perform stays. The name is fetched
    // before the mutex is taken, so the mutex is not held during the call into the Space.
    if (m_TaskSpace) {
        const QString name = m_TaskSpace->getSpaceName();
        QMutexLocker locker(&m_SpaceNameMutex);
        m_SpaceName = name;
    }
}

bool CSpaceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    lockTask();
    const bool runnable = CTask::isRunnable(checkExpiry, calledFromPerform);
    unlockTask();
    return runnable;
}

QStringList CSpaceTask::getTaskDescriptionList(TaskDescriptionFields fields) const
{
    QStringList list = CTask::getTaskDescriptionList(fields);
    if (fields.testFlag(FieldSpace))
        list << getSpaceName();
    return list;
}

QSharedPointer<CTaskReference> CSpaceTask::enterPerform()
{
    return CTask::enterPerform();
}

void CSpaceTask::exitPerform()
{
    CTask::exitPerform();
    // Dropped only after the base class has finished, so an idle task does not prolong the Space's
    // life.
    m_TaskSpace.clear();
}

void CSpaceScanTask::schedule(quint64 delayMs)
{
    if (delayMs == 0)
        scheduleAsap(false);
    else
        CSpaceTask::schedule(delayMs);
}

void CSpaceScanTask::scheduleAsap(bool front)
{
    if (!isSchedulable())
        return;
    CTaskManager *manager = taskManagerForSpaceTask();
    if (!manager)
        return;
    // The two-argument schedule() is another overload than the override above, so this does not
    // loop back. Without a queue the call ends silently.
    if (CTaskQueue *queue = manager->scanAsapQ())
        schedule(CScheduleInfo(queue, 0), front);
}

void CSpaceOfflineAvailableTask::schedule(quint64 delayMs)
{
    if (delayMs == 0)
        scheduleAsap(false);
    else
        CSpaceTask::schedule(delayMs);
}

void CSpaceOfflineAvailableTask::scheduleAsap(bool front)
{
    if (!isSchedulable())
        return;
    CTaskManager *manager = taskManagerForSpaceTask();
    if (!manager)
        return;
    if (CTaskQueue *queue = manager->offlineAvailableAsapQ())
        schedule(CScheduleInfo(queue, 0), front);
}

CSpace *CSpaceTask::spaceForCoordinatedPerform()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    // The raw pointer relies on m_TaskSpace holding the Space, so it must not be kept beyond
    // exitPerform().
    CSpace *space = m_TaskSpace.data();
    if (!isRunnable(false, true)) {
        if (CTaskCoordinator *coordinator = space->getSyncCoordinator())
            coordinator->removeFromCoordinator(this);
        return nullptr;
    }
    return space;
}
