// The Host Server steps that move blob data: the block-wise upload, the
// block-wise download and the size probe before an upload.

#include "transfer/HostServerSteps.h"

#include <QIODevice>

#include <cerrno>
#include <cstring>

#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// The pause unit of a repeated block; tests shorten it.
int s_HostServerBlobRepeatUnitMs = 1000;

// Repeats the server asks for before the upload gives up: the server
// answered the same way for minutes, the facade has no time-out of its own.
const int kHostServerBlobMaxRepeats = 10;
// No pause longer than a minute, however often the server asked.
const qint64 kHostServerBlobMaxRepeatUnits = 60;

// Devices smaller than this are uploaded whole without asking what the
// server holds: the probe would cost more than the bytes.
const qint64 kHostServerBlobProbeThreshold = 10000;

} // namespace

// --- CHostServerPutBlob ----------------------------------------------------------

CHostServerPutBlob::CHostServerPutBlob(QSharedPointer<CHTTPImpl> httpImpl,
    CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
    bool needsSession, bool htmlIsNetworkError)
    : CHostServerTransferStep(
        std::move(httpImpl), context, parent, pathKind, needsSession, htmlIsNetworkError)
{
    m_RepeatTimer.setSingleShot(true);
    // The timer drives the same signal as a finished block, so a delayed repeat and the next block
    // take the same way back into the step.
    connect(&m_RepeatTimer, &QTimer::timeout, this, &CHostServerPutBlob::retry);
}

int CHostServerPutBlob::setRepeatDelayUnitForTesting(int ms)
{
    const int previous = s_HostServerBlobRepeatUnitMs;
    s_HostServerBlobRepeatUnitMs = ms;
    return previous;
}

// Both the repeat count and the block offset belong to one run; without the reset a new run would
// start with repeats already used up.
void CHostServerPutBlob::reset()
{
    CHostServerTransferStep::reset();
    m_RepeatTimer.stop();
    m_FreeRepeats = 0;
    m_BlockOffset = 0;
}

void CHostServerPutBlob::abortWait()
{
    // Acts only during a pause. While a request is out its reply still ends the pass, and a second
    // signal from here would come on top of it.
    if (!m_RepeatTimer.isActive())
        return;
    m_RepeatTimer.stop();
    KM_LOG << "Aborted blob upload." << "Url:" << getRequestUrl().toLogString()
           << "Offset:" << m_BlockOffset;
    // With the timer stopped no retry() will come, so this signal is what ends the run.
    emit fatal();
}

void CHostServerPutBlob::onExit(QEvent *event)
{
    // A pending repeat belongs to this entry only.
    m_RepeatTimer.stop();
    CHostServerTransferStep::onExit(event);
}

