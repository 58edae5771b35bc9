/*
 * Checks how login cookies are kept in tbl_cookie: as a digest with a registration ID and a
 * creation time, never twice for one digest, and removed once older than a calendar month. Each
 * test works through CDBAPI on a new fixture database and reads the result back with getCookies()
 * or a direct query. The expiry test replaces the current time with a fake clock, so its limits
 * are exact to the millisecond.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// What the session store keeps of a cookie: its raw SHA-256 digest.
QByteArray cookieTestDigest(const QByteArray &cookie)
{
    // hash() returns the 32 raw bytes, not the 64 characters of a hex text.
    return QCryptographicHash::hash(cookie, QCryptographicHash::Sha256);
}

// Taking the query by value lets a call such as api.getCookies(4) be passed in directly. The IDs
// keep the order of the query, so comparisons check the order too.
QList<unsigned int> cookieTestIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

} // namespace

class TestCookie : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    // A new database per test row keeps row counts and IDs independent of earlier tests.
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void insertStoresDigestAndHandsBackID()
    {
        CDBAPI api;
        const QByteArray digest = cookieTestDigest("session-cookie-1");
        QCOMPARE(digest.size(), 32);
        const QDateTime created(QDate(2030, 1, 5), QTime(8, 0), Qt::UTC);
        // The start value 99 shows that insertCookie() really writes the ID; a variable left
        // untouched would fail the check below.
        unsigned int id = 99;
        QVERIFY(api.insertCookie(4, digest, created, id));
        QVERIFY(id != 0 && id != 99);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT ID FROM tbl_cookie")).toUInt(), id);
        CDBQuery query = api.getCookies(4);
        QVERIFY(query.next());
        QCOMPARE(query.value(QStringLiteral("Key")).toByteArray(), digest);
        // The time is stored as milliseconds since the epoch in a floating-point column value: 5
        // January 2030, 08:00 UTC is 1893830400000, which a double holds exactly.
        QCOMPARE(query.value(QStringLiteral("CreateTime")).toDouble(),
            double(created.toMSecsSinceEpoch()));
        QCOMPARE(query.value(QStringLiteral("RegistrationID")).toUInt(), 4u);
        QVERIFY(!query.next());
        // The digest is all that is stored: the cookie's own text appears nowhere.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_cookie"),
                     QStringLiteral("instr(CAST(Key AS BLOB), CAST('session-cookie-1' AS BLOB)) > 0")),
            0);
    }

    void duplicateDigestInsertsNothing()
    {
        CDBAPI api;
        const QByteArray digest = cookieTestDigest("c");
        unsigned int id = 0;
        QVERIFY(api.insertCookie(4, digest, QDateTime::currentDateTimeUtc(), id));
        QVERIFY(id != 0);
        // For a known digest the ID is set to 0, so 77 must not survive. The test looks at the ID
        // and the row count, not at the return value of the second call.
        unsigned int second = 77;
        api.insertCookie(4, digest, QDateTime::currentDateTimeUtc(), second);
        QCOMPARE(second, 0u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_cookie")), 1);
    }

    void cookiesOfOneRegistrationAndRemoval()
    {
        CDBAPI api;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        unsigned int a = 0, b = 0, c = 0;
        QVERIFY(api.insertCookie(4, cookieTestDigest("a"), now, a));
        QVERIFY(api.insertCookie(5, cookieTestDigest("b"), now, b));
        QVERIFY(api.insertCookie(4, cookieTestDigest("c"), now, c));
        // Registration 5 was inserted between the two cookies of registration 4 and must not show
        // up here.
        QCOMPARE(cookieTestIDs(api.getCookies(4)), (QList<unsigned int>{a, c}));
        // Removal goes by the row ID from insertCookie(), not by digest or registration; the other
        // cookie of registration 4 stays.
        QVERIFY(api.removeCookie(a));
        QCOMPARE(cookieTestIDs(api.getCookies(4)), QList<unsigned int>{c});
        QCOMPARE(cookieTestIDs(api.getCookies(5)), QList<unsigned int>{b});
    }

    // The limit is a calendar month, not a fixed number of days: it is 30 days back from 15 May
    // but 31 days back from 31 March. The January row crosses a year and carries milliseconds,
    // which must be kept.
    void invalidCookiesAreOlderThanOneMonth_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("monthAgo");
        QTest::newRow("mid-month") << QDateTime(QDate(2030, 5, 15), QTime(10, 0), Qt::UTC)
                                   << QDateTime(QDate(2030, 4, 15), QTime(10, 0), Qt::UTC);
        // A calendar month back from 31 March is the last day of February.
        QTest::newRow("31 March") << QDateTime(QDate(2030, 3, 31), QTime(12, 30), Qt::UTC)
                                  << QDateTime(QDate(2030, 2, 28), QTime(12, 30), Qt::UTC);
        QTest::newRow("leap year") << QDateTime(QDate(2032, 3, 31), QTime(0, 0), Qt::UTC)
                                   << QDateTime(QDate(2032, 2, 29), QTime(0, 0), Qt::UTC);
        QTest::newRow("January") << QDateTime(QDate(2030, 1, 10), QTime(1, 2, 3, 4), Qt::UTC)
                                 << QDateTime(QDate(2029, 12, 10), QTime(1, 2, 3, 4), Qt::UTC);
    }

    void invalidCookiesAreOlderThanOneMonth()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, monthAgo);
        // The clock must be set before removeInvalidCookies() reads the time and stay alive until
        // that call is done.
        CFakeClock clock(now.toMSecsSinceEpoch());
        CDBAPI api;
        unsigned int exact = 0, earlier = 0, recent = 0;
        QVERIFY(api.insertCookie(4, cookieTestDigest("exact"), monthAgo, exact));
        // One millisecond decides. In the mid-month row the cookie of 15 April 10:00:00.000 stays
        // and the one of 09:59:59.999 goes.
        QVERIFY(api.insertCookie(4, cookieTestDigest("earlier"), monthAgo.addMSecs(-1), earlier));
        QVERIFY(api.insertCookie(4, cookieTestDigest("recent"), now.addDays(-1), recent));
        QVERIFY(api.removeInvalidCookies());
        QCOMPARE(cookieTestIDs(api.getCookies(4)), (QList<unsigned int>{exact, recent}));
    }
};

KM_TEST_MAIN(TestCookie)
#include "tst_cookie.moc"
