// The space manager's host information (one tbl_host entry per storage
// host), the version probe of a host, server moves carried into the Spaces,
// server statistics taken from a Space, and reached storage limits.

#include "core/SpaceManager.h"

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/ServerVersionNumber.h"
#include "transfer/HostTransfer.h"
#include "transfer/TransferManager.h"

namespace {

// Without a registration server the name is null, and host URLs are then built with an empty user
// name.
QString spaceManagerHostsUserName()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegUserName() : QString();
}

// Falls back to 0, so the host query still runs without a registration server, with 0 as its
// registration ID.
quint32 spaceManagerHostsRegistrationID()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegistrationID() : 0;
}

// The key of a host: its URL with logical scheme, host and port.
QString spaceManagerHostsKey(const CTransferUrl &url)
{
    // Paths and user names are left out, so two URLs that differ only there share one entry in
    // m_HostInfos.
    return url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true,
        CTransferUrl::Unencoded);
}

// Holds the process-wide database lock for one scope.
class CSpaceManagerHostsDatabaseLock
{
public:
    // updateHostInfo() calls setHostInfo() while holding this lock, and setHostInfo() takes it
    // again. lockDatabase() therefore has to allow nested calls on one thread, each matched by an
    // unlock.
    CSpaceManagerHostsDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CSpaceManagerHostsDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CSpaceManagerHostsDatabaseLock)
};

// A warning once per this many calls that found no my-cloud server.
const quint64 kSpaceManagerHostsMyCloudWarningEvery = 10000;

} // namespace

// ---- Host information ---------------------------------------------------------------

void CSpaceManager::refreshHostInfosFromDB()
{
    // -1: leave the stored https flags alone.
    int forceHttps = -1;
    // Missing settings or a value other than "true" and "false" keep -1, and the loop below then
    // does not touch the flags.
    if (const CSettings *settings = sSettings()) {
        const QString https = settings->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER);
        if (https == QLatin1String("false"))
            forceHttps = 0;
        else if (https == QLatin1String("true"))
            forceHttps = 1;
    }
    const QString userName = spaceManagerHostsUserName();

    // The database lock comes first and the host-info mutex second, the same order as in
    // removeHostInfo(). Reversing it in one place could make two threads wait for each other.
    CSpaceManagerHostsDatabaseLock databaseLock;
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    CDBQuery query = CDBAPI().getAllHostInfosDesc(spaceManagerHostsRegistrationID());
    if (!query.isActive()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return;
    }
    bool readable = false;
    const QList<CDBHost> hosts = CDBHost::getList(query, &readable);
    m_HostInfos.clear();
    // Taken by value because the flags may be changed on the record before it goes into the map.
    for (CDBHost host : hosts) {
        if (forceHttps >= 0) {
            // Kept as the fallback for a failed commit, since setFlag() changes the record before
            // the database has accepted it.
            const CDBHost stored = host;
            host.setFlag(CDBHostFlag::HttpsUsedByClients, forceHttps == 1);
            host.setFlag(CDBHostFlag::UseHttpsForPublish, forceHttps == 1);
            if (!host.commitDB(CDBHost::CommitAuto)) {
                KM_WARNING << "Failed to store the https flags of a host. Host:" << host.getID();
                // Memory keeps what the row holds.
                host = stored;
            }
        }
        // Built after the flag step, from the record in the form in which it will be kept.
        const QString key = spaceManagerHostsKey(host.getUrl(userName));
        // With two rows for one key, the first one read is inserted and the second is deleted from
        // the table. If that delete fails, the row is still left out of the map and the next
        // refresh tries again.
        if (m_HostInfos.contains(key)) {
            // Newest first: this row is an older copy of a host already kept.
            if (!host.deleteDB())
                KM_WARNING << "Failed to delete an older host row. Host:" << host.getID();
            continue;
        }
        m_HostInfos.insert(key, host);
    }
}

