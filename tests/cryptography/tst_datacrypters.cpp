/*
 * Checks which key each crypter encrypts with and which keys it can decrypt with, by computing the
 * expected keys independently and comparing them with what the crypters do. The free functions
 * derive those keys from the master pass phrase, the user name and the password, build blobs of a
 * chosen type under a chosen key, and turn a row's label into a crypter. The tests share the
 * process-wide CSuperPIN and the registration-server fixture, so init() resets both first, and a
 * test then sets up its state with setStatus() or storePackage() before it creates crypters.
 */
#include <QtTest>

#include <memory>

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QTemporaryDir>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/StaticKeyCrypter.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/SuperPinCrypter.h"
#include "cryptography/UserDataCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

const QString kUser = QStringLiteral("Alice.Example");
const QString kPassword = QStringLiteral("account password");

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The phrase has 32 characters but 35 UTF-8 bytes, as fixedSettingsAreRefused checks, so it holds
// non-ASCII characters and the encoding used here changes each key built from it.
QByteArray phraseBytes()
{
    return CKernel::sSettings()->getSettingAsString(CSetting::MASTER_PASS_PHRASE).toUtf8();
}

// The keys, computed here from their definitions.
QByteArray masterKeyBytes()
{
    // The hash runs over the 35 encoded bytes and gives 32 bytes, the size of an AES-256 key.
    return sha256(phraseBytes());
}

QByteArray defaultKeyBytes(const QString &user)
{
    // fromLatin1 turns each byte of the encoded phrase into a character of its own, and toUtf8
    // then encodes those above 0x7F a second time. A character stored as C3 A9 thus enters the
    // hash as C3 83 C2 A9. Decoding the phrase with fromUtf8 would give a different key, and the D
    // entries of keyTable would no longer match.
    return sha256((user + QLatin1Char('#') + QString::fromLatin1(phraseBytes())).toUtf8());
}

// The name is lower-cased before hashing, so "Alice.Example" and "ALICE.EXAMPLE" give one key.
// defaultKeyBytes hashes the name as it stands.
QByteArray legacyKeyBytes(const QString &user)
{
    const QByteArray a = sha256(user.toLower().toUtf8());
    const QByteArray b = masterKeyBytes();
    QByteArray mixed;
    // Bytes of the two digests alternate: a0 b0 a1 b1 up to a31 b31. The resulting 64 bytes are
    // hashed once more to get back to 32.
    for (int i = 0; i < 32; ++i)
        mixed += QByteArray(1, a.at(i)) + QByteArray(1, b.at(i));
    return sha256(mixed);
}

