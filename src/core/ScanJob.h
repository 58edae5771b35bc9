#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

// One request for a scan of a Space folder: what kind of scan, after how
// long, and whether local changes are forced. The Space merges requests into
// its pending job by type: a pending job is replaced only by one of an equal
// or higher type (assignment merges the same way), so an ST_FSChange request
// is absorbed by a pending ST_Manual job while an ST_Manual request replaces
// a pending ST_FSChange job. A plain value; guarded by the Space's lock where
// the Space keeps it.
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
    // Merges: the same as set() with the other job's fields.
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

    // Requests that should not wait behind others: ST_FSChange,
    // ST_APIChange, ST_Error and ST_Manual.
    bool hasHighPriority() const;
    // Jobs that scan the whole Space folder: ST_Interval, ST_Internal,
    // ST_Initial, ST_Error and ST_Manual.
    bool isFullScanJob() const;
    // "ST_Interval delay: 300000 msecs"; the delay only when not 0.
    QString toString() const;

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
