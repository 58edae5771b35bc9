// The schema engine's work on a database file: reading and comparing the
// stored schema, creating, rebuilding and repairing tables, the version rows
// and the removal of the file.

#include "db/CreateDatabase.h"

#include <algorithm>
#include <atomic>

#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QStorageInfo>

#include "IniFile/VersionNumber.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBGlobal.h"
#include "db/DBTransactionGuard.h"
#include "db/DataBase.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/StartUpController.h"
#include "misc/Path.h"

namespace {

// A file with this many tables and no version row is of the oldest schema.
constexpr int kOldSchemaTableCount = 29;
// Reported and recorded together with version 0 when a file of the oldest schema has no version
// row.
const char *const kOldSchemaKernelVersion = "3.0.060 Beta";
// A version-2 row written by a kernel below this is really version 3.
const char *const kVersion3Limit = "3.0.165";
// A table under rebuild is first built under this prefix.
const char *const kTempPrefix = "temp";
// Alias of the source table in the row copy; the selected columns are qualified with it.
const char *const kSourceAlias = "_orig_";
constexpr int kPageSize = 4096;
// More free pages than this make a file with 4096-byte pages worth a VACUUM.
constexpr qint64 kFreePageLimit = 4000;
// A page-size conversion writes a second copy of the file (and a journal).
constexpr double kConversionSpaceFactor = 2.1;

// Shared by all objects of the class, and atomic so that it can be set while another thread is
// rebuilding.
std::atomic<CCreateDatabase::RebuildHook> s_RebuildHook {nullptr};

// The table "tbl_control" would be rebuilt as "temptbl_control". restore() relies on this plain
// prefix to get the original name back by cutting it off.
QString tempName(const QString &tableName)
{
    return QLatin1String(kTempPrefix) + tableName;
}

// Names SQLite keeps for itself, and names of rebuild tables.
bool isReservedName(const QString &tableName)
{
    // Matches anywhere in the name and with regard to case, not only at the start. updateTable()
    // refuses such a table, while restoreTable() passes over it as a success, so a declared table
    // needs a name without either word.
    return tableName.contains(QLatin1String("sqlite"))
        || tableName.contains(QLatin1String(kTempPrefix));
}

// Two definitions name the same object in the same way; the stored texts
// lack "IF NOT EXISTS".
bool isSameDefinition(const CDBDefinition &left, const CDBDefinition &right)
{
    // The table is compared too, so an index that moved to another table counts as changed even
    // under its old name.
    if (left.kind() != right.kind() || left.name() != right.name()
        || left.tableName() != right.tableName())
        return false;
    QString leftSql = left.sql();
    QString rightSql = right.sql();
    // The words are replaced by one blank, not by nothing: "CREATE TABLE IF NOT EXISTS t ("
    // becomes "CREATE TABLE t (", the form SQLite stores. What remains is compared letter by
    // letter, case included.
    leftSql.replace(QLatin1String(" IF NOT EXISTS "), QLatin1String(" "));
    rightSql.replace(QLatin1String(" IF NOT EXISTS "), QLatin1String(" "));
    return leftSql == rightSql;
}

// The first column of the query's first row as a number.
qint64 firstValue(CDBQuery &query, bool *ok)
{
    // A query without a row is a failure, not a zero; a value that is no number also clears the
    // flag, through toLongLong().
    if (!query.next()) {
        *ok = false;
        return 0;
    }
    return query.value(0).toLongLong(ok);
}

} // namespace

void CCreateDatabase::setRebuildHookForTesting(RebuildHook hook)
{
    s_RebuildHook.store(hook);
}

void CCreateDatabase::announce(const QString &tableName, RebuildStep step) const
{
    // The pointer is loaded once into a local, so a hook that is reset between the test and the
    // call cannot turn into a call through null.
    if (RebuildHook hook = s_RebuildHook.load())
        hook(tableName, step);
}

// ---- reading the file's schema ----------------------------------------------

CDBQuery CCreateDatabase::getAllTableNames(bool *ok)
{
    bool made = false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT tbl_name FROM sqlite_master WHERE type = 'table' ORDER BY tbl_name"),
        &made);
    // A query that could not be made is not executed. The flag is the only sign of failure, as the
    // query object is returned either way.
    const bool executed = made && query.execute();
    if (ok)
        *ok = executed;
    return query;
}

int CCreateDatabase::getTableCount()
{
    bool ok = false;
    CDBQuery query = getAllTableNames(&ok);
    if (!ok)
        return -1;
    const int rows = query.rowCount();
    // An unknown row count becomes -1 like a failed read, so that 0 keeps its meaning of a file
    // without tables.
    return rows < 0 ? -1 : rows;
}

CDBQuery CCreateDatabase::getTableInfos(bool *ok)
{
    // Leaves out sqlite_sequence and the automatic indices behind UNIQUE and PRIMARY KEY
    // constraints. They are not declared, so update() would otherwise take them for leftovers and
    // try to drop them.
    const QString notSQLite = CDBGlobal::makeUnbindedLike(QStringLiteral("name"),
        QStringLiteral("sqlite_"), CDBGlobal::StartsWith, true, Qt::CaseInsensitive);
    bool made = false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral(
            "SELECT * FROM sqlite_master WHERE (type = 'table' OR type = 'index') AND %1")
            .arg(notSQLite),
        &made);
    const bool executed = made && query.execute();
    if (ok)
        *ok = executed;
    return query;
}

