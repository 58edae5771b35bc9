#pragma once

// The program-wide signal hub: one QObject that only declares signals.
//
//   raiser (any thread) --queued--> CSwitchBoard (main thread) --> listeners
//
// A component that raises a program-wide event connects, in its constructor,
// its own signal to the hub's signal of the same name and signature, in the
// string form and queued, and checks the result with an assertion:
//
//     const bool connected = connect(this, SIGNAL(doRegEmailChanged(QString)),
//                                    CSwitchBoard::instance(), SIGNAL(doRegEmailChanged(QString)),
//                                    Qt::QueuedConnection);
//     KM_ASSERT(connected);
//
// The hub re-emits each event in the main thread's event loop, in the order
// the raisers posted them, so listeners (the HTTP API, the item caches, the
// transfer manager, the notification service) never need to know who raised
// an event, and a raiser never waits for them. instance() is null once the
// hub was destroyed at exit; callers then skip the connection.

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include "RegServerCom/InviteMember.h"
#include "core/JulianDayRange.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Phrase.h"
#include "db/DBInbox.h"
#include "db/DBPublishedVersion.h"
#include "misc/Path.h"
#include "sync/DelayedEventManager.h"

// Version ids, as carried by readConfirmationsChanged.
using CVersionIDList = QList<quint32>;

class CSwitchBoard : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CSwitchBoard)

public:
    // Created on the first call, from any thread; null once destroyed at exit.
    static CSwitchBoard *instance();
    // Created and not yet destroyed.
    static bool exists();
    static bool isDestroyed();

    CSwitchBoard();
    ~CSwitchBoard() override;

    // Registers the types the signals carry, so they can be queued.
    bool initialize();
    void finalize();

