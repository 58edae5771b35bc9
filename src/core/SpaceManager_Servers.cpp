// The space manager's server records: creating them (from a URL, an access
// file, the registration server's depot data or XML), replacing records of
// the same server, unique names, deleting, the default server and the
// my-cloud flag, and the lookups.
//
// Lock order here (see SpaceManager.h): the default-server mutex, the
// records' locks, a database transaction, then (in setHostInfo) the
// host-info mutex. The registry mutex is held only to read or change the
// server map, never over a record's lock: walks go through a server
// iterator, which looks each record up and locks it after the mutex is
// released.

#include "core/SpaceManager.h"

#include <memory>

#include <QDomElement>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSet>

#include "RegServerCom/RegServer.h"
#include "core/CreateSpaceData.h"
#include "core/GlobalIDGenerator.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "IniFile/XMLReader.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "misc/ServerVersionNumber.h"
#include "transfer/HostTransfer.h"

namespace {

// Keeps the server records in the database and the server map in step. The import routes each fill
// a temporary CServer and hand it to createServerInternal, which replaces older records in one
// transaction; createServer inserts directly. Memory follows the database: replaced or deleted IDs
// leave the map only after the commit, and then setDefaultServer settles the my-cloud flag again.
// The probe methods can ping hosts ahead of an import, so that creating the records need not wait
// for those answers. Lookups that return a server pointer return it locked.
QString spaceManagerServersUserName()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegUserName() : QString();
}

// Without a registration server the ID is 0, and new records and host entries are stored under
// that.
quint32 spaceManagerServersRegistrationID()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegistrationID() : 0;
}

// The host table's key leaves out path and user, so servers that differ only in those share one
// host entry and one version ping.
QString spaceManagerServersKey(const CTransferUrl &url)
{
    return url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true,
        CTransferUrl::Unencoded);
}

// A new host entry for a server's URL; the poll frequency from "poll-interval" (s).
CDBHost spaceManagerServersNewHost(const CTransferUrl &url)
{
    CDBHost host;
    host.setRegistrationID(spaceManagerServersRegistrationID());
    host.setUrl(url, spaceManagerServersUserName());
    const CSettings *settings = CKernel::sSettings();
    // Seconds become milliseconds: 60 gives 60000. The cast comes before the multiplication
    // because an int would overflow above 2147483 seconds. Without settings the frequency is 0.
    host.setPollFrequency(settings ? qint64(settings->getSettingAsInt(CSetting::POLL_INTERVAL)) * 1000 : 0);
    return host;
}

// default-server-mode values.
const int kSpaceManagerServersModeIgnoreUser = 2;
// In this mode the my-cloud server goes before the configured one when the default is looked up;
// in the other modes the configured one goes first.
const int kSpaceManagerServersModeUseSelected = 3;

int spaceManagerServersMode()
{
    const CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDefaultServerMode() : 0;
}

QString spaceManagerServersConfigured()
{
    const CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDefaultServer() : QString();
}

// The version a Host Server's ping reply names, read as the space
// manager's version probe reads it: only a reply with "intresult" 0 and a
// readable, non-zero "sver" changes the entry.
SServerHostProbe spaceManagerServersProbeOf(const CXMLReader &reply)
{
    SServerHostProbe probe;
    bool isNumber = false;
    // The flag is needed because toInt gives 0 for missing or non-numeric text, which would
    // otherwise pass for a successful result.
    const int result = reply.getStringValue(QStringLiteral("intresult")).toInt(&isNumber);
    if (!isNumber || result != 0)
        return probe;
    bool parsed = false;
    const std::tuple<int, int, int> version
        = serverVersionNumberFromString(reply.getStringValue(QStringLiteral("sver")), &parsed);
    if (parsed && version != std::make_tuple(0, 0, 0)) {
        probe.serverVersion = serverVersionNumberToString(version, 0, QLatin1Char(' '));
        probe.changed = true;
    }
    return probe;
}

