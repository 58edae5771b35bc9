// Device messages to other devices: the builders of every message this agent
// sends besides the invitation, and the operations that send them at once on
// the calling thread (kick, Space deleted, server data changed, e-mail
// change, parcel change). The refusal and the server-data change travel
// through the message queue, whose send() calls in here.

#include "RegServerCom/RegServer.h"

#include <initializer_list>

#include <QPair>
#include <QXmlStreamWriter>

#include "RegServerCom/Registration.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/RightMap.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// Guarded by the mutex below: the transport a test put in place of the
// registration server.
QMutex g_DeviceMessagesTransportMutex;
CRegServer::DeviceMessageTransport g_DeviceMessagesTransport;

CRegServer::DeviceMessageTransport deviceMessagesTransport()
{
    QMutexLocker locker(&g_DeviceMessagesTransportMutex);
    return g_DeviceMessagesTransport;
}

// Milliseconds since 1970 as the messages carry them; 0 for a null time.
QString deviceMessagesTime(const QDateTime &time)
{
    return QString::number(time.isValid() ? time.toMSecsSinceEpoch() : qint64(0));
}

// The kick results that are no reason for a critical line: delivered, or
// the addressee's account cannot take messages now.
bool deviceMessagesKickAcceptable(CRegResult::Code code)
{
    const int value = int(code);
    return value == 0 || value == -2 || value == -10 || value == -12 || (value >= -17 && value <= -14);
}

// The elements of a message body, in order, their texts escaped.
QString deviceMessagesBody(std::initializer_list<QPair<QString, QString>> elements)
{
    QString body;
    QXmlStreamWriter writer(&body);
    for (const QPair<QString, QString> &element : elements)
        writer.writeTextElement(element.first, element.second);
    return body;
}

} // namespace

void CRegServer::setDeviceMessageTransportForTesting(DeviceMessageTransport transport)
{
    QMutexLocker locker(&g_DeviceMessagesTransportMutex);
    g_DeviceMessagesTransport = std::move(transport);
}

CRegResult::Code CRegServer::sendDeviceMessageRequest(const DeviceMessageRequest &request)
{
    if (const DeviceMessageTransport transport = deviceMessagesTransport())
        return transport(request);
    CRegistration registration(request.regServerName);
    if (request.command == QLatin1String("revoke"))
        return registration.revoke(request.userName, request.email, request.spaceHash, request.ownSpace);
    if (request.command == QLatin1String("notify"))
        return registration.notifyEMailChange(request.userName, request.document, request.messageType);
    QString reply;
    return registration.invite(request.userName, request.document, request.spaceHash, request.messageType, reply);
}

// ---- Builders ---------------------------------------------------------------

void CRegServer::createRefuseMessage(QString spaceName, QString globalSpaceID, QString &document) const
{
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("103")},
                                 {QStringLiteral("UserName"), getRegUserName()},
                                 {QStringLiteral("RegServerName"), getRegServerName()},
                                 {QStringLiteral("GlobalSpaceID"), globalSpaceID},
                                 {QStringLiteral("SpaceName"), spaceName}}),
        document);
}

void CRegServer::createKickedMessage(QString deviceGlobalID, QString globalSpaceID, QDateTime kickTime,
    QString kickUserName, QString kickRegServerName, QString &document) const
{
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("104")},
                                 {QStringLiteral("GlobalDeviceID"), deviceGlobalID},
                                 {QStringLiteral("UserName"), getRegUserName()},
                                 {QStringLiteral("RegServerName"), getRegServerName()},
                                 {QStringLiteral("GlobalSpaceID"), globalSpaceID},
                                 {QStringLiteral("KickTime"), deviceMessagesTime(kickTime)},
                                 {QStringLiteral("KickUserName"), kickUserName},
                                 {QStringLiteral("KickRegServerName"), kickRegServerName}}),
        document);
}

