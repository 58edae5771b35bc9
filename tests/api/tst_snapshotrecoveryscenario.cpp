#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "misc/Path.h"
#include "support/ApiTestClient.h"
#include "support/DBTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

// Hang guard of the waits below.
const int kRecoveryScenarioWaitMs = 180000;

} // namespace

// A point-in-time recovery end to end on a running engine: the agent asks
// the Host Server double for a snapshot, previews it through joinSpace and
// commits it; the Space then works on as before.
class TestSnapshotRecoveryScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;

    QVariantMap spaceShown() const
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSpace"), "id=" + QByteArray::number(m_SpaceID));
        return reply.status == 200 ? reply.map() : QVariantMap {{"failed", reply.body}};
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->addKmpv3Space(QStringLiteral("Recover"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        // Kept in its folder, as a Space joined with its files is.
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None);
        QVERIFY(space);
        QVERIFY(space->setSpaceFlags(space->getSpaceFlags() | CSpace::SF_OfflineAvailable));
        // The server keeps snapshots: its statistics say so, and the host
        // row holds it already, as after an earlier poll.
        QVERIFY(m_Scenario->host().setKmpv3Settings(
            QVariantMap {{"host", QVariantMap {{"sver", "3.7.5"}, {"snq", "true"}}}}));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_host SET Flags = Flags | 4")));
        m_Scenario->manager()->refreshHostInfosFromDB();
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        m_Scenario.reset();
    }

    // Snapshot, preview (the file written after it leaves the folder),
    // commit: the Space is active again with no snapshot selected, the
    // snapshot can go and a file written afterwards reaches the server.
    void commitOfAPreviewEndsActive()
    {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None);
        QVERIFY(space);
        QVERIFY2(CScenarioFixture::waitUntil(
                     [&] { return space->getSpaceServerFlags().testFlag(CDBHostFlag::PITSnapshots); },
                     kRecoveryScenarioWaitMs),
            "the host row lost its snapshot flag");
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("before.txt"), "kept by the snapshot\n"),
            qPrintable(m_Scenario->lastError()));

        const CApiTestReply created
            = m_Client->postJson(QStringLiteral("createSnapshot"), QVariantMap {{"spaceId", m_SpaceID}});
        QVERIFY2(created.status == 200, created.body.constData());
        QCOMPARE(created.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!space->getPITRecoverySnapshots().isEmpty());
        const quint64 snapshotID = space->getPITRecoverySnapshots().lastKey();

        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("after.txt"), "written after the snapshot\n"),
            qPrintable(m_Scenario->lastError()));
        const QString root = space->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/after.txt")));

        // The preview.
        const CApiTestReply joined = m_Client->postJson(
            QStringLiteral("joinSpace"), QVariantMap {{"id", m_SpaceID}, {"snapshotId", snapshotID}});
        QVERIFY2(joined.status == 200, joined.body.constData());
        QCOMPARE(joined.map().value(QStringLiteral("result")), QVariant(true));
        QVERIFY2(CScenarioFixture::waitUntil(
                     [&] {
                         return space->getPhase() == CSpace::P_PIT_RECOVERED
                             && !QFileInfo::exists(root + QStringLiteral("/after.txt"))
                             && QFileInfo::exists(root + QStringLiteral("/before.txt"));
                     },
                     kRecoveryScenarioWaitMs),
            qPrintable(QStringLiteral("phase %1, folder %2: %3")
                           .arg(int(space->getPhase()))
                           .arg(space->getSpaceRoot().absolutePathAndName(false, false))
                           .arg(QDir(root).entryList(QDir::Files).join(QLatin1Char(' ')))));
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(false, false), root);
        QCOMPARE(spaceShown().value(QStringLiteral("currentSnapshotId")).toULongLong(), snapshotID);

        // The commit.
        CLogCapture log;
        const CApiTestReply committed
            = m_Client->postJson(QStringLiteral("commitCurrentSnapshot"), QVariantMap {{"spaceId", m_SpaceID}});
        QVERIFY2(committed.status == 200, committed.body.constData());
        QCOMPARE(committed.map(), (QVariantMap {{"result", true}}));
        QVERIFY2(CScenarioFixture::waitUntil(
                     [&] {
                         return space->getPhase() == CSpace::P_ACTIVE && space->getPointInTimeSnapshotID() == 0;
                     },
                     kRecoveryScenarioWaitMs),
            qPrintable(QStringLiteral("phase %1").arg(int(space->getPhase()))));
        QVERIFY(!m_Scenario->host().kmpv3Requests(QStringLiteral("restsnap")).isEmpty());
        QCOMPARE(spaceShown().value(QStringLiteral("currentSnapshotId")).toULongLong(), 0ull);
        QVERIFY(!log.contains(QStringLiteral("Failed to store the log position")));
        QVERIFY(!log.contains(QStringLiteral("Failed to commit the point-in-time recovery locally")));

        // The snapshot is no longer in use and can go.
        const CApiTestReply deleted = m_Client->postJson(QStringLiteral("deleteSnapshot"),
            QVariantMap {{"spaceId", m_SpaceID}, {"snapshotId", snapshotID}});
        QVERIFY2(deleted.status == 200, deleted.body.constData());
        QCOMPARE(deleted.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!space->getPITRecoverySnapshots().contains(snapshotID));
        QCOMPARE(log.assertConditions(), QStringList());

        // Working on as before: a file written now reaches the server.
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("later.txt"), "written after the commit\n"),
            qPrintable(m_Scenario->lastError()));
    }
};

KM_TEST_MAIN(TestSnapshotRecoveryScenario)
#include "tst_snapshotrecoveryscenario.moc"
