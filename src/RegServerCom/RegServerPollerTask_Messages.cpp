// The device message handlers of the poller: unwrapping a decrypted message,
// making its sender known, dispatching it by its command and deciding its
// fate on the server. Task thread only.
//
// Any registered user can leave a message for any other: the UserName a
// message names is its sender's own claim. What the registration server
// attests (CRegMessageOrigin) decides whether a message that wipes the
// device, moves a Space, marks a Space deleted or changes the account is
// acted on; a refused message is deleted (it can never become valid) and
// leaves one log line with its command and origin.

#include "RegServerCom/RegServerPollerTask.h"

#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/StaticKeyCrypter.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/TransactionGuard.h"

namespace {

// The commands of the message table.
enum RegMessagesCommand {
    kRegMessagesInvite = 100,
    kRegMessagesInvitePassword = 101,
    kRegMessagesInviteForward = 102,
    kRegMessagesDecline = 103,
    kRegMessagesKick = 104,
    kRegMessagesSpaceDeleted = 105,
    kRegMessagesEmailChanged = 106,
    kRegMessagesServerChanged = 107,
    kRegMessagesNewStorage = 109,
    kRegMessagesStorageRemoved = 110,
    kRegMessagesWipeOut = 111,
    kRegMessagesParcels = 112,
};

bool regMessagesIsKnownCommand(int command)
{
    return (command >= kRegMessagesInvite && command <= kRegMessagesServerChanged)
        || (command >= kRegMessagesNewStorage && command <= kRegMessagesParcels);
}

// The armour with the line breaks written out as the four characters
// backslash, "r", backslash, "n"; matched against the whole text.
const QRegularExpression &regMessagesArmour()
{
    static const QRegularExpression armour(
        QStringLiteral("\\A(?:-----BEGIN INVITATION DOCUMENT-----)(?:\\\\r\\\\n)(?:Version: (\\d)\\.(\\d))"
                       "(?:\\\\r\\\\n\\\\r\\\\n)([0-9a-fA-F]*)(?:\\\\r\\\\n)(?:-----END INVITATION DOCUMENT-----)"
                       "(?:\\\\r\\\\n)\\z"));
    return armour;
}

CDBLog regMessagesEntry(CDBLogType::LogType type, CDBLogFlags::LogFlag flag, quint32 spaceID)
{
    CDBLog entry;
    entry.setType(type);
    entry.setFlags(flag);
    entry.setSpaceID(spaceID);
    entry.setTimestamp(CClock::instance()->now().toUTC());
    return entry;
}

// Whether `user` names the sender: same user name ignoring case, same
// registration server (when the compared side names one).
bool regMessagesSameSender(
    const QString &userName, const QString &regServerName, const QString &senderUser, const QString &senderServer)
{
    return !senderUser.isEmpty() && userName.compare(senderUser, Qt::CaseInsensitive) == 0
        && (regServerName.isEmpty() || senderServer.isEmpty() || regServerName == senderServer);
}

// A member that may delete the Space for good: an active member with the
// device `globalDeviceID`, whose user is the sender and whose effective
// rights (the owner counted as administrator) hold eSpaceDeleteFinally.
bool regMessagesMayDeleteSpace(
    CSpace *space, const QString &globalDeviceID, const QString &senderUser, const QString &senderServer)
{
    CMember member;
    if (globalDeviceID.isEmpty() || !space->getMemberByGlobalDeviceID(globalDeviceID, member))
        return false;
    const QSharedPointer<CSpaceUser> user = space->getUser(member.m_UserID);
    if (!user || user->getUserStatus() != CSpaceUser::U_ACTIVE)
        return false;
    if (user->getUserRegName().isEmpty() || user->getUserRegName().compare(senderUser, Qt::CaseInsensitive) != 0
        || user->getRegServerName() != senderServer)
        return false;
    return user->getUserRights(space->getSpaceOwner(), true).testFlag(CRightMap::eSpaceDeleteFinally);
}

} // namespace

// ---- The origin -------------------------------------------------------------

