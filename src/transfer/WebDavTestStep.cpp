/*
 * Tests a WebDAV server by sending it one request per state and judging each reply. On entry a
 * step clears its result, reports progress and calls start(), which points the engine at a name
 * below the folder URL; the reply comes back through handleRequestFinished(), and evaluate() or a
 * redirect decides which signal leaves the state. The numbered steps build on each other and count
 * on their order: file A is written twice, moved to C, read there and deleted, while B is written
 * so that a second move meets a taken name.
 */
#include "transfer/WebDavTestStep.h"

#include <QMetaEnum>
#include <QSignalTransition>

#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "transfer/HTTPImpl.h"

namespace {

const QString kWebDavTestCreatedFolder = QStringLiteral("60ca9306988b4de5ae4bb263c60a051e/");
const QString kWebDavTestMissingFolder = QStringLiteral("4d98c940d9697757a80c7ce73e09a69b/");
const QString kWebDavTestFileA = QStringLiteral("fffa41cae6086dff93debe2dd77e9e9f");
const QString kWebDavTestFileB = QStringLiteral("1569766deb602efe4166623aeafb0738");
const QString kWebDavTestFileC = QStringLiteral("599e5aa77d4f1e6df2ca3fce84c7b1fa");
// What a test content holds: 32 characters, so 32 bytes on the wire.
const qint64 kWebDavTestContentLength = 32;
// Half a content: the range CTest11 asks for.
const int kWebDavTestRangeLength = 16;

bool webDavTestIs2xx(int status)
{
    return status >= 200 && status <= 299;
}

} // namespace

// The first two must stay kWebDavTestContentLength bytes long, the size CTest10 expects. Their
// first halves must differ, since CTest11 tells from 16 bytes whether the second upload replaced
// the first.
const QByteArray CWebDavTestStep::FirstContent = QByteArrayLiteral("3f8a2c91d7e05b64a1c9e2f07d38b5a6");
const QByteArray CWebDavTestStep::SecondContent = QByteArrayLiteral("b2e47d105fa9c83e6d02a7f1c94e58b3");
const QByteArray CWebDavTestStep::ThirdContent = QByteArrayLiteral("0c6d9e2a4b71f835e2a0c47d91b6f3e8");

// ---- CResult ----------------------------------------------------------------------

CWebDavTestStep::CResult::CResult(const QString &name)
    : m_Name(name)
{
}

void CWebDavTestStep::CResult::reset()
{
    m_Status = -1;
    m_Passed = false;
    m_Attributes.clear();
    m_Data.clear();
}

void CWebDavTestStep::CResult::insertAttribute(QLatin1String key, const QVariant &value)
{
    m_Attributes.insert(QString(key), value);
}

QVariant CWebDavTestStep::CResult::getAttribute(const QString &key) const
{
    return m_Attributes.value(key);
}

// ---- CWebDavTestStep ------------------------------------------------------------

CWebDavTestStep::CWebDavTestStep(const QString &name, QSharedPointer<CHTTPImpl> http, const QUrl &url,
    const QString &resultName, int index, QState *parent)
    : CNetworkRequestStep(http, parent)
    , m_Url(url)
    , m_ProgressIndex(index)
    , m_Result(resultName)
{
    setObjectName(name);
    if (!m_HttpImpl)
        kmPrintAssert("m_HttpImpl", __FILE__, __LINE__, nullptr);
}

void CWebDavTestStep::connectState(QAbstractState *onSucceeded, QAbstractState *onFailed, QAbstractState *onRetry)
{
    if (onSucceeded)
        addTransition(this, &CWebDavTestStep::succeeded, onSucceeded);
    if (onFailed)
        addTransition(this, &CWebDavTestStep::failed, onFailed);
    if (onRetry)
        addTransition(this, &CWebDavTestStep::retry, onRetry);
}

void CWebDavTestStep::onEntry(QEvent *event)
{
    CNetworkRequestStep::onEntry(event);
    // Cleared before the request goes out, so that attributes or a status from an earlier try
    // cannot mix with the new reply. m_RetryCount is left alone: clearing it here would let a
    // failing step retry without end.
    m_Result.reset();
    emit progress(m_ProgressIndex, objectName());
    start(m_Url);
}

void CWebDavTestStep::handleRequestFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (status >= 300 && status <= 399)
        handleRedirect(error);
    else
        handleFinished(error);
}

