/*
 * Checks the database definitions that CCreateDatabase declares, first as text and objects in
 * memory, then as a real SQLite file. Before the tests, initTestCase builds one file through
 * CSchemaFile, which runs the definitions that are not deprecated in declaration order and commits
 * them. The database tests share that file, and each opens a CScratch whose transaction is rolled
 * back when the test function ends, so their rows do not pass from one test to another. Their
 * statements go through CScratch::run, on which scalar and insert build. The in-memory tests pin
 * names, order, counts and exact text, so a schema change has to be repeated here and in
 * schema.golden.
 */
#include <QFile>
#include <QtTest>

#include "db/CreateDatabase.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A new database file in a temporary folder, reached through the calling
// thread's connection and made the way a new database is made: UTF-16 text,
// then every current definition in declaration order.
class CSchemaFile
{
public:
    // The members are built before this body runs, so m_TestDb is in place when the connection is
    // asked for. Each step runs only if the ones before it succeeded, and m_Ok carries the outcome
    // to isOk().
    CSchemaFile()
    {
        CDBConnection *db = CDBConnection::aquire();
        m_Ok = m_TestDb.isValid() && db
            && CDBTestDatabase::exec(QStringLiteral("PRAGMA encoding=\"UTF-16\""))
            && db->beginTransaction();
        CCreateDatabase schema;
        const QList<CDBDefinition> defs = schema.definitionsInOrder();
        // Order matters: CREATE INDEX fails while its table does not exist. Because deprecated
        // definitions are skipped, an index on a deprecated table must be deprecated as well, or
        // its statement would fail and isOk() would return false. After the first failure the
        // remaining definitions are not run.
        for (const CDBDefinition &def : defs) {
            if (m_Ok && !def.isDeprecated())
                m_Ok = CDBTestDatabase::exec(def.sql());
        }
        // The whole schema becomes permanent in one commit. It must be closed before a CScratch
        // begins its own transaction on the same connection, since SQLite does not nest BEGIN, and
        // it must be committed so that the rollbacks of the tests leave the tables standing.
        m_Ok = m_Ok && db->commitTransaction();
    }

    bool isOk() const { return m_Ok; }

private:
    CDBTestDatabase m_TestDb;
    bool m_Ok = false;
};

// Rows written through this scratch pad vanish with it: every test starts
// from the new file, and no write waits for the disk.
class CScratch
{
public:
    // beginTransaction() is reached only when there is a connection, so m_Ok is true only when
    // this object has a transaction of its own to undo.
    CScratch()
        : m_Ok(CDBConnection::aquire() && CDBConnection::aquire()->beginTransaction())
    {
    }

    // This also runs when a failed QVERIFY or QCOMPARE returns early from a test, so a failing
    // test leaves no rows behind either. Without the check of m_Ok, an object whose begin failed
    // would try to roll back something it never started.
    ~CScratch()
    {
        if (m_Ok)
            CDBConnection::aquire()->rollbackTransaction();
    }

    bool isOk() const { return m_Ok; }

    // The executed statement; ok is false when it could not run.
    static CDBQuery run(
        const QString &sql, const QVariantList &values, bool *ok, bool *constraint = nullptr)
    {
        // ok must point to a bool, as it is read and written here, while constraint may be null.
        // The values are matched to the question marks by position. When preparing fails, *ok is
        // already false and the && keeps execute() from being called.
        CDBQuery query = CDBQuery::mkPrepared(sql, ok);
        for (const QVariant &value : values)
            query.addBindValue(value);
        *ok = *ok && query.execute(nullptr, constraint);
        return query;
    }

    // The first column of the statement's first row.
    static QVariant scalar(const QString &sql, const QVariantList &values = {})
    {
        // A null result has three possible causes: the statement failed, it gave no row, or the
        // value is SQL NULL. newDatabase() uses the second to see that a name is absent from
        // sqlite_master, defaults() the third to see that a column has no default. With toInt()
        // each of them turns into 0.
        bool ok = false;
        CDBQuery query = run(sql, values, &ok);
        return ok && query.next() ? query.value(0) : QVariant();
    }

    // True when the row was stored, false when it was refused or failed.
    static bool insert(const QString &table, const QVariantMap &row)
    {
        // The map is sorted by key, and keys() and values() follow that same order, so the column
        // names and the bound values line up. A row with SpaceID and Event for tbl_eventin becomes
        // "INSERT INTO tbl_eventin (Event, SpaceID) VALUES (?, ?)". Table and column names go into
        // the text as they are; only the values are bound.
        QStringList marks;
        for (int i = 0; i < row.size(); ++i)
            marks.append(QStringLiteral("?"));
        const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(table, row.keys().join(QLatin1String(", ")),
                                    marks.join(QLatin1String(", ")));
        bool ok = false;
        bool constraint = false;
        run(sql, row.values(), &ok, &constraint);
        // Both flags are needed: the row counts as stored only if the statement ran and no
        // constraint was reported. A duplicate and a misspelt column therefore give the same
        // false, which is why uniqueness() first requires a row of the same shape to be accepted.
        return ok && !constraint;
    }

private:
    const bool m_Ok;
};

// The form of a line in schema.golden. The prefix makes the deprecated flag part of the
// comparison, so switching the flag fails goldenText() even when the SQL stays the same.
QString lineOf(const CDBDefinition &def)
{
    return (def.isDeprecated() ? QStringLiteral("deprecated: ") : QString()) + def.sql();
}

