#include "RegServerCom/RegExchangeTurn.h"

#include <memory>

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include "core/Task.h"
#include "db/DBConnection.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/LifeGuard.h"
#include "transfer/HTTPImpl.h"

namespace {

// The calling thread's chain holds the turn.
thread_local bool t_RegTurnHeld = false;
// The calling thread is the exchange thread.
thread_local bool t_RegTurnExchangeThread = false;
// How long the end of the application waits for an exchange under way.
const unsigned long kRegTurnThreadStopMs = 30 * 1000;

bool regTurnOnMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace

// Runs what it is given one item after another. The items are a plain
// queue, not events: a nested loop inside one exchange (the transport's)
// never starts the next item.
class CRegExchangeTurn::CExchangeThread : public QThread
{
public:
    CExchangeThread() { setObjectName(QStringLiteral("RegExchange")); }

    void post(std::function<void()> work)
    {
        QMutexLocker locker(&m_Mutex);
        m_Work.append(std::move(work));
        m_Wake.wakeOne();
    }

    // What is not started yet is dropped; the exchange under way is told
    // to quit: its wait for the server (a nested loop of this thread) ends
    // at once, as does every later one.
    void stop()
    {
        QList<std::function<void()>> dropped;
        {
            QMutexLocker locker(&m_Mutex);
            m_Stop = true;
            dropped.swap(m_Work);
            m_Wake.wakeOne();
        }
        quit();
    }

protected:
    void run() override
    {
        t_RegTurnExchangeThread = true;
        for (;;) {
            std::function<void()> work;
            {
                QMutexLocker locker(&m_Mutex);
                while (m_Work.isEmpty() && !m_Stop)
                    m_Wake.wait(&m_Mutex);
                if (m_Stop)
                    break;
                work = m_Work.takeFirst();
            }
            work();
            // Nothing of one exchange stays for the next, nor past a
            // database or network reset between them.
            CHTTPImpl::releaseThreadNAM();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            CDBConnection::release();
        }
    }

private:
    QMutex m_Mutex;
    QWaitCondition m_Wake;
    QList<std::function<void()>> m_Work;
    bool m_Stop = false;
};

CRegExchangeTurn *CRegExchangeTurn::instance()
{
    // Lives as long as the process: requests may still be queued at exit.
    static CRegExchangeTurn *turn = new CRegExchangeTurn;
    return turn;
}

bool CRegExchangeTurn::postToExchangeThread(std::function<void()> work)
{
    // Under the thread mutex: the stop's stopThread() takes the thread under
    // it after the state changed, so nothing reaches a thread that goes, and
    // none starts after it.
    QMutexLocker locker(&m_ThreadMutex);
    if (!CTask::isApplicationRunning())
        return false;
    if (!m_Thread) {
        m_Thread = new CExchangeThread;
        m_Thread->start();
        static bool routineAdded = false;
        if (!routineAdded) {
            routineAdded = true;
            qAddPostRoutine(&CRegExchangeTurn::stopExchangeThread);
        }
    }
    m_Thread->post(std::move(work));
    return true;
}

void CRegExchangeTurn::stopExchangeThread()
{
    stopThread(kRegTurnThreadStopMs);
}

bool CRegExchangeTurn::stopThread(unsigned long boundMs)
{
    CRegExchangeTurn *turn = instance();
    CExchangeThread *thread = nullptr;
    {
        QMutexLocker locker(&turn->m_ThreadMutex);
        thread = turn->m_Thread;
        turn->m_Thread = nullptr;
    }
    {
        // Nothing waiting is granted any more; a grant posted but not
        // started (dropped below) never releases the turn itself.
        QMutexLocker locker(&turn->m_Mutex);
        turn->m_Waiting.clear();
    }
    if (regTurnOnMainThread())
        turn->m_Timer->stop();
    if (!thread)
        return true;
    thread->stop();
    // An exchange under way ends at once when told to quit; one that does
    // not is left to the process's end rather than freed under it.
    if (!thread->wait(boundMs)) {
        KM_WARNING << "Left a registration exchange that did not end with the application.";
        return false;
    }
    delete thread;
    QMutexLocker locker(&turn->m_Mutex);
    turn->m_Taken = false;
    turn->m_TakenByRequest = false;
    return true;
}

bool CRegExchangeTurn::onExchangeThread()
{
    return t_RegTurnExchangeThread;
}

void CRegExchangeTurn::runOnExchangeThread(std::function<void()> work)
{
    if (!postToExchangeThread(std::move(work)))
        KM_INFO << "Dropped work for the registration exchange thread: the stop has begun.";
}

void CRegExchangeTurn::queueExchange(
    QObject *guard, std::function<void()> work, std::function<void()> then, std::function<void()> busy,
    bool changesPassword)
{
    if (!CTask::isApplicationRunning()) {
        KM_INFO << "Refused a registration exchange: the stop has begun.";
        // Answered from the event loop, as a request the line cannot take.
        const QPointer<QObject> alive(guard);
        QMetaObject::invokeMethod(
            this,
            [alive, busy] {
                if (busy && !CLifeGuard::isGone(alive.data()))
                    busy();
            },
            Qt::QueuedConnection);
        return;
    }
    {
        QMutexLocker locker(&m_Mutex);
        Waiting waiting;
        waiting.changesPassword = changesPassword;
        waiting.guard = guard;
        waiting.work = std::move(work);
        waiting.then = std::move(then);
        waiting.busy = std::move(busy);
        waiting.arrivedMs = CClock::instance()->elapsedMSecs();
        m_Waiting.append(std::move(waiting));
    }
    QMetaObject::invokeMethod(this, &CRegExchangeTurn::grantNext, Qt::QueuedConnection);
    armTimer();
}

bool CRegExchangeTurn::queueTaskExchange(std::function<void()> work, bool changesPassword)
{
    if (!CTask::isApplicationRunning()) {
        KM_INFO << "Dropped a task's registration exchange: the stop has begun.";
        return false;
    }
    {
        QMutexLocker locker(&m_Mutex);
        Waiting waiting;
        waiting.changesPassword = changesPassword;
        waiting.work = std::move(work);
        waiting.arrivedMs = CClock::instance()->elapsedMSecs();
        waiting.request = false;
        m_Waiting.append(std::move(waiting));
    }
    // The grant is made on the main thread, as every other.
    QMetaObject::invokeMethod(this, &CRegExchangeTurn::grantNext, Qt::QueuedConnection);
    return true;
}

bool CRegExchangeTurn::runTaskExchange(std::function<void()> work)
{
    // Part of the exchange that holds the turn: it goes on as it is.
    if (t_RegTurnHeld || !QCoreApplication::instance()) {
        work();
        return true;
    }
    if (!CTask::isApplicationRunning()) {
        KM_INFO << "Dropped a task's registration exchange: the stop has begun.";
        return false;
    }
    if (regTurnOnMainThread()) {
        work();
        return true;
    }
    struct Sync
    {
        QMutex mutex;
        QWaitCondition done;
        bool finished = false;
        bool ran = false;
    };
    // Freed with the last copy of the item: after it ran, or when the line
    // dropped it; either way the waiting thread goes on.
    struct Notifier
    {
        std::shared_ptr<Sync> sync;
        ~Notifier()
        {
            QMutexLocker locker(&sync->mutex);
            sync->finished = true;
            sync->done.wakeAll();
        }
    };
    const std::shared_ptr<Sync> sync = std::make_shared<Sync>();
    {
        const std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
        notifier->sync = sync;
        // Refused once the stop has begun: freed here, which ends the wait.
        queueTaskExchange([notifier, work] {
            work();
            QMutexLocker locker(&notifier->sync->mutex);
            notifier->sync->ran = true;
        });
    }
    // The grant comes from the main thread: once the application ends (and
    // the main thread may wait for this one) nobody waits any longer; what
    // the item captured is its own.
    QMutexLocker locker(&sync->mutex);
    while (!sync->finished && CTask::isApplicationRunning())
        sync->done.wait(&sync->mutex, 200);
    return sync->ran;
}

bool CRegExchangeTurn::requestWaitingLocked() const
{
    for (const Waiting &waiting : m_Waiting) {
        if (waiting.request)
            return true;
    }
    return false;
}

bool CRegExchangeTurn::passwordChangeWaitingLocked() const
{
    for (const Waiting &waiting : m_Waiting) {
        if (waiting.changesPassword)
            return true;
    }
    return false;
}

CRegExchangeTurn::CRegExchangeTurn()
{
    // Queued starts and the bound's timers run on the main thread, whoever
    // asked first.
    m_Timer = new QTimer(this);
    m_Timer->setSingleShot(true);
    connect(m_Timer, &QTimer::timeout, this, &CRegExchangeTurn::expire);
    if (QCoreApplication *application = QCoreApplication::instance())
        moveToThread(application->thread());
}

void CRegExchangeTurn::armTimer()
{
    qint64 due = -1;
    {
        QMutexLocker locker(&m_Mutex);
        // Only an API request's wait is bounded.
        qint64 earliest = -1;
        for (const Waiting &waiting : m_Waiting) {
            if (waiting.request && (earliest < 0 || waiting.arrivedMs < earliest))
                earliest = waiting.arrivedMs;
        }
        if (earliest >= 0)
            due = qMax<qint64>(0, earliest + m_BoundMs - CClock::instance()->elapsedMSecs());
    }
    if (due < 0)
        m_Timer->stop();
    else
        m_Timer->start(int(qMin<qint64>(due, 24 * 3600 * 1000)));
}

bool CRegExchangeTurn::tryTake()
{
    QMutexLocker locker(&m_Mutex);
    if (m_Taken || !m_Waiting.isEmpty())
        return false;
    m_Taken = true;
    return true;
}

void CRegExchangeTurn::release()
{
    bool next = false;
    {
        QMutexLocker locker(&m_Mutex);
        m_Taken = false;
        m_TakenByRequest = false;
        m_TakenChangesPassword = false;
        next = !m_Waiting.isEmpty();
    }
    if (next)
        QMetaObject::invokeMethod(this, &CRegExchangeTurn::grantNext, Qt::QueuedConnection);
}

void CRegExchangeTurn::refuseWaiting()
{
    QList<Waiting> refused;
    {
        QMutexLocker locker(&m_Mutex);
        refused.swap(m_Waiting);
    }
    armTimer();
    if (refused.isEmpty())
        return;
    KM_INFO << "Dropped registration exchanges that had not started when the stop began. Count:"
            << refused.size();
    for (const Waiting &waiting : qAsConst(refused)) {
        // A request whose client waits is answered "busy, try again".
        if (waiting.request && waiting.busy && !CLifeGuard::isGone(waiting.guard.data()))
            waiting.busy();
    }
}

void CRegExchangeTurn::grantNext()
{
    // Once the stop has begun nothing is granted: the exchange thread and
    // what it uses (network, database) go with the stop.
    if (!CTask::isApplicationRunning()) {
        refuseWaiting();
        return;
    }
    Waiting next;
    {
        QMutexLocker locker(&m_Mutex);
        // A request whose client left is dropped unseen.
        while (!m_Waiting.isEmpty() && m_Waiting.first().request
            && CLifeGuard::isGone(m_Waiting.first().guard.data()))
            m_Waiting.removeFirst();
        if (m_Taken || m_Waiting.isEmpty())
            return;
        next = m_Waiting.takeFirst();
        m_Taken = true;
        m_TakenByRequest = next.request;
        m_TakenChangesPassword = next.changesPassword;
    }
    armTimer();
    const bool posted
        = postToExchangeThread([this, work = std::move(next.work), then = std::move(next.then)]() mutable {
              t_RegTurnHeld = true;
              work();
              t_RegTurnHeld = false;
              // Posted before release() asks for the next: the answer comes
              // first. Moved, not copied: nothing of the main thread's is
              // freed here.
              if (then)
                  QMetaObject::invokeMethod(this, std::move(then), Qt::QueuedConnection);
              release();
          });
    if (posted)
        return;
    // Only the main thread changes the state, so this is not reached; kept
    // whole all the same: the turn is free again, a waiting client answered.
    release();
    if (next.request && next.busy && !CLifeGuard::isGone(next.guard.data()))
        next.busy();
}

void CRegExchangeTurn::expire()
{
    QList<Waiting> overdue;
    {
        QMutexLocker locker(&m_Mutex);
        const qint64 now = CClock::instance()->elapsedMSecs();
        for (int i = 0; i < m_Waiting.size();) {
            if (m_Waiting.at(i).request && m_Waiting.at(i).arrivedMs + m_BoundMs <= now)
                overdue.append(m_Waiting.takeAt(i));
            else
                ++i;
        }
    }
    armTimer();
    for (const Waiting &waiting : overdue) {
        if (CLifeGuard::isGone(waiting.guard.data()))
            continue;
        KM_WARNING << "Refused a request that waited too long for the registration server. Reason:"
                   << "\"another exchange is under way\"";
        waiting.busy();
    }
}

bool CRegExchangeTurn::heldHere()
{
    return t_RegTurnHeld;
}

bool CRegExchangeTurn::isTaken() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Taken;
}

