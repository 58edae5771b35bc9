#pragma once

// Base of the six registration-server tasks: a task bound to no Space that
// keeps its owning registration service, whose runnable rules it asks. The
// service owns every such task and lives until process exit; tasks run on
// the task threads.

#include <atomic>

#include <QObject>
#include <QString>

#include "core/Task.h"

class CRegServer;

class CRegServerTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegServerTask)

public:
    // Empty description, no expiry.
    CRegServerTask(CTask::Task type, const QString &name, CRegServer *owner);
    ~CRegServerTask() override;

    CRegServer *getOwner() const { return m_Owner; }

    // The service's scheduling requests: the base scheduleAsap(false),
    // counted for tests.
    void requestAsap();
    int asapRequestsForTesting() const { return m_AsapRequests.load(); }

private:
    CRegServer *const m_Owner;
    std::atomic<int> m_AsapRequests {0};
};
