#pragma once

// CGuiEventWaiter: waits for one event group of the GUI event queues to be
// processed and then continues the API chain that queued it. Made by
// CApiResponse::queueEventsAndWait on the main thread before the events are
// queued (so a group that finishes at once is not missed), connected to the
// hub's doGuiEventGroupProcessingFinished; it owns itself and ends with
// deleteLater once it delivered, timed out or was told to give up.
//
//   created + connected --> continuation run (callback kept) --+
//                       --> group finished (flag kept) --------+--> delivered once --> deleteLater
//                       --> time-out: the time-out action, no delivery ------------> deleteLater
//
// A group that never finishes would hold a request forever: the waiter gives
// up after its time-out (300 s unless a test sets it shorter).

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "kernel/Kernel.h"
#include "misc/Cont.h"

class CGuiEventWaiter : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiEventWaiter)

public:
    // 300 s: far beyond any group the synchronizer applies in one run.
    static constexpr int DefaultTimeoutMs = 300000;

    // A timeout of 0 or less takes the current default.
    explicit CGuiEventWaiter(const QByteArray &eventGroupGlobalID, int timeoutMs = 0);
    ~CGuiEventWaiter() override;

    // Delivers the group ID once the group has finished, while `guard` lives.
    Cont<QByteArray> getCont(QObject *guard);
    // Called once when the time runs out before the group finished.
    void setTimeoutAction(std::function<void()> action) { m_TimeoutAction = std::move(action); }

    QByteArray eventGroupGlobalID() const { return m_EventGroupGlobalID; }

    // The time-out of waiters made without one; 0 or less restores 300 s.
    static void setDefaultTimeoutForTesting(int timeoutMs);
    static int defaultTimeout();
    // Waiters alive now (made and not yet destroyed).
    static int liveCount();

public slots:
    void onGuiEventGroupProcessingFinished(QByteArray eventGroupGlobalID, bool result);

private:
    void doCallbackAndFinish();
    void onTimeout();
    // Stops listening and waiting, and deletes the waiter later.
    void finish();

    std::function<void(QByteArray)> m_Cont;
    const QByteArray m_EventGroupGlobalID;
    bool m_Finished = false;
    bool m_Done = false;
    QTimer m_Timer;
    std::function<void()> m_TimeoutAction;
};
