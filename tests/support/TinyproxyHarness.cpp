/*
 * Runs a tinyproxy child process for a test. start() looks for a free port, and startOnce() writes
 * a configuration for that port, launches the program and polls until it accepts; between failed
 * attempts stop() ends what was launched. Configuration, log and pid file share one temporary
 * folder, so each attempt overwrites the configuration of the one before.
 */
#include "support/TinyproxyHarness.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

const char kTinyproxyProgram[] = "tinyproxy";

// The search path comes first, then /usr/sbin, which an ordinary user's PATH often lacks. Empty
// when neither place has an executable.
QString tinyproxyPath()
{
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(kTinyproxyProgram));
    if (!found.isEmpty())
        return found;
    const QString sbin = QStringLiteral("/usr/sbin/tinyproxy");
    return QFileInfo(sbin).isExecutable() ? sbin : QString();
}

// A port nobody listens on right now. Another program may take it before
// tinyproxy does: start() then tries another.
quint16 tinyproxyFreePort()
{
    // Port 0 lets the system choose. The probe closes when it goes out of scope, which leaves the
    // port free to bind.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool tinyproxyAccepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(2000);
    socket.abort();
    return connected;
}

} // namespace

CTinyproxyHarness::CTinyproxyHarness(const QString &user, const QString &password)
    : m_User(user)
    , m_Password(password)
{
}

CTinyproxyHarness::~CTinyproxyHarness()
{
    stop();
}

bool CTinyproxyHarness::isInstalled()
{
    return !tinyproxyPath().isEmpty();
}

bool CTinyproxyHarness::start()
{
    if (!m_Dir.isValid() || !isInstalled())
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = tinyproxyFreePort();
        if (port != 0 && startOnce(port)) {
            // Set on success alone, so port() is 0 until a start has worked; stop() does not reset
            // it.
            m_Port = port;
            return true;
        }
        stop();
    }
    return false;
}

bool CTinyproxyHarness::startOnce(quint16 port)
{
    const QString config = m_Dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The four strings go in through a single arg() call, so a "%1" inside the user name or
    // password is not taken for a place marker.
    const QString text = QStringLiteral(
        "Port %1\n"
        "Listen 127.0.0.1\n"
        "Timeout 120\n"
        "MaxClients 20\n"
        "LogFile \"%2\"\n"
        "PidFile \"%3\"\n"
        "LogLevel Info\n"
        "Allow 127.0.0.1\n"
        "BasicAuth %4 %5\n")
                             .arg(port)
                             .arg(m_Dir.filePath(QStringLiteral("tinyproxy.log")),
                                 m_Dir.filePath(QStringLiteral("tinyproxy.pid")), m_User, m_Password);
    // QFile buffers its writes: the flush brings out errors such as a full disk before tinyproxy
    // reads the file.
    if (file.write(text.toUtf8()) < 0 || !file.flush())
        return false;
    file.close();

    m_Process.reset(new QProcess);
    m_Process->setProcessChannelMode(QProcess::MergedChannels);
    m_Process->setStandardOutputFile(m_Dir.filePath(QStringLiteral("tinyproxy.out")));
    // With -d tinyproxy stays in the foreground, so m_Process is the proxy itself and stop() can
    // end it.
    m_Process->start(tinyproxyPath(), {QStringLiteral("-d"), QStringLiteral("-c"), config});
    if (!m_Process->waitForStarted(30000))
        return false;
    // Ready once the port accepts; a proxy that ended (port taken) is not.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (m_Process->state() != QProcess::Running)
            return false;
        if (tinyproxyAccepts(port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void CTinyproxyHarness::stop()
{
    if (!m_Process)
        return;
    if (m_Process->state() != QProcess::NotRunning) {
        m_Process->terminate();
        // A proxy that ignores the request for 30 seconds is killed, so that no child outlives the
        // harness.
        if (!m_Process->waitForFinished(30000)) {
            m_Process->kill();
            m_Process->waitForFinished(30000);
        }
    }
    m_Process.reset();
}

QString CTinyproxyHarness::log() const
{
    QFile file(m_Dir.filePath(QStringLiteral("tinyproxy.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}
