/*
 * The open and reveal methods meet in open(), which checks that the path exists, drops write
 * permission when asked, and then tries the URL helper, openDocument() or both. openDocument()
 * turns the URL into one detached process, using a launcher and a desktop name kept in
 * function-local statics. One non-recursive mutex guards both statics, so code that holds it must
 * not call anything that takes it again. The lock is held for the look-ups only and is released
 * before the process starts.
 */
#include "app/FileBrowser.h"

#include <QByteArray>
#include <QFileDevice>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "IniFile/IniFile.h"
#include "app/UrlHelper.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

namespace {

// The launcher program and its fixed arguments; the URL is appended as one
// more argument. Empty until one was found.
struct FileBrowserLauncher
{
    QString program;
    QStringList arguments;
};

// A function-local static is built at the first call, and the language makes that safe when
// several threads arrive together.
QMutex &fileBrowserMutex()
{
    static QMutex mutex;
    return mutex;
}

// Guarded by fileBrowserMutex():
FileBrowserLauncher &fileBrowserLauncher()
{
    static FileBrowserLauncher launcher;
    return launcher;
}

QByteArray &fileBrowserDesktop()
{
    static QByteArray desktop;
    return desktop;
}

// Goes from the most direct source to the weakest and stops at the first that answers. No path
// returns an empty array, which matters because detectDesktopEnvironment() reads empty as "not
// detected yet".
QByteArray fileBrowserDetectDesktop()
{
    const QByteArray current = qgetenv("XDG_CURRENT_DESKTOP");
    if (!current.isEmpty())
        return current.toUpper();
    if (!qgetenv("KDE_FULL_SESSION").isEmpty())
        return QByteArrayLiteral("KDE");
    if (!qgetenv("GNOME_DESKTOP_SESSION_ID").isEmpty())
        return QByteArrayLiteral("GNOME");

    // The variable may hold a bare name or a path without its suffix. For
    // "/usr/share/xsessions/gnome" the last slash is at index 20, so
    // "/usr/share/xsessions/gnome.desktop" is read first; if that gives no DesktopNames, the
    // session becomes "gnome" and the comparisons below decide.
    QByteArray session = qgetenv("DESKTOP_SESSION");
    const int slash = session.lastIndexOf('/');
    if (slash >= 0) {
        CIniFile desktopFile(true,
                             CPath(QString::fromLocal8Bit(session + QByteArrayLiteral(".desktop"))),
                             false, false);
        const QString names = desktopFile.getValue(QStringLiteral("Desktop Entry/DesktopNames"));
        if (!names.isEmpty())
            return names.toLocal8Bit();
        session = session.mid(slash + 1);
    }
    if (session == "gnome")
        return QByteArrayLiteral("GNOME");
    if (session == "xfce")
        return QByteArrayLiteral("XFCE");
    if (session == "kde")
        return QByteArrayLiteral("KDE");
    return QByteArrayLiteral("UNKNOWN");
}

// Finds a launcher for the desktop; leaves it empty when there is none.
void fileBrowserFindLauncher(FileBrowserLauncher &launcher, const QByteArray &desktop)
{
    // xdg-open wins on every desktop; the name matters only when it is not installed. The caller
    // must hold the mutex when it passes the shared launcher.
    launcher.program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    launcher.arguments.clear();
    if (!launcher.program.isEmpty())
        return;
    if (desktop == "KDE") {
        // With the argument below the command becomes "kfmclient exec <url>". The argument is
        // added only when the program was found, so an empty launcher has no arguments either.
        launcher.program = QStandardPaths::findExecutable(QStringLiteral("kfmclient"));
        if (!launcher.program.isEmpty())
            launcher.arguments << QStringLiteral("exec");
    } else if (desktop == "GNOME") {
        launcher.program = QStandardPaths::findExecutable(QStringLiteral("gnome-open"));
    }
}

} // namespace

// Starts the launcher detached with the URL as its one last argument. No
// shell sees the URL: a file name from another member may hold ; $( ) ' &.
bool CFileBrowser::launch(const QString &program, const QStringList &arguments)
{
    // Joined for the warning only. The process gets the list itself, so an argument that contains
    // spaces stays one argument.
    const QString command = (QStringList(program) + arguments).join(QLatin1Char(' '));
    // True means that the process was started; whether it then managed to open the URL is not
    // known here.
    if (QProcess::startDetached(program, arguments))
        return true;
    KM_WARNING << "Launch failed (" << command << ")";
    return false;
}

CFileBrowser::CFileBrowser(QObject *parent)
    : QObject(parent)
{
    initialize();
}

CFileBrowser::~CFileBrowser()
{
    finalize();
}

void CFileBrowser::initialize()
{
}

void CFileBrowser::finalize()
{
}

