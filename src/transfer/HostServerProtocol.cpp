/*
 * Turns each Host Server operation into a path through one state machine, whose states are HTTP
 * requests or decisions between them. The constructor builds all paths and files the entry state
 * of each under its request type; a public method then only checks its arguments and calls init(),
 * which hands that entry state to the base class. The states share one HTTP engine and one request
 * context, which carries the paths, the body or target, and extras such as the hash or the range.
 * Every path ends in one of two common final states, which lead to success() or fail().
 */
#include "transfer/HostServerProtocol.h"

#include <QFinalState>
#include <QIODevice>
#include <QState>

#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HostServerStages.h"
#include "transfer/HostServerSteps.h"
#include "transfer/HttpProtocol_p.h"

CHostServerProtocol::CHostServerProtocol(QObject *parent)
    : CHttpProtocol(parent)
{
    // The URL's user and password are the Space ID and key, which the
    // key-code scheme keeps off the wire: no challenge receives them.
    httpImpl()->refuseCredentials();
    // Runs after the base constructor, since the steps are built on its HTTP engine, context and
    // state machine.
    createTransferSteps();
}

CHostServerProtocol::~CHostServerProtocol() = default;

void CHostServerProtocol::createTransferSteps()
{
    // Both final states must exist before the create methods run, because these use them as
    // transition targets. The queued connection lets success() and fail() run from the event loop,
    // outside the machine's own state change.
    m_Success = finalState(this, SLOT(success()), Qt::QueuedConnection, nullptr);
    m_Failure = finalState(this, SLOT(fail()), Qt::QueuedConnection, nullptr);
    createUploadBlob();
    createUploadMessage();
    createDownloadMessage();
    createDownloadBlob();
    createDelete();
    createDeleteSpace();
    createHostServerPost();
}

