/*
 * Creates, starts, counts and tears down the task queues, and keeps a timed map of the tasks that
 * are performing. Construction makes the queues without threads; initialize() starts the threads,
 * and shutdownTasks() asks them to stop and, when told to wait, deletes the queues after the last
 * thread has left. The queue pointers are atomics read without a lock, and a slot may be null. The
 * map has its own mutex: taskEnteredPerform() and taskExitsPerform() write it, and the query
 * methods turn it into lists of kinds or an HTML table.
 */
#include "core/TaskManager.h"

#include <type_traits>

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QThread>

#include "core/AsapTaskQueue.h"
#include "core/ScheduleTaskQueue.h"
#include "core/SpaceTask.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CTaskManagerSingleton, kmTaskManager)

namespace {
// Takes precedence over the singleton while it is not null. The manager it points to is not
// deleted here; it stays with whoever installed it.
std::atomic<CTaskManager *> s_TestInstance {nullptr};

const char kContext[] = "CTaskManager";
const QString kFirstCellStyle = QStringLiteral("margin:0px 0px 0px 0px; padding:0px 0px 3px 0px;");
const QString kCellStyle = QStringLiteral("margin:0px 0px 0px 0px; padding:0px 0px 3px 18px;");

QString cellStyle(int column)
{
    return column == 0 ? kFirstCellStyle : kCellStyle;
}

QString dataRow(const QStringList &cells)
{
    QString row = QStringLiteral("<tr>");
    for (int i = 0; i < cells.count(); ++i) {
        // The cell text is appended after arg() has run, so a percent sign in it is not mistaken
        // for a placeholder.
        row += QStringLiteral("<td style='%1' align='left'><nobr>").arg(cellStyle(i)) + cells.at(i)
            + QStringLiteral("</nobr></td>");
    }
    return row + QStringLiteral("</tr>");
}

QString headerRow(const QStringList &titles)
{
    QString row = QStringLiteral("<tr>");
    for (int i = 0; i < titles.count(); ++i) {
        row += QStringLiteral("<th style='%1' align='left'><nobr><u>").arg(cellStyle(i))
            + titles.at(i) + QStringLiteral("</u></nobr></th>");
    }
    return row + QStringLiteral("</tr>");
}

// Deletes a queue that no thread uses any more; one whose threads still run
// is left to them.
template<class Q>
void deleteQueueIfUnused(std::atomic<Q *> &slot)
{
    Q *queue = slot.load();
    if (!queue)
        return;
    // exitThreads() also drops threads that have already finished, so a count of 0 afterwards
    // means no listed thread can still use the queue. The slot is cleared before the delete, so
    // that later readers find null and not a freed pointer.
    queue->exitThreads();
    if (queue->threadCount() == 0) {
        slot.store(nullptr);
        delete queue;
    }
}
} // namespace

namespace {
// The process-wide manager runs the scanner threads only where the settings
// store says sync to the file system is supported.
CTaskManager::Options optionsFromSettings()
{
    CTaskManager::Options options;
    // Without a settings store the default of Options stays, which is true.
    if (const CSettings *settings = CKernel::sSettings())
        options.syncToFileSystemSupported = settings->isSyncToFileSystemSupported();
    return options;
}
} // namespace

CTaskManager::CTaskManager()
    : CTaskManager(optionsFromSettings())
{
}

CTaskManager::CTaskManager(const Options &options)
    : m_Options(options)
{
    resetQueues();
}

CTaskManager::~CTaskManager()
{
    // A task whose owner outlives the manager (a process-wide owner made
    // before it, destroyed after it at exit) must not be left pointing at a
    // queue that goes now.
    CTask::unscheduleAllTasks();
    deleteQueueIfUnused(m_ScanAsapQueue);
    deleteQueueIfUnused(m_OfflineAvailableAsapQueue);
    deleteQueueIfUnused(m_AsapQueue);
    deleteQueueIfUnused(m_TerminQueue);
}

