/*
 * Removes what the database holds for a Space or a registration, to different depths: deleteSpace
 * keeps the Space row as archived or deleted, wipeOutSpace clears it further,
 * wipeOutByRegistrationID works on a whole login, and cleanUpSnapshotFragments empties a Space but
 * keeps its root folder and central members. The large tables are cleared step by step without a
 * common transaction, so a failed call can leave part of the work done and is meant to be
 * repeated. Members and devices go through deleteUsersAndDevices, which needs the Space row to be
 * present and its role columns still filled if anyone is to be kept.
 */
#include "db/DBAPI.h"

#include "db/DBHooks.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/KeyParcel.h"
#include "db/TransferTypes.h"
#include "fs/StringHelper.h"

namespace {

// Deletes the Space's rows of the tables in order; stops at the first failure.
bool spaceDeletionBySpace(CDBAPI &api, unsigned int spaceID, const QStringList &tables)
{
    // Tables already cleared are not restored by this loop when a later one fails; that takes a
    // transaction of the caller.
    for (const QString &table : tables) {
        if (!api.deleteRowsByID(table, QStringLiteral("SpaceID"), spaceID))
            return false;
    }
    return true;
}

} // namespace

bool CDBAPI::deleteFiles(unsigned int spaceID, bool keepRoot)
{
    if (!keepRoot)
        return deleteRowsByID(QStringLiteral("tbl_file"), QStringLiteral("SpaceID"), spaceID);
    // Rows with an empty Path or the name "/" stay: the root folder row.
    return writePrepared(
        QStringLiteral("DELETE FROM tbl_file WHERE SpaceID = ? AND Path != '' AND Name != '/'"),
        {spaceID});
}

bool CDBAPI::deleteDevices(unsigned int userID, const QList<unsigned int> &keepIDs)
{
    if (keepIDs.isEmpty())
        return deleteRowsByID(QStringLiteral("tbl_device"), QStringLiteral("DeviceUserID"), userID);
    // The IDs are written into the text as numbers, so the length of the keep list is not bound by
    // the number of placeholders a statement may have.
    CDBQuery query = runPlain(QStringLiteral("DELETE FROM tbl_device WHERE DeviceUserID = %1 AND NOT ID IN (%2)")
                                  .arg(userID)
                                  .arg(CStringHelper::intContainerToString(keepIDs, QStringLiteral(", "))));
    return query.isActive();
}

bool CDBAPI::deleteUsersAndDevices(
    unsigned int spaceID, bool keepCreator, bool keepLocalUser, bool keepLocalDevice)
{
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // The roles come from the Space row through the join. If that row is missing, the result is
    // empty, no member is removed and the method still succeeds.
    CDBQuery users = runPrepared(
        QStringLiteral("SELECT u.ID, s.SpaceCreator, s.LocalUser, s.LocalDevice FROM tbl_user u, "
                       "tbl_space s WHERE u.UserSpaceID = ? AND u.UserSpaceID = s.ID"),
        {spaceID});
    if (!users.isActive())
        return false;
    while (users.next()) {
        const unsigned int userID = users.value(QStringLiteral("ID")).toUInt();
        const unsigned int creator = users.value(QStringLiteral("SpaceCreator")).toUInt();
        const unsigned int localUser = users.value(QStringLiteral("LocalUser")).toUInt();
        const unsigned int localDevice = users.value(QStringLiteral("LocalDevice")).toUInt();
        // Devices are removed for kept members too; the one exception is the local device of the
        // local user. Take creator 3, local user 5 and member 9 with keepCreator alone: all
        // devices go, then users 5 and 9, and user 3 stays without a device.
        QList<unsigned int> keep;
        if (userID == localUser && keepLocalDevice)
            keep << localDevice;
        if (!deleteDevices(userID, keep))
            return false;
        const bool keepUser
            = (userID == creator && keepCreator) || (userID == localUser && keepLocalUser);
        // The member was just read in this transaction: its row must go.
        if (!keepUser
            && !writeOnePrepared(QStringLiteral("DELETE FROM tbl_user WHERE ID = ?"), {userID}))
            return false;
    }
    // Inside deleteSpace this guard runs within one already begun, and the removal becomes final
    // with the outer commit.
    return guard.commit();
}

