#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedData>

#include "db/VersionCacheEnums.h"

// The values of one tbl_package row (record CDBPackage): one zip package of a
// Space's version cache. Times are milliseconds since 1970 UTC, 0 = not set;
// their date-time caches are neither stored nor compared.
class CDBPackageData : public QSharedData
{
public:
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    CVersionCacheEnums::Status Status = CVersionCacheEnums::S_UNUSED;
    CVersionCacheEnums::ErrorStatus ErrorStatus = CVersionCacheEnums::ES_None;
    qint64 Size = 0;
    double StatusUpdateTime = 0;
    QDateTime StatusUpdateTimeCache;
    double AccessTime = 0;
    QDateTime AccessTimeCache;
    QByteArray ResourceID;

    bool operator==(const CDBPackageData &other) const
    {
        return ID == other.ID && SpaceID == other.SpaceID && Status == other.Status
            && ErrorStatus == other.ErrorStatus && Size == other.Size
            && StatusUpdateTime == other.StatusUpdateTime && AccessTime == other.AccessTime
            && ResourceID == other.ResourceID;
    }
    bool operator!=(const CDBPackageData &other) const { return !(*this == other); }
};
