#pragma once

// ISuperPinHost: what CSuperPIN needs from the registration client and the
// engine's stores while it loads, writes and switches the local and the
// server super-PIN packages. The engine implements it (CSuperPinHost) and
// hands it out through CCryptoHooks::superPinHost; the crypto layer names no
// engine type.
//
// Every call looks its service up afresh, the way the package code did: a
// service not yet made is made on first use, and one gone at exit gives the
// answer the package code took for a missing one (listed per member).

#include <QString>

class CTransactional;

class ISuperPinHost
{
public:
    virtual ~ISuperPinHost() = default;

    // The login data (the registration record) as a transaction object;
    // null when there is none.
    virtual CTransactional *loginData() = 0;
    // 0 without login data.
    virtual quint32 registrationID() = 0;
    // Empty without login data.
    virtual QString regServerName() = 0;
    // Each of the following does nothing and reports success without login data.
    virtual bool unpackSecureData() = 0;
    virtual void setSecretChanged(bool changed) = 0;
    virtual bool saveRegistrationData(bool profileChanged) = 0;
    virtual void scheduleRegRepoAsap() = 0;

    // The re-encryption steps after a switch of the local encryption, in
    // the order CSuperPIN::reencryptEverything runs them. A missing store
    // counts as done.
    virtual bool reencryptDatabase() = 0;
    // Saves the login data again under the current key kind (in its own
    // transaction); done when there is none or it is not registered.
    virtual bool resaveLoginData() = 0;
    virtual bool reencryptVersionCache(bool encrypt) = 0;
    virtual bool reencryptOfflineCache(bool encrypt) = 0;
    virtual bool reencryptInvitations() = 0;
    virtual bool reencryptProfilePictures(bool encrypt) = 0;
    virtual bool recryptBackupFiles() = 0;

    // Calls to the registration server; the results are CRegResult codes.
    // Exchanges the server package, authenticated as the device.
    virtual int superPinExchange(const QString &hash, QString &package,
        unsigned long long &capabilities, QString &recoveryData) = 0;
    // The same, authenticated with a credential's hash instead of the
    // device's own password hash.
    virtual int superPinExchangeWithCredential(const QString &credentialHash, QString &package,
        unsigned long long &capabilities, QString &recoveryData) = 0;
    virtual int queryCapability(const QString &operation, unsigned int bits,
        unsigned long long *account, unsigned long long *server) = 0;
    // The recovery page of the registration server; false without login data.
    virtual bool recoveryPageUrl(QString &url) = 0;
};
