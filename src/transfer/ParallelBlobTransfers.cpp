/*
 * Runs a batch of blob uploads and downloads over a few lanes, each one protocol object that
 * carries one job at a time. start gives the lanes their first jobs; when a transfer ends,
 * onLaneFinished stores its result and startNext hands that lane the next waiting job. Once no
 * lane holds a job, finishIfDone closes the batch and emits finished. Lanes stay for later
 * batches. The state has no lock, so calls and signals must stay on this object's thread.
 */
#include "transfer/ParallelBlobTransfers.h"

#include <QMetaObject>
#include <QNetworkReply>

#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "transfer/TransferProtocol.h"

CParallelBlobTransfers::CParallelBlobTransfers(
    const ProtocolFactory &factory, int parallel, const CTransferUrl &url, unsigned int hostFlags, QObject *parent)
    : QObject(parent)
    , m_Factory(factory)
    , m_Parallel(qBound(1, parallel, kMaxParallel))
    , m_Url(url)
    , m_HostFlags(hostFlags)
{
}

CParallelBlobTransfers::~CParallelBlobTransfers()
{
    // No end of an aborted transfer may reach a half-destroyed object.
    for (const CLane &lane : qAsConst(m_Lanes)) {
        if (lane.protocol)
            disconnect(lane.protocol, nullptr, this, nullptr);
    }
}

// Gives 1 without settings. The value is bounded while still 64 bits wide, so narrowing it to int
// cannot change it.
int CParallelBlobTransfers::configuredParallelTransfers()
{
    const CSettings *settings = CKernel::sSettings();
    const qint64 value = settings ? settings->getSettingAsInt(CSetting::WEBDAV_PARALLEL_TRANSFERS) : 1;
    return int(qBound<qint64>(1, value, kMaxParallel));
}

// The URL and flags are read as each job starts, so a change during a batch reaches only the jobs
// started after it.
void CParallelBlobTransfers::setUrl(const CTransferUrl &url, unsigned int hostFlags)
{
    m_Url = url;
    m_HostFlags = hostFlags;
}

// Returns false and leaves the running batch untouched if one is under way.
bool CParallelBlobTransfers::start(const QList<CJob> &jobs)
{
    if (m_Running)
        return false;
    m_Jobs = jobs;
    m_NextJob = 0;
    m_Ended = 0;
    m_Aborted = false;
    m_Running = true;
    // The caller may pass jobs from an earlier batch, whose old ends would otherwise count as
    // done.
    for (CJob &job : m_Jobs) {
        job.ended = false;
        job.result = ATransfer();
    }
    // The lanes are made once; a batch uses as many as it has jobs.
    while (m_Lanes.size() < m_Parallel && m_Lanes.size() < m_Jobs.size()) {
        CLane lane;
        lane.protocol = m_Factory(this);
        if (!lane.protocol) {
            kmPrintAssert("lane.protocol", __FILE__, __LINE__, nullptr);
            break;
        }
        // The handlers keep the index, not a pointer to the lane, because appending to m_Lanes may
        // move its elements.
        const int index = m_Lanes.size();
        // Queued: a protocol may report a local failure inside the call that
        // started it, and the next job must not start inside that call.
        bool ok = bool(connect(lane.protocol, &ATransferProtocol::doRequestFinished, this,
            [this, index](const ATransfer &result) { onLaneFinished(index, result); }, Qt::QueuedConnection));
        ok = bool(connect(lane.protocol, &ATransferProtocol::doUploadProgress, this,
                 [this, index](qint64 done, qint64 total) { onLaneProgress(index, done, total); }))
            && ok;
        ok = bool(connect(lane.protocol, &ATransferProtocol::doDownloadProgress, this,
                 [this, index](qint64 done, qint64 total) { onLaneProgress(index, done, total); }))
            && ok;
        if (!ok)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
        m_Lanes.append(lane);
    }
    for (int i = 0; i < m_Lanes.size(); ++i)
        startNext(i);
    // Also an empty batch reports its end from the event loop.
    QMetaObject::invokeMethod(this, [this]() { finishIfDone(); }, Qt::QueuedConnection);
    return true;
}

// Lanes share the m_NextJob cursor: with 5 jobs and 2 lanes, jobs 0 and 1 start at once and job 2
// goes to whichever lane ends first. A job of -1 marks an idle lane.
void CParallelBlobTransfers::startNext(int lane)
{
    CLane &current = m_Lanes[lane];
    current.job = -1;
    if (m_Aborted || m_NextJob >= m_Jobs.size())
        return;
    current.job = m_NextJob++;
    const CJob &job = m_Jobs.at(current.job);
    if (job.direction == CJob::Upload)
        current.protocol->putBlob(job.path, m_Url, job.name, job.md5, ATransferProtocol::eBlobData, m_HostFlags);
    else
        current.protocol->getBlob(m_Url, job.name, job.path, m_HostFlags);
}

void CParallelBlobTransfers::onLaneFinished(int lane, const ATransfer &result)
{
    const int index = m_Lanes.at(lane).job;
    if (index < 0 || index >= m_Jobs.size()) {
        kmPrintAssert("a lane reports only its running job", __FILE__, __LINE__, nullptr);
        return;
    }
    CJob &job = m_Jobs[index];
    job.result = result;
    job.ended = true;
    ++m_Ended;
    if (result.hasError())
        KM_WARNING << "Failed to transfer blob." << "Name:" << job.name
                   << "Reason:" << result.getStatus().getHttpStatusCode() << result.getText();
    // Must precede finishIfDone: until startNext replaces the index, the lane still counts as
    // busy. A failed job does not stop the others.
    startNext(lane);
    finishIfDone();
}

void CParallelBlobTransfers::onLaneProgress(int lane, qint64 done, qint64 total)
{
    const int index = m_Lanes.at(lane).job;
    if (index >= 0)
        emit progress(index, done, total);
}

void CParallelBlobTransfers::finishIfDone()
{
    if (!m_Running)
        return;
    for (const CLane &lane : qAsConst(m_Lanes)) {
        if (lane.job >= 0)
            return;
    }
    // Jobs an abort kept from starting end as cancelled.
    for (CJob &job : m_Jobs) {
        if (!job.ended) {
            job.result = ATransfer::makeNetworkError(false,
                job.direction == CJob::Upload ? ATransfer::ePutBlob : ATransfer::eGetBlob,
                CHTTPImpl::CStatus(QNetworkReply::OperationCanceledError, 0));
            job.ended = true;
            ++m_Ended;
        }
    }
    // Cleared before the signal, so a slot of finished can call start for the next batch.
    m_Running = false;
    emit finished();
}

// Returns without ending the batch: finished follows when the running transfers have reported
// their ends, and m_Aborted keeps startNext from handing out more jobs meanwhile.
void CParallelBlobTransfers::abort()
{
    if (!m_Running)
        return;
    m_Aborted = true;
    for (const CLane &lane : qAsConst(m_Lanes)) {
        if (lane.job >= 0)
            lane.protocol->abort();
    }
}
