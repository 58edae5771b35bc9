#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "core/Server.h"
#include "core/ServerHostProbe.h"
#include "core/SpaceLock.h"
#include "core/SpaceStatistics.h"
#include "core/SpaceUser.h"
#include "db/DBHost.h"
#include "db/RightMap.h"
#include "kernel/Kernel.h"
#include "misc/Optional.h"

class CDBHost;
class QDomElement;
class CDBQuery;
class CEvent;
class CFSVolumeInfo;
class CFileSystemWatcher;
class CGuiEventManager;
class CMultiGetLogTask;
class CPath;
class CScanJob;
class CSpaceManager;
class CSpacePhaseTask;
class CStatisticsPollerTask;

// Walks a list of space IDs fixed when it was made: Spaces registered later
// are not visited, an ID that no longer yields a Space is skipped. Each Space
// comes locked as asked; the caller releases that lock before the next step.
class CSpaceIterator
{
public:
    CSpaceIterator(const CSpaceManager *manager, const QList<quint32> &spaceIDs);
    virtual ~CSpaceIterator();

    // False once the list is exhausted (use KM_NEXT_SPACE).
    bool debug_next(QSharedPointer<CSpace> &space, CSpaceEnums::LockType lockType, const char *file, quint32 line);
    int size() const { return m_SpaceIDs.size(); }

private:
    const CSpaceManager *m_Manager;
    int m_Position = -1;
    QList<quint32> m_SpaceIDs;
};

// The same over server IDs; every record comes locked inside its holder,
// the one before released first (one record held at a time). At the end the
// out-parameter is reset.
class CServerIterator
{
public:
    CServerIterator(const CSpaceManager *manager, const QList<quint32> &serverIDs);
    virtual ~CServerIterator();

    bool next(CServerUnlockingPointer &server);
    int size() const { return m_ServerIDs.size(); }

private:
    const CSpaceManager *m_Manager;
    int m_Position = -1;
    QList<quint32> m_ServerIDs;
};

// The one process-wide registry of the logged-in user's Spaces and server
// records, and of the host information per storage server. Every component
// reaches a Space through it: by ID with a CSpace::LockType, with an
// iterator, or through a lookup. It owns every CSpace and CServer through
// shared pointers (a caller's reference keeps an object alive after the
// manager dropped it), the phase task, the multi-Space log poller, the
// statistics poller and the file-system watcher. Its signals are relayed,
// queued, to the signal hub.
//
// Any thread. The registry mutex is held only for map lookups and changes;
// no other lock is awaited and no query runs while it is held: a Space or
// server is looked up under it, the mutex released, then the object locked
// (the shared pointer keeps it alive across the gap).
//
// Lock order of the agent. A thread holding one of these locks takes only
// locks further down the list, never one further up:
//   0. the disk free-space check's mutex (held for a whole check), then the
//      data-folder manager's error mutex (an error change mirrored onto the
//      Spaces); nobody calls into either while holding a lock below;
//   0b. the activities store's data mutex (CActivities::getMutex(); held
//      over its queries and an activities export, so before the database);
//   1. the default-server mutex (settling the default server record);
//   2. a server record's lock (CServer::debug_lockServer; one record at a
//      time);
//   3. the database lock (a transaction, CDBConnection::lockDatabase(), every
//      statement; LK_DatabaseWrite takes it before the Space's lock; the GUI
//      item cache's database lock is this same lock);
//   4. a Space's lock (CSpace::LockType; one Space at a time);
//   5. the short mutexes of the managers and caches, each held only for its
//      own work: the registry mutex, the host-info mutex, the watcher mutex
//      and the watcher's own, the task queues', the data-folder manager's
//      volume mutex, a Space's GUI event manager's mutex, the working-cache
//      manager's and the archive manager's mutexes. None of them is
//      held while waiting for a lock above: no statement runs under one
//      unless the database lock was taken before it.
// A section that needs a Space and the database together takes the Space
// with LK_DatabaseWrite, which takes the database lock first. A read that
// goes on into queries (an API function building a view, the steps bound
// after a member lookup) reads what it needs under the Space's read lock and
// releases it first, or holds no Space lock and uses the getters that lock
// for themselves.
//
// The implementation is split by concern: SpaceManager.cpp (life, fetch,
// iterators, events), SpaceManager_Lookups.cpp, SpaceManager_Forwarders.cpp,
// SpaceManager_Hosts.cpp (host information, statistics, storage limits),
// SpaceManager_Servers.cpp (server records and the default server).
class CSpaceManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpaceManager)

