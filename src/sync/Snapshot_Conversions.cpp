/*
 * Converts database rows, and the Space object itself, into the typed records of a snapshot.
 * dataFromQuery() is the dispatcher: it checks the query, hands the current row to the converter
 * for the requested type and lets the matching view of the record decide whether the result is
 * valid. Converters that cannot build a record return one of type SDT_EndOfStream, so a caller has
 * to look at ok before using what it gets. Most converters depend on the row alone, but the file
 * converter also remembers virtual folders in m_VirtualDirectories, which makes the order of its
 * calls matter.
 */
#include "sync/Snapshot.h"

#include <memory>

#include "core/Space.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "cryptography/BasicCrypter.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBLogType.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "misc/QDateTimeConverter.h"
#include "snapshots/SnapshotCrypter.h"

namespace {

// Milliseconds since 1970 as stored; zeroIsNull where a stored 0 means "no
// date" (the attribute is then left out of the record).
QDateTime snapshotConvDate(const CDBQuery &query, const QString &column, bool zeroIsNull)
{
    // With ZeroIsEpoch a stored 0 becomes the first moment of 1970, a real date that is written
    // out. With ZeroIsNull the same 0 becomes a null date. The choice is made per column by the
    // caller.
    return CQDateTimeConverter::convertDoubleToQDateTime(
        query.valueAsDouble(column, nullptr, true),
        zeroIsNull ? CQDateTimeConverter::ZeroIsNull : CQDateTimeConverter::ZeroIsEpoch);
}

// For IDs, enum values and flags that fit an unsigned int. Wider columns, such as Value and Date
// of the log tables, are read directly as 64-bit numbers instead.
unsigned int snapshotConvUInt(const CDBQuery &query, const char *column)
{
    return query.valueAsUInt(QString::fromLatin1(column), nullptr, true);
}

// Owner, group and other bits only; the user bits mirror the owner's on the
// reading side.
constexpr int kSnapshotConvPermissionMask = 0x7077;

} // namespace

