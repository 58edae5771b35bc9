/*
 * Checks how a stored snapshot is read back into a Space: one database writes the snapshot, its
 * bytes are kept in memory, and a second database with other row IDs loads them. Results are
 * compared in two ways, by global IDs and values across databases and by raw rows within one
 * database. Other tests feed handmade records to the loader, or stop it in the middle of a load,
 * to check batch commits, rollback and clean-up. One fixture database is open at a time, so
 * whatever a test needs from the writing side has to be copied, and its Space handle released,
 * before the joining side is created.
 */
#include <QtTest>

#include <memory>

#include <QFile>

#include "core/Space.h"
#include "cryptography/BasicCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Log.h"
#include "sync/Snapshot.h"
#include "snapshots/SnapshotCrypter.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SnapshotFixture.h"
#include "support/SnapshotTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Runs the statement with its values bound in order and turns each row into one string, its
// columns joined by a bar. Duplicate rows stay in the list, so a record loaded twice makes a
// comparison fail.
QStringList loaderTestRows(const QString &statement, const QVariantList &values)
{
    QStringList rows;
    CDBQuery query = CDBQuery::mkPrepared(statement);
    // Bind positions count from 0, so values.at(0) goes to the first question mark.
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    // A failed query gives one marker row with the statement instead of an empty list, so it can't
    // be taken for a table without matching rows.
    if (!query.execute())
        return {QStringLiteral("<query failed> ") + statement};
    while (query.next()) {
        QStringList columns;
        for (int c = 0; c < query.getColumns(); ++c)
            columns << query.value(c).toString();
        rows << columns.join(QLatin1Char('|'));
    }
    // The statements have no ORDER BY and row IDs differ between databases, so sorting here is
    // what makes two lists comparable.
    rows.sort();
    return rows;
}

