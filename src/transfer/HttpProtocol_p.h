#pragma once

// The parts of the request-step machine that protocols deriving from
// CHttpProtocol build their own steps and stages from: the run's shared
// context, the step and stage bases with their retry and redirect rules, and
// the standard steps of plain downloads and posts.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QState>

#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HttpProtocol.h"
#include "transfer/MultipartFormData.h"
#include "transfer/Transfer.h"

class QIODevice;

// Everything the steps of one run share. The protocol owns exactly one and
// clears it at the start of every run; steps hold it without owning it.
class CTransferRequestContext
{
public:
    CTransferRequestContext() = default;

    // Starts a run: URL, paths (the destination only when not empty) and
    // device as given, every other field emptied or zeroed.
    void clear(const CTransferUrl &url, const CTransferPath &sourcePath,
        const CTransferPath &destinationPath, QIODevice *device);

    CTransferUrl getUrl() const { return m_Url; }
    // A copy of the run's URL with the path of that kind (empty when none).
    CTransferUrl url(CHttpProtocol::ETransferPath kind) const;
    CTransferPath path(CHttpProtocol::ETransferPath kind) const { return m_Paths.value(kind); }
    void setPath(CHttpProtocol::ETransferPath kind, const CTransferPath &path)
    {
        m_Paths.insert(kind, path);
    }

    QIODevice *getDevice() const { return m_Device; }
    void setDevice(QIODevice *device) { m_Device = device; }
    QByteArray getData() const { return m_Data; }
    void setData(const QByteArray &data) { m_Data = data; }
    CMultipartFormData getMultipart() const { return m_Multipart; }
    void setMultipart(const CMultipartFormData &multipart) { m_Multipart = multipart; }
    CHTTPImpl::CDownloadRange getRange() const { return m_Range; }
    void setRange(const CHTTPImpl::CDownloadRange &range) { m_Range = range; }
    // Only the Host Server layer sets it; reading it unset is an assertion.
    int getLogPageSize() const;
    void setLogPageSize(int size) { m_LogPageSize = size; }
    qint64 getLastExistsResultSize() const { return m_LastExistsResultSize; }
    void setLastExistsResultSize(qint64 size) { m_LastExistsResultSize = size; }
    quint64 getProgressOffset() const { return m_ProgressOffset; }
    void setProgressOffset(quint64 offset) { m_ProgressOffset = offset; }
    qint64 getProgressTotalAddend() const { return m_ProgressTotalAddend; }
    void setProgressTotalAddend(qint64 addend) { m_ProgressTotalAddend = addend; }
    QByteArray getBlobUploadHash() const { return m_BlobUploadHash; }
    void setBlobUploadHash(const QByteArray &hash) { m_BlobUploadHash = hash; }
    bool getChangeLogPage() const { return m_ChangeLogPage; }
    void setChangeLogPage(bool change) { m_ChangeLogPage = change; }
    // Set by the protocol's abort(): no step of the run sends from then on.
    bool isAborted() const { return m_Aborted; }
    void setAborted(bool aborted) { m_Aborted = aborted; }

    void appendLastError(const ATransfer &result) { m_LastErrors.append(result); }
    QList<ATransfer> getLastErrors() const { return m_LastErrors; }

private:
    CTransferUrl m_Url;
    QMap<CHttpProtocol::ETransferPath, CTransferPath> m_Paths;
    QIODevice *m_Device = nullptr;
    QByteArray m_Data;
    CMultipartFormData m_Multipart;
    CHTTPImpl::CDownloadRange m_Range;
    int m_LogPageSize = 0;
    qint64 m_LastExistsResultSize = 0;
    quint64 m_ProgressOffset = 0;
    qint64 m_ProgressTotalAddend = 0;
    QByteArray m_BlobUploadHash;
    QList<ATransfer> m_LastErrors;
    bool m_ChangeLogPage = false;
    bool m_Aborted = false;
};

// A state that sends one request through the protocol's engine and hears
// the engine's requestFinished while it is active.
class CNetworkRequestStep : public QState
{
    Q_OBJECT
    Q_DISABLE_COPY(CNetworkRequestStep)

public:
    CNetworkRequestStep(QSharedPointer<CHTTPImpl> httpImpl, QState *parent);

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;
    virtual void handleFinished(bool error) = 0;
    virtual void handleRedirect(bool error) = 0;
    virtual void handleRequestFinished(bool error);

    QSharedPointer<CHTTPImpl> m_HttpImpl;

private slots:
    void onNetworkRequestFinished(bool error);
};

