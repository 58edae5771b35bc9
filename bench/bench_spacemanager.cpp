// The space manager's lookups that walk every Space, over 1000 Spaces loaded
// from real rows:
//
//   byGlobalID   getSpaceIDByGlobalID: one read lock per Space visited; the
//                global ID sought is the last Space's, so every Space is seen
//   byPath       getSpaceIDByFileSystemPath: no lock; a path in the last
//                Space's folder, so every Space is seen
//
// Items per second count Spaces visited.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/SAES.h"
#include "db/CreateDatabase.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBDefinition.h"
#include "db/DBQuery.h"
#include "misc/Path.h"

namespace {

// Space IDs run from 1 to this number, and each lookup is counted as this many items.
const int kBenchSpaceCount = 1000;

// Shared by both benchmarks and filled once. The manager is the singleton and is not owned here;
// the last ID and path are the search targets.
struct SBenchSpaceState
{
    QTemporaryDir dir;
    CSpaceManager *manager = nullptr;
    QString lastGlobalID;
    CPath lastPath;
    bool ready = false;
};

SBenchSpaceState &benchSpaceState()
{
    static SBenchSpaceState state;
    return state;
}

bool benchSpaceExec(const QString &statement, const QVariantList &values = {})
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// Writes all Space rows in one transaction, then has the manager load them, so neither step falls
// into a timed loop. After a success, later calls return at once.
bool benchSpaceSetUp()
{
    SBenchSpaceState &state = benchSpaceState();
    if (state.ready)
        return true;
    const QString file = QDir(state.dir.path()).filePath(QStringLiteral("bench.sqlite"));
    // Set before the connection is acquired, so that it uses the database in the temporary
    // directory.
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(file, QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(state.dir.path()), 0));
    CDBConnection *db = CDBConnection::aquire();
    // The encoding can only be chosen while the SQLite database is still empty, hence before the
    // tables.
    if (!db || !benchSpaceExec(QStringLiteral("PRAGMA encoding=\"UTF-16\"")) || !db->beginTransaction())
        return false;
    CCreateDatabase schema;
    for (const CDBDefinition &def : schema.definitionsInOrder()) {
        if (!def.isDeprecated() && !benchSpaceExec(def.sql()))
            return false;
    }
    CSAES::aes_sead_openssl(0);
    CRegServer::instance()->setRegUserName(QStringLiteral("bench-user"));
    for (int i = 1; i <= kBenchSpaceCount; ++i) {
        QByteArray url;
        QByteArray key;
        if (!CSpace::encryptDatabaseField(QStringLiteral("km2://%1@127.0.0.1:8080/space").arg(i).toUtf8(), url)
            || !CSpace::encryptDatabaseField(QByteArray(32, 'k').toBase64(), key))
            return false;
        // Only a path string is built; this loop creates no folder on disk.
        const QString root = QDir(state.dir.path()).filePath(QStringLiteral("spaces/Space%1").arg(i));
        const QByteArray globalID = QByteArray("BENCHSPACE") + QByteArray::number(i);
        if (!benchSpaceExec(QStringLiteral("INSERT INTO tbl_space (ID, Phase, Mode, OriginalName, URL, SpaceKey, "
                                           "GlobalID, SpaceRoot, CreationTime) VALUES (?, 5, 0, ?, ?, ?, ?, ?, 1)"),
                {i, QStringLiteral("Space%1").arg(i), url, key, globalID, root}))
            return false;
        // Overwritten on each pass, so the last Space's values remain: BENCHSPACE1000 and a file
        // below spaces/Space1000. The roots of Space1, Space10 and Space100 are textual prefixes
        // of that path, so a lookup has to compare whole path components to reach the right Space.
        state.lastGlobalID = QString::fromLatin1(globalID);
        state.lastPath = CPath(root).append(CPath(QStringLiteral("sub/file.txt")));
    }
    if (!db->commitTransaction())
        return false;
    state.manager = CSpaceManager::instance();
    for (int i = 1; i <= kBenchSpaceCount; ++i) {
        // Asking for each ID once makes the manager load that Space; a single null result fails
        // the set-up.
        if (!KM_GET_SPACE(state.manager, quint32(i), CSpace::LK_None))
            return false;
    }
    // The count must match exactly, because the item rate multiplies by the constant and would be
    // wrong with more or fewer Spaces.
    state.ready = state.manager->getSpaceCount() == kBenchSpaceCount;
    return state.ready;
}

// DoNotOptimize keeps the compiler from dropping a call whose result is unused. Each iteration
// counts 1000 items, so 5000 iterations report 5 million Spaces visited.
void SpaceManager_byGlobalID(benchmark::State &state)
{
    if (!benchSpaceSetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    SBenchSpaceState &s = benchSpaceState();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.manager->getSpaceIDByGlobalID(s.lastGlobalID));
    state.SetItemsProcessed(state.iterations() * kBenchSpaceCount);
}

// Uses the same loaded Spaces and the same item count as the lookup by global ID, so the two rates
// can be compared directly.
void SpaceManager_byPath(benchmark::State &state)
{
    if (!benchSpaceSetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    SBenchSpaceState &s = benchSpaceState();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.manager->getSpaceIDByFileSystemPath(s.lastPath));
    state.SetItemsProcessed(state.iterations() * kBenchSpaceCount);
}

} // namespace

// No iteration count is fixed: the lookups leave nothing to clean up between passes, so the
// library repeats them until the timing is steady enough to report.
BENCHMARK(SpaceManager_byGlobalID)->Unit(benchmark::kMicrosecond);
BENCHMARK(SpaceManager_byPath)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    // A failure ends the program with status 1 before any benchmark has run.
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}
