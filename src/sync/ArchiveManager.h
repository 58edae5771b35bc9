#pragma once

// The version archive of all Spaces: packages, their clean-up and the caches.

#include <functional>

#include <QByteArray>
#include <QtGlobal>

#include <QList>
#include <QMutex>

#include "core/CompressionFilter.h"
#include "misc/Path.h"

class CDBPackage;
class CSpace;

// PENDING(sync): archive manager; only the requested clean-up (which cleans nothing and reports completion), the import and export data folders and their re-encryption, the content calls handed to the Spaces' version caches and the least removal of package records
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
    // unknown Space.
    virtual bool packageExists(quint32 spaceID, const QByteArray &resourceID);

    // The rule of the compression filter for a source path; false (item
    // untouched: the defaults) without one.
    // PENDING(sync): archive manager; the filter is its one member read from a file
    bool findCompressionFilter(const CPath &path, CFilterItem &item) const;

    // Adds to the running totals of package bytes (cleanable and not).
    // PENDING(sync): archive manager; the totals' initialisation from the database, the amount measured on disk and the change signal
    void incCurrentTotalPackageSizes(qint64 cleanableDelta, qint64 nonCleanableDelta);
    qint64 getTotalCleanablePackageSize() const;
    qint64 getTotalNonCleanablePackageSize() const;

    // Drops the local record of a package: the row is deleted (deleteRow)
    // or kept as S_ON_SERVER.
    // PENDING(sync): archive manager; the versions' archived flag and the totals' bucket change
    bool removePackageFromDB(CDBPackage &package, bool deleteRow);
    bool removePackageFromDB(quint32 spaceID, const QByteArray &resourceID, qint64 size, bool deleteRow);
    // The record of each package (as above) and its file below the Space's
    // folder of the version cache.
    // PENDING(sync): archive manager; only the records and the files, in their least form
    bool removePackages(
        quint32 spaceID, const QByteArray &globalSpaceID, const QList<CDBPackage> &packages, bool deleteRow);
    // PENDING(sync): the package log and the cache's size bookkeeping
    virtual bool removePackage(
        quint32 spaceID, const QByteArray &globalSpaceID, const QByteArray &resourceID, bool deleteRow);
    // Every following copyFromArchive() writes what `damage` makes of the
    // content instead of the content itself (null: the content again).
    static void setCopyFromArchiveDamageForTesting(std::function<QByteArray(const QByteArray &)> damage);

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

private:
    CCompressionFilter m_CompressionFilter;
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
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
