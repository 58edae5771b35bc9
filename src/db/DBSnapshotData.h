#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>
#include <QString>

#include "db/SnapshotEnums.h"

// The values of one tbl_snapshot row (record CDBSnapshot). Times are
// milliseconds since 1970 UTC, 0 = not set, with date-time caches the record
// fills on demand; unlike the version data, equality also compares the caches.
class CDBSnapshotData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int DatabaseVersion = 0;
    qint64 Size = -1;
    CSnapshotEnums::Phase Phase = CSnapshotEnums::New;
    double CreateTime = 0;
    double DeleteTime = 0;
    QDateTime CreateTimeCache;
    QDateTime DeleteTimeCache;
    QByteArray CreatorGlobalID;
    QByteArray DeleterGlobalID;
    QByteArray GlobalID;
    QByteArray ResourceID;
    QString KernelVersion;
    QString SpaceLogPosition;
    QByteArray Fingerprint;

    bool operator==(const CDBSnapshotData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID
            && DatabaseVersion == other.DatabaseVersion && Size == other.Size
            && Phase == other.Phase && CreateTime == other.CreateTime
            && DeleteTime == other.DeleteTime && CreateTimeCache == other.CreateTimeCache
            && DeleteTimeCache == other.DeleteTimeCache
            && CreatorGlobalID == other.CreatorGlobalID
            && DeleterGlobalID == other.DeleterGlobalID && GlobalID == other.GlobalID
            && ResourceID == other.ResourceID && KernelVersion == other.KernelVersion
            && SpaceLogPosition == other.SpaceLogPosition && Fingerprint == other.Fingerprint;
    }
    bool operator!=(const CDBSnapshotData &other) const { return !(*this == other); }
};
