#include <atomic>
#include <thread>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/DBHVPGCacheEntry.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SuperPIN.h"
#include "misc/ReadWriteLock.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

bool hvpgTestGoOn()
{
    return true;
}

const QByteArray kHvpgTestPass("test key pass phrase");

// A key block made here, as another device would send it.
QByteArray hvpgTestBlock(CSAsymKey::KeyType type, int size, const QString &keyCode,
                         const QString &device, const QByteArray &passPhrase = kHvpgTestPass)
{
    CSAsymKey key;
    if (!key.generate(type, size, keyCode, device))
        return QByteArray();
    return key.exportPrivateKey(&hvpgTestGoOn, HVPG::applicationPass, passPhrase);
}

// The number on the message's "Key-Code: " line.
unsigned int hvpgKeyCodeOf(const QByteArray &message)
{
    const QRegularExpression code(QStringLiteral("Key-Code: (\\d+)#"));
    const QRegularExpressionMatch match = code.match(QString::fromLatin1(message));
    return match.hasMatch() ? match.captured(1).toUInt() : 0;
}

QByteArray hvpgTestData(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131) ^ (i >> 7));
    return data;
}

QByteArray storedData(unsigned int id)
{
    return CDBHVPGCacheEntry::getEntryByID(id).getData();
}

bool isLocalBlob(const QByteArray &data)
{
    return data.size() > 2 && data.at(0) == 2 && data.at(1) == 1;
}

} // namespace

class TestHVPGKeyStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    QString m_Home;
    QScopedPointer<CDBFixture> m_Db;

    void unlock()
    {
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'q')), CKeyAES::fromByteArray(QByteArray(32, 'w')));
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        m_Home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_Home));
        qputenv("HOME", QFile::encodeName(m_Home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Home});
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        QCOMPARE(HVPG::applicationPass.size(), 26);
        QCOMPARE(HVPG::defaultKeyPassPhrase().size(), 20);
    }

    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // --- Records -----------------------------------------------------------

    void recordBasics()
    {
        CDBHVPGCacheEntry empty;
        QCOMPARE(empty.toString(), QStringLiteral("empty CDBHVPGCacheEntry"));
        QVERIFY(!empty.isValid(false));
        QVERIFY(empty.getHeader().isNull());
        QVERIFY(!empty.isPublicKey() && !empty.isPrivateKey());

        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "1#", "dev");
        CDBHVPGCacheEntry entry;
        entry.setVersion(1000);
        entry.setDevice(QStringLiteral("dev"));
        entry.setData(block);
        QVERIFY(entry.isValid(false));
        QVERIFY(entry.isPrivateKey());
        QVERIFY(!entry.isPublicKey());
        QVERIFY(entry.getHeader().startsWith("-----BEGIN HVPG PRIVATE KEY BLOCK-----"));
        QVERIFY(entry.commitDB(CDBHVPGCacheEntry::CommitAuto));
        QVERIFY(entry.isValid(true));
        QCOMPARE(entry.toString(), QStringLiteral("ID: %1 V: 1000 D: dev").arg(entry.getID()));

        CLogCapture log;
        CDBHVPGCacheEntry broken;
        broken.setDevice(QStringLiteral("dev"));
        QVERIFY(!broken.isValid(false));
        QVERIFY(log.contains(QStringLiteral("ID: 0 V: 0 D: dev")));
    }

    void lookups()
    {
        const unsigned int a = m_Db->insertRow("tbl_hvpgkey", {{"Device", "k"}, {"Version", 1000}, {"Data", QByteArray("a")}});
        const unsigned int b = m_Db->insertRow("tbl_hvpgkey", {{"Device", "k"}, {"Version", 1500}, {"Data", QByteArray("b")}});
        QVERIFY(a && b);
        QCOMPARE(CDBHVPGCacheEntry::getMaxEntryByDevice("k").getID(), a);
        const unsigned int c = m_Db->insertRow("tbl_hvpgkey", {{"Device", "k"}, {"Version", 2000}, {"Data", QByteArray("c")}});
        QCOMPARE(CDBHVPGCacheEntry::getMaxEntryByDevice("k").getID(), c);
        QCOMPARE(CDBHVPGCacheEntry::getEntryByDevice("k", 1500).getID(), b);
        QVERIFY(!CDBHVPGCacheEntry::getEntryByDevice("k", 0).isEmpty());
        // Two rows other than 1000: not one row, so none.
        QVERIFY(CDBHVPGCacheEntry::getEntryByDevice("k", 2).isEmpty());
        HVPG hvpg;
        QVERIFY(hvpg.keyExist("k", 2000));
        QVERIFY(!hvpg.keyExist("k", 2100));
        QVERIFY(hvpg.deleteKey("k"));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 0);
        QVERIFY(HVPG::keyNotFound(-29734) && HVPG::keyNotFound(-18123) && HVPG::keyNotFound(-18109));
        QVERIFY(!HVPG::keyNotFound(-29735));
    }

    // --- Generation and encryption -----------------------------------------

    void generateKeyUsesRsaForEverySize()
    {
        HVPG hvpg;
        QVERIFY2(hvpg.generateKey(&hvpgTestGoOn, "dev-A", kHvpgTestPass), hvpg.getError()->getMessage());
        const CDBHVPGCacheEntry dh = CDBHVPGCacheEntry::getEntryByDevice("dev-A", 1000);
        const CDBHVPGCacheEntry rsa = CDBHVPGCacheEntry::getMaxEntryByDevice("dev-A");
        QCOMPARE(rsa.getVersion(), 2000u);
        QCOMPARE(rsa.getID(), dh.getID() + 1);
        QVERIFY(rsa.getData().contains(QByteArray("Version: 2.0")));

        for (int size : {19999, 20000}) {
            const QByteArray data = hvpgTestData(size);
            const QByteArray message = hvpg.encrypt(&hvpgTestGoOn, data, "dev-A", kHvpgTestPass);
            QVERIFY2(!message.isEmpty(), hvpg.getError()->getMessage());
            QCOMPARE(hvpgKeyCodeOf(message), rsa.getID());
            QCOMPARE(hvpg.decrypt(&hvpgTestGoOn, message, "dev-A", kHvpgTestPass), data);
            QCOMPARE(hvpg.decrypt(&hvpgTestGoOn, message, kHvpgTestPass), data);
        }

        QByteArray public1000;
        QByteArray publicNewest;
        QVERIFY(hvpg.exportPublicKey(&hvpgTestGoOn, "dev-A", kHvpgTestPass, public1000, publicNewest));
        QVERIFY(public1000.startsWith("-----BEGIN HVPG PUBLIC KEY BLOCK-----"));
        QVERIFY(publicNewest.startsWith("-----BEGIN HVPG PUBLIC KEY BLOCK-----"));
        QVERIFY(public1000 != publicNewest);

        QByteArray private1000;
        QByteArray privateNewest;
        QVERIFY(hvpg.exportPrivateKey("dev-A", private1000, privateNewest));
        QCOMPARE(private1000, dh.getData());
        QCOMPARE(privateNewest, rsa.getData());

        // A second key of the same ID and version.
        QVERIFY(!hvpg.generateAKey(&hvpgTestGoOn, CSAsymKey::KT_DH, 256, "dev-A", kHvpgTestPass));
        QCOMPARE(hvpg.getError()->getCode(), -29735);
        QCOMPARE(QByteArray(hvpg.getError()->getMessage()),
                 QByteArray("Key 'dev-A', version 1000, already exists"));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 2);
    }

    void onlyDiffieHellmanRow()
    {
        HVPG hvpg;
        QVERIFY(hvpg.generateAKey(&hvpgTestGoOn, CSAsymKey::KT_DH, 256, "dev-B", kHvpgTestPass));
        const unsigned int id = CDBHVPGCacheEntry::getMaxEntryByDevice("dev-B").getID();
        for (int size : {100, 20000}) {
            const QByteArray data = hvpgTestData(size);
            const QByteArray message = hvpg.encrypt(&hvpgTestGoOn, data, "dev-B", kHvpgTestPass);
            QCOMPARE(hvpgKeyCodeOf(message), id);
            QCOMPARE(hvpg.decrypt(&hvpgTestGoOn, message, kHvpgTestPass), data);
        }
        QByteArray public1000;
        QByteArray publicNewest("untouched");
        QVERIFY(hvpg.exportPublicKey(&hvpgTestGoOn, "dev-B", kHvpgTestPass, public1000, publicNewest));
        QVERIFY(!public1000.isEmpty());
        QCOMPARE(publicNewest, QByteArray("untouched"));
    }

    void unknownKeys()
    {
        m_Db->insertRow("tbl_hvpgkey", {{"Device", "dev-1500"}, {"Version", 1500}, {"Data", QByteArray("x")}});
        HVPG hvpg;
        QVERIFY(hvpg.encrypt(&hvpgTestGoOn, "data", "dev-1500", kHvpgTestPass).isEmpty());
        QCOMPARE(hvpg.getError()->getCode(), -29734);
        QCOMPARE(QByteArray(hvpg.getError()->getMessage()), QByteArray("Key 'dev-1500' not found"));
        QByteArray a;
        QByteArray b;
        QVERIFY(!hvpg.exportPrivateKey("none", a, b));
        QCOMPARE(hvpg.getError()->getCode(), -29734);
    }

    void decryptByKeyCode_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("no key code") << QByteArray("-----BEGIN HVPG MESSAGE-----\r\n")
                                     << QByteArray("Private key code not found");
        QTest::newRow("only #") << QByteArray("Key-Code: #\r\n")
                                << QByteArray("Private key with code '' invalid");
        const QByteArray digits(150, '7');
        QTest::newRow("150 digits") << QByteArray("Key-Code: " + digits + "#\r\n")
                                    << QByteArray("Private key with code '" + digits.left(100) + "' invalid");
        QTest::newRow("no such row") << QByteArray("Key-Code: 999#\r\n")
                                     << QByteArray("Private key with code '999' not found");
    }

    void decryptByKeyCode()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, error);
        HVPG hvpg;
        QVERIFY(hvpg.decrypt(&hvpgTestGoOn, message, kHvpgTestPass).isEmpty());
        QCOMPARE(hvpg.getError()->getCode(), -29734);
        QCOMPARE(QByteArray(hvpg.getError()->getMessage()), error);
    }

    void decryptWithRow17()
    {
        // Row 17 holds a key whose code is 17, as a key file would give it.
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_RSA, 1024, "17#", "dev-17");
        QVERIFY(!block.isEmpty());
        QCOMPARE(m_Db->insertRow("tbl_hvpgkey", {{"ID", 17}, {"Device", "dev-17"}, {"Version", 2000}, {"Data", block}}), 17u);
        HVPG hvpg;
        const QByteArray data = hvpgTestData(500);
        const QByteArray message = hvpg.encrypt(&hvpgTestGoOn, data, "dev-17", kHvpgTestPass);
        QCOMPARE(hvpgKeyCodeOf(message), 17u);
        QCOMPARE(hvpg.decrypt(&hvpgTestGoOn, message, kHvpgTestPass), data);
    }

    // --- Imports -----------------------------------------------------------

    void importKeyChecksDevice()
    {
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "3#", "other");
        HVPG hvpg;
        QVERIFY(!hvpg.importKey(&hvpgTestGoOn, "dev-C", block));
        QCOMPARE(hvpg.getError()->getCode(), -29733);
        QCOMPARE(QByteArray(hvpg.getError()->getMessage()), QByteArray("Install error: 'dev-C' != 'other'"));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 0);

        QVERIFY(hvpg.importKey(&hvpgTestGoOn, "other", block));
        QVERIFY(!hvpg.importKey(&hvpgTestGoOn, "other", block));
        QCOMPARE(hvpg.getError()->getCode(), -29735);
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 1);
    }

    void importPrivateKeyTwice()
    {
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_RSA, 1024, "4#", "dev-D");
        HVPG hvpg;
        QCOMPARE(hvpg.importPrivateKey(&hvpgTestGoOn, block, kHvpgTestPass), QStringLiteral("dev-D"));
        QCOMPARE(hvpg.getError()->getCode(), 0);
        QCOMPARE(hvpg.importPrivateKey(&hvpgTestGoOn, block, kHvpgTestPass), QStringLiteral("dev-D"));
        QCOMPARE(hvpg.getError()->getCode(), -29735);
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 1);
        HVPG wrongPass;
        QVERIFY(wrongPass.importPrivateKey(&hvpgTestGoOn, block, "wrong").isEmpty());
        QVERIFY(wrongPass.getError()->getCode() != 0);
    }

    void concurrentImportsStoreOneRow()
    {
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "5#", "dev-T");
        std::atomic<int> succeeded {0};
        std::atomic<bool> go {false};
        const auto work = [&] {
            while (!go.load())
                std::this_thread::yield();
            HVPG hvpg;
            if (hvpg.importKey(&hvpgTestGoOn, "dev-T", block))
                ++succeeded;
        };
        bool first = false;
        bool second = false;
        std::thread a([&] { first = runOnThread(work, 60000); });
        std::thread b([&] { second = runOnThread(work, 60000); });
        go.store(true);
        a.join();
        b.join();
        QVERIFY(first && second);
        QCOMPARE(succeeded.load(), 1);
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 1);
    }

    void importReadsOutsideTheDatabaseLock_data()
    {
        QTest::addColumn<bool>("privateImport");
        QTest::newRow("member's public key") << false;
        QTest::newRow("own key block") << true;
    }

    // Reading a key (which makes a one-time key pair for a member's key) may
    // take long; meanwhile every other database user goes on.
    void importReadsOutsideTheDatabaseLock()
    {
        QFETCH(bool, privateImport);
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "6#", "dev-L");
        int calls = 0;
        int underLock = 0;
        const std::function<bool()> watch = [&] {
            ++calls;
            if (CDBConnection::databaseLock().getWriter() == QThread::currentThread())
                ++underLock;
            return true;
        };
        HVPG hvpg;
        if (privateImport)
            QCOMPARE(hvpg.importPrivateKey(watch, block, kHvpgTestPass), QStringLiteral("dev-L"));
        else
            QVERIFY(hvpg.importKey(watch, "dev-L", block));
        QVERIFY(calls > 0);
        QCOMPARE(underLock, 0);
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 1);
    }

    void oversizedGroupRefusedBeforeTheStore()
    {
        // A member's key whose version names 256 bits but whose prime has
        // 64 Ki bits: refused at once, nothing stored.
        CSAsymKey maker;
        QVERIFY(maker.generate(CSAsymKey::KT_DH, 256, "7#", "dev-H"));
        QByteArray prime(8192, '\x5a');
        prime[0] = '\xda';
        prime[prime.size() - 1] = '\x5b';
        const QByteArray text = "dh-prime-number=" + prime.toBase64()
            + "\r\ndh-generator=2\r\ndh-public-key=" + QByteArray("\x05").toBase64() + "\r\n";
        CSVarchar keyText;
        QVERIFY(keyText.setData(text.constData(), text.size()));
        CSVarchar armour
            = maker.packageKey(&hvpgTestGoOn, HVPG::applicationPass.constData(), keyText, true);
        keyText.setNull(true);
        const QByteArray block = armour.copyAsByteArray();
        armour.setNull(true);
        QVERIFY(!block.isEmpty());
        HVPG hvpg;
        QVERIFY(!hvpg.importKey(&hvpgTestGoOn, "dev-H", block));
        QCOMPARE(QByteArray(hvpg.getError()->getMessage()),
            QByteArray("DH prime does not match the key version"));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 0);
    }

    // --- Local encryption --------------------------------------------------

    void localEncryptionOfRows()
    {
        unlock();
        HVPG hvpg;
        for (const char *id : {"regserver::reg.example", "$temporary-key$", "dev-E"})
            QVERIFY(hvpg.generateAKey(&hvpgTestGoOn, CSAsymKey::KT_DH, 256, id, kHvpgTestPass));
        const unsigned int reg = CDBHVPGCacheEntry::getMaxEntryByDevice("regserver::reg.example").getID();
        const unsigned int temp = CDBHVPGCacheEntry::getMaxEntryByDevice("$temporary-key$").getID();
        const unsigned int own = CDBHVPGCacheEntry::getMaxEntryByDevice("dev-E").getID();
        QVERIFY(storedData(reg).startsWith("-----BEGIN HVPG"));
        QVERIFY(storedData(temp).startsWith("-----BEGIN HVPG"));
        QVERIFY(isLocalBlob(storedData(own)));
        QVERIFY(!CDBHVPGCacheEntry::getEntryByID(own).isPrivateKey());
        const QByteArray data = hvpgTestData(300);
        QCOMPARE(hvpg.decrypt(&hvpgTestGoOn, hvpg.encrypt(&hvpgTestGoOn, data, "dev-E", kHvpgTestPass),
                              kHvpgTestPass),
                 data);

        // A row under another local key cannot be read: it stays as it is.
        QByteArray foreign;
        QVERIFY(CSAESWrapper::encryptWithKey(&hvpgTestGoOn, 2, CSAES::CT_HashedSuperPin,
            "-----BEGIN HVPG PRIVATE KEY BLOCK-----", CKeyAES::fromByteArray(QByteArray(32, 'z')), &foreign));
        const unsigned int stranger = m_Db->insertRow("tbl_hvpgkey", {{"Device", "dev-X"}, {"Version", 2000}, {"Data", foreign}});

        // Switched off with the local key still loaded: every row plain.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        {
            CLogCapture log;
            CDBStatementRecorder recorder;
            QVERIFY(HVPG::reencryptHVPGKeys());
            QCOMPARE(recorder.statementsStartingWith("UPDATE").size(), 1);
        }
        QVERIFY(storedData(own).startsWith("-----BEGIN HVPG"));
        QCOMPARE(storedData(stranger), foreign);
        {
            CLogCapture log;
            CDBStatementRecorder recorder;
            QVERIFY(HVPG::reencryptHVPGKeys());
            QCOMPARE(recorder.statementsStartingWith("UPDATE").size(), 0);
        }

        // And on again.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        {
            CLogCapture log;
            QVERIFY(HVPG::reencryptHVPGKeys());
        }
        QVERIFY(isLocalBlob(storedData(own)));
        QVERIFY(storedData(reg).startsWith("-----BEGIN HVPG"));
        QCOMPARE(storedData(stranger), foreign);
    }

    void failingLocalEncryptionStoresNothing()
    {
        // Status "unlocked" without a local key: the encryption fails.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CLogCapture log;
        HVPG hvpg;
        QVERIFY(!hvpg.generateKey(&hvpgTestGoOn, "dev-F", kHvpgTestPass));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 0);
        QVERIFY(log.contains(QStringLiteral("Encryption failed when encrypting HVPG key")));
        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "6#", "dev-F");
        QVERIFY(!hvpg.importKey(&hvpgTestGoOn, "dev-F", block));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 0);
    }

    // --- Key file ----------------------------------------------------------

    void keyFile()
    {
        const QByteArray block5 = hvpgTestBlock(CSAsymKey::KT_DH, 256, "5#", "dev-5");
        const QByteArray block9 = hvpgTestBlock(CSAsymKey::KT_DH, 256, "9#", "dev-9");
        const QString path = m_Root.filePath(QStringLiteral("keys-%1").arg(QTest::currentDataTag()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("5;dev-5;ignored;" + block5.toBase64() + ";\n");
        file.write("0;dev-0;ignored;" + block9.toBase64() + ";\n"); // ID 0: skipped
        file.write("9;dev-9;ignored;" + block9.toBase64() + ";\n");
        file.close();
        QVERIFY(HVPG::loadKeyFile(path));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 2);
        QCOMPARE(storedData(5), block5);
        QCOMPARE(CDBHVPGCacheEntry::getEntryByID(9).getDevice(), QStringLiteral("dev-9"));

        // Row 5 exists: its line is skipped and the row stays.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("5;dev-other;x;" + block9.toBase64() + ";\n");
        file.close();
        QVERIFY(HVPG::loadKeyFile(path));
        QCOMPARE(CDBHVPGCacheEntry::getEntryByID(5).getDevice(), QStringLiteral("dev-5"));
        QVERIFY(!QFile::exists(path));

        // A line whose insert fails (key ID and version taken): nothing of
        // the file is kept and the file stays.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("11;dev-11;x;" + block5.toBase64() + ";\n");
        file.write("12;dev-9;x;" + block9.toBase64() + ";\n");
        file.close();
        QVERIFY(!HVPG::loadKeyFile(path));
        QVERIFY(QFile::exists(path));
        QVERIFY(CDBHVPGCacheEntry::getEntryByID(11).isEmpty());
        QCOMPARE(CDBFixture::count("tbl_hvpgkey"), 2);

        QVERIFY(HVPG::loadKeyFile(path + QStringLiteral(".missing")));
    }

    void bootImport()
    {
        HVPG::resetApplicationPassForTesting();
        const QByteArray pass = HVPG::applicationPassPhrase();
        const QString path = m_Home + QStringLiteral("/HVPG.Keys");
        // Without a file the pass phrase is set all the same.
        QVERIFY(!QFile::exists(path));
        QVERIFY(CRegServer::importHVPGKeyFromFile());
        QCOMPARE(HVPG::applicationPass, pass);

        const QByteArray block = hvpgTestBlock(CSAsymKey::KT_DH, 256, "21#", "dev-21");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("21;dev-21;x;" + block.toBase64() + ";\n");
        file.close();
        HVPG::resetApplicationPassForTesting();
        QVERIFY(CRegServer::importHVPGKeyFromFile());
        QCOMPARE(HVPG::applicationPass, pass);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(CDBHVPGCacheEntry::getEntryByID(21).getDevice(), QStringLiteral("dev-21"));

        // A failing import is logged and start-up goes on.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("22;dev-21;x;" + block.toBase64() + ";\n");
        file.close();
        CLogCapture log;
        QVERIFY(!CRegServer::importHVPGKeyFromFile());
        QVERIFY(log.contains(QStringLiteral("Unable to initialize HVPG")));
        QFile::remove(path);
    }
};

KM_TEST_MAIN(TestHVPGKeyStore)
#include "tst_hvpgkeystore.moc"
