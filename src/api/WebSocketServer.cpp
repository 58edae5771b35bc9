#include "api/WebSocketServer.h"

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

CWebSocketServer::CWebSocketServer(bool secure, QObject *parent)
    : QObject(parent)
    , m_Secure(secure)
{
}

CWebSocketServer::~CWebSocketServer() = default;

int CWebSocketServer::getPort()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsInt(CSetting::HTTP_WEBSOCKET_PORT) : 0;
}

bool CWebSocketServer::listen()
{
    return true;
}
