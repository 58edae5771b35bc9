/*
 * Runs HTTP and WebDAV requests, one at a time per engine, through a QNetworkAccessManager or, for
 * large PUT bodies, through the engine's own CHttpBlobPut. A caller sets the URL, connects exactly
 * one receiver to requestFinished and calls a request method; initRequest() drops the previous
 * result and starts the time-out, then send() or sendBytes() creates the reply and wires its
 * signals. Incoming bytes go to the caller's device, to the own buffer or stay in the reply until
 * getData(). The end of a request passes through finishRequest(), which reports it. The accessors
 * for status, headers and errors read from the reply or from the blob PUT, as m_ViaBlobPut says,
 * and keep answering until the next request begins.
 */
#include "transfer/HTTPImpl.h"

#include <atomic>
#include <climits>

#include <QDebug>
#include <QIODevice>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QStringList>

#include "core/Task.h"
#include "db/TransferPath.h"
#include "fs/FSErrorInfo.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/HttpBlobPut.h"
#include "transfer/MultipartFormData.h"
#include "transfer/NAMPool.h"
#include "transfer/TcpLowDelay.h"
#include "transfer/V3Args.h"

namespace {

// The write-fault seam of tests (setWriteFaultForTesting).
bool (*g_HttpWriteFault)(qint64) = nullptr;

// Without a setting (or before the Spaces exist) a request may take two
// minutes; a configured time-out is never shorter than ten seconds.
constexpr int kHttpDefaultTimeoutBaseMs = 120000;
constexpr int kHttpMinimumTimeoutBaseMs = 10000;

// Phrases of the engine's own failures.
constexpr int kHttpPhraseUnknownNetworkError = 212;
constexpr int kHttpPhraseTimeout = 213;

// Zero means no override. A positive value replaces the configured base as it is, without being
// raised to the ten-second minimum.
std::atomic<int> g_HttpTimeoutBaseOverride {0};

const char kHttpPropfindDisplayName[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
                                        "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/></D:prop></D:propfind>";
const char kHttpPropfindAll[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
                                "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/><D:getcontentlength/>"
                                "<D:getcontenttype/><D:resourcetype/></D:prop></D:propfind>";

// Partial content (206) counts as success like 200. Status 0, which getLastStatusCode() gives
// while no status has arrived, does not.
bool httpIsSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// WebDAV spells the two values of its Overwrite header as the letters T and F.
QByteArray httpOverwriteValue(bool overwrite)
{
    return overwrite ? QByteArrayLiteral("T") : QByteArrayLiteral("F");
}

// The header names of the known headers an engine asks a reply for.
QByteArray httpKnownHeaderName(QNetworkRequest::KnownHeaders header)
{
    switch (header) {
    case QNetworkRequest::ContentTypeHeader:
        return QByteArrayLiteral("Content-Type");
    case QNetworkRequest::ContentLengthHeader:
        return QByteArrayLiteral("Content-Length");
    case QNetworkRequest::LocationHeader:
        return QByteArrayLiteral("Location");
    default:
        return QByteArray();
    }
}

// The body a request hands to Qt's network access manager in place of the
// caller's device: it reads the caller's device while the request is in
// flight and nothing once detach() was called at the end of the request.
//
// Why: Qt's HTTP thread asks for body bytes through events it posts to the
// reply, and for an aborted request such events still arrive after the reply
// finished, up to the reply's deletion. The caller may close, delete or
// reuse its device as soon as the engine reported the end; those late events
// then meet this object (a child of the reply, so it lives exactly as long
// as the reply can read it), which answers with the end of its data.
//
// Position and size follow the caller's device; a sequential device's
// readyRead and readChannelFinished are passed on until detached. Used only
// on the thread of the engine that made it.
class CHttpReplyBody : public QIODevice
{
public:
    // `source` must be open for reading; the body starts at its position.
    explicit CHttpReplyBody(QIODevice *source, QObject *parent = nullptr);
    ~CHttpReplyBody() override;

    // From now on the caller's device is neither read nor moved.
    void detach();

    bool isSequential() const override { return m_Sequential; }
    qint64 size() const override;
    qint64 bytesAvailable() const override;
    bool seek(qint64 pos) override;

protected:
    // Returns -1, the end of the data, once the source is detached, deleted or closed.
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // A QPointer turns null by itself when the caller deletes its device, so the one test on
    // m_Source covers both a detached and a deleted source.
    QPointer<QIODevice> m_Source;
    // Taken once at construction, because Qt may still ask isSequential() when the source is gone,
    // and the answer must not change during a request.
    const bool m_Sequential;
    // Where a detached body ends: where it stood.
    qint64 m_DetachedSize = 0;
};

// Ends the reading of the caller's body device by the reply's body, if any.
void httpDetachReplyBody(QNetworkReply *reply)
{
    // finishRequest() also comes here without a reply, after a blob PUT or after the reply was
    // destroyed. Replies started by sendBytes() have no such child and are left as they are.
    if (!reply)
        return;
    const QObjectList children = reply->children();
    for (QObject *child : children) {
        if (auto *body = dynamic_cast<CHttpReplyBody *>(child))
            body->detach();
    }
}

} // namespace

CHttpReplyBody::CHttpReplyBody(QIODevice *source, QObject *parent)
    : QIODevice(parent)
    , m_Source(source)
    , m_Sequential(source && source->isSequential())
{
    // The assertion states the precondition; the test for null below still leaves an open body
    // that reads as ended.
    KM_ASSERT(source && source->isOpen());
    // Unbuffered: nothing is read from the caller's device ahead of a request.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!source)
        return;
    // Sets only this body's own position, so that it agrees with the source from the start. With a
    // source of 1000 bytes standing at 200, pos() is 200, size() is 1000 and 800 bytes are left to
    // send.
    if (!m_Sequential)
        QIODevice::seek(source->pos());
    // Signal to signal: the reply listens to this body, so data arriving late on a sequential
    // source has to be announced again from here.
    bool ok = bool(connect(source, &QIODevice::readyRead, this, &QIODevice::readyRead));
    ok = bool(connect(source, &QIODevice::readChannelFinished, this, &QIODevice::readChannelFinished)) && ok;
    KM_ASSERT(ok);
}

CHttpReplyBody::~CHttpReplyBody()
{
    detach();
}

void CHttpReplyBody::detach()
{
    // A second call changes nothing, so the end of the request, deleteReply() and the destructor
    // can each detach without overwriting the size recorded first.
    if (!m_Source)
        return;
    disconnect(m_Source.data(), nullptr, this, nullptr);
    // Size and position become equal, which leaves nothing to read. A body detached at 300 of 1000
    // bytes reports size 300 from then on, and bytesAvailable() gives 0.
    m_DetachedSize = m_Sequential ? 0 : pos();
    m_Source = nullptr;
}

qint64 CHttpReplyBody::size() const
{
    // A sequential device has no total size; QIODevice's convention is to give the bytes available
    // now.
    if (m_Sequential)
        return bytesAvailable();
    return m_Source ? m_Source->size() : m_DetachedSize;
}

qint64 CHttpReplyBody::bytesAvailable() const
{
    // The base class knows only its own buffer for a sequential device, so the source's bytes are
    // added. For random access it computes size() minus pos(), and size() already follows the
    // source.
    if (m_Sequential)
        return QIODevice::bytesAvailable() + (m_Source ? m_Source->bytesAvailable() : 0);
    return QIODevice::bytesAvailable();
}

bool CHttpReplyBody::seek(qint64 pos)
{
    // A detached body stays where it is: its reply has nothing left to send.
    if (m_Sequential || !m_Source || !m_Source->seek(pos))
        return false;
    // Only after the source has moved: if its seek fails, both positions stay as they were and
    // remain in step.
    return QIODevice::seek(pos);
}

qint64 CHttpReplyBody::readData(char *data, qint64 maxSize)
{
    if (!m_Source || !m_Source->isOpen())
        return -1;
    // From this body's own position, wherever the caller's device stands.
    if (!m_Sequential && m_Source->pos() != pos() && !m_Source->seek(pos()))
        return -1;
    return m_Source->read(data, maxSize);
}

qint64 CHttpReplyBody::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}

// Start 0 and length 0 make get() send no Range header, which asks for the whole resource.
const CHTTPImpl::CDownloadRange CHTTPImpl::CDownloadRange::ALL(0, 0);
CNAMPool CHTTPImpl::s_NAMPool;
QMutex CHTTPImpl::s_Mutex;
QSet<QByteArray> CHTTPImpl::s_LoggedCerts;

// The method name stays "ERROR" until initRequest() sets a real one. The byte array behind
// m_Buffer is allocated here and freed in the destructor; it holds replies as well as the PROPFIND
// request body.
CHTTPImpl::CHTTPImpl(QObject *parent)
    : QObject(parent)
    , m_Method(QStringLiteral("ERROR"))
    , m_BufferBytes(new QByteArray)
{
    // Registered by name so that a status can be an argument of queued signals, which Qt has to
    // copy between threads.
    qRegisterMetaType<CHTTPImpl::CStatus>("CHTTPImpl::CStatus");
    m_Buffer.setBuffer(m_BufferBytes);
    m_Timeout.setSingleShot(true);
    m_Timeout.setInterval(timeoutValue(eInitialTimeout));
    const bool connectRes = bool(connect(&m_Timeout, &QTimer::timeout, this, &CHTTPImpl::onTimeout));
    KM_ASSERT(connectRes);
    connectToManager();
}

CHTTPImpl::~CHTTPImpl()
{
    // The timer goes first, so that no time-out can call into an engine whose parts are already
    // being taken down.
    const bool connectRes = disconnect(&m_Timeout, &QTimer::timeout, this, &CHTTPImpl::onTimeout);
    KM_ASSERT(connectRes);
    m_Timeout.stop();
    // Its connection closes without a word to this half-destroyed engine.
    delete m_BlobPut;
    m_BlobPut = nullptr;
    m_ViaBlobPut = false;
    if (m_WiredManager)
        disconnect(m_WiredManager.data(), nullptr, this, nullptr);
    // With an own manager, manager() gives nothing only while the application
    // stops; asking it here could make a pooled manager just to drop it.
    if (m_OwnManager && !CTask::isApplicationRunning()) {
        // The signals are cut before deleteLater(), since the manager outlives this object until
        // its event loop gets to the deletion.
        disconnect(m_OwnManager, nullptr, this, nullptr);
        m_OwnManager->deleteLater();
    }
    // The reply may be a child of an own manager, which goes with this
    // object: it must no longer call back into it.
    if (m_Reply) {
        // The body is detached before the deferred deletion, because the reply can still ask for
        // upload data until it is really deleted, while the caller's device may be gone by then.
        httpDetachReplyBody(m_Reply);
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    // The buffer must let go of the byte array before the array is deleted, as QBuffer does not
    // own an array passed to setBuffer().
    m_Buffer.close();
    m_Buffer.setBuffer(nullptr);
    delete m_BufferBytes;
}

// --- Set-up ------------------------------------------------------------------

void CHTTPImpl::setRequestURL(const CTransferUrl &url)
{
    // A later URL on another server does not move the origin of the credentials: it is filled in
    // here only while it is still empty.
    KM_ASSERT(!url.isEmpty());
    m_RequestURL = url;
    // Credentials added before the first URL belong to it.
    if (m_AuthenticatorOrigin.isEmpty() && !(m_Authenticator.user().isEmpty() && m_Authenticator.password().isEmpty()))
        m_AuthenticatorOrigin = originOf(url.getUrl());
}

void CHTTPImpl::addAuthorization(const QString &user, const QString &password)
{
    // Two empty strings are ignored, so this call cannot be used to clear credentials set earlier.
    // One of the two may be empty.
    if (m_RefuseCredentials || (user.isEmpty() && password.isEmpty()))
        return;
    m_Authenticator.setPassword(password);
    m_Authenticator.setUser(user);
    m_AuthenticatorOrigin = m_RequestURL.isEmpty() ? QString() : originOf(m_RequestURL.getUrl());
}

// Gives scheme, host and port in one comparable form. The default port is written out and case is
// levelled, so an https URL without a port and the same host in capitals with port 443 yield equal
// strings. A scheme other than https falls back to port 80.
QString CHTTPImpl::originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower() + QLatin1Char(':')
        + QString::number(port);
}

// Ends the overall mode of setOverallTimeout(). Zero selects the default for the first answer;
// another value holds until the first progress signal, which switches to the progress time-out.
void CHTTPImpl::setTimeout(int ms)
{
    m_OverallTimeoutMs = 0;
    m_Timeout.setInterval(ms == 0 ? timeoutValue(eInitialTimeout) : ms);
}

// The limit starts to run now, not with the next request, and is shared by the requests that
// follow, for instance those of a redirect chain. With 30000 set, a request started 12000 ms later
// gets the remaining 18000.
void CHTTPImpl::setOverallTimeout(int ms)
{
    KM_ASSERT_RETURN_VOID(ms > 0);
    m_OverallTimeoutMs = ms;
    m_OverallStartMs = CClock::instance()->elapsedMSecs();
    m_Timeout.setInterval(ms);
}

int CHTTPImpl::overallTimeLeft() const
{
    // The lower bound of 1 matters: resetTimeout() reads 0 as "keep the interval", which would
    // give a spent limit its old length again.
    const qint64 left = m_OverallTimeoutMs - (CClock::instance()->elapsedMSecs() - m_OverallStartMs);
    // Spent already: the request still goes out and ends at once as timed out.
    return int(qBound<qint64>(1, left, m_OverallTimeoutMs));
}

void CHTTPImpl::setTargetDevice(QIODevice *device)
{
    // Takes effect only after the request method was called, since initRequest() clears the
    // target. It is the way to direct a hostServerGet(), which has no device parameter, into a
    // file; the device must be open when data arrives.
    m_DownloadBuffer = device;
}

// Derives both time-outs from one base: a quarter of it until something happens, the whole of it
// between two signs of progress. The default of 120000 gives 30000 and 120000; a configured 4000
// is first raised to 10000 and gives 2500 and 10000.
int CHTTPImpl::timeoutValue(TimeoutValue kind)
{
    int base = kHttpDefaultTimeoutBaseMs;
    const int override = g_HttpTimeoutBaseOverride.load();
    if (override > 0) {
        base = override;
    } else if (CKernel().isSpaceManagerInitialized() && CKernel::sSettings()) {
        // Read as 64 bits and capped at INT_MAX, because QTimer takes its interval as an int. Zero
        // selects the default rather than no time-out.
        const qint64 configured = CKernel::sSettings()->getSettingAsInt(CSetting::HTTP_TIMEOUT);
        if (configured == 0)
            base = kHttpDefaultTimeoutBaseMs;
        else if (configured < kHttpMinimumTimeoutBaseMs)
            base = kHttpMinimumTimeoutBaseMs;
        else
            base = int(qMin<qint64>(configured, INT_MAX));
    }
    switch (kind) {
    case eInitialTimeout:
        return base / 4;
    case eProgressTimeout:
        return base;
    }
    KM_ASSERT_MSG(false, "unknown time-out kind");
    return kHttpDefaultTimeoutBaseMs;
}

int CHTTPImpl::setTimeoutBaseForTesting(int ms)
{
    // Returns the override that was in force, so that a test can put it back. Negative values are
    // stored as 0, which switches the override off.
    return g_HttpTimeoutBaseOverride.exchange(qMax(ms, 0));
}

bool CHTTPImpl::hasOneReceiver() const
{
    return receivers(SIGNAL(requestFinished(bool))) == 1;
}

// Must be the first step of a request method: it clears the target device, the buffer and the
// flags of the previous request, so whatever a method sets up for its own request has to come
// afterwards. It also copies the URL, so changes to m_RequestURL have to come before it.
QNetworkRequest CHTTPImpl::initRequest(const QString &method)
{
    m_Method = method;
    KM_ASSERT_MSG(hasOneReceiver(), "one receiver of requestFinished");
    KM_ASSERT(!m_RequestURL.isEmpty() && m_RequestURL.isValid());
    // A running timer means that the previous request has not been reported yet; a new one may
    // start only after its end.
    KM_ASSERT(!m_Timeout.isActive());

    m_DownloadBuffer = nullptr;
    // Closed before its bytes are cleared, so that the next open() starts on an empty array at
    // position 0.
    m_Buffer.close();
    m_BufferBytes->clear();
    m_SslErrors.clear();
    m_TimedOut = false;
    m_WriteFailed = false;
    m_ActualDownloadedBytes = 0;
    deleteReply();

    // User and password never travel in the URL: the manager would offer
    // them to whoever answers with a challenge.
    const QUrl url = m_RequestURL.getUrl().adjusted(QUrl::RemoveUserInfo);
    QNetworkRequest request(url);
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    const QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // The port is named only when it differs from the scheme's default: https on 443 sends the
    // bare host, https on 8443 sends host:8443.
    if (url.port() == -1 || url.port() == defaultPort)
        request.setRawHeader("Host", host);
    else
        request.setRawHeader("Host", host + ':' + QByteArray::number(url.port()));

    if (CKernel::sSettings()) {
        const QString agent = CKernel::sSettings()->getSettingAsString(CSetting::HTTP_USER_AGENT);
        if (!agent.isEmpty())
            request.setRawHeader("User-Agent", agent.toUtf8());
    }
    // The clock starts before the request is handed over, so connecting counts too. Without an
    // overall limit the 0 keeps the interval in place.
    resetTimeout(m_OverallTimeoutMs > 0 ? overallTimeLeft() : 0);
    return request;
}

// A value above 0 replaces the interval lastingly, not just for this start; 0 restarts the timer
// with the interval it has.
void CHTTPImpl::resetTimeout(int ms)
{
    if (ms > 0)
        m_Timeout.setInterval(ms);
    m_Timeout.start();
}

void CHTTPImpl::deleteReply()
{
    // Stopped first, so that the timer cannot run out for a request that is being dropped.
    m_Timeout.stop();
    if (m_BlobPut)
        m_BlobPut->reset();
    m_ViaBlobPut = false;
    m_BlobPutBody = nullptr;
    if (!m_Reply)
        return;
    httpDetachReplyBody(m_Reply);
    // Without this, the later deletion would reach onReplyDestroyed() and act on the engine's next
    // request. The deletion is deferred because this can run inside a slot called by that very
    // reply.
    disconnect(m_Reply, nullptr, this, nullptr);
    m_Reply->deleteLater();
    m_Reply = nullptr;
}

// Takes the verbs with a method of their own in Qt through that method and the others, such as
// PROPFIND or MKCOL, through sendCustomRequest(). False means that the application is stopping;
// requestFinished is then not emitted, so a caller must not wait for it.
bool CHTTPImpl::send(const QNetworkRequest &request, const QByteArray &verb, QIODevice *body)
{
    QNetworkAccessManager *nam = manager();
    if (!nam) {
        // Shut-down: nothing goes out and nothing is reported.
        KM_ASSERT_MSG(!CTask::isApplicationRunning(), "nam");
        m_Timeout.stop();
        return false;
    }
    CHttpReplyBody *replyBody = nullptr;
    if (body) {
        CTcpLowDelay::apply();
        // Without a parent at first, since the reply that will own it does not exist yet.
        replyBody = new CHttpReplyBody(body);
        body = replyBody;
    }
    if (verb == "GET")
        m_Reply = nam->get(request);
    else if (verb == "HEAD")
        m_Reply = nam->head(request);
    else if (verb == "DELETE")
        m_Reply = nam->deleteResource(request);
    else if (verb == "PUT")
        m_Reply = nam->put(request, body);
    else if (verb == "POST")
        m_Reply = nam->post(request, body);
    else
        m_Reply = nam->sendCustomRequest(request, verb, body);
    // Qt's reply reads its body until it is deleted, not only until it
    // finished: the body goes with it.
    if (replyBody)
        replyBody->setParent(m_Reply);
    // onReplyDestroyed() uses this mark to tell a request that still owes its report from a reply
    // that merely goes away later.
    m_InFlight = true;
    connectToReply();
    return true;
}

// The counterpart of send() for a body in memory. Qt keeps its own reference to the byte array, so
// no CHttpReplyBody is needed and the caller may drop its copy at once.
bool CHTTPImpl::sendBytes(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body)
{
    QNetworkAccessManager *nam = manager();
    if (!nam) {
        KM_ASSERT_MSG(!CTask::isApplicationRunning(), "nam");
        m_Timeout.stop();
        return false;
    }
    CTcpLowDelay::apply();
    if (verb == "PUT")
        m_Reply = nam->put(request, body);
    else if (verb == "POST")
        m_Reply = nam->post(request, body);
    else
        m_Reply = nam->sendCustomRequest(request, verb, body);
    m_InFlight = true;
    connectToReply();
    return true;
}

void CHTTPImpl::connectToReply()
{
    bool connectRes = true;
    connectRes &= bool(connect(m_Reply, &QNetworkReply::downloadProgress, this, &CHTTPImpl::onDownloadProgress));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::uploadProgress, this, &CHTTPImpl::onUploadProgress));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::finished, this, &CHTTPImpl::onRequestFinished));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::errorOccurred, this, &CHTTPImpl::onError));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::sslErrors, this, &CHTTPImpl::onSSLErrors));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::readyRead, this, &CHTTPImpl::onReadyRead));
    // Direct, because m_Reply must be cleared while the destructor is still running; a queued call
    // would leave it pointing at freed memory until the event loop came round.
    connectRes &= bool(connect(m_Reply, &QObject::destroyed, this, &CHTTPImpl::onReplyDestroyed, Qt::DirectConnection));
    connectRes &= bool(connect(m_Reply, &QNetworkReply::metaDataChanged, this, &CHTTPImpl::metaDataChanged));
    KM_ASSERT(connectRes);
}

