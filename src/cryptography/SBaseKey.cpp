#include "SBaseKey.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "cryptography/SAES.h"

namespace {

// The longest AES key the blob engine takes.
constexpr int BaseKeyMaxAesKey = 32;

} // namespace

CSBaseKey::~CSBaseKey()
{
    m_Version.setNull(false);
}

void CSBaseKey::passwordToKey(unsigned char *key, int keyLength, CSVarbin password)
{
    const unsigned char *p = password.getData();
    if (!key || keyLength <= 0 || !p)
        return;
    const int n = password.getSize();
    for (int i = 0; i < n; ++i) {
        if (i < keyLength)
            key[i] = p[i];
        else
            key[i % keyLength] ^= p[i];
    }
}

CSVarbin CSBaseKey::b64Decode(CSVarchar text)
{
    if (!text.getData())
        return CSVarbin();
    CSVarbin result = m_Base64.base64_decode(text);
    if (!result.getData() && m_Base64.getError().getCode() != 0)
        m_Error = m_Base64.getError();
    return result;
}

CSVarchar CSBaseKey::b64Encode(CSVarbin data, int lineLength)
{
    if (!data.getData())
        return CSVarchar();
    CSVarchar result = m_Base64.base64_encode(data, lineLength);
    if (!result.getData() && m_Base64.getError().getCode() != 0)
        m_Error = m_Base64.getError();
    return result;
}

CSVarchar CSBaseKey::getValue(CSVarchar text, const char *name, bool required)
{
    CSVarchar result;
    const char *all = text.getCString();
    const size_t nameLength = name ? std::strlen(name) : 0;
    // A field is a line "<name>=<value>": the name counts only at the start
    // of a line, so a value (a comment, a device name) that holds another
    // field's name can neither hide that field nor stand in for it.
    const char *found = nullptr;
    for (const char *at = (all && nameLength) ? std::strstr(all, name) : nullptr; at;
         at = std::strstr(at + 1, name)) {
        if ((at == all || at[-1] == '\n') && at[nameLength] == '=') {
            found = at;
            break;
        }
    }
    const char *value = nullptr;
    const char *end = nullptr;
    if (found) {
        value = found + nameLength + 1;
        end = std::strstr(value, "\r\n");
        if (!end)
            end = value + std::strlen(value);
    }
    if (!value || end == value) {
        if (required)
            m_Error.setError(ErrKeyInfo, "Cannot extract key information, check password");
        return result;
    }
    // Out of memory gives a null result without an error of its own.
    if (!result.setData(value, static_cast<int>(end - value)))
        result.setNull(false);
    return result;
}

CSVarbin CSBaseKey::getKey(CSVarchar text, const char *name, bool required)
{
    CSVarchar value = getValue(text, name, required);
    CSBufferRelease release(value);
    if (!value.getData())
        return CSVarbin();
    return b64Decode(value);
}

CSVarbin CSBaseKey::aesEncrypt(std::function<bool()> abort, int version, CSVarbin password,
    int keyLength, const unsigned char *data, int length)
{
    CSVarbin result;
    unsigned char key[BaseKeyMaxAesKey] = {};
    if (keyLength > 0 && keyLength <= BaseKeyMaxAesKey)
        passwordToKey(key, keyLength, password);
    CSAESBuffer engine;
    unsigned char *blob = nullptr;
    const int size = engine.aes_encrypt_data(
        std::move(abort), version, CSAES::CT_Default, key, keyLength, data, length, &blob);
    OPENSSL_cleanse(key, sizeof(key));
    if (size < 0) {
        int code = 0;
        char *message = nullptr;
        engine.aes_get_error(&code, &message);
        m_Error.setError(code, message);
        return result;
    }
    result.replaceData(blob, size);
    return result;
}

CSVarchar CSBaseKey::aesDecrypt(
    std::function<bool()> abort, CSVarbin password, int keyLength, CSVarbin blob)
{
    CSVarchar result;
    unsigned char key[BaseKeyMaxAesKey] = {};
    if (keyLength > 0 && keyLength <= BaseKeyMaxAesKey)
        passwordToKey(key, keyLength, password);
    CSAESBuffer engine;
    unsigned char *plain = nullptr;
    const int size = engine.aes_decrypt_data(
        std::move(abort), key, keyLength, blob.getData(), blob.getSize(), &plain);
    OPENSSL_cleanse(key, sizeof(key));
    if (size < 0) {
        int code = 0;
        char *message = nullptr;
        engine.aes_get_error(&code, &message);
        m_Error.setError(code, message);
        return result;
    }
    result.replaceData(plain, size);
    return result;
}
