// The login functions of the JSON API: login, the login with a temporary
// password, the external authentication, the login information and logout.
// They check their parameters and handle the web session; the registration
// and super-PIN work is one call to CRegLogin each, made once the request
// holds the registration's turn and never touching the request (its client
// may leave meanwhile). No password, PIN, token, secret or cookie reaches a
// log line or an error text.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QThread>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegLogin.h"
#include "api/FileView.h"
#include "api/LoginThrottle.h"
#include "api/ServerSideEvents.h"
#include "api/WebSessions.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpRequest.h"
#include "system/Translations.h"
#include "transfer/NetworkSettings.h"

namespace {

namespace LoginFunctionKeys {
const QLatin1String UserName("username");
const QLatin1String Password("password");
const QLatin1String Pin("pin");
const QLatin1String TempPassword("tempPassword");
const QLatin1String VerifyPassword("verifyPassword");
const QLatin1String RequireSuperPinConfirm("requireSuperPinConfirm");
const QLatin1String LoginUrl("loginUrl");
const QLatin1String RegServer("regServer");
const QLatin1String DistCode("distCode");
const QLatin1String AuthToken("authToken");
const QLatin1String AuthCookie("authCookie");
const QLatin1String UserSecret("userSecret");
const QLatin1String AltUserSecret("altUserSecret");
const QLatin1String Miscellaneous("miscellaneous");
const QLatin1String Mobile("mobile");
const QLatin1String Phone("phone");
const QLatin1String EMail("eMail");
const QLatin1String FullName("fullName");
const QLatin1String RedirectUrl("redirectUrl");
} // namespace LoginFunctionKeys

const QLatin1String kJsonApiLoginRealm("api");
const char kJsonApiLoginCookie[] = "SessionID";

QString jsonApiLoginTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// The daemon and the web GUI client speak the browser's language; only the
// main thread may switch the catalogues.
void jsonApiLoginUpdateTranslations(const CJsonApi *api)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings || !(settings->isDaemon() || settings->isWebGuiClient()))
        return;
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    if (CTranslations *translations = CTranslations::instance())
        translations->updateTranslations(api->getBrowserLanguages());
}

// A server's verdict on a typed credential, for the back-off: a refusal
// counts, a success clears its target; anything else (the server not
// reached, a failure of its own) says nothing about the credential.
void jsonApiLoginCountCheck(
    const QString &peer, quint64 check, CLoginThrottle::Credential credential, CRegResult::Code code)
{
    const QString target = CLoginThrottle::target(credential);
    if (code == CRegResult::Success)
        CLoginThrottle::instance()->recordSuccess(peer, target, check);
    else if (CRegResult::isRefusedCredential(code))
        CLoginThrottle::instance()->recordFailure(peer, target, check);
}

// A wrong password, PIN or temporary password counts against the peer like
// a wrong Basic password, whether its client still waits or not: a PIN of a
// few digits must not be guessed at the agent's speed.
void jsonApiLoginCountLogin(
    const QString &peer, quint64 check, const QString &target, const CRegLogin::Result &result)
{
    if (result.failure == CRegLogin::LF_None)
        CLoginThrottle::instance()->recordSuccess(peer, target, check);
    else if (result.failure == CRegLogin::LF_Credentials || result.failure == CRegLogin::LF_LoginRefused
             || result.failure == CRegLogin::LF_Authentication)
        CLoginThrottle::instance()->recordFailure(peer, target, check);
    if (result.failure == CRegLogin::LF_Credentials)
        KM_INFO << "Refused a login through the API. Peer:" << peer << "Code:" << int(result.code);
}

void jsonApiLoginAskAgainForProxyCredentials()
{
    if (CNetworkSettings *network = CNetworkSettings::instance())
        network->askAgainForMissingCredentials();
}

} // namespace

Cont<QVariant> CJsonApi::login()
{
    jsonApiLoginAskAgainForProxyCredentials();
    return loginImpl(LT_Password);
}

