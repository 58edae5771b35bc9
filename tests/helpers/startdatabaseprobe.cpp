// Child program for the database start tests.
//
//   startdatabaseprobe <home folder> [point <n> | step <n> | rebuild <table> <step>]
//     Loads the settings for <home folder> and runs the start-up controller's
//     database start on the data folder's database. With a stop given,
//     prints PAUSED when the in-place upgrade reaches that upgrade point,
//     conversion step or table-rebuild step, and waits there to be killed.
//     Prints the error text and exits 1 when the start failed, 0 otherwise.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include "app/StartUp.h"
#include "core/Task.h"
#include "db/CreateDatabase.h"
#include "db/DBStartupConversions.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/TestMain.h"

namespace {

int g_ProbeStop = -1;
QString g_ProbeTable;

void probeWrite(const char *text)
{
    const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
    Q_UNUSED(ignored)
}

[[noreturn]] void probePause()
{
    probeWrite("PAUSED\n");
    for (;;)
        QThread::sleep(1);
}

void probePointHook(CStartUp::UpgradePoint point)
{
    if (int(point) == g_ProbeStop)
        probePause();
}

void probeStepHook(int step)
{
    if (step == g_ProbeStop)
        probePause();
}

void probeRebuildHook(const QString &table, CCreateDatabase::RebuildStep step)
{
    if (table == g_ProbeTable && int(step) == g_ProbeStop)
        probePause();
}

} // namespace

static int startdatabaseprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (argc >= 4 && std::strcmp(argv[2], "point") == 0) {
        g_ProbeStop = std::atoi(argv[3]);
        CStartUp::setUpgradeHookForTesting(&probePointHook);
    } else if (argc >= 4 && std::strcmp(argv[2], "step") == 0) {
        g_ProbeStop = std::atoi(argv[3]);
        CDBStartupConversions::setStepHookForTesting(&probeStepHook);
    } else if (argc >= 5 && std::strcmp(argv[2], "rebuild") == 0) {
        g_ProbeTable = QString::fromLocal8Bit(argv[3]);
        g_ProbeStop = std::atoi(argv[4]);
        CCreateDatabase::setRebuildHookForTesting(&probeRebuildHook);
    }
    CTask::setApplicationState(CTask::AppStateRunning);
    CKernel::sSettings()->initSettings(
        {QStringLiteral("--kavrimond-home=") + QString::fromLocal8Bit(argv[1])});
    bool ok = false;
    {
        CStartUp controller;
        QString error;
        ok = controller.startDataBase(error);
        if (!ok)
            probeWrite(error.toUtf8().append('\n').constData());
        CDataBase::instance()->shutDown(true);
    }
    return ok ? 0 : 1;
}
KM_HELPER_MAIN(startdatabaseprobeMain)
