/*
 * Zips a folder's entries on a worker thread, writing local content at once and parking the rest
 * until a signal reports its arrival. The constructor prepares path, device and listing; run()
 * chooses and pins one version per file and passes each entry to addFileToArchive(), which writes
 * and counts it or appends it to m_Pending. While entries are pending, run() sits in exec(), and
 * the listener leads through onVersionAvailable() back to addFileToArchive() until the job is
 * finished and quit() ends the loop. Progress shared with other threads is guarded by m_Mutex,
 * while m_Pending belongs to the job's thread.
 */
#include "sync/DirZipJob.h"

#include <functional>
#include <mutex>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <zlib.h>

#include "core/GlobalIDGenerator.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/Zipper.h"
#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

// Raw deflate, as the archive format asks.
constexpr int kDirZipWindowBits = -15;
constexpr int kDirZipMemLevel = 8;

// A test's hook, run by every job before it closes its archive. Set on the
// test's thread while jobs of earlier test rows may still run: read, called
// and replaced only under the mutex, so a reset waits for a running call
// and no job calls a hook whose captures are gone.
std::mutex g_DirZipBeforeCloseHookMutex;
std::function<void()> g_DirZipBeforeCloseHook;

// The mutex is held during the call, so a hook must not set or reset the hook itself: std::mutex
// is not recursive and the thread would block on itself.
void dirZipRunBeforeCloseHook()
{
    const std::lock_guard<std::mutex> lock(g_DirZipBeforeCloseHookMutex);
    if (g_DirZipBeforeCloseHook)
        g_DirZipBeforeCloseHook();
}

QString dirZipTr(const char *text, const char *disambiguation = nullptr, int n = -1)
{
    return QCoreApplication::translate("CDirZipJob", text, disambiguation, n);
}

bool dirZipOpenEntry(QuaZipFile &entry, const QuaZipNewInfo &info)
{
    // No password is given, so the CRC argument 0 has no effect. With raw off, QuaZip compresses
    // the data itself and works out sizes and checksum.
    return entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false,
                      kDirZipWindowBits, kDirZipMemLevel, Z_DEFAULT_STRATEGY);
}

} // namespace

// ---- Listener ----------------------------------------------------------------

