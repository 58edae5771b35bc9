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
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include "db/CreateDatabase.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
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
    return 2;
}
KM_HELPER_MAIN(dbengineprobeMain)
