/*
 * Answers which log types belong to a category or have a searchable text in a given detail slot,
 * and the reverse questions for a single type. The first kind of look-up returns references to
 * static lists over the constant arrays; the reverse kind compares the type's numeric value with
 * ranges. The two directions share no data, so a new or renumbered type has to be considered in
 * both. The CDBLogTypeList methods at the end walk such an array to search it or to copy it into a
 * Qt container.
 */
#include "db/DBLogType.h"

// The lists are constant arrays, so the lists over them are made at build
// time and the look-ups hand out the very same objects.
namespace {


// Backs LC_ConflictsAndErrors. The "Resolved" types stand beside the conflicts they end, so a view
// filtered by this list shows both. Types may recur in other categories: LT_InvitationFailed is
// also in the invitation list, and the file name, file path and version conflicts are also in the
// file list.
constexpr CDBLogType::LogType logTypeArrayConflictAndError[] = {
    CDBLogType::LT_ServerAccessFailedToSend, CDBLogType::LT_InvitationFailed,
    CDBLogType::LT_FileNameConflict, CDBLogType::LT_FileNameConflictResolved,
    CDBLogType::LT_FilePathInvalid, CDBLogType::LT_FilePathInvalidResolved,
    CDBLogType::LT_VersionConflict, CDBLogType::LT_VersionConflictResolved,
    CDBLogType::LT_EmailNotificationFailedToSend, CDBLogType::LT_WorkingDirFull,
    CDBLogType::LT_RunningOutOfDiskSpace, CDBLogType::LT_NoDiskFreeSpace,
    CDBLogType::LT_TemporaryError, CDBLogType::LT_DailyEmailQuotaExceeded,
    CDBLogType::LT_SpaceRecoveryRequired, CDBLogType::LT_ActivityAutoExportFailed,
    CDBLogType::LT_ReadConfirmationAutoExportFailed,
};
// Backs LC_InvitationsAndMembers: joining, leaving, rights and profile changes together with the
// course of an invitation. The server access types are not part of it.
constexpr CDBLogType::LogType logTypeArrayInvitationAndMember[] = {
    CDBLogType::LT_UserInvited, CDBLogType::LT_UserJoined, CDBLogType::LT_UserLeft,
    CDBLogType::LT_UserKicked, CDBLogType::LT_UserRightsChanged,
    CDBLogType::LT_UserProfileUserNameChanged, CDBLogType::LT_UserProfileEmailChanged,
    CDBLogType::LT_UserProfilePhoneChanged, CDBLogType::LT_UserProfileMobileChanged,
    CDBLogType::LT_UserProfileNotesChanged, CDBLogType::LT_UserProfilePictureChanged,
    CDBLogType::LT_UserProfileInitialsChanged, CDBLogType::LT_UserRegEmailChanged,
    CDBLogType::LT_InvitationSent, CDBLogType::LT_InvitationFailed,
    CDBLogType::LT_InvitationDeclined, CDBLogType::LT_InvitationReceived,
};
// Backs LC_FilesAndVersions. Folders count as files here, and two settings that concern stored
// versions and the trash, LT_SpaceMaxVersionsOnServerChanged and LT_AutomaticTrashCleanupChanged,
// are included as well.
constexpr CDBLogType::LogType logTypeArrayFileAndVersion[] = {
    CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed, CDBLogType::LT_FileMoved,
    CDBLogType::LT_FileTrashed, CDBLogType::LT_FileUntrashed, CDBLogType::LT_FileDeleted,
    CDBLogType::LT_FileChanged, CDBLogType::LT_FileCurrentVersionChanged,
    CDBLogType::LT_FolderAdded, CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved,
    CDBLogType::LT_FolderTrashed, CDBLogType::LT_FolderUntrashed, CDBLogType::LT_FolderDeleted,
    CDBLogType::LT_FileNameConflict, CDBLogType::LT_FileNameConflictResolved,
    CDBLogType::LT_FilePathInvalid, CDBLogType::LT_FilePathInvalidResolved,
    CDBLogType::LT_VersionAdded, CDBLogType::LT_VersionDeleted, CDBLogType::LT_VersionPublished,
    CDBLogType::LT_VersionUnpublished, CDBLogType::LT_VersionPublishMetaChanged,
    CDBLogType::LT_VersionExpired, CDBLogType::LT_VersionConflict,
    CDBLogType::LT_VersionConflictResolved, CDBLogType::LT_VersionExported,
    CDBLogType::LT_AutomaticTrashCleanupChanged, CDBLogType::LT_SpaceMaxVersionsOnServerChanged,
    CDBLogType::LT_FileDocumentDateChanged, CDBLogType::LT_FileDeleteBlockerChanged,
};
// Backs LC_Comments, covering comments on files and on the Space alike; logTypeArrayNonFile takes
// only the Space ones.
constexpr CDBLogType::LogType logTypeArrayComment[] = {
    CDBLogType::LT_CommentCreated, CDBLogType::LT_CommentDeleted,
    CDBLogType::LT_SpaceCommentCreated, CDBLogType::LT_SpaceCommentDeleted,
};
// Backs LC_PublishedFiles. The three version types are also in the file list, whereas the three
// inbox types are in no other category list.
constexpr CDBLogType::LogType logTypeArrayPublish[] = {
    CDBLogType::LT_VersionPublished, CDBLogType::LT_VersionUnpublished,
    CDBLogType::LT_VersionPublishMetaChanged, CDBLogType::LT_InboxCreated,
    CDBLogType::LT_InboxDeleted, CDBLogType::LT_InboxChanged,
};
// Contains every type of the five category lists, plus types that are in none of them, such as
// LT_WebAccessChanged and LT_SnapshotRestored. Joining the category lists would therefore not give
// this list. LT_FolderChanged is absent; it stands in logTypeArrayExclude.
constexpr CDBLogType::LogType logTypeArrayAll[] = {
    CDBLogType::LT_UserInvited, CDBLogType::LT_UserJoined, CDBLogType::LT_UserLeft,
    CDBLogType::LT_UserKicked, CDBLogType::LT_UserRightsChanged,
    CDBLogType::LT_UserProfileUserNameChanged, CDBLogType::LT_UserProfileEmailChanged,
    CDBLogType::LT_UserProfilePhoneChanged, CDBLogType::LT_UserProfileMobileChanged,
    CDBLogType::LT_UserProfileNotesChanged, CDBLogType::LT_UserProfilePictureChanged,
    CDBLogType::LT_UserProfileInitialsChanged, CDBLogType::LT_UserRegEmailChanged,
    CDBLogType::LT_SpaceMaxVersionsOnServerChanged, CDBLogType::LT_SpaceMetaDataChanged,
    CDBLogType::LT_SpaceMetaDataDeleted, CDBLogType::LT_SpaceDeletedOnServer,
    CDBLogType::LT_ServerAccessSent, CDBLogType::LT_ServerAccessFailedToSend,
    CDBLogType::LT_ServerAccessReceived, CDBLogType::LT_ServerAccessDeleted,
    CDBLogType::LT_InvitationSent, CDBLogType::LT_InvitationFailed,
    CDBLogType::LT_InvitationDeclined, CDBLogType::LT_InvitationReceived,
    CDBLogType::LT_CommentCreated, CDBLogType::LT_CommentDeleted,
    CDBLogType::LT_SpaceCommentCreated, CDBLogType::LT_SpaceCommentDeleted,
    CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed, CDBLogType::LT_FileMoved,
    CDBLogType::LT_FileTrashed, CDBLogType::LT_FileUntrashed, CDBLogType::LT_FileDeleted,
    CDBLogType::LT_FileChanged, CDBLogType::LT_FileCurrentVersionChanged,
    CDBLogType::LT_FolderAdded, CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved,
    CDBLogType::LT_FolderTrashed, CDBLogType::LT_FolderUntrashed, CDBLogType::LT_FolderDeleted,
    CDBLogType::LT_FileNameConflict, CDBLogType::LT_FileNameConflictResolved,
    CDBLogType::LT_FilePathInvalid, CDBLogType::LT_FilePathInvalidResolved,
    CDBLogType::LT_VersionAdded, CDBLogType::LT_VersionDeleted, CDBLogType::LT_VersionPublished,
    CDBLogType::LT_VersionUnpublished, CDBLogType::LT_VersionPublishMetaChanged,
    CDBLogType::LT_VersionExpired, CDBLogType::LT_VersionConflict,
    CDBLogType::LT_VersionConflictResolved, CDBLogType::LT_VersionExported,
    CDBLogType::LT_EmailNotificationSent, CDBLogType::LT_EmailNotificationFailedToSend,
    CDBLogType::LT_WorkingDirFull, CDBLogType::LT_RunningOutOfDiskSpace,
    CDBLogType::LT_NoDiskFreeSpace, CDBLogType::LT_AutomaticTrashCleanupChanged,
    CDBLogType::LT_TemporaryError, CDBLogType::LT_DailyEmailQuotaExceeded,
    CDBLogType::LT_InboxCreated, CDBLogType::LT_InboxDeleted, CDBLogType::LT_InboxChanged,
    CDBLogType::LT_WebAccessChanged, CDBLogType::LT_SpaceRecoveryRequired,
    CDBLogType::LT_ActivityAutoExportFailed, CDBLogType::LT_ReadConfirmationAutoExportFailed,
    CDBLogType::LT_DataRetentionChanged, CDBLogType::LT_FileDocumentDateChanged,
    CDBLogType::LT_FileDeleteBlockerChanged, CDBLogType::LT_MetaOptionsChanged,
    CDBLogType::LT_SnapshotRestored, CDBLogType::LT_SnapshotOptionsChanged,
    CDBLogType::LT_SnapshotDeleted, CDBLogType::LT_SpaceBlobsCleanedUp,
    CDBLogType::LT_SpaceUnDeletedOnServer, CDBLogType::LT_DefaultJoinModeChanged,
};
// A subset of logTypeArrayAll without the types about a single file or version. Folder types stay
// in, which is why this is not simply the complement of logTypeArrayFileAndVersion.
// LT_SpaceCommentCreated and LT_SpaceCommentDeleted are in, LT_CommentCreated and
// LT_CommentDeleted are not.
constexpr CDBLogType::LogType logTypeArrayNonFile[] = {
    CDBLogType::LT_UserInvited, CDBLogType::LT_UserJoined, CDBLogType::LT_UserLeft,
    CDBLogType::LT_UserKicked, CDBLogType::LT_UserRightsChanged,
    CDBLogType::LT_UserProfileUserNameChanged, CDBLogType::LT_UserProfileEmailChanged,
    CDBLogType::LT_UserProfilePhoneChanged, CDBLogType::LT_UserProfileMobileChanged,
    CDBLogType::LT_UserProfileNotesChanged, CDBLogType::LT_UserProfilePictureChanged,
    CDBLogType::LT_UserProfileInitialsChanged, CDBLogType::LT_UserRegEmailChanged,
    CDBLogType::LT_SpaceMaxVersionsOnServerChanged, CDBLogType::LT_SpaceMetaDataChanged,
    CDBLogType::LT_SpaceMetaDataDeleted, CDBLogType::LT_SpaceDeletedOnServer,
    CDBLogType::LT_ServerAccessSent, CDBLogType::LT_ServerAccessFailedToSend,
    CDBLogType::LT_ServerAccessReceived, CDBLogType::LT_ServerAccessDeleted,
    CDBLogType::LT_InvitationSent, CDBLogType::LT_InvitationFailed,
    CDBLogType::LT_InvitationDeclined, CDBLogType::LT_InvitationReceived,
    CDBLogType::LT_SpaceCommentCreated, CDBLogType::LT_SpaceCommentDeleted,
    CDBLogType::LT_FolderAdded, CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved,
    CDBLogType::LT_FolderTrashed, CDBLogType::LT_FolderUntrashed, CDBLogType::LT_FolderDeleted,
    CDBLogType::LT_EmailNotificationSent, CDBLogType::LT_EmailNotificationFailedToSend,
    CDBLogType::LT_WorkingDirFull, CDBLogType::LT_RunningOutOfDiskSpace,
    CDBLogType::LT_NoDiskFreeSpace, CDBLogType::LT_TemporaryError,
    CDBLogType::LT_DailyEmailQuotaExceeded, CDBLogType::LT_InboxCreated,
    CDBLogType::LT_InboxDeleted, CDBLogType::LT_InboxChanged, CDBLogType::LT_WebAccessChanged,
    CDBLogType::LT_SpaceRecoveryRequired, CDBLogType::LT_ActivityAutoExportFailed,
    CDBLogType::LT_ReadConfirmationAutoExportFailed, CDBLogType::LT_DataRetentionChanged,
    CDBLogType::LT_MetaOptionsChanged, CDBLogType::LT_SnapshotRestored,
    CDBLogType::LT_SnapshotOptionsChanged, CDBLogType::LT_SnapshotDeleted,
    CDBLogType::LT_SpaceBlobsCleanedUp, CDBLogType::LT_SpaceUnDeletedOnServer,
    CDBLogType::LT_DefaultJoinModeChanged,
};
// Its one type is in none of the other arrays, so a query built from any of those lists does not
// select it.
constexpr CDBLogType::LogType logTypeArrayExclude[] = {
    CDBLogType::LT_FolderChanged,
};
// Types whose first detail text can be searched. A type appears once in each slot array that
// applies to it, so LT_FileRenamed is in all four and LT_CommentDeleted in the first two.
constexpr CDBLogType::LogType logTypeArraySearchableDetail1[] = {
    CDBLogType::LT_SpaceMetaDataChanged, CDBLogType::LT_SpaceMetaDataDeleted,
    CDBLogType::LT_ServerAccessReceived, CDBLogType::LT_ServerAccessDeleted,
    CDBLogType::LT_InvitationReceived, CDBLogType::LT_CommentCreated,
    CDBLogType::LT_CommentDeleted, CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed,
    CDBLogType::LT_FileMoved, CDBLogType::LT_FileTrashed, CDBLogType::LT_FileUntrashed,
    CDBLogType::LT_FileDeleted, CDBLogType::LT_FileChanged,
    CDBLogType::LT_FileCurrentVersionChanged, CDBLogType::LT_FolderAdded,
    CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved, CDBLogType::LT_FolderTrashed,
    CDBLogType::LT_FolderUntrashed, CDBLogType::LT_FolderDeleted,
    CDBLogType::LT_FileNameConflict, CDBLogType::LT_FileNameConflictResolved,
    CDBLogType::LT_FilePathInvalid, CDBLogType::LT_FilePathInvalidResolved,
    CDBLogType::LT_VersionAdded, CDBLogType::LT_VersionDeleted, CDBLogType::LT_VersionPublished,
    CDBLogType::LT_VersionUnpublished, CDBLogType::LT_VersionPublishMetaChanged,
    CDBLogType::LT_VersionExpired, CDBLogType::LT_VersionConflict,
    CDBLogType::LT_VersionConflictResolved, CDBLogType::LT_VersionExported,
    CDBLogType::LT_RunningOutOfDiskSpace, CDBLogType::LT_NoDiskFreeSpace,
    CDBLogType::LT_InboxCreated, CDBLogType::LT_InboxDeleted, CDBLogType::LT_InboxChanged,
    CDBLogType::LT_FileDocumentDateChanged, CDBLogType::LT_FileDeleteBlockerChanged,
};
// From LT_CommentCreated onwards the entries equal those of slot 1. The difference is at the
// front: profile and registration email changes are searchable here and not in slot 1.
// LT_UserProfilePictureChanged is in no slot array.
constexpr CDBLogType::LogType logTypeArraySearchableDetail2[] = {
    CDBLogType::LT_UserProfileUserNameChanged, CDBLogType::LT_UserProfileEmailChanged,
    CDBLogType::LT_UserProfilePhoneChanged, CDBLogType::LT_UserProfileMobileChanged,
    CDBLogType::LT_UserProfileNotesChanged, CDBLogType::LT_UserProfileInitialsChanged,
    CDBLogType::LT_UserRegEmailChanged, CDBLogType::LT_CommentCreated,
    CDBLogType::LT_CommentDeleted, CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed,
    CDBLogType::LT_FileMoved, CDBLogType::LT_FileTrashed, CDBLogType::LT_FileUntrashed,
    CDBLogType::LT_FileDeleted, CDBLogType::LT_FileChanged,
    CDBLogType::LT_FileCurrentVersionChanged, CDBLogType::LT_FolderAdded,
    CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved, CDBLogType::LT_FolderTrashed,
    CDBLogType::LT_FolderUntrashed, CDBLogType::LT_FolderDeleted,
    CDBLogType::LT_FileNameConflict, CDBLogType::LT_FileNameConflictResolved,
    CDBLogType::LT_FilePathInvalid, CDBLogType::LT_FilePathInvalidResolved,
    CDBLogType::LT_VersionAdded, CDBLogType::LT_VersionDeleted, CDBLogType::LT_VersionPublished,
    CDBLogType::LT_VersionUnpublished, CDBLogType::LT_VersionPublishMetaChanged,
    CDBLogType::LT_VersionExpired, CDBLogType::LT_VersionConflict,
    CDBLogType::LT_VersionConflictResolved, CDBLogType::LT_VersionExported,
    CDBLogType::LT_RunningOutOfDiskSpace, CDBLogType::LT_NoDiskFreeSpace,
    CDBLogType::LT_InboxCreated, CDBLogType::LT_InboxDeleted, CDBLogType::LT_InboxChanged,
    CDBLogType::LT_FileDocumentDateChanged, CDBLogType::LT_FileDeleteBlockerChanged,
};
// Far shorter than slots 1 and 2. For LT_SpaceCommentCreated this is the only searchable slot.
constexpr CDBLogType::LogType logTypeArraySearchableDetail3[] = {
    CDBLogType::LT_SpaceMetaDataChanged, CDBLogType::LT_SpaceMetaDataDeleted,
    CDBLogType::LT_CommentCreated, CDBLogType::LT_SpaceCommentCreated,
    CDBLogType::LT_FileRenamed, CDBLogType::LT_FileMoved, CDBLogType::LT_FolderRenamed,
    CDBLogType::LT_FolderMoved, CDBLogType::LT_InboxCreated,
};
// The rename and move types use all four slots; LT_InvitationDeclined is searchable in this slot
// alone.
constexpr CDBLogType::LogType logTypeArraySearchableDetail4[] = {
    CDBLogType::LT_InvitationDeclined, CDBLogType::LT_FileRenamed, CDBLogType::LT_FileMoved,
    CDBLogType::LT_FolderRenamed, CDBLogType::LT_FolderMoved,
};

} // namespace