CDirZipJobSignalListener::CDirZipJobSignalListener(CDirZipJob *job)
    : m_Job(job)
{
    // The listener is created inside run(), so a signal emitted on another thread is queued to the
    // job's thread and delivered only while exec() runs there. That is why m_Pending needs no
    // lock. Both signals share one slot because either kind of archive can supply the content.
    CSwitchBoard *hub = CSwitchBoard::instance();
    const bool connect_result
        = connect(hub, &CSwitchBoard::versionArchivedChanged, this, &CDirZipJobSignalListener::onVersionArchivedChanged)
        && connect(hub, &CSwitchBoard::versionOfflineArchivedChanged, this,
                   &CDirZipJobSignalListener::onVersionArchivedChanged);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CDirZipJobSignalListener::~CDirZipJobSignalListener() = default;

void CDirZipJobSignalListener::onVersionArchivedChanged(CDBVersion version)
{
    m_Job->onVersionAvailable(version);
}

// ---- Job ---------------------------------------------------------------------

CDirZipJob::CDirZipJob(const CDBFile &folder, bool recursive)
    : m_Folder(folder)
{
    CSpaceManager *manager = sSpaceManager();
    if (manager)
        m_Space = KM_GET_SPACE(manager, folder.getSpaceID(), CSpace::LK_None);
    if (m_Space)
        m_SpaceName = m_Space->getSpaceName();

    CArchiveManager *archive = sArchiveManager();
    const CPath folderPath = archive ? archive->getLocalExportDataFolder(true) : CPath();
    // Returning here leaves m_Zip null, which makes run() return at once, while m_Error already
    // makes isFinished() true. No lock is needed for m_Error, as the thread has not been started
    // yet.
    if (folderPath.isEmpty() || !QFileInfo(folderPath.absolutePathAndName()).isDir()) {
        KM_ERROR << "Failed to create archive file. Path:" << folderPath;
        m_Error = dirZipTr("Failed to create archive file");
        return;
    }
    m_ArchivePath = folderPath;
    m_ArchivePath.append(CPath(QString::fromLatin1(CGlobalIDGenerator::instance()->createGlobalID())));
    const QString archiveText = m_ArchivePath.absolutePathAndName();
    if (QFileInfo::exists(archiveText) && !QFile::remove(archiveText)) {
        KM_CRITICAL << "Failed to remove existing archive file. Path:" << m_ArchivePath;
        m_Error = dirZipTr("Failed to clean up existing archive file");
        return;
    }
    m_Device.reset(new CEncryptedFile(m_ArchivePath));
    // Under the local key while local encryption is on, plain otherwise.
    m_Device->setCryptMode(m_Device->isEncrypted(nullptr) ? CEncryptedFile::CM_EncryptNewFiles
                                                          : CEncryptedFile::CM_NeverEncrypt);
    m_Zip.reset(new QuaZip(m_Device.data()));

    // The listing path ends in a slash: "Docs" in "/" gives "/Docs/". The root is already named
    // "/" and is taken as it is, since appending to it would double the slash.
    const QString path = folder.getName() == QLatin1String("/")
        ? QStringLiteral("/")
        : folder.getPath() + folder.getName() + QStringLiteral("/");
    // Trashed and conflicting entries stay out of the archive. Without recursion folders are
    // excluded too, so no empty folder entries appear for subfolders whose content is not listed.
    CDBFileFlag::Flags forbidden = CDBFileFlag::Trashed | CDBFileFlag::VersionConflict | CDBFileFlag::NameConflict;
    if (!recursive)
        forbidden |= CDBFileFlag::Directory;
    const QString filter = CDBFileFlag().getFlagFilter(CDBFileFlag::Flags(), forbidden, false);
    m_Files = CGuiItemCache::instance()->listAllEntries(
        {folder.getSpaceID()}, path, QString(), filter, CDBFile::FilterCondition(0), recursive, false);
    // An empty listing counts as finished from the start, with 0 of 0 files handled, so the error
    // text is what tells the caller that there was nothing to do.
    if (m_Files.isEmpty())
        m_Error = dirZipTr("Nothing to zip");

    // Direct: aboutToQuit comes after the event loop has ended, so a queued
    // call would never run and the archive would stay; the deferred delete
    // that dispose() posts is still carried out then.
    const bool connect_result = connect(qApp, &QCoreApplication::aboutToQuit, this, &CDirZipJob::dispose,
                                        Qt::DirectConnection);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CDirZipJob::~CDirZipJob()
{
    // Also a thread that has ended is waited for: only that orders what it
    // wrote (the archive's device, the listener) before the reads below.
    if (!interruptAndWait())
        kmPrintAssert("!isRunning()", __FILE__, __LINE__, nullptr);
    if (m_Listener) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        delete m_Listener;
        m_Listener = nullptr;
    }
    // Once the device is released, removeArchive() skips its own close and only deletes the file.
    m_Zip.reset();
    m_Device.reset();
    removeArchive();
}

void CDirZipJob::removeArchive()
{
    // run() gets here with the device still held and perhaps open, so it is closed before the file
    // is deleted; some platforms refuse to delete an open file.
    if (m_Device && m_Device->isOpen())
        m_Device->close();
    const QString path = m_ArchivePath.absolutePathAndName();
    if (m_ArchivePath.isEmpty() || !QFileInfo::exists(path))
        return;
    if (!QFile::remove(path))
        KM_WARNING << "Failed to remove archive file. Path:" << m_ArchivePath;
}

void CDirZipJob::startThread()
{
    start(QThread::HighestPriority);
}

bool CDirZipJob::interruptAndWait(int waitMs)
{
    if (isRunning()) {
        // Both calls are needed: the interruption request is what mayContinue() sees while files
        // are being written, and quit() ends the event loop of a thread that is waiting for
        // pending content.
        requestInterruption();
        quit();
    }
    // Waited for even when it no longer runs: isRunning() turns false while
    // the thread still finishes (its finished signal, its loop's clean-up),
    // and only the wait is the end that orders the thread's writes before
    // the caller's next step. A thread that ended or never started returns
    // at once.
    if (wait(waitMs))
        return true;
    KM_WARNING << "Failed to stop zip job in time. Archive:" << m_ArchivePath;
    return false;
}

void CDirZipJob::dispose()
{
    // May run twice, for example on a cancel followed by aboutToQuit. A repeated deleteLater()
    // does no harm, and the unique connection below is not made a second time.
    if (interruptAndWait()) {
        deleteLater();
        return;
    }
    // Still running: gone once its thread has ended.
    connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
}

void CDirZipJob::setBeforeCloseHookForTesting(std::function<void()> hook)
{
    std::function<void()> previous;
    {
        const std::lock_guard<std::mutex> lock(g_DirZipBeforeCloseHookMutex);
        previous.swap(g_DirZipBeforeCloseHook);
        g_DirZipBeforeCloseHook = std::move(hook);
    }
    // The old hook's captures go away outside the lock.
    previous = nullptr;
}

// Meant for the job's thread: inside run() isRunning() is true, so the interruption request alone
// decides. The copy routines receive this as their keepGoing callback.
bool CDirZipJob::mayContinue() const
{
    return isRunning() && !isInterruptionRequested();
}

// An error also stops further work: isFinished() turns true, so addFileToArchive() skips the files
// that follow. A later error replaces an earlier one.
void CDirZipJob::setError(const QString &error)
{
    QMutexLocker locker(&m_Mutex);
    m_Error = error;
}

void CDirZipJob::setStatus(const QString &status)
{
    QMutexLocker locker(&m_Mutex);
    m_Status = status;
}

// Counts entries dealt with, not entries written: folders and failed files count too, pending
// files do not.
void CDirZipJob::countHandled()
{
    QMutexLocker locker(&m_Mutex);
    ++m_Handled;
}

// `error` is written only when there is one, so the caller should pass in an empty string.
// "isDone" looks at the count alone: with 3 of 5 files handled and an error set it is false,
// although isFinished() is true.
QVariantMap CDirZipJob::getProgress(QString &error) const
{
    QMutexLocker locker(&m_Mutex);
    QVariantMap progress;
    progress.insert(QStringLiteral("totalFiles"), m_Files.size());
    progress.insert(QStringLiteral("filesZipped"), m_Handled);
    progress.insert(QStringLiteral("status"), m_Status);
    progress.insert(QStringLiteral("isDone"), m_Handled >= m_Files.size());
    if (!m_Error.isEmpty())
        error = m_Error;
    return progress;
}

bool CDirZipJob::isFinished() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Handled >= m_Files.size() || !m_Error.isEmpty();
}