bool CFileBrowser::openFile(const CPath &pathAndName, bool readOnly)
{
    return open(pathAndName, QString(), readOnly, true);
}

bool CFileBrowser::openFileWithApplication(const CPath &pathAndName, const QString &application,
                                           bool readOnly)
{
    return open(pathAndName, application, readOnly, false);
}

// Folders and default opens go to the URL helper first. If the helper fails, a file still falls
// through to nativeOpen(), while a folder ends with false. With useDefault false, a file skips the
// helper.
bool CFileBrowser::open(const CPath &pathAndName, const QString &application, bool readOnly,
                        bool useDefault)
{
    KM_ASSERT_RETURN(!pathAndName.isEmpty(), false);
    const QFileInfo info(pathAndName.absolutePathAndName());
    if (!info.exists()) {
        KM_CRITICAL << pathAndName << " does not exist";
        return false;
    }
    const bool isDir = info.isDir();
    // Clears the write bits on disk, for example 0664 becomes 0444, and nothing in this class
    // restores them. Folders are left out, because without write permission no entry could be
    // added to or removed from them. A failure is only logged and the file is opened all the same.
    if (!isDir && readOnly) {
        CFile file(pathAndName);
        const QFileDevice::Permissions writable = QFileDevice::WriteOwner | QFileDevice::WriteUser
            | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        if (!file.setPermissions(file.permissions() & ~writable)) {
            KM_CRITICAL << "failed to set file readonly:" << pathAndName;
        }
    }
    if (isDir || (application.isEmpty() && useDefault)) {
        CUrlHelper helper;
        if (helper.openUrl(QUrl::fromLocalFile(pathAndName.absolutePathAndName())))
            return true;
    }
    if (isDir)
        return false;
    return nativeOpen(pathAndName, application, readOnly);
}

bool CFileBrowser::revealInFileSystem(const CPath &pathAndName)
{
    KM_ASSERT_RETURN(!pathAndName.isEmpty(), false);
    const QFileInfo info(pathAndName.absolutePathAndName());
    if (!info.exists()) {
        KM_CRITICAL << pathAndName << " does not exist";
        return false;
    }
    // A folder is shown itself, a file through its parent. Either way open() gets a folder and
    // readOnly false, so no permissions change.
    const CPath folder = info.isDir() ? pathAndName : pathAndName.parent();
    return open(folder, QString(), false, true);
}

// Slot form of revealInFileSystem(): the result is dropped, so a failure shows only in the log.
void CFileBrowser::showInFileSystem(const QString &pathAndName)
{
    revealInFileSystem(CPath(pathAndName));
}

bool CFileBrowser::nativeOpen(const CPath &pathAndName, const QString &, bool)
{
    KM_ASSERT_RETURN(!pathAndName.isEmpty(), false);
    return openDocument(QUrl::fromLocalFile(pathAndName.absolutePathAndName()));
}

bool CFileBrowser::nativeShow(const CPath &)
{
    return false;
}

// Takes the mutex itself, so it must be called without it. The returned copy is made before the
// lock is released.
QByteArray CFileBrowser::detectDesktopEnvironment()
{
    QMutexLocker lock(&fileBrowserMutex());
    QByteArray &desktop = fileBrowserDesktop();
    if (desktop.isEmpty())
        desktop = fileBrowserDetectDesktop();
    return desktop;
}

// Both values must go: openDocument() asks for the desktop only while the launcher is empty, so a
// launcher left in place would hide a changed environment.
void CFileBrowser::resetForTesting()
{
    QMutexLocker lock(&fileBrowserMutex());
    fileBrowserDesktop().clear();
    fileBrowserLauncher() = FileBrowserLauncher();
}

bool openDocument(const QUrl &url)
{
    // Works on a private copy, so the URL appended below never reaches the shared argument list
    // and the launch needs no lock.
    FileBrowserLauncher launcher;
    {
        QMutexLocker lock(&fileBrowserMutex());
        launcher = fileBrowserLauncher();
    }
    if (launcher.program.isEmpty()) {
        // Called between the two locked sections, because it locks the same mutex and would
        // deadlock inside either of them.
        const QByteArray desktop = CFileBrowser::detectDesktopEnvironment();
        QMutexLocker lock(&fileBrowserMutex());
        FileBrowserLauncher &shared = fileBrowserLauncher();
        // Checked again, since another thread may have found the launcher while the mutex was
        // free.
        if (shared.program.isEmpty())
            fileBrowserFindLauncher(shared, desktop);
        launcher = shared;
    }
    if (launcher.program.isEmpty()) {
        KM_WARNING << "Unable to detect a launcher for '" << url.toString() << "'";
        return false;
    }
    return CFileBrowser::launch(launcher.program,
                                launcher.arguments
                                    << QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded)));
}
