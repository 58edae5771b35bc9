/*
 * Drives the CSuperPIN singleton against a registration-server double: packages that tie a super
 * PIN to an account password are made, stored on the account, fetched and opened. A password, a
 * super PIN or a recovery code goes in as the credential; on success the super PIN stays in the
 * singleton and the password is in the caller's string. init() resets the singleton and the double
 * before each case, while the log capture and the list of secrets span the whole run.
 * cleanupTestCase() then searches the captured log for those secrets.
 */
#include <QtTest>

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

// This is the registered user name, which also enters the recovery key. The account on the double
// goes by another name, set in setAccount().
const QString kPinUser = QStringLiteral("alice@example.org");
// The accented letter takes two bytes in UTF-8, so code that encoded the password as Latin-1 would
// arrive at a different hash.
const QString kPinPassword = QStringLiteral("Corr\u00e9ct horse 7");
const QString kRecoveryCode = QStringLiteral("R-01-2345-6789");

QString md5Hash(const QString &text)
{
    // The suffix follows the UTF-8 bytes of the password before hashing, and toHex() gives 32
    // lower-case digits. Tests compare this text directly with getLocalUserPasswordMD5(), so the
    // case of the digits matters.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8() + "qorimexilu", QCryptographicHash::Md5).toHex());
}

QByteArray finishKey(const unsigned char *mac, unsigned length)
{
    // For the 64-byte MAC made in recoveryKey() this hashes 65 bytes, the MAC and one zero byte,
    // down to a 32-byte key.
    return QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char *>(mac), int(length)) + QByteArray(1, '\0'),
        QCryptographicHash::Sha256);
}

// The recovery key computed here: HMAC-SHA512 keyed with the user name and
// the first `suffixLength` bytes of "user-public-key", over the constant read
// as UTF-8 (its invalid byte turned into U+FFFD).
CKeyAES recoveryKey(const QString &user, int suffixLength)
{
    // "user-public-key" has 15 characters, so a suffixLength of 14 gives "user-public-ke" and 15
    // gives the whole text. recoveryKeyTakesFourteenBytes() uses both to pin down the cut.
    const QByteArray key = user.toUtf8() + QByteArray("user-public-key").left(suffixLength);
    const QByteArray constant = QByteArray::fromHex(
        CKernel::sSettings()->getSettingAsString(CSetting::RECOVERY_KEY_CONSTANT).toLatin1());
    const QByteArray message = QString::fromUtf8(constant).toUtf8();
    // SHA-512 yields 64 bytes, so the buffer is filled exactly and length becomes 64.
    unsigned char mac[64];
    unsigned length = 0;
    HMAC(EVP_sha512(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()), mac,
        &length);
    return CKeyAES::fromByteArray(finishKey(mac, length));
}

} // namespace

