/*
 * Builds small snapshots by hand, loads them into a space and checks how the IDs in their records
 * are translated into the database's own IDs. The free functions make single records, `base()`
 * supplies the address, member and device that those records refer to, and `load()` writes the
 * list to a file and reads it back through `CSnapshot`. Results are then checked in three ways:
 * the return value of the load, the conditions caught by `CLogCapture`, and the table rows read
 * with `remapValue()`. The fixture is rebuilt before each test row, so rows share no space.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "core/UserManager.h"
#include "cryptography/SuperPIN.h"
#include "db/DBQuery.h"
#include "snapshots/LocalIDLookUp.h"
#include "sync/Snapshot.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SnapshotFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

// `addColumn` and `QFETCH` carry the record lists of `references()` inside a QVariant, which
// requires the list type to be declared to the meta-type system.
Q_DECLARE_METATYPE(QList<CSnapshotData>)

namespace {

// Snapshot IDs of the base records; the database's own IDs differ.
const unsigned int kRemapAddress = 501;
const unsigned int kRemapUser = 601;
// Creator, trasher and publisher fields in these tests hold this device ID, not the member's ID,
// so those records resolve only when `base()` precedes them.
const unsigned int kRemapDevice = 701;

// The global ID is derived from the ID, so 10 gives "file-10" and records with different IDs stay
// distinct. No current version is set; a test that needs one sets it afterwards.
CSnapshotData remapFile(unsigned int id, const QString &path, const QString &name)
{
    CSnapshotData d(CSnapshotDataType::SDT_FileData);
    d.m_FileData.setID(id);
    d.m_FileData.setCreatorID(kRemapDevice);
    d.m_FileData.setPath(path);
    d.m_FileData.setName(name);
    d.m_FileData.setGlobalID("file-" + QByteArray::number(id));
    d.m_FileData.setVersionNo(1);
    d.m_FileData.setIsVisible(true);
    d.m_FileData.setCreateTime(QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    return d;
}

// `parent` 0 means the version has no parent. `file` and `parent` are snapshot IDs, to be
// translated during the load.
CSnapshotData remapVersion(unsigned int id, unsigned int file, unsigned int parent = 0)
{
    CSnapshotData d(CSnapshotDataType::SDT_VersionData);
    d.m_VersionData.setID(id);
    d.m_VersionData.setFileID(file);
    d.m_VersionData.setCreatorID(kRemapDevice);
    d.m_VersionData.setParentVersionID(parent);
    d.m_VersionData.setVersionNo(1);
    d.m_VersionData.setGlobalID("version-" + QByteArray::number(id));
    d.m_VersionData.setCreateTime(QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
    return d;
}

// Everything follows from the ID: 5 gives "detail 5" and hash 7005. Two calls with the same ID
// therefore yield identical records, which the duplicate row in `references_data()` uses.
CSnapshotData remapDetail(unsigned int id)
{
    CSnapshotData d(CSnapshotDataType::SDT_LogDetailData);
    d.m_LogDetailData.setID(id);
    d.m_LogDetailData.setDetail(QStringLiteral("detail %1").arg(id));
    d.m_LogDetailData.setDetailHash(7000 + id);
    return d;
}

// Member and address are fixed to those of `base()`, while device and detail can be passed as 0 to
// leave the reference empty.
CSnapshotData remapLog(unsigned int id, unsigned int device, unsigned int detail)
{
    CSnapshotData d(CSnapshotDataType::SDT_LogData);
    d.m_LogData.setID(id);
    d.m_LogData.setUserID(kRemapUser);
    d.m_LogData.setDeviceID(device);
    d.m_LogData.setAddressID(kRemapAddress);
    d.m_LogData.setType(CDBLogType::LogType(31));
    d.m_LogData.setDate(2461101);
    d.m_LogData.setTime(1000);
    d.m_LogData.setDetailID1(detail);
    return d;
}

// Reads the first column of the first row. The statement may have one placeholder, for the space
// ID. A failed query or an empty result gives 0xFFFFFFFF rather than 0, because several tests
// expect a stored 0 and must not accept a missing row in its place.
unsigned int remapValue(const QString &statement, quint32 spaceID)
{
    CDBQuery q = CDBQuery::mkPrepared(statement);
    q.bindValue(0, QVariant(spaceID));
    return q.execute() && q.next() ? q.valueAsUInt(0, nullptr, true) : 0xFFFFFFFFu;
}

} // namespace

// QtTest calls `init()` and `cleanup()` around each test function and around each data row of the
// data-driven ones.
class TestSnapshotRemapping : public QObject
{
    Q_OBJECT

private:
    // Owned here and valid between `init()` and `cleanup()`; `base()` also reads the local user's
    // name from it.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // The local user's address, member (creator and owner) and device.
    QList<CSnapshotData> base() const
    {
        CSnapshotData address(CSnapshotDataType::SDT_AddressData);
        address.m_AddressData.setID(kRemapAddress);
        address.m_AddressData.setUserRegName(m_Fixture->userName());
        CSnapshotData user(CSnapshotDataType::SDT_UserData);
        user.m_UserData.setID(kRemapUser);
        user.m_UserData.setAddressID(kRemapAddress);
        user.m_UserData.setUserStatus(CSpaceUser::U_ACTIVE);
        user.m_UserData.setUserRights(CRightMap::ERightFlags(0x7FF));
        user.m_UserData.setIsSpaceCreator(true);
        user.m_UserData.setIsSpaceOwner(true);
        CSnapshotData device(CSnapshotDataType::SDT_DeviceData);
        device.m_DeviceData.setID(kRemapDevice);
        device.m_DeviceData.setUserID(kRemapUser);
        device.m_DeviceData.setDeviceGlobalID("SNAPSHOTDEVICE");
        device.m_DeviceData.setDeviceStatus(CUserDevice::D_ACTIVE);
        device.m_DeviceData.setDeviceCategory(CSettings::DevCatComputer);
        // The order matters: user 601 refers to address 501 and device 701 refers to user 601, so
        // each record comes after the one it names. Tests append their own records behind these
        // three.
        return {address, user, device};
    }

    // Returns false both when the file cannot be written and when the load is refused. Tests that
    // expect false therefore also look for the logged condition, which ties the result to the
    // load. `insert` is handed on unchanged; false is used by `checkModeMemberWithoutMember()`.
    bool load(CSpace *space, const QList<CSnapshotData> &records, bool insert = true)
    {
        if (!SnapshotFixture::writeFile(space, "REMAP", SnapshotFixture::encode(records)))
            return false;
        // Declared before the snapshot, which is given its address, so that it is destroyed after
        // it.
        CSnapshotTestTask task;
        CSnapshot snapshot(space, &task);
        return snapshot.load("REMAP", insert);
    }

private slots:
    void init()
    {
        // The instance is shared by the whole process and outlives the fixture, so its state is
        // put back before a new fixture is built.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // QtTest runs this even after a failed test, so the old fixture is gone before the next
    // `init()` creates another.
    void cleanup() { m_Fixture.reset(); }

    // Exercises the ID table directly, without a space or a snapshot file.
    void lookUp()
    {
        CLocalIDLookUp lookUp;
        CLogCapture log;
        bool ok = false;
        // Key 0 means "no reference": it translates to 0 and counts as found although nothing was
        // stored. The absent key 4 also returns 0, so `ok` is what tells the two cases apart.
        QCOMPARE(lookUp.getValue(&lookUp.m_FileIDs, 0, &ok), 0u);
        QVERIFY(ok);
        QCOMPARE(lookUp.getValue(&lookUp.m_FileIDs, 4, &ok), 0u);
        QVERIFY(!ok);
        lookUp.setValue(&lookUp.m_FileIDs, 4, 40);
        QCOMPARE(lookUp.getValue(&lookUp.m_FileIDs, 4, &ok), 40u);
        QVERIFY(ok);
        // The same number may occur as a file ID and as a version ID; key 4 stored for files must
        // not be found among versions.
        QCOMPARE(lookUp.getValue(&lookUp.m_VersionIDs, 4, &ok), 0u);
        QVERIFY(!ok);
        // An entry whose stored value is 0 counts as unresolved, so key 5 reports not found
        // despite having been set.
        lookUp.setValue(&lookUp.m_FileIDs, 5, 0);
        lookUp.getValue(&lookUp.m_FileIDs, 5, &ok);
        QVERIFY(!ok);
        // Failed look-ups are reported through `ok` alone and log no condition up to this point.
        QCOMPARE(log.assertConditions(), QStringList());
        // Storing a key twice logs a condition, yet the later value wins: key 4 changes from 40 to
        // 41. A null `ok` pointer is accepted as well.
        lookUp.setValue(&lookUp.m_FileIDs, 4, 41);
        QCOMPARE(lookUp.getValue(&lookUp.m_FileIDs, 4, nullptr), 41u);
        QCOMPARE(lookUp.getValue(nullptr, 4, &ok), 0u);
        QVERIFY(!ok);
        lookUp.setSpaceID(9);
        QCOMPARE(lookUp.getSpaceID(), 9u);
        lookUp.init(0, 1, 2, 3, 4, 5, 6, 7, 8);
        lookUp.clear();
        QVERIFY(lookUp.m_FileIDs.isEmpty());
        QCOMPARE(lookUp.getSpaceID(), 0u);
        // The list is compared in full and in order: the repeated key 4, the null map, and then
        // the space ID being 0.
        QCOMPARE(log.assertConditions(),
            (QStringList {QStringLiteral("!m->contains(key)"), QStringLiteral("m"), QStringLiteral("m_SpaceID")}));
    }

    // Each row's records are appended to `base()`. `loaded` is the expected result of the load,
    // and `assertion` is a condition that must be logged, with an empty string demanding that none
    // is.
    void references_data()
    {
        QTest::addColumn<QList<CSnapshotData>>("records");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("assertion");

        CSnapshotData trashed = remapFile(10, QStringLiteral("/"), QStringLiteral("t"));
        // Version 20 has parent 0 and log 30 has device 0 and detail 0; these empty references
        // must neither fail the load nor log anything.
        QTest::newRow("references 0 translate to 0")
            << QList<CSnapshotData> {trashed, remapVersion(20, 10), remapDetail(1), remapLog(30, 0, 0)}
            << true << QString();
        // Version 20 names parent 21, which follows it in the stream. Nothing is stored for 21
        // when 20 is handled, so a parent has to precede its children.
        QTest::newRow("parent version later in the stream")
            << QList<CSnapshotData> {remapFile(10, QStringLiteral("/"), QStringLiteral("a")),
                   remapVersion(20, 10, 21), remapVersion(21, 10)}
            << false << QStringLiteral("ok");
        // File 10 and the creating device are both in the stream, which leaves version 99 as the
        // reference that cannot be resolved.
        CSnapshotData comment(CSnapshotDataType::SDT_CommentData);
        comment.m_CommentData.setID(3);
        comment.m_CommentData.setFileID(10);
        comment.m_CommentData.setVersionID(99);
        comment.m_CommentData.setCreatorID(kRemapDevice);
        comment.m_CommentData.setGlobalID("c3");
        QTest::newRow("comment on a version not in the snapshot")
            << QList<CSnapshotData> {remapFile(10, QStringLiteral("/"), QStringLiteral("a")), remapVersion(20, 10), comment}
            << false << QStringLiteral("ok");
        // Same idea as the comment above: file and publisher resolve, version 98 does not.
        CSnapshotData publication(CSnapshotDataType::SDT_PublishedVersionData);
        publication.m_PublishedVersionData.setID(4);
        publication.m_PublishedVersionData.setFileID(10);
        publication.m_PublishedVersionData.setVersionID(98);
        publication.m_PublishedVersionData.setPublisherID(kRemapDevice);
        QTest::newRow("publication of a version not in the snapshot")
            << QList<CSnapshotData> {remapFile(10, QStringLiteral("/"), QStringLiteral("a")), remapVersion(20, 10), publication}
            << false << QStringLiteral("ok");
        // The base member has ID 601, so 999 matches no user. The lambda is called on the spot to
        // build the record inside the list.
        QTest::newRow("device of an unknown member")
            << QList<CSnapshotData> {[] {
                   CSnapshotData d(CSnapshotDataType::SDT_DeviceData);
                   d.m_DeviceData.setID(702);
                   d.m_DeviceData.setUserID(999);
                   return d;
               }()}
            << false << QStringLiteral("ok");
        // The second record stores key 5 again. As in `lookUp()`, this logs a condition but is not
        // an error, so the load still succeeds.
        QTest::newRow("two records with one ID")
            << QList<CSnapshotData> {remapDetail(5), remapDetail(5)} << true
            << QStringLiteral("!m->contains(key)");
    }

    void references()
    {
        QFETCH(QList<CSnapshotData>, records);
        QFETCH(bool, loaded);
        QFETCH(QString, assertion);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Refs"));
        QVERIFY(space);
        CLogCapture log;
        QCOMPARE(load(space.data(), base() + records), loaded);
        // With a named condition it is enough that the log contains it; other conditions may
        // appear beside it.
        if (assertion.isEmpty())
            QCOMPARE(log.assertConditions(), QStringList());
        else
            QVERIFY2(log.assertConditions().contains(assertion), qPrintable(log.assertConditions().join(',')));
    }

    // Loads one snapshot with several special values and then compares the stored columns with
    // what the records held.
    void rowsAsInserted()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Rows"));
        QVERIFY(space);
        const quint32 sid = space->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(sid);
        CSnapshotData file = remapFile(10, QStringLiteral("/"), QStringLiteral("a"));
        file.m_FileData.setPermissions(QFileDevice::Permissions(QFlag(0x7055)));
        file.m_FileData.setDocumentMonth(13);
        // File 10 and version 20 refer to each other, so one of them must name a record that comes
        // later. Unlike a parent version, the current version may do so: the load succeeds and the
        // join below finds the file pointing at its version row.
        file.m_FileData.setCurrentVersionID(20);
        CSnapshotData trashed = remapFile(11, QStringLiteral("/"), QStringLiteral("t"));
        trashed.m_FileData.setIsTrashed(true);
        trashed.m_FileData.setHasNameConflict(true);
        trashed.m_FileData.setIsVirtual(true);
        trashed.m_FileData.setTrasherID(kRemapDevice);
        trashed.m_FileData.setTrashTime(QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        CSnapshotData meta(CSnapshotDataType::SDT_LogMetaData);
        meta.m_LogMetaData.setID(1);
        meta.m_LogMetaData.setLogID(30);
        meta.m_LogMetaData.setType(CDBLogMetaType::LMT_FileID);
        // No file has ID 9999, while the second entry names file 10. An unresolved ID in log
        // metadata does not fail the load; the first value is stored as 0 and the second as the
        // database ID of file "a".
        meta.m_LogMetaData.setValue(9999);
        CSnapshotData meta2 = meta;
        meta2.m_LogMetaData.setID(2);
        meta2.m_LogMetaData.setValue(10);
        CLogCapture log;
        QVERIFY(load(space.data(), base() + QList<CSnapshotData> {file, remapVersion(20, 10), trashed,
            remapVersion(21, 11), remapDetail(1), remapLog(30, kRemapDevice, 1), meta, meta2}));
        // Month 13 is the sole cause of a logged condition, so the unresolved 9999 passes
        // silently. The month itself is stored as 0.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("(month <= 12)")});

        // The creator and local member keeps its row.
        QCOMPARE(remapValue(QStringLiteral("SELECT COUNT(*) FROM tbl_user WHERE UserSpaceID = ?"), sid), 1u);
        // The owner is the member row that the fixture had already created, not snapshot ID 601.
        QCOMPARE(remapValue(QStringLiteral("SELECT SpaceOwner FROM tbl_space WHERE ID = ?"), sid), local.userID);
        // 0x7055 grants the owner everything but has no bits in Qt's separate "user" group. The
        // stored value gains 0x0700, giving 0x7755, while the group and other bits stay as they
        // were.
        QCOMPARE(remapValue(QStringLiteral("SELECT Permissions FROM tbl_file WHERE SpaceID = ? AND Name = 'a'"), sid), 0x7755u);
        QCOMPARE(remapValue(QStringLiteral("SELECT DocumentMonth FROM tbl_file WHERE SpaceID = ? AND Name = 'a'"), sid), 0u);
        // An exact comparison: the row holds 6 and no further bit, although the record had the
        // trashed, name conflict and virtual properties all set.
        QCOMPARE(remapValue(QStringLiteral("SELECT Flags FROM tbl_file WHERE SpaceID = ? AND Name = 't'"), sid), 4u | 2u);
        const unsigned int fileID = remapValue(QStringLiteral("SELECT ID FROM tbl_file WHERE SpaceID = ? AND Name = 'a'"), sid);
        QCOMPARE(remapValue(QStringLiteral("SELECT f.CurrentVersionID = v.ID FROM tbl_file f JOIN tbl_version v "
                                           "ON v.FileID = f.ID WHERE f.SpaceID = ? AND f.Name = 'a'"), sid), 1u);
        QCOMPARE(remapValue(QStringLiteral("SELECT Value FROM tbl_logmeta WHERE SpaceID = ? ORDER BY ID LIMIT 1"), sid), 0u);
        QCOMPARE(remapValue(QStringLiteral("SELECT Value FROM tbl_logmeta WHERE SpaceID = ? ORDER BY ID DESC LIMIT 1"), sid), fileID);
        QCOMPARE(remapValue(QStringLiteral("SELECT Flags FROM tbl_log WHERE SpaceID = ? ORDER BY ID DESC LIMIT 1"), sid), 29u);
    }

    // With `insert` false the records carry IDs taken from the database instead of made-up ones.
    // Dave is in the address book but was not added to the space, so a user record for him must
    // make the load fail.
    void checkModeMemberWithoutMember()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Check"));
        QVERIFY(space);
        const CSpaceFixture::Member local = m_Fixture->localMember(space->getSpaceID());
        quint32 dave = 0;
        bool changed = false;
        QVERIFY(CUserManager::instance()->updateAddressBook(QStringLiteral("dave"), QString(), QString(), QString(),
            CUserAddress::VP_MakeVisible, dave, changed, false, false, QString()));
        CSnapshotData address(CSnapshotDataType::SDT_AddressData);
        address.m_AddressData.setID(dave);
        address.m_AddressData.setUserRegName(QStringLiteral("dave"));
        CSnapshotData user(CSnapshotDataType::SDT_UserData);
        user.m_UserData.setID(local.userID + 100);
        user.m_UserData.setAddressID(dave);
        CLogCapture log;
        QVERIFY(!load(space.data(), {address, user}, false));
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
    }

    // The file and version are the ordinary ones; what differs is the space's export phase. The
    // masks test a single bit per row, 128 for the file and 16 for the version, and ignore other
    // flags.
    void exportPhaseMakesEverythingOffline()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Export");
        options.phaseOptions = CSpace::PF_Export;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(load(space.data(), base() + QList<CSnapshotData> {remapFile(10, QStringLiteral("/"), QStringLiteral("a")), remapVersion(20, 10)}));
        const quint32 sid = space->getSpaceID();
        QCOMPARE(remapValue(QStringLiteral("SELECT Flags & 128 FROM tbl_file WHERE SpaceID = ? AND Name = 'a'"), sid), 128u);
        QCOMPARE(remapValue(QStringLiteral("SELECT Flags & 16 FROM tbl_version WHERE SpaceID = ?"), sid), 16u);
    }

    // An address whose registered name is already in the address book keeps its row, while an
    // unknown name gets a new one.
    void addressReuse()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Addresses"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        const CSpaceFixture::Member existing = m_Fixture->addMember(space->getSpaceID(), bob);
        // Gives bob a flag different from the one in the snapshot, so the later comparison shows
        // that the snapshot's flags neither replace the stored ones nor are added to them.
        CUserManager::instance()->updateAddressFlag(existing.addressID, CUserAddress::A_CheckForModification, true);
        CSnapshotData known(CSnapshotDataType::SDT_AddressData);
        known.m_AddressData.setID(900);
        known.m_AddressData.setUserRegName(QStringLiteral("bob"));
        known.m_AddressData.setAddressFlags(CUserAddress::A_Invisible);
        known.m_AddressData.setUserPublicSecret(QStringLiteral("9:88:other"));
        CSnapshotData fresh(CSnapshotDataType::SDT_AddressData);
        fresh.m_AddressData.setID(901);
        fresh.m_AddressData.setUserRegName(QStringLiteral("erin"));
        fresh.m_AddressData.setUserRegEmail(QStringLiteral("erin@example.org"));
        // The text is split at the colons: "5:77:s3cr3t" yields user ID 77 and secret "s3cr3t", as
        // checked below.
        fresh.m_AddressData.setUserPublicSecret(QStringLiteral("5:77:s3cr3t"));
        QVERIFY(load(space.data(), base() + QList<CSnapshotData> {known, fresh}));

        CUserManager *users = CUserManager::instance();
        QCOMPARE(users->getAddressBook(QStringLiteral("bob"), QString()), existing.addressID);
        QCOMPARE(int(users->getAddress(existing.addressID).getFlags()), int(CUserAddress::A_CheckForModification));
        const CUserAddress erin = users->getAddress(QStringLiteral("erin"));
        QVERIFY(erin.getAddressID() != 0);
        QCOMPARE(erin.getRegEmail(), QStringLiteral("erin@example.org"));
        QCOMPARE(erin.getUserID(), 77ULL);
        QCOMPARE(erin.getUserPublicDataSecret(), QStringLiteral("s3cr3t"));
    }

    void inboxLastResetDate_data()
    {
        QTest::addColumn<bool>("inboxUser");
        QTest::newRow("inbox user") << true;
        QTest::newRow("other user") << false;
    }

    // The same inbox record is loaded for both kinds of user. An inbox user gets the current
    // Julian day as reset date, other users get 0, and the flags are 1 either way.
    void inboxLastResetDate()
    {
        QFETCH(bool, inboxUser);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Inbox");
        options.localInboxUser = inboxUser;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        CSnapshotData inbox(CSnapshotDataType::SDT_InboxData);
        inbox.m_InboxData.setID(3);
        inbox.m_InboxData.setCreatorID(kRemapDevice);
        inbox.m_InboxData.setGlobalID("inbox-3");
        inbox.m_InboxData.setPath(QStringLiteral("/a/"));
        inbox.m_InboxData.setDeleted(true);
        inbox.m_InboxData.setCreateTime(QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
        // The day is read before and after the load so that a run crossing midnight still matches
        // one of the two.
        const qint64 before = QDate::currentDate().toJulianDay();
        QVERIFY(load(space.data(), base() + QList<CSnapshotData> {inbox}));
        const qint64 after = QDate::currentDate().toJulianDay();
        const unsigned int date = remapValue(QStringLiteral("SELECT LastResetDate FROM tbl_inbox WHERE SpaceID = ?"), space->getSpaceID());
        if (inboxUser)
            QVERIFY(date == before || date == after);
        else
            QCOMPARE(date, 0u);
        QCOMPARE(remapValue(QStringLiteral("SELECT Flags FROM tbl_inbox WHERE SpaceID = ?"), space->getSpaceID()), 1u);
    }

    void dotNamesNeverReachTheDisk_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("name ..") << QStringLiteral("/") << QStringLiteral("..");
        QTest::newRow("name .") << QStringLiteral("/") << QStringLiteral(".");
        QTest::newRow("path through ..") << QStringLiteral("/a/../") << QStringLiteral("x");
    }

    // Such records do not fail the load. The row keeps its name unchanged, which is how the query
    // finds it, and is marked by flags instead.
    void dotNamesNeverReachTheDisk()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Dots"));
        QVERIFY(space);
        QVERIFY(load(space.data(), base() + QList<CSnapshotData> {remapFile(10, path, name), remapVersion(20, 10)}));
        // Two values have to be bound here, which `remapValue()` does not support.
        CDBQuery q = CDBQuery::mkPrepared(QStringLiteral("SELECT Flags FROM tbl_file WHERE SpaceID = ? AND Name = ?"));
        q.bindValue(0, QVariant(space->getSpaceID()));
        q.bindValue(1, name);
        QVERIFY(q.execute() && q.next());
        // Both bits, 32 and 64, must be set; the mask leaves the remaining flags unchecked.
        QCOMPARE(q.valueAsUInt(0, nullptr, true) & (32u | 64u), 32u | 64u);
    }
};

// The class with `Q_OBJECT` is defined in a .cpp file, so the generated .moc file has to be
// included after it.
KM_TEST_MAIN(TestSnapshotRemapping)
#include "tst_remapping.moc"
