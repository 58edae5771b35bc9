// Child program for the crash tests of file version creation.
//
//   createversionprobe transaction
//     Makes a Space on a fresh database below $TMPDIR with the 10-byte file
//     "/new.txt" on disk, prints "DB <file>", registers the SQL function
//     block_here(), which prints BLOCKED and then waits to be killed, adds a
//     trigger calling it when an outgoing event is queued, and archives the
//     file as new. The kill then lands inside the transaction.
//   createversionprobe late
//     The same Space with the sparse file "/large.bin" of 52428800 bytes
//     (modified 2030-01-01 00:00:00 UTC), prints "DB <file>" and archives
//     it with an archive that blocks (BLOCKED) when the content is copied:
//     the kill lands after the commit and before the late import.
//   Exits 1 when the set-up failed, 3 when the archiving returned at all.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "db/DBConnection.h"
#include "db/DBInbox.h"
#include "db/DBQuery.h"
#include "fs/FSInfo.h"
#include "fs/FileInfo.h"
#include "support/ArchiveStandIn.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "support/TestMain.h"

namespace {

void createVersionProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

} // namespace

static int createversionprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool late = mode == QLatin1String("late");
    if (!late && mode != QLatin1String("transaction"))
        return 1;
    resetTaskGates();
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space)
        return 1;
    const QString name = late ? QStringLiteral("large.bin") : QStringLiteral("new.txt");
    const CPath path = space->getSpaceRoot().append(CPath(name));
    {
        QFile out(path.absolutePathAndName());
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        if (late ? !out.resize(CFSDBOperations::s_LateImportSize) : out.write("0123456789") != 10)
            return 1;
    }
    if (late && !CFSInfo(path).setTimeStamps(QDateTime(), CSpaceTreeBuilder::defaultModified(), QDateTime()))
        return 1;

    CArchiveStandIn archive;
    if (late) {
        archive.setMode(CArchiveStandIn::Block);
    } else {
        CDBConnection *connection = CDBConnection::aquire();
        if (!connection || !(connection->isOpen() || connection->openConnection()))
            return 1;
        sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
        if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &createVersionProbeBlock, nullptr,
                nullptr)
            != SQLITE_OK)
            return 1;
        if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER createVersionProbeBlock BEFORE INSERT ON tbl_eventout "
                                              "BEGIN SELECT block_here(); END"))
                 .execute())
            return 1;
    }

    std::printf("DB %s\n", qPrintable(fixture.db().filePath()));
    std::fflush(stdout);
    CProbeSpaceTask task(CTask::TaskArchiver, space->getSpaceID(), QStringLiteral("CVersionProbe"));
    task.setRunnable(true);
    CFSDBOperations ops(space.data(), &task);
    CFileInfo info(path, false);
    const CFileRecord record(info, space->getSpaceRoot(), space->getVolumeInfo().data());
    CDBFile file;
    CDBVersion version;
    if (!ops.fileFromFS(record, file, version))
        return 1;
    CDBInbox inbox;
    bool delayed = false;
    ops.createFileVersion(file, version, inbox, delayed, QString(), QString());
    return 3;
}
KM_HELPER_MAIN(createversionprobeMain)
