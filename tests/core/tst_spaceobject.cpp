#include <QtTest>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/SwitchBoard.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/TaskTestUtil.h"
#include "transfer/TransferManager.h"

namespace {

// Counts the downloads cancelled per Space.
class CSpaceObjectTransfers : public CTransferManager
{
public:
    void cancelDownloads(quint32 spaceID, const QList<quint32> &fileIDs) override
    {
        Q_UNUSED(fileIDs)
        cancelled.append(spaceID);
    }
    QList<quint32> cancelled;
};

QByteArray spaceObjectEncrypted(const QByteArray &plain)
{
    QByteArray out;
    CSpace::encryptDatabaseField(plain, out);
    return out;
}

// A member with the rights, made the local user of the Space.
void spaceObjectAddLocalUser(unsigned int spaceID, unsigned int rights)
{
    const unsigned int address = CDBFixture::insertRow(
        QStringLiteral("tbl_addressbook"), {{"UserRegName", QStringLiteral("me")}});
    const unsigned int user = CDBFixture::insertRow(QStringLiteral("tbl_user"),
        {{"UserSpaceID", spaceID}, {"AddressID", address}, {"UserStatus", 0}, {"UserRights", rights}});
    CDBAPI().updateSpaceValueUInt(spaceID, QStringLiteral("LocalUser"), user);
}

QSharedPointer<CSpace> spaceObjectLoad(unsigned int spaceID)
{
    QSharedPointer<CSpace> space(new CSpace(spaceID));
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return {};
    space->setSpaceDetails(row);
    return space;
}

} // namespace

