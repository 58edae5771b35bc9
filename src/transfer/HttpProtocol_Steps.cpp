// The standard request steps: GET into the engine's buffer, the size probe,
// the resumable blob GET into a device, and the two POSTs.

#include "transfer/HttpProtocol_p.h"

#include <QIODevice>

#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

bool httpStepsIsSuccess(int status)
{
    return status >= 200 && status <= 299;
}

bool httpStepsIsClientError(int status)
{
    return status >= 400 && status <= 499;
}

} // namespace

CHTTPImpl::CDownloadRange calculateRange(quint64 offset, quint64 length, bool force)
{
    CSettings *settings = CKernel::sSettings();
    const bool useBlocks = settings && settings->getSettingAsBool(CSetting::USE_BLOCKS);
    if (force || useBlocks) {
        const qint64 configured = settings ? settings->getSettingAsInt(CSetting::BLOCK_SIZE) : 0;
        // 256000 is the setting's default and its floor.
        const quint64 block = configured > 0 ? quint64(configured) : quint64(256000);
        if (length == 0 || length >= block)
            length = block;
    }
    return CHTTPImpl::CDownloadRange(offset, length);
}

bool truncateDevice(QIODevice *dev)
{
    KM_ASSERT_RETURN(dev, false);
    dev->close();
    const bool opened = dev->open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (!opened)
        KM_WARNING << "failed to truncate" << dev->errorString();
    return opened;
}

// --- Blob judgement -----------------------------------------------------------------

CProtocolTransferStep::EGetBlobResult CProtocolTransferStep::checkRetry(bool)
{
    return eBlobContinue;
}

CProtocolTransferStep::EGetBlobResult CProtocolTransferStep::truncateAndRetry()
{
    return truncateDevice(device()) ? eBlobError : eBlobFail;
}

CProtocolTransferStep::EGetBlobResult CProtocolTransferStep::processGetBlobResult(bool error)
{
    const CHTTPImpl::CDownloadRange current = range();
    QIODevice *dev = device();
    const qint64 held = dev ? dev->size() : 0;
    bool known = false;
    const qint64 complete = m_HttpImpl->getCompleteSizeFromHeaders(&known);
    const QNetworkReply::NetworkError networkError = m_HttpImpl->error();
    const int status = m_HttpImpl->getLastStatusCode();
    const bool timedOut = networkError == QNetworkReply::TimeoutError;

    if ((error && !timedOut) || !httpStepsIsSuccess(status)) {
        if (!httpStepsIsClientError(status))
            return eBlobFail;
        if (status == 416) {
            if (known && complete == held) {
                // The device holds all there is: an empty blob answers any
                // range with 416 and a size of 0.
                return eBlobDone;
            }
            if (!known && current.length() != 0) {
                // The server cannot serve a block this long: ask for half.
                setRange(CHTTPImpl::CDownloadRange(current.start(), current.length() / 2));
                return eBlobContinue;
            }
            KM_WARNING << "Range not satisfiable."
                       << "Url:" << getRequestUrl().toLogString();
            return eBlobTruncate;
        }
        KM_WARNING << "Failed to get blob."
                   << "Url:" << getRequestUrl().toLogString() << m_HttpImpl->getLastStatus()
                   << "downloaded" << held << "of" << complete;
        return eBlobTruncate;
    }

    if (known) {
        const qint64 excess = held - complete;
        if (excess > 0) {
            KM_WARNING << "more than expected"
                       << "Url:" << getRequestUrl().toLogString() << "Excess:" << excess;
            return eBlobTruncate;
        }
        return excess == 0 ? eBlobDone : eBlobContinue;
    }
    if (timedOut) {
        KM_WARNING << "timeout"
                   << "Url:" << getRequestUrl().toLogString() << "Offset:" << current.start()
                   << "Held:" << held;
        return eBlobContinue;
    }
    if (current.length() == 0)
        return eBlobDone;
    const qint64 received = m_HttpImpl->getActualDownloadedBytes();
    const qint64 length = qint64(current.length());
    if (received < length)
        return eBlobDone; // the resource ended inside the block
    if (received == length)
        return eBlobContinue; // a full block: more may follow
    KM_WARNING << "more than expected"
               << "Url:" << getRequestUrl().toLogString() << "Excess:" << received - length;
    return eBlobTruncate;
}