CDBQuery CCreateDatabase::getTableInfo(const QString &tableName, bool *ok)
{
    const QString notSQLite
        = CDBGlobal::makeBindedLike(QStringLiteral("name"), true, Qt::CaseInsensitive);
    bool made = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT * FROM sqlite_master WHERE (type = 'table' OR type = 'index') "
                       "AND tbl_name = ? AND %1")
            .arg(notSQLite),
        &made);
    bool executed = false;
    if (made) {
        // The table name fills the first question mark and the pattern the one that comes with the
        // LIKE text, so the two conditions must keep their order in the statement.
        query.bindValue(0, tableName);
        query.bindValue(1,
            CDBGlobal::escapeLikePattern(
                QStringLiteral("sqlite_"), CDBGlobal::StartsWith, true, Qt::CaseInsensitive));
        executed = query.execute();
    }
    if (ok)
        *ok = executed;
    return query;
}

CDBTableInfo extractTableInfo(CDBQuery query)
{
    CDBTableInfo info;
    // The rows may come in any order, since each is sorted by its type. An empty table text in the
    // result is how updateTable() and restoreTable() recognise that the table does not exist.
    while (query.next()) {
        const QString type = query.valueAsString(QStringLiteral("type"), nullptr, true);
        const QString sql = query.valueAsString(QStringLiteral("sql"), nullptr, true);
        if (type == QLatin1String("table"))
            info.first = sql;
        else if (type == QLatin1String("index"))
            info.second.append(sql);
        else
            return CDBTableInfo();
    }
    return info;
}

CDBTableInfo CCreateDatabase::readTableInfo(const QString &tableName, bool *ok)
{
    // Callers have to look at the flag first: without it, a failed read could be mistaken for a
    // missing table.
    return extractTableInfo(getTableInfo(tableName, ok));
}

// ---- comparing ----------------------------------------------------------------

bool CCreateDatabase::isSimpleDiff(
    CDBDefinitionMap &left, CDBDefinitionMap &right, CDBCompareResult &result)
{
    // With entries on both sides nothing is touched, and compare() goes on to match them by name.
    if (!left.isEmpty() && !right.isEmpty())
        return false;
    // When both sides are empty the other branch runs, appends nothing and still reports the
    // comparison as settled.
    if (!left.isEmpty()) {
        result.leftOnly.append(left.values());
        left.clear();
    } else {
        result.rightOnly.append(right.values());
        right.clear();
    }
    return true;
}

bool CCreateDatabase::compare(
    CDBDefinitionMap &left, CDBDefinitionMap &right, CDBCompareResult &result)
{
    if (isSimpleDiff(left, right, result))
        return true;

    // Walk the smaller side and look each name up in the other.
    const bool walkLeft = right.size() >= left.size();
    // With 30 declared and 28 stored tables, 28 >= 30 is false, so the stored side is walked and
    // the declared one searched. The references below swap along with it, so the result lists keep
    // their meaning of left and right.
    CDBDefinitionMap &walked = walkLeft ? left : right;
    CDBDefinitionMap &searched = walkLeft ? right : left;
    QList<CDBDefinition> &walkedOnly = walkLeft ? result.leftOnly : result.rightOnly;
    QList<CDBDefinition> &searchedOnly = walkLeft ? result.rightOnly : result.leftOnly;

    // erase() hands back the next iterator, so the walk empties this map as it goes and needs no
    // increment.
    for (auto it = walked.begin(); it != walked.end(); it = walked.erase(it)) {
        const CDBDefinition def = it.value();
        const auto partner = searched.find(it.key());
        if (partner != searched.end()) {
            // Copied before the entry is erased; a reference into the map would dangle from the
            // next line on.
            const CDBDefinition other = partner.value();
            searched.erase(partner);
            // Puts the pair back into left and right order whichever side was walked. update()
            // depends on the declared definition being first and the stored one second.
            const CDBDefinition &l = walkLeft ? def : other;
            const CDBDefinition &r = walkLeft ? other : def;
            if (isSameDefinition(l, r))
                result.equal.append(l);
            else
                result.changed.append(qMakePair(l, r));
        } else if (!def.isDeprecated()) {
            // A deprecated definition is passed over only when the other side lacks it. If the
            // file still holds the object, it ends up among the equal or changed ones above.
            walkedOnly.append(def);
        }
    }
    // Matched entries were erased during the walk, so what is left here has no partner.
    for (auto it = searched.cbegin(); it != searched.cend(); ++it) {
        if (!it.value().isDeprecated())
            searchedOnly.append(it.value());
    }
    searched.clear();
    return true;
}

