/*
 * Converts messages between their plain form, a run of event records, and the encrypted form, a
 * four-byte version word followed by the encrypted payload. On the way out,
 * writeUnencryptedMessageFile() stores the plain bytes durably, and encryptMessageFromFile() later
 * reads them back, refreshes the time stamps and encrypts the result. On the way in,
 * decryptAndReadMessage() checks the version word, decrypts, and reports by its status whether the
 * data is unusable, too new or just could not be read. The file variant uses that status to decide
 * whether the file is deleted.
 */
#include "transfer/MessageCrypter.h"

#include <atomic>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>

#include "cryptography/BlobFileFormat.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"

// Message files and uploads: reading and checking the version word,
// decrypting, writing the plain file, refreshing time stamps and encrypting.
// Storing received messages is in MessageCrypter_Store.cpp.

namespace {

// Both hooks are null in normal operation, which selects the real reader and fsync. They are
// atomic because they may be replaced while another thread is using them.
std::atomic<CMessageCrypter::EventReader> s_MessageCrypterEventReader {nullptr};
std::atomic<CMessageCrypter::SyncCall> s_MessageCrypterSync {nullptr};

QString messageCrypterWordText(quint32 word)
{
    // Padded to eight hex digits, so 42 is logged as 0x0000002a.
    return QStringLiteral("0x%1").arg(word, 8, 16, QLatin1Char('0'));
}

quint32 messageCrypterWord(const QByteArray &bytes)
{
    // Reads four bytes without checking, so callers must make sure that many are there. The byte
    // order is fixed: 01 00 00 00 gives 1 on every machine.
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(bytes.constData()));
}

int messageCrypterSyncFd(int fd)
{
    CMessageCrypter::SyncCall sync = s_MessageCrypterSync.load();
    return sync ? sync(fd) : ::fsync(fd);
}

// Syncs the folder that holds `path`, so that a new file's entry survives a
// power loss together with its content.
bool messageCrypterSyncFolder(const CPath &path, QString &reason)
{
    const QByteArray folder = QFile::encodeName(path.parent().absolutePathAndName());
    // A folder can be opened for reading only, which is enough for fsync. O_DIRECTORY makes the
    // call fail if the path is something else.
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = qt_error_string(errno);
        return false;
    }
    const bool synced = messageCrypterSyncFd(fd) == 0;
    // The error text is taken before close(), which could overwrite errno.
    if (!synced)
        reason = qt_error_string(errno);
    ::close(fd);
    return synced;
}

} // namespace

// The file is only referenced: it must outlive this object, and the methods that work on it expect
// it to be closed.
CMessageCrypter::CMessageCrypter(CFile &file)
    : m_File(file)
{
}

CMessageCrypter::~CMessageCrypter() = default;

CMessageCrypter::EventReader CMessageCrypter::setEventReaderForTesting(EventReader reader)
{
    // The previous hook is returned so that a test can put it back; null restores the real reader.
    return s_MessageCrypterEventReader.exchange(reader);
}

CMessageCrypter::SyncCall CMessageCrypter::setSyncForTesting(SyncCall sync)
{
    return s_MessageCrypterSync.exchange(sync);
}

void CMessageCrypter::readRecord(QDataStream &stream, CEvent &event)
{
    EventReader reader = s_MessageCrypterEventReader.load();
    if (reader)
        reader(stream, event);
    else
        event.load(stream);
}

// ---- Reading --------------------------------------------------------------------

