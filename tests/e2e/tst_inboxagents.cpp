#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "support/DistributorTestUtil.h"
#include "support/TestMain.h"
#include "support/TwoAgentRoad.h"

namespace {

const QString kInboxAgentsFolder = QStringLiteral("Drop");
const QString kInboxAgentsDeleted = QStringLiteral("Inbox has been deleted");

// The inbox's global ID: the last part of its public address.
QString inboxAgentsGlobalID(const QJsonObject &inbox)
{
    return QUrl(inbox.value(QStringLiteral("url")).toString()).path().section(QLatin1Char('/'), -1);
}

} // namespace

// A Space owner and the inbox user, each with their own agent: Alice owns
// the Space and its folder inboxes, Bob's agent runs as the settings' inbox
// user (it joins the Space by itself once invited and serves the inbox
// pages). What the owner does to the inboxes through her agent's API must
// leave both agents with the same live inbox, whatever order the events
// reach them in. The test functions are the steps of one road and run in
// order.
class TestInboxAgents : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CTwoAgentRoad> m_Road;
    QElapsedTimer m_Wall;
    quint32 m_FolderId = 0;
    qint64 m_FirstId = 0;
    QString m_FirstGlobalID;

    CTwoAgentRoad &road() { return *m_Road; }

    // "createInbox" on Alice's folder, saying yes to the feature question
    // the first time; the inbox's view.
    QJsonObject createInbox(const QString &description)
    {
        const QJsonObject parameters {{QStringLiteral("folderId"), qint64(m_FolderId)},
            {QStringLiteral("description"), description}};
        CAgentApiReply created = road().alice().call(QStringLiteral("createInbox"), parameters, CTwoAgentRoad::kStepMs);
        if (created.error() == 70) {
            const CAgentApiReply chosen = road().alice().call(QStringLiteral("setFeatureChoice"),
                {{QStringLiteral("featureId"), created.object().value(QStringLiteral("featureId"))},
                    {QStringLiteral("spaceId"), created.object().value(QStringLiteral("featureSpaceId"))},
                    {QStringLiteral("useNewFeature"), true}});
            if (!chosen.ok())
                return QJsonObject {{QStringLiteral("failure"), chosen.describe()}};
            created = road().alice().call(QStringLiteral("createInbox"), parameters, CTwoAgentRoad::kStepMs);
        }
        const QJsonObject inbox = created.object().value(QStringLiteral("inbox")).toObject();
        if (!created.ok() || inbox.isEmpty())
            return QJsonObject {{QStringLiteral("failure"), created.describe()}};
        return inbox;
    }

    // "loginToInbox" on Bob's agent, as a visitor's page opens the inbox.
    CAgentApiReply openOnBobs(const QString &globalID)
    {
        return road().bob().call(QStringLiteral("loginToInbox"), {{QStringLiteral("id"), globalID}});
    }

    // Waits until Bob's agent opens the inbox (`open`) or refuses it as
    // deleted.
    bool waitOnBobs(const QString &globalID, bool open)
    {
        CAgentApiReply reply;
        if (CAgentApiClient::spinUntil(
                [&] {
                    reply = openOnBobs(globalID);
                    if (open)
                        return reply.ok() && reply.object().value(QStringLiteral("result")).toBool();
                    return reply.received
                        && reply.object().value(QStringLiteral("error_message")).toString() == kInboxAgentsDeleted;
                },
                CTwoAgentRoad::kStepMs))
            return true;
        return road().fail(QStringLiteral("Bob's agent never %1 the inbox %2: %3")
                               .arg(open ? QStringLiteral("opened") : QStringLiteral("refused"), globalID,
                                   reply.describe()));
    }

