#include "core/NotificationManager.h"

#include <QGlobalStatic>
#include <QTime>

#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"

Q_GLOBAL_STATIC(CNotificationManagerSingleton, kmNotificationManager)

CNotificationManager *CNotificationManager::instance()
{
    return kmNotificationManager();
}

bool CNotificationManager::exists()
{
    return kmNotificationManager.exists() && !kmNotificationManager.isDestroyed();
}

bool CNotificationManager::isDestroyed()
{
    return kmNotificationManager.isDestroyed();
}

namespace {

CNotificationManager::NotificationTypes notificationTypesSetting(CSetting::ID id)
{
    const CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CNotificationManager::None;
    return CNotificationManager::NotificationTypes(int(settings->getSettingAsInt(id)));
}

} // namespace

CNotificationManager::NotificationTypes CNotificationManager::getNotificationTypes()
{
    const CSettings *settings = CKernel::sSettings();
    if (!settings || settings->isDaemon())
        return None;
    return notificationTypesSetting(CSetting::NOTIFICATION_TYPES);
}

CNotificationManager::NotificationTypes CNotificationManager::getImmediateEmailNotificationTypes()
{
    return notificationTypesSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
}

CNotificationManager::NotificationTypes CNotificationManager::getDailyEmailNotificationTypes()
{
    return notificationTypesSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
}

QString CNotificationManager::getMinEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(0, 0));
}

QString CNotificationManager::getMaxEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(1, 0));
}

bool CNotificationManager::ignore(Channel channel, unsigned int spaceID, CDBLogType::LogType type) const
{
    const CDBLogType::LogCategories categories = CDBLogType::logCategoriesByLogType(type);
    if (!(categories & getEnabledCategories(channel)))
        return true;
    return !isSpaceEnabled(spaceID);
}

bool CNotificationManager::ignoreNotification(unsigned int spaceID, CDBLogType::LogType type) const
{
    return ignore(CH_Notification, spaceID, type);
}

bool CNotificationManager::ignoreImmediateEmailNotification(
    unsigned int spaceID, CDBLogType::LogType type) const
{
    return ignore(CH_ImmediateEmail, spaceID, type);
}

bool CNotificationManager::ignoreDailyEmailNotification(
    unsigned int spaceID, CDBLogType::LogType type) const
{
    return ignore(CH_DailyEmail, spaceID, type);
}

bool CNotificationManager::ignoreNotification(CSpace *space, CDBLogType::LogType type) const
{
    return ignore(CH_Notification, space ? space->getSpaceID() : 0u, type);
}

bool CNotificationManager::ignoreImmediateEmailNotification(
    CSpace *space, CDBLogType::LogType type) const
{
    return ignore(CH_ImmediateEmail, space ? space->getSpaceID() : 0u, type);
}

bool CNotificationManager::ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type) const
{
    return ignore(CH_DailyEmail, space ? space->getSpaceID() : 0u, type);
}

CDBLogType::LogCategories CNotificationManager::getEnabledCategories(Channel channel) const
{
    QMutexLocker locker(&m_Mutex);
    return m_EnabledCategories.value(int(channel), CDBLogType::LC_All);
}

void CNotificationManager::setEnabledCategories(
    Channel channel, CDBLogType::LogCategories categories)
{
    QMutexLocker locker(&m_Mutex);
    m_EnabledCategories.insert(int(channel), categories);
}

bool CNotificationManager::isSpaceEnabled(unsigned int spaceID) const
{
    if (spaceID == 0)
        return true;
    QMutexLocker locker(&m_Mutex);
    return !m_DisabledSpaces.contains(spaceID);
}

void CNotificationManager::setSpaceEnabled(unsigned int spaceID, bool enabled)
{
    QMutexLocker locker(&m_Mutex);
    if (enabled)
        m_DisabledSpaces.remove(spaceID);
    else
        m_DisabledSpaces.insert(spaceID);
}
