// Child program for the Space initialisation crash test.
//
//   spaceinitprobe block
//     Makes a joined Space "Docs" in P_INIT_JOIN without any tbl_file row on
//     a fresh database below $TMPDIR, prints "DB <file>", "HOME <folder>",
//     "DATA <folder>", "SPACES <folder>" and "SPACE <id>", registers the SQL
//     function block_here(), which prints BLOCKED and then waits to be
//     killed, adds a trigger calling it when the root folder record is
//     inserted, and initialises the Space: the log positions are then
//     written inside the transaction the test kills the process in.
//     Exits 1 when the set-up failed, 3 when the initialisation returned.
//
//   spaceinitprobe again <database file> <home> <data> <spaces> <space ID>
//     Opens that database with those folders, loads the Space from its row
//     and initialises it again. Prints "RESULT <0|1>" and exits 0.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSharedPointer>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

void spaceInitProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

int spaceInitProbeBlockRun()
{
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    CSpaceFixture::SpaceOptions options;
    options.name = QStringLiteral("Docs");
    options.phase = CSpace::P_INIT_JOIN;
    options.folderOnDisk = false;
    const QSharedPointer<CSpace> space = fixture.addSpace(options);
    if (!space)
        return 1;
    if (!CDBAPI().deleteRowsByID(QStringLiteral("tbl_file"), QStringLiteral("SpaceID"), space->getSpaceID()))
        return 1;
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &spaceInitProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER spaceInitProbeBlock BEFORE INSERT ON tbl_file "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;
    std::printf("DB %s\nHOME %s\nDATA %s\nSPACES %s\nSPACE %u\n", qPrintable(fixture.db().filePath()),
        qPrintable(fixture.homePath().absolutePathAndName()), qPrintable(fixture.dataPath().absolutePathAndName()),
        qPrintable(fixture.spacesPath().absolutePathAndName()), space->getSpaceID());
    std::fflush(stdout);
    space->initializeSpace();
    return 3;
}

int spaceInitProbeAgainRun(char **argv)
{
    const QString file = QString::fromLocal8Bit(argv[2]);
    const QString tempFolder = QFileInfo(file).absolutePath() + QStringLiteral("/sqltemp-again");
    QDir().mkpath(tempFolder);
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(file, QString(), QString(), QString(), CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CSettings *settings = CKernel::sSettings();
    settings->initSetting(CSetting::KAVRIMOND_HOME, true, QString::fromLocal8Bit(argv[3]) + "/", false, false);
    settings->initSetting(CSetting::DATA_PATH, true, QString::fromLocal8Bit(argv[4]) + "/", false, false);
    settings->initSetting(CSetting::SPACES_PATH, true, QString::fromLocal8Bit(argv[5]) + "/", false, false);
    const quint32 spaceID = quint32(std::atoi(argv[6]));
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return 1;
    QSharedPointer<CSpace> space(new CSpace(spaceID));
    space->setSpaceDetails(row);
    const bool ok = space->initializeSpace();
    std::printf("RESULT %d\n", ok ? 1 : 0);
    std::fflush(stdout);
    space.reset();
    CDBConnection::releaseAll();
    return 0;
}

} // namespace

static int spaceinitprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CKernel::sSettings()->setSyncToFileSystemSupported(true);
    CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    if (argc == 2 && qstrcmp(argv[1], "block") == 0)
        return spaceInitProbeBlockRun();
    if (argc == 7 && qstrcmp(argv[1], "again") == 0)
        return spaceInitProbeAgainRun(argv);
    return 2;
}
KM_HELPER_MAIN(spaceinitprobeMain)
