// The road of a joining or recovering Space (phases 28 and 29): pick the
// newest Synced snapshot, make sure the server still holds the log from its
// position, copy it out of the version archive (downloading it first), load
// it and end the phase with it; or end the phase without one.
//
//   loaded earlier, phase not ended ──► end the phase with it (never load twice)
//   loading off / no Synced snapshot ──► clean up, end the phase without one
//   KMPv3: log check ── -25018 ──► discard on the server, end without one
//   package missing ──► queue the download, wait 60 s
//   copy ── bad size/MD5 ──► drop the package, count a failure
//        ── load fails ──► count a failure (the second one: LoadFailed)
//        ── loaded ──► end the phase with the snapshot

#include "sync/SnapshotTask.h"

#include <QFile>
#include <QVariant>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "db/DBSpaceMetaType.h"
#include "db/DBTransactionGuard.h"
#include "db/TransferTypes.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/Snapshot.h"
#include "transfer/LogPoller.h"
#include "transfer/Transfer.h"
#include "transfer/TransferManager.h"

namespace {

// A load is retried soon; a pending download takes longer.
const quint64 kSnapshotJoinRetryMs = 10000;
const quint64 kSnapshotJoinDownloadWaitMs = 60000;

// The snapshot whose insert load completed (CSnapshot::loadedName()) while
// the phase has not ended with it yet: the load recorded it in the same
// transaction that removed its mark, so a second load of the same snapshot,
// which could no longer tell its rows from the first one's, never starts.
QByteArray snapshotJoinLoadedSnapshot(quint32 spaceID, bool *ok)
{
    CDBQuery row = CDBAPI().getSpaceMetaByName(spaceID, CSnapshot::loadedName());
    *ok = row.isActive();
    if (!*ok || !row.next())
        return QByteArray();
    return row.valueAsString(QStringLiteral("SpaceMetaValue"), nullptr, true).toLatin1();
}

bool snapshotJoinForgetLoaded(quint32 spaceID)
{
    // One such row per Space at most; none when nothing was loaded yet.
    return CDBAPI::writeExpecting(
        QStringLiteral("DELETE FROM tbl_spacemeta WHERE SpaceID = ? AND SpaceMetaName = ? AND Type = ?"),
        {QVariant(spaceID), CSnapshot::loadedName(), QVariant(unsigned(CDBSpaceMetaType::Local))},
        CDBQuery::ZeroOrOne);
}

// Whether an insert load was interrupted (its mark is still there).
bool snapshotJoinHasLoadMark(quint32 spaceID, bool *ok)
{
    CDBQuery mark = CDBAPI().getSpaceMetaByName(spaceID, CSnapshot::loadMarkName());
    *ok = mark.isActive();
    return *ok && mark.next();
}

// The copy made for loading holds publication keys in the clear.
void snapshotJoinRemoveCopy(const CPath &copy)
{
    if (copy.isEmpty())
        return;
    const QString path = copy.absolutePathAndName();
    if (QFile::exists(path) && !QFile::remove(path)) {
        KM_CRITICAL << "Failed to remove a snapshot copy. File:" << copy;
    }
}

} // namespace

