/*
 * Checks that re-encrypting the local database moves the stored secret values to the key kind now
 * in force, and that a failed or interrupted run leaves them readable. The rows are filled with
 * values under three key kinds, the encryption status is switched, reencryptDatabase runs, and the
 * tests then read the tables with their own statements and their own copies of the keys. The
 * reading code takes the select function as a parameter, so the same statements serve the open
 * test database and the one a killed child process left behind. Values are named by table, column
 * and row ID, which lets the states before and after a run be compared. The status must be set
 * before a value is encrypted, because it decides which key is used.
 */
#include <QtTest>

#include <functional>

#include <QDomDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/BasicCrypter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// Callback for the encryption calls; it always answers true, so none of them is cancelled through
// it.
bool reencryptGoOn()
{
    return true;
}

// One locally encrypted value of the database, named "<table>.<column>#<id>".
struct SReencryptCell
{
    // The URL of Space row 3 is named "space.URL#3". failingUpdate takes the part before the dot
    // as the group of the value.
    QString name;
    // The bytes as stored. A NULL column gives an empty array here.
    QByteArray raw;
};

using CReencryptSelect = std::function<QList<QVariantList>(const QString &)>;

QList<QVariantList> reencryptSelectHere(const QString &statement)
{
    QList<QVariantList> rows;
    CDBQuery query = CDBQuery::mkQuery(statement);
    // A failing statement gives an empty list, just like a table without rows. The tests therefore
    // also check how many values or which groups they have seen.
    if (!query.execute())
        return rows;
    while (query.next()) {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i)
            row << query.value(i);
        rows << row;
    }
    return rows;
}

// The sealed secret of a stored profile, as its blob; empty when none.
QByteArray reencryptSealedSecret(const QString &profile)
{
    QDomDocument doc;
    // Text that is not valid XML, a profile without the element and a secret not marked "local"
    // all end in an empty array; a missing element simply has no enc attribute to match.
    if (!doc.setContent(profile))
        return QByteArray();
    const QDomElement secret = doc.documentElement().firstChildElement(QStringLiteral("PubDataSecret"));
    if (secret.attribute(QStringLiteral("enc")) != QLatin1String("local"))
        return QByteArray();
    return QByteArray::fromBase64(secret.text().toLatin1());
}

// Every value the re-encryption covers, read by the test itself.
QList<SReencryptCell> reencryptCells(const CReencryptSelect &select, quint32 registrationID)
{
    QList<SReencryptCell> cells;
    const QString reg = QString::number(registrationID);
    // The statement must select the ID first and then the columns in the order of the list. With
    // URL and SpaceKey, field 1 of the row becomes space.URL and field 2 becomes space.SpaceKey,
    // while field 0 supplies the number in the name.
    const auto add = [&](const QString &table, const QStringList &columns, const QString &statement) {
        for (const QVariantList &row : select(statement)) {
            for (int i = 0; i < columns.size(); ++i) {
                cells << SReencryptCell {
                    QStringLiteral("%1.%2#%3").arg(table, columns.at(i), row.at(0).toString()),
                    row.at(i + 1).toByteArray()};
            }
        }
    };
    add(QStringLiteral("space"), {QStringLiteral("URL"), QStringLiteral("SpaceKey")},
        QStringLiteral("SELECT ID, URL, SpaceKey FROM tbl_space WHERE RegistrationID = %1 ORDER BY ID").arg(reg));
    add(QStringLiteral("server"), {QStringLiteral("ServerURL")},
        QStringLiteral("SELECT ID, ServerURL FROM tbl_server WHERE RegistrationID = %1 ORDER BY ID").arg(reg));
    add(QStringLiteral("host"), {QStringLiteral("URL")},
        QStringLiteral("SELECT ID, URL FROM tbl_host WHERE RegistrationID = %1 ORDER BY ID").arg(reg));
    // Unlike the other statements this one does not filter by registration, so it returns the
    // published files of the whole database.
    add(QStringLiteral("published"), {QStringLiteral("Key"), QStringLiteral("ShortUrlPath")},
        QStringLiteral("SELECT ID, Key, ShortUrlPath FROM tbl_publishedversion ORDER BY ID"));
    // The secret has no column of its own but sits inside the profile XML. Entries without a
    // sealed secret are left out, so they do not appear as empty values.
    for (const QVariantList &row : select(
             QStringLiteral("SELECT ID, UserProfile FROM tbl_addressbook WHERE RegistrationID = %1 ORDER BY ID")
                 .arg(reg))) {
        const QByteArray secret = reencryptSealedSecret(row.at(1).toString());
        if (!secret.isEmpty())
            cells << SReencryptCell {QStringLiteral("address.secret#%1").arg(row.at(0).toString()), secret};
    }
    return cells;
}

