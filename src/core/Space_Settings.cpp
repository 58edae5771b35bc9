/*
 * Applies the settings that the members of a Space share: web access, read confirmations, data
 * retention, trash cleanup and default join mode. A local change and a record read from the host
 * server both pass through setSpaceSetting, which compares, publishes if local, and updates row
 * and memory. checkAndUpdateSettings fetches the records, decrypts them and feeds them in one by
 * one. The server version count takes a similar route of its own but travels as an event instead
 * of a record. The records themselves are kept in a map by setting ID, changed under the Space's
 * write lock, while the getters at the end answer from the members that the setters maintain.
 */
#include "core/Space.h"

#include <tuple>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"
#include "transfer/HostTransfer.h"
#include "transfer/KMID.h"

// A shared setting on its way (setSpaceSetting):
//
//   read the value by type ──> author allowed? (foreign records only)
//     ──> changed? ──> publish (local only, no Space lock)
//     ──> LK_DatabaseWrite: columns, entry and event (local, active), commit,
//         memory ──> signals and scheduling

namespace {

// Only this version and later keep settings records.
constexpr uint kSpaceSettingsMajor = 3;
constexpr uint kSpaceSettingsMinor = 6;
constexpr uint kSpaceSettingsPatch = 2;
// The server version count that keeps every version: the only one data
// retention allows.
constexpr quint32 kSpaceSettingsAllVersions = 0xFFFFFFFFu;
// Host-server status bits after which the server is not asked: the Space is
// deleted there, or its host is missing.
constexpr int kSpaceSettingsGoneOnServer = 0x4 | 0x400;

// The value of a setting record, read by its type.
struct SpaceSettingsValue
{
    // Which fields are filled depends on the type: number serves web access, trash cleanup and
    // join mode; enabled to startTime serve read confirmations; the rest serves data retention.
    // Fields of other types keep these defaults.
    uint number = 0;
    bool enabled = false;
    quint64 maxAge = 0;
    uint mode = 0;
    QDateTime startTime;
    bool autoTrash = false;
    bool deleteGuard = false;
    uint retentionType = 0;
    uint period = 0;
};

// Can turn ok to false but never back to true, so a reader may convert several numbers in a row
// and check once at the end.
uint spaceSettingsUInt(const QVariant &value, bool &ok)
{
    bool converted = false;
    const uint number = value.toUInt(&converted);
    ok = ok && converted;
    return number;
}

quint64 spaceSettingsULongLong(const QVariant &value, bool &ok)
{
    bool converted = false;
    const quint64 number = value.toULongLong(&converted);
    ok = ok && converted;
    return number;
}

// False (nothing usable) when a number does not convert or a map is empty.
bool spaceSettingsRead(CKMPv3SpaceSetting::Type type, const QVariant &value, SpaceSettingsValue &out)
{
    bool ok = true;
    switch (type) {
    case CKMPv3SpaceSetting::WebAccessEnabled:
    case CKMPv3SpaceSetting::AutomaticTrashCleanupEnabled:
        out.number = spaceSettingsUInt(value, ok);
        break;
    case CKMPv3SpaceSetting::DefaultJoinMode: {
        // JM_None travels as its 32-bit pattern or as "-1".
        bool converted = false;
        // "-1" fails as unsigned, is read as the signed -1 and becomes 4294967295. A value sent as
        // 4294967295 passes the first conversion and gives the same number.
        out.number = value.toUInt(&converted);
        if (!converted)
            out.number = uint(value.toInt(&converted));
        ok = converted;
        break;
    }
    case CKMPv3SpaceSetting::ReadConfirmationEnabled: {
        const QVariantMap map = value.toMap();
        if (map.isEmpty())
            return false;
        // A missing "enabled" simply reads as false, while a missing "maxAge", "mode" or
        // "startTime" does not convert and makes the whole record unusable.
        out.enabled = map.value(QStringLiteral("enabled")).toBool();
        out.maxAge = spaceSettingsULongLong(map.value(QStringLiteral("maxAge")), ok);
        out.mode = spaceSettingsUInt(map.value(QStringLiteral("mode")), ok);
        const quint64 start = spaceSettingsULongLong(map.value(QStringLiteral("startTime")), ok);
        // A start of 0 leaves startTime invalid, which stands for no time.
        if (start != 0)
            out.startTime = QDateTime::fromMSecsSinceEpoch(qint64(start), Qt::UTC);
        break;
    }
    case CKMPv3SpaceSetting::DataRetentionEnabled: {
        const QVariantMap map = value.toMap();
        if (map.isEmpty())
            return false;
        out.autoTrash = map.value(QStringLiteral("autoTrash")).toBool();
        out.deleteGuard = map.value(QStringLiteral("deleteGuard")).toBool();
        out.retentionType = spaceSettingsUInt(map.value(QStringLiteral("type")), ok);
        out.period = spaceSettingsUInt(map.value(QStringLiteral("period")), ok);
        break;
    }
    default:
        return false;
    }
    return ok;
}

// Flags with the web-access bits of `access`; an unknown value keeps them.
QFlags<CSpace::SpaceFlag> spaceSettingsWebAccessFlags(QFlags<CSpace::SpaceFlag> flags, uint access)
{
    // Three states live in two bits. Each branch clears the opposite bit so that both are never
    // left set by it: going from enabled to WA_Disabled drops SF_WebAccessEnabled first.
    // getWebAccess tests that bit first, so a leftover would hide the new state.
    if (access == CSpace::WA_Disabled) {
        flags &= ~QFlags<CSpace::SpaceFlag>(CSpace::SF_WebAccessEnabled);
        flags |= CSpace::SF_WebAccessDisabled;
    } else if (access == CSpace::WA_Enabled) {
        flags &= ~QFlags<CSpace::SpaceFlag>(CSpace::SF_WebAccessDisabled);
        flags |= CSpace::SF_WebAccessEnabled;
    } else if (access == CSpace::WA_Default) {
        flags &= ~(QFlags<CSpace::SpaceFlag>(CSpace::SF_WebAccessEnabled) | CSpace::SF_WebAccessDisabled);
    }
    return flags;
}

// Milliseconds since 1970; 0 for no time (stored rows read 0 back as 1970).
qint64 spaceSettingsMSecs(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

QFlags<CSpace::SpaceFlag> spaceSettingsSetFlag(QFlags<CSpace::SpaceFlag> flags, CSpace::SpaceFlag flag, bool on)
{
    if (on)
        flags |= flag;
    else
        flags &= ~QFlags<CSpace::SpaceFlag>(flag);
    return flags;
}

} // namespace

// Whether a setting written by someone else may change this Space: records
// of this device pass, others only from an active administrator (the owner
// counted as one) or from the Space's creator. Called without a lock.
static bool spaceSettingsAuthorMayChange(
    CSpace *space, const QString &userName, const quint64 *regServerDeviceID)
{
    // Name and device must both match the login. A record the same user wrote on another device is
    // judged by rights like anyone else's. Callers without a device ID pass null and skip this
    // shortcut.
    if (regServerDeviceID) {
        const CRegServer *login = CKernel::sRegServer();
        if (login && !userName.isEmpty() && userName == login->getRegUserName()
            && *regServerDeviceID == login->getRegServerDeviceID())
            return true;
    }
    if (userName.isEmpty())
        return false;
    KM_SPACE_LOCKER(locker, space, CSpace::LK_Read);
    const QSharedPointer<CSpaceUser> user = space->getUserByUserName(userName);
    if (!user)
        return false;
    // The creator passes here before the status is looked at, so an inactive creator may still
    // change settings.
    if (user->getUserID() == space->getSpaceCreator())
        return true;
    return user->getUserStatus() == CSpaceUser::U_ACTIVE
        && CRightMap::isAdmin(user->getUserRights(space->getSpaceOwner(), true));
}

bool CSpace::mayApplySharedSetting(const CKMPv3SpaceMeta &record)
{
    // Held in a local variable because the check takes a pointer, where null means that no device
    // is known.
    const quint64 device = record.getDeviceID();
    return spaceSettingsAuthorMayChange(this, record.getUserName(), &device);
}

bool CSpace::recordCreationDataRetention(DataRetentionType type, quint32 period, bool autoTrash, bool deleteGuard)
{
    // Stores the retention given for a new Space as it is. Unlike setSpaceSetting it may also
    // lower the period, and it publishes nothing, writes no log entry or event and emits no
    // signal.
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    QFlags<SpaceFlag> flags = d->m_Flags;
    flags = spaceSettingsSetFlag(flags, SF_DataRetentionAutoTrash, autoTrash);
    flags = spaceSettingsSetFlag(flags, SF_DataRetentionDeleteGuard, deleteGuard);
    // One statement for all three columns, so period, type and flags cannot end up from different
    // calls.
    if (!CDBAPI::writeExpecting(QStringLiteral("UPDATE tbl_space SET DataRetentionPeriod = ?, DataRetentionType = ?, "
                                               "Flags = ? WHERE ID = ?"),
            {QVariant(period), QVariant(quint32(type)), QVariant(unsigned(int(flags))), QVariant(m_SpaceID)},
            CDBQuery::One))
        return false;
    d->m_DataRetentionPeriod = period;
    d->m_DataRetentionType = quint32(type);
    d->m_Flags = flags;
    return true;
}

// True means the setting was dealt with, which includes an unchanged value and a foreign record
// that was refused; false means a failure. Must be called without the Space lock, because a local
// change talks to the server on the way. A remoteID is only used for read confirmations.
bool CSpace::setSpaceSetting(const CKMPv3SpaceSetting &setting, bool local, const COptional<quint64> &remoteID)
{
    if (!(setting.getValue().isValid() && CKMPv3SpaceSetting::isKnownSetting(setting.getID()))) {
        kmPrintAssert("setting.value.isValid() && CKMPv3SpaceSetting::isKnownSetting(setting.id)", __FILE__,
            __LINE__, nullptr);
        return false;
    }
    const CKMPv3SpaceSetting::Type type = setting.type();
    SpaceSettingsValue value;
    const bool ok = spaceSettingsRead(type, setting.getValue(), value);
    KM_ASSERT_RETURN(ok, false);

    if (!local) {
        const quint64 device = setting.getDeviceID();
        // A refused record still counts as handled. Returning false would make
        // checkAndUpdateSettings report a failure for a record that will be refused again.
        if (!spaceSettingsAuthorMayChange(this, setting.getUserName(), &device)) {
            KM_WARNING << "Ignored a shared setting of a member without the right to change it. Space:" << m_SpaceID
                       << "Setting:" << setting.getID() << "Author:" << setting.getUserName();
            setSettingsRetrievedFromServer(true);
            return true;
        }
    }

    // What changes, from the stored state.
    bool changed = false;
    // True only for the step from off to on; it decides the order of the two server calls below.
    bool readConfirmationsOn = false;
    CEventType::EventType eventType = CEventType::ET_EndOfStream;
    CDBLogType::LogType logType = CDBLogType::LT_WebAccessChanged;
    {
        // The read lock covers just the comparison and is gone before the server is contacted.
        // Event and log type are picked here too, as the stored state they depend on is at hand.
        KM_SPACE_LOCKER(locker, this, LK_Read);
        switch (type) {
        case CKMPv3SpaceSetting::WebAccessEnabled:
            changed = value.number != uint(getWebAccess());
            eventType = CEventType::ET_SetWebAccess;
            logType = CDBLogType::LT_WebAccessChanged;
            break;
        case CKMPv3SpaceSetting::ReadConfirmationEnabled: {
            const bool storedEnabled = d->m_Flags.testFlag(SF_ReadConfirmations);
            logType = CDBLogType::LT_ReadConfirmationsChanged;
            // Off to on is logged as enabled and on to off as disabled. If the switch stays as it
            // is and only the age or mode differs, the entry remains a plain change.
            if (value.enabled != storedEnabled)
                logType = value.enabled ? CDBLogType::LT_ReadConfirmationsEnabled
                                        : CDBLogType::LT_ReadConfirmationsDisabled;
            readConfirmationsOn = value.enabled && !storedEnabled;
            // A new remote ID is enough to count as a change: with equal settings, a stored ID of
            // 7 and a given ID of 8, the row is still updated.
            changed = value.enabled != storedEnabled || qint64(value.maxAge) != d->m_ReadConfirmationMaxAge
                || value.mode != d->m_ReadConfirmationMode
                || spaceSettingsMSecs(value.startTime) != spaceSettingsMSecs(d->m_ReadConfirmationStartTime)
                || (remoteID && *remoteID != d->m_LastReadConfirmationRemoteID);
            eventType = CEventType::ET_SetReadConfirmation;
            break;
        }
        case CKMPv3SpaceSetting::DataRetentionEnabled: {
            const quint32 storedType = d->m_DataRetentionType;
            // Legal retention is never lifted or changed into another kind.
            if (storedType == DR_None || storedType == value.retentionType) {
                // With 30 stored and the same type, a period of 20 alone changes nothing and 40
                // does. If 20 comes with a different autoTrash, the record is processed, but the
                // stored period stays 30.
                changed = value.period > d->m_DataRetentionPeriod
                    || value.autoTrash != d->m_Flags.testFlag(SF_DataRetentionAutoTrash)
                    || value.deleteGuard != d->m_Flags.testFlag(SF_DataRetentionDeleteGuard);
            }
            eventType = CEventType::ET_SetDataRetention;
            logType = CDBLogType::LT_DataRetentionChanged;
            break;
        }
        case CKMPv3SpaceSetting::AutomaticTrashCleanupEnabled:
            changed = value.number != getTrashExpiry(nullptr);
            eventType = CEventType::ET_SetAutomaticTrashCleanup;
            logType = CDBLogType::LT_AutomaticTrashCleanupChanged;
            break;
        case CKMPv3SpaceSetting::DefaultJoinMode:
            // Compared as signed numbers, so that 4294967295 from the record equals a stored -1.
            changed = int(value.number) != int(d->m_DefaultJoinMode);
            eventType = CEventType::ET_SetDefaultJoinMode;
            logType = CDBLogType::LT_DefaultJoinModeChanged;
            break;
        default:
            return false;
        }
    }

    // Publish first: the other members read the server's copy.
    if (changed && local) {
        // If publishing fails, the method returns before the row or memory is touched, so this
        // device never holds a local setting the server did not accept.
        const QByteArray xml = setting.toXML();
        QList<ATransfer::CSpaceMetaData> stored;
        if (type == CKMPv3SpaceSetting::ReadConfirmationEnabled) {
            const CRegServer *login = sRegServer();
            const QString userName = login ? login->getRegUserName() : QString();
            // Read confirmations need options on the server besides the encrypted record; both
            // must succeed for the change to go on.
            auto setOptions = [&]() {
                CHostTransfer transfer;
                const bool set = transfer.optMeta(m_SpaceID, getSpaceURL(), getSpaceServerFlags(),
                    CKMPv3SpaceMeta::ReadConfirmations, COptional<bool>(value.enabled),
                    COptional<qint64>(qint64(value.maxAge)), userName);
                if (!set)
                    printDebugResult(transfer.getResult());
                return set;
            };
            // When switching on, the options are set first, so the record appears only once the
            // server is prepared. For every other change the record goes first and the options
            // follow.
            if (readConfirmationsOn) {
                if (!setOptions()
                    || !setKMPv3MetaData(setting.getID(), xml, CKMPv3SpaceMeta::SpaceSettings, stored,
                        CKMPv3SpaceMeta::Add, &CTask::isApplicationRunning))
                    return false;
            } else if (!setKMPv3MetaData(setting.getID(), xml, CKMPv3SpaceMeta::SpaceSettings, stored,
                           CKMPv3SpaceMeta::Put, &CTask::isApplicationRunning)
                || !setOptions()) {
                return false;
            }
        } else if (!setKMPv3MetaData(setting.getID(), xml, CKMPv3SpaceMeta::SpaceSettings, stored,
                       CKMPv3SpaceMeta::Put, &CTask::isApplicationRunning)) {
            return false;
        }
    }

    bool phaseChanged = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!changed) {
            // Equal web access does not prove that the phase fits it, so the phase is checked even
            // without a change. This can set phaseChanged and start tasks below although no signal
            // is emitted.
            if (type == CKMPv3SpaceSetting::WebAccessEnabled
                && !checkAndHandlePhaseForWebAccess(WebAccess(value.number), phaseChanged))
                return false;
        } else {
            CDBTransactionGuard transaction;
            if (!transaction.begin())
                return false;
            CDBAPI api;
            // From here on the new state is built in local copies, and the members keep the old
            // values until the commit. That lets every failure simply return, and the log entry
            // below can still read the previous values from the members.
            const QFlags<SpaceFlag> oldFlags = d->m_Flags;
            QFlags<SpaceFlag> flags = oldFlags;
            QDateTime startTime = d->m_ReadConfirmationStartTime;
            qint64 maxAge = d->m_ReadConfirmationMaxAge;
            quint32 mode = d->m_ReadConfirmationMode;
            quint64 lastRemoteID = d->m_LastReadConfirmationRemoteID;
            quint32 period = d->m_DataRetentionPeriod;
            quint32 retentionType = d->m_DataRetentionType;
            int trashExpiry = d->m_TrashExpiry;
            DefaultJoinMode joinMode = d->m_DefaultJoinMode;
            switch (type) {
            case CKMPv3SpaceSetting::WebAccessEnabled:
                flags = spaceSettingsWebAccessFlags(flags, value.number);
                break;
            case CKMPv3SpaceSetting::ReadConfirmationEnabled:
                flags = spaceSettingsSetFlag(flags, SF_ReadConfirmations, value.enabled);
                // Switching off resets start, age, mode and remote ID whatever the record carries,
                // so a later switch-on does not inherit old values.
                if (value.enabled) {
                    startTime = value.startTime;
                    maxAge = qint64(value.maxAge);
                    mode = value.mode;
                    // Without a remote ID the last known one is kept.
                    if (remoteID)
                        lastRemoteID = *remoteID;
                } else {
                    startTime = QDateTime();
                    maxAge = 0;
                    mode = 0;
                    lastRemoteID = 0;
                }
                // Each column is written only if its value differs from the member, so a change of
                // mode alone costs one update.
                if (maxAge != d->m_ReadConfirmationMaxAge
                    && !api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("ReadConfirmationMaxAge"),
                        static_cast<unsigned long long>(maxAge)))
                    return false;
                if (mode != d->m_ReadConfirmationMode
                    && !api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("ReadConfirmationMode"), unsigned(mode)))
                    return false;
                if (spaceSettingsMSecs(startTime) != spaceSettingsMSecs(d->m_ReadConfirmationStartTime)
                    && !api.updateSpaceValueDouble(m_SpaceID, QStringLiteral("ReadConfirmationStartTime"),
                        CQDateTimeConverter::convertQDateTimeToDouble(startTime)))
                    return false;
                if (lastRemoteID != d->m_LastReadConfirmationRemoteID
                    && !api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("LastReadConfirmationRemoteID"),
                        static_cast<unsigned long long>(lastRemoteID)))
                    return false;
                break;
            case CKMPv3SpaceSetting::DataRetentionEnabled:
                flags = spaceSettingsSetFlag(flags, SF_DataRetentionAutoTrash, value.autoTrash);
                flags = spaceSettingsSetFlag(flags, SF_DataRetentionDeleteGuard, value.deleteGuard);
                // A retention period only grows.
                if (period < value.period) {
                    if (!api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("DataRetentionPeriod"), unsigned(value.period)))
                        return false;
                    period = value.period;
                }
                // The comparison above lets a record through only if the stored type was DR_None
                // or already the same, so this normally writes the type once, when retention
                // begins.
                if (retentionType != value.retentionType) {
                    if (!api.updateSpaceValueUInt(
                            m_SpaceID, QStringLiteral("DataRetentionType"), unsigned(value.retentionType)))
                        return false;
                    retentionType = value.retentionType;
                }
                break;
            case CKMPv3SpaceSetting::AutomaticTrashCleanupEnabled:
                // Negative: the interval came from the shared setting.
                if (trashExpiry != -int(value.number)) {
                    if (!api.updateSpaceValueInt(m_SpaceID, QStringLiteral("TrashExpiry"), -int(value.number)))
                        return false;
                    trashExpiry = -int(value.number);
                }
                break;
            case CKMPv3SpaceSetting::DefaultJoinMode:
                // The column is unsigned, so -1 is written as its 32-bit pattern 4294967295, while
                // the member holds the signed value.
                if (int(joinMode) != int(value.number)) {
                    if (!api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("DefaultJoinMode"), unsigned(value.number)))
                        return false;
                    joinMode = DefaultJoinMode(int(value.number));
                }
                break;
            default:
                return false;
            }
            // Web access, read confirmations and retention all change bits of this one column, so
            // it is written once after the switch.
            if (flags != oldFlags
                && !api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("Flags"), unsigned(int(flags))))
                return false;

            const Phase phase = d->m_Phase;
            // Only a local change in these two phases creates an event and a log entry. A record
            // that came from another member just updates the row and is not sent round again.
            if (local && (phase == P_ACTIVE || phase == P_ACTIVE_IMPORT_SPACE_FROM_FS)) {
                CEvent event(eventType);
                CEventHeader header(&event);
                header.initHeader(m_SpaceID);
                if (CGlobalIDGenerator *ids = CGlobalIDGenerator::instance())
                    header.setEventGroupGlobalID(ids->createGlobalID());
                CMember member;
                // The entry needs the user, device and address of this device's own member;
                // without them the change is abandoned uncommitted.
                bool ok = getLocalMember(member);
                KM_ASSERT_RETURN(ok, false);
                CDBLog entry;
                // The time comes from the setting, so the entry carries the same moment as the
                // published record.
                entry.setTimestamp(setting.getTimeStamp());
                entry.setType(logType);
                entry.setFlags(CDBLogFlags::LF_None);
                entry.setSpaceID(m_SpaceID);
                entry.setUserID(member.m_UserID);
                entry.setDeviceID(member.m_DeviceID);
                entry.setAddressID(member.m_AddressID);
                switch (type) {
                case CKMPv3SpaceSetting::WebAccessEnabled: {
                    // getWebAccess still returns the previous state because memory is updated
                    // after the commit. It takes the read lock while the write lock is held, so
                    // the Space lock has to allow this nesting.
                    entry.addMeta(CDBLogMetaType::LMT_WebAccess, quint64(getWebAccess()));
                    entry.addMeta(CDBLogMetaType::LMT_NewWebAccess, value.number);
                    CSetWebAccessEvent(&event).setWebAccess(value.number);
                    break;
                }
                case CKMPv3SpaceSetting::ReadConfirmationEnabled: {
                    CSetReadConfirmationEvent view(&event);
                    // When switching off, the event says only that and no ages or modes are
                    // logged. The start time is sent just when confirmations are switched on, not
                    // with a later change of age or mode.
                    const bool disabled = logType == CDBLogType::LT_ReadConfirmationsDisabled;
                    if (!disabled) {
                        entry.addMeta(CDBLogMetaType::LMT_ReadConfirmationMaxAge, quint64(d->m_ReadConfirmationMaxAge));
                        entry.addMeta(CDBLogMetaType::LMT_ReadConfirmationNewMaxAge, value.maxAge);
                        entry.addMeta(CDBLogMetaType::LMT_ReadConfirmationMode, d->m_ReadConfirmationMode);
                        entry.addMeta(CDBLogMetaType::LMT_ReadConfirmationNewMode, value.mode);
                        view.setMaxAge(qint64(value.maxAge));
                        view.setMode(value.mode);
                    }
                    view.setDisabled(disabled);
                    if (logType == CDBLogType::LT_ReadConfirmationsEnabled)
                        view.setStartTime(value.startTime);
                    break;
                }
                case CKMPv3SpaceSetting::DataRetentionEnabled: {
                    // The members and oldFlags still describe the state before the change, while
                    // value holds the incoming one.
                    entry.addMeta(CDBLogMetaType::LMT_DataRetentionType, d->m_DataRetentionType);
                    entry.addMeta(CDBLogMetaType::LMT_DataRetentionPeriod, d->m_DataRetentionPeriod);
                    entry.addMeta(CDBLogMetaType::LMT_DataRetentionNewPeriod, value.period);
                    entry.addMeta(
                        CDBLogMetaType::LMT_DataRetentionAutoTrash, oldFlags.testFlag(SF_DataRetentionAutoTrash) ? 1 : 0);
                    entry.addMeta(CDBLogMetaType::LMT_DataRetentionNewAutoTrash, value.autoTrash ? 1 : 0);
                    entry.addMeta(CDBLogMetaType::LMT_DataRetentionDeleteGuard, value.deleteGuard ? 1 : 0);
                    CSetDataRetentionEvent view(&event);
                    view.setDataRetentionType(value.retentionType);
                    view.setDataRetentionPeriod(value.period);
                    view.setDataRetentionAutoTrash(value.autoTrash);
                    view.setDataRetentionDeleteGuard(value.deleteGuard);
                    break;
                }
                case CKMPv3SpaceSetting::AutomaticTrashCleanupEnabled:
                    entry.addMeta(CDBLogMetaType::LMT_AutomaticTrashCleanupInterval, getTrashExpiry(nullptr));
                    entry.addMeta(CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval, value.number);
                    CSetAutomaticTrashCleanupEvent(&event).setTrashExpiry(value.number);
                    break;
                case CKMPv3SpaceSetting::DefaultJoinMode: {
                    const int oldMode = int(d->m_DefaultJoinMode);
                    // A previous mode of -1 would widen to 18446744073709551615 as quint64, so
                    // JM_None is logged as 0.
                    entry.addMeta(CDBLogMetaType::LMT_DefaultJoinMode, oldMode == JM_None ? 0 : quint64(oldMode));
                    entry.addMeta(CDBLogMetaType::LMT_NewDefaultJoinMode, value.number);
                    CSetDefaultJoinModeEvent(&event).setDefaultJoinMode(value.number);
                    break;
                }
                default:
                    break;
                }
                // The order matters: the entry has its ID only after the insert, the header needs
                // that ID, and the event must be complete before it is queued.
                ok = entry.insert();
                KM_ASSERT_RETURN(ok, false);
                header.setLogID(entry.getID());
                CSpaceManager *manager = sSpaceManager();
                // No manager means the event cannot be queued, which counts as a failure:
                // otherwise the row would change without the other members being told.
                if (!manager || !manager->insertEventOut(this, event))
                    return false;
            }

            // Runs before the commit, so that a phase that cannot be adapted also keeps the new
            // flags from being committed. The tasks that depend on the phase are started later,
            // outside the lock.
            if (type == CKMPv3SpaceSetting::WebAccessEnabled
                && !checkAndHandlePhaseForWebAccess(WebAccess(value.number), phaseChanged))
                return false;
            if (!transaction.commit())
                return false;

            // The commit has succeeded, so the members may now take over the prepared values,
            // still under the write lock so that readers holding the read lock see them change
            // together.
            d->m_Flags = flags;
            switch (type) {
            case CKMPv3SpaceSetting::ReadConfirmationEnabled:
                d->m_ReadConfirmationStartTime = startTime;
                d->m_ReadConfirmationMaxAge = maxAge;
                d->m_LastReadConfirmationRemoteID = lastRemoteID;
                d->m_ReadConfirmationMode = mode;
                // Only the local path puts its record into the map here and asks for fresh
                // statistics. For a foreign record the map stays as it is.
                if (local) {
                    d->m_SharedSettings.insert(setting.getID(), setting);
                    d->m_ServerStatistics.setRequestedAsap(true);
                }
                break;
            case CKMPv3SpaceSetting::DataRetentionEnabled:
                d->m_DataRetentionPeriod = period;
                d->m_DataRetentionType = retentionType;
                break;
            case CKMPv3SpaceSetting::AutomaticTrashCleanupEnabled:
                d->m_TrashExpiry = trashExpiry;
                break;
            case CKMPv3SpaceSetting::DefaultJoinMode:
                d->m_DefaultJoinMode = joinMode;
                break;
            default:
                break;
            }
        }
    }

    // Set after the record was applied; a failure above returns earlier and leaves the mark alone.
    if (!local)
        setSettingsRetrievedFromServer(true);
    CSpaceManager *manager = sSpaceManager();
    if (local && changed) {
        // The event is committed by now, so the builder can find it. Scheduling it before the
        // commit could let it run too early.
        scheduleMessageBuilderAsap();
        if (type == CKMPv3SpaceSetting::ReadConfirmationEnabled) {
            scheduleReadConfirmationTaskAsap();
            if (manager)
                manager->scheduleStatisticsPollerAsap();
        }
    }
    // Independent of changed, because the phase may also have moved for an unchanged web access
    // value.
    if (phaseChanged) {
        if (manager)
            manager->schedulePhaseTaskAsap();
        toggleTasks(false, false);
    }
    if (changed) {
        emit doSpaceModified(m_SpaceID);
        emit spaceSettingsChanged();
    }
    return true;
}

