/*
 * Builds SQL text, binds values to it by position and runs it on the local SQLite database. The
 * helpers come in pairs, one making a clause and the other its value or bindings, and both halves
 * must get the same arguments or the placeholders and values no longer line up. Writes with bound
 * values end in writeExpecting(), which judges them by the number of rows changed, while
 * whole-table deletes and deletes by an ID list run their text directly. Row lookups by ID,
 * including the existence tests, all pass through getRowsByIDsAsc().
 */
#include "db/DBAPI.h"

#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CDBAPI::~CDBAPI() = default;

// ---- frame -----------------------------------------------------------------

QString CDBAPI::idClause(const QList<unsigned int> &ids)
{
    // Callers repeat this size test to decide whether an ID has to be bound, so the two must
    // change together. IDs {7} give "= ?" with 7 still to bind; {3, 5} give "IN (3, 5)" and leave
    // nothing to bind.
    if (ids.size() == 1)
        return QStringLiteral("= ?");
    return QStringLiteral("IN (%1)").arg(CStringHelper::intContainerToString(ids, QStringLiteral(", ")));
}

// The text starts with AND, so the statement must already have a WHERE condition. After-ID 7 and
// limit 50 give " AND ID > ? ORDER BY ID ASC LIMIT ?". With a limit of 1 the row need not be the
// lowest ID above afterID, so a walk in pages of one row could skip rows.
QString CDBAPI::pagingClauses(CDBGlobal::Limit limit, unsigned int afterID, const QString &alias)
{
    const QString id = alias.isEmpty() ? QStringLiteral("ID") : alias + QStringLiteral(".ID");
    QString text;
    if (afterID != 0)
        text += QStringLiteral(" AND %1 > ?").arg(id);
    // One row in no defined order: the ORDER BY would only cost a sort.
    if (limit != 1)
        text += QStringLiteral(" ORDER BY %1 ASC").arg(id);
    if (limit > 0)
        text += QStringLiteral(" LIMIT ?");
    return text;
}

int CDBAPI::bindPaging(CDBQuery &query, int position, CDBGlobal::Limit limit, unsigned int afterID)
{
    // These two tests mirror those in pagingClauses(), in the same order; a placeholder added
    // there needs its binding here.
    if (afterID != 0)
        query.bindValue(position++, QVariant(afterID));
    if (limit > 0)
        query.bindValue(position++, QVariant(int(limit)));
    return position;
}

QVariant CDBAPI::emptyWhenNull(const QByteArray &value)
{
    return value.isNull() ? QVariant(QByteArray("")) : QVariant(value);
}

QVariant CDBAPI::emptyWhenNull(const QString &value)
{
    return value.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(value);
}

QString CDBAPI::fileFolderText(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString CDBAPI::filePathClause(const QString &column, bool recursive)
{
    if (!recursive)
        return QStringLiteral("%1 = ?").arg(column);
    return CDBGlobal::makeBindedLike(column, false, Qt::CaseSensitive);
}

QVariant CDBAPI::filePathValue(const QString &folderText, bool recursive)
{
    if (!recursive)
        return QVariant(folderText);
    // Because the folder text ends in "/", the prefix "/a/b/" matches "/a/b/c/" but not the
    // sibling "/a/bc/".
    return QVariant(
        CDBGlobal::escapeLikePattern(folderText, CDBGlobal::StartsWith, true, Qt::CaseSensitive));
}

QString CDBAPI::fileNameFilterClause(const QString &column, Qt::CaseSensitivity cs)
{
    // The case sensitivity picks the operator, and fileNameFilterValue() escapes for that
    // operator, so both calls need the same cs.
    return QStringLiteral(" AND %1").arg(CDBGlobal::makeBindedLike(column, false, cs));
}

QVariant CDBAPI::fileNameFilterValue(
    const QString &name, CDBGlobal::Location location, Qt::CaseSensitivity cs)
{
    return QVariant(CDBGlobal::escapeLikePattern(name, location, true, cs));
}

CDBQuery CDBAPI::runPrepared(const QString &statement, const QVariantList &values)
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    query.execute();
    return query;
}

CDBQuery CDBAPI::runPlain(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    query.execute();
    return query;
}

