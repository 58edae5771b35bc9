#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSharedData>
#include <QVector>

#include "db/DBFlags.h"
#include "transfer/HostTransfer.h"
#include "db/TransferTypes.h"

// The values of one tbl_transferout row (record CUploadResource) and the
// members of the running upload that live only in memory: VersionIDs,
// TransferredBytes, TransferSize and HostTransfer are never loaded or
// written, but do take part in equality.
class CUploadResourceData : public QSharedData
{
public:
    CTransferTypes::Type Type = CTransferTypes::DB_TRANSFER_NONE;
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    QByteArray GlobalID;
    // The versions whose content the blob carries.
    QVector<unsigned int> VersionIDs;
    qint64 Size = 0;
    qint64 TransferredBytes = 0;
    // -1 until the size of the running transfer is known.
    qint64 TransferSize = -1;
    QPointer<CHostTransfer> HostTransfer;
    CDBTransferOutFlag::Flags Flags;
    QByteArray BlobMD5;
    QByteArray Event;

    // Working-cache bytes to reserve before the upload's file is written:
    // encrypted blobs take 1 % headroom (plain blobs at least 4 MiB), plain
    // files their size, publish meta records nothing.
    static qint64 getReservationSize(CTransferTypes::Type type, qint64 size);
    qint64 getReservationSize() const { return getReservationSize(Type, Size); }

    bool operator==(const CUploadResourceData &other) const
    {
        return Type == other.Type && ID == other.ID && SpaceID == other.SpaceID
            && GlobalID == other.GlobalID && Size == other.Size
            && TransferredBytes == other.TransferredBytes && TransferSize == other.TransferSize
            && HostTransfer.data() == other.HostTransfer.data() && Flags == other.Flags
            && BlobMD5 == other.BlobMD5 && Event == other.Event && VersionIDs == other.VersionIDs;
    }
    bool operator!=(const CUploadResourceData &other) const { return !(*this == other); }
};
