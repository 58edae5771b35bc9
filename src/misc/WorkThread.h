#pragma once

// CWorkThread: one thread of its own that runs synchronous work (engine code
// that waits for a server in nested event loops of its own) one item after
// another, while the main thread, which serves the HTTP API, goes on; each
// item's `then` continues on the main thread once its `work` returned.
//
//   main:    queue(guard, work, then) --> [locked queue]
//   worker:  take --> work() --> afterEach() --> [locked done list] --> wake main
//   main:    drain --> guard lives and is not gone? then() : nothing
//                  --> the item (both closures, their captures) freed here
//
// The items are a plain locked queue, never events: the nested loop of one
// item never starts the next. Both closures are made and freed on the main
// thread; the worker only calls `work`, between two sections under the
// mutex, so everything `work` writes is seen by `then`. An item once queued
// runs to its end, whoever waits for it (a Space made on a server is kept).
//
// The thread starts on first use; stop() drops what has not started, lets
// the item under way end (bounded) and delivers nothing more; a later
// queue() starts a new thread. Main thread, except onWorkThread().

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "misc/Cont.h"

class QThread;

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
    // (CLifeGuard), held meanwhile; with a null guard it always runs.
    void queue(QObject *guard, std::function<void()> work, std::function<void()> then);
    // Drops the items not started and their answers; waits up to `boundMs`
    // for the item under way (one that does not end is left to the process).
    void stop(unsigned long boundMs = 30 * 1000);
    // Items queued or running whose `then` has not run yet.
    int pendingCount() const;
    // The calling thread is the worker of some CWorkThread.
    static bool onWorkThread();

private:
    struct Item;
    struct State;
    void drain();

    QString m_Name;
    std::function<void()> m_AfterEach;
    // Shared with the running thread (which may outlive a stop that timed out).
    std::shared_ptr<State> m_State;
    QThread *m_Thread = nullptr;
    int m_Pending = 0;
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
