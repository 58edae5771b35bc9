#pragma once

// The private data of one CSpace: its persisted fields and its runtime
// state. Replaced as a whole by CSpace::reinitFromDB(). Guarded by the
// Space's lock (see CSpace); only the Space's own sources include this.

#include <memory>

#include <QDateTime>
#include <QMap>
#include <QReadWriteLock>
#include <QString>

#include "core/KMPv3SpaceSetting.h"
#include "core/NetworkState.h"
#include "core/RescanErrorInfo.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceStatistics.h"
#include "core/SpaceUser.h"
#include "fs/FSVolumeInfo.h"
#include "misc/Path.h"
#include "sync/DelayedEventManager.h"
#include "sync/FSNotificationBuffer.h"
#include "sync/GuiEventManager.h"
#include "sync/SpaceFileCache.h"
#include "sync/VersionCache.h"
#include "transfer/Transfer.h"
#include "transfer/TransferUrl.h"

class CSpacePrivate
{
    Q_DISABLE_COPY(CSpacePrivate)

public:
    CSpacePrivate(CSpace *space, quint32 spaceID)
        : m_ServerStatistics(spaceID)
        , m_GuiEventManager(space, nullptr)
        , m_DelayedEventManager(space)
        , m_VersionCache(space)
        , m_SpaceFileCache(space)
    {
    }
    // The members go in reverse order of construction, the users first.
    ~CSpacePrivate() { qDeleteAll(m_Users); }

    // A local statistic: a count and a size, and whether it is known.
    struct LocalStatistic {
        bool HasValue = false;
        quint64 Count = 0;
        quint64 Size = 0;
    };

    // Persisted fields (tbl_space).
    quint32 m_HostID = 0;
    CSpace::Phase m_Phase = CSpace::P_ACTIVE;
    QFlags<CSpace::PhaseOption> m_PhaseOptions;
    CSpace::Mode m_Mode = CSpace::M_Normal;
    QFlags<CSpace::SpaceFlag> m_Flags;
    QString m_OriginalName;
    QByteArray m_GlobalID;
    quint32 m_LocalUser = 0;
    quint32 m_LocalDevice = 0;
    CPath m_SpaceRoot;
    CPath m_PreviousSpaceRoot;
    CPath m_BackupSpaceRoot;
    quint32 m_SpaceCreator = 0;
    quint32 m_SpaceOwner = 0;
    QString m_LogPosition;
    QString m_SnapshotLogPosition;
    QString m_PointInTimeRecoveryLogPosition;
    QString m_PointInTimeRecoverySnapshotLogPosition;
    quint64 m_PointInTimeSnapshotID = 0;
    QDateTime m_PointInTimeSnapshotCreateTime;
    QDateTime m_PointInTimeSnapshotModifyTime;
    QString m_BlobCleanupLogPosition;
    QString m_BlobCleanupSnapshotLogPosition;
    bool m_TransferEnabled = true;
    quint64 m_RestoreID = 0;
    QByteArray m_DepotGlobalID;
    quint32 m_ServerVersionCount = 0;
    quint32 m_LogPageSize = 0;
    QDateTime m_CreationTime;
    QDateTime m_ReadConfirmationStartTime;
    qint64 m_ReadConfirmationMaxAge = 0;
    quint64 m_LastReadConfirmationRemoteID = 0;
    quint32 m_ReadConfirmationMode = CSpace::RM_Automatic;
    CNetworkState::NetworkConnection m_DownloadNetworkConnection = CNetworkState::NC_Default;
    quint32 m_DataRetentionType = CSpace::DR_None;
    quint32 m_DataRetentionPeriod = 0;
    CSpace::DefaultJoinMode m_DefaultJoinMode = CSpace::JM_None;
    quint64 m_LastServerChangeRemoteID = 0;
    CTransferUrl m_SpaceURL;
    QString m_SpaceKey;

    // Runtime state.
    bool m_Enabled = false;
    CSpace::DeleteState m_DeleteState;
    // The host-server status words, by CSpace::SpaceStatusType (0 and 1).
    QFlags<ATransfer::HostServerStatusFlag> m_SpaceStatus[2];
    QFlags<CSpace::Error> m_Errors;
    QString m_ErrorMessage;
    // The two last results told to printDebugResult(), the newer second.
    ATransfer m_OlderResult;
    ATransfer m_NewerResult;
    // The near-maximum warning of the depot went out for this object.
    bool m_NearMaximumWarningSent = false;
    // By snapshot ID.
    QMap<quint64, ATransfer::CSpacePITSnapshotData> m_PointInTimeSnapshots;
    QString m_MostRecentSnapshotLogPosition;
    LocalStatistic m_TotalFiles;
    LocalStatistic m_LocalFiles;
    LocalStatistic m_TrashedFiles;
    LocalStatistic m_PointInTimeSnapshotFiles;
    CSpaceStatistics m_ServerStatistics;
    quint64 m_ModNo = 0;
    // By setting name.
    QMap<QString, CKMPv3SpaceSetting> m_SharedSettings;
    // Owned.
    QMap<quint32, CSpaceUser *> m_Users;
    CDeviceMap m_DeviceMap;
    // Guards m_GuiEventManager.
    QReadWriteLock m_GuiEventLock {QReadWriteLock::Recursive};
    CGuiEventManager m_GuiEventManager;
    CDelayedEventManager m_DelayedEventManager;
    CVersionCache m_VersionCache;
    // Of the Space root, the previous root and the backup root; invalid
    // until read.
    CFSVolumeInfo m_VolumeInfo;
    CFSVolumeInfo m_PreviousVolumeInfo;
    CFSVolumeInfo m_BackupVolumeInfo;
    CFSNotificationBuffer m_FSNotifications;
    CScanJob m_LastScanJob;
    CScanJob m_CurrentScanJob;
    CScanJob m_NextScanJob;
    CRescanErrorList m_RescanErrors;
    bool m_InitialScanned = false;
    // The agent did not stop in order last time: the first full scan runs
    // whatever the scan settings say.
    bool m_UncleanStopScan = false;
    quint64 m_ScanInterval = 0;
    QDateTime m_LastFullScanTime;
    // Milliseconds the last full scan took.
    quint64 m_LastFullScanDuration = 0;
    int m_ScanMode = CSpace::SM_Automatic;
    int m_ScanOptions = 1;
    bool m_ScanInProgress = false;
    bool m_ForceLocalChanges = false;
    quint32 m_DelayedVersionsCount = 0;
    CSpaceFileCache m_SpaceFileCache;
    bool m_Decorated = false;
    bool m_ReadOnly = false;
    int m_TrashExpiry = 0;
    qint64 m_LastInboxCheckTime = 0;
    bool m_SnapshotRequested = false;
    bool m_SnapshotInProgress = false;
    bool m_LogPollerReadyForSnapshot = false;
    bool m_RecoverPointInTimeSnapshotRequested = false;
    bool m_LogPollerReadyForRecoverPointInTimeSnapshot = false;
    bool m_CleanupBlobsRequested = false;
    bool m_LogPollerReadyForCleanupBlobs = false;
    QDateTime m_LastViewTime;
    QDateTime m_RecentActivityTime;
    quint32 m_NewCommentsCount = 0;
    quint32 m_NewActivitiesCount = 0;
    bool m_KMPv3Compatible = true;
    qint64 m_KMPv3NextPollTime = 0;
    bool m_SettingsRetrievedFromServer = false;
    bool m_AutomaticFileTrashingInProgress = false;
    bool m_AutomaticTrashCleanupInProgress = false;
    quint32 m_LocalSpaceRootFileID = 0;
};
