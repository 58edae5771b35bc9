#pragma once

#include <QFlags>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>

// The stored vocabulary of the activity log: entry types, the categories that
// group them, the names of the four detail slots and the meta value types.
// Every number here is written into tbl_log / tbl_logmeta and read back by
// other devices' snapshots, so values never change; new ones are appended.
//
// The classes have no instances; they host the enumerations (registered with
// the meta-object system so that log lines can print keys) and the constant
// type lists the activities and notifications read. Everything is constant
// and may be read from any thread.

class CDBLogTypeList;

class CDBLogDetailType
{
    Q_GADGET

public:
    // The four detail slots (1-based; DetailID1 to DetailID4). The aliases
    // tell what a writer keeps in a slot; their order is the registered one.
    enum LogDetailType {
        LDT_None = 0,
        LDT_1 = 1,
        LDT_2 = 2,
        LDT_3 = 3,
        LDT_4 = 4,
        LDT_Path = 1,
        LDT_Name = 2,
        LDT_Comment = 3,
        LDT_SourcePath = 1,
        LDT_SourceName = 2,
        LDT_TargetPath = 3,
        LDT_TargetName = 4,
        LDT_UserName = 1,
        LDT_EMail = 2,
        LDT_VolumeName = 1,
        LDT_RootPath = 2,
        LDT_ServerName = 1,
        LDT_ServerOwner = 2,
        LDT_ServerURL = 4,
        LDT_DeclinedSpaceName = 4,
        LDT_InvitationSpaceName = 1,
        LDT_OldValue = 1,
        LDT_NewValue = 2,
        LDT_MetaName = 1,
        LDT_MetaOldValue = 2,
        LDT_MetaNewValue = 3,
        LDT_TemporaryErrorCause = 1,
        LDT_TemporaryErrorSolution = 2,
    };
    Q_ENUM(LogDetailType)

    CDBLogDetailType() = delete;
};

class CDBLogType
{
    Q_GADGET

public:
    enum LogType : int {
        LT_None = 0,
        LT_UserInvited = 1,
        LT_UserJoined = 2,
        LT_UserLeft = 3,
        LT_UserKicked = 4,
        LT_UserRightsChanged = 5,
        LT_UserProfileUserNameChanged = 6,
        LT_UserProfileEmailChanged = 7,
        LT_UserProfilePhoneChanged = 8,
        LT_UserProfileMobileChanged = 9,
        LT_UserProfileNotesChanged = 10,
        LT_UserProfilePictureChanged = 11,
        LT_UserProfileInitialsChanged = 12,
        // 13 was never used.
        LT_UserRegEmailChanged = 14,
        LT_SpaceMaxVersionsOnServerChanged = 15,
        LT_SpaceMetaDataChanged = 16,
        LT_SpaceMetaDataDeleted = 17,
        LT_SpaceDeletedOnServer = 18,
        LT_ServerAccessSent = 19,
        LT_ServerAccessFailedToSend = 20,
        LT_ServerAccessReceived = 21,
        LT_ServerAccessDeleted = 22,
        LT_InvitationSent = 23,
        LT_InvitationFailed = 24,
        LT_InvitationDeclined = 25,
        LT_InvitationReceived = 26,
        LT_CommentCreated = 27,
        LT_CommentDeleted = 28,
        LT_SpaceCommentCreated = 29,
        LT_SpaceCommentDeleted = 30,
        LT_FileAdded = 31,
        LT_FileRenamed = 32,
        LT_FileMoved = 33,
        LT_FileTrashed = 34,
        LT_FileUntrashed = 35,
        LT_FileDeleted = 36,
        LT_FileChanged = 37,
        LT_FileCurrentVersionChanged = 38,
        LT_FolderAdded = 39,
        LT_FolderRenamed = 40,
        LT_FolderMoved = 41,
        LT_FolderTrashed = 42,
        LT_FolderUntrashed = 43,
        LT_FolderDeleted = 44,
        LT_FolderChanged = 45,
        LT_FileNameConflict = 46,
        LT_FileNameConflictResolved = 47,
        LT_FilePathInvalid = 48,
        LT_FilePathInvalidResolved = 49,
        LT_VersionAdded = 50,
        LT_VersionDeleted = 51,
        LT_VersionPublished = 52,
        LT_VersionUnpublished = 53,
        LT_VersionPublishMetaChanged = 54,
        LT_VersionExpired = 55,
        LT_VersionConflict = 56,
        LT_VersionConflictResolved = 57,
        LT_VersionExported = 58,
        LT_EmailNotificationSent = 59,
        LT_EmailNotificationFailedToSend = 60,
        LT_WorkingDirFull = 61,
        LT_RunningOutOfDiskSpace = 62,
        LT_NoDiskFreeSpace = 63,
        LT_AutomaticTrashCleanupChanged = 64,
        LT_TemporaryError = 65,
        LT_DailyEmailQuotaExceeded = 66,
        LT_InboxCreated = 67,
        LT_InboxDeleted = 68,
        LT_InboxChanged = 69,
        LT_WebAccessChanged = 70,
        LT_SpaceRecoveryRequired = 71,
        LT_ReadConfirmationsEnabled = 72,
        LT_ReadConfirmationsDisabled = 73,
        LT_ReadConfirmationsChanged = 74,
        LT_ActivityAutoExportFailed = 75,
        LT_ReadConfirmationAutoExportFailed = 76,
        LT_DataRetentionChanged = 77,
        LT_FileDocumentDateChanged = 78,
        LT_FileDeleteBlockerChanged = 79,
        LT_MetaOptionsChanged = 80,
        LT_SnapshotRestored = 81,
        LT_SnapshotOptionsChanged = 82,
        LT_SnapshotDeleted = 83,
        LT_SpaceBlobsCleanedUp = 84,
        LT_SpaceUnDeletedOnServer = 85,
        LT_DefaultJoinModeChanged = 86,
    };
    Q_ENUM(LogType)

