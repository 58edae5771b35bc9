#include "cryptography/SuperPinCrypter.h"

#include "cryptography/LocalCrypter.h"
#include "cryptography/SAESWrapper.h"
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

// Undetermined or locked: only the package, fetched from the server, tells
// or unlocks the super PIN.
bool superPinCrypterNotLoaded(CSuperPIN::EncryptionStatus status)
{
    return status == CSuperPIN::ES_Undetermined || status == CSuperPIN::ES_EncryptedLocked;
}

// The super PIN's status as a crypter may learn it: with LoadPackage as the
// load leaves it, else as it is here, `wanted` set when only the load (a
// wait for the server) could tell more. Loaded (3) and not encrypted (2)
// need no load: the load answers those at once.
CSuperPIN::EncryptionStatus superPinCrypterStatus(CSuperPIN *superPin,
    CSuperPinCrypter::PackageLoad load, bool &wanted, CSuperPIN::Reason &reason,
    CRegResult::Code &code)
{
    if (!superPin)
        return CSuperPIN::ES_Undetermined;
    if (load == CSuperPinCrypter::LoadPackage)
        return superPinCrypterLoad(superPin, reason, code);
    const CSuperPIN::EncryptionStatus status = superPin->getSuperPinStatus();
    if (superPinCrypterNotLoaded(status))
        wanted = true;
    return status;
}

} // namespace

CSuperPinCrypter::CSuperPinCrypter(PackageLoad load)
    : CUserDataCrypter(CLocalCrypter::registeredUserName())
    , m_Load(load)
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
    return superPinCrypterStatus(superPin, m_Load, m_PackageWanted, reason, code)
        == CSuperPIN::ES_EncryptedUnlocked;
}

bool CSuperPinCrypter::packageNotLoaded()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (!superPin)
        return false;
    return superPinCrypterNotLoaded(superPin->getSuperPinStatus());
}

bool CSuperPinCrypter::packageWantedForEncryption()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    return superPin && superPin->getEncryptionStatus() == CSuperPIN::ES_EncryptedUnlocked
        && packageNotLoaded();
}

bool CSuperPinCrypter::loadPackage()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (!superPin)
        return false;
    CSuperPIN::Reason reason = CSuperPIN::R_None;
    CRegResult::Code code = CRegResult::Success;
    const CSuperPIN::EncryptionStatus status = superPinCrypterLoad(superPin, reason, code);
    if (status != CSuperPIN::ES_EncryptedUnlocked && status != CSuperPIN::ES_NotEncrypted)
        KM_WARNING << "Failed to load the super PIN. Reason:" << int(reason)
                   << "Code:" << int(code);
    return status == CSuperPIN::ES_EncryptedUnlocked;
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

bool CSuperPinCrypter::decrypt(
    std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain)
{
    // Whether this key, not an earlier one, wanted the package.
    const bool before = m_PackageWanted;
    m_PackageWanted = false;
    const CKeyAES key = getDecryptionKey(CSAESWrapper::getCryptType(encrypted));
    const bool wanted = m_PackageWanted;
    m_PackageWanted = before || wanted;
    if (wanted)
        return false;
    return CSAESWrapper::decryptWithKey(std::move(abort), encrypted, key, &plain);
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
        bool wanted = false;
        const CSuperPIN::EncryptionStatus status
            = superPinCrypterStatus(superPin, m_Load, wanted, reason, code);
        if (wanted) {
            // The caller has the package loaded where a wait may stand,
            // and reads again.
            m_PackageWanted = true;
            KM_INFO << "Deferred a decryption under the super PIN until its package is loaded.";
            return CKeyAES();
        }
        if (status != CSuperPIN::ES_EncryptedUnlocked) {
            KM_CRITICAL << "Decryption will fail because super pin is not available!"
                        << "Reason:" << int(reason) << "Code:" << int(code);
            return CKeyAES();
        }
        return superPin->getSuperPin();
    }
    return CUserDataCrypter::getDecryptionKey(type);
}
