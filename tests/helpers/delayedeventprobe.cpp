// Child program for the delayed-event crash tests.
//
//   delayedeventprobe add <folder>
//     Makes the Space "Docs" on a fresh database in the kept folder, queues
//     three incoming events (a directory creation, a directory move and a
//     second creation), holds the first back, then holds back the move with
//     a trigger that calls block_here() before its second delay row: the
//     first row is then written inside the transaction the test kills.
//   delayedeventprobe remove <folder>
//     The same Space with two held-back events (a directory move with two
//     rows and a creation with one); removes the move with a trigger that
//     calls block_here() after its first row went.
//
//   Both print "DB <file>", "SPACE <id>", "EVENTS <id> <id> ..." and
//   "ROWS <n> <n> ..." (the delay rows each event has when it is held back),
//   then BLOCKED from inside block_here(), which waits to be killed. Exit 1:
//   the set-up failed; 3: the operation returned at all.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/DelayedEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/DelayedEventManager.h"
#include "support/TestMain.h"

namespace {

void delayedEventProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

bool delayedEventProbeRegister()
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return false;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    return sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &delayedEventProbeBlock, nullptr, nullptr)
        == SQLITE_OK;
}

int delayedEventProbeRun(const QByteArray &mode, const QString &folder)
{
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || fixture.isReopened())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space || !delayedEventProbeRegister())
        return 1;
    const quint32 spaceID = space->getSpaceID();
    const QSharedPointer<CDelayedEventManager> manager = space->getDelayedEventManager();

    const bool adding = mode == "add";
    QList<CEvent> events;
    QList<int> rows;
    if (adding) {
        events << DelayedEventTestUtil::createDirectory(QStringLiteral("/a/"), QStringLiteral("one"))
               << DelayedEventTestUtil::moveDirectory(QStringLiteral("/a/"), QStringLiteral("two"),
                      QStringLiteral("/b/"), QStringLiteral("three"))
               << DelayedEventTestUtil::createDirectory(QStringLiteral("/c/"), QStringLiteral("four"));
        rows << 1 << 2 << 1;
    } else {
        events << DelayedEventTestUtil::moveDirectory(QStringLiteral("/a/"), QStringLiteral("two"),
                      QStringLiteral("/b/"), QStringLiteral("three"))
               << DelayedEventTestUtil::createDirectory(QStringLiteral("/a/"), QStringLiteral("one"));
        rows << 2 << 1;
    }
    QByteArray ids;
    QByteArray counts;
    for (int i = 0; i < events.size(); ++i) {
        const unsigned int id = DelayedEventTestUtil::queueIncoming(spaceID, events[i]);
        if (id == 0)
            return 1;
        ids += ' ' + QByteArray::number(id);
        counts += ' ' + QByteArray::number(rows.at(i));
    }
    std::printf("DB %s\nSPACE %u\nEVENTS%s\nROWS%s\n", qPrintable(fixture.db().filePath()), spaceID, ids.constData(),
        counts.constData());
    std::fflush(stdout);

    if (adding) {
        if (!manager->add(events[0]))
            return 1;
        const QString trigger = QStringLiteral(
            "CREATE TRIGGER delayedEventProbeBlock BEFORE INSERT ON tbl_eventdelayed "
            "WHEN NEW.OriginalEventID = %1 AND (SELECT COUNT(*) FROM tbl_eventdelayed "
            "WHERE OriginalEventID = NEW.OriginalEventID) = 1 BEGIN SELECT block_here(); END")
                                    .arg(events[1].m_Header.getEventID());
        if (!CDBQuery::mkQuery(trigger).execute())
            return 1;
        manager->add(events[1]);
        return 3;
    }
    if (!manager->add(events[0]) || !manager->add(events[1]))
        return 1;
    const QList<DelayedEventTestUtil::DelayedRow> held = DelayedEventTestUtil::delayedRows(spaceID);
    if (held.isEmpty() || held.first().originalEventID != events[0].m_Header.getEventID())
        return 1;
    const QString trigger = QStringLiteral("CREATE TRIGGER delayedEventProbeBlock AFTER DELETE ON tbl_eventdelayed "
                                           "WHEN OLD.OriginalEventID = %1 BEGIN SELECT block_here(); END")
                                .arg(events[0].m_Header.getEventID());
    if (!CDBQuery::mkQuery(trigger).execute())
        return 1;
    CEvent replayed = DelayedEventTestUtil::loadDelayed(held.first());
    QSet<long long> days;
    manager->remove(replayed, days);
    return 3;
}

} // namespace

static int delayedeventprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0))
        return 2;
    return delayedEventProbeRun(QByteArray(argv[1]), QString::fromLocal8Bit(argv[2]));
}
KM_HELPER_MAIN(delayedeventprobeMain)
