// AES blobs (messages, events, packages, stored secrets): decrypting any bytes
// is safe and a success yields exactly the message length; encrypting any
// bytes in either format decrypts back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "cryptography/SAES.h"

namespace {
const unsigned char kFuzzAesKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

bool fuzzAesKeepGoing()
{
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;

    CSAESBuffer aes;
    unsigned char *plain = nullptr;
    const int plainLength
        = aes.aes_decrypt_data(fuzzAesKeepGoing, kFuzzAesKey, 32, data, int(size), &plain);
    if (plainLength >= 0)
        kmFuzzCheck(plainLength == int(size) - CSAES::Overhead,
                    "a decrypted blob is 22 bytes shorter", QString::number(plainLength));
    std::free(plain);

    if (size < 2)
        return 0;
    const int version = (data[0] & 1) ? 2 : 1;
    const int keyLength = 16 + 8 * (data[1] % 3);
    const unsigned char *message = data + 2;
    const int messageLength = int(size - 2);
    CSAESBuffer encrypter;
    unsigned char *blob = nullptr;
    const int blobLength = encrypter.aes_encrypt_data(fuzzAesKeepGoing, version, CSAES::CT_Default,
                                                      kFuzzAesKey, keyLength, message,
                                                      messageLength, &blob);
    kmFuzzCheck(blobLength == messageLength + CSAES::Overhead, "a blob is 22 bytes longer",
                QString::number(blobLength));
    CSAESBuffer decrypter;
    unsigned char *back = nullptr;
    const int backLength = decrypter.aes_decrypt_data(fuzzAesKeepGoing, kFuzzAesKey, keyLength,
                                                      blob, blobLength, &back);
    kmFuzzCheck(backLength == messageLength
                    && (messageLength == 0 || std::memcmp(back, message, size_t(messageLength)) == 0),
                "decrypt(encrypt(x)) == x", QString::number(version));
    std::free(blob);
    std::free(back);
    return 0;
}
