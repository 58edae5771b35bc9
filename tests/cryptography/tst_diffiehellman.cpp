/*
 * Tests the CSDH key exchange against separate OpenSSL big-number arithmetic and OpenSSL's own DH
 * derivation. initTestCase generates one 256-bit group, and joinGroup() hands it to a fresh CSDH
 * together with a new key pair, so most tests need not search for a prime. Keys, primes and
 * secrets travel as big-endian byte arrays, which the helpers convert to and from BIGNUM. A group
 * has to be set before keys can be generated, and both halves of the pair before a secret can be
 * computed; the tests check the error codes for each step taken too early.
 */
#include <memory>

#include <QtTest>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "cryptography/SAES.h"
#include "cryptography/SDH.h"
#include "support/TestMain.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Reads the bytes as an unsigned big-endian number. Leading zero bytes do not change the value,
// and an empty array gives 0.
BnPtr bn(const QByteArray &bytes)
{
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(),
                     nullptr),
        &BN_free);
}

BnPtr bnWord(unsigned long w)
{
    BnPtr n(BN_new(), &BN_free);
    BN_set_word(n.get(), w);
    return n;
}

// Gives the shortest form: leading zero bytes are lost and the number 0 becomes an empty array.
// leadingZeroMovesToTheEnd relies on this to spot short secrets.
QByteArray bytesOf(const BIGNUM *n)
{
    QByteArray out(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

bool isPrime(const BIGNUM *n)
{
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    // BN_check_prime returns 1 for a prime, 0 for a composite and -1 for an error, so an error
    // counts as "not prime".
    return BN_check_prime(n, ctx.get(), nullptr) == 1;
}

// base^exponent mod modulus with the test's own call.
QByteArray modExp(const QByteArray &base, const QByteArray &exponent, const QByteArray &modulus)
{
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr r(BN_new(), &BN_free);
    BN_mod_exp(r.get(), bn(base).get(), bn(exponent).get(), bn(modulus).get(), ctx.get());
    return bytesOf(r.get());
}

// An OpenSSL DH key of the group with the given halves.
EVP_PKEY *opensslKey(CSDH &dh, const QByteArray &publicKey, const QByteArray &privateKey)
{
    // An empty private key gives a key with the public half only, as needed for the peer. The
    // caller owns the result, which is null if any step failed.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(
        OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param converts them,
    // so they must live at least that long.
    BnPtr p = bn(dh.getPrimeNumber());
    BnPtr g = bnWord(dh.getGenerator());
    BnPtr pub = bn(publicKey);
    BnPtr priv = bn(privateKey);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get());
    if (!privateKey.isEmpty())
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build.get());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *key = nullptr;
    // The checks stop at the first failure, so later calls never see a null context.
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1
        || EVP_PKEY_fromdata(
               ctx, &key, privateKey.isEmpty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params)
            != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

} // namespace

class TestDiffieHellman : public QObject
{
    Q_OBJECT

private:
    // The group shared by the tests. initTestCase fills it and the tests only read it.
    QByteArray m_Prime;
    unsigned long m_Generator = 0;

    bool joinGroup(CSDH &dh)
    {
        // The group comes first because generateKeys() fails without one; && skips it when the
        // group is refused.
        return dh.setGeneratorAndPrimeNumber(int(m_Generator), m_Prime) && dh.generateKeys();
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        CSDH dh;
        QVERIFY(dh.generateParameters(32));
        m_Prime = dh.getPrimeNumber();
        m_Generator = dh.getGenerator();
    }

