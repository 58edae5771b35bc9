// The request context and the bases of the request steps and stages.

#include "transfer/HttpProtocol_p.h"

#include <QIODevice>

#include "kernel/Global.h"
#include "kernel/Logging.h"

// --- CTransferRequestContext ----------------------------------------------------

void CTransferRequestContext::clear(const CTransferUrl &url, const CTransferPath &sourcePath,
    const CTransferPath &destinationPath, QIODevice *device)
{
    m_Url = url;
    m_Paths.clear();
    m_Paths.insert(CHttpProtocol::eSourcePath, sourcePath);
    if (!destinationPath.isEmpty())
        m_Paths.insert(CHttpProtocol::eDestinationPath, destinationPath);
    m_Device = device;
    m_Data.clear();
    m_Multipart.clear();
    m_BlobUploadHash.clear();
    m_Range = CHTTPImpl::CDownloadRange::ALL;
    m_LogPageSize = 0;
    m_LastExistsResultSize = 0;
    m_ProgressOffset = 0;
    m_ProgressTotalAddend = 0;
    m_LastErrors.clear();
    m_ChangeLogPage = false;
    m_Aborted = false;
}

CTransferUrl CTransferRequestContext::url(CHttpProtocol::ETransferPath kind) const
{
    CTransferUrl result = m_Url;
    result.setPath(m_Paths.value(kind));
    return result;
}

int CTransferRequestContext::getLogPageSize() const
{
    KM_ASSERT(m_LogPageSize != 0);
    return m_LogPageSize;
}

// --- CNetworkRequestStep ----------------------------------------------------------

CNetworkRequestStep::CNetworkRequestStep(QSharedPointer<CHTTPImpl> httpImpl, QState *parent)
    : QState(parent)
    , m_HttpImpl(std::move(httpImpl))
{
}

void CNetworkRequestStep::onEntry(QEvent *event)
{
    QState::onEntry(event);
    // Only the active step hears the engine, so it never has more than one receiver.
    const bool connectRes = bool(connect(m_HttpImpl.data(), &CHTTPImpl::requestFinished, this,
        &CNetworkRequestStep::onNetworkRequestFinished));
    KM_ASSERT(connectRes);
}

void CNetworkRequestStep::onExit(QEvent *event)
{
    disconnect(m_HttpImpl.data(), nullptr, this, nullptr);
    QState::onExit(event);
}

void CNetworkRequestStep::handleRequestFinished(bool error)
{
    handleFinished(error);
}

void CNetworkRequestStep::onNetworkRequestFinished(bool error)
{
    handleRequestFinished(error);
}

// --- CProtocolTransferStep -------------------------------------------------------

CProtocolTransferStep::CProtocolTransferStep(QSharedPointer<CHTTPImpl> httpImpl,
    CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind)
    : CNetworkRequestStep(std::move(httpImpl), parent)
    , m_Context(context)
    , m_PathKind(pathKind)
{
}

void CProtocolTransferStep::reset()
{
    m_Retries = 3;
}

CTransferUrl CProtocolTransferStep::getRequestUrl() const
{
    return url(m_PathKind);
}

void CProtocolTransferStep::onEntry(QEvent *event)
{
    CNetworkRequestStep::onEntry(event);
    // Entered by a transition the abort landed in: the protocol's abort
    // event takes the run to its end next.
    if (m_Context->isAborted())
        return;
    setRequestUrlAndStart();
}

void CProtocolTransferStep::setRequestUrlAndStart()
{
    // A pending redirect target counts only when the last reply belongs to
    // this run (a finished request left an entry): a target left over from
    // an earlier run would send this run's first request elsewhere.
    const bool ownReply = !m_Context->getLastErrors().isEmpty();
    if (!ownReply || !setUrlToRedirectTarget())
        m_HttpImpl->setRequestURL(getRequestUrl());
    startAndCheckSent();
}

