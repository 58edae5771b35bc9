#include "TestMain.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "kernel/FileContentWatch.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"

namespace {

struct TestMainRegistry
{
    std::map<std::string, KmTestMainFunction> functions;
    std::string current;
    char **programArgv = nullptr;
};

// Built on first use: registrations run during static initialisation, in no
// particular order across sources.
TestMainRegistry &testMainRegistry()
{
    static TestMainRegistry registry;
    return registry;
}

std::string testMainTopicOf(const char *sourceFile)
{
    std::string name(sourceFile);
    const std::string::size_type slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.compare(0, 4, "tst_") == 0)
        name.erase(0, 4);
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

} // namespace

bool kmRegisterTestMain(const char *sourceFile, KmTestMainFunction function)
{
    const std::string topic = testMainTopicOf(sourceFile);
    const bool added = testMainRegistry().functions.emplace(topic, function).second;
    if (!added) {
        std::fprintf(stderr, "Two test classes register the topic \"%s\"\n", topic.c_str());
        std::abort();
    }
    return added;
}

QStringList kmTestSelfArguments(const QStringList &arguments)
{
    const std::string &topic = testMainRegistry().current;
    if (topic.empty())
        return arguments;
    return QStringList(QString::fromStdString(topic)) + arguments;
}

char **kmTestProgramArgv()
{
    return testMainRegistry().programArgv;
}

namespace {

// The entry registered under `name`, made the current one; null (with the
// known names listed after `complaint`) when there is none.
KmTestMainFunction testMainSelect(const std::string &name, char **argv, const std::string &complaint)
{
    TestMainRegistry &registry = testMainRegistry();
    const auto found = registry.functions.find(name);
    if (found == registry.functions.end()) {
        std::fprintf(stderr, "%s", complaint.c_str());
        for (const auto &entry : registry.functions)
            std::fprintf(stderr, " %s", entry.first.c_str());
        std::fprintf(stderr, "\n");
        return nullptr;
    }
    registry.current = found->first;
    registry.programArgv = argv;
    return found->second;
}

} // namespace

const char *const kmTestLockWatchVariable = "KM_LOCK_WATCH";
const char *const kmTestNestedLoopsVariable = "KM_WATCH_NESTED_LOOPS";
const char *const kmTestFileContentVariable = "KM_WATCH_FILE_CONTENT";

namespace {

// Reports that reached the runner's hook, and those of them that failed a
// test function; the rest fail the program at its end.
std::atomic<int> s_TestMainLockReports {0};
std::atomic<int> s_TestMainLockReportsFailed {0};

// On the test thread.
void testMainFailLockReport(const QByteArray &message, const QByteArray &where)
{
    if (!QTest::currentTestFunction())
        return;
    s_TestMainLockReportsFailed.fetch_add(1);
    QTest::qFail(message.constData(), where.constData(), 0);
}

void testMainLockReport(const CLockWatch::CReport &report)
{
    s_TestMainLockReports.fetch_add(1);
    QByteArray message = *report.locks
        ? QByteArrayLiteral("Started a nested event loop while holding a lock. Where: ") + report.where
            + " Locks: " + report.locks + " Thread: " + getCurrentThreadName().toUtf8()
        : QByteArrayLiteral("Started a nested event loop on the main thread while it dispatches an event. "
                            "Where: ")
            + report.where;
    if (*report.stack)
        message += '\n' + QByteArray(report.stack);
    const QByteArray where(report.where);
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    if (QThread::currentThread() == application->thread()) {
        testMainFailLockReport(message, where);
        return;
    }
    // The test thread fails the function it is in when the event arrives;
    // the waits of a test process events, so that is the function that
    // waited for this thread.
    QMetaObject::invokeMethod(
        application, [message, where] { testMainFailLockReport(message, where); }, Qt::QueuedConnection);
}

// Always on the main thread, which is the test thread.
void testMainFileContentReport(const CFileContentWatch::CReport &report)
{
    s_TestMainLockReports.fetch_add(1);
    QByteArray message = (report.write ? QByteArrayLiteral("Wrote") : QByteArrayLiteral("Read"))
        + " a file's content on the main thread while it dispatches an event. Where: " + report.where
        + " File: \"" + report.path + "\" Bytes: " + QByteArray::number(report.bytes);
    if (*report.stack)
        message += '\n' + QByteArray(report.stack);
    testMainFailLockReport(message, QByteArray(report.where));
}

void testMainStartLockWatch()
{
    CLockWatch::setWatchingMainThreadLoops(qgetenv(kmTestNestedLoopsVariable) != "0");
    CFileContentWatch::setWatching(qgetenv(kmTestFileContentVariable) != "0");
    const QByteArray mode = qgetenv(kmTestLockWatchVariable);
    // Off: the agent's own behaviour (a nested main-thread loop is a
    // Warning line, nothing fails).
    if (mode == "0")
        return;
    CLockWatch::setBacktraces(mode == "backtrace");
    CLockWatch::setReportHook(&testMainLockReport);
    CFileContentWatch::setReportHook(&testMainFileContentReport);
    CLockWatch::setChecking(true);
}

// The exit code of a program whose test or helper ended with `result`.
int testMainLockWatchResult(int result)
{
    const int missed = s_TestMainLockReports.load() - s_TestMainLockReportsFailed.load();
    if (missed <= 0)
        return result;
    std::fprintf(stderr,
        "FAIL!  : %d nested event loop(s) or main-thread file reads reported outside any test "
        "function (see the \"Started a nested event loop\" and \"a file's content on the main "
        "thread\" lines)\n",
        missed);
    return result != 0 ? result : 1;
}

} // namespace

CTestApplication::CTestApplication(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
}

bool CTestApplication::notify(QObject *receiver, QEvent *event)
{
    // Also one event of the file-content watch.
    const CLockWatchDispatch dispatch;
    return QCoreApplication::notify(receiver, event);
}

int kmRunRegisteredTest(int argc, char **argv)
{
    const std::string program = argc > 0 ? argv[0] : "test";
    const KmTestMainFunction function = testMainSelect(argc >= 2 ? argv[1] : "", argv,
        "Usage: " + program + " <test> [QtTest options]\nTests:");
    if (!function)
        return 2;
    // The test sees the command line without the topic, as its own program would.
    std::vector<char *> shifted;
    shifted.reserve(argc);
    shifted.push_back(argv[0]);
    for (int i = 2; i < argc; ++i)
        shifted.push_back(argv[i]);
    shifted.push_back(nullptr);
    testMainStartLockWatch();
    return testMainLockWatchResult(function(argc - 1, shifted.data()));
}

int kmRunRegisteredHelper(int argc, char **argv)
{
    std::string name = argc > 0 ? argv[0] : "";
    const std::string::size_type slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const KmTestMainFunction function =
        testMainSelect(name, argv, "No test helper is called \"" + name + "\". Helpers:");
    if (!function)
        return 2;
    testMainStartLockWatch();
    return testMainLockWatchResult(function(argc, argv));
}
