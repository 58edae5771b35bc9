// Child program for the snapshot load crash test.
//
//   snapshotloadprobe <database file> <data folder> <user name>
//                     <registration ID> <space ID> <mode> [<snapshot ID>]
//     Opens the database and the data folder as the agent does after login
//     (registration, address book, Space) and then, by mode:
//       load     an insert load of the snapshot; its log lines go to stderr,
//                so the test can kill the process after a commit line
//       load-end the same, with one more argument <point>: prints "BLOCKED"
//                and waits to be killed at that point of the load's end
//                (1: inside its transaction, 2: after its commit)
//       cleanup  the clean-up the join road runs when it gives up
//       store    with two more arguments <snapshot ID> <point>: stores a
//                snapshot of the Space under that ID; point 0 stores it
//                whole and prints "STEPS <n>", the times the store asked
//                whether it may go on; point k > 0 prints "BLOCKED" and
//                waits to be killed when it asks the k-th time; point -1
//                does so once the store has returned; it first prints
//                "FOLDER <path>", the Space's snapshot folder
//       check    prints "INTEGRITY <result>" and one "ROW <table>: <values>"
//                line per row of the Space, without row IDs
//     Exits 0 on success, 1 on failure, 2 on wrong arguments.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/Snapshot.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

class CSnapshotLoadProbeTask : public CTask
{
public:
    CSnapshotLoadProbeTask()
        : CTask(TaskSnapshot, QStringLiteral("probe"), QStringLiteral("probe"), -1)
    {
    }
    void performTask() override { }
    bool isRunnable(bool, bool) const override { return true; }
};

int g_SnapshotLoadProbeStopAt = 0;

