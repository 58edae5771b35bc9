#pragma once

// CMessageCrypter: the message format of a Space's server log and every step
// between message bytes and events.
//
//   upload:  plain file (builder) --encryptMessageFromFile--> version word + AES blob
//   receive: version word + AES blob --decryptAndReadMessage--> plain records
//            --processPlainMessageData--> tbl_eventin rows + next log position
//                                         (one transaction), synchronizer woken
//
// Message bytes: a little-endian version word (BlobFileFormat), then for
// versions 0 and 1 the AES blob of the plain records under the Space key;
// versions 2 to 4095 carry a check word and mean "upgrade required". Plain
// records are event records one after another.
//
// Called by the transfer protocols (processMessageData, on task threads), the
// message builder and upload task (writing and encrypting), and the database
// start-up (convertFromOldTransferIn, main thread). The static operations
// share no state; an object is bound to a CFile its caller owns and is used
// by one thread.

#include <functional>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "db/TransferTypes.h"
#include "misc/Optional.h"

class CEvent;
class CFile;
class CKeyAES;
class CPath;
class CSpace;
class QDataStream;
class QIODevice;

class CMessageCrypter
{
    Q_DISABLE_COPY(CMessageCrypter)

public:
    enum DecryptionStatus {
        OK = 0,
        // Unusable for good: too short, bad version or check, no key, device or ID.
        Invalid = 1,
        // Reading failed; the message can be read again later.
        ReadError = 2,
        // Written by a newer program (version 2 to 4095 with a valid check).
        UpgradeRequired = 3,
        // The payload does not decrypt with the Space key.
        DecryptionFailed = 4,
        // Cut: shorter than its own header or without content. Read again
        // (a download may have been cut short); after
        // MaxDamagedReads reads it is skipped as DecryptionFailed is.
        Damaged = 5,
    };
    // Reads of one damaged message before it is given up.
    static constexpr int MaxDamagedReads = 3;
    // Forgets the reads of damaged messages counted so far.
    static void resetDamagedReadsForTesting();

    explicit CMessageCrypter(CFile &file);
    virtual ~CMessageCrypter();

    // The plain message file of the message builder, flushed and synced
    // (file and folder entry) before it reports success; a failed write
    // leaves no file.
    bool writeUnencryptedMessageFile(const QByteArray &message, const CPath &path);
    // The same through CEncryptedFile, for a path in the locally encrypted
    // area (stored encrypted while the local encryption is on).
    static bool writeLocallyEncryptedMessageFile(const QByteArray &message, const CPath &path);

    // One message from an open device; `messageId` only names it in the log.
    // The device is closed unless the result is ReadError or UpgradeRequired.
    static DecryptionStatus decryptAndReadMessage(std::function<bool()> keepGoingDecrypt, const CKeyAES &key,
        QIODevice *device, QByteArray &plain, const QString &messageId);
    // The same for a file through the bound CFile; the file is deleted after
    // Invalid and DecryptionFailed.
    DecryptionStatus decryptAndReadMessageFile(
        std::function<bool()> keepGoingDecrypt, const CKeyAES &key, const CPath &path, QByteArray &plain);

    // Applies the read status and stores the events of a decrypted message
    // with the next log position in one transaction. True: the message is
    // done with (stored, or discarded for good); false: read it again later.
    // `space` may be null; `spaceId` names the Space in the database. A
    // message ID this Space already applied at another log position is not
    // applied again (only the next log position is stored).
    static bool processPlainMessageData(DecryptionStatus status, const QByteArray &plain,
        const QSharedPointer<CSpace> &space, const QByteArray &messageId, QString logPosition,
        std::function<bool()> keepGoing, CTransferTypes::Type type, unsigned spaceId,
        const COptional<QString> &nextLogPosition);
    // The entry of the transfer protocols for one received message.
    static bool processMessageData(std::function<bool()> keepGoingDecrypt, QIODevice *device,
        QByteArray messageId, QString logPosition, QSharedPointer<CSpace> &space, std::function<bool()> keepGoing,
        CTransferTypes::Type type, const COptional<QString> &nextLogPosition);
    // The same for a message lying in the Space's transfer-in folder under
    // its ID; the file goes once the message is done with. An ID that is no
    // global ID forms no path: the message is discarded and nothing deleted.
    static bool processMessage(std::function<bool()> keepGoingDecrypt, QByteArray messageId, QString logPosition,
        QSharedPointer<CSpace> &space, std::function<bool()> keepGoing, CTransferTypes::Type type,
        const COptional<QString> &nextLogPosition);

    // The records in exchange form, all stamped with one reading of the
    // clock; task-synchronisation events are taken out into the list. Empty
    // on failure.
    static QByteArray updateEventTimestamps(
        std::function<bool()> keepGoing, const QByteArray &plain, QList<CEvent> &taskSynchronizationEvents);
    // The bytes to upload for the message file at `path` (plain, or already
    // encrypted by an earlier run); empty on failure or when only
    // task-synchronisation events were in it.
    static QByteArray encryptMessageFromFile(std::function<bool()> keepGoingDecrypt, const CKeyAES &key,
        const CPath &path, QList<CEvent> &taskSynchronizationEvents);

    // Start-up conversion of the former table tbl_transferin: its messages
    // become incoming events. The flag says the conversion completed; the
    // set names the Spaces whose old messages could not be read.
    static QPair<bool, QSet<unsigned int>> convertFromOldTransferIn();

    // ---- Test seams (null puts the real call back; each returns the previous one)
    // Reads one record into the event (default: CEvent::load).
    using EventReader = void (*)(QDataStream &stream, CEvent &event);
    static EventReader setEventReaderForTesting(EventReader reader);
    // Syncs a file descriptor (default: fsync).
    using SyncCall = int (*)(int fd);
    static SyncCall setSyncForTesting(SyncCall sync);

private:
    static void readRecord(QDataStream &stream, CEvent &event);

    CFile &m_File;
};
