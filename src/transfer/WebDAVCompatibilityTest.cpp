/*
 * Builds and runs a state machine that sends a fixed series of requests to a WebDAV server and
 * turns their results into one verdict. The constructor derives the folder URLs first and then
 * builds the stages, since each step gets its URL when it is made. After startTest() the machine
 * drives the run: a step's outcome picks the next step, the end of its stage or a return to a
 * cleanup stage, and a stage's outcome picks the next stage. Results stay in the step objects,
 * where onFinished() reads them to judge a stage and evaluateTestResults() to judge the run.
 */
#include "transfer/WebDAVCompatibilityTest.h"

#include <QFinalState>

#include "cryptography/HashMd5.h"
#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HTTPImpl.h"

// ---- CWebDavTestStage -------------------------------------------------------------

CWebDavTestStage::CWebDavTestStage(const QString &name, int progressOffset, QState *parent)
    : QState(parent)
    , m_ProgressOffset(progressOffset)
    , m_Final(new QFinalState(this))
{
    // appendStep() builds step names from this name, so it must be set before the first step is
    // added.
    setObjectName(name);
    const bool connectRes = bool(connect(this, &QState::finished, this, &CWebDavTestStage::onFinished));
    if (!connectRes)
        kmPrintAssert("connectRes", __FILE__, __LINE__, nullptr);
}

// A step gets its outgoing transitions only when its successor is attached, so the failure and
// retry targets passed here apply to the previous step. The last step of a stage has none after
// this call and needs its own connectState().
void CWebDavTestStage::attachStep(
    CWebDavTestStep *step, CWebDavTestStep *previous, QAbstractState *onFailed, QAbstractState *onRetry)
{
    connect(step, &CWebDavTestStep::progress, this, &CWebDavTestStage::onProgress);
    if (!previous)
        setInitialState(step);
    else
        previous->connectState(step, onFailed, onRetry);
}

// Relies on findChildren() giving the children in the order of their creation; appendStep()
// numbers and links new steps by it.
QList<CWebDavTestStep *> CWebDavTestStage::getSteps() const { return findChildren<CWebDavTestStep *>(); }

CWebDavTestStep *CWebDavTestStage::getStep(const QString &name) const
{
    if (CWebDavTestStep *step = findChild<CWebDavTestStep *>(name, Qt::FindDirectChildrenOnly))
        return step;
    // Of two steps with one name the first created is found: "Pre1" in the test stage gives the
    // step for the tested folder, not the one for the base folder.
    return findChild<CWebDavTestStep *>(QStringLiteral("%1_%2").arg(objectName(), name), Qt::FindDirectChildrenOnly);
}

// A null target adds no transition, so that outcome then does not move the machine on.
void CWebDavTestStage::connectState(QAbstractState *onSucceeded, QAbstractState *onFailed, QAbstractState *onRetry)
{
    if (onSucceeded)
        addTransition(this, &CWebDavTestStage::succeeded, onSucceeded);
    if (onFailed)
        addTransition(this, &CWebDavTestStage::failed, onFailed);
    if (onRetry)
        addTransition(this, &CWebDavTestStage::retry, onRetry);
}

void CWebDavTestStage::onEntry(QEvent *event)
{
    QState::onEntry(event);
    // A retry can enter a stage again within one run; the success of an earlier pass must not
    // survive.
    reset();
}

void CWebDavTestStage::onExit(QEvent *event) { QState::onExit(event); }

// Runs when the final state is entered, either after the last step or by a jump from an earlier
// step that failed. A step's retry leaves the stage without passing the final state, so the stage
// is not judged then.
void CWebDavTestStage::onFinished()
{
    bool ok = true;
    for (const CWebDavTestStep *step : getSteps()) {
        const CWebDavTestStep::CResult &result = step->getResult();
        if (result.m_Status == -1 || !result.m_Passed) {
            ok = false;
            break;
        }
    }
    m_Succeeded = ok;
    if (ok)
        emit succeeded();
    else
        emit failed();
}

// The last step of the test stage reports 16 and becomes 16 + 6 = 22; the first step of the second
// cleanup becomes 1 + 22 = 23.
void CWebDavTestStage::onProgress(int value, QString text) { emit progress(value + m_ProgressOffset, text); }

// ---- CWebDAVCompatibilityTest -----------------------------------------------------

