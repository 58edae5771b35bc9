#include <memory>

#include <QtTest>

#include "api/HttpApi.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiTestClient.h"
#include "support/DBTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Hang guard of the waits below.
const int kSnapshotsScenarioWaitMs = 120000;

int snapshotsScenarioConnections()
{
    return CHttpApi::instance()->httpServer()->connectionCount();
}

} // namespace

// Point-in-time snapshots end to end: the logged-in agent asks the Host
// Server double for a snapshot of a Space through its JSON API, lists what
// the double made and deletes it again.
class TestSnapshotsScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    // The Space the first test made on the double.
    quint32 m_SpaceID = 0;

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
    }

    void cleanupTestCase() { m_Scenario.reset(); }

    void createListAndDeleteOnHostServer()
    {
        // The double speaks the version the agent's host entry names.
        QVERIFY(m_Scenario->host().setServerVersion(QStringLiteral("3.7.5")));
        QVERIFY2(m_Scenario->createSpace(QStringLiteral("Made")) != 0,
            qPrintable(m_Scenario->lastError()));
        const QStringList onServer = m_Scenario->hostSpaceIDs();
        QCOMPARE(onServer.size(), 1);
        // The same Space on the server as a KMPv3 Space of the Host Server
        // kind, which is what keeps point-in-time snapshots.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
                          .arg(onServer.first(), m_Scenario->host().spaceKey(onServer.first()))
                          .arg(m_Scenario->host().port());
        const QSharedPointer<CSpace> space = m_Scenario->spaces().addSpace(options);
        QVERIFY(space);
        space->setTransferEnabled(true);
        const quint32 spaceID = space->getSpaceID();
        // The server's statistics would tell that it keeps snapshots; the
        // engine's statistics poll does not run here.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_host SET Flags = 4")));
        m_Scenario->manager()->refreshHostInfosFromDB();
        QVERIFY(space->isKMPv3Compatible());
        QVERIFY(space->getSpaceServerFlags().testFlag(CDBHostFlag::PITSnapshots));

        CApiTestClient client;
        QVERIFY(client.hasSession());
        const QByteArray query = "spaceId=" + QByteArray::number(spaceID);
        const CApiTestReply before = client.get(QStringLiteral("getSnapshots"), query);
        QVERIFY2(before.status == 200, before.body.constData());
        QCOMPARE(before.json, QVariant(QVariantList()));

        const CApiTestReply created = client.postJson(
            QStringLiteral("createSnapshot"), QVariantMap {{QStringLiteral("spaceId"), spaceID}});
        QVERIFY2(created.status == 200, created.body.constData());
        QCOMPARE(created.map(), (QVariantMap {{QStringLiteral("result"), true}}));

        const CApiTestReply listed = client.get(QStringLiteral("getSnapshots"), query);
        QVERIFY2(listed.status == 200, listed.body.constData());
        const QVariantList list = listed.json.toList();
        QCOMPARE(list.size(), 1);
        const QVariantMap snapshot = list.first().toMap();
        const quint64 id = snapshot.value(QStringLiteral("id")).toULongLong();
        QVERIFY(id != 0);
        QVERIFY(QDateTime::fromString(
            snapshot.value(QStringLiteral("createTime")).toString(), Qt::ISODate)
                    .isValid());
        QCOMPARE(space->getPITRecoverySnapshots().keys(), QList<quint64> {id});

        const CApiTestReply deleted = client.postJson(QStringLiteral("deleteSnapshot"),
            QVariantMap {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("snapshotId"), id}});
        QVERIFY2(deleted.status == 200, deleted.body.constData());
        QCOMPARE(deleted.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        const CApiTestReply after = client.get(QStringLiteral("getSnapshots"), query);
        QVERIFY2(after.status == 200, after.body.constData());
        QCOMPARE(after.json, QVariant(QVariantList()));
        m_SpaceID = spaceID;
    }

    void serverWaitLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("create") << "createSnapshot" << "newsnap" << false;
        QTest::newRow("list") << "getSnapshots" << "listsnap" << false;
        QTest::newRow("list, client gone") << "getSnapshots" << "listsnap" << true;
        QTest::newRow("delete") << "deleteSnapshot" << "delsnap" << false;
        QTest::newRow("delete, client gone") << "deleteSnapshot" << "delsnap" << true;
    }

    // While the double holds a snapshot command, the test's own code (on
    // the main thread, as the agent's API) goes on: another request is
    // answered meanwhile, and the held one answers as usual once the server
    // does. A client that leaves meanwhile gets nothing, the call still
    // ends, and the next request is answered.
    void serverWaitLeavesTheMainThreadFree()
    {
        QFETCH(QString, function);
        QFETCH(QString, command);
        QFETCH(bool, clientLeaves);
        QVERIFY(m_SpaceID != 0);
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None);
        QVERIFY(space);
        CHostServerDouble &host = m_Scenario->host();
        CApiTestClient client;
        QVERIFY(client.hasSession());
        const QByteArray query = "spaceId=" + QByteArray::number(m_SpaceID);
        quint64 snapshotID = 0;
        if (function == QLatin1String("deleteSnapshot")) {
            // One made by the agent to delete.
            const CApiTestReply created = client.postJson(
                QStringLiteral("createSnapshot"), QVariantMap {{QStringLiteral("spaceId"), m_SpaceID}});
            QVERIFY2(created.status == 200, created.body.constData());
            QVERIFY(!space->getPITRecoverySnapshots().isEmpty());
            snapshotID = space->getPITRecoverySnapshots().lastKey();
        }
        const int before = space->getPITRecoverySnapshots().size();
        QVERIFY(host.addKmpv3Fault(QVariantMap {{QStringLiteral("command"), command}, {QStringLiteral("action"), "wait"}})
            >= 0);
        // No connection of an earlier request is left open: the count below
        // then tells when the agent has seen this client go.
        QTRY_COMPARE_WITH_TIMEOUT(snapshotsScenarioConnections(), 0, kSnapshotsScenarioWaitMs);
        CLogCapture log;
        CRawHttpClient connection;
        if (function == QLatin1String("getSnapshots"))
            QVERIFY(client.sendGet(&connection, QStringLiteral("getSnapshots?") + QString::fromLatin1(query)));
        else
            QVERIFY(client.sendPostJson(&connection, function,
                QVariantMap {{QStringLiteral("spaceId"), m_SpaceID}, {QStringLiteral("snapshotId"), snapshotID}}));
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, kSnapshotsScenarioWaitMs);

        const CApiTestReply other = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(m_SpaceID));
        QVERIFY2(other.status == 200, other.body.constData());
        QCOMPARE(host.heldCount(), 1);

        if (clientLeaves) {
            connection.abort();
            QTRY_COMPARE_WITH_TIMEOUT(snapshotsScenarioConnections(), 0, kSnapshotsScenarioWaitMs);
            QCOMPARE(host.release(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(
                log.contains(QStringLiteral("Dropped the reply to a snapshot call whose client left")),
                kSnapshotsScenarioWaitMs);
        } else {
            QCOMPARE(host.release(), 1);
            const CApiTestReply reply = CApiTestClient::readReply(&connection);
            QVERIFY(reply.received);
            QVERIFY2(reply.status == 200, reply.body.constData());
            if (function == QLatin1String("getSnapshots")) {
                QCOMPARE(reply.json.toList().size(), before);
                QVERIFY(before > 0);
            } else {
                QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
            }
        }
        // The call ran to its end either way.
        if (function == QLatin1String("createSnapshot"))
            QCOMPARE(space->getPITRecoverySnapshots().size(), before + 1);
        if (function == QLatin1String("deleteSnapshot"))
            QVERIFY(!space->getPITRecoverySnapshots().contains(snapshotID));
        const CApiTestReply next = client.get(QStringLiteral("getSnapshots"), query);
        QVERIFY2(next.status == 200, next.body.constData());
        QCOMPARE(next.json.toList().size(), space->getPITRecoverySnapshots().size());
    }
};

KM_TEST_MAIN(TestSnapshotsScenario)
#include "tst_snapshotsscenario.moc"
