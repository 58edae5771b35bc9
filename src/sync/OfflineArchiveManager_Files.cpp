// The copies of the offline cache: where a version's copy lies, reading it
// back and renaming the copies after a file got a new name.

#include "sync/OfflineArchiveManager.h"

#include <atomic>

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/PathComponentCheck.h"
#include "sync/ArchiveManager.h"

namespace {

// The global IDs as folder names: plain IDs only, so that nothing can climb
// out of the offline cache.
bool offlineFilesCheckID(const QByteArray &id)
{
    // Callers turn a refusal into an empty path, which the methods working on files treat as
    // failure or as no copy present.
    if (!CPathComponentCheck::isPathID(id)) {
        kmPrintAssert("CPathComponentCheck::isPathID(id)", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

// The targets being written by copyFromVersionCache(), on any thread.
QMutex offlineFilesCopiesMutex;
// Guarded by offlineFilesCopiesMutex:
QSet<QString> offlineFilesCopies;

// Holds one target for the copy of its scope, unless another copy has it.
class COfflineFilesCopyClaim
{
public:
    // Looks up and inserts the target under one lock, so of two threads asking for the same path
    // just one gets it. Nobody waits: the other learns through isHeld() that it has to give up its
    // copy.
    explicit COfflineFilesCopyClaim(const QString &target)
        : m_Target(target)
    {
        QMutexLocker locker(&offlineFilesCopiesMutex);
        m_Held = !offlineFilesCopies.contains(target);
        if (m_Held)
            offlineFilesCopies.insert(target);
    }
    ~COfflineFilesCopyClaim()
    {
        // A claim that was not granted must leave the set alone. The entry belongs to another
        // claim, and removing it would let a further copy start on the same target.
        if (!m_Held)
            return;
        QMutexLocker locker(&offlineFilesCopiesMutex);
        offlineFilesCopies.remove(m_Target);
    }
    Q_DISABLE_COPY(COfflineFilesCopyClaim)

    bool isHeld() const { return m_Held; }

private:
    const QString m_Target;
    bool m_Held = false;
};

// Without create the path comes back whether or not the folder exists. With create, an empty path
// means that the folder could not be made.
CPath offlineFilesFolder(const CPath &folder, bool create)
{
    if (create && !QFileInfo(folder.absolutePathAndName()).isDir() && !CDir().mkpath(folder))
        return CPath();
    return folder;
}

} // namespace

CPath COfflineArchiveManager::getOfflineArchivePath(quint32 spaceID, bool create) const
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    // Starts as false, so a missing Space manager ends in the same refusal as an unknown Space.
    bool ok = false;
    const QByteArray spaceGlobalID = spaces ? spaces->getGlobalIDForSpace(spaceID, &ok) : QByteArray();
    if (!ok || spaceGlobalID.isEmpty()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    if (!offlineFilesCheckID(spaceGlobalID))
        return CPath();
    return offlineFilesFolder(
        CPath(getLocalOfflineArchivePath()).append(CPath(QString::fromLatin1(spaceGlobalID.toUpper()))), create);
}

CPath COfflineArchiveManager::getOfflineArchivePath(
    quint32 spaceID, const QByteArray &versionGlobalID, bool create) const
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    if (!offlineFilesCheckID(versionGlobalID))
        return CPath();
    // The Space's folder is only worked out here, not made. The call at the end creates the full
    // path at once, including the two-character folder in between.
    const CPath space = getOfflineArchivePath(spaceID, false);
    if (space.isEmpty())
        return CPath();
    // Version ID "ab12cd" in Space "x9" gives X9/AB/AB12CD. Upper-casing before taking the first
    // two characters keeps both folder names in line.
    const QString version = QString::fromLatin1(versionGlobalID.toUpper());
    return offlineFilesFolder(CPath(space).append(CPath(version.left(2))).append(CPath(version)), create);
}

CPath COfflineArchiveManager::getOfflineArchivePath(const CDBVersion &version, bool create) const
{
    return getOfflineArchivePath(version.getSpaceID(), version.getGlobalID(), create);
}

CPath COfflineArchiveManager::getOfflineArchiveFile(
    quint32 spaceID, const QByteArray &versionGlobalID, const QString &fileName, bool create) const
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    // A name other members' events set: one component, nothing more.
    if (!CPathComponentCheck::isPlainName(fileName)) {
        kmPrintAssert("CPathComponentCheck::isPlainName(fileName)", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    // Reached with a plain name only, so a refused name leaves no new folder behind when create is
    // set.
    const CPath folder = getOfflineArchivePath(spaceID, versionGlobalID, create);
    if (folder.isEmpty())
        return CPath();
    return CPath(folder).append(CPath(fileName));
}

CPath COfflineArchiveManager::getOfflineArchiveFile(const CDBVersion &version, const QString &fileName, bool create) const
{
    return getOfflineArchiveFile(version.getSpaceID(), version.getGlobalID(), fileName, create);
}

bool COfflineArchiveManager::checkVersionArchived(CDBVersion &version)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (version.getResourceID().isEmpty()) {
        kmPrintAssert("!version.getResourceID().isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Without an archive manager the package counts as absent and the flag is cleared. The two
    // refusals above leave the flag as it was.
    CArchiveManager *archive = CKernel::sArchiveManager();
    const bool present = archive && archive->packageExists(version.getSpaceID(), version.getResourceID());
    version.setFlag(CDBVersionFlag::Archived, present);
    return present;
}

bool COfflineArchiveManager::checkVersionOfflineArchived(CDBVersion &version, const QString &fileName)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (version.getResourceID().isEmpty()) {
        kmPrintAssert("!version.getResourceID().isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath file = getOfflineArchiveFile(version, fileName, false);
    // A path that was refused counts as no copy, and so does a folder that happens to have the
    // file's name.
    const bool present = !file.isEmpty() && QFileInfo(file.absolutePathAndName()).isFile();
    version.setFlag(CDBVersionFlag::OfflineArchived, present);
    return present;
}

bool COfflineArchiveManager::copyFromVersionCache(
    const CDBVersion &version, const QString &fileName, const std::function<bool()> &proceed)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Trusts the flag in the record and does not look at the version cache itself, so call
    // checkVersionArchived() on the same record first.
    if (!version.testFlag(CDBVersionFlag::Archived))
        return false;
    // The version's folder is made now, as the copy needs a place to go.
    const CPath target = getOfflineArchiveFile(version, fileName, true);
    CArchiveManager *archive = CKernel::sArchiveManager();
    if (target.isEmpty() || !archive)
        return false;
    // Two copies into one target would share its temporary file.
    const COfflineFilesCopyClaim claim(target.absolutePathAndName());
    if (!claim.isHeld()) {
        KM_INFO << "Skipped a copy into the offline cache that another thread is making. Version:"
                << version.getID();
        return false;
    }
    // The call fills in both, but their values are not used here.
    QByteArray digest;
    qint64 size = 0;
    return archive->copyFromArchive(proceed, version.getSpaceID(), version.getResourceID(), version.getGlobalID(),
        target, digest, size, true);
}

// The order matters: if the commit fails, neither the total nor the listeners hear of a copy that
// the database does not know.
bool COfflineArchiveManager::recordOfflineArchived(CDBVersion &version, bool wasCached)
{
    if (!version.commitDB(CDBVersion::CommitAuto))
        return false;
    // wasCached is the flag as it was before the disk was checked. A version already marked has
    // its bytes in the total, and adding them again would count them twice.
    if (!wasCached)
        incTotalOfflineAvailableCacheSize(version.getSize());
    signalVersionOfflineArchivedChanged(version);
    return true;
}

bool COfflineArchiveManager::copyOfflineArchivedIfAvailable(CDBVersion &version, const QString &fileName)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Kept because the checks below overwrite the flags in the record, and both the need to write
    // and the counting depend on the earlier state.
    const CDBVersionFlag::Flags before = version.getFlags();
    const bool wasCached = before.testFlag(CDBVersionFlag::OfflineArchived);
    // With the copy in place, unchanged flags mean that the row already says so and no write is
    // needed; otherwise the row is brought up to date.
    if (checkVersionOfflineArchived(version, fileName))
        return version.getFlags() == before || recordOfflineArchived(version, wasCached);
    // Nothing to copy from yet: the offline-available task asks for it.
    if (!checkVersionArchived(version))
        return true;
    // checkVersionArchived() has just set Archived, which this call requires. The callback lets
    // the copy stop when the application is shutting down.
    if (!copyFromVersionCache(version, fileName, &CTask::isApplicationRunning))
        return false;
    // The check above cleared the flag because no copy was there yet. If the row had claimed one,
    // the copy is renewed but not counted again: for a version of 4096 bytes the total stays as it
    // is.
    version.setFlag(CDBVersionFlag::OfflineArchived, true);
    return recordOfflineArchived(version, wasCached);
}

bool COfflineArchiveManager::takeOfflineArchived(unsigned int versionID, const QString &fileName, CDBVersion &version)
{
    bool ok = false;
    // The caller's record is replaced here, even if the method then answers false.
    version = CDBVersion::getEntryByID(versionID, &ok);
    if (!ok || !version.isValid(true))
        return false;
    const CDBVersionFlag::Flags before = version.getFlags();
    if (!checkVersionOfflineArchived(version, fileName)) {
        // Only what is there is recorded: a stale flag is the task's matter.
        version.setFlags(before);
        // The flags were put back to what the row holds, so the caller does not get a record that
        // differs from the database.
        return false;
    }
    // The check touches no flag but OfflineArchived, so a difference here means that the row
    // lacked it and the size is added to the total.
    return version.getFlags() == before
        || recordOfflineArchived(version, before.testFlag(CDBVersionFlag::OfflineArchived));
}

// Clears the record before deleting the file. If the deletion fails, a file without a record is
// left, which a later check can pick up again; the other order could leave a row claiming a copy
// that is gone.
bool COfflineArchiveManager::removeOfflineArchived(CDBVersion &version, const QString &fileName)
{
    if (version.testFlag(CDBVersionFlag::OfflineArchived)) {
        version.setFlag(CDBVersionFlag::OfflineArchived, false);
        if (!version.commitDB(CDBVersion::CommitAuto))
            return false;
        signalVersionOfflineArchivedChanged(version);
        // The counterpart of the addition in recordOfflineArchived(). Standing inside the flag
        // test, it takes off just the bytes of a version that was marked.
        decTotalOfflineAvailableCacheSize(version.getSize());
    }
    // Also runs when the flag was not set, so a file that was never recorded is removed too.
    return removeFile(version, fileName);
}

bool COfflineArchiveManager::removeFile(const CDBVersion &version, const QString &fileName)
{
    if (version.getSpaceID() == 0 && version.getGlobalID().isEmpty()) {
        kmPrintAssert("!version.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath file = getOfflineArchiveFile(version, fileName, false);
    if (file.isEmpty())
        return false;
    const QFileInfo info(file.absolutePathAndName());
    // exists() follows links and is false for one whose target is gone, hence the extra link test.
    // A file that is not there counts as removed, and the folder is still tidied up.
    if ((info.exists() || info.isSymLink()) && !CFile::remove(file)) {
        KM_CRITICAL << "failed to remove file in fs" << fileName;
        return false;
    }
    // The version's folder goes with its last file; fan-out and Space
    // folders stay.
    const CPath folder = file.parent();
    // Hidden and system files are looked for too, so a folder still holding one of them is kept.
    // When the folder is to go, its removal decides the answer: false is possible although the
    // file itself is gone.
    if (QFileInfo(folder.absolutePathAndName()).isDir()
        && !CDir(folder).contains(QDir::Files | QDir::Hidden | QDir::System, true))
        return CDir().rmdir(folder, false, false);
    return true;
}

bool COfflineArchiveManager::copyFromOfflineArchive(CDBVersion &version, const QString &fileName, const CPath &target)
{
    if (!version.testFlag(CDBVersionFlag::OfflineArchived))
        return false;
    const CPath source = getOfflineArchiveFile(version.getSpaceID(), version.getGlobalID(), fileName, false);
    // The flag alone is not enough, as the file may have disappeared since it was set.
    if (source.isEmpty() || !CFile::exists(source, Qt::CaseSensitive))
        return false;
    // Comes before the copy, which needs the target's folder to be there.
    if (!CFile::forcePath(target.parent()))
        return false;
    return CEncryptedFile::copy(source, target);
}

namespace {
std::atomic<bool> g_OfflineArchiveMoveFails {false};
} // namespace

void COfflineArchiveManager::setMoveOfflineArchivedFailsForTesting(bool fails)
{
    g_OfflineArchiveMoveFails.store(fails);
}

bool COfflineArchiveManager::moveOfflineArchived(quint32 fileID, const QString &oldName, const QString &newName)
{
    // The switch for tests answers before the database or the disk is touched.
    if (g_OfflineArchiveMoveFails.load()) {
        KM_CRITICAL << "failed to rename the offline-archived content of file" << fileID << oldName << newName;
        return false;
    }
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(fileID, &ok);
    if (!ok || !file.isValid(true)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QList<CDBVersion> versions
        = CDBVersion::getEntries(fileID, CDBVersionFlag::OfflineArchivedVersionsNotDeletedNotDeleting, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Old and new path lie in the same version folder, so only the last component changes. The
    // first failure ends the loop: with three copies and a failure at the second, the first has
    // the new name and the other two keep the old one.
    for (const CDBVersion &version : versions) {
        const CPath from = getOfflineArchiveFile(file.getSpaceID(), version.getGlobalID(), oldName, false);
        const CPath to = getOfflineArchiveFile(file.getSpaceID(), version.getGlobalID(), newName, false);
        if (from.isEmpty() || to.isEmpty() || !CFile::rename(from, to))
            return false;
    }
    return true;
}
