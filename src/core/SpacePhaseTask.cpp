/*
 * Carries each Space through the phases that need work beyond syncing, in a run that ends by
 * scheduling the next one. performTask deals with invitations and exports first, then walks the
 * Spaces and hands each to performPhaseAction, which picks a step by phase. The deleting, leaving
 * and recovering phases share performSpaceDelete: it clears local data, then the server side
 * through deleteSpaceOnServer, and removes the Space from the manager last. A step returns false
 * to be tried again, and the phase and delete step held by the Space decide where the next run
 * picks up.
 */
#include "core/SpacePhaseTask.h"

#include <QCoreApplication>
#include <QDate>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/Activities.h"
#include "core/ReadConfirmations.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/RightMap.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"
#include "sync/SpaceFileCacheManager.h"
#include "transfer/HostTransfer.h"
#include "transfer/TransferManager.h"

// One run of the phase task:
//
//   settings check due?  (every 3600000 ms, 120000 ms on a web-portal agent)
//   invitations: settings checked, accepted on a web-portal agent
//   automatic exports when due
//   every Space (unlocked, while the task may run):
//     log line, root check, archived Spaces' settings, the phase's action
//   reschedule: 300000 ms, or 120000 ms after a failure / on a web-portal agent

namespace {

const qint64 kSpacePhaseSettingsCheckMs = 3600000;
const qint64 kSpacePhaseWebportalMs = 120000;
const quint64 kSpacePhasePeriodMs = 300000;
const quint64 kSpacePhaseRetryMs = 120000;
// 24 * 60 * 60 * 1000. The 64-bit type matters for the product with a day count: 25 days give
// 2160000000, more than a signed 32-bit integer holds.
const qint64 kSpacePhaseDayMs = 86400000;

// Archived Spaces are logged on the first complete pass of an agent run only.
std::atomic<bool> g_SpacePhaseArchivedLogged {false};

// The delete steps of a Space deleted on its server.
enum SpacePhaseDeleteStep {
    // deleteSpaceOnServer compares these numbers with the Step held in the Space's delete state,
    // so renumbering them would make a half-finished delete resume at the wrong step.
    SPDS_Server = 0,
    SPDS_Members = 1,
    SPDS_Kick = 2,
    SPDS_Done = 3,
};

// The interval is in days and 0 switches the export off; the last time is in milliseconds. With an
// interval of 7 and a last time of 1000000000, the export is due from 1000000000 + 604800000 =
// 1604800000 on.
bool spacePhaseExportDue(CSettings *settings, CSetting::ID intervalID, CSetting::ID lastID, qint64 now)
{
    const qint64 days = settings->getSettingAsInt(intervalID);
    if (days == 0)
        return false;
    return settings->getSettingAsInt(lastID) + days * kSpacePhaseDayMs <= now;
}

// A translated word as part of a file name: blanks become underscores.
QString spacePhaseFileWord(const char *word)
{
    // "Read Confirmations" gives "Read_Confirmations" when it has no translation. The blanks are
    // replaced after translating, because a translation may bring its own.
    QString text = QCoreApplication::translate("CSpacePhaseTask", word);
    text.replace(QLatin1Char(' '), QLatin1Char('_'));
    return text;
}

// performTask skips the root check for these phases. P_ARCHIVED is the resting state; the other
// three still have a performSpaceDelete ahead of them.
bool spacePhaseIsArchivedPhase(CSpace::Phase phase)
{
    return phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS || phase == CSpace::P_ARCHIVED;
}

} // namespace

// The manager pointer is borrowed, not owned, and may be null: performTask then returns before
// touching anything.
CSpacePhaseTask::CSpacePhaseTask(CSpaceManager *manager)
    : QObject(nullptr)
    , CTask(TaskSpacePhase, QStringLiteral("CSpacePhaseTask"), QString(), -1)
    , m_Manager(manager)
{
}

CSpacePhaseTask::~CSpacePhaseTask() = default;

// The flag is shared by the whole process, so a new task object alone would not bring the archived
// Spaces back into the log.
void CSpacePhaseTask::resetArchivedSpacesLoggedForTesting()
{
    g_SpacePhaseArchivedLogged.store(false);
}