// The usual way is probe, then put. When the probe is redirected, the size is asked at the
// redirect's target and compared: a match ends the upload at once, otherwise the file is deleted
// and sent anew. Nothing in this graph counts the rounds between put and probe, so ending them
// depends on a step emitting succeeded or fatal.
void CHostServerProtocol::createUploadBlob()
{
    QStateMachine *machine = getStateMachine();
    CTransferRequestContext *context = getContext();
    auto *probe = new CHostServerGetSize(
        httpImpl(), context, machine, eSourcePath, false, true);
    auto *storeProbe = new CHttpGetSize(httpImpl(), context, machine, eSourcePath);
    auto *compare = new CHostServerCompareLengthStage(context, machine);
    auto *remove = new CHostServerDeleteFile(httpImpl(), context, machine, eSourcePath, true, true);
    auto *put = new CHostServerPutBlob(httpImpl(), context, machine, eSourcePath, true, true);

    bool ok = probe->addTransition(probe, &CProtocolTransferStep::succeeded, put) != nullptr;
    // A failed size query does not end the upload; only fatal does.
    ok &= probe->addTransition(probe, &CProtocolTransferStep::error, put) != nullptr;
    ok &= probe->addTransition(probe, &CHostServerGetSize::redirect, storeProbe) != nullptr;
    ok &= probe->addTransition(probe, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    ok &= storeProbe->addTransition(storeProbe, &CProtocolTransferStep::succeeded, compare) != nullptr;
    // Even without an answer from the store the comparison decides what comes next, so both
    // outcomes lead there.
    ok &= storeProbe->addTransition(storeProbe, &CProtocolTransferStep::error, compare) != nullptr;
    ok &= storeProbe->addTransition(storeProbe, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    ok &= compare->addTransition(compare, &CProtocolTransferStage::succeeded, m_Success) != nullptr;
    // For this stage error is an ordinary branch and not a breakdown: it sends the upload through
    // the delete and then to put.
    ok &= compare->addTransition(compare, &CProtocolTransferStage::error, remove) != nullptr;
    ok &= compare->addTransition(compare, &CProtocolTransferStage::fatal, m_Failure) != nullptr;
    ok &= remove->addTransition(remove, &CProtocolTransferStep::succeeded, put) != nullptr;
    // Unlike in createDelete(), a failed delete is not repeated here: put must not start while the
    // old file may still be there.
    ok &= remove->addTransition(remove, &CProtocolTransferStep::error, m_Failure) != nullptr;
    ok &= remove->addTransition(remove, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    ok &= put->addTransition(put, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // A transition from a state to itself leaves and enters it again, so the step runs anew. This
    // way skips the probe, unlike the error transition below.
    ok &= put->addTransition(put, &CHostServerPutBlob::retry, put) != nullptr;
    // A failed block: ask again what the server holds and resume from there.
    ok &= put->addTransition(put, &CProtocolTransferStep::error, probe) != nullptr;
    ok &= put->addTransition(put, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    // Only the entry state is filed; the others are reached through transitions and belong to the
    // machine.
    m_Operations.insert(eUploadBlob, probe);
}

void CHostServerProtocol::createUploadMessage()
{
    auto *put = new CHostServerPutLog(
        httpImpl(), getContext(), getStateMachine(), eSourcePath, true, true);
    bool ok = put->addTransition(put, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // An error sends the same message again without asking the server first; the step has to emit
    // fatal for the attempts to end.
    ok &= put->addTransition(put, &CProtocolTransferStep::error, put) != nullptr;
    ok &= put->addTransition(put, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    m_Operations.insert(eUploadMessage, put);
}

// Two equal stages in a row limit a poll to two pages. If page n is empty, the first stage emits
// pageChanged and the second polls page n+1; if that one has news the poll succeeds, otherwise it
// fails. A single stage leading back to itself could walk on through empty pages without end.
void CHostServerProtocol::createDownloadMessage()
{
    QStateMachine *machine = getStateMachine();
    auto *first = new CHostServerPollLogStage(getContext(), machine);
    auto *second = new CHostServerPollLogStage(getContext(), machine);
    fillPollStage(first);
    fillPollStage(second);

    bool ok = first->addTransition(first, &CProtocolTransferStage::succeeded, m_Success) != nullptr;
    ok &= first->addTransition(first, &CHostServerPollLogStage::pageChanged, second) != nullptr;
    ok &= first->addTransition(first, &CProtocolTransferStage::fatal, m_Failure) != nullptr;
    ok &= second->addTransition(second, &CProtocolTransferStage::succeeded, m_Success) != nullptr;
    // Page n+1 empty as well: nothing new anywhere.
    ok &= second->addTransition(second, &CHostServerPollLogStage::pageChanged, m_Failure) != nullptr;
    ok &= second->addTransition(second, &CProtocolTransferStage::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    // Each poll enters at the first stage, so the second is reached only through pageChanged.
    m_Operations.insert(eDownloadMessage, first);
}

// Fills one stage with its inner states. They are children of the stage, so the two stages need
// separate sets and cannot share steps.
void CHostServerProtocol::fillPollStage(CHostServerPollLogStage *stage)
{
    CTransferRequestContext *context = getContext();
    // A: the numbered page; B: last.log; C: the numbered page once more.
    auto *pageRead = new CHostServerGetLog(httpImpl(), context, stage, eDestinationPath, false, true);
    // The path roles come from pollLog(), which passes last.log as the source path and the
    // numbered page as the destination path. Swapping them there would reverse the order of
    // reading here.
    auto *lastRead = new CHostServerGetLog(httpImpl(), context, stage, eSourcePath, false, true);
    auto *pageAgain = new CHostServerGetLog(httpImpl(), context, stage, eDestinationPath, false, true);
    // Two instances of the same check, because the machine keeps no memory of how it got there:
    // after an empty last.log the poll has to fail, after one that was read it has to succeed.
    auto *moveWhenEmpty = new CHostServerCheckMoveStage(eSourcePath, httpImpl(), context, stage);
    auto *moveWhenRead = new CHostServerCheckMoveStage(eSourcePath, httpImpl(), context, stage);
    auto *nextPage = new CHostServerChangeLogPageStage(context, stage);
    // Qt's state machine stops with an error when it enters a state that has children but no
    // initial one.
    stage->setInitialState(pageRead);

    // A stage's built-in finished() signal could not tell the three endings apart. Each final
    // state therefore emits its own signal of the stage, and the transitions in
    // createDownloadMessage() listen to those.
    auto *done = new QFinalState(stage);
    connect(done, &QAbstractState::entered, stage, &CProtocolTransferStage::succeeded);
    auto *failed = new QFinalState(stage);
    connect(failed, &QAbstractState::entered, stage, &CProtocolTransferStage::fatal);
    auto *changed = new QFinalState(stage);
    connect(changed, &QAbstractState::entered, stage, &CHostServerPollLogStage::pageChanged);

    bool ok = pageRead->addTransition(pageRead, &CProtocolTransferStep::succeeded, done) != nullptr;
    // More data follows in the same log, so the step runs again until it reports another outcome.
    ok &= pageRead->addTransition(pageRead, &CHostServerGetLog::nextBlock, pageRead) != nullptr;
    ok &= pageRead->addTransition(pageRead, &CHostServerGetLog::empty, nextPage) != nullptr;
    // Only a missing page leads to last.log; an empty one means moving on to the next page.
    ok &= pageRead->addTransition(pageRead, &CHostServerGetLog::notFound, lastRead) != nullptr;
    ok &= pageRead->addTransition(pageRead, &CProtocolTransferStep::error, failed) != nullptr;
    ok &= pageRead->addTransition(pageRead, &CProtocolTransferStep::fatal, failed) != nullptr;

    ok &= nextPage->addTransition(nextPage, &CProtocolTransferStage::succeeded, changed) != nullptr;
    // An error of this stage still counts as a page change; only fatal fails the poll.
    ok &= nextPage->addTransition(nextPage, &CProtocolTransferStage::error, changed) != nullptr;
    ok &= nextPage->addTransition(nextPage, &CProtocolTransferStage::fatal, failed) != nullptr;

    // The numbered page was missing a moment ago and may have appeared while last.log was being
    // read, so it is asked for once more before the poll ends.
    ok &= lastRead->addTransition(lastRead, &CProtocolTransferStep::succeeded, pageAgain) != nullptr;
    ok &= lastRead->addTransition(lastRead, &CHostServerGetLog::nextBlock, lastRead) != nullptr;
    ok &= lastRead->addTransition(lastRead, &CHostServerGetLog::empty, moveWhenEmpty) != nullptr;
    // Neither the numbered page nor last.log exists, so there is nothing to read.
    ok &= lastRead->addTransition(lastRead, &CHostServerGetLog::notFound, failed) != nullptr;
    ok &= lastRead->addTransition(lastRead, &CProtocolTransferStep::error, failed) != nullptr;
    ok &= lastRead->addTransition(lastRead, &CProtocolTransferStep::fatal, failed) != nullptr;

    ok &= pageAgain->addTransition(pageAgain, &CProtocolTransferStep::succeeded, done) != nullptr;
    ok &= pageAgain->addTransition(pageAgain, &CHostServerGetLog::nextBlock, pageAgain) != nullptr;
    ok &= pageAgain->addTransition(pageAgain, &CHostServerGetLog::empty, failed) != nullptr;
    ok &= pageAgain->addTransition(pageAgain, &CProtocolTransferStep::error, failed) != nullptr;
    ok &= pageAgain->addTransition(pageAgain, &CProtocolTransferStep::fatal, failed) != nullptr;
    // The page is still missing after last.log gave data, which is when the check for the move is
    // due.
    ok &= pageAgain->addTransition(pageAgain, &CHostServerGetLog::notFound, moveWhenRead) != nullptr;

    // Nothing new in last.log: the poll fails whatever the rename did.
    ok &= moveWhenEmpty->addTransition(moveWhenEmpty, &CProtocolTransferStage::succeeded, failed)
        != nullptr;
    ok &= moveWhenEmpty->addTransition(moveWhenEmpty, &CProtocolTransferStage::error, failed) != nullptr;
    ok &= moveWhenEmpty->addTransition(moveWhenEmpty, &CProtocolTransferStage::fatal, failed) != nullptr;
    // The data of last.log stands.
    ok &= moveWhenRead->addTransition(moveWhenRead, &CProtocolTransferStage::succeeded, done) != nullptr;
    ok &= moveWhenRead->addTransition(moveWhenRead, &CProtocolTransferStage::error, done) != nullptr;
    // Fatal is the one outcome that fails the poll although last.log has been read.
    ok &= moveWhenRead->addTransition(moveWhenRead, &CProtocolTransferStage::fatal, failed) != nullptr;
    KM_ASSERT(ok);
}

// The Host Server either delivers a block itself or redirects to a store. If a blob takes three
// blocks and each is redirected, the states run read, storeRead, read, storeRead, read, storeRead,
// and then succeed.
void CHostServerProtocol::createDownloadBlob()
{
    QStateMachine *machine = getStateMachine();
    CTransferRequestContext *context = getContext();
    auto *read = new CHostServerGetBlob(httpImpl(), context, machine, eSourcePath, false, false);
    auto *storeRead = new CHttpGetBlob(httpImpl(), context, machine, eSourcePath);

    bool ok = read->addTransition(read, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // Stays with the Host Server for the next attempt; only a redirect brings in the store.
    ok &= read->addTransition(read, &CHostServerGetBlob::retry, read) != nullptr;
    ok &= read->addTransition(read, &CHostServerGetBlob::redirect, storeRead) != nullptr;
    // An error ends the download on either side; repeating is left to the retry signal.
    ok &= read->addTransition(read, &CProtocolTransferStep::error, m_Failure) != nullptr;
    ok &= read->addTransition(read, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    ok &= storeRead->addTransition(storeRead, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // More remains after the store's block: the Host Server is asked again.
    ok &= storeRead->addTransition(storeRead, &CHttpGetBlob::retry, read) != nullptr;
    ok &= storeRead->addTransition(storeRead, &CProtocolTransferStep::error, m_Failure) != nullptr;
    ok &= storeRead->addTransition(storeRead, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    m_Operations.insert(eDownloadBlob, read);
}

void CHostServerProtocol::createDelete()
{
    auto *remove = new CHostServerDeleteFile(
        httpImpl(), getContext(), getStateMachine(), eSourcePath, true, true);
    bool ok = remove->addTransition(remove, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // An error repeats the delete, so the step has to emit fatal for a lasting failure to reach
    // m_Failure.
    ok &= remove->addTransition(remove, &CProtocolTransferStep::error, remove) != nullptr;
    ok &= remove->addTransition(remove, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    m_Operations.insert(eDelete, remove);
}

void CHostServerProtocol::createDeleteSpace()
{
    auto *remove = new CHostServerDeleteSpace(
        httpImpl(), getContext(), getStateMachine(), eSourcePath, true, true);
    bool ok = remove->addTransition(remove, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // Repeats on error like createDelete(), with the same need for a fatal signal to end it.
    ok &= remove->addTransition(remove, &CProtocolTransferStep::error, remove) != nullptr;
    ok &= remove->addTransition(remove, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    m_Operations.insert(eDeleteSpace, remove);
}

void CHostServerProtocol::createHostServerPost()
{
    auto *post = new CHostServerPost(
        httpImpl(), getContext(), getStateMachine(), eSourcePath, false, true);
    bool ok = post->addTransition(post, &CProtocolTransferStep::succeeded, m_Success) != nullptr;
    // Not repeated, unlike the deletes: after an error it is unknown whether the server has
    // already acted on the post.
    ok &= post->addTransition(post, &CProtocolTransferStep::error, m_Failure) != nullptr;
    ok &= post->addTransition(post, &CProtocolTransferStep::fatal, m_Failure) != nullptr;
    KM_ASSERT(ok);
    m_Operations.insert(eHostServerPost, post);
}

QState *CHostServerProtocol::operation(ERequestType type)
{
    // An unknown type stays null: the base refuses the start ("initialStep").
    if (!m_Operations.contains(type))
        m_Operations.insert(type, nullptr);
    return m_Operations.value(type);
}

// Adds the entry state for the request type and leaves the rest to the base class. The result
// tells whether the request was accepted; methods with something to add to the context do so only
// then.
bool CHostServerProtocol::init(ERequestType type, const CTransferUrl &url,
    const CTransferPath &sourcePath, const CTransferPath &destinationPath, QIODevice *device)
{
    return CHttpProtocol::init(url, sourcePath, destinationPath, device, operation(type), 0);
}

// For requests whose body is already in memory; the steps and entry states are the same as with a
// device.
bool CHostServerProtocol::init(ERequestType type, const CTransferUrl &url,
    const CTransferPath &sourcePath, const CTransferPath &destinationPath, const QByteArray &data)
{
    return CHttpProtocol::init(url, sourcePath, destinationPath, data, operation(type), 0);
}

bool CHostServerProtocol::changeLogPage() const
{
    // The answer lives in the request context shared with the steps; this class keeps no copy of
    // it.
    return getContext()->getChangeLogPage();
}

// --- Operations -----------------------------------------------------------------

void CHostServerProtocol::uploadBlob(QIODevice *src, const CTransferUrl &dest, const QByteArray &hash)
{
    KM_ASSERT_RETURN_VOID(src);
    // The device must be seekable and of known size, since an upload can resume in the middle
    // after a failed block. It must also stay alive until the request has finished, as only the
    // pointer is passed on.
    KM_ASSERT(!src->isSequential());
    KM_ASSERT(src->size());
    KM_ASSERT(!dest.getPath().endsWithSlash());
    // Source and destination path are the same here, because the steps of an upload address a
    // single file. The hash is added only for an accepted request.
    if (init(eUploadBlob, dest, dest.getPath(), dest.getPath(), src))
        getContext()->setBlobUploadHash(hash);
}

void CHostServerProtocol::uploadMessage(const QByteArray &src, const CTransferUrl &dest)
{
    KM_ASSERT(src.length());
    // Messages are only ever sent to last.log; numbered pages are not written through this method.
    KM_ASSERT(dest.getPath().last() == "last.log");
    init(eUploadMessage, dest, dest.getPath(), dest.getPath(), src);
}

void CHostServerProtocol::downloadBlob(const CTransferUrl &src, QIODevice *dest)
{
    KM_ASSERT(!src.getPath().endsWithSlash());
    if (!dest) {
        KM_CRITICAL << "dest must be nonzero";
        // Emitted before the method returns, so a caller has to be connected beforehand to learn
        // of the refusal. No request is started.
        emit requestFinished(true);
        KM_ASSERT(dest);
        return;
    }
    init(eDownloadBlob, src, src.getPath(), CTransferPath(), dest);
}

void CHostServerProtocol::pollLog(const CTransferUrl &numberedLog, const CTransferUrl &lastLog,
    QIODevice *target, qulonglong seekpos)
{
    KM_ASSERT(!numberedLog.getPath().endsWithSlash());
    KM_ASSERT(!lastLog.getPath().endsWithSlash());
    // The numbered log supplies the URL and the destination path, last.log the source path;
    // fillPollStage() relies on exactly this assignment. The range is added only once the request
    // has been accepted.
    if (init(eDownloadMessage, numberedLog, lastLog.getPath(), numberedLog.getPath(), target))
        getContext()->setRange(CHTTPImpl::CDownloadRange(seekpos, 0));
}

void CHostServerProtocol::del(const CTransferUrl &src)
{
    // The typed null selects the device overload of init(): a delete has neither a body nor a
    // target to write to.
    init(eDelete, src, src.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr));
}

void CHostServerProtocol::delSpace(const CTransferUrl &src)
{
    init(eDeleteSpace, src, src.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr));
}

void CHostServerProtocol::hostServerPost(const QByteArray &data, const CTransferUrl &url)
{
    // The data is the body of the request. An error is reported after one attempt, so repeating it
    // is up to the caller.
    init(eHostServerPost, url, url.getPath(), CTransferPath(), data);
}
