#pragma once

// The attribute keys of events and the one wire type of each key. The key
// numbers are written into every record and into the database form, so they
// never change. Global keys (1-112) travel to the server; local keys
// (10001-10033) stay on this device. Stateless; any thread.

#include "misc/StreamingAttribute.h"

class CEventAttributeBase : public CStreamingAttributeBase
{
    Q_GADGET

public:
    enum EventAttributeKey {
        AK_GlobalBegin = 0,
        AK_EventGroupGlobalID = 1,
        AK_EventTime = 2,
        AK_UserGlobalID = 3,
        AK_UserName = 4,
        AK_RegistrationEmail = 5,
        AK_RegDeviceID = 6,
        AK_HasUserRights = 7,
        AK_UserRights = 8,
        AK_UserMetaData = 9,
        AK_FilePath = 10,
        AK_FileNewPath = 11,
        AK_FileName = 12,
        AK_FileNewName = 13,
        AK_VersionPublishName = 14,
        AK_FileGlobalID = 15,
        AK_VersionGlobalID = 16,
        AK_ParentVersionGlobalID = 17,
        AK_FileSize = 18,
        AK_FileFingerPrint = 19,
        AK_FileCreateTime = 20,
        AK_FileTrashTime = 21,
        AK_VersionCreateTime = 22,
        AK_VersionDeleteTime = 23,
        AK_VersionPublishTime = 24,
        AK_FileCreatorID = 25,
        AK_FileTrasherID = 26,
        AK_VersionCreatorID = 27,
        AK_VersionDeleterID = 28,
        AK_VersionPublisherID = 29,
        AK_FileAttributes = 30,
        AK_FilePermissions = 31,
        AK_FileCompressed = 32,
        AK_ResourceGlobalID = 33,
        AK_FileDeletePath = 34,
        AK_FileDeletePathCount = 35,
        AK_SourceTrashed = 36,
        AK_TargetTrashed = 37,
        AK_VersionGlobalIDs = 38,
        AK_ConflictedVersionGlobalIDs = 39,
        AK_VersionMetaData = 40,
        AK_FileMetaData = 41,
        AK_VersionPublished = 42,
        AK_VersionUnPublished = 43,
        AK_Commented = 44,
        AK_UnCommented = 45,
        AK_CommentGlobalID = 46,
        AK_Comment = 47,
        AK_CommentTime = 48,
        AK_CommenterID = 49,
        AK_RegServerName = 50,
        AK_LogID = 51,
        AK_DeviceCatagory = 52,
        AK_DeviceName = 53,
        AK_DeviceType = 54,
        AK_RequiredFeatureID = 55,
        AK_ServerVersionCount = 56,
        AK_SnapshotGlobalID = 57,
        AK_SnapshotCreatorID = 58,
        AK_SnapshotDeleterID = 59,
        AK_SpaceLogPosition = 60,
        AK_KernelVersion = 61,
        AK_DatabaseVersion = 62,
        AK_SpaceMetaData = 63,
        AK_MetaCreated = 64,
        AK_MetaDeleted = 65,
        AK_UserPublicSecret = 66,
        AK_HasVersionPublishExpiryTime = 67,
        AK_VersionPublishExpiryTime = 68,
        AK_HasVersionPublishFlags = 69,
        AK_VersionPublishFlags = 70,
        AK_InboxGlobalID = 71,
        AK_InboxPath = 72,
        AK_InboxDeleted = 73,
        AK_InboxExpiryTime = 74,
        AK_InboxPasswordHash = 75,
        AK_InboxMaxFileSize = 76,
        AK_InboxMaxSize = 77,
        AK_InboxMaxFileCount = 78,
        AK_InboxMaxFileCountInterval = 79,
        AK_InboxDescription = 80,
        AK_InboxHasFlags = 81,
        AK_InboxHasPassword = 82,
        AK_InboxHasExpiryTime = 83,
        AK_InboxHasMaxFileSize = 84,
        AK_InboxHasMaxSize = 85,
        AK_InboxHasMaxFileCount = 86,
        AK_InboxHasMaxFileCountInterval = 87,
        AK_InboxHasDescription = 88,
        AK_WebAccess = 89,
        AK_ReadConfirmationDisabled = 90,
        AK_ReadConfirmationMaxAge = 91,
        AK_ReadConfirmationStartTime = 92,
        AK_ReadConfirmationHasMaxAge = 93,
        AK_ReadConfirmationHasStartTime = 94,
        AK_ReadConfirmationMode = 95,
        AK_ReadConfirmationHasMode = 96,
        AK_DataRetentionType = 97,
        AK_DataRetentionPeriod = 98,
        AK_DataRetentionAutoTrash = 99,
        AK_TrashExpiry = 100,
        AK_HasDeleteBlocker = 101,
        AK_HasDocumentMonth = 102,
        AK_HasDocumentYear = 103,
        AK_DeleteBlocker = 104,
        AK_DocumentYear = 105,
        AK_DocumentMonth = 106,
        AK_HasVersionPublishEncryptionKey = 107,
        AK_VersionPublishEncryptionKey = 108,
        AK_HasVersionPublishShortUrlPath = 109,
        AK_VersionPublishShortUrlPath = 110,
        AK_DataRetentionDeleteGuard = 111,
        AK_DefaultJoinMode = 112,
        AK_GlobalEnd = 113,
        AK_LocalBegin = 10000,
        AK_EventOrigin = 10001,
        AK_LogPosition = 10002,
        AK_UserID = 10003,
        AK_FileID = 10004,
        AK_EventID = 10005,
        AK_VersionID = 10006,
        AK_ParentVersionID = 10007,
        AK_VersionIDs = 10008,
        AK_ConflictedVersionIDs = 10009,
        AK_ImportPathAndName = 10010,
        AK_ExportPathAndName = 10011,
        AK_FS_IsDirectory = 10012,
        AK_FS_FilePath = 10013,
        AK_FS_FileNewPath = 10014,
        AK_FS_FileName = 10015,
        AK_FS_FileNewName = 10016,
        AK_FS_FSID = 10017,
        AK_FS_NewFSID = 10018,
        AK_FS_FileSize = 10019,
        AK_FS_FileCreateTime = 10020,
        AK_FS_FileModifyTime = 10021,
        AK_FS_Force = 10022,
        AK_IsRecursive = 10023,
        AK_LocalPath = 10024,
        AK_LocalName = 10025,
        AK_VersionNo = 10026,
        AK_ConflictedVersionNos = 10027,
        AK_EmailUsers = 10028,
        AK_ImportFileDeleteSource = 10029,
        AK_HasVersionPublishPassword = 10030,
        AK_VersionPublishPassword = 10031,
        AK_TaskLockID = 10032,
        AK_TaskLockRemoteID = 10033,
        AK_LocalEnd = 10034,
        AK_InternalBegin = 64535,
        AK_EndOfEvent = 64536,
        AK_InternalEnd = 64537,
    };
    Q_ENUM(EventAttributeKey)

