// The request steps and stages of the WebDAV engine.

#include "transfer/WebDAV2_p.h"

#include <QDataStream>
#include <QFinalState>
#include <QIODevice>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/WebDAV2.h"

namespace {

// Longest read-back sample: enough to tell a wrong or shifted upload.
const qint64 kWebDavSampleSize = 50;
// Checks of a deleted resource before the delete stage gives up.
const int kWebDavDeleteChecks = 5;

// Both conditions must hold: no network error and a 2xx status. The range takes in 207, the
// multistatus reply to a PROPFIND, as well as 200, 201 and 204.
bool webDavStepsOk(bool error, int status)
{
    return !error && status >= 200 && status <= 299;
}

// A 4xx reply concerns this one request, so the handlers below turn it into the error outcome,
// which a graph can route onwards, for example to a size check after an unreadable sample. What
// falls outside their error conditions ends as fatal.
bool webDavStepsClientError(int status)
{
    return status >= 400 && status <= 499;
}

// A request that timed out may have no HTTP status to judge by, so the network error is asked
// instead. The handlers that use this test treat a timeout like a 4xx reply, as error and not as
// fatal.
bool webDavStepsTimedOut(const QSharedPointer<CHTTPImpl> &impl)
{
    return impl->error() == QNetworkReply::TimeoutError;
}

// Drops the last path component `levels` times. For log/3L/7M, one level gives the page folder 3L
// and two levels give log; zero levels return the path unchanged.
CTransferPath webDavStepsCut(CTransferPath path, int levels)
{
    for (int i = 0; i < levels; ++i)
        path = path.parent();
    return path;
}

// The first bytes of what was uploaded, at most kWebDavSampleSize, for comparison with the
// server's copy. Reading from a device moves its position, so whoever reads it next has to rewind
// first, as CWebDavPut::start() does.
QByteArray webDavStepsLocalSample(CTransferRequestContext *context)
{
    QIODevice *dev = context->getDevice();
    if (!dev)
        return context->getData().left(int(kWebDavSampleSize));
    // A device that cannot be rewound gives an empty sample, which differs from any non-empty
    // remote one, so the read-back then ends as a mismatch.
    if (!dev->seek(0))
        return QByteArray();
    return dev->read(kWebDavSampleSize);
}

} // namespace

// The device takes precedence over the byte array, the same choice the upload and the sample make.
// All three must agree on the source, or a good upload would be measured against the wrong data.
qint64 webDavLocalSize(CTransferRequestContext *context)
{
    QIODevice *dev = context->getDevice();
    return dev ? dev->size() : context->getData().size();
}

// --- CWebDavParentFolderExists ------------------------------------------------------

CTransferUrl CWebDavParentFolderExists::getRequestUrl() const
{
    // The path kind names the resource itself, for example a message; the request goes to the
    // folder that holds it.
    CTransferUrl result = url(pathKind());
    result.setPath(result.getPath().parent());
    return result;
}

void CWebDavParentFolderExists::start()
{
    // Depth 0 asks about the folder alone. Its children do not matter here and a full log page
    // would make a long reply.
    m_HttpImpl->propfind(CHTTPImpl::eAllProperties, 0);
}

// --- CWebDavMkCol -------------------------------------------------------------------

CWebDavMkCol::CWebDavMkCol(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
    QState *parent, CHttpProtocol::ETransferPath pathKind, int levels)
    : CProtocolTransferStep(std::move(httpImpl), context, parent, pathKind)
    , m_Levels(levels)
{
}

// Each step of a chain is built for the same resource but cuts a different number of levels, so
// one path yields every folder above it that may have to be made. The path is read at request time
// and follows a log position that has moved on.
CTransferUrl CWebDavMkCol::getRequestUrl() const
{
    CTransferUrl result = url(pathKind());
    result.setPath(webDavStepsCut(result.getPath(), m_Levels));
    return result;
}

void CWebDavMkCol::start()
{
    m_HttpImpl->mkcol();
}

// --- CWebDavExists ------------------------------------------------------------------

void CWebDavExists::start()
{
    m_HttpImpl->propfind(CHTTPImpl::eAllProperties, 0);
}

