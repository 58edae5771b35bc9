/*
 * Carries signed requests to a Host Server and moves whole files in chunks, while the caller waits
 * in a nested event loop. Each request goes through sendAndRecieve_(), which strips the
 * credentials, follows redirects and blocks in waitForRequest(); the transfer loops then judge the
 * answer and choose between next chunk, retry and end. The device position is the resume point of
 * both directions, so the loops must leave it exactly where the next chunk starts. m_Impl, the
 * last status and m_ProgressInfo are shared by these steps, so an answer has to be read before the
 * next request replaces it.
 */
#include "transfer/HostServerProtocolV3.h"

#include <QBuffer>
#include <QEventLoop>
#include <QFileDevice>
#include <QIODevice>
#include <QPointer>
#include <QUrl>

#include "cryptography/HashMd5.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/HostServerProtocolV3Private.h"

namespace {

// A 413 halves the chunk down to this size.
constexpr qint64 kHostV3MinimumChunk = 262144;
// Counts repeats, not attempts: the loops give up when the counter falls below zero, so the fourth
// failure in a row ends a transfer.
constexpr int kHostV3Retries = 3;
// Exit code of a request wait that saw its request finish.
constexpr int kHostV3WaitFinished = 42;

bool hostV3IsRedirect(int status)
{
    return status >= 300 && status <= 399;
}

// Drops the parameters, so "application/json; charset=utf-8" compares equal to "application/json".
// A missing header gives an empty string.
QString hostV3ContentType(CHTTPImpl *impl)
{
    return impl->getLastStatusHeader(QNetworkRequest::ContentTypeHeader)
        .toString()
        .section(QLatin1Char(';'), 0, 0)
        .trimmed();
}

ATransfer hostV3ReadingSourceError()
{
    return ATransfer::makeProtocolError(false, ATransfer::eNoJob, ATransfer::eProtocolReadingSource,
        CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
}

} // namespace

// --- CHostServerProtocolV3 ---------------------------------------------------

CHostServerProtocolV3::CHostServerProtocolV3(
    std::tuple<int, int, int> hostVersion, qint64 serverTimeOffset, QObject *parent)
    : QObject(parent)
    , d(new CHostServerProtocolV3Private(this, hostVersion, serverTimeOffset))
{
    // These two pass on the figures of the single request. Chunked transfers additionally connect
    // the on...Progress slots, which emit the same signals with figures for the whole file.
    connect(d->m_Impl, &CHTTPImpl::uploadProgress, this, &CHostServerProtocolV3::doUploadProgress);
    connect(d->m_Impl, &CHTTPImpl::downloadProgress, this, &CHostServerProtocolV3::doDownloadProgress);
}

// Defined here because the unique_ptr needs the complete private class to delete it.
CHostServerProtocolV3::~CHostServerProtocolV3() = default;

// The flag is set before the request is cut off, so a download loop woken by the aborted request
// already sees it and stops instead of retrying.
void CHostServerProtocolV3::abort()
{
    d->m_Aborted.store(true);
    if (d->m_Impl)
        d->m_Impl->abort();
}

// Turns the progress of one chunk into progress of the file, ignoring the chunk's own total. With
// a chunk at offset 10 MiB of a 25 MiB file, 2 MiB done is reported as 12 of 25 MiB.
void CHostServerProtocolV3::onUploadProgress(qint64 done, qint64 total)
{
    if (done == 0 && total == 0)
        return;
    if (!(d->m_ProgressInfo.length > 0)) {
        kmPrintAssert("d->m_ProgressInfo.length > 0", __FILE__, __LINE__, nullptr);
        return;
    }
    emit doUploadProgress(done + d->m_ProgressInfo.offset, d->m_ProgressInfo.length);
}

void CHostServerProtocolV3::onDownloadProgress(qint64 done, qint64 total)
{
    if (done == 0 && (total == 0 || total == 1))
        return;
    // A negative length means the headers gave no complete size; the total of the running request
    // then stands in. If that is unknown too, nothing is emitted.
    const qint64 length = d->m_ProgressInfo.length < 0 ? total : d->m_ProgressInfo.length;
    if (length <= 0)
        return;
    emit doDownloadProgress(done + d->m_ProgressInfo.offset, length);
}

// --- CHostServerProtocolV3Private: requests ----------------------------------

CHostServerProtocolV3Private::CHostServerProtocolV3Private(
    CHostServerProtocolV3 *q, std::tuple<int, int, int> hostVersion, qint64 serverTimeOffset)
    : m_HostVersion(hostVersion)
    , m_Impl(new CHTTPImpl)
    , m_ServerTimeOffset(serverTimeOffset)
    , q_ptr(q)
{
}

CHostServerProtocolV3Private::~CHostServerProtocolV3Private()
{
    delete m_Impl;
}

// Tuples compare from left to right by number, so 3.10.0 passes and 3.6.1 does not.
bool CHostServerProtocolV3Private::supportsProtocolVersion() const
{
    return m_HostVersion >= std::make_tuple(3, 6, 2);
}

bool CHostServerProtocolV3Private::supportsContentInformation() const
{
    return m_HostVersion >= std::make_tuple(3, 7, 0);
}

// The setting is in KiB, the result in bytes. The lower bound of 256 KiB equals
// kHostV3MinimumChunk, so halving after a 413 can never make a chunk larger: a setting of 100
// gives 262144 bytes.
qint64 CHostServerProtocolV3Private::chunkSize()
{
    qint64 kib = 10240;
    if (CKernel::sSettings())
        kib = CKernel::sSettings()->getSettingAsInt(CSetting::BLOCK_SIZE_V3);
    return qMax<qint64>(kib, 256) * 1024;
}

// Returns true when the request failed, the reverse of sendAndRecieve_(). The signal is connected
// before `start` runs because a request may finish inside it; `finished` then keeps the loop from
// being entered, where nothing would wake it any more.
bool CHostServerProtocolV3Private::waitForRequest(const std::function<void()> &start)
{
    bool finished = false;
    bool error = false;
    QEventLoop loop;
    const QMetaObject::Connection connection
        = QObject::connect(m_Impl, &CHTTPImpl::requestFinished, &loop, [&](bool failed) {
              finished = true;
              error = failed;
              loop.exit(kHostV3WaitFinished);
          });
    start();
    CLockWatch::checkBeforeNestedLoop("CHostServerProtocolV3Private::waitForRequest");
    // Any exit code other than kHostV3WaitFinished comes from outside the handler. The second look
    // at `finished` keeps a request that completed just before such an exit.
    if (!finished && loop.exec() != kHostV3WaitFinished && !finished) {
        // The thread is being told to quit: the request does not count.
        m_Interrupted = true;
        m_Impl->abort();
        error = true;
    }
    // The handler writes to locals of this call, so it must be gone before they are. It stays
    // connected during the abort above, which may itself report the end of the request.
    QObject::disconnect(connection);
    return error;
}

// Cuts the device to `size` and leaves the position there, so that the next write continues at
// that point. A device that is already short enough only gets the seek; one that is neither file
// nor buffer cannot be cut and fails.
bool CHostServerProtocolV3Private::truncateDestination(QIODevice *device, qint64 size)
{
    if (device->size() <= size)
        return device->seek(size);
    if (auto *file = qobject_cast<QFileDevice *>(device)) {
        // Buffered bytes have to reach the file before its length changes, and a failed flush
        // counts as a failed cut.
        if (!file->flush() || !file->resize(size))
            return false;
    } else if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        buffer->buffer().truncate(int(size));
    } else {
        return false;
    }
    return device->seek(size);
}