// Failures are gathered in retry instead of ending the run, so one Space or invitation that cannot
// be handled does not hold up the others; it just brings the next run forward.
void CSpacePhaseTask::performTask()
{
    CSettings *settings = CKernel::sSettings();
    CRegServer *regServer = CKernel::sRegServer();
    if (!settings || !m_Manager)
        return;
    // Read once, so that all due checks of this run compare against the same moment.
    const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
    const bool webportal = settings->isWebportalAgent();
    // The last check starts at 0, which makes the first run of a task object check the settings.
    // After a check at 10000000 the next is due at 13600000, or at 10120000 on a web-portal agent.
    const bool settingsCheckDue
        = m_LastSettingsCheck.load() + (webportal ? kSpacePhaseWebportalMs : kSpacePhaseSettingsCheckMs) <= now;
    bool retry = false;

    // Both exports are judged before the invitations are handled, so time spent there cannot
    // change what this run exports.
    const bool activitiesDue = spacePhaseExportDue(
        settings, CSetting::ACTIVITIES_AUTO_EXPORT_INTERVAL, CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME, now);
    const bool readConfirmationsDue = spacePhaseExportDue(settings,
        CSetting::READ_CONFIRMATIONS_AUTO_EXPORT_INTERVAL, CSetting::LAST_READ_CONFIRMATIONS_AUTO_EXPORT_TIME, now);

    // Without a registration server the invitations are left out, but the exports and the Spaces
    // are still handled.
    if (regServer) {
        // Between two full checks only invitations whose settings were not checked yet are looked
        // at, so a new one need not wait up to an hour.
        const QList<quint32> invitations
            = settingsCheckDue ? regServer->getInvitationIds() : regServer->getInvitationIdsNotCheckedForSettings();
        // Being a web-portal agent is not enough: the user must also be the inbox user or have the
        // setting switched on.
        const bool autoAccept = webportal
            && (regServer->iAmInboxUser() || settings->getSettingAsBool(CSetting::AUTO_ACCEPT_INVITATION));
        for (const quint32 id : invitations) {
            // A failed check does not skip the invitation here; isSettingsChecked below decides
            // whether it may still be accepted.
            if (!regServer->checkAndUpdateSpaceSettings(id))
                retry = true;
            if (!autoAccept)
                continue;
            // Looked up after the settings check, since the condition below depends on what that
            // check achieved. It can be null, for instance when the ID no longer leads to an
            // invitation.
            const QSharedPointer<CInvitation> invitation = regServer->getInvitationByID(id);
            if (!invitation || invitation->getType() != CInvitation::INV_TYPE_INVITE || !invitation->isSettingsChecked())
                continue;
            quint32 spaceID = 0;
            QString errorText;
            if (!regServer->acceptInvitation(invitation, QString(), CPath(), CPath(), COptional<bool>(),
                    COptional<bool>(), spaceID, errorText)) {
                KM_WARNING << "auto accept invitation failed:" << errorText;
                retry = true;
            }
        }
    }

    // When this fails, performAutoExport has not stored a new export time, so the same exports are
    // still due in the retry run.
    if ((activitiesDue || readConfirmationsDue) && !performAutoExport(activitiesDue, readConfirmationsDue))
        retry = true;

    // Read before the loop so that one pass treats all archived Spaces alike.
    const bool archivedLogged = g_SpacePhaseArchivedLogged.load();
    CSpaceIterator it = m_Manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    // isRunnable comes first, so a task told to stop does not fetch another Space. LK_None means
    // that the Space may change while it is being handled.
    while (isRunnable(false, true) && KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        // This copy serves the log line and the checks below; performPhaseAction reads the phase
        // again and so acts on a change made in between.
        const CSpace::Phase phase = space->getPhase();
        const QFlags<CSpace::PhaseOption> options = space->getPhaseOptions();
        if (phase != CSpace::P_ARCHIVED || !archivedLogged) {
            KM_INFO << "space #" << space->getSpaceID() << QStringLiteral("\"%1\"").arg(space->getSpaceName())
                    << QStringLiteral("(%1, %2)")
                           .arg(enumToString<CSpaceEnums>(phase, "Phase", false, true),
                               enumToString<CSpaceEnums>(int(options), "PhaseOptions", true, true));
        }
        if (!spacePhaseIsArchivedPhase(phase)) {
            space->checkSpaceRoot(!space->isVirtualSpace(), !space->isDecorated());
            // A Space whose monitoring failed gets another chance once its watcher may run: the
            // manager is told to look at the watcher again.
            if (space->hasSpaceError(CSpace::E_MonitoringFailed) && space->isWatcherRunnable())
                m_Manager->setWatcherSpaceRunabilityChanged(space->getSpaceID());
        }
        // An archived Space is refreshed with the regular settings check, and in each run before
        // that until its settings have been retrieved once.
        if (phase == CSpace::P_ARCHIVED && (settingsCheckDue || !space->settingsRetrievedFromServer())) {
            if (!space->checkAndUpdateSettings())
                retry = true;
        }
        if (!performPhaseAction(space))
            retry = true;
    }
    g_SpacePhaseArchivedLogged.store(true);
    // Stores the time at which the run began, so a long run does not push the next settings check
    // back by its own length.
    if (settingsCheckDue)
        m_LastSettingsCheck.store(now);
    // The condition groups as (retry || webportal) ? ... : ..., since || binds tighter than ?:.
    schedule(retry || webportal ? kSpacePhaseRetryMs : kSpacePhasePeriodMs);
}