// The status numbers compared below follow one scale: 3 means the super PIN is loaded, 2 that the
// account has no package to open, 1 that a package was found but could not be read, and 0 is what
// a refused recovery code gives. Tests that write "< 3" accept any kind of failure and look at the
// reason instead.
class TestServerPinPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // HOME has to change before the fixture starts, so that paths looked up through it from
        // then on lead into the temporary directory.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        // The capture starts ahead of the fixture so that the search in cleanupTestCase() also
        // covers what is logged during setup.
        m_Log.reset(new CLogCapture);
        // The account lives on the registration-server double.
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        CRegServer::instance()->setRegUserName(kPinUser);
        // A fixed super PIN of 32 equal bytes lets the tests compare both its bytes and its text
        // form with known values.
        m_SuperPin = CKeyAES::fromByteArray(QByteArray(32, '\x3c'));
        m_SuperPinText = CSuperPIN::superPintoString(m_SuperPin);
    }

    void cleanupTestCase()
    {
        m_Fixture.tearDown();
        // Nothing that carries the super PIN or the password reached the log.
        const QString all = m_Log->texts().join(QLatin1Char('\n'));
        m_Log.reset();
        // The capture saw the run's log lines.
        QVERIFY(all.contains(QStringLiteral("Unabled to decrypt super PIN package in server PIN package")));
        // Without proof that the capture worked, an empty log would pass all the searches that
        // follow; the expected line above comes from the cases in which a package does not open.
        for (const QString &secret : qAsConst(m_Secrets)) {
            // An empty string is found in any text, so an empty entry would fail the run. The
            // failure message shows just the first 12 characters of a secret, enough to tell which
            // one leaked.
            if (!secret.isEmpty())
                QVERIFY2(!all.contains(secret), qPrintable(secret.left(12)));
        }
        QVERIFY(!all.contains(m_SuperPinText));
        QVERIFY(!all.contains(kPinPassword));
    }

    void init()
    {
        // Qt Test calls this before each data row too, so a row starts with no loaded super PIN, a
        // fresh double and an account that has a password but no package. The local password hash
        // is set again because passwordHashSetterRefusesSuperPinHash() leaves another one behind.
        CSuperPIN::instance()->resetForTesting();
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        setAccount({{"password", kPinPassword}});
        CRegServer::instance()->setLocalUserPasswordMD5(md5Hash(kPinPassword), nullptr);
    }

    // Fields of the account on the double ("superpinpackage",
    // "superpinhash", "recoverycode", "recoverydata", "capability", ...).
    void setAccount(const QVariantMap &fields)
    {
        // Later calls pass just the fields they change. The tests therefore rely on addUser()
        // keeping the other fields of an existing account: passwordCredentialLoadsSuperPin() sets
        // the capability after givePackage() and still expects the package to be there.
        QVariantMap user = fields;
        user.insert(QStringLiteral("name"), QStringLiteral("anna"));
        QVERIFY2(m_Fixture.server().addUser(user), qPrintable(m_Fixture.server().lastError()));
    }

    QVariant account(const char *field)
    {
        // A missing user or field ends in an invalid QVariant, which reads as an empty string or 0
        // rather than failing here.
        return m_Fixture.server()
            .state()
            .value(QStringLiteral("users"))
            .toMap()
            .value(QStringLiteral("anna"))
            .toMap()
            .value(QLatin1String(field));
    }

    QString storedPackage() { return account("superpinpackage").toString(); }
    QString superPinHash() { return account("superpinhash").toString(); }
    // The tests compare these counts with absolute numbers such as 1, which works because the
    // double is reset before each case.
    int requests(const char *command) { return m_Fixture.serviceCommands().count(QLatin1String(command)); }

    // The credential hash that authorised the last exchange.
    QString lastAuthHash()
    {
        // The loop has no early exit, so the last matching request wins. With no exchange at all
        // the result is an empty string.
        QString document;
        for (const QVariant &entry : m_Fixture.serviceRequests()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString() == QLatin1String("superpinexchange"))
                document = map.value(QStringLiteral("request")).toString();
        }
        // The first section drops everything up to the opening tag, the second everything from the
        // closing tag on: "x<md5password>ab12</md5password>y" becomes "ab12</md5password>y" and
        // then "ab12".
        return document.section(QStringLiteral("<md5password>"), 1).section(QStringLiteral("</md5password>"), 0, 0);
    }

    // The server's next exchanges (or capability queries) answer `result`.
    void forceResult(const char *command, int result, int count = 1)
    {
        // The fault is used up after `count` answers, after which the double replies normally
        // again; superPinExportedAsksOnce() depends on that. A negative return means the fault was
        // not accepted.
        QVERIFY(m_Fixture.server().addFault({{"command", QLatin1String(command)}, {"action", "intresult"},
                    {"value", result}, {"count", count}})
            >= 0);
    }

    // A package made by the agent for the account.
    void givePackage()
    {
        // Making a package must not load the super PIN into the singleton, since
        // wrongCredentials() calls this first and later expects getSuperPin() to be empty. A
        // failed QVERIFY here leaves this helper but not the test that called it.
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        const QString package = CSuperPIN::instance()->createSuperPinPackage(
            CKeyAES::fromString(kPinPassword), m_SuperPin, reason);
        QVERIFY(!package.isEmpty());
        // The hash goes onto the account with the package, because the server needs it to accept
        // the super PIN as a credential in place of the password.
        setAccount({{"superpinpackage", package},
            {"superpinhash", CSuperPIN::instance()->superPinHash(m_SuperPin.getData())}});
        m_Secrets << package;
    }

    void packageLayout()
    {
        givePackage();
        bool ok = false;
        const QVariantMap map = QtJson::parse(storedPackage(), ok).toMap();
        QVERIFY(ok);
        // QVariantMap keeps its keys sorted, so the expected list is in alphabetical order
        // whatever the order in the package text.
        QCOMPARE(map.keys(),
            QStringList({QStringLiteral("enc-p-phrase-pkg"), QStringLiteral("enc-s-pin-pkg"),
                QStringLiteral("p-phrase-iter"), QStringLiteral("p-phrase-salt")}));
        QCOMPARE(map.value(QStringLiteral("p-phrase-iter")).toInt(), 17);
        QCOMPARE(
            CKeyAES::fromBase64(map.value(QStringLiteral("p-phrase-salt")).toString()).getSize(),
            16);
        // The pass-phrase package opens with the super PIN as AES key.
        const CKeyAES inner = CKeyAES::decrypt(nullptr, m_SuperPin,
            CKeyAES::fromBase64(map.value(QStringLiteral("enc-p-phrase-pkg")).toString()));
        // Three layers come off here: base64 and AES around the JSON, then base64 around the
        // password inside it.
        const QVariantMap passPhrase = QtJson::parse(inner.toByteArray(), ok).toMap();
        QVERIFY(ok);
        QCOMPARE(
            CKeyAES::fromBase64(passPhrase.value(QStringLiteral("p-phrase")).toString()).toString(),
            kPinPassword);
    }

    void superPinCredentialHandsBackPassword_data()
    {
        QTest::addColumn<bool>("authorized");
        // Without device authorisation the server itself checks the credential, so that row can
        // also compare the hash that was sent.
        QTest::newRow("with the credential") << false;
        QTest::newRow("authorised by the device") << true;
    }

    void superPinCredentialHandsBackPassword()
    {
        QFETCH(bool, authorized);
        givePackage();
        // Lower case and surrounding blanks must not matter when a super PIN is recognised. The
        // same variable is overwritten with the account password on success.
        QString password = QStringLiteral("  ") + m_SuperPinText.toLower() + QStringLiteral(" ");
        // Both results start out as failures, so the zeros checked below can come only from the
        // call.
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        CRegResult::Code code = CRegResult::Failed;
        const int status = CSuperPIN::instance()->initServerSuperPackage(
            password, QString(), authorized, reason, code, 0, QString());
        QCOMPARE(status, 3);
        QCOMPARE(password, kPinPassword);
        QCOMPARE(int(reason), 0);
        QCOMPARE(int(code), 0);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), m_SuperPin.toByteArray());
        QCOMPARE(CSuperPIN::instance()->getSuperPinStatus(), CSuperPIN::ES_EncryptedUnlocked);
        // The hash sent must be that of the super PIN in its normal form, although it was passed
        // in lower case with blanks.
        if (!authorized)
            QCOMPARE(lastAuthHash(), superPinHash());
        // Loaded: no second request, and the super PIN again hands back the password.
        QString again = m_SuperPinText;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     again, QString(), authorized, reason, code, 0, QString())),
            3);
        QCOMPARE(again, kPinPassword);
        // The count covers both calls, so it shows that the second was answered from what the
        // singleton already held.
        QCOMPARE(requests("superpinexchange"), 1);
    }

    void passwordCredentialLoadsSuperPin()
    {
        givePackage();
        // Bit 0x20 of the account's capability is what getSuperPinExported() reports as 1 further
        // down.
        setAccount({{"capability", 0x20}});
        QString password = kPinPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        CRegResult::Code code = CRegResult::Failed;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), false, reason, code, 0, QString())),
            3);
        // A password credential comes back unchanged, unlike a super PIN or a recovery code, which
        // are replaced by the password.
        QCOMPARE(password, kPinPassword);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), m_SuperPin.toByteArray());
        QCOMPARE(CSuperPIN::instance()->getSuperPinExported(), 1);
        QCOMPARE(CSuperPIN::instance()->getSuperPinAsString(), m_SuperPinText);
        QVERIFY(CSuperPIN::instance()->loadSuperPin());
    }

    void recoveryCode()
    {
        givePackage();
        // The recovery data is the super PIN encrypted under the user's recovery key, so the code
        // itself opens nothing: the server checks it and hands out the data.
        const QString recoveryData
            = CKeyAES::encrypt(nullptr, recoveryKey(kPinUser, 14), m_SuperPin).toBase64();
        setAccount({{"recoverycode", kRecoveryCode}, {"recoverydata", recoveryData}});
        m_Secrets << recoveryData;
        // An empty user name stands for the registered one, here kPinUser as set in
        // initTestCase(). The key above was made for that name, so another one would not decrypt
        // the data.
        QCOMPARE(CSuperPIN::instance()->recoveryDataToSuperPin(recoveryData, QString()), m_SuperPinText);

        QString password = kRecoveryCode;
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        CRegResult::Code code = CRegResult::Failed;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), false, reason, code, 0, QString())),
            3);
        // The path runs from code to recovery data, from there to the super PIN and on to the
        // pass-phrase package, whose content ends up in the string.
        QCOMPARE(password, kPinPassword);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), m_SuperPin.toByteArray());
    }

    void refusedRecoveryCode()
    {
        givePackage();
        // The account holds a different code from the one sent, so the server refuses the exchange
        // with -3.
        setAccount({{"recoverycode", "A-00-0000-0000"}});
        QString password = kRecoveryCode;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), false, reason, code, 0, QString())),
            0);
        QCOMPARE(int(reason), int(CSuperPIN::R_WrongRecoveryCode));
        QCOMPARE(int(code), -3);
    }

    void recoveryKeyTakesFourteenBytes()
    {
        // Both texts encrypt the same super PIN for the same user; their keys differ just in
        // whether the final "y" of the suffix is included.
        const QString data15
            = CKeyAES::encrypt(nullptr, recoveryKey(kPinUser, 15), m_SuperPin).toBase64();
        const QString data14
            = CKeyAES::encrypt(nullptr, recoveryKey(kPinUser, 14), m_SuperPin).toBase64();
        m_Secrets << data14 << data15;
        QCOMPARE(CSuperPIN::instance()->superPinKey(kPinUser).toByteArray(),
            recoveryKey(kPinUser, 14).toByteArray());
        QCOMPARE(CSuperPIN::instance()->recoveryDataToSuperPin(data14, kPinUser), m_SuperPinText);
        // Data that does not open under the derived key gives an empty string, not a damaged super
        // PIN.
        QVERIFY(CSuperPIN::instance()->recoveryDataToSuperPin(data15, kPinUser).isEmpty());
        // Another user's key does not open it either.
        QVERIFY(
            CSuperPIN::instance()->recoveryDataToSuperPin(data14, QStringLiteral("bob")).isEmpty());
    }

    void wrongCredentials_data()
    {
        QTest::addColumn<QString>("credential");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("code");
        // This is a well-formed super PIN of the right length that belongs to no package here, so
        // it is treated as a super PIN and not as a password.
        const QString otherPin
            = CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, '\x01')));
        // The reason follows the form of the credential, 5 for a password and 6 for a super PIN.
        // The code tells where it failed: -3 when the server refused, 0 when the exchange went
        // through and the package then did not open locally.
        QTest::newRow("password, refused by the server") << "wrong password" << false << 5 << -3;
        QTest::newRow("password, package does not open") << "wrong password" << true << 5 << 0;
        QTest::newRow("super PIN, refused by the server") << otherPin << false << 6 << -3;
        QTest::newRow("super PIN, package does not open") << otherPin << true << 6 << 0;
    }

    void wrongCredentials()
    {
        QFETCH(QString, credential);
        QFETCH(bool, authorized);
        QFETCH(int, reason);
        QFETCH(int, code);
        givePackage();
        QString password = credential;
        CSuperPIN::Reason gotReason = CSuperPIN::R_None;
        CRegResult::Code gotCode = CRegResult::Failed;
        const int status = CSuperPIN::instance()->initServerSuperPackage(
            password, QString(), authorized, gotReason, gotCode, 0, QString());
        QVERIFY(status < 3);
        QCOMPARE(int(gotReason), reason);
        QCOMPARE(int(gotCode), code);
        // A failed attempt must leave no super PIN behind, or later calls would take it as loaded.
        QVERIFY(CSuperPIN::instance()->getSuperPin().isEmpty());
    }

    void noPackageThenCreated()
    {
        setAccount({{"superpinpackage", QString()}});
        QString password = kPinPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Failed;
        // An exchange that succeeds but brings an empty package gives status 2 and R_NoPackage,
        // and the account then counts as not encrypted.
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), true, reason, code, 0, QString())),
            2);
        QCOMPARE(int(reason), int(CSuperPIN::R_NoPackage));
        QCOMPARE(CSuperPIN::instance()->getSuperPinStatus(), CSuperPIN::ES_NotEncrypted);
        QVERIFY(CSuperPIN::instance()->getSuperPinAsString().isEmpty());
        QVERIFY(CSuperPIN::instance()->recoveryUrl().isEmpty());

        QVERIFY(
            CSuperPIN::instance()->createAndUploadSuperPin(CKeyAES::fromString(kPinPassword), reason));
        QCOMPARE(int(reason), 0);
        QVERIFY(!storedPackage().isEmpty());
        m_Secrets << storedPackage();
        // The super PIN is made inside the call, so the test reads it back to compare it with the
        // hash stored on the account and, after the reset, with the one the package yields.
        const CKeyAES made = CSuperPIN::instance()->getSuperPin();
        QCOMPARE(made.getSize(), 32);
        QCOMPARE(superPinHash(), CSuperPIN::instance()->superPinHash(made.getData()));

        // A fresh device opens the uploaded package with the password.
        CSuperPIN::instance()->resetForTesting();
        QString again = kPinPassword;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     again, QString(), false, reason, code, 0, QString())),
            3);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), made.toByteArray());
    }

    void passwordChangedElsewhere()
    {
        givePackage(); // under kPinPassword
        const QString newPassword = QStringLiteral("new secret 99");
        // The account and the local hash move to the new password while the stored package stays
        // under the old one, which is the state after a change on another device.
        setAccount({{"password", newPassword}});
        CRegServer::instance()->setLocalUserPasswordMD5(md5Hash(newPassword), nullptr);

        QString password = newPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        CRegResult::Code code = CRegResult::Failed;
        // The old password goes in as the second argument: the new one cannot open the package,
        // the old one can, and the package is then stored again under the new one.
        const int status = CSuperPIN::instance()->initServerSuperPackage(
            password, kPinPassword, true, reason, code, 0, QString());
        QCOMPARE(status, 3);
        QCOMPARE(int(code), 0);
        // The package was replaced by the call, so the new text joins the secrets beside the one
        // from givePackage().
        m_Secrets << storedPackage();

        // The stored package now opens with the new password only.
        CSuperPIN::instance()->resetForTesting();
        QString fresh = newPassword;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     fresh, QString(), true, reason, code, 0, QString())),
            3);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), m_SuperPin.toByteArray());
        // A further reset is needed, since a super PIN still loaded from the step before would
        // hide that the old password no longer opens the package.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::Reason oldReason = CSuperPIN::R_None;
        QString old = kPinPassword;
        QVERIFY(CSuperPIN::instance()->initServerSuperPackage(
                    old, QString(), true, oldReason, code, 0, QString())
            < 3);
        QCOMPARE(int(oldReason), int(CSuperPIN::R_WrongPassword));
    }

    void createNewPackageForNewPassword()
    {
        givePackage();
        QString oldPassword = kPinPassword;
        QString package;
        CSuperPIN::Reason reason = CSuperPIN::R_Failed;
        CRegResult::Code code = CRegResult::Failed;
        // The old password opens the present package, and the same super PIN is wrapped again for
        // the new password. The result comes back in `package`.
        QCOMPARE(int(CSuperPIN::instance()->createNewSuperPinPackage(
                     oldPassword, true, QStringLiteral("next one"), package, reason, code)),
            3);
        QVERIFY(!package.isEmpty());
        m_Secrets << package;
        CSuperPIN::instance()->resetForTesting();
        CKeyAES credential = CKeyAES::fromString(QStringLiteral("next one"));
        // The new package is handed over as the last argument instead of being read from the
        // account, and the super PIN it yields must be the one from before.
        QCOMPARE(int(CSuperPIN::instance()->loadServerPinPackage(
                     credential, true, reason, code, 0, package)),
            3);
        QCOMPARE(CSuperPIN::instance()->getSuperPin().toByteArray(), m_SuperPin.toByteArray());
    }

    void exchangeResults_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<int>("reason");
        // With result 0 no fault is set and the double answers by itself. The three rows with -3
        // differ only in the credential, which decides between reasons 5, 6 and 7.
        QTest::newRow("0") << 0 << kPinPassword << 0;
        QTest::newRow("-3, password") << -3 << kPinPassword << 5;
        // These are the same 32 bytes as in m_SuperPin, so without the forced -3 the server would
        // accept this credential.
        QTest::newRow("-3, super PIN")
            << -3 << CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, '\x3c')))
            << 6;
        QTest::newRow("-3, recovery code") << -3 << kRecoveryCode << 7;
        QTest::newRow("-1014") << -1014 << kPinPassword << 1;
        QTest::newRow("other") << -1001 << kPinPassword << 3;
        QTest::newRow("no answer") << -2000 << kPinPassword << 3;
    }

    void exchangeResults()
    {
        QFETCH(int, result);
        QFETCH(QString, credential);
        QFETCH(int, reason);
        givePackage();
        // No result can be forced for a missing answer, so the double drops its reply instead, up
        // to five times in case the request is repeated.
        if (result == -2000)
            QVERIFY(m_Fixture.server().addFault({{"command", "superpinexchange"}, {"action", "drop"}, {"count", 5}}) >= 0);
        else if (result != 0)
            forceResult("superpinexchange", result);
        CSuperPIN::Reason got = CSuperPIN::R_None;
        unsigned long long capabilities = 0;
        QString package;
        QString recoveryData;
        QCOMPARE(int(CSuperPIN::instance()->superPinExchange(CKeyAES::fromString(credential), false,
                     got, capabilities, package, recoveryData)),
            result);
        QCOMPARE(int(got), reason);
        // An exchange on its own opens no package, so even result 0 leaves the status
        // undetermined. Only -1014 settles it, as not encrypted.
        QCOMPARE(CSuperPIN::instance()->getSuperPinStatus(),
            result == -1014 ? CSuperPIN::ES_NotEncrypted : CSuperPIN::ES_Undetermined);
    }

    void notSupportedIsNotAskedAgain()
    {
        // An account whose server has no super-PIN packages.
        forceResult("superpinexchange", -1014, 5);
        QString password = kPinPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        QVERIFY(CSuperPIN::instance()->initServerSuperPackage(
                    password, QString(), true, reason, code, 0, QString())
            < 3);
        QCOMPARE(int(reason), 1);
        QCOMPARE(int(code), -1014);
        QCOMPARE(CSuperPIN::instance()->getSuperPinStatus(), CSuperPIN::ES_NotEncrypted);
        QCOMPARE(requests("superpinexchange"), 1);
        // The remembered status answers this call: 2 is returned and the request count stays at 1,
        // also after loadSuperPin().
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), true, reason, code, 0, QString())),
            2);
        QVERIFY(!CSuperPIN::instance()->loadSuperPin());
        QCOMPARE(requests("superpinexchange"), 1);
    }

    void packageForms_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("reason");
        // The form is either a keyword that packageForms() turns into a changed copy of a real
        // package, or, if it matches none, the package text itself. Unreadable packages give
        // status 1 with reason 4.
        QTest::newRow("keys in another order, white space, text after NUL")
            << "reordered" << 3 << 0;
        QTest::newRow("not JSON") << "{\"p-phrase-salt\": " << 1 << 4;
        QTest::newRow("JSON but no object") << "[1, 2]" << 1 << 4;
        QTest::newRow("salt missing") << "no-salt" << 1 << 4;
        QTest::newRow("encrypted package missing") << "no-blob" << 1 << 4;
        QTest::newRow("iterations beyond reason") << "huge-iter" << 1 << 4;
    }

    void packageForms()
    {
        QFETCH(QString, form);
        QFETCH(int, status);
        QFETCH(int, reason);
        givePackage();
        bool ok = false;
        QVariantMap map = QtJson::parse(storedPackage(), ok).toMap();
        QVERIFY(ok);
        QString text;
        if (form == QLatin1String("reordered")) {
            // White space varies, the keys are out of order, and a NUL with more text follows the
            // closing brace. The package must still open, so reading has to end at the NUL.
            text = QStringLiteral("\n{ \"p-phrase-iter\" :17,\n\t\"enc-s-pin-pkg\":\"%1\" ,"
                                  "\"p-phrase-salt\"  : \"%2\", \"enc-p-phrase-pkg\":\"%3\"}  ")
                       .arg(map.value(QStringLiteral("enc-s-pin-pkg")).toString(),
                           map.value(QStringLiteral("p-phrase-salt")).toString(),
                           map.value(QStringLiteral("enc-p-phrase-pkg")).toString())
                + QChar(0) + QStringLiteral("trailing garbage");
        } else if (form == QLatin1String("no-salt")) {
            map.remove(QStringLiteral("p-phrase-salt"));
            text = QString::fromUtf8(QtJson::serialize(map));
        } else if (form == QLatin1String("no-blob")) {
            // This part holds the super PIN encrypted under the password, so a password credential
            // cannot get anywhere without it.
            map.remove(QStringLiteral("enc-s-pin-pkg"));
            text = QString::fromUtf8(QtJson::serialize(map));
        } else if (form == QLatin1String("huge-iter")) {
            // A value of 60 in place of the usual 17 must be turned down as unreadable instead of
            // being worked through.
            map.insert(QStringLiteral("p-phrase-iter"), 60);
            text = QString::fromUtf8(QtJson::serialize(map));
        } else {
            text = form;
        }
        // Just the part before the NUL is the package. Malformed texts are added too, so they must
        // not be logged either.
        m_Secrets << text.section(QChar(0), 0, 0);
        // A NUL cannot travel in the XML reply: that form is handed over as
        // the package a caller already holds.
        const bool handed = text.contains(QChar(0));
        // For the handed form the account keeps the package from givePackage(), and the text
        // passed as the last argument is used instead.
        if (!handed)
            setAccount({{"superpinpackage", text}});
        QString password = kPinPassword;
        CSuperPIN::Reason got = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Failed;
        QCOMPARE(int(CSuperPIN::instance()->initServerSuperPackage(
                     password, QString(), false, got, code, 0, handed ? text : QString())),
            status);
        QCOMPARE(int(got), reason);
    }

    void superPinHashForLogin()
    {
        // No package was given to the account: the hash and a new package are worked out from the
        // super PIN text and the password alone.
        QString package;
        const QString hash
            = CSuperPIN::instance()->getServerSuperPinHash(m_SuperPinText, kPinPassword, &package);
        QCOMPARE(hash, CSuperPIN::instance()->superPinHash(m_SuperPin.getData()));
        QVERIFY(!package.isEmpty());
        m_Secrets << package;
        // An ordinary password in the super PIN's place gives an empty hash, which tells a caller
        // that the text was no super PIN.
        QVERIFY(
            CSuperPIN::instance()->getServerSuperPinHash(kPinPassword, kPinPassword, &package).isEmpty());
        // The account password hash of a super-PIN text is its super-PIN hash.
        bool isSuperPin = false;
        QCOMPARE(CRegServer::instance()->getMD6Hash(m_SuperPinText, &isSuperPin), hash);
        QVERIFY(isSuperPin);
    }

    void superPinExportedAsksOnce()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        // One forced failure leaves the state at -1, meaning unknown, so the next call has to ask
        // again. That one succeeds and is remembered, which gives request counts of 1, 2 and 2.
        forceResult("querycapability", -1001);
        superPin->superPinExported();
        QCOMPARE(requests("querycapability"), 1);
        QCOMPARE(superPin->getSuperPinExported(), -1);
        superPin->superPinExported();
        QCOMPARE(requests("querycapability"), 2);
        QCOMPARE(superPin->getSuperPinExported(), 1);
        // The fresh account was set up without a capability; after the successful call its bit
        // 0x20 is set.
        QVERIFY(account("capability").toULongLong() & 0x20);
        superPin->superPinExported();
        QCOMPARE(requests("querycapability"), 2);
    }

    void recoveryLink()
    {
        givePackage();
        CRegServer::instance()->setExternalCookie(QString());
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CKeyAES credential = CKeyAES::fromString(kPinPassword);
        CRegResult::Code code = CRegResult::Failed;
        // The link carries the super PIN, so the package has to be loaded first;
        // noPackageThenCreated() shows that recoveryUrl() is empty without one.
        QCOMPARE(int(CSuperPIN::instance()->loadServerPinPackage(
                     credential, true, reason, code, 0, QString())),
            3);
        const QString link = CSuperPIN::instance()->recoveryUrl();
        QVERIFY(link.contains(QStringLiteral("?lang=")));
        // The name is 17 bytes long, which makes 24 base64 characters with one "=" of padding, or
        // 23 once the padding is left off.
        const QString user = QString::fromLatin1(kPinUser.toUtf8().toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QVERIFY(link.contains(QStringLiteral("&p=recovery&u=") + user + QStringLiteral("&s=")));
        const QString s = link.section(QStringLiteral("&s="), 1);
        QVERIFY(!s.isEmpty());
        // These three characters have a meaning of their own in a URL, so the value has to use the
        // URL alphabet without padding. fromBase64() reads that form back below.
        QVERIFY(!s.contains(QLatin1Char('+')));
        QVERIFY(!s.contains(QLatin1Char('/')));
        QVERIFY(!s.contains(QLatin1Char('=')));
        m_Secrets << s << link;
        // The recovery page reads it with the recovery key of the user.
        QCOMPARE(
            CKeyAES::decrypt(nullptr, recoveryKey(kPinUser, 14), CKeyAES::fromBase64(s)).toByteArray(),
            m_SuperPin.toByteArray());
    }

    void passwordHashSetterRefusesSuperPinHash()
    {
        CRegServer *server = CRegServer::instance();
        CPhrase phrase;
        const QString hash = CSuperPIN::instance()->superPinHash(m_SuperPin.getData());
        // With a phrase to fill in, the setter refuses a super-PIN hash, reports phrase 156 and
        // keeps the old value. With nullptr it stores the same hash, which is also how init()
        // calls it.
        QVERIFY(!server->setLocalUserPasswordMD5(hash, &phrase));
        QCOMPARE(int(phrase.phraseID), 156);
        QCOMPARE(server->getLocalUserPasswordMD5(), md5Hash(kPinPassword));
        QVERIFY(server->setLocalUserPasswordMD5(hash, nullptr));
        QCOMPARE(server->getLocalUserPasswordMD5(), hash);
    }

private:
    QTemporaryDir m_Home;
    // A pointer lets the capture begin in initTestCase() and end in cleanupTestCase() instead of
    // living as long as the test object.
    std::unique_ptr<CLogCapture> m_Log;
    CRegRequestFixture m_Fixture;
    CKeyAES m_SuperPin;
    QString m_SuperPinText;
    // Entries pile up over the whole run and init() does not clear them, because the log is
    // searched once at the very end. A test that makes new secret material has to add it here, or
    // a leak of it goes unnoticed.
    QStringList m_Secrets;
};

KM_TEST_MAIN(TestServerPinPackage)
#include "tst_serverpinpackage.moc"
