// Child program of the local road's crash test.
//
//   localroadprobe <folder> <total>
//     Reopens the data folder the test made in <folder> (home, data and
//     Spaces folders and the database) and starts the agent's local parts
//     as after login: task threads, address book, Spaces, watcher thread and
//     the Space tasks. Prints "READY", then creates those of the files
//     /d<n % 10>/f<nnnn>.txt (n < total) of the one Space that do not exist
//     yet, 20 at a time: each is written in <folder>/staging and moved into
//     the Space complete, so that a kill never leaves half a file in the
//     Space. After each group the program's own clock moves on while the
//     task threads have nothing due, until the road has worked the group
//     off. Prints "DONE" and exits 0 once every file exists and is archived;
//     the test kills it (SIGKILL) at random moments before that.
//
//   localroadprobe <folder> 0 hold
//     Starts as above, prints "READY" and then only waits to be killed.
//   localroadprobe <folder> 0 stop
//     Starts as above, prints "READY", lets the road settle, stops as the
//     agent does when it quits, prints "DONE" and exits 0.
//   Exits 1 when the set-up failed, 2 when the road did not finish.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "support/LocalRoadRun.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const int kLocalRoadProbeGroup = 20;

void localRoadProbeSay(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

static int localroadprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int total = QByteArray(argv[2]).toInt();
    resetTaskGates();
    CFakeClock clock;
    CScopedTaskManager tasks(true);
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || !fixture.isReopened())
        return 1;
    CLocalRoadRun run(fixture, clock, tasks);
    run.start(true);
    const QList<quint32> ids = fixture.manager()->getAllSpaceIDs().values();
    if (ids.size() != 1)
        return 1;
    const QSharedPointer<CSpace> space = KM_GET_SPACE(fixture.manager(), ids.first(), CSpace::LK_None);
    if (!space || !run.waitForWatch(space->getSpaceID()))
        return 1;
    const QString root = space->getSpaceRoot().absolutePathAndName();
    const QDir staging(QDir(folder).filePath(QStringLiteral("staging")));
    if (!staging.mkpath(QStringLiteral(".")))
        return 1;
    localRoadProbeSay("READY");
    const QByteArray mode = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    if (mode == "hold") {
        for (;;)
            pause();
    }
    if (mode == "stop") {
        const bool settled = run.settle([&] { return CLocalRoadRun::drained(*space); }, 300000);
        run.stop();
        if (!settled)
            return 2;
        localRoadProbeSay("DONE");
        return 0;
    }

    int written = 0;
    for (int n = 0; n < total; ++n) {
        const QString relative = QStringLiteral("/d%1/f%2.txt").arg(n % 10).arg(n, 4, 10, QLatin1Char('0'));
        const QString target = root + relative;
        if (QFile::exists(target))
            continue;
        if (!QDir().mkpath(QFileInfo(target).path()))
            return 1;
        const QString draft = staging.filePath(QStringLiteral("f%1.txt").arg(n));
        QFile::remove(draft);
        QFile file(draft);
        const QByteArray content = QByteArray("file ") + QByteArray::number(n) + '\n';
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return 1;
        file.close();
        if (!QFile::rename(draft, target))
            return 1;
        if (++written % kLocalRoadProbeGroup == 0)
            run.settle([&] { return CLocalRoadRun::drained(*space); }, 30000);
    }
    const bool finished = run.settle(
        [&] {
            if (!CLocalRoadRun::drained(*space))
                return false;
            const CLocalRoadState state = CLocalRoadState::read(space->getSpaceID());
            return state.visibleFiles.size() == total && state.delayedVersions == 0;
        },
        600000);
    run.stop();
    if (!finished)
        return 2;
    localRoadProbeSay("DONE");
    return 0;
}
KM_HELPER_MAIN(localroadprobeMain)
