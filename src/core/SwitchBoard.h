#pragma once

// CSwitchBoard: the program-wide signal hub as the engine sees it (see
// kernel/SignalHub.h for how events travel through it). It adds to
// CSignalHub the signals whose arguments are engine types, and it is the
// object CSignalHub::instance() creates in every program that links the
// engine, so CSwitchBoard::instance() and CSignalHub::instance() are the
// same object, and every signal of both is reachable as &CSwitchBoard::x
// and through SIGNAL() strings on it.

#include <QString>
#include <QtGlobal>

#include "RegServerCom/InviteMember.h"
#include "core/JulianDayRange.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBPublishedVersion.h"
#include "db/DBVersion.h"
#include "kernel/Phrase.h"
#include "kernel/SignalHub.h"
#include "misc/Path.h"
#include "sync/DelayedEventManager.h"

class CSwitchBoard : public CSignalHub
{
    Q_OBJECT
    Q_DISABLE_COPY(CSwitchBoard)

public:
    // The hub (see CSignalHub::instance()); null once destroyed at exit.
    static CSwitchBoard *instance();
    // Created and not yet destroyed.
    static bool exists();
    static bool isDestroyed();

    CSwitchBoard();
    ~CSwitchBoard() override;

    // The foundation's types and then the engine's.
    bool initialize() override;

signals:
    // Invitations.
    void doInviteUserSearchDone(QString value, CPhrase phrase, CInviteMemberList members);

    // Files, versions and trash.
    void fileEntryChanged(CDBFile file);
    void versionEntryChanged(CDBVersion version);
    void newFileVersionReceived(CDBFile file, CDBVersion version);
    void versionArchivedChanged(CDBVersion version);
    void versionOfflineArchivedChanged(CDBVersion version);
    void fileDelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                     CDelayedEventManager::FileDelayType delayType);
    void fileUndelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                       CDelayedEventManager::FileDelayType delayType);
    void fileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType);
    void inboxEntryChanged(CDBInbox inbox, CDBFile inboxDir);
    void filePurged(CDBFile file, CPath path);
    void fileUnpurged(CDBFile file, CPath path);

    // Publishing.
    void fileVersionPublished(CDBPublishedVersion publishedVersion);
    void fileVersionPublishMetaChanged(CDBPublishedVersion publishedVersion);

    // Activities and notifications.
    void newNotifications(JulianDayRange range);
    void cacheUpdated(JulianDayRange updatedRange);

    // Soft locks.
    void softLockSet(quint32 spaceID, CSoftLock lock);
    void softLockRemoved(quint32 spaceID, CSoftLock lock);

    // Network.
    void doSyncStateChanged(CNetworkState::ESyncState);
    void doRegserverStateChanged(CNetworkState::ENetworkState);

private:
    void registerEngineTypes();
};