// Returns true when the download has to end, with the reason in `result`. It first takes back what
// a failed request wrote: an abort 3 MiB into the chunk at 20 MiB leaves 20 MiB. On false the
// caller judges the status itself, and bytes of a 2xx answer or of a request without any status
// stay, so that a retry resumes behind them.
bool CHostServerProtocolV3Private::downloadStopped(ATransfer &result, QIODevice *device, qint64 start)
{
    // This is the client's own code. getLastStatusCode() would give 0 after too many redirects and
    // so hide a 3xx whose body must be cut off.
    const int status = m_Impl->getLastStatusCode();
    const bool failed = m_Aborted.load() || m_Interrupted || m_Impl->hasWriteFailed() || result.hasError()
        || (status != 0 && (status < 200 || status > 299));
    if (failed && device->pos() != start && !truncateDestination(device, start)) {
        KM_CRITICAL << "Failed to cut a download back to its chunk. Offset:" << start;
        result = ATransfer::makeProtocolError(true, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination,
            getLastStatus());
        return true;
    }
    if (m_Impl->hasWriteFailed()) {
        result = ATransfer::makeProtocolError(true, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination,
            getLastStatus());
        return true;
    }
    if (m_Aborted.load() || m_Interrupted) {
        KM_LOG << "Stopped a download. Offset:" << start;
        result = ATransfer::makeNetworkError(true, ATransfer::eGetBlob,
            CHTTPImpl::CStatus(QNetworkReply::OperationCanceledError, 0, QStringLiteral("GET")));
        return true;
    }
    return false;
}

