// Whether a Space may speak KMPv3 with its host, the defaults it takes from
// the host, and the settings of a Space that belong to this device only.

#include "core/Space.h"

#include <QDate>

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBHost.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/PollFloor.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/TransferManager.h"

namespace {

// The host information of the Space's server; empty without a manager or URL.
CDBHost localSettingsHostOf(const CSpace *space)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QString key = space->getEncodedServerString();
    return manager && !key.isEmpty() ? manager->getHostInfo(key) : CDBHost();
}

} // namespace

// ---- KMPv3 availability -------------------------------------------------------

bool CSpace::isKMPv3Compatible() const
{
    // The stored flag is only the first of three conditions. The host must also be known and
    // support KMPv3 for the registered user name, so the answer can change without
    // setKMPv3SpaceIsCompatible being called.
    if (!d->m_KMPv3Compatible)
        return false;
    const CDBHost host = localSettingsHostOf(this);
    if (host.isEmpty())
        return false;
    const CRegServer *regServer = sRegServer();
    const QString userName = regServer ? regServer->getRegUserName() : QString();
    return !userName.isEmpty() && host.supportsKMPv3(userName);
}

void CSpace::setKMPv3SpaceIsCompatible(bool compatible)
{
    if (compatible == isKMPv3Compatible())
        return;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        d->m_KMPv3Compatible = compatible;
        if (!compatible) {
            // Word 0 starts empty again; its bits are kept in word 1.
            d->m_SpaceStatus[SST_HostServer] = d->m_SpaceStatus[SST_TransferOut];
            d->m_SpaceStatus[SST_TransferOut] = ATransfer::HostServerStatus();
        }
    }
    emit doSpaceModified(m_SpaceID);
    toggleTransferTasks();
}

bool CSpace::useKMPv3() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const CSettings *settings = sSettings();
    // Only the exact text "false" switches KMPv3 off; an empty value, other text or missing
    // settings leave it on.
    return d->m_SpaceURL.logicalProtocol() == 1 && isKMPv3Compatible()
        && !(settings && settings->getSettingAsString(CSetting::ENABLE_KMPV3) == QLatin1String("false"));
}

qint64 CSpace::getKMPv3ReadConfirmationMaxAge() const
{
    // The block ends the lock before the host is looked up through the space manager. An age of 0
    // or less means that the Space has none of its own: 0 gives the host's default, 3600 is
    // returned as it is.
    qint64 age = 0;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        age = d->m_ServerStatistics.get<long long>(CSpaceStatistics::KMPv3ReadConfirmationMaxAge, 0);
    }
    return age > 0 ? age : localSettingsHostOf(this).getDefaultReadConfirmationMaxAge();
}

qint64 CSpace::getKMPv3SoftLockMaxAge() const
{
    qint64 age = 0;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        age = d->m_ServerStatistics.get<long long>(CSpaceStatistics::KMPv3SoftLockMaxAge, 0);
    }
    return age > 0 ? age : localSettingsHostOf(this).getDefaultSoftLockMaxAge();
}

bool CSpace::isKMPv3ReadConfirmationEnabled() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.get<long long>(CSpaceStatistics::KMPv3ReadConfirmationEnabled, 0) != 0;
}

qint64 CSpace::getKMPv3NextPollTime() const { return d->m_KMPv3NextPollTime; }
void CSpace::setKMPv3NextPollTime(qint64 time) { d->m_KMPv3NextPollTime = time; }

quint64 CSpace::getPollInterval() const
{
    const qint64 frequency = localSettingsHostOf(this).getPollFrequency();
    // The shortest poll a host may ask for.
    const qint64 shortest = qint64(kmShortestPollIntervalS()) * 1000;
    // With a floor of 60 s, shortest is 60000: a host asking for 30000 gets 60000, one asking for
    // 90000 gets 90000. The comparison is signed, so a negative frequency yields the floor before
    // the cast could turn it into a huge number.
    return quint64(frequency > shortest ? frequency : shortest);
}

// ---- Trash expiry and data retention ------------------------------------------------

quint32 CSpace::getTrashExpiry(bool *fromSharedSetting) const
{
    // The sign carries the origin: -30 is an interval of 30 from the shared setting, 30 is the
    // same interval without that mark. The value is widened to qint64 before the negation because
    // the smallest int has no positive counterpart in int.
    const int stored = d->m_TrashExpiry;
    if (fromSharedSetting)
        *fromSharedSetting = stored < 0;
    return quint32(stored < 0 ? -qint64(stored) : qint64(stored));
}