CMessageCrypter::DecryptionStatus CMessageCrypter::decryptAndReadMessage(std::function<bool()> keepGoingDecrypt,
    const CKeyAES &key, QIODevice *device, QByteArray &plain, const QString &messageId)
{
    if (key.isEmpty()) {
        kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
        return Invalid;
    }
    if (!device) {
        kmPrintAssert("file", __FILE__, __LINE__, nullptr);
        return Invalid;
    }
    if (messageId.isEmpty()) {
        kmPrintAssert("!messageID.isEmpty()", __FILE__, __LINE__, nullptr);
        return Invalid;
    }
    // The size is taken before reading so that a failed read can be told apart from a message that
    // is really too short. The first is ReadError and may pass, the second is Damaged.
    const qint64 size = device->size();
    const QByteArray head = device->read(4);
    if (head.size() < 4) {
        if (size < 4) {
            KM_CRITICAL << "Message too short" << size << messageId;
            device->close();
            return Damaged;
        }
        KM_WARNING << "Failed to read version" << device->errorString() << messageId;
        return ReadError;
    }
    const quint32 word = messageCrypterWord(head);
    const quint32 version = BlobFileFormat::decodeVersion(word);
    // Versions above the known maximum are taken for garbage, not for a newer format. Those from 2
    // up to the maximum are handled further down.
    if (version > BlobFileFormat::MaxVersion) {
        KM_CRITICAL << "Discarding message with invalid version" << version << messageCrypterWordText(word)
                    << messageId;
        device->close();
        return Invalid;
    }
    if (version <= 1) {
        // All that follows the version word is payload: a 100-byte message must deliver 96 bytes.
        // For a size of exactly 4 nothing is expected, the empty payload passes this test and is
        // caught by the length check below.
        const qint64 expected = size - 4;
        const QByteArray payload = expected > 0 ? device->read(expected) : QByteArray();
        if (payload.size() != expected) {
            KM_WARNING << "Failed to read data" << expected << device->errorString() << messageId;
            return ReadError;
        }
        device->close();
        // A payload no longer than a blob's own header holds no message: the
        // engine would read an empty one as success.
        if (payload.size() <= CSAES::Overhead) {
            KM_CRITICAL << "Message too short" << size << messageId;
            return Damaged;
        }
        // The legacy CBC format carries no check of its content (only its
        // two length fields and the padding), so a changed byte would still
        // read; it was a format of stored local data, and no message writer
        // produces it.
        if (CSAESWrapper::getCryptType(payload) == CSAES::CT_Legacy) {
            KM_CRITICAL << "Failed to decrypt, discarding message" << messageId << "Reason: legacy payload";
            return DecryptionFailed;
        }
        if (!CSAESWrapper::decryptWithKey(keepGoingDecrypt, payload, key, &plain)) {
            KM_CRITICAL << "Failed to decrypt, discarding message" << messageId;
            // Whatever was decrypted before the failure is dropped, so the caller does not see
            // partial content.
            plain.clear();
            return DecryptionFailed;
        }
        if (plain.isEmpty()) {
            KM_CRITICAL << "Message without content" << messageId;
            return Damaged;
        }
        return OK;
    }
    // Versions from 2 upwards carry a second word that confirms the first. It separates a genuine
    // newer message from random bytes that happen to decode to such a version.
    const QByteArray check = device->read(4);
    if (check.size() == 4) {
        const quint32 checkWord = messageCrypterWord(check);
        if (BlobFileFormat::checkWord(checkWord) == word) {
            KM_WARNING << "Message with unsupported version received (upgrade required)" << version << messageId;
            // The message is intact but cannot be read by this program, so it is not discarded;
            // the device stays open here, unlike in the branches that reject the content.
            return UpgradeRequired;
        }
        KM_CRITICAL << "Discarding message with invalid check" << messageCrypterWordText(word)
                    << messageCrypterWordText(checkWord) << messageId;
        device->close();
        return Invalid;
    }
    // Two words need 8 bytes. With 8 or more present the read itself failed; with 4 to 7 the
    // message ends too early.
    if (size > 7) {
        KM_WARNING << "Failed to read check bytes" << device->errorString() << messageId;
        return ReadError;
    }
    KM_CRITICAL << "Message too short" << size << messageId;
    device->close();
    return Damaged;
}

CMessageCrypter::DecryptionStatus CMessageCrypter::decryptAndReadMessageFile(
    std::function<bool()> keepGoingDecrypt, const CKeyAES &key, const CPath &path, QByteArray &plain)
{
    if (m_File.isOpen()) {
        kmPrintAssert("!m_File.isOpen()", __FILE__, __LINE__, nullptr);
        return ReadError;
    }
    m_File.setFileName(path);
    if (!m_File.exists())
        return Invalid;
    if (!m_File.open(QIODevice::ReadOnly)) {
        KM_WARNING << "Failed to open" << m_File.errorString() << m_File.fileName();
        return ReadError;
    }
    const DecryptionStatus status
        = decryptAndReadMessage(keepGoingDecrypt, key, &m_File, plain, m_File.fileName());
    // Only these two statuses remove the file. ReadError, Damaged and UpgradeRequired leave it in
    // place for the caller to deal with. The file is closed first, if the reader has not done so
    // already.
    if (status == Invalid || status == DecryptionFailed) {
        if (m_File.isOpen())
            m_File.close();
        m_File.remove();
    }
    return status;
}

