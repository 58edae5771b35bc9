#pragma once

// The offline cache: files kept available for Spaces that are not synced to
// the file system.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "misc/Path.h"

class CDBVersion;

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
    // Clears the temporary pin of every version in the database, under the
    // database lock; false (asserted) when the rows kept them.
    // PENDING(sync): the pin holders in memory; nothing is pinned there yet
    bool resetVersionsTemporaryPinned();

    // ---- Offline copies (OfflineArchiveManager_Files.cpp) -------------------
    // PENDING(sync): the offline-available flags, totals and pins; only the copies' paths, reading and renaming
    // Layout: <offline cache>/<SPACE GLOBAL ID>/<first two of VERSION ID>/<VERSION ID>/<file name>.

    // The version's folder joined with the name; empty for an unknown
    // Space, an empty version global ID or a name that is no plain name.
    // With create the version's folder is made.
    CPath getOfflineArchiveFile(quint32 spaceID, const QByteArray &versionGlobalID,
        const QString &fileName, bool create) const;
    // Copies an OfflineArchived version's copy to target (decrypted, made
    // encrypted when target lies in an encrypted area); false otherwise.
    virtual bool copyFromOfflineArchive(CDBVersion &version, const QString &fileName, const CPath &target);
    // After a rename: renames the copies of the file's offline versions.
    virtual bool moveOfflineArchived(quint32 fileID, const QString &oldName, const QString &newName);

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static COfflineArchiveManager *setInstanceForTesting(COfflineArchiveManager *manager);
    // Makes moveOfflineArchived fail (with its [Critical] line) for a test.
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
