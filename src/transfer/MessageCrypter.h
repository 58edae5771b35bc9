#pragma once

#include <QPair>
#include <QSet>

// Encrypts and decrypts the messages of a Space's log.
// PENDING(transfer): message crypter; only the start-up conversion of the former incoming transfer table exists, and it converts no rows
class CMessageCrypter
{
public:
    // Converts the rows of the former table tbl_transferin into stored
    // incoming events: a success flag and the Spaces that need repair.
    // PENDING(transfer): decrypting and storing the old messages; until then a table with rows fails (logged), so the start stops before the table is dropped unconverted
    static QPair<bool, QSet<unsigned int>> convertFromOldTransferIn();
};