CTaskManager *CTaskManager::instance()
{
    if (CTaskManager *manager = s_TestInstance.load(std::memory_order_acquire))
        return manager;
    return kmTaskManager();
}

bool CTaskManager::exists()
{
    // Asks the holder without creating the singleton, which instance() would do on first use.
    return s_TestInstance.load(std::memory_order_acquire)
        || (kmTaskManager.exists() && !kmTaskManager.isDestroyed());
}

bool CTaskManager::isDestroyed()
{
    return kmTaskManager.isDestroyed();
}

CTaskManager *CTaskManager::setInstanceForTesting(CTaskManager *manager)
{
    return s_TestInstance.exchange(manager, std::memory_order_acq_rel);
}

void CTaskManager::resetQueues()
{
    // The queue class is taken from the slot's pointer type, so one lambda serves all four slots.
    // A filled slot is left alone: a repeated call fills just the gaps.
    const auto create = [this](auto &slot) {
        using Queue = std::remove_pointer_t<decltype(slot.load())>;
        if (slot.load())
            return;
        Queue *queue = new Queue();
        queue->setIdleSleepMs(m_Options.idleSleepMs);
        slot.store(queue);
    };
    create(m_AsapQueue);
    create(m_TerminQueue);
    // Where sync to the file system is unsupported this slot stays null; scanAsapQ() then reports
    // it, while the wake, count and stop methods skip it.
    if (m_Options.syncToFileSystemSupported)
        create(m_ScanAsapQueue);
    create(m_OfflineAvailableAsapQueue);
}

void CTaskManager::initialize()
{
    if (!CTask::isApplicationRunning())
        return;
    {
        QMutexLocker locker(&m_Mutex);
        KM_ASSERT(m_RunningTasks.isEmpty());
    }
    // Needed for a restart: shutdownTasks(true) may have deleted the queues, and the pointers
    // loaded below are dereferenced without a test.
    resetQueues();
    m_AsapQueue.load()->startThreads(QThread::InheritPriority);
    m_TerminQueue.load()->startThreads(QThread::InheritPriority);
    if (m_Options.syncToFileSystemSupported)
        m_ScanAsapQueue.load()->startThreads(QThread::InheritPriority);
    m_OfflineAvailableAsapQueue.load()->startThreads(QThread::InheritPriority);
}

CTaskQueue *CTaskManager::asapQ() const
{
    CTaskQueue *queue = m_AsapQueue.load();
    if (!queue)
        kmPrintAssert("!m_AsapQueue.isNull()", __FILE__, __LINE__, nullptr);
    return queue;
}

CTaskQueue *CTaskManager::terminQ() const
{
    CTaskQueue *queue = m_TerminQueue.load();
    if (!queue)
        kmPrintAssert("!m_TerminQueue.isNull()", __FILE__, __LINE__, nullptr);
    return queue;
}

CTaskQueue *CTaskManager::scanAsapQ() const
{
    CTaskQueue *queue = m_ScanAsapQueue.load();
    if (!queue)
        kmPrintAssert("!m_ScanAsapQueue.isNull()", __FILE__, __LINE__, nullptr);
    return queue;
}

CTaskQueue *CTaskManager::offlineAvailableAsapQ() const
{
    CTaskQueue *queue = m_OfflineAvailableAsapQueue.load();
    if (!queue)
        kmPrintAssert("!m_OfflineAvailableAsapQueue.isNull()", __FILE__, __LINE__, nullptr);
    return queue;
}

void CTaskManager::wakeIdleThreads()
{
    if (CTaskQueue *q = m_AsapQueue.load())
        q->wakeAllThreads();
    if (CTaskQueue *q = m_TerminQueue.load())
        q->wakeAllThreads();
    if (CTaskQueue *q = m_ScanAsapQueue.load())
        q->wakeAllThreads();
    if (CTaskQueue *q = m_OfflineAvailableAsapQueue.load())
        q->wakeAllThreads();
}