CRegMessageOrigin CRegMessageOrigin::fromElements(
    const QString &kind, const QString &userName, const QString &regServerName, const QString &deviceID)
{
    CRegMessageOrigin origin;
    if (kind == QLatin1String("regserver")) {
        origin.kind = RegServer;
    } else if (kind == QLatin1String("device")) {
        origin.kind = Device;
        origin.userName = userName;
        origin.regServerName = regServerName;
        origin.deviceID = deviceID.toULongLong();
    }
    return origin;
}

bool CRegMessageOrigin::isDeviceOf(const QString &ownUserName, const QString &ownRegServerName) const
{
    return kind == Device && !userName.isEmpty() && !ownUserName.isEmpty()
        && userName.compare(ownUserName, Qt::CaseInsensitive) == 0 && regServerName == ownRegServerName;
}

QString CRegMessageOrigin::toString() const
{
    switch (kind) {
    case RegServer:
        return QStringLiteral("regserver");
    case Device:
        return QStringLiteral("device %1@%2 #%3").arg(userName, regServerName).arg(deviceID);
    case None:
        break;
    }
    return QStringLiteral("none");
}

// ---- Unwrapping and the account-level rules ----------------------------------

bool CRegServerPollerTask::extractMessageText(const QString &text, QString &wrapped)
{
    const QRegularExpressionMatch match = regMessagesArmour().match(text);
    if (!match.hasMatch())
        return false;
    QByteArray payload = QByteArray::fromHex(match.captured(3).toLatin1());
    const int zero = payload.indexOf('\0');
    if (zero >= 0)
        payload.truncate(zero);
    QString body = QString::fromUtf8(payload);
    body.remove(QStringLiteral("<?xml version=\"1.0\"?>"));
    wrapped = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document distributor=\"Kvx\" version=\"1.0\">")
        + body + QStringLiteral("</document>");
    return true;
}

QString CRegServerPollerTask::accountRefusal(int command, const CRegMessageOrigin &origin,
    const QString &declaredUserName, const QString &declaredRegServerName, const QString &ownUserName,
    const QString &ownRegServerName)
{
    if (origin.kind == CRegMessageOrigin::Device) {
        if (!declaredUserName.isEmpty() && declaredUserName.compare(origin.userName, Qt::CaseInsensitive) != 0)
            return QStringLiteral("declared user is not the sender");
        if (!declaredRegServerName.isEmpty() && declaredRegServerName != origin.regServerName)
            return QStringLiteral("declared registration server is not the sender's");
    }
    const bool ownDevice = origin.isDeviceOf(ownUserName, ownRegServerName);
    switch (command) {
    case kRegMessagesEmailChanged:
        return ownDevice ? QString() : QStringLiteral("not from a device of this account");
    case kRegMessagesServerChanged:
        // The sender's rights in each Space decide; without a device there
        // is nobody to check them for.
        return origin.kind == CRegMessageOrigin::Device ? QString() : QStringLiteral("no sending device");
    case kRegMessagesNewStorage:
    case kRegMessagesStorageRemoved:
    case kRegMessagesWipeOut:
        return ownDevice || origin.kind == CRegMessageOrigin::RegServer
            ? QString()
            : QStringLiteral("not from the registration server or a device of this account");
    case kRegMessagesKick:
    case kRegMessagesSpaceDeleted:
        // What the body claims of its sender is no proof: only an origin the
        // registration server attests is checked against the Space.
        return origin.kind == CRegMessageOrigin::None ? QStringLiteral("no attested sender") : QString();
    case kRegMessagesParcels:
        // Each entry costs a key repository request: the own devices only.
        return ownDevice ? QString() : QStringLiteral("not from a device of this account");
    default:
        return QString();
    }
}

// ---- Dispatch -----------------------------------------------------------------

bool CRegServerPollerTask::processRegServerMessage(unsigned int messageID, const QString &text, bool &gotNewInvitation)
{
    return processRegServerMessage(messageID, text, CRegMessageOrigin(), gotNewInvitation);
}