// --- Requests ----------------------------------------------------------------

void CHTTPImpl::head()
{
    const QNetworkRequest request = initRequest(QStringLiteral("HEAD"));
    send(request, "HEAD", nullptr);
}

void CHTTPImpl::get(const CDownloadRange &range, QIODevice *dest)
{
    QNetworkRequest request = initRequest(QStringLiteral("GET"));
    // The last byte of an HTTP range is inclusive, hence the minus one: start 100 and length 50
    // give bytes=100-149. Length 0 means up to the end, so start 100 alone gives bytes=100-.
    if (range.length() != 0)
        request.setRawHeader("Range", QByteArrayLiteral("bytes=") + QByteArray::number(range.start()) + '-'
                + QByteArray::number(range.start() + range.length() - 1));
    else if (range.start() != 0)
        request.setRawHeader("Range", QByteArrayLiteral("bytes=") + QByteArray::number(range.start()) + '-');
    // The target is set after initRequest(), which resets it, and before send(), so that the first
    // bytes already find it. The caller keeps ownership and must leave the device open until the
    // end is reported.
    if (dest) {
        KM_ASSERT(dest->isOpen());
        m_DownloadBuffer = dest;
    } else {
        m_Buffer.open(QIODevice::ReadWrite);
        m_DownloadBuffer = &m_Buffer;
    }
    send(request, "GET", nullptr);
}

