#include "api/WebSessions.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CWebSessionsSingleton, kmWebSessions)

CWebSessions *CWebSessions::instance()
{
    return kmWebSessions();
}

bool CWebSessions::hasActiveSessions() const
{
    return false;
}
