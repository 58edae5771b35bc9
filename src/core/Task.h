#pragma once

#include <QAtomicInt>
#include <QtGlobal>

// Base of every background task, and the process-wide application state that
// gates the task queues, the database layer and every long loop. The state is
// read lock-free from any thread.
class CTask
{
public:
    // Value 1 is not used.
    enum ApplicationState {
        AppStateRunning = 0,
        AppStateStopping = 2,
        AppStateStopped = 3,
    };

    static void setApplicationState(ApplicationState state);
    static ApplicationState getApplicationState();
    static bool isApplicationRunning();

    // Set once when the background tasks are started after login; never reset.
    static bool getTasksMayStart();
    static void setTasksMayStart(bool mayStart);

private:
    static QAtomicInt s_AppState;
    static QAtomicInt s_TasksMayStart;
};
