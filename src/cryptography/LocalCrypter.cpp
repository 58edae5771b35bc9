/*
 * Chooses the key and crypt type for local data from the super PIN. Writing uses the hashed super
 * PIN only in the encrypted and unlocked state; reading goes by the type the caller passes,
 * whatever that state is now. Other cases go to CUserDataCrypter.
 */
#include "cryptography/LocalCrypter.h"

#include "cryptography/CryptoHooks.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Logging.h"

CLocalCrypter::CLocalCrypter()
    : CUserDataCrypter(registeredUserName())
{
}

CLocalCrypter::CLocalCrypter(const QString &userName)
    : CUserDataCrypter(userName)
{
}

CLocalCrypter::~CLocalCrypter() = default;

QString CLocalCrypter::registeredUserName()
{
    return CCryptoHooks::get().userName();
}

CKeyAES CLocalCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (superPin && superPin->getEncryptionStatus() == CSuperPIN::ES_EncryptedUnlocked) {
        if (type)
            *type = CSAES::CT_HashedSuperPin;
        return superPin->getHashedSuperPin();
    }
    return CUserDataCrypter::getEncryptionKey(type);
}

CKeyAES CLocalCrypter::getDecryptionKey(CSAES::CryptType type)
{
    if (type != CSAES::CT_HashedSuperPin && type != CSAES::CT_SuperPin)
        return CUserDataCrypter::getDecryptionKey(type);
    CSuperPIN *superPin = CSuperPIN::instance();
    CKeyAES key;
    if (superPin)
        key = type == CSAES::CT_HashedSuperPin ? superPin->getHashedSuperPin()
                                               : superPin->getSuperPin();
    // The empty key is still returned: the engine rejects it as invalid, so the failure surfaces
    // there.
    if (key.isEmpty()) {
        KM_CRITICAL << "Decryption will fail because super pin hash is not available!";
    }
    return key;
}
