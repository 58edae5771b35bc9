/*
 * Checks the account-related queries of CDBAPI against a real SQLite database: registrations,
 * queued server messages, key entries, hosts and space metadata. A new CDBFixture is built for
 * each test function, rows are put in either through the API or directly by the small insert
 * helpers, and the results are read back as lists of IDs or versions. Several tests also compare
 * the exact SQL text, so a change to how a statement is built shows up even when its rows stay the
 * same. Expected IDs such as 1 and 2 rely on the tables being empty at the start.
 */
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServerMessage.h"
#include "cryptography/SAES.h"

#include "core/Task.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBAPI.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Drains the query and keeps the order in which the rows arrive, so callers can check sorting as
// well as content. A query without rows gives an empty list.
QList<unsigned int> accountQueryIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

// Sorts the versions after reading them, because the key statements compared below carry no ORDER
// BY. Callers therefore compare which versions came back and not their order.
QList<int> accountQueryVersions(CDBQuery query)
{
    QList<int> versions;
    while (query.next())
        versions << query.value(QStringLiteral("Version")).toInt();
    std::sort(versions.begin(), versions.end());
    return versions;
}

// Inserts directly, past CDBAPI, so a test can set any value of Current. The two blobs are
// fillers, and SuperPinData and RegRepoData are left out of the insert.
unsigned int accountQueryRegistration(const QString &name, const QString &email, int current)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_registration"),
        {{"UserRegName", name}, {"RegEmail", email}, {"Current", current},
            {"LoginData", QByteArray("login")}, {"RegServerList", QByteArray("list")}});
}

// Data is the same filler for every row, so tests can tell entries apart by Device and Version
// alone.
unsigned int accountQueryKey(const QString &device, int version)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_hvpgkey"),
        {{"Device", device}, {"Version", version}, {"Data", QByteArray("key")}});
}

// The value is fixed to "v"; tests distinguish rows by space, name and type. Returns the ID of the
// new row, which the paging test uses as its cursor.
unsigned int accountQueryMeta(unsigned int spaceID, const QString &name, int type)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
        {{"SpaceID", spaceID}, {"SpaceMetaName", name}, {"SpaceMetaValue", QStringLiteral("v")},
            {"Type", type}});
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each data row of a
// data-driven one, so no test may count on rows left by another.
class TestAccountQuery : public QObject
{
    Q_OBJECT

private:
    // Owns the database of the running test. It is replaced in init() and released in cleanup().
    QScopedPointer<CDBFixture> m_Db;

private slots:
    // Encryption needs the random generator seeded, as start-up does.
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    // Runs even when a check in the test has failed and returned early, so the database is
    // released in that case too.
    void cleanup() { m_Db.reset(); }

    void setCurrentLoginKeepsOtherBits()
    {
        // The three start values cover a row that must lose the flag, a row that must gain it next
        // to another bit, and a row that has no bits set.
        QCOMPARE(accountQueryRegistration("a", "a@x", 1), 1u);
        QCOMPARE(accountQueryRegistration("b", "b@x", 4), 2u);
        QCOMPARE(accountQueryRegistration("c", "c@x", 0), 3u);
        CDBStatementRecorder recorder;
        QVERIFY(CDBAPI().setCurrentLogin(2));
        // One statement both sets and clears the flag, so there is no moment at which two rows or
        // no row are current between two updates.
        QCOMPARE(recorder.statements(),
            QStringList{"UPDATE tbl_registration SET Current = CASE ID WHEN ? THEN Current | 1 "
                        "ELSE Current & ~1 END"});
        // Only bit 1 changes: row 1 goes from 1 to 1 & ~1 = 0, row 2 from 4 to 4 | 1 = 5, and row
        // 3 stays 0.
        QCOMPARE(sqlColumn("SELECT Current FROM tbl_registration ORDER BY ID"),
            (QStringList{"0", "5", "0"}));
    }

    // Makes the update fail through a trigger. The smallest 64-bit integer has no positive
    // counterpart, so SQLite's abs() raises an overflow error, which aborts the UPDATE that fired
    // the trigger.
    void setCurrentLoginFailureIsReported()
    {
        accountQueryRegistration("a", "a@x", 1);
        accountQueryRegistration("b", "b@x", 0);
        // An error that is no constraint violation.
        QVERIFY(execSql("CREATE TRIGGER t_fail BEFORE UPDATE ON tbl_registration "
                        "BEGIN SELECT abs(-9223372036854775808); END"));
        CLogCapture log;
        QVERIFY(!CDBAPI().setCurrentLogin(2));
        // Searches the critical entries for the message instead of comparing the whole list, so
        // further critical entries do not break the test.
        bool logged = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            logged = logged || entry.text.contains(QStringLiteral("Failed to set current login"));
        QVERIFY(logged);
        // The failed statement leaves no partial change: row 1 is still the current login and row
        // 2 has not become it.
        QCOMPARE(sqlColumn("SELECT Current FROM tbl_registration ORDER BY ID"),
            (QStringList{"1", "0"}));
    }

