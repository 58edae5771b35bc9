#pragma once

// Backups: encrypted under the super PIN (crypt type 2) while the local
// installation is encrypted and unlocked and the super PIN can be loaded,
// else under the user's default key (type 0). Reading type 2 needs the
// super PIN; 1 reads with the local key, 255 with the legacy key, anything
// else with the default key.
//
// While the super PIN's package is not loaded here (its status undetermined
// or locked), bringing the super PIN up fetches the package from the
// registration server and waits for it. A crypter made with LoadPackage
// does that on the calling thread, which must then be neither the main
// thread nor hold a lock; one made with NeverLoadPackage never asks the
// server and only records that the package was wanted, so that its caller
// has it loaded where waits belong (an API request: in the registration's
// line) and tries again.

#include "cryptography/UserDataCrypter.h"

class CSuperPinCrypter : public CUserDataCrypter
{
public:
    enum PackageLoad {
        // Loads a package that is not loaded here (a wait for the server).
        LoadPackage,
        // Counts the super PIN as unavailable while its package is not
        // loaded here; packageWanted() tells.
        NeverLoadPackage,
    };

    // The registered user name of the login data.
    explicit CSuperPinCrypter(PackageLoad load = LoadPackage);
    ~CSuperPinCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;
    // As the basic crypter's; false without trying when the key needs the
    // package that NeverLoadPackage left unloaded.
    bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain) override;

    // Encrypted and unlocked, and the super PIN is loaded (LoadPackage: or
    // can be loaded).
    bool useSuperPin();
    // NeverLoadPackage only: a key or useSuperPin() needed the super PIN
    // while its package was not loaded here.
    bool packageWanted() const { return m_PackageWanted; }

    // The super PIN's package is not loaded here (its status undetermined
    // or locked): a key under the super PIN needs it loaded first. Asks no
    // server; any thread.
    static bool packageNotLoaded();
    // Something encrypted now would go under the super PIN (the local
    // installation is encrypted and unlocked), but its package is not
    // loaded here. Asks no server; any thread.
    static bool packageWantedForEncryption();
    // Loads the super PIN's package as a LoadPackage crypter does; true
    // when the super PIN is available afterwards. Waits for the registration
    // server when the package is not loaded here: never on the main thread,
    // never with a lock held.
    static bool loadPackage();

private:
    const PackageLoad m_Load;
    bool m_PackageWanted = false;
};
