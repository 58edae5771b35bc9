/*
 * Checks the CDBPackage record object: its validity rules, inserting, updating and deleting
 * through commitDB() and deleteDB(), its time conversions, static finders and text form. Tests
 * either build a record in memory and commit it, or seed rows through the fixture and load them
 * with the finders. Log captures and statement recorders show whether a refused operation stopped
 * before reaching the database.
 */
#include <QtTest>

#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Builds a record that hasn't been stored and has no ID set, so its first commitDB() inserts it.
// Status and resource ID are left to the caller because the tests vary just these.
CDBPackage newPackage(const QByteArray &resourceID, CVersionCache::Status status)
{
    CDBPackage p;
    p.setSpaceID(4);
    p.setResourceID(resourceID);
    p.setStatus(status);
    p.setSize(10);
    return p;
}

} // namespace

class TestPackageRecord : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    // An ID of 0 matters only when checkID is set, which lets a record be checked before its first
    // insert. Space 0 or an empty resource ID is invalid even without that check.
    void validity_data()
    {
        QTest::addColumn<unsigned int>("space");
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<bool>("checkID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete, ID 0, not checked") << 4u << QByteArray("r") << 0u << false << true;
        QTest::newRow("ID 0, checked") << 4u << QByteArray("r") << 0u << true << false;
        QTest::newRow("stored, checked") << 4u << QByteArray("r") << 7u << true << true;
        QTest::newRow("Space 0") << 0u << QByteArray("r") << 7u << false << false;
        QTest::newRow("empty resource ID") << 4u << QByteArray("") << 7u << false << false;
    }

    void validity()
    {
        QFETCH(unsigned int, space);
        QFETCH(QByteArray, resource);
        QFETCH(unsigned int, id);
        QFETCH(bool, checkID);
        QFETCH(bool, valid);
        CDBPackage p;
        p.setSpaceID(space);
        p.setResourceID(resource);
        p.setID(id);
        p.setSize(3);
        CLogCapture capture;
        QCOMPARE(p.isValid(checkID), valid);
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        // An invalid record is reported by exactly one critical entry containing its text form; a
        // valid one logs none.
        QCOMPARE(critical.size(), valid ? 0 : 1);
        // The condition is needed because first() must not be called on an empty list.
        if (!valid)
            QCOMPARE(critical.first().text, p.toString());
    }

    // A record in which nothing has been set is invalid too, but isValid() stays silent about it,
    // unlike the partly filled records in validity().
    void emptyRecordIsSilent()
    {
        CLogCapture capture;
        CDBPackage p;
        QVERIFY(!p.isValid(false));
        QCOMPARE(p.toString(), QStringLiteral("empty CDBPackage"));
        QVERIFY(capture.entries().isEmpty());
    }

    void insertOnlyInBirthStates_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("inserted");
        QTest::newRow("new") << int(CVersionCache::S_NEW) << true;
        QTest::newRow("downloaded") << int(CVersionCache::S_DOWNLOADED) << true;
        QTest::newRow("on server") << int(CVersionCache::S_ON_SERVER) << true;
        QTest::newRow("uploaded") << int(CVersionCache::S_UPLOADED) << false;
        QTest::newRow("unused") << int(CVersionCache::S_UNUSED) << false;
    }

    // In a status not allowed for a new row, commitDB() logs the assertion and returns false
    // without sending a statement, hence the recorder count of 0.
    void insertOnlyInBirthStates()
    {
        QFETCH(int, status);
        QFETCH(bool, inserted);
        CDBPackage p = newPackage("r1", CVersionCache::Status(status));
        CDBStatementRecorder recorder;
        CLogCapture capture;
        QCOMPARE(p.commitDB(CDBPackage::CommitAuto), inserted);
        QCOMPARE(recorder.count(), inserted ? 1 : 0);
        QCOMPARE(CDBFixture::count("tbl_package"), inserted ? 1 : 0);
        QCOMPARE(capture.assertConditions(),
            inserted ? QStringList()
                     : QStringList{"(m_Data->m_Status == CVersionCache::S_DOWNLOADED) || (m_Data->m_Status == "
                                   "CVersionCache::S_NEW) || (m_Data->m_Status == CVersionCache::S_ON_SERVER)"});
    }

    // The limit on statuses applies to the insert alone. Once stored, the record can move to
    // S_UPLOADED, a status in which insertOnlyInBirthStates() sees it refused.
    void storedPackageMayChangeToUploaded()
    {
        CDBPackage p = newPackage("r1", CVersionCache::S_NEW);
        QVERIFY(p.commitDB(CDBPackage::CommitAuto));
        p.setStatus(CVersionCache::S_UPLOADED);
        CDBStatementRecorder recorder;
        QVERIFY(p.commitDB(CDBPackage::CommitAuto));
        // Just the changed column is written. Setting the status doesn't touch StatusUpdateTime,
        // or that column would appear in the statement.
        QCOMPARE(recorder.statements(), QStringList{"UPDATE tbl_package SET Status = ? WHERE ID = ?"});
        bool ok = false;
        const CDBPackage loaded = CDBPackage::getEntryByResourceID("r1", &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getStatus(), CVersionCache::S_UPLOADED);
        QVERIFY(loaded == p);
    }

    void times()
    {
        CDBPackage p = newPackage("r1", CVersionCache::S_NEW);
        // An invalid date-time is held as 0.0, and after the round trip through the database it
        // comes back as the start of 1970 in UTC, not as an invalid value.
        p.setStatusUpdateTime(QDateTime());
        QCOMPARE(p.getStatusUpdateTimeDouble(), 0.0);
        QVERIFY(p.commitDB(CDBPackage::CommitAuto));
        bool ok = false;
        CDBPackage loaded = CDBPackage::getEntryByResourceID("r1", &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getStatusUpdateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        // Comparing two QDateTime values compares the instants, so the time spec needs a check of
        // its own.
        QCOMPARE(loaded.getAccessTime().timeSpec(), Qt::UTC);

        // An equal double keeps a cache that was set from a date-time (as
        // given, with its own time spec); another value drops it.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(5000, Qt::OffsetFromUTC, 3600);
        loaded.setAccessTime(local);
        // 5000 equals the value already held, so the date-time with its one hour offset survives.
        // The 6000 below differs, so the getter has to build a new one, in UTC.
        loaded.setAccessTimeDouble(5000);
        QCOMPARE(loaded.getAccessTime().timeSpec(), Qt::OffsetFromUTC);
        loaded.setAccessTimeDouble(6000);
        QCOMPARE(loaded.getAccessTime(), QDateTime::fromMSecsSinceEpoch(6000, Qt::UTC));
        QCOMPARE(loaded.getAccessTime().timeSpec(), Qt::UTC);
    }

    // commitDB() accepts the empty resource ID here, although isValid() rejects one.
    void nullResourceIDWrittenEmpty()
    {
        CDBPackage p = newPackage(QByteArray(), CVersionCache::S_NEW);
        QVERIFY(p.commitDB(CDBPackage::CommitAuto));
        // This is the check that tells an empty blob from SQL NULL. The length of NULL is NULL,
        // which toInt() would also turn into 0.
        QCOMPARE(sqlScalar("SELECT typeof(ResourceID) FROM tbl_package").toString(), QStringLiteral("blob"));
        QCOMPARE(sqlScalar("SELECT length(ResourceID) FROM tbl_package").toInt(), 0);
    }

    void deleteRecord()
    {
        CLogCapture capture;
        CDBStatementRecorder recorder;
        CDBPackage fresh;
        // A record without an ID fails at the assertion, before any statement is sent.
        QVERIFY(!fresh.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList{"idMember"});
        QCOMPARE(recorder.count(), 0);

        CDBPackage p = newPackage("r1", CVersionCache::S_NEW);
        QVERIFY(p.commitDB(CDBPackage::CommitAuto));
        QVERIFY(p.deleteDB());
        // Deleting resets the ID, so the object no longer refers to the removed row.
        QCOMPARE(p.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_package"), 0);
    }

    void entriesWithError()
    {
        m_Db->addPackage(4, "ok", CVersionCache::S_NEW);
        m_Db->addPackage(4, "e1", CVersionCache::S_NEW, {{"ErrorStatus", 1}});
        m_Db->addPackage(4, "e2", CVersionCache::S_DOWNLOADED, {{"ErrorStatus", 2}});
        bool ok = false;
        QList<CDBPackage> list = CDBPackage::getEntriesWithError(&ok);
        QVERIFY(ok);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(1).getErrorStatus(), CVersionCache::ES_DecryptionFailed);

        // One broken row in error: the whole list goes, and ok says so.
        m_Db->addPackage(0, "broken", CVersionCache::S_NEW, {{"ErrorStatus", 1}});
        CLogCapture capture;
        // ok still holds true from the first call, so the check below also proves that the finder
        // overwrites it.
        list = CDBPackage::getEntriesWithError(&ok);
        QVERIFY(!ok);
        QVERIFY(list.isEmpty());
        QCOMPARE(capture.assertConditions(), QStringList{"entry.isValid()"});
    }

    void cleanupFinder()
    {
        // Both rows have status time 10, well before the cutoff of 100. Only the status separates
        // them: S_NEW isn't a cleanup candidate.
        m_Db->addPackage(4, "a", CVersionCache::S_UNUSED, {{"StatusUpdateTime", 10.0}});
        m_Db->addPackage(4, "b", CVersionCache::S_NEW, {{"StatusUpdateTime", 10.0}});
        bool ok = false;
        const QDateTime before = QDateTime::fromMSecsSinceEpoch(100, Qt::UTC);
        const QList<CDBPackage> list = CDBPackage::getPackagesForCleanupCheck(before, before, 0, 0, &ok);
        QVERIFY(ok);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().getResourceID(), QByteArray("a"));
    }

    void textForm()
    {
        CDBPackage p;
        p.setID(7);
        p.setSpaceID(4);
        p.setStatus(CVersionCache::S_DOWNLOADED);
        p.setErrorStatus(CVersionCache::ES_ResourceNotFound);
        p.setSize(1234);
        // One day plus one millisecond, giving 02.01.1970 00:00:00:001 in the text. It shows that
        // the milliseconds are printed and the date is formed in UTC.
        p.setStatusUpdateTimeDouble(86400000.0 + 1);
        p.setAccessTimeDouble(0);
        p.setResourceID("ab");
        QCOMPARE(p.toString(),
            QStringLiteral("ID: 7 SID: 4 Status: 6 Error: 1 SUT: 02.01.1970 00:00:00:001 "
                           "AT: 01.01.1970 00:00:00:000 S: 1234 RID: \"4142\""));
        QString streamed;
        // The temporary QDebug ends with this statement, so the string is complete before it is
        // compared.
        QDebug(&streamed) << p;
        QCOMPARE(streamed, p.toString());
    }
};

KM_TEST_MAIN(TestPackageRecord)
#include "tst_packagerecord.moc"