Cont<QVariant> CJsonApi::loginImpl(LoginType type)
{
    using namespace LoginFunctionKeys;
    CRegLogin::Credentials credentials;
    credentials.userName = getStringParameter(UserName).valueOr(QString());
    credentials.password = getStringParameter(Password).valueOr(QString());
    const COptional<QString> temporaryPassword = getStringParameter(TempPassword);
    credentials.temporaryPassword = temporaryPassword.valueOr(QString());
    credentials.pin = getStringParameter(Pin).valueOr(QString());

    // Even a refused login hands out a cookie; a "none" session holds
    // nothing, so none is stored for it: nobody may fill the store.
    const QMap<QByteArray, QByteArray> cookies
        = CWebSessions::parseCookieString(request()->headers().value("cookie"));
    if (!cookies.contains(kJsonApiLoginCookie))
        setSessionCookie(CWebSessions::unstoredSessionCookie(kJsonApiLoginCookie));

    if (temporaryPassword.isSet() != (type == LT_TempPassword))
        return jsonErrorCont<QVariant>(AE_MissingParameter,
            jsonApiLoginTr("Invalid Parameter: '%1'").arg(QString(TempPassword)));
    if (credentials.userName.isEmpty() || (credentials.password.isEmpty() && credentials.pin.isEmpty()))
        return jsonErrorCont<QVariant>(AE_InvalidParameter, QString());
    credentials.requireSuperPinConfirm = getParameter<bool>(RequireSuperPinConfirm).valueOr(false);

    // Read now: the client may leave while the server is asked.
    const QString peer = request()->peer().key();
    const quint64 check = CLoginThrottle::instance()->checkOf(peer, response());
    const QString target = CLoginThrottle::target(
        credentials.pin.isEmpty() ? CLoginThrottle::AccountPassword : CLoginThrottle::Pin);
    // The loaded registration's user with the password stored here is
    // answered at once, whatever exchange waits for the server meanwhile
    // (another client's password check, the poll); only an exchange that
    // may change the stored password comes first. Once booted no login
    // switches the loaded registration (another user's is refused).
    if (type == LT_Password && !CRegExchangeTurn::instance()->isPasswordChangeUnderWay()) {
        CRegLogin::Result local;
        if (CRegLogin::instance()->loginLocally(credentials, local)) {
            jsonApiLoginCountLogin(peer, check, target, local);
            return pure<QVariant>(loginAnswer(local, isSuperPinActive(false)));
        }
    }
    return withRegistrationTurn([credentials, peer, check, target] {
        const CRegLogin::Result result = CRegLogin::instance()->login(credentials);
        // Asked here, in the turn, where the loading of the super-PIN
        // package left the state undetermined.
        const bool superPinActive
            = result.failure == CRegLogin::LF_None && CRegLogin::instance()->isSuperPinActive(true);
        return RegistrationAnswer([result, peer, check, target, superPinActive](CJsonApi *api) -> QVariant {
            jsonApiLoginCountLogin(peer, check, target, result);
            if (!api)
                return QVariant();
            return api->loginAnswer(result, superPinActive);
        });
    },
        // A temporary password sets a new one.
        !credentials.temporaryPassword.isEmpty());
}

