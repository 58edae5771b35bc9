#pragma once

// The version archive of all Spaces: packages, their clean-up and the caches.

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <QList>
#include <QMutex>

#include <QObject>
#include <QPair>

#include "core/CompressionFilter.h"
#include "sync/ArchiveManagerSizeInfo.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "sync/CleanupArchiveTask.h"
#include "sync/VersionCache.h"

class CDBPackage;
class CSpace;

// The process-wide owner of the local version archive: its folders, the
// package rows and the versions' archived flag, the byte totals, the
// clean-up task and the compression filter. The content calls of one Space
// go to that Space's version cache.
//
// Its signals are relayed, queued, by the hub; they may be emitted on any
// thread. The folders are fixed at the first settings reset for the life of
// the process.
class CArchiveManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CArchiveManager)

public:
    static CArchiveManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Sets the options of the clean-up task (a caller waits for the end of
    // its next run: userRequestedCleanupFinished() on the hub; delete the
    // import folder; delete the export folder) and schedules it at once.
    virtual void cleanupArchive(bool userRequested, bool cleanupImportData, bool cleanupExportData);
    CCleanupArchiveTask *getCleanupTask() { return &m_CleanupTask; }

    // The setting "version-cache-timeout" in seconds: how long a package
    // that was used stays local.
    int getArchiveCacheTimeout() const;
    void setArchiveCacheTimeout(unsigned int seconds);

    // The local "importData" and "exportData" folders of the data folder;
    // with create a missing folder is made with its parents, and a folder
    // that cannot be made gives an empty path.
    CPath getLocalImportDataFolder(bool create) const;
    CPath getLocalExportDataFolder(bool create) const;

    // Encrypts or decrypts the package files of the version cache and the
    // import and export data folders.
    bool reencryptVersionCache(bool encrypt);
    static void setReencryptVersionCacheFailsForTesting(bool fails);

    // ---- Version content (ArchiveManager_Content.cpp) ----------------------
    // The content calls look the Space up and hand over to its version cache
    // (CVersionCache: zip packages with the package log). Every copy polls
    // `continuation` and gives up when it answers false.

    // The "versionCache" folder of the data folder.
    CPath getVersionCacheFolder() const;
    // Stores the file at source as the entry `versionGlobalID` of the Space's
    // current package (with the last flag, of a package of its own); fills
    // the package's resource ID and the MD5 of the content. False for an
    // unknown Space, a failed or stopped copy.
    virtual bool copyToArchive(std::function<bool()> continuation, quint32 spaceID, const CPath &source,
        const QByteArray &versionGlobalID, QByteArray &resourceID, QByteArray &md5, bool separate);
    // Writes the entry's content to target (an existing target is replaced
    // only with `replace`, and only by a complete copy: a failed copy leaves
    // the target as it was) through CEncryptedFile, so a target in the
    // locally encrypted area is stored encrypted; fills MD5 and size of the
    // plain content it wrote.
    virtual bool copyFromArchive(std::function<bool()> continuation, quint32 spaceID,
        const QByteArray &resourceID, const QByteArray &versionGlobalID, const CPath &target,
        QByteArray &md5, qint64 &size, bool replace);
    // Whether the Space's version cache holds the package; false for an
    // unknown Space. markAccessed false: only a look, not a use of the
    // package (its access time stays).
    virtual bool packageExists(quint32 spaceID, const QByteArray &resourceID, bool markAccessed = true);

    // Stores a downloaded blob as the Space's package (CVersionCache::
    // copyInAndDecrypt); with schedule the Space's offline-available task
    // runs after delay ms.
    bool downloadComplete(std::function<bool()> continuation, quint32 spaceID, const QByteArray &resourceID,
        bool schedule, quint64 delay, bool &discard);
    // The blob of a new package for upload. A package not in S_NEW has
    // nothing to upload (toUpload false); one whose file is gone loses its
    // record instead.
    bool prepareForUpload(std::function<bool()> continuation, quint32 spaceID, const QByteArray &resourceID,
        QByteArray &blobDigest, bool &toUpload, qint64 &size);
    // Removes packages through the Space's version cache, or for a Space no
    // longer loaded through the global ID of its row.
    bool deleteBlobs(quint32 spaceID, const QList<CDBPackage> &packages, bool deleteRow);
    bool deleteBlob(quint32 spaceID, const QByteArray &resourceID, bool deleteRow);

    // The rule of the compression filter for a source path; false (item
    // untouched: the defaults) without one.
    bool findCompressionFilter(const CPath &path, CFilterItem &item) const;

    // ---- Totals (ArchiveManager_Totals.cpp) --------------------------------
    // Running totals of package bytes, cleanable and not, kept in memory so
    // the working-cache budget never sums tbl_package. Until the first
    // refresh reads them from the database the deltas are dropped and the
    // archive size is -1. Lock order: the database lock, then m_Mutex.
    void incCurrentTotalPackageSizes(qint64 cleanableDelta, qint64 nonCleanableDelta);
    qint64 getTotalCleanablePackageSize() const;
    qint64 getTotalNonCleanablePackageSize() const;
    // Moves size from the bucket of `from` to the bucket of `to` (not
    // counted: S_UNUSED, S_ON_SERVER; non-cleanable: S_NEW,
    // S_OFFLINE_AVAILABLE; cleanable: the rest).
    static void calcTotalPackageSizeChange(CVersionCache::Status from, CVersionCache::Status to, qint64 size,
        qint64 &cleanableDelta, qint64 &nonCleanableDelta);
    void updateTotalPackageSizeChange(CVersionCache::Status from, CVersionCache::Status to, qint64 size);
    // Reads both totals from the database (when not yet read, or forced);
    // the amount on disk is then to be measured again.
    bool refreshCurrentTotalPackageSizes(bool force);
    // -1 before the first refresh; with withAmountInFS at least the amount
    // measured on disk.
    qint64 getCurrentArchiveSize(bool withAmountInFS) const;
    ArchiveManagerSizeInfo getTotalCacheSizes() const;
    // The bytes measured below the version-cache folder (-1: not measured).
    void setActualCacheSize(qint64 size);
    qint64 getActualCacheSize() const;
    void setJunkRemoved(qint64 bytes);
    bool totalsInitialized() const;

    // ---- Package rows and the versions' archived flag ---------------------
    // Records a package that arrived (S_DOWNLOADED with its plain size) or
    // changed state; keeps the versions' archived flag and the totals in step.
    bool addPackageToDB(quint32 spaceID, const QByteArray &resourceID, qint64 size, CVersionCache::Status status);
    bool uploadComplete(quint32 spaceID, const QByteArray &resourceID);
    // Sets or clears the archived flag of the package's versions in one
    // transaction; `changed` gets each version whose flags changed, paired
    // with whether its archived flag changed.
    bool setVersionArchived(
        const QByteArray &resourceID, bool archived, QList<QPair<CDBVersion, bool>> &changed);
    // Offers the versions to the item cache and announces them on the hub.
    void signalChangedVersions(const QList<QPair<CDBVersion, bool>> &changed);

    // Drops the local record of a package: the row is deleted (deleteRow)
    // or kept as S_ON_SERVER; its versions lose the archived flag and its
    // size leaves the totals.
    bool removePackageFromDB(CDBPackage &package, bool deleteRow);
    bool removePackageFromDB(quint32 spaceID, const QByteArray &resourceID, qint64 size, bool deleteRow);
    // The record of each package (as above) and its file below the Space's
    // folder of the version cache.
    // The global ID is matched in any letter case; an ID that cannot name
    // a file fails the call before anything changes.
    bool removePackages(
        quint32 spaceID, const QByteArray &globalSpaceID, const QList<CDBPackage> &packages, bool deleteRow);
    virtual bool removePackage(
        quint32 spaceID, const QByteArray &globalSpaceID, const QByteArray &resourceID, bool deleteRow);
    // Every following copyFromArchive() writes what `damage` makes of the
    // content instead of the content itself (null: the content again).
    static void setCopyFromArchiveDamageForTesting(std::function<QByteArray(const QByteArray &)> damage);

    // Removes a folder, never following a symbolic link out of it. What
    // resists is moved to a junk place (recursive), from the third earlier
    // failure on renamed beside itself, and from the sixth on left in place
    // (true): a folder that cannot go must not stop its caller forever.
    virtual bool getRidOfDirectory(const CPath &path, int attempts, bool recursive);
    // Removes a file or a symbolic link (not what it points to); a file
    // that resists is parked under the next junk place's name.
    virtual bool getRidOfFile(const CPath &path);
    // "toDelete" in the version cache; with create made when missing (an
    // empty path when that fails).
    CPath getLocalToDeleteFolder(bool create) const;
    // The first of toDeleteJunk_1, toDeleteJunk_2, ... in the version cache
    // that does not exist.
    CPath getUniqueJunkDirectory() const;
    // Test seam: a removal ("remove") or rename ("rename") of a path for
    // which `fails` answers true fails as on an undeletable entry (null:
    // none fails).
    static void setRemovalFailsForTesting(std::function<bool(const QString &, const CPath &)> fails);
    // Removes the Space's folder of the version cache (its cache closed
    // first) and then its package rows / its folder of the offline cache.
    // A failed removal counts in the Space's delete state, so that later
    // attempts fall back further (see getRidOfDirectory).
    virtual bool deleteSpaceCache(CSpace *space);
    virtual bool deleteSpaceOfflineArchive(CSpace *space);
    // The restored Space's new packages count as uploaded.
    virtual bool updateCacheForRestore(CSpace *space);

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CArchiveManager *setInstanceForTesting(CArchiveManager *manager);
    // Lets the folders of the process-wide instance follow the data path of
    // the settings from now on (test fixtures that switch data folders
    // between tests); a settings reset still counts as done.
    static void unfixFoldersForTesting();

public slots:
    // The first call fixes the folders, removes the import and export
    // folders and schedules the clean-up in 10 s; later calls do nothing.
    void onSettingsReset();

signals:
    void currentArchiveSizeChanged();
    void versionEntryChanged(CDBVersion entry);
    void versionArchivedChanged(CDBVersion entry);

protected:
    CArchiveManager();
    ~CArchiveManager() override;

private:
    // The fixed folder (one of the three members, read under the folder
    // mutex), or, before the first settings reset, the one the settings
    // name now.
    CPath fixedFolder(const CPath &fixed, const QString &name) const;

    mutable QMutex m_Mutex;
    CCleanupArchiveTask m_CleanupTask;
    // Guarded by m_FolderMutex (a leaf: nothing is taken while it is held).
    mutable QMutex m_FolderMutex;
    CPath m_VersionCachePath;
    CPath m_ExportDataPath;
    CPath m_ImportDataPath;
    std::atomic<bool> m_FoldersFollowSettings {false};
    CCompressionFilter m_CompressionFilter;
    // Guarded by m_Mutex (every access, readers included):
    bool m_TotalsInitialized = false;
    qint64 m_AmountInFS = -1;
    qint64 m_TotalCleanablePackageSize = 0;
    qint64 m_TotalNonCleanablePackageSize = 0;
};

// The type kept in the process-wide holder; adds nothing.
class CArchiveManagerSingleton : public CArchiveManager
{
public:
    CArchiveManagerSingleton() = default;
    ~CArchiveManagerSingleton() override = default;
};
