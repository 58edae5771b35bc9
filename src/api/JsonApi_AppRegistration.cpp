// The app registration functions of the JSON API: another application of
// the user registers a device of the account through the agent, checks that
// registration and removes it. They need no web session (the app proves
// itself by the password or the device's shadow key); the registration work
// is one call to CRegAccount each, which also slows down password guessing
// through registerApp per user name. registerApp is a password check like a
// login's: it runs in the registration's turn, never touching the request
// (its client may leave meanwhile), and its refusals count for the
// back-off. No password or shadow key reaches a log line.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "RegServerCom/RegAccount.h"
#include "api/FileView.h"
#include "api/LoginThrottle.h"
#include "kernel/Logging.h"
#include "platform/qhttp/QHttpRequest.h"

namespace {

namespace AppFunctionKeys {
const QLatin1String App("app");
const QLatin1String Uuid("uuid");
const QLatin1String UserName("username");
const QLatin1String Password("password");
const QLatin1String DistributorCode("distributorcode");
const QLatin1String DeviceId("deviceid");
const QLatin1String ShadowKey("shadowkey");
const QLatin1String Result("result");
const QLatin1String ResultMessage("result_message");
const QLatin1String Registered("registered");
const QLatin1String BadApp("bad_app");
const QLatin1String BadUser("bad_user");
const QLatin1String BadPassword("bad_passwd");
const QLatin1String DuplicateRegistration("duplicate_registration");
const QLatin1String BadDistributor("bad_distributor");
const QLatin1String PasswordOk("passwordok");
} // namespace AppFunctionKeys

QString jsonApiAppTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// The texts of `keys` in order; `missing` receives the first one that is
// absent or empty.
bool jsonApiAppTexts(const CJsonApi *api, std::initializer_list<QLatin1String> keys, QStringList &values,
    QString &missing)
{
    for (const QLatin1String &key : keys) {
        const QString value = api->getStringParameter(key).valueOr(QString());
        if (value.isEmpty()) {
            missing = key;
            return false;
        }
        values << value;
    }
    return true;
}

} // namespace

QString CJsonApi::findAltName(QString name, CPhrase &phrase)
{
    return CRegAccount::instance()->findAltName(name, phrase);
}

Cont<QVariant> CJsonApi::registerApp()
{
    using namespace AppFunctionKeys;
    QStringList values;
    QString missing;
    if (!jsonApiAppTexts(this, {App, Uuid, UserName, Password, DistributorCode}, values, missing))
        return jsonErrorCont<QVariant>(AE_MissingParameter, jsonApiAppTr("Missing Parameter: '%1'").arg(missing));
    CRegAccount::AppRequest app;
    app.app = values.at(0);
    app.uuid = values.at(1);
    app.userName = values.at(2);
    app.password = values.at(3);
    app.distributorCode = values.at(4);

    // Read now: the client may leave while the server is asked.
    const QString peer = request()->peer().key();
    // Its own check: the result may come after the client left and the
    // peer's next check started.
    const quint64 check = CLoginThrottle::instance()->checkOf(peer, response());
    const QString target = CLoginThrottle::target(CLoginThrottle::AppPassword, app.userName);
    return withRegistrationTurn([app, peer, check, target] {
        const CRegAccount::AppResult result = CRegAccount::instance()->registerApp(app);
        return RegistrationAnswer([result, peer, check, target](CJsonApi *api) -> QVariant {
            // A guess at an account's password like a login's, whether the
            // client still waits or not: a refused user or password counts
            // against the peer, a registration clears this name's count only
            // (an app registration of one's own account wipes nothing else).
            if (result.outcome == CRegAccount::AO_Answered) {
                if (result.registered)
                    CLoginThrottle::instance()->recordSuccess(peer, target, check);
                else if (result.badUser || result.badPassword) {
                    CLoginThrottle::instance()->recordFailure(peer, target, check);
                    KM_INFO << "Refused an app registration through the API. Peer:" << peer;
                }
            }
            if (!api)
                return QVariant();
            if (result.outcome == CRegAccount::AO_Throttled)
                return api->jsonError(AE_TemporarilyUnavailable, QString());
            if (result.outcome == CRegAccount::AO_TransportFailure)
                return api->regResultToVariant(result.code, result.phrase, AE_InvalidParameter);
            QVariantMap reply;
            reply.insert(Result, true);
            reply.insert(ResultMessage, result.phrase.toString());
            reply.insert(Registered, result.registered);
            if (result.registered) {
                reply.insert(DeviceId, result.deviceId);
                reply.insert(ShadowKey, result.shadowKey);
            } else {
                reply.insert(BadApp, false);
                reply.insert(BadUser, result.badUser);
                reply.insert(BadPassword, result.badPassword);
                reply.insert(DuplicateRegistration, result.duplicateRegistration);
                reply.insert(BadDistributor, false);
            }
            return reply;
        });
    });
}

Cont<QVariant> CJsonApi::deregisterApp()
{
    using namespace AppFunctionKeys;
    QStringList values;
    QString missing;
    if (!jsonApiAppTexts(this, {DeviceId, ShadowKey}, values, missing))
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, jsonApiAppTr("Missing Parameter: '%1'").arg(missing));
    CRegAccount::AppDevice device;
    device.userName = getStringParameter(UserName).valueOr(QStringLiteral("?"));
    device.deviceId = values.at(0);
    device.shadowKey = values.at(1);
    return withRegistrationTurn([device] {
        CPhrase phrase;
        const CRegResult::Code code = CRegAccount::instance()->deregisterApp(device, phrase);
        return RegistrationAnswer([code, phrase](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            if (code == CRegResult::NoDeviceKey)
                return api->jsonError(
                    AE_InvalidParameter, jsonApiAppTr("Private key for device not found"));
            return api->regResultToVariant(code, phrase, AE_InvalidParameter);
        });
    });
}

Cont<QVariant> CJsonApi::verifyAppRegisteration()
{
    using namespace AppFunctionKeys;
    QStringList values;
    QString missing;
    if (!jsonApiAppTexts(this, {DeviceId, ShadowKey}, values, missing))
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, jsonApiAppTr("Missing Parameter: '%1'").arg(missing));
    CRegAccount::AppDevice device;
    device.userName = getStringParameter(UserName).valueOr(QStringLiteral("?"));
    device.deviceId = values.at(0);
    device.shadowKey = values.at(1);
    return withRegistrationTurn([device] {
        const CRegAccount::AppVerification result = CRegAccount::instance()->verifyApp(device);
        return RegistrationAnswer([result](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            QString message;
            switch (result.kind) {
            case CRegAccount::AppVerification::AV_NoPrivateKey:
                message = jsonApiAppTr("Private key for device not found");
                break;
            case CRegAccount::AppVerification::AV_Unparsable:
                return api->jsonError(AE_InternalError, jsonApiAppTr("Could not parse XML "));
            case CRegAccount::AppVerification::AV_Failed:
                return api->regResultToVariant(result.code, result.phrase, AE_InternalError);
            case CRegAccount::AppVerification::AV_Answered:
                if (result.code != CRegResult::Success)
                    message = result.phrase.toString();
                break;
            }
            QVariantMap reply;
            reply.insert(Result, true);
            reply.insert(ResultMessage, message);
            reply.insert(PasswordOk, result.passwordOk);
            reply.insert(DuplicateRegistration, result.duplicateRegistration);
            reply.insert(Registered, result.registered);
            return reply;
        });
    });
}
