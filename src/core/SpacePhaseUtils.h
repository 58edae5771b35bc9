#pragma once

#include <QSharedPointer>
#include <QString>

#include "core/SpaceRef.h"

class CPath;

// What the folder operations ask of the file system to find free names. The
// default asks the real one; a test hands in its own to play a volume that
// compares names without letter case. Any thread.
class CSpaceFolderProbe
{
    Q_DISABLE_COPY(CSpaceFolderProbe)

public:
    CSpaceFolderProbe() = default;
    virtual ~CSpaceFolderProbe() = default;

    // Something (file, folder or link) answers to the path.
    virtual bool exists(const CPath &path) const;
    // An entry with exactly this letter case exists.
    virtual bool existsCaseSensitive(const CPath &path) const;
    // A folder without any entry (hidden and system ones included).
    virtual bool isEmptyFolder(const CPath &path) const;
    // Removes an empty folder (never recursive).
    virtual bool removeEmptyFolder(const CPath &path) const;
};

// The file-system work the phases do on a Space's folders: the Spaces parent
// folder and a Space folder with their decorations, free folder names, moving
// a Space folder aside as a backup, deleting it, removing a Space's transfer,
// snapshot and cache folders, and disconnecting a folder from the desktop.
// Stateless; called by the phase task, Space initialisation, creation and
// restoring, and the start-up controller, on their threads. Every folder
// operation succeeds without doing anything where sync to the file system is
// not supported, except the transfer, snapshot and cache removals.
//
// Names it produces, for the folder "Work" and the file "report.tar.gz":
//   makeDirectoryUnique(Work, "backup")  Work_backup, Work_backup_2, Work_backup_3 ...
//   findNonExistingPath(Work)            Work, Work_2, Work_3 ...
//   renameFileToBackup(report.tar.gz)    report_copy_2.tar.gz, report_copy_3.tar.gz ...
class CSpacePhaseUtils
{
public:
    // The Spaces folder (empty path) or `path`, created with its parents and
    // decorated.
    static bool createSpaceParentFolder(const CPath &path);
    static bool createSpaceFolder(const CPath &path, CSpaceEnums::Phase phase, CSpaceEnums::Mode mode);

    static CPath makeDirectoryUnique(const CPath &target, QString suffix);
    // With `removeEmptyDir` an empty folder that answers to a candidate only
    // in another letter case is removed and the candidate taken.
    static CPath findNonExistingPath(const CPath &path, bool removeEmptyDir);

    // `backupPath` is set only on success.
    static bool renameFolderToBackup(const CPath &source, const CPath &target, CPath &backupPath);
    static bool renameFileToBackup(const CPath &path, CPath &backupPath);
    static bool moveToBackup(QSharedPointer<CSpace> space, CPath &backupPath);
    // Moves the Space folder aside and stores where it went; a failure is
    // shown to the user as one activity entry.
    static bool backupSpaceInFS(QSharedPointer<CSpace> space);

    // Removes the Space folder (the previous root while a move is pending).
    static bool deleteSpaceInFS(QSharedPointer<CSpace> space, bool keepBackupRoot);
    static bool deleteTransferFolders(QSharedPointer<CSpace> space);
    static bool deleteSnapshotFolder(QSharedPointer<CSpace> space);
    static bool deleteCache(QSharedPointer<CSpace> space);
    static bool deleteOfflineCache(QSharedPointer<CSpace> space);
    static bool updateCacheForRestore(QSharedPointer<CSpace> space);

    // Removes the decoration and, for a folder outside the Spaces folder, its
    // link in the Spaces folder. Always true.
    static bool disconnectSpaceFolder(const CPath &folder);
    // The phases in which a Space holds its folder: no new Space may take
    // its name, and its folder may be connected (decorated, linked).
    static bool isFolderHoldingPhase(CSpaceEnums::Phase phase);
    static void resetFolderDecoration(const CPath &folder);
    // Removes the entry only when it is a symbolic link.
    static bool deleteShellLink(const CPath &path);
    // No desktop shortcut exists on this platform.
    static void updateFavoritesShortcut(const CPath &folder);

    // Test seams. A replacement for disconnectSpaceFolder (null restores
    // it); a probe of a volume of the test's making (null restores the real
    // one; the caller keeps ownership).
    using DisconnectFunction = bool (*)(const CPath &folder);
    static void setDisconnectSpaceFolderForTesting(DisconnectFunction function);
    static void setFolderProbeForTesting(const CSpaceFolderProbe *probe);
};
