/*
 * Keeps one shared object per Space and per server, found by ID, and loads it from the database
 * when it is first asked for. A fetch looks in the in-memory maps, falls back to a database row,
 * registers what it built and hands the object out locked as requested; the iterators walk a fixed
 * list of IDs through the same fetch. m_RegistryMutex guards the maps only, never the contents of
 * the objects in them. The manager also owns the process-wide phase, log-polling and statistics
 * tasks, queues outgoing events and writes the backup file, which a scope object can hold back so
 * that several requests end in one write.
 */
#include "core/SpaceManager.h"

#include <atomic>

#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpacePhaseTask.h"
#include "core/SwitchBoard.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/TransferTypes.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/FileSystemWatcher.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/StatisticsPollerTask.h"

// Built by the first instance() call that finds no testing manager. Once it has been destroyed at
// program end, instance() gives null, so callers have to test the result.
Q_GLOBAL_STATIC(CSpaceManagerSingleton, kmSpaceManager)

namespace {
// Takes precedence over the global instance while set. The pointer is not owned: whoever installs
// a manager must keep it alive until it is replaced. Release on store and acquire on load let
// another thread see the manager fully built.
std::atomic<CSpaceManager *> g_SpaceManagerForTesting {nullptr};

quint32 spaceManagerRegistrationID()
{
    CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegistrationID() : 0;
}

// The KMPv3 multi-Space poll waits a minute between polls whatever
// "poll-interval" says. Tests that run whole agents against the loopback
// Host Server double shorten it through KM_TEST_KMPV3_POLL_MS (1 s to one
// minute); without it, or with anything else in it, the minute holds.
const qint64 kSpaceManagerKMPv3PollMs = 60000;
const qint64 kSpaceManagerKMPv3BackoffMs = 10000;

qint64 spaceManagerKMPv3PollMs()
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable("KM_TEST_KMPV3_POLL_MS").toLongLong(&ok);
    return ok && value >= 1000 && value <= kSpaceManagerKMPv3PollMs ? value : kSpaceManagerKMPv3PollMs;
}
} // namespace

// ---- Singleton and life -------------------------------------------------------

CSpaceManager *CSpaceManager::instance()
{
    if (CSpaceManager *manager = g_SpaceManagerForTesting.load(std::memory_order_acquire))
        return manager;
    return kmSpaceManager();
}

// Asks without creating: unlike instance(), this does not build the manager, so it suits code that
// may run before the first use or during shutdown.
bool CSpaceManager::exists()
{
    return g_SpaceManagerForTesting.load(std::memory_order_acquire)
        || (kmSpaceManager.exists() && !kmSpaceManager.isDestroyed());
}

bool CSpaceManager::isDestroyed()
{
    return kmSpaceManager.isDestroyed();
}

// Returns the manager installed before, so that a test can put it back afterwards; null switches
// back to the global instance.
CSpaceManager *CSpaceManager::setInstanceForTesting(CSpaceManager *manager)
{
    return g_SpaceManagerForTesting.exchange(manager, std::memory_order_acq_rel);
}

CSpaceManager::CSpaceManager()
    : m_PhaseTask(new CSpacePhaseTask(this))
    // One minute between polls at most, at least 10 s after a network
    // error, and Spaces due within 2 s join the current request.
    , m_MultiGetLogTask(new CMultiGetLogTask(this, kSpaceManagerKMPv3PollMs, kSpaceManagerKMPv3BackoffMs, 2000))
    , m_StatisticsPoller(new CStatisticsPollerTask)
{
    const qint64 pollMs = spaceManagerKMPv3PollMs();
    // Taking the smaller value keeps the back-off from exceeding the poll: a poll of 5000 ms gives
    // a back-off of 5000 ms, while a poll of 30000 ms leaves it at 10000 ms.
    if (pollMs != kSpaceManagerKMPv3PollMs) {
        // A test's shorter poll shortens the back-off with it.
        m_MultiGetLogTask->setIntervalsForTesting(pollMs, qMin(pollMs, kSpaceManagerKMPv3BackoffMs));
        KM_WARNING << "KMPv3 poll interval shortened for a test run (KM_TEST_KMPV3_POLL_MS):" << pollMs << "ms";
    }
    connectToSwitchBoard();
}