bool CDBAPI::writeExpecting(const QString &statement, const QVariantList &values,
    CDBQuery::Quantifier expected, int *rows, bool *duplicate)
{
    // The outputs are reset before anything can fail, so an early return leaves 0 and false
    // instead of the caller's old values.
    if (rows)
        *rows = 0;
    if (duplicate)
        *duplicate = false;
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(statement, &ok);
    if (!ok)
        return false;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    int changed = 0;
    // A refusal has logged its line in the connection.
    if (!query.execute(&changed, duplicate))
        return false;
    if (rows)
        *rows = changed;
    // The count is checked after the statement has run, and nothing here rolls it back. With One
    // expected and 3 rows changed, the caller gets false and rows = 3, and the changes stay unless
    // its own transaction undoes them. Starting from false makes a quantifier without a case fail.
    bool matches = false;
    switch (expected) {
    case CDBQuery::Zero:
        matches = changed == 0;
        break;
    case CDBQuery::One:
        matches = changed == 1;
        break;
    case CDBQuery::ZeroOrOne:
        matches = changed == 0 || changed == 1;
        break;
    case CDBQuery::ZeroOrMore:
        matches = changed >= 0;
        break;
    case CDBQuery::OneOrMore:
        matches = changed >= 1;
        break;
    }
    if (!matches)
        // The statement text only: bound values may be secrets.
        KM_WARNING << "Database statement changed an unexpected number of rows. Statement:"
                   << statement << "Expected:" << CDBQuery::quantifierToString(expected)
                   << "Changed:" << changed;
    return matches;
}

bool CDBAPI::writePrepared(const QString &statement, const QVariantList &values, int *rows, bool *duplicate)
{
    return writeExpecting(statement, values, CDBQuery::ZeroOrMore, rows, duplicate);
}

bool CDBAPI::countedWritePrepared(const QString &statement, const QVariantList &values, int *rows)
{
    return writeExpecting(statement, values, CDBQuery::ZeroOrOne, rows);
}

bool CDBAPI::writeOnePrepared(const QString &statement, const QVariantList &values, bool *duplicate)
{
    // Unlike a counted write, this fails when no row matches, so a missing key is reported as
    // false.
    return writeExpecting(statement, values, CDBQuery::One, nullptr, duplicate);
}

QList<unsigned int> CDBAPI::idColumn(CDBQuery &query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.valueAsUInt(0, nullptr, true);
    return ids;
}

// ---- generic row helpers ---------------------------------------------------

unsigned int CDBAPI::getLastID(const QString &table) const
{
    CDBConnection *db = CDBConnection::aquire(CDBConnection::QSQLITE);
    if (!db) {
        kmPrintAssert("db", __FILE__, __LINE__, nullptr);
        return 0;
    }
    if (db->getType() != CDBConnection::QSQLITE) {
        kmPrintAssert("db->getType() == CDBConnection::SQLITE", __FILE__, __LINE__, nullptr);
        return 0;
    }
    // The sequence value is only dependable while a transaction keeps other connections from
    // inserting between this read and the caller's use of it.
    KM_ASSERT(CDBTransactionGuard().isTransactionRunning());
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"), {QVariant(table)});
    // SQLite keeps a sequence row only for AUTOINCREMENT tables, and only once a row has been
    // inserted.
    if (!query.next())
        return 0;
    return query.valueAsUInt(0, nullptr, true);
}

unsigned int CDBAPI::getNextID(const QString &table) const
{
    CDBConnection *db = CDBConnection::aquire(CDBConnection::QSQLITE);
    if (!db) {
        kmPrintAssert("db", __FILE__, __LINE__, nullptr);
        return 0;
    }
    if (db->getType() != CDBConnection::QSQLITE) {
        kmPrintAssert("db->getType() == CDBConnection::SQLITE", __FILE__, __LINE__, nullptr);
        return 0;
    }
    KM_ASSERT(CDBTransactionGuard().isTransactionRunning());
    // A last ID of 41 gives 42; a table without a sequence row gives 0 + 1 = 1.
    return getLastID(table) + 1;
}

bool CDBAPI::deleteRows(const QString &table)
{
    // A placeholder can stand for a value but not for a table name, so the name becomes part of
    // the SQL and must come from the program.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("DELETE FROM %1").arg(table));
    return query.execute();
}

