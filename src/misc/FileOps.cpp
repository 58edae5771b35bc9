/*
 * Wraps Qt's file and folder calls so that a failed change or a failed open leaves a critical log
 * entry with its cause, while the caller gets just true or false. CPath arguments become absolute
 * path texts through fileOpsTextOf(). The changing calls set errno to 0 first and read it right
 * after a failure, which ties the logged cause to that call. Tests can make remove() and rename()
 * fail through a hook that is asked before the disk is touched.
 */
#include "misc/FileOps.h"

#include <cerrno>

#include <QDir>
#include <QFile>

#include "kernel/Logging.h"
#include "misc/Path.h"

namespace {
// Set only by tests; see CFileOps::setChangeFaultForTesting().
CFileOps::ChangeFault g_FileOpsChangeFault = nullptr;

QString fileOpsTextOf(const CPath &path)
{
    return path.absolutePathAndName(false, false);
}

// The cause of a failed call: the operating system's error when it set one,
// else the text Qt decided the failure with.
QString fileOpsFailureReason(const QFileDevice &file)
{
    // Callers must clear errno before the file operation, or an older error would be reported
    // here.
    const int code = errno;
    return code != 0 ? qt_error_string(code) : file.errorString();
}

// Runs one QDir call with errno cleared first, so that a failure logs the
// cause of this call and not an older one.
template<class Call>
bool fileOpsLogged(const CPath &path, Call call)
{
    errno = 0;
    if (call())
        return true;
    const QString error = qt_error_string(errno);
    KM_CRITICAL << error << path;
    return false;
}
} // namespace

void CFileOps::setChangeFaultForTesting(ChangeFault fault)
{
    g_FileOpsChangeFault = fault;
}

bool CFileOps::changeRefusedForTesting(ChangeStep step, const CPath &path)
{
    // Without a hook nothing is refused. A hook that returns true makes the caller log EACCES and
    // fail.
    return g_FileOpsChangeFault && g_FileOpsChangeFault(step, path);
}

bool CFileOps::exists(const CPath &path)
{
    return QFile::exists(fileOpsTextOf(path));
}

bool CFileOps::remove(const CPath &path)
{
    QFile file(fileOpsTextOf(path));
    errno = 0;
    if (changeRefusedForTesting(CS_Remove, CPath(file.fileName()))) {
        KM_CRITICAL << qt_error_string(EACCES) << file.fileName();
        return false;
    }
    if (file.remove())
        return true;
    // Fetched before the log statement, whose own work could overwrite errno.
    const QString reason = fileOpsFailureReason(file);
    KM_CRITICAL << reason << file.fileName();
    return false;
}

bool CFileOps::rename(const CPath &source, const CPath &target)
{
    QFile file(fileOpsTextOf(source));
    errno = 0;
    if (changeRefusedForTesting(CS_Rename, CPath(file.fileName()))) {
        KM_CRITICAL << qt_error_string(EACCES) << file.fileName() << target;
        return false;
    }
    // QFile::rename() does not overwrite: an existing target makes it fail, and Qt's own error
    // text then serves as the cause if errno is still 0.
    if (file.rename(fileOpsTextOf(target)))
        return true;
    const QString reason = fileOpsFailureReason(file);
    KM_CRITICAL << reason << file.fileName() << target;
    return false;
}

bool CFileOps::readFile(QFile &file, QByteArray &data)
{
    // The file must come in closed, since opening an open QFile fails. On failure the data
    // argument keeps its old content.
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open file for reading:" << file.fileName()
                    << ", ERROR:" << int(file.error()) << "-" << file.errorString();
        return false;
    }
    data = file.readAll();
    file.close();
    return true;
}

bool CFileOps::readFile(const CPath &path, QByteArray &data)
{
    QFile file(fileOpsTextOf(path));
    return readFile(file, data);
}

bool CFileOps::mkdir(const CPath &folder)
{
    // An existing folder counts as a failure here and is logged; forcePath() is the call that
    // accepts one.
    return fileOpsLogged(folder, [&] { return QDir().mkdir(fileOpsTextOf(folder)); });
}

bool CFileOps::mkpath(const CPath &folder)
{
    return fileOpsLogged(folder, [&] { return QDir().mkpath(fileOpsTextOf(folder)); });
}

bool CFileOps::forcePath(const CPath &folder)
{
    if (QDir().exists(fileOpsTextOf(folder)))
        return true;
    return mkpath(folder);
}

QFileDevice::Permissions CFileOps::mirrorOwnerBits(QFileDevice::Permissions permissions)
{
    // Owner, group and other bits kept; the user bits copied from the owner's.
    constexpr int withoutUserBits = 0x7077;
    const int value = int(permissions);
    // Each hex digit holds one group of rights, with owner at 0x7000 and user at 0x0700, so a
    // shift by 4 moves owner to user. 0x6044 becomes 0x6644, and 0x4744 becomes 0x4444 because the
    // user bits passed in are dropped.
    return QFileDevice::Permissions((value & withoutUserBits) | ((value >> 4) & 0x700));
}

bool CFileOps::setPermissions(QFile &file, QFileDevice::Permissions permissions)
{
    const QFileDevice::Permissions written = mirrorOwnerBits(permissions);
    errno = 0;
    if (file.setPermissions(written))
        return true;
    const QString reason = fileOpsFailureReason(file);
    // Logs the adjusted permissions, the ones really asked of the system, not the caller's value.
    KM_CRITICAL << reason << file.fileName() << written;
    return false;
}
