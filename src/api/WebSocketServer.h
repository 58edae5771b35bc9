#pragma once

// CWebSocketServer: the push channel of the web GUI, a web socket server
// ("kmevents") beside the HTTP API on the port of getPort(). Each hub event
// of a fixed set goes to every connected client as one text message
// {"data": ..., "event": ...}; clients only listen. Every send re-checks the
// client's "api" web session, so a lapsed session closes its socket at the
// next event; a handshake without a valid session or from a foreign origin
// is refused with 403 before it completes. Created and owned by CHttpApi,
// which starts it on the address of its own listener; main thread, hub
// signals from task threads arrive queued.

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

class CWebSocketServer : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebSocketServer)

public:
    CWebSocketServer(bool secure, QObject *parent);
    ~CWebSocketServer() override;

    // `http-websocket-port`, or when that is 0 the port of `http-api-port`
    // (the built-in "127.0.0.1:45455" when empty) plus 1.
    static int getPort();
    // Listens on `address` (the HTTP listener's) at `port`.
    bool listen(const QHostAddress &address, quint16 port);
    bool isSecure() const { return m_Secure; }
    quint16 serverPort() const;
    QHostAddress serverAddress() const;
    int clientCount() const { return m_Clients.size(); }

    // The socket's handshake carried the cookie of a valid "api" session;
    // otherwise it is closed (1000, "Invalid/missing session") and deleted.
    bool checkSession(QWebSocket *socket) const;
    // One message to every client whose session is still valid.
    void sendEvent(QString event, QVariant data);

public slots:
    void onNewConnection();
    void onDisconnect();
    void onFileEntryChanged(CDBFile fileEntry);
    void onSpaceModified(quint32 spaceID);
    void onNewActivities(quint32 spaceID);
    void onVersionEntryChanged(CDBVersion version);
    void onGotInvitation(bool newInvitation);
    void onInvitationFailed(quint32 spaceId, QString userNameOrEmail, QString message);
    void onUserModified(quint32 spaceID, quint32 userID);
    void onProfileChanged();
    void onSpaceSettingsChanged();

private slots:
    void onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *authenticator);

private:
    void connectHub(const char *signal, const char *slot);
    // Waits (bounded) for the handshake head of a new connection and hands
    // the socket to the web-socket server only when it passes
    // isHandshakeAllowed(); otherwise answers 403 and closes, so that no
    // handshake completes without a session.
    void screenHandshake(QTcpSocket *socket);
    // Within the caps (16 per peer, 256 in all): counts the socket until it
    // is destroyed. Otherwise drops it.
    bool admit(QTcpSocket *socket);
    // The head's "Host" names the agent, its "Origin" is absent or the
    // page of the API on that host (see CHttpApi::isOwnWebSocketOrigin), and
    // its "Cookie" names a valid "api" session.
    bool isHandshakeAllowed(const QByteArray &head) const;

    const bool m_Secure;
    QWebSocketServer *m_Server;
    // Owns the listening socket; see screenHandshake().
    QTcpServer *m_Listener = nullptr;
    QList<QWebSocket *> m_Clients;
    // Connections being screened or open, in all and per peer (the
    // process's own uid is bounded by the total only).
    int m_OpenCount = 0;
    QHash<QString, int> m_PeerCounts;
};
