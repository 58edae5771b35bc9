/*
 * Builds one reply and passes its bytes to the connection. The first write() or end() freezes the
 * status and headers into headerBlock(), which also decides m_KeepAlive; end() may still withdraw
 * that decision before it calls responseEnded(). Output stops once the response is gone, ended or
 * done, and finish() reports the outcome a single time.
 */
#include "platform/qhttp/QHttpResponse.h"

#include <http_parser.h>

#include "kernel/Logging.h"
#include "platform/qhttp/QHttpConnection.h"

namespace qhttp {
namespace server {

QHttpResponse::QHttpResponse(QHttpConnection *connection, bool headRequest, bool clientKeepAlive,
                             bool http10)
    : CLifeGuard(connection)
    , m_Connection(connection)
    , m_HeadRequest(headRequest)
    , m_ClientKeepAlive(clientKeepAlive)
    , m_Http10(http10)
{
}

QHttpResponse::~QHttpResponse() = default;

QHttpConnection *QHttpResponse::connection() const
{
    return m_Connection.data();
}

void QHttpResponse::setStatusCode(int code)
{
    m_StatusCode = code;
}

void QHttpResponse::addHeader(const QByteArray &name, const QByteArray &value)
{
    const QByteArray key = name.trimmed().toLower();
    if (key.isEmpty())
        return;
    // A name enters the order list once, so a replaced header keeps its first position and is sent
    // once.
    if (!m_Headers.contains(key))
        m_HeaderOrder.append(key);
    m_Headers.insert(key, value);
}

bool QHttpResponse::isFramed() const
{
    // These replies carry no body whatever their headers say, so the client knows where they end.
    if (m_HeadRequest || (m_StatusCode >= 100 && m_StatusCode < 200) || m_StatusCode == 204
        || m_StatusCode == 304)
        return true;
    if (m_Headers.value("transfer-encoding").toLower().contains("chunked"))
        return true;
    bool ok = false;
    // A missing or non-numeric value leaves ok false: "12" frames the reply, "12a" does not.
    m_Headers.value("content-length").trimmed().toLongLong(&ok);
    return ok;
}

QByteArray QHttpResponse::headerBlock()
{
    // Needs a willing client, a reply with a known end and no "close" set by the handler. If the
    // handler set no Connection header, one is added only where the protocol's default differs:
    // HTTP/1.1 stays open unless told otherwise, HTTP/1.0 does not.
    m_KeepAlive = m_ClientKeepAlive && isFramed()
        && m_Headers.value("connection").toLower() != "close";
    if (!m_Headers.contains("connection")) {
        if (!m_KeepAlive)
            addHeader("Connection", "close");
        else if (m_Http10)
            addHeader("Connection", "keep-alive");
    }
    QByteArray reason = http_status_str(http_status(m_StatusCode));
    // http_parser returns a text in angle brackets for codes it does not know.
    if (reason.startsWith('<'))
        reason = "Unknown";
    QByteArray block = "HTTP/1.1 " + QByteArray::number(m_StatusCode) + ' ' + reason + "\r\n";
    for (const QByteArray &name : qAsConst(m_HeaderOrder)) {
        // Line breaks inside a value would start a header of the caller's
        // data's choosing.
        QByteArray value = m_Headers.value(name);
        value.replace('\r', ' ').replace('\n', ' ');
        block += name + ": " + value + "\r\n";
    }
    block += "\r\n";
    return block;
}

void QHttpResponse::dropWrite()
{
    if (m_DropLogged)
        return;
    m_DropLogged = true;
    KM_INFO << "Dropped HTTP reply, the client has gone. Status:" << m_StatusCode;
}

void QHttpResponse::write(const QByteArray &data)
{
    if (isGone()) {
        dropWrite();
        return;
    }
    if (m_Ended || m_Done || !m_Connection || m_Connection->m_Closing)
        return;
    QByteArray bytes;
    const bool first = !m_HeadersSent;
    if (first) {
        // Set before anything is emitted, so a write() from a headersWritten() receiver does not
        // send the headers again.
        m_HeadersSent = true;
        bytes = headerBlock();
    }
    // A reply to HEAD sends its headers but drops the data, and a later write() then has nothing
    // to send.
    if (!m_HeadRequest) {
        bytes += data;
        m_BodyWritten += data.size();
    }
    if (!bytes.isEmpty())
        m_Connection->writeRaw(bytes);
    if (first)
        emit headersWritten();
}

void QHttpResponse::end(const QByteArray &data)
{
    if (isGone()) {
        dropWrite();
        return;
    }
    if (m_Ended || m_Done)
        return;
    // Must come before m_Ended is set, because write() ignores calls after that. Even with empty
    // data it sends headers that are still due.
    write(data);
    m_Ended = true;
    // A body shorter or longer than its declared length would leave the
    // client out of step: such a connection is not reused.
    bool ok = false;
    const qint64 declared = m_Headers.value("content-length").trimmed().toLongLong(&ok);
    // With a declared length of 10 and 7 bytes written, the client would take the first 3 bytes of
    // the next reply as body.
    if (ok && !m_HeadRequest && declared != m_BodyWritten)
        m_KeepAlive = false;
    if (m_Connection)
        m_Connection->responseEnded();
}

void QHttpResponse::finish(bool flushed)
{
    if (m_Done)
        return;
    m_Done = true;
    emit done(flushed);
}

} // namespace server
} // namespace qhttp
