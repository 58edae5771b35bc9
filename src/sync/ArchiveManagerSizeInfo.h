#pragma once

#include <QtGlobal>

// The archive's byte totals as one consistent picture. junkSize is what the
// measured amount on disk holds beyond the packages' totals; negative while
// the amount is not measured, 0 when it was measured as 0.
struct ArchiveManagerSizeInfo
{
    virtual ~ArchiveManagerSizeInfo() = default;
    qint64 totalCleanablePackageSize = 0;
    qint64 totalNonCleanablePackageSize = 0;
    qint64 junkSize = 0;
};
