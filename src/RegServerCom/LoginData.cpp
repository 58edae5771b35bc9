#include "RegServerCom/LoginData.h"

#include <atomic>

#include <QMutexLocker>

#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

CLoginData::~CLoginData() = default;

QString CLoginData::getDistributor() const
{
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_Distributor.isEmpty())
            return m_Distributor;
    }
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

void CLoginData::setDistributor(const QString &code)
{
    QMutexLocker locker(&m_Mutex);
    m_Distributor = code;
}

QString CLoginData::getRegServerName() const
{
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_RegServerName.isEmpty())
            return m_RegServerName;
    }
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerName() : QString();
}

void CLoginData::setRegServerName(const QString &name)
{
    QMutexLocker locker(&m_Mutex);
    m_RegServerName = name;
}

QString CLoginData::getRegUserName() const
{
    QMutexLocker locker(&m_Mutex);
    return m_RegUserName;
}

QString CLoginData::getDisplayName(bool fullName) const
{
    Q_UNUSED(fullName)
    return getRegUserName();
}

CUserProfile CLoginData::getUserProfile() const
{
    QMutexLocker locker(&m_Mutex);
    return m_UserProfile;
}

QString CLoginData::getProfilePicureID() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ProfilePictureID;
}

void CLoginData::setUserProfileForTesting(const CUserProfile &profile, const QString &pictureID)
{
    QMutexLocker locker(&m_Mutex);
    m_UserProfile = profile;
    m_ProfilePictureID = pictureID;
}

void CLoginData::setRegUserName(const QString &name)
{
    QMutexLocker locker(&m_Mutex);
    m_RegUserName = name;
}

QString CLoginData::getRegEmail() const
{
    QMutexLocker locker(&m_Mutex);
    return m_RegEmail;
}

void CLoginData::setRegEmail(const QString &email)
{
    QMutexLocker locker(&m_Mutex);
    m_RegEmail = email;
}

QString CLoginData::getUserPublicSecret() const
{
    QMutexLocker locker(&m_Mutex);
    return m_UserPublicSecret;
}

void CLoginData::setUserPublicSecret(const QString &secret)
{
    QMutexLocker locker(&m_Mutex);
    m_UserPublicSecret = secret;
}

QString CLoginData::getLocalUserPasswordMD5() const
{
    QMutexLocker locker(&m_Mutex);
    return m_LocalUserPasswordMD5;
}

bool CLoginData::setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase)
{
    if (phrase && CSuperPIN::isSuperPinHash(hash)) {
        KM_CRITICAL << "May not set password to super pin!";
        *phrase = CPhrase(156); // "Super PIN may not be used as a password"
        return false;
    }
    QMutexLocker locker(&m_Mutex);
    m_LocalUserPasswordMD5 = hash;
    return true;
}

QString CLoginData::getExternalCookie() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ExternalCookie;
}

void CLoginData::setExternalCookie(const QString &cookie)
{
    QMutexLocker locker(&m_Mutex);
    m_ExternalCookie = cookie;
}

namespace {
std::atomic<bool> g_LoginDataUnpackFails {false};
} // namespace

bool CLoginData::unpackSecureData()
{
    return !g_LoginDataUnpackFails.load();
}

void CLoginData::setUnpackSecureDataFailsForTesting(bool fails)
{
    g_LoginDataUnpackFails.store(fails);
}