// The seven flags passed to performSpaceDelete are, in order: archive_space, backup_fs, del_in_fs,
// reenter_space, del_cache, del_on_server, remove_key_parcel. A phase without an action counts as
// success, so it never shortens the wait for the next run.
bool CSpacePhaseTask::performPhaseAction(const QSharedPointer<CSpace> &space)
{
    switch (space->getPhase()) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
        return performSpaceInit(space);
    case CSpace::P_UNPURGE_SPACE_IN_FS:
        return performUnPurgeSpaceInFS(space);
    // Both recover phases archive the Space and enter it again, so the cache is kept for the
    // restore. They differ only in the folder: deleted here, moved to a backup in the next case.
    case CSpace::P_RECOVER_DELINFS:
        return performSpaceDelete(space, true, false, true, true, false, false, false);
    case CSpace::P_RECOVER_BACKUPFS:
        return performSpaceDelete(space, true, true, false, true, false, false, false);
    case CSpace::P_USER_LEFT_ARCHIVE:
        return performSpaceDelete(space, true, false, false, false, true, false, false);
    case CSpace::P_USER_LEFT_ARCHIVE_DELINFS:
    case CSpace::P_CANCEL_JOINING:
        return performSpaceDelete(space, true, false, true, false, true, false, false);
    // The one leaving phase that keeps the cache; the folder is moved aside instead of being left
    // or deleted.
    case CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS:
        return performSpaceDelete(space, true, true, false, false, false, false, false);
    case CSpace::P_USER_LEFT_DELETE:
        return performSpaceDelete(space, false, false, false, false, true, false, false);
    case CSpace::P_USER_LEFT_DELETE_DELINFS:
        return performSpaceDelete(space, false, false, true, false, true, false, false);
    case CSpace::P_KICKED_DELETE_DELINFS:
        return performSpaceDelete(space, false, false, true, false, true, false, true);
    // Only this phase and its DELINFS twin set del_on_server. The P_SERVER_DELETED phases further
    // down remove the key parcel too, but skip the server steps.
    case CSpace::P_DELETE_SERVER:
        return performSpaceDelete(space, false, false, false, false, true, true, true);
    case CSpace::P_DELETE_SERVER_DELINFS:
        return performSpaceDelete(space, false, false, true, false, true, true, true);
    case CSpace::P_SERVER_DELETED:
        return performSpaceDelete(space, false, false, false, false, true, false, true);
    case CSpace::P_SERVER_DELETED_DELINFS:
        return performSpaceDelete(space, false, false, true, false, true, false, true);
    // The phase is not changed here. The scanner is toggled only while the initial scan is
    // outstanding and the scanner may run; otherwise the Space is left alone.
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
        if (space->isScannerRunnable() && !space->isInitialScanned())
            space->toggleScannerTask();
        return true;
    case CSpace::P_PIT_RECOVERED:
        return performRecoverPointInTimeSnapshot(space);
    case CSpace::P_CLEANUP_BLOBS:
        return performCleanupBlobs(space);
    default:
        return true;
    }
}

