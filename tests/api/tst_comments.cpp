/*
 * Qt Test suite that drives the comment and last-view-time calls of the agent's JSON API and
 * checks both the replies and the database behind them. Reading tests insert comment rows directly
 * and then post a request, while adding and removing go through postAndApply, which plays the
 * synchronizer's part while the request is still waiting for its event. init builds a fresh Space,
 * login and client before a test, and cleanup takes them down again and checks that no event
 * waiter is left over. Times come from a fixed clock value that the tests move by hand, so the
 * expected order and timestamps are exact.
 */
#include <memory>

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Activities.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "core/SwitchBoard.h"
#include "fs/StringHelper.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {

// 2031-03-10 12:00 UTC: later than any last view time the fixture stores.
constexpr qint64 kCommentsNow = 1930996800000LL;

// Counts minutes from one hour before kCommentsNow: commentsTime(0) is 11:00 UTC and
// commentsTime(50) is 11:50. Offsets below 60 therefore stay in the past of the test clock's
// start.
QDateTime commentsTime(int minutes)
{
    return QDateTime::fromMSecsSinceEpoch(kCommentsNow - 3600000LL + minutes * 60000LL, Qt::UTC);
}

} // namespace

// The comment functions and setLastViewTime over loopback with a real "api"
// session, on a Space of a real database with a second member ("bob"), files
// with versions and comment rows. Adding and removing comments wait for the
// processed event group: the test hands the queued events to the Space's
// synchronizer, which stores them as it does in the agent.
class TestComments : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    // Home directory of the agent, which initTestCase starts once for the whole run. The directory
    // is removed when the test object is destroyed, so it outlasts the single tests.
    QTemporaryDir m_Home;
    // Made anew in init, after the login, and destroyed first in cleanup, before the Space goes
    // away.
    std::unique_ptr<CApiTestClient> m_Client;
    // The events that the latest postAndApply call took from the queue, in queue order. Each call
    // clears the list first, so a test must look at it before it posts again.
    QList<CEvent> m_Events;

    // Joins code and message into one string, such as "43 File not found", and gives an empty
    // string when the error code is 0. Data rows can thus use an empty QString for "no error
    // expected".
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString()
                                  : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // For functions that answer without waiting for an event. Adding and removing comments go
    // through postAndApply instead, since this call serves no queue.
    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    // Posts the function and, until its reply is there, hands every event
    // it queued in the Space's GUI queue to the synchronizer (or completes
    // it as failed when `apply` is false).
    CApiTestReply postAndApply(const QString &function, const QVariantMap &parameters, bool apply = true)
    {
        // Cleared before connecting, so that a failed connection leaves an empty list and not the
        // events of an earlier call.
        m_Events.clear();
        // A raw connection lets the test send the request and go on working. The reply to an
        // accepted change comes only after its event is completed, and that happens in the loop
        // below, so a blocking post would wait for itself.
        CRawHttpClient connection;
        if (!connection.connectTcp(CApiTestClient::port()))
            return CApiTestReply();
        // Serialized once up front because Content-Length must be the size in bytes of exactly the
        // body that is sent.
        const QByteArray body = QtJson::serialize(parameters);
        connection.send("POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
            + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // The shared pointer keeps the queue alive for the length of the loop.
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        // Upper bound for the whole exchange. Without it a request that is never answered would
        // keep the loop running forever.
        const QDeadlineTimer deadline(CRawHttpClient::kWaitMs);
        // Ends as soon as the first byte of the reply is there. The short wait in each round lets
        // the loop return often to the queue, where the event may turn up at any moment after the
        // request was sent.
        while (!connection.waitForReceived(1, 20) && !deadline.hasExpired()) {
            // Drains what is queued right now. ET_EndOfStream marks an empty queue, not the end of
            // the request, so the outer loop looks again.
            for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream;
                 ev = queue->getNext()) {
                // Recorded before processing, so tests can count and inspect an event even when it
                // is completed as failed.
                m_Events << ev;
                // With `apply` false the && skips process() altogether: nothing is stored, yet the
                // event is still completed and the waiting request can answer.
                queue->complete(ev, apply && m_Synchronizer->process(ev));
            }
        }
        return CApiTestClient::readReply(&connection);
    }

    // Catches an event that was queued too late for the loop in postAndApply. It fetches the next
    // event and does not complete it, so use it only when the test is done with the queue.
    bool queueIsEmpty() const
    {
        CEvent ev = m_Space->getGuiEventManager()->getNext();
        return ev.getEventType() == CEventType::ET_EndOfStream;
    }

    // A comment row as the synchronizer stores one; the version status cache
    // learns of it as after a reload of the Space.
    quint32 addCommentRow(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 creatorDevice,
        const QDateTime &created, const QString &text)
    {
        // Filled in by insertComment through its last argument. This function returns 0 when the
        // insert fails, which callers check as "no row".
        unsigned int id = 0;
        // Static, so it keeps counting across tests and no two rows of a run share a global ID:
        // the first is "comment-1", the next "comment-2".
        static int serial = 0;
        const QByteArray globalID = "comment-" + QByteArray::number(++serial);
        if (!CDBAPI().insertComment(
                spaceID, fileID, versionID, creatorDevice, created, CDBCommentFlag::None, globalID, text, id))
            return 0;
        // getComments does not touch the comment table for a file that is not known to have
        // comments, as withoutCommentsNoQuery checks. A row inserted behind the cache's back has
        // to be announced here before a test can read it through the API.
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({spaceID});
        return id;
    }

    // Reads the row past the API, to compare what was stored with what was answered. An ID without
    // a row gives an empty map, whose values then read as 0 or as an empty string.
    static QVariantMap commentRow(quint32 id)
    {
        CDBQuery row = CDBAPI().getCommentByID(id);
        QVariantMap map;
        if (!row.next())
            return map;
        for (const char *column : {"Comment", "DeleterID", "SpaceID", "VersionID"})
            map.insert(QLatin1String(column), row.value(QLatin1String(column)));
        return map;
    }

    static int commentRows() { return CDBFixture::count(QStringLiteral("tbl_comment"), QString()); }

    // A second Space of the fixture whose local user, not its owner, holds
    // `localRights`, with a member "carol" (one device) and a file with one
    // version; its ID, the file's and carol's.
    struct OtherSpace
    {
        // The IDs stay 0 until the matching row exists, so a test can tell from a zero ID that the
        // setup stopped early.
        quint32 spaceID = 0;
        quint32 fileID = 0;
        quint32 versionID = 0;
        CSpaceFixture::Member carol;
    };
    // Builds the Space in dependency order: carol needs the Space, the file and version need her
    // device as creator, and the file's current version can only be set once the version has an
    // ID. If the Space cannot be added, the result comes back with zero IDs, so callers verify
    // fileID before relying on it.
    OtherSpace otherSpace(quint32 localRights)
    {
        OtherSpace other;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other");
        options.localRights = localRights;
        // The local user must not be the owner here, because the tests want `localRights` alone to
        // decide what is allowed or shown.
        options.localOwner = false;
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (!space)
            return other;
        space->setEnabled(true);
        other.spaceID = space->getSpaceID();
        CSpaceFixture::MemberOptions carol;
        carol.userName = QStringLiteral("carol");
        carol.devices << CSpaceFixture::DeviceOptions();
        other.carol = m_Fixture->addMember(other.spaceID, carol);
        other.fileID = m_Fixture->db().addFile(other.spaceID, QStringLiteral("/"), QStringLiteral("other.txt"),
            {{"CreatorID", other.carol.deviceIDs.value(0)}, {"GlobalID", QByteArray("other-file")}});
        other.versionID = m_Fixture->db().addVersion(other.spaceID, other.fileID, 1,
            {{"CreatorID", other.carol.deviceIDs.value(0)}, {"GlobalID", QByteArray("other-version")}});
        // The file was inserted before its version existed, so the link to the current version is
        // written afterwards, straight into the table.
        SynchronizerTestUtil::setColumn(
            QStringLiteral("tbl_file"), other.fileID, QStringLiteral("CurrentVersionID"), other.versionID);
        // The rows above were written directly to the database. Emptying the item cache makes
        // later lookups read them instead of an earlier cached state.
        CGuiItemCache::instance()->squeeze(0);
        return other;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        // The steps below depend on each other: the login needs the registration made by
        // setUpSynchronizer, and the client is created after the login so that it can get a
        // session.
        CTask::setApplicationState(CTask::AppStateRunning);
        setUpSynchronizer(kCommentsNow, QStringLiteral("Comments"), WithPeer | RecordTransfers);
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // Cached files are dropped for the same reason as the comment infos below: IDs start over
        // with each database. The refresh also names spaceID() + 1, to cover a second Space such
        // as the one otherSpace adds.
        CGuiItemCache::instance()->squeeze(0);
        // Space IDs repeat in every test's database: forget earlier rows.
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({spaceID(), spaceID() + 1});
        m_Events.clear();
    }

    // Tears down in reverse order of init: the client first, then the Space and its synchronizer.
    // Only afterwards are the leftover events delivered, so that nothing queued by this test runs
    // during the next one.
    void cleanup()
    {
        m_Client.reset();
        tearDownSynchronizer();
        // Queued calls go before deferred deletes because a queued call may itself ask for an
        // object's deletion. DeferredDelete has to be named explicitly, since Qt does not deliver
        // it in an ordinary pass over posted events.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CGuiItemCache::instance()->squeeze(0);
        // A request that waits for an event holds a waiter. A count above zero here means that one
        // outlived its request.
        QCOMPARE(CGuiEventWaiter::liveCount(), 0);
    }

    // ---- Reading ----------------------------------------------------------------

    void withoutCommentsNoQuery()
    {
        // A file without comments is answered with an empty list from what the version status
        // cache knows, at no cost to the database. The recorded statements prove it: none may
        // mention tbl_comment.
        const quint32 id = m_Tree->file(QStringLiteral("/quiet.txt"), "q");
        // Loads the file into the item cache before the recorder starts, so that the recorded
        // statements belong to the request.
        CGuiItemCache::instance()->getFile(id, true);
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        const CApiTestReply reply = post(QStringLiteral("getComments"), {{QStringLiteral("fileId"), id}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json, QVariant(QVariantList()));
        for (const QString &statement : recorder.statements())
            QVERIFY2(!statement.contains(QLatin1String("tbl_comment")), qPrintable(statement));
    }

    // Comments of the current version come first, then those of older versions, newest first
    // within a version. By time alone the order would be onOld (50), second (20), first (10); the
    // expected one is second, first, onOld.
    void getCommentsOrder()
    {
        CSpaceTreeOptions two;
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/talk.txt"), "t", two);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/talk.txt"));
        QCOMPARE(versions.size(), 2);
        const quint32 bobDevice = m_Peer.deviceIDs.value(0);
        const quint32 meDevice = m_Me.deviceIDs.value(0);
        // The older version's comment is the newest of all.
        const quint32 onOld = addCommentRow(spaceID(), id, versions.first(), bobDevice, commentsTime(50), "old");
        const quint32 first = addCommentRow(spaceID(), id, versions.last(), meDevice, commentsTime(10), "first");
        const quint32 second = addCommentRow(spaceID(), id, versions.last(), bobDevice, commentsTime(20), "second");
        QVERIFY(onOld && first && second);
        // Another file's comment stays out.
        const quint32 elsewhere = m_Tree->file(QStringLiteral("/else.txt"), "e");
        QVERIFY(addCommentRow(spaceID(), elsewhere, m_Tree->versionIDs(QStringLiteral("/else.txt")).last(),
            bobDevice, commentsTime(30), "else"));
        // Deletes the comment that should land in the middle of the list, to show that a removed
        // comment keeps its place instead of vanishing.
        QVERIFY(CDBAPI().setCommentDeleted(first, bobDevice, commentsTime(40)));

        const CApiTestReply reply = post(QStringLiteral("getComments"), {{QStringLiteral("fileId"), id}});
        QCOMPARE(reply.status, 200);
        const QVariantList views = reply.json.toList();
        QList<quint32> ids;
        for (const QVariant &view : views)
            ids << view.toMap().value(QStringLiteral("commentId")).toUInt();
        QCOMPARE(ids, (QList<quint32> {second, first, onOld}));

        // A removed comment carries "deleted" and no text, while a kept one carries its text and
        // no "deleted" key at all. Clients can therefore go by the presence of the key.
        const QVariantMap removed = views.at(1).toMap();
        QCOMPARE(removed.value(QStringLiteral("deleted")), QVariant(true));
        QVERIFY(!removed.contains(QStringLiteral("text")));
        const QVariantMap kept = views.at(0).toMap();
        QCOMPARE(kept.value(QStringLiteral("text")).toString(), QStringLiteral("second"));
        QVERIFY(!kept.contains(QStringLiteral("deleted")));
        QCOMPARE(kept.value(QStringLiteral("creator")).toString(), QStringLiteral("bob"));
        QCOMPARE(kept.value(QStringLiteral("creatorAddressId")).toUInt(), m_Peer.addressID);
        QCOMPARE(kept.value(QStringLiteral("initials")).toString(), CStringHelper::computeUserInitials(QStringLiteral("bob")));
        QCOMPARE(kept.value(QStringLiteral("created")).toDateTime(), commentsTime(20));
    }

    // An absent, a zero and an unknown fileId give the same error 43. This differs from spaceId
    // and commentId, where absent or zero counts as a missing parameter with error 20.
    void getCommentsOfUnknownFile_data()
    {
        QTest::addColumn<QVariant>("fileId");
        QTest::newRow("absent") << QVariant();
        QTest::newRow("zero") << QVariant(0);
        QTest::newRow("unknown") << QVariant(4711);
    }

    void getCommentsOfUnknownFile()
    {
        QFETCH(QVariant, fileId);
        QVariantMap parameters;
        // An invalid QVariant stands for "leave the parameter out", which is a different request
        // from sending 0.
        if (fileId.isValid())
            parameters.insert(QStringLiteral("fileId"), fileId);
        const CApiTestReply reply = post(QStringLiteral("getComments"), parameters);
        QCOMPARE(errorOf(reply), QStringLiteral("43 File not found"));
    }

    void hiddenCreatorIsAnonymous_data()
    {
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<bool>("visible");
        // The two masks differ only in bit 0x001, so the change in the reply comes from that bit
        // alone.
        QTest::newRow("members visible") << 0x401u << true;
        QTest::newRow("members hidden") << 0x400u << false;
    }

    // Without the right to see members, the comment's text is still delivered, but its creator
    // becomes "Anonymous" and the address ID is left out. The initials are present in both cases.
    void hiddenCreatorIsAnonymous()
    {
        QFETCH(quint32, localRights);
        QFETCH(bool, visible);
        const OtherSpace other = otherSpace(localRights);
        QVERIFY(other.fileID != 0 && other.versionID != 0 && other.carol.userID != 0);
        QVERIFY(addCommentRow(other.spaceID, other.fileID, other.versionID, other.carol.deviceIDs.value(0),
            commentsTime(5), "from carol"));
        const CApiTestReply reply = post(QStringLiteral("getComments"), {{QStringLiteral("fileId"), other.fileID}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json.toList().size(), 1);
        const QVariantMap view = reply.json.toList().first().toMap();
        QCOMPARE(view.value(QStringLiteral("text")).toString(), QStringLiteral("from carol"));
        QCOMPARE(view.value(QStringLiteral("creator")).toString(),
            visible ? QStringLiteral("carol") : QStringLiteral("Anonymous"));
        QCOMPARE(view.contains(QStringLiteral("creatorAddressId")), visible);
        if (visible)
            QCOMPARE(view.value(QStringLiteral("creatorAddressId")).toUInt(), other.carol.addressID);
        QVERIFY(!view.value(QStringLiteral("initials")).toString().isEmpty());
    }

    void getSpaceComments()
    {
        // File ID and version ID 0 make a row a comment on the Space itself. The file comment is
        // the newest of the three, at minute 3, so it would head the list if file comments were
        // not kept out.
        const quint32 bobDevice = m_Peer.deviceIDs.value(0);
        const quint32 older = addCommentRow(spaceID(), 0, 0, bobDevice, commentsTime(1), "hello all");
        const quint32 newer = addCommentRow(spaceID(), 0, 0, m_Me.deviceIDs.value(0), commentsTime(2), "hi bob");
        const quint32 id = m_Tree->file(QStringLiteral("/f.txt"), "f");
        QVERIFY(addCommentRow(
            spaceID(), id, m_Tree->versionIDs(QStringLiteral("/f.txt")).last(), bobDevice, commentsTime(3), "file"));
        QVERIFY(older && newer);

        const CApiTestReply reply = post(QStringLiteral("getSpaceComments"), {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(reply.status, 200);
        QList<quint32> ids;
        for (const QVariant &view : reply.json.toList())
            ids << view.toMap().value(QStringLiteral("commentId")).toUInt();
        QCOMPARE(ids, (QList<quint32> {newer, older}));
    }

    void getSpaceCommentsOfOtherIDs_data()
    {
        QTest::addColumn<QVariant>("spaceId");
        QTest::addColumn<QString>("error");
        QTest::newRow("absent") << QVariant() << QStringLiteral("20 Missing Parameter: 'spaceId'");
        QTest::newRow("zero") << QVariant(0) << QStringLiteral("20 Missing Parameter: 'spaceId'");
        // Not looked up: a Space without comments.
        QTest::newRow("unknown") << QVariant(4711) << QString();
    }

    void getSpaceCommentsOfOtherIDs()
    {
        QFETCH(QVariant, spaceId);
        QFETCH(QString, error);
        // A comment in the real Space makes the empty answer for ID 4711 meaningful: a query that
        // ignored the ID would return this row.
        QVERIFY(addCommentRow(spaceID(), 0, 0, m_Peer.deviceIDs.value(0), commentsTime(1), "hello"));
        QVariantMap parameters;
        if (spaceId.isValid())
            parameters.insert(QStringLiteral("spaceId"), spaceId);
        const CApiTestReply reply = post(QStringLiteral("getSpaceComments"), parameters);
        QCOMPARE(errorOf(reply), error);
        if (error.isEmpty())
            QCOMPARE(reply.json, QVariant(QVariantList()));
    }

    // ---- Adding -----------------------------------------------------------------

    void addCommentRefusedBeforeAnyEvent_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QVariant>("comment");
        QTest::addColumn<QString>("error");
        const QString missing = QStringLiteral("20 Missing Parameter: 'comment'");
        // Three refusals that both functions share, giving six rows. The three rows after the loop
        // cover the target parameter, where the functions differ: a missing fileId is error 43, a
        // missing spaceId is error 20.
        for (const char *function : {"addComment", "addSpaceComment"}) {
            QTest::addRow("%s without comment", function)
                << QString::fromLatin1(function) << "here" << QVariant() << missing;
            QTest::addRow("%s empty comment", function)
                << QString::fromLatin1(function) << "here" << QVariant(QString()) << missing;
            QTest::addRow("%s without the right", function)
                << QString::fromLatin1(function) << "readOnly" << QVariant(QStringLiteral("hi"))
                << QStringLiteral("30 Insufficient rights");
        }
        QTest::newRow("addComment without fileId")
            << "addComment" << "none" << QVariant(QStringLiteral("hi")) << QStringLiteral("43 File not found");
        QTest::newRow("addComment of an unknown file")
            << "addComment" << "unknown" << QVariant(QStringLiteral("hi")) << QStringLiteral("43 File not found");
        QTest::newRow("addSpaceComment without spaceId") << "addSpaceComment" << "none"
                                                         << QVariant(QStringLiteral("hi"))
                                                         << QStringLiteral("20 Missing Parameter: 'spaceId'");
    }

    // A refused request must leave no trace: no event handed over, none left in the queue and no
    // new row. It runs through postAndApply although no event is expected, so that one queued by
    // mistake would be seen.
    void addCommentRefusedBeforeAnyEvent()
    {
        QFETCH(QString, function);
        QFETCH(QString, target);
        QFETCH(QVariant, comment);
        QFETCH(QString, error);
        const quint32 id = m_Tree->file(QStringLiteral("/c.txt"), "c");
        QVariantMap parameters;
        const bool onFile = function == QLatin1String("addComment");
        const QString key = onFile ? QStringLiteral("fileId") : QStringLiteral("spaceId");
        // The target "none" matches no branch, so the key is left out of the request.
        if (target == QLatin1String("here")) {
            parameters.insert(key, onFile ? id : spaceID());
        } else if (target == QLatin1String("readOnly")) {
            const OtherSpace other = otherSpace(0x001);
            QVERIFY(other.fileID != 0);
            parameters.insert(key, onFile ? other.fileID : other.spaceID);
        } else if (target == QLatin1String("unknown")) {
            parameters.insert(key, 4711);
        }
        // The row without a comment has an invalid QVariant and sends no key, while
        // QVariant(QString()) is valid and sends one. Both must end in the same error.
        if (comment.isValid())
            parameters.insert(QStringLiteral("comment"), comment);
        parameters.insert(QStringLiteral("notifyMembers"), true);
        // Counted after otherSpace has done its inserts, so the later comparison covers only what
        // the request did.
        const int rowsBefore = commentRows();
        const CApiTestReply reply = postAndApply(function, parameters);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(m_Events.isEmpty());
        QVERIFY(queueIsEmpty());
        QCOMPARE(commentRows(), rowsBefore);
    }

    void addCommentAnswersWithTheStoredComment_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QStringList>("notified");
        for (const char *function : {"addComment", "addSpaceComment"}) {
            // Bob is the only other member of the Space, so he is the whole list when members are
            // notified. A quiet comment still queues its event, only with no names in it.
            QTest::addRow("%s notifying", function) << QString::fromLatin1(function) << true << QStringList {"bob"};
            QTest::addRow("%s quietly", function) << QString::fromLatin1(function) << false << QStringList();
        }
    }

    // Follows one comment along its full path: request, event, stored row and the view in the
    // reply. The view's commentId is used to read the row back, which ties the answer to what was
    // really stored.
    void addCommentAnswersWithTheStoredComment()
    {
        QFETCH(QString, function);
        QFETCH(bool, notify);
        QFETCH(QStringList, notified);
        // Two versions are needed to tell the current one from the first: with a single version
        // the VersionID check at the end could not show which one was chosen.
        CSpaceTreeOptions two;
        two.versions = 2;
        const quint32 id = m_Tree->file(QStringLiteral("/n.txt"), "n", two);
        const bool onFile = function == QLatin1String("addComment");
        const QVariantMap parameters {{onFile ? QStringLiteral("fileId") : QStringLiteral("spaceId"),
                                          onFile ? id : spaceID()},
            {QStringLiteral("comment"), QStringLiteral("looks good")}, {QStringLiteral("notifyMembers"), notify}};
        const CApiTestReply reply = postAndApply(function, parameters);
        QCOMPARE(reply.status, 200);
        QCOMPARE(m_Events.size(), 1);
        const QStringList emailUsers = m_Events.first().m_SetCommentDataEvent.getEmailUsers();
        QCOMPARE(emailUsers, notified);
        // The local user is never told of its own comment.
        QVERIFY(!emailUsers.contains(m_Fixture->userName()));

        const QVariantMap answer = reply.map();
        QCOMPARE(answer.value(QStringLiteral("result")), QVariant(true));
        const QVariantMap view = answer.value(QStringLiteral("comment")).toMap();
        QCOMPARE(view.value(QStringLiteral("text")).toString(), QStringLiteral("looks good"));
        QCOMPARE(view.value(QStringLiteral("creatorAddressId")).toUInt(), m_Me.addressID);
        const QVariantMap row = commentRow(view.value(QStringLiteral("commentId")).toUInt());
        QCOMPARE(row.value(QStringLiteral("Comment")).toString(), QStringLiteral("looks good"));
        QCOMPARE(row.value(QStringLiteral("SpaceID")).toUInt(), spaceID());
        // A file comment goes to the file's current version.
        QCOMPARE(row.value(QStringLiteral("VersionID")).toUInt(),
            onFile ? m_Tree->versionIDs(QStringLiteral("/n.txt")).last() : 0u);
    }

    // The event is completed as failed. The reply is still status 200 with result true, but has no
    // "comment" entry; comparing the whole map shows that nothing else was added. A caller learns
    // from the missing entry that there is no stored comment to show.
    void addCommentNotStoredAnswersResultOnly()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/lost.txt"), "l");
        const CApiTestReply reply = postAndApply(QStringLiteral("addComment"),
            {{QStringLiteral("fileId"), id}, {QStringLiteral("comment"), QStringLiteral("lost")}}, false);
        QCOMPARE(reply.status, 200);
        QCOMPARE(m_Events.size(), 1);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(commentRows(), 0);
    }

    // ---- Removing ---------------------------------------------------------------

    void removeComment_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        QTest::newRow("another member's comment") << "bob" << QString();
        QTest::newRow("the own comment") << "me" << QString();
        QTest::newRow("absent") << "absent" << QStringLiteral("20 Missing Parameter: 'commentId'");
        QTest::newRow("zero") << "zero" << QStringLiteral("20 Missing Parameter: 'commentId'");
        // The ID 9 is part of the expected message, so it must match the constant that
        // removeComment sends for this target.
        QTest::newRow("unknown") << "unknown" << QStringLiteral("21 Invalid Parameter: 'commentId' = 9");
        QTest::newRow("without the right") << "readOnly" << QStringLiteral("30 Insufficient rights");
    }

    void removeComment()
    {
        QFETCH(QString, target);
        QFETCH(QString, error);
        const quint32 id = m_Tree->file(QStringLiteral("/r.txt"), "r");
        const quint32 version = m_Tree->versionIDs(QStringLiteral("/r.txt")).last();
        const quint32 byBob = addCommentRow(spaceID(), id, version, m_Peer.deviceIDs.value(0), commentsTime(1), "bob's");
        const quint32 byMe = addCommentRow(spaceID(), id, version, m_Me.deviceIDs.value(0), commentsTime(2), "mine");
        QVERIFY(byBob && byMe);
        // Guards the "unknown" case: if one of the inserted rows had the ID 9, the request would
        // find a comment and remove it.
        QVERIFY(byBob != 9 && byMe != 9);
        QVariantMap parameters;
        // Stays 0 for the targets "zero" and "absent". The first sends the 0, the second leaves
        // the parameter out.
        quint32 commentId = 0;
        if (target == QLatin1String("bob"))
            commentId = byBob;
        else if (target == QLatin1String("me"))
            commentId = byMe;
        else if (target == QLatin1String("unknown"))
            commentId = 9;
        else if (target == QLatin1String("readOnly")) {
            // Uses carol's comment in a Space where the local user lacks the right. The ID exists,
            // so the refusal comes from the rights and not from a failed lookup.
            const OtherSpace other = otherSpace(0x001);
            commentId = addCommentRow(other.spaceID, other.fileID, other.versionID, other.carol.deviceIDs.value(0),
                commentsTime(3), "carol's");
            QVERIFY(commentId != 0);
        }
        if (target != QLatin1String("absent"))
            parameters.insert(QStringLiteral("commentId"), commentId);

        const CApiTestReply reply = postAndApply(QStringLiteral("removeComment"), parameters);
        QCOMPARE(errorOf(reply), error);
        // For a refusal nothing may be queued, and where the ID belongs to a real row, that row
        // must still have no deleter.
        if (!error.isEmpty()) {
            QVERIFY(m_Events.isEmpty());
            QVERIFY(queueIsEmpty());
            if (commentId != 0 && commentId != 9)
                QCOMPARE(commentRow(commentId).value(QStringLiteral("DeleterID")).toUInt(), 0u);
            return;
        }
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(m_Events.size(), 1);
        // Removed for everyone: the row stays, without its text, marked by
        // the local device.
        const QVariantMap row = commentRow(commentId);
        QCOMPARE(row.value(QStringLiteral("DeleterID")).toUInt(), m_Me.deviceIDs.value(0));
        QCOMPARE(row.value(QStringLiteral("Comment")).toString(), QString());
        // The comment that was not named must be untouched, which shows that the removal is
        // limited to one row and does not spread to the file's other comments.
        const quint32 other = commentId == byBob ? byMe : byBob;
        QCOMPARE(commentRow(other).value(QStringLiteral("DeleterID")).toUInt(), 0u);
    }

    // ---- Last view time ---------------------------------------------------------

    void setLastViewTimeOncePerMillisecond()
    {
        // A loaded Space without a stored time takes the time of its loading.
        QCOMPARE(m_Space->getLastViewTime(), m_Clock->now());
        // Moves the clock off the loading time. Otherwise the first request would fall into the
        // millisecond already held as last view time and store nothing.
        m_Clock->advance(1000);
        // The signal count is cumulative over the three requests: 1 after the first, still 1 after
        // the repeat, 2 after the clock has moved by one millisecond.
        QSignalSpy newActivities(m_Space.data(), SIGNAL(doNewActivities(quint32)));
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        const QVariantMap success {{QStringLiteral("result"), true}};
        const QVariantMap parameters {{QStringLiteral("spaceId"), spaceID()}};

        CApiTestReply reply = post(QStringLiteral("setLastViewTime"), parameters);
        QCOMPARE(reply.map(), success);
        QCOMPARE(m_Space->getLastViewTime(), m_Clock->now());
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE tbl_space")).size(), 1);
        QCOMPARE(newActivities.count(), 1);

        // The same millisecond: nothing stored, nothing announced, success.
        recorder.clear();
        reply = post(QStringLiteral("setLastViewTime"), parameters);
        QCOMPARE(reply.map(), success);
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
        QCOMPARE(newActivities.count(), 1);

        // A millisecond later it is stored again.
        m_Clock->advance(1);
        reply = post(QStringLiteral("setLastViewTime"), parameters);
        QCOMPARE(reply.map(), success);
        QCOMPARE(m_Space->getLastViewTime(), m_Clock->now());
        QCOMPARE(newActivities.count(), 2);
        // Checks the column itself, not only the Space object. It holds milliseconds since the
        // epoch; at about 1.9e12 such a value is far below 2^53, so reading it as a double loses
        // nothing.
        CDBQuery row = CDBQuery::mkQuery(
            QStringLiteral("SELECT LastViewTime FROM tbl_space WHERE ID = %1").arg(spaceID()));
        QVERIFY(row.execute());
        QVERIFY(row.next());
        QCOMPARE(qint64(row.valueAsDouble(0)), m_Clock->currentMSecsSinceEpoch());
    }

    // A Space comment after the last view is counted; once the user viewed
    // the Space it no longer is, though nothing newer arrived.
    void newCommentsFallToZeroWhenViewed()
    {
        // The Space's last view time is its loading time, so the log entry has to be dated later
        // to count as new.
        m_Clock->advance(1000);
        // The log splits the moment into a Julian day and the milliseconds of that day, both taken
        // in UTC here. For 12:00:01 the time part is 43201000.
        const QDateTime now = m_Clock->now().toUTC();
        QVERIFY(m_Fixture->db().addLog(spaceID(),
            {{QStringLiteral("Type"), int(CDBLogType::LT_SpaceCommentCreated)},
                {QStringLiteral("Date"), now.date().toJulianDay()},
                {QStringLiteral("Time"), now.time().msecsSinceStartOfDay()}}));
        // As the refresh after a logged entry does.
        CActivities::instance()->recountNewActivities(spaceID());
        const QByteArray query = "id=" + QByteArray::number(spaceID());
        // Gives -1 when the request fails. That equals neither 1 nor 0, so the waits below go on
        // instead of taking a failed request for a count.
        const auto newComments = [this, &query] {
            const CApiTestReply reply = m_Client->get(QStringLiteral("getSpace"), query);
            return reply.status == 200 ? int(reply.map().value(QStringLiteral("newComments")).toUInt()) : -1;
        };
        // The count is polled because it need not be up to date when the recount call returns.
        // qWaitFor also keeps the event loop running in between.
        QVERIFY(QTest::qWaitFor([&newComments] { return newComments() == 1; }, 60000));

        // The view has to be later than the log entry for the entry to stop counting as new.
        m_Clock->advance(1000);
        const CApiTestReply viewed = post(QStringLiteral("setLastViewTime"), {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(viewed.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QVERIFY(QTest::qWaitFor([&newComments] { return newComments() == 0; }, 60000));
        QCOMPARE(m_Space->getNewActivitiesCount(), 0u);
    }

    // When the database refuses the write, the reply is still status 200 but with result false,
    // and the Space keeps its old time, so memory and table do not drift apart.
    void setLastViewTimeRefusedWrite()
    {
        // The trigger aborts just the updates that set LastViewTime. Other writes to tbl_space
        // still work.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER commentsBlockLastView BEFORE UPDATE OF LastViewTime "
                                                 "ON tbl_space BEGIN SELECT RAISE(ABORT, 'blocked'); END"))
                    .execute());
        // Needed to reach the write at all: within the same millisecond the call reports success
        // without storing anything.
        m_Clock->advance(1000);
        const QDateTime before = m_Space->getLastViewTime();
        const CApiTestReply reply = post(QStringLiteral("setLastViewTime"), {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), false}}));
        QCOMPARE(m_Space->getLastViewTime(), before);
    }

    void setLastViewTimeOfOtherIDs_data()
    {
        QTest::addColumn<QVariant>("spaceId");
        QTest::addColumn<QString>("error");
        QTest::newRow("absent") << QVariant() << QStringLiteral("20 Missing Parameter: 'spaceId'");
        QTest::newRow("zero") << QVariant(0) << QStringLiteral("20 Missing Parameter: 'spaceId'");
        // Unlike getSpaceComments, which answers an unknown ID with an empty list, this function
        // needs the Space itself and reports error 40.
        QTest::newRow("unknown") << QVariant(4711) << QStringLiteral("40 Unknown Space: 4711");
    }

    void setLastViewTimeOfOtherIDs()
    {
        QFETCH(QVariant, spaceId);
        QFETCH(QString, error);
        QVariantMap parameters;
        if (spaceId.isValid())
            parameters.insert(QStringLiteral("spaceId"), spaceId);
        // Shows that a refused ID leads to no UPDATE on any table, not just to an error in the
        // reply.
        CDBStatementRecorder recorder;
        const CApiTestReply reply = post(QStringLiteral("setLastViewTime"), parameters);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
    }
};

// The class with Q_OBJECT is defined in this .cpp and not in a header, so the moc output has to be
// included here, after the class definition.
KM_TEST_MAIN(TestComments)
#include "tst_comments.moc"