bool CCreateDatabase::checkUpdateRequired(CDBCompareResult &tables, CDBCompareResult &indices)
{
    // Work on copies, because compare() empties its arguments while createTables(),
    // createIndices() and updateTable() still need the members.
    CDBDefinitionMap declaredTables = m_TableDefinitions;
    CDBDefinitionMap declaredIndices = m_IndexDefinitions;
    CDBDefinitionMap fileTables;
    CDBDefinitionMap fileIndices;

    bool ok = false;
    CDBQuery query = getTableInfos(&ok);
    if (!ok)
        return false;
    while (query.next()) {
        const QString type = query.valueAsString(QStringLiteral("type"), nullptr, true);
        const QString name = query.valueAsString(QStringLiteral("name"), nullptr, true);
        const QString tbl_name = query.valueAsString(QStringLiteral("tbl_name"), nullptr, true);
        QString sql = query.valueAsString(QStringLiteral("sql"), nullptr, true);
        // SQLite quotes the name of a table that got it through ALTER TABLE
        // ... RENAME TO.
        sql.replace(QLatin1Char('"') + name + QLatin1Char('"'), name);
        // Declared texts went through simplified() as well. Without the same treatment here, a
        // mere line break in the stored text would count as a changed table.
        sql = sql.simplified();
        if (type == QLatin1String("table")) {
            // SQLite gives a table row the same value in both columns, and an index can never
            // carry the name of its table. A row that breaks either rule makes the whole
            // comparison fail, before anything is altered.
            KM_ASSERT((name == tbl_name));
            if (name != tbl_name)
                return false;
            fileTables.insert(
                name, CDBDefinition(CDBDefinition::TableKind, name, tbl_name, sql, false));
        } else if (type == QLatin1String("index")) {
            KM_ASSERT((name != tbl_name));
            if (name == tbl_name)
                return false;
            fileIndices.insert(
                name, CDBDefinition(CDBDefinition::IndexKind, name, tbl_name, sql, false));
        }
    }
    // The left side is the declared schema and the right side the file. Thus leftOnly means
    // missing from the file, and rightOnly means no longer declared.
    return compare(declaredTables, fileTables, tables)
        && compare(declaredIndices, fileIndices, indices);
}

// ---- creating -----------------------------------------------------------------

