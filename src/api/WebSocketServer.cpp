#include "api/WebSocketServer.h"

#include <QCoreApplication>
#include <QSslConfiguration>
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
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/SwitchBoard.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qhttp/QHttpSsl.h"
#include "platform/qtjson/QtJson.h"

namespace {

// Where the HTTP API listens when `http-api-port` is empty.
const char kWebSocketDefaultApiAddress[] = "127.0.0.1:45455";

QSharedPointer<CSpace> webSocketSpace(quint32 spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    return manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

} // namespace

CWebSocketServer::CWebSocketServer(bool secure, QObject *parent)
    : QObject(parent)
    , m_Secure(secure)
    , m_Server(new QWebSocketServer(QStringLiteral("kmevents"),
                                    secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this))
{
    if (secure && CHttpApi::exists() && CHttpApi::instance()->httpServer()) {
        // The same key and certificate as the HTTP API, so an HTTPS page
        // can use "wss".
        const qhttp::ssl::Config &own = CHttpApi::instance()->httpServer()->sslConfig();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPrivateKey(own.key);
        configuration.setLocalCertificate(own.certificate);
        if (!own.localCertificateChain.isEmpty())
            configuration.setLocalCertificateChain(QList<QSslCertificate>() << own.certificate
                                                                            << own.localCertificateChain);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_Server->setSslConfiguration(configuration);
    }

    bool connect_result = connect(m_Server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    connect_result = connect(m_Server, SIGNAL(originAuthenticationRequired(QWebSocketCorsAuthenticator *)), this,
                             SLOT(onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *)));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);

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
    m_Server->close();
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
    const bool ok = m_Server->listen(address, port);
    if (!ok)
        KM_CRITICAL << "Failed to listen for web sockets. Port:" << port << "Reason:" << m_Server->errorString();
    return ok;
}

quint16 CWebSocketServer::serverPort() const
{
    return m_Server->isListening() ? m_Server->serverPort() : 0;
}

QHostAddress CWebSocketServer::serverAddress() const
{
    return m_Server->serverAddress();
}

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
    if (!socket || !checkSession(socket))
        return;
    const bool connect_result = connect(socket, SIGNAL(disconnected()), this, SLOT(onDisconnect()));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    m_Clients.append(socket);
}

void CWebSocketServer::onDisconnect()
{
    QWebSocket *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    m_Clients.removeAll(socket);
    socket->deleteLater();
}

void CWebSocketServer::sendEvent(QString event, QVariant data)
{
    QVariantMap message;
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
    const QSharedPointer<CSpaceUser> member = space->getUser(userID);
    if (!member)
        return;
    sendEvent(QStringLiteral("UserModified"), CVariantConverter::memberToVariant(space, member));
}

void CWebSocketServer::onProfileChanged()
{
    sendEvent(QStringLiteral("ProfileChanged"), QVariant());
}

void CWebSocketServer::onSpaceSettingsChanged()
{
    sendEvent(QStringLiteral("SpaceSettingsChanged"), QVariant());
}
