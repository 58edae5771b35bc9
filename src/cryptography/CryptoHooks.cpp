/*
 * Answers the crypto layer's questions through replaceable callbacks, with a fixed answer for each
 * callback that is not set.
 */
#include "cryptography/CryptoHooks.h"

CCryptoHooks &CCryptoHooks::get()
{
    // Built on first use, so it is ready even for code that runs during library load.
    static CCryptoHooks hooks;
    return hooks;
}

QString CCryptoHooks::userName() const
{
    return registeredUserName ? registeredUserName() : QString();
}

bool CCryptoHooks::inEngineEncryptedArea(const std::function<bool(const CPath &folder)> &isBelow) const
{
    return visitEncryptedAreaFolders ? visitEncryptedAreaFolders(isBelow) : false;
}

ISuperPinHost *CCryptoHooks::host() const
{
    return superPinHost ? superPinHost() : nullptr;
}