bool CSpacePhaseTask::performSpaceInit(QSharedPointer<CSpace> space)
{
    return space->initializeSpace();
}

// Waiting for the request is not a failure: true keeps the normal period, and the phase brings the
// Space back here in the next run.
bool CSpacePhaseTask::performRecoverPointInTimeSnapshot(QSharedPointer<CSpace> space)
{
    if (!space->isRecoverPointInTimeSnapshotRequested())
        return true;
    return space->commitCurrentPointInTimeRecovery();
}

// Picks the next phase. An offline or exporting Space goes to P_UNPURGING_SPACE_FROM_BACKUP when
// its backup folder exists, else to P_UNPURGING_SPACE_IN_FS. Any other Space goes to
// P_PIT_RECOVERED in point-in-time mode and to P_ACTIVE otherwise.
bool CSpacePhaseTask::performUnPurgeSpaceInFS(QSharedPointer<CSpace> space)
{
    const QFlags<CSpace::PhaseOption> options = space->getPhaseOptions();
    const bool exporting = options.testFlag(CSpace::PF_Export);
    // Done before the phase moves on: a failure leaves the Space in its present phase, so the next
    // run repeats the export.
    if (exporting && !space->exportSpaceActivitiesToArchive())
        return false;
    const bool offline = space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable);
    CSpace::Phase next = CSpace::P_ACTIVE;
    if (offline || exporting) {
        const CPath backup = space->getBackupSpaceRoot();
        next = !backup.isEmpty() && CDir(backup).exists() ? CSpace::P_UNPURGING_SPACE_FROM_BACKUP
                                                          : CSpace::P_UNPURGING_SPACE_IN_FS;
    } else if (space->getMode() == CSpace::M_PointInTimeRecovery) {
        next = CSpace::P_PIT_RECOVERED;
    }
    // Only the move-from-backup option is cleared; the others, PF_Export among them, go along into
    // the next phase.
    bool changed = false;
    if (!space->setPhaseAndOptions(next, options & ~QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS), changed))
        return false;
    // When nothing changed, no follow-up work is started a second time.
    if (changed) {
        if (offline || exporting)
            space->scheduleOfflineAvailableSpaceTaskAsap();
        space->toggleTasks(false, false);
    }
    return true;
}

