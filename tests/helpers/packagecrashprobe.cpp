// Child program of the version archive's crash test.
//
//   packagecrashprobe <folder> <space ID> <seed> <count> [<point> <n>]
//     Reopens the data folder the test made in <folder> and loads the Space,
//     which recovers its version cache as a start of the agent does. Prints
//     "STATE ready", then stores versions n = <journaled>, ..., <count> - 1
//     with copyIn: small and large sources of random bytes drawn from
//     <seed> and n. After each store that succeeded it appends
//     "<resource ID> <entry name> <MD5 hex>" to <folder>/journal and puts
//     the journal on disk. Prints "STATE done" and exits 0 at the end;
//     exits 3 when a store fails, 1 when the set-up failed.
//     With <point>, the <n>th time the version cache reaches that step
//     (CVersionCache::setCrashPointHookForTesting) it prints "BLOCKED" and
//     waits to be killed.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

void packageCrashProbeSay(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int packageCrashProbeJournaled(const QString &journal)
{
    QFile file(journal);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int lines = 0;
    while (!file.atEnd()) {
        if (file.readLine().endsWith('\n'))
            ++lines;
    }
    return lines;
}

} // namespace

static int packagecrashprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 5)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const quint32 spaceID = QByteArray(argv[2]).toUInt();
    const quint32 seed = QByteArray(argv[3]).toUInt();
    const int count = QByteArray(argv[4]).toInt();
    const QByteArray point = argc > 6 ? QByteArray(argv[5]) : QByteArray();
    const int nth = argc > 6 ? QByteArray(argv[6]).toInt() : 0;
    int reached = 0;
    if (!point.isEmpty()) {
        CVersionCache::setCrashPointHookForTesting([&](const char *name) {
            if (point == name && ++reached == nth) {
                packageCrashProbeSay("BLOCKED");
                for (;;)
                    pause();
            }
        });
    }
    resetTaskGates();
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || !fixture.isReopened())
        return 1;
    const QSharedPointer<CSpace> space = KM_GET_SPACE(fixture.manager(), spaceID, CSpace::LK_None);
    if (!space || !space->getArchiveCache())
        return 1;
    const QSharedPointer<CVersionCache> cache = space->getArchiveCache();
    const QString journalPath = QDir(folder).filePath(QStringLiteral("journal"));
    const QString sourcePath = QDir(folder).filePath(QStringLiteral("source.bin"));
    packageCrashProbeSay("STATE ready");

    QFile journal(journalPath);
    if (!journal.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    for (int n = packageCrashProbeJournaled(journalPath); n < count; ++n) {
        QRandomGenerator random(seed ^ (quint32(n) * 2654435761u));
        // One in six is large: packages end every few versions.
        const int size = random.bounded(6) == 0 ? random.bounded(256 * 1024, 1536 * 1024) : random.bounded(1, 64 * 1024);
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char(random.generate());
        QFile source(sourcePath);
        if (!source.open(QIODevice::WriteOnly | QIODevice::Truncate) || source.write(bytes) != size)
            return 1;
        source.close();
        const QByteArray name = "v" + QByteArray::number(seed) + "-" + QByteArray::number(n);
        QByteArray resourceID;
        QByteArray digest;
        if (!cache->copyIn(nullptr, CArchiveManager::instance(), CPath(sourcePath), name, resourceID, digest, false))
            return 3;
        if (digest != QCryptographicHash::hash(bytes, QCryptographicHash::Md5))
            return 3;
        const QByteArray line = resourceID + ' ' + name + ' ' + digest.toHex() + '\n';
        if (journal.write(line) != line.size() || !journal.flush() || ::fsync(journal.handle()) != 0)
            return 1;
    }
    packageCrashProbeSay("STATE done");
    return 0;
}
KM_HELPER_MAIN(packagecrashprobeMain)