// Converts the row the query stands on; moving to the next row is left to the caller. ok is false
// from the start and turns true just when the view accepts the record, so an early return needs no
// extra step to report failure.
CSnapshotData CSnapshot::dataFromQuery(SnapshotDataType type, const CDBQuery &query, bool &ok)
{
    ok = false;
    if (!query.isActive()) {
        kmPrintAssert("query.isActive()", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    if (!query.isValid()) {
        kmPrintAssert("query.isValid()", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    // userDataFromQuery() reads the creator and owner through m_Space without a check of its own,
    // so the check is made here, before a converter runs.
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    CSnapshotData data(CSnapshotDataType::SDT_EndOfStream);
    switch (type) {
    case CSnapshotDataType::SDT_AddressData:
        data = addressDataFromQuery(query);
        // The converters have no failure flag. A failed one returns an SDT_EndOfStream record, and
        // this check, repeated in the same form for the other types, is what has to turn it down.
        // The view must therefore be the one that belongs to the requested type.
        ok = data.m_AddressData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_UserData:
        data = userDataFromQuery(query);
        ok = data.m_UserData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_DeviceData:
        data = deviceDataFromQuery(query);
        ok = data.m_DeviceData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_FileData:
    // The folder pass shares the converter with the file pass, and both produce SDT_FileData
    // records. Folders have to be converted before the entries below them, see the virtual rule in
    // fileDataFromQuery().
    case CSnapshotDataType::SDT_FileDataDirs:
        data = fileDataFromQuery(query);
        ok = data.m_FileData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_VersionData:
        data = versionDataFromQuery(query);
        ok = data.m_VersionData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_PublishedVersionData:
        data = publishedVersionDataFromQuery(query);
        ok = data.m_PublishedVersionData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_CommentData:
        data = commentDataFromQuery(query);
        ok = data.m_CommentData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_SpaceMetaData:
        data = spaceMetaDataFromQuery(query);
        ok = data.m_SpaceMetaData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_LogDetailData:
        data = logDetailDataFromQuery(query);
        ok = data.m_LogDetailData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_LogMetaData:
        data = logMetaDataFromQuery(query);
        ok = data.m_LogMetaData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_LogData:
        data = logDataFromQuery(query);
        ok = data.m_LogData.isValid(&data);
        break;
    case CSnapshotDataType::SDT_InboxData:
        data = inboxDataFromQuery(query);
        ok = data.m_InboxData.isValid(&data);
        break;
    // Types that are not read from a row end here with ok still false. SDT_SpaceData is one of
    // them: it is built by spaceDataFromSpace().
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        break;
    }
    return data;
}

// Has no ok parameter: a null Space shows in the type of the returned record, SDT_EndOfStream
// instead of SDT_SpaceData.
CSnapshotData CSnapshot::spaceDataFromSpace(const CSpace *space)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    CSnapshotData data(CSnapshotDataType::SDT_SpaceData);
    data.m_SpaceData.setServerVersionCount(space->getServerVersionCount());
    return data;
}

CSnapshotData CSnapshot::addressDataFromQuery(const CDBQuery &query)
{
    // The row goes through CUserAddress because the public secret is not copied as a single column
    // value: it is packed below from the modification count, the user ID and the secret data. The
    // record's ID is the exception and comes straight from the row.
    CUserAddress address;
    address.setAddressDetails(query);
    CSnapshotData data(CSnapshotDataType::SDT_AddressData);
    CSnapshotAddressData &view = data.m_AddressData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setUserRegName(address.getUserRegName());
    view.setRegServerName(address.getRegServerName());
    view.setUserRegEmail(address.getRegEmail());
    view.setAddressFlags(address.getAddressFlags());
    view.setUserPublicSecret(CUserAddress::packUserPublicSecret(
        address.getPrivModCount(), address.getUserID(), address.getUserPublicDataSecret()));
    return data;
}

CSnapshotData CSnapshot::userDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_UserData);
    CSnapshotUserData &view = data.m_UserData;
    const unsigned int id = snapshotConvUInt(query, "ID");
    view.setID(id);
    view.setAddressID(snapshotConvUInt(query, "AddressID"));
    view.setUserStatus(CSpaceUser::UStatus(snapshotConvUInt(query, "UserStatus")));
    view.setUserRights(CRightMap::ERightFlags(int(snapshotConvUInt(query, "UserRights"))));
    // A stored 0 in these five columns is passed on as the 1970 epoch, not as a missing date,
    // unlike the publish and comment times further down.
    view.setJoinTime(snapshotConvDate(query, QStringLiteral("JoinTime"), false));
    view.setLeaveTime(snapshotConvDate(query, QStringLiteral("LeaveTime"), false));
    view.setInviteTime(snapshotConvDate(query, QStringLiteral("InviteTime"), false));
    view.setKickTime(snapshotConvDate(query, QStringLiteral("KickTime"), false));
    view.setLastActiveTime(snapshotConvDate(query, QStringLiteral("LastActiveTime"), false));
    // Creator and owner are not read from the row but found by comparing its ID with the Space's.
    // With creator 1 and owner 3, row 1 is marked as creator, row 3 as owner and row 2 as neither.
    // If both are 1, that row carries both marks.
    view.setIsSpaceCreator(id == m_Space->getSpaceCreator());
    view.setIsSpaceOwner(id == m_Space->getSpaceOwner());
    return data;
}

CSnapshotData CSnapshot::deviceDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_DeviceData);
    CSnapshotDeviceData &view = data.m_DeviceData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setUserID(snapshotConvUInt(query, "DeviceUserID"));
    view.setRegServerDeviceID(snapshotConvUInt(query, "RegServerDeviceID"));
    view.setDeviceStatus(CUserDevice::DStatus(snapshotConvUInt(query, "DeviceStatus")));
    // The column name has to match the query's result letter for letter, so its spelling cannot be
    // changed here alone.
    view.setDeviceCategory(CSettings::DevCat(snapshotConvUInt(query, "DeviceCatagory")));
    view.setDeviceGlobalID(query.valueAsByteArray(QStringLiteral("DeviceGlobalID"), nullptr, true));
    view.setJoinTime(snapshotConvDate(query, QStringLiteral("JoinTime"), false));
    view.setLeaveTime(snapshotConvDate(query, QStringLiteral("LeaveTime"), false));
    view.setKickTime(snapshotConvDate(query, QStringLiteral("KickTime"), false));
    view.setLastActiveTime(snapshotConvDate(query, QStringLiteral("LastActiveTime"), false));
    view.setDeviceName(query.valueAsString(QStringLiteral("DeviceName"), nullptr, true));
    view.setDeviceType(query.valueAsString(QStringLiteral("DeviceType"), nullptr, true));
    return data;
}