CSpaceManager::~CSpaceManager()
{
    shutdownWatcher(true);
    QMutexLocker locker(&m_WatcherMutex);
    m_Watcher.reset();
}

CSpaceManagerSingleton::~CSpaceManagerSingleton() = default;

void CSpaceManager::connectToSwitchBoard()
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    // Combined with &= rather than &&, so a failed connection does not keep the later ones from
    // being tried. The queued type delivers each signal through the hub's event loop, so emitting
    // one does not run the hub's receivers inside the emitting call.
    bool connect_result = true;
    connect_result &= bool(connect(this, &CSpaceManager::doSpaceDeleted, hub, &CSwitchBoard::doSpaceDeleted,
        Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CSpaceManager::doSpacesNotFound, hub,
        &CSwitchBoard::doSpacesNotFound, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CSpaceManager::doSpaceManagerInitialized, hub,
        &CSwitchBoard::doSpaceManagerInitialized, Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CSpaceManager::hostInfoChanged, hub, &CSwitchBoard::hostInfoChanged,
        Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CSpaceManager::fuseNotAvailable, hub,
        &CSwitchBoard::fuseNotAvailable, Qt::QueuedConnection));
    KM_ASSERT(connect_result);
}

// ---- Locked fetch ---------------------------------------------------------------

QSharedPointer<CSpace> CSpaceManager::debug_getSpace(
    quint32 spaceID, CSpace::LockType lockType, const char *file, quint32 line) const
{
    if (spaceID == 0)
        return {};
    if (QSharedPointer<CSpace> space = debug_getSpacePointer(spaceID, lockType, nullptr, file, line))
        return space;
    CDBQuery row = CDBAPI().getOneSpace(spaceID, spaceManagerRegistrationID());
    if (!row.next())
        return {};
    // Goes through the registry again instead of building at once, since another thread may have
    // loaded the same Space during the query.
    return debug_getSpacePointer(spaceID, lockType, &row, file, line);
}

QSharedPointer<CSpace> CSpaceManager::debug_getSpacePointer(
    quint32 spaceID, CSpace::LockType lockType, CDBQuery *row, const char *file, quint32 line) const
{
    // Deleted Spaces are found here as well, so work still under way can reach them by ID although
    // the iteration over all Spaces leaves them out.
    QSharedPointer<CSpace> space;
    {
        QMutexLocker locker(&m_RegistryMutex);
        space = m_Spaces.value(spaceID);
        if (!space)
            space = m_DeletedSpaces.value(spaceID);
    }
    if (!space && row) {
        // Filling a Space from its row takes the database lock, which comes
        // before the registry mutex: build it outside, and let a Space that
        // another thread registered meanwhile win.
        QSharedPointer<CSpace> fresh(new CSpace(spaceID));
        fresh->setSpaceDetails(*row);
        // Loaded again after an unclean stop: the full scan is still owed.
        if (isUncleanStopScanPending(spaceID))
            fresh->setUncleanStopScan(true);
        fresh->initVersionCache();
        bool registered = false;
        {
            QMutexLocker locker(&m_RegistryMutex);
            space = m_Spaces.value(spaceID);
            if (!space)
                space = m_DeletedSpaces.value(spaceID);
            // Decided and inserted under one hold of the mutex, so two threads loading the same ID
            // end up with the same object. The phase picks the map, which keeps a Space loaded as
            // deleted out of spaceMapKeys().
            if (!space) {
                space = fresh;
                registered = true;
                if (fresh->getPhase() == CSpace::P_DELETED)
                    m_DeletedSpaces.insert(spaceID, fresh);
                else
                    m_Spaces.insert(spaceID, fresh);
            }
        }
        // This thread lost the race: its copy is thrown away, and the version cache it had already
        // initialised must be closed with it.
        if (!registered)
            fresh->closeVersionCache();
    }
    // Never awaited under the registry mutex: a thread holding this Space
    // must not block the fetches of every other Space.
    if (space)
        space->debug_lockSpace(lockType, file, line);
    return space;
}

