// Child program for the crash test of restoring a version.
//
//   restoreprobe
//     Makes a Space of its own (a temporary home with data and Space
//     folders), a 20 MiB file imported into the version cache and removed
//     from disk, prints "READY <home> <folder of the file> <MD5 hex>", then
//     restores the version into the Space folder and prints "DONE". It then
//     waits to be killed, so that the parent can look at what is left
//     (the parent removes the home afterwards).
#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QThread>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

static int restoreprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space)
        return 1;
    CSpaceTreeBuilder tree(fixture.db(), space->getSpaceID(), space->getSpaceRoot());
    QByteArray content(20 * 1024 * 1024, '\0');
    for (int i = 0; i < content.size(); i += 4096)
        content[i] = char(i / 4096);
    if (tree.file(QStringLiteral("/a/big.bin"), content) == 0)
        return 1;
    CProbeSpaceTask task(CTask::TaskSynchronizer, space->getSpaceID(), QStringLiteral("CRestoreProbe"));
    task.setRunnable(true);
    CFSDBOperations ops(space.data(), &task);
    CDBFile file = CDBFile::getEntryByID(tree.fileID(QStringLiteral("/a/big.bin")));
    CDBVersion version = CDBVersion::getEntryByID(tree.versionID(QStringLiteral("/a/big.bin")));
    const CPath disk = tree.diskPath(QStringLiteral("/a/big.bin"));
    if (!ops.importBlob(file, version, disk) || !version.commitDB(CDBVersion::CommitAuto)
        || !QFile::remove(disk.absolutePathAndName()))
        return 1;

    const QByteArray ready = "READY " + QFile::encodeName(fixture.homePath().absolutePathAndName(false, false)) + ' '
        + QFile::encodeName(disk.parent().absolutePathAndName(false, false)) + ' '
        + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex() + '\n';
    std::fwrite(ready.constData(), 1, size_t(ready.size()), stdout);
    std::fflush(stdout);
    const bool restored = ops.restoreFileVersionInFS(file, version);
    std::fprintf(stdout, "DONE %d\n", restored ? 1 : 0);
    std::fflush(stdout);
    for (;;)
        QThread::sleep(1);
}
KM_HELPER_MAIN(restoreprobeMain)
