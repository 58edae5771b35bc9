#pragma once

#include <QByteArray>

#include <openssl/types.h>

#include "misc/SErrorBuffer.h"

// Diffie-Hellman group parameters (prime p, generator g), one key pair and
// the shared secret, for HVPGKey.
//
// The arithmetic is done here on OpenSSL big numbers rather than through
// OpenSSL's DH, which refuses primes below 512 bits while the stored key
// format "1.0/DH-256/AES-256" needs 256-bit groups. A generated group is a
// safe prime p = 2q + 1 in which g generates the subgroup of order q.
//
// Encodings: numbers are unsigned big-endian of minimal length; the shared
// secret is as long as the prime, its value followed (not preceded) by zero
// bytes, as peers compute it. Example with a 4-byte prime and the value
// 0x00ab12cd: ab 12 cd 00.
//
// Failures return false, 0 or an empty array and leave one of the codes of
// setError() in getError(). One object serves one operation on one thread.
class CSDH
{
public:
    enum ErrorCode {
        ErrOutOfMemory = -6,
        ErrNoHolder = -7,
        ErrBnNew = -8,
        ErrBnSetWord = -9,
        ErrRange = -10,
        ErrParameters = -11,
        ErrBn2Bin = -12,
        ErrNotInitialized = -13,
        ErrGenerateKey = -14,
        ErrBin2Bn = -15,
        ErrComputeKey = -16,
    };

    CSDH() = default;
    virtual ~CSDH();

    // Prime size in bytes; 0 without a prime.
    int getKeySize() const;
    CSErrorBuffer *getError() { return &m_Error; }
    // Writes the code with its fixed text; other codes leave the buffer alone.
    void setError(int code);

    bool initDH();
    // A new group with a safe prime of bytes * 8 bits (2 <= bytes <= 50000);
    // it replaces the old group and its key pair. The generator is kept when
    // there is one, else 2 or 5 at random.
    bool generateParameters(int bytes);
    bool generateKeys();

    unsigned long getGenerator();
    QByteArray getPrimeNumber();
    QByteArray getPublicKey();
    QByteArray getPrivateKey();

    bool setGeneratorAndPrimeNumber(int generator, const QByteArray &prime);
    bool setPublicKey(const QByteArray &key);
    bool setPrivateKey(const QByteArray &key);

    QByteArray getSharedSecret(const QByteArray &peerPublicKey);

    static void seedOpenSSL();

private:
    CSDH(const CSDH &) = delete;
    CSDH &operator=(const CSDH &) = delete;

    struct Holder;

    QByteArray numberBytes(const BIGNUM *n);

    Holder *m_DH = nullptr;
    CSErrorBuffer m_Error;
};
