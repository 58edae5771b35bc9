/*
 * Reads and writes the address book, the members of Spaces, their devices, and invitations. A
 * member row refers to its address by AddressID and a device row to its member by DeviceUserID, so
 * the rows are created in the order address, member, device. Status changes choose the time column
 * through getUserStateColumn or getDeviceStateColumn and also write the time to LastActiveTime.
 * Inserts run through dbapiMembersInsert, which reports the new ID; replacing an invitation is the
 * one operation that opens a transaction.
 */
#include "db/DBAPI.h"

#include <QDateTime>
#include <QStringList>

#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Names no column, so a statement built with it fails.
const char s_DBAPIMembersUnknownState[] = "UnknownState";

// Empty texts of these columns are stored as NULL.
QVariant dbapiMembersTextOrNull(const QString &value)
{
    // The null still carries its type, String, and reading it back gives a null value rather than
    // an empty text.
    return value.isEmpty() ? QVariant(QVariant::String) : QVariant(value);
}

// Times are stored as floating-point numbers, so every time that is written or compared has to go
// through the same conversion. This one makes no exception for a null time; callers that want NULL
// use dbapiMembersTimeOrNull.
QVariant dbapiMembersTime(const QDateTime &time)
{
    return QVariant(CQDateTimeConverter::convertQDateTimeToDouble(time));
}

// A null status time binds NULL.
QVariant dbapiMembersTimeOrNull(const QDateTime &time)
{
    return time.isNull() ? QVariant(QVariant::Double) : dbapiMembersTime(time);
}

// Binds the values by position, the first to placeholder 0, so the list must match the statement
// in order and length. The result and id both come from the execution; id counts only when true is
// returned.
bool dbapiMembersInsert(const QString &statement, const QVariantList &values, unsigned int &id)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.executeAndGetLastInsertID(id);
}

} // namespace

// ---- address book ----------------------------------------------------------

CDBQuery CDBAPI::getAllAddresses(unsigned int registrationID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_addressbook WHERE RegistrationID = ?"),
        {QVariant(registrationID)});
}

CDBQuery CDBAPI::getAllAddressesToCheck(unsigned int registrationID, int limit)
{
    // Picks addresses with bit 1 clear and bit 4 set: flags 4 and 6 qualify, 5 and 2 don't. These
    // are the bits that updateAddressSetToCheck tests and sets. Sorting by RegServerName puts
    // addresses of the same server next to each other, also within the limit.
    return runPrepared(
        QStringLiteral("SELECT ID, RegServerName FROM tbl_addressbook WHERE RegistrationID = ? AND "
                       "(AddressFlags & 1) = 0 AND (AddressFlags & 4) != 0 ORDER BY RegServerName "
                       "LIMIT %1")
            .arg(limit),
        {QVariant(registrationID)});
}

CDBQuery CDBAPI::getAllAddressesBySpaceID(
    unsigned int spaceID, CDBGlobal::Limit limit, unsigned int afterID)
{
    // Goes from the Space's members to their addresses. Paging runs over the address ID, through
    // the alias a, so afterID must be an address ID and not a member ID.
    const QString statement
        = QStringLiteral("SELECT a.* FROM tbl_addressbook a, tbl_user u WHERE u.UserSpaceID = ? AND "
                         "u.AddressID = a.ID")
        + pagingClauses(limit, afterID, QStringLiteral("a"));
    CDBQuery query = CDBQuery::mkPrepared(statement);
    query.bindValue(0, QVariant(spaceID));
    // Placeholder 0 is taken by the Space, so the paging values start at 1. The limit and afterID
    // must be the ones given to pagingClauses, as they decide which placeholders there are.
    bindPaging(query, 1, limit, afterID);
    query.execute();
    return query;
}

