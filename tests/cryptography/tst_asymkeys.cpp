#include <cstring>
#include <memory>

#include <QtTest>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "cryptography/SAES.h"
#include "cryptography/SPemKey.h"
#include "misc/SVarbin.h"
#include "support/TestMain.h"

namespace {

// Opens the protected parts the key package would otherwise fill in.
class TestPemKey : public CSPemKey
{
public:
    void setVersion(const char *version) { m_Version.setCString(version); }
    EVP_PKEY *key() const { return m_PKey; }
};

// The encryption step of the private-key export fails, as a broken cipher
// provider would make it.
class FailingExportKey : public TestPemKey
{
public:
    int writes = 0;

protected:
    int writePrivateKeyBlock(BIO *, const EVP_CIPHER *, const char *) override
    {
        ++writes;
        ERR_raise(ERR_LIB_USER, ERR_R_INIT_FAIL);
        return 0;
    }
};

CSVarchar varchar(const QByteArray &text)
{
    CSVarchar v;
    v.setData(text.constData(), text.size());
    return v;
}

// Takes a buffer's bytes and frees it.
QByteArray taken(CSVarbin buffer)
{
    const QByteArray bytes = buffer.copyAsByteArray();
    buffer.setNull(false);
    return bytes;
}

const QByteArray s_Head = "version=1.0/RSA/PEM\r\nkey-code=17#\r\n";

// One raw OAEP block with the test's own OpenSSL calls.
QByteArray rawOaep(EVP_PKEY *key, const QByteArray &plain, bool decrypt)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
        return QByteArray();
    QByteArray out(EVP_PKEY_get_size(key), '\0');
    size_t length = static_cast<size_t>(out.size());
    const auto *in = reinterpret_cast<const unsigned char *>(plain.constData());
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const int ok = decrypt ? EVP_PKEY_decrypt(ctx.get(), o, &length, in, plain.size())
                           : EVP_PKEY_encrypt(ctx.get(), o, &length, in, plain.size());
    if (ok != 1)
        return QByteArray();
    out.resize(static_cast<int>(length));
    return out;
}

// A message body built independently: the stream is split into blocks of
// the modulus size - 42 bytes, each with its 2-byte little-endian length.
QByteArray bodyOf(EVP_PKEY *key, const QByteArray &stream)
{
    const int k = EVP_PKEY_get_size(key);
    QByteArray body = "\r\n";
    int pos = 0;
    do {
        const QByteArray block = rawOaep(key, stream.mid(pos, k - 42), false);
        body += char(k & 0xff);
        body += char(k >> 8);
        body += block;
        pos += k - 42;
    } while (pos < stream.size());
    return body;
}

QByteArray digestWith(const QByteArray &message, const QByteArray &text)
{
    const QByteArray all = message + text;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(all.constData()), all.size(), d);
    return QByteArray(reinterpret_cast<const char *>(d), sizeof(d));
}

// The blocks of a body (after its leading CR LF), each decrypted on its own.
QList<QByteArray> decryptedBlocks(EVP_PKEY *key, const QByteArray &body)
{
    QList<QByteArray> blocks;
    int pos = 2;
    while (pos + 2 <= body.size()) {
        const int length = uchar(body[pos]) | (uchar(body[pos + 1]) << 8);
        blocks << rawOaep(key, body.mid(pos + 2, length), true);
        pos += 2 + length;
    }
    return blocks;
}

QByteArray pattern(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = char((i * 7 + 3) & 0xff);
    return data;
}

} // namespace

class TestAsymKeys : public QObject
{
    Q_OBJECT

private:
    TestPemKey m_Key;

    QByteArray encryptWith(CSPemKey &key, const QByteArray &data)
    {
        return taken(
            key.pemEncrypt(reinterpret_cast<const unsigned char *>(data.constData()), data.size()));
    }

