/*
 * Runs one whole-resource download through a CHttpProtocol and gives its outcome in two ways:
 * download() waits in a nested event loop, start() hands it to a callback. Both runs end in
 * onRequestFinished(), which passes the end code to the loop, to m_EarlyCode or to deliver(),
 * depending on m_Loop, m_Finished and m_Starting. The protocol may finish inside its own
 * download() call, so m_EarlyCode is cleared before a run and read right after that call.
 * collect() then reads content and result from the protocol.
 */
#include "transfer/HttpRequest.h"

#include <QEventLoop>
#include <QMetaObject>

#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HttpProtocol.h"

namespace {
// The codes that end the wait: the run succeeded or failed.
constexpr int kHttpRequestDone = 42;
constexpr int kHttpRequestFailed = 43;
} // namespace

CHttpRequest::CHttpRequest(QObject *parent)
    : QObject(parent)
    , m_Protocol(new CHttpProtocol(this))
{
    const bool connect_result
        = bool(connect(m_Protocol, &CHttpProtocol::requestFinished, this, &CHttpRequest::onRequestFinished));
    KM_ASSERT_MSG(connect_result, "connect_result");
}

CHttpRequest::~CHttpRequest() = default;

bool CHttpRequest::download(const CTransferUrl &url, QByteArray &content, ATransfer &result)
{
    if (!url.isValid()) {
        KM_WARNING << "URL is not valid";
        return false;
    }
    m_EarlyCode = 0;
    m_Protocol->download(url, CHTTPImpl::CDownloadRange::ALL, 0);
    int code = m_EarlyCode;
    // Zero means the run is still going, as both end codes are nonzero. Entering the loop after an
    // early end would wait for an exit() that never comes.
    if (code == 0) {
        QEventLoop loop;
        m_Loop = &loop;
        CLockWatch::checkBeforeNestedLoop("CHttpRequest::download");
        code = loop.exec();
        m_Loop = nullptr;
    }
    return collect(code, content, result);
}

// On failure `content` stays as the caller passed it, while `result` is set either way.
bool CHttpRequest::collect(int code, QByteArray &content, ATransfer &result) const
{
    if (code == kHttpRequestDone)
        content = m_Protocol->getLastContent();
    const QList<ATransfer> results = m_Protocol->getLastResults(ATransfer::eGetBlob);
    result = results.isEmpty() ? ATransfer::makeNoError(false, ATransfer::eGetBlob, 200) : results.last();
    return code == kHttpRequestDone;
}

void CHttpRequest::start(const CTransferUrl &url, Finished finished)
{
    if (!url.isValid()) {
        KM_WARNING << "URL is not valid";
        QMetaObject::invokeMethod(
            this, [finished] { finished(false, QByteArray(), ATransfer()); }, Qt::QueuedConnection);
        return;
    }
    m_EarlyCode = 0;
    m_Finished = std::move(finished);
    m_Starting = true;
    m_Protocol->download(url, CHTTPImpl::CDownloadRange::ALL, 0);
    m_Starting = false;
    if (m_EarlyCode == 0)
        return;
    // Ended inside download(): the caller hears of it from the event loop.
    const int code = m_EarlyCode;
    QMetaObject::invokeMethod(this, [this, code] { deliver(code); }, Qt::QueuedConnection);
}

void CHttpRequest::onRequestFinished(bool error)
{
    const int code = error ? kHttpRequestFailed : kHttpRequestDone;
    if (m_Loop)
        m_Loop->exit(code);
    else if (!m_Finished || m_Starting)
        m_EarlyCode = code;
    else
        deliver(code);
}

void CHttpRequest::deliver(int code)
{
    if (!m_Finished)
        return;
    QByteArray content;
    ATransfer result;
    const bool ok = collect(code, content, result);
    // The member is emptied before the call, so a callback that starts the next run does not have
    // its new callback wiped afterwards.
    const Finished finished = std::move(m_Finished);
    m_Finished = nullptr;
    finished(ok, content, result);
}
