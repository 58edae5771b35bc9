#pragma once

// Work that waits for a server, taken off the main thread: the main thread
// serves the HTTP API and must not wait in a nested loop, where other
// requests run inside the waiting one and the waiting one's client may
// leave. runOffMainThread() hands `work` (synchronous engine code, nested
// loops and all) to the exchange thread and continues the chain on the main
// thread once the value is there:
//
//   main:      run --> [guard gone? skipped()] --> post ----------+
//   exchange:                 work() (waits for the server) <-----+--> value
//   main:      guard lives and is not gone? --> callback(value), else dropped(value)
//
// The exchange thread is one thread with an event loop of its own, started
// on first use and stopped when the application object goes; jobs run one at
// a time in the order posted, so objects they create keep a living thread.
// Once started a job runs to its end, whoever waits for it. Main thread
// (the guard is checked there).

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

#include "misc/Cont.h"
#include "misc/LifeGuard.h"

// Runs `job` on the exchange thread, then `then` on the main thread (not at
// all once the application object is gone).
void kmPostToExchangeThread(std::function<void()> job, std::function<void()> then);
// True on the exchange thread.
bool kmIsExchangeThread();

template<class T>
Cont<T> runOffMainThread(QObject *guard, std::function<T()> work, std::function<void()> skipped,
    std::function<void(const T &)> dropped)
{
    const QPointer<QObject> alive(guard);
    return Cont<T>(guard, [alive, work, skipped, dropped](typename Cont<T>::Callback callback) {
        if (CLifeGuard::isGone(alive.data())) {
            skipped();
            return;
        }
        const std::shared_ptr<T> value = std::make_shared<T>();
        kmPostToExchangeThread([work, value] { *value = work(); },
            [alive, value, dropped, callback] {
                if (CLifeGuard::isGone(alive.data())) {
                    dropped(*value);
                    return;
                }
                callback(*value);
            });
    });
}
