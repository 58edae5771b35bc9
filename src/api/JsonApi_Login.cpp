// The login functions of the JSON API: login, the login with a temporary
// password, the external authentication, the login information and logout.
// They check their parameters and handle the web session; the registration
// and super-PIN work is one call to CRegLogin each. No password, PIN, token,
// secret or cookie reaches a log line or an error text.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QThread>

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
void jsonApiLoginCountCheck(const QString &peer, CLoginThrottle::Credential credential, CRegResult::Code code)
{
    const QString target = CLoginThrottle::target(credential);
    if (code == CRegResult::Success)
        CLoginThrottle::instance()->recordSuccess(peer, target);
    else if (CRegResult::isRefusedCredential(code))
        CLoginThrottle::instance()->recordFailure(peer, target);
}

void jsonApiLoginAskAgainForProxyCredentials()
{
    if (CNetworkSettings *network = CNetworkSettings::instance())
        network->askAgainForMissingCredentials();
}

} // namespace

QVariant CJsonApi::login()
{
    jsonApiLoginAskAgainForProxyCredentials();
    return loginImpl(LT_Password);
}

QVariant CJsonApi::loginImpl(LoginType type)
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
        return jsonError(AE_MissingParameter,
            jsonApiLoginTr("Invalid Parameter: '%1'").arg(QString(TempPassword)));
    if (credentials.userName.isEmpty() || (credentials.password.isEmpty() && credentials.pin.isEmpty()))
        return jsonError(AE_InvalidParameter, QString());
    credentials.requireSuperPinConfirm = getParameter<bool>(RequireSuperPinConfirm).valueOr(false);

    const CRegLogin::Result result = CRegLogin::instance()->login(credentials);
    const QString peer = request()->peer().key();
    const QString target = CLoginThrottle::target(
        credentials.pin.isEmpty() ? CLoginThrottle::AccountPassword : CLoginThrottle::Pin);
    // A wrong password, PIN or temporary password counts against the peer
    // like a wrong Basic password: a PIN of a few digits must not be
    // guessed at the agent's speed.
    if (result.failure == CRegLogin::LF_None)
        CLoginThrottle::instance()->recordSuccess(peer, target);
    else if (result.failure == CRegLogin::LF_Credentials || result.failure == CRegLogin::LF_LoginRefused
             || result.failure == CRegLogin::LF_Authentication)
        CLoginThrottle::instance()->recordFailure(peer, target);
    if (result.failure == CRegLogin::LF_Credentials)
        KM_INFO << "Refused a login through the API. Peer:" << peer << "Code:" << int(result.code);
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
    return getLoginInformationImpl(true);
}

QVariant CJsonApi::tempPasswordLogin()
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
        return jsonError(AE_InvalidParameter, phrase.toString());

    CRegLogin *engine = CRegLogin::instance();
    if (!engine->isLoginRequired() && validateSession(kJsonApiLoginRealm, true)) {
        // Logged in already: only the password changes. The current
        // password is checked by the server: a guess like any other.
        const CRegResult::Code code = engine->changePassword(temporaryPassword, password, phrase);
        jsonApiLoginCountCheck(request()->peer().key(), CLoginThrottle::AccountPassword, code);
        if (code != CRegResult::Success)
            return regResultToVariant(code, phrase, AE_UnknownError);
        // Whoever knew the old password keeps no session of it, nor an
        // event stream opened with it.
        CWebSessions::instance()->invalidateRealmExcept(
            kJsonApiLoginRealm, QString::fromUtf8(request()->headers().value("cookie")));
        CServerSideEvents::onCredentialsChanged();
        return getLoginInformationImpl(true);
    }
    return loginImpl(LT_TempPassword);
}

QVariant CJsonApi::performExternalAuthentication()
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

    const CRegLogin::Result result = CRegLogin::instance()->authenticate(credentials);
    // The user secret plays the part of a password.
    jsonApiLoginCountCheck(request()->peer().key(), CLoginThrottle::ExternalSecret, result.code);
    if (!result.ok()) {
        QVariantMap reply = regResultToVariant(result.code, result.phrase, AE_InvalidParameter);
        if (!result.redirectUrl.isEmpty())
            reply.insert(RedirectUrl, result.redirectUrl);
        return reply;
    }
    jsonApiLoginUpdateTranslations(this);
    createSession(kJsonApiLoginRealm, kJsonApiLoginCookie);
    setSessionValue(CWebSessions::AccessProtectionSettings, true);
    return getLoginInformationImpl(true);
}

QVariant CJsonApi::getLoginInformation()
{
    return getLoginInformationImpl(false);
}

QVariant CJsonApi::getLoginInformationImpl(bool loggedInNow)
{
    CRegLogin *engine = CRegLogin::instance();
    const CRegServer::Status status = engine->currentStatus();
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
    return loginInfoToVariant(status, loginRequired);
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
