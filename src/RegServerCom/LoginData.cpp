#include "RegServerCom/LoginData.h"

#include <atomic>

#include <QMutexLocker>

#include "core/UserAddress.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

namespace {
thread_local int t_LoginDataMutexLocks = 0;
std::atomic<bool> g_LoginDataUnpackFails {false};
} // namespace

CLoginData::CLoginData()
    : m_Record(new CLoginDataRecord)
{
}

CLoginData::CLoginData(const CLoginData &other)
    : m_Record(other.record())
{
}

CLoginData &CLoginData::operator=(const CLoginData &other)
{
    if (this == &other)
        return *this;
    QSharedDataPointer<CLoginDataRecord> taken = other.record();
    QMutexLocker locker(&m_Mutex);
    ++t_LoginDataMutexLocks;
    std::lock_guard<std::mutex> guard(m_RecordMutex);
    m_Record.swap(taken);
    return *this;
}

CLoginData::~CLoginData() = default;

bool CLoginData::isRegistrationBooted() const
{
    return false;
}

const QSharedDataPointer<CLoginDataRecord> CLoginData::record() const
{
    std::lock_guard<std::mutex> guard(m_RecordMutex);
    return m_Record;
}

template<class Change>
void CLoginData::update(Change change)
{
    QMutexLocker locker(&m_Mutex);
    ++t_LoginDataMutexLocks;
    QSharedDataPointer<CLoginDataRecord> next = record();
    // Detaches: readers keep the record they hold.
    change(*next.data());
    std::lock_guard<std::mutex> guard(m_RecordMutex);
    m_Record.swap(next);
}

int CLoginData::mutexLocksOnThisThreadForTesting()
{
    return t_LoginDataMutexLocks;
}

