// KM2 log replies from a Host Server: the bytes of a fetched log page read
// by CKM2Protocol's record scan (simpleDeserialize, which runs the same
// deserializeAndInsertMessages / deserializeNextMessage2 /
// deserializeNextMessage path as a getLog reply) and handed to a recording
// message sink of one Space.
//
// Invariants: no crash and no hang; the answer is 0, 1 or 5 and says how the
// buffer ended (0 after records that reach its last byte, 1 with bytes left
// that hold no record, 5 for an empty buffer); the scan makes progress and
// misses nothing: the records stored are exactly those a plain scan finds
// (a record wherever one starts, else the next byte; past a budget of
// failed checksums a frame whose checksum fails is skipped whole), in order, without
// overlap, each with its place "<page>_<offset>:<length>" from the buffer's
// start and the place after it; a record stored is written again by
// CLogMessage::serialize to the bytes it was read from; records written by
// CLogMessage::serialize between junk read back equal, at the offsets they
// were put at; a refused record ends the scan with 2 and nothing after it
// is stored.
//
// The first byte picks the mode (bit 0), the log type (bit 1), the position
// of the buffer's first byte (bits 2-3) and which record the sink refuses
// (bits 4-7, 0 none).
//   even: the rest is a fetched log page as it came
//   odd:  the rest gives records and junk: per record one byte n, then n
//         bytes of junk, one byte m, then an identifier of 1 + m % 32 bytes
//         and 1 + m / 32 * 16 data bytes, all taken from the input (fewer
//         at its end)

#include <cstddef>
#include <cstdint>

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QList>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QtEndian>

#include "FuzzSupport.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferProtocol.h"

namespace {

struct FuzzKm2RepliesStored
{
    QByteArray id;
    QString position;
    QString next;
    QByteArray data;
    CTransferTypes::Type type;
};

struct FuzzKm2RepliesSink
{
    QList<FuzzKm2RepliesStored> stored;
    // The sink refuses its call with this number (1 the first); 0 none.
    int refuseAt = 0;
    int calls = 0;
};

FuzzKm2RepliesSink *fuzzKm2RepliesSink()
{
    static FuzzKm2RepliesSink *sink = new FuzzKm2RepliesSink;
    return sink;
}

// Settings in a private home (the log buffers are temporary files of its
// transfer folder), one Space without a row, and the recording sink.
QSharedPointer<CSpace> fuzzKm2RepliesSpace()
{
    static QSharedPointer<CSpace> *space = nullptr;
    if (space)
        return *space;
    static QTemporaryDir *root = new QTemporaryDir;
    kmFuzzCheck(root->isValid(), "a temporary folder");
    const QString home = root->filePath(QStringLiteral("home"));
    kmFuzzCheck(QDir().mkpath(home), "a home folder");
    CSettings::setProgramDirectoryForTesting(CPath(root->filePath(QStringLiteral("program"))));
    CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
    kmFuzzCheck(CKernel::sSettings()->resetDone(), "settings");
    CSwitchBoard::instance();
    ATransferProtocol::setMessageSinkForTesting(
        [](QIODevice *message, const QByteArray &id, const QString &position, QSharedPointer<CSpace> &,
            CTransferTypes::Type type, const QString &next) {
            FuzzKm2RepliesSink *sink = fuzzKm2RepliesSink();
            ++sink->calls;
            if (sink->calls == sink->refuseAt)
                return false;
            sink->stored.append({id, position, next, message->readAll(), type});
            return true;
        });
    space = new QSharedPointer<CSpace>(new CSpace(1));
    return *space;
}

struct FuzzKm2RepliesRecord
{
    qint64 offset = 0;
    qint64 size = 0;
    QByteArray id;
    QByteArray data;
};

// The data length of a frame at `offset` whose markers and length are in
// place, -1 when it is none.
qint64 fuzzKm2RepliesIntactFrame(const QByteArray &page, qint64 offset)
{
    if (page.mid(int(offset), 4) != CLogMessage::expectedMagicStart || offset + 10 > page.size())
        return -1;
    const qint64 length = qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(page.constData() + offset + 6));
    if (offset + CLogMessage::FrameSize + length > page.size())
        return -1;
    if (page.mid(int(offset + 42 + length), 4) != CLogMessage::expectedMagicEnd)
        return -1;
    return length;
}

