// The operations of the KM2 protocol: log reads with the record scan, log
// appends, blob transfers and deletions, over the legacy Host Server layer.

#include "transfer/KM2Protocol.h"

#include <cstring>
#include <limits>

#include <string.h>

#include <QDataStream>
#include <QtEndian>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryFile>

#include "core/Space.h"
#include "fs/File.h"
#include "cryptography/EncryptedFile.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocol.h"
#include "transfer/TempFileHandler.h"

// Each operation becomes one request to the Host Server layer and ends with one doRequestFinished.
// An operation first calls initRequest, whose job value later tells onRequestFinished which
// results to fetch and what follow-up to run; a failure before sending goes through
// reportLocalError instead. A log read fills m_GetLogBuffer, and getLogFinished then has its
// records scanned from a copy in memory. The scan turns buffer offsets into log positions by
// adding them to m_LogPos, so that field must be right before the first record is read.
// simpleDeserialize runs the same scan on bytes already at hand, without a request.
CKM2Protocol::CKM2Protocol(QObject *parent)
    : ATransferProtocol(parent)
    , m_Protocol(new CHostServerProtocol())
{
    bool ok = bool(connect(m_Protocol, &CHttpProtocol::downloadProgress, this, &ATransferProtocol::doDownloadProgress));
    ok &= bool(connect(m_Protocol, &CHttpProtocol::uploadProgress, this, &ATransferProtocol::doUploadProgress));
    ok &= bool(connect(m_Protocol, &CHttpProtocol::requestFinished, this, &CKM2Protocol::onRequestFinished));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CKM2Protocol::~CKM2Protocol()
{
    // The request layer was handed raw pointers to m_File and m_GetLogBuffer, so the transfer is
    // stopped before either of them goes away.
    m_Protocol->abort();
    if (m_File)
        m_File->deleteLater();
    delete m_GetLogBuffer;
    m_GetLogBuffer = nullptr;
    delete m_Protocol;
    m_Protocol = nullptr;
}

CHTTPImpl::CStatus CKM2Protocol::localStatus()
{
    return CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0);
}

void CKM2Protocol::reportLocalError(ATransfer::ProtocolError error)
{
    // Needs m_Job, so initRequest must have run. Directly connected receivers run inside this
    // call, before the operation itself returns; that is why callers return right after it.
    emit doRequestFinished(ATransfer::makeProtocolError(false, m_Job, error, localStatus()));
}

void CKM2Protocol::initRequest(ATransfer::Job job)
{
    // Nothing sets the job back to eNoJob after a request, which lets isRequestFinished tell
    // "over" from "never started".
    m_Job = job;
    // The last blob file is only closed when its request ends; the object lives until the next
    // operation starts. Deleting it clears the QPointer, so a following log read or deletion does
    // not find an old file in onRequestFinished.
    if (m_File) {
        if (m_File->isOpen())
            kmPrintAssert("!m_File->isOpen()", __FILE__, __LINE__, nullptr);
        m_File->close();
        delete m_File.data();
    }
}

void CKM2Protocol::resetLogBuffer()
{
    if (m_GetLogBuffer)
        m_GetLogBuffer->close();
    delete m_GetLogBuffer;
    m_GetLogBuffer = nullptr;
    // The copy in memory belongs to the buffer just deleted; kept, it would be scanned in place of
    // the new one.
    dropScanBuffer();
    CTempFileHandler *handler = CTempFileHandler::instance();
    m_GetLogBuffer = handler ? handler->newTempFile() : nullptr;
    // A QTemporaryFile has no name until it is opened, so a null name shows that the buffer is
    // fresh. The pointer can still be null here, and getLog checks it again.
    if (!(m_GetLogBuffer && m_GetLogBuffer->fileName().isNull()))
        kmPrintAssert("m_GetLogBuffer && m_GetLogBuffer->fileName().isNull()", __FILE__, __LINE__, nullptr);
    m_LogPos = CKM2LogPos();
}

bool CKM2Protocol::isRequestFinished()
{
    return m_Job != ATransfer::eNoJob && !m_Protocol->isRunning();
}

void CKM2Protocol::abort()
{
    m_Protocol->abort();
}

