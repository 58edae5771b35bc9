// CHTTPImpl: large PUTs over the engine's own connection (CHttpBlobPut).

#include "transfer/HTTPImpl.h"

#include <QHash>
#include <QIODevice>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QSslCertificate>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HttpBlobPut.h"

namespace {

// The request target Qt's HTTP client sends for a URL without a proxy.
QByteArray blobPutRequestTarget(const QUrl &url)
{
    QUrl::FormattingOptions format(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded
        | QUrl::RemoveScheme | QUrl::RemoveAuthority);
    QUrl copy = url;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return copy.toEncoded(format);
}

// True when the challenges offer Basic and no scheme Qt's client prefers
// to it (it answers with the strongest one offered).
bool blobPutBasicIsChosen(const QList<QByteArray> &challenges)
{
    bool basic = false;
    for (const QByteArray &challenge : challenges) {
        // Several challenges may share one header, separated by commas (Qt
        // may also join repeated headers with line feeds); a part that is a
        // parameter ("nonce=...") names no scheme.
        for (const QByteArray &line : challenge.split('\n')) {
            for (const QByteArray &part : line.split(',')) {
                const QByteArray scheme = part.trimmed().split(' ').first().toLower();
                if (scheme == "basic")
                    basic = true;
                else if (scheme == "digest" || scheme == "ntlm" || scheme == "negotiate")
                    return false;
            }
        }
    }
    return basic;
}

struct SBlobPutSchemes
{
    QMutex mutex;
    // Origin -> Basic is its chosen scheme.
    QHash<QString, bool> basic;
};

SBlobPutSchemes &blobPutSchemes()
{
    static SBlobPutSchemes schemes;
    return schemes;
}

} // namespace

void CHTTPImpl::rememberChallenge(const QString &origin, const QList<QByteArray> &challenges)
{
    if (origin.isEmpty() || challenges.isEmpty())
        return;
    SBlobPutSchemes &schemes = blobPutSchemes();
    const QMutexLocker locker(&schemes.mutex);
    schemes.basic.insert(origin, blobPutBasicIsChosen(challenges));
}

bool CHTTPImpl::originChoseBasic(const QString &origin)
{
    SBlobPutSchemes &schemes = blobPutSchemes();
    const QMutexLocker locker(&schemes.mutex);
    return schemes.basic.value(origin, false);
}

bool CHTTPImpl::sendBlobPut(const QNetworkRequest &request, QIODevice *body)
{
    QNetworkAccessManager *nam = manager();
    if (!nam)
        return false;
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (!reachesDirectly(nam, url)) {
        KM_TRACE << "Large upload takes the manager's path: a proxy applies." << "Host:" << url.host();
        return false;
    }

    CHttpBlobPut::THeaders headers;
    bool hasAgent = false;
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        hasAgent = hasAgent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        headers.append(qMakePair(name, request.rawHeader(name)));
    }
    // What Qt's client sends when the request names no agent.
    if (!hasAgent)
        headers.append(qMakePair(QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Mozilla/5.0")));
    const qint64 length = body->size() - body->pos();
    headers.append(qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(length)));
    // The credentials go along at once, only to the server they were given
    // for, and only once that server chose Basic itself: a server that asks
    // for another scheme never gets the password in the clear.
    m_BlobPutSentCredentials = credentialsBelongTo(url) && originChoseBasic(m_AuthenticatorOrigin);
    if (m_BlobPutSentCredentials)
        headers.append(qMakePair(QByteArrayLiteral("Authorization"),
            QByteArrayLiteral("Basic ")
                + (m_Authenticator.user().toLatin1() + ':' + m_Authenticator.password().toLatin1()).toBase64()));
    // One request per connection: a large body costs far more than a new one.
    headers.append(qMakePair(QByteArrayLiteral("Connection"), QByteArrayLiteral("close")));

    if (!m_BlobPut) {
        m_BlobPut = new CHttpBlobPut(this);
        bool ok = true;
        ok &= bool(connect(m_BlobPut, &CHttpBlobPut::uploadProgress, this, &CHTTPImpl::onUploadProgress));
        ok &= bool(connect(
            m_BlobPut, &CHttpBlobPut::responseProgress, this, &CHTTPImpl::onBlobPutResponseProgress));
        ok &= bool(connect(m_BlobPut, &CHttpBlobPut::sslErrors, this, &CHTTPImpl::onBlobPutSslErrors));
        ok &= bool(connect(m_BlobPut, &CHttpBlobPut::finished, this, &CHTTPImpl::onBlobPutFinished));
        KM_ASSERT(ok);
    }
    m_BlobPutRequest = request;
    m_BlobPutBody = body;
    m_BlobPutBodyStart = body->pos();
    m_ViaBlobPut = true;
    m_InFlight = true;
    m_BlobPut->start(url, blobPutRequestTarget(url), headers, body, length, request.sslConfiguration());
    return true;
}

bool CHTTPImpl::credentialsBelongTo(const QUrl &url) const
{
    return !m_RefuseCredentials && !(m_Authenticator.user().isEmpty() && m_Authenticator.password().isEmpty())
        && originOf(url) == m_AuthenticatorOrigin;
}

bool CHTTPImpl::rewindBlobPutBody()
{
    return m_BlobPutBody && m_BlobPutBody->isOpen() && m_BlobPutBody->seek(m_BlobPutBodyStart);
}

void CHTTPImpl::onBlobPutResponseProgress()
{
    if (m_OverallTimeoutMs == 0)
        resetTimeout(timeoutValue(eProgressTimeout));
}

void CHTTPImpl::onBlobPutSslErrors(const QList<QSslError> &errors)
{
    switch (decideSslErrors(errors, m_BlobPut->peerCertificate(), m_BlobPut->url())) {
    case ESslDecision::eIgnoreAll:
        m_BlobPut->ignoreAllSslErrors();
        return;
    case ESslDecision::eIgnoreListed:
        m_BlobPut->ignoreSslErrors(errors);
        return;
    case ESslDecision::eFail:
        return;
    }
}

void CHTTPImpl::onBlobPutFinished()
{
    if (!m_ViaBlobPut)
        return;
    // An abort (or the time-out) may land after the head of a challenge
    // came: the request ends there, it is not sent again.
    const bool cutOff = m_TimedOut || m_BlobPut->error() == QNetworkReply::OperationCanceledError;
    if (m_BlobPut->statusCode() == 401 && !cutOff) {
        const QList<QByteArray> challenges = m_BlobPut->rawHeaders("WWW-Authenticate");
        rememberChallenge(originOf(m_BlobPut->url()), challenges);
        const bool basic = blobPutBasicIsChosen(challenges);
        // A first Basic challenge: the same connection kind again, now with
        // the credentials (sendBlobPut() adds them; a second 401 ends here).
        if (basic && !m_BlobPutSentCredentials && credentialsBelongTo(m_BlobPut->url()) && rewindBlobPutBody()) {
            const QNetworkRequest request = m_BlobPutRequest;
            if (sendBlobPut(request, m_BlobPutBody))
                return;
        }
        if (!m_BlobPutSentCredentials || !basic) {
            // The manager answers a challenge the way every other request
            // gets it answered (or refuses without credentials).
            if (rewindBlobPutBody()) {
                KM_LOG << "Sent large upload again through the manager: challenged." << "Host:"
                       << m_BlobPut->url().host();
                m_ViaBlobPut = false;
                if (send(m_BlobPutRequest, "PUT", m_BlobPutBody))
                    return;
            }
        } else {
            KM_LOG << "wrong credentials supplied";
        }
    }
    finishRequest();
}
