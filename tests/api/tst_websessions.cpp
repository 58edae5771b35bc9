/*
 * Checks the store that maps cookie values to sessions: issuing, idle and absolute expiry, realms,
 * capacity, cookies kept in the database, and what reaches the log. Many tests drive a
 * CWebSessionsSingleton of their own; others run a probe inside a small HTTP server and see the
 * shared CWebSessions::instance() through Cookie and Set-Cookie headers. Time comes from a
 * CFakeClock created first in a test, so limits of hours are crossed without waiting. init gives
 * each test a new database and a registration, because stored cookies belong to one. The shared
 * instance is not replaced between tests, so tests that use it work with their own cookie or
 * compare with a count taken before.
 */
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "RegServerCom/RegServer.h"
#include "api/WebSessions.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBInbox.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiProbeServer.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Given with ordinary logins, since a session created without a User-Agent writes a log line of
// its own.
const QString kWebsessionsAgent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64)");
// An expiry date in the past makes a browser drop the cookie, so this text marks a reply that
// deletes one.
const QByteArray kWebsessionsDeleted = "expires=Thu, 01-Jan-1970 00:00:00 GMT";

// The value of the first cookie of a "Set-Cookie" text.
QByteArray websessionsValue(const QString &setCookie)
{
    // "SessionID=ab; path=/" is cut at the first semicolon to "SessionID=ab", and the next line
    // takes what follows the first equals sign, "ab". A value that itself contains an equals sign
    // stays whole.
    const QString first = setCookie.section(QLatin1Char(';'), 0, 0);
    return first.section(QLatin1Char('='), 1).toUtf8();
}

// Builds the request form, name and value only; Set-Cookie texts carry attributes that do not
// belong in a Cookie header.
QString websessionsCookie(const QByteArray &name, const QByteArray &value)
{
    return QString::fromUtf8(name + '=' + value);
}

// A stored cookie row of the current registration, or of the one `offset`
// rows after it.
unsigned int websessionsAddRow(const QByteArray &cookie, const QDateTime &created, quint32 offset = 0)
{
    const quint32 registration = CRegServer::instance()->getRegistrationID() + offset;
    CDBAPI api;
    unsigned int id = 0;
    // The table holds the SHA-256 digest, not the value, so a test has to present the original
    // text to be matched with the row.
    api.insertCookie(registration, QCryptographicHash::hash(cookie, QCryptographicHash::Sha256), created, id);
    return id;
}

// Exists in memory only. The two fields set here tell inboxes apart for sessions, and an empty
// hash stands for an inbox without a password.
CDBInbox websessionsInbox(const QByteArray &globalID, const QByteArray &passwordHash)
{
    CDBInbox inbox;
    inbox.setGlobalID(globalID);
    inbox.setPasswordHash(passwordHash);
    return inbox;
}

} // namespace

