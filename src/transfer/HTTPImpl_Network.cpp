// CHTTPImpl: the manager an engine uses, its proxy, and the policies for
// certificates and server credentials.

#include "transfer/HTTPImpl.h"

#include <atomic>

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

#include "core/Task.h"
#include "cryptography/HashMd5.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/NAMPool.h"
#include "transfer/ProxyCredentials.h"

namespace {

// Atomic because setPacFactoryProvider() may store it on one thread while setProxyOn() loads it on
// another. It stays null until a provider is set, and a change affects later setProxyOn() calls
// only.
std::atomic<CHTTPImpl::PacFactoryProvider> g_HttpPacFactoryProvider {nullptr};

// Confirmed certificates live in a group of their own in the settings file,
// one key per host and port.
QString httpPinKey(const QString &host, int port)
{
    // The host is lowered here for writing and reading alike, so "Example.org" with port 443 is
    // kept and found under "SslPins/example.org:443".
    return QStringLiteral("SslPins/%1:%2").arg(host.toLower()).arg(port);
}

int httpPortOf(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

// --- Managers ----------------------------------------------------------------

QNetworkAccessManager *CHTTPImpl::manager() const
{
    // Callers must expect null: none is handed out once the application has stopped running.
    // Otherwise the engine's own manager, created by setProxy() or setProxyFactory(), goes before
    // the pooled one.
    if (!CTask::isApplicationRunning())
        return nullptr;
    if (m_OwnManager)
        return m_OwnManager;
    return s_NAMPool.aquire();
}

void CHTTPImpl::releaseNAMPool()
{
    s_NAMPool.releaseAll();
    KM_TRACE << "Released the network access managers.";
}

void CHTTPImpl::releaseThreadNAM()
{
    s_NAMPool.release();
}

void CHTTPImpl::connectToManager()
{
    QNetworkAccessManager *nam = manager();
    if (!nam) {
        // A missing manager is legitimate only while the application is not running; in that case
        // nothing is wired.
        KM_ASSERT_MSG(!CTask::isApplicationRunning(), "nam");
        return;
    }
    // Records which manager carries this engine's connections. They are made without a uniqueness
    // check, so wiring the same manager twice would deliver its signals twice.
    m_WiredManager = nam;
    bool connect_result = true;
    connect_result &= bool(connect(nam, &QNetworkAccessManager::authenticationRequired, this,
        &CHTTPImpl::onAuthenticationRequired));
    // Direct, so the slot runs inside the manager's destruction and not later from the event loop,
    // when the pointer would already dangle.
    connect_result &= bool(connect(nam, &QObject::destroyed, this, &CHTTPImpl::onReplyDestroyed, Qt::DirectConnection));
    KM_ASSERT(connect_result);
}

void CHTTPImpl::setProxy(const CIniFileSettings::proxyConfig &config)
{
    // From here on manager() returns this instance, so the proxy applies to this engine and not to
    // others that share the pooled manager. Connections made to an earlier manager do not carry
    // over; connectToManager() wires whichever one is current when it runs.
    m_OwnManager = new QNetworkAccessManager(this);
    new CProxyCredentials(m_OwnManager);
    setProxyOn(m_OwnManager, config);
}

void CHTTPImpl::setProxyFactory(QNetworkProxyFactory *factory)
{
    m_OwnManager = new QNetworkAccessManager(this);
    new CProxyCredentials(m_OwnManager);
    // Qt's manager takes ownership of the factory, so the caller must not delete it or give it to
    // a second manager.
    m_OwnManager->setProxyFactory(factory);
}

void CHTTPImpl::setProxyOn(QNetworkAccessManager *manager, const CIniFileSettings::proxyConfig &config)
{
    switch (config.proxyType) {
    case CIniFileSettings::EFindProxy:
    case CIniFileSettings::EManualProxy:
        manager->setProxy(config.proxy);
        // Host and port only: the configuration may carry a user and password.
        KM_LOG << "Set proxy." << "Kind:" << int(config.proxyType) << "Proxy:"
               << QStringLiteral("%1:%2").arg(config.proxy.hostName()).arg(config.proxy.port());
        return;
    case CIniFileSettings::ENoProxy:
        // Set explicitly, because a manager left at its default proxy falls back to the
        // application's proxy or the system settings.
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    case CIniFileSettings::EPacFile: {
        const PacFactoryProvider provider = g_HttpPacFactoryProvider.load();
        // The provider may be unset or may return null. The manager then keeps the proxy settings
        // it had and only a warning is logged.
        QNetworkProxyFactory *factory = provider ? provider(config.pacFile) : nullptr;
        if (factory)
            manager->setProxyFactory(factory);
        else
            KM_WARNING << "No proxy factory for the proxy auto-config file.";
        return;
    }
    }
}

bool CHTTPImpl::reachesDirectly(QNetworkAccessManager *manager, const QUrl &url)
{
    // The order the manager asks in: its own proxy, its factory, then the
    // application's proxy or factory (system settings included).
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    if (manager->proxy().type() != QNetworkProxy::DefaultProxy)
        proxies.append(manager->proxy());
    else if (QNetworkProxyFactory *factory = manager->proxyFactory())
        proxies = factory->queryProxy(query);
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // Only the first entry counts, as the preferred route: a factory answering [HttpProxy,
    // NoProxy] gives false, [NoProxy] gives true. An empty answer counts as not direct, so
    // sendBlobPut() leaves the request to the manager.
    return !proxies.isEmpty() && proxies.first().type() == QNetworkProxy::NoProxy;
}

void CHTTPImpl::setPacFactoryProvider(PacFactoryProvider provider)
{
    g_HttpPacFactoryProvider.store(provider);
}

// --- Certificates ------------------------------------------------------------

void CHTTPImpl::addPinnedCertificate(const QString &host, int port, const QByteArray &sha256)
{
    // Pins for one host and port accumulate: a new digest is appended and the earlier ones stay
    // valid. An empty digest or one already listed changes nothing.
    CSettings *settings = CKernel::sSettings();
    if (!settings || sha256.isEmpty())
        return;
    const QString key = httpPinKey(host, port);
    QStringList pins = settings->saved()->readVariantValue(key, QVariant()).toStringList();
    const QString hex = QString::fromLatin1(sha256.toHex());
    if (pins.contains(hex))
        return;
    pins.append(hex);
    settings->saved()->writeVariantValue(key, pins);
    // Written out at once, so a confirmation does not wait for a later save of the settings.
    settings->saved()->sync();
}

QList<QByteArray> CHTTPImpl::pinnedCertificates(const QString &host, int port)
{
    QList<QByteArray> result;
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return result;
    // A host without pins reads as an invalid variant, which becomes an empty list. The stored hex
    // is turned back into raw bytes, the form QSslCertificate::digest() returns.
    const QStringList pins = settings->saved()->readVariantValue(httpPinKey(host, port), QVariant()).toStringList();
    for (const QString &pin : pins)
        result.append(QByteArray::fromHex(pin.toLatin1()));
    return result;
}

bool CHTTPImpl::isCertificatePinned(
    const QList<QSslError> &errors, const QSslCertificate &peer, const QUrl &url) const
{
    // The peer certificate can be null. The first certificate named by an error then stands in for
    // it; if no error names one, there is nothing to compare and the answer is false.
    QSslCertificate certificate = peer;
    if (certificate.isNull()) {
        for (const QSslError &e : errors) {
            if (!e.certificate().isNull()) {
                certificate = e.certificate();
                break;
            }
        }
    }
    if (certificate.isNull())
        return false;
    // Every error must be about the server's own certificate: a pin vouches
    // for that one certificate, nothing else in the chain.
    for (const QSslError &e : errors) {
        // An error that carries no certificate does not count against the pin. With errors on A
        // and A the pin of A decides; with errors on A and B the answer is false even if A is
        // pinned.
        if (!e.certificate().isNull() && e.certificate() != certificate)
            return false;
    }
    const QList<QByteArray> pins = pinnedCertificates(url.host(), httpPortOf(url));
    return pins.contains(certificate.digest(QCryptographicHash::Sha256));
}

CHTTPImpl::ESslDecision CHTTPImpl::decideSslErrors(
    const QList<QSslError> &errors, const QSslCertificate &peer, const QUrl &url)
{
    // Serves both the manager's replies and the blob connection; it only decides, and the caller
    // applies the result to its own connection. The setting is asked first, so with it on no pin
    // is read.
    CSettings *settings = CKernel::sSettings();
    if (settings && settings->getSettingAsBool(CSetting::IGNORE_SSL_ERRORS))
        return ESslDecision::eIgnoreAll;
    if (isCertificatePinned(errors, peer, url)) {
        KM_TRACE << "Accepted a confirmed certificate." << "Host:" << url.host();
        return ESslDecision::eIgnoreListed;
    }
    // Kept only when the connection is going to fail; accepted errors leave the earlier value
    // untouched.
    m_SslErrors = errors;
    logSslErrors(errors);
    return ESslDecision::eFail;
}

void CHTTPImpl::logSslErrors(const QList<QSslError> &errors) const
{
    // The set of logged certificates is shared between engines, so the lookup and the insert below
    // must happen under one lock.
    QMutexLocker locker(&s_Mutex);
    for (const QSslError &e : errors) {
        KM_CRITICAL << e.errorString();
        const QSslCertificate certificate = e.certificate();
        if (certificate.isNull())
            continue;
        const QString text = certificate.toText();
        const QByteArray md5 = CHashMd5::hash(text.toUtf8()).toHex().toUpper();
        KM_CRITICAL << QStringLiteral("associated certificate: %1").arg(QString::fromLatin1(md5));
        // What a confirmed certificate is kept as.
        KM_CRITICAL << QStringLiteral("associated certificate SHA-256: %1")
                           .arg(QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex().toUpper()));
        // The digest of the text serves as the key for having printed it: a certificate that fails
        // repeatedly gets its short lines each time, but its full text once.
        if (!s_LoggedCerts.contains(md5)) {
            s_LoggedCerts.insert(md5);
            KM_CRITICAL << text;
        }
    }
}

void CHTTPImpl::onSSLErrors(const QList<QSslError> &errors)
{
    KM_ASSERT_RETURN_VOID(m_Reply);
    KM_ASSERT(m_Reply->error() != QNetworkReply::SslHandshakeFailedError);
    switch (decideSslErrors(errors, m_Reply->sslConfiguration().peerCertificate(), m_Reply->url())) {
    case ESslDecision::eIgnoreAll:
        m_Reply->ignoreSslErrors();
        return;
    case ESslDecision::eIgnoreListed:
        // Only the errors just judged are waived; a different one turning up later still stops the
        // connection.
        m_Reply->ignoreSslErrors(errors);
        return;
    // Doing nothing is the refusal: Qt fails the handshake unless the errors are ignored before
    // this slot returns.
    case ESslDecision::eFail:
        return;
    }
}

// --- Server credentials ------------------------------------------------------

void CHTTPImpl::onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    KM_ASSERT_RETURN_VOID(reply && authenticator);
    // The manager is shared by every engine of the thread.
    if (reply != m_Reply)
        return;
    // Either a user or a password alone is enough to go on; only when both are empty is the
    // request aborted.
    if (m_Authenticator.user().isEmpty() && m_Authenticator.password().isEmpty()) {
        KM_LOG << "no credentials supplied";
        abort();
        return;
    }
    // Credentials belong to the server they were given for: a redirect
    // target or a server in the path gets none.
    if (originOf(reply->url()) != m_AuthenticatorOrigin) {
        KM_WARNING << "Refused credentials to another server. Host:" << reply->url().host();
        abort();
        return;
    }
    // On the first challenge Qt's object differs from the stored one and is filled in. If it comes
    // back equal, the server has refused these credentials; it is then left unchanged, so the same
    // pair is not offered in a loop.
    if (m_Authenticator != *authenticator) {
        authenticator->setUser(m_Authenticator.user());
        authenticator->setPassword(m_Authenticator.password());
        // Recognised when the same credentials come back refused.
        m_Authenticator = *authenticator;
        return;
    }
    KM_LOG << "wrong credentials supplied";
}
