#pragma once

#include <QCoreApplication>
#include <QStringList>
#include <QtTest>

// The test sources of one area (tests/<area>/) are built into one program,
// which runs the test class its first argument names: "test_db query -v2"
// runs tests/db/tst_query.cpp with "-v2". Each source registers its entry
// under its file's topic with KM_TEST_MAIN (the QTEST_MAIN of such a
// program) or, when it needs its own start-up, KM_TEST_MAIN_FUNCTION.

using KmTestMainFunction = int (*)(int argc, char **argv);

// Registers `function` under the topic of `sourceFile` ("tst_<topic>.cpp").
bool kmRegisterTestMain(const char *sourceFile, KmTestMainFunction function);

// The arguments that start this program again for the same test class,
// followed by `arguments` (e.g. one test function a child process runs).
QStringList kmTestSelfArguments(const QStringList &arguments = QStringList());

// The command line as the program was started (the topic included), for a
// test that executes itself again; null outside an area program.
char **kmTestProgramArgv();

// Called by the area program's main().
int kmRunRegisteredTest(int argc, char **argv);

// Every test program and helper runs with CLockWatch checking on, switched
// on here before the test starts. A report fails the test function it
// happened in (a "FAIL!" line naming it, also for a report from another
// thread, delivered while the function runs); a report outside any test
// function fails the program at its end. A helper whose report finds no
// test function turns its exit code 0 into 1.
// KM_LOCK_WATCH=0 leaves the watch as the agent has it (off);
// KM_LOCK_WATCH=backtrace adds the call path of the loop to every report.
extern const char *const kmTestLockWatchVariable;
// Nested loops on the main thread are reported as well
// (CLockWatch::setWatchingMainThreadLoops): a loop started while the main
// thread dispatches an event, e.g. an API handler that waits for a server,
// or engine code that a test runs from a timer, a queued call or a signal
// while QSignalSpy::wait or QTest::qWait runs. A test function's body that
// calls the engine's synchronous code itself is not nested. "0" switches
// this check off.
extern const char *const kmTestNestedLoopsVariable;
// A bulk read (or write) of one file's content on the main thread while it
// dispatches an event (CFileContentWatch, kernel/FileContentWatch.h) fails
// the test function as a nested loop does; reads at a test function's top
// level, or on other threads, are not counted. "0" switches this check off.
extern const char *const kmTestFileContentVariable;

// The application object of KM_TEST_MAIN: every event it delivers raises the
// thread's dispatch depth (CLockWatchDispatch), so a loop started by a timer,
// a queued call or a handler that QTest::qWait's processEvents runs is seen
// as nested, although processEvents raises no loop level.
class CTestApplication : public QCoreApplication
{
public:
    CTestApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// The child programs the tests start (tests/helpers/<name>.cpp) are one
// program too, reached through a link per name: it runs the entry that
// KM_HELPER_MAIN registered under the name it was started as.
int kmRunRegisteredHelper(int argc, char **argv);

#define KM_TEST_MAIN(TestObject)                                                    \
    static int kmTestMain_##TestObject(int argc, char *argv[])                      \
    {                                                                               \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();          \
        CTestApplication app(argc, argv);                                           \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                    \
        TestObject tc;                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                  \
        return QTest::qExec(&tc, argc, argv);                                       \
    }                                                                               \
    static const bool kmTestRegistered_##TestObject =                               \
        kmRegisterTestMain(__FILE__, &kmTestMain_##TestObject);

// For a source with a start-up of its own: `function` takes the place of main().
#define KM_TEST_MAIN_FUNCTION(function)                                             \
    static const bool kmTestRegistered_##function = kmRegisterTestMain(__FILE__, &function);

// The main() of a child program in tests/helpers, registered under its file's name.
#define KM_HELPER_MAIN(function) KM_TEST_MAIN_FUNCTION(function)
