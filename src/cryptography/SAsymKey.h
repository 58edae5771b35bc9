#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

#include "cryptography/HVPGKey.h"

// One HVPG key of either type (Diffie-Hellman with AES, or RSA) with its
// metadata, its encrypted key package and the ASCII armour in which keys and
// messages are stored and exchanged. The key store creates one per operation
// on its caller's thread.
//
// Key block (every line but the last ends in CR LF):
//   -----BEGIN HVPG PUBLIC KEY BLOCK-----        (or PRIVATE)
//   Version: 1.0                                  (2.0 unless "1.0/DH-256/AES-256")
//
//   <Base64 of the package blob, 76-character lines>
//   -----END HVPG PUBLIC KEY BLOCK-----
// The package blob is AES format 1 under MD5(package pass phrase) over
// "version=", "key-code=", "name=", "comment=" and "devicename=" lines and
// the key text.
//
// Message (every line ends in CR LF):
//   -----BEGIN HVPG MESSAGE-----
//   Version: 1.0
//   Key-Code: 17#
//
//   <Base64 of "version=", "key-code=" lines and the body, 76-character lines>
//   -----END HVPG MESSAGE-----
//
// Readers ignore everything before the first empty line and from the first
// end line on.
class CSAsymKey : public HVPGKey
{
public:
    enum KeyType {
        KT_DH = 0,
        KT_RSA = 1,
    };

    CSAsymKey() = default;
    ~CSAsymKey() override;

    // keyCode is the key store row of the key on this device with "#", e.g. "17#".
    bool generate(KeyType type, int size, const QString &keyCode, const QString &deviceName);
    QString getDeviceID();
    // The number under which the key store files an armoured text: the
    // digits after its first "Version:", scaled to four digits (1.0 -> 1000,
    // 2.1 -> 2100); 1000 without "Version:".
    static unsigned int getKeyVersion(const char *text);

    CSVarchar packMessage(CSVarchar body);
    CSVarchar unpackMessage(const char *text);
    CSVarchar packageKey(std::function<bool()> abort, const char *packagePassPhrase,
        CSVarchar keyText, bool isPublic);
    // The package plaintext; sets the version string and the metadata.
    CSVarchar unpackKey(
        std::function<bool()> abort, const char *packagePassPhrase, const char *armour);

    // A private RSA block is always read as private and needs its pass
    // phrase; a private Diffie-Hellman block with publicOnly is read as the
    // recipient's key, for sending.
    bool importKey(std::function<bool()> abort, const QByteArray &packagePassPhrase,
        const QByteArray &armour, bool publicOnly, const QByteArray &passPhrase);
    QByteArray exportPublicKey(std::function<bool()> abort, const QByteArray &packagePassPhrase);
    QByteArray exportPrivateKey(std::function<bool()> abort, const QByteArray &packagePassPhrase,
        const QByteArray &passPhrase);

    QByteArray encrypt(std::function<bool()> abort, const QByteArray &data);
    // Empty on failure, with the cause in getError().
    QByteArray decrypt(std::function<bool()> abort, const QByteArray &message);

    KeyType getKeyType() const { return m_KeyType; }

protected:
    bool isRsa() const { return m_KeyType != KT_DH; }

    KeyType m_KeyType = KT_DH;
    CSVarchar m_KeyCode;
    CSVarchar m_Name;
    CSVarchar m_Comment;
    CSVarchar m_DeviceName;
};
