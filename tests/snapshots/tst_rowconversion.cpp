/*
 * Checks how single database rows become the records of a snapshot. Most tests write known values
 * into a row of the fixture Space with SQL, pick that row out of the list query for its type with
 * convert(), and compare the fields of the CSnapshotData that dataFromQuery() returns. The
 * fixture, the IDs in m_S and the CSnapshot are shared members rebuilt for every test and data
 * row. A recurring subject is how a stored 0 or NULL comes out, since some fields give the epoch
 * and others a null date.
 */
#include <QtTest>

#include <memory>

#include <QFileInfo>

#include "core/Space.h"
#include "cryptography/BasicCrypter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBSpaceMetaType.h"
#include "sync/Snapshot.h"
#include "snapshots/SnapshotCrypter.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SnapshotFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using Type = CSnapshotDataType::SnapshotDataType;

// The expected value for date fields where an empty column is converted to time 0 instead of a
// null QDateTime.
const QDateTime kRowConvEpoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);

// Takes a double because the times are also data columns bound to queries as doubles. Whole
// milliseconds stay exact up to 2^53, about 9.0e15, and the largest time used here,
// 99999999999999, is far below that.
QDateTime rowConvTime(double ms)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

// The query positioned on the row with the given ID.
bool rowConvSeek(CDBQuery &query, quint32 id)
{
    // Moves forward through the result and leaves the query standing on the match, ready for the
    // conversion. After a miss the rows are used up, so every lookup needs a newly made query.
    while (query.next()) {
        if (query.valueAsUInt(QStringLiteral("ID"), nullptr, true) == id)
            return true;
    }
    return false;
}

} // namespace

class TestSnapshotRowConversion : public QObject
{
    Q_OBJECT

private:
    // Owns the database that the Space and the snapshot work on, so it is created first and
    // released last.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // The IDs and keys of the rows SnapshotFixture::build() created; the tests address rows
    // through it instead of using fixed numbers.
    CSnapshotFixtureSpace m_S;
    // Built on the raw pointer of m_S.space, so it must be gone before m_S is replaced.
    std::unique_ptr<CSnapshot> m_Snapshot;

    // The row of a type's snapshot query with that ID, converted.
    CSnapshotData convert(Type type, CDBQuery query, quint32 id, bool &ok)
    {
        // Cleared first, so a row that is not found reports failure just as a failed conversion
        // does. The record returned in that case is a mere placeholder of type SDT_EndOfStream.
        // Callers therefore check ok before they look at a field.
        ok = false;
        if (!rowConvSeek(query, id))
            return CSnapshotData(CSnapshotDataType::SDT_EndOfStream);
        return m_Snapshot->dataFromQuery(type, query, ok);
    }

