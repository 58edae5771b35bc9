#pragma once

#include "cryptography/SDigest.h"

// MD5 (RFC 1321) for the C-style key code.
class CSMd5 : public CSDigest
{
public:
    CSMd5();

    void md5_init() { init(); }
    void md5_append(const unsigned char *data, int length) { append(data, length); }
    void md5_append(const char *s);
    void md5_append(CSVarchar s) { append(s.getData(), s.getSize()); }
    // Finishes the computation: 16 bytes, or null when the library failed.
    const unsigned char *md5_digest() { return digest(); }
    static int md5_digest_len() { return 16; }
    CSVarbin md5_string(const char *s) { return digestString(s); }
    CSVarbin md5_string(CSVarchar s) { return digestString(s); }
    // Finishes the computation: 32 upper-case hexadecimal digits.
    CSVarchar md5_hex_digest() { return hexDigest(); }
};
