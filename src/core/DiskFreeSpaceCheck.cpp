/*
 * Judges the free space of the data folder's volume and of the volumes under the active Spaces,
 * then turns the results into error flags and log entries. Control runs from the task through
 * check(), which collects the volumes anew, to checkVolumes(), which refreshes each volume's sizes
 * and applies one or both rules to it. The last state of each volume outlives a check, so entries
 * follow changes of state while error flags are applied again each time. The collecting step must
 * come first, because the later steps look up volumes and Spaces in the maps it fills.
 */
#include "core/DiskFreeSpaceCheck.h"

#include <QGlobalStatic>
#include <QList>
#include <QMutexLocker>
#include <QSharedPointer>

#include "core/AppDataManager.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/WorkingCacheManager.h"

// The holder needs the derived type because the constructor and destructor of CDiskFreeSpaceCheck
// are protected. It is built on the first call of instance().
Q_GLOBAL_STATIC(CDiskFreeSpaceCheckSingleton, kmDiskFreeSpaceCheck)

namespace {

constexpr qint64 kDiskCheckMiB = 1048576;
constexpr qint64 kDiskCheckGiB = 1073741824;

// Full below, running out below; by the volume's total size.
CDiskFreeSpaceCheck::DiskFreeSpaceStatus diskCheckJudge(qint64 size, qint64 freeSize, qint64 fullBelow)
{
    // The three sizes give three limits: a 500 MiB volume runs out below 100 MiB, a 5 GiB volume
    // below 200 MiB, a 20 GiB volume below 500 MiB. The comparisons are strict, so a volume of
    // exactly 1 GiB already gets the 200 MiB limit.
    qint64 runningOutBelow = 500 * kDiskCheckMiB;
    if (size < kDiskCheckGiB)
        runningOutBelow = 100 * kDiskCheckMiB;
    else if (size < 10 * kDiskCheckGiB)
        runningOutBelow = 200 * kDiskCheckMiB;
    // Full is tested first because a full volume is also below the running-out limit and would
    // otherwise be reported as merely running out.
    if (freeSize < fullBelow)
        return CDiskFreeSpaceCheck::DFS_Full;
    if (freeSize < runningOutBelow)
        return CDiskFreeSpaceCheck::DFS_RunningOut;
    return CDiskFreeSpaceCheck::DFS_Ok;
}

} // namespace

// ---------------------------------------------------------------------------
// CDiskFreeSpaceCheckTask

CDiskFreeSpaceCheckTask::CDiskFreeSpaceCheckTask(CDiskFreeSpaceCheck *checker)
    : CTask(TaskDiskFreeSpaceCheck, QStringLiteral("CDiskFreeSpaceCheckTask"), QString(), 0)
    , m_Checker(checker)
{
}

CDiskFreeSpaceCheckTask::~CDiskFreeSpaceCheckTask() = default;

void CDiskFreeSpaceCheckTask::performTask()
{
    if (!m_Checker) {
        kmPrintAssert("m_Checker", __FILE__, __LINE__, nullptr);
        return;
    }
    // Both early returns skip schedule(), so the repetition ends here unless something schedules
    // the task again.
    if (!isRunnable(false, true))
        return;
    // The next run is set only after check() has returned, so a slow check delays its successor
    // instead of overlapping with it.
    schedule(m_Checker->check() ? s_PeriodMs : s_RetryMs);
}

// ---------------------------------------------------------------------------
// CDiskFreeSpaceCheck

CDiskFreeSpaceCheck *CDiskFreeSpaceCheck::instance()
{
    return kmDiskFreeSpaceCheck();
}

// Asks without creating the object, unlike instance(), which builds it on first use and gives null
// once it has been destroyed.
bool CDiskFreeSpaceCheck::exists()
{
    return kmDiskFreeSpaceCheck.exists() && !kmDiskFreeSpaceCheck.isDestroyed();
}

bool CDiskFreeSpaceCheck::isDestroyed()
{
    return kmDiskFreeSpaceCheck.isDestroyed();
}

