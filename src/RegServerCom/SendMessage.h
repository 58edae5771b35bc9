#pragma once

// The notification e-mails the registration server sends for this agent:
// each is queued as a row of tbl_notificationmessage for the registered
// user, and the send-message task (CSendMessageTask) hands the queue to the
// server's notification service.
//
// Receivers text of a row: ":.:" followed by the registration user names
// joined with ";,;" ("bob" and "carol" -> ":.:bob;,;carol"); a text without
// the prefix holds names separated by ";" ("bob;carol").
//
// Process-wide; any thread (the database work runs on the caller's
// connection). A test replaces it with setInstanceForTesting().

#include <QString>
#include <QStringList>
#include <QtGlobal>

class CSendMessage
{
    Q_DISABLE_COPY(CSendMessage)

public:
    // What a queued message is about.
    enum NotificationType {
        NT_None = 0,
        // A comment sent as e-mail; the task is scheduled at once.
        NT_Comment = 1,
        // Activity notifications; the notification service schedules the
        // task after queueing.
        NT_Activity = 3,
    };
    // The `type` of the notification request.
    enum Type {
        T_Notification = 1,
    };

    static CSendMessage *instance();
    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CSendMessage *setInstanceForTesting(CSendMessage *sender);

    // Queues one e-mail about the rows given (0 where it is about none) to
    // registration user names; with sendNow, schedules the send-message
    // task. False when the subject or the message is empty or the row
    // cannot be stored.
    virtual bool sendEmail(NotificationType type, quint32 spaceID, quint32 fileID, quint32 versionID,
        quint32 commentID, const QString &subject, const QString &body, const QStringList &receivers,
        bool sendNow);

    // The receivers text of a row, and the receivers it names (blanks
    // trimmed, empty parts dropped).
    static QString receiversText(const QStringList &receivers);
    static QStringList splitReceivers(const QString &text);

protected:
    CSendMessage() = default;
    virtual ~CSendMessage() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CSendMessageSingleton : public CSendMessage
{
public:
    CSendMessageSingleton() = default;
    ~CSendMessageSingleton() override = default;
};
