#pragma once

// The kinds of snapshot data records and their record flags, with the range
// tests and the text forms used in logs. Global types are written into
// snapshot files, the local type is a request inside this agent (folders
// before files), internal types are outcomes of reading. Stateless; any
// thread.

#include <QObject>
#include <QString>

class CSnapshotDataType
{
    Q_GADGET

public:
    // 32 bits wide: the type word of a record is read into it unchanged.
    enum SnapshotDataType : quint32 {
        SDT_GlobalBegin = 0,
        SDT_AddressData = 1,
        SDT_UserData = 2,
        SDT_DeviceData = 3,
        SDT_UserMetaData = 4,
        SDT_FileData = 5,
        SDT_VersionData = 6,
        SDT_PublishedVersionData = 7,
        SDT_CommentData = 8,
        SDT_HistoryData = 9,
        SDT_SpaceData = 10,
        SDT_SpaceMetaData = 11,
        SDT_LogDetailData = 12,
        SDT_LogMetaData = 13,
        SDT_LogData = 14,
        SDT_InboxData = 15,
        SDT_GlobalEnd = 16,
        SDT_LocalBegin = 10000,
        SDT_FileDataDirs = 10001,
        SDT_LocalEnd = 10002,
        SDT_InternalBegin = 64535,
        SDT_EndOfStream = 64536,
        SDT_Ignore = 64537,
        SDT_Upgrade = 64538,
        SDT_Corrupted = 64539,
        SDT_InternalEnd = 64540,
    };
    Q_ENUM(SnapshotDataType)

    enum SnapshotDataFlag {
        SDF_None = 0,
        SDF_MayIgnore = 1,
    };
    Q_ENUM(SnapshotDataFlag)

    static bool isGlobalSnapshotDataType(SnapshotDataType type)
    {
        return type > SDT_GlobalBegin && type < SDT_GlobalEnd;
    }
    static bool isLocalSnapshotDataType(SnapshotDataType type) { return type == SDT_FileDataDirs; }
    static bool isKnownSnapshotDataType(SnapshotDataType type)
    {
        return isGlobalSnapshotDataType(type) || isLocalSnapshotDataType(type);
    }
    static bool isInternalSnapshotDataType(SnapshotDataType type)
    {
        return type >= SDT_InternalBegin && type <= SDT_Corrupted;
    }

    // The key name, or the decimal number for a flag without one.
    static QString snapshotDataFlagToString(SnapshotDataFlag flag);
    // The key name of a known or internal type, otherwise
    // "Unknown Type - (CSnapshotDataType::SnapshotDataType) <number>".
    static QString snapshotDataTypeToString(SnapshotDataType type);
};
