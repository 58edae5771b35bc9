#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

QByteArray joinscenarioRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// Leaving and joining again end to end: the logged-in agent leaves a Space
// of the Host Server double through its JSON API, its folder goes, and a
// joinSpace with "sync" brings it back into a folder of the caller's choice
// with the files from the double, answering once the Space is active.
class TestJoinScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    QTemporaryDir m_T;

    QSharedPointer<CSpace> space(quint32 spaceID) const
    {
        return KM_GET_SPACE(m_Scenario->manager(), spaceID, CSpace::LK_None);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_T.isValid());
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
    }

    void cleanupTestCase()
    {
        m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void leaveAndJoinAgain()
    {
        const quint32 spaceID = m_Scenario->createSpace(QStringLiteral("Team"));
        QVERIFY2(spaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        const QByteArray plan("plan of the week\n");
        const QByteArray notes("notes of the meeting\n");
        QVERIFY2(m_Scenario->writeAndUpload(spaceID, QStringLiteral("plan.txt"), plan),
            qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->writeAndUpload(spaceID, QStringLiteral("docs/notes.txt"), notes),
            qPrintable(m_Scenario->lastError()));
        const QString oldRoot = space(spaceID)->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QFileInfo(oldRoot).isDir());

        // Left, the folder deleted; the Space stays known as an archive.
        CApiTestClient client;
        const CApiTestReply left
            = client.postJson(QStringLiteral("deleteSpace"), QVariantMap {{"id", spaceID}, {"delInFs", true}});
        QVERIFY(left.received);
        QCOMPARE(left.map(), (QVariantMap {{"result", true}}));
        QVERIFY2(CScenarioFixture::waitUntil(
                     [&] { return space(spaceID)->getPhase() == CSpace::P_ARCHIVED && !QFileInfo::exists(oldRoot); },
                     180000),
            qPrintable(QStringLiteral("phase %1").arg(int(space(spaceID)->getPhase()))));

        // Joined again into a folder of the caller's choice; the answer
        // waits until the Space is active and is its view alone.
        const QString folder = QDir::cleanPath(m_T.path()) + QStringLiteral("/Restored/Team");
        const QByteArray body = QtJson::serialize(QVariantMap {{"id", spaceID}, {"spacePath", folder}, {"sync", true}});
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/joinSpace HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + client.cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        CRawHttpReply raw;
        QVERIFY(connection.readReply(&raw, 300000));
        bool ok = false;
        const QVariantMap answer = QtJson::parse(raw.body, ok).toMap();
        QVERIFY2(ok && raw.status == 200, raw.body.constData());
        QCOMPARE(answer.value(QStringLiteral("id")).toUInt(), spaceID);
        QVERIFY(!answer.contains(QStringLiteral("result")));
        QCOMPARE(space(spaceID)->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space(spaceID)->getSpaceRoot().absolutePathAndName(false, false), folder);

        // The files came back from the double.
        QVERIFY2(CScenarioFixture::waitUntil([&] {
            return joinscenarioRead(folder + QStringLiteral("/plan.txt")) == plan
                && joinscenarioRead(folder + QStringLiteral("/docs/notes.txt")) == notes;
        }, 180000),
            qPrintable(QStringList(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)).join(',')));
        m_Scenario->stopEngine();
    }
};

KM_TEST_MAIN(TestJoinScenario)
#include "tst_joinscenario.moc"