// The Space's loadable content by global IDs and values, independent of the
// row IDs of the database holding it.
QMap<QString, QStringList> loaderTestContent(quint32 spaceID, const QString &skipDevice)
{
    const QVariantList sid {spaceID};
    QMap<QString, QStringList> c;
    // Bits 64 and 128 of the flags are masked out, so a file stored with 193 compares as 1.
    // Version, creator and trasher are looked up by subselect: a file without one of them stays in
    // the list with an empty column, where a join would drop it.
    c[QStringLiteral("files")] = loaderTestRows(QStringLiteral(
        "SELECT f.GlobalID, f.Path, f.Name, f.Flags & ~(64 | 128), f.VersionNo, f.Permissions, "
        "COALESCE(f.DocumentMonth, 0), f.CreateTime, f.TrashTime, "
        "(SELECT v.GlobalID FROM tbl_version v WHERE v.ID = f.CurrentVersionID), "
        "(SELECT d.DeviceGlobalID FROM tbl_device d WHERE d.ID = f.CreatorID), "
        "(SELECT d.DeviceGlobalID FROM tbl_device d WHERE d.ID = f.TrasherID) "
        "FROM tbl_file f WHERE f.SpaceID = ? AND f.Path != ''"), sid);
    // The inner join leaves out a version whose file row is absent, so a version that lost its
    // file shows up as a shorter list. Parent and creator may be absent without losing the row.
    c[QStringLiteral("versions")] = loaderTestRows(QStringLiteral(
        "SELECT v.GlobalID, f.GlobalID, v.VersionNo, v.Size, v.Flags, v.CreateTime, v.ResourceID, "
        "v.Fingerprint, (SELECT p.GlobalID FROM tbl_version p WHERE p.ID = v.ParentVersionID), "
        "(SELECT d.DeviceGlobalID FROM tbl_device d WHERE d.ID = v.CreatorID) "
        "FROM tbl_version v JOIN tbl_file f ON f.ID = v.FileID WHERE v.SpaceID = ?"), sid);
    c[QStringLiteral("members")] = loaderTestRows(QStringLiteral(
        "SELECT a.UserRegName, u.UserStatus, u.UserRights, u.JoinTime FROM tbl_user u "
        "JOIN tbl_addressbook a ON a.ID = u.AddressID WHERE u.UserSpaceID = ?"), sid);
    // The joining device has a row of its own that the writer's snapshot does not list. Its global
    // ID is passed as skipDevice so that the remaining devices can be compared.
    c[QStringLiteral("devices")] = loaderTestRows(QStringLiteral(
        "SELECT d.DeviceGlobalID, a.UserRegName, d.DeviceStatus FROM tbl_device d "
        "JOIN tbl_user u ON u.ID = d.DeviceUserID JOIN tbl_addressbook a ON a.ID = u.AddressID "
        "WHERE u.UserSpaceID = ? AND d.DeviceGlobalID != ?"), {spaceID, skipDevice});
    c[QStringLiteral("comments")] = loaderTestRows(QStringLiteral(
        "SELECT c.GlobalID, c.Comment, c.CreateTime, f.GlobalID, v.GlobalID, d.DeviceGlobalID "
        "FROM tbl_comment c JOIN tbl_file f ON f.ID = c.FileID JOIN tbl_version v ON v.ID = c.VersionID "
        "JOIN tbl_device d ON d.ID = c.CreatorID WHERE c.SpaceID = ?"), sid);
    // Publications that are deleted or have an expiry time are left out. Key and short URL path
    // are not selected either, because they are encrypted again on loading and their stored bytes
    // differ; the round trip test compares them after decryption.
    c[QStringLiteral("publications")] = loaderTestRows(QStringLiteral(
        "SELECT p.PublishName, p.PublishTime, f.GlobalID, v.GlobalID FROM tbl_publishedversion p "
        "JOIN tbl_file f ON f.ID = p.FileID JOIN tbl_version v ON v.ID = p.VersionID "
        "WHERE p.SpaceID = ? AND p.DeleteTime = 0 AND p.ExpiryTime = 0"), sid);
    c[QStringLiteral("meta")] = loaderTestRows(QStringLiteral(
        "SELECT SpaceMetaName, SpaceMetaValue FROM tbl_spacemeta WHERE SpaceID = ? AND Type = 1"), sid);
    c[QStringLiteral("inboxes")] = loaderTestRows(QStringLiteral(
        "SELECT i.GlobalID, i.Path, i.Flags, i.PasswordHash, i.MaxFileCount, COALESCE(i.Description, '') "
        "FROM tbl_inbox i "
        "WHERE i.SpaceID = ?"), sid);
    // Entries with bit 2 or 32 set are left out. A join entry written with flags 2 is therefore
    // skipped, while a loaded entry with flags 29 (16 + 8 + 4 + 1) has neither bit and is
    // compared.
    c[QStringLiteral("log")] = loaderTestRows(QStringLiteral(
        "SELECT l.Type, l.Date, l.Time, a.UserRegName, "
        "(SELECT t.Detail FROM tbl_logdetail t WHERE t.ID = l.DetailID1) FROM tbl_log l "
        "JOIN tbl_addressbook a ON a.ID = l.AddressID WHERE l.SpaceID = ? AND (l.Flags & 34) = 0"),
        sid);
    // For type 1 the value is the row ID of a file, which differs between databases, so it is
    // replaced by the file's global ID. Values of other types are compared as they are.
    c[QStringLiteral("logmeta")] = loaderTestRows(QStringLiteral(
        "SELECT m.Type, CASE WHEN m.Type = 1 THEN (SELECT f.GlobalID FROM tbl_file f WHERE f.ID = m.Value) "
        "ELSE m.Value END FROM tbl_logmeta m JOIN tbl_log l ON l.ID = m.LogID "
        "WHERE m.SpaceID = ? AND (l.Flags & 34) = 0"), sid);
    return c;
}

// Every row of the Space in the tables a load touches, as stored.
QStringList loaderTestDump(quint32 spaceID)
{
    QStringList dump;
    const QVariantList sid {spaceID};
    // These tables all have a SpaceID column, so one statement serves them. The table name in
    // front of each row keeps equal values from different tables apart and lets callers filter by
    // table.
    for (const QString &table : {QStringLiteral("tbl_file"), QStringLiteral("tbl_version"),
             QStringLiteral("tbl_comment"), QStringLiteral("tbl_publishedversion"),
             QStringLiteral("tbl_spacemeta"), QStringLiteral("tbl_inbox"), QStringLiteral("tbl_log"),
             QStringLiteral("tbl_logdetail"), QStringLiteral("tbl_logmeta")}) {
        for (const QString &row :
            loaderTestRows(QStringLiteral("SELECT * FROM %1 WHERE SpaceID = ?").arg(table), sid))
            dump << table + QLatin1Char(':') + row;
    }
    for (const QString &row : loaderTestRows(QStringLiteral(
             // A member updated in place stores its missing times as 0.
             "SELECT ID, UserSpaceID, AddressID, UserStatus, COALESCE(JoinTime, 0), "
             "COALESCE(LeaveTime, 0), COALESCE(InviteTime, 0), COALESCE(KickTime, 0), "
             "COALESCE(LastActiveTime, 0), UserRights FROM tbl_user WHERE UserSpaceID = ?"), sid))
        dump << QStringLiteral("tbl_user:") + row;
    // Devices are found through the user they belong to, whose row names the Space.
    for (const QString &row : loaderTestRows(QStringLiteral("SELECT d.* FROM tbl_device d JOIN tbl_user u "
                                                            "ON u.ID = d.DeviceUserID WHERE u.UserSpaceID = ?"),
             sid))
        dump << QStringLiteral("tbl_device:") + row;
    for (const QString &row : loaderTestRows(QStringLiteral("SELECT * FROM tbl_space WHERE ID = ?"), sid))
        dump << QStringLiteral("tbl_space:") + row;
    // The address book is read whole, not for this Space alone, so callers that expect contacts to
    // change must drop these rows before comparing.
    for (const QString &row : loaderTestRows(QStringLiteral("SELECT * FROM tbl_addressbook"), {}))
        dump << QStringLiteral("tbl_addressbook:") + row;
    return dump;
}