void CProtocolTransferStep::startAndCheckSent()
{
    if (m_Context->isAborted())
        return;
    start();
    // The engine sends nothing and reports nothing without a manager (the
    // application is stopping, or the pool was released): waiting would
    // never end, so the run ends here.
    if (m_HttpImpl->isRunning() || m_HttpImpl->manager())
        return;
    KM_WARNING << "Failed to send request."
               << "Url:" << getRequestUrl().toLogString() << "Reason: no network access manager";
    appendLastError(
        ATransfer::makeNetworkError(false, ATransfer::eNoJob, m_HttpImpl->getLastStatus()));
    emit fatal();
}

void CProtocolTransferStep::handleRequestFinished(bool error)
{
    appendLastError(
        ATransfer::makeNetworkError(false, ATransfer::eNoJob, m_HttpImpl->getLastStatus()));
    const int status = m_HttpImpl->getLastStatusCode();
    if (status >= 300 && status <= 399)
        handleRedirect(error);
    else
        handleFinished(error);
}

void CProtocolTransferStep::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!error && status >= 200 && status <= 299)
        emit succeeded();
    else if (status >= 400 && status <= 499)
        reduceRetries(&CProtocolTransferStep::error);
    else
        reduceRetries(&CProtocolTransferStep::fatal);
}

void CProtocolTransferStep::handleRedirect(bool error)
{
    // A followed redirect costs one retry: at most two in a row from a fresh counter.
    --m_Retries;
    if (m_Retries > 0 && !error) {
        setRange(CHTTPImpl::CDownloadRange::ALL);
        if (setUrlToRedirectTarget()) {
            startAndCheckSent();
            return;
        }
    }
    reduceRetries(&CProtocolTransferStep::fatal);
}

bool CProtocolTransferStep::setUrlToRedirectTarget()
{
    return m_HttpImpl->followRedirect(true);
}

QIODevice *CProtocolTransferStep::device() const
{
    return m_Context->getDevice();
}

QByteArray CProtocolTransferStep::data() const
{
    return m_Context->getData();
}

void CProtocolTransferStep::setData(const QByteArray &data)
{
    m_Context->setData(data);
}

CHTTPImpl::CDownloadRange CProtocolTransferStep::range() const
{
    return m_Context->getRange();
}

void CProtocolTransferStep::setRange(const CHTTPImpl::CDownloadRange &range)
{
    m_Context->setRange(range);
}

CMultipartFormData CProtocolTransferStep::multipart() const
{
    return m_Context->getMultipart();
}

int CProtocolTransferStep::getLogPageSize() const
{
    return m_Context->getLogPageSize();
}

QByteArray CProtocolTransferStep::blobUploadHash() const
{
    return m_Context->getBlobUploadHash();
}

qint64 CProtocolTransferStep::lastExistsResultSize() const
{
    return m_Context->getLastExistsResultSize();
}

void CProtocolTransferStep::setFileInformation(qint64 size)
{
    m_Context->setLastExistsResultSize(size);
}

bool CProtocolTransferStep::changeLogPage() const
{
    return m_Context->getChangeLogPage();
}

void CProtocolTransferStep::setProgressModifier(quint64 offset, qint64 total)
{
    m_Context->setProgressOffset(offset);
    m_Context->setProgressTotalAddend(total);
}

void CProtocolTransferStep::setPath(const CTransferPath &path)
{
    m_Context->setPath(m_PathKind, path);
}

CTransferUrl CProtocolTransferStep::url(CHttpProtocol::ETransferPath kind) const
{
    return m_Context->url(kind);
}

void CProtocolTransferStep::appendLastError(const ATransfer &result)
{
    m_Context->appendLastError(result);
}

// --- CProtocolTransferStage -------------------------------------------------------

CProtocolTransferStage::CProtocolTransferStage(QState *parent)
    : QState(parent)
{
}

void CProtocolTransferStage::reset()
{
    const QList<CProtocolTransferStep *> steps = findChildren<CProtocolTransferStep *>();
    for (CProtocolTransferStep *step : steps)
        step->reset();
}
