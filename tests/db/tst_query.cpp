/*
 * Checks CDBQuery against a real SQLite database: building plain and prepared statements, binding,
 * executing, moving through rows, typed reads, row counts, insert IDs and the text used in logs.
 * Each test or data row gets a new CDBTestDatabase, creates the tables it needs, and runs queries
 * made by mkQuery() or mkPrepared(). A query has to be executed before its rows or counts mean
 * anything. CLogCapture confirms which failures are logged and which stay silent.
 */
#include <atomic>

#include <QThread>
#include <QtTest>

#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Lets QFETCH and addColumn carry the enum inside a QVariant. It has to stand at file scope, ahead
// of the first use.
Q_DECLARE_METATYPE(CDBQuery::Quantifier)

class TestQuery : public QObject
{
    Q_OBJECT

private:
    // Rebuilt by init(), which is why many tests can create a table with the same name t.
    QScopedPointer<CDBTestDatabase> m_Db;

    // One row of every storage class: i 42, r 2.5, t "text", b bytes, n NULL.
    static bool makeSampleRow()
    {
        if (!CDBTestDatabase::exec("CREATE TABLE s (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)"))
            return false;
        // The values are bound, not written into the SQL, so the row also exercises binding. The
        // null QString in the last place is what becomes NULL.
        CDBQuery q = CDBQuery::mkPrepared("INSERT INTO s (i, r, t, b, n) VALUES (?, ?, ?, ?, ?)");
        q.addBindValue(42);
        q.addBindValue(2.5);
        q.addBindValue(QStringLiteral("text"));
        q.addBindValue(QByteArray("\x01\x02", 2));
        q.addBindValue(QString());
        return q.execute();
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    // Blanks, tabs and line breaks around the statement are removed, and getStatement() returns
    // the trimmed text.
    void statementIsTrimmed()
    {
        bool ok = false;
        CDBQuery q = CDBQuery::mkPrepared("  \n SELECT 1 \t ", &ok);
        QVERIFY(ok);
        QVERIFY(q.isPrepared());
        QCOMPARE(q.getStatement(), QStringLiteral("SELECT 1"));
        QVERIFY(q.execute());
    }

    // Blanks alone trim to nothing. Creation then reports failure through ok and a log line, and
    // the query object has no connection.
    void emptyStatementIsRefused()
    {
        CLogCapture capture;
        bool ok = true;
        CDBQuery q = CDBQuery::mkQuery("   ", &ok);
        QVERIFY(!ok);
        QVERIFY(!q.connection());
        QVERIFY(capture.contains("failed to makeQuery: empty statement ..."));
        // Emptied so that the assertion searched for next can only come from execute().
        capture.clear();
        QVERIFY(!q.execute());
        QVERIFY(capture.contains("ASSERT: \"m_QueryConnection\""));
    }

    // Only a prepared query accepts values. On a plain one both bind calls leave nothing behind,
    // even though the text contains a placeholder.
    void bindingOnPlainQueryIsIgnored()
    {
        CDBQuery q = CDBQuery::mkQuery("SELECT ?");
        QVERIFY(!q.isPrepared());
        q.bindValue(0, 5);
        q.addBindValue(QStringLiteral("x"));
        QVERIFY(q.boundValues().isEmpty());
        QVERIFY(!q.boundValue(0).isValid());
    }

    void nullAndEmptyStrings()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v TEXT)"));
        CDBQuery insert = CDBQuery::mkPrepared("INSERT INTO t (v) VALUES (?)");
        // A null QString is kept as a null variant that still has the string type, and is stored
        // as NULL.
        insert.bindValue(0, QString());
        QVERIFY(insert.boundValue(0).isNull());
        QCOMPARE(insert.boundValue(0).type(), QVariant::String);
        QVERIFY(insert.execute());
        // An empty but non-null string is a value of its own. Mixing it up with null would make
        // the second row report 1 instead of 0.
        insert.bindValue(0, QStringLiteral(""));
        QVERIFY(!insert.boundValue(0).isNull());
        QVERIFY(insert.execute());
        // Rebinding the same position replaces both value and type. This binding is not executed,
        // so the table holds two rows.
        insert.bindValue(0, QByteArray());
        QCOMPARE(insert.boundValue(0).type(), QVariant::ByteArray);
        QVERIFY(insert.boundValue(0).isNull());

