/*
 * Exercises how registration data is packed, stored, migrated and reloaded: as an encrypted XML
 * document, as a framed file in the home folder, and as a row in tbl_registration. Local
 * CLoginData objects cover the document and file formats, while the shared CRegServer instance
 * covers loading, saving and selecting rows. Both depend on the shared CSuperPIN state, which
 * decides whether secrets lie open in the XML or inside a SecureData package. Because these
 * instances and the settings outlive a single test, init() must clear them and open a fresh
 * database before a test body runs, and tests that alter the settings put them back.
 */
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/TransactionGuard.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

// A block with every field set to its own value (the full name left null).
CLoginSharedData regStoreFullBlock()
{
    // Neighbouring fields of one type get different values, for example 11 and 12 for the two
    // modification counts, so a getter or XML element wired to the wrong field shows up in the
    // comparison.
    CLoginSharedData b;
    b.m_DefaultToLogin = false;
    b.m_AccountActive = true;
    b.m_PasswordWrong = true;
    // Left false on purpose for the pack test, which expects no LoginExpired element for false and
    // sets the flag later on a copy.
    b.m_LoginExpired = false;
    b.m_UserDisabled = true;
    b.m_DeviceWipedOut = true;
    b.m_UseAuthService = true;
    b.m_LoginReq = -7;
    b.m_Distributor = QStringLiteral("DIST");
    b.m_RegServerName = QStringLiteral("RegOne");
    // This is 2^64 - 1, the largest unsigned 64-bit value. A detour through a signed integer or a
    // double would change it. The public key ID below uses 2^64 - 2, so the two IDs cannot be
    // confused.
    b.m_RegServerUserID = 18446744073709551615ull;
    b.m_RegServerDeviceID = 42;
    b.m_RegUserName = QStringLiteral("anna");
    b.m_RegEmail = QStringLiteral("anna@example.org");
    // With a pending address set next to the confirmed one, getRegEmail() is expected to return
    // this one and to hand out m_RegEmail through its pointer argument.
    b.m_NewRegEmail = QStringLiteral("anna2@example.org");
    b.m_PreLoginSettings = QStringLiteral("#");
    b.m_LocalUserPasswordMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The key is 32 repeated bytes, with a different letter from the alternative secret, so
    // swapped keys fail the equals() checks.
    b.m_UserSharedSecret = CKeyAES::fromByteArray(QByteArray(32, 's'));
    b.m_AltUserSecret = CKeyAES::fromByteArray(QByteArray(32, 'a'));
    b.m_UserPublicKeyID = 18446744073709551614ull;
    b.m_UserKeyGlobalID = QStringLiteral("KEYGLOBAL");
    b.m_SecretChanged = true;
    b.m_AuthenticationCode = QStringLiteral("auth-code");
    b.m_ShadowKey = QStringLiteral("shadow");
    b.m_ClientSettings = QStringLiteral("log-level=3");
    b.m_DistributorsAllowed = QStringLiteral("DIST,OTHER");
    b.m_ExtCookie = QStringLiteral("cookie");
    b.m_RegSession = QStringLiteral("SESSION");
    b.m_PrivModCount = 11;
    b.m_ServerLanguage = QStringLiteral("de");
    b.m_PubModCount = 12;
    b.m_PubDataSecret = QStringLiteral("pub-secret");
    b.m_Initials = QStringLiteral("AB");
    b.m_ProfilePictureID = QStringLiteral("pic");
    b.m_Phone = QStringLiteral("123");
    b.m_Mobile = QStringLiteral("456");
    b.m_DataChanged = 5;
    b.m_ProfileEmail = QStringLiteral("profile@example.org");
    b.m_ProfileNotes = QStringLiteral("notes");
    return b;
}

// The packed document as XML text.
QByteArray regStorePlain(const QByteArray &packed)
{
    CStaticMasterCrypter crypter;
    QByteArray plain;
    // The marker lacks the XML header and elements, so a positive check such as
    // startsWith("<?xml") fails on it. Checks for absent text would pass on the marker, so pair
    // them with at least one positive check.
    if (!crypter.decrypt(&CTask::isApplicationRunning, packed, plain))
        return QByteArray("<undecryptable>");
    return plain;
}

// The registration-file framing: one data-stream byte array.
QByteArray regStoreFramed(const QByteArray &packed)
{
    // QDataStream writes a 32-bit big-endian length and then the bytes. "damaged" has 7 bytes and
    // becomes 11: 00 00 00 07 and the text. Such a file has a valid frame, so reading fails on the
    // content and not on the framing.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << packed;
    return bytes;
}

bool regStoreWrite(const QString &path, const QByteArray &bytes)
{
    // Truncating matters when a longer file already exists, since old bytes would otherwise remain
    // at the end. A short write or the error value -1 differs from the size and gives false. The
    // file closes when the function returns, so the code under test can open it at once.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray regStorePackedFor(const QString &userName)
{
    CLoginData login;
    login.setRegUserName(userName);
    login.setRegEmail(userName + QStringLiteral("@example.org"));
    return login.packLoginData();
}

} // namespace

