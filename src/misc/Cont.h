#pragma once

// Continuations: work that delivers its result later, written as a chain of
// steps. A Cont<T> is a recipe: run with a callback, it starts its work and
// calls the callback with a T when the result is there (at once, later from
// the event loop, or never). Steps are chained with >>= (bind: the next step
// takes the value) and >> (sequence: the value is dropped); a step that never
// calls its callback ends the chain, which is how a written reply or error
// ends a JSON function of the HTTP API.
//
//   Cont<int> m = pure(1);
//   (m >>= [](int x) { return pure(QString::number(x)); })
//       .runCont1([](QString s) { ... });          // "1", synchronously
//
// A continuation made with a guard object delivers only while that object
// lives (checked when each value arrives, through a QPointer taken at
// construction); a dropped value is logged once. bind, sequence and pure make
// unguarded continuations. Chains run on the thread that runs them and on
// the thread that delivers; a guard is valid only on its own thread.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QPointer>

#include "kernel/Logging.h"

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

    // Never delivers (an empty slot, such as an unset optional continuation).
    Cont()
        : m_Run([](Callback) {})
    {
    }

    Cont(QObject *guard, Run run)
    {
        const bool guarded = guard != nullptr;
        const QPointer<QObject> weak(guard);
        m_Run = [guarded, weak, run](Callback callback) {
            run([guarded, weak, callback](T value) {
                if (!guarded || !weak.isNull()) {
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
        m_Run(Callback(std::forward<F>(callback)));
    }

    // Starts a finished chain; its value is not wanted.
    void evalCont() const
    {
        m_Run([](T) {});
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

// Runs a continuation to its end on this thread and returns what it
// delivered; a nested event loop waits unless the value came at once. It
// returns only once a value arrives: callers pass chains that deliver.
template<class T>
T evalWithEventLoop(Cont<T> m)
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
        if (!state->done) {
            state->result = std::move(value);
            state->done = true;
            if (state->loop)
                state->loop->exit(0);
        }
        return pure(Unit());
    }).evalCont();
    // An exit asked for before exec() starts would be lost: the flag.
    if (!state->done)
        loop.exec();
    return state->result;
}

// Applies a step to every element and delivers the results in input order;
// when one element's step does not deliver, nothing is delivered.
template<class A, class F>
Cont<QList<typename KmContStepResult<A, F>::value_type>> mapM(QList<A> elements, F f)
{
    using B = typename KmContStepResult<A, F>::value_type;
    using Step = std::function<Cont<QList<B>>(int, QList<B>)>;
    const std::shared_ptr<Step> step = std::make_shared<Step>();
    const std::weak_ptr<Step> weakStep = step;
    *step = [elements, f, weakStep](int index, QList<B> done) -> Cont<QList<B>> {
        if (index >= elements.size())
            return pure(std::move(done));
        const std::shared_ptr<Step> next = weakStep.lock();
        return f(elements.at(index)) >>= [next, index, done](B value) {
            QList<B> more = done;
            more.append(std::move(value));
            return (*next)(index + 1, more);
        };
    };
    // The chain keeps the step alive while it runs.
    return Cont<QList<B>>(nullptr, [step](typename Cont<QList<B>>::Callback callback) {
        (*step)(0, QList<B>()).runCont1(callback);
    });
}
