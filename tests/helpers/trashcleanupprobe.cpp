// Child program for the trash clean-up crash test.
//
//   trashcleanupprobe
//     Makes a Space with 8001 trashed files of one version each on a fresh
//     database below $TMPDIR, prints "DB <file>", registers the SQL function
//     block_here(), which prints BLOCKED and then waits to be killed, adds a
//     trigger calling it when the 4001st log entry is written (inside the
//     second batch), and runs an automatic clean-up of the trash.
//     Exits 1 when the set-up failed, 3 when the clean-up returned at all.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

void trashCleanupProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

} // namespace

static int trashcleanupprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space)
        return 1;
    {
        CDBTransactionGuard guard;
        if (!guard.begin())
            return 1;
        for (int i = 0; i < 8001; ++i) {
            const quint32 fileID = fixture.db().addFile(space->getSpaceID(), "/", QStringLiteral("f%1").arg(i),
                {{"Flags", 6u}, {"TrashTime", 1893456000000.0}, {"TrasherID", 1u},
                    {"GlobalID", QByteArray("probe-file-") + QByteArray::number(i)}});
            if (!fileID || !fixture.db().addVersion(space->getSpaceID(), fileID, 1u))
                return 1;
        }
        if (!guard.commit())
            return 1;
    }

    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &trashCleanupProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER trashCleanupProbeBlock BEFORE INSERT ON tbl_log "
                                          "WHEN (SELECT COUNT(*) FROM tbl_log) >= 4000 "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;

    std::printf("DB %s\n", qPrintable(fixture.db().filePath()));
    std::fflush(stdout);
    CProbeSpaceTask task(CTask::TaskSynchronizer, space->getSpaceID(), QStringLiteral("CSyncProbe"));
    task.setRunnable(true);
    CFSDBOperations ops(space.data(), &task);
    bool worked = false;
    ops.deleteFromTrash(QDateTime::fromMSecsSinceEpoch(1907668800000, Qt::UTC), QString(), worked);
    return 3;
}
KM_HELPER_MAIN(trashcleanupprobeMain)
