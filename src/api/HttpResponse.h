#pragma once

// CHttpResponse: the base of every object that answers one request of the
// local HTTP API. The router (CHttpApi::onNewRequest) creates one per request
// on the main thread and keeps no pointer to it; the object writes headers
// and body through the kit's response, ends the reply once the request body
// is complete (onEnd) and deletes itself when the kit reports the reply done.
//
// Its code may wait (a server asked in a nested loop) while its client
// leaves: the object is a CLifeGuard, marked gone then, and freed only once
// its code is done: the router's frame holds it until releaseCreationHold(),
// onEnd() runs under a hold, and so does every continuation guarded by it.
// It holds the kit's request and response for its whole life, so both stay
// readable; what it writes to them once gone is dropped.
// Besides that it carries the header helpers, the HTTP Basic authorization
// check, reply compression and the request inspections every response needs.

#include <memory>

#include <QByteArray>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QStringList>

#include "api/WebSessions.h"
#include "db/DBInbox.h"
#include "kernel/Kernel.h"
#include "misc/LifeGuard.h"

class CHttpApi;
class QDateTime;

namespace qhttp {
namespace server {
class QHttpRequest;
class QHttpResponse;
} // namespace server
} // namespace qhttp

class CHttpResponse : public CLifeGuard, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpResponse)

public:
    CHttpResponse(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                  CHttpApi *api);
    ~CHttpResponse() override;

    void setContentTypeByFileName(const QString &fileName);
    void setContentLength(const QByteArray &body);
    void noCache();
    // `time` is formatted as it is: callers pass UTC.
    void setLastModified(const QDateTime &time);
    void setETag(const QByteArray &body);
    void setSetCookieHeader(const QString &cookie);
    // The CORS answer headers, only for one of the agent's own origins.
    void setAllowOrigin();
    // A minimal HTML page with `text`; the reply is ended by onEnd().
    void generateReply(unsigned short status, const QByteArray &text);
    // The body to send, gzipped (with "Content-Encoding") when the client
    // accepts it and the body is large enough to gain from it.
    QByteArray compressByteArray(const QByteArray &body);
    // "Accept-Encoding" names gzip with a quality above 0.
    bool acceptsGzip() const;
    static QByteArray gzip(const QByteArray &data);

    QString getKnownHeader(QNetworkRequest::KnownHeaders header) const;
    // HTTP Basic credentials that are right; each request's result counts
    // once for or against its peer and the password compared (the API
    // password, else the account's; CLoginThrottle).
    bool hasValidAuthorizationHeader() const;
    // A valid session of `realm`, else right Basic credentials. A session
    // that stands in for a header the request also carries ends the check
    // held for that header at once, not with a reply that may come only
    // after a long upload.
    bool hasSessionOrAuthorization(const QString &realm);
    // The throttle's target of Basic credentials: the API password where
    // one is set, else the account's.
    static QString authorizationTarget();
    // Sent by the user this agent runs as, on this machine, not through a
    // proxy (see qhttp::TPeer).
    bool isLocalRequest() const;
    static bool isLocalPeer(const qhttp::server::QHttpRequest *request);
    QStringList getBrowserLanguages() const;
    // An iOS WebKit browser.
    bool guessUserAgent() const;

    // Web sessions of the request (see CWebSessions); a cookie they hand
    // out becomes the reply's "Set-Cookie".
    void createSession(QString realm, QByteArray cookieName);
    void createInboxSession(CDBInbox inbox);
    // Validates with an activity update.
    bool validateSession(QString realm, bool checkTimeOut);
    // validateSession, also counting a session created earlier while
    // answering this request (a login's reply).
    bool validateSessionWithReply(QString realm, bool checkTimeOut);
    bool validateInboxSession(CDBInbox inbox);
    // Also find a session created earlier while answering this request.
    QVariant getSessionValue(CWebSessions::SessionField field);
    void setSessionValue(CWebSessions::SessionField field, QVariant value);
    bool invalidateCurrentSession();

    qhttp::server::QHttpRequest *request() const { return m_Request; }
    qhttp::server::QHttpResponse *response() const { return m_Response; }
    CHttpApi *api() const { return m_Api; }

    // The creator's frame is done with the object (the router calls it once
    // the constructor and the first steps have run).
    void releaseCreationHold();

public slots:
    virtual void onEnd();

protected:
    // "Set-Cookie" for a session cookie: "secure" over TLS, ours or that of
    // an https origin in front of us.
    void setSessionCookie(const QString &cookie);

private:
    bool checkAuthorizationHeader(const QByteArray &header) const;
    QString cookieText() const;
    // The request's cookies and the cookie this reply sets so far.
    QString cookieTextWithReply() const;
    // Validates the session the cookie text names; a cookie that deletes an
    // expired one goes into the reply.
    bool validateSessionOf(const QString &cookies, const QString &realm, bool checkTimeOut);

    // The request's end, run under a hold.
    void onRequestEnd();
    void onReplyDone(bool flushed);

    qhttp::server::QHttpRequest *m_Request;
    qhttp::server::QHttpResponse *m_Response;
    // Both kept for as long as this object lives.
    const CLifeGuard::Hold m_RequestHold;
    const CLifeGuard::Hold m_ResponseHold;
    std::unique_ptr<CLifeGuard::Hold> m_CreationHold;
    CHttpApi *m_Api;
    // The password-less inbox whose visitor has no session yet.
    CDBInbox m_OpenInbox;
    bool m_HasOpenInbox = false;
    mutable bool m_AuthorizationChecked = false;
    mutable bool m_AuthorizationValid = false;
};

// application/x-www-form-urlencoded text decoded; control bytes other than
// tab, line feed and carriage return are dropped.
QString decodeUtf8XWwwFormUrlencoded(const QString &text);

// The cookie tokenizer: each takes its token off the front of `text`.
QByteArray parseCookieName(QByteArray &text);
QByteArray parseCookieValue(QByteArray &text);
QPair<QByteArray, QByteArray> parseCookieNameValue(QByteArray &text);
