#pragma once

// The offline cache: files kept available for Spaces that are not synced to
// the file system.

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QtGlobal>

#include "core/SpaceRef.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

// The offline cache: single versions' contents as ordinary files, one folder
// per version, for versions that must stay local (offline available, pinned
// while the API delivers them). A version whose content is there carries
// OfflineArchived. Its signals are relayed, queued, by the hub.
class COfflineArchiveManager : public QObject, public CKernel
{
    Q_OBJECT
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
    // Clears the temporary pin of every version in the database and forgets
    // every holder, under the database lock; false (asserted) when the rows
    // kept them.
    bool resetVersionsTemporaryPinned();
    // Switches files and folders offline available or not in one
    // transaction; switching a file off also switches its versions off and
    // may cancel their downloads. With scheduleTask (and always when
    // switching off) the Spaces' offline-available tasks run and the file
    // locks of files switched off are released.
    bool setFilesOfflineAvailable(CDBFileList &files, bool on, bool cancelDownloads, bool scheduleTask);
    // The API's switch of one entry: a folder switches its visible entries
    // (and itself, unless it is the root); a file already in that state
    // answers false.
    bool setOfflineFileAccess(unsigned int fileID, bool on, bool recursive, bool cancelDownloads);
    bool setOfflineFileVersionAccess(CDBVersion &version, bool on, bool cancelDownload);
    bool setOfflineFileVersionAccess(unsigned int versionID, bool on, bool cancelDownload);
    // Pins (or unpins) the versions for a holder, 500 to a transaction; a
    // version stays pinned while any holder has it. Unpinning may cancel
    // downloads that nobody else needs.
    bool setVersionsTemporaryPinned(const QList<unsigned int> &versionIDs,
        CDBVersionFlag::TemporaryPinHolder holder, bool pin, bool cancelDownloads);
    // Whether no row keeps the resource local any more (trashed files do
    // not count).
    bool canCancelDownload(const QByteArray &resourceID);
    // Whether the version's package must be present locally.
    static bool checkPackageRequired(QFlags<CSpaceEnums::SpaceFlag> spaceFlags, unsigned int versionID,
        unsigned int currentVersionID, unsigned int currentVersionIDInFS, QFlags<CDBFileFlag::Flag> fileFlags,
        QFlags<CDBVersionFlag::Flag> versionFlags);

    // ---- Totals: bytes of the OfflineArchived versions of active Spaces ---
    void incTotalOfflineAvailableCacheSize(qint64 size);
    void decTotalOfflineAvailableCacheSize(qint64 size);
    void setTotalOfflineAvailableCacheSize(qint64 size);
    qint64 getTotalOfflineAvailableCacheSize() const;
    // Reads the total from the database (once, or forced).
    bool refreshTotalOfflineAvailableCacheSize(bool force);

    // ---- Offline copies (OfflineArchiveManager_Files.cpp) -------------------
    // Layout: <offline cache>/<SPACE GLOBAL ID>/<first two of VERSION ID>/<VERSION ID>/<file name>,
    // every component upper-cased but the name. IDs become path components
    // only when they are plain IDs (letters, digits, "-", "_") and the name
    // only when it is a plain name: otherwise the path is empty.

    // The Space's folder of the cache; empty for an unknown Space.
    CPath getOfflineArchivePath(quint32 spaceID, bool create) const;
    // The version's folder.
    CPath getOfflineArchivePath(quint32 spaceID, const QByteArray &versionGlobalID, bool create) const;
    CPath getOfflineArchivePath(const CDBVersion &version, bool create) const;
    // The version's folder joined with the name; with create the version's
    // folder is made.
    CPath getOfflineArchiveFile(quint32 spaceID, const QByteArray &versionGlobalID,
        const QString &fileName, bool create) const;
    CPath getOfflineArchiveFile(const CDBVersion &version, const QString &fileName, bool create) const;

    // Whether the version cache holds the version's package / the offline
    // cache its file; sets Archived / OfflineArchived in the record to
    // match (not committed).
    bool checkVersionArchived(CDBVersion &version);
    bool checkVersionOfflineArchived(CDBVersion &version, const QString &fileName);
    // Copies an Archived version's content from the version cache; the
    // copy stops (and leaves nothing) once `proceed` turns false. Any
    // thread, one copy of a version's file at a time: false at once when
    // another thread is making the same copy (its maker records it).
    bool copyFromVersionCache(const CDBVersion &version, const QString &fileName,
        const std::function<bool()> &proceed);
    // Brings the version into the offline cache when its content is at
    // hand; true (nothing done) when no package is there yet.
    bool copyOfflineArchivedIfAvailable(CDBVersion &version, const QString &fileName);
    // The cheap half of copyOfflineArchivedIfAvailable(), for the main
    // thread: when the version's copy already lies in the offline cache,
    // its row (read afresh into `version`) gets OfflineArchived, and the
    // copy is counted and announced. True when the copy is there and
    // recorded. One stat and at most one row written.
    bool takeOfflineArchived(unsigned int versionID, const QString &fileName, CDBVersion &version);
    // Drops the version's copy (and OfflineArchived with its bytes).
    bool removeOfflineArchived(CDBVersion &version, const QString &fileName);
    // Deletes the cached file, and its version folder once empty.
    bool removeFile(const CDBVersion &version, const QString &fileName);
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

    // Offer the records to the item cache, then announce them.
    void signalVersionChanged(const CDBVersion &version);
    void signalVersionOfflineArchivedChanged(const CDBVersion &version);
    void signalFilesChanged(const CDBFileList &files);
    void signalVersionsChanged(const QList<CDBVersion> &versions);

signals:
    void fileEntryChanged(CDBFile entry);
    void versionEntryChanged(CDBVersion entry);
    void versionOfflineArchivedChanged(CDBVersion entry);

protected:
    COfflineArchiveManager();
    ~COfflineArchiveManager() override;

private:
    // Commits the version as it is, counts a copy new to the cache and
    // announces it.
    bool recordOfflineArchived(CDBVersion &version, bool wasCached);

    // Guards the total and the pin holders; taken after the database lock.
    mutable QRecursiveMutex m_Mutex;
    // Written under m_Mutex, read without it.
    std::atomic<qint64> m_TotalOfflineAvailableCacheSize {0};
    // Guarded by m_Mutex:
    bool m_TotalOfflineAvailableCacheSizeKnown = false;
    QHash<unsigned int, CDBVersionFlag::TemporaryPinHolders> m_TemporaryPinHolders;
};

// The type kept in the process-wide holder; adds nothing.
class COfflineArchiveManagerSingleton : public COfflineArchiveManager
{
public:
    COfflineArchiveManagerSingleton() = default;
    ~COfflineArchiveManagerSingleton() override = default;
};
