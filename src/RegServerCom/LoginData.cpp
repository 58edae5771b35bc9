#include "RegServerCom/LoginData.h"

#include <atomic>

#include <QMutexLocker>

#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

namespace {
thread_local int t_LoginDataMutexLocks = 0;
} // namespace

CLoginData::~CLoginData() = default;

std::shared_ptr<const CLoginData::Values> CLoginData::values() const
{
    return std::atomic_load(&m_Values);
}

template<class Change>
void CLoginData::update(Change change)
{
    QMutexLocker locker(&m_Mutex);
    ++t_LoginDataMutexLocks;
    auto next = std::make_shared<Values>(*values());
    change(*next);
    std::atomic_store(&m_Values, std::shared_ptr<const Values>(std::move(next)));
}

int CLoginData::mutexLocksOnThisThreadForTesting()
{
    return t_LoginDataMutexLocks;
}

QString CLoginData::getDistributor() const
{
    const QString code = values()->m_Distributor;
    if (!code.isEmpty())
        return code;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

void CLoginData::setDistributor(const QString &code)
{
    update([&](Values &v) { v.m_Distributor = code; });
}

QString CLoginData::getRegServerName() const
{
    const QString name = values()->m_RegServerName;
    if (!name.isEmpty())
        return name;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerName() : QString();
}

void CLoginData::setRegServerName(const QString &name)
{
    update([&](Values &v) { v.m_RegServerName = name; });
}

QString CLoginData::getRegUserName() const { return values()->m_RegUserName; }

QString CLoginData::getDisplayName(bool fullName) const
{
    Q_UNUSED(fullName)
    return getRegUserName();
}

CUserProfile CLoginData::getUserProfile() const { return values()->m_UserProfile; }

QString CLoginData::getProfilePicureID() const { return values()->m_ProfilePictureID; }

void CLoginData::setUserProfileForTesting(const CUserProfile &profile, const QString &pictureID)
{
    update([&](Values &v) {
        v.m_UserProfile = profile;
        v.m_ProfilePictureID = pictureID;
    });
}

void CLoginData::setRegUserName(const QString &name)
{
    update([&](Values &v) { v.m_RegUserName = name; });
}

QString CLoginData::getRegEmail() const { return values()->m_RegEmail; }

void CLoginData::setRegEmail(const QString &email)
{
    update([&](Values &v) { v.m_RegEmail = email; });
}

QString CLoginData::getUserPublicSecret() const { return values()->m_UserPublicSecret; }

void CLoginData::setUserPublicSecret(const QString &secret)
{
    update([&](Values &v) { v.m_UserPublicSecret = secret; });
}

QString CLoginData::getLocalUserPasswordMD5() const { return values()->m_LocalUserPasswordMD5; }

bool CLoginData::setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase)
{
    if (phrase && CSuperPIN::isSuperPinHash(hash)) {
        KM_CRITICAL << "May not set password to super pin!";
        *phrase = CPhrase(156); // "Super PIN may not be used as a password"
        return false;
    }
    update([&](Values &v) { v.m_LocalUserPasswordMD5 = hash; });
    return true;
}

QString CLoginData::getExternalCookie() const { return values()->m_ExternalCookie; }

void CLoginData::setExternalCookie(const QString &cookie)
{
    update([&](Values &v) { v.m_ExternalCookie = cookie; });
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
