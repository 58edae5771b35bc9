/*
 * Gives typed access to events that change Space settings, create or delete snapshots, or
 * synchronise tasks. Most accessors map one value to one attribute key through a KmEventView
 * helper, after the caller has matched the event type with isValid. Snapshot times use the event
 * time stamp instead. The Space meta entry holds a name and a value under a single key, so its
 * accessors at the end go through getSpaceMetaData and setSpaceMetaData, which convert between
 * CMetaData and QVariant. Settings are passed on as plain numbers, without range checks or units
 * here.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"
#include "misc/MetaData.h"

// Views of Space settings, snapshots and task synchronisation.

// ---- CSetServerVersionCountEvent

bool CSetServerVersionCountEvent::isValid(CEvent *event) const
{
    // A null event must be caught before the member call, and an invalid one is refused whatever
    // its type.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetServerVersionCount;
}

unsigned int CSetServerVersionCountEvent::getServerVersionCount() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_ServerVersionCount, __LINE__);
}

// No limit is applied at this point, so zero and very large counts are handed on as they are.
void CSetServerVersionCountEvent::setServerVersionCount(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_ServerVersionCount, value, __LINE__);
}

// ---- CSetSpaceMetaDataEvent

bool CSetSpaceMetaDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetSpaceMetaData;
}

// Created and deleted are two separate flags rather than one state. False here does not imply that
// isMetaDeleted is true, and a reader has to look at both.
bool CSetSpaceMetaDataEvent::isMetaCreated() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_MetaCreated, __LINE__);
}

void CSetSpaceMetaDataEvent::setMetaCreated(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_MetaCreated, value, __LINE__);
}

bool CSetSpaceMetaDataEvent::isMetaDeleted() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_MetaDeleted, __LINE__);
}

// Does not clear the created flag. When an event object is reused, set both flags so that they do
// not end up true together.
void CSetSpaceMetaDataEvent::setMetaDeleted(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_MetaDeleted, value, __LINE__);
}

// ---- CSetWebAccessEvent

bool CSetWebAccessEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetWebAccess;
}

// Returned as a bare number; which values are meaningful is not decided here, so callers must be
// ready for one they do not know.
unsigned int CSetWebAccessEvent::getWebAccess() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_WebAccess, __LINE__);
}

void CSetWebAccessEvent::setWebAccess(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_WebAccess, value, __LINE__);
}

// ---- CSetDataRetentionEvent

bool CSetDataRetentionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetDataRetention;
}

// The retention settings live under four keys with independent setters. Changing the type does not
// reset the period, the auto trash flag or the delete guard.
unsigned int CSetDataRetentionEvent::getDataRetentionType() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DataRetentionType, __LINE__);
}

void CSetDataRetentionEvent::setDataRetentionType(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DataRetentionType, value, __LINE__);
}

unsigned int CSetDataRetentionEvent::getDataRetentionPeriod() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DataRetentionPeriod, __LINE__);
}

// The number is stored without a unit or conversion, so writer and reader have to agree on what it
// counts.
void CSetDataRetentionEvent::setDataRetentionPeriod(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DataRetentionPeriod, value, __LINE__);
}

bool CSetDataRetentionEvent::isDataRetentionAutoTrashEnabled() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_DataRetentionAutoTrash, __LINE__);
}

// Pairs with isDataRetentionAutoTrashEnabled, although the names differ; both use
// AK_DataRetentionAutoTrash.
void CSetDataRetentionEvent::setDataRetentionAutoTrash(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_DataRetentionAutoTrash, value, __LINE__);
}

bool CSetDataRetentionEvent::isDataRetentionDeleteGuardEnabled() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_DataRetentionDeleteGuard, __LINE__);
}

// Pairs with isDataRetentionDeleteGuardEnabled. It is independent of the auto trash flag, so
// switching one does not switch the other.
void CSetDataRetentionEvent::setDataRetentionDeleteGuard(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_DataRetentionDeleteGuard, value, __LINE__);
}

// ---- CSetAutomaticTrashCleanupEvent

bool CSetAutomaticTrashCleanupEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetAutomaticTrashCleanup;
}

unsigned int CSetAutomaticTrashCleanupEvent::getTrashExpiry() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_TrashExpiry, __LINE__);
}

// Passed on unconverted. Zero gets no special treatment here, so any meaning it has must come from
// the code that applies the setting.
void CSetAutomaticTrashCleanupEvent::setTrashExpiry(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_TrashExpiry, value, __LINE__);
}

// ---- CSetDefaultJoinModeEvent

bool CSetDefaultJoinModeEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetDefaultJoinMode;
}

unsigned int CSetDefaultJoinModeEvent::getDefaultJoinMode() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DefaultJoinMode, __LINE__);
}

// Takes a plain unsigned int, so the compiler will not stop a caller from passing a number that is
// no join mode.
void CSetDefaultJoinModeEvent::setDefaultJoinMode(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DefaultJoinMode, value, __LINE__);
}

// ---- CCreateSnapshotEvent

bool CCreateSnapshotEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_CreateSnapshot;
}

QDateTime CCreateSnapshotEvent::getCreateTime() const
{
    // A snapshot's creation time is the event time stamp, unlike a folder's, which sits under
    // AK_FileCreateTime. A failed check gives a null QDateTime.
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CCreateSnapshotEvent::setCreateTime(const QDateTime &value)
{
    // The check protects the dereference below it; if it fails, the time stamp keeps its old
    // value.
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

QByteArray CCreateSnapshotEvent::getSnapshotGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotGlobalID, __LINE__);
}

void CCreateSnapshotEvent::setSnapshotGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotGlobalID, value, __LINE__);
}

QByteArray CCreateSnapshotEvent::getResourceGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_ResourceGlobalID, __LINE__);
}

void CCreateSnapshotEvent::setResourceGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_ResourceGlobalID, value, __LINE__);
}

// Uses a snapshot-specific key, not the AK_FileCreatorID of the folder views, so the two creators
// cannot overwrite each other.
QByteArray CCreateSnapshotEvent::getCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotCreatorID, __LINE__);
}

void CCreateSnapshotEvent::setCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotCreatorID, value, __LINE__);
}

// The position is handed over as raw bytes. Nothing here gives it an order, so do not compare two
// positions as if they were numbers.
QByteArray CCreateSnapshotEvent::getSpaceLogPosition() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SpaceLogPosition, __LINE__);
}

void CCreateSnapshotEvent::setSpaceLogPosition(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SpaceLogPosition, value, __LINE__);
}

QString CCreateSnapshotEvent::getKernelVersion() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_KernelVersion, __LINE__);
}

void CCreateSnapshotEvent::setKernelVersion(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_KernelVersion, value, __LINE__);
}

unsigned int CCreateSnapshotEvent::getDatabaseVersion() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DatabaseVersion, __LINE__);
}

void CCreateSnapshotEvent::setDatabaseVersion(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DatabaseVersion, value, __LINE__);
}

// Size shares the general AK_FileSize key. It needs 64 bits: a snapshot of 5 GiB is 5368709120
// bytes, more than the 4294967295 an unsigned 32-bit value can hold.
qint64 CCreateSnapshotEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FileSize, __LINE__);
}

void CCreateSnapshotEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FileSize, value, __LINE__);
}

QByteArray CCreateSnapshotEvent::getFingerPrint() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileFingerPrint, __LINE__);
}

// Stored under the general file key AK_FileFingerPrint. It is not computed or compared with the
// size or content here; the caller supplies it ready-made.
void CCreateSnapshotEvent::setFingerPrint(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileFingerPrint, value, __LINE__);
}

// ---- CDeleteSnapshotEvent

bool CDeleteSnapshotEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_DeleteSnapshot;
}

QDateTime CDeleteSnapshotEvent::getDeleteTime() const
{
    // Deletion time is again the event time stamp, so the creation and deletion views read the
    // same field and only the event type tells which moment is meant.
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CDeleteSnapshotEvent::setDeleteTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// Same key as in CCreateSnapshotEvent, which lets a deletion be matched to the creation that
// carries the same ID.
QByteArray CDeleteSnapshotEvent::getSnapshotGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotGlobalID, __LINE__);
}

void CDeleteSnapshotEvent::setSnapshotGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotGlobalID, value, __LINE__);
}

QByteArray CDeleteSnapshotEvent::getDeleterID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotDeleterID, __LINE__);
}

void CDeleteSnapshotEvent::setDeleterID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotDeleterID, value, __LINE__);
}

// ---- CTaskSynchronizationEvent

bool CTaskSynchronizationEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_TaskSynchronization;
}

QString CTaskSynchronizationEvent::getTaskLockID() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_TaskLockID, __LINE__);
}

void CTaskSynchronizationEvent::setTaskLockID(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_TaskLockID, value, __LINE__);
}

// The remote ID is a signed 64-bit number, while the task lock ID is text. They have separate keys
// and neither is derived from the other.
qint64 CTaskSynchronizationEvent::getTaskLockRemoteID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_TaskLockRemoteID, __LINE__);
}

void CTaskSynchronizationEvent::setTaskLockRemoteID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_TaskLockRemoteID, value, __LINE__);
}

// ---- the Space meta entry

CMetaData CSetSpaceMetaDataEvent::getSpaceMetaData() const
{
    // This accessor reads c directly instead of through a value helper, so it has to do the check
    // itself before the dereference.
    if (!KmEventView::check(c, __LINE__))
        return CMetaData();
    const QVariant value = c->get(CEventAttributeBase::AK_SpaceMetaData);
    // The exact type is tried first and needs no conversion. userType() is used because it yields
    // the registered ID of a custom type, and qMetaTypeId only compiles if CMetaData is declared
    // to Qt's metatype system.
    if (value.userType() == qMetaTypeId<CMetaData>())
        return value.value<CMetaData>();
    // Covers a variant of another type for which a conversion to CMetaData is registered.
    // canConvert speaks for the types, not for this value, so a conversion that fails still ends
    // in a default CMetaData.
    if (value.isValid() && value.canConvert<CMetaData>())
        return value.value<CMetaData>();
    // A missing entry, a foreign type and a failed check look the same to the caller: a
    // default-constructed CMetaData.
    return CMetaData();
}

QString CSetSpaceMetaDataEvent::getMetaName() const
{
    return getSpaceMetaData().name();
}

// Fetches the entry anew on each call and turns its value into text. A value of 42 reads as "42";
// one that Qt cannot turn into a string reads as empty.
QString CSetSpaceMetaDataEvent::getMetaValue() const
{
    return getSpaceMetaData().value().toString();
}

void CSetSpaceMetaDataEvent::setSpaceMetaData(const CMetaData &meta)
{
    // Name and value go in as one object, so the entry is replaced as a whole. The created and
    // deleted flags are not touched.
    if (KmEventView::check(c, __LINE__))
        c->setValue(CEventAttributeBase::AK_SpaceMetaData, meta);
}

void CSetSpaceMetaDataEvent::setSpaceMetaData(const QString &name, const QString &value)
{
    // Building a CMetaData selects the one-argument overload, so this does not call itself, and
    // the check on c happens there.
    setSpaceMetaData(CMetaData(name, QVariant(value)));
}