CServerUnlockingPointer CSpaceManager::debug_getServer(quint32 serverID, const char *file, quint32 line) const
{
    if (CServerUnlockingPointer server = debug_getServerPointer(serverID, nullptr, file, line))
        return server;
    CDBQuery row = CDBAPI().getOneServer(serverID);
    if (!row.next())
        return {};
    return debug_getServerPointer(serverID, &row, file, line);
}

CServerUnlockingPointer CSpaceManager::debug_getServerPointer(
    quint32 serverID, CDBQuery *row, const char *file, quint32 line) const
{
    QSharedPointer<CServer> server;
    bool created = false;
    {
        QMutexLocker locker(&m_RegistryMutex);
        server = m_Servers.value(serverID);
    }
    if (!server && row) {
        // Built outside the registry mutex (decrypting its URL may take
        // long); a record another thread registered meanwhile wins.
        QSharedPointer<CServer> fresh(new CServer(serverID, CServer::Flags()));
        // Details that cannot be read leave nothing registered, so the next fetch queries the row
        // and tries again.
        if (!fresh->setServerDetails(*row))
            return {};
        QMutexLocker locker(&m_RegistryMutex);
        server = m_Servers.value(serverID);
        if (!server) {
            m_Servers.insert(serverID, fresh);
            server = fresh;
            created = true;
        }
    }
    if (!server)
        return {};
    // Never awaited under the registry mutex; the shared pointer keeps the
    // record alive if the registry drops it meanwhile.
    server->debug_lockServer(file, line);
    CServerUnlockingPointer locked(server);
    // Only the thread that registered the record asks for the phase task; later fetches of a known
    // server do not start it again.
    if (created)
        schedulePhaseTaskAsap();
    return locked;
}

// ---- Iteration ----------------------------------------------------------------------

CSpaceIterator::CSpaceIterator(const CSpaceManager *manager, const QList<quint32> &spaceIDs)
    : m_Manager(manager)
    , m_SpaceIDs(spaceIDs)
{
}

CSpaceIterator::~CSpaceIterator() = default;

// Each Space comes back locked as requested, and the step to the next one does not unlock it: the
// loop body has to. IDs that can no longer be fetched are skipped silently.
bool CSpaceIterator::debug_next(
    QSharedPointer<CSpace> &space, CSpace::LockType lockType, const char *file, quint32 line)
{
    while (++m_Position < m_SpaceIDs.size()) {
        QSharedPointer<CSpace> found = m_Manager->debug_getSpace(m_SpaceIDs.at(m_Position), lockType, file, line);
        if (found) {
            space = found;
            return true;
        }
    }
    // Parks the position at the end, so further calls keep answering false and the counter does
    // not grow.
    m_Position = m_SpaceIDs.size();
    space.clear();
    return false;
}

CServerIterator::CServerIterator(const CSpaceManager *manager, const QList<quint32> &serverIDs)
    : m_Manager(manager)
    , m_ServerIDs(serverIDs)
{
}

CServerIterator::~CServerIterator() = default;

bool CServerIterator::next(CServerUnlockingPointer &server)
{
    // The record before is released before the next is locked.
    server.clear();
    while (++m_Position < m_ServerIDs.size()) {
        CServerUnlockingPointer found = m_Manager->debug_getServer(m_ServerIDs.at(m_Position), __FILE__, __LINE__);
        if (found) {
            server = found;
            return true;
        }
    }
    m_Position = m_ServerIDs.size();
    server.clear();
    return false;
}

QList<quint32> CSpaceManager::spaceMapKeys() const
{
    QMutexLocker locker(&m_RegistryMutex);
    return m_Spaces.keys();
}

CSpaceIterator CSpaceManager::getSpaceIterator(const QList<quint32> &spaceIDs) const
{
    // An empty list stands for all Spaces in m_Spaces. The IDs are copied here, so a Space
    // registered during the walk is not visited.
    return CSpaceIterator(this, spaceIDs.isEmpty() ? spaceMapKeys() : spaceIDs);
}

