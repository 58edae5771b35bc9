#pragma once

// One request as the HTTP server kit hands it to its handlers with the
// signal QHttpServer::newRequest, once the request line and headers are
// parsed and before any of the body.
//
// The body arrives through the signal data() piece by piece and end() once it
// is complete; collectData() keeps it whole in collectedData() instead (or as
// well). Body bytes that arrive while nobody reads (no data() receiver, no
// collection) are kept, up to a bound, and handed to the first data()
// receiver in a later turn of the event loop; while that bound is reached the
// connection stops reading. If the body completes with nobody reading, what
// was kept becomes collectedData() and end() is emitted.
//
// Every request has a body limit, 1 MiB unless setBodyLimit() changes it. A
// declared Content-Length above the limit is refused when the newRequest
// handlers have returned, before any body byte is read; a body that passes it
// while streaming is cut off there. Either way the connection answers 413
// (if no reply headers went out yet) and closes, the response reports
// done(false), and end() is not emitted.
//
// Owned by its connection; valid until its response reports done, or for as
// long as a handler holds it (CLifeGuard::Hold) after that. A client that
// leaves marks the request and its response gone (isGone(), gone()) before
// the response reports done(false). Main thread.

#include <QByteArray>
#include <QByteArrayList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "misc/LifeGuard.h"
#include "platform/qhttp/QHttpPeer.h"
#include "platform/qhttp/QHttpTypes.h"

namespace qhttp {
namespace server {

class QHttpConnection;

class QHttpRequest : public CLifeGuard
{
    Q_OBJECT

public:
    ~QHttpRequest() override;
    Q_DISABLE_COPY(QHttpRequest)

    // The request target as a URL (path and query for the usual origin form).
    const QUrl &url() const { return m_Url; }
    THttpMethod method() const { return m_Method; }
    // "GET", "PUT", ...
    QString methodString() const { return QString::fromLatin1(m_MethodName); }
    // Lower-case names; a repeated header keeps its last value.
    const THeaderHash &headers() const { return m_Headers; }
    // The peer's address as text; empty for a local socket.
    QString remoteAddress() const { return m_Peer.address; }
    // Who sent it (see TPeer).
    const TPeer &peer() const { return m_Peer; }
    bool isEncrypted() const { return m_Encrypted; }

    // Keeps the body in collectedData(). `atMost` bytes at most (-1: only
    // the body limit bounds it); a longer body is refused like one over the
    // body limit.
    void collectData(qint64 atMost = -1);
    const QByteArray &collectedData() const { return m_Collected; }

    // Bytes of body accepted for this request; -1 for no limit.
    void setBodyLimit(qint64 limit);
    qint64 bodyLimit() const { return m_BodyLimit; }

    // True once end() was emitted.
    bool isBodyComplete() const { return m_Complete; }

    static constexpr qint64 kDefaultBodyLimit = 1024 * 1024;

signals:
    // A piece of the body, in order.
    void data(QByteArray data);
    // The body is complete; emitted once, after the last data().
    void end();

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    friend class QHttpConnection;

    QHttpRequest(QHttpConnection *connection, const QUrl &url, THttpMethod method,
                 const QByteArray &methodName, const THeaderHash &headers,
                 const TPeer &peer, bool encrypted);

    bool isReading() const;
    // The limit the connection enforces: the body limit and the collection
    // bound, whichever is smaller (-1: none).
    qint64 effectiveLimit() const;
    qint64 unreadSize() const { return m_UnreadSize; }
    void deliverBody(const QByteArray &piece);
    void finishBody();
    void flushUnread();
    void hand(const QByteArray &piece);

    QPointer<QHttpConnection> m_Connection;
    const QUrl m_Url;
    const THttpMethod m_Method;
    const QByteArray m_MethodName;
    const THeaderHash m_Headers;
    const TPeer m_Peer;
    const bool m_Encrypted;

    qint64 m_BodyLimit = kDefaultBodyLimit;
    bool m_Collecting = false;
    qint64 m_CollectLimit = -1;
    QByteArray m_Collected;
    // Body kept while nobody reads it.
    QByteArrayList m_Unread;
    qint64 m_UnreadSize = 0;
    bool m_FlushQueued = false;
    bool m_Complete = false;
    // No more body or end() after a refusal.
    bool m_Stopped = false;
};

} // namespace server
} // namespace qhttp
