#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QStateMachine>
#include <QString>
#include <QVariant>

#include "IniFile/IniFileSettings.h"
#include "transfer/HTTPImpl.h"
#include "transfer/Transfer.h"

class CMultipartFormData;
class CTransferPath;
class CTransferRequestContext;
class CTransferUrl;
class QAbstractState;
class QFinalState;
class QIODevice;
class QState;

// Runs one logical server operation (a download, a post, or a longer
// exchange of the Host Server or WebDAV request layers) as a state machine
// whose states are request steps (HttpProtocol_p.h). Each step sends one
// request through the protocol's own engine when it is entered and leaves by
// succeeded(), error() (normally back into itself: a retry) or fatal(). A run
// ends in the success or the failure final state; the machine stops and a
// later turn of the event loop reports requestFinished(bool error). Every
// finished request of the run leaves one ATransfer in the context's result
// list (getLastResults).
//
//   init(url, paths, device|data, first step)
//      --> step: onEntry --> engine request --> handleRequestFinished
//            succeeded --> next step ... --> success final --> success()
//            error     --> same step again (at most three times)
//            fatal     --> failure final --> fail()
//
// The standard single-request runs (download, post, uploadSupportForm) use
// the steps built by the constructor; the legacy Host Server layer and the
// WebDAV engine derive from this class and add steps and stages of their own.
// An object, its engine and its machine belong to the thread that created
// them; callers that need a blocking call spin a local event loop until
// requestFinished. Only one run at a time: wait for requestFinished (or check
// isRunning()) before the next init.
//
// abort() ends a run whose outcome is still open, wherever it stands: in a
// request, in a wait between two requests, or between two steps. The run is
// marked aborted (no step sends anything from then on), the request in
// flight is cut off unheard (its status, a 4xx already received included,
// is judged by no step), and the machine leaves for the failure end, so no
// retry, folder check or clean-up of a later step goes out. The last result
// is then a cancelled one (OperationCanceledError, no HTTP status).
class CHttpProtocol : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpProtocol)

public:
    // Which of a run's two paths a step addresses.
    enum ETransferPath {
        eSourcePath = 0, // the path of the run's URL, or the source of a copy or move
        eDestinationPath = 1, // the second path, when given
    };

    // The first steps of the standard requests.
    enum EHttpRequestType {
        eHttpGet = 0,
        eHttpGetBlob = 1,
        eHttpPostMultipart = 2,
        eHttpPost = 3,
    };

    explicit CHttpProtocol(QObject *parent = nullptr);
    ~CHttpProtocol() override;

    // Start a run at `initialStep`; false (with an assertion) when the
    // machine still runs or the step is null. The context is cleared and the
    // engine set up before that check. Whatever the caller stores in the
    // context after this returns is in place before the first step runs.
    bool init(const CTransferUrl &url, const CTransferPath &sourcePath,
        const CTransferPath &destinationPath, QIODevice *device, QState *initialStep,
        int timeout_ms);
    bool init(const CTransferUrl &url, const CTransferPath &sourcePath,
        const CTransferPath &destinationPath, const QByteArray &data, QState *initialStep,
        int timeout_ms);

    void setProxy(const CIniFileSettings::proxyConfig &config);
    // Requests go through the proxies `factory` names; it becomes the
    // engine's.
    void setProxyFactory(QNetworkProxyFactory *factory);
    // The bytes received for the last request, and headers of its reply.
    QByteArray getLastContent();
    // The outcome of the engine's last request.
    CHTTPImpl::CStatus getLastStatus() const { return m_HttpImpl->getLastStatus(); }
    // The destination took fewer bytes than it was given (a full disk).
    bool hasWriteFailed() const { return m_HttpImpl->hasWriteFailed(); }
    QVariant header(QNetworkRequest::KnownHeaders header) const;
    QString header(const QByteArray &name) const;

    // One result per finished request of the last run, each relabelled with `job`.
    QList<ATransfer> getLastResults(ATransfer::Job job) const;
    qint64 getLastExistsResultSize() const;

    bool isRunning() const { return m_Running; }
    CTransferRequestContext *getContext() const { return m_Context; }
    QStateMachine *getStateMachine() { return &m_StateMachine; }

    // A new final state below `parent` (the machine when null) whose entry
    // calls `member` of `receiver`.
    QFinalState *finalState(
        QObject *receiver, const char *member, Qt::ConnectionType type, QState *parent);
    // The same with `parent` as receiver: a stage ends by emitting one of
    // its own signals.
    QFinalState *finalState(QState *parent, const char *member);

signals:
    void requestFinished(bool error);
    void downloadProgress(qint64 bytes, qint64 total);
    void uploadProgress(qint64 bytes, qint64 total);

public slots:
    // GET into the engine's buffer; read the bytes with getLastContent().
    void download(const CTransferUrl &src,
        const CHTTPImpl::CDownloadRange &range = CHTTPImpl::CDownloadRange::ALL,
        int timeout_ms = 0);
    // GET of the whole resource into the engine's buffer, whatever its path
    // names: a folder path is a resource here too (a ping target may be
    // one), where download() takes it for a caller's mistake.
    void fetch(const CTransferUrl &src, int timeout_ms = 0);
    // Resumable GET into `dest`, which must be open for writing; what it
    // holds already is not fetched again. A null device fails at once.
    void download(const CTransferUrl &src, QIODevice *dest, int timeout_ms = 0);
    void uploadSupportForm(
        const CMultipartFormData &data, const CTransferUrl &dest, int timeout_ms = 0);
    // POST of `data`. A time-out > 0 ends the run when the whole exchange,
    // reply included, takes longer (a time-out error, not sent again); 0
    // keeps the engine's default time-outs.
    void post(const QByteArray &data, const CTransferUrl &dest, int timeout_ms = 0);
    // Ends a run that is not decided yet as failed and cancelled; see the
    // class comment. Also from a handler called inside the run (a progress
    // report, the end of a step).
    void abort();

protected slots:
    void success();
    void fail();
    void onDownloadProgress(qint64 bytes, qint64 total);
    void onUploadProgress(qint64 bytes, qint64 total);

protected:
    // Resets every step and stage below the machine, then starts it.
    bool startRequest(QState *initialStep);
    // The engine every step of this protocol shares.
    QSharedPointer<CHTTPImpl> httpImpl() const { return m_HttpImpl; }
    QState *requestStep(EHttpRequestType type) const { return m_Steps.value(type); }

private:
    void createTransferSteps();
    // Every top-level state leaves for m_AbortedEnd on the abort event.
    void wireAbortTransitions();
    // Hands the abort event to the machine of an aborted, undecided run.
    void postAbortEvent();

    QSharedPointer<CHTTPImpl> m_HttpImpl;
    QStateMachine m_StateMachine;
    CTransferRequestContext *m_Context = nullptr;
    bool m_Running = false;
    // The machine reached a final state of its own: the run's outcome is
    // decided, only its report is still to come.
    bool m_MachineFinished = false;
    QMap<EHttpRequestType, QState *> m_Steps;
    QFinalState *m_AbortedEnd = nullptr;
    QSet<const QAbstractState *> m_AbortWired;
};
