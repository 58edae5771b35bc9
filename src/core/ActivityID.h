#pragma once

#include <QMetaType>
#include <QMultiMap>
#include <QPair>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>
#include <QtGlobal>

#include "db/DBLogType.h"
#include "misc/EnumToString.h"

// The names of activities. The activity log holds one entry per event; the
// user sees the entries as activities: all entries of one log type, in one
// Space, on one UTC day and (for most types) caused by one member form one
// activity (a group). A CActivityID names such a group (log ID 0) or one
// entry inside it (the entry's log ID); the JSON API hands out and takes
// back its text form:
//
//     type _ Space _ Julian day _ address ID _ user ID _ log ID
//     "31_7_2459000_12_3_0"    files added in Space 7 on 2020-05-31 by
//                              member 3 (address 12), the whole group
//     "31_7_2459000_12_3"      the same (five parts read with log ID 0)
//
// Plain values without locks; the activity store keeps them under the
// activities service's data mutex.

// The group part of an identifier; all 0 in a new value.
class CActivityGroupIDData : public QSharedData
{
public:
    CDBLogType::LogType type = CDBLogType::LT_None;
    unsigned int spaceID = 0;
    qint64 julianDay = 0;
    // 0 where the type is not grouped by member.
    unsigned int addressID = 0;
    unsigned int userID = 0;
};

class CActivityID
{
public:
    CActivityID();
    CActivityID(CDBLogType::LogType type, unsigned int spaceID, qint64 julianDay,
        unsigned int addressID, unsigned int userID, unsigned int logID = 0);
    // Parsed with splitActivityID(); all zero (not valid) when that fails.
    explicit CActivityID(const QString &text);

    CDBLogType::LogType getType() const { return d->type; }
    unsigned int getSpaceID() const { return d->spaceID; }
    qint64 getJulianDay() const { return d->julianDay; }
    unsigned int getAddressID() const { return d->addressID; }
    unsigned int getUserID() const { return d->userID; }
    unsigned int getLogID() const { return m_LogID; }
    void setLogID(unsigned int logID) { m_LogID = logID; }
    // The same group with log ID 0.
    CActivityID groupID() const;

    // A type below 87 (compared unsigned) and a Julian day other than 0.
    bool isValid() const;
    // Always six parts.
    QString toString() const;

    // Reads five or six "_"-separated decimal parts; false (reported) for an
    // empty text, another part count, a part that does not convert or a
    // type out of 0..86. The outputs read before a failure keep their values.
    static bool splitActivityID(const QString &text, CDBLogType::LogType &type,
        unsigned int &spaceID, long long &julianDay, unsigned int &addressID,
        unsigned int &userID, unsigned int &logID);

    bool operator<(const CActivityID &other) const;
    bool operator==(const CActivityID &other) const;
    bool operator!=(const CActivityID &other) const { return !(*this == other); }

private:
    QSharedDataPointer<CActivityGroupIDData> d;
    unsigned int m_LogID = 0;
};

Q_DECLARE_METATYPE(CActivityID)

// Where a group is kept in its map: (Julian day, (address ID, user ID)).
using ActivityGroupKey = QPair<qint64, QPair<unsigned int, unsigned int>>;

// One activity: its group identifier (log ID 0) and its entries, from the
// time of day (ms since UTC midnight) to the log ID, earliest first. Entries
// that share a time of day are all kept; a log ID is entered once.
struct ActivityGroup
{
    CActivityID id;
    QMultiMap<int, unsigned int> details;

    ActivityGroupKey key() const
    {
        return qMakePair(id.getJulianDay(), qMakePair(id.getAddressID(), id.getUserID()));
    }
};

// Types 1 to 5 (members invited, joined, left, kicked, rights changed) form
// one activity per day for all members: false. Types 6 to 86: true. Type 0
// and values above 86 are reported and give false.
bool groupActivityByUser(CDBLogType::LogType type);

// The API names: LT_FileAdded -> "fileAdded", LMT_ConflictedVersionID ->
// "conflictedVersionId"; a value without key is reported and gives "none".
QString logTypeToString(CDBLogType::LogType type);
QString logMetaTypeToString(CDBLogMetaType::LogMetaType type);

extern template QString enumToString<CDBLogType, CDBLogType::LogType>(
    CDBLogType::LogType value, const char *name, bool flagsForm, bool keyOnly);
extern template QString enumToString<CDBLogMetaType, CDBLogMetaType::LogMetaType>(
    CDBLogMetaType::LogMetaType value, const char *name, bool flagsForm, bool keyOnly);