// With archive the Space row keeps its key, phase, creator and local user; otherwise it is marked
// P_DELETED and these are overwritten. Both ways the row itself stays. globalID is used just for
// the key repository hook.
bool CDBAPI::deleteSpace(unsigned int spaceID, bool archive, bool deletePackages,
    bool deleteLocalMeta, bool deleteKeyParcel, QByteArray globalID, bool skipKeyRepository)
{
    CDBTransactionGuard guard;

    // Outside the transaction: a second call repeats what is left.
    if (!deleteEventTables(spaceID) || !deleteTransferTables(spaceID))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_notificationmessage"), QStringLiteral("tbl_regservermessage")}))
        return false;
    // The parameter deletePackages hides the method of the same name in this body, which is why
    // the rows are deleted directly.
    if (deletePackages && !deleteRowsByID(QStringLiteral("tbl_package"), QStringLiteral("SpaceID"), spaceID))
        return false;
    if (!deleteRowsByID(QStringLiteral("tbl_snapshot"), QStringLiteral("SpaceID"), spaceID))
        return false;
    if (!deleteFiles(spaceID, false))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_version"), QStringLiteral("tbl_comment"),
                QStringLiteral("tbl_publishedversion")}))
        return false;
    // An empty condition deletes all metadata of the Space. Otherwise rows of type Local survive.
    const QString metaCondition = deleteLocalMeta
        ? QString()
        : QStringLiteral("Type != %1").arg(int(CDBSpaceMetaType::Local));
    if (!deleteRowsByID(QStringLiteral("tbl_spacemeta"), QStringLiteral("SpaceID"), spaceID, metaCondition))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_log"), QStringLiteral("tbl_logdetail"), QStringLiteral("tbl_logmeta"),
                QStringLiteral("tbl_inbox"), QStringLiteral("tbl_readconfirmation")}))
        return false;

    // Members, the Space row and the key repository change together or not at all.
    if (!guard.begin())
        return false;
    // Has to run before the Space row is updated: the creator and local user are read from that
    // row, and the update below sets them to 0 when not archiving. Archiving keeps both members,
    // but not the local device, in line with LocalDevice = 0 below.
    if (!deleteUsersAndDevices(spaceID, archive, archive, false))
        return false;
    // The Space row is held by its key: a missing row takes the member
    // removal back with it.
    bool updated = false;
    if (archive) {
        updated = writeOnePrepared(
            QStringLiteral("UPDATE tbl_space SET LocalDevice = 0, SpaceOwner = 0, LastViewTime = 0.0, "
                           "RecentActivityTime = 0.0, ReadConfirmationStartTime = 0.0, "
                           "ReadConfirmationMaxAge = 0, LastReadConfirmationRemoteID = 0 WHERE ID = ?"),
            {spaceID});
    } else {
        updated = writeOnePrepared(
            QStringLiteral("UPDATE tbl_space SET HostID = 0, Phase = ?, URL = ?, SpaceKey = ?, "
                           "LastViewTime = 0.0, RecentActivityTime = 0.0, LocalUser = 0, LocalDevice "
                           "= 0, SpaceCreator = 0, SpaceOwner = 0, ReadConfirmationStartTime = 0.0, "
                           "ReadConfirmationMaxAge = 0, LastReadConfirmationRemoteID = 0 WHERE ID = ?"),
            {int(CSpaceEnums::P_DELETED), QVariant(QStringLiteral("-")), QVariant(QStringLiteral("-")),
                spaceID});
    }
    if (!updated)
        return false;
    if (!skipKeyRepository) {
        // Deleting the parcel wins over archive: the action is then PA_Delete with PS_None.
        // Otherwise the parcel stays and gets PS_Archived or PS_Removed.
        const ParcelAction action = deleteKeyParcel ? PA_Delete : PA_UpdateStatus;
        const ParcelStatus status = deleteKeyParcel ? PS_None : (archive ? PS_Archived : PS_Removed);
        // The hook may be unset, and then the key repository is not told. It is called before the
        // commit, once the Space row has been written.
        if (const auto &keyParcelChanged = CDBHooks::get().keyParcelChanged)
            keyParcelChanged(QString::fromLatin1(globalID), action, status);
    }
    return guard.commit();
}