QStringList goldenLines()
{
    // KM_TEST_SOURCE_DIR must be a string literal, since it is joined with the rest of the path at
    // compile time. When the file cannot be opened the list is empty, and the count check in
    // goldenText() reports it as 0 against 80.
    QFile file(QStringLiteral(KM_TEST_SOURCE_DIR "/db/schema.golden"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : all) {
        // Splitting leaves an empty string after a final newline, and lines that start with # are
        // remarks. Neither may count as a definition, or every later line would be compared with
        // the wrong one.
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            lines.append(line);
    }
    return lines;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase() first and
// cleanupTestCase() last, and calls a slot once for each row of the _data slot with the same name.
// Because the class with Q_OBJECT stands in a .cpp file, the generated tst_schema.moc is included
// at the end.
class TestSchema : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void goldenText();
    void controlTableText();
    void catalogue();
    void createColumn_data();
    void createColumn();
    void definitionKinds_data();
    void definitionKinds();
    void secondDeclarationIgnored();

    // On a real database file:
    void newDatabase();
    void defaults_data();
    void defaults();
    void uniqueness_data();
    void uniqueness();
    void caseInsensitiveLookup();
    void partialIndex();
    void idsAreNotReused();

private:
    // Held for the whole run, so that the 73 current definitions are created once and not again
    // for each test and data row. The tests that use the file do so through the connection, not
    // through this pointer.
    QScopedPointer<CSchemaFile> m_File;
};

void TestSchema::initTestCase()
{
    m_File.reset(new CSchemaFile);
    // When this check fails, Qt Test skips the test functions, so they can take the schema for
    // granted.
    QVERIFY(m_File->isOk());
}

void TestSchema::cleanupTestCase()
{
    m_File.reset();
}

// Every statement, byte for byte: the engine compares these texts with the
// ones stored in a database, so any drift would rebuild tables at each start.
void TestSchema::goldenText()
{
    // The size is checked before any text: 34 tables and 46 indices make 80 lines. A missing or
    // shortened golden file is thus reported as such and cannot pass as an empty comparison.
    const QStringList expected = goldenLines();
    QCOMPARE(expected.size(), 80);

    CCreateDatabase schema;
    const QList<CDBDefinition> defs = schema.definitionsInOrder();
    QCOMPARE(defs.size(), expected.size());
    // Both lists have the same length here, since a failed QCOMPARE above returns from the test,
    // so at(i) stays in range. The comparison goes by position, and moving a definition fails it
    // as surely as changing one.
    for (int i = 0; i < defs.size(); ++i)
        QCOMPARE(lineOf(defs.at(i)), expected.at(i));
}

void TestSchema::controlTableText()
{
    // Spells out one complete statement in the code, independent of schema.golden, so a golden
    // file regenerated along with a mistake would still be caught for this table.
    CCreateDatabase schema;
    QCOMPARE(schema.tableDefinitions().value(QStringLiteral("tbl_control")).sql(),
        QStringLiteral("CREATE TABLE IF NOT EXISTS tbl_control ( ID INTEGER NOT NULL PRIMARY "
                       "KEY AUTOINCREMENT, DatabaseVersion INTEGER NOT NULL, KernelVersion "
                       "TEXT COLLATE BINARY NULL )"));
    // Pins the version number too: raising it fails here even if no definition has changed.
    QCOMPARE(CCreateDatabase::CURRENT_DATABASE_VERSION, 51);
}

void TestSchema::catalogue()
{
    // The order is part of the contract, not only the set of names; the same 34 names in another
    // order fail the comparison below.
    const QStringList tableOrder = {"tbl_control", "tbl_addressbook", "tbl_user", "tbl_device",
        "tbl_eventin", "tbl_eventout", "tbl_eventfs", "tbl_eventdelayed", "tbl_file",
        "tbl_invitation", "tbl_notificationmessage", "tbl_server", "tbl_space", "tbl_spacemeta",
        "tbl_transferin", "tbl_transferout", "tbl_transferoutdelayed", "tbl_transferdelete",
        "tbl_transferload", "tbl_version", "tbl_package", "tbl_comment", "tbl_publishedversion",
        "tbl_regservermessage", "tbl_registration", "tbl_snapshot", "tbl_log", "tbl_logdetail",
        "tbl_logmeta", "tbl_cookie", "tbl_inbox", "tbl_readconfirmation", "tbl_host",
        "tbl_hvpgkey"};

    CCreateDatabase schema;
    QCOMPARE(schema.tableDefinitions().size(), 34);
    QCOMPARE(schema.indexDefinitions().size(), 46);

    QStringList tables;
    QString lastTable;
    QStringList deprecatedTables, deprecatedIndices;
    int uniqueIndices = 0;
    const QList<CDBDefinition> defs = schema.definitionsInOrder();
    // One pass collects the names and remembers the latest table, so that each index can be
    // checked against the table before it. An index declared ahead of its table, or after the next
    // table has begun, fails that check.
    for (const CDBDefinition &def : defs) {
        QVERIFY2(def.isValid(), qPrintable(def.name()));
        if (def.isTable()) {
            tables.append(def.name());
            lastTable = def.name();
            if (def.isDeprecated())
                deprecatedTables.append(def.name());
        } else {
            QVERIFY(def.isIndex());
            // Each table is directly followed by its own indices.
            QCOMPARE(def.tableName(), lastTable);
            // SQLite keeps tables and indices in one namespace, so an index with the name of a
            // table could not be created. The two separate maps of CCreateDatabase would not show
            // such a clash by themselves.
            QVERIFY2(!schema.tableDefinitions().contains(def.name()), qPrintable(def.name()));
            if (def.isDeprecated())
                deprecatedIndices.append(def.name());
            // Counted from the SQL text, so this covers unique indices only. Uniqueness declared
            // inside a CREATE TABLE statement does not enter the 6; uniqueness() checks the effect
            // of both kinds.
            if (def.sql().startsWith(QLatin1String("CREATE UNIQUE INDEX ")))
                ++uniqueIndices;
        }
    }
    QCOMPARE(tables, tableOrder);
    // These lists explain the counts in newDatabase(): 34 tables less 3 leave 31, and 46 indices
    // less 4 leave 42. Deprecating another definition means changing both places.
    QCOMPARE(deprecatedTables,
        QStringList({"tbl_transferin", "tbl_transferoutdelayed", "tbl_transferdelete"}));
    QCOMPARE(deprecatedIndices,
        QStringList({"IndTransferOutDelayedSpaceIDID", "IndTransferOutDelayedGlobalID",
            "IndTransferDeleteSpaceIDID", "IndTransferOutResourceID"}));
    QCOMPARE(uniqueIndices, 6);
    QCOMPARE(defs.last().name(), QStringLiteral("IndHVPGVersionDevice"));
}

void TestSchema::createColumn_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("nullable");
    QTest::addColumn<bool>("primaryKey");
    QTest::addColumn<int>("defaultValue");
    QTest::addColumn<QString>("expected");

    using C = CCreateDatabase;
    // The only row with a primary key. SQLite allows AUTOINCREMENT on nothing but an INTEGER
    // PRIMARY KEY column, so the type word must be exactly INTEGER here.
    QTest::newRow("identity") << int(C::DBT_UInt) << false << true << int(C::DBD_None)
                              << "X INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
    QTest::newRow("int") << int(C::DBT_Int) << false << false << int(C::DBD_MinusOne)
                         << "X INTEGER NOT NULL DEFAULT -1";
    QTest::newRow("udouble") << int(C::DBT_UDouble) << false << false << int(C::DBD_ZeroReal)
                             << "X REAL NOT NULL DEFAULT 0.0";
    QTest::newRow("latin1") << int(C::DBT_Latin1) << true << false << int(C::DBD_None)
                            << "X TEXT COLLATE BINARY NULL";
    // UTF16CI is not one of SQLite's built-in collations, and neither is the UTF16 used further
    // down. Statements that need them work only on a connection where they have been registered.
    QTest::newRow("latin1ci") << int(C::DBT_Latin1CI) << false << false << int(C::DBD_None)
                              << "X TEXT COLLATE UTF16CI NOT NULL";
    QTest::newRow("unicode") << int(C::DBT_Unicode) << true << false << int(C::DBD_EmptyString)
                             << "X TEXT COLLATE BINARY NULL DEFAULT ''";
    QTest::newRow("unicodeci") << int(C::DBT_UnicodeCI) << true << false << int(C::DBD_None)
                               << "X TEXT COLLATE UTF16CI NULL";
    // Binary types are also declared as TEXT, with the BINARY collation, so the declared type
    // alone does not tell text from bytes.
    QTest::newRow("blob") << int(C::DBT_Blob) << false << false << int(C::DBD_None)
                          << "X TEXT COLLATE BINARY NOT NULL";
    QTest::newRow("mediumtext") << int(C::DBT_MediumText) << false << false << int(C::DBD_None)
                                << "X TEXT COLLATE UTF16 NOT NULL";
    QTest::newRow("mediumtextci") << int(C::DBT_MediumTextCI) << true << false << int(C::DBD_None)
                                  << "X TEXT COLLATE UTF16CI NULL";
    QTest::newRow("text") << int(C::DBT_Text) << false << false << int(C::DBD_None)
                          << "X TEXT COLLATE UTF16 NOT NULL";
    QTest::newRow("textci") << int(C::DBT_TextCI) << false << false << int(C::DBD_None)
                            << "X TEXT COLLATE UTF16CI NOT NULL";
    QTest::newRow("varbinary") << int(C::DBT_VarBinary) << true << false << int(C::DBD_None)
                               << "X TEXT COLLATE BINARY NULL";
    QTest::newRow("uint64") << int(C::DBT_UInt64) << false << false << int(C::DBD_Zero)
                            << "X NUMERIC NOT NULL DEFAULT 0";
    QTest::newRow("int64") << int(C::DBT_Int64) << false << false << int(C::DBD_MinusOne)
                           << "X NUMERIC NOT NULL DEFAULT -1";
    // A type value the function does not know leaves out the type word but keeps the NULL rule, so
    // the result is still a column definition and not an empty string.
    QTest::newRow("type out of range") << 15 << false << false << int(C::DBD_None) << "X NOT NULL";
    QTest::newRow("timestamp") << int(C::DBT_UDouble) << true << false
                               << int(C::DBD_CurrentTimestamp)
                               << "X REAL NULL DEFAULT CURRENT_TIMESTAMP";
    QTest::newRow("1024") << int(C::DBT_UInt) << false << false << int(C::DBD_1024)
                          << "X INTEGER NOT NULL DEFAULT 1024";
    QTest::newRow("3600") << int(C::DBT_UInt) << false << false << int(C::DBD_3600)
                          << "X INTEGER NOT NULL DEFAULT 3600";
    QTest::newRow("one") << int(C::DBT_UInt) << false << false << int(C::DBD_One)
                         << "X INTEGER NOT NULL DEFAULT 1";
    // Guards against printing the number as a signed 32-bit value, where the same bits would read
    // as -1 and could not be told from DBD_MinusOne.
    QTest::newRow("uint max is unsigned")
        << int(C::DBT_UInt) << false << false << int(C::DBD_UIntMax)
        << "X INTEGER NOT NULL DEFAULT 4294967295";
    // As with the type, an unknown default is left out together with its DEFAULT keyword, while
    // the rest of the column is kept.
    QTest::newRow("default out of range")
        << int(C::DBT_UInt) << false << false << 10 << "X INTEGER NOT NULL";
}

