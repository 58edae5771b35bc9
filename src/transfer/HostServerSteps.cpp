// The common base of the Host Server steps and the steps without blob data:
// log append and read, command post, deletions and the page rename.

#include "transfer/HostServerSteps.h"

#include <QIODevice>

#include <cerrno>
#include <cstring>

#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

// Works on a copy of the URL and replaces only the last path component, so host, query and the
// folders before the page stay as they are. The page number is the text before the first dot, read
// as decimal: "17.log" gives 17 and becomes "18.log". Leading zeros are not kept, so "007.log"
// becomes "8.log".
CTransferUrl incrementLogPage(CTransferUrl url)
{
    CTransferPath path = url.getPath();
    const QString last = path.last();
    // Checked before the parse, because "last" is a regular page name without a number and must
    // not trip the assertion below.
    if (last == QLatin1String("last.log"))
        return url;
    bool ok = false;
    const qulonglong page = last.section(QLatin1Char('.'), 0, 0).toULongLong(&ok, 10);
    KM_ASSERT(ok);
    if (!ok)
        return url;
    path.lastRef() = QStringLiteral("%1.log").arg(page + 1);
    url.setPath(path);
    return url;
}

// --- CHostServerTransferStep ------------------------------------------------------

CHostServerTransferStep::CHostServerTransferStep(QSharedPointer<CHTTPImpl> httpImpl,
    CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
    bool needsSession, bool htmlIsNetworkError)
    : CProtocolTransferStep(std::move(httpImpl), context, parent, pathKind)
    , m_NeedsSession(needsSession)
    , m_HtmlIsNetworkError(htmlIsNetworkError)
{
}

// Used both as the length of a log request and as the measure of a full block in
// processGetKM2Result(), so the two must come from the same place. A missing settings object, zero
// or a negative setting all give 256000.
qint64 CHostServerTransferStep::blockSize()
{
    CSettings *settings = CKernel::sSettings();
    const qint64 configured = settings ? settings->getSettingAsInt(CSetting::BLOCK_SIZE) : 0;
    return configured > 0 ? configured : 256000;
}

bool CHostServerTransferStep::appendToDevice(QIODevice *dev, const QByteArray &bytes)
{
    // The position may be anywhere after a read or a truncation, so writing without the seek could
    // overwrite bytes already held. A sequential device has no position to move.
    if (!dev->isSequential())
        dev->seek(dev->size());
    const qint64 written = dev->write(bytes);
    if (written == bytes.size())
        return true;
    KM_CRITICAL << "write failed" << written << "of" << bytes.size() << dev->errorString()
                << std::strerror(errno);
    return false;
}

bool CHostServerTransferStep::isTimedOut() const
{
    return m_HttpImpl->error() == QNetworkReply::TimeoutError;
}

// Sets the URL first, then either sends the step's own request or the login. With a login, the
// request follows later from handleFinished(), when the login reply has come in; the URL set here
// stays in the engine for both.
void CHostServerTransferStep::setRequestUrlAndStart()
{
    // A pending redirect target counts only when the last reply belongs to this run.
    const bool ownReply = !context()->getLastErrors().isEmpty();
    if (!ownReply || !setUrlToRedirectTarget()) {
        CTransferUrl requestUrl = getRequestUrl();
        requestUrl.setHVID(QString());
        m_HttpImpl->setRequestURL(requestUrl);
    }
    if (!m_NeedsSession || m_HttpImpl->hasValidKM2Session()) {
        m_RequestPhase = 1;
        startAndCheckSent();
        return;
    }
    // Must be 0 before the post, since the reply is routed by this value.
    m_RequestPhase = 0;
    m_HttpImpl->post(QByteArrayLiteral("LOGIN\r\n"));
    // With a request running or a manager present the outcome is left to the reply. Otherwise no
    // reply would come, and the step has to end itself with fatal().
    if (m_HttpImpl->isRunning() || m_HttpImpl->manager())
        return;
    KM_WARNING << "Failed to send login."
               << "Url:" << getRequestUrl().toLogString() << "Reason: no network access manager";
    emit fatal();
}

// Turns a verdict into the one the caller acts on. Done, fail and error pass through unchanged;
// the other two are replaced by the result of their follow-up, so a caller must switch on the
// returned value and not on the one it passed in.
CProtocolTransferStep::EGetBlobResult CHostServerTransferStep::settleBlobResult(EGetBlobResult result)
{
    if (result == eBlobContinue)
        return checkRetry(false);
    if (result == eBlobTruncate)
        return truncateAndRetry();
    return result;
}

