// The query's own execution and row store against Qt's SQLite driver: the
// same file is read through CDBQuery and through a plain QSqlQuery on a second
// connection, and both must hand out the same values, positions, records and
// errors.
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include "db/DBConnection.h"
#include "db/DBPreparedStatementCache.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Runs SQL through CDBQuery on a freshly made test database and compares what comes back with
// fixed results or with a QSqlQuery on a connection that reference() opens to the same file.
// init() creates the database and cleanup() drops the reference connection before it, so a test
// starts without the tables of another. The table v feeds the comparisons of values, records and
// moves, where both cursors are moved in step and checked cell by cell. The remaining tests make
// small tables of their own, or none, for binding, errors, nested runs, rollback, schema changes
// and write counts.
const char *const kQueryRowsReference = "queryrows-reference";

// Every storage class and NULL, with the edges of each: large and negative
// integers, texts beyond ASCII and texts that are not valid UTF-8, empty text
// and empty blob.
const char *const kQueryRowsTable
    = "CREATE TABLE v (k INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, n TEXT, "
      "\"quoted\"\"name\" INTEGER, u)";
// Column u has no declared type, so SQLite keeps the class each literal is written in: 7 stays an
// integer, 'seven' text, 2.25 a real and x'41' a blob. The values 2147483648 and 4294967296 lie
// just past the signed and unsigned 32-bit ranges, which makes a reader that narrows visible. Keys
// run from 1 to 8 in array order, so ORDER BY k puts entry 0 at row 0.
const char *const kQueryRowsRows[] = {
    "INSERT INTO v VALUES (1, 42, 2.5, 'text', x'0102', NULL, 1, 7)",
    "INSERT INTO v VALUES (2, -9000000000, -0.0, '', x'', NULL, 0, 'seven')",
    "INSERT INTO v VALUES (3, 4294967296, 1e300, 'Grüße 😀', x'00', NULL, -1, 2.25)",
    "INSERT INTO v VALUES (4, 2147483648, 12.0, '12', x'ff00ff', NULL, 5, x'41')",
    "INSERT INTO v VALUES (5, 0, 0.1, CAST(x'eda080' AS TEXT), x'616263', NULL, 2, NULL)",
    "INSERT INTO v VALUES (6, -1, -3.75, CAST(x'efbfbe41ff' AS TEXT), NULL, 'x', 3, '')",
    "INSERT INTO v VALUES (7, 1, 3.0, '2030-01-02T03:04:05.006Z', x'7a', NULL, 4, "
    "'  17 ')",
    "INSERT INTO v VALUES (8, NULL, NULL, NULL, NULL, NULL, NULL, 'a' || char(0) || 'b')",
};

// Returns false at the first statement that fails, so callers wrap it in QVERIFY and do not go on
// to compare a half-filled table.
bool queryRowsMakeTable()
{
    if (!CDBTestDatabase::exec(kQueryRowsTable))
        return false;
    for (const char *row : kQueryRowsRows) {
        if (!CDBTestDatabase::exec(row))
            return false;
    }
    return true;
}

// The readers' rule, applied to the driver's value: ok is the exact variant
// type (or with convert, whether it converts); the value is the conversion or
// the type's default.
template<typename T>
QVariant queryRowsExpected(const QVariant &driverValue, int testedType, bool convert, bool *ok)
{
    *ok = convert ? driverValue.canConvert(testedType) : int(driverValue.type()) == testedType;
    // convert() changes the variant in place, hence the copy. The result does not depend on the
    // flag: an integer cell holding 42 arrives as LongLong, so an int read without convert expects
    // ok false and still the value 42. With convert, canConvert() looks at the types alone, so the
    // text 'seven' read as int expects ok true and the default 0.
    QVariant converted = driverValue;
    if (!converted.convert(qMetaTypeId<T>()))
        return QVariant::fromValue(T());
    // Wrapping the value as T again gives it the same variant type as the wrapped reader result,
    // so the later comparison is between like types.
    return QVariant::fromValue(converted.value<T>());
}

