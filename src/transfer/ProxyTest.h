#pragma once

#include <QObject>
#include <QString>

#include "IniFile/IniFileSettings.h"
#include "transfer/HTTPImpl.h"

class CHttpProtocol;
class QNetworkProxyFactory;
class CTransferUrl;

// One check that the agent reaches the outside world through a proxy
// configuration: sends a ping to the registration server's ping URL through
// exactly that configuration and classifies the outcome, with a text for
// the user. Made per run on a thread with an event loop: by the network
// settings (runTest) or by the HTTP API, each of which goes on at
// doTestFinished or ends the test at its limit. Nothing in it waits: a
// proxy auto-config script is asked for and the test goes on when it comes.
// The reply is read like a Host Server reply, so a proxy's own HTML page is
// recognised.
class CProxyTest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CProxyTest)
    Q_PROPERTY(CProxyTest::ProxyTestResult status READ status NOTIFY doStatusChanged)

public:
    // Values fixed: the API hands them on.
    enum ProxyTestResult {
        NotStarted = 0,
        Running = 1,
        CompletedOK = 2,
        CouldNotReadPacFile = 3,
        RequestProxyFailed = 4,
        UnknownWebSite = 5,
        BadHostServerStatus = 6,
        HostServerError = 7,
        NetworkError = 8,
        ProxyAuthenticationRequiredError = 9,
        TimedOut = 10,
        Aborted = 11,
        UnknownError = 12,
    };
    Q_ENUM(ProxyTestResult)

    explicit CProxyTest(QObject *parent = nullptr);
    ~CProxyTest() override;

    void startTest(const CIniFileSettings::proxyConfig &config);
    ProxyTestResult status() const { return m_Status; }
    // Emits doStatusChanged only for a new value.
    void setStatus(ProxyTestResult status);
    // End the test from outside, without doTestFinished.
    void timedOut();
    // The text of a test that ran out of time.
    static QString timedOutMessage();
    void abort();
    void cancelPing();

    // The user text of the last result.
    QString message() const { return m_Message; }
    quint32 hostServerStatus() const { return m_HostServerStatus; }
    qint32 hostServerError() const { return m_HostServerError; }
    CHTTPImpl::CStatus pingStatus() const { return m_PingStatus; }
    // The URL the test pings: the registration data's, else the built-in one.
    static CTransferUrl pingUrl();

signals:
    void doStatusChanged(CProxyTest::ProxyTestResult status);
    void doTestFinished(CProxyTest::ProxyTestResult status, QString message);

private slots:
    void onPingFinished(bool error);

private:
    // The script of an automatic configuration has come (or could not be had).
    void onPacScript(const CIniFileSettings::proxyConfig &config, bool ok, const QString &script);
    // Through `pacFactory` when given (it becomes the ping's), else
    // through the configuration.
    void sendPing(const CIniFileSettings::proxyConfig &config, QNetworkProxyFactory *pacFactory = nullptr);
    void finish(ProxyTestResult result);

    QString m_Message;
    quint32 m_HostServerStatus = 0;
    qint32 m_HostServerError = 0;
    CHTTPImpl::CStatus m_PingStatus {QNetworkReply::UnknownNetworkError, 0};
    CHttpProtocol *m_Protocol = nullptr;
    ProxyTestResult m_Status = NotStarted;
};

Q_DECLARE_METATYPE(CProxyTest::ProxyTestResult)