QVariant CJsonApi::loginAnswer(const CRegLogin::Result &result, bool superPinActive)
{
    switch (result.failure) {
    case CRegLogin::LF_None:
        break;
    case CRegLogin::LF_ServerLogin:
    case CRegLogin::LF_Credentials:
        return regResultToVariant(result.code, result.phrase, AE_InvalidParameter);
    case CRegLogin::LF_NotActivated:
        return regResultToVariant(result.code, result.phrase, AE_ActivationPending);
    case CRegLogin::LF_ActivationCheck:
        return regResultToVariant(result.code, result.phrase, AE_InvalidLogin);
    case CRegLogin::LF_UserDisabled:
        return jsonError(AE_InvalidLogin, result.phrase.toString());
    case CRegLogin::LF_ConfirmationRequired:
        return jsonError(AE_SuperPinConfirmationRequired, QString());
    case CRegLogin::LF_LocalEncryption:
        return regResultToVariant(result.code, result.phrase, AE_UnknownError);
    case CRegLogin::LF_LoginRefused:
    case CRegLogin::LF_Authentication:
        return jsonError(AE_InvalidLogin, jsonApiLoginTr("Failed to login"));
    }
    createSession(kJsonApiLoginRealm, kJsonApiLoginCookie);
    setSessionValue(CWebSessions::AccessProtectionSettings, true);
    return getLoginInformationImpl(true, superPinActive);
}

Cont<QVariant> CJsonApi::tempPasswordLogin()
{
    using namespace LoginFunctionKeys;
    const QString password = getStringParameter(Password).valueOr(QString());
    const QString verification = getStringParameter(VerifyPassword).valueOr(QString());
    const QString temporaryPassword = getStringParameter(TempPassword).valueOr(QString());
    jsonApiLoginAskAgainForProxyCredentials();

    CPhrase phrase;
    if (!CRegServer::checkPassword(password, phrase, true)
        || !CRegServer::checkTemporaryPassword(temporaryPassword, phrase)
        || !CRegServer::verifyPassword(verification, password, phrase))
        return jsonErrorCont<QVariant>(AE_InvalidParameter, phrase.toString());

    CRegLogin *engine = CRegLogin::instance();
    if (!engine->isLoginRequired() && validateSession(kJsonApiLoginRealm, true)) {
        // Logged in already: only the password changes. The current
        // password is checked by the server: a guess like any other.
        const QString peer = request()->peer().key();
        const quint64 check = CLoginThrottle::instance()->checkOf(peer, response());
        const QString cookie = QString::fromUtf8(request()->headers().value("cookie"));
        return withRegistrationTurn([temporaryPassword, password, peer, check, cookie] {
            CPhrase changed;
            const CRegResult::Code code = CRegLogin::instance()->changePassword(temporaryPassword, password, changed);
            const bool superPinActive = code == CRegResult::Success && CRegLogin::instance()->isSuperPinActive(true);
            return RegistrationAnswer([code, changed, peer, check, cookie, superPinActive](CJsonApi *api) -> QVariant {
                jsonApiLoginCountCheck(peer, check, CLoginThrottle::AccountPassword, code);
                if (code == CRegResult::Success) {
                    // Whoever knew the old password keeps no session of it,
                    // nor an event stream opened with it, whether this
                    // client still waits or not.
                    CWebSessions::instance()->invalidateRealmExcept(kJsonApiLoginRealm, cookie);
                    CServerSideEvents::onCredentialsChanged();
                }
                if (!api)
                    return QVariant();
                if (code != CRegResult::Success)
                    return api->regResultToVariant(code, changed, AE_UnknownError);
                return api->getLoginInformationImpl(true, superPinActive);
            });
        },
            true);
    }
    return loginImpl(LT_TempPassword);
}

