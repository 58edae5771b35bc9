#pragma once

#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QMultiMap>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include "db/DBLogDetail.h"
#include "db/DBLogFlags.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"

class CDBQuery;

class CDBLogData : public QSharedData
{
public:
    CDBLogData();
    bool operator==(const CDBLogData &other) const;

    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int UserID = 0;
    unsigned int DeviceID = 0;
    unsigned int AddressID = 0;
    CDBLogType::LogType Type = CDBLogType::LT_None;
    QFlags<CDBLogFlags::LogFlag> Flags;
    // Milliseconds since 1970-01-01 UTC; 0: no timestamp.
    double TimestampMSecs = 0;
    // The same instant, derived on demand; may be null.
    mutable QDateTime Timestamp;
    unsigned int ParentLogID = 0;
    unsigned long long RemoteID = 0;
    // Slots 1 to 4 at indices 0 to 3.
    CDBLogDetail Details[4];
    CDBLogMetaMap Metas;
    bool DetailsLoaded = false;
    bool MetasLoaded = false;
};

// One activity of a Space (a row of tbl_log): a type, who and when, up to four
// detail texts (shared rows of tbl_logdetail, referenced by ID) and typed meta
// numbers (rows of tbl_logmeta pointing back to the entry).
//
// Writers build an entry, fill it and insert() it once; the activity views
// read entries back through the finders. In the database the timestamp is
// split into Date (Julian day, 2440588 = 1970-01-01) and Time (ms since that
// day's midnight):
//
//     2026-03-01T10:00:00.250Z  ->  Date 2461101, Time 36000250
//
// An implicitly shared value: copy freely, one copy per thread (the timestamp
// cache is filled inside the shared data). Database work runs on the calling
// thread's connection.
class CDBLog
{
public:
    CDBLog();

    // The empty entry the finders hand out on failure; never changed.
    static const CDBLog s_Empty;

    unsigned int getID() const { return d->ID; }
    // Also the LogID of every meta held.
    void setID(unsigned int id);
    unsigned int getSpaceID() const { return d->SpaceID; }
    // Also the SpaceID of every detail slot that is not empty.
    void setSpaceID(unsigned int spaceID);
    unsigned int getUserID() const { return d->UserID; }
    void setUserID(unsigned int userID) { d->UserID = userID; }
    unsigned int getDeviceID() const { return d->DeviceID; }
    void setDeviceID(unsigned int deviceID) { d->DeviceID = deviceID; }
    unsigned int getAddressID() const { return d->AddressID; }
    void setAddressID(unsigned int addressID) { d->AddressID = addressID; }
    CDBLogType::LogType getType() const { return d->Type; }
    void setType(CDBLogType::LogType type) { d->Type = type; }
    QFlags<CDBLogFlags::LogFlag> getFlags() const { return d->Flags; }
    void setFlags(QFlags<CDBLogFlags::LogFlag> flags) { d->Flags = flags; }
    unsigned int getParentLogID() const { return d->ParentLogID; }
    void setParentLogID(unsigned int parentLogID) { d->ParentLogID = parentLogID; }
    unsigned long long getRemoteID() const { return d->RemoteID; }
    void setRemoteID(unsigned long long remoteID) { d->RemoteID = remoteID; }

    // A null or invalid date-time stores 0 (no timestamp).
    void setTimestamp(const QDateTime &timestamp);
    // A different value drops the cached date-time.
    void setTimestampDouble(double msecs);
    double getTimestampDouble() const { return d->TimestampMSecs; }
    // Never null: 0 ms reads as 1970-01-01T00:00:00.000 UTC.
    QDateTime getTimestamp() const;

    // index 0 to 3 is slot 1 to 4.
    CDBLogDetail getDetail(unsigned int index) const;
    // Sets the slot's text and hash and, for a text, the entry's SpaceID on
    // the slot. An index beyond 3 is reported and changes nothing.
    void setDetailString(unsigned int index, const QString &detail);
    // Each non-empty argument replaces its slot; the details count as loaded
    // when every slot taken is valid with its ID.
    void setDetails(const CDBLogDetail &detail1, const CDBLogDetail &detail2,
        const CDBLogDetail &detail3, const CDBLogDetail &detail4);
    bool hasDetails(bool *loaded = nullptr) const;

    const CDBLogMetaMap &getMetas() const { return d->Metas; }
    // A new meta with the entry's SpaceID and ID; of one type the newest is
    // found first.
    void addMeta(CDBLogMetaType::LogMetaType type, unsigned long long value);
    // Replaces every meta; they count as loaded.
    void setMetas(const CDBLogMetaMap &metas);
    bool hasMetas(bool *loaded = nullptr) const;

    bool isEmpty() const;
    // A type, a timestamp and with withID an ID; any other non-empty entry is
    // logged at [Critical].
    bool isValid(bool withID) const;
    QString toString() const;
    bool operator==(const CDBLog &other) const;
    bool operator!=(const CDBLog &other) const { return !(*this == other); }

    // Reads a tbl_log row; withDetails also the joined Detail%1 and
    // DetailHash%1 columns. Metas are never read here.
    bool fromQuery(const CDBQuery &query, bool withDetails);
    static CDBLog getEntry(CDBQuery query, bool withDetails, bool *ok = nullptr);
    // An unreadable or invalid row gives an empty list and ok false.
    static QList<CDBLog> getList(CDBQuery query, bool withDetails, bool *ok = nullptr);
    // withDetailsAndMetas: also the texts and the metas; ok only when both
    // reads succeeded.
    static CDBLog getEntryByID(unsigned int id, bool withDetailsAndMetas, bool *ok = nullptr);
    // The entry and every entry whose parent it is, without details.
    static QList<CDBLog> getEntriesByIDOrParentID(unsigned int id, bool *ok = nullptr);
    // Reloads the entry with texts and metas unless it holds both already.
    bool fetchFullDetails();

    // Stores the entry, its new detail texts and its metas in one
    // transaction (joining the caller's); the entry then holds its new IDs.
    // The notification bits stored are those of the channels the manager
    // ignores, plus extraFlags; the Flags held in memory stay as they were.
    bool insert(QFlags<CDBLogFlags::LogFlag> extraFlags = CDBLogFlags::LF_None);

private:
    QSharedDataPointer<CDBLogData> d;
};

QDebug operator<<(QDebug debug, const CDBLog &entry);