void CWebDavTestStep::handleRedirect(bool error)
{
    // Nothing is recorded and no retry is used up: the result stays as onEntry() reset it, with
    // status -1 and not passed.
    Q_UNUSED(error)
    // A server that sends the test elsewhere is not judged.
    emit failed();
}

void CWebDavTestStep::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!webDavTestIs2xx(status))
        m_Result.m_Data = m_HttpImpl->getData();
    const bool passed = evaluate(error, status);
    m_Result.m_Passed = passed;
    m_Result.m_Status = status;
    m_Result.m_NetworkError = m_HttpImpl->error();
    // The result is complete before a signal goes out, since a directly connected slot runs inside
    // the emit and may read it.
    if (passed)
        emit succeeded();
    else if (retryToBeDone())
        emit retry();
    else
        emit failed();
}

bool CWebDavTestStep::retryToBeDone()
{
    // The count goes from 0 to 1, then to 2, and stops there: three failed judgements in a row
    // give retry(), retry() and failed().
    if (m_RetryCount > 1)
        return false;
    ++m_RetryCount;
    return true;
}

CTransferUrl CWebDavTestStep::requestUrl(QUrl url, const QString &name)
{
    // The path is decoded, extended and set again as decoded text, so that a percent sign in it is
    // not read as an escape: "/dav/my%20files/" becomes "/dav/my files/" plus the name. No slash
    // is added, so unless the name is empty the path of `url` must end in one.
    url.setPath(url.path(QUrl::FullyDecoded) + name, QUrl::DecodedMode);
    return CTransferUrl(url, CTransferUrl::eDAV);
}

void CWebDavTestStep::target(const QUrl &url, const QString &name)
{
    m_HttpImpl->setRequestURL(requestUrl(url, name));
}

QDebug operator<<(QDebug debug, const CWebDavTestStep *step)
{
    if (!step)
        return debug;
    QDebugStateSaver saver(debug);
    const CWebDavTestStep::CResult &result = step->getResult();
    debug << result.m_Name
          << ((result.m_Status == -1 || !result.m_Passed) ? QStringLiteral("error") : QString()) << "Status:"
          << result.m_Status;
    if (result.m_NetworkError != QNetworkReply::NoError)
        debug << "Error:"
              << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(int(result.m_NetworkError));
    for (auto it = result.m_Attributes.constBegin(); it != result.m_Attributes.constEnd(); ++it)
        debug << "\nAttribute  :" << it.key() << "->" << it.value();
    // The body is empty here when a 2xx reply failed the rule, since handleFinished() keeps it for
    // other statuses only.
    if (!result.m_Passed)
        debug << "\nData: " << result.m_Data;
    return debug;
}

// ---- The step classes -------------------------------------------------------------

void CPre1::start(QUrl url)
{
    target(url, QString());
    m_HttpImpl->mkcol();
}

// 405 is what WebDAV answers to MKCOL on something that exists, so a folder already in place
// passes.
bool CPre1::evaluate(bool error, int status) { return !error || status == 405; }

void CTest1::start(QUrl url)
{
    target(url, kWebDavTestMissingFolder);
    m_HttpImpl->propfind(CHTTPImpl::eAllProperties, 0);
}

bool CTest1::evaluate(bool error, int status) { return !error || status == 404; }

void CTest2::start(QUrl url)
{
    target(url, kWebDavTestCreatedFolder);
    m_HttpImpl->mkcol();
}

bool CTest2::evaluate(bool error, int status) { return !error || status == 405; }

void CTest3::start(QUrl url)
{
    target(url, kWebDavTestCreatedFolder);
    m_HttpImpl->propfind(CHTTPImpl::eAllProperties, 0);
}

bool CTest3::evaluate(bool error, int status) { return !error && status != 404; }

void CTest4::start(QUrl url)
{
    target(url, kWebDavTestCreatedFolder);
    m_HttpImpl->mkcol();
}

bool CTest4::evaluate(bool error, int status) { return !error || status == 405; }

void CTest5::start(QUrl url)
{
    target(url, kWebDavTestFileA);
    m_HttpImpl->put(FirstContent, true);
}

bool CTest5::evaluate(bool error, int status) { return !error && webDavTestIs2xx(status); }