bool CHostServerProtocolV3Private::sendAndRecieve_(
    CTransferUrl url, bool alsoDownloadErrors, const std::function<void(CHTTPImpl *)> &send)
{
    // Both flags describe this call only; a leftover m_TooManyRedirects would make getLastStatus()
    // replace the status of a good answer.
    m_TooManyRedirects = false;
    m_LastRequestOk = true;
    // Neither the spid nor the space key travels as credentials.
    url.removeRestoreID();
    url.setUserInfo(QString());
    m_Impl->setRequestURL(url);
    m_Impl->setSignedRequests(true);
    m_Impl->setAlsoDownloadErrors(alsoDownloadErrors);
    const auto sendOnce = [&]() {
        m_LastRequestOk = !waitForRequest([&]() { send(m_Impl); });
    };
    sendOnce();
    int redirects = 0;
    // Up to two redirects can still lead to a usable answer. Reaching a third marks the call as
    // failed with too many redirects, whatever that request returned.
    while (hostV3IsRedirect(m_Impl->getLastStatusCode())) {
        if (!m_Impl->followRedirect(true)) {
            m_LastRequestOk = false;
            return false;
        }
        ++redirects;
        sendOnce();
        if (redirects > 2) {
            if (redirects == 3 && hostV3IsRedirect(m_Impl->getLastStatusCode())) {
                if (!m_Impl->followRedirect(true)) {
                    m_LastRequestOk = false;
                    return false;
                }
                sendOnce();
            }
            m_TooManyRedirects = true;
            m_LastRequestOk = false;
            return false;
        }
    }
    return m_LastRequestOk;
}

CHTTPImpl::CStatus CHostServerProtocolV3Private::getLastStatus() const
{
    if (!m_Impl) {
        kmPrintAssert("m_Impl", __FILE__, __LINE__, nullptr);
        return CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0);
    }
    const CHTTPImpl::CStatus last = m_Impl->getLastStatus();
    if (m_TooManyRedirects)
        return CHTTPImpl::CStatus(QNetworkReply::TooManyRedirectsError, 0, last.getMethod(), last.getSslErrors(),
            QStringLiteral("Too many Redirects"));
    return last;
}

int CHostServerProtocolV3Private::getLastStatusCode() const
{
    return getLastStatus().getHttpStatusCode();
}

COneSpaceReply CHostServerProtocolV3Private::getOneSpace(
    ATransfer::Job job, const CTransferUrl &url, const QByteArray &authCode, KMID id)
{
    // The URL's user name is the key that leads the reply reader to the KMID. It is still there
    // because sendAndRecieve_() strips only its own copy of the URL.
    QMap<QString, KMID> lookupId;
    lookupId.insert(url.getUserName(), id);
    // The return value is not needed: error bodies are fetched as well, and readOneSpaceReply()
    // forms the result from the client's state.
    sendAndRecieve_(url, true, [](CHTTPImpl *impl) { impl->get(CHTTPImpl::CDownloadRange::ALL, nullptr); });
    return readOneSpaceReply(job, authCode, lookupId);
}

COneSpaceReply CHostServerProtocolV3Private::runCommand(
    ATransfer::Job job, const CTransferUrl &url, const CV3Args &args, KMID id)
{
    COneSpaceReply reply = getOneSpace(job, args.getUrl(url), args.getAuthCode(), id);
    reply.transfer.setJob(job);
    return reply;
}

// Only ever switches to https; with false the URL keeps the scheme it came with.
void CHostServerProtocolV3Private::useHttps(CTransferUrl &url, bool https)
{
    if (https)
        url.setScheme(QStringLiteral("https"), url.logicalProtocol());
}

// --- Chunked upload ----------------------------------------------------------