bool CRegServerPollerTask::processRegServerMessage(
    unsigned int messageID, const QString &text, const CRegMessageOrigin &origin, bool &gotNewInvitation)
{
    {
        QMutexLocker locker(&m_TestMutex);
        m_MessagesForTesting.append(qMakePair(messageID, text));
    }
    // The text is not logged: an invitation carries its Space's key.
    QString wrapped;
    if (!extractMessageText(text, wrapped)) {
        KM_CRITICAL << "failed to extract message text:" << "MessageID:" << messageID << "Length:" << text.size();
        return deleteMessageOnServer(messageID);
    }
    bool deleteIt = true;
    m_CurrentOrigin = origin;
    const bool handled = dispatchRegServerMessage(messageID, wrapped, origin, gotNewInvitation, deleteIt);
    m_CurrentOrigin = CRegMessageOrigin();
    if (!handled)
        return false;
    return deleteIt ? deleteMessageOnServer(messageID) : true;
}

bool CRegServerPollerTask::dispatchRegServerMessage(unsigned int messageID, const QString &wrapped,
    const CRegMessageOrigin &origin, bool &gotNewInvitation, bool &deleteIt)
{
    deleteIt = true;
    CXMLReader reader;
    if (!reader.loadInXMLByString(wrapped)) {
        KM_CRITICAL << "failed to parse message text:" << "MessageID:" << messageID << "Length:" << wrapped.size();
        return true;
    }
    CRegServer *server = getOwner();
    const QString commandText = reader.getStringValue(QStringLiteral("Command"));
    const QString userName = reader.getStringValue(QStringLiteral("UserName"));
    const QString regServerName = reader.getStringValue(QStringLiteral("RegServerName"));
    const QString globalSpaceID = reader.getStringValue(QStringLiteral("GlobalSpaceID"));
    bool isNumber = false;
    const int command = commandText.trimmed().toInt(&isNumber);
    const bool known = isNumber && regMessagesIsKnownCommand(command);

    const QString refusal = known ? accountRefusal(command, origin, userName, regServerName, server->getRegUserName(),
                                        server->getRegServerName())
                                  : QString();
    if (!refusal.isEmpty()) {
        if (command == kRegMessagesWipeOut)
            KM_CRITICAL << "Refused a device message. Command:" << command << "Origin:" << origin.toString()
                        << "Reason:" << refusal;
        else
            KM_WARNING << "Refused a device message. Command:" << command << "Origin:" << origin.toString()
                       << "Reason:" << refusal;
        return true;
    }

    // The sender's address-book entry; a new one only for a name the
    // registration server attests.
    quint32 senderAddressID = 0;
    CUserManager *users = CKernel::sUserManager();
    if (!userName.isEmpty() && users) {
        senderAddressID = users->getAddress(userName).getAddressID();
        if (senderAddressID == 0 && origin.kind == CRegMessageOrigin::Device && !origin.userName.isEmpty()) {
            bool changed = false;
            if (!users->updateAddressBook(origin.userName, origin.regServerName, QString(), QString(),
                    CUserAddress::VisibilityChangePolicy(0), senderAddressID, changed, false, false, QString())
                || senderAddressID == 0) {
                KM_CRITICAL << "Failed to create address:" << origin.userName << origin.regServerName;
                return false;
            }
        }
    }

    if (!known) {
        KM_CRITICAL << "Unhandled Invitation Type" << "Command:" << commandText.left(32) << "MessageID:" << messageID;
        return true;
    }

    switch (command) {
    case kRegMessagesInvite:
    case kRegMessagesInvitePassword:
        return handleInvitationMessage(messageID, wrapped, senderAddressID, gotNewInvitation);
    case kRegMessagesInviteForward: {
        const QString keyText = reader.getStringValue(QStringLiteral("SpaceKey"));
        const QByteArray encrypted = QByteArray::fromHex(keyText.toLatin1());
        if (encrypted.isEmpty()) {
            KM_CRITICAL << "SpaceKey should not be empty!!!";
            return true;
        }
        const CKeyAES secret = server->getUserSharedSecret();
        if (secret.isEmpty()) {
            KM_CRITICAL << "Decryption of Storeforward invitation not possible, no shared secret!";
            return true;
        }
        CStaticKeyCrypter crypter(secret);
        QByteArray plain;
        if (!crypter.decrypt(&CTask::isApplicationRunning, encrypted, plain)) {
            if (!isApplicationRunning())
                return false;
            KM_CRITICAL << "Decryption of Storeforward invitation failed, because password does not match!";
            return true;
        }
        const int zero = plain.indexOf('\0');
        if (zero >= 0)
            plain.truncate(zero);
        QString converted = wrapped;
        converted.replace(QStringLiteral("<SpaceKey>%1</SpaceKey>").arg(keyText),
            QStringLiteral("<SpaceKey>%1</SpaceKey>").arg(QString::fromLatin1(plain)));
        converted.replace(QStringLiteral("<Command>%1</Command>").arg(kRegMessagesInviteForward),
            QStringLiteral("<Command>%1</Command>").arg(kRegMessagesInvite));
        return handleInvitationMessage(messageID, converted, senderAddressID, gotNewInvitation);
    }
    case kRegMessagesDecline:
        return handleDeclineMessage(globalSpaceID, senderAddressID);
    case kRegMessagesKick:
        return handleKickedMessage(reader);
    case kRegMessagesSpaceDeleted:
        return handleDeleteMessage(reader);
    case kRegMessagesEmailChanged:
        return changeUserEmail(reader);
    case kRegMessagesServerChanged:
        depotDataChanged(reader);
        return true;
    case kRegMessagesNewStorage:
        newDepotFile(reader);
        return true;
    case kRegMessagesStorageRemoved:
        removeDepotFile(reader);
        return true;
    case kRegMessagesWipeOut:
        KM_LOG << "received INV_TYPE_WIPEOUT" << "Origin:" << origin.toString();
        handleWipeOut();
        return true;
    case kRegMessagesParcels:
        server->parcelsChanged(reader);
        return true;
    default:
        return true;
    }
}

