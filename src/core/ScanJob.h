#pragma once

#include <QObject>
#include <QtGlobal>

// One request for a scan of a Space's folder: what caused it, how long the
// scanner waits before it runs, and whether local changes are committed at
// once. A value type.
// PENDING(core): merging by type, priorities, full-scan kinds and the text form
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
    virtual ~CScanJob() = default;
    CScanJob(const CScanJob &) = default;
    CScanJob &operator=(const CScanJob &) = default;

    bool isNull() const { return m_Type == ST_None; }
    ScanType getType() const { return m_Type; }
    quint64 getDelay() const { return m_Delay; }
    bool forceLocalChanges() const { return m_ForceLocalChanges; }

private:
    ScanType m_Type = ST_None;
    quint64 m_Delay = 0;
    bool m_ForceLocalChanges = false;
};
