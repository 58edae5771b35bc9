#pragma once

// The version archive of all Spaces: packages, their clean-up and the caches.

#include <QtGlobal>

// PENDING(sync): archive manager; only the requested clean-up, which cleans nothing and reports completion
class CArchiveManager
{
    Q_DISABLE_COPY(CArchiveManager)

public:
    static CArchiveManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Starts a clean-up of the archive; its completion is announced through
    // the hub's userRequestedCleanupFinished(), queued.
    void cleanupArchive(bool versions, bool caches, bool packages);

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