// Returns false only if an archived Space could not read its records or if a record failed to
// apply. Having nothing to read, or not taking part at all, is a success.
bool CSpace::checkAndUpdateSettings()
{
    const Phase phase = getPhase();
    bool takesPart = false;
    // Synchronizing phases wait for the server statistics. The phases listed below take part
    // without them, and the remaining ones not at all.
    if (SYNC_PHASE(phase)) {
        takesPart = hasStatisticsRetrievedFromServer();
    } else {
        switch (phase) {
        case P_INIT_JOIN:
        case P_INIT_RECOVER:
        case P_RECOVER_DELINFS:
        case P_RECOVER_BACKUPFS:
        case P_USER_LEFT_ARCHIVE:
        case P_USER_LEFT_ARCHIVE_DELINFS:
        case P_USER_LEFT_DELETE:
        case P_USER_LEFT_DELETE_DELINFS:
        case P_ARCHIVED:
        case P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS:
        case P_PIT_RECOVERED:
        case P_CLEANUP_BLOBS:
            takesPart = true;
            break;
        default:
            break;
        }
    }
    if (takesPart) {
        const CVersionNumber version = getServerVersion();
        // Tuples compare number by number: 3.10.0 qualifies because 10 is greater than 6, while
        // 3.6.1 falls short in the last place. A comparison as text would put 3.10 before 3.6.
        takesPart = isKMPv3Compatible()
            && std::make_tuple(version.getMajorNo(), version.getMinorNo(), version.getPatchNo())
                >= std::make_tuple(kSpaceSettingsMajor, kSpaceSettingsMinor, kSpaceSettingsPatch);
    }
    if (!takesPart) {
        // A Space that does not take part has nothing to wait for, so its settings count as
        // retrieved. Without statistics that is not yet certain, and the mark is left for a later
        // call.
        if (hasStatisticsRetrievedFromServer())
            setSettingsRetrievedFromServer(true);
        return true;
    }
    if ((int(getSpaceStatus(SST_All)) & kSpaceSettingsGoneOnServer) != 0)
        return true;

    KM_TRACE << "Reading the shared settings. Space:" << m_SpaceID
             << "URL:" << getSpaceURL().toLogString();
    QList<ATransfer::CSpaceMetaData> records;
    CHostTransfer transfer;
    // An archived Space asks with restore ID 0, every other phase with its own ID.
    const bool fetched = transfer.getMeta(KMID(KMID::Space, m_SpaceID), getSpaceURL(), QString(),
        getSpaceServerFlags(), phase == P_ARCHIVED ? 0 : getRestoreID(), CKMPv3SpaceMeta::SpaceSettings, records,
        COptional<qint64>(), COptional<qint64>());
    if (!fetched) {
        // Only an archived Space treats a failed read as an error. In the other phases the list is
        // emptied, and the check below then handles it like a server without records.
        if (phase == P_ARCHIVED) {
            const ATransfer result = transfer.getResult();
            KM_CRITICAL << "Failed to read the shared settings. Space:" << m_SpaceID << "Result:" << result;
            // A disabled Space is a definite answer, so the settings count as retrieved further
            // down. After any other error the method fails without setting the mark.
            if (result.getErrorCode() != ATransfer::eHostServerErrorSpaceDisabled)
                return false;
            if (result.hasStatusFlags()) {
                bool changed = false;
                bool fetchStatistics = false;
                QBitArray oldRunnability;
                QBitArray newRunnability;
                {
                    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
                    // Taken before and after the status change under the same lock, so the
                    // difference between the two comes from this change. The tasks themselves are
                    // toggled once the lock is released.
                    oldRunnability = getTaskRunnability(transferRunnabilityMask());
                    setSpaceStatus(result.isKMPv3Result(), result.getStatusFlags(), SST_HostServer, E_PollOffline,
                        changed, fetchStatistics);
                    newRunnability = getTaskRunnability(transferRunnabilityMask());
                }
                toggleTasksByRunnability(oldRunnability, newRunnability, false);
                if (fetchStatistics)
                    refreshSpaceStatistics();
                if (changed)
                    emit doSpaceModified(m_SpaceID);
            }
            setSettingsRetrievedFromServer(true);
            return true;
        }
        records.clear();
    }
    if (records.isEmpty()) {
        setSettingsRetrievedFromServer(true);
        return true;
    }

    bool allApplied = true;
    // Fetched once, as all records of a Space are decrypted with the same key.
    const CKeyAES key = getSpaceKeyBytes();
    for (const ATransfer::CSpaceMetaData &record : qAsConst(records)) {
        if (record.mType != CKMPv3SpaceMeta::SpaceSettings)
            continue;
        CKMPv3SpaceSetting setting;
        // Records that cannot be decrypted or are unknown are skipped without failing the run, so
        // one odd record does not block the others.
        if (!setting.fromEncryptedTransferData(record, key, &CTask::isApplicationRunning))
            continue;
        if (!CKMPv3SpaceSetting::isKnownSetting(setting.getID()))
            continue;
        const CKMPv3SpaceSetting::Type type = setting.type();
        // Read confirmations and trash cleanup are not applied from this list, only the three
        // types named here.
        if (type != CKMPv3SpaceSetting::WebAccessEnabled && type != CKMPv3SpaceSetting::DataRetentionEnabled
            && type != CKMPv3SpaceSetting::DefaultJoinMode)
            continue;
        // A failure is remembered, but the remaining records are still tried.
        if (!setSpaceSetting(setting, false, COptional<quint64>()))
            allApplied = false;
    }
    return allApplied;
}

