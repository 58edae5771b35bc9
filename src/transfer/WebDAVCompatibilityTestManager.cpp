/*
 * Runs the compatibility tests of several URLs side by side and merges their signals into one
 * progress and one end. The shared state is m_Tests: its keys are the tests, owned by this class,
 * and its values the last progress of each. After init() fills it and onStartTests() starts the
 * tests, their signals reach slots that identify the test by sender(). Tests stay in the map when
 * they end, since the number of reports is compared with its size.
 */
#include "transfer/WebDAVCompatibilityTestManager.h"

#include <QStringList>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/WebDAVCompatibilityTest.h"

CWebDAVCompatibilityTestManager::CWebDAVCompatibilityTestManager(
    const QList<QUrl> &urls, const QString &deviceName, QObject *parent)
    : QObject(parent)
    , m_DeviceName(deviceName)
{
    init(urls);
}

CWebDAVCompatibilityTestManager::CWebDAVCompatibilityTestManager(const QString &deviceName, QObject *parent)
    : QObject(parent)
    , m_DeviceName(deviceName)
{
}

CWebDAVCompatibilityTestManager::~CWebDAVCompatibilityTestManager()
{
    // The tests have no parent: a manager dropped without onAbort() must
    // not leave them behind.
    onAbort();
}

void CWebDAVCompatibilityTestManager::init(const QList<QUrl> &urls)
{
    onAbort();
    int number = 0;
    // Taken by value, because the user information is cut out of the copy once the credentials
    // have been read.
    for (QUrl url : urls) {
        ++number;
        const QString user = url.userName(QUrl::FullyDecoded);
        const QString password = url.password(QUrl::FullyDecoded);
        url.setUserInfo(QString());
        auto *test = new CWebDAVCompatibilityTest(url, user, password, m_DeviceName, number);
        m_Tests.insert(test, 0);
        // testAborted() is not connected, so an aborted test does not count as a report.
        bool connectResult = bool(connect(test, &CWebDAVCompatibilityTest::testSucceeded, this,
            &CWebDAVCompatibilityTestManager::onTestSucceeded));
        connectResult &= bool(
            connect(test, &CWebDAVCompatibilityTest::testFailed, this, &CWebDAVCompatibilityTestManager::onTestFailed));
        connectResult &= bool(connect(
            test, &CWebDAVCompatibilityTest::testProgress, this, &CWebDAVCompatibilityTestManager::onTestProgress));
        if (!connectResult)
            kmPrintAssert("connectResult", __FILE__, __LINE__, nullptr);
    }
}

int CWebDAVCompatibilityTestManager::getMaximumProgress() const
{
    if (m_Tests.isEmpty())
        return 0;
    // Each test has the same steps, so one stands for all: three URLs give 3 * 28 = 84.
    return m_Tests.size() * m_Tests.firstKey()->getNumberOfTests();
}

void CWebDAVCompatibilityTestManager::onStartTests()
{
    if (m_Tests.isEmpty()) {
        emit finished(true);
        return;
    }
    const QList<CWebDAVCompatibilityTest *> tests = m_Tests.keys();
    for (CWebDAVCompatibilityTest *test : tests)
        test->startTest();
}

void CWebDAVCompatibilityTestManager::onStartTests(const QList<QUrl> &tests)
{
    init(tests);
    onStartTests();
}

void CWebDAVCompatibilityTestManager::processTest() { onStartTests(); }

void CWebDAVCompatibilityTestManager::onAbort()
{
    const QList<CWebDAVCompatibilityTest *> tests = m_Tests.keys();
    for (CWebDAVCompatibilityTest *test : tests) {
        // Cut off first, so that nothing a stopping test emits arrives here. The deletion is
        // deferred because this can run inside a signal of one of these tests, when a receiver of
        // doTestFinished() calls it.
        disconnect(test, nullptr, this, nullptr);
        test->abortTest();
        test->deleteLater();
    }
    // With the map empty, a further call, such as the destructor's, does nothing.
    m_Tests.clear();
}

void CWebDAVCompatibilityTestManager::debugStatus()
{
    QStringList lines;
    const int maximum = getMaximumProgress();
    for (auto it = m_Tests.constBegin(); it != m_Tests.constEnd(); ++it)
        lines.append(QStringLiteral("%1: %2").arg(it.key()->getUrl().host(QUrl::FullyDecoded),
            it.value() == maximum ? QStringLiteral("finished") : QString::number(it.value())));
    KM_LOG << lines.join(QLatin1Char('\n'));
}

CWebDAVCompatibilityTest *CWebDAVCompatibilityTestManager::senderTest()
{
    // sender() is set only while a slot runs on a signal, so the slots that use this do nothing
    // useful when called directly.
    auto *test = qobject_cast<CWebDAVCompatibilityTest *>(sender());
    if (!test) {
        kmPrintAssert("test", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    if (!m_Tests.contains(test)) {
        kmPrintAssert("m_Tests.contains(test)", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    return test;
}

void CWebDAVCompatibilityTestManager::onTestSucceeded()
{
    if (!senderTest())
        return;
    testFinished();
}

void CWebDAVCompatibilityTestManager::onTestFailed()
{
    CWebDAVCompatibilityTest *test = senderTest();
    if (!test)
        return;
    // Must precede testFinished(), during which this manager may be deleted.
    emit doTestFailed(test->getUrl().host(QUrl::FullyDecoded));
    testFinished();
}

void CWebDAVCompatibilityTestManager::testFinished()
{
    // With three tests the first two reports return below and the third ends the run. The true in
    // finished() marks the end, also after failed tests.
    ++m_FinishedCount;
    if (m_FinishedCount != m_Tests.size())
        return;
    emit finished(true);
    // The receiver may delete this manager: nothing may follow.
    emit doTestFinished();
}

void CWebDAVCompatibilityTestManager::onTestProgress(int value, QString what)
{
    CWebDAVCompatibilityTest *test = senderTest();
    if (!test)
        return;
    // Replaces the test's earlier value: two tests at 28 and 5 give 33 of 56. A test sent back to
    // its first stage reports low values again, so the sum can fall.
    m_Tests.insert(test, value);
    int sum = 0;
    for (const int stored : qAsConst(m_Tests))
        sum += stored;
    emit progress(sum, what);
}
