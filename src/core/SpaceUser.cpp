/*
 * Keeps the members of a Space findable by device, and holds one user of a Space with its rights,
 * status and devices. CDeviceMap guards its two tables with a read-write lock; CSpaceUser takes no
 * lock here. Changes to a user's status or rights go to the database first, then to memory, and
 * are then announced with doUserModified, which the constructor passes on to the switch board.
 * Name, email and the inbox or master role are not stored with the user but looked up through its
 * address ID on each call.
 */
#include "core/SpaceUser.h"

#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/UserProfile.h"

// ---- CDeviceMap ------------------------------------------------------------------
// Arguments are checked before the lock is taken, so an assertion report never
// runs under it.

bool CDeviceMap::add(const QString &globalID, const CMember &member)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!deviceGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!member.isValid()) {
        kmPrintAssert("member.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    QWriteLocker locker(&m_Lock);
    // m_Members is keyed by device ID, and m_DeviceIDs leads from the global ID to that device ID.
    // Both change under one write lock, so a reader cannot meet a global ID whose member is still
    // to come.
    m_Members.insert(member.m_DeviceID, member);
    m_DeviceIDs.insert(globalID, member.m_DeviceID);
    return true;
}

bool CDeviceMap::remove(const QString &globalID)
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!deviceGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    QWriteLocker locker(&m_Lock);
    const auto it = m_DeviceIDs.find(globalID);
    if (it == m_DeviceIDs.end())
        return false;
    // The member goes first because its key is read through the iterator, which erase() makes
    // invalid.
    m_Members.remove(it.value());
    m_DeviceIDs.erase(it);
    return true;
}

