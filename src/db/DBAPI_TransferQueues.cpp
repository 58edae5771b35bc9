/*
 * Looks up snapshots and reads, flags and clears the queues of pending transfers, with
 * tbl_transferout for uploads and tbl_transferload for downloads. Lists of Space IDs, types and
 * phases are joined into the statement text as IN lists, while global IDs and single Space IDs are
 * bound. Conditions on flags are IN lists too, built by getFlagFilter of the flag class that
 * belongs to the table. The delay methods change one bit of the Flags column, and the matching
 * getters select entries by their delay state.
 */
#include "db/DBAPI.h"

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"

// ---- snapshots -------------------------------------------------------------
// The three lookups the snapshot record's finders run.

CDBQuery CDBAPI::getSnapshot(const QByteArray &globalID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_snapshot WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
}

CDBQuery CDBAPI::getSnapshotByResourceID(const QByteArray &resourceID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_snapshot WHERE ResourceID = ?"),
        {emptyWhenNull(resourceID)});
}

CDBQuery CDBAPI::getSnapshotsForSpaceWithPhases(
    unsigned int spaceID, const QSet<CSnapshotEnums::Phase> &phases)
{
    QString statement = QStringLiteral("SELECT * FROM tbl_snapshot WHERE SpaceID = ?");
    // An empty set means snapshots in every phase. Phases 3 and 5, for example, would add " AND
    // SnapshotPhase IN (3, 5)".
    if (!phases.isEmpty())
        statement += QStringLiteral(" AND SnapshotPhase IN (%1)")
                         .arg(CStringHelper::intContainerToString(phases, QStringLiteral(", ")));
    return runPrepared(statement, {QVariant(spaceID)});
}

// ---- end of the snapshot lookups ------------------------------------------

// ---- transfer queues -------------------------------------------------------

namespace {

QString dbQueueSpaceList(const QList<unsigned int> &spaceIDs)
{
    return CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", "));
}

} // namespace

// Returns the queue entries of the given Spaces in ascending ID order. An empty type list means
// every type, except with includeVersionCount, which demands exactly one type, the blob type.
CDBQuery CDBAPI::getAllTransferResources(const QSet<unsigned int> &spaceIDs,
    const QList<CTransferTypes::Type> &types, bool includeVersionCount, bool upload)
{
    const QString table = upload ? QStringLiteral("tbl_transferout") : QStringLiteral("tbl_transferload");
    const QString spaces = CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", "));
    const QString typeList = CStringHelper::intContainerToString(types, QStringLiteral(", "));
    if (includeVersionCount) {
        // The size is tested first because first() must not be called on an empty list.
        if (types.size() != 1 || types.first() != CTransferTypes::DB_TRANSFEROUT_BLOB) {
            kmPrintAssert("includeVersionCount ? (types.size() == 1) && (types.first() == "
                          "CTransferTypes::DB_TRANSFEROUT_BLOB) : true",
                "src/db/CDBAPI", __LINE__, nullptr);
            return CDBQuery();
        }
        // The join leaves out entries whose resource has no version row. An entry whose resource
        // is used by two versions comes back once, with VersionCount 2. Uploads are matched to
        // versions by their GlobalID, downloads by their ResourceID, and the grouping uses the
        // same column.
        return runPlain(QStringLiteral("SELECT t.*, COUNT(v.ID) AS VersionCount FROM %1 t, tbl_version v "
                                       "WHERE t.SpaceID IN (%2) AND t.Type IN (%3) AND v.ResourceID = "
                                       "t.%4 GROUP BY t.%4 ORDER BY t.ID ASC")
                            .arg(table, spaces, typeList,
                                upload ? QStringLiteral("GlobalID") : QStringLiteral("ResourceID")));
    }
    if (types.isEmpty())
        return runPlain(
            QStringLiteral("SELECT * FROM %1 WHERE SpaceID IN (%2) ORDER BY ID ASC").arg(table, spaces));
    return runPlain(QStringLiteral("SELECT * FROM %1 WHERE SpaceID IN (%2) AND Type IN (%3) ORDER BY ID ASC")
                        .arg(table, spaces, typeList));
}

// Each pair holds the Space ID and the ID of the tbl_transferout row, not a resource ID. Only
// entries of the blob type are considered, and a failed query gives an empty list.
QList<QPair<unsigned int, unsigned int>> CDBAPI::getDelayedResourceIDs(
    const QList<unsigned int> &spaceIDs, bool delayed)
{
    QList<QPair<unsigned int, unsigned int>> result;
    CDBQuery query = runPlain(
        QStringLiteral("SELECT SpaceID, ID FROM tbl_transferout WHERE SpaceID IN (%1) AND Type IN (%2) AND "
                       "Flags IN (%3)")
            .arg(dbQueueSpaceList(spaceIDs), QString::number(int(CTransferTypes::DB_TRANSFEROUT_BLOB)),
                CDBTransferOutFlag().getFlagFilter(
                    delayed ? CDBTransferOutFlag::DelayedUploads : CDBTransferOutFlag::UploadsNotDelayed, true)));
    if (!query.isActive())
        return result;
    const int rows = query.getRows();
    if (rows > 0)
        result.reserve(rows);
    while (query.next())
        result.append(qMakePair(query.value(0).toUInt(), query.value(1).toUInt()));
    return result;
}