void CHTTPImpl::get(quint64 seekpos, quint64 blocksize, QIODevice *dest)
{
    get(CDownloadRange(seekpos, blocksize), dest);
}

void CHTTPImpl::put(const QByteArray &content, bool overwrite)
{
    KM_ASSERT(!content.isEmpty());
    QNetworkRequest request = initRequest(QStringLiteral("PUT"));
    request.setRawHeader("Overwrite", httpOverwriteValue(overwrite));
    sendBytes(request, "PUT", content);
}

void CHTTPImpl::put(QIODevice *content, bool overwrite)
{
    KM_ASSERT(content && content->isOpen());
    QNetworkRequest request = initRequest(QStringLiteral("PUT"));
    request.setRawHeader("Overwrite", httpOverwriteValue(overwrite));
    // The size counts from the device's current position, as only that part is sent. If
    // sendBlobPut() declines, the same request goes out through the manager instead.
    if (content->size() - content->pos() >= CHttpBlobPut::kMinimumBodySize && sendBlobPut(request, content))
        return;
    send(request, "PUT", content);
}

void CHTTPImpl::post(const QByteArray &content)
{
    QNetworkRequest request = initRequest(QStringLiteral("POST"));
    request.setRawHeader("Content-Type", "application/octet-stream");
    sendBytes(request, "POST", content);
}

