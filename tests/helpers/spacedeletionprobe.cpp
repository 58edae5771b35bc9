// Child program for the Space deletion test.
//
//   spacedeletionprobe <database file> <space ID> <space global ID>
//     Opens the database, registers the SQL function block_here(), which
//     prints BLOCKED and then waits to be killed, and deletes the Space as
//     the space manager does (not archived, packages and all meta values
//     gone, the key repository told). A trigger of the test calls
//     block_here() at the step where the test kills the process.
//     Exits 0 when the deletion succeeded, 1 when it failed.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "support/TestMain.h"

namespace {

void spaceDeletionProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

} // namespace

static int spacedeletionprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    const QString tempFolder = QFileInfo(file).absolutePath() + QStringLiteral("/sqltemp");
    QDir().mkpath(tempFolder);
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(file, QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    const QVariant handle = connection->driver()->handle();
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr,
            &spaceDeletionProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    const bool ok = CDBAPI().deleteSpace(
        unsigned(std::atoi(argv[2])), false, true, true, false, QByteArray(argv[3]), false);
    CDBConnection::releaseAll();
    return ok ? 0 : 1;
}
KM_HELPER_MAIN(spacedeletionprobeMain)
