#pragma once

// CAppDataManager: the keeper of the application data folder (the folder of
// `data-path`: database, caches, logs). It holds the volume information of
// that folder, carries the data-folder error bits that the disk free-space
// check raises and mirrors them onto every Space (Space error 0x100), moves
// the data folder to the folder of `new-data-path`, removes the agent's items
// from a folder a move left behind (`cleanup-data-path`) and judges a
// proposed new data folder for the user.
//
// A move is driven by the settings, so that it survives a restart:
//   new-data-path set      a move is pending (removed once the copy is done)
//   cleanup-data-path set  that folder still holds agent items to remove
// The start-up controller runs the move during boot on the main thread,
// with the old, new and clean-up folders locked. Before its first copy the
// move writes a hidden marker file into the new folder and removes it only
// after the settings name the new folder: a folder with the marker is the
// leftover of an unfinished move and may be emptied of agent items; one
// that holds such items without the marker belongs to somebody else and is
// never touched. A clean-up likewise empties only a folder that holds the
// marker or the database file, and removes the database file last, so that
// a clean-up cut short is recognised and resumed at the next start.
//
// Threads: the move and the clean-up run on their caller's thread;
// cancelMoveDirectory() may come from any thread. getVolumeInfo() is called
// by the working-cache manager from any thread, also while it holds a Space
// or the database lock: m_Mutex is a short mutex (the last level of the
// lock order in SpaceManager.h) and is never held while another lock is
// awaited. Error changes are serialised by m_ErrorMirrorMutex, which sits
// above the database and Space locks: the bits change under m_Mutex, which
// is released before the Spaces are updated and the signal is emitted.

#include <atomic>

#include <QAtomicInt>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "fs/Dir.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"

class CPath;

class CAppDataManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CAppDataManager)

public:
    enum Error {
        // The volume of the data folder is full (set by the disk check).
        E_DataVolumeFull = 1,
    };

    // What checkNewDataDirectory() found; 0 lets the folder be used.
    enum CheckResult {
        CR_Ok = 0,
        CR_PleaseChooseAnother = 1,
        CR_CleanupFolder = 2,
        CR_InsideOrContains = 3,
        CR_AlreadyDataFolder = 4,
        CR_NotEmpty = 5,
        CR_ValidatorFailed = 6,
        CR_NotEnoughSpace = 7,
    };

    // The reserve a new data folder must offer beyond the version packages.
    static constexpr qint64 s_NewDataFolderReserve = 314572800;

    // The singleton (or the instance a test installed); null after destruction.
    static CAppDataManager *instance();
    static bool exists();
    static bool isDestroyed();
    // Installs a manager in place of the singleton (null removes it); returns
    // the previous one.
    static CAppDataManager *setInstanceForTesting(CAppDataManager *manager);

    // The hidden file that marks a folder being filled by a move.
    static QString moveMarkerFileName();
    // The data-folder items without their "/", in the settings' order.
    static QStringList dataFolderItemNames();

    // A copy of the volume information of the data folder (not refreshed).
    CFSVolumeInfo getVolumeInfo() const;
    int getErrors() const { return m_Errors.load(); }
    // All given bits set; with no bits: no error set.
    bool hasError(Error errors) const;
    // Set or clear bits; a change is mirrored onto every Space and announced.
    void setError(Error errors);
    void unsetError(Error errors);
    // Space error bit 0x100 set or cleared on every Space.
    void setSpaceErrors(bool set);

    // Removes the agent's items from the folder of `cleanup-data-path`.
    // Always an empty text; what could not be removed is tried again at the
    // next start.
    QString cleanup();
    // Moves the data folder to `new-data-path`. On success `data-path` names
    // the new folder and `new-data-path` is removed. An empty text on
    // success, when nothing is to be moved or when cancelled; else the
    // reason for the user.
    virtual QString moveDataDirectoryToNewDataDirectory();
    // Any thread: stops a running move or clean-up.
    void cancelMoveDirectory();
    // Judges a proposed new data folder: a CheckResult, with a title and a
    // text for the user.
    int checkNewDataDirectory(const CPath &path, bool acceptExistingData, QString &title, QString &text);

signals:
    void appDataErrorsChanged();
    // The move's progress: quarters of `total`, one per step.
    void moveProgress(int done, int total);

public slots:
    void onSubProgress(int done, int total);

protected:
    CAppDataManager();
    ~CAppDataManager() override;

private:
    // Points m_Dir at the folder and routes its progress to onSubProgress.
    void attachDir(const CPath &folder);
    // Removes the data-folder items of the folder, the database file last.
    // True when everything went.
    bool removeDataFolderItems(const CPath &folder);

    CFSVolumeInfo m_VolumeInfo;
    std::atomic<int> m_Errors {0};
    mutable QMutex m_Mutex;
    QAtomicInt m_Cancelled;
    int m_Step = 0;
    int m_StepCount = 4;
    CProgressEnabledDir m_Dir;
    // Serialises error changes with their mirroring onto the Spaces.
    QMutex m_ErrorMirrorMutex;
};

// The type kept in the process-wide holder; adds nothing.
class CAppDataManagerSingleton : public CAppDataManager
{
public:
    CAppDataManagerSingleton() = default;
    ~CAppDataManagerSingleton() override = default;
};
