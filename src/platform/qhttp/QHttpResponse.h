#pragma once

// The reply to one request of the HTTP server kit, handed to the handlers
// together with its QHttpRequest.
//
// Headers are kept with lower-case names, one value per name (a second
// addHeader() for a name replaces the first), and go out with the first
// write() or end(), after the status line (status 200 unless set). The kit
// adds no framing of its own: a caller that sets "Transfer-Encoding: chunked"
// writes the chunks itself. A reply with a Content-Length or chunked encoding
// keeps the connection for the next request; one with neither ends where the
// connection closes (long-lived replies such as event streams work so).
//
// done(true) follows end() once everything was handed to the operating
// system; done(false) reports a connection that was lost or refused first,
// after the request and the response were marked gone. What is written to a
// gone response is dropped (one log line). The object is destroyed with its
// connection at the latest (QObject's destroyed()), unless a handler holds
// it (CLifeGuard::Hold): then once the last hold ends. Main thread.

#include <QByteArray>
#include <QList>
#include <QPointer>

#include "misc/LifeGuard.h"
#include "platform/qhttp/QHttpTypes.h"

namespace qhttp {
namespace server {

class QHttpConnection;

class QHttpResponse : public CLifeGuard
{
    Q_OBJECT

public:
    ~QHttpResponse() override;
    Q_DISABLE_COPY(QHttpResponse)

    void setStatusCode(int code);
    int statusCode() const { return m_StatusCode; }
    void addHeader(const QByteArray &name, const QByteArray &value);
    const THeaderHash &headers() const { return m_Headers; }

    // Sends the headers first if they have not gone out yet.
    void write(const QByteArray &data);
    // Writes `data` (headers first if needed) and finishes the reply.
    void end(const QByteArray &data = QByteArray());

    bool headersSent() const { return m_HeadersSent; }
    bool isEnded() const { return m_Ended; }

    // The connection beneath, for back-pressure (bytes waiting to be written,
    // state, abort); null once it is gone.
    QHttpConnection *connection() const;

signals:
    void done(bool flushed);
    // The status line and headers went out (the first write).
    void headersWritten();

private:
    friend class QHttpConnection;

    QHttpResponse(QHttpConnection *connection, bool headRequest, bool clientKeepAlive,
                  bool http10);

    QByteArray headerBlock();
    // The reply's length is known to the client (so the connection may stay).
    bool isFramed() const;
    void finish(bool flushed);
    // A write after the client left, logged once.
    void dropWrite();

    QPointer<QHttpConnection> m_Connection;
    const bool m_HeadRequest;
    const bool m_ClientKeepAlive;
    const bool m_Http10;
    int m_StatusCode = 200;
    THeaderHash m_Headers;
    QList<QByteArray> m_HeaderOrder;
    bool m_HeadersSent = false;
    bool m_Ended = false;
    bool m_Done = false;
    bool m_DropLogged = false;
    // Decided when the headers go out.
    bool m_KeepAlive = false;
    qint64 m_BodyWritten = 0;
};

} // namespace server
} // namespace qhttp
