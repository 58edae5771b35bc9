#pragma once

// Continuations: work that delivers its result later, written as a chain of
// steps. A Cont<T> is a recipe: run with a callback, it starts its work and
// calls the callback with a T when the result is there (at once, later from
// the event loop, or never). Steps are chained with >>= (bind: the next step
// takes the value) and >> (then: the value is dropped); a step that never
// calls its callback ends the chain, which is how a written reply or error
// ends a JSON function of the HTTP API.
//
//   Cont<int> m = pure(1);
//   (m >>= [](int x) { return pure(QString::number(x)); })
//       .runCont1([](QString s) { ... });          // "1", synchronously
//
// A continuation made with a guard object delivers only while that object
// lives and is not marked gone (CLifeGuard; checked when each value arrives,
// through a QPointer taken at construction), and holds a CLifeGuard while
// the rest of the chain runs; a dropped value is logged once. bind, sequence, mapM, pure,
// wrap of a plain object and Cont() make unguarded continuations. Chains run
// on the thread that runs them and on the thread that delivers; a guard is
// valid only on its own thread.
//
// Beside the templates: the list conversions into JSON values (map,
// containerToVariant, mapToVariant), which give up with an empty list once
// the application stops running, and the waits for a signal
// (waitForQObjectSignal0c, bounded by waitWithDeadline), and work that waits
// for a server, started for a request outside its frames (startFromEventLoop).

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "misc/LifeGuard.h"
#include "misc/Optional.h"

// The empty value: a Cont<Unit> only tells that something has finished.
struct Unit
{
};

template<class T>
class Cont
{
public:
    using value_type = T;
    using Callback = std::function<void(T)>;
    using Run = std::function<void(Callback)>;

    // Delivers T() at once, on every run; no guard.
    Cont()
        : m_Run([](Callback callback) { callback(T()); })
    {
    }

    // The body runs on every run, whether the guard still lives or not; the
    // guard is checked only when a value arrives.
    Cont(QObject *guard, const Run &run)
    {
        const bool guarded = guard != nullptr;
        const QPointer<QObject> weak(guard);
        m_Run = [guarded, weak, run](Callback callback) {
            run([guarded, weak, callback](T value) {
                if (!guarded) {
                    callback(std::move(value));
                    return;
                }
                if (!CLifeGuard::isGone(weak.data())) {
                    // The guard's code runs on: it is not freed under it.
                    const CLifeGuard::Hold hold(weak.data());
                    callback(std::move(value));
                    return;
                }
                KM_WARNING << "Stopping Monad/Cont/callback chain, guard pointer no longer valid";
            });
        };
    }

    template<class F>
    void runCont1(F &&callback) const
    {
        // A copy: the body may destroy or reassign this Cont while it runs.
        const Run run = m_Run;
        run(Callback(std::forward<F>(callback)));
    }

    // Starts a finished chain; its value is not wanted.
    void evalCont() const
    {
        runCont1([](T) {});
    }

private:
    Run m_Run;
};

template<template<class> class M, class T>
struct Monad;

template<class T>
struct Monad<Cont, T>
{
    static Cont<T> pure(T value)
    {
        return Cont<T>(nullptr, [value](typename Cont<T>::Callback callback) { callback(value); });
    }

    // f runs once per value m delivers, in the call stack of that delivery.
    template<class A>
    static Cont<T> bind(Cont<A> m, std::function<Cont<T>(A)> f)
    {
        return Cont<T>(nullptr, [m, f](typename Cont<T>::Callback callback) {
            m.runCont1([f, callback](A value) { f(std::move(value)).runCont1(callback); });
        });
    }
};

template<class T>
Cont<T> pure(T value)
{
    return Monad<Cont, T>::pure(std::move(value));
}

template<template<class> class M, class T>
M<T> pure(T value)
{
    return Monad<M, T>::pure(std::move(value));
}