    // A type may belong to several categories; the notification channels
    // are switched on per category.
    enum LogCategory {
        LC_None = 0,
        LC_ConflictsAndErrors = 1,
        LC_InvitationsAndMembers = 2,
        LC_FilesAndVersions = 4,
        LC_Comments = 8,
        LC_PublishedFiles = 16,
        LC_LockedFiles = 32,
        LC_All = 63,
    };
    Q_DECLARE_FLAGS(LogCategories, LogCategory)
    Q_FLAG(LogCategories)

    // The constant lists, in their stored order (the activity views show
    // filter entries in this order).
    static const CDBLogTypeList s_ConflictAndErrorLogTypes;
    static const CDBLogTypeList s_InvitationAndMemberLogTypes;
    static const CDBLogTypeList s_FileAndVersionLogTypes;
    static const CDBLogTypeList s_CommentLogTypes;
    static const CDBLogTypeList s_PublishLogTypes;
    static const CDBLogTypeList s_AllLogTypes;
    static const CDBLogTypeList s_NonFileLogTypes;
    static const CDBLogTypeList s_ExcludeLogTypes;
    static const CDBLogTypeList s_LogTypesForSearchableDetail1;
    static const CDBLogTypeList s_LogTypesForSearchableDetail2;
    static const CDBLogTypeList s_LogTypesForSearchableDetail3;
    static const CDBLogTypeList s_LogTypesForSearchableDetail4;

    // The list of one single category; an empty list for LC_None,
    // LC_LockedFiles, LC_All and any combination.
    static const CDBLogTypeList &logTypesByLogCategory(LogCategory category);
    // The categories the notifications test a type against. Not the inverse
    // of logTypesByLogCategory(): 45 has LC_FilesAndVersions here but is in
    // no list, 75, 76, 78 and 79 stand in lists but have no category here.
    static LogCategories logCategoriesByLogType(LogType type);
    // The types whose detail in slot 1 to 4 the search matches; empty for
    // any other slot.
    static const CDBLogTypeList &logTypesForSearchableDetail(int slot);
    // The searchable slots of one type: the transpose of the four
    // s_LogTypesForSearchableDetail lists.
    static QSet<CDBLogDetailType::LogDetailType> getSearchableLogDetailTypes(LogType type);

