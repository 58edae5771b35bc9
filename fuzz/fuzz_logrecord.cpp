// Log pages and message files read from a server, and log positions: no
// crash; the hash continues from its seed; a record found in a buffer is
// written again to the same bytes; a WebDAV message file written by the
// writer reads back; a position read from text and printed reads the same.
//
// The first byte picks what the rest is taken as.

#include <cstddef>
#include <cstdint>

#include <QBuffer>
#include <QDataStream>

#include "FuzzSupport.h"
#include "transfer/DAV2.h"
#include "transfer/KM2Protocol.h"

namespace {

// Scans the buffer as the KM2 reader does: a record where one starts, else
// the next byte.
void fuzzLogRecordPage(const QByteArray &bytes)
{
    QByteArray page = bytes;
    QBuffer buffer(&page);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setByteOrder(QDataStream::LittleEndian);
    const CKM2Protocol::CKM2LogPos start(5, 1000, 0);
    qint64 offset = 0;
    while (offset < page.size()) {
        buffer.seek(offset);
        CLogMessage record;
        if (!record.fill(stream, quint32(offset), start)) {
            ++offset;
            continue;
        }
        const qint64 size = qint64(CLogMessage::FrameSize) + record.getLength();
        kmFuzzCheck(buffer.pos() == offset + size && record.getID().size() == CLogMessage::IDSize
                && record.getData().size() == int(record.getLength()),
            "a record read spans its frame", QString::number(offset));
        if (!record.getData().isEmpty()) {
            kmFuzzCheck(CLogMessage::serialize(record.getID(), record.getData()) == page.mid(int(offset), int(size)),
                "a record read is written to the same bytes", QString::number(offset));
        }
        offset += size;
    }
}

void fuzzLogRecordHash(const QByteArray &bytes)
{
    const int cut = bytes.isEmpty() ? 0 : quint8(bytes.at(0)) % (bytes.size() + 1);
    const quint32 whole = CLogMessage::hashArray(7, bytes, 0, bytes.size());
    const quint32 first = CLogMessage::hashArray(7, bytes, 0, cut);
    kmFuzzCheck(CLogMessage::hashArray(first, bytes, cut, bytes.size() - cut) == whole,
        "the hash continues from its seed");
}

void fuzzLogRecordWrite(const QByteArray &bytes)
{
    // The first 32 bytes (or fewer) as identifier, the rest as data.
    const QByteArray id = bytes.left(qMin(32, bytes.size() / 2));
    const QByteArray data = bytes.mid(id.size());
    const QByteArray record = CLogMessage::serialize(id, data);
    kmFuzzCheck(record.isEmpty() == (id.isEmpty() || data.isEmpty()), "every record with content is written");
    if (record.isEmpty())
        return;
    QByteArray copy = record;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setByteOrder(QDataStream::LittleEndian);
    CLogMessage read;
    kmFuzzCheck(read.fill(stream, 0, CKM2Protocol::CKM2LogPos(0, 0, 0)), "a written record reads");
    kmFuzzCheck(read.getID() == id + QByteArray(CLogMessage::IDSize - id.size(), '\0') && read.getData() == data,
        "a written record reads back its identifier and data");
}

void fuzzLogRecordDav(const QByteArray &bytes)
{
    CDavLogMessage message;
    if (message.fill(bytes, 1)) {
        kmFuzzCheck(!message.getData().isEmpty(), "a message file has data");
        if (message.getVersion() == "1.0" && message.getChecksum() == "XX" && message.getID().size() >= 30) {
            kmFuzzCheck(CDavLogMessage::serialize(message.getID(), message.getData()) == bytes,
                "a message file read is written to the same bytes");
        }
    }
    // Any bytes as data under a global ID.
    const QByteArray id("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    const QByteArray written = CDavLogMessage::serialize(id, bytes);
    kmFuzzCheck(written.isEmpty() == bytes.isEmpty(), "a message with data is written");
    if (written.isEmpty())
        return;
    CDavLogMessage back;
    kmFuzzCheck(back.fill(written, 2) && back.getID() == id && back.getData() == bytes,
        "a written message file reads back");
}

void fuzzLogRecordPosition(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    const CKM2Protocol::CKM2LogPos position(text);
    const QString printed = position.toString();
    const CKM2Protocol::CKM2LogPos again(printed);
    if (position.getLogPage() >= 0 && position.getLogOffset() >= 0) {
        kmFuzzCheck(!(again != position) && again.toString() == printed, "a printed position reads the same", text);
        kmFuzzCheck(again >= position && position >= again, "a position is where it is", text);
    }
    position.getContinuousLogPosition();
    position.shouldCreateSnapshot(bytes.left(8), qint64(bytes.size()) * 1000, QSharedPointer<ATransferProtocol::CLogPos>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    switch (data[0] % 5) {
    case 0:
        fuzzLogRecordPage(bytes);
        break;
    case 1:
        fuzzLogRecordHash(bytes);
        break;
    case 2:
        fuzzLogRecordWrite(bytes);
        break;
    case 3:
        fuzzLogRecordDav(bytes);
        break;
    default:
        fuzzLogRecordPosition(bytes.left(64));
        break;
    }
    return 0;
}
