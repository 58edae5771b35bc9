#pragma once

// CCryptoHooks: the questions the crypto layer asks the engine above it.
// The engine fills the table when its library loads (core/EngineHooks_Crypto.cpp);
// a program without the engine leaves it empty, and each question then gets
// the answer the crypto code gives when the engine's service is already gone
// at exit (written beside each member). Set once at load, read from any thread.

#include <functional>

#include <QString>

class CPath;
class ISuperPinHost;

class CCryptoHooks
{
public:
    static CCryptoHooks &get();

    // The registered user name of the login data. Unset: empty.
    std::function<QString()> registeredUserName;
    // Offers the engine's encrypted-area folders (snapshot root, offline
    // archive, archive import and export data) one by one, in that order, to
    // `isBelow` and stops at the first it accepts; true when one was accepted.
    // A folder whose manager is gone is skipped. Unset: false.
    std::function<bool(const std::function<bool(const CPath &folder)> &isBelow)>
        visitEncryptedAreaFolders;
    // See SuperPinHost.h. Unset: nullptr.
    std::function<ISuperPinHost *()> superPinHost;

    // The same questions with their unset answers applied.
    QString userName() const;
    bool inEngineEncryptedArea(const std::function<bool(const CPath &folder)> &isBelow) const;
    ISuperPinHost *host() const;

private:
    CCryptoHooks() = default;
};