COneSpaceReply CHostServerProtocolV3Private::sendFile(ATransfer::Job job, const CTransferUrl &url,
    const std::function<CV3Args(qint64 offset, qint64 length, const QByteArray &md5)> &makeChunkArgs,
    const CV3Args &lengthArgs, QIODevice *device, unsigned spaceId, bool skipLengthQuery)
{
    if (!device) {
        kmPrintAssert("file", __FILE__, __LINE__, nullptr);
        return COneSpaceReply();
    }
    const qint64 length = device->size();
    qint64 start = 0;
    // Asks how much the server already holds and continues there: with 10 of 25 MiB present, the
    // first chunk starts at 10 MiB. An error in this query ends the upload before any data is
    // sent.
    if (!skipLengthQuery && !lengthArgs.isPlaceholder()) {
        const COneSpaceReply held
            = getOneSpace(ATransfer::eNoJob, lengthArgs.getUrl(url), lengthArgs.getAuthCode(), KMID(KMID::Space, spaceId));
        if (held.hasError(ATransfer::eNoJob))
            return held;
        // The server's length is unsigned; clamping it keeps the conversion from turning negative.
        // A length beyond the local file restarts the upload at 0.
        if (held.flen.isSet())
            start = qint64(qMin<quint64>(*held.flen, quint64(std::numeric_limits<qint64>::max())));
        if (start > length) {
            KM_WARNING << "pos > len" << start << length;
            start = 0;
        }
    }
    m_ProgressInfo.offset = start;
    m_ProgressInfo.length = length;
    COneSpaceReply reply;
    if (!device->seek(start)) {
        reply.transfer = hostV3ReadingSourceError();
        return reply;
    }
    const QMetaObject::Connection progress = QObject::connect(
        m_Impl, &CHTTPImpl::uploadProgress, q_ptr, &CHostServerProtocolV3::onUploadProgress);
    QMap<QString, KMID> lookupId;
    lookupId.insert(url.getUserName(), KMID(KMID::Space, spaceId));
    int retries = kHostV3Retries;
    qint64 chunk = chunkSize();
    for (;;) {
        // read() moves the device forward, so after a good chunk the next turn continues without a
        // seek. Only a chunk that must be sent again needs this position.
        const qint64 position = device->pos();
        m_ProgressInfo.offset = position;
        const QByteArray bytes = device->read(chunk);
        // An empty read is an error only before the end. If the server already holds the whole
        // file, one empty chunk is still posted, and its reply decides the result.
        if (bytes.isEmpty() && !device->atEnd()) {
            KM_CRITICAL << "failed to read block for reading.";
            reply = COneSpaceReply();
            reply.transfer = hostV3ReadingSourceError();
            break;
        }
        const CV3Args args = makeChunkArgs(position, bytes.size(), CHashMd5::hash(bytes));
        sendAndRecieve_(args.getUrl(url), true, [&bytes](CHTTPImpl *impl) { impl->post(bytes); });
        reply = readOneSpaceReply(job, args.getAuthCode(), lookupId);
        // The last chunk has to succeed as `job`, so this test comes before the eNoJob test that
        // lets earlier chunks pass.
        if (device->atEnd() && !reply.hasError(job))
            break;
        if (!reply.hasError(ATransfer::eNoJob)) {
            retries = kHostV3Retries;
            continue;
        }
        // There is no seek back, so the bytes are not sent twice. After the last chunk the next
        // turn posts an empty one at the end offset and judges that reply instead.
        if (reply.transfer.getErrorCode() == ATransfer::eHostServerErrorPutVerifyTimeout) {
            KM_INFO << reply.transfer;
            retries = kHostV3Retries;
            continue;
        }
        // Sends the same bytes again in smaller pieces, hence the seek. From 10 MiB the tries are
        // 10, 5, 2.5 and 1.25 MiB; a fourth 413 in a row ends the upload with that reply. The
        // reduced size stays for the chunks that follow.
        if (reply.transfer.getStatus().getHttpStatusCode() == 413) {
            --retries;
            chunk = qMax(chunk / 2, kHostV3MinimumChunk);
            if (!device->seek(position)) {
                reply = COneSpaceReply();
                reply.transfer = hostV3ReadingSourceError();
                break;
            }
            if (retries < 0)
                break;
            continue;
        }
        break;
    }
    // Without this, later requests on the same client would report progress against this file's
    // offset and length.
    QObject::disconnect(progress);
    return reply;
}

// --- Downloads ---------------------------------------------------------------

