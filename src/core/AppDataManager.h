#pragma once

// The application data folder's manager: moves the data folder to the folder
// a user asked for. Called by the start-up controller during boot, on the
// main thread, while the old and new folders are locked.

#include <QMutex>
#include <QString>
#include <QtGlobal>

#include "fs/FSVolumeInfo.h"

// PENDING(core): application data manager; the move copies nothing and fails whenever a move is pending
class CAppDataManager
{
    Q_DISABLE_COPY(CAppDataManager)

public:
    // The singleton (or the instance a test installed); null after destruction.
    static CAppDataManager *instance();
    static bool exists();
    static bool isDestroyed();
    // Installs a manager in place of the singleton (null removes it); returns
    // the previous one.
    static CAppDataManager *setInstanceForTesting(CAppDataManager *manager);

    // Moves the data folder to `new-data-path`. On success `data-path` names
    // the new folder, `cleanup-data-path` the old one and `new-data-path` is
    // removed. An empty text on success or when nothing is to be moved
    // (`new-data-path` empty or equal to `data-path`); else the reason.
    virtual QString moveDataDirectoryToNewDataDirectory();

    // A copy of the volume information of the data folder (not refreshed).
    // PENDING(core): the volume information kept and watched by the manager; until then looked up on every call
    CFSVolumeInfo getVolumeInfo() const;

protected:
    CAppDataManager() = default;
    virtual ~CAppDataManager() = default;

private:
    mutable QMutex m_Mutex;
};

// The type kept in the process-wide holder; adds nothing.
class CAppDataManagerSingleton : public CAppDataManager
{
public:
    CAppDataManagerSingleton() = default;
    ~CAppDataManagerSingleton() override = default;
};
