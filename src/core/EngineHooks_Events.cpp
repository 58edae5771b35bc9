// The engine's answers to the event records' questions (events/EventHooks.h),
// registered when the engine library loads.

#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "events/EventHooks.h"
#include "kernel/Kernel.h"

namespace {

bool engineHooksEventsRegister()
{
    CEventHooks &hooks = CEventHooks::get();
    hooks.localDeviceGlobalID = [](quint32 spaceID) {
        return CKernel::sSpaceManager()->getLocalDeviceGlobalID(spaceID);
    };
    hooks.userNameByGlobalDeviceID
        = [](quint32 spaceID, const QString &deviceGlobalID, QString &name) {
              return CKernel::sUserManager()->getUserNameByGlobalDeviceID(
                  spaceID, deviceGlobalID, name);
          };
    return true;
}

const bool engineHooksEventsRegistered = engineHooksEventsRegister();

} // namespace
