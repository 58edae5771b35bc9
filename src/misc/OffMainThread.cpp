/*
 * Runs jobs on one lazily started worker thread and queues each job's follow-up to the application
 * object's thread. The first post creates the thread and its worker object; the application's
 * destruction tears both down.
 */
#include "misc/OffMainThread.h"

#include <QCoreApplication>
#include <QThread>

#include "kernel/Global.h"

namespace {

// Lives on the exchange thread; jobs are queued calls on it.
QObject *g_OffMainThreadWorker = nullptr;
QThread *g_OffMainThreadThread = nullptr;

// Must not run on the exchange thread, where the blocking call would deadlock.
void offMainThreadStop()
{
    if (!g_OffMainThreadThread)
        return;
    // A job under way ends first: it was started for someone.
    QMetaObject::invokeMethod(g_OffMainThreadWorker, [] { delete g_OffMainThreadWorker; },
        Qt::BlockingQueuedConnection);
    g_OffMainThreadWorker = nullptr;
    g_OffMainThreadThread->quit();
    // A QThread must have finished before it is deleted.
    g_OffMainThreadThread->wait();
    delete g_OffMainThreadThread;
    g_OffMainThreadThread = nullptr;
}

// Main thread.
QObject *offMainThreadWorker()
{
    if (g_OffMainThreadWorker)
        return g_OffMainThreadWorker;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return nullptr;
    g_OffMainThreadThread = new QThread;
    g_OffMainThreadThread->setObjectName(QStringLiteral("Exchange"));
    g_OffMainThreadWorker = new QObject;
    g_OffMainThreadWorker->moveToThread(g_OffMainThreadThread);
    QObject::connect(application, &QObject::destroyed, [] { offMainThreadStop(); });
    g_OffMainThreadThread->start();
    // Queued because the name applies to the thread that makes the call; it is posted ahead of the
    // first job.
    QMetaObject::invokeMethod(g_OffMainThreadWorker,
        [] { setCurrentThreadName(QStringLiteral("Exchange")); }, Qt::QueuedConnection);
    return g_OffMainThreadWorker;
}

} // namespace

void kmPostToExchangeThread(std::function<void()> job, std::function<void()> then)
{
    QObject *worker = offMainThreadWorker();
    QCoreApplication *application = QCoreApplication::instance();
    // Without an application, neither job nor then is called.
    if (!worker || !application)
        return;
    // QObject clears QPointers before emitting destroyed, so a job that ends while
    // offMainThreadStop() waits finds null and drops its follow-up.
    const QPointer<QCoreApplication> main(application);
    QMetaObject::invokeMethod(worker,
        [job, then, main] {
            job();
            if (main)
                QMetaObject::invokeMethod(main.data(), then, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

bool kmIsExchangeThread()
{
    return g_OffMainThreadThread && QThread::currentThread() == g_OffMainThreadThread;
}
