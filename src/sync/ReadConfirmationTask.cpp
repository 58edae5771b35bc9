/*
 * Exchanges the read confirmations of one Space with its server and keeps the local rows in step.
 * performTask() runs process() and schedules the next run, sooner after a failure. process() takes
 * a waiting setting from the Space; when confirmations are enabled it fetches new records, gives
 * them local IDs, expires old ones and sends the local user's own, and when disabled it deletes
 * them all. The fetch position and the setting are stored in the last step, so a run that fails
 * earlier starts again from the same position.
 */
#include "sync/ReadConfirmationTask.h"

#include <algorithm>
#include <functional>

#include <QCryptographicHash>
#include <QHash>
#include <QVariantMap>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/KMPv3SpaceMeta.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/KeyAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/DBReadConfirmation.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Optional.h"
#include "transfer/HostTransfer.h"
#include "transfer/KMID.h"
#include "transfer/Transfer.h"

namespace {

// Records per request; a full page means the server may have more.
constexpr int kReadConfirmationPageSize = 1000;
// Five minutes after a run that succeeded, one minute after one that failed.
constexpr quint64 kReadConfirmationRunAgainMs = 300000;
constexpr quint64 kReadConfirmationRetryMs = 60000;
// "<32-character global ID> <user name>": the name starts after the blank.
constexpr int kReadConfirmationGlobalIDLength = 32;
constexpr int kReadConfirmationNameOffset = 33;

// Milliseconds since 1970; 0 for no time, as the Space stores a start time.
qint64 readConfirmationMSecs(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

// Plain ASCII comparisons, independent of the locale: a blank, a null byte or a byte above 127 is
// refused.
bool readConfirmationIsIDCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The same line as for a record that does not decrypt, so that every record
// skipped for its content is found in the log the same way.
void readConfirmationLogUnreadable(const ATransfer::CSpaceMetaData &record)
{
    // At most 20 bytes, 40 hex digits, go into the log; "-" stands for a record without data.
    const QByteArray hex = record.mData.isEmpty() ? QByteArray("-") : record.mData.left(20).toHex();
    KM_CRITICAL << "Unable to decrypt meta data" << record.mGid << "size:" << record.mData.size()
                << "hex:" << hex.constData() << "time:" << record.mModified.toString(Qt::ISODate)
                << "type" << record.mType;
}

// The record's version global ID and user name; false (logged) when the
// record does not decrypt or its text cannot be read.
bool readConfirmationReadRecord(const ATransfer::CSpaceMetaData &record, const CKeyAES &key,
    QByteArray &versionGlobalID, QString &userName)
{
    // Logged here because decryptedData(), which does its own logging, is not called for these
    // records.
    if (record.mData.isEmpty() || key.isEmpty()) {
        readConfirmationLogUnreadable(record);
        return false;
    }
    // decryptedData() logs a record that does not decrypt.
    const QByteArray text = record.decryptedData(&CTask::isApplicationRunning, key);
    if (text.isEmpty())
        return false;
    KM_TRACE << "Read confirmation record:" << text;
    if (!CReadConfirmationTask::readRecordText(text, versionGlobalID, userName)) {
        readConfirmationLogUnreadable(record);
        return false;
    }
    return true;
}

} // namespace

CReadConfirmationTask::CReadConfirmationTask(quint32 spaceID)
    : CSpaceTask(
        TaskReadConfirmation, spaceID, QStringLiteral("CReadConfirmationTask"), QString(), -1)
{
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        // Queued, because the signal is emitted on a task thread: the emit returns at once and the
        // switch board handles it in its own thread.
        const bool connect_result = bool(connect(this, &CReadConfirmationTask::readConfirmationsChanged,
            hub, &CSwitchBoard::readConfirmationsChanged, Qt::QueuedConnection));
        KM_ASSERT(connect_result);
    }
}

CReadConfirmationTask::~CReadConfirmationTask() = default;

// Besides guarding the start, this is the stop test inside the loops of getList() and pushList(),
// so a run ends early once the Space no longer allows it.
bool CReadConfirmationTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(checkExpiry, calledFromPerform) && m_TaskSpace->isReadConfirmationRunnable();
}

void CReadConfirmationTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    // Cleared first, so that a setting left from an earlier run cannot be put back into the Space
    // when this run fails.
    m_ToProcess = CKMPv3SpaceSetting();
    m_HasToProcess = false;
    if (process()) {
        if (isRunnable(false, true))
            schedule(kReadConfirmationRunAgainMs);
        return;
    }
    // The next run processes the setting again, unless a newer one came.
    if (m_HasToProcess && m_TaskSpace)
        m_TaskSpace->setKMPv3SpaceSetting(m_ToProcess, false, false);
    // Nothing is scheduled when the task stopped because it is no longer runnable.
    if (isRunnable(false, true))
        schedule(kReadConfirmationRetryMs);
}

// Returns false as soon as a step fails, which makes performTask() put the taken setting back and
// retry. The steps must therefore bear being repeated.
bool CReadConfirmationTask::process()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();

    QFlags<CSpace::SpaceFlag> flags;
    QDateTime startTime;
    qint64 maxAge = 0;
    uint mode = 0;
    quint64 lastRemoteID = 0;
    {
        // One lock for taking the setting and reading the current values, so that they belong
        // together. It is a write lock because the setting is removed from the Space, and it ends
        // with this block, so that the network and database work below runs without it.
        KM_SPACE_LOCKER(locker, space, CSpace::LK_Write);
        const COptional<CKMPv3SpaceSetting> taken = space->getKMPv3SpaceSetting(
            CKMPv3SpaceSetting::typeToString(CKMPv3SpaceSetting::ReadConfirmationEnabled), true);
        m_HasToProcess = taken.isSet();
        if (m_HasToProcess)
            m_ToProcess = *taken;
        flags = space->getSpaceFlags();
        startTime = space->getReadConfirmationStartTime();
        maxAge = space->getReadConfirmationMaxAge();
        mode = uint(space->getReadConfirmationMode());
        lastRemoteID = space->getLastReadConfirmationRemoteID();
    }

    // Taken out of the Space all the same: a member who may not change the
    // settings cannot switch confirmations off (and wipe them) for everyone.
    if (m_HasToProcess && !space->mayApplySharedSetting(m_ToProcess)) {
        KM_WARNING << "Ignored a read-confirmation setting of a member without the right to change it. Space:"
                   << m_SpaceID << "Author:" << m_ToProcess.getUserName();
        // Cleared so that performTask() does not put the refused setting back if a later step
        // fails.
        m_HasToProcess = false;
        m_ToProcess = CKMPv3SpaceSetting();
    }

    // Without a waiting setting the Space's current values apply, and the rest of the run is the
    // same.
    bool enabled = flags.testFlag(CSpace::SF_ReadConfirmations);
    QDateTime newStartTime = startTime;
    if (m_HasToProcess) {
        if (int(m_ToProcess.getValue().type()) != int(QMetaType::QVariantMap)) {
            kmPrintAssert("(QMetaType::Type)m_ToProcess->value.type() == QMetaType::QVariantMap", __FILE__,
                __LINE__, nullptr);
            // A record without the map cannot say what to do: read as
            // "disabled" it would wipe every confirmation. It is dropped.
            KM_WARNING << "Ignored a read-confirmation setting without values. Space:" << m_SpaceID
                       << "Author:" << m_ToProcess.getUserName();
            m_HasToProcess = false;
            m_ToProcess = CKMPv3SpaceSetting();
        } else {
            const QVariantMap value = m_ToProcess.getValue().toMap();
            enabled = value.value(QStringLiteral("enabled")).toBool();
            maxAge = value.value(QStringLiteral("maxAge")).toLongLong();
            mode = value.value(QStringLiteral("mode")).toUInt();
            const qint64 start = value.value(QStringLiteral("startTime")).toLongLong();
            // 0 means no start time and becomes an invalid QDateTime, which
            // readConfirmationMSecs() turns back into 0; 1000 becomes one second after the start
            // of 1970, UTC.
            newStartTime = start != 0 ? QDateTime::fromMSecsSinceEpoch(start, Qt::UTC) : QDateTime();
        }
    }

    bool changed = false;
    QSet<unsigned int> versionIDs;
    // Not tied to a waiting setting: each run that finds confirmations disabled clears whatever
    // has been stored in the meantime.
    if (!enabled) {
        if (!resetAll())
            return false;
    } else {
        const CNetworkState *network = CNetworkState::instance();
        // Without a connection only fetching and sending are left out; IDs are still looked up and
        // old rows still expire.
        const bool online = network && network->getSyncState() == CNetworkState::SS_On
            && !space->isOffline(CSpace::Errors());
        // A different start time begins a new period, so everything stored before is dropped.
        // Comparing milliseconds makes an invalid time equal to 0 and ignores time zones. As the
        // new time is stored only at the end, a run that fails in between resets once more. The
        // fetch position is not reset.
        if (readConfirmationMSecs(newStartTime) != readConfirmationMSecs(startTime) && !resetAll())
            return false;

        if (online && !getList(lastRemoteID, changed))
            return false;

        // The local user's member IDs: every member row of the own entry.
        QSet<unsigned int> localUserIDs;
        const CUserManager *users = sUserManager();
        const quint32 selfAddressID = users ? users->getSelf().getAddressID() : 0;
        // An address ID of 0 means that the own entry is not known; it would otherwise match
        // members that have no address ID.
        if (selfAddressID != 0) {
            const QHash<quint32, CMember> members = space->getAllDeviceAndUserIDs();
            for (const CMember &member : members) {
                if (member.m_AddressID == selfAddressID && member.m_UserID != 0)
                    localUserIDs.insert(member.m_UserID);
            }
        }
        CDBAPI api;
        // Must follow the fetch: getList() stores rows with only the version's global ID and the
        // user name, and this step is what gives them local IDs.
        if (!api.lookUpAndUpdateLocalIDsForReadConfirmations(m_SpaceID)) {
            KM_WARNING << "Failed to look up the local IDs of read confirmations. Space:" << m_SpaceID;
            return false;
        }

        // Taken once, so that the expiry and the window handed to pushList() are measured from the
        // same moment.
        const QDateTime now = CClock::instance()->now();
        // A maximum age of 0 (the default) sets no age limit: nothing
        // expires, and every opened version is in the window to send. Only a
        // positive age cuts. The expiry is skipped rather than handed no
        // time, which the database reads as "every row".
        const bool ageLimited = maxAge > 0;
        // The age is in seconds: 86400 puts the cut-off one day before now.
        const QDateTime cutOff = ageLimited ? now.addSecs(-maxAge) : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        {
            // Expired open times, expired rows and the local user's marks are committed together,
            // so that a failure in one of them does not leave the others half done.
            CDBTransactionGuard transaction;
            QSet<unsigned int> marked;
            if (!transaction.begin()
                || (ageLimited
                    && (!api.resetVersionOpenTimes(m_SpaceID, cutOff, true, versionIDs)
                        || !api.deleteReadConfirmationsBySpaceID(m_SpaceID, cutOff, true)))
                || !api.updateVersionOpenTimesForLocalUser(m_SpaceID, localUserIDs, marked)
                || !transaction.commit()) {
                KM_WARNING << "Failed to expire read confirmations. Space:" << m_SpaceID;
                return false;
            }
            versionIDs.unite(marked);
        }
        // After the commit, so that the cache cannot reload the old state of these versions.
        if (!versionIDs.isEmpty()) {
            invalidateVersions(versionIDs);
            changed = true;
        }
        if (online && !pushList(cutOff, now, changed))
            return false;
    }

    // Written even when no setting was waiting, because the same call stores the new fetch
    // position. If it fails, the whole run counts as failed and the records are fetched again.
    const CKMPv3SpaceSetting setting
        = CKMPv3SpaceSetting::readConfirmationEnabled(enabled, maxAge, mode, newStartTime);
    if (!space->setSpaceSetting(setting, false, COptional<quint64>(lastRemoteID))) {
        KM_WARNING << "Failed to store the read-confirmation setting. Space:" << m_SpaceID;
        return false;
    }
    if (changed) {
        // Sorted because a QSet has no fixed order. The list may be empty: rows that were fetched
        // or sent set `changed` without adding version IDs.
        QList<unsigned int> ids = versionIDs.values();
        std::sort(ids.begin(), ids.end());
        emit readConfirmationsChanged(m_SpaceID, ids);
    }
    return true;
}