void CRegServer::createSpaceDeletedMessage(QSharedPointer<CSpace> space, QString &document) const
{
    createInvitationDocument(
        deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("105")},
            {QStringLiteral("GlobalDeviceID"), space ? space->getLocalDeviceGlobalID() : QString()},
            {QStringLiteral("UserName"), getRegUserName()}, {QStringLiteral("RegServerName"), getRegServerName()},
            {QStringLiteral("GlobalSpaceID"), space ? QString::fromLatin1(space->getGlobalSpaceID()) : QString()}}),
        document);
}

void CRegServer::createNotifyEMailChange(QString oldEmail, QString newEmail, QString &document) const
{
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("106")},
                                 {QStringLiteral("UserName"), getRegUserName()},
                                 {QStringLiteral("RegServerName"), getRegServerName()},
                                 {QStringLiteral("OldEmail"), oldEmail}, {QStringLiteral("NewEmail"), newEmail}}),
        document);
}

void CRegServer::createDepotDataChangedMessage(QString globalServerID, QString serverURL, unsigned int logPageSize,
    const QStringList &globalSpaceIDs, QString &document) const
{
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("107")},
                                 {QStringLiteral("GlobalServerID"), globalServerID},
                                 {QStringLiteral("ServerURL"), serverURL},
                                 {QStringLiteral("LogPageSize"), QString::number(logPageSize)},
                                 {QStringLiteral("GlobalSpaceIds"), globalSpaceIDs.join(QLatin1Char(','))}}),
        document);
}

void CRegServer::createNotifyParcelChange(QString parcelList, QString &document) const
{
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("112")},
                                 {QStringLiteral("ParcelList"), parcelList}}),
        document);
}

// ---- Senders ----------------------------------------------------------------

bool CRegServer::sendKickUser(
    quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText, bool flag)
{
    if (!recordInvitationCall(
            QStringLiteral("sendKickUser"), QStringLiteral("%1 %2 %3").arg(spaceID).arg(userID).arg(flag))) {
        errorText = QStringLiteral("The member could not be removed.");
        return false;
    }
    const QDateTime now = CClock::instance()->now().toUTC();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    QSharedPointer<CSpace> space = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_Read) : QSharedPointer<CSpace>();
    if (space.isNull())
        return false;
    QString globalID;
    QString userName;
    QString regServerName;
    QString email;
    QString hash;
    QString localDeviceGlobalID;
    bool isLocalUser = false;
    {
        CSpaceUnlocker unlocker(space, space.data());
        const QSharedPointer<CSpaceUser> user = space->getUser(userID);
        if (user.isNull())
            return false;
        if (!flag && !user->isInboxUser() && CRightMap::isMasterUser(CRightMap::ERightFlags(int(user->getUserRights())))) {
            KM_CRITICAL << "Error: attempt to kick the master-user:" << user->getUserRegName();
            return false;
        }
        globalID = QString::fromLatin1(space->getGlobalSpaceID());
        userName = user->getUserRegName();
        regServerName = user->getRegServerName();
        email = user->getRegEmail();
        errorText = userName.isEmpty() ? email : userName;
        getSpaceHash(globalID, errorText, hash);
        status = user->getUserStatus();
        isLocalUser = userID == space->getLocalUser();
        localDeviceGlobalID = space->getLocalDeviceGlobalID();
    }

    if (flag || status == CSpaceUser::U_INVITED_NOT_REGISTERED || status == CSpaceUser::U_INVITED) {
        DeviceMessageRequest revoke;
        revoke.command = QStringLiteral("revoke");
        revoke.regServerName = regServerName;
        revoke.userName = userName;
        revoke.email = email;
        revoke.spaceHash = hash;
        revoke.ownSpace = isLocalUser;
        const CRegResult::Code code = sendDeviceMessageRequest(revoke);
        if (isLocalUser)
            return code == CRegResult::Success;
    } else if (isLocalUser) {
        return true;
    }

    if (!userName.isEmpty()) {
        DeviceMessageRequest kick;
        kick.command = QStringLiteral("send");
        kick.regServerName = regServerName;
        kick.userName = userName;
        kick.spaceHash = hash;
        kick.messageType = QStringLiteral("kick-user");
        createKickedMessage(localDeviceGlobalID, globalID, now, userName, regServerName, kick.document);
        KM_INFO << "send kick. Space:" << spaceID << "User:" << userName;
        const CRegResult::Code code = sendDeviceMessageRequest(kick);
        if (!deviceMessagesKickAcceptable(code))
            KM_CRITICAL << "RegServer error when sending kick message" << int(code);
    }
    CUserManager *users = CKernel::sUserManager();
    return users && users->kickUser(localDeviceGlobalID, spaceID, userName, regServerName, email, now, true, false);
}

