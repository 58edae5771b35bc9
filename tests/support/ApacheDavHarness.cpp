#include "support/ApacheDavHarness.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace {

const char kApacheBinary[] = "/usr/sbin/apache2";
const char kApacheModules[] = "/usr/lib/apache2/modules";
// The unprivileged user of the workers when the tests run as root.
const char kApacheWorkerUser[] = "www-data";

QString apacheHtpasswd()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("htpasswd"));
    if (!found.isEmpty())
        return found;
    const QString usr = QStringLiteral("/usr/bin/htpasswd");
    return QFileInfo(usr).isExecutable() ? usr : QString();
}

quint16 apacheFreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool apacheAccepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(2000);
    socket.abort();
    return connected;
}

bool apacheRunsAsRoot()
{
    return ::geteuid() == 0;
}

void apacheChown(const QString &path)
{
    const struct passwd *pw = ::getpwnam(kApacheWorkerUser);
    if (!pw)
        return;
    const QByteArray native = QFile::encodeName(path);
    if (::lchown(native.constData(), pw->pw_uid, pw->pw_gid) != 0)
        qWarning("ApacheDavHarness: cannot hand %s to the workers", native.constData());
}

} // namespace

CApacheDavHarness::CApacheDavHarness(const QString &user, const QString &password)
    : m_User(user)
    , m_Password(password)
{
}

CApacheDavHarness::~CApacheDavHarness()
{
    stop();
}

bool CApacheDavHarness::isInstalled()
{
    return QFileInfo(QString::fromLatin1(kApacheBinary)).isExecutable()
        && QFileInfo(QString::fromLatin1(kApacheModules) + QStringLiteral("/mod_dav_fs.so"))
               .exists()
        && !apacheHtpasswd().isEmpty();
}

QString CApacheDavHarness::root() const
{
    return m_Dir.filePath(QStringLiteral("dav"));
}

QString CApacheDavHarness::url(const QString &path) const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(m_Port);
    u.setUserName(m_User);
    u.setPassword(m_Password);
    u.setPath(path.isEmpty() ? QStringLiteral("/") : path);
    QString text = QString::fromUtf8(u.toEncoded());
    return QStringLiteral("dav") + text.mid(4);
}

void CApacheDavHarness::handOver(const QString &path) const
{
    if (!apacheRunsAsRoot())
        return;
    apacheChown(path);
    QFileInfo info(path);
    if (!info.isDir() || info.isSymLink())
        return;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        apacheChown(it.next());
}

bool CApacheDavHarness::start()
{
    if (!m_Dir.isValid() || !isInstalled())
        return false;
    // The workers must reach the served folder below the temporary one.
    ::chmod(QFile::encodeName(m_Dir.path()).constData(), 0755);
    if (!QDir(m_Dir.path()).mkpath(QStringLiteral("dav"))
        || !QDir(m_Dir.path()).mkpath(QStringLiteral("lock")) || !makePasswordFile())
        return false;
    handOver(root());
    handOver(m_Dir.filePath(QStringLiteral("lock")));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = apacheFreePort();
        if (port != 0 && startOnce(port)) {
            m_Port = port;
            return true;
        }
        stop();
    }
    return false;
}

bool CApacheDavHarness::makePasswordFile()
{
    const QString file = m_Dir.filePath(QStringLiteral("htpasswd"));
    QProcess htpasswd;
    htpasswd.setProcessChannelMode(QProcess::MergedChannels);
    // -i: the password comes on standard input, not on the command line.
    htpasswd.start(apacheHtpasswd(), {QStringLiteral("-ic"), file, m_User});
    if (!htpasswd.waitForStarted(30000))
        return false;
    htpasswd.write(m_Password.toUtf8() + '\n');
    htpasswd.closeWriteChannel();
    if (!htpasswd.waitForFinished(30000) || htpasswd.exitCode() != 0)
        return false;
    ::chmod(QFile::encodeName(file).constData(), 0644);
    return true;
}

bool CApacheDavHarness::writeConfig(quint16 port)
{
    QFile file(m_Dir.filePath(QStringLiteral("httpd.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QString modules = QString::fromLatin1(kApacheModules);
    QString text;
    for (const char *module : {"mpm_event", "authn_core", "authz_core", "auth_basic", "authn_file",
             "authz_user", "dav", "dav_fs"})
        text += QStringLiteral("LoadModule %1_module %2/mod_%1.so\n")
                    .arg(QString::fromLatin1(module), modules);
    if (apacheRunsAsRoot())
        text += QStringLiteral("User %1\nGroup %1\n").arg(QString::fromLatin1(kApacheWorkerUser));
    text += QStringLiteral("ServerName 127.0.0.1\n"
                           "Listen 127.0.0.1:%1\n"
                           "ServerRoot \"%2\"\n"
                           "PidFile \"%2/httpd.pid\"\n"
                           "ErrorLog \"%2/error.log\"\n"
                           "LogLevel warn\n"
                           "CustomLog \"%2/access.log\" \"%m %U %>s\"\n"
                           "CustomLog \"%2/connections.log\" \"%k\"\n"
                           "DefaultRuntimeDir \"%2/lock\"\n"
                           "Mutex file:%2/lock default\n"
                           "StartServers 1\n"
                           "ServerLimit 4\n"
                           "MaxRequestWorkers 64\n"
                           "ThreadsPerChild 16\n"
                           "KeepAlive On\n"
                           "DavLockDB \"%2/lock/davlock\"\n"
                           "DocumentRoot \"%2/dav\"\n"
                           "<Directory \"%2/dav\">\n"
                           "  Dav On\n"
                           "  AuthType Basic\n"
                           "  AuthName \"dav\"\n"
                           "  AuthUserFile \"%2/htpasswd\"\n"
                           "  Require valid-user\n"
                           "</Directory>\n")
                .arg(port)
                .arg(m_Dir.path());
    if (file.write(text.toUtf8()) < 0 || !file.flush())
        return false;
    file.close();
    return true;
}

bool CApacheDavHarness::startOnce(quint16 port)
{
    if (!writeConfig(port))
        return false;
    m_Process.reset(new QProcess);
    m_Process->setProcessChannelMode(QProcess::MergedChannels);
    m_Process->setStandardOutputFile(m_Dir.filePath(QStringLiteral("httpd.out")));
    m_Process->start(QString::fromLatin1(kApacheBinary),
        {QStringLiteral("-f"), m_Dir.filePath(QStringLiteral("httpd.conf")),
            QStringLiteral("-DFOREGROUND")});
    if (!m_Process->waitForStarted(30000))
        return false;
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (m_Process->state() != QProcess::Running)
            return false;
        if (apacheAccepts(port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void CApacheDavHarness::stop()
{
    if (!m_Process)
        return;
    if (m_Process->state() != QProcess::NotRunning) {
        // SIGTERM stops the parent and its workers at once.
        m_Process->terminate();
        if (!m_Process->waitForFinished(30000)) {
            m_Process->kill();
            m_Process->waitForFinished(30000);
        }
    }
    m_Process.reset();
}

QString CApacheDavHarness::log() const
{
    QString text;
    for (const char *name : {"error.log", "httpd.out"}) {
        QFile file(m_Dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

int CApacheDavHarness::connectionsOpened() const
{
    QFile file(m_Dir.filePath(QStringLiteral("connections.log")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // One line per request: the number of earlier requests on its connection.
    int opened = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed() == "0")
            ++opened;
    }
    return opened;
}

QStringList CApacheDavHarness::requests() const
{
    QFile file(m_Dir.filePath(QStringLiteral("access.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
