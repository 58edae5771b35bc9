#include "transfer/HttpProtocol.h"

#include <QAbstractTransition>
#include <QEvent>
#include <QFinalState>
#include <QIODevice>
#include <QNetworkReply>
#include <QSet>
#include <QState>

#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HttpProtocol_p.h"
#include "transfer/MultipartFormData.h"

namespace {

QEvent::Type httpProtocolAbortEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

// The way out of a top-level state (and of every state below it) when the
// run is aborted. An event, not a signal: the machine holds it until it has
// finished what it is doing (an abort inside a transition), and it reaches
// the state that is active then.
class CHttpRunAbortTransition : public QAbstractTransition
{
public:
    explicit CHttpRunAbortTransition(QState *source)
        : QAbstractTransition(source)
    {
    }

protected:
    bool eventTest(QEvent *event) override
    {
        return event && event->type() == httpProtocolAbortEventType();
    }
    void onTransition(QEvent *) override {}
};

} // namespace

CHttpProtocol::CHttpProtocol(QObject *parent)
    : QObject(parent)
    , m_HttpImpl(new CHTTPImpl())
    , m_Context(new CTransferRequestContext())
{
    m_Context->clear(CTransferUrl(), CTransferPath(), CTransferPath(), nullptr);
    bool ok = bool(connect(
        m_HttpImpl.data(), &CHTTPImpl::uploadProgress, this, &CHttpProtocol::onUploadProgress));
    KM_ASSERT(ok);
    ok = bool(connect(
        m_HttpImpl.data(), &CHTTPImpl::downloadProgress, this, &CHttpProtocol::onDownloadProgress));
    KM_ASSERT(ok);
    ok = bool(connect(
        &m_StateMachine, &QStateMachine::finished, this, [this]() { m_MachineFinished = true; }));
    KM_ASSERT(ok);
    // An abort that came before the machine ran: its first step sent
    // nothing and waits for no reply, so the run must be ended from here.
    ok = bool(connect(&m_StateMachine, &QStateMachine::started, this, [this]() { postAbortEvent(); }));
    KM_ASSERT(ok);
    m_AbortedEnd = finalState(this, "1fail()", Qt::QueuedConnection, nullptr);
    createTransferSteps();
}

CHttpProtocol::~CHttpProtocol()
{
    if (m_Running) {
        KM_CRITICAL << static_cast<const void *>(m_HttpImpl.data())
                    << "killing current network request to" << m_Context->getUrl().toLogString();
        // No step may answer the aborted reply (a retry would send again
        // while the protocol goes away).
        disconnect(m_HttpImpl.data(), &CHTTPImpl::requestFinished, nullptr, nullptr);
        m_HttpImpl->abort();
    }
    m_Steps.clear();
    delete m_Context;
    m_Context = nullptr;
    // The states go with the machine, a member; the engine with its last reference.
}

void CHttpProtocol::createTransferSteps()
{
    QFinalState *successState = finalState(this, "1success()", Qt::QueuedConnection, nullptr);
    QFinalState *failState = finalState(this, "1fail()", Qt::QueuedConnection, nullptr);

    auto *get = new CHttpGet(m_HttpImpl, m_Context, &m_StateMachine);
    auto *getBlob = new CHttpGetBlob(m_HttpImpl, m_Context, &m_StateMachine);
    auto *postMultipart = new CHttpPostMultipart(m_HttpImpl, m_Context, &m_StateMachine);
    auto *post = new CHttpPost(m_HttpImpl, m_Context, &m_StateMachine);

    bool ok = true;
    ok &= get->addTransition(get, &CProtocolTransferStep::succeeded, successState) != nullptr;
    ok &= get->addTransition(get, &CProtocolTransferStep::error, get) != nullptr;
    ok &= get->addTransition(get, &CProtocolTransferStep::fatal, failState) != nullptr;
    KM_ASSERT(ok);

    ok = getBlob->addTransition(getBlob, &CProtocolTransferStep::succeeded, successState)
        != nullptr;
    ok &= getBlob->addTransition(getBlob, &CProtocolTransferStep::error, failState) != nullptr;
    ok &= getBlob->addTransition(getBlob, &CHttpGetBlob::retry, getBlob) != nullptr;
    ok &= getBlob->addTransition(getBlob, &CProtocolTransferStep::fatal, failState) != nullptr;
    KM_ASSERT(ok);

    ok = postMultipart->addTransition(
             postMultipart, &CProtocolTransferStep::succeeded, successState)
        != nullptr;
    ok &= postMultipart->addTransition(postMultipart, &CProtocolTransferStep::error, postMultipart)
        != nullptr;
    ok &= postMultipart->addTransition(postMultipart, &CProtocolTransferStep::fatal, failState)
        != nullptr;
    KM_ASSERT(ok);

    ok = post->addTransition(post, &CProtocolTransferStep::succeeded, successState) != nullptr;
    ok &= post->addTransition(post, &CProtocolTransferStep::error, post) != nullptr;
    ok &= post->addTransition(post, &CProtocolTransferStep::fatal, failState) != nullptr;
    KM_ASSERT(ok);

    m_Steps.insert(eHttpGet, get);
    m_Steps.insert(eHttpGetBlob, getBlob);
    m_Steps.insert(eHttpPostMultipart, postMultipart);
    m_Steps.insert(eHttpPost, post);
}

