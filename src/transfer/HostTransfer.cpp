/*
 * Carries facade calls to a storage server and turns the asynchronous protocol objects into calls
 * that return a plain success value. A call first looks for an installed test double; otherwise
 * most operations let initializeProtocol pick the protocol objects from the URL, and that choice
 * stays for the facade's life. startAndWait then starts the request and blocks in a nested event
 * loop until onRequestFinished stores the result in m_Result and ends the loop. Pings and
 * statistics go through other helpers instead of the chosen protocol object. abort() may come from
 * another thread, so the protocol pointers are swapped under m_ProtocolMutex.
 */
#include "transfer/HostTransfer.h"

#include <QAtomicPointer>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkReply>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Hosting.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBHost.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/DAV2.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HttpRequest.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferManager.h"

namespace {
// Shared by every facade of the process and read from whichever thread a facade lives on, hence
// atomic. The pointer does not own the double: whoever installs it must keep it alive until it is
// removed and no call is still using it.
QAtomicPointer<IHostTransferDouble> hostTransferDouble;

// The code with which the protocol's result ends the wait.
constexpr int kHostTransferFinished = 42;
// getStatistics when no protocol serves the URL.
constexpr int kHostTransferNoProtocol = -2000;

// What a call nobody answers gives: no request was made.
ATransfer hostTransferUnanswered()
{
    return ATransfer::makeProtocolError(false, ATransfer::eNoJob, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
}

// A std::function cannot be exchanged atomically like the double's pointer above, so reads and
// writes of the factory need a lock.
QMutex hostTransferFactoryMutex;
// Guarded by hostTransferFactoryMutex; empty means the real client.
CHostTransfer::KMPv3ClientFactory hostTransferFactory;

CHostServerProtocolV3 *hostTransferNewClient(std::tuple<int, int, int> version, qint64 offset, QObject *parent)
{
    CHostTransfer::KMPv3ClientFactory factory;
    {
        QMutexLocker locker(&hostTransferFactoryMutex);
        // Copied under the lock and called after it is released. QMutex is not recursive, so a
        // factory that itself installs another factory would deadlock if it ran with the mutex
        // held.
        factory = hostTransferFactory;
    }
    if (factory)
        return factory(version, offset, parent);
    return new CHostServerProtocolV3(version, offset, parent);
}

// The first KMPv3 host version: 3.5.4.
bool hostTransferAtLeast354(const CDBHost &host)
{
    const std::tuple<int, int, int> version(
        host.getServerVersionMajor(), host.getServerVersionMinor(), host.getServerVersionPatch());
    // Tuples compare from left to right as numbers: 3.5.3 fails, 3.5.4 and 3.10.0 pass (10 is
    // above 5), and 4.0.0 passes because the major version already decides.
    return version >= std::make_tuple(3, 5, 4);
}

// The key host records keep their URLs under: the registration user name.
QString hostTransferHostKey()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegUserName() : QString();
}

// The setting is used as three states: "true", "false" and anything else. A missing settings
// object gives the empty text, which counts as the third state; chooseKMPv3Client decides what
// each means for a mode.
QString hostTransferEnableKMPv3()
{
    const CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::ENABLE_KMPV3) : QString();
}
} // namespace

// ---- Test seams ---------------------------------------------------------------