void TestSchema::createColumn()
{
    QFETCH(int, type);
    QFETCH(bool, nullable);
    QFETCH(bool, primaryKey);
    QFETCH(int, defaultValue);
    // The width belongs to the declaration only and never shows in the text.
    for (int width : {0, 40, 1024}) {
        // The casts let a row carry numbers outside the enumerations. Each row runs with three
        // widths against the same expected text, so a width that leaked into the SQL would fail at
        // least two of them.
        QTEST(CCreateDatabase::createColumn(QStringLiteral("X"), CCreateDatabase::DBType(type),
                  width, nullable, primaryKey, CCreateDatabase::DBDefault(defaultValue)),
            "expected");
    }
}

void TestSchema::definitionKinds_data()
{
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("isNull");

    // Kind 1 is a table and 2 an index. A table is valid only when its name and its table name
    // agree, an index only when they differ, so the same pair "t", "t" is accepted for kind 1 and
    // refused for kind 2.
    QTest::newRow("table") << quint32(1) << "t"
                           << "t"
                           << "CREATE" << true << false;
    QTest::newRow("table named apart") << quint32(1) << "t"
                                       << "u"
                                       << "CREATE" << false << false;
    QTest::newRow("table without text") << quint32(1) << "t"
                                        << "t"
                                        << "" << false << false;
    QTest::newRow("index") << quint32(2) << "i"
                           << "t"
                           << "CREATE" << true << false;
    QTest::newRow("index named as table") << quint32(2) << "t"
                                          << "t"
                                          << "CREATE" << false << false;
    QTest::newRow("index without text") << quint32(2) << "i"
                                        << "t"
                                        << "" << false << false;
    // Invalid is not the same as null: this definition has no kind but still carries a name and
    // text, so isNull() must be false. Code that asks only isNull() would let it through.
    QTest::newRow("no kind") << quint32(0) << "t"
                             << "t"
                             << "CREATE" << false << false;
    QTest::newRow("unknown kind") << quint32(3) << "i"
                                  << "t"
                                  << "CREATE" << false << false;
    QTest::newRow("null") << quint32(0) << ""
                          << ""
                          << "" << false << true;
}

