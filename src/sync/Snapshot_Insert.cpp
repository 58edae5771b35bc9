/*
 * Loads the records of a space snapshot into the local database, one record per call, translating
 * the row IDs used inside the snapshot into IDs of local rows. Each insert method checks its
 * record, resolves the references through m_LocalIDLookUp, writes the row if insert is true, and
 * where later records may refer to it, registers the pair of snapshot ID and local ID. Records
 * must therefore come after those they refer to: addresses, users, devices, then files and
 * inboxes, versions, comments, and log details before logs before log metas. With insert false no
 * row is written, but the checks, the ID registration and the counting in m_Report still happen.
 */
#include "sync/Snapshot.h"

#include <memory>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/BasicCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBPublishedVersion.h"
#include "db/DBSpaceMeta.h"
#include "db/DBSpaceMetaType.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "snapshots/LocalIDLookUp.h"
#include "snapshots/SnapshotCrypter.h"
#include "sync/FSDBOperations.h"

namespace {

// Translates references in order; the first that fails stops the rest.
class CSnapshotInsertRefs
{
public:
    // Keeps only a reference to the look-up, so an instance must not outlive it; the methods below
    // create one on the stack per record.
    explicit CSnapshotInsertRefs(const CLocalIDLookUp &lookUp)
        : m_LookUp(lookUp)
    {
    }

    // A failure is remembered in m_Ok, so a method can translate all its references in a row and
    // test ok() once before using any of them. A key of 0 has no special case here; getValue
    // decides whether it counts as found.
    unsigned int operator()(CLocalIDLookUp::IDMap *map, unsigned int key)
    {
        if (!m_Ok)
            return 0;
        bool ok = false;
        const unsigned int value = m_LookUp.getValue(map, key, &ok);
        if (!ok) {
            // Logged only for the first failing key, because later calls leave through the m_Ok
            // test above.
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            m_Ok = false;
        }
        return value;
    }

    bool ok() const { return m_Ok; }

private:
    const CLocalIDLookUp &m_LookUp;
    bool m_Ok = true;
};

// Always returns false, so a caller can log and leave in one statement. The logged file and line
// are those of this helper, not of the calling method.
bool snapshotInsertInvalid()
{
    kmPrintAssert("data.isValid(const_cast<CSnapshotData*>(&d))", __FILE__, __LINE__, nullptr);
    return false;
}

// Counterpart of snapshotInsertInvalid for records that passed their check but could not be
// matched or written.
bool snapshotInsertFailed()
{
    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return false;
}

// Loaded entries count as synchronized, shown and mailed: no notification.
const CDBLogFlags::LogFlags kSnapshotInsertLogFlags = CDBLogFlags::LogFlags(
    CDBLogFlags::LF_Synchronized | CDBLogFlags::LF_NotificationShown
    | CDBLogFlags::LF_ImmediateNotificationEmailSent | CDBLogFlags::LF_DailyNotificationEmailSent);

// The row of a device this user already has: a recovering device keeps its
// own row through the clean-up, and the snapshot lists that device as well.
// 0 when there is none; false on a database error.
bool snapshotInsertExistingDevice(unsigned int userID, const QString &globalID, unsigned int &id)
{
    // Cleared before anything can fail, because the caller passes a variable that still holds the
    // snapshot's ID, and that must not be taken for a found row.
    id = 0;
    bool prepared = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT ID FROM tbl_device WHERE DeviceUserID = ? AND DeviceGlobalID = ?"), &prepared);
    if (!prepared)
        return false;
    // The user is part of the search, so the same global ID under another user does not match.
    query.bindValue(0, QVariant(userID));
    query.bindValue(1, globalID);
    if (!query.execute())
        return false;
    // Finding no row is a normal result: id stays 0 and the function still returns true.
    if (query.next())
        id = query.valueAsUInt(0, nullptr, true);
    return true;
}

} // namespace

