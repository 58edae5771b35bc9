#include "core/NotificationManager.h"

#include <QTime>

#include "misc/DateTimeHelper.h"

QString CNotificationManager::getMinEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(0, 0));
}

QString CNotificationManager::getMaxEmailSendTimeString()
{
    return CDateTimeHelper::timeToGuiString(QTime(1, 0));
}