// The keys of the three kinds, as the test knows them.
struct SReencryptKeys
{
    CKeyAES defaultKey;
    CKeyAES localKey;
    CKeyAES superPin;

    // The key kind of a blob and its plain text; -1 when it does not open.
    int open(const QByteArray &blob, QByteArray &plain) const
    {
        plain.clear();
        // The blob itself tells its key kind, and that kind only selects the key to try. The
        // number is returned after the decryption has worked, so a result of 0 or more means that
        // the value can really be read.
        const CSAES::CryptType type = CSAESWrapper::getCryptType(blob);
        CKeyAES key;
        switch (type) {
        case CSAES::CT_Default:
            key = defaultKey;
            break;
        case CSAES::CT_HashedSuperPin:
            key = localKey;
            break;
        case CSAES::CT_SuperPin:
            key = superPin;
            break;
        default:
            return -1;
        }
        // An empty plain text counts as a failure too. Callers have to drop empty values and "-"
        // before they ask.
        if (!CSAESWrapper::decryptWithKey(&reencryptGoOn, blob, key, &plain) || plain.isEmpty())
            return -1;
        return int(type);
    }
};

const char *const kReencryptPublishedKey = "published key";
const char *const kReencryptPublishedPath = "abc/def";

} // namespace

class TestReencrypt : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Filled by init and kept apart from the PIN object, so the tests can open values without
    // asking the object that the re-encryption itself relies on.
    SReencryptKeys m_Keys;
    // Row ID of the Space whose URL is "-", a value that is not encrypted and must not be touched.
    quint32 m_Dash = 0;
    // Row ID of the published file whose Key and ShortUrlPath are NULL; one test later puts
    // unreadable bytes into its Key.
    quint32 m_EmptyPublished = 0;
    // Address book ID of the local user, whose entry carries the sealed secret.
    quint32 m_SelfAddress = 0;

    CSuperPIN *pin() const { return CSuperPIN::instance(); }
    CSpaceManager *manager() const { return m_Fixture->manager(); }

    QList<SReencryptCell> cells() const { return reencryptCells(&reencryptSelectHere, m_Fixture->registrationID()); }

    // The encrypted cells keyed by name with their key kind and plain text.
    QMap<QString, QPair<int, QByteArray>> opened() const
    {
        QMap<QString, QPair<int, QByteArray>> result;
        for (const SReencryptCell &cell : cells()) {
            if (cell.raw.isEmpty() || cell.raw == "-")
                continue;
            QByteArray plain;
            const int kind = m_Keys.open(cell.raw, plain);
            // A value that does not open is kept with kind -1 instead of being skipped, so the
            // tests can report it by name.
            result.insert(cell.name, qMakePair(kind, plain));
        }
        return result;
    }

    // Unlike opened(), this keeps empty values and "-" and does not decrypt. It serves the checks
    // that a value has not changed by a single byte.
    QMap<QString, QByteArray> raw() const
    {
        QMap<QString, QByteArray> result;
        for (const SReencryptCell &cell : cells())
            result.insert(cell.name, cell.raw);
        return result;
    }

    quint32 addPublished(quint32 spaceID, const QVariantMap &columns)
    {
        QVariantMap row {{"SpaceID", spaceID}, {"FileID", 1}, {"VersionID", 1}, {"PublisherID", 1},
            {"PublishTime", 1000.0}, {"PublishName", QStringLiteral("a.txt")}};
        // Inserting an existing name replaces its default. Key and ShortUrlPath have no default,
        // so they are left out of the insert unless the caller passes them.
        for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
            row.insert(it.key(), it.value());
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), row);
    }

    // Uses the key that the current encryption status selects, so the same plain text gives a blob
    // of a different kind before and after a status change.
    static QByteArray local(const QByteArray &plain)
    {
        QByteArray out;
        CLocalCrypter().encrypt(&reencryptGoOn, plain, out);
        return out;
    }

    // Rows under all three key kinds: the Space, server and host rows and a
    // published file under the default key, others under the local key, a
    // server URL under the super PIN itself, the own secret under the local
    // key; a Space URL "-" and a published file without key and path.
    void fillRows()
    {
        // From here to the next status change, new values are sealed under the default key.
        pin()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QSharedPointer<CSpace> plainSpace = m_Fixture->addSpace(QStringLiteral("Plain"));
        QVERIFY(plainSpace);
        CSpaceFixture::SpaceOptions dash;
        dash.name = QStringLiteral("Dash");
        dash.columns.insert(QStringLiteral("URL"), QByteArray("-"));
        m_Dash = m_Fixture->addSpaceRow(dash);
        QVERIFY(m_Dash != 0);
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Plain server");
        QVERIFY(m_Fixture->addServerRow(server) != 0);
        QVERIFY(addPublished(plainSpace->getSpaceID(),
                    {{"Key", local(kReencryptPublishedKey)}, {"ShortUrlPath", local(kReencryptPublishedPath)}})
            != 0);
        m_EmptyPublished = addPublished(plainSpace->getSpaceID(), {});
        QVERIFY(m_EmptyPublished != 0);

        // From here on the local key is in force. The rows already stored keep their old kind, and
        // that is what produces the mixture.
        pin()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CSpaceFixture::SpaceOptions localSpace;
        localSpace.name = QStringLiteral("Local");
        localSpace.url = QStringLiteral("km2://77@127.0.0.1:8081/space");
        QVERIFY(m_Fixture->addSpace(localSpace));
        server.name = QStringLiteral("Local server");
        server.url = QStringLiteral("km2://127.0.0.1:8082/");
        QVERIFY(m_Fixture->addServerRow(server) != 0);
        // This row gets a Key but no ShortUrlPath, so a published file with only one of its two
        // values is covered as well.
        QVERIFY(addPublished(plainSpace->getSpaceID(), {{"Key", local("second key")}}) != 0);
        m_SelfAddress = m_Fixture->localMember(plainSpace->getSpaceID()).addressID;
        QVERIFY(m_SelfAddress != 0);
        // The tests later read the last part of this text, "the-secret", back from the entry.
        QVERIFY(CUserManager::instance()->updateAddressBook(m_SelfAddress, QStringLiteral("3:77:the-secret")));

        server.name = QStringLiteral("PIN server");
        server.url = QStringLiteral("km2://127.0.0.1:8083/");
        const quint32 pinServer = m_Fixture->addServerRow(server);
        // Neither status used here seals under the super PIN itself, so the blob is made directly
        // with that key and then written over the URL that addServerRow stored.
        QByteArray underPin;
        QVERIFY(CSAESWrapper::encryptWithKey(
            &reencryptGoOn, 2, CSAES::CT_SuperPin, QByteArray("km2://127.0.0.1:8083/"), m_Keys.superPin, &underPin));
        QVERIFY(CDBAPI().updateServerValueByteArray(pinServer, QStringLiteral("ServerURL"), underPin));
    }

    // The number -1 would show up in this set as well, so comparing it with exactly 0, 1 and 2
    // also proves that no value is unreadable.
    QSet<int> kinds() const
    {
        QSet<int> result;
        for (const auto &value : opened())
            result.insert(value.first);
        return result;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // The order matters: old keys are dropped, the test keys are installed, the copies in
        // m_Keys are taken, and only then does fillRows encrypt with them.
        pin()->resetForTesting();
        m_Keys.superPin = CKeyAES::fromByteArray(QByteArray(32, 'P'));
        pin()->installSuperPinForTesting(m_Keys.superPin);
        pin()->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')),
            CKeyAES::fromByteArray(QByteArray(32, 'h')));
        // Read back from the PIN object after the install, so the tests use the very key it hands
        // out for the local kind.
        m_Keys.localKey = pin()->getHashedSuperPin();
        // The default key is derived from the user name, so it must be built from the name of the
        // current fixture.
        m_Keys.defaultKey = CBasicCrypter::defaultKey(m_Fixture->userName());
        QVERIFY(!m_Keys.localKey.isEmpty());
        // A failed check inside fillRows leaves only that function, not init. It therefore has to
        // stay the last call, so that nothing here goes on with half the rows.
        fillRows();
    }

    void cleanup()
    {
        pin()->resetForTesting();
        m_Fixture.reset();
    }

    // Both directions start from the same mixture, so in each of them some values already have the
    // target kind and others must be converted.
    void everyValueTakesTheCurrentKeyKind_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("kind");
        QTest::newRow("to the local key") << int(CSuperPIN::ES_EncryptedUnlocked) << int(CSAES::CT_HashedSuperPin);
        QTest::newRow("to the default key") << int(CSuperPIN::ES_NotEncrypted) << int(CSAES::CT_Default);
    }

    void everyValueTakesTheCurrentKeyKind()
    {
        QFETCH(int, status);
        QFETCH(int, kind);
        const QMap<QString, QPair<int, QByteArray>> before = opened();
        // All three key kinds are there to start with, each value readable.
        QCOMPARE(kinds(), QSet<int>({0, 1, 2}));
        // The lower limit catches a select that failed and returned nothing, in which case the
        // loop over the values would check too little.
        QVERIFY(before.size() >= 12);

        pin()->setEncryptionStatus(CSuperPIN::EncryptionStatus(status));
        CLogCapture log;
        QVERIFY(manager()->reencryptDatabase());
        QVERIFY(!log.contains(QStringLiteral("failed, when encrypting local installation")));

        const QMap<QString, QPair<int, QByteArray>> after = opened();
        // opened() leaves out empty values and "-", so equal names also mean that no encrypted
        // value was cleared and none was added.
        QCOMPARE(after.keys(), before.keys());
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            QVERIFY2(it.value().first == kind, qPrintable(it.key()));
            // A new key kind alone is not enough: the text under it must be the one read before
            // the run.
            QCOMPARE(it.value().second, before.value(it.key()).second);
        }
        // "-" and a published file without key and path stay as they were.
        QCOMPARE(raw().value(QStringLiteral("space.URL#%1").arg(m_Dash)), QByteArray("-"));
        // Asks the database for NULL directly, because raw() shows NULL and an empty blob alike as
        // an empty array.
        CDBQuery empty = CDBQuery::mkPrepared(
            QStringLiteral("SELECT Key IS NULL, ShortUrlPath IS NULL FROM tbl_publishedversion WHERE ID = ?"));
        empty.bindValue(0, m_EmptyPublished);
        QVERIFY(empty.execute() && empty.next());
        QCOMPARE(empty.value(0).toInt(), 1);
        QCOMPARE(empty.value(1).toInt(), 1);

        // The agent reads the secret back through its own crypter.
        CDBQuery address = CDBQuery::mkPrepared(QStringLiteral("SELECT * FROM tbl_addressbook WHERE ID = ?"));
        address.bindValue(0, m_SelfAddress);
        QVERIFY(address.execute() && address.next());
        CUserAddress entry;
        entry.setAddressDetails(address);
        QCOMPARE(entry.getUserPublicDataSecret(), QStringLiteral("the-secret"));
        // The address book in memory kept its plain secret.
        QCOMPARE(CUserManager::instance()->getAddress(m_SelfAddress).getUserPublicDataSecret(),
            QStringLiteral("the-secret"));
    }

    // Each row names the table that refuses updates, the message expected in the log, the groups
    // that must still be converted and those that must keep their bytes. A failure in the Spaces
    // or the published files ends the run, so the later groups are kept too; a failure in servers
    // or hosts lets the rest go on. Each of these cases must still make the run return false.
    void failingUpdate_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("critical");
        QTest::addColumn<QStringList>("converted");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("Space row") << "tbl_space" << "Encryption of spaces failed, when encrypting local installation"
                                   << QStringList()
                                   << QStringList {"space", "server", "host", "published", "address"};
        QTest::newRow("server row") << "tbl_server"
                                    << "Encryption of server URL failed, when encrypting local installation"
                                    << QStringList {"space", "host", "published", "address"}
                                    << QStringList {"server"};
        QTest::newRow("host row") << "tbl_host" << "Encryption of host URL failed, when encrypting local installation"
                                  << QStringList {"space", "server", "published", "address"}
                                  << QStringList {"host"};
        QTest::newRow("published file")
            << "tbl_publishedversion"
            << "Encryption of published files Key and URL failed, when encrypting local installation"
            << QStringList {"space", "server", "host"} << QStringList {"published", "address"};
        QTest::newRow("address book")
            << "tbl_addressbook" << "Encryption of address book secrets failed, when encrypting local installation"
            << QStringList {"space", "server", "host", "published"} << QStringList {"address"};
    }

    void failingUpdate()
    {
        QFETCH(QString, table);
        QFETCH(QString, critical);
        QFETCH(QStringList, converted);
        QFETCH(QStringList, kept);
        const QMap<QString, QByteArray> before = raw();
        // SQLite raises an integer overflow for abs() of the smallest 64-bit integer, so any
        // update of a row in this table fails. The trigger is created after init has filled the
        // rows, since fillRows itself updates the server and address tables.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER reencryptRefuse BEFORE UPDATE ON %1 BEGIN SELECT "
                                                 "abs(-9223372036854775808); END")
                                      .arg(table))
                    .execute());
        pin()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CLogCapture log;
        QVERIFY(!manager()->reencryptDatabase());
        QVERIFY(log.contains(critical));

        const QMap<QString, QByteArray> after = raw();
        const QMap<QString, QPair<int, QByteArray>> now = opened();
        QStringList seen;
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            // The name "address.secret#4" gives the group "address".
            const QString group = it.key().section(QLatin1Char('.'), 0, 0);
            const bool encrypted = now.contains(it.key());
            seen << group;
            // Kept values are compared as raw bytes, including empty ones and "-". Converted
            // groups are checked for the new key kind, and only where there is an encrypted value.
            if (kept.contains(group)) {
                QVERIFY2(it.value() == before.value(it.key()), qPrintable(it.key()));
            } else if (converted.contains(group) && encrypted) {
                QVERIFY2(now.value(it.key()).first == int(CSAES::CT_HashedSuperPin), qPrintable(it.key()));
            }
            // Whatever happened, every value still opens.
            if (encrypted)
                QVERIFY2(now.value(it.key()).first >= 0, qPrintable(it.key()));
        }
        // Without this a group that is misspelled in the data, or has no rows, would pass because
        // the loop never met it.
        for (const QString &group : converted + kept)
            QVERIFY2(seen.contains(group), qPrintable(group));
    }

    void unreadablePublishedFileEndsTheRun()
    {
        // The row had no Key until now, so the run passed over it. The hex literal stores the same
        // bytes that the last check of this test expects to find unchanged.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_publishedversion SET Key = X'6E6F74206120626C6F62' "
                                                 "WHERE ID = %1")
                                      .arg(m_EmptyPublished))
                    .execute());
        const QMap<QString, QByteArray> before = raw();
        pin()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CLogCapture log;
        // An unreadable Key of a published file makes the whole run fail, in contrast to an
        // unreadable secret in the address book.
        QVERIFY(!manager()->reencryptDatabase());
        QVERIFY(log.contains(
            QStringLiteral("Encryption of published files Key and URL failed, when encrypting local installation")));
        // The secrets come after the published files: not reached.
        const QMap<QString, QByteArray> after = raw();
        QCOMPARE(after.value(QStringLiteral("address.secret#%1").arg(m_SelfAddress)),
            before.value(QStringLiteral("address.secret#%1").arg(m_SelfAddress)));
        QCOMPARE(after.value(QStringLiteral("published.Key#%1").arg(m_EmptyPublished)), QByteArray("not a blob"));
    }

    void valueThatCannotBeEncryptedAgainStaysAndFails()
    {
        const QMap<QString, QByteArray> before = raw();
        // The local key is in force but gone: values read under the default
        // key cannot be written under it.
        pin()->resetForTesting();
        pin()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        QVERIFY(!manager()->reencryptDatabase());
        // Compares stored bytes, not plain text, so this also excludes a value that was cleared or
        // only partly replaced.
        QCOMPARE(raw(), before);
    }

    void unreadableSecretStays()
    {
        // The secret is marked "local", so the entry counts as sealed and is not skipped as one
        // without a secret.
        const QString profile = QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><UserID>5</UserID><PrivMod>1</PrivMod>"
            "<PubDataSecret enc=\"local\">bm90IGEgYmxvYg==</PubDataSecret><PubMod>0</PubMod></Profile>");
        const quint32 zed = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", m_Fixture->registrationID()}, {"UserRegName", QStringLiteral("zed")},
                {"RegServerName", QStringLiteral("reg.example")}, {"AddressFlags", 0}, {"UserProfile", profile}});
        QVERIFY(zed != 0);
        pin()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        // The run still succeeds. One entry that cannot be read must not block the change of key
        // for the others.
        QVERIFY(manager()->reencryptDatabase());
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT UserProfile FROM tbl_addressbook WHERE ID = ?"));
        row.bindValue(0, zed);
        QVERIFY(row.execute() && row.next());
        // The whole profile is compared, so the other elements may not be rewritten either.
        QCOMPARE(row.value(0).toString(), profile);
        QCOMPARE(opened().value(QStringLiteral("address.secret#%1").arg(m_SelfAddress)).first,
            int(CSAES::CT_HashedSuperPin));
    }

    void killedInTheMiddleLeavesEveryValueReadable()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The re-encryption runs in a child process that is killed while it is blocked. The facts
        // it reported give the database file, the registration and the user name needed to read
        // what it left behind.
        QVERIFY2(
            killProbeWhenBlocked(QStringLiteral("reencryptprobe"), {}, temp.path(), facts, &error),
            qPrintable(error));

        QList<SReencryptCell> left;
        QByteArray integrity;
        {
            // The child used another database than the fixture, so it is opened under a connection
            // name of its own. The inner block makes sure the handle and its queries are gone
            // before removeDatabase is called, as Qt requires.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reencryptCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // Does the same as reencryptSelectHere, but on this connection; CDBQuery::mkQuery
            // takes no handle there.
            const auto select = [&db](const QString &statement) {
                QList<QVariantList> rows;
                QSqlQuery query(db);
                if (!query.exec(statement))
                    return rows;
                while (query.next()) {
                    QVariantList row;
                    for (int i = 0; i < query.record().count(); ++i)
                        row << query.value(i);
                    rows << row;
                }
                return rows;
            };
            // SQLite answers with the single row "ok" when it finds no damage. No row at all gives
            // an empty array and fails the comparison below.
            const QList<QVariantList> check = select(QStringLiteral("PRAGMA integrity_check"));
            integrity = check.isEmpty() ? QByteArray() : check.first().first().toByteArray();
            left = reencryptCells(select, facts.value("REGISTRATION").toUInt());
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reencryptCrash"));
        QCOMPARE(integrity, QByteArray("ok"));

        // The child's keys: the same user name and local key material.
        SReencryptKeys keys;
        keys.defaultKey = CBasicCrypter::defaultKey(QString::fromUtf8(facts.value("USER")));
        keys.localKey = m_Keys.localKey;
        keys.superPin = m_Keys.superPin;
        QSet<int> seenKinds;
        int encrypted = 0;
        for (const SReencryptCell &cell : left) {
            if (cell.raw.isEmpty() || cell.raw == "-")
                continue;
            QByteArray plain;
            const int kind = keys.open(cell.raw, plain);
            QVERIFY2(kind >= 0, qPrintable(cell.name));
            // Killed while storing the first server: the Spaces are done.
            if (cell.name.startsWith(QLatin1String("space.")))
                QVERIFY2(kind == int(CSAES::CT_HashedSuperPin), qPrintable(cell.name));
            // Hosts are converted after the servers, so at the moment of the kill they must still
            // be under the default key. The server values may have either kind and only have to
            // open.
            if (cell.name.startsWith(QLatin1String("host.")))
                QVERIFY2(kind == int(CSAES::CT_Default), qPrintable(cell.name));
            seenKinds.insert(kind);
            ++encrypted;
        }
        // Makes sure the loop has really checked values and did not pass on an almost empty list.
        QVERIFY(encrypted >= 6);
        // Both kinds together prove that the kill came in the middle: a run that had finished
        // would leave only the local kind. The child has no value under the super PIN itself, so
        // that kind must not appear.
        QCOMPARE(seenKinds, QSet<int>({int(CSAES::CT_Default), int(CSAES::CT_HashedSuperPin)}));
    }
};

KM_TEST_MAIN(TestReencrypt)
#include "tst_reencrypt.moc"
