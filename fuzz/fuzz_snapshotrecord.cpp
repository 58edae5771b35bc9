// Snapshot file reader: the input is read as a snapshot file that another
// member wrote, record by record as the loader does. Whatever the input,
// reading ends in one of the outcomes, and every complete record prints and
// stores bytes that load back to a valid record storing the same bytes.

#include <cstddef>
#include <cstdint>

#include <QDataStream>

#include "FuzzSupport.h"
#include "snapshots/SnapshotData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDataStream stream(bytes);
    for (int record = 0; record < 100000; ++record) {
        CSnapshotData snapshotData(CSnapshotDataType::SDT_EndOfStream);
        snapshotData.load(stream);
        const CSnapshotDataType::SnapshotDataType type = snapshotData.getSnapshotDataType();
        if (type == CSnapshotDataType::SDT_EndOfStream || type == CSnapshotDataType::SDT_Upgrade
            || type == CSnapshotDataType::SDT_Corrupted)
            break;
        if (type == CSnapshotDataType::SDT_Ignore)
            continue;
        kmFuzzCheck(snapshotData.isValid(), "a record is a known type or an outcome",
            QString::number(quint32(type)));
        snapshotData.toString();
        const QByteArray stored = snapshotData.storeData();
        if (stored.isEmpty())
            continue;
        CSnapshotData again(CSnapshotDataType::SDT_EndOfStream);
        QByteArray copy = stored;
        kmFuzzCheck(again.loadData(copy), "the stored record loads",
            QString::fromLatin1(stored.toHex(' ')));
        const QByteArray restored = again.storeData();
        kmFuzzCheck(restored == stored, "storeData(loadData(storeData(x))) == storeData(x)",
            QString::fromLatin1(stored.toHex(' ')) + QStringLiteral("\n----\n")
                + QString::fromLatin1(restored.toHex(' ')));
    }
    return 0;
}