// Matches the address by registration name and email, since the snapshot's ID means nothing in
// another database. When inserting, an entry that is already there is reused unchanged. Example:
// the record has ID 7 and the local entry is 3. An insert registers 7 -> 3, while a call without
// insert fails because the IDs differ.
bool CSnapshot::insertAddress(const CSnapshotData &d, bool insert)
{
    const CSnapshotAddressData &a = d.m_AddressData;
    if (!a.isValid(&d))
        return snapshotInsertInvalid();
    CUserManager *users = CKernel::sUserManager();
    if (!users)
        return snapshotInsertFailed();
    unsigned int id = users->getAddressBook(a.getUserRegName(), a.getUserRegEmail());
    if (insert) {
        if (!id) {
            quint32 addressID = 0;
            bool changed = false;
            // Success needs both a true result and a nonzero ID, as the ID is registered below and
            // 0 would make later references point at no row.
            if (!users->updateAddressBook(a.getUserRegName(), a.getRegServerName(),
                    a.getUserRegEmail(), QString(), CUserAddress::VP_KeepNewInvisible, addressID,
                    changed, false, false, a.getUserPublicSecret())
                || !addressID)
                return snapshotInsertFailed();
            id = addressID;
        }
    } else if (id != a.getID()) {
        // Without insert the local entry must be the very row the snapshot names; a look-up that
        // gave 0 fails here too, unless the record's own ID is 0.
        return snapshotInsertFailed();
    }
    // Reached only on success, so users, logs and log metas can translate just those addresses
    // that have a local row.
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_AddressIDs, a.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_AddressData];
    return true;
}

// Needs the space object, because the rows of its creator and of the local user are recognised
// through it and updated in place. The other users get a new row. Afterwards the creator and owner
// fields of the space are pointed at the local user ID.
bool CSnapshot::insertUser(const CSnapshotData &d, bool insert)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CSnapshotUserData &u = d.m_UserData;
    if (!u.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int addressID = refs(&m_LocalIDLookUp->m_AddressIDs, u.getAddressID());
    if (!refs.ok())
        return false;
    // Searched by the translated address ID, so the user's address record must have been handled
    // before.
    const QSharedPointer<CSpaceUser> existing = m_Space->getUserByAddressID(addressID);
    unsigned int id = 0;
    if (insert) {
        const unsigned int existingID = existing ? existing->getUserID() : 0;
        // These two users keep their row and thereby their ID, which the space already refers to;
        // only status, times and rights are taken from the snapshot. An existingID of 0 means no
        // such user and leads to the insert branch.
        if (existingID
            && (existingID == m_Space->getSpaceCreator() || existingID == m_Space->getLocalUser())) {
            if (!m_DBAPI->updateUser(existingID, u.getUserStatus(), u.getJoinTime(),
                    u.getLeaveTime(), u.getInviteTime(), u.getKickTime(), u.getLastActiveTime(),
                    u.getUserRights()))
                return snapshotInsertFailed();
            id = existingID;
        } else if (!m_DBAPI->insertUser(m_LocalIDLookUp->getSpaceID(), addressID,
                       u.getUserStatus(), u.getJoinTime(), u.getLeaveTime(), u.getInviteTime(),
                       u.getKickTime(), u.getLastActiveTime(), u.getUserRights(), id)
            || !id) {
            return snapshotInsertFailed();
        }
        const unsigned int spaceID = m_LocalIDLookUp->getSpaceID();
        // Stores the local id, not u.getID(), which may belong to a different user in this
        // database.
        if (u.isSpaceCreator()
            && !m_DBAPI->updateSpaceValueUInt(spaceID, QStringLiteral("SpaceCreator"), id))
            return false;
        if (u.isSpaceOwner()
            && !m_DBAPI->updateSpaceValueUInt(spaceID, QStringLiteral("SpaceOwner"), id))
            return false;
    } else {
        // Without insert the user must already exist under exactly the ID given in the snapshot.
        if (!existing || existing->getUserID() != u.getID())
            return snapshotInsertFailed();
        id = u.getID();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_UserIDs, u.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_UserData];
    return true;
}

