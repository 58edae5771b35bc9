// The JSON functions on the members of a Space and their rights: the member
// lists, one member, removing a member, changing a member's permission level
// and the list of permission levels. Beside them the helpers that other
// member and invitation functions share: getRights, getSpaceUsers and
// missingRightsError. Every rights decision is the action validator's; these
// functions check the request, make one engine call and shape the answer.
// Main thread.

#include "api/JsonApi.h"

#include <algorithm>

#include <QCoreApplication>
#include <QPointer>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VariantConverter.h"
#include "core/HostWork.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/RightMap.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/WorkThread.h"
#include "platform/qhttp/QHttpResponse.h"

// The kick's plan passes from the turn's answer to the removal's step.
Q_DECLARE_METATYPE(CRegServer::KickPlan)

namespace {

// Space IDs are signed 32-bit numbers in the database: anything larger is
// no Space ID at all, and an invitation ID is no member list.
constexpr unsigned int kMembersMaxSpaceID = 2147483647u;

QString membersTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

QString membersInvalidParameter(const QString &key, const QString &value)
{
    return membersTr("Invalid Parameter: '%1' = %2").arg(key, value);
}

// A strict superset comes first; Master-User, which no containment test
// treats as a mask, comes before everything.
bool membersLevelBefore(CRightMap::ERightFlags a, CRightMap::ERightFlags b)
{
    if (CRightMap::isMasterUser(a) || CRightMap::isMasterUser(b))
        return CRightMap::isMasterUser(a) && !CRightMap::isMasterUser(b);
    return a != b && CRightMap::isSubOrEqualMask(a, b);
}

} // namespace

// ---- Shared helpers ------------------------------------------------------------

bool CJsonApi::getRights(const QVariantMap &entry, CRightMap::ERightFlags &rights)
{
    const QString key = QStringLiteral("permissionLevel");
    if (entry.contains(key)) {
        const COptional<CRightMap::ERightFlags> flags
            = CRightMap::permissionLevelToRightFlags(entry.value(key).toString());
        if (!flags.isSet())
            return false;
        rights = flags.get();
        return true;
    }
    CSettings *settings = CKernel::sSettings();
    const qint64 configured = settings ? settings->getSettingAsInt(CSetting::DEFAULT_INVITATION_RIGHTS) : 0;
    rights = CRightMap::ERightFlags(int(configured));
    return true;
}

QVariant CJsonApi::missingRightsError()
{
    return jsonError(AE_InsufficientRights, QString());
}

Cont<QList<QSharedPointer<CSpaceUser>>> CJsonApi::getSpaceUsers(unsigned int spaceId)
{
    using Users = QList<QSharedPointer<CSpaceUser>>;
    // The lookup runs in the body under the Space's read lock; the lock goes
    // before delivery, because the bound steps run queries and the database
    // lock comes before a Space's.
    return Cont<Users>(this, [this, spaceId](Cont<Users>::Callback deliver) {
        if (spaceId > kMembersMaxSpaceID) {
            jsonErrorCont<Users>(AE_InvalidParameter, QString()).runCont1(deliver);
            return;
        }
        CSpaceManager *manager = sSpaceManager();
        CSpaceUnlockingPointer space(
            manager ? KM_GET_SPACE(manager, spaceId, CSpace::LK_Read) : QSharedPointer<CSpace>());
        if (!space) {
            KM_CRITICAL << "Failed to get space with SpaceID" << spaceId;
            jsonErrorCont<Users>(AE_UnknownSpace,
                membersInvalidParameter(QStringLiteral("spaceId"), QString::number(spaceId)))
                .runCont1(deliver);
            return;
        }
        const CSpaceActionValidator validator(space.get());
        CUserManager *addresses = sUserManager();
        Users visible;
        const QMap<quint32, QSharedPointer<CSpaceUser>> members = space->getUsers();
        for (const QSharedPointer<CSpaceUser> &member : members) {
            if (!member || member->getStatus() == CSpaceUser::U_NOT_IN_SPACE)
                continue;
            const CUserAddress address
                = addresses ? addresses->getAddress(member->getAddressID()) : CUserAddress();
            if (address.getFlags().testFlag(CUserAddress::A_Invisible))
                continue;
            if (validator.rightMemberVisible(member->getUserID()))
                visible << member;
        }
        space.unlock();
        deliver(visible);
    });
}