qint64 CCreateDatabase::bytesAvailable(const QString &filePath) const
{
    // Asks for the folder rather than the file, so the answer does not depend on the file existing
    // yet.
    const QStorageInfo storage(QFileInfo(filePath).absolutePath());
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

bool CCreateDatabase::createTables()
{
    CDBAPI api;
    bool ok = false;
    // SQLite fixes the text encoding when the first content is written, so this has to come before
    // any CREATE TABLE. On a file that already has tables it changes nothing.
    api.pragma(QStringLiteral("encoding=\"UTF-16\""), &ok);
    KM_ASSERT(ok);
    if (!ok)
        return false;

    ok = false;
    CDBQuery pageSizeQuery = api.pragma(QStringLiteral("page_size"), &ok);
    // firstValue() runs only on a query that succeeded; a failure leaves 0 and a cleared flag,
    // which ends the method below.
    const qint64 pageSize = ok ? firstValue(pageSizeQuery, &ok) : 0;
    KM_ASSERT(ok);
    if (!ok)
        return false;
    ok = false;
    CDBQuery freePagesQuery = api.pragma(QStringLiteral("freelist_count"), &ok);
    const qint64 freePages = ok ? firstValue(freePagesQuery, &ok) : 0;
    KM_ASSERT(ok);
    if (!ok)
        return false;

    if (pageSize != kPageSize) {
        const QString path
            = CDBConnectOptions::getDefault(CDBConnection::QSQLITE).getDatabaseName();
        const qint64 available = bytesAvailable(path);
        const qint64 size = QFileInfo(path).size();
        // A file of 100 MiB needs 210 MiB free. An unknown amount is -1, which is below the
        // product for any size, so the conversion is skipped then as well. Skipping is no error:
        // the file stays usable with its old page size.
        if (available < kConversionSpaceFactor * size) {
            KM_INFO << "Skipped page size conversion of the database."
                    << "Page size:" << pageSize << "File size:" << size
                    << "Available:" << available;
        } else {
            // The page size of a file in WAL mode cannot change.
            bool truncateOk = false;
            api.pragma(QStringLiteral("journal_mode=TRUNCATE"), &truncateOk);
            if (!truncateOk)
                return false;
            bool pageSizeOk = false;
            api.pragma(QStringLiteral("page_size=%1").arg(kPageSize), &pageSizeOk);
            const bool rebuilt = pageSizeOk && rebuildDatabase();
            bool walOk = false;
            // Asked for even when the conversion failed, and the three results are tested only
            // afterwards. Returning earlier would leave the file in TRUNCATE mode.
            api.pragma(QStringLiteral("journal_mode=WAL"), &walOk);
            if (!pageSizeOk || !rebuilt || !walOk)
                return false;
        }
    } else if (freePages > kFreePageLimit) {
        // Reached above 4000 free pages of 4096 bytes, about 15.6 MiB that the file can give back.
        // Below that the cost of rewriting the whole file is not taken on.
        if (!rebuildDatabase())
            return false;
    }

    // The hash gives the tables in no particular order, which is fine since SQLite does not
    // require a referenced table to exist at creation. After a failure the tables made so far
    // stay, and the next run skips them through "IF NOT EXISTS".
    for (auto it = m_TableDefinitions.cbegin(); it != m_TableDefinitions.cend(); ++it) {
        if (!createDBDefinition(it.value(), true))
            return false;
    }
    return true;
}

bool CCreateDatabase::createIndices()
{
    // The tables must exist by now, so this belongs after createTables() and update(). It also
    // brings back the changed indices that update() dropped.
    for (auto it = m_IndexDefinitions.cbegin(); it != m_IndexDefinitions.cend(); ++it) {
        if (!createDBDefinition(it.value(), true))
            return false;
    }
    return true;
}

bool CCreateDatabase::createDBDefinition(const CDBDefinition &def, bool skipDeprecated)
{
    KM_ASSERT(!def.isNull());
    if (def.isNull())
        return false;
    // Counts as success, so that one deprecated definition does not stop the loops in
    // createTables() and createIndices().
    if (skipDeprecated && def.isDeprecated())
        return true;
    if (def.isIndex())
        return createIndex(def.tableName(), def.name(), def.sql());
    return createTable(def.name(), def.sql());
}

bool CCreateDatabase::executeStatement(const QString &sql)
{
    bool ok = false;
    // The text is run as it stands, without bound values. Callers that build it from names must
    // therefore pass plain identifiers that need no quoting.
    CDBQuery query = CDBQuery::mkQuery(sql, &ok);
    if (ok && query.execute())
        return true;
    KM_CRITICAL << query.lastError().text();
    KM_CRITICAL << sql;
    return false;
}

bool CCreateDatabase::createTable(const QString &tableName, const QString &tableSql)
{
    Q_UNUSED(tableName)
    const QString &table_def = tableSql;
    KM_ASSERT(!table_def.isEmpty());
    if (table_def.isEmpty())
        return false;
    return executeStatement(table_def);
}

bool CCreateDatabase::createIndex(
    const QString &tableName, const QString &indexName, const QString &indexSql)
{
    Q_UNUSED(tableName)
    Q_UNUSED(indexName)
    const QString &index_def = indexSql;
    KM_ASSERT(!index_def.isEmpty());
    if (index_def.isEmpty())
        return false;
    return executeStatement(index_def);
}

bool CCreateDatabase::dropTableIfExists(const QString &tableName)
{
    // An identifier cannot be bound as a parameter, hence the insertion into the text. SQLite
    // removes the table's indices and its row in sqlite_sequence along with it, which is why a
    // rebuild saves both beforehand.
    return executeStatement(QStringLiteral("DROP TABLE IF EXISTS %1").arg(tableName));
}

bool CCreateDatabase::dropIndexIfExists(const QString &indexName)
{
    return executeStatement(QStringLiteral("DROP INDEX IF EXISTS %1").arg(indexName));
}

bool CCreateDatabase::renameTable(const QString &oldName, QString newName)
{
    // SQLite carries the table's indices and its sqlite_sequence row over to the new name. It
    // stores that name in quotes, which checkUpdateRequired() strips again before comparing.
    return executeStatement(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(oldName, newName));
}

// Builds one INSERT ... SELECT over the columns both tables share and then checks the number of
// rows. It opens no transaction itself: a failed copy is undone by the one that updateTable() or
// restoreTable() holds.
bool CCreateDatabase::copyTable(const QString &source, const QString &target)
{
    bool ok = false;
    QStringList sourceColumns;
    QStringList targetColumns;
    {
        // LIMIT 0 yields the column names without reading a row. The block ends the query object
        // here, well before the caller drops the source table.
        CDBQuery sourceQuery
            = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(source), &ok);
        ok = ok && sourceQuery.execute();
        if (ok)
            sourceColumns = sourceQuery.getColumnNames();
    }
    if (ok) {
        CDBQuery targetQuery
            = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(target), &ok);
        ok = ok && targetQuery.execute();
        if (ok)
            targetColumns = targetQuery.getColumnNames();
    }
    KM_ASSERT(ok);
    if (!ok)
        return false;

    // Sorting makes the statement independent of the column order in the file. Both lists below
    // are filled in step, so position n of one belongs to position n of the other.
    std::sort(sourceColumns.begin(), sourceColumns.end());
    const QSet<QString> targetSet(targetColumns.cbegin(), targetColumns.cend());
    QStringList kept;
    QStringList selected;
    for (const QString &column : qAsConst(sourceColumns)) {
        // A column found only in the source is lost with its values, and one found only in the
        // target takes its default. With ID, Name, Old against ID, Name, New, only ID and Name are
        // copied. Names are compared with regard to case, so a column whose case changed is not
        // shared.
        if (!targetSet.contains(column))
            continue;
        kept.append(column);
        selected.append(QStringLiteral("%1.%2").arg(QLatin1String(kSourceAlias), column));
    }

    // The expected number of rows, held against the INSERT's own count below.
    qint64 sourceRows = 0;
    {
        CDBQuery count
            = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM %1").arg(source), &ok);
        ok = ok && count.execute();
        if (ok)
            sourceRows = firstValue(count, &ok);
    }
    if (!ok)
        return false;

    // For the columns ID and Name of tbl_a this reads "INSERT INTO temptbl_a (ID,Name) SELECT
    // _orig_.ID,_orig_.Name FROM tbl_a _orig_". Without any shared column the lists are empty, the
    // statement is invalid and the copy fails.
    CDBQuery insert = CDBQuery::mkQuery(
        QStringLiteral("INSERT INTO %4 (%5) SELECT %3 FROM %1 %2")
            .arg(source, QLatin1String(kSourceAlias), selected.join(QLatin1Char(',')), target,
                kept.join(QLatin1Char(','))),
        &ok);
    int rows = -1;
    bool constraint = false;
    if (!ok)
        return false;
    // Only a constraint violation goes on to the report below; any other failure ends the copy
    // here.
    if (!insert.execute(&rows, &constraint) && !constraint)
        return false;
    // A refused row (a NOT NULL or UNIQUE constraint of the new layout) must
    // stop the rebuild, which would otherwise drop the old table with every
    // row.
    if (constraint || rows != sourceRows) {
        KM_CRITICAL << "Failed to copy table rows."
                    << "Source:" << source << "Target:" << target << "Rows:" << sourceRows
                    << "Copied:" << (constraint ? 0 : rows)
                    << "Reason:" << (constraint ? "constraint violated" : "row count differs");
        return false;
    }
    return true;
}

