/*
 * Turns record flags and record types into text for logs.
 */
#include "snapshots/SnapshotDataType.h"

#include "misc/EnumToString.h"

QString CSnapshotDataType::snapshotDataFlagToString(SnapshotDataFlag flag)
{
    return enumToString<CSnapshotDataType>(flag, "SnapshotDataFlag", false, true);
}

QString CSnapshotDataType::snapshotDataTypeToString(SnapshotDataType type)
{
    // SDT_GlobalEnd has a key name but lies outside both ranges, so it takes the fallback and ends
    // in 16.
    if (isKnownSnapshotDataType(type) || isInternalSnapshotDataType(type))
        return enumToString<CSnapshotDataType>(type, "SnapshotDataType", false, true);
    return QStringLiteral("Unknown Type - (CSnapshotDataType::SnapshotDataType) %1")
        .arg(quint32(type));
}
