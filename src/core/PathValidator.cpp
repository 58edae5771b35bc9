/*
 * Decides whether a folder and name may serve as a Space folder, data directory or Spaces path.
 * The use-case checks chain building blocks with &&, so the first failing block ends the chain and
 * leaves its code and text in the shared error fields. Rules on names, lengths and other Spaces
 * come first, and the file system is examined last because that step may create temporary files.
 * The path under test is fixed at construction. When probing by writing is not wanted,
 * setDontWrite must be called before the check, and getErrorMsg is meaningful only after a check
 * has returned false.
 */
#include "core/PathValidator.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "fs/Dir.h"
#include "fs/FSVolumeInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Settings.h"

namespace {

// The agent's longest own names below a Space folder must still fit.
const char *const kPathValidatorProbe = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_12345AA";
// Counted in UTF-16 units, while the next limit counts UTF-8 bytes, and a name must meet both. A
// name of 100 characters at three bytes each passes this limit but has 300 bytes, so it is still
// refused.
const int kPathValidatorMaxNameChars = 180;
const int kPathValidatorMaxNameBytes = 255;

// Without settings the answer is false, so callers then skip their folder rules instead of
// failing.
bool pathValidatorSyncToFileSystem()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// Chooses only between the two wordings of the name conflict; the conflict itself is decided by
// the caller.
bool pathValidatorInactiveNamePhase(CSpace::Phase phase)
{
    return phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS;
}

// Phases whose folder another Space must not share.
bool pathValidatorFolderPhase(CSpace::Phase phase)
{
    // A phase not listed here counts as holding no folder, so a new phase must be added before its
    // root is protected from being shared.
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_ACTIVE:
    case CSpace::P_RECOVER_DELINFS:
    case CSpace::P_RECOVER_BACKUPFS:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
        return true;
    default:
        return false;
    }
}

QString pathValidatorText(const CPath &path)
{
    return path.absolutePathAndName();
}

// Ignores letter case on each platform, so "/data/A" and "/Data/a" are one folder here even where
// the disk could hold both.
bool pathValidatorSameText(const CPath &a, const CPath &b)
{
    return pathValidatorText(a).compare(pathValidatorText(b), Qt::CaseInsensitive) == 0;
}

// "/" or nothing: no rule for that setting.
bool pathValidatorUnset(const CPath &path)
{
    return path.isEmpty() || pathValidatorText(path) == QLatin1String("/");
}

} // namespace

CPathValidator::CPathValidator(const CPath &path, bool virtualSpace)
    : m_ParentPath(path.parent())
    , m_Name(path.name())
    , m_Path(path)
    , m_VirtualSpace(virtualSpace)
{
}

// An empty name leaves the whole path empty instead of pointing at the parent. The path rules
// accept an empty path, so it is checkName that has to catch this case. The parent is copied
// before append, which changes the object it is called on.
CPathValidator::CPathValidator(const CPath &parent, const QString &name, bool virtualSpace)
    : m_ParentPath(parent)
    , m_Name(name)
    , m_Path(name.isEmpty() ? CPath() : CPath(parent).append(CPath(QStringList{name})))
    , m_VirtualSpace(virtualSpace)
{
}

CPathValidator::~CPathValidator() = default;

// The constant false lets a check end with "return fail(...)". A later successful check does not
// reset the stored error.
bool CPathValidator::fail(int code, const QString &message)
{
    m_ErrorCode = code;
    m_ErrorMessage = message;
    return false;
}

bool CPathValidator::fail(const Error &error)
{
    return fail(error.code, error.message);
}

// ---- Use cases ----------------------------------------------------------------

bool CPathValidator::checkCreateNewSpace()
{
    // The strictest use case: the name must also be unused by other Spaces. The 0 stands for "no
    // Space of its own", so none is meant to be left out of the comparison.
    return checkValidSpaceFolder(
        eNotExistingOrEmpty, eCompareName | eCompareContains | eCompareInside | eCompareSame, 0);
}

bool CPathValidator::checkAcceptInvitation()
{
    // Names are not compared, so a Space may share its name with an existing one as long as the
    // folders do not overlap.
    return checkValidSpaceFolder(eNotExistingOrEmpty, eCompareContains | eCompareInside | eCompareSame, 0);
}

bool CPathValidator::checkConvertToSpace()
{
    return checkValidSpaceFolder(eExistingDirectory, eCompareContains | eCompareInside | eCompareSame, 0);
}

bool CPathValidator::checkRelinkSpace(quint32 spaceID)
{
    // The Space's own ID is passed so that its present root is skipped; otherwise relinking to the
    // same folder would collide with itself.
    return checkValidSpaceFolder(eExistingDirectory, eCompareContains | eCompareInside | eCompareSame, spaceID);
}

