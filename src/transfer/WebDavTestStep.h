#pragma once

#include <QByteArray>
#include <QDebug>
#include <QLatin1String>
#include <QMap>
#include <QNetworkReply>
#include <QSharedPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "transfer/HttpProtocol_p.h"

class CHTTPImpl;

// One request of the WebDAV compatibility test: a state of the test's state
// machine that sends exactly one WebDAV request when it is entered and judges
// the reply by the rule of its class, then leaves by succeeded(), retry() or
// failed(). The stage that owns a step wires those signals (Part of the
// compatibility test). All steps of one test share one engine; a step lives
// as long as its stage, on the thread of the test. Each step object asks
// for at most two retries in its whole life: the count survives re-entries.
//
// Names below a step's folder URL (m_Url):
//     60ca9306988b4de5ae4bb263c60a051e/   a folder the test creates
//     4d98c940d9697757a80c7ce73e09a69b/   a folder that never exists
//     fffa41cae6086dff93debe2dd77e9e9f, 1569766deb602efe4166623aeafb0738,
//     599e5aa77d4f1e6df2ca3fce84c7b1fa    files
class CWebDavTestStep : public CNetworkRequestStep
{
    Q_OBJECT

public:
    // What a step found on its last entry.
    class CResult
    {
    public:
        explicit CResult(const QString &name = QString());
        // Status -1, not passed, no attributes and no data; the name and the
        // network error stay.
        void reset();
        void insertAttribute(QLatin1String key, const QVariant &value);
        // An invalid QVariant when the step wrote none of that key.
        QVariant getAttribute(const QString &key) const;

        // -1 while no reply was judged since the last entry.
        int m_Status = -1;
        bool m_Passed = false;
        QMap<QString, QVariant> m_Attributes;
        // The kind of request: "PRE", "PROPFIND", "MKCOL", "PUT", "MOVE",
        // "HEAD", "GET", "DELETE" or "CLEANUP".
        QString m_Name;
        // The reply body, kept only for a status outside 200 to 299.
        QByteArray m_Data;
        QNetworkReply::NetworkError m_NetworkError = QNetworkReply::NoError;
    };

    // The three contents uploaded and read back: 32 lower-case hexadecimal
    // characters each, pairwise different, the first two already in their
    // first 16 characters.
    static const QByteArray FirstContent;
    static const QByteArray SecondContent;
    static const QByteArray ThirdContent;

    // `name` becomes the object name, `index` the step's 1-based place in
    // its stage (for progress).
    CWebDavTestStep(const QString &name, QSharedPointer<CHTTPImpl> http, const QUrl &url,
        const QString &resultName, int index, QState *parent);

    // Transitions on succeeded(), failed() and retry(); a null target adds none.
    void connectState(QAbstractState *onSucceeded, QAbstractState *onFailed, QAbstractState *onRetry);

    const CResult &getResult() const { return m_Result; }
    CResult &result() { return m_Result; }
    QUrl getUrl() const { return m_Url; }
    int getProgressIndex() const { return m_ProgressIndex; }

signals:
    void progress(int value, QString text);
    void succeeded();
    void failed();
    void retry();

protected:
    void onEntry(QEvent *event) override;
    void handleFinished(bool error) override;
    void handleRedirect(bool error) override;
    // A 3xx reply goes to handleRedirect(), any other to handleFinished().
    void handleRequestFinished(bool error) override;

    // Sends the step's request below `url`.
    virtual void start(QUrl url) = 0;
    // The step's rule for a reply.
    virtual bool evaluate(bool error, int status) = 0;
    // True (and counted) for the first two failed judgements of the object.
    virtual bool retryToBeDone();

    // `url` with `name` appended to its decoded path, as the engine takes it.
    static CTransferUrl requestUrl(QUrl url, const QString &name);
    // Points the engine at `name` below `url`.
    void target(const QUrl &url, const QString &name);

    QUrl m_Url;
    quint32 m_RetryCount = 0;
    int m_ProgressIndex;
    CResult m_Result;
};

// The debug form of the test's evaluation log.
QDebug operator<<(QDebug debug, const CWebDavTestStep *step);

// The step classes: each differs only in its request and its rule.
// resultName() is the name of the result that the stage hands to each.
#define KM_WEBDAV_TEST_STEP(Class, ResultName)                                                     \
    class Class : public CWebDavTestStep                                                           \
    {                                                                                              \
    public:                                                                                        \
        using CWebDavTestStep::CWebDavTestStep;                                                    \
        static QString resultName() { return QStringLiteral(ResultName); }                         \
                                                                                                   \
    protected:                                                                                     \
        void start(QUrl url) override;                                                             \
        bool evaluate(bool error, int status) override;                                            \
    };

// MKCOL on m_Url itself.
KM_WEBDAV_TEST_STEP(CPre1, "PRE")
// PROPFIND of the folder that never exists: 404 passes.
KM_WEBDAV_TEST_STEP(CTest1, "PROPFIND")
// MKCOL of the test's folder.
KM_WEBDAV_TEST_STEP(CTest2, "MKCOL")
// PROPFIND of the test's folder: must be found.
KM_WEBDAV_TEST_STEP(CTest3, "PROPFIND")
// MKCOL of the test's folder again: 405 passes.
KM_WEBDAV_TEST_STEP(CTest4, "MKCOL")
// PUT of the first content, then of the second over it.
KM_WEBDAV_TEST_STEP(CTest5, "PUT")
KM_WEBDAV_TEST_STEP(CTest6, "PUT")
// PUT of the third content into a new file: only 201 or 204.
KM_WEBDAV_TEST_STEP(CTest7, "PUT")
// MOVE onto a free name: 201 or 204.
KM_WEBDAV_TEST_STEP(CTest8, "MOVE")
// MOVE onto a taken name without overwriting: only 412 passes.
KM_WEBDAV_TEST_STEP(CTest9, "MOVE")
// HEAD: "VERIFICATIONWITHHEAD" tells whether the size came with it.
KM_WEBDAV_TEST_STEP(CTest10, "HEAD")
// GET of 16 bytes: "UPLOADOVERWRITEENABLED" and "PROGRESSENABLED".
KM_WEBDAV_TEST_STEP(CTest11, "GET")
// GET of the whole file: the first or second content exactly.
KM_WEBDAV_TEST_STEP(CTest12, "GET")
// DELETE of the moved file: 404 passes too.
KM_WEBDAV_TEST_STEP(CTest13, "DELETE")
// DELETEs of what a run may have left; 404 passes.
KM_WEBDAV_TEST_STEP(CCleanup1Test, "CLEANUP")
KM_WEBDAV_TEST_STEP(CCleanup2Test, "CLEANUP")
KM_WEBDAV_TEST_STEP(CCleanup3Test, "CLEANUP")
KM_WEBDAV_TEST_STEP(CCleanup4Test, "CLEANUP")
KM_WEBDAV_TEST_STEP(CCleanup5Test, "CLEANUP")
// DELETE of m_Url itself.
KM_WEBDAV_TEST_STEP(CCleanup6Test, "CLEANUP")

#undef KM_WEBDAV_TEST_STEP