bool CCreateDatabase::rebuildDatabase()
{
    bool ok = false;
    // SQLite refuses VACUUM inside an open transaction, so this must not be called while a
    // CDBTransactionGuard is active on the connection.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("VACUUM"), &ok);
    if (ok && query.execute())
        return true;
    KM_CRITICAL << query.lastError().text();
    return false;
}

// ---- rebuilding tables ----------------------------------------------------------

bool CCreateDatabase::readSequence(const QString &tableName, qint64 *seq)
{
    *seq = 0;
    bool ok = false;
    {
        // SQLite creates sqlite_sequence together with the first AUTOINCREMENT table. Selecting
        // from it in a file without one would be an error, so its existence is checked first.
        CDBQuery exists = CDBQuery::mkQuery(
            QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                           "'sqlite_sequence'"),
            &ok);
        ok = ok && exists.execute();
        const qint64 count = ok ? firstValue(exists, &ok) : 0;
        if (!ok)
            return false;
        if (count == 0)
            return true;
    }
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"), &ok);
    if (!ok)
        return false;
    query.bindValue(0, tableName);
    if (!query.execute())
        return false;
    // No row means that SQLite has recorded no ID for this table; the result stays 0 and counts as
    // success.
    if (query.next())
        *seq = query.value(0).toLongLong();
    return true;
}

// AUTOINCREMENT promises never to give out an ID again; the rebuilt table
// would otherwise start over at its largest remaining ID.
bool CCreateDatabase::keepSequence(const QString &tableName, qint64 seq)
{
    if (seq <= 0)
        return true;
    qint64 current = 0;
    if (!readSequence(tableName, &current))
        return false;
    // Example: IDs up to 120 were given out and the rows from 100 on deleted. The copy leaves the
    // sequence at 99, which is below 120, so the row is replaced and the next ID is 121. If the
    // last row still exists, both values agree and nothing is written.
    if (current >= seq)
        return true;
    bool ok = false;
    // sqlite_sequence has no unique key on the name, so an INSERT alone would add a second row for
    // the table. Deleting first also covers the case that no row exists yet.
    CDBQuery remove
        = CDBQuery::mkPrepared(QStringLiteral("DELETE FROM sqlite_sequence WHERE name = ?"), &ok);
    if (!ok)
        return false;
    remove.bindValue(0, tableName);
    if (!remove.execute())
        return false;
    CDBQuery insert = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)"), &ok);
    if (!ok)
        return false;
    insert.bindValue(0, tableName);
    insert.bindValue(1, seq);
    return insert.execute();
}

bool CCreateDatabase::update()
{
    CDBCompareResult tables;
    CDBCompareResult indices;
    // Nothing has been changed in the file up to this point, so a failed comparison leaves it as
    // it was.
    if (!checkUpdateRequired(tables, indices)) {
        KM_CRITICAL << "failed to check db for update";
        return false;
    }

    const bool tablesNeedWork
        = !tables.leftOnly.isEmpty() || !tables.rightOnly.isEmpty() || !tables.changed.isEmpty();
    const bool allIndicesEqual
        = indices.leftOnly.isEmpty() && indices.rightOnly.isEmpty() && indices.changed.isEmpty();
    // The file holds no index at all: createIndices() makes them afterwards.
    const bool allIndicesMissing
        = indices.equal.isEmpty() && indices.rightOnly.isEmpty() && indices.changed.isEmpty();
    // Missing indices alone are no work for this method. If some indices are missing and others
    // equal, it goes on to the version checks below, but the loops have nothing to do.
    if (!tablesNeedWork && (allIndicesEqual || allIndicesMissing))
        return true;

    int database_version = 0;
    QString kernel_version;
    const bool ok = getDatabaseVersion(getTableCount(), database_version, kernel_version);
    KM_ASSERT(ok);
    if (!ok)
        return false;
    // Versions 2 to 51 pass. An older file is to be replaced, not updated, and a newer one may
    // hold a layout this program does not know and would destroy.
    KM_ASSERT((database_version >= UPGRADE_DATABASE_VERSION));
    if (database_version < UPGRADE_DATABASE_VERSION)
        return false;
    KM_ASSERT((database_version <= CURRENT_DATABASE_VERSION));
    if (database_version > CURRENT_DATABASE_VERSION)
        return false;
    KM_ASSERT((CVersionNumber().getMajorNo()
        >= CVersionNumber::readKernelString(kernel_version).getMajorNo()));
    // Only the major number counts: a program with major number 3 refuses a file last written by
    // 4, while the reverse is accepted.
    if (CVersionNumber().getMajorNo()
        < CVersionNumber::readKernelString(kernel_version).getMajorNo())
        return false;
    // Logged but not refused: the texts differ from the declaration, so the tables are brought in
    // line all the same.
    if (database_version == CURRENT_DATABASE_VERSION) {
        KM_CRITICAL << QStringLiteral(
            "database_version (%1/%2) is current, but db schema has changed.")
                           .arg(database_version)
                           .arg(kernel_version);
    }

    KM_TRACE << "updating db schema ...";

    // A changed index is dropped now and created again by createIndices().
    for (const auto &pair : qAsConst(indices.changed)) {
        // The stored half goes to the list of indices to drop. The declared half needs no further
        // step here, since createIndices() works from the definitions and not from this list.
        indices.leftOnly.append(pair.first);
        indices.rightOnly.append(pair.second);
    }
    indices.changed.clear();

    // Counts the passes of the four loops below, so work is at least 1 whenever progress() divides
    // by it. Two indices to drop and one changed table make 3, shown as 33, 66 and 100 percent. A
    // new loop that calls progress() has to be added to this sum.
    const int work = tables.leftOnly.size() + tables.rightOnly.size() + tables.changed.size()
        + indices.rightOnly.size();
    int step = 0;
    auto progress = [&]() {
        ++step;
        showStartupMessage(QStringLiteral("Updating Database %1%").arg(100 * step / work));
    };

    // Obsolete indices go before the tables are rebuilt. updateTable() creates again every index
    // it finds on the table, and an old one could name a column that the new layout no longer has.
    for (const CDBDefinition &def : qAsConst(indices.rightOnly)) {
        progress();
        KM_ASSERT(def.isValid() && def.isIndex());
        if (!(def.isValid() && def.isIndex()))
            return false;
        if (!dropIndexIfExists(def.name()))
            return false;
    }
    // Tables no longer declared go with their rows.
    for (const CDBDefinition &def : qAsConst(tables.rightOnly)) {
        progress();
        KM_ASSERT(def.isValid() && def.isTable());
        if (!(def.isValid() && def.isTable()))
            return false;
        // Each drop takes effect on its own, as no transaction spans the whole update. After a
        // failure further down, the next run's comparison finds only the work that is left.
        if (!dropTableIfExists(def.name()))
            return false;
    }
    for (const CDBDefinition &def : qAsConst(tables.leftOnly)) {
        progress();
        KM_ASSERT(def.isValid() && def.isTable());
        if (!(def.isValid() && def.isTable()))
            return false;
        if (!createDBDefinition(def, false))
            return false;
    }
    for (const auto &defm : qAsConst(tables.changed)) {
        progress();
        KM_ASSERT(defm.first.isValid() && defm.first.isTable());
        if (!(defm.first.isValid() && defm.first.isTable()))
            return false;
        KM_ASSERT(defm.second.isValid() && defm.second.isTable());
        if (!(defm.second.isValid() && defm.second.isTable()))
            return false;
        // Only the name is passed on: updateTable() takes the wanted layout from the definitions
        // and reads the stored one again inside its transaction.
        if (!updateTable(defm.first.name()))
            return false;
    }

    KM_TRACE << "updating db schema finished.";
    return true;
}

