/*
 * Checks CDBInbox records: their validity rules, time conversion, text form, storage and URL.
 * Tests start from a filled record that refers to a Space row and a device row, both inserted by
 * init into a fresh database, and then change or clear single fields. Log captures are part of
 * many checks, since an invalid record must report itself and a valid or empty one must stay
 * silent. HOME is redirected before the first database is opened, and the inbox URL setting is
 * cleared after each test because it is kept in the kernel.
 */
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBInbox.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Builds a record that is valid as long as no ID is asked for; it is not committed. The creation
// time is 1000 ms after the epoch, which textFormFields expects as 00:00:01:000 and the thread
// test as its reference value.
CDBInbox inboxTestRecord(unsigned int spaceID, unsigned int creatorID)
{
    CDBInbox inbox;
    inbox.setSpaceID(spaceID);
    inbox.setGlobalID("inbox-gid");
    inbox.setCreatorID(creatorID);
    inbox.setCreateTimeDouble(1000);
    inbox.setPath(QStringLiteral("/Drop/"));
    return inbox;
}

} // namespace

class TestInbox : public QObject
{
    Q_OBJECT

private:
    // A member, so that the directory outlives all tests; QTemporaryDir deletes it on destruction.
    QTemporaryDir m_Home;
    QScopedPointer<CDBFixture> m_Db;
    // Set anew by init, because the row belongs to the database of the running test.
    unsigned int m_Space = 0;
    unsigned int m_Device = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Runs before the first init, so that code looking up HOME finds the temporary directory
        // and not the user's own. The variable takes bytes, hence the encoded file name.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
    }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Device = CDBFixture::insertRow(QStringLiteral("tbl_device"),
            {{"DeviceUserID", 1u}, {"DeviceGlobalID", QByteArray("device-1")}});
        // A Space ID or creator ID of 0 makes a record invalid, so going on with one would make
        // later tests fail for the wrong reason.
        QVERIFY(m_Space != 0 && m_Device != 0);
    }

    void cleanup()
    {
        m_Db.reset();
        CKernel::sSettings()->setSetting(CSetting::INBOX_URL, QString());
    }

    // Deleter and delete time belong together: either one alone is invalid, both or neither are
    // fine. The ID matters only when it is asked for, so ID 0 passes in one row and fails in
    // another.
    void validity_data()
    {
        QTest::addColumn<unsigned int>("deleter");
        QTest::addColumn<double>("deleteTime");
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<bool>("withID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("deleter without delete time") << 5u << 0.0 << 0u << false << false;
        QTest::newRow("delete time without deleter") << 0u << 5.0 << 0u << false << false;
        QTest::newRow("deleter and delete time") << 5u << 5.0 << 0u << false << true;
        QTest::newRow("neither, no ID asked") << 0u << 0.0 << 0u << false << true;
        QTest::newRow("ID 0 asked") << 0u << 0.0 << 0u << true << false;
        QTest::newRow("ID set and asked") << 0u << 0.0 << 7u << true << true;
    }

    void validity()
    {
        QFETCH(unsigned int, deleter);
        QFETCH(double, deleteTime);
        QFETCH(unsigned int, id);
        QFETCH(bool, withID);
        QFETCH(bool, valid);
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        inbox.setDeleterID(deleter);
        inbox.setDeleteTimeDouble(deleteTime);
        inbox.setID(id);
        CLogCapture capture;
        QCOMPARE(inbox.isValid(withID), valid);
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        // An invalid record logs exactly one critical entry, whose text is the record itself; a
        // valid one logs none.
        QCOMPARE(critical.size(), valid ? 0 : 1);
        if (!valid)
            QCOMPARE(critical.first().text, inbox.toString());
    }

    void missingPartsAreInvalid_data()
    {
        QTest::addColumn<int>("missing");
        QTest::newRow("Space") << 0;
        QTest::newRow("global ID") << 1;
        QTest::newRow("creator") << 2;
    }

    // Clears one required part per row. The check runs without the ID, so the ID of 0 cannot be
    // what makes the record invalid.
    void missingPartsAreInvalid()
    {
        QFETCH(int, missing);
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        if (missing == 0)
            inbox.setSpaceID(0);
        else if (missing == 1)
            inbox.setGlobalID(QByteArray());
        else
            inbox.setCreatorID(0);
        CLogCapture capture;
        QVERIFY(!inbox.isValid(false));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
    }

    // A record that was never filled is an ordinary state and fails quietly, whereas one missing
    // part in a filled record is reported as critical.
    void emptyRecordIsSilent()
    {
        CLogCapture capture;
        const CDBInbox inbox;
        QVERIFY(!inbox.isValid(false));
        QVERIFY(!inbox.isValid(true));
        QCOMPARE(inbox.toString(), QStringLiteral("empty CDBInbox"));
        QVERIFY(capture.entries().isEmpty());
    }

    void times()
    {
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        // Times are milliseconds since the epoch in UTC: 86400000 is one day, hence 2 January
        // 1970.
        inbox.setCreateTimeDouble(86400000);
        QCOMPARE(inbox.getCreateTime(), QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC));
        // QDateTime compares moments, so a local time for the same moment would pass the line
        // above. The time zone needs its own check.
        QCOMPARE(inbox.getCreateTime().timeSpec(), Qt::UTC);
        // A time that was not set reads as a null QDateTime, not as the start of 1970, and prints
        // as nothing in the text form.
        QVERIFY(inbox.getDeleteTime().isNull());
        QVERIFY(inbox.getExpiryTime().isNull());
        QVERIFY(inbox.toString().contains(QStringLiteral(" DT:  ET:  P: /Drop/")));
        QVERIFY(inbox.toString().contains(QStringLiteral("CT: 02.01.1970 00:00:00:000")));
        // Two days and 5 ms. The expiry time was already read as null above, so this also shows
        // that the setter replaces an earlier result.
        inbox.setExpiryTimeDouble(86400000.0 * 2 + 5);
        QCOMPARE(inbox.getExpiryTime(), QDateTime(QDate(1970, 1, 3), QTime(0, 0, 0, 5), Qt::UTC));
    }

    void textFormFields()
    {
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        inbox.setID(4);
        inbox.setDeleterID(6);
        inbox.setDeleteTimeDouble(86400000);
        inbox.setMaxFileCount(10);
        inbox.setMaxFileCountInterval(CDateTimeHelper::Week);
        inbox.setMaxFileSize(2048);
        inbox.setUploadCount(3);
        // The reset date is held as a Julian day number and printed as a date; the leap day would
        // expose a wrong conversion.
        inbox.setLastResetDate(QDate(2024, 2, 29).toJulianDay());
        inbox.setFlag(CDBInboxFlag::Deleted, true);
        inbox.setDescription(QStringLiteral("Reports"));
        // The values differ from field to field where possible, so swapped fields would show. The
        // expiry time and the password hash are left unset and print as nothing and as empty
        // quotes.
        QCOMPARE(inbox.toString(),
            QStringLiteral("ID: 4 SID: %1 CID: %2 DID: 6 MFC: 10 MFCI: 2 MFS: 2048 UC: 3 "
                           "LRD: 29.02.2024 F: 1 CT: 01.01.1970 00:00:01:000 DT: 02.01.1970 "
                           "00:00:00:000 ET:  P: /Drop/ D: Reports PH: \"\" GID: \"inbox-gid\"")
                .arg(m_Space)
                .arg(m_Device));
    }

    // The hash of an unsalted password must not reach log files: the text
    // form says only that one is set.
    void textFormHidesPasswordHash()
    {
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        const QByteArray hash = QCryptographicHash::hash("secret", QCryptographicHash::Md5);
        inbox.setPasswordHash(hash);
        // Makes the record invalid on purpose: isValid then logs it, which gives the capture text
        // to search.
        inbox.setSpaceID(0);
        CLogCapture capture;
        QVERIFY(!inbox.isValid(false));
        const QString text = inbox.toString();
        QVERIFY(text.contains(QStringLiteral("PH: \"set\"")));
        // The middle form upper-cases the raw bytes before the hex conversion, so a byte 0x61
        // appears as 41. The search ignores case but could not match that form through the other
        // two.
        for (const QByteArray &form : {hash.toHex(), hash.toUpper().toHex(), hash.toHex().toUpper()}) {
            QVERIFY(!text.contains(QString::fromLatin1(form), Qt::CaseInsensitive));
            for (const QString &line : capture.texts())
                QVERIFY(!line.contains(QString::fromLatin1(form), Qt::CaseInsensitive));
        }
    }

    // The first query joins types and lengths into one text. Any NULL among the three columns
    // would make the whole result NULL, so a single comparison covers them all; "000" is the three
    // zero lengths side by side.
    void roundTripOfLimitsAndEmptyValues()
    {
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        inbox.setPath(QString());
        inbox.setMaxSize(1 << 20);
        inbox.setUploadSize(4096);
        QVERIFY(inbox.commitDB(CDBInbox::CommitAuto));
        QVERIFY(inbox.getID() != 0);
        // Null strings and byte arrays arrive as empty values, never NULL.
        QCOMPARE(sqlScalar("SELECT typeof(Path) || '|' || typeof(Description) || '|' || "
                           "typeof(PasswordHash) || '|' || length(Path) || length(Description) || "
                           "length(PasswordHash) FROM tbl_inbox")
                     .toString(),
            QStringLiteral("text|text|blob|000"));
        QCOMPARE(sqlScalar("SELECT MaxSize || '|' || UploadSize FROM tbl_inbox").toString(),
            QStringLiteral("1048576|4096"));
        bool ok = false;
        CDBInbox loaded = CDBInbox::getEntryByID(inbox.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getMaxSize(), qint64(1 << 20));
        QCOMPARE(loaded.getUploadSize(), qint64(4096));
        QVERIFY(loaded == inbox);
    }

    // Copies share their data, and getters may fill cached times in it from several threads at
    // once. Four threads make 2000 passes each and must always read the right values.
    void copiesFillCachesOnSeveralThreads()
    {
        CDBInbox inbox = inboxTestRecord(m_Space, m_Device);
        inbox.setExpiryTimeDouble(5000);
        const CDBInbox shared = inbox;
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
        QList<QThread *> threads;
        // The threads only count mismatches, and the comparison is left to the test thread. They
        // hold the counter by reference, so it must outlive them.
        QAtomicInt mismatches;
        for (int i = 0; i < 4; ++i) {
            const CDBInbox copy = shared;
            threads << QThread::create([copy, expected, &mismatches] {
                for (int n = 0; n < 2000; ++n) {
                    if (copy.getCreateTime() != expected)
                        mismatches.ref();
                    // Changing this second copy detaches it from the shared data while other
                    // threads may still be reading or filling that data. The expiry time must
                    // survive the detaching.
                    CDBInbox detached = copy;
                    detached.setDescription(QStringLiteral("x"));
                    if (detached.getExpiryTime().toMSecsSinceEpoch() != 5000)
                        mismatches.ref();
                }
            });
        }
        for (QThread *thread : qAsConst(threads))
            thread->start();
        // Every thread has to finish before it is deleted and before the counter is read.
        for (QThread *thread : qAsConst(threads)) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QCOMPARE(mismatches.loadAcquire(), 0);
    }

    // The URL is the setting, "/inbox/", the global ID of the Space, a slash and the global ID of
    // the inbox. The setting is used as it stands, so a trailing slash gives a double one. With an
    // empty setting or an unknown Space the whole URL is empty, not cut short.
    void url_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("url");
        QTest::newRow("setting set") << "https://x" << true << "https://x/inbox/SPACEGID/inbox-gid";
        QTest::newRow("trailing slash") << "https://x/" << true << "https://x//inbox/SPACEGID/inbox-gid";
        QTest::newRow("setting empty") << "" << true << "";
        QTest::newRow("Space not held") << "https://x" << false << "";
    }

    void url()
    {
        QFETCH(QString, setting);
        QFETCH(bool, registered);
        QFETCH(QString, url);
        // The manager loads a Space from its row; it has none for 4242.
        const unsigned int spaceID
            = registered ? m_Db->addSpace({{"GlobalID", QByteArray("SPACEGID")}}) : 4242u;
        // Loaded before the capture: the URL itself logs nothing.
        QCOMPARE(KM_GET_SPACE(CKernel::sSpaceManager(), spaceID, CSpace::LK_None).isNull(), !registered);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_URL, setting));
        CDBInbox inbox = inboxTestRecord(spaceID, m_Device);
        CLogCapture capture;
        QCOMPARE(inbox.getUrl().toString(), url);
        QVERIFY(capture.entries().isEmpty());
        // Takes the Space loaded above out of the manager again, so that a later data row cannot
        // find it under the same ID.
        CKernel::sSpaceManager()->removeDeletedSpace(spaceID);
    }
};

KM_TEST_MAIN(TestInbox)
#include "tst_inbox.moc"
