/*
 * Runs one ping through a given proxy configuration and turns the outcome into a status and a user
 * text. startTest() either ends at once, pings directly, or first asks for the auto-config script
 * and goes on in onPacScript(); the ping's reply is classified in onPingFinished(). Results found
 * by the test itself leave through finish(), which emits doTestFinished, while timedOut() and
 * abort() only change the status. The status Running is the gate for late callbacks: a script or
 * reply that arrives after the test ended is dropped.
 */
#include "transfer/ProxyTest.h"

#include <memory>

#include <QCoreApplication>
#include <QNetworkProxy>

#include "RegServerCom/RegServer.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "transfer/HttpProtocol.h"
#include "transfer/NetworkSettings.h"
#include "transfer/Transfer.h"
#include "transfer/pac/AutoConfigProxyFactory.h"

namespace {

// Registered under the qualified name that the signals spell out, so that queued connections can
// carry the result.
const int s_ProxyTestMetaTypeId = qRegisterMetaType<CProxyTest::ProxyTestResult>("CProxyTest::ProxyTestResult");

// Used when the registration data names no ping URL.
const char kProxyTestDefaultPingUrl[] = "http://ping.kavrimond.example/ping.xml";

QString proxyTestText(const char *text)
{
    return QCoreApplication::translate("CProxyTest", text);
}

} // namespace

CProxyTest::CProxyTest(QObject *parent)
    : QObject(parent)
    , m_Protocol(new CHttpProtocol)
{
    Q_UNUSED(s_ProxyTestMetaTypeId)
    const bool result = bool(connect(m_Protocol, &CHttpProtocol::requestFinished, this, &CProxyTest::onPingFinished));
    KM_ASSERT_MSG(result, "result");
}

CProxyTest::~CProxyTest()
{
    cancelPing();
    delete m_Protocol;
}

// Serves both the trial query of the script and the ping itself, so the script is judged for the
// host that is really contacted.
CTransferUrl CProxyTest::pingUrl()
{
    CRegServer *regServer = CKernel::sRegServer();
    const CTransferUrl url = regServer ? regServer->getPingUrl() : CTransferUrl();
    if (!url.isEmpty())
        return url;
    return CTransferUrl::fromEncoded(QByteArray(kProxyTestDefaultPingUrl));
}

void CProxyTest::startTest(const CIniFileSettings::proxyConfig &config)
{
    // This text stays if onPingFinished() finds no more precise cause, and then matches the result
    // UnknownError.
    m_Message = proxyTestText("Unknown Error");
    setStatus(Running);

    // No proxy means nothing to check, so this passes without a ping. Here, as with an empty
    // script address, doTestFinished is emitted before startTest() returns, so receivers must be
    // connected beforehand.
    if (config.proxyType == CIniFileSettings::ENoProxy) {
        m_Message.clear();
        finish(CompletedOK);
        return;
    }
    if (config.proxyType == CIniFileSettings::EPacFile) {
        CNetworkSettings *settings = CNetworkSettings::instance();
        // Must come before the script is requested, so that the test judges the script as it is
        // now and not a cached copy.
        if (settings)
            settings->clearPacCache();
        if (config.pacFile.isEmpty()) {
            m_Message = proxyTestText("Empty Proxy Configuration URI");
            finish(UnknownError);
            return;
        }
        if (!settings) {
            onPacScript(config, false, QString());
            return;
        }
        // Goes on once the script is there; nothing waits for it here.
        settings->requestPacScript(config.pacFile, this,
            [this, config](bool ok, QString script) { onPacScript(config, ok, script); });
        return;
    }
    sendPing(config);
}

void CProxyTest::onPacScript(const CIniFileSettings::proxyConfig &config, bool ok, const QString &script)
{
    // An ended test (time-out, abort) keeps its result.
    if (m_Status != Running)
        return;
    if (!ok) {
        m_Message = proxyTestText("Could not read Pac File");
        finish(CouldNotReadPacFile);
        return;
    }
    const CTransferUrl ping = pingUrl();
    std::unique_ptr<CAutoConfigProxyFactory> factory(new CAutoConfigProxyFactory);
    factory->setScript(script);
    // A trial run whose proxy list is thrown away; it is made only so that hasScriptError() can
    // tell whether the script works for the ping URL. On an error the unique_ptr frees the
    // factory.
    factory->queryProxy(QNetworkProxyQuery(ping.getUrl(), QNetworkProxyQuery::UrlRequest));
    if (factory->hasScriptError()) {
        m_Message = proxyTestText("Failed to request proxy for \"%1\"").arg(ping.getHost());
        finish(RequestProxyFailed);
        return;
    }
    // The ping goes through the script read here: asking the network
    // settings for it again could mean waiting for another fetch.
    sendPing(config, factory.release());
}

