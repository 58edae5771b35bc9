/*
 * Checks how a Space turns the change records of its host server into log entries. A typical test
 * adds a Space, queues a reply on a CFakeHostCalls object, calls refreshHostServerChangeList and
 * then reads back the log rows, their metas and the last remote ID. That ID is looked at in two
 * places, the Space object and its row in tbl_space, because a refresh has to keep both in step.
 * The fake has to exist before the refresh, since the reply is taken during that call. Clock and
 * fixture are rebuilt around every test, so no rows carry over.
 */
#include <QtTest>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using ChangeListRecords = QList<ATransfer::CSpaceChangesData>;
// The notification bits the activity log adds to a stored entry.
constexpr int kChangeListNotificationFlags = 4 | 8 | 16;
// (meta type, value) in the order the entry holds them.
using ChangeListMetas = QList<QPair<int, quint64>>;

// The time is derived from the ID: 1800000000 seconds plus chid, in UTC. Record 12 is thus stamped
// 1800000012, which is the timestamp kindsAndConditions expects in the stored entry. The default
// user is "bob"; tests that care who made the change pass the last three arguments themselves.
ATransfer::CSpaceChangesData changeListRecord(quint64 chid, const QString &what, const QVariantMap &details = {},
    const QString &user = QStringLiteral("bob"), const QString &email = QString(), const QString &admin = QString())
{
    ATransfer::CSpaceChangesData record;
    record.mChid = chid;
    record.mWhat = what;
    record.mWhen = QDateTime::fromSecsSinceEpoch(1800000000 + qint64(chid), Qt::UTC);
    record.mUser = user;
    record.mEmail = email;
    record.mAdmin = admin;
    record.mChng = details;
    return record;
}

// Fetches the IDs by SQL and loads each entry through CDBLog, so the tests check what was stored.
// The order by ID lets attribution match entries to the queued records by position.
QList<CDBLog> changeListEntries()
{
    QList<CDBLog> entries;
    for (const QString &id : sqlColumn(QStringLiteral("SELECT ID FROM tbl_log ORDER BY ID")))
        entries << CDBLog::getEntryByID(id.toUInt(), true);
    return entries;
}

// Flattens the metas into plain pairs so that one QCOMPARE covers types, values and order: {48,
// 1}, {49, 1} is not equal to the same pairs swapped.
ChangeListMetas changeListMetasOf(const CDBLog &entry)
{
    ChangeListMetas metas;
    for (const CDBLogMeta &meta : entry.getMetas())
        metas << qMakePair(int(meta.getType()), quint64(meta.getValue()));
    return metas;
}

// Reads the row and not the Space object, so a value that was kept in memory but never saved shows
// up as a difference. It is parsed as 64 bits because setLastServerChangeRemoteID stores an ID
// that needs 33.
quint64 changeListStoredID(quint32 spaceID)
{
    return sqlScalar(QStringLiteral("SELECT LastServerChangeRemoteID FROM tbl_space WHERE ID = %1").arg(spaceID))
        .toULongLong();
}

} // namespace

// Needed for the metas column of kindsAndConditions, whose values travel through QVariant. It has
// to stand outside the anonymous namespace, and the alias keeps the comma of the pair type out of
// the macro argument.
Q_DECLARE_METATYPE(ChangeListMetas)

class TestChangeList : public QObject
{
    Q_OBJECT

private:
    // Declared ahead of the fixture, so it is also destroyed after it if cleanup has not run.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Gives a Space whose host reports the wanted version. It returns null when the fixture could
    // not make one, which is why callers verify the pointer before they use it.
    QSharedPointer<CSpace> addSpace(const QString &version = QStringLiteral("3.7.5"))
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Changes");
        options.hostServerVersion = version;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space) {
            // The fixture's entry carries the host's URL; only the version changes.
            CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
            host.setServerVersion(version);
            m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
        }
        return space;
    }

    // The member gets one device with default options. That matters to attribution: its entry must
    // carry no device although the member has one.
    CSpaceFixture::Member addMember(const QSharedPointer<CSpace> &space, const QString &name, const QString &email)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.email = email;
        options.devices << CSpaceFixture::DeviceOptions();
        return m_Fixture->addMember(space->getSpaceID(), options);
    }

