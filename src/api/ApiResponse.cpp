/*
 * Turns the outcome of an API call into an HTTP reply. A value becomes JSON with its headers,
 * writeBody sends status, length and bytes at once, and the reply is ended only after the request
 * has ended. That wait rests on m_Ended and m_EndChain: steps registered early are collected and
 * run by onEnd, later ones run immediately. Errors pass through jsonError, which stores the status
 * writeBody reads, so an error object must be built before its body is written.
 */
#include "api/ApiResponse.h"

#include <cstring>

#include <QCoreApplication>
#include <QUrl>

#include "api/JsonApi.h"
#include "core/GuiItemCache.h"
#include "core/SpaceManager.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"
#include "misc/SpacePathKey.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qtjson/QtJson.h"
#include "sync/VersionReadMark.h"
#include "transfer/NetworkSettings.h"

namespace {

// Looks the text up under the context "CApiResponse"; the disambiguation separates equal source
// texts that need different translations.
QString apiResponseTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CApiResponse", text, disambiguation);
}

} // namespace

// m_EndChain starts as a step that is already complete, so the first waiter is appended like any
// later one.
CApiResponse::CApiResponse(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                           CHttpApi *api, bool shellExtension)
    : CHttpResponse(request, response, api)
    , m_EndChain(pure(Unit()))
    , m_ShellExtension(shellExtension)
{
}

CApiResponse::~CApiResponse() = default;

void CApiResponse::onEnd()
{
    // Set before the waiters run: one that calls waitForOnEnd again is then served at once instead
    // of joining a chain that has already been taken.
    m_Ended = true;
    // Every waiter registered so far, in order; each runs once. A reply
    // written without a chain ends after them, as its waiter would have
    // been registered last.
    const Cont<Unit> waiters = m_EndChain;
    // Emptied before the run, so a second onEnd finds no old waiters.
    m_EndChain = pure(Unit());
    waiters.evalCont();
    if (m_EndWhenRequestEnds) {
        // Cleared before the reply is ended, so a repeated onEnd does not end it twice.
        m_EndWhenRequestEnds = false;
        response()->end(QByteArray());
    }
}

void CApiResponse::endWhenRequestEnds()
{
    if (m_Ended)
        response()->end(QByteArray());
    else
        m_EndWhenRequestEnds = true;
}

// Registration happens when the returned continuation is evaluated, not when this method is
// called.
Cont<Unit> CApiResponse::waitForOnEnd()
{
    return Cont<Unit>(response(), [this](Cont<Unit>::Callback callback) {
        if (m_Ended) {
            callback(Unit());
            return;
        }
        // Appending keeps the order: after waiters A and B the chain is start, A, B. The step
        // returns pure(Unit()) whatever the callback led to, so a waiter whose own chain stops
        // does not hold up those behind it.
        m_EndChain = m_EndChain >> [callback] {
            callback(Unit());
            return pure(Unit());
        };
    });
}

void CApiResponse::writeBody(QByteArray body)
{
    // Function replies (JSON and raw) carry user data: never stored.
    noCache();
    // Compression comes before the length is set, because content-length must count the bytes
    // really sent.
    body = compressByteArray(body);
    setContentLength(body);
    // m_StatusCode holds 400 from the start, so it counts only when m_Error is set. A plain result
    // gives 200; after jsonError(AE_UnknownSpace) the reply goes out with 404.
    response()->setStatusCode(m_Error ? m_StatusCode : 200);
    response()->write(body);
}

// The body is written during the call, even if the returned continuation is never evaluated;
// evaluating it is what ends the reply.
Cont<Unit> CApiResponse::compressAndWrite(QByteArray body)
{
    writeBody(std::move(body));
    qhttp::server::QHttpResponse *reply = response();
    return waitForOnEnd() >> [reply] {
        reply->end(QByteArray());
        return neverCont<Unit>();
    };
}

Cont<Unit> CApiResponse::writeVariantResult(QVariant result)
{
    return compressAndWrite(variantReplyBody(std::move(result)));
}

void CApiResponse::writeVariantReply(QVariant result)
{
    writeBody(variantReplyBody(std::move(result)));
    // Must follow writeBody: when the request has already ended, this ends the reply on the spot.
    endWhenRequestEnds();
}

QByteArray CApiResponse::variantReplyBody(QVariant result)
{
    // jsonError also marks the reply as failed. As this method runs before writeBody picks the
    // status, a missing result goes out as error 1 with status 500, not 200.
    if (!result.isValid() || result.isNull())
        result = jsonError(AE_InternalError, apiResponseTr("ResultVariant Null"));
    noCache();
    bool serialized = false;
    QByteArray json = QtJson::serialize(result, serialized);
    if (!serialized) {
        // A value without JSON form must not go out as an empty success.
        json = QtJson::serialize(jsonError(AE_InternalError, apiResponseTr("ResultVariant not serializable")));
    }
    setAllowOrigin();
    response()->addHeader("content-type", "application/json; charset=utf-8");
    return json;
}

