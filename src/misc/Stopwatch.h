#pragma once

// Times repeated operations (transfers, log polls): start() marks a start time,
// each stop() measures from it and adds to the count, the total and the
// maximum. Times are milliseconds since 1970 from CClock; the overloads that take the time
// let tests and callers with a clock of their own supply it. Belongs to one
// thread at a time.

#include <QtGlobal>

class CStopwatch
{
public:
    CStopwatch() = default;
    virtual ~CStopwatch();

    void start();
    void start(qint64 nowMSecs);
    // Elapsed milliseconds since the start time, which stays as it is.
    qint64 stop();
    qint64 stop(qint64 nowMSecs);

    qint64 getStartTime() const { return m_StartTime; }
    quint64 getTotal() const { return m_Total; }
    quint64 getCount() const { return m_Count; }
    quint64 getMax() const { return m_Max; }

private:
    qint64 m_StartTime = 0;
    quint64 m_Total = 0;
    quint64 m_Count = 0;
    quint64 m_Max = 0;
};
