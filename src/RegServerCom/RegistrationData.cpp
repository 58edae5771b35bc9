#include "RegServerCom/RegistrationData.h"

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

CRegistrationData::~CRegistrationData() = default;

bool CRegistrationData::loadRegistrationData(CPhrase &reason)
{
    Q_UNUSED(reason);
    // No registration: the status stays "no valid device", and it is
    // reported as after every load.
    if (CRegServer *regServer = CKernel::sRegServer())
        regServer->loginStatusChanged();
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