int CRegExchangeTurn::queuedCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Waiting.size();
}

bool CRegExchangeTurn::isRequestUnderWay() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TakenByRequest || m_TakenChangesPassword || requestWaitingLocked() || passwordChangeWaitingLocked();
}

bool CRegExchangeTurn::isPasswordChangeUnderWay() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TakenChangesPassword || passwordChangeWaitingLocked();
}

void CRegExchangeTurn::setBoundForTesting(int ms)
{
    QMutexLocker locker(&m_Mutex);
    m_BoundMs = ms;
}

void CRegExchangeTurn::resetForTesting()
{
    {
        QMutexLocker locker(&m_Mutex);
        m_Waiting.clear();
        m_Taken = false;
        m_TakenByRequest = false;
        m_TakenChangesPassword = false;
        m_BoundMs = 90 * 1000;
    }
    t_RegTurnHeld = false;
    m_Timer->stop();
}

CRegExchangeTurn::CScope::CScope(bool mainThreadOnly)
{
    if ((mainThreadOnly && !regTurnOnMainThread()) || t_RegTurnHeld) {
        m_Ok = true;
        return;
    }
    if (CRegExchangeTurn::instance()->tryTake()) {
        m_Ok = true;
        m_Owned = true;
        t_RegTurnHeld = true;
    }
}

CRegExchangeTurn::CScope::~CScope()
{
    if (!m_Owned)
        return;
    t_RegTurnHeld = false;
    CRegExchangeTurn::instance()->release();
}

CRegExchangeTurn::CSuspend::CSuspend()
    : m_Was(t_RegTurnHeld)
{
    t_RegTurnHeld = false;
}

CRegExchangeTurn::CSuspend::~CSuspend()
{
    t_RegTurnHeld = m_Was;
}
