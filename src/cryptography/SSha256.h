#pragma once

#include "cryptography/SDigest.h"

// SHA-256 (FIPS 180-4) for the C-style key code.
class CSSha256 : public CSDigest
{
public:
    CSSha256();

    void sha_init() { init(); }
    void sha_append(const unsigned char *data, int length) { append(data, length); }
    void sha_append(const char *s);
    void sha_append(CSVarchar s) { append(s.getData(), s.getSize()); }
    // Finishes the computation: 32 bytes, or null when the library failed.
    const unsigned char *sha_digest() { return digest(); }
    static int sha_digest_len() { return 32; }
    CSVarbin sha_string(const char *s) { return digestString(s); }
    CSVarbin sha_string(CSVarchar s) { return digestString(s); }
    // Finishes the computation: 64 upper-case hexadecimal digits.
    CSVarchar sha_hex_digest() { return hexDigest(); }
};
