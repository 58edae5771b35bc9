/*
 * Sends a file to the agent over HTTP and follows it through the engine to the Host Server double
 * and back. One fixture, one Space and one client session serve the whole test; initTestCase
 * creates the Space before it starts the engine, and only then opens the client session. The test
 * measures the server's stored data first, uploads through a raw HTTP client, polls until that
 * data has grown, and then downloads the same path to compare the bytes.
 */
#include <memory>

#include <QtTest>

#include "core/SpaceManager.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

// Blobs and log bytes of every Space on the Host Server double.
void rawStepsFootprint(CScenarioFixture &scenario, int *blobs, qint64 *logBytes)
{
    *blobs = 0;
    *logBytes = 0;
    const QVariantMap spaces = scenario.hostSpaces();
    for (const QVariant &space : spaces) {
        const QVariantMap files = space.toMap().value(QStringLiteral("files")).toMap();
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            // Keys are paths within the Space: each one under data/ counts as a blob, one under
            // protolog/ adds its size, and other keys are ignored.
            if (it.key().startsWith(QLatin1String("data/")))
                ++*blobs;
            else if (it.key().startsWith(QLatin1String("protolog/")))
                *logBytes += it.value().toMap().value(QStringLiteral("size")).toLongLong();
        }
    }
}

} // namespace

// The upload step of the files endpoint end to end: a PUT with "?sync"
// answers once the agent's own synchronizer made the new version current;
// the engine then uploads it to the Host Server double, and a download
// through the same endpoint returns the bytes.
class TestRawStepsScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Raw"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        // Teardown runs against the order of setup: the client goes first, then the engine stops,
        // and the fixture is destroyed last.
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void uploadWithSyncReachesTheServer()
    {
        int blobsBefore = 0;
        qint64 logBefore = 0;
        // Taken before the PUT, because the later wait looks for growth over these values and not
        // for fixed numbers.
        rawStepsFootprint(*m_Scenario, &blobsBefore, &logBefore);

        const QByteArray content = "uploaded through the files endpoint\n";
        const QByteArray target = "/files/" + QByteArray::number(m_SpaceID) + "/a.txt";
        CRawHttpClient client;
        QVERIFY(client.connectTcp(CApiTestClient::port()));
        // Content-Length comes from the same array that is sent as the body, so changing the text
        // keeps the request well formed; the cookie borrows the session of m_Client.
        client.send("PUT " + target + "?sync HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Length: " + QByteArray::number(content.size()) + "\r\n\r\n" + content);
        CRawHttpReply raw;
        QVERIFY(client.readReply(&raw, 180000));
        QVERIFY2(raw.status == 200, raw.body.constData());
        bool ok = false;
        const QVariantMap reply = QtJson::parse(raw.body, ok).toMap();
        QVERIFY(ok);
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        const QVariantMap file = reply.value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("name")).toString(), QStringLiteral("a.txt"));
        const uint versionID = reply.value(QStringLiteral("newVersionId")).toUInt();
        QVERIFY(versionID != 0);

        // The engine uploads the new version: a blob more and a longer log.
        QVERIFY(CScenarioFixture::waitUntil(
            [&] {
                int blobs = 0;
                qint64 log = 0;
                // rawStepsFootprint sets both counters to zero on entry, so no poll adds to the
                // one before.
                rawStepsFootprint(*m_Scenario, &blobs, &log);
                return blobs > blobsBefore && log > logBefore;
            },
            180000));
        QVERIFY2(m_Scenario->pollAndSync(m_SpaceID), qPrintable(m_Scenario->lastError()));

        const CApiTestReply download = m_Client->request("GET", target, QByteArray(), QByteArray());
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, content);
    }
};

KM_TEST_MAIN(TestRawStepsScenario)
#include "tst_rawstepsscenario.moc"
