#pragma once

#include <optional>

#include <QList>
#include <QtGlobal>

#include "db/SpaceEnums.h"

// What code needs to name a Space without its class: the class name, the
// value types that travel with it, and (through CSpaceEnums) its phases,
// modes and flags. Include core/Space.h to call a member.
class CSpace;

using CSpaceVersionIDList = QList<quint32>;

// The counts and sizes of a Space's files taken from the local database;
// each unset until first read.
struct CLocalSpaceStatistics
{
    std::optional<quint64> totalFileCount;
    std::optional<quint64> localFileCount;
    std::optional<quint64> trashedFileCount;
    std::optional<quint64> pointInTimeSnapshotCount;
    std::optional<quint64> totalSize;
    std::optional<quint64> localSize;
    std::optional<quint64> trashedSize;
    std::optional<quint64> pointInTimeSnapshotSize;
};
