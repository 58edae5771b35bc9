#pragma once

#include <functional>

#include <QByteArray>

#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"

// IEncryption: the interface of the data crypters. Files, ini files, XML
// documents, the database layer and the registration client hand whole byte
// arrays through it without knowing the key, the blob format or the crypt
// type, which are each crypter's own.
//
// A crypter picks the key to encrypt with and the crypt type the blob
// records (getEncryptionKey), and the key for a blob of a given crypt type
// (getDecryptionKey). Both operations poll `abort`, a continue test like
// the AES engine's: it returns true while the work may go on and false once
// it must stop (callers pass CApplicationState::isRunning), and then they
// give up (false). A null test always goes on. They also return false when
// the data cannot be processed (no key for its crypt type, a damaged blob).
// On success the output is filled.
//
// The virtual operations keep this order in every class.
class IEncryption
{
public:
    virtual ~IEncryption() = default;

    virtual CKeyAES getEncryptionKey(CSAES::CryptType *type) = 0;
    virtual CKeyAES getDecryptionKey(CSAES::CryptType type) = 0;
    virtual bool encrypt(
        std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted)
        = 0;
    virtual bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain)
        = 0;
};
