/*
 * Keeps tbl_readconfirmation and the OpenTime of versions in step, and lists who has confirmed
 * which version. Confirmations can be stored before their version or member is known locally, with
 * 0 as the local ID; lookUpAndUpdateLocalIDsForReadConfirmations fills these in later by global ID
 * and user name. An OpenTime of 0.0 stands for a version not opened, which two methods set or
 * clear while telling the caller the versions concerned. Writes that belong together run under a
 * CDBTransactionGuard, and leaving a method before commit gives up its changes.
 */
#include "db/DBAPI.h"

#include <QHash>

#include "db/DBTransactionGuard.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

namespace {

QVariant readConfTime(const QDateTime &time)
{
    return QVariant(CQDateTimeConverter::convertQDateTimeToDouble(time));
}

// "" for an invalid time (no time condition), else the comparison with the
// time on the given column.
QString readConfTimeCondition(const QString &column, const QDateTime &time, bool before)
{
    // The result has one placeholder or none, so a caller must bind the time exactly when the time
    // is valid. Both comparisons are strict: a row with just this time is not matched in either
    // direction.
    if (!time.isValid())
        return QString();
    return QStringLiteral("%1 %2 ?").arg(column, before ? QStringLiteral("<") : QStringLiteral(">"));
}

QString readConfIDs(const QSet<unsigned int> &ids)
{
    return CStringHelper::intContainerToString(ids, QStringLiteral(", "));
}

CDBQuery readConfPrepared(const QString &statement, const QVariantList &values, bool *ok)
{
    // ok must point to a bool. It ends up true when both preparing and executing worked; after a
    // failed prepare the statement is not executed.
    CDBQuery query = CDBQuery::mkPrepared(statement, ok);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    *ok = *ok && query.execute();
    return query;
}

} // namespace

CDBQuery CDBAPI::getReadConfirmationByVersionGlobalIDUserRegName(
    const QByteArray &versionGlobalID, const QString &userName)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT * FROM tbl_readconfirmation WHERE VersionGlobalID = ? AND UserRegName = ?"));
    query.bindValue(0, versionGlobalID);
    query.bindValue(1, userName);
    query.execute();
    return query;
}

CDBQuery CDBAPI::getReadConfirmationByRemoteID(quint64 remoteID)
{
    // The server's identifiers are 64-bit: bound whole, never through a 32-bit ID.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_readconfirmation WHERE RemoteID = ? ORDER BY ID ASC"),
        {QVariant(qulonglong(remoteID))});
}

CDBQuery CDBAPI::getVersionsForReadConfirmationsToBeSent(
    unsigned int spaceID, unsigned int userID, const QDateTime &from, const QDateTime &to)
{
    // The outer join with r.ID IS NULL picks opened versions for which this user has no
    // confirmation. The user test has to stay in the ON part: in WHERE it would drop the very rows
    // without a match. As ON comes first in the text, userID is also the first value. OpenTime >
    // 0.0 keeps unopened versions out even when the range starts at 0.
    return runPrepared(
        QStringLiteral("SELECT v.* FROM tbl_version v LEFT OUTER JOIN tbl_readconfirmation r ON "
                       "(v.ID = r.VersionID) AND (r.UserID = ?) WHERE v.OpenTime > 0.0 AND "
                       "v.OpenTime BETWEEN ? AND ? AND v.SpaceID = ? AND r.ID IS NULL"),
        {QVariant(userID), readConfTime(from), readConfTime(to), QVariant(spaceID)});
}

// An invalid time sets no bound, and all confirmations of the Space are deleted, whatever before
// says.
bool CDBAPI::deleteReadConfirmationsBySpaceID(unsigned int spaceID, const QDateTime &time, bool before)
{
    const QString condition = readConfTimeCondition(QStringLiteral("ConfirmationTime"), time, before);
    QVariantList values {QVariant(spaceID)};
    if (!condition.isEmpty())
        values << readConfTime(time);
    return writePrepared(
        QStringLiteral("DELETE FROM tbl_readconfirmation WHERE SpaceID = ? %1")
            .arg(condition.isEmpty() ? QString() : QStringLiteral("AND ") + condition),
        values);
}

