#include "core/Server.h"

#include <set>

#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Logging.h"

// Name and URL reach the row in one transaction, and the record follows
// only after the commit: a failure anywhere before it (the URL's encryption
// included) leaves row, record, Spaces and members as they were.
bool CServer::setServerParameters(const QString &name, const CTransferUrl &url, bool notify)
{
    const bool newName = !name.isEmpty() && name != m_ServerName;
    const bool newUrl = !url.isEmpty() && url != m_ServerURL;
    {
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBAPI api;
        if (newName && !api.updateServerValueString(m_ServerID, QStringLiteral("ServerName"), name)) {
            KM_WARNING << "Failed to store the server name. Server:" << m_ServerID;
            return false;
        }
        if (newUrl) {
            QByteArray encrypted;
            if (!CLocalCrypter().encrypt(&CTask::isApplicationRunning,
                    url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)).toUtf8(), encrypted)) {
                KM_CRITICAL << "unable to crypt server url";
                return false;
            }
            if (!api.updateServerValueByteArray(m_ServerID, QStringLiteral("ServerURL"), encrypted)) {
                KM_WARNING << "Failed to store the server URL. Server:" << m_ServerID;
                return false;
            }
        }
        if (!transaction.commit())
            return false;
    }
    if (newName)
        m_ServerName = name;
    if (newUrl)
        m_ServerURL = url;

    CSpaceManager *manager = sSpaceManager();
    if (!url.isEmpty() && !newUrl) {
        // The URL the record has already: the Spaces are not touched.
        if (manager)
            manager->writeBackupFile();
        return true;
    }
    if (manager && manager->setServerAccessInSpaces(m_ServerGlobalID, m_ServerURL, true, false, SUserAndRegServer()))
        manager->writeBackupFile();
    if (notify)
        sendServerChangeToUsers();
    return true;
}

bool CServer::setServerURL(const CTransferUrl &url, bool notify)
{
    const QString name = m_ServerName;
    return setServerParameters(name, url, notify);
}

bool CServer::addSpaces(const QSet<unsigned int> &spaceIDs, bool notify)
{
    CSpaceManager *manager = sSpaceManager();
    for (const unsigned int spaceID : spaceIDs) {
        const QSharedPointer<CSpace> space = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (!space) {
            KM_WARNING << "Failed to put an unknown Space on a server. Server:" << m_ServerID << "Space:" << spaceID;
            return false;
        }
        if (!space->setServerGlobalId(m_ServerGlobalID)) {
            KM_WARNING << "Failed to put a Space on a server. Server:" << m_ServerID << "Space:" << spaceID;
            return false;
        }
    }
    if (!notify || spaceIDs.isEmpty())
        return true;
    return setServerURL(CTransferUrl(), true);
}

void CServer::sendServerChangeToUsers()
{
    CSpaceManager *manager = sSpaceManager();
    CRegServer *regServer = sRegServer();
    if (!manager || !regServer)
        return;
    const QString globalID = QString::fromLatin1(m_ServerGlobalID);
    const CUserManager *users = CUserManager::instance();

    // One read lock at a time; the address book is asked under it (its
    // mutex comes after a Space's lock).
    std::set<quint32> addressIDs;
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        CSpaceUnlocker unlocker(space, space.data());
        if (QString::fromLatin1(space->getGlobalServerID()) != globalID)
            continue;
        const QMap<quint32, QSharedPointer<CSpaceUser>> members = space->getUsers();
        for (const QSharedPointer<CSpaceUser> &member : members) {
            const quint32 addressID = member ? member->getAddressID() : 0;
            if (addressID == 0 || !users)
                continue;
            if (!users->getAddress(addressID).getUserRegName().isEmpty())
                addressIDs.insert(addressID);
        }
    }

    const QString url = m_ServerURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
    const quint32 pageSize = m_LogPageSize;
    QStringList globalSpaceIDs;
    for (const quint32 spaceID : manager->getSpaceIDsByServerGlobalID(globalID))
        globalSpaceIDs << QString::fromLatin1(manager->getGlobalIDForSpace(spaceID, nullptr));

    for (const quint32 addressID : addressIDs) {
        QSharedPointer<CChangeServerMessage> message(new CChangeServerMessage(0, 0));
        message->svrServerGlobalID = globalID;
        message->svrAddressID = addressID;
        message->srvUrl = url;
        message->srvPageSize = pageSize;
        message->globalSpaceIds = globalSpaceIDs;
        if (!regServer->addInvitationJob(message, true)) {
            KM_WARNING << "Failed to queue a change-server message. Server:" << m_ServerID << "Address:" << addressID;
        }
    }
    KM_INFO << "Queued change-server messages. Server:" << m_ServerID << "Messages:" << int(addressIDs.size());
}
