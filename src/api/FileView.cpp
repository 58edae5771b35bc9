/*
 * Builds the maps that describe one file or folder to API callers: a detailed view, a short sync
 * state, a file-system status and an overlay state. Each builder checks the entry first and gives
 * an empty map for an invalid one, then combines the entry's flags with what the item cache, the
 * version status cache and the Space know about it. Folders take a shorter path that reads no
 * version. The caches and managers are tested before use, so a missing one leads to empty or false
 * values. Smaller helpers add up folder sizes and convert permissions.
 */
#include "api/FileView.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QSharedPointer>

#include "api/VariantConverter.h"
#include "api/VersionView.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBVersion.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "transfer/TransferManager.h"

namespace {

// The owner, group and other bits; the current user's bits are not shown.
constexpr int kFileViewPermissionMask = 0x7077;

// Null without a Space manager, so callers test the result before using it.
QSharedPointer<CSpace> fileViewSpace(unsigned int spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

bool fileViewHas(const CDBFile &file, CDBFileFlag::Flag flag)
{
    return file.getFlags().testFlag(flag);
}

// Without an item cache this is the empty version. Callers have to test the result with isValid
// anyway, so both cases take the same path.
CDBVersion fileViewRecentVersion(const CDBFile &file)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getRecentVersion(file, true) : CDBVersion();
}

CDBInbox fileViewInbox(const CDBFile &folder)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache)
        return CDBInbox();
    // getPath names the parent, so the folder's own name is appended to form the key. The trashed
    // flag is part of the key too, which keeps a trashed folder apart from a live one at the same
    // path.
    CPath path(folder.getPath());
    path.append(CPath(folder.getName()));
    return cache->getInbox(
        CSpacePathKey(folder.getSpaceID(), path, fileViewHas(folder, CDBFileFlag::Trashed)), true);
}

void fileViewLogInvalidVersion(const CDBFile &file)
{
    KM_CRITICAL << QStringLiteral("Version is not valid for file ID %1 Name: %2")
                       .arg(file.getID())
                       .arg(file.getName());
}

// The lock keys: both false unless the Space is KMPv3-compatible and holds a
// lock on this file.
void fileViewAddLockKeys(QVariantMap &map, const QSharedPointer<CSpace> &space, const CDBFile &file)
{
    bool mine = false;
    bool other = false;
    if (space && space->isKMPv3Compatible()) {
        // Two empty global IDs would match each other, so the lock must name a file before the IDs
        // are compared. For a lock that counts, isOwn makes exactly one of the two values true.
        const CSoftLock lock = space->getFileLock(file.getGlobalID());
        // A lock marked deleted is only waiting for the server to hear of it.
        if (!lock.isDeleted() && !lock.getFileGlobalID().isEmpty() && lock.getFileGlobalID() == file.getGlobalID()) {
            mine = lock.isOwn();
            other = !lock.isOwn();
        }
    }
    map.insert(FileViewKeys::IsLockedByMe, mine);
    map.insert(FileViewKeys::IsLockedByOther, other);
}

// Locked by anybody; a lock marked deleted no longer counts.
bool fileViewLocked(const QSharedPointer<CSpace> &space, const CDBFile &file)
{
    // A file without a global ID would equal an empty lock, so it is ruled out first. The Space is
    // used without a test: callers must pass one that is not null.
    if (file.getGlobalID().isEmpty())
        return false;
    const CSoftLock lock = space->getFileLock(file.getGlobalID());
    return !lock.isDeleted() && lock.getFileGlobalID() == file.getGlobalID();
}

// Outside these phases, or without a Space, the state and status builders return an empty map. The
// detailed view does not depend on the phase.
bool fileViewActivePhase(const QSharedPointer<CSpace> &space)
{
    if (!space)
        return false;
    const CSpace::Phase phase = space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS
        || phase == CSpace::P_PIT_RECOVERED;
}

} // namespace