// Converts a file or folder row and, for virtual folders, adds to m_VirtualDirectories. Later
// calls read that set, so the result for an entry can depend on the rows converted before it.
CSnapshotData CSnapshot::fileDataFromQuery(const CDBQuery &query)
{
    CDBFile f;
    const bool ok = f.fromQuery(query);
    if (!ok || !f.isValid(true)) {
        kmPrintAssert("ok && f.isValid()", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    // Folders of the folder pass are written as file records too.
    CSnapshotData data(CSnapshotDataType::SDT_FileData);
    CSnapshotFileData &view = data.m_FileData;
    view.setID(f.getID());
    view.setCurrentVersionID(f.getCurrentVersionID());
    view.setCreatorID(f.getCreatorID());
    view.setTrasherID(f.getTrasherID());
    view.setCreateTime(f.getCreateTime());
    view.setTrashTime(f.getTrashTime());
    view.setVersionNo(f.getVersionNo());
    view.setAttributes(f.getAttributes());
    // The mask clears the four user bits (0x0700) and keeps owner, group and other: 0x6644 becomes
    // 0x6044. Without it the record would carry bits that describe the current user of this
    // device.
    view.setPermissions(
        QFileDevice::Permissions(QFlag(int(f.getPermissions()) & kSnapshotConvPermissionMask)));
    view.setGlobalID(f.getGlobalID());
    view.setPath(f.getPath());
    view.setName(f.getName());
    view.setIsDirectory(f.isDirectory());
    view.setIsTrashed(f.isTrashed());
    view.setIsVisible(f.testFlag(CDBFileFlag::Visible));
    view.setHasVersionConflict(f.testFlag(CDBFileFlag::VersionConflict));
    view.setHasNameConflict(f.testFlag(CDBFileFlag::NameConflict));
    view.setHasDeleteBlocker(f.testFlag(CDBFileFlag::DeleteBlocker));
    view.setDocumentMonth(f.getDocumentMonth());
    view.setDocumentYear(f.getDocumentYear());

    // Virtual rule: a virtual entry with a valid name is virtual; one with an
    // invalid name only below a folder written as virtual. Virtual folders
    // are remembered for the entries below them (folders come first).
    bool isVirtual = false;
    if (f.testFlag(CDBFileFlag::Virtual)) {
        // Path and name are joined without a separator, so this relies on getPath() ending with
        // one. The set is searched with parents of such paths, and a different form would make the
        // lookups miss.
        const CPath fullPath(f.getPath() + f.getName());
        if (!f.testFlag(CDBFileFlag::InvalidPathName)) {
            isVirtual = true;
        } else {
            // The walk starts at the entry but steps up before the first lookup, so the entry
            // itself is not tested. It goes on past parents that are not in the set, up to the
            // top, and stops at the first one found. Suppose folder A is virtual with a valid name
            // and A/B is virtual with an invalid one: A was remembered earlier, so A/B is written
            // as virtual. Without A in the set, the walk runs out and A/B is written as not
            // virtual.
            CPath parent = fullPath;
            while (!isVirtual && parent.hasParent()) {
                parent = parent.parent();
                isVirtual = m_VirtualDirectories.contains(parent);
            }
        }
        // An invalidly named folder that got its flag from a parent is remembered as well. A
        // folder that was refused the flag is not, so it cannot pass it on to the entries below
        // it.
        if (isVirtual && f.isDirectory())
            m_VirtualDirectories.insert(fullPath);
    }
    // This can differ from the flag in the database: a virtual entry with an invalid name and no
    // virtual folder above it goes out as false.
    view.setIsVirtual(isVirtual);
    return data;
}

// Unlike the file conversion this keeps no state between rows, so versions can be converted in any
// order. The row is parsed by CDBVersion first, and one that fails to parse or to validate gives
// an SDT_EndOfStream record.
CSnapshotData CSnapshot::versionDataFromQuery(const CDBQuery &query)
{
    CDBVersion v;
    const bool ok = v.fromQuery(query);
    if (!ok || !v.isValid(true)) {
        kmPrintAssert("ok && v.isValid()", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    CSnapshotData data(CSnapshotDataType::SDT_VersionData);
    CSnapshotVersionData &view = data.m_VersionData;
    view.setID(v.getID());
    view.setFileID(v.getFileID());
    view.setParentVersionID(v.getParentVersionID());
    view.setResolvingVersionID(v.getResolvingVersionID());
    view.setCreatorID(v.getCreatorID());
    view.setDeleterID(v.getDeleterID());
    view.setCreateTime(v.getCreateTime());
    view.setDeleteTime(v.getDeleteTime());
    view.setAddedToSpaceTime(v.getAddedToSpaceTime());
    view.setSize(v.getSize());
    view.setVersionNo(v.getVersionNo());
    view.setIsDeleted(v.testFlag(CDBVersionFlag::Deleted));
    view.setIsCompressed(v.testFlag(CDBVersionFlag::Compressed));
    view.setIsConflicted(v.testFlag(CDBVersionFlag::Conflicted));
    view.setFingerprint(v.getFingerprint());
    view.setGlobalID(v.getGlobalID());
    view.setResourceID(v.getResourceID());
    return data;
}

// The key and the short URL path are stored encrypted and leave here decrypted, so the returned
// record holds secrets in the clear and must be handled accordingly.
CSnapshotData CSnapshot::publishedVersionDataFromQuery(const CDBQuery &query)
{
    const QByteArray storedKey = query.valueAsByteArray(QStringLiteral("Key"), nullptr, true);
    const QByteArray storedPath =
        query.valueAsByteArray(QStringLiteral("ShortUrlPath"), nullptr, true);
    QByteArray key;
    QByteArray path;
    // The crypter is created just for rows that hold at least one secret. A row with neither skips
    // this block and gets an empty key and path, which is not an error.
    if (!storedKey.isEmpty() || !storedPath.isEmpty()) {
        std::unique_ptr<CBasicCrypter> crypter = createSnapshotSecretCrypter();
        // Starts as true so that a row with a path but no key still has its path decrypted. If the
        // key fails, the path is not tried.
        bool ok = true;
        if (!storedKey.isEmpty())
            ok = crypter->decrypt(&CTask::isApplicationRunning, storedKey, key);
        if (ok && !storedPath.isEmpty())
            ok = crypter->decrypt(&CTask::isApplicationRunning, storedPath, path);
        // One failed secret drops the whole record, so a publication is never passed on with its
        // key or path silently missing.
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
        }
    }
    // Decrypted text can be followed by zero bytes, which would otherwise become part of the
    // string: "ab12" followed by four zero bytes is cut from 8 bytes to 4. Without a zero byte
    // indexOf() gives -1 and the path stays whole. The key is binary, where a zero byte can be a
    // real value, so it is not cut.
    const int nul = path.indexOf('\0');
    if (nul >= 0)
        path.truncate(nul);

    CSnapshotData data(CSnapshotDataType::SDT_PublishedVersionData);
    CSnapshotPublishedVersionData &view = data.m_PublishedVersionData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setFileID(snapshotConvUInt(query, "FileID"));
    view.setVersionID(snapshotConvUInt(query, "VersionID"));
    view.setPublisherID(snapshotConvUInt(query, "PublisherID"));
    view.setPublishName(query.valueAsString(QStringLiteral("PublishName"), nullptr, true));
    // A stored 0 in the publish and expiry times means no date. Read as the epoch, a publication
    // without an expiry would seem to have expired in 1970. DeleteTime below follows the other
    // rule and keeps 0 as the epoch.
    view.setPublishTime(snapshotConvDate(query, QStringLiteral("PublishTime"), true));
    view.setPublishExpiryTime(snapshotConvDate(query, QStringLiteral("ExpiryTime"), true));
    view.setPublishFlags(CPublish::PFlags(int(snapshotConvUInt(query, "PublishFlags"))));
    view.setDeleterID(snapshotConvUInt(query, "DeleterID"));
    view.setDeleteTime(snapshotConvDate(query, QStringLiteral("DeleteTime"), false));
    view.setEncryptionKey(key);
    view.setShortUrlPath(QString::fromLatin1(path));
    return data;
}

CSnapshotData CSnapshot::commentDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_CommentData);
    CSnapshotCommentData &view = data.m_CommentData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setFileID(snapshotConvUInt(query, "FileID"));
    view.setVersionID(snapshotConvUInt(query, "VersionID"));
    view.setCreatorID(snapshotConvUInt(query, "CreatorID"));
    // As with the publish times, a stored 0 gives a null date here.
    view.setCreateTime(snapshotConvDate(query, QStringLiteral("CreateTime"), true));
    view.setGlobalID(query.valueAsByteArray(QStringLiteral("GlobalID"), nullptr, true));
    view.setComment(query.valueAsString(QStringLiteral("Comment"), nullptr, true));
    return data;
}

CSnapshotData CSnapshot::spaceMetaDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_SpaceMetaData);
    // Just the name and value are carried over. The table also has a Type column, which the join
    // code uses to tell local rows apart, but the record does not keep it, so any choice by type
    // has to be made in the query.
    data.m_SpaceMetaData.setSpaceMetaData(
        query.valueAsString(QStringLiteral("SpaceMetaName"), nullptr, true),
        query.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true));
    return data;
}