// Qt Test runs the private slots in order of declaration, with init() and cleanup() around each
// test and each data row. A slot ending in _data supplies the rows for the slot of the same name
// and is not a test itself.
class TestRegistrationStore : public QObject
{
    Q_OBJECT

private:
    // Holds the home folder and the crash test's folder. QTemporaryDir deletes the whole tree when
    // the test object is destroyed.
    QTemporaryDir m_Root;
    // Set once in initTestCase() and then constant. The crash test points the home setting
    // elsewhere and uses this value to restore it.
    QString m_Home;
    // Replaced for each test, so row counts such as 0 or 1 can be checked absolutely, without
    // regard to what earlier tests inserted.
    QScopedPointer<CDBFixture> m_Db;

    // One instance serves the whole run, so loaded rows, counters and the wipe-out list can carry
    // over from an earlier test. Tests therefore compare counters with a value read beforehand.
    CRegServer *regServer() { return CRegServer::instance(); }
    CSuperPIN *superPin() { return CSuperPIN::instance(); }
    QString home(const QString &name) const { return QDir(m_Home).filePath(name); }

    // Compares just the fields that move into the SecureData package when a local key is in use. A
    // failing check returns from this helper alone: the test is recorded as failed, but the caller
    // carries on with its next statement.
    void compareSecrets(const CLoginData &got, const CLoginSharedData &want)
    {
        QCOMPARE(got.getLocalUserPasswordMD5(), want.m_LocalUserPasswordMD5);
        QVERIFY(got.getUserSharedSecret().equals(want.m_UserSharedSecret));
        QVERIFY(got.getAltUserSecret().equals(want.m_AltUserSecret));
        QCOMPARE(got.getUserPublicKeyID(), want.m_UserPublicKeyID);
        QCOMPARE(got.getUserKeyGlobalID(), want.m_UserKeyGlobalID);
        QCOMPARE(got.getAuthenticationCode(), want.m_AuthenticationCode);
        QCOMPARE(got.getShadowKey(), want.m_ShadowKey);
        QCOMPARE(got.getPubDataSecret(), want.m_PubDataSecret);
    }

private slots:
    // Runs once before the tests. The home folder must exist first, because init() and the file
    // tests build their paths from m_Home. The application state is set to running because the
    // crypter calls in this file pass CTask::isApplicationRunning as their callback.
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        m_Home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!m_Home.isEmpty());
        CTask::setApplicationState(CTask::AppStateRunning);
        CSAES::aes_sead_openssl(0);
    }

    // Undoes the program directory override, which is global to the process and would otherwise
    // still point into the temporary folder.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Brings the shared objects to a known start: no local key, an empty database, no loaded
    // registration and an empty record. Qt Test skips the test body if a check in here fails.
    void init()
    {
        superPin()->resetForTesting();
        superPin()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        LoginTestUtil::dropRegistration();
        // Dropping the registration is followed by an explicit empty record, so no user name or
        // e-mail set by an earlier test is left. saveWithoutUserNameFails() relies on this.
        regServer()->setRecordForTesting(CLoginSharedData());
        // Tests leave these files behind in the common home folder. A leftover main file would be
        // migrated by the next loadRegistrationData(), and a leftover copy could stand in for a
        // damaged file.
        for (const QString &name : {QStringLiteral("registration.kavrimond"),
                 QStringLiteral("registration.kavrimond-tmp"), QStringLiteral("reg-server-list.ini")})
            QFile::remove(home(name));
    }

    // Also runs after a failed or skipped test. The registration is dropped while the database is
    // still open, and the fixture goes last.
    void cleanup()
    {
        LoginTestUtil::dropRegistration();
        superPin()->resetForTesting();
        m_Db.reset();
    }

    // Round trip without a local key: the secrets are ordinary elements of the XML document, and
    // each field must come back from the packed bytes alone.
    void packUnpackNotEncrypted()
    {
        const CLoginSharedData block = regStoreFullBlock();
        CLoginData login;
        login.setRecordForTesting(block);
        const QByteArray packed = login.packLoginData();
        QVERIFY(!packed.isEmpty());
        const QByteArray plain = regStorePlain(packed);
        QVERIFY(plain.startsWith("<?xml"));
        // A false expiry is left out of the document and reads back as false. The second half of
        // the test covers the true case.
        QVERIFY(!plain.contains("LoginExpired"));
        QVERIFY(plain.contains("<MD5PassWd>"));
        QVERIFY(!plain.contains("SecureData"));
        // Checks the digits in the text itself. Reading back alone would not notice a wrong
        // notation that the reader happens to reverse.
        QVERIFY(plain.contains("<UserPublicKeyID>18446744073709551614</UserPublicKeyID>"));

        CLoginData back;
        CPhrase phrase;
        QVERIFY(back.unpackLoginData(packed, phrase));
        QCOMPARE(back.isDefaultToLogin(), false);
        QCOMPARE(back.isAccountActive(), true);
        QCOMPARE(back.isPasswordWrong(), true);
        QCOMPARE(back.isLoginExpired(), false);
        QCOMPARE(back.isUserDisabled(), true);
        QCOMPARE(back.isDeviceWipedOut(), true);
        QCOMPARE(back.isUseAuthService(), true);
        QCOMPARE(back.getLoginReq(), -7);
        QCOMPARE(back.getRegDistributor(), block.m_Distributor);
        QCOMPARE(back.getRegServerName(), block.m_RegServerName);
        QCOMPARE(back.getRegServerUserID(), block.m_RegServerUserID);
        QCOMPARE(back.getRegServerDeviceID(), block.m_RegServerDeviceID);
        QCOMPARE(back.getRegUserName(), block.m_RegUserName);
        QString confirmed;
        QCOMPARE(back.getRegEmail(&confirmed), block.m_NewRegEmail);
        QCOMPARE(confirmed, block.m_RegEmail);
        QCOMPARE(back.getPreLoginSettings(), block.m_PreLoginSettings);
        QCOMPARE(back.isSecretChanged(), true);
        QCOMPARE(back.getClientSettings(), block.m_ClientSettings);
        QCOMPARE(back.getDistributorsAllowed(), block.m_DistributorsAllowed);
        QCOMPARE(back.getExternalCookie(), block.m_ExtCookie);
        QCOMPARE(back.getRegistrationSession(), block.m_RegSession);
        QCOMPARE(back.getPrivModCount(), block.m_PrivModCount);
        QCOMPARE(back.getServerlanguge(), block.m_ServerLanguage);
        QCOMPARE(back.getPubModCount(), block.m_PubModCount);
        QCOMPARE(back.getInitials(), block.m_Initials);
        QCOMPARE(back.getProfilePicureID(), block.m_ProfilePictureID);
        QCOMPARE(back.getDataChanged(), block.m_DataChanged);
        // The block left the full name null, yet it comes back empty and not null. isEmpty() is
        // true for both kinds of string, so the isNull() check is what tells them apart.
        QVERIFY(!back.getFullName().isNull());
        QVERIFY(back.getFullName().isEmpty());
        QCOMPARE(back.getProfileEmail(), block.m_ProfileEmail);
        QCOMPARE(back.getPhone(), block.m_Phone);
        QCOMPARE(back.getMobile(), block.m_Mobile);
        QCOMPARE(back.getProfileNotes(), block.m_ProfileNotes);
        compareSecrets(back, block);

        // A set expiry is written.
        CLoginSharedData expired = block;
        // Only this flag differs from the first block. Unpacking into the already filled object
        // also shows that an earlier false is overwritten.
        expired.m_LoginExpired = true;
        login.setRecordForTesting(expired);
        const QByteArray packedExpired = login.packLoginData();
        QVERIFY(regStorePlain(packedExpired).contains("<LoginExpired>true</LoginExpired>"));
        QVERIFY(back.unpackLoginData(packedExpired, phrase));
        QVERIFY(back.isLoginExpired());
    }

    // Round trip with a local key, in three stages: unpacked while unlocked, unpacked while
    // locked, and opened later from the package that the locked object kept.
    void packUnpackEncrypted()
    {
        // Installing the key also moves the status to unlocked, which the next check confirms. The
        // same two values must be used again below, or the held package could not be opened.
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(16, 'h')));
        QCOMPARE(superPin()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        const CLoginSharedData block = regStoreFullBlock();
        CLoginData login;
        login.setRecordForTesting(block);
        const QByteArray packed = login.packLoginData();
        QVERIFY(!packed.isEmpty());
        const QByteArray plain = regStorePlain(packed);
        QVERIFY(plain.contains("<SecureData>"));
        // The names are searched without angle brackets, so an opening tag, a closing tag or an
        // empty element is found as well. The element name is passed on as the failure message.
        for (const char *element : {"MD5PassWd", "SHA256PassWd", "AltUserSecret", "UserPublicKeyID",
                 "UserKeyGlobalID", "AuthenticationCode", "ShadowKey", "PubDataSecret"})
            QVERIFY2(!plain.contains(element), element);
        // No secret in the clear anywhere in the document.
        QVERIFY(!plain.contains(block.m_LocalUserPasswordMD5.toLatin1()));
        QVERIFY(!plain.contains("shadow"));
        // Packing leaves the package in the packing object too. Its length serves below as the
        // reference for the locked object.
        QVERIFY(login.getSecureDataLen() > 0);

        // Unlocked: the secrets come back from the package.
        CLoginData back;
        CPhrase phrase;
        QVERIFY(back.unpackLoginData(packed, phrase));
        compareSecrets(back, block);

        // Locked: the secrets stay empty until the installation is unlocked.
        superPin()->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
        // Unpacking while locked counts as success: the open fields are read and the package is
        // kept closed. Callers can therefore not take a true result as proof that the secrets are
        // present.
        CLoginData locked;
        QVERIFY(locked.unpackLoginData(packed, phrase));
        QVERIFY(locked.getLocalUserPasswordMD5().isEmpty());
        QVERIFY(locked.getUserSharedSecret().isEmpty());
        QVERIFY(locked.getShadowKey().isEmpty());
        QCOMPARE(locked.getSecureDataLen(), login.getSecureDataLen());
        // Packing while locked keeps the package as held.
        QVERIFY(regStorePlain(locked.packLoginData()).contains("<SecureData>"));
        // Installing the key sets the status back to unlocked. unpackSecureData() then works on
        // the package already held in memory, without the XML document being read again.
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(16, 'h')));
        QVERIFY(locked.unpackSecureData());
        compareSecrets(locked, block);
    }

    // Differs from the locked case above: here a key is installed but does not fit, so the whole
    // unpack fails instead of leaving the secrets empty. The caller gets phrase 9, the same number
    // as for a damaged document.
    void undecryptableSecureDataFails()
    {
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(16, 'h')));
        CLoginData login;
        login.setRecordForTesting(regStoreFullBlock());
        const QByteArray packed = login.packLoginData();
        // Another local key cannot open the package.
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'T')), CKeyAES::fromByteArray(QByteArray(16, 'i')));
        // Created after packing, so the captured log belongs to the failing unpack. The text
        // checked below has to match the logged message letter for letter.
        CLogCapture log;
        CLoginData back;
        CPhrase phrase;
        QVERIFY(!back.unpackLoginData(packed, phrase));
        QCOMPARE(int(phrase.phraseID), 9);
        QVERIFY(log.contains(QStringLiteral("Unabled to decrypt super PIN package in user login data")));
    }

    // Each row gives a document, whether it must unpack, and the values expected afterwards. For a
    // row with ok set to false, the last three columns are not evaluated.
    void unpackDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<bool>("defaultToLogin");
        QTest::addColumn<bool>("preLoginNull");

        // Unencrypted XML is accepted as it stands. It has no DefaultToLogin element, and the
        // expected value is true, so an absent flag here does not mean false.
        QTest::newRow("plain XML") << QByteArray("<?xml version=\"1.0\"?><Settings><UserName>pat</UserName>"
                                                 "<ProfileName/><Changed>0</Changed></Settings>")
                                   << true << "pat" << true << true;
        // The comparison is case-sensitive: "TRUE" is not "true", so the flag becomes false even
        // though leaving the element out would give true.
        QTest::newRow("flags are exact true")
            << QByteArray("<?xml version=\"1.0\"?><Settings><DefaultToLogin>TRUE</DefaultToLogin>"
                          "<UserName>pat</UserName><ProfileName/><Changed>0</Changed></Settings>")
            << true << "pat" << false << true;
        // The text 0 is read as no settings at all, giving a null string and not "0". The document
        // has no UserName either, so the name set beforehand must be replaced by an empty one.
        QTest::newRow("pre-login settings 0")
            << QByteArray("<?xml version=\"1.0\"?><Settings><PreLoginSettings>0</PreLoginSettings>"
                          "<ProfileName/><Changed>0</Changed></Settings>")
            << true << QString() << true << true;
        // Neither XML nor a valid encrypted document. The letter g is no hexadecimal digit, so the
        // second escape ends after 01 and the text "garbage" follows.
        QTest::newRow("damaged") << QByteArray("\x02\x01garbage") << false << QString() << true << true;
    }

    void unpackDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, ok);
        QFETCH(QString, userName);
        QFETCH(bool, defaultToLogin);
        QFETCH(bool, preLoginNull);

        CLoginData login;
        // A value set in advance makes both outcomes visible: a successful unpack replaces it, and
        // a failed one must leave it untouched.
        login.setRegUserName(QStringLiteral("before"));
        CPhrase phrase;
        CLogCapture log;
        QCOMPARE(login.unpackLoginData(document, phrase), ok);
        if (!ok) {
            QCOMPARE(int(phrase.phraseID), 9);
            QVERIFY(log.contains(QStringLiteral("Failed to read encrypted reg data")));
            QCOMPARE(login.getRegUserName(), QStringLiteral("before"));
            return;
        }
        QCOMPARE(login.getRegUserName(), userName);
        QCOMPARE(login.isDefaultToLogin(), defaultToLogin);
        QCOMPARE(login.getPreLoginSettings().isNull(), preLoginNull);
    }

    // A document without profile elements and without Changed takes its profile from the
    // UserProfile settings. A document that brings its own profile must not mix in those stored
    // values.
    void oldDocumentTakesSettingsProfile()
    {
        CIniFileSettings *saved = CKernel::sSettings()->saved();
        saved->writeUiSettings(QStringLiteral("UserProfile"),
            {{QStringLiteral("com.kavrimond.name"), QStringLiteral("Old Name")},
                {QStringLiteral("com.kavrimond.phone"), QStringLiteral("555")},
                {QStringLiteral("com.kavrimond.notes"), QStringLiteral("old notes")}});
        // Reading the value back shows whether the settings store keeps anything. Without a
        // backing file the expectations below could not hold, so the test is skipped and not
        // failed.
        if (saved->readUserProfile().m_Name != QLatin1String("Old Name"))
            QSKIP("the settings store of this test has no file");
        CLoginData login;
        CPhrase phrase;
        QVERIFY(login.unpackLoginData(
            QByteArray("<?xml version=\"1.0\"?><Settings><UserName>old</UserName></Settings>"), phrase));
        QCOMPARE(login.getFullName(), QStringLiteral("Old Name"));
        QCOMPARE(login.getPhone(), QStringLiteral("555"));
        QCOMPARE(login.getProfileNotes(), QStringLiteral("old notes"));
        // Name and phone each set their bit. The notes were taken over as well but add none, so
        // the expected value has just two bits.
        QCOMPARE(login.getDataChanged(), int(CLoginData::CH_FullName | CLoginData::CH_Phone));

        // With a profile but without Changed: the bits of the non-empty parts.
        QVERIFY(login.unpackLoginData(QByteArray("<?xml version=\"1.0\"?><Settings><ProfileName>N</ProfileName>"
                                                 "<ProfileMobile>9</ProfileMobile></Settings>"),
            phrase));
        // Name "N" and mobile "9" give two bits. The phone 555 still lies in the settings, and the
        // absence of its bit shows that it was not taken over.
        QCOMPARE(login.getDataChanged(), int(CLoginData::CH_FullName | CLoginData::CH_Mobile));
        // The settings object is shared by the whole run, so the profile is emptied before a later
        // test unpacks a document without profile elements.
        saved->writeUiSettings(QStringLiteral("UserProfile"), {});
    }

    // With a damaged main file, the reader falls back to the copy and repairs the main file from
    // it.
    void damagedFileWithGoodCopy()
    {
        QVERIFY(regStoreWrite(home(QStringLiteral("registration.kavrimond")), regStoreFramed("damaged")));
        QVERIFY(regStoreWrite(
            home(QStringLiteral("registration.kavrimond-tmp")), regStoreFramed(regStorePackedFor("copyuser"))));
        CLoginData login;
        CPhrase phrase;
        QVERIFY(login.readRegistrationFile(phrase));
        QCOMPARE(login.getRegUserName(), QStringLiteral("copyuser"));
        // The copy must be gone after use. The second read, through the main path with a new
        // object, shows that its content was moved there and not just loaded.
        QVERIFY(!QFile::exists(home(QStringLiteral("registration.kavrimond-tmp"))));
        // The copy took the damaged file's place.
        CLoginData again;
        QVERIFY(again.readFile(CLoginData::registrationFilePath(), phrase));
        QCOMPARE(again.getRegUserName(), QStringLiteral("copyuser"));
    }

    // Rows combine the state of the main file with the presence of a copy. mainGood has no effect
    // when mainFile is false.
    void readRegistrationFileCases_data()
    {
        QTest::addColumn<bool>("mainFile");
        QTest::addColumn<bool>("mainGood");
        QTest::addColumn<bool>("copyFile");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("userName");

        // Having no file is not an error: the call succeeds and the record stays as it was. The
        // damaged main file without a copy also keeps the record but must report failure.
        QTest::newRow("neither") << false << false << false << true << "before";
        // A readable main file wins over the copy, so the name is mainuser, and the unused copy is
        // deleted.
        QTest::newRow("good main, copy removed") << true << true << true << true << "mainuser";
        QTest::newRow("damaged main alone") << true << false << false << false << "before";
        QTest::newRow("copy alone") << false << false << true << true << "copyuser";
    }

    void readRegistrationFileCases()
    {
        QFETCH(bool, mainFile);
        QFETCH(bool, mainGood);
        QFETCH(bool, copyFile);
        QFETCH(bool, ok);
        QFETCH(QString, userName);

        if (mainFile) {
            QVERIFY(regStoreWrite(home(QStringLiteral("registration.kavrimond")),
                regStoreFramed(mainGood ? regStorePackedFor("mainuser") : QByteArray("damaged"))));
        }
        if (copyFile) {
            QVERIFY(regStoreWrite(
                home(QStringLiteral("registration.kavrimond-tmp")), regStoreFramed(regStorePackedFor("copyuser"))));
        }
        CLoginData login;
        login.setRegUserName(QStringLiteral("before"));
        CPhrase phrase;
        QCOMPARE(login.readRegistrationFile(phrase), ok);
        QCOMPARE(login.getRegUserName(), userName);
        // After a successful read no copy may remain, whichever file was used. For a failed read
        // the condition holds without looking at the file.
        QVERIFY(!QFile::exists(home(QStringLiteral("registration.kavrimond-tmp"))) || !ok);
    }

    // A first start: no row and no old file. Loading succeeds with ID 0, resets the pre-login data
    // once and does not create a row.
    void noRowsAndNoFile()
    {
        const int resets = regServer()->resetPreLoginRegDataCountForTesting();
        CPhrase reason;
        QVERIFY(regServer()->loadRegistrationData(reason));
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        QCOMPARE(regServer()->resetPreLoginRegDataCountForTesting(), resets + 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
    }

    // The old registration file and server list become the first row.
    void migratesRegistrationFile()
    {
        // The main file is framed, while the server list below is written as the bare encrypted
        // bytes. The two old files have different formats, and both must be readable for the
        // migration.
        QVERIFY(regStoreWrite(
            home(QStringLiteral("registration.kavrimond")), regStoreFramed(regStorePackedFor("olduser"))));
        QByteArray list;
        QVERIFY(CStaticMasterCrypter().encrypt(
            &CTask::isApplicationRunning, "[Beta]\nreg-server-url=https://beta.example/reg/\n", list));
        QVERIFY(regStoreWrite(home(QStringLiteral("reg-server-list.ini")), list));
        CPhrase reason;
        QVERIFY(regServer()->loadRegistrationData(reason));
        QVERIFY(regServer()->getRegistrationID() != 0);
        QCOMPARE(regServer()->getCurrentLoginID(), regServer()->getRegistrationID());
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("olduser"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"),
                     QStringLiteral("UserRegName = 'olduser' AND Current = 1")),
            1);
        // Both old files are deleted once their content is in the row. If they stayed, there would
        // be two sources for the same registration.
        QVERIFY(!QFile::exists(home(QStringLiteral("registration.kavrimond"))));
        QVERIFY(!QFile::exists(home(QStringLiteral("reg-server-list.ini"))));
        // The old list was read and went into the row with it.
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Beta")), QStringLiteral("https://beta.example/reg/"));
        // Clears the list held in memory. Otherwise the lookup after the second load could be
        // answered from memory and would not show that the row contains the list.
        regServer()->setListedRegServerForTesting(QString());

        // The next start reads the row and leaves the table as it is.
        LoginTestUtil::dropRegistration();
        QVERIFY(regServer()->loadRegistrationData(reason));
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("olduser"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 1);
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Beta")), QStringLiteral("https://beta.example/reg/"));
    }

    // A damaged old file is treated differently from an absent one: the load fails with phrase 9,
    // and no empty row is inserted in its place.
    void damagedOldFileFailsTheLoad()
    {
        QVERIFY(regStoreWrite(home(QStringLiteral("registration.kavrimond")), regStoreFramed("damaged")));
        CPhrase reason;
        QVERIFY(!regServer()->loadRegistrationData(reason));
        QCOMPARE(int(reason.phraseID), 9);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
    }

    void rowsWithWipeOutFlag()
    {
        // insertRegistration() writes the new row ID into its first argument. The variables are
        // named after the flags of their rows, 4 for a pending wipe-out and 5 for that plus the
        // current login, and not after the IDs.
        unsigned int five = 0;
        unsigned int four = 0;
        QVERIFY(CDBAPI().insertRegistration(four, QStringLiteral("wiped"), QString(), CLoginData::WipeOutPending,
            regStorePackedFor("wiped"), QByteArray(""), {}));
        QVERIFY(CDBAPI().insertRegistration(five, QStringLiteral("current"), QString(),
            CLoginData::CurrentFlags(CLoginData::CurrentLogin | CLoginData::WipeOutPending),
            regStorePackedFor("current"), QByteArray(""), {}));
        // Taken after the inserts but before the load, so it shows what the list already held from
        // earlier tests. Row IDs can repeat in a new database, so an ID may be there by chance.
        const QList<quint32> before = regServer()->wipeOutRegistrationsForTesting();
        CPhrase reason;
        QVERIFY(regServer()->loadRegistrationData(reason));
        // A pending wipe-out does not stop the current row from being loaded. It is put on the
        // wipe-out list all the same.
        QCOMPARE(regServer()->getRegistrationID(), five);
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("current"));
        const QList<quint32> after = regServer()->wipeOutRegistrationsForTesting();
        QVERIFY(after.contains(four));
        QVERIFY(after.contains(five));
        // The row inserted first should also be listed first. That order can only be judged if its
        // ID was not in the list before the load, hence the second condition.
        QVERIFY(after.indexOf(four) < after.indexOf(five) || before.contains(four));
    }

    // The e-mail column of the row must hold the pending address and not the confirmed one, in
    // line with what getRegEmail() returns. One save must emit the change signal exactly once.
    void saveStoresPendingEmail()
    {
        regServer()->setRegEmail(QStringLiteral("old@example.org"));
        const unsigned int id = LoginTestUtil::storeCurrentRegistration(QStringLiteral("mover"));
        QVERIFY(id != 0);
        regServer()->setNewUserEmail(QStringLiteral("new@example.org"));
        QSignalSpy changed(regServer(), &CRegistrationData::doRegistrationChanged);
        QVERIFY(regServer()->saveRegistrationData(false));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"),
                     QStringLiteral("ID = %1 AND RegEmail = 'new@example.org'").arg(id)),
            1);
    }

    // The expected number is the stored Current value: 1 for an internal login, and 3 when an
    // external service authenticates, which adds 2 to it.
    void firstSaveInsertsCurrentRow_data()
    {
        QTest::addColumn<bool>("external");
        QTest::addColumn<int>("current");

        QTest::newRow("internal") << false << 1;
        QTest::newRow("external authentication") << true << 3;
    }

    void firstSaveInsertsCurrentRow()
    {
        QFETCH(bool, external);
        QFETCH(int, current);

        // No row is loaded at this point, so the save has to insert one and take over its ID as
        // registration and current login. Passing true to the save is expected to emit
        // doProfileChanged once.
        regServer()->setRegUserName(QStringLiteral("fresh"));
        regServer()->setUseAuthService(external);
        QSignalSpy profile(regServer(), &CRegistrationData::doProfileChanged);
        QVERIFY(regServer()->saveRegistrationData(true));
        QCOMPARE(profile.count(), 1);
        const quint32 id = regServer()->getRegistrationID();
        QVERIFY(id != 0);
        QCOMPARE(regServer()->getCurrentLoginID(), id);
        // A new registration starts with a full key-repository
        // synchronisation pending, stored with its row.
        QVERIFY(regServer()->isSynchronizePending());
        CDBQuery stored = CDBAPI().getRegistration(id);
        QVERIFY(stored.next());
        QVERIFY(stored.value(QStringLiteral("RegRepoData")).toByteArray().contains("<Synchronize>true</Synchronize>"));
        // Text, so that a look at the database file reads it.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"),
                     QStringLiteral("ID = %1 AND typeof(RegRepoData) = 'text' AND "
                                    "instr(RegRepoData, '<Synchronize>true</Synchronize>') > 0")
                         .arg(id)),
            1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"),
                     QStringLiteral("ID = %1 AND Current = %2 AND UserRegName = 'fresh'").arg(id).arg(current)),
            1);
    }

    // The user name is empty after init(). The save must refuse before it writes, so the table
    // stays empty and the reason goes to the log.
    void saveWithoutUserNameFails()
    {
        CLogCapture log;
        QVERIFY(!regServer()->saveRegistrationData(false));
        QVERIFY(log.contains(QStringLiteral("Unable to save registration information, no user name!")));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
    }

    // A refused update inside a guard: memory and row stay as before.
    void failedSaveRollsBack()
    {
        const unsigned int id = LoginTestUtil::storeCurrentRegistration(QStringLiteral("keeper"));
        QVERIFY(id != 0);
        // Saved once before the trigger exists, so that memory and row agree on "old-shadow" as
        // the state to return to.
        regServer()->setShadowKey(QStringLiteral("old-shadow"));
        QVERIFY(regServer()->saveRegistrationData(false));
        CDBQuery before = CDBAPI().getRegistration(id);
        QVERIFY(before.next());
        const QByteArray storedBefore = before.value(QStringLiteral("LoginData")).toByteArray();
        // The trigger aborts each UPDATE on the table, which makes the save fail inside the
        // database. It needs no removal, because the next test gets its own database.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER regstore_refuse BEFORE UPDATE ON "
                                                     "tbl_registration BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        CLogCapture log;
        {
            // The block limits the life of the guard. It is left without a commit, so by the
            // closing brace the changes to the flag, the shadow key and the full name must have
            // been taken back.
            CTransactionGuard guard(regServer());
            QVERIFY(guard.begin());
            regServer()->setPasswordWrong(true, QStringLiteral("new-shadow"));
            regServer()->setFullName(QStringLiteral("Changed Name"), false);
            QVERIFY(!regServer()->saveRegistrationData(false));
        }
        QVERIFY(log.contains(QStringLiteral("Failed to update registration data to database")));
        QVERIFY(!regServer()->isPasswordWrong());
        QCOMPARE(regServer()->getShadowKey(), QStringLiteral("old-shadow"));
        QVERIFY(regServer()->getFullName().isEmpty());
        QVERIFY(!regServer()->isTransactionRunning());
        CDBQuery after = CDBAPI().getRegistration(id);
        QVERIFY(after.next());
        // Compares the stored bytes, so even a partial change of the packed login data would be
        // found.
        QCOMPARE(after.value(QStringLiteral("LoginData")).toByteArray(), storedBefore);
        // No secret of the login data reached the log.
        for (const CLogCapture::Entry &entry : log.entries())
            QVERIFY(!entry.text.contains(QStringLiteral("shadow")));
    }

    void selectUserName()
    {
        // Stored in mixed case, so that the lookup with different capitals below shows that e-mail
        // addresses are compared without regard to case.
        regServer()->setRegEmail(QStringLiteral("Sel@Example.org"));
        const unsigned int first = LoginTestUtil::storeCurrentRegistration(QStringLiteral("selma"));
        QVERIFY(first != 0);
        CLoginData other;
        other.setRegUserName(QStringLiteral("otto"));
        other.setRegEmail(QStringLiteral("otto@example.org"));
        unsigned int second = 0;
        // Flags 0 make this a row that is neither current nor marked for wipe-out. It can be
        // selected but would not be loaded by default.
        QVERIFY(CDBAPI().insertRegistration(second, QStringLiteral("otto"), QStringLiteral("otto@example.org"),
            CLoginData::CurrentFlags(0), other.packLoginData(), QByteArray(""), {}));

        CPhrase reason;
        bool selected = false;
        {
            // The loaded user's e-mail in other letter case: no statement runs.
            CDBStatementRecorder recorder;
            QVERIFY(recorder.isValid());
            QVERIFY(regServer()->selectUserName(QStringLiteral("sel@example.ORG"), reason, &selected));
            QVERIFY(selected);
            QCOMPARE(recorder.count(), 0);
        }
        QVERIFY(regServer()->selectUserName(QStringLiteral("otto@example.org"), reason, &selected));
        QVERIFY(selected);
        QCOMPARE(regServer()->getRegistrationID(), second);
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("otto"));

        // An unknown name leaves the loaded registration as it is ...
        const int resets = regServer()->resetPreLoginRegDataCountForTesting();
        // The return value stays true for an unknown name, because finding nothing is not an
        // error. Callers must look at the selected argument to learn whether a registration was
        // found.
        QVERIFY(regServer()->selectUserName(QStringLiteral("nobody"), reason, &selected));
        QVERIFY(!selected);
        QCOMPARE(regServer()->getRegistrationID(), second);
        QCOMPARE(regServer()->resetPreLoginRegDataCountForTesting(), resets);
        // ... and without one falls back to the pre-login data.
        LoginTestUtil::dropRegistration();
        QVERIFY(regServer()->selectUserName(QStringLiteral("nobody"), reason, &selected));
        QVERIFY(!selected);
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        // The count was still at its old value before dropRegistration(), so that call and the
        // selection after it account for the two resets together.
        QCOMPARE(regServer()->resetPreLoginRegDataCountForTesting(), resets + 2);
        // A row marked for wipe-out is never selected.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_registration SET Current = 4 WHERE ID = %1").arg(second)));
        QVERIFY(regServer()->selectUserName(QStringLiteral("otto"), reason, &selected));
        QVERIFY(!selected);
        QCOMPARE(regServer()->getRegistrationID(), 0u);
    }

    // Settings sent by the server are kept as the full text, but just the lines before the first
    // group header are applied: xx is used, and yy under [Group] is not.
    void clientSettingsApplied()
    {
        regServer()->setClientSettings(QStringLiteral("language=xx\n[Group]\nlanguage=yy\n"));
        QCOMPARE(regServer()->getClientSettings(), QStringLiteral("language=xx\n[Group]\nlanguage=yy\n"));
        // The applied settings are logged at debug level, so the level is raised for the call. It
        // is restored before the checks, since a failing check returns at once and would leave
        // debug output on for later tests.
        const auto level = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        regServer()->setRegistrationSettings();
        CLog::instance()->setLogLevel(level);
        // The values outside any group only.
        QVERIFY(log.contains(QStringLiteral("SERVER SETTINGS:")));
        QVERIFY(log.contains(QStringLiteral("xx")));
        QVERIFY(!log.contains(QStringLiteral("yy")));
    }

    // A credential the server sets is named in the log, never shown.
    void clientSettingsHideSecrets()
    {
        regServer()->setClientSettings(QStringLiteral("language=xx\nhttp-api-password=Sekr3tPw\n"));
        const auto level = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        regServer()->setRegistrationSettings();
        CLog::instance()->setLogLevel(level);
        // The key must appear together with the placeholder. Without these two checks, an empty
        // log would also pass the test for the absent password.
        QVERIFY(log.contains(QStringLiteral("http-api-password")));
        QVERIFY(log.contains(QStringLiteral("(hidden)")));
        QVERIFY(!log.contains(QStringLiteral("Sekr3tPw")));
        // The call above put the password into the shared settings, so it is cleared to keep it
        // away from later tests.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
    }

    // The migration killed after its insert and before it deletes the old
    // files: the next start finds exactly one row for the user.
    void migrationKilledAfterInsert()
    {
        const QString folder = m_Root.filePath(QStringLiteral("crash"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/home")));
        {
            CDBFixture made(folder + QStringLiteral("/db"));
            QVERIFY(made.isValid());
        }
        QVERIFY(regStoreWrite(folder + QStringLiteral("/home/registration.kavrimond"),
            regStoreFramed(regStorePackedFor("crashuser"))));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Runs the probe on the folder and kills it once it blocks. The file check that follows
        // confirms that the kill came before the old file was deleted, which is the state this
        // test needs.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("registrationprobe"), {folder}, m_Root.path(), facts, &error),
            qPrintable(error));
        QVERIFY(QFile::exists(folder + QStringLiteral("/home/registration.kavrimond")));

        CSettings *settings = CKernel::sSettings();
        // Points the home folder at the crashed installation, where the row and the old file now
        // exist side by side. The setting is put back right after the load, before the checks on
        // the result.
        QVERIFY(settings->setSetting(CSetting::KAVRIMOND_HOME, folder + QStringLiteral("/home/")));
        m_Db.reset(new CDBFixture(folder + QStringLiteral("/db")));
        // Confirms that the database left by the probe was opened. With a new, empty one, the load
        // would simply migrate the file and the count of 1 would prove nothing.
        QVERIFY(m_Db->isReopened());
        CPhrase reason;
        QVERIFY(regServer()->loadRegistrationData(reason));
        QVERIFY(settings->setSetting(CSetting::KAVRIMOND_HOME, m_Home + QStringLiteral("/")));
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("crashuser"));
        // The old file is still present at load time, so a migration that did not notice the
        // existing row would insert a second one and the count would be 2.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"), QStringLiteral("UserRegName = 'crashuser'")),
            1);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included
// after it. Without that include, the meta-object functions would be undefined when linking.
KM_TEST_MAIN(TestRegistrationStore)
#include "tst_registrationstore.moc"
