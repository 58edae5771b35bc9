// The agent's entry point: one instance per user, the start-up controller
// driven through initialisation, boot and start, the clock watcher and the
// idle-shutdown task, then the main event loop until something quits it.
// Objects are torn down in the reverse order of their creation.

#include <QCoreApplication>
#include <QScopedPointer>

#include "api/HttpApi.h"
#include "api/WebSessions.h"
#include "app/ApplicationEventFilter.h"
#include "app/IdleShutdownTask.h"
#include "app/StartUp.h"
#include "core/NotificationManager.h"
#include "core/Task.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/CrashHandler.h"
#include "misc/Path.h"
#include "platform/singleapplication/QtSingleCoreApplication.h"
#include "system/Translations.h"

namespace {

// The first idle check, after start.
const quint64 kMainIdleTaskDelayMs = 30000;
// How long a second start waits for the running agent to take its message.
const int kMainWakeUpTimeoutMs = 500;

// Everything after the single-instance guard; the objects it creates are
// handed out so that main() destroys them in reverse order.
int runAgent(CStartUp &controller, QScopedPointer<KMApplicationEventFilter> &clockWatcher,
    QScopedPointer<CIdleShutdownTask> &idleTask)
{
    CSettings *settings = CKernel::sSettings();
    settings->setIsDaemon();
    if (!controller.initKM())
        return 1;
    CTranslations::instance()->addSearchPath(CPath(CTranslations::s_ResourceSearchPath));
    CNotificationManager::instance();

    if (!CHttpApi::instance()->listen(false) && shouldLog(QtWarningMsg, QStringLiteral("[Info]"))) {
        KM_INFO << "API not started. There is no way to administrate this Agent directly.\n"
                   "\tYou can enable the API by adding 'http-api-port=<port> to settings file.";
    }
    CIdleShutdownTask::setWebSessionsCheck(
        [] { return CWebSessions::instance()->hasActiveSessions(); });

    if (!controller.bootApplication())
        return 1;
    if (!controller.startApplication())
        return 1;
    settings->setSyncToFileSystemSupported(!settings->isWebportalAgent());

    clockWatcher.reset(new KMApplicationEventFilter());
    clockWatcher->install();
    controller.startBackgroundTasks(false);
    idleTask.reset(new CIdleShutdownTask());
    idleTask->schedule(kMainIdleTaskDelayMs);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    CStartUp::tuneMemoryAllocator();
    CCrashHandler crashHandler;
    CCrashHandler::installProcessHandler();
    CCrashHandler::installThreadHandler();
    // Lines logged before logging starts and after it stops read as every
    // other line does; Qt's own warnings too, such as those of the
    // single-instance guard's runtime folder.
    CLog::installConsoleHandler();

    const QString name = QString::fromWCharArray(kmLabel(KmLabelApplicationName));
    QScopedPointer<QtSingleCoreApplication> app(new QtSingleCoreApplication(name, argc, argv));
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setOrganizationDomain(QStringLiteral("kavrimond.org"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kavrimond Systems"));

    // A second start only wakes the running agent and says so on standard
    // error (the console handler's line; it opens no log file).
    if (app->isRunning()) {
        const bool woken = app->sendMessage(QStringLiteral("WAKE_UP"), kMainWakeUpTimeoutMs);
        const QString pid = app->runningPid() > 0 ? QStringLiteral(" (pid %1)").arg(app->runningPid()) : QString();
        if (woken)
            KM_WARNING << qPrintable(QStringLiteral("Another agent of this user is running%1; it was asked to wake "
                                                    "up, this command line was not used.").arg(pid));
        else
            KM_WARNING << qPrintable(QStringLiteral("Another agent of this user is running%1 but did not answer; "
                                                    "this command line was not used.").arg(pid));
        return woken ? 0 : 1;
    }

    CCrashHandler::attachToEventLoop();
    int code = 1;
    {
        CStartUp controller;
        QScopedPointer<KMApplicationEventFilter> clockWatcher;
        QScopedPointer<CIdleShutdownTask> idleTask;
        code = runAgent(controller, clockWatcher, idleTask);
        // The idle task may still be in its perform on a task thread (its
        // own quit ended the loop): freed only once that thread let go.
        CTaskDeleter()(idleTask.take());
        clockWatcher.reset();
        controller.stopApplication();
        // A task thread that did not end would meet the destructors of the
        // services it still uses.
        if (controller.stoppedWithTaskThreadsRunning())
            CStartUp::endProcessNow(code);
    }
    app.reset();
    return code;
}