bool IHostTransferDouble::pingServer(
    const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result)
{
    // An override fills only what its test needs. This default still sets the result, so the
    // facade's m_Result cannot keep the outcome of an earlier call and pass it off as this one's.
    Q_UNUSED(url)
    Q_UNUSED(hostFlags)
    Q_UNUSED(reply)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::createSpace(unsigned long long deviceID, const CTransferUrl &serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL, ATransfer &result)
{
    Q_UNUSED(deviceID)
    Q_UNUSED(serverURL)
    Q_UNUSED(hostFlags)
    Q_UNUSED(repositoryID)
    Q_UNUSED(contractNumber)
    Q_UNUSED(spaceName)
    Q_UNUSED(reserved)
    Q_UNUSED(publicKeyID)
    Q_UNUSED(userName)
    Q_UNUSED(eMail)
    Q_UNUSED(languageCode)
    Q_UNUSED(regServerUserID)
    Q_UNUSED(dataRetention)
    Q_UNUSED(newSpaceURL)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID, const QString &userName, ATransfer &result)
{
    Q_UNUSED(spaceURL)
    Q_UNUSED(serverFlags)
    Q_UNUSED(spaceID)
    Q_UNUSED(userName)
    result = hostTransferUnanswered();
    return false;
}

int IHostTransferDouble::getStatistics(const CTransferUrl &hostURL, QString &hostName,
    QFlags<CDBHostFlag::Flag> hostFlags, const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply,
    ATransfer &result)
{
    Q_UNUSED(hostURL)
    Q_UNUSED(hostName)
    Q_UNUSED(hostFlags)
    Q_UNUSED(spaceIDs)
    Q_UNUSED(metaTypes)
    Q_UNUSED(reply)
    result = hostTransferUnanswered();
    // Not 0, which callers read as success; the same code as the facade gives for a URL without a
    // protocol.
    return kHostTransferNoProtocol;
}

bool IHostTransferDouble::getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url,
    const CPath &folder, QFlags<CDBHostFlag::Flag> flags, uint spaceId, ATransfer &result)
{
    Q_UNUSED(ref)
    Q_UNUSED(name)
    Q_UNUSED(url)
    Q_UNUSED(folder)
    Q_UNUSED(flags)
    Q_UNUSED(spaceId)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::uploadCall(const QString &call, const QVariantList &args,
    ATransferProtocol::CLogPosPtr &newPosition, ATransfer &result)
{
    Q_UNUSED(call)
    Q_UNUSED(args)
    Q_UNUSED(newPosition)
    result = hostTransferUnanswered();
    return false;
}

bool IHostTransferDouble::getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
    const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault,
    CHostTransferLogPass &pass, ATransfer &result)
{
    Q_UNUSED(space)
    Q_UNUSED(position)
    Q_UNUSED(url)
    Q_UNUSED(file)
    Q_UNUSED(type)
    Q_UNUSED(spaceId)
    Q_UNUSED(kmpv3ByDefault)
    Q_UNUSED(pass)
    result = hostTransferUnanswered();
    return false;
}

IHostTransferDouble *CHostTransfer::setDoubleForTesting(IHostTransferDouble *fake)
{
    // The exchange is one atomic step, so the returned pointer is exactly the one replaced and a
    // guard can put it back later.
    return hostTransferDouble.fetchAndStoreOrdered(fake);
}

IHostTransferDouble *CHostTransfer::doubleForTesting()
{
    return hostTransferDouble.loadAcquire();
}

CHostTransfer::CScopedKMPv3ClientFactory::CScopedKMPv3ClientFactory(const KMPv3ClientFactory &factory)
{
    QMutexLocker locker(&hostTransferFactoryMutex);
    // Saving the former factory lets guards nest: if A is installed and then B, B's end brings A
    // back and A's end brings back what was there before. Guards must therefore end in the reverse
    // order of their making.
    m_Previous = hostTransferFactory;
    hostTransferFactory = factory;
}

CHostTransfer::CScopedKMPv3ClientFactory::~CScopedKMPv3ClientFactory()
{
    QMutexLocker locker(&hostTransferFactoryMutex);
    // Only clients made from now on are affected; a facade that already chose its client keeps it.
    hostTransferFactory = m_Previous;
}

// ---- Life and protocol choice -------------------------------------------------

CHostTransfer::CHostTransfer(QObject *parent)
    : QObject(parent)
{
}

// The flags take effect when initializeProtocol connects the signals, so they have to be known
// before the first operation.
CHostTransfer::CHostTransfer(QFlags<ProgressFlag> progressFlags, QObject *parent)
    : QObject(parent)
    , m_ProgressFlags(progressFlags)
{
}

// The protocol objects it made are its children and go with it. An abort()
// of another thread that has returned released the mutex; taking it once
// here orders that release before the mutex goes.
CHostTransfer::~CHostTransfer()
{
    QMutexLocker locker(&m_ProtocolMutex);
}

void CHostTransfer::setProtocols(QObject *kmpv3Protocol, QObject *transferProtocol)
{
    QMutexLocker locker(&m_ProtocolMutex);
    m_KMPv3 = kmpv3Protocol;
    m_TransferProtocol = transferProtocol;
    // Makes initializeProtocol return at once, so nothing replaces these objects. It also means
    // that none of their signals get connected: a test that waits for a result must connect or
    // call onRequestFinished itself.
    m_Initialized = true;
}

