#include "RegServerCom/RegistrationData.h"

#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

CRegistrationData::~CRegistrationData() = default;

bool CRegistrationData::loadRegistrationData(CPhrase &reason)
{
    Q_UNUSED(reason);
    return true;
}

quint32 CRegistrationData::getRegistrationID() const
{
    return 0;
}

QString CRegistrationData::getRegServerUrlList(const QString &regServerName) const
{
    Q_UNUSED(regServerName);
    // Without a stored registration only the DISTRIBUTOR file names a list.
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerListUrl() : QString();
}