// Each list is a view over its array, so adding a type to the array is enough to change the list;
// no size has to be kept in step by hand.
const CDBLogTypeList CDBLogType::s_ConflictAndErrorLogTypes(logTypeArrayConflictAndError);
const CDBLogTypeList CDBLogType::s_InvitationAndMemberLogTypes(logTypeArrayInvitationAndMember);
const CDBLogTypeList CDBLogType::s_FileAndVersionLogTypes(logTypeArrayFileAndVersion);
const CDBLogTypeList CDBLogType::s_CommentLogTypes(logTypeArrayComment);
const CDBLogTypeList CDBLogType::s_PublishLogTypes(logTypeArrayPublish);
const CDBLogTypeList CDBLogType::s_AllLogTypes(logTypeArrayAll);
const CDBLogTypeList CDBLogType::s_NonFileLogTypes(logTypeArrayNonFile);
const CDBLogTypeList CDBLogType::s_ExcludeLogTypes(logTypeArrayExclude);
const CDBLogTypeList CDBLogType::s_LogTypesForSearchableDetail1(logTypeArraySearchableDetail1);
const CDBLogTypeList CDBLogType::s_LogTypesForSearchableDetail2(logTypeArraySearchableDetail2);
const CDBLogTypeList CDBLogType::s_LogTypesForSearchableDetail3(logTypeArraySearchableDetail3);
const CDBLogTypeList CDBLogType::s_LogTypesForSearchableDetail4(logTypeArraySearchableDetail4);

