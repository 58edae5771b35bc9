#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QVarLengthArray>
#include <QVector>
#include <QString>
#include <QVariant>

#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBGlobal.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBSpaceMetaType.h"
#include "db/DBVersion.h"
#include "db/InvitationEnums.h"
#include "db/LoginDataEnums.h"
#include "db/RegServerMessageEnums.h"
#include "db/RightMap.h"
#include "db/ServerEnums.h"
#include "db/SnapshotEnums.h"
#include "db/SpaceEnums.h"
#include "db/SpaceUserEnums.h"
#include "db/TransferTypes.h"
#include "db/UserAddressEnums.h"
#include "db/UserDeviceEnums.h"
#include "db/VersionCacheEnums.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "misc/UserProfile.h"

// The query API of the local database: one method per statement (or per small
// fixed group of statements), grouped by table family. Stateless: make one on
// the stack where it is needed, on any thread; every call runs on the calling
// thread's own connection and holds the database lock only while its statement
// runs, unless the caller runs a transaction.
//
//     CDBAPI api;
//     CDBQuery q = api.getAllEventOutAsc(spaceID, CTransferTypes::DB_TRANSFEROUT_MESSAGE, 0);
//     while (q.next())
//         ...;
//
// How every method builds its statement:
//   - program-made parts (tables, columns, fixed numbers, written-out ID and
//     flag-value lists) go into the text with %1, %2 ... before the statement
//     is created; values from callers are bound by position, 0 first, in the
//     order of the placeholders in the final text;
//   - a statement with placeholders is prepared through the connection's
//     statement cache, one that carries everything in its text runs plain;
//   - where a column must never hold NULL (event blobs, MD5 keys, global IDs),
//     a null byte array is bound as an empty one ("empty when null");
//   - paged lists: base text, " AND ID > ?" for an after-ID other than 0,
//     " ORDER BY ID ASC" unless the limit is exactly 1, " LIMIT ?" for a limit
//     above 0; bound after the base values: after-ID, then limit;
//   - ID lists: "= ?" with the ID bound for exactly one ID, otherwise
//     "IN (1, 2, 3)" written out (an empty list matches nothing); never split.
//
// The five result forms:
//   query method   CDBQuery, executed, before its first row; inactive on failure
//   write method   bool, SQLite took the statement and it changed the rows
//                  it must (any number, at most one or exactly one)
//   counted write  bool, it ran and changed zero or one row
//   insert method  bool and the new row ID in an out-parameter
//   value method   a number, list or set; 0 or empty on failure
//
// A constraint violation (UNIQUE, NOT NULL, a trigger's RAISE(ABORT)) is a
// failure: the method returns false after one [Warning] line naming the
// statement, and sets the caller's duplicate flag where a method offers one.
// Once the application is stopping no connection is handed out and every
// method fails in its own form. Every time a statement binds as "now" comes
// from CClock.
//
// Each family declares its methods in its own block below and defines them in
// its own source, DBAPI_<Family>.cpp; the frame and the generic helpers live in
// DBAPI.cpp.
class CSpacePathKey;

class CDBAPI : public CKernel
{
public:
    // The tables isEventCountZero() inspects.
    enum EventTablesEnum {
        TBL_EVENTIN = 1,
        TBL_EVENTOUT = 2,
        TBL_EVENTDELAYED = 4,
        TBL_EVENTFS = 8,
        TBL_TRANSFEROUT = 16,
    };
    Q_DECLARE_FLAGS(EventTables, EventTablesEnum)

    CDBAPI() = default;
    virtual ~CDBAPI();

    // ---- Generic row helpers (DBAPI.cpp) -----------------------------------

    // The last ID handed out for the table (its sqlite_sequence row), 0 when
    // it has none or on failure. Meant to run inside the caller's transaction.
    unsigned int getLastID(const QString &table) const;
    // getLastID() + 1: the ID the next insert gets; 0 without a connection.
    unsigned int getNextID(const QString &table) const;
    // "DELETE FROM <table>", plain.
    bool deleteRows(const QString &table);
    // True when the table exists and holds no row.
    bool isEmpty(const QString &table);
    // Counted write of one column of one row; writes nothing when the column
    // already holds the value.
    bool setValueByID(
        unsigned int id, const QString &table, const QString &column, const QVariant &value);
    // "PRAGMA <text>"; without a connection an empty query and ok false.
    CDBQuery pragma(const QString &pragmaText, bool *ok = nullptr);
    // "DELETE FROM <table> WHERE <column> <ID clause>[ AND <condition>]".
    bool deleteRowsByID(const QString &table, const QString &column,
        const QList<unsigned int> &ids, const QString &condition = QString());
    bool deleteRowsByID(const QString &table, const QString &column, unsigned int id,
        const QString &condition = QString());
    // "SELECT * FROM <table> WHERE <column> <ID clause> " with the optional
    // condition and the paging clauses.
    CDBQuery getRowsByIDsAsc(const QString &table, const QString &column,
        const QList<unsigned int> &ids, const QString &condition, CDBGlobal::Limit limit,
        unsigned int afterID);
    CDBQuery getRowsByIDAsc(const QString &table, const QString &column, unsigned int id,
        const QString &condition, CDBGlobal::Limit limit, unsigned int afterID);
    bool hasRowsByIDs(const QString &table, const QString &column, const QList<unsigned int> &ids);
    bool hasRowsByID(const QString &table, const QString &column, unsigned int id);

    // ---- Spaces and servers (DBAPI_Spaces.cpp) -----------------------------

    // Inserts a Space row. On entry `exists` says whether a deleted row
    // (phase P_DELETED) of the same global ID may be revived; on return it
    // says whether the global ID was already there. A live Space is never
    // overwritten: without reviving the result is true with `id` untouched,
    // with reviving `id` is the ID of the Space of that global ID.
    bool insertSpace(unsigned int &id, bool &exists, unsigned int registrationID,
        unsigned int hostID, CSpaceEnums::Phase phase, QFlags<CSpaceEnums::PhaseOption> options,
        CSpaceEnums::Mode mode, QFlags<CSpaceEnums::SpaceFlag> flags, QString originalName, QByteArray url,
        QByteArray globalID, QString spaceRoot, QString backupSpaceRoot, QByteArray spaceKey,
        unsigned int serverVersionCount, QByteArray depotGlobalID, unsigned int logPageSize,
        QDateTime creationTime);
    // The registration's Spaces that are not deleted, by ID.
    CDBQuery getAllSpacesAsc(unsigned int registrationID);
    // Any phase; registration 0 matches every registration.
    CDBQuery getOneSpace(unsigned int id, unsigned int registrationID);
    // `rows` (when given): the rows changed; a trigger's refusal fails.
    bool updateSpacePhase(
        unsigned int id, CSpaceEnums::Phase phase, QFlags<CSpaceEnums::PhaseOption> options, int *rows = nullptr);
    // One column by name; a null value binds NULL.
    // `rows` (optional) receives the number of rows changed; a trigger that
    // refuses the update fails the call.
    bool updateSpaceValueByteArray(unsigned int id, QString column, QByteArray value, int *rows = nullptr);
    // Counted writes of one column by name; nothing is written when unchanged.
    bool updateSpaceValueInt(unsigned int id, QString column, int value);
    bool updateSpaceValueUInt(unsigned int id, QString column, unsigned int value);
    bool updateSpaceValueUInt(unsigned int id, QString column, unsigned long long value);
    bool updateSpaceValueDouble(unsigned int id, QString column, double value);
    // A null text is stored as the empty text (a null value would never be
    // written through the changed-value condition).
    bool updateSpaceValueString(unsigned int id, QString column, QString value, int *rows = nullptr);
    // Counted writes; `rows` (when given) tells whether the value changed.
    bool updateRestoreID(unsigned int id, unsigned long long restoreID, int *rows = nullptr);
    // LogPosition for incoming messages, SnapshotLogPosition for incoming
    // snapshot messages; any other type asserts and fails without a statement.
    bool updateLogPosition(
        unsigned int id, QString position, CTransferTypes::Type type, int *rows = nullptr);
    // Removes the row only when the Space of the global ID is deleted.
    bool removeDeletedSpace(const QByteArray &globalID);
    bool nonDeletedSpaceGlobalIDExists(const QByteArray &globalID, bool *ok = nullptr);
    QSet<QByteArray> getDeletedSpaceGlobalIDs(unsigned int registrationID);

