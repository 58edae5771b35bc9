#pragma once

// CSAESWrapper: whole byte arrays in and out of AES blobs with a CKeyAES.
// Used for every event message, space meta record, cached public key and
// local secret, and under the data crypters. Also reads the legacy format
// of older installations (a QDataStream of IV and AES-256-CBC ciphertext),
// which is never written. Stateless; any thread. On every failure the
// output is left empty, never partial.

#include <functional>

#include "cryptography/SAES.h"

class CKeyAES;
class QByteArray;
class QString;

class CSAESWrapper
{
public:
    // 0 for fewer than 2 bytes, 255 for the legacy form (00 00 00 10 …),
    // else the blob's key-kind byte.
    static CSAES::CryptType getCryptType(const QByteArray &blob);

    static bool encryptWithKey(std::function<bool()> cont, int version, CSAES::CryptType type,
        const QByteArray &source, const CKeyAES &key, QByteArray *dest);
    // Any blob version, or the legacy form (32-byte key only).
    static bool decryptWithKey(
        std::function<bool()> cont, const QByteArray &source, const CKeyAES &key, QByteArray *dest);

    // Under the MD5 of the password's UTF-8 bytes (AES-128), version 1,
    // key kind 0: the blobs of a Host Server URL's password.
    static bool encryptForKMPS(std::function<bool()> cont, const QByteArray &data,
        const QString &password, QByteArray *dest);
    static bool decryptFromKMPS(std::function<bool()> cont, const QByteArray &blob,
        const QString &password, QByteArray *dest);

private:
    static bool decryptLegacy(const QByteArray &source, const CKeyAES &key, QByteArray *dest);
};