// The Cont<B> a step from A returns.
template<class A, class F>
using KmContStepResult = std::decay_t<std::invoke_result_t<F, A>>;

template<class A, class F>
KmContStepResult<A, F> operator>>=(Cont<A> m, F f)
{
    using ContB = KmContStepResult<A, F>;
    using B = typename ContB::value_type;
    return Monad<Cont, B>::bind(std::move(m), std::function<ContB(A)>(std::move(f)));
}

template<class A, class G>
std::decay_t<std::invoke_result_t<G>> operator>>(Cont<A> m, G g)
{
    using ContB = std::decay_t<std::invoke_result_t<G>>;
    using B = typename ContB::value_type;
    return Monad<Cont, B>::bind(std::move(m), std::function<ContB(A)>([g](A) { return g(); }));
}

// ---- Lists of continuations -------------------------------------------------

// Runs the elements one after the other and delivers their values in list
// order. The accumulator is built from the first element to the last, so
// the last element starts first and each element starts only after the one
// behind it delivered:
//
//   [c1, c2, c3]: run c3 -> x3, run c2 -> x2, run c1 -> x1, [] -> [x1, x2, x3]
//
// An element that never delivers holds the whole sequence; an empty list
// delivers an empty list at once.
template<template<class> class M, template<class> class L, class T>
M<L<T>> sequence(L<M<T>> list)
{
    M<L<T>> accumulator = pure<M, L<T>>(L<T>());
    for (const M<T> &element : list) {
        const M<L<T>> previous = accumulator;
        accumulator = Monad<M, L<T>>::bind(element, std::function<M<L<T>>(T)>([previous](T x) {
            return Monad<M, L<T>>::bind(previous, std::function<M<L<T>>(L<T>)>([x](L<T> xs) {
                xs.append(x);
                return pure<M, L<T>>(std::move(xs));
            }));
        }));
    }
    return accumulator;
}

// Applies f to every element in list order, at once; the results in a list of
// the same length and order.
template<template<class> class L, class A, class B>
L<B> fmap(std::function<B(A)> f, L<A> list)
{
    L<B> result;
    result.reserve(list.size());
    for (const A &element : list)
        result.append(f(element));
    return result;
}

// fmap, then sequence: f is called for every input when mapM is called; the
// continuations it returned run when the result runs.
template<template<class> class M, template<class> class L, class A, class T>
M<L<T>> mapM(std::function<M<T>(A)> f, L<A> list)
{
    return sequence<M, L, T>(fmap<L, A, M<T>>(std::move(f), std::move(list)));
}

// ---- Member functions as continuations --------------------------------------

// The member runs when, and each time, the result runs; never when wrap
// returns. A QObject keeps guarding its own members: a value that arrives
// after the object is gone goes nowhere instead of into a freed object.
template<class T, class C>
Cont<T> kmContGuardedByObject(C *object, const Cont<T> &m)
{
    if constexpr (std::is_base_of<QObject, C>::value) {
        return Cont<T>(object, [m](typename Cont<T>::Callback callback) { m.runCont1(callback); });
    } else {
        (void)object;
        return m;
    }
}

// A member returning its value (QVariant, QByteArray ...).
template<class T, class C>
Cont<T> wrap(C *object, T (C::*function)())
{
    return kmContGuardedByObject<T>(object,
        pure(true) >> [object, function] { return pure<T>((object->*function)()); });
}

// A member returning a continuation of its value.
template<class T, class C>
Cont<T> wrap(C *object, Cont<T> (C::*function)())
{
    return kmContGuardedByObject<T>(
        object, pure(true) >> [object, function] { return (object->*function)(); });
}

// ---- Waiting on this thread -------------------------------------------------

