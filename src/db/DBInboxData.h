#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>
#include <QString>

#include "db/DBFlags.h"
#include "misc/DateTimeHelper.h"

// The values of one tbl_inbox row (record CDBInbox). Times are milliseconds
// since 1970 UTC, 0 = not set; their date-time caches are neither stored nor
// compared.
class CDBInboxData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    CDBInboxFlag::Flags Flags;
    // Local ID (tbl_device) of the device whose event created the inbox.
    unsigned int CreatorID = 0;
    // Local ID (tbl_device) of the device whose event removed it; 0 while it exists.
    unsigned int DeleterID = 0;
    // All bits set: no limit.
    unsigned int MaxFileCount = 4294967295u;
    CDateTimeHelper::DateInterval MaxFileCountInterval = CDateTimeHelper::Infinite;
    unsigned int UploadCount = 0;
    // Julian day of the last restart of the counters.
    qint64 LastResetDate = 0;
    qint64 MaxFileSize = -1;
    // Largest total of bytes per interval; 0 or less: no limit.
    qint64 MaxSize = -1;
    qint64 UploadSize = 0;
    double CreateTime = 0;
    double DeleteTime = 0;
    double ExpiryTime = 0;
    QDateTime CreateTimeCache;
    QDateTime DeleteTimeCache;
    QDateTime ExpiryTimeCache;
    QByteArray GlobalID;
    QByteArray PasswordHash;
    QString Path;
    QString Description;

    bool operator==(const CDBInboxData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && Flags == other.Flags
            && CreatorID == other.CreatorID && DeleterID == other.DeleterID
            && MaxFileCount == other.MaxFileCount
            && MaxFileCountInterval == other.MaxFileCountInterval
            && UploadCount == other.UploadCount && LastResetDate == other.LastResetDate
            && MaxFileSize == other.MaxFileSize && MaxSize == other.MaxSize
            && UploadSize == other.UploadSize && CreateTime == other.CreateTime
            && DeleteTime == other.DeleteTime && ExpiryTime == other.ExpiryTime
            && GlobalID == other.GlobalID && PasswordHash == other.PasswordHash
            && Path == other.Path && Description == other.Description;
    }
    bool operator!=(const CDBInboxData &other) const { return !(*this == other); }
};
