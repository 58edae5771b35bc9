/*
 * Polls the host servers for usage figures and limits and stores the answers on the host entries
 * and the Spaces. performTask collects the servers, groups the Spaces that want figures under
 * them, asks the servers that are due, and schedules the next run from the shortest wait it found.
 * A good answer goes to evaluateStatistics, which first updates the host entry and then walks the
 * Space nodes, because storing a Space's values needs to know whether the server version changed.
 * Changes to a host entry are passed to the Space manager as functions, so they act on the current
 * entry and not on the copy taken at the start of the run.
 */
#include "transfer/StatisticsPollerTask.h"

#include <QDomElement>
#include <QStringList>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/HostTransfer.h"

namespace {

// The shortest poll interval, and the pause after a failed poll.
constexpr qint64 kStatsPollerMinInterval = 120000;
// A server that is waiting is looked at again after 20 s at the earliest.
constexpr qint64 kStatsPollerMinWait = 20000;
// A type-1 server without Spaces is asked once a day, after a failure
// hourly by a web-portal agent.
constexpr qint64 kStatsPollerIdleInterval = 86400000;
constexpr qint64 kStatsPollerIdleRetry = 3600000;
// The KMPv3 meta kinds whose limits are asked for: soft locks, space
// settings, task synchronisation and read confirmations.
const char *const kStatsPollerMetaTypes = "1,2,3,1000";

// Without a registration server the name is empty. The same name has to be used for reading and
// for setting a host's URL, as it is the key the URL is encrypted with.
QString statsPollerRegUserName()
{
    const CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegUserName() : QString();
}

// Wall-clock milliseconds, the unit of the poll times and intervals. The clock can be set back,
// which is why performTask takes the absolute difference.
qint64 statsPollerNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

// The signed 64-bit number of an element; false when missing or no number.
bool statsPollerReadInt(const QMap<QString, QDomElement> &elements, const QString &name, qint64 &value)
{
    const auto it = elements.constFind(name);
    if (it == elements.constEnd())
        return false;
    bool ok = false;
    const qint64 read = it->text().toLongLong(&ok, 10);
    // On failure value keeps what it held before, so callers look at the result first and supply
    // their own fallback.
    if (!ok)
        return false;
    value = read;
    return true;
}

// A missing element and an empty one both give empty text; callers that must tell them apart ask
// contains() instead.
QString statsPollerText(const QMap<QString, QDomElement> &elements, const QString &name)
{
    const auto it = elements.constFind(name);
    return it == elements.constEnd() ? QString() : it->text();
}

// One row of the table below: the element name in the reply, the statistic it is stored as, and
// the type handed to setFromString with the text.
struct StatsPollerElement
{
    const char *name;
    CSpaceStatistics::Type type;
    QMetaType::Type valueType;
};

// The statistics of a Space node; clupphase and cluptime store an empty
// value when missing, the others stay untouched.
const StatsPollerElement kStatsPollerElements[] = {
    {"dtrafl", CSpaceStatistics::DepotTrafficLimit, QMetaType::ULongLong},
    {"dtrafu", CSpaceStatistics::DepotTrafficUsed, QMetaType::ULongLong},
    {"ddiscl", CSpaceStatistics::DepotDiskLimit, QMetaType::ULongLong},
    {"ddiscu", CSpaceStatistics::DepotDiskUsed, QMetaType::ULongLong},
    {"straf", CSpaceStatistics::SpaceTraffic, QMetaType::ULongLong},
    {"sdisc", CSpaceStatistics::SpaceDisk, QMetaType::ULongLong},
    {"snid", CSpaceStatistics::PitLastSnapshotId, QMetaType::LongLong},
    {"snfreq", CSpaceStatistics::PitSnapshotFrequency, QMetaType::LongLong},
    {"snmage", CSpaceStatistics::PitSnapshotMaxAge, QMetaType::LongLong},
    {"clupphase", CSpaceStatistics::BlobCleanupPhase, QMetaType::UInt},
    {"cluptime", CSpaceStatistics::BlobCleanupStartTime, QMetaType::LongLong},
    {"cluplogp", CSpaceStatistics::BlobCleanupLogPosition, QMetaType::QString},
    {"clupslogp", CSpaceStatistics::BlobCleanupSnapshotLogPosition, QMetaType::QString},
    {"chid", CSpaceStatistics::LastServerChangeId, QMetaType::LongLong},
};

// Ties a meta kind number to the three statistics that hold its "mid", "mage" and "mq" values.
struct StatsPollerMetaKind
{
    int kind;
    CSpaceStatistics::Type maxId;
    CSpaceStatistics::Type maxAge;
    CSpaceStatistics::Type enabled;
};

// The kind numbers here must agree with kStatsPollerMetaTypes: a kind asked for without a row is
// dropped when the reply is read, and a row whose kind is not asked for is not requested from the
// server.
const StatsPollerMetaKind kStatsPollerMetaKinds[] = {
    {1, CSpaceStatistics::KMPv3SoftLockMaxId, CSpaceStatistics::KMPv3SoftLockMaxAge,
        CSpaceStatistics::KMPv3SoftLockEnabled},
    {2, CSpaceStatistics::KMPv3SettingsMaxId, CSpaceStatistics::KMPv3SettingsMaxAge,
        CSpaceStatistics::KMPv3SettingsEnabled},
    {3, CSpaceStatistics::KMPv3TaskSynchronizationMaxId, CSpaceStatistics::KMPv3TaskSynchronizationMaxAge,
        CSpaceStatistics::KMPv3TaskSynchronizationEnabled},
    {1000, CSpaceStatistics::KMPv3ReadConfirmationMaxId, CSpaceStatistics::KMPv3ReadConfirmationMaxAge,
        CSpaceStatistics::KMPv3ReadConfirmationEnabled},
};

// Builds the values of one Space node in two passes: the flat elements by the table of names, then
// the children of "meta" by their kind number. Nothing is written to the Space here;
// evaluateStatistics does that with the returned set.
CSpaceStatistics::CStatisticValues statsPollerCollect(const QDomElement &node)
{
    const QMap<QString, QDomElement> elements = CXMLReader::getElements(node);
    CSpaceStatistics::CStatisticValues values;
    for (const StatsPollerElement &element : kStatsPollerElements) {
        const QString name = QLatin1String(element.name);
        // For these two an empty value is itself information: it overwrites a phase or start time
        // stored earlier once the server no longer reports one. For the others the last flag is
        // true, and a missing element changes nothing.
        const bool storeEmpty = element.type == CSpaceStatistics::BlobCleanupPhase
            || element.type == CSpaceStatistics::BlobCleanupStartTime;
        values.setFromString(element.type, statsPollerText(elements, name), element.valueType, !storeEmpty);
    }
    // Without a "meta" element this is a null node, whose first child is null as well, so the loop
    // does not run.
    const QDomElement meta = elements.value(QStringLiteral("meta"));
    for (QDomElement kindNode = meta.firstChildElement(); !kindNode.isNull();
         kindNode = kindNode.nextSiblingElement()) {
        const QMap<QString, QDomElement> kindElements = CXMLReader::getElements(kindNode);
        bool ok = false;
        const int kind = statsPollerText(kindElements, QStringLiteral("val")).toInt(&ok, 10);
        // A child without a numeric "val" cannot be matched to a kind and is skipped; the
        // remaining children are still read.
        if (!ok)
            continue;
        for (const StatsPollerMetaKind &metaKind : kStatsPollerMetaKinds) {
            if (metaKind.kind != kind)
                continue;
            values.setFromString(
                metaKind.maxId, statsPollerText(kindElements, QStringLiteral("mid")), QMetaType::LongLong, true);
            values.setFromString(
                metaKind.maxAge, statsPollerText(kindElements, QStringLiteral("mage")), QMetaType::LongLong, true);
            values.setFromString(
                metaKind.enabled, statsPollerText(kindElements, QStringLiteral("mq")), QMetaType::UInt, true);
        }
    }
    return values;
}

// A missing or non-numeric statistic counts as 0. A depot for which neither usage nor limit was
// sent therefore compares as 0 > 0, which is not over the limit.
quint64 statsPollerValue(const CSpaceStatistics::CStatisticValues &values, CSpaceStatistics::Type type)
{
    bool ok = false;
    const quint64 value = values.value(type).toULongLong(&ok);
    return ok ? value : 0;
}

} // namespace