// A legacy blob: a QDataStream of IV and AES-256-CBC ciphertext.
QByteArray dataCryptersLegacyBlob(const QByteArray &key, const QByteArray &plain)
{
    // A fixed IV of one AES block (16 bytes) makes the blob the same for the same key and text.
    const QByteArray iv(16, '\x11');
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough. The 12 bytes of "row value 42"
    // become 16 bytes of ciphertext in a buffer of 44.
    QByteArray out(plain.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
        reinterpret_cast<const unsigned char *>(key.constData()),
        reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(out.data()), &n1,
        reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
    // The last padded block goes right behind the n1 bytes that the update call produced; n1 + n2
    // is then the true length, and the rest of the buffer is cut off below.
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(context);
    QByteArray blob;
    QDataStream stream(&blob, QIODevice::WriteOnly);
    // QDataStream puts a 32-bit big-endian length before each array, so the blob starts with 00 00
    // 00 10 and the IV. For 12 bytes of plain text it has 4 + 16 + 4 + 16 = 40 bytes.
    stream << iv << out.left(n1 + n2);
    return blob;
}

// A blob of the given crypt type under the given key; the legacy form for 255.
QByteArray blobOf(int type, const QByteArray &key, const QByteArray &plain)
{
    if (type == 255)
        return dataCryptersLegacyBlob(key, plain);
    QByteArray blob;
    CSAESWrapper::encryptWithKey(
        nullptr, 2, CSAES::CryptType(type), plain, CKeyAES::fromByteArray(key), &blob);
    return blob;
}

// The last return takes every label that no branch above matched, so a new kind needs its own
// branch before it. The caller owns the crypter.
std::unique_ptr<IEncryption> makeCrypter(const QString &kind)
{
    if (kind == QLatin1String("static key"))
        return std::unique_ptr<IEncryption>(
            new CStaticKeyCrypter(CKeyAES::fromByteArray(QByteArray(32, 'K'))));
    if (kind == QLatin1String("master"))
        return std::unique_ptr<IEncryption>(new CStaticMasterCrypter);
    if (kind == QLatin1String("password"))
        return std::unique_ptr<IEncryption>(new CStaticPasswordCrypter(kPassword));
    if (kind == QLatin1String("user data"))
        return std::unique_ptr<IEncryption>(new CUserDataCrypter(kUser));
    if (kind == QLatin1String("local"))
        return std::unique_ptr<IEncryption>(new CLocalCrypter);
    return std::unique_ptr<IEncryption>(new CSuperPinCrypter);
}

// Records the crypt type it is asked for.
class CTypeSpy : public CUserDataCrypter
{
public:
    CTypeSpy()
        : CUserDataCrypter(kUser)
    {
    }
    // Notes the type and then lets the base class choose the key, so that decryption runs as it
    // would without the spy.
    CKeyAES getDecryptionKey(CSAES::CryptType type) override
    {
        asked = int(type);
        return CUserDataCrypter::getDecryptionKey(type);
    }
    // -1 is none of the types used here, so a test can tell "never asked" from "asked for type 0".
    int asked = -1;
};

} // namespace

