#pragma once

// CRegExchangeTurn: the one agent-wide turn of the registration exchanges
// that read or change the registration (login, password checks and changes,
// registration, the poller's exchange), first come first served. Nobody
// waits for it by blocking:
//   - a task thread (the poller) queues its exchange (queueTaskExchange())
//     behind whoever is in the line and returns; the exchange runs on the
//     exchange thread in its turn and hands its outcome back to the task;
//   - an API request on the main thread queues its exchange (queueExchange())
//     that runs on the exchange thread once the turn is the request's, and
//     continues on the main thread with the answer; a request whose client
//     left before its turn is dropped, one that waited past the bound gets
//     its `busy` step ("busy, try again");
//   - any other registration exchange on the main thread runs only while
//     the turn is free (CScope), and is answered CRegResult::Busy otherwise,
//     so that no exchange is ever started inside another's wait.
//
// The exchange thread is one thread of its own that runs the granted
// exchanges one at a time, in the turn's order; its work items are a plain
// queue, never events, so the nested loop of one exchange never starts the
// next. The main thread never waits for a server: it hands the synchronous
// engine call over and continues when it is done.
//
// Once the application's stop has begun (its state is no longer running)
// nothing is granted or handed to the exchange thread, and it is not
// started again: an exchange queued then, or still waiting, is dropped with
// a log line (a request answered with its `busy` step, a task's follow-up
// with false); an exchange under way runs to its end.
//
// Who holds the turn is kept per thread (a "chain"): the code that took it
// and everything it calls may exchange freely; while that code waits for
// the server in a nested event loop (CSuspend), whatever the loop runs
// meanwhile does not hold it.
//
//   API request --> queueExchange --> [turn free, nobody before it]
//        --> work on the exchange thread (holds) --> release --> next
//                                     \--> its continuation on the main thread
//                  \--> bound passed --> busy
//
// The state has its own mutex, held only for a few assignments, never while
// anybody waits. Created on first use and kept for the life of the process;
// main thread for queueExchange() and the testing setters, any thread for
// the rest.

#include <functional>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>

class QTimer;

class CRegExchangeTurn : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegExchangeTurn)

