/*
 * Maps space and snapshot IDs to folders below "snapshots" in the data path, creates or clears
 * those folders, and reads row and parent IDs out of snapshot records by their type. A snapshot
 * path is built in steps: root, then space ID, then snapshot ID. Both IDs go through the same name
 * check, and a refused one comes back as an empty path, which callers must test before touching
 * the disk. The record functions depend on the type tag, which decides the member that is read.
 */
#include "sync/Snapshot.h"

#include <QFile>

#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "snapshots/LocalIDLookUp.h"
#include "sync/FSDBOperations.h"

namespace {

// A global ID as a file or folder name: Latin-1 up to the first NUL byte.
// IDs reach here from peers' events, so anything but one plain name is
// refused (empty result).
QString snapshotPathIDName(const QByteArray &id)
{
    // Without a NUL, indexOf gives -1 and the whole array is used; the bytes "ab\0\0" give "ab",
    // and an ID that starts with NUL gives an empty name.
    const int nul = id.indexOf('\0');
    const QString name = QString::fromLatin1(nul < 0 ? id : id.left(nul));
    // The name becomes one path component, so it must not climb or branch: ".." below a space's
    // folder would mean the snapshot root itself.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

} // namespace

// The three helpers are owned and deleted in the destructor; space and task are only borrowed and
// must outlive their use here.
CSnapshot::CSnapshot(CSpace *space, CTask *task)
    : QObject(nullptr)
    , m_LocalIDLookUp(new CLocalIDLookUp)
    , m_DBAPI(new CDBAPI)
    , m_FSDBOperations(new CFSDBOperations(space, task))
    , m_Space(space)
    , m_Task(task)
{
}

CSnapshot::~CSnapshot()
{
    delete m_FSDBOperations;
    delete m_DBAPI;
    delete m_LocalIDLookUp;
}

bool CSnapshot::isRunnable() const
{
    // A task, if there is one, decides alone; the space is asked only without it. With neither,
    // the answer is false, so work stops.
    if (m_Task)
        return m_Task->isRunnable(false, false);
    if (m_Space)
        return m_Space->isSnapshotRunnable();
    kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
    return false;
}

CPath CSnapshot::getSnapshotRootPath()
{
    return CKernel::sSettings()->getDataPath().append(CPath(QStringLiteral("snapshots")));
}

CPath CSnapshot::getTempSnapshotPathForSpace(QByteArray spaceGlobalID)
{
    const QString name = snapshotPathIDName(spaceGlobalID);
    if (name.isEmpty()) {
        // Also reached for a non-empty ID whose name was refused, such as "..".
        kmPrintAssert("!spaceGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    return getSnapshotRootPath().append(CPath(QStringList {name}));
}

CPath CSnapshot::getTempSnapshotPath(bool create, const QByteArray &gID)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    // An explicit ID wins over the member; if both are empty, the name check below ends the call
    // with an empty path.
    const QByteArray id = gID.isEmpty() ? m_SnapshotGlobalID : gID;
    const QString name = snapshotPathIDName(id);
    if (name.isEmpty()) {
        kmPrintAssert("!gID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    CPath folder = getTempSnapshotPathForSpace(m_Space->getGlobalSpaceID());
    if (folder.isEmpty())
        return CPath();
    // Only the space's folder is created here, the snapshot's own entry is just appended to the
    // path. A folder that already exists keeps its permissions.
    if (create && !CDir(folder).exists()) {
        if (!CDir().mkpath(folder))
            return CPath();
        // Snapshot files carry publication keys in the clear: owner only.
        const QFile::Permissions ownerOnly =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
            | QFile::WriteUser | QFile::ExeUser;
        // mkpath also creates missing parents, so the root may be new too and is restricted along
        // with the space's folder.
        QFile::setPermissions(getSnapshotRootPath().absolutePathAndName(), ownerOnly);
        QFile::setPermissions(folder.absolutePathAndName(), ownerOnly);
    }
    return folder.append(CPath(QStringList {name}));
}

// Works on the whole folder of the space, not on a single snapshot. An unusable ID returns false
// before any disk access, so neither call gets an empty path.
bool CSnapshot::cleanupSnapshotDir(QByteArray spaceGlobalID, bool remove)
{
    const CPath path = getTempSnapshotPathForSpace(spaceGlobalID);
    if (path.isEmpty())
        return false;
    CDir dir;
    const bool ok = remove ? dir.rmdir(path, true, false) : dir.mkempty(path, false);
    if (!ok) {
        KM_CRITICAL << "Failed to cleanup snapshot directory:" << path;
    }
    return ok;
}

void CSnapshot::printReport(bool loaded) const
{
    const QString what = loaded ? QStringLiteral("Loaded") : QStringLiteral("Stored");
    for (auto it = m_Report.constBegin(); it != m_Report.constEnd(); ++it) {
        KM_TRACE << qPrintable(QStringLiteral("%1 %2 %3 entries")
                                   .arg(what)
                                   .arg(it.value())
                                   .arg(CSnapshotDataType::snapshotDataTypeToString(it.key())));
    }
}

// Files and directories share m_FileData. A result of 0 stands for "no row ID", and only an
// unknown type asserts as well.
unsigned int CSnapshot::getDataID(const CSnapshotData &data)
{
    switch (data.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_AddressData:
        return data.m_AddressData.getID();
    case CSnapshotDataType::SDT_UserData:
        return data.m_UserData.getID();
    case CSnapshotDataType::SDT_DeviceData:
        return data.m_DeviceData.getID();
    case CSnapshotDataType::SDT_FileData:
    case CSnapshotDataType::SDT_FileDataDirs:
        return data.m_FileData.getID();
    case CSnapshotDataType::SDT_VersionData:
        return data.m_VersionData.getID();
    case CSnapshotDataType::SDT_PublishedVersionData:
        return data.m_PublishedVersionData.getID();
    case CSnapshotDataType::SDT_CommentData:
        return data.m_CommentData.getID();
    case CSnapshotDataType::SDT_LogDetailData:
        return data.m_LogDetailData.getID();
    case CSnapshotDataType::SDT_LogMetaData:
        return data.m_LogMetaData.getID();
    case CSnapshotDataType::SDT_LogData:
        return data.m_LogData.getID();
    case CSnapshotDataType::SDT_InboxData:
        return data.m_InboxData.getID();
    case CSnapshotDataType::SDT_SpaceMetaData:
        // No row ID in the record.
        return 0;
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return 0;
    }
}

// Devices belong to a user and versions to a file; 0 means the type has no parent.
unsigned int CSnapshot::getDataParentID(const CSnapshotData &data)
{
    switch (data.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_DeviceData:
        return data.m_DeviceData.getUserID();
    case CSnapshotDataType::SDT_VersionData:
        return data.m_VersionData.getFileID();
    default:
        return 0;
    }
}

// A version with file ID 7 passes for parentID 7 and fails for 8 or 0; a type without a parent
// passes only for 0. A new type with a parent needs its case both here and in getDataParentID.
bool CSnapshot::checkParentID(const CSnapshotData &data, unsigned int parentID)
{
    switch (data.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_DeviceData:
    case CSnapshotDataType::SDT_VersionData:
        if (!parentID) {
            kmPrintAssert("parentID", __FILE__, __LINE__, nullptr);
            return false;
        }
        // A mere mismatch returns false without an assert, unlike a missing or unexpected parent
        // ID.
        return getDataParentID(data) == parentID;
    default:
        if (parentID) {
            kmPrintAssert("!parentID", __FILE__, __LINE__, nullptr);
            return false;
        }
        return true;
    }
}
