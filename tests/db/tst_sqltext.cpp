/*
 * Checks the helpers that turn a search text into a LIKE or GLOB condition, and the logging of SQL
 * errors. Case sensitivity picks the operator: LIKE when case is ignored, GLOB when it counts.
 * Fixed tables first pin down the exact patterns and clauses; the last test then runs the clauses
 * on a real table and compares the rows with what plain QString functions find, so that a mistake
 * shared by helper and expected text would still show. The table is filled once in initTestCase()
 * and only read afterwards, which lets the tests share it.
 */
#include <QSet>
#include <QSqlError>
#include <QtTest>

#include "db/DBGlobal.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Needed so that addColumn() and QFETCH can carry a Location. The macro has to stand at global
// scope, so it can't move into the unnamed namespace below.
Q_DECLARE_METATYPE(CDBGlobal::Location)

namespace {

// Names with every character that LIKE, GLOB or the SQL text treat specially,
// next to look-alikes that a wildcard would wrongly match.
const QStringList kNames = {
    "50%_off",
    "50Xoff",
    "50%xoff",
    "500_off",
    "50%_OFF",
    "%",
    "_",
    "a_b",
    "aXb",
    "A_B",
    "[x]",
    "x",
    "[X]",
    "[",
    "]",
    "a*b",
    "aZZb",
    "*",
    "a?b",
    "aQb",
    "?",
    "a^b",
    "ab",
    "^",
    "it's",
    "its",
    "a\\*b",
    "a\\zzb",
    "a\\b",
    "\\",
    "report",
    "Report.txt",
    "my report",
};

// The reference for the search test: it decides with QString functions, which know no wildcards.
// An empty text matches every name except with Exact, since no name is empty. SQLite's LIKE
// ignores case for ASCII letters only, while Qt does so for others too, so names and search texts
// must stay ASCII for the two to agree.
bool matches(
    const QString &name, const QString &text, CDBGlobal::Location location, Qt::CaseSensitivity cs)
{
    switch (location) {
    case CDBGlobal::Exact:
        return name.compare(text, cs) == 0;
    case CDBGlobal::StartsWith:
        return name.startsWith(text, cs);
    case CDBGlobal::EndsWith:
        return name.endsWith(text, cs);
    case CDBGlobal::Contains:
        return name.contains(text, cs);
    }
    return false;
}

// Runs one search. With a bound pattern the clause holds a ? that gets the value; with a null
// pointer the text is already part of the clause.
QSet<QString> select(const QString &clause, const QString *bound)
{
    // No blank is added after WHERE because the clauses start with one.
    const QString statement = QStringLiteral("SELECT Name FROM names WHERE") + clause;
    bool ok = false;
    CDBQuery q = bound ? CDBQuery::mkPrepared(statement, &ok) : CDBQuery::mkQuery(statement, &ok);
    if (bound)
        q.bindValue(0, *bound);
    // A failed statement gives a set with one entry that is no real name. An empty set would pass
    // for a correct answer wherever no name is expected; this one can't, and it shows the
    // statement in the message.
    QSet<QString> names;
    if (!ok || !q.execute())
        return {QStringLiteral("<failed: %1>").arg(statement)};
    while (q.next())
        names.insert(q.valueAsString(0));
    return names;
}

// Sorted because a QSet has no fixed order, which would make failure messages differ between runs.
QString describe(const QSet<QString> &names)
{
    QStringList list = names.values();
    list.sort();
    return list.join(QStringLiteral(" | "));
}

} // namespace

class TestSqlText : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBTestDatabase> m_Db;

