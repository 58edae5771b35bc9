// What the start-up controller does after boot: start, login, background
// work, the pre-login idle check and the stop sequence. Main thread.

#include "app/StartUp.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "app/QtLockedFile.h"
#include "core/DiskFreeSpaceCheck.h"
#include "core/FileWork.h"
#include "core/HostWork.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "core/UserManager.h"
#include "db/DataBase.h"
#include "IniFile/IniFileSettings.h"
#include "kernel/Global.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "transfer/HTTPImpl.h"
#include "transfer/TransferManager.h"

namespace {

// The stop's wait for the server threads when no task manager gives its bound.
const unsigned long kStartUpServerThreadsStopMs = 10 * 1000;

} // namespace

bool CStartUp::startApplication()
{
    if (CTask::getApplicationState() != CTask::AppStateRunning)
        return false;
    CRegServer *regServer = CKernel::sRegServer();
    // An expired login must first get the pre-login settings, so such an
    // agent does not start while the registration server is out of reach.
    if (regServer && regServer->hasRegistrationStatus(CRegServer::StatusLoginExpired))
        return regServer->updatePreLoginSettings();
    return true;
}

void CStartUp::startBackgroundTasks(bool delayed)
{
    KM_TRACE << "";
    CSettings *settings = CKernel::sSettings();
    if (delayed) {
        const qint64 minutes = settings->getSettingAsInt(CSetting::AUTOSTART_DELAY);
        QTimer::singleShot(int(minutes * 60000), this, &CStartUp::onEnableSpaceTasks);
    } else {
        enableBackgroundTasks();
    }
    const qint64 idleSeconds = settings->getSettingAsInt(CSetting::IDLE_SHUTDOWN_TIMEOUT);
    if (idleSeconds != 0)
        QTimer::singleShot(int(idleSeconds * 1000), this, &CStartUp::checkIdleTimeout);
}

void CStartUp::onEnableSpaceTasks()
{
    enableBackgroundTasks();
}

void CStartUp::enableBackgroundTasks()
{
    if (CTask::getTasksMayStart())
        return;
    showStartupMessage(tr("Starting background tasks", "SPACEFOLDER"));
    checkDiskFreeSpace();
    if (CRegServer *regServer = CKernel::sRegServer())
        regServer->startBackgroundTasks();
}

bool CStartUp::checkDiskFreeSpace()
{
    CDiskFreeSpaceCheck *check = CKernel::sDiskFreeSpaceCheck();
    if (!check)
        return false;
    check->initialize();
    return check->check();
}

bool CStartUp::isLoginRequired(bool requireProfile) const
{
    CRegServer *regServer = CKernel::sRegServer();
    return !regServer || regServer->isLoginRequired(requireProfile);
}

void CStartUp::loginStatusChanged()
{
    KM_ASSERT(kmCheckMainThread());
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return;
    if (!m_RegistrationBooted
        && regServer->hasRegistrationStatus(CRegServer::StatusUserDisabled,
            CRegServer::StatusDeviceWipedOut, CRegServer::StatusLoggedIn,
            CRegServer::StatusOnceOffLogin)) {
        // The Spaces, the working cache and the transfers read the database:
        // a report that comes first waits for the boot's own report after
        // the database started (loadRegistrationData).
        if (!m_DataBaseStarted) {
            KM_INFO << "The registration boots once the database has started.";
            return;
        }
        // Without the current-login mark another registration could stay
        // current: the registration is not booted.
        if (!regServer->setCurrentLogin())
            return;
        CKernel::sTaskManager()->initialize();
        CKernel::sUserManager()->initAddressBook();
        CKernel::sSpaceManager()->initSpaces();
        // Made here when it is new, the manager loads its lists as it is
        // made; the hub's notice of the loaded Spaces finds them loaded.
        CTransferManager::instance()->initializeForSpaces();
        m_RegistrationBooted = true;
    }
    if (!CTask::getTasksMayStart() || !m_RegistrationBooted)
        return;
    if (!m_SpaceTasksInitialized) {
        m_SpaceTasksInitialized = true;
        regServer->initRegServer();
        CKernel::sSpaceManager()->initSpaceTasks();
    }
    CTask::toggleAllTasks();
    CKernel::sSpaceManager()->toggleSpaceTasks();
}

void CStartUp::checkIdleTimeout()
{
    if (!isLoginRequired(false))
        return;
    KM_INFO << "Shutting down kavrimond, idle timeout expired before login.";
    QCoreApplication::quit();
}