bool CDBAPI::getAndSetReadConfirmationMaxRemoteID(unsigned int spaceID, unsigned long long &maxRemoteID)
{
    // Reading the maximum and storing it share one transaction, so the value written to the Space
    // belongs to the rows just read. If the update or the commit fails, maxRemoteID is set back to
    // 0; if an earlier step fails, it is left as the caller passed it.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    bool ok = false;
    CDBQuery query = readConfPrepared(QStringLiteral("SELECT MAX(RemoteID) AS MaxRemoteID FROM "
                                                     "tbl_readconfirmation WHERE SpaceID = ?"),
        {QVariant(spaceID)}, &ok);
    if (!ok)
        return false;
    // No confirmation: MAX gives NULL, read as 0.
    maxRemoteID = query.next() ? query.valueAsULongLong(QStringLiteral("MaxRemoteID"), nullptr, true) : 0;
    // Exactly the Space's row: a Space that is gone moves no maximum.
    if (!writeOnePrepared(QStringLiteral("UPDATE tbl_space SET LastReadConfirmationRemoteID = ? WHERE ID = ?"),
            {QVariant(qulonglong(maxRemoteID)), QVariant(spaceID)})
        || !guard.commit()) {
        maxRemoteID = 0;
        return false;
    }
    return true;
}

// Works in two phases: both lookups are read completely into hashes, then the updates run in one
// transaction. Confirmations whose version or member is still unknown do not appear in the joins,
// keep their 0 and are found again by a later call.
bool CDBAPI::lookUpAndUpdateLocalIDsForReadConfirmations(unsigned int spaceID)
{
    bool ok = false;
    CDBQuery versions = readConfPrepared(
        QStringLiteral("SELECT r.ID AS RID, v.ID AS VID, v.FileID AS FID FROM tbl_readconfirmation "
                       "r, tbl_version v WHERE r.VersionID = 0 AND v.GlobalID = r.VersionGlobalID "
                       "AND r.SpaceID = ?"),
        {QVariant(spaceID)}, &ok);
    if (!ok)
        return false;
    // Confirmation ID to version ID and file ID. Keying by the confirmation means one update per
    // row even if the join returns it twice; the pair read last then counts.
    QHash<unsigned int, QPair<unsigned int, unsigned int>> versionIDs;
    // The row count is clamped at 0 because reserve must not get a negative number.
    versionIDs.reserve(qMax(0, versions.getRows()));
    while (versions.next()) {
        versionIDs.insert(versions.valueAsUInt(QStringLiteral("RID"), nullptr, true),
            qMakePair(versions.valueAsUInt(QStringLiteral("VID"), nullptr, true),
                versions.valueAsUInt(QStringLiteral("FID"), nullptr, true)));
    }

    // The member is matched by name through the address book, and within the confirmation's own
    // Space, because a person has a separate tbl_user row in each Space. INDEXED BY makes SQLite
    // use that index and fail the statement if it does not exist, so the index cannot be dropped
    // or renamed without changing this text.
    CDBQuery users = readConfPrepared(
        QStringLiteral("SELECT r.ID AS RID, u.ID AS UID FROM tbl_user u, tbl_addressbook a, "
                       "tbl_readconfirmation r INDEXED BY IndReadConfirmationUserID WHERE r.UserID = "
                       "0 AND a.UserRegName = r.UserRegName AND a.ID = u.AddressID AND r.SpaceID = "
                       "u.UserSpaceID AND u.UserSpaceID = ?"),
        {QVariant(spaceID)}, &ok);
    if (!ok)
        return false;
    QHash<unsigned int, unsigned int> userIDs;
    userIDs.reserve(qMax(0, users.getRows()));
    while (users.next()) {
        userIDs.insert(users.valueAsUInt(QStringLiteral("RID"), nullptr, true),
            users.valueAsUInt(QStringLiteral("UID"), nullptr, true));
    }

    // Nothing to fill in is a success, and no transaction is opened for it.
    if (versionIDs.isEmpty() && userIDs.isEmpty())
        return true;
    // Each row was just read by its ID: one gone meanwhile fails the pass,
    // which the next one repeats from a fresh read.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    for (auto it = versionIDs.cbegin(); it != versionIDs.cend(); ++it) {
        if (!writeOnePrepared(
                QStringLiteral("UPDATE tbl_readconfirmation SET VersionID = ?, FileID = ? WHERE ID = ?"),
                {QVariant(it.value().first), QVariant(it.value().second), QVariant(it.key())}))
            return false;
    }
    for (auto it = userIDs.cbegin(); it != userIDs.cend(); ++it) {
        if (!writeOnePrepared(QStringLiteral("UPDATE tbl_readconfirmation SET UserID = ? WHERE ID = ?"),
                {QVariant(it.value()), QVariant(it.key())}))
            return false;
    }
    return guard.commit();
}

