#pragma once

// CRegExchangeTurn: the one agent-wide turn of the registration exchanges
// that read or change the registration (login, password checks and changes,
// registration, the poller's exchange), first come first served. Nobody
// waits for it by blocking:
//   - a task thread (the poller) takes it with tryTake() or not at all, and
//     tries again on its next run;
//   - an API request on the main thread queues a step (queue()) that the
//     turn starts from the event loop once it is the request's; a request
//     whose client left meanwhile is dropped, one that waited past the bound
//     gets its `busy` step ("busy, try again");
//   - any other registration exchange on the main thread runs only while
//     the turn is free (CScope), and is answered CRegResult::Busy otherwise,
//     so that no exchange is ever started inside another's wait.
//
// Who holds the turn is kept per thread (a "chain"): the code that took it
// and everything it calls may exchange freely; while that code waits for
// the server in a nested event loop (CSuspend), whatever the loop runs
// meanwhile does not hold it.
//
//   API request --> queue --> [turn free, nobody before it] --> start (holds)
//                      \--> bound passed --> busy      \--> release --> next
//
// The state has its own mutex, held only for a few assignments, never while
// anybody waits. Created on first use and kept for the life of the process;
// main thread for queue() and the testing setters, any thread for the rest.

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
    // Main thread. `start` runs from the event loop once the turn is taken
    // for this request (never inside the caller's stack, which its wait
    // could outlive), holding it (its chain holds it while it runs); the
    // turn is released when `start` returns. `busy` runs instead once the
    // request waited longer than the bound. With `guard` gone before its
    // turn, neither runs.
    void queue(QObject *guard, std::function<void()> start, std::function<void()> busy);

    // The calling thread's chain holds the turn.
    static bool heldHere();
    bool isTaken() const;
    int queuedCount() const;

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
        std::function<void()> start;
        std::function<void()> busy;
        qint64 arrivedMs = 0;
    };
    void grantNext();
    void expire();
    // Wakes expire() when the longest-waiting request reaches the bound.
    // Main thread.
    void armTimer();

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    bool m_Taken = false;
    QList<Waiting> m_Waiting;
    int m_BoundMs = 90 * 1000;
    // Main thread only:
    QTimer *m_Timer = nullptr;
};
