// Child program for the schema engine and database service tests.
//
//   dbengineprobe start <data folder> <recovery 0|1> [<table> <rebuild step>]
//     Runs the engine's part of a database start on <data folder>/kavrimond.sqlite
//     (temporary files in <data folder>/sqltemp), with "perform-db-recovery" set
//     when <recovery> is 1. With a table and step, prints PAUSED when the
//     rebuild of that table reaches the step, and waits there to be killed.
//     Exits 0 when the start succeeded, 1 when it failed.
//
//   dbengineprobe exit-instance
//     Creates the database service and, after the process's statics were
//     destroyed at exit, prints what CDataBase reports then.
//
//   dbengineprobe exit-with-threads <data folder>
//     Leaves the application thread's connection open with a cached
//     statement and returns from main while four other threads, each with
//     its own connection and cached statement, end during the process's
//     exit. Prints "written 5" and exits 0 when nothing failed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include "db/CreateDatabase.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBEngineTestUtil.h"
#include "support/TestMain.h"

namespace {

QString g_PauseTable;
int g_PauseStep = -1;

void writeOut(const char *text)
{
    const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
    Q_UNUSED(ignored)
}

void pauseHook(const QString &table, CCreateDatabase::RebuildStep step)
{
    if (table != g_PauseTable || int(step) != g_PauseStep)
        return;
    writeOut("PAUSED\n");
    for (;;)
        QThread::sleep(1);
}

void reportAfterExit()
{
    writeOut(CDataBase::instance() ? "instance " : "null ");
    writeOut(CDataBase::isDestroyed() ? "destroyed " : "alive ");
    writeOut(CDataBase::exists() ? "exists\n" : "gone\n");
}

int start(int argc, char **argv)
{
    if (argc != 4 && argc != 6)
        return 2;
    const QString folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    const bool recovery = std::strcmp(argv[3], "1") == 0;
    if (argc == 6) {
        g_PauseTable = QString::fromLocal8Bit(argv[4]);
        g_PauseStep = std::atoi(argv[5]);
        CCreateDatabase::setRebuildHookForTesting(&pauseHook);
    }

    const QString tempFolder = folder + QStringLiteral("/sqltemp");
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(folder + QStringLiteral("/kavrimond.sqlite"), QString(), QString(),
            QString(), CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CDBConnection::enablePreparedStatementCache(false);
    CDataBase *service = CDataBase::instance();
    service->startUp(CPath(tempFolder));
    if (recovery)
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);

    bool ok = false;
    {
        CTestCreateDatabase engine;
        ok = runEngineStart(engine);
    }
    service->shutDown(true);
    return ok ? 0 : 1;
}

// The threads of exit-with-threads: each writes one row through its own
// connection, then waits until the process is exiting and ends.
std::atomic<int> g_ExitThreadsWritten {0};
std::atomic<int> g_ExitThreadsReady {0};
std::atomic<bool> g_ExitThreadsGo {false};

bool exitThreadsWriteRow()
{
    CDBQuery insert = CDBQuery::mkPrepared(QStringLiteral("INSERT INTO t_exit (v) VALUES (?)"));
    insert.bindValue(0, 1);
    return insert.execute();
}

void exitThreadsRelease()
{
    g_ExitThreadsGo.store(true);
}

int exitWithThreads(const char *folderArg)
{
    const QString folder = QDir(QString::fromLocal8Bit(folderArg)).absolutePath();
    const QString tempFolder = folder + QStringLiteral("/sqltemp");
    if (!QDir().mkpath(tempFolder))
        return 2;
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(folder + QStringLiteral("/kavrimond.sqlite"), QString(), QString(),
            QString(), CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CDBQuery create = CDBQuery::mkQuery(QStringLiteral("CREATE TABLE t_exit (v INTEGER)"));
    if (!create.execute() || !exitThreadsWriteRow())
        return 1;
    g_ExitThreadsWritten.fetch_add(1);
    for (int i = 0; i < 4; ++i) {
        std::thread([] {
            if (exitThreadsWriteRow())
                g_ExitThreadsWritten.fetch_add(1);
            g_ExitThreadsReady.fetch_add(1);
            while (!g_ExitThreadsGo.load())
                std::this_thread::yield();
            // Ends now, while the main thread runs the process's exit: the
            // thread-exit hook closes this connection meanwhile.
        }).detach();
    }
    while (g_ExitThreadsReady.load() < 4)
        QThread::msleep(1);
    char line[32];
    std::snprintf(line, sizeof line, "written %d\n", g_ExitThreadsWritten.load());
    writeOut(line);
    // Runs first at exit, after the connection statics were made.
    std::atexit(&exitThreadsRelease);
    return 0;
}

} // namespace

static int dbengineprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "start") == 0)
        return start(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "exit-instance") == 0) {
        // Registered before the service exists, so it runs after the
        // service's global static was destroyed.
        std::atexit(&reportAfterExit);
        return CDataBase::instance() ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "exit-with-threads") == 0)
        return exitWithThreads(argv[2]);
    return 2;
}
KM_HELPER_MAIN(dbengineprobeMain)
