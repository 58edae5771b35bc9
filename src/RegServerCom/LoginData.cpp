#include "RegServerCom/LoginData.h"

#include <QMutexLocker>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

CLoginData::~CLoginData() = default;

QString CLoginData::getDistributor() const
{
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_Distributor.isEmpty())
            return m_Distributor;
    }
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

void CLoginData::setDistributor(const QString &code)
{
    QMutexLocker locker(&m_Mutex);
    m_Distributor = code;
}

QString CLoginData::getRegServerName() const
{
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_RegServerName.isEmpty())
            return m_RegServerName;
    }
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerName() : QString();
}

void CLoginData::setRegServerName(const QString &name)
{
    QMutexLocker locker(&m_Mutex);
    m_RegServerName = name;
}
