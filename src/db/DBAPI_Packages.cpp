/*
 * Reads and updates the rows of tbl_package for CDBAPI. Reads hand back a CDBQuery for the caller
 * to step through, while the size sums share one helper that fills a qint64. Changes of status or
 * error status stamp StatusUpdateTime from a common clock helper, and getPackagesForCleanupCheck
 * later compares that stamp with a cutoff to find rows that have not changed for a while.
 * AccessTime is kept apart from it and is written by updatePackageAccessTime alone here.
 */
#include "db/DBAPI.h"

#include <QDateTime>

#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Milliseconds since the epoch as a double, the form in which the time columns are written and
// compared. Present-day values are far below 2^53, so the conversion loses no precision.
double dbapiPackagesNow()
{
    return double(CClock::instance()->currentMSecsSinceEpoch());
}

// Expects a statement whose first column is one sum. SUM over no rows still gives a row, holding
// NULL, which is read as 0: an empty table is a success with total 0. When the query fails, total
// keeps the caller's value.
bool dbapiPackagesTotal(const QString &statement, qint64 &total)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    if (!query.execute())
        return false;
    total = query.next() ? query.valueAsLongLong(0, nullptr, true) : 0;
    return true;
}

} // namespace

// ---- reads -----------------------------------------------------------------

CDBQuery CDBAPI::getPackageByResourceID(const QByteArray &resourceID)
{
    CDBQuery query = runPrepared(QStringLiteral("SELECT * FROM tbl_package WHERE ResourceID = ?"),
        {emptyWhenNull(resourceID)});
    // ResourceID is taken to be unique, so two rows for one ID trip the assertion. No row is a
    // normal result, which the caller has to check for.
    const bool ok = query.checkRows(CDBQuery::ZeroOrOne);
    KM_ASSERT(ok);
    return query;
}

CDBQuery CDBAPI::getPackagesWithError()
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_package WHERE ErrorStatus != 0"), {});
}

CDBQuery CDBAPI::getPackagesBySpaceID(unsigned int spaceID)
{
    return getRowsByIDAsc(
        QStringLiteral("tbl_package"), QStringLiteral("SpaceID"), spaceID, QString(), 0, 0);
}

CDBQuery CDBAPI::getPackagesForCleanupCheck(const QDateTime &statusUpdatedBefore,
    const QDateTime &accessedBefore, CDBGlobal::Limit limit, unsigned int lastID)
{
    const double statusTime = CQDateTimeConverter::convertQDateTimeToDouble(statusUpdatedBefore);
    const double accessTime = CQDateTimeConverter::convertQDateTimeToDouble(accessedBefore);
    const QString afterID = lastID != 0 ? QStringLiteral(" AND ID > ?") : QString();
    // Statuses 0, 1, 2, 3 and 7 qualify by an old status change alone; 4 and 6 must also have gone
    // unread since accessedBefore. Other statuses are not returned. The ID condition has to stand
    // in both halves, or one of them would bring back rows of earlier pages; arg() replaces both
    // %1 at once.
    QString statement
        = QStringLiteral("SELECT * FROM tbl_package WHERE StatusUpdateTime < ? AND Status IN (0, 1, "
                         "2, 3, 7)%1 UNION SELECT * FROM tbl_package WHERE StatusUpdateTime < ? AND "
                         "Status IN (4, 6) AND AccessTime < ?%1")
              .arg(afterID);
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY ID ASC");
    if (limit >= 1)
        statement += QStringLiteral(" LIMIT ?");
    // Values follow the placeholders from left to right. With lastID 40 and limit 10 the list is
    // statusTime, 40, statusTime, accessTime, 40, 10; with both 0 it is statusTime, statusTime,
    // accessTime.
    QVariantList values{QVariant(statusTime)};
    if (lastID != 0)
        values << QVariant(lastID);
    values << QVariant(statusTime) << QVariant(accessTime);
    if (lastID != 0)
        values << QVariant(lastID);
    if (limit >= 1)
        values << QVariant(int(limit));
    return runPrepared(statement, values);
}

bool CDBAPI::getPackageTotal(qint64 &total)
{
    return dbapiPackagesTotal(QStringLiteral("SELECT SUM(Size) FROM tbl_package WHERE Status != %1")
                                  .arg(int(CVersionCacheEnums::S_ON_SERVER)),
        total);
}

// Together with getNonCleanablePackageTotal this splits the sum of getPackageTotal in two. A
// status named in neither method counts as cleanable, so a new one that must be kept has to be
// added to both.
bool CDBAPI::getCleanablePackageTotal(qint64 &total)
{
    return dbapiPackagesTotal(QStringLiteral("SELECT SUM(Size) FROM tbl_package WHERE Status != %1 "
                                             "AND Status != %2 AND Status != %3")
                                  .arg(int(CVersionCacheEnums::S_NEW))
                                  .arg(int(CVersionCacheEnums::S_OFFLINE_AVAILABLE))
                                  .arg(int(CVersionCacheEnums::S_ON_SERVER)),
        total);
}

bool CDBAPI::getNonCleanablePackageTotal(qint64 &total)
{
    return dbapiPackagesTotal(
        QStringLiteral("SELECT SUM(Size) FROM tbl_package WHERE Status = %1 OR Status = %2")
            .arg(int(CVersionCacheEnums::S_NEW))
            .arg(int(CVersionCacheEnums::S_OFFLINE_AVAILABLE)),
        total);
}

