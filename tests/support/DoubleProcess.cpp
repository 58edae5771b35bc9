/*
 * Runs a Python double as a child process and sends it control calls over HTTP. start() launches
 * the script and takes the ports from its first line of output; control() opens a new connection
 * for each call and turns the JSON reply into a map. stop() asks the child to end by closing its
 * input and kills it only when that does not help. Without a port from the caller, control() uses
 * the first entry of m_Ports, which stop() empties.
 */
#include "DoubleProcess.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtGlobal>

namespace {

// Safety nets for a loaded machine, not measures.
const int kDoubleProcessControlMs = 120000;
// stop() may wait this long twice, once for an orderly end and once after the kill, so up to 60
// seconds.
const int kDoubleProcessStopMs = 30000;

// One HTTP/1.1 exchange on a fresh loopback connection; the status code and
// body, or status 0 and a reason in `error`.
int doubleProcessExchange(const QString &host, quint16 port, const QByteArray &method, const QByteArray &path,
    const QByteArray &body, QByteArray *replyBody, QString *error)
{
    QDeadlineTimer deadline(kDoubleProcessControlMs);
    // One deadline covers connecting, writing and reading together. The rest is raised to at least
    // 1 ms, since the socket calls take -1 as waiting without limit.
    const auto remaining = [&deadline]() { return int(qMax<qint64>(1, deadline.remainingTime())); };
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(host), port);
    if (!socket.waitForConnected(remaining())) {
        *error = QStringLiteral("connect: ") + socket.errorString();
        return 0;
    }
    // "Connection: close" makes the server hang up after its reply, which ends the read loop below
    // even when no Content-Length was sent.
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: " + host.toLatin1() + ':'
        + QByteArray::number(port) + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket.write(request);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining())) {
            *error = QStringLiteral("write: ") + socket.errorString();
            return 0;
        }
    }
    QByteArray received;
    // -1 means "not seen yet" for both values; a Content-Length of 0 is a valid, empty body.
    int headerEnd = -1;
    qint64 contentLength = -1;
    for (;;) {
        received += socket.readAll();
        if (headerEnd < 0) {
            headerEnd = received.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                // Splitting at the line feed leaves a carriage return on each line, which
                // trimmed() removes. Header names are compared in lower case because HTTP ignores
                // their case.
                for (const QByteArray &line : received.left(headerEnd).split('\n')) {
                    const int colon = line.indexOf(':');
                    if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                        contentLength = line.mid(colon + 1).trimmed().toLongLong();
                }
            }
        }
        // The 4 is the length of the blank-line mark. With headerEnd at 60 and a Content-Length of
        // 20, the reply is complete at 84 bytes.
        if (headerEnd >= 0 && contentLength >= 0 && received.size() - headerEnd - 4 >= contentLength)
            break;
        // After a hang-up or the deadline, the bytes still buffered are taken and the loop ends;
        // without a Content-Length this is the normal way out.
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
    // "HTTP/1.1 200 OK" split at spaces has the code at index 1.
    return statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
}

} // namespace

CDoubleProcess::~CDoubleProcess()
{
    stop();
}

bool CDoubleProcess::start(const QString &script, const QStringList &arguments, int timeoutMs)
{
    // An object can be started again: a child still running is ended first, and its ports are
    // forgotten.
    stop();
    m_Ports.clear();
    // Its error output goes with the test's, so a traceback shows there; the
    // standard input stays open as long as the double may run.
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -B keeps Python from writing bytecode files next to the scripts.
    m_Process.start(QStringLiteral("/usr/bin/python3"), QStringList {QStringLiteral("-B"), script} + arguments);
    QDeadlineTimer deadline(timeoutMs);
    // Waits for a whole line, so a port number is not read half. The line is looked for before the
    // state, so one already buffered counts even if the child has ended since.
    while (!m_Process.canReadLine()) {
        if (deadline.hasExpired() || (m_Process.state() == QProcess::NotRunning)) {
            // Composed before stop(), whose waits can change errorString().
            m_LastError = QStringLiteral("the double %1 did not report its port: %2").arg(script, m_Process.errorString());
            stop();
            return false;
        }
        m_Process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // "40001 40002" gives two ports in that order. An empty line splits into one empty word, which
    // is no number and is refused below.
    const QList<QByteArray> words = m_Process.readLine().simplified().split(' ');
    for (const QByteArray &word : words) {
        bool ok = false;
        const uint port = word.toUInt(&ok);
        if (!ok || port == 0 || port > 65535) {
            m_LastError = QStringLiteral("the double %1 printed no port").arg(script);
            m_Ports.clear();
            stop();
            return false;
        }
        m_Ports.append(quint16(port));
    }
    return true;
}

void CDoubleProcess::stop()
{
    // Done before the state check, so the ports also go when the child has ended by itself.
    m_Ports.clear();
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // The end of its standard input is the child's signal to finish.
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(kDoubleProcessStopMs)) {
        m_Process.kill();
        m_Process.waitForFinished(kDoubleProcessStopMs);
    }
}

bool CDoubleProcess::isRunning() const
{
    return m_Process.state() == QProcess::Running;
}

qint64 CDoubleProcess::processId() const
{
    return m_Process.processId();
}

QVariantMap CDoubleProcess::control(const QString &route, const QVariantMap &args, bool *ok, const QString &host,
    quint16 port)
{
    if (ok)
        *ok = false;
    // value(0) gives 0 on an empty list, so the next check catches a double that was not started.
    if (port == 0)
        port = m_Ports.value(0);
    if (port == 0) {
        m_LastError = QStringLiteral("the double is not running");
        return QVariantMap();
    }
    // Only the method differs; `args` is sent as the JSON body either way, as {} when empty.
    const bool read = route == QLatin1String("state") || route == QLatin1String("journal");
    QByteArray body;
    QString error;
    const int status = doubleProcessExchange(host, port, read ? "GET" : "POST", "/_control/" + route.toUtf8(),
        QJsonDocument(QJsonObject::fromVariantMap(args)).toJson(QJsonDocument::Compact), &body, &error);
    // A body that is not a JSON object becomes an empty map; `ok` depends on the status alone.
    const QVariantMap reply = QJsonDocument::fromJson(body).object().toVariantMap();
    // Status 0 means the exchange itself failed and `error` has the reason. For other codes the
    // reply is still returned, so a caller can read the details of a refusal.
    if (status != 200) {
        m_LastError = status == 0
            ? error
            : QStringLiteral("%1: %2 %3").arg(route).arg(status).arg(reply.value(QStringLiteral("error")).toString());
        return reply;
    }
    if (ok)
        *ok = true;
    return reply;
}
