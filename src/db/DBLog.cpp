/*
 * Implements the log entry record: its fields, four detail slots, a map of metas and the reading
 * of all this from query rows. fromQuery() fills an entry from the current row, getEntry() and
 * getList() drive it through shared reader templates, and getEntryByID() can add the metas with a
 * second query. Details and metas may be absent because they were not fetched, so two loaded flags
 * record that apart from the contents. The timestamp is kept as milliseconds plus a date-time
 * cache that getTimestamp() fills when needed. Entries share their data, and one static empty
 * entry serves as the reference for isEmpty().
 */
#include "db/DBLog.h"

#include <QDate>
#include <QStringList>
#include <QTime>

#include "db/DBAPI.h"
#include "db/DBLogRows.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

// Shared by all threads and compared by pointer in isEmpty(), so its data must stay exactly as
// constructed.
const CDBLog CDBLog::s_Empty;

// ---- CDBLogData -------------------------------------------------------------

CDBLogData::CDBLogData()
{
    // Sets the time spec but no date or time, so the value is still null and getTimestamp() takes
    // it as an unfilled cache.
    Timestamp.setTimeSpec(Qt::UTC);
}

bool CDBLogData::operator==(const CDBLogData &other) const
{
    if (ID != other.ID || SpaceID != other.SpaceID || UserID != other.UserID
        || DeviceID != other.DeviceID || AddressID != other.AddressID || Type != other.Type
        || Flags != other.Flags || TimestampMSecs != other.TimestampMSecs)
        return false;
    // A filled cache differs from a null one.
    if (Timestamp.isNull() != other.Timestamp.isNull() || Timestamp != other.Timestamp)
        return false;
    if (ParentLogID != other.ParentLogID || RemoteID != other.RemoteID)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (Details[i] != other.Details[i])
            return false;
    }
    // The sizes have to be compared before the loop, which walks both maps in step but tests just
    // the first for its end.
    if (Metas.size() != other.Metas.size())
        return false;
    for (auto a = Metas.cbegin(), b = other.Metas.cbegin(); a != Metas.cend(); ++a, ++b) {
        if (a.key() != b.key() || a.value() != b.value())
            return false;
    }
    // An entry known to have no metas differs from one whose metas were not fetched, although both
    // maps are empty.
    return DetailsLoaded == other.DetailsLoaded && MetasLoaded == other.MetasLoaded;
}

// ---- CDBLog -----------------------------------------------------------------

CDBLog::CDBLog()
    : d(new CDBLogData)
{
}

void CDBLog::setID(unsigned int id)
{
    d->ID = id;
    // The metas carry the log ID themselves. They are updated here so that metas added before the
    // entry got its row ID refer to the right entry.
    for (auto it = d->Metas.begin(); it != d->Metas.end(); ++it)
        it.value().setLogID(id);
}

void CDBLog::setSpaceID(unsigned int spaceID)
{
    d->SpaceID = spaceID;
    // Empty slots are left alone, so that they do not end up holding a Space without a detail. The
    // metas are not touched: addMeta() gives them the Space current at that moment, so set the
    // Space before adding metas.
    for (CDBLogDetail &detail : d->Details) {
        if (!detail.isEmpty())
            detail.setSpaceID(spaceID);
    }
}

void CDBLog::setTimestamp(const QDateTime &timestamp)
{
    d->Timestamp = timestamp;
    d->TimestampMSecs = CQDateTimeConverter::convertQDateTimeToDouble(timestamp);
}

void CDBLog::setTimestampDouble(double msecs)
{
    // An equal value keeps the cached date-time; a new one clears it, and the next getTimestamp()
    // builds it again.
    if (msecs == d->TimestampMSecs)
        return;
    d->TimestampMSecs = msecs;
    d->Timestamp = QDateTime();
}

QDateTime CDBLog::getTimestamp() const
{
    if (!d->Timestamp.isNull())
        return d->Timestamp;
    // The cast cuts off fractions of a millisecond: 1500.7 becomes 1500, which reads as
    // 00:00:01.500 on 1 January 1970 UTC.
    const QDateTime timestamp
        = QDateTime::fromMSecsSinceEpoch(qint64(d->TimestampMSecs), Qt::UTC).toUTC();
    // The shared empty value stays as it was made: other threads read it.
    if (d != s_Empty.d)
        d.constData()->Timestamp = timestamp;
    return timestamp;
}

CDBLogDetail CDBLog::getDetail(unsigned int index) const
{
    if (index >= 4) {
        kmPrintAssert("index < 4", __FILE__, __LINE__, nullptr);
        return CDBLogDetail::s_Empty;
    }
    return d->Details[index];
}

