/*
 * Converts log positions to and from text, builds the URLs of logs, snapshots and blobs, and
 * writes and checks the binary records of a log. The URL builders start from
 * createValidSpaceRoot(), which puts a folder named after the URL's user below the server path. On
 * the record side, serialize() and fill() mirror each other: both rely on the same field order,
 * the same little-endian numbers and the same checksum() over the padded ID and the data, so a
 * change to one must be made in the other.
 */
#include "transfer/KM2Protocol.h"

#include <limits>

#include <QBuffer>
#include <QDataStream>
#include <QIODevice>
#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>

#include "db/DBFlags.h"
#include "db/TransferPath.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CKM2Protocol::CKM2LogPos::CKM2LogPos()
    : CLogPos(-1, -1)
{
}

// A length of 0 is stored as -1, the mark for an unknown length, which toString() leaves out.
CKM2Protocol::CKM2LogPos::CKM2LogPos(qint64 page, qint64 offset, qint64 length)
    : CLogPos(page, offset)
    , m_MessageLength(length == 0 ? -1 : length)
{
}

// Reads "page_offset:length", taking either separator in either place: "12_340:56" gives page 12,
// offset 340, length 56. A missing or non-numeric part becomes -1, so "12" gives page 12 with
// offset and length -1. Parts after the third are ignored, and an empty text is position 0, 0.
CKM2Protocol::CKM2LogPos::CKM2LogPos(const QString &text)
    : CLogPos(0, 0)
{
    if (text.isEmpty())
        return;
    static const QRegularExpression separators(QStringLiteral(":|_"));
    const QStringList parts = text.split(separators);
    qint64 *const fields[] = {&m_Page, &m_Offset, &m_MessageLength};
    for (int i = 0; i < 3; ++i) {
        *fields[i] = -1;
        if (i >= parts.size())
            continue;
        bool ok = false;
        const qint64 value = parts.at(i).toLongLong(&ok, 10);
        KM_ASSERT(ok);
        if (ok)
            *fields[i] = value;
    }
}

QString CKM2Protocol::CKM2LogPos::toString() const
{
    if (m_Page < 0 || m_Offset < 0) {
        KM_ASSERT(false);
        return QStringLiteral("0_0");
    }
    QString text = QStringLiteral("%1_%2").arg(m_Page).arg(m_Offset);
    if (m_MessageLength >= 0)
        text += QStringLiteral(":%1").arg(m_MessageLength);
    return text;
}

qint64 CKM2Protocol::CKM2LogPos::getContinuousLogPosition() const
{
    // Positions come from server texts: a page too large for the number
    // stays at the end of the range instead of wrapping around.
    qint64 start = 0;
    qint64 value = 0;
    // The builtins return true on overflow, and the sign of the page then picks the end of the
    // range.
    if (__builtin_mul_overflow(m_Page, ContinuousPageSize, &start) || __builtin_add_overflow(start, m_Offset, &value))
        return m_Page < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return value;
}

// Orders by page, then offset, and ignores the message length, which operator!= does compare.
// Positions 3_10:5 and 3_10:8 are therefore each >= the other and still unequal.
bool CKM2Protocol::CKM2LogPos::operator>=(const CKM2LogPos &other) const
{
    return m_Page > other.m_Page || (m_Page == other.m_Page && m_Offset >= other.m_Offset);
}

bool CKM2Protocol::CKM2LogPos::operator!=(const CKM2LogPos &other) const
{
    return m_Page != other.m_Page || m_Offset != other.m_Offset || m_MessageLength != other.m_MessageLength;
}

bool CKM2Protocol::CKM2LogPos::shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
    const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const
{
    return isSnapshotDistanceExceeded(deviceID, interval, DefaultSnapshotInterval, lastSnapshotPos);
}

// ---- URLs -------------------------------------------------------------------------

CTransferUrl CKM2Protocol::createValidSpaceRoot(const CTransferUrl &url)
{
    CTransferUrl root(url);
    CTransferPath path = url.getPath();
    // The Space's folder goes below the server path, never onto its last
    // name: "/srv" and "/srv/" both give "/srv/<Space>/".
    if (path.isEmpty())
        path = CTransferPath(QStringLiteral("/"));
    path.setIsDir(true);
    path.appendDir(CTransferPath(url.getUserName()));
    root.setPath(path);
    return root;
}

