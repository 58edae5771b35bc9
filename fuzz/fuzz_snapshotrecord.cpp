// Snapshot file reader: the input is read as a snapshot file that another
// member wrote, record by record as the loader does. Whatever the input,
// reading ends in one of the outcomes, every complete record can be read
// through the view of its type and printed, and it stores bytes that load
// back to a valid record storing the same bytes.

#include <cstddef>
#include <cstdint>

#include <QDataStream>
#include <QDebug>

#include "FuzzSupport.h"
#include "snapshots/SnapshotData.h"

namespace {
// Every getter of the view of the record's type, as the loader reads them;
// the results go into a text so that none of the calls is dropped.
void readThroughView(CSnapshotData &record)
{
    // Filled by the QDebug below and never read afterwards. QDebug buffers its output and writes
    // it to the string when it is destroyed, so the text is complete only when the function
    // returns.
    QString text;
    QDebug out(&text);
    // The type tag selects the one member that is read, bound by const reference so that no copy
    // is made. A new record type needs its own case here; otherwise it falls to the default and
    // its getters are never run.
    switch (record.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_AddressData: {
        const CSnapshotAddressData &view = record.m_AddressData;
        // The result is dropped on purpose, here and in the other cases. The getters below run
        // whatever it says, so they have to cope with a record that its own view calls invalid.
        view.isValid(&record);
        out << view.getID();
        out << view.getUserRegName();
        out << view.getRegServerName();
        out << view.getUserRegEmail();
        // Cast to int so that the bare number is printed, including a value from the file that
        // matches no named constant.
        out << int(view.getAddressFlags());
        out << view.getUserPublicSecret();
        break;
    }
    case CSnapshotDataType::SDT_UserData: {
        const CSnapshotUserData &view = record.m_UserData;
        view.isValid(&record);
        out << view.getID();
        out << view.getAddressID();
        out << int(view.getUserStatus());
        out << int(view.getUserRights());
        // The getter has to produce the time before its null state can be asked. Only that state
        // is printed, so date formatting plays no part for these fields.
        out << view.getJoinTime().isNull();
        out << view.getLeaveTime().isNull();
        out << view.getInviteTime().isNull();
        out << view.getKickTime().isNull();
        out << view.getLastActiveTime().isNull();
        out << view.isSpaceCreator();
        out << view.isSpaceOwner();
        break;
    }
    case CSnapshotDataType::SDT_DeviceData: {
        const CSnapshotDeviceData &view = record.m_DeviceData;
        view.isValid(&record);
        out << view.getID();
        out << view.getUserID();
        out << view.getRegServerDeviceID();
        out << int(view.getDeviceStatus());
        out << int(view.getDeviceCategory());
        out << view.getDeviceGlobalID();
        out << view.getDeviceName();
        out << view.getDeviceType();
        out << view.getJoinTime().isNull();
        out << view.getLeaveTime().isNull();
        out << view.getKickTime().isNull();
        out << view.getLastActiveTime().isNull();
        break;
    }
    case CSnapshotDataType::SDT_SpaceData: {
        const CSnapshotSpaceData &view = record.m_SpaceData;
        view.isValid(&record);
        out << view.getServerVersionCount();
        break;
    }
    case CSnapshotDataType::SDT_SpaceMetaData: {
        const CSnapshotSpaceMetaData &view = record.m_SpaceMetaData;
        view.isValid(&record);
        // Goes one step further than the other cases: the object returned by the first getter is
        // itself asked for its name, next to the name and value that the view gives directly.
        out << view.getSpaceMetaData().name() << view.getMetaName() << view.getMetaValue();
        break;
    }
    case CSnapshotDataType::SDT_LogDetailData: {
        const CSnapshotLogDetailData &view = record.m_LogDetailData;
        view.isValid(&record);
        out << view.getID();
        out << view.getDetailHash();
        out << view.getDetail();
        break;
    }
    case CSnapshotDataType::SDT_LogMetaData: {
        const CSnapshotLogMetaData &view = record.m_LogMetaData;
        view.isValid(&record);
        out << view.getID();
        out << view.getLogID();
        out << int(view.getType());
        out << view.getValue();
        break;
    }
    case CSnapshotDataType::SDT_LogData: {
        const CSnapshotLogData &view = record.m_LogData;
        view.isValid(&record);
        out << view.getID();
        out << view.getUserID();
        out << view.getDeviceID();
        out << view.getAddressID();
        out << int(view.getType());
        // Unlike the time fields of the other types, date and time are streamed as returned, so
        // whatever value the record holds is also formatted.
        out << view.getDate();
        out << view.getTime();
        out << view.getDetailID1();
        out << view.getDetailID2();
        out << view.getDetailID3();
        out << view.getDetailID4();
        break;
    }
    case CSnapshotDataType::SDT_FileData: {
        const CSnapshotFileData &view = record.m_FileData;
        view.isValid(&record);
        out << view.getID();
        out << view.getCurrentVersionID();
        out << view.getCreatorID();
        out << view.getTrasherID();
        out << view.getVersionNo();
        out << int(view.getAttributes());
        out << int(view.getPermissions());
        out << view.getGlobalID();
        out << view.getPath();
        out << view.getName();
        out << view.getCreateTime().isNull();
        out << view.getTrashTime().isNull();
        out << view.isDirectory();
        out << view.isTrashed();
        out << view.isVisible();
        out << view.hasVersionConflict();
        out << view.hasNameConflict();
        out << view.isVirtual();
        out << view.hasDeleteBlocker();
        out << view.getDocumentMonth();
        out << view.getDocumentYear();
        break;
    }
    case CSnapshotDataType::SDT_VersionData: {
        const CSnapshotVersionData &view = record.m_VersionData;
        view.isValid(&record);
        out << view.getID();
        out << view.getFileID();
        out << view.getParentVersionID();
        out << view.getResolvingVersionID();
        out << view.getCreatorID();
        out << view.getDeleterID();
        out << view.getVersionNo();
        out << view.getCreateTime().isNull();
        out << view.getDeleteTime().isNull();
        out << view.getAddedToSpaceTime().isNull();
        out << view.getFingerprint();
        out << view.getGlobalID();
        out << view.getResourceID();
        out << view.getSize();
        out << view.isDeleted();
        out << view.isConflicted();
        out << view.isCompressed();
        break;
    }
    case CSnapshotDataType::SDT_PublishedVersionData: {
        const CSnapshotPublishedVersionData &view = record.m_PublishedVersionData;
        view.isValid(&record);
        out << view.getID();
        out << view.getFileID();
        out << view.getVersionID();
        out << view.getPublisherID();
        out << view.getDeleterID();
        out << int(view.getPublishFlags());
        out << view.getPublishName();
        out << view.getShortUrlPath();
        out << view.getPublishTime().isNull();
        out << view.getDeleteTime().isNull();
        out << view.getPublishExpiryTime().isNull();
        // Ends up only in the local text, which is discarded on return; no output or failure
        // detail receives it from here.
        out << view.getEncryptionKey();
        break;
    }
    case CSnapshotDataType::SDT_CommentData: {
        const CSnapshotCommentData &view = record.m_CommentData;
        view.isValid(&record);
        out << view.getID();
        out << view.getFileID();
        out << view.getVersionID();
        out << view.getCreatorID();
        out << view.getComment();
        out << view.getCreateTime().isNull();
        out << view.getGlobalID();
        break;
    }
    case CSnapshotDataType::SDT_InboxData: {
        const CSnapshotInboxData &view = record.m_InboxData;
        view.isValid(&record);
        out << view.getID();
        out << view.getCreatorID();
        out << view.getDeleterID();
        out << view.getGlobalID();
        out << view.getPath();
        out << view.getDescription();
        out << view.getCreateTime().isNull();
        out << view.getDeleteTime().isNull();
        out << view.getExpiryTime().isNull();
        out << view.getPasswordHash();
        out << view.getMaxFileSize();
        out << view.getMaxSize();
        out << view.getMaxFileCount();
        out << int(view.getMaxFileCountInterval());
        out << view.isDeleted();
        break;
    }
    // Types without a view above pass through without a getter call. The caller still prints them
    // and checks that they store and load.
    default:
        break;
    }
}
} // namespace