QString generateSubfolder(const QUrl &url, const QString &user, const QString &deviceName)
{
    const QString host = url.host(QUrl::FullyDecoded);
    const QString text = url.port() > 0
        ? QStringLiteral("%1:%2_%3_%4_%5").arg(host).arg(url.port()).arg(url.scheme(), user, deviceName)
        : QStringLiteral("%1_%2_%3_%4").arg(host, url.scheme(), user, deviceName);
    return QString::fromLatin1(CHashMd5::hash(text.toUtf8()).toHex()) + QLatin1Char('/');
}

CWebDAVCompatibilityTest::CWebDAVCompatibilityTest(
    const QUrl &url, const QString &user, const QString &password, const QString &deviceName, int position)
    : m_HttpImpl(new CHTTPImpl())
    , m_Url(url)
    , m_Subfolder(generateSubfolder(url, user, deviceName))
    , m_Position(position)
{
    // The folder name is appended as plain text, so the closing slash is needed: "/dav" would
    // become "/dav.kavrimond/".
    const QString path = m_Url.path(QUrl::FullyDecoded);
    if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')))
        kmPrintAssert("path.isEmpty() || path.endsWith('/')", __FILE__, __LINE__, nullptr);
    // Reading decoded and writing in DecodedMode belong together: "/a%20b/" is read as "/a b/" and
    // encoded once when sent. Mixing the modes would alter names that hold a percent sign.
    m_Url.setPath(path + QStringLiteral(".kavrimond/"), QUrl::DecodedMode);
    m_HttpImpl->addAuthorization(user, password);
    initialize();
}

CWebDAVCompatibilityTest::~CWebDAVCompatibilityTest() { finalize(); }

QUrl CWebDAVCompatibilityTest::testFolderUrl() const
{
    QUrl folder(m_Url);
    folder.setPath(m_Url.path(QUrl::FullyDecoded) + m_Subfolder, QUrl::DecodedMode);
    return folder;
}

void CWebDAVCompatibilityTest::initialize()
{
    m_StateMachine.setErrorState(nullptr);
    m_Final = new QFinalState(&m_StateMachine);
    // The first cleanup stage must exist before the test stage, whose steps take it as their retry
    // target. Each offset is the number of steps in the stages before: 0, 6 and 6 + 16 = 22.
    CWebDavTestStage *cleanupBefore = makeCleanupStage(QStringLiteral("CleanupBeforeStage"), 0);
    CWebDavTestStage *test = makeTestStage(QStringLiteral("TestStage"), 6, cleanupBefore);
    CWebDavTestStage *cleanupAfter = makeCleanupStage(QStringLiteral("CleanupAfterStage"), 22);

    // A failed first cleanup ends the run without entering the other two stages, whose success
    // flags then stay false.
    cleanupBefore->connectState(test, m_Final, cleanupBefore);
    // Success and failure both lead to the second cleanup; a failure stays recorded in the test
    // stage's flag and still decides the verdict.
    test->connectState(cleanupAfter, cleanupAfter, cleanupBefore);
    cleanupAfter->connectState(m_Final, m_Final, cleanupAfter);
    m_StateMachine.setInitialState(cleanupBefore);

    bool connRes = true;
    for (CWebDavTestStage *stage : {cleanupBefore, test, cleanupAfter})
        connRes &= bool(connect(stage, &CWebDavTestStage::progress, this, &CWebDAVCompatibilityTest::testProgress));
    connRes &= bool(
        connect(&m_StateMachine, &QStateMachine::finished, this, &CWebDAVCompatibilityTest::onTestFinished));
    // start() takes effect only in the event loop, so m_isRunning follows the machine's own
    // signals and not the calls.
    connRes &= bool(connect(&m_StateMachine, &QStateMachine::started, this, &CWebDAVCompatibilityTest::onRunControl));
    connRes &= bool(connect(&m_StateMachine, &QStateMachine::stopped, this, &CWebDAVCompatibilityTest::onRunControl));
    if (!connRes)
        kmPrintAssert("connRes", __FILE__, __LINE__, nullptr);
}