bool CDBAPI::resetVersionOpenTimes(
    unsigned int spaceID, const QDateTime &time, bool before, QSet<unsigned int> &versionIDs)
{
    // Emptied first, so that IDs left from an earlier call cannot be taken for versions reset now.
    // Each failure below leaves the set empty again.
    versionIDs.clear();
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // A valid time limits the reset to versions that have been opened. Without OpenTime > 0.0, a
    // call with before set would also match each unopened version, as 0.0 lies before any later
    // time. An invalid time adds no condition, and then the Space's unopened versions are listed
    // along with the others.
    const QString condition = time.isValid()
        ? QStringLiteral("AND OpenTime > 0.0 AND ") + readConfTimeCondition(QStringLiteral("OpenTime"), time, before)
        : QString();
    QVariantList values {QVariant(spaceID)};
    if (time.isValid())
        values << readConfTime(time);
    bool ok = false;
    CDBQuery query = readConfPrepared(
        QStringLiteral("SELECT ID FROM tbl_version WHERE SpaceID = ? %1").arg(condition), values, &ok);
    if (!ok)
        return false;
    if (query.getRows() > 0) {
        versionIDs.reserve(query.getRows());
        while (query.next())
            versionIDs.insert(query.valueAsUInt(QStringLiteral("ID"), nullptr, true));
        // The same condition in the same transaction: every version listed
        // is one the caller will report as reset.
        const QString statement
            = QStringLiteral("UPDATE tbl_version SET OpenTime = 0.0 WHERE SpaceID = ? %1").arg(condition);
        int rows = 0;
        bool written = writePrepared(statement, values, &rows);
        // The update repeats the condition of the select instead of naming the IDs, so the count
        // is the proof that both hit the same rows. With 5 IDs read and 4 rows changed, the method
        // gives up and reports no version at all.
        if (written && rows != versionIDs.size()) {
            KM_WARNING << "Database statement changed an unexpected number of rows. Statement:"
                       << statement << "Expected:" << versionIDs.size() << "Changed:" << rows;
            written = false;
        }
        if (!written) {
            versionIDs.clear();
            return false;
        }
    }
    if (!guard.commit()) {
        versionIDs.clear();
        return false;
    }
    return true;
}

bool CDBAPI::updateVersionOpenTimesForLocalUser(
    unsigned int spaceID, const QSet<unsigned int> &userIDs, QSet<unsigned int> &versionIDs)
{
    versionIDs.clear();
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    bool ok = false;
    // Takes versions not opened yet for which one of the given users has a confirmation, typically
    // made elsewhere, and uses the confirmation time as the opening time. The Space is tested on
    // the confirmation, not on the version.
    CDBQuery query = readConfPrepared(
        QStringLiteral("SELECT v.ID AS VID, r.ConfirmationTime AS CT FROM tbl_version v, "
                       "tbl_readconfirmation r WHERE r.VersionID = v.ID AND r.SpaceID = ? AND "
                       "v.OpenTime = 0.0 AND r.UserID IN (%1)")
            .arg(readConfIDs(userIDs)),
        {QVariant(spaceID)}, &ok);
    if (!ok)
        return false;
    if (query.getRows() > 0) {
        // If two of the users confirmed the same version, the join returns it twice. The hash
        // reduces that to a single update with the time read last, and the set holds the version
        // once.
        QHash<unsigned int, double> times;
        times.reserve(query.getRows());
        versionIDs.reserve(query.getRows());
        while (query.next()) {
            const unsigned int versionID = query.valueAsUInt(QStringLiteral("VID"), nullptr, true);
            times.insert(versionID, query.valueAsDouble(QStringLiteral("CT"), nullptr, true));
            versionIDs.insert(versionID);
        }
        for (auto it = times.cbegin(); it != times.cend(); ++it) {
            if (!writeOnePrepared(QStringLiteral("UPDATE tbl_version SET OpenTime = ? WHERE ID = ?"),
                    {QVariant(it.value()), QVariant(it.key())})) {
                versionIDs.clear();
                return false;
            }
        }
    }
    if (!guard.commit()) {
        versionIDs.clear();
        return false;
    }
    return true;
}