CHostServerProtocolV3 *CHostTransfer::kmpv3Client() const
{
    return qobject_cast<CHostServerProtocolV3 *>(m_KMPv3.data());
}

ATransferProtocol *CHostTransfer::transferProtocol() const
{
    return qobject_cast<ATransferProtocol *>(m_TransferProtocol.data());
}

bool CHostTransfer::isWebDAV() const
{
    return m_Initialized && !kmpv3Client() && qobject_cast<CDAV2 *>(m_TransferProtocol.data());
}

// Null means that the transfer protocol serves the facade alone. Each successful call makes a new
// client as a child of the facade, so initializeProtocol calls it only while no choice has been
// made.
CHostServerProtocolV3 *CHostTransfer::chooseKMPv3Client(const CTransferUrl &url, const KMID &id, KMPv3 mode)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return nullptr;
    // An ID of 0 stands for no Space. getStatistics and createSpace pass it with eKMPv3ForcedOnly,
    // so they skip this branch and are turned away by the mode check below it: they never get a
    // client.
    if (id.m_Kind == KMID::Space && id.m_ID != 0) {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, quint32(id.m_ID), CSpace::LK_None);
        if (!space || !space->isKMPv3Compatible())
            return nullptr;
        const QString enabled = hostTransferEnableKMPv3();
        // With "false" no mode gets a client; with "true" every mode does. With any other text,
        // such as an unset value, eKMPv3Default and eKMPv3HostVersion get one and eKMPv3ForcedOnly
        // does not.
        if (enabled == QLatin1String("false") || (mode == eKMPv3ForcedOnly && enabled != QLatin1String("true")))
            return nullptr;
        const CDBHost host = manager->getHostInfo(space->getEncodedServerString());
        return hostTransferNewClient(
            std::make_tuple(host.getServerVersionMajor(), host.getServerVersionMinor(), host.getServerVersionPatch()),
            host.getTimeDiffFromServerTime(), this);
    }
    if (url.logicalProtocol() != CTransferUrl::eKM2 || mode != eKMPv3HostVersion)
        return nullptr;
    // Only scheme, host and port go into the lookup, so the path of the URL at hand has no
    // influence on which host record is found.
    const CDBHost host = manager->getHostInfo(
        url.asString(CTransferUrl::UrlComponents(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port),
            true, CTransferUrl::Unencoded));
    // The stored URL is encrypted under the registration user name; an
    // empty key would never read it.
    if (host.isEmpty() || host.getUrl(hostTransferHostKey()).logicalProtocol() != CTransferUrl::eKM2
        || !hostTransferAtLeast354(host))
        return nullptr;
    return hostTransferNewClient(
        std::make_tuple(host.getServerVersionMajor(), host.getServerVersionMinor(), host.getServerVersionPatch()),
        host.getTimeDiffFromServerTime(), this);
}

// The sender is a plain QObject because the KMPv3 client and the transfer protocol both come
// through here, hence the connections by signal name, which are checked only at run time. Without
// progress flags nothing is connected and the assertion holds.
void CHostTransfer::connectProtocolSignals(QObject *sender)
{
    bool connect_result = true;
    if (m_ProgressFlags.testFlag(UploadProgress))
        connect_result = connect(sender, SIGNAL(doUploadProgress(qint64, qint64)), this,
                             SLOT(onProgress(qint64, qint64)), Qt::QueuedConnection)
            && connect_result;
    if (m_ProgressFlags.testFlag(DownloadProgress))
        connect_result = connect(sender, SIGNAL(doDownloadProgress(qint64, qint64)), this,
                             SLOT(onProgress(qint64, qint64)), Qt::QueuedConnection)
            && connect_result;
    KM_ASSERT_MSG(connect_result, "connect_result");
}

