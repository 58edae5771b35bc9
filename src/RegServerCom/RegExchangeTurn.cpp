#include "RegServerCom/RegExchangeTurn.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// The calling thread's chain holds the turn.
thread_local bool t_RegTurnHeld = false;

bool regTurnOnMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace

CRegExchangeTurn *CRegExchangeTurn::instance()
{
    // Lives as long as the process: requests may still be queued at exit.
    static CRegExchangeTurn *turn = new CRegExchangeTurn;
    return turn;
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
        if (!m_Waiting.isEmpty()) {
            qint64 earliest = m_Waiting.first().arrivedMs;
            for (const Waiting &waiting : m_Waiting)
                earliest = qMin(earliest, waiting.arrivedMs);
            due = qMax<qint64>(0, earliest + m_BoundMs - CClock::instance()->elapsedMSecs());
        }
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
        next = !m_Waiting.isEmpty();
    }
    if (next)
        QMetaObject::invokeMethod(this, &CRegExchangeTurn::grantNext, Qt::QueuedConnection);
}

void CRegExchangeTurn::queue(QObject *guard, std::function<void()> start, std::function<void()> busy)
{
    {
        QMutexLocker locker(&m_Mutex);
        Waiting waiting;
        waiting.guard = guard;
        waiting.start = std::move(start);
        waiting.busy = std::move(busy);
        waiting.arrivedMs = CClock::instance()->elapsedMSecs();
        m_Waiting.append(std::move(waiting));
    }
    // Started from the event loop even when the turn is free: never inside
    // the caller's own stack (a request's end signal, say), which the wait
    // may outlive if its client leaves meanwhile.
    QMetaObject::invokeMethod(this, &CRegExchangeTurn::grantNext, Qt::QueuedConnection);
    armTimer();
}

void CRegExchangeTurn::grantNext()
{
    Waiting next;
    {
        QMutexLocker locker(&m_Mutex);
        // A request whose client left is dropped unseen.
        while (!m_Waiting.isEmpty() && m_Waiting.first().guard.isNull())
            m_Waiting.removeFirst();
        if (m_Taken || m_Waiting.isEmpty())
            return;
        next = m_Waiting.takeFirst();
        m_Taken = true;
    }
    armTimer();
    const bool was = t_RegTurnHeld;
    t_RegTurnHeld = true;
    next.start();
    t_RegTurnHeld = was;
    release();
}

void CRegExchangeTurn::expire()
{
    QList<Waiting> overdue;
    {
        QMutexLocker locker(&m_Mutex);
        const qint64 now = CClock::instance()->elapsedMSecs();
        for (int i = 0; i < m_Waiting.size();) {
            if (m_Waiting.at(i).arrivedMs + m_BoundMs <= now)
                overdue.append(m_Waiting.takeAt(i));
            else
                ++i;
        }
    }
    armTimer();
    for (const Waiting &waiting : overdue) {
        if (waiting.guard.isNull())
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
