#pragma once

// CEVPCrypter: the crypto library's incremental AES-256-CBC cipher with
// PKCS #7 padding, in one direction. The blob wrapper reads the legacy
// format with it. One object per operation, on its caller's thread.

#include <openssl/types.h>

class CKeyAES;
class QByteArray;

class CEVPCrypter
{
public:
    // The key's size sets the cipher's key length; a key or vector the
    // cipher cannot take makes every later call fail.
    CEVPCrypter(const CKeyAES &key, const QByteArray &iv, bool encrypt);
    ~CEVPCrypter();

    int blockSize() const;
    // Processes `in`; out holds exactly the bytes produced. An empty `in`
    // succeeds and leaves out untouched.
    bool update(const QByteArray &in, QByteArray *out);
    // The last bytes: padding added, or checked and removed.
    bool final(QByteArray *out);

private:
    CEVPCrypter(const CEVPCrypter &) = delete;
    CEVPCrypter &operator=(const CEVPCrypter &) = delete;

    EVP_CIPHER_CTX *m_Context;
    bool m_Encrypt;
    bool m_Ok;
};
