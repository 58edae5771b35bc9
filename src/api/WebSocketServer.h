#pragma once

// CWebSocketServer: the push channel over a web socket, beside the HTTP API
// on the port of `http-websocket-port`. Created and owned by CHttpApi.

#include <QObject>

// PENDING(api): the web-socket server; it binds nothing and listen() answers true
class CWebSocketServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebSocketServer)

public:
    CWebSocketServer(bool secure, QObject *parent);
    ~CWebSocketServer() override;

    // The port of `http-websocket-port`.
    static int getPort();
    bool listen();
    bool isSecure() const { return m_Secure; }

private:
    const bool m_Secure;
};