bool CDirZipJob::isClosed() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Closed;
}

bool CDirZipJob::isContentUnavailable() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Unavailable;
}

void CDirZipJob::setContentUnavailable()
{
    // Flag and text change under one lock, so a reader that sees the flag also finds the text.
    // Calling setError() here would lock the non-recursive mutex twice.
    QMutexLocker locker(&m_Mutex);
    m_Unavailable = true;
    m_Error = dirZipTr("The file is not available on this agent");
}

bool CDirZipJob::waitsForUnfetchable(const QList<unsigned int> &versionIDs) const
{
    // Without a Space nothing is assumed to fetch, and the versions' own flags decide.
    if (m_Space && m_Space->willFetchPinnedVersions())
        return false;
    CGuiItemCache *cache = CGuiItemCache::instance();
    for (const unsigned int id : versionIDs) {
        const CDBVersion version = cache->getVersion(id, true);
        const CDBVersionFlag::Flags flags = version.getFlags();
        // A version that cannot be read fails its own file later.
        if (version.getID() == 0 || flags.testFlag(CDBVersionFlag::OfflineArchived)
            || flags.testFlag(CDBVersionFlag::Archived))
            continue;
        KM_INFO << "Refused a zip job that waits for a content nothing on this agent will fetch. Space:"
                << m_Folder.getSpaceID() << "Version:" << id;
        return true;
    }
    return false;
}

