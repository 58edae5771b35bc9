/*
 * Exercises the inbox functions of the HTTP API and checks both the reply and the database row
 * behind it. Tests typically store a row with storeInbox(), send a request and read the row back.
 * Requests go out in three ways: post() with the agent's session, visitor() without it, and
 * postAndApply(), which also works through the event queue while the request is pending. init()
 * builds Space, session, clock and folder for each test and cleanup() removes them, so the order
 * of the tests does not matter.
 */
#include <limits>
#include <memory>

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/LoginThrottle.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/HashMd5.h"
#include "db/DBInbox.h"
#include "events/Event.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {

// 2031-03-10 12:00 UTC
constexpr qint64 kInboxFunctionsNow = 1930996800000LL;

// Folds code and message into one text, such as "44 Unknown inbox ID", and gives an empty one for
// success. Comparing with an empty string thus tests for success and prints the actual error when
// it fails.
QString inboxFunctionsErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

// "InboxSessionID=<value>" of the reply's cookies; empty when none was set.
QByteArray inboxFunctionsSessionCookie(const CApiTestReply &reply)
{
    // Several Set-Cookie headers arrive as one value with line feeds between them, so they are
    // split before the cookie is looked for.
    const QList<QByteArray> lines = reply.headers.value("set-cookie").split('\n');
    for (const QByteArray &line : lines) {
        // Keeps the part before the first semicolon and drops attributes such as the path. What
        // remains can be sent back unchanged as a Cookie header, which visitor() does.
        const QByteArray pair = line.trimmed().split(';').value(0).trimmed();
        // A cookie with the right name but no value does not count as a session.
        if (pair.startsWith("InboxSessionID=") && pair.size() > int(qstrlen("InboxSessionID=")))
            return pair;
    }
    return QByteArray();
}

} // namespace

// The folder-inbox functions over loopback with a real "api" session, on a
// Space of a real database. The changing functions wait for their
// processed events: the test hands the queued events to the Space's
// synchronizer, which applies them as in the agent. The public functions
// run on an agent whose user is the inbox user.
class TestInboxFunctions : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    // The agent's home for the whole run, deleted together with this object.
    QTemporaryDir m_Home;
    // Made anew in init() for each test, because its session belongs to the login done there.
    std::unique_ptr<CApiTestClient> m_Client;
    // The folder "/box", which is also the path that storeInbox() writes; the two have to stay in
    // step for an inbox to lie on this folder.
    quint32 m_FolderID = 0;
    // Counts on through the whole run and is not reset between tests, so a global ID is not used
    // twice.
    int m_Serial = 0;

    CSettings *settings() const { return CKernel::sSettings(); }

    // Blocks until the reply without touching the event queue. It suits requests that are refused
    // before an event is queued; a change that succeeds would wait for an event that nobody
    // applies here.
    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    // A public function without the "api" session, with the inbox cookie
    // when one is given.
    CApiTestReply visitor(const QString &function, const QVariantMap &parameters,
        const QByteArray &inboxCookie = QByteArray()) const
    {
        const QByteArray body = QtJson::serialize(parameters);
        QByteArray headers = "Content-Type: application/json\r\n";
        if (!inboxCookie.isEmpty())
            headers += "Cookie: " + inboxCookie + "\r\n";
        // The session is held back for this one request only. Without switching it on again, later
        // calls through m_Client would go out as a visitor's.
        m_Client->setSendSession(false);
        const CApiTestReply reply = m_Client->request("POST", "/api/" + function.toUtf8(), headers, body);
        m_Client->setSendSession(true);
        return reply;
    }

    // Posts the function and, until its reply is there, hands every event
    // it queued to the synchronizer.
    CApiTestReply postAndApply(const QString &function, const QVariantMap &parameters)
    {
        // A raw connection lets sending and reading be separate steps, so events can be processed
        // between them. A blocking call through m_Client would leave no chance for that.
        CRawHttpClient connection;
        if (!connection.connectTcp(CApiTestClient::port()))
            return CApiTestReply();
        const QByteArray body = QtJson::serialize(parameters);
        // The raw client adds nothing of its own, so the session cookie and the exact body length
        // have to be written here.
        connection.send("POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
            + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        // Bounds the loop for a request that never answers; readReply() then deals with whatever
        // has arrived.
        const QDeadlineTimer deadline(CRawHttpClient::kWaitMs);
        // Each round waits only briefly for the first reply byte and then goes back to the queue,
        // since the reply may depend on an event that is queued later.
        while (!connection.waitForReceived(1, 20) && !deadline.hasExpired()) {
            // Drains the queue completely; an event of type ET_EndOfStream is its sign for being
            // empty. The result of process() is handed to complete(), so that the waiting function
            // learns how its event ended.
            for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream;
                 ev = queue->getNext())
                queue->complete(ev, m_Synchronizer->process(ev));
        }
        return CApiTestClient::readReply(&connection);
    }

    // An inbox row on the test folder as an applied event leaves it.
    CDBInbox storeInbox(const QString &password = QString(), const QDateTime &expiry = QDateTime(),
        bool deleted = false)
    {
        CDBInbox inbox;
        // The first inbox of a run is named "inbox-1930996800000-1", the next one ends in "-2".
        inbox.setGlobalID("inbox-" + QByteArray::number(kInboxFunctionsNow) + '-' + QByteArray::number(++m_Serial));
        inbox.setSpaceID(spaceID());
        // Inbox paths end in a slash, although the folder itself is created as "/box".
        inbox.setPath(QStringLiteral("/box/"));
        inbox.setDescription(QStringLiteral("Uploads"));
        // The limits 7, 1000 and 5000 differ from each other so that a mix-up of fields is
        // noticed. Several tests expect exactly these values, and the description "Uploads", after
        // a refused change.
        inbox.setMaxFileCount(7);
        inbox.setMaxFileCountInterval(CDateTimeHelper::Month);
        inbox.setMaxFileSize(1000);
        inbox.setMaxSize(5000);
        // One day (86400000 ms) before the test's present.
        inbox.setCreateTime(QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow - 86400000LL, Qt::UTC));
        inbox.setCreatorID(m_Me.deviceIDs.value(0));
        // A null or empty password leaves the hash unset, which makes an inbox that anyone may
        // enter.
        if (!password.isEmpty())
            inbox.setPasswordHash(CHashMd5::hash(password.toUtf8()));
        if (expiry.isValid())
            inbox.setExpiryTime(expiry);
        // Besides the flag, a deleted row carries who deleted it and when, here one hour before
        // the test's present.
        if (deleted) {
            inbox.setFlag(CDBInboxFlag::Deleted, true);
            inbox.setDeleterID(m_Me.deviceIDs.value(0));
            inbox.setDeleteTime(QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow - 3600000LL, Qt::UTC));
        }
        // A failed commit yields a default-constructed inbox, which the callers catch with
        // isValid(true).
        if (!inbox.commitDB(CDBInbox::CommitAuto))
            return CDBInbox();
        return inbox;
    }

    // Visitors name an inbox by its global ID, whereas the members' functions take the numeric row
    // ID.
    static QVariantMap loginParameters(const CDBInbox &inbox, const QString &password)
    {
        return {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"password", password}};
    }

    // The inbox is already stored, so the request does not depend on a real Space ID.
    // infoBeforeTheInboxArrived() covers the case where it does.
    static QVariantMap infoParameters(const CDBInbox &inbox)
    {
        return {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"spaceId", QStringLiteral("unused")}};
    }

    // Taken before and after a refused call to show that no row was added.
    static int inboxRows() { return CDBFixture::count(QStringLiteral("tbl_inbox"), QString()); }

