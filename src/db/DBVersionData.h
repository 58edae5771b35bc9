/*
 * Keeps the values of one version record together with the reference count that QSharedData
 * supplies, so that a Qt shared-data pointer can hold the block. A new object starts with zero
 * numbers, null date-times and empty byte arrays. Equality is written out by hand, so a field
 * added here takes part in comparisons only once it is also named there.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>

#include "db/DBFlags.h"

// The values of one tbl_version row (record CDBVersion). Times are
// milliseconds since 1970 UTC, 0 = not set; the date-time forms beside them
// hold what a setter was given (null otherwise) and are neither stored nor
// compared.
class CDBVersionData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    unsigned int FileID = 0;
    unsigned int ParentVersionID = 0;
    unsigned int ResolvingVersionID = 0;
    unsigned int CreatorID = 0;
    unsigned int DeleterID = 0;
    double CreateTime = 0;
    double DeleteTime = 0;
    double ArchiveTime = 0;
    double AddedToSpaceTime = 0;
    double OpenTime = 0;
    QDateTime CreateTimeCache;
    QDateTime DeleteTimeCache;
    QDateTime ArchiveTimeCache;
    QDateTime AddedToSpaceTimeCache;
    QDateTime OpenTimeCache;
    qint64 Size = 0;
    unsigned int VersionNo = 0;
    CDBVersionFlag::Flags Flags;
    QByteArray Fingerprint;
    QByteArray GlobalID;
    QByteArray ResourceID;

    // The reference count of the base is left out, so two separate blocks with the same values are
    // equal. Times are compared exactly, without a tolerance: 1000 and 1000.5 differ.
    bool operator==(const CDBVersionData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && FileID == other.FileID
            && ParentVersionID == other.ParentVersionID
            && ResolvingVersionID == other.ResolvingVersionID && CreatorID == other.CreatorID
            && DeleterID == other.DeleterID && CreateTime == other.CreateTime
            && DeleteTime == other.DeleteTime && ArchiveTime == other.ArchiveTime
            && AddedToSpaceTime == other.AddedToSpaceTime && OpenTime == other.OpenTime
            && Size == other.Size && VersionNo == other.VersionNo && Flags == other.Flags
            && Fingerprint == other.Fingerprint && GlobalID == other.GlobalID
            && ResourceID == other.ResourceID;
    }
    // Defined through operator== so that the two cannot drift apart.
    bool operator!=(const CDBVersionData &other) const { return !(*this == other); }
};