// ---- Invitations and refusals ---------------------------------------------------

bool CRegServerPollerTask::handleInvitationMessage(
    unsigned int messageID, const QString &wrapped, quint32 senderAddressID, bool &gotNewInvitation)
{
    QSharedPointer<CInvitation> invitation(new CInvitation);
    if (!invitation->setInvitationDetails(wrapped)) {
        KM_WARNING << "Deleted an invitation that could not be read. MessageID:" << messageID;
        return true;
    }
    invitation->setServerMessageID(messageID);
    invitation->setWasRead(false, false);
    bool isNew = false;
    if (!getOwner()->addInvitation(invitation, isNew))
        return false;
    if (!isNew)
        return true;
    gotNewInvitation = true;
    CDBLog entry = regMessagesEntry(CDBLogType::LT_InvitationReceived, CDBLogFlags::LF_Local, 0);
    entry.setAddressID(senderAddressID);
    entry.setDetailString(0, invitation->getSpaceName());
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CRegServerPollerTask::handleDeclineMessage(const QString &globalSpaceID, quint32 senderAddressID)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    const quint32 spaceID = spaces ? spaces->getSpaceIDByGlobalID(globalSpaceID) : 0;
    if (spaceID == 0) {
        KM_WARNING << "got Decline for unknown Space" << globalSpaceID;
        return true;
    }
    CDBLog entry = regMessagesEntry(CDBLogType::LT_InvitationDeclined, CDBLogFlags::LF_Local, spaceID);
    entry.setAddressID(senderAddressID);
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CRegServerPollerTask::removeHeldInvitation(
    const QString &globalSpaceID, const QString &senderUserName, const QString &senderRegServerName)
{
    CRegServer *server = getOwner();
    QSharedPointer<CInvitation> invitation;
    if (!server->getInvitationBySpaceID(globalSpaceID.toLatin1(), invitation) || invitation.isNull())
        return true;
    const bool inviter = regMessagesSameSender(
        invitation->getInvitor(), invitation->getRegServerName(), senderUserName, senderRegServerName);
    const bool owner = !invitation->getOwnerName().isEmpty() && !senderUserName.isEmpty()
        && invitation->getOwnerName().compare(senderUserName, Qt::CaseInsensitive) == 0;
    if (!inviter && !owner) {
        KM_WARNING << "Kept an invitation a device message of another sender named. Space:" << globalSpaceID
                   << "Origin:" << m_CurrentOrigin.toString();
        return true;
    }
    return server->removeInvitation(invitation->getID(), true);
}

// ---- Kick and deletion ------------------------------------------------------------

bool CRegServerPollerTask::handleKickedMessage(CXMLReader reader)
{
    const QString deviceGlobalID = reader.getStringValue(QStringLiteral("GlobalDeviceID"));
    const QString globalSpaceID = reader.getStringValue(QStringLiteral("GlobalSpaceID"));
    const quint64 kickMs = reader.getStringValue(QStringLiteral("KickTime")).trimmed().toULongLong();
    const QDateTime kickTime = kickMs == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(qint64(kickMs), Qt::UTC);
    const QString kickUserName = reader.getStringValue(QStringLiteral("KickUserName"));
    const QString kickRegServerName = reader.getStringValue(QStringLiteral("KickRegServerName"));
    const CRegMessageOrigin origin = m_CurrentOrigin;
    const bool fromDevice = origin.kind == CRegMessageOrigin::Device;

    CSpaceManager *spaces = CKernel::sSpaceManager();
    quint32 spaceID = 0;
    const bool found = spaces && spaces->getSpaceIDByGlobalID(globalSpaceID, spaceID) && spaceID != 0;
    if (fromDevice && found) {
        // The kicking device must be one of the sender's in that Space.
        QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
        bool senderDevice = false;
        if (space) {
            CMember member;
            if (space->getMemberByGlobalDeviceID(deviceGlobalID, member)) {
                const QSharedPointer<CSpaceUser> user = space->getUser(member.m_UserID);
                senderDevice = user
                    && regMessagesSameSender(
                        user->getUserRegName(), user->getRegServerName(), origin.userName, origin.regServerName)
                    && user->getRegServerName() == origin.regServerName;
            }
        }
        if (!senderDevice) {
            KM_WARNING << "Refused a device message. Command:" << int(kRegMessagesKick)
                       << "Origin:" << origin.toString() << "Reason:" << "kicking device is not the sender's";
            return true;
        }
    }
    if (fromDevice && !removeHeldInvitation(globalSpaceID, origin.userName, origin.regServerName))
        return false;

    if (!found) {
        KM_WARNING << "Kick message, space not found:" << globalSpaceID << kickUserName << deviceGlobalID;
        return true;
    }
    CUserManager *users = CKernel::sUserManager();
    if (!users
        || !users->kickUser(deviceGlobalID, spaceID, kickUserName, kickRegServerName, QString(), kickTime, false, false))
        KM_WARNING << "Kick message failed:" << globalSpaceID << kickUserName << kickRegServerName << deviceGlobalID;
    return true;
}

bool CRegServerPollerTask::handleDeleteMessage(CXMLReader reader)
{
    const QString deviceGlobalID = reader.getStringValue(QStringLiteral("GlobalDeviceID"));
    const QString userName = reader.getStringValue(QStringLiteral("UserName"));
    const QString regServerName = reader.getStringValue(QStringLiteral("RegServerName"));
    const QString globalSpaceID = reader.getStringValue(QStringLiteral("GlobalSpaceID"));
    const CRegMessageOrigin origin = m_CurrentOrigin;
    // A device origin is the sender; otherwise the sender the body claims,
    // held to the same membership test.
    const bool fromDevice = origin.kind == CRegMessageOrigin::Device;
    const QString senderUser = fromDevice ? origin.userName : userName;
    const QString senderServer = fromDevice ? origin.regServerName : regServerName;

    if (!removeHeldInvitation(globalSpaceID, senderUser, senderServer))
        return false;
    CSpaceManager *spaces = CKernel::sSpaceManager();
    quint32 spaceID = 0;
    if (!spaces || !spaces->getSpaceIDByGlobalID(globalSpaceID, spaceID) || spaceID == 0) {
        KM_WARNING << "Delete message, space not found:" << globalSpaceID << userName << deviceGlobalID;
        return true;
    }
    QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite);
    if (space.isNull()) {
        KM_CRITICAL << "Kick, but space does not exist?:" << spaceID << userName << deviceGlobalID;
        return true;
    }
    bool phaseChanged = false;
    {
        CSpaceUnlocker unlocker(space, space.data());
        if (deviceGlobalID == space->getLocalDeviceGlobalID())
            return true;
        // Done already, or this device's own deletion is under way (the
        // members' messages are its own echo): the phase only moves on.
        if (CSpace::isServerDeletionDoneOrUnderWayPhase(space->getPhase()))
            return true;
        if (!regMessagesMayDeleteSpace(space.data(), deviceGlobalID, senderUser, senderServer)) {
            KM_WARNING << "Refused a device message. Command:" << int(kRegMessagesSpaceDeleted)
                       << "Origin:" << origin.toString() << "Space:" << spaceID
                       << "Reason:" << "sender may not delete the Space";
            return true;
        }
        CMember member;
        space->getMemberByGlobalDeviceID(deviceGlobalID, member);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBLog entry = regMessagesEntry(CDBLogType::LT_SpaceDeletedOnServer, CDBLogFlags::LF_Synchronized, spaceID);
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        if (!entry.insert() || !space->setPhaseAndOptions(CSpace::P_SERVER_GONE, {}, phaseChanged)
            || !transaction.commit())
            return false;
    }
    emit doSpaceDeletedOnServer(spaceID);
    if (phaseChanged) {
        space->toggleTasks(false, false);
        spaces->schedulePhaseTaskAsap();
    }
    return true;
}

