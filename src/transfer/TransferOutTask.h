#pragma once

#include <atomic>

#include "core/SpaceTask.h"

// Uploads a Space's messages and blobs to its server. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(transfer): uploading the Space's messages and blobs; the task does nothing when it runs
class CTransferOutTask : public CSpaceTask
{
public:
    explicit CTransferOutTask(quint32 spaceID);
    ~CTransferOutTask() override;

    void performTask() override { }

    // The task's own view of whether its uploads keep failing; the Space
    // creates no new upload work while it is set. Any thread.
    // PENDING(transfer): set and cleared by the uploads themselves; until then only what was set
    bool isHavingProblems() const { return m_HavingProblems.load(); }
    void setHavingProblems(bool problems) { m_HavingProblems.store(problems); }

private:
    std::atomic<bool> m_HavingProblems {false};
};