    void registrationsByIDNameAndEmail()
    {
        // Output argument: insertRegistration() writes the ID of the new row into it.
        unsigned int id = 0;
        CDBAPI api;
        QVERIFY(api.insertRegistration(id, "Alice", "alice@example.org", CLoginData::CurrentLogin,
            "login", "servers", QByteArray()));
        QCOMPARE(id, 1u);
        unsigned int second = 0;
        QVERIFY(api.insertRegistration(second, "Bob", "bob@example.org",
            CLoginData::CurrentFlags(CLoginData::CurrentLogin | CLoginData::AuthServiceLogin),
            "login2", "servers2", "repo"));
        QCOMPARE(second, 2u);
        // Both flags end up in the one integer column, here as 3.
        QCOMPARE(sqlScalar("SELECT Current FROM tbl_registration WHERE ID = 2").toInt(), 3);
        // An empty repository blob is stored as NULL and not as a zero-length blob, which is why
        // typeof() is checked instead of the value.
        QCOMPARE(sqlScalar("SELECT typeof(RegRepoData) FROM tbl_registration WHERE ID = 1").toString(),
            QStringLiteral("null"));

        // The lookup by user name matches the email column as well: Bob is found by his address,
        // and Alice below by her name.
        QCOMPARE(accountQueryIDs(api.getRegistrationByUserName("bob@example.org")),
            QList<unsigned int>{second});
        QCOMPARE(accountQueryIDs(api.getRegistrationByUserName("Alice")), QList<unsigned int>{id});
        QVERIFY(accountQueryIDs(api.getRegistrationByUserName("Carol")).isEmpty());

        // A non-zero ID is bound to a placeholder, so the query is prepared. With ID 0 the filter
        // is dropped and a plain statement returns every registration.
        CDBQuery one = api.getRegistration(second);
        QVERIFY(one.isPrepared());
        QCOMPARE(accountQueryIDs(one), QList<unsigned int>{second});
        CDBQuery all = api.getRegistration(0);
        QVERIFY(!all.isPrepared());
        QCOMPARE(all.getStatement(), QStringLiteral("SELECT * FROM tbl_registration"));
        QCOMPARE(accountQueryIDs(all), (QList<unsigned int>{id, second}));

        // The three updates write different columns of the same row. Reading them all back
        // together shows that a later update does not undo an earlier one.
        QVERIFY(api.updateLoginData(id, "Alice2", "a2@example.org", "login3"));
        QVERIFY(api.updateRegServerList(id, "servers3"));
        QVERIFY(api.updateRegRepoData(id, "repo3"));
        CDBQuery updated = api.getRegistration(id);
        QVERIFY(updated.next());
        QCOMPARE(updated.value(QStringLiteral("UserRegName")).toString(), QStringLiteral("Alice2"));
        QCOMPARE(updated.value(QStringLiteral("RegEmail")).toString(), QStringLiteral("a2@example.org"));
        QCOMPARE(updated.value(QStringLiteral("LoginData")).toByteArray(), QByteArray("login3"));
        QCOMPARE(updated.value(QStringLiteral("RegServerList")).toByteArray(), QByteArray("servers3"));
        QCOMPARE(updated.value(QStringLiteral("RegRepoData")).toByteArray(), QByteArray("repo3"));
    }

    void superPinDataIsEncryptedOrCleared()
    {
        const unsigned int id = accountQueryRegistration("a", "a@x", 1);
        CDBAPI api;
        const QByteArray plain("super pin data of the user");
        QVERIFY(api.updateSuperPinData(id, plain));
        // Reads the column directly to see the bytes as they lie in the database, without any
        // decoding by the API.
        const QByteArray stored
            = sqlScalar("SELECT SuperPinData FROM tbl_registration WHERE ID = 1").toByteArray();
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains(plain));
        QByteArray decrypted;
        // Decrypts with the password from the same setting the API is expected to use. If the API
        // took another password or format, the round trip would fail here.
        CStaticPasswordCrypter crypter(
            CKernel::sSettings()->getSettingAsString(CSetting::SUPER_PIN_DATA_PASSWORD));
        QVERIFY(crypter.decrypt(&CTask::isApplicationRunning, stored, decrypted));
        QCOMPARE(decrypted, plain);