// Gives the write the type Cont<QVariant>, for chains whose steps deliver a QVariant. The empty
// value is never delivered, since the write before it ends the chain.
Cont<QVariant> CApiResponse::writeVariantResultVariant(QVariant result)
{
    return writeVariantResult(result) >> [] { return pure(QVariant()); };
}

// Sends headers only, with a fixed status 200 that ignores m_Error. The chain is evaluated here,
// so the caller has nothing left to run.
void CApiResponse::writeDevelopmentOptionsReply()
{
    setAllowOrigin();
    response()->addHeader("access-control-allow-methods", "POST, GET, OPTIONS, PUT, DELETE");
    response()->addHeader("access-control-allow-headers", "Content-Type, Cache-Control, Origin, X-PINGOTHER");
    response()->addHeader("content-length", "0");
    response()->setStatusCode(200);
    qhttp::server::QHttpResponse *reply = response();
    (waitForOnEnd() >> [reply] {
        reply->end(QByteArray());
        return pure(Unit());
    }).evalCont();
}

// Besides building the object this changes the reply's state, so call it only when the error will
// be sent. With AE_UnknownSpace and no message it gives result false, error 40, the default text
// and status_code 404.
QVariantMap CApiResponse::jsonError(ApiError code, const QString &message)
{
    m_Error = true;
    QVariantMap error;
    error.insert(QStringLiteral("result"), false);
    error.insert(QStringLiteral("error"), int(code));
    error.insert(QStringLiteral("error_message"), message.isEmpty() ? getDefaultMessage(code) : message);
    error.insert(QStringLiteral("status_code"), int(errorToStatusCode(code)));
    m_StatusCode = errorToStatusCode(code);
    // The proxy keys are added only if the network settings exist and report that authentication
    // is required; a client must cope with their absence.
    if (code == AE_ProxyAuthenticationRequired) {
        CNetworkSettings *network = CNetworkSettings::instance();
        if (network && network->isAuthRequired()) {
            QString realm;
            const QNetworkProxy proxy = network->getUnauthenticatedProxy(realm);
            error.insert(QStringLiteral("proxyHost"), proxy.hostName());
            error.insert(QStringLiteral("proxyPort"), int(proxy.port()));
            error.insert(QStringLiteral("proxyRealm"), realm);
        }
    }
    if (code == AE_InternalError) {
        // Logs the message as passed in, so it is empty where the client receives the default
        // text.
        KM_ERROR << "Returning from API call" << request()->url().path(QUrl::FullyDecoded)
                 << "with internal error 500, message:" << message;
    }
    return error;
}

// Reports a system error inside a successful reply: result is true and m_Error stays untouched, so
// the status remains 200 and the client must look at errno. The value -1 stands for an internal
// error and has no system text; other values take theirs from strerror unless a message is given.
QVariantMap CApiResponse::errnoReply(int err, const QString &message)
{
    QVariantMap reply;
    reply.insert(QStringLiteral("result"), true);
    reply.insert(QStringLiteral("errno"), err);
    reply.insert(QStringLiteral("internalError"), err == -1);
    QString text = message;
    if (text.isEmpty())
        text = err == -1 ? apiResponseTr("Internal error") : QString::fromLocal8Bit(std::strerror(err));
    reply.insert(QStringLiteral("error_message"), text);
    KM_CRITICAL << "errnoReply: " << err << " : " << message;
    return reply;
}

// Builds on error 70, so the reply carries status 409. Without the alerts object the question is
// empty and featureHasOldBehaviour is false.
QVariantMap CApiResponse::featureUpgradeResponse(CDontShowAgainAlerts::AlertType feature, unsigned int spaceId)
{
    QVariantMap reply = jsonError(AE_UpgradeRequired, QString());
    CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
    reply.insert(QStringLiteral("featureSpaceId"), spaceId);
    reply.insert(QStringLiteral("featureId"), int(feature));
    reply.insert(QStringLiteral("featureQuestion"), alerts ? alerts->featureUpgradeQuestion(feature) : QString());
    reply.insert(QStringLiteral("featureHasOldBehaviour"), alerts && alerts->featureHasOldBehaviour(feature));
    return reply;
}

