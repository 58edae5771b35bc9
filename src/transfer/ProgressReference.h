#pragma once

#include <QByteArray>

#include "db/TransferTypes.h"

// What the upload and download tasks hand to the transfer facade with a blob
// transfer, and what the facade hands back with each progress report so the
// transfer manager finds the entry (by direction, Space and global ID; the
// transfer ID only has to be non-zero for the facade to report). A plain
// value; fields are read directly.
class CProgressReference
{
public:
    CProgressReference() = default;
    CProgressReference(CTransferTypes::Direction direction_, unsigned int spaceID_, unsigned int transferID_,
        const QByteArray &globalID_)
        : direction(direction_)
        , spaceID(spaceID_)
        , transferID(transferID_)
        , globalID(globalID_)
    {
    }

    CTransferTypes::Direction direction = CTransferTypes::None;
    unsigned int spaceID = 0;
    unsigned int transferID = 0;
    QByteArray globalID;
};
