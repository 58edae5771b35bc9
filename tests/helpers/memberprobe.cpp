// Child program for the crash tests of the membership changes.
//
//   memberprobe <mode> <table|->
//     Makes a Space fixture below $TMPDIR (which the test owns and removes),
//     prints "DB <database file>" and "SPACE <id>" and the mode's own IDs,
//     then, with a table, installs a trigger that calls block_here() after
//     every insert into that table ("<table>#<n>": once it holds n rows):
//     block_here() prints BLOCKED and waits to be killed. Then it runs the mode's operation, prints "DONE <0|1>" and
//     ends at once, leaving the files behind for the test.
//   Modes:
//     rights  member "bob" (Read/Write) made Administrator by the local
//             user; prints "USER <bob's user ID>".
//     invite  "ivy" entered as invited member, then the invitation events
//             queued; prints "USER <ivy's user ID>".
//     leave   the local user leaves, keeping the Space as an archive.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/Space.h"
#include "core/UserManager.h"
#include "db/DBConnection.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

void memberProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

void memberProbePrint(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    const ssize_t ignored = ::write(STDOUT_FILENO, bytes.constData(), size_t(bytes.size()));
    Q_UNUSED(ignored)
}

bool memberProbeInstallBlock(const QString &table)
{
    CDBConnection *connection = CDBConnection::aquire(CDBConnection::QSQLITE);
    if (!connection)
        return false;
    const QVariant handle = connection->driver()->handle();
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &memberProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return false;
    if (table == QLatin1String("-"))
        return true;
    // "<table>#<n>": blocked at the n-th row of the table, not the first.
    const QStringList parts = table.split(QLatin1Char('#'));
    const QString when = parts.size() == 2
        ? QStringLiteral("WHEN (SELECT COUNT(*) FROM %1) >= %2 ").arg(parts.at(0), parts.at(1))
        : QString();
    return CDBTestDatabase::exec(QStringLiteral("CREATE TEMP TRIGGER member_probe_block AFTER INSERT ON %1 %2"
                                                "BEGIN SELECT block_here(); END")
                                     .arg(parts.at(0), when));
}

} // namespace

static int memberprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString table = QString::fromLocal8Bit(argv[2]);

    // Never destroyed: the process is killed or ends with _exit, and the
    // test reads the files it leaves.
    auto *tasks = new CScopedTaskManager;
    Q_UNUSED(tasks)
    resetTaskGates();
    auto *fixture = new CSpaceFixture;
    if (!fixture->isValid())
        return 1;
    QSharedPointer<CSpace> space = fixture->addSpace(QStringLiteral("Probe"));
    if (!space)
        return 1;
    space->setEnabled(true);
    const quint32 spaceID = space->getSpaceID();
    memberProbePrint(QStringLiteral("DB ") + fixture->db().filePath());
    memberProbePrint(QStringLiteral("SPACE %1").arg(spaceID));

    bool ok = false;
    if (mode == QLatin1String("rights")) {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.rights = 0x541;
        const CSpaceFixture::Member member = fixture->addMember(spaceID, bob);
        if (member.userID == 0)
            return 1;
        memberProbePrint(QStringLiteral("USER %1").arg(member.userID));
        if (!memberProbeInstallBlock(table))
            return 1;
        ok = CUserManager::instance()->setUserRights(spaceID, member.userID, CRightMap::ERightFlags(0x7FF));
    } else if (mode == QLatin1String("invite")) {
        // The member is entered first, as while the message is prepared.
        quint32 created = 0;
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(1760000000000LL, Qt::UTC);
        if (!CUserManager::instance()->inviteUser(spaceID, QStringLiteral("ivy"), QStringLiteral("reg.example.org"),
                QStringLiteral("ivy@example.org"), time, false, CRightMap::ERightFlags(0x541), &created, nullptr))
            return 1;
        memberProbePrint(QStringLiteral("USER %1").arg(created));
        if (!memberProbeInstallBlock(table))
            return 1;
        ok = CUserManager::instance()->inviteUser(spaceID, QStringLiteral("ivy"), QStringLiteral("reg.example.org"),
            QStringLiteral("ivy@example.org"), time, true, CRightMap::ERightFlags(0x541), nullptr, nullptr);
    } else if (mode == QLatin1String("leave")) {
        if (!memberProbeInstallBlock(table))
            return 1;
        ok = CUserManager::instance()->leaveSpace(spaceID, true, false);
    } else {
        return 2;
    }
    memberProbePrint(QStringLiteral("DONE %1").arg(ok ? 1 : 0));
    ::_exit(ok ? 0 : 1);
}
KM_HELPER_MAIN(memberprobeMain)