// One version ping per entry, without waiting; `done` gets the answers
// by host key once every ping ended (a failed one as no version), from the
// event loop, never once `context` is gone.
void spaceManagerServersPing(
    const QList<QPair<QString, CDBHost>> &asked, QObject *context, std::function<void(TServerHostProbes)> done)
{
    // State shared by the answers of one round. Each callback holds a shared pointer to it, so it
    // outlives this function and goes away with the last callback.
    struct Pending
    {
        TServerHostProbes probes;
        int open = 0;
        std::function<void(TServerHostProbes)> done;
    };
    const std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    // Set to the full count before the first ping starts, so an early answer cannot bring it to 0
    // while others are still to be started.
    pending->open = asked.size();
    if (asked.isEmpty()) {
        // Queued even though there is nothing to wait for: the caller can rely on `done` not
        // running before its own call has returned.
        QMetaObject::invokeMethod(
            context, [pending] { pending->done(pending->probes); }, Qt::QueuedConnection);
        return;
    }
    for (const QPair<QString, CDBHost> &item : asked) {
        // Copied for the callback, which can run after the list has gone.
        const QString key = item.first;
        CHostTransfer::startPingServer(item.second.getUrl(spaceManagerServersUserName()), item.second.getFlags(),
            context, [pending, key](bool ok, CXMLReader reply, ATransfer result) {
                if (ok) {
                    pending->probes.insert(key, spaceManagerServersProbeOf(reply));
                } else {
                    // The status alone: a network error text can carry the URL with its user.
                    KM_CRITICAL << "Failed to ping the host. Host:" << key << "Reason:" << result;
                    // A failed ping still leaves an entry. createServerInternal then finds the key
                    // and does not ping the same host a second time.
                    pending->probes.insert(key, SServerHostProbe());
                }
                // With three pings the count goes 3, 2, 1, 0, and the last answer reports for all,
                // whether it succeeded or not. Counter and map have no lock, so this relies on the
                // answers arriving one at a time.
                if (--pending->open == 0)
                    pending->done(pending->probes);
            });
    }
}

} // namespace

// ---- Creating records -------------------------------------------------------------

bool CSpaceManager::createServer(quint32 &serverID, QString name, CTransferUrl url, quint32 logPageSize)
{
    const QString text = url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
    // Parses the text back, since this text, not the URL object, is what gets encrypted and
    // stored.
    const CTransferUrl parsed = CTransferUrl::fromEncoded(text.toUtf8());
    if (parsed.isEmpty() || parsed.logicalProtocol() < 0)
        kmPrintAssert("CTransferUrl::fromEncoded(server_url.toUtf8()).isValid()", __FILE__, __LINE__, nullptr);
    if (text.isEmpty())
        kmPrintAssert("!server_url.isEmpty()", __FILE__, __LINE__, nullptr);
    QByteArray encrypted;
    // An empty result counts as failure too, so no row is written without its URL. Encryption is
    // given the application's running state and can fail on shutdown.
    if (!CLocalCrypter().encrypt(&CTask::isApplicationRunning, text.toUtf8(), encrypted) || encrypted.isEmpty()) {
        KM_CRITICAL << "Error creating server: unable to encrypted URL" << name;
        return false;
    }
    CGlobalIDGenerator *ids = CGlobalIDGenerator::instance();
    // insertServer fills in serverID, which the read-back below needs. The record belongs to the
    // registered user and starts with repository ID 0 and no contract number or public key ID.
    if (!CDBAPI().insertServer(serverID, spaceManagerServersRegistrationID(), name,
            ids ? ids->createGlobalID() : QByteArray(), spaceManagerServersUserName(), encrypted,
            CClock::instance()->now().toUTC(), 0, QString(), QString(), CServer::IsCompanyServer, logPageSize))
        return false;
    QString key;
    {
        // Reads the new record back to check that the stored URL decrypts to the same text. Only
        // the key leaves this block, so the record's lock is gone before the host's version is
        // looked up.
        const CServerUnlockingPointer server = KM_GET_SERVER(this, serverID);
        if (server.isNull() || text != server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))) {
            kmPrintAssert("!server.isNull() && (server_url == server->getServerURL().toLogicalProtocolString())",
                __FILE__, __LINE__, nullptr);
            return false;
        }
        key = server->getEncodedServerString();
    }
    if (getHostInfo(key).isEmpty()) {
        CTransferUrl hostUrl;
        hostUrl.setEncodedUrl(key.toUtf8());
        CDBHost entry = spaceManagerServersNewHost(hostUrl);
        bool changed = false;
        // The entry is stored only if the version lookup answers true. A failure here does not
        // undo the server: the method still goes on to write the backup and answers true.
        const bool ok = updateServerVersionNumber(entry, changed) && setHostInfo(key, {}, entry, changed, false);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        } else if (changed) {
            scheduleStatisticsPollerAsap();
            emit hostInfoChanged();
        }
    }
    writeBackupFile();
    return true;
}

