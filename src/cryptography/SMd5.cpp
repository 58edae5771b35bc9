#include "SMd5.h"

#include <cstring>

#include <openssl/evp.h>

namespace {

// Fetched once for the process: with the library's built-in EVP_md5() every
// start of a computation looks the implementation up again.
const EVP_MD *smd5Method()
{
    static const EVP_MD *const method = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return method;
}

} // namespace

CSMd5::CSMd5()
    : CSDigest(smd5Method(), 16)
{
}

void CSMd5::md5_append(const char *s)
{
    if (s)
        append(s, static_cast<int>(std::strlen(s)));
}
