// Child program for the crash test of confirming this device's own events
// read back from the log.
//
//   ownreadbackprobe <folder> <rows> <stop>
//     Makes the Space "Mine" on a fresh database in the kept folder and
//     queues <rows> incoming rows of the device's own new folders, each with
//     its activity entry. The handlers are replaced by one that says Success,
//     so the run is the confirmation alone. A trigger calls block_here() when
//     the activity entry of row <stop> (counted from 1) is about to be marked
//     synchronised: inside the one transaction that confirms the page, after
//     the rows before it were marked. Prints "DB <file>", "SPACE <id>" and
//     "FIRST <row id>", then BLOCKED from inside block_here(), which waits to
//     be killed. Exit 1: the set-up failed; 2: wrong arguments; 3: the task
//     returned at all.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "support/DelayedEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "sync/SynchronizerTask.h"
#include "support/TestMain.h"

namespace {

void ownReadBackProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

bool ownReadBackProbeRegister()
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return false;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    return sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &ownReadBackProbeBlock, nullptr, nullptr)
        == SQLITE_OK;
}

int ownReadBackProbeRun(const QString &folder, int rows, int stop)
{
    CFakeClock clock;
    CScopedTaskManager tasks(true);
    CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || fixture.isReopened())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Mine"));
    if (!space || !ownReadBackProbeRegister())
        return 1;
    space->setEnabled(true);
    const quint32 spaceID = space->getSpaceID();
    const QByteArray device = space->getLocalDeviceGlobalID().toLatin1();
    unsigned int first = 0;
    unsigned int stopEntry = 0;
    for (int i = 1; i <= rows; ++i) {
        CDBLog entry;
        entry.setSpaceID(spaceID);
        entry.setType(CDBLogType::LT_FolderAdded);
        entry.setTimestamp(QDateTime(QDate(2029, 12, 1), QTime(8, 0), Qt::UTC));
        if (!entry.insert())
            return 1;
        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("own%1").arg(i));
        ev.setUserGlobalID(device);
        ev.m_Header.setLogID(entry.getID());
        const unsigned int id = DelayedEventTestUtil::queueIncoming(spaceID, ev);
        if (id == 0)
            return 1;
        if (i == 1)
            first = id;
        if (i == stop)
            stopEntry = entry.getID();
    }
    if (stopEntry == 0)
        return 2;
    std::printf("DB %s\nSPACE %u\nFIRST %u\n", qPrintable(fixture.db().filePath()), spaceID, first);
    std::fflush(stdout);

    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER ownReadBackProbeBlock BEFORE UPDATE ON tbl_log "
                                          "WHEN OLD.ID = %1 BEGIN SELECT block_here(); END")
                               .arg(stopEntry))
             .execute())
        return 1;
    CSynchronizer::CScopedStatusHook hook([](CSynchronizer &, CFSDBOperations::Status &status) {
        status = CFSDBOperations::Success;
        return true;
    });
    CSynchronizerTask task(spaceID);
    task.prepareTask();
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
    return 3;
}

} // namespace

static int ownreadbackprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    if (argc != 4)
        return 2;
    return ownReadBackProbeRun(
        QString::fromLocal8Bit(argv[1]), QString::fromLatin1(argv[2]).toInt(), QString::fromLatin1(argv[3]).toInt());
}
KM_HELPER_MAIN(ownreadbackprobeMain)
