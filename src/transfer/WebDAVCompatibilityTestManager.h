#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

class CWebDAVCompatibilityTest;

// Runs the WebDAV compatibility test (CWebDAVCompatibilityTest) for each URL
// of a list at once and sums their progress. The server test makes one per
// check: it connects doTestFailed(), doTestFinished() and progress(), calls
// onStartTests(), and may call onAbort() and delete the manager from inside
// doTestFinished(), which is therefore the last thing the manager does in
// that call. A failed test reports doTestFailed(host) before that. One run
// per manager; it and its tests live on the thread that made it.
class CWebDAVCompatibilityTestManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebDAVCompatibilityTestManager)

public:
    CWebDAVCompatibilityTestManager(const QList<QUrl> &urls, const QString &deviceName, QObject *parent = nullptr);
    explicit CWebDAVCompatibilityTestManager(const QString &deviceName, QObject *parent = nullptr);
    ~CWebDAVCompatibilityTestManager() override;

    // One test per URL (user name and password taken out of it), after
    // dropping the tests there were.
    void init(const QList<QUrl> &urls);
    // The number of tests times the steps of one (28); 0 without tests.
    int getMaximumProgress() const;
    QList<CWebDAVCompatibilityTest *> tests() const { return m_Tests.keys(); }

public slots:
    // Starts every test; without tests finished(true) at once.
    void onStartTests();
    void onStartTests(const QList<QUrl> &tests);
    void processTest();
    // Stops every test and deletes it later.
    void onAbort();
    // One log message with a line per test: its host and progress.
    void debugStatus();

    void onTestSucceeded();
    void onTestFailed();
    void onTestProgress(int value, QString what);

signals:
    void progress(int current, QString what);
    void doTestFailed(QString host);
    void doTestFinished();
    void finished(bool success);

private:
    // The sending test when this manager holds it; null (asserted) otherwise.
    CWebDAVCompatibilityTest *senderTest();
    void testFinished();

    QMap<CWebDAVCompatibilityTest *, int> m_Tests;
    // Tests that reported; never reset: one run per manager.
    int m_FinishedCount = 0;
    QString m_DeviceName;
};
