// Child program of the invitation store's crash test.
//
//   invitationprobe <folder>
//     Opens the database kept in <folder>/db (CDBFixture) with the home
//     folder <folder>/home, stores a current registration of the user
//     "crashuser" and stores the invitation that server message 7 carried
//     (CRegServer::addInvitation) as the poller does before it deletes the
//     message on the server. Right after that it prints "REGID <id>",
//     "INVID <id>" and "BLOCKED" and waits to be killed: the message is
//     never deleted. Exits 1 when the set-up or the store fails.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/InvitationTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

static int invitationprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString home = QDir(folder).filePath(QStringLiteral("home"));
    if (!QDir().mkpath(home))
        return 1;
    CSAES::aes_sead_openssl(0);
    CTask::setApplicationState(CTask::AppStateRunning);
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CKernel::sSettings()->initSetting(CSetting::KAVRIMOND_HOME, true, home + QStringLiteral("/"), false, false);
    CDBFixture db(QDir(folder).filePath(QStringLiteral("db")));
    if (!db.isValid())
        return 1;
    const unsigned int id = LoginTestUtil::storeCurrentRegistration(QStringLiteral("crashuser"));
    if (id == 0)
        return 1;
    QSharedPointer<CInvitation> invitation = InvitationTestUtil::invitation(
        QStringLiteral("dav://127.0.0.1:1/crash-space"), QString::fromLatin1(QByteArray(32, 'c').toBase64()),
        QStringLiteral("1345"),
        {{QStringLiteral("GlobalSpaceID"), QStringLiteral("CRASH-SPACE")},
            {QStringLiteral("RegServerName"), QStringLiteral("Alpha")}});
    if (!invitation)
        return 1;
    invitation->setServerMessageID(7);
    bool isNew = false;
    if (!CKernel::sRegServer()->addInvitation(invitation, isNew) || !isNew)
        return 1;
    std::printf("REGID %u\nINVID %u\nBLOCKED\n", id, invitation->getID());
    std::fflush(stdout);
    for (;;)
        pause();
}
KM_HELPER_MAIN(invitationprobeMain)