// Three results, so that a missing text can be told from a plain "false". The match is exact:
// "TRUE", "1" and empty text give -1. The callers here compare with 1, so anything but "true"
// switches their flag off.
int boolStringToInt(const QString &text)
{
    if (text == QLatin1String("true"))
        return 1;
    if (text == QLatin1String("false"))
        return 0;
    return -1;
}

CStatisticsPollerTask::CStatisticsPollerTask()
    : CTask(TaskStatisticsPoller, QStringLiteral("CStatisticsPollerTask"), QString(), -1)
{
    bool ok = false;
    // Queued, so the switch board reacts from its own thread's event loop and not inside
    // evaluateStatistics, which emits the signal in the middle of a run. ok stays false both
    // without a switch board and when connecting fails.
    if (CSwitchBoard *hub = CSwitchBoard::instance())
        ok = bool(connect(this, &CStatisticsPollerTask::hostInfoChanged, hub, &CSwitchBoard::hostInfoChanged,
            Qt::QueuedConnection));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CStatisticsPollerTask::~CStatisticsPollerTask() = default;

// Poll frequency in milliseconds times the statistic factor, but at least two minutes. A frequency
// of 60000 with factor 5 gives 300000; with factor 1 the 60000 is raised to 120000.
qint64 CStatisticsPollerTask::hostInterval(const CDBHost &host)
{
    return qMax(host.getPollFrequency() * host.getStatisticFactor(), kStatsPollerMinInterval);
}

// Requires a logged-in registration, the base class's consent, a user that is not disabled, a
// device that is not wiped, and synchronisation switched on. performTask and evaluateStatistics
// call it again between items, so a logout or a sync stop takes effect in the middle of a run.
bool CStatisticsPollerTask::isRunnable(bool checkExpiry, bool checkRunning) const
{
    const CRegServer *server = CKernel::sRegServer();
    if (!server || server->getRegistrationStatus() != CRegServer::StatusLoggedIn)
        return false;
    if (!CTask::isRunnable(checkExpiry, checkRunning))
        return false;
    if (server->isUserDisabled() || server->isDeviceWipedOut())
        return false;
    const CNetworkState *network = CNetworkState::instance();
    return network && network->getSyncState() == CNetworkState::SS_On;
}

// One run over the servers. The entries in hosts are working copies: changes to them steer this
// run, and what must last goes through updateHostInfo.
void CStatisticsPollerTask::performTask()
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return;
    const QString userName = statsPollerRegUserName();

    // 1. The servers that can be asked: Host Servers of types km2 and kmp.
    QHash<QString, ExtendedHostInfo> hosts;
    const QHash<QString, CDBHost> infos = manager->getHostInfos();
    for (auto it = infos.constBegin(); it != infos.constEnd(); ++it) {
        // Stored under the registration user name: the key the host code
        // encrypts them with, so that loaded records are polled too.
        const CTransferUrl::TLogicalProtocolType type = it->getUrl(userName).logicalProtocol();
        // The encoded server string is the key, the same string a Space gives for its server, so
        // step 2 can find the entry by it.
        if (type == CTransferUrl::eKM2 || type == CTransferUrl::eKMP)
            hosts.insert(it.key(), ExtendedHostInfo {it.value(), {}});
    }

    // 2. The Spaces that want statistics, grouped by their server.
    const QSet<quint32> spaceIDs = manager->getAllSpaceIDs();
    for (quint32 spaceID : spaceIDs) {
        if (!isRunnable(false, true))
            break;
        const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
        if (!space || !space->shouldFetchSpaceStatistics())
            continue;
        const bool asap = space->isStatisticsRequestedAsap();
        // A Space that asked for its figures as soon as possible skips this age test, and below it
        // also makes its server due at once.
        if (!asap && !space->statsOlderThan(20))
            continue;
        const CTransferUrl spaceURL = space->getSpaceURL();
        if (spaceURL.logicalProtocol() == CTransferUrl::eDAV)
            continue;
        const quint64 remoteID = space->getRemoteSpaceID();
        // The request names Spaces by their remote ID, so one that has none yet cannot be asked
        // about.
        if (remoteID == 0)
            continue;
        // The index operator adds an empty entry when the server is not among those collected.
        // That is unexpected, hence the assertion, but the entry is then filled from the Space's
        // own URL and flags so that the Space is polled anyway.
        ExtendedHostInfo &info = hosts[space->getEncodedServerString()];
        if (info.host.isEmpty()) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            if (const CRegServer *server = CKernel::sRegServer())
                info.host.setRegistrationID(server->getRegistrationID());
            info.host.setUrl(CTransferUrl::getServerUrlFromSpaceUrl(spaceURL), userName);
            info.host.setFlags(space->getSpaceServerFlags());
        }
        // Maps remote to local ID. The keys become the request's ID list, and evaluateStatistics
        // uses the map to get from a reply node back to the local Space.
        info.spaces.insert(remoteID, spaceID);
        // A last poll time of 0 makes the server due further down, whatever its interval. Only the
        // working copy is changed here.
        if (asap || space->getStatsSetTime() == 0)
            info.host.setLastStatisticPollTime(0);
    }

    // 3. One facade serves the run.
    CHostTransfer transfer(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
    // -1 means that no server has asked for a wait yet. Servers with Spaces then lower it to the
    // shortest wait among them, and step 5 replaces a remaining -1 with the minimum interval.
    qint64 pause = -1;
    const CSettings *settings = CKernel::sSettings();
    const bool webPortal = settings && settings->isWebportalAgent();

    // 4. Every server that is due.
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        // Leaves at once, without reaching the schedule call at the end.
        if (!isRunnable(false, true))
            return;
        ExtendedHostInfo &info = it.value();
        CDBHost &host = info.host;
        if (host.isEmpty()) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        const CTransferUrl hostURL = host.getUrl(userName);
        const qint64 now = statsPollerNow();
        const qint64 lastPoll = host.getLastStatisticPollTime();
        // The absolute value copes with a clock that was set back: with a last poll one hour in
        // the future the age is 3600000, not negative, so the server can still become due.
        const qint64 age = qAbs(now - lastPoll);
        const int n = info.spaces.size();
        const qint64 interval = hostInterval(host);
        const bool failed = host.getStatisticPollFlag();
        bool due = false;
        // With Spaces, a server is due when its interval has passed, when it was never polled, or
        // two minutes after a failure. With an interval of 600000 and an age of 130000 it is
        // polled only if the last poll failed. Without Spaces only a km2 server is asked, on the
        // idle schedule; a kmp server is then left alone.
        if (n > 0)
            due = interval <= age || lastPoll == 0 || (age >= kStatsPollerMinInterval && failed);
        else if (hostURL.logicalProtocol() == CTransferUrl::eKM2)
            due = lastPoll == 0 || age >= kStatsPollerIdleInterval
                || (failed && webPortal && age >= kStatsPollerIdleRetry);

        const QList<quint32> localIDs = info.spaces.values();
        // 0.0.0 stands for a version not known yet. It is looked up even when the server is not
        // due for statistics, so the version does not have to wait for the next poll.
        if (hostURL.logicalProtocol() == CTransferUrl::eKM2 && host.getServerVersionMajor() == 0
            && host.getServerVersionMinor() == 0 && host.getServerVersionPatch() == 0) {
            // The probe works on a copy, from which only the version is taken over. The other
            // fields of the stored entry are not overwritten with the older values of this run.
            CDBHost probed = host;
            bool changed = false;
            if (manager->updateServerVersionNumber(probed, changed) && changed) {
                // The version the ping found, on the entry as it is now.
                const QString version = probed.getServerVersion();
                bool stored = false;
                if (!manager->updateHostInfo(it.key(), localIDs, host,
                        [version](CDBHost &entry) { entry.setServerVersion(version); }, stored))
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                if (host.isEmpty())
                    continue;
            }
        }

        if (!due) {
            if (n > 0) {
                // The time left until the interval ends. With an interval of 600000 and a poll
                // 130000 ago that is 470000; a remainder of 5000 is raised to 20000. Servers
                // without Spaces do not take part, so they do not shorten the pause.
                const qint64 wait = qMax(qAbs(interval + lastPoll - now), kStatsPollerMinWait);
                pause = pause < 0 ? wait : qMin(pause, wait);
                KM_TRACE << "pause:" << pause << hostURL;
            }
            continue;
        }

        QStringList remoteIDs;
        for (auto space = info.spaces.constBegin(); space != info.spaces.constEnd(); ++space)
            remoteIDs.append(QString::number(space.key()));
        KM_TRACE << "polling:" << hostURL << remoteIDs << lastPoll << age << (failed ? "true" : "false");
        // The name is kept as it was before the request, since getStatistics gets hostName to work
        // on; the comparison afterwards shows whether it came back different.
        const QString askedName = host.getHostName();
        QString hostName = askedName;
        CXMLReader reader;
        const int requestRC = transfer.getStatistics(hostURL, hostName, host.getFlags(),
            remoteIDs.join(QLatin1Char(',')), QLatin1String(kStatsPollerMetaTypes), reader);
        // What the poll itself tells of the host, applied to the entry as it
        // is once the answer is in: the copy above is from before the poll.
        const std::function<void(CDBHost &)> polled = [askedName, hostName, now](CDBHost &entry) {
            if (hostName != askedName)
                entry.setHostName(hostName);
            entry.setLastStatisticPollTime(now);
        };
        // The working copy gets the changes as well, so that the log lines and evaluateStatistics
        // below see the new host name.
        polled(host);
        ATransfer result = transfer.getResult();
        // The reply is evaluated only after a successful request; otherwise the request's own code
        // is passed on. Either way, a value other than 0 leads into the failure handling below.
        const int rc = requestRC == 0 ? evaluateStatistics(reader, info.spaces, host, result, polled) : requestRC;

        if (rc == 0) {
            KM_TRACE << "statistics processed for:" << host.getHostName() << hostURL;
            if (n > 0) {
                // Uses the interval computed before the poll. A new frequency or factor from this
                // reply takes effect when a later run computes the interval again.
                pause = pause < 0 ? interval : qMin(pause, interval);
                KM_TRACE << "pause:" << pause << hostURL;
            }
            continue;
        }

        bool stored = false;
        // Stores the poll time together with the failure flag. The two belong together: the flag
        // allows the next attempt after two minutes, and the time is what those two minutes are
        // counted from. A later good reply clears the flag in evaluateStatistics.
        const auto failedPoll = [&polled](CDBHost &entry) {
            polled(entry);
            entry.setStatisticPollFlag(true);
        };
        if (!manager->updateHostInfo(it.key(), localIDs, host, failedPoll, stored))
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        // The call can fail while the result carries no error, for instance when an answer arrived
        // but lacks the expected root elements. A network error is put in its place, so the Spaces
        // are not told of a success.
        if (!result.hasError()) {
            QNetworkReply::NetworkError status = QNetworkReply::UnknownNetworkError;
            // The code evaluateStatistics returns for a reply without "host" or "spacelist". It is
            // reported as a proxy error, unlike other codes, which become an unknown network
            // error.
            if (rc == -1006) {
                KM_CRITICAL << "No network err: setting UnknownProxyError" << rc << host.getHostName() << hostURL;
                status = QNetworkReply::UnknownProxyError;
            } else {
                KM_CRITICAL << "No network err: setting UnknownNetworkError" << rc << host.getHostName() << hostURL;
            }
            result = ATransfer::makeNetworkError(true, ATransfer::eNoJob, CHTTPImpl::CStatus(status, 0));
        }
        // A KMPv3 result without host-server status.
        result = ATransfer(true, result.getJob(), false, ATransfer::HostServerStatus(), result.getErrorCode(),
            result.getText(), result.getProtocolError(), result.getStatus(), result.getRestoreStatus());
        // The poll covered these Spaces in a single request, so they share its failure.
        for (quint32 spaceID : localIDs) {
            CSpaceUnlockingPointer space(KM_GET_SPACE(manager, spaceID, CSpace::LK_DatabaseWrite));
            if (!space)
                continue;
            space->printDebugResult(result);
            bool handled = false;
            space->setLastResult(result, handled, CSpace::SST_HostServer, CSpace::E_StatisticsOffline);
        }
        if (n > 0) {
            // Assigned, not taken as a minimum: it replaces what earlier servers asked for, while
            // servers later in the loop can still lower it.
            pause = kStatsPollerMinInterval;
            KM_TRACE << "pause:" << pause << hostURL;
        }
    }

    // 5. The next run.
    const qint64 delay = pause >= 0 ? pause : kStatsPollerMinInterval;
    KM_TRACE << "next scheduled run in:" << delay << "msecs";
    schedule(quint64(delay));
}