void TestSchema::definitionKinds()
{
    QFETCH(quint32, kind);
    QFETCH(QString, name);
    QFETCH(QString, table);
    QFETCH(QString, sql);
    const CDBDefinition def(kind, name, table, sql, false);
    QTEST(def.isValid(), "valid");
    QTEST(def.isNull(), "isNull");
    // isTable() and isIndex() follow the kind alone. The row "table named apart" is not valid, yet
    // it is still a table, so callers have to ask isValid() separately.
    QCOMPARE(def.isTable(), kind == 1);
    QCOMPARE(def.isIndex(), kind == 2);
    QVERIFY(CDBDefinition().isNull());
}

void TestSchema::secondDeclarationIgnored()
{
    CCreateDatabase schema;
    // Copies taken before the second declarations, to compare with afterwards.
    const CDBDefinition table = schema.tableDefinitions().value(QStringLiteral("tbl_file"));
    const CDBDefinition index = schema.indexDefinitions().value(QStringLiteral("IndFileGlobalID"));
    const int count = schema.definitionsInOrder().size();

    // The repeated declaration differs in its columns and in the deprecated flag, so taking over
    // any part of it would show below. The index further down also names another table,
    // tbl_version.
    schema.defineTable(QStringLiteral("tbl_file"),
        {CCreateDatabase::createColumn(QStringLiteral("ID"), CCreateDatabase::DBT_UInt, 0, false,
            true, CCreateDatabase::DBD_None)},
        true);
    schema.defineIndex(QStringLiteral("IndFileGlobalID"), QStringLiteral("tbl_version"),
        {QStringLiteral("ID")}, false, true);

    const CDBDefinition tableAfter = schema.tableDefinitions().value(QStringLiteral("tbl_file"));
    const CDBDefinition indexAfter
        = schema.indexDefinitions().value(QStringLiteral("IndFileGlobalID"));
    QCOMPARE(tableAfter.sql(), table.sql());
    QCOMPARE(tableAfter.isDeprecated(), false);
    QCOMPARE(indexAfter.sql(), index.sql());
    QCOMPARE(indexAfter.tableName(), QStringLiteral("tbl_file"));
    QCOMPARE(indexAfter.isDeprecated(), false);
    // A repeated name must not be appended to the order either, or definitionsInOrder() would list
    // it twice.
    QCOMPARE(schema.definitionsInOrder().size(), count);

    // A new name is taken, and an index text gets its own blanks simplified.
    schema.defineIndex(QStringLiteral("IndNew"), QStringLiteral("tbl_file"),
        {QStringLiteral(" SpaceID"), QStringLiteral("Name  ")}, true, false);
    QCOMPARE(schema.indexDefinitions().value(QStringLiteral("IndNew")).sql(),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IndNew ON tbl_file ( SpaceID, Name )"));
    QCOMPARE(schema.definitionsInOrder().size(), count + 1);
}

namespace {

QVariantMap spaceRow(const QString &globalId)
{
    // Names the columns an insert into tbl_space has to supply and leaves out the ones whose
    // defaults are under test. A new NOT NULL column without a default has to be added here, or
    // each test that uses the row fails at its insert.
    return {{"Phase", 1}, {"Mode", 0}, {"CreationTime", 1.5e12}, {"GlobalID", globalId.toLatin1()},
        {"OriginalName", "Reports"}, {"SpaceKey", QByteArray("key")},
        {"URL", QByteArray("https://host.example/space")}};
}

QVariantMap versionRow(const QString &globalId)
{
    // OpenTime is left out on purpose: its default of 0 marks a version that was never opened,
    // which partialIndex() depends on.
    return {{"SpaceID", 1}, {"FileID", 1}, {"CreatorID", 1}, {"CreateTime", 1.5e12}, {"Flags", 0},
        {"GlobalID", globalId.toLatin1()}};
}

QVariantMap inboxRow()
{
    return {{"SpaceID", 1}, {"CreatorID", 1}, {"CreateTime", 1.5e12},
        {"GlobalID", QByteArray("I1")}, {"Path", "/Inbox/"}};
}

// Gives a braced list a type. A bare list cannot stand as an operand of <<, nor can the return
// type of the lambdas in uniqueness_data() be deduced from one.
QVariantMap row(std::initializer_list<std::pair<const QString, QVariant>> values)
{
    return QVariantMap(values);
}

QString shown(const QVariant &value)
{
    // Writes SQL NULL as a word of its own, so that a column without a default does not look like
    // one whose default is an empty string.
    return value.isNull() ? QStringLiteral("NULL") : value.toString();
}

} // namespace

void TestSchema::newDatabase()
{
    CScratch file;
    QVERIFY(file.isOk());
    // The filter on the name leaves out SQLite's own entries: sqlite_sequence, and the
    // sqlite_autoindex entries it makes for UNIQUE constraints inside table definitions. Without
    // it the counts would not match the declared definitions.
    const QString tables = QStringLiteral(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'");
    const QString indices = QStringLiteral(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite%'");
    QCOMPARE(file.scalar(tables).toInt(), 31);
    QCOMPARE(file.scalar(indices).toInt(), 42);
    // For "UTF-16" SQLite takes the byte order of the machine, so this value holds on
    // little-endian hardware.
    QCOMPARE(file.scalar(QStringLiteral("PRAGMA encoding")).toString(), QStringLiteral("UTF-16le"));
    // AUTOINCREMENT keeps the highest ID per table here.
    QCOMPARE(file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = ?"),
                     {QStringLiteral("sqlite_sequence")})
                 .toInt(),
        1);

    // SQLite keeps each statement as given, less "IF NOT EXISTS": the form
    // the engine compares with.
    CCreateDatabase schema;
    const QList<CDBDefinition> defs = schema.definitionsInOrder();
    for (const CDBDefinition &def : defs) {
        const QVariant stored = file.scalar(
            QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {def.name()});
        // A deprecated definition must be absent from a new file. CSchemaFile skips it, so the
        // lookup finds no row and gives a null value.
        if (def.isDeprecated()) {
            QVERIFY2(stored.isNull(), qPrintable(def.name()));
            continue;
        }
        // For example "CREATE TABLE IF NOT EXISTS tbl_control ( ID ..." becomes "CREATE TABLE
        // tbl_control ( ID ...". The rest must match to the last blank, since SQLite does not tidy
        // the text it stores.
        QString declared = def.sql();
        declared.replace(QLatin1String(" IF NOT EXISTS "), QLatin1String(" "));
        QCOMPARE(stored.toString(), declared);
    }

    // Creating again over an existing file changes nothing.
    for (const CDBDefinition &def : defs) {
        if (!def.isDeprecated())
            QVERIFY2(CDBTestDatabase::exec(def.sql()), qPrintable(def.name()));
    }
    QCOMPARE(file.scalar(tables).toInt(), 31);
    QCOMPARE(file.scalar(indices).toInt(), 42);
}

void TestSchema::defaults_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("expected");

    // Expected values are written as text because shown() turns each result into a string. A real
    // 0.0 therefore appears as "0", just like an integer zero.
    const QVariantMap space = spaceRow("S1");
    QTest::newRow("space registration") << "tbl_space" << space << "RegistrationID"
                                        << "1";
    QTest::newRow("space host") << "tbl_space" << space << "HostID"
                                << "0";
    QTest::newRow("space transfer") << "tbl_space" << space << "TransferEnabled"
                                    << "1";
    // The largest unsigned 32-bit number has to come back whole; read through a signed 32-bit type
    // it would not be 4294967295. The tables therefore hold it apart from the -1 that other
    // columns use.
    QTest::newRow("space server versions") << "tbl_space" << space << "ServerVersionCount"
                                           << "4294967295";
    QTest::newRow("space archive versions") << "tbl_space" << space << "ArchiveVersionCount"
                                            << "4294967295";
    QTest::newRow("space scan options") << "tbl_space" << space << "ScanOptions"
                                        << "1";
    QTest::newRow("space join mode") << "tbl_space" << space << "DefaultJoinMode"
                                     << "-1";
    QTest::newRow("space download") << "tbl_space" << space << "DownloadNetworkConnection"
                                    << "1024";
    QTest::newRow("space restore") << "tbl_space" << space << "RestoreID"
                                   << "1";
    QTest::newRow("space time") << "tbl_space" << space << "LastViewTime"
                                << "0";
    QTest::newRow("space 64-bit") << "tbl_space" << space << "ScanInterval"
                                  << "0";
    // No default is declared for these two columns, and an insert that leaves them out must still
    // succeed and store NULL.
    QTest::newRow("space page size") << "tbl_space" << space << "LogPageSize"
                                     << "NULL";
    QTest::newRow("space log position") << "tbl_space" << space << "LogPosition"
                                        << "NULL";

    const QVariantMap version = versionRow("V1");
    QTest::newRow("version size") << "tbl_version" << version << "Size"
                                  << "-1";
    QTest::newRow("version parent") << "tbl_version" << version << "ParentVersionID"
                                    << "0";
    QTest::newRow("version open") << "tbl_version" << version << "OpenTime"
                                  << "0";

    QTest::newRow("inbox file count") << "tbl_inbox" << inboxRow() << "MaxFileCount"
                                      << "4294967295";
    QTest::newRow("inbox file size") << "tbl_inbox" << inboxRow() << "MaxFileSize"
                                     << "-1";
    QTest::newRow("inbox size") << "tbl_inbox" << inboxRow() << "MaxSize"
                                << "-1";
    QTest::newRow("inbox uploads") << "tbl_inbox" << inboxRow() << "UploadSize"
                                   << "0";

    const QVariantMap upload = row(
        {{"SpaceID", 1}, {"Type", 1}, {"BlobMD5", QByteArray("m")}, {"GlobalID", QByteArray("G")}});
    QTest::newRow("upload size") << "tbl_transferout" << upload << "Size"
                                 << "-1";
    const QVariantMap download = row({{"SpaceID", 1}, {"ResourceID", QByteArray("R")}});
    QTest::newRow("download size") << "tbl_transferload" << download << "Size"
                                   << "-1";
    QTest::newRow("download type") << "tbl_transferload" << download << "Type"
                                   << "1";
    QTest::newRow("event type") << "tbl_eventin"
                                << row({{"SpaceID", 1}, {"Event", QByteArray("e")}}) << "Type"
                                << "1";
    QTest::newRow("package size") << "tbl_package" << download << "Size"
                                  << "-1";

    QTest::newRow("notification registration")
        << "tbl_notificationmessage"
        << row({{"SpaceID", 1}, {"Type", 1}, {"Subject", "s"}, {"Receivers", "r"}})
        << "RegistrationID"
        << "0";
    QTest::newRow("invitation registration")
        << "tbl_invitation" << row({{"ServerMessageID", 7}, {"MessageText", "t"}})
        << "RegistrationID"
        << "1";
    QTest::newRow("invitation join mode")
        << "tbl_invitation" << row({{"ServerMessageID", 7}, {"MessageText", "t"}})
        << "DefaultJoinMode"
        << "-1";
    const QVariantMap confirmation = row({{"SpaceID", 1}, {"ConfirmationTime", 1.5e12}});
    // Makes four data rows, one for each column, all from the same insert, which names none of
    // these columns.
    for (const char *column : {"FileID", "VersionID", "UserID", "RemoteID"})
        QTest::addRow("confirmation %s", column)
            << "tbl_readconfirmation" << confirmation << column << "0";
}

void TestSchema::defaults()
{
    QFETCH(QString, table);
    QFETCH(QVariantMap, values);
    QFETCH(QString, column);
    CScratch file;
    QVERIFY(file.isOk());
    // The table is empty before this insert, as the schema file holds no rows and the other tests
    // are rolled back. That is why the query below needs no WHERE to find the right row.
    QVERIFY(file.insert(table, values));
    QTEST(shown(file.scalar(QStringLiteral("SELECT %1 FROM %2").arg(column, table))), "expected");
}

void TestSchema::uniqueness_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QVariantMap>("first");
    QTest::addColumn<QVariantMap>("second");
    QTest::addColumn<bool>("accepted");

    // At most 6 of these rules can come from a CREATE UNIQUE INDEX, as catalogue() counts them,
    // yet 14 tables here refuse a duplicate. The others are declared in the table texts, so look
    // there as well when changing one.
    QTest::newRow("space global id") << "tbl_space" << spaceRow("S1") << spaceRow("S1") << false;
    QTest::newRow("space other id") << "tbl_space" << spaceRow("S1") << spaceRow("S2") << true;

    auto server = [](const char *id) {
        return row({{"ServerName", "Depot"}, {"ServerGlobalID", QByteArray(id)},
            {"ServerURL", QByteArray("u")}, {"CreationTime", 1.0}, {"RepositoryID", 1},
            {"ServerFlags", 0}, {"LogPageSize", 100}});
    };
    QTest::newRow("server global id") << "tbl_server" << server("D1") << server("D1") << false;

    auto fileRow = [](int space, const QVariant &globalId, const char *name) {
        return row({{"SpaceID", space}, {"CreatorID", 1}, {"Flags", 0}, {"CreateTime", 1.0},
            {"GlobalID", globalId}, {"Path", "/"}, {"Name", name}});
    };
    // The space differs and the row is still refused: a file's GlobalID is unique over the whole
    // table, not within a space.
    QTest::newRow("file global id across spaces") << "tbl_file" << fileRow(1, QByteArray("F1"), "a")
                                                  << fileRow(2, QByteArray("F1"), "b") << false;
    // SQLite treats NULLs as distinct from one another in a unique index, so any number of files
    // may wait without a GlobalID. Storing an empty value in place of NULL would allow only one.
    QTest::newRow("file without global ids")
        << "tbl_file" << fileRow(1, QVariant(QVariant::ByteArray), "a")
        << fileRow(1, QVariant(QVariant::ByteArray), "b") << true;
    QTest::newRow("file names differing in case")
        << "tbl_file" << fileRow(1, QByteArray("F1"), "Report.txt")
        << fileRow(1, QByteArray("F2"), "report.txt") << true;

    QTest::newRow("version global id")
        << "tbl_version" << versionRow("V1") << versionRow("V1") << false;

    auto eventFs = [](int space) {
        return row(
            {{"SpaceID", space}, {"EventMD5", QByteArray("digest")}, {"Event", QByteArray("e")}});
    };
    QTest::newRow("fs event in one space") << "tbl_eventfs" << eventFs(1) << eventFs(1) << false;
    QTest::newRow("fs event in two spaces") << "tbl_eventfs" << eventFs(1) << eventFs(2) << true;

    auto download = [](int space) {
        return row({{"SpaceID", space}, {"ResourceID", QByteArray("R1")}});
    };
    QTest::newRow("download in one space")
        << "tbl_transferload" << download(1) << download(1) << false;
    QTest::newRow("download in two spaces")
        << "tbl_transferload" << download(1) << download(2) << true;
    // The same two rows that tbl_transferload accepts are refused here: packages are unique by
    // ResourceID alone, downloads by space and ResourceID together.
    QTest::newRow("package across spaces") << "tbl_package" << download(1) << download(2) << false;

    auto snapshot = [](int space) {
        return row(
            {{"SpaceID", space}, {"DatabaseVersion", 51}, {"SnapshotPhase", 0}, {"CreateTime", 1.0},
                {"GlobalID", QByteArray("N1")}, {"CreatorGlobalID", QByteArray("U1")},
                {"KernelVersion", QByteArray("1.0")}, {"SpaceLogPosition", QByteArray("0")}});
    };
    QTest::newRow("snapshot in one space") << "tbl_snapshot" << snapshot(1) << snapshot(1) << false;
    QTest::newRow("snapshot in two spaces") << "tbl_snapshot" << snapshot(1) << snapshot(2) << true;

    const QVariantMap member = row({{"UserSpaceID", 1}, {"AddressID", 2}});
    QTest::newRow("member twice") << "tbl_user" << member << member << false;
    const QVariantMap device = row({{"DeviceUserID", 1}, {"DeviceGlobalID", QByteArray("E1")}});
    QTest::newRow("device twice") << "tbl_device" << device << device << false;

    QTest::newRow("address names differing in case")
        << "tbl_addressbook" << row({{"UserRegName", "Alice"}}) << row({{"UserRegName", "alice"}})
        << true;

    auto key = [](int version, const QString &device) {
        return row({{"Device", device}, {"Version", version}, {"Data", QByteArray("k")}});
    };
    QTest::newRow("key identifiers differing in case")
        << "tbl_hvpgkey" << key(1, "Laptop-7") << key(1, "LAPTOP-7") << false;
    // SQLite's built-in NOCASE folds only the 26 ASCII letters and would accept both rows. This
    // case therefore fails if the UTF16CI collation is exchanged for it.
    QTest::newRow("key identifiers differing in non-ASCII case")
        << "tbl_hvpgkey" << key(1, QString::fromUtf8("Ärger")) << key(1, QString::fromUtf8("ärger"))
        << false;
    QTest::newRow("key of another version")
        << "tbl_hvpgkey" << key(1, "Laptop-7") << key(2, "laptop-7") << true;

    auto cookie = [](const char *value) {
        return row({{"RegistrationID", 1}, {"Key", QByteArray(value)}, {"CreateTime", 1.0}});
    };
    QTest::newRow("cookie twice") << "tbl_cookie" << cookie("c0ffee") << cookie("c0ffee") << false;
    QTest::newRow("cookies differing in case")
        << "tbl_cookie" << cookie("c0ffee") << cookie("C0FFEE") << true;

    auto comment = [](int file) {
        return row({{"SpaceID", 1}, {"FileID", file}, {"VersionID", 1}, {"CreatorID", 1},
            {"CreateTime", 1.0}, {"GlobalID", QByteArray("M1")}});
    };
    QTest::newRow("comment global id") << "tbl_comment" << comment(1) << comment(2) << false;

    auto confirmation = [](const char *user) {
        return row({{"SpaceID", 1}, {"ConfirmationTime", 1.0},
            {"VersionGlobalID", QByteArray("V1")}, {"UserRegName", user}});
    };
    QTest::newRow("confirmation twice")
        << "tbl_readconfirmation" << confirmation("bob") << confirmation("bob") << false;
    QTest::newRow("confirmation of another user")
        << "tbl_readconfirmation" << confirmation("bob") << confirmation("eve") << true;

    // This row and the next pin the absence of a rule: an identical second row must be accepted,
    // so adding a unique constraint to either table fails here.
    QTest::newRow("inbox global id") << "tbl_inbox" << inboxRow() << inboxRow() << true;
    const QVariantMap meta = row({{"SpaceID", 1}, {"SpaceMetaName", "com.example.size"}});
    QTest::newRow("space meta name twice") << "tbl_spacemeta" << meta << meta << true;
}