// ---- The account --------------------------------------------------------------------

bool CRegServerPollerTask::changeUserEmail(CXMLReader reader)
{
    CRegServer *server = getOwner();
    const QString userName = reader.getStringValue(QStringLiteral("UserName"));
    const QString newEmail = reader.getStringValue(QStringLiteral("NewEmail"));
    if (userName.compare(server->getRegUserName(), Qt::CaseInsensitive) != 0)
        return true;
    CUserManager *users = CKernel::sUserManager();
    if (!users)
        return false;
    const quint32 self = users->getSelf().getAddressID();
    CDBLog entry = regMessagesEntry(CDBLogType::LT_UserRegEmailChanged, CDBLogFlags::LF_Local, 0);
    entry.setAddressID(self);
    entry.setDetailString(0, server->getRegEmail());
    entry.setDetailString(1, newEmail);
    entry.addMeta(CDBLogMetaType::LMT_AddressID, self);
    {
        CTransactionGuard guard(static_cast<CLoginData *>(server));
        if (!guard.begin())
            return false;
        server->setRegEmail(newEmail);
        if (!server->saveRegistrationData(false) || !users->updateSelf(userName, newEmail, QString())
            || !entry.insert() || !guard.commit())
            return false;
    }
    emit doRegEmailChanged(newEmail);
    return true;
}

