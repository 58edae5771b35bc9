#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSharedData>
#include <QVector>

#include "db/DBFlags.h"
#include "transfer/HostTransfer.h"
#include "db/TransferTypes.h"

// The values of one tbl_transferload row (record CDownloadResource; the
// global ID is the column ResourceID) and the members of the running download
// that live only in memory: VersionIDs, TransferredBytes, TransferSize,
// HostTransfer, FailureCount and RetryCount are never loaded or written, but
// do take part in equality.
class CDownloadResourceData : public QSharedData
{
public:
    CTransferTypes::Type Type = CTransferTypes::DB_TRANSFER_NONE;
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    QByteArray GlobalID;
    QVector<unsigned int> VersionIDs;
    qint64 Size = 0;
    qint64 TransferredBytes = 0;
    // -1 until the size of the running transfer is known.
    qint64 TransferSize = -1;
    QPointer<CHostTransfer> HostTransfer;
    CDBTransferLoadFlag::Flags Flags;
    // Failed attempts in a row, and retries.
    int FailureCount = 0;
    int RetryCount = 0;

    bool operator==(const CDownloadResourceData &other) const
    {
        return Type == other.Type && ID == other.ID && SpaceID == other.SpaceID
            && GlobalID == other.GlobalID && Size == other.Size
            && TransferredBytes == other.TransferredBytes && TransferSize == other.TransferSize
            && HostTransfer.data() == other.HostTransfer.data() && Flags == other.Flags
            && FailureCount == other.FailureCount && RetryCount == other.RetryCount
            && VersionIDs == other.VersionIDs;
    }
    bool operator!=(const CDownloadResourceData &other) const { return !(*this == other); }
};
