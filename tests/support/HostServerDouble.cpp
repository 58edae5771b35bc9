#include "HostServerDouble.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtGlobal>

namespace {

// Safety nets for a loaded machine, not measures.
const int kHostServerDoubleControlMs = 120000;
const int kHostServerDoubleStopMs = 30000;

QString hostServerDoubleScript()
{
    return QStringLiteral(KM_TEST_DOUBLES_DIR "/hostserver/hostserver.py");
}

// One HTTP/1.1 exchange on a fresh loopback connection; the status code and
// body, or status 0 and a reason in `error`.
int hostServerDoubleExchange(quint16 port, const QByteArray &method, const QByteArray &path,
    const QByteArray &body, QByteArray *replyBody, QString *error)
{
    QDeadlineTimer deadline(kHostServerDoubleControlMs);
    const auto remaining = [&deadline]() { return int(qMax<qint64>(1, deadline.remainingTime())); };
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(remaining())) {
        *error = QStringLiteral("connect: ") + socket.errorString();
        return 0;
    }
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    socket.write(request);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining())) {
            *error = QStringLiteral("write: ") + socket.errorString();
            return 0;
        }
    }
    QByteArray received;
    int headerEnd = -1;
    qint64 contentLength = -1;
    for (;;) {
        received += socket.readAll();
        if (headerEnd < 0) {
            headerEnd = received.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                for (const QByteArray &line : received.left(headerEnd).split('\n')) {
                    const int colon = line.indexOf(':');
                    if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                        contentLength = line.mid(colon + 1).trimmed().toLongLong();
                }
            }
        }
        if (headerEnd >= 0 && contentLength >= 0 && received.size() - headerEnd - 4 >= contentLength)
            break;
        if (socket.state() != QAbstractSocket::ConnectedState || deadline.hasExpired()) {
            received += socket.readAll();
            break;
        }
        socket.waitForReadyRead(remaining());
    }
    if (headerEnd < 0) {
        *error = QStringLiteral("no complete reply");
        return 0;
    }
    const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
    *replyBody = received.mid(headerEnd + 4, contentLength >= 0 ? int(contentLength) : -1);
    return statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
}

} // namespace

CHostServerDouble::CHostServerDouble() = default;

CHostServerDouble::~CHostServerDouble()
{
    stop();
}

bool CHostServerDouble::start(int timeoutMs)
{
    stop();
    m_Port = 0;
    m_BasePath = QStringLiteral("/srv");
    // Its error output goes with the test's, so a traceback shows there; the
    // standard input stays open as long as the double may run.
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_Process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-B"), hostServerDoubleScript()});
    QDeadlineTimer deadline(timeoutMs);
    while (!m_Process.canReadLine()) {
        if (deadline.hasExpired() || (m_Process.state() == QProcess::NotRunning)) {
            m_LastError = QStringLiteral("the Host Server double did not report its port: ")
                + m_Process.errorString();
            stop();
            return false;
        }
        m_Process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    bool ok = false;
    const uint port = m_Process.readLine().trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        m_LastError = QStringLiteral("the Host Server double printed no port");
        stop();
        return false;
    }
    m_Port = quint16(port);
    return true;
}

void CHostServerDouble::stop()
{
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(kHostServerDoubleStopMs)) {
        m_Process.kill();
        m_Process.waitForFinished(kHostServerDoubleStopMs);
    }
}

bool CHostServerDouble::isRunning() const
{
    return m_Process.state() == QProcess::Running;
}

qint64 CHostServerDouble::processId() const
{
    return m_Process.processId();
}

QString CHostServerDouble::serverUrl(const QString &scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_Port).arg(m_BasePath);
}

QString CHostServerDouble::spaceUrl(const QString &id, const QString &scheme)
{
    const QString key = spaceKey(id);
    if (key.isEmpty())
        return QString();
    return QStringLiteral("%1://%2:%3@127.0.0.1:%4%5").arg(scheme, id, key).arg(m_Port).arg(m_BasePath);
}

QString CHostServerDouble::httpUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_Port).arg(path);
}

QVariantMap CHostServerDouble::control(const QString &route, const QVariantMap &args, bool *ok)
{
    if (ok)
        *ok = false;
    if (m_Port == 0) {
        m_LastError = QStringLiteral("the Host Server double is not running");
        return QVariantMap();
    }
    const bool read = route == QLatin1String("state") || route == QLatin1String("journal");
    QByteArray body;
    QString error;
    const int status = hostServerDoubleExchange(m_Port, read ? "GET" : "POST",
        "/_control/" + route.toUtf8(), QJsonDocument(QJsonObject::fromVariantMap(args)).toJson(QJsonDocument::Compact),
        &body, &error);
    const QVariantMap reply = QJsonDocument::fromJson(body).object().toVariantMap();
    if (status != 200) {
        m_LastError = status == 0 ? error
                                  : QStringLiteral("%1: %2 %3").arg(route).arg(status).arg(reply.value(QStringLiteral("error")).toString());
        return reply;
    }
    if (ok)
        *ok = true;
    return reply;
}