// ---- Storage records ------------------------------------------------------------------

void CRegServerPollerTask::depotDataChanged(CXMLReader reader)
{
    const QByteArray serverGlobalID = reader.getStringValue(QStringLiteral("GlobalServerID")).toLatin1();
    const QString serverURL = reader.getStringValue(QStringLiteral("ServerURL"));
    const QString idsText = reader.getStringValue(QStringLiteral("GlobalSpaceIds"));
    CTransferUrl url;
    url.setEncodedUrl(serverURL.toUtf8());
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces)
        return;
    const SUserAndRegServer sender {m_CurrentOrigin.userName, m_CurrentOrigin.regServerName};
    if (sender.m_UserName.isEmpty()) {
        // Never without a sender: the calls would take it for this agent's own change.
        KM_WARNING << "Refused a device message. Command:" << int(kRegMessagesServerChanged)
                   << "Origin:" << m_CurrentOrigin.toString() << "Reason:" << "no sender";
        return;
    }
    // What the log entries name, read under the record's lock and released
    // at once: the changes below lock the records and Spaces in their order.
    bool recordKnown = false;
    QString recordName;
    QString recordOwner;
    if (const CServerUnlockingPointer record = spaces->getServerByGlobalID(serverGlobalID)) {
        recordKnown = true;
        recordName = record->getServerName();
        recordOwner = record->getOwnerDisplayName();
    }
    QList<QByteArray> listed;
    for (const QString &id : idsText.split(QLatin1Char(','), Qt::SkipEmptyParts))
        listed.append(id.trimmed().toLatin1());

    // The listed active Spaces with a local member, and their URLs now.
    struct Prepared {
        QSharedPointer<CSpace> space;
        CMember local;
        QString before;
    };
    QList<Prepared> prepared;
    for (const QByteArray &id : listed) {
        Prepared item;
        item.space = spaces->getSpaceByGlobalID(QString::fromLatin1(id));
        if (!item.space || !item.space->getLocalMember(item.local))
            continue;
        item.before = item.space->getSpaceURL().toLogicalProtocolString(CTransferUrl::UrlComponents(255));
        prepared.append(item);
    }

    if (!spaces->setServerAccessInSpaces(serverGlobalID, url, false, false, sender)
        || !spaces->setServerAccessInSpaces(listed, url, sender)
        || !spaces->setServerAccessInServers(QString::fromLatin1(serverGlobalID), url, sender))
        return;
    spaces->writeBackupFile();

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return;
    const QString logicalUrl = url.toLogicalProtocolString(CTransferUrl::UrlComponents(255));
    for (const Prepared &item : prepared) {
        // Only the Spaces the sender was entitled to rewrite.
        if (item.space->getSpaceURL().toLogicalProtocolString(CTransferUrl::UrlComponents(255)) == item.before)
            continue;
        CDBLog entry
            = regMessagesEntry(CDBLogType::LT_ServerAccessReceived, CDBLogFlags::LF_Local, item.space->getSpaceID());
        entry.setUserID(item.local.m_UserID);
        entry.setDeviceID(item.local.m_DeviceID);
        entry.setAddressID(item.local.m_AddressID);
        if (recordKnown) {
            entry.setDetailString(0, recordName);
            entry.setDetailString(1, recordOwner);
        }
        entry.setDetailString(3, logicalUrl);
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    }
    transaction.commit();
}

