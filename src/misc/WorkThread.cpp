#include "misc/WorkThread.h"

#include <deque>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/LifeGuard.h"

namespace {

thread_local bool t_WorkThreadWorker = false;

} // namespace

struct CWorkThread::Item
{
    bool guarded = false;
    QPointer<QObject> guard;
    std::function<void()> work;
    std::function<void()> then;
};

struct CWorkThread::State
{
    QMutex mutex;
    QWaitCondition wake;
    // Guarded by mutex:
    std::deque<std::unique_ptr<Item>> work;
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

void CWorkThread::queue(QObject *guard, std::function<void()> work, std::function<void()> then)
{
    auto item = std::make_unique<Item>();
    item->guarded = guard != nullptr;
    item->guard = guard;
    item->work = std::move(work);
    item->then = std::move(then);
    if (!m_Thread) {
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
                    while (state->work.empty() && !state->stop)
                        state->wake.wait(&state->mutex);
                    if (state->stop)
                        return;
                    next = std::move(state->work.front());
                    state->work.pop_front();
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
    ++m_Pending;
    QMutexLocker locker(&m_State->mutex);
    m_State->work.push_back(std::move(item));
    m_State->wake.wakeOne();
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
    const State *const current = m_State.get();
    // A continuation that stops this thread ends the delivery too.
    while (!done.empty() && m_State.get() == current) {
        const std::unique_ptr<Item> item = std::move(done.front());
        done.pop_front();
        m_Pending = qMax(0, m_Pending - 1);
        if (item->guarded && CLifeGuard::isGone(item->guard.data()))
            continue;
        const CLifeGuard::Hold hold(item->guard.data());
        item->then();
    }
}

void CWorkThread::stop(unsigned long boundMs)
{
    if (!m_Thread)
        return;
    std::deque<std::unique_ptr<Item>> dropped;
    {
        QMutexLocker locker(&m_State->mutex);
        m_State->stop = true;
        dropped.swap(m_State->work);
        m_State->wake.wakeOne();
    }
    // Freed here, on the main thread that made them.
    dropped.clear();
    QThread *thread = m_Thread;
    m_Thread = nullptr;
    if (thread->wait(boundMs)) {
        delete thread;
        QMutexLocker locker(&m_State->mutex);
        dropped.swap(m_State->done);
    } else {
        KM_WARNING << "Left work that did not end when its thread stopped. Thread:" << m_Name;
        QMutexLocker locker(&m_State->mutex);
        m_State->abandoned = true;
        dropped.swap(m_State->done);
    }
    dropped.clear();
    m_State.reset();
    m_Pending = 0;
}
