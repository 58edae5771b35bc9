#pragma once

#include <functional>

#include "cryptography/SDH.h"
#include "cryptography/SPemKey.h"

// The Diffie-Hellman half of an HVPG key: version strings, the key text and
// message bodies. CSAsymKey adds the RSA choice, packages and armour.
//
// Key text, lines ending in CR LF, numbers big-endian in Base64:
//   dh-prime-number=<p>
//   dh-generator=<g in decimal>
//   dh-public-key=<public key>
//   dh-private-key=<AES blob, format 1, key MD5(pass phrase)>   private keys only
//
// Message body: "public-key=" and the sender's one-time public key, CR LF,
// CR LF, then an AES blob of format m_MajorVersion under the shared secret
// folded to m_AESKeyBytes. The one-time key pair is made when the
// recipient's key is imported public-only, so every import for sending
// gives a new one.
//
// One object serves one operation on its caller's thread.
class HVPGKey : public CSPemKey
{
public:
    static constexpr int ErrPublicKeyRequired = -29731;
    static constexpr int ErrPrivateKeyRequired = -29732;

    HVPGKey() = default;
    ~HVPGKey() override;

    bool hvpgCheckVersion(int major, int dhBits, int aesBits);
    bool hvpgGenerate(int major, int dhBits, int aesBits);
    // major ".0/DH-" prime bits "/AES-" key bits, e.g. "1.0/DH-256/AES-256".
    CSVarchar hvpgGetVersionString();
    bool hvpgLoadVersionString(CSVarchar version);

    // m_Version must already hold the version string of the key package.
    bool hvpgImportKey(CSVarchar text, bool publicOnly);
    // With a pass phrase the private key is included: a still encrypted one
    // as it was imported, otherwise encrypted under the pass phrase.
    CSVarchar hvpgExportKey(std::function<bool()> abort, const char *passPhrase);
    bool hvpgSetPassPhrase(std::function<bool()> abort, const char *passPhrase);

    CSVarchar hvpgEncrypt(std::function<bool()> abort, const unsigned char *data, int length);
    CSVarchar hvpgDecrypt(std::function<bool()> abort, CSVarchar text);

protected:
    void copyDHError();

    int m_MajorVersion = 1;
    int m_AESKeyBytes = 32;
    // The group size the loaded version string names.
    int m_DHBits = 0;
    CSDH m_DiffieHellman;
    CSVarbin m_EncryptedPrivateKey;
    CSVarbin m_PeerPublicKey;
};