    // Wraps the single fixture Space for the queries that take a list of Spaces.
    QList<unsigned int> spaceIDs() const { return {m_S.spaceID}; }

private slots:
    // The order matters: the fixture supplies the database, build() fills it and yields the Space,
    // and the snapshot is then created on that Space.
    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_S = SnapshotFixture::build(*m_Fixture);
        QVERIFY(m_S.spaceID);
        m_Snapshot.reset(new CSnapshot(m_S.space.data(), nullptr));
    }

    // Releases in the opposite order of init(): the snapshot points to the Space held by m_S, and
    // both depend on the fixture.
    void cleanup()
    {
        m_Snapshot.reset();
        m_S = CSnapshotFixtureSpace();
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    void address_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("secret");
        QTest::newRow("no profile") << QString() << QString();
        // The public secret is put together from three profile elements as PrivMod, UserID and
        // PubDataSecret with colons between them: 5, 77 and s3cr3t give 5:77:s3cr3t.
        QTest::newRow("secret") << QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><UserID>77</UserID><PrivMod>5</PrivMod>"
            "<PubDataSecret>s3cr3t</PubDataSecret></Profile>")
                                << QStringLiteral("5:77:s3cr3t");
        // The same profile with PrivMod 0 gives no secret at all, rather than one that begins with
        // 0.
        QTest::newRow("counter 0") << QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><UserID>77</UserID><PrivMod>0</PrivMod>"
            "<PubDataSecret>s3cr3t</PubDataSecret></Profile>")
                                   << QString();
    }

    void address()
    {
        QFETCH(QString, profile);
        QFETCH(QString, secret);
        CDBQuery update = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_addressbook SET UserProfile = ?, AddressFlags = 4 WHERE ID = ?"));
        // An empty profile is bound as a null QVariant and so stored as NULL, which makes the
        // first row test a missing profile and not an empty document.
        update.bindValue(0, profile.isEmpty() ? QVariant() : QVariant(profile.toUtf8()));
        update.bindValue(1, QVariant(m_S.bob.addressID));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_AddressData,
            CDBAPI().getAllAddressesBySpaceID(m_S.spaceID, 0, 0), m_S.bob.addressID, ok);
        QVERIFY(ok);
        QCOMPARE(d.getSnapshotDataType(), CSnapshotDataType::SDT_AddressData);
        QCOMPARE(d.m_AddressData.getID(), m_S.bob.addressID);
        QCOMPARE(d.m_AddressData.getUserRegName(), QStringLiteral("bob"));
        QCOMPARE(d.m_AddressData.getUserRegEmail(), QStringLiteral("bob@example.org"));
        QCOMPARE(d.m_AddressData.getRegServerName(), QStringLiteral("KavrimondMaster"));
        QCOMPARE(int(d.m_AddressData.getAddressFlags()), 4);
        // An empty expected string covers both the missing profile and counter 0; the conversion
        // still succeeds in these cases.
        QCOMPARE(d.m_AddressData.getUserPublicSecret(), secret);
    }

    // Both rows store the same times, rights and status. What differs is who the member is, and
    // creator and owner have to follow from that.
    void member_data()
    {
        QTest::addColumn<bool>("local");
        QTest::newRow("creator and owner") << true;
        QTest::newRow("other member") << false;
    }

    void member()
    {
        QFETCH(bool, local);
        const quint32 id = local ? m_S.local.userID : m_S.bob.userID;
        // Sets one time to 0, one to NULL and two to distinct small values, so that a mix-up of
        // the time columns shows in the comparisons.
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_user SET LeaveTime = 0, InviteTime = 1234, KickTime = NULL, "
            "LastActiveTime = 5678, UserRights = 0x541, UserStatus = 2 WHERE ID = ?"));
        update.bindValue(0, QVariant(id));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(
            CSnapshotDataType::SDT_UserData, CDBAPI().getSpaceUsers(m_S.spaceID, 0, 0), id, ok);
        QVERIFY(ok);
        QCOMPARE(d.m_UserData.getID(), id);
        QCOMPARE(d.m_UserData.getAddressID(), local ? m_S.local.addressID : m_S.bob.addressID);
        QCOMPARE(int(d.m_UserData.getUserStatus()), 2);
        QCOMPARE(int(d.m_UserData.getUserRights()), 0x541);
        // The join time is not part of the update above; it is the value the fixture stored.
        QCOMPARE(d.m_UserData.getJoinTime(), rowConvTime(1700000000000.0));
        // A stored 0 (or none) is the epoch, not a missing date.
        QCOMPARE(d.m_UserData.getLeaveTime(), kRowConvEpoch);
        QCOMPARE(d.m_UserData.getKickTime(), kRowConvEpoch);
        QCOMPARE(d.m_UserData.getInviteTime(), rowConvTime(1234));
        QCOMPARE(d.m_UserData.getLastActiveTime(), rowConvTime(5678));
        QCOMPARE(d.m_UserData.isSpaceCreator(), local);
        QCOMPARE(d.m_UserData.isSpaceOwner(), local);
    }

    void device()
    {
        // Bob's second device. QList::value() gives 0 if there is none, and the lookup for that ID
        // would then leave ok false.
        const quint32 id = m_S.bob.deviceIDs.value(1);
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_device SET RegServerDeviceID = 99, DeviceCatagory = 2, LeaveTime = 0, "
            "KickTime = 4321, DeviceName = 'laptop', DeviceType = 'linux' WHERE ID = ?"));
        update.bindValue(0, QVariant(id));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_DeviceData,
            CDBAPI().getSpaceDevicesUserIDDeviceIDASC(m_S.spaceID, 0, 0, 0), id, ok);
        QVERIFY(ok);
        QCOMPARE(d.m_DeviceData.getID(), id);
        QCOMPARE(d.m_DeviceData.getUserID(), m_S.bob.userID);
        QCOMPARE(d.m_DeviceData.getRegServerDeviceID(), 99u);
        QCOMPARE(int(d.m_DeviceData.getDeviceCategory()), 2);
        QCOMPARE(d.m_DeviceData.getDeviceGlobalID(), m_S.bob.deviceGlobalIDs.value(1).toLatin1());
        // As with members, a stored 0 comes out as the epoch, while the kick time next to it keeps
        // its 4321 ms.
        QCOMPARE(d.m_DeviceData.getLeaveTime(), kRowConvEpoch);
        QCOMPARE(d.m_DeviceData.getKickTime(), rowConvTime(4321));
        QCOMPARE(d.m_DeviceData.getDeviceName(), QStringLiteral("laptop"));
        QCOMPARE(d.m_DeviceData.getDeviceType(), QStringLiteral("linux"));
    }

    void fileRecord_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("storedPermissions");
        QTest::addColumn<int>("writtenPermissions");
        // The third hex digit from the right is cleared on writing and the others stay: 0x7755 &
        // 0xF0FF is 0x7055, and 0x7644 becomes 0x7044 likewise.
        QTest::newRow("0x7755") << 0 << 0x7755 << 0x7055;
        QTest::newRow("0x7644") << 1 << 0x7644 << 0x7044;
        // That digit is 0 already, so the value passes through unchanged.
        QTest::newRow("trashed, 0x6000") << 2 << 0x6000 << 0x6000;
    }

    // The index selects one of three fixture files, and the expectations with a condition on it
    // describe what sets that file apart: 1 has a document date and 2 is in the trash.
    void fileRecord()
    {
        QFETCH(int, index);
        QFETCH(int, storedPermissions);
        QFETCH(int, writtenPermissions);
        const quint32 id = m_S.files.at(index);
        // A trashed entry cannot be in a name conflict.
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_file SET Permissions = ?, Attributes = 3, Flags = Flags | 8 | ? | 256 "
            "WHERE ID = ?"));
        update.bindValue(0, QVariant(storedPermissions));
        // Adds bit 16 for files 0 and 1 and nothing for the trashed file 2, which matches the
        // hasNameConflict() check further down.
        update.bindValue(1, QVariant(index == 2 ? 0 : 16));
        update.bindValue(2, QVariant(id));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_FileData,
            CDBAPI().listFilesWithDetails(spaceIDs(), QStringLiteral("/"), QString(), true, false,
                true, true, CDBFile::FC_None, QString(), CDBGlobal::Exact, Qt::CaseSensitive, 0, 0,
                true),
            id, ok);
        QVERIFY(ok);
        const CSnapshotFileData &f = d.m_FileData;
        QCOMPARE(d.getSnapshotDataType(), CSnapshotDataType::SDT_FileData);
        QCOMPARE(f.getID(), id);
        QCOMPARE(int(f.getPermissions()), writtenPermissions);
        QCOMPARE(int(f.getAttributes()), 3);
        // The version list runs over all files: entries 1, 4 and 5 are the current versions of
        // files 0, 1 and 2, with the version numbers 2, 3 and 1 checked at the end.
        QCOMPARE(f.getCurrentVersionID(), index == 0 ? m_S.versions.at(1) : index == 1 ? m_S.versions.at(4) : m_S.versions.at(5));
        QCOMPARE(f.getCreatorID(), m_S.localDevice);
        QCOMPARE(f.getCreateTime(), rowConvTime(1000));
        QVERIFY(!f.isDirectory());
        QVERIFY(f.isVisible());
        QVERIFY(f.hasVersionConflict());
        QCOMPARE(f.hasNameConflict(), index != 2);
        QVERIFY(f.hasDeleteBlocker());
        QVERIFY(!f.isVirtual());
        QCOMPARE(f.isTrashed(), index == 2);
        QCOMPARE(f.getTrasherID(), index == 2 ? m_S.bob.deviceIDs.value(0) : 0u);
        // A file that is not in the trash has a null trash time, not the epoch that members and
        // devices get for a missing date.
        QCOMPARE(f.getTrashTime(), index == 2 ? rowConvTime(5000) : QDateTime());
        // A file without a document date reports 0 for both month and year; file 1 has 5 and 2026.
        QCOMPARE(f.getDocumentMonth(), index == 1 ? 5u : 0u);
        QCOMPARE(f.getDocumentYear(), index == 1 ? 2026u : 0u);
        QCOMPARE(f.getVersionNo(), index == 1 ? 3u : index == 0 ? 2u : 1u);
    }

    // Going by the row names, 32 in the flags marks a virtual entry and 64 an invalid name. An
    // entry with 32 alone stays virtual wherever it lies, while one that also has 64 counts as
    // virtual just when a folder above it is virtual.
    void virtualRule_data()
    {
        QTest::addColumn<QString>("folderPath");
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<uint>("folderFlags");
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<bool>("folderVirtual");
        QTest::addColumn<bool>("entryVirtual");

        // A virtual folder does not pass its state down: the entry has flags 4, without 32, and is
        // written as not virtual.
        QTest::newRow("virtual folder, valid name") << QStringLiteral("/") << QStringLiteral("vf") << 5u + 32u << QStringLiteral("e") << 4u << true << false;
        QTest::newRow("invalid name under a virtual folder")
            << QStringLiteral("/") << QStringLiteral("vf") << 5u + 32u << QStringLiteral("x:y") << 4u + 32u + 64u << true << true;
        // The flags add up to 100 as in the row before, but the folder has 5 instead of 37.
        // Without a virtual folder above, the entry is written as not virtual.
        QTest::newRow("invalid name under a normal folder")
            << QStringLiteral("/") << QStringLiteral("nf") << 5u << QStringLiteral("x:y") << 4u + 32u + 64u << false << false;
        // The entry is itself a folder here, 5 + 32 + 64, and the result is the same as for a
        // file.
        QTest::newRow("invalid virtual folder under a normal one")
            << QStringLiteral("/") << QStringLiteral("nf") << 5u << QStringLiteral("x:y") << 5u + 32u + 64u << false << false;
        // With 4 + 32 the name is valid, so the stored virtual state is kept although the folder
        // is a normal one.
        QTest::newRow("virtual entry, valid name, normal folder")
            << QStringLiteral("/") << QStringLiteral("nf") << 5u << QStringLiteral("e") << 4u + 32u << false << true;
    }

    void virtualRule()
    {
        QFETCH(QString, folderPath);
        QFETCH(QString, folderName);
        QFETCH(uint, folderFlags);
        QFETCH(QString, name);
        QFETCH(uint, flags);
        QFETCH(bool, folderVirtual);
        QFETCH(bool, entryVirtual);
        CDBFixture &db = m_Fixture->db();
        // For the folder vf this builds /vf/, then /vf/sub/, and puts the entry into the latter,
        // so the virtual folder is the entry's grandparent and not its direct parent.
        const quint32 folder = db.addFolder(m_S.spaceID, folderPath, folderName,
            {{"CreatorID", m_S.localDevice}, {"GlobalID", "vr-folder"}, {"Flags", folderFlags}});
        // A deeper level: the rule walks every parent.
        const quint32 sub = db.addFolder(m_S.spaceID, folderPath + folderName + "/", QStringLiteral("sub"),
            {{"CreatorID", m_S.localDevice}, {"GlobalID", "vr-sub"}});
        const quint32 entry = db.addFile(m_S.spaceID, folderPath + folderName + "/sub/", name,
            {{"CreatorID", m_S.localDevice}, {"GlobalID", "vr-entry"}, {"Flags", flags},
                {"VersionNo", 1}});
        QVERIFY(folder && sub && entry);
        // Makes a new query for each conversion, because convert() reads forward and uses up the
        // rows before its match.
        auto all = [this] {
            return CDBAPI().listFilesWithDetails(spaceIDs(), QStringLiteral("/"), QString(), true,
                false, true, true, CDBFile::FC_None, QString(), CDBGlobal::Exact,
                Qt::CaseSensitive, 0, 0, true);
        };
        bool ok = false;
        // The rows are asked for as SDT_FileDataDirs, but the record that comes out has type
        // SDT_FileData, the same as for files.
        const CSnapshotData f = convert(CSnapshotDataType::SDT_FileDataDirs, all(), folder, ok);
        QVERIFY(ok);
        QCOMPARE(f.getSnapshotDataType(), CSnapshotDataType::SDT_FileData);
        QCOMPARE(f.m_FileData.isVirtual(), folderVirtual);
        // The result is not needed. Folder and sub folder go through the same snapshot object
        // ahead of the entry, so the parents have been converted, from the top down, before the
        // entry is.
        convert(CSnapshotDataType::SDT_FileDataDirs, all(), sub, ok);
        QVERIFY(ok);
        const CSnapshotData e = convert(CSnapshotDataType::SDT_FileData, all(), entry, ok);
        QVERIFY(ok);
        QCOMPARE(e.m_FileData.isVirtual(), entryVirtual);
    }

    void version()
    {
        const quint32 id = m_S.versions.at(1);
        // The flags combine to 27, and the version gets a deleter other than its creator, so that
        // swapped device columns would show.
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_version SET Flags = 1 | 2 | 8 | 16, DeleterID = ?, DeleteTime = 4444, "
            "ResolvingVersionID = ? WHERE ID = ?"));
        update.bindValue(0, QVariant(m_S.localDevice));
        update.bindValue(1, QVariant(m_S.versions.at(0)));
        update.bindValue(2, QVariant(id));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_VersionData,
            CDBAPI().listVersionsForSpaceOrderedByFileIDVersionID(m_S.spaceID, QString(),
                CDBVersion::FC_None, true, 0, 0, 0),
            id, ok);
        QVERIFY(ok);
        const CSnapshotVersionData &v = d.m_VersionData;
        QCOMPARE(v.getID(), id);
        QCOMPARE(v.getFileID(), m_S.files.at(0));
        // Parent and resolving version are both the first version of the file; the parent comes
        // from the fixture and the resolving one from the update.
        QCOMPARE(v.getParentVersionID(), m_S.versions.at(0));
        QCOMPARE(v.getResolvingVersionID(), m_S.versions.at(0));
        QCOMPARE(v.getCreatorID(), m_S.bob.deviceIDs.value(0));
        QCOMPARE(v.getDeleterID(), m_S.localDevice);
        // Creation, adding to the Space and deletion have three different times, 2002, 3002 and
        // 4444, so none of them can stand in for another unnoticed.
        QCOMPARE(v.getCreateTime(), rowConvTime(2002));
        QCOMPARE(v.getDeleteTime(), rowConvTime(4444));
        QCOMPARE(v.getAddedToSpaceTime(), rowConvTime(3002));
        QCOMPARE(v.getSize(), 200LL);
        QCOMPARE(v.getVersionNo(), 2u);
        QVERIFY(v.isDeleted());
        QVERIFY(v.isCompressed());
        QVERIFY(v.isConflicted());
        QCOMPARE(v.getFingerprint(), QByteArray("fp2"));
        QVERIFY(!v.getGlobalID().isEmpty());
        // The expected resource ID is formed with the ID of the file, not with that of the
        // version.
        QCOMPARE(v.getResourceID(), QByteArray("Snap-res-") + QByteArray::number(m_S.files.at(0)));
    }

    void publication_data()
    {
        QTest::addColumn<double>("publishTime");
        QTest::addColumn<double>("expiryTime");
        // The expiry time is a 14-digit number of milliseconds, far beyond 32 bits, and has to
        // survive storing and reading without loss.
        QTest::newRow("dates set") << 8000.0 << 99999999999999.0;
        QTest::newRow("dates 0") << 0.0 << 0.0;
    }

    void publication()
    {
        QFETCH(double, publishTime);
        QFETCH(double, expiryTime);
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_publishedversion SET PublishTime = ?, ExpiryTime = ?, PublishFlags = 3 "
            "WHERE ID = ?"));
        update.bindValue(0, QVariant(publishTime));
        update.bindValue(1, QVariant(expiryTime));
        update.bindValue(2, QVariant(m_S.activePublication));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_PublishedVersionData,
            CDBAPI().getPublishBySpaceIDs(spaceIDs(), 0, 0), m_S.activePublication, ok);
        QVERIFY(ok);
        const CSnapshotPublishedVersionData &p = d.m_PublishedVersionData;
        QCOMPARE(p.getID(), m_S.activePublication);
        QCOMPARE(p.getFileID(), m_S.files.at(0));
        QCOMPARE(p.getVersionID(), m_S.versions.at(1));
        QCOMPARE(p.getPublisherID(), m_S.localDevice);
        QCOMPARE(p.getPublishName(), QStringLiteral("x.txt"));
        QCOMPARE(int(p.getPublishFlags()), 3);
        // A stored 0 means no date for publish and expiry time, so a null QDateTime is expected.
        QCOMPARE(p.getPublishTime(), publishTime ? rowConvTime(publishTime) : QDateTime());
        QCOMPARE(p.getPublishExpiryTime(), expiryTime ? rowConvTime(expiryTime) : QDateTime());
        // In the same record the delete time follows the other rule and gives the epoch when it is
        // empty.
        QCOMPARE(p.getDeleteTime(), kRowConvEpoch);
        QCOMPARE(p.getEncryptionKey(), m_S.publicationKey);
        QCOMPARE(p.getShortUrlPath(), m_S.publicationPath);
        // The record carries the absent dates as absent attributes.
        CSnapshotData copy = d;
        CSnapshotData back(CSnapshotDataType::SDT_EndOfStream);
        QByteArray bytes = copy.storeData();
        QVERIFY(back.loadData(bytes));
        QCOMPARE(back.m_PublishedVersionData.getPublishTime().isNull(), publishTime == 0);
    }

    // Goes from the part to the whole: a row without secrets converts while locked, a row with an
    // unreadable key does not, and a snapshot with such a row is not stored.
    void publicationSecretsWithoutTheLocalKey()
    {
        // A key written under the local key (type 1) while it was loaded.
        CSuperPIN *superPin = CSuperPIN::instance();
        // Both keys are fixed test values. They need to be installed just long enough to encrypt
        // k1 below.
        superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, '\x5e')),
            CKeyAES::fromByteArray(QByteArray(32, '\x21')));
        QByteArray typeOne;
        QVERIFY(CLocalCrypter().encrypt([] { return true; }, QByteArray("k1"), typeOne));
        // The second byte of the encrypted data holds the key type. The check makes sure the data
        // really depends on the local key, as otherwise the failure expected later would prove
        // nothing.
        QCOMPARE(int(quint8(typeOne.at(1))), 1);
        // Drops the installed keys and then reports the installation as locked, so typeOne can no
        // longer be decrypted.
        superPin->resetForTesting();
        superPin->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);

        // Key and path empty: converts without the crypter.
        CDBQuery clear = CDBQuery::mkPrepared(QStringLiteral(
            "UPDATE tbl_publishedversion SET Key = NULL, ShortUrlPath = NULL WHERE ID = ?"));
        clear.bindValue(0, QVariant(m_S.activePublication));
        QVERIFY(clear.execute());
        bool ok = false;
        CSnapshotData d = convert(CSnapshotDataType::SDT_PublishedVersionData,
            CDBAPI().getPublishBySpaceIDs(spaceIDs(), 0, 0), m_S.activePublication, ok);
        QVERIFY(ok);
        QVERIFY(d.m_PublishedVersionData.getEncryptionKey().isEmpty());

        CDBQuery set = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_publishedversion SET Key = ? WHERE ID = ?"));
        set.bindValue(0, QVariant(typeOne));
        set.bindValue(1, QVariant(m_S.activePublication));
        QVERIFY(set.execute());
        CLogCapture log;
        d = convert(CSnapshotDataType::SDT_PublishedVersionData,
            CDBAPI().getPublishBySpaceIDs(spaceIDs(), 0, 0), m_S.activePublication, ok);
        QVERIFY(!ok);
        // Tells a failed conversion from a row that was not found, which would leave ok false too
        // but without this assertion.
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));

        // And with it the whole snapshot: no file is left.
        log.clear();
        CSnapshotTestTask task;
        CSnapshot snapshot(m_S.space.data(), &task);
        QVERIFY(!snapshot.store());
        QVERIFY(log.contains(QStringLiteral("failed to store")));
        QVERIFY(log.contains(QStringLiteral("SDT_PublishedVersionData")));
        // A failed store() must not leave a partly written file under the snapshot's name.
        QVERIFY(!QFileInfo::exists(snapshot.getSnapshotFileName().absolutePathAndName()));
    }

    void publicationKeyOfTheUserDataCrypter()
    {
        // Other readers and writers of the row agree while the installation
        // is not locally encrypted.
        CUserDataCrypter userCrypter(CLocalCrypter::registeredUserName());
        QByteArray key;
        QVERIFY(userCrypter.encrypt([] { return true; }, QByteArray("user-key"), key));
        CDBQuery set = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_publishedversion SET Key = ? WHERE ID = ?"));
        set.bindValue(0, QVariant(key));
        set.bindValue(1, QVariant(m_S.activePublication));
        QVERIFY(set.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_PublishedVersionData,
            CDBAPI().getPublishBySpaceIDs(spaceIDs(), 0, 0), m_S.activePublication, ok);
        QVERIFY(ok);
        QCOMPARE(d.m_PublishedVersionData.getEncryptionKey(), QByteArray("user-key"));
    }

    void comment_data()
    {
        QTest::addColumn<double>("createTime");
        QTest::newRow("set") << 7000.0;
        // The creation time of a comment follows the rule of the publish time: 0 becomes a null
        // date and not the epoch.
        QTest::newRow("0 is left out") << 0.0;
    }

    void comment()
    {
        QFETCH(double, createTime);
        const quint32 id = m_S.comments.at(0);
        CDBQuery update =
            CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_comment SET CreateTime = ? WHERE ID = ?"));
        update.bindValue(0, QVariant(createTime));
        update.bindValue(1, QVariant(id));
        QVERIFY(update.execute());
        bool ok = false;
        const CSnapshotData d = convert(CSnapshotDataType::SDT_CommentData,
            CDBAPI().getCommentsBySpaceIDs(spaceIDs(), 0, 0), id, ok);
        QVERIFY(ok);
        QCOMPARE(d.m_CommentData.getID(), id);
        QCOMPARE(d.m_CommentData.getFileID(), m_S.files.at(0));
        // The comment belongs to the second version of the first file, so file and version ID have
        // to come from their own columns.
        QCOMPARE(d.m_CommentData.getVersionID(), m_S.versions.at(1));
        QCOMPARE(d.m_CommentData.getCreatorID(), m_S.localDevice);
        QCOMPARE(d.m_CommentData.getCreateTime(), createTime ? rowConvTime(createTime) : QDateTime());
        QCOMPARE(d.m_CommentData.getGlobalID(), QByteArray("Snap-comment-1"));
        QCOMPARE(d.m_CommentData.getComment(), QStringLiteral("looks good"));
    }

    void spaceMeta()
    {
        // Takes the first row directly instead of using convert(), which looks rows up by an ID
        // column; the query is limited to the global values.
        CDBQuery query = CDBAPI().getSpaceMetaValues(m_S.spaceID, CDBSpaceMetaType::Global, 0, 0);
        QVERIFY(query.next());
        bool ok = false;
        const CSnapshotData d = m_Snapshot->dataFromQuery(CSnapshotDataType::SDT_SpaceMetaData, query, ok);
        QVERIFY(ok);
        QCOMPARE(d.m_SpaceMetaData.getMetaName(), QStringLiteral("g1"));
        QCOMPARE(d.m_SpaceMetaData.getMetaValue(), QStringLiteral("v1"));
    }

    // Converts three kinds of rows that refer to each other: the log entry names the detail by its
    // ID, and the meta value names the log entry. The IDs have to come through unchanged for these
    // links to hold.
    void activityLog()
    {
        bool ok = false;
        const CSnapshotData detail = convert(CSnapshotDataType::SDT_LogDetailData,
            CDBAPI().getLogDetailsBySpaceIDs(spaceIDs(), 0, 0), m_S.logDetails.at(0), ok);
        QVERIFY(ok);
        QCOMPARE(detail.m_LogDetailData.getDetail(), QStringLiteral("d1"));
        // The hash is required to be set, without fixing its value here.
        QVERIFY(detail.m_LogDetailData.getDetailHash() != 0);

        const CSnapshotData entry = convert(CSnapshotDataType::SDT_LogData,
            CDBAPI().getNonLocalNonRemoteLogBySpaceIDs(spaceIDs(), 0, 0), m_S.sharedLog, ok);
        QVERIFY(ok);
        QCOMPARE(entry.m_LogData.getUserID(), m_S.local.userID);
        QCOMPARE(entry.m_LogData.getDeviceID(), m_S.localDevice);
        QCOMPARE(entry.m_LogData.getAddressID(), m_S.local.addressID);
        QCOMPARE(int(entry.m_LogData.getType()), 31);
        QCOMPARE(entry.m_LogData.getDate(), quint64(2461101));
        QCOMPARE(entry.m_LogData.getTime(), 36000000u);
        QCOMPARE(entry.m_LogData.getDetailID1(), m_S.logDetails.at(0));
        // The entry has a single detail, so the second reference is 0.
        QCOMPARE(entry.m_LogData.getDetailID2(), 0u);

        const CSnapshotData meta = convert(CSnapshotDataType::SDT_LogMetaData,
            CDBAPI().getNonLocalNonRemoteLogMetaBySpaceIDs(spaceIDs(), 0, 0),
            m_S.sharedLogMetas.at(1), ok);
        QVERIFY(ok);
        QCOMPARE(meta.m_LogMetaData.getLogID(), m_S.sharedLog);
        QCOMPARE(int(meta.m_LogMetaData.getType()), 7);
        QCOMPARE(meta.m_LogMetaData.getValue(), 0x20ULL);
    }

    void inbox_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("deleted");
        // The index selects the fixture inbox, and the flag beside it states what is expected of
        // it: 0 is active and 1 is deleted.
        QTest::newRow("active") << 0 << false;
        // Written with its own flag: a joining device must not bring it back.
        QTest::newRow("deleted") << 1 << true;
    }

    void inbox()
    {
        QFETCH(int, index);
        QFETCH(bool, deleted);
        bool ok = false;
        const quint32 id = m_S.inboxes.at(index);
        const CSnapshotData d = convert(CSnapshotDataType::SDT_InboxData,
            CDBAPI().getInboxBySpaceIDs(spaceIDs(), QString(), 0, 0), id, ok);
        QVERIFY(ok);
        const CSnapshotInboxData &i = d.m_InboxData;
        QCOMPARE(i.getID(), id);
        QCOMPARE(i.isDeleted(), deleted);
        QCOMPARE(i.getCreatorID(), m_S.localDevice);
        // An inbox that was not deleted has deleter 0, while the deleted one names Bob's first
        // device.
        QCOMPARE(i.getDeleterID(), deleted ? m_S.bob.deviceIDs.value(0) : 0u);
        QCOMPARE(i.getCreateTime(), rowConvTime(1000));
        QCOMPARE(i.getPath(), deleted ? QStringLiteral("/a/b/") : QStringLiteral("/a/"));
        QCOMPARE(i.getPasswordHash(), deleted ? QByteArray("hash-2") : QByteArray("hash-1"));
        QCOMPARE(i.getGlobalID(), deleted ? QByteArray("Snap-inbox-2") : QByteArray("Snap-inbox-1"));
        QCOMPARE(i.getMaxSize(), -1LL);
        // The limits and the description are compared for the active inbox; for the deleted one
        // the checks end with the fields above.
        if (!deleted) {
            QCOMPARE(i.getMaxFileCount(), 10u);
            QCOMPARE(i.getMaxFileSize(), 1000LL);
            QCOMPARE(i.getDescription(), QStringLiteral("uploads"));
        }
    }

    void spaceRecord()
    {
        CDBAPI().updateSpaceValueUInt(m_S.spaceID, QStringLiteral("ServerVersionCount"), 7u);
        // The record is built from the Space object and not from a query, so the object has to
        // read the changed count from the database first.
        QVERIFY(m_S.space->reinitFromDB());
        const CSnapshotData d = m_Snapshot->spaceDataFromSpace(m_S.space.data());
        QCOMPARE(d.getSnapshotDataType(), CSnapshotDataType::SDT_SpaceData);
        QCOMPARE(d.m_SpaceData.getServerVersionCount(), 7u);
        CLogCapture log;
        // Without a Space the call returns an end-of-stream record and raises one assertion;
        // comparing the whole list also rules out further ones.
        QCOMPARE(m_Snapshot->spaceDataFromSpace(nullptr).getSnapshotDataType(),
            CSnapshotDataType::SDT_EndOfStream);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("space")});
    }
};

KM_TEST_MAIN(TestSnapshotRowConversion)
#include "tst_rowconversion.moc"