bool CHostTransfer::initializeProtocol(const CTransferUrl &url, const KMID &id, KMPv3 mode)
{
    // Later calls ignore their URL, ID and mode. If the first operation chose without a KMPv3
    // client, a later one with a more permissive mode does not add it, so one facade should serve
    // one server and one kind of work.
    if (m_Initialized)
        return true;
    // Chosen outside the mutex (the choice takes Space locks); only the
    // assignments are guarded against a concurrent abort().
    CHostServerProtocolV3 *client = nullptr;
    QObject *chosen = nullptr;
    switch (url.logicalProtocol()) {
    case CTransferUrl::eKM2:
    case CTransferUrl::eKMP:
        // The client comes in addition to the KM2 protocol, not in its place: operations the
        // client does not take still need the transfer protocol.
        client = chooseKMPv3Client(url, id, mode);
        chosen = new CKM2Protocol(this);
        break;
    case CTransferUrl::eDAV:
        chosen = new CDAV2(this);
        break;
    // An unknown URL kind chooses nothing. The function then returns false with m_Initialized
    // still unset, so a later call with a usable URL can still choose.
    default:
        break;
    }
    QObject *replaced = nullptr;
    {
        QMutexLocker locker(&m_ProtocolMutex);
        if (client) {
            replaced = m_KMPv3.data();
            m_KMPv3 = client;
        }
        if (chosen)
            m_TransferProtocol = chosen;
    }
    // Deleted only after the mutex is released, so that no destructor runs while it is held.
    delete replaced;
    if (m_KMPv3)
        connectProtocolSignals(m_KMPv3);
    ATransferProtocol *protocol = transferProtocol();
    if (!protocol)
        return false;
    m_Initialized = true;
    connectProtocolSignals(protocol);
    // Queued, so the result arrives as an event even when the protocol emits it while the request
    // is being started; startAndWait depends on this.
    const bool connect_result = bool(connect(protocol, &ATransferProtocol::doRequestFinished, this,
        &CHostTransfer::onRequestFinished, Qt::QueuedConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");
    return true;
}

// ---- Waiting, progress and abort ----------------------------------------------

bool CHostTransfer::startAndWait(const std::function<void(ATransferProtocol &)> &start, bool resultBeforeFinished)
{
    ATransferProtocol *protocol = transferProtocol();
    if (!protocol)
        return false;
    // Runs before m_EventLoop is set. A result delivered directly from inside this call would find
    // no loop to end, and the wait below would never finish; the queued connection holds it back
    // until loop.exec() handles events.
    start(*protocol);
    QEventLoop loop;
    m_EventLoop = &loop;
    CLockWatch::checkBeforeNestedLoop("CHostTransfer::startAndWait");
    // Other events of this thread are handled here too. m_EventLoop has room for one loop, so code
    // reached from such an event must not start a second operation on the same facade.
    const int code = loop.exec();
    // The loop is a local object; clearing the pointer keeps a late result from calling exit on a
    // destroyed loop.
    m_EventLoop = nullptr;
    // Any other code: the thread was told to quit.
    if (code != kHostTransferFinished)
        return false;
    // Both ways return false for a failed result. The early return only spares createSpace the
    // assertion report when its protocol reports an error without counting as finished.
    if (resultBeforeFinished && m_Result.hasError())
        return false;
    if (!protocol->isRequestFinished()) {
        kmPrintAssert("m_TransferProtocol->isRequestFinished()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return !m_Result.hasError();
}

void CHostTransfer::onRequestFinished(ATransfer result)
{
    // Stored before the loop is told to end, because startAndWait reads it right after exec
    // returns. Without a waiting loop the result is still kept.
    m_Result = result;
    if (m_EventLoop)
        m_EventLoop->exit(kHostTransferFinished);
}

void CHostTransfer::onProgress(qint64 done, qint64 total)
{
    reportProgress(m_ProgressReference, done, total);
}

void CHostTransfer::reportProgress(const CProgressReference &ref, qint64 done, qint64 total)
{
    // Progress signals double as the point where a stop request is noticed during a transfer. The
    // aborted object's own result is what then ends the wait.
    if (!isCurrentThreadRunningNotInteruptRequested()) {
        // On the facade's own thread: stop the requests at once.
        for (QObject *protocol : {m_TransferProtocol.data(), m_KMPv3.data(), static_cast<QObject *>(m_ParallelBlobs.data())}) {
            if (protocol)
                QMetaObject::invokeMethod(protocol, "abort", Qt::DirectConnection);
        }
        return;
    }
    if (ref.direction == CTransferTypes::None || ref.spaceID == 0 || ref.transferID == 0 || ref.globalID.isEmpty())
        return;
    // Drops values that make no sensible share: a total of 0, or 120 done of 100. The last step,
    // 100 of 100, passes.
    if (total < 1 || total < done)
        return;
    if (CTransferManager *manager = CTransferManager::instance())
        manager->updateProgress(ref, done, total);
}

bool CHostTransfer::transferBlobs(QList<CParallelBlobTransfers::CJob> &jobs, const QList<CProgressReference> &refs,
    const CTransferUrl &url, QFlags<CDBHostFlag::Flag> flags, uint spaceId, int parallel)
{
    if (jobs.isEmpty())
        return true;
    // The order matters: with a double installed no protocol is set up at all, and the jobs take
    // the sequential way, where putBlob and getBlob are called one by one.
    const bool dav = !doubleForTesting() && initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default)
        && isWebDAV();
    if (!dav || parallel <= 1) {
        // One after the other, each settled by the call the road always used.
        bool all = true;
        ATransfer firstFailure;
        for (int i = 0; i < jobs.size(); ++i) {
            CParallelBlobTransfers::CJob &job = jobs[i];
            // value() gives a default reference when the list is shorter than the jobs, where
            // indexing would run past its end.
            const CProgressReference ref = refs.value(i);
            const bool ok = job.direction == CParallelBlobTransfers::CJob::Upload
                ? putBlob(ref, job.path, url, job.md5, flags, spaceId, false)
                : getBlob(ref, job.name, url, job.path, flags, spaceId);
            job.result = m_Result;
            job.ended = true;
            // The flag is still true only until the first failure, so later failures do not
            // replace the one kept.
            if (!ok && all)
                firstFailure = m_Result;
            all = all && ok;
            if (!isCurrentThreadRunningNotInteruptRequested())
                break;
        }
        // Each job overwrites m_Result. With success, failure, success it holds the third job's
        // result here, and the second job's is put back for getResult().
        if (!all)
            m_Result = firstFailure;
        return all;
    }
    // The lanes are kept between batches and reused while the requested number is unchanged;
    // another number needs a new set.
    if (!m_ParallelBlobs || m_ParallelBlobs->parallel() != parallel) {
        auto *made = new CParallelBlobTransfers(
            [](QObject *owner) -> ATransferProtocol * { return new CDAV2(owner); }, parallel, url, uint(flags), this);
        QObject *replaced = nullptr;
        {
            // Guarded for abort() from other threads (see m_ProtocolMutex).
            QMutexLocker locker(&m_ProtocolMutex);
            replaced = m_ParallelBlobs.data();
            m_ParallelBlobs = made;
        }
        delete replaced;
    }
    CParallelBlobTransfers *lanes = m_ParallelBlobs.data();
    // Reused lanes still carry the URL and flags of the batch before, so both are set for each
    // batch.
    lanes->setUrl(url, uint(flags));
    QEventLoop loop;
    // Holds a reference to the caller's `refs`, and the lanes outlive this call. The connection
    // must therefore be cut before returning, or later progress would read a list that is gone.
    const QMetaObject::Connection progress = connect(lanes, &CParallelBlobTransfers::progress, this,
        [this, &refs](int job, qint64 done, qint64 total) { reportProgress(refs.value(job), done, total); });
    const QMetaObject::Connection finished = connect(lanes, &CParallelBlobTransfers::finished, &loop,
        [&loop]() { loop.exit(kHostTransferFinished); });
    int code = kHostTransferFinished;
    if (lanes->start(jobs)) {
        m_EventLoop = &loop;
        CLockWatch::checkBeforeNestedLoop("CHostTransfer::transferBlobs");
        code = loop.exec();
        m_EventLoop = nullptr;
    } else {
        kmPrintAssert("!lanes->isRunning()", __FILE__, __LINE__, nullptr);
        // Sends a refused start through the same cancelled outcome as a quit of the thread.
        code = -1;
    }
    disconnect(progress);
    disconnect(finished);
    if (code != kHostTransferFinished) {
        // The thread was told to quit: nothing counts as stored.
        lanes->abort();
        m_Result = ATransfer::makeNetworkError(
            false, ATransfer::ePutBlob, CHTTPImpl::CStatus(QNetworkReply::OperationCanceledError, 0));
        return false;
    }
    // The per-job results live in the lanes during the batch and reach the caller only here, after
    // a complete run.
    jobs = lanes->jobs();
    bool all = true;
    // Goes by list order, not by time: if job 3 failed before job 1 did, the result kept is job
    // 1's.
    for (const CParallelBlobTransfers::CJob &job : qAsConst(jobs)) {
        if (!job.succeeded()) {
            m_Result = job.result;
            all = false;
            break;
        }
    }
    if (all)
        m_Result = jobs.last().result;
    return all;
}

void CHostTransfer::abort()
{
    // Held so that the owner's thread cannot swap or delete the objects between reading a pointer
    // and posting to it. The queued call only posts an event, so the lock is short, and Qt drops
    // the event if its receiver is deleted first.
    QMutexLocker locker(&m_ProtocolMutex);
    for (QObject *protocol : {m_KMPv3.data(), m_TransferProtocol.data(), static_cast<QObject *>(m_ParallelBlobs.data())}) {
        if (protocol)
            QMetaObject::invokeMethod(protocol, "abort", Qt::QueuedConnection);
    }
}

// ---- Log positions --------------------------------------------------------------

ATransferProtocol::CLogPosPtr CHostTransfer::getLogPosition(
    const CTransferUrl &url, const QString &text, int pageSize)
{
    const int type = url.logicalProtocol();
    if (type == CTransferUrl::eKM2 || type == CTransferUrl::eKMP)
        return ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(text));
    if (type == CTransferUrl::eDAV)
        return ATransferProtocol::CLogPosPtr(new CDAV2::CDAVLogPos(text, pageSize));
    return {};
}

bool CHostTransfer::isLogPosBefore(const QString &a, const QString &b)
{
    const CKM2Protocol::CKM2LogPos first(a);
    const CKM2Protocol::CKM2LogPos second(b);
    // The page outranks the offset; only on the same page does the offset decide, as for "3_120"
    // and "3_200". Equal positions give false both ways.
    if (first.getLogPage() != second.getLogPage())
        return first.getLogPage() < second.getLogPage();
    return first.getLogOffset() < second.getLogOffset();
}

// ---- Server and Space requests ------------------------------------------------

int CHostTransfer::getStatistics(CTransferUrl url, QString &serverName, QFlags<CDBHostFlag::Flag> flags,
    const QString &first, const QString &second, CXMLReader &reader)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->getStatistics(url, serverName, flags, first, second, reader, m_Result);
    m_Result = ATransfer();
    m_Result.setJob(ATransfer::eStatistic);
    // Serves only as a check that some protocol fits the URL. The request below goes through
    // CHosting, not through the protocol object made here.
    if (!initializeProtocol(url, KMID(KMID::Space, 0), eKMPv3ForcedOnly)) {
        KM_CRITICAL << "getStatistics: failed to init, URL:" << url.toLogString();
        return kHostTransferNoProtocol;
    }
    // The URL is a copy, so the switch to TLS stays invisible to the caller. kmp URLs keep their
    // scheme.
    if (flags.testFlag(CDBHostFlag::HttpsUsedByClients) && url.logicalProtocol() == CTransferUrl::eKM2)
        url.setScheme(QStringLiteral("km2s"));
    const CRegServer *regServer = CKernel::sRegServer();
    const quint64 deviceID = regServer ? regServer->getRegServerDeviceID() : 0;
    const CRegResult::Code code = CHosting::getSpaceStatistic(deviceID, serverName, url, first, second, reader, m_Result);
    // The transport's result replaces ours; the job stays the statistics.
    m_Result.setJob(ATransfer::eStatistic);
    return int(code);
}

bool CHostTransfer::pingServer(CTransferUrl url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->pingServer(url, hostFlags, reply, m_Result);
    // Clears the outcome of the previous call. For an unsupported URL it stays this blank result,
    // so the return value, not getResult(), tells that the ping failed. No protocol is chosen
    // either, which leaves that to the first real operation.
    m_Result = ATransfer();
    const int type = url.logicalProtocol();
    if (type != CTransferUrl::eKM2 && type != CTransferUrl::eKMP)
        return false;
    url.setPath(QStringLiteral("/hvas/p1_as/p1a/ping.xml"));
    if (hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients) && type == CTransferUrl::eKM2)
        url.setScheme(QStringLiteral("km2s"));
    CHttpRequest request;
    QByteArray content;
    const bool downloaded = request.download(url, content, m_Result);
    // The reply is parsed only when there is content without an error. Content that does not load
    // as XML gives false although m_Result may hold no error.
    return downloaded && !m_Result.hasError() && !content.isEmpty() && reply.loadInXMLByByteArray(content);
}

