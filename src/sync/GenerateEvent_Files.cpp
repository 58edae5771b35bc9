// Event generation for files, folders and versions: each operation checks
// the action against the database and the local user's rights, builds the
// event that describes the change and appends it under exclusive locks of
// the places it touches. Nothing here writes the database or the Space
// folder; the one thing made on disk is the folder an export is placed in
// when the caller leaves the choice to the agent.
//
// Lock order: the database comes before a Space's lock, so the operations
// that hold the Space's read lock (createDirectory, move, setFileAttributes)
// read every row they need before they take it.

#include "sync/GenerateEvent.h"

#include <QFileInfo>

#include "RegServerCom/RegServer.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/VersionActionValidator.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBGlobal.h"
#include "db/DBVersion.h"
#include "db/RightMap.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "sync/FSDBOperations.h"

namespace {

// Owner, group and other bits: the per-user bits never travel.
constexpr int kGenerateFilesPermissionMask = 0x7077;

// Neither a stopping application nor a wiped device generates anything.
bool generateFilesMayAct()
{
    // appendEvent repeats both checks. Asking here first spares the database reads and, for an
    // export, keeps a folder from being made on disk for nothing.
    if (!CTask::isApplicationRunning())
        return false;
    const CRegServer *login = CKernel::sRegServer();
    return !(login && login->isDeviceWipedOut());
}

// The Space, unlocked; null when there is none.
QSharedPointer<CSpace> generateFilesSpace(unsigned int spaceID)
{
    // With LK_None the pointer keeps the object alive but guards none of its state, so callers may
    // still read the database afterwards without breaking the lock order.
    CSpaceManager *spaces = CKernel::sSpaceManager();
    return spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

// The Space held with its read lock until the pointer goes; null when there
// is none.
CSpaceUnlockingPointer generateFilesReadSpace(unsigned int spaceID)
{
    // The lock lasts as long as the returned pointer, which the callers keep in a local variable
    // until they return. appendEvent looks up the same Space with LK_None meanwhile and so asks
    // for no second lock.
    CSpaceManager *spaces = CKernel::sSpaceManager();
    return CSpaceUnlockingPointer(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_Read) : QSharedPointer<CSpace>());
}

bool generateFilesMayChangeFiles(const CSpace *space)
{
    // The pointer is used unchecked; each caller tests it for null first. Other rights do not
    // matter here, only the eFileChange bit.
    if ((space->getLocalUserRights(true) & CRightMap::eFileChange) != 0)
        return true;
    kmPrintAssert(
        "(space->getLocalUserRights() & CRightMap::eFileChange)", __FILE__, __LINE__, nullptr);
    return false;
}

// A name from the caller becomes one component of a path in the Space; any
// other form could name a place elsewhere ("..", "a/b").
bool generateFilesIsPlainName(const QString &name)
{
    // Must run before the name is appended to a path, because afterwards a separator in the name
    // can no longer be told from one of the path.
    if (CPathComponentCheck::isPlainName(name))
        return true;
    KM_WARNING << "Refused name for a place in a Space:" << name;
    return false;
}

// The entry's folder path joined with its name.
CPath generateFilesFullPath(const CDBFile &entry)
{
    // An entry with path "/docs" and name "a.txt" gives "/docs/a.txt". Moves rely on this form,
    // since the full path of a folder is the stored path of its direct children.
    CPath path(entry.getPath());
    path.append(CPath(entry.getName()));
    return path;
}

// Failure is reported as an empty row, which callers recognize by the ID 0. Text and line come
// from the caller, so that the assertion names the place that asked for the row and not this
// helper.
CDBFile generateFilesLoadFile(unsigned int id, const char *text, int line)
{
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(id, &ok);
    if (ok && file.isValid(true))
        return file;
    kmPrintAssert(text, __FILE__, line, nullptr);
    return CDBFile();
}

// The folder an entry is to go into; an empty row when it is missing or no
// folder.
CDBFile generateFilesLoadFolder(unsigned int id)
{
    const CDBFile folder = generateFilesLoadFile(id, "ok && targetParent.isValid()", __LINE__);
    // The load has already been asserted, so a missing row passes through silently; only the wrong
    // kind of entry is reported below.
    if (folder.getID() == 0)
        return CDBFile();
    if (!folder.isDirectory()) {
        kmPrintAssert("targetParent.isDirectory()", __FILE__, __LINE__, nullptr);
        return CDBFile();
    }
    return folder;
}

// A version and its file, both loaded; false when either is missing.
bool generateFilesLoadVersion(unsigned int versionID, CDBVersion &version, CDBFile &file)
{
    bool ok = false;
    // Both output parameters are overwritten even on failure, and the version may be filled while
    // the file is missing. Use them only after a true result.
    version = CDBVersion::getEntryByID(versionID, &ok);
    if (!ok || !version.isValid(true)) {
        kmPrintAssert("ok && version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    file = generateFilesLoadFile(version.getFileID(), "ok && file.isValid()", __LINE__);
    return file.getID() != 0;
}

// The local file to import exists under exactly this name and is no folder.
bool generateFilesImportable(const CPath &localFile)
{
    // The event carries just the path of the local file, not its content, so this check only
    // describes the moment of the call. A name that differs in case alone counts as missing, also
    // on file systems that would open it.
    const CFileInfo info(localFile, false);
    if (info.exists(Qt::CaseSensitive) && !info.isDir())
        return true;
    kmPrintAssert("(info.exists(Qt::CaseSensitive) && !info.isDir())", __FILE__, __LINE__, nullptr);
    return false;
}

// The resolved form of an existing folder (symbolic links followed).
CPath generateFilesResolved(const CPath &folder)
{
    // canonicalFilePath returns an empty string for a path that does not exist, a dangling link
    // included. Callers therefore treat an empty result as a failure.
    const QString canonical
        = QFileInfo(folder.absolutePathAndName(false, false)).canonicalFilePath();
    return canonical.isEmpty() ? CPath() : CPath(canonical);
}

// The folder an export is placed in when the caller chose none: below the
// setting temporary-export-path, "[Space name]/[file ID]", made when
// missing. Empty when there is no such setting or the folder would not lie
// below it.
CPath generateFilesExportFolder(const CSpace *space, const CDBFile &file)
{
    // Missing settings and an empty setting end in the same empty base and the same refusal below.
    const CSettings *settings = CKernel::sSettings();
    const CPath base
        = settings ? settings->getSettingAsCPath(CSetting::TEMPORARY_EXPORT_PATH) : CPath();
    if (base.isEmpty()) {
        KM_WARNING << "No temporary export path set, nothing exported";
        return CPath();
    }
    // The Space name is free text and becomes a folder name. A Space "Team" and a file with ID 42
    // give "[Team]" and "[42]", whereas a Space named "a/b" is refused by the check below because
    // it would add a level.
    const QString spaceFolder = QLatin1Char('[') + space->getSpaceName() + QLatin1Char(']');
    const QString fileFolder = QLatin1Char('[') + QString::number(file.getID()) + QLatin1Char(']');
    if (!generateFilesIsPlainName(spaceFolder) || !generateFilesIsPlainName(fileFolder))
        return CPath();
    // mkpath also makes missing parents. This is allowed for the base alone, since it comes from
    // the settings.
    if (!QFileInfo(base.absolutePathAndName(false, false)).isDir() && !CDir(base).mkpath(base))
        return CPath();
    // The base may itself be reached through a link. It is resolved too, so that the comparison
    // below sets one resolved path against another.
    const CPath resolvedBase = generateFilesResolved(base);
    if (resolvedBase.isEmpty())
        return CPath();
    // Level by level, so that a link planted on the way cannot carry the
    // export, or the folder made for it, elsewhere.
    CPath folder = base;
    // The order matters, because mkdir makes a single level and the file folder lies inside the
    // Space folder. With a base "/tmp/x" the passes give "/tmp/x/[Team]" and then
    // "/tmp/x/[Team]/[42]".
    for (const QString &name : {spaceFolder, fileFolder}) {
        folder.append(CPath(name));
        // An existing folder is reused. isDir follows links, so a link to a folder passes here and
        // is judged by its resolved path next.
        if (!QFileInfo(folder.absolutePathAndName(false, false)).isDir()
            && !CDir(base).mkdir(folder))
            return CPath();
        // The result must lie strictly deeper than the base: a link back to the base itself has
        // the same number of components and is refused by the size test. Checking the first level
        // before the second is made keeps mkdir from working behind a link that leads outside.
        const CPath resolved = generateFilesResolved(folder);
        if (resolved.isEmpty() || !resolved.isSubPath(resolvedBase)
            || resolved.size() <= resolvedBase.size()) {
            KM_WARNING << "Export folder outside the temporary export path:" << folder;
            return CPath();
        }
    }
    return folder;
}

} // namespace

// ---- Folders ------------------------------------------------------------------

void CGenerateEvent::createDirectory(unsigned int spaceID, const CPath &path, bool trashed)
{
    if (!generateFilesMayAct())
        return;
    // This record exists only in memory and serves as the template for the event; no row is
    // written from it here.
    CDBFile target;
    target.setFlag(CDBFileFlag::Visible, true);
    target.setFlag(CDBFileFlag::Directory, true);
    if (!CDBFileFlag().isValid(target.getFlags())) {
        kmPrintAssert("CDBFileFlag().isValid(target.getFlags())", __FILE__, __LINE__, nullptr);
        return;
    }
    target.setSpaceID(spaceID);
    if (!generateFilesIsPlainName(path.dbName()))
        return;

    // Everything from here on runs under the read lock, so the device ID and rights read now
    // belong to the same state of the Space as the event built from them.
    const CSpaceUnlockingPointer space = generateFilesReadSpace(spaceID);
    if (!space || !generateFilesMayChangeFiles(space.data()))
        return;
    target.setCreatorID(space->getLocalDeviceID());
    target.setName(path.dbName());
    target.setPath(path.dbPath());
    // Kept in UTC, independent of the time zone of the device. A folder created in the trash
    // reuses this value as its trash time, so both are equal.
    target.setCreateTime(CClock::instance()->now().toUTC());
    target.setAttributes(CFSInfo::Attributes());
    // The owner bits stand for the user as well.
    const int defaults = int(CFile::defaultDirPermissions());
    // Shifting by four moves the owner digit into the user digit. For defaults of 0x7055 the
    // shifted part gives 0x0700 and the masked part 0x7055, together 0x7755; user bits already
    // present in the defaults are ignored.
    target.setPermissions(
        QFile::Permissions(((defaults >> 4) & 0x700) | (defaults & kGenerateFilesPermissionMask)));
    if (trashed) {
        target.setFlag(CDBFileFlag::Trashed, true);
        // The device that creates the folder also counts as the one that trashed it.
        target.setTrasherID(target.getCreatorID());
        target.setTrashTime(target.getCreateTime());
    }

    CFSDBOperations operations(nullptr, nullptr);
    CEvent ev = operations.makeCreateDirectoryEvent(target, space.data(), m_EventGroupGlobalID);
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The trashed flag is part of the key, so a folder in the trash and a live one at the same
    // path are two different places. The result can be ignored, as nothing follows that depends on
    // it.
    appendEvent(ev, spaceID, {CSpacePathKey(spaceID, generateFilesFullPath(target), trashed)});
}

void CGenerateEvent::createDirectory(unsigned int parentID, const QString &name, bool trashed)
{
    if (!generateFilesMayAct())
        return;
    if (!generateFilesIsPlainName(name))
        return;
    // A folder below a file would clash with the file's own place.
    const CDBFile parent = generateFilesLoadFolder(parentID);
    if (parent.getID() == 0)
        return;
    // The root row is the one with an empty path and the name "/".
    const bool isRoot = parent.getPath().isEmpty() && parent.getName() == QLatin1String("/");
    // A trashed parent gives true even when the caller passed false. The live folder "/docs" gives
    // false even when the caller passed true. Only for the root does the argument decide.
    const bool inTrash = parent.isTrashed() || (isRoot && trashed);
    CPath path = generateFilesFullPath(parent);
    path.append(CPath(name));
    // The other overload repeats the checks and takes the read lock, which is why the parent row
    // has to be loaded before this call.
    createDirectory(parent.getSpaceID(), path, inTrash);
}

// ---- Moves, renames, trash and restore ----------------------------------------

void CGenerateEvent::move(
    unsigned int entryID, unsigned int targetParentID, const QString &newName, Trash trash)
{
    if (!generateFilesMayAct())
        return;
    // An empty name means that the entry keeps its own, so it must not reach the check for plain
    // names.
    if (!newName.isEmpty() && !generateFilesIsPlainName(newName))
        return;
    CDBFile source = generateFilesLoadFile(entryID, "ok && source.isValid()", __LINE__);
    if (source.getID() == 0)
        return;
    // From here on source stays as the old state and target collects the new one. The event is
    // built from both, and both places are locked.
    CDBFile target = source;

    CDBFile targetParent;
    if (targetParentID != 0) {
        targetParent = generateFilesLoadFolder(targetParentID);
        if (targetParent.getID() == 0)
            return;
    } else {
        // The parent folder lies in the trash with the entry, unless the
        // entry lies directly in the Space root, which is never trashed.
        const CPath folder(source.getPath());
        // A trashed "/docs/a.txt" looks for "/docs" among the trashed folders. A trashed "/a.txt"
        // looks for the root among the live ones, where a search in the trash would find nothing.
        const bool parentTrashed = source.isTrashed() && source.getPath() != QLatin1String("/");
        bool ok = false;
        // The entry stores its parent as a path, not as an ID, so that path is split into folder
        // and name to find the parent's row.
        const QList<CDBFile> parents
            = CDBFile::getEntries(source.getSpaceID(), folder.dbPath(), folder.dbName(),
                parentTrashed ? CDBFileFlag::VisibleTrashedDirectories
                              : CDBFileFlag::VisibleDirectoriesNotTrashed,
                &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
        // The query worked but the entry has no parent row, so the stored tree is inconsistent. No
        // target path could be trusted, and the move is given up.
        if (parents.isEmpty()) {
            KM_CRITICAL << "unable to get current parent of" << source;
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            return;
        }
        targetParent = parents.first();
    }
    // A move stays within its Space, and a folder cannot go into itself.
    if (targetParent.getSpaceID() != source.getSpaceID()) {
        kmPrintAssert(
            "targetParent.getSpaceID() == source.getSpaceID()", __FILE__, __LINE__, nullptr);
        return;
    }
    // Moving "/a" into "/a/b" is refused. The trash states must match for this, because live and
    // trashed entries with equal paths belong to separate trees: a trashed "/a" may well be
    // restored into a live "/a/b".
    if (source.isDirectory() && targetParent.isTrashed() == source.isTrashed()
        && generateFilesFullPath(targetParent).isSubPath(generateFilesFullPath(source))) {
        kmPrintAssert("!targetPath.isSubPath(sourcePath)", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!CTask::isApplicationRunning())
        return;
    // Taken once and used for the folder and everything below it, so that all entries trashed
    // together carry the same trash time.
    const QDateTime trashTime = CClock::instance()->now().toUTC();

    QList<CDBFile> children;
    if (source.isDirectory()) {
        bool ok = false;
        // The filter follows the trash state of the folder, so entries of the other tree at the
        // same path are left alone. The list is read now because the read lock is taken next.
        children = CDBFile::listEntriesAsc(source.getSpaceID(), source.getPath(), source.getName(),
            source.isTrashed() ? CDBFileFlag::VisibleTrashedEntries
                               : CDBFileFlag::VisibleEntriesNotTrashed,
            true, CDBFile::FC_None, QString(), CDBGlobal::Exact, Qt::CaseSensitive, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    }

    const CSpaceUnlockingPointer space = generateFilesReadSpace(source.getSpaceID());
    if (!space || !generateFilesMayChangeFiles(space.data()))
        return;
    if (!newName.isEmpty())
        target.setName(newName);
    // The target's path is the full path of its new parent. Moving "/docs/a.txt" into "/old" as
    // "b.txt" gives the path "/old" and the name "b.txt".
    target.setPath(generateFilesFullPath(targetParent).dbPathAndName());
    if (!setSomeProperties(target, trash, trashTime, space.data())) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return;
    }

    CFSDBOperations operations(nullptr, nullptr);
    CPath deletePath;
    unsigned int depth = 0;
    // Only a folder needs a delete path for its own event. For a file the call is skipped, and an
    // empty string and depth 0 go into the event.
    if (source.isDirectory()
        && !CFSDBOperations::calculateDeletePath(source, source, deletePath, depth))
        return;
    CEvent ev = operations.makeMoveFileOrDirEvent(source, target,
        deletePath.isEmpty() ? QString() : deletePath.dbPathAndName(), depth, space.data(),
        m_EventGroupGlobalID);
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The folder's event must come first, so that the new folder is known before the entries that
    // go into it. If a lock is refused, the group is already empty, and going on with the children
    // would be useless.
    if (!appendEvent(ev, source.getSpaceID(), {CSpacePathKey(source), CSpacePathKey(target)}))
        return;

    // Each entry below a moved folder follows it: its folder path starts
    // with the folder's old full path, which becomes the new one.
    const QString oldFullPath = generateFilesFullPath(source).dbPathAndName();
    // Moving "/a" to "/b/c" turns a child's path "/a/x" into "/b/c/x": the two characters of the
    // old full path are replaced and the rest is kept.
    const QString newFullPath = generateFilesFullPath(target).dbPathAndName();
    for (CDBFile child : qAsConst(children)) {
        // The events collected so far stay in the group, but queueEvents tests the same condition
        // and hands nothing over.
        if (!CTask::isApplicationRunning())
            return;
        CDBFile childTarget = child;
        QString childPath = child.getPath();
        int at = childPath.indexOf(oldFullPath, 0, Qt::CaseSensitive);
        if (at >= 0) {
            childPath.replace(at, oldFullPath.size(), newFullPath);
        } else {
            at = childPath.indexOf(source.getPath(), 0, Qt::CaseSensitive);
            if (at < 0) {
                kmPrintAssert("false", __FILE__, __LINE__, nullptr);
                return;
            }
            childPath.replace(at, source.getPath().size(), target.getPath());
        }
        childTarget.setPath(childPath);
        if (!setSomeProperties(childTarget, trash, trashTime, space.data())) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
        CPath childDeletePath;
        unsigned int childDepth = 0;
        // The delete path of a child is worked out relative to the moved folder, for files as well
        // as for folders.
        if (!CFSDBOperations::calculateDeletePath(child, source, childDeletePath, childDepth))
            return;
        CEvent childEvent = operations.makeMoveFileOrDirEvent(child, childTarget,
            childDeletePath.isEmpty() ? QString() : childDeletePath.dbPathAndName(), childDepth,
            space.data(), m_EventGroupGlobalID);
        if (!childEvent.isValid()) {
            kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        // Each child locks its own old and new place. One refusal drops the events of the folder
        // and of all earlier children too, so a tree is not moved in part because of a lock.
        if (!appendEvent(
                childEvent, child.getSpaceID(), {CSpacePathKey(child), CSpacePathKey(childTarget)}))
            return;
    }
}

// ---- Final deletion from the trash ----------------------------------------------

void CGenerateEvent::deleteFileFromTrash(unsigned int spaceID, unsigned int entryID)
{
    if (!generateFilesMayAct())
        return;
    // Taken without a lock, because the file's row and its versions are still to be read from the
    // database.
    const QSharedPointer<CSpace> space = generateFilesSpace(spaceID);
    if (!space)
        return;
    // Final deletion has its own right; the right to change files is not enough and is not asked
    // for.
    if ((space->getLocalUserRights(true) & CRightMap::eFileDeleteFinally) == 0) {
        kmPrintAssert("(space->getLocalUserRights() & CRightMap::eFileDeleteFinally)", __FILE__,
            __LINE__, nullptr);
        return;
    }

    // Must be tested before the row is loaded, since the root is never trashed and would fail the
    // check for a trashed entry below.
    if (entryID == space->getLocalSpaceRootFileID()) {
        // The whole trash.
        const CPath root(QStringLiteral("/"));
        // The event is filled by hand because the root has no trashed row to build it from. The
        // key is marked as trashed, so it names the root of the trash and not the live root.
        CEvent ev(CEventType::ET_DeleteDirectory);
        CDeleteDirectoryEvent &view = ev.m_DeleteDirectoryEvent;
        view.setPath(root.dbPath());
        view.setName(root.dbName());
        view.setIsRecursive(true);
        appendEvent(ev, spaceID, {CSpacePathKey(spaceID, root, true)});
        return;
    }

    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(entryID, &ok);
    if (!ok || !file.isValid(true) || !file.isTrashed()) {
        kmPrintAssert("ok && file.isValid() && file.isTrashed()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The rights checked are those of this Space.
    if (file.getSpaceID() != spaceID) {
        kmPrintAssert("file.getSpaceID() == spaceID", __FILE__, __LINE__, nullptr);
        return;
    }

    CFSDBOperations operations(nullptr, nullptr);
    if (file.isDirectory()) {
        CEvent ev = operations.makeDeleteDirectoryEvent(file, m_EventGroupGlobalID);
        if (!ev.isValid()) {
            kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        // One recursive event stands for everything below the folder, so its entries need not be
        // listed here as a move has to do.
        ev.m_DeleteDirectoryEvent.setIsRecursive(true);
        appendEvent(ev, spaceID, {CSpacePathKey(spaceID, generateFilesFullPath(file), true)});
        return;
    }

    // With the guard off, the period is not looked at. With the guard on, the file must have
    // outlived it, or no version is deleted.
    if (space->isDataRetentionDeleteGuardEnabled()
        && !space->hasExceededDataRetentionPeriod(file)) {
        kmPrintAssert("!space->isDataRetentionDeleteGuardEnabled() || "
                      "space->hasExceededDataRetentionPeriod(file)",
            __FILE__, __LINE__, nullptr);
        return;
    }
    // All versions get the same deletion time. An empty result, after a failed query or when no
    // version is left to delete, simply skips the loop.
    QList<CEvent> events
        = makeDeleteFileEvents(entryID, m_EventGroupGlobalID, CClock::instance()->now().toUTC());
    for (CEvent &ev : events) {
        if (!CTask::isApplicationRunning())
            return;
        if (!ev.isValid()) {
            kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        // Every version's event names the same place, the file's, because versions have no place
        // of their own. A refusal voids the events of the versions before it as well.
        if (!appendEvent(ev, spaceID, {CSpacePathKey(file)}))
            return;
    }
}

// ---- File data and life-cycle data ----------------------------------------------

void CGenerateEvent::setFileAttributes(unsigned int fileID, CFSInfo::Attributes attributes)
{
    // The state of the application and of the device is not asked here; appendEvent does that
    // before anything is collected. The row is read first because the Space is read-locked next.
    const CDBFile file = generateFilesLoadFile(fileID, "ok && file.isValid()", __LINE__);
    if (file.getID() == 0)
        return;
    const CSpaceUnlockingPointer space = generateFilesReadSpace(file.getSpaceID());
    if (!space || !generateFilesMayChangeFiles(space.data()))
        return;
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        return;
    }
    // An event that changes nothing would still take a lock and pass through the queue, so it is
    // not made.
    if (attributes == file.getAttributes())
        return;
    CEvent ev(CEventType::ET_SetFileData);
    CSetFileDataEvent &view = ev.m_SetFileDataEvent;
    view.setFileGlobalID(file.getGlobalID());
    view.setAttributes(attributes);
    // The event carries permissions along with the attributes, so the stored ones are repeated.
    // The mask turns 0x7755 into 0x7055, which leaves out the user digit.
    view.setPermissions(
        QFileDevice::Permissions(int(file.getPermissions()) & kGenerateFilesPermissionMask));
    appendEvent(ev, file.getSpaceID(), {CSpacePathKey(file)});
}

void CGenerateEvent::setFileLifeCycleData(unsigned int id,
    const COptional<unsigned int> &documentMonth, const COptional<unsigned int> &documentYear,
    const COptional<bool> &deleteBlocker)
{
    // A month means nothing without its year.
    if (!(documentYear || deleteBlocker)) {
        kmPrintAssert("documentYear || (documentMonth && documentYear) || deleteBlocker", __FILE__,
            __LINE__, nullptr);
        return;
    }
    const CDBFile entry = generateFilesLoadFile(id, "ok && file.isValid()", __LINE__);
    if (entry.getID() == 0)
        return;
    const QSharedPointer<CSpace> space = generateFilesSpace(entry.getSpaceID());
    if (!space)
        return;
    const CSpaceActionValidator validator(space);
    // Life-cycle data needs both a Space with data retention enabled and the right to change
    // files.
    if (!(space->isDataRetentionEnabled() && validator.rightFileChange())) {
        kmPrintAssert("space->isDataRetentionEnabled() && validator.rightFileChange()", __FILE__,
            __LINE__, nullptr);
        return;
    }
    // Months 0 and 13 are refused. The check stands before the loop, so a bad month leaves no file
    // with an event.
    if (documentMonth && !(*documentMonth >= 1 && *documentMonth <= 12)) {
        kmPrintAssert("*documentMonth >= 1 && *documentMonth <= 12", __FILE__, __LINE__, nullptr);
        return;
    }

    // A file is handled as a list of one, so that both cases share the loop below. A folder
    // without matching files gives an empty list and no event.
    QList<CDBFile> targets;
    if (entry.isDirectory()) {
        bool ok = false;
        targets = CDBFile::listEntriesAsc(entry.getSpaceID(), entry.getPath(), entry.getName(),
            CDBFileFlag::VisibleFilesNotTrashed, true, CDBFile::FC_None, QString(),
            CDBGlobal::Exact, Qt::CaseSensitive, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    } else {
        targets << entry;
    }
    for (const CDBFile &target : qAsConst(targets)) {
        if (!CTask::isApplicationRunning())
            return;
        CEvent ev(CEventType::ET_SetFileLifeCycleData);
        CSetFileLifeCycleDataEvent &view = ev.m_SetFileLifeCycleDataEvent;
        view.setFileGlobalID(target.getGlobalID());
        // Only the options that were given are set in the event; the others are left untouched in
        // it and not filled with a default.
        if (documentMonth)
            view.setDocumentMonth(*documentMonth);
        if (documentYear)
            view.setDocumentYear(*documentYear);
        if (deleteBlocker)
            view.setDeleteBlocker(*deleteBlocker);
        // One refused file does not keep the others unchanged.
        appendEvent(ev, target.getSpaceID(), {CSpacePathKey(target)});
    }
}

// ---- Imports --------------------------------------------------------------------

void CGenerateEvent::newGuiFileVersion(
    unsigned int spaceID, const CPath &targetPath, const CPath &localFile, bool deleteSource)
{
    // The overloads that lead here have asked whether the application may act. For a direct call
    // that check happens in appendEvent.
    const QSharedPointer<CSpace> space = generateFilesSpace(spaceID);
    if (!space) {
        KM_CRITICAL << "no space" << spaceID;
        return;
    }
    if (!generateFilesMayChangeFiles(space.data()))
        return;
    if (!generateFilesImportable(localFile))
        return;
    if (!generateFilesIsPlainName(targetPath.dbName()))
        return;
    bool ok = false;
    // The rows found are only counted. The event names the place by path and name, so the same
    // event serves a new file and a new version of an existing one.
    const QList<CDBFile> files = CDBFile::getEntries(spaceID, targetPath.dbPath(),
        targetPath.dbName(), CDBFileFlag::VisibleFilesNotTrashedNotVirtual, &ok);
    // No match means a new file and one match a new version. With two it would be open which file
    // gets the version, so nothing is imported.
    if (!ok || files.size() > 1) {
        kmPrintAssert("(ok && files.size() <= 1)", __FILE__, __LINE__, nullptr);
        return;
    }
    CEvent ev(CEventType::ET_ImportFileVersion);
    CImportFileVersionEvent &view = ev.m_ImportFileVersionEvent;
    view.setImportPathAndName(localFile.absolutePathAndName(false, false));
    view.setPath(targetPath.dbPath());
    view.setName(targetPath.dbName());
    view.setImportFileDeleteSource(deleteSource);
    // The last argument marks the live place, matching the query above, which left trashed files
    // out.
    appendEvent(ev, spaceID,
        {CSpacePathKey(spaceID, CPath(targetPath.dbPath()), CPath(targetPath.dbName()), false)});
}

void CGenerateEvent::importFileVersion(
    unsigned int parentID, const QString &fileName, const CPath &localFile, bool deleteSource)
{
    if (!generateFilesMayAct())
        return;
    if (!generateFilesIsPlainName(fileName))
        return;
    const CDBFile parent = generateFilesLoadFolder(parentID);
    if (parent.getID() == 0)
        return;
    CPath path = generateFilesFullPath(parent);
    // The parent "/docs" and the name "a.txt" are joined to "/docs/a.txt", which newGuiFileVersion
    // splits again into folder and name for its query and the event.
    path.append(CPath(fileName));
    newGuiFileVersion(parent.getSpaceID(), path, localFile, deleteSource);
}

void CGenerateEvent::importFileVersion(
    unsigned int spaceID, const CPath &targetPath, const CPath &localFile, bool deleteSource)
{
    if (!generateFilesMayAct())
        return;
    newGuiFileVersion(spaceID, targetPath, localFile, deleteSource);
}

void CGenerateEvent::importFileVersion(
    unsigned int fileID, const CPath &localFile, bool deleteSource)
{
    if (!generateFilesMayAct())
        return;
    // The local file is checked before the row is loaded, so a wrong path costs no database
    // access.
    if (!generateFilesImportable(localFile))
        return;
    const CDBFile file = generateFilesLoadFile(fileID, "ok && file.isValid()", __LINE__);
    if (file.getID() == 0)
        return;
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QSharedPointer<CSpace> space = generateFilesSpace(file.getSpaceID());
    if (!space) {
        KM_CRITICAL << "no space" << file.getSpaceID();
        return;
    }
    if (!generateFilesMayChangeFiles(space.data()))
        return;
    CEvent ev(CEventType::ET_ImportFileVersion);
    CImportFileVersionEvent &view = ev.m_ImportFileVersionEvent;
    view.setImportPathAndName(localFile.absolutePathAndName(false, false));
    // The file is named by its global ID instead of by path and name. The new version thus belongs
    // to this very file, and no search for files at its place is needed.
    view.setFileGlobalID(file.getGlobalID());
    view.setImportFileDeleteSource(deleteSource);
    appendEvent(ev, file.getSpaceID(), {CSpacePathKey(file)});
}

// ---- Versions -------------------------------------------------------------------

void CGenerateEvent::exportFileVersion(unsigned int versionID, CPath &exportPath)
{
    if (!generateFilesMayAct())
        return;
    CDBVersion version;
    CDBFile file;
    if (!generateFilesLoadVersion(versionID, version, file))
        return;
    const QSharedPointer<CSpace> space = generateFilesSpace(version.getSpaceID());
    if (!space)
        return;
    const CSpaceActionValidator validator(space);
    // An export reads content, so it asks for the permission to download and not for the right to
    // change files.
    if (!CIsAllowed::downloadBlob(validator)) {
        kmPrintAssert("CIsAllowed::downloadBlob(validator)", __FILE__, __LINE__, nullptr);
        return;
    }

    // A path given by the caller is used as it is. The folder and name rules below apply only when
    // the choice is left to this method.
    if (exportPath.isEmpty()) {
        const CPath folder = generateFilesExportFolder(space.data(), file);
        if (folder.isEmpty())
            return;
        unsigned int number = version.getVersionNo();
        if (number == 0) {
            // Not yet confirmed by the server: the number it will most
            // likely get.
            bool ok = false;
            // The query covers all versions, whatever their state, so that the number takes
            // account of every one.
            const QMap<unsigned int, unsigned int> numbers
                = CDBVersion::getVersionNumbers(file.getID(), CDBVersionFlag::AllVersions, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return;
            }
            // QMap::value gives 0 for an ID that is not in the map, and the file name would then
            // carry "[0]".
            number = numbers.value(version.getID());
        }
        const CPath name(file.getName());
        // Version 3 of "report.pdf" becomes "report [3].pdf". Both values go into one arg call
        // because chained calls would also replace a "%2" that happens to be part of the file's
        // name.
        QString fileName = QStringLiteral("%1 [%2]").arg(name.baseName(), QString::number(number));
        const QString suffix = name.completeSuffix();
        // Without this test a file such as "README" would end in a bare dot.
        if (!suffix.isEmpty())
            fileName += QLatin1Char('.') + suffix;
        if (!generateFilesIsPlainName(fileName))
            return;
        CPath chosen = folder;
        chosen.append(CPath(fileName));
        // Set before the event is appended, so a filled path does not prove that the export was
        // accepted; the result of queueEvents tells that.
        exportPath = chosen;
    }

    CEvent ev(CEventType::ET_ExportFileVersion);
    CExportFileVersionEvent &view = ev.m_ExportFileVersionEvent;
    view.setExportPathAndName(exportPath.absolutePathAndName(false, false));
    view.setVersionGlobalID(version.getGlobalID());
    // The lock covers the file in the Space that is read. The export target lies outside the keys
    // and is not locked.
    appendEvent(ev, version.getSpaceID(), {CSpacePathKey(file)});
}

void CGenerateEvent::setCurrentVersion(unsigned int versionID, bool resolvesConflict)
{
    if (!generateFilesMayAct())
        return;
    CDBVersion version;
    CDBFile file;
    if (!generateFilesLoadVersion(versionID, version, file))
        return;
    const QSharedPointer<CSpace> space = generateFilesSpace(version.getSpaceID());
    if (!space || !generateFilesMayChangeFiles(space.data()))
        return;
    // Stays empty unless a conflict is to be resolved, and the event then names no conflicting
    // versions.
    QList<CDBVersion> conflicted;
    if (resolvesConflict) {
        bool ok = false;
        conflicted = CDBVersion::getEntries(file.getID(), CDBVersionFlag::ConflictedVersions, &ok);
        // A failed query must not pass for a file without conflicts, since the event would then
        // leave out versions it is meant to name.
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    }
    CFSDBOperations operations(nullptr, nullptr);
    CEvent ev
        = operations.makeSetCurrentFileVersionEvent(version, m_EventGroupGlobalID, conflicted);
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The lock is on the file, so changes to different versions of one file exclude each other.
    appendEvent(ev, version.getSpaceID(), {CSpacePathKey(file)});
}

void CGenerateEvent::deleteVersion(unsigned int versionID)
{
    if (!generateFilesMayAct())
        return;
    CDBVersion version;
    CDBFile file;
    if (!generateFilesLoadVersion(versionID, version, file))
        return;
    const QSharedPointer<CSpace> space = generateFilesSpace(version.getSpaceID());
    if (!space)
        return;
    // The validator is built for this one version of the file. It covers the rights, which is why
    // no separate right is tested here.
    const CVersionActionValidator versionValidator(file.getID(), {versionID});
    // Both parts must hold: the version may be deleted by this user, and either the retention
    // guard is off or the file has outlived its period. The second part is the same rule
    // deleteFileFromTrash applies to a whole file.
    const bool actionAllowed
        = versionValidator.actnDeleteVersionAllowed(CSpaceActionValidator(space))
        && (!space->isDataRetentionDeleteGuardEnabled()
            || space->hasExceededDataRetentionPeriod(file));
    if (!actionAllowed) {
        kmPrintAssert("actionAllowed", __FILE__, __LINE__, nullptr);
        return;
    }
    CFSDBOperations operations(nullptr, nullptr);
    // The deletion time is the moment of the request in UTC, not the time at which the queue gets
    // to the event.
    CEvent ev = operations.makeDeleteFileVersionEvent(
        version, m_EventGroupGlobalID, CClock::instance()->now().toUTC());
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    appendEvent(ev, version.getSpaceID(), {CSpacePathKey(file)});
}