// The plain scan: a record wherever one starts, else the next byte; a frame
// whose checksum fails once the checksum budget is spent is skipped whole.
QList<FuzzKm2RepliesRecord> fuzzKm2RepliesScan(const QByteArray &bytes, qint64 &end)
{
    QByteArray page = bytes;
    QBuffer buffer(&page);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setByteOrder(QDataStream::LittleEndian);
    QList<FuzzKm2RepliesRecord> records;
    end = 0;
    qint64 offset = 0;
    // What the scan may spend on checksums that fail before it passes over
    // such frames whole: the page's size and a megabyte.
    qint64 budget = page.size() + 1024 * 1024;
    while (offset < page.size()) {
        buffer.seek(offset);
        stream.resetStatus();
        CLogMessage record;
        if (!record.fill(stream, quint32(offset), CKM2Protocol::CKM2LogPos(0, 0, -1))) {
            // Markers and length in place: the checksum failed. Past the
            // budget such a frame is passed over whole.
            const qint64 length = fuzzKm2RepliesIntactFrame(page, offset);
            if (length >= 0) {
                budget -= CLogMessage::IDSize + length;
                if (budget < 0) {
                    offset += CLogMessage::FrameSize + length;
                    continue;
                }
            }
            ++offset;
            continue;
        }
        FuzzKm2RepliesRecord found;
        found.offset = offset;
        found.size = qint64(CLogMessage::FrameSize) + record.getLength();
        found.id = record.getID();
        found.data = record.getData();
        records.append(found);
        offset += found.size;
        end = offset;
    }
    return records;
}

QString fuzzKm2RepliesDetail(const QByteArray &bytes, const CKM2Protocol::CKM2LogPos &root)
{
    return root.toString() + QStringLiteral(" ") + QString::fromLatin1(bytes.left(512).toHex());
}

// Runs the protocol's scan over `bytes` and holds it to the plain scan.
// `built` are the records the bytes were made of, when they were.
void fuzzKm2RepliesRead(const QByteArray &bytes, const CKM2Protocol::CKM2LogPos &root, CTransferTypes::Type type,
    int refuseAt, const QList<FuzzKm2RepliesRecord> *built)
{
    const QSharedPointer<CSpace> space = fuzzKm2RepliesSpace();
    FuzzKm2RepliesSink *sink = fuzzKm2RepliesSink();
    sink->stored.clear();
    sink->calls = 0;
    sink->refuseAt = refuseAt;
    const int code = CKM2Protocol::simpleDeserialize(space, bytes, type, root);
    // The Space's queued change signals; nothing runs an event loop here.
    QCoreApplication::sendPostedEvents();
    const QString detail = fuzzKm2RepliesDetail(bytes, root);

    qint64 end = 0;
    const QList<FuzzKm2RepliesRecord> expected = fuzzKm2RepliesScan(bytes, end);
    if (built) {
        kmFuzzCheck(expected.size() == built->size(), "every record written between junk is found", detail);
        for (int i = 0; i < built->size(); ++i) {
            const FuzzKm2RepliesRecord &want = built->at(i);
            const FuzzKm2RepliesRecord &got = expected.at(i);
            kmFuzzCheck(got.offset == want.offset && got.size == want.size && got.id == want.id
                    && got.data == want.data,
                "a written record reads back equal at its offset", detail + QStringLiteral(" #%1").arg(i));
        }
    }

    const bool refused = refuseAt > 0 && refuseAt <= expected.size();
    const int storedCount = refused ? refuseAt - 1 : expected.size();
    kmFuzzCheck(sink->calls == (refused ? refuseAt : expected.size()), "each record is offered once", detail);
    kmFuzzCheck(sink->stored.size() == storedCount, "the records stored are the records found", detail);
    for (int i = 0; i < storedCount; ++i) {
        const FuzzKm2RepliesRecord &want = expected.at(i);
        const FuzzKm2RepliesStored &got = sink->stored.at(i);
        const qint64 at = root.getLogOffset() + want.offset;
        kmFuzzCheck(got.id == want.id && got.data == want.data && got.type == type,
            "a record is stored as it was found", detail + QStringLiteral(" #%1").arg(i));
        kmFuzzCheck(got.position == QStringLiteral("%1_%2:%3").arg(root.getLogPage()).arg(at).arg(want.size)
                && got.next == QStringLiteral("%1_%2").arg(root.getLogPage()).arg(at + want.size),
            "a record is stored at its place", detail + QStringLiteral(" #%1 ").arg(i) + got.position);
        if (!want.data.isEmpty()) {
            kmFuzzCheck(CLogMessage::serialize(want.id, want.data) == bytes.mid(int(want.offset), int(want.size)),
                "a record stored is written to the same bytes", detail + QStringLiteral(" #%1").arg(i));
        }
    }

    int expectedCode = ATransfer::eProtocolNoError;
    if (refused)
        expectedCode = ATransfer::eProtocolWritingDestination;
    else if (end < bytes.size())
        expectedCode = ATransfer::eProtocolJunkAtEndOfLog;
    else if (expected.isEmpty())
        expectedCode = ATransfer::eProtocolNoData;
    kmFuzzCheck(code == expectedCode, "the answer says how the buffer ended",
        detail + QStringLiteral(" code %1 expected %2").arg(code).arg(expectedCode));
}

