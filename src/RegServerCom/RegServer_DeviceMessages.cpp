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
// Tests false while no test has set it, and requests then go to the registration server.
CRegServer::DeviceMessageTransport g_DeviceMessagesTransport;

// Returns a copy taken under the lock, so the transport runs without the mutex held and may itself
// replace the transport without a deadlock.
CRegServer::DeviceMessageTransport deviceMessagesTransport()
{
    QMutexLocker locker(&g_DeviceMessagesTransportMutex);
    return g_DeviceMessagesTransport;
}

// Milliseconds since 1970 as the messages carry them; 0 for a null time.
QString deviceMessagesTime(const QDateTime &time)
{
    // One second after the start of 1970 UTC gives 1000. The test is for validity, so a time that
    // is set but invalid also becomes 0.
    return QString::number(time.isValid() ? time.toMSecsSinceEpoch() : qint64(0));
}

// The kick results that are no reason for a critical line: delivered, or
// the addressee's account cannot take messages now.
bool deviceMessagesKickAcceptable(CRegResult::Code code)
{
    const int value = int(code);
    // The range includes both ends: -14 and -17 are accepted, -13 and -18 are not. The answer
    // affects the log line alone, not whether the member is removed.
    return value == 0 || value == -2 || value == -10 || value == -12 || (value >= -17 && value <= -14);
}

// The elements of a message body, in order, their texts escaped.
QString deviceMessagesBody(std::initializer_list<QPair<QString, QString>> elements)
{
    // Yields sibling elements without a common root, which createInvitationDocument takes as the
    // body. Escaping matters because Space names and addresses may hold characters that XML
    // reserves.
    QString body;
    QXmlStreamWriter writer(&body);
    for (const QPair<QString, QString> &element : elements)
        writer.writeTextElement(element.first, element.second);
    return body;
}

} // namespace

void CRegServer::setDeviceMessageTransportForTesting(DeviceMessageTransport transport)
{
    // Uses the same mutex as the reader. A request that has already copied the earlier transport
    // still finishes with it, and an empty transport brings back the registration server.
    QMutexLocker locker(&g_DeviceMessagesTransportMutex);
    g_DeviceMessagesTransport = std::move(transport);
}

// The common exit of the senders below. A test transport receives the whole request in place of
// the exchange; otherwise the command selects the call, and fields that call does not take are
// ignored.
CRegResult::Code CRegServer::sendDeviceMessageRequest(const DeviceMessageRequest &request)
{
    if (const DeviceMessageTransport transport = deviceMessagesTransport())
        return transport(request);
    // Built from the server name in the request, which for a message to another user is the
    // addressee's server and not this agent's own.
    CRegistration registration(request.regServerName);
    if (request.command == QLatin1String("revoke"))
        return registration.revoke(request.userName, request.email, request.spaceHash, request.ownSpace);
    if (request.command == QLatin1String("notify"))
        return registration.notifyEMailChange(request.userName, request.document, request.messageType);
    // Every command other than the two above, such as the send used below, ends here. The reply
    // text is dropped, so callers learn the code alone.
    QString reply;
    return registration.invite(request.userName, request.document, request.spaceHash, request.messageType, reply);
}

// ---- Builders ---------------------------------------------------------------

void CRegServer::createRefuseMessage(QString spaceName, QString globalSpaceID, QString &document) const
{
    // The Command number differs from builder to builder and tells the messages apart. The user
    // and server written here are the sender's.
    createInvitationDocument(deviceMessagesBody({{QStringLiteral("Command"), QStringLiteral("103")},
                                 {QStringLiteral("UserName"), getRegUserName()},
                                 {QStringLiteral("RegServerName"), getRegServerName()},
                                 {QStringLiteral("GlobalSpaceID"), globalSpaceID},
                                 {QStringLiteral("SpaceName"), spaceName}}),
        document);
}

// Names two users: UserName and RegServerName are this agent's own, while the elements beginning
// with Kick name the member being removed. Swapping them would point the message at the wrong
// user.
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

// A null Space gives empty IDs instead of a crash, though sendSpaceDeleted has turned a null Space
// away before it calls this.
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

// The Space IDs share one element, joined by commas: a and b become a,b. An ID must therefore hold
// no comma, and an empty list gives an empty element.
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

// Carries no user or server name, unlike the other builders here. Its sender addresses it to the
// user's own account.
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
    // The work is split so that no Space lock is held during an exchange: prepareKick copies what
    // is needed into the plan, sendKickMessages talks to the server and applyKick changes the
    // local data.
    KickPlan plan;
    if (!prepareKick(spaceID, userID, status, errorText, flag, plan))
        return false;
    sendKickMessages(plan);
    return applyKick(plan);
}

