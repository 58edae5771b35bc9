/*
 * Accepts HTTP requests and gives each to a new handler chosen by its path. listen() sets up the
 * HTTP server, its TLS keys and the web socket server. A request enters onNewRequest(), where one
 * with credentials first passes the login throttle, and goes on to route(), which checks the host,
 * then the origin, and only then creates the handler. Handlers are announced through requestRouted
 * before their creation hold is released. Host and origin checks share the allowed-origins
 * setting, which is read anew at each check.
 */
#include "api/HttpApi.h"

#include <QGlobalStatic>
#include <QHostAddress>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QStringList>
#include <QUrl>

#include "IniFile/VersionNumber.h"
#include "api/BackupApi.h"
#include "api/CSVExportApi.h"
#include "api/FilesApi.h"
#include "api/HttpResponse.h"
#include "api/InboxApi.h"
#include "api/JsonApi.h"
#include "api/LoginThrottle.h"
#include "api/PreviewApi.h"
#include "api/QRCodeApi.h"
#include "api/ServerSideEvents.h"
#include "api/WebGui.h"
#include "api/WebGuiZip.h"
#include "api/WebSessions.h"
#include "api/WebSocketServer.h"
#include "api/ZipApi.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/Util.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"

// Created at the first instance() call. After its destruction at program end instance() gives
// null, hence exists() and isDestroyed().
Q_GLOBAL_STATIC(CHttpApiSingleton, kmHttpApi)

namespace {

// Where a start that asks for the default listens when nothing is set.
const char kHttpApiDefaultAddress[] = "127.0.0.1:45455";

// Port 0 asks the system for any free port. Outside tests internalListen() refuses it, as nobody
// would know where to connect.
bool g_HttpApiAllowPortZero = false;

// How often ended and lapsed web sessions are swept out.
const int kHttpApiSessionPruneMs = 60 * 1000;

// The host name of a Host header, without port and brackets.
QString httpApiHostName(const QString &host)
{
    // "[::1]:45455" gives "::1". Without a closing bracket the name is empty, and
    // isAllowedHostName() refuses an empty name.
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close < 0 ? QString() : host.mid(1, close - 1);
    }
    // Only a single colon separates a port: "a.example:8080" gives "a.example", while a bare "::1"
    // has several colons and is returned whole.
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && host.indexOf(QLatin1Char(':')) == colon)
        return host.left(colon);
    return host;
}

