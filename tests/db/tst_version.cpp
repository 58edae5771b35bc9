/*
 * Qt Test cases for CDBVersion, the record behind a row of tbl_version: its time setters, validity
 * check, text form, storing and deletion, and the static finders that load versions by file, Space
 * or ID. Records are either built in memory by plainVersion() and numbered(), or inserted as rows
 * through a CDBFixture that init() makes anew for each test run. The finders report through an ok
 * flag besides their result, and the tests pin down when the two differ. Log captures and
 * statement recorders begin right before the call under test, because the exact lines or
 * statements are compared.
 */
#include <atomic>
#include <memory>
#include <vector>

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A complete, unstored version of Space 3 by creator 2.
CDBVersion plainVersion()
{
    // The ID, the version number, the deleter and the delete time stay unset. That is enough for
    // isValid(false) but not for isValid(true), so a test can change one field and see the effect
    // of that field alone.
    CDBVersion v;
    v.setSpaceID(3);
    v.setFileID(9);
    v.setCreatorID(2);
    v.setGlobalID(QByteArray("vgid-1"));
    v.setCreateTimeDouble(1000);
    return v;
}

// Has just an ID and a number, so it would not pass isValid(). The list overload of
// getVersionNumbers() works on such records without any row in the database.
CDBVersion numbered(unsigned int id, unsigned int number)
{
    CDBVersion v;
    v.setID(id);
    v.setVersionNo(number);
    return v;
}

// Reads the values by position, so the list follows the order of the ? placeholders in the
// statement. boundValues() serves only for the count.
QVariantList dbVersionBound(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// A count rather than a yes or no lets validity() notice a record that is reported twice.
int criticalLines(const CLogCapture &capture)
{
    return capture.withTag(QStringLiteral("[Critical]")).size();
}

// Keeps the order of the list, so a test can check how a finder sorts. Where the order is not part
// of the check, the caller sorts the IDs first, as lookups() does.
QList<unsigned int> idsOf(const QList<CDBVersion> &versions)
{
    QList<unsigned int> ids;
    for (const CDBVersion &v : versions)
        ids << v.getID();
    return ids;
}

} // namespace