// Runs m on this thread and waits in a nested event loop, unless the value
// came at once, until it arrives or (timeoutMs >= 0) the time is up; `done`
// tells which. A value after that finds no loop and is dropped.
template<class T>
T kmContEvalInLoop(Cont<T> m, int timeoutMs, bool *done)
{
    struct State
    {
        QPointer<QEventLoop> loop;
        bool done = false;
        T result {};
    };
    QEventLoop loop;
    const std::shared_ptr<State> state = std::make_shared<State>();
    state->loop = &loop;
    (std::move(m) >>= [state](T value) {
        if (!state->done && state->loop) {
            state->result = std::move(value);
            state->done = true;
            state->loop->exit(0);
        }
        return pure(Unit());
    }).evalCont();
    // An exit asked for before exec() starts would be lost: the flag.
    if (!state->done) {
        QTimer deadline;
        deadline.setSingleShot(true);
        if (timeoutMs >= 0) {
            QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
            deadline.start(timeoutMs);
        }
        CLockWatch::checkBeforeNestedLoop("evalWithEventLoop");
        loop.exec();
    }
    state->loop.clear();
    *done = state->done;
    return state->result;
}

// Runs a continuation to its end on this thread and returns what it
// delivered; a nested event loop waits unless the value came at once. It
// returns only once a value arrives (or the application quits, then T()):
// callers pass chains that deliver. A chain that may end in an error reply
// never delivers; such callers use the bounded form below.
template<class T>
T evalWithEventLoop(Cont<T> m)
{
    bool done = false;
    return kmContEvalInLoop(std::move(m), -1, &done);
}

// The same, for at most `timeoutMs`: unset when no value arrived by then.
template<class T>
COptional<T> evalWithEventLoop(Cont<T> m, int timeoutMs)
{
    bool done = false;
    const T result = kmContEvalInLoop(std::move(m), qMax(0, timeoutMs), &done);
    return done ? COptional<T>(result) : COptional<T>();
}

// ---- Waiting for a signal ---------------------------------------------------

// Delivers once `sender` emits `signal` (a signal without arguments), on
// each run:
//   1. a receiver object (a plain QObject) is made with the given parent;
//   2. the signal is connected to it (automatic connection type);
//   3. start is called: connected first, so a signal that start itself
//      emits is caught;
//   4. on the signal the receiver is deleted, which ends the connection,
//      and then the continuation is called: a second emission reaches no one.
// Without a signal the receiver stays until its parent goes: give it one
// (waitWithDeadline does).
template<class S, class Signal, class Start>
Cont<Unit> waitForQObjectSignal0c(S *sender, Signal signal, Start start, QObject *parent)
{
    return Cont<Unit>(nullptr, [sender, signal, start, parent](Cont<Unit>::Callback callback) {
        QObject *receiver = new QObject(parent);
        QObject::connect(sender, signal, receiver, [receiver, callback]() {
            const Cont<Unit>::Callback next = callback;
            delete receiver;
            next(Unit());
        });
        start();
    });
}