bool CPathValidator::checkRestoreSpace(quint32 spaceID)
{
    // Any state means that neither of the two existence tests runs, so a missing, empty or filled
    // folder gets past that step.
    return checkValidSpaceFolder(eAnyState, eCompareContains | eCompareInside | eCompareSame, spaceID);
}

bool CPathValidator::checkDataDir()
{
    return checkPathLength()
        && checkPathAndNameForSpaces(0, eCompareName | eCompareContains | eCompareInside | eCompareSame)
        && checkValidFileSystem();
}

bool CPathValidator::checkSpacesPath(QList<CSetting::ID> excluded, bool mustExist)
{
    // The contains flag is left out on purpose of the rule: a folder that already has Spaces below
    // it is acceptable as their common path. The caller lists in excluded the settings that must
    // not be compared, such as the one being changed.
    if (!checkPathLength() || !checkPathAndNameForSpaces(0, eCompareInside | eCompareSame)
        || !checkSomeKMInternalPathes(eCompareName | eCompareInside, excluded) || !checkValidFileSystem())
        return false;
    return !mustExist || checkPathExistsAndIsDir();
}

bool CPathValidator::checkValidSpaceFolder(
    EExpectedPathState state, QFlags<ECompareToOtherEnum> flags, quint32 ownSpaceID)
{
    // These rules hold even when Spaces are not kept in the file system; the disk and internal
    // folder rules below apply only when they are.
    if (!checkName() || !checkPathLength() || !checkPathAndNameForSpaces(ownSpaceID, flags))
        return false;
    if (!pathValidatorSyncToFileSystem())
        return true;
    if (state == eNotExistingOrEmpty && !checkPathDoesNotExistOrIsEmpty())
        return false;
    if (state == eExistingDirectory && !checkPathExistsAndIsDir())
        return false;
    return checkSomeKMInternalPathes(eCompareName | eCompareContains | eCompareInside | eCompareSame, {})
        && checkValidFileSystem();
}

// ---- Building blocks ------------------------------------------------------------

bool CPathValidator::checkName()
{
    if (m_Name.isEmpty())
        return fail(1, tr("No Space name specified.", "SPACEFOLDER"));
    if (!checkNameLength())
        return false;
    // One plain component: names from invitations and backups become folders.
    const bool plain = !m_Name.contains(QLatin1Char('/')) && !m_Name.contains(QChar(0))
        && m_Name != QLatin1String(".") && m_Name != QLatin1String("..");
    // Without the plain test "a/b" would address two folder levels and ".." would lead out of the
    // parent folder.
    if (!plain || CPath::isFileNameInvalid(m_Name, true))
        return fail(2, tr("Invalid Space name.", "SPACEFOLDER"));
    return true;
}

bool CPathValidator::checkNameLength()
{
    if (m_Name.size() <= kPathValidatorMaxNameChars && m_Name.toUtf8().size() <= kPathValidatorMaxNameBytes)
        return true;
    return fail(3, tr("Space name too long.", "SPACEFOLDER"));
}

bool CPathValidator::checkPathLength()
{
    if (!pathValidatorSyncToFileSystem() || m_Path.isEmpty())
        return true;
    // Tests the path with the probe name below it, so a folder that fits by itself is refused when
    // its contents would not.
    CPath probe(m_Path);
    probe.append(CPath(QStringList{QLatin1String(kPathValidatorProbe)}));
    if (probe.isTooLong(true))
        return fail(5, tr("The Space path is too long.", "SPACEFOLDER"));
    return true;
}

bool CPathValidator::checkLength()
{
    // If both are too long, the path error is the one reported.
    return checkPathLength() && checkNameLength();
}