// Qt Test calls init() and cleanup() around each row of a _data() function as well, so every data
// row starts with a fixture of its own.
class TestVersion : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        // The new fixture is built before reset() runs, which is why cleanup() must already have
        // dropped the old one.
        m_Db.reset(new CDBFixture);
        // A failure in init() makes Qt Test skip the test function, so no test goes on with a
        // fixture that did not come up.
        QVERIFY(m_Db->isValid());
    }

    // Without this the old fixture would still exist while the next init() builds its successor.
    void cleanup() { m_Db.reset(); }

    void newRecordTimes()
    {
        // The create time of a new record reads as the epoch in UTC and not as null, while the
        // four other times read as null. So isNull() can tell whether one of those is set, but not
        // whether a create time is.
        const CDBVersion v;
        QCOMPARE(v.getCreateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(v.getCreateTime().timeSpec(), Qt::UTC);
        QVERIFY(v.getDeleteTime().isNull());
        QVERIFY(v.getArchiveTime().isNull());
        QVERIFY(v.getAddedToSpaceTime().isNull());
        QVERIFY(v.getOpenTime().isNull());
    }

    void timeSetters_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<double>("stored");
        QTest::newRow("null") << QDateTime() << 0.0;
        // 30 February does not exist, so this date-time is invalid without being null. Both kinds
        // must be stored as 0, the value for a time that is not set.
        QTest::newRow("invalid") << QDateTime(QDate(2030, 2, 30), QTime(0, 0), Qt::UTC) << 0.0;
        // 10:00:00.005 UTC on 15 March 2030 is 1899799200005 ms after the epoch. The odd 5 ms show
        // that the setter does not cut the time to whole seconds.
        QTest::newRow("UTC") << QDateTime(QDate(2030, 3, 15), QTime(10, 0, 0, 5), Qt::UTC)
                             << 1899799200005.0;
    }

    void timeSetters()
    {
        QFETCH(QDateTime, time);
        QFETCH(double, stored);
        CDBVersion v = plainVersion();
        // A value other than 0 comes first, so the null and invalid rows prove that the setter
        // clears the old time rather than leaving it alone.
        v.setDeleteTimeDouble(77);
        v.setDeleteTime(time);
        QCOMPARE(v.getDeleteTimeDouble(), stored);
    }

    void timeDoubleKeepsOrResetsCache()
    {
        // The record holds the time as a double and, beside it, the date-time it was given.
        // Setting a different double drops the date-time, and the getter then answers from the
        // double in UTC: 2000 reads as two seconds after the epoch.
        CDBVersion v;
        const QDateTime local(QDate(2030, 3, 15), QTime(12, 0), Qt::LocalTime);
        v.setDeleteTime(local);
        // The same double keeps the cached date-time as it was given.
        v.setDeleteTimeDouble(v.getDeleteTimeDouble());
        QCOMPARE(v.getDeleteTime().timeSpec(), Qt::LocalTime);
        v.setDeleteTimeDouble(2000);
        QCOMPARE(v.getDeleteTime(), QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
        // QDateTime compares moments, so the comparison above would also accept a local time. The
        // time spec needs a check of its own.
        QCOMPARE(v.getDeleteTime().timeSpec(), Qt::UTC);
    }

    // Copies sharing one record's data are read on several threads (a job
    // thread's record reaches the main thread through a queued signal): a
    // read writes nothing into the shared data, so every thread reads the
    // same times and the thread sanitizer sees no race.
    void copiesReadOnSeveralThreads()
    {
        // The threads count mismatches instead of using QCOMPARE, which on failure would merely
        // return from the lambda. The counter is atomic because several threads may raise it at
        // once.
        std::atomic<int> wrong {0};
        // Fresh records each round, the threads reading at once: the first
        // read of a record is the one that would write into its data.
        for (int round = 0; round < 20; ++round) {
            CDBVersion version;
            // The round number is added to the create time, so a value left over from an earlier
            // round would show up as a mismatch.
            version.setCreateTimeDouble(1765000000123.0 + round);
            version.setDeleteTimeDouble(1765000000456.0);
            CDBFile file;
            file.setCreateTimeDouble(1765000000789.0);
            std::vector<std::unique_ptr<QThread>> readers;
            QSemaphore ready;
            QSemaphore go;
            for (int i = 0; i < 3; ++i) {
                // Each thread gets its own copy of the two records. The const locals and the
                // non-mutable lambda allow only const members to be called on them, which is the
                // kind of reading under test.
                const CDBVersion v = version;
                const CDBFile f = file;
                readers.emplace_back(QThread::create([v, f, round, &wrong, &ready, &go] {
                    // Each thread reports on ready and then blocks on go. The main thread collects
                    // all three reports before it lets the three go, so the first reads fall close
                    // together instead of one after the other.
                    ready.release();
                    go.acquire();
                    // The times are whole milliseconds far below 2^53, so the doubles hold them
                    // exactly and whole numbers can be compared. The archive and trash times were
                    // not set and must read as invalid.
                    if (v.getCreateTime().toMSecsSinceEpoch() != 1765000000123 + round
                        || v.getDeleteTime().toMSecsSinceEpoch() != 1765000000456 || v.getArchiveTime().isValid()
                        || f.getCreateTime().toMSecsSinceEpoch() != 1765000000789 || f.getTrashTime().isValid())
                        ++wrong;
                }));
            }
            for (const std::unique_ptr<QThread> &reader : readers)
                reader->start();
            // All read at once.
            QVERIFY(ready.tryAcquire(3, 60000));
            go.release(3);
            for (const std::unique_ptr<QThread> &reader : readers)
                QVERIFY(reader->wait(60000));
        }
        QCOMPARE(wrong.load(), 0);
    }

    void localCreateTimeKeptUntilReload()
    {
        // The local time spec lives in the record alone. The row keeps just the moment, so the
        // loaded record gives the same instant in UTC, and code that shows times must not count on
        // getting local ones back.
        CDBVersion v = plainVersion();
        const QDateTime local(QDate(2030, 3, 15), QTime(12, 0), Qt::LocalTime);
        v.setCreateTime(local);
        QCOMPARE(v.getCreateTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(v.getCreateTime(), local);
        // The insert also gives the record its ID, which the load below uses.
        QVERIFY(v.commitDB(CDBVersion::CommitInsert));
        bool ok = false;
        const CDBVersion loaded = CDBVersion::getEntryByID(v.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getCreateTime().timeSpec(), Qt::UTC);
        QCOMPARE(loaded.getCreateTime(), local.toUTC());
    }

    void validity_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("withID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete, ID 0") << "" << false << true;
        // With withID set, the ID must be nonzero as well. The same record is therefore valid
        // before it is stored, yet not valid as a row.
        QTest::newRow("complete, ID 0, with ID") << "" << true << false;
        QTest::newRow("stored ID, with ID") << "id" << true << true;
        QTest::newRow("no Space") << "noSpace" << false << false;
        QTest::newRow("no global ID") << "noGlobalID" << false << false;
        QTest::newRow("no creator") << "noCreator" << false << false;
        // Deleter and delete time belong together: either one alone makes the record invalid, both
        // or neither are fine.
        QTest::newRow("deleter without delete time") << "deleterOnly" << false << false;
        QTest::newRow("delete time without deleter") << "deleteTimeOnly" << false << false;
        QTest::newRow("deleter and delete time") << "deleted" << false << true;
        // File ID, create time and version number may all be 0. An unconfirmed version, for
        // example, has the number 0.
        QTest::newRow("no file, no create time, no number") << "bare" << false << true;
    }

    void validity()
    {
        QFETCH(QString, change);
        QFETCH(bool, withID);
        QFETCH(bool, valid);
        // An empty change leaves the record as it is, so those rows test the plain record. Each
        // other row departs from it in the named fields only.
        CDBVersion v = plainVersion();
        if (change == QLatin1String("id"))
            v.setID(4);
        else if (change == QLatin1String("noSpace"))
            v.setSpaceID(0);
        else if (change == QLatin1String("noGlobalID"))
            v.setGlobalID(QByteArray());
        else if (change == QLatin1String("noCreator"))
            v.setCreatorID(0);
        else if (change == QLatin1String("deleterOnly"))
            v.setDeleterID(5);
        else if (change == QLatin1String("deleteTimeOnly"))
            v.setDeleteTimeDouble(5000);
        else if (change == QLatin1String("deleted")) {
            v.setDeleterID(5);
            v.setDeleteTimeDouble(5000);
        } else if (change == QLatin1String("bare")) {
            v.setFileID(0);
            v.setCreateTimeDouble(0);
        }
        // The capture starts after the setters, so a critical line can come only from isValid().
        CLogCapture capture;
        QCOMPARE(v.isValid(withID), valid);
        // An invalid record says why through its text form.
        QCOMPARE(criticalLines(capture), valid ? 0 : 1);
        // The log line must hold the whole text form, so that the bad record can be recognised by
        // its fields.
        if (!valid)
            QVERIFY(capture.contains(v.toString()));
    }

    void emptyRecordInvalidWithoutLog()
    {
        // An empty record is invalid too, but it writes no critical line, unlike the incomplete
        // ones in validity(). Finders return such a record when nothing is found, so callers can
        // test the result without filling the log.
        CLogCapture capture;
        QVERIFY(!CDBVersion().isValid(false));
        QCOMPARE(criticalLines(capture), 0);
        QCOMPARE(CDBVersion().toString(), QStringLiteral("empty CDBVersion"));
    }

    void textForm()
    {
        CDBVersion v;
        v.setID(1);
        v.setSpaceID(2);
        v.setFileID(3);
        v.setParentVersionID(4);
        v.setResolvingVersionID(5);
        v.setCreateTimeDouble(1000);
        v.setDeleteTimeDouble(2000);
        v.setSize(-7);
        v.setVersionNo(8);
        v.setFlags(CDBVersionFlag::Deleted | CDBVersionFlag::Archived);
        // The explicit length 5 keeps the zero byte inside the array. In the text the bytes appear
        // as hex codes of their upper-case form and end at the zero byte: "ab\0cd" gives 4142, the
        // codes of A and B, and the resource ID "r1" gives 5231. The stored bytes can't be
        // recovered from the text.
        v.setFingerprint(QByteArray("ab\0cd", 5));
        v.setCreatorID(9);
        v.setDeleterID(10);
        v.setResourceID(QByteArray("r1"));
        v.setGlobalID(QByteArray("g1"));
        // Times that are not set leave an empty place after their label, as AT, ATST and OT show.
        // The flags appear as a plain number, here 1 for Deleted plus 4 for Archived.
        QCOMPARE(v.toString(),
            QStringLiteral("ID: 1 SID: 2 FID: 3 PVID: 4 RVID: 5 CT: 01.01.1970 00:00:01:000 "
                           "DT: 01.01.1970 00:00:02:000 AT:  ATST:  OT:  S: -7 VNO: 8 Flags: 5 "
                           "FP: \"4142\" CID: 9 DID: 10 RID: \"5231\" GID: \"g1\""));
        // QDebug by default puts quotes around a QString and a space after each item. The
        // comparison shows that the operator for CDBVersion adds neither.
        QString streamed;
        QDebug(&streamed) << v;
        QCOMPARE(streamed, v.toString());
    }

    void roundTripEveryColumn()
    {
        // Every ID and time gets a value of its own, so two columns swapped on writing or reading
        // would make the comparison below fail.
        CDBVersion v;
        v.setSpaceID(3);
        v.setFileID(4);
        v.setParentVersionID(5);
        v.setResolvingVersionID(6);
        v.setCreatorID(7);
        v.setDeleterID(8);
        v.setCreateTimeDouble(1001);
        v.setDeleteTimeDouble(1002);
        v.setArchiveTimeDouble(1003);
        v.setAddedToSpaceTimeDouble(1004);
        // The half millisecond would be lost if the value passed through a whole number on its
        // way.
        v.setOpenTimeDouble(1005.5);
        // Larger than 32 bits can hold, so a size cut to an int would be noticed.
        v.setSize(Q_INT64_C(5000000000));
        v.setVersionNo(11);
        v.setFlags(CDBVersionFlag::Received | CDBVersionFlag::TemporaryPinned);
        // Starts with a zero byte and holds one that is not text, so the fingerprint must be
        // stored as raw bytes.
        v.setFingerprint(QByteArray::fromHex("00ff10"));
        v.setGlobalID(QByteArray("gid-x"));
        v.setResourceID(QByteArray("rid-x"));
        // CommitAuto chooses by the state of the record: this one has no ID yet and is inserted,
        // while the loaded one further down is updated.
        QVERIFY(v.commitDB(CDBVersion::CommitAuto));
        QVERIFY(v.getID() != 0);

        bool ok = false;
        const CDBVersion loaded = CDBVersion::getEntryByID(v.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded == v);
        QCOMPARE(loaded.getOpenTimeDouble(), 1005.5);
        QCOMPARE(loaded.getFlags(), CDBVersionFlag::Flags(CDBVersionFlag::Received | CDBVersionFlag::TemporaryPinned));

        // Null fingerprint and resource ID are stored as empty byte arrays.
        CDBVersion bare = plainVersion();
        QVERIFY(bare.commitDB(CDBVersion::CommitInsert));
        // typeof() gives "null" for a NULL column, so "blobblob" proves that both columns hold a
        // byte array.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT typeof(Fingerprint) || typeof(ResourceID) FROM "
                                          "tbl_version WHERE ID = %1")
                               .arg(bare.getID()))
                     .toString(),
            QStringLiteral("blobblob"));

        // An update writes only the changed column.
        CDBVersion changed = loaded;
        // A copy of the loaded record, in which the number is the one field that differs from the
        // row. The recorder starts after the setter, and the exact list also rules out a second
        // statement.
        changed.setVersionNo(12);
        CDBStatementRecorder recorder;
        QVERIFY(changed.commitDB(CDBVersion::CommitAuto));
        QCOMPARE(recorder.statements(),
            QStringList{QStringLiteral("UPDATE tbl_version SET VersionNo = ? WHERE ID = ?")});
    }

    void deleteDB()
    {
        CDBVersion v = plainVersion();
        QVERIFY(v.commitDB(CDBVersion::CommitInsert));
        // deleteDB() sets the ID of the record to 0 when it succeeds, so the ID is kept here for
        // looking up the row.
        const unsigned int id = v.getID();
        QVERIFY(v.deleteDB());
        QCOMPARE(v.getID(), 0u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("ID = %1").arg(id)), 0);

        // Without an ID there is no row to delete. The call must fail on its check of the ID
        // before any statement reaches the database.
        CDBVersion unstored = plainVersion();
        CLogCapture capture;
        CDBStatementRecorder recorder;
        QVERIFY(!unstored.deleteDB());
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("idMember")});
    }

    void versionNumbers_data()
    {
        QTest::addColumn<QList<unsigned int>>("numbers");
        QTest::addColumn<QList<unsigned int>>("expected");
        // A stored number is kept, and a 0 is replaced by the number before it plus one, in list
        // order. Here the two zeros after 2 become 3 and 4.
        QTest::newRow("1 2 0 0") << QList<unsigned int>{1, 2, 0, 0} << QList<unsigned int>{1, 2, 3, 4};
        // A leading 0 becomes 1 even when the next version has the stored number 1, so the results
        // need not be unique.
        QTest::newRow("0 1") << QList<unsigned int>{0, 1} << QList<unsigned int>{1, 1};
        // Counting goes on from a stored number: the zeros in front give 1 and 2, then 5 is kept
        // and the last 0 becomes 6.
        QTest::newRow("0 0 5 0") << QList<unsigned int>{0, 0, 5, 0} << QList<unsigned int>{1, 2, 5, 6};
        QTest::newRow("none") << QList<unsigned int>{} << QList<unsigned int>{};
    }

    void versionNumbers()
    {
        QFETCH(QList<unsigned int>, numbers);
        QFETCH(QList<unsigned int>, expected);
        QList<CDBVersion> versions;
        for (int i = 0; i < numbers.size(); ++i)
            versions << numbered(unsigned(10 + i), numbers.at(i));
        const QMap<unsigned int, unsigned int> map = CDBVersion::getVersionNumbers(versions);
        QCOMPARE(map.size(), expected.size());
        // value() returns 0 for a missing key, and no expected number is 0, so a version left out
        // of the map fails here.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(map.value(unsigned(10 + i)), expected.at(i));
    }

    void versionNumbersOfFile()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt");
        // Versions a and b carry numbers, c and d are unconfirmed. Loaded by file in the order of
        // their IDs, they must be counted on as 3 and 4.
        const unsigned int a = m_Db->addVersion(space, file, 1);
        const unsigned int b = m_Db->addVersion(space, file, 2);
        const unsigned int c = m_Db->addVersion(space, file, 0);
        const unsigned int d = m_Db->addVersion(space, file, 0);
        bool ok = false;
        const QMap<unsigned int, unsigned int> map
            = CDBVersion::getVersionNumbers(file, CDBVersionFlag::AllVersions, &ok);
        QVERIFY(ok);
        // The extra parentheses stop the preprocessor from taking the commas inside the type and
        // the braces as separators of the macro arguments.
        QCOMPARE(map, (QMap<unsigned int, unsigned int>{{a, 1}, {b, 2}, {c, 3}, {d, 4}}));
    }

    void entriesByFilterAndDirection()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt");
        const unsigned int other = m_Db->addFile(space, "/", "y.txt");
        const unsigned int a = m_Db->addVersion(space, file, 1);
        // The deleted row needs a deleter and a delete time as well as the flag, because a single
        // invalid row would empty the whole list, as invalidRowEmptiesList() shows.
        const unsigned int deleted = m_Db->addVersion(
            space, file, 2, {{"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        const unsigned int deleting = m_Db->addVersion(space, file, 3, {{"Flags", 128u}});
        const unsigned int unconfirmed = m_Db->addVersion(space, file, 0);
        // Belongs to another file and must turn up in none of the lists below.
        m_Db->addVersion(space, other, 1);

        bool ok = false;
        QCOMPARE(idsOf(CDBVersion::getEntries(file, CDBVersionFlag::AllVersions, &ok)),
            (QList<unsigned int>{a, deleted, deleting, unconfirmed}));
        QVERIFY(ok);
        QCOMPARE(idsOf(CDBVersion::getEntries(file, CDBVersionFlag::VersionsNotDeletedNotDeleting, &ok)),
            (QList<unsigned int>{a, unconfirmed}));
        QCOMPARE(idsOf(CDBVersion::getEntriesDesc(file, CDBVersionFlag::VersionsNotDeletedNotDeleting, &ok)),
            (QList<unsigned int>{unconfirmed, a}));
        QCOMPARE(idsOf(CDBVersion::getUnconfirmedVersions(file, &ok)), QList<unsigned int>{unconfirmed});
        QVERIFY(ok);
    }

    void newestVersion_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("expectedIndex"); // -1: the empty version
        // Index 1 is the second version. The third has the higher ID but carries flag 128, for a
        // deletion under way, and is passed over.
        QTest::newRow("no current, highest live ID") << "live" << 1;
        QTest::newRow("no current, all deleted or deleting") << "allDeleted" << -1;
        // The version set as current in the file wins whatever its flags. The search for the
        // highest live ID is only for files without one.
        QTest::newRow("current flagged Deleted") << "currentDeleted" << 0;
    }

    void newestVersion()
    {
        QFETCH(QString, setup);
        QFETCH(int, expectedIndex);
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt", {{"GlobalID", QByteArray("f")}});
        QList<unsigned int> ids;
        if (setup == QLatin1String("live")) {
            ids << m_Db->addVersion(space, file, 1) << m_Db->addVersion(space, file, 2)
                << m_Db->addVersion(space, file, 3, {{"Flags", 128u}});
        } else {
            ids << m_Db->addVersion(
                space, file, 1, {{"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}})
                << m_Db->addVersion(space, file, 2, {{"Flags", 128u}});
        }
        // The allDeleted and currentDeleted rows use the same two versions, so this update alone
        // makes the difference between the empty version and index 0.
        if (setup == QLatin1String("currentDeleted"))
            execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2")
                          .arg(ids.first())
                          .arg(file));
        bool ok = false;
        const CDBVersion newest = CDBVersion::getNewestVersion(file, &ok);
        QVERIFY(ok);
        if (expectedIndex < 0)
            QVERIFY(newest == CDBVersion::s_Empty);
        else
            QCOMPARE(newest.getID(), ids.at(expectedIndex));
    }

    void newestVersionOfUnknownFile()
    {
        // For an unknown file the condition on the file fails and is recorded, yet ok is true.
        // Callers must look at the returned version itself, since ok does not tell them that the
        // file is missing.
        CLogCapture capture;
        bool ok = false;
        const CDBVersion newest = CDBVersion::getNewestVersion(4711, &ok);
        QVERIFY(ok);
        QVERIFY(newest == CDBVersion::s_Empty);
        QVERIFY(capture.assertConditions().contains(QStringLiteral("(ok && file.isValid())")));
    }

    void lookups()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt");
        const unsigned int a = m_Db->addVersion(space, file, 1, {{"GlobalID", QByteArray("ga")}});
        const unsigned int b = m_Db->addVersion(space, file, 2);
        bool ok = false;
        QCOMPARE(CDBVersion::getEntryByGlobalID(QByteArray("ga"), &ok).getID(), a);
        QVERIFY(ok);
        // Reset to false so the next check proves that a miss sets it to true: finding nothing is
        // not an error.
        ok = false;
        QVERIFY(CDBVersion::getEntryByGlobalID(QByteArray("nobody"), &ok) == CDBVersion::s_Empty);
        QVERIFY(ok);

        // The unknown ID 999 is left out without an error. The result is sorted because the
        // statement behind it sets no order.
        QList<unsigned int> ids = idsOf(CDBVersion::getEntriesByIDList({b, a, 999}, &ok));
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<unsigned int>{a, b}));
        QVERIFY(ok);
        QVERIFY(CDBVersion::getEntriesByIDList({}, &ok).isEmpty());
        QVERIFY(ok);
    }

    void allEntriesForSpace_data()
    {
        QTest::addColumn<int>("condition");
        QTest::addColumn<QString>("expected"); // names of the versions, sorted
        // Current and not current are measured against CurrentVersionID of the version's file,
        // numbered and unnumbered against a version number of 0.
        QTest::newRow("none") << int(CDBVersion::FC_None) << "cur,old,unc";
        QTest::newRow("current") << int(CDBVersion::FC_Current) << "cur";
        QTest::newRow("not current") << int(CDBVersion::FC_NotCurrent) << "old,unc";
        QTest::newRow("numbered") << int(CDBVersion::FC_Numbered) << "cur,old";
        QTest::newRow("unnumbered") << int(CDBVersion::FC_Unnumbered) << "unc";
    }

    void allEntriesForSpace()
    {
        QFETCH(int, condition);
        QFETCH(QString, expected);
        const unsigned int space = m_Db->addSpace();
        const unsigned int otherSpace = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt");
        // The file filter must leave this trashed file out, and its version with it, although the
        // version itself has no special flags.
        const unsigned int trashed = m_Db->addFile(
            space, "/", "t.txt", {{"Flags", 6u}, {"TrasherID", 1u}, {"TrashTime", 9.0}});
        m_Db->addVersion(space, file, 1, {{"GlobalID", QByteArray("old")}});
        const unsigned int cur = m_Db->addVersion(space, file, 2, {{"GlobalID", QByteArray("cur")}});
        m_Db->addVersion(space, file, 0, {{"GlobalID", QByteArray("unc")}});
        m_Db->addVersion(space, trashed, 1, {{"GlobalID", QByteArray("trash")}});
        // A version in a second Space, which no query here may return.
        m_Db->addVersion(otherSpace, m_Db->addFile(otherSpace, "/", "o"), 1);
        execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2").arg(cur).arg(file));

        bool ok = false;
        const QList<CDBVersion> versions = CDBVersion::getAllEntriesForSpace(space,
            CDBFileFlag::VisibleEntriesNotTrashed, CDBVersionFlag::AllVersions,
            CDBVersion::FilterCondition(condition), &ok);
        QVERIFY(ok);
        // The global IDs serve as readable names, and sorting makes the check independent of the
        // row order.
        QStringList names;
        for (const CDBVersion &v : versions)
            names << QString::fromLatin1(v.getGlobalID());
        names.sort();
        QCOMPARE(names.join(QLatin1Char(',')), expected);

        // Empty lists filter nothing: the trashed file's version comes too.
        const QList<CDBVersion> all = CDBVersion::getAllEntriesForSpace(
            space, QString(), QString(), CDBVersion::FC_None, &ok);
        QVERIFY(ok);
        // The four are old, cur, unc and trash. The version in the other Space still stays out.
        QCOMPARE(all.size(), 4);
    }

    void statementsOfTheFinders()
    {
        CDBAPI api;
        // The two zeros stand for no limit and no starting ID, so neither clause appears. The flag
        // list is put into the statement as text, which leaves the file ID as the one bound value.
        CDBQuery q = api.getFileVersionsAsc(7, QStringLiteral("0, 2"), CDBVersion::FC_Current, 0, 0);
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT v.* FROM tbl_version v , tbl_file f WHERE v.FileID = ? AND f.ID "
                           "= v.FileID AND v.ID = f.CurrentVersionID AND v.Flags IN (0, 2) ORDER BY "
                           "v.ID ASC"));
        QCOMPARE(dbVersionBound(q), QVariantList{QVariant(7u)});
        q = api.getVersionsForSpace(3, QStringLiteral("4"), QString(), CDBVersion::FC_NotCurrent);
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT v.* FROM tbl_version v, tbl_file f WHERE v.SpaceID = ? AND "
                           "v.FileID = f.ID AND f.Flags IN (4) AND v.ID != f.CurrentVersionID"));
        q = api.getVersionsByIDList({5});
        QCOMPARE(q.getStatement(), QStringLiteral("SELECT * FROM tbl_version WHERE ID IN (5)"));
        // The ID list is written into the statement itself, so there is nothing to bind and the
        // query is not prepared.
        QVERIFY(!q.isPrepared());
        q = api.getVersion(QByteArray());
        QCOMPARE(dbVersionBound(q), QVariantList{QVariant(QByteArray(""))});
    }

    void invalidRowEmptiesList()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x.txt");
        m_Db->addVersion(space, file, 1);
        // A deleter without a delete time makes the row invalid.
        m_Db->addVersion(space, file, 2, {{"DeleterID", 4u}});
        CLogCapture capture;
        // Starts as true, so the check below proves that the finder clears it. The caller gets no
        // partial list: the valid first version is dropped along with the bad row.
        bool ok = true;
        QVERIFY(CDBVersion::getEntries(file, CDBVersionFlag::AllVersions, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(capture.assertConditions().contains(QStringLiteral("entry.isValid()")));
    }
};

// The .moc file is included below because the Q_OBJECT class is declared in a source file and its
// meta-object code needs the full class.
KM_TEST_MAIN(TestVersion)
#include "tst_version.moc"