// --- CHttpGet -----------------------------------------------------------------------

void CHttpGet::start()
{
    m_HttpImpl->get(range());
}

void CHttpGet::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!error && httpStepsIsSuccess(status))
        emit succeeded();
    else if (status == 404 || !httpStepsIsClientError(status))
        reduceRetries(&CProtocolTransferStep::fatal);
    else
        reduceRetries(&CProtocolTransferStep::error);
}

// --- CHttpGetSize -------------------------------------------------------------------

void CHttpGetSize::start()
{
    m_HttpImpl->get(CHTTPImpl::CDownloadRange(0, 2));
}

void CHttpGetSize::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!error && httpStepsIsSuccess(status)) {
        setFileInformation(m_HttpImpl->getCompleteSizeFromHeaders());
        emit succeeded();
    } else if (httpStepsIsClientError(status)
        || m_HttpImpl->error() == QNetworkReply::TimeoutError) {
        reduceRetries(&CProtocolTransferStep::error);
    } else {
        reduceRetries(&CProtocolTransferStep::fatal);
    }
}

// --- CHttpGetBlob -------------------------------------------------------------------

void CHttpGetBlob::reset()
{
    CProtocolTransferStep::reset();
    m_WholeResource = false;
}

void CHttpGetBlob::start()
{
    QIODevice *dev = device();
    KM_ASSERT(dev);
    if (dev)
        KM_ASSERT(dev->isOpen());
    const quint64 held = dev ? quint64(dev->size()) : 0;
    // Resumed bytes go after those held, whatever the caller's position.
    if (dev && dev->isOpen() && !dev->isSequential() && quint64(dev->pos()) != held)
        dev->seek(qint64(held));
    // The whole resource: no Range header at all until bytes are held.
    const CHTTPImpl::CDownloadRange request = m_WholeResource
        ? CHTTPImpl::CDownloadRange(held, 0)
        : calculateRange(held, range().length(), false);
    // Progress counts from the bytes already held.
    setProgressModifier(request.start(), 0);
    m_HttpImpl->get(request, dev && dev->isOpen() ? dev : nullptr);
}

void CHttpGetBlob::handleFinished(bool error)
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    // A first block refused with no size known: a server that cannot serve
    // ranges of this resource (an empty one, for some) is asked for all of
    // it once, rather than the download failing.
    if (!m_WholeResource && m_HttpImpl->getLastStatusCode() == 416 && dev->size() == 0
        && range().length() == 0) {
        bool known = false;
        m_HttpImpl->getCompleteSizeFromHeaders(&known);
        if (!known) {
            m_WholeResource = true;
            emit retry();
            return;
        }
    }
    EGetBlobResult result = processGetBlobResult(error);
    if (result == eBlobContinue)
        result = checkRetry(false);
    else if (result == eBlobTruncate)
        result = truncateAndRetry();

    switch (result) {
    case eBlobDone:
        setRange(CHTTPImpl::CDownloadRange::ALL);
        emit succeeded();
        return;
    case eBlobFail:
        setRange(CHTTPImpl::CDownloadRange::ALL);
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    case eBlobError:
    case eBlobTruncate:
        setRange(CHTTPImpl::CDownloadRange::ALL);
        reduceRetries(&CProtocolTransferStep::error);
        return;
    case eBlobContinue:
        break;
    }

    bool known = false;
    const qint64 complete = m_HttpImpl->getCompleteSizeFromHeaders(&known);
    if (known && dev->size() < complete)
        setRange(CHTTPImpl::CDownloadRange(0, quint64(complete - dev->size())));
    // Passes that add bytes are free, so a download takes any number of
    // blocks; a reply that brought nothing (headers, then a stall) spends a
    // retry, or a server that stalls every time would be asked forever.
    const bool stalled = httpStepsIsSuccess(m_HttpImpl->getLastStatusCode())
        && m_HttpImpl->getActualDownloadedBytes() == 0;
    if (stalled)
        reduceRetries(&CHttpGetBlob::retry);
    else
        emit retry();
}

// --- CHttpPost, CHttpPostMultipart ----------------------------------------------------

void CHttpPost::start()
{
    m_HttpImpl->post(data());
}

void CHttpPostMultipart::start()
{
    m_HttpImpl->post(multipart());
}
