/*
 * Composes the database schema as SQL text in memory: column texts are joined into CREATE
 * statements, which are stored by name in one hash for tables and one for indices. Both
 * constructors lead to the same declaration run, after which the definitions are only read. A list
 * keeps the order of declaration, which the hashes lose, and a set collects the names of columns
 * that hold secrets. The stored texts are later compared with those in the database file, so their
 * exact wording matters.
 */
#include "db/CreateDatabase.h"

#include <limits>

#include "db/DBConnection.h"
#include "kernel/Global.h"

CCreateDatabase::CCreateDatabase()
{
    initDBDefinitions();
}

CCreateDatabase::CCreateDatabase(IStartUpController *startup)
    : m_Startup(startup)
{
    KM_ASSERT(m_Startup);
    CDBConnection *db = CDBConnection::aquire();
    KM_ASSERT(db);
    if (!db)
        return;
    initDBDefinitions();
}

CCreateDatabase::~CCreateDatabase() = default;

QString CCreateDatabase::createSecretColumn(const QString &name, DBType type, int width,
    bool nullable, bool primaryKey, DBDefault defaultValue)
{
    m_SecretColumns.insert(name);
    return createColumn(name, type, width, nullable, primaryKey, defaultValue);
}

bool CCreateDatabase::isSecretColumn(const QString &name)
{
    // Declared once, read-only afterwards; the initialisation of a static
    // is thread-safe.
    static const QSet<QString> secret = [] {
        // Declaring the schema needs no connection, so the first caller may be on a thread that
        // has none. The lambda returns the set by value, which keeps the names alive after this
        // local object is gone.
        const CCreateDatabase schema;
        return schema.secretColumns();
    }();
    return secret.contains(name);
}

QString CCreateDatabase::createColumn(const QString &name, DBType type, int width, bool nullable,
    bool primaryKey, DBDefault defaultValue)
{
    Q_UNUSED(width)
    QString text = name;
    switch (type) {
    case DBT_UInt:
    case DBT_Int:
        text += QLatin1String(" INTEGER");
        break;
    case DBT_UDouble:
        text += QLatin1String(" REAL");
        break;
    case DBT_Latin1:
    case DBT_Unicode:
    case DBT_Blob:
    case DBT_VarBinary:
        text += QLatin1String(" TEXT COLLATE BINARY");
        break;
    case DBT_Latin1CI:
    case DBT_UnicodeCI:
    case DBT_MediumTextCI:
    case DBT_TextCI:
        // UTF16CI, and UTF16 below, are not among SQLite's built-in collations: a connection has
        // to register them before it compares or sorts such a column.
        text += QLatin1String(" TEXT COLLATE UTF16CI");
        break;
    case DBT_MediumText:
    case DBT_Text:
        text += QLatin1String(" TEXT COLLATE UTF16");
        break;
    case DBT_UInt64:
    case DBT_Int64:
        text += QLatin1String(" NUMERIC");
        break;
    }

    text += nullable ? QLatin1String(" NULL") : QLatin1String(" NOT NULL");
    // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY, so a primary key has to be
    // DBT_UInt or DBT_Int. A column "ID" of that kind, not nullable and without default, reads "ID
    // INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT".
    if (primaryKey)
        text += QLatin1String(" PRIMARY KEY AUTOINCREMENT");

    switch (defaultValue) {
    case DBD_None:
        break;
    case DBD_Zero:
        text += QLatin1String(" DEFAULT 0");
        break;
    case DBD_ZeroReal:
        text += QLatin1String(" DEFAULT 0.0");
        break;
    case DBD_CurrentTimestamp:
        text += QLatin1String(" DEFAULT CURRENT_TIMESTAMP");
        break;
    case DBD_1024:
        text += QLatin1String(" DEFAULT 1024");
        break;
    case DBD_3600:
        text += QLatin1String(" DEFAULT 3600");
        break;
    case DBD_One:
        text += QLatin1String(" DEFAULT 1");
        break;
    case DBD_MinusOne:
        text += QLatin1String(" DEFAULT -1");
        break;
    case DBD_UIntMax:
        // The decimal number, not -1: the column must read back as the largest quint32.
        text += QStringLiteral(" DEFAULT %1").arg(std::numeric_limits<quint32>::max());
        break;
    case DBD_EmptyString:
        text += QLatin1String(" DEFAULT ''");
        break;
    }
    return text;
}

void CCreateDatabase::defineTable(
    const QString &name, const QStringList &columnsAndConstraints, bool deprecated)
{
    if (m_TableDefinitions.contains(name))
        return;
    // Table t with the columns "a INTEGER NOT NULL" and "b REAL NULL" gives "CREATE TABLE IF NOT
    // EXISTS t ( a INTEGER NOT NULL, b REAL NULL )". Runs of blanks shrink to one, as they do for
    // the file's texts before the comparison.
    const QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( %2 )")
                            .arg(name, columnsAndConstraints.join(QLatin1String(", ")))
                            .simplified();
    m_TableDefinitions.insert(
        name, CDBDefinition(CDBDefinition::TableKind, name, name, sql, deprecated));
    m_DeclarationOrder.append(qMakePair(quint32(CDBDefinition::TableKind), name));
}

void CCreateDatabase::defineIndex(const QString &name, const QString &tableName,
    const QStringList &columns, bool unique, bool deprecated, const QString &whereClause)
{
    if (m_IndexDefinitions.contains(name))
        return;
    QString sql = unique ? QStringLiteral("CREATE UNIQUE INDEX ") : QStringLiteral("CREATE INDEX ");
    sql += QLatin1String("IF NOT EXISTS ") + name + QLatin1String(" ON ") + tableName
        + QLatin1String(" (") + columns.join(QLatin1String(", ")) + QLatin1Char(')');
    if (!whereClause.isEmpty())
        sql += QLatin1Char(' ') + whereClause;
    m_IndexDefinitions.insert(name,
        CDBDefinition(CDBDefinition::IndexKind, name, tableName, sql.simplified(), deprecated));
    m_DeclarationOrder.append(qMakePair(quint32(CDBDefinition::IndexKind), name));
}

QList<CDBDefinition> CCreateDatabase::definitionsInOrder() const
{
    QList<CDBDefinition> result;
    result.reserve(m_DeclarationOrder.size());
    for (const auto &entry : m_DeclarationOrder) {
        const auto &map
            = entry.first == CDBDefinition::TableKind ? m_TableDefinitions : m_IndexDefinitions;
        // The lookup finds its definition, because an entry joins the order list only together
        // with its insertion into the map of its kind.
        result.append(map.value(entry.second));
    }
    return result;
}