QString fileViewAnonymous()
{
    return QCoreApplication::translate("CJsonApi", "Anonymous");
}

QString fileViewPerson(const CSpaceActionValidator &validator, unsigned int spaceID, unsigned int deviceID)
{
    // The validator was made for one Space, so spaceID must name that same Space. Without the
    // right, the name is not even looked up.
    if (!validator.rightMemberVisibleByDevice(deviceID))
        return fileViewAnonymous();
    CUserManager *users = CKernel::sUserManager();
    return users ? users->getFullNameByDeviceID(spaceID, deviceID) : QString();
}

QDateTime fileViewRetentionStartTime(const CDBFile &file, unsigned int periodMonths, const QDate &today)
{
    int year = 0;
    int month = 1;
    // Up to 11 months the document month fixes the start, and a month still ahead this year is
    // taken from last year. With today in March 2024, month 11 gives 1 November 2023 and month 2
    // gives 1 February 2024.
    if (periodMonths <= 11) {
        month = int(file.getDocumentMonth());
        year = today.year();
        if (month > today.month())
            --year;
    } else {
        // From 12 months on only the document year counts, and the month keeps its initial 1: the
        // year 2021 gives midnight on 1 January 2021.
        year = int(file.getDocumentYear());
    }
    return QDateTime(QDate(year, month, 1), QTime(0, 0), Qt::LocalTime);
}

QVariant filetoWebVariant(const CDBFile &file)
{
    using namespace FileViewKeys;
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return QVariantMap();
    }
    const unsigned int spaceID = file.getSpaceID();
    const CSpaceActionValidator validator(spaceID);
    const bool isDir = fileViewHas(file, CDBFileFlag::Directory);
    const bool trashed = fileViewHas(file, CDBFileFlag::Trashed);

    QVariantMap map;
    map.insert(Name, file.getName());
    map.insert(Id, file.getID());
    map.insert(SpaceId, spaceID);
    map.insert(Path, file.getPath());
    map.insert(CurrentVersionId, file.getCurrentVersionID());
    map.insert(IsDir, isDir);
    map.insert(HasNameConflict, fileViewHas(file, CDBFileFlag::NameConflict));
    map.insert(HasVersionConflict, fileViewHas(file, CDBFileFlag::VersionConflict));
    map.insert(Permissions,
        CStringHelper::permissionsAsText(
            QFile::Permissions(int(file.getPermissions()) & kFileViewPermissionMask)));
    // Creator and Time come from the file entry first and stay so for a folder. For a file with a
    // valid recent version the same keys are inserted again below, and insert replaces the value,
    // so this order matters.
    map.insert(Creator, fileViewPerson(validator, spaceID, file.getCreatorID()));
    map.insert(Time, file.getCreateTime());
    if (trashed)
        map.insert(Trashed, file.getTrashTime());

    if (isDir) {
        const CDBInbox inbox = fileViewInbox(file);
        if (trashed)
            map.insert(Trasher, fileViewPerson(validator, spaceID, file.getTrasherID()));
        // The empty inbox stands for none, so both inbox keys are present only for a folder that
        // has one.
        if (inbox != CDBInbox()) {
            map.insert(InboxId, inbox.getID());
            map.insert(InboxUrl, inbox.getUrl().toString());
        }
        return map;
    }

    const QSharedPointer<CSpace> space = fileViewSpace(spaceID);
    const CDBVersion version = fileViewRecentVersion(file);
    // Without a valid version, keys such as Size and Confirmed are left out, not filled with zero,
    // and Creator and Time keep the values of the file entry.
    if (version.isValid(true)) {
        // Version number 0 marks a version not yet confirmed. The state map reports the same
        // condition as not synced, and the overlay as uploading.
        map.insert(Confirmed, version.getVersionNo() != 0);
        map.insert(Size, version.getSize());
        map.insert(Time, version.getCreateTime());
        map.insert(LastModified, version.getCreateTime());
        map.insert(Creator, fileViewPerson(validator, spaceID, version.getCreatorID()));
        addPublishKeys(map, space, version);
        // The key exists only where the Space supports and uses read confirmation. An open time of
        // 0 counts as unread.
        if (space && space->isKMPv3Compatible() && space->isServer372orLater()
            && space->isReadConfirmationEnabled())
            map.insert(Unread, version.getOpenTimeDouble() == 0);
    }
    // Keeps the creation time of the file itself, since Time may by now hold that of the recent
    // version.
    map.insert(Created, file.getCreateTime());
    map.insert(Icon, CStringHelper::fileNameToAssetName(file.getName(), QString()));
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    map.insert(HasComments, status && status->hasCommentedVersion(spaceID, file.getID()));
    map.insert(HasPublishedVersions, status && status->hasPublishedVersion(spaceID, file.getID()));
    // By name only: the view reads no file.
    map.insert(Type, QMimeDatabase().mimeTypeForFile(file.getName(), QMimeDatabase::MatchExtension).name());
    fileViewAddLockKeys(map, space, file);
    if (trashed)
        map.insert(Trasher, fileViewPerson(validator, spaceID, file.getTrasherID()));
    // The period, in months, selects the month rule or the year rule of
    // fileViewRetentionStartTime.
    if (space && space->isDataRetentionEnabled()) {
        map.insert(PreventAutoTrash, fileViewHas(file, CDBFileFlag::DeleteBlocker));
        map.insert(RetentionStartTime,
            fileViewRetentionStartTime(file, space->getDataRetentionPeriod(), CClock::instance()->now().date()));
    }
    return map;
}

