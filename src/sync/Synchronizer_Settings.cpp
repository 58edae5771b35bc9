/*
 * Handles the events that change a space's settings. The handlers for web access, read
 * confirmation, data retention, trash cleanup and default join mode share one path:
 * enterHandler(), an early Success for this device's own read-back, a validity check, then a list
 * of log metas that KM_SETTINGS_HISTORY writes as one history entry before it returns. Old values
 * are read from the space, new ones from the event. The handlers for meta data and the server
 * version count write to the space instead and have no early exit for own read-backs; the latter
 * also trims versions on the device that set the limit.
 */
#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBSpaceMeta.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// Most Space settings travel as shared setting records; the events only tell
// the members who changed what, so their handlers write history and leave the
// setting alone. Meta data and the server version count are applied here.
//
//   log event --> own read-back? -- yes --> Success
//                     '-- no --> sender's member --> activity entry

namespace {

using SynchronizerSettingsMetas = QList<QPair<CDBLogMetaType::LogMetaType, quint64>>;

} // namespace

// The member behind the event's sending device, created when this device
// has not heard of it yet.
static bool synchronizerSettingsSender(CSpace *space, const CEvent &ev, CMember &member)
{
    const quint32 deviceID
        = space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(ev.getUserGlobalID()), ev.m_Header.getUserName());
    // A device ID of 0 counts as a failed lookup, and the member is then not asked for. Both
    // failures look alike to the caller, which reports them as an error.
    return deviceID != 0 && space->getMemberByDeviceID(deviceID, member);
}

// The common tail of the history handlers: the entry of `type` with the
// metas in their order, nothing for this device's own read-back.
static bool synchronizerSettingsHistory(CSpace *space, const CEvent &ev,
    CDBLogType::LogType type, const SynchronizerSettingsMetas &metas, bool &ok)
{
    CMember member;
    // The sender is resolved before the entry is built, because user, device and address below all
    // come from its member record. Without a member no entry is written.
    if (!synchronizerSettingsSender(space, ev, member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        ok = false;
        return false;
    }
    CDBLog entry;
    // The time is the one the event carries, not the local clock, so an entry read late still
    // shows when the setting was changed.
    entry.setTimestamp(ev.getEventTimeStamp());
    entry.setType(type);
    entry.setFlags(CDBLogFlags::LF_Synchronized);
    entry.setSpaceID(space->getSpaceID());
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    for (const auto &meta : metas)
        entry.addMeta(meta.first, meta.second);
    // The outcome goes out twice, through ok and as the return value; the macro below looks only
    // at ok.
    ok = entry.insert();
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return ok;
}

// Ends the handler on both paths, with Error when the entry could not be written and with Success
// otherwise, so a statement placed after it would not run. It uses m_SynchronizerSpace and m_Event
// and therefore works only inside a CSynchronizer method.
#define KM_SETTINGS_HISTORY(type, metas)                                                                       \
    do {                                                                                                       \
        bool historyOk = false;                                                                                \
        synchronizerSettingsHistory(m_SynchronizerSpace, m_Event, (type), (metas), historyOk);          \
        if (!historyOk)                                                                                        \
            KM_FSDB_RETURN(Error);                                                                             \
        KM_FSDB_RETURN(Success);                                                                               \
    } while (false)

bool CSynchronizer::processSetWebAccess()
{
    if (!enterHandler())
        return false;
    // This test comes before the validity check, so a read-back ends in Success without its
    // content being looked at. The other history handlers below keep the same order.
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID()))
        KM_FSDB_RETURN(Success);
    if (!m_Event.m_SetWebAccessEvent.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    SynchronizerSettingsMetas metas;
    // The old value has to come from the space as it is now. Access going from 0 to 1 is logged as
    // LMT_WebAccess 0 and LMT_NewWebAccess 1.
    metas << qMakePair(CDBLogMetaType::LMT_WebAccess, quint64(m_SynchronizerSpace->getWebAccess()))
          << qMakePair(CDBLogMetaType::LMT_NewWebAccess, quint64(m_Event.m_SetWebAccessEvent.getWebAccess()));
    KM_SETTINGS_HISTORY(CDBLogType::LT_WebAccessChanged, metas);
}

bool CSynchronizer::processSetReadConfirmation()
{
    if (!enterHandler())
        return false;
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID()))
        KM_FSDB_RETURN(Success);
    CSetReadConfirmationEvent &view = m_Event.m_SetReadConfirmationEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    SynchronizerSettingsMetas metas;
    // There are three outcomes: a disabling event keeps this type and adds no metas, an event with
    // a start time becomes Enabled, and one without a start time becomes Changed.
    CDBLogType::LogType type = CDBLogType::LT_ReadConfirmationsDisabled;
    if (!view.isDisabled()) {
        type = view.getStartTime().isNull() ? CDBLogType::LT_ReadConfirmationsChanged
                                            : CDBLogType::LT_ReadConfirmationsEnabled;
        // Age and mode are both logged as old and new, even if just one of them differs: going
        // from age 30, mode 1 to age 60, mode 1 gives 30, 60, 1, 1.
        metas << qMakePair(CDBLogMetaType::LMT_ReadConfirmationMaxAge,
                     quint64(m_SynchronizerSpace->getReadConfirmationMaxAge()))
              << qMakePair(CDBLogMetaType::LMT_ReadConfirmationNewMaxAge, quint64(view.getMaxAge()))
              << qMakePair(CDBLogMetaType::LMT_ReadConfirmationMode,
                     quint64(m_SynchronizerSpace->getReadConfirmationMode()))
              << qMakePair(CDBLogMetaType::LMT_ReadConfirmationNewMode, quint64(view.getMode()));
    }
    KM_SETTINGS_HISTORY(type, metas);
}

