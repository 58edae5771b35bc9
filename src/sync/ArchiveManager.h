#pragma once

// The version archive of all Spaces: packages, their clean-up and the caches.

#include <QtGlobal>

#include "misc/Path.h"

class CSpace;

// PENDING(sync): archive manager; only the requested clean-up (which cleans nothing and reports completion), the import and export data folders and their re-encryption
class CArchiveManager
{
    Q_DISABLE_COPY(CArchiveManager)

public:
    static CArchiveManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Starts a clean-up of the archive; its completion is announced through
    // the hub's userRequestedCleanupFinished(), queued.
    virtual void cleanupArchive(bool versions, bool caches, bool packages);

    // The local "importData" and "exportData" folders of the data folder;
    // with create a missing folder is made with its parents, and a folder
    // that cannot be made gives an empty path.
    CPath getLocalImportDataFolder(bool create) const;
    CPath getLocalExportDataFolder(bool create) const;

    // Encrypts or decrypts the package files of the version cache and the
    // import and export data folders.
    // PENDING(sync): the version cache's packages; only the import and export data folders are converted
    bool reencryptVersionCache(bool encrypt);
    static void setReencryptVersionCacheFailsForTesting(bool fails);

    // Removes a folder with its contents, never following a symbolic link
    // out of it; true when nothing is left at the path. `attempts` is the
    // caller's count of failed tries.
    // PENDING(sync): moving a folder that resists into the to-delete folder and renaming it after repeated attempts
    virtual bool getRidOfDirectory(const CPath &path, int attempts, bool flag);
    // Removes a file or a symbolic link (not what it points to).
    virtual bool getRidOfFile(const CPath &path);
    // The Space's cached version contents / offline archive, and the cache
    // prepared for a Space being restored.
    // PENDING(sync): the Space's version cache, offline archive and restore preparation; nothing is removed or prepared
    virtual bool deleteSpaceCache(CSpace *space);
    virtual bool deleteSpaceOfflineArchive(CSpace *space);
    virtual bool updateCacheForRestore(CSpace *space);

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CArchiveManager *setInstanceForTesting(CArchiveManager *manager);

protected:
    CArchiveManager() = default;
    virtual ~CArchiveManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CArchiveManagerSingleton : public CArchiveManager
{
public:
    CArchiveManagerSingleton() = default;
    ~CArchiveManagerSingleton() override = default;
};
