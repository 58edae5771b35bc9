// Stand-ins of the JSON functions until each is built: every one answers
// "Not implemented yet" as an internal error, so that dispatch, checks and
// replies work end to end.

#include "api/JsonApi.h"

#include "platform/qhttp/QHttpResponse.h"
#include "platform/qtjson/QtJson.h"

namespace {

QVariant jsonApiNotImplemented(CJsonApi *api)
{
    return api->jsonError(CApiResponse::AE_InternalError, QStringLiteral("Not implemented yet"));
}

} // namespace

// PENDING(api): JSON function about
QVariant CJsonApi::about()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function sendSupportRequest
Cont<QVariant> CJsonApi::sendSupportRequest()
{
    return pure(jsonApiNotImplemented(this));
}

// PENDING(api): JSON function quitApplication
QVariant CJsonApi::quitApplication()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function createBackup
QVariant CJsonApi::createBackup()
{
    return jsonApiNotImplemented(this);
}

