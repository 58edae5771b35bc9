#pragma once

// The space file caches of all Spaces (see CSpaceFileCache): files taken out
// of a Space folder and kept under their version's global ID, so that a
// version that returns to the folder is moved back instead of fetched again.
// Process-wide singleton, reached through CKernel::sSpaceFileCacheManager();
// called from the task threads.
//
// Once a Space's server log is read to its end and the Space has nothing
// left to send, receive or apply, its live cache is set aside and the
// clean-up task deletes it a little later.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QtGlobal>

#include "core/Task.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

class CSpace;
class CSpaceFileCache;
class CSpaceFileCacheManager;

// Deletes the caches set aside: each run works through the manager's
// clean-up list and schedules the next (10 s while a deletion fails, else
// 5 minutes).
class CCleanupSpaceFileCacheTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CCleanupSpaceFileCacheTask)

public:
    explicit CCleanupSpaceFileCacheTask(CSpaceFileCacheManager *manager);
    ~CCleanupSpaceFileCacheTask() override;

    void performTask() override;

private:
    CSpaceFileCacheManager *const m_Manager;
};

class CSpaceFileCacheManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpaceFileCacheManager)

public:
    static CSpaceFileCacheManager *instance();
    static bool exists();
    static bool isDestroyed();

    // The Space's cache; null without a Space of that ID (or without sync
    // to the file system). The cache lives only as long as its Space: use
    // it only while holding the Space (the forwards below do).
    CSpaceFileCache *getCache(quint32 spaceID) const;

    // Forwards to the Space's cache, holding the Space for the whole call;
    // false without a cache.
    virtual bool copyIn(quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite);
    virtual bool moveIn(quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite);
    virtual bool copyOut(quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite);
    virtual bool moveOut(quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite);
    virtual bool exists(quint32 spaceID, const QByteArray &versionGlobalID);
    virtual bool remove(quint32 spaceID, const QByteArray &versionGlobalID);

    // Sets the Space's live cache aside and lists the Space for the
    // clean-up; false without a cache or when it cannot be set aside.
    virtual bool invalidate(quint32 spaceID);
    // Deletes the Space's whole cache (before its folder goes); true
    // without a cache.
    virtual bool cleanup(quint32 spaceID);
    // The Space's server log is read to its end: the cache is set aside
    // once nothing of the Space waits to be sent, received or applied.
    void reachedEndOfLog(quint32 spaceID);

    QList<quint32> getCleanupList() const;
    // Lists the Space (once) and schedules the clean-up in 5 s.
    void addToCleanupList(quint32 spaceID);
    void removeFromCleanupList(quint32 spaceID);

    CCleanupSpaceFileCacheTask *getCleanupTask() { return &m_CleanupTask; }

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CSpaceFileCacheManager *setInstanceForTesting(CSpaceFileCacheManager *manager);

protected:
    CSpaceFileCacheManager();
    ~CSpaceFileCacheManager() override;

private:
    // The Space (kept by the caller for as long as it uses the cache) and
    // its cache; both null without a Space.
    QSharedPointer<CSpaceFileCache> cacheOf(quint32 spaceID, QSharedPointer<CSpace> &space) const;

    CCleanupSpaceFileCacheTask m_CleanupTask;
    // Never held while a cache's mutex is taken.
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QList<quint32> m_CleanupList;
};

// The type kept in the process-wide holder; adds nothing.
class CSpaceFileCacheManagerSingleton : public CSpaceFileCacheManager
{
public:
    CSpaceFileCacheManagerSingleton() = default;
    ~CSpaceFileCacheManagerSingleton() override = default;
};