// --- Log --------------------------------------------------------------------------

void CKM2Protocol::getLog(const QSharedPointer<CSpace> &space, const CTransferUrl &url,
    const QSharedPointer<ATransferProtocol::CLogPos> &position, const CPath &, CTransferTypes::Type type)
{
    initRequest(ATransfer::eGetLog);
    initGetLog(space, type);
    // A position made by another protocol gives null here, since page and offset exist only in
    // CKM2LogPos.
    const QSharedPointer<CKM2LogPos> km2Pos = position.dynamicCast<CKM2LogPos>();
    if (!km2Pos) {
        kmPrintAssert("false", __FILE__, __LINE__, "no KM2 log position");
        reportLocalError(ATransfer::eProtocolReadingSource);
        return;
    }
    resetLogBuffer();
    if (!m_GetLogBuffer || !m_GetLogBuffer->open()) {
        KM_CRITICAL << "unable to open temp file";
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    // Must follow resetLogBuffer, which sets every field of m_LogPos to -1.
    m_LogPos = *km2Pos;
    // Both the numbered page and "last.log" are passed on, with the offset to read from. For a
    // message log at "3_1024" these are "protolog/3.log", "protolog/last.log" and 1024.
    m_Protocol->pollLog(createLogUrl(url, *km2Pos, false, type), createLogUrl(url, *km2Pos, true, type),
        m_GetLogBuffer, qulonglong(km2Pos->getLogOffset()));
}

void CKM2Protocol::getLogFinished(const QList<ATransfer> &results)
{
    ATransfer result = results.last();
    // A poll that ends without new data still fails in the request layer;
    // a read that succeeded with another status than 200 (nothing new after
    // the position) makes it a success with an empty buffer. A poll that
    // ended on a server error is no "nothing new": an earlier read of a
    // missing page must not hide it, or the reader takes the log as read.
    const bool endedOnServerError
        = result.hasError() && result.getStatus().getHttpStatusCode() >= 500;
    // A match does not end the loop, so the last fitting GET wins. If the final step failed with
    // 503, the loop is left at once and that failure stays the result.
    for (const ATransfer &step : m_Protocol->getLastResults(ATransfer::eGetLog)) {
        if (endedOnServerError)
            break;
        if (!step.hasError() && step.getStatus().getMethod() == QLatin1String("GET")
            && step.getStatus().getHttpStatusCode() != 200)
            result = step;
    }
    if (result.hasError()) {
        emit doRequestFinished(result);
        return;
    }
    // After a page change the buffer's first byte is the start of the next page: "3_1024" becomes
    // "4_0". This has to happen before the scan, or every record would be stored under a position
    // on the old page.
    if (m_Protocol->changeLogPage())
        m_LogPos = CKM2LogPos(m_LogPos.getLogPage() + 1, 0, -1);
    if (!m_GetLogBuffer || !m_GetLogBuffer->isOpen()) {
        kmPrintAssert("m_GetLogBuffer && m_GetLogBuffer->isOpen()", __FILE__, __LINE__, nullptr);
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    // Read from the start of what arrived, and only all of it.
    if (!reopenDownloadedLogBuffer(m_GetLogBuffer, m_Protocol->hasWriteFailed())) {
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    QByteArray lastId;
    // Makes the first scan call load the reopened buffer; the second drop below frees that copy,
    // which can be as large as a whole page.
    dropScanBuffer();
    int code = deserializeAndInsertMessages(QString(), lastId);
    dropScanBuffer();
    // A scan that reaches the end cleanly reports eProtocolNoData even after reading records. With
    // a last identifier that counts as success; without one the code stays and means nothing new.
    // Junk at the end keeps its own code in both cases.
    if (code == ATransfer::eProtocolNoData && !lastId.isEmpty())
        code = ATransfer::eProtocolNoError;
    result.setProtocolError(ATransfer::ProtocolError(code));
    emit doRequestFinished(result);
}

namespace {

// Damaged records logged one by one per log buffer; the rest are counted
// and reported once when the scan reaches the buffer's end, so that a page
// of crafted start markers cannot flood the log.
const int kKm2ScanLoggedDamage = 16;
// Checksums of intact-looking frames that turn out wrong are computed over
// at most this much per byte of buffer (plus a fixed amount) before such a
// frame is passed over whole instead of byte by byte: overlapping crafted
// frames would otherwise make the scan quadratic in the page size.
const qint64 kKm2ScanChecksumBudgetFactor = 1;
const qint64 kKm2ScanChecksumBudgetBase = 1024 * 1024;

quint32 km2ScanReadLength(const char *bytes)
{
    // Records start at any byte, so the value is read through a byte pointer and needs no
    // alignment. The bytes 16 02 00 00 give 534, the data length of a 580-byte record.
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(bytes));
}

} // namespace

int CKM2Protocol::loadScanBuffer()
{
    // Set before anything can fail, so that a buffer that could not be loaded is not tried again
    // on the next call.
    m_ScanLoaded = true;
    m_ScanBytes.clear();
    m_ScanLoggedDamage = 0;
    m_ScanUnloggedDamage = 0;
    m_ScanWholeFrameSkips = false;
    // The scan starts at the buffer's current position, not at 0; whoever fills the buffer has to
    // seek back first.
    m_ScanOffset = m_GetLogBuffer->pos();
    const qint64 size = m_GetLogBuffer->size();
    // No page of a Host Server log is larger; more is no log of ours, and
    // it is neither read into memory nor scanned.
    if (size > CKM2LogPos::ContinuousPageSize) {
        KM_WARNING << "Refused a log page over the size limit. Size:" << size
                   << "Limit:" << CKM2LogPos::ContinuousPageSize << "Position:" << m_LogPos.toString();
        // With the offset at the end and no bytes in memory, the next call answers
        // eProtocolNoData, so a caller that goes on after the junk code still comes to an end.
        m_ScanOffset = size;
        return ATransfer::eProtocolJunkAtEndOfLog;
    }
    if (!m_GetLogBuffer->seek(0)) {
        KM_CRITICAL << "Failed to read the log buffer. Reason:" << m_GetLogBuffer->errorString();
        return ATransfer::eProtocolWritingDestination;
    }
    m_ScanBytes = m_GetLogBuffer->read(size);
    if (m_ScanBytes.size() != size || !m_GetLogBuffer->seek(m_ScanOffset)) {
        KM_CRITICAL << "Failed to read the log buffer. Reason:" << m_GetLogBuffer->errorString();
        // Without the bytes, the size comparison in deserializeNextMessage refuses the later calls
        // too, so a partly read page is never scanned.
        m_ScanBytes.clear();
        return ATransfer::eProtocolWritingDestination;
    }
    // A page of 3000000 bytes may spend 4048576 bytes on failed checksums before whole frames are
    // skipped.
    m_ScanChecksumBudget = kKm2ScanChecksumBudgetFactor * size + kKm2ScanChecksumBudgetBase;
    return ATransfer::eProtocolNoError;
}

void CKM2Protocol::dropScanBuffer()
{
    // Offset, counters and budget keep their old values here; loadScanBuffer sets them anew when
    // it next reads a buffer.
    m_ScanLoaded = false;
    m_ScanBytes = QByteArray();
}

CKM2Protocol::ScanFrame CKM2Protocol::checkScanFrame(qint64 offset, quint32 &length)
{
    // The checks of CLogMessage::fill in its order and with its log texts,
    // on the bytes in memory; the end marker is looked at before the
    // checksum is computed, which changes no outcome.
    const char *bytes = m_ScanBytes.constData();
    // Kept in 64 bits, like the sums below, so that a damaged length near 4 GiB cannot wrap around
    // and seem to fit.
    const qint64 available = m_ScanBytes.size();
    // Taken once per frame, so the log line and the counter agree: the first 16 damaged frames are
    // logged, later ones only counted.
    const bool logIt = m_ScanLoggedDamage < kKm2ScanLoggedDamage;
    const auto damaged = [this, logIt]() {
        if (logIt)
            ++m_ScanLoggedDamage;
        else
            ++m_ScanUnloggedDamage;
        return ScanDamaged;
    };
    const qint64 markerSize = CLogMessage::expectedMagicStart.size();
    // Marker and checksum take 6 bytes. In a buffer of 1000 bytes a marker at 995 would need 1001,
    // so it is damaged.
    if (available < offset + markerSize + 2) {
        if (logIt)
            KM_CRITICAL << "corrupted log: no valid checksum";
        return damaged();
    }
    const quint16 stored = qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(bytes + offset + markerSize));
    const bool lengthRead = available >= offset + markerSize + 6;
    length = lengthRead ? km2ScanReadLength(bytes + offset + markerSize + 2) : 0;
    const auto place = [&]() {
        return CKM2LogPos(m_LogPos.getLogPage(), m_LogPos.getLogOffset() + offset,
            qint64(length) + CLogMessage::FrameSize)
            .toString();
    };
    // Keeps the int casts of the length below from overflowing.
    const bool fits = length <= quint32(std::numeric_limits<int>::max() - CLogMessage::FrameSize);
    if (!lengthRead || !fits || available < offset + qint64(length) + CLogMessage::FrameSize) {
        if (logIt)
            KM_CRITICAL << "corrupted log: message tuncated at position" << offset << "expected message size:"
                        << qint64(length) + CLogMessage::FrameSize << "but got only:" << available - offset
                        << QStringLiteral("checksum: 0x %1").arg(stored, 0, 16) << place();
        return damaged();
    }
    // With a record at 100 and 534 bytes of data, the data starts at 142, the end marker lies at
    // 676 and the record ends at 680.
    const qint64 dataStart = offset + markerSize + 6 + CLogMessage::IDSize;
    const qint64 endMarker = dataStart + qint64(length);
    if (std::memcmp(bytes + endMarker, CLogMessage::expectedMagicEnd.constData(),
            size_t(CLogMessage::expectedMagicEnd.size()))
        != 0) {
        if (logIt)
            KM_CRITICAL << "corrupted log: invalid magic end value" << place();
        return damaged();
    }
    // Identifier and data lie next to each other, so one hash run covers both. fromRawData copies
    // nothing; the view holds only while m_ScanBytes stays unchanged.
    const QByteArray idAndData = QByteArray::fromRawData(
        bytes + offset + markerSize + 6, CLogMessage::IDSize + int(length));
    const quint32 h = CLogMessage::hashArray(0, idAndData, 0, idAndData.size());
    // Folds the hash to 16 bits by combining its halves: 0x12345678 gives 0x1234 ^ 0x5678 =
    // 0x444C.
    const quint16 computed = quint16((h ^ (h >> 16)) & 0xFFFFu);
    if (computed != stored) {
        if (logIt)
            KM_CRITICAL << "corrupted log: wrong checksum: expected:" << stored << "got:" << computed << place();
        // Only failed checksums are charged, so a long page of intact records never uses up the
        // budget.
        m_ScanChecksumBudget -= idAndData.size();
        damaged();
        return ScanBadChecksum;
    }
    return ScanRecord;
}

// Finds the first intact record at or after m_ScanOffset and moves the offset behind it. The four
// output arguments are written only when it returns eProtocolNoError.
int CKM2Protocol::deserializeNextMessage(
    CKM2LogPos &position, QByteArray &messageId, CKM2LogPos &nextPosition, QByteArray &messageData)
{
    if (!m_GetLogBuffer) {
        kmPrintAssert("m_GetLogBuffer", __FILE__, __LINE__, nullptr);
        return ATransfer::eProtocolWritingDestination;
    }
    if (!m_GetLogBuffer->isOpen()) {
        kmPrintAssert("m_GetLogBuffer->isOpen()", __FILE__, __LINE__, nullptr);
        return ATransfer::eProtocolWritingDestination;
    }
    // The buffer is read into memory once and scanned in one pass with a
    // moving start: plain bytes are skipped to the next start marker at once,
    // a damaged record costs the bytes it spans.
    if (!m_ScanLoaded) {
        const int loaded = loadScanBuffer();
        if (loaded != ATransfer::eProtocolNoError)
            return loaded;
    }
    // A refused or unreadable buffer stays refused.
    if (m_ScanBytes.size() != m_GetLogBuffer->size())
        return m_ScanOffset >= m_GetLogBuffer->size() ? ATransfer::eProtocolNoData
                                                      : ATransfer::eProtocolWritingDestination;
    const qint64 size = m_ScanBytes.size();
    const qint64 start = m_ScanOffset;
    const char *bytes = m_ScanBytes.constData();
    const QByteArray &marker = CLogMessage::expectedMagicStart;
    qint64 c = start;
    quint32 length = 0;
    bool found = false;
    while (c < size) {
        const void *hit = ::memmem(bytes + c, size_t(size - c), marker.constData(), size_t(marker.size()));
        if (!hit) {
            c = size;
            break;
        }
        c = static_cast<const char *>(hit) - bytes;
        const ScanFrame frame = checkScanFrame(c, length);
        if (frame == ScanRecord) {
            found = true;
            break;
        }
        if (frame == ScanBadChecksum && m_ScanChecksumBudget < 0) {
            if (!m_ScanWholeFrameSkips) {
                m_ScanWholeFrameSkips = true;
                KM_WARNING << "Passed over whole damaged records from here on: the log page holds too many."
                           << "Position:" << CKM2LogPos(m_LogPos.getLogPage(), m_LogPos.getLogOffset() + c, -1).toString();
            }
            // Cannot pass the end of the buffer, because ScanBadChecksum is returned only for a
            // frame that fits in it. Markers inside the skipped frame are not tried.
            c += CLogMessage::FrameSize + qint64(length);
            continue;
        }
        // Moves on by one byte, since the length of a damaged record may itself be wrong and an
        // intact record may start inside its span.
        ++c;
    }
    const qint64 skipped = c - start;
    if (!found) {
        // With the offset at the end, junk is reported once: 20 stray bytes give
        // eProtocolJunkAtEndOfLog now and eProtocolNoData on the next call.
        m_ScanOffset = size;
        m_GetLogBuffer->seek(size);
        if (m_ScanUnloggedDamage > 0) {
            KM_CRITICAL << "Passed over more damaged records without logging each. Count:" << m_ScanUnloggedDamage
                        << m_LogPos.toString();
            m_ScanUnloggedDamage = 0;
        }
        if (skipped == 0)
            return ATransfer::eProtocolNoData;
        KM_WARNING << "junk at end of file of size" << skipped << m_LogPos.toString() << m_GetLogBuffer->size();
        return ATransfer::eProtocolJunkAtEndOfLog;
    }
    // Damage before an intact record is only logged; the call still succeeds, and the gap shows in
    // the record's position.
    if (skipped != 0)
        KM_CRITICAL << "corrupted log of length" << skipped;
    const qint64 recordSize = CLogMessage::FrameSize + qint64(length);
    // The identifier starts 10 bytes into the record and keeps its zero padding. Both results are
    // byte arrays of their own and outlive dropScanBuffer.
    messageId = m_ScanBytes.mid(int(c) + marker.size() + 6, CLogMessage::IDSize);
    messageData = m_ScanBytes.mid(int(c) + marker.size() + 6 + CLogMessage::IDSize, int(length));
    m_ScanOffset = c + recordSize;
    // Where the next call starts, as the class promises of its buffer.
    m_GetLogBuffer->seek(m_ScanOffset);
    // With the buffer starting at "3_1024", a 580-byte record at its first byte gets "3_1024:580"
    // and the next position "3_1604".
    position = CKM2LogPos(m_LogPos.getLogPage(), m_LogPos.getLogOffset() + c, recordSize);
    nextPosition = CKM2LogPos(m_LogPos.getLogPage(), position.getLogOffset() + recordSize, -1);
    return ATransfer::eProtocolNoError;
}

int CKM2Protocol::deserializeNextMessage2(
    QString &logPosition, QByteArray &messageId, QString &nextLogPosition, QByteArray &messageData)
{
    // The incoming texts do not steer the scan; its place comes from m_ScanOffset and m_LogPos. On
    // failure both texts stay as they were.
    CKM2LogPos position(logPosition);
    CKM2LogPos next(nextLogPosition);
    const int code = deserializeNextMessage(position, messageId, next, messageData);
    if (code == ATransfer::eProtocolNoError) {
        logPosition = position.toString();
        nextLogPosition = next.toString();
    }
    return code;
}

int CKM2Protocol::simpleDeserialize(const QSharedPointer<CSpace> &space, const QByteArray &data,
    CTransferTypes::Type type, const CKM2LogPos &rootLogPos)
{
    // A local instance that sends no request; it lends its scan and sink, and its destructor
    // deletes the buffer.
    CKM2Protocol proto;
    proto.initGetLog(space, type);
    proto.m_Job = ATransfer::eGetLog;
    proto.m_LogPos = rootLogPos;
    CTempFileHandler *handler = CTempFileHandler::instance();
    proto.m_GetLogBuffer = handler ? handler->newTempFile() : nullptr;
    if (!proto.m_GetLogBuffer || !proto.m_GetLogBuffer->open())
        return ATransfer::eProtocolWritingDestination;

    // Without a Space or a stored position the text is empty, which parses as "0_0".
    const ATransferProtocol::CLogPosPtr spacePos = space ? space->getLogPosition(type) : ATransferProtocol::CLogPosPtr();
    const CKM2LogPos spaceLogPos(spacePos ? spacePos->toString() : QString());
    if (rootLogPos.toString() != spaceLogPos.toString())
        KM_INFO << "Stored records from another position." << "Data:" << rootLogPos.toString()
                << "Space:" << spaceLogPos.toString();
    // The data starts at the Space's read point or at the start of the next page.
    if (!(rootLogPos >= spaceLogPos))
        kmPrintAssert("rootLogPos >= spaceLogPos", __FILE__, __LINE__, nullptr);
    // For a Space at "3_1024" the data may start at "3_1024" or at "4_0". Another start is
    // reported, but the records are still read.
    if (!((rootLogPos.toString() == spaceLogPos.toString())
            || ((rootLogPos.getLogPage() == (spaceLogPos.getLogPage() + 1)) && (rootLogPos.getLogOffset() == 0))))
        kmPrintAssert("(rootLogPos.toString() == spaceLogPos.toString()) || ((rootLogPos.getLogPage() == "
                      "(spaceLogPos.getLogPage() + 1)) && (rootLogPos.getLogOffset() == 0))",
            __FILE__, __LINE__, nullptr);
    if (!proto.m_GetLogBuffer->isWritable()) {
        kmPrintAssert("proto.m_GetLogBuffer->isWritable()", __FILE__, __LINE__, nullptr);
        return ATransfer::eProtocolWritingDestination;
    }
    if (!proto.m_GetLogBuffer->isReadable()) {
        kmPrintAssert("proto.m_GetLogBuffer->isReadable()", __FILE__, __LINE__, nullptr);
        return ATransfer::eProtocolWritingDestination;
    }
    // The seek is needed because loadScanBuffer starts at the current position; left at the end,
    // the scan would find no record.
    if (proto.m_GetLogBuffer->write(data) != data.size() || !proto.m_GetLogBuffer->seek(0))
        return ATransfer::eProtocolWritingDestination;
    QByteArray lastId;
    int code = proto.deserializeAndInsertMessages(QString(), lastId);
    if (proto.validMessagesFound() && !lastId.isEmpty() && code == ATransfer::eProtocolNoData)
        code = ATransfer::eProtocolNoError;
    return code;
}

void CKM2Protocol::putLog(const QByteArray &messageId, const QByteArray &message, const CTransferUrl &url,
    const QSharedPointer<ATransferProtocol::CLogPos> &position, CTransferTypes::Type type)
{
    initRequest(ATransfer::ePutLog);
    if (url.getPassword().isEmpty())
        kmPrintAssert("!spaceRoot.getPassword().isEmpty()", __FILE__, __LINE__, nullptr);
    if (url.getUserName().isEmpty())
        kmPrintAssert("!spaceRoot.getUserName().isEmpty()", __FILE__, __LINE__, nullptr);
    if (message.isEmpty()) {
        reportLocalError(ATransfer::eProtocolReadingSource);
        return;
    }
    const QSharedPointer<CKM2LogPos> km2Pos = position.dynamicCast<CKM2LogPos>();
    if (!km2Pos) {
        kmPrintAssert("!km2Pos.isNull()", __FILE__, __LINE__, nullptr);
        reportLocalError(ATransfer::eProtocolReadingSource);
        return;
    }
    // Empty also for an identifier that is empty or longer than 32 bytes, so nothing unframed
    // reaches the log.
    const QByteArray record = CLogMessage::serialize(messageId, message);
    if (record.isEmpty()) {
        reportLocalError(ATransfer::eProtocolReadingSource);
        return;
    }
    // The record always goes to "last.log"; the page in the position does not choose the file.
    m_Protocol->uploadMessage(record, createLogUrl(url, *km2Pos, true, type));
}

// --- Blobs and Spaces --------------------------------------------------------------

void CKM2Protocol::getBlob(const CTransferUrl &url, const QString &name, const CPath &file, unsigned int hostFlags)
{
    initRequest(ATransfer::eGetBlob);
    // The name comes from another member's event and becomes a local file name.
    if (!isValidBlobName(name)) {
        KM_WARNING << "Refused blob name." << "Name:" << name;
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    const CTransferUrl blobUrl = createBlobUrl(url, name, eBlobData, hostFlags);
    CPath target = file;
    // The caller passes a folder, and the blob's name becomes the file name in it, hence the name
    // check above.
    target.append(CPath(name));
    m_File = createNewFileForWriting(target);
    if (!m_File) {
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    m_Protocol->downloadBlob(blobUrl, m_File.data());
}

void CKM2Protocol::putBlob(const CPath &file, const CTransferUrl &url, const QString &name, const QByteArray &md5,
    ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    const CTransferUrl blobUrl = createBlobUrl(url, name, type, hostFlags);
    initRequest(ATransfer::ePutBlob);
    // Stays open while the upload reads from it; onRequestFinished closes it.
    m_File = createNewFileForReading(file);
    if (!m_File) {
        reportLocalError(ATransfer::eProtocolReadingSource);
        return;
    }
    m_Protocol->uploadBlob(m_File.data(), blobUrl, md5);
}

void CKM2Protocol::deleteBlob(
    const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    initRequest(ATransfer::eDeleteBlob);
    m_Protocol->del(createBlobUrl(url, name, type, hostFlags));
}

void CKM2Protocol::deleteSpace(const CTransferUrl &url)
{
    initRequest(ATransfer::eDeleteSpace);
    // The added user name makes the request address this Space's folder instead of the server path
    // above it.
    m_Protocol->delSpace(createValidSpaceRoot(url));
}

void CKM2Protocol::onRequestFinished(bool error)
{
    QList<ATransfer> results = m_Protocol->getLastResults(m_Job);
    // last() needs a list that is not empty, here and in getLogFinished.
    if (results.isEmpty())
        results.append(ATransfer::makeNoError(false, m_Job, 200));
    ATransfer result = results.last();
    if (m_Job == ATransfer::eGetBlob) {
        const bool notFound = result.getStatus().getHttpStatusCode() == 404;
        if (!finishDownloadedFile(m_File.data(), m_Protocol->hasWriteFailed(), notFound)) {
            // A file that could not be finished turns even a successful request into a failure;
            // setting the flag skips the success steps below.
            result = ATransfer::makeProtocolError(
                false, m_Job, ATransfer::eProtocolWritingDestination, m_Protocol->getLastStatus());
            error = true;
        }
    } else if (m_File) {
        m_File->close();
    }
    if (m_Job == ATransfer::eGetLog) {
        // getLogFinished emits doRequestFinished itself, so returning here keeps the signal to one
        // per operation.
        getLogFinished(results);
        return;
    }
    if (!error && !result.hasError()) {
        switch (m_Job) {
        case ATransfer::eCreateSpace:
            // The reply can still prove unusable; the error is then set in this result, which is
            // emitted below.
            createSpaceFinished(result);
            break;
        case ATransfer::eGetBlob:
            if (m_File && m_File->size() == 0)
                KM_WARNING << "dest file is empty" << m_File->fileName();
            break;
        case ATransfer::eNoJob:
        case ATransfer::eStatistic:
        case ATransfer::eDelSnap:
            KM_CRITICAL << "unkown jobtype" << int(m_Job);
            break;
        default:
            break;
        }
    }
    emit doRequestFinished(result);
}
