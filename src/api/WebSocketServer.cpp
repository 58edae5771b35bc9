/*
 * Pushes the program's change events to connected clients as JSON text messages. The listener
 * accepts a connection and does its TLS, admit() applies the caps, and screenHandshake() looks at
 * the request head before QWebSocketServer may complete the handshake. onNewConnection() then adds
 * the socket to m_Clients. Signals of the switch board arrive in the event slots, which build the
 * data and hand it to sendEvent(). The session is tested at the handshake, at the connection and
 * again before each message, so a socket whose session has ended is closed at the next event. The
 * client list and the counters have no lock and rely on running in this object's thread.
 */
#include "api/WebSocketServer.h"

#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "api/FileView.h"
#include "api/HttpApi.h"
#include "api/VariantConverter.h"
#include "api/VersionView.h"
#include "api/WebSessions.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpPeer.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qhttp/QHttpSsl.h"
#include "platform/qtjson/QtJson.h"

namespace {

// Where the HTTP API listens when `http-api-port` is empty.
const char kWebSocketDefaultApiAddress[] = "127.0.0.1:45455";

// A handshake head longer than this is no browser's.
constexpr qint64 kWebSocketMaxHandshakeHead = 16 * 1024;
// A client that has not sent its whole handshake head by then is dropped.
constexpr int kWebSocketHandshakeWaitMs = 10000;

// Web sockets open at once, per peer and in total; clients only listen, so
// more are no browser's.
constexpr int kWebSocketMaxPerPeer = 16;
// This cap binds every connection; the one per peer leaves out those marked as the own user's, see
// admit().
constexpr int kWebSocketMaxTotal = 256;
// Clients only listen: what they send is a few bytes at most.
constexpr quint64 kWebSocketMaxIncomingBytes = 4 * 1024;
// Names of dynamic properties through which the listener passes what it learned at the accept to
// admit().
const char kWebSocketPeerProperty[] = "kmPeer";
const char kWebSocketOwnUidProperty[] = "kmOwnUid";

// Accepts the connections; over TLS each socket starts its server
// handshake at once, so that the handshake head is read decrypted.
class WebSocketListener : public QTcpServer
{
public:
    WebSocketListener(bool secure, const QSslConfiguration &tls, QObject *parent)
        : QTcpServer(parent)
        , m_Secure(secure)
        , m_Tls(tls)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // QSslSocket is a QTcpSocket, so the steps after this serve both kinds.
        QTcpSocket *socket = m_Secure ? new QSslSocket(this) : new QTcpSocket(this);
        // On failure the socket object has not taken over the descriptor, so it has to be closed
        // here or it would leak.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        // Who it is, for the caps (see qhttp::TPeer).
        const qhttp::TPeer peer = qhttp::TPeer::ofTcp(descriptor, socket->peerAddress().toString());
        socket->setProperty(kWebSocketPeerProperty, peer.key());
        socket->setProperty(kWebSocketOwnUidProperty, peer.isOwnUid());
        if (m_Secure) {
            auto *tls = static_cast<QSslSocket *>(socket);
            // Certificate and key must be in place before the encryption starts, since the
            // handshake uses them.
            tls->setSslConfiguration(m_Tls);
            tls->startServerEncryption();
        }
        // An override of incomingConnection() has to queue the socket itself; otherwise
        // nextPendingConnection() would never return it.
        addPendingConnection(socket);
    }

private:
    const bool m_Secure;
    const QSslConfiguration m_Tls;
};

// The value of a header line of a request head; empty when missing.
QByteArray webSocketHeadValue(const QByteArray &head, const QByteArray &lowerName)
{
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray &line : lines) {
        // Splits at the first colon only, so "Host: localhost:8080" gives "localhost:8080".
        // Trimming also removes the carriage return left by the split at line feeds. The first
        // matching line counts, and `lowerName` has to be lower-case already.
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == lowerName)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Also null when there is no space manager; the slots take null to mean that there is nothing to
// send.
QSharedPointer<CSpace> webSocketSpace(quint32 spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

} // namespace