    bool insertServer(unsigned int &id, unsigned int registrationID, QString serverName,
        QByteArray serverGlobalID, QString serverOwnerName, QByteArray serverURL,
        QDateTime creationTime, unsigned int repositoryID, QString contractNumber,
        QString publicKeyID, QFlags<CServerEnums::FlagsEnum> serverFlags, unsigned int logPageSize);
    CDBQuery getAllServers(unsigned int registrationID);
    CDBQuery getOneServer(unsigned int id);
    bool deleteServer(unsigned int id);
    // A null value binds NULL.
    bool updateServerValueByteArray(unsigned int id, QString column, QByteArray value);
    // Counted write.
    bool updateServerValueString(unsigned int id, QString column, QString value);

    // ---- Event queues (DBAPI_Events.cpp) -----------------------------------

    // Outgoing events of this device, per Space and type (2 messages,
    // 4 snapshot messages).
    bool insertEventOut(unsigned int spaceID, const QByteArray &event, CTransferTypes::Type type);
    // One row: the oldest event of the type and Size, the byte total of all of
    // them; every column NULL when none is queued.
    CDBQuery getFirstEventOutAndMaxMessageSize(unsigned int spaceID, CTransferTypes::Type type);
    // The next 2000 events after the ID, ascending.
    CDBQuery getAllEventOutAsc(unsigned int spaceID, CTransferTypes::Type type, unsigned int afterID);
    // Removes the events of the type up to and including lastID; rows (when
    // given) receives how many went, for a caller that knows how many it took.
    bool deleteEventOut(
        unsigned int spaceID, CTransferTypes::Type type, unsigned int lastID, int *rows = nullptr);

    // Incoming events (1 messages, 2 snapshot messages). A null event is
    // refused: false and nothing stored.
    bool insertEventIn(unsigned int spaceID, const QByteArray &event, CTransferTypes::Type type);
    // Type 1 for DB_TRANSFERIN_MESSAGE, 2 for any other type.
    CDBQuery getAllEventInAsc(unsigned int spaceID, CTransferTypes::Type type, CDBGlobal::Limit limit);
    bool deleteEventIn(unsigned int id);
    bool deleteEventIn(const QList<unsigned int> &ids);
    // Put every held-back event back into the incoming queue under its
    // original ID (Type 1). An event whose ID is already there, or a second
    // blob of one original ID, is skipped rather than failing the whole copy;
    // false unless afterwards every original ID in scope stands in
    // tbl_eventin, so the caller keeps tbl_eventdelayed when one is missing.
    bool copyAllEventDelayedToEventIn();
    // The same for one Space; rows receives the number of rows inserted.
    bool copyAllEventDelayedToEventIn(unsigned int spaceID, int *rows = nullptr);

    // Held-back events in delay groups.
    bool insertEventDelayed(unsigned int spaceID, const QByteArray &event,
        unsigned int originalEventID, unsigned int delayGroupID, unsigned int &id,
        bool *duplicate = nullptr);
    CDBQuery getEventDelayed(unsigned int id);
    // A limit of 1 keeps the ORDER BY here.
    CDBQuery getAllEventDelayedByDelayGroupIDAsc(
        unsigned int spaceID, unsigned int delayGroupID, CDBGlobal::Limit limit);
    CDBQuery getEventDelayedByOriginalEventIDAsc(unsigned int originalEventID);
    QList<unsigned int> getDelayGroupIDsAsc(unsigned int spaceID);
    QList<unsigned int> getDelayGroupIDsByOriginalEventIDAsc(unsigned int originalEventID);
    bool deleteEventDelayedByOriginalEventID(unsigned int originalEventID);
    bool deleteAllEventDelayed(unsigned int spaceID);
    bool deleteAllEventDelayed();

    // File-system events of the scanner, keyed by (Space, MD5).
    // A second event of the same key inserts nothing, is still true and sets
    // the duplicate flag.
    bool insertEventFs(unsigned int spaceID, const QByteArray &event, const QByteArray &eventMD5,
        bool *duplicate = nullptr);
    // Counted write; updated tells whether a row changed.
    bool updateEventFSByEventMd5(unsigned int spaceID, const QByteArray &event,
        const QByteArray &eventMD5, bool *updated = nullptr);
    CDBQuery getEventFsByEventMD5Asc(unsigned int spaceID, const QByteArray &eventMD5);
    CDBQuery getAllEventFsAsc(unsigned int spaceID, CDBGlobal::Limit limit);
    bool deleteEventFs(const QList<unsigned int> &ids);
    bool deleteAllEventFs(unsigned int spaceID);
    bool deleteAllEventFs();

    // The four queues of a Space, stopping at the first failure.
    bool deleteEventTables(unsigned int spaceID);
    // True when none of the chosen tables holds a row of the Space(s); read
    // in one transaction of its own (joining the caller's). Space ID 0, an
    // empty list or no table: false without running anything.
    bool isEventCountZero(unsigned int spaceID, EventTables tables);
    bool isEventCountZero(const QList<unsigned int> &spaceIDs, EventTables tables);

    // ---- Members (DBAPI_Members.cpp) ---------------------------------------

    // Address book of a registration. Empty user names, e-mails and minimum
    // client versions are stored as NULL; a second address with a user name
    // the registration already has changes nothing and is false.
    CDBQuery getAllAddresses(unsigned int registrationID);
    // Visible addresses marked for checking, by registration server.
    CDBQuery getAllAddressesToCheck(unsigned int registrationID, int limit);
    // The addresses of a Space's members, paged on the address ID.
    CDBQuery getAllAddressesBySpaceID(
        unsigned int spaceID, CDBGlobal::Limit limit, unsigned int afterID);
    bool insertAddress(unsigned int registrationID, const QString &userRegName,
        const QString &regServerName, const QString &regEmail,
        const QString &minimumClientVersion, QFlags<CUserAddressEnums::AFlagsEnum> flags,
        QString userProfile, unsigned int &id);
    // Flags and profile are written only when given.
    bool updateAddress(unsigned int id, const QString &userRegName, const QString &regServerName,
        const QString &regEmail, const QString &minimumClientVersion,
        const QFlags<CUserAddressEnums::AFlagsEnum> *flags, const QString *userProfile);
    bool updateAddressFlags(unsigned int id, QFlags<CUserAddressEnums::AFlagsEnum> flags);
    // Marks every visible address of the registration for checking.
    bool updateAddressSetToCheck(unsigned int registrationID);

    // Members of a Space with their names, paged on the member ID. The
    // status time column of a status comes from getUserStateColumn(); a
    // status without one makes the statement fail. A second member of the
    // same address changes nothing and is false.
    CDBQuery getSpaceUsers(unsigned int spaceID, CDBGlobal::Limit limit, unsigned int afterID);
    bool insertUser(unsigned int spaceID, unsigned int addressID, CSpaceUserEnums::UStatus status,
        QDateTime time, QFlags<CRightMap::ERightFlag> rights, unsigned int &id,
        bool withoutStatusTime);
    // Null status times are stored as NULL, a null last active time as 0.
    bool insertUser(unsigned int spaceID, unsigned int addressID, CSpaceUserEnums::UStatus status,
        QDateTime joinTime, QDateTime leaveTime, QDateTime inviteTime, QDateTime kickTime,
        QDateTime lastActiveTime, QFlags<CRightMap::ERightFlag> rights, unsigned int &id);
    bool updateUserStatus(
        unsigned int id, CSpaceUserEnums::UStatus status, QDateTime time, bool withoutStatusTime);
    bool updateUser(unsigned int id, CSpaceUserEnums::UStatus status, QDateTime time,
        QFlags<CRightMap::ERightFlag> rights, bool withoutStatusTime);
    // Null times are stored as 0.
    bool updateUser(unsigned int id, CSpaceUserEnums::UStatus status, QDateTime joinTime,
        QDateTime leaveTime, QDateTime inviteTime, QDateTime kickTime, QDateTime lastActiveTime,
        QFlags<CRightMap::ERightFlag> rights);
    bool updateUserUInt(unsigned int id, QString column, unsigned int value);
    // "UnknownState" for a status without a time column.
    static QString getUserStateColumn(CSpaceUserEnums::UStatus status);
    // Members (other than those not in the Space) with any status time in
    // the closed interval.
    CDBQuery getUsersBetweenTimestamps(
        const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to);

