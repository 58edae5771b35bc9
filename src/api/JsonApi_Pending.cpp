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

QByteArray jsonApiNotImplementedBytes(CJsonApi *api)
{
    api->response()->addHeader("content-type", "application/json; charset=utf-8");
    return QtJson::serialize(jsonApiNotImplemented(api));
}

} // namespace

// PENDING(api): JSON function requestActivationEmail
QVariant CJsonApi::requestActivationEmail()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function registerApp
QVariant CJsonApi::registerApp()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function deregisterApp
QVariant CJsonApi::deregisterApp()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function verifyAppRegisteration
QVariant CJsonApi::verifyAppRegisteration()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function requestResetPassword
QVariant CJsonApi::requestResetPassword()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function setProfilePicture
QVariant CJsonApi::setProfilePicture()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function getProfilePicture
QByteArray CJsonApi::getProfilePicture()
{
    return jsonApiNotImplementedBytes(this);
}

// PENDING(api): JSON function clearProfilePicture
QVariant CJsonApi::clearProfilePicture()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function setProfileInfo
QVariant CJsonApi::setProfileInfo()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function setAccountEmail
QVariant CJsonApi::setAccountEmail()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function importSpaceKeys
QVariant CJsonApi::importSpaceKeys()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function exportRecoveryData
QVariant CJsonApi::exportRecoveryData()
{
    return jsonApiNotImplemented(this);
}

// PENDING(api): JSON function setLocalEncryptionEnabled
QVariant CJsonApi::setLocalEncryptionEnabled()
{
    return jsonApiNotImplemented(this);
}