// ---- updates ---------------------------------------------------------------

bool CDBAPI::updatePackageAccessTime(const QByteArray &resourceID)
{
    // A package read again within a minute is not written again.
    const double now = dbapiPackagesNow();
    // With now at 1000000, a row is written when its AccessTime is below 940000. A row read more
    // recently matches nothing, so zero changed rows is an ordinary outcome and not a sign of a
    // missing package.
    return countedWritePrepared(QStringLiteral("UPDATE tbl_package SET AccessTime = ? WHERE "
                                               "ResourceID = ? AND AccessTime < ?"),
        {QVariant(now), emptyWhenNull(resourceID), QVariant(now - 60000.0)});
}

bool CDBAPI::updatePackageStatusUpdateTime(const QList<unsigned int> &ids)
{
    if (ids.isEmpty()) {
        kmPrintAssert("!ids.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    CDBTransactionGuard guard;
    const double now = dbapiPackagesNow();
    // Prepared once and executed per ID: positions 0 and 2 hold the same time for the whole list,
    // and the loop rebinds position 1 alone. The last condition leaves a row alone that already
    // carries this time or a later one.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "UPDATE tbl_package SET StatusUpdateTime = ? WHERE ID = ? AND StatusUpdateTime < ?"));
    query.bindValue(0, QVariant(now));
    query.bindValue(2, QVariant(now));
    if (!guard.begin())
        return false;
    // A batch size of 0 or less keeps the whole list in one transaction. Otherwise the work is
    // committed in parts, so a false result does not mean that no row was changed.
    const int batch = guard.getMaxTransactionalInsertCount();
    for (int i = 0; i < ids.size(); ++i) {
        query.bindValue(1, QVariant(ids.at(i)));
        if (!query.execute())
            return false;
        if (batch > 0 && i % batch == 0 && !guard.commitAndBegin())
            return false;
    }
    return guard.commit();
}

bool CDBAPI::updatePackageStatus(
    const QByteArray &resourceID, CVersionCacheEnums::Status status, int *rowsAffected)
{
    return writeExpecting(
        QStringLiteral("UPDATE tbl_package SET Status = ?, StatusUpdateTime = ? WHERE ResourceID = ?"),
        {QVariant(int(status)), QVariant(dbapiPackagesNow()), emptyWhenNull(resourceID)},
        CDBQuery::One, rowsAffected);
}

bool CDBAPI::updatePackage(
    const QByteArray &resourceID, CVersionCacheEnums::Status status, qint64 size, int *rowsAffected)
{
    // The text names the enum by the class that owns it, as the log always did.
    if (!((status == CVersionCacheEnums::S_DOWNLOADED) && (size > 0)))
        kmPrintAssert("((status == CVersionCache::S_DOWNLOADED) && (size > 0))", __FILE__, __LINE__, nullptr);
    // There is no return after the assertion text above, so the values are passed on as they came.
    // One row is expected to change, as in updatePackageStatus.
    return writeExpecting(QStringLiteral("UPDATE tbl_package SET Status = ?, "
                                         "StatusUpdateTime = ?, Size = ? WHERE ResourceID = ?"),
        {QVariant(int(status)), QVariant(dbapiPackagesNow()), QVariant(size), emptyWhenNull(resourceID)},
        CDBQuery::One, rowsAffected);
}

// Moves the Space's packages from S_NEW to S_UPLOADED; rows in another status keep both status and
// time. Any number of rows may change, which is why no row count is demanded.
bool CDBAPI::updatePackageStatusForRestore(unsigned int spaceID, int *rowsAffected)
{
    return writePrepared(QStringLiteral("UPDATE tbl_package SET Status = ?, StatusUpdateTime = ? "
                                        "WHERE SpaceID = ? AND Status = ?"),
        {QVariant(int(CVersionCacheEnums::S_UPLOADED)), QVariant(dbapiPackagesNow()), QVariant(spaceID),
            QVariant(int(CVersionCacheEnums::S_NEW))},
        rowsAffected);
}

bool CDBAPI::updatePackageErrorStatusByResourceID(
    const QByteArray &resourceID, CVersionCacheEnums::ErrorStatus errorStatus)
{
    // The final condition skips a row that already has this error status. Without it, reporting
    // the same error again would renew StatusUpdateTime and keep the package from looking old to
    // getPackagesForCleanupCheck.
    return countedWritePrepared(QStringLiteral("UPDATE tbl_package SET ErrorStatus = ?, "
                                               "StatusUpdateTime = ? WHERE ResourceID = ? AND "
                                               "ErrorStatus != ?"),
        {QVariant(int(errorStatus)), QVariant(dbapiPackagesNow()), emptyWhenNull(resourceID),
            QVariant(int(errorStatus))});
}

bool CDBAPI::updatePackageErrorStatusBySpaceID(
    unsigned int spaceID, CVersionCacheEnums::ErrorStatus errorStatus)
{
    return writePrepared(QStringLiteral("UPDATE tbl_package SET ErrorStatus = ?, StatusUpdateTime "
                                        "= ? WHERE SpaceID = ? AND ErrorStatus != ?"),
        {QVariant(int(errorStatus)), QVariant(dbapiPackagesNow()), QVariant(spaceID),
            QVariant(int(errorStatus))});
}

bool CDBAPI::deletePackages(unsigned int spaceID)
{
    return deleteRowsByID(QStringLiteral("tbl_package"), QStringLiteral("SpaceID"), spaceID);
}
