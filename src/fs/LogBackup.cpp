/*
 * Gathers logs and crash reports into one folder, packs them into zip archives and keeps those
 * archives within a size budget. saveAndBackupLogs() drives the whole: it merges older folders,
 * calls collectCrashDumps() and collectShellExtLogs(), archives the plain logs and ends with
 * removeOldBackups(), so that the archives just made count against the budget. backupLog() is the
 * separate path for a single file. Both are reached through a CLogBackupArchiver, registered with
 * ILogArchiver during static initialisation. The crash folder override is shared by all objects
 * and guarded by a mutex.
 */
#include "fs/LogBackup.h"

#include <algorithm>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include "cryptography/Zipper.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/ApplicationState.h"
#include "kernel/LogArchiver.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "system/ShellExtUTIL.h"

namespace {

QMutex &logBackupCrashFolderMutex()
{
    // A function-local static is built on first use, so it is ready even for a caller that runs
    // during static initialisation.
    static QMutex mutex;
    return mutex;
}

// Guarded by logBackupCrashFolderMutex(); empty for the system's folder.
CPath &logBackupCrashFolderOverride()
{
    static CPath folder;
    return folder;
}

CPath logBackupCrashFolder()
{
    QMutexLocker lock(&logBackupCrashFolderMutex());
    // A copy is taken while the lock is held; a reference would let the caller read the path while
    // another thread replaces it.
    const CPath folder = logBackupCrashFolderOverride();
    return folder.isEmpty() ? CPath(QStringLiteral("/var/crash")) : folder;
}

// The local time stamp in front of collected files and archives.
QString logBackupStamp()
{
    // Without an AP marker "hh" runs from 00 to 23, so an afternoon stamp differs from the
    // morning's.
    return QDateTime::fromMSecsSinceEpoch(CClock::instance()->currentMSecsSinceEpoch())
        .toLocalTime()
        .toString(QStringLiteral("yyyyMMdd_hhmmss"));
}

CPath logBackupIn(const CPath &folder, const QString &name)
{
    return CPath(folder).append(CPath(name));
}

// The folder's own files matching the patterns: no subfolders, no links.
bool logBackupList(const CPath &folder, const QStringList &patterns, QDir::Filters extra,
                   QList<CFileInfo> &files, qint64 &totalSize)
{
    // Needed only as an argument for iterate(): the filter asks for files alone.
    QList<CFileInfo> folders;
    CDirIterator iterator(folder, patterns, QDir::Files | QDir::NoSymLinks | extra);
    return iterator.iterate(folders, files, totalSize);
}

QList<CPath> logBackupPaths(const QList<CFileInfo> &files)
{
    QList<CPath> paths;
    for (const CFileInfo &file : files)
        paths << CPath(file.absoluteFilePath());
    return paths;
}

// A regular file of this user, judged without following a link: the shell
// extension's log lies at a fixed name in a folder other users can write.
bool logBackupIsOwnRegularFile(const QString &path)
{
    // lstat() describes a link itself, so a link fails S_ISREG. A missing file gives false as
    // well, which collectShellExtLogs() takes as nothing to collect.
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
        && info.st_uid == geteuid();
}

// Moves the shell extension's log without ever reading through a link: a
// rename moves a link itself, and across file systems only a descriptor
// opened without following links, on a regular file of this user, is copied.
bool logBackupMoveOwnFile(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::rename(source.constData(), target.constData()) == 0)
        return true;
    // Only a move between file systems can be made good by copying; any other error would stop the
    // copy too or must not be worked round.
    if (errno != EXDEV)
        return false;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
    // if the name belongs to a FIFO.
    const int in = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return false;
    struct stat info;
    // The check is made on the open descriptor, so it judges the very file that is read below,
    // even if the name has come to mean another one since.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        ::close(in);
        return false;
    }
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the copy readable by its
    // owner only.
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got == 0)
            break;
        // A signal interrupted the call before it read anything; trying again loses nothing.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        // write() may take less than it was offered: if it takes 40000 of 65536 bytes, the next
        // round offers the remaining 25536 from buffer + 40000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(out, buffer + done, size_t(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too, otherwise the loop could spin without progress.
            if (written <= 0) {
                ok = false;
                break;
            }
            done += written;
        }
        // The break above left only the inner loop.
        if (!ok)
            break;
    }
    ::close(in);
    // close() can be the first call to report a delayed write error, so its result counts before
    // the source is deleted.
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(target.constData());
        return false;
    }
    // False at this point means that the copy is complete but the source could not be removed, so
    // both files exist.
    return ::unlink(source.constData()) == 0;
}