void TestSchema::uniqueness()
{
    QFETCH(QString, table);
    QFETCH(QVariantMap, first);
    QFETCH(QVariantMap, second);
    CScratch file;
    QVERIFY(file.isOk());
    QVERIFY(file.insert(table, first));
    QFETCH(bool, accepted);
    QCOMPARE(file.insert(table, second), accepted);
    // The count shows that a refused row neither replaced the first nor removed it. It can still
    // be read because a constraint failure undoes only the failing statement and leaves the
    // transaction open.
    QCOMPARE(file.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(table)).toInt(),
        accepted ? 2 : 1);
}

void TestSchema::caseInsensitiveLookup()
{
    CScratch file;
    QVERIFY(file.isOk());
    QVERIFY(file.insert(QStringLiteral("tbl_spacemeta"),
        row({{"SpaceID", 1}, {"SpaceMetaName", "com.example.Used"}})));
    // The comparison takes its collation from the column, so the query finds the name in another
    // case without any lower() call. The lookup by Name in tbl_file below gives 0 because that
    // column distinguishes case.
    QCOMPARE(
        file.scalar(QStringLiteral("SELECT count(*) FROM tbl_spacemeta WHERE SpaceMetaName = ?"),
                {QStringLiteral("COM.EXAMPLE.USED")})
            .toInt(),
        1);
    QVERIFY(file.insert(QStringLiteral("tbl_file"),
        row({{"SpaceID", 1}, {"CreatorID", 1}, {"Flags", 0}, {"CreateTime", 1.0}, {"Path", "/"},
            {"Name", "Report.txt"}})));
    QCOMPARE(file.scalar(QStringLiteral("SELECT count(*) FROM tbl_file WHERE Name = ?"),
                     {QStringLiteral("report.txt")})
                 .toInt(),
        0);
}