// An empty map has two causes: an invalid entry, which is also asserted, and a Space outside the
// active phases, which is not.
QVariantMap fileToFileStateVariantM(const CDBFile &file)
{
    using namespace FileViewKeys;
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return QVariantMap();
    }
    const QSharedPointer<CSpace> space = fileViewSpace(file.getSpaceID());
    if (!fileViewActivePhase(space))
        return QVariantMap();
    QVariantMap map;
    map.insert(Name, file.getName());
    map.insert(IsDir, fileViewHas(file, CDBFileFlag::Directory));
    map.insert(FileId, file.getID());
    // Stored as the number 0 or 1, unlike the bool values around it.
    map.insert(HasConflict,
        int(fileViewHas(file, CDBFileFlag::VersionConflict) || fileViewHas(file, CDBFileFlag::NameConflict)));
    map.insert(IsTrashed, fileViewHas(file, CDBFileFlag::Trashed));
    if (fileViewHas(file, CDBFileFlag::Directory)) {
        // A folder has no version to wait for, so it counts as synced whatever its content does.
        map.insert(Synced, true);
        return map;
    }
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    map.insert(IsPublished, status && status->hasPublishedVersion(file.getSpaceID(), file.getID()));
    fileViewAddLockKeys(map, space, file);
    const CDBVersion version = fileViewRecentVersion(file);
    if (version.isValid(true)) {
        map.insert(Synced, version.getVersionNo() != 0);
    } else {
        map.insert(Synced, false);
        fileViewLogInvalidVersion(file);
    }
    return map;
}

QVariant fileToFileStateVariant(const CDBFile &file)
{
    return fileToFileStateVariantM(file);
}

QVariant fileToFileStatePathVariant(const CDBFile &file)
{
    // The path is added even to an empty state map, so for a Space outside the active phases the
    // result holds the path alone.
    QVariantMap map = fileToFileStateVariantM(file);
    map.insert(FileViewKeys::Path, CPath(file.getPath()).toNative(false));
    return map;
}

