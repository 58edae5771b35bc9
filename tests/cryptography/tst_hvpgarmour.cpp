#include <cstring>

#include <QCryptographicHash>
#include <QtTest>

#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "support/TestMain.h"

namespace {

// Opens the protected state for checks against the armour.
class TestAsymKey : public CSAsymKey
{
public:
    CSDH &dh() { return m_DiffieHellman; }
    int majorVersion() const { return m_MajorVersion; }
    int aesKeyBytes() const { return m_AESKeyBytes; }
    QByteArray version() const { return m_Version.copyAsByteArray(); }
};

const QByteArray s_Package = "application pass phrase";
const QByteArray s_Pass = "device pass phrase";
const QByteArray s_Comment = "This key was created by your Kavrimond software";

std::function<bool()> go()
{
    return [] { return true; };
}

QByteArray errorText(CSAsymKey &key)
{
    return QByteArray(key.getError()->getMessage());
}

bool isEngineError(int code)
{
    return code <= CSAES::ErrUnknownVersion && code >= CSAES::ErrNotRunnable;
}

QByteArray armourMd5(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5);
}

// The plaintext of a blob under a raw AES key, through the blob engine.
QByteArray openBlob(const QByteArray &blob, const QByteArray &key)
{
    CSAESBuffer engine;
    unsigned char *out = nullptr;
    const int n = engine.aes_decrypt_data([] { return true; },
        reinterpret_cast<const unsigned char *>(key.constData()), key.size(),
        reinterpret_cast<const unsigned char *>(blob.constData()), blob.size(), &out);
    if (n < 0)
        return QByteArray();
    const QByteArray plain(reinterpret_cast<const char *>(out), n);
    std::free(out);
    return plain;
}

// Checks the Base64 lines between the empty line and the end line: 76
// characters each, the last one 1 to 76, joined by CR LF. Returns the bytes.
QByteArray base64Lines(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    QByteArray joined;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r'))
                return QByteArray();
            line.chop(1);
            if (line.size() != 76)
                return QByteArray();
        } else if (line.isEmpty() || line.size() > 76) {
            return QByteArray();
        }
        for (char c : line) {
            if (!std::isalnum(uchar(c)) && c != '+' && c != '/' && c != '=')
                return QByteArray();
        }
        joined += line;
    }
    return QByteArray::fromBase64(joined);
}

// The package blob of a key block after checking the block's layout byte
// for byte: begin line, version line, empty line, Base64 lines, end line
// without a line break.
QByteArray keyBlockBlob(
    const QByteArray &armour, const QByteArray &label, const QByteArray &version)
{
    const QByteArray head = "-----BEGIN " + label + "-----\r\nVersion: " + version + "\r\n\r\n";
    const QByteArray tail = "\r\n-----END " + label + "-----";
    if (!armour.startsWith(head) || !armour.endsWith(tail))
        return QByteArray();
    return base64Lines(armour.mid(head.size(), armour.size() - head.size() - tail.size()));
}

QByteArray messagePlain(const QByteArray &armour, const QByteArray &keyCode)
{
    const QByteArray head
        = "-----BEGIN HVPG MESSAGE-----\r\nVersion: 1.0\r\nKey-Code: " + keyCode + "\r\n\r\n";
    const QByteArray tail = "\r\n-----END HVPG MESSAGE-----\r\n";
    if (!armour.startsWith(head) || !armour.endsWith(tail))
        return QByteArray();
    return base64Lines(armour.mid(head.size(), armour.size() - head.size() - tail.size()));
}

QByteArray metadata(const QByteArray &version, const QByteArray &code, const QByteArray &device)
{
    return "version=" + version + "\r\nkey-code=" + code + "\r\nname=Kavrimond Key " + code
        + "\r\ncomment=" + s_Comment + "\r\ndevicename=" + device + "\r\n";
}

QByteArray armourPattern(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = char((i * 13 + 5) & 0xff);
    return data;
}

} // namespace