// The base of every request step: the retry counter (3 at the start of every
// run, so a request goes out at most four times), the generic finish and the
// redirect rule. Only the active step is connected to the engine.
class CProtocolTransferStep : public CNetworkRequestStep
{
    Q_OBJECT
    Q_DISABLE_COPY(CProtocolTransferStep)

public:
    // The judgement of a finished blob GET.
    enum EGetBlobResult {
        eBlobDone,
        eBlobFail,
        eBlobContinue,
        eBlobTruncate,
        eBlobError,
    };

    CProtocolTransferStep(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
        QState *parent, CHttpProtocol::ETransferPath pathKind = CHttpProtocol::eSourcePath);

    virtual void reset();
    // The run is aborted while the step is active: a step that waits between
    // two requests (nothing in flight to abort) stops waiting; it may end
    // the run itself, else the protocol's abort ends it.
    virtual void abortWait() {}
    int retries() const { return m_Retries; }
    CHttpProtocol::ETransferPath pathKind() const { return m_PathKind; }

signals:
    void progress(int value, int max);
    void succeeded();
    void error();
    void fatal();

protected:
    virtual CTransferUrl getRequestUrl() const;
    // Takes a pending redirect target, or else getRequestUrl(), and sends.
    virtual void setRequestUrlAndStart();
    // Sends the step's request.
    virtual void start() = 0;

    void onEntry(QEvent *event) override;
    void handleFinished(bool error) override;
    void handleRedirect(bool error) override;
    void handleRequestFinished(bool error) override;

    // Spends one retry: with none left fatal(), else `action` (a signal of
    // the step, or another member without arguments).
    template<class TStep>
    void reduceRetries(void (TStep::*action)())
    {
        const int old = m_Retries--;
        if (old <= 0) {
            emit fatal();
            return;
        }
        (static_cast<TStep *>(this)->*action)();
    }

    QIODevice *device() const;
    QByteArray data() const;
    void setData(const QByteArray &data);
    CHTTPImpl::CDownloadRange range() const;
    void setRange(const CHTTPImpl::CDownloadRange &range);
    CMultipartFormData multipart() const;
    int getLogPageSize() const;
    QByteArray blobUploadHash() const;
    qint64 lastExistsResultSize() const;
    void setFileInformation(qint64 size);
    bool changeLogPage() const;
    void setProgressModifier(quint64 offset, qint64 total);
    // Stores the path under the step's own kind.
    void setPath(const CTransferPath &path);
    CTransferUrl url(CHttpProtocol::ETransferPath kind) const;
    void appendLastError(const ATransfer &result);
    CTransferRequestContext *context() const { return m_Context; }

    // The engine takes the pending redirect target as its next URL.
    bool setUrlToRedirectTarget();
    EGetBlobResult checkRetry(bool spend);
    EGetBlobResult truncateAndRetry();
    EGetBlobResult processGetBlobResult(bool error);

    // start(), then the end of the run when the engine refused to send for
    // want of a network access manager: no signal would ever come. Sends
    // nothing in an aborted run.
    void startAndCheckSent();

    int m_Retries = 3;

private:
    CTransferRequestContext *m_Context;
    CHttpProtocol::ETransferPath m_PathKind;
};

// A group of steps (and final states) as one compound state.
class CProtocolTransferStage : public QState
{
    Q_OBJECT
    Q_DISABLE_COPY(CProtocolTransferStage)

public:
    explicit CProtocolTransferStage(QState *parent);
    // Resets every step below the stage.
    virtual void reset();

signals:
    void succeeded();
    void error();
    void fatal();
};

// GET of the context's range into the engine's buffer.
class CHttpGet : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// GET of the first two bytes; the complete size of the reply becomes the
// context's last exists result size.
class CHttpGetSize : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// Ranged GET into the context's device, resuming at what the device holds,
// in blocks when "use-blocks" is on. retry() fetches the next part.
class CHttpGetBlob : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

    void reset() override;

signals:
    void retry();

protected:
    void start() override;
    void handleFinished(bool error) override;

private:
    // The next request asks for the whole resource, without a range.
    bool m_WholeResource = false;
};

// POST of the context's data.
class CHttpPost : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    void start() override;
};

// POST of the context's multipart form.
class CHttpPostMultipart : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    void start() override;
};

// (offset, length) of the next blob request: with `force` or "use-blocks"
// on, a length of 0 or of a block or more becomes one block ("block-size").
CHTTPImpl::CDownloadRange calculateRange(quint64 offset, quint64 length, bool force);
// Empties the device: closed and opened again write-only and truncated.
bool truncateDevice(QIODevice *dev);
