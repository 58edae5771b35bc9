#pragma once

// One Space's cache of whole files, inside its own folder: contents taken out
// of the Space folder while they still matched their version, so that the
// same version can return without a download.
//
//   <Space root>/.tmp$/current/<XX>/<ID>   XX: first two of the version
//                                          global ID, both upper-cased
//   <Space root>/.tmp$/invalid, invalid_1, ...  caches set aside
//
// The ignore filters keep ".tmp$" at the Space root away from the watcher and
// the scanner; Linux has no hidden attribute to add. Every operation that
// touches the disk holds the cache's mutex for its whole duration.

#include <functional>

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QtGlobal>

#include "core/SpaceLink.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

class CSpace;

class CSpaceFileCache : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpaceFileCache)

public:
    explicit CSpaceFileCache(CSpace *space);
    ~CSpaceFileCache() override;
    // Called by the Space as it goes: later uses fail as without a Space.
    void detachSpace();

    // The folders and the cached file's path; with create the folder (the
    // group folder for getCacheFile) is made when missing. Empty without a
    // Space, or for a version global ID that cannot be a path component.
    CPath getCacheDirPath(bool create) const;
    CPath getCachePath(bool create) const;
    CPath getCachePath(const QByteArray &versionGlobalID, bool create) const;
    CPath getCacheFile(const QByteArray &versionGlobalID, bool create) const;

    // Puts the file at source in the cache under the version (moved or
    // copied). An earlier cached file of the version is replaced only with
    // overwrite; without it the call succeeds and changes nothing (the
    // source stays, also for a move).
    bool insert(const CPath &source, const QByteArray &versionGlobalID, bool move, bool overwrite);
    bool copyIn(const CPath &source, const QByteArray &versionGlobalID, bool overwrite);
    bool moveIn(const CPath &source, const QByteArray &versionGlobalID, bool overwrite);
    // Takes the version's cached file to target (moved or copied). An
    // existing target is replaced only with overwrite; without it the call
    // answers whether the target already holds the same content, and the
    // cached file stays.
    bool get(const QByteArray &versionGlobalID, const CPath &target, bool move, bool overwrite);
    bool copyOut(const QByteArray &versionGlobalID, const CPath &target, bool overwrite);
    bool moveOut(const QByteArray &versionGlobalID, const CPath &target, bool overwrite);
    bool exists(const QByteArray &versionGlobalID);
    // True when the cached file is gone or was never there.
    bool remove(const QByteArray &versionGlobalID);
    // Sets the live cache aside as "invalid" (or the first free
    // "invalid_N") for a later clean-up.
    bool invalidate();
    // Removes the caches set aside, and ".tmp$" once it holds no file.
    bool cleanup();
    // Removes ".tmp$" with everything in it.
    bool deleteCache();

    // Test seam: a removal of a folder for which `fails` answers true fails
    // as on an undeletable folder (null: none fails).
    static void setRemovalFailsForTesting(std::function<bool(const CPath &)> fails);

private:
    CPath cacheFileLocked(const QByteArray &versionGlobalID, bool create) const;

    // The Space, through a link it cuts as it goes.
    CSpaceLink m_Space;
    QMutex m_Mutex;
};
