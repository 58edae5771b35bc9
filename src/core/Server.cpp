#include "core/Server.h"

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

CServer::CServer(quint32 serverID, QFlags<FlagsEnum> flags)
    : m_ServerID(serverID)
    , m_Flags(flags)
{
}

CServer::~CServer() = default;

QString CServer::getOwnerDisplayName() const
{
    const CUserManager *users = CUserManager::instance();
    return users ? users->getUserDisplayName(m_OwnerName, QString()) : m_OwnerName;
}

QString CServer::getEncodedServerString() const
{
    return m_ServerURL.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port,
        true, CTransferUrl::Unencoded);
}

QFlags<CDBHostFlag::Flag> CServer::getSpaceServerFlags(QFlags<FlagsEnum> flags)
{
    QFlags<CDBHostFlag::Flag> hostFlags;
    if (flags.testFlag(UseHttpsForPublish))
        hostFlags |= CDBHostFlag::UseHttpsForPublish;
    if (flags.testFlag(HttpsUsedByClients))
        hostFlags |= CDBHostFlag::HttpsUsedByClients;
    if (flags.testFlag(PITSnapshots))
        hostFlags |= CDBHostFlag::PITSnapshots;
    const QFlags<CDBHostFlag::Flag> https(CDBHostFlag::UseHttpsForPublish | CDBHostFlag::HttpsUsedByClients);
    CSettings *settings = sSettings();
    const QString force = settings ? settings->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER) : QString();
    if (force == QLatin1String("false"))
        hostFlags &= ~https;
    else if (force == QLatin1String("true"))
        hostFlags |= https;
    return hostFlags;
}

QFlags<CDBHostFlag::Flag> CServer::getSpaceServerFlags() const
{
    return getSpaceServerFlags(m_Flags);
}

bool CServer::setServerDetails(CDBQuery &row)
{
    m_ServerID = row.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    CRegServer *regServer = sRegServer();
    const QString userName = regServer ? regServer->getRegUserName() : QString();
    if (userName.isEmpty()) {
        KM_CRITICAL << "No user name!" << m_ServerID;
        return false;
    }
    QByteArray url;
    if (!CLocalCrypter(userName).decrypt(
            &CTask::isApplicationRunning, row.valueAsByteArray(QStringLiteral("ServerURL"), nullptr, true), url)) {
        KM_WARNING << "Decryption of Server URL Failed" << m_ServerID;
        return false;
    }
    if (url.isEmpty()) {
        KM_WARNING << "Server URL is Empty" << m_ServerID;
        return false;
    }
    m_ServerName = row.valueAsString(QStringLiteral("ServerName"), nullptr, true);
    m_ServerGlobalID = row.valueAsByteArray(QStringLiteral("ServerGlobalID"), nullptr, true);
    m_OwnerName = row.valueAsString(QStringLiteral("ServerOwnerName"), nullptr, true);
    const double created = row.valueAsDouble(QStringLiteral("CreationTime"), nullptr, true);
    m_CreationTime = created == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(qint64(created), Qt::UTC);
    m_ServerURL.setEncodedUrl(url);
    m_RepositoryID = row.valueAsUInt(QStringLiteral("RepositoryID"), nullptr, true);
    m_ContractNumber = row.valueAsString(QStringLiteral("ContractNumber"), nullptr, true);
    m_PublicKeyID = row.valueAsString(QStringLiteral("PublicKeyID"), nullptr, true);
    m_Flags |= QFlags<FlagsEnum>(int(row.valueAsUInt(QStringLiteral("ServerFlags"), nullptr, true)));
    m_LogPageSize = row.valueAsUInt(QStringLiteral("LogPageSize"), nullptr, true);
    setObjectName(m_ServerName);
    return true;
}

void CServer::debug_lockServer(const char *file, quint32 line)
{
    m_Lock.lock();
    ++m_LockDepth;
    m_LockHolderFile = file ? QString::fromUtf8(file) : QString();
    m_LockHolderLine = line;
}

void CServer::unlockServer()
{
    --m_LockDepth;
    m_Lock.unlock();
}

CServerUnlocker::CServerUnlocker(const QSharedPointer<CServer> &server)
    : m_Server(server.data())
    , m_Keep(server)
{
}

CServerUnlocker::~CServerUnlocker()
{
    if (m_Server)
        m_Server->unlockServer();
    m_Keep.clear();
}

CServerUnlockingPointer::CServerUnlockingPointer(const QSharedPointer<CServer> &server)
    : m_Server(server)
    , m_Unlocker(server ? QSharedPointer<CServerUnlocker>(new CServerUnlocker(server)) : QSharedPointer<CServerUnlocker>())
{
}

void CServerUnlockingPointer::clear()
{
    // The unlocker first: the record stays alive until it is unlocked.
    m_Unlocker.clear();
    m_Server.clear();
}