// Existence and size are separate results: a resource without a readable size still counts as
// existing. Only a 404 means it is absent, and that is reported at once through notFound, the
// outcome the delete stage waits for.
void CWebDavExists::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (webDavStepsOk(error, status)) {
        const QByteArray body = m_HttpImpl->getData();
        // A folder has no content length worth reading, and an empty reply has nothing to parse,
        // so success of the request is the whole answer here.
        if (getRequestUrl().getPath().endsWithSlash() || body.isEmpty()) {
            emit succeeded();
            return;
        }
        // A size left from an earlier check must not count for this one.
        setFileInformation(0);
        // Only the response for this resource gives its size: the sizes of
        // several responses must not be read as one number.
        const qint64 size = CWebDAV2::getResourceSize(body, getRequestUrl().getPath());
        // A result of -1 (no size, not a number, or two that disagree) leaves the 0 stored above,
        // which CWebDavCheckUploadStage::onPropfindFinished() does not accept as a match.
        if (size >= 0) {
            setFileInformation(size);
            KM_LOG << "Found remote size."
                   << "Url:" << getRequestUrl().toLogString() << "Size:" << size;
        }
        emit succeeded();
    } else if (status == 404) {
        emit notFound();
    } else if (webDavStepsClientError(status) || webDavStepsTimedOut(m_HttpImpl)) {
        reduceRetries(&CProtocolTransferStep::error);
    } else {
        reduceRetries(&CProtocolTransferStep::fatal);
    }
}

// --- CWebDavDelete ------------------------------------------------------------------

void CWebDavDelete::start()
{
    m_HttpImpl->del();
}

// A 404 has its own signal because the resource being gone already is what the caller wants; the
// delete stage leads it to success and skips the checks.
void CWebDavDelete::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (webDavStepsOk(error, status))
        emit succeeded();
    else if (status == 404)
        reduceRetries(&CWebDavDelete::notFound);
    else if (webDavStepsClientError(status) || webDavStepsTimedOut(m_HttpImpl))
        reduceRetries(&CProtocolTransferStep::error);
    else
        reduceRetries(&CProtocolTransferStep::fatal);
}

// --- CWebDavPut ---------------------------------------------------------------------

void CWebDavPut::start()
{
    QIODevice *dev = device();
    if (!dev) {
        m_HttpImpl->put(data(), true);
        return;
    }
    // The position may be at the end after an earlier PUT of the same device, or at byte 50 after
    // a read-back sample. Without the rewind a repeated upload would send only the rest of the
    // data.
    if (dev->isOpen())
        dev->seek(0);
    m_HttpImpl->put(dev, true);
}

void CWebDavPut::handleFinished(bool error)
{
    // A closed device cannot supply the body again, so another attempt would be pointless. This is
    // tested before the status, and the outcome is fatal whatever the server answered.
    if (device() && !device()->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    CProtocolTransferStep::handleFinished(error);
}

// --- CWebDavMove --------------------------------------------------------------------

void CWebDavMove::reset()
{
    // A message may meet several taken slots in one run.
    m_Retries = 6;
}

void CWebDavMove::start()
{
    // The false forbids overwriting. If another writer has taken the slot, the server must refuse
    // the move (WebDAV answers 412) rather than replace that writer's message.
    m_HttpImpl->move(url(CHttpProtocol::eDestinationPath), false);
}

// The outcomes differ from those of the other steps: a 500 is an error here, as is a 4xx such as
// the refusal of a taken slot, while a timeout is fatal.
void CWebDavMove::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (webDavStepsOk(error, status))
        emit succeeded();
    else if (webDavStepsClientError(status) || status == 500)
        reduceRetries(&CProtocolTransferStep::error);
    else
        reduceRetries(&CProtocolTransferStep::fatal);
}

// --- CWebDavCheckHeader -------------------------------------------------------------

void CWebDavCheckHeader::start()
{
    // A body of 20 bytes asks with 20, one of 4000 bytes with 50. An empty body asks with 1, so
    // the range never gets a zero bound.
    const qint64 n = qMin(webDavLocalSize(context()), kWebDavSampleSize);
    m_HttpImpl->get(CHTTPImpl::CDownloadRange(0, quint64(qMax<qint64>(n, 1))));
}

