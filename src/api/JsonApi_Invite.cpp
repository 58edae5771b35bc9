// Inviting members and finding users: inviteMember checks every entry of
// the call before anything is looked up or queued, resolves the known
// invitees from the address book and the others through user searches
// (CFindOrSearchUser), asks the registration server in the registration's
// line who owns the addresses of invitees known only by e-mail, and queues
// one invitation per invitee for the registration client's invitation
// sender; findUser answers a search. Main thread.
//
// A search waits for the invitee lookup task at most
// signalWaitDeadlineMs(SW_UserSearch); its search object belongs to the
// wait, so it never outlives the request or the deadline.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QPointer>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegServer.h"
#include "api/FindOrSearchUser.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Logging.h"
#include "misc/Cont.h"

namespace {

// Space IDs are signed 32-bit numbers in the database.
constexpr unsigned int kInviteMaxSpaceID = 2147483647u;

QString inviteTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

unsigned int inviteEntryUInt(const QVariantMap &entry, const QString &key)
{
    return CJsonApi::typedParameter<unsigned int>(QUrlQuery(), QVariant(entry), key).valueOr(0);
}

// Blanks alone name nobody: such a search could never be answered.
QString inviteEntryName(const QVariantMap &entry)
{
    return entry.value(QStringLiteral("name")).toString().trimmed();
}

bool inviteEntrySendEmail(const QVariantMap &entry)
{
    const QString key = QStringLiteral("sendEmail");
    return entry.contains(key) ? entry.value(key).toBool() : true;
}

// Whether the entry names the logged-in user: its rights are replaced by
// the user's own when the invitation is queued.
bool inviteEntryNamesSelf(const QVariantMap &entry, unsigned int addressId, const QString &selfName)
{
    if (selfName.isEmpty())
        return false;
    if (addressId != 0) {
        CUserManager *users = CKernel::sUserManager();
        return users && users->getAddress(addressId).getUserRegName() == selfName;
    }
    return inviteEntryName(entry) == selfName;
}

// One search under the request's bounded wait: error 60 at the deadline.
Cont<CJsonApi::UserLookupResult> inviteSearchUser(CJsonApi *api, const QString &text)
{
    const QPointer<CJsonApi> self(api);
    const std::function<Cont<CJsonApi::UserLookupResult>(QObject *)> makeWait
        = [text](QObject *holder) { return CFindOrSearchUser::search(text, holder); };
    const std::function<Cont<CJsonApi::UserLookupResult>()> atDeadline = [self, text] {
        KM_WARNING << "Answered a user search before the lookup reported. Text:" << text
                   << "Reason: \"deadline\"";
        if (CLifeGuard::isGone(self.data()))
            return Cont<CJsonApi::UserLookupResult>(
                nullptr, [](Cont<CJsonApi::UserLookupResult>::Callback) {});
        return self->jsonErrorCont<CJsonApi::UserLookupResult>(CApiResponse::AE_TemporarilyUnavailable, QString());
    };
    return waitWithDeadline<CJsonApi::UserLookupResult>(
        api->response(), CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_UserSearch), makeWait, atDeadline);
}

} // namespace

Cont<QVariant> CJsonApi::inviteMember()
{
    // 1.
    QVariantList entries;
    if (m_JsonParameters.type() == QVariant::List) {
        entries = m_JsonParameters.toList();
    } else {
        QVariantMap entry;
        entry.insert(QStringLiteral("spaceId"), getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0));
        entry.insert(
            QStringLiteral("addressId"), getParameter<unsigned int>(QStringLiteral("addressId")).valueOr(0));
        for (const char *key : {"name", "text", "password"})
            entry.insert(QString::fromLatin1(key), getStringParameter(QString::fromLatin1(key)).valueOr(QString()));
        const COptional<QString> level = getStringParameter(QStringLiteral("permissionLevel"));
        if (level.isSet())
            entry.insert(QStringLiteral("permissionLevel"), level.get());
        entry.insert(QStringLiteral("sendEmail"), getBoolParameter(QStringLiteral("sendEmail")).valueOr(true));
        entries << entry;
    }

    // 2.
    CRegServer *regServer = sRegServer();
    const QString selfName = regServer ? regServer->getRegUserName() : QString();
    QList<QVariantMap> known;
    QList<QVariantMap> others;
    unsigned int spaceId = 0;
    QString text;
    QString password;
    for (const QVariant &element : qAsConst(entries)) {
        if (element.type() != QVariant::Map)
            return jsonErrorCont<QVariant>(AE_InvalidParameter, inviteTr("Invalid JSON. Expected JSON Object"));
        const QVariantMap entry = element.toMap();
        spaceId = inviteEntryUInt(entry, QStringLiteral("spaceId"));
        text = entry.value(QStringLiteral("text")).toString();
        password = entry.value(QStringLiteral("password")).toString();
        if (spaceId == 0)
            return jsonErrorCont<QVariant>(
                AE_InvalidParameter, inviteTr("Missing Parameter: '%1'").arg(QStringLiteral("spaceId")));
        if (spaceId > kInviteMaxSpaceID)
            return jsonErrorCont<QVariant>(AE_InvalidParameter,
                inviteTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("spaceId"), QString::number(spaceId)));
        const CSpaceActionValidator validator(spaceId);
        if (!validator.thisSpaceInviteMembersAllowed())
            return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
        const unsigned int addressId = inviteEntryUInt(entry, QStringLiteral("addressId"));
        if (addressId == 0 && inviteEntryName(entry).isEmpty())
            return jsonErrorCont<QVariant>(AE_InvalidParameter, inviteTr("Invalid JSON. Expected addressId or name"));
        // No invitation grants more than the inviter holds: checked for the
        // whole call before anyone is looked up or invited.
        CRightMap::ERightFlags rights;
        if (!getRights(entry, rights))
            return jsonErrorCont<QVariant>(AE_InvalidParameter, QString());
        if (!inviteEntryNamesSelf(entry, addressId, selfName) && !validator.rightMemberInviteWithRights(rights))
            return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());
        if (addressId != 0)
            known << entry;
        else
            others << entry;
    }

    // 3. to 5.
    return inviteMembersStep(spaceId, known, others, text, password);
}