bool CRegServer::sendSpaceDeleted(QSharedPointer<CSpace> space, QString userName, QString regServer)
{
    if (!recordInvitationCall(QStringLiteral("sendSpaceDeleted"),
            QStringLiteral("%1 %2@%3").arg(space ? space->getSpaceID() : 0).arg(userName, regServer)))
        return false;
    if (space.isNull())
        return false;
    DeviceMessageRequest request;
    request.command = QStringLiteral("send");
    request.regServerName = regServer;
    request.userName = userName;
    request.messageType = QStringLiteral("space-deleted-on-server");
    getSpaceHash(QString::fromLatin1(space->getGlobalSpaceID()), userName, request.spaceHash);
    createSpaceDeletedMessage(space, request.document);
    KM_INFO << "send space delete. Space:" << space->getSpaceID() << "Name:" << space->getSpaceName()
            << "User:" << userName;
    return isDeliveredResult(sendDeviceMessageRequest(request));
}

bool CRegServer::sendDepotDataChanged(unsigned int addressID, QString globalServerID, QString serverURL,
    unsigned int logPageSize, const QStringList &globalSpaceIDs)
{
    if (!recordInvitationCall(QStringLiteral("sendDepotDataChanged"),
            QStringLiteral("%1 %2 %3 %4")
                .arg(addressID)
                .arg(globalServerID)
                .arg(logPageSize)
                .arg(globalSpaceIDs.join(QLatin1Char(',')))))
        return false;
    CUserManager *users = CKernel::sUserManager();
    const CUserAddress address = users ? users->getAddress(quint32(addressID)) : CUserAddress();
    if (address.getUserRegName().isEmpty()) {
        KM_WARNING << "Changes to email users, should have been filtered out. Address:" << addressID;
        return true;
    }
    DeviceMessageRequest request;
    request.command = QStringLiteral("send");
    request.regServerName = address.getRegServerName();
    request.userName = address.getUserRegName();
    request.messageType = QStringLiteral("depot-change");
    createDepotDataChangedMessage(globalServerID, serverURL, logPageSize, globalSpaceIDs, request.document);
    KM_INFO << "send depot changed. Address:" << addressID << "Server:" << globalServerID;
    return isDeliveredResult(sendDeviceMessageRequest(request));
}

CRegResult::Code CRegServer::sendNewEmailNotification(QString oldEmail, QString newEmail)
{
    DeviceMessageRequest request;
    request.command = QStringLiteral("notify");
    request.regServerName = getRegServerName();
    request.userName = getRegUserName();
    request.messageType = QStringLiteral("email-change");
    createNotifyEMailChange(oldEmail, newEmail, request.document);
    return sendDeviceMessageRequest(request);
}

CRegResult::Code CRegServer::sendNotifyParcelChange(const QString &parcels)
{
    // Recorded, and failed when a test asks, as the other senders.
    if (!recordInvitationCall(QStringLiteral("sendNotifyParcelChange"), parcels))
        return CRegResult::Failed;
    DeviceMessageRequest request;
    request.command = QStringLiteral("send");
    request.regServerName = getRegServerName();
    request.userName = getRegUserName();
    request.messageType = QStringLiteral("parcel-changed");
    createNotifyParcelChange(parcels, request.document);
    return sendDeviceMessageRequest(request);
}