CSpaceIterator CSpaceManager::getSpaceIterator(const QString &encodedServerString) const
{
    QList<quint32> kept;
    CSpaceIterator all = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(all, space, CSpace::LK_Read)) {
        CSpaceUnlocker unlocker(space, space.data());
        if (space->getEncodedServerString() == encodedServerString)
            kept.append(space->getSpaceID());
    }
    // Built directly instead of through getSpaceIterator(), where an empty list would mean every
    // Space: when no Space matches, the walk must be empty.
    return CSpaceIterator(this, kept);
}

CServerIterator CSpaceManager::getServerIterator(bool filterByEnabledProtocols) const
{
    return CServerIterator(this, getServerIds(filterByEnabledProtocols));
}

QList<quint32> CSpaceManager::getServerIds(bool filterByEnabledProtocols) const
{
    // Works on a copy of the map, so the mutex is not held while settings and server URLs are
    // read; the shared pointers keep the records alive meanwhile.
    QMap<quint32, QSharedPointer<CServer>> servers;
    {
        QMutexLocker locker(&m_RegistryMutex);
        servers = m_Servers;
    }
    if (servers.isEmpty())
        return {};
    // These defaults also hold when no filter is wanted or no settings exist: types 0 to 3 are
    // then all listed.
    bool enterprise = true;
    bool kmps = true;
    bool webdav = true;
    CSettings *settings = sSettings();
    if (filterByEnabledProtocols && settings) {
        enterprise = settings->getSettingAsBool(CSetting::ENABLE_ENTERPRISE_SERVER);
        kmps = settings->getSettingAsBool(CSetting::ENABLE_KMPS);
        webdav = settings->getSettingAsBool(CSetting::ENABLE_WEBDAV);
    }
    QList<quint32> ids;
    for (auto it = servers.constBegin(); it != servers.constEnd(); ++it) {
        const int type = it.value()->getServerURL().logicalProtocol();
        // Types 0 and 1 share the enterprise switch. With only ENABLE_WEBDAV on, a filtered call
        // lists type 2 and drops 0, 1 and 3. Any other type is left out even without the filter.
        const bool listed = ((type == 0 || type == 1) && enterprise) || (type == 2 && webdav) || (type == 3 && kmps);
        if (listed)
            ids.append(it.key());
    }
    return ids;
}

// ---- Registry changes -----------------------------------------------------------

void CSpaceManager::removeSpace(quint32 spaceID)
{
    QMutexLocker locker(&m_RegistryMutex);
    const auto it = m_Spaces.find(spaceID);
    if (it == m_Spaces.end())
        return;
    // Must come before the erase, which invalidates the iterator the value is read from.
    m_DeletedSpaces.insert(spaceID, it.value());
    m_Spaces.erase(it);
}

// Forgets the Space in both maps. Holders of a shared pointer keep their object, but a later fetch
// by this ID goes to the database again.
void CSpaceManager::removeDeletedSpace(quint32 spaceID)
{
    // Dropped after the mutex: the Space's destruction waits for its tasks,
    // which may themselves be asking the registry for their Space.
    QSharedPointer<CSpace> deleted;
    QSharedPointer<CSpace> listed;
    QMutexLocker locker(&m_RegistryMutex);
    deleted = m_DeletedSpaces.take(spaceID);
    listed = m_Spaces.take(spaceID);
    locker.unlock();
}

void CSpaceManager::addSpaceForTesting(const QSharedPointer<CSpace> &space)
{
    if (!space)
        return;
    QMutexLocker locker(&m_RegistryMutex);
    if (space->getPhase() == CSpace::P_DELETED)
        m_DeletedSpaces.insert(space->getSpaceID(), space);
    else
        m_Spaces.insert(space->getSpaceID(), space);
}

// ---- Process-wide tasks ---------------------------------------------------------------

void CSpaceManager::schedulePhaseTaskAsap() const
{
    m_PhaseTask->scheduleAsap(false);
}