CSnapshotData CSnapshot::logDetailDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_LogDetailData);
    CSnapshotLogDetailData &view = data.m_LogDetailData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setDetailHash(snapshotConvUInt(query, "DetailHash"));
    view.setDetail(query.valueAsString(QStringLiteral("Detail"), nullptr, true));
    return data;
}

CSnapshotData CSnapshot::logMetaDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_LogMetaData);
    CSnapshotLogMetaData &view = data.m_LogMetaData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setLogID(snapshotConvUInt(query, "LogID"));
    view.setType(CDBLogMetaType::LogMetaType(int(snapshotConvUInt(query, "Type"))));
    // Read as an unsigned 64-bit number. snapshotConvUInt() could not hold a value such as
    // 5000000000, which is above the 32-bit limit of 4294967295.
    view.setValue(query.valueAsULongLong(QStringLiteral("Value"), nullptr, true));
    return data;
}

CSnapshotData CSnapshot::logDataFromQuery(const CDBQuery &query)
{
    CSnapshotData data(CSnapshotDataType::SDT_LogData);
    CSnapshotLogData &view = data.m_LogData;
    view.setID(snapshotConvUInt(query, "ID"));
    view.setUserID(snapshotConvUInt(query, "UserID"));
    view.setDeviceID(snapshotConvUInt(query, "DeviceID"));
    view.setAddressID(snapshotConvUInt(query, "AddressID"));
    view.setType(CDBLogType::LogType(int(snapshotConvUInt(query, "Type"))));
    // Date and Time are passed on as the raw stored numbers and do not go through
    // snapshotConvDate(), so no zero rule applies to them. Date is read as a signed 64-bit value,
    // Time as an unsigned int.
    view.setDate(query.valueAsLongLong(QStringLiteral("Date"), nullptr, true));
    view.setTime(snapshotConvUInt(query, "Time"));
    view.setDetailID1(snapshotConvUInt(query, "DetailID1"));
    view.setDetailID2(snapshotConvUInt(query, "DetailID2"));
    view.setDetailID3(snapshotConvUInt(query, "DetailID3"));
    view.setDetailID4(snapshotConvUInt(query, "DetailID4"));
    return data;
}

