// The JSON API's file search over a Space of 100,000 files (1,000 folders
// of 100 files, one version each) in a real SQLite file, asked through the
// agent's own HTTP API over loopback with a real "api" session: a recursive
// findFiles of the whole Space, one page of 50, sorted by name and by the
// time the files were added. The search loads every matching row and, for
// "added", the added times of all of them before it cuts the page.
//
//   FileSearch_name   {"recursive": true, "sortBy": ["name"], "limit": 50}
//   FileSearch_added  {"recursive": true, "sortBy": ["!added"], "limit": 50}
//
// Counters: "files" (totalFiles of the answer), "peakRSS_MB" (the process's
// peak resident size after the run), "growth_MB" (how much the peak grew
// during the benchmark's own iterations).

#include <benchmark/benchmark.h>


#include <memory>

#include <QCoreApplication>
#include <QLocale>

#include "BenchSupport.h"
#include "api/HttpApi.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "ApiBenchWorld.h"
#include "support/ApiTestClient.h"
#include "support/SpaceFixture.h"

namespace {

const int benchFileSearchFolders = benchSmokeSize(1000, 20);
const int benchFileSearchFilesPerFolder = benchSmokeSize(100, 10);

bool benchFileSearchInsert(const QString &statement, const QVariantList &values)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// The Space, its rows and a client with a session, made once for all
// benchmarks of the run.
struct CBenchFileSearchWorld : CApiBenchWorld
{

    CBenchFileSearchWorld()
    {
        if (!start())
            return;
        const QSharedPointer<CSpace> space = fixture->addSpace(QStringLiteral("Bench"));
        if (!fixture->isValid() || !space || !fill(space->getSpaceID())) {
            failure = QStringLiteral("no Space");
            return;
        }
        openSession();
    }

    // Folders and files with one version each; the added times run
    // backwards through the names so that the two sorts differ.
    static bool fill(unsigned int spaceID)
    {
        CDBConnection *db = CDBConnection::aquire();
        if (!db || !db->beginTransaction())
            return false;
        bool ok = true;
        int serial = 0;
        const QString file = QStringLiteral("INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, Path, "
                                            "Name, GlobalID, VersionNo) VALUES (?, 1, ?, 1000.0, ?, ?, ?, ?)");
        const QString version = QStringLiteral("INSERT INTO tbl_version (SpaceID, FileID, CreatorID, CreateTime, "
                                               "Flags, VersionNo, GlobalID, Size, AddedToSpaceTime) VALUES "
                                               "(?, ?, 1, 1000.0, 0, 1, ?, ?, ?)");
        for (int folder = 0; ok && folder < benchFileSearchFolders; ++folder) {
            const QString name = QStringLiteral("folder%1").arg(folder);
            ok = benchFileSearchInsert(file, {spaceID, 5u, QStringLiteral("/"), name,
                                                 QByteArray("bench-") + QByteArray::number(++serial), 0u});
            for (int n = 0; ok && n < benchFileSearchFilesPerFolder; ++n) {
                ok = benchFileSearchInsert(file, {spaceID, 4u, QStringLiteral("/%1/").arg(name),
                                                     QStringLiteral("file%1.txt").arg(n),
                                                     QByteArray("bench-") + QByteArray::number(++serial), 1u});
                bool found = false;
                CDBQuery last = CDBQuery::mkQuery(QStringLiteral("SELECT last_insert_rowid()"), &found);
                ok = ok && found && last.execute() && last.next();
                const unsigned int fileID = ok ? last.value(0).toUInt() : 0;
                ok = ok
                    && benchFileSearchInsert(version, {spaceID, fileID,
                                                          QByteArray("bench-v") + QByteArray::number(serial),
                                                          qint64(100 + n), double(2000000 - serial)});
                ok = ok
                    && benchFileSearchInsert(
                        QStringLiteral("UPDATE tbl_file SET CurrentVersionID = last_insert_rowid() WHERE ID = ?"),
                        {fileID});
            }
        }
        return db->commitTransaction() && ok;
    }
};

CBenchFileSearchWorld *benchFileSearchWorld()
{
    static CBenchFileSearchWorld *world = new CBenchFileSearchWorld;
    return world;
}

void benchFileSearchRun(benchmark::State &state, const QByteArray &request)
{
    CBenchFileSearchWorld *world = benchFileSearchWorld();
    if (!world->failure.isEmpty()) {
        state.SkipWithError(world->failure.toUtf8().constData());
        return;
    }
    const double before = benchPeakRssMB();
    int total = 0;
    for (auto _ : state) {
        const CApiTestReply reply = world->client->postJson(QStringLiteral("findFiles"), request);
        const QVariantMap answer = reply.map();
        total = answer.value(QStringLiteral("totalFiles")).toInt();
        if (reply.status != 200 || answer.value(QStringLiteral("files")).toList().size() != 50) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
    state.counters["files"] = total;
    state.counters["peakRSS_MB"] = benchPeakRssMB();
    state.counters["growth_MB"] = benchPeakRssMB() - before;
}

void FileSearch_name(benchmark::State &state)
{
    benchFileSearchRun(state, "{\"recursive\": true, \"filters\": [\"!directory\"], \"sortBy\": [\"name\"], "
                              "\"limit\": 50}");
}
BENCHMARK(FileSearch_name)->Iterations(3)->Unit(benchmark::kMillisecond);

void FileSearch_added(benchmark::State &state)
{
    benchFileSearchRun(state, "{\"recursive\": true, \"filters\": [\"!directory\"], \"sortBy\": [\"!added\"], "
                              "\"limit\": 50}");
}
BENCHMARK(FileSearch_added)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSwitchBoard::instance();
    // A locale with a real collation, as on a desktop.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return kmBenchRun(argc, argv);
}