// On entry `name` is the name wished for; on success it is the name stored, which may carry a
// suffix. The host's version is settled first, then the records to replace are collected, the name
// is chosen, and only then does the transaction begin. On failure `name` is the server's own name.
bool CSpaceManager::createServerInternal(CServer &server, QString &name, bool replaceByName, bool writeBackup,
    bool *isNew, const TServerHostProbes *probes)
{
    QString wanted = name;
    name = server.getServerName();
    if (isNew)
        *isNew = false;
    const QString text = server.getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
    QByteArray encrypted;
    if (!CLocalCrypter().encrypt(&CTask::isApplicationRunning, text.toUtf8(), encrypted) || encrypted.isEmpty()) {
        KM_CRITICAL << "Error creating server: unable to encrypt URL" << name;
        return false;
    }
    CTransferUrl textUrl;
    textUrl.setEncodedUrl(text.toUtf8());
    const QString key = spaceManagerServersKey(textUrl);
    CDBHost entry;
    bool changed = false;
    // Decided ahead of the transaction, because finding the version can mean a ping and the
    // database should not stay locked for that.
    const bool needHost = getHostInfo(key).isEmpty();
    if (needHost) {
        entry = spaceManagerServersNewHost(server.getServerURL());
        entry.setFlags(server.getSpaceServerFlags());
        entry.setHostName(server.getPublicKeyID());
        // The default iterator is only a placeholder; the test of `probes` in the next condition
        // keeps it from being compared.
        const auto probed = probes ? probes->constFind(key) : TServerHostProbes::const_iterator();
        if (probes && probed != probes->constEnd()) {
            changed = probed->changed;
            if (changed)
                entry.setServerVersion(probed->serverVersion);
        } else {
            // Reached only when no probe was made for this key. A probe without a version leaves
            // the entry as it is and causes no new ping.
            updateServerVersionNumber(entry, changed);
        }
    }

    // The records this one replaces.
    QList<quint32> marked;
    bool sameServer = false;
    {
        CServerIterator it = getServerIterator(false);
        CServerUnlockingPointer other;
        while (it.next(other)) {
            // The same global ID always replaces. With replaceByName, a record with the wished
            // name goes as well, and so does any registration server depot, whatever its name.
            if (other->getServerGlobalID() == server.getServerGlobalID()) {
                marked.append(other->getServerID());
                sameServer = true;
            } else if (replaceByName && (other->getServerName() == wanted || other->isRegServerDepot())) {
                marked.append(other->getServerID());
            }
        }
    }
    // Records replaced by name alone do not make it a known server. This is set before anything is
    // stored, so it counts only if the method answers true.
    if (!sameServer && isNew)
        *isNew = true;
    // A depot keeps its own name whatever the caller wished; other servers fall back to theirs
    // only when no name was given.
    if (wanted.isEmpty() || server.isRegServerDepot())
        wanted = server.getServerName();

    QString candidate = wanted;
    bool hostStored = false;
    quint32 newServerID = 0;
    {
        // Runs after the transaction ended: a host stored in it and taken
        // back by the rollback must leave the table in memory as well.
        bool committed = false;
        // Declared ahead of the transaction because locals are destroyed in reverse order: on an
        // early return the transaction ends first, and the reread then sees the rolled-back table.
        auto hostsBack = qScopeGuard([&] {
            if (hostStored && !committed)
                refreshHostInfosFromDB();
        });
        // The name is chosen before the transaction: a record's lock comes
        // before the database lock.
        for (int n = 2;; ++n) {
            // If "Cloud" is taken, "Cloud-2" and then "Cloud-3" are tried; the number is always
            // added to the wished name, not to the last attempt. A name held by a marked record
            // counts as free, since that record is about to go.
            CServerUnlockingPointer found = getServerByName(candidate);
            if (found.isNull())
                break;
            const quint32 foundID = found->getServerID();
            // Releases the record's lock before the next round walks the records again.
            found.clear();
            if (marked.contains(foundID))
                break;
            candidate = QStringLiteral("%1-%2").arg(wanted).arg(n);
        }
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        {
            // Deleting and inserting share the transaction, so a failed insert brings the replaced
            // records back.
            for (quint32 id : marked) {
                if (!CDBAPI().deleteServer(id))
                    return false;
            }
            if (!CDBAPI().insertServer(newServerID, spaceManagerServersRegistrationID(), candidate,
                    server.getServerGlobalID(), server.getOwnerName(), encrypted, server.getCreationTime(),
                    server.getRepositoryID(), server.getContractNumber(), server.getPublicKeyID(),
                    server.getServerFlags(), server.getLogPageSize()))
                return false;
            // Asked again because another thread may have stored the host since the first check;
            // its entry is then left alone.
            if (needHost && getHostInfo(key).isEmpty()) {
                if (setHostInfo(key, {}, entry, changed, false))
                    hostStored = true;
                else
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            }
        }
        if (!transaction.commit())
            return false;
        committed = true;
    }
    {
        // Only after the commit: until then a rollback could still bring these records back, and
        // the map has to match the database.
        QMutexLocker locker(&m_RegistryMutex);
        for (quint32 id : marked)
            m_Servers.remove(id);
    }
    QString cloudName;
    // The pointer lives only as long as this if statement. Its lock must be gone before
    // setDefaultServer takes the default-server mutex, which comes first in the lock order.
    if (const CServerUnlockingPointer stored = KM_GET_SERVER(this, newServerID)) {
        if (stored->isMyCloudServer())
            cloudName = stored->getServerName();
    }
    // A new my-cloud server takes the flag from all others. With an empty name the flag is settled
    // among the servers there are.
    setDefaultServer(cloudName);
    if (hostStored && changed) {
        scheduleStatisticsPollerAsap();
        emit hostInfoChanged();
    }
    if (writeBackup)
        writeBackupFile();
    name = candidate;
    return true;
}

