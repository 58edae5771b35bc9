// Child program of the wipe-out's crash test.
//
//   wipeoutprobe <folder>
//     Settings below <folder>, and real Spaces "First" and "Second" on a
//     database kept in <folder>/device (CSpaceFixture), each with a file in
//     its folder and in its incoming transfer folder. The device is marked
//     wiped out and the wipe-out task runs its first pass (the registration's
//     rows cleared, both Spaces in P_WIPEING_OUT, no folder removed yet).
//     Then it prints "REGID <id>", "ROOTS <root>,<root>" and "BLOCKED" and
//     waits to be killed. Exits 1 when a step fails.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/WipeOutTask.h"
#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

static bool wipeOutProbeWrite(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("held", 4) == 4;
}

static int wipeoutprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    CSAES::aes_sead_openssl(0);
    CTask::setApplicationState(CTask::AppStateRunning);
    if (LoginTestUtil::initSettingsIn(folder).isEmpty())
        return 1;
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    CSpaceFixture spaces(QDir(folder).filePath(QStringLiteral("device")));
    if (!spaces.isValid())
        return 1;
    CScopedTaskManager tasks;
    tasks->resetQueues();
    resetTaskGates();

    QStringList roots;
    QList<QSharedPointer<CSpace>> made;
    for (const QString &name : {QStringLiteral("First"), QStringLiteral("Second")}) {
        const QSharedPointer<CSpace> space = spaces.addSpace(name);
        if (!space)
            return 1;
        const QString root = space->getSpaceRoot().absolutePathAndName();
        if (!wipeOutProbeWrite(root + QStringLiteral("/file.bin"))
            || !wipeOutProbeWrite(CKernel::sSettings()->getLocalTransferInFolder(space->getSpaceID()).absolutePathAndName()
                + QStringLiteral("/part.bin")))
            return 1;
        roots << root;
        made << space;
    }

    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer->setAndSaveDeviceWipedOut(true))
        return 1;
    CWipeOutTask *task = regServer->wipeOutTask();
    task->prepareTask();
    {
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        task->performTask();
        task->exitPerform();
    }
    for (const QSharedPointer<CSpace> &space : qAsConst(made)) {
        if (space->getPhase() != CSpace::P_WIPEING_OUT)
            return 1;
    }
    if (!task->getRegIDs().contains(spaces.registrationID()))
        return 1;
    std::printf("REGID %u\nROOTS %s\nBLOCKED\n", spaces.registrationID(),
        roots.join(QLatin1Char(',')).toUtf8().constData());
    std::fflush(stdout);
    for (;;)
        pause();
}
KM_HELPER_MAIN(wipeoutprobeMain)
