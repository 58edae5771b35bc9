/*
 * Turns the state of one Space into yes-or-no answers about what may be done with it now. Both
 * constructors end in the same m_Space pointer, which may stay null, and the Space predicates test
 * it before reading a phase, a status word, an error set or a rights mask through it. Two private
 * helpers carry the bit work: hostServerStatus() delivers the status bits and hasRight() compares
 * the local user's rights with a wanted mask. Broader questions, such as inviting members or
 * committing local changes, are answered by combining the simple predicates, so changing one of
 * those also changes the combined answers.
 */
#include "core/SpaceActionValidator.h"

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserManager.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// Host-server status bits the rules test.
constexpr unsigned int SpaceValidatorStatusDeleted = 0x004;
constexpr unsigned int SpaceValidatorStatusPhysicalDiskFull = 0x008;
constexpr unsigned int SpaceValidatorStatusDiskFull = 0x010;
constexpr unsigned int SpaceValidatorStatusHostMissing = 0x400;
// The Space root folder is missing.
constexpr int SpaceValidatorErrorRootMissing = 0x1;
// The logical protocol of a WebDAV server.
constexpr int SpaceValidatorWebDAV = 2;

} // namespace

CSpaceActionValidator::CSpaceActionValidator(unsigned int spaceID)
{
    if (spaceID == 0)
        return;
    // The fetch asks for no lock, so nothing has to be unlocked when the validator goes. Without a
    // manager m_Space stays null, just as for ID 0.
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        m_Space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
}

CSpaceActionValidator::CSpaceActionValidator(const QSharedPointer<CSpace> &space)
    : m_Space(space)
{
}

// ---- Phase -------------------------------------------------------------------

bool CSpaceActionValidator::spacePhaseArchived() const
{
    return m_Space && m_Space->getPhase() == CSpace::P_ARCHIVED;
}

bool CSpaceActionValidator::spacePhaseServerGone() const
{
    return m_Space && m_Space->getPhase() == CSpace::P_SERVER_GONE;
}