        CDBQuery q = CDBQuery::mkQuery("SELECT v IS NULL AS nullness FROM t ORDER BY rowid");
        QVERIFY(q.execute());
        QCOMPARE(q.getRows(), 2);
        // The arguments are row, column name, ok pointer and conversion. Row 0 came from the null
        // string and answers 1; row 1 came from the empty string and answers 0.
        QCOMPARE(q.valueAsInt(0, "nullness", nullptr, true), 1);
        QCOMPARE(q.valueAsInt(1, "nullness", nullptr, true), 0);
    }

    // An empty result is a success: execute() returns true and the count is 0, which differs from
    // the -1 of a query that was never executed.
    void selectWithoutRows()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBQuery q = CDBQuery::mkPrepared("SELECT v FROM t WHERE v = ?");
        q.bindValue(0, 1);
        CLogCapture capture;
        int rows = -1;
        QVERIFY(q.execute(&rows));
        QCOMPARE(rows, 0);
        QCOMPARE(q.getRows(), 0);
        QVERIFY(!q.first());
        QVERIFY(q.checkRows(CDBQuery::ZeroOrOne));
        QVERIFY(capture.entries().isEmpty());
        // The same count of 0 satisfies ZeroOrOne silently but breaks One, and only the latter is
        // logged.
        QVERIFY(!q.checkRows(CDBQuery::One));
        QVERIFY(capture.contains("unexpected rowCount expected: 1 retrieved: 0"));
    }

    void rowsAreReadWithoutTheLock()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        for (int v = 1; v <= 3; ++v)
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO t (v) VALUES (%1)").arg(v)));
        CDBQuery q = CDBQuery::mkQuery("SELECT v FROM t ORDER BY v");
        QVERIFY(q.execute());
        QCOMPARE(q.getRows(), 3);

        // Another thread now holds the database lock for writing and changes
        // the table; the rows of the executed SELECT are already in memory.
        std::atomic<bool> locked {false};
        std::atomic<bool> done {false};
        // The writer works on its own thread, takes the lock before the DELETE, and gives its
        // connection back before the thread ends.
        QScopedPointer<QThread> writer(QThread::create([&] {
            CDBConnection::lockDatabase();
            CDBTestDatabase::exec("DELETE FROM t");
            // Set only after the DELETE, so once the main thread sees it, the table is already
            // empty and the lock is held.
            locked = true;
            while (!done)
                QThread::msleep(1);
            CDBConnection::unlockDatabase();
            CDBConnection::release();
        }));
        writer->start();
        // Waits with a limit, so a writer that cannot get the lock fails the test instead of
        // hanging it.
        QVERIFY(QTest::qWaitFor([&] { return locked.load(); }, 5000));
        QList<int> values;
        while (q.next())
            values << q.valueAsInt(0, nullptr, true);
        // Has to come before wait(): the writer loops until it sees this flag and would otherwise
        // keep the lock.
        done = true;
        QVERIFY(writer->wait(60000));
        QCOMPARE(values, (QList<int> {1, 2, 3}));
    }

    // The keyword is recognised whatever its case; otherwise the row count and the column index
    // would not be filled in for this statement.
    void lowerCaseSelectCountsAsSelect()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (1)"));
        CDBQuery q = CDBQuery::mkQuery("select v from t");
        QVERIFY(q.isSelect());
        QVERIFY(q.execute());
        QCOMPARE(q.getRows(), 1);
        QCOMPARE(q.index("v"), 0);
    }

    // When two columns share a name, the later one wins: x maps to index 1 and reads 2. The clash
    // is logged as an assertion.
    void duplicateColumnNames()
    {
        CLogCapture capture;
        CDBQuery q = CDBQuery::mkQuery("SELECT 1 AS x, 2 AS x");
        QVERIFY(q.execute());
        QCOMPARE(q.index("x"), 1);
        QVERIFY(q.first());
        QCOMPARE(q.valueAsInt("x", nullptr, true), 2);
        QVERIFY(capture.contains("ASSERT: \"!m_ColumnIndexMap.contains(name)\""));
    }

    void unknownColumnName()
    {
        QVERIFY(makeSampleRow());
        CDBQuery q = CDBQuery::mkQuery("SELECT * FROM s");
        QVERIFY(q.execute());
        QVERIFY(q.first());
        // Capturing starts after the query ran, to show that reads of a missing column or row are
        // silent. The caller learns of them only through ok and the default value.
        CLogCapture capture;
        bool ok = true;
        const QString text = q.valueAsString("missing", &ok);
        QVERIFY(text.isNull());
        QVERIFY(!ok);
        ok = true;
        // The result has a single row, so row 5 does not exist; the read gives 0, which only ok
        // tells apart from a stored 0.
        QCOMPARE(q.valueAsInt(5, "i", &ok), 0);
        QVERIFY(!ok);
        QVERIFY(!q.value(9).isValid());
        QVERIFY(capture.entries().isEmpty());
    }

    void typedReads_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("column");
        QTest::addColumn<bool>("convert");
        QTest::addColumn<bool>("expectedOk");
        QTest::addColumn<QVariant>("expected");
        // SQLite delivers integers as qlonglong and reals as double: only the
        // exact type answers ok without conversion, but the value is right.
        QTest::newRow("longlong exact") << "longlong"
                                        << "i" << false << true << QVariant(qlonglong(42));
        // The stored 42 arrives as qlonglong, so an exact read as int returns 42 but answers
        // false. The next row allows conversion and answers true.
        QTest::newRow("int exact") << "int"
                                   << "i" << false << false << QVariant(42);
        QTest::newRow("int convert") << "int"
                                     << "i" << true << true << QVariant(42);
        QTest::newRow("uint exact") << "uint"
                                    << "i" << false << false << QVariant(42u);
        QTest::newRow("ulonglong convert") << "ulonglong"
                                           << "i" << true << true << QVariant(qulonglong(42));
        QTest::newRow("bool of int") << "bool"
                                     << "i" << false << false << QVariant(true);
        QTest::newRow("double exact") << "double"
                                      << "r" << false << true << QVariant(2.5);
        // The float reader accepts a double as its exact type, so it answers ok without
        // conversion.
        QTest::newRow("float tests double") << "float"
                                            << "r" << false << true << QVariant(2.5f);
        QTest::newRow("string exact") << "string"
                                      << "t" << false << true << QVariant(QStringLiteral("text"));
        QTest::newRow("string of int") << "string"
                                       << "i" << false << false << QVariant(QStringLiteral("42"));
        QTest::newRow("string of int convert")
            << "string"
            << "i" << true << true << QVariant(QStringLiteral("42"));
        QTest::newRow("bytes exact") << "bytes"
                                     << "b" << false << true << QVariant(QByteArray("\x01\x02", 2));
        // With conversion allowed, ok tells only that text may be converted to a number in
        // principle. "text" is no number, so the value is 0 although ok is true.
        QTest::newRow("int of text") << "int"
                                     << "t" << true << true << QVariant(0);
        QTest::newRow("datetime of text") << "datetime"
                                          << "t" << false << false << QVariant(QDateTime());
        // The driver reports NULL as a null string.
        QTest::newRow("string of null") << "string"
                                        << "n" << false << true << QVariant(QString());
        // The NULL arrives as a null string, which is not an int, so the exact read answers false
        // with the default 0.
        QTest::newRow("int of null") << "int"
                                     << "n" << false << false << QVariant(0);
    }

    void typedReads()
    {
        QFETCH(QString, reader);
        QFETCH(QString, column);
        QFETCH(bool, convert);
        QFETCH(bool, expectedOk);
        QFETCH(QVariant, expected);
        QVERIFY(makeSampleRow());
        CDBQuery q = CDBQuery::mkQuery("SELECT * FROM s");
        QVERIFY(q.execute());
        QVERIFY(q.first());
        const int index = q.index(column);
        QVERIFY(index >= 0);

        // Every addressing gives the same answer.
        for (int addressing = 0; addressing < 4; ++addressing) {
            // Starts as the opposite of the expected answer, so a reader that never writes to ok
            // is caught.
            bool ok = !expectedOk;
            QVariant got;
// Calls one reader through its four overloads: by index or name, with or without a row number. It
// is a macro because the member name varies. Row 0 is the sample's only row and also the current
// one after first(), so the four must agree.
#define KM_READ(fn)                                                                                \
    switch (addressing) {                                                                          \
    case 0:                                                                                        \
        got = QVariant::fromValue(q.fn(index, &ok, convert));                                      \
        break;                                                                                     \
    case 1:                                                                                        \
        got = QVariant::fromValue(q.fn(0, index, &ok, convert));                                   \
        break;                                                                                     \
    case 2:                                                                                        \
        got = QVariant::fromValue(q.fn(0, column, &ok, convert));                                  \
        break;                                                                                     \
    default:                                                                                       \
        got = QVariant::fromValue(q.fn(column, &ok, convert));                                     \
        break;                                                                                     \
    }
            // The calls below take no semicolon, since the macro expands to a complete switch
            // statement.
            if (reader == "bool") {
                KM_READ(valueAsBool)
            } else if (reader == "int") {
                KM_READ(valueAsInt)
            } else if (reader == "uint") {
                KM_READ(valueAsUInt)
            } else if (reader == "longlong") {
                KM_READ(valueAsLongLong)
            } else if (reader == "ulonglong") {
                KM_READ(valueAsULongLong)
            } else if (reader == "float") {
                KM_READ(valueAsFloat)
            } else if (reader == "double") {
                KM_READ(valueAsDouble)
            } else if (reader == "bytes") {
                KM_READ(valueAsByteArray)
            } else if (reader == "string") {
                KM_READ(valueAsString)
            } else if (reader == "datetime") {
                KM_READ(valueAsDateTime)
            } else
                QFAIL("unknown reader");
#undef KM_READ
            QCOMPARE(ok, expectedOk);
            QCOMPARE(got, expected);
            // Checked separately because Qt treats a null and an empty string as equal, so the
            // comparison above would miss a lost NULL.
            QCOMPARE(got.isNull(), expected.isNull());
        }
    }

    // Pairs each quantifier with its text in the log and with row counts that meet or break it.
    // The value 9 is no enumerator: it has a null text, and even 0 rows do not satisfy it.
    void quantifiers_data()
    {
        QTest::addColumn<CDBQuery::Quantifier>("quantifier");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("holds");
        QTest::newRow("Zero 0") << CDBQuery::Zero << "0" << 0 << true;
        QTest::newRow("Zero 1") << CDBQuery::Zero << "0" << 1 << false;
        QTest::newRow("One 1") << CDBQuery::One << "1" << 1 << true;
        QTest::newRow("One 2") << CDBQuery::One << "1" << 2 << false;
        QTest::newRow("ZeroOrOne 1") << CDBQuery::ZeroOrOne << "{0,1}" << 1 << true;
        QTest::newRow("ZeroOrOne 2") << CDBQuery::ZeroOrOne << "{0,1}" << 2 << false;
        QTest::newRow("ZeroOrMore 0") << CDBQuery::ZeroOrMore << "0+" << 0 << true;
        QTest::newRow("ZeroOrMore 3") << CDBQuery::ZeroOrMore << "0+" << 3 << true;
        QTest::newRow("OneOrMore 0") << CDBQuery::OneOrMore << "1+" << 0 << false;
        QTest::newRow("OneOrMore 3") << CDBQuery::OneOrMore << "1+" << 3 << true;
        QTest::newRow("outside the table") << CDBQuery::Quantifier(9) << QString() << 0 << false;
    }

    void quantifiers()
    {
        QFETCH(CDBQuery::Quantifier, quantifier);
        QFETCH(QString, text);
        QFETCH(int, rows);
        QFETCH(bool, holds);
        QCOMPARE(CDBQuery::quantifierToString(quantifier), text);
        // A null and an empty QString compare equal, so the null text of the unknown quantifier
        // needs its own check.
        QCOMPARE(CDBQuery::quantifierToString(quantifier).isNull(), text.isNull());
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        for (int v = 0; v < rows; ++v)
            QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (1)"));
        CLogCapture capture;
        // Both a SELECT (row count) and an UPDATE (rows affected).
        CDBQuery select = CDBQuery::mkQuery("SELECT v FROM t");
        QVERIFY(select.execute());
        QCOMPARE(select.checkRows(quantifier), holds);
        // Without a WHERE clause the update touches every row of t, so the affected count equals
        // the row count of the SELECT and the same expectation fits both.
        CDBQuery update = CDBQuery::mkQuery("UPDATE t SET v = 2");
        QVERIFY(update.execute());
        QCOMPARE(update.checkRows(quantifier), holds);
        if (holds) {
            QVERIFY(capture.entries().isEmpty());
        } else {
            // For "One 2" this gives "expected: 1 retrieved: 2". The SELECT reports it as
            // rowCount, the UPDATE as rowsAffected together with its statement.
            const QString tail = QStringLiteral("expected: %1 retrieved: %2").arg(text).arg(rows);
            QVERIFY(capture.contains("unexpected rowCount " + tail));
            QVERIFY(capture.contains("UPDATE t SET v = 2 unexpected rowsAffected " + tail));
        }
    }

    // The query is never executed, so its count is -1. Even ZeroOrMore fails then, and the log
    // says "invalid" instead of "unexpected".
    void undeterminedCount()
    {
        CDBQuery q = CDBQuery::mkQuery("SELECT 1");
        CLogCapture capture;
        QCOMPARE(q.getRows(), -1);
        QVERIFY(!q.checkRows(CDBQuery::ZeroOrMore));
        QVERIFY(capture.contains("invalid rowCount expected: 0+ retrieved: -1"));
    }

    void lastInsertId()
    {
        QVERIFY(CDBTestDatabase::exec(
            "CREATE TABLE t (ID INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE)"));
        // Two rounds show that the ID follows the latest insert: the table is new, so the IDs are
        // 1 and then 2.
        for (unsigned expected = 1; expected <= 2; ++expected) {
            CDBQuery q = CDBQuery::mkPrepared("INSERT INTO t (name) VALUES (?)");
            q.bindValue(0, QStringLiteral("n%1").arg(expected));
            // A start value that no round expects, so an ID that was not written would be noticed.
            unsigned id = 99;
            QVERIFY(q.executeAndGetLastInsertID(id));
            QCOMPARE(id, expected);
            qlonglong wide = 0;
            QVERIFY(q.getLastInsertID(wide));
            QCOMPARE(wide, qlonglong(expected));
            CLogCapture capture;
            int narrow = 5;
            // The driver delivers the ID as a 64-bit integer. Asking for an int does not narrow it
            // but fails with an assertion and sets the output to 0.
            QVERIFY(!q.getLastInsertID(narrow));
            QCOMPARE(narrow, 0);
            QVERIFY(capture.contains("ASSERT: \"(QVariant::Int == v.type())\""));
        }
        // A constraint violation inserts nothing: the statement fails.
        CDBQuery again = CDBQuery::mkPrepared("INSERT INTO t (name) VALUES (?)");
        // "n1" is already in the UNIQUE column from the first round, so this insert must be
        // refused.
        again.bindValue(0, QStringLiteral("n1"));
        CLogCapture capture;
        unsigned id = 99;
        bool constraint = false;
        QVERIFY(!again.executeAndGetLastInsertID(id, nullptr, &constraint));
        // The flag lets a caller tell a violated constraint from other failures. The ID is reset
        // from 99 to 0, so no stale value can be taken for a new row.
        QVERIFY(constraint);
        QCOMPARE(id, 0u);
        QVERIFY(capture.contains("Database refused the statement."));
    }

    void textForms()
    {
        CDBQuery q = CDBQuery::mkPrepared("SELECT ?, ?");
        // With nothing bound yet the text says so instead of being empty.
        QCOMPARE(q.posBoundValsToString(), QStringLiteral("- no bound values"));
        q.bindValue(0, QStringLiteral("a"));
        q.bindValue(1, 5);
        // The statement comes first, then one line per value with its position, counted from 0. A
        // query without values prints the statement alone.
        QCOMPARE(q.toString(), QStringLiteral("SELECT ?, ?\n0 : a\n1 : 5"));
        CDBQuery plain = CDBQuery::mkQuery("SELECT 1");
        QCOMPARE(plain.toString(), QStringLiteral("SELECT 1"));

        CDBQuery named = CDBQuery::mkPrepared("SELECT :first, :second");
        // Bound in reverse order on purpose: the text lists the values sorted by name, and each
        // value must still reach its own placeholder.
        named.bindValue(QStringLiteral(":second"), 2);
        named.bindValue(QStringLiteral(":first"), QStringLiteral("one"));
        QCOMPARE(named.nameBoundValsToString(), QStringLiteral(":first : one\n:second : 2"));
        QVERIFY(named.execute());
        QVERIFY(named.first());
        QCOMPARE(named.valueAsString(0), QStringLiteral("one"));
    }

    // A bound value is printed only when it is no blob and its column is not
    // marked secret in the schema; the count of values stays visible.
    void boundValuesOfSecretsAreRedacted_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QString>("text");
        // Only the value for SpaceKey is hidden; "wrapped-key-text" has 16 characters, hence 16
        // bytes. The length stays visible to help when reading a log.
        QTest::newRow("insert into a secret column")
            << "INSERT INTO k (Name, SpaceKey) VALUES (?, ?)"
            << QVariantList {QStringLiteral("visible"), QStringLiteral("wrapped-key-text")}
            << "0 : visible\n1 : <redacted 16 bytes>";
        // The column list applies again to each group of values, so position 2 belongs to SpaceKey
        // just as position 0 does.
        QTest::newRow("several rows")
            << "INSERT INTO k (SpaceKey, Name) VALUES (?, ?), (?, ?)"
            << QVariantList {QStringLiteral("k1"), QStringLiteral("n1"), QStringLiteral("k2"),
                   QStringLiteral("n2")}
            << "0 : <redacted 2 bytes>\n1 : n1\n2 : <redacted 2 bytes>\n3 : n2";
        QTest::newRow("update of a secret column")
            << "UPDATE k SET PasswordHash = ? WHERE Name = ?"
            << QVariantList {QStringLiteral("hash-text"), QStringLiteral("visible")}
            << "0 : <redacted 9 bytes>\n1 : visible";
        // Data is not a secret column; the value is hidden because it is a QByteArray.
        QTest::newRow("blob in a plain column")
            << "INSERT INTO k (Name, Data) VALUES (?, ?)"
            << QVariantList {QStringLiteral("visible"), QByteArray("blob")}
            << "0 : visible\n1 : <redacted 4 bytes>";
        // Inside lower() the placeholder cannot be matched to a column. As the statement names a
        // secret column, the value is hidden as a precaution, while the one compared with Name is
        // still printed.
        QTest::newRow("column not told, secret named")
            << "UPDATE k SET SpaceKey = lower(?) WHERE Name = ?"
            << QVariantList {QStringLiteral("abc"), QStringLiteral("visible")}
            << "0 : <redacted 3 bytes>\n1 : visible";
        // A column must be recognised with its table prefix, on either side of the comparison, and
        // for each member of an IN list.
        QTest::newRow("qualified, reversed and listed")
            << "SELECT Name FROM k WHERE ? = k.SpaceKey OR k.Name IN (?, ?)"
            << QVariantList {QStringLiteral("sk"), QStringLiteral("a"), QStringLiteral("b")}
            << "0 : <redacted 2 bytes>\n1 : a\n2 : b";
        // The placeholder inside length() has no known column either, but no secret column is
        // named, so its value is printed.
        QTest::newRow("no secret column")
            << "SELECT Name FROM k WHERE Name = ? AND length(?) > 0"
            << QVariantList {QStringLiteral("a"), 5} << "0 : a\n1 : 5";
    }

    void boundValuesOfSecretsAreRedacted()
    {
        QFETCH(QString, statement);
        QFETCH(QVariantList, values);
        QFETCH(QString, text);
        // The table must exist before the statement is prepared, because SQLite resolves table and
        // column names at that point.
        QVERIFY(CDBTestDatabase::exec(
            "CREATE TABLE k (Name TEXT, SpaceKey TEXT, PasswordHash TEXT, Data BLOB)"));
        bool ok = false;
        CDBQuery q = CDBQuery::mkPrepared(statement, &ok);
        QVERIFY(ok);
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values.at(i));
        QCOMPARE(q.posBoundValsToString(), text);

        // A row-count failure line carries the statement and the same form.
        CLogCapture capture;
        QVERIFY(q.execute());
        // Picks a quantifier that is sure to fail, as only a failure writes the line. The table
        // starts empty: an UPDATE or SELECT yields 0 and is tested against One, while an INSERT
        // yields at least 1 and is tested against Zero.
        QVERIFY(!q.checkRows(q.getRows() == 0 ? CDBQuery::One : CDBQuery::Zero));
        // Redaction has to hold in the log as well as in the direct call, so the same text is
        // searched for here.
        QVERIFY(capture.contains(statement + QLatin1Char('\n') + text));
    }

    void namedValuesOfSecretsAreRedacted()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE k (Name TEXT, SpaceKey TEXT)"));
        CDBQuery q = CDBQuery::mkPrepared("UPDATE k SET SpaceKey = :wrapped WHERE Name = :name");
        q.bindValue(QStringLiteral(":wrapped"), QStringLiteral("wrapped-key"));
        q.bindValue(QStringLiteral(":name"), QStringLiteral("visible"));
        // Sorted by name, :name comes before :wrapped, although the statement uses them the other
        // way round.
        QCOMPARE(q.nameBoundValsToString(),
            QStringLiteral(":name : visible\n:wrapped : <redacted 11 bytes>"));
        // The same values by position follow the order of the placeholders in the statement, and
        // the secret stays hidden in this form too.
        QCOMPARE(q.posBoundValsToString(), QStringLiteral("0 : <redacted 11 bytes>\n1 : visible"));
    }

    void columnNames()
    {
        QVERIFY(makeSampleRow());
        CDBQuery q = CDBQuery::mkQuery("SELECT i, t FROM s");
        QVERIFY(q.execute());
        QCOMPARE(q.getColumns(), 2);
        QCOMPARE(q.getColumnName(1), QStringLiteral("t"));
        // The prefix may be given with or without its trailing dot and yields the same names. The
        // lists are sorted because the test does not depend on their order.
        QStringList names = q.getColumnNames("s");
        names.sort();
        QCOMPARE(names, (QStringList {"s.i", "s.t"}));
        names = q.getColumnNames("s.");
        names.sort();
        QCOMPARE(names, (QStringList {"s.i", "s.t"}));
        names = q.getColumnNames();
        names.sort();
        QCOMPARE(names, (QStringList {"i", "t"}));
    }

    // Runs the same two prepared queries three times, to show that counts and rows from an earlier
    // run do not leak into the next.
    void reexecutionResetsCounts()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBQuery insert = CDBQuery::mkPrepared("INSERT INTO t (v) VALUES (?)");
        CDBQuery select = CDBQuery::mkPrepared("SELECT v FROM t WHERE v <= ?");
        for (int v = 1; v <= 3; ++v) {
            insert.bindValue(0, v);
            QVERIFY(insert.execute());
            // Stays at 1 in each round, as the count covers the latest execution and is not a
            // running total.
            QCOMPARE(insert.getRows(), 1);
            select.bindValue(0, v);
            int rows = -1;
            QVERIFY(select.execute(&rows));
            // After round v the table holds 1 to v, so the SELECT finds v rows: in round 3 it
            // returns 1, 2 and 3, and the last one reads 3.
            QCOMPARE(rows, v);
            QVERIFY(select.last());
            QCOMPARE(select.valueAsLongLong("v"), qlonglong(v));
        }
    }
};

KM_TEST_MAIN(TestQuery)
#include "tst_query.moc"
