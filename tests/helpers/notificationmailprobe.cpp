// Child program of the notification e-mail crash test.
//
//   notificationmailprobe <folder>
//     Reopens the Space fixture kept in <folder> (database, registration
//     with its server list and keys, address book), runs the send-message
//     task once and, after the groups of the first queued row were sent and
//     before that row is updated or deleted, prints "ROW <row id>" and
//     "BLOCKED" and waits to be killed. Exits 1 when the set-up fails, 2
//     when the run ends without reaching that point.
#include <cstdio>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/SendMessageTask.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

static int notificationmailprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 1;
    CSAES::aes_sead_openssl(0);
    CTask::setApplicationState(CTask::AppStateRunning);
    HVPG::applicationPass = HVPG::applicationPassPhrase();
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CSpaceFixture fixture(QString::fromLocal8Bit(argv[1]));
    if (!fixture.isValid() || !fixture.isReopened() || fixture.registrationID() == 0)
        return 1;
    CKernel::sUserManager()->initAddressBook();
    std::unique_ptr<CSendMessageTask, CTaskDeleter> task(new CSendMessageTask(CKernel::sRegServer()));
    task->setBeforeRowUpdateHookForTesting([](unsigned int rowID) {
        std::printf("ROW %u\nBLOCKED\n", rowID);
        std::fflush(stdout);
        for (;;)
            pause();
    });
    task->performTask();
    return 2;
}
KM_HELPER_MAIN(notificationmailprobeMain)
