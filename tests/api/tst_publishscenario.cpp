#include <memory>

#include <QtTest>

#include "api/HttpApi.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiTestClient.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

// Hang guard of the waits below.
const int kPublishScenarioWaitMs = 120000;

int publishScenarioConnections()
{
    return CHttpApi::instance()->httpServer()->connectionCount();
}

} // namespace

// Publishing and soft locks end to end: the logged-in agent's Space lives on
// the Host Server double; a short link comes from the double, and a soft
// lock set through the JSON API reaches the double's space meta through the
// Space's soft-locking task and leaves it again.
class TestPublishScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;
    CDBFile m_File;

    // The double's soft-lock records (kind 1) of its one KMPv3 Space.
    QList<QVariantMap> lockRecords()
    {
        QList<QVariantMap> found;
        const QVariantMap spaces = m_Scenario->host().kmpv3State().value(QStringLiteral("spaces")).toMap();
        for (const QVariant &space : spaces) {
            for (const QVariant &record : space.toMap().value(QStringLiteral("meta")).toList()) {
                if (record.toMap().value(QStringLiteral("mtyp")).toInt() == 1)
                    found << record.toMap();
            }
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->addKmpv3Space(QStringLiteral("Shared"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("report.txt"), "quarterly report\n"),
            qPrintable(m_Scenario->lastError()));
        m_File = CGuiItemCache::instance()->getFile(
            CSpacePathKey(m_SpaceID, CPath(QStringLiteral("/report.txt")), false));
        QVERIFY(m_File.isValid(true));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        m_Scenario.reset();
    }

    void shortLinkComesFromTheServer()
    {
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, QStringLiteral("true")));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, QStringLiteral("false")));
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("publishFile"), QVariantMap {{"fileId", m_File.getID()}, {"createShortUrl", true}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        const QString url = reply.map().value(QStringLiteral("publicUrl")).toString();
        const QList<QVariantMap> asked = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().value(QStringLiteral("status")).toInt(), 200);
        // The short path the double gave for this version of the file, below
        // the Space URL's own path and "public".
        const QVariantMap spaces = m_Scenario->host().kmpv3State().value(QStringLiteral("spaces")).toMap();
        QCOMPARE(spaces.size(), 1);
        const QByteArray versionGlobalID
            = CGuiItemCache::instance()->getRecentVersion(m_File, true).getGlobalID();
        const QVariantMap shortPaths = spaces.first().toMap().value(QStringLiteral("shortPaths")).toMap();
        QCOMPARE(shortPaths.size(), 1);
        QCOMPARE(shortPaths.first().toString(),
            QStringLiteral("public/%1/report.txt").arg(QString::fromLatin1(versionGlobalID)));
        QCOMPARE(url,
            QStringLiteral("http://127.0.0.1:%1/srv/public/%2").arg(m_Scenario->host().port()).arg(shortPaths.firstKey()));
        // The file shows the same link.
        QCOMPARE(reply.map().value(QStringLiteral("file")).toMap().value(QStringLiteral("publicUrl")).toString(), url);
    }

    void serverWaitLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("answered") << false;
        QTest::newRow("client gone") << true;
    }

    // While the double holds the short link's request, the test's own code
    // (on the main thread, as the agent's API) goes on: another request is
    // answered meanwhile, and the publication answers with its link once
    // the server does. A client that leaves meanwhile gets nothing, the file
    // is published all the same, and the next request is answered.
    void serverWaitLeavesTheMainThreadFree()
    {
        QFETCH(bool, clientLeaves);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, QStringLiteral("true")));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, QStringLiteral("false")));
        // A file of its own: a published version keeps its link.
        const QString name = clientLeaves ? QStringLiteral("left.txt") : QStringLiteral("answered.txt");
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, name, "held link\n"), qPrintable(m_Scenario->lastError()));
        const CDBFile file
            = CGuiItemCache::instance()->getFile(CSpacePathKey(m_SpaceID, CPath(QLatin1Char('/') + name), false));
        QVERIFY(file.isValid(true));
        const unsigned int versionID = CGuiItemCache::instance()->getRecentVersion(file, true).getID();
        CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
        QVERIFY(status);
        CHostServerDouble &host = m_Scenario->host();
        const int asked = host.kmpv3Requests(QStringLiteral("puburl")).size();
        QVERIFY(host.addKmpv3Fault(QVariantMap {{QStringLiteral("command"), "puburl"}, {QStringLiteral("action"), "wait"}})
            >= 0);
        // No connection of an earlier request is left open: the count below
        // then tells when the agent has seen this client go.
        QTRY_COMPARE_WITH_TIMEOUT(publishScenarioConnections(), 0, kPublishScenarioWaitMs);
        CLogCapture log;
        CRawHttpClient connection;
        QVERIFY(m_Client->sendPostJson(&connection, QStringLiteral("publishFile"),
            QVariantMap {{"fileId", file.getID()}, {"createShortUrl", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, kPublishScenarioWaitMs);

        const CApiTestReply other = m_Client->get(QStringLiteral("getFile"), "id=" + QByteArray::number(file.getID()));
        QVERIFY2(other.status == 200, other.body.constData());
        QCOMPARE(host.heldCount(), 1);
        QVERIFY(!status->isVersionPublished(m_SpaceID, file.getID(), versionID));

        QString url;
        if (clientLeaves) {
            connection.abort();
            QTRY_COMPARE_WITH_TIMEOUT(publishScenarioConnections(), 0, kPublishScenarioWaitMs);
            QCOMPARE(host.release(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(
                log.contains(QStringLiteral("Dropped the reply to a publication whose client left")), kPublishScenarioWaitMs);
        } else {
            QCOMPARE(host.release(), 1);
            const CApiTestReply reply = CApiTestClient::readReply(&connection);
            QVERIFY(reply.received);
            QVERIFY2(reply.status == 200, reply.body.constData());
            url = reply.map().value(QStringLiteral("publicUrl")).toString();
            QVERIFY(url.startsWith(QStringLiteral("http://127.0.0.1:%1/srv/public/").arg(host.port())));
        }
        const QList<QVariantMap> requests = host.kmpv3Requests(QStringLiteral("puburl"));
        QCOMPARE(requests.size(), asked + 1);
        QCOMPARE(requests.last().value(QStringLiteral("status")).toInt(), 200);
        // Published, whoever waited.
        QTRY_VERIFY_WITH_TIMEOUT(
            status->isVersionPublished(m_SpaceID, file.getID(), versionID), kPublishScenarioWaitMs);
        const CApiTestReply next = m_Client->get(QStringLiteral("getFile"), "id=" + QByteArray::number(file.getID()));
        QVERIFY2(next.status == 200, next.body.constData());
    }

    void softLockReachesTheServerAndLeavesIt()
    {
        QVERIFY(lockRecords().isEmpty());
        CApiTestReply reply = m_Client->postJson(QStringLiteral("lockFile"), QVariantMap {{"fileId", m_File.getID()}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None);
        QVERIFY(space);
        const QString lockID = space->getFileLock(m_File.getGlobalID()).getID();
        QVERIFY(!lockID.isEmpty());
        QVERIFY2(CScenarioFixture::waitUntil([this] { return lockRecords().size() == 1; }, 120000),
            "the soft lock never reached the server");
        QCOMPARE(lockRecords().first().value(QStringLiteral("gid")).toString(), lockID);
        QVERIFY(CScenarioFixture::waitUntil([&] { return space->getFileLock(m_File.getGlobalID()).isSynced(); }));

        reply = m_Client->postJson(QStringLiteral("unlockFile"), QVariantMap {{"fileId", m_File.getID()}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QVERIFY2(CScenarioFixture::waitUntil([this] { return lockRecords().isEmpty(); }, 120000),
            "the soft lock stayed on the server");
    }
};

KM_TEST_MAIN(TestPublishScenario)
#include "tst_publishscenario.moc"