bool CDBAPI::insertAddress(unsigned int registrationID, const QString &userRegName,
    const QString &regServerName, const QString &regEmail, const QString &minimumClientVersion,
    QFlags<CUserAddressEnums::AFlagsEnum> flags, QString userProfile, unsigned int &id)
{
    // The flags come before the minimum client version here, the other way round than in the
    // parameters; the list follows the column names. Empty name, email and version become NULL,
    // while the server name goes through emptyWhenNull instead.
    return dbapiMembersInsert(
        QStringLiteral("INSERT INTO tbl_addressbook (RegistrationID, UserRegName, RegServerName, "
                       "RegEmail, AddressFlags, MinimumClientVersion, UserProfile) VALUES (?, ?, ?, "
                       "?, ?, ?, ?)"),
        {QVariant(registrationID), dbapiMembersTextOrNull(userRegName), emptyWhenNull(regServerName),
            dbapiMembersTextOrNull(regEmail), QVariant(int(flags)),
            dbapiMembersTextOrNull(minimumClientVersion), QVariant(userProfile)},
        id);
}

bool CDBAPI::updateAddress(unsigned int id, const QString &userRegName,
    const QString &regServerName, const QString &regEmail, const QString &minimumClientVersion,
    const QFlags<CUserAddressEnums::AFlagsEnum> *flags, const QString *userProfile)
{
    // These four columns are overwritten on each call, so the caller has to pass the current value
    // of those that should stay.
    QString statement = QStringLiteral("UPDATE tbl_addressbook SET UserRegName = ?, RegServerName = "
                                       "?, RegEmail = ?, MinimumClientVersion = ?");
    QVariantList values{dbapiMembersTextOrNull(userRegName), emptyWhenNull(regServerName),
        dbapiMembersTextOrNull(regEmail), dbapiMembersTextOrNull(minimumClientVersion)};
    // A null pointer leaves the column as it is, which differs from passing flags of 0 or an empty
    // profile: those are written. Text and value are added together, so the positions match in all
    // four combinations.
    if (flags) {
        statement += QStringLiteral(", AddressFlags = ?");
        values << QVariant(int(*flags));
    }
    if (userProfile) {
        statement += QStringLiteral(", UserProfile = ?");
        values << QVariant(*userProfile);
    }
    statement += QStringLiteral(" WHERE ID = ?");
    // The ID is added last because WHERE follows the optional columns. With flags but no profile
    // it is the sixth value, with both the seventh.
    values << QVariant(id);
    return writeOnePrepared(statement, values);
}

bool CDBAPI::updateAddressFlags(unsigned int id, QFlags<CUserAddressEnums::AFlagsEnum> flags)
{
    // Replaces the whole flag value, so the caller must include the bits that should remain set.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_addressbook SET AddressFlags = ? WHERE ID = ?"),
        {QVariant(int(flags)), QVariant(id)});
}

bool CDBAPI::updateAddressSetToCheck(unsigned int registrationID)
{
    // Sets bit 4 and keeps the others, for addresses of this registration with bit 1 clear: flags
    // 2 become 6, while 1 and 3 stay as they are. Rows marked this way are then found by
    // getAllAddressesToCheck.
    return writePrepared(
        QStringLiteral("UPDATE tbl_addressbook SET AddressFlags = AddressFlags | 4 WHERE  "
                       "RegistrationID = ? AND (AddressFlags & 1) = 0"),
        {QVariant(registrationID)});
}

// ---- members ---------------------------------------------------------------

CDBQuery CDBAPI::getSpaceUsers(unsigned int spaceID, CDBGlobal::Limit limit, unsigned int afterID)
{
    // Returns each member row together with the name, server and email of its address. Here paging
    // runs over the member ID, through the alias u, unlike in getAllAddressesBySpaceID.
    const QString statement
        = QStringLiteral("SELECT u.*, a.UserRegName, a.RegServerName, a.RegEmail FROM tbl_user u, "
                         "tbl_addressbook a WHERE UserSpaceID = ? AND AddressID = a.ID")
        + pagingClauses(limit, afterID, QStringLiteral("u"));
    CDBQuery query = CDBQuery::mkPrepared(statement);
    query.bindValue(0, QVariant(spaceID));
    bindPaging(query, 1, limit, afterID);
    query.execute();
    return query;
}