QString CApiResponse::getDefaultMessage(ApiError code)
{
    switch (code) {
    case AE_InternalError:
        return apiResponseTr("Internal error");
    case AE_MethodNotAllowed:
        return apiResponseTr("HTTP method not allowed");
    case AE_UnknownError:
        return apiResponseTr("Unknown error");
    case AE_MissingParameter:
        return apiResponseTr("Missing parameter");
    case AE_InvalidParameter:
        return apiResponseTr("Invalid parameter");
    case AE_InsufficientRights:
        return apiResponseTr("Insufficient rights");
    case AE_UnknownSpace:
        return apiResponseTr("Unknown Space", "SPACEFOLDER");
    case AE_UnknownUser:
        return apiResponseTr("Unknown user");
    case AE_UnknownAddressId:
        return apiResponseTr("Unknown address id");
    case AE_InvalidFileKey:
        return apiResponseTr("Invalid file key");
    case AE_ResourceNotFound:
        return apiResponseTr("Requested resource not found");
    case AE_MissingSession:
        return apiResponseTr("Missing session");
    case AE_InvalidLogin:
        return apiResponseTr("Invalid login");
    case AE_ProxyAuthenticationRequired:
        return apiResponseTr("Proxy authentication required");
    case AE_SuperPinRequired:
        return apiResponseTr("Super PIN required");
    case AE_AuthenticationRequired:
        return apiResponseTr("Authentication required");
    case AE_TemporarilyUnavailable:
        return apiResponseTr("Requested resource temporarily unavailable");
    case AE_UpgradeInProgress:
        return apiResponseTr("Upgrade in progress, please try again shortly");
    case AE_WebLoginDisabled:
        return apiResponseTr("This web-login has been disabled");
    case AE_InboxDisabled:
        return apiResponseTr("This inbox has been disabled");
    case AE_UpgradeRequired:
        return apiResponseTr("Upgrade required");
    case AE_SuperPinConfirmationRequired:
        return apiResponseTr("Confirmation required for super PIN activation");
    // Has no text of its own and leaves the switch for the enum-name fallback below.
    case AE_ActivationPending:
        break;
    }
    return enumToString<CJsonApi, ApiError>(code, "ApiError", false, false);
}

// Several codes share a status: wrong parameters, lacking rights and a failed login all give 400.
// Clients have to tell them apart by the error number in the body.
quint16 CApiResponse::errorToStatusCode(ApiError code)
{
    switch (code) {
    case AE_MethodNotAllowed:
        return 405;
    case AE_UnknownError:
    case AE_MissingParameter:
    case AE_InvalidParameter:
    case AE_InsufficientRights:
    case AE_InvalidLogin:
    case AE_ActivationPending:
    case AE_AuthenticationRequired:
        return 400;
    case AE_UnknownSpace:
    case AE_UnknownUser:
    case AE_UnknownAddressId:
    case AE_InvalidFileKey:
    case AE_ResourceNotFound:
        return 404;
    // A final status, so that the peer reads the error object.
    case AE_TemporarilyUnavailable:
        return 503;
    case AE_UpgradeRequired:
    case AE_SuperPinConfirmationRequired:
        return 409;
    case AE_InternalError:
    case AE_MissingSession:
    case AE_ProxyAuthenticationRequired:
    case AE_SuperPinRequired:
    case AE_UpgradeInProgress:
    case AE_WebLoginDisabled:
    case AE_InboxDisabled:
        return 500;
    }
    // Reached only by a value outside the enum, as the switch covers each enumerator.
    return 500;
}

// Delivers an empty QVariant as the go-ahead; on failure the error is written and later steps do
// not run. It checks the key's form and that the Space is known, not that the file exists.
Cont<QVariant> CApiResponse::checkFileKeyCont(CSpacePathKey key)
{
    if (key.getSpaceID() == 0 || key.getPath().isEmpty())
        return jsonErrorCont<QVariant>(AE_InvalidFileKey, QString());
    CSpaceManager *manager = sSpaceManager();
    if (!manager || !manager->getAllSpaceIDs().contains(key.getSpaceID()))
        return jsonErrorCont<QVariant>(AE_UnknownSpace, QString());
    return pure(QVariant());
}

Cont<CDBFile> CApiResponse::getFileByFileKeyCont(CSpacePathKey key)
{
    return checkFileKeyCont(key) >> [this, key] {
        CGuiItemCache *cache = CGuiItemCache::instance();
        const QList<CDBFile> files = cache ? cache->getFiles(key) : QList<CDBFile>();
        // value(0) yields a default CDBFile for an empty list, so this line needs no bounds check;
        // emptiness is tested separately below.
        const CDBFile file = files.value(0);
        if (!files.isEmpty() && file.isValid(true))
            return pure(file);
        return jsonErrorCont<CDBFile>(AE_InvalidFileKey, apiResponseTr("File not found"));
    };
}

void CApiResponse::markFileRead(CDBVersion version)
{
    // Nothing to tell the client here: the download is done either way.
    if (CVersionReadMark::markOpened(version, true) == CVersionReadMark::RM_CommitFailed)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
}
