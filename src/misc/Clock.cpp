/*
 * Routes time readings through one replaceable clock, held in an atomic pointer so that it can be
 * swapped while other threads read it.
 */
#include "misc/Clock.h"

#include <atomic>

#include <QElapsedTimer>

namespace {
std::atomic<CClock *> s_TestClock {nullptr};

CClock *systemClock()
{
    static CClock clock;
    return &clock;
}
} // namespace

CClock *CClock::instance()
{
    CClock *clock = s_TestClock.load(std::memory_order_acquire);
    return clock ? clock : systemClock();
}

CClock *CClock::setInstanceForTesting(CClock *clock)
{
    return s_TestClock.exchange(clock, std::memory_order_acq_rel);
}

qint64 CClock::currentMSecsSinceEpoch() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 CClock::elapsedMSecs() const
{
    // The first call fixes the origin, so readings start near 0 and never collide with the -1 that
    // marks a stopped CElapsedTimer.
    static const QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

void CElapsedTimer::start()
{
    m_Start = CClock::instance()->elapsedMSecs();
}

qint64 CElapsedTimer::elapsed() const
{
    // Both readings must come from the same clock, since each may count from its own origin.
    return isValid() ? CClock::instance()->elapsedMSecs() - m_Start : 0;
}