namespace {

// Shared answer for unknown categories and slots. It has static lifetime because the look-ups
// return references, and a temporary would be gone when the caller reads it.
constexpr CDBLogTypeList logTypeEmptyList;

} // namespace

// Takes a single category and matches it exactly, so a combination of categories has to be asked
// for one by one. As the lists overlap, joining the results can yield a type twice unless they are
// gathered in a set. The reference stays valid for the life of the program.
const CDBLogTypeList &CDBLogType::logTypesByLogCategory(LogCategory category)
{
    switch (category) {
    case LC_ConflictsAndErrors:
        return s_ConflictAndErrorLogTypes;
    case LC_InvitationsAndMembers:
        return s_InvitationAndMemberLogTypes;
    case LC_FilesAndVersions:
        return s_FileAndVersionLogTypes;
    case LC_Comments:
        return s_CommentLogTypes;
    case LC_PublishedFiles:
        return s_PublishLogTypes;
    // LC_None ends here too. The caller gets a list it can loop over without a special case.
    default:
        return logTypeEmptyList;
    }
}

// Returns a union, since a type can belong to two categories. The literals are the numeric values
// of LogType, so renumbering the enum changes the answers without a build error. No value passes
// two of the tests, so their order does not matter. Examples: 24 fails the first test, which names
// 23, 25 and 26, and yields two categories in the second; 53 yields LC_FilesAndVersions |
// LC_PublishedFiles; 13 matches nothing and yields LC_None.
CDBLogType::LogCategories CDBLogType::logCategoriesByLogType(LogType type)
{
    const int value = int(type);
    if ((value >= 1 && value <= 12) || value == 14 || value == 23 || value == 25 || value == 26)
        return LC_InvitationsAndMembers;
    if (value == 24)
        return LC_ConflictsAndErrors | LC_InvitationsAndMembers;
    // The gaps are intended for the tests below: 46 to 49, 52 to 54, 56 and 57 also concern files
    // or versions but carry a second category.
    if (value == 15 || (value >= 31 && value <= 45) || value == 50 || value == 51 || value == 55
        || value == 58 || value == 64)
        return LC_FilesAndVersions;
    if ((value >= 46 && value <= 49) || value == 56 || value == 57)
        return LC_ConflictsAndErrors | LC_FilesAndVersions;
    if (value == 20 || (value >= 60 && value <= 63) || value == 65 || value == 66 || value == 71)
        return LC_ConflictsAndErrors;
    if (value >= 27 && value <= 30)
        return LC_Comments;
    // These also count as file activity, unlike 67 to 69 below, which are in the published
    // category alone.
    if (value >= 52 && value <= 54)
        return LC_FilesAndVersions | LC_PublishedFiles;
    if (value >= 67 && value <= 69)
        return LC_PublishedFiles;
    return LC_None;
}