        // Empty input clears the column to NULL instead of storing an encrypted empty value.
        QVERIFY(api.updateSuperPinData(id, QByteArray()));
        QCOMPARE(sqlScalar("SELECT typeof(SuperPinData) FROM tbl_registration WHERE ID = 1").toString(),
            QStringLiteral("null"));
    }

    void messageQueueInOrder()
    {
        CDBAPI api;
        // Rows 1, 3 and 4 belong to registration 1. Row 2 belongs to registration 2 and lies
        // between them, so a reader that ignores the registration would return it.
        QVERIFY(api.insertRegServerMessage(1, 10, CRegServerMessage::MT_Invitation, "first"));
        QVERIFY(api.insertRegServerMessage(2, 11, CRegServerMessage::MT_Reject, "other registration"));
        QVERIFY(api.insertRegServerMessage(1, 12, CRegServerMessage::MT_ChangeServer, "second"));
        QVERIFY(api.insertRegServerMessage(1, 13, CRegServerMessage::MT_Reject, "third"));

        QStringList texts;
        // Cursor into the queue: the ID of the last message read. Starting at 0 puts it before the
        // first row, and each pass asks for the next higher ID until no row is left.
        unsigned int after = 0;
        for (;;) {
            CDBQuery next = api.getNextRegServerMessage(1, after);
            if (!next.next())
                break;
            after = next.value(QStringLiteral("ID")).toUInt();
            texts << QString::fromLatin1(next.value(QStringLiteral("MessageText")).toByteArray()) + ":"
                    + next.value(QStringLiteral("MessageType")).toString();
        }
        // The number after the colon is the stored message type: 0 for the invitation, 1 for the
        // server change and 2 for the reject.
        QCOMPARE(texts, (QStringList{"first:0", "second:1", "third:2"}));
        QCOMPARE(accountQueryIDs(CDBAPI::getAllRegServerMessages()).size(), 4);

        QVERIFY(api.updateRegServerMessage(3, "changed"));
        QCOMPARE(sqlScalar("SELECT MessageText FROM tbl_regservermessage WHERE ID = 3").toByteArray(),
            QByteArray("changed"));
        QVERIFY(api.deleteRegServerMessageByID(1));
        // With row 1 deleted the queue starts at row 3. Row 4 is waiting too but is not returned,
        // because one call hands out a single message.
        QCOMPARE(accountQueryIDs(api.getNextRegServerMessage(1, 0)), QList<unsigned int>{3});
    }

    void hvpgEntries()
    {
        accountQueryKey("dev", 1000);
        accountQueryKey("dev", 1500);
        accountQueryKey("dev", 2001);
        accountQueryKey("other", 3000);
        CDBAPI api;
        // The entry of the other device has the higher version 3000, so the result also shows that
        // the maximum is taken per device.
        QCOMPARE(accountQueryVersions(api.getMaxHVPGEntryByDevice("dev", 2000)), QList<int>{2001});
        // Without 2001 the old 1000 wins over 1500, which is below the minimum.
        QVERIFY(execSql("DELETE FROM tbl_hvpgkey WHERE Version = 2001"));
        QCOMPARE(accountQueryVersions(api.getMaxHVPGEntryByDevice("dev", 2000)), QList<int>{1000});
        // Puts the deleted version back, so the checks below again have 1000, 1500 and 2001 for
        // this device.
        accountQueryKey("dev", 2001);

        // Version 2 is not matched literally: it selects every entry of the device except the one
        // with version 1000.
        CDBQuery notOld = api.getHVPGEntryByDevice("dev", 2);
        QCOMPARE(notOld.getStatement(),
            QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ? AND Version != ?"));
        QCOMPARE(accountQueryVersions(notOld), (QList<int>{1500, 2001}));
        // Version 0 means any version. LIMIT 1 without an order leaves open which row comes back,
        // so just the number of rows is checked.
        CDBQuery any = api.getHVPGEntryByDevice("dev", 0);
        QCOMPARE(any.getStatement(), QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ? LIMIT 1"));
        QCOMPARE(accountQueryVersions(any).size(), 1);
        // Other version numbers are matched exactly, and one that is not stored gives no row.
        QCOMPARE(accountQueryVersions(api.getHVPGEntryByDevice("dev", 1500)), QList<int>{1500});
        QVERIFY(accountQueryVersions(api.getHVPGEntryByDevice("dev", 4000)).isEmpty());
        QCOMPARE(accountQueryVersions(CDBAPI::getAllHVPGEntries()).size(), 4);

        // Removes all versions of the device at once and leaves the other device alone.
        QVERIFY(api.deleteHVPGEntryByDevice("dev"));
        QCOMPARE(accountQueryVersions(CDBAPI::getAllHVPGEntries()), QList<int>{3000});
    }

    void hostsNewestFirst()
    {
        const auto host = [](unsigned int registration) {
            return CDBFixture::insertRow(QStringLiteral("tbl_host"),
                {{"RegistrationID", registration}, {"URL", QByteArray("u")}});
        };
        const unsigned int a = host(1);
        // Belongs to another registration and lies between the two wanted rows, so it would show
        // up in the list if the filter were lost.
        host(2);
        const unsigned int c = host(1);
        CDBAPI api;
        QCOMPARE(accountQueryIDs(api.getAllHostInfosDesc(1)), (QList<unsigned int>{c, a}));
        // The bytes are written as they are passed in; this call does no encryption of its own.
        QVERIFY(api.updateHostURL(a, "encrypted"));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT URL FROM tbl_host WHERE ID = %1").arg(a)).toByteArray(),
            QByteArray("encrypted"));
    }

    void spaceMetaPaging_data()
    {
        // A type of -1 stands for all types, and a limit of 0 for no limit. Both then leave no
        // trace in the statement.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("afterIndex"); // -1: from the start
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QList<int>>("expected"); // indexes of the rows made below
        const QString base = QStringLiteral("SELECT * FROM tbl_spacemeta WHERE SpaceID = ?");
        QTest::newRow("all types, ascending")
            << -1 << 0 << -1 << base + " ORDER BY ID ASC" << QList<int>{0, 1, 2};
        QTest::newRow("limit 1: no ORDER BY")
            << -1 << 1 << -1 << base + " LIMIT ?" << QList<int>{0};
        QTest::newRow("local only")
            << 0 << 0 << -1 << base + " AND Type = ? ORDER BY ID ASC" << QList<int>{0, 2};
        // Row 0 is the cursor, so rows 1 and 2 remain. Row 2 has type 0 and drops out, which
        // leaves index 1 although the limit would allow two rows.
        QTest::newRow("global after the first")
            << 1 << 2 << 0 << base + " AND Type = ? AND ID > ? ORDER BY ID ASC LIMIT ?"
            << QList<int>{1};
    }

    void spaceMetaPaging()
    {
        QFETCH(int, type);
        QFETCH(int, limit);
        QFETCH(int, afterIndex);
        QFETCH(QString, statement);
        QFETCH(QList<int>, expected);
        const unsigned int space = m_Db->addSpace();
        const QList<unsigned int> rows{accountQueryMeta(space, "a", 0),
            accountQueryMeta(space, "b", 1), accountQueryMeta(space, "c", 0)};
        // Same name and type as the first row but in a second space, so a missing space filter
        // would add a row to the result.
        accountQueryMeta(m_Db->addSpace(), "a", 0);
        CDBQuery query = CDBAPI().getSpaceMetaValues(space, CDBSpaceMetaType::Type(type), limit,
            afterIndex < 0 ? 0 : rows.at(afterIndex));
        QVERIFY(query.isPrepared());
        QCOMPARE(query.getStatement(), statement);
        // The data rows name positions because the real IDs exist only once the rows have been
        // inserted. Here the positions are turned into IDs.
        QList<unsigned int> want;
        for (int index : expected)
            want << rows.at(index);
        QCOMPARE(accountQueryIDs(query), want);
    }

    void spaceMetaByName()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int row = accountQueryMeta(space, "name", 1);
        accountQueryMeta(m_Db->addSpace(), "name", 1);
        CDBAPI api;
        QCOMPARE(accountQueryIDs(api.getSpaceMetaByName(space, "name")), QList<unsigned int>{row});
        QVERIFY(accountQueryIDs(api.getSpaceMetaByName(space, "other")).isEmpty());

        CLogCapture log;
        CDBStatementRecorder recorder;
        // A null name trips the assertion, which is logged while the program goes on. The caller
        // gets an inactive query without rows, and no statement reaches the database.
        CDBQuery none = api.getSpaceMetaByName(space, QString());
        QVERIFY(!none.isActive());
        QVERIFY(!none.next());
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(log.assertConditions(), QStringList{"!name.isEmpty()"});
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
KM_TEST_MAIN(TestAccountQuery)
#include "tst_accountquery.moc"
