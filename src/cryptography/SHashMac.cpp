#include "SHashMac.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "kernel/Logging.h"

HmacKeyHash::HmacKeyHash()
{
    std::memset(hash, 0, sizeof(hash));
    std::memset(key, 0, sizeof(key));
}

HmacKeyHash::~HmacKeyHash()
{
    OPENSSL_cleanse(hash, sizeof(hash));
    OPENSSL_cleanse(key, sizeof(key));
}

bool HmacKeyHash::deriveKey()
{
    // The zero byte after the 64 hash bytes is part of the hashed input.
    hash[64] = 0;
    unsigned int length = 0;
    return EVP_Digest(hash, sizeof(hash), key, &length, EVP_sha256(), nullptr) == 1
        && length == sizeof(key);
}

const unsigned char *CSHashMac::hmac_sha512(
    const unsigned char *key, int keyLength, const unsigned char *data, unsigned long dataLength)
{
    // An empty key must still be a key: a null pointer would mean "keep the
    // previous one" to the MAC interface.
    static const unsigned char noKey = 0;
    bool ok = keyLength >= 0;
    EVP_MAC *mac = ok ? EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr) : nullptr;
    EVP_MAC_CTX *context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digestName[] = OSSL_DIGEST_NAME_SHA2_512;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    size_t length = 0;
    ok = context
        && EVP_MAC_init(context, (key && keyLength > 0) ? key : &noKey,
               static_cast<size_t>(keyLength > 0 ? keyLength : 0), params)
            == 1
        && EVP_MAC_update(context, data ? data : &noKey, data ? dataLength : 0) == 1
        && EVP_MAC_final(context, m_Hash.hash, &length, 64) == 1 && length == 64
        && m_Hash.deriveKey();
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!ok) {
        KM_CRITICAL << "Failed to derive key with HMAC-SHA512.";
        return nullptr;
    }
    return m_Hash.key;
}