int loaderTestSynchronous()
{
    bool ok = false;
    CDBQuery query = CDBAPI().pragma(QStringLiteral("synchronous"), &ok);
    return ok && query.next() ? query.valueAsInt(0, nullptr, true) : -1;
}

// Collects the number at the end of each commit line in the order logged. The totals are running
// ones, so two commits of 4000 records read "4000" and then "8000".
QStringList loaderTestCommitTotals(const CLogCapture &log)
{
    QStringList totals;
    for (const QString &text : log.texts()) {
        // The searched text is 35 characters long, which is the offset used below to reach the
        // number; both must change together.
        const int at = text.indexOf(QStringLiteral("commit transaction - total inserts:"));
        if (at >= 0)
            totals << text.mid(at + 35).trimmed();
    }
    return totals;
}

// Builds a log detail record that needs no other record of the snapshot, which makes it a simple
// filler for counting. Text and hash both derive from the ID, so records with different IDs share
// neither.
CSnapshotData loaderTestDetail(unsigned int id)
{
    CSnapshotData d(CSnapshotDataType::SDT_LogDetailData);
    d.m_LogDetailData.setID(id);
    d.m_LogDetailData.setDetail(QStringLiteral("detail %1").arg(id));
    d.m_LogDetailData.setDetailHash(1000000 + id);
    return d;
}

} // namespace

class TestSnapshotLoader : public QObject
{
    Q_OBJECT

private:
    // The database in use. Queries here are made without naming a database, so two fixtures must
    // not be alive together.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Loads through a new task and a new snapshot object on each call, so a repeated load starts
    // without the object state of the one before. runnableCalls limits how often the task reports
    // that it may go on; with the default of -1 the loads here run to their end.
    bool load(CSpace *space, const QByteArray &id, bool insert, int runnableCalls = -1)
    {
        CSnapshotTestTask task(runnableCalls);
        CSnapshot snapshot(space, &task);
        return snapshot.load(id, insert);
    }

    // A Space of a second database that joins: only its local member (the
    // same user as the writer's creator) and its own device.
    QSharedPointer<CSpace> joiningSpace()
    {
        // The old fixture is destroyed first on its own line. With the second reset alone, the new
        // fixture would be constructed while the old one still existed.
        m_Fixture.reset();
        m_Fixture.reset(new CSpaceFixture);
        if (!m_Fixture->isValid())
            return {};
        // Other device and Space IDs than the writing database's.
        m_Fixture->addSpace(QStringLiteral("Other"));
        // The two extra Spaces use up row IDs, so code that stored the writer's IDs without
        // translating them would point at wrong rows and fail the comparison.
        m_Fixture->addSpace(QStringLiteral("Other2"));
        return m_Fixture->addSpace(QStringLiteral("Join"));
    }