// Sends one block from the device's position. That position carries the progress from pass to
// pass, so other code must not move the device while an upload runs.
void CHostServerPutBlob::start()
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    if (dev->isSequential()) {
        kmPrintAssert("!dev->isSequential()", __FILE__, __LINE__, "blob upload needs a seekable device");
        // Nothing is sent, so nothing would ever end the run.
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const qint64 size = dev->size();
    KM_ASSERT(size != 0);
    if (size < 0) {
        KM_CRITICAL << "error reading size" << dev->errorString() << std::strerror(errno);
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const qint64 held = lastExistsResultSize();
    // Resumes only from position 0, so later blocks are not moved. With 256000 of 1000000 bytes
    // held, the upload starts at 256000. A held size equal to or above the device's size is
    // ignored and everything is sent again.
    if (dev->pos() == 0 && held > 0 && held < size)
        dev->seek(held); // the server has this much already

    // Noted before the read moves the position, because repeatBlockLater() seeks back to it.
    m_BlockOffset = dev->pos();
    const qint64 block = blockSize();
    // At least 256000 bytes are read even when the setting is smaller, so a block can be longer
    // than blockSize().
    QByteArray bytes(int(qMax<qint64>(block, 256000)), Qt::Uninitialized);
    const qint64 got = dev->read(bytes.data(), bytes.size());
    if (got < 0) {
        KM_CRITICAL << "error reading data" << dev->errorString() << std::strerror(errno);
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    bytes.truncate(int(got));
    KM_ASSERT(dev->atEnd() || (bytes.size() > 0));

    QByteArray hash;
    // Either test marks the last block. With a setting of 100000 and a device of 200000 bytes, the
    // first fails at offset 0, yet the read took all 200000 bytes, so atEnd() adds the hash.
    if (m_BlockOffset + block >= size || dev->atEnd()) {
        hash = blobUploadHash();
        if (hash.isEmpty())
            KM_WARNING << "no MD5 check for this blob" << getRequestUrl().toLogString();
    }
    setProgressModifier(quint64(m_BlockOffset), size - block);
    m_HttpImpl->hostServerPut(bytes, hash, m_BlockOffset);
}

// Schedules the same block again without spending the retry counter; its own limit keeps a server
// that asks forever from holding the run.
void CHostServerPutBlob::repeatBlockLater()
{
    if (m_FreeRepeats >= kHostServerBlobMaxRepeats) {
        KM_WARNING << "Failed to upload blob block."
                   << "Url:" << getRequestUrl().toLogString() << "Offset:" << m_BlockOffset
                   << "Reason: the server asked for the block" << m_FreeRepeats
                   << "times again";
        emit fatal();
        return;
    }
    // The same block again: the read moved the device past it.
    QIODevice *dev = device();
    if (dev && dev->isOpen())
        dev->seek(m_BlockOffset);
    // The count before the increment sets the pause: 0, 1, 4, 9, 16, 25, 36 and 49 units, then 60
    // twice instead of 64 and 81. At 1000 ms that is 260 seconds in all before the next request
    // for a repeat ends in fatal().
    const qint64 n = m_FreeRepeats++;
    const qint64 units = qMin(n * n, kHostServerBlobMaxRepeatUnits);
    m_RepeatTimer.start(int(units * s_HostServerBlobRepeatUnitMs));
}

void CHostServerPutBlob::handleFinished(bool error)
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    KM_ASSERT(m_HttpImpl->getLastStatusCode() != 417);
    if (!error && isSuccessStatus(status)) {
        // The read in start() left the position behind the block just accepted, so the end of the
        // device means the last block is stored.
        if (dev->atEnd()) {
            CHostServerTransferStep::handleFinished(error);
        } else {
            // The position is now what the server holds. Recording it lets an upload that starts
            // over from position 0 resume here.
            setFileInformation(dev->pos());
            emit retry();
        }
        return;
    }
    if (status == 100 || status == 413) {
        repeatBlockLater();
        return;
    }
    // The last block was sent but its answer is missing. The position stays at the end, so the
    // next pass reads 0 bytes and sends an empty block with the hash at the offset equal to the
    // size.
    if (isTimedOut() && dev->atEnd()) {
        reduceRetries(&CHostServerPutBlob::retry);
        return;
    }
    if (isClientErrorStatus(status) || isTimedOut()) {
        KM_WARNING << getRequestUrl().toLogString() << "reset upload";
        // Back to 0, where start() looks at the held size again; that size is kept here, so a new
        // attempt may still resume.
        dev->seek(0);
        reduceRetries(&CProtocolTransferStep::error);
        return;
    }
    reduceRetries(&CProtocolTransferStep::fatal);
}

// Splits the codes by what has to be sent again: the whole blob after a failed checksum, the same
// block after a verify time-out. Any other code or flag goes the fatal() way.
void CHostServerPutBlob::handleHostServerError(const ATransfer &result)
{
    const ATransfer::HostServerErrorCode code = result.getErrorCode();
    if (code == ATransfer::eHostServerErrorChecksumFailedOnMD5
        || code == ATransfer::eHostServerErrorChecksumFailedOnPost) {
        QIODevice *dev = device();
        KM_ASSERT_RETURN_VOID(dev);
        KM_ASSERT_RETURN_VOID(dev->isOpen());
        KM_WARNING << getRequestUrl().toLogString() << result << "wrong md5";
        dev->seek(0);
        // Unlike the reset in handleFinished(), this also clears the held size. Otherwise start()
        // would skip the bytes whose checksum just failed.
        setFileInformation(0);
        reduceRetries(&CProtocolTransferStep::error);
        return;
    }
    if (code == ATransfer::eHostServerErrorPutVerifyTimeout) {
        KM_INFO << result;
        repeatBlockLater();
        return;
    }
    reduceRetries(&CProtocolTransferStep::fatal);
}

// --- CHostServerGetBlob ----------------------------------------------------------

void CHostServerGetBlob::start()
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    // What the device already holds decides where the request begins, so a partly filled device is
    // continued and not read anew.
    const qint64 held = dev->size();
    const CHTTPImpl::CDownloadRange request = calculateRange(quint64(held), 0, true);
    setProgressModifier(quint64(held), 0);
    m_HttpImpl->hostServerGet(request);
}