void CHTTPImpl::post(QIODevice *content)
{
    KM_ASSERT(content && content->isOpen());
    QNetworkRequest request = initRequest(QStringLiteral("POST"));
    request.setRawHeader("Content-Type", "application/octet-stream");
    send(request, "POST", content);
}

void CHTTPImpl::post(const CMultipartFormData &multipart)
{
    QNetworkRequest request = initRequest(QStringLiteral("POST"));
    request.setRawHeader(
        "Content-Type", QByteArrayLiteral("multipart/form-data; boundary=") + CMultipartFormData::boundary());
    sendBytes(request, "POST", multipart);
}

void CHTTPImpl::move(const CTransferUrl &url, bool overwrite)
{
    KM_ASSERT(url != m_RequestURL);
    QNetworkRequest request = initRequest(QStringLiteral("MOVE"));
    // The target travels as a header in encoded form, again without user name and password.
    request.setRawHeader("Destination",
        url.getUrl().toEncoded(QUrl::RemoveUserInfo | QUrl::FullyEncoded));
    request.setRawHeader("Overwrite", httpOverwriteValue(overwrite));
    send(request, "MOVE", nullptr);
}

void CHTTPImpl::propfind(CPropfindQuery content, int depth)
{
    // Depth 0 asks about the resource itself, 1 also about its direct members.
    KM_ASSERT(depth == 0 || depth == 1);
    QNetworkRequest request = initRequest(QStringLiteral("PROPFIND"));
    request.setRawHeader("Depth", QByteArray::number(depth));
    *m_BufferBytes = content == eDisplayNameOnly ? QByteArray(kHttpPropfindDisplayName)
                                                 : QByteArray(kHttpPropfindAll);
    // Here the own buffer carries the request body, so it is filled only after initRequest() has
    // emptied it. No download target is set: the answer stays in the reply until getData(), which
    // replaces the buffer's content.
    m_Buffer.open(QIODevice::ReadOnly);
    send(request, "PROPFIND", &m_Buffer);
}