bool CSpace::setTrashExpiry(quint32 interval, bool local)
{
    const bool retention = isDataRetentionEnabled();
    const quint32 old = getTrashExpiry(nullptr);
    // With data retention on, the interval can only be set to 0. Without it, the comparison uses
    // the amount alone: if -30 is stored, a request for 30 returns early and the value stays
    // marked as shared.
    if (retention) {
        if (interval != 0) {
            kmPrintAssert("!isDataRetentionEnabled() || (interval == 0)", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (old == 0)
            return true;
    } else if (interval == old) {
        return true;
    }
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!retention && interval != 0 && !getLocalUserRights(true).testFlag(CRightMap::eFileDeleteFinally)) {
            kmPrintAssert("(interval == 0) || getLocalUserRights().testFlag(CRightMap::eFileDeleteFinally)",
                __FILE__, __LINE__, nullptr);
            return false;
        }
        CDBLog entry;
        // Only a local change is logged, with the member who made it, and signalled further down.
        // The member is looked up before the transaction, so a failure here has nothing to roll
        // back.
        if (local) {
            CMember member;
            const bool ok = getLocalMember(member);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            entry.setTimestamp(CClock::instance()->now().toUTC());
            entry.setType(CDBLogType::LT_AutomaticTrashCleanupChanged);
            entry.setFlags(CDBLogFlags::LF_Local);
            entry.setSpaceID(m_SpaceID);
            entry.setUserID(member.m_UserID);
            entry.setDeviceID(member.m_DeviceID);
            entry.setAddressID(member.m_AddressID);
            entry.addMeta(CDBLogMetaType::LMT_AutomaticTrashCleanupInterval, old);
            entry.addMeta(CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval, interval);
        }
        CDBTransactionGuard transaction;
        // The chain stops at the first failure, and without a commit neither the value nor the log
        // entry remains. m_TrashExpiry is set only after success, so until then getTrashExpiry
        // keeps returning the old interval.
        if (!transaction.begin()
            || !CDBAPI().updateSpaceValueInt(m_SpaceID, QStringLiteral("TrashExpiry"), int(interval))
            || (local && !entry.insert()) || !transaction.commit()) {
            KM_WARNING << "Failed to store the trash expiry. Space:" << m_SpaceID << "Interval:" << interval;
            return false;
        }
        d->m_TrashExpiry = int(interval);
    }
    if (local)
        emit doSpaceModified(m_SpaceID);
    if (interval != 0)
        scheduleSynchronizerAsap();
    return true;
}

bool CSpace::hasExceededDataRetentionPeriod(const CDBFile &file) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // Directories and Spaces without retention count as exceeded, a retention type other than
    // DR_Legal does not; only legal retention compares dates.
    if (!isDataRetentionEnabled() || file.isDirectory())
        return true;
    if (getDataRetentionType() != DR_Legal)
        return false;
    // Periods above 11 months are compared by calendar year. With 24 months in 2026, 2026 - 2 =
    // 2024 is greater than a document year of 2023 but not of 2024, whatever the month.
    const quint32 period = getDataRetentionPeriod();
    const QDate today = CClock::instance()->now().toLocalTime().date();
    const quint32 year = quint32(today.year());
    const quint32 month = quint32(today.month());
    // Unsigned on purpose: a document date of month and year 0 wraps to a
    // huge value on the left, so short periods never pass it.
    if (period > 11)
        return year - period / 12 > file.getDocumentYear();
    // The document's month must lie back by more than the period. In March 2026 with 6 months the
    // right side is 24312 + 3 - 6 - 12 = 24297; September 2025 gives 24300 + 9 - 12 = 24297 and is
    // not exceeded, August 2025 gives 24296 and is.
    return file.getDocumentYear() * 12 + file.getDocumentMonth() - 12 < year * 12 + month - period - 12;
}

// ---- Read confirmations and downloads ---------------------------------------------

CSpace::ReadConfirmationMode CSpace::getReadConfirmationMode() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return ReadConfirmationMode(d->m_ReadConfirmationMode.load());
}

bool CSpace::setReadConfirmationMode(ReadConfirmationMode mode)
{
    if (getReadConfirmationMode() == mode)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // The row is written first; if that fails, the old mode stays in memory and no signal is
        // sent. The signal follows after the block, when the lock has been released.
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ReadConfirmationMode"), unsigned(mode)))
            return false;
        d->m_ReadConfirmationMode = quint32(mode);
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setLastReadConfirmationRemoteID(quint64 id)
{
    if (getLastReadConfirmationRemoteID() == id)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(
                m_SpaceID, QStringLiteral("LastReadConfirmationRemoteID"), static_cast<unsigned long long>(id)))
            return false;
        d->m_LastReadConfirmationRemoteID = id;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

CNetworkState::NetworkConnection CSpace::getDownloadNetworkConnection(bool resolveDefault) const
{
    const CNetworkState::NetworkConnection stored = d->m_DownloadNetworkConnection;
    if (stored != CNetworkState::NC_Default || !resolveDefault)
        return stored;
    const CSettings *settings = sSettings();
    return settings ? CNetworkState::NetworkConnection(settings->getSettingAsInt(CSetting::DOWNLOAD_NETWORK_CONNECTION))
                    : stored;
}

bool CSpace::setDownloadNetworkConnection(CNetworkState::NetworkConnection connection)
{
    // Compared unresolved: explicitly choosing the connection that the default happens to stand
    // for is still a change and gets stored.
    if (connection == getDownloadNetworkConnection(false))
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("DownloadNetworkConnection"), unsigned(connection)))
            return false;
        d->m_DownloadNetworkConnection = connection;
    }
    // Resolved this time, so a Space left on NC_Default also stops its downloads when the general
    // setting is NC_None.
    if (getDownloadNetworkConnection(true) != CNetworkState::NC_None)
        toggleDownloaderAndOfflineAvailableTask();
    else if (CTransferManager *transfers = CTransferManager::instance())
        transfers->stopCurrentDownloads(m_SpaceID);
    emit doSpaceModified(m_SpaceID);
    return true;
}

// ---- Marks of the automatic trash task ----------------------------------------------

bool CSpace::isAutomaticFileTrashingInProgress() const { return d->m_AutomaticFileTrashingInProgress; }
// The mark lives in memory and nothing here ends it by itself: code that sets it has to clear it
// on each way out.
void CSpace::setAutomaticFileTrashingInProgress(bool inProgress) { d->m_AutomaticFileTrashingInProgress = inProgress; }
bool CSpace::isAutomaticTrashCleanupInProgress() const { return d->m_AutomaticTrashCleanupInProgress; }
void CSpace::setAutomaticTrashCleanupInProgress(bool inProgress) { d->m_AutomaticTrashCleanupInProgress = inProgress; }
