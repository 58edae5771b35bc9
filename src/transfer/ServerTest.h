#pragma once

#include <QObject>
#include <QString>

#include "db/TransferUrl.h"
#include "kernel/Kernel.h"

class CHttpProtocol;
class CWebDAVCompatibilityTestManager;

// Checks a storage server URL before the agent adds the server: a WebDAV
// URL by the WebDAV compatibility test, a Host Server URL by one encrypted
// ping command that must come back as a well-formed encrypted answer. The
// JSON API makes one per request on MAIN, calls startTest(), waits for
// testFinished() (once per test) and reads m_Status and m_ResultText. Works
// through the event loop of the thread that made it; deleting it stops what
// runs.
class CServerTest : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerTest)

public:
    enum ServerTestResult {
        NotStarted = 0,
        Running = 1,
        Succeeded = 2,
        Failed = 4,
    };
    Q_ENUM(ServerTestResult)

    explicit CServerTest(QObject *parent = nullptr);
    ~CServerTest() override;

    // dav and davs: the compatibility test; kmp, kmps and (with a warning)
    // km2, km2s: the ping. With `acceptDecryptionFailure` a server that
    // could not decrypt the ping passes when it answered at all. Any other
    // kind starts nothing and never reports (asserted).
    void startTest(const CTransferUrl &url, bool acceptDecryptionFailure);
    void setWebDavServer(CTransferUrl url);
    void setKMPSServer(CTransferUrl url);
    // Drops the running WebDAV test and ping.
    void cancelPing();
    void testFinishedWith(ServerTestResult result);

    ServerTestResult m_Status = NotStarted;
    // The user's text of the outcome; empty until a failure sets it.
    QString m_ResultText;
    int m_PhraseID = 0;
    // Stands for the phrase when not empty.
    QString m_PhraseText;

signals:
    void testFinished();

private slots:
    void onKMPSTestFinished(bool error);
    void onWebDAVTestFailed(QString host);
    void onWebDAVTestFinished();
    void onProgress(int cnt, QString msg);

private:
    // m_ResultText from the phrase text, else from the phrase.
    void applyResultText();
    void failWithPhrase(int phraseID);

    CTransferUrl m_Url;
    CWebDAVCompatibilityTestManager *m_WebDAVTest = nullptr;
    CHttpProtocol *m_PingProtocol = nullptr;
    bool m_AcceptDecryptionFailure = false;
};
