/*
 * Builds the catalogue of tables and indexes for the SQLite database as a list of declarations,
 * which the database engine then uses to create, compare or drop objects. A single method runs
 * from top to bottom: defineTable takes the column texts and table constraints of one table, and
 * the defineIndex calls after it attach indexes by table name. The flags Current and Deprecated
 * decide whether an object should exist or go away. Retired tables stay in the list in full, next
 * to the live ones. Tables point at one another through plain number columns such as SpaceID and
 * FileID.
 */
#include "db/CreateDatabase.h"

// The declared schema. Every text below is compared with what SQLite keeps
// for the object, so declarations change only together with a schema
// version and a way to carry old rows over.
//
// createSecretColumn() marks a column whose values are secrets (keys,
// password hashes, login data, URLs with access keys, a profile holding the
// public-data secret): the database layer's failure lines never print them.

namespace {
// These names stand for the bare bool arguments of the calls below. In createColumn the nullable
// flag comes fourth and the key flag fifth, and as both are bool the compiler accepts them in the
// wrong order. An ID column passes NotNull, PrimaryKey, which is false, true; swapped, it would
// become a nullable column without a key.
constexpr bool Nullable = true;
constexpr bool NotNull = false;
// Every table below gives this flag to its ID column and to no other. A key made of several
// columns is written as a UNIQUE text in the column list instead.
constexpr bool PrimaryKey = true;
constexpr bool NoKey = false;
// Fourth argument of defineIndex, directly before the deprecated flag. Unique, Current is true,
// false; swapped, it would read false, true, a non-unique index marked as deprecated, which the
// engine drops. NotUnique, Current is false, false, so a swap there changes nothing and goes
// unnoticed.
constexpr bool Unique = true;
constexpr bool NotUnique = false;
// Deprecated objects are never created; the engine drops them where an old
// file still holds them, after their rows were carried over.
constexpr bool Deprecated = true;
// Marks an object that has to exist. To retire one, change its flag to Deprecated and keep the
// declaration: the engine learns from this list what to drop, so an object that is simply deleted
// here would stay behind in old files.
constexpr bool Current = false;
} // namespace