bool CSpaceActionValidator::spacePhaseActive() const
{
    if (!m_Space)
        return false;
    const CSpace::Phase phase = m_Space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// Wider than spacePhaseActive(): the two unpurging phases count as well. A phase not listed here
// falls to the default and answers false, so a new phase has to be added on purpose.
bool CSpaceActionValidator::spacePhaseActiveOrUnpurging() const
{
    if (!m_Space)
        return false;
    switch (m_Space->getPhase()) {
    case CSpace::P_ACTIVE:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
        return true;
    default:
        return false;
    }
}

bool CSpaceActionValidator::spacePhasePitRecovered() const
{
    return m_Space && m_Space->getPhase() == CSpace::P_PIT_RECOVERED;
}

// ---- Host-server status -----------------------------------------------------

unsigned int CSpaceActionValidator::hostServerStatus() const
{
    // Dereferences m_Space without a test, so a caller must have checked the pointer first, as the
    // three predicates below do.
    return unsigned(int(m_Space->getSpaceStatus(CSpace::SST_All)));
}

bool CSpaceActionValidator::hostServerStatusOK() const
{
    return m_Space && hostServerStatus() == 0;
}

bool CSpaceActionValidator::hostServerStatusOkOrFull() const
{
    if (!m_Space)
        return false;
    const unsigned int status = hostServerStatus();
    // One of the two full bits is enough, whatever else is set: 0x010 passes and 0x400 alone
    // fails, but 0x410 passes. For 0x410 hostServerStatusDeleted() is true too, so the two
    // predicates do not exclude each other.
    return status == 0
        || (status & (SpaceValidatorStatusPhysicalDiskFull | SpaceValidatorStatusDiskFull)) != 0;
}

bool CSpaceActionValidator::hostServerStatusDeleted() const
{
    if (!m_Space)
        return false;
    const unsigned int status = hostServerStatus();
    return status != 0
        && (status & (SpaceValidatorStatusDeleted | SpaceValidatorStatusHostMissing)) != 0;
}

// ---- Space errors -----------------------------------------------------------

bool CSpaceActionValidator::spaceErrorNoError() const
{
    return m_Space && m_Space->getSpaceErrors() == CSpace::Errors();
}

bool CSpaceActionValidator::spaceErrorOnline() const
{
    return m_Space && m_Space->hasSpaceError(CSpace::Error(0));
}

bool CSpaceActionValidator::spaceNoErrorOrOffline() const
{
    return m_Space
        && (m_Space->getSpaceErrors() == CSpace::Errors() || m_Space->isOffline(CSpace::Errors()));
}

bool CSpaceActionValidator::spaceErrorRootMissing() const
{
    return m_Space && m_Space->hasSpaceError(CSpace::Error(SpaceValidatorErrorRootMissing));
}

// ---- Rights -----------------------------------------------------------------

bool CSpaceActionValidator::hasRight(CRightMap::ERightFlag right) const
{
    // Comparing with the whole mask matters for a right made of several bits: local rights 0x6
    // against a wanted 0x3 leave 0x2, which is not 0x3, so the answer is false. A test for
    // non-zero would let that partial match through.
    return m_Space && (quint32(m_Space->getLocalUserRights(true)) & quint32(right)) == quint32(right);
}

bool CSpaceActionValidator::rightFileChange() const
{
    return hasRight(CRightMap::eFileChange);
}

bool CSpaceActionValidator::rightMemberInvite() const
{
    return hasRight(CRightMap::eMemberInvite);
}

bool CSpaceActionValidator::rightMemberVisible(unsigned int userID) const
{
    if (!m_Space)
        return false;
    // The local user passes without holding eMemberVisible; the right is needed only for somebody
    // else's ID.
    return userID == m_Space->getLocalUser() || hasRight(CRightMap::eMemberVisible);
}

bool CSpaceActionValidator::rightMemberVisibleByDevice(unsigned int deviceID) const
{
    if (!m_Space)
        return false;
    return deviceID == m_Space->getLocalDeviceID() || hasRight(CRightMap::eMemberVisible);
}

bool CSpaceActionValidator::rightMemberRemove(unsigned int userID) const
{
    // Phase and right come before the member lookup, so the warning about an unknown user is
    // logged only when the local user could remove members at all.
    if (!m_Space || !spacePhaseActive() || !hasRight(CRightMap::eMemberRemove))
        return false;
    const QSharedPointer<CSpaceUser> user = m_Space->getUser(userID);
    if (!user) {
        KM_WARNING << "user not found" << userID;
        return false;
    }
    // These are the rights of the member to be removed, not those of the local user, which were
    // tested above.
    if (CRightMap::isMasterUser(user->getUserRights(m_Space->getSpaceOwner(), true)))
        return false;
    // Nobody removes themselves.
    return userID != m_Space->getLocalUser();
}

bool CSpaceActionValidator::rightMemberChangeRights(
    unsigned int userID, COptional<QFlags<CRightMap::ERightFlag>> newRights) const
{
    if (!m_Space || !spacePhaseActive() || !hasRight(CRightMap::eMemberChangeRights))
        return false;
    const QSharedPointer<CSpaceUser> user = m_Space->getUser(userID);
    if (!user) {
        KM_WARNING << "user not found" << userID;
        return false;
    }
    if (CRightMap::isMasterUser(user->getUserRights(m_Space->getSpaceOwner(), true)))
        return false;
    if (user->isInboxUser())
        return false;
    // Left unset, newRights skips the mask test, and the answer only says whether this member's
    // rights may be changed at all.
    if (newRights.isSet()) {
        const CRightMap::ERightFlags localRights(int(quint32(m_Space->getLocalUserRights(true))));
        if (!CRightMap::isSubOrEqualMask(localRights, newRights.get()))
            return false;
    }
    return userID != m_Space->getLocalUser();
}

// Judges the mask alone. The right to invite, the phase and the transfer state are not looked at
// here; thisSpaceInviteMembersAllowed() covers those.
bool CSpaceActionValidator::rightMemberInviteWithRights(QFlags<CRightMap::ERightFlag> rights) const
{
    if (!m_Space)
        return false;
    const CRightMap::ERightFlags localRights(int(quint32(m_Space->getLocalUserRights(true))));
    return CRightMap::isSubOrEqualMask(localRights, rights);
}

bool CSpaceActionValidator::rightFileDeleteFinally() const
{
    return hasRight(CRightMap::eFileDeleteFinally);
}

bool CSpaceActionValidator::rightSpaceDeleteFinally() const
{
    // hasRight() is false without a Space, and the && then keeps the second call from going
    // through a null pointer. An enabled delete guard overrides the right.
    return hasRight(CRightMap::eSpaceDeleteFinally) && !m_Space->isDataRetentionDeleteGuardEnabled();
}

bool CSpaceActionValidator::rightFilePublishVersion() const
{
    return hasRight(CRightMap::eFilePublishVersion);
}

// ---- Without a Space --------------------------------------------------------

bool CSpaceActionValidator::iAmInboxUser() const
{
    // Never creates the user manager.
    return CUserManager::exists() && CKernel::sUserManager()->iAmInboxUser();
}

bool CSpaceActionValidator::isCreateSpaceEnabled() const
{
    // An inbox user is refused before the settings are read, so no enabled protocol can change
    // that. For others, one enabled protocol is enough.
    if (iAmInboxUser())
        return false;
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return false;
    return settings->getSettingAsBool(CSetting::ENABLE_ENTERPRISE_SERVER)
        || settings->getSettingAsBool(CSetting::ENABLE_KMPS)
        || settings->getSettingAsBool(CSetting::ENABLE_WEBDAV)
        || settings->getSettingAsBool(CSetting::ENABLE_IMPORT_SERVER);
}

// ---- Tasks and transfers ----------------------------------------------------

bool CSpaceActionValidator::isScannerRunnable() const
{
    return m_Space && m_Space->isScannerRunnable();
}

bool CSpaceActionValidator::isArchiverRunnable() const
{
    return m_Space && m_Space->isArchiverRunnable();
}

bool CSpaceActionValidator::isDownloaderRunnable() const
{
    return m_Space && m_Space->isDownloaderRunnable();
}

bool CSpaceActionValidator::transferEnabled() const
{
    if (!m_Space)
        return false;
    // The process-wide sync switch is asked first: while it is off, or without a network state,
    // the Space's own transfer setting does not matter.
    CNetworkState *state = CNetworkState::instance();
    if (!state || state->getSyncState() == CNetworkState::SS_Off)
        return false;
    return m_Space->getTransferEnabled(false);
}

bool CSpaceActionValidator::thisSpaceInviteMembersAllowed() const
{
    // All four conditions must hold. A full disk on the host does not stop an invitation, because
    // hostServerStatusOkOrFull() accepts the full bits.
    return spacePhaseActive() && transferEnabled() && hostServerStatusOkOrFull()
        && rightMemberInvite();
}

bool CSpaceActionValidator::commitLocalChangesAllowed() const
{
    return isScannerRunnable() && isArchiverRunnable();
}

bool CSpaceActionValidator::isDataRetentionEnabled() const
{
    return m_Space && m_Space->isDataRetentionEnabled();
}

bool CSpaceActionValidator::hostServerIsWebDAV() const
{
    return m_Space && m_Space->getSpaceURL().logicalProtocol() == SpaceValidatorWebDAV;
}
