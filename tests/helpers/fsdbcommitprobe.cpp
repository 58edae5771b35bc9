// Child program for the new-version commit crash test.
//
//   fsdbcommitprobe
//     Makes a Space with the file "/d/x.txt" on a fresh database below
//     $TMPDIR, prints "DB <file>", "FILE <id>" and "VERSION <id>", registers
//     the SQL function block_here(), which prints BLOCKED and then waits to be
//     killed, adds a trigger calling it when an outgoing event is queued, and
//     commits a new version of the file with a comment as the file operations
//     do. Everything before the event row is then written inside the
//     transaction the test kills the process in.
//     Exits 1 when the set-up failed, 3 when the commit returned at all.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "db/DBConnection.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

void fsdbCommitProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

} // namespace

static int fsdbcommitprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space)
        return 1;
    const quint32 device = fixture.localMember(space->getSpaceID()).deviceIDs.value(0);
    CSpaceTreeBuilder tree(fixture.db(), space->getSpaceID(), space->getSpaceRoot());
    CSpaceTreeBuilder::Options options;
    options.fileColumns = {{"CreatorID", device}};
    options.versionColumns = {{"CreatorID", device}};
    if (!device || !tree.file(QStringLiteral("/d/x.txt"), "x", options))
        return 1;
    CDBFile file = CDBFile::getEntryByID(tree.fileID(QStringLiteral("/d/x.txt")));
    CDBVersion version = CDBVersion::getEntryByID(tree.versionID(QStringLiteral("/d/x.txt")));

    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &fsdbCommitProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER fsdbCommitProbeBlock BEFORE INSERT ON tbl_eventout "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;

    std::printf("DB %s\nFILE %u\nVERSION %u\n", qPrintable(fixture.db().filePath()), file.getID(), version.getID());
    std::fflush(stdout);
    CFSDBOperations ops(space.data(), nullptr);
    ops.sendCreateFileVersionEvent(true, file, version, CDBVersion(), CDBLog(), QStringLiteral("note"), {});
    return 3;
}
KM_HELPER_MAIN(fsdbcommitprobeMain)
