#pragma once

// The archive clean-up task: the one background task that keeps the local
// version archive within bounds. Owned by the archive manager, which starts
// it after the first settings reset and at once on request; a run then
// schedules the next (after the interval "version-cache-cleanup-interval",
// or after a minute when it failed or freed less than it should have).
//
// A run, on a thread of the timed or ASAP queue:
//   measure the version cache (when unknown) -> import/export folders
//   -> junk -> idle package logs -> packages (pages of 1000, one transaction
//   each) -> transfer files of Spaces whose transfers cannot run (only
//   while the working cache is short) -> CWorkingCacheManager::cleanUpFinished
// Every pass ends with false as soon as the task may not go on.

#include <atomic>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "core/Task.h"
#include "sync/VersionCache.h"

class CPath;
class CSpace;

class CCleanupArchiveTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CCleanupArchiveTask)

public:
    CCleanupArchiveTask();
    ~CCleanupArchiveTask() override;

    void performTask() override;

    // The options of the next run, set together by the archive manager
    // before it schedules the task (each call overwrites the earlier ones).
    void setOptions(bool userRequested, bool cleanupImportData, bool cleanupExportData);
    bool isUserRequested() const { return m_UserRequested.load(); }
    bool isCleanupImportData() const { return m_CleanupImportData.load(); }
    bool isCleanupExportData() const { return m_CleanupExportData.load(); }

    // The steps of one run; false when any pass failed.
    bool process();
    bool cleanupPackages();
    bool cleanupJunk();
    bool cleanupTransferPackages(bool outgoing);
    bool cleanupPackageLog();

    // The state the stored package should have now.
    CVersionCache::Status updateStatus(
        unsigned int spaceID, const QByteArray &resourceID, CVersionCache::Status current);
    // The package pass's limits at `now`: packages whose state is older
    // than statusLimit, and (uploaded, downloaded) not read since
    // accessLimit, are looked at.
    void getLimits(const QDateTime &now, QDateTime &statusLimit, QDateTime &accessLimit) const;

    bool isJunk(unsigned int spaceID, const QString &fileName);
    bool removeJunkInDir(unsigned int spaceID, const QString &path);
    bool removeJunk(const QString &path);
    // The bytes removed, 0 for a missing file, -1 on failure.
    qint64 removeFile(const QString &path);
    static bool isGlobalIDName(const QString &name);
    // Bytes of the files below the folder (package logs of Space folders not
    // counted); -1 when the task may not go on.
    qint64 accumulateSizeInFs(const CPath &folder);

    qint64 calculateTransferAmountToFree() const;
    bool removeTransferPackage(QSharedPointer<CSpace> space, const QByteArray &resourceID, bool outgoing);

    qint64 getFreedSoFar() const { return m_FreedSoFar; }
    qint64 getAmountToFree() const { return m_AmountToFree; }
    // Lets a test run the transfer pass alone.
    void setAmountToFreeForTesting(qint64 amount)
    {
        m_FreedSoFar = 0;
        m_AmountToFree = amount;
    }

signals:
    // The run that a caller waited for has ended (relayed by the hub).
    void userRequestedCleanupFinished();

private:
    // Written by callers on any thread, read by the task's own run: a
    // request made during a run is seen whole by the next one.
    std::atomic<bool> m_UserRequested {false};
    std::atomic<bool> m_CleanupImportData {false};
    std::atomic<bool> m_CleanupExportData {false};
    // Touched only by the run itself; 0 between runs.
    qint64 m_FreedSoFar = 0;
    qint64 m_AmountToFree = 0;
};
