// Child program for the Space creation crash test.
//
//   createspaceprobe block
//     Makes a fresh database below $TMPDIR with a server record and its host
//     entry, prints "DB <file>" and "HOSTS <host rows>", registers the SQL
//     function block_here(), which prints BLOCKED and then waits to be
//     killed, adds a trigger calling it when a member row is inserted, and
//     creates a new Space: the Space row is then written inside the
//     transaction the test kills the process in. Exits 1 when the set-up
//     failed, 3 when the creation returned.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/CreateNewSpace.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/FakeHostTransfer.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "transfer/Transfer.h"
#include "support/TestMain.h"

namespace {

void createSpaceProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

int createSpaceProbeBlockRun()
{
    CFakeClock clock;
    CScopedTaskManager tasks;
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    CKernel::sSettings()->setSetting(CSetting::ENABLE_ENTERPRISE_SERVER, true);
    CSpaceFixture::ServerOptions options;
    options.url = QStringLiteral("km2://127.0.0.1:8080/");
    const QSharedPointer<CServer> server = fixture.addServer(options);
    if (!server)
        return 1;
    if (CDBFixture::insertRow(QStringLiteral("tbl_host"),
            {{"RegistrationID", fixture.registrationID()}, {"HostName", "127.0.0.1"},
                {"URL", CSpaceFixture::encrypted("km2://127.0.0.1:8080")}, {"ServerVersion", "3.7.5"}})
        == 0)
        return 1;
    fixture.manager()->refreshHostInfosFromDB();
    CFakeHostTransfer transfer;
    CFakeHostTransferGuard guard(&transfer);
    CFakeHostCalls calls;
    transfer.script(QStringLiteral("createSpace"), true, ATransfer(),
        {{"url", QStringLiteral("km2://5001:pw@127.0.0.1:8080/space")}});

    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &createSpaceProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER createSpaceProbeBlock BEFORE INSERT ON tbl_user "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;
    std::printf("DB %s\nHOSTS %d\n", qPrintable(fixture.db().filePath()), MemberEventTestUtil::rowCount("tbl_host"));
    std::fflush(stdout);
    CCreateNewSpace creator;
    unsigned int spaceID = 0;
    creator.createSpace(QStringLiteral("Fresh"), CPath(), server->getServerID(), false, true, 0, CSpace::WA_Enabled,
        CSpace::JM_None, 0, false, false, COptional<bool>(), COptional<bool>(), spaceID, nullptr);
    return 3;
}

} // namespace

static int createspaceprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CKernel::sSettings()->setSyncToFileSystemSupported(true);
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    if (argc == 2 && qstrcmp(argv[1], "block") == 0)
        return createSpaceProbeBlockRun();
    return 2;
}
KM_HELPER_MAIN(createspaceprobeMain)