CDiskFreeSpaceCheck::CDiskFreeSpaceCheck()
    : m_Task(this)
{
    // The connection is queued because check() emits while it holds m_Mutex, which is not
    // recursive: the switchboard's receivers run later from the event loop and not inside the
    // lock.
    const bool connect_result = bool(connect(this, &CDiskFreeSpaceCheck::diskFreeSpaceWarningsChanged,
        CSwitchBoard::instance(), &CSwitchBoard::diskFreeSpaceWarningsChanged, Qt::QueuedConnection));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CDiskFreeSpaceCheck::~CDiskFreeSpaceCheck()
{
    // A task thread may be in the task's perform: it must leave before the
    // checker it calls goes.
    m_Task.unschedule();
    // Members are destroyed in reverse order of declaration, m_Mutex before m_Task, so a check
    // still running after this body would use a destroyed mutex.
    m_Task.reference()->retire(true);
}

CDiskFreeSpaceCheck::DiskFreeSpaceStatus CDiskFreeSpaceCheck::judgeAppDataVolume(qint64 size, qint64 freeSize)
{
    // An unreported size must not be compared with the limits: -1 lies below all of them and would
    // read as full.
    if (size < 0 || freeSize < 0)
        return DFS_Ok;
    return diskCheckJudge(size, freeSize, fullBelow(size, true));
}

CDiskFreeSpaceCheck::DiskFreeSpaceStatus CDiskFreeSpaceCheck::judgeSpaceVolume(qint64 size, qint64 freeSize)
{
    if (size == -1 || freeSize == -1)
        return DFS_Ok;
    return diskCheckJudge(size, freeSize, fullBelow(size, false));
}

qint64 CDiskFreeSpaceCheck::fullBelow(qint64 size, bool appDataVolume)
{
    if (!appDataVolume)
        return 10 * kDiskCheckMiB;
    return size < kDiskCheckGiB ? 20 * kDiskCheckMiB : 100 * kDiskCheckMiB;
}

void CDiskFreeSpaceCheck::initialize()
{
    m_Task.schedule(CDiskFreeSpaceCheckTask::s_PeriodMs);
}

bool CDiskFreeSpaceCheck::check()
{
    QMutexLocker locker(&m_Mutex);
    initCheck();
    // One entry per volume: a volume that holds the data folder and Spaces
    // is judged once by each rule.
    QMap<quint32, CFSVolumeInfo> volumes;
    // The serial number is the key, so the Space loop below adds only volumes not already entered
    // for the data folder.
    if (m_AppDataVolume.isValid())
        volumes.insert(m_AppDataVolume.serialNumber(), m_AppDataVolume);
    for (auto it = m_SpaceVolumes.constBegin(); it != m_SpaceVolumes.constEnd(); ++it) {
        if (!volumes.contains(it.key()))
            volumes.insert(it.key(), it.value());
    }
    const bool result = checkVolumes(volumes);
    // Emitted after a failed check too, since some volumes may have changed their errors before
    // another one failed.
    emit diskFreeSpaceWarningsChanged();
    return result;
}

void CDiskFreeSpaceCheck::initCheck()
{
    // Both maps are rebuilt for each check, so closed or moved Spaces drop out. m_VolumeStatus is
    // left alone, as it is needed to recognise a change since the last check.
    m_SpaceLookUp.clear();
    m_SpaceVolumes.clear();
    CAppDataManager *appData = CKernel::sAppDataManager();
    m_AppDataVolume = appData ? appData->getVolumeInfo() : CFSVolumeInfo();
    CSpaceManager *manager = CSpaceManager::exists() ? CKernel::sSpaceManager() : nullptr;
    if (!manager)
        return;
    const QList<quint32> ids = manager->getActiveSpaces(false, false);
    for (const quint32 id : ids) {
        const CFSVolumeInfo info = manager->getVolumeInfoForSpace(id);
        if (!info.isValid())
            continue;
        const quint32 serial = info.serialNumber();
        // Two Spaces on one volume give one entry here and two in m_SpaceLookUp. Filling both maps
        // together keeps the rule that setSpaceErrorsForVolume() asserts: a serial number in one
        // is also in the other.
        if (!m_SpaceVolumes.contains(serial))
            m_SpaceVolumes.insert(serial, info);
        m_SpaceLookUp.insert(serial, id);
    }
}

bool CDiskFreeSpaceCheck::checkVolumes(const QMap<quint32, CFSVolumeInfo> &volumes)
{
    bool result = true;
    for (auto it = volumes.constBegin(); it != volumes.constEnd(); ++it) {
        // A copy, because refresh() updates the figures and the map is const.
        CFSVolumeInfo info = it.value();
        // Figures that cannot be read again leave the volume's errors and
        // state as they were.
        if (!info.refresh())
            continue;
        // The two rules are independent: a volume may pass both tests, and a failure is remembered
        // while the remaining volumes are still checked.
        if (isSpaceVolume(info) && !checkSpaceVolume(info))
            result = false;
        if (isAppDataVolume(info) && !checkAppDataVolume(info))
            result = false;
    }
    return result;
}

bool CDiskFreeSpaceCheck::checkAppDataVolume(const CFSVolumeInfo &info)
{
    if (!info.isValid()) {
        kmPrintAssert("info.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The working cache may still grow into its unused budget.
    qint64 unusedBudget = 0;
    if (CWorkingCacheManager *cache = CWorkingCacheManager::exists() ? CKernel::sWorkingCacheManager() : nullptr) {
        cache->updateConfiguredCacheSizes(false);
        unusedBudget = qMax<qint64>(0, cache->getTotalCacheSizes().freeWorkingCacheSize);
    }
    // Example: 600 MiB free on a 20 GiB volume with 550 MiB of unused budget counts as 50 MiB,
    // which is full here, though a Space's rule would find the same volume in order. A negative
    // free size is passed on unchanged, since raising it to 0 would turn "not reported" into full.
    const qint64 freeSize = info.freeSize() < 0 ? info.freeSize() : qMax<qint64>(0, info.freeSize() - unusedBudget);
    const DiskFreeSpaceStatus status = judgeAppDataVolume(info.size(), freeSize);

    CAppDataManager *appData = CKernel::sAppDataManager();
    bool ok = true;
    if (status == DFS_Full) {
        if (appData)
            appData->setError(CAppDataManager::E_DataVolumeFull);
        // The error was set again above, but the entry is written only on the step into full.
        if (m_AppDataVolumeStatus == DFS_Full)
            return true;
        ok = makeLogEntry(info, status, 0).insert();
    } else {
        if (appData)
            appData->unsetError(CAppDataManager::E_DataVolumeFull);
        if (status == m_AppDataVolumeStatus)
            return true;
        // Falling back from full to running out also writes an entry; returning to DFS_Ok only
        // stores the state.
        if (status == DFS_RunningOut)
            ok = makeLogEntry(info, status, 0).insert();
    }
    if (!ok) {
        // The state stays, so that the next check writes the entry again.
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_AppDataVolumeStatus = status;
    return true;
}

bool CDiskFreeSpaceCheck::checkSpaceVolume(const CFSVolumeInfo &info)
{
    if (!info.isValid()) {
        kmPrintAssert("info.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return setSpaceErrorsForVolume(info, judgeSpaceVolume(info.size(), info.freeSize()));
}

bool CDiskFreeSpaceCheck::setSpaceErrorsForVolume(const CFSVolumeInfo &info, DiskFreeSpaceStatus status)
{
    if (!info.isValid()) {
        kmPrintAssert("info.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 serial = info.serialNumber();
    if (!m_SpaceVolumes.contains(serial)) {
        kmPrintAssert("m_SpaceVolumes.contains(info.serialNumber())", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!m_SpaceLookUp.contains(serial)) {
        kmPrintAssert("m_SpaceLookUp.contains(info.serialNumber())", __FILE__, __LINE__, nullptr);
        return false;
    }

    const auto known = m_VolumeStatus.constFind(serial);
    // A volume seen for the first time counts as changed, so one that is already short gets its
    // entries in the first check.
    const bool changed = known == m_VolumeStatus.constEnd() || known.value() != status;
    CSpaceManager *manager = CSpaceManager::exists() ? CKernel::sSpaceManager() : nullptr;
    QList<CDBLog> entries;
    const QList<quint32> ids = m_SpaceLookUp.values(serial);
    for (const quint32 id : ids) {
        const QSharedPointer<CSpace> space = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : nullptr;
        if (!space)
            continue;
        // Applied whether or not the state changed, so a Space that appears on a volume already
        // known as full still gets the error, though no entry.
        if (status == DFS_Full)
            space->setSpaceError(CSpace::E_DiskFull, true);
        else
            space->unsetSpaceError(CSpace::E_DiskFull, true);
        if (changed && status != DFS_Ok)
            entries.append(makeLogEntry(info, status, id));
    }
    // Stored before the entries: a failed insert is not tried again.
    m_VolumeStatus.insert(serial, status);
    if (entries.isEmpty())
        return true;

    // One transaction for all Spaces of the volume: either each gets its entry or none does.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    for (CDBLog &entry : entries) {
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            guard.rollback();
            return false;
        }
    }
    return guard.commit();
}

bool CDiskFreeSpaceCheck::isAppDataVolume(const CFSVolumeInfo &info) const
{
    if (!info.isValid()) {
        kmPrintAssert("info.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!m_AppDataVolume.isValid()) {
        kmPrintAssert("m_AppDataVolume.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return info.serialNumber() == m_AppDataVolume.serialNumber();
}

bool CDiskFreeSpaceCheck::isSpaceVolume(const CFSVolumeInfo &info) const
{
    if (!info.isValid()) {
        kmPrintAssert("info.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_SpaceVolumes.contains(info.serialNumber());
}

CDBLog CDiskFreeSpaceCheck::makeLogEntry(const CFSVolumeInfo &info, DiskFreeSpaceStatus status, quint32 spaceID) const
{
    CDBLog entry;
    // Any state but full gets the running-out type, so callers must not pass DFS_Ok.
    entry.setType(status == DFS_Full ? CDBLogType::LT_NoDiskFreeSpace : CDBLogType::LT_RunningOutOfDiskSpace);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(spaceID);
    entry.setUserID(0);
    entry.setDeviceID(0);
    entry.setAddressID(CUserManager::exists() ? CKernel::sUserManager()->getSelf().getAddressID() : 0);
    entry.setTimestamp(CClock::instance()->now());
    entry.addMeta(CDBLogMetaType::LMT_TotalDiskSize, (unsigned long long)(info.size()));
    // The free size as the volume reports it, without the cache budget deducted, so an entry for a
    // full data volume can show more than the limit.
    entry.addMeta(CDBLogMetaType::LMT_TotalDiskFreeSize, (unsigned long long)(info.freeSize()));
    entry.setDetailString(0, info.volumeName());
    entry.setDetailString(1, info.rootPath().absolutePathAndName());
    return entry;
}