// Needs the device's user to be registered already. When inserting, it first looks for a row of
// the same user and device and creates one only if there is none, so the registered local ID may
// belong to an older row.
bool CSnapshot::insertDevice(const CSnapshotData &d, bool insert)
{
    const CSnapshotDeviceData &v = d.m_DeviceData;
    if (!v.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int userID = refs(&m_LocalIDLookUp->m_UserIDs, v.getUserID());
    if (!refs.ok())
        return false;
    // Kept as it is when insert is false: the ID is then registered to itself without comparing it
    // with the database, unlike for addresses and users.
    unsigned int id = v.getID();
    if (insert) {
        QByteArray globalID = v.getDeviceGlobalID();
        // The text ends at the first zero byte, so the bytes A, B, 0, 0 give "AB"; without a zero
        // byte the whole value is used. Search and insert share the shortened text, otherwise a
        // stored device would not be found again.
        const int nul = globalID.indexOf('\0');
        if (nul >= 0)
            globalID.truncate(nul);
        // An existing row of the same device keeps its ID and its own state;
        // a second row would break the device's uniqueness and fail the load.
        if (!snapshotInsertExistingDevice(userID, QString::fromLatin1(globalID), id))
            return snapshotInsertFailed();
        // The first test of id asks whether the search found nothing, the last one whether the
        // insert delivered an ID.
        if (!id
            && (!m_DBAPI->insertDevice(userID, QString::fromLatin1(globalID), v.getDeviceStatus(),
                    v.getRegServerDeviceID(), v.getJoinTime(), v.getLeaveTime(), v.getKickTime(),
                    v.getLastActiveTime(), v.getDeviceCategory(), v.getDeviceName(), v.getDeviceType(),
                    id)
                || !id))
            return snapshotInsertFailed();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_DeviceIDs, v.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_DeviceData];
    return true;
}

// Builds the complete file row and applies the local corrections even when insert is false, so a
// record that would yield an invalid row is refused in both modes. The order matters: flags from
// the snapshot first, then path and permission corrections, then the clean-up for trashed files,
// and the validity check on the final state.
bool CSnapshot::insertFile(const CSnapshotData &d, bool insert)
{
    const CSnapshotFileData &s = d.m_FileData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int creator = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getCreatorID());
    const unsigned int trasher = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getTrasherID());
    if (!refs.ok())
        return false;

    CDBFile f;
    f.setSpaceID(m_LocalIDLookUp->getSpaceID());
    f.setCreatorID(creator);
    f.setTrasherID(trasher);
    f.setPath(s.getPath());
    f.setName(s.getName());
    f.setGlobalID(s.getGlobalID());
    f.setCreateTime(s.getCreateTime());
    f.setTrashTime(s.getTrashTime());
    // The user bits mirror the owner bits the snapshot carries.
    int permissions = int(s.getPermissions()) & 0x7077;
    // The mask above dropped the user bits that came with the record, and the owner bits are now
    // copied four places down. Example: 0x6744 is masked to 0x6044, 0x6000 >> 4 gives 0x0600, and
    // the result is 0x6644.
    permissions |= (permissions & 0x7000) >> 4;
    f.setPermissions(QFile::Permissions(QFlag(permissions)));
    f.setAttributes(s.getAttributes());
    f.setVersionNo(s.getVersionNo());
    f.setDocumentYear(s.getDocumentYear());
    const unsigned int month = s.getDocumentMonth();
    // A month above 12 is logged and left unset, but does not fail the record; 0 is accepted.
    if (month <= 12)
        f.setDocumentMonth(month);
    else
        kmPrintAssert("(month <= 12)", __FILE__, __LINE__, nullptr);
    f.setFlag(CDBFileFlag::Directory, s.isDirectory());
    f.setFlag(CDBFileFlag::Visible, s.isVisible());
    f.setFlag(CDBFileFlag::VersionConflict, s.hasVersionConflict());
    f.setFlag(CDBFileFlag::NameConflict, s.hasNameConflict());
    f.setFlag(CDBFileFlag::Virtual, s.isVirtual());
    f.setFlag(CDBFileFlag::Trashed, s.isTrashed());
    f.setFlag(CDBFileFlag::DeleteBlocker, s.hasDeleteBlocker());
    // The flag is only ever switched on here, either because the whole space is kept offline or
    // because it is in an export phase.
    if (m_Space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable)
        || m_Space->getPhaseOptions().testFlag(CSpace::PF_Export))
        f.setFlag(CDBFileFlag::OfflineAvailable, true);
    // Names come from another member: an entry this disk cannot hold (or a
    // "." or ".." anywhere in it) becomes virtual with InvalidPathName and
    // never reaches the disk.
    m_FSDBOperations->checkAndCorrectPathInvalid(f);
    // The view hands out the path already resolved: judge the text as sent.
    const QString sentPath = d.getString(CSnapshotDataAttributeBase::SDAK_FilePath);
    // Adds to the flags already present instead of replacing them. Trashed files are left out, as
    // they lose both of these flags below anyway.
    if (!f.isTrashed() && CFSDBOperations::isPathOrFileNameInvalid(sentPath, s.getName()))
        f.setFlags(f.getFlags() | CDBFileFlag::InvalidPathName | CDBFileFlag::Virtual);
    m_FSDBOperations->checkAndCorrectPermissions(f);
    // Must stay behind the flag assignments and path checks above, which can set these same flags;
    // done earlier, a trashed file could end up virtual or in conflict again.
    if (f.isTrashed()) {
        f.setFlag(CDBFileFlag::NameConflict, false);
        f.setFlag(CDBFileFlag::Virtual, false);
        f.setFlag(CDBFileFlag::InvalidPathName, false);
    }
    if (!f.isValid(false)) {
        kmPrintAssert("f.isValid(false)", __FILE__, __LINE__, nullptr);
        return false;
    }
    unsigned int id = s.getID();
    if (insert) {
        // The commit has to leave the new row ID in f, since versions, comments, published
        // versions and log metas reach the file through it.
        if (!f.commitDB(CDBFile::CommitInsert) || !f.getID())
            return snapshotInsertFailed();
        id = f.getID();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_FileIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_FileData];
    return true;
}

