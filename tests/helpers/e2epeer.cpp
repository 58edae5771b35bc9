// Child program of the two-agent tests: one agent's engine on a home of its
// own, sharing one Space of the Host Server double with another peer.
//
//   e2epeer <folder> <user> <device> <other user> <other device> <Space URL> <block size|-> <pin>
//     Installs a development-signed DISTRIBUTOR file that pins the Host
//     Server's hosting key (<pin>: "<key ID>=<SHA-256 hex>") and reads the
//     settings anew with a home below <folder>.
//     Makes (or, when <folder> holds one from an earlier run, reopens) a
//     data folder below <folder>: registration of <user>, the Space "Shared"
//     at <Space URL> with its fixed global ID and key, the local member with
//     device <device>, and <other user> with device <other device>, both
//     active with every right. Sets "block-size-v3" unless "-". Then starts
//     the engine through the start-up controller's post-login start (task
//     threads, address book, Spaces, transfer manager, the Space's tasks),
//     with the Spaces log poll shortened to 1 s (2 s back-off).
//     Prints "DB <database file>", then "READY <Space folder>" once the
//     watcher watches the Space folder, then "IDLE" each time the Space has nothing left on its
//     roads (no file change waiting, no outgoing or incoming event, no
//     upload, no download), "BUSY" when work came back, and
//     "FILE <Space path> <md5>" ("-" for the md5 of a removed file) when a
//     file was written into or removed from the Space folder. Stops on SIGTERM as
//     the agent does and exits 0.
//   Exits 1 to 9 when the set-up failed (the code tells the step).
#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QVariant>

#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "cryptography/HVPG.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/CrashHandler.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/LocalRoadRun.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/NetworkSettings.h"

