#include "RegServerCom/RegServer.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CRegServerSingleton, kmRegServer)

CRegServer::~CRegServer() = default;

CRegServer *CRegServer::instance()
{
    return kmRegServer();
}

bool CRegServer::exists()
{
    return kmRegServer.exists() && !kmRegServer.isDestroyed();
}

bool CRegServer::isDestroyed()
{
    return kmRegServer.isDestroyed();
}

bool CRegServer::importHVPGKeyFromFile()
{
    // PENDING(cryptography): HVPG key file import
    return true;
}
