/*
 * Checks the table of callbacks through which the crypto layer asks the engine for the registered
 * user name, the encrypted folders and the host for re-encryption. The tests look at the table as
 * the engine filled it, then with its entries cleared, and then with replacements that record how
 * they are called. The table is global, so each test that changes it holds a CryptoHooksTestSwap
 * to restore it. initTestCase moves the home and program folders into a temporary one before the
 * settings are initialised, and the super PIN singleton is reset before each test.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "cryptography/CryptoHooks.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/MD6Hash.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/SuperPinHost.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Puts the hooks the engine registered back when it leaves scope.
class CryptoHooksTestSwap
{
public:
    CryptoHooksTestSwap()
        : m_Saved(CCryptoHooks::get())
    {
    }
    ~CryptoHooksTestSwap() { CCryptoHooks::get() = m_Saved; }

private:
    const CCryptoHooks m_Saved;
};

// A host that writes down the steps asked of it and fails the one named.
class CryptoHooksTestHost : public ISuperPinHost
{
public:
    QStringList calls;
    QString failing;

    // The members up to the re-encryption steps, and the exchange calls after them, only satisfy
    // the interface. Those that record a call would show up as an extra entry in the compared
    // list.
    CTransactional *loginData() override { return nullptr; }
    quint32 registrationID() override { return 0; }
    QString regServerName() override { return QString(); }
    bool unpackSecureData() override { return step(QStringLiteral("unpack")); }
    void setSecretChanged(bool) override { calls << QStringLiteral("secret changed"); }
    bool saveRegistrationData(bool) override { return step(QStringLiteral("save")); }
    void scheduleRegRepoAsap() override { calls << QStringLiteral("key repository"); }

    bool reencryptDatabase() override { return step(QStringLiteral("database")); }
    bool resaveLoginData() override { return step(QStringLiteral("login data")); }
    bool reencryptVersionCache(bool encrypt) override
    {
        return step(QStringLiteral("version cache"), encrypt);
    }
    bool reencryptOfflineCache(bool encrypt) override
    {
        return step(QStringLiteral("offline cache"), encrypt);
    }
    bool reencryptInvitations() override { return step(QStringLiteral("invitations")); }
    bool reencryptProfilePictures(bool encrypt) override
    {
        return step(QStringLiteral("profile pictures"), encrypt);
    }
    bool recryptBackupFiles() override { return step(QStringLiteral("backups")); }

    int superPinExchange(const QString &, QString &, unsigned long long &, QString &) override
    {
        return int(CRegResult::Failed);
    }
    int superPinExchangeWithCredential(
        const QString &, QString &, unsigned long long &, QString &) override
    {
        return int(CRegResult::Failed);
    }
    int queryCapability(
        const QString &, unsigned int, unsigned long long *, unsigned long long *) override
    {
        return int(CRegResult::Failed);
    }
    bool recoveryPageUrl(QString &) override { return false; }

private:
    // Adds the direction to the name, " +" for encrypting and " -" for the reverse, so the
    // recorded list also proves which flag was passed on.
    bool step(const QString &name, bool encrypt)
    {
        return step(name + (encrypt ? QStringLiteral(" +") : QStringLiteral(" -")));
    }
    bool step(const QString &name)
    {
        calls << name;
        // Compares by prefix, so "version cache" also fails the step recorded as "version cache
        // +". An empty string is a prefix of any name, so without the isEmpty() test the row in
        // which all succeed would fail at each step.
        return !name.startsWith(failing) || failing.isEmpty();
    }
};

} // namespace

class TestCryptoHooks : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of this object and removed together with it.
    QTemporaryDir m_Root;

    // Only builds the path and does not create the folder.
    QString folder(const QString &name) const { return m_Root.filePath(name); }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        const QString home = folder(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // Set before initSettings, so that a lookup of the home folder from there on ends in the
        // temporary one and not in that of the user running the test.
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(folder(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    // Qt Test calls this before each test function and each data row, so state left in the
    // singleton by one row cannot change the next.
    void init() { CSuperPIN::instance()->resetForTesting(); }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        // An empty path takes back the override, which would otherwise point into a folder about
        // to be removed.
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // The engine library fills the table when it loads: no start-up call.
    void engineAnswersAreRegisteredAtLoad()
    {
        CCryptoHooks &hooks = CCryptoHooks::get();
        QVERIFY(bool(hooks.registeredUserName));
        QVERIFY(bool(hooks.visitEncryptedAreaFolders));
        ISuperPinHost *host = hooks.host();
        QVERIFY(host);
        // Asking twice must give the same host, not a new one per call.
        QCOMPARE(hooks.host(), host);
        QVERIFY(host->loginData());
    }

    void keyHashIsTheRegistrationHash_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("superPin");
        QTest::newRow("password") << QStringLiteral("correct horse") << false;
        // The text form of a 32-byte key is what the hash functions have to recognise as a super
        // PIN, in contrast to the ordinary password above.
        QTest::newRow("super PIN text")
            << CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, '\x5a'))) << true;
    }

    void keyHashIsTheRegistrationHash()
    {
        QFETCH(QString, text);
        QFETCH(bool, superPin);
        // Both flags start as the opposite of the expected answer, so the comparisons at the end
        // pass only if each call really sets its flag.
        bool viaKey = !superPin;
        bool direct = !superPin;
        // The same text is hashed by two routes, through the key object and directly. They have to
        // agree on the hash and on whether the text is a super PIN.
        const QString hash = CKeyAES::fromString(text).toMD6Hash(&viaKey);
        QVERIFY(!hash.isEmpty());
        QCOMPARE(hash, CMD6Hash::hash(text, &direct));
        QCOMPARE(viaKey, superPin);
        QCOMPARE(direct, superPin);
    }

    // A program without the engine gets the answers of an engine gone at exit.
    void unsetHooksAnswerAsAGoneEngine()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        CSettings *settings = CKernel::sSettings();
        const QString offline = settings->getOfflineCacheFolder().absolutePathAndName() + QStringLiteral("/A/B");
        const QString out = settings->getLocalTransferOutFolder().absolutePathAndName() + QStringLiteral("/x");
        // Confirmed while the hooks are still in place, so the opposite answer further down can
        // only come from clearing them.
        QVERIFY(CEncryptedFile::isInEncryptedArea(offline));

        CryptoHooksTestSwap swap;
        CCryptoHooks::get().registeredUserName = nullptr;
        CCryptoHooks::get().visitEncryptedAreaFolders = nullptr;
        CCryptoHooks::get().superPinHost = nullptr;

        QCOMPARE(CLocalCrypter::registeredUserName(), QString());
        // Starts as true so that the check below proves toMD6Hash clears it even when it has no
        // hash to give.
        bool isSuperPin = true;
        QCOMPARE(CKeyAES::fromString("correct horse").toMD6Hash(&isSuperPin), QString());
        QVERIFY(!isSuperPin);
        // The settings' own folders stay in the area; the engine's are unknown.
        QVERIFY(CEncryptedFile::isInEncryptedArea(out));
        QVERIFY(!CEncryptedFile::isInEncryptedArea(offline));
        // Only the crypto layer's own step (the key store) is left to convert.
        QCOMPARE(CSuperPIN::instance()->reencryptEverything(true), QStringList());
    }

    // Folders are offered in order until one holds the path.
    void engineFoldersComeFromTheHook()
    {
        const QString first = folder(QStringLiteral("first"));
        const QString second = folder(QStringLiteral("second"));
        QStringList offered;
        // Declared after offered and the paths, and so destroyed before them: the table lets go of
        // the lambda while the variables it refers to still exist.
        CryptoHooksTestSwap swap;
        CCryptoHooks::get().visitEncryptedAreaFolders
            = [&](const std::function<bool(const CPath &)> &isBelow) {
                  for (const QString &path : {first, second}) {
                      offered << QFileInfo(path).fileName();
                      if (isBelow(CPath(path)))
                          return true;
                  }
                  return false;
              };

        QVERIFY(CEncryptedFile::isInEncryptedArea(second + QStringLiteral("/a/b")));
        QCOMPARE(offered, (QStringList {QStringLiteral("first"), QStringLiteral("second")}));
        offered.clear();
        // The folder itself counts as inside the area, and the match on the first folder keeps the
        // second from being offered.
        QVERIFY(CEncryptedFile::isInEncryptedArea(first));
        QCOMPARE(offered, QStringList {QStringLiteral("first")});
        offered.clear();
        // "secondX" begins with the same characters but is a different folder, so the comparison
        // must respect folder borders. Both folders are offered and both refuse.
        QVERIFY(!CEncryptedFile::isInEncryptedArea(second + QStringLiteral("X/a")));
        QCOMPARE(offered.size(), 2);
    }

    void reencryptionRunsTheHostsStepsInOrder_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QStringList>("calls");
        // The order is part of the expectation. The "+" entries come from
        // reencryptEverything(true); steps without a sign take no direction.
        const QStringList all {QStringLiteral("database"), QStringLiteral("login data"),
            QStringLiteral("version cache +"), QStringLiteral("offline cache +"),
            QStringLiteral("invitations"), QStringLiteral("profile pictures +"),
            QStringLiteral("backups")};
        QTest::newRow("all succeed") << QString() << QStringList() << all;
        // The database left under the older key stops the switch.
        QTest::newRow("database fails") << QStringLiteral("database")
                                        << QStringList {QStringLiteral("database")}
                                        << QStringList {QStringLiteral("database")};
        // A later failure is reported and the other steps still run.
        QTest::newRow("version cache fails") << QStringLiteral("version cache")
                                             << QStringList {QStringLiteral("version cache")} << all;
        QTest::newRow("backups fail") << QStringLiteral("backups")
                                      << QStringList {QStringLiteral("backups")} << all;
    }

    void reencryptionRunsTheHostsStepsInOrder()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, failed);
        QFETCH(QStringList, calls);
        CDBFixture db;
        QVERIFY(db.isValid());
        // The host must outlive the swap below, because the hook keeps a reference to it. Declared
        // first, it is destroyed after the table has been restored.
        CryptoHooksTestHost host;
        host.failing = failing;
        CryptoHooksTestSwap swap;
        CCryptoHooks::get().superPinHost = [&host]() -> ISuperPinHost * { return &host; };

        // Has to exist before the call, as it is searched afterwards for the messages logged
        // during it.
        CLogCapture log;
        QCOMPARE(CSuperPIN::instance()->reencryptEverything(true), failed);
        // Comparing the complete list catches steps that are missing, repeated or out of order,
        // and also calls to host members that have no place in a re-encryption.
        QCOMPARE(host.calls, calls);
        // When all steps succeed the list is empty and the log is not examined; otherwise each
        // failed step must be named in it.
        for (const QString &step : failed)
            QVERIFY(log.contains(QStringLiteral("Failed to re-encrypt local data. Step: ") + step));
    }
};

KM_TEST_MAIN(TestCryptoHooks)

#include "tst_cryptohooks.moc"
