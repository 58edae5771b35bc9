// The read-confirmation matrix of a large Space: one sorted page of 1,000
// rows, grouped (latest version per member and file) and not grouped, over
// 10,000 files with three versions each (a third of them not yet numbered)
// and 20 members, a tenth of the pairs confirmed.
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
#include "db/DBTransactionGuard.h"
#include "misc/Optional.h"

namespace {

// Must stay at 105 or more, because the timed query names file105.txt. Both sizes given here
// satisfy that.
const int benchReadConfFiles = benchSmokeSize(10000, 200);
const int benchReadConfMembers = 20;

// Runs one statement without bound values. If it could not be made, execute is skipped and the
// result is false.
bool benchReadConfExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

// Creates the tables, then writes the Space, members, files, versions and confirmations in one
// transaction. IDs are not read back: the code counts on fresh tables numbering their rows from 1
// in insert order. Inserting a row elsewhere or changing the order would make the references point
// at the wrong rows.
bool benchReadConfFill()
{
    CCreateDatabase schema;
    for (const CDBDefinition &definition : schema.definitionsInOrder()) {
        if (!definition.isDeprecated() && !benchReadConfExec(definition.sql()))
            return false;
    }
    // At full size this covers 10,000 files, 30,000 versions and 60,000 confirmations. With a
    // commit for each insert, SQLite would take far longer.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    if (!benchReadConfExec(QStringLiteral("INSERT INTO tbl_space (Phase, Mode, CreationTime, GlobalID, "
                                          "OriginalName, SpaceKey, URL) VALUES (0, 0, 1000.0, 'space', "
                                          "'Space', 'key', 'url')")))
        return false;
    // Address book row and user row are added in pairs, so member m has m as its address ID and as
    // its user ID. The confirmations below bind m as UserID on that ground.
    for (int m = 1; m <= benchReadConfMembers; ++m) {
        if (!benchReadConfExec(QStringLiteral("INSERT INTO tbl_addressbook (RegistrationID, UserRegName) "
                                              "VALUES (1, 'member%1')").arg(m))
            || !benchReadConfExec(QStringLiteral("INSERT INTO tbl_user (UserSpaceID, AddressID, "
                                                 "UserStatus) VALUES (1, %1, 0)").arg(m)))
            return false;
    }
    CDBQuery file = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, Path, Name) VALUES (1, 1, 4, 1000.0, ?, ?)"));
    CDBQuery version = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_version (SpaceID, FileID, CreatorID, CreateTime, Flags, VersionNo, GlobalID) "
        "VALUES (1, ?, 1, 1000.0, 0, ?, ?)"));
    CDBQuery confirmation = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_readconfirmation (SpaceID, FileID, VersionID, UserID, RemoteID, "
        "ConfirmationTime) VALUES (1, ?, ?, ?, ?, 1000.0)"));
    // Mirrors the ID the version table gives out: version v of file f gets 3 * (f - 1) + v, so the
    // first version of file 2 is number 4. It has to be raised once per inserted version.
    unsigned int versionID = 0;
    unsigned int remoteID = 0;
    for (int f = 1; f <= benchReadConfFiles; ++f) {
        file.bindValue(0, QVariant(QStringLiteral("/Folder%1/").arg(f % 100)));
        file.bindValue(1, QVariant(QStringLiteral("file%1.txt").arg(f)));
        if (!file.execute())
            return false;
        for (int v = 1; v <= 3; ++v) {
            ++versionID;
            version.bindValue(0, QVariant(uint(f)));
            // Every third file's last version is not numbered yet.
            version.bindValue(1, QVariant(uint((v == 3 && f % 3 == 0) ? 0 : v)));
            version.bindValue(2, QVariant(QStringLiteral("v-%1").arg(versionID)));
            if (!version.execute())
                return false;
            for (int m = 1; m <= benchReadConfMembers; ++m) {
                // Among 20 members in a row exactly two meet the condition for a given version.
                // For file 1, version 1 they are members 8 and 18; for version 2 they are 7 and
                // 17, so the confirming members shift from version to version.
                if ((f + v + m) % 10 != 0)
                    continue;
                confirmation.bindValue(0, QVariant(uint(f)));
                confirmation.bindValue(1, QVariant(versionID));
                confirmation.bindValue(2, QVariant(uint(m)));
                // Counts up across all files, so no two confirmations share a RemoteID.
                confirmation.bindValue(3, QVariant(++remoteID));
                if (!confirmation.execute())
                    return false;
            }
        }
    }
    return guard.commit();
}

void readConfirmationPage(benchmark::State &state)
{
    // The benchmark argument picks the form: 1 lists each version on its own, 0 groups them to the
    // latest.
    const bool allVersions = state.range(0) != 0;
    const QString versionFlags = CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeleted, true);
    int rows = 0;
    for (auto _ : state) {
        // The folder and name passed belong to a row the fill wrote: file 105 lies in "/Folder5/"
        // because 105 % 100 is 5. Changing the folder rule or the name pattern there means
        // changing these two texts as well.
        CDBQuery query = CDBAPI().getReadConfirmationInfos(1, {}, {}, QString(), versionFlags,
            COptional<bool>(), QString(), false, QString(), CDBGlobal::Contains, Qt::CaseInsensitive, {},
            allVersions, true, 1000, QStringLiteral("/Folder5/"), QStringLiteral("file105.txt"), 1, 3);
        // Starts again in each iteration, so the counter shows the rows of one page. Stepping
        // through them is part of the measured time.
        rows = 0;
        while (query.next())
            ++rows;
    }
    state.counters["rows"] = rows;
}
// Registers two runs, the ungrouped form first and then the grouped one; the argument's name
// appears in the report to tell them apart.
BENCHMARK(readConfirmationPage)->Arg(1)->Arg(0)->ArgName("allVersions")->Unit(benchmark::kMillisecond);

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
    // The fill runs before the benchmarks, so its time is in no result; if it fails, the program
    // ends with status 1.
    if (!benchReadConfFill())
        return 1;

    const int status = kmBenchRun(argc, argv);
    // Comes before the return because the temporary folder with the database file is removed when
    // main's locals are destroyed.
    CDBConnection::releaseAll();
    return status;
}
