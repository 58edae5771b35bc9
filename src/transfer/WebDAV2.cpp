/*
 * Runs WebDAV operations as state machines and reads the XML listings that servers answer with.
 * The constructor builds one graph per operation, all ending in the same success or fail state. An
 * operation such as uploadMessage() then only checks its arguments and passes URL, paths, data and
 * the graph's first state to init(). The steps and stages share one request context, from which
 * they take the source or destination path they were built for. The static helpers at the end turn
 * listings into names, sizes and slot numbers and keep no state between calls.
 */
#include "transfer/WebDAV2.h"

#include <algorithm>

#include <QBuffer>
#include <QFinalState>
#include <QIODevice>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlQuery>
#include <QXmlSerializer>
#include <QXmlStreamReader>

#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/WebDAV2_p.h"

namespace {

// Every run uses the engine's default time-out.
const int kWebDavDefaultTimeout = 0;

} // namespace

CWebDAV2::CWebDAV2(QObject *parent, int sleepBaseMs)
    : CHttpProtocol(parent)
    , m_SleepBaseMs(sleepBaseMs)
{
    // Both end states must exist before the graphs are built, because the transitions point at
    // them. The leading "1" is what Qt's SLOT() macro puts before a slot's name, and the queued
    // connection lets the slot run from the event loop instead of inside the machine's own step.
    m_Success = finalState(this, "1success()", Qt::QueuedConnection, nullptr);
    m_Fail = finalState(this, "1fail()", Qt::QueuedConnection, nullptr);
    createDeleteGraph();
    createUploadBlobGraph();
    createUploadMessageGraph();
    createCreateDirectoryGraph();
    createMoveGraph();
    createCreateSpaceGraph();
    createDownloadMessagesGraph();
}

CWebDAV2::~CWebDAV2()
{
    m_InitialStates.clear();
}

// The graphs were built in the constructor with the earlier base, so the new field value alone
// would not reach them. findChildren() searches recursively and also finds sleep stages nested
// inside other stages.
void CWebDAV2::setSleepBaseForTesting(int ms)
{
    m_SleepBaseMs = ms;
    const QList<CWebDavSleepStage *> stages
        = getStateMachine()->findChildren<CWebDavSleepStage *>();
    for (CWebDavSleepStage *stage : stages)
        stage->setBase(ms);
}

// --- Graphs ------------------------------------------------------------------------------

void CWebDAV2::createDeleteGraph()
{
    auto *stage = new CWebDavDeleteStage(
        this, httpImpl(), getContext(), getStateMachine(), eSourcePath, m_SleepBaseMs);
    // Each state is the sender of its own transitions. A signal transition fires only while its
    // state is active, so a late signal from a stage already left moves nothing.
    stage->addTransition(stage, &CProtocolTransferStage::succeeded, m_Success);
    stage->addTransition(stage, &CProtocolTransferStage::error, m_Fail);
    stage->addTransition(stage, &CProtocolTransferStage::fatal, m_Fail);
    m_InitialStates.insert(eWebDavDelete, stage);
}

// Reads the status of the latest request, so it has to be asked straight after the PUT, before
// another request replaces that status.
bool CWebDAV2::lastPutWasStored() const
{
    // 201 and 204 say the server stored the whole body the request announced
    // with its Content-Length; a plain 200 does not say so on every server.
    const int status = httpImpl()->getLastStatusCode();
    return status == 201 || status == 204;
}

