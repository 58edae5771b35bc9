// Child program of the registration store's crash test.
//
//   registrationprobe <folder>
//     Opens the database kept in <folder>/db (CDBFixture) with the home
//     folder <folder>/home and loads the registration data, which migrates
//     the registration file of an older installation found there. Once the
//     migration has inserted its row, and before it deletes the old files,
//     it prints "BLOCKED" and waits to be killed. Exits 1 when the set-up or
//     the load fails, 0 when the load ends without reaching that point.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/TestMain.h"

static int registrationprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString home = QDir(folder).filePath(QStringLiteral("home"));
    CSAES::aes_sead_openssl(0);
    CTask::setApplicationState(CTask::AppStateRunning);
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CKernel::sSettings()->initSetting(CSetting::KAVRIMOND_HOME, true, home + QStringLiteral("/"), false, false);
    CDBFixture db(QDir(folder).filePath(QStringLiteral("db")));
    if (!db.isValid())
        return 1;
    CRegistrationData::setMigrationHookForTesting([] {
        std::printf("BLOCKED\n");
        std::fflush(stdout);
        for (;;)
            pause();
    });
    CPhrase reason;
    return CRegServer::instance()->loadRegistrationData(reason) ? 0 : 1;
}
KM_HELPER_MAIN(registrationprobeMain)
