#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>

#include "transfer/Transfer.h"

class CHttpProtocol;
class CTransferUrl;
class QEventLoop;

// One plain download of a whole resource (the server ping of the transfer
// facade). Lives on the thread that made it; one download at a time.
// download() waits for it in a nested event loop on that thread (for task
// threads); start() waits for nothing and calls back when it ends (for the
// main thread, which must not wait).
class CHttpRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpRequest)

public:
    explicit CHttpRequest(QObject *parent = nullptr);
    ~CHttpRequest() override;

    // Fetches the whole resource into `content`; `result` is the last
    // result of the run, or a plain success when it kept none. False for an
    // invalid URL (nothing requested) and when the download failed.
    bool download(const CTransferUrl &url, QByteArray &content, ATransfer &result);

    // What download() gives, handed to the caller when the run ends: later,
    // from this object's thread's event loop, never before start returns;
    // nothing once this object is gone (deleting it stops the run). The
    // callback may deleteLater() this object, not delete it.
    using Finished = std::function<void(bool ok, QByteArray content, ATransfer result)>;
    void start(const CTransferUrl &url, Finished finished);

public slots:
    void onRequestFinished(bool error);

private:
    CHttpProtocol *m_Protocol = nullptr;
    // The outcome of the last run, as download() reports it.
    bool collect(int code, QByteArray &content, ATransfer &result) const;
    // Hands the outcome of a start()ed run to its callback.
    void deliver(int code);

    QEventLoop *m_Loop = nullptr;
    // Set while a start()ed run goes on.
    Finished m_Finished;
    // True while start() is inside the protocol's download().
    bool m_Starting = false;
    // The code of a run that ended before its loop started.
    int m_EarlyCode = 0;
};
