#include <memory>

#include <QCryptographicHash>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceMeta.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "misc/Clock.h"
#include "support/ApiTestClient.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"
#include "transfer/Transfer.h"

namespace {

// A day: the opened version stays well inside the confirmations' age.
constexpr qint64 kReadConfScenarioMaxAge = 86400;
constexpr qint64 kReadConfScenarioSpid = 31;

} // namespace

// An explicit read confirmation end to end: the logged-in agent confirms a
// version through its JSON API, and the Space's read-confirmation task
// writes the local user's confirmation into the Host Server double's meta
// records of the Space, where the other members read it.
class TestReadConfirmationScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;

    // The double's read-confirmation records of all its Spaces.
    QList<QVariantMap> hostConfirmations()
    {
        QList<QVariantMap> found;
        const QVariantMap spaces = m_Scenario->host().kmpv3State().value(QStringLiteral("spaces")).toMap();
        for (const QVariant &space : spaces) {
            for (const QVariant &record : space.toMap().value(QStringLiteral("meta")).toList()) {
                if (record.toMap().value(QStringLiteral("mtyp")).toInt() == CKMPv3SpaceMeta::ReadConfirmations)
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
    }

    void cleanupTestCase() { m_Scenario.reset(); }

    void sendReadConfirmationReachesTheHostServer()
    {
        // A KMPv3 Space of the double, joined by the agent with read
        // confirmations on in manual mode: an explicit confirmation does
        // not ask the mode.
        QVERIFY2(m_Scenario->host().setServerVersion(QStringLiteral("3.7.5")),
            qPrintable(m_Scenario->host().lastError()));
        QVERIFY2(m_Scenario->host().createSpace(kReadConfScenarioSpid, QStringLiteral("K31")),
            qPrintable(m_Scenario->host().lastError()));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.url = QStringLiteral("km2://%1:K31@127.0.0.1:%2/srv")
                          .arg(kReadConfScenarioSpid)
                          .arg(m_Scenario->host().port());
        options.flags = CSpace::SF_ReadConfirmations;
        options.columns = QVariantMap {{QStringLiteral("ReadConfirmationMaxAge"), kReadConfScenarioMaxAge},
            {QStringLiteral("ReadConfirmationMode"), uint(CSpace::RM_Manual)},
            {QStringLiteral("ReadConfirmationStartTime"), double(CClock::instance()->currentMSecsSinceEpoch())}};
        const QSharedPointer<CSpace> space = m_Scenario->spaces().addSpace(options);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        // The statistics the agent would have asked the host for.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(CClock::instance()->currentMSecsSinceEpoch());
        QVERIFY(space->isKMPv3Compatible());
        QVERIFY(space->isReadConfirmationEnabled());

        const quint32 file = m_Scenario->spaces().db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("report.txt"));
        const quint32 versionID = m_Scenario->spaces().db().addVersion(spaceID, file, 1);
        QVERIFY(versionID != 0);
        const QByteArray globalID
            = sqlScalar(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE ID = %1").arg(versionID)).toByteArray();
        QVERIFY(!globalID.isEmpty());
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        QVERIFY(space->isReadConfirmationRunnable());
        // Nothing confirmed yet: the version was never opened.
        QVERIFY(hostConfirmations().isEmpty());

        CApiTestClient client;
        QVERIFY(client.hasSession());
        const CApiTestReply reply
            = client.postJson(QStringLiteral("sendReadConfirmation"), QVariantMap {{QStringLiteral("id"), versionID}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));

        // The task's record on the double: named by the MD5 of the text
        // "<version global ID> <user name>", which it holds encrypted with
        // the Space key.
        const QString userName = CRegServer::instance()->getRegUserName();
        QVERIFY(!userName.isEmpty());
        const QByteArray text = globalID + ' ' + userName.toUtf8();
        const QString name
            = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toUpper());
        QList<QVariantMap> records;
        const bool sent = CScenarioFixture::waitUntil(
            [&] {
                records = hostConfirmations();
                return !records.isEmpty();
            },
            120000);
        QVERIFY2(sent, "no read confirmation reached the Host Server double");
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value(QStringLiteral("gid")).toString(), name);
        ATransfer::CSpaceMetaData record;
        record.mData = QByteArray::fromBase64(records.first().value(QStringLiteral("data")).toByteArray());
        QCOMPARE(record.decryptedData([] { return true; }, space->getSpaceKeyBytes()), text);

        // And the agent keeps the local user's confirmation with the
        // server's ID.
        const bool stored = CScenarioFixture::waitUntil([&] {
            return CDBFixture::count(QStringLiteral("tbl_readconfirmation"),
                       QStringLiteral("VersionID = %1 AND UserID = %2 AND RemoteID = %3")
                           .arg(versionID)
                           .arg(space->getLocalUser())
                           .arg(records.first().value(QStringLiteral("mid")).toUInt()))
                == 1;
        });
        QVERIFY(stored);
        m_Scenario->stopEngine();
    }
};

KM_TEST_MAIN(TestReadConfirmationScenario)
#include "tst_readconfirmationscenario.moc"
