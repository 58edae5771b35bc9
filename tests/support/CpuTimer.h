#pragma once

#include <ctime>

#include <QtGlobal>

// The CPU time the calling thread used since start(): bounds on work that
// must not run away (a damaged input parsed for ever, an expansion without
// end). Unlike the wall time it does not grow while other programs hold the
// cores of a loaded machine.
class CCpuTimer
{
public:
    void start() { m_StartNs = now(); }
    qint64 elapsed() const { return (now() - m_StartNs) / 1000000; }

private:
    static qint64 now()
    {
        timespec ts {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    qint64 m_StartNs = 0;
};
