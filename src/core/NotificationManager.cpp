#include "core/NotificationManager.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>

namespace {
QString timeText(const QTime &time)
{
    // PENDING(misc): CDateTimeHelper::timeToGuiString (cached); until then the same text, uncached
    QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression(QStringLiteral("(:{0,1}s{1,2})")));
    format.remove(QRegularExpression(QStringLiteral("((\\.|:){0,1}z{1,3})")));
    return time.toString(format);
}
}

QString CNotificationManager::getMinEmailSendTimeString()
{
    return timeText(QTime(0, 0));
}

QString CNotificationManager::getMaxEmailSendTimeString()
{
    return timeText(QTime(1, 0));
}