Cont<QVariant> CJsonApi::performExternalAuthentication()
{
    using namespace LoginFunctionKeys;
    // For this request only; absent, the reply names no login page.
    m_ExternalLoginUrl = getStringParameter(LoginUrl).valueOr(QString());
    CRegLogin::ExternalCredentials credentials;
    credentials.regServer = getStringParameter(RegServer).valueOr(QString());
    credentials.distCode = getStringParameter(DistCode).valueOr(QString());
    credentials.authToken = getStringParameter(AuthToken).valueOr(QString());
    credentials.authCookie = getStringParameter(AuthCookie).valueOr(QString());
    credentials.userSecret = getStringParameter(UserSecret).valueOr(QString());
    credentials.altUserSecret = getStringParameter(AltUserSecret).valueOr(QString());
    credentials.profile.m_Name = getStringParameter(FullName).valueOr(QString());
    credentials.profile.m_Email = getStringParameter(EMail).valueOr(QString());
    credentials.profile.m_Phone = getStringParameter(Phone).valueOr(QString());
    credentials.profile.m_Mobile = getStringParameter(Mobile).valueOr(QString());
    credentials.profile.m_Notes = getStringParameter(Miscellaneous).valueOr(QString());

    const QString peer = request()->peer().key();
    const quint64 check = CLoginThrottle::instance()->checkOf(peer, response());
    return withRegistrationTurn([credentials, peer, check] {
        const CRegLogin::Result result = CRegLogin::instance()->authenticate(credentials);
        const bool superPinActive = result.ok() && CRegLogin::instance()->isSuperPinActive(true);
        return RegistrationAnswer([result, peer, check, superPinActive](CJsonApi *api) -> QVariant {
            // The user secret plays the part of a password.
            jsonApiLoginCountCheck(peer, check, CLoginThrottle::ExternalSecret, result.code);
            if (!api)
                return QVariant();
            if (!result.ok()) {
                QVariantMap reply = api->regResultToVariant(result.code, result.phrase, AE_InvalidParameter);
                if (!result.redirectUrl.isEmpty())
                    reply.insert(RedirectUrl, result.redirectUrl);
                return reply;
            }
            jsonApiLoginUpdateTranslations(api);
            api->createSession(kJsonApiLoginRealm, kJsonApiLoginCookie);
            api->setSessionValue(CWebSessions::AccessProtectionSettings, true);
            return api->getLoginInformationImpl(true, superPinActive);
        });
    });
}

Cont<QVariant> CJsonApi::getLoginInformation()
{
    CRegLogin *engine = CRegLogin::instance();
    // The server is asked only for what this device cannot tell: whether a
    // pending account has been activated meanwhile, and for a caller who
    // sees the user's data, whether a super PIN protects it.
    const bool askActivation = engine->currentStatus(false) == CRegServer::StatusAccountNotActive;
    const bool askSuperPin = !engine->isSuperPinStateKnown()
        && !(engine->isLoginRequired()
            || !(validateSessionWithReply(kJsonApiLoginRealm, true) || hasValidAuthorizationHeader()));
    if (!askActivation && !askSuperPin)
        return pure<QVariant>(getLoginInformationImpl(false, engine->isSuperPinActive(false)));
    return withRegistrationTurn([askActivation, askSuperPin] {
        CRegLogin *exchange = CRegLogin::instance();
        if (askActivation)
            exchange->currentStatus(true);
        const bool superPinActive = exchange->isSuperPinActive(askSuperPin);
        return RegistrationAnswer([superPinActive](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            return api->getLoginInformationImpl(false, superPinActive);
        });
    });
}

QVariant CJsonApi::getLoginInformationImpl(bool loggedInNow, bool superPinActive)
{
    CRegLogin *engine = CRegLogin::instance();
    const CRegServer::Status status = engine->currentStatus(false);
    const bool hasSession = loggedInNow || validateSessionWithReply(kJsonApiLoginRealm, true);
    // The catalogues and the stored language are the agent's: only its
    // user may switch them, not whoever asks without a session.
    if (hasSession)
        jsonApiLoginUpdateTranslations(this);
    bool loginRequired = false;
    if (!loggedInNow) {
        loginRequired = status == CRegServer::StatusLoginExpired || engine->isLoginRequired()
            || !(hasSession || hasValidAuthorizationHeader());
    }
    return loginInfoToVariant(status, loginRequired, superPinActive);
}

QVariant CJsonApi::logout()
{
    // Only the web session ends; the registration stays logged in.
    return boolToVariant(invalidateCurrentSession());
}

bool CJsonApi::isSuperPinActive(bool askServer)
{
    return CRegLogin::instance()->isSuperPinActive(askServer);
}