// There are three ways in: sendEvent for a change made here that others must learn of, event for a
// count received from a member, or neither for a silent update. The first two exclude each other.
bool CSpace::setServerVersionCount(quint32 count, bool sendEvent, CEvent *event)
{
    KM_ASSERT_RETURN(!(sendEvent && event), false);
    const quint32 value = count;
    // While a retention period is set, a count of 10 is refused and only 4294967295 passes.
    KM_ASSERT_RETURN(!isDataRetentionEnabled() || (value == (quint32)-1L), false);
    if (count == getServerVersionCount())
        return true;

    // A count from another member's event: only from someone who may change
    // the Space's settings.
    CMember author;
    // An event of this device that was read back is not foreign: it needs no author check and gets
    // no second log entry, only the count is stored if it differs.
    const bool foreign = event && !CEventHeader(event).isOwnReadBackEvent(m_SpaceID);
    if (foreign) {
        const bool ok
            = getMemberByGlobalDeviceID(QString::fromLatin1(CEventHeader(event).getUserGlobalID()), author);
        KM_ASSERT_RETURN(ok, false);
        const QSharedPointer<CSpaceUser> user = getUser(author.m_UserID);
        const QString userName = user ? user->getUserRegName() : QString();
        // If the author's user is not found, the name is empty and the change is refused. No
        // device is passed because events of this device were sorted out above. As with settings,
        // a refusal counts as handled.
        if (!spaceSettingsAuthorMayChange(this, userName, nullptr)) {
            KM_WARNING << "Ignored a server version count of a member without the right to change it. Space:"
                       << m_SpaceID << "Author:" << userName;
            return true;
        }
    }

    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        // Kept for the log entry, which records both the old and the new count.
        const quint32 oldCount = d->m_ServerVersionCount;
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ServerVersionCount"), unsigned(count)))
            return false;
        if (sendEvent || foreign) {
            CEvent out(CEventType::ET_SetServerVersionCount);
            // Looks at the new event when sending and at the received one otherwise, so the log
            // entry gets its timestamp from whichever event carries the change.
            CEventHeader header(sendEvent ? &out : event);
            // For a received event this is the author found above; when sending, it is replaced by
            // the local member.
            CMember member = author;
            if (sendEvent) {
                header.initHeader(m_SpaceID);
                CSetServerVersionCountEvent(&out).setServerVersionCount(count);
                bool ok = getLocalMember(member);
                KM_ASSERT_RETURN(ok, false);
            }
            CDBLog entry;
            entry.setTimestamp(header.getEventTimeStamp());
            entry.setType(CDBLogType::LT_SpaceMaxVersionsOnServerChanged);
            entry.setFlags(sendEvent ? CDBLogFlags::LF_None : CDBLogFlags::LF_Synchronized);
            entry.setSpaceID(m_SpaceID);
            entry.setUserID(member.m_UserID);
            entry.setDeviceID(member.m_DeviceID);
            entry.setAddressID(member.m_AddressID);
            entry.addMeta(CDBLogMetaType::LMT_SpaceMaxVersionsOnServer, oldCount);
            entry.addMeta(CDBLogMetaType::LMT_NewSpaceMaxVersionsOnServer, count);
            bool ok = entry.insert();
            KM_ASSERT_RETURN(ok, false);
            if (sendEvent) {
                // The event to be sent gets the ID of the entry just inserted; a received event is
                // left unchanged.
                header.setLogID(entry.getID());
                CSpaceManager *manager = sSpaceManager();
                if (!manager || !manager->insertEventOut(this, out)) {
                    KM_CRITICAL << "Failed to insert an event?" << m_SpaceID;
                    return false;
                }
            }
        }
        if (!transaction.commit())
            return false;
        // As with the settings, memory follows the commit; a count set earlier would make a retry
        // return at the comparison above.
        d->m_ServerVersionCount = count;
    }
    emit doSpaceModified(m_SpaceID);
    if (sendEvent)
        scheduleMessageBuilderAsap();
    return true;
}

