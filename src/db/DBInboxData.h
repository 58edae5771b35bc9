#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QSharedData>
#include <QString>

#include "db/DBFlags.h"
#include "misc/DateTimeHelper.h"

// The date-time form of one stored time. The record's getters fill it inside
// the shared data from a const call, and copies of one record may be read on
// several threads, so every read, fill and copy of the value takes one lock
// shared by all caches (held only for a QDateTime copy).
class CDBInboxTimeCache
{
public:
    CDBInboxTimeCache() = default;
    CDBInboxTimeCache(const CDBInboxTimeCache &other)
        : m_Value(other.get())
    {
    }
    CDBInboxTimeCache &operator=(const CDBInboxTimeCache &other)
    {
        set(other.get());
        return *this;
    }
    CDBInboxTimeCache &operator=(const QDateTime &value)
    {
        set(value);
        return *this;
    }

    QDateTime get() const
    {
        QMutexLocker locker(lock());
        return m_Value;
    }
    void set(const QDateTime &value)
    {
        QMutexLocker locker(lock());
        m_Value = value;
    }
    bool isNull() const { return get().isNull(); }

    // The cached value; a null cache is first filled with the UTC date-time
    // of the milliseconds, unless they are 0 and zeroIsNull.
    QDateTime fill(double msecs, bool zeroIsNull) const
    {
        QMutexLocker locker(lock());
        if (m_Value.isNull() && !(zeroIsNull && msecs == 0))
            m_Value = QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
        return m_Value;
    }

private:
    static QMutex *lock()
    {
        static QMutex mutex;
        return &mutex;
    }

    mutable QDateTime m_Value;
};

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
    CDBInboxTimeCache CreateTimeCache;
    CDBInboxTimeCache DeleteTimeCache;
    CDBInboxTimeCache ExpiryTimeCache;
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