// Fetches page by page from lastRemoteID and moves it along. With 2500 records the pages hold
// 1000, 1000 and 500, and the short one ends the loop; exactly 1000 records cost a second, empty
// request.
bool CReadConfirmationTask::getList(quint64 &lastRemoteID, bool &changed)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CSpace *space = m_TaskSpace.data();
    const CSpaceManager *manager = sSpaceManager();
    const QFlags<CDBHostFlag::Flag> hostFlags
        = manager ? manager->getHostInfo(space->getEncodedServerString()).getFlags() : QFlags<CDBHostFlag::Flag>();
    const CTransferUrl url = space->getSpaceURL();
    const CKeyAES key = space->getSpaceKeyBytes();

    int received = 0;
    do {
        if (!isRunnable(false, true))
            return false;
        const quint64 pageStart = lastRemoteID;
        QList<ATransfer::CSpaceMetaData> records;
        CHostTransfer transfer;
        if (!transfer.getMeta(KMID(KMID::Space, m_SpaceID), url, QString(), hostFlags, 0,
                CKMPv3SpaceMeta::ReadConfirmations, records, COptional<qint64>(qint64(lastRemoteID)),
                COptional<qint64>(qint64(kReadConfirmationPageSize)))) {
            KM_WARNING << "Failed to fetch read confirmations. Space:" << m_SpaceID << "From:" << lastRemoteID;
            return false;
        }
        received = records.size();
        for (const ATransfer::CSpaceMetaData &mdata : records) {
            if (!isRunnable(false, true))
                return false;
            // Only reported: a record of another type is still read like the rest.
            if (mdata.mType != CKMPv3SpaceMeta::ReadConfirmations)
                kmPrintAssert("mdata.mType == CKMPv3SpaceMeta::ReadConfirmations", __FILE__, __LINE__, nullptr);
            QByteArray versionGlobalID;
            QString userName;
            // A skipped record does not move the position itself. The next readable one moves past
            // it; if none follows, the next run is given it again.
            if (!readConfirmationReadRecord(mdata, key, versionGlobalID, userName))
                continue;
            const double time = (!mdata.mCreated.isNull() && mdata.mCreated.isValid())
                ? double(mdata.mCreated.toMSecsSinceEpoch())
                : 0.0;
            bool ok = false;
            // Looked up by version and user, so a newer record for the same pair updates the
            // existing row instead of adding a second one. An empty row means none exists, while
            // `ok` being false means that the lookup failed.
            CDBReadConfirmation row
                = CDBReadConfirmation::getEntryByVersionGlobalIDUserRegName(versionGlobalID, userName, &ok);
            if (!ok)
                return false;
            // Moved before the row is stored. That loses nothing, since a failed commit ends the
            // run and process() then does not store the position.
            lastRemoteID = quint64(mdata.mMetaID);
            const quint64 remoteID = quint64(mdata.mMetaID);
            // Nothing to write or announce. This is also the case for records that pushList() sent
            // itself: it stored them with the server's ID and time, and they come back with a
            // later fetch.
            if (!row.isEmpty() && row.getRemoteID() == remoteID && row.getConfirmationTimeDouble() == time)
                continue;
            row.setSpaceID(m_SpaceID);
            row.setVersionGlobalID(versionGlobalID);
            row.setUserName(userName);
            row.setConfirmationTimeDouble(time);
            row.setRemoteID(remoteID);
            if (!row.commitDB(CDBReadConfirmation::CommitAuto)) {
                KM_WARNING << "Failed to store a read confirmation. Space:" << m_SpaceID << "RemoteID:" << remoteID;
                return false;
            }
            changed = true;
        }
        // A full page that moved nothing on would be asked for again and
        // again.
        if (received == kReadConfirmationPageSize && lastRemoteID == pageStart) {
            KM_WARNING << "Stopped fetching read confirmations: a full page brought no new position. Space:"
                       << m_SpaceID << "From:" << pageStart;
            break;
        }
    } while (received == kReadConfirmationPageSize);
    return true;
}