void CDBLog::setDetailString(unsigned int index, const QString &detail)
{
    // Four slots only: a larger index would write past them.
    if (index >= 4) {
        kmPrintAssert("index < 4", __FILE__, __LINE__, nullptr);
        return;
    }
    CDBLogDetail &slot = d->Details[index];
    // The text is set even when empty, which clears it, but the slot takes over the entry's Space
    // just for a text that is not empty.
    slot.setDetail(detail);
    if (!detail.isEmpty())
        slot.setSpaceID(d->SpaceID);
}

void CDBLog::setDetails(const CDBLogDetail &detail1, const CDBLogDetail &detail2,
    const CDBLogDetail &detail3, const CDBLogDetail &detail4)
{
    // Pointers let the loop address the four parameters by index without copying them.
    const CDBLogDetail *details[4] = {&detail1, &detail2, &detail3, &detail4};
    bool loaded = true;
    for (int i = 0; i < 4; ++i) {
        // An empty argument leaves its slot unchanged rather than clearing it. If slot 2 holds a
        // detail and detail2 is empty, the former detail stays.
        if (details[i]->isEmpty())
            continue;
        d->Details[i] = *details[i];
        // One given detail that fails the check with ID is enough to mark the details as not
        // loaded, yet it is stored all the same. Four empty arguments count as loaded.
        loaded = loaded && details[i]->isValid(true);
    }
    d->DetailsLoaded = loaded;
}

bool CDBLog::hasDetails(bool *loaded) const
{
    // The flag is reported apart from the return value: false with loaded true means the details
    // were fetched and there are none.
    if (loaded)
        *loaded = d->DetailsLoaded;
    for (const CDBLogDetail &detail : d->Details) {
        if (!detail.isEmpty())
            return true;
    }
    return false;
}

void CDBLog::addMeta(CDBLogMetaType::LogMetaType type, unsigned long long value)
{
    // Takes the Space and log ID from the entry as they are now and leaves MetasLoaded alone,
    // since adding one meta does not show that the stored ones were read.
    d->Metas.insert(type, CDBLogMeta(d->SpaceID, d->ID, type, value));
}

void CDBLog::setMetas(const CDBLogMetaMap &metas)
{
    d->Metas = metas;
    // Set for an empty map too, so that "no metas" can be told from "not fetched".
    d->MetasLoaded = true;
}

bool CDBLog::hasMetas(bool *loaded) const
{
    if (loaded)
        *loaded = d->MetasLoaded;
    return !d->Metas.isEmpty();
}

bool CDBLog::isEmpty() const
{
    // The pointer test answers quickly for copies of s_Empty; an entry with data of its own is
    // compared by value.
    return d == s_Empty.d || *d == *s_Empty.d;
}

bool CDBLog::isValid(bool withID) const
{
    if (isEmpty())
        return false;
    // A timestamp of 0 counts as missing, so the first millisecond of 1970 cannot be used as a
    // valid time.
    if (d->Type != CDBLogType::LT_None && d->TimestampMSecs != 0 && (!withID || d->ID != 0))
        return true;
    KM_CRITICAL.noquote() << toString();
    return false;
}

