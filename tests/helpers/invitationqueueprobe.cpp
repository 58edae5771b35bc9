// Child program for the crash test of queueing an invitation.
//
//   invitationqueueprobe <folder> prepared|committed
//     Makes a kept home in <folder> with one Space, prints "SPACE <id>" and
//     queues an invitation of "ivan" to it. "prepared": prints BLOCKED and
//     waits to be killed inside the queue's transaction, right after the
//     invitee was entered; "committed": the same once the queueing returned.
//     Exits 1 when the set-up failed, 3 when it was not blocked.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

void invitationQueueProbeBlock()
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
}

int invitationQueueProbeRun(const QString &folder, bool prepared)
{
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || fixture.isReopened())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Crash"));
    if (!space)
        return 1;
    std::printf("SPACE %u\n", space->getSpaceID());
    std::fflush(stdout);
    QSharedPointer<CInvitationMessage> message(new CInvitationMessage(space->getSpaceID(), 0));
    message->invUserName = QStringLiteral("ivan");
    message->invRegServerName = QStringLiteral("reg.example");
    message->invUserRights = CRightMap::ERightFlags(0x541);
    message->invRegisteredDevices = true;
    if (prepared)
        CRegServer::setAfterPrepareHookForTesting(&invitationQueueProbeBlock);
    if (!CKernel::sRegServer()->addInvitationJob(message, false))
        return 1;
    invitationQueueProbeBlock();
    return 3;
}

} // namespace

static int invitationqueueprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CSAES::aes_sead_openssl(0);
    CTask::setApplicationState(CTask::AppStateRunning);
    if (argc == 3 && (qstrcmp(argv[2], "prepared") == 0 || qstrcmp(argv[2], "committed") == 0))
        return invitationQueueProbeRun(QString::fromLocal8Bit(argv[1]), qstrcmp(argv[2], "prepared") == 0);
    return 2;
}
KM_HELPER_MAIN(invitationqueueprobeMain)