// A failed step skips the rest of the cleanup. A retry targets the stage itself, which leaves and
// enters it again and so starts over at Cleanup1.
CWebDavTestStage *CWebDAVCompatibilityTest::makeCleanupStage(const QString &name, int offset)
{
    auto *stage = new CWebDavTestStage(name, offset, &m_StateMachine);
    QAbstractState *end = stage->finalState();
    const QUrl folder = testFolderUrl();
    stage->appendStep<CCleanup1Test>(QStringLiteral("Cleanup1"), m_HttpImpl, folder, end, stage);
    stage->appendStep<CCleanup2Test>(QStringLiteral("Cleanup2"), m_HttpImpl, folder, end, stage);
    stage->appendStep<CCleanup3Test>(QStringLiteral("Cleanup3"), m_HttpImpl, folder, end, stage);
    stage->appendStep<CCleanup4Test>(QStringLiteral("Cleanup4"), m_HttpImpl, folder, end, stage);
    stage->appendStep<CCleanup5Test>(QStringLiteral("Cleanup5"), m_HttpImpl, folder, end, stage);
    CWebDavTestStep *last
        = stage->appendStep<CCleanup6Test>(QStringLiteral("Cleanup6"), m_HttpImpl, folder, end, stage);
    // No later step sets these transitions; without them the stage would not reach its final state
    // after its last step.
    last->connectState(end, end, stage);
    return stage;
}