// With lastLog the position is not used. Every type other than DB_TRANSFERIN_MESSAGE leads to the
// snapshot folder.
CTransferUrl CKM2Protocol::createLogUrl(
    const CTransferUrl &url, const CKM2LogPos &position, bool lastLog, CTransferTypes::Type type)
{
    CTransferUrl result = createValidSpaceRoot(url);
    CTransferPath path = result.getPath();
    path.setIsDir(true);
    path.appendDir(CTransferPath(
        type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? QStringLiteral("protolog") : QStringLiteral("snapshot")));
    // arg() fills the lowest-numbered marker present, so a lone %2 takes the page: page 7 gives
    // "7.log".
    path.appendFile(CTransferPath(
        lastLog ? QStringLiteral("last.log") : QStringLiteral("%2.log").arg(position.getLogPage())));
    result.setPath(path);
    return result;
}

CTransferUrl CKM2Protocol::createBlobUrl(
    const CTransferUrl &url, const QString &fileName, ATransferProtocol::BlobType blobType, unsigned int hostFlags)
{
    CTransferUrl result = createValidSpaceRoot(url);
    if (fileName.isEmpty())
        kmPrintAssert("!file_path.isEmpty()", __FILE__, __LINE__, nullptr);
    if (!result.isValid())
        kmPrintAssert("result.isValid()", __FILE__, __LINE__, nullptr);
    CTransferPath path = result.getPath();
    path.setIsDir(true);
    switch (blobType) {
    case ATransferProtocol::eBlobData:
        path.appendFile(CTransferPath(QStringLiteral("data/%1").arg(fileName)));
        break;
    case ATransferProtocol::eBlobPublic:
        path.appendFile(CTransferPath(QStringLiteral("public/%1").arg(fileName)));
        // Only public blobs change scheme, and only from eKM2 with the host flag set; data blobs
        // keep the scheme of the given URL.
        if ((hostFlags & CDBHostFlag::UseHttpsForPublish) && url.logicalProtocol() == CTransferUrl::eKM2)
            result.setScheme(QStringLiteral("km2s"));
        break;
    }
    result.setPath(path);
    return result;
}

