#include "RegServerCom/RegRepository.h"

#include "db/DBConnection.h"

CRegRepository::~CRegRepository() = default;

void CRegRepository::setParcelChange(
    QString globalID, ParcelAction action, ParcelStatus status, bool notify)
{
    CDBConnection::lockDatabase();
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_Synchronize) {
            auto it = m_ParcelsChanged.find(globalID);
            if (it == m_ParcelsChanged.end()) {
                m_ParcelsChanged.insert(globalID, CParcelChange {globalID, action, status, notify});
            } else {
                CParcelChange &change = it.value();
                if (status != PS_None)
                    change.status = status;
                if (!change.notify)
                    change.notify = notify;
                switch (change.action) {
                case PA_UpdateStatus:
                    change.action = action;
                    break;
                case PA_Insert:
                    // Never written to the server: nothing left to do.
                    if (action == PA_Delete)
                        m_ParcelsChanged.erase(it);
                    break;
                case PA_Delete:
                    if (action == PA_Insert)
                        change.action = PA_Insert;
                    break;
                case PA_UpdateContent:
                    if (action != PA_UpdateStatus)
                        change.action = action;
                    break;
                }
            }
            // PENDING(RegServerCom): repository persistence and task (save the to-do state, schedule the repository task at once)
        }
    }
    CDBConnection::unlockDatabase();
}

CParcelChangeMap CRegRepository::getParcelChanges() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ParcelsChanged;
}

bool CRegRepository::isSynchronizePending() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Synchronize;
}

void CRegRepository::setSynchronizePending(bool pending)
{
    QMutexLocker locker(&m_Mutex);
    m_Synchronize = pending;
}

QByteArray CRegRepository::getInitRegRepoData()
{
    QMutexLocker locker(&m_Mutex);
    m_Synchronize = true;
    ++m_InitRegRepoDataCount;
    return QByteArray();
}

void CRegRepository::regDataLoaded(const QByteArray &data)
{
    QMutexLocker locker(&m_Mutex);
    m_LoadedRegRepoData.append(data);
    if (data.isEmpty())
        m_Synchronize = true;
}

int CRegRepository::initRegRepoDataCountForTesting() const
{
    QMutexLocker locker(&m_Mutex);
    return m_InitRegRepoDataCount;
}

QList<QByteArray> CRegRepository::loadedRegRepoDataForTesting() const
{
    QMutexLocker locker(&m_Mutex);
    return m_LoadedRegRepoData;
}