namespace {

const char *const kE2ePeerSpaceName = "Shared";
// The Space's member address entries name this registration server on
// every peer, as the fixture's own local user does.
const char *const kE2ePeerRegServer = "fixture-regserver";
// The depot both peers' Space lives on, as a Space made or joined on a Host
// Server records it.
const char *const kE2ePeerDepot = "E2EDEPOT000000000000000000000001";
// A whole agent polls once a minute; a test waits seconds.
const qint64 kE2ePeerPollMs = 1000;
const qint64 kE2ePeerBackoffMs = 2000;
const int kE2ePeerIdleCheckMs = 200;

void e2ePeerSay(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// The rows of a new data folder; 0 when one could not be written.
quint32 e2ePeerSeed(CSpaceFixture &fixture, const QStringList &args)
{
    CSpaceFixture::SpaceOptions options;
    options.name = QLatin1String(kE2ePeerSpaceName);
    options.url = args.at(6);
    options.localDeviceGlobalID = args.at(3);
    options.hostServerVersion = QStringLiteral("3.7.5");
    options.columns.insert(QStringLiteral("DepotGlobalID"), QLatin1String(kE2ePeerDepot));
    // Joined to be kept on the device: every current version lands in the
    // Space folder.
    options.flags = CSpace::SF_OfflineAvailable;
    const quint32 spaceID = fixture.addSpaceRow(options);
    if (spaceID == 0)
        return 0;
    CSpaceFixture::MemberOptions other;
    other.userName = args.at(4);
    other.regServerName = QLatin1String(kE2ePeerRegServer);
    other.rights = options.localRights;
    CSpaceFixture::DeviceOptions device;
    device.globalID = args.at(5);
    device.regServerDeviceID = 1;
    device.name = QStringLiteral("peer-device");
    other.devices << device;
    return fixture.addMember(spaceID, other).userID != 0 ? spaceID : 0;
}

} // namespace

static int e2epeerMain(int argc, char **argv)
{
    CStartUp::tuneMemoryAllocator();
    CCrashHandler::installProcessHandler();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 9)
        return 1;
    CCrashHandler::attachToEventLoop();
    resetTaskGates();
    CTask::setTasksMayStart(false);
    CScopedTaskManager tasks(true);
    const QString settingsRoot = QDir(args.at(1)).filePath(QStringLiteral("settings"));
    if (LoginTestUtil::initSettingsIn(settingsRoot).isEmpty()
        || !installDistributorWithDevKey("code=e2e\nserver-key-pins=" + args.at(8).toUtf8() + "\n", settingsRoot))
        return 1;
    CSpaceFixture fixture(args.at(1), args.at(2));
    if (!fixture.isValid())
        return 2;
    // The agent always runs as the daemon: no desktop notifications, whose
    // cache would otherwise keep every file's log entry of the day.
    CKernel::sSettings()->setIsDaemon();
    if (args.at(7) != QLatin1String("-")
        && !CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, args.at(7)))
        return 3;
    if (!fixture.isReopened() && e2ePeerSeed(fixture, args) == 0)
        return 4;
    // The device key a login leaves in the key store: the statistics
    // request of the Host Server carries its public blocks.
    HVPG::applicationPass = HVPG::applicationPassPhrase();
    QString publicKey;
    QString publicKey2;
    if (!CRegRequestFixture::makeKey(
            QStringLiteral("1::") + CRegServer::instance()->getRegServerName(), publicKey, publicKey2))
        return 9;
    fixture.manager()->getMultiGetLogTask()->setIntervalsForTesting(kE2ePeerPollMs, kE2ePeerBackoffMs);

    // The end of the agent's boot, which this program stands in for.
    CNetworkSettings::instance()->reinit();
    CNetworkState::instance();
    LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
    CStartUp controller;
    // The fixture opened the database, as the boot would have.
    if (!controller.adoptRunningDataBaseForTesting())
        return 5;
    controller.enableBackgroundTasks();
    if (!controller.isRegistrationBooted())
        return 5;
    const QList<quint32> ids = fixture.manager()->getAllSpaceIDs().values();
    if (ids.size() != 1)
        return 6;
    const QSharedPointer<CSpace> space = KM_GET_SPACE(fixture.manager(), ids.first(), CSpace::LK_None);
    if (!space)
        return 7;
    const QString root = space->getSpaceRoot().absolutePathAndName();
    if (!localRoadWaitForWatch(root, 60000))
        return 8;
    e2ePeerSay("DB " + fixture.db().filePath().toUtf8());
    e2ePeerSay("READY " + root.toUtf8());

    // One line per file of the Space written to or removed from its folder.
    const quint32 spaceID = space->getSpaceID();
    const auto fileLine = [spaceID](const CDBFile &file, const CPath &path, bool written) {
        if (file.getSpaceID() != spaceID)
            return;
        QByteArray md5 = "-";
        if (written) {
            QFile content(path.absolutePathAndName());
            QCryptographicHash hash(QCryptographicHash::Md5);
            if (content.open(QIODevice::ReadOnly) && hash.addData(&content))
                md5 = hash.result().toHex();
        }
        e2ePeerSay("FILE " + (file.getPath() + file.getName()).toUtf8() + ' ' + md5);
    };
    QObject::connect(CSwitchBoard::instance(), &CSwitchBoard::fileUnpurged, &app,
        [fileLine](const CDBFile &file, const CPath &path) { fileLine(file, path, true); });
    QObject::connect(CSwitchBoard::instance(), &CSwitchBoard::filePurged, &app,
        [fileLine](const CDBFile &file, const CPath &path) { fileLine(file, path, false); });

    bool idle = false;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const bool now = CLocalRoadRun::idle(*space);
        if (now != idle)
            e2ePeerSay(now ? "IDLE" : "BUSY");
        idle = now;
    });
    check.start(kE2ePeerIdleCheckMs);
    const int status = QCoreApplication::exec();
    check.stop();
    controller.stopApplication();
    // A task thread still running (a slow pass of the archiver) would meet
    // the destructors below.
    if (controller.stoppedWithTaskThreadsRunning())
        CStartUp::endProcessNow(status);
    return status;
}
KM_HELPER_MAIN(e2epeerMain)
