#pragma once

// The result area of the two key derivations: a 64-byte SHA-512 result with
// one byte that stays 0, and the 32-byte key made from those 65 bytes. The
// derived key is SHA-256 over all 65 bytes, never the raw HMAC or PBKDF2
// output; keys made by earlier versions depend on it.
struct HmacKeyHash
{
    HmacKeyHash();
    ~HmacKeyHash();
    HmacKeyHash(const HmacKeyHash &) = delete;
    HmacKeyHash &operator=(const HmacKeyHash &) = delete;

    // Fills key from hash; false when the library fails.
    bool deriveKey();

    unsigned char hash[65];
    unsigned char key[32];
};

// HMAC-SHA512 (RFC 2104) turned into a 32-byte key. Used by the key code on
// the caller's thread; the result lives in the object.
class CSHashMac
{
public:
    // The 32-byte derived key, valid while the object lives; null when the
    // crypto library failed (logged).
    const unsigned char *hmac_sha512(const unsigned char *key, int keyLength,
        const unsigned char *data, unsigned long dataLength);

private:
    HmacKeyHash m_Hash;
};
