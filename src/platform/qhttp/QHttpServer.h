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
// handshake within `handshakeTimeoutMs`; otherwise it is closed. At most
// `maxConnections` connections are open; a further one is closed at once.
//
// Construct without parent on the thread that runs the event loop (the main
// thread); everything of the kit runs there.

#include <QHostAddress>
#include <QObject>
#include <QString>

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

signals:
    void newRequest(QHttpRequest *request, QHttpResponse *response);

private:
    friend class QHttpTcpListener;

    void incomingTcp(qintptr descriptor);
    void incomingLocal();
    bool acceptMore();
    void adopt(QHttpConnection *connection);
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
    // A refused burst is logged once.
    bool m_RefusingLogged = false;
};

} // namespace server
} // namespace qhttp