void CHTTPImpl::del()
{
    const QNetworkRequest request = initRequest(QStringLiteral("DELETE"));
    send(request, "DELETE", nullptr);
}

void CHTTPImpl::mkcol()
{
    // WebDAV collections are addressed with a trailing slash.
    KM_ASSERT(m_RequestURL.getUrl().path().endsWith(QLatin1Char('/')));
    const QNetworkRequest request = initRequest(QStringLiteral("MKCOL"));
    send(request, "MKCOL", nullptr);
}

void CHTTPImpl::hostServerPost(const QByteArray &content)
{
    KM_ASSERT(!content.isEmpty());
    QNetworkRequest request = initRequest(QStringLiteral("POST"));
    request.setRawHeader("Content-Type", "application/octet-stream");
    // The session processes the request after the content type is set and before it is sent;
    // onRequestFinished() hands it the reply in turn.
    m_SessionManager.get(m_RequestURL).process(request);
    sendBytes(request, "POST", content);
}

void CHTTPImpl::hostServerGet(const CDownloadRange &range)
{
    // The range goes into the URL as well as into headers, and the URL has to be complete before
    // initRequest() copies it into the request. Seek-Pos and Maximum-Length are sent even when
    // they are 0.
    m_RequestURL.setSeekPos(range.start());
    m_RequestURL.setMaximumLength(range.length());
    QNetworkRequest request = initRequest(QStringLiteral("GET"));
    request.setRawHeader("Seek-Pos", QByteArray::number(range.start()));
    request.setRawHeader("Maximum-Length", QByteArray::number(range.length()));
    request.setRawHeader("Redirect", "T");
    send(request, "GET", nullptr);
}

// Shared by both hostServerPut() forms. A specialBlobSeekPos above 0 goes into the URL and the
// Seek-Pos header, -1 sends "EOF" in the header only, and 0 sends neither. A position left in the
// URL by an earlier request is removed in the last two cases.
QNetworkRequest CHTTPImpl::initHostServerPutRequest(const QByteArray &hash, qint64 specialBlobSeekPos)
{
    if (specialBlobSeekPos > 0)
        m_RequestURL.setSeekPos(quint64(specialBlobSeekPos));
    else
        m_RequestURL.removeSeekPos();
    QNetworkRequest request = initRequest(QStringLiteral("PUT"));
    if (!hash.isEmpty())
        request.setRawHeader("P1MD5Check", hash.toHex().toLower());
    if (specialBlobSeekPos > 0)
        request.setRawHeader("Seek-Pos", QByteArray::number(specialBlobSeekPos));
    else if (specialBlobSeekPos == -1)
        request.setRawHeader("Seek-Pos", "EOF");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    m_SessionManager.get(m_RequestURL).process(request);
    return request;
}

void CHTTPImpl::hostServerPut(const QByteArray &content, const QByteArray &hash, qint64 specialBlobSeekPos)
{
    QNetworkRequest request = initHostServerPutRequest(hash, specialBlobSeekPos);
    request.setHeader(QNetworkRequest::ContentLengthHeader, qint64(content.size()));
    sendBytes(request, "PUT", content);
}

void CHTTPImpl::hostServerPut(QIODevice *device, const QByteArray &hash, qint64 specialBlobSeekPos)
{
    KM_ASSERT(device && device->isOpen());
    QNetworkRequest request = initHostServerPutRequest(hash, specialBlobSeekPos);
    // Only the part from the current position is announced, matching what the body will send: a
    // device of 1000 bytes at 200 gives 800.
    if (device)
        request.setHeader(QNetworkRequest::ContentLengthHeader, device->size() - device->pos());
    send(request, "PUT", device);
}