class TestSpaceObject : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CDBFixture> m_Db;
    std::unique_ptr<CFakeClock> m_Clock;

    unsigned int addSpace(const QVariantMap &extra)
    {
        QVariantMap columns {{"Phase", 5}, {"OriginalName", QStringLiteral("Original")},
            {"URL", spaceObjectEncrypted("km2://1234@127.0.0.1:8080/space")},
            {"SpaceKey", spaceObjectEncrypted(QByteArray(32, 'k').toBase64())},
            {"CreationTime", 5000.0}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            columns.insert(it.key(), it.value());
        return m_Db->addSpace(columns);
    }

private slots:
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void init()
    {
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        m_Db.reset();
        m_Clock.reset();
    }

    void fieldEncryption_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<bool>("encrypts");
        QTest::addColumn<QByteArray>("encrypted");
        QTest::addColumn<bool>("decrypts");
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << false;
        QTest::newRow("placeholder") << QByteArray("-") << true << QByteArray("-") << false;
    }

    void fieldEncryption()
    {
        QFETCH(QByteArray, in);
        QFETCH(bool, encrypts);
        QFETCH(QByteArray, encrypted);
        QFETCH(bool, decrypts);
        QByteArray out("x");
        QCOMPARE(CSpace::encryptDatabaseField(in, out), encrypts);
        QCOMPARE(out, encrypted);
        QCOMPARE(CSpace::decryptDatabaseField(in, out), decrypts);
    }

    void fieldEncryptionRoundTrip()
    {
        QByteArray blob;
        QVERIFY(CSpace::encryptDatabaseField("kmp://h/s", blob));
        QVERIFY(blob != "kmp://h/s");
        QByteArray plain;
        QVERIFY(CSpace::decryptDatabaseField(blob, plain));
        QCOMPARE(plain, QByteArray("kmp://h/s"));
    }

    void rowToFields()
    {
        const unsigned int id = addSpace({{"SpaceCreator", 0}, {"SpaceOwner", 7},
            {"CreationTime", 0.0}, {"PointInTimeSnapshotCreateTime", 0.0}, {"LastViewTime", 0.0},
            {"RecentActivityTime", 4000.0}, {"SpaceRoot", QStringLiteral("/home/u/Projects")}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QCOMPARE(space->getSpaceCreator(), 7u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space"), QStringLiteral("SpaceCreator = 7")), 1);
        QVERIFY(space->getCreationTime().isNull());
        QCOMPARE(space->getPointInTimeSnapshotCreateTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        QCOMPARE(space->getLastViewTime(), m_Clock->now());
        QCOMPARE(space->getRecentActivityTime(), QDateTime::fromMSecsSinceEpoch(4000, Qt::UTC));
        QCOMPARE(space->getSpaceName(), QStringLiteral("Projects"));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getRemoteSpaceID(), quint64(1234));
        QCOMPARE(space->getSpaceKeyAscii(), QString::fromLatin1(QByteArray(32, 'k').toBase64()));
        QVERIFY(!space->hasSpaceError(CSpace::E_KeyUnreadable));
        QCOMPARE(space->getEncodedServerString(), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(space->getURL(), QStringLiteral("//127.0.0.1:8080/space"));
    }

    void placeholderUrlIsUnreadable()
    {
        const unsigned int id = addSpace({{"URL", QByteArray("-")}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QVERIFY(space->hasSpaceError(CSpace::E_KeyUnreadable));
        QVERIFY(space->getSpaceKeyAscii().isEmpty());
        QVERIFY(space->getSpaceURL().isEmpty());
        QCOMPARE(space->getRemoteSpaceID(), quint64(0));
        // An empty root names the Space by its original name.
        QCOMPARE(space->getSpaceName(), QStringLiteral("Original"));
    }

    void localUserRights_data()
    {
        QTest::addColumn<unsigned int>("rights");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<int>("trashExpiry");
        QTest::newRow("administrator") << 0x7FFu << false << 30;
        QTest::newRow("without 0x400") << 0x3FFu << true << 30;
        QTest::newRow("without 0x80") << 0x77Fu << false << 0;
        QTest::newRow("not loaded") << 0u << true << 0;
    }

    void localUserRights()
    {
        QFETCH(unsigned int, rights);
        QFETCH(bool, readOnly);
        QFETCH(int, trashExpiry);
        const unsigned int id = addSpace({{"TrashExpiry", 30}});
        if (rights != 0)
            spaceObjectAddLocalUser(id, rights);
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space);
        QCOMPARE(space->isReadOnlySpace(), readOnly);
        QCOMPARE(space->getTrashExpiryValue(), trashExpiry);
    }

    void unchangedFlagsWriteNothing()
    {
        const unsigned int id = addSpace({{"Flags", 0x201}});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        CDBStatementRecorder recorder;
        QVERIFY(space->setSpaceFlags(CSpace::SF_OfflineAvailable | CSpace::SF_Favorite));
        QVERIFY(recorder.statements().isEmpty());
    }

    void reinitKeepsValuesAndFailsForGoneRow()
    {
        const unsigned int id = addSpace({});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        QVERIFY(space->setHostID(42));
        QVERIFY(space->reinitFromDB());
        QCOMPARE(space->getHostID(), 42u);
        QVERIFY(space->isEnabled());
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_space")) == 1);
        CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_space")).execute();
        QVERIFY(!space->reinitFromDB());
        QCOMPARE(space->getHostID(), 42u);
        QCOMPARE(space->getSpaceName(), QStringLiteral("Original"));
    }

    void urlWrittenEncrypted()
    {
        const unsigned int id = addSpace({});
        QSharedPointer<CSpace> space = spaceObjectLoad(id);
        CTransferUrl next;
        next.setEncodedUrl("km2://99@127.0.0.1:9090/other");
        QSignalSpy modified(CSwitchBoard::instance(), &CSwitchBoard::doSpaceModified);
        QVERIFY(space->setSpaceURLInDB(next, true, false));
        QCOMPARE(space->getRemoteSpaceID(), quint64(99));
        QTRY_VERIFY(modified.count() >= 1);
        CDBQuery row = CDBAPI().getOneSpace(id, 0);
        QVERIFY(row.next());
        QByteArray plain;
        QVERIFY(CSpace::decryptDatabaseField(row.valueAsByteArray(QStringLiteral("URL")), plain));
        QCOMPARE(plain, QByteArray("km2://99@127.0.0.1:9090/other"));
    }

    void signalsArriveOnceOnHub()
    {
        CSpace space(9);
        QSignalSpy metaData(CSwitchBoard::instance(), &CSwitchBoard::spaceMetaDataChanged);
        QSignalSpy virtualSpace(CSwitchBoard::instance(), &CSwitchBoard::virtualSpaceChanged);
        QSignalSpy confirmations(CSwitchBoard::instance(), &CSwitchBoard::readConfirmationsChanged);
        emit space.spaceMetaDataChanged(9);
        emit space.virtualSpaceChanged(9, true);
        emit space.readConfirmationsChanged(9, {1, 2});
        QTRY_COMPARE(confirmations.count(), 1);
        QCOMPARE(metaData.count(), 1);
        QCOMPARE(virtualSpace.count(), 1);
        QCOMPARE(confirmations.at(0).at(1).value<CVersionIDList>(), (CVersionIDList {1, 2}));
    }
};

QTEST_GUILESS_MAIN(TestSpaceObject)
#include "tst_spaceobject.moc"
