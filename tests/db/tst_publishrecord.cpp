/*
 * Checks the CDBPublishedVersion record: reading its encrypted key and short URL path, converting
 * its times, validating it, and storing, loading and deleting it. Most tests start from
 * complete(), change a field or two and look at the result, while CLogCapture shows whether a
 * refusal was also reported. Encrypted values come from publishEncrypted(), which relies on the
 * random generator seeded once in initTestCase(). Each test has its own fixture, so rows and IDs
 * do not carry over.
 */
#include <QtTest>

#include "cryptography/SAES.h"

#include "core/Task.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBPublishedVersion.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Default user for encrypting and decrypting. Another name stands for somebody who cannot read the
// value.
const QString kPublishUser = QStringLiteral("alice");

// Gives a null array when encryption fails. The tests that expect a plain value back then fail at
// their comparison, since an empty blob decrypts to nothing.
QByteArray publishEncrypted(const QByteArray &plain, const QString &user = kPublishUser)
{
    QByteArray out;
    CLocalCrypter crypter(user);
    if (!crypter.encrypt(&CTask::isApplicationRunning, plain, out))
        return QByteArray();
    return out;
}

} // namespace

class TestPublishRecord : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

    // Sets what isValid(false) asks for, and leaves the ID at 0 and the key, path, expiry and
    // deletion unset. The four IDs differ, so swapped fields would show.
    static CDBPublishedVersion complete()
    {
        CDBPublishedVersion version;
        version.setSpaceID(1);
        version.setFileID(2);
        version.setVersionID(3);
        version.setPublisherID(4);
        version.setPublishTimeDouble(1000);
        version.setPublishName(QStringLiteral("a.txt"));
        return version;
    }

