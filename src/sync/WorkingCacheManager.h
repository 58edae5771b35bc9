#pragma once

// The working-cache budget: the disk room below the data folder that the
// agent allows itself for the version archive and the incoming and outgoing
// transfer packages.
//
//   W  working-set size ("working-set-size", -1: automatic)
//   P  share of W kept for versions ("version-cache-percentage", 0 to 50)
//
//   versionCacheLimit  = P / 100 * W
//   transferCacheLimit = W - versionCacheLimit
//   free = W - transfer-in - granted - transfer-out blobs - transfer-out
//          messages - max(versionCacheLimit, archive totals and junk)
//
// A producer takes a CWorkingCacheReservation before it writes a package; a
// refused request waits (the task carries the waiting flag) until the end of
// the next archive clean-up run schedules the task again (cleanUpFinished).
// After writing, the producer moves the package's real size from its grant
// into a transfer total; the consumer of the package lowers that total.
//
// While it writes, a producer names the files it fills (addFiles). What they
// hold is in the disk's free space already: W automatic and the disk test
// take from the free space only the part of each grant not written yet,
// measured when a request is decided. A 1 GiB download (2 GiB granted) on
// 3 GiB free, halfway: 2 GiB free, 1 GiB of the grant still to come, so
// 1 GiB free beside the grants, as before the download began.
//
// Task threads, the clean-up task and the disk free-space check call it. One
// non-recursive mutex guards everything but m_ActiveUploads; the archive
// manager's mutex and CResourceReservation's static mutex are taken inside
// it, never the other way round. Callers hold no database lock.

#include <atomic>

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <QDateTime>

#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "sync/ArchiveManagerSizeInfo.h"

class CTask;

// A value snapshot of the budget, taken under the manager's mutex.
struct WorkingCacheManagerSizeInfo : public ArchiveManagerSizeInfo
{
    ~WorkingCacheManagerSizeInfo() override = default;
    qint64 totalConfirmedCacheReservationSize = 0;
    qint64 totalUnconfirmedCacheReservationSize = 0;
    qint64 totalTransferInPackageSize = 0;
    qint64 totalTransferOutBlobPackageSize = 0;
    qint64 totalTransferOutMessagePackageSize = 0;
    qint64 versionCacheLimit = 0;
    qint64 transferCacheLimit = 0;
    // May be negative.
    qint64 freeWorkingCacheSize = 0;
};

// A task's handle on one reservation, normally a local of its perform step:
// asks at construction (or in reserve()), gives what is left of a grant
// back at destruction. A refused request stays waiting with the manager.
class CWorkingCacheReservation : public CKernel
{
    Q_DISABLE_COPY(CWorkingCacheReservation)

public:
    // Of int: a type outside the two, which the manager refuses, is still a
    // value the enum can hold, not undefined behaviour.
    enum ReservationType : int {
        // Uploads, downloads, building outgoing messages: may use all of the
        // free working cache.
        RT_Transfer = 0,
        // Snapshot creation and blob import: only while more than half of
        // the transfer share is free, so that transfers keep their room.
        RT_LowPriority = 1,
    };

    CWorkingCacheReservation() = default;
    // The default object, then reserve() with the arguments.
    CWorkingCacheReservation(CTask *task, qint64 size, ReservationType type);
    virtual ~CWorkingCacheReservation();

    // Asks the manager for the bytes on behalf of the task; true when
    // granted. Reserving again while granted is a caller error (asserted):
    // the manager drops the old grant and decides afresh.
    bool reserve(CTask *task, qint64 size, ReservationType type);
    // Asks for `size` bytes more on top of the grant, decided as a request
    // of its own (a task holds one grant, which grows); true when granted.
    // A refusal leaves the grant as it was and the task waiting. Without a
    // grant a caller error (asserted), false.
    bool reserveMore(qint64 size);
    bool isConfirmed() const { return m_Confirmed; }
    // Names files the task fills against the grant: their bytes on disk
    // count as written. Files already named stay named.
    void addFiles(const QList<CPath> &files);
    // Moves a written package's size out of the grant into the totals.
    void moveReservationToTransfer(qint64 decreaseReservation, qint64 increaseTransferInPackageSize,
        qint64 increaseTransferOutBlobPackageSize, qint64 increaseTransferOutMessagePackageSize);