// Sets the phase to P_WIPEING_OUT before anything is deleted, so an interrupted wipe-out can be
// recognised by the Space row. The method does not move the Space on to P_WIPED_OUT. The steps
// share no transaction and may be run again, since deleting rows already gone does no harm.
bool CDBAPI::wipeOutSpace(unsigned int spaceID)
{
    // A Space already wiped out keeps its phase: no row changes then.
    if (!countedWritePrepared(
            QStringLiteral("UPDATE tbl_space SET Phase = ?, Mode = 0, LocalUser = 0, LocalDevice = 0, "
                           "SpaceCreator = 0, SpaceOwner = 0, TransferEnabled = 0, "
                           "ServerVersionCount = 0, RestoreID = 1, DepotGlobalID = NULL, URL = '', "
                           "LogPosition = NULL, OriginalName = '', SpaceKey ='', LogPageSize = NULL, "
                           "CreationTime = 0.0, ScanInterval = 0, ScanMode = 0, ScanOptions = 0, "
                           "TrashExpiry = 0 WHERE ID = ? AND Phase != ?"),
            {int(CSpaceEnums::P_WIPEING_OUT), spaceID, int(CSpaceEnums::P_WIPED_OUT)}))
        return false;
    if (!deleteEventTables(spaceID) || !deleteTransferTables(spaceID))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_notificationmessage"), QStringLiteral("tbl_regservermessage"),
                QStringLiteral("tbl_package"), QStringLiteral("tbl_snapshot")}))
        return false;
    if (!deleteFiles(spaceID, false))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_version"), QStringLiteral("tbl_comment"),
                QStringLiteral("tbl_publishedversion"), QStringLiteral("tbl_spacemeta"),
                QStringLiteral("tbl_log"), QStringLiteral("tbl_logdetail"), QStringLiteral("tbl_logmeta"),
                QStringLiteral("tbl_inbox"), QStringLiteral("tbl_readconfirmation")}))
        return false;
    // LocalUser and SpaceCreator are already 0 on the Space row by now, which does not matter
    // because nobody is to be kept.
    return deleteUsersAndDevices(spaceID, false, false, false);
}

bool CDBAPI::wipeOutByRegistrationID(unsigned int registrationID, bool keepSpacesAndRegistration)
{
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // Rows that hang on a Space and not on the registration, such as files or versions, are not
    // reached here.
    for (const QString &table : {QStringLiteral("tbl_addressbook"), QStringLiteral("tbl_invitation"),
             QStringLiteral("tbl_server")}) {
        if (!deleteRowsByID(table, QStringLiteral("RegistrationID"), registrationID))
            return false;
    }
    // Marked wiped out and no longer the current login; the registration's
    // row must be there, or nothing of the wipe-out stays.
    if (!writeOnePrepared(QStringLiteral("UPDATE tbl_registration SET Current = ((Current | %1) & ~%2) WHERE ID = ?")
                           .arg(int(CLoginDataEnums::WipeOutPending))
                           .arg(int(CLoginDataEnums::CurrentLogin)),
            {registrationID}))
        return false;
    // The registration row is deleted after the update above has proved that it exists. When it is
    // kept, the flags just set stay behind: one bit added, one cleared, the other bits of Current
    // as they were.
    if (!keepSpacesAndRegistration) {
        if (!deleteRowsByID(QStringLiteral("tbl_space"), QStringLiteral("RegistrationID"), registrationID))
            return false;
        if (!deleteRowsByID(QStringLiteral("tbl_registration"), QStringLiteral("ID"), registrationID))
            return false;
    }
    return guard.commit();
}

bool CDBAPI::cleanUpSnapshotFragments(
    unsigned int spaceID, bool deletePackages, bool deleteSnapshots, bool deleteMessageEvents)
{
    if (deletePackages && !deleteRowsByID(QStringLiteral("tbl_package"), QStringLiteral("SpaceID"), spaceID))
        return false;
    if (deleteSnapshots && !deleteRowsByID(QStringLiteral("tbl_snapshot"), QStringLiteral("SpaceID"), spaceID))
        return false;
    // Keeps the root folder row, unlike the full deletions, since the Space goes on being used.
    if (!deleteFiles(spaceID, true))
        return false;
    if (!spaceDeletionBySpace(*this, spaceID,
            {QStringLiteral("tbl_version"), QStringLiteral("tbl_comment"),
                QStringLiteral("tbl_publishedversion")}))
        return false;
    // The creator, the local user and the local device stay; other members and all other devices
    // go.
    if (!deleteUsersAndDevices(spaceID, true, true, true))
        return false;
    if (!deleteMessageEvents)
        return true;
    // Limited to incoming events of the message type; events of other types stay in tbl_eventin.
    return deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), spaceID,
        QStringLiteral("Type = %1").arg(int(CTransferTypes::DB_TRANSFERIN_MESSAGE)));
}
