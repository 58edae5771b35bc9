#include "cryptography/SuperPinCrypter.h"

#include "cryptography/LocalCrypter.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Logging.h"

namespace {

// The super PIN made available as an authorised request would; the result
// status, with the reason and code of a failure.
CSuperPIN::EncryptionStatus superPinCrypterLoad(
    CSuperPIN *superPin, CSuperPIN::Reason &reason, CRegResult::Code &code)
{
    QString password;
    const CSuperPIN::EncryptionStatus status
        = superPin->initServerSuperPackage(password, QString(), true, reason, code, 0, QString());
    password.fill(QChar(0));
    return status;
}

} // namespace

CSuperPinCrypter::CSuperPinCrypter()
    : CUserDataCrypter(CLocalCrypter::registeredUserName())
{
}

CSuperPinCrypter::~CSuperPinCrypter() = default;

bool CSuperPinCrypter::useSuperPin()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (!superPin || superPin->getEncryptionStatus() != CSuperPIN::ES_EncryptedUnlocked)
        return false;
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    return superPinCrypterLoad(superPin, reason, code) == CSuperPIN::ES_EncryptedUnlocked;
}

CKeyAES CSuperPinCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    if (useSuperPin()) {
        if (type)
            *type = CSAES::CT_SuperPin;
        return CSuperPIN::instance()->getSuperPin();
    }
    return CUserDataCrypter::getEncryptionKey(type);
}

CKeyAES CSuperPinCrypter::getDecryptionKey(CSAES::CryptType type)
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (type == CSAES::CT_HashedSuperPin) {
        const CKeyAES key = superPin ? superPin->getHashedSuperPin() : CKeyAES();
        if (key.isEmpty()) {
            KM_CRITICAL << "Decryption will fail because super pin is not available!";
        }
        return key;
    }
    if (type == CSAES::CT_SuperPin) {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        const CSuperPIN::EncryptionStatus status
            = superPin ? superPinCrypterLoad(superPin, reason, code) : CSuperPIN::ES_Undetermined;
        if (status != CSuperPIN::ES_EncryptedUnlocked) {
            KM_CRITICAL << "Decryption will fail because super pin is not available!"
                        << "Reason:" << int(reason) << "Code:" << int(code);
            return CKeyAES();
        }
        return superPin->getSuperPin();
    }
    return CUserDataCrypter::getDecryptionKey(type);
}
