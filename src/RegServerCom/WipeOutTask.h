#pragma once

#include <atomic>

#include <QList>
#include <QMutex>
#include <QObject>

#include "core/Task.h"

class CRegServer;

// Wipes out the registrations the registration server ordered this device to
// wipe: their Spaces (rows, folders, version caches, transfer folders), the
// address book, invitations and server records, the registration itself, and
// when the last one is finished the exported data and the log files.
//
// One per process, owned by the registration service, which hands it
// registration IDs (the poller's wipe-out order, and at boot every row that
// still carries WipeOutPending). Runs on a task thread, also before any
// login; every run works through a copy of the list, and a pass that did not
// finish is repeated 10 s later. Every step accepts a state it has already
// reached, so a restart goes on where the wipe-out stopped.
//
//   ordered -> first pass: rows of the registration cleared, Spaces moved to
//   P_WIPEING_OUT -> each Space's wipe-out task removes its folders
//   (P_WIPED_OUT) -> a later pass removes the registration -> list empty:
//   export data and logs removed, doDeviceWipeOutFinished()
class CWipeOutTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CWipeOutTask)

public:
    explicit CWipeOutTask(CRegServer *owner);
    ~CWipeOutTask() override;

    void performTask() override;

    // Adds a registration to wipe out (once); schedules nothing. Any thread.
    void addRegID(quint32 registrationID);
    void removeRegID(quint32 registrationID);
    bool hasRegIDs() const;
    QList<quint32> getRegIDs() const;

    // One pass over one registration; true when the pass went through (its
    // Spaces may still be in progress). On the task's thread.
    bool processWipeOut(quint32 registrationID);
    // Wipes the Spaces of one registration; true when no step failed.
    // `allWiped`: every Space has reached P_WIPED_OUT.
    bool wipeOutSpaces(quint32 registrationID, bool &allWiped);

    // The service's scheduling requests, counted for tests.
    void requestAsap();
    int asapRequestsForTesting() const { return m_AsapRequests.load(); }

signals:
    // The own registration is wiped out; relayed queued to the signal hub.
    void doDeviceWipeOutFinished();

private:
    // The task's own runnability, asked from inside its perform.
    bool mayGoOn() const { return isRunnable(false, true); }
    // The export data and the log files, once every registration is finished.
    void removeExportDataAndLogs();

    CRegServer *const m_Owner;
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QList<quint32> m_RegIDs;
    std::atomic<int> m_AsapRequests {0};
};
