#pragma once

// CWorkThread: one thread of its own that runs synchronous work (engine code
// that waits for a server in nested event loops of its own) one item after
// another, while the main thread, which serves the HTTP API, goes on; each
// item's `then` continues on the main thread once its `work` returned.
//
//   main:    queue(guard, work, then) --> [line, main thread only]
//   main:    grant: next item --> [locked slot]
//   worker:  take --> work() --> afterEach() --> [locked done list] --> wake main
//   main:    drain --> guard lives and is not gone? then() : nothing
//                  --> the item (both closures, their captures) freed here
//                  --> grant the next
//
// The line is kept on the main thread and handed to the worker one item at
// a time, never as events: the nested loop of one item never starts the
// next, and whether an item may still start (its client may have left, it
// may have waited past the line's bound) is decided where its guard lives.
// Both closures are made and freed on the main thread; the worker only
// calls `work`, between two sections under the mutex, so everything `work`
// writes is seen by `then`. An item once started runs to its end, whoever
// waits for it (a Space made on a server is kept).
//
// The thread starts on first use; stop() drops what has not started, tells
// the item under way to quit its loops (QThread::quit(): its waits for a
// server end at once as "told to quit"), waits for it (bounded) and
// delivers nothing more; a later queue() starts a new thread. Once the
// application's stop has begun (its state is no longer running) no item is
// handed to the worker and no thread starts: what is queued then, or still
// waits in the line, is dropped with one log line; a request's item whose
// client waits gets its `overdue` answer instead. An item under way runs to
// its end and its `then` is still delivered. Main thread, except
// onWorkThread().

#include <deque>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "misc/Cont.h"

class QThread;
class QTimer;

class CWorkThread : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CWorkThread)

public:
    // `afterEach` runs on the worker after every item (dropping what the
    // item left bound to the thread: its network manager, its database
    // connection).
    explicit CWorkThread(const QString &name, std::function<void()> afterEach = {}, QObject *parent = nullptr);
    ~CWorkThread() override;

    // `then` runs only while `guard` lives and is not marked gone
    // (CLifeGuard), held meanwhile; with a null guard it always runs. The
    // work runs whoever waits for it, and is not bounded in the line.
    void queue(QObject *guard, std::function<void()> work, std::function<void()> then);
    // A request's item: dropped unstarted when `guard` is gone (or marked
    // gone) by its turn; `overdue` runs instead of it once it has waited
    // longer than the line's bound without starting (only while the guard
    // lives). `then` runs after the work whether the guard lives or not (it
    // looks at the guard itself), holding it while it does. Once the stop
    // has begun `overdue` answers at once (from the event loop). A null
    // guard makes a plain queue() item.
    void queueRequest(QObject *guard, std::function<void()> work, std::function<void()> then,
        std::function<void()> overdue);
    // How long a request's item may wait for its start; 0: no bound.
    void setBoundMs(int ms);
    int boundMs() const;
    // Drops the items not started and their answers; tells the item under
    // way to quit its loops and waits up to `boundMs` for it. False when it
    // did not end (left to the process; the caller counts it as hung).
    bool stop(unsigned long boundMs = 30 * 1000);
    // The first half of stop(), which does not wait: several threads are
    // told at once, then each is waited for.
    void beginStop();
    // Items queued or running whose `then` has not run yet.
    int pendingCount() const;
    // An item is under way on the worker.
    bool isBusy() const;
    // The calling thread is the worker of some CWorkThread.
    static bool onWorkThread();

private:
    struct Item;
    struct State;
    void startThread();
    void grantNext();
    // The stop has begun: drops the items not handed over.
    void refuseLine();
    void drain();
    void expire();
    void armTimer();

    QString m_Name;
    std::function<void()> m_AfterEach;
    // Shared with the running thread (which may outlive a stop that timed out).
    std::shared_ptr<State> m_State;
    QThread *m_Thread = nullptr;
    // Main thread only: the items not handed to the worker yet.
    std::deque<std::unique_ptr<Item>> m_Line;
    bool m_Busy = false;
    int m_Pending = 0;
    int m_BoundMs = 0;
    QTimer *m_Timer = nullptr;
};

// Runs `work` on `thread` and delivers its value on the main thread while
// `guard` lives and is not gone; else `dropped` gets it (a log line). The
// work is queued when the chain runs and runs to its end.
template<class T>
Cont<T> runOnWorkThread(CWorkThread *thread, QObject *guard, std::function<T()> work,
    std::function<void(const T &)> dropped)
{
    const QPointer<QObject> alive(guard);
    const QPointer<CWorkThread> worker(thread);
    return Cont<T>(guard, [alive, worker, work, dropped](typename Cont<T>::Callback callback) {
        if (!worker)
            return;
        // Written by the worker before its item is handed back, read here after.
        const std::shared_ptr<T> value = std::make_shared<T>();
        worker->queue(
            nullptr, [work, value] { *value = work(); },
            [alive, value, dropped, callback] {
                if (CLifeGuard::isGone(alive.data())) {
                    dropped(*value);
                    return;
                }
                callback(*value);
            });
    });
}

// As runOnWorkThread, for a request that waits in `thread`'s line: with
// `guard` gone before its turn nothing runs; past the line's bound
// `overdue` answers instead (error 60) and the chain ends. A null guard
// queues work that runs whoever waits (no bound) and always delivers.
template<class T>
Cont<T> runRequestOnWorkThread(CWorkThread *thread, QObject *guard, std::function<T()> work,
    std::function<void(const T &)> dropped, std::function<void()> overdue)
{
    const QPointer<QObject> alive(guard);
    const QPointer<CWorkThread> worker(thread);
    const bool guarded = guard != nullptr;
    return Cont<T>(guard, [guarded, alive, worker, work, dropped, overdue](typename Cont<T>::Callback callback) {
        if (!worker || (guarded && !alive))
            return;
        const std::shared_ptr<T> value = std::make_shared<T>();
        worker->queueRequest(
            alive.data(), [work, value] { *value = work(); },
            [guarded, alive, value, dropped, callback] {
                if (guarded && CLifeGuard::isGone(alive.data())) {
                    dropped(*value);
                    return;
                }
                callback(*value);
            },
            overdue);
    });
}
