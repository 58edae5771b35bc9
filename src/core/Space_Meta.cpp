/*
 * Stores the name/value pairs of a Space in the database, passes changes on to other members as
 * events, and keeps encrypted meta records on the host server. For a pair, the row, the activity
 * entry and the outgoing event share one transaction under LK_DatabaseWrite, so they are committed
 * together; the signal and the message builder follow after the lock scope. Server records are
 * encrypted with the Space key before the transfer. The trash task uses both sides: a local record
 * goes to the server first, then its time and log position enter the statistics that the getters
 * read.
 */
#include "core/Space.h"

#include "core/KMPv3TaskSynchronization.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBSpaceMeta.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/HostTransfer.h"
#include "transfer/KM2Protocol.h"

namespace {

// The activity entry of a changed or deleted pair: name, old value and, for
// a change, the new value.
CDBLog spaceMetaLogEntry(quint32 spaceID, CDBLogType::LogType type, QFlags<CDBLogFlags::LogFlag> flags,
    const QDateTime &time, const CMember &member, const QString &name, const QString &oldValue,
    const QString *newValue)
{
    // The entry is only built here; inserting it is up to the caller, which may need its ID. Slot
    // 2 stays unset for a deletion, so a null `newValue` and an empty string are not the same
    // thing.
    CDBLog entry;
    entry.setTimestamp(time);
    entry.setType(type);
    entry.setFlags(flags);
    entry.setSpaceID(spaceID);
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    entry.setDetailString(0, name);
    entry.setDetailString(1, oldValue);
    if (newValue)
        entry.setDetailString(2, *newValue);
    return entry;
}

} // namespace

// Called with LK_DatabaseWrite held inside the caller's transaction: the
// local member's entry, then the event carrying its ID, queued for upload.
// `value` null: a deletion.
static bool spaceMetaQueueEvent(CSpace *space, const QString &name, const QString &oldValue,
    const QString *newValue)
{
    const quint32 spaceID = space->getSpaceID();
    CEvent event(CEventType::ET_SetSpaceMetaData);
    CEventHeader header(&event);
    header.initHeader(spaceID);
    CSetSpaceMetaDataEvent view(&event);
    // A deletion travels as an empty value plus the deleted mark. A change carries the created
    // mark even if the pair existed before.
    view.setSpaceMetaData(name, newValue ? *newValue : QString());
    if (newValue)
        view.setMetaCreated(true);
    else
        view.setMetaDeleted(true);

    CMember member;
    bool ok = space->getLocalMember(member);
    KM_ASSERT_RETURN(ok, false);
    // The time comes from the event header, so the local entry and the event sent to the others
    // show the same moment.
    CDBLog entry = spaceMetaLogEntry(spaceID,
        newValue ? CDBLogType::LT_SpaceMetaDataChanged : CDBLogType::LT_SpaceMetaDataDeleted,
        CDBLogFlags::LF_None, header.getEventTimeStamp(), member, name, oldValue, newValue);
    ok = entry.insert();
    KM_ASSERT_RETURN(ok, false);
    header.setLogID(entry.getID());
    CSpaceManager *manager = CKernel::sSpaceManager();
    // On failure the caller returns without a commit, so neither the row nor the entry written
    // before is kept without its event. The log ID has to be in the header by now, since the event
    // is handed over here.
    if (!manager || !manager->insertEventOut(space, event)) {
        KM_CRITICAL << "Failed to insert an event?" << spaceID;
        return false;
    }
    return true;
}

// The entry of a change applied from another member's event; nothing for
// no event or this device's own event read back from the server.
static bool spaceMetaLogForeignEvent(CSpace *space, CEvent *event, const QString &name,
    const QString &oldValue, const QString *newValue)
{
    const quint32 spaceID = space->getSpaceID();
    if (!event)
        return true;
    CEventHeader header(event);
    // The entry of an own event was written when spaceMetaQueueEvent() queued it; a second one
    // would list the change twice.
    if (header.isOwnReadBackEvent(spaceID))
        return true;
    CMember member;
    // The author is found by the global device ID in the header. An unknown sender fails the call,
    // and with it the whole change in the caller's transaction.
    bool ok = space->getMemberByGlobalDeviceID(QString::fromLatin1(header.getUserGlobalID()), member);
    KM_ASSERT_RETURN(ok, false);
    CDBLog entry = spaceMetaLogEntry(spaceID,
        newValue ? CDBLogType::LT_SpaceMetaDataChanged : CDBLogType::LT_SpaceMetaDataDeleted,
        CDBLogFlags::LF_Synchronized, header.getEventTimeStamp(), member, name, oldValue, newValue);
    return entry.insert();
}