ATransfer CHostServerProtocolV3Private::downloadFileUsingKMPv3(const CTransferUrl &url,
    const std::function<CV3Args(qint64 offset, qint64 length)> &makeChunkArgs, QIODevice *device,
    unsigned spaceId)
{
    if (!device) {
        kmPrintAssert("file", __FILE__, __LINE__, nullptr);
        return ATransfer();
    }
    // Whatever the device already holds is kept, and the download continues behind it.
    device->seek(device->size());
    m_ProgressInfo = CProgressInfo();
    int retries = kHostV3Retries;
    qint64 chunk = chunkSize();
    QMap<QString, KMID> lookupId;
    lookupId.insert(url.getUserName(), KMID(KMID::Space, spaceId));
    ATransfer result;
    const QMetaObject::Connection metaData = QObject::connect(m_Impl, &CHTTPImpl::metaDataChanged, q_ptr, [this]() {
        bool ok = false;
        const qint64 complete = m_Impl->getCompleteSizeFromHeaders(&ok);
        m_ProgressInfo.length = ok ? complete : -1;
        // A JSON answer stays in the client's buffer and never enters the file.
        if (hostV3ContentType(m_Impl) == QLatin1String("application/json"))
            m_Impl->setTargetDevice(nullptr);
        // Headers arrive anew for each chunk; the unique connection keeps the progress from being
        // emitted several times over.
        QObject::connect(m_Impl, &CHTTPImpl::downloadProgress, q_ptr, &CHostServerProtocolV3::onDownloadProgress,
            Qt::UniqueConnection);
    });
    m_Interrupted = false;
    for (;;) {
        const qint64 start = device->pos();
        m_ProgressInfo.offset = start;
        if (m_Aborted.load()) {
            downloadStopped(result, device, start);
            break;
        }
        const CV3Args args = makeChunkArgs(start, chunk);
        sendAndRecieve_(args.getUrl(url), true,
            [device](CHTTPImpl *impl) { impl->get(CHTTPImpl::CDownloadRange::ALL, device); });
        // A fresh object, because `result` may still hold the network error that led to this
        // retry, and downloadStopped() would take that for a failure and cut off good bytes.
        ATransfer stopped;
        if (downloadStopped(stopped, device, start)) {
            result = stopped;
            break;
        }
        // A JSON answer holds either an error or, in `loc`, the place to fetch the blob from.
        // Other content types are the blob's bytes, already written to the device.
        if (hostV3ContentType(m_Impl) == QLatin1String("application/json")) {
            const COneSpaceReply header = readOneSpaceReply(ATransfer::eGetBlob, args.getAuthCode(), lookupId);
            if (header.loc.isEmpty()) {
                KM_ASSERT(header.transfer.hasError());
                result = header.transfer;
                break;
            }
            const QUrl location(header.loc, QUrl::StrictMode);
            const QString scheme = location.scheme().toLower();
            if (!location.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
                KM_WARNING << "Refused download location. Scheme:" << scheme;
                result = ATransfer::makeProtocolError(
                    true, ATransfer::eGetBlob, ATransfer::eProtocolRedirected, getLastStatus());
                break;
            }
            CTransferUrl target;
            target.setUrl(location);
            // downloadFile() installs its own handler. This one would detach the target device if
            // the stored blob itself were served as application/json.
            QObject::disconnect(metaData);
            result = downloadFile(target, device);
            // The caller sees a 404 from the redirected location as a 403 network error, so it
            // cannot be mistaken for a 404 of the Host Server itself.
            if (result.getStatus().getHttpStatusCode() == 404)
                result = ATransfer::makeNetworkError(true, ATransfer::eGetBlob,
                    CHTTPImpl::CStatus(QNetworkReply::ContentOperationNotPermittedError, 403,
                        result.getStatus().getMethod()));
            QObject::disconnect(m_Impl, &CHTTPImpl::downloadProgress, q_ptr,
                &CHostServerProtocolV3::onDownloadProgress);
            return result;
        }
        result = ATransfer::makeNetworkError(true, ATransfer::eGetBlob, getLastStatus());
        if (!nextDownloadChunk(result, start, device, true, retries, chunk))
            break;
    }
    QObject::disconnect(metaData);
    QObject::disconnect(m_Impl, &CHTTPImpl::downloadProgress, q_ptr, &CHostServerProtocolV3::onDownloadProgress);
    return result;
}

