#include "core/NotificationManager.h"

#include <QGlobalStatic>
#include <QTime>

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

QString CNotificationManager::getMinEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(0, 0));
}

QString CNotificationManager::getMaxEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(1, 0));
}