// P puts the blob straight under its name. Blob names are global IDs: no
// other writer uses the name, and no message names the blob before the
// upload road writes that message after it, so neither a check of the target
// nor a temporary name is needed (a broken earlier try is overwritten). A
// PUT answered 201 or 204 counts without a read-back; any other 2xx is read
// back by CU. A refused PUT (409 or 404 when the data folder is missing)
// goes through CF, which makes the folder only when it is really missing,
// and puts again.
void CWebDAV2::createUploadBlobGraph()
{
    QStateMachine *m = getStateMachine();
    CTransferRequestContext *c = getContext();
    auto *p = new CWebDavPut(httpImpl(), c, m, eDestinationPath);
    // The decision gets a function, not a value: the status is looked up when the run arrives
    // here, long after the graph was built.
    auto *stored = new CWebDavDecision([this]() { return lastPutWasStored(); }, m);
    auto *cf = new CWebDavCheckFolderStage(this, httpImpl(), c, m, eDestinationPath, 2);
    auto *cu = new CWebDavCheckUploadStage(this, httpImpl(), c, m, eDestinationPath);

    p->addTransition(p, &CProtocolTransferStep::succeeded, stored);
    p->addTransition(p, &CProtocolTransferStep::error, cf);
    p->addTransition(p, &CProtocolTransferStep::fatal, m_Fail);
    stored->addTransition(stored, &CWebDavDecision::yes, m_Success);
    stored->addTransition(stored, &CWebDavDecision::no, cu);
    // Both outcomes lead back to P, whether the folder was there or has just been made. The loop
    // of P and CF ends when the PUT gets through, when P reports fatal, or when CF reports error
    // or fatal.
    cf->addTransition(cf, &CProtocolTransferStage::succeeded, p);
    cf->addTransition(cf, &CWebDavCheckFolderStage::created, p);
    cf->addTransition(cf, &CProtocolTransferStage::error, m_Fail);
    cf->addTransition(cf, &CProtocolTransferStage::fatal, m_Fail);
    cu->addTransition(cu, &CProtocolTransferStage::succeeded, m_Success);
    // The read-back did not confirm the blob, so it is put again over whatever now stands under
    // the name.
    cu->addTransition(cu, &CProtocolTransferStage::error, p);
    cu->addTransition(cu, &CProtocolTransferStage::fatal, m_Fail);
    m_InitialStates.insert(eWebDavUploadBlob, p);
}

// P puts the message under its temporary name, M moves it without
// overwriting onto its slot; a taken slot sends the run through EL to the
// next free one. CU always reads the slot back: a server may answer two
// MOVEs that met on one slot both with 201 (Apache checks the target, then
// renames over it), so only the slot's content says whose message it holds.
// That is one request per message, not per file.
void CWebDAV2::createUploadMessageGraph()
{
    // With slot 35M taken and 36M free, a run goes P, Z, M (error), EL, M (now onto 36M), CU and
    // success. The body is sent once, since only the move is repeated. CU is the only way into the
    // success state.
    QStateMachine *m = getStateMachine();
    CTransferRequestContext *c = getContext();
    auto *p = new CWebDavPut(httpImpl(), c, m, eSourcePath);
    auto *z = new CWebDavSleepStage(m, m_SleepBaseMs);
    auto *mv = new CWebDavMove(httpImpl(), c, m, eSourcePath);
    auto *el = new CWebDavEndOfLogStage(this, httpImpl(), c, m, eDestinationPath);
    auto *cu = new CWebDavCheckUploadStage(this, httpImpl(), c, m, eDestinationPath);
    auto *cf = new CWebDavCheckFolderStage(this, httpImpl(), c, m, eDestinationPath, 2);
    // B and A both delete the temporary file but lead to different places: B back to a new PUT, A
    // to the fail state. They are two objects because a state's transitions are fixed when the
    // graph is built.
    auto *b = new CWebDavDeleteStage(this, httpImpl(), c, m, eSourcePath, m_SleepBaseMs);
    auto *a = new CWebDavDeleteStage(this, httpImpl(), c, m, eSourcePath, m_SleepBaseMs);

    p->addTransition(p, &CProtocolTransferStep::succeeded, z);
    p->addTransition(p, &CProtocolTransferStep::error, cf);
    p->addTransition(p, &CProtocolTransferStep::fatal, a);
    z->addTransition(z, &CProtocolTransferStage::succeeded, mv);
    z->addTransition(z, &CProtocolTransferStage::error, a);
    z->addTransition(z, &CProtocolTransferStage::fatal, m_Fail);
    mv->addTransition(mv, &CProtocolTransferStep::succeeded, cu);
    mv->addTransition(mv, &CProtocolTransferStep::error, el);
    mv->addTransition(mv, &CProtocolTransferStep::fatal, a);
    el->addTransition(el, &CProtocolTransferStage::succeeded, mv);
    // Without a free slot to move to, the run falls back to checking the folder, the same way as
    // after a refused PUT.
    el->addTransition(el, &CProtocolTransferStage::error, cf);
    el->addTransition(el, &CProtocolTransferStage::fatal, a);
    cu->addTransition(cu, &CProtocolTransferStage::succeeded, m_Success);
    // The slot does not hold this message, so the run starts again by way of CF and B with a new
    // PUT, not just with another move.
    cu->addTransition(cu, &CProtocolTransferStage::error, cf);
    cu->addTransition(cu, &CProtocolTransferStage::fatal, a);
    // When the folder was already there, B first removes what an earlier PUT may have left under
    // the temporary name. When CF had to make the folder, the run goes straight to P.
    cf->addTransition(cf, &CProtocolTransferStage::succeeded, b);
    cf->addTransition(cf, &CWebDavCheckFolderStage::created, p);
    cf->addTransition(cf, &CProtocolTransferStage::error, a);
    cf->addTransition(cf, &CProtocolTransferStage::fatal, a);
    b->addTransition(b, &CProtocolTransferStage::succeeded, p);
    b->addTransition(b, &CProtocolTransferStage::error, cf);
    b->addTransition(b, &CProtocolTransferStage::fatal, a);
    // The run has already failed when it gets here, so the outcome of the cleanup makes no
    // difference to the result.
    a->addTransition(a, &CProtocolTransferStage::succeeded, m_Fail);
    a->addTransition(a, &CProtocolTransferStage::error, m_Fail);
    a->addTransition(a, &CProtocolTransferStage::fatal, m_Fail);
    m_InitialStates.insert(eWebDavUploadMessage, p);
}