ATransfer CHostServerProtocolV3Private::downloadFile(const CTransferUrl &url, QIODevice *device)
{
    if (!device) {
        kmPrintAssert("file", __FILE__, __LINE__, nullptr);
        return ATransfer();
    }
    device->seek(device->size());
    m_ProgressInfo = CProgressInfo();
    int retries = kHostV3Retries;
    bool useRange = true;
    qint64 chunk = chunkSize();
    ATransfer result;
    const QMetaObject::Connection metaData = QObject::connect(m_Impl, &CHTTPImpl::metaDataChanged, q_ptr, [this]() {
        bool ok = false;
        const qint64 complete = m_Impl->getCompleteSizeFromHeaders(&ok);
        m_ProgressInfo.length = ok ? complete : -1;
        QObject::connect(m_Impl, &CHTTPImpl::downloadProgress, q_ptr, &CHostServerProtocolV3::onDownloadProgress,
            Qt::UniqueConnection);
    });
    m_Interrupted = false;
    for (;;) {
        const qint64 start = device->pos();
        m_ProgressInfo.offset = start;
        if (m_Aborted.load()) {
            downloadStopped(result, device, start);
            break;
        }
        // With 10 MiB chunks a 25 MiB file takes three requests, starting at 0, 10 and 20 MiB.
        // Without ranges a single request asks for everything.
        const CHTTPImpl::CDownloadRange range
            = useRange ? CHTTPImpl::CDownloadRange(quint64(start), quint64(chunk)) : CHTTPImpl::CDownloadRange::ALL;
        sendAndRecieve_(url, false, [device, range](CHTTPImpl *impl) { impl->get(range, device); });
        ATransfer stopped;
        if (downloadStopped(stopped, device, start)) {
            result = stopped;
            break;
        }
        result = ATransfer::makeNetworkError(true, ATransfer::eGetBlob, getLastStatus());
        // The server has no range that starts at the local end, so the local contents are dropped
        // and the whole file is requested. Reopening with Truncate also puts the position back to
        // 0, where the next turn starts.
        if (getLastStatusCode() == 416) {
            const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Truncate;
            device->close();
            if (!device->open(mode)) {
                result = ATransfer::makeProtocolError(
                    true, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination, getLastStatus());
                break;
            }
            --retries;
            useRange = false;
            if (retries < 0)
                break;
            continue;
        }
        if (!nextDownloadChunk(result, start, device, useRange, retries, chunk))
            break;
    }
    QObject::disconnect(metaData);
    QObject::disconnect(m_Impl, &CHTTPImpl::downloadProgress, q_ptr, &CHostServerProtocolV3::onDownloadProgress);
    return result;
}

bool CHostServerProtocolV3Private::nextDownloadChunk(
    const ATransfer &result, qint64 start, QIODevice *device, bool chunked, int &retries, qint64 &chunk) const
{
    // `retries` and `chunk` are the caller's loop variables and are changed here for its next
    // turn. downloadStopped() has already removed the body of the 413, so the smaller chunk begins
    // at the same offset.
    if (getLastStatusCode() == 413) {
        --retries;
        chunk = qMax(chunk / 2, kHostV3MinimumChunk);
        return retries >= 0;
    }
    // The next try starts at the current device position and so keeps what has arrived.
    if (result.isNetworkError()) {
        --retries;
        return retries >= 0;
    }
    if (result.hasError())
        return false;
    bool known = false;
    const qint64 complete = m_Impl->getCompleteSizeFromHeaders(&known);
    // The complete size, if known, decides first. For 25 MiB in 10 MiB chunks the loop goes on at
    // 10 and 20 and ends here at 25, after a last chunk of 5.
    if (known && complete >= 0 && device->size() >= complete)
        return false;
    // A whole chunk may have more behind it; a shorter answer was the end.
    if (chunked && device->pos() - start >= chunk) {
        retries = kHostV3Retries;
        return true;
    }
    return false;
}

// --- Checksum progress lines -------------------------------------------------

bool CHostServerProtocolV3Private::eatChecksumProgress(QByteArray &data)
{
    // Strips the "#pib=" lines in front of a reply: "#pib=10\n#pib=20\n{}" becomes "{}". Another
    // kind of '#' line, or one without its line end yet, returns false and leaves `data`
    // untouched, including complete lines before it. Empty data returns true.
    int pos = 0;
    while (pos < data.size() && data.at(pos) == '#') {
        if (!data.mid(pos, 5).startsWith("#pib=") || data.size() - pos < 5)
            return false;
        const int lineEnd = data.indexOf('\n', pos);
        if (lineEnd < 0)
            return false;
        pos = lineEnd + 1;
    }
    data.remove(0, pos);
    return true;
}
