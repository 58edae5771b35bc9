// The JSON functions on the proxy through which the agent reaches its
// servers: reading the stored configuration, setting a new one (stored only
// after a proxy test passed with it), and answering or refusing a proxy's
// request for credentials. Nothing waits for the proxy test: the function
// goes on when the test ends, and a request whose client left takes its
// test along. The stored proxy password is never answered: a client only
// learns whether one is stored. Main thread.

#include "api/JsonApi.h"

#include <functional>

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QPointer>

#include "IniFile/IniFileSettings.h"
#include "api/FileView.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "platform/qhttp/QHttpResponse.h"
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

// How a proxy test ended: a CProxyTest::ProxyTestResult and its text.
struct ProxyTestOutcome
{
    int status = CProxyTest::NotStarted;
    QString message;
};

// The proxy test of `config` for the request of `api`. The test is a child
// of the wait's holder: it goes with the holder when it has ended, when its
// limit passes (then it ends as a timed-out test) and when the request goes
// (then nothing is delivered).
Cont<ProxyTestOutcome> proxyTestFor(CJsonApi *api, const CIniFileSettings::proxyConfig &config)
{
    const std::function<Cont<ProxyTestOutcome>(QObject *)> makeWait = [config](QObject *holder) {
        CProxyTest *test = new CProxyTest(holder);
        const Cont<Unit> finished = waitForQObjectSignal0c(
            test, &CProxyTest::doTestFinished, [test, config] { test->startTest(config); }, holder);
        return finished >> [test] { return pure(ProxyTestOutcome {int(test->status()), test->message()}); };
    };
    const std::function<Cont<ProxyTestOutcome>()> atLimit = [] {
        return pure(ProxyTestOutcome {int(CProxyTest::TimedOut), CProxyTest::timedOutMessage()});
    };
    return waitWithDeadline<ProxyTestOutcome>(api->response(), CNetworkSettings::testLimitMs(), makeWait, atLimit);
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

Cont<QVariant> CJsonApi::setProxySettings()
{
    const CIniFileSettings::TProxySettings kind
        = proxyKindFromText(getStringParameter(QStringLiteral("type")).valueOr(QString()));
    const QString host = getStringParameter(QStringLiteral("host")).valueOr(QString());
    const quint16 port = quint16(getParameter<unsigned int>(QStringLiteral("port")).valueOr(0) & 0xFFFFu);
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    const QString pacFile = getStringParameter(QStringLiteral("pacFile")).valueOr(QString());

    CNetworkSettings *network = CNetworkSettings::instance();
    if (!sSettings() || !network)
        return jsonErrorCont<QVariant>(AE_InternalError, QString());
    const CIniFileSettings::proxyConfig config = network->getProxySettings(kind, host, port, pacFile);
    // A proxy that asks for credentials is asked about again.
    network->askAgainForMissingCredentials();
    CProxyCredentials(nullptr).setCredentials(config.proxy, userName, password);

    const QPointer<CJsonApi> self(this);
    return proxyTestFor(this, config) >>= [self, config](ProxyTestOutcome outcome) {
        if (CLifeGuard::isGone(self.data()))
            return neverCont<QVariant>();
        if (outcome.status != CProxyTest::CompletedOK)
            return self->jsonErrorCont<QVariant>(AE_UnknownError, outcome.message);
        // Read again: the settings may have gone while the test ran.
        CSettings *settings = sSettings();
        if (!settings)
            return self->jsonErrorCont<QVariant>(AE_InternalError, QString());
        settings->saved()->writeProxySettings(config, true);
        settings->saved()->sync();
        return pure(boolToVariant(true));
    };
}

Cont<QVariant> CJsonApi::setProxyCredentials()
{
    const QString userName = getStringParameter(QStringLiteral("username")).valueOr(QString());
    const QString password = getStringParameter(QStringLiteral("password")).valueOr(QString());
    CNetworkSettings *network = CNetworkSettings::instance();
    if (!network)
        return jsonErrorCont<QVariant>(AE_InternalError, QString());

    CIniFileSettings::proxyConfig config;
    if (!network->storeCredentialsForPending(userName, password, &config))
        return pure(boolToVariant(true));
    const QPointer<CJsonApi> self(this);
    return proxyTestFor(this, config) >>= [self](ProxyTestOutcome outcome) {
        if (CLifeGuard::isGone(self.data()))
            return neverCont<QVariant>();
        if (outcome.status == CProxyTest::CompletedOK)
            return pure(boolToVariant(true));
        KM_INFO << "Proxy authentication failed with:" << outcome.message;
        return self->jsonErrorCont<QVariant>(AE_UnknownError, outcome.message);
    };
}

QVariant CJsonApi::cancelProxyAuthentication()
{
    if (CNetworkSettings *network = CNetworkSettings::instance())
        network->cancelAuthentication();
    return boolToVariant(true);
}