QString CLoginData::getDistributor() const
{
    const QString code = getRegDistributor();
    if (!code.isEmpty())
        return code;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

QString CLoginData::getRegServerName() const
{
    const QString name = record()->m_RegServerName;
    if (!name.isEmpty())
        return name;
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerName() : QString();
}

QString CLoginData::getRegServerHvpgID() const
{
    const QString name = record()->m_RegServerName;
    if (name.isEmpty())
        return QString();
    return QStringLiteral("regserver::%1").arg(name);
}

QString CLoginData::getRegEmail(QString *confirmedEmail) const
{
    const QSharedDataPointer<CLoginDataRecord> data = record();
    if (confirmedEmail)
        *confirmedEmail = data->m_RegEmail;
    return data->m_NewRegEmail.isEmpty() ? data->m_RegEmail : data->m_NewRegEmail;
}

QString CLoginData::getLoginName() const
{
    const QSharedDataPointer<CLoginDataRecord> data = record();
    if (CUserAddress::isMagicName(data->m_RegUserName) && !data->m_RegEmail.isEmpty())
        return data->m_RegEmail;
    return data->m_RegUserName;
}

QString CLoginData::getDisplayName(bool useFullName) const
{
    CSettings *settings = CKernel::sSettings();
    if (useFullName || (settings && settings->getSettingAsBool(CSetting::DISPLAY_FULL_NAME))) {
        const QString fullName = getFullName();
        if (!fullName.isEmpty())
            return fullName;
    }
    return getLoginName();
}

QString CLoginData::getUserPublicSecret() const
{
    const QSharedDataPointer<CLoginDataRecord> data = record();
    return CUserAddress::packUserPublicSecret(data->m_PrivModCount, data->m_RegServerUserID, data->m_PubDataSecret);
}

QString CLoginData::getProfileEmail() const
{
    const QString email = record()->m_ProfileEmail;
    return email.isEmpty() ? getRegEmail() : email;
}

CUserProfile CLoginData::getUserProfile() const
{
    const QSharedDataPointer<CLoginDataRecord> data = record();
    CUserProfile profile;
    profile.m_Name = data->m_FullName;
    profile.m_Email = data->m_ProfileEmail;
    profile.m_Phone = data->m_Phone;
    profile.m_Mobile = data->m_Mobile;
    profile.m_Notes = data->m_ProfileNotes;
    return profile;
}

bool CLoginData::isMasterUser() const
{
    // No registration, no master user: an unset setting must not match an
    // unset user name.
    const QString name = getRegUserName();
    CSettings *settings = CKernel::sSettings();
    return !name.isEmpty() && settings && name == settings->getSettingAsString(CSetting::MASTER_USER);
}

bool CLoginData::isInboxUser() const
{
    const QString name = getRegUserName();
    CSettings *settings = CKernel::sSettings();
    return !name.isEmpty() && settings && name == settings->getSettingAsString(CSetting::INBOX_USER);
}

void CLoginData::setRegServerDeviceID(unsigned long long id)
{
    update([&](CLoginDataRecord &r) { r.m_RegServerDeviceID = id; });
}

void CLoginData::setRegServerUserID(unsigned long long id)
{
    update([&](CLoginDataRecord &r) { r.m_RegServerUserID = id; });
}

void CLoginData::setDeviceWipedOut(bool wipedOut)
{
    update([&](CLoginDataRecord &r) { r.m_DeviceWipedOut = wipedOut; });
}

void CLoginData::setUserDisabled(bool disabled)
{
    update([&](CLoginDataRecord &r) { r.m_UserDisabled = disabled; });
}

void CLoginData::setDistributor(const QString &code)
{
    update([&](CLoginDataRecord &r) { r.m_Distributor = code; });
}

void CLoginData::setRegServerName(const QString &name)
{
    update([&](CLoginDataRecord &r) { r.m_RegServerName = name; });
}

void CLoginData::setRegUserName(const QString &name)
{
    update([&](CLoginDataRecord &r) { r.m_RegUserName = name; });
}

void CLoginData::setRegEmail(const QString &email)
{
    update([&](CLoginDataRecord &r) { r.m_RegEmail = email; });
}

bool CLoginData::setLocalUserPasswordMD5(const QString &hash, CPhrase *phrase)
{
    if (phrase && CSuperPIN::isSuperPinHash(hash)) {
        KM_CRITICAL << "May not set password to super pin!";
        *phrase = CPhrase(156); // "Super PIN may not be used as a password"
        return false;
    }
    update([&](CLoginDataRecord &r) { r.m_LocalUserPasswordMD5 = hash; });
    return true;
}

void CLoginData::setExternalCookie(const QString &cookie)
{
    update([&](CLoginDataRecord &r) { r.m_ExtCookie = cookie; });
}

void CLoginData::setSecretChanged(bool changed)
{
    update([&](CLoginDataRecord &r) { r.m_SecretChanged = changed; });
}

void CLoginData::setUserProfileForTesting(const CUserProfile &profile, const QString &pictureID)
{
    update([&](CLoginDataRecord &r) {
        r.m_FullName = profile.m_Name;
        r.m_ProfileEmail = profile.m_Email;
        r.m_Phone = profile.m_Phone;
        r.m_Mobile = profile.m_Mobile;
        r.m_ProfileNotes = profile.m_Notes;
        r.m_ProfilePictureID = pictureID;
    });
}

void CLoginData::setPrivModCountForTesting(quint64 count)
{
    update([&](CLoginDataRecord &r) { r.m_PrivModCount = count; });
}

void CLoginData::setPubDataSecretForTesting(const QString &secret)
{
    update([&](CLoginDataRecord &r) { r.m_PubDataSecret = secret; });
}

void CLoginData::setRecordForTesting(const CLoginDataRecord &record)
{
    QSharedDataPointer<CLoginDataRecord> next(new CLoginDataRecord(record));
    QMutexLocker locker(&m_Mutex);
    ++t_LoginDataMutexLocks;
    std::lock_guard<std::mutex> guard(m_RecordMutex);
    m_Record.swap(next);
}

bool CLoginData::unpackSecureData()
{
    return !g_LoginDataUnpackFails.load();
}

void CLoginData::setUnpackSecureDataFailsForTesting(bool fails)
{
    g_LoginDataUnpackFails.store(fails);
}
