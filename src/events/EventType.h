#pragma once

// The kinds of events, their record flags and where an event came from, with
// the range tests and the text forms used in logs. Global types travel
// through the servers, local types stay on this device, internal types are
// outcomes of reading. Stateless; any thread.

#include <QObject>
#include <QString>

class CEventType
{
    Q_GADGET

public:
    enum EventType {
        ET_GlobalBegin = 0,
        ET_JoinSpace = 1,
        ET_LeaveSpace = 2,
        ET_KickUser = 3,
        ET_InviteUser = 4,
        ET_SetUserData = 5,
        ET_NewFileVersion = 6,
        ET_CreateFileVersion = 7,
        ET_MoveFile = 8,
        ET_DeleteFileVersion = 9,
        ET_SetCurrentFileVersion = 10,
        ET_SetFileData = 11,
        ET_SetVersionData = 12,
        ET_CreateDirectory = 13,
        ET_MoveDirectory = 14,
        ET_DeleteDirectory = 15,
        ET_SetPublishData = 16,
        ET_SetCommentData = 17,
        ET_SetServerVersionCount = 18,
        ET_CreateSnapshot = 19,
        ET_DeleteSnapshot = 20,
        ET_SetSpaceMetaData = 21,
        ET_SetInboxData = 22,
        ET_SetWebAccess = 23,
        ET_SetReadConfirmation = 24,
        ET_SetDataRetention = 25,
        ET_SetAutomaticTrashCleanup = 26,
        ET_SetFileLifeCycleData = 27,
        ET_SetDefaultJoinMode = 28,
        ET_GlobalEnd = 29,
        ET_LocalBegin = 10000,
        ET_ImportFileVersion = 10001,
        ET_ExportFileVersion = 10002,
        ET_FS_FileCreated = 10003,
        ET_FS_FileModified = 10004,
        ET_FS_FileMoved = 10005,
        ET_FS_FileDeleted = 10006,
        ET_TaskSynchronization = 10007,
        ET_LocalEnd = 10008,
        ET_InternalBegin = 64535,
        ET_EndOfStream = 64536,
        ET_Ignore = 64537,
        ET_Upgrade = 64538,
        ET_Corrupted = 64539,
        ET_InternalEnd = 64540,
    };
    Q_ENUM(EventType)

    enum EventFlag {
        EF_None = 0,
        EF_MayIgnore = 1,
    };
    Q_ENUM(EventFlag)
    Q_DECLARE_FLAGS(EventFlags, EventFlag)
    Q_FLAG(EventFlags)

    enum EventOrigin {
        EO_Log = 1,
        EO_Api = 2,
        EO_Gui = 3,
        EO_Internal = 4,
    };
    Q_ENUM(EventOrigin)

    static bool isGlobalEventType(EventType type)
    {
        return type > ET_GlobalBegin && type < ET_GlobalEnd;
    }
    static bool isLocalEventType(EventType type)
    {
        return type > ET_LocalBegin && type < ET_LocalEnd;
    }
    static bool isKnownEventType(EventType type)
    {
        return isGlobalEventType(type) || isLocalEventType(type);
    }
    static bool isInternalEventType(EventType type)
    {
        return type >= ET_InternalBegin && type < ET_InternalEnd;
    }

    // The enumerator name for known and internal types, otherwise
    // "Unknown Type - (CEventType::EventType) <number>".
    static QString eventTypeToString(EventType type);
    static QString eventFlagToString(EventFlag flag);
    static QString eventOriginToString(EventOrigin origin);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CEventType::EventFlags)
