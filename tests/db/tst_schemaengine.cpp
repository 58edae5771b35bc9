#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopedPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "db/CreateDatabase.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

// QTest keeps data columns as QVariant, so the list type used by compare_data() has to be known to
// the meta-type system.
Q_DECLARE_METATYPE(QList<CDBDefinition>)

namespace {

const QString kFile = QStringLiteral("tbl_file");

// Tables are looked up before indices, so one function serves both kinds of name. An unknown name
// yields the text of a default-constructed definition rather than an error.
QString declaredSql(const QString &name)
{
    CCreateDatabase schema;
    const CDBDefinition table = schema.tableDefinitions().value(name);
    return table.isNull() ? schema.indexDefinitions().value(name).sql() : table.sql();
}

// The declared text in the form SQLite stores it.
QString storedForm(const QString &declared)
{
    // replace() works in place and the parameter is const, hence the copy. "CREATE TABLE IF NOT
    // EXISTS a ( x )" becomes "CREATE TABLE a ( x )".
    QString text = declared;
    return text.replace(QLatin1String(" IF NOT EXISTS "), QLatin1String(" "));
}

// tbl_file as an older program made it: no TrasherID yet, and a column the
// schema has since given up.
QString olderFileLayout()
{
    QString text = storedForm(declaredSql(kFile));
    // The match is literal. If the declared wording of TrasherID changes, nothing is replaced
    // here, and insertFiles() for the older layout then fails because it names a Legacy column the
    // table does not have.
    text.replace(QLatin1String("TrasherID INTEGER NOT NULL DEFAULT 0"),
        QLatin1String("Legacy TEXT COLLATE BINARY NULL"));
    return text;
}

// Rows 1..count of tbl_file; the older layout also gets its Legacy column.
bool insertFiles(int count, bool olderLayout)
{
    // No ID is bound, so the numbering 1..count relies on SQLite handing out IDs for a table that
    // has not held rows before.
    CDBConnection *db = CDBConnection::aquire();
    if (!db || !db->beginTransaction())
        return false;
    bool ok = false;
    // For the older layout the text ends in "Name, Legacy) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    // otherwise both inserts are empty. TrasherID is left out in either case, so in the current
    // layout it takes its default 0, which later checks count.
    CDBQuery insert = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, GlobalID, "
                       "Path, Name%1) VALUES (?, ?, ?, ?, ?, ?, ?%2)")
            .arg(olderLayout ? QStringLiteral(", Legacy") : QString(),
                olderLayout ? QStringLiteral(", ?") : QString()),
        &ok);
    for (int i = 1; ok && i <= count; ++i) {
        // Values are derived from i so that a lost or swapped row shows up in fileRows(). Row 7
        // gets SpaceID 2, Flags 2, "G7", "/dir7" and "name-7.txt".
        insert.bindValue(0, 1 + i % 3);
        insert.bindValue(1, 7);
        insert.bindValue(2, i % 5);
        insert.bindValue(3, 1000.0 * i);
        insert.bindValue(4, QStringLiteral("G%1").arg(i));
        insert.bindValue(5, QStringLiteral("/dir%1").arg(i % 10));
        insert.bindValue(6, QStringLiteral("name-%1.txt").arg(i));
        if (olderLayout)
            insert.bindValue(7, QStringLiteral("old"));
        ok = insert.execute();
    }
    // The commit stands first so that it also runs after a failed insert and no transaction stays
    // open. The rows before the failure are then kept, but the result is false.
    return db->commitTransaction() && ok;
}

// Every row of tbl_file in one text: IDs and the values of the columns both
// layouts share.
QString fileRows()
{
    // The inner ORDER BY settles the order in which group_concat sees the rows, so two dumps can
    // be compared as plain strings. Row 7 reads "7:2:2:G7:/dir7:name-7.txt". A NULL in one of
    // these columns would drop the whole row from the text, because || with NULL gives NULL and
    // group_concat skips it.
    return sqlScalar(QStringLiteral("SELECT group_concat(r, ',') FROM (SELECT ID || ':' || SpaceID "
                                    "|| ':' || Flags || ':' || GlobalID || ':' || Path || ':' || "
                                    "Name AS r FROM tbl_file ORDER BY ID)"))
        .toString();
}

// Tables SQLite keeps for itself, such as sqlite_sequence, are left out because the schema does
// not declare them. Views have another type and do not appear either, which
// failedRecoveryKeepsTheRequest() relies on.
QStringList tableNames()
{
    return sqlColumn(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                    "NOT LIKE 'sqlite_%' ORDER BY name"));
}

// The filter also hides the sqlite_autoindex entries SQLite makes for UNIQUE constraints, which
// have no declaration of their own.
QStringList indexNames()
{
    return sqlColumn(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                    "NOT LIKE 'sqlite_%' ORDER BY name"));
}

// The counterpart of tableNames() and indexNames(): what a finished file should hold. Sorting here
// matches the ORDER BY there, so the lists can be compared directly.
QStringList declaredNames(bool indices)
{
    CCreateDatabase schema;
    QStringList names;
    const CDBDefinitionMap &map = indices ? schema.indexDefinitions() : schema.tableDefinitions();
    for (const CDBDefinition &def : map) {
        // Deprecated definitions are still declared but must be gone from a finished file, so they
        // are not expected.
        if (!def.isDeprecated())
            names.append(def.name());
    }
    names.sort();
    return names;
}

// SQLite keeps here the highest ID ever given out for an AUTOINCREMENT table. It does not fall
// when rows are deleted, so it can be above the highest ID present.
qint64 sequenceOf(const QString &table)
{
    return sqlScalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = '%1'").arg(table))
        .toLongLong();
}

