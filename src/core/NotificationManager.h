#pragma once

#include <QString>
#include <QtGlobal>

// Notification e-mails and their daily report window. Created by the entry
// point before boot; lives until process exit.
// PENDING(core): notification manager (the service itself: notification types, e-mail sending, the daily report, listening to the hub); only the object and the report-window texts exist
class CNotificationManager
{
    Q_DISABLE_COPY(CNotificationManager)

public:
    static CNotificationManager *instance();
    static bool exists();
    static bool isDestroyed();

    // The earliest and the latest local time of the daily e-mail report
    // (00:00 and 01:00), as display texts in the locale's short time format.
    static QString getMinEmailSendTimeString();
    static QString getMaxEmailSendTimeString();

protected:
    CNotificationManager() = default;
    virtual ~CNotificationManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CNotificationManagerSingleton : public CNotificationManager
{
public:
    CNotificationManagerSingleton() = default;
    ~CNotificationManagerSingleton() override = default;
};