// One row per pair of a version and a member of the Space (or, grouped, per
// member and file the latest version with the number of pairs), with the
// confirmation time where the member confirmed:
//
//   SELECT r.ConfirmationTime, u.ID AS UserID, v.ID AS VersionID, ... , VNo
//     FROM tbl_version v, tbl_user u
//     LEFT OUTER JOIN tbl_readconfirmation r ON (version, member)
//     LEFT OUTER JOIN tbl_file f ON v.FileID = f.ID
//    WHERE v.SpaceID = ? AND v.Flags IN (...) AND <conditions>
//
// A version without a number gets the file's highest number plus one plus the
// count of earlier unnumbered versions: numbers 1, 2, 0, 0 read as 1, 2, 3, 4.
CDBQuery CDBAPI::getReadConfirmationInfos(unsigned int spaceID, const QSet<unsigned int> &userIDs,
    const QSet<unsigned int> &fileIDs, const QString &fileFlagCombinationList,
    const QString &versionFlagCombinationList, const COptional<bool> &confirmed,
    const QString &path, bool recursive, const QString &search, CDBGlobal::Location searchLocation,
    Qt::CaseSensitivity searchCaseSensitivity, const QSet<unsigned int> &searchUserIDs,
    bool allVersions, bool sorted, CDBGlobal::Limit limit, const QString &afterPath,
    const QString &afterName, unsigned int afterVersionNo, unsigned int afterUserID)
{
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    if (versionFlagCombinationList.isEmpty()) {
        kmPrintAssert("!versionFlagCombinationList.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }

    // Conditions and values grow side by side. A condition with a placeholder must add its value
    // in the same step, because the values are bound purely by position; the Space ID comes first
    // since its test stands ahead of all others in the final WHERE.
    QStringList conditions {QStringLiteral("u.UserSpaceID = v.SpaceID")};
    QVariantList values {QVariant(spaceID)};
    // Without user IDs the members with UserStatus 0 are taken; given IDs are used whatever their
    // status. One ID is bound, several are written into the text as numbers.
    if (userIDs.isEmpty()) {
        conditions << QStringLiteral("u.UserStatus = 0");
    } else if (userIDs.size() == 1) {
        conditions << QStringLiteral("u.ID = ?");
        values << QVariant(*userIDs.cbegin());
    } else {
        conditions << QStringLiteral("u.ID IN (%1)").arg(readConfIDs(userIDs));
    }
    // Given file IDs decide alone: the file flags, the path and the name search are then not
    // applied.
    if (fileIDs.size() == 1) {
        conditions << QStringLiteral("v.FileID = ?");
        values << QVariant(*fileIDs.cbegin());
    } else if (!fileIDs.isEmpty()) {
        conditions << QStringLiteral("v.FileID IN (%1)").arg(readConfIDs(fileIDs));
    } else {
        if (!fileFlagCombinationList.isEmpty())
            conditions << QStringLiteral("f.Flags IN (%1)").arg(fileFlagCombinationList);
        if (!path.isEmpty()) {
            conditions << (recursive ? CDBGlobal::makeBindedLike(QStringLiteral("f.Path"), false, Qt::CaseSensitive)
                                     : QStringLiteral("f.Path = ?"));
            // The trailing slash ends the folder name. Searching "/docs" recursively looks for
            // paths starting with "/docs/", which finds "/docs/a/" but not "/docs2/".
            const QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
            values << QVariant(recursive ? CDBGlobal::escapeLikePattern(folder, CDBGlobal::StartsWith,
                                               true, Qt::CaseSensitive)
                                         : folder);
        }
    }

    // The name search and the searched users are alternatives: a row passes if either matches.
    // They are put in parentheses so that the OR does not loosen the other conditions. With a path
    // given, the search runs over path and name joined.
    QStringList alternatives;
    if (fileIDs.isEmpty() && !search.isEmpty()) {
        alternatives << CDBGlobal::makeBindedLike(path.isEmpty() ? QStringLiteral("f.Name")
                                                                 : QStringLiteral("(f.Path || f.Name)"),
            false, searchCaseSensitivity);
        values << QVariant(
            CDBGlobal::escapeLikePattern(search, searchLocation, true, searchCaseSensitivity));
    }
    if (searchUserIDs.size() == 1) {
        alternatives << QStringLiteral("u.ID = ?");
        values << QVariant(*searchUserIDs.cbegin());
    } else if (!searchUserIDs.isEmpty()) {
        alternatives << QStringLiteral("u.ID IN (%1)").arg(readConfIDs(searchUserIDs));
    }
    if (!alternatives.isEmpty())
        conditions << QStringLiteral("(%1)").arg(alternatives.join(QStringLiteral(" OR ")));

    // The confirmation comes from an outer join, so a missing one shows as a NULL ID. As this is
    // tested before grouping, the latest version per member and file is the latest among those
    // that pass, and DetailCount counts just these.
    if (confirmed.isSet())
        conditions << (confirmed.get() ? QStringLiteral("r.ID IS NOT NULL") : QStringLiteral("r.ID IS NULL"));

    if (limit != 0
        && (!afterPath.isEmpty() || !afterName.isEmpty() || afterVersionNo != 0 || afterUserID != 0)) {
        // Continues after the last row of the previous page, comparing path, name, version number
        // and user ID in turn. This fits the order set by sorted, so paging needs sorted to be
        // true. The four branches take 1, 2, 3 and 4 values, ten in all, in this order.
        conditions << QStringLiteral(
            "(f.Path > ? OR (f.Path = ? AND f.Name > ?) OR (f.Path = ? AND f.Name = ? AND VNo > ?) OR "
            "(f.Path = ? AND f.Name = ? AND VNo = ? AND u.ID > ?))");
        values << QVariant(afterPath) << QVariant(afterPath) << QVariant(afterName)
               << QVariant(afterPath) << QVariant(afterName) << QVariant(afterVersionNo)
               << QVariant(afterPath) << QVariant(afterName) << QVariant(afterVersionNo)
               << QVariant(afterUserID);
    }

    // For versions numbered 1, 2, 0, 0 the last one has one earlier unnumbered version, giving 1 +
    // 1 + 2 = 4. In a file without any numbers the maximum is 0 and counting starts at 1. The
    // arg() call with four texts replaces them in one pass, so a percent sign inside an inserted
    // text is not taken for a placeholder.
    QString statement
        = QStringLiteral(
              "SELECT r.ConfirmationTime, u.ID AS UserID, v.ID AS VersionID, f.ID AS FileID, "
              "v.SpaceID, f.Path, f.Name, (CASE WHEN v.VersionNo = 0 THEN (%1) ELSE v.VersionNo END) "
              "AS VNo %2FROM tbl_version v, tbl_user u LEFT OUTER JOIN tbl_readconfirmation r ON "
              "v.ID = r.VersionID AND u.ID = r.UserID LEFT OUTER JOIN tbl_file f ON v.FileID = f.ID "
              "WHERE v.SpaceID = ? AND v.Flags IN (%3) AND %4 ")
              .arg(QStringLiteral("SELECT COUNT(*) + 1 + (SELECT MAX(VersionNo) FROM tbl_version WHERE "
                                  "FileID = v.FileID) FROM tbl_version WHERE ID < v.ID AND FileID = "
                                  "v.FileID AND VersionNo = 0"),
                  allVersions ? QString() : QStringLiteral(", COUNT(*) AS DetailCount "),
                  versionFlagCombinationList, conditions.join(QStringLiteral(" AND ")));
    // MAX(VNo) also makes SQLite take the columns outside the grouping from the row with the
    // highest number, so that version ID and confirmation time belong to the latest version.
    if (!allVersions)
        statement += QStringLiteral(" GROUP BY u.ID, v.FileID HAVING VNo = MAX(VNo)");
    if (sorted)
        statement += QStringLiteral(" ORDER BY f.SpaceID ASC, f.Path ASC, f.Name ASC, VNo ASC, u.ID ASC");
    if (limit != 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return runPrepared(statement, values);
}
