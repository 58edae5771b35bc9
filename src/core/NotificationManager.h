#pragma once

#include <QFlags>
#include <QHash>
#include <QMetaType>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include "db/DBLogType.h"

class CSpace;

// Notification e-mails and their daily report window. Created by the entry
// point before boot; lives until process exit.
//
// Which activity-log entries notify: an entry of a type in a Space is wanted
// on a channel when the type's categories meet the categories enabled for the
// channel and the Space is enabled for notifications. Any thread.
// PENDING(core): notification manager (the service itself: the display texts of the notification types, e-mail sending, the daily report, listening to the hub, the notification settings and each Space's enablement); only the object, the notification kinds read from the settings, the report-window texts and the channel decision over categories and Spaces held here (all enabled by default) exist
class CNotificationManager
{
    Q_DISABLE_COPY(CNotificationManager)

public:
    static CNotificationManager *instance();
    static bool exists();
    static bool isDestroyed();

    // The notification kinds, by the bit values of the activity filters.
    enum NotificationType {
        None = 0,
        ConflictsAndErrors = 1,
        InvitationsAndMembers = 2,
        FilesAndVersions = 4,
        Comments = 8,
        PublishedFiles = 16,
        LockedFiles = 32,
        All = 63,
    };
    Q_DECLARE_FLAGS(NotificationTypes, NotificationType)

    // The kinds chosen in the settings notification-types (desktop; None
    // whenever the agent runs as a daemon, which has no desktop),
    // immediate-email-notification-types and daily-email-notification-types.
    static NotificationTypes getNotificationTypes();
    static NotificationTypes getImmediateEmailNotificationTypes();
    static NotificationTypes getDailyEmailNotificationTypes();

    // The earliest and the latest local time of the daily e-mail report
    // (00:00 and 01:00), as display texts in the locale's short time format.
    static QString getMinEmailSendTimeString();
    static QString getMaxEmailSendTimeString();

    // The three ways an entry can notify.
    enum Channel {
        CH_Notification = 0,
        CH_ImmediateEmail = 1,
        CH_DailyEmail = 2,
    };

    // True when no notification of the channel is wanted for an entry of the
    // type in the Space: the type's categories share no bit with those
    // enabled for the channel, or the Space is not enabled. Space ID 0 is
    // always enabled; so is a null Space.
    bool ignoreNotification(unsigned int spaceID, CDBLogType::LogType type) const;
    bool ignoreImmediateEmailNotification(unsigned int spaceID, CDBLogType::LogType type) const;
    bool ignoreDailyEmailNotification(unsigned int spaceID, CDBLogType::LogType type) const;
    bool ignoreNotification(CSpace *space, CDBLogType::LogType type) const;
    bool ignoreImmediateEmailNotification(CSpace *space, CDBLogType::LogType type) const;
    bool ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type) const;

    // LC_All for every channel until set.
    CDBLogType::LogCategories getEnabledCategories(Channel channel) const;
    void setEnabledCategories(Channel channel, CDBLogType::LogCategories categories);
    // Every Space is enabled until disabled here.
    bool isSpaceEnabled(unsigned int spaceID) const;
    void setSpaceEnabled(unsigned int spaceID, bool enabled);

protected:
    CNotificationManager() = default;
    virtual ~CNotificationManager() = default;

private:
    bool ignore(Channel channel, unsigned int spaceID, CDBLogType::LogType type) const;

    // Guarded by m_Mutex:
    mutable QMutex m_Mutex;
    QHash<int, CDBLogType::LogCategories> m_EnabledCategories;
    QSet<unsigned int> m_DisabledSpaces;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CNotificationManager::NotificationTypes)
Q_DECLARE_METATYPE(CNotificationManager::NotificationTypes)

// The type kept in the process-wide holder; adds nothing.
class CNotificationManagerSingleton : public CNotificationManager
{
public:
    CNotificationManagerSingleton() = default;
    ~CNotificationManagerSingleton() override = default;
};
