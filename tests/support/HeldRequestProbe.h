#pragma once

// Shows that a thread waiting for the registration server keeps no lock that
// other threads need. The double holds a request (fault "hold"); the probe,
// on a thread of its own, waits until the double reports it held, runs
// `work` on a further thread, gives it up to kWorkMs to end, and then
// releases the double. The work counts as done while the request was held
// only when it ended and the double still held the request afterwards (a
// waiter that gives up on its time-out would free a lock as well).
//
//   CHeldRequestProbe probe(double, [] { return writeOnThisThread(); });
//   probe.start();
//   QCOMPARE(int(registration.sendToDevice(...)), 0);   // held, then released
//   QVERIFY(probe.finish());
//   QVERIFY2(probe.workEndedWhileHeld(), qPrintable(probe.describe()));
//
// Start it before the call that makes the request. While the probe runs,
// its thread is the only user of the double object.

#include <atomic>
#include <functional>
#include <memory>

#include <QString>

class CRegServerDouble;
class QThread;

class CHeldRequestProbe
{
public:
    // The longest the work may take while the request is held. A hang guard:
    // work that needs no lock of the waiting thread ends long before, however
    // loaded the machine.
    static constexpr int kWorkMs = 60000;
    // A safety net only, for the double to report the held request.
    static constexpr int kWatchMs = 120000;

    CHeldRequestProbe(CRegServerDouble &server, std::function<bool()> work);
    // Waits for the probe's threads.
    ~CHeldRequestProbe();
    CHeldRequestProbe(const CHeldRequestProbe &) = delete;
    CHeldRequestProbe &operator=(const CHeldRequestProbe &) = delete;

    void start();
    // True once the probe's thread has ended (within the deadlines above).
    bool finish();

    bool sawHeld() const { return m_SawHeld.load(); }
    bool workEndedWhileHeld() const { return m_EndedWhileHeld.load(); }
    // What the work returned.
    bool workOk() const { return m_WorkOk.load(); }
    // "held: yes, work: 12 ms, still held: yes", for a failure message.
    QString describe() const;

private:
    void watch();

    CRegServerDouble &m_Server;
    const std::function<bool()> m_Work;
    std::unique_ptr<QThread> m_Watcher;
    std::atomic<bool> m_SawHeld {false};
    std::atomic<bool> m_WorkDone {false};
    std::atomic<bool> m_WorkOk {false};
    std::atomic<bool> m_StillHeld {false};
    std::atomic<bool> m_EndedWhileHeld {false};
    std::atomic<qint64> m_WorkMs {-1};
};