// Only versions that were opened enter the OpenTime index.
void TestSchema::partialIndex()
{
    CScratch file;
    QVERIFY(file.isOk());
    QVERIFY(file.insert(QStringLiteral("tbl_version"), versionRow("V1")));
    QVariantMap opened = versionRow("V2");
    opened.insert(QStringLiteral("OpenTime"), 1.5e12);
    QVERIFY(file.insert(QStringLiteral("tbl_version"), opened));

    // INDEXED BY turns the choice of index into a requirement: SQLite rejects the statement if the
    // index cannot serve it. The bound 0.0 is written into the text so that SQLite can see, while
    // preparing, that the query implies the condition of the index.
    const QString viaIndex
        = QStringLiteral("SELECT count(*) FROM tbl_version INDEXED BY IndVersionSpaceIDOpenTime "
                         "WHERE SpaceID = ? AND OpenTime > 0.0");
    // V1 has the default OpenTime of 0 and stays out, V2 has 1.5e12, so the count is 1.
    QCOMPARE(file.scalar(viaIndex, {1}).toInt(), 1);
    // A query that does not imply the index's condition cannot use it.
    bool ok = true;
    {
        CLogCapture quiet;
        file.run(QStringLiteral("SELECT count(*) FROM tbl_version INDEXED BY "
                                "IndVersionSpaceIDOpenTime WHERE SpaceID = ?"),
            {1}, &ok);
    }
    // ok was set to true beforehand, so this passes only if run() cleared it. The block above ends
    // the life of the log capture as soon as the expected failure is over.
    QVERIFY(!ok);

    // An existing row has to enter the index when its OpenTime rises above 0, which takes the
    // count from 1 to 2. The ID is bound as a byte array, the type versionRow() stored it with.
    file.run(QStringLiteral("UPDATE tbl_version SET OpenTime = ? WHERE GlobalID = ?"),
        {1.6e12, QByteArray("V1")}, &ok);
    QVERIFY(ok);
    QCOMPARE(file.scalar(viaIndex, {1}).toInt(), 2);
}

