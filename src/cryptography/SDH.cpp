#include "SDH.h"

#include <memory>
#include <new>

#include <openssl/bn.h>

#include "cryptography/SAES.h"

namespace {

// Bounds of generateParameters, in bytes of the prime.
constexpr int DhMinBytes = 2;
constexpr int DhMaxBytes = 50000;
// The prime generator may land one bit short when the congruence shifts its
// candidate; it is asked again a bounded number of times.
constexpr int DhPrimeAttempts = 100;

struct SDhCtxFree
{
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
struct SDhBnFree
{
    void operator()(BIGNUM *n) const { BN_clear_free(n); }
};
using SDhCtxPtr = std::unique_ptr<BN_CTX, SDhCtxFree>;
using SDhBnPtr = std::unique_ptr<BIGNUM, SDhBnFree>;

} // namespace

struct CSDH::Holder
{
    BIGNUM *p = nullptr;
    BIGNUM *g = nullptr;
    BIGNUM *publicKey = nullptr;
    BIGNUM *privateKey = nullptr;

    ~Holder()
    {
        BN_free(p);
        BN_free(g);
        BN_free(publicKey);
        BN_clear_free(privateKey);
    }
    void setPublicKey(BIGNUM *n)
    {
        BN_free(publicKey);
        publicKey = n;
    }
    void setPrivateKey(BIGNUM *n)
    {
        BN_clear_free(privateKey);
        privateKey = n;
        if (n)
            BN_set_flags(n, BN_FLG_CONSTTIME);
    }
    void setGroup(BIGNUM *prime, BIGNUM *generator)
    {
        BN_free(p);
        BN_free(g);
        p = prime;
        g = generator;
    }
};

CSDH::~CSDH()
{
    delete m_DH;
    m_DH = nullptr;
    CSAES::aes_sead_openssl(0);
}

int CSDH::getKeySize() const
{
    return (m_DH && m_DH->p) ? BN_num_bytes(m_DH->p) : 0;
}

void CSDH::setError(int code)
{
    const char *text = nullptr;
    switch (code) {
    case ErrOutOfMemory:
        text = "Diffie/Hellmen: out of memory";
        break;
    case ErrNoHolder:
        text = "Diffie/Hellmen: DH_new call failed";
        break;
    case ErrBnNew:
        text = "Diffie/Hellmen: BN_new call failed";
        break;
    case ErrBnSetWord:
        text = "Diffie/Hellmen: BN_set_word call failed";
        break;
    case ErrRange:
        text = "Diffie/Hellmen: input out of range";
        break;
    case ErrParameters:
        text = "Diffie/Hellmen: DH_generate_parameters call failed";
        break;
    case ErrBn2Bin:
        text = "Diffie/Hellmen: BN_bn2bin call failed";
        break;
    case ErrNotInitialized:
        text = "Diffie/Hellmen: not correctly initialized";
        break;
    case ErrGenerateKey:
        text = "Diffie/Hellmen: DH_generate_key call failed";
        break;
    case ErrBin2Bn:
        text = "Diffie/Hellmen: BN_bin2bn call failed";
        break;
    case ErrComputeKey:
        text = "Diffie/Hellmen: DH_compute_key call failed";
        break;
    default:
        return;
    }
    m_Error.setError(code, text);
}

bool CSDH::initDH()
{
    if (m_DH)
        return true;
    m_DH = new (std::nothrow) Holder;
    if (!m_DH) {
        setError(ErrNoHolder);
        return false;
    }
    return true;
}

bool CSDH::generateParameters(int bytes)
{
    if (bytes < DhMinBytes || bytes > DhMaxBytes) {
        setError(ErrRange);
        return false;
    }
    BN_ULONG generator = 0;
    if (m_DH && m_DH->g)
        generator = BN_get_word(m_DH->g);
    else
        generator = (CSAES::aes_get_rand() & 1) ? 5 : 2;

    // The congruence makes g a quadratic residue modulo the safe prime, so it
    // generates the subgroup of prime order q = (p - 1) / 2 and a public key
    // leaks nothing about the private key's lowest bit.
    BN_ULONG modulus = 0;
    if (generator == 2)
        modulus = 24;
    else if (generator == 3)
        modulus = 12;
    else if (generator == 5)
        modulus = 60;
    const int bits = bytes * 8;
    SDhCtxPtr ctx(BN_CTX_new());
    SDhBnPtr p(BN_new());
    SDhBnPtr g(BN_new());
    SDhBnPtr add(modulus ? BN_new() : nullptr);
    SDhBnPtr rem(modulus ? BN_new() : nullptr);
    if (!ctx || !p || !g || (modulus && (!add || !rem))) {
        setError(ErrOutOfMemory);
        return false;
    }
    if (generator < 2 || generator == static_cast<BN_ULONG>(-1) || !BN_set_word(g.get(), generator)
        || (modulus
            && (!BN_set_word(add.get(), modulus) || !BN_set_word(rem.get(), modulus - 1)))) {
        setError(ErrParameters);
        return false;
    }
    bool found = false;
    for (int attempt = 0; attempt < DhPrimeAttempts && !found; ++attempt) {
        if (!BN_generate_prime_ex2(p.get(), bits, 1, add.get(), rem.get(), nullptr, ctx.get()))
            break;
        found = BN_num_bits(p.get()) == bits;
    }
    if (!found) {
        setError(ErrParameters);
        return false;
    }
    Holder *fresh = new (std::nothrow) Holder;
    if (!fresh) {
        setError(ErrNoHolder);
        return false;
    }
    fresh->setGroup(p.release(), g.release());
    delete m_DH;
    m_DH = fresh;
    return true;
}

bool CSDH::generateKeys()
{
    if (!m_DH || !m_DH->p || !m_DH->g) {
        setError(ErrNotInitialized);
        return false;
    }
    SDhCtxPtr ctx(BN_CTX_new());
    SDhBnPtr x(BN_secure_new());
    SDhBnPtr y(BN_new());
    const int bits = BN_num_bits(m_DH->p) - 1;
    // A private key of one bit less than the prime with its top bit set, as
    // for a group without a known subgroup order.
    if (!ctx || !x || !y || bits < 1
        || !BN_priv_rand(x.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) {
        setError(ErrGenerateKey);
        return false;
    }
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(y.get(), m_DH->g, x.get(), m_DH->p, ctx.get(), nullptr)) {
        setError(ErrGenerateKey);
        return false;
    }
    m_DH->setPrivateKey(x.release());
    m_DH->setPublicKey(y.release());
    return true;
}

unsigned long CSDH::getGenerator()
{
    if (!m_DH || !m_DH->g) {
        setError(ErrNotInitialized);
        return 0;
    }
    return BN_get_word(m_DH->g);
}

QByteArray CSDH::numberBytes(const BIGNUM *n)
{
    if (!m_DH || !n) {
        setError(ErrNotInitialized);
        return QByteArray();
    }
    QByteArray result(BN_num_bytes(n), Qt::Uninitialized);
    if (BN_bn2bin(n, reinterpret_cast<unsigned char *>(result.data())) != result.size()) {
        setError(ErrBn2Bin);
        return QByteArray();
    }
    return result;
}

QByteArray CSDH::getPrimeNumber()
{
    return numberBytes(m_DH ? m_DH->p : nullptr);
}

QByteArray CSDH::getPublicKey()
{
    return numberBytes(m_DH ? m_DH->publicKey : nullptr);
}

QByteArray CSDH::getPrivateKey()
{
    return numberBytes(m_DH ? m_DH->privateKey : nullptr);
}

bool CSDH::setGeneratorAndPrimeNumber(int generator, const QByteArray &prime)
{
    if (!initDH())
        return false;
    SDhBnPtr g(BN_new());
    if (!g) {
        setError(ErrBnNew);
        return false;
    }
    if (!BN_set_word(g.get(), static_cast<unsigned int>(generator))) {
        setError(ErrBnSetWord);
        return false;
    }
    BIGNUM *p = BN_bin2bn(
        reinterpret_cast<const unsigned char *>(prime.constData()), prime.size(), nullptr);
    if (!p) {
        setError(ErrBin2Bn);
        return false;
    }
    m_DH->setGroup(p, g.release());
    return true;
}

bool CSDH::setPublicKey(const QByteArray &key)
{
    if (!initDH())
        return false;
    BIGNUM *n
        = BN_bin2bn(reinterpret_cast<const unsigned char *>(key.constData()), key.size(), nullptr);
    if (!n) {
        setError(ErrBin2Bn);
        return false;
    }
    m_DH->setPublicKey(n);
    return true;
}

bool CSDH::setPrivateKey(const QByteArray &key)
{
    if (!initDH())
        return false;
    BIGNUM *n = BN_secure_new();
    if (!n || !BN_bin2bn(reinterpret_cast<const unsigned char *>(key.constData()), key.size(), n)) {
        BN_clear_free(n);
        setError(ErrBin2Bn);
        return false;
    }
    m_DH->setPrivateKey(n);
    return true;
}

QByteArray CSDH::getSharedSecret(const QByteArray &peerPublicKey)
{
    if (!initDH())
        return QByteArray();
    SDhBnPtr peer(BN_bin2bn(reinterpret_cast<const unsigned char *>(peerPublicKey.constData()),
        peerPublicKey.size(), nullptr));
    if (!peer) {
        setError(ErrBin2Bn);
        return QByteArray();
    }
    if (!m_DH->p || !m_DH->g || !m_DH->publicKey || !m_DH->privateKey) {
        setError(ErrNotInitialized);
        return QByteArray();
    }
    SDhCtxPtr ctx(BN_CTX_new());
    SDhBnPtr upper(BN_dup(m_DH->p));
    SDhBnPtr secret(BN_secure_new());
    // A peer key outside 2 ... p - 2 would force the secret to 0, 1 or
    // p - 1, which an attacker could predict.
    if (!ctx || !upper || !secret || !BN_sub_word(upper.get(), 2)
        || BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) > 0
        || !BN_mod_exp_mont_consttime(
            secret.get(), peer.get(), m_DH->privateKey, m_DH->p, ctx.get(), nullptr)) {
        setError(ErrComputeKey);
        return QByteArray();
    }
    const int size = BN_num_bytes(m_DH->p);
    if (BN_num_bytes(secret.get()) > size) {
        setError(ErrComputeKey);
        return QByteArray();
    }
    // Zero bytes after the value, not before it: peers derive their AES key
    // from the secret in this form.
    QByteArray result(size, '\0');
    BN_bn2bin(secret.get(), reinterpret_cast<unsigned char *>(result.data()));
    return result;
}

void CSDH::seedOpenSSL()
{
    CSAES::aes_sead_openssl(0);
}
