#include "core/ScanJob.h"

void CScanJob::set(ScanType type, quint64 delay, bool forceLocalChanges)
{
    if (type < m_Type)
        return;
    m_Type = type;
    m_Delay = delay;
    m_ForceLocalChanges = forceLocalChanges;
}

void CScanJob::clear()
{
    m_Type = ST_None;
    m_Delay = 0;
    m_ForceLocalChanges = false;
}
