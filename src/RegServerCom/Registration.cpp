#include "RegServerCom/Registration.h"

#include <atomic>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegistrationData.h"

namespace {

std::atomic<CRegistration::Handler *> s_RegistrationHandler {nullptr};

} // namespace

CRegistration::CRegistration(const QString &regServerName)
    : m_RegServerName(regServerName)
{
}

int CRegistration::superpinexchange(const QString &hash, QString &package,
    unsigned long long &capability, QString &recoveryData, CRegistrationData *data)
{
    Handler *handler = s_RegistrationHandler.load();
    const CLoginData *auth = data;
    if (!auth)
        auth = CRegServer::instance();
    if (!handler || !auth)
        return CRegResult::Failed;
    QString replyPackage = package;
    unsigned long long replyCapability = capability;
    QString replyRecovery;
    const int result = handler->superpinexchange(
        m_RegServerName, *auth, hash, replyPackage, replyCapability, replyRecovery);
    if (result == CRegResult::Success) {
        package = replyPackage;
        capability = replyCapability;
        recoveryData = replyRecovery;
    }
    return result;
}

int CRegistration::queryCapability(const QString &action, unsigned capability,
    unsigned long long *accountCaps, unsigned long long *serverCaps)
{
    Handler *handler = s_RegistrationHandler.load();
    CRegServer *auth = CRegServer::instance();
    if (!handler || !auth)
        return CRegResult::Failed;
    return handler->queryCapability(
        m_RegServerName, *auth, action, capability, accountCaps, serverCaps);
}

void CRegistration::setHandlerForTesting(Handler *handler)
{
    s_RegistrationHandler.store(handler);
}
