#include "SPKCS5.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "kernel/Logging.h"

bool CSPKCS5::iterationCount(int n, unsigned long long *count)
{
    // Beyond 2^62 the count no longer fits the library's 64-bit parameter.
    if (n < 0 || n > 62)
        return false;
    *count = (1ULL << n) + 1;
    return true;
}

const unsigned char *CSPKCS5::pbkdf2_hmac_sha512(const unsigned char *password, int passwordLength,
    const unsigned char *salt, int saltLength, int n)
{
    static const unsigned char nothing = 0;
    uint64_t iterations = 0;
    unsigned long long count = 0;
    bool ok = iterationCount(n, &count) && passwordLength >= 0 && saltLength >= 0;
    iterations = count;
    EVP_KDF *kdf = ok ? EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr) : nullptr;
    EVP_KDF_CTX *context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // PKCS #5 mode: the lower bounds of SP 800-132 (salt of 16 bytes and more)
    // do not hold for the keys made by earlier versions.
    int pkcs5 = 1;
    char digestName[] = OSSL_DIGEST_NAME_SHA2_512;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
            const_cast<unsigned char *>(password && passwordLength > 0 ? password : &nothing),
            static_cast<size_t>(password && passwordLength > 0 ? passwordLength : 0)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
            const_cast<unsigned char *>(salt && saltLength > 0 ? salt : &nothing),
            static_cast<size_t>(salt && saltLength > 0 ? saltLength : 0)),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    ok = context && EVP_KDF_derive(context, m_Hash.hash, 64, params) == 1 && m_Hash.deriveKey();
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    if (!ok) {
        KM_CRITICAL << "CSPKCS5 key generation failed!";
        return nullptr;
    }
    return m_Hash.key;
}