CTransferUrl CKM2Protocol::getBlobUrl(
    const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
{
    return createBlobUrl(url, name, type, hostFlags);
}

QSharedPointer<ATransferProtocol::CLogPos> CKM2Protocol::parseLogPosition(const QString &text, int kind)
{
    Q_UNUSED(kind)
    return QSharedPointer<ATransferProtocol::CLogPos>(new CKM2LogPos(text));
}

// ---- Log records ------------------------------------------------------------------

const QByteArray CLogMessage::expectedMagicStart = QByteArray::fromHex("FA01AB02");
const QByteArray CLogMessage::expectedMagicEnd = QByteArray::fromHex("FA02CDFE");

// Shifts in four bits per byte and folds the nibble that reaches bits 28-31 back into bits 4-7.
// From 0x01000000, byte 0x01 gives 0x10000001 and folds to 0x11. From 0x08000000 it gives
// 0x80000001, folds to 0x81, and the sign fill makes it 0xFFFFFF81. The range is clipped to the
// array, and passing one result as the next seed hashes two arrays as if they were joined.
quint32 CLogMessage::hashArray(quint32 seed, const QByteArray &bytes, int start, int count)
{
    quint32 h = seed;
    const int end = qMin(bytes.size(), start + count);
    const char *data = bytes.constData();
    for (int i = qMax(start, 0); i < end; ++i) {
        h = (h << 4) + quint32(quint8(data[i]));
        const quint32 top = h >> 28;
        if (top == 0)
            continue;
        h = (h & 0x0FFFFFFFu) ^ (top << 4);
        // The top nibble shifted as a signed value: its sign fills bits 8-31.
        if (top >= 8)
            h ^= 0xFFFFFF00u;
    }
    return h;
}

quint16 CLogMessage::checksum(const QByteArray &paddedID, const QByteArray &data)
{
    const quint32 h = hashArray(hashArray(0, paddedID, 0, paddedID.size()), data, 0, data.size());
    // Folds both halves into 16 bits: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
    return quint16((h ^ (h >> 16)) & 0xFFFFu);
}

// Reads raw bytes without a length prefix. After a short read `ok` is false and the bytes that did
// arrive are returned; a count of zero or less gives an empty array with `ok` true.
QByteArray CLogMessage::readBytes(QDataStream &stream, int count, bool &ok)
{
    QByteArray bytes(qMax(count, 0), Qt::Uninitialized);
    const int read = count > 0 ? stream.readRawData(bytes.data(), count) : 0;
    ok = read == qMax(count, 0);
    if (read >= 0)
        bytes.truncate(read);
    else
        bytes.clear();
    return bytes;
}

// Raw bytes, because QDataStream's operator<< would put a length before each array and break the
// layout that fill() reads.
bool CLogMessage::writeValue(QDataStream &stream, const QByteArray &bytes)
{
    return stream.writeRawData(bytes.constData(), bytes.size()) == bytes.size();
}

// Layout: start magic (4 bytes), checksum (2), data length (4), ID zero-padded to IDSize, data,
// end magic (4). An empty array means failure.
QByteArray CLogMessage::serialize(const QByteArray &id, const QByteArray &data)
{
    // A longer identifier would shift every later field: a record nobody
    // could read again.
    if (id.isEmpty() || data.isEmpty() || id.size() > IDSize) {
        KM_CRITICAL << "unable to serialize" << "ID size:" << id.size() << "Data size:" << data.size();
        return QByteArray();
    }
    QByteArray paddedID = id;
    paddedID.append(QByteArray(IDSize - id.size(), '\0'));

    char checksumBytes[2];
    // The byte order is fixed here, since writeRawData() takes no notice of the stream's
    // setByteOrder().
    qToLittleEndian<quint16>(checksum(paddedID, data), checksumBytes);
    char lengthBytes[4];
    qToLittleEndian<quint32>(quint32(data.size()), lengthBytes);

    QByteArray record;
    QBuffer buffer(&record);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    stream.setByteOrder(QDataStream::LittleEndian);
    const bool written = writeValue(stream, expectedMagicStart) && writeValue(stream, QByteArray(checksumBytes, 2))
        && writeValue(stream, QByteArray(lengthBytes, 4)) && writeValue(stream, paddedID) && writeValue(stream, data)
        && writeValue(stream, expectedMagicEnd);
    if (!written) {
        KM_CRITICAL << "unable to serialize" << "ID size:" << id.size() << "Data size:" << data.size();
        return QByteArray();
    }
    return record;
}

// The stream must already stand at `offset`, counted from the start of its device, while
// `position` is the place in the log where the device's content begins. Fields are overwritten as
// they are read, so after false they may hold part of a record. A wrong start magic returns false
// without a log message, unlike the later checks.
bool CLogMessage::fill(QDataStream &stream, quint32 offset, const CKM2Protocol::CKM2LogPos &position)
{
    bool ok = false;
    m_MagicStart = readBytes(stream, expectedMagicStart.size(), ok);
    if (!ok || m_MagicStart != expectedMagicStart)
        return false;

    const QByteArray checksumBytes = readBytes(stream, 2, ok);
    if (!ok) {
        KM_CRITICAL << "corrupted log: no valid checksum";
        return false;
    }
    m_Checksum = qFromLittleEndian<quint16>(checksumBytes.constData());

    const QByteArray lengthBytes = readBytes(stream, 4, ok);
    m_Length = ok ? qFromLittleEndian<quint32>(lengthBytes.constData()) : 0;
    // The record's own place in the log, for the messages.
    const QString place
        = CKM2Protocol::CKM2LogPos(position.getLogPage(), position.getLogOffset() + qint64(offset),
              qint64(m_Length) + FrameSize)
              .toString();
    const qint64 available = stream.device() ? stream.device()->size() : 0;
    // A length beyond what one buffer can hold is damage as well.
    const bool fits = m_Length <= quint32(std::numeric_limits<int>::max() - FrameSize);
    // `available` is the size of the whole device, so the offset counts too: offset 100 and length
    // 50 need 150 + FrameSize bytes. Checking this first keeps a damaged length from driving the
    // allocation in readBytes().
    if (!ok || !fits || available < qint64(offset) + qint64(m_Length) + FrameSize) {
        KM_CRITICAL << "corrupted log: message tuncated at position" << offset << "expected message size:"
                    << qint64(m_Length) + FrameSize << "but got only:" << available - qint64(offset)
                    << QStringLiteral("checksum: 0x %1").arg(m_Checksum, 0, 16) << place;
        return false;
    }

    m_ID = readBytes(stream, IDSize, ok);
    if (!ok) {
        KM_CRITICAL << "corrupted log: failed to read ID" << place;
        return false;
    }
    m_Data = readBytes(stream, int(m_Length), ok);
    if (!ok) {
        KM_CRITICAL << "corrupted log: invalid data" << place;
        return false;
    }
    m_MagicEnd = readBytes(stream, expectedMagicEnd.size(), ok);
    if (!ok || m_MagicEnd != expectedMagicEnd) {
        KM_CRITICAL << "corrupted log: invalid magic end value" << place;
        return false;
    }
    // m_ID still carries its zero padding, as it must, because serialize() hashed the padded ID.
    const quint16 computed = checksum(m_ID, m_Data);
    if (computed != m_Checksum) {
        KM_CRITICAL << "corrupted log: wrong checksum: expected:" << m_Checksum << "got:" << computed << place;
        return false;
    }
    return true;
}
