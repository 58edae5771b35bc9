/*
 * Runs a piece of work while the double holds a request and notes whether the work ended before
 * the request was let go. start() launches a watching thread that polls the double, runs the work
 * on a second thread, looks at the hold again and then releases it. If no held request is seen in
 * time, the work never runs. The results are atomics, complete once finish() has returned true.
 */
#include "support/HeldRequestProbe.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QVariantMap>

#include "support/RegServerDouble.h"

namespace {

// How often the probe asks the double whether it holds a request.
const unsigned long kHeldRequestProbePollMs = 20;

int heldRequestProbeHeld(CRegServerDouble &server)
{
    return server.state().value(QStringLiteral("held")).toInt();
}

QString heldRequestProbeYesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

CHeldRequestProbe::CHeldRequestProbe(CRegServerDouble &server, std::function<bool()> work)
    : m_Server(server)
    , m_Work(std::move(work))
{
}

CHeldRequestProbe::~CHeldRequestProbe()
{
    if (m_Watcher)
        m_Watcher->wait();
}

void CHeldRequestProbe::start()
{
    m_Watcher.reset(QThread::create([this] { watch(); }));
    m_Watcher->start();
}

bool CHeldRequestProbe::finish()
{
    return m_Watcher && m_Watcher->wait(kWatchMs + kWorkMs);
}

QString CHeldRequestProbe::describe() const
{
    return QStringLiteral("held: %1, work: %2 ms, still held: %3")
        .arg(heldRequestProbeYesNo(sawHeld()))
        .arg(m_WorkMs.load())
        .arg(heldRequestProbeYesNo(m_StillHeld.load()));
}

void CHeldRequestProbe::watch()
{
    const QDeadlineTimer deadline(kWatchMs);
    while (!deadline.hasExpired()) {
        if (heldRequestProbeHeld(m_Server) > 0) {
            m_SawHeld = true;
            break;
        }
        QThread::msleep(kHeldRequestProbePollMs);
    }
    if (!m_SawHeld)
        return;
    std::unique_ptr<QThread> worker(QThread::create([this] {
        QElapsedTimer timer;
        timer.start();
        m_WorkOk = m_Work();
        m_WorkMs = timer.elapsed();
        m_WorkDone = true;
    }));
    worker->start();
    worker->wait(kWorkMs);
    if (m_WorkDone.load()) {
        // Must be asked before the release below, which ends the hold.
        m_StillHeld = heldRequestProbeHeld(m_Server) > 0;
        m_EndedWhileHeld = m_StillHeld.load();
    }
    m_Server.control(QStringLiteral("release"));
    // No limit here: the worker uses this object, so it must end before the object goes.
    worker->wait();
}
