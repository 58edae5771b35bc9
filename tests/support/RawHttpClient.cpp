/*
 * Sends raw bytes over one TCP or local socket and cuts the incoming stream into replies. m_Device
 * points to whichever socket was connected, and one of the connect calls must come before send().
 * pull() moves arrived bytes into m_Buffer, and parseReply() removes one reply from its front once
 * it is complete, leaving bytes of the next reply for the following call. The waits repeat these
 * steps while the event loop runs.
 */
#include "support/RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTcpSocket>
#include <QtTest>

#include "platform/qhttp/QHttpServer.h"

CRawHttpClient::CRawHttpClient() = default;

// One of the two is null, which delete accepts; m_Device is only an alias and is not deleted.
CRawHttpClient::~CRawHttpClient()
{
    delete m_Tcp;
    delete m_Local;
}

bool CRawHttpClient::connectTcp(quint16 port, int receiveBufferBytes)
{
    m_Tcp = new QTcpSocket;
    m_Device = m_Tcp;
    if (receiveBufferBytes <= 0) {
        // A server that closes at once may do so before this looks again.
        QObject::connect(m_Tcp, &QTcpSocket::connected, [this] { m_Connected = true; });
        m_Tcp->connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([this] { return m_Connected; }, kWaitMs);
    }
    // The buffer size must be set before the connection exists to bound the
    // window the client offers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This connect blocks, yet a server in the same thread is no obstacle: the kernel completes
    // the handshake for a listening socket before the server accepts it.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return false;
    }
    // From here the QTcpSocket owns the descriptor and closes it.
    return m_Tcp->setSocketDescriptor(fd);
}

bool CRawHttpClient::connectLocal(const QString &name)
{
    m_Local = new QLocalSocket;
    m_Device = m_Local;
    QObject::connect(m_Local, &QLocalSocket::connected, [this] { m_Connected = true; });
    m_Local->connectToServer(name);
    return QTest::qWaitFor([this] { return m_Connected; }, kWaitMs);
}

void CRawHttpClient::send(const QByteArray &bytes)
{
    m_Device->write(bytes);
}

void CRawHttpClient::pull()
{
    // With reading off, the bytes stay in the socket, so the waits see no progress and the server
    // can run into a full window.
    if (!m_Reading || !m_Device)
        return;
    const QByteArray bytes = m_Device->readAll();
    // Counts everything taken from the socket and is not lowered when parseReply() removes a reply
    // from the buffer.
    m_ReceivedCount += bytes.size();
    m_Buffer += bytes;
}

void CRawHttpClient::setReading(bool reading)
{
    // Zero means no limit in Qt, while a limit of one byte makes the socket stop almost at once.
    m_Reading = reading;
    // A full read buffer stops the socket reading from the kernel.
    if (m_Tcp)
        m_Tcp->setReadBufferSize(reading ? 0 : 1);
    if (m_Local)
        m_Local->setReadBufferSize(reading ? 0 : 1);
}

bool CRawHttpClient::isClosed()
{
    // Unread bytes would keep the connection from counting as closed, so they are moved to the
    // buffer first. With reading off they stay, and the answer stays false while there are such
    // bytes.
    pull();
    if (m_Tcp)
        return m_Tcp->state() == QAbstractSocket::UnconnectedState && m_Tcp->bytesAvailable() == 0;
    return m_Local->state() == QLocalSocket::UnconnectedState && m_Local->bytesAvailable() == 0;
}

bool CRawHttpClient::waitForClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return isClosed(); }, timeoutMs);
}

bool CRawHttpClient::waitForReceived(qint64 count, int timeoutMs)
{
    return QTest::qWaitFor(
        [this, count] {
            pull();
            return m_ReceivedCount >= count;
        },
        timeoutMs);
}

void CRawHttpClient::abort()
{
    if (m_Tcp)
        m_Tcp->abort();
    if (m_Local)
        m_Local->abort();
}

bool CRawHttpClient::readReply(CRawHttpReply *reply, int timeoutMs)
{
    return QTest::qWaitFor(
        [this, reply] {
            pull();
            return parseReply(reply);
        },
        timeoutMs);
}

// Starts again from the front of the buffer on each call and changes neither the buffer nor *reply
// until a whole reply is there, so readReply() can simply retry after more bytes.
bool CRawHttpClient::parseReply(CRawHttpReply *reply)
{
    const int headEnd = m_Buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = m_Buffer.left(headEnd).split('\n');
    CRawHttpReply parsed;
    parsed.statusLine = lines.value(0).trimmed();
    // "HTTP/1.1 200 OK" gives 200; a line without a second word gives 0.
    parsed.status = parsed.statusLine.split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        // A repeated header keeps only its last value, as insert() replaces the earlier one.
        if (colon > 0)
            parsed.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                  lines.at(i).mid(colon + 1).trimmed());
    }
    const int bodyStart = headEnd + 4;
    int consumed = bodyStart;
    if ((parsed.status >= 100 && parsed.status < 200) || parsed.status == 204
        || parsed.status == 304) {
        // No body.
    } else if (parsed.headers.value("transfer-encoding").toLower().contains("chunked")) {
        // For "5\r\nhello\r\n0\r\n\r\n" counted from 0, the first size line ends at 1, the data
        // starts at 3 and the next chunk at 10. The zero chunk takes the same step to 15, so its
        // closing blank line is consumed as well.
        int at = bodyStart;
        for (;;) {
            const int lineEnd = m_Buffer.indexOf("\r\n", at);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const int size = m_Buffer.mid(at, lineEnd - at).split(';').value(0).trimmed().toInt(&ok, 16);
            if (!ok)
                return false;
            if (m_Buffer.size() < lineEnd + 2 + size + 2)
                return false;
            parsed.body += m_Buffer.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
            if (size == 0)
                break;
        }
        consumed = at;
    } else if (parsed.headers.contains("content-length")) {
        const int length = parsed.headers.value("content-length").toInt();
        if (m_Buffer.size() < bodyStart + length)
            return false;
        parsed.body = m_Buffer.mid(bodyStart, length);
        consumed = bodyStart + length;
    } else {
        // Delimited by the end of the connection.
        const bool closed = m_Tcp ? m_Tcp->state() == QAbstractSocket::UnconnectedState
                                  : m_Local->state() == QLocalSocket::UnconnectedState;
        // The body is whole only when the peer has closed and the socket holds nothing more;
        // before that, its length is unknown.
        if (!closed || m_Device->bytesAvailable() > 0)
            return false;
        parsed.body = m_Buffer.mid(bodyStart);
        consumed = m_Buffer.size();
    }
    m_Buffer.remove(0, consumed);
    *reply = parsed;
    return true;
}

CHttpFakeRemoteAddress::CHttpFakeRemoteAddress(qhttp::server::QHttpServer *server,
                                               const QString &address)
    : m_Server(server)
{
    m_Server->setRemoteAddressForTesting(address);
}

// The server is used here again, so it must outlive this object.
CHttpFakeRemoteAddress::~CHttpFakeRemoteAddress()
{
    m_Server->setRemoteAddressForTesting(QString());
}
