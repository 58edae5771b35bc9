/*
 * Turns the accessors of the member, Space and activity-log views into reads and writes of fixed
 * keys in the record that c points at. The views keep no values of their own, so two views over
 * one record work on the same data. Enumerations and flag sets are cast to unsigned numbers on the
 * way in and back on the way out, with no range check. Setters may run in any order, but isValid()
 * accepts an address, member or device record only once its IDs are set. The two setType() methods
 * also register the feature a reader needs for the type.
 */
#include "snapshots/SnapshotDataWrapper.h"

#include "snapshots/SnapshotDataWrapper_p.h"

// Views of members, the Space and the activity log; the frame shared by all
// views is in SnapshotDataWrapper_p.h, the file-tree views are in
// SnapshotDataWrapper_Files.cpp.

// ---- CSnapshotAddressData

bool CSnapshotAddressData::isValid(CSnapshotData *data) const
{
    // The null test has to come first because the other two call into the record. The type test
    // keeps look-alikes out: SDAK_AddressID also occurs in member and log records, so a member
    // record with address 7 would otherwise pass as address entry 7.
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_AddressData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0;
}

unsigned int CSnapshotAddressData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_AddressID, __LINE__);
}

// An absent ID reads as 0, so 0 cannot serve as an ID: after setID(0) isValid() rejects the
// record.
void CSnapshotAddressData::setID(unsigned int value)
{
    // __LINE__ expands here, so the helper receives the line of this accessor and not one of its
    // own.
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_AddressID, value, __LINE__);
}

QString CSnapshotAddressData::getUserRegName() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_UserRegName, __LINE__);
}

// The text is passed on without trimming or checking. isValid() does not look at the name, server
// or email, so an entry with a nonzero ID and three empty texts still counts as valid.
void CSnapshotAddressData::setUserRegName(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_UserRegName, value, __LINE__);
}

QString CSnapshotAddressData::getRegServerName() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_RegServerName, __LINE__);
}

void CSnapshotAddressData::setRegServerName(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_RegServerName, value, __LINE__);
}

QString CSnapshotAddressData::getUserRegEmail() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_UserRegEmail, __LINE__);
}

void CSnapshotAddressData::setUserRegEmail(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_UserRegEmail, value, __LINE__);
}

CUserAddressEnums::AFlags CSnapshotAddressData::getAddressFlags() const
{
    // The number goes through int and QFlag because a QFlags type is not built directly from an
    // unsigned number. No bits are masked, so bits without a named flag come back too.
    return CUserAddressEnums::AFlags(QFlag(
        int(KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_AddressFlags, __LINE__))));
}

void CSnapshotAddressData::setAddressFlags(CUserAddressEnums::AFlags value)
{
    // int(value) takes the plain bits out of the flag set, and quint32 then keeps a set top bit
    // from being stored as a negative number.
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_AddressFlags, quint32(int(value)), __LINE__);
}

QString CSnapshotAddressData::getUserPublicSecret() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_UserPublicSecret, __LINE__);
}

// isSecretKey() lists this key, so a record's text form redacts the value. The getter returns it
// in full, so callers that log it themselves get no such protection.
void CSnapshotAddressData::setUserPublicSecret(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_UserPublicSecret, value, __LINE__);
}

// ---- CSnapshotUserData

bool CSnapshotUserData::isValid(CSnapshotData *data) const
{
    // Both IDs are required: a record with user ID 3 and address ID 0 is refused, since it would
    // name a member without an address entry.
    if (!data || !data->isValid() || data->getSnapshotDataType() != CSnapshotDataType::SDT_UserData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getAddressID() != 0;
}

// In this record SDAK_UserID is the record's own ID; device and log records use the same key to
// refer to a member.
unsigned int CSnapshotUserData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_UserID, __LINE__);
}

void CSnapshotUserData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_UserID, value, __LINE__);
}

