#include <QtTest>

#include <memory>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "db/UploadResource.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "transfer/MessageBuilder.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

bool messageBuilderRun(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    return query.execute();
}

// The events still queued for upload, in ID order.
QStringList messageBuilderQueued(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    QStringList events;
    if (!query.execute())
        return {QStringLiteral("<failed>")};
    while (query.next())
        events << QString::fromLatin1(query.valueAsByteArray(0));
    return events;
}

CUploadResource messageBuilderResource(quint32 spaceID, CTransferTypes::Type type, const QByteArray &data)
{
    return CUploadResource(0, CGlobalIDGenerator::instance()->createGlobalID(), spaceID,
        QVector<unsigned int>(), data.size(), type, CDBTransferOutFlag::Flags(), QByteArray(), data);
}

} // namespace

class TestMessageBuilder : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

private slots:
    void init()
    {
        CMessageBuilder::resetForTesting();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        CMessageBuilder::resetForTesting();
        CKernel::sUserManager()->clearForTesting();
        m_Space.clear();
        m_Fixture.reset();
    }

    // The events a message carries are exactly the ones taken off the queue:
    // a row that stays behind (it would be sent twice) or a delete that does
    // not happen leaves the queue as it was and registers no message.
    void messageTakesExactlyTheEventsItRead_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("built");
        QTest::newRow("all events taken") << QString() << true;
        QTest::newRow("one event stays behind")
            << QStringLiteral("CREATE TRIGGER messagebuilder_keep BEFORE DELETE ON tbl_eventout "
                              "WHEN OLD.Event = X'62' BEGIN SELECT RAISE(IGNORE); END")
            << false;
        QTest::newRow("queue refuses the delete")
            << QStringLiteral("CREATE TRIGGER messagebuilder_refuse BEFORE DELETE ON tbl_eventout "
                              "BEGIN SELECT RAISE(ABORT, 'queue locked'); END")
            << false;
    }

    void messageTakesExactlyTheEventsItRead()
    {
        QFETCH(QString, trigger);
        QFETCH(bool, built);
        const quint32 spaceID = m_Space->getSpaceID();
        const int message = int(CTransferTypes::DB_TRANSFEROUT_MESSAGE);
        m_Fixture->db().addEventOut(spaceID, message, "a");
        m_Fixture->db().addEventOut(spaceID, message, "b");
        m_Fixture->db().addEventOut(spaceID, message, "c");
        if (!trigger.isEmpty())
            QVERIFY(messageBuilderRun(trigger));

        CLogCapture capture;
        CMessageBuilder builder(m_Space.data(), nullptr, CTransferTypes::DB_TRANSFERIN_MESSAGE);
        bool more = true;
        QCOMPARE(builder.process(more), built);
        QVERIFY(!more);
        QCOMPARE(CMessageBuilder::getCountsForTesting().built, built ? 1 : 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), built ? 1 : 0);
        QCOMPARE(messageBuilderQueued(spaceID),
            built ? QStringList() : (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), built ? 0 : 1);
    }

    // A registration that fails takes back the rows it inserted and the IDs
    // it gave the resources, so nothing points at a row that is not there.
    void failedRegistrationKeepsNoIDs()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        QVERIFY(messageBuilderRun(QStringLiteral(
            "CREATE TRIGGER messagebuilder_nosnapshot BEFORE INSERT ON tbl_transferout WHEN NEW.Type = %1 "
            "BEGIN SELECT RAISE(ABORT, 'no snapshot messages'); END")
                                      .arg(int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE))));
        QList<CUploadResource> resources {
            messageBuilderResource(spaceID, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "m"),
            messageBuilderResource(spaceID, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE, "s")};
        CLogCapture capture;
        QVERIFY(!CTransferManager::instance()->uploadMessageAndBlobs(spaceID, resources));
        QCOMPARE(resources.at(0).getID(), 0u);
        QCOMPARE(resources.at(1).getID(), 0u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 0);

        // The same resources register once the refusal is gone.
        QVERIFY(messageBuilderRun(QStringLiteral("DROP TRIGGER messagebuilder_nosnapshot")));
        QVERIFY(CTransferManager::instance()->uploadMessageAndBlobs(spaceID, resources));
        QVERIFY(resources.at(0).getID() != 0);
        QVERIFY(resources.at(1).getID() != 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 2);
    }
};

KM_TEST_MAIN(TestMessageBuilder)
#include "tst_messagebuilder.moc"
