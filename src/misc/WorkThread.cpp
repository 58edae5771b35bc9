#include "misc/WorkThread.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/LifeGuard.h"

namespace {

thread_local bool t_WorkThreadWorker = false;

} // namespace

struct CWorkThread::Item
{
    bool guarded = false;
    // A request's item: dropped unstarted once its guard is gone, bounded
    // in the line; `then` looks at the guard itself.
    bool request = false;
    QPointer<QObject> guard;
    std::function<void()> work;
    std::function<void()> then;
    std::function<void()> overdue;
    qint64 arrivedMs = 0;
};

struct CWorkThread::State
{
    QMutex mutex;
    QWaitCondition wake;
    // Guarded by mutex:
    std::unique_ptr<Item> granted;
    std::deque<std::unique_ptr<Item>> done;
    bool stop = false;
    // The stop gave up waiting for the item under way: nobody frees on the
    // main thread what that item leaves.
    bool abandoned = false;
    bool wakePosted = false;
};

CWorkThread::CWorkThread(const QString &name, std::function<void()> afterEach, QObject *parent)
    : QObject(parent)
    , m_Name(name)
    , m_AfterEach(std::move(afterEach))
{
    m_Timer = new QTimer(this);
    m_Timer->setSingleShot(true);
    connect(m_Timer, &QTimer::timeout, this, &CWorkThread::expire);
}

CWorkThread::~CWorkThread()
{
    stop();
}

bool CWorkThread::onWorkThread()
{
    return t_WorkThreadWorker;
}

int CWorkThread::pendingCount() const
{
    return m_Pending;
}

bool CWorkThread::isBusy() const
{
    return m_Busy;
}

void CWorkThread::setBoundMs(int ms)
{
    m_BoundMs = qMax(0, ms);
    armTimer();
}

int CWorkThread::boundMs() const
{
    return m_BoundMs;
}

void CWorkThread::queue(QObject *guard, std::function<void()> work, std::function<void()> then)
{
    auto item = std::make_unique<Item>();
    item->guarded = guard != nullptr;
    item->guard = guard;
    item->work = std::move(work);
    item->then = std::move(then);
    item->arrivedMs = CClock::instance()->elapsedMSecs();
    ++m_Pending;
    m_Line.push_back(std::move(item));
    grantNext();
}

void CWorkThread::queueRequest(
    QObject *guard, std::function<void()> work, std::function<void()> then, std::function<void()> overdue)
{
    auto item = std::make_unique<Item>();
    item->guarded = guard != nullptr;
    item->request = guard != nullptr;
    item->guard = guard;
    item->work = std::move(work);
    item->then = std::move(then);
    item->overdue = std::move(overdue);
    item->arrivedMs = CClock::instance()->elapsedMSecs();
    ++m_Pending;
    m_Line.push_back(std::move(item));
    grantNext();
    armTimer();
}

void CWorkThread::startThread()
{
    m_State = std::make_shared<State>();
    const std::shared_ptr<State> state = m_State;
    CWorkThread *const owner = this;
    const QString name = m_Name;
    const std::function<void()> afterEach = m_AfterEach;
    m_Thread = QThread::create([state, owner, name, afterEach] {
        t_WorkThreadWorker = true;
        setCurrentThreadName(name);
        for (;;) {
            std::unique_ptr<Item> next;
            {
                QMutexLocker locker(&state->mutex);
                while (!state->granted && !state->stop)
                    state->wake.wait(&state->mutex);
                if (state->stop)
                    return;
                next = std::move(state->granted);
            }
            next->work();
            if (afterEach)
                afterEach();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QMutexLocker locker(&state->mutex);
            if (state->stop) {
                // Nobody drains any more: the stop frees it on the main
                // thread once this thread ended; after a stop that gave
                // up it is left as it is, never freed here (its
                // closures belong to the main thread).
                if (state->abandoned)
                    next.release();
                else
                    state->done.push_back(std::move(next));
                return;
            }
            state->done.push_back(std::move(next));
            if (!state->wakePosted) {
                state->wakePosted = true;
                // Only a wake: the item itself goes through the list.
                // The owner outlives this thread unless a stop timed
                // out, which sets `stop` under this mutex first.
                QMetaObject::invokeMethod(owner, &CWorkThread::drain, Qt::QueuedConnection);
            }
        }
    });
    m_Thread->setObjectName(m_Name);
    m_Thread->start();
}

void CWorkThread::grantNext()
{
    // Once the stop has begun nothing more is handed to the worker and no
    // thread starts: what they would use goes with the stop.
    if (!CApplicationState::isRunning()) {
        refuseLine();
        return;
    }
    if (m_Busy)
        return;
    while (!m_Line.empty()) {
        std::unique_ptr<Item> item = std::move(m_Line.front());
        m_Line.pop_front();
        if (item->request && CLifeGuard::isGone(item->guard.data())) {
            // Nothing was asked of any server for it yet.
            m_Pending = qMax(0, m_Pending - 1);
            KM_INFO << "Skipped work whose client left before it started. Line:" << m_Name;
            continue;
        }
        if (!m_Thread)
            startThread();
        m_Busy = true;
        QMutexLocker locker(&m_State->mutex);
        m_State->granted = std::move(item);
        m_State->wake.wakeOne();
        break;
    }
    armTimer();
}

