#pragma once

// Files taken out of a Space folder, kept per Space under their version's
// global ID so that they can be put back without copying from the version
// cache.
// PENDING(sync): the Space file cache manager; only a folder per Space below the data folder

#include <QByteArray>
#include <QtGlobal>

#include "misc/Path.h"

class CSpaceFileCacheManager
{
    Q_DISABLE_COPY(CSpaceFileCacheManager)

public:
    static CSpaceFileCacheManager *instance();

    // True when a file is cached for the version.
    virtual bool exists(quint32 spaceID, const QByteArray &versionGlobalID) const;
    // Moves the cached file to the target; false when nothing is cached or
    // the move fails (an existing target is replaced only when asked).
    virtual bool moveOut(quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool replace);
    // Moves the file at source into the cache (replacing an earlier file of
    // the version when asked); false when the source is missing or the move fails.
    virtual bool moveIn(quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool replace);

    // The cache folder of a Space (not created).
    CPath spaceFolder(quint32 spaceID) const;

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CSpaceFileCacheManager *setInstanceForTesting(CSpaceFileCacheManager *manager);

    CSpaceFileCacheManager() = default;
    virtual ~CSpaceFileCacheManager() = default;
};
