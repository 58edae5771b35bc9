#include "core/ScheduleInfo.h"

#include <atomic>

#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "kernel/Global.h"

namespace {
std::atomic<quint64> s_NextUniqueID {1};

bool isAsapType(int type)
{
    return type == CTaskQueue::TypeAsap || type == CTaskQueue::TypeScanAsap;
}
} // namespace

CScheduleInfo::CScheduleInfo(CTaskQueue *queue, quint64 execTime)
    : m_Queue(queue)
    , m_ExecTime(execTime)
{
}

CScheduleInfo &CScheduleInfo::operator=(const CScheduleInfo &other)
{
    set(other.m_Queue, other.m_ExecTime);
    return *this;
}

void CScheduleInfo::set(CTaskQueue *queue, quint64 execTime)
{
    if (!queue)
        return;
    if (!m_Queue) {
        m_Queue = queue;
        m_ExecTime = execTime;
    } else {
        const int requested = queue->getType();
        const int current = m_Queue->getType();
        // A lower queue type never displaces a higher one.
        if (requested < current)
            return;
        if (isAsapType(requested)) {
            if (execTime != 0)
                kmPrintAssert("(execTime == 0)", __FILE__, __LINE__, nullptr);
            m_ExecTime = 0;
            // Between the two ASAP queues the one that holds the schedule keeps it.
            if (!isAsapType(current))
                m_Queue = queue;
        } else {
            m_Queue = queue;
            m_ExecTime = qMin(m_ExecTime, execTime);
        }
    }
    // A timed schedule that is due at once belongs in the ASAP queue.
    if (m_Queue->getType() == CTaskQueue::TypeSchedule && m_ExecTime == 0) {
        CTaskManager *manager = CTaskManager::instance();
        m_Queue = manager ? manager->asapQ() : nullptr;
    }
}

void CScheduleInfo::clear()
{
    m_Queue = nullptr;
    m_ExecTime = 0;
}

CScheduleID::CScheduleID(quint64 execTime)
    : m_ExecTime(execTime)
    , m_UniqueID(s_NextUniqueID.fetch_add(1))
{
}
