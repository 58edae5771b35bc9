#pragma once

#include <functional>

#include "misc/SBase64.h"
#include "misc/SErrorBuffer.h"
#include "misc/SVarbin.h"

// Frees a C-style buffer when it leaves scope (wiping it first when asked),
// so the key code can hold its many temporaries without a release on every
// return path. Hand the buffer on with take() to keep it.
class CSBufferRelease
{
public:
    explicit CSBufferRelease(CSVarbin &buffer, bool wipe = false)
        : m_Buffer(buffer)
        , m_Wipe(wipe)
    {
    }
    ~CSBufferRelease() { m_Buffer.setNull(m_Wipe); }

private:
    CSBufferRelease(const CSBufferRelease &) = delete;
    CSBufferRelease &operator=(const CSBufferRelease &) = delete;

    CSVarbin &m_Buffer;
    const bool m_Wipe;
};

// Root of the asymmetric key classes (CSPemKey, HVPGKey, CSAsymKey): the
// version string of the key format, the last error, a Base64 coder, the
// key=value text in which keys and message heads are written, and the AES
// helpers that fold a pass phrase or shared secret into a key.
//
// A key object lives on its caller's stack for one operation on one thread.
// Results are new buffers the caller frees with setNull(); the object owns
// only m_Version. Failures leave their code and message in getError().
class CSBaseKey
{
public:
    // A missing value of a key text or package.
    static constexpr int ErrKeyInfo = -29730;
    static constexpr int ErrIncompatibleVersion = -29736;

    CSBaseKey() = default;
    virtual ~CSBaseKey();

    CSErrorBuffer *getError() { return &m_Error; }

    // Writes password byte i to key byte i while i < keyLength and XORs the
    // rest onto key byte i % keyLength; bytes no password byte reaches stay
    // as they were. Callers pass at least keyLength bytes.
    static void passwordToKey(unsigned char *key, int keyLength, CSVarbin password);

    CSVarbin b64Decode(CSVarchar text);
    CSVarchar b64Encode(CSVarbin data, int lineLength);

    // The value of the first "name" in the text (up to its first zero byte),
    // wherever it occurs, also inside a longer word; not found when that
    // occurrence is not followed by '=', or the value (up to CR LF or the end)
    // is empty. Later occurrences are not tried. With required set a missing
    // value leaves -29730 in the error buffer.
    CSVarchar getValue(CSVarchar text, const char *name, bool required);
    // getValue, then Base64-decoded.
    CSVarbin getKey(CSVarchar text, const char *name, bool required);

    // An encrypted blob of the given format version (crypt type CT_Default)
    // under the password folded to keyLength bytes; null with the engine's
    // error on failure.
    CSVarbin aesEncrypt(std::function<bool()> abort, int version, CSVarbin password, int keyLength,
        const unsigned char *data, int length);
    CSVarchar aesDecrypt(
        std::function<bool()> abort, CSVarbin password, int keyLength, CSVarbin blob);

protected:
    CSVarchar m_Version;
    CSErrorBuffer m_Error;
    CSBase64 m_Base64;

private:
    CSBaseKey(const CSBaseKey &) = delete;
    CSBaseKey &operator=(const CSBaseKey &) = delete;
};
