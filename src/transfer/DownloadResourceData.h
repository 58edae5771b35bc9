#pragma once

#include <QSharedData>

#include "db/DBFlags.h"
#include "transfer/TransferResource.h"

// The values of one tbl_transferload row (record CDownloadResource; the
// global ID is the column ResourceID) and the members of the running download
// that live only in memory: besides the shared ones (CTransferResourceFields),
// FailureCount and RetryCount are never loaded or written, but do take part
// in equality.
class CDownloadResourceData : public QSharedData, public CTransferResourceFields
{
public:
    CDBTransferLoadFlag::Flags Flags;
    // Failed attempts in a row, and retries.
    int FailureCount = 0;
    int RetryCount = 0;

    bool operator==(const CDownloadResourceData &other) const
    {
        return sameFields(other) && Flags == other.Flags && FailureCount == other.FailureCount
            && RetryCount == other.RetryCount;
    }
    bool operator!=(const CDownloadResourceData &other) const { return !(*this == other); }
};
