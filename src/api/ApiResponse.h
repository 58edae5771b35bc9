#pragma once

// CApiResponse: the base of the replies of the HTTP API that answer with JSON
// or with the result of a continuation (the JSON handler and the raw
// endpoints). It adds to CHttpResponse an error state with its HTTP status,
// waiting for the end of the request body (waitForOnEnd), writing a JSON
// value or raw bytes and ending the reply, the CORS preflight answer, and
// the error object of the API error codes (ApiError). Main thread, one
// object per request, deleted when the reply is done.
//
// Every chain that writes a reply ends there: the write's continuation never
// delivers, so no step after it runs.
//
//   ... >>= step >>= [this](QVariant v) { return writeVariantResult(v); }
//         (written at once; ended when the request body is complete)

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "api/HttpResponse.h"
#include "db/DBFile.h"
#include "kernel/DontShowAgainAlerts.h"
#include "misc/Cont.h"

class CDBVersion;
class CGenerateEvent;
class CSpacePathKey;

class CApiResponse : public CHttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CApiResponse)

public:
    enum ApiError : qint32 {
        AE_InternalError = 1,
        AE_MethodNotAllowed = 2,
        AE_UnknownError = 3,
        AE_MissingParameter = 20,
        AE_InvalidParameter = 21,
        AE_InsufficientRights = 30,
        AE_UnknownSpace = 40,
        AE_UnknownUser = 41,
        AE_UnknownAddressId = 42,
        AE_InvalidFileKey = 43,
        AE_ResourceNotFound = 44,
        AE_MissingSession = 50,
        AE_InvalidLogin = 51,
        AE_ProxyAuthenticationRequired = 52,
        AE_ActivationPending = 53,
        AE_SuperPinRequired = 54,
        AE_AuthenticationRequired = 55,
        AE_TemporarilyUnavailable = 60,
        AE_UpgradeInProgress = 61,
        AE_WebLoginDisabled = 62,
        AE_InboxDisabled = 63,
        AE_UpgradeRequired = 70,
        AE_SuperPinConfirmationRequired = 71,
    };

    CApiResponse(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api,
                 bool shellExtension);
    ~CApiResponse() override;

    // Delivers once the request body has completely arrived.
    Cont<Unit> waitForOnEnd();
    // Writes `body` (compressed when worth it) as the reply at once; ends the
    // reply when the request has ended. Never delivers.
    Cont<Unit> compressAndWrite(QByteArray body);
    Cont<Unit> writeVariantResult(QVariant result);
    Cont<QVariant> writeVariantResultVariant(QVariant result);
    // writeVariantResult without a chain, for a caller that has its value
    // at once: the same bytes, the reply ended when the request has ended.
    void writeVariantReply(QVariant result);
    // The answer to a CORS preflight request.
    void writeDevelopmentOptionsReply();

    // The error object of `code`; marks the reply as failed.
    QVariantMap jsonError(ApiError code, const QString &message);
    QVariantMap errnoReply(int err, const QString &message);
    QVariantMap featureUpgradeResponse(CDontShowAgainAlerts::AlertType feature, unsigned int spaceId);
    static QString getDefaultMessage(ApiError code);
    static quint16 errorToStatusCode(ApiError code);

    // Error continuations: the error object is written while the call runs;
    // running the returned continuation ends the reply once the request has
    // arrived, and it never delivers (the T() after the write is never
    // reached), so no step bound after it runs.
    template<class T>
    Cont<T> jsonErrorCont(ApiError code, const QString &message)
    {
        return writtenErrorCont<T>(jsonError(code, message));
    }
    // The "Upgrade required" reply (code 70) asking about `feature` in a Space.
    template<class T = QVariant>
    Cont<T> featureUpgradeResponseCont(CDontShowAgainAlerts::AlertType feature, unsigned int spaceId)
    {
        return writtenErrorCont<T>(featureUpgradeResponse(feature, spaceId));
    }

    // Queues the generator's events as one group and delivers the group's
    // ID once it has been processed (ApiResponse_Events.cpp). Nothing
    // queued: error 1 "Failed to queue events"; no completion within the
    // waiter's time-out: error 60. Either ends the chain.
    Cont<QByteArray> queueEventsAndWait(CGenerateEvent &generator);

    Cont<QVariant> checkFileKeyCont(CSpacePathKey key);
    Cont<CDBFile> getFileByFileKeyCont(CSpacePathKey key);
    // Records that the local user opened `version`, in a Space with automatic
    // read confirmations.
    void markFileRead(CDBVersion version);

    bool isError() const { return m_Error; }
    int statusCode() const { return m_StatusCode; }
    bool isShellExtension() const { return m_ShellExtension; }

public slots:
    void onEnd() override;

protected:
    template<class T>
    Cont<T> writtenErrorCont(const QVariantMap &error)
    {
        return writeVariantResult(error) >> [] { return pure(T()); };
    }

    // A step that never calls its callback: the end of a chain.
    template<class T>
    static Cont<T> neverCont()
    {
        return Cont<T>(nullptr, [](typename Cont<T>::Callback) {});
    }

private:
    // The headers of a JSON reply set; its body.
    QByteArray variantReplyBody(QVariant result);
    // Status, length and body (compressed when worth it) written.
    void writeBody(QByteArray body);
    // Ends the reply now if the request has ended, else in onEnd.
    void endWhenRequestEnds();

    bool m_Error = false;
    bool m_EndWhenRequestEnds = false;
    int m_StatusCode = 400;
    Cont<Unit> m_EndChain;
    bool m_Ended = false;
    const bool m_ShellExtension;
};