void CSpace::setKMPV3SpaceSettings(const QMap<QString, CKMPv3SpaceSetting> &settings)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // Maps that share their data are equal, so the assignment can be left out. This lock is
        // for memory only; nothing is written to the database here.
        if (!d->m_SharedSettings.isSharedWith(settings))
            d->m_SharedSettings = settings;
    }
    // Scheduled outside the lock, and whenever the map contains such a record, even if it was
    // there before.
    if (settings.contains(CKMPv3SpaceSetting::typeToString(CKMPv3SpaceSetting::ReadConfirmationEnabled)))
        scheduleReadConfirmationTaskAsap();
}

void CSpace::setKMPv3SpaceSetting(const CKMPv3SpaceSetting &setting, bool replace, bool schedule)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // With replace false a record already held under this ID wins, and the given one is
        // dropped without notice.
        if (replace || !d->m_SharedSettings.contains(setting.getID()))
            d->m_SharedSettings.insert(setting.getID(), setting);
    }
    if (schedule && setting.type() == CKMPv3SpaceSetting::ReadConfirmationEnabled)
        scheduleReadConfirmationTaskAsap();
}

COptional<CKMPv3SpaceSetting> CSpace::getKMPv3SpaceSetting(const QString &id, bool take) const
{
    // Taking removes the record, so it needs the write lock, while plain reading gets by with the
    // read lock. Looking up and removing under one lock keeps two callers from taking the same
    // record.
    KM_SPACE_LOCKER(locker, this, take ? LK_Write : LK_Read);
    const auto it = d->m_SharedSettings.constFind(id);
    if (it == d->m_SharedSettings.constEnd())
        return COptional<CKMPv3SpaceSetting>();
    // Copied before the removal, which would leave the iterator pointing to an entry that no
    // longer exists.
    const CKMPv3SpaceSetting setting = it.value();
    if (take)
        d->m_SharedSettings.remove(id);
    return COptional<CKMPv3SpaceSetting>(setting);
}

