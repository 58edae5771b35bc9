#pragma once

// The private data of one CSpace: its persisted fields and its runtime
// state. One object for the whole life of the Space: CSpace::reinitFromDB()
// reloads the fields in place. Guarded by the Space's lock (see the rule in
// Space.h); only the Space's own sources include this.

#include <atomic>
#include <memory>

#include <QDateTime>
#include <QMap>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QString>

#include "core/KMPv3SpaceSetting.h"
#include "core/NetworkState.h"
#include "core/RescanErrorInfo.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceStatistics.h"
#include "core/SpaceUser.h"
#include "db/TransferUrl.h"
#include "fs/FSVolumeInfo.h"
#include "misc/Path.h"
#include "sync/DelayedEventManager.h"
#include "sync/FSNotificationBuffer.h"
#include "sync/GuiEventManager.h"
#include "sync/SpaceFileCache.h"
#include "sync/VersionCache.h"
#include "transfer/Transfer.h"

// The plain fields: what a reload sets back to its initial value before
// the row is read again. Copyable, so that one assignment resets them all.
// Guarded by the Space lock; the scalars are CSpaceAtomic so that the
// getters that take no lock read them safely.
// A field that may be read without the Space lock: the task tests read
// them under the task lock (which must never wait for a Space), and so do
// the getters the header marks "no lock". Relaxed atomic loads and stores;
// copyable, so that a reload resets it with the rest. Writers hold the
// Space lock, so a read-modify-write needs nothing more. A reader without
// the lock may see a reload half done; who needs a steady view holds the
// Space.
template<class T>
class CSpaceAtomic
{
public:
    CSpaceAtomic()
        : m_Value(T())
    {
    }
    CSpaceAtomic(T value)
        : m_Value(value)
    {
    }
    CSpaceAtomic(const CSpaceAtomic &other)
        : m_Value(other.load())
    {
    }
    CSpaceAtomic &operator=(const CSpaceAtomic &other)
    {
        store(other.load());
        return *this;
    }
    CSpaceAtomic &operator=(T value)
    {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return m_Value.load(std::memory_order_relaxed); }
    void store(T value) { m_Value.store(value, std::memory_order_relaxed); }

    template<class F>
    bool testFlag(F flag) const
    {
        return load().testFlag(flag);
    }
    // As the value itself in flag arithmetic (compare load()).
    template<class U>
    T operator&(const U &value) const
    {
        return T(load() & value);
    }
    template<class U>
    T operator|(const U &value) const
    {
        return T(load() | value);
    }
    template<class U>
    CSpaceAtomic &operator|=(U value)
    {
        store(T(load() | value));
        return *this;
    }
    template<class U>
    CSpaceAtomic &operator&=(U value)
    {
        store(T(load() & value));
        return *this;
    }
    template<class U>
    CSpaceAtomic &operator+=(U value)
    {
        store(T(load() + value));
        return *this;
    }
    template<class U>
    CSpaceAtomic &operator-=(U value)
    {
        store(T(load() - value));
        return *this;
    }
    CSpaceAtomic &operator++()
    {
        store(T(load() + 1));
        return *this;
    }

private:
    std::atomic<T> m_Value;
};

struct CSpaceFields
{
    explicit CSpaceFields(quint32 spaceID)
        : m_ServerStatistics(spaceID)
    {
    }

    // A local statistic: a count and a size, and whether it is known.
    struct LocalStatistic {
        bool HasValue = false;
        quint64 Count = 0;
        quint64 Size = 0;
    };