    // The Space's devices by member and device ID, after the position
    // (afterUserID, afterDeviceID); (0, 0) lists all.
    CDBQuery getSpaceDevicesUserIDDeviceIDASC(unsigned int spaceID, CDBGlobal::Limit limit,
        unsigned int afterUserID, unsigned int afterDeviceID);
    CDBQuery getUserDevices(unsigned int userID, CDBGlobal::Limit limit, unsigned int afterID);
    // "UnknownState" for a status without a time column.
    static QString getDeviceStateColumn(CUserDeviceEnums::DStatus status);
    // A category of 0 asserts and is stored anyway. A second device of the
    // same member and global ID changes nothing and is false.
    bool insertDevice(unsigned int userID, QString deviceGlobalID, CUserDeviceEnums::DStatus status,
        unsigned int regServerDeviceID, QDateTime time, CSettings::DevCat category,
        QString deviceName, QString deviceType, unsigned int &id);
    bool insertDevice(unsigned int userID, QString deviceGlobalID, CUserDeviceEnums::DStatus status,
        unsigned int regServerDeviceID, QDateTime joinTime, QDateTime leaveTime,
        QDateTime kickTime, QDateTime lastActiveTime, CSettings::DevCat category,
        QString deviceName, QString deviceType, unsigned int &id);
    bool updateDeviceStatus(unsigned int id, CUserDeviceEnums::DStatus status, QDateTime time);

    // Invitations the registration received.
    CDBQuery getAllInvitationAsc(unsigned int registrationID);
    // Replaces the invitation replacedID (0: none) by a new one in one
    // transaction (joining the caller's); true when it committed.
    bool insertInvitation(unsigned int registrationID, unsigned int serverMessageID,
        QString messageText, unsigned int replacedID, unsigned int &id);
    bool deleteInvitation(unsigned int id);
    // Counted write of the stored text (an old row rewritten in its stored form).
    bool setInvitationText(unsigned int id, const QString &messageText);
    bool markInvitationAsRead(unsigned int id);
    bool setInvitationFlags(unsigned int id, QFlags<CInvitationEnums::InvitationFlag> flags);
    bool setInvitationDataRetention(
        unsigned int id, CSpaceEnums::DataRetentionType type, unsigned int period);
    // Counted write.
    bool setInvitationDefaultJoinMode(unsigned int id, CSpaceEnums::DefaultJoinMode mode);

    // ---- Accounts and hosts (DBAPI_Accounts.cpp) ---------------------------

    // Registrations (tbl_registration). The byte arrays are packed by their
    // callers and stored unchanged; only SuperPinData is encrypted here.
    bool insertRegistration(unsigned int &id, const QString &userRegName, const QString &regEmail,
        CLoginDataEnums::CurrentFlags current, const QByteArray &loginData,
        const QByteArray &regServerList, const QByteArray &regRepoData);
    // One registration, or every registration for ID 0 (plain statement).
    CDBQuery getRegistration(unsigned int id);
    // The registration whose user name or e-mail is the text.
    CDBQuery getRegistrationByUserName(const QString &name);
    bool updateLoginData(unsigned int id, const QString &userRegName, const QString &regEmail,
        const QByteArray &loginData);
    bool updateRegServerList(unsigned int id, const QByteArray &list);
    bool updateRegRepoData(unsigned int id, const QByteArray &data);
    // Stores the data encrypted under the super-PIN-data password setting;
    // empty data clears the column. False without a statement when the
    // encryption fails.
    bool updateSuperPinData(unsigned int id, const QByteArray &data);
    // The registration gains the current-login bit, every other one loses
    // it, in one statement; the other bits stay. False (and logged) when the
    // statement fails, so that the login fails instead of going on with
    // another registration current.
    bool setCurrentLogin(unsigned int id);

    // Registration-server message queue, in ID order per registration.
    bool insertRegServerMessage(unsigned int registrationID, unsigned int spaceID,
        CRegServerMessageEnums::MessageType type, const QByteArray &text);
    // The oldest message of the registration after the ID.
    CDBQuery getNextRegServerMessage(unsigned int registrationID, unsigned int afterID);
    static CDBQuery getAllRegServerMessages();
    bool updateRegServerMessage(unsigned int id, QByteArray text);
    bool deleteRegServerMessageByID(unsigned int id);

    // Cached HVPG key entries of devices. Version 1000 and versions of at
    // least the caller's minimum are current key versions.
    CDBQuery getMaxHVPGEntryByDevice(QString device, unsigned int minVersion);
    // Version 0: any one entry of the device; 2: every entry but version
    // 1000; any other: the entry of that version.
    CDBQuery getHVPGEntryByDevice(QString device, unsigned int version);
    bool deleteHVPGEntryByDevice(QString device);
    static CDBQuery getAllHVPGEntries();

    // Hosts of a registration, newest row first.
    CDBQuery getAllHostInfosDesc(unsigned int registrationID);
    // The URL as the locally encrypted bytes.
    bool updateHostURL(unsigned int id, QByteArray url);

    // The Space's meta values, of one type or of all (Undefined), paged.
    CDBQuery getSpaceMetaValues(unsigned int spaceID, CDBSpaceMetaType::Type type,
        CDBGlobal::Limit limit, unsigned int afterID);
    // An empty name asserts and gives an empty query bound to no connection.
    CDBQuery getSpaceMetaByName(unsigned int spaceID, const QString &name);

    // ---- Space deletion and wipe-out (DBAPI_SpaceDeletion.cpp) -------------

    // The rows of a Space, of its members or of a registration go in a fixed
    // order; each step runs only when the one before succeeded, and the first
    // failure ends the method with false. Steps outside a transaction stay
    // done, so a second call repeats what is left.

    // The Space's file rows; with keepRoot the root folder row stays.
    bool deleteFiles(unsigned int spaceID, bool keepRoot);
    // Every device of the member except the listed ones.
    bool deleteDevices(unsigned int userID, const QList<unsigned int> &keepIDs);
    // The Space's members and their devices, keeping the creator, the local
    // member and the local device on request; one transaction of its own.
    bool deleteUsersAndDevices(
        unsigned int spaceID, bool keepCreator, bool keepLocalUser, bool keepLocalDevice);
    // Every per-Space row (packages and Local meta values on request); then,
    // in one transaction, the members, the Space row (kept as an archived
    // Space, or reset to a deleted-Space row of phase 100 with URL and key
    // "-") and the change of the Space's key parcel in the key repository.
    bool deleteSpace(unsigned int spaceID, bool archive, bool deletePackages, bool deleteLocalMeta,
        bool deleteKeyParcel, QByteArray globalID, bool skipKeyRepository);
    // Marks the Space row as being wiped out (unless already wiped out),
    // clears it and removes every per-Space row and the members.
    bool wipeOutSpace(unsigned int spaceID);
    // Address book, invitations and servers of the registration go and it is
    // marked wiped out, no longer current; without keepSpacesAndRegistration
    // its Spaces and the registration row go as well. One transaction.
    bool wipeOutByRegistrationID(unsigned int registrationID, bool keepSpacesAndRegistration);
    // What a partly loaded snapshot left: files but the root row, versions,
    // comments, publications, members but the creator and the local member
    // and device; on request packages, snapshots and incoming message events.
    bool cleanUpSnapshotFragments(
        unsigned int spaceID, bool deletePackages, bool deleteSnapshots, bool deleteMessageEvents);

    // ---- Files (DBAPI_Files.cpp) -------------------------------------------

