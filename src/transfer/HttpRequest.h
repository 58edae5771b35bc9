#pragma once

#include <QByteArray>
#include <QObject>

#include "transfer/Transfer.h"

class CHttpProtocol;
class CTransferUrl;
class QEventLoop;

// One plain blocking download (the server ping of the transfer facade):
// runs a CHttpProtocol download and waits for it in a nested event loop on
// the calling thread. Lives on that thread; one download at a time.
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

public slots:
    void onRequestFinished(bool error);

private:
    CHttpProtocol *m_Protocol = nullptr;
    QEventLoop *m_Loop = nullptr;
    // The code of a run that ended before its loop started.
    int m_EarlyCode = 0;
};