    // Persisted fields (tbl_space).
    CSpaceAtomic<quint32> m_HostID {0};
    CSpaceAtomic<CSpace::Phase> m_Phase {CSpace::P_ACTIVE};
    CSpaceAtomic<QFlags<CSpace::PhaseOption>> m_PhaseOptions;
    CSpaceAtomic<CSpace::Mode> m_Mode {CSpace::M_Normal};
    CSpaceAtomic<QFlags<CSpace::SpaceFlag>> m_Flags;
    QString m_OriginalName;
    QByteArray m_GlobalID;
    CSpaceAtomic<quint32> m_LocalUser {0};
    CSpaceAtomic<quint32> m_LocalDevice {0};
    CPath m_SpaceRoot;
    CPath m_PreviousSpaceRoot;
    CPath m_BackupSpaceRoot;
    CSpaceAtomic<quint32> m_SpaceCreator {0};
    CSpaceAtomic<quint32> m_SpaceOwner {0};
    QString m_LogPosition;
    QString m_SnapshotLogPosition;
    QString m_PointInTimeRecoveryLogPosition;
    QString m_PointInTimeRecoverySnapshotLogPosition;
    CSpaceAtomic<quint64> m_PointInTimeSnapshotID {0};
    QDateTime m_PointInTimeSnapshotCreateTime;
    QDateTime m_PointInTimeSnapshotModifyTime;
    QString m_BlobCleanupLogPosition;
    QString m_BlobCleanupSnapshotLogPosition;
    CSpaceAtomic<bool> m_TransferEnabled {true};
    CSpaceAtomic<quint64> m_RestoreID {0};
    QByteArray m_DepotGlobalID;
    CSpaceAtomic<quint32> m_ServerVersionCount {0};
    CSpaceAtomic<quint32> m_LogPageSize {0};
    QDateTime m_CreationTime;
    QDateTime m_ReadConfirmationStartTime;
    CSpaceAtomic<qint64> m_ReadConfirmationMaxAge {0};
    CSpaceAtomic<quint64> m_LastReadConfirmationRemoteID {0};
    CSpaceAtomic<quint32> m_ReadConfirmationMode {CSpace::RM_Automatic};
    CSpaceAtomic<CNetworkState::NetworkConnection> m_DownloadNetworkConnection {CNetworkState::NC_Default};
    CSpaceAtomic<quint32> m_DataRetentionType {CSpace::DR_None};
    CSpaceAtomic<quint32> m_DataRetentionPeriod {0};
    CSpaceAtomic<CSpace::DefaultJoinMode> m_DefaultJoinMode {CSpace::JM_None};
    CSpaceAtomic<quint64> m_LastServerChangeRemoteID {0};
    CTransferUrl m_SpaceURL;
    QString m_SpaceKey;

    // Runtime state.
    CSpaceAtomic<bool> m_Enabled {false};
    CSpace::DeleteState m_DeleteState;
    // The host-server status words, by CSpace::SpaceStatusType (0 and 1).
    CSpaceAtomic<QFlags<ATransfer::HostServerStatusFlag>> m_SpaceStatus[2];
    CSpaceAtomic<QFlags<CSpace::Error>> m_Errors;
    QString m_ErrorMessage;
    // The two last results told to printDebugResult(), the newer second.
    ATransfer m_OlderResult;
    ATransfer m_NewerResult;
    // The near-maximum warning of the depot went out for this object.
    CSpaceAtomic<bool> m_NearMaximumWarningSent {false};
    // By snapshot ID.
    QMap<quint64, ATransfer::CSpacePITSnapshotData> m_PointInTimeSnapshots;
    QString m_MostRecentSnapshotLogPosition;
    LocalStatistic m_TotalFiles;
    LocalStatistic m_LocalFiles;
    LocalStatistic m_TrashedFiles;
    LocalStatistic m_PointInTimeSnapshotFiles;
    CSpaceStatistics m_ServerStatistics;
    CSpaceAtomic<quint64> m_ModNo {0};
    // By setting name.
    QMap<QString, CKMPv3SpaceSetting> m_SharedSettings;
    // Of the Space root, the previous root and the backup root; invalid
    // until read. Replaced, never changed: a holder keeps the one it got.
    QSharedPointer<const CFSVolumeInfo> m_VolumeInfo {QSharedPointer<const CFSVolumeInfo>::create()};
    QSharedPointer<const CFSVolumeInfo> m_PreviousVolumeInfo {QSharedPointer<const CFSVolumeInfo>::create()};
    QSharedPointer<const CFSVolumeInfo> m_BackupVolumeInfo {QSharedPointer<const CFSVolumeInfo>::create()};
    CFSNotificationBuffer m_FSNotifications;
    CScanJob m_LastScanJob;
    CScanJob m_CurrentScanJob;
    CScanJob m_NextScanJob;
    CRescanErrorList m_RescanErrors;
    CSpaceAtomic<bool> m_InitialScanned {false};
    // The agent did not stop in order last time: the first full scan runs
    // whatever the scan settings say.
    CSpaceAtomic<bool> m_UncleanStopScan {false};
    CSpaceAtomic<quint64> m_ScanInterval {0};
    QDateTime m_LastFullScanTime;
    // Milliseconds the last full scan took.
    CSpaceAtomic<quint64> m_LastFullScanDuration {0};
    CSpaceAtomic<int> m_ScanMode {CSpace::SM_Automatic};
    CSpaceAtomic<int> m_ScanOptions {1};
    CSpaceAtomic<bool> m_ScanInProgress {false};
    CSpaceAtomic<bool> m_ForceLocalChanges {false};
    CSpaceAtomic<quint32> m_DelayedVersionsCount {0};
    CSpaceAtomic<bool> m_Decorated {false};
    CSpaceAtomic<bool> m_ReadOnly {false};
    CSpaceAtomic<int> m_TrashExpiry {0};
    CSpaceAtomic<qint64> m_LastInboxCheckTime {0};
    QDateTime m_LastViewTime;
    QDateTime m_RecentActivityTime;
    CSpaceAtomic<quint32> m_NewCommentsCount {0};
    CSpaceAtomic<quint32> m_NewActivitiesCount {0};
    CSpaceAtomic<bool> m_KMPv3Compatible {true};
    CSpaceAtomic<qint64> m_KMPv3NextPollTime {0};
    CSpaceAtomic<bool> m_SettingsRetrievedFromServer {false};
    CSpaceAtomic<bool> m_AutomaticFileTrashingInProgress {false};
    CSpaceAtomic<bool> m_AutomaticTrashCleanupInProgress {false};
    CSpaceAtomic<quint32> m_LocalSpaceRootFileID {0};
};

