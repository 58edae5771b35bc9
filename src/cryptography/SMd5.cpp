#include "SMd5.h"

#include <cstring>

#include <openssl/evp.h>

CSMd5::CSMd5()
    : CSDigest(EVP_md5(), 16)
{
}

void CSMd5::md5_append(const char *s)
{
    if (s)
        append(s, static_cast<int>(std::strlen(s)));
}
