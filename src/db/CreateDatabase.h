#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "db/DBDefinition.h"
#include "db/DBQuery.h"

class CDataBase;
class CPath;
class IStartUpController;

// The schema engine of the local SQLite database. The schema is declared in
// code, not kept as SQL files: initDBDefinitions() declares every table and
// index, in catalogue order, through createColumn(), defineTable() and
// defineIndex(), which compose the exact CREATE statements. The engine
// compares those texts with the ones SQLite keeps in sqlite_master (it never
// parses SQL; only the row copy looks at column names), so one blank or a
// letter's case in a declaration decides whether a table is rebuilt at every
// start.
//
// Database start (the start-up controller, main thread, before any task
// thread exists) drives it in this order:
//
//   getTableCount --> restore --> createTables --> getDatabaseVersion
//     version < 2:  deleteAndShutdownDatabase, CDataBase::startUp,
//                   createTables, setCurrentVersion
//     otherwise:    update (+ data conversions), setCurrentVersion when <= 50
//   --> createIndices --> removeDeprecated
//
// A table rebuild (update of a changed table, repair) is one transaction: a
// new table "temp<name>" of the wanted layout is filled from the old one, the
// old one dropped and the new one renamed. A crash leaves the file as it was
// before; a leftover "temp<name>" of an older, interrupted rebuild is taken
// back by restore() at the next start before anything else touches it.
//
// One object per database start, created on the stack; it works only
// through the calling thread's connection. The definitions are filled once
// by the constructor and only read afterwards.
class CCreateDatabase
{
public:
    // What a column holds; its SQLite type text follows from this alone.
    enum DBType {
        DBT_UInt = 0,
        DBT_Int = 1,
        DBT_UDouble = 2, // points in time: ms since 1970 UTC
        DBT_Latin1 = 3, // global IDs, log positions, version strings
        DBT_Latin1CI = 4,
        DBT_Unicode = 5,
        DBT_UnicodeCI = 6,
        DBT_Blob = 7,
        DBT_MediumText = 8,
        DBT_MediumTextCI = 9,
        DBT_Text = 10, // file paths and names
        DBT_TextCI = 11,
        DBT_VarBinary = 12, // digests, keys, URLs
        DBT_UInt64 = 13,
        DBT_Int64 = 14
    };

    enum DBDefault {
        DBD_None = 0,
        DBD_Zero = 1,
        DBD_ZeroReal = 2,
        DBD_CurrentTimestamp = 3,
        DBD_1024 = 4,
        DBD_3600 = 5,
        DBD_One = 6,
        DBD_MinusOne = 7,
        DBD_UIntMax = 8,
        DBD_EmptyString = 9
    };

    // Schema version of the declared schema, recorded in tbl_control.
    static constexpr int CURRENT_DATABASE_VERSION = 51;
    // Oldest stored version that update() brings in line; older files are
    // replaced.
    static constexpr int UPGRADE_DATABASE_VERSION = 2;

    // The steps of one table rebuild, all inside its transaction.
    enum RebuildStep {
        RebuildBegun = 0,
        RebuildCopied = 1, // the temporary table holds the rows
        RebuildOriginalDropped = 2,
        RebuildRenamed = 3, // the temporary table carries the name
        RebuildIndicesCreated = 4, // next: commit
    };
    // Test seam: called at every step of every rebuild, so a test program can
    // stop there and be killed. Null (the default) calls nothing.
    using RebuildHook = void (*)(const QString &table, RebuildStep step);
    static void setRebuildHookForTesting(RebuildHook hook);

    // Only the declarations; touches no database.
    CCreateDatabase();
    // For a database start: progress texts go to the controller (a null one
    // is reported and shows none), and the calling thread must have a
    // connection, or no definitions are declared.
    explicit CCreateDatabase(IStartUpController *startup);
    virtual ~CCreateDatabase();

    // --- Reading the file's schema.
    // Every table of the file by name, SQLite's own and leftovers included.
    CDBQuery getAllTableNames(bool *ok = nullptr);
    // -1 when the catalogue cannot be read.
    int getTableCount();
    // Every table and index row of sqlite_master but SQLite's own.
    CDBQuery getTableInfos(bool *ok = nullptr);
    // The rows of one table and its indices, without SQLite's own.
    CDBQuery getTableInfo(const QString &tableName, bool *ok = nullptr);

    // --- Comparing. Both maps are consumed.
    // Settles the comparison when at least one side is empty.
    static bool isSimpleDiff(
        CDBDefinitionMap &left, CDBDefinitionMap &right, CDBCompareResult &result);
    static bool compare(CDBDefinitionMap &left, CDBDefinitionMap &right, CDBCompareResult &result);
    // Declared against stored schema; false when the catalogue could not be
    // read or holds a contradictory row.
    bool checkUpdateRequired(CDBCompareResult &tables, CDBCompareResult &indices);