// Entry point for each finished request, login included. The order of the checks decides: a Host
// Server error code or status flags win over the HTTP status, so a 200 reply that carries an error
// code goes to handleHostServerError() and never reaches handleFinished().
void CHostServerTransferStep::handleRequestFinished(bool error)
{
    // Kept before anything else runs, because the parser here and the handlers later, through
    // lastBody(), all work on this one copy.
    m_LastBody = m_HttpImpl->getData();
    const QString contentType = m_HttpImpl->getLastStatusHeader(QByteArrayLiteral("Content-Type"));
    const ATransfer result = ATransfer::parseHostServerReply(
        m_LastBody, m_HttpImpl->getLastStatus(), contentType, m_HtmlIsNetworkError);
    appendLastError(result);
    if (result.getErrorCode() != ATransfer::eHostServerErrorNoError
        || (result.hasStatusFlags() && result.getStatusFlags() != ATransfer::HostServerStatus())) {
        handleHostServerError(result);
        return;
    }
    // Calls the base version by name on purpose. An override would take the login reply for its
    // own: CHostServerGetLog would append the login body to the log device, and
    // CHostServerDeleteFile would count a 404 as a deleted blob.
    if (m_RequestPhase == 0) {
        CHostServerTransferStep::handleFinished(error);
        return;
    }
    if (m_RequestPhase != 1) {
        kmPrintAssert("false", __FILE__, __LINE__, "unknown request phase");
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    // Only the step's own request gets here. A redirected login went to the base handleFinished()
    // above, where 3xx is neither success nor client error and ends as fatal.
    if (status >= 300 && status <= 399)
        handleRedirect(error);
    else
        handleFinished(error);
}

void CHostServerTransferStep::handleHostServerError(const ATransfer &)
{
    reduceRetries(&CProtocolTransferStep::fatal);
}

// Sorts replies by status: 204 succeeds, 404 or a time-out goes the error() way, 500 goes the
// fatal() way. A success in phase 0 is only the login, so it sends the real request instead of
// ending the step.
void CHostServerTransferStep::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!error && isSuccessStatus(status)) {
        if (m_RequestPhase == 0) {
            // A login is no attempt of the request: it spends nothing.
            m_RequestPhase = 1;
            startAndCheckSent();
        } else {
            emit succeeded();
        }
    } else if (isClientErrorStatus(status) || isTimedOut()) {
        reduceRetries(&CProtocolTransferStep::error);
    } else {
        reduceRetries(&CProtocolTransferStep::fatal);
    }
}

// Judges whether the log page is complete after the reply's bytes were appended, so it must run
// after appendToDevice(). A time-out with a success status is still judged by the bytes that
// arrived; other network errors are not.
CProtocolTransferStep::EGetBlobResult CHostServerTransferStep::processGetKM2Result(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if ((error && !isTimedOut()) || !isSuccessStatus(status)) {
        if (isClientErrorStatus(status)) {
            KM_WARNING << metaObject()->className() << getRequestUrl().toLogString()
                       << m_HttpImpl->getLastStatus();
            return eBlobTruncate;
        }
        return eBlobFail;
    }
    QIODevice *dev = device();
    const qint64 held = dev ? dev->size() : 0;
    const qint64 offset = qint64(range().start());
    bool known = false;
    const qint64 complete = m_HttpImpl->getCompleteSizeFromHeaders(&known);
    if (known) {
        // The device holds the page from the offset on, so both add up to the position reached.
        // With offset 1000 and 500 bytes held, a complete size of 1500 gives 0 (done), 2000 gives
        // -500 (continue) and 1400 gives 100 (truncate).
        const qint64 excess = held + offset - complete;
        if (excess == 0)
            return eBlobDone;
        if (excess < 0)
            return eBlobContinue;
        KM_WARNING << getRequestUrl().toLogString() << "more than expected" << excess << offset
                   << held << complete;
        return eBlobTruncate;
    }
    // The body of this request: the engine counts only bytes written to a target device.
    const qint64 excess = qint64(m_LastBody.size()) - blockSize();
    if (excess < 0)
        return eBlobDone; // the page ends inside this block
    if (excess == 0)
        return eBlobContinue; // a full block: more may follow
    KM_WARNING << getRequestUrl().toLogString() << "more than expected" << excess;
    return eBlobFail;
}

// --- CHostServerPutLog -----------------------------------------------------------

void CHostServerPutLog::start()
{
    KM_ASSERT(data().length());
    // The offset -1 stands for the end of the log instead of a position, and the empty hash means
    // no MD5 check.
    m_HttpImpl->hostServerPut(data(), QByteArray(), -1);
}

// --- CHostServerGetLog -----------------------------------------------------------

void CHostServerGetLog::reset()
{
    CHostServerTransferStep::reset();
    // Makes the next run empty the device again, so its data cannot follow bytes of an earlier
    // run.
    m_FirstReply = true;
}