bool CCreateDatabase::updateTable(QString tableName)
{
    // A failure here, unlike in restoreTable(): the caller asked for a changed layout, and
    // reporting success without a rebuild would hide that it is still the old one.
    if (isReservedName(tableName))
        return false;
    KM_TRACE << QStringLiteral("updating table %1").arg(tableName);
    const QString temp = tempName(tableName);

    // Everything below lands together or not at all: a failure, or a crash,
    // leaves the table as it was.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    announce(tableName, RebuildBegun);

    bool ok = false;
    // Read inside the transaction and before the drop, because the index texts vanish from the
    // catalogue together with the table.
    const CDBTableInfo tableInfo = readTableInfo(tableName, &ok);
    if (!ok)
        return false;
    const CDBTableInfo tempTableInfo = readTableInfo(temp, &ok);
    if (!ok)
        return false;
    const bool nameExists = !tableInfo.first.isEmpty();
    const bool tempNameExists = !tempTableInfo.first.isEmpty();
    KM_ASSERT((nameExists && !tempNameExists));
    // A temporary table at this point may hold the only copy of some rows. restore() has to run
    // earlier and settle such leftovers, so finding one stops the update instead of overwriting
    // it.
    if (!(nameExists && !tempNameExists))
        return false;

    QString tempSql = m_TableDefinitions.value(tableName).sql();
    // Replaces every occurrence, turning "tbl_a (" into "temptbl_a (". A column whose name
    // contains the table's name would be altered too and no longer match in copyTable(), so
    // declarations must avoid that.
    tempSql.replace(tableName, temp);

    qint64 seq = 0;
    // Must precede the drop, which deletes the table's row from sqlite_sequence.
    if (!readSequence(tableName, &seq))
        return false;
    // The three steps depend on their order and stop at the first failure. The old table is still
    // complete here and is dropped only once copyTable() has confirmed every row.
    if (!dropTableIfExists(temp) || !createTable(temp, tempSql) || !copyTable(tableName, temp))
        return false;
    announce(tableName, RebuildCopied);
    if (!dropTableIfExists(tableName))
        return false;
    announce(tableName, RebuildOriginalDropped);
    // The sequence is set after the renaming, because keepSequence() looks the row up under the
    // final name.
    if (!renameTable(temp, tableName) || !keepSequence(tableName, seq))
        return false;
    announce(tableName, RebuildRenamed);
    // Dropping the old table removed its indices, so they are made again from the texts saved
    // above. Automatic indices are not among them; they came back with the constraints of the new
    // table.
    for (const QString &indexSql : tableInfo.second) {
        if (!executeStatement(indexSql))
            return false;
    }
    announce(tableName, RebuildIndicesCreated);
    return guard.commit();
}