namespace {

// Replaces the end of the application in tests; main thread.
std::function<void()> &startUpRunQuitHandler()
{
    static std::function<void()> handler;
    return handler;
}

} // namespace

void CStartUp::setQuitHandlerForTesting(std::function<void()> handler)
{
    startUpRunQuitHandler() = std::move(handler);
}

void CStartUp::quit()
{
    if (const std::function<void()> &handler = startUpRunQuitHandler()) {
        handler();
        return;
    }
    if (QCoreApplication::instance())
        QCoreApplication::quit();
    else
        ::exit(0);
}

void CStartUp::callControlFunction(
    KMControlFunctionPtr func, KMControlImplPtr c, KMLoginDialogImplPtr d)
{
    if (func)
        func(c, d);
}

void CStartUp::onAboutToQuit()
{
    CTask::setApplicationState(CTask::AppStateStopping);
    if (CTransferManager::isInitialized())
        CTransferManager::instance()->stopCurrentTransfers();
    CTask::unscheduleAllTasks();
    if (CSpaceManager::exists())
        CSpaceManager::instance()->shutdownWatcher(false);
    if (CTaskManager *manager = CKernel::sTaskManager())
        manager->shutdownTasks(false);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    stopApplication();
}

void CStartUp::stopApplication()
{
    if (CTask::getApplicationState() == CTask::AppStateStopped)
        return;
    CTask::setApplicationState(CTask::AppStateStopping);
    if (CTransferManager::isInitialized())
        CTransferManager::instance()->stopCurrentTransfers();
    CTask::unscheduleAllTasks();

    // Processes events while it waits, so a queued onAboutToQuit can run the
    // whole sequence in here; then there is nothing left to do.
    CTaskManager *manager = CKernel::sTaskManager();
    if (manager)
        manager->shutdownTasks(true);
    if (CTask::getApplicationState() == CTask::AppStateStopped)
        return;
    int hungThreads = manager ? manager->runningTaskThreadCount() : 0;
    // The registration exchange thread and the host lines use what goes
    // below (network managers, database connections, logging): ended first,
    // with the task threads' bound; one that does not end counts as a hung
    // task thread.
    hungThreads += stopServerThreads(manager ? manager->shutdownWaitMs() : kStartUpServerThreadsStopMs);
    // The file line reads Space folders and version caches, which close
    // below; its step under way ended when the application stopped running.
    if (!kmStopFileLine(manager ? manager->shutdownWaitMs() : kStartUpServerThreadsStopMs))
        ++hungThreads;
    m_StoppedWithTaskThreadsRunning = hungThreads != 0;

    if (CSpaceManager::exists()) {
        CSpaceManager::instance()->shutdownWatcher(true);
        CSpaceManager::instance()->closeVersionCaches();
        // Only a stop whose task threads all ended counts as orderly.
        if (hungThreads == 0 && m_SpaceTasksInitialized)
            CSpaceManager::instance()->noteOrderlyStop();
    }
    CHTTPImpl::releaseNAMPool();
    // Threads that did not end may still use their connections; ending those
    // under them would pull the database away from running work.
    if (hungThreads == 0)
        stopDatabase();
    else
        KM_CRITICAL << "Skipped the database shut-down: task threads are still running. Threads:"
                    << hungThreads;
    if (CSettings *settings = CKernel::sSettings())
        settings->saved()->sync();
    stopLogging();
    m_RegistrationBooted = false;
    m_SpaceTasksInitialized = false;
    // Closing the lock file releases the lock and removes ".lock".
    m_DataDirLock.reset();
    CTask::setApplicationState(CTask::AppStateStopped);
}

int CStartUp::stopServerThreads(unsigned long boundMs)
{
    int hung = 0;
    // Each ends at once when told to quit its wait; the two share the bound.
    QElapsedTimer elapsed;
    elapsed.start();
    hung += kmStopHostLines(boundMs);
    const qint64 left = qMax<qint64>(0, qint64(boundMs) - elapsed.elapsed());
    if (!CRegExchangeTurn::stopThread(ulong(left)))
        ++hung;
    if (hung != 0)
        KM_CRITICAL << "Server waits did not end with the stop. Threads:" << hung;
    return hung;
}

void CStartUp::endProcessNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void CStartUp::stopDatabase()
{
    if (!m_DataBaseStarted)
        return;
    if (CDataBase *service = CDataBase::instance())
        service->shutDown(false);
    m_DataBaseStarted = false;
}

void CStartUp::stopLogging()
{
    if (CLog *logger = CKernel::sLogger())
        logger->stopLogging();
}
