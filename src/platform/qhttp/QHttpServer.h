#pragma once

// The HTTP server kit's listener: accepts connections on TCP (plain, or TLS
// when a key and certificate are configured) or on a local socket and
// announces every request with newRequest() once its request line and
// headers are parsed. Request and response stay valid until the response
// reports done.
//
// Bounded waits (constructor arguments, so that tests shorten them): a
// connection must complete each header block within `headerTimeoutMs`, may
// stay idle between requests for `idleTimeoutMs`, and must finish its TLS
// handshake within `handshakeTimeoutMs`; otherwise it is closed. The whole
// request, head and body, must arrive within `headerTimeoutMs` too, or for a
// larger body at minBodyRate() bytes per second on average. At most
// `maxConnections` connections are open, and at most
// maxConnectionsPerPeer() of one peer (see TPeer); a further one is closed
// at once.
//
// Construct without parent on the thread that runs the event loop (the main
// thread); everything of the kit runs there.

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

#include "platform/qhttp/QHttpPeer.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpSsl.h"
#include "platform/qhttp/QHttpTypes.h"

class QLocalServer;
class QTcpServer;

namespace qhttp {
namespace server {

class QHttpConnection;

class QHttpServer : public QObject
{
    Q_OBJECT

public:
    explicit QHttpServer(int headerTimeoutMs = 30 * 1000, int idleTimeoutMs = 60 * 1000,
                         int handshakeTimeoutMs = 30 * 1000, int maxConnections = 256);
    ~QHttpServer() override;
    Q_DISABLE_COPY(QHttpServer)

    // TCP on `address` and `port` (0: any free port). `handler`, if set, is
    // called for every request besides the newRequest signal.
    bool listen(const QHostAddress &address, quint16 port,
                const TServerHandler &handler = TServerHandler());
    // A local socket reachable by this user only.
    bool listen(const QString &localName, const TServerHandler &handler = TServerHandler());
    bool isListening() const;
    void stopListening();

    quint16 serverPort() const;
    QHostAddress serverAddress() const;
    // The full path of the local socket.
    QString serverName() const;

    // Used for connections accepted afterwards: TLS when both the key and
    // the certificate are set.
    void setSslConfig(const ssl::Config &config) { m_SslConfig = config; }
    const ssl::Config &sslConfig() const { return m_SslConfig; }

    // Connections accepted afterwards report this remote address instead of
    // their own, so that tests can play a remote client over loopback.
    void setRemoteAddressForTesting(const QString &address) { m_FakeRemoteAddress = address; }

    int connectionCount() const { return m_ConnectionCount; }

    // Connections of one peer open at once (default 32; 0: no cap). The
    // process's own uid is bounded by the global cap only: it can read the
    // agent's files anyway, and its browser and tools must not be refused.
    void setMaxConnectionsPerPeer(int count) { m_MaxPerPeer = count; }
    int maxConnectionsPerPeer() const { return m_MaxPerPeer; }
    // Bytes per second a request body must average once the header wait
    // has passed (default 1024; 0: none). For connections accepted later.
    void setMinBodyRate(int bytesPerSecond) { m_MinBodyRate = bytesPerSecond; }
    int minBodyRate() const { return m_MinBodyRate; }
    int connectionCountOf(const QString &peerKey) const { return m_PeerCounts.value(peerKey); }

signals:
    void newRequest(QHttpRequest *request, QHttpResponse *response);

private:
    friend class QHttpTcpListener;

    void incomingTcp(qintptr descriptor);
    void incomingLocal();
    bool acceptMore(const TPeer &peer);
    void adopt(QHttpConnection *connection, const TPeer &peer);
    void connectHandler(const TServerHandler &handler);

    const int m_HeaderTimeoutMs;
    const int m_IdleTimeoutMs;
    const int m_HandshakeTimeoutMs;
    const int m_MaxConnections;
    QTcpServer *m_Tcp = nullptr;
    QLocalServer *m_Local = nullptr;
    ssl::Config m_SslConfig;
    QString m_FakeRemoteAddress;
    QMetaObject::Connection m_HandlerConnection;
    int m_ConnectionCount = 0;
    int m_MaxPerPeer = 32;
    int m_MinBodyRate = 1024;
    QHash<QString, int> m_PeerCounts;
    QSet<QString> m_PeersRefusedLogged;
    // A refused burst is logged once.
    bool m_RefusingLogged = false;
};

} // namespace server
} // namespace qhttp
