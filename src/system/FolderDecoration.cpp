/*
 * Sets, removes and tests a folder's custom icon in two forms, a KDE file inside the folder and a
 * GNOME attribute that outside tools read and write. Setting checks the configuration and the icon
 * file, then takes the old decoration off and writes the new one, KDE first. Both KDE steps begin
 * with the decoration test, so each may wait for the reading tool, while the writing tool is
 * started detached. Apart from the settings, which are read anew, the only shared state is an
 * atomic test hook.
 */
#include "system/FolderDecoration.h"

#include <atomic>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include "fs/Dir.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

const char kFolderDecorationAttribute[] = "metadata::custom-icon";
// gvfs-info may hang on a stalled network mount; the Space code waits no longer.
const int kFolderDecorationInfoTimeoutMs = 30000;

// Atomic, so that a test can swap the hook while another thread is about to start a tool; null
// means no hook.
std::atomic<CFolderDecoration::ToolStartHook> g_FolderDecorationToolStartHook {nullptr};

// The path of the tool about to be started, empty when it is not installed
// (then nothing is started). Looked up on PATH before every start: a missing
// tool would otherwise cost a fork whose child only fails its exec (and a
// child of a multi-threaded process that exits there can hang under the
// sanitizers).
QString folderDecorationToolToStart(const QString &name)
{
    const QString path = QStandardPaths::findExecutable(name);
    if (!path.isEmpty()) {
        // Loaded once into a local: a swap to null between the test and the call cannot lead to a
        // call through null.
        if (const CFolderDecoration::ToolStartHook hook = g_FolderDecorationToolStartHook.load())
            hook(path);
    }
    return path;
}

} // namespace

CFolderDecoration::ToolStartHook CFolderDecoration::setToolStartHookForTesting(ToolStartHook hook)
{
    return g_FolderDecorationToolStartHook.exchange(hook);
}

bool CFolderDecoration::isEnabled()
{
    // Without a settings object decoration counts as switched off.
    CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ENABLE_FOLDER_DECORATION);
}

CPath CFolderDecoration::getIconPath(_DecorationType_ type)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CPath();
    switch (type) {
    case DT_Space:
        return settings->getLinuxFolderIconPath();
    case DT_ReadOnlySpace:
        return settings->getLinuxFolderReadOnlyIconPath();
    // Archived Spaces share the Meta icon.
    case DT_ArchivedSpace:
    case DT_Meta:
        return settings->getLinuxFolderMetaIconPath();
    case DT_SpacesFolder:
        return settings->getDefaultSpacesIconPath();
    }
    // Reached only by a value outside the enum; setDecoration takes the empty path as a failure.
    return CPath();
}

CPath CFolderDecoration::kdeFilePath(const CPath &folder)
{
    return CPath(folder).append(CPath(QStringLiteral(".directory")));
}

bool CFolderDecoration::setDecoration(const CPath &folder, _DecorationType_ type)
{
    // Switched off counts as success, and a decoration already there stays as it is.
    if (!isEnabled())
        return true;
    const CPath icon = getIconPath(type);
    if (icon.isEmpty())
        return false;
    if (!QFileInfo::exists(icon.absolutePathAndName())) {
        KM_CRITICAL << "Space Icon does not exist -> cannot decorate";
        return false;
    }
    // Must come first: setKdeDecoration leaves a folder that still counts as decorated alone, so
    // the new icon would not be written.
    removeDecoration(folder);
    setKdeDecoration(folder, icon);
    return setGnomeDecoration(folder, icon);
}

// Does not ask isEnabled(), so a decoration can still be taken off after the setting was switched
// off.
bool CFolderDecoration::resetDecoration(const CPath &folder)
{
    if (!CDir(folder).exists())
        return true;
    return removeDecoration(folder);
}

bool CFolderDecoration::isDecorated(const CPath &folder, _DecorationType_)
{
    // A tool that cannot be started counts as no decoration.
    const QString program = folderDecorationToolToStart(QStringLiteral("gvfs-info"));
    if (program.isEmpty())
        return false;
    QProcess info;
    // Keeps the tool's error text out of the output searched below.
    info.setProcessChannelMode(QProcess::SeparateChannels);
    info.setStandardInputFile(QProcess::nullDevice());
    info.start(program,
               {QStringLiteral("-a"), QString::fromLatin1(kFolderDecorationAttribute),
                folder.absolutePathAndName()},
               QIODevice::ReadOnly);
    // Also false when the process failed to start; it is then NotRunning and there is nothing to
    // kill.
    if (!info.waitForFinished(kFolderDecorationInfoTimeoutMs)) {
        if (info.state() != QProcess::NotRunning) {
            info.kill();
            // Waits for the killed child to end, because a QProcess should not be destroyed while
            // its process runs.
            info.waitForFinished();
        }
        return false;
    }
    const QString output = QString::fromLocal8Bit(info.readAllStandardOutput()).simplified();
    // Output that does not name the attribute means that no icon is set. Empty output (blanks
    // alone become empty through simplified) decides nothing and leaves the answer to the KDE
    // file.
    if (!output.isEmpty() && !output.contains(QLatin1String(kFolderDecorationAttribute)))
        return false;
    return QFileInfo::exists(kdeFilePath(folder).absolutePathAndName());
}

bool CFolderDecoration::removeDecoration(const CPath &folder)
{
    // When the KDE file cannot be deleted, the GNOME attribute is left alone too and the caller
    // gets false.
    if (!resetKdeDecoration(folder))
        return false;
    return setGnomeDecoration(folder, CPath());
}

void CFolderDecoration::setKdeDecoration(const CPath &folder, const CPath &icon)
{
    if (isDecorated(folder, DT_Space)) {
        KM_LOG << "decorated: " << folder;
        return;
    }
    QFile file(kdeFilePath(folder).absolutePathAndName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_WARNING << "Failed to open file for writing: " << file.fileName() << file.errorString();
        return;
    }
    // For the icon /opt/a.png the file holds the line [Desktop Entry] and below it
    // Icon=/opt/a.png.
    const QByteArray content = QByteArrayLiteral("[Desktop Entry]\nIcon=")
        + icon.absolutePathAndName().toUtf8() + QByteArrayLiteral("\n");
    file.write(content);
    file.close();
}

bool CFolderDecoration::resetKdeDecoration(const CPath &folder)
{
    if (!isDecorated(folder, DT_Space))
        return true;
    const QString name = kdeFilePath(folder).absolutePathAndName();
    if (!QFile::remove(name)) {
        KM_WARNING << "failed to remove: " << name;
        return false;
    }
    return true;
}

bool CFolderDecoration::setGnomeDecoration(const CPath &folder, const CPath &icon)
{
    const QString url = icon.isEmpty()
        ? QString()
        : QUrl::fromLocalFile(icon.absolutePathAndName()).toString();
    // Not waited for: the attribute is a nicety, and a missing tool just leaves it unset.
    const QString program = folderDecorationToolToStart(QStringLiteral("gvfs-set-attribute"));
    if (program.isEmpty())
        return true;
    // The arguments go to the tool as a list without a shell, so blanks in the folder's path need
    // no quoting.
    QProcess::startDetached(program,
                            {folder.absolutePathAndName(),
                             QString::fromLatin1(kFolderDecorationAttribute), url});
    return true;
}
