/*
 * Checks and enumerates the flag words of log entries and works out which notification channels an
 * entry still has to serve. The filter text comes from the base class, bounded by the highest
 * value the meta-object yields. The channel questions go to a policy object fetched through
 * CDBHooks on each call.
 */
#include "db/DBLogFlags.h"

#include <QMetaEnum>

#include "db/DBHooks.h"

namespace {
// Null both when no provider is installed and when the provider returns null. The pointer is not
// kept between calls, because the manager can disappear at exit.
const ILogNotificationPolicy *dbLogFlagsNotificationPolicy()
{
    const auto &provider = CDBHooks::get().notificationPolicy;
    return provider ? provider() : nullptr;
}
} // namespace

CDBLogFlags::~CDBLogFlags() = default;

bool CDBLogFlags::isValid(QFlags<LogFlag> flags) const
{
    return !(flags.testFlag(LF_Local) && flags.testFlag(LF_Remote));
}

bool CDBLogFlags::isValid(unsigned int flags) const
{
    return isValid(QFlags<LogFlag>(QFlag(static_cast<int>(flags))));
}

unsigned int CDBLogFlags::maxFlagsValue()
{
    // Reading the meta-object lets a new enumerator widen the range by itself: 1 | 2 | 4 | 8 | 16
    // | 32 = 63.
    const QMetaEnum flags = QMetaEnum::fromType<LogFlag>();
    unsigned int max = 0;
    for (int i = 0; i < flags.keyCount(); ++i)
        max |= static_cast<unsigned int>(flags.value(i));
    return max;
}

QString CDBLogFlags::getFlagFilter(
    QFlags<LogFlag> required, QFlags<LogFlag> forbidden, bool validOnly) const
{
    return flagCombinationString(static_cast<unsigned int>(int(required)),
        static_cast<unsigned int>(int(forbidden)), maxFlagsValue(), validOnly,
        QStringLiteral(","));
}

// A bit set here means the channel is still to be served, the opposite of its meaning in a stored
// entry. If just the daily email is ignored, the result is 4 | 8 = 12; without a manager it is 4 |
// 8 | 16 = 28.
QFlags<CDBLogFlags::LogFlag> CDBLogFlags::notificationFlags(
    unsigned int spaceID, CDBLogType::LogType type)
{
    const ILogNotificationPolicy *manager = dbLogFlagsNotificationPolicy();
    // At exit the manager is gone: nothing is ignored then.
    if (!manager)
        return LF_NotificationShown | LF_ImmediateNotificationEmailSent | LF_DailyNotificationEmailSent;
    QFlags<LogFlag> flags;
    if (!manager->ignoreNotification(spaceID, type))
        flags |= LF_NotificationShown;
    if (!manager->ignoreImmediateEmailNotification(spaceID, type))
        flags |= LF_ImmediateNotificationEmailSent;
    if (!manager->ignoreDailyEmailNotification(spaceID, type))
        flags |= LF_DailyNotificationEmailSent;
    return flags;
}

QFlags<CDBLogFlags::LogFlag> CDBLogFlags::notificationFlags(CSpace *space, CDBLogType::LogType type)
{
    const ILogNotificationPolicy *manager = dbLogFlagsNotificationPolicy();
    // At exit the manager is gone: nothing is ignored then.
    if (!manager)
        return LF_NotificationShown | LF_ImmediateNotificationEmailSent | LF_DailyNotificationEmailSent;
    QFlags<LogFlag> flags;
    if (!manager->ignoreNotification(space, type))
        flags |= LF_NotificationShown;
    if (!manager->ignoreImmediateEmailNotification(space, type))
        flags |= LF_ImmediateNotificationEmailSent;
    if (!manager->ignoreDailyEmailNotification(space, type))
        flags |= LF_DailyNotificationEmailSent;
    return flags;
}
