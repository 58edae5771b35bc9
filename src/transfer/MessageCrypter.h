#pragma once

#include <functional>

#include <QByteArray>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "misc/Optional.h"
#include "transfer/TransferTypes.h"

class CSpace;
class QIODevice;

// Encrypts and decrypts the messages of a Space's log.
// PENDING(transfer): message crypter; only the start-up conversion of the former incoming transfer table exists, and it converts no rows
class CMessageCrypter
{
public:
    // Converts the rows of the former table tbl_transferin into stored
    // incoming events: a success flag and the Spaces that need repair.
    // PENDING(transfer): decrypting and storing the old messages; until then a table with rows fails (logged), so the start stops before the table is dropped unconverted
    static QPair<bool, QSet<unsigned int>> convertFromOldTransferIn();

    // Decrypts one fetched message of the Space's log of `type` with the
    // Space key and stores it as incoming events; true on success.
    // `keepGoing` and `check` are polled during the work.
    // PENDING(transfer): message crypter; answers true without decrypting or storing anything
    static bool processMessageData(std::function<bool()> keepGoing, unsigned int spaceId, QIODevice *message,
        QByteArray messageId, QString logPosition, QSharedPointer<CSpace> &space, std::function<bool()> check,
        CTransferTypes::Type type, const COptional<QString> &nextLogPosition);
};
