#pragma once

// The crypto layer's answer to the foundation's ISettingsCipher: seals with
// the static master crypter (a fresh one per call), checks the maker's
// signature with CSignature and reads sealed registration files with
// CEncryptedXMLReader. Registered in CFoundationHooks when this library is
// loaded. Stateless; any thread.

#include "kernel/FoundationHooks.h"

class CSettingsCipher : public ISettingsCipher
{
public:
    bool seal(std::function<bool()> mayContinue, const QByteArray &plain,
              QByteArray &sealed) const override;
    bool unseal(std::function<bool()> mayContinue, const QByteArray &sealed,
                QByteArray &plain) const override;
    bool looksSealed(const QByteArray &bytes) const override;
    int verifyMakerSignature(const QByteArray &signedText) const override;
    QByteArray withoutSignature(const QByteArray &signedText) const override;
    bool readSealedXmlValue(std::function<bool()> mayContinue, const CPath &file,
                            const QString &key, QString &value) const override;
};
