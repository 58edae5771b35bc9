#include "transfer/SoftLockingTask.h"

#include <QDateTime>
#include <QMap>
#include <QSet>

#include "core/KMPv3SpaceMeta.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "transfer/Transfer.h"

namespace {

// A complete run is repeated after 10 minutes, so that held locks are
// written again before they age on the server.
constexpr quint64 kSoftLockingRepeatMs = 600000;
constexpr qint64 kSoftLockingMinRetryMs = 20000;

// Twice the duration of the failed call, at least 20 s.
quint64 softLockingRetryDelay(qint64 startMs)
{
    const qint64 took = CClock::instance()->currentMSecsSinceEpoch() - startMs;
    return quint64(qMax(2 * took, kSoftLockingMinRetryMs));
}

} // namespace

CSoftLockingTask::CSoftLockingTask(quint32 spaceID)
    : CSpaceTask(TaskSoftLocking, spaceID, QStringLiteral("CSoftLockingTask"), QString(), 10000)
{
}

CSoftLockingTask::~CSoftLockingTask() = default;

bool CSoftLockingTask::isRunnable(bool checkExpiry, bool checkRunning) const
{
    if (!CSpaceTask::isRunnable(checkExpiry, checkRunning))
        return false;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CNetworkState *network = CNetworkState::instance();
    if (!network || network->getSyncState() != CNetworkState::SS_On)
        return false;
    return m_TaskSpace->isSoftLockingRunnable();
}

void CSoftLockingTask::performTask()
{
    const QSharedPointer<CSpace> space = m_TaskSpace;
    if (!space)
        return;
    QSet<QString> toDelete;
    QSet<QString> toSync;
    QMap<QString, QByteArray> fsLocks;
    if (!space->checkSoftLocks(toDelete, toSync, fsLocks, &CTask::isApplicationRunning))
        return;

    for (const QString &lockID : qAsConst(toDelete)) {
        if (!isRunnable(false, true))
            return;
        const qint64 start = CClock::instance()->currentMSecsSinceEpoch();
        if (!space->deleteKMPv3MetaData(lockID, CKMPv3SpaceMeta::SoftLocks)) {
            schedule(softLockingRetryDelay(start));
            return;
        }
        space->removeSoftLock(lockID);
    }

    // One sync time for every lock of the run, taken before the first write.
    const QDateTime syncTime = CClock::instance()->now();
    for (const QString &lockID : qAsConst(toSync)) {
        if (!isRunnable(false, true))
            return;
        const CSoftLock lock = space->getSoftLock(lockID);
        if (lock.getID().isEmpty())
            continue;
        const qint64 start = CClock::instance()->currentMSecsSinceEpoch();
        // A task lock is created once and replaced afterwards; file locks
        // are always written in place.
        const CKMPv3SpaceMeta::CreationMode mode = lock.getType() == CSoftLock::TaskLock && !lock.isSynced()
            ? CKMPv3SpaceMeta::New
            : CKMPv3SpaceMeta::Put;
        QList<ATransfer::CSpaceMetaData> records;
        if (!space->setKMPv3MetaData(lockID, lock.toXML(), CKMPv3SpaceMeta::SoftLocks, records, mode,
                [this]() { return isRunnable(false, true); })) {
            schedule(softLockingRetryDelay(start));
            return;
        }
        space->setSoftLockSynced(lockID, syncTime);
    }
    schedule(kSoftLockingRepeatMs);
}