// Asks first and makes the folder only on a clear "not found", so an existing folder counts as
// success without a MKCOL.
void CWebDAV2::createCreateDirectoryGraph()
{
    QStateMachine *m = getStateMachine();
    auto *x = new CWebDavExists(httpImpl(), getContext(), m, eSourcePath);
    auto *k = new CWebDavMkCol(httpImpl(), getContext(), m, eSourcePath, 0);
    x->addTransition(x, &CProtocolTransferStep::succeeded, m_Success);
    x->addTransition(x, &CWebDavExists::notFound, k);
    // A transition from a state to itself leaves and re-enters it, which starts the check anew. An
    // error says nothing about whether the folder exists, so it must not lead to K.
    x->addTransition(x, &CProtocolTransferStep::error, x);
    x->addTransition(x, &CProtocolTransferStep::fatal, m_Fail);
    k->addTransition(k, &CProtocolTransferStep::succeeded, m_Success);
    k->addTransition(k, &CProtocolTransferStep::error, m_Fail);
    k->addTransition(k, &CProtocolTransferStep::fatal, m_Fail);
    m_InitialStates.insert(eWebDavCreateDirectory, x);
}

// A single attempt: an error fails the run at once, so a caller that wants another try has to
// start the move again.
void CWebDAV2::createMoveGraph()
{
    auto *mv = new CWebDavMove(httpImpl(), getContext(), getStateMachine(), eSourcePath);
    mv->addTransition(mv, &CProtocolTransferStep::succeeded, m_Success);
    mv->addTransition(mv, &CProtocolTransferStep::error, m_Fail);
    mv->addTransition(mv, &CProtocolTransferStep::fatal, m_Fail);
    m_InitialStates.insert(eWebDavMove, mv);
}

// The order matters: WebDAV refuses a MKCOL whose parent folder is missing, so the Space folder
// comes before "log/" and "data/". createSpace() passes the log folder as source path and the data
// folder as destination path, and the step for the Space folder works from the log path. A failure
// stops the chain and leaves the folders made so far in place.
void CWebDAV2::createCreateSpaceGraph()
{
    QStateMachine *m = getStateMachine();
    auto *space = new CWebDavMkCol(httpImpl(), getContext(), m, eSourcePath, 1);
    auto *log = new CWebDavMkCol(httpImpl(), getContext(), m, eSourcePath, 0);
    auto *data = new CWebDavMkCol(httpImpl(), getContext(), m, eDestinationPath, 0);
    const QList<CWebDavMkCol *> chain = {space, log, data};
    for (int i = 0; i < chain.size(); ++i) {
        CWebDavMkCol *step = chain.at(i);
        // Each step leads to the next one and the last to success. The cast gives both branches of
        // the choice a common pointer type.
        step->addTransition(step, &CProtocolTransferStep::succeeded,
            i + 1 < chain.size() ? static_cast<QAbstractState *>(chain.at(i + 1)) : m_Success);
        step->addTransition(step, &CProtocolTransferStep::error, m_Fail);
        step->addTransition(step, &CProtocolTransferStep::fatal, m_Fail);
    }
    m_InitialStates.insert(eWebDavCreateSpace, space);
}

