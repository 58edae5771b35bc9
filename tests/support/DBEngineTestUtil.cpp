/*
 * Runs the schema engine's start sequence without the start-up controller, builds the declared
 * schema directly, and offers small SQL helpers for checking the result. The helpers and
 * createDeclaredSchema share the calling thread's connection, so a statement run through execSql
 * belongs to whatever transaction is open there.
 */
#include "DBEngineTestUtil.h"

#include <QVariant>

#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

CTestCreateDatabase::CTestCreateDatabase()
    : CCreateDatabase(nullptr)
{
}

void CTestCreateDatabase::showStartupMessage(const QString &text)
{
    m_Messages.append(text);
}

qint64 CTestCreateDatabase::bytesAvailable(const QString &filePath) const
{
    return m_BytesAvailable >= 0 ? m_BytesAvailable : CCreateDatabase::bytesAvailable(filePath);
}

bool runEngineStart(CCreateDatabase &engine, int *storedVersion)
{
    // Counted before createTables adds tables, so getDatabaseVersion is given the number the file
    // had on arrival.
    const int tableCount = engine.getTableCount();
    if (tableCount < 0 || !engine.restore() || !engine.createTables())
        return false;
    int version = 0;
    QString kernelVersion;
    if (!engine.getDatabaseVersion(tableCount, version, kernelVersion))
        return false;
    // Set before the range check and the update, so the caller learns the version even when the
    // start then fails.
    if (storedVersion)
        *storedVersion = version;
    if (version < CCreateDatabase::UPGRADE_DATABASE_VERSION
        || version > CCreateDatabase::CURRENT_DATABASE_VERSION)
        return false;
    if (!engine.update()) {
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);
        return false;
    }
    // Tests the version read before the update: a file that came in at 50 gets its version row
    // rewritten, one at 51 does not.
    if (version <= 50 && !engine.setCurrentVersion())
        return false;
    if (!engine.createIndices())
        return false;
    engine.removeDeprecated();
    return true;
}

bool createDeclaredSchema()
{
    CDBConnection *db = CDBConnection::aquire();
    if (!db || !execSql(QStringLiteral("PRAGMA encoding=\"UTF-16\"")) || !db->beginTransaction())
        return false;
    CCreateDatabase schema;
    bool ok = true;
    for (const CDBDefinition &def : schema.definitionsInOrder()) {
        if (ok && !def.isDeprecated())
            ok = execSql(def.sql());
    }
    // Commits even after a failed statement, so no transaction stays open; ok still makes the
    // result false.
    return db->commitTransaction() && ok;
}

bool execSql(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

QVariant sqlScalar(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    // A statement that succeeds without a row also gives an invalid QVariant.
    return ok && query.execute() && query.next() ? query.value(0) : QVariant();
}

QStringList sqlColumn(const QString &statement)
{
    QStringList values;
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    if (ok && query.execute()) {
        while (query.next())
            values.append(query.value(0).toString());
    }
    return values;
}

QString storedSql(const QString &name)
{
    bool ok = false;
    CDBQuery query
        = CDBQuery::mkPrepared(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), &ok);
    if (!ok)
        return QString();
    query.bindValue(0, name);
    // SQLite stores NULL as the text of its automatic indices, so these read as empty too.
    return query.execute() && query.next() ? query.value(0).toString() : QString();
}
