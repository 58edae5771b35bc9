#pragma once

#include <openssl/types.h>

#include "cryptography/SBaseKey.h"

class CSSha256;

// An RSA key in an OpenSSL key object: generated, read and written in PEM,
// with block-wise RSA-OAEP encryption of messages of any length.
//
// Message body (pemEncrypt): CR LF, then blocks of a 2-byte little-endian
// length L (always the modulus size) and L bytes of ciphertext. Decrypted and
// joined, the blocks give the message and its 32-byte integrity digest,
// SHA-256 over the message and IntegrityText. A block carries at most the
// modulus size - 42 bytes (OAEP with SHA-1 and MGF1): 342 for 3072 bits.
//
// Base of HVPGKey; used on its caller's thread for one operation.
class CSPemKey : public CSBaseKey
{
public:
    // Shared by every peer: changing it makes every RSA message unreadable.
    static constexpr const char IntegrityText[] = "Kavrimond-RSA-Integrity1";
    static constexpr int ErrPem = -29000;

    CSPemKey() = default;
    ~CSPemKey() override;

    CSVarchar pemGetVersionString();
    bool pemLoadVersionString(CSVarchar version);
    // Moves the thread's first OpenSSL error into the error buffer and clears
    // the queue; always false.
    bool pemErrorOccurred();

    bool pemGenerate(int bits);
    // m_Version must already name an RSA format (it comes from the key
    // package). A text holding both a private and a public key is read as the
    // private key; "pkey-enc=false" reads it without the pass phrase.
    bool pemImportKey(CSVarchar text, const char *passPhrase);
    // CR LF and the PUBLIC KEY block.
    CSVarchar pemExportPublicKey();
    // "pkey-enc=true", CR LF, CR LF and the PKCS #8 block, encrypted with
    // DES-EDE3-CBC under the pass phrase (a null pass phrase writes it
    // unencrypted). Empty when writing fails, never a clear key in place of
    // an encrypted one.
    CSVarchar pemExportPrivateKey(const char *passPhrase);

    void generateSha256(CSSha256 *sha, const unsigned char *data, int length);
    bool checkSha256(CSVarbin data, const unsigned char *digest);

    bool encryptBlock(CSVarbin *out, const unsigned char *in, int length, int *consumed);
    CSVarchar pemEncrypt(const unsigned char *data, int length);
    bool decryptBlock(CSVarbin *out, const unsigned char *in, int *consumed, int remaining);
    CSVarbin pemDecrypt(CSVarchar text);

protected:
    // Writes the key as a PKCS #8 PEM block, encrypted under the cipher when
    // one is given; 1 on success, as OpenSSL reports it. Tests override it to
    // make the encryption step fail.
    virtual int writePrivateKeyBlock(BIO *bio, const EVP_CIPHER *cipher, const char *passPhrase);

    void dropKey();

    EVP_PKEY *m_PKey = nullptr;
};
