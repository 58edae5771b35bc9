/*
 * Carries fetched log messages into a Space and prepares the local files that transfers read and
 * write. Once initGetLog() has bound a Space and a log type, the read loop pulls messages from the
 * concrete protocol and passes them to a process-wide sink, unless an end mark was reached, before
 * the Space's position moves. The sink sits behind a mutex because protocol objects on several
 * threads share it; the bound Space and the flags belong to one object. The position methods turn
 * a device ID into a snapshot distance and measure the log's growth against it.
 */
#include "transfer/TransferProtocol.h"

#include <cmath>
#include <limits>

#include <QBuffer>
#include <QMutex>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/EncryptedFile.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "misc/PathComponentCheck.h"
#include "transfer/MessageCrypter.h"

namespace {

bool transferProtocolDefaultSink(QIODevice *message, const QByteArray &messageId, const QString &logPosition,
    QSharedPointer<CSpace> &space, CTransferTypes::Type type, const QString &nextLogPosition)
{
    return CMessageCrypter::processMessageData(&CTask::isApplicationRunning, message, messageId, logPosition,
        space, &CTask::isApplicationRunning, type, COptional<QString>(nextLogPosition));
}

// Guards the test sink: protocols run on task threads.
QMutex s_TransferProtocolSinkMutex;
// Empty means that no replacement is set, and transferProtocolSink() then gives the default.
ATransferProtocol::MessageSink s_TransferProtocolSink;

// Returns a copy made under the lock, so the sink itself runs without the mutex: a slow insertion
// holds up no other thread, and a replacement set meanwhile does not disturb a call already under
// way.
ATransferProtocol::MessageSink transferProtocolSink()
{
    QMutexLocker locker(&s_TransferProtocolSinkMutex);
    return s_TransferProtocolSink ? s_TransferProtocolSink : ATransferProtocol::MessageSink(&transferProtocolDefaultSink);
}

} // namespace

ATransferProtocol::ATransferProtocol(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<ATransfer>("ATransfer");
    qRegisterMetaType<ATransfer::HostServerStatus>("ATransfer::HostServerStatus");
}

ATransferProtocol::~ATransferProtocol() = default;

ATransferProtocol::MessageSink ATransferProtocol::setMessageSinkForTesting(const MessageSink &sink)
{
    QMutexLocker locker(&s_TransferProtocolSinkMutex);
    MessageSink previous = s_TransferProtocolSink;
    s_TransferProtocolSink = sink;
    return previous;
}

void ATransferProtocol::initGetLog(const QSharedPointer<CSpace> &space, CTransferTypes::Type type)
{
    m_Space = space;
    m_TransferType = type;
    m_ValidMessagesFound = false;
}