// Each braced list mixes createColumn results with raw constraint texts such as UNIQUE (SpaceID,
// EventMD5), and the constraints come last because SQL wants them after the columns. Reordering
// columns or changing a width, default or constraint alters the declared text and so counts as a
// schema change. No declaration names a foreign key, so SQLite will not remove or reject rows
// whose SpaceID, FileID or VersionID points nowhere; the code that deletes the parent row has to
// deal with them.
void CCreateDatabase::initDBDefinitions()
{
    // One row per schema version written; the highest ID is the version of the file.
    defineTable("tbl_control",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("DatabaseVersion", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("KernelVersion", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
        },
        Current);

    // Users known to a registration; UserRegName is binary, so its case tells users apart.
    defineTable("tbl_addressbook",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("AddressFlags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("MinimumClientVersion", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn("UserRegName", DBT_Unicode, 240, Nullable, NoKey, DBD_None),
            createColumn("RegServerName", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("RegEmail", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createSecretColumn("UserProfile", DBT_Blob, 0, Nullable, NoKey, DBD_None),
            "UNIQUE (RegistrationID, UserRegName)",
        },
        Current);

    // Members of a Space, each at most once.
    defineTable("tbl_user",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("UserSpaceID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("AddressID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("UserStatus", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("JoinTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("LeaveTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("InviteTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("KickTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("LastActiveTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("UserRights", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            "UNIQUE (UserSpaceID, AddressID)",
        },
        Current);

    // Devices of a member, each listed once per member.
    defineTable("tbl_device",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("DeviceUserID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("DeviceGlobalID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
            createColumn("DeviceStatus", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("RegServerDeviceID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("JoinTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("LeaveTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("KickTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("LastActiveTime", DBT_UDouble, 0, Nullable, NoKey, DBD_None),
            createColumn("DeviceCatagory", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("DeviceName", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("DeviceType", DBT_UnicodeCI, 120, Nullable, NoKey, DBD_None),
            "UNIQUE (DeviceUserID, DeviceGlobalID)",
        },
        Current);

    // Events fetched from a Space's server log and not yet applied, in order of arrival.
    defineTable("tbl_eventin",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("Event", DBT_Blob, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // Finds the waiting events of one Space without reading those of the others. It is not unique
    // because a Space can have many events waiting. Reading them in order of arrival still takes
    // an ORDER BY ID, as SQLite promises no row order without one.
    defineIndex("IndEventInSpaceID", "tbl_eventin", {"SpaceID"}, NotUnique, Current);

    // Events waiting to be written to the server, per Space and type.
    defineTable("tbl_eventout",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("Event", DBT_Blob, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // The column order matters: SQLite searches an index from its first column on. SpaceID = 7 AND
    // Type = 1 uses both columns and SpaceID = 7 alone uses the first, but a search for Type = 1
    // across Spaces cannot start here.
    defineIndex("IndEventOutSpaceIDType", "tbl_eventout", {"SpaceID", "Type"}, NotUnique, Current);

    // File changes the scanner found for the archiver; the digest keeps an event from being queued
    // twice.
    defineTable("tbl_eventfs",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("EventMD5", DBT_VarBinary, 32, NotNull, NoKey, DBD_None),
            createColumn("Event", DBT_Blob, 0, NotNull, NoKey, DBD_None),
            "UNIQUE (SpaceID, EventMD5)",
        },
        Current);
    // The UNIQUE constraint above already gives SQLite an index that begins with SpaceID, but it
    // sorts by digest. This one sorts by ID within the Space, so the oldest event is found without
    // a sort: with IDs 10, 14 and 20 waiting, the first entry is 10.
    defineIndex("IndEventFsSpaceIDID", "tbl_eventfs", {"SpaceID", "ID"}, NotUnique, Current);

    // Incoming events held back in groups, replayed later under their original ID.
    defineTable("tbl_eventdelayed",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("OriginalEventID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DelayGroupID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Event", DBT_Blob, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // The order here is that of the rows' own IDs, not of OriginalEventID. If original event 9 was
    // held back as row 1 and original event 5 as row 2, this index gives 9 before 5. Code that
    // needs the original order must sort by OriginalEventID.
    defineIndex(
        "IndEventDelayedSpaceIDID", "tbl_eventdelayed", {"SpaceID", "ID"}, NotUnique, Current);
    // Reaches all events of one group in a Space, for instance to replay or remove them together.
    // It cannot be unique, since a group may hold several events. DelayGroupID comes second, so a
    // search has to give the SpaceID as well.
    defineIndex("IndEventDelayedSpaceIDDelayGroupID", "tbl_eventdelayed",
        {"SpaceID", "DelayGroupID"}, NotUnique, Current);

    // Files and folders of a Space. Path and Name are case-sensitive, and any number of rows may
    // lack a GlobalID.
    defineTable("tbl_file",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("CurrentVersionID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CurrentVersionIDInFS", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreatorID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("TrasherID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("VersionNo", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Attributes", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Permissions", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DocumentMonth", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("DocumentYear", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("FSID", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("TrashTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("GlobalID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
            createColumn("Path", DBT_Text, 0, NotNull, NoKey, DBD_None),
            createColumn("Name", DBT_Text, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // Serves two kinds of lookup through its leading columns: SpaceID and Path give the contents
    // of a folder, and adding Name gives a single entry. Flags comes last, so it can be tested
    // within the index. As the index is not unique, the schema allows several rows with the same
    // Path and Name, and a lookup by name must be ready for more than one.
    defineIndex("IndFileSpaceIDPathNameFlags", "tbl_file", {"SpaceID", "Path", "Name", "Flags"},
        NotUnique, Current);
    // A unique index in SQLite treats NULLs as different from one another, which is why many rows
    // may go without a GlobalID. An empty text is an ordinary value, so a second row holding one
    // would be refused; a missing GlobalID has to be stored as NULL. The uniqueness covers all
    // Spaces together, as SpaceID is not part of the key.
    defineIndex("IndFileGlobalID", "tbl_file", {"GlobalID"}, Unique, Current);
    // Leads from a version back to the file that has it as its current one. CurrentVersionID has a
    // zero default, so many rows can share that value, and a unique index would reject the second
    // of them.
    defineIndex(
        "IndCurrentVersionIDFlags", "tbl_file", {"CurrentVersionID", "Flags"}, NotUnique, Current);
    // Suited to a fixed SpaceID with a range of VersionNo, such as SpaceID = 4 AND VersionNo >
    // 100. After a range on VersionNo, SQLite can use Flags only to filter the entries it passes,
    // not to narrow the search further.
    defineIndex("IndFileSpaceIDVersionNoFlags", "tbl_file", {"SpaceID", "VersionNo", "Flags"},
        NotUnique, Current);

    // Invitations received from the registration server.
    defineTable("tbl_invitation",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("ServerMessageID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DataRetentionPeriod", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DataRetentionType", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DefaultJoinMode", DBT_Int, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("MessageText", DBT_MediumTextCI, 0, NotNull, NoKey, DBD_None),
        },
        Current);

    // Notification e-mails waiting to be sent through the registration server.
    defineTable("tbl_notificationmessage",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("FileID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("VersionID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("CommentID", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("NotificationType", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Subject", DBT_UnicodeCI, 240, NotNull, NoKey, DBD_None),
            createColumn("MessageText", DBT_MediumTextCI, 0, Nullable, NoKey, DBD_None),
            createColumn("Receivers", DBT_MediumTextCI, 0, NotNull, NoKey, DBD_None),
        },
        Current);

    // Server (depot) records a registration may create Spaces on.
    defineTable("tbl_server",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("ServerName", DBT_UnicodeCI, 260, NotNull, NoKey, DBD_None),
            createColumn("ServerGlobalID", DBT_Latin1, 32, NotNull, NoKey, DBD_None),
            createColumn("ServerOwnerName", DBT_Unicode, 240, Nullable, NoKey, DBD_None),
            createSecretColumn("ServerURL", DBT_VarBinary, 1024, NotNull, NoKey, DBD_None),
            createColumn("CreationTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("RepositoryID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("ContractNumber", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("PublicKeyID", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("ServerFlags", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("LogPageSize", DBT_UInt, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // The key leaves out RegistrationID, so a server has one row in the whole file, whichever
    // registration it belongs to. Inserting the same ServerGlobalID for a second registration
    // fails instead of adding a row.
    defineIndex("IndServerServerGlobalID", "tbl_server", {"ServerGlobalID"}, Unique, Current);

    // One row per Space.
    defineTable("tbl_space",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("HostID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Phase", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Mode", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("LocalUser", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("LocalDevice", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("SpaceCreator", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("SpaceOwner", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("TransferEnabled", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("ServerVersionCount", DBT_UInt, 0, NotNull, NoKey, DBD_UIntMax),
            createColumn("ArchiveVersionCount", DBT_UInt, 0, NotNull, NoKey, DBD_UIntMax),
            createColumn("LogPageSize", DBT_UInt, 0, Nullable, NoKey, DBD_None),
            createColumn("ScanMode", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ScanOptions", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("TrashExpiry", DBT_Int, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DataRetentionPeriod", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DataRetentionType", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ReadConfirmationMode", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DefaultJoinMode", DBT_Int, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("DownloadNetworkConnection", DBT_UInt, 0, NotNull, NoKey, DBD_1024),
            createColumn("CreationTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn(
                "PointInTimeSnapshotCreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn(
                "PointInTimeSnapshotModifyTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("ReadConfirmationStartTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("RecentActivityTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("LastViewTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("ReadConfirmationMaxAge", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("LastReadConfirmationRemoteID", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("LastServerChangeRemoteID", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("RestoreID", DBT_UInt64, 0, NotNull, NoKey, DBD_One),
            createColumn("PointInTimeSnapshotID", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ScanInterval", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("GlobalID", DBT_Latin1, 32, NotNull, NoKey, DBD_None),
            createColumn("DepotGlobalID", DBT_Latin1, 32, Nullable, NoKey, DBD_None),
            createColumn("LogPosition", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn("SnapshotLogPosition", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn(
                "PointInTimeRecoveryLogPosition", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn("PointInTimeRecoverySnapshotLogPosition", DBT_Latin1, 240, Nullable, NoKey,
                DBD_None),
            createColumn("BlobCleanupLogPosition", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn(
                "BlobCleanupSnapshotLogPosition", DBT_Latin1, 240, Nullable, NoKey, DBD_None),
            createColumn("OriginalName", DBT_Unicode, 260, NotNull, NoKey, DBD_None),
            createColumn("SpaceRoot", DBT_Unicode, 260, Nullable, NoKey, DBD_None),
            createColumn("PreviousSpaceRoot", DBT_Unicode, 260, Nullable, NoKey, DBD_None),
            createColumn("BackupSpaceRoot", DBT_Unicode, 260, Nullable, NoKey, DBD_None),
            createSecretColumn("SpaceKey", DBT_VarBinary, 512, NotNull, NoKey, DBD_None),
            createSecretColumn("URL", DBT_VarBinary, 1024, NotNull, NoKey, DBD_None),
            "UNIQUE (GlobalID)",
        },
        Current);

    // Named values of a Space; names compare without case, and one name may occur several times.
    defineTable("tbl_spacemeta",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("SpaceMetaName", DBT_Latin1CI, 1024, NotNull, NoKey, DBD_None),
            createColumn("SpaceMetaValue", DBT_MediumTextCI, 0, Nullable, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
        },
        Current);
    // Narrows a search to one Space; the name is then compared row by row, which suits a small
    // number of values per Space. As nothing makes SpaceID and SpaceMetaName unique together, an
    // insert with an existing name adds a second row and does not replace the first.
    defineIndex("IndSpaceMetaSpaceID", "tbl_spacemeta", {"SpaceID"}, NotUnique, Current);

    // Former queue of incoming messages; its rows have moved to the event tables.
    defineTable("tbl_transferin",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("LogPosition", DBT_Latin1, 240, NotNull, NoKey, DBD_None),
            "UNIQUE (GlobalID, SpaceID)",
        },
        Deprecated);

    // Uploads and server-side deletes waiting to be done.
    defineTable("tbl_transferout",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Size", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("BlobMD5", DBT_VarBinary, 32, NotNull, NoKey, DBD_None),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Event", DBT_Blob, 0, Nullable, NoKey, DBD_None),
        },
        Current);
    // Flags stands before Type here, so a search by SpaceID and Flags, with or without Type, can
    // use the leading columns. A search by SpaceID and Type alone narrows by Space and then
    // filters the rest.
    defineIndex("IndTransferOutSpaceIDFlagsType", "tbl_transferout", {"SpaceID", "Flags", "Type"},
        NotUnique, Current);
    // Finds queued work by its GlobalID without knowing the Space. The schema allows the same
    // GlobalID more than once, as with an upload and a later delete, so code that removes or
    // updates by GlobalID may touch several rows.
    defineIndex("IndTransferOutGlobalID", "tbl_transferout", {"GlobalID"}, NotUnique, Current);

    // Former queue of held-back uploads; its rows have returned to tbl_transferout.
    defineTable("tbl_transferoutdelayed",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("OriginalID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("BlobMD5", DBT_VarBinary, 32, NotNull, NoKey, DBD_None),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Event", DBT_Blob, 0, Nullable, NoKey, DBD_None),
        },
        Deprecated);
    // An index must carry the same flag as its table. With Current here, the engine would be asked
    // for an index on a table it never creates, and SQLite refuses an index on a table that does
    // not exist.
    defineIndex("IndTransferOutDelayedSpaceIDID", "tbl_transferoutdelayed", {"SpaceID", "ID"},
        NotUnique, Deprecated);
    // SQLite removes the indexes of a table together with the table. The entry therefore has to
    // tolerate both states, an old file that still holds the index and one where it went with its
    // table.
    defineIndex("IndTransferOutDelayedGlobalID", "tbl_transferoutdelayed", {"GlobalID"}, NotUnique,
        Deprecated);

    // Former queue of server-side deletes; its rows have become tbl_transferout rows.
    defineTable("tbl_transferdelete",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("ResourceID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Event", DBT_Blob, 0, Nullable, NoKey, DBD_None),
        },
        Deprecated);
    // Its columns match those of the other retired queue index on SpaceID and ID. The declaration
    // describes what an old file may hold, so there is no use in tuning it; its name has to stay
    // as it is, since SQLite drops an index by name.
    defineIndex("IndTransferDeleteSpaceIDID", "tbl_transferdelete", {"SpaceID", "ID"}, NotUnique,
        Deprecated);
    // The name begins with IndTransferOut, yet the index belongs to tbl_transferdelete. Index
    // names share one namespace in a SQLite database, so a new index on tbl_transferout must not
    // take this name: it could clash with the old one, and the name would be listed here both as
    // current and as deprecated.
    defineIndex(
        "IndTransferOutResourceID", "tbl_transferdelete", {"ResourceID"}, NotUnique, Deprecated);

    // Blobs waiting to be downloaded, each once per Space.
    defineTable("tbl_transferload",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("Size", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("ResourceID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            "UNIQUE (SpaceID, ResourceID)",
        },
        Current);
    // Type comes before Flags, the reverse of the index on tbl_transferout, so a search by SpaceID
    // and Type works here without naming the Flags. The UNIQUE constraint above serves the other
    // lookup, whether a given resource is already waiting in a Space.
    defineIndex("IndTransferLoadSpaceIDTypeFlags", "tbl_transferload", {"SpaceID", "Type", "Flags"},
        NotUnique, Current);

    // Versions of files. Only versions that were opened enter the partial OpenTime index.
    defineTable("tbl_version",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("FileID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("ParentVersionID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ResolvingVersionID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreatorID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleterID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleteTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("ArchiveTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("AddedToSpaceTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("OpenTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("Size", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("VersionNo", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Fingerprint", DBT_VarBinary, 32, Nullable, NoKey, DBD_None),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("ResourceID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
        },
        Current);
    // Gives the versions of one file within its Space, with Flags at hand to filter them without
    // reading the rows. The first column alone also serves work on all versions of a Space.
    defineIndex("IndVersionSpaceIDFileIDFlags", "tbl_version", {"SpaceID", "FileID", "Flags"},
        NotUnique, Current);
    // Lets SQLite find the highest VersionNo of a file at the end of that file's entries: with
    // numbers 1, 2 and 5 it reads 5 directly. It is not unique, as VersionNo has a zero default
    // and versions of one file may share a number. SpaceID is left out because a file ID is
    // already unique in tbl_file.
    defineIndex(
        "IndVersionFileIDVersionNo", "tbl_version", {"FileID", "VersionNo"}, NotUnique, Current);
    // A version's GlobalID is NOT NULL, unlike that of a file, so a version row cannot be stored
    // before it has one. The value must be unique across all Spaces in this file; adding the same
    // version twice fails on this index.
    defineIndex("IndVersionGlobalID", "tbl_version", {"GlobalID"}, Unique, Current);
    // Several versions may refer to the same resource, so this index is not unique. Before a
    // resource is given up, a lookup here shows whether another version still uses it. Versions
    // without a resource hold NULL, which a comparison with = never matches.
    defineIndex("IndVersionResourceID", "tbl_version", {"ResourceID"}, NotUnique, Current);
    // The WHERE text limits the index to rows that meet it: of two versions with OpenTime 0.0 and
    // 45000.5, only the second has an entry. Setting OpenTime on first opening adds the entry.
    // SQLite uses a partial index only where the query's own condition implies this one, so a
    // query for recently opened versions should state OpenTime > 0.0 too. The WHERE text is part
    // of the declaration, and changing it is a schema change.
    defineIndex("IndVersionSpaceIDOpenTime", "tbl_version", {"SpaceID", "OpenTime"}, NotUnique,
        Current, "WHERE OpenTime > 0.0");

    // Blob packages of the local version archive, one per resource.
    defineTable("tbl_package",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("ResourceID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Status", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("StatusUpdateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("AccessTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("Size", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("ErrorStatus", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            "UNIQUE (ResourceID)",
        },
        Current);
    // Needed beside the UNIQUE constraint, whose index starts with ResourceID and is no help in
    // finding all packages of a Space. That constraint covers the whole file, so two Spaces cannot
    // both have a package row for the same ResourceID.
    defineIndex("IndPackageSpaceID", "tbl_package", {"SpaceID"}, NotUnique, Current);

    // Comments on versions; current while DeleterID is 0.
    defineTable("tbl_comment",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("FileID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("VersionID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("CreatorID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleterID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleteTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Comment", DBT_MediumTextCI, 0, Nullable, NoKey, DBD_None),
        },
        Current);
    // Refuses a comment that arrives a second time, whichever Space it is stored under. A deleted
    // comment keeps its GlobalID as long as its row exists, so the value cannot be reused by a new
    // row.
    defineIndex("IndCommentGlobalID", "tbl_comment", {"GlobalID"}, Unique, Current);
    // Collects the comments of a file over all its versions. VersionID is not part of the index,
    // so comments on one version are found through the file and then filtered. The entries include
    // deleted comments, so a query for current ones must also test DeleterID.
    defineIndex(
        "IndCommentSpaceIDFileID", "tbl_comment", {"SpaceID", "FileID"}, NotUnique, Current);

    // Publications of versions.
    defineTable("tbl_publishedversion",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("FileID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("VersionID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("PublisherID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("PublishFlags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DeleterID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("PublishTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("ExpiryTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("DeleteTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createSecretColumn("Key", DBT_VarBinary, 512, Nullable, NoKey, DBD_None),
            createSecretColumn("ShortUrlPath", DBT_VarBinary, 1024, Nullable, NoKey, DBD_None),
            createColumn("PublishName", DBT_TextCI, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // A version may be published more than once, so a lookup by VersionID can return several rows.
    // Expired and deleted publications are indexed as well; the query has to check ExpiryTime and
    // DeleteTime or DeleterID itself.
    defineIndex("IndPublishVersionID", "tbl_publishedversion", {"VersionID"}, NotUnique, Current);
    // Answers which versions of a file were published without first listing the versions. With
    // SpaceID alone it also reaches all publications of a Space.
    defineIndex("IndPublishSpaceIDFileID", "tbl_publishedversion", {"SpaceID", "FileID"}, NotUnique,
        Current);

    // Messages still to be sent to the registration server, taken in ID order.
    defineTable("tbl_regservermessage",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("MessageType", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("MessageText", DBT_Blob, 0, NotNull, NoKey, DBD_None),
        },
        Current);

    // Registrations (logins) of the local user.
    defineTable("tbl_registration",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("UserRegName", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("RegEmail", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createColumn("Current", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createSecretColumn("LoginData", DBT_Blob, 0, NotNull, NoKey, DBD_None),
            createColumn("RegServerList", DBT_Blob, 0, NotNull, NoKey, DBD_None),
            createSecretColumn("RegRepoData", DBT_Blob, 0, Nullable, NoKey, DBD_None),
            createSecretColumn("SuperPinData", DBT_Blob, 0, Nullable, NoKey, DBD_None),
        },
        Current);

    // Snapshots of a Space; a GlobalID is unique within its Space only.
    defineTable("tbl_snapshot",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DatabaseVersion", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("SnapshotPhase", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Size", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleteTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("Fingerprint", DBT_VarBinary, 32, Nullable, NoKey, DBD_None),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("ResourceID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
            createColumn("CreatorGlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("DeleterGlobalID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
            createColumn("KernelVersion", DBT_Latin1, 240, NotNull, NoKey, DBD_None),
            createColumn("SpaceLogPosition", DBT_Latin1, 240, NotNull, NoKey, DBD_None),
            "UNIQUE (GlobalID, SpaceID)",
        },
        Current);

    // The activity log; the date is a Julian day, the time ms since midnight.
    defineTable("tbl_log",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("UserID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DeviceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("AddressID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Date", DBT_Int64, 0, NotNull, NoKey, DBD_None),
            createColumn("Time", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("ParentLogID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("RemoteID", DBT_UInt64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DetailID1", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DetailID2", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DetailID3", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DetailID4", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
        },
        Current);
    // The log has many indexes, and an insert has to update each one, so a further index slows
    // every log write. This one serves the view of a single Space, with Flags to narrow the
    // entries.
    defineIndex("IndLogSpaceIDFlags", "tbl_log", {"SpaceID", "Flags"}, NotUnique, Current);
    // UserID here is searched without a SpaceID, so entries of one user are found directly and not
    // through the Space index.
    defineIndex("IndLogUserID", "tbl_log", {"UserID"}, NotUnique, Current);
    // A search by AddressID can span Spaces: tbl_user ties one AddressID to several Spaces, with a
    // row of its own for each.
    defineIndex("IndLogAddressID", "tbl_log", {"AddressID"}, NotUnique, Current);
    // Date holds whole days, so a period is a range of integers: the seven days from day d are
    // Date BETWEEN d AND d + 6. Entries within a day need Time as a second sort key, where half
    // past one in the afternoon is 13.5 * 3600000 = 48600000.
    defineIndex("IndLogDate", "tbl_log", {"Date"}, NotUnique, Current);
    // Finds the entries that belong to a parent entry. Those without a parent share the zero
    // default, so a search for 0 returns a large part of the log and gains little from the index.
    defineIndex("IndLogParentLogID", "tbl_log", {"ParentLogID"}, NotUnique, Current);
    // Matches a local entry with its remote ID. It cannot be unique because all entries without a
    // remote ID hold the zero default; code that must not store a remote entry twice has to look
    // it up first.
    defineIndex("IndLogRemoteLogID", "tbl_log", {"RemoteID"}, NotUnique, Current);
    // Filters by kind of entry across all Spaces. For one type within one Space, SQLite has to
    // choose between this index and the one on SpaceID and Flags and test the other condition on
    // the rows.
    defineIndex("IndLogType", "tbl_log", {"Type"}, NotUnique, Current);

    // Detail texts of log entries, stored once per Space and found by their hash.
    defineTable("tbl_logdetail",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DetailHash", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Detail", DBT_TextCI, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // Indexing the number is cheaper than indexing the long text. Different texts can share a
    // hash, so the index must not be unique, and a match on the hash alone proves nothing: if two
    // texts both hash to 77, the lookup gets two rows and has to compare Detail to pick the right
    // one.
    defineIndex("IndLogDetailSpaceIDDetailHash", "tbl_logdetail", {"SpaceID", "DetailHash"},
        NotUnique, Current);

    // Typed values of log entries.
    defineTable("tbl_logmeta",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("LogID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Type", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Value", DBT_UInt, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // Fetches the values of one log entry. An entry may have several, even of the same Type,
    // because the schema sets no unique key on LogID and Type.
    defineIndex("IndLogMetaLogID", "tbl_logmeta", {"LogID"}, NotUnique, Current);
    // Reaches values of one Type across the log of a Space. SpaceID is stored in this table as
    // well as in tbl_log so that this search needs no join; both copies must be written with the
    // same value.
    defineIndex("IndLogMetaSpaceIDType", "tbl_logmeta", {"SpaceID", "Type"}, NotUnique, Current);

    // Cookies of persistent web sessions, kept for a month. Key holds a digest of the cookie, never
    // the cookie itself: a copy of this file must not hand out a live credential.
    defineTable("tbl_cookie",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createSecretColumn("Key", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            "UNIQUE (Key)",
        },
        Current);

    // Upload inboxes of Space folders.
    defineTable("tbl_inbox",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreatorID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleterID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("MaxFileCount", DBT_UInt, 0, NotNull, NoKey, DBD_UIntMax),
            createColumn("MaxFileCountInterval", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("UploadCount", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("LastResetDate", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("MaxFileSize", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("MaxSize", DBT_Int64, 0, NotNull, NoKey, DBD_MinusOne),
            createColumn("UploadSize", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("CreateTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("DeleteTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createColumn("ExpiryTime", DBT_UDouble, 0, NotNull, NoKey, DBD_ZeroReal),
            createSecretColumn("PasswordHash", DBT_VarBinary, 32, Nullable, NoKey, DBD_None),
            createColumn("GlobalID", DBT_Latin1, 40, NotNull, NoKey, DBD_None),
            createColumn("Path", DBT_Text, 0, NotNull, NoKey, DBD_None),
            createColumn("Description", DBT_MediumTextCI, 0, Nullable, NoKey, DBD_None),
        },
        Current);
    // Unlike the GlobalID indexes of files, versions and comments, this one is not unique. The
    // database accepts a second inbox with the same GlobalID, so any check for duplicates belongs
    // in the code that inserts.
    defineIndex("IndInboxGlobalID", "tbl_inbox", {"GlobalID"}, NotUnique, Current);
    // Finds the inboxes of one folder. Path has the same case-sensitive type as in tbl_file, so a
    // path taken from there must be passed on with its case unchanged: /Docs and /docs are two
    // folders. More than one inbox per folder is allowed.
    defineIndex(
        "IndInboxSpaceIDPathFlags", "tbl_inbox", {"SpaceID", "Path", "Flags"}, NotUnique, Current);

    // Read confirmations; a query names IndReadConfirmationUserID, so that index name is fixed.
    defineTable("tbl_readconfirmation",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("SpaceID", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createColumn("FileID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("VersionID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("UserID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("RemoteID", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ConfirmationTime", DBT_UDouble, 0, NotNull, NoKey, DBD_None),
            createColumn("VersionGlobalID", DBT_Latin1, 40, Nullable, NoKey, DBD_None),
            createColumn("UserRegName", DBT_Unicode, 240, Nullable, NoKey, DBD_None),
        },
        Current);
    // Gives the confirmations for a file over all its versions. FileID has a zero default, so rows
    // not yet tied to a local file gather under 0 within their Space.
    defineIndex("IndReadConfirmationSpaceIDFileID", "tbl_readconfirmation", {"SpaceID", "FileID"},
        NotUnique, Current);
    // SQLite lets a query name an index through INDEXED BY, and such a statement fails to prepare
    // when the index is missing. Renaming or retiring this one would therefore break that query
    // outright and not merely slow it down.
    defineIndex(
        "IndReadConfirmationUserID", "tbl_readconfirmation", {"UserID"}, NotUnique, Current);
    // Serves lookups for a single version, where neither SpaceID nor FileID has to be known. Rows
    // without a local version share the zero default, so the index cannot be unique.
    defineIndex(
        "IndReadConfirmationVersionID", "tbl_readconfirmation", {"VersionID"}, NotUnique, Current);
    // RemoteID is DBT_UInt here but DBT_UInt64 in tbl_log and in the LastReadConfirmationRemoteID
    // of tbl_space, so keep the types in mind when values move between these tables. Rows without
    // a remote ID all hold zero.
    defineIndex(
        "IndReadConfirmationRemoteID", "tbl_readconfirmation", {"RemoteID"}, NotUnique, Current);
    // Allows one confirmation per version and user, but only where both columns are filled. SQLite
    // counts NULLs as different, so two rows with the same VersionGlobalID and a NULL UserRegName
    // are both accepted, while a second row with the same version and the name ann is refused.
    // UserRegName is case-sensitive, so Ann and ann count as two users.
    defineIndex("IndReadConfirmationVersionGlobalIDUserRegName", "tbl_readconfirmation",
        {"VersionGlobalID", "UserRegName"}, Unique, Current);

    // Host Servers with the parameters they gave for their Spaces.
    defineTable("tbl_host",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("RegistrationID", DBT_UInt, 0, NotNull, NoKey, DBD_One),
            createColumn("Flags", DBT_UInt, 0, NotNull, NoKey, DBD_Zero),
            createColumn("PollFrequency", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("StatisticFactor", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("SnapshotThreshold", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DefaultReadConfirmationMaxAge", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("DefaultSoftLockMaxAge", DBT_Int64, 0, NotNull, NoKey, DBD_Zero),
            createColumn("ServerVersion", DBT_Latin1, 32, Nullable, NoKey, DBD_None),
            createColumn("HostName", DBT_UnicodeCI, 240, Nullable, NoKey, DBD_None),
            createSecretColumn("URL", DBT_VarBinary, 1024, NotNull, NoKey, DBD_None),
        },
        Current);

    // Asymmetric keys, one per identifier and version; identifiers compare without case.
    defineTable("tbl_hvpgkey",
        {
            createColumn("ID", DBT_UInt, 0, NotNull, PrimaryKey, DBD_None),
            createColumn("Device", DBT_TextCI, 100, NotNull, NoKey, DBD_None),
            createColumn("Version", DBT_UInt, 0, NotNull, NoKey, DBD_None),
            createSecretColumn("Data", DBT_Blob, 0, NotNull, NoKey, DBD_None),
        },
        Current);
    // Enforces one key per identifier and version. Device ignores case, so with Version 1 the
    // identifiers KeyA and keya clash, while KeyA may appear again with Version 2. Version is the
    // leading column: a search should give both values, as a search by Device alone cannot start
    // at the front of this index.
    defineIndex("IndHVPGVersionDevice", "tbl_hvpgkey", {"Version", "Device"}, Unique, Current);
}
