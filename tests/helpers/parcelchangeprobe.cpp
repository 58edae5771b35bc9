// Child program of the parcel change map's crash test.
//
//   parcelchangeprobe <folder>
//     Opens the database kept in <folder>/db (CDBFixture) with the home
//     folder <folder>/home, stores a current registration of the user
//     "crashuser" and records one pending parcel change ("CRASH-GID", an
//     insert with notify). Right after the call returned it prints
//     "REGID <registration id>" and "BLOCKED" and waits to be killed. Exits 1
//     when the set-up fails.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

static int parcelchangeprobeMain(int argc, char **argv)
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
    CKernel::sRegServer()->setParcelChange(QStringLiteral("CRASH-GID"), PA_Insert, PS_None, true);
    std::printf("REGID %u\nBLOCKED\n", id);
    std::fflush(stdout);
    for (;;)
        pause();
}
KM_HELPER_MAIN(parcelchangeprobeMain)