bool CSpaceManager::createServerFromFile(CPath path, QString &name)
{
    const CUserManager *users = CUserManager::instance();
    const CSettings *settings = sSettings();
    // Missing settings do not block the import; only an inbox user or the switched-off setting
    // does.
    if ((users && users->iAmInboxUser()) || (settings && !settings->getSettingAsBool(CSetting::ENABLE_IMPORT_SERVER)))
        return false;
    // A temporary record with ID 0 that never enters the map; the stored row gets an ID of its
    // own.
    CServer server(0, CServer::Flags());
    if (!server.importDataFromFile(path))
        return false;
    return createServerInternal(server, name, false, true, nullptr);
}

bool CSpaceManager::creatDepotFromRegServer(
    QByteArray data, QFlags<CServer::FlagsEnum> flags, QString &name, bool replaceByName)
{
    CServer server(0, flags);
    if (!server.importServerFromBytes(data))
        return false;
    // Writes no backup file, so a caller that wants one must write it after its depots are in.
    return createServerInternal(server, name, replaceByName, false, nullptr);
}

// `name` has two uses: after success it is the stored name, after failure a translated message for
// the user.
bool CSpaceManager::createServerFromXml(
    QDomElement element, QString &name, bool writeBackup, bool *isNew, const TServerHostProbes *probes)
{
    CServer server(0, CServer::Flags());
    if (!server.importServerFromXml(element)) {
        name = tr("The server element lacks a name or URL, or its host name lacks a repository ID or "
                  "contract number");
        return false;
    }
    if (!createServerInternal(server, name, false, writeBackup, isNew, probes)) {
        name = tr("Unable to store server \"%1\"").arg(server.getServerName());
        return false;
    }
    return true;
}

