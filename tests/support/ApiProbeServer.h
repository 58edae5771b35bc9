#pragma once

// A loopback server of the HTTP kit whose every request is answered by a
// response object of the HTTP API (CHttpResponse) that runs the test's probe:
// the probe calls what it tests on the response and returns the body to
// send. For the tests of src/api only; header-only, since the support
// library does not link the API library.

#include <functional>

#include <QHostAddress>

#include "api/HttpResponse.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"

using ApiProbeFunction = std::function<QByteArray(CHttpResponse *)>;

class CApiProbeResponse : public CHttpResponse
{
public:
    CApiProbeResponse(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                      const ApiProbeFunction &probe)
        : CHttpResponse(request, response, nullptr)
    {
        const QByteArray body = probe ? probe(this) : QByteArray();
        if (!response->headersSent()) {
            setContentLength(body);
            response->write(body);
        }
    }
};

class CApiProbeServer
{
public:
    CApiProbeServer()
    {
        m_Listening = m_Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_Server, &qhttp::server::QHttpServer::newRequest, &m_Server,
                         [this](qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response) {
                             // The router's part: the object frees itself
                             // once its reply is done.
                             (new CApiProbeResponse(request, response, m_Probe))->releaseCreationHold();
                         });
    }

    bool isListening() const { return m_Listening; }
    quint16 port() const { return m_Server.serverPort(); }
    qhttp::server::QHttpServer *server() { return &m_Server; }
    void setProbe(const ApiProbeFunction &probe) { m_Probe = probe; }

private:
    qhttp::server::QHttpServer m_Server;
    ApiProbeFunction m_Probe;
    bool m_Listening = false;
};