    qint64 getSize() const { return m_Size; }
    CTask *getTask() const { return m_Task; }
    ReservationType getType() const { return m_Type; }

private:
    CTask *m_Task = nullptr;
    qint64 m_Size = -1;
    ReservationType m_Type = RT_LowPriority;
    bool m_Confirmed = false;
};

// A process-wide claim on one resource ID (the global ID of a blob or
// message package), so that two holders never work on the same transfer
// package at once. Never waits: a taken ID leaves the object unconfirmed.
class CResourceReservation : public CKernel
{
    Q_DISABLE_COPY(CResourceReservation)

public:
    explicit CResourceReservation(const QByteArray &resourceID);
    virtual ~CResourceReservation();

    bool isConfirmed() const { return m_Confirmed; }
    void release();

private:
    QByteArray m_ResourceID;
    bool m_Confirmed = false;

    static QSet<QByteArray> s_Reservations;
    static QMutex s_Mutex;
};

class CWorkingCacheManager : public QObject, public CKernel
{
    Q_DISABLE_COPY(CWorkingCacheManager)

public:
    static CWorkingCacheManager *instance();
    static bool exists();
    static bool isDestroyed();
    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CWorkingCacheManager *setInstanceForTesting(CWorkingCacheManager *manager);

    // True when the bytes are granted; a refused request waits for the end
    // of the next clean-up run, which may be scheduled from here.
    bool reserveCache(CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type);
    // The same for `size` bytes on top of the task's grant, which grows when
    // granted and stays as it is when refused.
    bool reserveMoreCache(CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type);
    // The files the task fills against its grant (added to those named).
    void addReservationFiles(CTask *task, const QList<CPath> &files);
    // The decision; the caller holds the mutex.
    bool check(qint64 size, CWorkingCacheReservation::ReservationType type, bool &triggerCleanup) const;
    // The free bytes the data folder's volume must show, beside the parts
    // of the grants not written yet, for check() to let a request of `size`
    // bytes pass beyond the budget: a tenth to spare.
    // A writer that must leave room for a later request counts the same.
    static qint64 diskBytesNeeded(qint64 size);
    void resetConfirmedCacheReservation(CTask *task);
    // Drops the task's waiting request and clears its waiting flag.
    void resetUnconfirmedCacheReservation(CTask *task);
    void moveReservationToTransfer(CTask *task, qint64 decreaseReservation, qint64 increaseTransferInPackageSize,
        qint64 increaseTransferOutBlobPackageSize, qint64 increaseTransferOutMessagePackageSize);
    // What a transfer package counts in the totals: its size on disk, 0
    // when it is missing. Producers count a package they wrote with it and
    // the upload removes it with it, so that both move the same amount.
    static qint64 transferPackageSize(const CPath &file);
    // A transfer package left its folder (uploaded, or removed by the clean-up).
    void decreaseTransferPackageSize(qint64 decreaseTransferInPackageSize,
        qint64 decreaseTransferOutBlobPackageSize, qint64 decreaseTransferOutMessagePackageSize);

    qint64 totalConfirmedCacheReservationSize() const;
    qint64 totalUnconfirmedCacheReservationSize() const;
    // The grants less what their files hold on disk, measured now.
    qint64 totalUnwrittenCacheReservationSize();
    qint64 totalConfirmedCacheReservationSizeNoLock() const;
    qint64 totalUnconfirmedCacheReservationSizeNoLock() const;
    WorkingCacheManagerSizeInfo getTotalCacheSizes() const;
    WorkingCacheManagerSizeInfo getTotalCacheSizesNoLock() const;

