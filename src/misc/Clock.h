#pragma once

#include <QDateTime>
#include <QtGlobal>

// The one source of time for logic that schedules or measures: wall-clock UTC
// for due times, a monotonic count for durations. Tests install a fake through
// setInstanceForTesting() and move time without sleeping. Any thread.
class CClock
{
    Q_DISABLE_COPY(CClock)

public:
    CClock() = default;
    virtual ~CClock() = default;

    // The installed test clock, else the system clock.
    static CClock *instance();
    // Installs a clock (null puts the system clock back); returns the previous one.
    static CClock *setInstanceForTesting(CClock *clock);

    virtual qint64 currentMSecsSinceEpoch() const;
    // Monotonic milliseconds from an arbitrary origin.
    virtual qint64 elapsedMSecs() const;

    QDateTime now() const
    {
        return QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch(), Qt::UTC);
    }
};

// A stopwatch over CClock::elapsedMSecs(); invalid until started.
class CElapsedTimer
{
public:
    void start();
    void invalidate() { m_Start = -1; }
    bool isValid() const { return m_Start >= 0; }
    // Milliseconds since start(); 0 while invalid.
    qint64 elapsed() const;

private:
    qint64 m_Start = -1;
};