// Collects the names to repair from the tables in the file, then hands each to restoreTable().
// Without the recovery setting that is usually none, as only leftovers of an interrupted rebuild
// qualify.
bool CCreateDatabase::restore()
{
    const bool recovery = CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY);

    bool ok = false;
    CDBQuery query = getAllTableNames(&ok);
    if (!ok)
        return false;
    const int base = query.rowCount();

    QStringList fileTables;
    while (query.next())
        fileTables.append(query.valueAsString(0, nullptr, true));

    // A leftover "temp<name>" of a rebuild and the table it was made from
    // give one name. Without a recovery only those leftovers are taken back:
    // their rows would otherwise be lost, as createTables() would create an
    // empty table in their place and update() drop the leftover as
    // undeclared. Other tables whose names merely begin with "temp" are no
    // leftovers of a rebuild.
    const int prefixSize = int(qstrlen(kTempPrefix));
    QStringList names;
    for (const QString &fileTable : qAsConst(fileTables)) {
        QString name = fileTable;
        // "temptbl_a" gives "tbl_a". A name of four letters or fewer gives an empty text, which
        // the test below rules out.
        const QString original = fileTable.mid(prefixSize);
        // The original may be known from the declaration alone, when the rebuild stopped after the
        // drop, or from the file, when both tables are still there.
        const bool leftover = fileTable.startsWith(QLatin1String(kTempPrefix))
            && !original.isEmpty()
            && (m_TableDefinitions.contains(original) || fileTables.contains(original));
        if (leftover)
            name = original;
        else if (!recovery)
            continue;
        // With a recovery, "tbl_a" and its leftover "temptbl_a" both lead to "tbl_a", which must
        // be rebuilt only once.
        if (!names.contains(name))
            names.append(name);
    }

    for (int k = 1; k <= names.size(); ++k) {
        // Each table of the file adds at most one name, so the value stays within 100 percent: one
        // leftover among 30 tables shows 3. qMax() keeps the divisor positive when the row count
        // is 0 or unknown.
        showStartupMessage(QStringLiteral("Checking Database %1%").arg(100 * k / qMax(base, 1)));
        if (!restoreTable(names.at(k - 1)))
            return false;
    }
    // Reached only after every table succeeded. A failure returns earlier and leaves the setting
    // in place, so the next start tries the recovery again.
    if (recovery)
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_DB_RECOVERY);
    return true;
}

bool CCreateDatabase::restoreTable(QString tableName)
{
    // Success, so that a recovery passes over sqlite_sequence and similar tables, which restore()
    // also collects, instead of stopping at them.
    if (isReservedName(tableName))
        return true;
    KM_TRACE << QStringLiteral("restoring table %1").arg(tableName);
    const QString temp = tempName(tableName);

    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    announce(tableName, RebuildBegun);

    bool ok = false;
    CDBTableInfo tableInfo = readTableInfo(tableName, &ok);
    if (!ok)
        return false;
    CDBTableInfo tempTableInfo = readTableInfo(temp, &ok);
    if (!ok)
        return false;

    const bool nameExists = !tableInfo.first.isEmpty();
    if (!nameExists) {
        // Interrupted after the table was dropped: the temporary table holds
        // every row and gets the name back.
        if (tempTableInfo.first.isEmpty())
            return false;
        // The stored text of the temporary table, turned back to the final name, stands in for the
        // lost one. It is needed below even though no table is created from it in this case.
        tableInfo.first = tempTableInfo.first;
        tableInfo.first.replace(temp, tableName);
        tableInfo.second.clear();
        for (QString indexSql : qAsConst(tempTableInfo.second))
            tableInfo.second.append(indexSql.replace(temp, tableName));
    }
    // The layout comes from the file and not from the declaration, so a repair keeps the table's
    // columns as they are. Changing the layout is left to update(), which runs later.
    tempTableInfo.first = tableInfo.first;
    tempTableInfo.first.replace(tableName, temp);
    // The temporary table is built without indices; they follow after the renaming, under the
    // final table name.
    tempTableInfo.second.clear();
    KM_ASSERT(!tableInfo.first.isEmpty() && !tempTableInfo.first.isEmpty()
        && tempTableInfo.second.isEmpty());
    if (!(!tableInfo.first.isEmpty() && !tempTableInfo.first.isEmpty()
            && tempTableInfo.second.isEmpty()))
        return false;

    qint64 seq = 0;
    // The sequence is read from whichever table holds the rows. If the original was dropped, its
    // row in sqlite_sequence went with it, and only the temporary table's row remains.
    if (!readSequence(nameExists ? tableName : temp, &seq))
        return false;
    // While the original exists it has all the rows, and a leftover beside it may be incomplete,
    // so the leftover is thrown away and filled anew. Without the original this block must be
    // skipped: dropping the temporary table would destroy the only copy.
    if (nameExists) {
        if (!dropTableIfExists(temp) || !executeStatement(tempTableInfo.first)
            || !copyTable(tableName, temp))
            return false;
    }
    announce(tableName, RebuildCopied);
    // Does nothing when the original was already gone; the IF EXISTS lets both cases share the
    // remaining steps.
    if (!dropTableIfExists(tableName))
        return false;
    announce(tableName, RebuildOriginalDropped);
    if (!renameTable(temp, tableName) || !keepSequence(tableName, seq))
        return false;
    announce(tableName, RebuildRenamed);
    // Holds the texts read before the drop, so the table gets back the indices it had in the file,
    // declared or not.
    for (const QString &indexSql : qAsConst(tableInfo.second)) {
        if (!executeStatement(indexSql))
            return false;
    }
    announce(tableName, RebuildIndicesCreated);
    // Nothing of the repair is kept unless this succeeds; its result is what restore() goes by.
    return guard.commit();
}