private slots:
    void initTestCase()
    {
        CSwitchBoard::instance();
        // Done once, before the first data function adds a column of this type.
        qRegisterMetaType<ChangeListMetas>();
    }

    // Qt Test runs this before each row of a data-driven test too, so the rows of
    // kindsAndConditions do not see each other's log entries.
    void init()
    {
        // The clock goes in first so that the fixture is built under it.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Takes the two down in the reverse order of init. Qt Test calls this after a failed test as
    // well, so a failure does not leave its fixture to the next one.
    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    // The limit is 3.7.5, with a row just below it and one on it. The other two show that the
    // parts are compared from the left: 3.8.0 passes although its last part is lower than 5, and
    // 3.6.9 fails although its last part is higher.
    void serverVersionGate_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("imports");
        QTest::newRow("3.7.4") << "3.7.4" << false;
        QTest::newRow("3.7.5") << "3.7.5" << true;
        QTest::newRow("3.8.0") << "3.8.0" << true;
        QTest::newRow("3.6.9") << "3.6.9" << false;
    }

    void serverVersionGate()
    {
        QFETCH(QString, version);
        QFETCH(bool, imports);
        QSharedPointer<CSpace> space = addSpace(version);
        QVERIFY(space);
        CFakeHostCalls fake;
        // Queued for the old versions too, so that an empty log there comes from the version check
        // and not from an empty reply.
        fake.queueChanges(true, {changeListRecord(3, QStringLiteral("space-deleted"))});
        QCOMPARE(space->refreshHostServerChangeList(), imports);
        // An old host is not even asked: the refusal comes before the request, not after the
        // answer.
        QCOMPARE(fake.callNames(), imports ? QStringList {"listChng"} : QStringList());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), imports ? 1 : 0);
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(imports ? 3 : 0));
    }

    void notKMPv3CompatibleImportsNothing()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // The 3.7.5 row of serverVersionGate shows that such a Space would otherwise import, so
        // this flag alone makes the difference here.
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = false;
        CFakeHostCalls fake;
        QVERIFY(!space->refreshHostServerChangeList());
        QVERIFY(fake.journal().isEmpty());
    }

    // No reply is queued, and the refresh is still expected to succeed. The arguments are read by
    // position from the first call in the journal.
    void requestArguments()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        QVERIFY(space->refreshHostServerChangeList());
        const QVariantList args = fake.journal().first().args;
        QCOMPARE(args.at(0).toUInt(), space->getSpaceID());
        // Both sides are compared as text, so the request has to be built with the same component
        // mask, 0xFF, to match.
        QCOMPARE(args.at(1).toString(), space->getSpaceURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        QCOMPARE(args.at(3).toULongLong(), space->getRestoreID());
    }

    // Both records are in the log already, so nothing is added, yet the refresh still has to move
    // the stored ID. It must do so with a single doSpaceModified signal.
    void knownRecordsOnlyStoreHighestID()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        // Flags 33 is what an imported entry carries, apart from its notification bits. Together
        // with the RemoteID it makes the row count as a known server record.
        m_Fixture->db().addLog(spaceID, {{"Type", 84}, {"Flags", 33}, {"RemoteID", 5}});
        m_Fixture->db().addLog(spaceID, {{"Type", 83}, {"Flags", 33}, {"RemoteID", 9}});
        CFakeHostCalls fake;
        // The higher ID comes first in the reply. Storing the ID of the record handled last would
        // give 5, while the highest gives the 9 expected below.
        fake.queueChanges(true,
            {changeListRecord(9, QStringLiteral("snapshot-deleted")), changeListRecord(5, QStringLiteral("cleanup-files"))});
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QVERIFY(space->refreshHostServerChangeList());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 2);
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(9));
        QCOMPARE(changeListStoredID(spaceID), quint64(9));
        QCOMPARE(modified.count(), 1);
    }

    // The counterpart of knownRecordsOnlyStoreHighestID: the same remote ID on a local entry must
    // not suppress the import, or a server change would be lost.
    void localEntryWithSameRemoteIDIsNotKnown()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // Flags 33 | LF_Local: not a server record.
        m_Fixture->db().addLog(space->getSpaceID(), {{"Type", 84}, {"Flags", 33 | 2}, {"RemoteID", 5}});
        CFakeHostCalls fake;
        fake.queueChanges(true, {changeListRecord(5, QStringLiteral("cleanup-files"))});
        QVERIFY(space->refreshHostServerChangeList());
        // The seeded local row plus the imported one.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 2);
    }

    // Each row is one record and the entry expected from it. A type of -1 means that no entry may
    // be written; the metas are listed in stored order.
    void kindsAndConditions_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QVariantMap>("details");
        QTest::addColumn<QString>("admin");
        QTest::addColumn<int>("type");
        QTest::addColumn<ChangeListMetas>("metas");
        // In the expected metas mtyp becomes 48, mq 49 and mage 50. The age is given as text here
        // and still has to arrive as the number 3600.
        const QVariantMap metaOptions {{"type", "metaoptions"}, {"mtyp", 1}, {"mq", 1}, {"mage", "3600"}};
        QTest::newRow("meta-options 1") << "meta-options" << metaOptions << QString()
                                        << int(CDBLogType::LT_MetaOptionsChanged)
                                        << ChangeListMetas {{48, 1}, {49, 1}, {50, 3600}};
        // A copy, whose insert replaces the value under the existing key, so the details of the
        // first row keep their mtyp of 1.
        QVariantMap readConfirmations = metaOptions;
        readConfirmations.insert(QStringLiteral("mtyp"), 1000);
        QTest::newRow("meta-options 1000 without admin") << "meta-options" << readConfirmations << QString() << -1
                                                         << ChangeListMetas();
        QTest::newRow("meta-options 1000 with admin") << "meta-options" << readConfirmations << "root"
                                                      << int(CDBLogType::LT_MetaOptionsChanged)
                                                      << ChangeListMetas {{48, 1000}, {49, 1}, {50, 3600}};
        // Even with an administrator, type 2 gives no entry, so the administrator matters to type
        // 1000 and does not open up the other types.
        QVariantMap settings = metaOptions;
        settings.insert(QStringLiteral("mtyp"), 2);
        QTest::newRow("meta-options 2") << "meta-options" << settings << "root" << -1 << ChangeListMetas();
        QTest::newRow("snapshot-options change")
            << "snapshot-options" << QVariantMap {{"type", "change"}, {"snfreq", 60}, {"snq", 1}, {"snmage", 7}}
            << QString() << int(CDBLogType::LT_SnapshotOptionsChanged) << ChangeListMetas {{51, 1}, {52, 60}, {53, 7}};
        QTest::newRow("snapshot-options other type")
            << "snapshot-options" << QVariantMap {{"type", "restore"}, {"snfreq", 60}} << QString()
            << int(CDBLogType::LT_SnapshotOptionsChanged) << ChangeListMetas();
        // The flag comes last, as meta 54, after the two times in 31 and 32. The "type" text
        // becomes no meta.
        QTest::newRow("snapshot-restored")
            << "snapshot-restored" << QVariantMap {{"type", "restore"}, {"flag", 1}, {"ctim", 100}, {"mtim", 200}}
            << QString() << int(CDBLogType::LT_SnapshotRestored) << ChangeListMetas {{31, 100}, {32, 200}, {54, 1}};
        QTest::newRow("snapshot-deleted")
            << "snapshot-deleted" << QVariantMap {{"type", "delsnap"}, {"ctim", 100}} << QString()
            << int(CDBLogType::LT_SnapshotDeleted) << ChangeListMetas {{31, 100}};
        QTest::newRow("cleanup-files") << "cleanup-files" << QVariantMap {{"type", "cleanup"}, {"stim", 1700}}
                                       << QString() << int(CDBLogType::LT_SpaceBlobsCleanedUp)
                                       << ChangeListMetas {{55, 1700}};
        // The details hold a stim as in the row above, but no meta is expected: there 1700 became
        // meta 55, here the value is dropped.
        QTest::newRow("space-deleted") << "space-deleted" << QVariantMap {{"type", "cleanup"}, {"stim", 1}}
                                       << QString() << int(CDBLogType::LT_SpaceDeletedOnServer) << ChangeListMetas();
        QTest::newRow("space-undeleted") << "space-undeleted" << QVariantMap() << QString()
                                         << int(CDBLogType::LT_SpaceUnDeletedOnServer) << ChangeListMetas();
        // A kind the import does not know gives no entry and is no failure either:
        // kindsAndConditions still expects the refresh to succeed and the ID to move to 12.
        QTest::newRow("unknown kind") << "space-renamed" << QVariantMap() << QString() << -1 << ChangeListMetas();
    }

    void kindsAndConditions()
    {
        QFETCH(QString, what);
        QFETCH(QVariantMap, details);
        QFETCH(QString, admin);
        QFETCH(int, type);
        QFETCH(ChangeListMetas, metas);
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CFakeHostCalls fake;
        // With an administrator the record names no member.
        const QString user = admin.isEmpty() ? m_Fixture->userName() : QString();
        fake.queueChanges(true, {changeListRecord(12, what, details, user, QString(), admin)});
        QVERIFY(space->refreshHostServerChangeList());
        // Checked ahead of the branch on the type, so it holds for ignored records as well.
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(12));
        const QList<CDBLog> entries = changeListEntries();
        if (type < 0) {
            QVERIFY(entries.isEmpty());
            return;
        }
        QCOMPARE(entries.size(), 1);
        const CDBLog &entry = entries.first();
        QCOMPARE(int(entry.getType()), type);
        // The notification bits add up to 28 and are masked out. A stored 41, for example, is 33
        // plus bit 8 and passes.
        QCOMPARE(int(entry.getFlags()) & ~kChangeListNotificationFlags, 33);
        QCOMPARE(entry.getRemoteID(), 12ULL);
        QCOMPARE(entry.getTimestamp(), QDateTime::fromSecsSinceEpoch(1800000012, Qt::UTC));
        QCOMPARE(entry.getSpaceID(), space->getSpaceID());
        // The details belong in the metas alone, so no detail row may appear.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail")), 0);
        QCOMPARE(changeListMetasOf(entry), metas);
    }

    // The middle record lacks its mtyp. The import is all or nothing: record 3, valid and listed
    // earlier, must leave no entry, and record 5 must not be taken either.
    void metaOptionsWithoutTypeAbortsEverything()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // Starts from 2 and not from 0, so that a failed import which reset the ID would be
        // noticed.
        QVERIFY(space->setLastServerChangeRemoteID(2));
        CFakeHostCalls fake;
        fake.queueChanges(true,
            {changeListRecord(3, QStringLiteral("cleanup-files"), {{"type", "cleanup"}, {"stim", 1}}),
                changeListRecord(4, QStringLiteral("meta-options"), {{"type", "metaoptions"}, {"mq", 1}}),
                changeListRecord(5, QStringLiteral("space-deleted"))});
        CLogCapture log;
        QVERIFY(!space->refreshHostServerChangeList());
        QCOMPARE(log.assertConditions(), QStringList {"ok"});
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta")), 0);
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(2));
        QCOMPARE(changeListStoredID(space->getSpaceID()), quint64(2));
    }

    // A successful reply without records sets the ID back to 0. The old 10 does not survive as a
    // maximum, unlike in failedRequestKeepsStoredID.
    void emptyReplyStoresZero()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setLastServerChangeRemoteID(10));
        CFakeHostCalls fake;
        fake.queueChanges(true, {});
        QVERIFY(space->refreshHostServerChangeList());
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(0));
        QCOMPARE(changeListStoredID(space->getSpaceID()), quint64(0));
    }

    void failedRequestKeepsStoredID()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setLastServerChangeRemoteID(10));
        CFakeHostCalls fake;
        fake.queueFailure(QStringLiteral("listChng"));
        // Created after the ID was set to 10, because that change sends the same signal and would
        // spoil the count of 0.
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QVERIFY(!space->refreshHostServerChangeList());
        QCOMPARE(space->getLastServerChangeRemoteID(), quint64(10));
        QCOMPARE(changeListStoredID(space->getSpaceID()), quint64(10));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(modified.count(), 0);
    }

    // The four records differ only in who made the change, so each entry shows one way of finding
    // the address: a member, an address-book entry, an administrator and an unknown user.
    void attribution()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        const CSpaceFixture::Member bob = addMember(space, QStringLiteral("bob"), QStringLiteral("bob@example.org"));
        QVERIFY(bob.userID != 0);
        // Carol is in the address book but no member of this Space.
        quint32 carol = 0;
        bool changed = false;
        QVERIFY(CUserManager::instance()->updateAddressBook(QStringLiteral("carol"), QString(),
            QStringLiteral("carol@example.org"), QString(), CUserAddress::VP_MakeVisible, carol, changed, false, false,
            QString()));
        // Counted once bob and carol are in place, so the increase of 2 expected later stands for
        // root and dave alone.
        const int addressesBefore = CDBFixture::count(QStringLiteral("tbl_addressbook"));

        CFakeHostCalls fake;
        // The first record carries an email that is not bob's, so the name has to decide. The last
        // one names both a user and an administrator; the user wins, and "ignored" gets no address
        // entry.
        fake.queueChanges(true,
            {changeListRecord(1, QStringLiteral("space-deleted"), {}, QStringLiteral("bob"), QStringLiteral("other@x")),
                changeListRecord(2, QStringLiteral("space-deleted"), {}, QStringLiteral("carol")),
                changeListRecord(3, QStringLiteral("space-deleted"), {}, QString(), QString(), QStringLiteral("root")),
                changeListRecord(4, QStringLiteral("space-deleted"), {}, QStringLiteral("dave"),
                    QStringLiteral("dave@example.org"), QStringLiteral("ignored"))});
        QVERIFY(space->refreshHostServerChangeList());
        const QList<CDBLog> entries = changeListEntries();
        QCOMPARE(entries.size(), 4);

        // A member by name: its user and address, no device.
        QCOMPARE(entries.at(0).getUserID(), bob.userID);
        QCOMPARE(entries.at(0).getAddressID(), bob.addressID);
        QCOMPARE(entries.at(0).getDeviceID(), 0u);
        // An address-book entry that is no member.
        QCOMPARE(entries.at(1).getUserID(), 0u);
        QCOMPARE(entries.at(1).getAddressID(), carol);
        // The administrator and an unknown user get new, invisible entries.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), addressesBefore + 2);
        const quint32 root = CUserManager::instance()->getAddressBook(QStringLiteral("root"), QString());
        QVERIFY(root != 0);
        QCOMPARE(entries.at(2).getAddressID(), root);
        QCOMPARE(entries.at(2).getUserID(), 0u);
        const CUserAddress dave = CUserManager::instance()->getAddress(QStringLiteral("dave"));
        QCOMPARE(entries.at(3).getAddressID(), dave.getAddressID());
        QCOMPARE(dave.getRegEmail(), QStringLiteral("dave@example.org"));
        QVERIFY(dave.getFlags().testFlag(CUserAddress::A_Invisible));
        QVERIFY(CUserManager::instance()->getAddress(QStringLiteral("root")).getFlags().testFlag(CUserAddress::A_Invisible));
    }

    void setLastServerChangeRemoteID()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        // The ID is 0 already. Setting the same value succeeds but must not announce a change.
        QVERIFY(space->setLastServerChangeRemoteID(0));
        QCOMPARE(modified.count(), 0);
        // This is 2 to the power of 32. Cut down to 32 bits it would become 0, the value already
        // held, so a narrow type or column anywhere on the way would show.
        QVERIFY(space->setLastServerChangeRemoteID(Q_UINT64_C(0x100000000)));
        QCOMPARE(modified.count(), 1);
        QCOMPARE(changeListStoredID(space->getSpaceID()), Q_UINT64_C(0x100000000));
        // Loads the Space from its row again, so the next line tests the reading side as well as
        // the stored value.
        QVERIFY(space->reinitFromDB());
        QCOMPARE(space->getLastServerChangeRemoteID(), Q_UINT64_C(0x100000000));
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
KM_TEST_MAIN(TestChangeList)
#include "tst_changelist.moc"
