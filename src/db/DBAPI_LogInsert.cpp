/*
 * Writes the log tables: new rows for tbl_log, tbl_logdetail and tbl_logmeta, and flag changes,
 * synchronisation marks and deletion for tbl_log. The inserts hand their SQL and a value list to
 * logInsertRun, which binds by position and gives back the new row's ID. An entry stores detail
 * IDs and a meta row stores its entry's ID, so the rows are created in the order detail, entry,
 * meta. The two flag setters share one statement builder and differ just in the column that
 * selects the entries.
 */
#include "db/DBAPI.h"

#include "db/DBLogFlags.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"

namespace {

// "(Flags | ?)" / "(Flags & ~?)" and the matching test, so that only rows
// whose bit really changes are written.
QString logInsertFlagStatement(const QString &column, const QString &list, bool set)
{
    // With set true, column ID and list "4, 9" this gives UPDATE tbl_log SET Flags = (Flags | ?)
    // WHERE ID IN (4, 9) AND (Flags & ?) = 0. Either form has two placeholders for the same flag,
    // so callers must bind it twice.
    return QStringLiteral("UPDATE tbl_log SET Flags = %1 WHERE %2 IN (%3) AND %4")
        .arg(set ? QStringLiteral("(Flags | ?)") : QStringLiteral("(Flags & ~?)"), column, list,
            set ? QStringLiteral("(Flags & ?) = 0") : QStringLiteral("(Flags & ?) != 0"));
}

bool logInsertRun(const QString &statement, const QVariantList &values, unsigned int &id)
{
    // Cleared first, so that a statement that can't be prepared leaves 0 and not the caller's old
    // value.
    id = 0;
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(statement, &ok);
    if (!ok)
        return false;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    if (query.executeAndGetLastInsertID(id))
        return true;
    // A failed execution may have touched id, so it goes back to 0: false always comes with id 0.
    id = 0;
    return false;
}

} // namespace

bool CDBAPI::insertLog(unsigned int spaceID, unsigned int userID, unsigned int deviceID,
    unsigned int addressID, CDBLogType::LogType type, QFlags<CDBLogFlags::LogFlag> flags,
    long long date, unsigned int time, unsigned int parentLogID, unsigned int detailID1,
    unsigned int detailID2, unsigned int detailID3, unsigned int detailID4, unsigned int &id,
    unsigned long long remoteID)
{
    // Values are bound by position, so this list must keep the order of the column names. RemoteID
    // sits before the detail IDs here although it is the last parameter.
    return logInsertRun(
        QStringLiteral("INSERT INTO tbl_log (SpaceID, UserID, DeviceID, AddressID, Type, Flags, "
                       "Date, Time, ParentLogID, RemoteID, DetailID1, DetailID2, DetailID3, "
                       "DetailID4) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {QVariant(spaceID), QVariant(userID), QVariant(deviceID), QVariant(addressID),
            QVariant(int(type)), QVariant(uint(int(flags))), QVariant(qlonglong(date)),
            QVariant(time), QVariant(parentLogID), QVariant(qulonglong(remoteID)),
            QVariant(detailID1), QVariant(detailID2), QVariant(detailID3), QVariant(detailID4)},
        id);
}

bool CDBAPI::insertLogDetail(
    unsigned int spaceID, const QString &detail, unsigned int detailHash, unsigned int &id)
{
    // The checks below return before logInsertRun could clear id, so it is done here as well.
    id = 0;
    if (detail.isEmpty()) {
        kmPrintAssert("!detail.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!detailHash) {
        kmPrintAssert("detailHash", __FILE__, __LINE__, nullptr);
        return false;
    }
    return logInsertRun(
        QStringLiteral("INSERT INTO tbl_logdetail (SpaceID, Detail, DetailHash) VALUES (?, ?, ?)"),
        {QVariant(spaceID), QVariant(detail), QVariant(detailHash)}, id);
}

bool CDBAPI::insertLogMeta(unsigned int spaceID, unsigned int logID, unsigned int type,
    unsigned long long value, unsigned int &id)
{
    return logInsertRun(
        QStringLiteral("INSERT INTO tbl_logmeta (SpaceID, LogID, Type, Value) VALUES (?, ?, ?, ?)"),
        {QVariant(spaceID), QVariant(logID), QVariant(type), QVariant(qulonglong(value))}, id);
}

bool CDBAPI::updateLogSynchronized(unsigned int logID, long long date, unsigned int time)
{
    bool ok = false;
    // The flag is written into the text as a number, which leaves four placeholders: date, time,
    // and the ID twice, once for the entry itself and once for entries that name it as their
    // parent.
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("UPDATE tbl_log SET Flags = Flags | %1, Date = ?, Time = ? WHERE ID = ? OR "
                       "ParentLogID = ?")
            .arg(int(CDBLogFlags::LF_Synchronized)),
        &ok);
    if (!ok)
        return false;
    query.bindValue(0, QVariant(qlonglong(date)));
    query.bindValue(1, QVariant(time));
    query.bindValue(2, QVariant(logID));
    query.bindValue(3, QVariant(logID));
    // Only a failing statement makes the result false; the row count does not change it.
    if (!query.execute())
        return false;
    // An entry that is gone is logged, not an error: its event came back late.
    query.checkRows(CDBQuery::OneOrMore);
    return true;
}

bool CDBAPI::setLogFlagByIDs(const QList<unsigned int> &ids, CDBLogFlags::LogFlag flag, bool set)
{
    return writePrepared(logInsertFlagStatement(QStringLiteral("ID"),
                             CStringHelper::intContainerToString(ids, QStringLiteral(", ")), set),
        {QVariant(int(flag)), QVariant(int(flag))});
}

bool CDBAPI::setLogFlagByTypes(
    const QSet<CDBLogType::LogType> &types, CDBLogFlags::LogFlag flag, bool set)
{
    // The types alone select the rows, so entries of all Spaces are affected.
    return writePrepared(logInsertFlagStatement(QStringLiteral("Type"),
                             CStringHelper::intContainerToString(types, QStringLiteral(", ")), set),
        {QVariant(int(flag)), QVariant(int(flag))});
}

bool CDBAPI::deleteLog(unsigned int logID)
{
    return deleteRowsByID(QStringLiteral("tbl_log"), QStringLiteral("ID"), logID);
}