    // Keys whose values are secrets: every text form of an event (toString,
    // QDebug) prints them as "<redacted N bytes>". A new secret key is marked
    // here, next to its number.
    static bool isSecretKey(int key)
    {
        return key == AK_UserPublicSecret || key == AK_InboxPasswordHash
            || key == AK_VersionPublishEncryptionKey || key == AK_VersionPublishPassword
            // The short link's path opens a publication by itself.
            || key == AK_VersionPublishShortUrlPath;
    }

    // The wire type of the key; AT_Unknown, with an "unknown AK" warning, for
    // a number without one (bounds and markers included).
    static AttributeType typeOfKey(EventAttributeKey key);

    static bool isGlobalKey(int key) { return key > AK_GlobalBegin && key < AK_GlobalEnd; }
    static bool isLocalKey(int key) { return key > AK_LocalBegin && key < AK_LocalEnd; }
    static bool isKnownKey(int key) { return isGlobalKey(key) || isLocalKey(key); }

    // The flags a writer puts in front of the key's value: AF_MayIgnore for
    // the keys older readers may skip (66-70 and 89-96).
    static AttributeFlag attributeFlagOfKey(EventAttributeKey key);

    // The name enumToString() looks the keys up under.
    static const char *keyEnumerationName() { return "EventAttributeKey"; }
};
