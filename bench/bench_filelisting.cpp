// A Space of 100,000 entries (1,000 folders of 99 files each) in a real
// SQLite file: a full recursive walk of the detailed file listing in pages of
// 1,000 with the file-ID cursor, as the snapshot writer walks a Space, and the
// count of every entry below the root that the API's folder views ask for.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "db/CreateDatabase.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBDefinition.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"

namespace {

// Fills a temporary SQLite database with one Space, then times two CDBAPI reads over it. main
// points the default connection at a file in a temporary folder, has benchListingFill create the
// tables and rows, and only then starts the benchmarks. Both benchmarks just read, so they share
// the same rows and can run in either order. Filling happens outside the measured loops.
const unsigned int benchListingSpace = 1;
// With 1,000 folders the Space holds 1,000 + 1,000 * 99 = 100,000 entries below the root; with 20
// it holds 20 + 1,980 = 2,000.
const int benchListingFolders = benchSmokeSize(1000, 20);
const int benchListingFilesPerFolder = 99;

bool benchListingExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

// The ID is left for the database to assign. The serial only keeps GlobalID distinct: the root is
// "file-0", the first folder "file-1", its files "file-2" to "file-100".
bool benchListingInsertFile(const QString &path, const QString &name, unsigned int flags, int serial)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, Path, Name, GlobalID) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    query.bindValue(0, benchListingSpace);
    query.bindValue(1, 1u);
    query.bindValue(2, flags);
    query.bindValue(3, 1000.0);
    query.bindValue(4, path);
    query.bindValue(5, name);
    query.bindValue(6, QByteArray("file-") + QByteArray::number(serial));
    return query.execute();
}

bool benchListingFill()
{
    CDBConnection *db = CDBConnection::aquire();
    if (!db || !benchListingExec(QStringLiteral("PRAGMA encoding=\"UTF-16\"")) || !db->beginTransaction())
        return false;
    // Holds the first failure: once false, the loops below insert nothing more.
    bool ok = true;
    CCreateDatabase schema;
    for (const CDBDefinition &def : schema.definitionsInOrder()) {
        if (ok && !def.isDeprecated())
            ok = benchListingExec(def.sql());
    }
    // The root's path is empty, not NULL.
    ok = ok && benchListingInsertFile(QLatin1String(""), QStringLiteral("/"), 5, 0);
    int serial = 1;
    for (int folder = 0; ok && folder < benchListingFolders; ++folder) {
        // Folder 7 becomes "folder0007" under "/", and its files get the path "/folder0007/".
        const QString name = QStringLiteral("folder%1").arg(folder, 4, 10, QLatin1Char('0'));
        ok = benchListingInsertFile(QStringLiteral("/"), name, 5, serial++);
        for (int file = 0; ok && file < benchListingFilesPerFolder; ++file)
            ok = benchListingInsertFile(QStringLiteral("/%1/").arg(name), QStringLiteral("file%1.txt").arg(file), 4,
                serial++);
    }
    // The commit stands left of && so that the transaction ends even after a failed insert; main
    // then gives up on the false result.
    return db->commitTransaction() && ok;
}

void recursiveListingWalk(benchmark::State &state)
{
    CDBAPI api;
    const QString flags = CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleEntriesNotTrashed, true);
    qint64 rows = 0;
    for (auto _ : state) {
        unsigned int after = 0;
        // Only an empty page ends the walk, so 100,000 rows take 100 full pages and one more
        // query.
        for (;;) {
            CDBQuery page = api.listFilesWithDetails({benchListingSpace}, QStringLiteral("/"), flags, true, false,
                true, true, CDBFile::FC_None, QString(), CDBGlobal::Exact, Qt::CaseSensitive, 1000, after, true);
            int pageRows = 0;
            while (page.next()) {
                // The last row's ID stays in "after" and becomes the cursor of the next page.
                after = page.value(QStringLiteral("ID")).toUInt();
                ++pageRows;
            }
            rows += pageRows;
            if (pageRows == 0)
                break;
        }
    }
    // Rows add up over all iterations, so the division gives the rows of one walk.
    state.counters["rows"] = benchmark::Counter(double(rows) / double(state.iterations()));
}
BENCHMARK(recursiveListingWalk)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(3.0));

void listFilesCount(benchmark::State &state)
{
    CDBAPI api;
    const QString flags = CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleEntriesNotTrashed, true);
    int count = 0;
    for (auto _ : state)
        count = api.getListFilesCount(benchListingSpace, QString(), QStringLiteral("/"), flags, QString(),
            Qt::CaseSensitive);
    state.counters["entries"] = count;
}
BENCHMARK(listFilesCount)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(3.0));

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    QTemporaryDir folder;
    if (!folder.isValid() || !QDir(folder.path()).mkpath(QStringLiteral("sqltemp")))
        return 1;
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(folder.filePath(QStringLiteral("bench.sqlite")), QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(folder.filePath(QStringLiteral("sqltemp"))), 0));
    if (!benchListingFill())
        return 1;

    const int status = kmBenchRun(argc, argv);
    // Connections are released before the temporary folder's destructor deletes the database file.
    CDBConnection::releaseAll();
    return status;
}