    // The writer's fixture Space stored; its file bytes and content.
    bool writtenSnapshot(QByteArray &bytes, QMap<QString, QStringList> &content, CSnapshotFixtureSpace *out = nullptr,
        int extraRows = 0)
    {
        // The Space handle in s is released when this method returns, unless the caller asks for a
        // copy through out. Such a caller must clear its copy before it calls joiningSpace().
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        if (!s.spaceID)
            return false;
        // Each round adds three rows: a shared value, an inbox and a log detail. With extraRows at
        // 3000 that makes 9000 rows on top of the fixture's own, enough to pass two full batches
        // of 4000 and reach a third.
        if (extraRows) {
            // One transaction around the whole loop spares a commit for each of the thousands of
            // rows.
            CDBTransactionGuard guard;
            guard.begin();
            for (int i = 0; i < extraRows; ++i) {
                CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                    {{"SpaceID", s.spaceID}, {"SpaceMetaName", QStringLiteral("x%1").arg(i)},
                        {"SpaceMetaValue", QStringLiteral("v")}, {"Type", 1}});
                m_Fixture->db().addInbox(s.spaceID, s.localDevice, QStringLiteral("/a/"),
                    {{"GlobalID", QByteArray("extra-inbox-") + QByteArray::number(i)}});
                m_Fixture->db().addLogDetail(s.spaceID, QStringLiteral("extra %1").arg(i));
            }
            guard.commit();
        }
        CSnapshotTestTask task;
        CSnapshot snapshot(s.space.data(), &task);
        if (!snapshot.store())
            return false;
        // The bytes are taken into memory now because the fixture that holds the file is gone by
        // the time the joining side needs them.
        bytes = SnapshotFixture::readFile(snapshot.getSnapshotFileName());
        // The dash stands where a device ID is expected, so the writer's own devices all stay in
        // the list.
        content = loaderTestContent(s.spaceID, QStringLiteral("-"));
        if (out)
            *out = s;
        return !bytes.isEmpty();
    }

