/*
 * Exercises one database record, CDBReadConfirmation, from its validity rules and cached time to
 * its text form and its row in the table. QtTest calls the private slots, with init() and
 * cleanup() around each test function and each data row, so every run has a CDBFixture of its own.
 * The tests start from readConfRecord() or from a default record and change the fields in
 * question. Log output counts as a result too: CLogCapture shows which calls report an error and
 * which stay silent.
 */
#include <QtTest>

#include "db/DBReadConfirmation.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Builds a record that is valid without a database ID. It names its version by global ID and its
// member by name, and leaves the local file, version and user IDs at 0. The validity rows each
// alter this state, so a field removed here changes what several of them prove.
CDBReadConfirmation readConfRecord()
{
    CDBReadConfirmation record;
    record.setSpaceID(1);
    record.setRemoteID(40);
    record.setConfirmationTime(QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
    record.setVersionGlobalID(QByteArray("ab:c"));
    record.setUserName(QStringLiteral("alice"));
    return record;
}

} // namespace

// The slots must stay private slots, because QtTest finds the tests, their _data partners, init()
// and cleanup() by name through the meta-object.
class TestReadConfRecord : public QObject
{
    Q_OBJECT

private:
    // Owns the fixture for the length of one test run. It is emptied in cleanup(), which matters
    // because reset(new CDBFixture) constructs the new object before it deletes an old one, so
    // without that step two fixtures would briefly exist together.
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        // A failure here makes QtTest skip the test function, so no test body runs on an unusable
        // fixture.
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    // "change" is a keyword that validity() turns into setter calls, and an empty one leaves the
    // base record as it is. The rows show which forms can replace each other: a global ID or a
    // file ID with a version ID, a member name or a member ID.
    void validity_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("checkID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("global-ID form, local IDs 0") << "" << false << true;
        // Same record as in the row above. Its ID is 0 because it was not committed, which matters
        // when checkID is true.
        QTest::newRow("ID 0 with checkID") << "" << true << false;
        QTest::newRow("with ID and checkID") << "id" << true << true;
        QTest::newRow("local IDs without global ID") << "local" << false << true;
        QTest::newRow("file without version, no global ID") << "fileOnly" << false << false;
        QTest::newRow("member ID without name") << "userID" << false << true;
        QTest::newRow("no member") << "noUser" << false << false;
        QTest::newRow("no Space") << "noSpace" << false << false;
        QTest::newRow("no time") << "noTime" << false << false;
        QTest::newRow("no remote ID") << "noRemote" << false << false;
    }