bool ATransferProtocol::insertMessageUpdateLogPosition(const QByteArray &messageId, const QString &logPosition,
    const QString &nextLogPosition, const QByteArray &messageData)
{
    if (!m_Space)
        return true;
    if (nextLogPosition.isEmpty()) {
        kmPrintAssert("!nextLogPos.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Set before the end-mark checks and the sink, so the flag also counts messages that are
    // skipped or refused.
    if (!messageId.isEmpty())
        m_ValidMessagesFound = true;
    // A blob clean-up reads the log only up to its end mark and stays there.
    if (m_Space->getPhase() == CSpace::P_CLEANUP_BLOBS && m_Space->hasReachedMaxLogPos(m_TransferType, false))
        return true;
    // A recovery past its end mark only follows the log.
    if (m_Space->getMode() == CSpace::M_PointInTimeRecovery && m_Space->hasReachedMaxLogPos(m_TransferType, true)) {
        m_Space->setLogPosition(m_TransferType, nextLogPosition, false, nullptr);
        return true;
    }
    // QBuffer needs a modifiable array. Through this copy the sink may write to the message while
    // the caller's bytes stay as they were.
    QByteArray data = messageData;
    QBuffer message(&data);
    message.open(QIODevice::ReadWrite);
    // The sink must come before setLogPosition(): moved first, the position would already lie
    // behind a message that was not stored.
    if (!transferProtocolSink()(&message, messageId, logPosition, m_Space, m_TransferType, nextLogPosition)) {
        KM_CRITICAL << "failed to insert Message" << messageId << logPosition << nextLogPosition;
        return false;
    }
    m_Space->setLogPosition(m_TransferType, nextLogPosition, false, nullptr);
    return true;
}

// The loop does not advance `logPosition` itself; the reader gets it by reference and has to move
// it on. Being a by-value parameter, it leaves the caller's string unchanged, while `messageId`
// hands back whatever the reader last put there.
int ATransferProtocol::deserializeAndInsertMessages(QString logPosition, QByteArray &messageId)
{
    for (;;) {
        QString nextLogPosition;
        QByteArray messageData;
        const int read = deserializeNextMessage2(logPosition, messageId, nextLogPosition, messageData);
        if (read != 0)
            return read;
        if (!insertMessageUpdateLogPosition(messageId, logPosition, nextLogPosition, messageData))
            return 2;
    }
}

CEncryptedFile *ATransferProtocol::createNewFileForReading(const CPath &from)
{
    if (from.isEmpty()) {
        kmPrintAssert("!from.isEmpty()", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    auto *file = new CEncryptedFile(from);
    if (!file->exists()) {
        KM_CRITICAL << "Src does not exists" << from;
        kmPrintAssert("file->exists()", __FILE__, __LINE__, nullptr);
        delete file;
        return nullptr;
    }
    if (!file->open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Could not open " << from.absolutePathAndName() << file->errorString();
        kmPrintAssert("file->open(QIODevice::ReadOnly)", __FILE__, __LINE__, nullptr);
        delete file;
        return nullptr;
    }
    return file;
}

bool ATransferProtocol::finishDownloadedFile(QFile *file, bool writeFailed, bool notFound)
{
    if (!file)
        return true;
    // Flushed explicitly because close() ignores flush errors, which would hide a full disk. A
    // file that is not open has nothing left to flush.
    const bool flushed = !file->isOpen() || file->flush();
    file->close();
    if (flushed && !writeFailed && !notFound)
        return true;
    if (!file->remove())
        KM_WARNING << "Failed to remove a downloaded file. Path:" << file->fileName();
    // After a 404 alone the file is gone but the answer is still true; a failed write or flush
    // gives false, with or without a 404.
    return !(writeFailed || !flushed);
}

bool ATransferProtocol::reopenDownloadedLogBuffer(QFile *buffer, bool writeFailed)
{
    if (!buffer || !buffer->isOpen())
        return false;
    const bool flushed = buffer->flush();
    buffer->close();
    // The flush result was kept separately above; the error state read here covers the close
    // itself.
    const bool closed = buffer->error() == QFileDevice::NoError;
    if (writeFailed || !flushed || !closed) {
        KM_CRITICAL << "Failed to write a downloaded log page. Reason:" << buffer->errorString()
                    << "Path:" << buffer->fileName();
        return false;
    }
    // ReadWrite does not truncate, so the page survives and reading starts at offset 0.
    return buffer->open(QIODevice::ReadWrite);
}

CFile *ATransferProtocol::createNewFileForWriting(const CPath &to)
{
    if (to.isEmpty()) {
        kmPrintAssert("!to.isEmpty()", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    const CPath parent = to.parent();
    CDir dir(parent);
    if (!dir.exists() && !dir.mkpath(parent)) {
        KM_CRITICAL << "Could not create" << to.absolutePathAndName() << ".parent()";
        kmPrintAssert("dir.mkpath(parent)", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    auto *file = new CFile(to);
    // Append keeps bytes already in the file, and new data goes behind them; WriteOnly alone would
    // truncate it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        KM_CRITICAL << "Could not open" << to.absolutePathAndName() << file->errorString();
        kmPrintAssert("file->open(QIODevice::WriteOnly | QIODevice::Append)", __FILE__, __LINE__, nullptr);
        delete file;
        return nullptr;
    }
    return file;
}

bool ATransferProtocol::isValidBlobName(const QString &name)
{
    return CPathComponentCheck::isGlobalID(name);
}

qint64 ATransferProtocol::CLogPos::getDeviceSnapshotOffset(qint64 interval, const QByteArray &deviceID) const
{
    if (deviceID.isEmpty()) {
        kmPrintAssert("!deviceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return 0;
    }
    // The cast to signed char gives a device the same sum on platforms where plain char is
    // unsigned. Sums can be negative: the single byte 0xFF gives -1, which as an unsigned number
    // leaves remainder 15.
    qint64 sum = 0;
    for (const char byte : deviceID)
        sum += qint64(static_cast<signed char>(byte));
    // The sum as an unsigned number, so that every ID lands in 0..40.
    const quint64 remainder = quint64(sum) % 41u;
    // Remainders 0 to 40 become factors -0.20 to +0.20. The ID "A" (65) leaves 24, so the factor
    // is 0.04 and an interval of 1000 becomes 1040.
    const double factor = (double(remainder) - 20.0) * 0.01;
    // A fifth of any interval fits; the sum may not at the ends of the range.
    qint64 offset = 0;
    // The sum can overflow only when the shift has the interval's own sign, so that sign picks the
    // end to clamp to.
    if (__builtin_add_overflow(interval, qint64(std::trunc(factor * double(interval))), &offset))
        return interval < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return offset;
}

bool ATransferProtocol::CLogPos::isSnapshotDistanceExceeded(const QByteArray &deviceID, qint64 interval,
    qint64 defaultInterval, const QSharedPointer<CLogPos> &lastSnapshotPos) const
{
    if (deviceID.isEmpty()) {
        kmPrintAssert("!deviceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The default is chosen before the shift, so it too is spread by device. With interval 0,
    // default 1000 and ID "A" the distance is 1040; after a snapshot at 5000 the threshold is
    // 6040, and position 6041 is the first to exceed it.
    const qint64 distance = getDeviceSnapshotOffset(interval < 1 ? defaultInterval : interval, deviceID);
    const qint64 start = lastSnapshotPos ? lastSnapshotPos->getContinuousLogPosition() : 0;
    qint64 threshold = 0;
    // An overflow with a negative distance puts the threshold below every position, hence true;
    // with a positive one no position can reach it, hence false.
    if (__builtin_add_overflow(start, distance, &threshold))
        return distance < 0;
    return threshold < getContinuousLogPosition();
}
