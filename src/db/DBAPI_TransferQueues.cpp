#include "db/DBAPI.h"

#include "db/DBQuery.h"
#include "misc/StringHelper.h"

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
    unsigned int spaceID, const QSet<CSnapshot::Phase> &phases)
{
    QString statement = QStringLiteral("SELECT * FROM tbl_snapshot WHERE SpaceID = ?");
    if (!phases.isEmpty())
        statement += QStringLiteral(" AND SnapshotPhase IN (%1)")
                         .arg(CStringHelper::intContainerToString(phases, QStringLiteral(", ")));
    return runPrepared(statement, {QVariant(spaceID)});
}

// ---- end of the snapshot lookups ------------------------------------------
