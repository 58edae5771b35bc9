#pragma once

#include "RegServerCom/RegServerTask.h"

// Uploads the changed profile and downloads changed user data.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): profile upload and download (profile synchronisation); the run does nothing
class CSetUserInfoTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CSetUserInfoTask)

public:
    explicit CSetUserInfoTask(CRegServer *owner);
    ~CSetUserInfoTask() override;

    // The service's rule (isSetUserInfoRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;

    // The next run also downloads the user data.
    void downloadNow() { m_DownloadRequests.fetch_add(1); }
    int downloadRequestsForTesting() const { return m_DownloadRequests.load(); }

private:
    std::atomic<int> m_DownloadRequests {0};
};