void CWorkThread::refuseLine()
{
    std::deque<std::unique_ptr<Item>> refused;
    refused.swap(m_Line);
    armTimer();
    if (refused.empty())
        return;
    m_Pending = qMax(0, m_Pending - int(refused.size()));
    KM_INFO << "Dropped work that had not started when the stop began. Line:" << m_Name
            << "Items:" << refused.size();
    for (const std::unique_ptr<Item> &item : refused) {
        if (!item->request || !item->overdue || CLifeGuard::isGone(item->guard.data()))
            continue;
        // Its client still waits: answered as a request the line cannot
        // take, from the event loop, not from inside the caller's queue().
        const QPointer<QObject> guard = item->guard;
        std::function<void()> overdue = std::move(item->overdue);
        QMetaObject::invokeMethod(
            this,
            [guard, overdue] {
                if (CLifeGuard::isGone(guard.data()))
                    return;
                const CLifeGuard::Hold hold(guard.data());
                overdue();
            },
            Qt::QueuedConnection);
    }
    // The rest is freed here, on the main thread that made it.
}

void CWorkThread::drain()
{
    if (!m_State)
        return;
    std::deque<std::unique_ptr<Item>> done;
    {
        QMutexLocker locker(&m_State->mutex);
        done.swap(m_State->done);
        m_State->wakePosted = false;
    }
    if (!done.empty())
        m_Busy = false;
    const State *const current = m_State.get();
    // A continuation that stops this thread ends the delivery too.
    while (!done.empty() && m_State.get() == current) {
        const std::unique_ptr<Item> item = std::move(done.front());
        done.pop_front();
        m_Pending = qMax(0, m_Pending - 1);
        if (item->guarded && !item->request && CLifeGuard::isGone(item->guard.data()))
            continue;
        const CLifeGuard::Hold hold(item->guard.data());
        item->then();
    }
    if (m_State.get() == current)
        grantNext();
}

void CWorkThread::armTimer()
{
    qint64 earliest = -1;
    if (m_BoundMs > 0) {
        for (const std::unique_ptr<Item> &item : m_Line) {
            if (item->request && (earliest < 0 || item->arrivedMs < earliest))
                earliest = item->arrivedMs;
        }
    }
    if (earliest < 0) {
        m_Timer->stop();
        return;
    }
    const qint64 due = qMax<qint64>(0, earliest + m_BoundMs - CClock::instance()->elapsedMSecs());
    m_Timer->start(int(qMin<qint64>(due, 24 * 3600 * 1000)));
}

void CWorkThread::expire()
{
    if (m_BoundMs <= 0)
        return;
    const qint64 now = CClock::instance()->elapsedMSecs();
    std::deque<std::unique_ptr<Item>> overdue;
    for (auto it = m_Line.begin(); it != m_Line.end();) {
        if ((*it)->request && (*it)->arrivedMs + m_BoundMs <= now) {
            overdue.push_back(std::move(*it));
            it = m_Line.erase(it);
        } else {
            ++it;
        }
    }
    armTimer();
    for (const std::unique_ptr<Item> &item : overdue) {
        m_Pending = qMax(0, m_Pending - 1);
        if (CLifeGuard::isGone(item->guard.data()))
            continue;
        KM_WARNING << "Refused a request that waited too long in its line. Line:" << m_Name;
        const CLifeGuard::Hold hold(item->guard.data());
        if (item->overdue)
            item->overdue();
    }
}

void CWorkThread::beginStop()
{
    // Freed here, on the main thread that made them.
    std::deque<std::unique_ptr<Item>> dropped;
    dropped.swap(m_Line);
    m_Timer->stop();
    m_Busy = false;
    if (!m_Thread) {
        m_Pending = 0;
        return;
    }
    {
        QMutexLocker locker(&m_State->mutex);
        m_State->stop = true;
        if (m_State->granted)
            dropped.push_back(std::move(m_State->granted));
        m_State->wake.wakeOne();
    }
    // The item under way waits for its server in nested loops of its own:
    // told to quit, each of them (and every later one) ends at once.
    m_Thread->quit();
}

bool CWorkThread::stop(unsigned long boundMs)
{
    beginStop();
    if (!m_Thread)
        return true;
    QThread *thread = m_Thread;
    m_Thread = nullptr;
    const bool ended = thread->wait(boundMs);
    std::deque<std::unique_ptr<Item>> dropped;
    if (ended) {
        delete thread;
        QMutexLocker locker(&m_State->mutex);
        dropped.swap(m_State->done);
    } else {
        KM_WARNING << "Left work that did not end when its thread stopped. Thread:" << m_Name;
        QMutexLocker locker(&m_State->mutex);
        m_State->abandoned = true;
        dropped.swap(m_State->done);
    }
    // Freed here, on the main thread that made them.
    dropped.clear();
    m_State.reset();
    m_Pending = 0;
    return ended;
}
