/*
 * Ties the general digest class to OpenSSL's SHA-256 and its 32-byte result.
 */
#include "SSha256.h"

#include <cstring>

#include <openssl/evp.h>

CSSha256::CSSha256()
    : CSDigest(EVP_sha256(), 32)
{
}

void CSSha256::sha_append(const char *s)
{
    // A null string adds nothing to the hash.
    if (s)
        append(s, static_cast<int>(std::strlen(s)));
}