// Uses the same key as the ID of an address record, so the two numbers can be compared directly.
// Whether such an address record exists is not checked here.
unsigned int CSnapshotUserData::getAddressID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_AddressID, __LINE__);
}

void CSnapshotUserData::setAddressID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_AddressID, value, __LINE__);
}

CSpaceUserEnums::UStatus CSnapshotUserData::getUserStatus() const
{
    // A number without an enumerator comes through the cast unchanged, so a switch over the result
    // needs a default branch. An absent status reads as the enumerator with value 0, if there is
    // one.
    return CSpaceUserEnums::UStatus(
        KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_UserStatus, __LINE__));
}

void CSnapshotUserData::setUserStatus(CSpaceUserEnums::UStatus value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_UserStatus, quint32(value), __LINE__);
}

CRightMap::ERightFlags CSnapshotUserData::getUserRights() const
{
    return CRightMap::ERightFlags(
        QFlag(int(KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_UserRights, __LINE__))));
}

// Replaces the whole set of rights. To add one right, read the set with getUserRights(), combine
// it and write it back; rights 1 and 4 together are stored as 5.
void CSnapshotUserData::setUserRights(CRightMap::ERightFlags value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_UserRights, quint32(int(value)), __LINE__);
}

// Each event in a member's life has its own key. Setting one time changes neither the other times
// nor the status, so the caller keeps them consistent.
QDateTime CSnapshotUserData::getJoinTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_JoinSpaceTime, __LINE__);
}

void CSnapshotUserData::setJoinTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_JoinSpaceTime, value, __LINE__);
}

QDateTime CSnapshotUserData::getLeaveTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_LeaveSpaceTime, __LINE__);
}

// Passing a null QDateTime is the way to clear the time: the key stays in the record in memory, is
// left out when the record is stored, and reads as null in both cases.
void CSnapshotUserData::setLeaveTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_LeaveSpaceTime, value, __LINE__);
}

QDateTime CSnapshotUserData::getInviteTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_InviteUserTime, __LINE__);
}

void CSnapshotUserData::setInviteTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_InviteUserTime, value, __LINE__);
}

QDateTime CSnapshotUserData::getKickTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_KickUserTime, __LINE__);
}

void CSnapshotUserData::setKickTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_KickUserTime, value, __LINE__);
}

QDateTime CSnapshotUserData::getLastActiveTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_LastActiveTime, __LINE__);
}

void CSnapshotUserData::setLastActiveTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_LastActiveTime, value, __LINE__);
}

// Creator and owner are separate keys, so either can be true without the other. An absent key
// reads as false, the same as a stored false.
bool CSnapshotUserData::isSpaceCreator() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_IsSpaceCreator, __LINE__);
}

void CSnapshotUserData::setIsSpaceCreator(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_IsSpaceCreator, value, __LINE__);
}

bool CSnapshotUserData::isSpaceOwner() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_IsSpaceOwner, __LINE__);
}

// Does not touch the creator mark, and does not clear the owner mark in any other member's record.
void CSnapshotUserData::setIsSpaceOwner(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_IsSpaceOwner, value, __LINE__);
}

// ---- CSnapshotDeviceData

bool CSnapshotDeviceData::isValid(CSnapshotData *data) const
{
    // The device needs its own ID and that of its member. The type test comes before them because
    // log records also carry SDAK_DeviceID and SDAK_UserID and would pass on the IDs alone.
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_DeviceData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getUserID() != 0;
}

unsigned int CSnapshotDeviceData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeviceID, __LINE__);
}

void CSnapshotDeviceData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DeviceID, value, __LINE__);
}

// Refers to the member by the key that CSnapshotUserData::getID() reads, so the two values can be
// matched across records.
unsigned int CSnapshotDeviceData::getUserID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_UserID, __LINE__);
}

void CSnapshotDeviceData::setUserID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_UserID, value, __LINE__);
}