CWebSocketServer::CWebSocketServer(bool secure, QObject *parent)
    : QObject(parent)
    , m_Secure(secure)
    , m_Server(new QWebSocketServer(QStringLiteral("kmevents"), QWebSocketServer::NonSecureMode, this))
{

    // The listener screens each handshake (origin and session) before the
    // web-socket server sees it; TLS is the listener's, so the server
    // itself never listens.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (secure && CHttpApi::exists() && CHttpApi::instance()->httpServer()) {
        // The same key and certificate as the HTTP API, so an HTTPS page
        // can use "wss".
        const qhttp::ssl::Config &own = CHttpApi::instance()->httpServer()->sslConfig();
        configuration.setPrivateKey(own.key);
        configuration.setLocalCertificate(own.certificate);
        // The list takes the place of the single certificate set above, so it has to begin with
        // that certificate, followed by the rest of the chain.
        if (!own.localCertificateChain.isEmpty())
            configuration.setLocalCertificateChain(QList<QSslCertificate>() << own.certificate
                                                                            << own.localCertificateChain);
        // Clients are not asked for a certificate; the session cookie is what identifies them.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    m_Listener = new WebSocketListener(secure, configuration, this);
    connect(m_Listener, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = m_Listener->nextPendingConnection())
            screenHandshake(socket);
    });

    bool connect_result = connect(m_Server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    connect_result = connect(m_Server, SIGNAL(originAuthenticationRequired(QWebSocketCorsAuthenticator *)), this,
                             SLOT(onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *)));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);

    // These signatures are matched as text at run time: a renamed slot or a changed argument type
    // still compiles, and the failure shows only as the assertion in connectHub().
    connectHub(SIGNAL(fileEntryChanged(CDBFile)), SLOT(onFileEntryChanged(CDBFile)));
    connectHub(SIGNAL(doSpaceModified(quint32)), SLOT(onSpaceModified(quint32)));
    connectHub(SIGNAL(doNewActivities(quint32)), SLOT(onNewActivities(quint32)));
    connectHub(SIGNAL(versionEntryChanged(CDBVersion)), SLOT(onVersionEntryChanged(CDBVersion)));
    connectHub(SIGNAL(doGotNewInvitation(bool)), SLOT(onGotInvitation(bool)));
    connectHub(SIGNAL(doInvitationFailed(quint32, QString, QString)),
               SLOT(onInvitationFailed(quint32, QString, QString)));
    connectHub(SIGNAL(doUserModified(quint32, quint32)), SLOT(onUserModified(quint32, quint32)));
    connectHub(SIGNAL(doProfileChanged()), SLOT(onProfileChanged()));
    connectHub(SIGNAL(spaceSettingsChanged()), SLOT(onSpaceSettingsChanged()));
}

CWebSocketServer::~CWebSocketServer()
{
    // Closed first, so that no new connection arrives while the clients are being taken down.
    m_Listener->close();
    m_Server->close();
    // The member list is emptied and each socket is cut off from this object before its deletion,
    // so that a disconnected() sent while it closes does not call onDisconnect() on a
    // half-destroyed server.
    const QList<QWebSocket *> clients = m_Clients;
    m_Clients.clear();
    for (QWebSocket *socket : clients) {
        socket->disconnect(this);
        delete socket;
    }
    delete m_Server;
}

void CWebSocketServer::connectHub(const char *signal, const char *slot)
{
    const bool connect_result = connect(CSwitchBoard::instance(), signal, this, slot);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

int CWebSocketServer::getPort()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return 0;
    int port = int(settings->getSettingAsInt(CSetting::HTTP_WEBSOCKET_PORT));
    QString address = settings->getSettingAsString(CSetting::HTTP_API_PORT);
    if (address.isEmpty())
        address = QLatin1String(kWebSocketDefaultApiAddress);
    if (port == 0)
        port = address.split(QLatin1Char(':')).last().toInt() + 1;
    return port;
}

bool CWebSocketServer::listen(const QHostAddress &address, quint16 port)
{
    const bool ok = m_Listener->listen(address, port);
    if (!ok)
        KM_CRITICAL << "Failed to listen for web sockets. Port:" << port << "Reason:" << m_Listener->errorString();
    return ok;
}

// After listen() with port 0 this is the port the system chose; 0 means not listening.
quint16 CWebSocketServer::serverPort() const
{
    return m_Listener->isListening() ? m_Listener->serverPort() : 0;
}

QHostAddress CWebSocketServer::serverAddress() const
{
    return m_Listener->serverAddress();
}

bool CWebSocketServer::admit(QTcpSocket *socket)
{
    const QString peer = socket->property(kWebSocketPeerProperty).toString();
    const bool ownUid = socket->property(kWebSocketOwnUidProperty).toBool();
    // With 16 connections open a peer's next one is refused. Peers marked isOwnUid() are not held
    // to that and meet only the total of 256. value() gives 0 for an unknown peer without adding
    // an entry.
    if (m_OpenCount >= kWebSocketMaxTotal || (!ownUid && m_PeerCounts.value(peer) >= kWebSocketMaxPerPeer)) {
        KM_WARNING << "Refused web socket connection, too many open. Peer:" << peer << "Open:" << m_OpenCount;
        socket->abort();
        socket->deleteLater();
        return false;
    }
    // Counted from the accept on, before any handshake, so a connection that never completes one
    // takes up a place too.
    ++m_OpenCount;
    if (!ownUid)
        ++m_PeerCounts[peer];
    // The socket goes with its web socket or its refusal, whichever.
    connect(socket, &QObject::destroyed, this, [this, peer, ownUid] {
        // Works with captured copies, because destroyed() is sent from the QObject destructor,
        // when the socket part of the object is already gone.
        --m_OpenCount;
        if (ownUid)
            return;
        auto it = m_PeerCounts.find(peer);
        // Erasing the entry at zero keeps the table from growing with every peer ever seen.
        if (it != m_PeerCounts.end() && --it.value() <= 0)
            m_PeerCounts.erase(it);
    });
    return true;
}