private slots:
    // Encryption needs the random generator seeded, as start-up does.
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    // A record without a key or path is a normal state, so reading it yields nothing and logs
    // nothing.
    void emptyKeyGivesEmptyKeyWithoutReport()
    {
        CLogCapture log;
        const CDBPublishedVersion version = complete();
        QVERIFY(version.getPlainKey(kPublishUser).isEmpty());
        QVERIFY(version.getPlainShortUrlPath(kPublishUser).isNull());
        QVERIFY(log.entries().isEmpty());
    }

    void emptyUserNameIsReported()
    {
        CDBPublishedVersion version = complete();
        version.setKey(publishEncrypted("key"));
        // Capturing starts after the encryption, so the one assertion found must come from the
        // read. It fires because there is data but no user name to decrypt it with.
        CLogCapture log;
        QVERIFY(version.getPlainKey(QString()).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{"!data.isEmpty() && !key.isEmpty()"});
    }

    // A plain value that was already read must not outlive its blob, whether the blob is replaced
    // by a setter or by a load.
    void newBlobAndLoadDropTheCaches()
    {
        CDBPublishedVersion version = complete();
        version.setKey(publishEncrypted("first key"));
        version.setShortUrlPath(publishEncrypted("first/path"));
        QCOMPARE(version.getPlainKey(kPublishUser), QByteArray("first key"));
        QCOMPARE(version.getPlainShortUrlPath(kPublishUser), QStringLiteral("first/path"));
        // Replacing the key affects the key alone; the path read before must still be available.
        version.setKey(publishEncrypted("second key"));
        QCOMPARE(version.getPlainKey(kPublishUser), QByteArray("second key"));
        QCOMPARE(version.getPlainShortUrlPath(kPublishUser), QStringLiteral("first/path"));
        QVERIFY(version.commitDB(CDBPublishedVersion::CommitAuto));

        // The row changes under the record; a load brings the new blobs and
        // decrypts them again.
        CDBPublishedVersion loaded = version;
        // Written with plain SQL so that the record knows nothing of the change. The blobs are
        // passed as hex literals because they hold arbitrary bytes.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_publishedversion SET Key = X'%1', ShortUrlPath = X'%2'")
                            .arg(QString::fromLatin1(publishEncrypted("third key").toHex()),
                                QString::fromLatin1(publishEncrypted("third/path").toHex()))));
        CDBQuery query = CDBAPI().getPublishByVersionID(3, false);
        QVERIFY(query.next());
        QVERIFY(loaded.fromQuery(query));
        QCOMPARE(loaded.getPlainKey(kPublishUser), QByteArray("third key"));
        QCOMPARE(loaded.getPlainShortUrlPath(kPublishUser), QStringLiteral("third/path"));
    }

    // The key belongs to bob, so alice's read fails with a logged assertion. The failure must not
    // be remembered: the same record then decrypts for bob.
    void failedDecryptionIsRetried()
    {
        CDBPublishedVersion version = complete();
        version.setKey(publishEncrypted("key", QStringLiteral("bob")));
        CLogCapture log;
        QVERIFY(version.getPlainKey(kPublishUser).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{"ok && !plainData.isEmpty()"});
        QCOMPARE(version.getPlainKey(QStringLiteral("bob")), QByteArray("key"));
    }

    void shortPathEndsAtZeroByte()
    {
        CDBPublishedVersion version = complete();
        // The explicit length of 7 is needed because a QByteArray built from a C string would stop
        // at the zero byte, and the blob would never contain the rest.
        version.setShortUrlPath(publishEncrypted(QByteArray("abc\0def", 7)));
        QCOMPARE(version.getPlainShortUrlPath(kPublishUser), QStringLiteral("abc"));
    }

    // Times are kept as milliseconds since the epoch, with 0 for "none". So 1000 reads as one
    // second after the epoch in UTC, and an unset expiry reads as a null QDateTime.
    void times()
    {
        CDBPublishedVersion version = complete();
        QVERIFY(version.getExpiryTime().isNull());
        QVERIFY(version.getDeleteTime().isNull());
        QCOMPARE(version.getPublishTime(), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
        const QDateTime local(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::LocalTime);
        version.setPublishTime(local);
        // A time set as QDateTime keeps its local time spec, whereas one set as a number comes
        // back as UTC.
        QCOMPARE(version.getPublishTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(version.getPublishTime(), local);
        QCOMPARE(version.getPublishTimeDouble(), double(local.toMSecsSinceEpoch()));
        // A null QDateTime is turned into 0, the same value as an expiry that was never set.
        version.setExpiryTime(QDateTime());
        QCOMPARE(version.getExpiryTimeDouble(), 0.0);
        version.setDeleteTimeDouble(5000);
        QCOMPARE(version.getDeleteTime(), QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        QCOMPARE(version.getDeleteTime().timeSpec(), Qt::UTC);
    }

    // The version ID must be nonzero in any case; the record's own ID matters only with checkID,
    // so a record not yet inserted can still be valid.
    void validity_data()
    {
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<unsigned int>("versionID");
        QTest::addColumn<bool>("checkID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete, stored") << 5u << 3u << true << true;
        QTest::newRow("version 0") << 5u << 0u << false << false;
        QTest::newRow("not inserted, checkID") << 0u << 3u << true << false;
        QTest::newRow("not inserted") << 0u << 3u << false << true;
    }

    void validity()
    {
        QFETCH(unsigned int, id);
        QFETCH(unsigned int, versionID);
        QFETCH(bool, checkID);
        QFETCH(bool, valid);
        CDBPublishedVersion version = complete();
        version.setID(id);
        version.setVersionID(versionID);
        CLogCapture log;
        QCOMPARE(version.isValid(checkID), valid);
        // A rejected record logs one critical line naming its IDs. The "version 0" row, for
        // example, gives "ID: 5 SID: 1 FID: 2 VID: 0", where 1 and 2 come from complete().
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), valid ? 0 : 1);
        if (!valid)
            QCOMPARE(critical.first().text,
                QStringLiteral("ID: %1 SID: 1 FID: 2 VID: %2").arg(id).arg(versionID));
    }

    // A default-constructed record is invalid too, but silently, unlike a partly filled one.
    void emptyRecord()
    {
        CLogCapture log;
        const CDBPublishedVersion version;
        QVERIFY(!version.isValid(false));
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(version.toString(), QStringLiteral("empty CDBPublishedVersion"));
        QString streamed;
        // The temporary QDebug is gone at the end of this statement, so the string is complete
        // when it is compared.
        QDebug(&streamed) << version;
        QCOMPARE(streamed, version.toString());
    }

    void nullBlobsAreStoredAsNull()
    {
        CDBPublishedVersion version = complete();
        version.setPublishFlags(CPublish::P_Encrypted | CPublish::P_PasswordProtected);
        version.setPublishName(QStringLiteral("report.pdf"));
        QVERIFY(version.commitDB(CDBPublishedVersion::CommitAuto));
        QCOMPARE(version.getID(), 1u);
        // Both typeof() results run together as "nullnull", followed by the flags: the two bits
        // combined are stored as 3.
        QCOMPARE(sqlScalar("SELECT typeof(Key) || typeof(ShortUrlPath) || '|' || PublishFlags FROM "
                           "tbl_publishedversion")
                     .toString(),
            QStringLiteral("nullnull|3"));
        bool ok = false;
        const CDBPublishedVersion loaded = CDBPublishedVersion::getEntryByVersionID(3, false, &ok);
        QVERIFY(ok);
        QVERIFY(loaded.getKey().isNull());
        QVERIFY(loaded.getShortUrlPath().isNull());
        QCOMPARE(loaded.getPublishFlags(), CPublish::P_Encrypted | CPublish::P_PasswordProtected);
        // Committing gave the original its ID, so the loaded copy can equal it.
        QVERIFY(loaded == version);
    }

    void entryByVersionOnlyActive()
    {
        // Lives until the end of the test, so the commit and both lookups see the same time.
        CFakeClock clock(1893456000000);
        CDBPublishedVersion version = complete();
        version.setExpiryTimeDouble(1893456000000.0 - 1);
        QVERIFY(version.commitDB(CDBPublishedVersion::CommitAuto));
        bool ok = false;
        // The only row expired one millisecond ago. Finding no active entry gives an empty record
        // with ok still true, so callers must check both.
        QVERIFY(CDBPublishedVersion::getEntryByVersionID(3, true, &ok).isEmpty());
        QVERIFY(ok);
        const CDBPublishedVersion expired = CDBPublishedVersion::getEntryByVersionID(3, false, &ok);
        QVERIFY(ok);
        QCOMPARE(expired.getID(), version.getID());
        QVERIFY(expired.getExpiryTime().isValid());
    }

    void deleteDB()
    {
        CDBPublishedVersion version = complete();
        QVERIFY(version.commitDB(CDBPublishedVersion::CommitAuto));
        QVERIFY(version.deleteDB());
        // Deleting resets the ID to 0. The second call therefore has no row to name and is refused
        // with an assertion.
        QCOMPARE(version.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_publishedversion"), 0);
        CLogCapture log;
        QVERIFY(!version.deleteDB());
        QCOMPARE(log.assertConditions(), QStringList{"idMember"});
    }
};

KM_TEST_MAIN(TestPublishRecord)
#include "tst_publishrecord.moc"
