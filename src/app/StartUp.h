#pragma once

// CStartUp: the start-up and shut-down controller, one per process, reached
// everywhere as CKernel::startUp(). The entry point drives it in the order
// constructor, initKM, bootApplication, startApplication:
//
//   initKM:          random seed --> loadLibraries --> every settings source
//   bootApplication: translations --> DISTRIBUTOR signature --> home and data
//                    folders --> ignore filters --> logging into the data
//                    folder --> data-folder lock ".lock" --> pending folder
//                    move --> database --> HVPG key file --> task manager -->
//                    registration data --> network settings, network state,
//                    activities
//   startApplication --> startBackgroundTasks --> (login) loginStatusChanged:
//                    login-dependent services once (not before the database
//                    has started: they read it), then the registration
//                    work and the Space tasks once, then every task toggled
//   quit --> onAboutToQuit (queued) --> stopApplication: transfers, tasks,
//                    task threads, watcher, caches, network, database,
//                    settings file, logging, data-folder lock
//
// The data-folder lock is held from boot until the stop sequence (or the
// destructor) deletes the QtLockedFile, whose close removes ".lock"; a
// data-folder move hands the lock of the new folder over to the controller.
//
// Everything here runs on the main thread before the event loop starts; the
// queued connections made by the constructor deliver there too. The entry
// point owns the controller; s_Self is set by the constructor and cleared by
// the destructor.

#include <functional>

#include <QObject>
#include <QScopedPointer>
#include <QSet>
#include <QString>

#include "kernel/Kernel.h"
#include "kernel/StartUpController.h"

class CPath;
class CPhrase;
class QtLockedFile;

// A function a caller wants run on the controller's thread, with the two
// pointers it needs (see callControlFunction()).
typedef void *KMControlImplPtr;
typedef void *KMLoginDialogImplPtr;
typedef void (*KMControlFunctionPtr)(KMControlImplPtr, KMLoginDialogImplPtr);

class CStartUp : public QObject, public CKernel, public IStartUpController
{
    Q_OBJECT
    Q_DISABLE_COPY(CStartUp)

public:
    // The one controller; null before construction and after destruction.
    static CStartUp *s_Self;

    // How often and how far apart the data-folder lock is tried.
    static constexpr int DataDirLockTries = 5;
    static constexpr int DataDirLockRetryMs = 100;
    // The scope every data-folder lock is taken with.
    static constexpr int DataDirLockScope = 1;

    CStartUp();
    ~CStartUp() override;

    // Sets glibc's allocator up for a long-running agent of many threads;
    // called first thing in main(), before any thread starts.
    static void tuneMemoryAllocator();

    // Random seed, libraries and every settings source; false ends the process.
    bool initKM();
    // Sets up the translations service and installs the catalogue of
    // `language`, else of the setting `language`, with English as fallback.
    bool loadTranslations(const QString &language);
    // Opens (when needed) and write-locks the lock file at `path` without
    // waiting, up to DataDirLockTries times. A lock on a file that was
    // unlinked meanwhile does not count: the file is opened anew and tried
    // again within the same tries.
    bool checkDataDirLock(QScopedPointer<QtLockedFile> &lock, const CPath &path);
    bool loadRegistrationData(CPhrase &reason);

    // Opens the database and brings it to the current schema: a new file is
    // created, one of schema version 2 to 50 is converted and upgraded in
    // place, an older one is replaced and refilled from the newest backup,
    // and a file of a newer program is refused before anything is written.
    // False with the error text "<header>: <detail>." otherwise.
    bool startDataBase(QString &errorText);
    // For a program that made and opened the database itself (a test fixture
    // standing in for the boot): that database counts as started. False, and
    // nothing changes, when no database answers.
    bool adoptRunningDataBaseForTesting();
    // Removes the Space decoration from the folders of the Spaces the file
    // lists, before the file is replaced.
    bool disconnectSpaceFolders();
    // Fills a freshly created database from the newest backup file of the
    // registered user that holds at least one Space.
    bool importPreviousBackup();
    // Puts the Spaces into a recovery phase, in one transaction.
    virtual bool handleSpacesToBeRepaired(int version, const QSet<unsigned int> &spaces, bool fromBackup);