// Applies one statistics reply. The host entry is updated first and the Space nodes after it.
// Returns 0, or -1006 before anything is changed when the reply lacks a required root element; the
// caller then records the failed poll. result is a copy that serves as the template for the
// results of the Spaces.
int CStatisticsPollerTask::evaluateStatistics(CXMLReader &reader, const QHash<quint64, unsigned int> &spaces,
    CDBHost &host, ATransfer result, const std::function<void(CDBHost &)> &polled)
{
    const QMap<QString, QDomElement> root = reader.getRootElements();
    if (!root.contains(QStringLiteral("host")) || !root.contains(QStringLiteral("spacelist")))
        return -1006;
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QString userName = statsPollerRegUserName();

    // 2. The host record: what the reply says, applied to the entry as the
    // table holds it then (the poll's copy may be older).
    const QMap<QString, QDomElement> hostElements = CXMLReader::getElements(root.value(QStringLiteral("host")));
    const CSettings *settings = CKernel::sSettings();
    const QString https
        = settings ? settings->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER) : QString();
    bool versionChanged = false;
    // Captures its surroundings by reference, so it may only run before this method returns. It
    // also reports back through versionChanged, which the Space loop reads later.
    const auto apply = [&hostElements, &https, &polled, &versionChanged](CDBHost &entry) {
        // Runs first, so the poll time and a changed host name are stored in the same update as
        // the reply's values.
        if (polled)
            polled(entry);
        // Remembered before "sver" is applied, to find out afterwards whether the version changed.
        // Without "sver" the old version stays and counts as unchanged.
        const int oldMajor = entry.getServerVersionMajor();
        const int oldMinor = entry.getServerVersionMinor();
        const int oldPatch = entry.getServerVersionPatch();
        if (hostElements.contains(QStringLiteral("sver")))
            entry.setServerVersion(statsPollerText(hostElements, QStringLiteral("sver")));
        qint64 value = 0;
        // The seconds of the reply become milliseconds: 300 is stored as 300000. "interval" is
        // tried when "pfreq" is missing, unreadable or 0; if neither gives a number other than 0,
        // the stored frequency stays.
        if ((statsPollerReadInt(hostElements, QStringLiteral("pfreq"), value) && value != 0)
            || (statsPollerReadInt(hostElements, QStringLiteral("interval"), value) && value != 0))
            entry.setPollFrequency(value * 1000);
        // The same fallback between two element names, but without a conversion of units.
        if ((statsPollerReadInt(hostElements, QStringLiteral("sfact"), value) && value != 0)
            || (statsPollerReadInt(hostElements, QStringLiteral("statisticfactor"), value) && value != 0))
            entry.setStatisticFactor(value);
        value = 0;
        // Unlike frequency and factor, these three limits do not keep their old value: an element
        // that is missing or unreadable sets them to 0.
        entry.setSnapshotThreshold(statsPollerReadInt(hostElements, QStringLiteral("sshot"), value) ? value : 0);
        entry.setDefaultReadConfirmationMaxAge(
            statsPollerReadInt(hostElements, QStringLiteral("rnmad"), value) ? value : 0);
        entry.setDefaultSoftLockMaxAge(statsPollerReadInt(hostElements, QStringLiteral("slmag"), value) ? value : 0);
        // A local setting of "true" or "false" overrides the server for both flags. With another
        // value, or without settings, "scp" and "spub" of the reply decide one flag each.
        if (https == QLatin1String("true") || https == QLatin1String("false")) {
            entry.setFlag(CDBHostFlag::HttpsUsedByClients, https == QLatin1String("true"));
            entry.setFlag(CDBHostFlag::UseHttpsForPublish, https == QLatin1String("true"));
        } else {
            entry.setFlag(CDBHostFlag::HttpsUsedByClients,
                boolStringToInt(statsPollerText(hostElements, QStringLiteral("scp"))) == 1);
            entry.setFlag(CDBHostFlag::UseHttpsForPublish,
                boolStringToInt(statsPollerText(hostElements, QStringLiteral("spub"))) == 1);
        }
        entry.setFlag(
            CDBHostFlag::PITSnapshots, statsPollerText(hostElements, QStringLiteral("snq")) == QLatin1String("true"));
        entry.setFlag(
            CDBHostFlag::ProxyCaching, statsPollerText(hostElements, QStringLiteral("pcac")) == QLatin1String("true"));
        // Only the presence of "pubpre" counts here, not its text.
        entry.setFlag(CDBHostFlag::PublicUrlPrefix, hostElements.contains(QStringLiteral("pubpre")));
        versionChanged = entry.getServerVersionMajor() != oldMajor || entry.getServerVersionMinor() != oldMinor
            || entry.getServerVersionPatch() != oldPatch;
        // 3. Stored with it.
        entry.setStatisticPollFlag(false);
    };

    const QDomElement spaceList = root.value(QStringLiteral("spacelist"));
    if (manager) {
        bool changed = false;
        // Scheme, host and port form the key under which the manager looks up the entry.
        const QString serverString = host.getUrl(userName).asString(
            CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true, CTransferUrl::Unencoded);
        if (!manager->updateHostInfo(serverString, spaces.values(), host, apply, changed)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        } else if (changed) {
            // A changed host entry is announced in both cases; the phase task is asked for only
            // when the reply names no Spaces.
            if (spaceList.firstChildElement().isNull())
                manager->schedulePhaseTaskAsap();
            emit hostInfoChanged();
        }
    } else {
        // Without a manager there is no table to update, but the caller's copy still receives the
        // values and versionChanged is still set.
        apply(host);
    }

    // 4. The Spaces.
    QSet<QByteArray> depots;
    CUserManager *users = CKernel::sUserManager();
    for (QDomElement node = spaceList.firstChildElement(); !node.isNull(); node = node.nextSiblingElement()) {
        // Stopping here still returns 0: the host entry is stored by now, and the Spaces not
        // reached keep their earlier values.
        if (!isRunnable(false, true))
            break;
        const QMap<QString, QDomElement> elements = CXMLReader::getElements(node);
        bool ok = false;
        const quint64 remoteID = statsPollerText(elements, QStringLiteral("sid")).toULongLong(&ok, 10);
        // 0 for a node whose "sid" is unreadable or was not among the Spaces asked about; such a
        // node is skipped below.
        const quint32 spaceID = ok ? spaces.value(remoteID, 0) : 0;
        const QSharedPointer<CSpace> space
            = manager && spaceID ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (!space)
            continue;

        const CSpaceStatistics::CStatisticValues values = statsPollerCollect(node);
        // versionChanged is final at this point, because the host entry was handled before the
        // loop.
        space->setStatisticValues(values, versionChanged);

        const QString creator = statsPollerText(elements, QStringLiteral("sowner"));
        quint32 creatorID = 0;
        // The creator is recorded only when the Space already knows a user of that name. Unlike
        // the owner below, no user is added for it.
        if (!creator.isEmpty() && users && users->getUserIDByUserName(spaceID, creator, creatorID))
            space->setSpaceCreatorInDB(creatorID);

        const QString owner = statsPollerText(elements, QStringLiteral("downer"));
        if (!owner.isEmpty() && users) {
            const QString email = statsPollerText(elements, QStringLiteral("demail"));
            const QString regServer = statsPollerText(elements, QStringLiteral("dregserver"));
            quint32 ownerID = 0;
            // A known owner only gets the address book entry refreshed where needed. An unknown
            // one is added to the Space first, so that there is a user ID to store as owner.
            if (users->getUserIDByUserName(spaceID, owner, ownerID)) {
                if (!email.isEmpty() || !regServer.isEmpty()) {
                    quint32 addressID = users->getAddressBook(owner, email);
                    const CUserAddress address = users->getAddress(addressID);
                    // An entry that has a public data secret is left alone. Otherwise a value sent
                    // by the server has to differ from the stored one: with the same e-mail
                    // address and an empty "dregserver" nothing is written.
                    if (addressID != 0 && address.getUserPublicDataSecret().isEmpty()
                        && ((!email.isEmpty() && address.getRegEmail() != email)
                            || (!regServer.isEmpty() && address.getRegServerName() != regServer))) {
                        bool changed = false;
                        if (!users->updateAddressBook(owner, regServer, email, QString(),
                                CUserAddress::VP_KeepNewInvisible, addressID, changed, false, false, QString()))
                            KM_CRITICAL << "Update local address book entry failed:" << spaceID << owner;
                    }
                }
            } else {
                // Cleared because addUser is to supply the ID; if that step is not reached or
                // fails, 0 keeps the owner from being stored below.
                ownerID = 0;
                quint32 addressID = users->getAddressBook(owner, email);
                // Looked up first so that an existing entry is reused. A new one is created
                // invisible, since this person is known only from the server's reply.
                if (addressID == 0) {
                    bool changed = false;
                    if (!users->updateAddressBook(owner, regServer, email, QString(),
                            CUserAddress::VP_MakeInvisible, addressID, changed, false, false, QString())) {
                        KM_CRITICAL << "Cannot create local address book entry:" << spaceID << owner;
                        addressID = 0;
                    }
                }
                // The owner is added with the state U_NOT_IN_SPACE: owning the depot does not make
                // someone a member of the Space.
                if (addressID != 0
                    && !space->addUser(addressID, owner, CSpaceUser::U_NOT_IN_SPACE, CClock::instance()->now(),
                        QFlags<CRightMap::ERightFlag>(), ownerID, false)) {
                    KM_CRITICAL << "Failed to add user:" << spaceID << owner;
                    ownerID = 0;
                }
            }
            if (ownerID != 0)
                space->setSpaceOwnerInDB(ownerID, false);
        }

        const uint created = statsPollerText(elements, QStringLiteral("screated")).toUInt(&ok, 10);
        // Seconds since 1970 in UTC, so 86400 is the start of 2 January 1970. A missing,
        // unreadable or zero value leaves the stored creation time alone.
        if (ok && created != 0)
            space->setSpaceCreationTimeInDB(QDateTime::fromSecsSinceEpoch(created, Qt::UTC));

        const bool kmpv3 = space->useKMPv3();
        const QString statusText = statsPollerText(elements, QStringLiteral("sstat"));
        const int status = statusText.toInt(&ok, 10);
        // Keeps "no status sent" apart from a status of 0, which is valid and means that no flag
        // is set.
        const bool hasStatus = !statusText.isEmpty() && ok;
        // The poll's own outcome combined with this Space's status flags: two Spaces of one reply
        // share job and error code but can differ in status.
        const ATransfer spaceResult(kmpv3, result.getJob(), hasStatus,
            hasStatus ? ATransfer::HostServerStatus(QFlag(status)) : ATransfer::HostServerStatus(), result.getErrorCode(),
            result.getText(), result.getProtocolError(), result.getStatus(), result.getRestoreStatus());

        const QByteArray depot = space->getGlobalServerID();
        if (manager && !depots.contains(depot)) {
            depots.insert(depot);
            const quint64 used = statsPollerValue(values, CSpaceStatistics::DepotDiskUsed);
            const quint64 limit = statsPollerValue(values, CSpaceStatistics::DepotDiskLimit);
            // Using exactly the limit does not count as reached: 100 of 100 is false, 101 of 100
            // is true. The call is made in both cases, so the manager also hears when a depot is
            // below its limit again.
            const bool reached = used > limit;
            if (!manager->handleDepotLimitReached(depot, COptional<bool>(kmpv3), reached))
                KM_CRITICAL << "Failed to handle the depot limit." << depot << (kmpv3 ? "true" : "false")
                            << (reached ? "true" : "false");
        }

        space->printDebugResult(spaceResult);
        bool handled = false;
        // Stored under the same source and error kind as a failed poll in performTask, so the
        // Space's host-server result follows the latest poll, good or bad.
        space->setLastResult(spaceResult, handled, CSpace::SST_HostServer, CSpace::E_StatisticsOffline);
    }
    return 0;
}