void CHostTransfer::startPingServer(
    CTransferUrl url, QFlags<CDBHostFlag::Flag> hostFlags, QObject *context, PingDone done)
{
    if (doubleForTesting()) {
        // Asked when the call is made: the test may have taken it away.
        QMetaObject::invokeMethod(
            context,
            [url, hostFlags, done] {
                CXMLReader reply;
                ATransfer result;
                IHostTransferDouble *fake = doubleForTesting();
                const bool ok = fake && fake->pingServer(url, hostFlags, reply, result);
                done(ok, reply, result);
            },
            Qt::QueuedConnection);
        return;
    }
    const int type = url.logicalProtocol();
    if (type != CTransferUrl::eKM2 && type != CTransferUrl::eKMP) {
        // Even this refusal is posted rather than called directly, so the caller can finish its
        // own setup before `done` runs.
        QMetaObject::invokeMethod(
            context, [done] { done(false, CXMLReader(), ATransfer()); }, Qt::QueuedConnection);
        return;
    }
    url.setPath(QStringLiteral("/hvas/p1_as/p1a/ping.xml"));
    if (hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients) && type == CTransferUrl::eKM2)
        url.setScheme(QStringLiteral("km2s"));
    CHttpRequest *request = new CHttpRequest(context);
    request->start(url, [request, done](bool downloaded, QByteArray content, ATransfer result) {
        // The callback belongs to the request itself, so deleting it directly would destroy an
        // object still in use; deleteLater waits for the event loop.
        request->deleteLater();
        CXMLReader reply;
        // The same conditions as in pingServer; the two must change together to keep giving the
        // same answer.
        const bool ok = downloaded && !result.hasError() && !content.isEmpty() && reply.loadInXMLByByteArray(content);
        done(ok, reply, result);
    });
}

