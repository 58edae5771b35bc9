#include <QtTest>

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "transfer/KM2Session.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A finished reply as the engine hands it over: status and headers only.
class Km2sessionReply : public QNetworkReply
{
public:
    Km2sessionReply(int status, const QByteArray &session, const QByteArray &nextCode)
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        if (!session.isNull())
            setRawHeader("P1Session", session);
        if (!nextCode.isNull())
            setRawHeader("P1NextCode", nextCode);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }

    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

CTransferUrl km2sessionUrl(const char *text)
{
    CTransferUrl url;
    url.setEncodedUrl(QByteArray(text));
    return url;
}

// The key code worked out independently: the bytes as the server mixes them,
// then MD5 in capitals.
QByteArray km2sessionExpectedCode(const QByteArray &mixed)
{
    return QCryptographicHash::hash(mixed, QCryptographicHash::Md5).toHex().toUpper();
}

} // namespace

class TestKM2Session : public QObject
{
    Q_OBJECT

private slots:
    void keyCode_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("nextCode");
        QTest::addColumn<QByteArray>("mixed");

        QTest::newRow("equal bytes give 1")
            << QByteArray("a5c3") << QByteArray("a50f") << QByteArray::fromHex("01cc");
        // 0x0b ^ 0x01 = 0x0a; the rest passes unchanged, a zero byte becomes 1.
        QTest::newRow("shorter next code")
            << QByteArray("0a0b0c00") << QByteArray("0a01") << QByteArray::fromHex("010a0c01");
        QTest::newRow("no next code yet") << QByteArray("00ff") << QByteArray() << QByteArray::fromHex("01ff");
        QTest::newRow("longer next code") << QByteArray("10") << QByteArray("01ffff") << QByteArray::fromHex("11");
        QTest::newRow("upper-case key") << QByteArray("FF") << QByteArray("0f") << QByteArray::fromHex("f0");
    }

    void keyCode()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, nextCode);
        QFETCH(QByteArray, mixed);
        CTransferUrl url = km2sessionUrl("km2://SPACE1@127.0.0.1:8080/space/last.log");
        url.setPassword(QString::fromLatin1(password));
        CKM2Session session(url);
        Km2sessionReply reply(200, "S1", nextCode.isEmpty() ? QByteArray() : nextCode);
        session.process(&reply, QStringLiteral("GET"));
        QCOMPARE(session.getNextCode(), QByteArray::fromHex(nextCode));

        const QByteArray code = session.generateKeyCode();
        QCOMPARE(code, km2sessionExpectedCode(mixed));
        QCOMPARE(code.size(), 32);

        CLogCapture log;
        QNetworkRequest request;
        session.process(request);
        QCOMPARE(request.rawHeader("P1Session"), QByteArray("S1"));
        QCOMPARE(request.rawHeader("P1KeyCode"), code);
        QVERIFY(log.texts().isEmpty());
    }

    void failedPostEndsTheSession()
    {
        CKM2Session session(km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/last.log"));
        Km2sessionReply login(200, "S1", "0102");
        session.process(&login, QStringLiteral("post"));
        QCOMPARE(session.getSessionID(), QByteArray("S1"));
        QVERIFY(!session.isGone());
        const QByteArray liveCode = session.generateKeyCode();

        CLogCapture log;
        Km2sessionReply refused(403, QByteArray(), "0304");
        session.process(&refused, QStringLiteral("POST"));
        QVERIFY(log.contains(QStringLiteral("unexpected nextcode")));
        QVERIFY(session.getSessionID().isEmpty());
        QVERIFY(session.getNextCode().isEmpty());
        QVERIFY(session.isGone());

        log.clear();
        QNetworkRequest next;
        session.process(next);
        QVERIFY(next.rawHeader("P1Session").isEmpty());
        QCOMPARE(next.rawHeader("P1KeyCode").size(), 32);
        QVERIFY(log.contains(QStringLiteral("no session")));
        // Neither the key nor a key code reaches the log.
        for (const QString &text : log.texts()) {
            QVERIFY2(!text.contains(QLatin1String("0a0b")), qPrintable(text));
            QVERIFY2(!text.contains(QString::fromLatin1(liveCode)), qPrintable(text));
            QVERIFY2(!text.contains(QString::fromLatin1(next.rawHeader("P1KeyCode"))), qPrintable(text));
        }
    }

    // A folder's first request has no session ID yet: that is how a session
    // starts, not a failure. One without an ID after a failed request ended
    // the folder's session is; the session that replaces it says so until a
    // reply brings a new ID.
    void requestWithoutSession_data()
    {
        QTest::addColumn<bool>("failedBefore");
        QTest::addColumn<bool>("logged");
        QTest::newRow("first request of the folder") << false << false;
        QTest::newRow("after a failed POST") << true << true;
    }

    void requestWithoutSession()
    {
        QFETCH(bool, failedBefore);
        QFETCH(bool, logged);
        const CTransferUrl url = km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/last.log");
        CKM2SessionManager manager;
        if (failedBefore) {
            Km2sessionReply login(200, "S1", "0102");
            manager.get(url).process(&login, QStringLiteral("POST"));
            Km2sessionReply refused(500, QByteArray(), QByteArray());
            manager.get(url).process(&refused, QStringLiteral("POST"));
        }
        CLogCapture log;
        QNetworkRequest request;
        manager.get(url).process(request);
        QVERIFY(request.rawHeader("P1Session").isEmpty());
        QCOMPARE(log.contains(QStringLiteral("no session")), logged);
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), logged ? 1 : 0);

        // A reply with a new ID: the next request is quiet again.
        Km2sessionReply fresh(200, "S2", "0506");
        manager.get(url).process(&fresh, QStringLiteral("POST"));
        log.clear();
        QNetworkRequest next;
        manager.get(url).process(next);
        QCOMPARE(next.rawHeader("P1Session"), QByteArray("S2"));
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void failedPutWithoutNextCodeIsQuiet()
    {
        CKM2Session session(km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/last.log"));
        Km2sessionReply login(200, "S1", "0102");
        session.process(&login, QStringLiteral("POST"));
        CLogCapture log;
        Km2sessionReply failed(500, QByteArray(), QByteArray());
        session.process(&failed, QStringLiteral("PUT"));
        QVERIFY(session.getSessionID().isEmpty());
        QVERIFY(!log.contains(QStringLiteral("unexpected nextcode")));
    }

    void failedGetKeepsTheSession()
    {
        CKM2Session session(km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/last.log"));
        Km2sessionReply login(200, "S1", "0102");
        session.process(&login, QStringLiteral("POST"));
        Km2sessionReply missing(404, "S2", "0506");
        session.process(&missing, QStringLiteral("get"));
        // The identifier is taken only once; the new next code counts.
        QCOMPARE(session.getSessionID(), QByteArray("S1"));
        QCOMPARE(session.getNextCode(), QByteArray::fromHex("0506"));
        QVERIFY(!session.isGone());
    }

    void staleSessionIsReplaced()
    {
        CFakeClock clock;
        const CTransferUrl url = km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/last.log");
        CKM2SessionManager manager;
        {
            CKM2Session &session = manager.get(url);
            Km2sessionReply login(200, "S1", "0102");
            session.process(&login, QStringLiteral("POST"));
        }
        clock.advance(19 * 1000);
        QCOMPARE(manager.get(url).getSessionID(), QByteArray("S1"));
        QVERIFY(!manager.const_get(url).isGone());

        clock.advance(2 * 1000);
        // 21 s since the next code arrived: the server no longer takes it.
        QVERIFY(manager.const_get(url).isGone());
        QCOMPARE(manager.const_get(url).getSessionID(), QByteArray("S1"));
        CKM2Session &fresh = manager.get(url);
        QVERIFY(fresh.getSessionID().isEmpty());
        QVERIFY(fresh.getNextCode().isEmpty());
    }

    void sessionWithoutNextCodeDoesNotAge()
    {
        CFakeClock clock;
        CKM2Session session(km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/"));
        Km2sessionReply login(200, "S1", QByteArray());
        session.process(&login, QStringLiteral("POST"));
        clock.advance(3600 * 1000);
        QVERIFY(!session.isGone());
        session.invalidate();
        QVERIFY(session.isGone());
    }

    void sessionsFollowTheFolder_data()
    {
        QTest::addColumn<QByteArray>("other");
        QTest::addColumn<bool>("shared");

        QTest::newRow("another file in the folder")
            << QByteArray("km2://SPACE1:0a0b@127.0.0.1:8080/space/protolog/2?SeekPos=5&hv-id=x") << true;
        QTest::newRow("the folder itself") << QByteArray("km2://SPACE1:0a0b@127.0.0.1:8080/space/protolog/") << true;
        QTest::newRow("another password") << QByteArray("km2://SPACE1:0a0c@127.0.0.1:8080/space/protolog/2") << false;
        QTest::newRow("another folder") << QByteArray("km2://SPACE1:0a0b@127.0.0.1:8080/space/snapshot/2") << false;
        QTest::newRow("another port") << QByteArray("km2://SPACE1:0a0b@127.0.0.1:8081/space/protolog/2") << false;
        QTest::newRow("another scheme") << QByteArray("km2s://SPACE1:0a0b@127.0.0.1:8080/space/protolog/2") << false;
    }

    void sessionsFollowTheFolder()
    {
        QFETCH(QByteArray, other);
        QFETCH(bool, shared);
        const CTransferUrl first = km2sessionUrl("km2://SPACE1:0a0b@127.0.0.1:8080/space/protolog/1?P1RID=2");
        CKM2SessionManager manager;
        {
            Km2sessionReply login(200, "S1", "0102");
            manager.get(first).process(&login, QStringLiteral("POST"));
        }
        const CTransferUrl second = km2sessionUrl(other.constData());
        QCOMPARE(manager.const_get(second).getSessionID().isEmpty(), !shared);
        QCOMPARE(manager.get(second).getSessionID().isEmpty(), !shared);
        // The first folder's session is still there.
        QCOMPARE(manager.get(first).getSessionID(), QByteArray("S1"));
    }
};

KM_TEST_MAIN(TestKM2Session)
#include "tst_km2session.moc"
