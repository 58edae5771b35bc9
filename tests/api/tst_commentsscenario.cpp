#include <memory>

#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "support/ApiTestClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

// A safety net only: uploads and polls run on task threads of a loaded machine.
constexpr int kCommentsScenarioWaitMs = 180000;

} // namespace

// Comments end to end: the logged-in agent runs its engine on a Space of
// the KMPv3 Host Server double; a comment added and removed through the
// JSON API is answered once the Space's synchronizer has stored it, and its
// event travels to the Space's log on the double, where it is read back with
// the Space's key.
class TestCommentsScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;
    QString m_HostID;
    quint32 m_FileID = 0;

    QSharedPointer<CSpace> space() const { return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None); }

    // The comment events of the Space's log on the double, decrypted with
    // the Space's key, in log order.
    QList<CEvent> loggedCommentEvents()
    {
        QList<CEvent> found;
        const QSharedPointer<CSpace> target = space();
        if (!target)
            return found;
        for (const CEvent &ev : m_Scenario->hostLogEvents(m_HostID, target->getSpaceKeyBytes())) {
            if (ev.getEventType() == CEventType::ET_SetCommentData)
                found << ev;
        }
        return found;
    }

    // The logged comment event of the global ID with that removal flag.
    bool logged(const QByteArray &commentGlobalID, bool removal)
    {
        for (const CEvent &ev : loggedCommentEvents()) {
            if (ev.m_SetCommentDataEvent.getCommentGlobalID() == commentGlobalID
                && ev.m_SetCommentDataEvent.isUnCommented() == removal)
                return true;
        }
        return false;
    }

    static QVariantMap commentRow(quint32 id)
    {
        CDBQuery row
            = CDBQuery::mkQuery(QStringLiteral("SELECT GlobalID, Comment, DeleterID FROM tbl_comment WHERE ID = %1").arg(id));
        QVariantMap map;
        if (row.execute() && row.next()) {
            map.insert(QStringLiteral("GlobalID"), row.value(0));
            map.insert(QStringLiteral("Comment"), row.value(1));
            map.insert(QStringLiteral("DeleterID"), row.value(2));
        }
        return map;
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Notes"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        const QStringList hostIDs = m_Scenario->hostSpaceIDs();
        QCOMPARE(hostIDs.size(), 1);
        m_HostID = hostIDs.first();
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("plan.txt"), "plan of the week\n"),
            qPrintable(m_Scenario->lastError()));
        CDBQuery row = CDBQuery::mkQuery(
            QStringLiteral("SELECT ID FROM tbl_file WHERE SpaceID = %1 AND Name = 'plan.txt'").arg(m_SpaceID));
        QVERIFY(row.execute() && row.next());
        m_FileID = row.value(0).toUInt();
        QVERIFY(m_FileID != 0);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void addAndRemoveReachTheSpaceLog()
    {
        const CApiTestReply added = m_Client->postJson(QStringLiteral("addComment"),
            {{QStringLiteral("fileId"), m_FileID}, {QStringLiteral("comment"), QStringLiteral("Looks fine")},
                {QStringLiteral("notifyMembers"), true}});
        QVERIFY2(added.status == 200, added.body.constData());
        QCOMPARE(added.map().value(QStringLiteral("result")), QVariant(true));
        const QVariantMap view = added.map().value(QStringLiteral("comment")).toMap();
        QCOMPARE(view.value(QStringLiteral("text")).toString(), QStringLiteral("Looks fine"));
        const quint32 commentID = view.value(QStringLiteral("commentId")).toUInt();
        QVERIFY(commentID != 0);
        const QByteArray globalID = commentRow(commentID).value(QStringLiteral("GlobalID")).toByteArray();
        QVERIFY(!globalID.isEmpty());

        // The event reaches the double's log, and a poll round that reads the
        // log back leaves the comment as it was.
        QVERIFY(CScenarioFixture::waitUntil([&] { return logged(globalID, false); }, kCommentsScenarioWaitMs));
        QVERIFY2(m_Scenario->pollAndSync(m_SpaceID), qPrintable(m_Scenario->lastError()));
        QCOMPARE(commentRow(commentID).value(QStringLiteral("Comment")).toString(), QStringLiteral("Looks fine"));
        const CApiTestReply listed = m_Client->postJson(QStringLiteral("getComments"), {{QStringLiteral("fileId"), m_FileID}});
        QCOMPARE(listed.json.toList().size(), 1);
        QCOMPARE(listed.json.toList().first().toMap().value(QStringLiteral("commentId")).toUInt(), commentID);

        const CApiTestReply removed
            = m_Client->postJson(QStringLiteral("removeComment"), {{QStringLiteral("commentId"), commentID}});
        QVERIFY2(removed.status == 200, removed.body.constData());
        QCOMPARE(removed.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        // Answered after the synchronizer stored the removal.
        QVERIFY(commentRow(commentID).value(QStringLiteral("DeleterID")).toUInt() != 0);
        QVERIFY(CScenarioFixture::waitUntil([&] { return logged(globalID, true); }, kCommentsScenarioWaitMs));
        QVERIFY2(m_Scenario->pollAndSync(m_SpaceID), qPrintable(m_Scenario->lastError()));
        QVERIFY(commentRow(commentID).value(QStringLiteral("DeleterID")).toUInt() != 0);
        // Its text is gone from the list (a file without live comments lists none).
        const CApiTestReply after = m_Client->postJson(QStringLiteral("getComments"), {{QStringLiteral("fileId"), m_FileID}});
        QCOMPARE(after.status, 200);
        for (const QVariant &comment : after.json.toList())
            QVERIFY(!comment.toMap().contains(QStringLiteral("text")));
    }

    void spaceCommentReachesTheSpaceLog()
    {
        const CApiTestReply added = m_Client->postJson(QStringLiteral("addSpaceComment"),
            {{QStringLiteral("spaceId"), m_SpaceID}, {QStringLiteral("comment"), QStringLiteral("Welcome")}});
        QVERIFY2(added.status == 200, added.body.constData());
        const quint32 commentID
            = added.map().value(QStringLiteral("comment")).toMap().value(QStringLiteral("commentId")).toUInt();
        QVERIFY(commentID != 0);
        const QByteArray globalID = commentRow(commentID).value(QStringLiteral("GlobalID")).toByteArray();
        QVERIFY(CScenarioFixture::waitUntil([&] { return logged(globalID, false); }, kCommentsScenarioWaitMs));
        const CApiTestReply listed
            = m_Client->postJson(QStringLiteral("getSpaceComments"), {{QStringLiteral("spaceId"), m_SpaceID}});
        QCOMPARE(listed.json.toList().size(), 1);
        QCOMPARE(listed.json.toList().first().toMap().value(QStringLiteral("text")).toString(), QStringLiteral("Welcome"));
    }
};

KM_TEST_MAIN(TestCommentsScenario)
#include "tst_commentsscenario.moc"
