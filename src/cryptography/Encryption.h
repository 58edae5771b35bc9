#pragma once

#include <functional>

#include <QByteArray>

// IEncryption: the interface of the data crypters. Files, ini files and XML
// documents hand whole byte arrays through it without knowing the key, the
// blob format or the crypt type, which are each crypter's own.
//
// Both operations poll `abort`, a continue test like the AES engine's, while
// they work: it returns true while the work may go on and false once it must
// stop (callers pass CTask::isApplicationRunning), and then they give up
// (false). A null test always goes on. They also return false when the data
// cannot be processed (no key for its crypt type, a damaged blob). On success
// the output is filled.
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
