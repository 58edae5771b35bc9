/*
 * Stores, reads and deletes the events of a Space in SQLite tables: outgoing, incoming, held-back
 * and file-system events. Reads return a CDBQuery or an ID list in rising order, so a caller can
 * work through a queue oldest ID first and then delete what it has handled. Held-back events wait
 * in tbl_eventdelayed by delay group until copyAllEventDelayedToEventIn() puts them back in
 * tbl_eventin under their original IDs; the delayed rows are deleted by a separate call, which
 * must come after a successful copy. isEventCountZero() tells whether chosen queues are empty for
 * one or more Spaces.
 */
#include "db/DBAPI.h"

#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// ---- outgoing queue --------------------------------------------------------

bool CDBAPI::insertEventOut(unsigned int spaceID, const QByteArray &event, CTransferTypes::Type type)
{
    // Unlike insertEventIn(), a null event is not refused here but goes through emptyWhenNull().
    return writeOnePrepared(
        QStringLiteral("INSERT INTO tbl_eventout (SpaceID, Type, Event) VALUES (?, ?, ?)"),
        {QVariant(spaceID), QVariant(int(type)), emptyWhenNull(event)});
}

// MIN(ID) also picks the row: in SQLite the plain columns of such a query come from the row
// holding the minimum. With events 4 (10 bytes) and 6 (20 bytes) the result is event 4 with Size
// 30. An aggregate without GROUP BY yields one row even when nothing matches, so an empty queue
// shows as NULL columns, not as a missing row.
CDBQuery CDBAPI::getFirstEventOutAndMaxMessageSize(unsigned int spaceID, CTransferTypes::Type type)
{
    return runPrepared(QStringLiteral("SELECT *, SUM(length(Event)) AS Size, MIN(ID) FROM "
                                      "tbl_eventout WHERE SpaceID = ? AND Type = ?"),
        {QVariant(spaceID), QVariant(int(type))});
}

CDBQuery CDBAPI::getAllEventOutAsc(unsigned int spaceID, CTransferTypes::Type type, unsigned int afterID)
{
    // One message carries at most this many events.
    const CDBGlobal::Limit eventsPerMessage = 2000;
    return getRowsByIDAsc(QStringLiteral("tbl_eventout"), QStringLiteral("SpaceID"), spaceID,
        QStringLiteral("Type = %1").arg(int(type)), eventsPerMessage, afterID);
}

// Deletes up to and including lastID, so one call clears a whole batch: after handling events 5 to
// 9, pass 9. Events queued meanwhile with higher IDs stay, as do those of the other types.
bool CDBAPI::deleteEventOut(
    unsigned int spaceID, CTransferTypes::Type type, unsigned int lastID, int *rows)
{
    return writePrepared(
        QStringLiteral("DELETE FROM tbl_eventout WHERE SpaceID = ? AND Type = ? AND ID <= ?"),
        {QVariant(spaceID), QVariant(int(type)), QVariant(lastID)}, rows);
}

// ---- incoming queue --------------------------------------------------------

bool CDBAPI::insertEventIn(unsigned int spaceID, const QByteArray &event, CTransferTypes::Type type)
{
    // A null event is no event: storing it would let the poller move past a
    // log entry that never reached the queue.
    if (event.isNull()) {
        KM_WARNING << "Refused to queue a null incoming event. Space:" << spaceID
                   << "Type:" << int(type);
        return false;
    }
    // An event that is empty but not null passes the check above and is queued.
    return writeOnePrepared(
        QStringLiteral("INSERT INTO tbl_eventin (SpaceID, Event, Type) VALUES (?, ?, ?)"),
        {QVariant(spaceID), QVariant(event), QVariant(int(type))});
}

CDBQuery CDBAPI::getAllEventInAsc(unsigned int spaceID, CTransferTypes::Type type, CDBGlobal::Limit limit)
{
    // Any type other than DB_TRANSFERIN_MESSAGE reads the rows with Type 2. insertEventIn() stores
    // int(type), so these literals must stay in step with the enum values or queued events will
    // not be found.
    const QString condition = type == CTransferTypes::DB_TRANSFERIN_MESSAGE
        ? QStringLiteral("Type = 1")
        : QStringLiteral("Type = 2");
    return getRowsByIDAsc(
        QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), spaceID, condition, limit, 0);
}

