#pragma once

#include <QDebug>
#include <QList>
#include <QMultiMap>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include "db/DBLogType.h"

class CDBQuery;

class CDBLogMetaData : public QSharedData
{
public:
    bool operator==(const CDBLogMetaData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && LogID == other.LogID
            && Type == other.Type && Value == other.Value;
    }

    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int LogID = 0;
    CDBLogMetaType::LogMetaType Type = CDBLogMetaType::LMT_None;
    unsigned long long Value = 0;
};

// One typed number of an activity-log entry (a row of tbl_logmeta): which
// file, version, member ... the entry is about. An implicitly shared value;
// one copy per thread. Reads run on the calling thread's connection.
class CDBLogMeta
{
public:
    CDBLogMeta();
    CDBLogMeta(unsigned int spaceID, unsigned int logID, CDBLogMetaType::LogMetaType type,
        unsigned long long value);

    // The empty meta the finders hand out on failure; never changed.
    static const CDBLogMeta s_Empty;

    unsigned int getID() const { return d->ID; }
    void setID(unsigned int id) { d->ID = id; }
    unsigned int getSpaceID() const { return d->SpaceID; }
    void setSpaceID(unsigned int spaceID) { d->SpaceID = spaceID; }
    unsigned int getLogID() const { return d->LogID; }
    void setLogID(unsigned int logID) { d->LogID = logID; }
    CDBLogMetaType::LogMetaType getType() const { return d->Type; }
    void setType(CDBLogMetaType::LogMetaType type) { d->Type = type; }
    unsigned long long getValue() const { return d->Value; }
    void setValue(unsigned long long value) { d->Value = value; }

    bool isEmpty() const;
    // A LogID and a type, and with withID an ID; any other non-empty meta is
    // logged at [Critical].
    bool isValid(bool withID) const;
    QString toString() const;
    bool operator==(const CDBLogMeta &other) const;
    bool operator!=(const CDBLogMeta &other) const { return !(*this == other); }

    bool fromQuery(const CDBQuery &query);
    static CDBLogMeta getEntry(CDBQuery query, bool *ok = nullptr);
    // An unreadable or invalid row gives an empty result and ok false.
    static QList<CDBLogMeta> getList(CDBQuery query, bool *ok = nullptr);
    // Keyed by type; of several rows of one type the later row is found first.
    static QMultiMap<CDBLogMetaType::LogMetaType, CDBLogMeta> getMultiMap(
        CDBQuery query, bool *ok = nullptr);
    static CDBLogMeta getEntryByID(unsigned int id, bool *ok = nullptr);
    static QMultiMap<CDBLogMetaType::LogMetaType, CDBLogMeta> getEntriesByLogID(
        unsigned int logID, bool *ok = nullptr);
    static QList<CDBLogMeta> getEntriesByLogIDs(const QList<unsigned int> &logIDs, bool *ok = nullptr);

    // Stores a valid meta without an ID as a new row and takes its ID.
    bool insert();

private:
    QSharedDataPointer<CDBLogMetaData> d;
};

using CDBLogMetaMap = QMultiMap<CDBLogMetaType::LogMetaType, CDBLogMeta>;

QDebug operator<<(QDebug debug, const CDBLogMeta &meta);