bool CSynchronizer::processSetDataRetention()
{
    if (!enterHandler())
        return false;
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID()))
        KM_FSDB_RETURN(Success);
    CSetDataRetentionEvent &view = m_Event.m_SetDataRetentionEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    SynchronizerSettingsMetas metas;
    // Type and delete guard are logged with the event's value only, period and auto trash as old
    // and new. Metas hold unsigned numbers, so switches are written as 1 or 0: turning auto trash
    // on gives 0, then 1.
    metas << qMakePair(CDBLogMetaType::LMT_DataRetentionType, quint64(view.getDataRetentionType()))
          << qMakePair(CDBLogMetaType::LMT_DataRetentionPeriod, quint64(m_SynchronizerSpace->getDataRetentionPeriod()))
          << qMakePair(CDBLogMetaType::LMT_DataRetentionNewPeriod, quint64(view.getDataRetentionPeriod()))
          << qMakePair(CDBLogMetaType::LMT_DataRetentionAutoTrash,
                 quint64(m_SynchronizerSpace->isDataRetentionAutoTrashEnabled() ? 1 : 0))
          << qMakePair(CDBLogMetaType::LMT_DataRetentionNewAutoTrash,
                 quint64(view.isDataRetentionAutoTrashEnabled() ? 1 : 0))
          << qMakePair(CDBLogMetaType::LMT_DataRetentionDeleteGuard,
                 quint64(view.isDataRetentionDeleteGuardEnabled() ? 1 : 0));
    KM_SETTINGS_HISTORY(CDBLogType::LT_DataRetentionChanged, metas);
}

bool CSynchronizer::processSetAutomaticTrashCleanup()
{
    if (!enterHandler())
        return false;
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID()))
        KM_FSDB_RETURN(Success);
    CSetAutomaticTrashCleanupEvent &view = m_Event.m_SetAutomaticTrashCleanupEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    SynchronizerSettingsMetas metas;
    // This is the same value that the automatic trash clean-up subtracts, as days, from the
    // current time; here it is only logged as the old interval.
    metas << qMakePair(CDBLogMetaType::LMT_AutomaticTrashCleanupInterval,
                 quint64(m_SynchronizerSpace->getTrashExpiry(nullptr)))
          << qMakePair(CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval, quint64(view.getTrashExpiry()));
    KM_SETTINGS_HISTORY(CDBLogType::LT_AutomaticTrashCleanupChanged, metas);
}

bool CSynchronizer::processSetDefaultJoinMode()
{
    if (!enterHandler())
        return false;
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID()))
        KM_FSDB_RETURN(Success);
    CSetDefaultJoinModeEvent &view = m_Event.m_SetDefaultJoinModeEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    // Casting a negative value to quint64 would log a huge number, -1 for instance as
    // 18446744073709551615, which is why the mode is mapped before it is used.
    const CSpace::DefaultJoinMode current = m_SynchronizerSpace->getDefaultJoinMode();
    // The entry holds no negative values: "none" is recorded as 0.
    const quint64 old = current == CSpace::JM_None ? 0 : quint64(current);
    SynchronizerSettingsMetas metas;
    metas << qMakePair(CDBLogMetaType::LMT_DefaultJoinMode, old)
          << qMakePair(CDBLogMetaType::LMT_NewDefaultJoinMode, quint64(view.getDefaultJoinMode()));
    KM_SETTINGS_HISTORY(CDBLogType::LT_DefaultJoinModeChanged, metas);
}

bool CSynchronizer::processSetSpaceMetaData()
{
    if (!enterHandler())
        return false;
    CSetSpaceMetaDataEvent &view = m_Event.m_SetSpaceMetaDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    // A valid event that is neither a creation nor a deletion leaves the space as it is and still
    // ends in Success.
    if (view.isMetaCreated()) {
        if (!m_SynchronizerSpace->setSpaceMetaData(
                view.getMetaName(), view.getMetaValue(), CDBSpaceMetaType::Global, false, &m_Event))
            KM_FSDB_RETURN(Error);
    } else if (view.isMetaDeleted()) {
        if (!m_SynchronizerSpace->deleteSpaceMetaData(view.getMetaName(), false, &m_Event))
            KM_FSDB_RETURN(Error);
    }
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::processSetServerVersionCount()
{
    if (!enterHandler())
        return false;
    CSetServerVersionCountEvent &view = m_Event.m_SetServerVersionCountEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    // The limit must be stored before the trimming below, since
    // checkAndHandleDeleteVersionsByVersionLimit() reads it from the space and not from the event.
    if (!m_SynchronizerSpace->setServerVersionCount(view.getServerVersionCount(), false, &m_Event))
        KM_FSDB_RETURN(Error);
    // The device that set the limit deletes the versions beyond it.
    if (m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID())
        && !checkAndHandleDeleteVersionsByVersionLimit())
        KM_FSDB_RETURN(Error);
    // Other devices stop at storing the limit; they mark versions as deleted when the deletion
    // events of the setting device reach them.
    KM_FSDB_RETURN(Success);
}

#undef KM_SETTINGS_HISTORY
