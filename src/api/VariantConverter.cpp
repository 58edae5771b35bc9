/*
 * Turns Spaces, members and snapshots into maps for the JSON API, and their enum states into fixed
 * strings or numbers. spaceToVariant() and getSpaceOverlay() both get a status code from
 * getStatusMessage() and pass it through spaceStatusToString(), so the status text and the overlay
 * follow the same rules. The test for archived phases is shared in the same way by the status text
 * and INACTIVE_SPACE(). Null Spaces are accepted throughout and lead to an empty map, a zero or a
 * plain false, or to a status judged by its code alone.
 */
#include "api/VariantConverter.h"

#include "RegServerCom/RegServer.h"
#include "core/GuiVersionStatusCache.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/TrashStatusCache.h"
#include "db/RightMap.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

// Rights an inbox user is shown with (Read/Write) and the owner's
// (Administrator).
constexpr quint32 kVariantConverterInboxRights = 1345;
// 2047 sets the eleven lowest bits, 0 to 10.
constexpr quint32 kVariantConverterOwnerRights = 2047;
// Status codes above this one are unknown.
constexpr int kVariantConverterLastStatusCode = 16;

} // namespace

bool variantConverterIsArchivedPhase(CSpace::Phase phase)
{
    return phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS;
}

// The order of the tests decides: the phase comes first, then the transfer state, then the code.
// An archived Space with transfers off is thus "archived" and not "inactive", whatever its code.
// For a null Space only the code counts.
QString CVariantConverter::spaceStatusToString(QSharedPointer<CSpace> space, CSpace::StatusCode code)
{
    if (space && variantConverterIsArchivedPhase(space->getPhase()))
        return QStringLiteral("archived");
    if (space && !space->getTransferEnabled(true))
        return QStringLiteral("inactive");
    // Checked before the switch, so that its default sees only codes from 0 to 16. A code of 17 or
    // -1 is logged and becomes "unknown", while a code in range without a case of its own becomes
    // "error".
    if (int(code) > kVariantConverterLastStatusCode || int(code) < 0) {
        KM_CRITICAL << "Unknown status code" << int(code);
        return QStringLiteral("unknown");
    }
    switch (code) {
    case CSpace::SC_OK:
    case CSpace::SC_ReadOnly:
    case CSpace::SC_SyncOff:
    case CSpace::SC_Offline:
        return QStringLiteral("active");
    case CSpace::SC_Deleted:
    case CSpace::SC_DeletedOnServer:
        return QStringLiteral("deleted");
    case CSpace::SC_Archived:
        return QStringLiteral("archived");
    case CSpace::SC_Joining:
    case CSpace::SC_Recovering:
    case CSpace::SC_Restoring:
        return QStringLiteral("activating");
    default:
        return QStringLiteral("error");
    }
}

