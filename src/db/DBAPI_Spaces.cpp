/*
 * Stores and reads the rows of tbl_space and tbl_server, mostly by handing statement text and a
 * list of bound values to shared helpers that run them. A deleted Space keeps its row, marked by
 * its phase, until removeDeletedSpace drops it, so the listing and existence queries filter on
 * that phase and insertSpace can bring such a row back to life. The single-column updates take the
 * column name as text and bind the value. Methods that return a query leave it to the caller to
 * step through the rows.
 */
#include "db/DBAPI.h"

#include <QDateTime>

#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Deleted Spaces keep their row in this phase.
const int s_DBAPISpacesDeletedPhase = int(CSpaceEnums::P_DELETED);

// A null byte array binds NULL, an empty one an empty value.
QVariant dbapiSpacesBytesOrNull(const QByteArray &value)
{
    return value.isNull() ? QVariant(QVariant::ByteArray) : QVariant(value);
}

} // namespace

// ---- Space rows ------------------------------------------------------------

bool CDBAPI::insertSpace(unsigned int &id, bool &exists, unsigned int registrationID,
    unsigned int hostID, CSpaceEnums::Phase phase, QFlags<CSpaceEnums::PhaseOption> options, CSpaceEnums::Mode mode,
    QFlags<CSpaceEnums::SpaceFlag> flags, QString originalName, QByteArray url, QByteArray globalID,
    QString spaceRoot, QString backupSpaceRoot, QByteArray spaceKey,
    unsigned int serverVersionCount, QByteArray depotGlobalID, unsigned int logPageSize,
    QDateTime creationTime)
{
    // Phase and options share one column: encodePhase turns both into a single number. The
    // deleted-phase filters in these statements compare that whole number with the bare P_DELETED
    // value.
    unsigned int encodedPhase = 0;
    CSpaceEnums::encodePhase(phase, options, encodedPhase);
    const double creation = CQDateTimeConverter::convertQDateTimeToDouble(creationTime);

    // The values of the insert, the global ID at index 7; the revival binds
    // the same values without it and the global ID last.
    QVariantList values{QVariant(registrationID), QVariant(hostID), QVariant(encodedPhase),
        QVariant(int(mode)), QVariant(unsigned(int(flags))), QVariant(originalName),
        QVariant(url), QVariant(globalID), QVariant(spaceRoot), QVariant(backupSpaceRoot),
        QVariant(QStringLiteral("")), QVariant(spaceKey), QVariant(1),
        QVariant(serverVersionCount), QVariant(1), QVariant(depotGlobalID),
        QVariant(logPageSize), QVariant(creation)};

    // The 18 placeholders follow the order of the values list. A new row starts with an empty log
    // position and with 1 for both TransferEnabled and RestoreID.
    CDBQuery insert = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_space(RegistrationID, HostID, Phase, Mode, Flags, OriginalName, URL, "
        "GlobalID, SpaceRoot, BackupSpaceRoot, LogPosition, SpaceKey, TransferEnabled, "
        "ServerVersionCount, RestoreID, DepotGlobalID, LogPageSize, CreationTime) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < values.size(); ++i)
        insert.bindValue(i, values.at(i));

    // The exists argument works in both directions: on entry it permits the revival of a deleted
    // row, on return it tells whether the insert met a clash. The permission has to be saved
    // before the flag is cleared for execute.
    const bool reviveAllowed = exists;
    exists = false;
    // A clash on the global ID is the "exists" form, not a failure.
    if (!insert.execute(nullptr, &exists) && !exists)
        return false;
    if (!exists)
        return insert.getLastInsertID(id);
    // The clash is reported as success with exists set and id left untouched, so a caller has to
    // look at exists before it uses id.
    if (!reviveAllowed)
        return true;

    // Only a deleted row is revived; a live Space stays as it is.
    values.removeAt(7);
    // With index 7 gone, the 17 remaining values fill the SET list in order, and the global ID
    // becomes the 18th value, for the WHERE clause.
    values << QVariant(globalID);
    if (!writePrepared(
            QStringLiteral("UPDATE tbl_space SET RegistrationID = ?, HostID = ?, Phase = ?, Mode = "
                           "?, Flags = ?,OriginalName = ?, URL = ?, SpaceRoot = ?, BackupSpaceRoot "
                           "= ?, LogPosition = ?, SpaceKey = ?, TransferEnabled = ?, "
                           "ServerVersionCount = ?, RestoreID = ?, DepotGlobalID = ?, LogPageSize "
                           "= ?, CreationTime = ? WHERE GlobalID = ? AND Phase = %1")
                .arg(s_DBAPISpacesDeletedPhase),
            values))
        return false;

    // A revived row keeps the ID it had, so the ID is looked up instead of being taken from the
    // insert. The lookup has no phase condition and therefore also finds a live Space with this
    // global ID.
    CDBQuery select = runPrepared(
        QStringLiteral("SELECT ID FROM tbl_space WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
    if (!select.isActive())
        return false;
    // If no row is found, id becomes 0 while the method still returns true.
    id = select.next() ? select.valueAsUInt(0, nullptr, true) : 0;
    return true;
}

CDBQuery CDBAPI::getAllSpacesAsc(unsigned int registrationID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_space WHERE RegistrationID = ? AND Phase != ? ORDER BY ID ASC"),
        {QVariant(registrationID), QVariant(s_DBAPISpacesDeletedPhase)});
}

CDBQuery CDBAPI::getOneSpace(unsigned int id, unsigned int registrationID)
{
    // Registration ID 0 stands for any registration. Neither form filters on the phase, so a
    // deleted Space is found too.
    if (registrationID == 0)
        return runPrepared(QStringLiteral("SELECT * FROM tbl_space WHERE ID = ?"), {QVariant(id)});
    return runPrepared(QStringLiteral("SELECT * FROM tbl_space WHERE ID = ? AND RegistrationID = ?"),
        {QVariant(id), QVariant(registrationID)});
}

// Replaces the whole encoded value, so options that should outlast a phase change have to be
// passed again.
bool CDBAPI::updateSpacePhase(
    unsigned int id, CSpaceEnums::Phase phase, QFlags<CSpaceEnums::PhaseOption> options, int *rows)
{
    unsigned int encodedPhase = 0;
    CSpaceEnums::encodePhase(phase, options, encodedPhase);
    return writeExpecting(QStringLiteral("UPDATE tbl_space SET Phase = ? WHERE ID = ?"),
        {QVariant(encodedPhase), QVariant(id)}, CDBQuery::One, rows);
}

// The column name becomes part of the statement text because a placeholder can stand only for a
// value, so it must name an existing column of tbl_space. A null array sets the column to NULL.
bool CDBAPI::updateSpaceValueByteArray(unsigned int id, QString column, QByteArray value, int *rows)
{
    return writeExpecting(QStringLiteral("UPDATE tbl_space SET %1 = ? WHERE ID = ?").arg(column),
        {dbapiSpacesBytesOrNull(value), QVariant(id)}, CDBQuery::One, rows);
}

bool CDBAPI::updateSpaceValueInt(unsigned int id, QString column, int value)
{
    return setValueByID(id, QStringLiteral("tbl_space"), column, QVariant(value));
}

bool CDBAPI::updateSpaceValueUInt(unsigned int id, QString column, unsigned int value)
{
    return setValueByID(id, QStringLiteral("tbl_space"), column, QVariant(value));
}

// Takes the 64-bit values. A plain int argument fits neither this overload nor the unsigned int
// one better and does not compile.
bool CDBAPI::updateSpaceValueUInt(unsigned int id, QString column, unsigned long long value)
{
    return setValueByID(id, QStringLiteral("tbl_space"), column, QVariant(qulonglong(value)));
}

bool CDBAPI::updateSpaceValueDouble(unsigned int id, QString column, double value)
{
    return setValueByID(id, QStringLiteral("tbl_space"), column, QVariant(value));
}

// Writes only when the stored text differs, so an unchanged value matches no row, just as an
// unknown ID does. The IS NULL test is needed because NULL != 'a' yields NULL in SQL, not true,
// and a column holding NULL would never be filled. A null string is stored as an empty one.
bool CDBAPI::updateSpaceValueString(unsigned int id, QString column, QString value, int *rows)
{
    const QVariant text(value.isNull() ? QStringLiteral("") : value);
    return countedWritePrepared(
        QStringLiteral("UPDATE tbl_space SET %1 = ? WHERE ID = ? AND (%2 != ? OR %3 IS NULL)")
            .arg(column, column, column),
        {text, QVariant(id), text}, rows);
}

bool CDBAPI::updateRestoreID(unsigned int id, unsigned long long restoreID, int *rows)
{
    // Bound twice, as the new value and for the comparison, with the Space ID between them. As in
    // updateSpaceValueString, an equal restore ID matches no row.
    const QVariant value = QVariant(qulonglong(restoreID));
    return countedWritePrepared(
        QStringLiteral("UPDATE tbl_space SET RestoreID = ? WHERE ID = ? AND (RestoreID != ? OR RestoreID IS NULL)"),
        {value, QVariant(id), value}, rows);
}

// The transfer type picks the column: normal messages and snapshot messages each have their own
// log position. Other types assert and return false without a write, leaving rows untouched.
bool CDBAPI::updateLogPosition(unsigned int id, QString position, CTransferTypes::Type type, int *rows)
{
    if (type == CTransferTypes::DB_TRANSFERIN_MESSAGE)
        return updateSpaceValueString(id, QStringLiteral("LogPosition"), position, rows);
    if (type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
        return updateSpaceValueString(id, QStringLiteral("SnapshotLogPosition"), position, rows);
    kmPrintAssert("(type == CTransferTypes::DB_TRANSFERIN_MESSAGE) || (type == "
                  "CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)",
        __FILE__, __LINE__, nullptr);
    return false;
}

bool CDBAPI::removeDeletedSpace(const QByteArray &globalID)
{
    // The global ID is unique; a Space that is not deleted stays.
    return countedWritePrepared(QStringLiteral("DELETE FROM tbl_space WHERE GlobalID = ? AND Phase = %1")
                             .arg(s_DBAPISpacesDeletedPhase),
        {emptyWhenNull(globalID)});
}

// False means either that no such Space exists or that the query failed; only ok tells the two
// apart, and it is set before the early return.
bool CDBAPI::nonDeletedSpaceGlobalIDExists(const QByteArray &globalID, bool *ok)
{
    CDBQuery query = runPrepared(QStringLiteral("SELECT * FROM tbl_space WHERE GlobalID = ? AND Phase != %1")
                                     .arg(s_DBAPISpacesDeletedPhase),
        {emptyWhenNull(globalID)});
    const bool ran = query.isActive();
    if (ok)
        *ok = ran;
    if (!ran) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return false;
    }
    return query.next();
}

// A failed query gives an empty set, the same result as a registration without deleted Spaces.
QSet<QByteArray> CDBAPI::getDeletedSpaceGlobalIDs(unsigned int registrationID)
{
    QSet<QByteArray> result;
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT GlobalID FROM tbl_space WHERE RegistrationID = ? AND Phase = ?"),
        {QVariant(registrationID), QVariant(s_DBAPISpacesDeletedPhase)});
    if (!query.isActive())
        return result;
    // The row count serves only to size the set in advance; the loop does not depend on it.
    const int rows = query.rowCount();
    if (rows > 0)
        result.reserve(rows);
    while (query.next())
        result.insert(query.value(0).toByteArray());
    return result;
}

// ---- server rows -----------------------------------------------------------

bool CDBAPI::insertServer(unsigned int &id, unsigned int registrationID, QString serverName,
    QByteArray serverGlobalID, QString serverOwnerName, QByteArray serverURL,
    QDateTime creationTime, unsigned int repositoryID, QString contractNumber,
    QString publicKeyID, QFlags<CServerEnums::FlagsEnum> serverFlags, unsigned int logPageSize)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_server(RegistrationID, ServerName, ServerGlobalID, ServerOwnerName, "
        "ServerURL, CreationTime, RepositoryID, ContractNumber, PublicKeyID, ServerFlags, "
        "LogPageSize ) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )"));
    // The order must match the 11 columns named in the insert, since each value is bound by its
    // index.
    const QVariantList values{QVariant(registrationID), QVariant(serverName),
        QVariant(serverGlobalID), QVariant(serverOwnerName), QVariant(serverURL),
        QVariant(CQDateTimeConverter::convertQDateTimeToDouble(creationTime)),
        QVariant(repositoryID), QVariant(contractNumber), QVariant(publicKeyID),
        QVariant(unsigned(int(serverFlags))), QVariant(logPageSize)};
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.executeAndGetLastInsertID(id);
}

CDBQuery CDBAPI::getAllServers(unsigned int registrationID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_server WHERE RegistrationID = ?"), {QVariant(registrationID)});
}

CDBQuery CDBAPI::getOneServer(unsigned int id)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_server WHERE ID = ?"), {QVariant(id)});
}

bool CDBAPI::deleteServer(unsigned int id)
{
    return writeOnePrepared(QStringLiteral("DELETE FROM tbl_server WHERE ID = ?"), {QVariant(id)});
}

bool CDBAPI::updateServerValueByteArray(unsigned int id, QString column, QByteArray value)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_server SET %1 = ? WHERE ID = ?").arg(column),
        {dbapiSpacesBytesOrNull(value), QVariant(id)});
}

// Unlike updateSpaceValueString, this passes a null string on as it is and reports no row count.
bool CDBAPI::updateServerValueString(unsigned int id, QString column, QString value)
{
    return setValueByID(id, QStringLiteral("tbl_server"), column, QVariant(value));
}
