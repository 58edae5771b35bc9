/*
 * Deletes the folders of one Space in a fixed order: version cache and transfer folders first,
 * then the three roots, whose folder decoration is reset beforehand. wipeOutInFS() builds the list
 * and hands each entry to removeFolder(), which asks isProtectedFolder() before it touches the
 * disk and looks afterwards whether anything is left. A folder that cannot be removed makes the
 * result false without stopping the others; a task that may no longer run ends the loop early.
 */
#include "RegServerCom/WipeOutFSHelper.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

#include "core/Task.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/ArchiveManager.h"
#include "system/FolderDecoration.h"

namespace {

// The cleaned absolute text, and the same with links resolved (empty when
// nothing exists there).
QStringList wipeOutFSForms(const CPath &path)
{
    // The comparison below works on plain text, so `.`, `..` and doubled slashes must go first:
    // "/data/x/../a" becomes "/data/a".
    const QString text = QDir::cleanPath(path.absolutePathAndName());
    QStringList forms {text};
    const QString canonical = QFileInfo(text).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != text)
        forms.append(canonical);
    return forms;
}

// `inner` is `outer` or lies below it.
bool wipeOutFSAtOrBelow(const QString &inner, const QString &outer)
{
    // The root needs its own case: with the slash added below it would become "//", which no
    // cleaned path starts with.
    if (outer == QLatin1String("/"))
        return true;
    // The added slash keeps neighbours apart: "/data/ab" is not below "/data/a", but "/data/a/b"
    // is.
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

CWipeOutFSHelper::CWipeOutFSHelper(CTask *task, unsigned int spaceID, const QByteArray &globalSpaceID,
    const CPath &spaceRoot, const CPath &previousSpaceRoot, const CPath &backupSpaceRoot)
    : m_Task(task)
    , m_SpaceID(spaceID)
    , m_GlobalSpaceID(globalSpaceID)
    , m_SpaceRoot(spaceRoot)
    , m_PreviousSpaceRoot(previousSpaceRoot)
    , m_BackupSpaceRoot(backupSpaceRoot)
{
}

CWipeOutFSHelper::~CWipeOutFSHelper() = default;

bool CWipeOutFSHelper::isRunnable() const
{
    return !m_Task || m_Task->isRunnable(false, true);
}

bool CWipeOutFSHelper::isProtectedFolder(const CPath &folder)
{
    // A relative path would be taken from the working folder.
    if (folder.root().isEmpty())
        return true;
    QList<CPath> kept {CPath(QDir::homePath())};
    if (CSettings *settings = sSettings())
        kept << settings->getSettingAsCPath(CSetting::KAVRIMOND_HOME) << settings->getDataPath();
    // Both forms are tested, so a link that leads to a kept folder is protected as well.
    const QStringList targets = wipeOutFSForms(folder);
    for (const QString &target : targets) {
        if (target == QLatin1String("/"))
            return true;
        for (const CPath &other : qAsConst(kept)) {
            if (other.isEmpty())
                continue;
            for (const QString &form : wipeOutFSForms(other)) {
                // The kept folder is the inner one here. With the home folder "/home/u", the
                // target "/home" is protected because home lies below it, while "/home/u/space"
                // may be removed.
                if (wipeOutFSAtOrBelow(form, target))
                    return true;
            }
        }
    }
    return false;
}

bool CWipeOutFSHelper::removeFolder(const CPath &folder)
{
    if (folder.isEmpty())
        return true;
    if (isProtectedFolder(folder)) {
        KM_CRITICAL << "Left a protected folder in place during the wipe-out. Path:" << folder;
        return true;
    }
    CDir dir;
    // rmdir removes a link as a link and never descends into one.
    dir.rmdir(folder, true, true);
    // The disk decides, not the result of rmdir. exists() follows links, so a link whose target is
    // missing would look removed without the second test.
    const QFileInfo left(folder.absolutePathAndName());
    return !left.exists() && !left.isSymLink();
}

bool CWipeOutFSHelper::wipeOutInFS()
{
    if (m_SpaceID == 0) {
        kmPrintAssert("m_SpaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The global ID names the Space's own subfolder in the version cache. An empty one names no
    // subfolder, so the run is refused before anything is deleted.
    if (m_GlobalSpaceID.isEmpty()) {
        kmPrintAssert("!m_GlobalSpaceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isRunnable())
        return false;

    CSettings *settings = sSettings();
    CArchiveManager *archive = sArchiveManager();
    const CPath versionCacheRoot = archive ? archive->getVersionCacheFolder() : CPath();
    QList<CPath> folders;
    folders << (versionCacheRoot.isEmpty()
            ? CPath()
            : CPath(versionCacheRoot).append(CPath(QString::fromLatin1(m_GlobalSpaceID.toUpper()))))
            << (settings ? settings->getLocalTransferInFolder(m_SpaceID) : CPath())
            << (settings ? settings->getLocalTransferOutFolder(m_SpaceID) : CPath());
    // Folders that cannot be determined are entered as empty paths and keep their place, so this
    // is 3 and the roots are entries 3 to 5.
    const int firstRoot = folders.size();
    folders << m_SpaceRoot << m_PreviousSpaceRoot << m_BackupSpaceRoot;

    bool result = true;
    for (int i = 0; i < folders.size(); ++i) {
        // Folders removed so far stay removed. A repeated run can go through the whole list again,
        // because a missing folder counts as removed.
        if (!isRunnable())
            return false;
        const CPath &folder = folders.at(i);
        if (folder.isEmpty())
            continue;
        // The decoration lives in the folder: a link's target is not ours.
        if (i >= firstRoot && !QFileInfo(folder.absolutePathAndName()).isSymLink() && !isProtectedFolder(folder)
            && !CFolderDecoration::resetDecoration(folder))
            KM_WARNING << "Cannot remove folder decoration" << folder;
        if (!removeFolder(folder))
            result = false;
    }
    return result;
}