    // Flags arguments are value lists of CDBFileFlag::getFlagFilter(), put
    // into "Flags IN (...)". A place is (SpaceID, Path, Name); the root entry
    // has the Path "" and the Name "/".
    CDBQuery getFile(unsigned int id);
    CDBQuery getFile(const QByteArray &globalID);
    CDBQuery getFile(unsigned int spaceID, const QString &path, const QString &name);
    // An empty flag list matches nothing here.
    CDBQuery getFile(
        unsigned int spaceID, const QString &path, const QString &name, const QString &flags);
    CDBQuery getFileOfVersion(unsigned int versionID);
    CDBQuery getFileOfVersion(const QByteArray &versionGlobalID);
    CDBQuery getFilesByResourceID(const QByteArray &resourceID);
    // Plain statement; an empty flag list filters nothing.
    CDBQuery getFilesByIDList(const QList<unsigned int> &ids, const QString &flags);
    // The listed entries directly in the key's folder, visible, trashed as
    // the key says. An empty list or an invalid key runs nothing.
    CDBQuery getFilesInPath(const QList<unsigned int> &fileIDs, const CSpacePathKey &key);
    // Entries of the global IDs in the folder (or below it), optionally with
    // a name matching at the location. An empty ID list runs nothing.
    CDBQuery listFilesByGlobalIDs(const QList<QByteArray> &globalIDs, const QString &path,
        const QString &flags, bool recursive, const QString &name, CDBGlobal::Location location,
        Qt::CaseSensitivity cs);
    // Files with a current version and more than count versions that are
    // neither deleted nor being deleted.
    CDBQuery getFileEntriesByMinimumVersionNo(
        unsigned int spaceID, unsigned int count, const QString &flags);
    // ID, Path and Name of the file, of the folders above the path in the
    // asked trash state and of the root, root first (the breadcrumb).
    CDBQuery getPathNameIDComponents(
        unsigned int spaceID, unsigned int fileID, const QString &path, bool trashed);
    // True when the Space holds an entry with one of the flag values (any
    // entry for an empty list).
    bool hasMatchingFileFlags(unsigned int spaceID, const QString &flags);
    // Entries at any depth below the folder path/name, optionally with a
    // name containing the search text; -1 on failure.
    int getListFilesCount(unsigned int spaceID, const QString &path, const QString &name,
        const QString &flags, const QString &search, Qt::CaseSensitivity cs);
    bool setFileCurrentVersionID(unsigned int fileID, unsigned int versionID);

    // ---- Versions (DBAPI_Versions.cpp) -------------------------------------

    // Flags arguments are value lists of CDBVersionFlag::getFlagFilter().
    CDBQuery getVersion(unsigned int id);
    // Global ID bound empty when null.
    CDBQuery getVersion(const QByteArray &globalID);
    // The file's versions with the condition, in either direction by ID, paged
    // by limit and after-ID (the last ID received); an empty flag list
    // filters nothing. A limit of exactly 1 drops the ORDER BY.
    CDBQuery listVersions(unsigned int fileID, const QString &flags,
        CDBVersion::FilterCondition condition, bool ascending, CDBGlobal::Limit limit,
        unsigned int afterID);
    CDBQuery getFileVersionsAsc(unsigned int fileID, const QString &flags,
        CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID);
    CDBQuery getFileVersionsDesc(unsigned int fileID, const QString &flags,
        CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID);
    // The Space's versions joined with their files; an empty list adds no
    // clause. No ordering.
    CDBQuery getVersionsForSpace(unsigned int spaceID, const QString &fileFlags,
        const QString &versionFlags, CDBVersion::FilterCondition condition);
    // Plain statement with the IDs written in; no ordering.
    CDBQuery getVersionsByIDList(const QList<unsigned int> &ids);
    // Versions sharing the blob or package, by ID; resource ID bound empty
    // when null. The flag list is always written in (empty matches nothing).
    CDBQuery getFileVersionsByResourceIDAsc(const QByteArray &resourceID);
    CDBQuery getFileVersionsByResourceIDAsc(const QByteArray &resourceID, const QString &flags);
    // The versions with their file's ID (fID), Name, CurrentVersionID,
    // CurrentVersionIDInFS and Flags (fFlags).
    CDBQuery getFileAndVersionByResourceID(const QByteArray &resourceID);
    // FileID and VersionCount per file of the Spaces (every Space for an
    // empty list); plain statement.
    CDBQuery getVersionCountForAllFiles(const QList<unsigned int> &spaceIDs);
    // Versions added or deleted within [from, to].
    CDBQuery getVersionsBetweenTimestamps(
        const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to);
    // The versions to drop when the file keeps at most `keep` numbered
    // versions: numbers 1 to (highest - keep), never the current one,
    // oldest row first.
    CDBQuery getRemainingVersionsByVersionLimit(unsigned int fileID, unsigned int keep, const QString &flags);
    // The Space's versions ordered by file ID, then version ID, strictly
    // after the cursor pair in the chosen direction; the cursor is always
    // bound, so a descending walk starts above the highest IDs.
    CDBQuery listVersionsForSpaceOrderedByFileIDVersionID(unsigned int spaceID,
        const QString &flags, CDBVersion::FilterCondition condition, bool ascending,
        CDBGlobal::Limit limit, unsigned int afterFileID, unsigned int afterVersionID);
    // count is left alone on failure.
    bool getFileVersionCount(unsigned int fileID, unsigned int &count);
    // True when a version of the resource is neither deleted nor being
    // deleted; false also when the statement failed.
    bool hasNonDeletedVersionsInPackage(const QByteArray &resourceID);
    // The Space of the resource (from its first version) and the IDs of its
    // versions, ascending; (0, empty) when none or on failure.
    QPair<unsigned int, QVector<unsigned int>> getVersionIDsByResourceID(const QByteArray &resourceID);
    // Every version of every Space loses its temporary pin.
    bool resetVersionsTemporaryPinned();
    // Archiving sets Archived and clears Received; unarchiving clears
    // Archived. ArchiveTime becomes now either way.
    bool setVersionArchivedByResource(const QByteArray &resourceID, bool archived);

    // ---- Trash, retention and purge (DBAPI_Trash.cpp) ----------------------

    // Exactly one of ts and path is given to the two trash listers: a time
    // (trashed before it) or a trashed folder path (everything below it);
    // both or neither asserts and runs nothing.
    // Visible trashed folders, deepest first (by Path, Name descending).
    CDBQuery listTrashedDirs(unsigned int spaceID, const QDateTime &ts, const QString &path);
    // Live versions of visible trashed files with FileGlobalID, Path, Name
    // and CanBeDeleted (1 or 0: trashed before ts, and past the retention
    // period where one applies), ordered by file and version ID, paged on
    // the file ID.
    CDBQuery listExistingVersionsOfTrashedFiles(unsigned int spaceID, const QDateTime &ts,
        const QString &path, unsigned int retentionMonths, bool deleteGuard,
        CDBGlobal::Limit limit, unsigned int afterFileID);
    // Visible, untrashed files whose document date lies before the retention
    // limit, by ID; the limit is written into the text (0: none).
    CDBQuery listFilesWithExpiredDataRetention(
        unsigned int spaceID, unsigned int retentionMonths, CDBGlobal::Limit limit);
    // Statement texts for the offline-available task: each has one
    // placeholder, the Space ID. Versions that may leave the offline cache
    // (limit written in, 0 none); files and folders that must leave the Space
    // folder; folders to restore into it, parents first.
    static QString mkPurgeVersionStmt(unsigned int limit);
    static QString mkPurgeFileStmt();
    static QString mkPurgeDirStmt();
    static QString mkUnpurgeDirStmt(bool skipTrashedAndVirtual);
    // Every version row of the file.
    bool deleteAllFileVersions(unsigned int fileID);

    // ---- Offline availability and totals (DBAPI_Offline.cpp) ---------------

    // The result columns of listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions().
    enum DbResultColumns {
        DRC_Files = 1,                // f.*
        DRC_FilesWithVersionID = 2,   // f.*, v.id AS vID
        DRC_VersionsWithFileName = 3, // v.*, f.Name (and f.ID AS fID when ordered by file ID)
    };