void CRegServerPollerTask::newDepotFile(CXMLReader reader)
{
    const QByteArray depot = QByteArray::fromBase64(reader.getStringValue(QStringLiteral("File")).toLatin1());
    if (depot.isEmpty()) {
        kmPrintAssert("!depot.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    QFlags<CServer::FlagsEnum> flags = CServer::IsRegServerDepot;
    if (reader.getBoolValue(QStringLiteral("IsCloud")))
        flags |= CServer::IsMyCloudServer;
    if (reader.getBoolValue(QStringLiteral("IsDefault")))
        flags |= CServer::IsDefaultDepot;
    if (reader.getBoolValue(QStringLiteral("IsAccount")))
        flags |= CServer::IsAccountDepot;
    if (reader.getBoolValue(QStringLiteral("IsGroup")))
        flags |= CServer::IsGroupDepot;
    CSpaceManager *spaces = CKernel::sSpaceManager();
    QString name;
    if (!spaces || !spaces->creatDepotFromRegServer(depot, flags, name, false))
        return;
    CDBLog entry = regMessagesEntry(CDBLogType::LT_ServerAccessReceived, CDBLogFlags::LF_Local, 0);
    {
        // Read under the record's lock, released before the entry is written.
        const CServerUnlockingPointer record = spaces->getServerByName(name);
        if (!record)
            return;
        entry.setDetailString(0, record->getServerName());
        entry.setDetailString(1, record->getOwnerDisplayName());
        entry.setDetailString(
            3, record->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(255)));
    }
    CUserManager *users = CKernel::sUserManager();
    entry.setAddressID(
        users ? users->getAddress(reader.getStringValue(QStringLiteral("UserName"))).getAddressID() : 0);
    if (!entry.insert())
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    emit doDepotChanged();
}

void CRegServerPollerTask::removeDepotFile(CXMLReader reader)
{
    const QString depotID = reader.getStringValue(QStringLiteral("DepotID"));
    const QString hostUrl = reader.getStringValue(QStringLiteral("HostUrl"));
    if (depotID.isEmpty() || hostUrl.isEmpty()) {
        kmPrintAssert("!depotid.isEmpty() && !hostUrl.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    CSpaceManager *spaces = CKernel::sSpaceManager();
    const quint32 serverID = spaces ? spaces->getServerIDByRepositoryID(depotID.toUInt(), hostUrl) : 0;
    if (serverID == 0)
        return;
    CUserManager *users = CKernel::sUserManager();
    const quint32 addressID
        = users ? users->getAddress(reader.getStringValue(QStringLiteral("UserName"))).getAddressID() : 0;
    if (spaces->deleteServer(serverID, addressID))
        emit doDepotChanged();
}