public:
    static CRegExchangeTurn *instance();

    // Takes the turn when it is free and nobody is queued for it; false
    // otherwise. Never waits. The caller releases it.
    bool tryTake();
    void release();
    // Main thread. Once the turn is this request's, `work` runs on the
    // exchange thread holding it; `then` runs on the main thread afterwards
    // (whether `guard` still lives or not: it records what must be recorded
    // and looks at the request's life itself). `then` never runs, nor is
    // freed, on the exchange thread; `work` hands its outcome over through
    // what both hold. `busy` runs instead once the request waited longer
    // than the bound. With `guard` gone before its turn, none runs.
    // `changesPassword`: the exchange may change the password stored here
    // (a password change), which a login decided on this device waits for.
    void queueExchange(QObject *guard, std::function<void()> work, std::function<void()> then,
        std::function<void()> busy, bool changesPassword = false);
    // Any thread. `work` runs on the exchange thread holding the turn once
    // the items before it are done, and hands its outcome on itself (a
    // task's exchange: nobody waits for it). Not bounded in the line, not
    // an API request (isRequestUnderWay()), dropped only when the
    // application ends. `changesPassword` as for queueExchange() (the
    // pre-login refresh may mark the stored password wrong). False, `work`
    // freed unrun, once the stop has begun.
    bool queueTaskExchange(std::function<void()> work, bool changesPassword = false);
    // A task thread's exchange that the task needs before it goes on (the
    // poller's deletion of a message, its follow-up read of the
    // registration): queued as queueTaskExchange(), then the calling task
    // thread waits, holding no lock, until `work` has run or was dropped
    // (false). Held here already, or on the main thread (which grants the
    // turn and must never wait for it), `work` runs at once; once the stop
    // has begun it is dropped (false) unless the turn is held here.
    bool runTaskExchange(std::function<void()> work);
    // Runs `work` on the exchange thread outside the turn, after what is
    // there already (an exchange that reads or changes nothing of the
    // registration: the network check's ping); dropped once the stop has
    // begun. Any thread.
    void runOnExchangeThread(std::function<void()> work);
    // The calling thread is the exchange thread.
    static bool onExchangeThread();
    // The application's stop: drops every exchange not started, tells the
    // one under way to quit its wait and waits up to `boundMs` for the
    // exchange thread. False when it did not end (left to the process; the
    // caller counts it as hung). A later exchange starts the thread again
    // while the application runs. Main thread.
    static bool stopThread(unsigned long boundMs);

    // The calling thread's chain holds the turn.
    static bool heldHere();
    bool isTaken() const;
    int queuedCount() const;
    // An API request's exchange holds the turn or waits for it: what it does
    // (a login's switch of the loaded registration, say) may still come.
    // A task's exchange that may change the stored password (the pre-login
    // refresh) counts as well. Only the poller's exchange, or none, means no.
    bool isRequestUnderWay() const;
    // An exchange that may change the password stored here holds the turn
    // or waits for it: a login decided on this device waits behind it.
    bool isPasswordChangeUnderWay() const;

    // Holds the turn for a scope: at once when this chain holds it already,
    // else only when tryTake() succeeds (ok() false: nothing held). With
    // `mainThreadOnly`, a scope on any other thread is ok() without taking
    // anything: task threads serialise their own exchanges where needed.
    class CScope
    {
        Q_DISABLE_COPY(CScope)

    public:
        explicit CScope(bool mainThreadOnly = false);
        ~CScope();
        bool ok() const { return m_Ok; }

    private:
        bool m_Ok = false;
        bool m_Owned = false;
    };

    // While a holder waits in a nested event loop, what the loop runs does
    // not hold the turn; restored at the end of the scope.
    class CSuspend
    {
        Q_DISABLE_COPY(CSuspend)

    public:
        CSuspend();
        ~CSuspend();

    private:
        bool m_Was = false;
    };

    // How long a queued request may wait (default 90 s, as a throttled
    // password check).
    void setBoundForTesting(int ms);
    // Forgets the queue and frees the turn: tests start clean.
    void resetForTesting();

private:
    CRegExchangeTurn();
    struct Waiting
    {
        QPointer<QObject> guard;
        std::function<void()> busy;
        std::function<void()> work;
        std::function<void()> then;
        qint64 arrivedMs = 0;
        // An API request's: bounded in the line, dropped once its guard is
        // gone. A task's is neither.
        bool request = true;
        bool changesPassword = false;
    };
    void grantNext();
    // The line holds an API request.
    bool requestWaitingLocked() const;
    bool passwordChangeWaitingLocked() const;
    void expire();
    class CExchangeThread;
    // Hands `work` to the exchange thread, started on first use (ended by
    // the stop, or when the application object goes); false, nothing
    // started or handed over, once the stop has begun. Any thread.
    bool postToExchangeThread(std::function<void()> work);
    // The stop has begun: every exchange still waiting is dropped, a
    // request whose client waits answered `busy`. Main thread.
    void refuseWaiting();
    static void stopExchangeThread();
    // Wakes expire() when the longest-waiting request reaches the bound.
    // Main thread.
    void armTimer();

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    bool m_Taken = false;
    // The holder is a queued request's exchange.
    bool m_TakenByRequest = false;
    // The holder may change the stored password.
    bool m_TakenChangesPassword = false;
    QList<Waiting> m_Waiting;
    int m_BoundMs = 90 * 1000;
    // Main thread only:
    QTimer *m_Timer = nullptr;
    // Guarded by m_ThreadMutex (any thread may post to it):
    QMutex m_ThreadMutex;
    CExchangeThread *m_Thread = nullptr;
};