bool CDBAPI::insertUser(unsigned int spaceID, unsigned int addressID, CSpaceUserEnums::UStatus status,
    QDateTime time, QFlags<CRightMap::ERightFlag> rights, unsigned int &id, bool withoutStatusTime)
{
    // Without a status time, the given time goes only to LastActiveTime, and the insert names none
    // of the join, leave, invite or kick columns.
    if (withoutStatusTime)
        return dbapiMembersInsert(
            QStringLiteral("INSERT INTO tbl_user (UserSpaceID, AddressID, UserStatus, "
                           "LastActiveTime, UserRights) VALUES (?, ?, ?, ?, ?)"),
            {QVariant(spaceID), QVariant(addressID), QVariant(int(status)), dbapiMembersTime(time),
                QVariant(unsigned(int(rights)))},
            id);
    // A column name can't be bound, so it is put into the text. For U_KICKED the fourth column is
    // KickTime, and the time is bound twice, for that column and for LastActiveTime. A status
    // without a column makes the statement fail, so no row is written.
    return dbapiMembersInsert(
        QStringLiteral("INSERT INTO tbl_user (UserSpaceID, AddressID, UserStatus, %1, "
                       "LastActiveTime, UserRights) VALUES (?, ?, ?, ?, ?, ?)")
            .arg(getUserStateColumn(status)),
        {QVariant(spaceID), QVariant(addressID), QVariant(int(status)), dbapiMembersTime(time),
            dbapiMembersTime(time), QVariant(unsigned(int(rights)))},
        id);
}

bool CDBAPI::insertUser(unsigned int spaceID, unsigned int addressID, CSpaceUserEnums::UStatus status,
    QDateTime joinTime, QDateTime leaveTime, QDateTime inviteTime, QDateTime kickTime,
    QDateTime lastActiveTime, QFlags<CRightMap::ERightFlag> rights, unsigned int &id)
{
    // Takes all four state times as given instead of deriving one from the status, which suits
    // rows whose history is already known. Null state times are stored as NULL; lastActiveTime has
    // no such handling.
    return dbapiMembersInsert(
        QStringLiteral("INSERT INTO tbl_user (UserSpaceID, AddressID, UserStatus, JoinTime, "
                       "LeaveTime, InviteTime, KickTime, LastActiveTime, UserRights) VALUES (?, ?, "
                       "?, ?, ?, ?, ?, ?, ?)"),
        {QVariant(spaceID), QVariant(addressID), QVariant(int(status)),
            dbapiMembersTimeOrNull(joinTime), dbapiMembersTimeOrNull(leaveTime),
            dbapiMembersTimeOrNull(inviteTime), dbapiMembersTimeOrNull(kickTime),
            dbapiMembersTime(lastActiveTime), QVariant(unsigned(int(rights)))},
        id);
}

bool CDBAPI::updateUserStatus(
    unsigned int id, CSpaceUserEnums::UStatus status, QDateTime time, bool withoutStatusTime)
{
    // Changes the status and the last activity but leaves the time recorded for that status
    // untouched.
    if (withoutStatusTime)
        return writeOnePrepared(
            QStringLiteral("UPDATE tbl_user SET UserStatus = ?, LastActiveTime = ? WHERE ID = ?"),
            {QVariant(int(status)), dbapiMembersTime(time), QVariant(id)});
    // Overwrites only the time column that belongs to the new status. A member who joined and is
    // then kicked keeps the JoinTime and gets a KickTime.
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_user SET UserStatus = ?, %1 = ?, LastActiveTime = ? WHERE ID = ?")
            .arg(getUserStateColumn(status)),
        {QVariant(int(status)), dbapiMembersTime(time), dbapiMembersTime(time), QVariant(id)});
}

bool CDBAPI::updateUser(unsigned int id, CSpaceUserEnums::UStatus status, QDateTime time,
    QFlags<CRightMap::ERightFlag> rights, bool withoutStatusTime)
{
    // Same choice as in updateUserStatus, with the rights written in the same statement, so that
    // status and rights can't end up changed one without the other.
    if (withoutStatusTime)
        return writeOnePrepared(QStringLiteral("UPDATE tbl_user SET UserStatus = ?, LastActiveTime = "
                                            "?, UserRights = ? WHERE ID = ?"),
            {QVariant(int(status)), dbapiMembersTime(time), QVariant(unsigned(int(rights))),
                QVariant(id)});
    return writeOnePrepared(QStringLiteral("UPDATE tbl_user SET UserStatus = ?, %1 = ?, LastActiveTime "
                                        "= ?, UserRights = ? WHERE ID = ?")
                             .arg(getUserStateColumn(status)),
        {QVariant(int(status)), dbapiMembersTime(time), dbapiMembersTime(time),
            QVariant(unsigned(int(rights))), QVariant(id)});
}