// Besides its file and devices, a version can refer to other versions, so the order among version
// records matters as well. As with files, the row is built and checked in both modes and committed
// only when inserting.
bool CSnapshot::insertVersion(const CSnapshotData &d, bool insert)
{
    const CSnapshotVersionData &s = d.m_VersionData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int file = refs(&m_LocalIDLookUp->m_FileIDs, s.getFileID());
    const unsigned int creator = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getCreatorID());
    const unsigned int deleter = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getDeleterID());
    // The parent and the resolving version must already be in m_VersionIDs. Example: version 12
    // with parent 9 fails if it arrives before version 9.
    const unsigned int parent = refs(&m_LocalIDLookUp->m_VersionIDs, s.getParentVersionID());
    const unsigned int resolving = refs(&m_LocalIDLookUp->m_VersionIDs, s.getResolvingVersionID());
    if (!refs.ok())
        return false;
    CDBVersion v;
    v.setSpaceID(m_LocalIDLookUp->getSpaceID());
    v.setFileID(file);
    v.setParentVersionID(parent);
    v.setResolvingVersionID(resolving);
    v.setCreatorID(creator);
    v.setDeleterID(deleter);
    v.setCreateTime(s.getCreateTime());
    v.setDeleteTime(s.getDeleteTime());
    v.setAddedToSpaceTime(s.getAddedToSpaceTime());
    v.setSize(s.getSize());
    v.setVersionNo(s.getVersionNo());
    v.setFingerprint(s.getFingerprint());
    v.setGlobalID(s.getGlobalID());
    v.setResourceID(s.getResourceID());
    v.setFlag(CDBVersionFlag::Compressed, s.isCompressed());
    v.setFlag(CDBVersionFlag::Deleted, s.isDeleted());
    v.setFlag(CDBVersionFlag::Conflicted, s.isConflicted());
    // Only an export sets this flag; the offline setting of the space, which counts for files, is
    // not looked at here. A missing space object is tolerated and leaves the flag alone.
    if (m_Space && m_Space->getPhaseOptions().testFlag(CSpace::PF_Export))
        v.setFlag(CDBVersionFlag::VersionOfflineAvailable, true);
    if (!v.isValid(false)) {
        kmPrintAssert("v.isValid(false)", __FILE__, __LINE__, nullptr);
        return false;
    }
    unsigned int id = s.getID();
    if (insert) {
        if (!v.commitDB(CDBVersion::CommitInsert) || !v.getID())
            return snapshotInsertFailed();
        id = v.getID();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_VersionIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_VersionData];
    return true;
}

