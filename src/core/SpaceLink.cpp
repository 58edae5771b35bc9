#include "core/SpaceLink.h"

#include <QMutexLocker>

#include "core/Space.h"

CSpaceLink::CSpaceLink(CSpace *space)
    : m_Space(space)
{
}

QSharedPointer<CSpace> CSpaceLink::lock() const
{
    // Under the mutex the Space cannot have passed detach(): its memory is
    // still there, and its own weak reference says whether it still lives.
    QMutexLocker locker(&m_Mutex);
    if (!m_Space)
        return QSharedPointer<CSpace>();
    return m_Space->sharedFromThis();
}

bool CSpaceLink::isAttached() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Space != nullptr;
}

void CSpaceLink::detach()
{
    QMutexLocker locker(&m_Mutex);
    m_Space = nullptr;
}
