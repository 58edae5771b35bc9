/*
 * Keeps three tables: inboxes, queued notification e-mails and cookies. Inbox lookups take an
 * optional flag list that is written into the statement, while IDs and paths are bound. Messages
 * are inserted, read in ID order, rewritten as receivers are served, and deleted. Cookies store
 * their creation time as a double, and the clean-up compares against a limit converted in the same
 * way.
 */
#include "db/DBAPI.h"

#include <QDateTime>

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// " AND <column> IN (<list>)", or nothing for an empty list.
QString dbapiInboxesFlagCondition(const QString &column, const QString &flagList)
{
    return flagList.isEmpty() ? QString()
                              : QStringLiteral(" AND %1 IN (%2)").arg(column, flagList);
}

} // namespace

// ---- inboxes ---------------------------------------------------------------

CDBQuery CDBAPI::getInboxByID(unsigned int inboxID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_inbox WHERE ID = ?"), {inboxID});
}

CDBQuery CDBAPI::getInboxByGlobalID(const QByteArray &globalID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_inbox WHERE GlobalID = ?"), {QVariant(globalID)});
}

CDBQuery CDBAPI::getInbox(unsigned int spaceID, const QString &path, const QString &flagList)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_inbox WHERE SpaceID = ? AND Path = ?")
            + dbapiInboxesFlagCondition(QStringLiteral("Flags"), flagList),
        {spaceID, emptyWhenNull(path)});
}

CDBQuery CDBAPI::getInboxBySpaceIDs(const QList<unsigned int> &spaceIDs, const QString &flagList,
    CDBGlobal::Limit limit, unsigned int afterID)
{
    // getRowsByIDsAsc takes the bare condition, so the helper above, which puts " AND " in front,
    // is not used here.
    const QString condition
        = flagList.isEmpty() ? QString() : QStringLiteral("Flags IN (%1)").arg(flagList);
    return getRowsByIDsAsc(
        QStringLiteral("tbl_inbox"), QStringLiteral("SpaceID"), spaceIDs, condition, limit, afterID);
}

QHash<unsigned int, unsigned int> CDBAPI::lookupInboxDirs(unsigned int spaceID, const QString &flagList)
{
    // An inbox path ends in a slash, while a folder is stored as parent path and name, so the two
    // are joined with a slash added: Path "/a/" and Name "b" match the inbox path "/a/b/". An
    // inbox whose folder is trashed or not visible finds no partner and is missing from the
    // result.
    const QString statement
        = QStringLiteral("SELECT i.ID AS InboxID, f.ID AS FileID FROM tbl_inbox i, tbl_file f "
                         "WHERE i.SpaceID = ? AND f.SpaceID = i.SpaceID AND i.Path = f.Path || "
                         "f.Name || '/' AND f.Flags IN (%1)")
              .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleDirectoriesNotTrashed, true))
        + dbapiInboxesFlagCondition(QStringLiteral("i.Flags"), flagList);
    CDBQuery query = runPrepared(statement, {spaceID});
    QHash<unsigned int, unsigned int> dirs;
    // A failed query gives the same empty hash as a Space without matching inboxes.
    if (!query.isActive())
        return dirs;
    // The row count only sizes the hash in advance; the loop below fills it correctly without it.
    const int rows = query.getRows();
    if (rows > 0)
        dirs.reserve(rows);
    while (query.next())
        dirs.insert(query.value(QStringLiteral("InboxID")).toUInt(),
            query.value(QStringLiteral("FileID")).toUInt());
    return dirs;
}

// ---- notification e-mails --------------------------------------------------

CDBQuery CDBAPI::getAllMessagesAsc(unsigned int registrationID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_notificationmessage WHERE RegistrationID "
                                      "= ? ORDER BY ID ASC"),
        {registrationID});
}

bool CDBAPI::insertMessage(unsigned int registrationID, unsigned int notificationType,
    unsigned int spaceID, unsigned int fileID, unsigned int versionID, unsigned int commentID,
    unsigned int type, const QString &subject, const QString &messageText,
    const QString &receivers)
{
    // The values follow the column list, not the parameter list: notificationType comes second as
    // a parameter but sixth here. The IDs and types are all plain unsigned integers, so the
    // compiler would not notice a swap.
    return writeOnePrepared(
        QStringLiteral("INSERT INTO tbl_notificationmessage(RegistrationID, SpaceID, FileID, "
                       "VersionID, CommentID, NotificationType, Type, Subject, MessageText, "
                       "Receivers) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {registrationID, spaceID, fileID, versionID, commentID, notificationType, type, subject,
            messageText, receivers});
}

// The sending task rewrites the receivers still to be served of a message it
// just read; a row gone meanwhile kept no receivers, so that is a failure.
bool CDBAPI::updateMessageReceiversByID(unsigned int messageID, const QString &receivers)
{
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_notificationmessage SET Receivers = ? WHERE ID = ?"),
        {receivers, messageID});
}

bool CDBAPI::deleteMessage(unsigned int messageID)
{
    return deleteRowsByID(QStringLiteral("tbl_notificationmessage"), QStringLiteral("ID"), messageID);
}

// ---- cookies ---------------------------------------------------------------

bool CDBAPI::insertCookie(unsigned int registrationID, const QByteArray &cookieDigest,
    const QDateTime &createTime, unsigned int &id)
{
    // The caller's ID is cleared first, so after a failure it holds 0 and not a leftover value. It
    // is set only when the insert succeeded and reported exactly one row.
    id = 0;
    bool prepared = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_cookie(RegistrationID, Key, CreateTime) VALUES (?, ?, ?)"),
        &prepared);
    if (!prepared)
        return false;
    query.bindValue(0, registrationID);
    query.bindValue(1, QVariant(cookieDigest));
    // removeInvalidCookies compares this column with a value from the same converter; a change of
    // the stored form must be made in both places.
    query.bindValue(2, CQDateTimeConverter::convertQDateTimeToDouble(createTime));
    unsigned int newID = 0;
    int rows = 0;
    const bool ok = query.executeAndGetLastInsertID(newID, &rows);
    if (ok && rows == 1)
        id = newID;
    return ok;
}

CDBQuery CDBAPI::getCookies(unsigned int registrationID)
{
    return getRowsByIDAsc(QStringLiteral("tbl_cookie"), QStringLiteral("RegistrationID"),
        registrationID, QString(), 0, 0);
}

bool CDBAPI::removeCookie(unsigned int cookieID)
{
    return deleteRowsByID(QStringLiteral("tbl_cookie"), QStringLiteral("ID"), cookieID);
}

bool CDBAPI::removeInvalidCookies()
{
    // A cookie lives for one calendar month, not a fixed number of days: addMonths falls back to
    // the last day of a shorter month, so on 31 March of a common year the limit is 28 February. A
    // cookie created exactly at the limit is kept.
    const QDateTime oldest = CClock::instance()->now().addMonths(-1);
    return writePrepared(QStringLiteral("DELETE FROM tbl_cookie WHERE CreateTime < ?"),
        {CQDateTimeConverter::convertQDateTimeToDouble(oldest)});
}
