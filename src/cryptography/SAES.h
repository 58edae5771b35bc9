#pragma once

#include <functional>

// The streaming AES engine behind every encrypted blob (messages, events,
// version packages, space meta, cached keys, encrypted local files and local
// secrets), and the process-wide random source.
//
// A blob is self-describing and exactly 22 bytes longer than its message:
//
//   offset 0   format version, 1 or 2
//   offset 1   key kind (CryptType) in version 2, 0 in version 1
//   offset 2   16 bytes: the IV encrypted as one block (long form), or the
//              block Y of the short form (messages of up to 11 bytes)
//   offset 18  the encrypted stream: message + 4 check bytes (version 1: the
//              first 4 IV bytes; version 2: CRC-32 of the message, LSB first)
//
// Version 2 is CBC with ciphertext stealing only for a partial last block
// (CBC-CS2); version 1 is an older whitened mode. The engine reads and writes
// through aes_read_block()/aes_write_block(), which subclasses implement for
// memory (CSAESBuffer), devices and verification, in pieces of 16 KiB (a
// shorter read ends the input). CSAESBuffer works on version-2 long-form
// blobs in place instead, with no copies through pieces, when the output
// fits. The long form polls a continue callback before every piece of 16 KiB
// (in place: at the same points), so at least once, and stops with -14108.
//
// An object serves one operation at a time on its caller's thread; the error
// fields keep the last error until another one replaces them. The random
// source serves all threads once seeded (start-up does that first); a request
// for random bytes before that, or a failing generator, ends the process.
class CSAES
{
public:
    enum CryptType {
        CT_Default = 0,
        CT_HashedSuperPin = 1,
        CT_SuperPin = 2,
        CT_Legacy = 255, // legacy data of the older format; never written into a blob
    };

    enum ErrorCode {
        ErrUnknownVersion = -14101,
        ErrTooShort = -14102,
        ErrShortWrite = -14103,
        ErrCorruption = -14104,
        ErrInvalidKey = -14105,
        ErrNoMemory = -14106,
        ErrNotRunnable = -14108,
    };

    static constexpr int Overhead = 22;

    CSAES();
    virtual ~CSAES();

    // Bytes delivered (0 at the end) or -1 with an error number in *error.
    virtual int aes_read_block(unsigned char *buffer, int length, int *error);
    // Bytes taken or -1 with an error number in *error.
    virtual int aes_write_block(unsigned char *buffer, int length, int *error);

    // Key of 16, 24 or 32 bytes (AES-128/192/256); version 1 or 2.
    bool aes_encrypt(std::function<bool()> keepGoing, int version, CryptType type,
        const unsigned char *key, int keyLength);
    // Either version; true when the blob was complete and its check value
    // matched. The plain bytes are written before the check: on failure the
    // output holds wrong bytes, which the caller discards.
    bool aes_decrypt(std::function<bool()> keepGoing, const unsigned char *key, int keyLength);

    int aes_encrypt_dest_len(int version, int length);
    int aes_decrypt_dest_len(int length, const unsigned char *blob);

    bool aes_get_error(int *code, char **message);
    // A null message takes the table text for the code.
    void aes_set_error(int code, const char *message, bool encode);

    // Seeds the generator once per process from the C library generator
    // (seed 0: the current time); later calls do nothing.
    static void aes_sead_openssl(unsigned int seed);
    // The one-time seeding, then mixes in the given bytes (on every call).
    static void aes_sead_openssl(const void *data, int length, unsigned int seed);
    static bool aes_is_seeded();
    // Random bytes for IVs, keys and identifiers.
    static void aes_fillrand(unsigned char *buffer, int length);
    // 4 random bytes, the first the most significant.
    static unsigned int aes_get_rand();

    // Replaces the generator's bytes (null puts it back), so tests can fix
    // IVs and random numbers.
    static void setRandomSourceForTesting(void (*source)(unsigned char *, int));

private:
    CSAES(const CSAES &) = delete;
    CSAES &operator=(const CSAES &) = delete;

    friend class CAesEncryption;
    friend class CAesDecryption;

    bool fail(int code);

    int m_ErrorCode;
    char m_ErrorMessage[128];
    bool m_Encoding;
};

// The engine over memory: reads from a source buffer, writes into a
// destination buffer. Output that does not fit ends in -14103.
class CSAESBuffer : public CSAES
{
public:
    CSAESBuffer();

    int aes_read_block(unsigned char *buffer, int length, int *error) override;
    int aes_write_block(unsigned char *buffer, int length, int *error) override;

    // Allocates the blob (+1 byte, always 0) with malloc and hands it to *out,
    // which the caller frees; the number of blob bytes, or -1.
    int aes_encrypt_data(std::function<bool()> keepGoing, int version, CryptType type,
        const unsigned char *key, int keyLength, const unsigned char *source, int sourceLength,
        unsigned char **out);
    // The same for decryption; the number of plain bytes, or -1.
    int aes_decrypt_data(std::function<bool()> keepGoing, const unsigned char *key, int keyLength,
        const unsigned char *source, int sourceLength, unsigned char **out);
    // Into the caller's buffer of the given capacity.
    bool aes_encrypt_data(std::function<bool()> keepGoing, int version, CryptType type,
        const unsigned char *key, int keyLength, const unsigned char *source, int sourceLength,
        unsigned char *destination, int capacity);
    bool aes_decrypt_data(std::function<bool()> keepGoing, const unsigned char *key, int keyLength,
        const unsigned char *source, int sourceLength, unsigned char *destination, int capacity);

    // Bytes written by the last operation.
    int outputLength() const { return m_OutPos; }

private:
    void setBuffers(
        const unsigned char *source, int sourceLength, unsigned char *destination, int capacity);
    // Version-2 long-form blobs whose output fits: the blocks go between the
    // caller's buffers in place, with no copy through pieces. The same bytes,
    // errors and continue polls as the streaming path.
    bool encryptInPlace(const std::function<bool()> &keepGoing, CryptType type,
        const unsigned char *key, int keyLength);
    bool decryptInPlace(
        const std::function<bool()> &keepGoing, const unsigned char *key, int keyLength);

    int m_InLen;
    int m_InPos;
    const unsigned char *m_In;
    int m_OutCap;
    int m_OutPos;
    unsigned char *m_Out;
};
