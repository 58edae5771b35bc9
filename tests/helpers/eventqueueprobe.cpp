// Child program for the event queue tests.
//
//   eventqueueprobe copy-back <database file> <space ID>
//     Opens the database, begins a transaction, copies the Space's delayed
//     events back into the incoming queue and deletes them from
//     tbl_eventdelayed, then prints COPIED and waits inside the open
//     transaction to be killed. Exits 1 when a step failed.
#include <cstring>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBTransactionGuard.h"
#include "support/TestMain.h"

namespace {

void eventQueueProbeWrite(const char *text)
{
    const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
    Q_UNUSED(ignored)
}

int copyBack(const QString &file, unsigned int spaceID)
{
    const QString tempFolder = QFileInfo(file).absolutePath() + QStringLiteral("/sqltemp");
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(file, QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CDBTransactionGuard guard;
    if (!guard.begin())
        return 1;
    CDBAPI api;
    int rows = 0;
    if (!api.copyAllEventDelayedToEventIn(spaceID, &rows) || rows == 0)
        return 1;
    if (!api.deleteAllEventDelayed(spaceID))
        return 1;
    eventQueueProbeWrite("COPIED\n");
    for (;;)
        QThread::sleep(1);
}

} // namespace

static int eventqueueprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "copy-back") == 0)
        return copyBack(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toUInt());
    return 2;
}
KM_HELPER_MAIN(eventqueueprobeMain)