void CHostServerGetLog::start()
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    // Has to come before the request range is built, since that reads range().start(): the old
    // page's offset means nothing on the next page, which is read from 0.
    if (changeLogPage() && data().isEmpty()) {
        m_HttpImpl->setRequestURL(incrementLogPage(m_HttpImpl->getUrl()));
        setRange(CHTTPImpl::CDownloadRange(0, range().length()));
    }
    const quint64 block = quint64(blockSize());
    CHTTPImpl::CDownloadRange request;
    // Until the first data arrives the device may still hold old bytes, so its size must not
    // count. With a range start of 1000 and blocks of 256000, the first request starts at 1000
    // and, after one full block, the next at 257000.
    if (m_FirstReply) {
        request = CHTTPImpl::CDownloadRange(range().start(), block);
        setProgressModifier(0, 0);
    } else {
        request = CHTTPImpl::CDownloadRange(range().start() + quint64(dev->size()), block);
        setProgressModifier(quint64(dev->size()), 0);
    }
    m_HttpImpl->hostServerGet(request);
}

void CHostServerGetLog::handleFinished(bool error)
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    if (isSuccessStatus(status)) {
        // Emptied only once a success status is there, so a failed first request leaves the old
        // content in place.
        if (m_FirstReply) {
            m_FirstReply = false;
            if (!truncateDevice(dev)) {
                KM_CRITICAL << "truncate failed" << dev->errorString();
                reduceRetries(&CProtocolTransferStep::fatal);
                return;
            }
        }
        // Appended before the verdict below, which counts the device's size.
        if (!appendToDevice(dev, lastBody())) {
            reduceRetries(&CProtocolTransferStep::fatal);
            return;
        }
    } else if (status == 404) {
        reduceRetries(&CHostServerGetLog::notFound);
        return;
    }

    // Other failures than 404 come through here too: a 403 gives truncate, which
    // settleBlobResult() replaces by the outcome of truncateAndRetry(), and a 500 gives fail.
    switch (settleBlobResult(processGetKM2Result(error))) {
    case eBlobDone:
        // A page can be complete and still bring nothing new; empty() tells that apart from a read
        // with data.
        if (dev->size() > 0)
            emit succeeded();
        else
            emit empty();
        return;
    case eBlobFail:
    case eBlobTruncate:
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    case eBlobContinue:
        // The page is longer than what arrived: a pass that brought bytes
        // is free, one that brought none spends a retry, or a server that
        // stalls would be asked forever.
        if (lastBody().isEmpty())
            reduceRetries(&CHostServerGetLog::nextBlock);
        else
            emit nextBlock();
        return;
    case eBlobError:
        reduceRetries(&CProtocolTransferStep::error);
        return;
    }
}

void CHostServerGetLog::handleRedirect(bool)
{
    // Log pages are never served from elsewhere: a redirect is a filter in between.
    KM_WARNING << "Redirect to a log page. Please Whitelist */protolog/* in your Firewall. abort. "
                  "target = "
               << removeCredentials(
                      m_HttpImpl->getLastAttribute(QNetworkRequest::RedirectionTargetAttribute)
                          .toUrl()
                          .toString());
    reduceRetries(&CProtocolTransferStep::fatal);
}

// --- CHostServerPost, CHostServerDeleteSpace, CHostServerMove -----------------------

void CHostServerPost::start()
{
    m_HttpImpl->hostServerPost(data());
}

void CHostServerDeleteSpace::start()
{
    m_HttpImpl->hostServerPost(QByteArrayLiteral("DELETE"));
}

void CHostServerMove::start()
{
    // Only the page name goes into the body; the folders of the destination path are dropped.
    const QString page = url(CHttpProtocol::eDestinationPath).getPath().last();
    m_HttpImpl->hostServerPost(QByteArrayLiteral("RENAME\r\n") + page.toUtf8());
}

// --- CHostServerDeleteFile -------------------------------------------------------

void CHostServerDeleteFile::start()
{
    m_HttpImpl->hostServerPost(QByteArrayLiteral("REMOVE"));
    // Resets the known size as the request goes out, so a later upload finds nothing to resume
    // from.
    setFileInformation(0);
}

// Only the blob request itself arrives here, never the login reply, so not found really speaks of
// the blob. All other replies follow the base rules.
void CHostServerDeleteFile::handleFinished(bool error)
{
    // A blob that is not there is as deleted as it gets.
    if (m_HttpImpl->error() == QNetworkReply::ContentNotFoundError) {
        emit succeeded();
        return;
    }
    CHostServerTransferStep::handleFinished(error);
}

void CHostServerDeleteFile::handleHostServerError(const ATransfer &result)
{
    // This code counts as deleted as well, while other codes and status flags spend a retry
    // towards fatal().
    if (result.getErrorCode() == ATransfer::eHostServerErrorS3AccessFailed) {
        emit succeeded();
        return;
    }
    reduceRetries(&CProtocolTransferStep::fatal);
}
