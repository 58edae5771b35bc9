#pragma once

#include <atomic>
#include <functional>

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include "RegServerCom/RegServerTask.h"

// Keeps the public profile in step with the registration servers: uploads
// the own changed profile (and a changed language), confirming each field
// in the login data, and downloads the profiles of address-book users that
// changed, in batches of marked entries. Owned by the registration service;
// runs on one task thread at a time.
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

    // The next run also downloads (only the entries already marked); any thread.
    void downloadNow();
    int downloadRequestsForTesting() const { return m_DownloadRequests.load(); }

    // Confirms an upload in one login-data transaction: each present value
    // that still equals the current one is stored as the server's (its
    // changed bit cleared); one that was edited meanwhile clears
    // `allApplied` and keeps its bit. False when the login data could not
    // be saved (nothing changes then).
    bool setInfoChanged(quint64 modCount, const QString &language, const QString &initials,
        const QString &pictureID, const QString &fullName, const QString &profileEmail,
        const QString &phone, const QString &mobile, bool &allApplied);
    // One change-list exchange with one registration server for a group of
    // address-book entries; loads the changed profiles and clears the check
    // marks of the entries not updated. False when the server could not be
    // asked (the marks then stay).
    bool downloadUpdatedProfiles(
        const QString &regServerName, const QList<unsigned int> &addressIDs);

    // The delay of the last self-scheduled run; -1 for none since the reset.
    qint64 lastDelayForTesting() const { return m_LastDelayMs.load(); }
    void resetLastDelayForTesting() { m_LastDelayMs.store(-1); }
    bool isDownloadRequestedForTesting() const { return m_Download.load(); }
    QDateTime nextDownloadForTesting() const;
    void setNextDownloadForTesting(const QDateTime &when);
    // Runs between the upload and its confirmation (a profile edit "during" the upload).
    void setAfterUploadHookForTesting(std::function<void()> hook)
    {
        m_AfterUploadHook = std::move(hook);
    }

private:
    void scheduleNextRun(qint64 delayMs);
    // Upload part of a run; false when the run stops (already rescheduled).
    bool uploadChanges();
    // Download part of a run; always reschedules or stops.
    void downloadChanges();

    std::atomic<bool> m_Download {false};
    std::atomic<int> m_DownloadRequests {0};
    std::atomic<qint64> m_LastDelayMs {-1};
    mutable QMutex m_NextMutex;
    QDateTime m_NextDownload;
    std::function<void()> m_AfterUploadHook;
};
