#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QState>
#include <QStateMachine>
#include <QString>
#include <QUrl>

#include "transfer/WebDavTestStep.h"

class CHTTPImpl;
class QAbstractState;
class QFinalState;

// A group of steps of the WebDAV compatibility test, run one after another;
// judged once its final state is reached: it succeeded when every step was
// judged and passed. Steps report their 1-based place; the stage adds its
// offset, so that the progress of the whole run counts 1 to 28.
class CWebDavTestStage : public QState
{
    Q_OBJECT

public:
    CWebDavTestStage(const QString &name, int progressOffset, QState *parent);

    // Appends a step of class T named "<stage>_<name>" working in `url`:
    // linked from the step before it (on success; `onFailed` and `onRetry`
    // for its other ends), or the stage's first state.
    template<class T>
    T *appendStep(const QString &name, QSharedPointer<CHTTPImpl> http, const QUrl &url, QAbstractState *onFailed,
        QAbstractState *onRetry)
    {
        const QList<CWebDavTestStep *> before = getSteps();
        T *step = new T(
            QStringLiteral("%1_%2").arg(objectName(), name), http, url, T::resultName(), before.size() + 1, this);
        attachStep(step, before.isEmpty() ? nullptr : before.last(), onFailed, onRetry);
        return step;
    }

    // The steps in order.
    QList<CWebDavTestStep *> getSteps() const;
    // By object name, or by the short name ("Test1" finds "TestStage_Test1").
    CWebDavTestStep *getStep(const QString &name) const;
    void connectState(QAbstractState *onSucceeded, QAbstractState *onFailed, QAbstractState *onRetry);
    void reset() { m_Succeeded = false; }
    bool isSucceeded() const { return m_Succeeded; }
    QFinalState *finalState() const { return m_Final; }

signals:
    void progress(int value, QString text);
    void succeeded();
    void failed();
    void retry();

public slots:
    void onFinished();
    void onProgress(int value, QString text);

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;

private:
    void attachStep(CWebDavTestStep *step, CWebDavTestStep *previous, QAbstractState *onFailed,
        QAbstractState *onRetry);

    bool m_Succeeded = false;
    int m_ProgressOffset;
    QFinalState *m_Final;
};

// One run of the WebDAV compatibility test against one URL: 28 requests in a
// folder of its own below "<URL>/.kavrimond/", judged into one verdict.
//
//     CleanupBeforeStage --ok--> TestStage --ok/failed--> CleanupAfterStage --> end
//          |  failed --> end        | a step asks again --> CleanupBeforeStage
//
// The test folder is ".kavrimond/<MD5 of host, port, scheme, user and device
// name>/", so that runs of one user and device meet the same folder and the
// first stage removes what an interrupted run left. Made by the manager
// (CWebDAVCompatibilityTestManager) on its thread; its results leave by
// testSucceeded() or testFailed().
class CWebDAVCompatibilityTest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebDAVCompatibilityTest)
    Q_PROPERTY(bool m_isRunning MEMBER m_isRunning)

public:
    // `url` without user information; the credentials answer the server's
    // challenges.
    CWebDAVCompatibilityTest(const QUrl &url, const QString &user, const QString &password,
        const QString &deviceName, int position);
    ~CWebDAVCompatibilityTest() override;

    // The number of steps of a run (28).
    int getNumberOfTests() const;
    CWebDavTestStage *getStage(const QString &name) const;
    // The results of a stage's steps in order; empty (asserted) for an
    // unknown stage.
    QList<CWebDavTestStep::CResult> getResults(const QString &stageName) const;
    // The verdict of the finished run (see the class comment); logs a
    // failure with each step that did not pass.
    bool evaluateTestResults();
    bool getVerdict() const { return m_Verdict; }
    bool isRunning() const { return m_isRunning; }
    // The base folder: the tested URL followed by ".kavrimond/".
    QUrl getUrl() const { return m_Url; }
    QString getSubfolder() const { return m_Subfolder; }
    int getPosition() const { return m_Position; }

    void initialize();
    CWebDavTestStage *makeCleanupStage(const QString &name, int offset);
    CWebDavTestStage *makeTestStage(const QString &name, int offset, CWebDavTestStage *cleanupBefore);
    void finalize();

public slots:
    void startTest();
    void abortTest();
    void onRunControl();
    void onTestFinished();

signals:
    void testSucceeded();
    void testFailed();
    void testAborted();
    void testProgress(int value, QString text);

private:
    QUrl testFolderUrl() const;

    QStateMachine m_StateMachine;
    QSharedPointer<CHTTPImpl> m_HttpImpl;
    QUrl m_Url;
    QString m_Subfolder;
    int m_Position;
    bool m_isRunning = false;
    bool m_Verdict = false;
    QFinalState *m_Final = nullptr;
};

// "<32 lower-case hex digits>/": the MD5 of "<host>:<port>_<scheme>_<user>_
// <device>" (without ":<port>" when the URL names none).
QString generateSubfolder(const QUrl &url, const QString &user, const QString &deviceName);
