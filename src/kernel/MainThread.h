#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QThread>

// Moves a process-wide object that listens to the hub's queued signals into
// the main thread. Whichever thread asks for it first creates it; a task
// thread has no event loop of its own (and may end), so the object would
// never hear a signal again.
inline void kmMoveToMainThread(QObject *object)
{
    if (QCoreApplication *application = QCoreApplication::instance()) {
        if (object->thread() != application->thread())
            object->moveToThread(application->thread());
    }
}