    // pemDecrypt of head + body; a null result gives a null array.
    QByteArray decryptWith(CSPemKey &key, const QByteArray &body)
    {
        CSVarchar text = varchar(s_Head + body);
        CSVarbin plain = key.pemDecrypt(text);
        text.setNull(false);
        return taken(plain);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Key.pemGenerate(1024));
        m_Key.setVersion("1.0/RSA/PEM");
    }

    void getValue_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("found");

        QTest::newRow("first line") << QByteArray("version=1.0/RSA/PEM\r\nkey-code=3#\r\n")
                                    << QByteArray("version") << QByteArray("1.0/RSA/PEM") << true;
        QTest::newRow("middle line") << QByteArray("version=1.0\r\nkey-code=3#\r\nname=x\r\n")
                                     << QByteArray("key-code") << QByteArray("3#") << true;
        // A field counts only at the start of a line: "name" inside
        // "devicename=" or inside another value is not the name field.
        QTest::newRow("tail of a longer word")
            << QByteArray("devicename=laptop-7\r\nname=Kavrimond Key 3#\r\n") << QByteArray("name")
            << QByteArray("Kavrimond Key 3#") << true;
        QTest::newRow("first occurrence without '='")
            << QByteArray("comment=the name is here\r\nname=Key\r\n") << QByteArray("name")
            << QByteArray("Key") << true;
        QTest::newRow("only inside another value")
            << QByteArray("name=no comment\r\ndevicename=d\r\n") << QByteArray("comment")
            << QByteArray() << false;
        QTest::newRow("empty value") << QByteArray("pkey-enc=\r\n\r\n-----BEGIN")
                                     << QByteArray("pkey-enc") << QByteArray() << false;
        QTest::newRow("last line without CR LF")
            << QByteArray("a=1\r\nb=two words") << QByteArray("b") << QByteArray("two words")
            << true;
        QTest::newRow("missing") << QByteArray("a=1\r\n") << QByteArray("b") << QByteArray()
                                 << false;
        QTest::newRow("value with '='")
            << QByteArray("dh-public-key=AAE=\r\n") << QByteArray("dh-public-key")
            << QByteArray("AAE=") << true;
        QTest::newRow("behind a zero byte")
            << QByteArray("a=1\r\n\0b=2\r\n", 11) << QByteArray("b") << QByteArray() << false;
    }

    void getValue()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, expected);
        QFETCH(bool, found);

        TestPemKey key;
        CSVarchar t = varchar(text);
        CSVarchar optional = key.getValue(t, name.constData(), false);
        QCOMPARE(optional.getData() != nullptr, found);
        QCOMPARE(optional.copyAsByteArray(), expected);
        QCOMPARE(key.getError()->getCode(), 0);
        optional.setNull(false);

        CSVarchar required = key.getValue(t, name.constData(), true);
        QCOMPARE(required.getData() != nullptr, found);
        QCOMPARE(key.getError()->getCode(), found ? 0 : -29730);
        if (!found)
            QCOMPARE(
                key.getError()->getMessage(), "Cannot extract key information, check password");
        required.setNull(false);
        t.setNull(false);
    }

    void getKeyDecodesBase64()
    {
        TestPemKey key;
        CSVarchar t = varchar("dh-prime-number=AQIDBA==\r\ndh-generator=2\r\n");
        QCOMPARE(taken(key.getKey(t, "dh-prime-number", true)), QByteArray("\x01\x02\x03\x04"));
        QVERIFY(!key.getKey(t, "dh-public-key", true).getData());
        QCOMPARE(key.getError()->getCode(), -29730);
        t.setNull(false);
    }

    void passwordToKeyFolds()
    {
        // 20 password bytes onto a 16-byte key: bytes 16..19 are XORed onto
        // key bytes 0..3.
        QByteArray password;
        for (int i = 0; i < 20; ++i)
            password += char(0x10 + i);
        CSVarbin p;
        p.copyFromByteArray(password);
        unsigned char key[16];
        std::memset(key, 0xee, sizeof(key));
        CSBaseKey::passwordToKey(key, 16, p);
        for (int i = 0; i < 16; ++i) {
            const int expected = i < 4 ? ((0x10 + i) ^ (0x20 + i)) : 0x10 + i;
            QCOMPARE(int(key[i]), expected);
        }

        // A password of two key lengths and more wraps around twice.
        QByteArray longer(40, '\x01');
        longer[32] = '\x80';
        p.setNull(false);
        p.copyFromByteArray(longer);
        unsigned char key2[16];
        CSBaseKey::passwordToKey(key2, 16, p);
        QCOMPARE(int(key2[0]), 0x01 ^ 0x01 ^ 0x80);
        QCOMPARE(int(key2[7]), 0x01 ^ 0x01 ^ 0x01);
        QCOMPARE(int(key2[8]), 0x01 ^ 0x01);
        p.setNull(false);
    }

    void aesHelpersRoundTrip()
    {
        TestPemKey key;
        CSVarbin password;
        password.copyFromByteArray(QByteArray(16, 'k'));
        const QByteArray data = "the message";
        CSVarbin blob = key.aesEncrypt([] { return true; }, 1, password, 16,
            reinterpret_cast<const unsigned char *>(data.constData()), data.size());
        QCOMPARE(blob.getSize(), data.size() + CSAES::Overhead);
        QCOMPARE(int(blob.getData()[0]), 1);
        QCOMPARE(taken(key.aesDecrypt([] { return true; }, password, 16, blob)), data);

        CSVarbin other;
        other.copyFromByteArray(QByteArray(16, 'x'));
        QVERIFY(!key.aesDecrypt([] { return true; }, other, 16, blob).getData());
        QVERIFY(key.getError()->getCode() <= CSAES::ErrUnknownVersion);
        QVERIFY(key.getError()->getCode() >= CSAES::ErrNotRunnable);
        other.setNull(false);
        blob.setNull(false);
        password.setNull(false);
    }

    void rsaVersionCheck_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("ok");
        QTest::newRow("1.0/RSA/PEM") << QByteArray("1.0/RSA/PEM") << true;
        QTest::newRow("minor ignored") << QByteArray("1.7/RSA/PEM") << true;
        QTest::newRow("major 2") << QByteArray("2.0/RSA/PEM") << false;
        QTest::newRow("dh version") << QByteArray("1.0/DH-256/AES-256") << false;
        QTest::newRow("trailing text") << QByteArray("1.0/RSA/PEM2") << false;
        QTest::newRow("no dot") << QByteArray("1/RSA/PEM") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }

    void rsaVersionCheck()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, ok);
        TestPemKey key;
        CSVarchar v = varchar(version);
        QCOMPARE(key.pemLoadVersionString(v), ok);
        v.setNull(false);
        if (!ok) {
            QCOMPARE(key.getError()->getCode(), -29736);
            QCOMPARE(QByteArray(key.getError()->getMessage()),
                "Incompatible version '" + version + "', upgrade required");
        }
        CSVarchar own = key.pemGetVersionString();
        QCOMPARE(taken(own), QByteArray("1.0/RSA/PEM"));
    }

    void importNeedsRsaVersion()
    {
        TestPemKey key;
        key.setVersion("1.0/DH-256/AES-256");
        CSVarchar text = m_Key.pemExportPublicKey();
        QVERIFY(!key.pemImportKey(text, nullptr));
        QCOMPARE(key.getError()->getCode(), -29736);
        text.setNull(false);
    }

    void publicExportAndImport()
    {
        const QByteArray text = taken(m_Key.pemExportPublicKey());
        QVERIFY2(text.startsWith("\r\n-----BEGIN PUBLIC KEY-----\n"), text.constData());
        QVERIFY(text.endsWith("-----END PUBLIC KEY-----\n"));
        QVERIFY(!text.mid(2).contains('\r'));

        TestPemKey pub;
        pub.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(text);
        QVERIFY(pub.pemImportKey(t, nullptr));
        t.setNull(false);
        QVERIFY(EVP_PKEY_eq(pub.key(), m_Key.key()) == 1);

        // Encrypts for the owner, cannot read the result itself.
        const QByteArray body = encryptWith(pub, "for the owner");
        QCOMPARE(decryptWith(m_Key, body), QByteArray("for the owner"));
        QVERIFY(decryptWith(pub, body).isNull());
        QVERIFY(pub.getError()->getCode() != 0);
        QVERIFY(std::strlen(pub.getError()->getMessage()) > 0);
    }

    void privateExportAndImport()
    {
        const QByteArray text = taken(m_Key.pemExportPrivateKey("secret words"));
        QVERIFY2(text.startsWith("pkey-enc=true\r\n\r\n-----BEGIN ENCRYPTED PRIVATE KEY-----\n"),
            text.constData());
        QVERIFY(text.endsWith("-----END ENCRYPTED PRIVATE KEY-----\n"));

        const QByteArray body = encryptWith(m_Key, "round trip");
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(text);
        QVERIFY(key.pemImportKey(t, "secret words"));
        QCOMPARE(decryptWith(key, body), QByteArray("round trip"));

        TestPemKey wrong;
        wrong.setVersion("1.0/RSA/PEM");
        QVERIFY(!wrong.pemImportKey(t, "other words"));
        QVERIFY(wrong.getError()->getCode() != 0);
        QVERIFY(std::strlen(wrong.getError()->getMessage()) > 0);
        QVERIFY(!wrong.key());

        TestPemKey none;
        none.setVersion("1.0/RSA/PEM");
        QVERIFY(!none.pemImportKey(t, nullptr));
        QVERIFY(none.getError()->getCode() != 0);
        t.setNull(false);
    }

    void bothKeysImportAsPrivate()
    {
        const QByteArray both
            = taken(m_Key.pemExportPublicKey()) + taken(m_Key.pemExportPrivateKey("pp"));
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(both);
        QVERIFY(key.pemImportKey(t, "pp"));
        t.setNull(false);
        QCOMPARE(decryptWith(key, encryptWith(m_Key, "x")), QByteArray("x"));
    }

    void noKeyMarker()
    {
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar("pkey-enc=true\r\n\r\nno key here\r\n");
        QVERIFY(!key.pemImportKey(t, "pp"));
        QCOMPARE(key.getError()->getCode(), -29000);
        QCOMPARE(key.getError()->getMessage(), "PEM Private/Public key not found");
        t.setNull(false);
    }

    // Only RSA keys are keys of this class: an EC key in PEM is refused.
    void nonRsaKeyRefused()
    {
        EVP_PKEY *ec = EVP_EC_gen("P-256");
        QVERIFY(ec);
        BIO *bio = BIO_new(BIO_s_mem());
        QVERIFY(PEM_write_bio_PUBKEY(bio, ec) == 1);
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        const QByteArray pem(data, int(length));
        BIO_free(bio);
        EVP_PKEY_free(ec);

        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar("\r\n" + pem);
        QVERIFY(!key.pemImportKey(t, nullptr));
        t.setNull(false);
        QCOMPARE(key.getError()->getCode(), -29000);
        QCOMPARE(key.getError()->getMessage(), "PEM: Key is not an RSA key");
        QVERIFY(!key.key());
    }

    void nullPassPhraseWritesUnencrypted()
    {
        const QByteArray text = taken(m_Key.pemExportPrivateKey(nullptr));
        QVERIFY2(text.startsWith("pkey-enc=true\r\n\r\n-----BEGIN PRIVATE KEY-----\n"),
            text.constData());
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(text);
        QVERIFY(key.pemImportKey(t, "any pass phrase"));
        t.setNull(false);
        QCOMPARE(decryptWith(key, encryptWith(m_Key, "clear")), QByteArray("clear"));
    }

    // "pkey-enc=false" hands no pass phrase to the reader: an unencrypted
    // block opens, an encrypted one does not even with its right pass phrase.
    void pkeyEncFalseHandsNoPassword()
    {
        QByteArray clear = taken(m_Key.pemExportPrivateKey(nullptr));
        clear.replace("pkey-enc=true", "pkey-enc=false");
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(clear);
        QVERIFY(key.pemImportKey(t, "ignored"));
        t.setNull(false);

        QByteArray encrypted = taken(m_Key.pemExportPrivateKey("right"));
        encrypted.replace("pkey-enc=true", "pkey-enc=false");
        TestPemKey locked;
        locked.setVersion("1.0/RSA/PEM");
        t = varchar(encrypted);
        QVERIFY(!locked.pemImportKey(t, "right"));
        QVERIFY(locked.getError()->getCode() != 0);

        encrypted.replace("pkey-enc=false", "pkey-enc=");
        TestPemKey empty;
        empty.setVersion("1.0/RSA/PEM");
        t.setNull(false);
        t = varchar(encrypted);
        QVERIFY(empty.pemImportKey(t, "right"));
        t.setNull(false);
    }

    void failedEncryptionWritesNothing()
    {
        FailingExportKey key;
        QVERIFY(key.pemGenerate(1024));
        CSVarchar text = key.pemExportPrivateKey("pp");
        QVERIFY(!text.getData());
        QCOMPARE(key.writes, 1);
        QVERIFY(key.getError()->getCode() != 0);
        QVERIFY(std::strlen(key.getError()->getMessage()) > 0);
        QCOMPARE(ERR_peek_error(), 0ul);
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("1") << 1;
        QTest::newRow("one block's worth") << 86;
        QTest::newRow("87") << 87;
        QTest::newRow("5000") << 5000;
    }

    void roundTrip()
    {
        QFETCH(int, size);
        const QByteArray data = pattern(size);
        const QByteArray body = encryptWith(m_Key, data);
        // The stream is message + 32 digest bytes, 86 bytes per block.
        const int blocks = (size + 32 + 85) / 86;
        QCOMPARE(body.size(), 2 + blocks * (2 + 128));
        QVERIFY(body.startsWith("\r\n"));
        QCOMPARE(int(uchar(body[2])), 128);
        QCOMPARE(int(uchar(body[3])), 0);

        const QList<QByteArray> plain = decryptedBlocks(m_Key.key(), body);
        QCOMPARE(plain.size(), blocks);
        QByteArray joined;
        for (const QByteArray &b : plain)
            joined += b;
        QCOMPARE(joined, data + digestWith(data, "Kavrimond-RSA-Integrity1"));

        const QByteArray back = decryptWith(m_Key, body);
        QVERIFY(!back.isNull());
        QCOMPARE(back, data);
        QCOMPARE(m_Key.getError()->getCode(), 0);
    }

    void decryptFailures_data()
    {
        QTest::addColumn<int>("damage");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("stray byte")
            << 0 << QByteArray("PEM: Decryption message too short, block size missing");
        QTest::newRow("cut block")
            << 1
            << QByteArray("PEM: Decryption message too short, block length exceeds message length");
        QTest::newRow("31 bytes")
            << 2 << QByteArray("PEM: Decryption message too short, no space for SHA256 digest");
        QTest::newRow("other digest text")
            << 3 << QByteArray("PEM: Decryption integrity failure, SHA256 check failed");
        QTest::newRow("changed ciphertext") << 4 << QByteArray();
    }

    void decryptFailures()
    {
        QFETCH(int, damage);
        QFETCH(QByteArray, message);
        const QByteArray data = pattern(100);
        QByteArray body = encryptWith(m_Key, data);
        switch (damage) {
        case 0:
            body += 'x';
            break;
        case 1:
            body.chop(1);
            break;
        case 2:
            body = bodyOf(m_Key.key(), pattern(31));
            break;
        case 3:
            body = bodyOf(m_Key.key(), data + digestWith(data, "Another-24-character-txt"));
            break;
        case 4:
            body[2 + 2 + 50] = char(body[2 + 2 + 50] ^ 0x01);
            break;
        }
        TestPemKey key;
        key.setVersion("1.0/RSA/PEM");
        CSVarchar t = varchar(taken(m_Key.pemExportPrivateKey(nullptr)));
        QVERIFY(key.pemImportKey(t, nullptr));
        t.setNull(false);
        QVERIFY(decryptWith(key, body).isNull());
        if (message.isEmpty()) {
            // OAEP decoding fails inside OpenSSL: its own code and text.
            QVERIFY(key.getError()->getCode() != 0);
            QVERIFY(key.getError()->getCode() != -29000);
            QVERIFY(std::strlen(key.getError()->getMessage()) > 0);
        } else {
            QCOMPARE(key.getError()->getCode(), -29000);
            QCOMPARE(QByteArray(key.getError()->getMessage()), message);
        }
    }

    void independentBodyDecrypts()
    {
        const QByteArray data = pattern(300);
        const QByteArray body
            = bodyOf(m_Key.key(), data + digestWith(data, CSPemKey::IntegrityText));
        QCOMPARE(decryptWith(m_Key, body), data);
    }

    void withoutKey()
    {
        TestPemKey key;
        QVERIFY(!key.pemEncrypt(reinterpret_cast<const unsigned char *>("x"), 1).getData());
        QCOMPARE(key.getError()->getCode(), -29000);
        QCOMPARE(key.getError()->getMessage(), "PEM: Key not initialized");
        QVERIFY(decryptWith(key, "\r\n\x80\x00").isNull());
        QCOMPARE(key.getError()->getCode(), -1);
        QCOMPARE(key.getError()->getMessage(), "PEM: Key not initialized");
        QVERIFY(!key.pemDecrypt(CSVarchar()).getData());
    }

    void messageWithoutEmptyLineIsEmpty()
    {
        CSVarchar t = varchar("version=1.0/RSA/PEM\r\nkey-code=1#\r\n");
        CSVarbin plain = m_Key.pemDecrypt(t);
        t.setNull(false);
        // No blocks: too short for the digest.
        QVERIFY(!plain.getData());
        QCOMPARE(m_Key.getError()->getCode(), -29000);
    }

    void largeKeyTakesTwoBlocks()
    {
        TestPemKey big;
        QVERIFY(big.pemGenerate(3072));
        QCOMPARE(EVP_PKEY_get_bits(big.key()), 3072);
        const QByteArray data = pattern(342);
        const QByteArray body = encryptWith(big, data);
        QCOMPARE(body.size(), 2 + 2 * (2 + 384));
        QCOMPARE(int(uchar(body[2])) | (int(uchar(body[3])) << 8), 384);
        const QList<QByteArray> blocks = decryptedBlocks(big.key(), body);
        QCOMPARE(blocks.size(), 2);
        QCOMPARE(blocks[0], data);
        QCOMPARE(blocks[1], digestWith(data, CSPemKey::IntegrityText));
        QCOMPARE(decryptWith(big, body), data);
    }
};

KM_TEST_MAIN(TestAsymKeys)
#include "tst_asymkeys.moc"
