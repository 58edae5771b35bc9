// Database layer against the sqlite3 C API, side by side in one run: the same
// statements on the same file (WAL, the connection's pragmas, the same
// libsqlite3), once through CDBQuery/CDBConnection and once through plain
// sqlite3_* calls. Every benchmark counts rows, so the ratio of the two
// items_per_second figures of a pair is the layer's share of the C API's speed.
//
//   insert        100,000 rows in one transaction, one reused prepared INSERT
//   pointSelect   SELECT of one row by ID, every column read
//   fullRead      one SELECT returning all 100,000 rows, every column read
//   threads       4 threads x 25,000 point SELECTs, each on its own connection
//
// Run with --benchmark_repetitions=N and compare medians; the machine is
// shared, so both sides of a pair must come from the same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include "BenchSupport.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"

namespace {

// Row count and ID range in one: the seeded IDs run from 1 to this value, and the point selects
// use it as their modulus. Smoke runs use the second figure.
const int kBenchDbRows = benchSmokeSize(100000, 2000);
const int kBenchDbThreads = 4;
const int kBenchDbPointsPerThread = benchSmokeSize(25000, 500);

// One row of the benchmark table, in the forms each side binds.
struct SBenchDbRow
{
    // The C side binds nameUtf8 and hash by pointer without copying, so a row must neither change
    // nor move while a statement uses it.
    qint64 id;
    qint64 parent;
    QString name;
    std::string nameUtf8;
    qint64 size;
    double mtime;
    QByteArray hash;
    qint64 flags;
};

// Filled once by main before the benchmarks start and only read after that; both insert benchmarks
// and the seeding walk the same rows.
std::vector<SBenchDbRow> &benchDbRows()
{
    static std::vector<SBenchDbRow> rows;
    return rows;
}

// Set by main before the first connection is opened; the C side reads it on each open, worker
// threads included.
QString &benchDbFile()
{
    static QString file;
    return file;
}

// The rows depend only on the index, so each run and both sides of a pair handle identical data.
void benchDbMakeRows()
{
    std::vector<SBenchDbRow> &rows = benchDbRows();
    rows.reserve(kBenchDbRows);
    for (int i = 0; i < kBenchDbRows; ++i) {
        SBenchDbRow row;
        // IDs start at 1 and have no gaps, which is what lets a point select compute an ID that
        // exists. Fifty rows share a parent: 0 to 49 get parent 0, row 50 gets parent 1.
        row.id = i + 1;
        row.parent = i / 50;
        // Mostly plain names, some with letters beyond ASCII.
        row.name = (i % 16 == 0 ? QStringLiteral("Grüße-%1.txt") : QStringLiteral("report-%1.pdf"))
                       .arg(i, 6, 10, QLatin1Char('0'));
        // Converted ahead of time, so the C insert does not pay for UTF-8 conversion inside the
        // timed loop; the layer binds the QString form.
        row.nameUtf8 = row.name.toStdString();
        // Spreads the sizes below 10,000,000: for i = 3000 the product 12,297,000 wraps to
        // 2,297,000.
        row.size = qint64(i) * 4099 % 10000000;
        row.mtime = 1.7e9 + i * 0.5;
        // 32 copies of the index's low byte, so the pattern repeats after 256 rows: row 300 is
        // filled with 44.
        row.hash = QByteArray(32, char(i & 0xff));
        row.flags = i % 7;
        rows.push_back(row);
    }
}

// SQL parameters can't stand for a table name, so %1 is filled in by QString::arg. The two insert
// benchmarks and the read data each get their own table with this layout.
const char *const kBenchDbCreate = "CREATE TABLE IF NOT EXISTS %1 (ID INTEGER PRIMARY KEY, "
                                   "ParentID INTEGER, Name TEXT, Size INTEGER, MTime REAL, "
                                   "Hash BLOB, Flags INTEGER)";
// The placeholders follow the column list, so both sides bind in this order; the C API counts them
// from 1, the layer from 0.
const char *const kBenchDbInsert = "INSERT INTO %1 (ID, ParentID, Name, Size, MTime, Hash, Flags) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?)";

// ---- the C API side ---------------------------------------------------------

sqlite3 *benchDbOpenC()
{
    sqlite3 *db = nullptr;
    // The flags and busy timeout Qt's driver opens with.
    if (sqlite3_open_v2(benchDbFile().toUtf8().constData(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed; closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // page_size has to come before the switch to WAL, because the page size can't be changed once
    // the database is in that mode. The cache size is in pages: 4096 pages of 4096 bytes make 16
    // MiB per connection.
    sqlite3_exec(db,
        "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
        "PRAGMA cache_size=4096",
        nullptr, nullptr, nullptr);
    return db;
}

// Reads every column of the current row the way a C caller would.
qint64 benchDbReadRowC(sqlite3_stmt *stmt)
{
    // Columns are read by position, counted from 0, so the indexes depend on the column order of
    // the CREATE statement. The sum gives each read a use, so that none can be dropped as dead
    // code.
    qint64 sum = sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 1);
    const unsigned char *name = sqlite3_column_text(stmt, 2);
    // Asked for after sqlite3_column_text, so the length is that of the UTF-8 text. The pointer is
    // checked because a NULL column yields a null pointer.
    sum += sqlite3_column_bytes(stmt, 2) + (name ? name[0] : 0);
    sum += sqlite3_column_int64(stmt, 3);
    sum += qint64(sqlite3_column_double(stmt, 4));
    const void *hash = sqlite3_column_blob(stmt, 5);
    sum += sqlite3_column_bytes(stmt, 5) + (hash ? *static_cast<const char *>(hash) : 0);
    sum += sqlite3_column_int64(stmt, 6);
    return sum;
}

// Prepares the statement once and reuses it for all lookups. The connection belongs to the caller,
// and must not be used by another thread's lookups if each thread is to have its own.
qint64 benchDbPointSelectsC(sqlite3 *db, int count, int seed)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM bench_file WHERE ID = ?", -1, &stmt, nullptr);
    qint64 sum = 0;
    for (int i = 0; i < count; ++i) {
        // Jumps through the table instead of reading neighbours: with seed 0 and 100,000 rows, i =
        // 1 gives ID 7920 and i = 13 gives 102,947 % 100,000 + 1 = 2948. 7919 is prime and does
        // not divide the row count, so IDs repeat only after as many lookups as there are rows.
        sqlite3_bind_int64(stmt, 1, (qint64(i) * 7919 + seed) % kBenchDbRows + 1);
        // ID is the primary key, so there is at most one row; the further step that ends the loop
        // runs the statement to completion.
        while (sqlite3_step(stmt) == SQLITE_ROW)
            sum += benchDbReadRowC(stmt);
        // A stepped statement must be reset before it takes new bindings, otherwise the next bind
        // fails with SQLITE_MISUSE.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return sum;
}

void C_insert(benchmark::State &state)
{
    sqlite3 *db = benchDbOpenC();
    const QByteArray create = QString::fromLatin1(kBenchDbCreate).arg("bench_insert_c").toUtf8();
    const QByteArray insert = QString::fromLatin1(kBenchDbInsert).arg("bench_insert_c").toUtf8();
    sqlite3_exec(db, create.constData(), nullptr, nullptr, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied with the timer stopped; rows left from the previous iteration would collide on
        // the primary key.
        sqlite3_exec(db, "DELETE FROM bench_insert_c", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        // One transaction around all rows means one commit; without it each INSERT would commit,
        // and with synchronous=FULL sync, by itself.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        // Preparing is inside the timed part here, as it is in Layer_insert.
        sqlite3_prepare_v2(db, insert.constData(), -1, &stmt, nullptr);
        for (const SBenchDbRow &row : benchDbRows()) {
            sqlite3_bind_int64(stmt, 1, row.id);
            sqlite3_bind_int64(stmt, 2, row.parent);
            // SQLITE_STATIC tells SQLite not to copy the bytes. That holds because the row lives
            // in the shared vector, which outlasts the statement.
            sqlite3_bind_text(stmt, 3, row.nameUtf8.data(), int(row.nameUtf8.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 4, row.size);
            sqlite3_bind_double(stmt, 5, row.mtime);
            sqlite3_bind_blob(stmt, 6, row.hash.constData(), row.hash.size(), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 7, row.flags);
            if (sqlite3_step(stmt) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kBenchDbRows);
}

void C_pointSelect(benchmark::State &state)
{
    sqlite3 *db = benchDbOpenC();
    // Has to equal the count in Layer_pointSelect, as does the seed of 0, so that both sides look
    // up the same IDs.
    const int perIteration = 10000;
    qint64 sum = 0;
    for (auto _ : state)
        sum += benchDbPointSelectsC(db, perIteration, 0);
    // Makes the sum count as used, so the compiler can't remove the reads that feed it.
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * perIteration);
}

void C_fullRead(benchmark::State &state)
{
    sqlite3 *db = benchDbOpenC();
    qint64 sum = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM bench_file", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            sum += benchDbReadRowC(stmt);
            // Counts the rows really returned, so the reported rate rests on what was read and not
            // on the expected table size.
            ++rows;
        }
        sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
    state.SetItemsProcessed(rows);
}

void C_threads(benchmark::State &state)
{
    // Atomic because the workers add to it concurrently; each adds once, after its lookups, so
    // contention hardly affects the timing.
    std::atomic<qint64> sum {0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kBenchDbThreads; ++t) {
            threads.emplace_back([t, &sum] {
                // Each worker opens its own connection, and that cost is part of the measured
                // time. The seeds 0, 1000, 2000 and 3000 start the threads at different IDs.
                sqlite3 *db = benchDbOpenC();
                sum += benchDbPointSelectsC(db, kBenchDbPointsPerThread, t * 1000);
                sqlite3_close(db);
            });
        }
        // All workers are joined within the iteration, since they hold a reference to sum and
        // their work must be finished before the time is taken.
        for (std::thread &thread : threads)
            thread.join();
    }
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * kBenchDbThreads * kBenchDbPointsPerThread);
}

// ---- the layer's side -------------------------------------------------------

// Reads every column of the current row the way the agent's code does: by
// column name through the typed readers.
qint64 benchDbReadRowLayer(const CDBQuery &query)
{
    // Looks columns up by name, so the cost of finding a column is part of what is measured and
    // the column order does not matter here.
    qint64 sum = query.valueAsLongLong(QStringLiteral("ID")) + query.valueAsLongLong(QStringLiteral("ParentID"));
    const QString name = query.valueAsString(QStringLiteral("Name"));
    // The size is in UTF-16 units while the C side adds UTF-8 bytes: "Grüße-000016.txt" counts 16
    // here and 18 there. The two sums therefore differ and are not meant to be compared.
    sum += name.size() + (name.isEmpty() ? 0 : name.at(0).unicode());
    sum += query.valueAsLongLong(QStringLiteral("Size"));
    sum += qint64(query.valueAsDouble(QStringLiteral("MTime")));
    const QByteArray hash = query.valueAsByteArray(QStringLiteral("Hash"));
    sum += hash.size() + (hash.isEmpty() ? 0 : hash.at(0));
    sum += query.valueAsLongLong(QStringLiteral("Flags"));
    return sum;
}

// Calls mkPrepared for every lookup, so the layer's cost of obtaining a statement is counted each
// time, whereas the C side prepares once per call. A failed execute ends the lookups and returns
// -1 in place of the sum.
qint64 benchDbPointSelectsLayer(int count, int seed)
{
    qint64 sum = 0;
    for (int i = 0; i < count; ++i) {
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT * FROM bench_file WHERE ID = ?"));
        // The same ID formula as on the C side; a change to one has to be made in the other, or
        // the pair no longer does equal work.
        query.bindValue(0, (qint64(i) * 7919 + seed) % kBenchDbRows + 1);
        if (!query.execute())
            return -1;
        while (query.next())
            sum += benchDbReadRowLayer(query);
    }
    return sum;
}

void Layer_insert(benchmark::State &state)
{
    // The transaction calls go through this connection, while the queries below are created
    // without naming one.
    CDBConnection *connection = CDBConnection::aquire();
    CDBQuery::mkQuery(QString::fromLatin1(kBenchDbCreate).arg("bench_insert_layer")).execute();
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed, as on the C side, and needed for the same reason: the IDs are inserted again in
        // each iteration.
        CDBQuery::mkQuery(QStringLiteral("DELETE FROM bench_insert_layer")).execute();
        state.ResumeTiming();
        connection->beginTransaction();
        // One query object serves all rows; each pass overwrites all seven bindings and executes
        // again.
        CDBQuery query = CDBQuery::mkPrepared(QString::fromLatin1(kBenchDbInsert).arg("bench_insert_layer"));
        for (const SBenchDbRow &row : benchDbRows()) {
            query.bindValue(0, row.id);
            query.bindValue(1, row.parent);
            query.bindValue(2, row.name);
            query.bindValue(3, row.size);
            query.bindValue(4, row.mtime);
            query.bindValue(5, row.hash);
            query.bindValue(6, row.flags);
            if (!query.execute())
                state.SkipWithError("insert failed");
        }
        connection->commitTransaction();
    }
    state.SetItemsProcessed(state.iterations() * kBenchDbRows);
}

void Layer_pointSelect(benchmark::State &state)
{
    const int perIteration = 10000;
    qint64 sum = 0;
    for (auto _ : state)
        sum += benchDbPointSelectsLayer(perIteration, 0);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * perIteration);
}

void Layer_fullRead(benchmark::State &state)
{
    qint64 sum = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        // Created anew in each iteration, matching the C side, which also prepares and finalizes
        // inside its timed loop.
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT * FROM bench_file"));
        if (!query.execute())
            state.SkipWithError("select failed");
        while (query.next()) {
            sum += benchDbReadRowLayer(query);
            ++rows;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(rows);
}

void Layer_threads(benchmark::State &state)
{
    std::atomic<qint64> sum {0};
    for (auto _ : state) {
        std::vector<QThread *> threads;
        for (int t = 0; t < kBenchDbThreads; ++t) {
            // QThread::create returns a thread that is not yet running and is owned by the caller,
            // hence the explicit start and the later delete.
            threads.push_back(QThread::create([t, &sum] {
                sum += benchDbPointSelectsLayer(kBenchDbPointsPerThread, t * 1000);
                // Called on the worker itself, as its last step, so the release is made from the
                // thread that ran the queries and falls within the measured time.
                CDBConnection::release();
            }));
            threads.back()->start();
        }
        for (QThread *thread : threads) {
            // Deleting a QThread that is still running aborts the program, so the wait must come
            // first.
            thread->wait();
            delete thread;
        }
    }
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * kBenchDbThreads * kBenchDbPointsPerThread);
}

// Pairs run next to each other so both sides see the same machine load.
BENCHMARK(C_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Layer_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
// With no fixed iteration count, the library repeats the select benchmarks until the timing is
// long enough; inserts and thread runs are held to three iterations.
BENCHMARK(C_pointSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(Layer_pointSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(C_fullRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Layer_fullRead)->Unit(benchmark::kMillisecond);
// The work happens in other threads, so the main thread's CPU time would say little; UseRealTime
// bases the rate on wall-clock time.
BENCHMARK(C_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Layer_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The file with the 100,000 rows the reads use, written through the C API.
bool benchDbSeed()
{
    sqlite3 *db = benchDbOpenC();
    if (!db)
        return false;
    const QByteArray create = QString::fromLatin1(kBenchDbCreate).arg("bench_file").toUtf8();
    const QByteArray insert = QString::fromLatin1(kBenchDbInsert).arg("bench_file").toUtf8();
    // From here on each step runs only if all earlier ones succeeded, and ok carries the first
    // failure through to the return value.
    bool ok = sqlite3_exec(db, create.constData(), nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, insert.constData(), -1, &stmt, nullptr) == SQLITE_OK;
    for (const SBenchDbRow &row : benchDbRows()) {
        if (!ok)
            break;
        sqlite3_bind_int64(stmt, 1, row.id);
        sqlite3_bind_int64(stmt, 2, row.parent);
        sqlite3_bind_text(stmt, 3, row.nameUtf8.data(), int(row.nameUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 4, row.size);
        sqlite3_bind_double(stmt, 5, row.mtime);
        sqlite3_bind_blob(stmt, 6, row.hash.constData(), row.hash.size(), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 7, row.flags);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    }
    // Runs on failure too: finalizing a null statement does nothing, and an open one would keep
    // the connection from closing.
    sqlite3_finalize(stmt);
    // Skipped after a failure; closing the connection then rolls the open transaction back, so no
    // partly filled table is left.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

} // namespace

// Order matters here: the file path and the layer's default options come first, then the rows,
// then the seeded table the read benchmarks need, and only then the run.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    // Deletes the folder and the database in it when main returns.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    // Created before its path goes into the connection options below.
    QDir(folder.path()).mkpath(QStringLiteral("sqltemp"));
    benchDbFile() = folder.filePath(QStringLiteral("bench.sqlite"));
    // Points the layer at the same file the C side opens; set before any CDBQuery is made.
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(benchDbFile(), QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(folder.filePath(QStringLiteral("sqltemp"))), 0));
    benchDbMakeRows();
    if (!benchDbSeed())
        return 1;

    const int status = kmBenchRun(argc, argv);
    // Releases the layer's connections before the temporary folder is removed; the status is kept
    // in a variable so that this can come between the run and the return.
    CDBConnection::releaseAll();
    return status;
}