// --- The reply ---------------------------------------------------------------

void CHTTPImpl::setWriteFaultForTesting(bool (*fault)(qint64 bytes))
{
    g_HttpWriteFault = fault;
}

// Sorts arriving bytes by status and target. Without a target they stay in the reply for
// getData(). Success goes to the target; an error body is kept only with m_AlsoDownloadErrors and
// is otherwise read and dropped.
void CHTTPImpl::onReadyRead()
{
    KM_ASSERT_RETURN_VOID(m_Reply);
    if (!m_DownloadBuffer)
        return;
    KM_ASSERT(m_DownloadBuffer->isOpen());
    const QByteArray bytes = m_Reply->readAll();
    const int status = getLastStatusCode();
    const bool callersDevice = m_DownloadBuffer != &m_Buffer;
    if (!httpIsSuccess(status) && m_AlsoDownloadErrors && callersDevice) {
        // An error page or a redirect body never enters the caller's file:
        // it stays readable in the own buffer.
        if (!m_Buffer.isOpen())
            m_Buffer.open(QIODevice::ReadWrite);
        // Later chunks of the same reply then take the ordinary path below, and getData() finds
        // the error text in the buffer.
        m_DownloadBuffer = &m_Buffer;
        m_Buffer.write(bytes);
        return;
    }
    if (httpIsSuccess(status) || m_AlsoDownloadErrors) {
        const bool fault = callersDevice && g_HttpWriteFault && g_HttpWriteFault(bytes.size());
        const qint64 written = fault ? 0 : m_DownloadBuffer->write(bytes);
        if (written > 0)
            m_ActualDownloadedBytes += written;
        // A short write is as bad as a failed one, so both end the request. The flag is set before
        // abort(), which can report the end from within the call.
        if (written != bytes.size()) {
            KM_CRITICAL << "Failed to write download. Size:" << bytes.size() << "Written:" << written
                        << "Reason:" << CFSErrorInfo().getErrorString(true);
            // The rest would land at the wrong offset.
            m_WriteFailed = true;
            m_Reply->abort();
        }
        return;
    }
    // A range past the end: the caller's file must not take the error page.
    if (m_DownloadBuffer != &m_Buffer && status == 416)
        m_Reply->abort();
}

void CHTTPImpl::onDownloadProgress(qint64 received, qint64 total)
{
    // Each sign of progress restarts the clock, so a slow but moving transfer is not cut off, only
    // a stalled one. An overall limit is left alone, as progress must not extend it.
    if (m_OverallTimeoutMs == 0)
        resetTimeout(timeoutValue(eProgressTimeout));
    if (httpIsSuccess(getLastStatusCode())) {
        bool ok = false;
        // The total is the size of the complete resource if the headers give one. For the range
        // 100-149 of 5000 bytes, the report ends at 50 of 5000, not at 50 of 50. Replies without a
        // success status report 0 of 1.
        const qint64 size = getCompleteSizeFromHeaders(&ok);
        emit downloadProgress(received, ok ? size : total);
    } else {
        emit downloadProgress(0, 1);
    }
}

void CHTTPImpl::onUploadProgress(qint64 sent, qint64 total)
{
    if (m_OverallTimeoutMs == 0)
        resetTimeout(timeoutValue(eProgressTimeout));
    emit uploadProgress(sent, total);
}

// Nothing to do at this point: error() reads the error from the reply when finishRequest() runs.
void CHTTPImpl::onError(QNetworkReply::NetworkError)
{
}

void CHTTPImpl::onTimeout()
{
    // Set before the abort, because the end may be reported from within abort(), and error() needs
    // the flag to turn the cancellation into a time-out.
    m_TimedOut = true;
    if (m_ViaBlobPut)
        m_BlobPut->abort();
    else if (m_Reply)
        m_Reply->abort();
}

// Leaves m_TimedOut alone, so the caller's own abort shows up as OperationCanceledError. The log
// entry is written only if something was still running.
void CHTTPImpl::abort()
{
    if (m_ViaBlobPut) {
        if (m_BlobPut->isRunning())
            KM_LOG << "aborted";
        m_BlobPut->abort();
        return;
    }
    if (!m_Reply)
        return;
    if (!m_Reply->isFinished())
        KM_LOG << "aborted";
    m_Reply->abort();
}

void CHTTPImpl::onRequestFinished()
{
    if (m_Reply) {
        m_SessionManager.get(m_RequestURL).process(m_Reply, m_Method);
        // Cut off after the end, so that neither a late signal nor the reply's destruction is
        // taken for a second one. The reply itself stays, as status, headers and data are still
        // read from it.
        disconnect(m_Reply, nullptr, this, nullptr);
    }
    finishRequest();
}

// The common end of a request. The signal's argument is true for a failure; UnknownContentError is
// not reported as one, so a receiver has to look at the status code as well.
void CHTTPImpl::finishRequest()
{
    const QNetworkReply::NetworkError err = error();
    m_Timeout.stop();
    // All state is settled before the signal, since the receiver may start the next request from
    // its slot. For the same reason nothing follows the emit.
    m_InFlight = false;
    // The caller may drop its body device from the report on.
    httpDetachReplyBody(m_Reply);
    KM_ASSERT_MSG(receivers(SIGNAL(requestFinished(bool))) <= 1, "one receiver of requestFinished");
    emit requestFinished(err != QNetworkReply::NoError && err != QNetworkReply::UnknownContentError);
}

void CHTTPImpl::onReplyDestroyed()
{
    // Only a request in flight ends here, once: an idle engine whose manager
    // goes away has nothing to report, and a reply destroyed together with
    // its manager is not reported a second time. A request on the engine's
    // own connection does not depend on the manager.
    if (m_ViaBlobPut)
        return;
    // With the pointer cleared, finishRequest() reads UnknownNetworkError and reports the lost
    // request as failed.
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply = nullptr;
    }
    if (!m_InFlight)
        return;
    KM_WARNING << "deleting active request";
    finishRequest();
}

