/*
 * Stores comments on Spaces, files and versions and answers questions about them by ID, by place
 * and by time. A deletion made by a user keeps the row: it notes who and when and blanks the text,
 * so the time queries can still report it. Removing a file's comments takes the rows out for good.
 * Times go through one converter to a double on the way in and back, and reading state is a bit in
 * Flags.
 */
#include "db/DBAPI.h"

#include <QDateTime>

#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "misc/QDateTimeConverter.h"

namespace {

QVariant dbapiCommentsTime(const QDateTime &time)
{
    // Writing and searching share this conversion; a bound time in another form would not compare
    // rightly with the stored numbers in the BETWEEN conditions.
    return QVariant(CQDateTimeConverter::convertQDateTimeToDouble(time));
}

} // namespace

bool CDBAPI::insertComment(unsigned int spaceID, unsigned int fileID, unsigned int versionID,
    unsigned int creatorID, const QDateTime &createTime, const QFlags<CDBCommentFlag::Flag> &flags,
    const QByteArray &globalID, const QString &comment, unsigned int &id)
{
    id = 0;
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_comment (SpaceID, FileID, VersionID, CreatorID, CreateTime, "
                       "Flags, GlobalID, Comment) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        &ok);
    query.bindValue(0, QVariant(spaceID));
    query.bindValue(1, QVariant(fileID));
    query.bindValue(2, QVariant(versionID));
    query.bindValue(3, QVariant(creatorID));
    query.bindValue(4, dbapiCommentsTime(createTime));
    query.bindValue(5, QVariant(static_cast<unsigned int>(int(flags))));
    // The lookup in getCommentByGlobalID maps a null ID the same way, so both sides compare like
    // with like.
    query.bindValue(6, emptyWhenNull(globalID));
    query.bindValue(7, QVariant(comment));
    return ok && query.executeAndGetLastInsertID(id);
}

CDBQuery CDBAPI::getCommentByID(unsigned int commentID)
{
    return getRowsByIDAsc(
        QStringLiteral("tbl_comment"), QStringLiteral("ID"), commentID, QString(), 0, 0);
}

CDBQuery CDBAPI::getCommentByGlobalID(const QByteArray &globalID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_comment WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
}

CDBQuery CDBAPI::getCommentsByFileID(unsigned int fileID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_comment WHERE FileID = ? ORDER BY "
                                      "VersionID DESC, CreateTime DESC"),
        {fileID});
}

CDBQuery CDBAPI::getSpaceCommentsByID(unsigned int spaceID)
{
    // A comment on the Space itself carries 0 as both file and version, which keeps comments on
    // files out of this list.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_comment WHERE SpaceID = ? AND FileID = 0 "
                                      "AND VersionID = 0 ORDER BY CreateTime DESC"),
        {spaceID});
}

CDBQuery CDBAPI::getCommentsBySpaceIDs(
    const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int afterID)
{
    return getRowsByIDsAsc(
        QStringLiteral("tbl_comment"), QStringLiteral("SpaceID"), spaceIDs, QString(), limit, afterID);
}

CDBQuery CDBAPI::getCommentsBetweenTimestamps(
    const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to)
{
    // The Space IDs are numbers and go into the text, since a list of varying length cannot be one
    // placeholder; the times are bound. Both ranges include their ends, and each takes the same
    // two values.
    const QString statement
        = QStringLiteral("SELECT * FROM tbl_comment WHERE SpaceID IN (%1) AND ((CreateTime BETWEEN "
                         "? AND ?) OR (DeleteTime BETWEEN ? AND ?))")
              .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")));
    const QVariant f = dbapiCommentsTime(from);
    const QVariant t = dbapiCommentsTime(to);
    return runPrepared(statement, {f, t, f, t});
}

unsigned int CDBAPI::getNewCommentsBetweenTimestamps(
    unsigned int spaceID, const QDateTime &from, const QDateTime &to)
{
    const QVariant f = dbapiCommentsTime(from);
    const QVariant t = dbapiCommentsTime(to);
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT * FROM tbl_comment WHERE SpaceID = ? AND FileID = 0 AND VersionID "
                       "= 0 AND ((CreateTime BETWEEN ? AND ?) OR (DeleteTime BETWEEN ? AND ?))"),
        {spaceID, f, t, f, t});
    const bool ok = query.isActive();
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return 0;
    }
    // The SQL returns a row if either time fits, without telling which, so each time is tested
    // again here, ends included.
    const auto inWindow = [&from, &to](const QDateTime &time) {
        return !(time < from) && !(time > to);
    };
    // Counts events, not rows. For a window from 10:00 to 11:00, a comment made at 10:10 and
    // deleted at 10:20 adds 2, while one made at 9:00 and deleted at 10:20 adds 1. DeleterID 0
    // means not deleted, so the delete time is then ignored.
    unsigned int count = 0;
    while (query.next()) {
        const unsigned int deleterID = query.value(QStringLiteral("DeleterID")).toUInt();
        const QDateTime created = CQDateTimeConverter::convertDoubleToQDateTime(
            query.value(QStringLiteral("CreateTime")).toDouble(), CQDateTimeConverter::ZeroIsNull);
        const QDateTime deleted = deleterID == 0
            ? QDateTime()
            : CQDateTimeConverter::convertDoubleToQDateTime(
                query.value(QStringLiteral("DeleteTime")).toDouble(), CQDateTimeConverter::ZeroIsNull);
        if (inWindow(created))
            ++count;
        if (deleterID != 0 && inWindow(deleted))
            ++count;
    }
    return count;
}

bool CDBAPI::setCommentDeleted(unsigned int commentID, unsigned int deleterID, const QDateTime &deleteTime)
{
    return countedWritePrepared(QStringLiteral("UPDATE tbl_comment SET DeleteTime = ?, DeleterID = "
                                               "?, Comment = ? WHERE ID = ?"),
        {dbapiCommentsTime(deleteTime), deleterID, QVariant(QString()), commentID});
}

bool CDBAPI::markCommentsAsRead(unsigned int spaceID)
{
    // OR adds the read bit and keeps the other flags. Without a FileID condition, this also marks
    // the comments on the Space's files.
    return writePrepared(QStringLiteral("UPDATE tbl_comment SET Flags = Flags | ? WHERE SpaceID = ?"),
        {static_cast<unsigned int>(CDBCommentFlag::Read), spaceID});
}

bool CDBAPI::markFileCommentsAsRead(unsigned int fileID)
{
    return writePrepared(QStringLiteral("UPDATE tbl_comment SET Flags = Flags | ? WHERE FileID = ?"),
        {static_cast<unsigned int>(CDBCommentFlag::Read), fileID});
}

bool CDBAPI::deleteCommentsByFileID(unsigned int fileID)
{
    return deleteRowsByID(QStringLiteral("tbl_comment"), QStringLiteral("FileID"), fileID);
}
