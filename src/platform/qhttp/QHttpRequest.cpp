/*
 * Takes the body of one request from the connection and passes it to whoever reads it. Pieces
 * enter through deliverBody(), which hands them on at once or appends them to m_Unread;
 * flushUnread() empties that list once a reader appears, and finishBody() settles the rest before
 * end(). m_FlushQueued keeps a second flush from being queued while one is pending. New limits and
 * finished flushes call scheduleProcess() so that the connection looks at its state again.
 */
#include "platform/qhttp/QHttpRequest.h"

#include <QMetaMethod>

#include "platform/qhttp/QHttpConnection.h"

namespace qhttp {
namespace server {

QHttpRequest::QHttpRequest(QHttpConnection *connection, const QUrl &url, THttpMethod method,
                           const QByteArray &methodName, const THeaderHash &headers,
                           const TPeer &peer, bool encrypted)
    : CLifeGuard(connection)
    , m_Connection(connection)
    , m_Url(url)
    , m_Method(method)
    , m_MethodName(methodName)
    , m_Headers(headers)
    , m_Peer(peer)
    , m_Encrypted(encrypted)
{
}

QHttpRequest::~QHttpRequest() = default;

void QHttpRequest::collectData(qint64 atMost)
{
    m_Collecting = true;
    m_CollectLimit = atMost < 0 ? -1 : atMost;
    if (!m_Unread.isEmpty() && !m_FlushQueued) {
        m_FlushQueued = true;
        QMetaObject::invokeMethod(this, &QHttpRequest::flushUnread, Qt::QueuedConnection);
    }
    if (m_Connection)
        m_Connection->scheduleProcess();
}

void QHttpRequest::setBodyLimit(qint64 limit)
{
    m_BodyLimit = limit < 0 ? -1 : limit;
    if (m_Connection)
        m_Connection->scheduleProcess();
}

qint64 QHttpRequest::effectiveLimit() const
{
    qint64 limit = m_BodyLimit;
    // A negative limit means none, so plain qMin() would pick it. With a body limit of 1048576 and
    // a collection bound of 4096 the result is 4096; with a body limit of -1 it is 4096 too.
    if (m_Collecting && m_CollectLimit >= 0)
        limit = limit < 0 ? m_CollectLimit : qMin(limit, m_CollectLimit);
    return limit;
}

bool QHttpRequest::isReading() const
{
    static const QMetaMethod dataSignal = QMetaMethod::fromSignal(&QHttpRequest::data);
    return m_Collecting || isSignalConnected(dataSignal);
}

void QHttpRequest::connectNotify(const QMetaMethod &signal)
{
    // Called inside connect(): hand over what was kept in a later turn, not
    // before the caller's connect() has returned.
    if (signal == QMetaMethod::fromSignal(&QHttpRequest::data) && !m_FlushQueued) {
        m_FlushQueued = true;
        QMetaObject::invokeMethod(this, &QHttpRequest::flushUnread, Qt::QueuedConnection);
    }
}

void QHttpRequest::hand(const QByteArray &piece)
{
    // Appended before the signal, so a data() receiver finds this piece in collectedData()
    // already.
    if (m_Collecting)
        m_Collected.append(piece);
    emit data(piece);
}

void QHttpRequest::deliverBody(const QByteArray &piece)
{
    if (m_Stopped || piece.isEmpty())
        return;
    // While older pieces wait, a new one queues behind them even if a reader exists by now;
    // handing it out directly would break the order of data().
    if (!m_Unread.isEmpty() || !isReading()) {
        m_Unread.append(piece);
        m_UnreadSize += piece.size();
        return;
    }
    hand(piece);
}

void QHttpRequest::flushUnread()
{
    m_FlushQueued = false;
    if (m_Stopped || !isReading())
        return;
    // A piece handed out may lead a receiver into anything, even away from
    // this request: take them one by one.
    const QPointer<QHttpRequest> self(this);
    while (self && !m_Stopped && !m_Unread.isEmpty()) {
        const QByteArray piece = m_Unread.takeFirst();
        // Reduced before the hand-over, so code called from a receiver sees a size that matches
        // the list.
        m_UnreadSize -= piece.size();
        hand(piece);
    }
    if (self && m_Connection)
        m_Connection->scheduleProcess();
}

void QHttpRequest::finishBody()
{
    if (m_Stopped || m_Complete)
        return;
    if (isReading()) {
        const QPointer<QHttpRequest> self(this);
        // Flushed directly, since end() must follow the last data(); a flush still queued later
        // finds the list empty.
        flushUnread();
        if (!self || m_Stopped)
            return;
    } else {
        // Nobody reads: what was kept is the body, whole.
        for (const QByteArray &piece : qAsConst(m_Unread))
            m_Collected.append(piece);
        m_Unread.clear();
        m_UnreadSize = 0;
    }
    m_Complete = true;
    emit end();
}

} // namespace server
} // namespace qhttp
