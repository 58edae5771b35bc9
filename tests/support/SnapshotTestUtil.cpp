/*
 * Writes snapshot records as raw bytes and reads whole files back through CSnapshotData. The
 * builder's methods append to one buffer and return the builder, so calls chain; neither order nor
 * content is checked, which lets a test form broken records on purpose.
 */
#include "support/SnapshotTestUtil.h"

#include <QDataStream>

#include "support/EventTestUtil.h"

CSnapshotRecordBuilder &CSnapshotRecordBuilder::head(quint32 type, quint32 flags)
{
    m_Bytes += CEventRecordBuilder::le(type, 4) + CEventRecordBuilder::le(flags, 4);
    return *this;
}

CSnapshotRecordBuilder &CSnapshotRecordBuilder::attribute(
    quint32 key, quint8 flags, const QByteArray &typedValue)
{
    m_Bytes += CEventRecordBuilder::le(key, 2) + char(flags) + typedValue;
    // The cast makes the flags a single raw byte between the key and the value.
    return *this;
}

CSnapshotRecordBuilder &CSnapshotRecordBuilder::end()
{
    m_Bytes += CEventRecordBuilder::le(0xFC18, 2);
    return *this;
}

CSnapshotRecordBuilder &CSnapshotRecordBuilder::raw(const QByteArray &bytes)
{
    m_Bytes += bytes;
    return *this;
}

bool SnapshotTestUtil::isLoadOutcome(CSnapshotDataType::SnapshotDataType type)
{
    return CSnapshotDataType::isKnownSnapshotDataType(type)
        || type == CSnapshotDataType::SDT_EndOfStream || type == CSnapshotDataType::SDT_Ignore
        || type == CSnapshotDataType::SDT_Upgrade || type == CSnapshotDataType::SDT_Corrupted;
}

QList<CSnapshotDataType::SnapshotDataType> SnapshotTestUtil::readFile(
    const QByteArray &file, int limit)
{
    QList<CSnapshotDataType::SnapshotDataType> types;
    QDataStream stream(file);
    for (int i = 0; i < limit; ++i) {
        // If load() set no type, this starting value would end the loop.
        CSnapshotData record(CSnapshotDataType::SDT_EndOfStream);
        record.load(stream);
        const CSnapshotDataType::SnapshotDataType type = record.getSnapshotDataType();
        types << type;
        if (record.isValid()) {
            // The text is discarded; the call only exercises printing on each valid record.
            record.toString();
            QByteArray stored = record.storeData();
            if (!stored.isEmpty()) {
                CSnapshotData again(CSnapshotDataType::SDT_EndOfStream);
                // The marker is an extra entry, so the list can grow longer than limit: with limit
                // 1, one record that fails here gives two entries.
                if (!again.loadData(stored) || again.storeData() != stored)
                    types << CSnapshotDataType::SDT_InternalBegin;
            }
        }
        if (type == CSnapshotDataType::SDT_EndOfStream || type == CSnapshotDataType::SDT_Upgrade
            || type == CSnapshotDataType::SDT_Corrupted)
            break;
    }
    return types;
}