private slots:
    void initTestCase()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE names (Name TEXT NOT NULL)"));
        for (const QString &name : kNames) {
            // The names are bound, so quotes and wildcards reach the table unchanged and the rows
            // don't depend on the escaping under test.
            CDBQuery insert = CDBQuery::mkPrepared("INSERT INTO names (Name) VALUES (?)");
            insert.bindValue(0, name);
            QVERIFY(insert.execute());
        }
    }

    void cleanupTestCase() { m_Db.reset(); }

    // A default QSqlError has the type NoError, which counts as success and must leave no log
    // entry.
    void checkSqlErrorOfNoError()
    {
        CLogCapture capture;
        QVERIFY(CDBGlobal::checkSqlError(QSqlError()));
        QVERIFY(capture.entries().isEmpty());
    }

    // The logged line is made of the type name, the error code in brackets, the database text and
    // then the driver text.
    void checkSqlError_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("line");
        QTest::newRow("connection")
            << int(QSqlError::ConnectionError)
            << "ConnectionError: [14] database is locked Unable to fetch row";
        QTest::newRow("statement") << int(QSqlError::StatementError)
                                   << "StatementError: [19] database is locked Unable to fetch row";
        QTest::newRow("transaction")
            << int(QSqlError::TransactionError)
            << "TransactionError: [5] database is locked Unable to fetch row";
        QTest::newRow("unknown") << int(QSqlError::UnknownError)
                                 << "UnknownError: [1] database is locked Unable to fetch row";
    }

    void checkSqlError()
    {
        QFETCH(int, type);
        QFETCH(QString, line);
        // Takes the code out of the expected line, so it is written in one place only: for
        // "ConnectionError: [14] database ..." the first section() leaves "14] database ..." and
        // the second leaves "14".
        const QString number = line.section('[', 1).section(']', 0, 0);
        CLogCapture capture;
        // The constructor wants the driver text first and the database text second, the reverse of
        // their order in the log line.
        QVERIFY(!CDBGlobal::checkSqlError(QSqlError(QStringLiteral("Unable to fetch row"),
            QStringLiteral("database is locked"), QSqlError::ErrorType(type), number)));
        const QList<CLogCapture::Entry> critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().text, line);
    }

    // LIKE patterns put ^ before %, _ and ^ itself. GLOB has no escape character, so *, ? and the
    // brackets are wrapped in a set of one character instead, as in [*]. Each kind leaves the
    // special characters of the other alone, and a backslash is an ordinary character in both.
    // Quotes are doubled only for text that goes into the statement, not for a bound value.
    void patterns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<CDBGlobal::Location>("location");
        QTest::addColumn<bool>("bound");
        QTest::addColumn<Qt::CaseSensitivity>("cs");
        QTest::addColumn<QString>("pattern");
        const auto like = Qt::CaseInsensitive;
        const auto glob = Qt::CaseSensitive;
        // Traced: % and _ each get a ^, which turns 50%_off into 50^%^_off, and Contains then adds
        // a plain % at both ends. The added wildcards must not be escaped, so they come last.
        QTest::newRow("like percent and underscore")
            << "50%_off" << CDBGlobal::Contains << true << like << "%50^%^_off%";
        QTest::newRow("like quote unbound")
            << "it's" << CDBGlobal::Exact << false << like << "it''s";
        QTest::newRow("like quote bound") << "it's" << CDBGlobal::Exact << true << like << "it's";
        QTest::newRow("like escape character")
            << "a^b" << CDBGlobal::StartsWith << true << like << "a^^b%";
        QTest::newRow("like keeps glob characters")
            << "a*b?c[x]" << CDBGlobal::Exact << true << like << "a*b?c[x]";
        QTest::newRow("glob star and question mark")
            << "a*b?c" << CDBGlobal::Exact << true << glob << "a[*]b[?]c";
        // The closing bracket becomes []], where the first ] inside the set is taken literally.
        // With the leading * for EndsWith, [x] gives *[[]x[]].
        QTest::newRow("glob brackets")
            << "[x]" << CDBGlobal::EndsWith << true << glob << "*[[]x[]]";
        QTest::newRow("glob keeps like characters")
            << "50%_off^" << CDBGlobal::Contains << true << glob << "*50%_off^*";
        QTest::newRow("glob quote unbound")
            << "it's" << CDBGlobal::StartsWith << false << glob << "it''s*";
        QTest::newRow("glob quote bound")
            << "it's" << CDBGlobal::StartsWith << true << glob << "it's*";
        QTest::newRow("glob backslash before star")
            << "a\\*b" << CDBGlobal::Exact << true << glob << "a\\[*]b";
        QTest::newRow("glob backslash before bracket")
            << "a\\[b\\]" << CDBGlobal::Exact << true << glob << "a\\[[]b\\[]]";
        QTest::newRow("glob backslashes") << "\\\\x" << CDBGlobal::Exact << true << glob << "\\\\x";
        const QString plain = QStringLiteral("Report 2030.txt");
        QTest::newRow("like plain exact") << plain << CDBGlobal::Exact << false << like << plain;
        QTest::newRow("like plain starts")
            << plain << CDBGlobal::StartsWith << false << like << plain + "%";
        QTest::newRow("like plain ends")
            << plain << CDBGlobal::EndsWith << true << like << "%" + plain;
        QTest::newRow("like plain contains")
            << plain << CDBGlobal::Contains << true << like << "%" + plain + "%";
        QTest::newRow("glob plain exact") << plain << CDBGlobal::Exact << true << glob << plain;
        QTest::newRow("glob plain starts")
            << plain << CDBGlobal::StartsWith << true << glob << plain + "*";
        QTest::newRow("glob plain ends")
            << plain << CDBGlobal::EndsWith << false << glob << "*" + plain;
        QTest::newRow("glob plain contains")
            << plain << CDBGlobal::Contains << false << glob << "*" + plain + "*";
        // The text holds something that looks like a QString::arg() placeholder and must come
        // through unchanged.
        QTest::newRow("contains with %1 in the text")
            << "x%1y" << CDBGlobal::Contains << true << glob << "*x%1y*";
    }

    // escapeLikePattern() chooses by case sensitivity, and the direct function for the chosen kind
    // has to give the same pattern.
    void patterns()
    {
        QFETCH(QString, text);
        QFETCH(CDBGlobal::Location, location);
        QFETCH(bool, bound);
        QFETCH(Qt::CaseSensitivity, cs);
        QFETCH(QString, pattern);
        QCOMPARE(CDBGlobal::escapeLikePattern(text, location, bound, cs), pattern);
        if (cs == Qt::CaseSensitive)
            QCOMPARE(CDBGlobal::escapeForGlob(text, location, bound), pattern);
        else
            QCOMPARE(CDBGlobal::escapeForLike(text, location, bound), pattern);
    }

    // A number that names no location still gives an escaped text, just without a wildcard at
    // either end, and each of the two calls logs one assert.
    void unknownLocationGivesTextWithoutWildcards()
    {
        const auto location = static_cast<CDBGlobal::Location>(7);
        CLogCapture capture;
        QCOMPARE(CDBGlobal::escapeForLike("a%b", location, true), QStringLiteral("a^%b"));
        QCOMPARE(CDBGlobal::escapeForGlob("a*b", location, true), QStringLiteral("a[*]b"));
        const QList<CLogCapture::Entry> asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 2);
        QVERIFY(asserts.first().text.contains("\"false\""));
    }

    // The clauses are built here, while the data table is set up, and clauses() merely compares
    // them. They start and end with a blank so that they can be joined to other SQL without adding
    // one. Only LIKE needs the ESCAPE part, because its patterns use ^ for escaping.
    void clauses_data()
    {
        QTest::addColumn<QString>("clause");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bound like negated") << CDBGlobal::makeBindedLike("Name", true,
            Qt::CaseInsensitive) << " Name NOT LIKE ? ESCAPE '^' ";
        QTest::newRow("bound like") << CDBGlobal::makeBindedLike("Name", false, Qt::CaseInsensitive)
                                    << " Name LIKE ? ESCAPE '^' ";
        QTest::newRow("bound glob")
            << CDBGlobal::makeBindedLike("Name", false, Qt::CaseSensitive) << " Name GLOB ? ";
        QTest::newRow("bound glob negated") << CDBGlobal::makeBindedLike("f.Name", true,
            Qt::CaseSensitive) << " f.Name NOT GLOB ? ";
        QTest::newRow("unbound like") << CDBGlobal::makeUnbindedLike(
            "Name", "a'b", CDBGlobal::StartsWith, false, Qt::CaseInsensitive)
                                      << " Name LIKE 'a''b%' ESCAPE '^' ";
        // The user's text may contain %1 or %2. If it were filled in before other arg() calls,
        // those would replace its placeholders as well.
        QTest::newRow("unbound glob negated, placeholders in the pattern stay")
            << CDBGlobal::makeUnbindedLike(
                   "Name", "%1 %2's", CDBGlobal::Contains, true, Qt::CaseSensitive)
            << " Name NOT GLOB '*%1 %2''s*' ";
        // Each % and the _ get a ^, and EndsWith puts a plain % in front: %1_%2 becomes %^%1^_^%2.
        QTest::newRow("unbound like negated, placeholders in the pattern stay")
            << CDBGlobal::makeUnbindedLike(
                   "Name", "%1_%2", CDBGlobal::EndsWith, true, Qt::CaseInsensitive)
            << " Name NOT LIKE '%^%1^_^%2' ESCAPE '^' ";
    }

    void clauses()
    {
        QFETCH(QString, clause);
        QFETCH(QString, expected);
        QCOMPARE(clause, expected);
    }

    // Every search, bound and written into the statement, negated or not, in
    // both pattern kinds, selects from real rows exactly the names that hold
    // the text at the location.
    void searchesMatchRealRows_data()
    {
        // The texts are chosen against the look-alikes in kNames. An unescaped _ in A_b, for
        // instance, would let LIKE find aXb next to a_b and A_B, while GLOB must find nothing for
        // Exact. The empty text leaves a pattern made of wildcards alone, or nothing at all with
        // Exact.
        QTest::addColumn<QString>("text");
        for (const char *text : {"50%_off", "%", "_", "[x]", "[", "]", "*", "?", "a*b", "a?b", "^",
                 "a^b", "it's", "'", "a\\*b", "\\", "A_b", "x", "report", "50%_OFF", ""})
            QTest::newRow(*text ? text : "empty") << QString::fromLatin1(text);
    }

    void searchesMatchRealRows()
    {
        QFETCH(QString, text);
        const QSet<QString> all(kNames.cbegin(), kNames.cend());
        for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
            for (const CDBGlobal::Location location : {CDBGlobal::Exact, CDBGlobal::StartsWith,
                     CDBGlobal::EndsWith, CDBGlobal::Contains}) {
                QSet<QString> expected;
                for (const QString &name : kNames) {
                    if (matches(name, text, location, cs))
                        expected.insert(name);
                }
                for (const bool negate : {false, true}) {
                    // The negated search must give the exact complement. That holds because Name
                    // is NOT NULL; a NULL would be selected by neither form.
                    const QSet<QString> wanted = negate ? all - expected : expected;
                    // Escaped as a bound value, so its quotes stay single. makeUnbindedLike()
                    // below gets the raw text instead and does its own escaping, so passing it
                    // this pattern would escape twice.
                    const QString pattern = CDBGlobal::escapeLikePattern(text, location, true, cs);
                    const QSet<QString> bound
                        = select(CDBGlobal::makeBindedLike("Name", negate, cs), &pattern);
                    const QSet<QString> unbound = select(
                        CDBGlobal::makeUnbindedLike("Name", text, location, negate, cs), nullptr);
                    // The loops run inside one data row, so the row name alone wouldn't tell which
                    // combination failed. The label adds operator, location and negation, and
                    // describe() adds the names that were found.
                    const QByteArray what = QStringLiteral("%1 location %2 negate %3")
                                                .arg(cs == Qt::CaseSensitive ? "GLOB" : "LIKE")
                                                .arg(location)
                                                .arg(negate)
                                                .toUtf8();
                    QVERIFY2(bound == wanted,
                        (what + " bound: " + describe(bound).toUtf8()).constData());
                    QVERIFY2(unbound == wanted,
                        (what + " unbound: " + describe(unbound).toUtf8()).constData());
                }
            }
        }
    }
};

KM_TEST_MAIN(TestSqlText)
#include "tst_sqltext.moc"