// A second device number kept apart from getID(). isValid() does not require it, so a caller has
// to expect 0.
unsigned int CSnapshotDeviceData::getRegServerDeviceID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_RegServerDeviceID, __LINE__);
}

void CSnapshotDeviceData::setRegServerDeviceID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_RegServerDeviceID, value, __LINE__);
}

CUserDeviceEnums::DStatus CSnapshotDeviceData::getDeviceStatus() const
{
    // Cast without a range check, as for the member status: a value this build does not name still
    // arrives with its number.
    return CUserDeviceEnums::DStatus(
        KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeviceStatus, __LINE__));
}

void CSnapshotDeviceData::setDeviceStatus(CUserDeviceEnums::DStatus value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_DeviceStatus, quint32(value), __LINE__);
}

CSettings::DevCat CSnapshotDeviceData::getDeviceCategory() const
{
    return CSettings::DevCat(
        KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeviceCategory, __LINE__));
}

// The enumerator's number is what reaches the record, so renumbering the enumeration would change
// the meaning of records already written.
void CSnapshotDeviceData::setDeviceCategory(CSettings::DevCat value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_DeviceCategory, quint32(value), __LINE__);
}

// Kept as raw bytes with no text conversion, so zero bytes and bytes that are not valid text
// survive.
QByteArray CSnapshotDeviceData::getDeviceGlobalID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_DeviceGlobalID, __LINE__);
}

void CSnapshotDeviceData::setDeviceGlobalID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_DeviceGlobalID, value, __LINE__);
}

// Name and type are free texts with keys of their own; the type is not derived from
// getDeviceCategory(), nor the category from it.
QString CSnapshotDeviceData::getDeviceName() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_DeviceName, __LINE__);
}

void CSnapshotDeviceData::setDeviceName(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_DeviceName, value, __LINE__);
}

QString CSnapshotDeviceData::getDeviceType() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_DeviceType, __LINE__);
}

void CSnapshotDeviceData::setDeviceType(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_DeviceType, value, __LINE__);
}

// The time keys are the ones member records use. There is no clash, because a member and a device
// are separate records, and a device's times are not copied from its member.
QDateTime CSnapshotDeviceData::getJoinTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_JoinSpaceTime, __LINE__);
}

void CSnapshotDeviceData::setJoinTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_JoinSpaceTime, value, __LINE__);
}

QDateTime CSnapshotDeviceData::getLeaveTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_LeaveSpaceTime, __LINE__);
}

void CSnapshotDeviceData::setLeaveTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_LeaveSpaceTime, value, __LINE__);
}

QDateTime CSnapshotDeviceData::getKickTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_KickUserTime, __LINE__);
}

void CSnapshotDeviceData::setKickTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_KickUserTime, value, __LINE__);
}

QDateTime CSnapshotDeviceData::getLastActiveTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_LastActiveTime, __LINE__);
}

// Only this key changes; join, leave and kick times and the status stay as they were.
void CSnapshotDeviceData::setLastActiveTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_LastActiveTime, value, __LINE__);
}

// ---- CSnapshotSpaceData

bool CSnapshotSpaceData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_SpaceData)
        return false;
    // This view has no ID to test, so a record of the right type passes even when its version
    // count is absent and reads as 0.
    return true;
}

unsigned int CSnapshotSpaceData::getServerVersionCount() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_ServerVersionCount, __LINE__);
}

// The count is stored as given, not added to the earlier one; a caller that counts up reads the
// old value first.
void CSnapshotSpaceData::setServerVersionCount(unsigned int value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_ServerVersionCount, value, __LINE__);
}

// ---- CSnapshotSpaceMetaData

bool CSnapshotSpaceMetaData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_SpaceMetaData)
        return false;
    // The name and value are not examined, so a record without SDAK_SpaceMetaData is valid and
    // getMetaName() then gives an empty text.
    return true;
}

void CSnapshotSpaceMetaData::setSpaceMetaData(const CMetaData &value)
{
    KmSnapshotView::setMetaData(c, CSnapshotDataAttributeBase::SDAK_SpaceMetaData, value, __LINE__);
}