// `sendEvent` is for a change made on this device, `event` for one received; both together are
// refused, as a received change would go out again. With neither, the pair is stored without event
// or entry. An empty value is refused too: removal is the work of deleteSpaceMetaData().
bool CSpace::setSpaceMetaData(const QString &metaName, const QString &metaValue,
    CDBSpaceMetaType::Type type, bool sendEvent, CEvent *event)
{
    KM_ASSERT_RETURN(!metaName.isEmpty(), false);
    KM_ASSERT_RETURN(!metaValue.isEmpty(), false);
    KM_ASSERT_RETURN(!(sendEvent && event), false);

    bool queued = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        bool ok = false;
        // `ok` false means that the lookup failed and ends the call. A name that does not exist
        // yet shows as an empty row with `ok` true.
        CDBSpaceMeta row = CDBSpaceMeta::getEntryByName(m_SpaceID, metaName, &ok);
        if (!ok)
            return false;
        const bool exists = !row.isEmpty();
        const QString oldValue = exists ? row.getMetaValueString() : QString();
        // Take a pair stored as Local with the value "x". "x" as Global goes on to the write and
        // is announced like a change; "x" as Local ends in the second branch, with no entry, event
        // or signal. A new value takes neither branch and is written.
        if (exists && oldValue == metaValue && row.getType() != type) {
            // The same value under another type: only a Global pair may
            // take over a Local one.
            if (type != CDBSpaceMetaType::Global) {
                KM_CRITICAL << "A space meta name/value pair of different type already exists"
                            << m_SpaceID << metaName;
                return false;
            }
        } else if (exists && oldValue == metaValue) {
            // Nothing to write; a commit keeps a caller's transaction usable.
            return transaction.commit();
        }

        if (!exists)
            row = CDBSpaceMeta();
        row.setSpaceID(m_SpaceID);
        row.setType(type);
        row.setMetaName(metaName);
        row.setMetaValueString(metaValue);
        if (!row.commitDB(CDBSpaceMeta::CommitAuto))
            return false;

        // Only Global pairs are sent. A Local pair with `sendEvent` set takes the other branch,
        // where `event` is null by the assertion above, so it is saved without an entry.
        if (sendEvent && type == CDBSpaceMetaType::Global) {
            if (!spaceMetaQueueEvent(this, metaName, oldValue, &metaValue))
                return false;
            queued = true;
        } else if (!spaceMetaLogForeignEvent(this, event, metaName, oldValue, &metaValue)) {
            return false;
        }
        if (!transaction.commit())
            return false;
    }
    // Emitted after the block, so that slots find committed data and this method's own lock
    // released. The message builder is woken last for the same reason: before the commit there
    // would be no event for it to send.
    emit spaceMetaDataChanged(m_SpaceID);
    if (queued)
        scheduleMessageBuilderAsap();
    return true;
}

// Deleting an unknown name succeeds: no row is touched and `sendEvent` queues nothing, but the
// signal is still emitted. Another member's event is logged even then, with an empty old value.
bool CSpace::deleteSpaceMetaData(const QString &metaName, bool sendEvent, CEvent *event)
{
    KM_ASSERT_RETURN(!metaName.isEmpty(), false);
    KM_ASSERT_RETURN(!(sendEvent && event), false);

    bool queued = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        bool ok = false;
        CDBSpaceMeta row = CDBSpaceMeta::getEntryByName(m_SpaceID, metaName, &ok);
        if (!ok)
            return false;
        const bool exists = !row.isEmpty();
        const QString oldValue = exists ? row.getMetaValueString() : QString();
        if (exists && !row.deleteDB())
            return false;
        if (sendEvent) {
            if (exists && row.getType() == CDBSpaceMetaType::Global) {
                if (!spaceMetaQueueEvent(this, metaName, oldValue, nullptr))
                    return false;
                queued = true;
            }
        } else if (!spaceMetaLogForeignEvent(this, event, metaName, oldValue, nullptr)) {
            return false;
        }
        if (!transaction.commit())
            return false;
    }
    emit spaceMetaDataChanged(m_SpaceID);
    if (queued)
        scheduleMessageBuilderAsap();
    return true;
}