// A null Space gives a variant that holds an empty map, not an invalid variant.
QVariant CVariantConverter::spaceToVariant(QSharedPointer<CSpace> space, bool local)
{
    using namespace SpaceViewKeys;
    if (!space)
        return QVariantMap();
    const quint32 spaceID = space->getSpaceID();
    const CSpaceActionValidator validator(space);
    // getStatusMessage() reports the icon and the code through these two, beside the text it
    // returns, so it has to run before they are put into the map.
    CSpace::Icon icon = CSpace::I_OK;
    CSpace::StatusCode code = CSpace::SC_OK;
    const QString statusMessage = space->getStatusMessage(icon, code);

    QVariantMap map;
    map.insert(Name, space->getSpaceName());
    map.insert(Id, spaceID);
    // A root file ID of 0 means there is none to report, and the key is left out.
    if (space->getLocalSpaceRootFileID() != 0)
        map.insert(FileId, space->getLocalSpaceRootFileID());
    // The creator's name appears only if the validator lets the local user see that member;
    // otherwise a translated placeholder takes its place.
    map.insert(Creator, validator.rightMemberVisible(space->getSpaceCreator())
            ? space->getCreatorUserName(true)
            : tr("Anonymous"));
    map.insert(Icon, CSpace::iconToString(icon));
    map.insert(Status, spaceStatusToString(space, code));
    map.insert(StatusMessage, statusMessage);
    CTrashStatusCache *trash = CTrashStatusCache::instance();
    // Without the cache the Space is reported as having trash, since only a definite TS_Empty
    // gives false. The comment flag below goes the other way and is false without its cache.
    map.insert(HasTrashedFiles, !trash || trash->getTrashStatus(spaceID, true) != CTrashStatusCache::TS_Empty);
    map.insert(Time, space->getRecentActivityTime());
    map.insert(PermissionLevel, CRightMap::rightFlagsToPermissionLevel(space->getLocalUserRights(true)));
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    map.insert(HasComments, status && status->hasSpaceComments(spaceID));
    map.insert(NewComments, space->getNewCommentsCount());
    if (local) {
        map.insert(SpaceRoot, space->getSpaceRoot().absolutePathAndName(false, false));
        map.insert(IsOfflineAvailable, space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
    }
    map.insert(WebAccessAllowed, checkSpaceAccess(space->getWebAccess()));
    const bool kmpv3 = space->isKMPv3Compatible();
    map.insert(SupportsSnapshots, kmpv3 && space->isServer37orLater());
    map.insert(CurrentSnapshotId, space->getPointInTimeSnapshotID());
    map.insert(SupportsReadConfirmations, kmpv3 && space->isServer372orLater());
    map.insert(ReadConfirmationMode, int(space->getReadConfirmationMode()));
    map.insert(DataRetentionEnabled, space->isDataRetentionEnabled());
    map.insert(DataRetentionDeleteGuard, space->isDataRetentionDeleteGuardEnabled());
    map.insert(VirtualSpace, space->isVirtualSpace());
    map.insert(DepotId, QString::fromLatin1(space->getGlobalServerID()));
    return map;
}

// Shows effective rights, which can differ from the stored ones. Being an inbox user is tested
// first and wins even for the owner, who would then get 1345. An owner whose stored rights are not
// those of a master user is raised to 2047; other members keep their own.
QVariantMap CVariantConverter::memberToVariant(
    QSharedPointer<CSpace> space, const QSharedPointer<CSpaceUser> &member)
{
    using namespace SpaceViewKeys;
    QVariantMap map;
    if (!space || !member)
        return map;
    quint32 rights = member->getUserRights();
    if (member->isInboxUser())
        rights = kVariantConverterInboxRights;
    else if (!CRightMap::isMasterUser(CRightMap::ERightFlags(int(rights)))
        && member->getUserID() == space->getSpaceOwner())
        rights = kVariantConverterOwnerRights;
    map.insert(SpaceId, space->getSpaceID());
    map.insert(AddressId, member->getAddressID());
    map.insert(Status, userStatusToString(member->getStatus()));
    map.insert(StatusMessage, member->getUserStatusMessage());
    map.insert(PermissionLevel, CRightMap::rightFlagsToPermissionLevel(CRightMap::ERightFlags(int(rights))));
    return map;
}

QString userStatusToString(CSpaceUser::UStatus status)
{
    switch (status) {
    case CSpaceUser::U_ACTIVE:
        return QStringLiteral("active");
    case CSpaceUser::U_INVITED_NOT_REGISTERED:
        return QStringLiteral("not_registered");
    case CSpaceUser::U_INVITED:
        return QStringLiteral("invited");
    case CSpaceUser::U_INACTIVE:
        return QStringLiteral("inactive");
    case CSpaceUser::U_KICKED:
        return QStringLiteral("kicked");
    case CSpaceUser::U_NOT_IN_SPACE:
        return QStringLiteral("not_in_space");
    }
    // Reached only by a value that matches none of the cases above.
    return QStringLiteral("unknown error");
}

// The error test comes before the offline flag, so a Space with an error gives 3 even when it is
// available offline. An archived or inactive Space does not give 3 whatever its code, because
// spaceStatusToString() settles those two states first; it gives 2 or 7.
int getSpaceOverlay(unsigned int spaceID)
{
    if (!CSpaceManager::exists())
        return 0;
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return 0;
    CSpace::Icon icon = CSpace::I_OK;
    CSpace::StatusCode code = CSpace::SC_OK;
    // Called only for the code; the returned text is not needed.
    space->getStatusMessage(icon, code);
    if (CVariantConverter::spaceStatusToString(space, code) == QLatin1String("error"))
        return 3;
    return space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable) ? 2 : 7;
}

// The setting matters only in a web portal agent. There an inbox user is let in whatever the
// setting is, WA_Default defers to ALLOW_WEBACCESS_BY_DEFAULT, and what remains is refused.
bool checkSpaceAccess(CSpace::WebAccess access)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings->isWebportalAgent())
        return true;
    CRegServer *regServer = CKernel::sRegServer();
    if (access == CSpace::WA_Enabled || (regServer && regServer->iAmInboxUser()))
        return true;
    if (access == CSpace::WA_Default)
        return settings->getSettingAsBool(CSetting::ALLOW_WEBACCESS_BY_DEFAULT);
    return false;
}

// Passes false to getTransferEnabled() where spaceStatusToString() passes true, so this test and
// the status "inactive" need not agree for the same Space.
bool INACTIVE_SPACE(CSpace *space)
{
    if (!space)
        return false;
    return !space->getTransferEnabled(false) || variantConverterIsArchivedPhase(space->getPhase());
}

QVariant snapshotToVariant(ATransfer::CSpacePITSnapshotData snapshot)
{
    using namespace SpaceViewKeys;
    QVariantMap map;
    map.insert(Id, snapshot.mSnapshotID);
    map.insert(CreateTime, snapshot.mCreated);
    map.insert(ModifyTime, snapshot.mModified);
    // Only the lowest bit counts: flags of 3 give true, flags of 2 give false.
    map.insert(IsUserCreated, (snapshot.mFlags & 0x1) != 0);
    map.insert(Size, snapshot.mSize);
    return map;
}