private slots:
    // The agent is started once; what differs from test to test is built in init().
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        // Starts the clock at the constant from which the expiry times in this file are counted.
        // The Space's name comes back in the inbox view under "space".
        setUpSynchronizer(kInboxFunctionsNow, QStringLiteral("Inboxes"), WithPeer);
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        // The public functions answer only on an agent whose user is the inbox user;
        // publicFunctionsOnlyForTheInboxUser() takes this role away again.
        QVERIFY(LoginTestUtil::setInboxUser(true));
        QVERIFY(settings()->setSetting(CSetting::INBOX_URL, QStringLiteral("https://inbox.example.invalid")));
        // Created after the login, since the client needs its session right away, as the next line
        // checks.
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // Empties the item cache, so nothing kept from an earlier test can answer for this one's
        // rows.
        CGuiItemCache::instance()->squeeze(0);
        CDontShowAgainAlerts::instance()->clear();
        // The router's own slow-down of guesses stays out of the way here.
        CLoginThrottle::instance()->resetForTesting();
        // With both delays at zero, the repeated wrong passwords in these tests are not slowed
        // down outside the inbox's own counting.
        CLoginThrottle::instance()->setDelaysForTesting(0, 0);
        m_FolderID = m_Tree->folder(QStringLiteral("/box"));
        QVERIFY(m_FolderID != 0);
    }

    void cleanup()
    {
        // Removing a setting is harmless for tests that never set it, so this runs after every
        // test alike.
        settings()->removeSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS);
        settings()->removeSetting(CSetting::INBOX_URL);
        LoginTestUtil::setInboxUser(false);
        CDontShowAgainAlerts::instance()->clear();
        CLoginThrottle::instance()->resetForTesting();
        // Gives back the delays that init() had set to zero.
        CLoginThrottle::instance()->setDelaysForTesting(1000, 30 * 1000);
        m_Client.reset();
        tearDownSynchronizer();
        // Queued calls are delivered first because they may schedule deletions, which the next
        // line then carries out. No event loop runs here that would do either.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CGuiItemCache::instance()->squeeze(0);
        // Every request that waited for events must have released its waiter by now; a higher
        // count means one was left behind.
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    // ---- createInbox ----------------------------------------------------------------

    void createInboxInterval_data()
    {
        // Intervals are given by the bare enumerator name in its exact case: "Week" is accepted,
        // "week" and "CDateTimeHelper::Week" are not. An empty text is an error too and does not
        // fall back to a default.
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("error");
        QTest::newRow("week") << "week" << "21 Unknown interval: 'week'";
        QTest::newRow("empty") << "" << "21 Unknown interval: ''";
        QTest::newRow("scoped") << "CDateTimeHelper::Week" << "21 Unknown interval: 'CDateTimeHelper::Week'";
        QTest::newRow("Week") << "Week" << "";
        QTest::newRow("HalfYear") << "HalfYear" << "";
    }

    void createInboxInterval()
    {
        QFETCH(QString, interval);
        QFETCH(QString, error);
        // The other parameters are valid in each row, so the interval alone decides the outcome.
        const CApiTestReply reply = postAndApply(QStringLiteral("createInbox"),
            {{"folderId", m_FolderID}, {"maxFileCountInterval", interval}, {"description", "Drop here"},
                {"maxFileCount", 3}, {"password", "pw"}});
        QCOMPARE(inboxFunctionsErrorOf(reply), error);
        // The refusal has to come before anything is stored.
        if (!error.isEmpty()) {
            QCOMPARE(inboxRows(), 0);
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value("result"), QVariant(true));
        const QVariantMap view = reply.map().value("inbox").toMap();
        QCOMPARE(view.value("maxFileCountInterval").toString(), interval);
        QCOMPARE(view.value("maxFileCount").toInt(), 3);
        QCOMPARE(view.value("description").toString(), QStringLiteral("Drop here"));
        // The view shows the path of the folder that was given by its ID, with the closing slash.
        QCOMPARE(view.value("path").toString(), QStringLiteral("/box/"));
        QCOMPARE(view.value("hasPassword"), QVariant(true));
        QCOMPARE(view.value("space").toString(), QStringLiteral("Inboxes"));
        // The view's "id" is the numeric row ID, so it leads straight to the stored row.
        const CDBInbox stored = CDBInbox::getEntryByID(view.value("id").toUInt());
        QVERIFY(stored.isValid(true));
        // The password is stored hashed, never as sent.
        QCOMPARE(stored.getPasswordHash(), CHashMd5::hash(QByteArray("pw")));
    }

    void createInboxFeatureQuestion()
    {
        QVERIFY(settings()->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, true));
        // Sent with postAndApply() although it is to be refused: had an event been queued, it
        // would be applied and show up as a row in the count below.
        const CApiTestReply reply = postAndApply(QStringLiteral("createInbox"), {{"folderId", m_FolderID}});
        QCOMPARE(reply.error(), 70);
        QCOMPARE(inboxRows(), 0);
    }

    void createInboxUnknownFolder()
    {
        // The test tree is small, so an ID 1000 above the folder's belongs to no folder.
        const CApiTestReply reply = post(QStringLiteral("createInbox"), {{"folderId", m_FolderID + 1000}});
        QCOMPARE(reply.error(), 43);
        QCOMPARE(inboxRows(), 0);
    }

    // The inbox check's reasons, for creating and for changing.
    void inboxCheck_data()
    {
        // The number selects which condition inboxCheck() breaks: 0 the configured address, 1 the
        // Space's transfers, 2 the member's rights.
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("no inbox url") << 0 << "3 Inbox user/url not configured, contact your system administrator";
        QTest::newRow("transfers off") << 1 << "3 Invalid Space status";
        QTest::newRow("read-only member") << 2 << "3 Insufficient rights";
    }

    // Breaks one condition and then expects the same error from creating, changing and deleting,
    // with the stored inbox left as it was.
    void inboxCheck()
    {
        QFETCH(int, fault);
        QFETCH(QString, error);
        const CDBInbox inbox = storeInbox();
        QVERIFY(inbox.isValid(true));
        // Folder and inbox of the normal Space; the read-only case replaces both with those of a
        // second Space.
        quint32 folder = m_FolderID;
        quint32 inboxID = inbox.getID();
        if (fault == 0) {
            settings()->removeSetting(CSetting::INBOX_URL);
        } else if (fault == 1) {
            m_Space->setTransferEnabled(false);
        } else {
            // The inbox user holds the inbox rights in every Space: the
            // member here is somebody else.
            QVERIFY(settings()->setSetting(CSetting::INBOX_USER, QStringLiteral("inbox")));
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Read only");
            options.localRights = 0x001;
            // The member must neither own this Space nor be the inbox user, as either could bring
            // more rights than the row intends.
            options.localOwner = false;
            const QSharedPointer<CSpace> other = m_Fixture->addSpace(options);
            QVERIFY(other);
            other->setEnabled(true);
            CSpaceTreeBuilder tree(m_Fixture->db(), other->getSpaceID(), other->getSpaceRoot());
            folder = tree.folder(QStringLiteral("/box"));
            QVERIFY(folder != 0);
            // The copy is committed as a row of its own: the ID is cleared so the original is not
            // overwritten, and it gets another global ID and the second Space.
            CDBInbox foreign = inbox;
            foreign.setID(0);
            foreign.setGlobalID("inbox-read-only");
            foreign.setSpaceID(other->getSpaceID());
            QVERIFY(foreign.commitDB(CDBInbox::CommitAuto));
            inboxID = foreign.getID();
        }
        // Counted after the setup, because the read-only case has just added a row.
        const int rows = inboxRows();
        QCOMPARE(inboxFunctionsErrorOf(post(QStringLiteral("createInbox"), {{"folderId", folder}})), error);
        QCOMPARE(inboxFunctionsErrorOf(post(QStringLiteral("updateInbox"), {{"id", inboxID}, {"description", "x"}})),
            error);
        QCOMPARE(inboxFunctionsErrorOf(post(QStringLiteral("deleteInbox"), {{"id", inboxID}})), error);
        QCOMPARE(inboxRows(), rows);
        // Shows that the refused update did not write its description "x".
        QCOMPARE(CDBInbox::getEntryByID(inboxID).getDescription(), QStringLiteral("Uploads"));
    }

    // ---- updateInbox, deleteInbox, getInbox ---------------------------------------

    void unknownInbox_data()
    {
        // The changing functions report an unknown ID with code 44, getInbox with code 3 and other
        // words.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("error");
        QTest::newRow("updateInbox") << "updateInbox" << "44 Unknown inbox ID";
        QTest::newRow("deleteInbox") << "deleteInbox" << "44 Unknown inbox ID";
        QTest::newRow("getInbox") << "getInbox" << "3 Inbox not found";
    }

    void unknownInbox()
    {
        QFETCH(QString, function);
        QFETCH(QString, error);
        // No inbox is stored in this test, so any number would do as an unknown ID.
        QCOMPARE(inboxFunctionsErrorOf(post(function, {{"id", 4711}})), error);
    }

    // Fields left out of an update must keep their values. The inbox has a password here, so its
    // loss would be noticed as well.
    void updateOnlyTheDescription()
    {
        const CDBInbox inbox = storeInbox(QStringLiteral("secret"));
        QVERIFY(inbox.isValid(true));
        const CApiTestReply reply
            = postAndApply(QStringLiteral("updateInbox"), {{"id", inbox.getID()}, {"description", "New text"}});
        QCOMPARE(inboxFunctionsErrorOf(reply), QString());
        // An update answers with the result only, unlike createInbox, which also returns the view
        // of the inbox.
        QCOMPARE(reply.map(), QVariantMap({{"result", true}}));
        const CDBInbox after = CDBInbox::getEntryByID(inbox.getID());
        QCOMPARE(after.getDescription(), QStringLiteral("New text"));
        QCOMPARE(after.getMaxFileCount(), 7u);
        QCOMPARE(after.getMaxFileCountInterval(), CDateTimeHelper::Month);
        QCOMPARE(after.getMaxFileSize(), qint64(1000));
        QCOMPARE(after.getMaxSize(), qint64(5000));
        QCOMPARE(after.getPasswordHash(), inbox.getPasswordHash());
        QCOMPARE(after.getExpiryTime(), inbox.getExpiryTime());
    }

    void deleteAnInbox()
    {
        const CDBInbox inbox = storeInbox();
        QVERIFY(inbox.isValid(true));
        const CApiTestReply reply = postAndApply(QStringLiteral("deleteInbox"), {{"id", inbox.getID()}});
        QCOMPARE(inboxFunctionsErrorOf(reply), QString());
        QCOMPARE(reply.map(), QVariantMap({{"result", true}}));
        // Deleting marks the row and keeps it, so it can still be read by its ID.
        QVERIFY(CDBInbox::getEntryByID(inbox.getID()).isDeleted());
        // The deleted inbox refuses visitors.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "x"))),
            QStringLiteral("3 Inbox has been deleted"));
    }

    // A date or number that cannot be read is refused before any event:
    // it would otherwise take the inbox's end away or set a limit of 0.
    void unreadableLimitRefused_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("value");
        // Both functions get the same rows, since they have to apply the same rules to these
        // parameters.
        for (const char *function : {"createInbox", "updateInbox"}) {
            QTest::addRow("%s, expiryTime not a date", function) << function << "expiryTime" << QVariant("not a date");
            // Has the shape of a date, but there is no month 13 and no day 40.
            QTest::addRow("%s, expiryTime a day without month", function)
                << function << "expiryTime" << QVariant("2031-13-40");
            QTest::addRow("%s, maxFileCount text", function) << function << "maxFileCount" << QVariant("many");
            QTest::addRow("%s, maxFileSize text", function) << function << "maxFileSize" << QVariant("big");
            // The limits are whole numbers; a fraction is refused, not rounded.
            QTest::addRow("%s, maxSize fraction text", function) << function << "maxSize" << QVariant("1.5");
            // Beyond what the field holds: read, it would be 0, no limit.
            const QList<QPair<const char *, QVariant>> beyond {
                {"maxFileCount", QVariant(qint64(4294967296LL))},
                {"maxFileSize", QVariant(quint64(9223372036854775808ULL))},
                {"maxSize", QVariant(quint64(9223372036854775808ULL))}};
            // Each limit is tried with a huge floating-point number, with 2^64 - 1 and with the
            // first value past its range. That is 2^32 for maxFileCount and 2^63 for the two
            // sizes, which is why they are written as unsigned numbers.
            for (const auto &field : beyond) {
                QTest::addRow("%s, %s 1e20", function, field.first) << function << field.first << QVariant(1e20);
                // Read as a signed number, 2^64 - 1 would turn into -1, which is accepted as "no
                // limit" elsewhere, so it must not wrap around.
                QTest::addRow("%s, %s 2^64 - 1", function, field.first)
                    << function << field.first << QVariant(quint64(18446744073709551615ULL));
                QTest::addRow("%s, %s one beyond its largest", function, field.first)
                    << function << field.first << field.second;
            }
            QTest::addRow("%s, maxSize -1e20", function) << function << "maxSize" << QVariant(-1e20);
            QTest::addRow("%s, maxFileCount 2^64 - 1 as text", function)
                << function << "maxFileCount" << QVariant("18446744073709551615");
        }
    }

    void unreadableLimitRefused()
    {
        QFETCH(QString, function);
        QFETCH(QString, name);
        QFETCH(QVariant, value);
        // An expiry 30 days ahead, so that a request which removed or changed it would be noticed
        // below.
        const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow + 30 * 86400000LL, Qt::UTC);
        const CDBInbox inbox = storeInbox(QString(), expiry);
        QVERIFY(inbox.isValid(true));
        const int rows = inboxRows();
        // The description is valid and sent together with the bad value, which shows that the
        // request is refused as a whole and not carried out in part.
        QVariantMap parameters {{"description", "Changed"}, {name, value}};
        if (function == QLatin1String("createInbox"))
            parameters.insert(QStringLiteral("folderId"), m_FolderID);
        else
            parameters.insert(QStringLiteral("id"), inbox.getID());
        // The events are worked through here too, so that a change queued by mistake would reach
        // the row and fail the checks below.
        const CApiTestReply reply = postAndApply(function, parameters);
        // The message names the parameter and repeats the value, for example "21 Invalid
        // Parameter: 'maxFileCount' = many".
        QCOMPARE(inboxFunctionsErrorOf(reply),
            QStringLiteral("21 Invalid Parameter: '%1' = %2").arg(name, value.toString()));
        QCOMPARE(reply.status, 400);
        // Nothing changed, nothing was made.
        QCOMPARE(inboxRows(), rows);
        const CDBInbox after = CDBInbox::getEntryByID(inbox.getID());
        QCOMPARE(after.getExpiryTime().toMSecsSinceEpoch(), expiry.toMSecsSinceEpoch());
        QCOMPARE(after.getDescription(), QStringLiteral("Uploads"));
        QCOMPARE(after.getMaxFileCount(), 7u);
        QCOMPARE(after.getMaxFileSize(), qint64(1000));
        QCOMPARE(after.getMaxSize(), qint64(5000));
        QVERIFY(!after.isDeleted());
    }

    // A limit the field holds is taken as given, its largest value too;
    // null is not given (the limit stays, a new inbox has the default); an
    // empty text is no limit (0), and so is -1, the inbox view's sign for
    // one.
    void limitWithinItsField_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<qint64>("stored");
        // One limit together with the results the rows expect for it, so that adding a limit takes
        // one entry in the list below.
        struct Field
        {
            const char *name;
            // The largest value the field can hold: 2^32 - 1 for the count, 2^63 - 1 for the
            // sizes.
            qint64 largest;
            // What storeInbox() writes, and so what an update with null has to leave in place.
            qint64 before;
            // What a new inbox gets when the limit is null: for the count its largest value, for
            // the sizes -1.
            qint64 fresh;
            // What is stored when -1 is sent: 0 for the count, which is unsigned, and -1 itself
            // for the sizes.
            qint64 minusOne;
        };
        const qint64 int64Max = std::numeric_limits<qint64>::max();
        const QList<Field> fields {{"maxFileCount", 4294967295LL, 7, 4294967295LL, 0},
            {"maxFileSize", int64Max, 1000, -1, -1}, {"maxSize", int64Max, 5000, -1, -1}};
        for (const char *function : {"createInbox", "updateInbox"}) {
            const bool create = qstrcmp(function, "createInbox") == 0;
            for (const Field &field : fields) {
                QTest::addRow("%s, %s at its largest", function, field.name)
                    << function << field.name << QVariant(field.largest) << field.largest;
                // Null counts as not given, so the expected value depends on the function:
                // maxFileCount becomes 4294967295 in a new inbox but stays 7 in an update.
                QTest::addRow("%s, %s null", function, field.name)
                    << function << field.name << QVariant() << (create ? field.fresh : field.before);
                // An empty text differs from null: it is a value of its own and stores 0 for each
                // of the limits.
                QTest::addRow("%s, %s empty text", function, field.name)
                    << function << field.name << QVariant(QString()) << qint64(0);
                QTest::addRow("%s, %s -1", function, field.name)
                    << function << field.name << QVariant(-1) << field.minusOne;
            }
        }
    }

    void limitWithinItsField()
    {
        QFETCH(QString, function);
        QFETCH(QString, name);
        QFETCH(QVariant, value);
        QFETCH(qint64, stored);
        const CDBInbox inbox = storeInbox();
        QVERIFY(inbox.isValid(true));
        QVariantMap parameters {{"description", "Changed"}, {name, value}};
        // The two functions differ only in what they point at, a folder for creating and an
        // existing inbox for updating.
        if (function == QLatin1String("createInbox"))
            parameters.insert(QStringLiteral("folderId"), m_FolderID);
        else
            parameters.insert(QStringLiteral("id"), inbox.getID());
        const CApiTestReply reply = postAndApply(function, parameters);
        QCOMPARE(inboxFunctionsErrorOf(reply), QString());
        // A created inbox is found through the ID in the reply; an update's reply has none, so the
        // ID of the stored row is used.
        const quint32 id = function == QLatin1String("createInbox")
            ? reply.map().value(QStringLiteral("inbox")).toMap().value(QStringLiteral("id")).toUInt()
            : inbox.getID();
        const CDBInbox after = CDBInbox::getEntryByID(id);
        QCOMPARE(after.getDescription(), QStringLiteral("Changed"));
        // The unsigned count is widened to 64 bits, so that 4294967295 stays positive in the
        // comparison.
        const qint64 limit = name == QLatin1String("maxFileCount") ? qint64(after.getMaxFileCount())
            : name == QLatin1String("maxFileSize")                 ? after.getMaxFileSize()
                                                                   : after.getMaxSize();
        QCOMPARE(limit, stored);
    }

    // An empty expiry keeps its meaning: the inbox no longer ends.
    void emptyExpiryEndsNothing()
    {
        // The inbox would end in one day, so an expiry that is no longer valid afterwards must
        // have been removed by the update.
        const CDBInbox inbox
            = storeInbox(QString(), QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow + 86400000LL, Qt::UTC));
        QVERIFY(inbox.isValid(true));
        const CApiTestReply reply = postAndApply(QStringLiteral("updateInbox"), {{"id", inbox.getID()}, {"expiryTime", ""}});
        QCOMPARE(inboxFunctionsErrorOf(reply), QString());
        QCOMPARE(reply.map(), QVariantMap({{"result", true}}));
        QVERIFY(!CDBInbox::getEntryByID(inbox.getID()).getExpiryTime().isValid());
    }

    // A new inbox on a folder replaces the one it had; the replaced one
    // reads as deleted to the members as it does to its visitors, and
    // takes no changes.
    void secondInboxReplacesTheFirst()
    {
        // storeInbox() places this one on "/box", the same folder that createInbox is given next.
        const CDBInbox first = storeInbox();
        QVERIFY(first.isValid(true));
        const CApiTestReply created
            = postAndApply(QStringLiteral("createInbox"), {{"folderId", m_FolderID}, {"description", "Second"}});
        QCOMPARE(inboxFunctionsErrorOf(created), QString());
        const quint32 secondID = created.map().value("inbox").toMap().value("id").toUInt();
        // The second inbox is a new row; the first is marked deleted instead of being overwritten.
        QVERIFY(secondID != 0 && secondID != first.getID());
        QVERIFY(CDBInbox::getEntryByID(first.getID()).isDeleted());

        const QString deleted = QStringLiteral("Inbox has been deleted");
        // The member asks by row ID, the visitor below by global ID, and both get the same answer.
        QCOMPARE(inboxFunctionsErrorOf(m_Client->get(QStringLiteral("getInbox"), "id=" + QByteArray::number(first.getID()))),
            QStringLiteral("3 ") + deleted);
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("getInboxInfo"), infoParameters(first))),
            QStringLiteral("3 ") + deleted);
        // The code is 44, as for an unknown ID, but the text says that the inbox was deleted.
        QCOMPARE(inboxFunctionsErrorOf(
                     postAndApply(QStringLiteral("updateInbox"), {{"id", first.getID()}, {"description", "Back"}})),
            QStringLiteral("44 ") + deleted);
        QCOMPARE(inboxFunctionsErrorOf(postAndApply(QStringLiteral("deleteInbox"), {{"id", first.getID()}})),
            QStringLiteral("44 ") + deleted);
        // Neither refused call may leave a trace: the description is still the stored one, not
        // "Back".
        const CDBInbox after = CDBInbox::getEntryByID(first.getID());
        QCOMPARE(after.getDescription(), QStringLiteral("Uploads"));
        QVERIFY(after.isDeleted());

        // The new one is the folder's inbox.
        const CApiTestReply second = m_Client->get(QStringLiteral("getInbox"), "id=" + QByteArray::number(secondID));
        QCOMPARE(inboxFunctionsErrorOf(second), QString());
        QCOMPARE(second.map().value("description").toString(), QStringLiteral("Second"));
        QVERIFY(!CDBInbox::getEntryByID(secondID).isDeleted());
    }

    // getInbox answers the members' keys; getInboxInfo never does.
    void viewKeys()
    {
        const CDBInbox inbox = storeInbox();
        QVERIFY(inbox.isValid(true));
        const CApiTestReply full = m_Client->get(QStringLiteral("getInbox"), "id=" + QByteArray::number(inbox.getID()));
        QCOMPARE(inboxFunctionsErrorOf(full), QString());
        const QVariantMap view = full.map();
        // These keys are the ones the public view below must lack; a key added for members only
        // belongs in both lists.
        QCOMPARE(view.value("id").toUInt(), inbox.getID());
        QCOMPARE(view.value("path").toString(), QStringLiteral("/box/"));
        QCOMPARE(view.value("hasPassword"), QVariant(false));
        QCOMPARE(view.value("space").toString(), QStringLiteral("Inboxes"));
        QCOMPARE(view.value("description").toString(), QStringLiteral("Uploads"));

        const CApiTestReply info = visitor(QStringLiteral("getInboxInfo"), infoParameters(inbox));
        QCOMPARE(inboxFunctionsErrorOf(info), QString());
        const QVariantMap publicView = info.map();
        // The key is passed as the message, so a failure names the one that should not be there.
        for (const char *key : {"id", "path", "hasPassword", "space"})
            QVERIFY2(!publicView.contains(QLatin1String(key)), key);
        QCOMPARE(publicView.value("status").toString(), QStringLiteral("ok"));
        // The list is present even when nothing was uploaded, so a visitor's page finds an empty
        // list and not a missing key.
        QCOMPARE(publicView.value("uploadedFiles"), QVariant(QVariantList()));
        QCOMPARE(publicView.value("description").toString(), QStringLiteral("Uploads"));
        QCOMPARE(publicView.value("maxFileCount").toInt(), 7);
    }

    // ---- loginToInbox ---------------------------------------------------------------

    void login_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<qint64>("expiresInMs"); // 0: no expiry
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("error");
        QTest::newRow("no password, any given") << "" << qint64(0) << false << "whatever" << "";
        QTest::newRow("right password") << "secret" << qint64(0) << false << "secret" << "";
        // Differs from the stored password only in the case of its first letter, so passwords are
        // compared exactly.
        QTest::newRow("wrong password") << "secret" << qint64(0) << false << "Secret" << "51 Wrong password";
        // What a visitor sends is hashed before the comparison, so the hex text of the stored hash
        // is just another wrong password.
        QTest::newRow("the hash itself") << "secret" << qint64(0) << false
                                         << QString::fromLatin1(CHashMd5::hash(QByteArray("secret")).toHex())
                                         << "51 Wrong password";
        // One minute before and, in the next row, one minute after the end, measured from the
        // clock that init() sets.
        QTest::newRow("not yet expired") << "" << qint64(60000) << false << "" << "";
        QTest::newRow("expired") << "" << qint64(-60000) << false << "" << "3 Inbox expired";
        // Even the right password gets the notice of the deletion and no session.
        QTest::newRow("deleted") << "secret" << qint64(0) << true << "secret" << "3 Inbox has been deleted";
    }

    void login()
    {
        QFETCH(QString, stored);
        QFETCH(qint64, expiresInMs);
        QFETCH(bool, deleted);
        QFETCH(QString, given);
        QFETCH(QString, error);
        // Zero stands for an inbox without an end; other values are offsets in milliseconds from
        // the test's present.
        const QDateTime expiry = expiresInMs == 0
            ? QDateTime()
            : QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow + expiresInMs, Qt::UTC);
        const CDBInbox inbox = storeInbox(stored, expiry, deleted);
        QVERIFY(inbox.isValid(true));
        const CApiTestReply reply = visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, given));
        QCOMPARE(inboxFunctionsErrorOf(reply), error);
        // A session only for a login that succeeded.
        QCOMPARE(inboxFunctionsSessionCookie(reply).isEmpty(), !error.isEmpty());
        if (error.isEmpty())
            QCOMPARE(reply.map(), QVariantMap({{"result", true}}));
    }

    void loginToAnUnknownInbox()
    {
        const CApiTestReply reply
            = visitor(QStringLiteral("loginToInbox"), {{"id", "no-such-inbox"}, {"password", "x"}});
        // An unknown global ID is reported as such, not as a wrong password.
        QCOMPARE(inboxFunctionsErrorOf(reply), QStringLiteral("21 Unknown inbox"));
        QVERIFY(inboxFunctionsSessionCookie(reply).isEmpty());
    }

    // After five wrong passwords within ten minutes even the right one is
    // refused, until the window has passed.
    void wrongPasswordsAreThrottled()
    {
        const CDBInbox inbox = storeInbox(QStringLiteral("secret"));
        QVERIFY(inbox.isValid(true));
        // The guesses fall at seconds 0 to 4. Each is answered as an ordinary wrong password, the
        // fifth included.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "guess"))),
                QStringLiteral("51 Wrong password"));
            m_Clock->advance(1000);
        }
        // At second 5 the right password gets the same answer as a wrong one, so the reply does
        // not tell that guessing has been stopped.
        const CApiTestReply blocked = visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "secret"));
        QCOMPARE(inboxFunctionsErrorOf(blocked), QStringLiteral("51 Wrong password"));
        QVERIFY(inboxFunctionsSessionCookie(blocked).isEmpty());
        // Another inbox is not affected.
        const CDBInbox other = storeInbox(QStringLiteral("secret"));
        // Comes from the same address as the guesses, so they are counted for the inbox and not
        // for the visitor.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("loginToInbox"), loginParameters(other, "secret"))),
            QString());

        // Moves from second 5 to second 605. The last wrong password, at second 4, is then more
        // than ten minutes old.
        m_Clock->advance(10 * 60 * 1000);
        const CApiTestReply later = visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "secret"));
        QCOMPARE(inboxFunctionsErrorOf(later), QString());
        QVERIFY(!inboxFunctionsSessionCookie(later).isEmpty());
    }

    // ---- getInboxInfo ---------------------------------------------------------------

    void infoBeforeTheInboxArrived()
    {
        // An inbox that is not there yet gets one of three answers, tried in turn: its Space is
        // unknown, the Space still has incoming events to work through, or nothing is pending and
        // the inbox does not exist.
        const QVariantMap unknownSpace {{"id", "inbox-later"}, {"spaceId", "no-such-space"}};
        QCOMPARE(visitor(QStringLiteral("getInboxInfo"), unknownSpace).map(),
            QVariantMap({{"status", "waitingForSpace"}}));

        const QVariantMap knownSpace {
            {"id", "inbox-later"}, {"spaceId", QString::fromLatin1(m_Space->getGlobalSpaceID())}};
        // A pending incoming event could still bring the inbox, so the visitor is told to wait
        // instead of getting an error.
        QVERIFY(m_Fixture->db().addEventIn(spaceID(), 1, QByteArray("pending")) != 0);
        QCOMPARE(visitor(QStringLiteral("getInboxInfo"), knownSpace).map(), QVariantMap({{"status", "synchronizing"}}));

        // With the queue emptied nothing can bring the inbox any more, and the same request now
        // fails for good.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_eventin")));
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("getInboxInfo"), knownSpace)),
            QStringLiteral("3 Inbox not found"));
    }

    void infoNeedsTheSessionOfAnInboxWithPassword()
    {
        const CDBInbox inbox = storeInbox(QStringLiteral("secret"));
        QVERIFY(inbox.isValid(true));
        // The password is asked for through a missing session: the error comes before any detail
        // of the inbox is shown.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("getInboxInfo"), infoParameters(inbox))),
            QStringLiteral("50 Missing session"));
        const QByteArray cookie
            = inboxFunctionsSessionCookie(visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "secret")));
        QVERIFY(!cookie.isEmpty());
        const CApiTestReply info = visitor(QStringLiteral("getInboxInfo"), infoParameters(inbox), cookie);
        QCOMPARE(inboxFunctionsErrorOf(info), QString());
        QCOMPARE(info.map().value("status").toString(), QStringLiteral("ok"));
        // The session of one inbox does not open another.
        const CDBInbox other = storeInbox(QStringLiteral("secret"));
        // Both inboxes have the same password, so only the binding of the session to its inbox can
        // cause the refusal.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("getInboxInfo"), infoParameters(other), cookie)),
            QStringLiteral("50 Missing session"));
    }

    void infoOfAClosedInbox_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("error");
        QTest::newRow("deleted") << true << "3 Inbox has been deleted";
        QTest::newRow("expired") << false << "3 Inbox expired";
    }

    void infoOfAClosedInbox()
    {
        QFETCH(bool, deleted);
        QFETCH(QString, error);
        // The expired case ends just one millisecond before the present. The deleted one has no
        // expiry at all, so each row has a single reason to be refused.
        const CDBInbox inbox = storeInbox(QString(),
            deleted ? QDateTime() : QDateTime::fromMSecsSinceEpoch(kInboxFunctionsNow - 1, Qt::UTC), deleted);
        QVERIFY(inbox.isValid(true));
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("getInboxInfo"), infoParameters(inbox))), error);
    }

    // ---- setInboxComment ------------------------------------------------------------

    void commentsAreNumbered()
    {
        const CDBInbox inbox = storeInbox(QStringLiteral("secret"));
        const QVariantMap first {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"comment", "one"}};
        // An inbox with a password takes comments only within a session, like the request for its
        // information.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("setInboxComment"), first)),
            QStringLiteral("50 Missing session"));
        const QByteArray cookie
            = inboxFunctionsSessionCookie(visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "secret")));
        QVERIFY(!cookie.isEmpty());
        // The reply is a bare number, not a map: the running number of the comment, counted from
        // 1.
        for (int n = 1; n <= 3; ++n) {
            const QVariantMap parameters {
                {"id", QString::fromLatin1(inbox.getGlobalID())}, {"comment", QStringLiteral("comment %1").arg(n)}};
            QCOMPARE(visitor(QStringLiteral("setInboxComment"), parameters, cookie).json, QVariant(n));
        }
        const QVariantMap empty {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"comment", ""}};
        // An empty comment is answered with -1 and uses up no number, so the next one is the
        // fourth.
        QCOMPARE(visitor(QStringLiteral("setInboxComment"), empty, cookie).json, QVariant(-1));
        const QVariantMap fourth {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"comment", "four"}};
        QCOMPARE(visitor(QStringLiteral("setInboxComment"), fourth, cookie).json, QVariant(4));
    }

    void commentLimits()
    {
        const CDBInbox inbox = storeInbox();
        const QString id = QString::fromLatin1(inbox.getGlobalID());
        // The inbox has no password, but the login still returns a session, which the comments
        // below are sent with.
        const QByteArray cookie
            = inboxFunctionsSessionCookie(visitor(QStringLiteral("loginToInbox"), loginParameters(inbox, "")));
        QVERIFY(!cookie.isEmpty());
        const QString invalid = QStringLiteral("21 Invalid Parameter: 'comment'");
        // One character over the limit: 10001 are refused, while the following request with 10000
        // is accepted.
        QCOMPARE(inboxFunctionsErrorOf(visitor(QStringLiteral("setInboxComment"),
                     {{"id", id}, {"comment", QString(10001, QLatin1Char('c'))}}, cookie)),
            invalid);
        // The refused comment took no number.
        QCOMPARE(visitor(QStringLiteral("setInboxComment"), {{"id", id}, {"comment", QString(10000, QLatin1Char('c'))}},
                     cookie)
                     .json,
            QVariant(1));
        // Comments 2 to 100 fill the count up to its limit, which the check after the loop relies
        // on.
        for (int n = 2; n <= 100; ++n)
            QCOMPARE(visitor(QStringLiteral("setInboxComment"), {{"id", id}, {"comment", "c"}}, cookie).json, QVariant(n));
        // The comment is short, so this refusal comes from the count: it would be number 101. The
        // error is the same as for a text that is too long.
        QCOMPARE(
            inboxFunctionsErrorOf(visitor(QStringLiteral("setInboxComment"), {{"id", id}, {"comment", "c"}}, cookie)),
            invalid);
    }

    // ---- Not the inbox user -----------------------------------------------------------

    void publicFunctionsOnlyForTheInboxUser_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("loginToInbox") << "loginToInbox";
        QTest::newRow("getInboxInfo") << "getInboxInfo";
        QTest::newRow("setInboxComment") << "setInboxComment";
    }

    void publicFunctionsOnlyForTheInboxUser()
    {
        QFETCH(QString, function);
        const CDBInbox inbox = storeInbox();
        // The role is taken away only after the inbox is stored, so the inbox exists and the
        // missing role is the one reason left to refuse.
        QVERIFY(LoginTestUtil::setInboxUser(false));
        // One set of parameters serves the three functions, so that none is refused for a missing
        // one.
        const CApiTestReply reply = visitor(function,
            {{"id", QString::fromLatin1(inbox.getGlobalID())}, {"password", ""}, {"comment", "c"}, {"spaceId", "x"}});
        // The functions answer as if they did not exist, without saying that the agent lacks the
        // role.
        QCOMPARE(inboxFunctionsErrorOf(reply), QStringLiteral("3 Unknown function"));
        QVERIFY(inboxFunctionsSessionCookie(reply).isEmpty());
    }
};

// The moc output included next has to follow the class definition, because the class is declared
// in this source file and not in a header.
KM_TEST_MAIN(TestInboxFunctions)
#include "tst_inboxfunctions.moc"