signals:
    // Users, account and device.
    void doUserAdded(quint32 /*spaceID*/, quint32 /*userID*/);
    void doUserModified(quint32 userSpaceID, quint32 userID);
    void doUserRemoved(quint32 /*spaceID*/, quint32 /*userID*/);
    void doProfileChanged();
    void doRegistrationChanged();
    void doRegistrationStatusChanged();
    void doGetPreLoginSettingsForChangedRegistrationStatus();
    void doRegEmailChanged(QString);
    void doUpdateAvailableChanged();
    void doClientVersionExpired();
    void doUserDeactivated();
    void doUserReactivated();
    void doDeviceWipeOut();
    void doDeviceWipeOutFinished();
    void onceOffLoginChanged();
    void superPinStateChanged();
    void doRefreshBanners();

    // Address book.
    void doAddressAdded(quint32 /*address_id*/);
    void doAddressUpdated(quint32 /*address_id*/);

    // Invitations.
    void doNoNewInvitation();
    void doGotNewInvitation(bool newInvitation);
    void doInvitationDeleted();
    void doInviteUserSearchDone(QString value, CPhrase phrase, CInviteMemberList members);
    void doInvitationFailed(quint32 spaceID, QString identity, QString message);
    void unreadInvitationsCountChanged(quint32 count);

    // Spaces and servers.
    void doSpaceAdded(quint32);
    void doSpaceModified(quint32 /*space_id*/);
    void doNewActivities(quint32 /*space_id*/);
    void doSpaceDeleted(quint32 spaceID);
    void doSpaceDeletedOnServer(quint32 space_id);
    void doSpacesNotFound();
    void doSpaceManagerInitialized();
    void doSpaceTrafficOrUsageNearMaximum(quint32 spaceID, quint64 dtrafl, quint64 dtrafu,
                                          quint64 ddiscl, quint64 ddiscu);
    void doDepotChanged();
    void hostInfoChanged();
    void spaceSettingsChanged();
    void spaceMetaDataChanged(quint32 space_id);
    void delayedVersionCountChanged(quint32 spaceID, quint32 count);
    void virtualSpaceChanged(quint32 spaceID, bool isVirtual);
    void mountFileSystemChanged(bool on);
    void fuseStarted();
    void fuseNotAvailable();

    // Files, versions and trash.
    void fileEntryChanged(CDBFile file);
    void versionEntryChanged(CDBVersion version);
    void newFileVersionReceived(CDBFile file, CDBVersion version);
    void versionArchivedChanged(CDBVersion version);
    void versionOfflineArchivedChanged(CDBVersion version);
    void currentArchiveSizeChanged();
    void fileDelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                     CDelayedEventManager::FileDelayType delayType);
    void fileUndelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                       CDelayedEventManager::FileDelayType delayType);
    void fileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType);
    void inboxEntryChanged(CDBInbox inbox, CDBFile inboxDir);
    void fileVersionImported(quint32 fileID, QString fileName, QString importPathAndName);
    void trashContentChanged(quint32 spaceID);
    void filePurged(CDBFile file, CPath path);
    void fileUnpurged(CDBFile file, CPath path);
    void readConfirmationsChanged(quint32 spaceID, CVersionIDList versionIDs);

    // Events raised through the API.
    void doGuiEventProcessingStarted(QByteArray eventGroupGlobalID, quint32 guiEventID,
                                     QString displayInfo);
    void doGuiEventProcessingFinished(QByteArray eventGroupGlobalID, quint32 guiEventID, bool result);
    void doGuiEventProcessingWaitForDownload(QByteArray eventGroupGlobalID, quint32 guiEventID);
    void doGuiEventGroupProcessingFinished(QByteArray eventGroupGlobalID, bool result);

    // Publishing.
    void fileVersionPublished(CDBPublishedVersion publishedVersion);
    void fileVersionPublishMetaChanged(CDBPublishedVersion publishedVersion);
    void fileVersionUnpublished(quint32 spaceID, quint32 fileID, quint32 versionID);

    // Comments.
    void fileVersionCommented(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void fileVersionUncommented(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void fileCommentsDeleted(quint32 spaceID, quint32 fileID);
    void spaceCommented(quint32 spaceID, quint32 commentID);
    void spaceUncommented(quint32 spaceID, quint32 commentID);
    void spaceCommentsDeleted(quint32 spaceID);

    // Snapshots.
    void snapshotRequested(bool on);
    void snapshotInProgress(bool on);
    void recoverToPointInTimeSnapshotRequested(bool on);
    void pointInTimeRecoverySnapshotsChanged(quint32 space_id);

    // Activities and notifications.
    void newNotifications(JulianDayRange range);
    void cacheUpdated(JulianDayRange updatedRange);
    void newActivitiesCountChanged(quint32 count);
    void notificationSettingsChanged();
    void immediateEmailNotificationSettingsChanged();
    void dailyEmailNotificationSettingsChanged();
    void dailyEmailQuotaExceeded();

    // Soft locks.
    void softLockSet(quint32 spaceID, CSoftLock lock);
    void softLockRemoved(quint32 spaceID, CSoftLock lock);

    // Settings, data folder and maintenance.
    void settingChanged(int id);
    void settingsReset();
    void networkSettingsChanged();
    void proxySettingsChanged();
    void syncNetworkConnectionSettingChanged();
    void downloadNetworkConnectionSettingChanged();
    void appDataErrorsChanged();
    void diskFreeSpaceWarningsChanged();
    void userRequestedCleanupFinished();
    void initializeDataModels();

    // Clock and desktop.
    void systemTimeChanged();
    void currentDateChanged(QDate old);
    void timeZoneChanged();
    void darkModeChanged();
    void landscapeModeChanged(bool on);
    void incomingUrlReceived(QUrl url);
    void fileUrlToImport(QUrl url);
    void fileUrlsToImport(QList<QUrl> urls);
    void setCurrentScreen(QString currentScreen);
    void showSystemTrayMessage(QString title, QString msg);
    void menuAction(quint32 /*spaceID*/, quint32 /*fileID*/, QString /*action*/);

    // Network.
    void doSyncStateChanged(CNetworkState::ESyncState);
    void doRegserverStateChanged(CNetworkState::ENetworkState);
    void doProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);
    void doSyncNowDone();
};

// The type kept in the process-wide holder; adds nothing.
class CSwitchBoardSingleton : public CSwitchBoard
{
public:
    CSwitchBoardSingleton() = default;
    ~CSwitchBoardSingleton() override = default;
};