void CWebSocketServer::screenHandshake(QTcpSocket *socket)
{
    if (!admit(socket))
        return;
    // While the head is being screened, a hang-up deletes the socket and with it the timer, its
    // child. This also cleans up after the deadline, whose abort() leads to disconnected().
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(kWebSocketHandshakeWaitMs);
    QPointer<QTcpSocket> guarded(socket);
    // The check has to break its own connection, but the handle exists only once connect() has
    // returned. Sharing it lets the lambda, copied before that, see the value stored later.
    auto screen = std::make_shared<QMetaObject::Connection>();
    const auto check = [this, guarded, deadline, screen] {
        if (!guarded)
            return;
        // Peeked, not read: an accepted head is the server's to read.
        const QByteArray head = guarded->peek(kWebSocketMaxHandshakeHead);
        // A head may arrive in pieces, so each readyRead looks again at everything received so
        // far. It waits while the blank line is missing and fewer than 16,384 bytes are there; a
        // full buffer without that line is refused below.
        const int end = head.indexOf("\r\n\r\n");
        if (end < 0 && head.size() < kWebSocketMaxHandshakeHead)
            return;
        // The decision is made once. If this stayed connected, later bytes would be taken for
        // another head; if the timer ran on, it would abort an accepted connection.
        disconnect(*screen);
        deadline->stop();
        deadline->deleteLater();
        if (end < 0 || !isHandshakeAllowed(head.left(end))) {
            guarded->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // Sends what is still buffered before closing, which abort() would throw away. The
            // disconnected() that follows deletes the socket.
            guarded->disconnectFromHost();
            return;
        }
        // The web socket made of it owns the connection from now on.
        disconnect(guarded.data(), &QTcpSocket::disconnected, guarded.data(), &QObject::deleteLater);
        // Until here the listener was the parent and would have deleted the socket along with
        // itself.
        guarded->setParent(nullptr);
        m_Server->handleConnection(guarded.data());
    };
    *screen = connect(socket, &QTcpSocket::readyRead, this, check);
    // The head may already be buffered by the time readyRead is connected, and no further signal
    // would come for it.
    check();
}

bool CWebSocketServer::isHandshakeAllowed(const QByteArray &head) const
{
    // A page of another site would ride on the user's cookie; a client
    // without "Origin" is no browser and still needs the session.
    const QString host = QString::fromUtf8(webSocketHeadValue(head, "host"));
    // The host is judged first, because the origin is then compared with it.
    if (!CHttpApi::isAllowedHostName(host)) {
        KM_WARNING << "Refused web socket handshake for a foreign host.";
        return false;
    }
    const QByteArray origin = webSocketHeadValue(head, "origin");
    if (!origin.isEmpty() && !CHttpApi::isOwnWebSocketOrigin(host, m_Secure, QString::fromUtf8(origin))) {
        KM_WARNING << "Refused web socket handshake from a foreign origin.";
        return false;
    }
    const QString cookie = QString::fromUtf8(webSocketHeadValue(head, "cookie"));
    CWebSessions *sessions = CWebSessions::instance();
    // The time limits are applied, but the test does not count as activity.
    if (sessions && sessions->validateSession(cookie, QStringLiteral("api"), true, false).first)
        return true;
    KM_INFO << "Refused web socket handshake without a valid session.";
    return false;
}

// QWebSocketServer asks this during its own handshake, so it is a second look at an origin that
// isHandshakeAllowed() has already let through by another test.
void CWebSocketServer::onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *authenticator)
{
    // A page of another site would ride on the user's cookie; a client
    // without "Origin" is no browser and still needs the session.
    const QString origin = authenticator->origin();
    const bool allowed = origin.isEmpty() || CHttpApi::isApiOrigin(origin);
    if (!allowed)
        KM_WARNING << "Refused web socket handshake from a foreign origin.";
    authenticator->setAllowed(allowed);
}