// Takes each record through load, type test, views, text form and a store-load-store round trip.
// The records share one stream, so each load begins where the previous one stopped, and the order
// of records in the input matters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    // Exactly 262144 bytes are still read, anything longer is skipped. The limit also keeps the
    // cast of size to int in range.
    if (size > 256 * 1024)
        return 0;
    // A copy of the fuzzer's buffer, which must not be modified; the stream built on a const byte
    // array is read-only.
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDataStream stream(bytes);
    // The bound ends the loop even if load() keeps giving records without reaching one of the
    // ending outcomes. Ignored records count too, because continue still increments the counter.
    for (int record = 0; record < 100000; ++record) {
        // A fresh object for each round, so nothing carries over from the previous record. It
        // starts as SDT_EndOfStream: a load that leaves the type untouched ends the loop.
        CSnapshotData snapshotData(CSnapshotDataType::SDT_EndOfStream);
        snapshotData.load(stream);
        const CSnapshotDataType::SnapshotDataType type = snapshotData.getSnapshotDataType();
        // Any of these three outcomes ends the whole input. Bytes that follow in the stream are
        // not looked at, and the outcome itself is not checked for validity or stored.
        if (type == CSnapshotDataType::SDT_EndOfStream || type == CSnapshotDataType::SDT_Upgrade
            || type == CSnapshotDataType::SDT_Corrupted)
            break;
        // Has to come before the validity check, which is not asked of an ignored record. Reading
        // goes on with the next one.
        if (type == CSnapshotDataType::SDT_Ignore)
            continue;
        // With the outcomes and ignored records sorted out above, whatever type remains has to
        // count as valid. On failure the detail gives the type as an unsigned number, which is
        // readable even for a value without a name.
        kmFuzzCheck(snapshotData.isValid(), "a record is a known type or an outcome",
            QString::number(quint32(type)));
        readThroughView(snapshotData);
        // Only has to return; the text is not compared with anything.
        snapshotData.toString();
        // No bytes means there is nothing to load back, so the round trip is left out and the loop
        // moves on to the next record.
        const QByteArray stored = snapshotData.storeData();
        if (stored.isEmpty())
            continue;
        // Built independently of the first record, so the bytes are the only way its content can
        // get here.
        CSnapshotData again(CSnapshotDataType::SDT_EndOfStream);
        // loadData() gets its own named copy, while stored stays const as the reference for the
        // comparison and for both failure details.
        QByteArray copy = stored;
        kmFuzzCheck(again.loadData(copy), "the stored record loads",
            QString::fromLatin1(stored.toHex(' ')));
        const QByteArray restored = again.storeData();
        // Compares two stored forms, not the stored form with the input. A record may therefore be
        // stored differently from how the other member wrote it, as long as storing it a second
        // time changes nothing more. Both forms are given in hex, separated by a dashed line.
        kmFuzzCheck(restored == stored, "storeData(loadData(storeData(x))) == storeData(x)",
            QString::fromLatin1(stored.toHex(' ')) + QStringLiteral("\n----\n")
                + QString::fromLatin1(restored.toHex(' ')));
    }
    return 0;
}
