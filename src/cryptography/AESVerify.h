#pragma once

// CAESVerify: proves that a blob file prepared for upload carries a valid
// prefix (BlobFileFormat.h) and a blob that decrypts with the Space key,
// before it is sent. The plain bytes are discarded. One object per check,
// on the upload task's thread.

#include "cryptography/AESCrypter.h"

class QString;

class CAESVerify : public CAESCrypter
{
public:
    // The argument is the blob format version of CAESCrypter; verification
    // reads any version.
    explicit CAESVerify(int version);
    ~CAESVerify() override;

    // Takes and drops every plain byte.
    int aes_write_block(unsigned char *buffer, int length, int *error) override;

    bool verifyBlob(std::function<bool()> cont, const CKeyAES &key, const QString &path);
};