// Compares in both directions. For m_Path "/s/A/b" and other "/s/A" the inside error applies; for
// m_Path "/s" and the same other it is the contains error. Equality is tested first, so identical
// paths get their own message when that flag is set. Only relations named in flags can fail.
bool CPathValidator::comparePaths(const CPath &other, QFlags<ECompareToOtherEnum> flags, const Error &same,
    const Error &inside, const Error &contains)
{
    if (m_Path.isEmpty())
        return true;
    // An empty other path is reported as an assertion but counts as no conflict, so callers with
    // optional settings filter unset values beforehand.
    if (other.isEmpty()) {
        kmPrintAssert("!other.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    if (flags.testFlag(eCompareSame) && pathValidatorSameText(m_Path, other))
        return fail(same);
    if (flags.testFlag(eCompareInside) && m_Path.isSubPath(other, Qt::CaseInsensitive))
        return fail(inside);
    if (flags.testFlag(eCompareContains) && other.isSubPath(m_Path, Qt::CaseInsensitive))
        return fail(contains);
    return true;
}

bool CPathValidator::checkPathAndNameForSpaces(quint32 ownSpaceID, QFlags<ECompareToOtherEnum> flags)
{
    // With no space manager there is nothing to compare against, and the check passes.
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return true;
    const bool syncToFileSystem = pathValidatorSyncToFileSystem();
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        // Scoped to one pass of the loop, so it also covers the continue and the early returns
        // below.
        CSpaceUnlocker unlocker(space, space.data());
        if (space->getSpaceID() == ownSpaceID)
            continue;
        const CSpace::Phase phase = space->getPhase();
        // Runs whether or not Spaces are synced to disk, and ignores letter case: "Docs" collides
        // with "docs".
        if (flags.testFlag(eCompareName) && CSpacePhaseUtils::isFolderHoldingPhase(phase)
            && m_Name.compare(space->getSpaceName(), Qt::CaseInsensitive) == 0) {
            // Both cases give code 4; only the text tells the user whether the other Space is
            // inactive, by phase or because its transfer is off.
            if (pathValidatorInactiveNamePhase(phase) || !space->getTransferEnabled(true))
                return fail(4, tr("An inactive Space with this name already exists.", "SPACEFOLDER"));
            return fail(4, tr("An active Space with this name already exists.", "SPACEFOLDER"));
        }
        if (syncToFileSystem && pathValidatorFolderPhase(phase)) {
            const CPath root = space->getSpaceRoot();
            // A Space placed directly at a file system root has no last component to name, so the
            // message shows the root itself.
            const QString folder = root.components(true).isEmpty() ? root.root() : root.name();
            const Error same {6, tr("A Space with this path already exists.", "SPACEFOLDER")};
            const Error inside {7, tr("The Space folder is located in an existing Space \"%1\".", "SPACEFOLDER").arg(folder)};
            const Error contains {7, tr("The Space folder contains an existing Space \"%1\".", "SPACEFOLDER").arg(folder)};
            if (!comparePaths(root, flags, same, inside, contains))
                return false;
        }
    }
    return true;
}

// Relaxes the inside rule for virtual Spaces, whose standard path may itself lie in an internal
// folder. With folder "/h" and virtual Spaces path "/h/v", the path "/h/v/S" would otherwise be
// refused as lying inside "/h". The second case covers checking a new cache location, where that
// setting is excluded and m_Path itself is below the folder. Equality and containment stay
// forbidden in both cases.
QFlags<CPathValidator::ECompareToOtherEnum> CPathValidator::internalPathFlags(
    QFlags<ECompareToOtherEnum> flags, const CPath &folder, const QList<CSetting::ID> &excluded) const
{
    if (!m_VirtualSpace)
        return flags;
    CSettings *settings = sSettings();
    const CPath virtualSpaces = settings ? settings->getVirtualSpacesPath() : CPath();
    const bool virtualBelow = !virtualSpaces.isEmpty() && virtualSpaces.isSubPath(folder, Qt::CaseInsensitive);
    const bool cacheExcludedAndBelow = excluded.contains(CSetting::VIRTUAL_FILESYSTEM_CACHE)
        && m_Path.isSubPath(folder, Qt::CaseSensitive);
    if (virtualBelow || cacheExcludedAndBelow)
        return flags & ~QFlags<ECompareToOtherEnum>(eCompareInside);
    return flags;
}

bool CPathValidator::checkSomeKMInternalPathes(QFlags<ECompareToOtherEnum> flags, const QList<CSetting::ID> &excluded)
{
    if (m_Path.isEmpty())
        return true;
    CSettings *settings = sSettings();
    if (!settings)
        return true;
    // Tests equality only and regardless of flags, because folders below the standard paths are
    // where Spaces normally go.
    if (!excluded.contains(CSetting::SPACES_PATH)
        && pathValidatorSameText(m_Path, settings->getSettingAsCPath(CSetting::SPACES_PATH)))
        return fail(8, tr("The folder is currently reserved as the standard path for your Spaces.", "SPACEFOLDER"));
    if (!excluded.contains(CSetting::VIRTUAL_FILESYSTEM_CACHE)
        && pathValidatorSameText(m_Path, settings->getSettingAsCPath(CSetting::VIRTUAL_FILESYSTEM_CACHE)))
        return fail(8,
            tr("The folder is currently reserved as the standard path for your virtual Spaces.", "SPACEFOLDER"));
    if (!excluded.contains(CSetting::KAVRIMOND_HOME)) {
        const CPath home = settings->getSettingAsCPath(CSetting::KAVRIMOND_HOME);
        const Error reserved {8, tr("The folder is currently reserved for Kavrimond.")};
        const Error contains {8, tr("The folder contains Kavrimond internal data.")};
        if (!comparePaths(home, internalPathFlags(flags, home, excluded), reserved, reserved, contains))
            return false;
    }
    if (!excluded.contains(CSetting::DATA_PATH)) {
        const CPath data = settings->getSettingAsCPath(CSetting::DATA_PATH);
        const Error reserved {8, tr("The folder is currently reserved as the Kavrimond Data path.")};
        const Error contains {8, tr("The folder contains the Kavrimond Data path.")};
        if (!comparePaths(data, internalPathFlags(flags, data, excluded), reserved, reserved, contains))
            return false;
    }
    if (!excluded.contains(CSetting::NEW_DATA_PATH)) {
        const CPath data = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
        const Error reserved {8, tr("The folder is currently reserved as the new Kavrimond Data path.")};
        const Error contains {8, tr("The folder contains the new Kavrimond Data path.")};
        // An unset value must be skipped: an empty one would raise the assertion in comparePaths,
        // and "/" would make ordinary paths count as lying inside it.
        if (!pathValidatorUnset(data) && !comparePaths(data, flags, reserved, reserved, contains))
            return false;
    }
    if (!excluded.contains(CSetting::CLEANUP_DATA_PATH)) {
        const CPath data = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
        const Error reserved {8, tr("The folder is currently reserved as the old Kavrimond Data path.")};
        const Error contains {8, tr("The folder contains the old Kavrimond Data path.")};
        if (!pathValidatorUnset(data) && !comparePaths(data, flags, reserved, reserved, contains))
            return false;
    }
    if (excluded.contains(CSetting::BACKUP_PATH))
        return true;
    const CPath backup = settings->getSettingAsCPath(CSetting::BACKUP_PATH);
    if (pathValidatorUnset(backup))
        return true;
    const Error reserved {8, tr("The folder is currently reserved as your server and Space access backup path.", "SPACEFOLDER")};
    return comparePaths(backup, flags, reserved, reserved, reserved);
}

bool CPathValidator::checkPathExistsAndIsDir()
{
    const CFileInfo info(m_Path, false);
    // The case-sensitive lookup makes a folder that exists only in another letter case count as
    // missing.
    if (!info.exists(Qt::CaseSensitive))
        return fail(16, tr("The path does not exist."));
    if (!info.isDir())
        return fail(15, tr("The path is not a directory."));
    return true;
}

bool CPathValidator::checkExists()
{
    // Accepts a plain file too, unlike checkPathExistsAndIsDir.
    if (!CFileInfo(m_Path, false).exists(Qt::CaseSensitive))
        return fail(16, tr("The path does not exist."));
    return true;
}

bool CPathValidator::checkPathDoesNotExistOrIsEmpty()
{
    if (!pathValidatorSyncToFileSystem())
        return true;
    const CFileInfo info(m_Path, false);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return fail(15, tr("The Space path references an existing file.", "SPACEFOLDER"));
    // Hidden and system entries count, so a folder holding nothing but a dot file is not empty.
    if (CDir(m_Path).contains(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, false))
        return fail(14, tr("The Space folder already exists.", "SPACEFOLDER"));
    if (info.exists(Qt::CaseSensitive))
        return true;
    // Only another letter case of the name exists, and it is empty: make
    // room for the name as asked.
    if (CFileInfo(m_ParentPath, false).exists(Qt::CaseSensitive) && CDir(m_ParentPath).rmdir(m_Path, false, false))
        return true;
    return fail(12, tr("The Space folder already exists.", "SPACEFOLDER"));
}

bool CPathValidator::checkWriteable(const CPath &folder)
{
    if (m_DontWrite)
        return true;
    // Opening creates a uniquely named file in the folder, which QTemporaryFile removes again when
    // probe goes out of scope.
    QTemporaryFile probe(QDir(folder.absolutePathAndName()).filePath(QStringLiteral("_temp.XXXXXX")));
    return probe.open();
}

bool CPathValidator::checkCaseSensitivePath(const CPath &folder)
{
    if (m_DontWrite)
        return true;
    QTemporaryFile probe(QDir(folder.absolutePathAndName()).filePath(QStringLiteral("_temp.XXXXXX")));
    if (!probe.open())
        return false;
    // Looks the new file up under the exact name it was given; a volume that stores names in
    // altered case does not find it.
    return CFileInfo(probe.fileName(), false).exists(Qt::CaseSensitive);
}

bool CPathValidator::checkValidFileSystem()
{
    if (m_Path.isEmpty())
        return true;
    CPath folder = m_Path;
    // The target may not exist yet, so the nearest existing ancestor is tested instead: for
    // "/v/a/b" with only "/v" present, that is "/v". A parent equal to the folder itself marks the
    // top and ends the climb.
    for (;;) {
        const QFileInfo info(folder.absolutePathAndName());
        if (info.exists() && !info.isFile())
            break;
        const CPath parent = folder.parent();
        if (parent == folder || parent.isEmpty())
            return fail(9, tr("The volume does not exist."));
        folder = parent;
    }
    // Resolves symbolic links, so the volume examined is the one that really holds the data.
    const CPath canonical(QFileInfo(folder.absolutePathAndName()).canonicalFilePath());
    const CFSVolumeInfo volume = CFSVolumeInfo::getVolumeInfoByPath(canonical, false);
    if (!volume.isValid())
        return fail(9, tr("Unable to get volume information."));
    const CFSVolumeInfo::DriveType drive = volume.driveType();
    // WebDAV is refused whatever the setting says; other network volumes need the setting, and
    // missing settings count as refusal.
    if (drive == CFSVolumeInfo::NetworkDrive) {
        if (volume.fsType() == CFSVolumeInfo::WEBDAV)
            return fail(10, tr("The volume type is not supported."));
        CSettings *settings = sSettings();
        if (!settings || !settings->getSettingAsBool(CSetting::ENABLE_NETWORK_VOLUMES))
            return fail(10, tr("The network volume is not supported."));
    }
    if (drive == CFSVolumeInfo::UnknownDrive)
        return fail(10, tr("The volume is unknown."));
    if (volume.isReadOnly())
        return fail(10, tr("The volume is not writable."));
    if (!QFileInfo(folder.absolutePathAndName()).isWritable())
        return fail(11, tr("The path is not writable."));
    if (drive != CFSVolumeInfo::FixedDrive && drive != CFSVolumeInfo::RemovableDrive
        && drive != CFSVolumeInfo::NetworkDrive)
        return fail(10, tr("The volume type is not supported."));
    // The probes write to the disk, so they come after the tests that only read volume properties.
    if (!canonical.isEmpty()) {
        if (!checkWriteable(canonical))
            return fail(11, tr("The path is not writable."));
        if (!checkCaseSensitivePath(canonical))
            return fail(12, tr("The volume is not case-preserving."));
    }
    return true;
}

// ---- Other operations --------------------------------------------------------------

void CPathValidator::setDontWrite()
{
    // Both write probes then report success without testing, so a passing result no longer proves
    // that the folder accepts files.
    m_DontWrite = true;
}

QString CPathValidator::getErrorMsg() const
{
    if (m_Path.isEmpty())
        return m_ErrorMessage;
    // Both values are inserted by one arg call, so a "%2" occurring in the path stays as it is.
    return QStringLiteral("'%1':\n%2").arg(m_Path.absolutePathAndName(false, true), m_ErrorMessage);
}

bool CPathValidator::isPathValidOnCurrentPlatform(const CPath &path)
{
    return CPath::isRootPath(path.absolutePathAndName());
}

// Returns 3 if the path is or lies in the root of the given Space, 2 if it belongs to another one,
// 1 if it merely exists on disk, else 0. With Space 7 at "/s/A", the path "/s/A/b" gives 3 for
// spaceID 7 and 2 for spaceID 9. The first match in iteration order decides. foundSpaceID is
// written only for 2 and 3, so the caller must initialise it.
quint32 CPathValidator::getTargetPathStatus(const CPath &path, quint32 spaceID, quint32 *foundSpaceID)
{
    if (CSpaceManager *manager = sSpaceManager()) {
        CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            // Restored point-in-time Spaces count here as well, although checkPathAndNameForSpaces
            // does not compare folders with them.
            const CSpace::Phase phase = space->getPhase();
            if (!pathValidatorFolderPhase(phase) && phase != CSpace::P_PIT_RECOVERED)
                continue;
            const CPath root = space->getSpaceRoot();
            if (root.isEmpty() || !(root == path || path.isSubPath(root, Qt::CaseInsensitive)))
                continue;
            if (foundSpaceID)
                *foundSpaceID = space->getSpaceID();
            return space->getSpaceID() == spaceID ? 3 : 2;
        }
    }
    CPathValidator validator(path, false);
    return validator.checkExists() ? 1 : 0;
}