// Three outcomes have to stay apart: error means that no sample could be read and the stage may
// look at the size instead, mismatch means that a sample was read and differs, and fatal ends the
// check.
void CWebDavCheckHeader::handleFinished(bool error)
{
    QIODevice *dev = device();
    if (dev && !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    if (!webDavStepsOk(error, status)) {
        if (status == 404 || webDavStepsClientError(status) || webDavStepsTimedOut(m_HttpImpl))
            reduceRetries(&CProtocolTransferStep::error);
        else
            reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    // A server may ignore the range and send the whole body, so the reply is cut to the sample
    // length before the comparison.
    const QByteArray remote = m_HttpImpl->getData().left(int(kWebDavSampleSize));
    const QByteArray local = webDavStepsLocalSample(context());
    bool known = false;
    // The complete size serves the log line below; it does not take part in the decision, so a
    // reply without it can still succeed.
    const qint64 remoteSize = m_HttpImpl->getCompleteSizeFromHeaders(&known);
    if (!known)
        KM_CRITICAL << "unable to get complete remote size";
    if (remote == local) {
        emit succeeded();
        return;
    }
    KM_CRITICAL << "Check Header Failed.\nexpected:" << local.toHex() << "\ngot:" << remote.toHex()
                << "\nlength: exp:" << webDavLocalSize(context()) << "got" << remoteSize;
    // A sample that was read and differs is a broken upload whatever its
    // size: the stage fails and the graph uploads again.
    reduceRetries(&CWebDavCheckHeader::mismatch);
}

// --- CWebDavDownloadOneMessage ------------------------------------------------------

CWebDavDownloadOneMessage::CWebDavDownloadOneMessage(QSharedPointer<CHTTPImpl> httpImpl,
    CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
    int index)
    : CProtocolTransferStep(std::move(httpImpl), context, parent, pathKind)
    , m_Index(index)
{
}

// Steps from the first message of a run to the i-th after it, within the same page folder: 3L/7M
// with i = 3 gives 3L/10M. It does not carry over into the next page.
CTransferUrl CWebDavDownloadOneMessage::incrementUrlBy(const CTransferUrl &url, int i)
{
    CTransferPath path = url.getPath();
    const QString last = path.last();
    bool ok = false;
    const quint32 message = CWebDAV2::logOrMessagePosToInt(last, &ok);
    // The number alone is not enough, since a page name such as 12L parses as well; the M must be
    // checked too. Any other name gives an empty URL.
    KM_ASSERT_RETURN(ok && last.endsWith(QLatin1Char('M')), CTransferUrl());
    // The sum is made in 64 bits, so a message number near the 32-bit limit does not wrap round to
    // a low one.
    path.lastRef() = QString::number(quint64(message) + quint64(i)) + QLatin1Char('M');
    CTransferUrl result = url;
    result.setPath(path);
    return result;
}

CTransferUrl CWebDavDownloadOneMessage::getRequestUrl() const
{
    return incrementUrlBy(url(pathKind()), m_Index);
}

void CWebDavDownloadOneMessage::start()
{
    m_HttpImpl->get(CHTTPImpl::CDownloadRange::ALL);
}

void CWebDavDownloadOneMessage::handleFinished(bool error)
{
    QIODevice *dev = device();
    // The target is checked before the reply: without an open device the message has nowhere to
    // go, and fetching it again would not help.
    if (!dev || !dev->isOpen()) {
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const int status = m_HttpImpl->getLastStatusCode();
    if (!webDavStepsOk(error, status)) {
        if (webDavStepsClientError(status) || webDavStepsTimedOut(m_HttpImpl))
            reduceRetries(&CProtocolTransferStep::error);
        else
            reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    QDataStream stream(dev);
    // QDataStream writes the length ahead of the bytes. Several messages can therefore follow each
    // other in one device and be read back one by one with the same operator.
    stream << m_HttpImpl->getData();
    if (stream.status() != QDataStream::Ok) {
        KM_CRITICAL << "write failed" << stream.status() << qt_error_string();
        reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    emit succeeded();
}

// --- CWebDavUpdateLogPos ------------------------------------------------------------

CTransferUrl CWebDavUpdateLogPos::getRequestUrl() const
{
    CTransferUrl result = url(pathKind());
    result.setPath(result.getPath().parent());
    return result;
}

void CWebDavUpdateLogPos::start()
{
    // Depth 1 lists the page folder together with its direct children, whose names are all that is
    // needed to find the taken slots.
    m_HttpImpl->propfind(CHTTPImpl::eDisplayNameOnly, 1);
}

// Picks the next slot from the page listing and stores it as the new path. The outcome tells the
// graph what to do: succeeded means a free slot on this page, logPageIncremented means the page is
// full and the next one must be listed, and missing means the page folder does not exist yet.
void CWebDavUpdateLogPos::handleFinished(bool error)
{
    const int status = m_HttpImpl->getLastStatusCode();
    if (!webDavStepsOk(error, status)) {
        if (status == 404)
            reduceRetries(&CWebDavUpdateLogPos::missing);
        else if (webDavStepsClientError(status) || webDavStepsTimedOut(m_HttpImpl))
            reduceRetries(&CProtocolTransferStep::error);
        else
            reduceRetries(&CProtocolTransferStep::fatal);
        return;
    }
    const QByteArray body = m_HttpImpl->getData();
    QList<CTransferPath> entries;
    if (!CWebDAV2::parseListDirContent(body, getRequestUrl().getPath(), entries))
        KM_CRITICAL << "unable to get log Page content" << body.left(250);
    QList<quint32> numbers = CWebDAV2::extractIntsFromLogNames(entries);
    std::sort(numbers.begin(), numbers.end());

    const CTransferUrl current = url(pathKind());
    // Page and message come packed in one number: 3L/7M has 3 in the low 32 bits and 7 in the high
    // ones.
    const quint64 position = CWebDAV2::getLogMessageNumber(current);
    const quint32 page = quint32(position & 0xffffffffu);
    const quint32 message = quint32(position >> 32);
    // The search starts at the current message, so gaps below it stay unused. With 0, 1, 2 and 4
    // taken and a start of 1 the slot is 3; with a start of 4 it is 5.
    const quint32 slot = CWebDAV2::getNextFreeSlot(numbers, message);
    CTransferPath base = current.getPath().parent().parent();
    const int pageSize = getLogPageSize();
    // Slots run from 0 to pageSize - 1. The test for a positive size comes first because a
    // negative one would turn into a huge limit in the cast.
    if (pageSize > 0 && slot < quint32(pageSize)) {
        base.append(QStringLiteral("/%1L/%2M").arg(page).arg(slot));
        setPath(base);
        emit succeeded();
        return;
    }
    // With a page size of 100 and 2L/0M to 2L/99M taken, slot 100 does not fit and the path
    // becomes 3L/0M. That slot is only a starting point, as the page may hold messages already.
    // The 64-bit sum keeps the last page number from wrapping to 0.
    base.append(QStringLiteral("/%1L/%2M").arg(quint64(page) + 1).arg(0));
    setPath(base);
    emit logPageIncremented();
}

// --- CWebDavDecision ----------------------------------------------------------------

CWebDavDecision::CWebDavDecision(std::function<bool()> test, QState *parent)
    : QState(parent)
    , m_Test(std::move(test))
{
}

// The test runs at each entry, not when the graph is built, so it sees the results that the steps
// before it have just left.
void CWebDavDecision::onEntry(QEvent *event)
{
    QState::onEntry(event);
    if (m_Test())
        emit yes();
    else
        emit no();
}

// --- CWebDavCheckFolderStage --------------------------------------------------------

CWebDavCheckFolderStage::CWebDavCheckFolderStage(CHttpProtocol *protocol,
    QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context, QState *parent,
    CHttpProtocol::ETransferPath pathKind, int levels)
    : CProtocolTransferStage(parent)
{
    QAbstractState *succeededState = protocol->finalState(this, SIGNAL(succeeded()));
    QAbstractState *createdState = protocol->finalState(this, SIGNAL(created()));
    QAbstractState *errorState = protocol->finalState(this, SIGNAL(error()));
    QAbstractState *fatalState = protocol->finalState(this, SIGNAL(fatal()));

    auto *exists = new CWebDavParentFolderExists(httpImpl, context, this, pathKind);
    QList<CWebDavMkCol *> mkcols;
    // The step at list index 0 makes the nearest folder, and each later one makes the folder one
    // level further up.
    for (int i = 1; i <= levels; ++i)
        mkcols.append(new CWebDavMkCol(httpImpl, context, this, pathKind, i));
    setInitialState(exists);

    exists->addTransition(exists, &CProtocolTransferStep::succeeded, succeededState);
    exists->addTransition(exists, &CProtocolTransferStep::error,
        mkcols.isEmpty() ? errorState : static_cast<QAbstractState *>(mkcols.first()));
    exists->addTransition(exists, &CProtocolTransferStep::fatal, fatalState);
    // The chain climbs on error and descends on success. For log/3L/0M with two levels: making 3L
    // fails because log is missing, log is made, then 3L is tried again and ends as created. An
    // error at the topmost level ends the stage.
    for (int i = 0; i < mkcols.size(); ++i) {
        CWebDavMkCol *step = mkcols.at(i);
        step->addTransition(step, &CProtocolTransferStep::succeeded,
            i == 0 ? createdState : static_cast<QAbstractState *>(mkcols.at(i - 1)));
        step->addTransition(step, &CProtocolTransferStep::error,
            i + 1 < mkcols.size() ? static_cast<QAbstractState *>(mkcols.at(i + 1)) : errorState);
        step->addTransition(step, &CProtocolTransferStep::fatal, fatalState);
    }
}

// --- CWebDavSleepStage --------------------------------------------------------------

CWebDavSleepStage::CWebDavSleepStage(QState *parent, int baseMs)
    : CProtocolTransferStage(parent)
    , m_BaseMs(baseMs)
{
    // One entry must give one succeeded; a repeating timer would signal again while the stage is
    // still active.
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &CProtocolTransferStage::succeeded);
}

void CWebDavSleepStage::reset()
{
    CProtocolTransferStage::reset();
    m_Passes = 0;
}

void CWebDavSleepStage::onEntry(QEvent *event)
{
    CProtocolTransferStage::onEntry(event);
    // The wait grows with the square of the passes so far: 0, 1, 4, 9 and 16 seconds with a base
    // of 1000 ms. The first pass does not wait, and counting after the start is what makes it so.
    m_Timer.start(m_Passes * m_Passes * m_BaseMs);
    ++m_Passes;
}

void CWebDavSleepStage::onExit(QEvent *event)
{
    // Without the stop, a stage left early could still emit succeeded when the old timer ran out.
    m_Timer.stop();
    CProtocolTransferStage::onExit(event);
}

// --- CWebDavCheckUploadStage --------------------------------------------------------

CWebDavCheckUploadStage::CWebDavCheckUploadStage(CHttpProtocol *protocol,
    QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context, QState *parent,
    CHttpProtocol::ETransferPath pathKind)
    : CProtocolTransferStage(parent)
    , m_Context(context)
{
    QAbstractState *succeededState = protocol->finalState(this, SIGNAL(succeeded()));
    QAbstractState *errorState = protocol->finalState(this, SIGNAL(error()));
    QAbstractState *fatalState = protocol->finalState(this, SIGNAL(fatal()));

    auto *header = new CWebDavCheckHeader(httpImpl, context, this, pathKind);
    auto *exists = new CWebDavExists(httpImpl, context, this, pathKind);
    auto *sizeMatches = new CWebDavDecision([this]() { return onPropfindFinished(); }, this);
    setInitialState(header);

    header->addTransition(header, &CProtocolTransferStep::succeeded, succeededState);
    // Only a sample that could not be read falls back to the size.
    header->addTransition(header, &CProtocolTransferStep::error, exists);
    header->addTransition(header, &CWebDavCheckHeader::mismatch, errorState);
    header->addTransition(header, &CProtocolTransferStep::fatal, fatalState);
    exists->addTransition(exists, &CProtocolTransferStep::succeeded, sizeMatches);
    // A failed size request is asked again by re-entering the same step; the loop is left through
    // succeeded, notFound or fatal.
    exists->addTransition(exists, &CProtocolTransferStep::error, exists);
    exists->addTransition(exists, &CWebDavExists::notFound, errorState);
    exists->addTransition(exists, &CProtocolTransferStep::fatal, fatalState);
    sizeMatches->addTransition(sizeMatches, &CWebDavDecision::yes, succeededState);
    sizeMatches->addTransition(sizeMatches, &CWebDavDecision::no, errorState);
}

// A remote size of 0 stands for no size found, so it never confirms an upload, not even of an
// empty body. Otherwise the sizes must be equal to the byte.
bool CWebDavCheckUploadStage::onPropfindFinished() const
{
    const qint64 remote = m_Context->getLastExistsResultSize();
    return remote > 0 && remote == webDavLocalSize(m_Context);
}

// --- CWebDavEndOfLogStage -----------------------------------------------------------

CWebDavEndOfLogStage::CWebDavEndOfLogStage(CHttpProtocol *protocol,
    QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context, QState *parent,
    CHttpProtocol::ETransferPath pathKind)
    : CProtocolTransferStage(parent)
{
    QAbstractState *succeededState = protocol->finalState(this, SIGNAL(succeeded()));
    QAbstractState *errorState = protocol->finalState(this, SIGNAL(error()));
    QAbstractState *fatalState = protocol->finalState(this, SIGNAL(fatal()));

    auto *update = new CWebDavUpdateLogPos(httpImpl, context, this, pathKind);
    // Two levels cover the page folder and the log folder above it, which may both be missing in a
    // new log.
    auto *folder = new CWebDavCheckFolderStage(protocol, httpImpl, context, this, pathKind, 2);
    setInitialState(update);

    update->addTransition(update, &CProtocolTransferStep::succeeded, succeededState);
    update->addTransition(update, &CProtocolTransferStep::error, errorState);
    update->addTransition(update, &CWebDavUpdateLogPos::missing, folder);
    // The path already names the next page, so entering the same step again lists that page. This
    // repeats over full pages until a free slot or a missing page folder is found.
    update->addTransition(update, &CWebDavUpdateLogPos::logPageIncremented, update);
    update->addTransition(update, &CProtocolTransferStep::fatal, fatalState);
    folder->addTransition(folder, &CProtocolTransferStage::succeeded, succeededState);
    // No second listing is needed: a page folder that was just made is empty, and the path still
    // names the slot chosen before.
    folder->addTransition(folder, &CWebDavCheckFolderStage::created, succeededState);
    folder->addTransition(folder, &CProtocolTransferStage::error, errorState);
    folder->addTransition(folder, &CProtocolTransferStage::fatal, fatalState);
}

// --- CWebDavDeleteStage -------------------------------------------------------------

CWebDavDeleteStage::CWebDavDeleteStage(CHttpProtocol *protocol, QSharedPointer<CHTTPImpl> httpImpl,
    CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
    int sleepBaseMs)
    : CProtocolTransferStage(parent)
{
    QAbstractState *succeededState = protocol->finalState(this, SIGNAL(succeeded()));
    QAbstractState *errorState = protocol->finalState(this, SIGNAL(error()));
    QAbstractState *fatalState = protocol->finalState(this, SIGNAL(fatal()));

    auto *del = new CWebDavDelete(httpImpl, context, this, pathKind);
    auto *sleep = new CWebDavSleepStage(this, sleepBaseMs);
    auto *exists = new CWebDavExists(httpImpl, context, this, pathKind);
    // A server that keeps listing the resource would hold the task thread
    // for ever: after the fifth check the stage gives up.
    auto *again = new CWebDavDecision(
        [sleep, context, pathKind]() {
            // The sleep stage has counted its pass by the time this runs: passes() is 1 after the
            // first check and 5 after the fifth, which ends the loop. With a base of one second
            // the waits add up to 30 seconds.
            if (sleep->passes() < kWebDavDeleteChecks)
                return true;
            KM_WARNING << "Failed to delete resource."
                       << "Url:" << context->url(pathKind).toLogString()
                       << "Reason: still listed after" << kWebDavDeleteChecks << "checks";
            return false;
        },
        this);
    setInitialState(del);

    // An accepted DELETE is not yet taken as done. The loop of wait, check and decision runs until
    // the server answers 404 for the resource.
    del->addTransition(del, &CProtocolTransferStep::succeeded, sleep);
    del->addTransition(del, &CWebDavDelete::notFound, succeededState);
    del->addTransition(del, &CProtocolTransferStep::error, errorState);
    del->addTransition(del, &CProtocolTransferStep::fatal, fatalState);
    sleep->addTransition(sleep, &CProtocolTransferStage::succeeded, exists);
    sleep->addTransition(sleep, &CProtocolTransferStage::error, errorState);
    sleep->addTransition(sleep, &CProtocolTransferStage::fatal, fatalState);
    exists->addTransition(exists, &CProtocolTransferStep::succeeded, again);
    exists->addTransition(exists, &CWebDavExists::notFound, succeededState);
    exists->addTransition(exists, &CProtocolTransferStep::error, errorState);
    exists->addTransition(exists, &CProtocolTransferStep::fatal, fatalState);
    again->addTransition(again, &CWebDavDecision::yes, sleep);
    again->addTransition(again, &CWebDavDecision::no, errorState);
}