    // Test seam: called at the points of an in-place upgrade (UpgradePoint),
    // all inside its one transaction, so a test program can stop there.
    enum UpgradePoint {
        UpgradeBegun = 1, // the transaction is open
        UpgradeConversionsRead = 2, // steps 1 to 5 done
        UpgradeSchemaUpdated = 3,
        UpgradeConversionsDone = 4, // steps 6 to 17 done
        UpgradeSpacesRepaired = 5,
        UpgradeVersionWritten = 6, // next: commit
    };
    using UpgradeHook = void (*)(UpgradePoint point);
    static void setUpgradeHookForTesting(UpgradeHook hook);
    // Shuts the database service down when it was started.
    void stopDatabase();
    // Ends the registration exchange thread and every host line (bounded);
    // how many did not end.
    static int stopServerThreads(unsigned long boundMs);
    void stopLogging();

    // Enables background work at once or after `autostart-delay` minutes,
    // and arms the one-shot idle check of `idle-shutdown-timeout`.
    void startBackgroundTasks(bool delayed);
    void enableBackgroundTasks();
    bool checkDiskFreeSpace();
    bool isLoginRequired(bool requireProfile) const;
    bool dataBaseStarted() const override { return m_DataBaseStarted; }
    bool isRegistrationBooted() const override { return m_RegistrationBooted; }
    QObject *controllerObject() override { return this; }
    bool dataModelsInitialized() const { return m_DataModelsInitialized; }
    // True when the last stop left task threads running (they did not end
    // within the wait). Their code still uses the services and statics that
    // destructors would take away: the program must then end at once with
    // endProcessNow() instead of returning from main().
    bool stoppedWithTaskThreadsRunning() const { return m_StoppedWithTaskThreadsRunning; }
    // Flushes the standard streams and ends the process with `code` without
    // running destructors or exit handlers.
    [[noreturn]] static void endProcessNow(int code);
    void initDataModels();

    // The data-folder lock while it is held; null otherwise.
    QtLockedFile *dataDirLock() const { return m_DataDirLock.data(); }
    // The reason of the last failed data-folder move.
    QString moveDataDirError() const { return m_MoveDataDirError; }

public slots:
    // A front end could show these; the agent only logs them.
    void showStartupMessage(QString text) override;
    virtual void showErrorMessage(const QString &title, const QString &message);
    virtual bool bootApplication();
    // False unless the agent runs; with an expired login, the result of the
    // pre-login exchange.
    virtual bool startApplication();
    // The stop sequence; safe to enter again (also from within itself, while
    // it processes events), and a no-op once the state is stopped.
    virtual void stopApplication();
    virtual void onAboutToQuit();
    virtual bool loadLibraries();
    // Carries out a pending move of the data folder; true when none is
    // pending or the move succeeded.
    virtual bool moveDataDir();

    // Reacts to every change of the login state; main thread only.
    void loginStatusChanged();
    void onEnableSpaceTasks();
    // Ends the event loop (the stop sequence follows from aboutToQuit).
    void quit();
    // Test seam: quit() calls `handler` instead of ending the application;
    // an empty one restores it.
    static void setQuitHandlerForTesting(std::function<void()> handler);
    void callControlFunction(KMControlFunctionPtr func, KMControlImplPtr c, KMLoginDialogImplPtr d);
    // Ends an agent that got no login within `idle-shutdown-timeout`.
    void checkIdleTimeout();

signals:
    void initializeDataModels();

protected:
    // Records this object as s_Self and as CKernel::startUp().
    void checkAndInitSelf();

    QScopedPointer<QtLockedFile> m_DataDirLock;
    QString m_MoveDataDirError;
    bool m_DataBaseStarted = false;
    bool m_RegistrationBooted = false;
    bool m_SpaceTasksInitialized = false;
    bool m_DataModelsInitialized = false;
    bool m_StoppedWithTaskThreadsRunning = false;
};