bool hasAssert(const CLogCapture &log, const QString &condition)
{
    for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]"))) {
        // The quotes around the condition force a match of the whole logged condition; without
        // them a shorter one would also be found inside a longer one.
        if (entry.text.contains(QLatin1Char('"') + condition + QLatin1Char('"')))
            return true;
    }
    return false;
}

// A table passes its own name for both name arguments, unlike the index in compare_data(), which
// passes "a" and "b".
CDBDefinition table(const QString &name, const QString &sql, bool deprecated = false)
{
    return CDBDefinition(CDBDefinition::TableKind, name, name, sql, deprecated);
}

// Sorted so that the checks do not depend on the order in which compare() fills its lists.
QStringList namesOf(const QList<CDBDefinition> &defs)
{
    QStringList names;
    for (const CDBDefinition &def : defs)
        names.append(def.name());
    names.sort();
    return names;
}

} // namespace

// QtTest calls the private slots: initTestCase() once, then init() and cleanup() around every
// test, and for a test with a _data() partner around every data row. A test can therefore change
// its database file freely, but not m_CurrentFile, which later tests copy.
class TestSchemaEngine : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME for the run and holds the copied current file. The directory goes away with
    // the test object.
    QTemporaryDir m_Home;
    // A file holding the current schema and its version row, made once.
    QString m_CurrentFile;
    // The database file of the running test, which the connections open. It exists between init()
    // and cleanup() only.
    QScopedPointer<CDBTestDatabase> m_Db;

    // The test's file becomes a copy of the current one.
    bool makeCurrentFile()
    {
        // An open connection would go on working with the old file after it is replaced. The old
        // file has to be removed as well, because QFile::copy() does not overwrite; a failing
        // remove() needs no check, since the copy then fails too if a file is in the way.
        CDBConnection::releaseAll();
        QFile::remove(m_Db->filePath());
        return QFile::copy(m_CurrentFile, m_Db->filePath());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Child processes inherit the variable, so the helpers started by killedDuringRebuild()
        // get the same home directory.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        CDBConnection::enablePreparedStatementCache(false);
        // The engine reports its steps under [Trace].
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);

        // Must live until the copy below is made, since that copy is taken from its file.
        CDBTestDatabase current;
        {
            // The inner block ends the engine before the connections are released. Only after that
            // release is the database file complete by itself, so that copying it without its -wal
            // companion loses nothing.
            CTestCreateDatabase engine;
            QVERIFY(runEngineStart(engine));
        }
        // Closing the last connection writes the log back into the file.
        CDBConnection::releaseAll();
        m_CurrentFile = m_Home.filePath(QStringLiteral("current.sqlite"));
        QVERIFY(QFile::copy(current.filePath(), m_CurrentFile));
    }

    void init()
    {
        // cleanup() has emptied m_Db already. Otherwise reset() would build the new database while
        // the previous one still existed.
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        // The request is kept in the settings, not in the test's database file, and tests such as
        // refusedRowsLeaveTheTableAsItWas() end with it set. Left in place it would turn the next
        // start into a repair.
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_DB_RECOVERY);
    }

    void cleanup()
    {
        m_Db.reset();
        // The hook is static and would stay active for the tests that follow.
        CCreateDatabase::setRebuildHookForTesting(nullptr);
    }

    // ---- comparing definition maps ------------------------------------------

    void compare_data()
    {
        // Left stands for the declared definitions, right for those found in the file. The four
        // name lists are what compare() should sort them into, and the values of each row must
        // follow this column order.
        QTest::addColumn<QList<CDBDefinition>>("left");
        QTest::addColumn<QList<CDBDefinition>>("right");
        QTest::addColumn<QStringList>("leftOnly");
        QTest::addColumn<QStringList>("rightOnly");
        QTest::addColumn<QStringList>("equal");
        QTest::addColumn<QStringList>("changed");

        // The variants of "a" share a name and differ in one respect each: aStored lacks IF NOT
        // EXISTS, which must not count, and aOther has another column, which must.
        const CDBDefinition a = table("a", "CREATE TABLE IF NOT EXISTS a ( x )");
        const CDBDefinition aStored = table("a", "CREATE TABLE a ( x )");
        const CDBDefinition aOther = table("a", "CREATE TABLE a ( y )");
        const CDBDefinition b = table("b", "CREATE TABLE IF NOT EXISTS b ( x )");
        const CDBDefinition old = table("old", "CREATE TABLE IF NOT EXISTS old ( x )", true);
        const CDBDefinition stray = table("stray", "CREATE TABLE stray ( x )");
        // Same name and text as aStored, so the kind alone can make it differ from the declared
        // table.
        const CDBDefinition index
            = CDBDefinition(CDBDefinition::IndexKind, "a", "b", "CREATE TABLE a ( x )", false);

        QTest::newRow("both empty")
            << QList<CDBDefinition>() << QList<CDBDefinition>() << QStringList() << QStringList()
            << QStringList() << QStringList();
        // An empty side settles everything, deprecated definitions included.
        QTest::newRow("file empty")
            << QList<CDBDefinition> {a, old} << QList<CDBDefinition>() << QStringList {"a", "old"}
            << QStringList() << QStringList() << QStringList();
        QTest::newRow("nothing declared")
            << QList<CDBDefinition>() << QList<CDBDefinition> {stray} << QStringList()
            << QStringList {"stray"} << QStringList() << QStringList();
        QTest::newRow("equal but for IF NOT EXISTS")
            << QList<CDBDefinition> {a} << QList<CDBDefinition> {aStored} << QStringList()
            << QStringList() << QStringList {"a"} << QStringList();
        // All three outcomes in one call: a meets aOther under the same name and is changed, b has
        // no partner in the file, and stray has no declaration.
        QTest::newRow("changed text")
            << QList<CDBDefinition> {a, b} << QList<CDBDefinition> {aOther, stray}
            << QStringList {"b"} << QStringList {"stray"} << QStringList() << QStringList {"a"};
        QTest::newRow("kind differs")
            << QList<CDBDefinition> {a} << QList<CDBDefinition> {index} << QStringList()
            << QStringList() << QStringList() << QStringList {"a"};
        // With at least one definition on the right, a missing deprecated one is in none of the
        // lists, whereas in "file empty" the same definition is reported as leftOnly.
        QTest::newRow("deprecated and missing")
            << QList<CDBDefinition> {a, old} << QList<CDBDefinition> {aStored} << QStringList()
            << QStringList() << QStringList {"a"} << QStringList();
        // More on the right: the right side is walked, the pairs stay (left, right).
        QTest::newRow("file larger")
            << QList<CDBDefinition> {a} << QList<CDBDefinition> {aOther, b, stray} << QStringList()
            << QStringList {"b", "stray"} << QStringList() << QStringList {"a"};
    }

    void compare()
    {
        QFETCH(QList<CDBDefinition>, left);
        QFETCH(QList<CDBDefinition>, right);
        // The maps are keyed by name, and that is how definitions of the two sides find each
        // other. Two entries of one name within a side would collapse into the later one.
        CDBDefinitionMap leftMap;
        for (const CDBDefinition &def : left)
            leftMap.insert(def.name(), def);
        CDBDefinitionMap rightMap;
        for (const CDBDefinition &def : right)
            rightMap.insert(def.name(), def);

        CDBCompareResult result;
        // compare() uses up its input: both maps are empty afterwards, whatever the lists
        // received. A caller that still needs the definitions has to pass copies.
        QVERIFY(CCreateDatabase::compare(leftMap, rightMap, result));
        QVERIFY(leftMap.isEmpty());
        QVERIFY(rightMap.isEmpty());
        QTEST(namesOf(result.leftOnly), "leftOnly");
        QTEST(namesOf(result.rightOnly), "rightOnly");
        QTEST(namesOf(result.equal), "equal");
        QStringList changed;
        for (const auto &pair : qAsConst(result.changed)) {
            changed.append(pair.first.name());
            // First the declared side, whichever side was walked.
            QVERIFY(pair.first.sql().contains(QLatin1String("IF NOT EXISTS")));
            // The phrase can tell the sides apart because in these rows each changed left text
            // contains it and no changed right text does.
            QVERIFY(!pair.second.sql().contains(QLatin1String("IF NOT EXISTS")));
        }
        // Unlike the other lists this one is not sorted, which is enough as long as no data row
        // expects more than one changed name.
        QTEST(changed, "changed");
    }

    // ---- new and current files -------------------------------------------------

    void newFileGetsDeclaredSchema()
    {
        CTestCreateDatabase engine;
        QCOMPARE(engine.getTableCount(), 0);
        int version = 0;
        QVERIFY(runEngineStart(engine, &version));
        QCOMPARE(version, CCreateDatabase::CURRENT_DATABASE_VERSION);

        QCOMPARE(tableNames(), declaredNames(false));
        // The fixed counts here and for the indices catch a definition lost from the declarations,
        // which the comparison of names would miss because both of its sides would shrink. Adding
        // or retiring a table or index means changing them.
        QCOMPARE(tableNames().size(), 31);
        QCOMPARE(indexNames(), declaredNames(true));
        QCOMPARE(indexNames().size(), 42);
        // SQLite settles the encoding when the first content is written and cannot change it
        // afterwards, so it has to be set before the first table is made.
        QCOMPARE(sqlScalar("PRAGMA encoding").toString(), QStringLiteral("UTF-16le"));
        QCOMPARE(sqlScalar("PRAGMA page_size").toInt(), 4096);
        // Comparing with a one-element list also checks that exactly one version row was written.
        QCOMPARE(sqlColumn("SELECT DatabaseVersion || '/' || KernelVersion FROM tbl_control"),
            QStringList {QStringLiteral("51/") + CVersionNumber().toKernelString()});
        // A table created under its own name keeps the declared text. One that went through a
        // rebuild is stored with a quoted name, see addedColumnRebuildsTableAndKeepsRows().
        QCOMPARE(storedSql(kFile), storedForm(declaredSql(kFile)));
    }

    void unchangedSchemaCausesNoWork()
    {
        QVERIFY(makeCurrentFile());
        QVERIFY(insertFiles(20, false));
        const QString rows = fileRows();
        const QString stored = storedSql(kFile);

        CLogCapture log;
        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        // A missing line proves something only because the log level was raised in initTestCase();
        // the upgrade test below checks that these same texts do appear when there is work.
        QVERIFY(!log.contains(QStringLiteral("updating db schema")));
        QVERIFY(!log.contains(QStringLiteral("updating table")));
        QVERIFY(engine.messages().isEmpty());
        // A start at the current version must not add a second version row.
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_control").toInt(), 1);
        QCOMPARE(storedSql(kFile), stored);
        QCOMPARE(fileRows(), rows);
    }

    // SQLite's own forms of a declared text are no change.
    void storedFormsCountAsEqual_data()
    {
        QTest::addColumn<QString>("stored");
        const QString declared = declaredSql(QStringLiteral("tbl_cookie"));
        QTest::newRow("as declared") << declared;
        QTest::newRow("without IF NOT EXISTS") << storedForm(declared);
        QString quoted = storedForm(declared);
        // The spaces in the pattern limit the change to the table name itself. SQLite keeps quotes
        // and inner white space in sqlite_master, so the comparison has to overlook them.
        QTest::newRow("quoted name")
            << quoted.replace(QLatin1String(" tbl_cookie "), QLatin1String(" \"tbl_cookie\" "));
        QString spaced = storedForm(declared);
        QTest::newRow("white space") << QStringLiteral("  ")
                + spaced.replace(QLatin1String(", "), QLatin1String(",\n\t  "))
                + QStringLiteral("\n");
    }

    void storedFormsCountAsEqual()
    {
        QFETCH(QString, stored);
        QVERIFY(makeCurrentFile());
        QVERIFY(execSql("DROP TABLE tbl_cookie"));
        QVERIFY(execSql(stored));
        // Dropping a table takes its indices along. This call puts back what is missing, and the
        // table made from the data row stays because its name is taken.
        QVERIFY(createDeclaredSchema());

        CTestCreateDatabase engine;
        CDBCompareResult tables;
        CDBCompareResult indices;
        // True means that the comparison itself worked, not that there is something to update; the
        // answer is in the two results.
        QVERIFY(engine.checkUpdateRequired(tables, indices));
        QVERIFY(tables.changed.isEmpty());
        QVERIFY(tables.leftOnly.isEmpty());
        QVERIFY(tables.rightOnly.isEmpty());
        CLogCapture log;
        // update() succeeds when there is nothing to do, so only the log shows that it left the
        // schema alone.
        QVERIFY(engine.update());
        QVERIFY(!log.contains(QStringLiteral("updating db schema")));
    }

    // ---- upgrading ---------------------------------------------------------------

    void addedColumnRebuildsTableAndKeepsRows()
    {
        QVERIFY(makeCurrentFile());
        QVERIFY(execSql("DROP TABLE tbl_file"));
        // The older table has to exist before createDeclaredSchema() runs, which would otherwise
        // create tbl_file in its current layout.
        QVERIFY(execSql(olderFileLayout()));
        QVERIFY(createDeclaredSchema()); // the table's indices
        QVERIFY(insertFiles(300, true));
        // IDs of deleted rows must never come back.
        QVERIFY(execSql("DELETE FROM tbl_file WHERE ID > 250"));
        // Rows 1 to 250 remain while the sequence stands at 300. A rebuild that copied the rows
        // alone would leave it at 250 and give out 251 again, so the sequence has to be carried
        // over too.
        QCOMPARE(sequenceOf(kFile), 300);
        const QString rows = fileRows();

        CLogCapture log;
        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));

        // SQLite writes the new name in quotes when a table is renamed, which is how the rebuilt
        // copy gets its final name. Cutting the 21 characters of "CREATE TABLE tbl_file" and
        // putting the quoted form in front leaves the rest of the text to match exactly.
        QCOMPARE(storedSql(kFile),
            QStringLiteral("CREATE TABLE \"tbl_file\"")
                + storedForm(declaredSql(kFile))
                      .mid(QStringLiteral("CREATE TABLE tbl_file").size()));
        QCOMPARE(fileRows(), rows);
        // The old rows had no TrasherID, so each of the 250 must have received the declared
        // default.
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_file WHERE TrasherID = 0").toInt(), 250);
        QVERIFY(!sqlColumn("SELECT name FROM pragma_table_info('tbl_file')").contains("Legacy"));
        QCOMPARE(indexNames(), declaredNames(true));
        QCOMPARE(sequenceOf(kFile), 300);
        QVERIFY(!tableNames().contains(QStringLiteral("temptbl_file")));

        QVERIFY(log.contains(QStringLiteral("updating db schema ...")));
        QVERIFY(log.contains(QStringLiteral("updating table tbl_file")));
        QVERIFY(log.contains(QStringLiteral("updating db schema finished.")));
        // The version row already says 51, so the older table is found by its text and not by the
        // version number.
        QVERIFY(log.contains(QStringLiteral("database_version (51/%1) is current, but db schema "
                                            "has changed.")
                                 .arg(CVersionNumber().toKernelString())));
        // One table to rebuild makes one step, which is reported as 100% at once.
        QCOMPARE(engine.messages(), QStringList {QStringLiteral("Updating Database 100%")});

        // Next start: the rebuilt table is what the schema declares.
        CLogCapture again;
        CTestCreateDatabase next;
        QVERIFY(runEngineStart(next));
        // Were the quoted name of the rebuilt table seen as a change, every start would rebuild it
        // again.
        QVERIFY(!again.contains(QStringLiteral("updating db schema")));
    }

    // The copy is refused when the declared layout cannot take a row; the
    // rebuild then leaves the old table with every row.
    void refusedRowsLeaveTheTableAsItWas()
    {
        QVERIFY(makeCurrentFile());
        QString withoutUnique = storedForm(declaredSql(QStringLiteral("tbl_cookie")));
        // Without the constraint the three rows below can share one key. The declared table
        // accepts only the first of them, so the copy into it has to fail.
        withoutUnique.replace(QLatin1String(", UNIQUE (Key)"), QString());
        QVERIFY(execSql("DROP TABLE tbl_cookie"));
        QVERIFY(execSql(withoutUnique));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(execSql("INSERT INTO tbl_cookie (RegistrationID, Key, CreateTime) "
                            "VALUES (1, 'same', 0.0)"));
        }

        CLogCapture log;
        CTestCreateDatabase engine;
        QVERIFY(!runEngineStart(engine));
        QVERIFY(log.contains(QStringLiteral("Failed to copy table rows.")));
        // Same text and same row count mean that the original was never replaced, and the missing
        // temporary table means that no half-filled copy stays behind.
        QCOMPARE(storedSql(QStringLiteral("tbl_cookie")), withoutUnique);
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_cookie").toInt(), 3);
        QVERIFY(!tableNames().contains(QStringLiteral("temptbl_cookie")));
        // A failed upgrade asks for a repair at the next start.
        QVERIFY(CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
    }

    void strayTableAndIndexAreDropped()
    {
        QVERIFY(makeCurrentFile());
        QVERIFY(execSql("CREATE TABLE tbl_stray ( ID INTEGER, Value TEXT )"));
        QVERIFY(execSql("INSERT INTO tbl_stray VALUES (1, 'x')"));
        // This index sits on a declared table, so it must be dropped by itself while tbl_file
        // keeps its rows and its own indices.
        QVERIFY(execSql("CREATE INDEX IndStray ON tbl_file (Name)"));
        QVERIFY(insertFiles(5, false));

        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        QCOMPARE(tableNames(), declaredNames(false));
        QCOMPARE(indexNames(), declaredNames(true));
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_file").toInt(), 5);
        // The stray table and the stray index are two steps: 1 of 2 gives 50%, 2 of 2 gives 100%.
        // The outer parentheses keep the comma in the braces from splitting the macro arguments.
        QCOMPARE(engine.messages(),
            (QStringList {QStringLiteral("Updating Database 50%"),
                QStringLiteral("Updating Database 100%")}));
    }

    void missingTableIsCreated()
    {
        QVERIFY(makeCurrentFile());
        // The table's indices go with it, so the start has to bring back both, in that order.
        QVERIFY(execSql("DROP TABLE tbl_hvpgkey"));
        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        QCOMPARE(tableNames(), declaredNames(false));
        QCOMPARE(indexNames(), declaredNames(true));
    }

    void changedIndexIsRecreated()
    {
        QVERIFY(makeCurrentFile());
        QVERIFY(execSql("DROP INDEX IndFileGlobalID"));
        // The name is right and only the column list differs. Creating the declared index with IF
        // NOT EXISTS would leave this one in place, so it has to be dropped first.
        QVERIFY(execSql("CREATE INDEX IndFileGlobalID ON tbl_file (GlobalID, Name)"));

        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        QCOMPARE(storedSql(QStringLiteral("IndFileGlobalID")),
            storedForm(declaredSql(QStringLiteral("IndFileGlobalID"))));
        QCOMPARE(indexNames(), declaredNames(true));
    }

    // No index at all is no work for update(); some missing is.
    void missingIndices_data()
    {
        QTest::addColumn<bool>("dropAll");
        QTest::newRow("none left") << true;
        QTest::newRow("some left") << false;
    }

    void missingIndices()
    {
        QFETCH(bool, dropAll);
        QVERIFY(makeCurrentFile());
        const QStringList indices = indexNames();
        // The names were read before the first drop, so the list does not shift while indices
        // disappear. In the "some left" row every second one goes, 21 of the 42.
        for (int i = 0; i < indices.size(); ++i) {
            if (dropAll || i % 2 == 0)
                QVERIFY(execSql(QStringLiteral("DROP INDEX %1").arg(indices.at(i))));
        }

        CLogCapture log;
        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        // The upgrade line is expected only while some indices are left. With none left update()
        // stays idle, yet the full set must be there after the start in both cases.
        QCOMPARE(log.contains(QStringLiteral("updating db schema ...")), !dropAll);
        QVERIFY(engine.messages().isEmpty());
        QCOMPARE(indexNames(), declaredNames(true));
    }

    void deprecatedObjectsAreDroppedLast()
    {
        QVERIFY(makeCurrentFile());
        CCreateDatabase schema;
        const CDBDefinition old = schema.tableDefinitions().value(QStringLiteral("tbl_transferin"));
        QVERIFY(old.isDeprecated());
        // Puts the retired table back from its own declaration, so the file differs from a current
        // one by this table alone.
        QVERIFY(execSql(old.sql()));

        CLogCapture log;
        CTestCreateDatabase engine;
        // A declared table, though deprecated: no upgrade work.
        QVERIFY(engine.update());
        QVERIFY(!log.contains(QStringLiteral("updating db schema")));
        QVERIFY(tableNames().contains(QStringLiteral("tbl_transferin")));
        // update() and removeDeprecated() are called one by one here instead of through a full
        // start, so that the state between them can be checked.
        QVERIFY(engine.removeDeprecated());
        QCOMPARE(tableNames(), declaredNames(false));
    }

    // ---- version rows ---------------------------------------------------------------

    void versionRows_data()
    {
        QTest::addColumn<QStringList>("rows"); // "version/kernel", oldest first
        QTest::addColumn<int>("tableCount");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("kernelVersion");
        QTest::addColumn<QStringList>("rowsAfter");

        const QString current = CVersionNumber().toKernelString();
        // No tables at all means a new file: the current version is written and reported.
        QTest::newRow("new file") << QStringList() << 0 << 51 << current
                                  << QStringList {QStringLiteral("51/") + current};
        // Tables but no version row: the file is taken as version 0, and a row saying so is added.
        QTest::newRow("oldest schema")
            << QStringList() << 29 << 0 << "3.0.060 Beta" << QStringList {"0/3.0.060 Beta"};
        // This row and the next differ only in the kernel version. With 3.0.100 version 2 is
        // raised to 3 and the existing row is rewritten; with 3.0.165 it stays 2.
        QTest::newRow("version 2 of an early kernel")
            << QStringList {"2/3.0.100"} << 31 << 3 << "3.0.100" << QStringList {"3/3.0.100"};
        QTest::newRow("version 2")
            << QStringList {"2/3.0.165"} << 31 << 2 << "3.0.165" << QStringList {"2/3.0.165"};
        // The newest row decides. The older one is left as it is, even though it would be raised
        // to 3 if it stood alone.
        QTest::newRow("several rows") << QStringList {"2/3.0.100", "50/4.5.2000"} << 31 << 50
                                      << "4.5.2000" << QStringList {"2/3.0.100", "50/4.5.2000"};
    }

    void versionRows()
    {
        QFETCH(QStringList, rows);
        QFETCH(int, tableCount);
        // Only the control table is made. The engine is told the number of tables through
        // tableCount, so a row can claim 29 or 31 without creating them.
        QVERIFY(execSql(declaredSql(QStringLiteral("tbl_control"))));
        for (const QString &row : rows) {
            const QStringList parts = row.split(QLatin1Char('/'));
            QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_control (DatabaseVersion, "
                                           "KernelVersion) VALUES (%1, '%2')")
                                .arg(parts.at(0), parts.at(1))));
        }

        CTestCreateDatabase engine;
        // Starts at a value no row expects, so that the 0 of "oldest schema" must have been set by
        // the call.
        int version = -1;
        QString kernelVersion;
        QVERIFY(engine.getDatabaseVersion(tableCount, version, kernelVersion));
        QTEST(version, "version");
        QTEST(kernelVersion, "kernelVersion");
        // getDatabaseVersion() can also write, so the rows are read back and not just its results.
        QTEST(sqlColumn(
                  "SELECT DatabaseVersion || '/' || KernelVersion FROM tbl_control ORDER BY ID"),
            "rowsAfter");
    }

    void updateRefusesVersions_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("kernelVersion");
        QTest::addColumn<QString>("assertion");
        // The expected texts are the failed conditions exactly as they are logged, parentheses
        // included. Rewording a condition in the engine means changing it here.
        QTest::newRow("too old") << 1 << "3.0.100"
                                 << "(database_version >= UPGRADE_DATABASE_VERSION)";
        QTest::newRow("too new") << 52 << "4.6.2441"
                                 << "(database_version <= CURRENT_DATABASE_VERSION)";
        // The schema version is acceptable here; the refusal comes from the major number of the
        // program that last used the file. The row holds as long as this program's own major
        // number is below 5.
        QTest::newRow("newer major program")
            << 51 << "5.0.100"
            << "(CVersionNumber().getMajorNo() >= "
               "CVersionNumber::readKernelString(kernel_version).getMajorNo())";
    }

    void updateRefusesVersions()
    {
        QFETCH(int, version);
        QFETCH(QString, kernelVersion);
        QFETCH(QString, assertion);
        QVERIFY(createDeclaredSchema());
        QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_control (DatabaseVersion, KernelVersion) "
                                       "VALUES (%1, '%2')")
                            .arg(version)
                            .arg(kernelVersion)));
        // Gives update() something it would drop if it got past the version checks. The table
        // still being there at the end shows that the refusal came before any change.
        QVERIFY(execSql("CREATE TABLE tbl_stray ( x )"));

        CLogCapture log;
        CTestCreateDatabase engine;
        QVERIFY(!engine.update());
        QVERIFY(hasAssert(log, assertion));
        QVERIFY(tableNames().contains(QStringLiteral("tbl_stray")));
    }

    // ---- repair ----------------------------------------------------------------------

    // An older program's rebuild stopped after it dropped the table (or
    // before it dropped the copy): the next start takes the copy back before
    // anything creates an empty table in its place.
    void leftoverTemporaryTableIsRestored_data()
    {
        QTest::addColumn<bool>("tableDropped");
        QTest::newRow("table dropped") << true;
        QTest::newRow("both present") << false;
    }

    void leftoverTemporaryTableIsRestored()
    {
        QFETCH(bool, tableDropped);
        QVERIFY(makeCurrentFile());
        QVERIFY(insertFiles(40, false));
        QVERIFY(execSql("DELETE FROM tbl_file WHERE ID > 30"));
        const QString rows = fileRows();
        QString temp = storedForm(declaredSql(kFile));
        // Each mention of the table name in the text is replaced. The copy therefore has the same
        // columns in the same order, which the SELECT * below depends on.
        QVERIFY(execSql(temp.replace(kFile, QStringLiteral("temptbl_file"))));
        // Inserting the IDs 1 to 30 sets the copy's sequence to 30, while that of tbl_file stays
        // at 40. The two data rows can be told apart by this number at the end.
        QVERIFY(execSql("INSERT INTO temptbl_file SELECT * FROM tbl_file"));
        if (tableDropped)
            QVERIFY(execSql("DROP TABLE tbl_file"));

        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        QCOMPARE(tableNames(), declaredNames(false));
        QCOMPARE(indexNames(), declaredNames(true));
        QCOMPARE(fileRows(), rows);
        // A dropped table took its ID sequence along; the copy has its own.
        QCOMPARE(sequenceOf(kFile), tableDropped ? 30 : 40);
        // The "Checking" text belongs to a repair, an upgrade says "Updating". The leftover copy
        // thus started a repair although the setting did not ask for one.
        QVERIFY(engine.messages().first().startsWith(QLatin1String("Checking Database ")));
        QVERIFY(!CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
    }

    void recoveryRebuildsEveryTable()
    {
        QVERIFY(makeCurrentFile());
        QVERIFY(insertFiles(25, false));
        const QString rows = fileRows();
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);

        CLogCapture log;
        CTestCreateDatabase engine;
        // Calls the repair directly, so that the messages and log lines below come from it alone.
        QVERIFY(engine.restore());
        QVERIFY(!CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
        for (const QString &name : declaredNames(false))
            QVERIFY2(log.contains(QStringLiteral("restoring table ") + name), qPrintable(name));
        // One text per table, sqlite_sequence included in the base.
        const int tables = declaredNames(false).size() + 1;
        QCOMPARE(engine.messages().size(), tables);
        QCOMPARE(engine.messages().last(), QStringLiteral("Checking Database 100%"));
        // With 31 declared tables and sqlite_sequence the base is 32, and the integer division 100
        // / 32 gives "Checking Database 3%" for the first table.
        QCOMPARE(
            engine.messages().first(), QStringLiteral("Checking Database %1%").arg(100 / tables));
        QCOMPARE(fileRows(), rows);
        QCOMPARE(indexNames(), declaredNames(true));

        // The rewritten tables are what the schema declares.
        CLogCapture again;
        // The repair cleared its request, so starting the same engine again runs the ordinary
        // comparison.
        QVERIFY(runEngineStart(engine));
        QVERIFY(!again.contains(QStringLiteral("updating db schema")));
    }

    // A table that only begins like a rebuild copy is an undeclared table.
    void tableNamedLikeACopy_data()
    {
        QTest::addColumn<bool>("recovery");
        QTest::newRow("start") << false;
        QTest::newRow("repair") << true;
    }

    void tableNamedLikeACopy()
    {
        QFETCH(bool, recovery);
        QVERIFY(makeCurrentFile());
        // Taking "temp" off as a prefix would leave "erature", which is no table, and for the
        // second name an empty string. Neither may be restored under such a name; both must go as
        // undeclared tables.
        QVERIFY(execSql("CREATE TABLE temperature ( x )"));
        QVERIFY(execSql("CREATE TABLE temp ( x )"));
        if (recovery)
            CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);

        CTestCreateDatabase engine;
        QVERIFY(runEngineStart(engine));
        QCOMPARE(tableNames(), declaredNames(false));
        QVERIFY(!CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
    }

    void failedRecoveryKeepsTheRequest()
    {
        QVERIFY(makeCurrentFile());
        // A view in the way of the temporary table cannot be dropped as a table.
        QVERIFY(execSql("CREATE VIEW temptbl_space AS SELECT 1"));
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);

        CTestCreateDatabase engine;
        QVERIFY(!engine.restore());
        QVERIFY(CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
        // The view is not listed by tableNames(). What counts is that no declared table was lost
        // in the failed attempt.
        QCOMPARE(tableNames(), declaredNames(false));
    }

    void reservedNames()
    {
        QVERIFY(makeCurrentFile());
        CTestCreateDatabase engine;
        // The two functions treat reserved names differently: updateTable() reports failure, while
        // restoreTable() reports success without having anything to restore, since temptbl_file
        // does not even exist yet.
        QVERIFY(!engine.updateTable(QStringLiteral("temptbl_file")));
        QVERIFY(!engine.updateTable(QStringLiteral("sqlite_sequence")));
        QVERIFY(engine.restoreTable(QStringLiteral("temptbl_file")));
        QVERIFY(engine.restoreTable(QStringLiteral("sqlite_sequence")));

        // A rebuild never runs over a copy it did not make.
        QString temp = storedForm(declaredSql(kFile));
        QVERIFY(execSql(temp.replace(kFile, QStringLiteral("temptbl_file"))));
        CLogCapture log;
        QVERIFY(!engine.updateTable(kFile));
        // Table and copy exist together here, so the second half of the condition fails. The copy
        // might hold the only good rows, so it must still be there afterwards.
        QVERIFY(hasAssert(log, QStringLiteral("(nameExists && !tempNameExists)")));
        QVERIFY(tableNames().contains(QStringLiteral("temptbl_file")));
        // Neither the table nor a copy: nothing to repair from.
        QVERIFY(!engine.restoreTable(QStringLiteral("tbl_nothing")));
    }

    // ---- page size and free pages ----------------------------------------------------

    void smallPages_data()
    {
        QTest::addColumn<double>("spaceFactor");
        QTest::addColumn<int>("pageSize");
        // The factors are multiples of the file size. The limit for rewriting the file lies
        // between them, so 2.0 must leave the 1024-byte pages alone and 2.2 must bring them to
        // 4096.
        QTest::newRow("too little space") << 2.0 << 1024;
        QTest::newRow("enough space") << 2.2 << 4096;
    }

    void smallPages()
    {
        QFETCH(double, spaceFactor);
        // A file made before the page size was settled.
        {
            // Opened directly through Qt, because the page size has to be set before the first
            // table is written and the engine's own connections should not touch the file earlier.
            QSqlDatabase old = QSqlDatabase::addDatabase(
                QStringLiteral("QSQLITE"), QStringLiteral("smallpages"));
            old.setDatabaseName(m_Db->filePath());
            QVERIFY(old.open());
            QSqlQuery q(old);
            QVERIFY(q.exec(QStringLiteral("PRAGMA page_size=1024")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE tbl_stray ( x )")));
            // About a hundred pages of 1024 bytes, so that the factor works on a file of
            // noticeable size.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO tbl_stray VALUES (randomblob(100000))")));
            q.finish();
            old.close();
        }
        // Comes after the block because Qt expects no QSqlDatabase or QSqlQuery to be using the
        // connection when it is removed.
        QSqlDatabase::removeDatabase(QStringLiteral("smallpages"));
        QCOMPARE(sqlScalar("PRAGMA page_size").toInt(), 1024);

        CTestCreateDatabase engine;
        // Replaces the real free disk space with a figure based on this file, so the outcome does
        // not depend on the machine.
        engine.setBytesAvailable(qint64(spaceFactor * QFileInfo(m_Db->filePath()).size()));
        QVERIFY(runEngineStart(engine));
        QTEST(sqlScalar("PRAGMA page_size").toInt(), "pageSize");
        // SQLite cannot change the page size in WAL mode, so the rewrite has to leave that mode
        // for a while. Whether or not it took place, the file must be in WAL mode in the end.
        QCOMPARE(sqlScalar("PRAGMA journal_mode").toString(), QStringLiteral("wal"));
        QCOMPARE(tableNames(), declaredNames(false));
    }

    void freePages_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<bool>("vacuumed");
        // The two counts lie on either side of the number of free pages from which the file is
        // compacted.
        QTest::newRow("few") << 3000 << false;
        QTest::newRow("many") << 5000 << true;
    }

    void freePages()
    {
        QFETCH(int, pages);
        QFETCH(bool, vacuumed);
        QVERIFY(makeCurrentFile());
        QVERIFY(execSql("CREATE TABLE tbl_ballast ( b )"));
        // One 3000-byte row fills most of one 4096-byte page.
        QVERIFY(execSql(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                       "FROM n WHERE i < %1) INSERT INTO tbl_ballast SELECT "
                                       "zeroblob(3000) FROM n")
                            .arg(pages)));
        QVERIFY(execSql("DROP TABLE tbl_ballast"));
        const int freeBefore = sqlScalar("PRAGMA freelist_count").toInt();
        // Two rows of 3000 bytes cannot share a page, so dropping the table frees at least one
        // page per row.
        QVERIFY(freeBefore >= pages);

        CTestCreateDatabase engine;
        QVERIFY(engine.createTables());
        const int freeAfter = sqlScalar("PRAGMA freelist_count").toInt();
        // A VACUUM leaves no free page at all. Otherwise the count must be exactly the old one,
        // since in a current file createTables() has no table to add.
        QCOMPARE(freeAfter, vacuumed ? 0 : freeBefore);
    }

    // ---- removing the file ------------------------------------------------------------

    void deleteAndShutdownDatabase_data()
    {
        QTest::addColumn<bool>("companions");
        QTest::newRow("with -wal and -shm") << true;
        QTest::newRow("file alone") << false;
    }

    void deleteAndShutdownDatabase()
    {
        QFETCH(bool, companions);
        QVERIFY(makeCurrentFile());
        const QString path = m_Db->filePath();
        CDataBase *service = CDataBase::instance();
        QVERIFY(service);
        CTestCreateDatabase engine;
        // Closing the last connection removes the companions; an agent
        // killed before that leaves them behind.
        CDBConnection::releaseAll();
        // Makes sure that companions found later are the ones written below and not remains of an
        // open connection.
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        if (companions) {
            for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                // The content is no valid log. The files only need to exist, since the test is
                // about their removal.
                QFile file(path + suffix);
                QVERIFY(file.open(QIODevice::WriteOnly));
                QVERIFY(file.write("left over") > 0);
            }
        }
        QVERIFY(engine.deleteAndShutdownDatabase(service, CPath(path)));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(path + QStringLiteral("-shm")));
        // A missing file cannot be removed.
        QVERIFY(!engine.deleteAndShutdownDatabase(service, CPath(path)));
    }

    // ---- a crash in the middle of a rebuild ----------------------------------------------

    void killedDuringRebuild_data()
    {
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<int>("step");
        // Indexed directly by the enum value of the step, so order and number of the texts must
        // follow the enum from RebuildBegun to RebuildIndicesCreated.
        const char *steps[] = {"begun", "copied", "original dropped", "renamed", "indices made"};
        for (int step = CCreateDatabase::RebuildBegun;
             step <= CCreateDatabase::RebuildIndicesCreated; ++step) {
            QTest::addRow("upgrade, %s", steps[step]) << false << step;
            QTest::addRow("repair, %s", steps[step]) << true << step;
        }
    }

    void killedDuringRebuild()
    {
        QFETCH(bool, recovery);
        QFETCH(int, step);
        QVERIFY(makeCurrentFile());
        // An upgrade rebuilds only changed tables, so tbl_file needs the older layout to be
        // rebuilt at all. A repair rewrites every table and can start from the current layout.
        if (!recovery) {
            QVERIFY(execSql("DROP TABLE tbl_file"));
            QVERIFY(execSql(olderFileLayout()));
            QVERIFY(createDeclaredSchema());
        }
        QVERIFY(insertFiles(500, !recovery));
        const QString rows = fileRows();
        // Brings the rows into the file and leaves it to the child process, with no connection of
        // this process still open on it.
        CDBConnection::releaseAll();

        const QString folder = QFileInfo(m_Db->filePath()).absolutePath();
        const QString recoveryArg = recovery ? QStringLiteral("1") : QStringLiteral("0");
        QProcess child;
        // The last two arguments name the table and the step at which the helper pauses. The
        // restart below leaves them out and so runs to the end.
        child.start(testHelperPath(QStringLiteral("dbengineprobe")),
            {QStringLiteral("start"), folder, recoveryArg, kFile, QString::number(step)});
        QVERIFY(child.waitForStarted());
        // Output can arrive in parts, so the loop waits for a whole line. Each wait may take 20
        // seconds; on a timeout or early exit the helper's error output becomes the failure
        // message.
        while (!child.canReadLine())
            QVERIFY2(child.waitForReadyRead(20000), child.readAllStandardError().constData());
        QCOMPARE(child.readLine(), QByteArray("PAUSED\n"));
        // The process gets no chance to roll back, close its connection or tidy up, so the file
        // and its log stay just as the chosen step left them.
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished());
        // Confirms that the helper died from the signal and had not already ended by itself, in
        // which case nothing would have been interrupted.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QProcess restart;
        restart.start(testHelperPath(QStringLiteral("dbengineprobe")),
            {QStringLiteral("start"), folder, recoveryArg});
        QVERIFY(restart.waitForFinished(60000));
        QVERIFY2(restart.exitStatus() == QProcess::NormalExit && restart.exitCode() == 0,
            restart.readAllStandardError().constData());

        // The first access from this process since the connections were released, so it sees what
        // the restarted helper left on disk.
        QCOMPARE(fileRows(), rows);
        QCOMPARE(tableNames(), declaredNames(false));
        QCOMPARE(indexNames(), declaredNames(true));
        // Holds for both kinds: an upgrade fills the new column with its default, and in a repair
        // the rows had that default from the start.
        QCOMPARE(sqlScalar("SELECT COUNT(*) FROM tbl_file WHERE TrasherID = 0").toInt(), 500);
    }
};

KM_TEST_MAIN(TestSchemaEngine)
#include "tst_schemaengine.moc"
