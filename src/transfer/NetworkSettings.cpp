#include "transfer/NetworkSettings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGlobalStatic>
#include <QNetworkProxyFactory>
#include <QNetworkProxy>
#include <QPointer>
#include <QThread>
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
#include "misc/CallStack.h"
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
// The exit code of a download's wait that ended by the download itself.
const int kNetworkSettingsFetchDone = 42;
// A proxy test's limit, and the steps in which its events are handled.
const int kNetworkSettingsTestLimitMs = 30000;
const int kNetworkSettingsTestSliceMs = 100;
// A refusal of credentials holds for one day.
const qint64 kNetworkSettingsCancelPeriodMs = 24LL * 60 * 60 * 1000;

std::atomic<CNetworkSettings::SystemProxyQuery> g_NetworkSettingsProxyQuery {nullptr};
std::atomic<int> g_NetworkSettingsPacReloadMs {0};
std::atomic<int> g_NetworkSettingsPacRetryMs {0};
std::atomic<int> g_NetworkSettingsTestLimitMs {0};
std::atomic<qint64> g_NetworkSettingsCancelPeriodMs {0};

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
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case CIniFileSettings::EManualProxy:
        QNetworkProxy::setApplicationProxy(config.proxy);
        break;
    case CIniFileSettings::EPacFile:
        if (CAutoConfigProxyFactory *factory = getProxyFactoryForPacfile(config.pacFile)) {
            QNetworkProxyFactory::setApplicationProxyFactory(factory);
            QTimer::singleShot(networkSettingsOr(g_NetworkSettingsPacReloadMs.load(), kNetworkSettingsPacReloadMs),
                this, &CNetworkSettings::onReinitPac);
        } else {
            QNetworkProxyFactory::setUseSystemConfiguration(true);
            QTimer::singleShot(networkSettingsOr(g_NetworkSettingsPacRetryMs.load(), kNetworkSettingsPacRetryMs),
                this, &CNetworkSettings::onReinitPac);
        }
        break;
    }
    resetAuthentication();
    emit networkSettingsChanged();
    KM_LOG << "Application Proxy-Settings [Proxy=" << networkSettingsProxyText(config.proxy)
           << "PAC=" << config.pacFile << "]";
}

void CNetworkSettings::onReinitPac()
{
    clearPacCache();
    reinit();
}

