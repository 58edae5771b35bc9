#pragma once

#include <atomic>

#include <QList>
#include <QMutex>
#include <QObject>

#include "core/Task.h"

class CRegServer;

// Wipes out the registrations handed to it (their Spaces, keys and rows).
// Owned by the registration service; runs on a task thread. The list of
// registration IDs is kept from the start, so that a wipe-out found at boot
// is not lost.
// PENDING(RegServerCom): the wipe-out itself (device wipe-out); the run does nothing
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
    QList<quint32> getRegIDs() const;

    // The service's scheduling requests, counted for tests.
    void requestAsap();
    int asapRequestsForTesting() const { return m_AsapRequests.load(); }

private:
    CRegServer *const m_Owner;
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QList<quint32> m_RegIDs;
    std::atomic<int> m_AsapRequests {0};
};
