#pragma once

// CSuperPinHost: the engine's answer to ISuperPinHost. It forwards to the
// registration client (CRegServer), the Space manager, the archive managers,
// the profile pictures and the backups, looking each up through its CKernel
// accessor at every call (the same moment the super-PIN code did before).
// Stateless; one process-wide object (instance()), never destroyed, handed
// to the crypto layer by core/EngineHooks_Crypto.cpp. Any thread.

#include "cryptography/SuperPinHost.h"

class CSuperPinHost : public ISuperPinHost
{
public:
    static CSuperPinHost *instance();

    CTransactional *loginData() override;
    quint32 registrationID() override;
    QString regServerName() override;
    bool unpackSecureData() override;
    void setSecretChanged(bool changed) override;
    bool saveRegistrationData(bool profileChanged) override;
    void scheduleRegRepoAsap() override;

    bool reencryptDatabase() override;
    bool resaveLoginData() override;
    bool reencryptVersionCache(bool encrypt) override;
    bool reencryptOfflineCache(bool encrypt) override;
    bool reencryptInvitations() override;
    bool reencryptProfilePictures(bool encrypt) override;
    bool recryptBackupFiles() override;

    int superPinExchange(const QString &hash, QString &package, unsigned long long &capabilities,
        QString &recoveryData) override;
    int superPinExchangeWithCredential(const QString &credentialHash, QString &package,
        unsigned long long &capabilities, QString &recoveryData) override;
    int queryCapability(const QString &operation, unsigned int bits, unsigned long long *account,
        unsigned long long *server) override;
    bool recoveryPageUrl(QString &url) override;
};