// ---- The functions -------------------------------------------------------------

namespace {

// The Space of a member function, locked as the function needs it; null
// with `error` set when the ID is out of range or names no Space.
CSpaceUnlockingPointer membersLockedSpace(CJsonApi *api, unsigned int spaceId, CSpace::LockType lockType,
    const char *function, QVariant *error)
{
    if (spaceId > kMembersMaxSpaceID) {
        *error = api->jsonError(CApiResponse::AE_InvalidParameter, QString());
        return CSpaceUnlockingPointer();
    }
    CSpaceManager *manager = CKernel::sSpaceManager();
    CSpaceUnlockingPointer space(
        manager ? KM_GET_SPACE(manager, spaceId, lockType) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Failed to get space with SpaceID" << spaceId << "Function:" << function;
        *error = api->jsonError(CApiResponse::AE_UnknownSpace,
            membersInvalidParameter(QStringLiteral("spaceId"), QString::number(spaceId)));
    }
    return space;
}

QVariant membersUnknownAddress(CJsonApi *api, unsigned int addressId)
{
    return api->jsonError(CApiResponse::AE_UnknownAddressId,
        membersInvalidParameter(QStringLiteral("addressId"), QString::number(addressId)));
}

// The member of a member function by address ID, with its Space locked as
// the function needs it and kept in `space` until the answer is built; null
// with `error` set when the Space or the member is unknown.
QSharedPointer<CSpaceUser> membersLockedMember(CJsonApi *api, unsigned int spaceId, unsigned int addressId,
    CSpace::LockType lockType, const char *function, CSpaceUnlockingPointer *space, QVariant *error)
{
    *space = membersLockedSpace(api, spaceId, lockType, function, error);
    if (!*space)
        return QSharedPointer<CSpaceUser>();
    const QSharedPointer<CSpaceUser> member = (*space)->getUserByAddressID(addressId);
    if (!member)
        *error = membersUnknownAddress(api, addressId);
    return member;
}

// Removes the kicked member here (CRegServer::applyKick), which may wait
// for a host: in the line of the Space's host. The kick's messages are sent
// already, so the removal runs whoever waits for it (neither dropped nor
// bounded in its line). Delivered while `guard` lives; with the client gone
// (or none) the outcome is only logged.
Cont<bool> membersApplyKick(QObject *guard, const CRegServer::KickPlan &plan)
{
    const QPointer<QObject> alive(guard);
    const Cont<bool> removal = runOnHostLine<bool>(kmHostKeyOfSpace(plan.spaceID), nullptr,
        [plan] { return CRegServer::applyKick(plan); }, [](const bool &) {});
    // Guarded as a request's answer: held while the rest of the chain runs.
    return Cont<bool>(guard, [removal, alive, plan](Cont<bool>::Callback callback) {
        removal.runCont1([alive, plan, callback](bool kicked) {
            if (CLifeGuard::isGone(alive.data())) {
                KM_WARNING << "Dropped the reply to a member removal whose client left. Space:" << plan.spaceID
                           << "User:" << plan.userName << "Removed:" << kicked;
                return;
            }
            callback(kicked);
        });
    });
}

} // namespace

Cont<QVariant> CJsonApi::getSpaceMembers()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    return getSpaceUsers(spaceId) >>= [this, spaceId](QList<QSharedPointer<CSpaceUser>> members) {
        return getSpaceMembersStep(spaceId, members);
    };
}

Cont<QVariant> CJsonApi::getSpaceMemberIds()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    return getSpaceUsers(spaceId) >>= [this](QList<QSharedPointer<CSpaceUser>> members) {
        return getSpaceMemberIdsStep(members);
    };
}

QVariant CJsonApi::getMember()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const unsigned int addressId = getParameter<unsigned int>(QStringLiteral("addressId")).valueOr(0);
    CSpaceUnlockingPointer space;
    QVariant error;
    const QSharedPointer<CSpaceUser> member
        = membersLockedMember(this, spaceId, addressId, CSpace::LK_Write, "getMember", &space, &error);
    if (!member)
        return error;
    // A member the list hides from the local user is not answered either:
    // otherwise trying address IDs would reveal every member.
    if (!CSpaceActionValidator(space.get()).rightMemberVisible(member->getUserID()))
        return membersUnknownAddress(this, addressId);
    return CVariantConverter::memberToVariant(space.get(), member);
}

