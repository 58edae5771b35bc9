#include "api/HttpApi.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CHttpApiSingleton, kmHttpApi)

CHttpApi *CHttpApi::instance()
{
    return kmHttpApi();
}

bool CHttpApi::listen(bool useDefault)
{
    Q_UNUSED(useDefault)
    return false;
}