QString CDirZipJob::getFolderName() const
{
    // An empty path marks the Space's root, so the Space's name stands in for the folder's.
    return m_Folder.getPath().isEmpty() ? m_SpaceName : m_Folder.getName();
}

void CDirZipJob::run()
{
    if (!m_Zip)
        return;
    setStatus(dirZipTr("Preparing files"));
    // Zip64 allows sizes beyond 4 GiB and more than 65535 entries. Without data descriptors, sizes
    // and checksum go into each entry's local header once its data is written, so the device must
    // be able to seek back.
    m_Zip->setZip64Enabled(true);
    m_Zip->setDataDescriptorWritingEnabled(false);
    if (!m_Zip->open(QuaZip::mdCreate)) {
        KM_CRITICAL << "Failed to create archive" << (m_ArchivePath.absolutePathAndName() + QStringLiteral(":"))
                    << m_Zip->getZipError();
        setError(dirZipTr("Internal Error creating zip file"));
        removeArchive();
        CDBConnection::release();
        return;
    }

    CGuiItemCache *cache = CGuiItemCache::instance();
    QMap<unsigned int, unsigned int> chosen;
    for (const CDBFile &file : qAsConst(m_Files)) {
        if (file.getFlags().testFlag(CDBFileFlag::Directory))
            continue;
        // The version in the file system wins, then the current one, then the most recent one:
        // with 0 in the file system and 17 as current, 17 is taken. The choice is made once and
        // kept in the map, so the refusal check, the pins and the writing all use the same
        // version. 0 means that none was found.
        unsigned int id = file.getCurrentVersionIDInFS();
        if (id == 0)
            id = file.getCurrentVersionID();
        if (id == 0)
            id = cache->getRecentVersion(file, true).getID();
        chosen.insert(file.getID(), id);
    }
    QList<unsigned int> pinned;
    // Iterating a QMap yields its values, here the version IDs. Each nonzero ID is taken once, and
    // the same list serves for pinning and unpinning.
    for (const unsigned int id : chosen) {
        if (id != 0 && !pinned.contains(id))
            pinned << id;
    }
    COfflineArchiveManager *offline = sOfflineArchiveManager();
    // A content that nothing will fetch would be waited for forever.
    const bool unavailable = waitsForUnfetchable(pinned);
    if (unavailable)
        setContentUnavailable();
    bool ok = !unavailable;
    // A job made up of folders alone has nothing to pin and goes on with ok still true. A missing
    // offline manager counts as a failed pin.
    if (ok && !pinned.isEmpty()) {
        ok = offline && offline->setVersionsTemporaryPinned(pinned, CDBVersionFlag::TPH_Api, true, true);
        if (!ok)
            setError(dirZipTr("Internal Error creating zip file"));
    }
    if (ok) {
        // Connected before the loop reads the versions' flags, so content that arrives between
        // that look and exec() is waiting as a queued signal instead of being missed.
        m_Listener = new CDirZipJobSignalListener(this);
        for (const CDBFile &file : qAsConst(m_Files)) {
            if (file.getFlags().testFlag(CDBFileFlag::Directory)) {
                addFileToArchive(file, CDBVersion());
                continue;
            }
            const CDBVersion version = cache->getVersion(chosen.value(file.getID()), true);
            if (version.getID() == 0) {
                // No version to take the content from: a failure of this file.
                KM_CRITICAL << "Failed to write to zip file. Name:" << file.getName() << "Reason: no version";
                setError(dirZipTr("Failed to add file %1 to archive").arg(file.getName()));
                // This file never reaches addFileToArchive(), so it has to be counted here.
                countHandled();
                continue;
            }
            addFileToArchive(file, version);
        }
        // With nothing pending, no arrival would ever call quit(), so the loop must not be
        // entered. After an interruption the archive is closed without waiting.
        if (!m_Pending.isEmpty() && !isInterruptionRequested())
            exec();
        dirZipRunBeforeCloseHook();
    }
    m_Zip->close();
    // QuaZip closes the device through QIODevice: a failed write-back of the
    // last block shows only in closeFailed().
    const bool deviceClosed = m_Device->isOpen() ? m_Device->closeChecked() : !m_Device->closeFailed();
    if (unavailable) {
        // Nothing to serve: the refusal is the answer.
        removeArchive();
    } else if (m_Zip->getZipError() != 0 || !deviceClosed) {
        KM_CRITICAL << "Failed to close archive. Path:" << m_ArchivePath << "Reason: zip error"
                    << m_Zip->getZipError() << m_Device->errorString();
        setError(dirZipTr("Internal Error creating zip file"));
        // A broken archive can never be served.
        removeArchive();
    }
    {
        // Set after a refusal or a failed close as well, when the archive has just been removed,
        // so callers must also look at the error. A failed open returned earlier and leaves this
        // false.
        QMutexLocker locker(&m_Mutex);
        m_Closed = true;
    }
    // Deleted on the thread it lives on, as Qt requires of a QObject; the job's destructor asserts
    // that it is gone.
    delete m_Listener;
    m_Listener = nullptr;
    // ok together with a non-empty list means that the pin call succeeded, so `offline` cannot be
    // null here and only pins that were set are taken back.
    if (ok && !pinned.isEmpty()) {
        const bool unpinned = offline->setVersionsTemporaryPinned(pinned, CDBVersionFlag::TPH_Api, false, true);
        if (!unpinned)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }
    CDBConnection::release();
}