Cont<CInviteMember> CJsonApi::findKnownUser(QVariantMap invitee)
{
    // 1. and 2.
    const unsigned int addressId = inviteEntryUInt(invitee, QStringLiteral("addressId"));
    CRightMap::ERightFlags rights;
    if (!getRights(invitee, rights))
        return jsonErrorCont<CInviteMember>(AE_InvalidParameter, QString());

    // 3.
    CUserManager *users = sUserManager();
    const CUserAddress address = users ? users->getAddress(addressId) : CUserAddress();
    CInviteMember member = CInviteMember::fromUserAddress(address, rights);
    if (member.memberUserName.isEmpty() && member.memberEMail.isEmpty())
        return jsonErrorCont<CInviteMember>(AE_UnknownAddressId,
            inviteTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("addressId"), QString::number(addressId)));

    // 4. and 5.
    member.memberSendEmail = inviteEntrySendEmail(invitee);
    return pure(member);
}

Cont<CInviteMember> CJsonApi::findUnknownUser(QVariantMap invitee)
{
    // 1. and 2.
    const QString name = inviteEntryName(invitee);
    CRightMap::ERightFlags rights;
    if (!getRights(invitee, rights))
        return jsonErrorCont<CInviteMember>(AE_InvalidParameter, QString());

    // 3.
    return (inviteSearchUser(this, name) >>= [this, name, rights](UserLookupResult lookup) {
        return findUnknownUserLookedUpStep(name, rights, lookup);
    }) >>= [this, invitee](CInviteMember member) { return findUnknownUserSendEmailStep(invitee, member); };
}

bool CJsonApi::inviteOneMember(
    unsigned int spaceId, CInviteMember invitee, CInviteeEmailLookup emailLookup, QString text, QString password)
{
    CRegServer *regServer = sRegServer();
    if (!regServer)
        return false;
    const QString selfName = regServer->getRegUserName();
    const bool self = !selfName.isEmpty() && invitee.memberUserName == selfName;

    // The entries were checked before the invitees were looked up, which
    // may have waited for a server: the inviter's rights count as they are
    // now.
    const CSpaceActionValidator validator(spaceId);
    if (!validator.thisSpaceInviteMembersAllowed()
        || (!self && !validator.rightMemberInviteWithRights(invitee.memberRights))) {
        KM_WARNING << "Refused an invitation: the inviter may no longer invite. Space:" << spaceId
                   << "Rights:" << quint32(invitee.memberRights);
        return false;
    }

    // 1.
    QSharedPointer<CInvitationMessage> message(new CInvitationMessage(spaceId, 0));
    message->invUserEMail = invitee.memberEMail;
    message->invUserName = invitee.memberUserName;
    message->invRegServerName = invitee.memberRegServerName;
    message->invUserRights = invitee.memberRights;
    message->invMessage = text;
    message->invPassword = password;
    message->invOwnInvitation = false;
    message->invRegisteredDevices = true;
    message->invFutureDevices = false;
    message->invHideLocalSpaceName = true;
    message->invSendEmail = invitee.memberSendEmail;
    message->invEmailLookup = emailLookup;

    // 2.
    if (self) {
        CSpaceManager *manager = sSpaceManager();
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, spaceId, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (!space) {
            // Gone since the entry checks: its rights can no longer be read,
            // and an invitation into it could not be prepared anyway.
            KM_WARNING << "Failed to invite self. Space:" << spaceId << "Reason: \"Space not found\"";
            return false;
        }
        const CRightMap::ERightFlags own(int(quint32(space->getLocalUserRights(true))));
        if (own != invitee.memberRights) {
            KM_WARNING << "tried to invite self with different rights." << selfName << "Own rights:"
                       << quint32(own) << "Requested rights:" << quint32(invitee.memberRights);
            message->invUserRights = own;
        }
    }

    // 3. and 4.
    return regServer->addInvitationJob(message, true);
}

Cont<QVariant> CJsonApi::findUser()
{
    // 1.
    const QString query = getStringParameter(QStringLiteral("query")).valueOr(QString()).trimmed();
    if (query.isEmpty())
        return pure(QVariant(
            jsonError(AE_MissingParameter, inviteTr("Missing Parameter: '%1'").arg(QStringLiteral("query")))));

    // 2.
    return inviteSearchUser(this, query) >>= [this](UserLookupResult lookup) { return findUserStep(lookup); };
}