int CTaskManager::taskThreadCount() const
{
    int count = 0;
    if (CTaskQueue *q = m_AsapQueue.load())
        count += q->threadCount();
    if (CTaskQueue *q = m_TerminQueue.load())
        count += q->threadCount();
    if (CTaskQueue *q = m_ScanAsapQueue.load())
        count += q->threadCount();
    if (CTaskQueue *q = m_OfflineAvailableAsapQueue.load())
        count += q->threadCount();
    return count;
}

int CTaskManager::runningTaskThreadCount() const
{
    // Differs from taskThreadCount() between a thread's end and the delivery of its finished
    // signal: the thread is still listed there but no longer counted here.
    int count = 0;
    if (CTaskQueue *q = m_AsapQueue.load())
        count += q->runningThreadCount();
    if (CTaskQueue *q = m_TerminQueue.load())
        count += q->runningThreadCount();
    if (CTaskQueue *q = m_ScanAsapQueue.load())
        count += q->runningThreadCount();
    if (CTaskQueue *q = m_OfflineAvailableAsapQueue.load())
        count += q->runningThreadCount();
    return count;
}

void CTaskManager::taskEnteredPerform(CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    QMutexLocker locker(&m_Mutex);
    // Creates the entry on the first call; entering again for the same task restarts its time
    // instead of adding a second entry.
    m_RunningTasks[task].start();
}

void CTaskManager::taskExitsPerform(CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    QMutexLocker locker(&m_Mutex);
    m_RunningTasks.remove(task);
}

QList<CTask::Task> CTaskManager::getRunningTaskTypes(const QSet<CTask::Task> &ignore) const
{
    QList<CTask::Task> types;
    QMutexLocker locker(&m_Mutex);
    // Leaving the map needs this mutex, so a task that reports its exit before it is destroyed
    // stays valid throughout the loop.
    for (auto it = m_RunningTasks.cbegin(); it != m_RunningTasks.cend(); ++it) {
        const CTask *task = it.key();
        KM_ASSERT_RETURN(task, QList<CTask::Task>());
        if (!ignore.contains(task->getTaskType()))
            types << task->getTaskType();
    }
    return types;
}

QList<CTask::Task> CTaskManager::getRunningSpaceTaskTypes(
    quint32 spaceID, const QSet<CTask::Task> &ignore) const
{
    QList<CTask::Task> types;
    QMutexLocker locker(&m_Mutex);
    for (auto it = m_RunningTasks.cbegin(); it != m_RunningTasks.cend(); ++it) {
        const CTask *task = it.key();
        KM_ASSERT_RETURN(task, QList<CTask::Task>());
        // A task that is not a CSpaceTask gives null and is left out, whatever spaceID is asked
        // for.
        const CSpaceTask *spaceTask = dynamic_cast<const CSpaceTask *>(task);
        if (spaceTask && spaceTask->getSpaceID() == spaceID
            && !ignore.contains(task->getTaskType()))
            types << task->getTaskType();
    }
    return types;
}