// Decides which messages are due and fills them in without sending any. After false the plan may
// be half filled and must not be used.
bool CRegServer::prepareKick(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText,
    bool flag, KickPlan &plan)
{
    if (!recordInvitationCall(
            QStringLiteral("sendKickUser"), QStringLiteral("%1 %2 %3").arg(spaceID).arg(userID).arg(flag))) {
        // The one failure with a text of its own. When the Space or the member is not found,
        // errorText stays as the caller passed it.
        errorText = QStringLiteral("The member could not be removed.");
        return false;
    }
    plan.spaceID = spaceID;
    // Taken once, so the kick message and the local removal carry the same time.
    plan.now = CClock::instance()->now().toUTC();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    QSharedPointer<CSpace> space = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_Read) : QSharedPointer<CSpace>();
    if (space.isNull())
        return false;
    QString globalID;
    QString hash;
    {
        // Releases the read lock at the end of this block and on the early returns inside it.
        // Whatever is needed later must be copied out here.
        CSpaceUnlocker unlocker(space, space.data());
        const QSharedPointer<CSpaceUser> user = space->getUser(userID);
        if (user.isNull())
            return false;
        // Protects a master user unless that user is an inbox user. With flag set the test is
        // skipped altogether.
        if (!flag && !user->isInboxUser() && CRightMap::isMasterUser(CRightMap::ERightFlags(int(user->getUserRights())))) {
            KM_CRITICAL << "Error: attempt to kick the master-user:" << user->getUserRegName();
            return false;
        }
        globalID = QString::fromLatin1(space->getGlobalSpaceID());
        plan.userName = user->getUserRegName();
        plan.regServerName = user->getRegServerName();
        plan.email = user->getRegEmail();
        // Holds the member's name, or the address when there is no name, even on success. The
        // Space hash is computed from the same text.
        errorText = plan.userName.isEmpty() ? plan.email : plan.userName;
        getSpaceHash(globalID, errorText, hash);
        status = user->getUserStatus();
        plan.isLocalUser = userID == space->getLocalUser();
        plan.localDeviceGlobalID = space->getLocalDeviceGlobalID();
    }

    // An invited member with a name gets both the revocation and the kick, one known by address
    // alone just the revocation. A member in another status gets the kick only, unless flag is
    // set.
    if (flag || status == CSpaceUser::U_INVITED_NOT_REGISTERED || status == CSpaceUser::U_INVITED) {
        plan.withRevoke = true;
        plan.revoke.command = QStringLiteral("revoke");
        plan.revoke.regServerName = plan.regServerName;
        plan.revoke.userName = plan.userName;
        plan.revoke.email = plan.email;
        plan.revoke.spaceHash = hash;
        plan.revoke.ownSpace = plan.isLocalUser;
    }
    // A kick needs a user name to be addressed. For the own membership none is sent, so without
    // flag and in a status other than invited nothing is planned at all.
    if (!plan.isLocalUser && !plan.userName.isEmpty()) {
        plan.withKick = true;
        plan.kick.command = QStringLiteral("send");
        plan.kick.regServerName = plan.regServerName;
        plan.kick.userName = plan.userName;
        plan.kick.spaceHash = hash;
        plan.kick.messageType = QStringLiteral("kick-user");
        createKickedMessage(
            plan.localDeviceGlobalID, globalID, plan.now, plan.userName, plan.regServerName, plan.kick.document);
    }
    return true;
}

void CRegServer::sendKickMessages(KickPlan &plan)
{
    // The code is kept in the plan because applyKick returns its outcome for the own membership.
    // That makes this method a required step before applyKick.
    if (plan.withRevoke)
        plan.revokeCode = sendDeviceMessageRequest(plan.revoke);
    if (plan.withKick) {
        KM_INFO << "send kick. Space:" << plan.spaceID << "User:" << plan.userName;
        // This code is judged for the log only. The member is removed locally even if the message
        // could not be delivered.
        const CRegResult::Code code = sendDeviceMessageRequest(plan.kick);
        if (!deviceMessagesKickAcceptable(code))
            KM_CRITICAL << "RegServer error when sending kick message" << int(code);
    }
}

// Works from the copied names and IDs and needs no Space lock. For the own membership it succeeds
// at once when no revocation was planned.
bool CRegServer::applyKick(const KickPlan &plan)
{
    // The own membership: only the revocation is sent, nothing removed here.
    if (plan.isLocalUser)
        return !plan.withRevoke || plan.revokeCode == CRegResult::Success;
    // Without a user manager nothing can be removed, and the result is false although the messages
    // have already gone out.
    CUserManager *users = CKernel::sUserManager();
    return users
        && users->kickUser(plan.localDeviceGlobalID, plan.spaceID, plan.userName, plan.regServerName, plan.email,
            plan.now, true, false);
}

bool CRegServer::sendSpaceDeleted(QSharedPointer<CSpace> space, QString userName, QString regServer)
{
    // The call is recorded before the Space is tested, so a null Space has to be allowed for here
    // and is recorded with ID 0.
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
    // The hash is made from the addressee's name, as prepareKick does it for a member with a name.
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
    // Without a user manager this is a default address, which then goes through the same test for
    // an empty name.
    const CUserAddress address = users ? users->getAddress(quint32(addressID)) : CUserAddress();
    if (address.getUserRegName().isEmpty()) {
        KM_WARNING << "Changes to email users, should have been filtered out. Address:" << addressID;
        // A message can only be addressed to a registered name, so there is nothing to send. True
        // keeps the caller from taking this for a failed delivery.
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

// Goes to the user's own account at the own server. The notify command takes no Space hash, so
// that field stays unset, and the caller gets the raw code to judge.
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
    // Addressed to the user's own name and server, with no Space hash, since the message concerns
    // parcels and not one Space.
    DeviceMessageRequest request;
    request.command = QStringLiteral("send");
    request.regServerName = getRegServerName();
    request.userName = getRegUserName();
    request.messageType = QStringLiteral("parcel-changed");
    createNotifyParcelChange(parcels, request.document);
    return sendDeviceMessageRequest(request);
}
