#pragma once

// The notification e-mails the registration server sends for this agent:
// each is queued as a row of tbl_notificationmessage for the registered
// user, and the send-message task hands the queue to the server.
//
// Process-wide; any thread (the database work runs on the caller's
// connection). A test replaces it with setInstanceForTesting().

#include <QString>
#include <QStringList>
#include <QtGlobal>

// PENDING(RegServerCom): send-message task; e-mails are queued but never handed to the server
class CSendMessage
{
    Q_DISABLE_COPY(CSendMessage)

public:
    enum NotificationType {
        NT_None = 0,
        // A comment on a file version or on a Space.
        NT_Comment = 1,
    };

    static CSendMessage *instance();
    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CSendMessage *setInstanceForTesting(CSendMessage *sender);

    // Queues one e-mail about the rows given (0 where it is about none);
    // with sendNow, asks for it to be sent. False when the row cannot be
    // stored or the subject is empty.
    virtual bool sendEmail(NotificationType type, quint32 spaceID, quint32 fileID, quint32 versionID,
        quint32 commentID, const QString &subject, const QString &body, const QStringList &receivers,
        bool sendNow);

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
