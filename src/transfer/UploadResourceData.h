#pragma once

#include <QByteArray>
#include <QSharedData>

#include "db/DBFlags.h"
#include "transfer/TransferResource.h"

// The values of one tbl_transferout row (record CUploadResource) and the
// members of the running upload that live only in memory (the shared ones of
// CTransferResourceFields; VersionIDs are the versions whose content the blob
// carries).
class CUploadResourceData : public QSharedData, public CTransferResourceFields
{
public:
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
        return sameFields(other) && Flags == other.Flags && BlobMD5 == other.BlobMD5
            && Event == other.Event;
    }
    bool operator!=(const CUploadResourceData &other) const { return !(*this == other); }
};