// Slots are counted from 1 here, while CDBLog::getDetail() counts from 0: slot 1 is index 0.
// Passing an index by mistake gives the empty list for 0 and the neighbouring slot's list for 1 to
// 3.
const CDBLogTypeList &CDBLogType::logTypesForSearchableDetail(int slot)
{
    switch (slot) {
    case 1:
        return s_LogTypesForSearchableDetail1;
    case 2:
        return s_LogTypesForSearchableDetail2;
    case 3:
        return s_LogTypesForSearchableDetail3;
    case 4:
        return s_LogTypesForSearchableDetail4;
    default:
        return logTypeEmptyList;
    }
}

// The reverse of logTypesForSearchableDetail(): the slots of one type whose text can be searched.
// It works from numeric values of LogType instead of the arrays, so a type added to a slot array
// is not picked up here by itself. The tests do not overlap. Example: 27 gives slots 1, 2 and 3,
// while 28 reaches the last test and gives slots 1 and 2.
QSet<CDBLogDetailType::LogDetailType> CDBLogType::getSearchableLogDetailTypes(LogType type)
{
    using Slot = CDBLogDetailType::LogDetailType;
    const int value = int(type);
    // 11 is left out of the range on purpose of the result: it matches no later test either and
    // gives an empty set.
    if ((value >= 6 && value <= 10) || value == 12 || value == 14)
        return {Slot::LDT_2};
    if (value == 16 || value == 17)
        return {Slot::LDT_1, Slot::LDT_3};
    if (value == 21 || value == 22 || value == 26)
        return {Slot::LDT_1};
    if (value == 25)
        return {Slot::LDT_4};
    if (value == 27 || value == 67)
        return {Slot::LDT_1, Slot::LDT_2, Slot::LDT_3};
    if (value == 29)
        return {Slot::LDT_3};
    // These four values interrupt the ranges of the last test, which therefore has 31 alone, then
    // 34 to 39 and 42 to 44.
    if (value == 32 || value == 33 || value == 40 || value == 41)
        return {Slot::LDT_1, Slot::LDT_2, Slot::LDT_3, Slot::LDT_4};
    // The common case of slots 1 and 2. 45 lies between two ranges and so has no searchable slot.
    if (value == 28 || value == 31 || (value >= 34 && value <= 39) || (value >= 42 && value <= 44)
        || (value >= 46 && value <= 58) || value == 62 || value == 63 || value == 68 || value == 69
        || value == 78 || value == 79)
        return {Slot::LDT_1, Slot::LDT_2};
    // An empty set means no detail of the type is searchable, as for 0 or 24; it is not an error.
    return {};
}

// ---- CDBLogTypeList ---------------------------------------------------------

bool CDBLogTypeList::contains(CDBLogType::LogType type) const
{
    // A linear scan from the front, with no need for the arrays to be sorted. For many look-ups
    // against one list, toSet() avoids repeating the scan.
    for (const CDBLogType::LogType entry : *this) {
        if (entry == type)
            return true;
    }
    return false;
}

// Copies the types in array order into a list the caller owns and may change without touching the
// constant array.
QList<CDBLogType::LogType> CDBLogTypeList::toList() const
{
    QList<CDBLogType::LogType> list;
    // The final size is known, so the appends below need no reallocation.
    list.reserve(m_Size);
    for (const CDBLogType::LogType entry : *this)
        list.append(entry);
    return list;
}

// For repeated membership tests or for merging overlapping lists. The array order is lost, and a
// type that occurs twice is kept once.
QSet<CDBLogType::LogType> CDBLogTypeList::toSet() const
{
    QSet<CDBLogType::LogType> set;
    set.reserve(m_Size);
    for (const CDBLogType::LogType entry : *this)
        set.insert(entry);
    return set;
}
