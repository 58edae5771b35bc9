// One page of the activity view's search (4000 entries, ascending, with a text
// pattern) over a log of 100,000 entries in ten Spaces whose slots refer to
// about 20,000 distinct detail texts.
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
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"

namespace {

const int benchLogSpaces = 10;
const int benchLogEntries = benchSmokeSize(100000, 2000);
// Must be at least 20, because benchLogFill takes remainders by benchLogTexts / 20: 1,000 for
// 20,000 texts and 20 for 400. A multiple of 100 keeps the share of "report" names at a fifth.
const int benchLogTexts = benchSmokeSize(20000, 400);
// 2026-03-01 and the 99 days after it.
const long long benchLogFirstDay = 2461101;

// Runs one statement without bound values. A statement that could not be made is not executed and
// counts as a failure.
bool benchLogExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

// Creates the tables first, then writes all rows in one transaction. The first failing statement
// ends the fill with false before the commit, and main then gives up without running the
// benchmark.
bool benchLogFill()
{
    CCreateDatabase schema;
    for (const CDBDefinition &definition : schema.definitionsInOrder()) {
        if (!definition.isDeprecated() && !benchLogExec(definition.sql()))
            return false;
    }
    // SQLite would otherwise commit each of the more than 100,000 inserts on its own, which is far
    // slower.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    // The rows below refer to these Spaces as 1 to 10, so they count on the fresh table numbering
    // its rows from 1 in insert order.
    for (int space = 1; space <= benchLogSpaces; ++space) {
        if (!benchLogExec(QStringLiteral("INSERT INTO tbl_space (Phase, Mode, CreationTime, GlobalID, "
                                         "OriginalName, SpaceKey, URL) VALUES (0, 0, 1000.0, 'space-%1', "
                                         "'Space', 'key', 'url')")
                              .arg(space)))
            return false;
    }
    // Row ID 10 * k + s belongs to Space s; even k: a folder path, odd k: a
    // file name, a fifth of which hold "report".
    CDBQuery detail = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_logdetail (SpaceID, Detail, DetailHash) VALUES (?, ?, ?)"));
    for (int i = 0; i < benchLogTexts; ++i) {
        // For i = 10, k is 1, so row 11 holds "report-10.docx" for Space 1. For i = 30, k is 3 and
        // row 31 holds "notes-30.docx".
        const int k = i / 10;
        const QString text = (k % 2 == 0)
            ? QStringLiteral("/Projects/P%1/Drafts/").arg(i)
            : QStringLiteral("%1-%2.docx").arg(k % 10 == 1 ? QStringLiteral("report") : QStringLiteral("notes")).arg(i);
        detail.bindValue(0, QVariant(uint(1 + i % benchLogSpaces)));
        detail.bindValue(1, QVariant(text));
        // The running number stands in the hash column; it is not computed from the text.
        detail.bindValue(2, QVariant(uint(i)));
        if (!detail.execute())
            return false;
    }
    CDBQuery log = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_log (SpaceID, UserID, DeviceID, AddressID, Type, Flags, Date, Time, "
        "DetailID1, DetailID2) VALUES (?, ?, 1, ?, ?, 0, ?, ?, ?, ?)"));
    const int types[] = {31, 32, 33, 37, 39, 50};
    for (int i = 0; i < benchLogEntries; ++i) {
        const int space = 1 + i % benchLogSpaces;
        // Detail rows of the entry's own Space.
        const int pathRow = ((i * 7) % (benchLogTexts / 20)) * 20 + space;
        // For i = 1 the Space is 2, the path row is 7 * 20 + 2 = 142 (k = 14, even) and the name
        // row is 13 * 20 + 10 + 2 = 272 (k = 27, odd). A name holds "report" when i is a multiple
        // of 5, so the matching entries all lie in Spaces 1 and 6 and carry UserID 1.
        const int nameRow = ((i * 13) % (benchLogTexts / 20)) * 20 + 10 + space;
        log.bindValue(0, QVariant(uint(space)));
        log.bindValue(1, QVariant(uint(1 + i % 5)));
        log.bindValue(2, QVariant(uint(1 + i % 5)));
        log.bindValue(3, QVariant(types[i % 6]));
        // A thousand entries share a day, and their time grows with i, so date and time ascend in
        // insert order. Entry 99,999 falls on day 99.
        log.bindValue(4, QVariant(qlonglong(benchLogFirstDay + i / 1000)));
        log.bindValue(5, QVariant(uint((i % 1000) * 60000)));
        log.bindValue(6, QVariant(uint(pathRow)));
        log.bindValue(7, QVariant(uint(nameRow)));
        if (!log.execute())
            return false;
    }
    return guard.commit();
}

void logSearchPage(benchmark::State &state)
{
    // Index n - 1 holds the log types whose detail n may be searched. The sets are built ahead of
    // the loop and so are not timed.
    QVarLengthArray<QSet<CDBLogType::LogType>, 4> searchable;
    for (int n = 1; n <= 4; ++n)
        searchable.append(CDBLogType::logTypesForSearchableDetail(n).toSet());
    QSet<unsigned int> spaces;
    for (int space = 1; space <= benchLogSpaces; ++space)
        spaces.insert(uint(space));
    int rows = 0;
    int marked = 0;
    for (auto _ : state) {
        // The range from the first day to 100 days later covers all the entries, and all ten
        // Spaces are passed, so neither narrows the search.
        CDBQuery query = CDBAPI().getLogAndSearch(benchLogFirstDay, benchLogFirstDay + 100, spaces,
            {0, true}, {0, true}, {CDBLogMetaType::LMT_None, 0}, QStringLiteral("report"),
            CDBGlobal::Contains, Qt::CaseInsensitive, {}, {}, {}, {}, CDBLogType::s_ExcludeLogTypes.toSet(),
            searchable, true, 4000, 0);
        // Both counts restart with each iteration; the counters show one page, not the sum over
        // the run.
        rows = 0;
        marked = 0;
        // Reading the rows belongs to the measured work, since SQLite produces results as they are
        // stepped through.
        while (query.next()) {
            ++rows;
            marked += query.value(QStringLiteral("Search")).toInt();
        }
    }
    state.counters["rows"] = rows;
    state.counters["marked"] = marked;
}
BENCHMARK(logSearchPage)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    QDir(folder.path()).mkpath(QStringLiteral("sqltemp"));
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(folder.filePath(QStringLiteral("kavrimond.sqlite")), QString(), QString(),
            QString(), CDBConnectOptions::sqliteConnectOptions(folder.filePath(QStringLiteral("sqltemp"))), 0));
    if (!benchLogFill())
        return 1;

    const int status = kmBenchRun(argc, argv);
    // Releases the connections while the folder with the database file still exists; the folder is
    // removed when main returns.
    CDBConnection::releaseAll();
    return status;
}
