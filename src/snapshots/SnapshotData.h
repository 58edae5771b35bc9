#pragma once

// CSnapshotData: one record of a snapshot file, the dump of a Space's
// database that a member writes and a joining device loads instead of
// replaying the whole Space log. A data type and a map of typed attributes
// (keys of CSnapshotDataAttributeBase), written in the attribute encoding
// the event record uses:
//
//   type (4) | flags (4, written as 0) | key (2) flags (1) typed value ...
//   | 18 FC
//
//   an SDT_SpaceData record without attributes:
//   0A 00 00 00  00 00 00 00  18 FC
//
// A file is one record after the other, with neither header nor trailer.
// load() never fails as a call: afterwards the type is the record's own, or
// SDT_EndOfStream, SDT_Ignore (an unknown record its writer allowed to be
// skipped, consumed whole), SDT_Upgrade (needs a newer agent) or
// SDT_Corrupted. The reader never allocates more than the stream still
// holds. The typed views are members that point back at this record; a
// copy's views point at the copy. A value: the attribute map is implicitly
// shared between copies; a record is used by one thread at a time (the
// snapshot task's).

#include <QByteArray>
#include <QString>

#include "snapshots/SnapshotDataAttribute.h"
#include "snapshots/SnapshotDataType.h"
#include "snapshots/SnapshotDataWrapper.h"

class QDataStream;
class QDebug;

class CSnapshotData : public CSnapshotDataStreamer, public CSnapshotDataType
{
public:
    using SnapshotDataAttributeKey = CSnapshotDataAttributeBase::SnapshotDataAttributeKey;

    // The newest required feature this reader loads; records that need a
    // later one load as SDT_Upgrade.
    static constexpr quint32 s_CurrentFeatureID = 6;

    // Placeholders that a load fills are built with SDT_EndOfStream.
    explicit CSnapshotData(CSnapshotDataType::SnapshotDataType type);
    // Shares the attribute map, copies the error flag and the type; the views
    // stay bound to their own record.
    CSnapshotData(const CSnapshotData &other);
    CSnapshotData &operator=(const CSnapshotData &other);
    ~CSnapshotData() override;

    // Only values of the key's declared type are accepted.
    bool acceptValueForKey(SnapshotDataAttributeKey key, int valueType) const override;

    CSnapshotDataType::SnapshotDataType getSnapshotDataType() const { return m_SnapshotDataType; }
    // A known global or local type; false for every outcome of a load that
    // gave no record.
    bool isValid() const { return isKnownSnapshotDataType(m_SnapshotDataType); }

    // Writes the record; false leaves a partial record in the stream, which
    // the caller then treats as unusable.
    bool store(QDataStream &stream);
    bool storeData(QDataStream &stream) { return store(stream); }
    // The record's bytes; empty when the store failed.
    QByteArray storeData();

    // Replaces the whole record by the next one of the stream; the outcome
    // is the type afterwards.
    void load(QDataStream &stream);
    // load(), then isValid().
    bool loadData(QDataStream &stream);
    bool loadData(QByteArray &bytes);

    // "[type] [key]=value ..." for logs, ending in one space.
    QString toString() const;

    // The typed views, each pointing at this record (also in a copy: the
    // copy constructor and the assignment leave them alone).
    CSnapshotAddressData m_AddressData {this};
    CSnapshotUserData m_UserData {this};
    CSnapshotDeviceData m_DeviceData {this};
    CSnapshotFileData m_FileData {this};
    CSnapshotVersionData m_VersionData {this};
    CSnapshotPublishedVersionData m_PublishedVersionData {this};
    CSnapshotCommentData m_CommentData {this};
    CSnapshotSpaceData m_SpaceData {this};
    CSnapshotSpaceMetaData m_SpaceMetaData {this};
    CSnapshotLogDetailData m_LogDetailData {this};
    CSnapshotLogData m_LogData {this};
    CSnapshotLogMetaData m_LogMetaData {this};
    CSnapshotInboxData m_InboxData {this};

private:
    void copyFieldsFrom(const CSnapshotData &other);

    CSnapshotDataType::SnapshotDataType m_SnapshotDataType;
};

QDebug operator<<(QDebug stream, const CSnapshotData &data);