QString CTaskManager::getRunningTaskDescriptions(bool withRemoteChangesRow,
    const QSet<CTask::Task> &kinds, CTask::TaskDescriptionFields fields) const
{
    QString rows;
    // This row is added on the caller's word: neither the kinds nor the one-second limit apply to
    // it.
    if (withRemoteChangesRow) {
        QStringList cells;
        if (fields.testFlag(CTask::FieldTaskName))
            cells << QStringLiteral("RemoteChangesCheck");
        if (fields.testFlag(CTask::FieldDescription))
            cells << QCoreApplication::translate(kContext, "Checking for remote changes");
        if (fields.testFlag(CTask::FieldSpace))
            cells << QCoreApplication::translate(kContext, "All Spaces", "SPACEFOLDER");
        rows += dataRow(cells);
    }
    {
        QMutexLocker locker(&m_Mutex);
        // The time limit is strict: a task performing for exactly 1000 ms is skipped, one at 1001
        // ms is listed.
        for (auto it = m_RunningTasks.cbegin(); it != m_RunningTasks.cend(); ++it) {
            // Only work that takes a noticeable time is worth listing.
            if (it.value().elapsed() <= 1000 || !kinds.contains(it.key()->getTaskType()))
                continue;
            rows += dataRow(it.key()->getTaskDescriptionList(fields));
        }
    }
    if (rows.isEmpty())
        return QString();

    // The titles are picked by the same flags and in the same order as the cells of the first row
    // above; changing one side alone shifts the columns.
    QStringList titles;
    if (fields.testFlag(CTask::FieldTaskName))
        titles << QCoreApplication::translate(kContext, "Task");
    if (fields.testFlag(CTask::FieldDescription))
        titles << QCoreApplication::translate(kContext, "Description");
    if (fields.testFlag(CTask::FieldSpace))
        titles << QCoreApplication::translate(kContext, "Space", "SPACEFOLDER");
    return QStringLiteral("<table style='margin:4px 4px 4px 4px; padding:0px 0px 0px 0px; "
                          "border:0px none transparent; outline:invert none 0px; font-size:100%; "
                          "vertical-align:baseline; background:transparent; color:#131313;' "
                          "cellspacing='0' cellpadding='0' border='0'>")
        + headerRow(titles) + rows + QStringLiteral("</table>");
}

void CTaskManager::shutdownTasks(bool wait)
{
    // The queues are all asked before any waiting starts, so their threads wind down in parallel
    // and share one waiting period.
    if (CTaskQueue *q = m_ScanAsapQueue.load())
        q->exitThreads();
    if (CTaskQueue *q = m_OfflineAvailableAsapQueue.load())
        q->exitThreads();
    if (CTaskQueue *q = m_AsapQueue.load())
        q->exitThreads();
    if (CTaskQueue *q = m_TerminQueue.load())
        q->exitThreads();
    if (!wait)
        return;

    // Finished threads leave their queues from their finished signal, which
    // is delivered here on the main thread.
    processPendingEvents();
    // Ends early once the last thread has left: with steps of 100 ms, threads that are gone after
    // about 300 ms cost some three rounds. With 0 rounds nothing is slept.
    for (int round = 0; round < m_Options.shutdownWaitRounds && taskThreadCount() != 0; ++round) {
        QThread::msleep(ulong(m_Options.shutdownWaitStepMs));
        processPendingEvents();
    }
    // A listed thread may still use its queue, so the queues are kept on this path. If the running
    // count is 0, the threads have ended and just their removal from the queues is outstanding,
    // which is not logged.
    if (taskThreadCount() != 0) {
        const int running = runningTaskThreadCount();
        if (running != 0) {
            KM_CRITICAL << QStringLiteral("failed to shutdown threads, %1 threads still running")
                               .arg(running);
        }
        return;
    }
    // Each finished thread's object was handed to deleteLater() on this
    // thread; at shut-down no event loop runs again to delete it (a leak at
    // exit). The destructor waits for the end of its thread.
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The events processed above may have scheduled a task again; none may
    // be left in a queue that goes now.
    CTask::unscheduleAllTasks();
    // exchange() empties the slot before the delete starts, so code that loads it meanwhile finds
    // null. For a scan queue that was never created this deletes null, which does nothing.
    delete m_ScanAsapQueue.exchange(nullptr);
    delete m_OfflineAvailableAsapQueue.exchange(nullptr);
    delete m_AsapQueue.exchange(nullptr);
    delete m_TerminQueue.exchange(nullptr);
}

void CTaskManager::processPendingEvents()
{
    // User input is held back, so that a click cannot start new work in the middle of the
    // shutdown.
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