void CWebDAV2::createDownloadMessagesGraph()
{
    // At most ten messages per run, all of one page folder.
    const int count = 10;
    QList<CWebDavDownloadOneMessage *> chain;
    for (int i = 0; i < count; ++i)
        chain.append(new CWebDavDownloadOneMessage(
            httpImpl(), getContext(), getStateMachine(), eSourcePath, i));
    for (int i = 0; i < count; ++i) {
        CWebDavDownloadOneMessage *step = chain.at(i);
        step->addTransition(step, &CProtocolTransferStep::succeeded,
            i + 1 < count ? static_cast<QAbstractState *>(chain.at(i + 1)) : m_Success);
        // An error at the first message means that nothing was fetched, and the run fails. At a
        // later one it ends the run as a success with the messages so far: if three can be
        // fetched, steps 0 to 2 succeed, step 3 reports the error and the caller has three. A
        // fatal result fails the run at whatever step it comes.
        step->addTransition(step, &CProtocolTransferStep::error, i == 0 ? m_Fail : m_Success);
        step->addTransition(step, &CProtocolTransferStep::fatal, m_Fail);
    }
    m_InitialStates.insert(eWebDavDownloadMessages, chain.first());
}

// --- Operations ------------------------------------------------------------------------

void CWebDAV2::uploadBlob(const QByteArray &src, const CTransferUrl &dest)
{
    KM_ASSERT(!src.isEmpty());
    KM_ASSERT(!dest.getPath().endsWithSlash());
    // No temporary name is involved, so source and destination path are the same; the steps of
    // this graph work on the destination path.
    init(dest, dest.getPath(), dest.getPath(), src, initial(eWebDavUploadBlob), kWebDavDefaultTimeout);
}

void CWebDAV2::uploadBlob(QIODevice *src, const CTransferUrl &dest)
{
    // The graph can pass through P more than once, and each PUT needs the body from its start. A
    // sequential device cannot be rewound for that.
    KM_ASSERT(src && src->isOpen() && !src->isSequential());
    KM_ASSERT(!dest.getPath().endsWithSlash());
    init(dest, dest.getPath(), dest.getPath(), src, initial(eWebDavUploadBlob), kWebDavDefaultTimeout);
}

void CWebDAV2::uploadMessage(const QByteArray &src, const CTransferUrl &dest,
    const CTransferUrl &temp, unsigned int logPageSize)
{
    KM_ASSERT(!src.isEmpty());
    KM_ASSERT(!dest.getPath().endsWithSlash());
    // Only the path of temp is used; the run itself gets the URL of dest. Both names must
    // therefore lie on the same server.
    init(dest, temp.getPath(), dest.getPath(), src, initial(eWebDavUploadMessage),
        kWebDavDefaultTimeout);
    getContext()->setLogPageSize(int(logPageSize));
}

void CWebDAV2::uploadMessage(
    QIODevice *src, const CTransferUrl &dest, const CTransferUrl &temp, unsigned int logPageSize)
{
    KM_ASSERT(src && src->isOpen() && !src->isSequential());
    KM_ASSERT(!dest.getPath().endsWithSlash());
    init(dest, temp.getPath(), dest.getPath(), src, initial(eWebDavUploadMessage),
        kWebDavDefaultTimeout);
    getContext()->setLogPageSize(int(logPageSize));
}