QVariantMap getFileOverlayFromFile(CDBFile file)
{
    using namespace FileViewKeys;
    // The default entry quietly means "no file"; other invalid entries are asserted.
    if (file == CDBFile())
        return QVariantMap();
    if (!file.isValid(true)) {
        kmPrintAssert("fileEntry.isValid()", __FILE__, __LINE__, nullptr);
        return QVariantMap();
    }
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache)
        return QVariantMap();
    // From here on only the ID of the passed entry has counted: flags and version IDs are read
    // afresh from the cache, as the caller's copy may be out of date.
    file = cache->getFile(file.getID(), true);
    if (!file.isValid(true))
        return QVariantMap();

    QVariantMap map;
    map.insert(Name, file.getName());
    map.insert(Path, file.getPath());
    map.insert(SpaceId, file.getSpaceID());
    map.insert(FileId, file.getID());
    map.insert(IsDir, fileViewHas(file, CDBFileFlag::Directory));

    // The first matching case wins, so the order of the tests is the priority. A trashed file with
    // a name conflict shows as trashed, and a locked file that is also unread shows as locked. A
    // file that matches no case stays OS_InSync.
    int overlay = OS_InSync;
    if (fileViewHas(file, CDBFileFlag::Trashed)) {
        overlay = OS_Trashed;
    } else if (fileViewHas(file, CDBFileFlag::VersionConflict) || fileViewHas(file, CDBFileFlag::NameConflict)) {
        overlay = OS_Error;
    } else if (fileViewHas(file, CDBFileFlag::Directory)) {
        // An inbox outranks the other folder states. An empty parent path marks the top folder,
        // which takes the overlay of its Space.
        if (fileViewInbox(file) != CDBInbox())
            overlay = OS_Published;
        else if (file.getPath().isEmpty())
            overlay = getSpaceOverlay(file.getSpaceID());
        else
            overlay = fileViewHas(file, CDBFileFlag::OfflineAvailable) ? OS_InSync : OS_NotLocal;
    } else {
        const CDBVersion version = fileViewRecentVersion(file);
        const QSharedPointer<CSpace> space = fileViewSpace(file.getSpaceID());
        CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
        if (!version.isValid(true)) {
            fileViewLogInvalidVersion(file);
            overlay = OS_InSync;
        } else if (version.getVersionNo() == 0) {
            overlay = OS_Uploading;
        } else if (file.getCurrentVersionID() != file.getCurrentVersionIDInFS()) {
            // The file system does not hold the current version here. The transfers are asked only
            // to tell a running download from a file that is not local.
            overlay = isDownloading(file) ? OS_Downloading : OS_NotLocal;
        } else if (space && space->isKMPv3Compatible() && fileViewLocked(space, file)) {
            // From this case on the recent version is valid and confirmed, and the file system
            // holds the current one.
            overlay = OS_SoftLocked;
        } else if (space && space->isReadConfirmationEnabled() && version.getOpenTimeDouble() == 0) {
            overlay = OS_Unread;
        } else if (status
            && status->isVersionPublished(file.getSpaceID(), file.getID(), file.getCurrentVersionIDInFS())) {
            overlay = OS_Published;
        }
    }
    map.insert(Overlay, overlay);
    return map;
}