void CProxyTest::sendPing(const CIniFileSettings::proxyConfig &config, QNetworkProxyFactory *pacFactory)
{
    CTransferUrl ping = pingUrl();
    if (pacFactory)
        m_Protocol->setProxyFactory(pacFactory);
    else
        m_Protocol->setProxy(config);
    ping.setHVID(QString());
    // The registration data may name a folder as its ping target.
    m_Protocol->fetch(ping);
}

void CProxyTest::onPingFinished(bool error)
{
    // An ended test (time-out, abort) keeps its result.
    if (m_Status != Running)
        return;
    const CHTTPImpl::CStatus status = m_Protocol->getLastStatus();
    const ATransfer transfer = ATransfer::parseHostServerReply(m_Protocol->getLastContent(), status, QString(), false);
    // Both checks are needed: a request can succeed on the network and still bring a page or an
    // error reply that only the parser recognises.
    if (!error && !transfer.hasError()) {
        m_Message.clear();
        finish(CompletedOK);
        return;
    }
    KM_LOG << "Proxy test failed." << transfer;
    cancelPing();
    // Zero stands for no status flags, which lets the chain below test the plain number.
    m_HostServerStatus = transfer.hasStatusFlags() ? quint32(transfer.getStatusFlags()) : 0;
    m_HostServerError = qint32(transfer.getErrorCode());
    m_PingStatus = transfer.getStatus();
    ProxyTestResult result = UnknownError;
    // The first match wins, from the most telling cause to the least: a foreign HTML page, Host
    // Server flags, a Host Server error code, a proxy that wants a login, then other network
    // errors. A reply with both flags and an error code is thus reported as BadHostServerStatus.
    if (transfer.getProtocolError() == ATransfer::eProtocolUnexpectedHTMLPage) {
        result = UnknownWebSite;
        m_Message = proxyTestText("Kavrimond has been redirected to an unknown website");
    } else if (m_HostServerStatus != 0) {
        result = BadHostServerStatus;
        m_Message = ATransfer::hostServerStatusToString(transfer.getStatusFlags());
    } else if (m_HostServerError != 0) {
        result = HostServerError;
        m_Message = ATransfer::hostServerErrorCodeToString(transfer.getErrorCode());
    } else if (m_PingStatus.error() == QNetworkReply::ProxyAuthenticationRequiredError) {
        result = ProxyAuthenticationRequiredError;
        m_Message = m_PingStatus.errorString();
    } else if (!m_PingStatus.errorString().isEmpty()) {
        result = NetworkError;
        m_Message = m_PingStatus.errorString();
    }
    finish(result);
}

void CProxyTest::finish(ProxyTestResult result)
{
    // The status is set before the signal and read back through status(), so a receiver of
    // doStatusChanged that ends the test differently is reflected in what doTestFinished carries.
    setStatus(result);
    emit doTestFinished(status(), m_Message);
}

void CProxyTest::setStatus(ProxyTestResult status)
{
    if (m_Status == status)
        return;
    m_Status = status;
    emit doStatusChanged(m_Status);
}

void CProxyTest::cancelPing()
{
    if (m_Protocol)
        m_Protocol->abort();
}

QString CProxyTest::timedOutMessage()
{
    return proxyTestText("Timeout");
}

void CProxyTest::timedOut()
{
    // The message is replaced before the status, because a receiver of doStatusChanged may read
    // message() right away.
    cancelPing();
    m_Message = timedOutMessage();
    setStatus(TimedOut);
}

void CProxyTest::abort()
{
    cancelPing();
    m_Message = proxyTestText("Aborted");
    setStatus(Aborted);
}