// Transfers are stopped and locks released before any folder is touched, so that neither stands in
// the way of the removal. The manager drops the Space only at the end, after each earlier step
// succeeded; until then the Space stays known and the next run can go through the steps again.
bool CSpacePhaseTask::performSpaceDelete(QSharedPointer<CSpace> space, bool archive_space, bool backup_fs,
    bool del_in_fs, bool reenter_space, bool del_cache, bool del_on_server, bool remove_key_parcel)
{
    // reenter_space without archive_space and backup_fs with del_in_fs contradict each other; the
    // calls in performPhaseAction keep to both rules.
    KM_ASSERT_MSG(reenter_space ? archive_space : true, nullptr);
    KM_ASSERT_MSG(!(backup_fs && del_in_fs), nullptr);
    const quint32 spaceID = space->getSpaceID();
    if (CTransferManager *transfers = CTransferManager::instance())
        transfers->stopCurrentTransfers(spaceID);
    space->releaseAllFsLocks();

    CSettings *settings = CKernel::sSettings();
    const bool inFS = settings && settings->isSyncToFileSystemSupported();
    bool ok = true;
    if (inFS) {
        // Comes before the folder is moved or deleted, because it works on the decoration and the
        // link of a folder that is still in place.
        CSpacePhaseUtils::disconnectSpaceFolder(space->getSpaceRoot());
        CSpaceFileCacheManager *fileCache = CSpaceFileCacheManager::instance();
        ok = fileCache ? fileCache->cleanup(spaceID) : true;
    }
    // Each result goes into its own constant before being combined. Chaining the calls with &&
    // would skip the later clean-ups after the first failure.
    const bool transfersGone = CSpacePhaseUtils::deleteTransferFolders(space);
    const bool snapshotsGone = CSpacePhaseUtils::deleteSnapshotFolder(space);
    ok = ok && transfersGone && snapshotsGone;
    if (del_cache) {
        const bool cacheGone = CSpacePhaseUtils::deleteCache(space);
        const bool offlineGone = CSpacePhaseUtils::deleteOfflineCache(space);
        ok = ok && cacheGone && offlineGone;
    } else {
        // The call stands left of && so that it runs even when ok is already false.
        ok = CSpacePhaseUtils::updateCacheForRestore(space) && ok;
    }

    if (inFS) {
        bool folderDone = true;
        if (backup_fs) {
            folderDone = CSpacePhaseUtils::backupSpaceInFS(space);
        } else if (!del_in_fs) {
            // Neither backup nor deletion: the folder stays on disk and only the remembered
            // previous root is cleared.
            folderDone = space->setPreviousSpaceRootInDB(CPath());
        } else {
            // The backup root must outlive the folder for a point-in-time snapshot, or for an
            // offline Space that is entered again.
            const bool keepBackupRoot = space->getPointInTimeSnapshotID() != 0
                || (reenter_space && space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
            folderDone = CSpacePhaseUtils::deleteSpaceInFS(space, keepBackupRoot);
        }
        if (!folderDone) {
            // A stubborn folder must not delay the deletion on the server. With del_on_server the
            // failure is only noted: the server steps run, then the check of ok returns false. The
            // next run finds those steps done and has just the local part left.
            if (!del_on_server)
                return false;
            ok = false;
        }
    }

    if (del_on_server && !deleteSpaceOnServer(space))
        return false;
    if (!ok)
        return false;
    return m_Manager->deleteSpace(spaceID, archive_space, reenter_space, del_cache, remove_key_parcel);
}

// Each step is recorded only after it succeeded, then control falls into the next case. A Space
// that failed at SPDS_Kick therefore starts there in the next run, without deleting on the server
// or notifying the members again.
bool CSpacePhaseTask::deleteSpaceOnServer(QSharedPointer<CSpace> space)
{
    const quint32 spaceID = space->getSpaceID();
    CRegServer *regServer = CKernel::sRegServer();
    switch (space->getDeleteState().Step) {
    case SPDS_Server: {
        // The user name is sent only to servers of version 3.6.0 or later; for older ones it stays
        // empty.
        QString userName;
        if (!(space->getServerVersion() < CVersionNumber(3, 6, 0)) && regServer)
            userName = regServer->getRegUserName();
        CHostTransfer transfer(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
        if (!transfer.deleteSpace(space->getSpaceURL(), space->getSpaceServerFlags(), spaceID, userName))
            return false;
        space->setDeleteStep(SPDS_Members);
    }
        Q_FALLTHROUGH();
    case SPDS_Members: {
        QList<SUserAndRegServer> users;
        CUserManager *userManager = CKernel::sUserManager();
        if (userManager && userManager->getAllUserNamesBySpaceID(spaceID, users, false) && regServer) {
            for (const SUserAndRegServer &user : users) {
                // One failed notice ends the step without recording it, so the retry starts from
                // the first member. With three members and a failure at the second, the first is
                // notified twice.
                if (!regServer->sendSpaceDeleted(space, user.m_UserName, user.m_RegServerName))
                    return false;
            }
        }
        space->setDeleteStep(SPDS_Kick);
    }
        Q_FALLTHROUGH();
    case SPDS_Kick: {
        CSpaceUser::UStatus status = CSpaceUser::U_INACTIVE;
        QString errorText;
        // Without a registration server the step stays open and is tried again.
        if (!regServer || !regServer->sendKickUser(spaceID, space->getLocalUser(), status, errorText, true))
            return false;
        space->setDeleteStep(SPDS_Done);
        return true;
    }
    // SPDS_Done lands here, which lets performSpaceDelete repeat its local part without any server
    // call.
    default:
        return true;
    }
}

// completeBlobCleanup is called with true to cancel and with false to finish. While the Space
// still has to wait, true is returned without either call, so the phase stays and the next run
// looks again after the normal period.
bool CSpacePhaseTask::performCleanupBlobs(QSharedPointer<CSpace> space)
{
    if (!space->isCleanupBlobsRequested()) {
        KM_CRITICAL << "canceling blob cleanup:" << space->getSpaceID();
        return space->completeBlobCleanup(true);
    }
    // Both logs must have been read up to the marks the server gave, and
    // nothing may still wait to go in or out, before the list of blobs in
    // use is final.
    if (!space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, false)
        || !space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, false))
        return true;
    if (!CDBAPI().isEventCountZero(space->getSpaceID(), CDBAPI::EventTables(31)))
        return true;
    KM_TRACE << "completing blob cleanup:" << space->getSpaceID();
    return space->completeBlobCleanup(false);
}