bool CCreateDatabase::removeDeprecated()
{
    // Belongs at the end of a start, when nothing needs the old objects any more. The drops say IF
    // EXISTS, so repeating them at each start is harmless once the objects are gone.
    for (auto it = m_IndexDefinitions.cbegin(); it != m_IndexDefinitions.cend(); ++it) {
        const CDBDefinition &def = it.value();
        if (!def.isDeprecated())
            continue;
        KM_ASSERT(def.isValid() && def.isIndex());
        if (!(def.isValid() && def.isIndex()))
            return false;
        if (!dropIndexIfExists(def.name()))
            return false;
    }
    for (auto it = m_TableDefinitions.cbegin(); it != m_TableDefinitions.cend(); ++it) {
        const CDBDefinition &def = it.value();
        if (!def.isDeprecated())
            continue;
        KM_ASSERT(def.isValid() && def.isTable());
        if (!(def.isValid() && def.isTable()))
            return false;
        // The rows are lost with the table, so anything still wanted from it has to be moved
        // elsewhere before this runs.
        if (!dropTableIfExists(def.name()))
            return false;
    }
    return true;
}

// ---- version rows ----------------------------------------------------------------

bool CCreateDatabase::getDatabaseVersion(int tableCount, int &version, QString &kernelVersion)
{
    bool made = false;
    // Versions are added as new rows, not overwritten, so the highest ID carries the latest one.
    CDBQuery query
        = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_control ORDER BY ID DESC"), &made);
    int rows = -1;
    if (!made || !query.execute(&rows))
        return false;

    if (rows <= 0) {
        // Version 0 is below UPGRADE_DATABASE_VERSION, so such a file is replaced and not updated.
        // Any other count, including the -1 of a failed getTableCount(), is treated as a new file.
        if (tableCount == kOldSchemaTableCount) {
            version = 0;
            kernelVersion = QLatin1String(kOldSchemaKernelVersion);
            return insertCurrentVersion(version, kernelVersion);
        }
        version = CURRENT_DATABASE_VERSION;
        kernelVersion = CVersionNumber().toKernelString();
        setCurrentVersion();
        return true;
    }

    bool ok = query.next();
    if (ok) {
        version = query.valueAsInt(QStringLiteral("DatabaseVersion"), &ok, true);
        kernelVersion = query.valueAsString(QStringLiteral("KernelVersion"), nullptr, true);
    }
    KM_ASSERT(ok);
    if (!ok)
        return false;
    // The correction below is meant for a file with a single version row; with more than one, the
    // newest is taken as it stands.
    if (rows > 1)
        return true;

    // A single row with version 2 and kernel 3.0.100 becomes version 3, while one with kernel
    // 3.0.170 stays at 2. The kernel strings are parsed first, because as plain text "3.0.60"
    // would sort above "3.0.165".
    if (version == 2
        && CVersionNumber::readKernelString(kernelVersion)
            < CVersionNumber::readKernelString(QLatin1String(kVersion3Limit))) {
        const uint id = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        KM_ASSERT(id == 1);
        bool prepared = false;
        CDBQuery fix = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_control SET DatabaseVersion = 3 WHERE ID = ?"), &prepared);
        if (!prepared)
            return false;
        fix.bindValue(0, id);
        if (!fix.execute())
            return false;
        // The caller gets the corrected number, the same as the row now holds.
        version = 3;
    }
    return true;
}

bool CCreateDatabase::setCurrentVersion()
{
    // Adds a row at each call, so tbl_control keeps the earlier versions as well.
    return insertCurrentVersion(CURRENT_DATABASE_VERSION, CVersionNumber().toKernelString());
}

bool CCreateDatabase::insertCurrentVersion(int version, QString kernelVersion)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_control (DatabaseVersion, KernelVersion) VALUES (?, ?)"),
        &ok);
    if (!ok)
        return false;
    // Only the two version columns are given; the other columns are left to their defaults, and
    // the ID that getDatabaseVersion() sorts by is not set here.
    query.bindValue(0, uint(version));
    query.bindValue(1, kernelVersion);
    return query.execute();
}

// ---- progress and removal ----------------------------------------------------------

void CCreateDatabase::showStartupMessage(const QString &text)
{
    // An object made by the default constructor has no controller and stays silent, without even a
    // log line.
    if (!m_Startup)
        return;
    // The member only decides whether to show anything. The text itself goes to the kernel's
    // current controller, or to the log when there is none.
    if (IStartUpController *controller = CKernel::startUp())
        controller->showStartupMessage(text);
    else
        KM_LOG << text;
}

bool CCreateDatabase::deleteAndShutdownDatabase(CDataBase *service)
{
    const CSettings *settings = CKernel::sSettings();
    KM_ASSERT_RETURN(settings, false);
    return deleteAndShutdownDatabase(service, CPath(settings->DBDataBaseName()));
}

bool CCreateDatabase::deleteAndShutdownDatabase(CDataBase *service, const CPath &databaseFile)
{
    KM_ASSERT(service);
    // The connections have to end before the file is removed: on Windows an open file cannot
    // normally be deleted, and elsewhere they would go on working on a file without a name.
    // Without a service the removal is tried all the same.
    if (service)
        service->shutDown(true);
    if (!CFile::remove(databaseFile))
        return false;
    // Both belong to the removed database and must not lie beside a new one of the same name. For
    // "a.sqlite" they are "a.sqlite-wal" and "a.sqlite-shm".
    for (const char *suffix : {"-wal", "-shm"}) {
        const CPath companion(databaseFile.absolutePathAndName() + QLatin1String(suffix));
        // SQLite normally deletes them itself when the last connection closes, so their absence is
        // no failure.
        if (CFile::exists(companion) && !CFile::remove(companion))
            return false;
    }
    return true;
}
