/*
 * Ties a task to its registration service and counts atomically each request to run it soon.
 */
#include "RegServerCom/RegServerTask.h"

CRegServerTask::CRegServerTask(CTask::Task type, const QString &name, CRegServer *owner)
    : CTask(type, name, QString(), -1)
    , m_Owner(owner)
{
}

CRegServerTask::~CRegServerTask() = default;

void CRegServerTask::requestAsap()
{
    m_AsapRequests.fetch_add(1);
    CTask::scheduleAsap(false);
}