    void parameterBounds_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("ok");
        // The refused rows lie on both sides of the range: 1 is just below the smallest accepted
        // size of 2 bytes.
        QTest::newRow("1") << 1 << false;
        QTest::newRow("2") << 2 << true;
        QTest::newRow("50001") << 50001 << false;
        QTest::newRow("negative") << -4 << false;
    }

    void parameterBounds()
    {
        QFETCH(int, bytes);
        QFETCH(bool, ok);
        CSDH dh;
        QCOMPARE(dh.generateParameters(bytes), ok);
        if (ok) {
            QCOMPARE(dh.getKeySize(), bytes);
            // The prime uses its full width: for 2 bytes it has exactly 16 bits, so its top bit is
            // set.
            QCOMPARE(BN_num_bits(bn(dh.getPrimeNumber()).get()), bytes * 8);
            QVERIFY(dh.generateKeys());
        } else {
            QCOMPARE(dh.getError()->getCode(), -10);
            QCOMPARE(dh.getError()->getMessage(), "Diffie/Hellmen: input out of range");
            // A refused size leaves the object without a group, so the key size stays 0.
            QCOMPARE(dh.getKeySize(), 0);
        }
    }

    // p = 2q + 1 with q prime, and g lies in the subgroup of order q.
    void group256IsSafe()
    {
        BnPtr p = bn(m_Prime);
        QCOMPARE(m_Prime.size(), 32);
        QCOMPARE(BN_num_bits(p.get()), 256);
        QVERIFY(isPrime(p.get()));
        BnPtr q(BN_dup(p.get()), &BN_free);
        // p is odd, so shifting right by one bit gives (p - 1) / 2, which is q.
        BN_rshift1(q.get(), q.get());
        QVERIFY(isPrime(q.get()));
        QVERIFY(m_Generator == 2 || m_Generator == 5);
        // g^q = 1 means that the order of g divides q. As q is prime and g is not 1, the order is
        // q itself.
        QCOMPARE(modExp(bytesOf(bnWord(m_Generator).get()), bytesOf(q.get()), m_Prime),
            QByteArray(1, '\x01'));
        // The remainder ensures that the generator is a square modulo p and so lies in the
        // subgroup of order q. For 2, p = 23 mod 24 implies p = 7 mod 8; for 5, p = 59 mod 60
        // implies p = 4 mod 5.
        const unsigned long modulus = m_Generator == 2 ? 24 : 60;
        QCOMPARE(BN_mod_word(p.get(), modulus), modulus - 1);
    }

    void generatorIsKept()
    {
        CSDH dh;
        // 0x17 is the prime 23. It only serves to set the generator to 5; generateParameters()
        // then replaces the prime and keeps the generator.
        QVERIFY(dh.setGeneratorAndPrimeNumber(5, QByteArray("\x17", 1)));
        QVERIFY(dh.generateParameters(8));
        QCOMPARE(dh.getGenerator(), 5ul);
        QCOMPARE(BN_mod_word(bn(dh.getPrimeNumber()).get(), 60), 59ul);
        // The generator is changed to 2 with the prime left as it is, so the next generation has
        // to search for a prime with the other remainder.
        QVERIFY(dh.setGeneratorAndPrimeNumber(2, dh.getPrimeNumber()));
        QVERIFY(dh.generateParameters(8));
        QCOMPARE(dh.getGenerator(), 2ul);
        QCOMPARE(BN_mod_word(bn(dh.getPrimeNumber()).get(), 24), 23ul);
    }

    void newGroupDropsKeyPair()
    {
        CSDH dh;
        QVERIFY(dh.generateParameters(8));
        QVERIFY(dh.generateKeys());
        QVERIFY(dh.generateParameters(8));
        // The old pair belongs to the old prime, so it may not outlive it. The getter returns
        // nothing and sets -13 until generateKeys() runs again.
        QVERIFY(dh.getPublicKey().isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);
    }

    void twoPartiesAgree()
    {
        CSDH alice;
        CSDH bob;
        QVERIFY(joinGroup(alice));
        QVERIFY(joinGroup(bob));
        const QByteArray a = alice.getSharedSecret(bob.getPublicKey());
        const QByteArray b = bob.getSharedSecret(alice.getPublicKey());
        QCOMPARE(a.size(), 32);
        QCOMPARE(a, b);
        // Equality alone would also hold if both sides returned only zeros.
        QVERIFY(a != QByteArray(32, '\0'));
        // The private key has one bit less than the prime, its top bit set.
        QCOMPARE(BN_num_bits(bn(alice.getPrivateKey()).get()), 255);
        // The public key is recomputed as g^x mod p from the private key, so the two halves are
        // shown to belong together.
        QCOMPARE(alice.getPublicKey(),
            modExp(bytesOf(bnWord(m_Generator).get()), alice.getPrivateKey(), m_Prime));
    }

    void keysSurviveTheirEncoding()
    {
        CSDH alice;
        CSDH bob;
        QVERIFY(joinGroup(alice));
        QVERIFY(joinGroup(bob));
        CSDH copy;
        // The copy gets nothing but the exported values, so an equal secret shows that they carry
        // the whole key.
        QVERIFY(copy.setGeneratorAndPrimeNumber(int(alice.getGenerator()), alice.getPrimeNumber()));
        QVERIFY(copy.setPublicKey(alice.getPublicKey()));
        QVERIFY(copy.setPrivateKey(alice.getPrivateKey()));
        QCOMPARE(
            copy.getSharedSecret(bob.getPublicKey()), bob.getSharedSecret(alice.getPublicKey()));
    }

    void gettersBeforeTheirPart()
    {
        CSDH dh;
        QCOMPARE(dh.getKeySize(), 0);
        QCOMPARE(dh.getGenerator(), 0ul);
        QCOMPARE(dh.getError()->getCode(), -13);
        QCOMPARE(dh.getError()->getMessage(), "Diffie/Hellmen: not correctly initialized");
        // -99 does not replace the previous error: the code read afterwards is still -13.
        dh.setError(-99);
        QCOMPARE(dh.getError()->getCode(), -13);

        QVERIFY(dh.getPrimeNumber().isEmpty());
        QVERIFY(dh.getPublicKey().isEmpty());
        QVERIFY(dh.getPrivateKey().isEmpty());
        QVERIFY(!dh.generateKeys());
        QCOMPARE(dh.getError()->getCode(), -13);
        QVERIFY(dh.getSharedSecret(QByteArray("\x05", 1)).isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);

        // From here on the object has a group but no key pair.
        QVERIFY(dh.setGeneratorAndPrimeNumber(int(m_Generator), m_Prime));
        QCOMPARE(dh.getPrimeNumber(), m_Prime);
        // The error is set to -10 before each getter, so that a -13 afterwards must come from that
        // getter and is not left over from an earlier call.
        dh.setError(-10);
        QVERIFY(dh.getPublicKey().isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);
        dh.setError(-10);
        QVERIFY(dh.getPrivateKey().isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);
        QVERIFY(dh.getSharedSecret(QByteArray("\x05", 1)).isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);

        // A public key alone is not enough for a secret.
        QVERIFY(dh.setPublicKey(QByteArray("\x05", 1)));
        QVERIFY(dh.getSharedSecret(QByteArray("\x05", 1)).isEmpty());
        QCOMPARE(dh.getError()->getCode(), -13);
    }

    // The secret's leading zero byte is dropped and a zero byte put at the end.
    void leadingZeroMovesToTheEnd()
    {
        CSDH bob;
        QVERIFY(joinGroup(bob));
        CSDH alice;
        QVERIFY(joinGroup(alice));
        QByteArray secret;
        QByteArray expectedValue;
        // About one secret in 256 has a zero top byte, so 20000 attempts practically cannot all
        // miss. Alice's group stays, and just her pair is renewed.
        for (int attempt = 0; attempt < 20000; ++attempt) {
            QVERIFY(alice.generateKeys());
            // The secret is computed here first; a result of fewer than 32 bytes means that
            // leading zeros were dropped.
            expectedValue = modExp(bob.getPublicKey(), alice.getPrivateKey(), m_Prime);
            if (expectedValue.size() < 32) {
                secret = alice.getSharedSecret(bob.getPublicKey());
                break;
            }
        }
        QVERIFY2(!secret.isEmpty(), "no private key gave a secret below 2^248");
        QCOMPARE(secret.size(), 32);
        // A value of 31 bytes is thus expected as those 31 bytes followed by one 00, not as 00
        // followed by the value.
        QCOMPARE(secret, expectedValue + QByteArray(32 - expectedValue.size(), '\0'));
        // Both parties have to place the zero at the same end, or their secrets would differ.
        QCOMPARE(bob.getSharedSecret(alice.getPublicKey()), secret);
    }

    void peerKeysOutOfRange_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("ok");
        // Peer key relative to p: -p means 0.
        QTest::newRow("0") << -1000 << false;
        QTest::newRow("1") << -999 << false;
        QTest::newRow("2") << -998 << true;
        QTest::newRow("p - 2") << -2 << true;
        QTest::newRow("p - 1") << -1 << false;
        QTest::newRow("p") << 0 << false;
        QTest::newRow("p + 1") << 1 << false;
    }

    void peerKeysOutOfRange()
    {
        QFETCH(int, offset);
        QFETCH(bool, ok);
        BnPtr peer = bn(m_Prime);
        // Offsets from -1000 to -998 stand for the small numbers 0 to 2: -998 + 1000 = 2. Those
        // above are relative to p, so -1 gives p - 1.
        if (offset <= -998) {
            BN_set_word(peer.get(), static_cast<unsigned long>(offset + 1000));
        } else if (offset < 0) {
            BN_sub_word(peer.get(), static_cast<unsigned long>(-offset));
        } else {
            BN_add_word(peer.get(), static_cast<unsigned long>(offset));
        }
        CSDH dh;
        QVERIFY(joinGroup(dh));
        const QByteArray secret = dh.getSharedSecret(bytesOf(peer.get()));
        // Peer keys 0, 1 and p - 1 would force a secret that takes at most two values whatever the
        // private key is, and p or more is no reduced number. From 2 to p - 2 a key is accepted.
        QCOMPARE(!secret.isEmpty(), ok);
        if (!ok) {
            QCOMPARE(dh.getError()->getCode(), -16);
            QCOMPARE(dh.getError()->getMessage(), "Diffie/Hellmen: DH_compute_key call failed");
        }
    }

    // OpenSSL's own DH accepts 512-bit groups: its derivation must agree.
    void agreesWithOpenssl()
    {
        CSDH alice;
        QVERIFY(alice.generateParameters(64));
        QVERIFY(alice.generateKeys());
        CSDH bob;
        // Bob takes over Alice's group, which is why both OpenSSL keys below can be built with the
        // parameters of alice.
        QVERIFY(bob.setGeneratorAndPrimeNumber(int(alice.getGenerator()), alice.getPrimeNumber()));
        QVERIFY(bob.generateKeys());
        const QByteArray own = alice.getSharedSecret(bob.getPublicKey());
        QCOMPARE(own.size(), 64);

        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(
            opensslKey(alice, alice.getPublicKey(), alice.getPrivateKey()), &EVP_PKEY_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> theirs(
            opensslKey(alice, bob.getPublicKey(), QByteArray()), &EVP_PKEY_free);
        QVERIFY(mine && theirs);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr), &EVP_PKEY_CTX_free);
        QVERIFY(ctx && EVP_PKEY_derive_init(ctx.get()) == 1);
        QCOMPARE(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), 1);
        size_t length = 0;
        // The call without a buffer gives only the largest possible length. The second call writes
        // the secret and sets the real length, which may be smaller.
        QCOMPARE(EVP_PKEY_derive(ctx.get(), nullptr, &length), 1);
        QByteArray derived(int(length), '\0');
        QCOMPARE(
            EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(derived.data()), &length),
            1);
        derived.resize(int(length));
        // OpenSSL drops leading zero bytes; the padding goes to the end here.
        QCOMPARE(own, derived + QByteArray(64 - derived.size(), '\0'));
    }
};

KM_TEST_MAIN(TestDiffieHellman)
#include "tst_diffiehellman.moc"
