#pragma once

// The program-wide signal hub: one QObject that only declares signals.
//
//   raiser (any thread) --queued--> hub (main thread) --> listeners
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
//
// The hub is split by tier. CSignalHub, here, declares the signals whose
// arguments are foundation types, so settings, the settings file and the
// crypto layer raise through it without knowing the engine. CSwitchBoard
// (core/SwitchBoard.h) derives from it and adds the signals that carry
// engine types (database rows, soft locks, network states); the engine
// installs it as the one hub object through CFoundationHooks::makeSignalHub,
// so both instance() functions return the same object.

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include "kernel/Phrase.h"
#include "misc/Path.h"

// Version ids, as carried by readConfirmationsChanged.
using CVersionIDList = QList<quint32>;

class CSignalHub : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CSignalHub)

public:
    // Created on the first call, from any thread, by the installed factory
    // (a CSwitchBoard in every program that links the engine); null once
    // destroyed at exit.
    static CSignalHub *instance();
    // Created and not yet destroyed.
    static bool exists();
    static bool isDestroyed();

    CSignalHub();
    ~CSignalHub() override;

    // Registers the types the signals carry, so they can be queued.
    virtual bool initialize();
    virtual void finalize();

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
    void currentArchiveSizeChanged();
    void fileVersionImported(quint32 fileID, QString fileName, QString importPathAndName);
    void trashContentChanged(quint32 spaceID);
    void readConfirmationsChanged(quint32 spaceID, CVersionIDList versionIDs);

    // Events raised through the API.
    void doGuiEventProcessingStarted(QByteArray eventGroupGlobalID, quint32 guiEventID,
                                     QString displayInfo);
    void doGuiEventProcessingFinished(QByteArray eventGroupGlobalID, quint32 guiEventID, bool result);
    void doGuiEventProcessingWaitForDownload(QByteArray eventGroupGlobalID, quint32 guiEventID);
    void doGuiEventGroupProcessingFinished(QByteArray eventGroupGlobalID, bool result);

    // Publishing.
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
    void newActivitiesCountChanged(quint32 count);
    void notificationSettingsChanged();
    void immediateEmailNotificationSettingsChanged();
    void dailyEmailNotificationSettingsChanged();
    void dailyEmailQuotaExceeded();

    // Soft locks.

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
    void doProxyAuthenticationRequired(QNetworkProxy proxy, QString realm);
    void doSyncNowDone();
};
