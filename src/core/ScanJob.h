#pragma once

#include <QObject>
#include <QtGlobal>

// One request for a scan of a Space folder: what kind of scan, after how
// long, and whether local changes are forced. A pending job is replaced only
// by one of an equal or higher type. A plain value; guarded by the Space's
// lock where the Space keeps it.
// PENDING(core): priorities, full-scan kinds, text form and the Space's merging of jobs; only the
// fields, set and clear exist
class CScanJob
{
    Q_GADGET

public:
    enum ScanType : qint32 {
        ST_None = 0,
        ST_Interval = 1,
        ST_FSChange = 2,
        ST_APIChange = 3,
        ST_Internal = 4,
        ST_Initial = 5,
        ST_Error = 6,
        ST_Manual = 7,
    };
    Q_ENUM(ScanType)

    CScanJob() = default;
    CScanJob(ScanType type, quint64 delay, bool forceLocalChanges)
        : m_Type(type)
        , m_Delay(delay)
        , m_ForceLocalChanges(forceLocalChanges)
    {
    }
    CScanJob(const CScanJob &other) = default;
    virtual ~CScanJob() = default;
    CScanJob &operator=(const CScanJob &other)
    {
        set(other.m_Type, other.m_Delay, other.m_ForceLocalChanges);
        return *this;
    }

    // Takes the values only when the type is not lower than the job's.
    void set(ScanType type, quint64 delay, bool forceLocalChanges);
    void clear();
    bool isNull() const { return m_Type == ST_None; }
    ScanType getType() const { return m_Type; }
    quint64 getDelay() const { return m_Delay; }
    bool forceLocalChanges() const { return m_ForceLocalChanges; }

    bool operator==(const CScanJob &other) const
    {
        return m_Type == other.m_Type && m_Delay == other.m_Delay
            && m_ForceLocalChanges == other.m_ForceLocalChanges;
    }
    bool operator!=(const CScanJob &other) const { return !(*this == other); }

private:
    ScanType m_Type = ST_None;
    quint64 m_Delay = 0;
    bool m_ForceLocalChanges = false;
};
