// Child program for the interrupted data-folder move.
//
//   appdatamoveprobe <old data folder> <new folder> <file name>
//     Moves the data folder <old> to <new> on a fixture database; once
//     <new>/<file name> exists (that item has been copied), the next progress
//     report prints BLOCKED and the program waits to be killed, in the
//     middle of the copy. Exits 1 when the set-up failed, 3 when the move
//     returned.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include "core/AppDataManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

class CAppDataMoveProbeManager : public CAppDataManager
{
};

} // namespace

static int appdatamoveprobeMain(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() != 4)
        return 1;
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    CSettings *settings = CKernel::sSettings();
    settings->initSetting(CSetting::DATA_PATH, true, args.at(1), false, false);
    if (!settings->setSetting(CSetting::NEW_DATA_PATH, args.at(2)))
        return 1;
    const QString blockAfter = args.at(2) + QLatin1Char('/') + args.at(3);

    CAppDataMoveProbeManager manager;
    QObject::connect(&manager, &CAppDataManager::moveProgress, [&blockAfter](int, int) {
        if (!QFileInfo::exists(blockAfter))
            return;
        const char text[] = "BLOCKED\n";
        const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
        Q_UNUSED(ignored)
        for (;;)
            QThread::sleep(1);
    });
    manager.moveDataDirectoryToNewDataDirectory();
    return 3;
}
KM_HELPER_MAIN(appdatamoveprobeMain)