bool CHostServerDouble::reset()
{
    bool ok = false;
    control(QStringLiteral("reset"), QVariantMap(), &ok);
    if (ok)
        m_BasePath = QStringLiteral("/srv");
    return ok;
}

bool CHostServerDouble::setBasePath(const QString &path)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("settings"), {{QStringLiteral("base"), path}}, &ok);
    if (ok)
        m_BasePath = reply.value(QStringLiteral("base")).toString();
    return ok;
}

bool CHostServerDouble::setKmpsPassword(const QString &password)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("kmpsPassword"), password}}, &ok);
    return ok;
}

bool CHostServerDouble::setServerVersion(const QString &version)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("version"), version}}, &ok);
    return ok;
}

bool CHostServerDouble::setNextCodes(const QStringList &hexCodes)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("nextCodes"), hexCodes}}, &ok);
    return ok;
}

bool CHostServerDouble::setRandomSeed(quint32 seed)
{
    qInfo("Host Server double: random fault seed %u", seed);
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("seed"), seed}}, &ok);
    return ok;
}

bool CHostServerDouble::createSpace(const QString &id, const QString &hexKey)
{
    bool ok = false;
    control(QStringLiteral("space"), {{QStringLiteral("id"), id}, {QStringLiteral("key"), hexKey}}, &ok);
    return ok;
}

QString CHostServerDouble::spaceKey(const QString &id)
{
    const QVariantMap spaces = state().value(QStringLiteral("spaces")).toMap();
    return spaces.value(id).toMap().value(QStringLiteral("key")).toString();
}

bool CHostServerDouble::setSpaceFlags(const QString &id, quint32 flags)
{
    bool ok = false;
    control(QStringLiteral("space/flags"), {{QStringLiteral("id"), id}, {QStringLiteral("flags"), flags}}, &ok);
    return ok;
}

bool CHostServerDouble::writeFile(const QString &id, const QString &path, const QByteArray &data)
{
    bool ok = false;
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("write")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path},
            {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}},
        &ok);
    return ok;
}

bool CHostServerDouble::appendFile(const QString &id, const QString &path, const QByteArray &data)
{
    bool ok = false;
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("append")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path},
            {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}},
        &ok);
    return ok;
}

QByteArray CHostServerDouble::readFile(const QString &id, const QString &path, bool *exists)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("read")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path}}, &ok);
    if (exists)
        *exists = ok && reply.value(QStringLiteral("exists")).toBool();
    return QByteArray::fromBase64(reply.value(QStringLiteral("data")).toString().toLatin1());
}

bool CHostServerDouble::removeFile(const QString &id, const QString &path)
{
    bool ok = false;
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("delete")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path}}, &ok);
    return ok;
}

QVariantList CHostServerDouble::records(const QString &id, const QString &path)
{
    return control(QStringLiteral("records"), {{QStringLiteral("id"), id}, {QStringLiteral("path"), path}})
        .value(QStringLiteral("records"))
        .toList();
}

bool CHostServerDouble::setHeldInStore(const QString &id, const QString &name, bool held)
{
    bool ok = false;
    control(QStringLiteral("held"),
        {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("held"), held}}, &ok);
    return ok;
}

int CHostServerDouble::addFault(const QVariantMap &fault)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("faults"), fault, &ok);
    return ok ? reply.value(QStringLiteral("id")).toInt() : -1;
}

int CHostServerDouble::failNext(const QString &kind, int httpStatus, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("status")},
        {QStringLiteral("status"), httpStatus}, {QStringLiteral("count"), count}});
}

int CHostServerDouble::failNextWithCode(const QString &kind, int errorCode, int httpStatus, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("xml")},
        {QStringLiteral("errorcode"), errorCode}, {QStringLiteral("status"), httpStatus},
        {QStringLiteral("count"), count}});
}

int CHostServerDouble::dropNext(const QString &kind, qint64 afterBytes, int count)
{
    QVariantMap fault {{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("drop")},
        {QStringLiteral("count"), count}};
    if (afterBytes >= 0)
        fault.insert(QStringLiteral("afterBytes"), afterBytes);
    return addFault(fault);
}

int CHostServerDouble::stall(const QString &kind, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("stall")},
        {QStringLiteral("count"), count}});
}

bool CHostServerDouble::clearFaults()
{
    bool ok = false;
    control(QStringLiteral("faults/clear"), QVariantMap(), &ok);
    return ok;
}

QVariantList CHostServerDouble::requests()
{
    return control(QStringLiteral("journal")).value(QStringLiteral("requests")).toList();
}

bool CHostServerDouble::clearRequests()
{
    bool ok = false;
    control(QStringLiteral("journal/clear"), QVariantMap(), &ok);
    return ok;
}

QVariantMap CHostServerDouble::state()
{
    return control(QStringLiteral("state"));
}