void CHostServerGetBlob::handleFinished(bool error)
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    const QByteArray body = lastBody();
    if (isSuccessStatus(status)) {
        // Only success bodies are stored; the body of an error reply must not end up in the blob.
        if (!appendToDevice(dev, body)) {
            reduceRetries(&CProtocolTransferStep::fatal);
            return;
        }
    }

    // The follow-up may change the verdict, so a truncate seen below is one that
    // truncateAndRetry() returned, and it ends like a failure.
    switch (settleBlobResult(processGetBlobResult(error))) {
    case eBlobDone:
        emit succeeded();
        return;
    case eBlobFail:
    case eBlobTruncate:
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    case eBlobError:
        reduceRetries(&CProtocolTransferStep::error);
        return;
    case eBlobContinue:
        break;
    }
    // Passes that add bytes are free, so a blob takes any number of blocks;
    // one that added nothing spends a retry, or a stalling server would be
    // asked forever.
    if (body.isEmpty())
        reduceRetries(&CHostServerGetBlob::retry);
    else
        emit retry();
}

void CHostServerGetBlob::handleRedirect(bool)
{
    // The range is cleared before the signal, so the request to the new target does not inherit
    // the old one. No retry is spent.
    setRange(CHTTPImpl::CDownloadRange(0, 0));
    emit redirect();
}

// --- CHostServerGetSize ----------------------------------------------------------

void CHostServerGetSize::start()
{
    QIODevice *dev = device();
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    // A device of 9999 bytes skips the probe, one of 10000 is probed. The recorded 0 keeps a size
    // from an earlier probe from making the upload skip bytes.
    if (dev->size() < kHostServerBlobProbeThreshold) {
        setFileInformation(0);
        emit succeeded();
        return;
    }
    // One byte is enough, as the size is taken from the reply's headers and not from its body.
    m_HttpImpl->hostServerGet(CHTTPImpl::CDownloadRange(0, 1));
}

void CHostServerGetSize::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!error && isSuccessStatus(status)) {
        // Stored before succeeded(), since the upload's start() and the length comparison read it
        // afterwards.
        setFileInformation(m_HttpImpl->getCompleteSizeFromHeaders());
        emit succeeded();
    } else if (isClientErrorStatus(status) || isTimedOut()) {
        reduceRetries(&CProtocolTransferStep::error);
    } else {
        reduceRetries(&CProtocolTransferStep::fatal);
    }
}

void CHostServerGetSize::handleRedirect(bool)
{
    emit redirect();
}

void CHostServerGetSize::handleHostServerError(const ATransfer &result)
{
    // The server cannot tell the size: upload from the start.
    if (result.getErrorCode() == ATransfer::eHostServerErrorS3AccessFailed
        && m_HttpImpl->getLastStatusCode() == 417) {
        // Both the code and status 417 are needed for error(); the same code with another status
        // falls through to fatal().
        reduceRetries(&CProtocolTransferStep::error);
        return;
    }
    reduceRetries(&CProtocolTransferStep::fatal);
}