public:
    CSpaceManager();
    ~CSpaceManager() override;

    // The process-wide instance (or the one a test installed); created on
    // first use, null after its destruction at exit.
    static CSpaceManager *instance();
    static bool exists();
    static bool isDestroyed();
    // Makes instance() return `manager` (null puts the process-wide one
    // back); returns the one installed before.
    static CSpaceManager *setInstanceForTesting(CSpaceManager *manager);

    // ---- Locked fetch (use KM_GET_SPACE / KM_GET_SERVER) -------------------

    // The Space locked as asked, loaded from its row of the current
    // registration when not in memory; null for ID 0 and unknown IDs.
    QSharedPointer<CSpace> debug_getSpace(
        quint32 spaceID, CSpaceEnums::LockType lockType, const char *file, quint32 line) const;
    // The registry step of the fetch; with a row on a tbl_space record it
    // creates and registers the Space unless another thread did meanwhile.
    QSharedPointer<CSpace> debug_getSpacePointer(
        quint32 spaceID, CSpaceEnums::LockType lockType, CDBQuery *row, const char *file, quint32 line) const;
    // The server record locked inside its holder, loaded from its row when
    // not in memory; a null holder for unknown IDs.
    CServerUnlockingPointer debug_getServer(quint32 serverID, const char *file, quint32 line) const;
    CServerUnlockingPointer debug_getServerPointer(
        quint32 serverID, CDBQuery *row, const char *file, quint32 line) const;

    // ---- Iteration ------------------------------------------------------------

    // An empty list means every Space in memory now (not the deleted ones).
    CSpaceIterator getSpaceIterator(const QList<quint32> &spaceIDs) const;
    // The Spaces whose encoded server string is exactly this text.
    CSpaceIterator getSpaceIterator(const QString &encodedServerString) const;
    CServerIterator getServerIterator(bool filterByEnabledProtocols) const;
    // Ascending; a record of no logical type 0 to 3 is never listed; with
    // the filter the settings "enable-enterprise-server", "enable-webdav"
    // and "enable-kmps" decide per type.
    QList<quint32> getServerIds(bool filterByEnabledProtocols) const;

    // ---- Registry changes -------------------------------------------------------

    // Moves the Space to the deleted-space map (still found by ID).
    void removeSpace(quint32 spaceID);
    // Forgets the Space; a later fetch loads it again from its row.
    void removeDeletedSpace(quint32 spaceID);
    // Registers a Space made without a row, by its phase; for tests.
    void addSpaceForTesting(const QSharedPointer<CSpace> &space);

    // ---- Lookups (SpaceManager_Lookups.cpp) ---------------------------------
    // Each walks the Spaces in ascending ID with the lock named, releasing it
    // before the next; texts compare exactly.

    int getSpaceCount() const;
    QSet<quint32> getAllSpaceIDs() const;
    quint32 getFirstSpaceID() const;
    QHash<QByteArray, quint32> getAllSpaceGlobalIDsAndIDs();
    quint32 getSpaceIDByGlobalID(const QString &globalID);
    // The out-parameter is untouched when nothing matches.
    bool getSpaceIDByGlobalID(const QString &globalID, quint32 &spaceID) const;
    // Unlocked.
    QSharedPointer<CSpace> getSpaceByGlobalID(const QString &globalID);
    QList<quint32> getSpaceIDByLocalName(const QString &localName) const;
    QList<quint32> getSpaceIDByName(const QString &name) const;
    QList<quint32> getSpaceIDsByServerGlobalID(const QString &serverGlobalID) const;
    // Local folder names in the given order; IDs without a Space are skipped.
    QStringList getSpaceNamesByID(const QList<quint32> &spaceIDs) const;
    QSet<quint32> getAllNonArchivedSpaceIDs() const;
    QSet<quint32> getNotificationEnabledSpaceIDs() const;
    QList<quint32> getActiveSpaces(bool transferEnabledOnly, bool favouritesOnly) const;
    QList<quint32> getActiveSpacesInFs() const;
    QSet<quint32> getActiveOrPreActiveSpaces(QSet<quint32> excluded, const COptional<bool> &isVirtual) const;
    // With a path: only Spaces whose root lies at or below it.
    QSet<quint32> getActiveOrPreActiveSpacesInPath(const CPath &path, bool isVirtual) const;
    // The Space whose root holds the path (case-insensitive): the first
    // active one, else the last one visited; 0 when none.
    quint32 getSpaceIDByFileSystemPath(const CPath &path);

    // ---- Per-Space forwarders (SpaceManager_Forwarders.cpp) -----------------
    // Each fetches with LK_None; an ID without a Space gives the result named.

    // false, userID 0
    bool getLocalUserForSpace(quint32 spaceID, quint32 &userID) const;
    // false, out untouched
    bool getSpaceOwner(quint32 spaceID, quint32 &userID) const;
    bool getTransferEnabledForSpace(quint32 spaceID, bool &enabled) const;
    bool getModeForSpace(quint32 spaceID, CSpaceEnums::Mode &mode) const;
    bool getSpaceFlagsForSpace(quint32 spaceID, QFlags<CSpaceEnums::SpaceFlag> &flags) const;
    bool getPhaseForSpace(const quint32 &spaceID, CSpaceEnums::Phase &phase) const;
    // The global ID as text (a null ID gives a null text).
    bool getGlobalIDForSpace(quint32 spaceID, QString &globalID) const;
    // The same as Latin-1 bytes; empty for an unknown Space.
    QByteArray getGlobalIDForSpace(quint32 spaceID, bool *exists) const;
    QString getSpaceNameForSpace(quint32 spaceID, bool *exists) const;
    bool getOriginalSpaceNameForSpace(quint32 spaceID, QString &name) const;
    bool getLocalUserRights(quint32 spaceID, QFlags<CRightMap::ERightFlag> &rights, bool ownerIsAdmin) const;
    // "Unknown Space: <id>" with I_ERROR for an unknown Space.
    QString getStatusTextForSpace(quint32 spaceID, CSpaceEnums::Icon &icon) const;
    CPath getTransferPathForSpace(quint32 spaceID, bool in, QString name) const;
    // The empty volume information also when the Space has none.
    CFSVolumeInfo getVolumeInfoForSpace(quint32 spaceID) const;
    bool isWebDAV(quint32 spaceID) const;
    QString getLocalDeviceGlobalID(quint32 spaceID) const;
    CPath getSpaceRoot(quint32 spaceID) const;
    bool spaceRootExists(quint32 spaceID) const;
    // ID 0: the sum over getActiveSpaces(true, false).
    int getDelayedVersionsCount(quint32 spaceID) const;
    // Shared: valid for as long as the caller keeps it.
    QSharedPointer<CGuiEventManager> getGuiEventManager(quint32 spaceID);
    int getTrashExpiry(quint32 spaceID);
    // true for an unknown Space.
    bool setTransferChanged(bool enabled, quint32 spaceID);
    void guiEventDownloadComplete(quint32 spaceID, const QByteArray &resourceID, bool success);
    // Only where sync to the file system is supported.
    void triggerScan(quint32 spaceID, const CScanJob &job);
    void scheduleMessageBuilderAsap(quint32 spaceID);
    void scheduleLogPollerAsap(quint32 spaceID);
    void scheduleDownloaderAsap(quint32 spaceID);
    void scheduleTransferOutAsap(quint32 spaceID);
    void scheduleOfflineAvailableSpaceTaskAsap(quint32 spaceID);
    void scheduleSnapshotTaskAsap(quint32 spaceID);
    void scheduleReadConfirmationTaskAsap(quint32 spaceID);

    // ---- Process-wide tasks ----------------------------------------------------

    void schedulePhaseTaskAsap() const;
    void schedulePhaseTask(quint64 when) const;
    void scheduleMultiGetLogTaskAsap() const;
    void scheduleStatisticsPollerAsap() const;
    CSpacePhaseTask *getPhaseTask() const { return m_PhaseTask.get(); }
    CMultiGetLogTask *getMultiGetLogTask() const { return m_MultiGetLogTask.get(); }
    CStatisticsPollerTask *getStatisticsPoller() const { return m_StatisticsPoller.get(); }

    // ---- Outgoing events, local changes, backup --------------------------------

    // Queues the event for upload: snapshot events (ET_CreateSnapshot,
    // ET_DeleteSnapshot) as snapshot messages, every other as a message.
    // Refuses (asserted, false) a null Space and one not in M_Normal.
    bool insertEventOut(CSpace *space, CEvent &event);
    // ID 0: every Space of getActiveSpaces(true, false).
    void commitLocalChanges(quint32 spaceID, bool flag);
    // Only while the setting "perform-backup" is on. Inside a
    // CDeferredBackup scope of the same thread the write waits for the end of
    // the outermost scope: the backup reads every Space, which a caller that
    // holds one Space's lock must not do.
    void writeBackupFile();
    class CDeferredBackup
    {
    public:
        explicit CDeferredBackup(CSpaceManager *manager);
        ~CDeferredBackup();
        Q_DISABLE_COPY(CDeferredBackup)

    private:
        CSpaceManager *m_Manager;
    };

    // ---- Loading, tasks and the watcher (SpaceManager_Startup.cpp) ------------

    // At login (main thread): the event tables reset, hosts, Spaces and
    // servers loaded, pinned versions released, the temporary export folder
    // removed, every root checked, the watcher made (not started).
    void initSpaces();
    // How often initSpaces() has run; lists that follow the Spaces load
    // once per run.
    quint64 getInitSpacesCount() const { return m_InitSpacesCount.load(); }
    // Moves the delayed events back into tbl_eventin in one transaction.
    bool initEventTables();
    // Reloads both space maps from tbl_space; Spaces in P_DELETED stay out.
    void refreshSpacesFromDB(bool &hasVirtualSpaces);
    // Reloads the server map and settles the default server.
    void refreshServersFromDB();
    // The IDs of the Spaces whose root check failed.
    void checkAllSpaceRoots(QList<quint32> &spacesWithoutRoot, bool flag);
    // Once tasks may start: every Space enabled, the watcher started, the
    // statistics poller and the phase task scheduled; doSpacesNotFound()
    // once when a Space folder is missing.
    // Also checks for an unclean stop: a marker in the data folder, written
    // here and removed by noteOrderlyStop(), found at a start means the agent
    // crashed or was killed; every Space then scans fully once, whatever the
    // scan settings say, so that changes made meanwhile are not missed.
    void initSpaceTasks();
    // After the task threads ended in order: removes the marker, unless a
    // Space still owes the scan of an earlier unclean stop or file changes
    // wait unarchived (a start drops those rows, so only a scan finds them).
    void noteOrderlyStop();
    // The Spaces that owe the full scan of an unclean stop, kept here so
    // that a Space loaded again (a new object, or one reloaded from its row)
    // still owes it; the Space clears its entry once the scan has run.
    void setUncleanStopScanPending(quint32 spaceID, bool pending);
    bool isUncleanStopScanPending(quint32 spaceID) const;
    void toggleSpaceTasks();
    // The statistics poller as soon as possible and every Space's transfer
    // tasks that may run now / the manager's two periodic transfer-related
    // tasks and every Space's transfer tasks unscheduled.
    void toggleTransferTasks();
    void unscheduleTransferTasks();
    void toggleDownloaderAndOfflineAvailableTask();
    void toggleScannerTasks();
    void setScanOnStartUp(bool on);
    void signalAllSpacesModified();
    // Shut-down (main thread).
    void closeVersionCaches();
    // Without sync to the file system: not running, finished, nothing done.
    bool isWatcherRunning() const;
    bool isWatcherFinished() const;
    // A watcher that has not ended yet stays for a later call.
    void shutdownWatcher(bool wait);
    // Checks the folder of every Space on a network volume; a failed check
    // brings the phase task forward to 30 s.
    void checkNetworkVolumeSpaces();
    int transferToggleCountForTesting() const { return m_TransferToggleCount.load(); }
    int transferUnscheduleCountForTesting() const { return m_TransferUnscheduleCount.load(); }
    int networkVolumeCheckCountForTesting() const { return m_NetworkVolumeCheckCount.load(); }
    // Derives the automatic scan interval from the active Spaces' last full
    // scans; called when a Space finished one.
    void updateAutomaticScanInterval();
    // Milliseconds; 0 until first derived.
    quint64 getAutomaticScanInterval() const;
    // Tells the watcher that a Space's watchability changed; false for ID 0
    // (asserted), without sync to the file system or without a watcher.
    bool setWatcherSpaceRunabilityChanged(quint32 spaceID);
    // Replaces the watcher (owned from then on); null removes it.
    void setWatcherForTesting(CFileSystemWatcher *watcher);
    CFileSystemWatcher *getWatcherForTesting() const;
    // Whether the folder of "temporary-export-path" may be removed: not
    // empty, not "/", none of the agent's folders or above one, and no Space
    // root at or below it (all compared canonically).
    bool isSafeTemporaryExportPath(const CPath &folder) const;


    // ---- Re-encryption (SpaceManager_Reencrypt.cpp) ----------------------------
    // After the local key kind changed: every locally encrypted value of the
    // registration's rows is decrypted with the key kind its blob records and
    // stored under the current one, table by table (Spaces, servers, hosts,
    // published files, then the address book's public-data secrets), row by
    // row without a transaction; a value that cannot be decrypted stays. A
    // failing Space row ends the run; a failing server or host row ends its
    // table; a published file that fails ends the run. False when anything
    // failed (also where the run went on), or a value that was read could not
    // be encrypted again: values are then left under an older key kind. The
    // objects in memory keep their plain values and are not reloaded. Takes
    // no lock of its own; the calling thread's connection.
    bool reencryptDatabase();

    // ---- Ending, restoring and moving Spaces (SpaceManager_Deletion.cpp) -----
    // The delete requests only choose a phase (under LK_DatabaseWrite); the
    // phase task carries it out and ends with deleteSpace(). A missing Space
    // is an error for the requests and success for deleteSpace().

    // P_DELETE_SERVER(_DELINFS); refused while the delete guard is on.
    bool deleteSpaceOnServer(quint32 spaceID, bool deleteInFS);
    // P_USER_LEFT_DELETE(_DELINFS): removed here only, the Space stays on its server.
    bool deleteSpaceWithoutLeaving(quint32 spaceID, bool deleteInFS);
    // The last step of a delete phase: the rows cleared, caches and transfers
    // dropped, and the Space archived (P_ARCHIVED), re-entered
    // (P_INIT_RECOVER) or deleted (P_DELETED, moved to the deleted-space map).
    bool deleteSpace(quint32 spaceID, bool archive_space, bool reenter_space, bool del_cache, bool remove_key_parcel);
    // Every Space wiped out; `allWipedOut` false while one is not finished.
    bool wipeOutSpaces(bool &allWipedOut);
    // Forwarders to the space creator; `errorText` receives its reason.
    bool createSpace(const QString &name, const CPath &path, quint32 serverID, bool fromExistingFolder,
        bool inviteOwnDevices, quint32 versionCount, CSpaceEnums::WebAccess webAccess,
        CSpaceEnums::DefaultJoinMode defaultJoinMode, quint32 dataRetentionPeriod, bool dataRetentionAutoTrash,
        bool dataRetentionDeleteGuard, const COptional<bool> &offlineAvailable,
        const COptional<bool> &mountVirtual, QString &errorText, bool &networkError, quint32 &spaceID);
    bool restoreSpace(quint32 spaceID, const QString &name, const CPath &path, const CPath &backupPath,
        const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual, bool fullRestore,
        quint64 pointInTimeRecoverySnapshotID, bool exportSpace, QString &errorText);
    // Restores every Space of the old folder into the current default
    // folder and moves the old backup folder when it lay inside it.
    bool moveSpacesToDefaultSpacesPath(const CPath &oldPath, const CPath &oldBackupPath);
    bool moveVirtualSpacesToDefaultVirtualSpacesPath();

    // ---- Server records (SpaceManager_Servers.cpp) ---------------------------
    // The lookups hold the registry mutex over their walk and hand back the
    // match locked (the caller unlocks it); names compare exactly.

    // A company server record for a URL the user entered; its host entry
    // is made (with a version probe) when missing.
    bool createServer(quint32 &serverID, QString name, CTransferUrl url, quint32 logPageSize);
    // Stores a record built elsewhere: records of the same global ID (and
    // with `replaceByName` one of the wanted name or a registration-server
    // depot) are replaced in the same transaction; a taken name becomes
    // "<name>-2", "<name>-3" ... `name`: in the wanted name, out the stored one.
    // A new host entry takes its version from `probes` when they hold its
    // key; otherwise it is pinged here (a wait).
    bool createServerInternal(CServer &server, QString &name, bool replaceByName, bool writeBackup, bool *isNew,
        const TServerHostProbes *probes = nullptr);
    // Refused for an inbox user and with "enable-import-server" off.
    bool createServerFromFile(CPath path, QString &name);
    bool creatDepotFromRegServer(QByteArray data, QFlags<CServer::FlagsEnum> flags, QString &name, bool replaceByName);
    // A record from a backup's `Server` element (a record of the same global
    // ID replaced). `name`: in the wanted name, out the stored one, or the
    // reason when it fails.
    bool createServerFromXml(QDomElement element, QString &name, bool writeBackup, bool *isNew,
        const TServerHostProbes *probes = nullptr);
    // The version pings createServerFromXml would make for the host
    // entries these elements lack, made without waiting: `done` gets them
    // by host key once every ping ended (a failed one as no version), from
    // the event loop, never once `context` is gone. Main thread.
    void probeServerHostsOfXml(
        const QList<QDomElement> &elements, QObject *context, std::function<void(TServerHostProbes)> done);
    // The same for the Spaces' host entries a creation from these backup
    // `Space` elements would make (CCreateNewSpace's host step), leaving
    // out the keys `known` holds. Main thread.
    void probeSpaceHostsOfXml(const QList<QDomElement> &elements, const TServerHostProbes &known, QObject *context,
        std::function<void(TServerHostProbes)> done);
    // Deletes the row and writes an LT_ServerAccessDeleted entry, in one transaction.
    bool deleteServer(quint32 serverID, quint32 addressID);
    // Settles "default-server" and the my-cloud flag (at most one record
    // keeps it) for the records present; `name` names the new my-cloud one.
    void setDefaultServer(QString name);
    QString getDefaultServer();
    // ID 0: the default record (by the same choice as getDefaultServer()).
    CServerUnlockingPointer getServerOrDefault(quint32 serverID) const;
    CServerUnlockingPointer getServerByName(QString name);
    CServerUnlockingPointer getServerById(quint32 serverID);
    QString getServerNameByID(quint32 serverID);
    CServerUnlockingPointer getServerByGlobalID(QByteArray serverGlobalID);
    QString getServerNameByGlobalID(QByteArray serverGlobalID);
    // The record with the repository ID whose URL agrees on host and path.
    quint32 getServerIDByRepositoryID(quint32 repositoryID, const QString &url);
    bool haveRegServerDepot();
    // A server moved to `url`: its records take it (setServerParameters
    // without notices, so a received change is never passed on). With the
    // `sender` of a change notice only records the sender owns change (the
    // others are skipped with a warning); empty for this agent's own change.
    // The records are chosen under the registry mutex and changed after it
    // is released. Always true.
    bool setServerAccessInServers(const QString &serverGlobalID, CTransferUrl url, const SUserAndRegServer &sender);

    // ---- Host information, statistics, storage limits (SpaceManager_Hosts.cpp)
    // The host table is keyed by encoded server string (logical scheme, host
    // and port: CSpace::getEncodedServerString()). Lock order: the database
    // lock, then the host-info mutex; no Space lock is awaited under it.

    // Reloads the table from tbl_host: of several rows of one key the newest
    // (highest ID) stays, the others are deleted. "enable-https-hostserver"
    // "true"/"false" forces both https flags of every host (committed).
    void refreshHostInfosFromDB();
    // A copy of the entry; the empty record for an unknown server.
    CDBHost getHostInfo(const QString &encodedServerString) const;
    QHash<QString, CDBHost> getHostInfos() const;
    QList<QString> getHostInfoKeys() const;
    // Commits `info` (which gets its row ID) and points the listed Spaces at
    // it, in one transaction; without `overwrite` an existing entry wins and
    // nothing is written. `changed` is set once the table took the entry.
    bool setHostInfo(const QString &encodedServerString, const QList<quint32> &spaceIDs, CDBHost &info,
        bool &changed, bool overwrite);
    // What a caller learnt from a server about a host, applied to the entry
    // as the table holds it once the answer is in: `change` runs on that
    // entry and the result is stored as setHostInfo does, all under the
    // database lock, so a change another writer made while the server was
    // asked (a moved server, a new name) stays. `info` is the caller's copy
    // from before: it is the base only when the table holds no entry and
    // the copy was never stored (row ID 0); an entry removed meanwhile stays
    // removed (true, nothing stored, `changed` false). On return `info` is
    // what the table holds.
    bool updateHostInfo(const QString &encodedServerString, const QList<quint32> &spaceIDs, CDBHost &info,
        const std::function<void(CDBHost &)> &change, bool &changed);
    bool removeHostInfo(const QString &encodedServerString);
    // Asks a Host Server (km2) for its version and puts it into `info`
    // (not written); other hosts are not asked. False when the ping fails
    // or its "intresult" is no number or its version no version. Waits for
    // the network: the caller holds no lock (no server record, database lock
    // or host-info mutex) and hands in a copy of the entry, which it stores
    // afterwards only when the table still agrees (setHostInfo without
    // overwrite stores nothing over an entry that appeared meanwhile).
    bool updateServerVersionNumber(CDBHost &info, bool &changed);
    // Puts an entry in place without the database.
    void setHostInfoForTesting(const QString &encodedServerString, const CDBHost &host);

    // A server moved to `url`: the Spaces of the server (by global server
    // ID) / the listed Spaces (by global Space ID) take the new server part.
    // `sender` is who sent the change notice; empty for this agent's own
    // change. With a sender only Spaces in which the sender is an active
    // administrator, or whose server record the sender owns, change; the
    // others are skipped with a warning. Always true.
    bool setServerAccessInSpaces(const QByteArray &serverGlobalID, CTransferUrl url, bool notifyKeyRepository,
        bool repositoryFlag, const SUserAndRegServer &sender);
    bool setServerAccessInSpaces(
        QList<QByteArray> spaceGlobalIDs, CTransferUrl url, const SUserAndRegServer &sender);
    // The statistics of the first enabled, transferring, working Space of
    // the server (with `ownedOnly` one the registered user owns); empty
    // statistics when there is none.
    CSpaceStatistics getStatisticsForServer(QByteArray serverGlobalID, bool ownedOnly);
    CSpaceStatistics getStatisticsForMyCloudServer();
    // Holds back or releases the uploads of the server's Spaces and sets or
    // clears their storage-limit status bit (the KMPv3 word when `kmpv3`
    // says so, else as each Space speaks).
    bool handleDepotLimitReached(const QByteArray &serverGlobalID, const COptional<bool> &kmpv3, bool reached);