    void validity()
    {
        QFETCH(QString, change);
        QFETCH(bool, checkID);
        QFETCH(bool, valid);
        CDBReadConfirmation record = readConfRecord();
        if (change == "id")
            record.setID(3);
        // Both cases drop the global ID and set file 5. "local" adds version 6 and is valid, while
        // "fileOnly" stops there and is not, so a file ID alone does not identify a version.
        if (change == "local" || change == "fileOnly") {
            record.setVersionGlobalID(QByteArray());
            record.setFileID(5);
            if (change == "local")
                record.setVersionID(6);
        }
        // Both cases clear the name. "userID" puts member 2 in its place and stays valid, "noUser"
        // leaves nothing to identify the member.
        if (change == "userID" || change == "noUser") {
            record.setUserName(QString());
            if (change == "userID")
                record.setUserID(2);
        }
        if (change == "noSpace")
            record.setSpaceID(0);
        if (change == "noTime")
            record.setConfirmationTime(QDateTime());
        if (change == "noRemote")
            record.setRemoteID(0);
        // Created after the setters, so that the entries counted below come from isValid().
        CLogCapture capture;
        QCOMPARE(record.isValid(checkID), valid);
        // An invalid record must log exactly one critical entry and a valid one none. QCOMPARE
        // leaves the function on a mismatch, so first() below is reached with one entry in the
        // list.
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), valid ? 0 : 1);
        if (!valid)
            QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).first().text.trimmed(), record.toString().trimmed());
    }

    // A default record is invalid like the failing rows of validity(), but it must be rejected
    // without any log entry, since an empty record is also the normal answer of a lookup that
    // finds nothing.
    void emptyRecord()
    {
        CLogCapture capture;
        const CDBReadConfirmation record;
        QVERIFY(!record.isValid(false));
        QVERIFY(capture.entries().isEmpty());
        QCOMPARE(record.toString(), QStringLiteral("empty CDBReadConfirmation"));
        QCOMPARE(CDBReadConfirmation::s_Empty.toString(), QStringLiteral("empty CDBReadConfirmation"));
    }

    // The record keeps the time as a double in milliseconds since the epoch and beside it a
    // QDateTime cache. The steps build on each other, as each starts with the value and the cache
    // left by the one before.
    void timeCache()
    {
        CDBReadConfirmation record;
        record.setConfirmationTimeDouble(1000.0);
        const QDateTime first = record.getConfirmationTime();
        QCOMPARE(first, QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
        // Checked apart from the value, because QDateTime's == compares the instant and would
        // accept the same moment in another time spec.
        QCOMPARE(first.timeSpec(), Qt::UTC);
        // A time set as given comes back unchanged, also after an equal double.
        const QDateTime local(QDate(2026, 3, 1), QTime(11, 0), Qt::OffsetFromUTC, 3600);
        // 11:00 at an offset of 3600 seconds is 10:00 UTC. Were the cache rebuilt from the equal
        // double, the result would be in UTC and the check of the time spec would fail.
        record.setConfirmationTime(local);
        record.setConfirmationTimeDouble(double(local.toMSecsSinceEpoch()));
        QCOMPARE(record.getConfirmationTime().timeSpec(), Qt::OffsetFromUTC);
        // Another value resets the cache.
        record.setConfirmationTimeDouble(2000.0);
        QCOMPARE(record.getConfirmationTime(), QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
        QCOMPARE(record.getConfirmationTime().timeSpec(), Qt::UTC);
        // 0 reads as the epoch, not as a null time; a null time stores 0.0.
        record.setConfirmationTime(QDateTime());
        QCOMPARE(record.getConfirmationTimeDouble(), 0.0);
        // Moves the stored value away from 0.0 first. An equal double keeps the cache, so setting
        // 0.0 straight after the null time would not be a change.
        record.setConfirmationTimeDouble(5.0);
        record.setConfirmationTimeDouble(0.0);
        QCOMPARE(record.getConfirmationTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        // The cache takes part in no comparison.
        CDBReadConfirmation a;
        a.setConfirmationTimeDouble(7.0);
        CDBReadConfirmation b = a;
        // Going from 7 to 8 and back resets the cache of b but restores its value, while the
        // getter call below fills the cache of a. The two then differ in nothing but the cache.
        b.setConfirmationTimeDouble(8.0);
        b.setConfirmationTimeDouble(7.0);
        a.getConfirmationTime();
        QVERIFY(a == b);
    }

    void textForm()
    {
        CDBReadConfirmation record = readConfRecord();
        record.setID(9);
        record.setFileID(5);
        record.setVersionID(6);
        record.setUserID(2);
        QCOMPARE(record.toString(),
            QStringLiteral("ID: 9 SID: 1 FID: 5 VID: 6 UID: 2 RID: 40 CT: 01.03.2026 10:00:00:000 "
                           "VGID: \"41423a43\" UserName: alice"));
        QString streamed;
        // The temporary QDebug ends with this statement, so its text is complete in the string
        // before the comparison.
        QDebug(&streamed) << record;
        QCOMPARE(streamed, record.toString());
    }

    // Follows one row through its life: insert, lookup by both keys, update, delete, and a second
    // delete that must fail. The order matters, since each step uses the row or the ID left by the
    // one before.
    void commitAndFind()
    {
        CDBReadConfirmation record = readConfRecord();
        QVERIFY(record.commitDB(CDBReadConfirmation::CommitAuto));
        // The commit writes the new row's ID back into the record, which the comparisons with the
        // found records rely on.
        QVERIFY(record.getID() != 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation"),
                     QStringLiteral("UserRegName = 'alice' AND RemoteID = 40")),
            1);
        bool ok = false;
        const CDBReadConfirmation found = CDBReadConfirmation::getEntryByVersionGlobalIDUserRegName(
            QByteArray("ab:c"), QStringLiteral("alice"), &ok);
        QVERIFY(ok);
        QVERIFY(found == record);
        QCOMPARE(found.getConfirmationTime(), record.getConfirmationTime());
        QVERIFY(CDBReadConfirmation::getEntryByRemoteID(40, &ok) == record);
        QVERIFY(ok);
        // No match is not an error: the result is an empty record while ok stays true. Callers
        // have to test isEmpty() as well as ok.
        QVERIFY(CDBReadConfirmation::getEntryByRemoteID(41, &ok).isEmpty());
        QVERIFY(ok);

        // A later commit writes only what changed; delete returns it to ID 0.
        CDBReadConfirmation changed = found;
        // The copy carries the ID of the stored row, so the commit updates that row. The count of
        // 0 after the delete confirms it, as a second inserted row would remain.
        changed.setUserID(8);
        QVERIFY(changed.commitDB(CDBReadConfirmation::CommitAuto));
        QCOMPARE(CDBReadConfirmation::getEntryByRemoteID(40).getUserID(), 8u);
        QVERIFY(changed.deleteDB());
        QCOMPARE(changed.getID(), 0u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation")), 0);
        // The record now has ID 0, so deleteDB() returns false and reports the condition idMember.
        // The capture starts here to leave out the earlier calls.
        CLogCapture capture;
        QVERIFY(!changed.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("idMember")});
    }
};

// The .moc include below has to follow the class, because a Q_OBJECT class defined in a .cpp file
// needs its meta-object code in the same translation unit.
KM_TEST_MAIN(TestReadConfRecord)
#include "tst_readconfrecord.moc"