bool CDBAPI::isEmpty(const QString &table)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM %1 LIMIT 1").arg(table));
    // execute() is tested first so that a failed statement, such as one on a missing table, does
    // not pass for an empty table.
    return query.execute() && !query.next();
}

bool CDBAPI::setValueByID(
    unsigned int id, const QString &table, const QString &column, const QVariant &value)
{
    // The value is bound twice, around the ID, following the placeholders. Comparing NULL with !=
    // yields NULL rather than true, so without the IS NULL branch a NULL column could never be
    // filled. If the column holds 5, writing 5 changes no row and still returns true, as does an
    // unknown ID.
    return countedWritePrepared(
        QStringLiteral("UPDATE %1 SET %2 = ? WHERE ID = ? AND (%3 != ? OR %4 IS NULL)")
            .arg(table, column, column, column),
        {value, QVariant(id), value});
}

CDBQuery CDBAPI::pragma(const QString &pragmaText, bool *ok)
{
    CDBConnection *connection = CDBConnection::aquire(CDBConnection::QSQLITE);
    if (!connection) {
        if (ok)
            *ok = false;
        return CDBQuery();
    }
    return connection->pragma(pragmaText, ok);
}

bool CDBAPI::deleteRowsByID(const QString &table, const QString &column,
    const QList<unsigned int> &ids, const QString &condition)
{
    // The condition is appended without parentheses and nothing is bound for it. It must carry its
    // values in its text, and a top-level OR needs its own parentheses, since AND binds tighter
    // and rows outside the ID list would be deleted too.
    QString statement = QStringLiteral("DELETE FROM %1 WHERE %2 %3").arg(table, column, idClause(ids));
    if (!condition.isEmpty())
        statement += QStringLiteral(" AND %1").arg(condition);
    if (ids.size() == 1)
        return writePrepared(statement, {QVariant(ids.first())});
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

bool CDBAPI::deleteRowsByID(
    const QString &table, const QString &column, unsigned int id, const QString &condition)
{
    return deleteRowsByID(table, column, QList<unsigned int>{id}, condition);
}

CDBQuery CDBAPI::getRowsByIDsAsc(const QString &table, const QString &column,
    const QList<unsigned int> &ids, const QString &condition, CDBGlobal::Limit limit,
    unsigned int afterID)
{
    QString statement
        = QStringLiteral("SELECT * FROM %1 WHERE %2 %3 ").arg(table, column, idClause(ids));
    if (!condition.isEmpty())
        statement += QStringLiteral(" AND %1").arg(condition);
    statement += pagingClauses(limit, afterID);
    // True exactly when the text holds a placeholder: the single ID, the after-ID or the limit.
    // IDs {3, 5} with after-ID 0 and limit 0 have none and run plain.
    const bool bindsSomething = ids.size() == 1 || afterID != 0 || limit > 0;
    if (!bindsSomething)
        return runPlain(statement);
    CDBQuery query = CDBQuery::mkPrepared(statement);
    int position = 0;
    if (ids.size() == 1)
        query.bindValue(position++, QVariant(ids.first()));
    // Paging values follow the ID if one was bound. IDs {7}, after-ID 100 and limit 50 bind 7,
    // 100, 50 at positions 0 to 2; with IDs {3, 5} the 100 and 50 move to positions 0 and 1.
    bindPaging(query, position, limit, afterID);
    query.execute();
    return query;
}

CDBQuery CDBAPI::getRowsByIDAsc(const QString &table, const QString &column, unsigned int id,
    const QString &condition, CDBGlobal::Limit limit, unsigned int afterID)
{
    return getRowsByIDsAsc(table, column, QList<unsigned int>{id}, condition, limit, afterID);
}

bool CDBAPI::hasRowsByIDs(const QString &table, const QString &column, const QList<unsigned int> &ids)
{
    // The limit of 1 lets SQLite stop at the first match and also drops the sort.
    return getRowsByIDsAsc(table, column, ids, QString(), 1, 0).next();
}

bool CDBAPI::hasRowsByID(const QString &table, const QString &column, unsigned int id)
{
    return getRowsByIDAsc(table, column, id, QString(), 1, 0).next();
}