    CDBLogType() = delete;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBLogType::LogCategories)

// An immutable list of log types over a constant array: made at build time,
// never copied element by element.
class CDBLogTypeList
{
public:
    using const_iterator = const CDBLogType::LogType *;

    constexpr CDBLogTypeList() = default;
    template<int N>
    constexpr explicit CDBLogTypeList(const CDBLogType::LogType (&types)[N])
        : m_Types(types)
        , m_Size(N)
    {
    }

    constexpr int size() const { return m_Size; }
    constexpr bool isEmpty() const { return m_Size == 0; }
    constexpr CDBLogType::LogType at(int index) const { return m_Types[index]; }
    constexpr const_iterator begin() const { return m_Types; }
    constexpr const_iterator end() const { return m_Types + m_Size; }
    bool contains(CDBLogType::LogType type) const;
    QList<CDBLogType::LogType> toList() const;
    QSet<CDBLogType::LogType> toSet() const;

private:
    const CDBLogType::LogType *m_Types = nullptr;
    int m_Size = 0;
};

class CDBLogMetaType
{
    Q_GADGET

public:
    enum LogMetaType : int {
        LMT_None = 0,
        LMT_FileID = 1,
        LMT_VersionID = 2,
        LMT_CommentID = 3,
        LMT_UserID = 4,
        LMT_DeviceID = 5,
        LMT_AddressID = 6,
        LMT_FileAttributes = 7,
        LMT_FilePermissions = 8,
        LMT_ConflictedFileID = 9,
        LMT_CurrentVersionID = 10,
        LMT_ConflictedVersionID = 11,
        LMT_PublishExpiryTime = 12,
        LMT_PublishFlags = 13,
        LMT_UserRights = 14,
        LMT_NewUserRights = 15,
        LMT_SpaceMaxVersionsOnServer = 16,
        LMT_NewSpaceMaxVersionsOnServer = 17,
        LMT_NotificationMessageType = 18,
        // 19 to 22 were never used.
        LMT_TotalUnconfirmedCacheReservationSize = 23,
        LMT_TotalDiskFreeSize = 24,
        LMT_TotalDiskSize = 25,
        LMT_AutomaticTrashCleanupInterval = 26,
        LMT_NewAutomaticTrashCleanupInterval = 27,
        LMT_InboxID = 28,
        LMT_WebAccess = 29,
        LMT_NewWebAccess = 30,
        LMT_PointInTimeSnapshotCreateTime = 31,
        LMT_PointInTimeSnapshotModifyTime = 32,
        LMT_ReadConfirmationMaxAge = 33,
        LMT_ReadConfirmationNewMaxAge = 34,
        LMT_ReadConfirmationMode = 35,
        LMT_ReadConfirmationNewMode = 36,
        LMT_DataRetentionPeriod = 37,
        LMT_DataRetentionNewPeriod = 38,
        LMT_DataRetentionAutoTrash = 39,
        LMT_DataRetentionNewAutoTrash = 40,
        LMT_DataRetentionDeleteGuard = 41,
        LMT_FileDocumentMonth = 42,
        LMT_NewFileDocumentMonth = 43,
        LMT_FileDocumentYear = 44,
        LMT_NewFileDocumentYear = 45,
        LMT_FileDeleteBlocker = 46,
        LMT_NewFileDeleteBlocker = 47,
        LMT_MetaOptionsType = 48,
        LMT_MetaOptionsEnabled = 49,
        LMT_MetaOptionsMaxAge = 50,
        LMT_PointInTimeSnapshotEnabled = 51,
        LMT_PointInTimeSnapshotFrequency = 52,
        LMT_PointInTimeSnapshotMaxAge = 53,
        LMT_PointInTimeSnapshotFlags = 54,
        LMT_BlobCleanupStartTime = 55,
        LMT_DataRetentionType = 56,
        LMT_DefaultJoinMode = 57,
        LMT_NewDefaultJoinMode = 58,
    };
    Q_ENUM(LogMetaType)

    CDBLogMetaType() = delete;
};

Q_DECLARE_METATYPE(CDBLogType::LogCategories)