class CSpacePrivate : public CSpaceFields
{
    Q_DISABLE_COPY(CSpacePrivate)

public:
    CSpacePrivate(CSpace *space, quint32 spaceID)
        : CSpaceFields(spaceID)
        , m_GuiEventManager(new CGuiEventManager(space, nullptr))
        , m_DelayedEventManager(new CDelayedEventManager(space))
        , m_VersionCache(new CVersionCache(space))
        , m_SpaceFileCache(new CSpaceFileCache(space))
    {
    }

    // Back to the state of a Space made from nothing, except for the
    // managers, which stay; the caller holds the Space for writing. What
    // others hold of the members and devices lives on with them.
    void resetForReload(quint32 spaceID)
    {
        static_cast<CSpaceFields &>(*this) = CSpaceFields(spaceID);
        m_Users.clear();
        m_DeviceMap.clear();
        m_SnapshotRequested.store(false);
        m_SnapshotInProgress.store(false);
        m_LogPollerReadyForSnapshot.store(false);
        m_RecoverPointInTimeSnapshotRequested.store(false);
        m_LogPollerReadyForRecoverPointInTimeSnapshot.store(false);
        m_CleanupBlobsRequested.store(false);
        m_LogPollerReadyForCleanupBlobs.store(false);
    }

    // By user ID; shared with the callers of the member lookups.
    QMap<quint32, QSharedPointer<CSpaceUser>> m_Users;
    // Guards itself.
    CDeviceMap m_DeviceMap;
    // Guards the queue of the GUI event manager.
    QReadWriteLock m_GuiEventLock {QReadWriteLock::Recursive};
    // Made with the Space and kept for its life; shared with whoever asks,
    // so that a holder may even outlive the Space.
    const QSharedPointer<CGuiEventManager> m_GuiEventManager;
    const QSharedPointer<CDelayedEventManager> m_DelayedEventManager;
    const QSharedPointer<CVersionCache> m_VersionCache;
    const QSharedPointer<CSpaceFileCache> m_SpaceFileCache;

    // The snapshot, clean-up and recovery hand-shake: set by the phase
    // changes, the log poller and the tasks on their own threads and read
    // one flag at a time, so atomics rather than the Space lock.
    std::atomic<bool> m_SnapshotRequested {false};
    std::atomic<bool> m_SnapshotInProgress {false};
    std::atomic<bool> m_LogPollerReadyForSnapshot {false};
    std::atomic<bool> m_RecoverPointInTimeSnapshotRequested {false};
    std::atomic<bool> m_LogPollerReadyForRecoverPointInTimeSnapshot {false};
    std::atomic<bool> m_CleanupBlobsRequested {false};
    std::atomic<bool> m_LogPollerReadyForCleanupBlobs {false};
};
