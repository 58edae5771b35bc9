/*
 * Accepts HTTP clients on a TCP port, a local socket or both, and turns each into a
 * QHttpConnection. Both paths run alike: find out the peer, ask acceptMore(), build the
 * connection, then adopt() it. adopt() raises the counters that acceptMore() compares with the
 * limits, and lowers them when the connection closes or is destroyed. Both listeners share one
 * handler, the limits and the timeouts.
 */
#include "platform/qhttp/QHttpServer.h"

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include "kernel/Logging.h"
#include "platform/qhttp/QHttpConnection.h"

namespace qhttp {
namespace server {

// Qt 5 has no TLS server: every accepted descriptor becomes a QSslSocket,
// encrypted or not as the server is configured.
class QHttpTcpListener : public QTcpServer
{
public:
    explicit QHttpTcpListener(QHttpServer *server)
        : QTcpServer(server)
        , m_Server(server)
    {
    }

protected:
    // Replaces QTcpServer's own step, which would build a QTcpSocket and queue it as pending; here
    // the bare descriptor goes straight to the server.
    void incomingConnection(qintptr descriptor) override { m_Server->incomingTcp(descriptor); }

private:
    QHttpServer *m_Server;
};

namespace {

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; it is
// reported in its IPv4 form.
QString qhttpServerAddressText(const QHostAddress &address)
{
    // The flag is needed because the number alone cannot tell failure from the address that is all
    // zeros.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    return address.toString();
}

} // namespace

QHttpServer::QHttpServer(int headerTimeoutMs, int idleTimeoutMs, int handshakeTimeoutMs,
                         int maxConnections)
    : QObject(nullptr)
    , m_HeaderTimeoutMs(headerTimeoutMs)
    , m_IdleTimeoutMs(idleTimeoutMs)
    , m_HandshakeTimeoutMs(handshakeTimeoutMs)
    , m_MaxConnections(maxConnections)
{
}

QHttpServer::~QHttpServer()
{
    // Listeners go first, so nothing new arrives while the connections are deleted. Those are
    // deleted here and not left to QObject's destructor, which runs after this class's members are
    // gone: the release functors from adopt() still use the counters.
    stopListening();
    const QList<QHttpConnection *> connections =
        findChildren<QHttpConnection *>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(connections);
}

void QHttpServer::connectHandler(const TServerHandler &handler)
{
    // There is one handler for both listeners, so a second listen() replaces the handler of the
    // first instead of adding to it. An empty handler just removes the old one.
    disconnect(m_HandlerConnection);
    m_HandlerConnection = QMetaObject::Connection();
    if (handler)
        m_HandlerConnection = connect(this, &QHttpServer::newRequest, this, handler);
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, const TServerHandler &handler)
{
    // The earlier listener goes before the new one binds, so the same port can be taken again. If
    // listen() then fails, the server has no TCP listener, but the former handler stays connected.
    delete m_Tcp;
    m_Tcp = new QHttpTcpListener(this);
    if (!m_Tcp->listen(address, port)) {
        KM_ERROR << "Failed to listen for HTTP. Address:" << address.toString() << "Port:" << port
                 << "Reason:" << m_Tcp->errorString();
        delete m_Tcp;
        m_Tcp = nullptr;
        return false;
    }
    connectHandler(handler);
    return true;
}

bool QHttpServer::listen(const QString &localName, const TServerHandler &handler)
{
    delete m_Local;
    m_Local = new QLocalServer(this);
    // Limits access to the socket to the user this process runs as. It has to be set before
    // listen(), which creates the socket.
    m_Local->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_Local->listen(localName)) {
        KM_ERROR << "Failed to listen for HTTP. Name:" << localName
                 << "Reason:" << m_Local->errorString();
        delete m_Local;
        m_Local = nullptr;
        return false;
    }
    connect(m_Local, &QLocalServer::newConnection, this, &QHttpServer::incomingLocal);
    connectHandler(handler);
    return true;
}

bool QHttpServer::isListening() const
{
    return (m_Tcp && m_Tcp->isListening()) || (m_Local && m_Local->isListening());
}

void QHttpServer::stopListening()
{
    // Ends only the accepting; connections already adopted live on and stay counted.
    delete m_Tcp;
    m_Tcp = nullptr;
    delete m_Local;
    m_Local = nullptr;
}

quint16 QHttpServer::serverPort() const
{
    return m_Tcp ? m_Tcp->serverPort() : 0;
}

QHostAddress QHttpServer::serverAddress() const
{
    return m_Tcp ? m_Tcp->serverAddress() : QHostAddress();
}

QString QHttpServer::serverName() const
{
    return m_Local ? m_Local->fullServerName() : QString();
}

bool QHttpServer::acceptMore(const TPeer &peer)
{
    // The total limit comes first and holds for every peer, this process's own uid included; only
    // the per-peer limit below exempts that uid. The log flag is cleared in adopt() when the count
    // falls below the limit again.
    if (m_ConnectionCount >= m_MaxConnections) {
        if (!m_RefusingLogged) {
            m_RefusingLogged = true;
            KM_WARNING << "Refused HTTP connections, too many open. Limit:" << m_MaxConnections;
        }
        return false;
    }
    if (m_MaxPerPeer <= 0 || peer.isOwnUid())
        return true;
    const QString key = peer.key();
    // A peer without an entry counts as 0. With a limit of 2, counts 0 and 1 pass and the third
    // connection is refused.
    if (m_PeerCounts.value(key) < m_MaxPerPeer)
        return true;
    // Once per burst of one peer.
    if (!m_PeersRefusedLogged.contains(key)) {
        m_PeersRefusedLogged.insert(key);
        KM_WARNING << "Refused HTTP connections of one peer, too many open. Peer:" << key
                   << "Limit:" << m_MaxPerPeer;
    }
    return false;
}

void QHttpServer::adopt(QHttpConnection *connection, const TPeer &peer)
{
    ++m_ConnectionCount;
    // Decided once and captured with the key, so the release takes back exactly what was added
    // here, even if m_MaxPerPeer changes while the connection is open.
    const bool counted = m_MaxPerPeer > 0 && !peer.isOwnUid();
    const QString key = counted ? peer.key() : QString();
    if (counted)
        ++m_PeerCounts[key];
    // Counted until the client has gone, even while the object itself waits
    // for a handler's frame to return.
    const auto released = std::make_shared<bool>(false);
    const auto release = [this, key, counted, released] {
        if (*released)
            return;
        *released = true;
        --m_ConnectionCount;
        if (m_ConnectionCount < m_MaxConnections)
            m_RefusingLogged = false;
        if (!counted)
            return;
        auto it = m_PeerCounts.find(key);
        // The entry goes at zero, so the table holds only peers with open connections and does not
        // grow with each peer ever seen.
        if (it != m_PeerCounts.end() && --it.value() <= 0)
            m_PeerCounts.erase(it);
        m_PeersRefusedLogged.remove(key);
    };
    // Connected before start(), so a connection that closes during start() is still taken off the
    // counters.
    connect(connection, &QHttpConnection::closed, this, release);
    connect(connection, &QObject::destroyed, this, release);
    connection->start();
}

void QHttpServer::incomingTcp(qintptr descriptor)
{
    TPeer peer;
    // A configured fake address replaces the lookup entirely: the uid stays -1, and the peer is
    // known by that text alone.
    if (m_FakeRemoteAddress.isEmpty()) {
        sockaddr_storage remote {};
        socklen_t size = sizeof(remote);
        QHostAddress address;
        if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&remote), &size) == 0)
            address.setAddress(reinterpret_cast<const sockaddr *>(&remote));
        peer = TPeer::ofTcp(descriptor, qhttpServerAddressText(address));
    } else {
        peer.address = m_FakeRemoteAddress;
    }
    // Checked while there is only a bare descriptor, so a refused client costs no socket object or
    // TLS setup, and closing the descriptor is enough.
    if (!acceptMore(peer)) {
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        KM_ERROR << "Failed to take HTTP connection. Reason:" << socket->errorString();
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Read for each accepted client, so a changed configuration affects new connections, not those
    // already open.
    const bool encrypt = m_SslConfig.hasKeyAndCertificate();
    if (encrypt) {
        QSslConfiguration configuration = socket->sslConfiguration();
        configuration.setPrivateKey(m_SslConfig.key);
        configuration.setLocalCertificate(m_SslConfig.certificate);
        // Setting a chain replaces the single certificate set above, so the server's own
        // certificate is listed again, in first place, followed by the intermediates.
        if (!m_SslConfig.localCertificateChain.isEmpty())
            configuration.setLocalCertificateChain(QList<QSslCertificate>()
                                                   << m_SslConfig.certificate
                                                   << m_SslConfig.localCertificateChain);
        if (!m_SslConfig.caCertificates.isEmpty())
            configuration.setCaCertificates(m_SslConfig.caCertificates);
        // Clients are not asked for certificates: who they are is settled
        // by the API's own login.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
    }
    const QHttpConnection::Waits waits {m_HeaderTimeoutMs, m_IdleTimeoutMs, m_HandshakeTimeoutMs,
                                        m_MinBodyRate};
    adopt(new QHttpConnection(this, socket, encrypt, waits, peer), peer);
}

void QHttpServer::incomingLocal()
{
    // One signal may stand for several waiting clients, so the queue is drained. m_Local is tested
    // each round because stopListening() sets it to null.
    while (m_Local && m_Local->hasPendingConnections()) {
        QLocalSocket *socket = m_Local->nextPendingConnection();
        if (!socket)
            break;
        TPeer peer;
        if (m_FakeRemoteAddress.isEmpty())
            peer = TPeer::ofLocal(socket->socketDescriptor());
        else
            peer.address = m_FakeRemoteAddress;
        // Unlike on the TCP path, a socket object exists already, so refusal aborts it and leaves
        // its deletion to the event loop; the loop then goes on with the next client.
        if (!acceptMore(peer)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QHttpConnection::Waits waits {m_HeaderTimeoutMs, m_IdleTimeoutMs,
                                            m_HandshakeTimeoutMs, m_MinBodyRate};
        adopt(new QHttpConnection(this, socket, waits, peer), peer);
    }
}

} // namespace server
} // namespace qhttp
