/*
 * Keeps a user and password per proxy in one encrypted setting and answers a network manager's
 * proxy challenges from it. Lookups and changes both start at read(), which turns the Base64
 * setting back into a map: getCredentials() picks one entry out, setCredentials() adds one and
 * writes the whole map back. The challenge slot compares the stored entry with what the
 * authenticator already holds to tell a first offer from a refused one. No map is kept between
 * calls, so a challenge sees credentials stored a moment ago by another object.
 */
#include "transfer/ProxyCredentials.h"

#include <QAuthenticator>
#include <QDataStream>
#include <QMetaObject>
#include <QNetworkAccessManager>

#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "cryptography/StaticMasterCrypter.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

// Host and port only: a proxy may carry a user name and password.
QString proxyCredentialsTarget(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

// The proxy's type and user name are not part of the key, so an HTTP and a SOCKS proxy on the same
// host and port share one entry.
CProxyCredentials::TKey proxyCredentialsKey(const QNetworkProxy &proxy)
{
    return CProxyCredentials::TKey(proxy.hostName(), proxy.port());
}

} // namespace

CProxyCredentials::CProxyCredentials(QNetworkAccessManager *manager)
    : QObject(manager)
{
    // Without a manager neither connection is made, so a signal of such an object does not reach
    // the hub.
    if (!manager)
        return;
    bool connect_result = bool(connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
        &CProxyCredentials::onProxyAuthenticationRequired));
    KM_ASSERT(connect_result);
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        connect_result = bool(connect(this, SIGNAL(doProxyAuthenticationRequired(QNetworkProxy, QString)), hub,
            SIGNAL(doProxyAuthenticationRequired(QNetworkProxy, QString)), Qt::QueuedConnection));
        KM_ASSERT(connect_result);
    }
}

CProxyCredentials::~CProxyCredentials() = default;

QByteArray CProxyCredentials::serialize(const TMap &map)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << map;
    return bytes;
}

bool CProxyCredentials::deserialize(const QByteArray &bytes, TMap *map)
{
    QDataStream in(bytes);
    // A local map takes the entries first, so the caller's map stays as it was when the bytes turn
    // out bad.
    TMap read;
    in >> read;
    // Bytes left over after the last entry count as damage too. Empty input fails on the missing
    // entry count, while a serialised empty map reads back as true.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    *map = read;
    return true;
}

CProxyCredentials::TMap CProxyCredentials::read()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return TMap();
    const QString stored = settings->getSettingAsString(CSetting::PROXY_CREDENTIALS);
    if (stored.isEmpty())
        return TMap();
    QByteArray plain;
    TMap map;
    if (CStaticMasterCrypter().decrypt(&CTask::isApplicationRunning, QByteArray::fromBase64(stored.toLatin1()), plain)
        && deserialize(plain, &map))
        return map;
    // Stopped by shut-down: the value is fine, only not read now.
    if (!CTask::isApplicationRunning())
        return TMap();
    KM_CRITICAL << "Failed to decrypt proxy credentials";
    // Also reached when the value decrypts but is no whole map. Once wiped, the next read() stops
    // at the empty value instead of failing on the same bytes again.
    settings->setSetting(CSetting::PROXY_CREDENTIALS, QString());
    return TMap();
}

void CProxyCredentials::setCredentials(const QNetworkProxy &proxy, const QString &user, const QString &password)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return;
    // Starting from the stored map keeps the entries of other proxies; insert() replaces the one
    // with the same host and port.
    TMap map = read();
    map.insert(proxyCredentialsKey(proxy), TValue(user, password));
    QByteArray sealed;
    if (!CStaticMasterCrypter().encrypt(&CTask::isApplicationRunning, serialize(map), sealed)) {
        KM_CRITICAL << "Failed to encrypt proxy credentials";
        return;
    }
    settings->setSetting(CSetting::PROXY_CREDENTIALS, QString::fromLatin1(sealed.toBase64()));
    KM_LOG << "Stored proxy credentials." << "Proxy:" << proxyCredentialsTarget(proxy);
    // New credentials may bring the agent back online.
    if (CNetworkState::exists())
        QMetaObject::invokeMethod(CNetworkState::instance(), "onCheckOnline", Qt::QueuedConnection);
}

QAuthenticator CProxyCredentials::getCredentials(const QNetworkProxy &proxy)
{
    const TValue stored = read().value(proxyCredentialsKey(proxy));
    QAuthenticator authenticator;
    if (stored.first.isEmpty() || stored.second.isEmpty())
        return authenticator;
    authenticator.setUser(stored.first);
    authenticator.setPassword(stored.second);
    return authenticator;
}

void CProxyCredentials::onProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    KM_ASSERT_RETURN_VOID(authenticator);
    CProxyCredentials store(nullptr);
    const QAuthenticator stored = store.getCredentials(proxy);
    if (stored.isNull()) {
        KM_LOG << "requesting proxy credentials" << proxyCredentialsTarget(proxy);
        emit doProxyAuthenticationRequired(proxy, authenticator->realm());
        return;
    }
    // With "user1" stored, the first challenge comes with an empty user and is filled in below. If
    // the proxy refuses that, the next challenge still holds "user1" and its password, and
    // offering them again would only repeat the refusal.
    if (authenticator->user() == stored.user() && authenticator->password() == stored.password()) {
        // Offered once already and refused.
        KM_LOG << "wrong proxy credentials supplied" << proxyCredentialsTarget(proxy);
        emit doProxyAuthenticationRequired(proxy, authenticator->realm());
        return;
    }
    authenticator->setUser(stored.user());
    authenticator->setPassword(stored.password());
}