bool httpApiIsLocalName(const QString &hostName)
{
    // Every literal IP address counts as local, not just loopback. A foreign name can be made to
    // resolve to this machine, but an address names its target itself.
    QHostAddress address;
    return address.setAddress(hostName) || hostName.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

QString httpApiTrimmedOrigin(QString origin)
{
    origin = origin.trimmed();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

QStringList httpApiAllowedOrigins()
{
    QStringList origins;
    // Without settings the list is empty, and only local names and the API's own origins pass the
    // checks.
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return origins;
    const QString text = settings->getSettingAsString(CSetting::HTTP_API_ALLOWED_ORIGINS);
    for (const QString &item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString origin = httpApiTrimmedOrigin(item);
        if (!origin.isEmpty())
            origins.append(origin);
    }
    return origins;
}

bool httpApiStartsWithAny(const QString &path, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// The rules of the router, in order; the last serves the web GUI.
enum HttpApiRoute {
    HttpApiRouteApi = 1,
    HttpApiRouteWeb,
    HttpApiRouteFiles,
    HttpApiRouteInbox,
    HttpApiRouteBackup,
    HttpApiRoutePreview,
    HttpApiRouteCsvExport,
    HttpApiRouteQrCode,
    HttpApiRouteZip,
    HttpApiRouteRootJson,
    HttpApiRouteEvents,
    HttpApiRouteWebGuiZip,
    HttpApiRouteWebGui,
};

// The first match wins. Most rules are plain prefixes, so "/filesystem" goes to the files route
// and "/loginToInbox" to the root JSON route through "/login". "/web/" needs its closing slash, or
// it would swallow "/webdav" and "/webguizip".
HttpApiRoute httpApiRouteOf(const QString &path, bool webPortal)
{
    if (path.startsWith(QLatin1String("/api/")))
        return HttpApiRouteApi;
    if (path.startsWith(QLatin1String("/web/")))
        return HttpApiRouteWeb;
    if (httpApiStartsWithAny(path, {"/webdav", "/files"}))
        return HttpApiRouteFiles;
    if (path.startsWith(QLatin1String("/inboxUpload")))
        return HttpApiRouteInbox;
    if (path.startsWith(QLatin1String("/backup")))
        return HttpApiRouteBackup;
    if (path.startsWith(QLatin1String("/preview")))
        return HttpApiRoutePreview;
    if (path.startsWith(QLatin1String("/csvexport")))
        return HttpApiRouteCsvExport;
    if (path.startsWith(QLatin1String("/qrcode")))
        return HttpApiRouteQrCode;
    if (path.startsWith(QLatin1String("/zip")))
        return HttpApiRouteZip;
    if (httpApiStartsWithAny(path, {"/login", "/getLoginInformation", "/performExternalAuthentication",
                                    "/requestResetPassword", "/tempPasswordLogin", "/requestActivationEmail"}))
        return HttpApiRouteRootJson;
    // Compared as a whole, unlike the prefixes above: "/sse/x" falls through to the web GUI.
    if (path == QLatin1String("/sse"))
        return HttpApiRouteEvents;
    // On an agent that is no web portal this path falls through to the web GUI.
    if (path == QLatin1String("/webguizip") && webPortal)
        return HttpApiRouteWebGuiZip;
    return HttpApiRouteWebGui;
}

// The route of a request, from its fully decoded path: "/api%2Flogin" is
// "/api/login" to the router and to the JSON handler alike.
HttpApiRoute httpApiRouteOfRequest(const qhttp::server::QHttpRequest *request, bool webPortal)
{
    QString path = request->url().path(QUrl::FullyDecoded);
    CUtil::removeDirChar(path);
    return httpApiRouteOf(path, webPortal);
}

// The root a JSON route's handler strips from the path; empty for the
// routes that are not the JSON API.
QString httpApiJsonRoot(HttpApiRoute route)
{
    // These roots must equal the ones route() passes to CJsonApi. If they differed, the throttle
    // would derive another function name than the handler runs.
    switch (route) {
    case HttpApiRouteApi:
        return QStringLiteral("/api/");
    case HttpApiRouteWeb:
        return QStringLiteral("/web/");
    case HttpApiRouteRootJson:
        return QStringLiteral("/");
    default:
        return QString();
    }
}

// A function that takes a password, PIN, temporary password or an
// external authentication's secret (an app registration takes an account's
// password).
bool httpApiTakesPassword(const QString &name)
{
    // The comparison is exact. A new function that takes a secret must be added here, or its calls
    // go past the throttle unless they carry an Authorization header.
    return name == QLatin1String("login") || name == QLatin1String("tempPasswordLogin")
        || name == QLatin1String("loginToInbox") || name == QLatin1String("performExternalAuthentication")
        || name == QLatin1String("registerApp");
}

// Credentials that a check may compare: Basic authorization, or a call of a
// function that takes a password, named as the handler will dispatch it
// (however its path is spelled); no targets: none.
CLoginThrottle::Checked httpApiCheckedOf(const qhttp::server::QHttpRequest *request, bool webPortal)
{
    CLoginThrottle::Checked checked;
    // Header and function are judged separately, so a login call with an Authorization header gets
    // targets for both.
    if (request->headers().contains("authorization"))
        checked.targets << CHttpResponse::authorizationTarget();
    // Routes outside the JSON API give an empty root and so an empty name, which is no password
    // function.
    const QString root = httpApiJsonRoot(httpApiRouteOfRequest(request, webPortal));
    const QString name = root.isEmpty() ? QString() : CJsonApi::functionNameOf(request->url(), root);
    if (!httpApiTakesPassword(name)) {
        // Also set when there is no header either. The targets are then empty, and onNewRequest()
        // routes the request at once.
        checked.headerOnly = true;
        return checked;
    }
    // Which inbox a login or user an app registration names, and whether a
    // login brings a password or a PIN, is in the body, not read yet.
    if (name == QLatin1String("loginToInbox")) {
        checked.targets << CLoginThrottle::target(CLoginThrottle::InboxPassword);
    } else if (name == QLatin1String("registerApp")) {
        checked.targets << CLoginThrottle::target(CLoginThrottle::AppPassword);
    } else if (name == QLatin1String("performExternalAuthentication")) {
        checked.targets << CLoginThrottle::target(CLoginThrottle::ExternalSecret);
    } else {
        // Covers login and tempPasswordLogin. Only login can bring a PIN, so it is held against
        // both targets until the body tells which one it uses.
        checked.targets << CLoginThrottle::target(CLoginThrottle::AccountPassword);
        if (name == QLatin1String("login"))
            checked.targets << CLoginThrottle::target(CLoginThrottle::Pin);
    }
    return checked;
}

// The handler of the route may compare an Authorization header.
bool httpApiRouteComparesHeader(HttpApiRoute route)
{
    // For the three routes named here, route() ends a check held for the header early. A handler
    // that begins to compare the header must be taken off this list.
    return route != HttpApiRouteInbox && route != HttpApiRouteWebGuiZip && route != HttpApiRouteWebGui;
}

// Host and port of a Host header; -1 for no port.
QPair<QString, int> httpApiHostAndPort(const QString &host)
{
    const QString name = httpApiHostName(host);
    int port = -1;
    const int close = host.lastIndexOf(QLatin1Char(']'));
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    // The last colon starts a port only behind the closing bracket or when it is the sole colon.
    // "[::1]:8080" has its bracket at 4 and the colon at 5, so the port is 8080; in "[::1]" the
    // last colon is at 2, so there is none. A bare "::1" has none either.
    if (colon > close && (close >= 0 || host.indexOf(QLatin1Char(':')) == colon)) {
        bool ok = false;
        const int value = host.mid(colon + 1).toInt(&ok);
        // Text that is no number leaves -1, as if no port had been named.
        if (ok)
            port = value;
    }
    return qMakePair(name, port);
}

// The allowed origin whose host the request's Host names; empty for none.
QString httpApiAllowedOriginOfHost(const qhttp::server::QHttpRequest *request)
{
    const QPair<QString, int> host
        = httpApiHostAndPort(QString::fromUtf8(request->headers().value("host")).trimmed());
    if (host.first.isEmpty())
        return QString();
    for (const QString &origin : httpApiAllowedOrigins()) {
        const QUrl url(origin);
        if (url.host().compare(host.first, Qt::CaseInsensitive) != 0)
            continue;
        if (url.port() >= 0 && host.second >= 0 && url.port() != host.second)
            continue;
        return origin;
    }
    return QString();
}

} // namespace

CHttpApi::CHttpApi()
{
    CWebGui::initResources();
    // Sessions nobody presents again go in bounded time, not only when a
    // new one is stored.
    auto *prune = new QTimer(this);
    prune->setInterval(kHttpApiSessionPruneMs);
    connect(prune, &QTimer::timeout, this, [] {
        if (CWebSessions::exists())
            CWebSessions::instance()->pruneEnded();
    });
    prune->start();
}

CHttpApi::~CHttpApi()
{
    delete m_WebSocketServer;
    delete m_Server;
}

CHttpApi *CHttpApi::instance()
{
    return kmHttpApi();
}

bool CHttpApi::exists()
{
    // Asks without creating the object, which instance() would do.
    return kmHttpApi.exists() && !kmHttpApi.isDestroyed();
}

bool CHttpApi::isDestroyed()
{
    return kmHttpApi.isDestroyed();
}

// Returns true only when both the HTTP and the web socket listener are up. May be called again:
// each call replaces both servers.
bool CHttpApi::listen(bool useDefault)
{
    // The old server goes first, so that the new one can bind the same port.
    delete m_Server;
    m_Server = new qhttp::server::QHttpServer();

    CSettings *settings = sSettings();
    const QString keyPath = settings->getSettingAsString(CSetting::HTTP_API_PRIVATE_KEY);
    const QString certificatePath = settings->getSettingAsString(CSetting::HTTP_API_CERTIFICATE);
    if (!keyPath.isEmpty() || !certificatePath.isEmpty()) {
        qhttp::ssl::Config config;
        if (!keyPath.isEmpty() && !certificatePath.isEmpty()) {
            // Loaded as an RSA key in PEM form; a key of another kind stays null and is reported
            // below.
            config.key = qhttp::ssl::loadKey(keyPath, QSsl::Rsa, QSsl::Pem);
            config.certificate = qhttp::ssl::loadCertificate(certificatePath, QSsl::Pem);
            m_Server->setSslConfig(config);
        }
        if (config.key.isNull() || config.certificate.isNull()) {
            KM_CRITICAL << "Failed to load SSL configuration";
            if (config.key.isNull())
                KM_CRITICAL << "Failed to load SSL key:" << keyPath;
            if (config.certificate.isNull())
                KM_CRITICAL << "Failed to load SSL certificate:" << certificatePath;
        }
    }
    if (settings->getSettingAsString(CSetting::HTTP_API_PASSWORD) == QLatin1String("*"))
        KM_INFO << "The http-api-password wildcard is set; it is accepted from loopback clients only.";

    QString address = settings->getSettingAsString(CSetting::HTTP_API_PORT);
    // A set address wins over the default. With neither, both server objects exist but nothing
    // listens, and the result is false.
    if (address.isEmpty() && useDefault)
        address = QLatin1String(kHttpApiDefaultAddress);

    delete m_WebSocketServer;
    // Built after the TLS setup above, because it is told whether the HTTP server holds a key and
    // a certificate.
    m_WebSocketServer = new CWebSocketServer(m_Server->sslConfig().hasKeyAndCertificate(), nullptr);

    if (address.isEmpty())
        return false;
    if (!internalListen(address))
        return false;
    int webSocketPort = CWebSocketServer::getPort();
    // A test's HTTP listener on port 0 derives port 1: the socket takes any
    // free port as well.
    if (g_HttpApiAllowPortZero && webSocketPort == 1
        && settings->getSettingAsInt(CSetting::HTTP_WEBSOCKET_PORT) == 0)
        webSocketPort = 0;
    // The same address as the HTTP listener: a bare port stays on loopback.
    return m_WebSocketServer->listen(m_Server->serverAddress(), quint16(webSocketPort));
}

bool CHttpApi::internalListen(const QString &address)
{
    if (CTask::getApplicationState() != CTask::AppStateRunning)
        return false;
    KM_INFO << "Starting api on port" << address;

    QHostAddress host;
    quint16 port = 0;
    bool valid = false;
    bool bare = false;
    // The conversion fails above 65535, so "70000" goes to the other branch, where it has no colon
    // and stays invalid. A bare "0" ends the same way, even in tests.
    const ushort barePort = address.toUShort(&bare, 10);
    if (bare && barePort != 0) {
        // A bare port stays on this machine; every interface takes an
        // explicit 0.0.0.0:PORT or :::PORT.
        host = QHostAddress(QHostAddress::LocalHost);
        port = barePort;
        valid = true;
    } else {
        // The last part is the port and the rest is joined again, which keeps IPv6 addresses
        // whole: ":::8080" splits into three empty parts and "8080", and the three join to "::".
        QStringList parts = address.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() >= 2) {
            const QString portText = parts.takeLast();
            bool portOk = false;
            const uint number = portText.toUInt(&portOk, 10);
            // Checked on the wide number, because the cast to 16 bits below would turn 65536 into
            // 0.
            const bool portInRange = portOk && number <= 65535 && (number >= 1 || g_HttpApiAllowPortZero);
            // setAddress() reads literal addresses and resolves no names, so "localhost:8080" is
            // refused.
            if (portInRange && host.setAddress(parts.join(QLatin1Char(':')))) {
                port = quint16(number);
                valid = true;
            }
        }
    }
    // The handler is left empty, as requests arrive through the newRequest signal connected below.
    const bool ok = valid && m_Server->listen(host, port, qhttp::server::TServerHandler());
    if (!ok) {
        KM_CRITICAL << "Failed to listen to" << address;
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QMetaObject::Connection connection = connect(
        m_Server, &qhttp::server::QHttpServer::newRequest, this,
        [this](qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response) {
            onNewRequest(request, response);
        });
    if (!connection) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

quint16 CHttpApi::serverPort() const
{
    // 0 stands for "not listening", and the origin checks then accept no origin by its port. With
    // port 0 in a test this gives the port the system chose.
    return m_Server && m_Server->isListening() ? m_Server->serverPort() : 0;
}

void CHttpApi::onNewRequest(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response)
{
    if (CTask::getApplicationState() != CTask::AppStateRunning)
        return;
    // Password checks of one peer run one after another, each further
    // guess of a peer that keeps guessing after a wait; the event loop
    // does not wait.
    CSettings *settings = sSettings();
    // Passed on because the path "/webguizip" is routed differently on a web portal, and the
    // throttle must see the route that will be taken.
    const bool webPortal = settings && settings->isWebportalAgent();
    const CLoginThrottle::Checked checked = httpApiCheckedOf(request, webPortal);
    if (!checked.targets.isEmpty()) {
        // The throttle may call back much later, when the client has gone and both objects are
        // deleted; the guarded pointers are then null.
        const QPointer<qhttp::server::QHttpRequest> laterRequest(request);
        const QPointer<qhttp::server::QHttpResponse> laterResponse(response);
        // Takes two continuations: the first routes the request when its turn has come, the second
        // refuses it with status 429.
        CLoginThrottle::instance()->schedule(
            request->peer().key(), CHttpResponse::isLocalPeer(request), checked, response,
            [this, laterRequest, laterResponse] {
                // A response that has ended or lost its client meanwhile must not get a handler.
                if (laterRequest && laterResponse && !laterResponse->isEnded() && !laterResponse->isGone())
                    route(laterRequest, laterResponse);
            },
            [this, laterRequest, laterResponse] {
                if (!laterRequest || !laterResponse || laterResponse->isEnded() || laterResponse->isGone())
                    return;
                CHttpResponse *refusal = new CHttpResponse(laterRequest, laterResponse, this);
                emit requestRouted(refusal);
                refusal->generateReply(429, "Too many password checks, try again later");
                refusal->releaseCreationHold();
            });
        return;
    }
    // Without credentials there is nothing to check, so the request does not queue behind the
    // peer's password checks.
    route(request, response);
}

void CHttpApi::route(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response)
{
    // Asked again, because a throttled request may arrive here after the application has begun to
    // stop.
    if (CTask::getApplicationState() != CTask::AppStateRunning)
        return;
    // The version does not change while the agent runs.
    static const QByteArray serverHeader =
        (QStringLiteral("Kavrimond/") + CVersionNumber().toExtendedKernelString()).toUtf8();
    // Set ahead of the checks, so that the refusals below carry the header too.
    response->addHeader("server", serverHeader);

    // A page behind a foreign name that resolves to this machine is not the
    // agent; its requests must not reach it.
    if (!isAllowedHost(request)) {
        CHttpResponse *refusal = new CHttpResponse(request, response, this);
        emit requestRouted(refusal);
        refusal->generateReply(403, "Host not allowed");
        refusal->releaseCreationHold();
        return;
    }

    CSettings *settings = sSettings();
    const bool webPortal = settings && settings->isWebportalAgent();
    const HttpApiRoute route = httpApiRouteOfRequest(request, webPortal);
    // A link from another site may open the web GUI (a navigation says
    // "cross-site" too); a foreign page's script naming its own origin gets
    // nothing, not even the GUI's files.
    const bool refused = route == HttpApiRouteWebGui ? hasForeignOrigin(request) : isCrossOriginRequest(request);
    if (refused) {
        CHttpResponse *refusal = new CHttpResponse(request, response, this);
        emit requestRouted(refusal);
        refusal->generateReply(403, "Cross-origin request refused");
        refusal->releaseCreationHold();
        return;
    }

    // A check held for a header that nobody here compares ends now, not
    // with a reply that may wait for a long upload.
    if (!httpApiRouteComparesHeader(route))
        CLoginThrottle::instance()->headerNotCompared(request->peer().key(), response);

    // Applies to "/api/" and the root functions, which count as web calls only on a web portal.
    // "/web/" is a web call on every agent.
    const CJsonApi::ApiType apiType = webPortal ? CJsonApi::AT_Web : CJsonApi::AT_Local;
    // There is no default branch, so a compiler that checks enum switches can point out a route
    // added without a case.
    switch (route) {
    case HttpApiRouteApi:
        routed(new CJsonApi(request, response, QStringLiteral("/api/"), this, apiType, false));
        return;
    case HttpApiRouteWeb:
        routed(new CJsonApi(request, response, QStringLiteral("/web/"), this, CJsonApi::AT_Web, false));
        return;
    case HttpApiRouteFiles:
        runFilesApi(new CFilesApi(request, response, this));
        return;
    case HttpApiRouteInbox:
        runFilesApi(new CInboxApi(request, response, this));
        return;
    case HttpApiRouteBackup:
        runFilesApi(new CBackupApi(request, response, this));
        return;
    case HttpApiRoutePreview:
        runFilesApi(new CPreviewApi(request, response, this));
        return;
    case HttpApiRouteCsvExport:
        runFilesApi(new CCSVExportApi(request, response, this));
        return;
    case HttpApiRouteQrCode:
        runFilesApi(new CQRCodeApi(request, response, this));
        return;
    case HttpApiRouteZip:
        runFilesApi(new CZipApi(request, response, this));
        return;
    case HttpApiRouteRootJson:
        routed(new CJsonApi(request, response, QStringLiteral("/"), this, apiType, false));
        return;
    case HttpApiRouteEvents:
        routed(new CServerSideEvents(request, response, this));
        return;
    case HttpApiRouteWebGuiZip:
        routed(new CWebGuiZip(request, response, this));
        return;
    case HttpApiRouteWebGui:
        routed(new CWebGui(request, response, this));
        return;
    }
}

void CHttpApi::routed(CHttpResponse *handler)
{
    // Announced before the hold is released, so that a listener can attach to the handler first.
    emit requestRouted(handler);
    handler->releaseCreationHold();
}

void CHttpApi::runFilesApi(CFilesApi *files)
{
    emit requestRouted(files);
    // These handlers do not start by themselves: run() begins the work once listeners know the
    // handler, and the hold lasts until run() has returned.
    files->run();
    files->releaseCreationHold();
}

bool CHttpApi::isAllowedHost(const qhttp::server::QHttpRequest *request)
{
    // A request without a Host header gives an empty text and is refused.
    return isAllowedHostName(QString::fromUtf8(request->headers().value("host")));
}

bool CHttpApi::isOwnWebSocketOrigin(const QString &hostHeader, bool encrypted, const QString &origin)
{
    const QString wanted = httpApiTrimmedOrigin(origin);
    const QString name = httpApiHostName(hostHeader.trimmed());
    // exists() is asked first, so that the check does not create the API object just to read its
    // port.
    const quint16 port = exists() ? instance()->serverPort() : 0;
    if (wanted.isEmpty() || name.isEmpty())
        return false;
    if (httpApiIsLocalName(name) && port != 0) {
        // The API's page on the very host the socket was asked for: another
        // loopback address (127.0.0.2) is another user's server.
        const QUrl url(wanted, QUrl::StrictMode);
        const QString scheme = encrypted ? QStringLiteral("https") : QStringLiteral("http");
        // Scheme, host and port must all agree, and a path or user information rules the text out
        // as an origin.
        if (url.isValid() && url.scheme().compare(scheme, Qt::CaseInsensitive) == 0 && url.port() == port
            && url.path().isEmpty() && url.userInfo().isEmpty()
            && url.host().compare(QUrl(QStringLiteral("http://") + hostHeader.trimmed()).host(),
                                  Qt::CaseInsensitive) == 0)
            return true;
    }
    // Reached by public names too. Here the whole origin has to match, scheme and port included.
    for (const QString &allowed : httpApiAllowedOrigins()) {
        if (wanted.compare(allowed, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CHttpApi::isAllowedHostName(const QString &hostHeader)
{
    const QString host = hostHeader.trimmed();
    const QString name = httpApiHostName(host);
    if (name.isEmpty())
        return false;
    if (httpApiIsLocalName(name))
        return true;
    for (const QString &origin : httpApiAllowedOrigins()) {
        if (QUrl(origin).host().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CHttpApi::isAllowedOriginHost(const qhttp::server::QHttpRequest *request)
{
    return !httpApiAllowedOriginOfHost(request).isEmpty();
}

bool CHttpApi::isHttpsAllowedOriginHost(const qhttp::server::QHttpRequest *request)
{
    return httpApiAllowedOriginOfHost(request).startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

bool CHttpApi::isOwnOrigin(const qhttp::server::QHttpRequest *request, const QString &origin)
{
    const QString wanted = httpApiTrimmedOrigin(origin);
    if (wanted.isEmpty())
        return false;
    const QString host = QString::fromUtf8(request->headers().value("host")).trimmed();
    // Limited to local names. A foreign name that resolves to this machine would otherwise match
    // the origin built from its own Host header.
    if (!host.isEmpty() && httpApiIsLocalName(httpApiHostName(host))) {
        const QString own = (request->isEncrypted() ? QStringLiteral("https://") : QStringLiteral("http://")) + host;
        if (wanted.compare(own, Qt::CaseInsensitive) == 0)
            return true;
    }
    for (const QString &allowed : httpApiAllowedOrigins()) {
        if (wanted.compare(allowed, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CHttpApi::isApiOrigin(const QString &origin)
{
    const QString wanted = httpApiTrimmedOrigin(origin);
    if (wanted.isEmpty())
        return false;
    const QUrl url(wanted, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const quint16 port = exists() ? instance()->serverPort() : 0;
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && port != 0
        && url.port() == port && url.path().isEmpty() && url.userInfo().isEmpty()
        && httpApiIsLocalName(url.host())) {
        return true;
    }
    for (const QString &allowed : httpApiAllowedOrigins()) {
        if (wanted.compare(allowed, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CHttpApi::hasForeignOrigin(const qhttp::server::QHttpRequest *request)
{
    const QString origin = QString::fromUtf8(request->headers().value("origin"));
    // A missing Origin header is not foreign, since plain navigations and programs send none. The
    // text "null", which browsers send for sandboxed pages, is foreign unless it is listed as
    // allowed.
    return !origin.isEmpty() && !isOwnOrigin(request, origin);
}

bool CHttpApi::isCrossOriginRequest(const qhttp::server::QHttpRequest *request)
{
    if (hasForeignOrigin(request))
        return true;
    // Catches what carries no Origin header, such as an image or script element on another page.
    // "same-site" is refused too, because a page on another port of the same host is the same site
    // but another origin. Clients that do not send this header pass.
    const QByteArray site = request->headers().value("sec-fetch-site").trimmed().toLower();
    return site == "cross-site" || site == "same-site";
}

void CHttpApi::setAllowPortZeroForTesting(bool allow)
{
    // Affects both the port check in internalListen() and the web socket port chosen in listen(),
    // so it has to be set before listen() is called.
    g_HttpApiAllowPortZero = allow;
}