CIniFileSettings::proxyConfig CNetworkSettings::getProxySettings(
    CIniFileSettings::TProxySettings kind, const QString &host, quint16 port, const QString &pacFile)
{
    CIniFileSettings::proxyConfig config = sSettings()->saved()->readIncompleteProxySettings();
    config.proxy.setHostName(host);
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

CAutoConfigProxyFactory *CNetworkSettings::getProxyFactoryForPacfile(const QString &location)
{
    // A timer that fires inside our own wait must neither wait for the lock
    // we hold nor start a second download.
    if (m_DownloadThread.load() == QThread::currentThread()) {
        KM_CRITICAL << "internal error: recursive getProxyFactoryForPacfile." << CCallStack();
        return nullptr;
    }
    m_Lock.lockForRead();
    if (!m_PacCache.contains(location)) {
        m_Lock.unlock();
        m_Lock.lockForWrite();
        QString script;
        const bool read = location.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                || location.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
            ? fetchPacScript(location, &script)
            : readLocalPacScript(location, &script);
        if (!read) {
            m_Lock.unlock();
            return nullptr;
        }
        m_PacCache.insert(location, script);
        m_Lock.unlock();
        m_Lock.lockForRead();
    }
    CAutoConfigProxyFactory *factory = nullptr;
    if (m_PacCache.contains(location)) {
        factory = new CAutoConfigProxyFactory;
        factory->setScript(m_PacCache.value(location));
    } else {
        KM_CRITICAL << "internal error: recursive getProxyFactoryForPacfile." << CCallStack();
    }
    m_Lock.unlock();
    return factory;
}

// Under the write lock.
bool CNetworkSettings::fetchPacScript(const QString &location, QString *script)
{
    CTransferUrl url;
    url.setEncodedUrl(location.toUtf8());
    CHttpProtocol downloader;
    CIniFileSettings::proxyConfig direct;
    direct.proxyType = CIniFileSettings::ENoProxy;
    direct.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    downloader.setProxy(direct);
    // Direct: the end must reach this thread's loop without the main thread.
    const bool connect_result = bool(connect(&downloader, &CHttpProtocol::requestFinished, this,
        &CNetworkSettings::onRequestFinished, Qt::DirectConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");

    QEventLoop loop;
    m_DownloadLoop = &loop;
    m_DownloadThread.store(QThread::currentThread());
    downloader.download(url, CHTTPImpl::CDownloadRange::ALL, kNetworkSettingsPacTimeoutMs);
    CLockWatch::checkBeforeNestedLoop("CNetworkSettings::fetchPacScript");
    const int code = downloader.isRunning() ? loop.exec(QEventLoop::ExcludeUserInputEvents)
                                            : kNetworkSettingsFetchDone;
    m_DownloadThread.store(nullptr);
    m_DownloadLoop = nullptr;
    if (code != kNetworkSettingsFetchDone)
        return false;
    if (downloader.isRunning()) {
        KM_ASSERT_MSG(!downloader.isRunning(), "!downloader.isRunning()");
        return false;
    }
    const QList<ATransfer> results = downloader.getLastResults(ATransfer::eGetBlob);
    if (!results.isEmpty() && results.first().hasError()) {
        KM_WARNING << "Failed to download the proxy auto-config file." << "Url:" << url.toLogString()
                   << "Results:" << results;
        return false;
    }
    *script = networkSettingsScriptText(downloader.getLastContent());
    return true;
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

void CNetworkSettings::onRequestFinished(bool error)
{
    Q_UNUSED(error)
    // The fetching thread holds the write lock while it waits.
    if (m_DownloadLoop && m_DownloadThread.load() == QThread::currentThread())
        m_DownloadLoop->exit(kNetworkSettingsFetchDone);
}

void CNetworkSettings::clearPacCache()
{
    QWriteLocker locker(&m_Lock);
    m_PacCache.clear();
}

int CNetworkSettings::pacCacheSizeForTesting() const
{
    QReadLocker locker(&m_Lock);
    return m_PacCache.size();
}

// ---- Proxy authentication ---------------------------------------------------

void CNetworkSettings::onProxyAuthenticationRequired(QNetworkProxy proxy, QString realm)
{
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

bool CNetworkSettings::wasAuthCancelled(const QNetworkProxy &proxy)
{
    const TCancelKey key(proxy.hostName(), proxy.port());
    const auto found = m_Cancelled.constFind(key);
    if (found == m_Cancelled.constEnd())
        return false;
    const qint64 period = g_NetworkSettingsCancelPeriodMs.load() > 0 ? g_NetworkSettingsCancelPeriodMs.load()
                                                                      : kNetworkSettingsCancelPeriodMs;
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

int CNetworkSettings::authenticate(const QString &user, const QString &password, QString &message)
{
    askAgainForMissingCredentials();
    if (m_PendingProxy.isNull())
        return CProxyTest::CompletedOK;
    CProxyCredentials(nullptr).setCredentials(*m_PendingProxy, user, password);
    CIniFileSettings::proxyConfig config = sSettings()->saved()->readIncompleteProxySettings();
    config.proxy = *m_PendingProxy;
    return runTest(config, message);
}

int CNetworkSettings::runTest(const CIniFileSettings::proxyConfig &config, QString &message)
{
    CProxyTest test;
    test.startTest(config);
    const int limit = networkSettingsOr(g_NetworkSettingsTestLimitMs.load(), kNetworkSettingsTestLimitMs);
    CElapsedTimer clock;
    clock.start();
    while (test.status() == CProxyTest::NotStarted || test.status() == CProxyTest::Running) {
        if (clock.elapsed() <= limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, kNetworkSettingsTestSliceMs);
        else
            test.timedOut();
    }
    message = test.message();
    return test.status();
}

// ---- Seams ------------------------------------------------------------------

CNetworkSettings::SystemProxyQuery CNetworkSettings::setSystemProxyQueryForTesting(SystemProxyQuery query)
{
    return g_NetworkSettingsProxyQuery.exchange(query);
}

int CNetworkSettings::setPacReloadIntervalForTesting(int ms)
{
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
    return g_NetworkSettingsCancelPeriodMs.exchange(ms);
}
