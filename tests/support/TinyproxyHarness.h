#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// tinyproxy (Debian's tinyproxy-bin) as an HTTP proxy with Basic
// authentication, for tests of the proxy paths. It writes its configuration,
// log and pid file into a temporary folder of its own, listens on 127.0.0.1
// and a free port, runs in the foreground as a child process and is stopped
// when the harness goes.
//
// Qt never sends loopback destinations through the application-wide proxy:
// a test gives its engine the proxy explicitly (a manual configuration).
class CTinyproxyHarness
{
public:
    CTinyproxyHarness(const QString &user, const QString &password);
    ~CTinyproxyHarness();
    CTinyproxyHarness(const CTinyproxyHarness &) = delete;
    CTinyproxyHarness &operator=(const CTinyproxyHarness &) = delete;

    static bool isInstalled();

    // Starts the proxy and waits until it accepts connections.
    bool start();
    void stop();
    quint16 port() const { return m_Port; }
    // The proxy's log so far (for failure messages).
    QString log() const;

private:
    bool startOnce(quint16 port);

    QString m_User;
    QString m_Password;
    QTemporaryDir m_Dir;
    std::unique_ptr<QProcess> m_Process;
    quint16 m_Port = 0;
};