// Encrypts the key and the short URL path before they are stored. No ID is registered afterwards,
// because none of the other records here refers to a published version. Without insert only the
// record and its references are checked, and nothing is encrypted.
bool CSnapshot::insertPublishedVersion(const CSnapshotData &d, bool insert)
{
    const CSnapshotPublishedVersionData &s = d.m_PublishedVersionData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int file = refs(&m_LocalIDLookUp->m_FileIDs, s.getFileID());
    const unsigned int publisher = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getPublisherID());
    const unsigned int deleter = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getDeleterID());
    const unsigned int version = refs(&m_LocalIDLookUp->m_VersionIDs, s.getVersionID());
    if (!refs.ok())
        return false;
    if (insert) {
        const QByteArray key = s.getEncryptionKey();
        const QByteArray path = s.getShortUrlPath().toUtf8();
        QByteArray encryptedKey;
        QByteArray encryptedPath;
        // The crypter is created only if there is something to encrypt. An empty value is stored
        // as empty instead of as the encrypted form of nothing, so the row still shows that it was
        // absent.
        if (!key.isEmpty() || !path.isEmpty()) {
            std::unique_ptr<CBasicCrypter> crypter = createSnapshotSecretCrypter();
            bool ok = true;
            if (!key.isEmpty())
                ok = crypter->encrypt(&CTask::isApplicationRunning, key, encryptedKey);
            // Skipped once the key has failed, so that a successful path cannot hide the earlier
            // error.
            if (ok && !path.isEmpty())
                ok = crypter->encrypt(&CTask::isApplicationRunning, path, encryptedPath);
            if (!ok)
                return snapshotInsertFailed();
        }
        CDBPublishedVersion p;
        p.setSpaceID(m_LocalIDLookUp->getSpaceID());
        p.setFileID(file);
        p.setVersionID(version);
        p.setPublisherID(publisher);
        p.setPublishFlags(s.getPublishFlags());
        p.setDeleterID(deleter);
        p.setPublishTime(s.getPublishTime());
        p.setExpiryTime(s.getPublishExpiryTime());
        p.setDeleteTime(s.getDeleteTime());
        // The row gets the encrypted forms; key and path themselves must not be passed to p.
        p.setKey(encryptedKey);
        p.setShortUrlPath(encryptedPath);
        p.setPublishName(s.getPublishName());
        if (!p.commitDB(CDBPublishedVersion::CommitInsert))
            return snapshotInsertFailed();
    }
    ++m_Report[CSnapshotDataType::SDT_PublishedVersionData];
    return true;
}

// Needs the file, the version and the creating device to be registered already. The new ID is kept
// because log metas can refer to comments.
bool CSnapshot::insertComment(const CSnapshotData &d, bool insert)
{
    const CSnapshotCommentData &s = d.m_CommentData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int file = refs(&m_LocalIDLookUp->m_FileIDs, s.getFileID());
    const unsigned int version = refs(&m_LocalIDLookUp->m_VersionIDs, s.getVersionID());
    const unsigned int creator = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getCreatorID());
    if (!refs.ok())
        return false;
    unsigned int id = s.getID();
    if (insert) {
        // Drops the snapshot's ID first, so that the test of id below notices an insert that
        // reports success without delivering a row ID.
        id = 0;
        // Loaded comments count as read.
        if (!m_DBAPI->insertComment(m_LocalIDLookUp->getSpaceID(), file, version, creator,
                s.getCreateTime(), CDBCommentFlag::Read, s.getGlobalID(), s.getComment(), id)
            || !id)
            return snapshotInsertFailed();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_CommentIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_CommentData];
    return true;
}

// Changes the row of the space that is being loaded instead of adding one, and takes over only the
// server version count. It has no references to translate and registers no ID.
bool CSnapshot::updateSpace(const CSnapshotData &d, bool insert)
{
    if (!d.m_SpaceData.isValid(&d))
        return snapshotInsertInvalid();
    if (insert
        && !m_DBAPI->updateSpaceValueUInt(m_LocalIDLookUp->getSpaceID(),
            QStringLiteral("ServerVersionCount"), d.m_SpaceData.getServerVersionCount()))
        return snapshotInsertFailed();
    ++m_Report[CSnapshotDataType::SDT_SpaceData];
    return true;
}