    // Flag updates; rows already in the wanted state are not written.
    // OfflineAvailable on every entry of the Space.
    bool setFilesOfflineAvailable(unsigned int spaceID, bool on);
    // VersionOfflineAvailable on every version of the file.
    bool setVersionOfflineAvailableByFileID(unsigned int fileID, bool on);
    // Clears VersionOfflineAvailable and OfflineArchived on the Space's versions.
    bool resetVersionsOfflineAvailableAndOfflineArchived(unsigned int spaceID);

    // Totals; the out-parameters are left alone on failure. Visible files and
    // their live versions; the files whose version is in the file system;
    // trashed files and their live versions.
    bool getFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size);
    bool getLocalFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size);
    bool getTrashedFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size);
    // Size of the live offline-archived versions of the Spaces; plain statement.
    bool getOfflineArchivedVersionsTotal(const QList<unsigned int> &spaceIDs, unsigned long long &total);

    // Files with a version that has no uploaded resource yet (empty
    // ResourceID), once per such version.
    CDBQuery getFilesWithDelayedVersion(unsigned int spaceID);
    // The resource IDs of the Space's packages; empty on failure.
    QSet<QByteArray> getResourceIDsBySpaceID(unsigned int spaceID);
    // ResourceID and Size of the versions to fetch, one row per resource
    // that no locally held package of the Space covers, smallest first. Empty
    // flag lists filter nothing.
    CDBQuery getResourceIDsForDownload(unsigned int spaceID, const QString &fileFlags,
        CDBFile::FilterCondition fileCondition, const QString &versionFlags,
        CDBVersion::FilterCondition versionCondition);
    // Visible files of the folder with the version that is in the file
    // system, one row each (file columns FileID, FileCreatorID, FileCreateTime,
    // FileFlags, FileGlobalID; version columns VersionID, VersionCreatorID,
    // VersionCreateTime, VersionFlags, VersionGlobalID; the rest unaliased),
    // by Path in the direction, then Name.
    CDBQuery listFileVersionsInFS(unsigned int spaceID, const QString &path, bool recursive, bool ascending);
    // The scanner's comparison columns of the same rows, by Path then Name
    // ascending: Path, Name, FileCreateTime, FSID, Attributes, Permissions,
    // VersionCreateTime, Size, Fingerprint. Recursive, the rows may include a
    // few whose Path does not begin with the folder's text (the caller drops
    // them; see DBAPI_Offline.cpp).
    CDBQuery listFileVersionsInFSForScan(unsigned int spaceID, const QString &path, bool recursive);
    // The scanner's comparison columns of the rows of listDirsInFS(), in its
    // ascending order: Path, Name, CreateTime, FSID, Attributes, Permissions;
    // recursive, with the same extra rows as above.
    CDBQuery listDirsInFSForScan(unsigned int spaceID, const QString &path, bool recursive);
    // Both in one statement, folders and files by Path then Name, with a
    // tenth column IsDirectory (1 or 0); a folder's version columns are null.
    CDBQuery listEntriesInFSForScan(unsigned int spaceID, const QString &path, bool recursive);
    // Visible files of the folder that are not offline available (nor
    // virtual, trashed or of an invalid name). Refused (an assertion, no
    // statement) for an empty path or both orders.
    CDBQuery listFilesNotOfflineAvailable(unsigned int spaceID, const QString &path, bool recursive,
        bool orderByPath, bool orderByFileID, bool ascending, CDBGlobal::Limit limit);
    // The offline-available work list: current versions of offline-available
    // files not yet in the file system (syncToFileSystem) or not yet
    // offline-archived, UNION the versions that are offline available or
    // pinned. pendingOnly leaves out what is done; withPackageStatus keeps
    // only versions whose package is held locally and adds p.Status. Refused
    // (an assertion, no statement) for no Space, both orders, a cursor
    // without the file-ID order, version columns ordered by path, or an
    // unknown column choice.
    CDBQuery listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(const QList<unsigned int> &spaceIDs,
        DbResultColumns columns, bool syncToFileSystem, bool pendingOnly, const QString &path,
        bool recursive, bool orderByPath, bool orderByFileID, bool ascending, bool withPackageStatus,
        bool skipTrashedAndVirtual, const QString &name, CDBGlobal::Location location,
        Qt::CaseSensitivity cs, CDBGlobal::Limit limit, unsigned int afterFileID);

    // ---- File listings for the API (DBAPI_Listings.cpp) --------------------

    // Entries of the Spaces in (or below) the folder with the flag values,
    // name filter and condition. Order by path (then name, ascending without
    // case) wins over the order by file ID, which a cursor needs. Refused (an
    // assertion, no statement) for no Space or a cursor without the file-ID
    // order. allColumns false selects F.ID only.
    CDBQuery listFilesWithDetails(const QList<unsigned int> &spaceIDs, const QString &path,
        const QString &flags, bool recursive, bool orderByPath, bool orderByFileID, bool ascending,
        CDBFile::FilterCondition condition, const QString &name, CDBGlobal::Location location,
        Qt::CaseSensitivity cs, CDBGlobal::Limit limit, unsigned int afterFileID, bool allColumns);
    // Visible, untrashed folders of the Space in the file system, by path.
    CDBQuery listDirsInFS(unsigned int spaceID, const QString &path, bool recursive, bool ascending);
    // Entries with an unconfirmed version (once per version) or, with
    // delayed uploads, also those whose blob upload is held back (then each
    // entry once). The limit is written into the text.
    CDBQuery listFilesWithUnconfirmedVersionsOrDelayedUploads(const QList<unsigned int> &spaceIDs,
        const QString &path, const QString &flags, bool withDelayedUploads, bool recursive,
        bool ascending, const QString &name, CDBGlobal::Location location, Qt::CaseSensitivity cs,
        CDBGlobal::Limit limit);
    // File ID -> earliest AddedToSpaceTime of its versions (ms since 1970);
    // files without versions are left out; empty on failure.
    QMap<unsigned int, double> getFileAddedTimes(QSet<unsigned int> fileIDs);

    // ---- Activity log insertion (DBAPI_LogInsert.cpp) ----------------------

    // Insert methods: true when exactly one row went in; id is the new row
    // (0 on failure). Dates are Julian days, times ms since midnight.
    bool insertLog(unsigned int spaceID, unsigned int userID, unsigned int deviceID,
        unsigned int addressID, CDBLogType::LogType type, QFlags<CDBLogFlags::LogFlag> flags,
        long long date, unsigned int time, unsigned int parentLogID, unsigned int detailID1,
        unsigned int detailID2, unsigned int detailID3, unsigned int detailID4, unsigned int &id,
        unsigned long long remoteID = 0);
    // An empty text or a hash of 0 is refused without a statement.
    bool insertLogDetail(unsigned int spaceID, const QString &detail, unsigned int detailHash,
        unsigned int &id);
    bool insertLogMeta(unsigned int spaceID, unsigned int logID, unsigned int type,
        unsigned long long value, unsigned int &id);
    // The entry and its children become synchronised at the given date and
    // time; a missing entry is logged, not failed.
    bool updateLogSynchronized(unsigned int logID, long long date, unsigned int time);
    // Sets or clears the flag on the listed entries (or types), touching only
    // rows whose bit changes; an empty list matches nothing.
    bool setLogFlagByIDs(const QList<unsigned int> &ids, CDBLogFlags::LogFlag flag, bool set);
    bool setLogFlagByTypes(
        const QSet<CDBLogType::LogType> &types, CDBLogFlags::LogFlag flag, bool set);
    // The entry row only: its metas and detail texts stay.
    bool deleteLog(unsigned int logID);

    // ---- Activity log queries (DBAPI_Log.cpp) ------------------------------

    // Dates are Julian day numbers and times ms since midnight, as stored.
    CDBQuery getLogByIDOrParentID(unsigned int logID);
    CDBQuery getLogDetailByID(unsigned int detailID);
    CDBQuery getLogMetaByID(unsigned int metaID);
    // An empty set is refused without a statement.
    CDBQuery getLogDetailsByHashes(unsigned int spaceID, const QSet<unsigned int> &hashes);
    CDBQuery getLogDetailsByIDs(const QList<unsigned int> &ids);
    CDBQuery getLogMetasByLogIDs(const QList<unsigned int> &logIDs);
    CDBQuery getLogByIDs(const QList<unsigned int> &logIDs, bool withDetails);
    CDBQuery getLogDetailsByLogIDs(const QList<unsigned int> &logIDs);
    // "l.*" or "l.ID", with the joined columns DetailHash1..4 and Detail1..4
    // when asked; one ID is bound (prepared), a list is written in and ordered
    // by ID (plain).
    CDBQuery getLogOrLogDetailsByIDs(
        const QList<unsigned int> &logIDs, bool withLogColumns, bool withDetails);
    // Pages for the snapshot writer: rows that are neither local nor remote.
    CDBQuery getNonLocalNonRemoteLogBySpaceIDs(
        const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID);
    CDBQuery getLogDetailsBySpaceIDs(
        const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID);
    CDBQuery getNonLocalNonRemoteLogMetaBySpaceIDs(
        const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID);
    // The storage-server change IDs already logged for the Space (remote,
    // never local entries).
    QSet<unsigned long long> getAllRemoteLogIDs(unsigned int spaceID, bool *ok = nullptr);
    // Whether a move, rename, trashing or untrashing of the file was made on
    // this device after the entry `logID` and is not yet known to the
    // storage server (an own change still waiting for its read-back).
    bool hasLaterUnsynchronizedMove(unsigned int spaceID, unsigned int fileID, unsigned int logID, bool *ok);
    // The activity view: entries by date range (both non-zero), Spaces and
    // excluded types, paged by ID in either direction.
    CDBQuery getLog(long long fromDate, long long toDate, const QSet<unsigned int> &spaceIDs,
        const QSet<CDBLogType::LogType> &excludedTypes, bool ascending, CDBGlobal::Limit limit,
        unsigned int startID);
    // Entries with at least one notification channel still open.
    CDBQuery getLogForNotifications(long long fromDate, long long toDate,
        const QSet<unsigned int> &spaceIDs, const QSet<CDBLogType::LogType> &includedTypes,
        const QSet<CDBLogType::LogType> &excludedTypes, bool ascending, CDBGlobal::Limit limit,
        unsigned int startID);
    // With the detail texts, in (Date, Time, ID) order after the cursor of the
    // previous page's last row; (0, 0, 0) starts at the beginning.
    CDBQuery getLogAndDetailsOrderedByTimestamp(long long fromDate, long long toDate,
        unsigned int spaceID, CDBGlobal::Limit limit, long long afterDate, unsigned int afterTime,
        unsigned int afterID);
    // (Space, type) -> (entries since the last view, newest timestamp). The
    // last view is each Space's LastViewTime, or for no Spaces the setting
    // last-activity-view-time for all.
    QMap<QPair<unsigned int, CDBLogType::LogType>, QPair<unsigned int, QDateTime>>
    getLogCountsSinceLastViewTime(
        const QSet<unsigned int> &spaceIDs, const QSet<CDBLogType::LogType> &excludedTypes);

    // ---- Activity log search (DBAPI_LogSearch.cpp) -------------------------

    // One page of the activity view (as getLog: Spaces, Julian-day range,
    // excluded types, paging) with a column "Search": 1 for the entries that
    // match the text (in the slots searchable for their type), the search
    // Spaces, members or addresses, the member/address filter, the meta
    // value or the filter types; 0 for the others. At least one of these
    // must be given.
    CDBQuery getLogAndSearch(long long fromDate, long long toDate,
        const QSet<unsigned int> &spaceIDs, const QPair<unsigned int, bool> &addressIDFilter,
        const QPair<unsigned int, bool> &userIDFilter,
        const QPair<CDBLogMetaType::LogMetaType, unsigned long long> &logMetaFilter,
        const QString &pattern, CDBGlobal::Location location, Qt::CaseSensitivity cs,
        const QSet<unsigned int> &searchSpaceIDs, const QSet<unsigned int> &searchUserIDs,
        const QSet<unsigned int> &searchAddressIDs, const QSet<CDBLogType::LogType> &filterTypes,
        const QSet<CDBLogType::LogType> &excludedTypes,
        const QVarLengthArray<QSet<CDBLogType::LogType>, 4> &searchableTypes, bool ascending,
        CDBGlobal::Limit limit, unsigned int startID);

    // ---- Comments (DBAPI_Comments.cpp) -------------------------------------

    // Comments on a Space (file and version 0), a file or a version. A null
    // global ID is bound empty, a null text as NULL; id is 0 unless exactly
    // one row was inserted.
    bool insertComment(unsigned int spaceID, unsigned int fileID, unsigned int versionID,
        unsigned int creatorID, const QDateTime &createTime,
        const QFlags<CDBCommentFlag::Flag> &flags, const QByteArray &globalID,
        const QString &comment, unsigned int &id);
    CDBQuery getCommentByID(unsigned int commentID);
    // A null global ID matches a stored empty one.
    CDBQuery getCommentByGlobalID(const QByteArray &globalID);
    // Highest version first, newest comment first within a version.
    CDBQuery getCommentsByFileID(unsigned int fileID);
    // The Space's own comments (no file or version comments), newest first.
    CDBQuery getSpaceCommentsByID(unsigned int spaceID);
    // Every comment of the Spaces, paged on the ID.
    CDBQuery getCommentsBySpaceIDs(
        const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int afterID);
    // Comments created or deleted within [from, to].
    CDBQuery getCommentsBetweenTimestamps(
        const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to);
    // Space comments: each creation and each deletion within [from, to]
    // counts one; 0 on failure.
    unsigned int getNewCommentsBetweenTimestamps(
        unsigned int spaceID, const QDateTime &from, const QDateTime &to);
    // Keeps the row, clears its text and records who deleted it when.
    // Counted write.
    bool setCommentDeleted(unsigned int commentID, unsigned int deleterID, const QDateTime &deleteTime);
    bool markCommentsAsRead(unsigned int spaceID);
    bool markFileCommentsAsRead(unsigned int fileID);
    bool deleteCommentsByFileID(unsigned int fileID);

    // ---- Published versions (DBAPI_Publish.cpp) ----------------------------

    // A publication is active while it is neither deleted nor expired; an
    // expiry at the current millisecond counts as expired.
    // onlyActive false: every row of the version, by ID.
    CDBQuery getPublishByVersionID(unsigned int versionID, bool onlyActive);
    CDBQuery getPublishByFileID(unsigned int fileID, bool onlyActive);
    // False also when the statement failed.
    bool isVersionPublished(unsigned int versionID);
    // Active publications of the Spaces, paged on the ID.
    CDBQuery getPublishBySpaceIDs(
        const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int afterID);
    // Active publications of the Space with their version's GlobalID.
    CDBQuery getPublishedBlobsInUse(unsigned int spaceID);
    // Every publication of the registration's Spaces, active or not.
    CDBQuery getAllPublishedFiles(unsigned int registrationID);
    // Publications published, deleted or expiring within [from, to], each once.
    CDBQuery getPublishedVersionsBetweenTimestamps(
        const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to);
    // The re-encrypted blobs; null ones bind NULL.
    bool updatePublishedFileKeyAndURL(
        unsigned int publishID, const QByteArray &key, const QByteArray &shortUrlPath);
    bool deletePublishByFileID(unsigned int fileID);

    // ---- Read confirmations (DBAPI_ReadConfirmations.cpp) ------------------

    // Times bind as ms since 1970 (0.0 for a null time).
    CDBQuery getReadConfirmationByVersionGlobalIDUserRegName(
        const QByteArray &versionGlobalID, const QString &userName);
    CDBQuery getReadConfirmationByRemoteID(quint64 remoteID);
    // Versions of the Space opened within [from, to] that the member has not
    // confirmed yet.
    CDBQuery getVersionsForReadConfirmationsToBeSent(
        unsigned int spaceID, unsigned int userID, const QDateTime &from, const QDateTime &to);
    // Confirmations before (or after) the time; an invalid time: all of the Space.
    bool deleteReadConfirmationsBySpaceID(unsigned int spaceID, const QDateTime &time, bool before);
    // The next four run in a transaction of their own and change nothing
    // (and leave their output empty or 0) when they return false.
    // The highest remote ID of the Space's confirmations, stored in the
    // Space's LastReadConfirmationRemoteID (0 without confirmations).
    bool getAndSetReadConfirmationMaxRemoteID(unsigned int spaceID, unsigned long long &maxRemoteID);
    // Fills in version, file and member IDs of confirmations that only carry
    // the version global ID and the user name, where they are known locally.
    bool lookUpAndUpdateLocalIDsForReadConfirmations(unsigned int spaceID);
    // Open times before (or after) the time back to 0.0, or with an invalid
    // time every version's; versionIDs lists the versions touched.
    bool resetVersionOpenTimes(unsigned int spaceID, const QDateTime &time, bool before,
        QSet<unsigned int> &versionIDs);
    // Versions confirmed by the members (the local user) but not opened
    // locally count as opened at the confirmation time.
    bool updateVersionOpenTimesForLocalUser(unsigned int spaceID, const QSet<unsigned int> &userIDs,
        QSet<unsigned int> &versionIDs);
    // The confirmation matrix: one row per version and member (or, not
    // allVersions, per member and file its latest version with DetailCount),
    // filtered by members, files or folder, search text, search members and
    // confirmation state, sorted and paged by (Path, Name, VNo, UserID).
    CDBQuery getReadConfirmationInfos(unsigned int spaceID, const QSet<unsigned int> &userIDs,
        const QSet<unsigned int> &fileIDs, const QString &fileFlagCombinationList,
        const QString &versionFlagCombinationList, const COptional<bool> &confirmed,
        const QString &path, bool recursive, const QString &search,
        CDBGlobal::Location searchLocation, Qt::CaseSensitivity searchCaseSensitivity,
        const QSet<unsigned int> &searchUserIDs, bool allVersions, bool sorted,
        CDBGlobal::Limit limit, const QString &afterPath, const QString &afterName,
        unsigned int afterVersionNo, unsigned int afterUserID);

    // ---- Inboxes, notification messages, cookies (DBAPI_Inboxes.cpp) -------

    // Inbox flag lists are value lists of CDBInboxFlag::getFlagFilter(), put
    // into "Flags IN (...)"; an empty list adds no flag condition.
    CDBQuery getInboxByID(unsigned int inboxID);
    // A null global ID binds NULL and so matches nothing.
    CDBQuery getInboxByGlobalID(const QByteArray &globalID);
    // The inboxes of the folder path (with its trailing "/").
    CDBQuery getInbox(unsigned int spaceID, const QString &path, const QString &flagList);
    CDBQuery getInboxBySpaceIDs(const QList<unsigned int> &spaceIDs, const QString &flagList,
        CDBGlobal::Limit limit, unsigned int afterID);
    // Inbox ID -> ID of the visible, untrashed folder whose path, name and
    // "/" equal the inbox path; inboxes without such a folder are left out.
    // Empty on failure.
    QHash<unsigned int, unsigned int> lookupInboxDirs(unsigned int spaceID, const QString &flagList);

    // The notification e-mails of the registration, oldest first.
    CDBQuery getAllMessagesAsc(unsigned int registrationID);
    // The notification type is the second parameter but the sixth column.
    bool insertMessage(unsigned int registrationID, unsigned int notificationType,
        unsigned int spaceID, unsigned int fileID, unsigned int versionID, unsigned int commentID,
        unsigned int type, const QString &subject, const QString &messageText,
        const QString &receivers);
    bool updateMessageReceiversByID(unsigned int messageID, const QString &receivers);
    bool deleteMessage(unsigned int messageID);

    // Persistent web-session cookies. The store keeps only a digest of each
    // cookie (the raw 32-byte SHA-256 of it), never the cookie: a copy of the
    // database must not hand out a live session. id is 0 unless exactly one
    // row was inserted.
    bool insertCookie(unsigned int registrationID, const QByteArray &cookieDigest,
        const QDateTime &createTime, unsigned int &id);
    CDBQuery getCookies(unsigned int registrationID);
    bool removeCookie(unsigned int cookieID);
    // Drops cookies created more than one calendar month before now.
    bool removeInvalidCookies();

    // ---- Packages (DBAPI_Packages.cpp) -------------------------------------

    // Reports "ok" unless zero or one row came back; the query either way.
    CDBQuery getPackageByResourceID(const QByteArray &resourceID);
    CDBQuery getPackagesWithError();
    CDBQuery getPackagesBySpaceID(unsigned int spaceID);
    // Packages whose state is older than statusUpdatedBefore and that are
    // either in a state that is cleaned by age alone (0, 1, 2, 3, 7) or are
    // uploaded or downloaded (4, 6) and were last read before
    // accessedBefore. Paged by ID.
    CDBQuery getPackagesForCleanupCheck(const QDateTime &statusUpdatedBefore,
        const QDateTime &accessedBefore, CDBGlobal::Limit limit, unsigned int lastID);
    // Size totals; the out-parameter is left alone on failure.
    bool getPackageTotal(qint64 &total);
    bool getCleanablePackageTotal(qint64 &total);
    bool getNonCleanablePackageTotal(qint64 &total);
    // Writes now as the access time unless it was written within a minute.
    bool updatePackageAccessTime(const QByteArray &resourceID);
    // Sets the status time of the packages to now, in transactions of at most
    // 1000 rows of its own; committed batches stay when a later one fails.
    bool updatePackageStatusUpdateTime(const QList<unsigned int> &ids);
    // Exactly one package must change.
    bool updatePackageStatus(
        const QByteArray &resourceID, CVersionCacheEnums::Status status, int *rowsAffected = nullptr);
    bool updatePackage(const QByteArray &resourceID, CVersionCacheEnums::Status status, qint64 size,
        int *rowsAffected = nullptr);
    // The Space's new packages become uploaded.
    bool updatePackageStatusForRestore(unsigned int spaceID, int *rowsAffected = nullptr);
    // Rows already in the error state are left alone.
    bool updatePackageErrorStatusByResourceID(
        const QByteArray &resourceID, CVersionCacheEnums::ErrorStatus errorStatus);
    bool updatePackageErrorStatusBySpaceID(unsigned int spaceID, CVersionCacheEnums::ErrorStatus errorStatus);
    bool deletePackages(unsigned int spaceID);

    // ---- Transfer queues and snapshots (DBAPI_TransferQueues.cpp) ----------

    // Snapshots (no ordering). IDs bound empty when null.
    CDBQuery getSnapshot(const QByteArray &globalID);
    CDBQuery getSnapshotByResourceID(const QByteArray &resourceID);
    // An empty set selects every phase.
    CDBQuery getSnapshotsForSpaceWithPhases(unsigned int spaceID, const QSet<CSnapshotEnums::Phase> &phases);

    // Space, type and phase lists below are written into the text; the
    // statements that carry them run plain.
    // Queued uploads (upload true) or downloads of the Spaces, by ID; an
    // empty type list takes every type. With the version count the only type
    // allowed is DB_TRANSFEROUT_BLOB (else an assertion and an inactive query
    // that never ran): one row per key with VersionCount, the number of
    // versions using the blob; blobs no version uses are left out.
    CDBQuery getAllTransferResources(const QSet<unsigned int> &spaceIDs,
        const QList<CTransferTypes::Type> &types, bool includeVersionCount, bool upload);
    // (SpaceID, ID) of the queued blob uploads with Delayed set (or clear).
    QList<QPair<unsigned int, unsigned int>> getDelayedResourceIDs(
        const QList<unsigned int> &spaceIDs, bool delayed);
    // (SpaceID, key) of the queued blobs with UserDelayed set (or clear): the
    // row ID (unsigned) for uploads, the resource ID (byte array) for any
    // other direction, which means downloads.
    QList<QPair<unsigned int, QVariant>> getUserDelayedBlobs(const QList<unsigned int> &spaceIDs,
        CTransferTypes::Direction direction, bool userDelayed);
    // The number of distinct resource IDs that live versions or snapshots not
    // being deleted of the Space still use. count is 0 unless it succeeds;
    // the set, when given, is replaced only on success.
    bool getBlobsInUse(unsigned int spaceID, unsigned int &count, QSet<QByteArray> *resourceIDs);
    // Sets (or clears) Delayed on the Spaces' blob, snapshot-blob, publish-blob
    // and publish-meta uploads; messages and deletes are never held back.
    bool delayTransferOutBlobs(const QList<unsigned int> &spaceIDs, bool delay);
    // Sets (or clears) UserDelayed on the Spaces' blob uploads or downloads.
    bool userDelayTransferBlobs(
        const QList<unsigned int> &spaceIDs, CTransferTypes::Direction direction, bool delay);
    // Both queues of the Space; the download queue only once the upload
    // queue was emptied.
    bool deleteTransferTables(unsigned int spaceID);

    // ---- Start-up data conversions (DBAPI_Conversions.cpp) -----------------

    // Data of older schema versions, rewritten once at start-up (the step
    // table lives in CDBStartupConversions). Each method runs its statements
    // on the calling thread's connection; those that change several rows do
    // so in one transaction. Pointer `ok` parameters may be null.

    // Space statistics carried over the schema upgrade: Space ID to (space
    // server flags, poll interval in milliseconds).
    using SpaceStatistics = QHash<unsigned int, QPair<unsigned int, qint64>>;

    // Held-back uploads back into tbl_transferout under their original IDs,
    // flagged Delayed.
    bool convertTransferOutDelayed();
    // Queued server deletes into tbl_transferout as blob or publish-blob deletes.
    bool convertTransferDelete();
    // Empty file global IDs become NULL.
    bool convertFileGlobalIDsToNULL();
    // Global IDs stored as text become their Latin-1 bytes; all three parts
    // in one transaction.
    bool convertStringToBlobInSpaceServerAndTransferTables();
    bool convertStringToBlobInSpaceTable();
    bool convertStringToBlobInServerTable();
    bool convertStringToBlobInTransferTables();
    bool deleteOldEntriesInNotificationMessageTable();
    // Old Space modes 0 to 3 become mode 0 with the offline-available flags
    // they stood for.
    bool convertSpaceModeAndSetOfflineAvailableFlags();
    // Marks the Space's files that have a current version in the Space
    // folder offline available.
    bool setCurrentInFSOfflineAvailable(unsigned int spaceID);
    bool convertTblReadConfirmationDB44_47();
    bool removeDuplicatesTblReadConfirmationDB44_47();
    // Blob uploads (type 1) whose global ID occurs more than once, by
    // global ID, then ID.
    CDBQuery listDuplicateBlobsInTransferOut(bool delayed);
    bool getTransferoutEntriesToFixDB33_35(
        bool delayed, QHash<unsigned int, QByteArray> &toFix, QList<unsigned int> &toDelete);
    // Keeps the lowest ID of each duplicate group with the digest of its
    // highest; deletes the others in slices of conversionDeleteSlice IDs.
    bool fixDuplicateTransferOutBlobsDB33_35(bool delayed);
    static constexpr int conversionDeleteSlice = 500;
    QList<unsigned int> getServerMessageIDsMarkedAsRead(bool *ok);
    bool markInvitationsAsReadByServerMessageIDs(const QList<unsigned int> &ids);
    // Per Space, the event of a snapshot still in phase New.
    QMap<unsigned int, QByteArray> getNewSnapshotEvents(bool &ok);
    SpaceStatistics getSpaceServerFlagsAndPollInterval(bool &ok);
    // One tbl_host row per (registration, host URL) of the servers and Spaces.
    bool createHostsFromStatistics(const SpaceStatistics &statistics);
    // Hosts used by Spaces of another registration, and hosts no Space uses.
    bool clearBrokenHostEntries();
    QMap<unsigned int, CUserProfile> getLastInsertedSpaceUserProfiles(bool *ok);
    bool updateAddressBookWithSpaceUserProfilesDB38(const QMap<unsigned int, CUserProfile> &profiles);
    // Consistency checks: the Spaces whose data is inconsistent.
    QSet<unsigned int> getSpacesWithMixedCaseFilePaths(bool *ok);
    QSet<unsigned int> findSpacesWithDuplicateGlobalIDs(bool deleteDuplicates, bool *ok);
    QSet<unsigned int> findSpacesWithDuplicateGlobalIDs(const QString &table,
        const QString &spaceIDColumn, const QString &globalIDColumn, const QString &condition,
        bool deleteDuplicates, bool *ok);
    // "PRAGMA integrity_check" found damage.
    bool shouldRecover();