void TestSchema::idsAreNotReused()
{
    CScratch file;
    QVERIFY(file.isOk());
    // The exact IDs expected below need a table that has never kept a row. The rollbacks see to
    // that, because they also restore sqlite_sequence, where SQLite keeps the highest ID given
    // out.
    const QVariantMap version = row({{"DatabaseVersion", 51}});
    QVERIFY(file.insert(QStringLiteral("tbl_control"), version));
    QVERIFY(file.insert(QStringLiteral("tbl_control"), version));
    bool ok = false;
    // Deletes the row with the highest ID, the one case where the two ways of numbering differ: a
    // plain INTEGER PRIMARY KEY would go on from the highest remaining ID, 1, and give 2 again,
    // while AUTOINCREMENT remembers 2 and gives 3.
    file.run(QStringLiteral("DELETE FROM tbl_control WHERE ID = ?"), {2}, &ok);
    QVERIFY(ok);
    QVERIFY(file.insert(QStringLiteral("tbl_control"), version));
    // Declared after the scratch pad, so the query is destroyed first and no statement is still
    // reading when the rollback runs.
    CDBQuery ids = file.run(QStringLiteral("SELECT ID FROM tbl_control ORDER BY ID"), {}, &ok);
    QVERIFY(ok);
    QList<int> seen;
    while (ids.next())
        seen.append(ids.value(0).toInt());
    QCOMPARE(seen, QList<int>({1, 3}));
}

KM_TEST_MAIN(TestSchema)
#include "tst_schema.moc"
