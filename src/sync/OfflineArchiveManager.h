#pragma once

// The offline cache: files kept available for Spaces that are not synced to
// the file system.

#include <QString>
#include <QtGlobal>

#include "misc/Path.h"

// PENDING(sync): offline-cache manager; only the cache folder and its re-encryption exist
class COfflineArchiveManager
{
    Q_DISABLE_COPY(COfflineArchiveManager)

public:
    static COfflineArchiveManager *instance();
    static bool exists();
    static bool isDestroyed();

    // The root of the offline cache, from the settings; not created here.
    CPath getLocalOfflineArchivePath() const;
    // Encrypts or decrypts every file of the offline cache; false when the
    // cache could not be walked.
    bool reencryptOfflineCache(bool encrypt);
    static void setReencryptOfflineCacheFailsForTesting(bool fails);

    // Renames the offline-cache entries of a file after a rename.
    // PENDING(sync): the offline cache's entries; until then nothing is cached, so nothing is renamed
    bool moveOfflineArchived(quint32 fileID, const QString &oldName, const QString &newName);
    static void setMoveOfflineArchivedFailsForTesting(bool fails);

protected:
    COfflineArchiveManager() = default;
    virtual ~COfflineArchiveManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class COfflineArchiveManagerSingleton : public COfflineArchiveManager
{
public:
    COfflineArchiveManagerSingleton() = default;
    ~COfflineArchiveManagerSingleton() override = default;
};