void CSpaceManager::probeServerHostsOfXml(
    const QList<QDomElement> &elements, QObject *context, std::function<void(TServerHostProbes)> done)
{
    // The entries createServerInternal would make and ping: new keys of
    // KM2 servers (the only ones whose version is asked for).
    QList<QPair<QString, CDBHost>> asked;
    QSet<QString> keys;
    for (const QDomElement &element : elements) {
        CServer server(0, CServer::Flags());
        // An unreadable element is only left out of the pings here; createServerFromXml reports it
        // when it is imported.
        if (!server.importServerFromXml(element))
            continue;
        CTransferUrl textUrl;
        textUrl.setEncodedUrl(
            server.getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)).toUtf8());
        // Must be formed exactly as in createServerInternal. With a different key the answer would
        // not be found there, and the host would be pinged again.
        const QString key = spaceManagerServersKey(textUrl);
        if (keys.contains(key) || !getHostInfo(key).isEmpty())
            continue;
        CDBHost entry = spaceManagerServersNewHost(server.getServerURL());
        entry.setFlags(server.getSpaceServerFlags());
        if (entry.getUrl(spaceManagerServersUserName()).logicalProtocol() != CTransferUrl::eKM2)
            continue;
        keys.insert(key);
        asked.append(qMakePair(key, entry));
    }
    spaceManagerServersPing(asked, context, std::move(done));
}

void CSpaceManager::probeSpaceHostsOfXml(const QList<QDomElement> &elements, const TServerHostProbes &known,
    QObject *context, std::function<void(TServerHostProbes)> done)
{
    // The entries a Space creation would make and ping (its step for the
    // Space's host): new keys of KM2 hosts. A key `known` holds already
    // (a server's host pinged ahead) is stored before the Spaces come.
    QList<QPair<QString, CDBHost>> asked;
    QSet<QString> keys;
    for (const QDomElement &element : elements) {
        CreateSpaceData data;
        data.init(element);
        const QString key = spaceManagerServersKey(data.spaceURL);
        // Each host is asked once, however many Spaces lie on it, and not at all if an entry or an
        // earlier answer exists.
        if (key.isEmpty() || keys.contains(key) || known.contains(key) || !getHostInfo(key).isEmpty())
            continue;
        CTransferUrl hostUrl;
        hostUrl.setEncodedUrl(key.toUtf8());
        // Used only to ping and never stored, so the registration and the poll frequency stay
        // unset.
        CDBHost entry;
        // Converts between two flag types by number, so both must give their bits the same
        // meaning.
        entry.setFlags(CDBHost::HostFlags(int(data.serverFlags)));
        entry.setUrl(hostUrl, spaceManagerServersUserName());
        if (entry.getUrl(spaceManagerServersUserName()).logicalProtocol() != CTransferUrl::eKM2)
            continue;
        keys.insert(key);
        asked.append(qMakePair(key, entry));
    }
    // `done` gets only the answers of this round; those in `known` are not added to it.
    spaceManagerServersPing(asked, context, std::move(done));
}

// ---- Deleting records ---------------------------------------------------------------