// Reached from run() for each listed entry that is a folder or has a version, and from
// onVersionAvailable() for a late arrival. An entry is written or fails, and is counted either
// way, or it is parked uncounted in m_Pending. An interruption sets an error and counts nothing.
void CDirZipJob::addFileToArchive(const CDBFile &file, const CDBVersion &version)
{
    const bool isFolder = file.getFlags().testFlag(CDBFileFlag::Directory);
    if (!isFolder && version.getID() == 0) {
        kmPrintAssert("file.isDirectory() || !version.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (isFinished())
        return;
    // Names start at the folder's parent: for "Docs" in "/", the file "/Docs/a.txt" becomes
    // "Docs/a.txt". The root has no parent, so its entries are taken relative to "/" and get the
    // Space's name in front: in a Space "Team" the same file becomes "Team/Docs/a.txt".
    CPath relative = CPath(file.getPath() + file.getName()).relativeTo(CPath(m_Folder.getPath()));
    if (m_Folder.getPath().isEmpty())
        relative = CPath(file.getPath() + file.getName()).relativeTo(CPath(QStringLiteral("/")));
    QString entryName = relative.absolutePathAndName(isFolder, false);
    if (m_Folder.getPath().isEmpty())
        entryName = m_SpaceName + QStringLiteral("/") + entryName;
    QuaZipNewInfo info(entryName);
    // Folders come without a version and use their own creation time.
    info.dateTime = version.getID() != 0 ? version.getCreateTime() : file.getCreateTime();

    if (!mayContinue()) {
        setError(dirZipTr("Interrupted"));
        return;
    }
    const CDBVersionFlag::Flags flags = version.getFlags();
    if (isFolder || flags.testFlag(CDBVersionFlag::OfflineArchived) || flags.testFlag(CDBVersionFlag::Archived)) {
        setStatus(dirZipTr("Zipping file %1").arg(file.getPath() + file.getName()));
        QuaZipFile entry(m_Zip.data());
        bool written = false;
        const std::function<bool()> keepGoing = [this] { return mayContinue(); };
        if (isFolder) {
            written = dirZipOpenEntry(entry, info);
            entry.close();
            // The zip error is read after close(), because closing still flushes compressed data
            // and finishes the entry, and can fail even if everything before it went well. The
            // other two branches do the same.
            written = written && entry.getZipError() == 0;
        } else if (flags.testFlag(CDBVersionFlag::OfflineArchived)) {
            // Tested before Archived, so a version with both flags is read from its offline file.
            // A missing file leaves `written` false and is handled as a failure below.
            COfflineArchiveManager *offline = sOfflineArchiveManager();
            const CPath local = offline ? offline->getOfflineArchiveFile(
                                    version.getSpaceID(), version.getGlobalID(), file.getName(), false)
                                        : CPath();
            if (local.isEmpty() || !QFileInfo::exists(local.absolutePathAndName())) {
                kmPrintAssert("localFile.exists()", __FILE__, __LINE__, nullptr);
            } else {
                CEncryptedFile source(local);
                written = CZipper::writeFile(keepGoing, source, entry, info, QString());
                entry.close();
                written = written && entry.getZipError() == 0;
            }
        } else {
            const QSharedPointer<CVersionCache> versionCache = m_Space ? m_Space->getArchiveCache()
                                                                        : QSharedPointer<CVersionCache>();
            // Here the entry is opened first, because the cache copies into it as an open device;
            // CZipper::writeFile() is handed the entry unopened, together with its info.
            const bool opened = dirZipOpenEntry(entry, info);
            if (!opened)
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            written = opened && versionCache
                && versionCache->copyOutForExport(keepGoing, version.getResourceID(), version.getGlobalID(), &entry);
            entry.close();
            written = written && entry.getZipError() == 0;
        }
        if (!written) {
            KM_CRITICAL << "Failed to write to zip file. Name:" << entryName << "Reason: zip error"
                        << entry.getZipError();
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            setError(dirZipTr("Failed to add file %1 to archive").arg(file.getName()));
        }
        countHandled();
    } else {
        // Left uncounted, so m_Handled stays below the total and the job does not look finished
        // while this content is outstanding.
        m_Pending.append(version);
    }
    updateStatus();
}

void CDirZipJob::updateStatus()
{
    if (m_Pending.isEmpty()) {
        int handled = 0;
        {
            // The count is copied and the lock released before setStatus(), which takes the same
            // non-recursive mutex and would otherwise deadlock.
            QMutexLocker locker(&m_Mutex);
            handled = m_Handled;
        }
        setStatus(dirZipTr("%1 / %2 files zipped").arg(handled).arg(m_Files.size()));
        return;
    }
    const CDBFile first = CGuiItemCache::instance()->getFile(m_Pending.first().getFileID(), true);
    // The first pending file is named and the others are counted: with three pending, the text
    // names one file and %n becomes 2.
    if (m_Pending.size() == 1)
        setStatus(dirZipTr("Preparing %1").arg(first.getName()));
    else
        setStatus(dirZipTr("Preparing %1 and %n other file(s)", nullptr, m_Pending.size() - 1).arg(first.getName()));
}

void CDirZipJob::onVersionAvailable(const CDBVersion &version)
{
    const CDBVersionFlag::Flags flags = version.getFlags();
    // A change signal need not mean that the content is local now. Without this test,
    // addFileToArchive() would put the version straight back into m_Pending.
    if (!flags.testFlag(CDBVersionFlag::Archived) && !flags.testFlag(CDBVersionFlag::OfflineArchived))
        return;
    // Runs backwards because removeAt() shifts only the entries behind i, which have been visited
    // already.
    for (int i = m_Pending.size() - 1; i >= 0; --i) {
        if (m_Pending.at(i).getID() != version.getID())
            continue;
        // Removed before the file is added, so that the updateStatus() call at the end of
        // addFileToArchive() sees the shortened list.
        m_Pending.removeAt(i);
        const CDBFile file = CGuiItemCache::instance()->getFile(version.getFileID(), true);
        addFileToArchive(file, version);
        // Ends exec() once the last file is counted or an error is set; run() then goes on to
        // close the archive.
        if (isFinished())
            quit();
    }
}
