// Child program for the crash test of restoring a Space.
//
//   restorespaceprobe block
//     Makes a fresh database below $TMPDIR with one archived Space, prints
//     "DB <file>", "SPACE <ID>" and "ROW <phase|mode|flags|root|previous
//     root>" of its row, registers the SQL function block_here(), which
//     prints BLOCKED and then waits to be killed, adds a trigger calling it
//     when the Space's folder column is written, and restores the Space into
//     another folder: the new phase is then written inside the transaction
//     the test kills the process in. Exits 1 when the set-up failed, 3 when
//     the restore returned.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

void restoreSpaceProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

int restoreSpaceProbeBlockRun()
{
    CFakeClock clock;
    CScopedTaskManager tasks;
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    CSpaceFixture::SpaceOptions options;
    options.name = QStringLiteral("Archived");
    options.phase = CSpace::P_ARCHIVED;
    options.mode = CSpace::M_Archived;
    options.flags = CSpace::SpaceFlags(0x2);
    const QSharedPointer<CSpace> space = fixture.addSpace(options);
    if (!space)
        return 1;

    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &restoreSpaceProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER restoreSpaceProbeBlock BEFORE UPDATE OF SpaceRoot ON "
                                          "tbl_space BEGIN SELECT block_here(); END"))
             .execute())
        return 1;
    CDBQuery row = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Phase || '|' || Mode || '|' || Flags || '|' || SpaceRoot || '|' || "
                       "IFNULL(PreviousSpaceRoot, '') FROM tbl_space WHERE ID = ?"));
    row.bindValue(0, QVariant(space->getSpaceID()));
    if (!row.execute() || !row.next())
        return 1;
    std::printf("DB %s\nSPACE %u\nROW %s\n", qPrintable(fixture.db().filePath()), space->getSpaceID(),
        qPrintable(row.value(0).toString()));
    std::fflush(stdout);
    row = CDBQuery();

    // Beside the home, whose folders are the agent's own.
    QTemporaryDir elsewhere;
    if (!elsewhere.isValid())
        return 1;
    QString errorText;
    fixture.manager()->restoreSpace(space->getSpaceID(), QString(), CPath(elsewhere.path()), CPath(), COptional<bool>(),
        COptional<bool>(), false, 0, false, errorText);
    return 3;
}

} // namespace

static int restorespaceprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CKernel::sSettings()->setSyncToFileSystemSupported(true);
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    if (argc == 2 && qstrcmp(argv[1], "block") == 0)
        return restoreSpaceProbeBlockRun();
    return 2;
}
KM_HELPER_MAIN(restorespaceprobeMain)
