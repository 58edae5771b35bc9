#include "RegServerCom/RegistrationData.h"

#include <atomic>

#include <QMutexLocker>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "transfer/TransferUrl.h"

CRegistrationData::~CRegistrationData() = default;

namespace {
std::atomic<quint32> g_RegistrationDataIDForTesting {0};
std::atomic<bool> g_RegistrationDataSaveFails {false};
std::atomic<bool> g_RegistrationDataLoadFails {false};
// "Failed to read or decrypt registration information."
const quint32 kRegistrationDataUnreadablePhrase = 9;
// "Please login as user: %1." / "Already registered as user: %1."
const quint32 kRegistrationDataLoginAsUserPhrase = 60;
const quint32 kRegistrationDataRegisteredAsPhrase = 61;
} // namespace

bool CRegistrationData::loadRegistrationData(CPhrase &reason)
{
    if (g_RegistrationDataLoadFails.load()) {
        reason = CPhrase(kRegistrationDataUnreadablePhrase);
        return false;
    }
    // No registration: the status stays "no valid device", and it is
    // reported as after every load.
    if (CRegServer *regServer = CKernel::sRegServer())
        regServer->loginStatusChanged();
    return true;
}

void CRegistrationData::setLoadRegistrationDataFailsForTesting(bool fails)
{
    g_RegistrationDataLoadFails.store(fails);
}

quint32 CRegistrationData::getRegistrationID() const
{
    return g_RegistrationDataIDForTesting.load();
}

void CRegistrationData::setRegistrationIDForTesting(quint32 id)
{
    g_RegistrationDataIDForTesting.store(id);
}

bool CRegistrationData::saveRegistrationData(bool)
{
    return !g_RegistrationDataSaveFails.load();
}

void CRegistrationData::setSaveRegistrationDataFailsForTesting(bool fails)
{
    g_RegistrationDataSaveFails.store(fails);
}

bool CRegistrationData::isDeviceValid() const
{
    return getRegServerDeviceID() != 0 && (getSecureDataLen() > 0 || !getLocalUserPasswordMD5().isEmpty());
}

bool CRegistrationData::loginRequired(CPhrase &reason) const
{
    reason = CPhrase(isUseAuthService() ? kRegistrationDataLoginAsUserPhrase : kRegistrationDataRegisteredAsPhrase,
        getDisplayName(false));
    return false;
}

QString CRegistrationData::getPreLoginDistCode() const
{
    QMutexLocker locker(&m_VersionMutex);
    return m_PreLoginDistCode;
}

void CRegistrationData::setPreLoginDistCode(const QString &code)
{
    QMutexLocker locker(&m_VersionMutex);
    m_PreLoginDistCode = code;
}

QString CRegistrationData::getRegServerUrlList(const QString &regServerName) const
{
    Q_UNUSED(regServerName);
    // Without a stored registration only the DISTRIBUTOR file names a list.
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getRegServerListUrl() : QString();
}

CVersionNumber CRegistrationData::getRegServerVersionByName(const QString &serverName) const
{
    QString text;
    {
        QMutexLocker locker(&m_VersionMutex);
        text = m_RegServerVersions.value(serverName);
    }
    const QStringList parts = text.split(QLatin1Char('.'));
    if (text.isEmpty())
        return CVersionNumber(0, 0, 0);
    return CVersionNumber(parts.value(0).toUInt(), parts.value(1).toUInt(), parts.value(2).toUInt());
}

void CRegistrationData::setRegServerVersion(const QString &serverName, const QString &version)
{
    QMutexLocker locker(&m_VersionMutex);
    m_RegServerVersions.insert(serverName, version);
}

CTransferUrl CRegistrationData::getPingUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_PingUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_PingUrlForTesting.toUtf8());
    }
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CTransferUrl();
    return CTransferUrl::fromEncoded(settings->getDistributorData().pingUrl.toUtf8());
}

CTransferUrl CRegistrationData::getUpdateProgramUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_UpdateProgramUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_UpdateProgramUrlForTesting.toUtf8());
    }
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CTransferUrl();
    return CTransferUrl::fromEncoded(settings->getDistributorData().updateProgramUrl.toUtf8());
}

CTransferUrl CRegistrationData::getLogUploadrUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_LogUploadUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_LogUploadUrlForTesting.toUtf8());
    }
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CTransferUrl();
    return CTransferUrl::fromEncoded(settings->getDistributorData().logUploadUrl.toUtf8());
}

void CRegistrationData::setPingUrlForTesting(const QString &pingUrl)
{
    QMutexLocker locker(&m_VersionMutex);
    m_PingUrlForTesting = pingUrl;
}

void CRegistrationData::setServiceUrlsForTesting(const QString &updateProgramUrl, const QString &logUploadUrl)
{
    QMutexLocker locker(&m_VersionMutex);
    m_UpdateProgramUrlForTesting = updateProgramUrl;
    m_LogUploadUrlForTesting = logUploadUrl;
}

bool CRegistrationData::selectUserName(const QString &userName, CPhrase &reason, bool *changed)
{
    Q_UNUSED(reason);
    QMutexLocker locker(&m_VersionMutex);
    m_LastSelectedUserName = userName;
    if (changed)
        *changed = false;
    return true;
}

QString CRegistrationData::lastSelectedUserNameForTesting() const
{
    QMutexLocker locker(&m_VersionMutex);
    return m_LastSelectedUserName;
}

bool CRegistrationData::isRegServerReachable()
{
    // Never created from here: a task thread must not make the singleton.
    return CNetworkState::exists() && CNetworkState::instance()->getRegServerState() == CNetworkState::NS_Online;
}
