#pragma once

// What the engine asks of the start-up controller (CStartUp in app/), which
// sits in the top tier: the engine and the database layer reach it through
// CKernel::startUp() without naming the application's class. The controller
// registers itself with CKernel::setStartUp() when it is constructed and
// unregisters in its destructor; it lives on the main thread.

#include <QString>

class QObject;

class IStartUpController
{
public:
    virtual ~IStartUpController() = default;

    // The controller as a QObject: its thread, and the target of queued
    // calls to its slots (loginStatusChanged).
    virtual QObject *controllerObject() = 0;
    // The registration data is loaded.
    virtual bool isRegistrationBooted() const = 0;
    // The database service was started by the controller.
    virtual bool dataBaseStarted() const = 0;
    // A progress text during start-up; the agent only logs it.
    virtual void showStartupMessage(QString text) = 0;
};