signals:
    void doSpaceDeleted(quint32 space_id);
    void doSpacesNotFound();
    void doSpaceManagerInitialized();
    void hostInfoChanged();
    void fuseNotAvailable();

private:
    void connectToSwitchBoard();
    void removeTemporaryExportFolder();
    // The marker of running Space tasks (initSpaceTasks()).
    void markSpaceTasksRunning();
    // A snapshot of the space map's keys, ascending.
    QList<quint32> spaceMapKeys() const;

    // Guards the three maps; recursive so that a registry operation may
    // call another.
    mutable QRecursiveMutex m_RegistryMutex;
    // Guards the host-info table.
    mutable QRecursiveMutex m_HostInfoMutex;
    // One settlement of the default server at a time (setDefaultServer).
    QMutex m_DefaultServerMutex;
    // Guarded by m_RegistryMutex:
    mutable QMap<quint32, QSharedPointer<CSpace>> m_Spaces;
    mutable QMap<quint32, QSharedPointer<CSpace>> m_DeletedSpaces;
    mutable QMap<quint32, QSharedPointer<CServer>> m_Servers;
    // Guarded by m_UncleanStopMutex (taken under a Space lock, never the
    // other way round):
    mutable QMutex m_UncleanStopMutex;
    QSet<quint32> m_UncleanStopSpaces;
    // Guarded by m_HostInfoMutex: host information by encoded server string.
    QHash<QString, CDBHost> m_HostInfos;
    // Constructed with the manager:
    const std::unique_ptr<CSpacePhaseTask> m_PhaseTask;
    const std::unique_ptr<CMultiGetLogTask> m_MultiGetLogTask;
    const std::unique_ptr<CStatisticsPollerTask> m_StatisticsPoller;
    // Guards m_Watcher.
    mutable QRecursiveMutex m_WatcherMutex;
    std::unique_ptr<CFileSystemWatcher> m_Watcher;
    // Milliseconds.
    std::atomic<quint64> m_AutomaticScanInterval {0};
    std::atomic<int> m_TransferToggleCount {0};
    std::atomic<int> m_TransferUnscheduleCount {0};
    std::atomic<int> m_NetworkVolumeCheckCount {0};
    // Calls of getStatisticsForMyCloudServer() that found no my-cloud server.
    std::atomic<quint64> m_MissingMyCloudCalls {0};
    std::atomic<quint64> m_InitSpacesCount {0};

    // Whether a change notice of `sender` may change the Space; the owner
    // name of the Space's server record is looked up by the caller.
    bool senderMayChangeServerAccess(
        CSpace *space, const SUserAndRegServer &sender, const QString &serverOwnerName) const;
    QString getServerOwnerNameByGlobalID(const QByteArray &serverGlobalID) const;
};

// The type kept in the process-wide holder; adds nothing.
class CSpaceManagerSingleton : public CSpaceManager
{
public:
    CSpaceManagerSingleton() = default;
    ~CSpaceManagerSingleton() override;
};

// The fetches with the caller's source position.
#define KM_GET_SPACE(manager, spaceID, lockType) \
    (manager)->debug_getSpace((spaceID), (lockType), __FILE__, __LINE__)
#define KM_GET_SERVER(manager, serverID) (manager)->debug_getServer((serverID), __FILE__, __LINE__)
#define KM_NEXT_SPACE(iterator, space, lockType) \
    (iterator).debug_next((space), (lockType), __FILE__, __LINE__)