// A failed test also closes the socket and schedules its deletion, so the caller must stop using
// it. The pointer stays good until control returns to the event loop, which lets sendEvent() still
// take it off the list.
bool CWebSocketServer::checkSession(QWebSocket *socket) const
{
    const QString cookie = QString::fromUtf8(socket->request().rawHeader("Cookie"));
    CWebSessions *sessions = CWebSessions::instance();
    if (sessions && sessions->validateSession(cookie, QStringLiteral("api"), true, false).first)
        return true;
    socket->close(QWebSocketProtocol::CloseCodeNormal,
                  QCoreApplication::translate("CWebSocketServer", "Invalid/missing session"));
    socket->deleteLater();
    return false;
}

void CWebSocketServer::onNewConnection()
{
    QWebSocket *socket = m_Server->nextPendingConnection();
    // A refused socket has already been closed by checkSession(), so there is nothing left to do
    // for it.
    if (!socket || !checkSession(socket))
        return;
    // Both limits are needed, since one message can be made up of many small frames.
    socket->setMaxAllowedIncomingFrameSize(kWebSocketMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kWebSocketMaxIncomingBytes);
    const bool connect_result = connect(socket, SIGNAL(disconnected()), this, SLOT(onDisconnect()));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    m_Clients.append(socket);
}

void CWebSocketServer::onDisconnect()
{
    // sender() is set only while a signal is being delivered, so a direct call of this slot does
    // nothing.
    QWebSocket *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    m_Clients.removeAll(socket);
    // Not deleted at once, because the socket is still in the middle of emitting the signal. Its
    // end also frees its place in the counts of admit().
    socket->deleteLater();
}

void CWebSocketServer::sendEvent(QString event, QVariant data)
{
    QVariantMap message;
    // Each message has both keys, as in {"data": {"spaceId": 7}, "event": "NewActivity"}. The text
    // is made once and shared by all clients.
    message.insert(QStringLiteral("event"), event);
    message.insert(QStringLiteral("data"), data);
    const QString text = QString::fromUtf8(QtJson::serialize(message));
    // A copy: a failed session test drops its socket from the list without
    // moving any other socket of this visit.
    const QList<QWebSocket *> clients = m_Clients;
    for (QWebSocket *socket : clients) {
        if (checkSession(socket)) {
            socket->sendTextMessage(text);
        } else {
            // checkSession() has already scheduled the deletion, so the later disconnected() of
            // this socket need not reach onDisconnect().
            socket->disconnect(this);
            m_Clients.removeAll(socket);
        }
    }
}

void CWebSocketServer::onFileEntryChanged(CDBFile fileEntry)
{
    sendEvent(QStringLiteral("FileEntryChanged"), filetoWebVariant(fileEntry));
}

void CWebSocketServer::onSpaceModified(quint32 spaceID)
{
    // A Space gone meanwhile has no object to send.
    const QSharedPointer<CSpace> space = webSocketSpace(spaceID);
    if (!space)
        return;
    sendEvent(QStringLiteral("SpaceModified"), CVariantConverter::spaceToVariant(space, false));
}

// Sends the ID without looking up the Space, so the event goes out even when that Space is gone.
void CWebSocketServer::onNewActivities(quint32 spaceID)
{
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceID);
    sendEvent(QStringLiteral("NewActivity"), data);
}

void CWebSocketServer::onVersionEntryChanged(CDBVersion version)
{
    sendEvent(QStringLiteral("VersionEntryChanged"), versionToVariant(version));
}

// The flag is not passed on: clients get the same event, without data, for true and for false.
void CWebSocketServer::onGotInvitation(bool newInvitation)
{
    Q_UNUSED(newInvitation)
    sendEvent(QStringLiteral("NewInvitation"), QVariant());
}

void CWebSocketServer::onInvitationFailed(quint32 spaceId, QString userNameOrEmail, QString message)
{
    QVariantMap data;
    data.insert(QStringLiteral("spaceId"), spaceId);
    data.insert(QStringLiteral("user"), userNameOrEmail);
    data.insert(QStringLiteral("message"), message);
    sendEvent(QStringLiteral("InvitationFailed"), data);
}

void CWebSocketServer::onUserModified(quint32 spaceID, quint32 userID)
{
    // Neither a vanished Space nor a member it no longer holds is sent.
    const QSharedPointer<CSpace> space = webSocketSpace(spaceID);
    if (!space)
        return;
    // The member is looked up afresh, so the event carries its state at sending time, not that at
    // the signal.
    const QSharedPointer<CSpaceUser> member = space->getUser(userID);
    if (!member)
        return;
    sendEvent(QStringLiteral("UserModified"), CVariantConverter::memberToVariant(space, member));
}

void CWebSocketServer::onProfileChanged()
{
    sendEvent(QStringLiteral("ProfileChanged"), QVariant());
}

// Names no Space, so a client cannot tell from the event whose settings changed.
void CWebSocketServer::onSpaceSettingsChanged()
{
    sendEvent(QStringLiteral("SpaceSettingsChanged"), QVariant());
}