// Writes one file per export and Space. An export that fails for one Space is recorded in the log
// database and does not stop the others; false is kept for problems that concern the whole run,
// such as a missing target folder.
bool CSpacePhaseTask::performAutoExport(bool activities, bool readConfirmations)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings || !m_Manager)
        return false;
    const CPath folder = settings->getSettingAsCPath(CSetting::AUTO_EXPORT_PATH);
    // The local date, since it goes into the file names and closes the exported range.
    const QDate today = CClock::instance()->now().toLocalTime().date();

    CSpaceIterator it = m_Manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (isRunnable(false, true) && KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        const CSpace::Phase phase = space->getPhase();
        if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
            continue;
        // Only Spaces in which the local user is an administrator are exported.
        if (!CRightMap::isAdmin(space->getLocalUserRights(true)))
            continue;
        // Checked here rather than before the loop, so the folder is not created unless some Space
        // qualifies.
        if (!CDir(folder).exists() && !CDir().mkpath(folder))
            return false;

        QList<CDBLogType::LogType> failures;
        const QString date = today.toString(QStringLiteral("yyyyMMdd"));
        if (activities) {
            CPath file = folder;
            // A Space "Plans" exported on 5 March 2024 gives Activities_Plans_20240305.csv when
            // the word is untranslated. A repeat on the same day uses the same name.
            file.append(CPath(QStringLiteral("%1_%2_%3.csv").arg(spacePhaseFileWord("Activities"), space->getSpaceName(), date)));
            // The range is given in Julian day numbers and starts at the Space's creation, so each
            // file covers its whole life and not just the time since the last export.
            const QPair<qint64, qint64> range(space->getCreationTime().toLocalTime().date().toJulianDay(), today.toJulianDay());
            CActivities *service = CActivities::instance();
            if (!service || !service->exportSpaceActivities(space->getSpaceID(), range, file.absolutePathAndName(false, false)))
                failures.append(CDBLogType::LT_ActivityAutoExportFailed);
        }
        if (readConfirmations && space->isReadConfirmationEnabled()) {
            CPath file = folder;
            file.append(CPath(QStringLiteral("%1_%2_%3.csv").arg(spacePhaseFileWord("Read Confirmations"), space->getSpaceName(), date)));
            if (!CReadConfirmations::exportReadConfirmations(space->getSpaceID(), file.absolutePathAndName(false, false)))
                failures.append(CDBLogType::LT_ReadConfirmationAutoExportFailed);
        }
        for (const CDBLogType::LogType type : failures) {
            // The log entry needs the local member's IDs; without them, or when the insert fails,
            // the export ends before the new time is stored.
            CMember member;
            const bool haveMember = space->getLocalMember(member);
            KM_ASSERT_RETURN(haveMember, false);
            CDBLog entry;
            entry.setType(type);
            entry.setFlags(CDBLogFlags::LF_Local);
            entry.setSpaceID(space->getSpaceID());
            entry.setTimestamp(CClock::instance()->now());
            entry.setUserID(member.m_UserID);
            entry.setDeviceID(member.m_DeviceID);
            entry.setAddressID(member.m_AddressID);
            const bool inserted = entry.insert();
            KM_ASSERT_RETURN(inserted, false);
        }
    }
    // Milliseconds as text, the unit to which spacePhaseExportDue adds the interval. Only the
    // exports that were asked for get a new time, so the other one keeps its own rhythm.
    const QString stamp = QString::number(CClock::instance()->currentMSecsSinceEpoch());
    if (activities)
        settings->setSetting(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME, stamp);
    if (readConfirmations)
        settings->setSetting(CSetting::LAST_READ_CONFIRMATIONS_AUTO_EXPORT_TIME, stamp);
    return true;
}
