/*
 * Answers one JSON API request from inside the constructor: the function name is cut from the URL,
 * its attributes are checked, the function runs and its value or bytes are written. A name whose
 * function answers at once is handled by executeDirect; other requests go through a continuation
 * chain started by execute. Both paths share failedCheck, so they refuse a request by the same
 * rules. For POST and PUT the order is checks, body limit, body, parameters, function. The
 * parameter members must be filled before the function runs, since it takes its arguments from
 * them.
 */
#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QUrl>

#include "RegServerCom/RegServer.h"
#include "core/SwitchBoard.h"
#include "core/UserManager.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

// The fixed context "CJsonApi" ties these texts to the class's translations although this is a
// free function; without a translation Qt returns the text unchanged.
QString jsonApiTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

QString jsonApiExternalLoginUrl()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::HTTP_API_EXTERNAL_LOGIN_URL)
                    : QString();
}

} // namespace

CJsonApi::CJsonApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
    const QString &apiRoot, CHttpApi *api, ApiType type, bool shellExtension)
    : CApiResponse(request, response, api, shellExtension)
    , m_ApiRoot(apiRoot)
    , m_ExternalLoginUrl(jsonApiExternalLoginUrl())
    , m_ApiType(type)
{
    // The slash matters because the name is cut by length alone: with root "/api" the path
    // "/api/getFile" would give "/getFile".
    if (!m_ApiRoot.endsWith(QLatin1Char('/')))
        kmPrintAssert("m_ApiRoot.endsWith('/')", __FILE__, __LINE__, nullptr);

    // Queued: the hub's listeners get the signal after this short-lived
    // handler is gone.
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        bool connect_result = bool(
            connect(this, &CJsonApi::menuAction, hub, &CSwitchBoard::menuAction, Qt::QueuedConnection));
        if (!connect_result)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
        connect_result
            = bool(connect(this, &CJsonApi::fuseStarted, hub, &CSwitchBoard::fuseStarted, Qt::QueuedConnection));
        if (!connect_result)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    }

    // Must be set before executeDirect and makeFunction, which both look the function up by this
    // name.
    m_FunctionName = functionNameOf(request->url(), m_ApiRoot);
    if (executeDirect())
        return;
    // Only the entry the request names is wrapped.
    QMap<QString, CApiFunc> functions;
    CApiFunc function;
    // For a name without an entry the map stays empty, and the chain then answers "Unknown
    // function".
    if (makeFunction(m_FunctionName, &function))
        functions.insert(m_FunctionName, function);
    execute(functions);
}

CJsonApi::~CJsonApi() = default;

QString CJsonApi::functionNameOf(const QUrl &url, const QString &apiRoot)
{
    // Decoding comes before the cut: under "/api/" (5 characters) the path "/api/%67etFile"
    // becomes "/api/getFile" and yields "getFile". The prefix itself is not compared here.
    return url.path(QUrl::FullyDecoded).mid(apiRoot.length());
}

QString CJsonApi::functionName() const
{
    return m_FunctionName;
}

// False must mean that nothing has been written, because the constructor then goes on to execute;
// true means the reply, a refusal included, is written.
bool CJsonApi::executeDirect()
{
    // A body (POST, PUT) is read through the chain; a preflight has its
    // own answer.
    const qhttp::THttpMethod method = request()->method();
    if (method == qhttp::THttpMethod::Post || method == qhttp::THttpMethod::Put)
        return false;
    if (method == qhttp::THttpMethod::Options && !request()->headers().value("origin").isEmpty())
        return false;
    FunctionAttributes attributes;
    const DirectFunction function = directFunction(m_FunctionName, &attributes);
    if (!function)
        return false;
    // An API function answers from the event loop; a wait in it is nested.
    const CLockWatchDispatch dispatch;
    m_QueryParameters = QUrlQuery(request()->url());
    ApiError code = AE_InternalError;
    QString message;
    if (failedCheck(attributes, &code, &message)) {
        writeVariantReply(jsonError(code, message));
        return true;
    }
    writeVariantReply((this->*function)());
    return true;
}