QString logBackupExecutablePath()
{
    // applicationFilePath() needs an application object; without one, the link in /proc is
    // resolved instead.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// Logs may hold paths and names of the user's files: their folders are the
// owner's only, whatever the umask.
bool logBackupMakePrivateFolder(const CPath &folder)
{
    // mkpath() may create several levels, but only the last folder has its permissions narrowed.
    return CDir().mkpath(folder)
        && QFile::setPermissions(folder.absolutePathAndName(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

CLogBackup::CLogBackup()
    : m_Zipper(new CZipper(&CApplicationState::isRunning))
{
    m_Zipper->neverCrypt();
}

// Defined here because the header only forward-declares CZipper, and unique_ptr needs the complete
// type to delete it.
CLogBackup::~CLogBackup() = default;

void CLogBackup::setCrashReportFolderForTesting(const CPath &folder)
{
    QMutexLocker lock(&logBackupCrashFolderMutex());
    logBackupCrashFolderOverride() = folder;
}

// Failing to merge one of the two older folders is logged and the work goes on; from the crash
// reports onwards the first failure ends the call with false. crashReportCollected can be true
// even then, as it is set before the report is archived.
bool CLogBackup::saveAndBackupLogs(
    const CPath &previousFolder, const CPath &folder, bool &crashReportCollected)
{
    crashReportCollected = false;
    // A folder that already exists keeps the permissions it has.
    if (!QFileInfo(folder.absolutePathAndName()).isDir() && !logBackupMakePrivateFolder(folder)) {
        KM_CRITICAL << "failed to create backup log dir:" << folder;
        return false;
    }

    if (!previousFolder.isEmpty() && previousFolder != folder
        && QFileInfo(previousFolder.absolutePathAndName()).isDir()) {
        CDir previous(previousFolder);
        const bool copied = previous.copy(previousFolder, folder, false, true);
        // The old folder is removed only after a successful copy, so a failed copy leaves the logs
        // where they were.
        if (!copied || !previous.rmdir(previousFolder, true, false)) {
            KM_CRITICAL << "failed to move logs:" << previousFolder << " " << folder;
        }
    }

    if (CSettings *settings = CKernel::sSettings()) {
        const CPath oldBackups(settings->resolveAtVariables(QStringLiteral("@data_path/logsBackup/")));
        if (!oldBackups.isEmpty() && oldBackups != folder
            && QFileInfo(oldBackups.absolutePathAndName()).isDir()) {
            CDir old(oldBackups);
            const bool copied = old.copy(oldBackups, folder, false, true);
            if (!copied || !old.rmdir(oldBackups, true, false)) {
                KM_CRITICAL << "failed to move old backup logs:" << oldBackups;
            }
        }
    }

    if (!collectCrashDumps(folder, crashReportCollected)) {
        KM_CRITICAL << "failed to collect crashdumps";
        return false;
    }
    if (!collectShellExtLogs(folder)) {
        KM_CRITICAL << "failed to collect shell extension logs";
        return false;
    }

    // Listed only after the shell extension's logs were zipped and removed, so those do not count
    // towards the total.
    QList<CFileInfo> logs;
    qint64 total = 0;
    if (!logBackupList(folder, {QStringLiteral("*.log"), QStringLiteral("*.txt")}, QDir::NoFilter,
                       logs, total))
        return false;
    // The comparison is strict and the threshold is one byte below 30 MiB: a total of 31457280 is
    // the first that is archived.
    if (!logs.isEmpty() && total > kLogsArchiveThreshold) {
        const CPath archive = logBackupIn(folder, logBackupStamp() + QStringLiteral("_logs.zip"));
        if (!m_Zipper->zip(logBackupPaths(logs), archive, false, QString(), CPath())) {
            KM_CRITICAL << "failed to zip logs" << archive;
            return false;
        }
        // The plain logs go only after the archive was written. If one cannot be removed, the rest
        // stay and are listed again at the next call.
        for (const CFileInfo &log : logs) {
            if (!QFile::remove(log.absoluteFilePath())) {
                KM_CRITICAL << "failed to remove old log file" << CPath(log.absoluteFilePath());
                return false;
            }
        }
    }

    if (!removeOldBackups(folder)) {
        KM_CRITICAL << "failed to remove old backups";
        return false;
    }
    return true;
}

bool CLogBackup::backupLog(const CPath &file, const CPath &folder)
{
    if (!CFile::exists(file))
        return false;
    if (!QFileInfo(folder.absolutePathAndName()).isDir() && !logBackupMakePrivateFolder(folder)) {
        KM_CRITICAL << "failed to create backup log dir:" << folder;
        return false;
    }

    const QString baseName = file.baseName();
    CPath zipPath = logBackupIn(folder, baseName + QStringLiteral(".zip"));
    // Looks for the first free name: for the base name "app" it tries app.zip, then app_1.zip,
    // then app_2.zip, so an earlier archive is not overwritten.
    for (int i = 1; CFile::exists(zipPath); ++i)
        zipPath = logBackupIn(folder, QStringLiteral("%1_%2.zip").arg(baseName).arg(i));

    // The entry is stored under the file's own name, without folders.
    if (!m_Zipper->zip(file, zipPath, false, QString(), CPath())) {
        KM_CRITICAL << "failed to zip log:" << file << " " << zipPath;
        return false;
    }
    if (!QFile::remove(file.absolutePathAndName())) {
        KM_CRITICAL << "failed to remove file" << file;
    }
    return true;
}

bool CLogBackup::removeOldBackups(const CPath &folder)
{
    QList<CFileInfo> zips;
    qint64 ignored = 0;
    logBackupList(folder, {QStringLiteral("*.zip")}, QDir::Hidden | QDir::System, zips, ignored);
    // Newest first, because the loop below keeps from the front; the stable sort leaves archives
    // of equal time in listing order.
    std::stable_sort(zips.begin(), zips.end(), [](const CFileInfo &a, const CFileInfo &b) {
        return a.lastModified() > b.lastModified();
    });

    qint64 total = 0;
    for (const CFileInfo &zip : zips) {
        // Deleted archives stay in the sum, so after the first one over the budget all older ones
        // go too. With sizes of 20, 15 and 1 MiB the sums are 20, 35 and 36 MiB: the last two are
        // deleted, although 20 and 1 would fit into 29.
        total += zip.size();
        if (total <= kBackupsBudget)
            continue;
        if (!QFile::remove(zip.absoluteFilePath())) {
            KM_CRITICAL << "failed to delete old backup:" << CPath(zip.absoluteFilePath());
            return false;
        }
    }
    return true;
}

bool CLogBackup::collectCrashDumps(const CPath &folder, bool &found)
{
    found = false;
    QString program = logBackupExecutablePath();
    // The report is named after the program's full path with underscores for slashes: /usr/bin/app
    // run by user 1000 gives _usr_bin_app.1000.crash.
    program.replace(QLatin1Char('/'), QLatin1Char('_'));
    const CPath report = logBackupIn(
        logBackupCrashFolder(), QStringLiteral("%1.%2.crash").arg(program).arg(uint(getuid())));
    // No report is the normal case and a success; found stays false.
    if (!QFileInfo::exists(report.absolutePathAndName()))
        return true;
    found = true;

    const CPath archive = logBackupIn(folder, logBackupStamp() + QStringLiteral("_crashreport.zip"));
    if (!m_Zipper->zip(report, archive, false, QString(), CPath())) {
        KM_CRITICAL << "failed to zip crashreport" << archive;
        return false;
    }
    if (!QFile::remove(report.absolutePathAndName())) {
        KM_CRITICAL << "failed to remove old crash report" << report;
        return false;
    }
    return true;
}

bool CLogBackup::collectShellExtLogs(const CPath &folder)
{
    // The caller's buffer as the shell extension's conventions expect it.
    char buffer[4096] = {0};
    ShellExtUTIL::getLogPath(buffer, sizeof(buffer));
    const QString shellLog = QFile::decodeName(buffer);
    const QString stamp = logBackupStamp();
    if (logBackupIsOwnRegularFile(shellLog)) {
        // The suffix matters: the listing below finds the file by it, together with any left over
        // from an earlier call that failed.
        const CPath moved = logBackupIn(folder, stamp + QStringLiteral("_shellExt.log"));
        if (!logBackupMoveOwnFile(shellLog, moved.absolutePathAndName())) {
            KM_CRITICAL << "failed to rename shell ext log " << CPath(shellLog) << " to " << moved;
            return false;
        }
    }

    const CPath archive = logBackupIn(folder, QStringLiteral("shellExt_logs.zip"));
    const QFileInfo archiveInfo(archive.absolutePathAndName());
    // Checked before anything is added, so one more batch can carry the archive past the limit; it
    // is then moved aside at the next call.
    if (archiveInfo.exists() && archiveInfo.size() > kShellExtArchiveLimit) {
        // The new name still ends in .zip, so removeOldBackups() counts the file and can delete
        // it.
        const CPath aside = logBackupIn(folder, stamp + QStringLiteral("_shellExt_logs.zip"));
        if (!QFile::rename(archive.absolutePathAndName(), aside.absolutePathAndName())) {
            KM_CRITICAL << "failed to rename shell ext log " << archive << " to " << aside;
            return false;
        }
    }

    QList<CFileInfo> logs;
    qint64 ignored = 0;
    if (!logBackupList(folder, {QStringLiteral("*_shellExt.log")}, QDir::NoFilter, logs, ignored)
        || logs.isEmpty())
        return true;

    // Asked anew, since archiveInfo still describes the file from before the rename; after a
    // rename this is false and a new archive is begun.
    const bool append = QFileInfo::exists(archive.absolutePathAndName());
    if (!m_Zipper->zip(logBackupPaths(logs), archive, append, QString(), CPath())) {
        KM_CRITICAL << "failed to zip shellExt log: " << archive;
        return false;
    }
    for (const CFileInfo &log : logs) {
        if (!QFile::remove(log.absoluteFilePath())) {
            KM_CRITICAL << "failed to remove old log file" << CPath(log.absoluteFilePath());
            return false;
        }
    }
    return true;
}

namespace {
// The logger's way to its archives: a fresh keeper per call, on the calling
// thread, as the logger made one on its stack before.
class CLogBackupArchiver : public ILogArchiver
{
public:
    bool backupLog(const CPath &file, const CPath &folder) override
    {
        // Made anew for each call, so two logging threads do not share a CZipper.
        CLogBackup backup;
        return backup.backupLog(file, folder);
    }

    bool saveAndBackupLogs(
        const CPath &previousFolder, const CPath &folder, bool &crashReportCollected) override
    {
        CLogBackup backup;
        return backup.saveAndBackupLogs(previousFolder, folder, crashReportCollected);
    }
};

// Registered at load, before any thread logs. Never freed: the logger may
// still rotate while static objects are being destroyed at exit.
struct CLogBackupArchiverRegistrar
{
    CLogBackupArchiverRegistrar() { ILogArchiver::setArchiver(new CLogBackupArchiver); }
};
// Nothing refers to this object; its constructor does the registering.
const CLogBackupArchiverRegistrar g_LogBackupArchiverRegistrar;
} // namespace
