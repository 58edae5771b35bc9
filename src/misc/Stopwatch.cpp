/*
 * Keeps the count, total and maximum of measured times, taking the present time from CClock unless
 * the caller passes it.
 */
#include "misc/Stopwatch.h"

#include "misc/Clock.h"

CStopwatch::~CStopwatch() = default;

void CStopwatch::start()
{
    start(CClock::instance()->currentMSecsSinceEpoch());
}

void CStopwatch::start(qint64 nowMSecs)
{
    m_StartTime = nowMSecs;
}

qint64 CStopwatch::stop()
{
    return stop(CClock::instance()->currentMSecsSinceEpoch());
}

qint64 CStopwatch::stop(qint64 nowMSecs)
{
    // After start(100), stop(130) and stop(150) return 30 and 50: total 80, maximum 50.
    const qint64 elapsed = nowMSecs - m_StartTime;
    ++m_Count;
    m_Total += static_cast<quint64>(elapsed);
    if (static_cast<quint64>(elapsed) > m_Max)
        m_Max = static_cast<quint64>(elapsed);
    return elapsed;
}
