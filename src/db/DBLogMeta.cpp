/*
 * Moves the typed numbers of log entries between rows of tbl_logmeta and implicitly shared values.
 * The finders get a query from CDBAPI and read it as one entry, a list or a map keyed by type,
 * with fromQuery() filling the value from the current row. insert() goes the other way and needs
 * the owning entry's LogID to be set beforehand.
 */
#include "db/DBLogMeta.h"

#include "db/DBAPI.h"
#include "db/DBLogRows.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

const CDBLogMeta CDBLogMeta::s_Empty;

CDBLogMeta::CDBLogMeta()
    : d(new CDBLogMetaData)
{
}

CDBLogMeta::CDBLogMeta(unsigned int spaceID, unsigned int logID, CDBLogMetaType::LogMetaType type,
    unsigned long long value)
    : d(new CDBLogMetaData)
{
    d->SpaceID = spaceID;
    d->LogID = logID;
    d->Type = type;
    d->Value = value;
}

bool CDBLogMeta::isEmpty() const
{
    // The pointer test is the quick path; a default-constructed meta has its own data block and is
    // recognised by content.
    return d == s_Empty.d || *d == *s_Empty.d;
}

bool CDBLogMeta::isValid(bool withID) const
{
    // An empty meta is refused without a log line; the critical message is kept for partly filled
    // ones.
    if (isEmpty())
        return false;
    if (d->LogID != 0 && d->Type != CDBLogMetaType::LMT_None && (!withID || d->ID != 0))
        return true;
    KM_CRITICAL.noquote() << toString();
    return false;
}

QString CDBLogMeta::toString() const
{
    if (isEmpty())
        return QStringLiteral("empty CDBLogMeta");
    return QStringLiteral("ID: %1 SpaceID: %2 LogID: %3 Type: %4 Value: %5 ")
        .arg(d->ID)
        .arg(d->SpaceID)
        .arg(d->LogID)
        .arg(int(d->Type))
        .arg(d->Value);
}

bool CDBLogMeta::operator==(const CDBLogMeta &other) const
{
    return d == other.d || *d == *other.d;
}

bool CDBLogMeta::fromQuery(const CDBQuery &query)
{
    if (!query.isActive()) {
        kmPrintAssert("query.isActive()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!query.isValid()) {
        kmPrintAssert("query.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    d->ID = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    d->SpaceID = query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true);
    d->LogID = query.valueAsUInt(QStringLiteral("LogID"), nullptr, true);
    // The number is cast without a range check; isValid() later refuses LMT_None but no other
    // value.
    d->Type = CDBLogMetaType::LogMetaType(query.valueAsUInt(QStringLiteral("Type"), nullptr, true));
    d->Value = query.valueAsULongLong(QStringLiteral("Value"), nullptr, true);
    return true;
}

CDBLogMeta CDBLogMeta::getEntry(CDBQuery query, bool *ok)
{
    return dbLogReadEntry<CDBLogMeta>(query, ok, s_Empty, [&](CDBLogMeta &entry) {
        return entry.fromQuery(query);
    });
}

QList<CDBLogMeta> CDBLogMeta::getList(CDBQuery query, bool *ok)
{
    return dbLogReadList<CDBLogMeta>(query, ok, [&](CDBLogMeta &entry) {
        return entry.fromQuery(query);
    });
}

// Unlike getList(), this groups the rows by type. Two rows of one type with values 1 and then 2
// both stay in the map, and value() returns the one holding 2.
CDBLogMetaMap CDBLogMeta::getMultiMap(CDBQuery query, bool *ok)
{
    bool localOk = false;
    // With ok redirected to a local, the code below can write through it unconditionally. It
    // starts false, so each early return reports failure.
    if (!ok)
        ok = &localOk;
    *ok = false;
    CDBLogMetaMap map;
    if (!query.isActive() || !query.isSelect()) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return map;
    }
    // One object is reused for all rows. Copies in the map share its data until the next
    // fromQuery() writes and detaches it.
    CDBLogMeta entry;
    while (query.next()) {
        if (!entry.fromQuery(query))
            return CDBLogMetaMap();
        if (!entry.isValid(true)) {
            kmPrintAssert("entry.isValid()", __FILE__, __LINE__, nullptr);
            // Rows already collected are dropped too, so a partial map is never returned.
            return CDBLogMetaMap();
        }
        // insert() puts the later row of a type in front.
        map.insert(entry.getType(), entry);
    }
    *ok = true;
    return map;
}

CDBLogMeta CDBLogMeta::getEntryByID(unsigned int id, bool *ok)
{
    return getEntry(CDBAPI().getLogMetaByID(id), ok);
}

CDBLogMetaMap CDBLogMeta::getEntriesByLogID(unsigned int logID, bool *ok)
{
    return getMultiMap(CDBAPI().getLogMetasByLogIDs({logID}), ok);
}

// A list rather than a map: keyed by type alone, the metas of different log entries would be
// mixed. getLogID() tells them apart.
QList<CDBLogMeta> CDBLogMeta::getEntriesByLogIDs(const QList<unsigned int> &logIDs, bool *ok)
{
    return getList(CDBAPI().getLogMetasByLogIDs(logIDs), ok);
}

bool CDBLogMeta::insert()
{
    // This demands a LogID other than 0, so a meta added to an entry without an ID cannot be
    // stored until that ID has been passed on to it.
    if (!isValid(false)) {
        kmPrintAssert("isValid(false)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A meta with an ID already stands for a row; storing it again would add a second one.
    if (getID()) {
        kmPrintAssert("!getID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    unsigned int id = 0;
    if (!CDBAPI().insertLogMeta(d->SpaceID, d->LogID, uint(d->Type), d->Value, id))
        return false;
    // Taken over only on success, so a failed insert leaves the meta without an ID and it can be
    // tried again.
    d->ID = id;
    return true;
}

QDebug operator<<(QDebug debug, const CDBLogMeta &meta)
{
    debug.nospace().noquote() << meta.toString();
    return debug;
}