// A key without an entry gives a default-constructed record, which updateHostInfo() recognises
// with isEmpty(). Callers should do the same instead of expecting an error.
CDBHost CSpaceManager::getHostInfo(const QString &encodedServerString) const
{
    if (encodedServerString.isEmpty()) {
        kmPrintAssert("!encodedServerString.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBHost();
    }
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    return m_HostInfos.value(encodedServerString);
}

// QHash shares its data and detaches on a write, so the caller can walk the result without the
// mutex. It is a snapshot and does not show later changes.
QHash<QString, CDBHost> CSpaceManager::getHostInfos() const
{
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    return m_HostInfos;
}

QList<QString> CSpaceManager::getHostInfoKeys() const
{
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    return m_HostInfos.keys();
}

// Changes the map alone: no row is written and no Space is pointed at the host, so the next
// refresh discards the entry.
void CSpaceManager::setHostInfoForTesting(const QString &encodedServerString, const CDBHost &host)
{
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    m_HostInfos.insert(encodedServerString, host);
}

// Stores the record as a row, points the listed Spaces at it and then publishes it in the map.
// Without overwrite an existing entry wins: the call returns true and leaves info and changed
// alone. The flag changed is set to true on success and is not cleared here, so a caller has to
// initialise it.
bool CSpaceManager::setHostInfo(const QString &encodedServerString, const QList<quint32> &spaceIDs, CDBHost &info,
    bool &changed, bool overwrite)
{
    if (encodedServerString.isEmpty()) {
        kmPrintAssert("!encodedServerString.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (info.isEmpty()) {
        kmPrintAssert("!info.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A first look without the database lock, so the common case of a known host does not wait for
    // other writers.
    if (!overwrite) {
        CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
        if (m_HostInfos.contains(encodedServerString))
            return true;
    }
    // Every writer of the table holds the database lock, so what is tested
    // under it stays true until the end. The host-info mutex is not held
    // while the Spaces are locked: a Space's lock comes before it.
    CSpaceManagerHostsDatabaseLock databaseLock;
    // The test is repeated because another thread may have added the host between the first look
    // and the database lock.
    if (!overwrite) {
        CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
        if (m_HostInfos.contains(encodedServerString))
            return true;
    }
    // Remembers each Space already switched, together with its former host ID, for the way back
    // after a failure.
    QList<QPair<QSharedPointer<CSpace>, quint32>> pointed;
    bool ok = false;
    {
        CDBTransactionGuard transaction;
        // The host row is written before the loop because the Spaces are given the ID of info.
        ok = transaction.begin() && info.commitDB(CDBHost::CommitAuto);
        for (int i = 0; ok && i < spaceIDs.size(); ++i) {
            QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceIDs.at(i), CSpace::LK_None);
            // A Space that no longer exists is passed over and does not make the whole store fail.
            if (!space)
                continue;
            const quint32 before = space->getHostID();
            ok = space->setHostID(info.getID());
            if (ok)
                pointed.append(qMakePair(space, before));
        }
        ok = ok && transaction.commit();
    }
    // Covers a failed row, a failed Space and a failed commit alike. If the third of three Spaces
    // fails, the first two are set back to the host IDs they had before.
    if (!ok) {
        // The rows went back with the transaction; the Spaces' memory follows.
        for (const auto &entry : pointed)
            entry.first->setHostID(entry.second);
        KM_WARNING << "Failed to store the host information. Host:" << encodedServerString;
        return false;
    }
    {
        // The map is filled after the commit, so readers do not see a record whose transaction was
        // rolled back.
        CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
        m_HostInfos.insert(encodedServerString, info);
    }
    changed = true;
    return true;
}

// Applies a change to the current entry and not to the caller's possibly outdated copy, so updates
// made by others in the meantime survive. On success info returns the stored result; after a
// failed store it keeps the caller's record. The change function runs with the database lock held
// but without the host-info mutex.
bool CSpaceManager::updateHostInfo(const QString &encodedServerString, const QList<quint32> &spaceIDs,
    CDBHost &info, const std::function<void(CDBHost &)> &change, bool &changed)
{
    changed = false;
    if (encodedServerString.isEmpty()) {
        kmPrintAssert("!encodedServerString.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Every writer of the table holds the database lock: the entry read
    // under it is the one the store replaces.
    CSpaceManagerHostsDatabaseLock databaseLock;
    CDBHost current = getHostInfo(encodedServerString);
    if (current.isEmpty()) {
        // A nonzero ID shows that the caller's record once came from a stored row. With its entry
        // gone, storing it would bring a removed host back, so info is emptied and the call
        // returns true with changed false. A record with ID 0 is new and becomes the basis of the
        // change.
        if (info.getID() != 0) {
            KM_INFO << "Dropped a host update: the host was removed meanwhile. Host:" << encodedServerString;
            info = CDBHost();
            return true;
        }
        current = info;
    }
    change(current);
    // Overwriting is required here, since otherwise setHostInfo() would return true for a known
    // host without storing the change.
    if (!setHostInfo(encodedServerString, spaceIDs, current, changed, true))
        return false;
    info = current;
    return true;
}

bool CSpaceManager::removeHostInfo(const QString &encodedServerString)
{
    if (encodedServerString.isEmpty()) {
        kmPrintAssert("!encodedServerString.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    {
        // A quick look first, so that a host which is not there costs no database lock. Removing
        // an absent host counts as success.
        CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
        if (!m_HostInfos.contains(encodedServerString))
            return true;
    }
    CSpaceManagerHostsDatabaseLock databaseLock;
    CWatchedMutexLocker locker(&m_HostInfoMutex, "host records");
    // Searched again under both locks, because the entry may have gone since the first look.
    auto it = m_HostInfos.find(encodedServerString);
    if (it == m_HostInfos.end())
        return true;
    CDBHost host = it.value();
    // The row goes before the map entry. If the delete fails, the entry stays, and memory and
    // table still agree.
    if (!host.deleteDB())
        return false;
    m_HostInfos.erase(it);
    return true;
}

// Asks the host for its version and writes it into info only; the caller has to store the record
// when changed is true. A true result without a change means there was nothing to learn, while
// false means a failed ping, an unreadable result code or an unreadable version.
bool CSpaceManager::updateServerVersionNumber(CDBHost &info, bool &changed)
{
    changed = false;
    if (info.isEmpty()) {
        kmPrintAssert("!info.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CTransferUrl url = info.getUrl(spaceManagerHostsUserName());
    // Hosts with another logical protocol are not probed, and that is no error.
    if (url.logicalProtocol() != 1)
        return true;
    CHostTransfer transfer(CHostTransfer::ProgressFlags(0x3));
    CXMLReader reply;
    if (!transfer.pingServer(url, info.getFlags(), reply)) {
        KM_CRITICAL << "Failed to ping the host. Host:" << spaceManagerHostsKey(url)
                    << "Reason:" << transfer.getResult().toString();
        return false;
    }
    const QString intResult = reply.getStringValue(QStringLiteral("intresult"));
    if (intResult.isEmpty())
        return true;
    bool isNumber = false;
    const int result = intResult.toInt(&isNumber);
    if (!isNumber)
        return false;
    // The host answered with a result code other than 0, so its reply is not searched for a
    // version and the record keeps the old one.
    if (result != 0)
        return true;
    bool parsed = false;
    const std::tuple<int, int, int> version
        = serverVersionNumberFromString(reply.getStringValue(QStringLiteral("sver")), &parsed);
    // A version of 0.0.0 is readable but says nothing: the call returns true and the known version
    // is not overwritten.
    if (parsed && version != std::make_tuple(0, 0, 0)) {
        info.setServerVersion(serverVersionNumberToString(version, 0, QLatin1Char(' ')));
        changed = true;
    }
    return parsed;
}

// ---- Server moves ---------------------------------------------------------------------

QString CSpaceManager::getServerOwnerNameByGlobalID(const QByteArray &serverGlobalID) const
{
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    QString owner;
    while (it.next(server)) {
        // Testing owner for null keeps the first name found although the loop runs on to the last
        // server. A matching record with a null name does not end the search.
        if (owner.isNull() && server->getServerGlobalID() == serverGlobalID)
            owner = server->getOwnerName();
    }
    return owner;
}

// Accepts the change in three cases: no sender name is given, the sender is the owner of the
// server, or the sender is an active user of the Space from the same registration server with
// admin rights. Everything else is logged and refused for this Space alone.
bool CSpaceManager::senderMayChangeServerAccess(
    CSpace *space, const SUserAndRegServer &sender, const QString &serverOwnerName) const
{
    if (sender.m_UserName.isEmpty())
        return true;
    if (!serverOwnerName.isEmpty() && serverOwnerName == sender.m_UserName)
        return true;
    const QSharedPointer<CSpaceUser> user = space->getUserByUserName(sender.m_UserName);
    if (user && user->getUserStatus() == CSpaceUser::U_ACTIVE && user->getRegServerName() == sender.m_RegServerName
        && CRightMap::isAdmin(user->getUserRights(space->getSpaceOwner(), true)))
        return true;
    KM_WARNING << "Skipped a server change of a sender without rights in the Space. Space:" << space->getSpaceID()
               << "Sender:" << sender.m_UserName << sender.m_RegServerName;
    return false;
}

bool CSpaceManager::setServerAccessInSpaces(const QByteArray &serverGlobalID, CTransferUrl url,
    bool notifyKeyRepository, bool repositoryFlag, const SUserAndRegServer &sender)
{
    // Looked up before the loop, because the locks of the server records have to come before those
    // of a Space. Without a sender name the owner is not needed.
    const QString owner = sender.m_UserName.isEmpty() ? QString() : getServerOwnerNameByGlobalID(serverGlobalID);
    // One backup after the loop, once no Space is locked any more.
    CDeferredBackup backup(this);
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_DatabaseWrite)) {
        // Releases the lock taken by the iterator step at the end of each pass, also when a
        // continue leaves it early.
        CSpaceUnlocker unlocker(space, space.data());
        if (space->getGlobalServerID() != serverGlobalID)
            continue;
        if (!senderMayChangeServerAccess(space.data(), sender, owner))
            continue;
        const CTransferUrl newUrl = CTransferUrl::setSpaceUrlFromServerUrl(space->getSpaceURL(), url);
        // A failed store is logged and the remaining Spaces are still handled, so the true result
        // at the end does not mean that every URL was stored.
        if (!space->setSpaceURLInDB(newUrl, notifyKeyRepository, repositoryFlag))
            KM_WARNING << "Failed to store the new server URL of a Space. Space:" << space->getSpaceID();
    }
    return true;
}

bool CSpaceManager::setServerAccessInSpaces(
    QList<QByteArray> spaceGlobalIDs, CTransferUrl url, const SUserAndRegServer &sender)
{
    // The server records are looked up first: their locks come before a Space's.
    QList<quint32> ids;
    // Holds the server owner for each Space ID from the first pass, so the second pass needs no
    // server record while a Space is locked.
    QHash<quint32, QString> owners;
    {
        CSpaceIterator it = getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            if (!spaceGlobalIDs.contains(space->getGlobalSpaceID()))
                continue;
            ids.append(space->getSpaceID());
            if (!sender.m_UserName.isEmpty())
                owners.insert(space->getSpaceID(), getServerOwnerNameByGlobalID(space->getGlobalServerID()));
        }
    }
    // An empty ID list would make the iterator below walk and lock all Spaces, so the method has
    // to stop here.
    if (ids.isEmpty())
        return true;
    // One backup after the loop, once no Space is locked any more.
    CDeferredBackup backup(this);
    CSpaceIterator it = getSpaceIterator(ids);
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_DatabaseWrite)) {
        CSpaceUnlocker unlocker(space, space.data());
        // The first pass read the ID without a lock, so it is checked again now that the Space is
        // locked.
        if (!spaceGlobalIDs.contains(space->getGlobalSpaceID()))
            continue;
        if (!senderMayChangeServerAccess(space.data(), sender, owners.value(space->getSpaceID())))
            continue;
        const CTransferUrl newUrl = CTransferUrl::setSpaceUrlFromServerUrl(space->getSpaceURL(), url);
        if (!space->setSpaceURLInDB(newUrl, false, false))
            KM_WARNING << "Failed to store the new server URL of a Space. Space:" << space->getSpaceID();
    }
    return true;
}

// ---- Statistics and storage limits ------------------------------------------------------

CSpaceStatistics CSpaceManager::getStatisticsForServer(QByteArray serverGlobalID, bool ownedOnly)
{
    // Spaces in other phases are passed over, even if they belong to the server.
    static const QSet<CSpace::Phase> working {CSpace::P_JOINING, CSpace::P_RECOVERING, CSpace::P_ACTIVE,
        CSpace::P_USER_LEAVING_ARC, CSpace::P_USER_LEAVING_ARC_DELINFS, CSpace::P_USER_LEAVING_DEL,
        CSpace::P_USER_LEAVING_DEL_DELINFS, CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, CSpace::P_UNPURGING_SPACE_IN_FS,
        CSpace::P_UNPURGING_SPACE_FROM_BACKUP, CSpace::P_JOINING_FROM_SNAPSHOT, CSpace::P_RECOVERING_FROM_SNAPSHOT};
    const QString userName = ownedOnly ? spaceManagerHostsUserName() : QString();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    // The first Space that passes all tests supplies the figures; nothing is added up over several
    // Spaces. If none passes, the caller gets a default-constructed result.
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (!space->isEnabled() || !space->getTransferEnabled(false) || !working.contains(space->getPhase())
            || space->getGlobalServerID() != serverGlobalID)
            continue;
        if (ownedOnly && space->getOwnerUserName(false) != userName)
            continue;
        return space->getStatistics();
    }
    return CSpaceStatistics();
}

CSpaceStatistics CSpaceManager::getStatisticsForMyCloudServer()
{
    QByteArray myCloudID;
    {
        // The inner scope lets go of the server iterator and its record before
        // getStatisticsForServer() walks the Spaces. The first my-cloud server with a non-empty ID
        // is taken.
        CServerIterator it = getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            if (myCloudID.isEmpty() && server->isMyCloudServer())
                myCloudID = server->getServerGlobalID();
        }
    }
    if (!myCloudID.isEmpty())
        return getStatisticsForServer(myCloudID, true);
    // fetch_add() returns the value before the increment, so starting from 0 the calls 1, 10001
    // and 20001 write the warning.
    if (m_MissingMyCloudCalls.fetch_add(1) % kSpaceManagerHostsMyCloudWarningEvery == 0)
        KM_WARNING << "unable to find my cloud server";
    return CSpaceStatistics();
}

// Passes the limit state on twice, to the transfer manager for the uploads and to each Space for
// its status. The same path serves both values of reached, so it also takes a limit back.
bool CSpaceManager::handleDepotLimitReached(
    const QByteArray &serverGlobalID, const COptional<bool> &kmpv3, bool reached)
{
    if (serverGlobalID.isEmpty()) {
        kmPrintAssert("!serverGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The ID may carry a terminating zero byte, which would spoil the comparison. For the bytes
    // "abc" followed by a zero, end is 3 and "abc" is looked up; without a zero the whole array is
    // used.
    const int end = serverGlobalID.indexOf('\0');
    const QList<quint32> ids
        = getSpaceIDsByServerGlobalID(QString::fromLatin1(end < 0 ? serverGlobalID : serverGlobalID.left(end)));
    // Essential before the iterator below: with an empty list it would walk all Spaces and set the
    // status on Spaces of other servers.
    if (ids.isEmpty())
        return true;
    CTransferManager *transfers = CTransferManager::instance();
    // A missing transfer manager makes the result false, but the Spaces below still receive their
    // status.
    const bool result = transfers && transfers->setUploadDelayed(ids, reached);
    CSpaceIterator it = getSpaceIterator(ids);
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->setDiskLimitReachedStatus(kmpv3.isSet() ? kmpv3.get() : space->useKMPv3(), reached);
    // Reports the transfer manager's part alone; the status calls on the Spaces do not influence
    // it.
    return result;
}