bool CDBAPI::deleteEventIn(unsigned int id)
{
    return deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), id);
}

bool CDBAPI::deleteEventIn(const QList<unsigned int> &ids)
{
    return deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), ids);
}

namespace {

// Original IDs of held-back events (of one Space, or all with spaceID 0)
// that have no row in the incoming queue.
int dbapiEventsMissingOriginals(unsigned int spaceID, bool *ok)
{
    // The inner SELECT reduces the table to distinct original IDs, so an event held in three delay
    // groups counts once. Only IDs are compared, which is why a row skipped by INSERT OR IGNORE
    // because its ID is already queued does not count as missing.
    QString statement = QStringLiteral(
        "SELECT COUNT(*) FROM (SELECT DISTINCT OriginalEventID FROM tbl_eventdelayed");
    if (spaceID != 0)
        statement += QStringLiteral(" WHERE SpaceID = ?");
    statement += QStringLiteral(
        ") d WHERE NOT EXISTS (SELECT 1 FROM tbl_eventin i WHERE i.ID = d.OriginalEventID)");
    CDBQuery query = spaceID != 0 ? CDBQuery::mkPrepared(statement) : CDBQuery::mkQuery(statement);
    if (spaceID != 0)
        query.bindValue(0, QVariant(spaceID));
    *ok = query.execute() && query.next();
    // -1 can't be mistaken for "none missing", so a failed count makes the copy report failure
    // too.
    return *ok ? query.valueAsInt(0, nullptr, true) : -1;
}

} // namespace

// The copy skips what is already there instead of failing as a whole: one
// clash (an original ID still queued, or one original ID held with two blobs)
// would otherwise abort the INSERT ... SELECT while counting as success, and
// the caller would then empty tbl_eventdelayed and lose every held-back event.
bool CDBAPI::copyAllEventDelayedToEventIn()
{
    // DISTINCT folds the copies of one event held in several delay groups into a single row. Type
    // is not in the column list, so copied rows take that column's default.
    if (!writePrepared(
            QStringLiteral("INSERT OR IGNORE INTO tbl_eventin (ID, SpaceID, Event) SELECT DISTINCT "
                           "OriginalEventID, SpaceID, Event FROM tbl_eventdelayed"),
            {}))
        return false;
    bool ok = false;
    return dbapiEventsMissingOriginals(0, &ok) == 0 && ok;
}

bool CDBAPI::copyAllEventDelayedToEventIn(unsigned int spaceID, int *rows)
{
    if (rows)
        *rows = 0;
    const bool copied = writePrepared(
        QStringLiteral("INSERT OR IGNORE INTO tbl_eventin (ID, SpaceID, Event) SELECT DISTINCT "
                       "OriginalEventID, SpaceID, Event FROM tbl_eventdelayed WHERE SpaceID = ?"),
        {QVariant(spaceID)}, rows);
    if (!copied)
        return false;
    // The count reads 0 as "all Spaces", so going on with spaceID 0 would judge this copy by the
    // held-back events of other Spaces.
    if (spaceID == 0)
        return true;
    bool ok = false;
    // A false result does not undo the insert, as no transaction is opened here. The call order
    // matters: the left side sets ok before it is read.
    return dbapiEventsMissingOriginals(spaceID, &ok) == 0 && ok;
}

// ---- delayed events --------------------------------------------------------

bool CDBAPI::insertEventDelayed(unsigned int spaceID, const QByteArray &event,
    unsigned int originalEventID, unsigned int delayGroupID, unsigned int &id, bool *duplicate)
{
    // Cleared first, so no ID from an earlier call is left in the caller's variable.
    id = 0;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_eventdelayed (SpaceID, Event, OriginalEventID, DelayGroupID) "
        "VALUES (?, ?, ?, ?)"));
    // Positions count from 0 and follow the column list of the statement above.
    query.bindValue(0, QVariant(spaceID));
    query.bindValue(1, emptyWhenNull(event));
    query.bindValue(2, QVariant(originalEventID));
    query.bindValue(3, QVariant(delayGroupID));
    return query.executeAndGetLastInsertID(id, nullptr, duplicate);
}