// A retry goes back to the first cleanup stage, so the tests repeat from the beginning and not
// from the step that asked.
CWebDavTestStage *CWebDAVCompatibilityTest::makeTestStage(
    const QString &name, int offset, CWebDavTestStage *cleanupBefore)
{
    auto *stage = new CWebDavTestStage(name, offset, &m_StateMachine);
    QAbstractState *end = stage->finalState();
    QUrl tested(m_Url);
    tested.setPath(CTransferPath(m_Url.path(QUrl::FullyDecoded)).parent().toString(), QUrl::DecodedMode);
    const QUrl folder = testFolderUrl();
    // The three CPre1 steps go from the outside in: the tested folder, the base folder, the folder
    // of this run.
    stage->appendStep<CPre1>(QStringLiteral("Pre1"), m_HttpImpl, tested, end, cleanupBefore);
    // The base folder's step bears the name "Pre1" as well.
    stage->appendStep<CPre1>(QStringLiteral("Pre1"), m_HttpImpl, m_Url, end, cleanupBefore);
    stage->appendStep<CPre1>(QStringLiteral("Pre2"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest1>(QStringLiteral("Test1"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest2>(QStringLiteral("Test2"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest3>(QStringLiteral("Test3"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest4>(QStringLiteral("Test4"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest5>(QStringLiteral("Test5"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest6>(QStringLiteral("Test6"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest7>(QStringLiteral("Test7"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest8>(QStringLiteral("Test8"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest9>(QStringLiteral("Test9"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest10>(QStringLiteral("Test10"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest11>(QStringLiteral("Test11"), m_HttpImpl, folder, end, cleanupBefore);
    stage->appendStep<CTest12>(QStringLiteral("Test12"), m_HttpImpl, folder, end, cleanupBefore);
    CWebDavTestStep *last
        = stage->appendStep<CTest13>(QStringLiteral("Test13"), m_HttpImpl, folder, end, cleanupBefore);
    // A passed and a failed last step both reach the final state; onFinished() tells them apart by
    // the results.
    last->connectState(end, end, cleanupBefore);
    return stage;
}

void CWebDAVCompatibilityTest::finalize() { m_StateMachine.stop(); }

int CWebDAVCompatibilityTest::getNumberOfTests() const
{
    // The search is recursive and reaches the steps of all stages: 6 + 16 + 6 = 28.
    return m_StateMachine.findChildren<CWebDavTestStep *>().size();
}

CWebDavTestStage *CWebDAVCompatibilityTest::getStage(const QString &name) const
{
    return m_StateMachine.findChild<CWebDavTestStage *>(name, Qt::FindDirectChildrenOnly);
}

QList<CWebDavTestStep::CResult> CWebDAVCompatibilityTest::getResults(const QString &stageName) const
{
    QList<CWebDavTestStep::CResult> results;
    const CWebDavTestStage *stage = getStage(stageName);
    if (!stage) {
        kmPrintAssert("stage", __FILE__, __LINE__, nullptr);
        return results;
    }
    for (const CWebDavTestStep *step : stage->getSteps())
        results.append(step->getResult());
    return results;
}

void CWebDAVCompatibilityTest::startTest()
{
    if (!m_isRunning)
        m_StateMachine.start();
}

// Stopping does not enter the final state, so onTestFinished() is not reached: no verdict is
// formed, and neither testSucceeded() nor testFailed() follows.
void CWebDAVCompatibilityTest::abortTest()
{
    m_StateMachine.stop();
    emit testAborted();
}

void CWebDAVCompatibilityTest::onRunControl() { m_isRunning = m_StateMachine.isRunning(); }

bool CWebDAVCompatibilityTest::evaluateTestResults()
{
    if (m_StateMachine.isRunning())
        kmPrintAssert("!m_StateMachine.isRunning()", __FILE__, __LINE__, nullptr);
    const CWebDavTestStage *cleanupBefore = getStage(QStringLiteral("CleanupBeforeStage"));
    const CWebDavTestStage *cleanupAfter = getStage(QStringLiteral("CleanupAfterStage"));
    const CWebDavTestStage *test = getStage(QStringLiteral("TestStage"));
    // A missing stage or step makes the verdict false but does not end the method, so the log
    // below is still written.
    bool verdict = true;
    if (!cleanupBefore) {
        kmPrintAssert("cleanupBefore", __FILE__, __LINE__, nullptr);
        verdict = false;
    }
    if (!cleanupAfter) {
        kmPrintAssert("cleanupAfter", __FILE__, __LINE__, nullptr);
        verdict = false;
    }
    if (!test) {
        kmPrintAssert("test", __FILE__, __LINE__, nullptr);
        verdict = false;
    }
    const CWebDavTestStep *steps[6] = {};
    const char *const names[6] = {"Test1", "Test2", "Test3", "Test4", "Test10", "Test11"};
    // Without the test stage the pointers stay null; the verdict is false by then, which keeps the
    // next block from using them.
    for (int i = 0; i < 6 && test; ++i) {
        steps[i] = test->getStep(QString::fromLatin1(names[i]));
        if (!steps[i]) {
            kmPrintAssert(names[i], __FILE__, __LINE__, nullptr);
            verdict = false;
        }
    }
    // Passing every step is not enough: if Test1 and Test3 both hold status 207, the verdict is
    // false although all three stages succeeded.
    if (verdict) {
        const CWebDavTestStep::CResult &test1 = steps[0]->getResult();
        const CWebDavTestStep::CResult &test2 = steps[1]->getResult();
        const CWebDavTestStep::CResult &test3 = steps[2]->getResult();
        const CWebDavTestStep::CResult &test4 = steps[3]->getResult();
        // A missing and a present folder, and a first and a repeated
        // creation, must be told apart; the size of an upload must be
        // checkable by HEAD or by a range.
        verdict = cleanupBefore->isSucceeded() && test->isSucceeded() && cleanupAfter->isSucceeded()
            && test1.m_Status != test3.m_Status && test2.m_Status != test4.m_Status
            && (steps[4]->getResult().getAttribute(QStringLiteral("VERIFICATIONWITHHEAD")).toBool()
                || steps[5]->getResult().getAttribute(QStringLiteral("PROGRESSENABLED")).toBool());
    }
    KM_LOG << "TestResult for" << m_HttpImpl->getUrl();
    if (!verdict) {
        KM_CRITICAL << "Failed!";
        KM_CRITICAL << "Server incompatible!";
    }
    for (const CWebDavTestStage *stage : {cleanupBefore, test, cleanupAfter}) {
        if (!stage)
            continue;
        for (const CWebDavTestStep *step : stage->getSteps()) {
            const CWebDavTestStep::CResult &result = step->getResult();
            // Status -1 is left out here although onFinished() counts it as a failure, so the log
            // names just the steps that were judged and did not pass.
            if (result.m_Status == -1 || result.m_Passed)
                continue;
            KM_LOG << m_Url.host(QUrl::FullyDecoded) << step->objectName();
            KM_LOG << step;
        }
    }
    return verdict;
}

void CWebDAVCompatibilityTest::onTestFinished()
{
    // Verdict and running flag are set before the signals, so receivers read the new values.
    // onRunControl() is called by hand because a machine that reaches its final state reports
    // finished() and not stopped().
    m_Verdict = evaluateTestResults();
    onRunControl();
    if (m_Verdict) {
        emit testSucceeded();
        return;
    }
    // A run that ended early has not reported all its places: after a failure in the second step
    // of the first cleanup the last value was 2. Reporting 28 completes this test's share before
    // testFailed(), whose receiver may drop the test.
    emit testProgress(getNumberOfTests(), QStringLiteral("Test Failed"));
    emit testFailed();
}
