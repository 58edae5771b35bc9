#include <memory>

#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "support/ApiTestClient.h"
#include "support/DBTestUtil.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

// Point-in-time snapshots end to end: the logged-in agent asks the Host
// Server double for a snapshot of a Space through its JSON API, lists what
// the double made and deletes it again.
class TestSnapshotsScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;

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
    }
};

KM_TEST_MAIN(TestSnapshotsScenario)
#include "tst_snapshotsscenario.moc"