public:
    TestInboxAgents()
    {
        // The steps wait for the other agent (an invitation, a join, log
        // polls) for minutes on a loaded machine; QtTest's watchdog (read
        // when the run starts) would end them after five. Each wait has
        // its own deadline.
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("1500000"));
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY(m_Root.isValid());
        m_Wall.start();
        m_Road.reset(new CTwoAgentRoad(m_Root.path()));
        QVERIFY2(road().start(CTwoAgentRoad::testLauncherOptions() << QStringLiteral("--inbox-user")
                                                                   << QStringLiteral("bob")),
            qPrintable(road().lastError()));
    }

    // An agent that reports a nested event loop or a file read on its main
    // thread fails the step that made it.
    void cleanup()
    {
        if (!m_Road)
            return;
        const QStringList reported = road().newMainThreadReports();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        m_Road.reset();
        qInfo("Wall time: %lld ms", m_Wall.elapsed());
    }

    // Alice makes a Space with a folder and an inbox on it; Bob's agent,
    // invited as the inbox user, joins and opens the inbox.
    void ownerMakesAnInbox()
    {
        const quint32 serverId = road().aliceServerId([&](const QJsonObject &server) {
            return server.value(QStringLiteral("url")).toString().contains(
                QStringLiteral(":%1/").arg(road().hostServerPort()));
        });
        QVERIFY2(serverId != 0, qPrintable(road().alice().call(QStringLiteral("getServers")).describe()));
        QVERIFY2(road().createSpace(serverId), qPrintable(road().lastError()));
        const CAgentApiReply folder = road().alice().call(QStringLiteral("createFolder"),
            {{QStringLiteral("spaceId"), qint64(road().aliceSpace())},
                {QStringLiteral("filePath"), QLatin1Char('/') + kInboxAgentsFolder}},
            CTwoAgentRoad::kStepMs);
        QVERIFY2(folder.ok(), qPrintable(folder.describe()));
        QVERIFY2(road().waitForListing(road().alice(), road().aliceSpace(), kInboxAgentsFolder),
            qPrintable(road().lastError()));
        m_FolderId = quint32(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()),
            kInboxAgentsFolder)
                                 .value(QStringLiteral("id"))
                                 .toDouble());
        QVERIFY(m_FolderId != 0);

        const QJsonObject inbox = createInbox(QStringLiteral("First"));
        QVERIFY2(!inbox.contains(QStringLiteral("failure")),
            qPrintable(inbox.value(QStringLiteral("failure")).toString()));
        m_FirstId = qint64(inbox.value(QStringLiteral("id")).toDouble());
        m_FirstGlobalID = inboxAgentsGlobalID(inbox);
        QVERIFY(m_FirstId != 0);
        QVERIFY(!m_FirstGlobalID.isEmpty());
        QVERIFY2(waitOnBobs(m_FirstGlobalID, true), qPrintable(road().lastError()));
        qInfo("Bob's agent opened the first inbox after %lld ms", m_Wall.elapsed());
    }

    // Alice changes the inbox, then makes a new one on the same folder,
    // which replaces it. Her agent reads its own change back from the log
    // after the new inbox was made: the change to a replaced inbox changes
    // nothing, and the new inbox stays live on both agents; closing it then
    // closes it on Bob's agent too.
    void readBackOfAChangeKeepsTheNewInbox()
    {
        QVERIFY(m_FirstId != 0);
        const CAgentApiReply changed = road().alice().call(QStringLiteral("updateInbox"),
            {{QStringLiteral("id"), m_FirstId}, {QStringLiteral("description"), QStringLiteral("First, changed")}},
            CTwoAgentRoad::kStepMs);
        QVERIFY2(changed.ok() && changed.object().value(QStringLiteral("result")).toBool(),
            qPrintable(changed.describe()));
        const QJsonObject second = createInbox(QStringLiteral("Second"));
        QVERIFY2(!second.contains(QStringLiteral("failure")),
            qPrintable(second.value(QStringLiteral("failure")).toString()));
        const qint64 secondId = qint64(second.value(QStringLiteral("id")).toDouble());
        const QString secondGlobalID = inboxAgentsGlobalID(second);
        QVERIFY(secondId != 0 && secondId != m_FirstId);

        // A file Alice adds after both: once her agent has read its version
        // back from the log, it has read back the change and the new inbox,
        // which the log holds before it.
        const CAgentApiReply marker = road().alice().putFile(
            road().aliceSpace(), QStringLiteral("after-the-inboxes.txt"), QByteArrayLiteral("read back\n"));
        QVERIFY2(marker.ok(), qPrintable(marker.describe()));
        QVERIFY2(road().waitUntilIdle(road().alice(), road().aliceSpace()), qPrintable(road().lastError()));

        const CAgentApiReply live = road().alice().call(QStringLiteral("getInbox"), {{QStringLiteral("id"), secondId}});
        QVERIFY2(live.ok(), qPrintable(live.describe()));
        QCOMPARE(live.object().value(QStringLiteral("description")).toString(), QStringLiteral("Second"));
        const CAgentApiReply replaced
            = road().alice().call(QStringLiteral("getInbox"), {{QStringLiteral("id"), m_FirstId}});
        QCOMPARE(replaced.object().value(QStringLiteral("error_message")).toString(), kInboxAgentsDeleted);

        // Bob's agent has the new inbox live and the old one closed.
        QVERIFY2(waitOnBobs(secondGlobalID, true), qPrintable(road().lastError()));
        QVERIFY2(waitOnBobs(m_FirstGlobalID, false), qPrintable(road().lastError()));

        const CAgentApiReply closed = road().alice().call(QStringLiteral("deleteInbox"), {{QStringLiteral("id"), secondId}},
            CTwoAgentRoad::kStepMs);
        QVERIFY2(closed.ok() && closed.object().value(QStringLiteral("result")).toBool(), qPrintable(closed.describe()));
        QVERIFY2(waitOnBobs(secondGlobalID, false), qPrintable(road().lastError()));
        const CAgentApiReply gone = road().alice().call(QStringLiteral("getInbox"), {{QStringLiteral("id"), secondId}});
        QCOMPARE(gone.object().value(QStringLiteral("error_message")).toString(), kInboxAgentsDeleted);
        qInfo("Both agents closed the new inbox after %lld ms", m_Wall.elapsed());
    }
};

KM_TEST_MAIN(TestInboxAgents)
#include "tst_inboxagents.moc"