// ---- Writing ----------------------------------------------------------------------

bool CMessageCrypter::writeLocallyEncryptedMessageFile(const QByteArray &message, const CPath &path)
{
    CEncryptedFile file(path);
    file.setCryptMode(CEncryptedFile::CM_EncryptNewFiles);
    QString reason;
    // The order matters: write, flush the buffers to the system, then sync the descriptor. A sync
    // before the flush would miss data still held in the process.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(message) == message.size()
        && file.flush();
    // The reason is read from errno right away; if it stays empty, the file's own error text is
    // used below.
    if (written && messageCrypterSyncFd(file.storedHandle()) != 0) {
        written = false;
        reason = qt_error_string(errno);
    }
    // Closing can still fail, so its result counts. The folder is synced last, when the file is
    // complete.
    if (written && file.closeChecked() && messageCrypterSyncFolder(path, reason))
        return true;
    if (reason.isEmpty())
        reason = file.errorString();
    KM_CRITICAL << "Failed to write message" << reason << path.absolutePathAndName();
    if (file.isOpen())
        file.close();
    // A partly written file must not remain under the message's name.
    CFile::remove(path);
    return false;
}

bool CMessageCrypter::writeUnencryptedMessageFile(const QByteArray &message, const CPath &path)
{
    if (message.isEmpty()) {
        kmPrintAssert("!message.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (m_File.isOpen()) {
        kmPrintAssert("!m_File.isOpen()", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_File.setFileName(path);
    // An existing file is reported but not refused; opening with Truncate replaces its content.
    if (m_File.exists())
        kmPrintAssert("!m_File.exists()", __FILE__, __LINE__, nullptr);
    // The plain message holds the Space's events (a publication's key, a
    // short URL's path): in a locally encrypted folder it is stored under
    // the local key like every other file there.
    if (CEncryptedFile::isInEncryptedArea(path))
        return writeLocallyEncryptedMessageFile(message, path);
    // The file object is passed in and may carry an error from earlier use. The check of error()
    // after closing would take that for a failure of this write.
    m_File.unsetError();
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Failed to open" << m_File.errorString() << path.absolutePathAndName();
        return false;
    }
    QString reason;
    // The builder commits its upload rows once this returns: the content and
    // the folder entry must be on the disk by then, or a power loss could
    // leave an empty file behind a committed message.
    bool written = m_File.write(message) == message.size() && m_File.flush();
    if (written && messageCrypterSyncFd(m_File.handle()) != 0) {
        written = false;
        reason = qt_error_string(errno);
    }
    if (written) {
        // close() returns nothing, so a failure while closing shows only in error().
        m_File.close();
        written = m_File.error() == QFileDevice::NoError && messageCrypterSyncFolder(path, reason);
        if (written)
            return true;
    }
    if (reason.isEmpty())
        reason = m_File.errorString();
    KM_CRITICAL << "Failed to write message" << reason << path.absolutePathAndName();
    if (m_File.isOpen())
        m_File.close();
    m_File.remove();
    return false;
}

// ---- Preparing the upload -----------------------------------------------------------

QByteArray CMessageCrypter::updateEventTimestamps(
    std::function<bool()> keepGoing, const QByteArray &plain, QList<CEvent> &taskSynchronizationEvents)
{
    // Callers tell an empty result with events in this list from a real failure, so nothing from
    // an earlier call may remain in it.
    taskSynchronizationEvents.clear();
    QBuffer input;
    input.setData(plain);
    input.open(QIODevice::ReadOnly);
    QDataStream in(&input);
    QByteArray result;
    result.reserve(plain.size());
    QBuffer output(&result);
    output.open(QIODevice::WriteOnly);
    QDataStream out(&output);
    // One reading for the whole message: all its events carry the moment it
    // was prepared for upload.
    const QDateTime now = CClock::instance()->now();

    // When the caller asks to stop, the loop ends and the empty array at the bottom is returned,
    // even though part of the message was converted.
    while (keepGoing()) {
        CEvent event;
        const qint64 before = input.pos();
        readRecord(in, event);
        if (event.isValid()) {
            // These events are handed back to the caller and left out of the result, which makes
            // it shorter than the input.
            if (event.getEventType() == CEventType::ET_TaskSynchronization) {
                taskSynchronizationEvents.append(event);
                continue;
            }
            event.setEventTimeStamp(now);
            if (!event.storeForWeb(out)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return QByteArray();
            }
            continue;
        }
        // An invalid record other than the end marker is logged and dropped. The loop then goes on
        // with the next record as long as the stream is intact and has moved.
        if (event.getEventType() != CEventType::ET_EndOfStream) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            KM_WARNING << event.toString();
            // A reader that cannot move on would loop for ever: the rest of
            // the data counts as this one dropped record.
            const bool stuck = in.status() != QDataStream::Ok || input.pos() == before;
            if (!stuck)
                continue;
        }
        // A new time stamp does not change a record's length, so 300 bytes in must give 300 bytes
        // out. If a 40-byte record was dropped, the result has 260 and is refused. Once task
        // synchronization events were taken out the lengths differ anyway and the comparison is
        // not applied.
        if (!taskSynchronizationEvents.isEmpty() || result.size() == plain.size())
            return result;
        kmPrintAssert("!taskSynchronizationEvents.isEmpty() || (result.size() == data.size())", __FILE__,
            __LINE__, nullptr);
        return QByteArray();
    }
    return QByteArray();
}

QByteArray CMessageCrypter::encryptMessageFromFile(std::function<bool()> keepGoingDecrypt, const CKeyAES &key,
    const CPath &path, QList<CEvent> &taskSynchronizationEvents)
{
    // A file in a locally encrypted folder has to be read through CEncryptedFile to get the plain
    // bytes back; this mirrors the choice made in writeUnencryptedMessageFile().
    std::unique_ptr<CFile> f;
    if (CEncryptedFile::isInEncryptedArea(path))
        f.reset(new CEncryptedFile(path));
    else
        f.reset(new CFile(path));
    if (!f->exists()) {
        kmPrintAssert("f->exists()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    if (!f->open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray plainMessage = f->readAll();
    // readAll() reports no error of its own, so a short read shows only by comparing sizes.
    if (plainMessage.size() != f->size()) {
        kmPrintAssert("plainMessage.size() == f->size()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    f->close();
    if (plainMessage.isEmpty()) {
        kmPrintAssert("!plainMessage.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }

    // An earlier run may have left the encrypted message in the file.
    if (plainMessage.size() >= 4
        && BlobFileFormat::decodeVersion(messageCrypterWord(plainMessage)) <= BlobFileFormat::MaxVersion
        && !CEvent().loadEvent(plainMessage)) {
        // The version word alone does not prove that the content is encrypted, since a plain
        // message could begin with bytes that decode to a low version. Only data that also fails
        // to load as an event gets here.
        QBuffer buffer(&plainMessage);
        if (!buffer.open(QIODevice::ReadOnly)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        const QStringList components = path.components(true);
        // The name serves as the message ID in log lines, and decryptAndReadMessage() refuses an
        // empty one.
        const QString name = components.isEmpty() ? path.root() : components.last();
        QByteArray decrypted;
        const DecryptionStatus decryptionStatus
            = decryptAndReadMessage(keepGoingDecrypt, key, &buffer, decrypted, name);
        if (decryptionStatus != OK) {
            kmPrintAssert("decryptionStatus == CMessageCrypter::OK", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        plainMessage = decrypted;
    }

    plainMessage = updateEventTimestamps(keepGoingDecrypt, plainMessage, taskSynchronizationEvents);
    // An empty result has two meanings. If the message held only task synchronization events,
    // there is nothing to upload and the caller finds them in the list; otherwise the conversion
    // failed or was stopped, which is reported.
    if (plainMessage.isEmpty()) {
        if (taskSynchronizationEvents.isEmpty())
            kmPrintAssert("!plainMessage.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray encrypted;
    if (!CSAESWrapper::encryptWithKey(
            keepGoingDecrypt, 1, CSAES::CT_Default, plainMessage, key, &encrypted)) {
        KM_CRITICAL << "Failed to encrypt client events";
        return QByteArray();
    }
    // The result is the version word for version 1 in little-endian order, then the encrypted
    // bytes: 96 encrypted bytes make a message of 100. decryptAndReadMessage() takes it apart in
    // the same way.
    QByteArray message(4, '\0');
    qToLittleEndian<quint32>(BlobFileFormat::versionWord(1), reinterpret_cast<uchar *>(message.data()));
    return message + encrypted;
}
