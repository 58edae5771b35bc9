#pragma once

// Encrypts installation data that needs no user (ini-file contents, secret
// settings in the settings file) under the built-in master key. Short-lived:
// create one on the stack per use; holds no state, so any thread may.
//
// PENDING(cryptography): the data crypters' AES blob format, the IEncryption base and the master
// pass phrase

#include <functional>

#include <QByteArray>

class CStaticMasterCrypter
{
public:
    CStaticMasterCrypter() = default;

    // `cont` is polled before the work starts; false gives up. Both return
    // false when the data cannot be processed (a damaged or foreign blob).
    bool encrypt(std::function<bool()> cont, const QByteArray &in, QByteArray &out);
    bool decrypt(std::function<bool()> cont, const QByteArray &in, QByteArray &out);
};