// Sends one record for each version the local user opened between the two times and stores the
// matching row. Each version is completed before the next, so when the third fails, the first two
// stay stored.
bool CReadConfirmationTask::pushList(const QDateTime &from, const QDateTime &to, bool &changed)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!(from.isValid() && to.isValid())) {
        kmPrintAssert("from.isValid() && to.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();
    const unsigned int localUserID = space->getLocalUser();

    bool ok = false;
    const QList<CDBVersion> versions = CDBVersion::getList(
        CDBAPI().getVersionsForReadConfirmationsToBeSent(m_SpaceID, localUserID, from, to), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Checked before the user name, which is required only when there is something to send.
    if (versions.isEmpty())
        return true;

    const CRegServer *login = sRegServer();
    const QString userName = login ? login->getRegUserName() : QString();
    KM_ASSERT_RETURN(!userName.isEmpty(), false);

    // The loop's own stop test, handed on to setKMPv3MetaData() as well.
    const std::function<bool()> mayGoOn = [this]() { return isRunnable(false, true); };
    for (const CDBVersion &version : versions) {
        if (!isRunnable(false, true))
            return false;
        const QString text
            = QStringLiteral("%1 %2").arg(QString::fromLatin1(version.getGlobalID()), userName);
        QList<ATransfer::CSpaceMetaData> result;
        if (!space->setKMPv3MetaData(recordName(text), text.toUtf8(), CKMPv3SpaceMeta::ReadConfirmations, result,
                CKMPv3SpaceMeta::Add, mayGoOn)) {
            KM_WARNING << "Failed to send a read confirmation. Space:" << m_SpaceID
                       << "Version:" << version.getID();
            return false;
        }
        // One record was sent, so exactly one must come back; its server ID identifies the row
        // below.
        if (result.size() != 1) {
            kmPrintAssert("result.size() == 1", __FILE__, __LINE__, nullptr);
            return false;
        }
        const ATransfer::CSpaceMetaData &stored = result.first();
        const quint64 remoteID = quint64(stored.mMetaID);
        CDBReadConfirmation row = CDBReadConfirmation::getEntryByRemoteID(remoteID, &ok);
        if (!ok)
            return false;
        row.setSpaceID(m_SpaceID);
        row.setFileID(version.getFileID());
        row.setVersionID(version.getID());
        row.setVersionGlobalID(version.getGlobalID());
        row.setUserID(localUserID);
        row.setUserName(userName);
        // The server's creation time, not the local clock, so that getList() later finds the row
        // unchanged.
        row.setConfirmationTimeDouble(
            stored.mCreated.isValid() ? double(stored.mCreated.toMSecsSinceEpoch()) : 0.0);
        row.setRemoteID(remoteID);
        if (!row.commitDB(CDBReadConfirmation::CommitAuto)) {
            KM_WARNING << "Failed to store a sent read confirmation. Space:" << m_SpaceID << "RemoteID:" << remoteID;
            return false;
        }
        changed = true;
    }
    return true;
}

// The same version and user always give the same name: the 16 bytes of the hash as 32 upper-case
// hex digits.
QString CReadConfirmationTask::recordName(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

// Splits by position, not by searching for the blank. 32 ID characters, a blank and "ab" make 35
// bytes, with the name at bytes 33 and 34. Both results are cleared first and set only at the end,
// so they are empty whenever this returns false.
bool CReadConfirmationTask::readRecordText(const QByteArray &text, QByteArray &versionGlobalID, QString &userName)
{
    versionGlobalID.clear();
    userName.clear();
    // 33 bytes hold the ID and the blank but no name, so the shortest readable text has 34.
    if (text.size() <= kReadConfirmationNameOffset)
        return false;
    for (int i = 0; i < kReadConfirmationGlobalIDLength; ++i) {
        if (!readConfirmationIsIDCharacter(text.at(i)))
            return false;
    }
    // The name ends at the first null byte, if there is one. A null byte right at position 33
    // leaves an empty name, and the text is refused.
    int end = text.indexOf('\0', kReadConfirmationNameOffset);
    if (end < 0)
        end = text.size();
    const QString name
        = QString::fromUtf8(text.constData() + kReadConfirmationNameOffset, end - kReadConfirmationNameOffset);
    if (name.isEmpty())
        return false;
    versionGlobalID = text.left(kReadConfirmationGlobalIDLength);
    userName = name;
    return true;
}

// Clears the open times and deletes the confirmations of the whole Space in one transaction, so
// that neither is left without the other.
bool CReadConfirmationTask::resetAll()
{
    QSet<unsigned int> versionIDs;
    {
        CDBAPI api;
        CDBTransactionGuard transaction;
        // The invalid time with `false` selects every row, whatever its age; the versions touched
        // are collected for the cache.
        if (!transaction.begin() || !api.resetVersionOpenTimes(m_SpaceID, QDateTime(), false, versionIDs)
            || !api.deleteReadConfirmationsBySpaceID(m_SpaceID, QDateTime(), false) || !transaction.commit()) {
            KM_WARNING << "Failed to reset the read confirmations. Space:" << m_SpaceID;
            return false;
        }
    }
    // Outside the block, when the transaction is over, so that the cache reloads the committed
    // state.
    invalidateVersions(versionIDs);
    return true;
}

void CReadConfirmationTask::invalidateVersions(const QSet<unsigned int> &versionIDs)
{
    if (versionIDs.isEmpty())
        return;
    // The cache may not exist, in which case there is nothing to refresh.
    if (CGuiItemCache *cache = CGuiItemCache::instance())
        cache->invalidateVersions(versionIDs);
}
