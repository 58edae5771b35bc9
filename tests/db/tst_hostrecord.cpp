/*
 * Checks CDBHost records against a database that init rebuilds for each test function and data
 * row. Most tests take an uncommitted record from storedHost, change it through setters and
 * compare what comes back from getters, from SQL on tbl_host or from the log. The URL is kept
 * encrypted under a user name with a decrypted cache beside it, and several tests tell the two
 * apart by asking with an empty key. The https setting lives in the kernel and changes the flags a
 * record reports, so init puts it back to default. The random generator has to be seeded before
 * the first URL is encrypted.
 */
#include <QtTest>

#include "cryptography/SAES.h"

#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Acts as the key for setUrl and getUrl: a URL encrypted for this name cannot be read with another
// one, as failedDecryptionIsRetried shows with bob.
const QString kHostUser = QStringLiteral("alice");
// The leak checks search for parts of this address: textForm for "example", commitLoadAndUpdate
// for "host.example.org". If the address changes, those literals have to change too, or the checks
// pass without testing anything.
const CTransferUrl kHostUrl(3, QStringLiteral("kmps://host.example.org:443/path"));

// Compares the whole entry text, so a critical message that merely contains the wanted text does
// not count. Without critical entries the result is false.
bool hostRecordCriticalLogged(const CLogCapture &log, const QString &text)
{
    for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
        if (entry.text == text)
            return true;
    return false;
}

} // namespace

class TestHostRecord : public QObject
{
    Q_OBJECT

private:
    // Owns the database of the running test. A fresh one starts with an empty tbl_host, which is
    // why commitLoadAndUpdate can expect the ID 1.
    QScopedPointer<CDBFixture> m_Db;

