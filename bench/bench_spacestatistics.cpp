// The JSON API's getSpaceStatistics on a Space of 100,000 files (1,000
// folders of 100 files, one version each), 10,000 of them trashed, in a real
// SQLite file, asked through the agent's own HTTP API over loopback with a
// real "api" session. Every call recounts the Space's files, its trash, its
// point-in-time snapshots and its local files in the database.
//
//   SpaceStatistics   GET /api/getSpaceStatistics?id=<Space>
//
// Counters: "files" and "trashed" (the answer's totalFileCount and
// trashedFileCount), so that a run on a wrong Space shows.

#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>

#include "BenchSupport.h"
#include "api/HttpApi.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "ApiBenchWorld.h"
#include "support/ApiTestClient.h"
#include "support/SpaceFixture.h"

namespace {

const int benchSpaceStatisticsFolders = benchSmokeSize(1000, 20);
const int benchSpaceStatisticsFilesPerFolder = benchSmokeSize(100, 10);
// Every tenth file lies in the trash.
const int benchSpaceStatisticsTrashEvery = 10;

bool benchSpaceStatisticsInsert(const QString &statement, const QVariantList &values)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// The Space, its rows and a client with a session, made once for the run.
struct CBenchSpaceStatisticsWorld : CApiBenchWorld
{
    unsigned int spaceID = 0;

    CBenchSpaceStatisticsWorld()
    {
        if (!start())
            return;
        const QSharedPointer<CSpace> space = fixture->addSpace(QStringLiteral("Bench"));
        if (!fixture->isValid() || !space || !fill(space->getSpaceID())) {
            failure = QStringLiteral("no Space");
            return;
        }
        // Off the network: the point-in-time snapshot count would ask a server.
        space->setKMPv3SpaceIsCompatible(false);
        spaceID = space->getSpaceID();
        openSession();
    }

    // Folders and files with one version each, present in the folder (the
    // current version is the one on disk); every tenth file trashed.
    static bool fill(unsigned int spaceID)
    {
        CDBConnection *db = CDBConnection::aquire();
        if (!db || !db->beginTransaction())
            return false;
        bool ok = true;
        int serial = 0;
        const quint32 folderFlags = CDBFileFlag::Directory | CDBFileFlag::Visible;
        const quint32 fileFlags = CDBFileFlag::Visible;
        const quint32 trashedFlags = CDBFileFlag::Visible | CDBFileFlag::Trashed;
        const QString file = QStringLiteral("INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, Path, "
                                            "Name, GlobalID, VersionNo) VALUES (?, 1, ?, 1000.0, ?, ?, ?, ?)");
        const QString version = QStringLiteral("INSERT INTO tbl_version (SpaceID, FileID, CreatorID, CreateTime, "
                                               "Flags, VersionNo, GlobalID, Size, AddedToSpaceTime) VALUES "
                                               "(?, ?, 1, 1000.0, 0, 1, ?, ?, 1000.0)");
        for (int folder = 0; ok && folder < benchSpaceStatisticsFolders; ++folder) {
            const QString name = QStringLiteral("folder%1").arg(folder);
            ok = benchSpaceStatisticsInsert(file, {spaceID, folderFlags, QStringLiteral("/"), name,
                                                      QByteArray("bench-") + QByteArray::number(++serial), 0u});
            for (int n = 0; ok && n < benchSpaceStatisticsFilesPerFolder; ++n) {
                const quint32 flags = n % benchSpaceStatisticsTrashEvery == 0 ? trashedFlags : fileFlags;
                ok = benchSpaceStatisticsInsert(file, {spaceID, flags, QStringLiteral("/%1/").arg(name),
                                                          QStringLiteral("file%1.txt").arg(n),
                                                          QByteArray("bench-") + QByteArray::number(++serial), 1u});
                bool found = false;
                CDBQuery last = CDBQuery::mkQuery(QStringLiteral("SELECT last_insert_rowid()"), &found);
                ok = ok && found && last.execute() && last.next();
                const unsigned int fileID = ok ? last.value(0).toUInt() : 0;
                ok = ok
                    && benchSpaceStatisticsInsert(version,
                        {spaceID, fileID, QByteArray("bench-v") + QByteArray::number(serial), qint64(100 + n)});
                ok = ok
                    && benchSpaceStatisticsInsert(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = "
                                                                 "last_insert_rowid(), CurrentVersionIDInFS = "
                                                                 "last_insert_rowid() WHERE ID = ?"),
                        {fileID});
            }
        }
        return db->commitTransaction() && ok;
    }
};

CBenchSpaceStatisticsWorld *benchSpaceStatisticsWorld()
{
    static CBenchSpaceStatisticsWorld *world = new CBenchSpaceStatisticsWorld;
    return world;
}

void SpaceStatistics(benchmark::State &state)
{
    CBenchSpaceStatisticsWorld *world = benchSpaceStatisticsWorld();
    if (!world->failure.isEmpty()) {
        state.SkipWithError(world->failure.toUtf8().constData());
        return;
    }
    const QByteArray query = "id=" + QByteArray::number(world->spaceID);
    QVariantMap answer;
    for (auto _ : state) {
        const CApiTestReply reply = world->client->get(QStringLiteral("getSpaceStatistics"), query);
        answer = reply.map();
        if (reply.status != 200) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
    state.counters["files"] = answer.value(QStringLiteral("totalFileCount")).toDouble();
    state.counters["trashed"] = answer.value(QStringLiteral("trashedFileCount")).toDouble();
}
BENCHMARK(SpaceStatistics)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSwitchBoard::instance();
    return kmBenchRun(argc, argv);
}
