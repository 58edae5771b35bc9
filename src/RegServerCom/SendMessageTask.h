#pragma once

#include <atomic>
#include <functional>

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include "RegServerCom/RegServerTask.h"
#include "RegServerCom/SendMessage.h"

class CUserAddress;

// Hands the queued notification e-mails (tbl_notificationmessage, queued by
// CSendMessage::sendEmail) to the notification service of the own
// registration server and records one activity entry per receiver.
//
//   rows of the registration, oldest first
//     --> receivers looked up in the address book (unknown ones dropped)
//     --> other-server group by e-mail, then same-server group by user name
//         (one request each, its entries in one transaction)
//     --> row deleted, or kept with the receivers of the groups left
//         (next run in 10 minutes, an hour while the daily quota is used up)
//
// Owned by the registration service; runs on one task thread at a time. The
// failed address set and the daily quota flag live in memory for the life
// of the task. dailyEmailQuotaExceeded() reaches the hub queued.
class CSendMessageTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CSendMessageTask)

public:
    explicit CSendMessageTask(CRegServer *owner);
    ~CSendMessageTask() override;

    // The service's rule (isSendMessageRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    // Sends the queued messages; stops between rows when the thread is asked to.
    void performTask() override;

    // One request for one group of receivers and its activity entries;
    // true when the group is done with (sent, refused, over quota or denied).
    bool sendNotificationEMail(CSendMessage::NotificationType notificationType, CSendMessage::Type type,
        unsigned int spaceID, unsigned int fileID, unsigned int versionID, unsigned int commentID,
        bool useUserNames, const QList<CUserAddress> &receivers, const QString &subject,
        const QString &message);

    // The registration e-mail address, or user name, of each entry, in order.
    static QStringList regEmailAdressesfromAddressList(const QList<CUserAddress> &receivers);
    static QStringList userNamesfromAddressList(const QList<CUserAddress> &receivers);

    bool isDailyQuotaExceeded() const { return m_DailyQuotaExceeded.load(); }
    QSet<unsigned int> failedAddressesForTesting() const;
    // The delay of the last self-scheduled run; -1 for none since the reset.
    qint64 lastDelayForTesting() const { return m_LastDelayMs.load(); }
    void resetLastDelayForTesting() { m_LastDelayMs.store(-1); }
    // Runs after the groups of a row were sent and before the row is
    // updated or deleted (a crash test stops the process there).
    void setBeforeRowUpdateHookForTesting(std::function<void(unsigned int rowID)> hook)
    {
        m_BeforeRowUpdateHook = std::move(hook);
    }

signals:
    void dailyEmailQuotaExceeded();

private:
    void scheduleNextRun(qint64 delayMs);

    std::atomic<bool> m_DailyQuotaExceeded {false};
    std::atomic<qint64> m_LastDelayMs {-1};
    // Guards m_FailedAddresses (written by the task thread, read by tests).
    mutable QMutex m_FailedMutex;
    QSet<unsigned int> m_FailedAddresses;
    std::function<void(unsigned int)> m_BeforeRowUpdateHook;
};
