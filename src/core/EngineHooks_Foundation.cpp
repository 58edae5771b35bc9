// Registers the engine's answers to the foundation's questions (see
// kernel/FoundationHooks.h): the current login and a Space's lowest client
// version. The lambdas reach the services through the CKernel accessors,
// exactly where the kernel called them before.
#include "kernel/FoundationHooks.h"

#include <QSharedPointer>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"

namespace {

// The login data of one call: the provider fetches the registration client
// once and the caller reads through it, as the settings did with
// sRegServer(). One per thread, so callers on different threads never share
// the pointer.
class CEngineLoginInfo : public ILoginInfo
{
public:
    QString distributor() const override { return m_Login->getDistributor(); }
    bool isInboxUser() const override { return m_Login->iAmInboxUser(); }

    const CLoginData *m_Login = nullptr;
};

const ILoginInfo *engineHooksCurrentLogin()
{
    thread_local CEngineLoginInfo info;
    info.m_Login = CKernel::sRegServer();
    return info.m_Login ? &info : nullptr;
}

CVersionNumber engineHooksMinimumClientVersion(quint32 spaceID)
{
    if (CSpaceManager *manager = CKernel::sSpaceManager()) {
        const QSharedPointer<CSpace> space
            = manager->debug_getSpace(spaceID, CSpace::LK_None, __FILE__, __LINE__);
        if (space)
            return space->getMinimumClientVersionNumberOfActiveDevices();
    }
    return CVersionNumber::s_Empty;
}

const bool engineHooksFoundationRegistered = [] {
    CFoundationHooks &hooks = CFoundationHooks::get();
    hooks.loginInfo = &engineHooksCurrentLogin;
    hooks.minimumClientVersionOfSpace = &engineHooksMinimumClientVersion;
    return true;
}();

} // namespace
