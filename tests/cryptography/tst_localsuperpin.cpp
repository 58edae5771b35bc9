/*
 * Tests how CSuperPIN protects a local installation, using a fresh database for each test.
 * Typically a test saves a package under a password or PIN, simulates a restart that drops the
 * keys, and checks which status and local key come back on unlocking. Others switch local
 * encryption on and off, some with SQL triggers that make a write fail, and look at which key
 * material is kept. CSuperPIN is one instance for the whole process, so init() and cleanup() both
 * reset it; the last test checks that new zip archives follow its status.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/DBHVPGCacheEntry.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/Zipper.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

const QString kLocalPinPassword = QStringLiteral("correct horse battery");

// Serves as the continue callback of the crypters; returning true lets them run to the end.
bool localPinGoOn()
{
    return true;
}

CSuperPIN *superPin()
{
    return CSuperPIN::instance();
}

// The package as stored in the registration row, decrypted as the
// registration-data loader does it.
QByteArray storedPackage(unsigned int registrationID)
{
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT SuperPinData FROM tbl_registration WHERE ID = ?"));
    query.bindValue(0, registrationID);
    // The marker texts keep failures apart from an empty column, which several tests expect as the
    // sign that no package is stored.
    if (!query.execute() || !query.next())
        return QByteArray("<no row>");
    const QByteArray stored = query.value(0).toByteArray();
    // No package means an empty column, so there is nothing to decrypt.
    if (stored.isEmpty())
        return QByteArray();
    CStaticPasswordCrypter crypter(CStaticPasswordCrypter::superPinDataPassword());
    QByteArray plain;
    if (!crypter.decrypt(&localPinGoOn, stored, plain))
        return QByteArray("<undecryptable>");
    return plain;
}

// Encrypts through CLocalCrypter, whose output depends on the singleton's state at the time of the
// call: with local encryption on it is a local blob, after switching off it is not. Tests create a
// field first and read it back after changing that state.
QByteArray localField(const QByteArray &plain)
{
    CLocalCrypter crypter;
    QByteArray encrypted;
    crypter.encrypt(&localPinGoOn, plain, encrypted);
    return encrypted;
}

QByteArray localFieldPlain(const QByteArray &encrypted)
{
    CLocalCrypter crypter;
    QByteArray plain;
    if (!crypter.decrypt(&localPinGoOn, encrypted, plain))
        return QByteArray("<undecryptable>");
    return plain;
}

// Recognises data under the local key by its first two bytes, 2 and 1. Blobs made by
// CKeyAES::encrypt with an explicit key start with 2 and 0 instead. The size check comes first so
// that both at() calls stay in range.
bool localSuperPinIsLocalBlob(const QByteArray &data)
{
    return data.size() > 2 && data.at(0) == 2 && data.at(1) == 1;
}

// Clears the two switches that make re-encryption steps fail, so that a full switch of local
// encryption can succeed. Called before and after each test, because the switches are static.
void allStepsSucceed()
{
    CRegServer::setReencryptInvitationsFailsForTesting(false);
    CBackup::setRecryptBackupFilesFailsForTesting(false);
}

} // namespace

class TestLocalSuperPin : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    // Replaced in init(), so rows and triggers made by one test are gone in the next.
    QScopedPointer<CDBFixture> m_Db;
    // The registration row that storedPackage() and restart() read; 0 until init() has stored one.
    unsigned int m_Registration = 0;

    // A simulated restart: every key gone, the stored package loaded.
    void restart()
    {
        // The order matters: the reset drops everything, then the super PIN is installed, and the
        // package is loaded last. It must be the same super PIN as in init(), because the local
        // key is derived from it and the package's hash salt. For an encrypted package the status
        // is locked after this, until a password or PIN is given.
        superPin()->resetForTesting();
        superPin()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        superPin()->superPinDataLoaded(storedPackage(m_Registration));
    }

    // Generates a key pair and returns the ID of the newest row for that device, or 0 on failure.
    // Whether the row is stored as a local blob depends on the status at this moment, so tests
    // choose when to call it.
    unsigned int addKeyRow(const QString &device)
    {
        HVPG hvpg;
        if (!hvpg.generateAKey(&localPinGoOn, CSAsymKey::KT_DH, 256, device, "pass"))
            return 0;
        return CDBHVPGCacheEntry::getMaxEntryByDevice(device).getID();
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        // The home and program directories both lie below m_Root, so the settings work inside a
        // directory that is removed at the end.
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        CTask::setApplicationState(CTask::AppStateRunning);
        // Set before any test generates a key.
        HVPG::applicationPass = HVPG::applicationPassPhrase();
    }

    void init()
    {
        allStepsSucceed();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        // Must follow the new database, because the packages are written to this row.
        m_Registration = LoginTestUtil::storeCurrentRegistration(QStringLiteral("pin-user"));
        QVERIFY(m_Registration != 0);
        superPin()->resetForTesting();
        // No package is loaded here, only the super PIN; each test decides how the installation is
        // protected.
        superPin()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        // Starts each test with an empty PIN setting, which saving without a PIN is expected to
        // leave empty.
        CKernel::sSettings()->setSetting(CSetting::SCREEN_LOCK_PIN, QString());
    }

    void cleanup()
    {
        allStepsSucceed();
        // The singleton is reset while the database still exists.
        superPin()->resetForTesting();
        m_Db.reset();
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // --- Packages ----------------------------------------------------------

    void saveWithoutPinAndEncryption()
    {
        // Starts as R_Failed, so the later check for R_None shows that the call really sets the
        // reason.
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        // The second key is the PIN, null for none, and the first flag asks for local encryption.
        // With neither of them there is nothing to protect, so no package is written.
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword),
            CKeyAES(), false, false, nullptr, reason));
        QCOMPARE(reason, CSuperPIN::R_None);
        QCOMPARE(storedPackage(m_Registration), QByteArray());
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::SCREEN_LOCK_PIN), QString());
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);

        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword),
            CKeyAES::fromString("1234"), false, false, nullptr, reason));
        // The setting holds the number of digits, 4 for "1234", and not the PIN itself.
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::SCREEN_LOCK_PIN), QStringLiteral("4"));
        QVERIFY(storedPackage(m_Registration).contains("enc-p-phrase"));
    }

    void pinOnlyPackage()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword),
            CKeyAES::fromString("2468"), false, false, nullptr, reason));
        const QByteArray package = storedPackage(m_Registration);
        // Without encryption there is no local key, so the package has no hash salt to derive one
        // from.
        QVERIFY(!package.contains("s-pin-hash-salt"));

        restart();
        // A wrong PIN gives no status at all, not even that the installation is unencrypted.
        QCOMPARE(superPin()->loadLocalSuperPinData(CKeyAES(), QStringLiteral("1111"), nullptr, reason),
                 CSuperPIN::ES_Undetermined);
        QCOMPARE(reason, CSuperPIN::R_WrongPin);

        // Restarted again, so the right PIN is tried from a fresh state and not after the failed
        // attempt.
        restart();
        QVERIFY(superPin()->unlockInstallationWithPin(QStringLiteral("2468"), reason));
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
        // The PIN gave back the password: unlocking with it works at once.
        CRegResult::Code code = CRegResult::Code(0);
        // Passes only if the password recovered through the PIN equals the one saved at the start.
        QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                 CSuperPIN::ES_NotEncrypted);
    }

    void encryptedPackageAndOutdatedPassword()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString("old password"), CKeyAES(),
            true, false, nullptr, reason));
        // Remembered for comparison: data already stored stays readable only as long as this key
        // does not change.
        const CKeyAES key = superPin()->getHashedSuperPin();
        const QByteArray field = localField("secret field");
        QVERIFY(localSuperPinIsLocalBlob(field));
        const QByteArray oldPackage = storedPackage(m_Registration);

        // The password changed: the package is rewritten under the new one
        // with the same hash salt, so the local key stays.
        QVERIFY(superPin()->rewriteLocalPinPackage(QStringLiteral("new password"), QString(), reason));
        // Both checks are needed: the package must differ, since it is under the new password,
        // while the key inside stays the same.
        QVERIFY(storedPackage(m_Registration) != oldPackage);
        QVERIFY(superPin()->getHashedSuperPin().equals(key));

        restart();
        // Loading the package is enough to know that the installation is encrypted; the key itself
        // needs the password.
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedLocked);
        // The old password must fail without changing the status, so the next attempt can still
        // succeed.
        QCOMPARE(superPin()->unlockLocalInstallation(QStringLiteral("old password"), reason, code),
                 CSuperPIN::ES_EncryptedLocked);
        QCOMPARE(reason, CSuperPIN::R_WrongPassword);
        QCOMPARE(superPin()->unlockLocalInstallation(QStringLiteral("new password"), reason, code),
                 CSuperPIN::ES_EncryptedUnlocked);
        QVERIFY(superPin()->getHashedSuperPin().equals(key));
        // The field was encrypted before the password change and is read after it, with no
        // re-encryption in between.
        QCOMPARE(localFieldPlain(field), QByteArray("secret field"));

        // Nothing changed: nothing is written.
        const QByteArray current = storedPackage(m_Registration);
        QVERIFY(superPin()->rewriteLocalPinPackage(QStringLiteral("new password"), QString(), reason));
        QCOMPARE(storedPackage(m_Registration), current);
    }

    void packageLoadedAgain()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword), CKeyAES(),
            true, false, nullptr, reason));
        const QByteArray package = storedPackage(m_Registration);
        QCOMPARE(superPin()->getSuperPinData(), package);
        // Loading exactly the same bytes again must not lock an installation that is already open.
        superPin()->superPinDataLoaded(package);
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        QByteArray other = package;
        // The added space leaves the JSON readable but makes the bytes differ, so the package
        // counts as a new one and has to be unlocked again.
        other.replace("p-phrase-iter", "p-phrase-iter ");
        superPin()->superPinDataLoaded(other);
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedLocked);
        // While locked, no package data is handed out.
        QVERIFY(superPin()->getSuperPinData().isEmpty());

        CLogCapture log;
        // An unreadable package does not count as an encrypted one: the status becomes unencrypted
        // and the problem is logged.
        superPin()->superPinDataLoaded("{not json");
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
        QVERIFY(log.contains(QStringLiteral("Failed to JSON parse local super pin data, remove if corrupted!")));
    }

    void wrongPasswordWhileUnlockedIsRefused()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        // Saved with both a PIN and encryption, so either secret can open the installation.
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword),
            CKeyAES::fromString("9999"), true, false, nullptr, reason));
        QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                 CSuperPIN::ES_EncryptedUnlocked);
        // Uses the order of the status values: a wrong guess must return something below
        // ES_EncryptedUnlocked, even though the installation was open a moment ago.
        QVERIFY(superPin()->unlockLocalInstallation(QStringLiteral("guess"), reason, code)
                < CSuperPIN::ES_EncryptedUnlocked);
        QCOMPARE(reason, CSuperPIN::R_WrongPassword);
        QVERIFY(!superPin()->unlockInstallationWithPin(QStringLiteral("0000"), reason));
        QCOMPARE(reason, CSuperPIN::R_WrongPin);
        // The failed attempts must not damage the package: the right PIN still leads to the
        // unlocked state.
        QVERIFY(superPin()->unlockInstallationWithPin(QStringLiteral("9999"), reason));
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
    }

    void legacyPinHashAccepted()
    {
        // No package at all: the legacy hash in the setting decides.
        superPin()->superPinDataLoaded(QByteArray());
        // Here the setting holds a hash of the PIN, while a newly saved package puts the number of
        // digits there. The hash is only consulted because no package is loaded.
        CKernel::sSettings()->setSetting(CSetting::SCREEN_LOCK_PIN, superPin()->legacyPinHash("4321"));
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        QVERIFY(!superPin()->unlockInstallationWithPin(QStringLiteral("1234"), reason));
        QCOMPARE(reason, CSuperPIN::R_WrongPin);
        QVERIFY(superPin()->unlockInstallationWithPin(QStringLiteral("4321"), reason));
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
    }

    // --- The switch --------------------------------------------------------

    void switchEdgeCases()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        superPin()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        // Switching off what is already off succeeds at once and writes no package.
        QVERIFY(superPin()->encryptLocalInstallation(
            CKeyAES::fromString(kLocalPinPassword), QString(), false, reason, code));
        QCOMPARE(storedPackage(m_Registration), QByteArray());

        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword), CKeyAES(),
            true, false, nullptr, reason));
        const QByteArray package = storedPackage(m_Registration);
        CLogCapture log;
        // Switching on a second time is refused with R_Failed. The stored package must stay as it
        // was, because the existing data depends on its key.
        QVERIFY(!superPin()->encryptLocalInstallation(
            CKeyAES::fromString(kLocalPinPassword), QString(), true, reason, code));
        QCOMPARE(reason, CSuperPIN::R_Failed);
        QCOMPARE(storedPackage(m_Registration), package);
    }

    void switchOnAndOffTwice()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        // Three rows that the switch treats differently: the device key is put under the local
        // key, while the registration server key and the temporary key stay in PEM text.
        const unsigned int own = addKeyRow("dev-own");
        const unsigned int reg = addKeyRow("regserver::reg.example");
        const unsigned int temp = addKeyRow("$temporary-key$");
        QVERIFY(own && reg && temp);
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword), CKeyAES(),
            false, false, nullptr, reason));

        // The second round starts from what switching off left behind, so leftovers of the first
        // round that prevent encrypting again would show here.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(superPin()->encryptLocalInstallation(
                CKeyAES::fromString(kLocalPinPassword), QString(), true, reason, code));
            QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
            QVERIFY(localSuperPinIsLocalBlob(CDBHVPGCacheEntry::getEntryByID(own).getData()));
            QVERIFY(CDBHVPGCacheEntry::getEntryByID(reg).getData().startsWith("-----BEGIN"));
            QVERIFY(CDBHVPGCacheEntry::getEntryByID(temp).getData().startsWith("-----BEGIN"));
            // Made under this round's key and read after the restart below, which shows that the
            // password alone brings that key back.
            const QByteArray field = localField("field");
            QVERIFY(localSuperPinIsLocalBlob(field));

            restart();
            QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedLocked);
            QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                     CSuperPIN::ES_EncryptedUnlocked);
            QCOMPARE(localFieldPlain(field), QByteArray("field"));

            QVERIFY(superPin()->encryptLocalInstallation(
                CKeyAES::fromString(kLocalPinPassword), QString(), false, reason, code));
            QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
            // Switching off turns the device key back into PEM text, and new fields no longer get
            // the local blob header.
            QVERIFY(CDBHVPGCacheEntry::getEntryByID(own).getData().startsWith("-----BEGIN"));
            QVERIFY(!localSuperPinIsLocalBlob(localField("field")));
            // Every step succeeded: the old key material is gone.
            QVERIFY(!storedPackage(m_Registration).contains("retained-"));
            restart();
            QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                     CSuperPIN::ES_NotEncrypted);
        }
    }

    void failingRegistrationWriteKeepsOldKey()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword), CKeyAES(),
            true, false, nullptr, reason));
        const QByteArray package = storedPackage(m_Registration);
        const CKeyAES key = superPin()->getHashedSuperPin();
        // Encrypted under the present key, to show at the end that this key is still the valid
        // one.
        const QByteArray field = localField("kept");

        // The registration row refuses the rewrite of its login data.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER localpin_refuse BEFORE UPDATE OF LoginData ON "
                                                "tbl_registration BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        CLogCapture log;
        // The trigger fires only for updates that set LoginData, so a write of the package alone
        // would still go through. An unchanged package therefore shows that the switch was given
        // up as a whole and not half stored.
        QVERIFY(!superPin()->encryptLocalInstallation(
            CKeyAES::fromString(kLocalPinPassword), QString(), false, reason, code));
        // Unlike a failure in a later step, this one leaves the installation encrypted, with the
        // same key in use.
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        QCOMPARE(storedPackage(m_Registration), package);
        QVERIFY(superPin()->getHashedSuperPin().equals(key));
        QVERIFY(log.contains(QStringLiteral("Re-encryption of user login data failed")));

        // The memory state alone proves little; the stored package must also open after a restart
        // and give the key for the old field.
        restart();
        QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                 CSuperPIN::ES_EncryptedUnlocked);
        QCOMPARE(localFieldPlain(field), QByteArray("kept"));
    }

    void failingDatabaseStepStopsAndOldKeyKept()
    {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Code(0);
        QVERIFY(superPin()->saveLocalSuperPinData(CKeyAES::fromString(kLocalPinPassword), CKeyAES(),
            true, false, nullptr, reason));
        // Generated while encryption is on, so the row starts as a local blob and shows later
        // whether the key step has run.
        const unsigned int own = addKeyRow("dev-own");
        QVERIFY(own != 0);
        QVERIFY(localSuperPinIsLocalBlob(CDBHVPGCacheEntry::getEntryByID(own).getData()));
        const QByteArray field = localField("under the old key");
        // A Space row whose URL the database step reads but cannot store.
        const unsigned int space = m_Db->addSpace({{"RegistrationID", m_Registration}, {"URL", field}});
        QVERIFY(space != 0);
        // The number is the smallest 64-bit integer and has no positive counterpart, so abs()
        // raises an overflow error in SQLite and the UPDATE fails. Reading the row still works.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER localPinRefuseSpace BEFORE UPDATE ON tbl_space "
                                                 "BEGIN SELECT abs(-9223372036854775808); END"))
                    .execute());

        CLogCapture log;
        // The call reports failure, yet the status is already unencrypted: by the time this step
        // fails the new state has been stored, and only the re-encryption of the data is
        // incomplete.
        QVERIFY(!superPin()->encryptLocalInstallation(
            CKeyAES::fromString(kLocalPinPassword), QString(), false, reason, code));
        QCOMPARE(reason, CSuperPIN::R_Failed);
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
        QVERIFY(log.contains(QStringLiteral("Encryption of spaces failed, when encrypting local installation")));
        QVERIFY(log.contains(QStringLiteral("Failed to re-encrypt local data. Step: database")));
        // The later steps did not run: the key store is still under the old key.
        QVERIFY(localSuperPinIsLocalBlob(CDBHVPGCacheEntry::getEntryByID(own).getData()));
        QVERIFY(!log.contains(QStringLiteral("Step: keys")));
        // The old hash salt stays in the package because some data is still under the old key;
        // dropping it would make that data unreadable.
        QVERIFY(storedPackage(m_Registration).contains("retained-s-pin-hash-salt"));
        // Returns the names of the steps that failed. The trigger is still there, so a repeated
        // run stops at the same step.
        QCOMPARE(superPin()->reencryptEverything(false), QStringList {QStringLiteral("database")});

        // After a restart the row, still under the old key, opens.
        restart();
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_NotEncrypted);
        // The password also opens the retained key material, which the last check of this test
        // needs.
        QCOMPARE(superPin()->unlockLocalInstallation(kLocalPinPassword, reason, code),
                 CSuperPIN::ES_NotEncrypted);
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT URL FROM tbl_space WHERE ID = ?"));
        row.bindValue(0, space);
        QVERIFY(row.execute() && row.next());
        // The failed update left the row exactly as it was, still encrypted.
        QCOMPARE(row.value(0).toByteArray(), field);
        // Reading must fall back on the retained key here, because the current status alone calls
        // for no local key.
        QCOMPARE(localFieldPlain(field), QByteArray("under the old key"));
    }

    // --- Zip archives ------------------------------------------------------

    void newZipFileFollowsStatus()
    {
        const QString folder = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName()
            + QStringLiteral("/zip");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/src")));
        QVERIFY(fsWriteFile(folder + QStringLiteral("/src/a.txt"), QByteArray(5000, 'a')));
        CZipper zipper(&localPinGoOn);

        // While locked there is no local key to encrypt with, so the archive is written as an
        // ordinary zip file, which starts with "PK".
        superPin()->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
        QVERIFY(zipper.zip(CPath(folder + QStringLiteral("/src")),
            CPath(folder + QStringLiteral("/locked.zip")), false, QString(), CPath()));
        QVERIFY(fsReadFile(folder + QStringLiteral("/locked.zip")).startsWith("PK"));

        // Installing a local key changes what the same zipper object writes next, so the status is
        // looked up for each archive and not when the object is created.
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(32, 'h')));
        QVERIFY(zipper.zip(CPath(folder + QStringLiteral("/src")),
            CPath(folder + QStringLiteral("/open.zip")), false, QString(), CPath()));
        // The encrypted container has its own four-byte start in place of the zip signature.
        QVERIFY(fsReadFile(folder + QStringLiteral("/open.zip")).startsWith("KM\x01\x02"));
        const QString out = folder + QStringLiteral("/out");
        QVERIFY(QDir().mkpath(out));
        // The caller does not say that the archive is encrypted; unzip() takes the same arguments
        // as for a plain one.
        QVERIFY(zipper.unzip(CPath(folder + QStringLiteral("/open.zip")), CPath(out)));
        // The entry keeps the name of the zipped folder, so the file comes out below "src" and not
        // directly in the target.
        QCOMPARE(fsReadFile(out + QStringLiteral("/src/a.txt")), QByteArray(5000, 'a'));
    }
};

KM_TEST_MAIN(TestLocalSuperPin)
#include "tst_localsuperpin.moc"