// Builds the text for failure messages. Blobs are shown in hex, since their bytes need not be
// printable, and the null flag is printed because a null and an empty string look the same
// otherwise.
QString queryRowsDescribe(const QVariant &value)
{
    return QStringLiteral("%1 null=%2 %3")
        .arg(QString::fromLatin1(value.typeName()))
        .arg(value.isNull())
        .arg(value.type() == QVariant::ByteArray ? QString::fromLatin1(value.toByteArray().toHex())
                                                 : value.toString());
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each row of a
// data-driven one. Several slots create a table named t and rely on that fresh start.
class TestQueryRows : public QObject
{
    Q_OBJECT

private:
    // Set by init() before a test body runs; reference() dereferences it for the file path, so it
    // must not be null there.
    QScopedPointer<CDBTestDatabase> m_Db;

    // Registers the connection on first use and hands back the same one on later calls within a
    // test. Tests that never need the driver's answer never open it.
    QSqlDatabase reference()
    {
        // The false argument keeps database() from opening the connection itself; the file name
        // has to be set first, which happens below. A name not yet registered yields an invalid
        // object, which is the signal to add it.
        QSqlDatabase db = QSqlDatabase::database(QLatin1String(kQueryRowsReference), false);
        if (!db.isValid())
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kQueryRowsReference));
        if (!db.isOpen()) {
            db.setDatabaseName(m_Db->filePath());
            db.open();
        }
        return db;
    }

    // Checks one reader type on one cell through its four overloads, with convert off and on,
    // which makes eight reads per call. The caller must have ref positioned on the row given by
    // the row argument, because the expected value is taken from the current row of ref; q is
    // positioned here.
    template<typename T>
    void compareReader(CDBQuery &q, QSqlQuery &ref, int row, int column, int testedType,
        T (CDBQuery::*byIndex)(int, bool *, bool) const,
        T (CDBQuery::*byRowIndex)(int, int, bool *, bool),
        T (CDBQuery::*byRowName)(int, const QString &, bool *, bool),
        T (CDBQuery::*byName)(const QString &, bool *, bool) const)
    {
        const QString name = ref.record().fieldName(column);
        for (const bool convert : {false, true}) {
            bool expectedOk = false;
            const QVariant expected = queryRowsExpected<T>(ref.value(column), testedType, convert, &expectedOk);
            for (int addressing = 0; addressing < 4; ++addressing) {
                // The overloads without a row argument read the current row, so q has to stand on
                // it. Seeking anew before each read also undoes any move made by the overloads
                // that take a row, which are not const.
                QVERIFY(q.seek(row));
                // Starts as the opposite of the expected flag, so a reader that forgets to write
                // ok fails the check below.
                bool ok = !expectedOk;
                T got {};
                switch (addressing) {
                case 0:
                    got = (q.*byIndex)(column, &ok, convert);
                    break;
                case 1:
                    got = (q.*byRowIndex)(row, column, &ok, convert);
                    break;
                case 2:
                    got = (q.*byRowName)(row, name, &ok, convert);
                    break;
                default:
                    got = (q.*byName)(name, &ok, convert);
                    break;
                }
                const QVariant gotValue = QVariant::fromValue(got);
                const QString where = QStringLiteral("row %1 column %2 reader %3 convert %4 addressing %5 driver %6")
                                          .arg(row)
                                          .arg(name)
                                          .arg(QString::fromLatin1(QMetaType::typeName(qMetaTypeId<T>())))
                                          .arg(convert)
                                          .arg(addressing)
                                          .arg(queryRowsDescribe(ref.value(column)));
                QVERIFY2(ok == expectedOk, qPrintable(where));
                QVERIFY2(gotValue == expected, qPrintable(where + " got " + queryRowsDescribe(gotValue)));
                // Compared separately because QVariant equality treats a null string and an empty
                // one as equal.
                QVERIFY2(gotValue.isNull() == expected.isNull(), qPrintable(where));
            }
        }
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        // Switched on for each test, since some of them count the cached statements or run one
        // text again after a schema change.
        CDBConnection::enablePreparedStatementCache(true);
    }

    void cleanup()
    {
        // The reference connection is removed while the database object still exists, so its
        // handle on the file is closed first. The QSqlQuery objects of the test are locals and
        // already gone, as removeDatabase() requires. For a name that was never registered the
        // call does nothing.
        QSqlDatabase::removeDatabase(QLatin1String(kQueryRowsReference));
        m_Db.reset();
    }

    // Works in two passes: first value() and isNull() with both cursors moving by next(), then the
    // typed readers with q moved by seek() from the end position the first pass left it in.
    void valuesAndReadersMatchTheDriver()
    {
        QVERIFY(queryRowsMakeTable());
        CDBQuery q = CDBQuery::mkPrepared("SELECT * FROM v ORDER BY k");
        QVERIFY(q.execute());
        {
            QSqlQuery ref(reference());
            QVERIFY(ref.exec(QStringLiteral("SELECT * FROM v ORDER BY k")));
            // The row count is available before the first next(). The array has eight entries, as
            // the adjacent literals of the seventh row join into one.
            QCOMPARE(q.getRows(), int(sizeof(kQueryRowsRows) / sizeof(kQueryRowsRows[0])));
            QCOMPARE(q.getColumns(), ref.record().count());
            int row = 0;
            while (ref.next()) {
                QVERIFY(q.next());
                QCOMPARE(q.at(), ref.at());
                for (int column = 0; column < ref.record().count(); ++column) {
                    const QVariant expected = ref.value(column);
                    const QVariant got = q.value(column);
                    const QString where = QStringLiteral("row %1 column %2").arg(row).arg(column);
                    // The type is checked before the value because QVariant equality may convert:
                    // a LongLong 1 and the string "1" compare equal.
                    QVERIFY2(got.type() == expected.type(), qPrintable(where + " " + queryRowsDescribe(got)));
                    QVERIFY2(got == expected, qPrintable(where + " " + queryRowsDescribe(got) + " / " + queryRowsDescribe(expected)));
                    QVERIFY2(got.isNull() == expected.isNull(), qPrintable(where));
                    QCOMPARE(q.isNull(column), ref.isNull(column));
                    QCOMPARE(q.isNull(ref.record().fieldName(column)), ref.isNull(column));
                    // Looks at the string inside the variant, whose null state is separate from
                    // the variant's own and is also ignored by equality. The byte array check
                    // below does the same.
                    if (got.type() == QVariant::String)
                        QCOMPARE(got.toString().isNull(), expected.toString().isNull());
                    if (got.type() == QVariant::ByteArray)
                        QCOMPARE(got.toByteArray().isNull(), expected.toByteArray().isNull());
                }
                ++row;
            }
            // ref has just run off the end, so q must refuse the same step and report the same
            // position past the last row.
            QVERIFY(!q.next());
            QCOMPARE(q.at(), ref.at());
        }

        // Every reader on every cell, in all four addressings.
        QSqlQuery ref(reference());
        QVERIFY(ref.exec(QStringLiteral("SELECT * FROM v ORDER BY k")));
        int row = 0;
        while (ref.next()) {
            for (int column = 0; column < ref.record().count(); ++column) {
                // The one name passed four times stands for four overloads; the type of each
                // parameter of compareReader picks the matching one. Ten readers on 8 rows of 8
                // columns make 640 calls and, at eight reads each, 5120 reads.
                compareReader<bool>(q, ref, row, column, QVariant::Bool, &CDBQuery::valueAsBool,
                    &CDBQuery::valueAsBool, &CDBQuery::valueAsBool, &CDBQuery::valueAsBool);
                compareReader<int>(q, ref, row, column, QVariant::Int, &CDBQuery::valueAsInt,
                    &CDBQuery::valueAsInt, &CDBQuery::valueAsInt, &CDBQuery::valueAsInt);
                compareReader<uint>(q, ref, row, column, QVariant::UInt, &CDBQuery::valueAsUInt,
                    &CDBQuery::valueAsUInt, &CDBQuery::valueAsUInt, &CDBQuery::valueAsUInt);
                compareReader<qlonglong>(q, ref, row, column, QVariant::LongLong,
                    &CDBQuery::valueAsLongLong, &CDBQuery::valueAsLongLong,
                    &CDBQuery::valueAsLongLong, &CDBQuery::valueAsLongLong);
                compareReader<qulonglong>(q, ref, row, column, QVariant::ULongLong,
                    &CDBQuery::valueAsULongLong, &CDBQuery::valueAsULongLong,
                    &CDBQuery::valueAsULongLong, &CDBQuery::valueAsULongLong);
                // SQLite's real values arrive as double, so the float reader's exact type test is
                // against Double while its result is narrowed to float.
                compareReader<float>(q, ref, row, column, QVariant::Double, &CDBQuery::valueAsFloat,
                    &CDBQuery::valueAsFloat, &CDBQuery::valueAsFloat, &CDBQuery::valueAsFloat);
                compareReader<double>(q, ref, row, column, QVariant::Double,
                    &CDBQuery::valueAsDouble, &CDBQuery::valueAsDouble, &CDBQuery::valueAsDouble,
                    &CDBQuery::valueAsDouble);
                compareReader<QByteArray>(q, ref, row, column, QVariant::ByteArray,
                    &CDBQuery::valueAsByteArray, &CDBQuery::valueAsByteArray,
                    &CDBQuery::valueAsByteArray, &CDBQuery::valueAsByteArray);
                compareReader<QString>(q, ref, row, column, QVariant::String,
                    &CDBQuery::valueAsString, &CDBQuery::valueAsString, &CDBQuery::valueAsString,
                    &CDBQuery::valueAsString);
                // SQLite has no storage class for dates. The text in row 7 is the cell written as
                // a full ISO timestamp, and its conversion is what gives this reader a real date
                // to match.
                compareReader<QDateTime>(q, ref, row, column, QVariant::DateTime,
                    &CDBQuery::valueAsDateTime, &CDBQuery::valueAsDateTime,
                    &CDBQuery::valueAsDateTime, &CDBQuery::valueAsDateTime);
                // A failing QVERIFY inside compareReader returns from that helper alone, so the
                // failure has to be noticed here to stop the loops.
                if (QTest::currentTestFailed())
                    return;
            }
            ++row;
        }
    }

    // Adds two expression columns to the table's own, so field types and table names are also
    // compared where no table column stands behind them.
    void recordMatchesTheDriver()
    {
        QVERIFY(queryRowsMakeTable());
        const QString text = QStringLiteral("SELECT *, k + 1 AS plus, NULL AS nada FROM v WHERE k = 3");
        CDBQuery q = CDBQuery::mkQuery(text);
        QVERIFY(q.execute());
        QSqlQuery ref(reference());
        QVERIFY(ref.exec(text));
        // The first round compares the records before any next(), when there is no current row;
        // the second compares them on the single row with k = 3.
        for (int positioned = 0; positioned < 2; ++positioned) {
            const QSqlRecord got = q.record();
            const QSqlRecord expected = ref.record();
            QCOMPARE(got.count(), expected.count());
            for (int i = 0; i < expected.count(); ++i) {
                QCOMPARE(got.fieldName(i), expected.fieldName(i));
                QCOMPARE(got.field(i).type(), expected.field(i).type());
                QCOMPARE(got.field(i).tableName(), expected.field(i).tableName());
                QCOMPARE(got.value(i), expected.value(i));
                QCOMPARE(q.getColumnName(i), expected.fieldName(i));
            }
            if (positioned == 0) {
                QVERIFY(q.next());
                QVERIFY(ref.next());
            }
        }
        // Counting from k as 0, this is the column declared with a double quote inside its name.
        // It is found under the name without that quote.
        QCOMPARE(q.index("quotedname"), 6);
    }

    void movesMatchTheDriver()
    {
        QVERIFY(queryRowsMakeTable());
        // The second text matches no row, so the same moves are also tried on an empty result.
        for (const QString &text : {QStringLiteral("SELECT k FROM v ORDER BY k"), QStringLiteral("SELECT k FROM v WHERE k > 100")}) {
            CDBQuery q = CDBQuery::mkPrepared(text);
            QVERIFY(q.execute());
            QSqlQuery ref(reference());
            QVERIFY(ref.exec(text));
            // The driver's positions after execution and after every move.
            QCOMPARE(q.at(), ref.at());
            QCOMPARE(q.isValid(), ref.isValid());
            // The order matters, since each move starts where the one before ended. With rows 0 to
            // 7, seek 2 lands on 2, relative 2 on 4, relative -1 on 3, and relative -10 runs off
            // the front. Stepping past either end twice checks that the position does not drift,
            // and seeks to 7, 6 and 8 test the last row, its neighbour and the first index past
            // the end.
            const QList<QPair<QString, int>> moves = {{"next", 0}, {"next", 0}, {"previous", 0},
                {"previous", 0}, {"previous", 0}, {"last", 0}, {"next", 0}, {"next", 0},
                {"previous", 0}, {"first", 0}, {"seek", 5}, {"seek", 50}, {"seek", -1},
                {"seek", 2}, {"relative", 2}, {"relative", -1}, {"relative", -10}, {"relative", 3},
                {"last", 0}, {"relative", 1}, {"relative", -2}, {"seek", 7}, {"seek", 6},
                {"seek", 8}, {"relative", -1}};
            for (const auto &move : moves) {
                bool got = false;
                bool expected = false;
                if (move.first == "next") {
                    got = q.next();
                    expected = ref.next();
                } else if (move.first == "previous") {
                    got = q.previous();
                    expected = ref.previous();
                } else if (move.first == "first") {
                    got = q.first();
                    expected = ref.first();
                } else if (move.first == "last") {
                    got = q.last();
                    expected = ref.last();
                } else if (move.first == "seek") {
                    got = q.seek(move.second);
                    expected = ref.seek(move.second);
                } else {
                    got = q.seek(move.second, true);
                    expected = ref.seek(move.second, true);
                }
                const QString where = QStringLiteral("%1 %2 %3").arg(text, move.first).arg(move.second);
                QVERIFY2(got == expected, qPrintable(where));
                QVERIFY2(q.at() == ref.at(), qPrintable(where + QStringLiteral(" at %1/%2").arg(q.at()).arg(ref.at())));
                QCOMPARE(q.isValid(), ref.isValid());
                // Off a row q must return an invalid variant. ref is not asked there, because
                // QSqlQuery::value() prints a warning when it has no current row.
                QCOMPARE(q.value(0), ref.isValid() ? ref.value(0) : QVariant());
            }
        }
    }

    void boundValuesReachSQLiteAsTheDriverBindsThem_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("bool") << QVariant(true);
        QTest::newRow("int") << QVariant(-5);
        QTest::newRow("uint") << QVariant(4000000000u);
        QTest::newRow("longlong") << QVariant(qlonglong(-9000000000));
        // The largest unsigned 64-bit number does not fit SQLite's signed 64-bit integer, so what
        // matters here is that both sides turn it into the same stored value.
        QTest::newRow("ulonglong") << QVariant(qulonglong(18446744073709551615ull));
        QTest::newRow("double") << QVariant(1.5);
        QTest::newRow("float") << QVariant(2.5f);
        QTest::newRow("string") << QVariant(QStringLiteral("Grüße"));
        QTest::newRow("null string") << QVariant(QString());
        QTest::newRow("empty string") << QVariant(QStringLiteral(""));
        // The length is passed explicitly because the leading zero byte would otherwise end the
        // literal and leave an empty array.
        QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01", 2));
        QTest::newRow("null bytes") << QVariant(QByteArray());
        QTest::newRow("empty bytes") << QVariant(QByteArray(""));
        QTest::newRow("datetime") << QVariant(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5, 6), Qt::UTC));
        QTest::newRow("date") << QVariant(QDate(2030, 1, 2));
        QTest::newRow("time") << QVariant(QTime(3, 4, 5, 6));
        QTest::newRow("char") << QVariant(QChar('z'));
        // A null that still carries a type, unlike the next row, whose variant has none.
        QTest::newRow("null int") << QVariant(QVariant::Int);
        QTest::newRow("invalid") << QVariant();
        QTest::newRow("string list") << QVariant(QStringList {"a", "b"});
    }

    // Lets SQLite itself report what it received: typeof() names the storage class and quote()
    // writes the value as an SQL literal. The bytes 00 01 bound as a blob read back as blob and
    // X'0001', so a value bound with the wrong class shows up even if it would convert back
    // correctly.
    void boundValuesReachSQLiteAsTheDriverBindsThem()
    {
        QFETCH(QVariant, value);
        const QString text = QStringLiteral("SELECT typeof(?), quote(?)");
        CDBQuery q = CDBQuery::mkPrepared(text);
        // Bound twice because the text has two placeholders, and each addBindValue() fills the
        // next position.
        q.addBindValue(value);
        q.addBindValue(value);
        QVERIFY(q.execute());
        QVERIFY(q.next());
        QSqlQuery ref(reference());
        QVERIFY(ref.prepare(text));
        ref.addBindValue(value);
        ref.addBindValue(value);
        QVERIFY(ref.exec());
        QVERIFY(ref.next());
        QCOMPARE(q.valueAsString(0), ref.value(0).toString());
        QCOMPARE(q.valueAsString(1), ref.value(1).toString());

        // Bound again through the cache: addBindValue() starts over.
        CDBQuery again = CDBQuery::mkPrepared(text);
        again.addBindValue(value);
        again.addBindValue(value);
        QVERIFY(again.execute());
        QVERIFY(again.next());
        QCOMPARE(again.valueAsString(1), ref.value(1).toString());
    }

    void bindingErrorsAreTheDriversErrors()
    {
        CLogCapture capture;
        CDBQuery q = CDBQuery::mkPrepared("SELECT ?, ?");
        // Binds the first of two placeholders and nothing after it, so one value stands against
        // two parameters and execution must fail.
        q.bindValue(0, 1);
        QVERIFY(!q.execute());
        QVERIFY(!q.isActive());
        QCOMPARE(q.lastError().driverText(), QStringLiteral("Parameter count mismatch"));
        QCOMPARE(q.lastError().type(), QSqlError::StatementError);

        // A gap in the positions binds NULL, as the driver does.
        CDBQuery gap = CDBQuery::mkPrepared("SELECT ?, ? AS second");
        // Binding position 1 makes the list two long with a hole at 0. The count therefore
        // matches, unlike above, and the hole reads as NULL.
        gap.bindValue(1, 7);
        QVERIFY(gap.execute());
        QVERIFY(gap.next());
        QVERIFY(gap.isNull(0));
        // Passes no ok pointer, so the reader must accept null for it.
        QCOMPARE(gap.valueAsInt("second", nullptr, true), 7);

        // A named placeholder used twice takes one value.
        CDBQuery named = CDBQuery::mkPrepared("SELECT :a, :b, :a");
        named.bindValue(QStringLiteral(":a"), 1);
        named.bindValue(QStringLiteral(":b"), 2);
        QVERIFY(named.execute());
        QVERIFY(named.next());
        QCOMPARE(named.valueAsLongLong(0), 1);
        QCOMPARE(named.valueAsLongLong(1), 2);
        QCOMPARE(named.valueAsLongLong(2), 1);
    }

    void constraintErrorIsTheDriversError()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE u (x INTEGER UNIQUE)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO u VALUES (1)"));
        CDBQuery q = CDBQuery::mkPrepared("INSERT INTO u VALUES (?)");
        q.bindValue(0, 1);
        // Both outputs start with values other than the expected ones, true and 0, so the checks
        // also prove that execute() wrote them.
        bool constraint = false;
        int rows = -1;
        QVERIFY(!q.execute(&rows, &constraint));
        QVERIFY(constraint);
        QCOMPARE(rows, 0);
        QVERIFY(!q.isActive());

        QSqlQuery ref(reference());
        // The value 1 is still in the table, so the driver meets the same unique constraint. Had
        // the failed insert kept its write lock, this connection would get a busy error and the
        // codes below would differ.
        QVERIFY(!ref.exec(QStringLiteral("INSERT INTO u VALUES (1)")));
        QCOMPARE(q.lastError().nativeErrorCode(), ref.lastError().nativeErrorCode());
        QCOMPARE(q.lastError().text(), ref.lastError().text());
        QCOMPARE(q.lastError().type(), ref.lastError().type());

        // The statement was reset after the failure: the next row goes in.
        q.bindValue(0, 2);
        QVERIFY(q.execute(&rows, &constraint));
        QVERIFY(!constraint);
        QCOMPARE(rows, 1);
    }

    void statementRerunWhileItsRowsAreRead()
    {
        // A tree walked with one statement text: every level runs it again
        // while the rows of the levels above are still being read.
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO tree VALUES (1, 0), (2, 1), (3, 1), (4, 2), "
                                      "(5, 2), (6, 3), (7, 0), (8, 7)"));
        const QString children = QStringLiteral("SELECT id FROM tree WHERE parent = ? ORDER BY id");
        QStringList walk;
        // A std::function, because a lambda held in an auto variable could not call itself by
        // name. It returns false on the first mismatch, and that passes up through the levels to
        // the QVERIFY below.
        std::function<bool(qlonglong, int)> visit = [&](qlonglong parent, int depth) {
            CDBQuery q = CDBQuery::mkPrepared(children);
            q.bindValue(0, parent);
            if (!q.execute())
                return false;
            // Remembered before any deeper run, to be compared after each one and with the number
            // of rows actually visited.
            const int rows = q.getRows();
            int seen = 0;
            while (q.next()) {
                const qlonglong id = q.valueAsLongLong("id");
                // One dash per level, so id 4, reached through 1 and 2, is recorded as --4.
                walk << QString(depth, QLatin1Char('-')) + QString::number(id);
                if (!visit(id, depth + 1))
                    return false;
                // The rows of this level are untouched by the runs below.
                if (q.valueAsLongLong(0) != id || q.getRows() != rows)
                    return false;
                ++seen;
            }
            return seen == rows;
        };
        QVERIFY(visit(0, 0));
        QCOMPARE(walk, (QStringList {"1", "-2", "--4", "--5", "-3", "--6", "7", "-8"}));
        CDBConnection *connection = CDBConnection::aquire();
        // The walk runs the text nine times, once for parent 0 and once for each of the eight ids,
        // and must leave a single cache entry.
        QCOMPARE(connection->preparedStatements()->count(), 1);

        // A copy shares the rows and the position, as copies of a QSqlQuery do.
        CDBQuery q = CDBQuery::mkPrepared(children);
        q.bindValue(0, 1);
        QVERIFY(q.execute());
        QVERIFY(q.next());
        // Parent 1 has the children 2 and 3, and q stands on 2. Moving the copy forward moves q as
        // well, so q then reads 3 at position 1.
        CDBQuery copy = q;
        QVERIFY(copy.next());
        QCOMPARE(q.valueAsLongLong(0), 3);
        QCOMPARE(q.at(), 1);
    }

    void rowsStayReadableAfterTheTransactionRolledBack()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER, s TEXT)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t VALUES (1, 'kept')"));
        CDBConnection *connection = CDBConnection::aquire();
        // The sequence is the point of the test: insert and read inside the transaction, roll
        // back, and fetch the rows afterwards. Reading before the rollback would prove nothing
        // about who holds them.
        QVERIFY(connection->beginTransaction());
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t VALUES (2, 'gone')"));
        CDBQuery q = CDBQuery::mkPrepared("SELECT v, s FROM t ORDER BY v");
        QVERIFY(q.execute());
        QVERIFY(connection->rollbackTransaction());

        // The rows read inside the transaction are the caller's now.
        QCOMPARE(q.getRows(), 2);
        QStringList seen;
        while (q.next())
            seen << QStringLiteral("%1 %2").arg(q.valueAsLongLong("v")).arg(q.valueAsString("s"));
        QCOMPARE(seen, (QStringList {"1 kept", "2 gone"}));

        // The same statement run again sees what the rollback left.
        CDBQuery again = CDBQuery::mkPrepared("SELECT v, s FROM t ORDER BY v");
        QVERIFY(again.execute());
        QCOMPARE(again.getRows(), 1);
        QVERIFY(again.next());
        QCOMPARE(again.valueAsString("s"), QStringLiteral("kept"));

        // Nothing of the reads keeps a snapshot open: another connection
        // can write and checkpoint the whole log.
        QSqlQuery ref(reference());
        QVERIFY(ref.exec(QStringLiteral("INSERT INTO t VALUES (3, 'other')")));
        QVERIFY(ref.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
        QVERIFY(ref.next());
        // The first column of the checkpoint's answer is its busy flag; 0 means that no reader or
        // writer blocked it.
        QCOMPARE(ref.value(0).toInt(), 0);
    }

    void schemaChangeIsSeenByACachedStatement()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (a INTEGER)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t VALUES (1)"));
        const QString text = QStringLiteral("SELECT * FROM t");
        // A literal name is looked up by its address once known: the schema
        // change must make it look again.
        const QString b = QStringLiteral("b");
        {
            CDBQuery q = CDBQuery::mkPrepared(text);
            QVERIFY(q.execute());
            QCOMPARE(q.getColumns(), 1);
            // An unknown name gives -1. Looking it up here matters, because this miss must not be
            // remembered once the column exists.
            QCOMPARE(q.index(b), -1);
        }
        QVERIFY(CDBTestDatabase::exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'"));
        // Same text as before, so the cached statement may be reused, but its column count and
        // names have to follow the altered table.
        CDBQuery q = CDBQuery::mkPrepared(text);
        QVERIFY(q.execute());
        QCOMPARE(q.getColumns(), 2);
        QVERIFY(q.next());
        // Uses the very QString object that missed above; the literal two lines down then looks up
        // the same column by a different argument.
        QCOMPARE(q.index(b), 1);
        QCOMPARE(q.valueAsString(b), QStringLiteral("new"));
        QCOMPARE(q.valueAsString("b"), QStringLiteral("new"));
        QCOMPARE(q.record().fieldName(1), QStringLiteral("b"));
    }

    void writesReportTheirCounts()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"));
        CDBQuery insert = CDBQuery::mkPrepared("INSERT INTO t (v) VALUES (?)");
        for (int v = 0; v < 3; ++v) {
            // One query object serves all three inserts, each binding replacing the last. The
            // table starts empty, so the values 0, 1 and 2 get the ids 1, 2 and 3.
            insert.bindValue(0, v);
            QVERIFY(insert.execute());
            QVERIFY(!insert.isSelect());
            QVERIFY(insert.isActive());
            // A write has no rows to step to, yet the query stays active after it succeeds.
            QVERIFY(!insert.next());
            QCOMPARE(insert.lastInsertId(), QVariant(qlonglong(v + 1)));
        }
        CDBQuery update = CDBQuery::mkQuery("UPDATE t SET v = v + 1 WHERE v >= 1");
        int rows = -1;
        QVERIFY(update.execute(&rows));
        // The stored values are 0, 1 and 2, and two of them satisfy v >= 1.
        QCOMPARE(rows, 2);
        QCOMPARE(update.numRowsAffected(), 2);

        // A PRAGMA that answers with a row is read like a SELECT.
        CDBQuery pragma = CDBQuery::mkQuery("PRAGMA journal_mode");
        QVERIFY(pragma.execute());
        QVERIFY(pragma.isSelect());
        QVERIFY(pragma.next());
        // The database must be in write-ahead mode; the checkpoint in the rollback test has a log
        // to empty only then.
        QCOMPARE(pragma.valueAsString(0), QStringLiteral("wal"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the code moc generates for it has to be included
// at the end, after the class is complete.
KM_TEST_MAIN(TestQueryRows)
#include "tst_queryrows.moc"