QVariantMap fileToFileSysytemStatVariantM(const CDBFile &file)
{
    using namespace FileViewKeys;
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return QVariantMap();
    }
    if (!fileViewActivePhase(fileViewSpace(file.getSpaceID())))
        return QVariantMap();
    QVariantMap map;
    map.insert(SpaceId, file.getSpaceID());
    map.insert(FileId, file.getID());
    map.insert(IsDir, fileViewHas(file, CDBFileFlag::Directory));
    map.insert(IsTrashed, fileViewHas(file, CDBFileFlag::Trashed));
    map.insert(IsVisible, fileViewHas(file, CDBFileFlag::Visible));
    map.insert(IsVirtual, fileViewHas(file, CDBFileFlag::Virtual));
    map.insert(Name, file.getName());
    map.insert(Path, file.getPath());
    // With the user bits masked out, 0x6644 becomes 0x6044: read and write for the owner, read for
    // group and others, which gives the mode 0644.
    map.insert(Permissions,
        permissionsToMode(QFile::Permissions(int(file.getPermissions()) & kFileViewPermissionMask)));
    if (fileViewHas(file, CDBFileFlag::Directory)) {
        // Fixed values give a folder the same keys as a file with a valid version.
        map.insert(IsCached, false);
        map.insert(Size, 0);
        // Milliseconds since 1970 as a double, which holds whole numbers exactly up to 2 to the
        // power of 53.
        map.insert(CreationDate, double(file.getCreateTime().toMSecsSinceEpoch()));
        return map;
    }
    const CDBVersion version = fileViewRecentVersion(file);
    if (version.isValid(true)) {
        map.insert(Size, version.getSize());
        map.insert(CreationDate, double(version.getCreateTime().toMSecsSinceEpoch()));
    } else {
        // Size and CreationDate are then absent from the map, so a reader must not count on them.
        fileViewLogInvalidVersion(file);
    }
    map.insert(IsCached, fileViewHas(file, CDBFileFlag::OfflineAvailable));
    return map;
}

QVariant fileToFileSysytemStatVariant(const CDBFile &file)
{
    return fileToFileSysytemStatVariantM(file);
}

// Adds to both totals and never resets them, so the caller must set them to 0 first; this lets the
// recursion share them. A folder with files of 10 and 20 bytes and a subfolder with one of 5 bytes
// adds 35 to size and 3 to files. A file without a valid version is counted but adds no bytes.
void getFolderSizeInfo(CDBFile file, long long *size, int *files)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache || !size || !files)
        return;
    if (fileViewHas(file, CDBFileFlag::Directory)) {
        const QList<CDBFile> entries = cache->getDirContent(CSpacePathKey(file));
        for (const CDBFile &entry : entries)
            getFolderSizeInfo(entry, size, files);
        return;
    }
    const CDBVersion version = cache->getRecentVersion(file, true);
    if (version.isValid(true))
        *size += version.getSize();
    ++*files;
}

bool isDownloading(CDBFile file)
{
    // An ID of 0 leaves no version to look up. The version is needed because transfers are found
    // by its Space and resource IDs.
    if (!fileViewHas(file, CDBFileFlag::OfflineAvailable) || file.getCurrentVersionID() == 0)
        return false;
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBVersion version = cache ? cache->getVersion(file.getCurrentVersionID(), true) : CDBVersion();
    if (version == CDBVersion())
        return false;
    CTransferManager *transfers = CTransferManager::instance();
    return transfers && transfers->isDownloading(version.getSpaceID(), version.getResourceID());
}

unsigned int permissionsToMode(QFile::Permissions permissions)
{
    // Owner and user permissions lead to the same mode bits. They are combined with OR, so either
    // one is enough and both together change nothing.
    static const struct {
        QFile::Permission permission;
        unsigned int mode;
    } s_FileViewModeBits[] = {
        {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
        {QFile::ReadUser, 0400}, {QFile::WriteUser, 0200}, {QFile::ExeUser, 0100},
        {QFile::ReadGroup, 040}, {QFile::WriteGroup, 020}, {QFile::ExeGroup, 010},
        {QFile::ReadOther, 04}, {QFile::WriteOther, 02}, {QFile::ExeOther, 01},
    };
    unsigned int mode = 0;
    for (const auto &bit : s_FileViewModeBits) {
        if (permissions.testFlag(bit.permission))
            mode |= bit.mode;
    }
    return mode;
}

QVariant fileIdTovariant(const CDBFile &file)
{
    return file.getID();
}

// Wraps the value in a map under Result, so the answer is a named field and not a bare bool.
QVariant boolToVariant(bool value)
{
    QVariantMap map;
    map.insert(FileViewKeys::Result, value);
    return map;
}