bool CSpaceManager::deleteServer(quint32 serverID, quint32 addressID)
{
    if (serverID == 0) {
        kmPrintAssert("server_id", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBLog entry;
    {
        // The log entry is filled while the record still exists, as its name and owner are gone
        // after the deletion. The lock ends with the block, before the transaction begins.
        const CServerUnlockingPointer server = KM_GET_SERVER(this, serverID);
        if (server.isNull())
            return false;
        entry.setTimestamp(CClock::instance()->now().toUTC());
        entry.setType(CDBLogType::LT_ServerAccessDeleted);
        entry.setFlags(CDBLogFlags::LF_Local);
        entry.setSpaceID(0);
        entry.setUserID(0);
        entry.setDeviceID(0);
        entry.setAddressID(addressID);
        entry.setDetailString(0, server->getServerName());
        entry.setDetailString(1, server->getOwnerDisplayName());
        // The activity log is stored in clear: the URL without user, password or keys.
        entry.setDetailString(3, server->getServerURL().toLogString());
    }
    {
        CDBTransactionGuard transaction;
        // The deletion and its log entry stand or fall together: if either fails, the transaction
        // is not committed.
        const bool ok = transaction.begin() && CDBAPI().deleteServer(serverID) && entry.insert();
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!transaction.commit())
            return false;
    }
    {
        QMutexLocker locker(&m_RegistryMutex);
        m_Servers.remove(serverID);
    }
    // The deleted server may have been the configured or the my-cloud one. This has to follow the
    // removal from the map, so that the walk no longer meets it.
    setDefaultServer(QString());
    writeBackupFile();
    return true;
}

// ---- The default server ----------------------------------------------------------------

void CSpaceManager::setDefaultServer(QString name)
{
    // One settlement at a time; taken before the records' locks.
    QMutexLocker settling(&m_DefaultServerMutex);
    CSettings *settings = sSettings();
    if (settings)
        settings->resetTempDefaultServer();
    QString configured = spaceManagerServersConfigured();
    const int mode = spaceManagerServersMode();

    QString firstName;
    QString firstCloudName;
    bool configuredExists = false;
    int clouds = 0;
    {
        CServerIterator it = getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            if (firstName.isNull())
                firstName = server->getServerName();
            if (!configured.isEmpty() && server->getServerName() == configured)
                configuredExists = true;
            // Clearing comes before counting, so with a name given only servers of that name can
            // still count. If A has the flag and B is named, A loses it here, the count is 0, and
            // the second walk flags B.
            if (!name.isEmpty() && server->getServerName() != name)
                server->setNotMyCloudServer();
            if (server->isMyCloudServer()) {
                if (clouds++ == 0)
                    firstCloudName = server->getServerName();
            }
        }
    }
    if (!configured.isEmpty()) {
        // The setting is dropped when it merely repeats the my-cloud server, in modes 0 and 3, or
        // when no server has that name, except in mode 2. The local copy is cleared too, so it
        // cannot become the target below.
        const bool redundant = configuredExists && configured == firstCloudName
            && (mode == 0 || mode == kSpaceManagerServersModeUseSelected);
        const bool missing = !configuredExists && mode != kSpaceManagerServersModeIgnoreUser;
        if (redundant || missing) {
            if (settings)
                settings->setDefaultServer(QString(), false);
            configured.clear();
        }
    }
    // Exactly one flagged server means the matter is settled. None or several need the second
    // walk.
    if (clouds == 1)
        return;
    // The order is the given name, the configured one, the first flagged server, then the first of
    // all. If A and C are flagged and no name is given or configured, A keeps the flag and C loses
    // it.
    QString target = name;
    if (target.isEmpty())
        target = configured;
    if (target.isEmpty())
        target = firstCloudName;
    if (target.isEmpty())
        target = firstName;
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    while (it.next(server)) {
        if (server->getServerName() == target)
            server->setMyCloudServer();
        else
            server->setNotMyCloudServer();
    }
}

QString CSpaceManager::getDefaultServer()
{
    const QString configured = spaceManagerServersConfigured();
    QString configuredName;
    QString cloud;
    QString depot;
    {
        CServerIterator it = getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            const QString serverName = server->getServerName();
            if (!configured.isEmpty() && serverName == configured)
                configuredName = serverName;
            // A my-cloud server that is also the default depot counts as my-cloud only. If several
            // servers match, the last one in the walk stays.
            if (server->isMyCloudServer())
                cloud = serverName;
            else if (server->getServerFlags().testFlag(CServer::IsDefaultDepot))
                depot = serverName;
        }
    }
    // With X configured and Y as my-cloud server, this mode answers Y and the others X. The depot
    // is the last resort in both orders, and without one the name is empty.
    if (spaceManagerServersMode() == kSpaceManagerServersModeUseSelected) {
        if (!cloud.isEmpty())
            return cloud;
        return !configuredName.isEmpty() ? configuredName : depot;
    }
    if (!configuredName.isEmpty())
        return configuredName;
    return !cloud.isEmpty() ? cloud : depot;
}

CServerUnlockingPointer CSpaceManager::getServerOrDefault(quint32 serverID) const
{
    // A given ID is looked up as it is, without falling back to the default if no such server
    // exists.
    if (serverID != 0)
        return KM_GET_SERVER(this, serverID);
    const QString configured = spaceManagerServersConfigured();
    quint32 configuredID = 0;
    quint32 cloudID = 0;
    quint32 depotID = 0;
    {
        CServerIterator it = getServerIterator(true);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            if (!configured.isEmpty() && server->getServerName() == configured)
                configuredID = server->getServerID();
            if (server->isMyCloudServer())
                cloudID = server->getServerID();
            else if (server->getServerFlags().testFlag(CServer::IsDefaultDepot))
                depotID = server->getServerID();
        }
    }
    quint32 chosen = 0;
    // Follows the same order as getDefaultServer, and the two must be changed together. In mode 3
    // without a my-cloud server the general branch gives the configured one, then the depot.
    if (spaceManagerServersMode() == kSpaceManagerServersModeUseSelected && cloudID != 0)
        chosen = cloudID;
    else
        chosen = configuredID != 0 ? configuredID : (cloudID != 0 ? cloudID : depotID);
    // Fetched by ID after the walk, so the record may have gone meanwhile; callers must expect a
    // null pointer.
    return chosen == 0 ? CServerUnlockingPointer() : KM_GET_SERVER(this, chosen);
}

