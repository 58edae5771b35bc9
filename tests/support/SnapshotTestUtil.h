#pragma once

#include <QByteArray>
#include <QList>

#include "snapshots/SnapshotData.h"

// Helpers of the snapshot record tests: records written byte by byte,
// independent of the record writer, so that readers can be fed what another
// member's agent (or damage) produced, and a reader of whole snapshot files.
class CSnapshotRecordBuilder
{
public:
    // Type and record flags, 4 bytes each.
    CSnapshotRecordBuilder &head(quint32 type, quint32 flags = 0);
    // Key (2), attribute flags (1), then the raw bytes of the typed value
    // (wire type byte and payload).
    CSnapshotRecordBuilder &attribute(quint32 key, quint8 flags, const QByteArray &typedValue);
    // The end marker 18 FC.
    CSnapshotRecordBuilder &end();
    CSnapshotRecordBuilder &raw(const QByteArray &bytes);
    QByteArray bytes() const { return m_Bytes; }

private:
    QByteArray m_Bytes;
};

namespace SnapshotTestUtil {

// True for the types a load can end in: a known type or one of the four
// outcomes.
bool isLoadOutcome(CSnapshotDataType::SnapshotDataType type);

// Reads a snapshot file as the loader does: records until end of stream,
// an upgrade or damage, going on after skipped ones. Every complete record
// is printed and stored, and stored bytes must load and store again to the
// same bytes; a record that breaks this adds SDT_InternalBegin after its
// type. Returns the types in order (at most `limit` records).
QList<CSnapshotDataType::SnapshotDataType> readFile(const QByteArray &file, int limit = 100);

} // namespace SnapshotTestUtil