class TestWebSessions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    // Replaced for each test, so row counts start from a known state. The probe server below stays
    // for the whole class.
    QScopedPointer<CDBFixture> m_Db;
    QScopedPointer<CApiProbeServer> m_Probes;

    // Peer and User-Agent are fixed, so all these sessions count for the same peer. The result is
    // the whole Set-Cookie text; websessionsValue extracts the value.
    QString login(CWebSessions &store, const QByteArray &name = "SessionID", const QString &realm = "api")
    {
        return store.createSession(QStringLiteral("127.0.0.1"), kWebsessionsAgent, CWebSessions::SessionCookie,
                                   realm, name);
    }

    // The probe runs while the server handles the request, and what it returns becomes the reply's
    // body. Extra headers must be complete lines with their CRLF. Without a reply a default one is
    // returned, so the caller's own comparison fails.
    CRawHttpReply ask(const ApiProbeFunction &probe, const QByteArray &headers = QByteArray())
    {
        m_Probes->setProbe(probe);
        CRawHttpReply reply;
        if (!ApiHttpTestUtil::get(m_Probes->port(), "/probe", &reply, headers))
            qWarning("no reply");
        return reply;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSAES::aes_sead_openssl(0);
        // Points the saved settings at the temporary directory, so the tests do not write to the
        // settings of a real installation.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        CRegServer::instance()->setRegUserName(QStringLiteral("alice"));
        m_Probes.reset(new CApiProbeServer());
        QVERIFY(m_Probes->isListening());
    }

    void cleanupTestCase() { m_Probes.reset(); }

    void init()
    {
        // The database comes first, because the registration is stored as a row in it.
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // Cookies are stored per registration: a stored row gives the ID.
        QVERIFY(LoginTestUtil::storeCurrentRegistration(QStringLiteral("alice")) != 0);
    }

    void cleanup()
    {
        // Undoes init in reverse: the registration is dropped while its database still exists. The
        // inbox flag is set by one test only, but reset here even if that test fails halfway.
        LoginTestUtil::dropRegistration();
        m_Db.reset();
        LoginTestUtil::setInboxUser(false);
    }

    void newSessionCookie()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QString cookie = login(store);
        // 16 bytes are 128 bits, which take 22 characters of 6 bits each in URL-safe Base64
        // without padding.
        QVERIFY2(QRegularExpression(QStringLiteral("^SessionID=[A-Za-z0-9_-]{22};")).match(cookie).hasMatch(),
                 qPrintable(cookie));
        QVERIFY(cookie.contains(QLatin1String("HttpOnly")));
        QVERIFY(cookie.contains(QLatin1String("SameSite=Strict")));
        QVERIFY(cookie.contains(QLatin1String("path=/")));
        // Without an expiry the browser keeps the cookie only for its own session; the time limits
        // are enforced by the store.
        QVERIFY(!cookie.contains(QLatin1String("expires")));
        QVERIFY(websessionsValue(login(store)) != websessionsValue(cookie));
    }

    // A cookie value is 16 random bytes; the store keeps it under its
    // digest, so a value's own form names nothing but its session.
    void cookieValueIs16RandomBytes()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QByteArray value = websessionsValue(login(store));
        // 22 characters carry 132 bits; the last 4 are filler, which leaves the 16 bytes.
        QCOMPARE(QByteArray::fromBase64(value, QByteArray::Base64UrlEncoding).size(), 16);
        QVERIFY(store.contains(value));
        // One character less gives another digest, so there is no match by prefix.
        QVERIFY(!store.contains(value.left(value.size() - 1)));
        // The digest of a value, presented as a value, names nothing.
        const QByteArray digest = QCryptographicHash::hash(value, QCryptographicHash::Sha256);
        QVERIFY(store.currentSession(websessionsCookie("SessionID", "#" + digest.toHex())).isNull());
        QVERIFY(!store.currentSession(websessionsCookie("SessionID", value)).isNull());
    }

    // Ended and lapsed sessions go when the next one is stored, and by the
    // sweep; nobody may fill the store with them.
    void endedSessionsAreRemoved()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        // Loaded first, so that the counts below start from a settled store; the new database has
        // no cookie rows.
        QVERIFY(store.loadPersistentCookies());
        const QByteArray lapsed = websessionsValue(login(store));
        const QByteArray ended = websessionsValue(login(store));
        QVERIFY(!store.invalidateCurrentSession(websessionsCookie("SessionID", ended)).isEmpty());
        // Ending a session only marks it, so both are still held at this point.
        QCOMPARE(store.count(), 2);
        // One second beyond the idle limit of 900 s, so the session that was never ended
        // explicitly has lapsed too. Storing the third removes both: 2 + 1 - 2 = 1.
        clock.advance(901 * 1000);
        const QByteArray fresh = websessionsValue(login(store));
        QCOMPARE(store.count(), 1);
        QVERIFY(store.contains(fresh));
        QVERIFY(!store.contains(lapsed));
        QVERIFY(!store.contains(ended));
        clock.advance(901 * 1000);
        // The sweep returns how many it removed: here the third session, now idle for 901 s
        // itself.
        QCOMPARE(store.pruneEnded(), 1);
        QCOMPARE(store.count(), 0);
    }

    // At most 64 sessions per peer and 1,024 in all: beyond, the one idle
    // longest goes, and what it kept ends with it.
    void sessionCaps()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        QVERIFY(store.loadPersistentCookies());
        QList<QByteArray> mine;
        // One second between logins gives a clear idle order: afterwards the first is 64 s idle,
        // the second 63 s, all far below the limit of 900 s.
        for (int i = 0; i < 64; ++i) {
            mine << websessionsValue(store.createSession(QStringLiteral("uid:1000"), kWebsessionsAgent,
                                                         CWebSessions::SessionCookie, QStringLiteral("api"),
                                                         "SessionID"));
            clock.advance(1000);
        }
        // The first one was used last: the second is the one idle longest.
        QVERIFY(store.validateSession(websessionsCookie("SessionID", mine.first()), QStringLiteral("api"), true, true)
                    .first);
        // The 65th session of this peer pushes one out. Had the oldest by creation been chosen,
        // the first would be gone instead of the second.
        store.createSession(QStringLiteral("uid:1000"), kWebsessionsAgent, CWebSessions::SessionCookie,
                            QStringLiteral("api"), "SessionID");
        QCOMPARE(store.count(), 64);
        QVERIFY(store.contains(mine.at(0)));
        QVERIFY(!store.contains(mine.at(1)));
        QVERIFY(store.contains(mine.at(2)));
        // Each address is a peer of its own with one session, so only the total cap can act: 64 +
        // 1100 would be 1164, and 1024 remain.
        for (int i = 0; i < 1100; ++i)
            store.createSession(QStringLiteral("address:10.0.%1.%2").arg(i / 250).arg(i % 250), QString(),
                                CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID");
        QCOMPARE(store.count(), 1024);
    }

    // The User-Agent is kept, and logged, cut to 256 bytes.
    void userAgentIsCut()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        QVERIFY(store.loadPersistentCookies());
        CLogCapture log;
        // The letter takes one byte in UTF-8, so characters and bytes count alike. The capture has
        // to exist before this call, which writes the log line.
        const QByteArray value = websessionsValue(store.createSession(
            QStringLiteral("uid:0"), QString(50 * 1024, QLatin1Char('A')), CWebSessions::SessionCookie,
            QStringLiteral("api"), "SessionID"));
        QCOMPARE(store.value(value).m_UserAgent.toUtf8().size(), 256);
        // Both checks are needed: no run of 257 shows the cut, and a run of 256 shows that the
        // text was logged at all.
        QVERIFY(!log.contains(QString(257, QLatin1Char('A'))));
        QVERIFY(log.contains(QString(256, QLatin1Char('A'))));
    }

    // A password change ends every other "api" session, not the caller's
    // and not another realm's.
    void passwordChangeEndsOtherSessions()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        QVERIFY(store.loadPersistentCookies());
        const QString caller = websessionsCookie("SessionID", websessionsValue(login(store)));
        const QString other = websessionsCookie("SessionID", websessionsValue(login(store)));
        const QString inbox = websessionsCookie("InboxSessionID",
                                                websessionsValue(login(store, "InboxSessionID", "inbox")));
        // The caller is named by its Cookie text. Of the three sessions only "other" is in the
        // realm "api" without being the caller.
        store.invalidateRealmExcept(QStringLiteral("api"), caller);
        QVERIFY(store.validateSession(caller, QStringLiteral("api"), true, true).first);
        QVERIFY(!store.validateSession(other, QStringLiteral("api"), true, true).first);
        QVERIFY(store.validateSession(inbox, QStringLiteral("inbox"), true, true).first);
    }

    // A cookie for a refused login names no stored session.
    void unstoredCookie()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        QVERIFY(store.loadPersistentCookies());
        // A static call that touches no store, hence the count of 0 below.
        const QString cookie = CWebSessions::unstoredSessionCookie("SessionID");
        QVERIFY(cookie.startsWith(QLatin1String("SessionID=")));
        QVERIFY(cookie.contains(QLatin1String("HttpOnly")));
        QVERIFY(!store.contains(websessionsValue(cookie)));
        QCOMPARE(store.count(), 0);
    }

    // The limit is inclusive: 900 s without a request still passes, 901 s does not.
    void idleLimit_data()
    {
        QTest::addColumn<int>("idleSecs");
        QTest::addColumn<bool>("valid");
        QTest::newRow("899 s") << 899 << true;
        QTest::newRow("900 s") << 900 << true;
        QTest::newRow("901 s") << 901 << false;
    }

    void idleLimit()
    {
        QFETCH(int, idleSecs);
        QFETCH(bool, valid);
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QString cookie = QStringLiteral("SessionID=") + websessionsValue(login(store));
        // This use restarts the idle time. In the 900 s row the session is 1200 s old at the
        // second check and still valid, so the limit counts from the last use, not from the login.
        clock.advance(300 * 1000);
        QVERIFY(store.validateSession(cookie, QStringLiteral("api"), true, true).first);
        clock.advance(qint64(idleSecs) * 1000);
        const QPair<bool, QString> result = store.validateSession(cookie, QStringLiteral("api"), true, true);
        QCOMPARE(result.first, valid);
        // The second member is the Set-Cookie text that deletes the cookie; it is empty as long as
        // the session is valid.
        QCOMPARE(result.second.isEmpty(), valid);
        if (!valid) {
            QVERIFY(result.second.startsWith(QLatin1String("SessionID=;")));
            QVERIFY(result.second.contains(QLatin1String(kWebsessionsDeleted)));
            QVERIFY(result.second.contains(QLatin1String("HttpOnly")));
            QVERIFY(result.second.contains(QLatin1String("SameSite=Strict")));
        }
    }

    // Over loopback: validated every 60 s, refused at creation + 36001 s,
    // and that reply deletes the cookie.
    void absoluteLimit()
    {
        CFakeClock clock;
        // The session must be in the shared store, because that is the one a request through the
        // probe server reaches.
        const QString setCookie = login(*CWebSessions::instance());
        const QByteArray header = "Cookie: SessionID=" + websessionsValue(setCookie) + "\r\n";
        const ApiProbeFunction validate = [](CHttpResponse *r) {
            return QByteArray(r->validateSession(QStringLiteral("api"), true) ? "valid" : "refused");
        };
        // Steps of 60 s keep the session from going idle over all 36000 s. Only the full hours go
        // over HTTP, ten requests in all; the other steps ask the store directly to save time.
        for (int elapsed = 60; elapsed <= 36000; elapsed += 60) {
            clock.advance(60 * 1000);
            if (elapsed % 3600 == 0 || elapsed == 36000) {
                const CRawHttpReply reply = ask(validate, header);
                QCOMPARE(reply.body, QByteArray("valid"));
                QVERIFY(!reply.headers.contains("set-cookie"));
            } else {
                // Drops the eight characters of "Cookie: " and the CRLF, which leaves the bare
                // cookie text that the store expects.
                QVERIFY(CWebSessions::instance()->validateSession(
                    QString::fromUtf8(header.mid(8).trimmed()), QStringLiteral("api"), true, true).first);
            }
        }
        // Now 36001 s after the login but only 1 s after the last use, so nothing but the absolute
        // limit can refuse it.
        clock.advance(1000);
        CLogCapture log;
        const CRawHttpReply reply = ask(validate, header);
        QCOMPARE(reply.body, QByteArray("refused"));
        const QByteArray deleting = reply.headers.value("set-cookie");
        QVERIFY2(deleting.startsWith("SessionID=;"), deleting.constData());
        QVERIFY(deleting.contains(kWebsessionsDeleted));
        QVERIFY(log.contains(QStringLiteral("session management: absolute timeout reached")));
    }

    void persistentCookieRow()
    {
        CFakeClock clock;
        const QDateTime now = clock.now();
        // The rows are written before the store exists. It loads them when first asked for a
        // session, without an explicit call.
        websessionsAddRow("stored-cookie", now.addDays(-29));
        websessionsAddRow("other-registration", now.addDays(-29), 1);
        CWebSessionsSingleton store;
        const QString cookie = QStringLiteral("SessionID=stored-cookie");
        // Not counted as active before a request touched it.
        QVERIFY(store.currentSession(cookie).m_CookieType == CWebSessions::PersistentCookie);
        QVERIFY(!store.hasActiveSessions());
        // With false as the last argument the cookie is checked without counting as used, so the
        // session does not become active.
        QVERIFY(store.validateSession(cookie, QStringLiteral("api"), true, false).first);
        QVERIFY(!store.hasActiveSessions());
        QVERIFY(store.validateSession(cookie, QStringLiteral("api"), true, true).first);
        QVERIFY(store.hasActiveSessions());
        QVERIFY(!store.validateSession(QStringLiteral("SessionID=other-registration"), QStringLiteral("api"), true,
                                       true).first);
        // Across the month: valid while requests keep coming within 900 s.
        for (int i = 0; i < 3 * 24 * 4; ++i) {
            // 288 steps of 890 s are 256,320 s, almost three days, so the row goes from 29 to
            // nearly 32 days old. That is also far beyond the 36000 s at which a login session
            // ends: a persistent cookie is not bound by that limit.
            clock.advance(890 * 1000);
            QVERIFY(store.validateSession(cookie, QStringLiteral("api"), true, true).first);
        }
        clock.advance(901 * 1000);
        CLogCapture log;
        const QPair<bool, QString> result = store.validateSession(cookie, QStringLiteral("api"), true, true);
        QVERIFY(!result.first);
        QVERIFY(result.second.startsWith(QLatin1String("SessionID=;")));
        QVERIFY(log.contains(QStringLiteral("session management: persistent cookie no longer valid")));
        // Ending it deletes the row.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_cookie")), 1);
    }

    void rowFoundByDigestOnly()
    {
        CFakeClock clock;
        websessionsAddRow("presented", clock.now().addDays(-1));
        CWebSessionsSingleton store;
        const QByteArray digest = QCryptographicHash::hash("presented", QCryptographicHash::Sha256);
        QVERIFY(store.currentSession(QStringLiteral("SessionID=presented")).m_Stored);
        // A presented value is hashed before the lookup, so a digest read from the table is hashed
        // once more and matches nothing, however it is written.
        QVERIFY(store.currentSession(websessionsCookie("SessionID", digest.toHex())).isNull());
        QVERIFY(store.currentSession(websessionsCookie("SessionID", "#" + digest.toHex())).isNull());
        QVERIFY(store.currentSession(websessionsCookie("SessionID", digest.toBase64())).isNull());
    }

    void oldRowsDeletedAndRetriedAfterFailure()
    {
        CFakeClock clock;
        // One second older than a month, so it is due for removal; the other row is well within
        // the month.
        websessionsAddRow("old", clock.now().addMonths(-1).addSecs(-1));
        websessionsAddRow("young", clock.now().addDays(-3));
        // The trigger makes each delete on the table fail, which stands in for a database error
        // during the removal of old rows.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER websessions_keep BEFORE DELETE ON tbl_cookie "
                                       "BEGIN SELECT RAISE(ABORT, 'kept'); END")));
        CWebSessionsSingleton store;
        {
            CLogCapture log;
            QVERIFY(!store.loadPersistentCookies());
            // The failed removal fails the load as a whole, so even the young row is not accepted
            // until the old ones can be deleted.
            QVERIFY(store.currentSession(QStringLiteral("SessionID=young")).isNull());
            QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 2);
            QVERIFY(log.contains(QStringLiteral("failed to remove invald cookies")));
        }
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_cookie")), 2);
        QVERIFY(execSql(QStringLiteral("DROP TRIGGER websessions_keep")));
        // The same store tries again at the next lookup once deleting works; no restart or
        // explicit reload is needed.
        QVERIFY(!store.currentSession(QStringLiteral("SessionID=young")).isNull());
        QVERIFY(store.currentSession(QStringLiteral("SessionID=old")).isNull());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_cookie")), 1);
    }

    void realms()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QString api = QStringLiteral("SessionID=") + websessionsValue(login(store));
        // A wrong realm refuses the request but does not end the session, as the next line shows.
        QVERIFY(!store.validateSession(api, QStringLiteral("none"), true, true).first);
        QVERIFY(store.validateSession(api, QStringLiteral("api"), true, true).first);
        // The realm of an inbox is its global ID followed by its password hash, here
        // "GLOBAL-Ahash-a". Another inbox with the same hash or a changed password gives another
        // text, so the session no longer fits.
        const QString inboxA = QString::fromLatin1("GLOBAL-A") + QString::fromLatin1("hash-a");
        const QString inbox = QStringLiteral("InboxSessionID=")
                              + websessionsValue(login(store, "InboxSessionID", inboxA));
        QVERIFY(store.validateSession(inbox, inboxA, true, true).first);
        QVERIFY(!store.validateSession(inbox, QStringLiteral("GLOBAL-Bhash-a"), true, true).first);
        QVERIFY(!store.validateSession(inbox, QStringLiteral("GLOBAL-Ahash-changed"), true, true).first);
    }

    void realmOfAStoredSessionNeverChanges()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QByteArray value = websessionsValue(login(store));
        // A local copy: changing it does not reach the store until insert is called.
        CWebSessions::CWebSession changed = store.value(value);
        changed.m_RealmHash = CWebSessions::realmHash(QStringLiteral("none"));
        CLogCapture log;
        // Inserting under an existing value may update a session but not move it to another realm.
        // The attempt is logged and the stored realm stays.
        store.insert(value, changed);
        QVERIFY(log.contains(QStringLiteral("Session update would have changed the resourceId!")));
        QCOMPARE(store.value(value).m_RealmHash, CWebSessions::realmHash(QStringLiteral("api")));
    }

    void twoSessionsKeepTheNewer()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        const QByteArray older = websessionsValue(login(store, "InboxSessionID", QStringLiteral("inbox")));
        // Sets the two logins apart in time, so that "newer" has a clear meaning.
        clock.advance(10 * 1000);
        const QByteArray newer = websessionsValue(login(store));
        CLogCapture log;
        // The newer one stands first in the header and under another name, so it wins by its time
        // and not by being read last.
        const CWebSessions::CWebSession found
            = store.currentSession(QString::fromUtf8("SessionID=" + newer + "; InboxSessionID=" + older));
        QCOMPARE(found.m_CookieValue, newer);
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(log.contains(QStringLiteral("More than one matching session, invalidating all but the most recent one")));
        // The lookup itself removed the older session; a logout, by contrast, leaves it in the
        // store, marked as ended.
        QVERIFY(!store.contains(older));
        QVERIFY(!store.validateSession(websessionsCookie("InboxSessionID", older), QStringLiteral("inbox"), true, true)
                     .first);
        QVERIFY(store.validateSession(websessionsCookie("SessionID", newer), QStringLiteral("api"), true, true).first);
    }

    void restartKnowsNoLoginSession()
    {
        CFakeClock clock;
        QString cookie;
        {
            // The inner scope destroys this store. Login sessions live in its memory only, so a
            // second store on the same database does not know them, unlike persistent cookies.
            CWebSessionsSingleton before;
            cookie = QStringLiteral("SessionID=") + websessionsValue(login(before));
            QVERIFY(before.validateSession(cookie, QStringLiteral("api"), true, true).first);
        }
        CWebSessionsSingleton after;
        QVERIFY(!after.validateSession(cookie, QStringLiteral("api"), true, true).first);
    }

    void logoutTwice()
    {
        CFakeClock clock;
        const QByteArray value = websessionsValue(login(*CWebSessions::instance()));
        const QByteArray header = "Cookie: SessionID=" + value + "\r\n";
        const ApiProbeFunction logout = [](CHttpResponse *r) {
            return QByteArray(r->invalidateCurrentSession() ? "ended" : "none");
        };
        // The second round meets a session that has already ended. It is still found and answered
        // with a deleting cookie, so repeating a logout gives the same reply.
        for (int i = 0; i < 2; ++i) {
            const CRawHttpReply reply = ask(logout, header);
            QCOMPARE(reply.body, QByteArray("ended"));
            QVERIFY(reply.headers.value("set-cookie").startsWith("SessionID=;"));
            QVERIFY(reply.headers.value("set-cookie").contains(kWebsessionsDeleted));
        }
        QVERIFY(CWebSessions::instance()->contains(value));
        QVERIFY(CWebSessions::instance()->value(value).m_Invalid);
        QVERIFY(!CWebSessions::instance()->validateSession(websessionsCookie("SessionID", value),
                                                           QStringLiteral("api"), false, true).first);
        // Without a cookie there is nothing to end, and so no cookie to delete.
        const CRawHttpReply none = ask(logout);
        QCOMPARE(none.body, QByteArray("none"));
        QVERIFY(!none.headers.contains("set-cookie"));
    }

    void sessionValues()
    {
        CFakeClock clock;
        // Created and written in the same request: found through the
        // reply's "set-cookie".
        const CRawHttpReply created = ask([](CHttpResponse *r) {
            r->createSession(QStringLiteral("api"), QByteArrayLiteral("SessionID"));
            r->setSessionValue(CWebSessions::InboxCommentCounter, 5);
            return QByteArray::number(r->getSessionValue(CWebSessions::InboxCommentCounter).toInt());
        });
        QCOMPARE(created.body, QByteArray("5"));
        const QByteArray value = websessionsValue(QString::fromUtf8(created.headers.value("set-cookie")));
        // The counter comes back in a later request through the cookie alone. A key that was never
        // set gives an invalid QVariant, hence "nozip".
        const CRawHttpReply later = ask(
            [](CHttpResponse *r) {
                return QByteArray::number(r->getSessionValue(CWebSessions::InboxCommentCounter).toInt()) + ' '
                       + QByteArray(r->getSessionValue(CWebSessions::ZipProgress).isValid() ? "zip" : "nozip");
            },
            "Cookie: SessionID=" + value + "\r\n");
        QCOMPARE(later.body, QByteArray("5 nozip"));
        // Without a session nothing is stored.
        CLogCapture log;
        const CRawHttpReply without = ask([](CHttpResponse *r) {
            // The failed assertion is captured in the log rather than stopping the program, and
            // the value stays unset.
            r->setSessionValue(CWebSessions::AccessProtectionSettings, true);
            return QByteArray(r->getSessionValue(CWebSessions::AccessProtectionSettings).isValid() ? "set" : "unset");
        });
        QCOMPARE(without.body, QByteArray("unset"));
        QVERIFY(log.assertConditions().contains(QStringLiteral("!session.isNull()")));
    }

    void inboxSessions()
    {
        CFakeClock clock;
        // Only the second inbox has a password hash, so only the first can be entered without a
        // login.
        const CDBInbox open = websessionsInbox("INBOX-OPEN", QByteArray());
        const CDBInbox closed = websessionsInbox("INBOX-CLOSED", "pw-hash");
        // Captures a copy of the inbox, so the probe does not depend on the local variable when a
        // request runs it.
        const ApiProbeFunction visitOpen = [open](CHttpResponse *r) {
            return QByteArray(r->validateInboxSession(open) ? "in" : "out");
        };
        {
            // Not an inbox user: refused, and no cookie.
            CLogCapture log;
            const CRawHttpReply reply = ask([closed](CHttpResponse *r) {
                r->createInboxSession(closed);
                return QByteArray("x");
            });
            QVERIFY(!reply.headers.contains("set-cookie"));
            QVERIFY(log.contains(QStringLiteral("Attempted to create inbox session for non-inbox user")));
            // Even the inbox without a password is closed while the user is not an inbox user.
            QCOMPARE(ask(visitOpen).body, QByteArray("out"));
        }
        QVERIFY(LoginTestUtil::setInboxUser(true));
        // A bare visit of the open inbox stores nothing; the session comes
        // with the first thing it has to keep.
        const int held = CWebSessions::instance()->count();
        const CRawHttpReply bare = ask(visitOpen);
        QCOMPARE(bare.body, QByteArray("in"));
        QVERIFY(!bare.headers.contains("set-cookie"));
        QCOMPARE(CWebSessions::instance()->count(), held);
        const CRawHttpReply visitor = ask([open](CHttpResponse *r) {
            // The validation must come first: it admits the visitor, and the value set next then
            // has a session to go to. Without one, setSessionValue would store nothing.
            if (!r->validateInboxSession(open))
                return QByteArray("out");
            r->setSessionValue(CWebSessions::InboxComments, QVariantMap {{QStringLiteral("a"), 1}});
            return QByteArray("in");
        });
        QCOMPARE(visitor.body, QByteArray("in"));
        const QByteArray setCookie = visitor.headers.value("set-cookie");
        QVERIFY2(setCookie.startsWith("InboxSessionID="), setCookie.constData());
        QVERIFY(CWebSessions::instance()->contains(websessionsValue(QString::fromUtf8(setCookie))));
        // The password inbox wants its own session.
        const QByteArray header = "Cookie: InboxSessionID=" + websessionsValue(QString::fromUtf8(setCookie)) + "\r\n";
        // The cookie is valid but belongs to the realm of the open inbox, so it does not open the
        // other one.
        const CRawHttpReply other = ask(
            [closed](CHttpResponse *r) { return QByteArray(r->validateInboxSession(closed) ? "in" : "out"); }, header);
        QCOMPARE(other.body, QByteArray("out"));
        // A visitor who brings the cookie keeps the session; no second one is issued.
        const CRawHttpReply again = ask(visitOpen, header);
        QCOMPARE(again.body, QByteArray("in"));
        QVERIFY(!again.headers.contains("set-cookie"));
    }

    void activeSessions()
    {
        CFakeClock clock;
        CWebSessionsSingleton store;
        QVERIFY(!store.hasActiveSessions());
        const QString cookie = QStringLiteral("SessionID=") + websessionsValue(login(store));
        clock.advance(100 * 1000);
        QVERIFY(store.validateSession(cookie, QStringLiteral("api"), true, true).first);
        QVERIFY(store.hasActiveSessions());
        clock.advance(901 * 1000);
        // The idle limit is applied when asking: the session lapsed without any sweep or request
        // in between.
        QVERIFY(!store.hasActiveSessions());
    }

    void cookieStringParsing()
    {
        // Semicolon and comma both separate. The entry without a name is dropped, the later
        // SessionID replaces the earlier, and quotes are stripped, so five entries leave three
        // cookies.
        const QMap<QByteArray, QByteArray> cookies
            = CWebSessions::parseCookieString("a=1; SessionID=x; =skip; SessionID=y, InboxSessionID=\"q\"");
        QCOMPARE(cookies.value("SessionID"), QByteArray("y"));
        QCOMPARE(cookies.value("InboxSessionID"), QByteArray("q"));
        QCOMPARE(cookies.value("a"), QByteArray("1"));
        QVERIFY(!cookies.contains(QByteArray()));
        QCOMPARE(cookies.size(), 3);
    }

    // The whole life of a few sessions under one capture: no line holds a
    // cookie value.
    void logHoldsNoCookieValue()
    {
        CFakeClock clock;
        // At 40 days this row is past the month and is removed on loading, while the next one is
        // loaded. Both paths can log, so both values are looked for below.
        websessionsAddRow("stored-secret-cookie", clock.now().addDays(-40));
        websessionsAddRow("stored-live-cookie", clock.now().addDays(-2));
        CLogCapture log;
        CWebSessionsSingleton store;
        // The two logins are appended to the stored cookie, so each check below covers both kinds
        // of session. The second login has no peer and no User-Agent, which brings out the log
        // line for that case.
        QList<QByteArray> values {"stored-live-cookie"};
        values << websessionsValue(login(store)) << websessionsValue(
            store.createSession(QString(), QString(), CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID"));
        for (const QByteArray &value : qAsConst(values))
            store.validateSession(websessionsCookie("SessionID", value), QStringLiteral("api"), true, true);
        // 40000 s is beyond the idle limit and the absolute limit, so the second round goes
        // through the refusals and their log lines.
        clock.advance(40000 * 1000LL);
        for (const QByteArray &value : qAsConst(values)) {
            store.validateSession(websessionsCookie("SessionID", value), QStringLiteral("api"), true, true);
            store.invalidateCurrentSession(websessionsCookie("SessionID", value));
        }
        // These two show that sessions were in fact logged; otherwise the search for values below
        // would succeed on an empty log.
        QVERIFY(log.contains(QStringLiteral("creating session without user-agent")));
        QVERIFY(log.contains(QStringLiteral("CWebSession(")));
        for (const CLogCapture::Entry &entry : log.entries()) {
            for (const QByteArray &value : qAsConst(values))
                QVERIFY2(!entry.text.contains(QString::fromUtf8(value)), qPrintable(entry.text));
            QVERIFY(!entry.text.contains(QLatin1String("stored-secret-cookie")));
        }
    }
};

KM_TEST_MAIN(TestWebSessions)
#include "tst_websessions.moc"
