#pragma once

#include <QtGlobal>

class CTaskQueue;

// Where and when a task is to run: a queue (null: not scheduled) and an
// execution time in milliseconds since the epoch (0: as soon as possible).
//
// Assigning one info to another MERGES the source into the target (see set());
// copy construction copies. Merging is what lets requests from many places
// pile up into one schedule:
//   timed 10:05, then timed 10:01  -> timed 10:01 (earlier wins)
//   ASAP,        then timed 10:01  -> ASAP        (a timed request never displaces ASAP)
//   timed 10:05, then ASAP         -> ASAP
//   anything,    then offline-ASAP -> offline-ASAP
// Plain value, guarded by the owning task's lock.
class CScheduleInfo
{
public:
    CScheduleInfo() = default;
    CScheduleInfo(CTaskQueue *queue, quint64 execTime);
    CScheduleInfo(const CScheduleInfo &other) = default;
    // Merges other into this one.
    CScheduleInfo &operator=(const CScheduleInfo &other);

    // Merges the request (queue, execTime) into this schedule.
    void set(CTaskQueue *queue, quint64 execTime);
    void clear();
    bool isNull() const { return !m_Queue; }

    CTaskQueue *getQueue() const { return m_Queue; }
    quint64 getExecTime() const { return m_ExecTime; }

    bool operator==(const CScheduleInfo &other) const
    {
        return m_Queue == other.m_Queue && m_ExecTime == other.m_ExecTime;
    }
    bool operator!=(const CScheduleInfo &other) const { return !(*this == other); }

private:
    CTaskQueue *m_Queue = nullptr;
    quint64 m_ExecTime = 0;
};

// Key of the timed queue: execution time, then order of creation, so two tasks
// due at the same moment are handed out in the order they were queued.
class CScheduleID
{
public:
    CScheduleID() = default;
    // Takes the next process-wide sequence number (the first is 1).
    explicit CScheduleID(quint64 execTime);

    bool isNull() const { return m_ExecTime == 0 || m_UniqueID == 0; }
    quint64 getExecTime() const { return m_ExecTime; }
    quint64 getUniqueID() const { return m_UniqueID; }

    bool operator<(const CScheduleID &other) const
    {
        return m_ExecTime != other.m_ExecTime ? m_ExecTime < other.m_ExecTime
                                              : m_UniqueID < other.m_UniqueID;
    }
    bool operator==(const CScheduleID &other) const
    {
        return m_ExecTime == other.m_ExecTime && m_UniqueID == other.m_UniqueID;
    }

private:
    quint64 m_ExecTime = 0;
    quint64 m_UniqueID = 0;
};
