#pragma once

#include "cryptography/SHashMac.h"

// PBKDF2 with HMAC-SHA512 (RFC 8018) turned into a 32-byte key; the super PIN
// and the key code make their AES keys with it. Runs on the caller's thread;
// the result lives in the object.
class CSPKCS5
{
public:
    // Iterations for a work factor n: 2^n + 1 (n = 0 gives 2).
    static bool iterationCount(int n, unsigned long long *count);

    // The 32-byte derived key after 2^n + 1 iterations, valid while the object
    // lives. Null when the derivation failed: a caller must never go on with
    // a key that does not come from the password.
    const unsigned char *pbkdf2_hmac_sha512(const unsigned char *password, int passwordLength,
        const unsigned char *salt, int saltLength, int n);

private:
    HmacKeyHash m_Hash;
};