// A wait for a signal with a deadline, for the requests of the HTTP API.
// On each run a holder object is made as a child of `guard` (the request's
// response object) and handed to `makeWait`, which gives the receiver
// objects of its waits that holder as parent. Then, whichever comes first:
//   - the wait delivers: the holder with its receivers is deleted (later, by
//     the event loop) and the value goes on;
//   - `timeoutMs` pass: the holder with its receivers is deleted at once, so
//     a late signal reaches no one, and `fallback` runs instead;
//   - `guard` is destroyed: the holder and its receivers go with it and
//     nothing is delivered.
// A guard already gone when the run starts starts nothing. Main thread.
template<class T>
Cont<T> waitWithDeadline(QObject *guard, int timeoutMs,
    std::function<Cont<T>(QObject *receiverParent)> makeWait, std::function<Cont<T>()> fallback)
{
    const QPointer<QObject> weakGuard(guard);
    const bool guarded = guard != nullptr;
    return Cont<T>(guard,
        [weakGuard, guarded, timeoutMs, makeWait, fallback](typename Cont<T>::Callback callback) {
            if (guarded && CLifeGuard::isGone(weakGuard.data()))
                return;
            const QPointer<QObject> holder = new QObject(weakGuard.data());
            const std::shared_ptr<bool> finished = std::make_shared<bool>(false);
            // The timer is the context of its own slot: deleting the holder
            // inside that slot does not tear down the call under way.
            QTimer *deadline = new QTimer(holder.data());
            deadline->setSingleShot(true);
            QObject::connect(deadline, &QTimer::timeout, deadline,
                [deadline, holder, finished, fallback, callback] {
                    if (*finished)
                        return;
                    *finished = true;
                    deadline->setParent(nullptr);
                    deadline->deleteLater();
                    delete holder.data();
                    fallback().runCont1(callback);
                });
            makeWait(holder.data()).runCont1([holder, finished, callback](T value) {
                if (*finished)
                    return;
                *finished = true;
                // Possibly called from a slot of one of the holder's
                // receivers: deleted once that call is over.
                if (holder)
                    holder->deleteLater();
                callback(std::move(value));
            });
            if (!*finished && holder)
                deadline->start(qMax(0, timeoutMs));
        });
}

// ---- Work that waits, started for a request ---------------------------------

// Delivers what `work` returns, for a request of the HTTP API whose work
// waits in a nested event loop (a server exchange). Meanwhile the loop serves
// other requests, and the client of this one may leave, which deletes its
// objects; so `work` runs from this thread's event loop, outside every frame
// of the caller, and only while `guard` (the request's response object)
// lives; `skipped` runs instead when the guard went first. Once started the
// work runs to its end; its value goes on only while the guard still lives,
// else `dropped` gets it (for a log line). Main thread.
template<class T>
Cont<T> startFromEventLoop(QObject *guard, std::function<T()> work, std::function<void()> skipped,
    std::function<void(const T &)> dropped)
{
    const QPointer<QObject> alive(guard);
    return Cont<T>(guard, [alive, work, skipped, dropped](typename Cont<T>::Callback callback) {
        QTimer::singleShot(0, [alive, work, skipped, dropped, callback] {
            if (CLifeGuard::isGone(alive.data())) {
                skipped();
                return;
            }
            const T value = work();
            if (CLifeGuard::isGone(alive.data())) {
                dropped(value);
                return;
            }
            callback(value);
        });
    });
}

// ---- Lists into JSON values -------------------------------------------------

// Whether the application is still running (CTask's state, read without a
// lock): the list conversions give up once it is not.
bool kmContApplicationRunning();

// f applied to every element, in input order. The application state is read
// before each element; once it is not running the result is an empty list,
// never a shortened one.
template<class A, class B>
QList<B> map(std::function<B(const A &)> f, const QList<A> &list)
{
    QList<B> result;
    if (list.isEmpty())
        return result;
    result.reserve(list.size());
    for (const A &element : list) {
        if (!kmContApplicationRunning())
            return QList<B>();
        result.append(f(element));
    }
    return result;
}

// The elements of a QList (in order) or a QSet (in its own order) as one
// QVariant holding a QVariantList: a JSON array, [] when empty or when the
// application stops during the walk; never an invalid QVariant.
template<class T, template<class> class C>
QVariant containerToVariant(const C<T> &container)
{
    QVariantList result;
    for (const T &element : container) {
        if (!kmContApplicationRunning())
            return QVariant(QVariantList());
        result.append(QVariant::fromValue(element));
    }
    return QVariant(result);
}

template<class T>
struct KmContNoDeduction
{
    using type = T;
};

// map, then containerToVariant; A comes from the list alone, so f may be a
// lambda.
template<class A>
QVariant mapToVariant(
    std::function<QVariant(const typename KmContNoDeduction<A>::type &)> f, const QList<A> &list)
{
    return containerToVariant(map<A, QVariant>(f, list));
}