QFinalState *CHttpProtocol::finalState(
    QObject *receiver, const char *member, Qt::ConnectionType type, QState *parent)
{
    auto *state = new QFinalState(parent ? parent : static_cast<QState *>(&m_StateMachine));
    const bool ok = bool(connect(state, SIGNAL(entered()), receiver, member, type));
    KM_ASSERT(ok);
    return state;
}

QFinalState *CHttpProtocol::finalState(QState *parent, const char *member)
{
    return finalState(parent, member, Qt::AutoConnection, parent);
}

bool CHttpProtocol::init(const CTransferUrl &url, const CTransferPath &sourcePath,
    const CTransferPath &destinationPath, QIODevice *device, QState *initialStep, int timeout_ms)
{
    KM_ASSERT(!device || device->isOpen());
    m_Context->clear(url, sourcePath, destinationPath, device);
    m_HttpImpl->setRequestURL(url);
    m_HttpImpl->addAuthorization(url.getUserName(), url.getPassword());
    m_HttpImpl->setTimeout(timeout_ms);
    const bool ok = startRequest(initialStep);
    KM_ASSERT(ok);
    return ok;
}

bool CHttpProtocol::init(const CTransferUrl &url, const CTransferPath &sourcePath,
    const CTransferPath &destinationPath, const QByteArray &data, QState *initialStep,
    int timeout_ms)
{
    const bool ok = init(url, sourcePath, destinationPath, static_cast<QIODevice *>(nullptr),
        initialStep, timeout_ms);
    m_Context->setData(data);
    return ok;
}

bool CHttpProtocol::startRequest(QState *initialStep)
{
    // Counters start afresh with every run, not when a step is re-entered.
    const QList<CProtocolTransferStep *> steps
        = m_StateMachine.findChildren<CProtocolTransferStep *>();
    for (CProtocolTransferStep *step : steps)
        step->reset();
    const QList<CProtocolTransferStage *> stages
        = m_StateMachine.findChildren<CProtocolTransferStage *>();
    for (CProtocolTransferStage *stage : stages)
        stage->reset();

    KM_ASSERT_RETURN(!m_StateMachine.isRunning(), false);
    KM_ASSERT_RETURN(initialStep, false);
    wireAbortTransitions();
    m_StateMachine.setInitialState(initialStep);
    m_MachineFinished = false;
    m_StateMachine.start();
    m_Running = true;
    return true;
}

void CHttpProtocol::wireAbortTransitions()
{
    // Derived protocols build their graphs after this constructor: the
    // states are wired when a run starts, each once.
    const QObjectList children = m_StateMachine.children();
    for (QObject *child : children) {
        auto *state = qobject_cast<QState *>(child);
        if (!state || m_AbortWired.contains(state))
            continue;
        auto *transition = new CHttpRunAbortTransition(state);
        transition->setTargetState(m_AbortedEnd);
        m_AbortWired.insert(state);
    }
}

void CHttpProtocol::success()
{
    KM_ASSERT(!m_StateMachine.isRunning());
    KM_ASSERT(m_Running);
    m_Running = false;
    emit requestFinished(false);
}

void CHttpProtocol::fail()
{
    KM_ASSERT(!m_StateMachine.isRunning());
    KM_ASSERT(m_Running);
    m_Running = false;
    emit requestFinished(true);
}

void CHttpProtocol::onDownloadProgress(qint64 bytes, qint64 total)
{
    bool known = false;
    const qint64 complete = m_HttpImpl->getCompleteSizeFromHeaders(&known);
    emit downloadProgress(bytes + qint64(m_Context->getProgressOffset()), known ? complete : total);
}

void CHttpProtocol::onUploadProgress(qint64 bytes, qint64 total)
{
    emit uploadProgress(bytes + qint64(m_Context->getProgressOffset()),
        total + m_Context->getProgressTotalAddend());
}