    // Despite the name, nothing is stored yet: the record has no ID until a test commits it. Each
    // call encrypts the URL again, so two calls give equal URLs but different encrypted bytes.
    static CDBHost storedHost()
    {
        CDBHost host;
        host.setRegistrationID(5);
        host.setHostName(QStringLiteral("host"));
        host.setServerVersion(QStringLiteral("3.6.2"));
        host.setUrl(kHostUrl, kHostUser);
        return host;
    }

private slots:
    // Encryption needs the random generator seeded, as start-up does.
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // effectiveFlags and commitLoadAndUpdate leave another value behind, which would otherwise
        // alter the flags seen by the next test.
        CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, "default");
    }

    // Destroys the database before the next init runs. The reset in init alone would construct the
    // new fixture while the old one still existed.
    void cleanup() { m_Db.reset(); }

    // An untouched record is invalid but logs nothing, unlike a partly filled one, which logs a
    // critical entry when it fails the check. The log is examined before getUrl, so it covers only
    // the text form and the two validity checks.
    void defaultRecord()
    {
        CLogCapture log;
        const CDBHost host;
        QCOMPARE(host.toString(), QStringLiteral("empty CDBHost"));
        QVERIFY(!host.isValid(false));
        QVERIFY(!host.isValid(true));
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(host.getPollFrequency(), qint64(60000));
        QCOMPARE(host.getStatisticFactor(), qint64(5));
        QVERIFY(host.getUrl(kHostUser).isEmpty());
    }

    // The ID counts only when isValid is asked to check it; registration and URL are needed either
    // way. The single byte "u" passes, so validity looks at whether encrypted bytes are present
    // and not at whether they decrypt.
    void validity_data()
    {
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<unsigned int>("registration");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("validWithoutID");
        QTest::addColumn<bool>("validWithID");
        QTest::newRow("complete") << 1u << 5u << QByteArray("u") << true << true;
        QTest::newRow("no ID") << 0u << 5u << QByteArray("u") << true << false;
        QTest::newRow("no registration") << 1u << 0u << QByteArray("u") << false << false;
        QTest::newRow("no URL") << 1u << 5u << QByteArray() << false << false;
    }

    void validity()
    {
        QFETCH(unsigned int, id);
        QFETCH(unsigned int, registration);
        QFETCH(QByteArray, url);
        QFETCH(bool, validWithoutID);
        QFETCH(bool, validWithID);
        CDBHost host;
        host.setID(id);
        host.setRegistrationID(registration);
        host.setEncryptedUrl(url);
        host.setHostName(QStringLiteral("h"));
        for (bool checkID : {false, true}) {
            // A fresh capture for each pass keeps an entry from the first check out of the second.
            // In the row "no ID" the first pass must log nothing and the second must log the
            // record's text.
            CLogCapture log;
            const bool expected = checkID ? validWithID : validWithoutID;
            QCOMPARE(host.isValid(checkID), expected);
            QCOMPARE(hostRecordCriticalLogged(log, host.toString()), !expected);
        }
    }

    // The https bits together are 3. With "true", 4 becomes 4 | 3 = 7; with "false", 7 loses them
    // and 4 remains; with "default" the value passes through unchanged. Other bits, such as 4 and
    // 16, are left alone.
    void effectiveFlags_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("effective");
        QTest::newRow("true adds both https bits") << "true" << 4 << 7;
        QTest::newRow("false removes them") << "false" << 7 << 4;
        QTest::newRow("default keeps the stored flags") << "default" << 7 << 7;
        QTest::newRow("default, none set") << "default" << 16 << 16;
        QTest::newRow("true on nothing") << "true" << 0 << 3;
    }

    void effectiveFlags()
    {
        QFETCH(QString, setting);
        QFETCH(int, stored);
        QFETCH(int, effective);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, setting));
        CDBHost host = storedHost();
        host.setFlags(CDBHost::HostFlags(stored));
        // The setting is applied when the flags are read. The stored value stays as setFlags
        // received it, while the text form shows the effective one.
        QCOMPARE(int(host.getFlags()), effective);
        QCOMPARE(int(host.getStoredFlags()), stored);
        QVERIFY(host.toString().endsWith(QStringLiteral(" Flags: %1").arg(effective)));
        // A commit writes the stored flags, never the effective ones.
        QVERIFY(host.commitDB(CDBHost::CommitAuto));
        QCOMPARE(sqlScalar("SELECT Flags FROM tbl_host").toInt(), stored);
    }

    // Fixes the order and labels of the fields, and that the URL is left out. The flags print as
    // 16 because init has set the https setting to default.
    void textForm()
    {
        CDBHost host = storedHost();
        host.setID(9);
        host.setPollFrequency(30000);
        host.setStatisticFactor(2);
        host.setSnapshotThreshold(100);
        host.setDefaultReadConfirmationMaxAge(7);
        host.setDefaultSoftLockMaxAge(8);
        host.setFlags(CDBHost::HostFlags(16));
        QCOMPARE(host.toString(),
            QStringLiteral("ID: 9 RID: 5 HN: host SV: 3.6.2 PF: 30000 SF: 2 ST: 100 RMA: 7 SMA: 8 Flags: 16"));
        QVERIFY(!host.toString().contains(QStringLiteral("example")));
        QString streamed;
        // The temporary QDebug ends with this statement, so its output is complete before the
        // comparison. Exact equality also means that the operator adds no quotes or trailing
        // space.
        QDebug(&streamed) << host;
        QCOMPARE(streamed, host.toString());
    }

    // An empty key cannot decrypt, so a URL returned for it must come from the cache. Setting the
    // same encrypted bytes again keeps the cache; different bytes drop it, even when they hold the
    // same URL for the same user.
    void encryptedUrlKeepsOrDropsTheCache()
    {
        CDBHost host = storedHost();
        const QByteArray encrypted = host.getEncryptedUrl();
        QVERIFY(!encrypted.isEmpty());
        QCOMPARE(host.getUrl(QString()), kHostUrl); // cached by setUrl
        host.setEncryptedUrl(encrypted);
        QCOMPARE(host.getUrl(QString()), kHostUrl);

        CLogCapture log;
        host.setEncryptedUrl(CDBHost(storedHost()).getEncryptedUrl()); // a new encryption, other bytes
        QVERIFY(host.getEncryptedUrl() != encrypted);
        QVERIFY(host.getUrl(QString()).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{"!key.isEmpty()"});
        // Dropping the cache loses nothing: the right key decrypts the new bytes.
        QCOMPARE(host.getUrl(kHostUser), kHostUrl);
    }

    // setUrl with an empty key is refused with a logged condition, and both the encrypted bytes
    // and the readable URL stay as they were.
    void emptyKeyChangesNothing()
    {
        CDBHost host = storedHost();
        const QByteArray encrypted = host.getEncryptedUrl();
        CLogCapture log;
        host.setUrl(CTransferUrl(2, QStringLiteral("davs://other.example.org/")), QString());
        QCOMPARE(host.getEncryptedUrl(), encrypted);
        QCOMPARE(host.getUrl(kHostUser), kHostUrl);
        QCOMPARE(log.assertConditions(), QStringList{"!key.isEmpty()"});

        // An empty URL with a usable key is a valid request. It clears the encrypted bytes instead
        // of storing an encrypted empty text.
        host.setUrl(CTransferUrl(), kHostUser);
        QVERIFY(host.getEncryptedUrl().isEmpty());
    }

    void failedDecryptionIsRetried()
    {
        CDBHost loaded;
        // Only the encrypted bytes are handed over, so this record starts without a cached URL and
        // has to decrypt.
        loaded.setEncryptedUrl(storedHost().getEncryptedUrl());
        CLogCapture log;
        // Encrypted for alice: bob's key cannot read it.
        QVERIFY(loaded.getUrl(QStringLiteral("bob")).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{"ok && !url.isEmpty()"});
        // The failed attempt must not be remembered as an empty URL, or the right key would get
        // nothing here.
        QCOMPARE(loaded.getUrl(kHostUser), kHostUrl);
        // A copy sharing the data sees the filled cache.
        const CDBHost copy = loaded;
        QCOMPARE(copy.getUrl(QString()), kHostUrl);
    }

    // Missing parts count as 0, so "3" gives 3, 0, 0. One part that is not a number sets all three
    // to 0: "3.x.1" does not give 3, 0, 1. The text itself is kept as it was set.
    void serverVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::newRow("three parts") << "3.6.2" << 3 << 6 << 2;
        QTest::newRow("one part") << "3" << 3 << 0 << 0;
        QTest::newRow("not a number") << "3.x.1" << 0 << 0 << 0;
    }

    void serverVersion()
    {
        QFETCH(QString, text);
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        CDBHost host = storedHost();
        host.setServerVersion(text);
        QCOMPARE(host.getServerVersion(), text);
        QCOMPARE(host.getServerVersionMajor(), major);
        QCOMPARE(host.getServerVersionMinor(), minor);
        QCOMPARE(host.getServerVersionPatch(), patch);
        // A load goes through the same split.
        QVERIFY(host.commitDB(CDBHost::CommitAuto));
        const CDBHost loaded = CDBHost::getEntryByID(host.getID());
        QCOMPARE(loaded.getServerVersion(), text);
        QCOMPARE(loaded.getServerVersionMajor(), major);
        QCOMPARE(loaded.getServerVersionMinor(), minor);
        QCOMPARE(loaded.getServerVersionPatch(), patch);
    }

    void timeDifference_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::newRow("ahead") << qint64(100);
        QTest::newRow("behind") << qint64(-200);
    }

    void timeDifference()
    {
        QFETCH(qint64, offset);
        // The clock counts milliseconds and the server time seconds. The half second is cut off,
        // giving 1893456000; rounding up would turn the expected 100 into 99.
        CFakeClock clock(1893456000500); // half a second into a whole second
        const qint64 now = 1893456000;
        CDBHost host = storedHost();
        CLogCapture log;
        host.setTimeDiffFromServerTime(now + offset);
        QCOMPARE(host.getTimeDiffFromServerTime(), offset);
        const QList<CLogCapture::Entry> warnings = log.withTag(QStringLiteral("[Warning]"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().text.startsWith(QStringLiteral("serverTime:")));
        // In the row "ahead" the text looked for is "systemTime: 1893456000 0 -> 100". The server
        // time is checked only by its label at the start.
        QVERIFY(warnings.first().text.contains(
            QStringLiteral("systemTime: %1 0 -> %2").arg(now).arg(offset)));
    }

    void nullHostName()
    {
        CDBHost host = storedHost();
        host.setHostName(QString());
        QVERIFY(host.commitDB(CDBHost::CommitAuto));
        // In SQL, joining with NULL gives NULL, so "text:0" proves that the null string was
        // written as empty text.
        QCOMPARE(sqlScalar("SELECT typeof(HostName) || ':' || length(HostName) FROM tbl_host").toString(),
            QStringLiteral("text:0"));
        // A commit writes empty text, so the NULL is put in by direct SQL. Loading it must succeed
        // and give a null string, not an error.
        QVERIFY(execSql("UPDATE tbl_host SET HostName = NULL"));
        bool ok = false;
        const CDBHost loaded = CDBHost::getEntryByID(host.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded.getHostName().isNull());
    }

    void commitLoadAndUpdate()
    {
        CDBHost host = storedHost();
        host.setFlags(CDBHost::HostFlags(4));
        host.setPollFrequency(120000);
        QVERIFY(host.commitDB(CDBHost::CommitAuto));
        QCOMPARE(host.getID(), 1u);
        // Only the encrypted bytes are in the row.
        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_host"));
        QVERIFY(row.execute());
        QVERIFY(row.next());
        // Searches every column, both as bytes and as text, because encrypted data and plain
        // strings may be held as different types. A failure names the column.
        for (const QString &column : row.getColumnNames(QString())) {
            const QVariant value = row.value(column);
            QVERIFY2(!value.toByteArray().contains("host.example.org"), qPrintable(column));
            QVERIFY2(!value.toString().contains(QStringLiteral("host.example.org")), qPrintable(column));
        }

        bool ok = false;
        // 5 is the registration ID from storedHost.
        QList<CDBHost> hosts = CDBHost::getList(CDBAPI().getAllHostInfosDesc(5), &ok);
        QVERIFY(ok);
        QCOMPARE(hosts.size(), 1);
        CDBHost loaded = hosts.first();
        QCOMPARE(loaded.getEncryptedUrl(), host.getEncryptedUrl());
        QCOMPARE(loaded.getUrl(kHostUser), kHostUrl);
        QCOMPARE(loaded.getPollFrequency(), qint64(120000));
        QCOMPARE(int(loaded.getStoredFlags()), 4);

        // An update writes the changed columns only; the effective flags and
        // the URL cache take no part.
        CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, "true");
        // Opened after the load, so the list holds only what the commit issues. At this point the
        // effective flags are 4 | 3 = 7 while 4 is stored, and the URL has been decrypted; neither
        // may turn up as a changed column.
        CDBStatementRecorder recorder;
        loaded.setSnapshotThreshold(50);
        QVERIFY(loaded.commitDB(CDBHost::CommitAuto));
        QCOMPARE(recorder.statements(),
            QStringList{"UPDATE tbl_host SET SnapshotThreshold = ? WHERE ID = ?"});
    }

    // The first delete removes the row and sets the ID to 0. The second then has no row to
    // address: it logs the failed condition and returns false.
    void deleteTwice()
    {
        CDBHost host = storedHost();
        QVERIFY(host.commitDB(CDBHost::CommitAuto));
        QVERIFY(host.deleteDB());
        QCOMPARE(host.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_host"), 0);
        CLogCapture log;
        QVERIFY(!host.deleteDB());
        QCOMPARE(log.assertConditions(), QStringList{"idMember"});
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this source file and
// not in a header.
KM_TEST_MAIN(TestHostRecord)
#include "tst_hostrecord.moc"