    // Called by the archive clean-up at the end of every run: schedules the
    // waiting tasks again and notes a lasting shortage in the activity log.
    void cleanUpFinished();
    // Reads the configuration again (W automatic: recomputed from the free
    // disk space); with measure also the transfer folders and the archive.
    void updateConfiguredCacheSizes(bool measure);
    // Bytes of all files below the folder (0 when it does not exist);
    // files, when given, gets each (path, size).
    qint64 sumSizesInPath(const CPath &folder, QList<QPair<CPath, qint64>> *files) const;
    // Start-up: files of the outgoing folder without a queued upload are
    // deleted; the others move from the unmatched total to their total.
    void cleanUpTransferOutFolder(const QList<QPair<CPath, qint64>> &files);

    // Configuration changes (nothing in the agent calls them yet).
    void setWorkingSetSize(qint64 size);
    void setVersionCachePercentage(int percentage);
    static QList<qint64> getDefaultWorkingSetSizeLimits();
    QMap<int, QString> getDefaultVersionCacheLimits() const;

    qint64 getTotalTransferOutUnknownPackageSize() const;
    QDateTime getWorkingDirFullSince() const;

    // Uploads in progress: the upload task raises it just before it sends a
    // blob or a message and lowers it just after.
    std::atomic<int> m_ActiveUploads {0};

    // One request as reserveCache() answered it, in order: a record for
    // tests of the producers, which have no other way to see their request.
    struct Request
    {
        CTask *task = nullptr;
        qint64 bytes = 0;
        int type = 0;
        bool granted = false;
    };
    QList<Request> getRequestsForTesting() const;
    void clearRequestsForTesting();

protected:
    CWorkingCacheManager();
    ~CWorkingCacheManager() override;

private:
    qint64 archiveSizeForAutomaticSize() const;
    void clampConfigurationNoLock();
    // W automatic: what the agent holds (grants included) plus 0.8 of
    // `freeSize` less the parts of the grants not written yet.
    qint64 automaticSizeNoLock(qint64 freeSize) const;
    // Each grant's bytes not written yet: its size less what its files hold
    // (when last measured), never below 0.
    qint64 unwrittenCacheReservationSizeNoLock() const;
    // Reads the sizes of the grants' files, outside the mutex (a data folder
    // on a network volume may keep the call waiting).
    void measureWrittenReservations();
    // The shared steps of reserveCache and reserveMoreCache.
    bool reserveCacheImpl(CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type, bool more);
    // W automatic: worked out again from the free space read just before a
    // request is decided (-1: not read, the last size stays).
    void followFreeSpaceNoLock(qint64 freeSize);

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QHash<CTask *, qint64> confirmedCacheReservations;
    // The order in which requests were refused is the order in which
    // cleanUpFinished schedules them again.
    QList<CTask *> m_UnconfirmedOrder;
    QHash<CTask *, QPair<qint64, CWorkingCacheReservation::ReservationType>> unconfirmedCacheReservations;
    // Per task with a grant: the files it fills, and the bytes they held
    // when last measured. Go with the grant, and with a move to a transfer
    // total (the package written moved out of the grant).
    QHash<CTask *, QList<CPath>> m_GrantFiles;
    QHash<CTask *, qint64> m_GrantWritten;
    qint64 m_ConfiguredTotalCacheSize = 0;
    // The setting asks for the automatic size; its volume (the data
    // folder's), found when the configuration was read.
    bool m_AutomaticSize = false;
    CFSVolumeInfo m_AutomaticVolume;
    int m_ConfiguredVersionCachePercentage = 0;
    qint64 m_TotalTransferInPackageSize = 0;
    qint64 m_TotalTransferOutUnknownPackageSize = 0;
    qint64 m_TotalTransferOutBlobPackageSize = 0;
    qint64 m_TotalTransferOutMessagePackageSize = 0;
    QDateTime m_WorkingDirFullSince;
    QList<Request> m_Requests;
};

// The type kept in the process-wide holder; adds nothing.
class CWorkingCacheManagerSingleton : public CWorkingCacheManager
{
public:
    CWorkingCacheManagerSingleton() = default;
    ~CWorkingCacheManagerSingleton() override = default;
};
