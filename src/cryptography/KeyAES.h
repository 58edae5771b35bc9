#pragma once

// CKeyAES: the value type in which every secret travels (Space and device
// keys, the super PIN and its hash, pass phrases and lock PINs, salts,
// derived keys and small encrypted blobs).
//
// It owns one heap block of size + 1 bytes whose last byte is always 0, so
// the bytes can also be read as a C string. Copies are deep; whenever a block
// is given up (replacement, resize, setNull, destruction) its bytes are
// wiped first with OPENSSL_cleanse, which the compiler cannot drop. A null
// key has no block; an empty key may have one of size 0.
//
// A plain value without locking: each thread works on its own copies.

#include <functional>

class QByteArray;
class QString;

class CKeyAES
{
public:
    CKeyAES();
    CKeyAES(const CKeyAES &other);
    CKeyAES(CKeyAES &&other) noexcept;
    // A null pointer gives a null key.
    CKeyAES(const char *data, int size);
    CKeyAES(const unsigned char *data, int size);
    virtual ~CKeyAES();

    CKeyAES &operator=(const CKeyAES &other);
    CKeyAES &operator=(CKeyAES &&other) noexcept;

    int getSize() const { return m_Size; }
    unsigned char *getData() const { return m_Data; }

    // Resizes to `size` bytes, keeping min(old size, size) old bytes and
    // zeroing the rest, then copies srcSize bytes of src (when not null) to
    // `offset`; offset and srcSize are clamped to the new size. False when
    // the block cannot be allocated; the key is then unchanged.
    bool setSize(int size, int offset = 0, const unsigned char *src = nullptr, int srcSize = 0);
    // A null src makes the key null (and succeeds).
    bool setData(const unsigned char *src, int size);
    bool appendData(const unsigned char *src, int size);
    bool appendData(const QByteArray &bytes);
    // Wipes and frees the block; the argument has no effect.
    void setNull(bool wipe = true);
    bool isNull() const { return m_Data == nullptr; }
    bool isEmpty() const { return m_Data == nullptr || m_Size == 0; }
    // Same size and bytes; two empty keys are equal.
    bool equals(const CKeyAES &other) const;
    // `size` bytes from the engine's random source.
    bool initRandom(int size);

    // The bytes up to the first zero byte as UTF-8; null for a null key.
    QString toString() const;
    QByteArray toByteArray() const;
    // Two lower-case hex digits per byte.
    QString toHex() const;
    // URL-safe alphabet, no "=" fill; null for an empty key.
    QString toBase64() const;
    // Standard Base64 (with fill) of the SHA-256 of the bytes.
    QString sha256base64() const;
    // The account password hash of the bytes read as text; *isSuperPin tells
    // whether it is a super-PIN hash.
    QString toMD6Hash(bool *isSuperPin) const;
    // The bytes read as UTF-8 form a valid recovery code.
    bool isRecoveryCode() const;

    // An empty or null array gives an empty key that is not null.
    static CKeyAES fromByteArray(const QByteArray &bytes);
    static CKeyAES fromString(const QString &text);
    // Pairs of hex digits, high nibble first; odd length as if led by "0";
    // any other character counts as 0.
    static CKeyAES fromHex(const QString &text);
    // Either alphabet, with or without fill; an empty text gives a null key.
    static CKeyAES fromBase64(const QString &text);
    // Empty a: null key; else SHA-256 of the UTF-8 of a followed by b.
    static CKeyAES fromSha256(const QString &a, const QString &b);
    // PBKDF2-HMAC-SHA512 with 2^n + 1 iterations, then SHA-256 of the 64
    // bytes and one zero byte: 32 bytes (null on failure).
    static CKeyAES pbkdf(const CKeyAES &password, const CKeyAES &salt, int n);
    // HMAC-SHA512, then SHA-256 of the 64 bytes and one zero byte.
    static CKeyAES hmac(const CKeyAES &key, const CKeyAES &message);
    // A version-2 blob of crypt type 0; null key on failure.
    static CKeyAES encrypt(std::function<bool()> cont, const CKeyAES &key, const CKeyAES &source);
    // Any blob the engine knows; null key on failure (wrong key included).
    static CKeyAES decrypt(std::function<bool()> cont, const CKeyAES &key, const CKeyAES &blob);
    // Under the local key (the hashed super PIN), polling the application state.
    static CKeyAES localEncrypt(const CKeyAES &source);
    static CKeyAES localDecrypt(const CKeyAES &blob);

private:
    unsigned char *m_Data;
    int m_Size;
};