public:
    // Every write goes through here (also a caller's own statement outside the
    // query families): prepared, bound, executed, and true only when SQLite
    // took the statement and it changed `expected` rows. A refusal or another
    // count logs one [Warning] line naming the statement (never its bound
    // values) and returns false; `rows` then holds what changed.
    static bool writeExpecting(const QString &statement, const QVariantList &values,
        CDBQuery::Quantifier expected, int *rows = nullptr, bool *duplicate = nullptr);

protected:
    // ---- Frame shared by every family (DBAPI.cpp) --------------------------

    // "= ?" for exactly one ID, otherwise "IN (<ids joined by ", ">)".
    static QString idClause(const QList<unsigned int> &ids);
    // Appends " AND <alias.>ID > ?", " ORDER BY <alias.>ID ASC" and " LIMIT ?"
    // as the paging rules ask; alias may be empty.
    static QString pagingClauses(
        CDBGlobal::Limit limit, unsigned int afterID, const QString &alias = QString());
    // Binds the after-ID and the limit where pagingClauses() put their
    // placeholders, from the position on; returns the next free position.
    static int bindPaging(CDBQuery &query, int position, CDBGlobal::Limit limit, unsigned int afterID);
    // A null byte array or text as an empty one, for columns that never hold NULL.
    static QVariant emptyWhenNull(const QByteArray &value);
    static QVariant emptyWhenNull(const QString &value);

    // Matching entries of tbl_file by place, shared by every file listing:
    //   folder /a/b, direct children:  "Path = ?"        bound "/a/b/"
    //   folder /a/b, any depth:        " Path GLOB ? "   bound "/a/b/*" (GLOB
    //                                  characters of the folder escaped)
    //   name filter:                   " AND  Name GLOB ? " or
    //                                  " AND  Name LIKE ? ESCAPE '^' " (by case)
    // The folder text: the path with "/" appended unless it ends in "/".
    static QString fileFolderText(const QString &path);
    // The clause on the path column (e.g. "f.Path") and its value.
    static QString filePathClause(const QString &column, bool recursive);
    static QVariant filePathValue(const QString &folderText, bool recursive);
    // " AND <clause>" on the name column and its value.
    static QString fileNameFilterClause(const QString &column, Qt::CaseSensitivity cs);
    static QVariant fileNameFilterValue(
        const QString &name, CDBGlobal::Location location, Qt::CaseSensitivity cs);

    // The clause of a version condition where the statement already joins
    // tbl_file f (" AND v.ID = f.CurrentVersionID" ...); empty for none.
    static QString versionSpaceCondition(CDBVersion::FilterCondition condition);

    // Prepares the statement, binds the values by position and executes it.
    static CDBQuery runPrepared(const QString &statement, const QVariantList &values);
    // Runs a statement that carries everything in its text.
    static CDBQuery runPlain(const QString &statement);
    // Any number of rows.
    static bool writePrepared(const QString &statement, const QVariantList &values,
        int *rows = nullptr, bool *duplicate = nullptr);
    // Counted write: at most one row.
    static bool countedWritePrepared(
        const QString &statement, const QVariantList &values, int *rows = nullptr);
    // Exactly one row: the write of a row the caller holds by its key.
    static bool writeOnePrepared(
        const QString &statement, const QVariantList &values, bool *duplicate = nullptr);
    // The first column of every row as unsigned IDs, in row order.
    static QList<unsigned int> idColumn(CDBQuery &query);
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBAPI::EventTables)