void CJsonApi::execute(QMap<QString, CApiFunc> functions)
{
    const CLockWatchDispatch dispatch;
    const qhttp::THttpMethod method = request()->method();
    // A preflight is answered before any lookup or check, since browsers send it without
    // credentials. OPTIONS without an Origin header is handled like a request without a body.
    if (method == qhttp::THttpMethod::Options && !request()->headers().value("origin").isEmpty()) {
        writeDevelopmentOptionsReply();
        return;
    }
    if (method == qhttp::THttpMethod::Post || method == qhttp::THttpMethod::Put) {
        // The body is read only for a function that exists and whose checks
        // passed, and then only up to its limit: nobody may make the agent
        // buffer a body for a request it refuses anyway.
        const QString name = functionName();
        if (!functions.contains(name)) {
            executeFunction(functions).evalCont();
            return;
        }
        // Copied into the steps below, because the map is gone once execute returns while the
        // chain may still wait for the body.
        const CApiFunc function = functions.value(name);
        qhttp::server::QHttpRequest *incoming = request();
        (
            checkFunction(function.attributes) >>
            [this, incoming, function] {
                // Set before collecting starts, so the limit covers the body from its first byte:
                // 4194304 bytes with FA_Session, otherwise 65536.
                incoming->setBodyLimit(function.attributes.testFlag(FA_Session) ? MaxBodySize
                                                                                : MaxPublicBodySize);
                incoming->collectData();
                return waitForOnEnd();
            }
            >>
            [this, function] {
                readBody();
                return runFunction(function);
            })
            .evalCont();
        return;
    }
    m_QueryParameters = QUrlQuery(request()->url());
    executeFunction(functions).evalCont();
}

void CJsonApi::readBody()
{
    // Parameters of a POST or PUT come from the body; the URL's query is not read into them.
    m_RequestBody = request()->collectedData();
    // Unparsable JSON does not end the request: the function still runs and finds its parameters
    // absent.
    if (!readBodyParameters(m_RequestBody, &m_QueryParameters, &m_JsonParameters))
        // The path only: a query may carry credentials.
        KM_WARNING << "got invalid json" << m_RequestBody.size() << request()->url().path();
}

Cont<Unit> CJsonApi::executeFunction(QMap<QString, CApiFunc> functions)
{
    const QString name = functionName();
    const auto found = functions.constFind(name);
    if (found != functions.constEnd()) {
        const CApiFunc function = found.value();
        // A failed check writes its error and ends the chain, so runFunction is reached only after
        // a pass.
        return checkFunction(function.attributes) >>
            [this, function] { return runFunction(function); };
    }
    return writeVariantResult(jsonError(AE_UnknownError, jsonApiTr("Unknown function")));
}

Cont<Unit> CJsonApi::runFunction(CApiFunc function)
{
    if (function.raw)
        return *function.raw >>= [this](QByteArray bytes) { return compressAndWrite(bytes); };
    if (function.result)
        return *function.result >>= [this](QVariant value) { return writeVariantResult(value); };
    // Reached only by an entry with neither continuation set; it still gets a reply.
    return writeVariantResult(jsonError(AE_InternalError, QString()));
}

// Turns failedCheck's outcome into a chain step.
Cont<Unit> CJsonApi::checkFunction(FunctionAttributes attributes)
{
    ApiError code = AE_InternalError;
    QString message;
    if (failedCheck(attributes, &code, &message))
        return jsonErrorCont<Unit>(code, message);
    return pure(Unit());
}

// The first failure decides the answer. `message` is left as the caller set it for method and
// session failures.
bool CJsonApi::failedCheck(FunctionAttributes attributes, ApiError *code, QString *message)
{
    if (attributes.testFlag(FA_PostOnly) && request()->method() != qhttp::THttpMethod::Post) {
        *code = AE_MethodNotAllowed;
        return true;
    }
    if (attributes.testFlag(FA_Session)) {
        CRegServer *regServer = sRegServer();
        // Without a registration server object a login counts as required, so functions needing a
        // session are refused.
        const bool loginRequired = !regServer || regServer->isLoginRequired(false);
        // Holds only while a login is still required; once one exists, the same local request
        // needs a session or authorization.
        const bool firstStart
            = attributes.testFlag(FA_FirstStartLocal) && regServer && loginRequired && isLocalRequest();
        if (!firstStart) {
            if (loginRequired) {
                *code = AE_MissingSession;
                return true;
            }
            if (!hasSessionOrAuthorization(QStringLiteral("api"))) {
                *code = AE_MissingSession;
                return true;
            }
        }
    }
    // Hidden functions answer exactly like functions that do not exist.
    bool hidden = attributes.testFlag(FA_NoWebApi) && m_ApiType == AT_Web;
    if (!hidden && attributes.testFlag(FA_InboxUser)) {
        CUserManager *users = sUserManager();
        // Without a user manager the function stays hidden.
        hidden = !users || !users->iAmInboxUser();
    }
    // testFlag needs all bits of 22 (16 + 4 + 2), so such a row has also passed the session and
    // web API tests above; a row with 6 does not match.
    if (!hidden && attributes.testFlag(FA_LocalOnly))
        hidden = !isLocalRequest();
    if (hidden) {
        *code = AE_UnknownError;
        *message = jsonApiTr("Unknown function");
        return true;
    }
    return false;
}
