// The JSON functions on the proxy through which the agent reaches its
// servers: reading the stored configuration, setting a new one (stored only
// after a proxy test passed with it), and answering or refusing a proxy's
// request for credentials. The proxy test serves the event loop while it
// waits, so other requests go on meanwhile. The stored proxy password is
// never answered: a client only learns whether one is stored. Main thread.

#include "api/JsonApi.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QPointer>

#include "IniFile/IniFileSettings.h"
#include "api/FileView.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "transfer/NetworkSettings.h"
#include "transfer/ProxyCredentials.h"
#include "transfer/ProxyTest.h"

namespace {

// A manual proxy stored without a port is shown with the usual proxy port.
constexpr int kProxyShownDefaultPort = 8080;

namespace ProxyKeys {
const QLatin1String Type("type");
const QLatin1String Host("host");
const QLatin1String Port("port");
const QLatin1String UserName("username");
const QLatin1String Password("password");
const QLatin1String PasswordSet("passwordSet");
const QLatin1String PacFile("pacFile");
} // namespace ProxyKeys

struct ProxyKindText
{
    const char *text;
    CIniFileSettings::TProxySettings kind;
};

const ProxyKindText kProxyKindTexts[] = {
    {"system", CIniFileSettings::EFindProxy},
    {"none", CIniFileSettings::ENoProxy},
    {"manual", CIniFileSettings::EManualProxy},
    {"automatic", CIniFileSettings::EPacFile},
};

// Exact text; anything else, an empty text included, means no proxy.
CIniFileSettings::TProxySettings proxyKindFromText(const QString &text)
{
    for (const ProxyKindText &entry : kProxyKindTexts) {
        if (text == QLatin1String(entry.text))
            return entry.kind;
    }
    return CIniFileSettings::ENoProxy;
}

QString proxyTextOfKind(CIniFileSettings::TProxySettings kind)
{
    for (const ProxyKindText &entry : kProxyKindTexts) {
        if (entry.kind == kind)
            return QLatin1String(entry.text);
    }
    return QString();
}

} // namespace

QVariant CJsonApi::getProxySettings()
{
    using namespace ProxyKeys;
    CSettings *settings = sSettings();
    if (!settings)
        return jsonError(AE_InternalError, QString());
    const CIniFileSettings::proxyConfig config = settings->saved()->readIncompleteProxySettings();
    CProxyCredentials credentials(nullptr);
    const QAuthenticator stored = credentials.getCredentials(config.proxy);
    const CProxyCredentials::TValue entry
        = credentials.read().value(CProxyCredentials::TKey(config.proxy.hostName(), config.proxy.port()));

    QVariantMap map;
    const QString type = proxyTextOfKind(config.proxyType);
    if (!type.isEmpty())
        map.insert(Type, type);
    map.insert(Host, config.proxy.hostName());
    map.insert(Port, config.proxy.port() == 0 ? kProxyShownDefaultPort : int(config.proxy.port()));
    map.insert(UserName, stored.user());
    // The password stays in the agent; the client only learns that one is there.
    map.insert(Password, QString());
    map.insert(PasswordSet, !entry.second.isEmpty());
    map.insert(PacFile, config.pacFile);
    return map;
}

QVariant CJsonApi::setProxySettings()
{
    const CIniFileSettings::TProxySettings kind
        = proxyKindFromText(getStringParameter(QStringLiteral("type")).valueOr(QString()));
    const QString host = getStringParameter(QStringLiteral("host")).valueOr(QString());
    const quint16 port = quint16(getParameter<unsigned int>(QStringLiteral("port")).valueOr(0) & 0xFFFFu);
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    const QString pacFile = getStringParameter(QStringLiteral("pacFile")).valueOr(QString());

    CSettings *settings = sSettings();
    CNetworkSettings *network = CNetworkSettings::instance();
    if (!settings || !network)
        return jsonError(AE_InternalError, QString());
    const CIniFileSettings::proxyConfig config = network->getProxySettings(kind, host, port, pacFile);
    // A proxy that asks for credentials is asked about again.
    network->askAgainForMissingCredentials();
    CProxyCredentials(nullptr).setCredentials(config.proxy, userName, password);

    // The test serves the event loop: the request may be gone afterwards.
    const QPointer<CJsonApi> self(this);
    QString message;
    const int result = network->runTest(config, message);
    if (!self)
        return QVariant();
    if (result != CProxyTest::CompletedOK)
        return jsonError(AE_UnknownError, message);
    settings->saved()->writeProxySettings(config, true);
    settings->saved()->sync();
    return boolToVariant(true);
}

QVariant CJsonApi::setProxyCredentials()
{
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    CNetworkSettings *network = CNetworkSettings::instance();
    if (!network)
        return jsonError(AE_InternalError, QString());

    const QPointer<CJsonApi> self(this);
    QString message;
    const int result = network->authenticate(userName, password, message);
    if (!self)
        return QVariant();
    if (result == CProxyTest::CompletedOK)
        return boolToVariant(true);
    KM_INFO << "Proxy authentication failed with:" << message;
    return jsonError(AE_UnknownError, message);
}

QVariant CJsonApi::cancelProxyAuthentication()
{
    if (CNetworkSettings *network = CNetworkSettings::instance())
        network->cancelAuthentication();
    return boolToVariant(true);
}