void CTest6::start(QUrl url)
{
    target(url, kWebDavTestFileA);
    m_HttpImpl->put(SecondContent, true);
}

// A 2xx shows only that the server took the upload, not that it replaced the old content; CTest11
// finds that out from the bytes.
bool CTest6::evaluate(bool error, int status) { return !error && webDavTestIs2xx(status); }

void CTest7::start(QUrl url)
{
    target(url, kWebDavTestFileB);
    m_HttpImpl->put(ThirdContent, true);
}

bool CTest7::evaluate(bool error, int status) { return !error && (status == 201 || status == 204); }

void CTest8::start(QUrl url)
{
    target(url, kWebDavTestFileA);
    m_HttpImpl->move(requestUrl(url, kWebDavTestFileC), false);
}

bool CTest8::evaluate(bool error, int status) { return !error && (status == 201 || status == 204); }

void CTest9::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->move(requestUrl(url, kWebDavTestFileB), false);
}

// The refusal is the pass here: 412 says that the target exists and was not to be overwritten. C
// has to survive this, as the next steps read and delete it.
bool CTest9::evaluate(bool error, int status) { return !error && status == 412; }

void CTest10::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->head();
}

bool CTest10::evaluate(bool error, int status)
{
    const bool passed = !error && status == 200;
    bool ok = false;
    // A missing or non-numeric header leaves `ok` false and so the attribute false, but the step
    // still passes on an error-free 200.
    const qint64 length = m_HttpImpl->getLastStatusHeader(QByteArrayLiteral("Content-Length")).toLongLong(&ok, 10);
    m_Result.insertAttribute(
        QLatin1String("VERIFICATIONWITHHEAD"), passed && ok && length == kWebDavTestContentLength);
    return passed;
}

void CTest11::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->get(0, kWebDavTestRangeLength);
}

bool CTest11::evaluate(bool error, int status)
{
    const bool passed = !error && webDavTestIs2xx(status);
    const QByteArray body = m_HttpImpl->getData();
    const QByteArray second = SecondContent.left(kWebDavTestRangeLength);
    const QByteArray first = FirstContent.left(kWebDavTestRangeLength);
    // startsWith() also accepts a server that ignores the range and sends all 32 bytes. A body
    // beginning with "b2e47d105fa9c83e" means that the second upload won, one with
    // "3f8a2c91d7e05b64" that the first one stayed.
    m_Result.insertAttribute(QLatin1String("UPLOADOVERWRITEENABLED"), passed && body.startsWith(second));
    // Here the length counts as well: exactly the 16 bytes asked for, of either content, give
    // true, while a full 32-byte body gives false.
    m_Result.insertAttribute(QLatin1String("PROGRESSENABLED"), passed && (body == second || body == first));
    return passed;
}

void CTest12::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->get(CHTTPImpl::CDownloadRange::ALL);
}

bool CTest12::evaluate(bool error, int status)
{
    if (error || !webDavTestIs2xx(status))
        return false;
    const QByteArray body = m_HttpImpl->getData();
    return body == FirstContent || body == SecondContent;
}

void CTest13::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->del();
}

bool CTest13::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup1Test::start(QUrl url)
{
    target(url, kWebDavTestCreatedFolder);
    m_HttpImpl->del();
}

bool CCleanup1Test::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup2Test::start(QUrl url)
{
    target(url, kWebDavTestMissingFolder);
    m_HttpImpl->del();
}

bool CCleanup2Test::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup3Test::start(QUrl url)
{
    target(url, kWebDavTestFileA);
    m_HttpImpl->del();
}

bool CCleanup3Test::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup4Test::start(QUrl url)
{
    // No numbered step deletes B, so the file that CTest7 wrote is removed here.
    target(url, kWebDavTestFileB);
    m_HttpImpl->del();
}

bool CCleanup4Test::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup5Test::start(QUrl url)
{
    target(url, kWebDavTestFileC);
    m_HttpImpl->del();
}

bool CCleanup5Test::evaluate(bool error, int status) { return !error || status == 404; }

void CCleanup6Test::start(QUrl url)
{
    // The empty name leaves the path as it is, so this deletes the folder itself with whatever it
    // still holds. It belongs after the other cleanups, which would find nothing once it is gone.
    target(url, QString());
    m_HttpImpl->del();
}

bool CCleanup6Test::evaluate(bool error, int status) { return !error || status == 404; }
