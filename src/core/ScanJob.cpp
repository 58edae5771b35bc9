/*
 * Merges scan requests by the number of their type and sorts the types into urgent and
 * whole-folder ones.
 */
#include "core/ScanJob.h"

#include <QMetaEnum>

void CScanJob::set(ScanType type, quint64 delay, bool forceLocalChanges)
{
    // An equal type passes, so a second ST_FSChange replaces the first one's delay, even with a
    // longer one.
    if (type < m_Type)
        return;
    m_Type = type;
    m_Delay = delay;
    m_ForceLocalChanges = forceLocalChanges;
}

void CScanJob::clear()
{
    // Written directly, because set() would refuse ST_None on a job of a higher type.
    m_Type = ST_None;
    m_Delay = 0;
    m_ForceLocalChanges = false;
}

bool CScanJob::hasHighPriority() const
{
    switch (m_Type) {
    case ST_FSChange:
    case ST_APIChange:
    case ST_Error:
    case ST_Manual:
        return true;
    default:
        return false;
    }
}

bool CScanJob::isFullScanJob() const
{
    switch (m_Type) {
    case ST_Interval:
    case ST_Internal:
    case ST_Initial:
    case ST_Error:
    case ST_Manual:
        return true;
    default:
        return false;
    }
}

QString CScanJob::toString() const
{
    const char *key = QMetaEnum::fromType<ScanType>().valueToKey(int(m_Type));
    QString text = key ? QString::fromLatin1(key) : QStringLiteral("ScanType(%1)").arg(int(m_Type));
    if (m_Delay != 0)
        text += QStringLiteral(" delay: %1 msecs").arg(m_Delay);
    return text;
}