bool CSnapshotTask::handleSnapshotPhase()
{
    if (!isRunnable(false, true))
        return false;
    CSpace *space = m_TaskSpace.data();
    const CSpace::Phase phase = space->getPhase();
    if (phase != CSpace::P_JOINING_FROM_SNAPSHOT && phase != CSpace::P_RECOVERING_FROM_SNAPSHOT) {
        scheduleAsap(false);
        return false;
    }

    // A snapshot that loaded completely in an earlier run: end the phase
    // with it rather than loading it over its own rows.
    bool ok = false;
    const QByteArray loadedID = snapshotJoinLoadedSnapshot(m_SpaceID, &ok);
    if (!ok) {
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    if (!loadedID.isEmpty()) {
        CDBSnapshot loaded = CDBSnapshot::getEntryByGlobalID(loadedID, &ok);
        if (ok && !loaded.isEmpty() && loaded.getSpaceID() == m_SpaceID) {
            if (endLoad(loaded, true, false))
                return true;
            schedule(kSnapshotJoinRetryMs);
            return false;
        }
        kmPrintAssert("!loaded.isEmpty()", __FILE__, __LINE__, nullptr);
        if (!ok || !snapshotJoinForgetLoaded(m_SpaceID)) {
            schedule(kSnapshotJoinRetryMs);
            return false;
        }
    }

    CDBSnapshot snapshot;
    CSettings *settings = CKernel::sSettings();
    const bool loadingOn = !settings || settings->getSettingAsBool(CSetting::ENABLE_LOAD_SNAPSHOT);
    if (loadingOn) {
        snapshot = CSnapshotTask::getMostRecentSnapshot(space, {CSnapshot::Synced}, 0);
        if (!snapshot.isEmpty()) {
            const bool logCheck = space->isKMPv3Compatible()
                && !(settings && settings->getSettingAsString(CSetting::ENABLE_KMPV3) == QLatin1String("false"));
            if (!logCheck)
                return loadSnapshot(snapshot);
            if (!space->setLogPosition(
                    CTransferTypes::DB_TRANSFERIN_MESSAGE, snapshot.getSpaceLogPosition(), true, nullptr)) {
                schedule(kSnapshotJoinRetryMs);
                return false;
            }
            CLogPoller poller(m_TaskSpace, this, CTransferTypes::DB_TRANSFERIN_MESSAGE, true);
            if (poller.process(1) || !poller.getLastTransfer().isClientRecoveryRequired())
                return loadSnapshot(snapshot);
            // The server cleaned its log up past the snapshot: nobody can
            // start from it any more.
            KM_WARNING << "Discarding a snapshot the server's log no longer reaches. Space:" << m_SpaceID
                       << "Snapshot:" << snapshot.getGlobalID();
            if (!handleInvalidSnapshot(snapshot, true)) {
                schedule(FailureRetryMs);
                return false;
            }
        }
    }

    // No half-loaded rows outlive the phase.
    const bool interrupted = snapshotJoinHasLoadMark(m_SpaceID, &ok);
    if (!ok || (interrupted && !CSnapshot(space, this).cleanUpDB())) {
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    if (!space->endSnapshotPhase(snapshot, false)) {
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    return true;
}

bool CSnapshotTask::loadSnapshot(CDBSnapshot &snapshot)
{
    if (!snapshot.isValid(true)) {
        kmPrintAssert("snapshot.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (snapshot.getPhase() == CSnapshot::DownloadFailed) {
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    CArchiveManager *archive = CKernel::sArchiveManager();
    if (!archive) {
        kmPrintAssert("archive", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QByteArray resourceID = snapshot.getResourceID();
    const QByteArray globalID = snapshot.getGlobalID();
    if (!archive->packageExists(m_SpaceID, resourceID)) {
        bool queued = false;
        CTransferManager::instance()->downloadBlob(m_SpaceID, resourceID, snapshot.getSize(),
            CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, CDBTransferLoadFlag::Flags(), true, &queued);
        schedule(kSnapshotJoinDownloadWaitMs);
        return false;
    }

    CSnapshot loader(m_TaskSpace.data(), this);
    const CPath copy = loader.getTempSnapshotPath(true, globalID);
    if (!isRunnable(false, true))
        return false;
    QByteArray md5;
    qint64 size = 0;
    const bool copied = !copy.isEmpty()
        && archive->copyFromArchive([this]() { return continueCheck(); }, m_SpaceID, resourceID, globalID, copy, md5,
            size, true);
    if (!copied) {
        snapshotJoinRemoveCopy(copy);
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    if (size == 0 || size != snapshot.getSize() || md5.isEmpty() || md5 != snapshot.getFingerprint()) {
        kmPrintAssert("isValid", __FILE__, __LINE__, nullptr);
        // Copying the same bad package again would fail for ever: drop it so
        // the next run downloads it anew, and count a failed load.
        snapshotJoinRemoveCopy(copy);
        KM_ERROR << "Dropped a snapshot package that does not match its record. Space:" << m_SpaceID
                 << "Snapshot:" << globalID << "Size:" << size << "Expected:" << snapshot.getSize();
        bool known = false;
        const QByteArray spaceGlobalID =
            CKernel::sSpaceManager() ? CKernel::sSpaceManager()->getGlobalIDForSpace(m_SpaceID, &known) : QByteArray();
        if (!known || !archive->removePackage(m_SpaceID, spaceGlobalID, resourceID, true)) {
            KM_ERROR << "Failed to drop a snapshot package. Space:" << m_SpaceID << "Resource:" << resourceID;
        }
        loadFailed(snapshot);
        schedule(kSnapshotJoinRetryMs);
        return false;
    }

    const bool loaded = loader.load(globalID, true);
    snapshotJoinRemoveCopy(copy);
    if (!loaded) {
        loadFailed(snapshot);
        schedule(kSnapshotJoinRetryMs);
        return false;
    }
    if (endLoad(snapshot, true, false) && snapshot.getPhase() != CSnapshot::LoadFailed)
        return true;
    schedule(kSnapshotJoinRetryMs);
    return false;
}

bool CSnapshotTask::endLoad(CDBSnapshot &snapshot, bool success, bool failedCompletely)
{
    if (success && failedCompletely) {
        kmPrintAssert("(!success || !failedCompletely)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!snapshot.isValid(true)) {
        kmPrintAssert("snapshot.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!success && !failedCompletely)
        return true;
    const bool ended
        = failedCompletely ? handleInvalidSnapshot(snapshot, false) : m_TaskSpace->endSnapshotPhase(snapshot, true);
    if (!ended)
        return false;
    m_LoadFailures.remove(snapshot.getGlobalID());
    if (success && !snapshotJoinForgetLoaded(m_SpaceID)) {
        KM_ERROR << "Failed to clear the record of a completed snapshot load. Space:" << m_SpaceID;
    }
    return true;
}

bool CSnapshotTask::loadFailed(CDBSnapshot &snapshot)
{
    const int failures = m_LoadFailures.value(snapshot.getGlobalID(), 0) + 1;
    m_LoadFailures.insert(snapshot.getGlobalID(), failures);
    KM_WARNING << "Failed to load a snapshot. Space:" << m_SpaceID << "Snapshot:" << snapshot.getGlobalID()
               << "Failures:" << failures;
    if (failures <= 1)
        return true;
    return endLoad(snapshot, false, true);
}

bool CSnapshotTask::handleInvalidSnapshot(CDBSnapshot &snapshot, bool deleteOnServer)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CSnapshot::Phase before = snapshot.getPhase();
    {
        CDBTransactionGuard guard;
        bool done = guard.begin() && CDBAPI().cleanUpSnapshotFragments(m_SpaceID, deleteOnServer, false, true)
            // and the rows an interrupted load added above its mark
            && CSnapshot(m_TaskSpace.data(), this).cleanUpDB();
        if (done) {
            snapshot.setPhase(deleteOnServer ? CSnapshot::Deleting : CSnapshot::LoadFailed);
            done = (!deleteOnServer || createDeleteSnapshotEvent(snapshot))
                && snapshot.commitDB(CDBSnapshot::CommitAuto) && guard.commit();
        }
        if (!done) {
            snapshot.setPhase(before);
            return false;
        }
    }
    // The blob deletion is queued once the record says Deleting: queued
    // inside the transaction it would outlive a rollback and leave a
    // snapshot advertised without its blob.
    if (deleteOnServer && !deleteSnapshot(snapshot)) {
        KM_CRITICAL << "Failed to queue the deletion of a snapshot blob; it stays on the server. Space:" << m_SpaceID
                    << "Resource:" << snapshot.getResourceID();
    }
    return prepareTransferOut();
}