bool CHTTPImpl::isRunning() const
{
    if (m_ViaBlobPut)
        return m_BlobPut->isRunning();
    return m_Reply && m_Reply->isRunning();
}

// --- Errors and status -------------------------------------------------------

QNetworkReply::NetworkError CHTTPImpl::error() const
{
    // Either transport reports a time-out as a cancellation, because it is carried out by abort().
    // Only that error is translated; a different one that came first is kept.
    if (m_ViaBlobPut) {
        const QNetworkReply::NetworkError err = m_BlobPut->error();
        return err == QNetworkReply::OperationCanceledError && m_TimedOut ? QNetworkReply::TimeoutError : err;
    }
    if (!m_Reply)
        return QNetworkReply::UnknownNetworkError;
    const QNetworkReply::NetworkError err = m_Reply->error();
    if (err == QNetworkReply::OperationCanceledError && m_TimedOut)
        return QNetworkReply::TimeoutError;
    return err;
}

// Gives either a phrase number with a null text or the number 0 with a ready text, which
// errorString() tells apart by isNull(). Texts from Qt or the blob PUT can quote the URL, so they
// pass through removeCredentials().
CHTTPImpl::TPhrase CHTTPImpl::phraseID() const
{
    if (m_ViaBlobPut) {
        if (m_TimedOut)
            return TPhrase(kHttpPhraseTimeout, QString());
        // Qt's reply says this when nothing went wrong.
        const QString text = m_BlobPut->error() == QNetworkReply::NoError ? QStringLiteral("Unknown error")
                                                                          : m_BlobPut->errorString();
        return TPhrase(0, removeCredentials(text));
    }
    if (!m_Reply)
        return TPhrase(kHttpPhraseUnknownNetworkError, QString());
    if (m_TimedOut)
        return TPhrase(kHttpPhraseTimeout, QString());
    return TPhrase(0, removeCredentials(m_Reply->errorString()));
}

QString CHTTPImpl::errorString() const
{
    const TPhrase phrase = phraseID();
    if (!phrase.second.isNull())
        return phrase.second;
    return CPhrase(quint32(phrase.first)).toString();
}

CHTTPImpl::CStatus CHTTPImpl::getLastStatus() const
{
    return CStatus(error(), getLastStatusCode(), m_Method, m_SslErrors, errorString());
}