CSpace::WebAccess CSpace::getWebAccess() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // With neither bit set the answer is WA_Default, meaning that the Space itself makes no
    // choice.
    if (d->m_Flags.testFlag(SF_WebAccessEnabled))
        return WA_Enabled;
    if (d->m_Flags.testFlag(SF_WebAccessDisabled))
        return WA_Disabled;
    return WA_Default;
}

bool CSpace::isReadConfirmationEnabled() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Flags.testFlag(SF_ReadConfirmations);
}

qint64 CSpace::getReadConfirmationMaxAge() const { return d->m_ReadConfirmationMaxAge; }

QDateTime CSpace::getReadConfirmationStartTime() const
{
    // Returned by value, so the copy is made while the lock still keeps writers out.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ReadConfirmationStartTime;
}

quint64 CSpace::getLastReadConfirmationRemoteID() const { return d->m_LastReadConfirmationRemoteID; }

quint32 CSpace::getDataRetentionPeriod() const { return d->m_DataRetentionPeriod; }
// The period alone decides: with a period of 0 retention counts as off, whatever type is stored.
bool CSpace::isDataRetentionEnabled() const { return getDataRetentionPeriod() != 0; }
// Stored as a plain number and converted without a range check, so callers must expect a value
// outside the known types.
CSpace::DataRetentionType CSpace::getDataRetentionType() const { return DataRetentionType(d->m_DataRetentionType.load()); }

bool CSpace::isDataRetentionAutoTrashEnabled() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Flags.testFlag(SF_DataRetentionAutoTrash);
}

bool CSpace::isDataRetentionDeleteGuardEnabled() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Flags.testFlag(SF_DataRetentionDeleteGuard);
}
