#pragma once

#include <QFlags>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QtGlobal>

#include "core/JulianDayRange.h"
#include "db/DBLogType.h"

class CSpace;
class QDate;

// Turns new activities into notification e-mails. The activities service
// signals new activities through the hub; a collection of 10 s gathers a
// burst into one immediate run, and once a day, at a fixed offset after
// local midnight, the daily report runs. Each run takes the due activity
// rows from CActivities, writes one text per Space and queues the e-mails
// as rows of the notification message table (CSendMessage) in one
// transaction; the registration-server client sends them later.
//
//   newNotifications --> collected range --(10 s, not restarted)-->
//       onCollectionTimeout --> processImmediateEmailNotifications
//   currentDateChanged / systemTimeChanged --> daily timer (delay) -->
//       onDailyReportCheck --> processDailyEmailNotifications
//
// It also answers, for the activity log, whether an entry of a type in a
// Space takes part in notifications at all (the ignore... family; static,
// any thread), and gives the display texts of the kinds and of the daily
// sending window.
//
// Process-wide; created by the entry point (or by the first log row written,
// possibly on a task thread: it moves itself to the main thread), lives until
// process exit. Its slots run on the main thread; "now" comes from CClock.
class CNotificationManager : public QObject
{
    Q_OBJECT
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
    Q_ENUM(NotificationType)
    Q_DECLARE_FLAGS(NotificationTypes, NotificationType)
    Q_FLAG(NotificationTypes)

    // The collection window of new-activity signals.
    static constexpr int s_CollectionInterval = 10000;

    // The kinds chosen in the settings notification-types (desktop; None
    // whenever the agent runs as a daemon, which has no desktop),
    // immediate-email-notification-types and daily-email-notification-types.
    static NotificationTypes getNotificationTypes();
    static NotificationTypes getImmediateEmailNotificationTypes();
    static NotificationTypes getDailyEmailNotificationTypes();

    // The earliest and the latest local time of the daily e-mail report
    // (00:00 and 01:00), as display texts in the locale's short time format.
    Q_INVOKABLE static QString getMinEmailSendTimeString();
    Q_INVOKABLE static QString getMaxEmailSendTimeString();
    // The translated name of one kind; empty (and an assertion) for All or
    // any other value.
    Q_INVOKABLE static QString displayTextByType(NotificationType type);

    // Whether the activities of a Space may be notified: not while it is
    // joined, recovered, archived or restored to a point in time. Space 0 or
    // no space manager gives false with an assertion.
    static bool isNotificationEnabledSpace(unsigned int spaceID);
    // The same test on a CSpace::Phase value, without the assertion.
    static bool isNotificationEnabledPhase(int phase);

    // True when a new log entry of the type in the Space is left out of the
    // kind: its categories share no bit with the kind's setting, or (for a
    // Space other than 0 or null) the Space is not notification-enabled.
    // Any thread.
    static bool ignoreNotification(unsigned int spaceID, CDBLogType::LogType type);
    static bool ignoreImmediateEmailNotification(unsigned int spaceID, CDBLogType::LogType type);
    static bool ignoreDailyEmailNotification(unsigned int spaceID, CDBLogType::LogType type);
    static bool ignoreNotification(CSpace *space, CDBLogType::LogType type);
    static bool ignoreImmediateEmailNotification(CSpace *space, CDBLogType::LogType type);
    static bool ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type);

    Q_INVOKABLE virtual bool supportsNotificationCenter() const;
    Q_INVOKABLE virtual bool supportsTrayMessages() const;
    Q_INVOKABLE virtual bool supportsEmailNotification() const;
    // The agent is headless: reports an assertion.
    virtual void showNotification(const QString &title, const QString &message, const QString &link);
    // Queues one e-mail (type 3, the activity notification) for the
    // registration user names; the footer follows the message after an
    // empty line. False on empty input or a failed insert.
    virtual bool sendEmailNotification(unsigned int spaceID, const QString &title, const QString &msg,
        const QString &footer, const QStringList &receivers);
    // Desktop notifications; headless: reports an assertion.
    virtual void processNotifications();
    virtual void processImmediateEmailNotifications();
    // At most one report per local date; the first call only stores today's
    // midnight.
    virtual void processDailyEmailNotifications();
    virtual void showTrayMessage(const QString &title, const QString &message);

    // The text of one Space's block of an e-mail from its activity rows
    // (roles of CActivities::ActivityRole), newest first: the header between
    // two "=====" lines, a line per local date, "- " per activity and
    // "[time] message" per detail (at most 50 per activity, then "...").
    static QString emailTextForSpace(QList<QMap<int, QVariant>> rows);

    // The sending delay of the daily report in seconds (0 to 3600), fixed
    // for the installation and account.
    static qint64 emailDelayInSeconds();
    // Sets the stored byte sum behind the delay; 0 computes it again.
    static void setEmailDelaySumForTesting(quint64 sum);

    // For tests: the state the slots work on.
    JulianDayRange collectedRangeForTesting() const { return m_CollectedRange; }
    const QTimer &collectionTimerForTesting() const { return m_CollectionTimer; }
    const QTimer &dailyReportTimerForTesting() const { return m_DailyReportTimer; }

public slots:
    void onNewNotifications(JulianDayRange changedRange);

protected slots:
    void onCollectionTimeout();
    void onDailyReportCheck();
    void onCurrentDateChanged(QDate old);
    void onSystemTimeChanged();
    void init();

protected:
    CNotificationManager();
    ~CNotificationManager() override;

private:
    void processEmailNotification(NotificationTypes types, bool daily);
    static QString generateEmailFooter(bool toAdministrators);
    static bool ignoreByKind(NotificationTypes kind, unsigned int spaceID, CSpace *space, bool bySpace,
        CDBLogType::LogType type);

    // Main thread only:
    JulianDayRange m_CollectedRange {0, 0};
    const int m_CollectionInterval = s_CollectionInterval;
    QTimer m_CollectionTimer;
    QTimer m_DailyReportTimer;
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
