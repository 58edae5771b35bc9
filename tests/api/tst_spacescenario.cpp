/*
 * Creates one Space over the JSON API and follows it through a first file upload and a poll. Both
 * test slots share one fixture that is set up once, and Qt Test runs them in the order of their
 * declaration. The first slot leaves its Space behind, and the second finds it through the manager
 * instead of creating its own. The second slot therefore can't run alone, and a new slot that adds
 * Spaces would upset the counts of one.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "support/ApiTestClient.h"
#include "support/LocalRoadRun.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

// Space creation end to end: the logged-in agent creates a Space through
// its JSON API on the Host Server double, and the double, the lists, the
// statistics and the Spaces folder all show it.
class TestSpaceScenario : public QObject
{
    Q_OBJECT

private:
    // Lives from initTestCase() to cleanupTestCase(), so the database, the double and the created
    // Space carry over from slot to slot.
    std::unique_ptr<CScenarioFixture> m_Scenario;

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
    }

    void cleanupTestCase() { m_Scenario.reset(); }

    void createSpaceOnHostServer()
    {
        CApiTestClient client;
        QVERIFY(client.hasSession());
        // With no Space on the double at the start, the one counted later can only come from this
        // request.
        QVERIFY(m_Scenario->hostSpaceIDs().isEmpty());

        CApiTestReply reply;
        // The request is posted from inside the wait, so that a doSpaceAdded raised before the
        // answer arrives is not missed. The lambda fills `reply` by reference for the checks
        // below.
        const bool added
            = CScenarioFixture::waitForSignal(CSwitchBoard::instance(), SIGNAL(doSpaceAdded(quint32)), [&] {
                  reply = client.postJson(QStringLiteral("createSpace"),
                      QVariantMap {{"spaceName", "Team"}, {"serverId", m_Scenario->serverID()}});
              });
        QVERIFY(reply.received);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QVERIFY(added);
        const QVariantMap answer = reply.map();
        QCOMPARE(answer.value(QStringLiteral("result")).toBool(), true);
        // toUInt() gives 0 for a missing or unreadable number, so the check for 0 covers both.
        const quint32 spaceID = answer.value(QStringLiteral("spaceId")).toUInt();
        QVERIFY(spaceID != 0);
        QCOMPARE(answer.value(QStringLiteral("space")).toMap().value(QStringLiteral("name")).toString(),
            QStringLiteral("Team"));

        // The double holds the new Space.
        const QStringList onServer = m_Scenario->hostSpaceIDs();
        QCOMPARE(onServer.size(), 1);

        // getSpaces lists it.
        const QVariantList spaces = client.get(QStringLiteral("getSpaces")).json.toList();
        QCOMPARE(spaces.size(), 1);
        QCOMPARE(spaces.first().toMap().value(QStringLiteral("id")).toUInt(), spaceID);

        // The statistics name the double without the Space's credentials.
        const CApiTestReply statistics
            = client.get(QStringLiteral("getSpaceStatistics"), "id=" + QByteArray::number(spaceID));
        QCOMPARE(statistics.status, 200);
        const QString serverUrl = statistics.map().value(QStringLiteral("serverUrl")).toString();
        // The port ties the address to this run's double. An '@' would mean that a user name or
        // password is part of the URL.
        QVERIFY2(serverUrl.contains(QStringLiteral("127.0.0.1:%1/").arg(m_Scenario->host().port())),
            qPrintable(serverUrl));
        QVERIFY2(!serverUrl.contains(QLatin1Char('@')), qPrintable(serverUrl));
        QCOMPARE(statistics.map().value(QStringLiteral("idOnServer")).toString(), onServer.first());
        const QString key = m_Scenario->host().spaceKey(onServer.first());
        // An empty key would be found in any body, so it is ruled out before the search.
        QVERIFY(!key.isEmpty());
        QVERIFY(!statistics.body.contains(key.toUtf8()));
        QVERIFY(!statistics.body.contains("scenarioKmps1"));

        // Its folder lies below the Spaces folder.
        const QString folder = QDir(m_Scenario->spacesPath().absolutePathAndName()).filePath(QStringLiteral("Team"));
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        // The paths are compared as text, hence the cleanPath().
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(false, false), QDir::cleanPath(folder));
    }

    // The engine on the created Space: a file written into its folder is
    // archived and reaches the double, and a poll round that reads the log
    // back leaves the Space as it was.
    void fileReachesHostServerAndPollCompletes()
    {
        // The Space comes from createSpaceOnHostServer().
        const QList<quint32> ids = m_Scenario->manager()->getAllSpaceIDs().values();
        QCOMPARE(ids.size(), 1);
        const quint32 spaceID = ids.first();
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        const QByteArray content("plan of the week\n");
        QVERIFY2(m_Scenario->writeAndUpload(spaceID, QStringLiteral("notes/plan.txt"), content),
            qPrintable(m_Scenario->lastError()));
        // Names below data/ are the proof of the upload; other entries alone don't pass.
        const QVariantMap onServer = m_Scenario->hostSpaces().first().toMap().value(QStringLiteral("files")).toMap();
        QStringList blobs;
        for (const QString &name : onServer.keys()) {
            if (name.startsWith(QLatin1String("data/")))
                blobs << name;
        }
        QVERIFY2(!blobs.isEmpty(), qPrintable(onServer.keys().join(QLatin1Char(','))));

        QVERIFY2(m_Scenario->pollAndSync(spaceID), qPrintable(m_Scenario->lastError()));
        const CLocalRoadState state = CLocalRoadState::read(spaceID);
        QCOMPARE(state.visibleFiles, QStringList {QStringLiteral("/notes/plan.txt")});
        // One version, still 1: had the round taken the Space's own log entry for a new change, a
        // second would show up.
        QCOMPARE(state.versions, QList<int> {1});
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QFile file(QDir(space->getSpaceRoot().absolutePathAndName()).filePath(QStringLiteral("notes/plan.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        m_Scenario->stopEngine();
    }
};

// The moc output is included because the Q_OBJECT class is defined in a .cpp file, and it must
// follow the class.
KM_TEST_MAIN(TestSpaceScenario)
#include "tst_spacescenario.moc"