// The row is parsed and checked by CDBInbox, as files and versions are by their own classes. Its
// times therefore arrive already converted, and how a stored 0 is treated is decided there, not by
// snapshotConvDate().
CSnapshotData CSnapshot::inboxDataFromQuery(const CDBQuery &query)
{
    CDBInbox i;
    const bool ok = i.fromQuery(query);
    if (!ok || !i.isValid(true)) {
        kmPrintAssert("ok && i.isValid()", __FILE__, __LINE__, nullptr);
        return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
    }
    CSnapshotData data(CSnapshotDataType::SDT_InboxData);
    CSnapshotInboxData &view = data.m_InboxData;
    view.setID(i.getID());
    view.setCreatorID(i.getCreatorID());
    view.setDeleterID(i.getDeleterID());
    view.setCreateTime(i.getCreateTime());
    view.setDeleteTime(i.getDeleteTime());
    view.setGlobalID(i.getGlobalID());
    view.setPath(i.getPath());
    view.setExpiryTime(i.getExpiryTime());
    // The row's own flag: a deleted inbox must not come back active, with
    // its password hash, on a joining device.
    view.setDeleted(i.isDeleted());
    view.setPasswordHash(i.getPasswordHash());
    view.setMaxFileSize(i.getMaxFileSize());
    view.setMaxSize(i.getMaxSize());
    view.setMaxFileCount(i.getMaxFileCount());
    view.setMaxFileCountInterval(i.getMaxFileCountInterval());
    view.setDesciption(i.getDescription());
    return data;
}
