/*
 * Keeps the run state in one process-wide atomic, so set() swaps it and hands back the previous
 * value in one step while other threads poll it without a lock.
 */
#include "kernel/ApplicationState.h"

#include <QAtomicInt>

namespace {
QAtomicInt applicationStateValue(CApplicationState::Running);
}

CApplicationState::State CApplicationState::set(State state)
{
    return State(applicationStateValue.fetchAndStoreOrdered(state));
}

CApplicationState::State CApplicationState::get()
{
    return State(applicationStateValue.loadAcquire());
}

bool CApplicationState::isRunning()
{
    return applicationStateValue.loadAcquire() == Running;
}

// The list conversions of misc/Cont.h read the state through this.
bool kmContApplicationRunning()
{
    return CApplicationState::isRunning();
}