bool CDBAPI::updateUser(unsigned int id, CSpaceUserEnums::UStatus status, QDateTime joinTime,
    QDateTime leaveTime, QDateTime inviteTime, QDateTime kickTime, QDateTime lastActiveTime,
    QFlags<CRightMap::ERightFlag> rights)
{
    // Writes all four state times whatever the status is, so the caller must supply those that
    // should be kept, too.
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_user SET UserStatus = ?, JoinTime = ?, LeaveTime = ?, InviteTime "
                       "= ?, KickTime = ?, LastActiveTime = ?, UserRights = ? WHERE ID = ?"),
        {QVariant(int(status)), dbapiMembersTime(joinTime), dbapiMembersTime(leaveTime),
            dbapiMembersTime(inviteTime), dbapiMembersTime(kickTime),
            dbapiMembersTime(lastActiveTime), QVariant(unsigned(int(rights))), QVariant(id)});
}

bool CDBAPI::updateUserUInt(unsigned int id, QString column, unsigned int value)
{
    // The column becomes part of the SQL text, so it has to be the name of a column in tbl_user;
    // only the value and the ID are bound.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_user SET %1 = ? WHERE ID = ?").arg(column),
        {QVariant(value), QVariant(id)});
}

QString CDBAPI::getUserStateColumn(CSpaceUserEnums::UStatus status)
{
    // Works on the integer, so a number outside the enumeration reaches the default branch and
    // yields the name that makes the statement fail.
    switch (int(status)) {
    case CSpaceUserEnums::U_ACTIVE:
    // Shares JoinTime with U_ACTIVE, so setting either status overwrites the same time.
    case CSpaceUserEnums::U_NOT_IN_SPACE:
        return QStringLiteral("JoinTime");
    // Both kinds of invitation record their time in InviteTime, so moving from one to the other
    // replaces the earlier time.
    case CSpaceUserEnums::U_INVITED_NOT_REGISTERED:
    case CSpaceUserEnums::U_INVITED:
        return QStringLiteral("InviteTime");
    case CSpaceUserEnums::U_INACTIVE:
        return QStringLiteral("LeaveTime");
    case CSpaceUserEnums::U_KICKED:
        return QStringLiteral("KickTime");
    default:
        return QLatin1String(s_DBAPIMembersUnknownState);
    }
}

CDBQuery CDBAPI::getUsersBetweenTimestamps(
    const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to)
{
    QStringList ids;
    ids.reserve(spaceIDs.size());
    for (unsigned int spaceID : spaceIDs)
        ids << QString::number(spaceID);
    // Finds members with at least one state time in the range, both ends included. A NULL time
    // doesn't match by itself but doesn't stop another column from matching either. Members with
    // U_NOT_IN_SPACE are left out whatever their times are.
    const QString statement
        = QStringLiteral("SELECT * FROM tbl_user WHERE UserSpaceID IN (%1) AND NOT UserStatus IN (%2) "
                         "AND ((JoinTime BETWEEN ? AND ?) OR (LeaveTime BETWEEN ? AND ?) OR "
                         "(InviteTime BETWEEN ? AND ?) OR (KickTime BETWEEN ? AND ?))")
              .arg(ids.join(QStringLiteral(", ")))
              .arg(int(CSpaceUserEnums::U_NOT_IN_SPACE));
    const QVariant fromValue = dbapiMembersTime(from);
    const QVariant toValue = dbapiMembersTime(to);
    QVariantList values;
    // One pair for each of the four BETWEEN tests, eight values in all. The Space IDs are already
    // in the text and take no placeholder.
    for (int i = 0; i < 4; ++i)
        values << fromValue << toValue;
    return runPrepared(statement, values);
}