// Name and value travel together under a single key. Changing only the value therefore means
// passing the name again, and a second pair needs a second record.
void CSnapshotSpaceMetaData::setSpaceMetaData(const QString &name, const QString &value)
{
    KmSnapshotView::setMetaData(c, CSnapshotDataAttributeBase::SDAK_SpaceMetaData,
        CMetaData(name, QVariant(value)), __LINE__);
}

CMetaData CSnapshotSpaceMetaData::getSpaceMetaData() const
{
    return KmSnapshotView::metaData(c, CSnapshotDataAttributeBase::SDAK_SpaceMetaData, __LINE__);
}

// Fetches the whole CMetaData for each call. A caller that needs name and value can call
// getSpaceMetaData() once and take both from the result.
QString CSnapshotSpaceMetaData::getMetaName() const
{
    return getSpaceMetaData().name();
}

// QVariant::toString() does the conversion: a number 5 becomes "5", while a type that has no text
// form gives an empty text, which looks the same as an empty value.
QString CSnapshotSpaceMetaData::getMetaValue() const
{
    return getSpaceMetaData().value().toString();
}

// ---- CSnapshotLogDetailData

bool CSnapshotLogDetailData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_LogDetailData)
        return false;
    // Unlike the member views, this one leaves the ID untested; a caller that stores or looks up
    // details by ID has to handle 0 itself.
    return true;
}

unsigned int CSnapshotLogDetailData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailID, __LINE__);
}

void CSnapshotLogDetailData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailID, value, __LINE__);
}

unsigned int CSnapshotLogDetailData::getDetailHash() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailHash, __LINE__);
}

// The hash comes from the caller. setDetail() neither computes nor clears it, so whoever changes
// the text must set the hash as well.
void CSnapshotLogDetailData::setDetailHash(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailHash, value, __LINE__);
}

QString CSnapshotLogDetailData::getDetail() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_LogDetail, __LINE__);
}

// The text arrives by value, which is cheap because QString shares its data until one copy is
// changed.
void CSnapshotLogDetailData::setDetail(QString value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_LogDetail, value, __LINE__);
}

// ---- CSnapshotLogMetaData

bool CSnapshotLogMetaData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_LogMetaData)
        return false;
    // Neither the record's own ID nor getLogID() is tested, so a meta value without a log entry
    // still passes.
    return true;
}

unsigned int CSnapshotLogMetaData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogMetaID, __LINE__);
}

void CSnapshotLogMetaData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogMetaID, value, __LINE__);
}

// Uses the key that is the own ID of a log entry, SDAK_LogID, which ties this meta value to its
// entry; getID() reads a different key.
unsigned int CSnapshotLogMetaData::getLogID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogID, __LINE__);
}

void CSnapshotLogMetaData::setLogID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogID, value, __LINE__);
}

CDBLogMetaType::LogMetaType CSnapshotLogMetaData::getType() const
{
    // A type number newer than this build is cast as it stands, so callers need a branch for
    // unknown types.
    return CDBLogMetaType::LogMetaType(
        KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogMetaType, __LINE__));
}

void CSnapshotLogMetaData::setType(CDBLogMetaType::LogMetaType value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_LogMetaType, quint32(value), __LINE__);
    // Type and requirement are written in the same call, so a type that needs a feature is not
    // stored without naming it. The kind RF_LogMetaType must match the enumeration passed, because
    // log type 5 and log meta type 5 are different things.
    KmSnapshotView::requireFeature(c,
        CSnapshotRequiredFeatures::featureFor(
            CSnapshotRequiredFeatures::RF_LogMetaType, quint32(value)),
        __LINE__);
}

// Read as 64 bits, unlike the 32-bit IDs, so values above 4294967295 keep their upper half. The
// view does not interpret the number by getType().
unsigned long long CSnapshotLogMetaData::getValue() const
{
    return KmSnapshotView::uint64(c, CSnapshotDataAttributeBase::SDAK_LogMetaValue, __LINE__);
}

