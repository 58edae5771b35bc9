#pragma once

#include <QMetaType>
#include <QObject>

// The kinds of queued transfers and events, and the directions of transfers.
class CTransferTypes
{
    Q_GADGET

public:
    // The Type column of tbl_transferout, tbl_transferload and the event
    // queues. The incoming kinds share their numbers with the first two
    // outgoing ones.
    enum Type {
        DB_TRANSFER_NONE = 0,
        DB_TRANSFEROUT_BLOB = 1,
        DB_TRANSFEROUT_MESSAGE = 2,
        DB_TRANSFEROUT_SNAPSHOTBLOB = 3,
        DB_TRANSFEROUT_SNAPSHOTMESSAGE = 4,
        DB_TRANSFEROUT_PUBLISHBLOB = 5,
        DB_TRANSFEROUT_PUBLISHMETA = 6,
        DB_TRANSFERDEL_BLOB = 7,
        DB_TRANSFERDEL_SNAPSHOTBLOB = 8,
        DB_TRANSFERDEL_PUBLISHBLOB = 9,
        DB_TRANSFERIN_MESSAGE = 1,
        DB_TRANSFERIN_SNAPSHOTMESSAGE = 2,
    };
    Q_ENUM(Type)

    // A fixed underlying type: a parsed activity ID may carry any other
    // number as its direction.
    enum Direction : int {
        None = 0,
        Upload = 1,
        Download = 2,
    };
    Q_ENUM(Direction)
};
