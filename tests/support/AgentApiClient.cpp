/*
 * Drives an HTTP API from a test as if it were synchronous, and collects server-sent events beside
 * it. Calls and file transfers build a request, send it and wait in finish(), which spins a local
 * event loop; startCall() is the exception and returns at once. The event stream stays open in the
 * background: readEvents() cuts its bytes into JSON objects whenever an event loop runs, and
 * waitForEvent() searches what has gathered.
 */
#include "support/AgentApiClient.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

QString CAgentApiReply::describe() const
{
    if (!received)
        return QStringLiteral("no reply");
    // The cut is at 400 bytes, before decoding. The body is filled in last, so a "%1" inside it
    // stays as it is.
    return QStringLiteral("HTTP %1: %2").arg(status).arg(QString::fromUtf8(body.left(400)));
}

CAgentApiClient::CAgentApiClient(const QUrl &base)
    : m_Base(base)
{
}

CAgentApiClient::~CAgentApiClient()
{
    closeEvents();
}

QNetworkRequest CAgentApiClient::request(const QString &path) const
{
    // Paths are relative, so the base needs a trailing slash to keep its last segment: "/v1/" with
    // "api/x" gives "/v1/api/x", while "/v1" gives "/api/x".
    QNetworkRequest request(m_Base.resolved(QUrl(path)));
    // One connection per request: a reply the test gave up on must not
    // hold back the next one.
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, false);
    // Zero turns Qt's own transfer timeout off. The waits here bring their own limits, and the
    // event stream may be silent for long.
    request.setTransferTimeout(0);
    return request;
}

// Takes over the reply and deletes it later, so callers must not use it afterwards. On timeout the
// request is aborted and the result keeps its defaults.
CAgentApiReply CAgentApiClient::finish(QNetworkReply *reply, int timeoutMs)
{
    CAgentApiReply result;
    if (!reply->isFinished()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        loop.exec();
    }
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A status of 0 means no HTTP answer came, as with a refused connection; an error such as
        // 404 still counts as received.
        result.received = result.status != 0;
        result.body = reply->readAll();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(result.body, &error);
        if (error.error == QJsonParseError::NoError)
            result.json = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    } else {
        reply->abort();
    }
    reply->deleteLater();
    return result;
}

CAgentApiReply CAgentApiClient::call(const QString &function, const QJsonObject &parameters, int timeoutMs)
{
    QNetworkRequest post = request(QStringLiteral("api/") + function);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return finish(m_Network.post(post, QJsonDocument(parameters).toJson(QJsonDocument::Compact)), timeoutMs);
}

// Doesn't wait, so a test can act while the call is pending. The caller has to dispose of the
// reply.
QNetworkReply *CAgentApiClient::startCall(const QString &function, const QJsonObject &parameters)
{
    QNetworkRequest post = request(QStringLiteral("api/") + function);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return m_Network.post(post, QJsonDocument(parameters).toJson(QJsonDocument::Compact));
}

namespace {

// Encodes each segment by itself, so slashes still separate while "?" or "#" in a name can't end
// the path. Space 7 with "/a b//c.txt" gives "files/7/a%20b/c.txt".
QString agentApiFilesPath(qint64 spaceId, const QString &path)
{
    QStringList segments;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return QStringLiteral("files/%1/%2").arg(spaceId).arg(segments.join(QLatin1Char('/')));
}

} // namespace

CAgentApiReply CAgentApiClient::getFile(qint64 spaceId, const QString &path, int timeoutMs)
{
    return finish(m_Network.get(request(agentApiFilesPath(spaceId, path))), timeoutMs);
}

CAgentApiReply CAgentApiClient::putFile(qint64 spaceId, const QString &path, const QByteArray &content, int timeoutMs)
{
    QNetworkRequest put = request(agentApiFilesPath(spaceId, path));
    put.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    return finish(m_Network.put(put, content), timeoutMs);
}

bool CAgentApiClient::openEvents(int timeoutMs)
{
    closeEvents();
    QNetworkRequest get = request(QStringLiteral("sse"));
    get.setRawHeader("Accept", "text/event-stream");
    m_EventStream = m_Network.get(get);
    // Slots run only while an event loop does, so events are gathered during the waits of this
    // class too.
    QObject::connect(m_EventStream.data(), &QNetworkReply::readyRead, [this] { readEvents(); });
    // Open once the headers came; the stream itself never ends.
    return spinUntil(
        [this] {
            return !m_EventStream
                || m_EventStream->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                || m_EventStream->isFinished();
        },
        timeoutMs)
        && m_EventStream && !m_EventStream->isFinished()
        && m_EventStream->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

void CAgentApiClient::closeEvents()
{
    // Disconnected first, because abort() emits signals that could call back into readEvents().
    // Events already gathered stay in m_Events, so indexes remain usable after a reopen.
    if (m_EventStream) {
        m_EventStream->disconnect();
        m_EventStream->abort();
        m_EventStream->deleteLater();
    }
    m_EventStream = nullptr;
    m_EventBuffer.clear();
}

void CAgentApiClient::readEvents()
{
    if (!m_EventStream)
        return;
    m_EventBuffer += m_EventStream->readAll();
    // Runs over the whole buffer, so a line ending split between two reads is still joined up.
    m_EventBuffer.replace("\r\n", "\n");
    for (;;) {
        const int end = m_EventBuffer.indexOf("\n\n");
        if (end < 0)
            return;
        const QByteArray record = m_EventBuffer.left(end);
        // An unfinished record stays in the buffer until its blank line arrives.
        m_EventBuffer.remove(0, end + 2);
        QByteArray data;
        for (const QByteArray &line : record.split('\n')) {
            if (line.startsWith("data:"))
                data += line.mid(5).trimmed();
        }
        // A record without data lines, such as a keep-alive comment, parses to no object and is
        // dropped.
        const QJsonDocument document = QJsonDocument::fromJson(data);
        if (document.isObject())
            m_Events.append(document.object());
    }
}

// Returns the index of the first match at or after from, or -1 on timeout; pass the index plus one
// to find the next. The test may see the same event repeatedly, so it should have no side effects.
int CAgentApiClient::waitForEvent(const std::function<bool(const QJsonObject &)> &test, int from, int timeoutMs)
{
    int found = -1;
    spinUntil(
        [&] {
            for (int i = qMax(0, from); i < m_Events.size(); ++i) {
                if (test(m_Events.at(i))) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool CAgentApiClient::spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Checked before the deadline, so a condition that already holds succeeds even with a timeout
    // of 0.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        // Sleeps in slices of at most 100 ms: a 250 ms wait checks after about 100, 200 and 250.
        // The lower bound of 1 keeps the delay positive.
        QTimer::singleShot(int(qBound<qint64>(1, deadline.remainingTime(), 100)), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
