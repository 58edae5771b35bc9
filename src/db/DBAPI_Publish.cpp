/*
 * Queries and changes tbl_publishedversion, the table of published versions. Reads that want
 * publications still in force append one shared SQL condition and bind the current time for it, so
 * each of them has to place that value where the condition stands in the statement. Deleted and
 * expired publications stay in the table as rows with a DeleteTime or a past ExpiryTime, and the
 * reads without the condition return them too.
 */
#include "db/DBAPI.h"

#include <QDateTime>

#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Neither deleted nor expired at the bound current time; prefix is "" or "p.".
QString dbapiPublishActiveCondition(const QString &prefix)
{
    // Brings exactly one placeholder, whatever the prefix. A time of 0.0 means not set: with the
    // current time at 5000, an undeleted row is active with ExpiryTime 0.0 or 6000 and no longer
    // active with 5000.
    return QStringLiteral("((%1DeleteTime = 0.0) AND ((%1ExpiryTime = 0.0) OR (%1ExpiryTime > ?)))")
        .arg(prefix);
}

QVariant dbapiPublishNow()
{
    return QVariant(double(CClock::instance()->currentMSecsSinceEpoch()));
}

QVariant dbapiPublishTime(const QDateTime &time)
{
    return QVariant(CQDateTimeConverter::convertQDateTimeToDouble(time));
}

} // namespace

CDBQuery CDBAPI::getPublishByVersionID(unsigned int versionID, bool onlyActive)
{
    if (!onlyActive)
        return getRowsByIDAsc(QStringLiteral("tbl_publishedversion"), QStringLiteral("VersionID"),
            versionID, QString(), 0, 0);
    return runPrepared(QStringLiteral("SELECT * FROM tbl_publishedversion WHERE VersionID = ? AND ")
            + dbapiPublishActiveCondition(QString()),
        {versionID, dbapiPublishNow()});
}

CDBQuery CDBAPI::getPublishByFileID(unsigned int fileID, bool onlyActive)
{
    if (!onlyActive)
        return getRowsByIDAsc(QStringLiteral("tbl_publishedversion"), QStringLiteral("FileID"),
            fileID, QString(), 0, 0);
    return runPrepared(QStringLiteral("SELECT * FROM tbl_publishedversion WHERE FileID = ? AND ")
            + dbapiPublishActiveCondition(QString()),
        {fileID, dbapiPublishNow()});
}

bool CDBAPI::isVersionPublished(unsigned int versionID)
{
    CDBQuery query = getPublishByVersionID(versionID, true);
    // A query that failed gives false as well, so the caller cannot tell an error from a version
    // that is not published.
    return query.isActive() && query.getRows() > 0;
}

CDBQuery CDBAPI::getPublishBySpaceIDs(
    const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int afterID)
{
    // For a single Space the ID is bound as the first value; for several, nothing is bound for
    // them. The binding below must keep step with idClause and pagingClauses, hence the running
    // position: Space ID if there is one, then the time, then the paging values.
    const QString statement
        = QStringLiteral("SELECT * FROM tbl_publishedversion WHERE SpaceID %1 ").arg(idClause(spaceIDs))
        + QStringLiteral(" AND ") + dbapiPublishActiveCondition(QString())
        + pagingClauses(limit, afterID);
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(statement, &ok);
    int position = 0;
    if (spaceIDs.size() == 1)
        query.bindValue(position++, QVariant(spaceIDs.first()));
    query.bindValue(position++, dbapiPublishNow());
    bindPaging(query, position, limit, afterID);
    query.execute();
    return query;
}

CDBQuery CDBAPI::getPublishedBlobsInUse(unsigned int spaceID)
{
    // The inner join leaves out a publication whose version row is gone.
    return runPrepared(QStringLiteral("SELECT p.*, v.GlobalID FROM tbl_publishedversion p, "
                                      "tbl_version v WHERE p.SpaceID = ? AND ")
            + dbapiPublishActiveCondition(QStringLiteral("p.")) + QStringLiteral(" AND v.ID = p.VersionID"),
        {spaceID, dbapiPublishNow()});
}

CDBQuery CDBAPI::getAllPublishedFiles(unsigned int registrationID)
{
    // No active condition here: deleted and expired publications are part of the result.
    return runPrepared(QStringLiteral("SELECT p.* FROM tbl_publishedversion p, tbl_space s WHERE "
                                      "s.RegistrationID = ? AND s.ID = p.SpaceID"),
        {registrationID});
}

CDBQuery CDBAPI::getPublishedVersionsBetweenTimestamps(
    const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to)
{
    // BETWEEN includes both ends. A row is found once even if several of its times fall into the
    // range, since the three tests are joined by OR. The range is bound three times, in the order
    // from, to.
    const QString statement
        = QStringLiteral("SELECT * FROM tbl_publishedversion WHERE SpaceID IN (%1) AND "
                         "((PublishTime BETWEEN ? AND ?) OR (DeleteTime BETWEEN ? AND ?) OR "
                         "(ExpiryTime BETWEEN ? AND ?))")
              .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")));
    const QVariant f = dbapiPublishTime(from);
    const QVariant t = dbapiPublishTime(to);
    return runPrepared(statement, {f, t, f, t, f, t});
}

bool CDBAPI::updatePublishedFileKeyAndURL(
    unsigned int publishID, const QByteArray &key, const QByteArray &shortUrlPath)
{
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_publishedversion SET Key = ?, ShortUrlPath = ? WHERE ID = ?"),
        {QVariant(key), QVariant(shortUrlPath), publishID});
}

bool CDBAPI::deletePublishByFileID(unsigned int fileID)
{
    return deleteRowsByID(QStringLiteral("tbl_publishedversion"), QStringLiteral("FileID"), fileID);
}
