/*
 * Implements the foundation's cipher hook by passing each call on to the crypto classes, with a
 * new crypter or reader per call and no state of its own. A static initialiser stores the
 * instance's address in CFoundationHooks, which is how the foundation reaches this code without
 * linking to it by name.
 */
#include "cryptography/SettingsCipher.h"

#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/SAES.h"
#include "cryptography/Signature.h"
#include "cryptography/StaticMasterCrypter.h"
#include "misc/Path.h"

namespace {
// The one cipher the foundation uses; set before main() runs.
const CSettingsCipher settingsCipherInstance;
// Must stay below settingsCipherInstance: statics of one source file are initialised in the order
// they are defined.
const bool settingsCipherRegistered = [] {
    CFoundationHooks::get().settingsCipher = &settingsCipherInstance;
    return true;
}();
} // namespace

bool CSettingsCipher::seal(std::function<bool()> mayContinue, const QByteArray &plain,
                           QByteArray &sealed) const
{
    Q_UNUSED(settingsCipherRegistered);
    return CStaticMasterCrypter().encrypt(std::move(mayContinue), plain, sealed);
}

bool CSettingsCipher::unseal(std::function<bool()> mayContinue, const QByteArray &sealed,
                             QByteArray &plain) const
{
    return CStaticMasterCrypter().decrypt(std::move(mayContinue), sealed, plain);
}

// Only a hint from length and first byte: plain data that begins with byte 1 or 2 and is long
// enough passes too, and unseal gives the real answer.
bool CSettingsCipher::looksSealed(const QByteArray &bytes) const
{
    // A blob starts with its format version, 1 or 2.
    return bytes.size() >= CSAES::Overhead && (bytes.at(0) == 1 || bytes.at(0) == 2);
}

int CSettingsCipher::verifyMakerSignature(const QByteArray &signedText) const
{
    return CSignature::verifyWithKMSystems(signedText);
}

QByteArray CSettingsCipher::withoutSignature(const QByteArray &signedText) const
{
    return CSignature::splitDataFromSignature(signedText).first;
}

bool CSettingsCipher::readSealedXmlValue(std::function<bool()> mayContinue, const CPath &file,
                                         const QString &key, QString &value) const
{
    CEncryptedXMLReader reader;
    CStaticMasterCrypter crypter;
    if (!reader.readEncrypted(std::move(mayContinue), file, crypter))
        return false;
    // Reached only after a successful read, so on failure the caller's value stays as it was.
    value = reader.getStringValue(key);
    return true;
}