void snapshotLoadProbeBlock()
{
    std::printf("BLOCKED\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// Counts the store's "may I go on" questions and stops at the chosen one.
class CSnapshotStoreProbeTask : public CTask
{
public:
    explicit CSnapshotStoreProbeTask(int stopAt)
        : CTask(TaskSnapshot, QStringLiteral("probe"), QStringLiteral("probe"), -1)
        , m_StopAt(stopAt)
    {
    }
    void performTask() override { }
    bool isRunnable(bool, bool) const override
    {
        if (++m_Calls == m_StopAt)
            snapshotLoadProbeBlock();
        return true;
    }
    int calls() const { return m_Calls; }

private:
    const int m_StopAt;
    mutable int m_Calls = 0;
};

void snapshotLoadProbeEnd(int point)
{
    if (point != g_SnapshotLoadProbeStopAt)
        return;
    snapshotLoadProbeBlock();
}

void snapshotLoadProbeRows(const QString &table, const QString &statement, unsigned int spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute()) {
        std::printf("ROW %s: <failed>\n", qPrintable(table));
        return;
    }
    QStringList rows;
    while (query.next()) {
        QStringList values;
        for (int c = 0; c < query.getColumns(); ++c)
            values << query.value(c).toString();
        rows << values.join(QLatin1Char('|'));
    }
    rows.sort();
    for (const QString &row : rows)
        std::printf("ROW %s: %s\n", qPrintable(table), qPrintable(row));
}

bool snapshotLoadProbeCheck(unsigned int spaceID)
{
    bool ran = false;
    CDBQuery integrity = CDBAPI().pragma(QStringLiteral("integrity_check"), &ran);
    QStringList result;
    while (ran && integrity.next())
        result << integrity.value(0).toString();
    std::printf("INTEGRITY %s\n", qPrintable(result.join(QLatin1Char(' '))));
    snapshotLoadProbeRows(QStringLiteral("file"),
        QStringLiteral("SELECT GlobalID, Path, Name, Flags, VersionNo FROM tbl_file WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("version"),
        QStringLiteral("SELECT GlobalID, VersionNo, Size, Flags FROM tbl_version WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("member"),
        QStringLiteral("SELECT a.UserRegName, u.UserStatus, u.UserRights FROM tbl_user u JOIN tbl_addressbook a "
                       "ON a.ID = u.AddressID WHERE u.UserSpaceID = ?"),
        spaceID);
    snapshotLoadProbeRows(QStringLiteral("device"),
        QStringLiteral("SELECT d.DeviceGlobalID FROM tbl_device d JOIN tbl_user u ON u.ID = d.DeviceUserID "
                       "WHERE u.UserSpaceID = ?"),
        spaceID);
    snapshotLoadProbeRows(QStringLiteral("comment"),
        QStringLiteral("SELECT GlobalID, Comment FROM tbl_comment WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("publication"),
        QStringLiteral("SELECT PublishName, PublishTime FROM tbl_publishedversion WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("meta"),
        QStringLiteral("SELECT SpaceMetaName, SpaceMetaValue, Type FROM tbl_spacemeta WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("inbox"),
        QStringLiteral("SELECT GlobalID, Path, Flags FROM tbl_inbox WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("logdetail"),
        QStringLiteral("SELECT Detail FROM tbl_logdetail WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("log"),
        QStringLiteral("SELECT Type, Flags, Date, Time FROM tbl_log WHERE SpaceID = ?"), spaceID);
    snapshotLoadProbeRows(QStringLiteral("logmeta"),
        QStringLiteral("SELECT Type FROM tbl_logmeta WHERE SpaceID = ?"), spaceID);
    std::fflush(stdout);
    return result == QStringList {QStringLiteral("ok")};
}

} // namespace

static int snapshotloadprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 7)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    const QString data = QString::fromLocal8Bit(argv[2]);
    const QString mode = QString::fromLatin1(argv[6]);
    const unsigned int spaceID = unsigned(std::atoi(argv[5]));

    CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    CSAES::aes_sead_openssl(0);
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CSettings *settings = CKernel::sSettings();
    settings->initSetting(CSetting::KAVRIMOND_HOME, true, data + QStringLiteral("/"), false, false);
    settings->initSetting(CSetting::DATA_PATH, true, data + QStringLiteral("/"), false, false);
    const QString tempFolder = QDir(data).filePath(QStringLiteral("sqltemp"));
    QDir().mkpath(tempFolder);
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(file, QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(tempFolder), 0));
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    if (!LoginTestUtil::loadRegistration(unsigned(std::atoi(argv[4]))))
        return 1;
    CRegServer::instance()->setRegUserName(QString::fromLocal8Bit(argv[3]));
    CUserManager::instance()->initAddressBook();

    bool ok = false;
    if (mode == QLatin1String("check")) {
        ok = snapshotLoadProbeCheck(spaceID);
    } else if (mode == QLatin1String("store") && argc == 9) {
        QSharedPointer<CSpace> space = KM_GET_SPACE(CSpaceManager::instance(), spaceID, CSpace::LK_None);
        if (space) {
            const int point = std::atoi(argv[8]);
            std::printf("FOLDER %s\n",
                qPrintable(CSnapshot::getTempSnapshotPathForSpace(space->getGlobalSpaceID()).absolutePathAndName()));
            std::fflush(stdout);
            CSnapshotStoreProbeTask task(point);
            CSnapshot::setNextGlobalIDForTesting(QByteArray(argv[7]));
            CSnapshot snapshot(space.data(), &task);
            ok = snapshot.store();
            if (point == -1)
                snapshotLoadProbeBlock();
            std::printf("STEPS %d\n", task.calls());
        }
    } else {
        QSharedPointer<CSpace> space = KM_GET_SPACE(CSpaceManager::instance(), spaceID, CSpace::LK_None);
        if (space) {
            CSnapshotLoadProbeTask task;
            CSnapshot snapshot(space.data(), &task);
            if (mode == QLatin1String("load") && argc == 8) {
                ok = snapshot.load(QByteArray(argv[7]), true);
            } else if (mode == QLatin1String("load-end") && argc == 9) {
                g_SnapshotLoadProbeStopAt = std::atoi(argv[8]);
                CSnapshot::setLoadEndHookForTesting(&snapshotLoadProbeEnd);
                ok = snapshot.load(QByteArray(argv[7]), true);
            }
            else if (mode == QLatin1String("cleanup"))
                ok = snapshot.cleanUpDB();
        }
    }
    std::printf("RESULT %s\n", ok ? "ok" : "failed");
    std::fflush(stdout);
    CDBConnection::releaseAll();
    return ok ? 0 : 1;
}
KM_HELPER_MAIN(snapshotloadprobeMain)