// An unknown device simply gives false. A member without a global ID is left in place and reported
// as an assertion, also with false.
bool CDeviceMap::remove(quint32 deviceID)
{
    if (deviceID == 0) {
        kmPrintAssert("(deviceID > 0)", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool withoutGlobalID = false;
    {
        QWriteLocker locker(&m_Lock);
        if (!m_Members.contains(deviceID))
            return false;
        // The table is keyed by global ID, so finding the entry for a device ID takes a walk
        // through it.
        auto it = m_DeviceIDs.begin();
        while (it != m_DeviceIDs.end() && it.value() != deviceID)
            ++it;
        if (it == m_DeviceIDs.end()) {
            withoutGlobalID = true;
        } else {
            m_DeviceIDs.erase(it);
            m_Members.remove(deviceID);
        }
    }
    // Reported only here, after the inner block has released the write lock.
    if (withoutGlobalID) {
        kmPrintAssert("!deviceGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

CMember CDeviceMap::getMember(quint32 deviceID) const
{
    if (deviceID == 0) {
        kmPrintAssert("deviceID", __FILE__, __LINE__, nullptr);
        return CMember();
    }
    QReadLocker locker(&m_Lock);
    return m_Members.value(deviceID);
}

CMember CDeviceMap::getMember(const QString &globalID) const
{
    if (globalID.isEmpty()) {
        kmPrintAssert("!deviceGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CMember();
    }
    QReadLocker locker(&m_Lock);
    const auto it = m_DeviceIDs.constFind(globalID);
    return it == m_DeviceIDs.constEnd() ? CMember() : m_Members.value(it.value());
}

quint32 CDeviceMap::getUserID(quint32 deviceID) const
{
    if (deviceID == 0) {
        kmPrintAssert("(deviceID > 0)", __FILE__, __LINE__, nullptr);
        return 0;
    }
    QReadLocker locker(&m_Lock);
    // For an unknown device this is the user ID of a default-constructed member.
    return m_Members.value(deviceID).m_UserID;
}

QString CDeviceMap::getDeviceGlobalID(quint32 deviceID) const
{
    if (deviceID == 0) {
        kmPrintAssert("(deviceID > 0)", __FILE__, __LINE__, nullptr);
        return QString();
    }
    QReadLocker locker(&m_Lock);
    for (auto it = m_DeviceIDs.constBegin(); it != m_DeviceIDs.constEnd(); ++it) {
        if (it.value() == deviceID)
            return it.key();
    }
    return QString();
}

QHash<quint32, CMember> CDeviceMap::getLocalDeviceMap() const
{
    QReadLocker locker(&m_Lock);
    // The caller gets a snapshot: later add() or remove() calls do not change it, and it can be
    // walked without the lock.
    return m_Members;
}

void CDeviceMap::clear()
{
    QWriteLocker locker(&m_Lock);
    m_DeviceIDs.clear();
    m_Members.clear();
}

// ---- CSpaceUser ------------------------------------------------------------------

CSpaceUser::CSpaceUser()
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    // Signal is connected to signal, and queued: receivers behind the switch board run later from
    // the event loop, not inside the method that emits. Without a switch board the user still
    // works, but its changes are not passed on.
    const bool connect_result = hub
        && connect(this, &CSpaceUser::doUserModified, hub, &CSwitchBoard::doUserModified,
            Qt::QueuedConnection);
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CSpaceUser::~CSpaceUser()
{
    // This drops the user's references only; a device that someone else still holds through its
    // shared pointer lives on.
    deleteAllDevices();
}

void CSpaceUser::setUserDetails(quint32 userID, quint32 spaceID, quint32 addressID,
    QString userRegName, UStatus status, CRightMap::ERightFlags rights, const QDateTime &joinTime)
{
    m_UserID = userID;
    m_SpaceID = spaceID;
    m_AddressID = addressID;
    m_UserRegName = userRegName;
    m_Status = status;
    m_Rights = rights;
    m_JoinTime = joinTime;
}

void CSpaceUser::setUserDetails(CDBQuery &row, CDeviceMap &map)
{
    const double joinMs = row.valueAsDouble(QStringLiteral("JoinTime"), nullptr, true);
    // The column holds milliseconds since 1970 in UTC. 0 becomes a null time instead of 1 January
    // 1970, while 86400000 becomes 2 January 1970, 00:00.
    const QDateTime joinTime
        = joinMs != 0 ? QDateTime::fromMSecsSinceEpoch(qint64(joinMs), Qt::UTC) : QDateTime();
    const auto rights
        = CRightMap::ERightFlags(int(row.valueAsUInt(QStringLiteral("UserRights"), nullptr, true)));
    const auto status = UStatus(row.valueAsInt(QStringLiteral("UserStatus"), nullptr, true));
    const QString name = row.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
    const quint32 addressID = row.valueAsUInt(QStringLiteral("AddressID"), nullptr, true);
    const quint32 spaceID = row.valueAsUInt(QStringLiteral("UserSpaceID"), nullptr, true);
    const quint32 userID = row.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    setUserDetails(userID, spaceID, addressID, name, status, rights, joinTime);

    // Needs the call above to have run, since the query uses m_UserID and each device receives
    // m_AddressID. Devices already in m_Devices are not cleared; one with the same ID is replaced.
    CDBQuery devices = CDBAPI().getUserDevices(m_UserID, 0, 0);
    while (devices.next()) {
        const QSharedPointer<CUserDevice> device(new CUserDevice);
        device->setDeviceDetails(m_AddressID, devices, map);
        m_Devices.insert(device->getDeviceID(), device);
    }
}

QString CSpaceUser::getUserStatusMessage() const
{
    // U_NOT_IN_SPACE is treated like an unknown value: it asserts and gives an empty text. The
    // third argument of translate() is part of the lookup key, so changing it loses the existing
    // translations.
    switch (m_Status) {
    case U_ACTIVE:
        return QCoreApplication::translate("CSpaceUser", "Joined Space", "SPACEFOLDER");
    case U_INVITED_NOT_REGISTERED:
        return QCoreApplication::translate("CSpaceUser", "Invited via email");
    case U_INVITED:
        return QCoreApplication::translate("CSpaceUser", "Invited");
    case U_INACTIVE:
        return QCoreApplication::translate("CSpaceUser", "Left Space", "SPACEFOLDER");
    case U_KICKED:
        return QCoreApplication::translate("CSpaceUser", "Kicked", "SPACEFOLDER");
    case U_NOT_IN_SPACE:
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return QString();
    }
}

bool CSpaceUser::setUserStatus(UStatus status, QDateTime time, bool statusOnly)
{
    // An unchanged status counts as success, but the given time is then not stored and no signal
    // is sent.
    if (m_Status == status)
        return true;
    if (!CDBAPI().updateUserStatus(m_UserID, status, time, statusOnly))
        return false;
    // Set only after the write succeeded, so a failure leaves memory with the old status and sends
    // no signal.
    m_Status = status;
    emit doUserModified(m_SpaceID, m_UserID);
    return true;
}

bool CSpaceUser::setUserRights(CSpace *space, bool sendEvent, quint32 rights)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Compares with the effective rights, not with m_Rights: for an inbox user that is the fixed
    // value from getUserRights().
    if (getUserRights() == rights)
        return true;
    // A Master-User keeps its rights whatever anyone sets.
    if (CRightMap::isMasterUser(m_Rights))
        return true;
    // Read before anything changes, because the activity entry records both the old and the new
    // rights.
    const quint32 oldRights = getUserRights();

    // The column, the activity entry and the queued event go together or
    // not at all.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    if (!CDBAPI().updateUserUInt(m_UserID, QStringLiteral("UserRights"), rights))
        return false;
    if (sendEvent) {
        const QString regUserName = getUserRegName();
        const QString regEmail = getRegEmail();
        // The event names the user by registered name or email, so one of them must be present.
        // Returning here leaves the transaction uncommitted, although the column was already
        // updated.
        if (regUserName.isEmpty() && regEmail.isEmpty()) {
            kmPrintAssert("(!reg_user_name.isEmpty() || !reg_email.isEmpty())", __FILE__, __LINE__, nullptr);
            return false;
        }
        CEvent event(CEventType::ET_SetUserData);
        event.m_Header.initHeader(m_SpaceID);
        event.m_SetUserDataEvent.setUserNameOrEmail(regUserName, regEmail);
        event.m_SetUserDataEvent.setUserRights(CRightMap::ERightFlags(int(rights)));

        CMember creator;
        // The creator is the member whose device the event itself names. The activity entry is
        // credited to that member, while the user whose rights change appears in the detail
        // strings and the meta values.
        if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), creator)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        CDBLog log;
        log.setTimestamp(event.getEventTimeStamp());
        log.setType(CDBLogType::LT_UserRightsChanged);
        log.setFlags(CDBLogFlags::LF_None);
        log.setSpaceID(m_SpaceID);
        log.setUserID(creator.m_UserID);
        log.setDeviceID(creator.m_DeviceID);
        log.setAddressID(creator.m_AddressID);
        log.setDetailString(0, regUserName);
        log.setDetailString(1, regEmail);
        log.addMeta(CDBLogMetaType::LMT_UserID, m_UserID);
        log.addMeta(CDBLogMetaType::LMT_AddressID, m_AddressID);
        log.addMeta(CDBLogMetaType::LMT_UserRights, oldRights);
        log.addMeta(CDBLogMetaType::LMT_NewUserRights, rights);
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // The event refers to the activity entry by its ID, so the entry has to be inserted before
        // the event is queued.
        event.m_Header.setLogID(log.getID());
        CSpaceManager *spaces = sSpaceManager();
        // insertEventOut logs the failure itself.
        if (!spaces || !spaces->insertEventOut(space, event))
            return false;
    }
    if (!transaction.commit())
        return false;

    // Memory follows only after the commit; the earlier failure exits leave m_Rights untouched.
    m_Rights = CRightMap::ERightFlags(int(rights));
    // When the local user is the one changed, the Space's read-only state follows. It is derived
    // from the rights the Space reports, not from the argument: without eFileChange the Space
    // becomes read-only.
    if (space->getLocalUser() == m_UserID) {
        const bool readOnly = !(space->getLocalUserRights(true) & CRightMap::eFileChange);
        space->setIsReadOnlySpace(readOnly, true);
    }
    emit doUserModified(m_SpaceID, m_UserID);
    return true;
}

CUserAddress CSpaceUser::address() const
{
    CUserManager *manager = sUserManager();
    // Address ID 0 means no address. The callers below then work on a default-constructed address
    // instead of having to check for null.
    if (m_AddressID == 0 || !manager)
        return CUserAddress();
    return manager->getAddress(m_AddressID);
}

CRightMap::ERightFlags CSpaceUser::getUserRights(quint32 ownerUserID, bool ownerAsAdmin) const
{
    // The order decides: an inbox user gets its fixed rights even when it is the owner and
    // whatever m_Rights holds.
    if (isInboxUser())
        return CRightMap::ERightFlags(0x541);
    // 0x7FF sets the lowest eleven bits. The owner gets it only when the caller asks for it and
    // the stored rights are not those of a Master-User; m_Rights itself stays as it is.
    if (ownerAsAdmin && !CRightMap::isMasterUser(m_Rights) && m_UserID == ownerUserID)
        return CRightMap::ERightFlags(0x7FF);
    return m_Rights;
}

bool CSpaceUser::isInboxUser() const
{
    const CUserAddress entry = address();
    // An address marked as both counts as a master user, not as an inbox user. Both tests use the
    // same looked-up address.
    return !entry.isMasterUser() && entry.isInboxUser();
}

bool CSpaceUser::isMasterUser() const
{
    // Asks the address, whereas setUserRights() and getUserRights() test the stored rights; the
    // two answers come from different sources.
    return address().isMasterUser();
}

QString CSpaceUser::getRegServerName() const
{
    const QString name = address().getRegServerName();
    if (!name.isEmpty())
        return name;
    // An address without a server name is taken to belong to the server of the current login;
    // without a login the result is empty.
    const CRegServer *login = sRegServer();
    return login ? login->getRegServerName() : QString();
}

QString CSpaceUser::getRegEmail() const
{
    return address().getRegEmail();
}

CUserProfile CSpaceUser::getUserProfile() const
{
    const CUserAddress entry = address();
    CUserProfile profile;
    profile.m_Name = entry.getFullName();
    profile.m_Email = entry.getRegEmail();
    profile.m_Phone = entry.getPhone();
    profile.m_Mobile = entry.getMobile();
    return profile;
}

QString CSpaceUser::getDisplayName(quint32 spaceID) const
{
    QFlags<CRightMap::ERightFlag> rights;
    const CSpaceManager *spaces = sSpaceManager();
    // Without eMemberVisible, or when the local user's rights cannot be found, other members stay
    // anonymous: address ID 42 shows as "User #42". The local user is recognised by its registered
    // name and is still shown normally.
    const bool known = spaces && spaces->getLocalUserRights(spaceID, rights, true);
    if (!known || !rights.testFlag(CRightMap::eMemberVisible)) {
        const CRegServer *login = sRegServer();
        const bool isLocalUser = login && m_UserRegName == login->getRegUserName();
        if (!isLocalUser)
            return QStringLiteral("User #%1").arg(m_AddressID);
    }
    const CSettings *settings = sSettings();
    CUserManager *manager = sUserManager();
    // The full name wins when the setting is on, but an empty one falls through to the names
    // below.
    if (settings && manager && settings->getSettingAsBool(CSetting::DISPLAY_FULL_NAME)) {
        const QString fullName = manager->getFullNameByAdressID(m_AddressID);
        if (!fullName.isEmpty())
            return fullName;
    }
    const QString email = getRegEmail();
    // With no registered name the email is returned, even if it is empty too. With both present
    // the registered name wins, unless isMagicName() accepts it; then the email is shown.
    if (m_UserRegName.isEmpty())
        return email;
    if (email.isEmpty())
        return m_UserRegName;
    if (CUserAddress::isMagicName(m_UserRegName))
        return email;
    return m_UserRegName;
}

// ---- Devices ---------------------------------------------------------------------

void CSpaceUser::addDevice(quint32 deviceID, quint32 userID, quint32 addressID, QString globalID,
    CUserDevice::DStatus status, quint32 regServerDeviceID, QDateTime time,
    CSettings::DevCat category, QString name, QString type, CDeviceMap &map)
{
    const QSharedPointer<CUserDevice> device(new CUserDevice);
    // The one given time fills both time arguments of the device.
    device->setDeviceDetails(deviceID, userID, addressID, globalID, status, regServerDeviceID, time,
        time, category, name, type, map);
    // A device already stored under this ID is replaced. The new one is in the container before
    // the others are deactivated, and its global ID keeps it from being switched off itself.
    m_Devices.insert(deviceID, device);
    if (status == CUserDevice::D_ACTIVE)
        deactivateLocalDevices(regServerDeviceID, globalID, time);
    emit doUserModified(m_SpaceID, m_UserID);
}

bool CSpaceUser::setDeviceStatus(
    CSpace *space, quint32 deviceID, CUserDevice::DStatus status, QDateTime time)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CUserDevice> device = m_Devices.value(deviceID);
    if (!device)
        return false;
    // A failed write is a failure: the device keeps its status and nothing
    // else changes.
    if (!device->setDeviceStatus(status, time))
        return false;
    // Leaving the active state removes the device's soft locks from the Space; becoming active
    // instead retires the other devices with the same installation ID.
    if (status != CUserDevice::D_ACTIVE) {
        // A device known only from its events has no installation ID and so
        // no soft locks of its own.
        if (device->getRegServerDeviceID() != 0)
            space->deleteAllSoftLocks(quint64(device->getRegServerDeviceID()));
    } else
        deactivateLocalDevices(device->getRegServerDeviceID(), device->getDeviceGlobalID(), time);
    emit doUserModified(m_SpaceID, m_UserID);
    return true;
}

// Keeps one device per installation active. With devices A and B both on installation 9 and C on
// 4, activating B sets A to inactive and leaves B and C alone.
void CSpaceUser::deactivateLocalDevices(quint32 regServerDeviceID, QString globalID, QDateTime time)
{
    // qAsConst() keeps the loop from detaching the shared container, which a non-const range would
    // do.
    for (const QSharedPointer<CUserDevice> &device : qAsConst(m_Devices)) {
        if (device->getRegServerDeviceID() != regServerDeviceID
            || device->getDeviceGlobalID() == globalID)
            continue;
        // A failed write is only logged: the loop goes on with the next device, and the caller
        // does not learn of it.
        if (!device->setDeviceStatus(CUserDevice::D_INACTIVE, time)) {
            KM_WARNING << "Unable to deactivate device:" << m_UserID << device->getDeviceID()
                       << regServerDeviceID;
        }
    }
}

void CSpaceUser::deleteAllDevices()
{
    m_Devices.clear();
}

QSharedPointer<CUserDevice> CSpaceUser::getDeviceByGlobalID(const QString &globalID) const
{
    // Compares device by device, since m_Devices is keyed by device ID; the result is null when
    // none matches.
    for (const QSharedPointer<CUserDevice> &device : m_Devices) {
        if (device->getDeviceGlobalID() == globalID)
            return device;
    }
    return QSharedPointer<CUserDevice>();
}

int CSpaceUser::getActiveDeviceCount()
{
    int count = 0;
    for (const QSharedPointer<CUserDevice> &device : qAsConst(m_Devices)) {
        if (device->getDeviceStatus() == CUserDevice::D_ACTIVE)
            ++count;
    }
    return count;
}

QSharedPointer<CUserDevice> CSpaceUser::getLastActiveDevice() const
{
    QSharedPointer<CUserDevice> last;
    for (const QSharedPointer<CUserDevice> &device : m_Devices) {
        if (device->getDeviceStatus() != CUserDevice::D_ACTIVE)
            continue;
        // The strict comparison keeps the device met first when times are equal: with 10:00, 12:00
        // and 12:00 the first 12:00 stays. Without an active device the result is null.
        if (!last || device->getLastActiveTime() > last->getLastActiveTime())
            last = device;
    }
    return last;
}

QSharedPointer<CUserDevice> CSpaceUser::getFirstJoinedDevice() const
{
    QSharedPointer<CUserDevice> first;
    for (const QSharedPointer<CUserDevice> &device : m_Devices) {
        // Unlike getLastActiveDevice(), this looks at devices of every status, so the result may
        // be inactive. It is null only when the user has no devices.
        if (!first || device->getJoinTime() < first->getJoinTime())
            first = device;
    }
    return first;
}
