#pragma once

#include <functional>

#include <QByteArray>

// IEncryption: the interface of the data crypters. Files, ini files and XML
// documents hand whole byte arrays through it without knowing the key, the
// blob format or the crypt type, which are each crypter's own.
//
// Both operations poll `abort` while they work and give up (false) when it
// returns true; they also return false when the data cannot be processed (no
// key for its crypt type, a damaged blob). On success the output is filled.
class IEncryption
{
public:
    virtual ~IEncryption() = default;

    virtual bool encrypt(
        std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted)
        = 0;
    virtual bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain)
        = 0;
};
