#pragma once

#include <openssl/types.h>

#include "misc/SVarbin.h"

// One digest computation through the crypto library's EVP interface, the
// common state of CSMd5 and CSSha256: the library's state followed by the
// digest area. Each computation starts with init() and is used up by
// digest(). If the library fails, digest() gives null and the string forms
// give empty buffers, so a failure never passes for a digest.
class CSDigest
{
public:
    virtual ~CSDigest();

protected:
    CSDigest(const EVP_MD *type, int length);

    void init();
    void append(const void *data, int length);
    const unsigned char *digest();
    CSVarbin digestString(const char *s);
    CSVarbin digestString(CSVarchar s);
    CSVarchar hexDigest();

    static constexpr int MaxLength = 32;

private:
    CSDigest(const CSDigest &) = delete;
    CSDigest &operator=(const CSDigest &) = delete;

    const EVP_MD *m_Type;
    const int m_Length;
    EVP_MD_CTX *m_Context;
    bool m_Ok;
    unsigned char m_Digest[MaxLength];
};