int CHTTPImpl::getLastStatusCode() const
{
    if (m_ViaBlobPut)
        return m_BlobPut->statusCode();
    if (!m_Reply)
        return 0;
    // Before the response headers have arrived the attribute is an invalid QVariant, and toInt()
    // makes it 0.
    return m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString CHTTPImpl::getLastStatusHeader(const QByteArray &name) const
{
    if (m_ViaBlobPut) {
        // Repeated headers read as one, as Qt's reply gives them.
        const QList<QByteArray> values = m_BlobPut->rawHeaders(name);
        return values.isEmpty() ? QString() : QString::fromUtf8(values.join(", "));
    }
    if (!m_Reply)
        return QStringLiteral("");
    if (!m_Reply->hasRawHeader(name))
        return QString();
    return QString::fromUtf8(m_Reply->rawHeader(name));
}

// For a blob PUT, converts the raw value to the type Qt's reply would give: text, a 64-bit number
// or a QUrl. A length that is not a number yields an invalid QVariant, the same as a missing
// header.
QVariant CHTTPImpl::getLastStatusHeader(QNetworkRequest::KnownHeaders header) const
{
    if (m_ViaBlobPut) {
        if (!m_BlobPut->hasRawHeader(httpKnownHeaderName(header)))
            return QVariant();
        const QByteArray value = m_BlobPut->rawHeader(httpKnownHeaderName(header));
        switch (header) {
        case QNetworkRequest::ContentTypeHeader:
            return QString::fromLatin1(value);
        case QNetworkRequest::ContentLengthHeader: {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            return ok ? QVariant(length) : QVariant();
        }
        case QNetworkRequest::LocationHeader:
            return QUrl::fromEncoded(value, QUrl::StrictMode);
        default:
            return QVariant();
        }
    }
    return m_Reply ? m_Reply->header(header) : QVariant();
}

QVariant CHTTPImpl::getLastAttribute(QNetworkRequest::Attribute attribute) const
{
    if (m_ViaBlobPut) {
        // Status 0 stands for no response yet and becomes an invalid QVariant, as Qt gives for an
        // attribute that is not set.
        const int status = m_BlobPut->statusCode();
        switch (attribute) {
        case QNetworkRequest::HttpStatusCodeAttribute:
            return status == 0 ? QVariant() : QVariant(status);
        case QNetworkRequest::HttpReasonPhraseAttribute:
            return status == 0 ? QVariant() : QVariant(m_BlobPut->reasonPhrase());
        case QNetworkRequest::RedirectionTargetAttribute: {
            // The statuses Qt's client reads a redirect target from.
            const bool redirect
                = status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
            if (!redirect || !m_BlobPut->hasRawHeader("Location"))
                return QVariant();
            return QUrl::fromEncoded(m_BlobPut->rawHeader("Location"));
        }
        default:
            return QVariant();
        }
    }
    return m_Reply ? m_Reply->attribute(attribute) : QVariant();
}

// --- Reading the result ------------------------------------------------------

QByteArray CHTTPImpl::getData()
{
    if (m_DownloadBuffer) {
        // Rewinds to the beginning, so the device's whole content is returned, not only what this
        // request wrote. After a time-out the result is empty, because the data may be incomplete.
        m_DownloadBuffer->reset();
        if (m_TimedOut)
            return QByteArray();
        return m_DownloadBuffer->readAll();
    }
    if (m_ViaBlobPut)
        return m_TimedOut ? QByteArray() : m_BlobPut->body();
    if (m_TimedOut || !m_Reply)
        return QByteArray();
    // The reply can hand out its bytes only once, so they move into the own buffer, which becomes
    // the target. A second call then returns the same data through the first branch.
    const QByteArray rest = m_Reply->readAll();
    m_Buffer.close();
    // Truncation removes what the buffer held before, such as the body of a PROPFIND request;
    // otherwise the tail of a longer old content would remain behind a shorter answer.
    m_Buffer.open(QIODevice::WriteOnly | QIODevice::Truncate);
    m_Buffer.write(rest);
    m_Buffer.close();
    m_Buffer.open(QIODevice::ReadWrite);
    m_DownloadBuffer = &m_Buffer;
    return *m_BufferBytes;
}

// Looks for the full size in order of reliability: the part after the slash in Content-Range, then
// P1Length, then Content-Length, which for a partial reply covers just the part. "bytes 0-99/5000"
// gives 5000. An unknown size written as "*" does not parse, so ok becomes false and the result 0.
qint64 CHTTPImpl::getCompleteSizeFromHeaders(bool *ok) const
{
    if (ok)
        *ok = false;
    const QString range = getLastStatusHeader(QByteArrayLiteral("Content-Range"));
    const int slash = range.indexOf(QLatin1Char('/'));
    QString candidate = slash >= 0 ? range.mid(slash + 1) : QString();
    if (candidate.isEmpty())
        candidate = getLastStatusHeader(QByteArrayLiteral("P1Length"));
    if (candidate.isEmpty())
        candidate = getLastStatusHeader(QByteArrayLiteral("Content-Length"));
    if (candidate.isEmpty())
        return 0;
    return candidate.trimmed().toLongLong(ok, 10);
}

bool CHTTPImpl::hasValidKM2Session() const
{
    return !m_SessionManager.const_get(m_RequestURL).isGone();
}

// --- Redirects ---------------------------------------------------------------

bool CHTTPImpl::followRedirect(bool checkPath)
{
    // Only replaces m_RequestURL; sending the next request is up to the caller. On false the URL
    // is unchanged.
    const QVariant attribute = getLastAttribute(QNetworkRequest::RedirectionTargetAttribute);
    // Both tests are needed: canConvert() would also accept a string, while the type test insists
    // on a real QUrl.
    if (!attribute.canConvert<QUrl>() || attribute.userType() != QMetaType::QUrl)
        return false;
    QUrl target = attribute.toUrl();
    if (!target.isValid()) {
        KM_WARNING << "invalid redirect url"
                   << CV3Args::toLogString(CTransferUrl(target, m_RequestURL.logicalProtocol()));
        return false;
    }
    const QUrl current = m_RequestURL.getUrl();
    // Resolved before the comparisons below, as a relative target has no scheme or host of its
    // own.
    if (target.isRelative())
        target = current.resolved(target);
    // A URL's own user information never travels (initRequest): only
    // credentials the engine would offer and signatures count.
    const bool carriesSecrets
        = m_SignedRequests || !m_Authenticator.user().isEmpty() || !m_Authenticator.password().isEmpty();
    if (carriesSecrets) {
        const bool downgrade = current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
        // A changed port counts as another server too: from https on 443 to https on 8443 is
        // refused while secrets are involved. Without credentials or signatures, a redirect may
        // lead to another host.
        if (downgrade || originOf(target) != originOf(current)) {
            KM_WARNING << "Refused a redirect to another server. Host:" << target.host()
                       << "Scheme:" << target.scheme();
            return false;
        }
    }
    if (checkPath) {
        const QStringList fromParts = CTransferPath(current.path(QUrl::FullyDecoded))
                                          .toString()
                                          .split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QStringList toParts = CTransferPath(target.path(QUrl::FullyDecoded))
                                        .toString()
                                        .split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // Refused only if both the depth and the last name differ. From /a/b/file, a target
        // /x/file passes by its name and /a/b/other by its depth, while /login fails on both. An
        // empty path on either side is not checked.
        if (!fromParts.isEmpty() && !toParts.isEmpty() && fromParts.size() != toParts.size()
            && fromParts.last() != toParts.last()) {
            KM_WARNING << "invalid incompatible url"
                       << CV3Args::toLogString(CTransferUrl(target, m_RequestURL.logicalProtocol()));
            return false;
        }
    }
    m_RequestURL = CTransferUrl(target, m_RequestURL.logicalProtocol());
    // A command's path may carry its signature and secrets: the log form hides them.
    KM_TRACE << "redirected to" << CV3Args::toLogString(m_RequestURL);
    return true;
}

// --- Free functions ----------------------------------------------------------

QDebug operator<<(QDebug debug, const CHTTPImpl::CStatus &status)
{
    // Restores the stream's spacing and quoting on return, so nospace() and noquote() do not
    // affect what the caller prints next.
    QDebugStateSaver saver(debug);
    const QMetaEnum meta = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    // Null for a value the enumeration does not name; the number is printed then. A time-out
    // without a response reads "Status(TimeoutError, 0)".
    const char *key = meta.valueToKey(int(status.error()));
    debug.nospace().noquote() << "Status(" << (key ? QString::fromLatin1(key) : QString::number(int(status.error())))
                              << ", " << status.getHttpStatusCode() << ")";
    return debug;
}

// Cleans a message word by word: a word that parses as a URL with scheme and host is rebuilt from
// the parts listed below, which leave out user name and password. The query is kept.
QString removeCredentials(const QString &text)
{
    QStringList parts = text.split(QLatin1Char(' '));
    for (QString &part : parts) {
        // Empty parts come from runs of spaces; keeping them lets join() restore the original
        // spacing.
        if (part.isEmpty())
            continue;
        const QUrl parsed(part, QUrl::TolerantMode);
        // Ordinary words end here. One with a colon, such as "Error:", can parse as a scheme but
        // has no host, so it stays unchanged.
        if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
            continue;
        const CTransferUrl url = CTransferUrl::fromEncoded(part.toUtf8());
        if (url.getScheme().isEmpty() || url.getHost().isEmpty() || !url.isValid())
            continue;
        part = url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Path
                | CTransferUrl::Query,
            false, CTransferUrl::Encoded);
    }
    return parts.join(QLatin1Char(' '));
}
