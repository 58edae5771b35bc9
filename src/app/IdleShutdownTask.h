#pragma once

// CIdleShutdownTask: ends an agent that has nothing to do. Scheduled by the
// entry point 30000 ms after start on the timed queue; every run schedules
// the next. Once no Space had outgoing events or uploads (while
// synchronisation is on) and no web session was active for
// `idle-shutdown-timeout` seconds (at least 30), it starts an archive
// clean-up and quits the application when the clean-up reports completion,
// or at the first run more than 300000 ms after the clean-up began.
//
//   run --> timeout 0? stop --> outgoing work or web session? not idle, 60 s
//       --> idle start unset? set it, t + 1 s --> before idle start + t? t/5
//       --> clean-up once (quit on completion), else after 300 s: quit
//
// The quit on completion is a one-shot connection: it goes when it fired
// or when the agent stops being idle, so a clean-up the user asks for later
// does not end the agent. Runs on a task thread; quits through a queued call
// so the application quits on the main thread. Time comes from CClock.

#include <atomic>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QList>
#include <QMetaObject>

#include "core/Task.h"

class CIdleShutdownTask : public CTask
{
    Q_DISABLE_COPY(CIdleShutdownTask)

public:
    // How long after starting the clean-up the agent quits anyway.
    static constexpr qint64 CleanupGraceMs = 300000;
    // The shortest idle period, in seconds.
    static constexpr qint64 MinimumIdleSeconds = 30;
    static constexpr quint64 BusyRetryMs = 60000;

    // When the clean-up was first started (ms since 1970); 0 until then,
    // then kept for the rest of the process.
    static std::atomic<qint64> cleanupTriggeredTime;

    // Whether any web session of the HTTP API is active. The entry point,
    // which links the API, installs the real question; without one the
    // answer is no.
    static void setWebSessionsCheck(std::function<bool()> check);

    CIdleShutdownTask();
    ~CIdleShutdownTask() override;

    void performTask() override;

    QDateTime idleStart() const { return m_IdleStart; }
    bool isCleanupConnected() const;

private:
    // True when a Space of the list has rows in the outgoing-event or the
    // upload table.
    static bool hasOutgoingWork(const QList<unsigned int> &spaceIDs);
    void notIdle();
    void dropCleanupConnection();

    // Only the performing thread touches these; a task never runs twice at once.
    QDateTime m_IdleStart;
    std::shared_ptr<QMetaObject::Connection> m_CleanupConnection;
};
