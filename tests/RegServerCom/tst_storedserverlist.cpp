/*
 * Tests how the list of known registration servers is loaded, encrypted, stored, fetched and
 * changed, against two server doubles and a test database. initTestCase() starts the doubles,
 * creates the device key and installs a DISTRIBUTOR file that names Alpha and pins both server
 * keys; init() then puts both doubles back to a known state before each test. Some tests use a
 * CRegistrationData of their own, while the others go through the CRegServer singleton, whose
 * state outlives a test. Those tests therefore begin with newRegistration() or dropRegistration().
 * Results are checked in memory, in the decrypted database column and in the request journals of
 * the doubles.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerData.h"
#include "RegServerCom/RegistrationData.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/Signature.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegServerDouble.h"
#include "support/TestMain.h"

namespace {

const char kStoredListPassword[] = "pw-StoredList-1";
// The same value goes to the second double in prepare() and into the registration in
// newRegistration(), so both sides agree on the device's code.
const char kStoredListAuthCode[] = "authcode-StoredList-9";

// Handed to the key and decryption calls as their callback; it answers true each time, so it gives
// them no reason to stop.
bool storedListGoOn()
{
    return true;
}

// A small device key pair, its public blocks handed to the double.
bool storedListMakeKey(const QString &keyID, QString &publicKey, QString &publicKey2)
{
    HVPG hvpg;
    const QByteArray pass = HVPG::defaultKeyPassPhrase();
    // An existing key is reused. Otherwise a DH and an RSA key are created under the same ID, and
    // the export below hands back two blocks. If the DH key fails, the RSA key is not tried.
    if (!hvpg.keyExist(keyID, 0)
        && (!hvpg.generateAKey(&storedListGoOn, CSAsymKey::KT_DH, 256, keyID, pass)
            || !hvpg.generateAKey(&storedListGoOn, CSAsymKey::KT_RSA, 1024, keyID, pass)))
        return false;
    QByteArray first;
    QByteArray second;
    if (!hvpg.exportPublicKey(&storedListGoOn, keyID, pass, first, second))
        return false;
    publicKey = QString::fromLatin1(first);
    publicKey2 = QString::fromLatin1(second);
    return true;
}

QString storedListPlain(const QByteArray &packed)
{
    QByteArray plain;
    // A failed decryption returns a marker instead of an empty text. The marker contains none of
    // the strings the tests look for, so their contains() checks fail as they should.
    if (!CStaticMasterCrypter().decrypt(&storedListGoOn, packed, plain))
        return QStringLiteral("<no decryption>");
    return QString::fromUtf8(plain);
}

QByteArray storedListColumn(unsigned int id)
{
    // Queries the row anew on each call, so it shows what was really stored and not the list in
    // memory. A missing row gives an empty array.
    CDBQuery row = CDBAPI().getRegistration(id);
    return row.next() ? row.value(QStringLiteral("RegServerList")).toByteArray() : QByteArray();
}

} // namespace

class TestStoredServerList : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the directory with the settings and the program folder
    // outlives the other members.
    QTemporaryDir m_Root;
    QString m_Home;
    QScopedPointer<CDBFixture> m_Db;
    // Plays Alpha, the home server of the registration; m_Other is started under the name Beta.
    CRegServerDouble m_Double;
    CRegServerDouble m_Other;
    // Filled once in initTestCase() and registered again at both doubles by prepare(), because
    // that function resets them first.
    QString m_DevicePublicKey;
    QString m_DevicePublicKey2;

    // One instance serves all tests, so a list or registration left by one test is still there
    // when the next one starts.
    CRegServer *regServer() { return CRegServer::instance(); }

    // The list a server hands out: Alpha (the double itself) and Beta (the
    // second double), and a third that nobody serves.
    QString serverListText() const
    {
        // Only Alpha carries a version and only Beta a ping URL, which lets the tests tell the two
        // records apart. Beta's URL fills both places marked %2.
        return QStringLiteral("[Alpha]\nreg-server-url=%1\nreg-ver=2.1.0\n"
                              "[Beta]\nreg-server-url=%2\nping-url=%2\n")
            .arg(m_Double.baseUrl(), m_Other.baseUrl());
    }

    // Counts since prepare() last cleared the journal, in practice since the start of the current
    // test or data row.
    int listRequests(CRegServerDouble &server)
    {
        int count = 0;
        for (const QVariant &entry : server.journal()) {
            if (entry.toMap().value(QStringLiteral("command")).toString() == QLatin1String("getRegServerList"))
                ++count;
        }
        return count;
    }

    // Alpha knows anna's device; Beta knows it as a device of Alpha.
    bool prepare(CRegServerDouble &server, bool own)
    {
        // The steps are chained, so the first failure ends the preparation and gives false. The
        // reset has to come first, since it would undo the rest, and the journal is cleared last
        // so that none of the setup shows up in it.
        return server.reset()
            && (own ? server.addUser({{"name", "anna"}, {"password", QLatin1String(kStoredListPassword)}})
                        && server.addDevice(7, QStringLiteral("anna"), m_DevicePublicKey, m_DevicePublicKey2)
                    : server.addDevice({{"id", 7}, {"home", "Alpha"}, {"authcode", QLatin1String(kStoredListAuthCode)},
                          {"publickey", m_DevicePublicKey}, {"publickey2", m_DevicePublicKey2}}))
            && server.setSettings({{"regserverlist", serverListText()}}) && server.clearJournal();
    }

    // A fresh registration row of anna on Alpha: no list received yet.
    unsigned int newRegistration()
    {
        // Returns the ID of the stored row, or 0 if the password hash could not be set; callers
        // check for 0 before going on.
        CRegServer *rs = regServer();
        rs->setRegServerName(QStringLiteral("Alpha"));
        rs->setRegUserName(QStringLiteral("anna"));
        rs->setRegServerDeviceID(7);
        rs->setAuthenticationCode(QLatin1String(kStoredListAuthCode));
        if (!rs->setLocalUserPasswordMD5(rs->getMD6Hash(QLatin1String(kStoredListPassword), nullptr), nullptr))
            return 0;
        // The singleton may still hold the list of an earlier test. It is emptied before the row
        // is stored, because unlistedServerFetchedOnce() needs Beta to be unknown at the start.
        rs->setListedRegServerForTesting(QString());
        return LoginTestUtil::storeCurrentRegistration();
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        m_Home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!m_Home.isEmpty());
        QVERIFY(QDir().mkpath(m_Root.filePath(QStringLiteral("program"))));
        // A skip inside initTestCase() covers the whole class, so without this key file none of
        // the tests run.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // Both doubles have to be up before the DISTRIBUTOR text is built below, as it takes their
        // URLs and public keys.
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        QVERIFY2(m_Other.start(QStringLiteral("Beta")), qPrintable(m_Other.lastError()));
        // The key ID joins the device number and the home server. It has to fit device 7 on Alpha,
        // which prepare() and newRegistration() use as well.
        QVERIFY(storedListMakeKey(QStringLiteral("7::Alpha"), m_DevicePublicKey, m_DevicePublicKey2));

        // The DISTRIBUTOR file names Alpha at the double and pins both
        // doubles' server keys.
        const auto pin = [](CRegServerDouble &server, const char *keyID) {
            // A pin is "keyID=hash", where the hash is the SHA-256, in hex, of both public key
            // texts joined without a separator. Changing their order changes the pin. The two pins
            // are then joined by a comma.
            return QStringLiteral("%1=%2").arg(QLatin1String(keyID),
                QString::fromLatin1(QCryptographicHash::hash(
                    (server.publicKey() + server.publicKey2()).toUtf8(), QCryptographicHash::Sha256)
                                        .toHex()));
        };
        const QByteArray ini = "code=acme\nreg-server-name=Alpha\nreg-server-url=" + m_Double.baseUrl().toUtf8()
            + "\nserver-key-pins=" + pin(m_Double, "regserver::Alpha").toUtf8() + ","
            + pin(m_Other, "regserver::Beta").toUtf8() + "\n";
        QVERIFY(installDistributorWithDevKey(ini, m_Root.path()));
        // Confirms that both pins were read from the installed file, so a mistake in the text
        // above shows up here and not in a later fetch.
        QCOMPARE(CKernel::sSettings()->getDistributorData().serverKeyPins.size(), 2);
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    }

    void init()
    {
        // Runs before each data row too. That matters for fetchFromServers(), which gives Beta a
        // different list that must not reach the next row.
        QVERIFY(prepare(m_Double, true));
        QVERIFY(prepare(m_Other, false));
    }

    void cleanupTestCase()
    {
        m_Double.stop();
        m_Other.stop();
        m_Db.reset();
        // The PIN state and the program directory belong to the process and not to this object, so
        // they are put back explicitly.
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // The sent-key marks: true and unsettable for an unlisted server, false
    // again for every listed server after a reload.
    void sentKeyMarks()
    {
        CRegistrationData data;
        QVERIFY(data.haveSentPublicKey(QStringLiteral("Gamma")));
        data.setSentPublicKey(QStringLiteral("Gamma"), false);
        QVERIFY(data.haveSentPublicKey(QStringLiteral("Gamma")));
        // Asking for an unknown name is no error: it yields a record with an empty name.
        QVERIFY(data.getRegServerByName(QStringLiteral("Gamma")).getRegServerName().isEmpty());

        QVERIFY(data.unpackRegServerList(serverListText().toUtf8(), QStringLiteral("Alpha"), QStringLiteral("test"),
            false, false));
        QVERIFY(!data.haveSentPublicKey(QStringLiteral("Beta")));
        data.setSentPublicKey(QStringLiteral("Beta"), true);
        QVERIFY(data.haveSentPublicKey(QStringLiteral("Beta")));
        // Plain text is loaded with false for the last two arguments, the output of
        // packRegServerList() with true for both. Beta was marked just before, so this shows that
        // the mark does not survive packing and reloading.
        QVERIFY(data.unpackRegServerList(data.packRegServerList(), QStringLiteral("Alpha"), QStringLiteral("test"),
            true, true));
        QVERIFY(!data.haveSentPublicKey(QStringLiteral("Beta")));
        QVERIFY(!data.haveSentPublicKey(QStringLiteral("Alpha")));
    }

    // An empty text passes the corruption test: the list then holds the
    // distributor's server only.
    void emptyTextLoads()
    {
        CRegistrationData data;
        QVERIFY(data.unpackRegServerList(QByteArray(), QString(), QStringLiteral("test"), false, false));
        // Alpha's URL can only come from the DISTRIBUTOR file here, since the text is empty.
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Alpha")), m_Double.baseUrl());
        QVERIFY(data.getRegServerUrlList(QStringLiteral("Beta")).isNull());
    }

    // A text without "reg-server-url" is refused, logged with its source,
    // and the list stays.
    void corruptedTextRefused()
    {
        CRegistrationData data;
        QVERIFY(data.unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        CLogCapture capture;
        // The log line must show the third argument as the source and the second as the required
        // server. The refused text itself is logged too.
        QVERIFY(!data.unpackRegServerList(
            "[Beta]\nping-url=https://x.example/\n", QStringLiteral("Alpha"), QStringLiteral("from-the-test"), false,
            false));
        QVERIFY(capture.contains(QStringLiteral("Corrupted Reg Server List, from: from-the-test Require Reg Server: "
                                                "Alpha false")));
        QVERIFY(capture.contains(QStringLiteral("ping-url=https://x.example/")));
        // The refused text had a Beta section of its own; the earlier Beta URL shows that nothing
        // of it was merged in.
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Beta")), m_Other.baseUrl());

        // Bytes that do not decrypt are refused too.
        capture.clear();
        QVERIFY(!data.unpackRegServerList("not a packed list", QStringLiteral("Alpha"), QStringLiteral("- List From DB -"),
            true, true));
        QVERIFY(capture.contains(QStringLiteral("Failed to decrypt Reg Server List from database")));
        QCOMPARE(data.getRegServerUrlList(QStringLiteral("Beta")), m_Other.baseUrl());
    }

    // The packed list is encrypted and reads back equal.
    void packedListRoundTrip()
    {
        CRegistrationData data;
        QVERIFY(data.unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        const QByteArray packed = data.packRegServerList();
        QVERIFY(!packed.isEmpty());
        // The key name occurs in each section of the plain text, so its absence here shows that
        // the list is not stored readable.
        QVERIFY(!packed.contains("reg-server-url"));
        const QString plain = storedListPlain(packed);
        QVERIFY(plain.contains(QStringLiteral("[Beta]")));
        QVERIFY(plain.contains(QStringLiteral("reg-ver=2.1.0")));

        CRegistrationData other;
        QVERIFY(other.unpackRegServerList(packed, QStringLiteral("Alpha"), QStringLiteral("- List From DB -"), true, true));
        for (const QString &name : {QStringLiteral("Alpha"), QStringLiteral("Beta")})
            QCOMPARE(other.getRegServerUrlList(name), data.getRegServerUrlList(name));
        QCOMPARE(other.getRegServerVersionByName(QStringLiteral("Alpha")), CVersionNumber(2, 1, 0));
        // An unlisted server reports 0.0.0, the same value as a record without a known version.
        QCOMPARE(other.getRegServerVersionByName(QStringLiteral("Gamma")), CVersionNumber(0, 0, 0));
        QCOMPARE(other.getRegServerByName(QStringLiteral("Beta")).getUrls(CRegServerData::UL_Ping),
            QStringList({m_Other.baseUrl()}));
    }

    // An unlisted server: one list fetch per registration and run; the
    // second check answers false without asking.
    void unlistedServerFetchedOnce()
    {
        const unsigned int id = newRegistration();
        QVERIFY(id != 0);
        CRegServer *rs = regServer();
        QVERIFY(rs->getRegServerUrlList(QStringLiteral("Beta")).isNull());
        // Starts as true so that the check below proves it gets cleared. A false answer with a
        // cleared flag means that the list was fetched and Gamma is not in it, which differs from
        // a fetch that failed.
        bool failed = true;
        QVERIFY(!rs->isRegServerAccessAuthorized(QStringLiteral("Gamma"), &failed));
        QVERIFY(!failed);
        QCOMPARE(listRequests(m_Double), 1);
        // The received list is listed now and stored in the row.
        QCOMPARE(rs->getRegServerUrlList(QStringLiteral("Beta")), m_Other.baseUrl());
        QVERIFY(storedListPlain(storedListColumn(id)).contains(QStringLiteral("[Beta]")));

        QVERIFY(!rs->isRegServerAccessAuthorized(QStringLiteral("Gamma"), &failed));
        QVERIFY(!failed);
        // Beta is answered from the list already received, so the count of requests stays at 1.
        QVERIFY(rs->isRegServerAccessAuthorized(QStringLiteral("Beta"), &failed));
        QCOMPARE(listRequests(m_Double), 1);
    }

    // A failed fetch sets the flag and leaves the next check free to ask.
    void failedFetchAsksAgain()
    {
        QVERIFY(newRegistration() != 0);
        CRegServer *rs = regServer();
        // The fault hits only the next request: the first check fails with the flag set, the
        // second one fetches the list and finds Beta. The journal counts both requests, hence 2.
        QVERIFY(m_Double.failNext(QStringLiteral("getRegServerList"), -30000) >= 0);
        bool failed = false;
        QVERIFY(!rs->isRegServerAccessAuthorized(QStringLiteral("Beta"), &failed));
        QVERIFY(failed);
        QVERIFY(rs->isRegServerAccessAuthorized(QStringLiteral("Beta"), &failed));
        QVERIFY(!failed);
        QCOMPARE(listRequests(m_Double), 2);
    }

    // The fetch itself: the list element of the reply; a server without a
    // URL, an empty reply and one that is no XML fail and hand back nothing.
    void fetchFromServers_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::newRow("own server") << "Alpha" << QString() << 0;
        QTest::newRow("second server") << "Beta" << QString() << 0;
        // Gamma is not in the list, so getRegServerByName() gives an empty record and the fetch
        // ends before any request is sent; the last check of the test relies on that.
        QTest::newRow("no URL") << "Gamma" << QString() << -1009;
        QTest::newRow("empty reply") << "Alpha" << "empty" << -2000;
        QTest::newRow("not XML") << "Alpha" << "notxml" << -1006;
    }

    void fetchFromServers()
    {
        QFETCH(QString, server);
        QFETCH(QString, fault);
        QFETCH(int, code);
        QVERIFY(newRegistration() != 0);
        CRegServer *rs = regServer();
        // Loads the list into memory first, so that Beta's record has a URL without a fetch that
        // would add to the request count.
        QVERIFY(rs->unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        // Beta gets a shorter list than Alpha, so the content of the reply shows which double
        // answered.
        const QString other = QStringLiteral("[Alpha]\nreg-server-url=%1\n").arg(m_Double.baseUrl());
        QVERIFY(m_Other.setSettings({{"regserverlist", other}}));
        if (!fault.isEmpty())
            QVERIFY(m_Double.addFault({{"command", "getRegServerList"}, {"action", fault}}) >= 0);
        CRegServerData record = rs->getRegServerByName(server);
        // A marker value: on failure the output must come back exactly like this, neither emptied
        // nor partly filled.
        QByteArray list("untouched");
        QCOMPARE(int(rs->getRegServerList(&record, list)), code);
        if (code != 0) {
            QCOMPARE(list, QByteArray("untouched"));
        } else {
            // The list as the server signed it: the text and the maker's signature.
            QCOMPARE(CSignature::verifyWithKMSystems(list), 1);
            // The reply holds the text and its signature together, so the text has to be split off
            // before it can be compared.
            QCOMPARE(QString::fromUtf8(CSignature::splitDataFromSignature(list).first),
                server == QLatin1String("Beta") ? other : serverListText());
            QCOMPARE(listRequests(server == QLatin1String("Beta") ? m_Other : m_Double), 1);
        }
        if (server == QLatin1String("Gamma"))
            QCOMPARE(listRequests(m_Double) + listRequests(m_Other), 0);
    }

    // Before registering the packed list becomes the pre-login list.
    void saveBeforeRegistering()
    {
        // Without a registration the ID is 0 and there is no row to update, so saveRegServerList()
        // has to keep the packed list as the pre-login list.
        LoginTestUtil::dropRegistration();
        CRegServer *rs = regServer();
        QCOMPARE(rs->getRegistrationID(), 0u);
        QVERIFY(rs->unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        QVERIFY(rs->saveRegServerList());
        QVERIFY(storedListPlain(rs->getPreLoginRegServerList()).contains(QStringLiteral("[Beta]")));
        // The next pre-login reset loads it again.
        rs->setListedRegServerForTesting(QString());
        rs->resetPreLoginRegData();
        QCOMPARE(rs->getRegServerUrlList(QStringLiteral("Beta")), m_Other.baseUrl());
    }

    // A version: an unlisted server changes and saves nothing, a listed one
    // is saved, a text that does not parse is reported.
    void versionChanges()
    {
        const unsigned int id = newRegistration();
        QVERIFY(id != 0);
        CRegServer *rs = regServer();
        QVERIFY(rs->unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        QVERIFY(rs->saveRegServerList());
        // The encrypted column as it stands now; the two calls that must not save are compared
        // with it byte for byte.
        const QByteArray stored = storedListColumn(id);

        rs->setRegServerVersion(QStringLiteral("Gamma"), QStringLiteral("3.0.0"));
        QCOMPARE(storedListColumn(id), stored);
        QCOMPARE(rs->getRegServerVersionByName(QStringLiteral("Gamma")), CVersionNumber(0, 0, 0));

        // The list text already gives Alpha version 2.1.0, so setting it again is no change and
        // the row stays as it is.
        rs->setRegServerVersion(QStringLiteral("Alpha"), QStringLiteral("2.1.0"));
        QCOMPARE(storedListColumn(id), stored);

        rs->setRegServerVersion(QStringLiteral("Beta"), QStringLiteral("3.2.1"));
        QCOMPARE(rs->getRegServerVersionByName(QStringLiteral("Beta")), CVersionNumber(3, 2, 1));
        QVERIFY(storedListPlain(storedListColumn(id)).contains(QStringLiteral("reg-ver=3.2.1")));

        // Capturing starts only here, so the single recorded condition belongs to the text that
        // does not parse. Beta must keep 3.2.1 and not fall back to 0.0.0.
        CLogCapture capture;
        rs->setRegServerVersion(QStringLiteral("Beta"), QStringLiteral("three"));
        QCOMPARE(capture.assertConditions(), QStringList({"ok"}));
        QCOMPARE(rs->getRegServerVersionByName(QStringLiteral("Beta")), CVersionNumber(3, 2, 1));
    }

    // The own server's URL: a bare host changes it and saves; a row update
    // that fails is logged and the list in memory keeps the change.
    void ownUrlAndFailingUpdate()
    {
        const unsigned int id = newRegistration();
        QVERIFY(id != 0);
        CRegServer *rs = regServer();
        QVERIFY(rs->unpackRegServerList(serverListText().toUtf8(), QString(), QStringLiteral("test"), false, false));
        rs->setRegServerUrl(QStringLiteral("127.0.0.3"));
        // The expected URL is the double's own with just the host exchanged, so the rest of it has
        // to survive when a bare host is given.
        QCOMPARE(rs->getRegServerUrlList(QStringLiteral("Alpha")),
            QString(m_Double.baseUrl()).replace(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.3")));
        QVERIFY(storedListPlain(storedListColumn(id)).contains(QStringLiteral("127.0.0.3")));

        // The trigger aborts updates of this one column, which makes saving fail while the row can
        // still be read.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER storedListBlock BEFORE UPDATE OF RegServerList ON "
                                                 "tbl_registration BEGIN SELECT RAISE(ABORT, 'blocked'); END"))
                    .execute());
        // Taken after the first change, so it holds the URL with 127.0.0.3. The row must still
        // equal it at the end, although the list in memory has moved on to 127.0.0.4.
        const QByteArray stored = storedListColumn(id);
        CLogCapture capture;
        rs->setRegServerUrl(QStringLiteral("127.0.0.4"));
        QVERIFY(capture.contains(QStringLiteral("Unabled to save reg server list to the database")));
        QVERIFY(!rs->saveRegServerList());
        QVERIFY(rs->getRegServerUrlList(QStringLiteral("Alpha")).contains(QStringLiteral("127.0.0.4")));
        QCOMPARE(storedListColumn(id), stored);
        // The database is shared by the whole class, so the trigger has to go before another test
        // stores a list.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER storedListBlock")).execute());
    }
};

KM_TEST_MAIN(TestStoredServerList)
#include "tst_storedserverlist.moc"
