/*
 * Keeps one CHttpApiSignals per process, created on the first instance() call; exists() and
 * isDestroyed() query the holder without creating it.
 */
#include "api/HttpApiSignals.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CHttpApiSignalsSingleton, kmHttpApiSignals)

CHttpApiSignals *CHttpApiSignals::instance()
{
    return kmHttpApiSignals();
}

bool CHttpApiSignals::exists()
{
    return kmHttpApiSignals.exists() && !kmHttpApiSignals.isDestroyed();
}

bool CHttpApiSignals::isDestroyed()
{
    return kmHttpApiSignals.isDestroyed();
}
