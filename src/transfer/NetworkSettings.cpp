/*
 * Applies the saved proxy configuration to the whole application and fetches the proxy auto-config
 * scripts it may name. reinit() turns the saved kind into Qt's application proxy, the system
 * configuration or a script factory, then signals the change; a timer repeats this for scripts.
 * Scripts come from a cache, a local file or one shared download per location, on which callers
 * wait in a nested loop or by queued callback. m_Lock guards the cache and the downloads' state.
 * The last part keeps the proxy that asked for credentials and the cancelled requests, and tests
 * new credentials under a time limit.
 */
#include "transfer/NetworkSettings.h"

#include <QEventLoop>
#include <QGlobalStatic>
#include <QMetaObject>
#include <QNetworkProxyFactory>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>

#include "RegServerCom/RegServer.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/TransferUrl.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "transfer/HttpProtocol.h"
#include "transfer/ProxyCredentials.h"
#include "transfer/ProxyTest.h"
#include "transfer/pac/AutoConfigProxyFactory.h"

Q_GLOBAL_STATIC(CNetworkSettingsSingleton, kmNetworkSettings)

namespace {

// A fetched script is read again every 15 minutes, a failed one every 5.
const int kNetworkSettingsPacReloadMs = 900000;
const int kNetworkSettingsPacRetryMs = 300000;
// The PAC server gets 5 s to start answering.
const int kNetworkSettingsPacTimeoutMs = 5000;
// A proxy test's limit.
const int kNetworkSettingsTestLimitMs = 30000;
// A refusal of credentials holds for one day.
const qint64 kNetworkSettingsCancelPeriodMs = 24LL * 60 * 60 * 1000;

std::atomic<CNetworkSettings::SystemProxyQuery> g_NetworkSettingsProxyQuery {nullptr};
std::atomic<int> g_NetworkSettingsPacReloadMs {0};
std::atomic<int> g_NetworkSettingsPacRetryMs {0};
std::atomic<int> g_NetworkSettingsTestLimitMs {0};
std::atomic<qint64> g_NetworkSettingsCancelPeriodMs {0};

// Lets a test override win only when it is positive: 0 with fallback 300000 gives 300000, 50 gives
// 50.
int networkSettingsOr(int value, int fallback)
{
    return value > 0 ? value : fallback;
}

// Kind, host and port only: a configured proxy carries user and password.
QString networkSettingsProxyText(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1 %2:%3")
        .arg(CNetworkSettings::proxyTypeToString(proxy.type()), proxy.hostName())
        .arg(proxy.port());
}

// The script up to its first zero byte.
QString networkSettingsScriptText(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

QNetworkProxyFactory *networkSettingsPacProvider(const QString &location)
{
    CNetworkSettings *settings = CNetworkSettings::instance();
    if (!settings)
        return nullptr;
    return settings->getProxyFactoryForPacfile(location);
}

} // namespace

CNetworkSettings *CNetworkSettings::instance()
{
    return kmNetworkSettings();
}

bool CNetworkSettings::exists()
{
    return kmNetworkSettings.exists() && !kmNetworkSettings.isDestroyed();
}

bool CNetworkSettings::isDestroyed()
{
    return kmNetworkSettings.isDestroyed();
}

// Wires the signals both ways: a change here is passed on to the switchboard, while changed proxy
// settings or a settings reset start reinit(). The first two connections are queued, so their
// receivers run from the event loop and not inside the emitting call.
CNetworkSettings::CNetworkSettings()
{
    bool connect_result = bool(connect(this, &CNetworkSettings::networkSettingsChanged, CSwitchBoard::instance(),
        &CSwitchBoard::networkSettingsChanged, Qt::QueuedConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");
    connect_result = bool(connect(CSwitchBoard::instance(), &CSwitchBoard::proxySettingsChanged, this,
        &CNetworkSettings::reinit, Qt::QueuedConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");
    connect_result = bool(connect(sSettings(), &CSettings::settingsReset, this, &CNetworkSettings::reinit));
    KM_ASSERT_MSG(connect_result, "connect_result");
    connect_result = bool(connect(CSwitchBoard::instance(), &CSwitchBoard::doProxyAuthenticationRequired, this,
        &CNetworkSettings::onProxyAuthenticationRequired));
    KM_ASSERT_MSG(connect_result, "connect_result");
    // Single shot and armed by applyPacScript(), so the interval counts from the moment a script
    // was applied, not from the start of its download.
    m_PacReloadTimer = new QTimer(this);
    m_PacReloadTimer->setSingleShot(true);
    connect_result = bool(connect(m_PacReloadTimer, &QTimer::timeout, this, &CNetworkSettings::onReinitPac));
    KM_ASSERT_MSG(connect_result, "connect_result");
    // The engine asks here for the factories of its own PAC configurations.
    CHTTPImpl::setPacFactoryProvider(&networkSettingsPacProvider);
}

CNetworkSettings::~CNetworkSettings()
{
    CHTTPImpl::setPacFactoryProvider(nullptr);
}

// ---- Configuration ----------------------------------------------------------

void CNetworkSettings::reinit()
{
    if (!CTask::isApplicationRunning())
        return;
    // Marks the callbacks of earlier runs as stale. If run 4 waits for a script and run 5 starts,
    // the callback of run 4 compares 4 with 5 and does nothing.
    ++m_ReinitGeneration;
    // The reload of the script applied so far: a script applied below
    // schedules its own.
    m_PacReloadTimer->stop();
    CIniFileSettings *saved = sSettings()->saved();
    CIniFileSettings::proxyConfig config = saved->readIncompleteProxySettings();
    switch (config.proxyType) {
    case CIniFileSettings::EFindProxy: {
        const QNetworkProxy found = findSystemProxy();
        if (!isEqualNetworkProxy(found, config.proxy)) {
            KM_LOG << "automatic updating Proxy" << networkSettingsProxyText(config.proxy) << "->"
                   << networkSettingsProxyText(found);
            config.proxy = found;
            // Without the change signal: this write must not start another reinit.
            saved->writeProxySettings(config, false);
            saved->sync();
        }
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        break;
    }
    case CIniFileSettings::ENoProxy:
        // Also drops the script factory or the system configuration that an earlier run may have
        // set.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case CIniFileSettings::EManualProxy:
        QNetworkProxy::setApplicationProxy(config.proxy);
        break;
    case CIniFileSettings::EPacFile: {
        QString script;
        bool ok = false;
        if (!lookUpPacScript(config.pacFile, &script, &ok)) {
            // A script to fetch: the configuration applied so far stays
            // until it comes, and nothing here waits for it.
            resetAuthentication();
            const quint64 generation = m_ReinitGeneration;
            requestPacScript(config.pacFile, this, [this, generation, config](bool fetched, QString text) {
                // A later reinit has applied a newer configuration.
                if (generation != m_ReinitGeneration || !CTask::isApplicationRunning())
                    return;
                applyPacScript(fetched, text);
                finishReinit(config);
            });
            return;
        }
        applyPacScript(ok, script);
        break;
    }
    }
    resetAuthentication();
    finishReinit(config);
}

// Both branches arm the timer, which keeps the cycle going: timeout, cache cleared, reinit(), back
// here. Without it a failed script would not be tried again until the settings change.
void CNetworkSettings::applyPacScript(bool ok, const QString &script)
{
    if (ok) {
        CAutoConfigProxyFactory *factory = new CAutoConfigProxyFactory;
        factory->setScript(script);
        // Qt takes ownership of the factory and deletes it when another one replaces it.
        QNetworkProxyFactory::setApplicationProxyFactory(factory);
        m_PacReloadTimer->start(networkSettingsOr(g_NetworkSettingsPacReloadMs.load(), kNetworkSettingsPacReloadMs));
        return;
    }
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    m_PacReloadTimer->start(networkSettingsOr(g_NetworkSettingsPacRetryMs.load(), kNetworkSettingsPacRetryMs));
}

void CNetworkSettings::finishReinit(const CIniFileSettings::proxyConfig &config)
{
    emit networkSettingsChanged();
    KM_LOG << "Application Proxy-Settings [Proxy=" << networkSettingsProxyText(config.proxy)
           << "PAC=" << config.pacFile << "]";
}

void CNetworkSettings::onReinitPac()
{
    // Otherwise reinit() would find the old text in the cache and not read the script again.
    clearPacCache();
    reinit();
}

// Builds a configuration from the given values without applying it. It starts from the saved one,
// so proxy fields not set here, such as user and password, keep what was read; EFindProxy replaces
// the whole proxy.
CIniFileSettings::proxyConfig CNetworkSettings::getProxySettings(
    CIniFileSettings::TProxySettings kind, const QString &host, quint16 port, const QString &pacFile)
{
    CIniFileSettings::proxyConfig config = sSettings()->saved()->readIncompleteProxySettings();
    config.proxy.setHostName(host);
    // An empty host with port 8080 gives port 0.
    config.proxy.setPort(host.isEmpty() ? 0 : port);
    config.pacFile = pacFile;
    config.proxyType = kind;
    switch (kind) {
    case CIniFileSettings::EFindProxy:
        config.proxy = findSystemProxy();
        break;
    case CIniFileSettings::ENoProxy:
    case CIniFileSettings::EPacFile:
        config.proxy.setType(QNetworkProxy::NoProxy);
        break;
    case CIniFileSettings::EManualProxy:
        config.proxy.setType(QNetworkProxy::HttpProxy);
        break;
    }
    return config;
}

// Asks the system which proxy it would use for the ping URL and takes the first usable HTTP proxy.
// The result is NoProxy when there is none; SOCKS entries are passed over.
QNetworkProxy CNetworkSettings::findSystemProxy()
{
    QNetworkProxy result(QNetworkProxy::NoProxy);
    CRegServer *regServer = sRegServer();
    const CTransferUrl ping = regServer ? regServer->getPingUrl() : CTransferUrl();
    const QString target = ping.asString(
        CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Path | CTransferUrl::Query,
        false, CTransferUrl::Encoded);
    KM_LOG << QStringLiteral("querying system proxy for: \"%1\"").arg(target);
    const SystemProxyQuery query = g_NetworkSettingsProxyQuery.load();
    const QNetworkProxyQuery request(QUrl(target), QNetworkProxyQuery::UrlRequest);
    const QList<QNetworkProxy> proxies =
        query ? query(request) : QNetworkProxyFactory::systemProxyForQuery(request);
    for (const QNetworkProxy &proxy : proxies) {
        KM_LOG << "found Proxy-Settings" << networkSettingsProxyText(proxy);
        // The first match wins, as result is no longer NoProxy afterwards; the loop runs on to log
        // the rest. From a SOCKS5 entry, HTTP a:8080 and HTTP b:3128 it takes a:8080.
        if (result.type() == QNetworkProxy::NoProxy && proxy.type() == QNetworkProxy::HttpProxy
            && !proxy.hostName().isEmpty() && proxy.port() > 1)
            result = proxy;
    }
    return result;
}

bool CNetworkSettings::isEqualNetworkProxy(const QNetworkProxy &a, const QNetworkProxy &b)
{
    return a.hostName() == b.hostName() && a.password() == b.password() && a.port() == b.port()
        && a.user() == b.user();
}

QString CNetworkSettings::proxyTypeToString(int type)
{
    switch (type) {
    case 0:
        return QStringLiteral("DefaultProxy");
    case 1:
        return QStringLiteral("Socks5Proxy");
    case 2:
        return QStringLiteral("NoProxy");
    case 3:
        return QStringLiteral("HttpProxy");
    case 4:
        return QStringLiteral("HttpCachingProxy");
    case 5:
        return QStringLiteral("FtpCachingProxy");
    case 6:
        return QStringLiteral("PacProxy");
    default:
        return QStringLiteral("Unknown");
    }
}

// ---- PAC scripts ------------------------------------------------------------

// One download of a proxy auto-config script, shared by every caller that
// asks for the script while it runs. All but the location is guarded by the
// network settings' m_Lock; the outcome does not change once `done` is set.
class CNetworkSettingsPacFetch
{
public:
    struct Waiter
    {
        quint64 id = 0;
        // The object in whose thread `wake` runs, queued; a waiter whose
        // context goes first is taken off (`gone`).
        QObject *context = nullptr;
        CNetworkSettings::PacScriptCallback wake;
        QMetaObject::Connection gone;
    };

    explicit CNetworkSettingsPacFetch(const QString &where)
        : location(where)
    {
    }

    const QString location;
    bool done = false;
    bool ok = false;
    QString script;
    QList<Waiter> waiters;
};

namespace {

bool networkSettingsIsRemotePac(const QString &location)
{
    return location.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || location.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

} // namespace

// Makes a new factory per call and hands it to the caller; nothing here keeps it. Blocks in a
// nested loop if the script has to be fetched, and gives null when there is no script.
CAutoConfigProxyFactory *CNetworkSettings::getProxyFactoryForPacfile(const QString &location)
{
    QString script;
    if (!waitForPacScript(location, &script))
        return nullptr;
    CAutoConfigProxyFactory *factory = new CAutoConfigProxyFactory;
    factory->setScript(script);
    return factory;
}

// The answer that needs no download. True means the matter is settled, with ok telling whether
// there is a script; false means a remote script that is not in the cache, which the caller must
// get through joinPacFetch().
bool CNetworkSettings::lookUpPacScript(const QString &location, QString *script, bool *ok)
{
    {
        CWatchedMutexLocker locker(&m_Lock, "network settings");
        const auto cached = m_PacCache.constFind(location);
        if (cached != m_PacCache.constEnd()) {
            *script = cached.value();
            *ok = true;
            return true;
        }
    }
    if (networkSettingsIsRemotePac(location))
        return false;
    *ok = readLocalPacScript(location, script);
    // A failed read is not cached, so the next call tries the file again.
    if (*ok) {
        CWatchedMutexLocker locker(&m_Lock, "network settings");
        m_PacCache.insert(location, *script);
    }
    return true;
}

// Makes the caller a waiter of the location's running download or of a new one; in that case
// started is true and the caller must start the download itself. A cached script gives an ended
// fetch and waiter 0 instead. Look-up and entry happen under one lock, so two callers cannot both
// start a download for the same location.
CNetworkSettings::PacFetchPtr CNetworkSettings::joinPacFetch(
    const QString &location, QObject *context, PacScriptCallback wake, quint64 *waiter, bool *started)
{
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    *waiter = 0;
    *started = false;
    const auto cached = m_PacCache.constFind(location);
    if (cached != m_PacCache.constEnd()) {
        // Stored since the first look: an ended fetch that already has it.
        PacFetchPtr ended = std::make_shared<CNetworkSettingsPacFetch>(location);
        ended->done = true;
        ended->ok = true;
        ended->script = cached.value();
        return ended;
    }
    PacFetchPtr fetch = m_PacFetches.value(location);
    if (!fetch) {
        fetch = std::make_shared<CNetworkSettingsPacFetch>(location);
        m_PacFetches.insert(location, fetch);
        *started = true;
    }
    CNetworkSettingsPacFetch::Waiter entry;
    entry.id = ++m_NextPacWaiter;
    entry.context = context;
    entry.wake = std::move(wake);
    const quint64 id = entry.id;
    // Weak, so that the connection does not keep a finished fetch alive.
    const std::weak_ptr<CNetworkSettingsPacFetch> weak(fetch);
    entry.gone = connect(context, &QObject::destroyed, [this, weak, id] {
        if (const PacFetchPtr waited = weak.lock())
            dropPacWaiter(waited, id);
    });
    fetch->waiters.append(entry);
    *waiter = id;
    return fetch;
}

void CNetworkSettings::dropPacWaiter(const PacFetchPtr &fetch, quint64 waiter)
{
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    for (int i = 0; i < fetch->waiters.size(); ++i) {
        if (fetch->waiters.at(i).id == waiter) {
            // The context may outlive the wait; without this its end would still call back here.
            disconnect(fetch->waiters.at(i).gone);
            fetch->waiters.removeAt(i);
            return;
        }
    }
}

// Blocks the caller until the outcome is known, while its thread's events go on. The caller that
// started the download serves it from its own nested loop; one that joined is woken by a queued
// call from whichever thread the download runs in.
bool CNetworkSettings::waitForPacScript(const QString &location, QString *script)
{
    bool ok = false;
    if (lookUpPacScript(location, script, &ok))
        return ok;
    QEventLoop loop;
    quint64 waiter = 0;
    bool started = false;
    const PacFetchPtr fetch
        = joinPacFetch(location, &loop, [&loop](bool, QString) { loop.exit(0); }, &waiter, &started);
    // Served by this thread's loop below, and deleted once the wait is over.
    std::unique_ptr<CHttpProtocol> downloader(started ? startPacDownload(fetch, false) : nullptr);
    bool done = false;
    {
        // The lock is released before the loop, because the download's end takes it in this same
        // thread. An outcome that comes between this check and exec() is not lost: its queued call
        // waits for the loop.
        CWatchedMutexLocker locker(&m_Lock, "network settings");
        done = fetch->done;
    }
    if (!done) {
        CLockWatch::checkBeforeNestedLoop("CNetworkSettings::waitForPacScript");
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // The waiter refers to the local loop, so it must be off the list before this function
    // returns.
    dropPacWaiter(fetch, waiter);
    if (downloader) {
        // The outcome is settled below; a late finish signal must not run the handler any more.
        disconnect(downloader.get(), &CHttpProtocol::requestFinished, nullptr, nullptr);
        // A wait that the application's quit ended: the download goes with
        // this frame, so whoever joined it hears of the failure now.
        CWatchedMutexLocker locker(&m_Lock, "network settings");
        completePacFetch(fetch, false, QString());
    }
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    *script = fetch->script;
    return fetch->done && fetch->ok;
}

// The form that does not block. The callback is always queued to the context's thread, even for a
// cached script, so it does not run inside this call. If the context is destroyed first, the
// callback is not called.
void CNetworkSettings::requestPacScript(const QString &location, QObject *context, PacScriptCallback done)
{
    QString script;
    bool ok = false;
    if (lookUpPacScript(location, &script, &ok)) {
        QMetaObject::invokeMethod(
            context, [done, ok, script] { done(ok, script); }, Qt::QueuedConnection);
        return;
    }
    quint64 waiter = 0;
    bool started = false;
    const PacFetchPtr fetch = joinPacFetch(location, context, done, &waiter, &started);
    if (waiter == 0) {
        // Found in the cache after all: the fetch is an ended one.
        QMetaObject::invokeMethod(
            context, [done, fetch] { done(fetch->ok, fetch->script); }, Qt::QueuedConnection);
        return;
    }
    // Whoever joined a running download has nothing to start. The downloader started here deletes
    // itself, as nothing keeps the returned pointer.
    if (started)
        startPacDownload(fetch, true);
}

// Starts the download in the calling thread, whose event loop must run for it to end. The caller
// owns the downloader unless deleteWhenDone is set; then it goes after its finish signal, and the
// pointer must not be kept.
CHttpProtocol *CNetworkSettings::startPacDownload(const PacFetchPtr &fetch, bool deleteWhenDone)
{
    CTransferUrl url;
    url.setEncodedUrl(fetch->location.toUtf8());
    CHttpProtocol *downloader = new CHttpProtocol;
    // Without a proxy, fetching the script does not depend on the script itself or on a proxy it
    // would choose.
    CIniFileSettings::proxyConfig direct;
    direct.proxyType = CIniFileSettings::ENoProxy;
    direct.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    downloader->setProxy(direct);
    // The downloader's own thread: it ends there without any other thread.
    const bool connect_result = bool(connect(downloader, &CHttpProtocol::requestFinished, downloader,
        [this, fetch, downloader, deleteWhenDone](bool) {
            onPacDownloadFinished(fetch, downloader);
            if (deleteWhenDone)
                downloader->deleteLater();
        }));
    KM_ASSERT_MSG(connect_result, "connect_result");
    downloader->download(url, CHTTPImpl::CDownloadRange::ALL, kNetworkSettingsPacTimeoutMs);
    return downloader;
}

void CNetworkSettings::onPacDownloadFinished(const PacFetchPtr &fetch, CHttpProtocol *downloader)
{
    QString script;
    bool ok = false;
    const QList<ATransfer> results = downloader->getLastResults(ATransfer::eGetBlob);
    if (!results.isEmpty() && results.first().hasError()) {
        CTransferUrl url;
        url.setEncodedUrl(fetch->location.toUtf8());
        KM_WARNING << "Failed to download the proxy auto-config file." << "Url:" << url.toLogString()
                   << "Results:" << results;
    } else {
        script = networkSettingsScriptText(downloader->getLastContent());
        ok = true;
    }
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    completePacFetch(fetch, ok, script);
}

// Settles a fetch once; the caller must hold m_Lock. The first outcome stands, so the failure that
// waitForPacScript() passes at its end cannot overwrite a finished download. Waiters are told by
// queued calls rather than from inside the lock, so a callback may itself ask for a script.
void CNetworkSettings::completePacFetch(const PacFetchPtr &fetch, bool ok, const QString &script)
{
    if (fetch->done)
        return;
    fetch->done = true;
    fetch->ok = ok;
    fetch->script = script;
    // Only the fetch its location still names stores what it read.
    if (m_PacFetches.value(fetch->location) == fetch) {
        m_PacFetches.remove(fetch->location);
        if (ok)
            m_PacCache.insert(fetch->location, script);
    }
    for (const CNetworkSettingsPacFetch::Waiter &waiter : qAsConst(fetch->waiters)) {
        disconnect(waiter.gone);
        const PacScriptCallback wake = waiter.wake;
        QMetaObject::invokeMethod(
            waiter.context, [wake, ok, script] { wake(ok, script); }, Qt::QueuedConnection);
    }
    fetch->waiters.clear();
}

bool CNetworkSettings::readLocalPacScript(const QString &location, QString *script)
{
    const QString path = location.startsWith(QLatin1String("file://"), Qt::CaseInsensitive)
        ? QUrl(location).toLocalFile()
        : location;
    CFile file{CPath(path)};
    if (!file.open(QIODevice::ReadOnly)) {
        KM_WARNING << QStringLiteral("failed to read local pac file \"%1\" \"%2\" %3")
                          .arg(location, path, file.errorString());
        return false;
    }
    *script = networkSettingsScriptText(file.readAll());
    return true;
}

// Downloads under way are left alone: one that ends later still stores its script, and a reinit()
// right after this joins it.
void CNetworkSettings::clearPacCache()
{
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    m_PacCache.clear();
}

int CNetworkSettings::pacCacheSizeForTesting() const
{
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    return m_PacCache.size();
}

int CNetworkSettings::pacFetchesUnderWayForTesting() const
{
    CWatchedMutexLocker locker(&m_Lock, "network settings");
    return m_PacFetches.size();
}

bool CNetworkSettings::isPacReloadScheduledForTesting() const
{
    return m_PacReloadTimer->isActive();
}

// ---- Proxy authentication ---------------------------------------------------

void CNetworkSettings::onProxyAuthenticationRequired(QNetworkProxy proxy, QString realm)
{
    // While a refusal holds, the request is ignored and isAuthRequired() stays as it was.
    if (wasAuthCancelled(proxy))
        return;
    m_PendingProxy.reset(new QNetworkProxy(proxy));
    m_PendingRealm = realm;
}

bool CNetworkSettings::isAuthRequired() const
{
    return !m_PendingProxy.isNull();
}

QNetworkProxy CNetworkSettings::getUnauthenticatedProxy(QString &realm) const
{
    realm = m_PendingRealm;
    KM_ASSERT_RETURN(!m_PendingProxy.isNull(), QNetworkProxy(QNetworkProxy::NoProxy));
    return *m_PendingProxy;
}

// Looks up by host and port, so realm and user make no difference. A lapsed refusal is removed on
// the way, so the call can change m_Cancelled.
bool CNetworkSettings::wasAuthCancelled(const QNetworkProxy &proxy)
{
    const TCancelKey key(proxy.hostName(), proxy.port());
    const auto found = m_Cancelled.constFind(key);
    if (found == m_Cancelled.constEnd())
        return false;
    const qint64 period = g_NetworkSettingsCancelPeriodMs.load() > 0 ? g_NetworkSettingsCancelPeriodMs.load()
                                                                      : kNetworkSettingsCancelPeriodMs;
    // With the one-day period, a refusal at 12:00 holds up to and including 12:00 the next day and
    // lapses right after.
    if (found.value().addMSecs(period) < CClock::instance()->now()) {
        m_Cancelled.remove(key);
        return false;
    }
    return true;
}

void CNetworkSettings::cancelAuthentication()
{
    if (m_PendingProxy.isNull())
        return;
    // The refusal is stored first, as resetAuthentication() destroys the proxy whose host and port
    // form the key.
    m_Cancelled.insert(TCancelKey(m_PendingProxy->hostName(), m_PendingProxy->port()), CClock::instance()->now());
    resetAuthentication();
}

void CNetworkSettings::resetAuthentication()
{
    if (m_PendingProxy.isNull())
        return;
    m_PendingProxy.reset();
    m_PendingRealm.clear();
}

void CNetworkSettings::askAgainForMissingCredentials()
{
    m_Cancelled.clear();
}

// Refusals are cleared even when nothing is pending. On success config holds the saved settings
// with the pending proxy in place of theirs, and the request stays pending until reinit() or
// cancelAuthentication() drops it.
bool CNetworkSettings::storeCredentialsForPending(
    const QString &user, const QString &password, CIniFileSettings::proxyConfig *config)
{
    askAgainForMissingCredentials();
    if (m_PendingProxy.isNull())
        return false;
    CProxyCredentials(nullptr).setCredentials(*m_PendingProxy, user, password);
    *config = sSettings()->saved()->readIncompleteProxySettings();
    config->proxy = *m_PendingProxy;
    return true;
}

// Nothing pending counts as success: done gets CompletedOK and an empty message, without a test
// being run.
void CNetworkSettings::authenticate(const QString &user, const QString &password, QObject *context, TestDone done)
{
    CIniFileSettings::proxyConfig config;
    if (!storeCredentialsForPending(user, password, &config)) {
        QMetaObject::invokeMethod(
            context, [done] { done(CProxyTest::CompletedOK, QString()); }, Qt::QueuedConnection);
        return;
    }
    runTest(config, context, std::move(done));
}

// Runs one test and reports its result or the time limit, whichever comes first. If the context
// goes before either, the test and the timer go with it and done is not called.
void CNetworkSettings::runTest(const CIniFileSettings::proxyConfig &config, QObject *context, TestDone done)
{
    // The test and its limit are children of the context: they go with it.
    CProxyTest *test = new CProxyTest(context);
    QTimer *limit = new QTimer(test);
    limit->setSingleShot(true);
    // Shared by the copies of the lambda below, so the first report bars a second, for instance
    // from a finish signal already queued when the limit strikes.
    const std::shared_ptr<bool> reported = std::make_shared<bool>(false);
    const auto report = [test, limit, reported, done](int status, const QString &message) {
        if (*reported)
            return;
        *reported = true;
        limit->stop();
        test->deleteLater();
        done(status, message);
    };
    bool connect_result = bool(connect(test, &CProxyTest::doTestFinished, test,
        [report](CProxyTest::ProxyTestResult status, QString message) { report(int(status), message); },
        Qt::QueuedConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");
    // timedOut() comes first, since the status and message reported are read from the test after
    // it.
    connect_result = bool(connect(limit, &QTimer::timeout, test, [test, report] {
        test->timedOut();
        report(int(test->status()), test->message());
    }));
    KM_ASSERT_MSG(connect_result, "connect_result");
    limit->start(testLimitMs());
    test->startTest(config);
}

int CNetworkSettings::testLimitMs()
{
    return networkSettingsOr(g_NetworkSettingsTestLimitMs.load(), kNetworkSettingsTestLimitMs);
}

// ---- Seams ------------------------------------------------------------------

CNetworkSettings::SystemProxyQuery CNetworkSettings::setSystemProxyQueryForTesting(SystemProxyQuery query)
{
    // Gives back the previous query, so a test can restore it; null means the real system query,
    // as 0 means the built-in values in the setters below.
    return g_NetworkSettingsProxyQuery.exchange(query);
}

int CNetworkSettings::setPacReloadIntervalForTesting(int ms)
{
    // Takes effect at the next applyPacScript(); a timer already running keeps its interval.
    return g_NetworkSettingsPacReloadMs.exchange(ms);
}

int CNetworkSettings::setPacRetryIntervalForTesting(int ms)
{
    return g_NetworkSettingsPacRetryMs.exchange(ms);
}

int CNetworkSettings::setTestLimitForTesting(int ms)
{
    return g_NetworkSettingsTestLimitMs.exchange(ms);
}

qint64 CNetworkSettings::setCancelPeriodForTesting(qint64 ms)
{
    // Read anew at each check, so it also applies to refusals made before the call.
    return g_NetworkSettingsCancelPeriodMs.exchange(ms);
}
