#include "transfer/HttpRequest.h"

#include <QEventLoop>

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
    if (code == 0) {
        QEventLoop loop;
        m_Loop = &loop;
        CLockWatch::checkBeforeNestedLoop("CHttpRequest::download");
        code = loop.exec();
        m_Loop = nullptr;
    }
    if (code == kHttpRequestDone)
        content = m_Protocol->getLastContent();
    const QList<ATransfer> results = m_Protocol->getLastResults(ATransfer::eGetBlob);
    result = results.isEmpty() ? ATransfer::makeNoError(false, ATransfer::eGetBlob, 200) : results.last();
    return code == kHttpRequestDone;
}

void CHttpRequest::onRequestFinished(bool error)
{
    const int code = error ? kHttpRequestFailed : kHttpRequestDone;
    if (m_Loop)
        m_Loop->exit(code);
    else
        m_EarlyCode = code;
}