    // --- Creating. The declared texts say "IF NOT EXISTS": existing objects
    // stay as they are.
    // UTF-16 text, 4096-byte pages where the disk allows, then every table.
    bool createTables();
    bool createIndices();
    bool createDBDefinition(const CDBDefinition &def, bool skipDeprecated);
    bool createTable(const QString &tableName, const QString &tableSql);
    bool createIndex(const QString &tableName, const QString &indexName, const QString &indexSql);
    bool dropTableIfExists(const QString &tableName);
    bool dropIndexIfExists(const QString &indexName);
    bool renameTable(const QString &oldName, QString newName);
    // Copies every row of the source into the target, column by shared
    // column name. Fails unless the target took every row.
    bool copyTable(const QString &source, const QString &target);
    // VACUUM.
    bool rebuildDatabase();

    // --- Bringing an existing file in line.
    // Drops undeclared indices and tables, creates declared tables that are
    // missing and rebuilds each changed table (one transaction per table).
    // Missing indices are left to createIndices().
    bool update();
    bool updateTable(QString tableName);
    // Takes back the leftover temporary table of an interrupted rebuild, and
    // with the setting "perform-db-recovery" rewrites every table, clearing
    // the setting after success.
    bool restore();
    bool restoreTable(QString tableName);
    bool removeDeprecated();

    // --- Version rows of tbl_control. A file without rows is new (the
    // current version is written) or, with `tableCount` 29, of the oldest
    // schema (version 0 is written).
    bool getDatabaseVersion(int tableCount, int &version, QString &kernelVersion);
    bool setCurrentVersion();
    bool insertCurrentVersion(int version, QString kernelVersion);

    virtual void showStartupMessage(const QString &text);

    // Shuts the service down (ending every connection) and removes the
    // database file with its "-wal" and "-shm" companions.
    // Without a file: the settings' database file ("@data_path/kavrimond.sqlite").
    bool deleteAndShutdownDatabase(CDataBase *service);
    bool deleteAndShutdownDatabase(CDataBase *service, const CPath &databaseFile);

    // --- Declaring.

    // The column's SQL text: name, type, nullability, primary key, default.
    // The width is the declared maximum length of a bounded string; SQLite
    // neither stores nor enforces it, so it is not part of the text.
    static QString createColumn(const QString &name, DBType type, int width, bool nullable,
        bool primaryKey, DBDefault defaultValue);
    // createColumn() for a column that holds secrets (keys, password hashes,
    // login data, URLs with their access keys): the database layer never
    // prints a value bound to it. Marking is by name, for every table.
    QString createSecretColumn(const QString &name, DBType type, int width, bool nullable,
        bool primaryKey, DBDefault defaultValue);
    // Whether a column of this name is marked secret anywhere in the schema.
    // Any thread.
    static bool isSecretColumn(const QString &name);
    const QSet<QString> &secretColumns() const { return m_SecretColumns; }
    // Columns and table constraints in declaration order. A name already
    // declared keeps its first definition.
    void defineTable(
        const QString &name, const QStringList &columnsAndConstraints, bool deprecated);
    // A partial index passes its condition ("WHERE ...") as the last argument.
    void defineIndex(const QString &name, const QString &tableName, const QStringList &columns,
        bool unique, bool deprecated, const QString &whereClause = QString());
    // Declares the whole schema. Reads nothing from a database.
    void initDBDefinitions();

    const QHash<QString, CDBDefinition> &tableDefinitions() const { return m_TableDefinitions; }
    const QHash<QString, CDBDefinition> &indexDefinitions() const { return m_IndexDefinitions; }
    // Every definition in the order of declaration (each table followed by
    // its indices); the maps themselves carry no order.
    QList<CDBDefinition> definitionsInOrder() const;

protected:
    // Free bytes on the file system that holds the file; -1 when unknown.
    virtual qint64 bytesAvailable(const QString &filePath) const;

private:
    Q_DISABLE_COPY(CCreateDatabase)

    // Runs one statement; a failure logs the driver's text and the SQL.
    bool executeStatement(const QString &sql);
    CDBTableInfo readTableInfo(const QString &tableName, bool *ok);
    // Largest ID AUTOINCREMENT ever gave out for the table; 0 for none.
    bool readSequence(const QString &tableName, qint64 *seq);
    bool keepSequence(const QString &tableName, qint64 seq);
    void announce(const QString &tableName, RebuildStep step) const;

    IStartUpController *m_Startup = nullptr;

    QHash<QString, CDBDefinition> m_TableDefinitions;
    QHash<QString, CDBDefinition> m_IndexDefinitions;
    QSet<QString> m_SecretColumns;
    // Kind and name of each stored definition, in declaration order.
    QList<QPair<quint32, QString>> m_DeclarationOrder;
};

// Condenses the catalogue rows of one table: the table's text and its index
// texts. A row of another type gives an empty pair.
CDBTableInfo extractTableInfo(CDBQuery query);