// Stores a name and value pair for the space, always with the type Global; the record itself
// contributes no type. Nothing is registered, as no other record here refers to it.
bool CSnapshot::insertSpaceMeta(const CSnapshotData &d, bool insert)
{
    if (!d.m_SpaceMetaData.isValid(&d))
        return snapshotInsertInvalid();
    if (insert) {
        CDBSpaceMeta meta;
        meta.setSpaceID(m_LocalIDLookUp->getSpaceID());
        meta.setType(CDBSpaceMetaType::Global);
        meta.setMetaName(d.m_SpaceMetaData.getMetaName());
        meta.setMetaValueString(d.m_SpaceMetaData.getMetaValue());
        if (!meta.commitDB(CDBSpaceMeta::CommitInsert))
            return snapshotInsertFailed();
    }
    ++m_Report[CSnapshotDataType::SDT_SpaceMetaData];
    return true;
}

// Log details have to be loaded before the log entries, each of which can refer to four of them
// through m_LogDetailIDs.
bool CSnapshot::insertLogDetail(const CSnapshotData &d, bool insert)
{
    const CSnapshotLogDetailData &s = d.m_LogDetailData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    unsigned int id = s.getID();
    if (insert) {
        id = 0;
        if (!m_DBAPI->insertLogDetail(m_LocalIDLookUp->getSpaceID(), s.getDetail(), s.getDetailHash(), id)
            || !id)
            return snapshotInsertFailed();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_LogDetailIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_LogDetailData];
    return true;
}

// Attaches a typed value to a log entry. The log must be registered, or the record fails; the
// value is treated more leniently and may refer to something that was not loaded. Files, versions,
// comments and inboxes should still come first, otherwise their references are lost without an
// error.
bool CSnapshot::insertLogMeta(const CSnapshotData &d, bool insert)
{
    const CSnapshotLogMetaData &s = d.m_LogMetaData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int log = refs(&m_LocalIDLookUp->m_LogIDs, s.getLogID());
    if (!refs.ok())
        return false;
    if (insert) {
        CLocalIDLookUp::IDMap *map = nullptr;
        // The type decides whether the value is a row ID and which map translates it. A new type
        // that holds a row ID needs a case here, or the snapshot's ID would be stored
        // untranslated.
        switch (s.getType()) {
        case CDBLogMetaType::LMT_FileID:
        case CDBLogMetaType::LMT_ConflictedFileID:
            map = &m_LocalIDLookUp->m_FileIDs;
            break;
        case CDBLogMetaType::LMT_VersionID:
        case CDBLogMetaType::LMT_CurrentVersionID:
        case CDBLogMetaType::LMT_ConflictedVersionID:
            map = &m_LocalIDLookUp->m_VersionIDs;
            break;
        case CDBLogMetaType::LMT_CommentID:
            map = &m_LocalIDLookUp->m_CommentIDs;
            break;
        case CDBLogMetaType::LMT_UserID:
            map = &m_LocalIDLookUp->m_UserIDs;
            break;
        case CDBLogMetaType::LMT_DeviceID:
            map = &m_LocalIDLookUp->m_DeviceIDs;
            break;
        case CDBLogMetaType::LMT_AddressID:
            map = &m_LocalIDLookUp->m_AddressIDs;
            break;
        case CDBLogMetaType::LMT_InboxID:
            map = &m_LocalIDLookUp->m_InboxIDs;
            break;
        // The map stays null, so the value is stored exactly as it came, over its full 64 bits.
        default:
            break;
        }
        // Wider than the keys of the maps, hence the range test below: cut to 32 bits, 0x100000005
        // would become 5 and pick an unrelated row.
        unsigned long long value = s.getValue();
        if (map) {
            // A value that names no loaded row becomes 0; the entry stays.
            value = value <= 0xFFFFFFFFULL
                ? m_LocalIDLookUp->getValue(map, static_cast<unsigned int>(value), nullptr)
                : 0;
        }
        // Used only to confirm that a row was created; it is not registered.
        unsigned int id = 0;
        if (!m_DBAPI->insertLogMeta(m_LocalIDLookUp->getSpaceID(), log, unsigned(s.getType()), value, id)
            || !id)
            return snapshotInsertFailed();
    }
    ++m_Report[CSnapshotDataType::SDT_LogMetaData];
    return true;
}

