#pragma once

// The space file caches: files taken out of a Space folder and kept under
// their version's global ID, so that a version that returns to the folder
// is moved back instead of fetched again. Process-wide singleton, reached
// through CKernel::sSpaceFileCacheManager(); called from the task threads.
//
// Layout below a Space root (the ignore filters hide ".tmp$" at the root):
//   .tmp$/current/<first two of VERSION ID>/<VERSION ID>

#include <QByteArray>
#include <QtGlobal>

#include "misc/Path.h"

// PENDING(sync): space file cache; only putting files in, taking them out and asking for them, without the per-Space locking, hidden attributes and clean-up
class CSpaceFileCacheManager
{
    Q_DISABLE_COPY(CSpaceFileCacheManager)

public:
    static CSpaceFileCacheManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Whether a file is cached for the version.
    virtual bool exists(quint32 spaceID, const QByteArray &versionGlobalID);
    // Moves the cached file to target (an existing target is never
    // replaced); false without a cache, without a cached file or when the
    // move fails.
    virtual bool moveOut(quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite);
    // Moves the file at source into the cache; an earlier cached file of
    // the version is replaced with `overwrite`, else kept (source stays).
    virtual bool moveIn(quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite);

    // Drops the Space's cache before its folder goes.
    // PENDING(sync): the clean-up of a Space's cache; until then nothing is dropped
    virtual bool cleanup(quint32 spaceID);

    // The cached file's path; empty without a cache (unknown Space, no
    // sync to the file system) or for an unusable global ID.
    CPath getCacheFile(quint32 spaceID, const QByteArray &versionGlobalID) const;

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CSpaceFileCacheManager *setInstanceForTesting(CSpaceFileCacheManager *manager);

protected:
    CSpaceFileCacheManager() = default;
    virtual ~CSpaceFileCacheManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CSpaceFileCacheManagerSingleton : public CSpaceFileCacheManager
{
public:
    CSpaceFileCacheManagerSingleton() = default;
    ~CSpaceFileCacheManagerSingleton() override = default;
};
