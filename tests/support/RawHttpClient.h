#pragma once

// A byte-level HTTP client for tests of the HTTP server kit and of the
// responses built on it: it sends exactly the bytes a test gives, over
// loopback TCP or a local socket, and reads the raw replies back. The server
// runs in the same thread, so every wait spins the event loop (with a
// generous deadline as a safety net only).

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>

class QIODevice;
class QLocalSocket;
class QTcpSocket;

namespace qhttp {
namespace server {
class QHttpServer;
}
} // namespace qhttp

struct CRawHttpReply
{
    int status = 0;
    QByteArray statusLine;
    // Lower-case names.
    QHash<QByteArray, QByteArray> headers;
    // Chunked bodies decoded.
    QByteArray body;
};

class CRawHttpClient
{
public:
    static constexpr int kWaitMs = 60 * 1000;

    CRawHttpClient();
    ~CRawHttpClient();
    Q_DISABLE_COPY(CRawHttpClient)

    // `receiveBufferBytes` > 0 shrinks the kernel's receive buffer before
    // connecting, so that a client that does not read soon holds the
    // server back.
    bool connectTcp(quint16 port, int receiveBufferBytes = 0);
    bool connectLocal(const QString &name);

    void send(const QByteArray &bytes);
    // Reads one whole reply (an interim 1xx reply counts as one). A reply
    // with neither length nor chunking ends where the server closes.
    bool readReply(CRawHttpReply *reply, int timeoutMs = kWaitMs);
    // True once the server closed the connection (end of input seen).
    bool waitForClosed(int timeoutMs = kWaitMs);
    bool isClosed();
    // Waits until at least `count` bytes arrived in total.
    bool waitForReceived(qint64 count, int timeoutMs = kWaitMs);
    qint64 receivedCount() const { return m_ReceivedCount; }
    QByteArray buffered() const { return m_Buffer; }
    // While false the client reads nothing from its socket.
    void setReading(bool reading);
    void abort();

private:
    void pull();
    // Parses one reply off the buffer; false while it is incomplete.
    bool parseReply(CRawHttpReply *reply);

    QTcpSocket *m_Tcp = nullptr;
    QLocalSocket *m_Local = nullptr;
    QIODevice *m_Device = nullptr;
    QByteArray m_Buffer;
    qint64 m_ReceivedCount = 0;
    bool m_Reading = true;
    bool m_Connected = false;
};

// Makes the server report `address` as the remote address of the
// connections it accepts from now on, and undoes it when it goes.
class CHttpFakeRemoteAddress
{
public:
    CHttpFakeRemoteAddress(qhttp::server::QHttpServer *server, const QString &address);
    ~CHttpFakeRemoteAddress();
    Q_DISABLE_COPY(CHttpFakeRemoteAddress)

private:
    qhttp::server::QHttpServer *m_Server;
};