// The modes differ only in the transfer call; an unknown mode fails without contacting the server.
// `abort` is handed to the encryption, not to the transfer. `result` is left to the transfer to
// fill.
bool CSpace::setKMPv3MetaData(const QString &id, const QByteArray &data, CKMPv3SpaceMeta::KMPv3MetaType type,
    QList<ATransfer::CSpaceMetaData> &result, CKMPv3SpaceMeta::CreationMode mode, std::function<bool()> abort)
{
    QByteArray encrypted;
    if (!CSAESWrapper::encryptWithKey(abort, 2, CSAES::CryptType(0), data, getSpaceKeyBytes(), &encrypted))
        return false;
    if (encrypted.size() <= 0) {
        KM_CRITICAL << "meta_data.size <= 0" << data.size() << encrypted.size();
        return false;
    }
    CHostTransfer transfer;
    bool ok = false;
    switch (mode) {
    case CKMPv3SpaceMeta::New:
        ok = transfer.newMeta(m_SpaceID, getSpaceURL(), id, encrypted, getSpaceServerFlags(), getRestoreID(),
            qint32(type), result);
        break;
    case CKMPv3SpaceMeta::Add:
        ok = transfer.addMeta(m_SpaceID, getSpaceURL(), id, encrypted, getSpaceServerFlags(), getRestoreID(),
            qint32(type), result);
        break;
    case CKMPv3SpaceMeta::Put:
        ok = transfer.putMeta(m_SpaceID, getSpaceURL(), id, encrypted, getSpaceServerFlags(), getRestoreID(),
            qint32(type), result);
        break;
    default:
        return false;
    }
    printDebugResult(transfer.getResult());
    return ok;
}

bool CSpace::deleteKMPv3MetaData(const QString &id, CKMPv3SpaceMeta::KMPv3MetaType type)
{
    // The type serves only to refuse SpaceSettings. delMeta() goes by `id` alone, so the caller
    // has to pass the type that belongs to that record.
    const CKMPv3SpaceMeta::KMPv3MetaType mType = type;
    KM_ASSERT_RETURN(mType != CKMPv3SpaceMeta::SpaceSettings, false);
    CHostTransfer transfer;
    const bool ok = transfer.delMeta(m_SpaceID, getSpaceURL(), id, getSpaceServerFlags(), getRestoreID());
    printDebugResult(transfer.getResult());
    return ok;
}

// Accepts SpaceTrash records only. With `local` set, a new position is uploaded first and a failed
// upload leaves the statistics unchanged; otherwise the record is just stored. An invalid time is
// kept as 0.
bool CSpace::setKMPV3TaskSynchronization(const CKMPv3TaskSynchronization &record, bool local)
{
    qint64 time = record.getMetaModified().isValid() ? record.getMetaModified().toMSecsSinceEpoch() : 0;
    if (record.task() != CKMPv3TaskSynchronization::SpaceTrash)
        return false;

    const CKM2Protocol::CKM2LogPos position(record.getValue().toString());
    if (local) {
        const ATransferProtocol::CLogPosPtr stored = getLastTrashTaskLogPos();
        // Both sides are texts produced by CKM2LogPos, so equal positions compare equal. In that
        // case the upload is skipped and the record's own time is stored.
        if (!stored || stored->toString() != position.toString()) {
            QList<ATransfer::CSpaceMetaData> result;
            if (!setKMPv3MetaData(record.getID(), record.toXML(), CKMPv3SpaceMeta::TaskSynchronizations,
                    result, CKMPv3SpaceMeta::Put, &CTask::isApplicationRunning))
                return false;
            // One record was put, so exactly one must come back. Its modification time replaces
            // that of the local record.
            KM_ASSERT_RETURN(result.size() == 1, false);
            const QDateTime modified = result.first().mModified;
            time = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
        }
    }

    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CSpaceStatistics &stats = d->m_ServerStatistics;
    // Time and position are written in one transaction, so the stored two belong to the same
    // record.
    if (!stats.set(CSpaceStatistics::LastTrashTaskTime, qlonglong(time), true, false))
        return false;
    if (!stats.set(CSpaceStatistics::LastTrashTaskLogPosition, position.toString(), true, false))
        return false;
    return transaction.commit();
}

qint64 CSpace::getLastTrashTaskTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.get<long long>(CSpaceStatistics::LastTrashTaskTime, 0LL);
}

bool CSpace::setLastTrashTaskTime(qint64 time)
{
    // The getter takes and releases its read lock before the write lock is requested; an unchanged
    // time costs no write.
    if (getLastTrashTaskTime() == time)
        return true;
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    return d->m_ServerStatistics.set(CSpaceStatistics::LastTrashTaskTime, qlonglong(time), true, false);
}

ATransferProtocol::CLogPosPtr CSpace::getLastTrashTaskLogPos() const
{
    QString text;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        text = d->m_ServerStatistics.get<QString>(CSpaceStatistics::LastTrashTaskLogPosition, QString());
    }
    // The lock covers only the copy of the text. With nothing stored, the result is still an
    // object, built from an empty text, and not a null pointer.
    return ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(text));
}

bool CSpace::setLastTrashTaskLogPos(const QString &logPos)
{
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    return d->m_ServerStatistics.set(CSpaceStatistics::LastTrashTaskLogPosition, logPos, true, false);
}
