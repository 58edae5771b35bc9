#pragma once

// CHttpApi: the agent's local HTTP server. Start-up creates it through
// instance() and calls listen() once, after the settings are loaded; it
// listens on the address of `http-api-port` (TLS with `http-api-certificate`
// and `http-api-private-key`), starts the web-socket server and hands every
// request to the router onNewRequest(), which creates the response object of
// the request's path. Everything runs on the main thread.
//
//   kit newRequest --> onNewRequest: a credential (Basic, or a password
//                      function by its decoded name)? --> CLoginThrottle's
//                      per-peer queue (one check at a time, waits after
//                      failures; past the overall count one turn for all
//                      peers but the owner's direct requests, and past a
//                      target's count for its checks; 429 past the queue
//                      deadline)
//                  --> route: running? "Server" header, Host check,
//                      path rule (1..13), Origin check for rules 1..12;
//                      a route that compares no header ends a check held
//                      for it alone
//                  --> response object (writes, ends, deletes itself)
//
// The router answers only the agent's own origins: "http(s)://" + the
// request's Host when that is an IP literal or "localhost", and the origins
// listed in `http-api-allowed-origins`. A request for another Host is refused
// ("Host not allowed"); one from a foreign page as well ("Cross-origin
// request refused"), except a cross-site navigation to the web GUI's files.

#include <QObject>
#include <QString>

#include "kernel/Kernel.h"

class CFilesApi;
class CHttpResponse;
class CWebSocketServer;

namespace qhttp {
namespace server {
class QHttpRequest;
class QHttpResponse;
class QHttpServer;
} // namespace server
} // namespace qhttp

class CHttpApi : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpApi)

public:
    static CHttpApi *instance();
    static bool exists();
    static bool isDestroyed();

    // Listens on the address of `http-api-port` (with `useDefault` and no
    // address set, on the built-in default) and starts the web-socket
    // server; true only when both listen.
    bool listen(bool useDefault);
    // Starts the HTTP listener on an address text: a bare port (127.0.0.1),
    // or an IP literal, ":" and a port.
    bool internalListen(const QString &address);

    // The bound port of the HTTP listener; 0 when it does not listen.
    quint16 serverPort() const;
    qhttp::server::QHttpServer *httpServer() const { return m_Server; }
    CWebSocketServer *webSocketServer() const { return m_WebSocketServer; }

    // The request's Host names the agent: an IP literal, "localhost" or the
    // host of an allowed origin.
    static bool isAllowedHost(const qhttp::server::QHttpRequest *request);
    static bool isAllowedHostName(const QString &hostHeader);
    // The web socket's handshake (on its own port): `origin` is the HTTP
    // API's page ("http" or, over TLS, "https", the API's port) on the host
    // the handshake's Host names, or an origin of `http-api-allowed-origins`.
    static bool isOwnWebSocketOrigin(const QString &hostHeader, bool encrypted, const QString &origin);
    // The request's Host is that of an origin of `http-api-allowed-origins`
    // (a reverse proxy in front of the agent); the second: an https one.
    static bool isAllowedOriginHost(const qhttp::server::QHttpRequest *request);
    static bool isHttpsAllowedOriginHost(const qhttp::server::QHttpRequest *request);
    // `origin` is one of the agent's own origins for this request.
    static bool isOwnOrigin(const qhttp::server::QHttpRequest *request, const QString &origin);
    // Without a request (the web socket's handshake): "http" or "https", an
    // IP literal or "localhost", and the port the HTTP API listens on; or an
    // origin of `http-api-allowed-origins`.
    static bool isApiOrigin(const QString &origin);
    // An "origin" that is not the agent's own.
    static bool hasForeignOrigin(const qhttp::server::QHttpRequest *request);
    // A foreign page sent it: an "origin" that is not the agent's own, or a
    // "sec-fetch-site" of another site.
    static bool isCrossOriginRequest(const qhttp::server::QHttpRequest *request);

    // Lets the listener take port 0 (any free port) so that tests can bind
    // and read the port back; the agent itself requires 1 to 65535.
    static void setAllowPortZeroForTesting(bool allow);

signals:
    // The router created `response` for a request; for tests, nothing in
    // the agent connects.
    void requestRouted(QObject *response);

public slots:
    void onNewRequest(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response);

protected:
    CHttpApi();
    ~CHttpApi() override;

private:
    // onNewRequest's work, once a throttled password check has waited.
    void route(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response);
    // Announces a handler its constructor has run, then lets it go (it
    // deletes itself once its reply is done).
    void routed(CHttpResponse *handler);
    void runFilesApi(CFilesApi *files);

    qhttp::server::QHttpServer *m_Server = nullptr;
    CWebSocketServer *m_WebSocketServer = nullptr;
};

// The type kept in the process-wide holder; adds nothing.
class CHttpApiSingleton : public CHttpApi
{
public:
    CHttpApiSingleton() = default;
    ~CHttpApiSingleton() override = default;
};