class TestHvpgArmour : public QObject
{
    Q_OBJECT

private:
    TestAsymKey m_Dh;
    TestAsymKey m_Rsa;
    QByteArray m_DhPublic;
    QByteArray m_DhPrivate;
    QByteArray m_RsaPublic;
    QByteArray m_RsaPrivate;

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Dh.generate(CSAsymKey::KT_DH, 256, "17#", "device-A"));
        QVERIFY(m_Rsa.generate(CSAsymKey::KT_RSA, 1024, "18#", "device-B"));
        m_DhPublic = m_Dh.exportPublicKey(go(), s_Package);
        m_DhPrivate = m_Dh.exportPrivateKey(go(), s_Package, s_Pass);
        m_RsaPublic = m_Rsa.exportPublicKey(go(), s_Package);
        m_RsaPrivate = m_Rsa.exportPrivateKey(go(), s_Package, s_Pass);
        QVERIFY(!m_DhPublic.isEmpty() && !m_DhPrivate.isEmpty());
        QVERIFY(!m_RsaPublic.isEmpty() && !m_RsaPrivate.isEmpty());
    }

    void dhPublicKeyBlock()
    {
        QVERIFY(
            m_DhPublic.startsWith("-----BEGIN HVPG PUBLIC KEY BLOCK-----\r\nVersion: 1.0\r\n\r\n"));
        const QByteArray blob = keyBlockBlob(m_DhPublic, "HVPG PUBLIC KEY BLOCK", "1.0");
        QVERIFY(!blob.isEmpty());
        QCOMPARE(int(blob[0]), 1);
        CSDH &dh = m_Dh.dh();
        const QByteArray expected = metadata("1.0/DH-256/AES-256", "17#", "device-A")
            + "dh-prime-number=" + dh.getPrimeNumber().toBase64()
            + "\r\ndh-generator=" + QByteArray::number(quint64(dh.getGenerator()))
            + "\r\ndh-public-key=" + dh.getPublicKey().toBase64() + "\r\n";
        QCOMPARE(openBlob(blob, armourMd5(s_Package)), expected);
        QCOMPARE(CSAsymKey::getKeyVersion(m_DhPublic.constData()), 1000u);
        QCOMPARE(m_Dh.getDeviceID(), QString("device-A"));
    }

    void dhPrivateKeyBlock()
    {
        const QByteArray blob = keyBlockBlob(m_DhPrivate, "HVPG PRIVATE KEY BLOCK", "1.0");
        QVERIFY(!blob.isEmpty());
        const QByteArray plain = openBlob(blob, armourMd5(s_Package));
        CSDH &dh = m_Dh.dh();
        const QByteArray prefix = metadata("1.0/DH-256/AES-256", "17#", "device-A")
            + "dh-prime-number=" + dh.getPrimeNumber().toBase64()
            + "\r\ndh-generator=" + QByteArray::number(quint64(dh.getGenerator()))
            + "\r\ndh-public-key=" + dh.getPublicKey().toBase64() + "\r\ndh-private-key=";
        QVERIFY(plain.startsWith(prefix));
        QVERIFY(plain.endsWith("\r\n"));
        const QByteArray privateBlob
            = QByteArray::fromBase64(plain.mid(prefix.size(), plain.size() - prefix.size() - 2));
        QCOMPARE(int(privateBlob[0]), 1);
        QCOMPARE(openBlob(privateBlob, armourMd5(s_Pass)), dh.getPrivateKey());
    }

    void rsaKeyBlocks()
    {
        const QByteArray blob = keyBlockBlob(m_RsaPublic, "HVPG PUBLIC KEY BLOCK", "2.0");
        QVERIFY(!blob.isEmpty());
        const QByteArray plain = openBlob(blob, armourMd5(s_Package));
        QVERIFY2(plain.startsWith(metadata("1.0/RSA/PEM", "18#", "device-B")
                     + "\r\n-----BEGIN PUBLIC KEY-----\n"),
            plain.constData());
        QVERIFY(plain.endsWith("-----END PUBLIC KEY-----\n"));
        QCOMPARE(CSAsymKey::getKeyVersion(m_RsaPublic.constData()), 2000u);

        const QByteArray privateBlob = keyBlockBlob(m_RsaPrivate, "HVPG PRIVATE KEY BLOCK", "2.0");
        const QByteArray privatePlain = openBlob(privateBlob, armourMd5(s_Package));
        QVERIFY(privatePlain.startsWith(metadata("1.0/RSA/PEM", "18#", "device-B")
            + "pkey-enc=true\r\n\r\n-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    }

    void dh512FilesAsSecondVersion()
    {
        TestAsymKey key;
        QVERIFY(key.generate(CSAsymKey::KT_DH, 512, "3#", "d"));
        QCOMPARE(key.version(), QByteArray("1.0/DH-512/AES-256"));
        const QByteArray armour = key.exportPublicKey(go(), s_Package);
        QVERIFY(!keyBlockBlob(armour, "HVPG PUBLIC KEY BLOCK", "2.0").isEmpty());
        QCOMPARE(CSAsymKey::getKeyVersion(armour.constData()), 2000u);
    }

    void dhMessageArmour()
    {
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, m_DhPublic, true, QByteArray()));
        const QByteArray armour = sender.encrypt(go(), "hello");
        const QByteArray plain = messagePlain(armour, "17#");
        const QByteArray head = "version=1.0/DH-256/AES-256\r\nkey-code=17#\r\npublic-key=";
        QVERIFY2(plain.startsWith(head), plain.constData());
        const int gap = plain.indexOf("\r\n\r\n");
        QVERIFY(gap > head.size());
        const QByteArray oneTime
            = QByteArray::fromBase64(plain.mid(head.size(), gap - head.size()));
        QCOMPARE(oneTime, sender.dh().getPublicKey());
        const QByteArray blob = plain.mid(gap + 4);
        QCOMPARE(blob.size(), 5 + CSAES::Overhead);
        QCOMPARE(int(blob[0]), 1);
        // The shared secret of a 256-bit group is the 32-byte AES key itself.
        const QByteArray secret = m_Dh.dh().getSharedSecret(oneTime);
        QCOMPARE(secret.size(), 32);
        QCOMPARE(openBlob(blob, secret), QByteArray("hello"));
        QCOMPARE(m_Dh.decrypt(go(), armour), QByteArray("hello"));
    }

    void rsaMessageArmour()
    {
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, m_RsaPublic, true, QByteArray()));
        const QByteArray armour = sender.encrypt(go(), "hello");
        const QByteArray plain = messagePlain(armour, "18#");
        QVERIFY(plain.startsWith("version=1.0/RSA/PEM\r\nkey-code=18#\r\n\r\n\x80\x00"));
        QCOMPARE(plain.size(), 35 + 2 + 2 + 128);
        QCOMPARE(m_Rsa.decrypt(go(), armour), QByteArray("hello"));
    }

    void versionStrings_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("1.0/DH-256/AES-256") << QByteArray("1.0/DH-256/AES-256") << QByteArray();
        QTest::newRow("2.0/DH-1024/AES-128") << QByteArray("2.0/DH-1024/AES-128") << QByteArray();
        QTest::newRow("2.0/DH-128/AES-256")
            << QByteArray("2.0/DH-128/AES-256") << QByteArray("Unsupported DH key length");
        QTest::newRow("1.0/DH-5128/AES-256")
            << QByteArray("1.0/DH-5128/AES-256") << QByteArray("Unsupported DH key length");
        QTest::newRow("1.0/DH-260/AES-256")
            << QByteArray("1.0/DH-260/AES-256") << QByteArray("Key length must be divisible by 8");
        QTest::newRow("1.0/DH-256/AES-192") << QByteArray("1.0/DH-256/AES-192")
                                            << QByteArray("AES key length must be 128 or 256 bits");
        QTest::newRow("3.0/DH-256/AES-256")
            << QByteArray("3.0/DH-256/AES-256")
            << QByteArray("Incompatible version '3.0/DH-256/AES-256', upgrade required");
        QTest::newRow("1.0/RSA-256/AES-256")
            << QByteArray("1.0/RSA-256/AES-256")
            << QByteArray("Incompatible version '1.0/RSA-256/AES-256', upgrade required");
        QTest::newRow("1.0/RSA/PEM") << QByteArray(
            "1.0/RSA/PEM") << QByteArray("Incompatible version '1.0/RSA/PEM', upgrade required");
    }

    void versionStrings()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, message);
        TestAsymKey key;
        CSVarchar v;
        v.copyFromByteArray(version);
        const bool ok = key.hvpgLoadVersionString(v);
        v.setNull(false);
        QCOMPARE(ok, message.isEmpty());
        if (ok) {
            QCOMPARE(key.majorVersion(), version.at(0) - '0');
            QCOMPARE(key.aesKeyBytes(), version.endsWith("128") ? 16 : 32);
        } else {
            QCOMPARE(key.getError()->getCode(), -29736);
            QCOMPARE(errorText(key), message);
        }
    }

    void checkVersion()
    {
        TestAsymKey key;
        QVERIFY(!key.hvpgCheckVersion(3, 256, 256));
        QCOMPARE(key.getError()->getCode(), -29736);
        QCOMPARE(errorText(key), QByteArray("Unknown encryption version"));
        QVERIFY(key.hvpgCheckVersion(2, 5120, 128));
        QVERIFY(!key.generate(CSAsymKey::KT_DH, 100, "1#", "d"));
        QCOMPARE(errorText(key), QByteArray("Unsupported DH key length"));
    }

    void keyVersion_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<uint>("number");
        QTest::newRow("no Version:") << QByteArray("-----BEGIN X-----\r\n\r\nAAAA") << 1000u;
        QTest::newRow("1.0") << QByteArray("-----BEGIN X-----\r\nVersion: 1.0\r\n\r\nAAAA")
                             << 1000u;
        QTest::newRow("2.0") << QByteArray("Version: 2.0\r\n") << 2000u;
        QTest::newRow("1") << QByteArray("Version: 1\r\n") << 1000u;
        QTest::newRow("2.1") << QByteArray("Version: 2.1\r\n") << 2100u;
        QTest::newRow("1.0.0") << QByteArray("Version: 1.0.0\r\n") << 1000u;
        QTest::newRow("12") << QByteArray("Version: 12\r\n") << 1200u;
        QTest::newRow("no digit") << QByteArray("Version: none\r\n\r\n") << 0u;
    }

    void keyVersion()
    {
        QFETCH(QByteArray, text);
        QFETCH(uint, number);
        QCOMPARE(CSAsymKey::getKeyVersion(text.constData()), number);
    }

    void wrongPackagePassPhrase_data()
    {
        QTest::addColumn<bool>("rsa");
        QTest::newRow("dh") << false;
        QTest::newRow("rsa") << true;
    }

    void wrongPackagePassPhrase()
    {
        QFETCH(bool, rsa);
        TestAsymKey key;
        QVERIFY(!key.importKey(
            go(), "another application", rsa ? m_RsaPublic : m_DhPublic, true, QByteArray()));
        const int code = key.getError()->getCode();
        QVERIFY2(isEngineError(code) || code == -29730, QByteArray::number(code).constData());
    }

    void privateDhBlockPassPhrase()
    {
        TestAsymKey wrong;
        QVERIFY(!wrong.importKey(go(), s_Package, m_DhPrivate, false, "not the pass phrase"));
        QVERIFY(isEngineError(wrong.getError()->getCode()));

        // As the recipient's key it needs no pass phrase.
        TestAsymKey recipient;
        QVERIFY(recipient.importKey(go(), s_Package, m_DhPrivate, true, QByteArray()));
        const QByteArray armour = recipient.encrypt(go(), "to the owner");
        QVERIFY(!armour.isEmpty());

        TestAsymKey owner;
        QVERIFY(owner.importKey(go(), s_Package, m_DhPrivate, false, s_Pass));
        QCOMPARE(owner.decrypt(go(), armour), QByteArray("to the owner"));
    }

    void encryptNeedsPublicImport()
    {
        TestAsymKey owner;
        QVERIFY(owner.importKey(go(), s_Package, m_DhPrivate, false, s_Pass));
        QVERIFY(owner.encrypt(go(), "x").isEmpty());
        QCOMPARE(owner.getError()->getCode(), -29731);
        QCOMPARE(errorText(owner), QByteArray("Public key required"));
        // Generated keys are not for sending either.
        QVERIFY(m_Dh.encrypt(go(), "x").isEmpty());
        QCOMPARE(m_Dh.getError()->getCode(), -29731);
    }

    void publicOnlyDhKey()
    {
        TestAsymKey key;
        QVERIFY(key.importKey(go(), s_Package, m_DhPublic, true, QByteArray()));
        const QByteArray armour = key.encrypt(go(), "m");
        QVERIFY(key.decrypt(go(), armour).isEmpty());
        QCOMPARE(key.getError()->getCode(), -29732);
        QCOMPARE(errorText(key), QByteArray("Private key required"));
        QVERIFY(key.exportPrivateKey(go(), s_Package, s_Pass).isEmpty());
        QCOMPARE(errorText(key), QByteArray("Private key required"));
        // The public export hands on the recipient's key it was given.
        const QByteArray again = key.exportPublicKey(go(), s_Package);
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, again, true, QByteArray()));
        QCOMPARE(m_Dh.decrypt(go(), sender.encrypt(go(), "relayed")), QByteArray("relayed"));
    }

    void stillEncryptedPrivateKey()
    {
        TestAsymKey key;
        CSVarchar plain = key.unpackKey(go(), s_Package.constData(), m_DhPrivate.constData());
        QVERIFY(plain.getData());
        QVERIFY(key.hvpgImportKey(plain, false));
        const QByteArray original = plain.copyAsByteArray();
        plain.setNull(true);

        CSVarchar text;
        text.copyFromByteArray(messagePlain(m_Dh.encrypt(go(), "m"), "17#"));
        CSVarchar none = key.hvpgDecrypt(go(), text);
        QVERIFY(!none.getData());
        QCOMPARE(errorText(key), QByteArray("Private key must be decrypted"));

        // Exported under another pass phrase, the blob is copied unchanged.
        CSVarchar exported = key.hvpgExportKey(go(), "another pass phrase");
        const QByteArray line = original.mid(original.indexOf("dh-private-key="));
        QVERIFY(line.size() > 20);
        QVERIFY(exported.copyAsByteArray().endsWith(line));
        exported.setNull(true);

        QVERIFY(!key.hvpgSetPassPhrase(go(), nullptr));
        QCOMPARE(key.getError()->getCode(), -29732);
        QCOMPARE(errorText(key), QByteArray("Pass phrase required"));
        QVERIFY(key.hvpgSetPassPhrase(go(), s_Pass.constData()));
        QCOMPARE(key.dh().getPrivateKey(), m_Dh.dh().getPrivateKey());
        text.setNull(false);
    }

    void oneTimeKeyPerImport()
    {
        TestAsymKey a;
        TestAsymKey b;
        QVERIFY(a.importKey(go(), s_Package, m_DhPublic, true, QByteArray()));
        QVERIFY(b.importKey(go(), s_Package, m_DhPublic, true, QByteArray()));
        QVERIFY(a.dh().getPublicKey() != b.dh().getPublicKey());
        QVERIFY(a.dh().getPublicKey() != m_Dh.dh().getPublicKey());
    }

    void rsaLargeKeyTwoBlocks()
    {
        TestAsymKey key;
        QVERIFY(key.generate(CSAsymKey::KT_RSA, 3072, "5#", "d"));
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, key.exportPublicKey(go(), s_Package), true, ""));
        const QByteArray data = armourPattern(342);
        const QByteArray armour = sender.encrypt(go(), data);
        const QByteArray plain = messagePlain(armour, "5#");
        const QByteArray head = "version=1.0/RSA/PEM\r\nkey-code=5#\r\n";
        QVERIFY(plain.startsWith(head + "\r\n"));
        QCOMPARE(plain.size(), head.size() + 2 + 2 * (2 + 384));
        QCOMPARE(key.decrypt(go(), armour), data);
    }

    void messageWithoutEmptyLine_data()
    {
        QTest::addColumn<bool>("rsa");
        QTest::newRow("dh") << false;
        QTest::newRow("rsa") << true;
    }

    void messageWithoutEmptyLine()
    {
        QFETCH(bool, rsa);
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, rsa ? m_RsaPublic : m_DhPublic, true, ""));
        QByteArray armour = sender.encrypt(go(), "text");
        TestAsymKey &owner = rsa ? m_Rsa : m_Dh;
        QCOMPARE(owner.decrypt(go(), armour), QByteArray("text"));
        armour.replace("\r\n\r\n", "\r\n");
        QVERIFY(owner.decrypt(go(), armour).isEmpty());
    }

    void extraHeaderLines()
    {
        QByteArray block = m_DhPrivate;
        block.replace(
            "Version: 1.0\r\n", "Version: 1.0\r\nComment: written by hand\r\nHash: none\r\n");
        block.prepend("text before the block\r\n");
        block.append("\r\ntext after the block\r\n\r\nmore");
        TestAsymKey owner;
        QVERIFY(owner.importKey(go(), s_Package, block, false, s_Pass));

        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, m_DhPublic, true, ""));
        QByteArray armour = sender.encrypt(go(), "with headers");
        armour.replace("Key-Code: 17#\r\n", "Key-Code: 17#\r\nCharset: UTF-8\r\n");
        armour.append("trailing words");
        QCOMPARE(owner.decrypt(go(), armour), QByteArray("with headers"));
    }

    void unpackEmptyArmour()
    {
        TestAsymKey key;
        QVERIFY(!key.importKey(go(), s_Package, QByteArray(), false, s_Pass));
        QCOMPARE(key.getError()->getCode(), -29730);
        QCOMPARE(errorText(key), QByteArray("Unable to unpack key, input is empty"));
    }

    void fullCycle_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("length");
        QTest::newRow("dh empty") << int(CSAsymKey::KT_DH) << 256 << 0;
        QTest::newRow("dh 3000") << int(CSAsymKey::KT_DH) << 256 << 3000;
        QTest::newRow("rsa empty") << int(CSAsymKey::KT_RSA) << 1024 << 0;
        QTest::newRow("rsa 3000") << int(CSAsymKey::KT_RSA) << 1024 << 3000;
    }

    void fullCycle()
    {
        QFETCH(int, type);
        QFETCH(int, size);
        QFETCH(int, length);
        QByteArray publicBlock;
        QByteArray privateBlock;
        {
            TestAsymKey key;
            QVERIFY(key.generate(CSAsymKey::KeyType(type), size, "42#", "laptop"));
            publicBlock = key.exportPublicKey(go(), s_Package);
            privateBlock = key.exportPrivateKey(go(), s_Package, s_Pass);
        }
        QVERIFY(!publicBlock.isEmpty() && !privateBlock.isEmpty());

        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, publicBlock, true, QByteArray()));
        QCOMPARE(sender.getDeviceID(), QString("laptop"));
        const QByteArray data = armourPattern(length);
        const QByteArray armour = sender.encrypt(go(), data);
        QVERIFY(!messagePlain(armour, "42#").isEmpty());

        TestAsymKey owner;
        QVERIFY(owner.importKey(go(), s_Package, privateBlock, false, s_Pass));
        QCOMPARE(int(owner.getKeyType()), type);
        const QByteArray back = owner.decrypt(go(), armour);
        QCOMPARE(back, data);

        // Another key of the same type cannot read it.
        TestAsymKey other;
        QVERIFY(other.generate(CSAsymKey::KeyType(type), size, "43#", "laptop"));
        QVERIFY(other.decrypt(go(), armour).isEmpty());
        QVERIFY(other.getError()->getCode() != 0);
    }

    void abortStopsAesSteps()
    {
        TestAsymKey sender;
        QVERIFY(sender.importKey(go(), s_Package, m_DhPublic, true, QByteArray()));
        QVERIFY(sender.encrypt([] { return false; }, armourPattern(100)).isEmpty());
        QCOMPARE(sender.getError()->getCode(), int(CSAES::ErrNotRunnable));
    }
};

KM_TEST_MAIN(TestHvpgArmour)
#include "tst_hvpgarmour.moc"
