#include "misc/LifeGuard.h"

#include "kernel/Global.h"

CLifeGuard::CLifeGuard(QObject *parent)
    : QObject(parent)
{
}

CLifeGuard::~CLifeGuard()
{
    // A parent or a plain delete went past the holds: the holders' code
    // runs on freed memory next.
    if (m_Holds > 0)
        kmPrintAssert("m_Holds == 0", __FILE__, __LINE__, nullptr);
}

bool CLifeGuard::isGone(const QObject *object)
{
    if (!object)
        return true;
    const CLifeGuard *guard = qobject_cast<const CLifeGuard *>(object);
    return guard && guard->m_Gone;
}

void CLifeGuard::markGone()
{
    if (m_Gone)
        return;
    m_Gone = true;
    emit gone();
}

void CLifeGuard::deleteWhenReleased()
{
    m_DeleteWhenReleased = true;
    if (m_Holds == 0)
        deleteLater();
}

void CLifeGuard::take()
{
    ++m_Holds;
}

void CLifeGuard::release()
{
    if (m_Holds <= 0) {
        kmPrintAssert("m_Holds > 0", __FILE__, __LINE__, nullptr);
        return;
    }
    // Posted, not done here: the last holder's frame is still returning.
    if (--m_Holds == 0 && m_DeleteWhenReleased)
        deleteLater();
}

CLifeGuard::Hold::Hold(QObject *object)
    : m_Guard(qobject_cast<CLifeGuard *>(object))
{
    if (m_Guard)
        m_Guard->take();
}

CLifeGuard::Hold::Hold(const Hold &other)
    : m_Guard(other.m_Guard)
{
    if (m_Guard)
        m_Guard->take();
}

CLifeGuard::Hold::~Hold()
{
    if (m_Guard)
        m_Guard->release();
}
