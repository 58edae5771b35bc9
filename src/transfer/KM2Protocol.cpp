#include "transfer/KM2Protocol.h"

#include <limits>

#include <QBuffer>
#include <QDataStream>
#include <QIODevice>
#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>

#include "kernel/Global.h"
#include "kernel/Logging.h"

CKM2Protocol::CKM2LogPos::CKM2LogPos()
    : CLogPos(-1, -1)
{
}

CKM2Protocol::CKM2LogPos::CKM2LogPos(qint64 page, qint64 offset, qint64 length)
    : CLogPos(page, offset)
    , m_MessageLength(length == 0 ? -1 : length)
{
}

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
    return m_Page * ContinuousPageSize + m_Offset;
}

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

// ---- Log records ------------------------------------------------------------------

const QByteArray CLogMessage::expectedMagicStart = QByteArray::fromHex("FA01AB02");
const QByteArray CLogMessage::expectedMagicEnd = QByteArray::fromHex("FA02CDFE");

quint32 CLogMessage::hashArray(quint32 seed, const QByteArray &bytes, int start, int count)
{
    quint32 h = seed;
    const int end = qMin(bytes.size(), start + count);
    for (int i = qMax(start, 0); i < end; ++i) {
        h = (h << 4) + quint32(quint8(bytes.at(i)));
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
    return quint16((h ^ (h >> 16)) & 0xFFFFu);
}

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

bool CLogMessage::writeValue(QDataStream &stream, const QByteArray &bytes)
{
    return stream.writeRawData(bytes.constData(), bytes.size()) == bytes.size();
}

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
    const quint16 computed = checksum(m_ID, m_Data);
    if (computed != m_Checksum) {
        KM_CRITICAL << "corrupted log: wrong checksum: expected:" << m_Checksum << "got:" << computed << place;
        return false;
    }
    return true;
}