// Resolves four details, the user, the device and the address, and a single one that cannot be
// translated refuses the whole entry. That is stricter than insertLogMeta, where an unknown value
// only becomes 0.
bool CSnapshot::insertLog(const CSnapshotData &d, bool insert)
{
    const CSnapshotLogData &s = d.m_LogData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int detail1 = refs(&m_LocalIDLookUp->m_LogDetailIDs, s.getDetailID1());
    const unsigned int detail2 = refs(&m_LocalIDLookUp->m_LogDetailIDs, s.getDetailID2());
    const unsigned int detail3 = refs(&m_LocalIDLookUp->m_LogDetailIDs, s.getDetailID3());
    const unsigned int detail4 = refs(&m_LocalIDLookUp->m_LogDetailIDs, s.getDetailID4());
    const unsigned int user = refs(&m_LocalIDLookUp->m_UserIDs, s.getUserID());
    const unsigned int device = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getDeviceID());
    const unsigned int address = refs(&m_LocalIDLookUp->m_AddressIDs, s.getAddressID());
    if (!refs.ok())
        return false;
    unsigned int id = s.getID();
    if (insert) {
        id = 0;
        // The flags come from kSnapshotInsertLogFlags and not from the record, so loading an old
        // history does not announce its entries again.
        if (!m_DBAPI->insertLog(m_LocalIDLookUp->getSpaceID(), user, device, address, s.getType(),
                kSnapshotInsertLogFlags, static_cast<long long>(s.getDate()), s.getTime(), 0,
                detail1, detail2, detail3, detail4, id)
            || !id)
            return snapshotInsertFailed();
    }
    // Log metas find their entry through this pair, so they can only follow their log.
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_LogIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_LogData];
    return true;
}

// Needs the creating and deleting devices to be registered already. The inbox is registered in
// turn because log metas can refer to it.
bool CSnapshot::insertInbox(const CSnapshotData &d, bool insert)
{
    const CSnapshotInboxData &s = d.m_InboxData;
    if (!s.isValid(&d))
        return snapshotInsertInvalid();
    CSnapshotInsertRefs refs(*m_LocalIDLookUp);
    const unsigned int creator = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getCreatorID());
    const unsigned int deleter = refs(&m_LocalIDLookUp->m_DeviceIDs, s.getDeleterID());
    if (!refs.ok())
        return false;
    unsigned int id = s.getID();
    if (insert) {
        CDBInbox i;
        i.setSpaceID(m_LocalIDLookUp->getSpaceID());
        i.setCreatorID(creator);
        i.setDeleterID(deleter);
        i.setCreateTime(s.getCreateTime());
        i.setDeleteTime(s.getDeleteTime());
        i.setGlobalID(s.getGlobalID());
        i.setPath(s.getPath());
        i.setFlag(CDBInboxFlag::Deleted, s.isDeleted());
        i.setExpiryTime(s.getExpiryTime());
        i.setPasswordHash(s.getPasswordHash());
        i.setMaxFileCount(s.getMaxFileCount());
        i.setMaxFileCountInterval(s.getMaxFileCountInterval());
        i.setMaxFileSize(s.getMaxFileSize());
        i.setMaxSize(s.getMaxSize());
        i.setDescription(s.getDescription());
        CUserManager *users = CKernel::sUserManager();
        // Without a user manager this is false and the inbox is still inserted, just with a reset
        // date of 0.
        const bool inboxUser = users && users->iAmInboxUser();
        // The day is taken from local time, so it changes at local midnight. Example: 23:30 UTC in
        // a zone two hours ahead already counts as the next day. The Julian day makes it a plain
        // day number.
        i.setLastResetDate(inboxUser ? CClock::instance()->now().toLocalTime().date().toJulianDay() : 0);
        if (!i.commitDB(CDBInbox::CommitInsert) || !i.getID())
            return snapshotInsertFailed();
        id = i.getID();
    }
    m_LocalIDLookUp->setValue(&m_LocalIDLookUp->m_InboxIDs, s.getID(), id);
    ++m_Report[CSnapshotDataType::SDT_InboxData];
    return true;
}
