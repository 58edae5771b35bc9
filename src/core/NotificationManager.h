#pragma once

#include <QString>

// Notification e-mails and their daily report window.
// PENDING(core): notification manager (the service itself: notification types, e-mail sending, the daily report); only the report-window texts exist
class CNotificationManager
{
public:
    // The earliest and the latest local time of the daily e-mail report
    // (00:00 and 01:00), as display texts in the locale's short time format.
    static QString getMinEmailSendTimeString();
    static QString getMaxEmailSendTimeString();
};