private slots:
    // Several tests read what the loader writes to the log, such as its entry counts and commit
    // totals, so the level is set to debug once before they run.
    void initTestCase() { CLog::instance()->setLogLevel(CLog::LogLevelDebug); }

    // Qt Test calls this before each test function and again before each data row, so every row
    // starts with a new database.
    void init()
    {
        // The PIN object is a singleton that outlives the fixtures. It is put back into its
        // unencrypted state before a new fixture is made, so that nothing carries over from an
        // earlier test.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Runs after a failed test too, so its database does not stay open into the next one.
    void cleanup() { m_Fixture.reset(); }

    // Stores a Space, loads it into another database and expects the same content. Beyond the
    // content it checks what the loader must change on the way: owner and creator, the encryption
    // of publication secrets, read and log flags, and the removal of the load mark.
    void roundTripIntoAJoiningSpace()
    {
        QByteArray bytes;
        QMap<QString, QStringList> written;
        CSnapshotFixtureSpace s;
        QVERIFY(writtenSnapshot(bytes, written, &s));
        // Key and path are copied here because s has to be emptied before the writing database
        // goes away.
        const QByteArray key = s.publicationKey;
        const QString path = s.publicationPath;
        s = CSnapshotFixtureSpace();

        QSharedPointer<CSpace> join = joiningSpace();
        QVERIFY(join);
        const quint32 sid = join->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(sid);
        QVERIFY(SnapshotFixture::writeFile(join.data(), "SNAP1", bytes));
        CLogCapture log;
        QVERIFY(load(join.data(), "SNAP1", true));
        QVERIFY(log.contains(QStringLiteral("Loaded 7 SDT_FileData entries")));

        // The local device is skipped on this side only, as the snapshot does not know it.
        const QMap<QString, QStringList> loaded = loaderTestContent(sid, local.deviceGlobalIDs.value(0));
        for (auto it = written.constBegin(); it != written.constEnd(); ++it)
            QCOMPARE(loaded.value(it.key()), it.value());

        // Both columns must hold the user's row ID of this database. The joining user is the
        // writer's creator, so creator and owner both translate to the local member.
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT SpaceCreator, SpaceOwner FROM tbl_space WHERE ID = ?"));
        row.bindValue(0, QVariant(sid));
        QVERIFY(row.execute() && row.next());
        QCOMPARE(row.valueAsUInt(0, nullptr, true), local.userID);
        QCOMPARE(row.valueAsUInt(1, nullptr, true), local.userID);

        // Publication secrets are stored for this device again.
        CDBQuery pub = CDBQuery::mkPrepared(QStringLiteral("SELECT Key, ShortUrlPath FROM tbl_publishedversion WHERE SpaceID = ?"));
        pub.bindValue(0, QVariant(sid));
        QVERIFY(pub.execute() && pub.next());
        // The stored key must differ from the plain one; the decryption below then shows that it
        // still holds the same value.
        QVERIFY(pub.valueAsByteArray(0, nullptr, true) != key);
        std::unique_ptr<CBasicCrypter> crypter = createSnapshotSecretCrypter();
        QByteArray plainKey;
        QByteArray plainPath;
        QVERIFY(crypter->decrypt([] { return true; }, pub.valueAsByteArray(0, nullptr, true), plainKey));
        QVERIFY(crypter->decrypt([] { return true; }, pub.valueAsByteArray(1, nullptr, true), plainPath));
        QCOMPARE(plainKey, key);
        QCOMPARE(QString::fromUtf8(plainPath), path);

        // Loaded comments are read, loaded log entries carry 29.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment"), QStringLiteral("SpaceID = %1 AND Flags = 1").arg(sid)), 2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("SpaceID = %1 AND Flags = 29").arg(sid)), 1);
        // The load mark is gone after success.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                     QStringLiteral("SpaceID = %1 AND SpaceMetaName = '%2'").arg(sid).arg(CSnapshot::loadMarkName())),
            0);
        QCOMPARE(loaderTestSynchronous(), 2);
    }

    // A recovering device finds its own device row kept and listed in the
    // snapshot as well: the load keeps that row instead of failing on a
    // second one.
    void recoveringDeviceKeepsItsRow()
    {
        QByteArray bytes;
        QMap<QString, QStringList> written;
        CSnapshotFixtureSpace s;
        QVERIFY(writtenSnapshot(bytes, written, &s));
        // The writer's device ID is read while its database is still open, for the joining side to
        // take over later.
        CDBQuery writer = CDBQuery::mkPrepared(QStringLiteral("SELECT DeviceGlobalID FROM tbl_device WHERE ID = ?"));
        writer.bindValue(0, QVariant(s.localDevice));
        QVERIFY(writer.execute() && writer.next());
        const QString ownDevice = writer.valueAsString(0, nullptr, true);
        QVERIFY(!ownDevice.isEmpty());
        s = CSnapshotFixtureSpace();

        QSharedPointer<CSpace> join = joiningSpace();
        QVERIFY(join);
        const quint32 sid = join->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(sid);
        const quint32 ownRow = local.deviceIDs.value(0);
        QVERIFY(ownRow);
        // The joining device takes the global ID of the writer's device. The snapshot then lists a
        // device that already has a row here, which is the case of a recovering device.
        CDBQuery rename = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_device SET DeviceGlobalID = ? WHERE ID = ?"));
        rename.bindValue(0, ownDevice);
        rename.bindValue(1, QVariant(ownRow));
        QVERIFY(rename.execute());

        QVERIFY(SnapshotFixture::writeFile(join.data(), "SNAP1", bytes));
        QVERIFY(load(join.data(), "SNAP1", true));
        const QString where = QStringLiteral("DeviceUserID = %1 AND DeviceGlobalID = '%2'").arg(local.userID).arg(ownDevice);
        // The first count rules out a second row for the device. The next one adds the old row ID,
        // which also rules out that the row was deleted and inserted again under a new ID.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"), where), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"), where + QStringLiteral(" AND ID = %1").arg(ownRow)), 1);
        // What that device created points at the kept row.
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_file"),
                    QStringLiteral("SpaceID = %1 AND CreatorID = %2").arg(sid).arg(ownRow))
            > 0);
    }

    // A load with insert off reads the snapshot without writing. The dump holds raw rows with
    // their IDs, so even a row deleted and inserted again with equal content would be noticed if
    // its ID changed.
    void checkModeChangesNothing()
    {
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        CSnapshotTestTask task;
        CSnapshot snapshot(s.space.data(), &task);
        QVERIFY(snapshot.store());
        const QStringList before = loaderTestDump(s.spaceID);
        CLogCapture log;
        QVERIFY(snapshot.load(snapshot.getSnapshotGlobalID(), false));
        QCOMPARE(loaderTestDump(s.spaceID), before);
        // The entry count shows that the records were really read, so the unchanged dump does not
        // come from a load that stopped early.
        QVERIFY(log.contains(QStringLiteral("Loaded 3 SDT_UserData entries")));
        // Accepts a load that opens no transaction or one that logs exactly one commit.
        QVERIFY(!log.contains(QStringLiteral("start transaction")) || loaderTestCommitTotals(log).size() == 1);
    }

    void commitLines_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<QStringList>("totals");
        // Exactly 4000 records fill one batch and must not be followed by a commit for an empty
        // one. One more record starts a second batch, whose line gives the running total 4001 and
        // not 1.
        QTest::newRow("4000") << 4000 << QStringList {QStringLiteral("4000")};
        QTest::newRow("4001") << 4001 << QStringList {QStringLiteral("4000"), QStringLiteral("4001")};
    }

    void commitLines()
    {
        QFETCH(int, records);
        QFETCH(QStringList, totals);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Commits"));
        QVERIFY(space);
        // Log details depend on no other records, so the number of inserts equals the number of
        // records and the totals can be predicted exactly.
        QList<CSnapshotData> list;
        for (int i = 1; i <= records; ++i)
            list << loaderTestDetail(unsigned(i));
        QVERIFY(SnapshotFixture::writeFile(space.data(), "COMMITS", SnapshotFixture::encode(list)));
        CLogCapture log;
        QVERIFY(load(space.data(), "COMMITS", true));
        QCOMPARE(loaderTestCommitTotals(log), totals);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail"), QStringLiteral("SpaceID = %1").arg(space->getSpaceID())),
            records);
    }

    void streamOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("details");

        // An ordinary log detail that also asks for feature 7, so that the requirement alone
        // decides whether it is refused.
        CSnapshotData upgrade = loaderTestDetail(9);
        upgrade.setValue(CSnapshotDataAttributeBase::SDAK_RequiredFeatureID, quint32(7));
        const QByteArray one = SnapshotFixture::encode({loaderTestDetail(1)});
        const QByteArray two = SnapshotFixture::encode({loaderTestDetail(2)});
        // A file without records is a valid snapshot: the load succeeds and adds nothing.
        QTest::newRow("empty file") << QByteArray() << true << QString() << 0;
        // The skipped record stands between two good ones, so a count of 2 shows that the reader
        // found the start of the next record after it.
        QTest::newRow("optional unknown record")
            << one + CSnapshotRecordBuilder().head(17, 1).end().bytes() + two << true
            << QStringLiteral("Ignoring optional snapshot data in snapshot") << 2;
        // The record to refuse comes second, after one that reads well, so the failure happens
        // with a record already taken.
        QTest::newRow("needs a newer agent")
            << one + SnapshotFixture::encode({upgrade}) + two << false << QStringLiteral("Upgrade required") << 0;
        QTest::newRow("damaged") << one + QByteArray::fromHex("0c000000000000001800") << false
                                 << QStringLiteral("Ignoring corrupted snapshot data") << 0;
        // The reader takes an unknown type its writer did not mark as
        // skippable for one of a newer agent.
        QTest::newRow("unknown record that may not be skipped")
            << one + CSnapshotRecordBuilder().head(17, 0).end().bytes() << false
            << QStringLiteral("Upgrade required") << 0;
    }

    // Runs each stream as an insert load into a populated Space, to see both the outcome of
    // reading and what the clean-up before it removes.
    void streamOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loaded);
        QFETCH(QString, warning);
        QFETCH(int, details);
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        // The fixture Space has log details of its own which the load keeps, so the loaded ones
        // are counted as a difference.
        const int detailsBefore = CDBFixture::count(QStringLiteral("tbl_logdetail"), QStringLiteral("SpaceID = %1").arg(s.spaceID));
        QVERIFY(SnapshotFixture::writeFile(s.space.data(), "STREAM", bytes));
        CLogCapture log;
        QCOMPARE(load(s.space.data(), "STREAM", true), loaded);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join('\n')));
        // The failure has to be reported at each of three levels: by the reader, by the loading
        // step and by the load as a whole.
        if (!loaded) {
            QVERIFY(log.contains(QStringLiteral("error reading snapshot")));
            QVERIFY(log.contains(QStringLiteral("loadData failed")));
            QVERIFY(log.contains(QStringLiteral("failed to load snapshot")));
        }
        // The insert load removed the Space's files, versions and foreign
        // members first, whatever followed.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("SpaceID = %1 AND Path != ''").arg(s.spaceID)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("SpaceID = %1").arg(s.spaceID)), 0);
        // The one member left is the local one.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID = %1").arg(s.spaceID)), 1);
        // The number of details is compared for successful loads only; for the failing rows the
        // details column is not used.
        if (loaded)
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail"), QStringLiteral("SpaceID = %1").arg(s.spaceID)),
                detailsBefore + details);
        QCOMPARE(loaderTestSynchronous(), 2);
    }

    void failedBatchRestoresSynchronous()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Fails"));
        QVERIFY(space);
        // A version of a file the snapshot does not hold fails its batch.
        CSnapshotData version(CSnapshotDataType::SDT_VersionData);
        // File 77 appears nowhere in the snapshot, so the version's file ID cannot be translated
        // into a row ID of this database.
        version.m_VersionData.setID(5);
        version.m_VersionData.setFileID(77);
        version.m_VersionData.setCreatorID(1);
        version.m_VersionData.setGlobalID("v5");
        // The good detail comes first and falls into the same batch as the failing version, as two
        // records are far below 4000. Its absence at the end therefore proves the rollback.
        QVERIFY(SnapshotFixture::writeFile(space.data(), "FAILS",
            SnapshotFixture::encode({loaderTestDetail(1), version})));
        CLogCapture log;
        QVERIFY(!load(space.data(), "FAILS", true));
        QVERIFY(log.contains(QStringLiteral("processData failed!")));
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        QCOMPARE(loaderTestSynchronous(), 2);
        // The batch was rolled back.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logdetail"), QStringLiteral("SpaceID = %1").arg(space->getSpaceID())), 0);
    }

    // In check mode a missing file fails the load and leaves the Space as it was. In insert mode
    // the Space's rows are removed before the file is looked for, so the same error leaves it
    // without files and comments.
    void missingFile()
    {
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        CLogCapture log;
        QVERIFY(!load(s.space.data(), "NOSUCHFILE", false));
        QVERIFY(log.assertConditions().contains(QStringLiteral("file.exists()")));
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("SpaceID = %1 AND Path != ''").arg(s.spaceID)) > 0);
        QVERIFY(!load(s.space.data(), "NOSUCHFILE", true));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("SpaceID = %1 AND Path != ''").arg(s.spaceID)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment"), QStringLiteral("SpaceID = %1").arg(s.spaceID)), 0);
    }

    // A Space without a creator can still be loaded as long as it has an owner, though the missing
    // creator is reported as a failed assertion. With neither of them the load fails.
    void spaceWithoutCreatorButOwner()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("NoCreator"));
        QVERIFY(space);
        CDBQuery update = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_space SET SpaceCreator = 0 WHERE ID = ?"));
        update.bindValue(0, QVariant(space->getSpaceID()));
        QVERIFY(update.execute());
        // The empty file takes the snapshot's content out of the question, so the outcome depends
        // on the Space's row alone.
        QVERIFY(SnapshotFixture::writeFile(space.data(), "EMPTY", QByteArray()));
        CLogCapture log;
        QVERIFY(load(space.data(), "EMPTY", false));
        // The whole list is compared, so a further failed assertion would break the test as well.
        // The second load below adds to the same capture, which is why only the presence of its
        // condition is checked there.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("spaceCreator")});
        CDBQuery owner = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_space SET SpaceOwner = 0 WHERE ID = ?"));
        owner.bindValue(0, QVariant(space->getSpaceID()));
        QVERIFY(owner.execute());
        QVERIFY(!load(space.data(), "EMPTY", false));
        QVERIFY(log.assertConditions().contains(QStringLiteral("spaceOwner")));
    }

    // An interrupted load leaves its committed batches behind, and the next load has to remove
    // them before it inserts again. Otherwise the rows of the first 8000 inserts would appear
    // twice.
    void failedThirdBatchThenReloadLeavesNoDuplicate()
    {
        QByteArray bytes;
        QMap<QString, QStringList> written;
        QVERIFY(writtenSnapshot(bytes, written, nullptr, 3000));

        QSharedPointer<CSpace> join = joiningSpace();
        QVERIFY(join);
        const quint32 sid = join->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(sid);
        // The device's own join entry, made before the load.
        const quint32 joinEntry = m_Fixture->db().addLog(sid, {{"UserID", local.userID}, {"DeviceID", local.deviceIDs.value(0)},
            {"AddressID", local.addressID}, {"Flags", 2u}, {"Type", 1}});
        QVERIFY(joinEntry);
        QVERIFY(SnapshotFixture::writeFile(join.data(), "BIG", bytes));
        const QStringList before = loaderTestDump(sid);

        // The task stops in the third batch: no second clean-up runs, two
        // committed batches stay.
        CLogCapture log;
        // The task allows 16600 calls, enough to commit two batches of 4000 but not to finish the
        // third. If the loader asked its task more or less often, this number would have to
        // follow.
        QVERIFY(!load(join.data(), "BIG", true, 2 * 8000 + 600));
        QCOMPARE(loaderTestCommitTotals(log), (QStringList {QStringLiteral("4000"), QStringLiteral("8000")}));
        // Rows of the committed batches must still be there, or the second load would have nothing
        // to clean up.
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_spacemeta"), QStringLiteral("SpaceID = %1 AND Type = 1").arg(sid)) > 0);
        QCOMPARE(loaderTestSynchronous(), 2);

        // No limit this time, so the load runs to its end. The content lists keep duplicates, so a
        // row left over from the first attempt would make them differ.
        QVERIFY(load(join.data(), "BIG", true));
        const QMap<QString, QStringList> loaded = loaderTestContent(sid, local.deviceGlobalIDs.value(0));
        for (auto it = written.constBegin(); it != written.constEnd(); ++it)
            QCOMPARE(loaded.value(it.key()), it.value());
        // The device's own join entry must survive both loads. It needs its own check because its
        // flags of 2 keep it out of the compared log content.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("ID = %1").arg(joinEntry)), 1);
        Q_UNUSED(before)
    }

    void failedLoadThenCleanUpAlone_data()
    {
        QTest::addColumn<bool>("localRowsMeanwhile");
        QTest::newRow("the load's rows only") << false;
        QTest::newRow("rows added locally after the failure stay") << true;
    }

    // Gives up after an interrupted load and calls only the clean-up. The Space must return to its
    // rows from before the load, plus those the device has added itself since then.
    void failedLoadThenCleanUpAlone()
    {
        QFETCH(bool, localRowsMeanwhile);
        QByteArray bytes;
        QMap<QString, QStringList> written;
        QVERIFY(writtenSnapshot(bytes, written, nullptr, 3000));

        QSharedPointer<CSpace> join = joiningSpace();
        QVERIFY(join);
        const quint32 sid = join->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(sid);
        QVERIFY(m_Fixture->db().addLog(sid, {{"UserID", local.userID}, {"DeviceID", local.deviceIDs.value(0)},
            {"AddressID", local.addressID}, {"Flags", 2u}, {"Type", 1}}));
        QVERIFY(SnapshotFixture::writeFile(join.data(), "BIG", bytes));
        // Taken after the join entry and before the load, so the entry belongs to what the
        // clean-up has to keep.
        QStringList expected = loaderTestDump(sid);

        QVERIFY(!load(join.data(), "BIG", true, 2 * 8000 + 600));
        const QStringList failed = loaderTestDump(sid);
        // Makes sure the stopped load did leave rows behind, without which the clean-up would have
        // nothing to prove.
        QVERIFY(failed != expected);
        if (localRowsMeanwhile) {
            // The device goes on working before the join road gives up: an
            // activity entry with its detail, a shared value and an inbox,
            // all with IDs above every row the load inserted.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            // The detail is written first because the log entry below stores its row ID.
            const quint32 detail = m_Fixture->db().addLogDetail(sid, QStringLiteral("written meanwhile"));
            QVERIFY(detail);
            QVERIFY(m_Fixture->db().addLog(sid, {{"UserID", local.userID}, {"DeviceID", local.deviceIDs.value(0)},
                {"AddressID", local.addressID}, {"Flags", 2u}, {"Type", 1}, {"DetailID1", detail}}));
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                {{"SpaceID", sid}, {"SpaceMetaName", QStringLiteral("written-meanwhile")},
                    {"SpaceMetaValue", QStringLiteral("v")}, {"Type", 1}}));
            QVERIFY(m_Fixture->db().addInbox(sid, local.deviceIDs.value(0), QStringLiteral("/meanwhile/"),
                {{"GlobalID", QByteArray("inbox-written-meanwhile")}}));
            QVERIFY(guard.commit());
            // Rows that were not in the dump of the failed state are the local ones. They are
            // added to the expectation exactly as stored, so the clean-up may neither remove nor
            // change them.
            const QStringList added = loaderTestDump(sid);
            int newRows = 0;
            for (const QString &row : added) {
                if (!failed.contains(row) && !row.startsWith(QLatin1String("tbl_addressbook:"))) {
                    expected << row;
                    ++newRows;
                }
            }
            // One row each for the detail, the log entry, the shared value and the inbox. Another
            // number would mean that the expectation holds something other than these.
            QCOMPARE(newRows, 4);
        }
        // The clean-up runs on a new snapshot object that has not loaded anything itself.
        CSnapshotTestTask task;
        CSnapshot snapshot(join.data(), &task);
        QVERIFY(snapshot.cleanUpDB());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                     QStringLiteral("SpaceID = %1 AND SpaceMetaName = '%2'").arg(sid).arg(CSnapshot::loadMarkName())),
            0);
        QStringList after = loaderTestDump(sid);
        // Address book rows are taken out of both lists because they are not tied to this Space.
        // Sorting is needed again since the local rows were appended at the end of the
        // expectation.
        for (QStringList *list : {&expected, &after}) {
            // filter() returns a list of its own, so removing entries from the original inside the
            // loop does not disturb the iteration.
            for (const QString &a : list->filter(QStringLiteral("tbl_addressbook:")))
                list->removeAll(a);
            list->sort();
        }
        QCOMPARE(after, expected);
    }
};

KM_TEST_MAIN(TestSnapshotLoader)
#include "tst_loader.moc"