CDBQuery CDBAPI::getEventDelayed(unsigned int id)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_eventdelayed WHERE ID = ?"), {QVariant(id)});
}

CDBQuery CDBAPI::getAllEventDelayedByDelayGroupIDAsc(
    unsigned int spaceID, unsigned int delayGroupID, CDBGlobal::Limit limit)
{
    QString statement = QStringLiteral(
        "SELECT * FROM tbl_eventdelayed WHERE SpaceID = ? AND DelayGroupID = ? ORDER BY ID ASC");
    QVariantList values{QVariant(spaceID), QVariant(delayGroupID)};
    // The clause is added only for a positive limit, since LIMIT 0 would return no rows; here 0
    // means no limit.
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::getEventDelayedByOriginalEventIDAsc(unsigned int originalEventID)
{
    return getRowsByIDAsc(QStringLiteral("tbl_eventdelayed"), QStringLiteral("OriginalEventID"),
        originalEventID, QString(), 0, 0);
}

QList<unsigned int> CDBAPI::getDelayGroupIDsAsc(unsigned int spaceID)
{
    CDBQuery query = runPrepared(QStringLiteral("SELECT DISTINCT DelayGroupID FROM tbl_eventdelayed "
                                                "WHERE SpaceID = ? ORDER BY DelayGroupID ASC"),
        {QVariant(spaceID)});
    return idColumn(query);
}

QList<unsigned int> CDBAPI::getDelayGroupIDsByOriginalEventIDAsc(unsigned int originalEventID)
{
    CDBQuery query = runPrepared(QStringLiteral("SELECT DISTINCT DelayGroupID FROM tbl_eventdelayed "
                                                "WHERE OriginalEventID = ? ORDER BY DelayGroupID ASC"),
        {QVariant(originalEventID)});
    return idColumn(query);
}

// Matches on the original ID alone, so the event leaves all its delay groups at once.
bool CDBAPI::deleteEventDelayedByOriginalEventID(unsigned int originalEventID)
{
    return deleteRowsByID(
        QStringLiteral("tbl_eventdelayed"), QStringLiteral("OriginalEventID"), originalEventID);
}

bool CDBAPI::deleteAllEventDelayed(unsigned int spaceID)
{
    return deleteRowsByID(QStringLiteral("tbl_eventdelayed"), QStringLiteral("SpaceID"), spaceID);
}

bool CDBAPI::deleteAllEventDelayed()
{
    return deleteRows(QStringLiteral("tbl_eventdelayed"));
}

// ---- file-system events ----------------------------------------------------

bool CDBAPI::insertEventFs(
    unsigned int spaceID, const QByteArray &event, const QByteArray &eventMD5, bool *duplicate)
{
    // A local flag is used because the result depends on the clash even when the caller passes no
    // duplicate pointer.
    bool clash = false;
    const bool inserted = writeOnePrepared(
        QStringLiteral("INSERT INTO tbl_eventfs (SpaceID, EventMD5, Event) VALUES (?, ?, ?)"),
        {QVariant(spaceID), emptyWhenNull(eventMD5), emptyWhenNull(event)}, &clash);
    if (duplicate)
        *duplicate = clash;
    // A clash on (SpaceID, EventMD5) is the duplicate form the caller reads.
    return inserted || clash;
}

// The return value only says whether the statement ran; no matching row still gives true, with
// updated false. The hash goes through emptyWhenNull() as in insertEventFs(), so both use the same
// key for a null one.
bool CDBAPI::updateEventFSByEventMd5(
    unsigned int spaceID, const QByteArray &event, const QByteArray &eventMD5, bool *updated)
{
    if (updated)
        *updated = false;
    int rows = 0;
    // The key is (SpaceID, EventMD5): the same change pending in two Spaces
    // is two rows, and only this Space's may change.
    const bool done = countedWritePrepared(
        QStringLiteral("UPDATE tbl_eventfs SET Event = ? WHERE SpaceID = ? AND EventMD5 = ?"),
        {emptyWhenNull(event), QVariant(spaceID), emptyWhenNull(eventMD5)}, &rows);
    if (updated)
        *updated = done && rows == 1;
    return done;
}

CDBQuery CDBAPI::getEventFsByEventMD5Asc(unsigned int spaceID, const QByteArray &eventMD5)
{
    return runPrepared(QStringLiteral("SELECT * from tbl_eventfs WHERE SpaceID = ? AND EventMD5 = ? "
                                      "ORDER BY ID ASC"),
        {QVariant(spaceID), emptyWhenNull(eventMD5)});
}

CDBQuery CDBAPI::getAllEventFsAsc(unsigned int spaceID, CDBGlobal::Limit limit)
{
    return getRowsByIDAsc(
        QStringLiteral("tbl_eventfs"), QStringLiteral("SpaceID"), spaceID, QString(), limit, 0);
}

bool CDBAPI::deleteEventFs(const QList<unsigned int> &ids)
{
    return deleteRowsByID(QStringLiteral("tbl_eventfs"), QStringLiteral("ID"), ids);
}

bool CDBAPI::deleteAllEventFs(unsigned int spaceID)
{
    return deleteRowsByID(QStringLiteral("tbl_eventfs"), QStringLiteral("SpaceID"), spaceID);
}

bool CDBAPI::deleteAllEventFs()
{
    return deleteRows(QStringLiteral("tbl_eventfs"));
}

// ---- all queues of a Space -------------------------------------------------

bool CDBAPI::deleteEventTables(unsigned int spaceID)
{
    // The tables are cleared one by one without a transaction of their own. If tbl_eventfs fails,
    // tbl_eventin and tbl_eventout are already empty, unless the caller holds a transaction to
    // roll back. tbl_transferout is not touched, although isEventCountZero() can ask about it.
    const char *const tables[] = {"tbl_eventin", "tbl_eventout", "tbl_eventfs", "tbl_eventdelayed"};
    for (const char *table : tables) {
        if (!deleteRowsByID(QString::fromLatin1(table), QStringLiteral("SpaceID"), spaceID))
            return false;
    }
    return true;
}

namespace {

// Ties a flag bit to its table name. A flag without an entry in the list below is skipped by
// isEventCountZero() and so has no effect on the answer.
struct CDBAPIEventTable
{
    CDBAPI::EventTablesEnum flag;
    const char *name;
};

// The order in which isEventCountZero() asks the tables.
const CDBAPIEventTable s_DBAPIEventTables[] = {
    {CDBAPI::TBL_EVENTIN, "tbl_eventin"},
    {CDBAPI::TBL_EVENTOUT, "tbl_eventout"},
    {CDBAPI::TBL_EVENTDELAYED, "tbl_eventdelayed"},
    {CDBAPI::TBL_EVENTFS, "tbl_eventfs"},
    {CDBAPI::TBL_TRANSFEROUT, "tbl_transferout"},
};

} // namespace

// True means the chosen tables were found empty. False can also mean a zero spaceID, an empty
// table mask or a failed transaction, so it doesn't prove that events are waiting.
bool CDBAPI::isEventCountZero(unsigned int spaceID, EventTables tables)
{
    KM_ASSERT(spaceID);
    if (!tables)
        kmPrintAssert("tables != 0", __FILE__, __LINE__, nullptr);
    if (!spaceID || !tables)
        return false;
    return isEventCountZero(QList<unsigned int>{spaceID}, tables);
}

bool CDBAPI::isEventCountZero(const QList<unsigned int> &ids, EventTables tables)
{
    KM_ASSERT(!ids.isEmpty());
    if (!tables)
        kmPrintAssert("tables != 0", __FILE__, __LINE__, nullptr);
    if (ids.isEmpty() || !tables)
        return false;
    // One hold of the write lock keeps the answer consistent across tables.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    bool zero = true;
    for (const CDBAPIEventTable &table : s_DBAPIEventTables) {
        if (!(tables & table.flag))
            continue;
        if (hasRowsByIDs(QString::fromLatin1(table.name), QStringLiteral("SpaceID"), ids)) {
            zero = false;
            // One row in any chosen table settles the answer for the whole ID list. Leaving the
            // loop, not the method, lets the commit below run for both answers.
            break;
        }
    }
    // Nothing was written, but without a completed transaction the answer is not relied on.
    if (!guard.commit())
        return false;
    return zero;
}
