#include "RegServerCom/WipeOutTask.h"

#include <QMutexLocker>

CWipeOutTask::CWipeOutTask(CRegServer *owner)
    : CTask(TaskWipeOut, QStringLiteral("CWipeOutTask"), QString(), -1)
    , m_Owner(owner)
{
    Q_UNUSED(m_Owner)
}

CWipeOutTask::~CWipeOutTask() = default;

void CWipeOutTask::performTask()
{
}

void CWipeOutTask::addRegID(quint32 registrationID)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_RegIDs.contains(registrationID))
        m_RegIDs.append(registrationID);
}

QList<quint32> CWipeOutTask::getRegIDs() const
{
    QMutexLocker locker(&m_Mutex);
    return m_RegIDs;
}

void CWipeOutTask::requestAsap()
{
    m_AsapRequests.fetch_add(1);
    CTask::scheduleAsap(false);
}
