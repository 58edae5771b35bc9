/*
 * Feeds data through an OpenSSL EVP cipher context in pieces. The constructor sets the context up,
 * update() may then run many times, and final() ends the stream. They share m_Ok: a failed set-up
 * or OpenSSL call leaves it false, and from then on update() and final() return false.
 */
#include "cryptography/EVPCrypter.h"

#include <climits>

#include <openssl/evp.h>

#include <QByteArray>

#include "cryptography/KeyAES.h"

CEVPCrypter::CEVPCrypter(const CKeyAES &key, const QByteArray &iv, bool encrypt)
    : m_Context(EVP_CIPHER_CTX_new())
    , m_Encrypt(encrypt)
    , m_Ok(false)
{
    const EVP_CIPHER *cipher = EVP_aes_256_cbc();
    if (!m_Context || iv.size() != EVP_CIPHER_get_iv_length(cipher) || key.isEmpty())
        return;
    // Key and vector go in a second step, once the key length is set.
    m_Ok = EVP_CipherInit_ex(m_Context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1
        && EVP_CIPHER_CTX_set_key_length(m_Context, key.getSize()) == 1
        && EVP_CipherInit_ex(m_Context, nullptr, nullptr, key.getData(),
               reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0)
            == 1
        && EVP_CIPHER_CTX_set_padding(m_Context, 1) == 1;
}

CEVPCrypter::~CEVPCrypter()
{
    EVP_CIPHER_CTX_free(m_Context);
}

int CEVPCrypter::blockSize() const
{
    return EVP_CIPHER_get_block_size(EVP_aes_256_cbc());
}

bool CEVPCrypter::update(const QByteArray &in, QByteArray *out)
{
    if (!m_Ok || !out)
        return false;
    if (in.isEmpty())
        return true;
    if (in.size() > INT_MAX - 2 * blockSize())
        return false;
    // Output can exceed this input by bytes held back earlier: encrypting 10 bytes and then 10
    // more yields 0 and then 16, so one extra block is reserved.
    QByteArray produced(in.size() + blockSize(), '\0');
    int length = 0;
    if (EVP_CipherUpdate(m_Context, reinterpret_cast<unsigned char *>(produced.data()), &length,
            reinterpret_cast<const unsigned char *>(in.constData()), in.size())
        != 1) {
        m_Ok = false;
        return false;
    }
    produced.truncate(length);
    *out = produced;
    return true;
}

bool CEVPCrypter::final(QByteArray *out)
{
    if (!m_Ok || !out)
        return false;
    // At most one block comes out here. When decrypting, wrong padding makes the call fail, and
    // out stays untouched.
    QByteArray produced(blockSize(), '\0');
    int length = 0;
    if (EVP_CipherFinal_ex(m_Context, reinterpret_cast<unsigned char *>(produced.data()), &length)
        != 1) {
        m_Ok = false;
        return false;
    }
    produced.truncate(length);
    *out = produced;
    return true;
}