// ---- devices ---------------------------------------------------------------

CDBQuery CDBAPI::getSpaceDevicesUserIDDeviceIDASC(unsigned int spaceID, CDBGlobal::Limit limit,
    unsigned int afterUserID, unsigned int afterDeviceID)
{
    // Continues after a pair of member and device ID. After member 7 and device 20, device 21 of
    // member 7 qualifies and device 20 doesn't, while device 3 of member 8 does because 8 is
    // greater than 7. Comparing device IDs alone would lose that last one.
    QString statement
        = QStringLiteral("SELECT d.* FROM tbl_device d, tbl_user u WHERE u.UserSpaceID = ? AND "
                         "d.DeviceUserID = u.ID AND d.DeviceUserID >= ? AND (d.DeviceUserID > ? OR "
                         "d.ID > ?)");
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY d.DeviceUserID ASC, d.ID ASC");
    // afterUserID is listed twice, once for the >= test and once for the > test.
    QVariantList values{
        QVariant(spaceID), QVariant(afterUserID), QVariant(afterUserID), QVariant(afterDeviceID)};
    // The placeholder and its value are added together; a limit of 0 or less returns all remaining
    // devices.
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::getUserDevices(unsigned int userID, CDBGlobal::Limit limit, unsigned int afterID)
{
    return getRowsByIDAsc(
        QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), userID, QString(), limit, afterID);
}

QString CDBAPI::getDeviceStateColumn(CUserDeviceEnums::DStatus status)
{
    // Devices have no invited state, so there are three columns to choose from. As for members, an
    // unknown status gives a name that makes the statement fail.
    switch (int(status)) {
    case CUserDeviceEnums::D_ACTIVE:
        return QStringLiteral("JoinTime");
    case CUserDeviceEnums::D_INACTIVE:
        return QStringLiteral("LeaveTime");
    case CUserDeviceEnums::D_KICKED:
        return QStringLiteral("KickTime");
    default:
        return QLatin1String(s_DBAPIMembersUnknownState);
    }
}

bool CDBAPI::insertDevice(unsigned int userID, QString deviceGlobalID, CUserDeviceEnums::DStatus status,
    unsigned int regServerDeviceID, QDateTime time, CSettings::DevCat category, QString deviceName,
    QString deviceType, unsigned int &id)
{
    if (category == 0)
        kmPrintAssert("catagory != 0", __FILE__, __LINE__, nullptr);
    // The column for the status time stands fifth, right before LastActiveTime, so the same time
    // fills the fifth and sixth values. For D_INACTIVE that column is LeaveTime.
    return dbapiMembersInsert(
        QStringLiteral("INSERT INTO tbl_device (DeviceUserID, DeviceGlobalID, DeviceStatus, "
                       "RegServerDeviceID, %1, LastActiveTime, DeviceCatagory, DeviceName, "
                       "DeviceType ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(getDeviceStateColumn(status)),
        {QVariant(userID), QVariant(deviceGlobalID), QVariant(int(status)),
            QVariant(regServerDeviceID), dbapiMembersTime(time), dbapiMembersTime(time),
            QVariant(int(category)), QVariant(deviceName), QVariant(deviceType)},
        id);
}

bool CDBAPI::insertDevice(unsigned int userID, QString deviceGlobalID, CUserDeviceEnums::DStatus status,
    unsigned int regServerDeviceID, QDateTime joinTime, QDateTime leaveTime, QDateTime kickTime,
    QDateTime lastActiveTime, CSettings::DevCat category, QString deviceName, QString deviceType,
    unsigned int &id)
{
    if (category == 0)
        kmPrintAssert("catagory != 0", __FILE__, __LINE__, nullptr);
    // Stores the three state times as given, with NULL for those that are null, so one row can
    // hold a join time and a leave time at once. No column is derived from the status here.
    return dbapiMembersInsert(
        QStringLiteral("INSERT INTO tbl_device (DeviceUserID, DeviceGlobalID, DeviceStatus, "
                       "RegServerDeviceID, JoinTime, LeaveTime, KickTime, LastActiveTime, "
                       "DeviceCatagory, DeviceName, DeviceType ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?)"),
        {QVariant(userID), QVariant(deviceGlobalID), QVariant(int(status)),
            QVariant(regServerDeviceID), dbapiMembersTimeOrNull(joinTime),
            dbapiMembersTimeOrNull(leaveTime), dbapiMembersTimeOrNull(kickTime),
            dbapiMembersTime(lastActiveTime), QVariant(int(category)), QVariant(deviceName),
            QVariant(deviceType)},
        id);
}

bool CDBAPI::updateDeviceStatus(unsigned int id, CUserDeviceEnums::DStatus status, QDateTime time)
{
    // Only the time column of the new status and LastActiveTime change; times recorded for earlier
    // states stay in the row.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_device SET DeviceStatus = ?, %1 = ?, "
                                        "LastActiveTime = ? WHERE ID = ?")
                             .arg(getDeviceStateColumn(status)),
        {QVariant(int(status)), dbapiMembersTime(time), dbapiMembersTime(time), QVariant(id)});
}

