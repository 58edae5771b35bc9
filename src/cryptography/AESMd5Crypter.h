#pragma once

// CAESMd5Crypter: a CAESCrypter that also computes the MD5 of what it
// writes, the fingerprint transfers compare (of the blob file on
// encryption, of the plain bytes on decryption). One object per operation;
// the digest is handed out only on success.

#include "cryptography/AESCrypter.h"
#include "cryptography/HashMd5.h"

class QByteArray;

class CAESMd5Crypter : public CAESCrypter
{
public:
    explicit CAESMd5Crypter(int version);
    ~CAESMd5Crypter() override;

    // Adds the bytes to the MD5 only when the device took them all.
    bool write(QIODevice &device, char *buffer, int n) override;

    // Key kind 0; md5 = MD5 of the blob written.
    bool copyAndEncrypt(std::function<bool()> cont, const CKeyAES &key, QIODevice &in,
        QIODevice &out, QByteArray &md5);
    // The caller wrote the prefix to `out` first; md5 covers prefix and blob.
    bool copyAndEncryptWithPrefix(std::function<bool()> cont, const CKeyAES &key, QIODevice &in,
        QIODevice &out, QByteArray &md5, const char *prefix, int prefixLength);
    // md5 = MD5 of the plain bytes written.
    bool copyAndDecrypt(std::function<bool()> cont, const CKeyAES &key, QIODevice &in,
        QIODevice &out, QByteArray &md5);

private:
    CHashMd5 m_Md5;
};
