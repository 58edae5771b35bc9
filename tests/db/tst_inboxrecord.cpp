/*
 * Checks CDBInbox as a stored record: what commitDB() writes, what the finders load back, how the
 * time setters treat their cached date-times and what deleteDB() leaves behind. Most tests look
 * from two sides, reading raw columns with sqlScalar and loading a second object to compare with
 * the first. Several of the raw SELECTs have no WHERE clause and depend on the new fixture of each
 * test holding a single inbox row.
 */
#include <QtTest>

#include "db/DBInbox.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestInboxRecord : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    unsigned int m_Device = 0;

    // Builds an inbox that isn't in the database yet, so its ID is 0 until commitDB() succeeds.
    // deleteThenCommitInsertsAgain() looks for the default global ID by its bytes, so the two must
    // change together.
    CDBInbox newInbox(const QByteArray &globalID = QByteArray("ibx-1"))
    {
        CDBInbox inbox;
        inbox.setSpaceID(m_Space);
        inbox.setCreatorID(m_Device);
        inbox.setGlobalID(globalID);
        inbox.setCreateTimeDouble(1000);
        inbox.setPath(QStringLiteral("/Drop/"));
        return inbox;
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Device = m_Db->addDevice();
        // An ID of 0 means that no row was written, and the inboxes built later would then refer
        // to nothing.
        QVERIFY(m_Space != 0 && m_Device != 0);
    }

    void cleanup() { m_Db.reset(); }

    void nullValuesAreWrittenEmpty()
    {
        // Path, description, password hash and global ID are left unset on purpose.
        CDBInbox inbox;
        inbox.setSpaceID(m_Space);
        inbox.setCreatorID(m_Device);
        inbox.setCreateTimeDouble(1000);
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        // A column holding NULL would give the type "null", and its length would turn the whole
        // concatenation into NULL. The expected text therefore proves four empty values: two of
        // type text, two of type blob, each of length 0.
        QCOMPARE(sqlScalar("SELECT typeof(Path) || typeof(Description) || typeof(PasswordHash) || "
                           "typeof(GlobalID) || '|' || length(Path) || length(Description) || "
                           "length(PasswordHash) || length(GlobalID) FROM tbl_inbox")
                     .toString(),
            QStringLiteral("texttextblobblob|0000"));
    }

    void defaultLimitsAreStored()
    {
        CDBInbox inbox = newInbox();
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        // The file count limit defaults to the largest unsigned 32-bit number and must be stored
        // as that positive number. Bound as a signed 32-bit value it would arrive as -1, like the
        // two size limits next to it.
        QCOMPARE(sqlScalar("SELECT MaxFileCount || '|' || MaxFileSize || '|' || MaxSize || '|' || "
                           "UploadSize FROM tbl_inbox")
                     .toString(),
            QStringLiteral("4294967295|-1|-1|0"));
        bool ok = false;
        const CDBInbox loaded = CDBInbox::getEntryByID(inbox.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getMaxFileCount(), 4294967295u);
        QCOMPARE(loaded.getMaxSize(), qint64(-1));
        QCOMPARE(loaded.getUploadSize(), qint64(0));
        QVERIFY(loaded == inbox);
    }

    void columnsLoadBack()
    {
        // Gives the fields values unlike their defaults, so that a column left out of the write or
        // the read shows up in the comparison.
        CDBInbox inbox = newInbox();
        inbox.setFlags(CDBInboxFlag::Deleted);
        inbox.setDeleterID(m_Device);
        inbox.setDeleteTimeDouble(2000);
        inbox.setExpiryTimeDouble(3000);
        inbox.setMaxFileCount(5);
        inbox.setMaxFileCountInterval(CDateTimeHelper::Quarter);
        inbox.setUploadCount(2);
        inbox.setLastResetDate(2460000);
        inbox.setMaxFileSize(1000);
        inbox.setMaxSize(5000);
        inbox.setUploadSize(700);
        inbox.setPasswordHash(QByteArray(16, '\x01'));
        inbox.setDescription(QStringLiteral("Drop here"));
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        // The 14 at the end is two columns side by side, Flags 1 and interval 4. Times are kept as
        // real numbers, flags and interval as integers.
        QCOMPARE(sqlScalar("SELECT typeof(Flags) || typeof(MaxFileCountInterval) || typeof(CreateTime) "
                           "|| '|' || Flags || MaxFileCountInterval FROM tbl_inbox")
                     .toString(),
            QStringLiteral("integerintegerreal|14"));
        bool ok = false;
        const CDBInbox loaded = CDBInbox::getEntryByID(inbox.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded == inbox);
        QVERIFY(loaded.isDeleted());
        QCOMPARE(loaded.getMaxFileCountInterval(), CDateTimeHelper::Quarter);
        // Times are milliseconds since the epoch, so 2000 is two seconds after it, in UTC.
        QCOMPARE(loaded.getDeleteTime(), QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
    }

    void expiryTimeSetter()
    {
        CDBInbox inbox = newInbox();
        // Any value other than 0 will do; it shows that the null date-time below really resets the
        // field.
        inbox.setExpiryTimeDouble(77);
        inbox.setExpiryTime(QDateTime());
        QCOMPARE(inbox.getExpiryTimeDouble(), 0.0);
        // A stored 0 reads as no expiry time at all, not as the start of 1970.
        QVERIFY(inbox.getExpiryTime().isNull());

        // A date-time in another zone: stored as UTC milliseconds, cached as given.
        const QDateTime local = QDateTime(QDate(2030, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200);
        inbox.setExpiryTime(local);
        QCOMPARE(inbox.getExpiryTimeDouble(), double(local.toMSecsSinceEpoch()));
        QCOMPARE(inbox.getExpiryTime().timeSpec(), Qt::OffsetFromUTC);
        QCOMPARE(inbox.getExpiryTime().offsetFromUtc(), 7200);
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        // 12:00 at an offset of 7200 seconds is 10:00 in UTC.
        QCOMPARE(sqlScalar("SELECT ExpiryTime FROM tbl_inbox").toDouble(),
            double(QDateTime(QDate(2030, 6, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch()));
        // Committing must not replace the cached date-time with one in UTC.
        QCOMPARE(inbox.getExpiryTime().timeSpec(), Qt::OffsetFromUTC);
        bool ok = false;
        const CDBInbox loaded = CDBInbox::getEntryByID(inbox.getID(), &ok);
        QVERIFY(ok);
        // The offset isn't stored, so a loaded inbox has its time in UTC. It still equals the
        // local value below, because QDateTime compares instants and not time zones; that's why
        // timeSpec() is checked separately.
        QCOMPARE(loaded.getExpiryTime().timeSpec(), Qt::UTC);
        QCOMPARE(loaded.getExpiryTime(), local);
    }

    void doubleSettersKeepOrDropCache()
    {
        CDBInbox inbox = newInbox();
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(5000, Qt::OffsetFromUTC, 3600);
        inbox.setCreateTime(local);
        // The same instant as the cached date-time, 5000, so the cache with its offset of one hour
        // survives.
        inbox.setCreateTimeDouble(5000);
        QCOMPARE(inbox.getCreateTime().timeSpec(), Qt::OffsetFromUTC);
        // A different number makes the cached date-time wrong. It has to be dropped, and the
        // getter builds a new one in UTC.
        inbox.setCreateTimeDouble(6000);
        QCOMPARE(inbox.getCreateTime(), QDateTime::fromMSecsSinceEpoch(6000, Qt::UTC));
        QCOMPARE(inbox.getCreateTime().timeSpec(), Qt::UTC);
    }

    void setFlagClearsOnlyItsBit()
    {
        CDBInbox inbox = newInbox();
        // The bits add up to 11. Clearing the deleted bit, 1, leaves 10, and setting it again
        // gives back 11, so bits 2 and 8 pass through both calls untouched.
        inbox.setFlags(CDBInboxFlag::Flags(QFlag(1 | 2 | 8)));
        inbox.setFlag(CDBInboxFlag::Deleted, false);
        QCOMPARE(int(inbox.getFlags()), 10);
        inbox.setFlag(CDBInboxFlag::Deleted, true);
        QCOMPARE(int(inbox.getFlags()), 11);
    }

    void updateWritesOnlyDescription()
    {
        CDBInbox inbox = newInbox();
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        inbox.setDescription(QStringLiteral("new text"));
        // Created after the first commit, so it records the second one alone.
        CDBStatementRecorder recorder;
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        // With an ID present, CommitAuto updates, and just the changed column is in the statement.
        // The exact text is compared, so one more column or statement fails the test.
        QCOMPARE(recorder.statements(), QStringList{"UPDATE tbl_inbox SET Description = ? WHERE ID = ?"});
        QCOMPARE(sqlScalar("SELECT Description FROM tbl_inbox").toString(), QStringLiteral("new text"));
    }

    void entryByGlobalID_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("empty");
        QTest::newRow("none") << 0 << true << true;
        QTest::newRow("one") << 1 << true << false;
        // Two inboxes with one global ID are an error. The finder reports failure and returns an
        // empty inbox instead of picking one, whereas no match at all is a success with an empty
        // inbox.
        QTest::newRow("two") << 2 << false << true;
    }

    void entryByGlobalID()
    {
        QFETCH(int, rows);
        QFETCH(bool, ok);
        QFETCH(bool, empty);
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Other/"), {{"GlobalID", QByteArray("other")}});
        // Written through the fixture, since the table itself accepts the same GlobalID twice.
        for (int i = 0; i < rows; ++i)
            QVERIFY(m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Drop/"), {{"GlobalID", QByteArray("gid")}}));
        // Starts as the opposite of the expected result, so a finder that never sets it is
        // noticed.
        bool found = !ok;
        CLogCapture capture;
        const CDBInbox inbox = CDBInbox::getEntryByGlobalID("gid", &found);
        QCOMPARE(found, ok);
        QCOMPARE(inbox.isEmpty(), empty);
        if (!empty)
            QCOMPARE(inbox.getPath(), QStringLiteral("/Drop/"));
    }

    void listFinders()
    {
        const unsigned int other = m_Db->addSpace();
        const unsigned int a = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"));
        const unsigned int b = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/B/"));
        const unsigned int gone = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"),
            {{"Flags", 1}, {"DeleterID", m_Device}, {"DeleteTime", 5.0}});
        // Same path in another Space; it must appear in none of the lists below.
        m_Db->addInbox(other, m_Device, QStringLiteral("/A/"));
        bool ok = false;
        // Keeps the list order, so the comparisons below also require ascending IDs.
        auto ids = [](const QList<CDBInbox> &inboxes) {
            QList<unsigned int> list;
            for (const CDBInbox &inbox : inboxes)
                list << inbox.getID();
            return list;
        };
        QCOMPARE(ids(CDBInbox::getEntriesBySpaceID(m_Space, CDBInboxFlag::InboxesNotDeleted, &ok)),
            (QList<unsigned int>{a, b}));
        QVERIFY(ok);
        QCOMPARE(ids(CDBInbox::getEntriesBySpaceID(m_Space, CDBInboxFlag::AllInboxes, &ok)),
            (QList<unsigned int>{a, b, gone}));
        QCOMPARE(ids(CDBInbox::getEntriesByPath(m_Space, QStringLiteral("/A/"),
                     CDBInboxFlag::DeletedInboxes, &ok)),
            QList<unsigned int>{gone});
        QCOMPARE(ids(CDBInbox::getEntriesByPath(m_Space, QStringLiteral("/A/"),
                     CDBInboxFlag::InboxesNotDeleted, &ok)),
            QList<unsigned int>{a});
        QVERIFY(ok);
    }

    // One broken row fails the whole list, and the log line it leaves says
    // only that a password is set.
    void invalidRowEmptiesList()
    {
        // A real digest, so that the log can be searched for it further down.
        const QByteArray hash = QCryptographicHash::hash("pw", QCryptographicHash::Md5);
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/A/"));
        // The empty GlobalID is what breaks this row. The row before it is valid and would load
        // alone.
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/B/"),
            {{"GlobalID", QByteArray("")}, {"PasswordHash", hash}});
        CLogCapture capture;
        // Set to true first, so that the failure has to be reported by the finder.
        bool ok = true;
        const QList<CDBInbox> inboxes
            = CDBInbox::getEntriesBySpaceID(m_Space, CDBInboxFlag::InboxesNotDeleted, &ok);
        QVERIFY(!ok);
        // The valid inbox is withheld too: a caller gets the full list or nothing.
        QVERIFY(inboxes.isEmpty());
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(QStringLiteral("PH: \"set\"")));
        // Goes through all captured lines, not just the critical one checked above.
        for (const QString &line : capture.texts()) {
            QVERIFY(!line.contains(QString::fromLatin1(hash.toHex()), Qt::CaseInsensitive));
            // Covers a digest whose bytes were upper-cased before being written as hex. A byte 61
            // would then appear as 41, and the search for the plain digest would miss it.
            QVERIFY(!line.contains(QString::fromLatin1(hash.toUpper().toHex()), Qt::CaseInsensitive));
        }
    }

    void lookupInboxDirsFinder()
    {
        const unsigned int dir = m_Db->addFolder(m_Space, QStringLiteral("/"), QStringLiteral("Drop"));
        const unsigned int inbox = m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Drop/"));
        m_Db->addInbox(m_Space, m_Device, QStringLiteral("/Drop/"),
            {{"Flags", 1}, {"DeleterID", m_Device}, {"DeleteTime", 5.0}});
        const QHash<unsigned int, unsigned int> dirs
            = CDBInbox::lookupInboxDirs(m_Space, CDBInboxFlag::InboxesNotDeleted);
        QCOMPARE(dirs, (QHash<unsigned int, unsigned int>{{inbox, dir}}));
        // With all inboxes the deleted one is added, and both sit on the same folder.
        QCOMPARE(CDBInbox::lookupInboxDirs(m_Space, CDBInboxFlag::AllInboxes).size(), 2);
    }

    void deleteThenCommitInsertsAgain()
    {
        CDBInbox inbox = newInbox();
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        const unsigned int first = inbox.getID();
        QVERIFY(inbox.deleteDB());
        // The reset ID is what makes the next commit an INSERT; with the old ID it would be an
        // UPDATE of a row that is gone.
        QCOMPARE(inbox.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_inbox"), 0);
        CDBStatementRecorder recorder;
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        QVERIFY(recorder.statements().first().startsWith(QStringLiteral("INSERT INTO tbl_inbox")));
        // The object gets a fresh ID, so anything still holding the old one can't reach the new
        // row by mistake.
        QVERIFY(inbox.getID() != 0 && inbox.getID() != first);
        // The blob literal is the bytes of ibx-1, the global ID set by newInbox(): deleting clears
        // the ID but keeps the other fields for the next commit.
        QCOMPARE(CDBFixture::count("tbl_inbox", QStringLiteral("GlobalID = X'6962782D31'")), 1);

        CLogCapture capture;
        CDBInbox unsaved = newInbox();
        QVERIFY(!unsaved.deleteDB());
        // Without an ID there is no row to delete. The call fails on its precondition, and the
        // capture holds the text of that condition.
        QCOMPARE(capture.assertConditions(), QStringList{"idMember"});
    }
};

KM_TEST_MAIN(TestInboxRecord)
#include "tst_inboxrecord.moc"
