#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>

#include "db/TransferUrl.h"
#include "misc/Path.h"
#include "transfer/Transfer.h"

class ATransferProtocol;

// Runs several blob transfers of one Space at once, each lane on a protocol
// object of its own (its own request engine, so its own connection of the
// thread's network access manager, kept alive between requests). A lane
// takes the next job of the list as soon as its last one ended, so at most
// `parallel` transfers run and the list is worked through in order:
//
//     start(jobs) --> lane 0: job 0, job 4 ...   --+
//                     lane 1: job 1, job 5 ...     +--> finished()
//                     lane 2: job 2 ...            |
//                     lane 3: job 3 ...          --+
//
// A job that fails ends only itself; the others go on. Each job reports its
// own progress(); abort() stops the running ones (they end with the result
// their protocol reports) and ends the ones not started yet as cancelled.
//
// Used by the transfer facade for the blob uploads of WebDAV Spaces (and by
// the WebDAV upload benchmark); it lives on the thread that made it, which
// runs an event loop until finished(). The lanes' protocol objects are its
// children, made on the first batch and kept for the next ones.
class CParallelBlobTransfers : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CParallelBlobTransfers)

public:
    struct CJob
    {
        enum Direction {
            Upload,
            Download,
        };
        Direction direction = Upload;
        // Upload: the blob file, uploaded under `name`; download: the folder
        // the blob `name` is written into.
        CPath path;
        QString name;
        QByteArray md5;
        // Set when the job ended.
        ATransfer result;
        bool ended = false;

        bool succeeded() const { return ended && !result.hasError(); }
    };
    // Makes the protocol object of a lane as a child of `parent`.
    using ProtocolFactory = std::function<ATransferProtocol *(QObject *parent)>;

    // The jobs go to `url` (the Space's URL) with the host flags.
    CParallelBlobTransfers(
        const ProtocolFactory &factory, int parallel, const CTransferUrl &url, unsigned int hostFlags,
        QObject *parent = nullptr);
    ~CParallelBlobTransfers() override;

    // Starts a batch; finished() follows once every job ended (queued, also
    // for an empty list). False while a batch runs.
    bool start(const QList<CJob> &jobs);
    bool isRunning() const { return m_Running; }
    const QList<CJob> &jobs() const { return m_Jobs; }
    int parallel() const { return m_Parallel; }
    // Changes the Space URL for the next batch.
    void setUrl(const CTransferUrl &url, unsigned int hostFlags);

    // The number of parallel blob transfers of a WebDAV Space: the setting
    // "webdav-parallel-transfers", within 1 and kMaxParallel (1 keeps one
    // transfer after the other).
    static int configuredParallelTransfers();
    static constexpr int kMaxParallel = 16;

public slots:
    // Stops the batch: running transfers are aborted, jobs not started end
    // as cancelled. Reached from other threads through a queued call.
    void abort();

signals:
    void progress(int job, qint64 done, qint64 total);
    void finished();

private:
    struct CLane
    {
        ATransferProtocol *protocol = nullptr;
        int job = -1;
    };
    void startNext(int lane);
    void onLaneFinished(int lane, const ATransfer &result);
    void onLaneProgress(int lane, qint64 done, qint64 total);
    void finishIfDone();

    const ProtocolFactory m_Factory;
    const int m_Parallel;
    CTransferUrl m_Url;
    unsigned int m_HostFlags = 0;
    // Used on the owning thread only:
    QVector<CLane> m_Lanes;
    QList<CJob> m_Jobs;
    int m_NextJob = 0;
    int m_Ended = 0;
    bool m_Running = false;
    bool m_Aborted = false;
};
