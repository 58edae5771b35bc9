#pragma once

#include <QFlags>
#include <QMetaType>
#include <QObject>
#include <QString>

#include "db/DBFlags.h"
#include "db/DBLogType.h"

class CSpace;

// The flag word of an activity-log entry (tbl_log.Flags) and the flag-value
// lists the log queries put into "Flags IN (%1)".
//
//     CDBLogFlags().getFlagFilter(CDBLogFlags::LF_Remote, CDBLogFlags::LF_Local, true)
//         -> "32,33,36,37,40,41,44,45,48,49,52,53,56,57,60,61" (any order)
//
// The three notification bits mean "nothing (more) to do" for their channel;
// notificationFlags() says which channels an entry still has to serve.
// Stateless; any thread (notificationFlags asks the notification manager).
class CDBLogFlags : public CDBFlags
{
    Q_GADGET

public:
    enum LogFlag {
        LF_None = 0,
        // Known to the storage server.
        LF_Synchronized = 1,
        // Belongs to this device only; never in snapshots.
        LF_Local = 2,
        LF_NotificationShown = 4,
        LF_ImmediateNotificationEmailSent = 8,
        LF_DailyNotificationEmailSent = 16,
        // Built from the storage server's change list; RemoteID is the change's ID.
        LF_Remote = 32,
    };
    Q_ENUM(LogFlag)
    Q_DECLARE_FLAGS(LogFlags, LogFlag)

    CDBLogFlags() = default;
    ~CDBLogFlags() override;

    // An entry is never both local and remote.
    bool isValid(QFlags<LogFlag> flags) const;
    bool isValid(unsigned int flags) const override;

    // The union of every LogFlag value (63), read from the meta-object.
    static unsigned int maxFlagsValue();
    // Every flag word from 0 to maxFlagsValue() with all required bits, no
    // forbidden bit and, with validOnly, passing isValid(); joined by ",".
    QString getFlagFilter(QFlags<LogFlag> required, QFlags<LogFlag> forbidden, bool validOnly) const;

    // The notification channels an entry of the type in the Space still has
    // to serve (the three notification bits the manager does not ignore).
    static QFlags<LogFlag> notificationFlags(unsigned int spaceID, CDBLogType::LogType type);
    static QFlags<LogFlag> notificationFlags(CSpace *space, CDBLogType::LogType type);
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBLogFlags::LogFlags)
Q_DECLARE_METATYPE(CDBLogFlags::LogFlags)