// ---- invitations -----------------------------------------------------------

CDBQuery CDBAPI::getAllInvitationAsc(unsigned int registrationID)
{
    // Ordering by ID keeps the result in a fixed sequence, with lower IDs first.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_invitation WHERE RegistrationID = ? ORDER BY ID ASC"),
        {QVariant(registrationID)});
}

bool CDBAPI::insertInvitation(unsigned int registrationID, unsigned int serverMessageID,
    QString messageText, unsigned int replacedID, unsigned int &id)
{
    // The replaced invitation goes only together with its successor's insert.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // A replacedID of 0 means there is nothing to replace. If the deletion fails, the method
    // returns before the insert and without a commit.
    if (replacedID != 0 && !deleteInvitation(replacedID))
        return false;
    // id is filled in before the commit, so it may hold a number even when the method returns
    // false. Callers should use it only after true.
    if (!dbapiMembersInsert(QStringLiteral("INSERT INTO tbl_invitation (RegistrationID, "
                                           "ServerMessageID, MessageText) VALUES (?, ?, ?)"),
            {QVariant(registrationID), QVariant(serverMessageID), QVariant(messageText)}, id))
        return false;
    // Success depends on the commit too, not just on both statements having run.
    return guard.commit();
}

bool CDBAPI::deleteInvitation(unsigned int id)
{
    return deleteRowsByID(QStringLiteral("tbl_invitation"), QStringLiteral("ID"), id);
}

bool CDBAPI::setInvitationText(unsigned int id, const QString &messageText)
{
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_invitation SET MessageText = ? WHERE ID = ?"), {QVariant(messageText), QVariant(id)});
}

bool CDBAPI::markInvitationAsRead(unsigned int id)
{
    // Sets bit 1 and keeps the others, so flags 4 become 5, and marking an invitation twice
    // changes nothing more.
    return writeOnePrepared(
        QStringLiteral("UPDATE tbl_invitation SET Flags = (Flags | 1) WHERE ID = ?"), {QVariant(id)});
}

bool CDBAPI::setInvitationFlags(unsigned int id, QFlags<CInvitationEnums::InvitationFlag> flags)
{
    // Replaces all flags, including the bit set by markInvitationAsRead; leaving it out of the new
    // flags clears the read mark.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_invitation SET Flags = ? WHERE ID = ?"),
        {QVariant(unsigned(int(flags))), QVariant(id)});
}

bool CDBAPI::setInvitationDataRetention(
    unsigned int id, CSpaceEnums::DataRetentionType type, unsigned int period)
{
    // Type and period go into one statement, so a reader doesn't find a new type with the old
    // period.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_invitation SET DataRetentionType = ?, "
                                        "DataRetentionPeriod = ? WHERE ID = ?"),
        {QVariant(int(type)), QVariant(period), QVariant(id)});
}

bool CDBAPI::setInvitationDefaultJoinMode(unsigned int id, CSpaceEnums::DefaultJoinMode mode)
{
    return setValueByID(
        id, QStringLiteral("tbl_invitation"), QStringLiteral("DefaultJoinMode"), QVariant(int(mode)));
}