void CHttpProtocol::abort()
{
    if (!m_Running || m_MachineFinished || m_Context->isAborted()) {
        m_HttpImpl->abort();
        return;
    }
    m_Context->setAborted(true);
    const QString method
        = m_HttpImpl->isRunning() ? m_HttpImpl->getLastStatus().getMethod() : QString();
    // The reply cut off here is judged by no step: a 4xx status it already
    // carried is no refusal of the server, and a step that took it for one
    // would retry or go on to its next request.
    disconnect(m_HttpImpl.data(), &CHTTPImpl::requestFinished, nullptr, nullptr);
    m_HttpImpl->abort();
    // A step that waits before its next request has no reply to abort.
    const QSet<QAbstractState *> active = m_StateMachine.configuration();
    for (QAbstractState *state : active) {
        if (auto *step = qobject_cast<CProtocolTransferStep *>(state))
            step->abortWait();
    }
    m_Context->appendLastError(ATransfer::makeNetworkError(false, ATransfer::eNoJob,
        CHTTPImpl::CStatus(QNetworkReply::OperationCanceledError, 0, method)));
    KM_LOG << "Aborted request run." << "Url:" << m_Context->getUrl().toLogString();
    if (m_MachineFinished)
        return; // a waiting step ended the run itself
    if (m_StateMachine.isRunning()) {
        postAbortEvent();
        return;
    }
    // Started but not yet running (no turn of the event loop since init):
    // its first step sends nothing, and the machine's started signal hands
    // it the abort.
}

void CHttpProtocol::postAbortEvent()
{
    if (!m_Running || m_MachineFinished || !m_Context->isAborted() || !m_StateMachine.isRunning())
        return;
    // Ahead of the signals of the states the machine is entering now.
    m_StateMachine.postEvent(new QEvent(httpProtocolAbortEventType()), QStateMachine::HighPriority);
}

void CHttpProtocol::setProxy(const CIniFileSettings::proxyConfig &config)
{
    m_HttpImpl->setProxy(config);
}

void CHttpProtocol::setProxyFactory(QNetworkProxyFactory *factory)
{
    m_HttpImpl->setProxyFactory(factory);
}

QByteArray CHttpProtocol::getLastContent()
{
    return m_HttpImpl->getData();
}

QVariant CHttpProtocol::header(QNetworkRequest::KnownHeaders header) const
{
    return m_HttpImpl->getLastStatusHeader(header);
}

QString CHttpProtocol::header(const QByteArray &name) const
{
    return m_HttpImpl->getLastStatusHeader(name);
}

QList<ATransfer> CHttpProtocol::getLastResults(ATransfer::Job job) const
{
    QList<ATransfer> results;
    const QList<ATransfer> errors = m_Context->getLastErrors();
    results.reserve(errors.size());
    for (ATransfer entry : errors) {
        entry.setJob(job);
        results.append(entry);
    }
    return results;
}

qint64 CHttpProtocol::getLastExistsResultSize() const
{
    return m_Context->getLastExistsResultSize();
}

// --- Entry points -------------------------------------------------------------

void CHttpProtocol::download(
    const CTransferUrl &src, const CHTTPImpl::CDownloadRange &range, int timeout_ms)
{
    KM_ASSERT(!src.getPath().endsWithSlash());
    init(src, src.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr),
        m_Steps.value(eHttpGet), timeout_ms);
    m_Context->setRange(range);
}

void CHttpProtocol::fetch(const CTransferUrl &src, int timeout_ms)
{
    init(src, src.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr),
        m_Steps.value(eHttpGet), timeout_ms);
    m_Context->setRange(CHTTPImpl::CDownloadRange::ALL);
}

void CHttpProtocol::download(const CTransferUrl &src, QIODevice *dest, int timeout_ms)
{
    KM_ASSERT(!src.getPath().endsWithSlash());
    if (!dest) {
        KM_CRITICAL << "dest must be nonzero";
        emit requestFinished(true);
        KM_ASSERT(dest);
        return;
    }
    init(src, src.getPath(), CTransferPath(), dest, m_Steps.value(eHttpGetBlob), timeout_ms);
}

void CHttpProtocol::uploadSupportForm(
    const CMultipartFormData &data, const CTransferUrl &dest, int timeout_ms)
{
    init(dest, dest.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr),
        m_Steps.value(eHttpPostMultipart), timeout_ms);
    m_Context->setMultipart(data);
}

void CHttpProtocol::post(const QByteArray &data, const CTransferUrl &dest, int timeout_ms)
{
    const bool started
        = init(dest, dest.getPath(), CTransferPath(), data, m_Steps.value(eHttpPost), timeout_ms);
    // A caller's time-out bounds the whole exchange, the wait for the reply
    // included: callers that hold the database lock meanwhile must not wait
    // for the engine's progress time-out when a server takes the request
    // and never answers.
    if (started && timeout_ms > 0)
        m_HttpImpl->setOverallTimeout(timeout_ms);
}