QString CDBLog::toString() const
{
    if (isEmpty())
        return QStringLiteral("empty CDBLog");
    QString text = QStringLiteral(
        "ID: %1 SpaceID: %2 UserID: %3 DeviceID: %4 AddressID: %5 Type: %6 Flags: %7 Timestamp: %8")
                       .arg(d->ID)
                       .arg(d->SpaceID)
                       .arg(d->UserID)
                       .arg(d->DeviceID)
                       .arg(d->AddressID)
                       .arg(int(d->Type))
                       .arg(uint(int(d->Flags)))
                       .arg(getTimestamp().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz")));
    // Collected in three lists so that the output groups all IDs, then all hashes, then all texts.
    // The IDs are printed in any case, the other two when some slot is filled.
    QStringList ids;
    QStringList hashes;
    QStringList texts;
    for (int i = 0; i < 4; ++i) {
        ids << QStringLiteral("ID%1: %2").arg(i + 1).arg(d->Details[i].getID());
        hashes << QStringLiteral("Hash%1: %2").arg(i + 1).arg(d->Details[i].getHash());
        texts << QStringLiteral("Detail%1: %2").arg(i + 1).arg(d->Details[i].getDetail());
    }
    text += QLatin1Char(' ') + ids.join(QLatin1Char(' '));
    if (hasDetails()) {
        text += QLatin1Char(' ') + hashes.join(QLatin1Char(' '));
        text += QLatin1Char(' ') + texts.join(QLatin1Char(' '));
    }
    return text;
}

bool CDBLog::operator==(const CDBLog &other) const
{
    return d == other.d || *d == *other.d;
}

bool CDBLog::fromQuery(const CDBQuery &query, bool withDetails)
{
    // Both checks come before the first assignment, so a query that did not run or does not stand
    // on a row leaves the entry unchanged.
    if (!query.isActive()) {
        kmPrintAssert("query.isActive()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!query.isValid()) {
        kmPrintAssert("query.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    setID(query.valueAsUInt(QStringLiteral("ID"), nullptr, true));
    // Must come before the detail slots are filled below, because they copy d->SpaceID.
    setSpaceID(query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true));
    d->UserID = query.valueAsUInt(QStringLiteral("UserID"), nullptr, true);
    d->DeviceID = query.valueAsUInt(QStringLiteral("DeviceID"), nullptr, true);
    d->AddressID = query.valueAsUInt(QStringLiteral("AddressID"), nullptr, true);
    d->Type = CDBLogType::LogType(query.valueAsUInt(QStringLiteral("Type"), nullptr, true));
    d->Flags = QFlags<CDBLogFlags::LogFlag>(
        QFlag(int(query.valueAsUInt(QStringLiteral("Flags"), nullptr, true))));
    const int time = query.valueAsInt(QStringLiteral("Time"), nullptr, true);
    const qint64 date = query.valueAsLongLong(QStringLiteral("Date"), nullptr, true);
    // The table splits the time into a Julian day and milliseconds since midnight, both in UTC.
    // Day 2440588 with time 3600000 gives 01:00 on 1 January 1970, stored as 3600000 milliseconds.
    setTimestamp(QDateTime(QDate::fromJulianDay(date), QTime::fromMSecsSinceStartOfDay(time), Qt::UTC));
    d->ParentLogID = query.valueAsUInt(QStringLiteral("ParentLogID"), nullptr, true);
    d->RemoteID = query.valueAsULongLong(QStringLiteral("RemoteID"), nullptr, true);
    for (int n = 1; n <= 4; ++n) {
        const unsigned int detailID
            = query.valueAsUInt(QStringLiteral("DetailID%1").arg(n), nullptr, true);
        // Columns count from 1 and slots from 0, so DetailID1 goes to Details[0].
        CDBLogDetail &slot = d->Details[n - 1];
        if (withDetails) {
            slot.set(detailID, d->SpaceID,
                query.valueAsUInt(QStringLiteral("DetailHash%1").arg(n), nullptr, true),
                query.valueAsString(QStringLiteral("Detail%1").arg(n), nullptr, true));
        } else {
            // Without details the query need not supply hash and text columns. The slot gets its
            // ID and Space, and DetailsLoaded is not set.
            slot.setID(detailID);
            slot.setSpaceID(d->SpaceID);
        }
    }
    if (withDetails)
        d->DetailsLoaded = true;
    return true;
}

CDBLog CDBLog::getEntry(CDBQuery query, bool withDetails, bool *ok)
{
    // The lambda reads from the same query object that the reader is given. withDetails has to
    // match the way the query was built, as fromQuery() then asks for the hash and text columns.
    return dbLogReadEntry<CDBLog>(query, ok, s_Empty, [&](CDBLog &entry) {
        return entry.fromQuery(query, withDetails);
    });
}

QList<CDBLog> CDBLog::getList(CDBQuery query, bool withDetails, bool *ok)
{
    return dbLogReadList<CDBLog>(query, ok, [&](CDBLog &entry) {
        return entry.fromQuery(query, withDetails);
    });
}

CDBLog CDBLog::getEntryByID(unsigned int id, bool withDetailsAndMetas, bool *ok)
{
    bool entryOk = false;
    // The same switch goes to the query and to the reader, so the selected columns and the ones
    // read agree.
    CDBLog entry = getEntry(CDBAPI().getLogByIDs({id}, withDetailsAndMetas), withDetailsAndMetas, &entryOk);
    if (withDetailsAndMetas) {
        bool metasOk = false;
        const CDBLogMetaMap metas = CDBLogMeta::getEntriesByLogID(id, &metasOk);
        entry.setMetas(metas);
        // Both reads have to succeed: an entry that was read but whose metas failed is reported as
        // false. Local flags are used because ok may be null.
        entryOk = entryOk && metasOk;
    }
    if (ok)
        *ok = entryOk;
    return entry;
}

QList<CDBLog> CDBLog::getEntriesByIDOrParentID(unsigned int id, bool *ok)
{
    // Reads without details, so the entries carry detail IDs but no texts; fetchFullDetails() can
    // load those for a single entry.
    return getList(CDBAPI().getLogByIDOrParentID(id), false, ok);
}

bool CDBLog::fetchFullDetails()
{
    // Skips the database when a slot is filled and a meta is present. An entry that has no metas
    // at all is therefore read again on each call.
    if (hasDetails() && hasMetas())
        return true;
    bool ok = false;
    const CDBLog loaded = getEntryByID(d->ID, true, &ok);
    // Replaces the whole entry, so changes made in memory and not yet stored are lost. On failure
    // the entry stays as it was.
    if (ok)
        *this = loaded;
    return ok;
}

QDebug operator<<(QDebug debug, const CDBLog &entry)
{
    debug.nospace().noquote() << entry.toString();
    return debug;
}
