// Child program of the archiver's group crash test.
//
//   archivebatchprobe <folder> <total> [<point> <n>]
//     Reopens the data folder the test made in <folder>, whose one Space
//     holds <total> files written while no agent ran, and starts the agent's
//     local parts as after login: the start scans the Space and the archiver
//     stores what it finds in groups. Prints "READY", then "DONE" and exits
//     0 once every file has an archived version. With <point>, the <n>th
//     time the version cache reaches that step
//     (CVersionCache::setCrashPointHookForTesting) it prints "BLOCKED" and
//     waits to be killed.
//
//   archivebatchprobe <folder> check
//     Reopens the data folder (the Space's version cache recovers as at any
//     start), starts no task and prints one line
//       "CHECK <files> <versions> <rows> <entries> <missing> <orphans> <twice>"
//     visible file rows; version rows; version rows with content; entries
//     in the Space's packages; rows whose entry is missing or holds other
//     bytes than their fingerprint; entries no row names; entries that more
//     than one row names.
//   Exits 1 when the set-up failed, 2 when the road did not finish.
#include <cstdio>

#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDirIterator>
#include <QHash>

#include <quazip/quazip.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "support/LocalRoadRun.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

void archiveBatchProbeSay(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

int archiveBatchProbeCount(const QString &sql, quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(sql);
    query.bindValue(0, spaceID);
    query.execute();
    return query.next() ? query.value(0).toInt() : -1;
}

int archiveBatchProbeCheck(CSpace &space)
{
    const quint32 spaceID = space.getSpaceID();
    const QSharedPointer<CVersionCache> cache = space.getArchiveCache();
    if (!cache)
        return 1;
    const int files = archiveBatchProbeCount(
        QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = ? AND (Flags & 7) = 4"), spaceID);
    const int versions = archiveBatchProbeCount(QStringLiteral("SELECT COUNT(*) FROM tbl_version WHERE SpaceID = ?"), spaceID);

    // Every entry of every package file of the Space, by resource ID.
    QHash<QString, int> named;
    int entries = 0;
    const QString folder = CArchiveManager::instance()
                               ->getVersionCacheFolder()
                               .append(CPath(QString::fromLatin1(space.getGlobalSpaceID().toUpper())))
                               .absolutePathAndName();
    QDirIterator packages(folder, QDir::Files, QDirIterator::Subdirectories);
    while (packages.hasNext()) {
        const QString path = packages.next();
        const QFileInfo info(path);
        if (info.fileName() == QLatin1String("package-log") || info.size() == 0)
            continue;
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdUnzip)) {
            archiveBatchProbeSay("CHECK unreadable package " + path.toUtf8());
            return 1;
        }
        for (const QString &name : zip.getFileNameList()) {
            named.insert(info.fileName() + QLatin1Char('/') + name, 0);
            ++entries;
        }
    }

    int rows = 0;
    int missing = 0;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE SpaceID = ?"));
    query.bindValue(0, spaceID);
    query.execute();
    while (query.next()) {
        bool ok = false;
        const CDBVersion version = CDBVersion::getEntryByGlobalID(query.value(0).toByteArray(), &ok);
        if (!ok || version.getResourceID().isEmpty())
            continue;
        ++rows;
        const QByteArray globalID = version.getGlobalID();
        const QByteArray resourceID = version.getResourceID();
        const QString key = QString::fromLatin1(resourceID.toUpper()) + QLatin1Char('/') + QString::fromLatin1(globalID);
        const auto it = named.find(key);
        if (it == named.end()) {
            ++missing;
            continue;
        }
        ++it.value();
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QByteArray digest;
        qint64 size = 0;
        if (!cache->copyOut(nullptr, &out, resourceID, globalID, digest, size) || digest != version.getFingerprint())
            ++missing;
    }
    int orphans = 0;
    int twice = 0;
    for (auto it = named.constBegin(); it != named.constEnd(); ++it) {
        orphans += it.value() == 0 ? 1 : 0;
        twice += it.value() > 1 ? 1 : 0;
    }
    archiveBatchProbeSay(QStringLiteral("CHECK %1 %2 %3 %4 %5 %6 %7")
                             .arg(files)
                             .arg(versions)
                             .arg(rows)
                             .arg(entries)
                             .arg(missing)
                             .arg(orphans)
                             .arg(twice)
                             .toLatin1());
    return 0;
}

} // namespace

static int archivebatchprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool check = QByteArray(argv[2]) == "check";
    const int total = check ? 0 : QByteArray(argv[2]).toInt();
    const QByteArray point = argc > 4 ? QByteArray(argv[3]) : QByteArray();
    const int nth = argc > 4 ? QByteArray(argv[4]).toInt() : 0;
    int reached = 0;
    if (!point.isEmpty()) {
        CVersionCache::setCrashPointHookForTesting([&](const char *name) {
            if (point == name && ++reached == nth) {
                archiveBatchProbeSay("BLOCKED");
                for (;;)
                    pause();
            }
        });
    }
    resetTaskGates();
    CFakeClock clock;
    CScopedTaskManager tasks(true);
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || !fixture.isReopened()) {
        archiveBatchProbeSay("SETUP the data folder did not open again");
        return 1;
    }
    CLocalRoadRun run(fixture, clock, tasks);
    if (check) {
        // The Spaces as a start loads them (their version caches recover),
        // and no task.
        CUserManager::instance()->initAddressBook();
        fixture.manager()->initSpaces();
    } else {
        run.start(true);
    }
    const QList<quint32> ids = fixture.manager()->getAllSpaceIDs().values();
    if (ids.size() != 1) {
        archiveBatchProbeSay("SETUP Spaces: " + QByteArray::number(ids.size()));
        return 1;
    }
    const QSharedPointer<CSpace> space = KM_GET_SPACE(fixture.manager(), ids.first(), CSpace::LK_None);
    if (check)
        return space ? archiveBatchProbeCheck(*space) : 1;
    if (!space)
        return 1;
    archiveBatchProbeSay("READY");
    const bool finished = run.settle(
        [&] {
            if (!CLocalRoadRun::drained(*space))
                return false;
            const CLocalRoadState state = CLocalRoadState::read(space->getSpaceID());
            if (state.visibleFiles.size() != total || state.delayedVersions != 0)
                return false;
            for (int archived : state.archivedVersions) {
                if (archived == 0)
                    return false;
            }
            return true;
        },
        600000);
    run.stop();
    if (!finished)
        return 2;
    archiveBatchProbeSay("DONE");
    return 0;
}
KM_HELPER_MAIN(archivebatchprobeMain)