void CSpaceManager::schedulePhaseTask(quint64 when) const
{
    m_PhaseTask->schedule(when);
}

void CSpaceManager::scheduleMultiGetLogTaskAsap() const
{
    m_MultiGetLogTask->scheduleAsap(false);
}

void CSpaceManager::scheduleStatisticsPollerAsap() const
{
    m_StatisticsPoller->scheduleAsap(false);
}

// ---- Outgoing events, local changes, backup -------------------------------------

bool CSpaceManager::insertEventOut(CSpace *space, CEvent &event)
{
    KM_ASSERT_RETURN(space, false);
    // Only Spaces in normal mode may queue events; for another mode the call gives false and
    // writes nothing.
    KM_ASSERT_RETURN(space->getMode() == CSpace::M_Normal, false);
    const CEventType::EventType type = event.getEventType();
    const bool snapshot = type == CEventType::ET_CreateSnapshot || type == CEventType::ET_DeleteSnapshot;
    // The outgoing kinds: the message builder reads messages as type 2.
    const CTransferTypes::Type queue
        = snapshot ? CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE : CTransferTypes::DB_TRANSFEROUT_MESSAGE;
    // An event that cannot be written (a header without user name, say)
    // must not reach the queue as an empty row.
    const QByteArray bytes = event.storeForDB();
    if (bytes.isEmpty()) {
        KM_CRITICAL << "Failed to store an event?" << space->getSpaceID() << event.toString();
        return false;
    }
    const bool ok = CDBAPI().insertEventOut(space->getSpaceID(), bytes, queue);
    if (ok)
        KM_TRACE << "event out:" << event.toString();
    else
        KM_CRITICAL << "Failed to insert an event?" << space->getSpaceID();
    return ok;
}

void CSpaceManager::commitLocalChanges(quint32 spaceID, bool flag)
{
    CSettings *settings = sSettings();
    if (!settings || !settings->isSyncToFileSystemSupported())
        return;
    // ID 0 means every Space that getActiveSpaces() returns; any other ID is taken as it is,
    // without that selection. IDs with no Space behind them are skipped below.
    const QList<quint32> ids = spaceID == 0 ? getActiveSpaces(true, false) : QList<quint32>{spaceID};
    for (quint32 id : ids) {
        if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, id, CSpace::LK_None))
            space->setForceLocalChanges(true, flag);
    }
}

namespace {

// Per thread: the depth of CDeferredBackup scopes and whether a backup was
// asked for inside them.
thread_local int t_SpaceManagerBackupDeferDepth = 0;
// Belongs to the thread, not to a manager or a scope, so a CDeferredBackup must be destroyed on
// the thread that made it, or the depth of both threads would be off.
thread_local bool t_SpaceManagerBackupPending = false;

} // namespace

CSpaceManager::CDeferredBackup::CDeferredBackup(CSpaceManager *manager)
    : m_Manager(manager)
{
    ++t_SpaceManagerBackupDeferDepth;
}

CSpaceManager::CDeferredBackup::~CDeferredBackup()
{
    // Only the outermost scope writes. With two nested scopes and three requests inside, the inner
    // end takes the depth from 2 to 1 and returns, and the outer end reaches 0 and writes once.
    // Without a request nothing is written.
    if (--t_SpaceManagerBackupDeferDepth > 0 || !t_SpaceManagerBackupPending)
        return;
    // Cleared before the write, so that the request is used up and a later scope on this thread
    // does not write again because of it.
    t_SpaceManagerBackupPending = false;
    if (m_Manager)
        m_Manager->writeBackupFile();
}

void CSpaceManager::writeBackupFile()
{
    // Inside a scope the request is only noted, and PERFORM_BACKUP is not read until the outermost
    // scope ends, so the setting's value at that moment decides.
    if (t_SpaceManagerBackupDeferDepth > 0) {
        t_SpaceManagerBackupPending = true;
        return;
    }
    CSettings *settings = sSettings();
    if (settings && settings->getSettingAsBool(CSetting::PERFORM_BACKUP))
        CBackup::backupSpacesAndServers(false, CParcelList(), nullptr);
}