void CSnapshotLogMetaData::setValue(unsigned long long value)
{
    KmSnapshotView::setUInt64(c, CSnapshotDataAttributeBase::SDAK_LogMetaValue, value, __LINE__);
}

// ---- CSnapshotLogData

bool CSnapshotLogData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid() || data->getSnapshotDataType() != CSnapshotDataType::SDT_LogData)
        return false;
    // Only the record type decides; the entry's ID, type and references may all read as 0.
    return true;
}

unsigned int CSnapshotLogData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogID, __LINE__);
}

void CSnapshotLogData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogID, value, __LINE__);
}

// User, device and address are three independent references. Setting one does not fill in the
// others, even though a device record names its member.
unsigned int CSnapshotLogData::getUserID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_UserID, __LINE__);
}

void CSnapshotLogData::setUserID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_UserID, value, __LINE__);
}

unsigned int CSnapshotLogData::getDeviceID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeviceID, __LINE__);
}

void CSnapshotLogData::setDeviceID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DeviceID, value, __LINE__);
}

unsigned int CSnapshotLogData::getAddressID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_AddressID, __LINE__);
}

void CSnapshotLogData::setAddressID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_AddressID, value, __LINE__);
}

CDBLogType::LogType CSnapshotLogData::getType() const
{
    return CDBLogType::LogType(
        KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogType, __LINE__));
}

// Goes through here and not straight to the key, since only this method adds the requirement along
// with the type.
void CSnapshotLogData::setType(CDBLogType::LogType value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogType, quint32(value), __LINE__);
    // RF_LogType selects the lookup for log types; using the meta kind here would look the same
    // number up in the wrong group.
    KmSnapshotView::requireFeature(c,
        CSnapshotRequiredFeatures::featureFor(
            CSnapshotRequiredFeatures::RF_LogType, quint32(value)),
        __LINE__);
}

quint64 CSnapshotLogData::getDate() const
{
    return KmSnapshotView::uint64(c, CSnapshotDataAttributeBase::SDAK_LogDate, __LINE__);
}

// The signed number is stored with the same bits. getDate() returns it unsigned, so -1 would read
// as 18446744073709551615, and casting that back to a signed 64-bit number restores -1.
void CSnapshotLogData::setDate(long long value)
{
    KmSnapshotView::setUInt64(
        c, CSnapshotDataAttributeBase::SDAK_LogDate, quint64(value), __LINE__);
}

unsigned int CSnapshotLogData::getTime() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogTime, __LINE__);
}

// Date and time of an entry are separate keys of 64 and 32 bits. Neither setter touches the other,
// so a complete time stamp takes both calls.
void CSnapshotLogData::setTime(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogTime, value, __LINE__);
}

// The first of four fixed slots with consecutive keys, 84 to 87. An unused slot reads as 0, so a
// detail with ID 0 could not be told from an empty slot.
unsigned int CSnapshotLogData::getDetailID1() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailID1, __LINE__);
}

void CSnapshotLogData::setDetailID1(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailID1, value, __LINE__);
}

unsigned int CSnapshotLogData::getDetailID2() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailID2, __LINE__);
}

void CSnapshotLogData::setDetailID2(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailID2, value, __LINE__);
}

unsigned int CSnapshotLogData::getDetailID3() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailID3, __LINE__);
}

void CSnapshotLogData::setDetailID3(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailID3, value, __LINE__);
}

unsigned int CSnapshotLogData::getDetailID4() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_LogDetailID4, __LINE__);
}

// The last slot; an entry has no key for a fifth detail. Slots are not shifted or checked for
// gaps, so slot 4 may be filled while slot 2 reads as 0.
void CSnapshotLogData::setDetailID4(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_LogDetailID4, value, __LINE__);
}
