// Registers the engine's answers to the database layer's questions (CDBHooks)
// when the engine library loads. The answers reach the same services, in the
// same way and at the same moments, as the database code did when it called
// them directly: each lambda calls the service's instance(), which creates it
// on first use exactly as before.

#include "db/DBHooks.h"

#include "RegServerCom/RegServer.h"
#include "core/Activities.h"
#include "core/NotificationManager.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "kernel/Kernel.h"
#include "transfer/MessageCrypter.h"

namespace {

// The notification manager's statics behind the database layer's interface.
class CEngineHooksDBNotificationPolicy : public ILogNotificationPolicy
{
public:
    bool ignoreNotification(quint32 spaceID, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreNotification(spaceID, type);
    }
    bool ignoreImmediateEmailNotification(quint32 spaceID, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreImmediateEmailNotification(spaceID, type);
    }
    bool ignoreDailyEmailNotification(quint32 spaceID, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreDailyEmailNotification(spaceID, type);
    }
    bool ignoreNotification(CSpace *space, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreNotification(space, type);
    }
    bool ignoreImmediateEmailNotification(CSpace *space, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreImmediateEmailNotification(space, type);
    }
    bool ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type) const override
    {
        return CNotificationManager::ignoreDailyEmailNotification(space, type);
    }
};

const bool engineHooksDBRegistered = [] {
    CDBHooks &hooks = CDBHooks::get();
    hooks.activityChanged = [](quint32 spaceID, qint64 julianDay) {
        if (CActivities *activities = CActivities::instance())
            activities->accumulateChangedActivityRange(spaceID, julianDay);
    };
    hooks.notificationPolicy = []() -> const ILogNotificationPolicy * {
        static const CEngineHooksDBNotificationPolicy policy;
        // At exit the manager is gone: the database layer then ignores nothing.
        return CNotificationManager::instance() ? &policy : nullptr;
    };
    hooks.spaceGlobalID = [](quint32 spaceID, bool *ok) {
        return CKernel::sSpaceManager()->getGlobalIDForSpace(spaceID, ok);
    };
    hooks.keyParcelChanged = [](const QString &globalID, ParcelAction action, ParcelStatus status) {
        CKernel::sRegServer()->setParcelChange(globalID, action, status, false);
    };
    hooks.convertOldTransferIn = [] { return CMessageCrypter::convertFromOldTransferIn(); };
    hooks.updateProgramUrl = [] {
        CRegServer *regServer = CKernel::sRegServer();
        return regServer ? regServer->getUpdateProgramUrl() : CTransferUrl();
    };
    hooks.logUploadUrl = [] {
        CRegServer *regServer = CKernel::sRegServer();
        return regServer ? regServer->getLogUploadrUrl() : CTransferUrl();
    };
    hooks.ownAddressProfile = [](const QString &userRegName, QString &fullName, QString &phone,
                                  QString &mobile) {
        CUserAddress entry;
        entry.setAddressDetails(0, userRegName, QString(), QString(), QString(), nullptr);
        if (!entry.isSelf())
            return false;
        fullName = entry.getFullName();
        phone = entry.getPhone();
        mobile = entry.getMobile();
        return true;
    };
    return true;
}();

} // namespace
