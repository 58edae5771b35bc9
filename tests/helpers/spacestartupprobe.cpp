// Child program for the event-table reset crash test.
//
//   spacestartupprobe
//     Makes a Space with three delayed events (original IDs 11, 12, 13) and
//     one incoming event on a fresh database below $TMPDIR, prints
//     "DB <file>", registers the SQL function block_here(), which prints
//     BLOCKED and then waits to be killed, adds a trigger calling it when the
//     first delayed event is deleted, and resets the event tables as the
//     space manager does at login: the delayed events are then copied back
//     inside the transaction the test kills the process in.
//     Exits 1 when the set-up failed, 3 when the reset returned.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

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
void spaceStartupProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}
} // namespace

static int spacestartupprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CKernel::sSettings()->setSyncToFileSystemSupported(true);
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const quint32 spaceID = fixture.addSpaceRow(CSpaceFixture::SpaceOptions());
    if (!spaceID)
        return 1;
    if (!fixture.db().addEventIn(spaceID, 1, QByteArray("in-5")))
        return 1;
    for (unsigned int original : {11u, 12u, 13u}) {
        if (!fixture.db().addEventDelayed(spaceID, original, 1, QByteArray("delayed-") + QByteArray::number(original)))
            return 1;
    }
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &spaceStartupProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER spaceStartupProbeBlock BEFORE DELETE ON tbl_eventdelayed "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;
    std::printf("DB %s\n", qPrintable(fixture.db().filePath()));
    std::fflush(stdout);
    fixture.manager()->initEventTables();
    return 3;
}
KM_HELPER_MAIN(spacestartupprobeMain)
