/*
 * Holds a password and derives the key from it anew at each request, the same for writing and
 * reading, until the destructor overwrites the characters.
 */
#include "cryptography/StaticPasswordCrypter.h"

#include "kernel/Setting.h"
#include "kernel/Settings.h"

CStaticPasswordCrypter::CStaticPasswordCrypter(const QString &password)
    : m_Password(password)
{
}

CStaticPasswordCrypter::~CStaticPasswordCrypter()
{
    m_Password.fill(QChar(0));
}

CKeyAES CStaticPasswordCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    if (type)
        *type = CSAES::CT_Default;
    return passwordKey(m_Password);
}

CKeyAES CStaticPasswordCrypter::getDecryptionKey(CSAES::CryptType)
{
    return passwordKey(m_Password);
}

QString CStaticPasswordCrypter::superPinDataPassword()
{
    // Also works before the settings object exists: the default from the setting table is used
    // then.
    if (CSettings::exists())
        return CSettings::instance()->getSettingAsString(CSetting::SUPER_PIN_DATA_PASSWORD);
    return CSetting::g_SettingData[CSetting::SUPER_PIN_DATA_PASSWORD].defaultValue;
}