// Records and junk from the input; junk never holds a start marker, so the
// records written are all a scan may find.
QByteArray fuzzKm2RepliesBuild(const QByteArray &input, QList<FuzzKm2RepliesRecord> &built)
{
    QByteArray log;
    int at = 0;
    auto take = [&](int count) {
        QByteArray part = input.mid(at, count);
        at += part.size();
        return part;
    };
    while (at < input.size() && built.size() < 64) {
        const int junkLength = quint8(take(1).at(0));
        QByteArray junk = take(junkLength);
        for (int marker = junk.indexOf(CLogMessage::expectedMagicStart); marker >= 0;
             marker = junk.indexOf(CLogMessage::expectedMagicStart, marker))
            junk[marker] = '\0';
        log += junk;
        if (at >= input.size())
            break;
        const int shape = quint8(take(1).at(0));
        const QByteArray id = take(1 + shape % CLogMessage::IDSize);
        QByteArray data = take(1 + shape / CLogMessage::IDSize * 16);
        if (id.isEmpty() || data.isEmpty())
            break;
        const QByteArray record = CLogMessage::serialize(id, data);
        kmFuzzCheck(!record.isEmpty(), "a record with an identifier and data is written");
        FuzzKm2RepliesRecord entry;
        entry.offset = log.size();
        entry.size = record.size();
        entry.id = id + QByteArray(CLogMessage::IDSize - id.size(), '\0');
        entry.data = data;
        built.append(entry);
        log += record;
    }
    return log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 256 * 1024)
        return 0;
    const quint8 control = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const CTransferTypes::Type type
        = (control & 2) ? CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE : CTransferTypes::DB_TRANSFERIN_MESSAGE;
    // The start of a log, a read point within a page, and the start of a
    // later page (the position after a page change).
    const CKM2Protocol::CKM2LogPos roots[] = {CKM2Protocol::CKM2LogPos(0, 0, -1),
        CKM2Protocol::CKM2LogPos(4, 100, -1), CKM2Protocol::CKM2LogPos(1, 0, -1),
        CKM2Protocol::CKM2LogPos(2, 8388000, -1)};
    const CKM2Protocol::CKM2LogPos &root = roots[(control >> 2) & 3];
    const int refuseAt = control >> 4;
    if (control & 1) {
        QList<FuzzKm2RepliesRecord> built;
        const QByteArray log = fuzzKm2RepliesBuild(bytes, built);
        fuzzKm2RepliesRead(log, root, type, refuseAt, &built);
    } else {
        fuzzKm2RepliesRead(bytes, root, type, refuseAt, nullptr);
    }
    return 0;
}
