#include "SDigest.h"

#include <cstring>

#include <openssl/evp.h>

#include "kernel/Logging.h"

CSDigest::CSDigest(const EVP_MD *type, int length)
    : m_Type(type)
    , m_Length(length)
    , m_Context(EVP_MD_CTX_new())
    , m_Ok(false)
{
    std::memset(m_Digest, 0, sizeof(m_Digest));
    init();
}

CSDigest::~CSDigest()
{
    EVP_MD_CTX_free(m_Context);
}

void CSDigest::init()
{
    m_Ok = m_Context && EVP_DigestInit_ex(m_Context, m_Type, nullptr) == 1;
}

void CSDigest::append(const void *data, int length)
{
    if (!m_Ok || length <= 0)
        return;
    m_Ok = EVP_DigestUpdate(m_Context, data, static_cast<size_t>(length)) == 1;
}

const unsigned char *CSDigest::digest()
{
    unsigned int length = 0;
    if (m_Ok)
        m_Ok = EVP_DigestFinal_ex(m_Context, m_Digest, &length) == 1
            && static_cast<int>(length) == m_Length;
    if (!m_Ok) {
        KM_CRITICAL << "Failed to compute digest."
                    << "Type:" << EVP_MD_get0_name(m_Type);
        return nullptr;
    }
    // The state is used up; a new computation needs init().
    m_Ok = false;
    return m_Digest;
}

CSVarbin CSDigest::digestString(const char *s)
{
    init();
    if (s)
        append(s, static_cast<int>(std::strlen(s)));
    CSVarbin result;
    const unsigned char *d = digest();
    if (d && !result.setData(d, m_Length))
        result.setNull(false);
    return result;
}

CSVarbin CSDigest::digestString(CSVarchar s)
{
    return digestString(s.getCString());
}

CSVarchar CSDigest::hexDigest()
{
    static const char digits[] = "0123456789ABCDEF";
    CSVarchar result;
    const unsigned char *d = digest();
    if (!d || !result.setSize(2 * m_Length))
        return result;
    unsigned char *out = result.getData();
    for (int i = 0; i < m_Length; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return result;
}