void CWebDAV2::downloadMessages(const CTransferUrl &src, QIODevice *dest, unsigned int logPageSize)
{
    // The source names the first message, not its folder; the ten steps of the graph are numbered
    // from there. The data goes into the caller's open device.
    KM_ASSERT(!src.getPath().isEmpty() && !src.getPath().endsWithSlash());
    KM_ASSERT(dest && dest->isOpen() && !dest->isSequential());
    init(src, src.getPath(), CTransferPath(), dest, initial(eWebDavDownloadMessages),
        kWebDavDefaultTimeout);
    getContext()->setLogPageSize(int(logPageSize));
}

void CWebDAV2::move(const CTransferUrl &src, const CTransferUrl &dest)
{
    // As with a message upload, only the path of the second URL counts, so a move stays on the
    // server of src. The typed null pointer picks the device overload of init() for a run without
    // a body.
    init(src, src.getPath(), dest.getPath(), static_cast<QIODevice *>(nullptr),
        initial(eWebDavMove), kWebDavDefaultTimeout);
}

void CWebDAV2::del(const CTransferUrl &url)
{
    init(url, url.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr),
        initial(eWebDavDelete), kWebDavDefaultTimeout);
}

void CWebDAV2::createDirectory(const CTransferUrl &url)
{
    // The trailing slash marks the path as a folder. It is a precondition here, while
    // createSpace() adds it itself.
    KM_ASSERT(url.getPath().endsWithSlash());
    init(url, url.getPath(), CTransferPath(), static_cast<QIODevice *>(nullptr),
        initial(eWebDavCreateDirectory), kWebDavDefaultTimeout);
}

void CWebDAV2::createSpace(const CTransferUrl &url)
{
    // The Space folder with or without its trailing slash: "/s" and "/s/"
    // both give "/s/log/" and "/s/data/".
    CTransferPath folder = url.getPath();
    folder.setIsDir(true);
    CTransferPath log = folder;
    log.appendDir(CTransferPath(QStringLiteral("log/")));
    CTransferPath data = folder;
    data.appendDir(CTransferPath(QStringLiteral("data/")));
    // The log folder takes the place of the source path and the data folder that of the
    // destination path, just as the steps of the create-space graph expect them.
    init(url, log, data, static_cast<QIODevice *>(nullptr), initial(eWebDavCreateSpace),
        kWebDavDefaultTimeout);
}

// --- Listing helpers ---------------------------------------------------------------------

bool CWebDAV2::processXPathQuery(
    const QByteArray &inputData, const QString &queryString, QByteArray *output)
{
    KM_ASSERT_RETURN(!inputData.isEmpty(), false);
    KM_ASSERT_RETURN(!queryString.isEmpty(), false);
    KM_ASSERT_RETURN(output, false);
    // QBuffer works on a byte array it may change, so it gets a local copy of the constant input.
    QByteArray input = inputData;
    QBuffer in(&input);
    in.open(QIODevice::ReadOnly);
    QXmlQuery query;
    // The variable has to be bound before setQuery(), which compiles the text: a query that uses
    // $xml would be invalid without it. The buffer must stay open until evaluateTo() has run,
    // because the document is read only then.
    query.bindVariable(QStringLiteral("xml"), &in);
    query.setQuery(queryString, QUrl());
    if (!query.isValid())
        return false;
    output->clear();
    QBuffer out(output);
    out.open(QIODevice::WriteOnly);
    QXmlSerializer serializer(query, &out);
    // Gives false when the evaluation fails, for example on malformed XML. The output may then
    // hold a partial result, so callers must look at the return value first.
    return query.evaluateTo(&serializer);
}

// Turns an href into a decoded path: "/dav/a%20b" gives "/dav/a b". *path is written only on
// success; an href that decodes to nothing or contains a null character is refused.
bool CWebDAV2::hrefPath(const QString &href, CTransferPath *path)
{
    KM_ASSERT_RETURN(path, false);
    const QString text = href.trimmed();
    QString decoded;
    // Some servers give whole URLs instead of absolute paths; the rest is
    // decoded once, so that "%2535" stays "%35".
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid())
            return false;
        decoded = url.path(QUrl::FullyDecoded);
    } else {
        // Percent codes stand for bytes, not characters, so they are resolved first and the bytes
        // are then read as UTF-8: "%C3%A4" becomes one letter.
        decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
    }
    if (decoded.isEmpty() || decoded.contains(QChar(0)))
        return false;
    *path = CTransferPath(decoded);
    return true;
}