// The second part of each pair depends on the direction: the queue row's ID as an unsigned int for
// uploads, the resource ID as a byte array for downloads. Callers must unpack the variant
// accordingly.
QList<QPair<unsigned int, QVariant>> CDBAPI::getUserDelayedBlobs(
    const QList<unsigned int> &spaceIDs, CTransferTypes::Direction direction, bool userDelayed)
{
    const bool upload = direction == CTransferTypes::Upload;
    // Uploads and downloads have separate flag classes, so the filter has to come from the class
    // of the table that is queried.
    const QString filter = upload
        ? CDBTransferOutFlag().getFlagFilter(userDelayed ? CDBTransferOutFlag::UserDelayedUploads
                                                         : CDBTransferOutFlag::UploadsNotUserDelayed,
              true)
        : CDBTransferLoadFlag().getFlagFilter(userDelayed ? CDBTransferLoadFlag::UserDelayedDownloads
                                                          : CDBTransferLoadFlag::DownloadsNotUserDelayed,
              true);
    QList<QPair<unsigned int, QVariant>> result;
    CDBQuery query = runPlain(
        QStringLiteral("SELECT SpaceID, %1 FROM %2 WHERE SpaceID IN (%3) AND Type IN (%4) AND Flags IN (%5)")
            .arg(upload ? QStringLiteral("ID") : QStringLiteral("ResourceID"),
                upload ? QStringLiteral("tbl_transferout") : QStringLiteral("tbl_transferload"),
                dbQueueSpaceList(spaceIDs), QString::number(int(CTransferTypes::DB_TRANSFEROUT_BLOB)), filter));
    if (!query.isActive())
        return result;
    while (query.next()) {
        const QVariant key = upload ? QVariant(query.value(1).toUInt()) : QVariant(query.value(1).toByteArray());
        result.append(qMakePair(query.value(0).toUInt(), key));
    }
    return result;
}

// A blob counts as in use while a version that is neither deleted nor being deleted, or a snapshot
// outside the Deleting and Deleted phases, refers to it.
bool CDBAPI::getBlobsInUse(unsigned int spaceID, unsigned int &count, QSet<QByteArray> *resourceIDs)
{
    count = 0;
    // UNION drops duplicates, so a resource shared by two versions and a snapshot yields one row
    // and adds 1 to the count. The Space ID is bound twice, once for each half.
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT ResourceID FROM tbl_version WHERE SpaceID = ? AND Flags IN (%1) UNION SELECT "
                       "ResourceID FROM tbl_snapshot WHERE SpaceID = ? AND SnapshotPhase NOT IN (%2)")
            .arg(CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true),
                CStringHelper::intContainerToString(
                    QList<int>{int(CSnapshotEnums::Deleting), int(CSnapshotEnums::Deleted)}, QStringLiteral(", "))),
        {QVariant(spaceID), QVariant(spaceID)});
    if (!query.isActive())
        return false;
    QSet<QByteArray> ids;
    unsigned int rows = 0;
    while (query.next()) {
        ++rows;
        if (resourceIDs)
            ids.insert(query.value(0).toByteArray());
    }
    // The caller's set is replaced, not extended, and only after the query has run. On failure
    // count is 0 and the set keeps its old content.
    count = rows;
    if (resourceIDs)
        *resourceIDs = ids;
    return true;
}

bool CDBAPI::delayTransferOutBlobs(const QList<unsigned int> &spaceIDs, bool delay)
{
    // Delaying covers these four outgoing types, whereas getDelayedResourceIDs reports the blob
    // type alone.
    const QList<int> types{CTransferTypes::DB_TRANSFEROUT_BLOB, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB,
        CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA};
    const QString bit = QString::number(int(CDBTransferOutFlag::Delayed));
    // Only the one bit changes and the other flags are kept. If the bit were 4, flags of 1 would
    // become 5 when delayed and 1 again when released.
    const QString statement = delay
        ? QStringLiteral("UPDATE tbl_transferout SET Flags = (Flags | %1) WHERE SpaceID IN (%2) AND Type IN "
                         "(%3) AND (Flags & %4) = 0")
        : QStringLiteral("UPDATE tbl_transferout SET Flags = (Flags & ~%1) WHERE SpaceID IN (%2) AND Type IN "
                         "(%3) AND (Flags & %4) != 0");
    // Any number of rows: only those whose bit changes are matched.
    return writePrepared(statement.arg(bit, dbQueueSpaceList(spaceIDs),
                             CStringHelper::intContainerToString(types, QStringLiteral(", ")), bit),
        {});
}

bool CDBAPI::userDelayTransferBlobs(
    const QList<unsigned int> &spaceIDs, CTransferTypes::Direction direction, bool delay)
{
    // The same number is used for both tables, so the user-delayed bit must have the same value in
    // the upload and the download flags.
    const QString bit = QString::number(int(CDBTransferOutFlag::UserDelayed));
    const QString statement = delay
        ? QStringLiteral("UPDATE %1 SET Flags = (Flags | %2) WHERE SpaceID IN (%3) AND Type IN (%4) AND "
                         "(Flags & %5) = 0")
        : QStringLiteral("UPDATE %1 SET Flags = (Flags & ~%2) WHERE SpaceID IN (%3) AND Type IN (%4) AND "
                         "(Flags & %5) != 0");
    return writePrepared(statement.arg(direction == CTransferTypes::Upload ? QStringLiteral("tbl_transferout")
                                                                           : QStringLiteral("tbl_transferload"),
                             bit, dbQueueSpaceList(spaceIDs),
                             QString::number(int(CTransferTypes::DB_TRANSFEROUT_BLOB)), bit),
        {});
}

bool CDBAPI::deleteTransferTables(unsigned int spaceID)
{
    // Uploads go first, and if that fails the downloads are not touched. No transaction is opened
    // here, so a failure of the second delete does not by itself bring the upload rows back.
    if (!deleteRowsByID(QStringLiteral("tbl_transferout"), QStringLiteral("SpaceID"), spaceID))
        return false;
    return deleteRowsByID(QStringLiteral("tbl_transferload"), QStringLiteral("SpaceID"), spaceID);
}