class TestDataCrypters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // HOME is redirected before the fixture and the settings are first used below, so whatever
        // reads it from then on gets the temporary folder.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        // The account lives on the registration-server double.
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        QVERIFY(CKernel::sSettings());
        // The local and super PIN crypters are created without a user name, yet keyTable expects
        // them to use keys built from kUser. The registered name therefore has to be the same one.
        CRegServer::instance()->setRegUserName(kUser);
        // The two values differ, so mixing up super PIN and salt would change the HMAC that
        // hashedSuperPin() computes.
        m_SuperPin = QByteArray(32, '\x5e');
        m_HashSalt = QByteArray(32, '\x21');
    }

    void cleanupTestCase() { m_Fixture.tearDown(); }

    // Qt Test calls this before each test function and before each data row, so the status and
    // keys set for one row of keyTable do not reach the next.
    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
    }

    // Counts the exchange commands that the server double has seen. It can stand among the private
    // slots because Qt Test runs only slots that return void and take no parameters; the same
    // holds for the helpers below.
    int exchanges() { return m_Fixture.serviceCommands().count(QStringLiteral("superpinexchange")); }

    // The super-PIN package the account keeps on the server.
    void storePackage(const QString &package)
    {
        // When this check fails it leaves the helper, not the calling test. The failure is still
        // recorded, but the caller goes on.
        QVERIFY2(m_Fixture.server().addUser({{"name", "anna"}, {"superpinpackage", package}}),
            qPrintable(m_Fixture.server().lastError()));
    }

    // Local status 3 with both keys loaded, or 2 (not encrypted).
    void setStatus(int status)
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        // Status 3 is reached by installing keys, not by setting a number. Any other value changes
        // the status alone and loads no key.
        if (status == 3) {
            superPin->installLocalKeyForTesting(
                CKeyAES::fromByteArray(m_SuperPin), CKeyAES::fromByteArray(m_HashSalt));
            superPin->installSuperPinForTesting(CKeyAES::fromByteArray(m_SuperPin));
        } else {
            superPin->setEncryptionStatus(CSuperPIN::EncryptionStatus(status));
        }
    }

    // Uses the same two values that setStatus(3) installs as local key material. keyTable expects
    // this HMAC to be the key of type 1 blobs.
    QByteArray hashedSuperPin() const
    {
        return CKeyAES::hmac(CKeyAES::fromByteArray(m_SuperPin), CKeyAES::fromByteArray(m_HashSalt))
            .toByteArray();
    }

    void keyTable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("writtenType");
        // For types 0, 1, 2, 255: which key decrypts: K static, M master,
        // P password, D default, H hashed super PIN, S super PIN, L legacy.
        QTest::addColumn<QString>("readKeys");

        // These four kinds ignore the local status, so both statuses expect the same keys. The
        // position in the string is the index of the type: "DDDL" means that types 0, 1 and 2 read
        // with the default key and type 255 with the legacy key.
        for (int status : {2, 3}) {
            QTest::addRow("static key, status %d", status) << "static key" << status << 0 << "KKKK";
            QTest::addRow("master, status %d", status) << "master" << status << 0 << "MMMM";
            QTest::addRow("password, status %d", status) << "password" << status << 0 << "PPPP";
            QTest::addRow("user data, status %d", status) << "user data" << status << 0 << "DDDL";
        }
        // A dash means that no key may read the type. With status 2 neither a hashed nor a plain
        // super PIN is loaded, so types 1 and 2 stay closed, while types 0 and 255 need just the
        // phrase and the user name.
        QTest::newRow("local, status 2") << "local" << 2 << 0 << "D--L";
        QTest::newRow("local, status 3") << "local" << 3 << 1 << "DHSL";
        QTest::newRow("super PIN, status 2") << "super PIN" << 2 << 0 << "D--L";
        // With status 3 the two kinds read the same four types but write differently: "local"
        // writes type 1 and "super PIN" type 2.
        QTest::newRow("super PIN, status 3") << "super PIN" << 3 << 2 << "DHSL";
    }

    void keyTable()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(int, writtenType);
        QFETCH(QString, readKeys);
        setStatus(status);

        // One candidate for each letter used in readKeys. Trying all of them shows that the right
        // key works and also that the others do not.
        QHash<QChar, QByteArray> keys;
        keys.insert(QLatin1Char('K'), QByteArray(32, 'K'));
        keys.insert(QLatin1Char('M'), masterKeyBytes());
        keys.insert(QLatin1Char('P'), sha256(kPassword.toUtf8()));
        keys.insert(QLatin1Char('D'), defaultKeyBytes(kUser));
        keys.insert(QLatin1Char('H'), hashedSuperPin());
        keys.insert(QLatin1Char('S'), m_SuperPin);
        keys.insert(QLatin1Char('L'), legacyKeyBytes(kUser));

        // What it writes: the type byte, under the key that reads it back.
        std::unique_ptr<IEncryption> crypter = makeCrypter(kind);
        const QByteArray plain("row value 42");
        QByteArray blob;
        QVERIFY(crypter->encrypt(nullptr, plain, blob));
        // Byte 1 of a blob holds the crypt type. The cast to quint8 keeps a value above 127 from
        // turning negative where char is signed.
        QCOMPARE(int(quint8(blob.at(1))), writtenType);
        QByteArray back;
        QVERIFY(crypter->decrypt(nullptr, blob, back));
        QCOMPARE(back, plain);

        // What it reads: per type exactly the expected key.
        const int types[] = {0, 1, 2, 255};
        // Four types times seven keys, less the three skipped legacy cases, make 25 decryptions
        // per row.
        for (int i = 0; i < 4; ++i) {
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (it.key() == QLatin1Char('L') && types[i] != 255)
                    continue; // the legacy key only ever reads legacy data
                // The second half compares key bytes, not letters, so two letters that happened to
                // hold equal bytes would both be expected to read. The dash is excluded before the
                // lookup because it has no entry.
                const bool expected = readKeys.at(i) == it.key()
                    || (readKeys.at(i) != QLatin1Char('-')
                        && keys.value(readKeys.at(i)) == it.value());
                // A legacy blob under a wrong key may pass its padding test
                // by chance; only the right bytes count as read.
                QByteArray out;
                // Each attempt gets a new crypter, so nothing kept from a previous attempt can
                // affect the result.
                const bool ok
                    = makeCrypter(kind)->decrypt(nullptr, blobOf(types[i], it.value(), plain), out)
                    && out == plain;
                QVERIFY2(ok == expected,
                    qPrintable(QStringLiteral("type %1 key %2").arg(types[i]).arg(it.key())));
            }
        }
    }

    void localCrypterFollowsTheLocalEncryption()
    {
        setStatus(2);
        QByteArray before;
        QVERIFY(CLocalCrypter().encrypt(nullptr, QByteArray("before"), before));
        QCOMPARE(quint8(before.at(1)), quint8(0x00));

        setStatus(3);
        QByteArray after;
        QVERIFY(CLocalCrypter().encrypt(nullptr, QByteArray("after"), after));
        QCOMPARE(quint8(after.at(1)), quint8(0x01));

        QByteArray out;
        // The type is stored in the blob, so data written before the local encryption was switched
        // on still reads afterwards. Type 0 uses the default key, whatever the status is now.
        QVERIFY(CLocalCrypter().decrypt(nullptr, before, out));
        QCOMPARE(out, QByteArray("before"));
        QVERIFY(CLocalCrypter().decrypt(nullptr, after, out));
        QCOMPARE(out, QByteArray("after"));

        // Locked again: type 1 no longer reads.
        CSuperPIN::instance()->resetForTesting();
        QVERIFY(!CLocalCrypter().decrypt(nullptr, after, out));
        // The default key comes from the phrase and the user name alone, so the reset does not
        // touch it.
        QVERIFY(CLocalCrypter().decrypt(nullptr, before, out));
    }

    void legacyKeyTakesLowerCase()
    {
        const QByteArray plain("legacy secret");
        const QByteArray blob = dataCryptersLegacyBlob(legacyKeyBytes(kUser), plain);
        // The legacy key is the same for every case of the name.
        QCOMPARE(legacyKeyBytes(kUser), legacyKeyBytes(kUser.toUpper()));
        // These are the three kinds whose last letter in keyTable is L.
        for (const QString &kind :
            {QStringLiteral("user data"), QStringLiteral("local"), QStringLiteral("super PIN")}) {
            QByteArray out;
            QVERIFY2(makeCrypter(kind)->decrypt(nullptr, blob, out), qPrintable(kind));
            QCOMPARE(out, plain);
        }
        QByteArray out;
        QVERIFY(CUserDataCrypter(kUser.toUpper()).decrypt(nullptr, blob, out));
        // The default key keeps the exact case.
        QByteArray lowerBlob;
        QVERIFY(CUserDataCrypter(kUser.toLower()).encrypt(nullptr, plain, lowerBlob));
        // "alice.example" and "Alice.Example" have different default keys, so the blob of one name
        // is closed to the other.
        QVERIFY(!CUserDataCrypter(kUser).decrypt(nullptr, lowerBlob, out));
        QVERIFY(CUserDataCrypter(kUser.toLower()).decrypt(nullptr, lowerBlob, out));
    }

    void staticKeyWithoutKeyFails()
    {
        QByteArray blob;
        // A crypter built without a key reports failure and leaves the output empty; it does not
        // fall back to another key.
        QVERIFY(!CStaticKeyCrypter().encrypt(nullptr, QByteArray("x"), blob));
        QVERIFY(blob.isEmpty());
    }

    void passwordCase()
    {
        QByteArray blob;
        QVERIFY(CStaticPasswordCrypter(QStringLiteral("Secret"))
                    .encrypt(nullptr, QByteArray("p"), blob));
        QByteArray out;
        QVERIFY(CStaticPasswordCrypter(QStringLiteral("Secret")).decrypt(nullptr, blob, out));
        QCOMPARE(out, QByteArray("p"));
        // The key is the SHA-256 of the password as typed, so a change of case gives a different
        // key.
        QVERIFY(!CStaticPasswordCrypter(QStringLiteral("secret")).decrypt(nullptr, blob, out));
        QVERIFY(!CStaticPasswordCrypter(QStringLiteral("SECRET")).decrypt(nullptr, blob, out));
    }

    void superPinCrypterNotEncrypted()
    {
        setStatus(2);
        QByteArray blob;
        QVERIFY(CSuperPinCrypter().encrypt(nullptr, QByteArray("backup"), blob));
        QCOMPARE(int(quint8(blob.at(1))), 0);
        QCOMPARE(exchanges(), 0);
        QByteArray out;
        // Reading the blob with a static crypter that holds the default key proves which key was
        // used, without going through the super PIN code again.
        QVERIFY(CStaticKeyCrypter(CKeyAES::fromByteArray(defaultKeyBytes(kUser)))
                    .decrypt(nullptr, blob, out));
        QCOMPARE(out, QByteArray("backup"));
    }

    void superPinCrypterLoadsTheSuperPin()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        // The login left the password; the account has no package yet.
        QString password = kPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Failed;
        // The result 2 is the "not encrypted" status. This step has to come first: it supplies the
        // password that the crypter later needs to open the package.
        QCOMPARE(int(superPin->initServerSuperPackage(
                     password, QString(), true, reason, code, 0, QString())),
            2);
        // Now a package exists on the server; the super PIN is not loaded.
        const QString package = superPin->createSuperPinPackage(
            CKeyAES::fromString(kPassword), CKeyAES::fromByteArray(m_SuperPin), reason);
        // An empty string is how the end of this test expresses "no package", so an empty result
        // must not be stored as if it were one.
        QVERIFY(!package.isEmpty());
        storePackage(package);
        superPin->setSuperPinStatus(CSuperPIN::ES_EncryptedLocked);
        // Only the difference counts, because the steps above may have made exchanges of their
        // own.
        const int before = exchanges();

        QByteArray out;
        // A type 2 blob with the super PIN locked makes the crypter fetch the package once, open
        // it and keep the super PIN, which the three checks below confirm.
        QVERIFY(
            CSuperPinCrypter().decrypt(nullptr, blobOf(2, m_SuperPin, QByteArray("saved")), out));
        QCOMPARE(out, QByteArray("saved"));
        QCOMPARE(exchanges(), before + 1);
        QCOMPARE(superPin->getSuperPin().toByteArray(), m_SuperPin);

        // Without a package the super PIN stays unavailable: type 2 fails.
        superPin->resetForTesting();
        storePackage(QString());
        QVERIFY(
            !CSuperPinCrypter().decrypt(nullptr, blobOf(2, m_SuperPin, QByteArray("saved")), out));
    }

    // A crypter that must not wait (NeverLoadPackage) never asks the
    // server for a package that is not loaded: a key under the super PIN
    // is then unavailable and the package recorded as wanted, and an
    // encryption goes under the default key. Once loaded (loadPackage, one
    // exchange) the same crypter reads and writes under the super PIN.
    void superPinCrypterThatNeverLoads_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("super PIN locked") << int(CSuperPIN::ES_EncryptedLocked);
        QTest::newRow("super PIN undetermined") << int(CSuperPIN::ES_Undetermined);
    }

    void superPinCrypterThatNeverLoads()
    {
        QFETCH(int, status);
        CSuperPIN *superPin = CSuperPIN::instance();
        QString password = kPassword;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Failed;
        QCOMPARE(int(superPin->initServerSuperPackage(password, QString(), true, reason, code, 0, QString())), 2);
        storePackage(superPin->createSuperPinPackage(
            CKeyAES::fromString(kPassword), CKeyAES::fromByteArray(m_SuperPin), reason));
        // Only the local key is installed. The super PIN itself stays unloaded, in the status
        // given by the row.
        superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(m_SuperPin), CKeyAES::fromByteArray(m_HashSalt));
        superPin->setSuperPinStatus(CSuperPIN::EncryptionStatus(status));
        const int before = exchanges();
        QVERIFY(CSuperPinCrypter::packageNotLoaded());
        QVERIFY(CSuperPinCrypter::packageWantedForEncryption());

        const QByteArray saved = blobOf(2, m_SuperPin, QByteArray("saved"));
        QByteArray out;
        // packageWanted() belongs to one crypter object, so each case uses its own; the request
        // noted by this reader would otherwise hide that plainReader made none.
        CSuperPinCrypter reader(CSuperPinCrypter::NeverLoadPackage);
        QVERIFY(!reader.decrypt(nullptr, saved, out));
        QVERIFY(reader.packageWanted());
        CSuperPinCrypter plainReader(CSuperPinCrypter::NeverLoadPackage);
        // Type 0 needs just the default key, so the missing package does not matter.
        QVERIFY(plainReader.decrypt(nullptr, blobOf(0, defaultKeyBytes(kUser), QByteArray("plain")), out));
        QCOMPARE(out, QByteArray("plain"));
        QVERIFY(!plainReader.packageWanted());
        CSuperPinCrypter writer(CSuperPinCrypter::NeverLoadPackage);
        QByteArray blob;
        QVERIFY(writer.encrypt(nullptr, QByteArray("backup"), blob));
        // The blob names the key really used, so data written under the fallback key stays
        // readable later.
        QCOMPARE(int(quint8(blob.at(1))), int(CSAES::CT_Default));
        QVERIFY(writer.packageWanted());
        QCOMPARE(exchanges(), before);
        // The failed attempts contacted nobody and left the super PIN status as the row set it.
        QCOMPARE(int(superPin->getSuperPinStatus()), status);

        // Loading is a separate, explicit step for callers that may wait. Crypters made afterwards
        // find the super PIN without another exchange.
        QVERIFY(CSuperPinCrypter::loadPackage());
        QCOMPARE(exchanges(), before + 1);
        QVERIFY(!CSuperPinCrypter::packageNotLoaded());
        QVERIFY(!CSuperPinCrypter::packageWantedForEncryption());
        CSuperPinCrypter loaded(CSuperPinCrypter::NeverLoadPackage);
        QVERIFY(loaded.decrypt(nullptr, saved, out));
        QCOMPARE(out, QByteArray("saved"));
        QVERIFY(loaded.encrypt(nullptr, QByteArray("backup"), blob));
        QCOMPARE(int(quint8(blob.at(1))), int(CSAES::CT_SuperPin));
        QVERIFY(!loaded.packageWanted());
        QCOMPARE(exchanges(), before + 1);
    }

    void oneByteIsTypeZero()
    {
        CTypeSpy spy;
        QByteArray out;
        // The type is taken from byte 1. A single byte 02 has no byte 1, so type 0 is asked for
        // and not 2; with two bytes the second one gives type 2. Both blobs are too short to
        // decrypt.
        QVERIFY(!spy.decrypt(nullptr, QByteArray("\x02", 1), out));
        QCOMPARE(spy.asked, 0);
        QVERIFY(!spy.decrypt(nullptr, QByteArray("\x02\x02", 2), out));
        QCOMPARE(spy.asked, 2);
    }

    void fixedSettingsAreRefused()
    {
        CSettings *settings = CKernel::sSettings();
        const QString phrase = settings->getSettingAsString(CSetting::MASTER_PASS_PHRASE);
        // 32 characters and 35 bytes: a phrase damaged by a wrong text encoding would fail one of
        // these two checks.
        QCOMPARE(phrase.size(), 32);
        QCOMPARE(phrase.toUtf8().size(), 35);
        QVERIFY(!settings->setSetting(CSetting::MASTER_PASS_PHRASE, QStringLiteral("other")));
        QVERIFY(!settings->setSetting(CSetting::SUPER_PIN_DATA_PASSWORD, QStringLiteral("other")));
        // The phrase enters the master, default and legacy keys, so a refused change must leave it
        // exactly as it was.
        QCOMPARE(settings->getSettingAsString(CSetting::MASTER_PASS_PHRASE), phrase);
        QCOMPARE(CStaticPasswordCrypter::superPinDataPassword().size(), 32);
        // The source decides: the same setting is refused from the settings file and accepted from
        // the distributor file.
        QVERIFY(!CSettings::isAcceptedFrom(CSetting::MASTER_PASS_PHRASE, CSetting::SettingsFile));
        QVERIFY(CSettings::isAcceptedFrom(CSetting::MASTER_PASS_PHRASE, CSetting::DistributorFile));
    }

private:
    QTemporaryDir m_Home;
    CRegRequestFixture m_Fixture;
    QByteArray m_SuperPin;
    QByteArray m_HashSalt;
};

KM_TEST_MAIN(TestDataCrypters)
#include "tst_datacrypters.moc"