// True means only that the body could be read as XML. A well-formed document without any
// multistatus element gives true and an empty list, so callers have to check that the resource
// they asked for is in it.
bool CWebDAV2::readMultistatus(const QByteArray &body, QList<CMultistatusResponse> *responses)
{
    KM_ASSERT_RETURN(responses, false);
    responses->clear();
    if (body.isEmpty())
        return false;
    // Each response in its own element, with the texts of its hrefs and of
    // its sizes, so that a size stays with the resource it belongs to.
    QByteArray result;
    // The wildcard before each name accepts any namespace prefix, since servers choose their own.
    // The result is a flat document with one "r" per response, holding an "h" for each href and an
    // "s" for each content length.
    if (!processXPathQuery(body,
            QStringLiteral("<result>{for $r in doc($xml)/*:multistatus/*:response return "
                           "<r>{for $h in $r/*:href return <h>{string($h)}</h>}"
                           "{for $s in $r/*:propstat/*:prop/*:getcontentlength "
                           "return <s>{string($s)}</s>}</r>}</result>"),
            &result)
        || result.isEmpty())
        return false;
    QXmlStreamReader reader(result);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("r")) {
            responses->append(CMultistatusResponse());
        } else if (!responses->isEmpty() && reader.name() == QLatin1String("h")) {
            responses->last().hrefs.append(reader.readElementText());
        } else if (!responses->isEmpty() && reader.name() == QLatin1String("s")) {
            responses->last().sizes.append(reader.readElementText().trimmed());
        }
    }
    if (reader.hasError()) {
        KM_WARNING << "Failed to read a multistatus reply. Reason:" << reader.errorString();
        // Responses read before the error are dropped, so a caller never works with half a
        // listing.
        responses->clear();
        return false;
    }
    return true;
}

// For the folder "/s/log/" the hrefs "/s/log/", "/s/log/35L/", "/s/log/36M" and "/s/log/35L/1M"
// give the entries "35L/" and "36M". The first one proves that the folder was listed, and the last
// one is ignored because it lies a level deeper.
bool CWebDAV2::parseListDirContent(
    const QByteArray &response, const CTransferPath &folder, QList<CTransferPath> &entries)
{
    entries.clear();
    QList<CMultistatusResponse> responses;
    if (!readMultistatus(response, &responses))
        return false;
    // The listed folder is the href that names the requested folder,
    // wherever it stands: WebDAV does not promise it comes first. Every
    // other href counts only as a direct child with a plain name.
    bool haveFolder = false;
    int ignored = 0;
    QString firstIgnored;
    for (const CMultistatusResponse &one : qAsConst(responses)) {
        for (const QString &href : one.hrefs) {
            CTransferPath path;
            bool inside = false;
            const CTransferPath rest
                = hrefPath(href, &path) ? folder.relativeTo(path, &inside) : CTransferPath();
            const QString name = CTransferPath::forceNoLeadingAndTrailingPathSeperators(rest.toString());
            if (inside && name.isEmpty()) {
                haveFolder = true;
                continue;
            }
            // The name is already decoded here, so an encoded slash or an encoded ".." is caught
            // as well.
            if (!inside || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
                || name == QLatin1String("..")) {
                // A long listing of strange entries gives one warning with the count and a
                // shortened first example, not a line for each.
                if (++ignored == 1)
                    firstIgnored = href.left(200);
                continue;
            }
            // The slash is put back for folders because the name was stripped of it;
            // extractIntsFromLogNames() relies on it to skip them.
            entries.append(CTransferPath(name + (rest.endsWithSlash() ? QStringLiteral("/") : QString())));
        }
    }
    if (ignored > 0)
        KM_WARNING << "Ignored entries outside the listed folder."
                   << "Folder:" << folder.toString() << "Count:" << ignored
                   << "First:" << firstIgnored;
    // Separates an empty folder (true, no entries) from a reply about something else (false).
    // Without this a wrong reply would look like an empty folder.
    if (!haveFolder)
        entries.clear();
    return haveFolder;
}