bool CHostTransfer::createSpace(unsigned long long deviceID, CTransferUrl serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL)
{
    // Done before the double is asked, so the double sees the km2s URL, whereas getStatistics and
    // pingServer hand theirs the URL as it was passed.
    if (serverURL.logicalProtocol() == CTransferUrl::eKM2 && hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients))
        serverURL.setScheme(QStringLiteral("km2s"));
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->createSpace(deviceID, serverURL, hostFlags, repositoryID, contractNumber, spaceName, reserved,
            publicKeyID, userName, eMail, languageCode, regServerUserID, dataRetention, newSpaceURL, m_Result);
    // Space creation never goes through the KMPv3 client.
    if (!initializeProtocol(serverURL, KMID(KMID::Space, 0), eKMPv3ForcedOnly))
        return false;
    // Capturing by reference is fine because startAndWait calls the function before it returns.
    const bool ok = startAndWait(
        [&](ATransferProtocol &protocol) {
            protocol.createSpace(deviceID, serverURL, repositoryID, contractNumber, spaceName, reserved,
                publicKeyID, userName, eMail, languageCode, regServerUserID, dataRetention);
        },
        true);
    if (!ok)
        return false;
    // The new URL is not part of the result but is kept by the protocol object, so it is read
    // before another operation uses that object. After a failure `newSpaceURL` stays as it was.
    newSpaceURL = transferProtocol()->getCreateSpaceNewUrl();
    return true;
}

bool CHostTransfer::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID, const QString &userName)
{
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->deleteSpace(spaceURL, serverFlags, spaceID, userName, m_Result);
    if (!initializeProtocol(spaceURL, KMID(KMID::Space, spaceID), eKMPv3Default))
        return false;
    // The client returns its result directly, so this way needs no startAndWait. The restore ID
    // comes from the Space's URL.
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        m_Result = client->deleteSpace(spaceID, spaceURL, serverFlags, userName, quint64(spaceURL.getRestoreID()));
        return !m_Result.hasError();
    }
    // The KM2 and WebDAV way needs only the URL; the flags, Space ID and user name go to the KMPv3
    // client alone.
    return startAndWait([&](ATransferProtocol &p) { p.deleteSpace(spaceURL); });
}