Cont<QVariant> CJsonApi::kickMember()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const unsigned int addressId = getParameter<unsigned int>(QStringLiteral("addressId")).valueOr(0);
    CSpaceUnlockingPointer space;
    QVariant error;
    const QSharedPointer<CSpaceUser> member
        = membersLockedMember(this, spaceId, addressId, CSpace::LK_DatabaseWrite, "kickMember", &space, &error);
    if (!member)
        return pure(error);
    const quint32 userID = member->getUserID();
    if (!CSpaceActionValidator(space.get()).rightMemberRemove(userID))
        return pure(missingRightsError());
    // The kick asks the registration server: no lock is held over that round
    // trip. The kick reads the member again and applies itself under the
    // locks, checking once more that the local user may remove members.
    space.unlock();
    CRegServer *regServer = sRegServer();
    CSpaceUser::UStatus status = CSpaceUser::U_ACTIVE;
    QString errorText;
    CRegServer::KickPlan plan;
    if (!regServer || !regServer->prepareKick(spaceId, userID, status, errorText, false, plan))
        return pure(boolToVariant(false));
    // The messages (the device lookup, a missing key, one message per
    // device) go out on the exchange thread in their turn; the member is
    // removed once they are sent, whether the client still waits or not.
    // The removal may wait for a host: it runs on the host work thread,
    // after the turn, which it does not hold.
    const QPointer<CJsonApi> self(this);
    return withRegistrationTurn([plan]() mutable {
        CRegServer::sendKickMessages(plan);
        return RegistrationAnswer([plan](CJsonApi *api) -> QVariant {
            if (!api) {
                // Nobody waits: removed all the same, the outcome logged.
                membersApplyKick(nullptr, plan).runCont1([](bool) {});
                return QVariant();
            }
            // Sent: the next step, right after this one, removes the member.
            return QVariant::fromValue(plan);
        });
    }) >>= [self](QVariant sent) -> Cont<QVariant> {
        if (!sent.canConvert<CRegServer::KickPlan>())
            return pure(sent);
        return membersApplyKick(self.data(), sent.value<CRegServer::KickPlan>()) >>= [](bool kicked) {
            return pure(boolToVariant(kicked));
        };
    };
}

QVariant CJsonApi::setMemberPermissionLevel()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const unsigned int addressId = getParameter<unsigned int>(QStringLiteral("addressId")).valueOr(0);
    const QString level = getStringParameter(QStringLiteral("permissionLevel")).valueOr(QString());
    const COptional<CRightMap::ERightFlags> rights = CRightMap::permissionLevelToRightFlags(level);
    CSpaceUnlockingPointer space;
    QVariant error;
    const QSharedPointer<CSpaceUser> member = membersLockedMember(
        this, spaceId, addressId, CSpace::LK_DatabaseWrite, "setMemberPermissionLevel", &space, &error);
    if (!member)
        return error;
    if (!rights.isSet())
        return jsonError(AE_InvalidParameter, membersInvalidParameter(QStringLiteral("permissionLevel"), level));
    const quint32 userID = member->getUserID();
    if (!CSpaceActionValidator(space.get()).rightMemberChangeRights(userID, rights))
        return missingRightsError();
    CUserManager *users = sUserManager();
    return boolToVariant(users && users->setUserRights(spaceId, userID, rights.get()));
}

QVariant CJsonApi::getSpacePermissionLevels()
{
    CRightMap *map = CRightMap::instance();
    if (!map)
        return QVariantList();
    QList<CRightMap::ERightFlags> levels = map->getDefaultRightFlags();
    std::stable_sort(levels.begin(), levels.end(), membersLevelBefore);
    return mapToVariant<CRightMap::ERightFlags>(
        [this, map](const CRightMap::ERightFlags &flags) {
            QVariantMap level;
            level.insert(QStringLiteral("id"), CRightMap::rightFlagsToPermissionLevel(flags));
            level.insert(QStringLiteral("name"), map->getRightNameByFlags(flags));
            level.insert(QStringLiteral("rights"), rightFlagsToVariant(flags));
            return QVariant(level);
        },
        levels);
}