// Gives -1 when the size is unknown: unreadable reply, resource not listed, no length given, or a
// length that is no number. Zero is a real size.
qint64 CWebDAV2::getResourceSize(const QByteArray &response, const CTransferPath &resource)
{
    QList<CMultistatusResponse> responses;
    if (!readMultistatus(response, &responses))
        return -1;
    qint64 size = -1;
    for (const CMultistatusResponse &one : qAsConst(responses)) {
        bool mine = false;
        for (const QString &href : one.hrefs) {
            CTransferPath path;
            bool inside = false;
            // The call to relativeTo() sets inside, so the flag must be tested after it. An empty
            // remainder alone is not enough, because a path outside the resource could give one
            // too.
            if (hrefPath(href, &path)
                && CTransferPath::forceNoLeadingAndTrailingPathSeperators(
                       resource.relativeTo(path, &inside).toString())
                       .isEmpty()
                && inside)
                mine = true;
        }
        if (!mine)
            continue;
        // One size for the resource: a second response or property for it
        // that disagrees leaves the size unknown.
        for (const QString &text : one.sizes) {
            bool ok = false;
            const qint64 value = text.toLongLong(&ok, 10);
            // Two lengths of 12 give 12, while 12 and 13 give -1.
            if (!ok || value < 0 || (size >= 0 && value != size))
                return -1;
            size = value;
        }
    }
    return size;
}

// "35L" and "36M" give 35 and 36. Other forms, and numbers beyond 32 bits such as "4294967296M",
// give 0 with *ok false; since "0M" also gives 0, only ok tells them apart.
quint32 CWebDAV2::logOrMessagePosToInt(const QString &text, bool *ok)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)[LM]$"));
    bool parsed = false;
    quint32 value = 0;
    const QRegularExpressionMatch match = pattern.match(text);
    if (match.hasMatch())
        value = match.captured(1).toUInt(&parsed, 10);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}

// Packs the last two path parts into one number, the page in the low and the message in the high
// 32 bits: "/s/log/35L/36M" gives 36 * 4294967296 + 35 = 154618822691. A path of another form
// gives 0.
quint64 CWebDAV2::getLogMessageNumber(const CTransferUrl &url)
{
    const CTransferPath path = url.getPath();
    const CTransferPath grandparent = path.parent().parent();
    const CTransferPath relative = grandparent.relativeTo(path);
    const QStringList parts
        = CTransferPath::forceNoLeadingAndTrailingPathSeperators(relative.toString())
              .split(QLatin1Char('/'));
    KM_ASSERT_RETURN(parts.size() == 2, 0);
    bool pageOk = false;
    bool messageOk = false;
    const quint32 page = logOrMessagePosToInt(parts.at(0), &pageOk);
    const quint32 message = logOrMessagePosToInt(parts.at(1), &messageOk);
    KM_ASSERT_RETURN(pageOk && messageOk, 0);
    // The message is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return quint64(page) | (quint64(message) << 32);
}

// "35L/", "36M" and "x.tmp" give just 36. The letter is not kept, and order and duplicates stay as
// they come; getNextFreeSlot() sorts its own copy.
QList<quint32> CWebDAV2::extractIntsFromLogNames(const QList<CTransferPath> &entries)
{
    QList<quint32> numbers;
    for (const CTransferPath &entry : entries) {
        if (entry.endsWithSlash())
            continue;
        bool ok = false;
        const quint32 value = logOrMessagePosToInt(entry.toString(), &ok);
        if (ok)
            numbers.append(value);
    }
    return numbers;
}

// Finds the first number from start on that is not taken: 37, 35, 36, 35 and 40 with start 35 give
// 38. Smaller numbers play no part, and an empty list gives start itself.
quint32 CWebDAV2::getNextFreeSlot(QList<quint32> numbers, quint32 start)
{
    std::sort(numbers.begin(), numbers.end());
    // The walk below moves slot and iterator together, so a duplicate would stop it early: 35, 35,
    // 36 would give 36 although it is taken.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    auto it = std::lower_bound(numbers.begin(), numbers.end(), start);
    quint32 slot = start;
    while (it != numbers.end() && *it == slot) {
        ++slot;
        ++it;
    }
    return slot;
}