// ---- Lookups ------------------------------------------------------------------------------

CServerUnlockingPointer CSpaceManager::getServerByName(QString name)
{
    // A match is returned with its lock held. The caller must release it before walking the
    // servers again or calling setDefaultServer.
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    while (it.next(server)) {
        if (server->getServerName() == name)
            return server;
    }
    return CServerUnlockingPointer();
}

CServerUnlockingPointer CSpaceManager::getServerById(quint32 serverID)
{
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    while (it.next(server)) {
        if (server->getServerID() == serverID)
            return server;
    }
    return CServerUnlockingPointer();
}

QString CSpaceManager::getServerNameByID(quint32 serverID)
{
    const CServerUnlockingPointer server = getServerById(serverID);
    // An unknown ID gives a null string. Otherwise the name is read under the lock, which ends on
    // return.
    if (server.isNull())
        return QString();
    return server->getServerName();
}

CServerUnlockingPointer CSpaceManager::getServerByGlobalID(QByteArray serverGlobalID)
{
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    while (it.next(server)) {
        if (server->getServerGlobalID() == serverGlobalID)
            return server;
    }
    return CServerUnlockingPointer();
}

QString CSpaceManager::getServerNameByGlobalID(QByteArray serverGlobalID)
{
    const CServerUnlockingPointer server = getServerByGlobalID(serverGlobalID);
    if (server.isNull())
        return QString();
    return server->getServerName();
}

quint32 CSpaceManager::getServerIDByRepositoryID(quint32 repositoryID, const QString &url)
{
    CTransferUrl wanted;
    wanted.setEncodedUrl(url.toUtf8());
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    quint32 found = 0;
    while (it.next(server)) {
        // Only host and path are compared, so a different scheme or port still matches. The walk
        // runs on to the end, and the test for 0 keeps the first match.
        if (found == 0 && server->getServerID() != 0 && server->getRepositoryID() == repositoryID
            && server->getServerURL().equals(wanted, CTransferUrl::Host | CTransferUrl::Path))
            found = server->getServerID();
    }
    return found;
}

bool CSpaceManager::haveRegServerDepot()
{
    CServerIterator it = getServerIterator(false);
    CServerUnlockingPointer server;
    bool found = false;
    while (it.next(server)) {
        found = found || server->isRegServerDepot();
    }
    return found;
}

// ---- Server moves -----------------------------------------------------------------------

bool CSpaceManager::setServerAccessInServers(
    const QString &serverGlobalID, CTransferUrl url, const SUserAndRegServer &sender)
{
    // The records are chosen first, each under its own lock; they change
    // after, as a change awaits the Space locks of the server's Spaces.
    QList<quint32> serverIDs;
    {
        CServerIterator it = getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            if (server->getServerGlobalID() == serverGlobalID.toLatin1())
                serverIDs.append(server->getServerID());
        }
    }
    for (const quint32 serverID : serverIDs) {
        // Fetched anew under its lock, as the record may have been deleted since the first walk.
        const CServerUnlockingPointer server = KM_GET_SERVER(this, serverID);
        if (!server)
            continue;
        // Checked under the record's lock: it may have changed meanwhile.
        if (server->getServerGlobalID() != serverGlobalID.toLatin1())
            continue;
        if (!sender.m_UserName.isEmpty() && server->getOwnerName() != sender.m_UserName) {
            KM_WARNING << "Skipped a server change of a sender who does not own the server. Server:"
                       << server->getServerName() << "Sender:" << sender.m_UserName << sender.m_RegServerName;
            continue;
        }
        // The server keeps its name; only the URL is replaced.
        if (!server->setServerParameters(server->getServerName(), url, false)) {
            KM_WARNING << "Failed to apply a server change. Server:" << server->getServerName();
        }
    }
    // True whatever became of the single records: skipped or failed changes appear only in the
    // log.
    return true;
}
