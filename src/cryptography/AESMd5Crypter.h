#pragma once

// CAESMd5Crypter: a CAESCrypter that also computes the MD5 of what it
// writes, the fingerprint transfers compare (of the blob file on
// encryption, of the plain bytes on decryption). One object per operation;
// the digest is handed out only on success.
//
// The engine's pieces are small; this crypter gathers them into pieces of
// up to 1 MiB, each written and then hashed on the caller's thread (one
// write call per MiB instead of one per engine piece). The last piece is
// written when the engine has finished; a failure there is reported like
// the engine's own device errors.

#include <memory>

#include "cryptography/AESCrypter.h"
#include "cryptography/HashMd5.h"

class QByteArray;

class CAESMd5Crypter : public CAESCrypter
{
public:
    explicit CAESMd5Crypter(int version);
    ~CAESMd5Crypter() override;

    // Gathers the bytes; a full piece goes to the device and, when the
    // device took it all, into the MD5.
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
    // Writes what is gathered, then adds it to the MD5.
    bool flushGathered(QIODevice &device);
    bool finish(QIODevice &out, QByteArray &md5);

    // Grows to the full piece only once an operation needs more than one
    // engine piece (messages are small).
    std::unique_ptr<char[]> m_Gather;
    int m_GatherSize = 0;
    int m_Gathered = 0;
    CHashMd5Lease m_Md5;
};
