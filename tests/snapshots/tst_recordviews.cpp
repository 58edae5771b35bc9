/*
 * Checks the views of CSnapshotData, members such as m_FileData that read and write a record's
 * keyed values under typed names. Two tables drive much of it: viewAccessors pairs a setter with
 * the key it writes and a getter, and viewsOfRecord reaches a view through the common base
 * ClassWrapper<CSnapshotData>. Data functions turn these tables into rows, and the slots build new
 * records for each row, so no record passes from one test to another. Storing is checked by
 * loading the bytes into a record that starts as SDT_EndOfStream and comparing what the getters
 * return. A log capture counts the assertions raised meanwhile.
 */
#include <QtTest>

#include <functional>

#include "misc/MetaData.h"
#include "misc/Path.h"
#include "misc/ValueMap.h"
#include "snapshots/SnapshotData.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using B = CSnapshotDataAttributeBase;
using T = CSnapshotDataType;
using EventTestUtil::hex;

namespace {

// One accessor pair of a view: the record type it belongs to, the setter
// (with an empty or a typical value), the key it writes and a getter whose
// result can be compared. `feature` marks setters that may also set the
// required feature.
struct ViewAccessor
{
    const char *view;
    // Type of the record the setter is tried on. roundTripThroughEveryGetter also groups by it:
    // the rows of one type are applied to one record, so two rows of a type with the same key
    // would overwrite each other.
    T::SnapshotDataType type;
    const char *setter;
    // The key that must be in the record after the setter has run, and the sole one apart from the
    // required feature. settersWriteTheirKey compares the whole key list with it, so a setter that
    // also touches a neighbouring key fails.
    B::SnapshotDataAttributeKey key;
    // With true, settersWriteTheirKey takes SDAK_RequiredFeatureID out of the key list before
    // comparing. With false the key stays in, so a setter that starts to set a feature fails until
    // its row is changed.
    bool feature;
    // With empty true the row passes zero, false, a null value or a default object, otherwise a
    // typical one. The key has to be written in both cases: setting zero is not the same as
    // leaving the key out.
    std::function<void(CSnapshotData &, bool empty)> set;
    // Wraps the result in a QVariant so that getters of different types share one signature. Enums
    // and flags are cast to int in the rows, so they are compared as plain numbers.
    std::function<QVariant(const CSnapshotData &)> get;
};

// Built on the first call and kept for the life of the program. roundTripThroughEveryGetter keeps
// pointers to the elements and settersWriteTheirKey_data hands out indexes, so the list must stay
// unchanged after it is built.
const QList<ViewAccessor> &viewAccessors()
{
    // The literals carry a running number: 70001 in the first row, t2 in the second, and so on,
    // with the numbers of boolean and enum rows passed over. Fields swapped while storing or
    // loading therefore show up as different values. The tests compare a getter before and after a
    // round trip, not with these literals, so a literal can be changed without touching an
    // expectation. A new setter needs a row here to be covered by both table-driven tests.
    static const QList<ViewAccessor> accessors {
        // CSnapshotAddressData
        {"CSnapshotAddressData", T::SDT_AddressData, "setID", B::SDAK_AddressID, false,
            [](CSnapshotData &r, bool e) { r.m_AddressData.setID(e ? 0u : 70001u); },
            [](const CSnapshotData &r) { return QVariant(r.m_AddressData.getID()); }},
        {"CSnapshotAddressData", T::SDT_AddressData, "setUserRegName", B::SDAK_UserRegName, false,
            [](CSnapshotData &r, bool e) {
                // The a with umlaut is outside ASCII and takes two bytes in UTF-8, so the round
                // trip fails if text is cut by character count or stored in an encoding that
                // cannot hold it.
                r.m_AddressData.setUserRegName(e ? QString() : QStringLiteral("t2 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_AddressData.getUserRegName()); }},
        {"CSnapshotAddressData", T::SDT_AddressData, "setRegServerName", B::SDAK_RegServerName,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_AddressData.setRegServerName(e ? QString() : QStringLiteral("t3 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_AddressData.getRegServerName()); }},
        {"CSnapshotAddressData", T::SDT_AddressData, "setUserRegEmail", B::SDAK_UserRegEmail, false,
            [](CSnapshotData &r, bool e) {
                r.m_AddressData.setUserRegEmail(e ? QString() : QStringLiteral("t4 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_AddressData.getUserRegEmail()); }},
        {"CSnapshotAddressData", T::SDT_AddressData, "setAddressFlags", B::SDAK_AddressFlags, false,
            [](CSnapshotData &r, bool e) {
                // QFlag lets the flags be built from a plain number without naming enumerators. 5
                // is 4 + 1, two separate bits, so a store that keeps just one of them is noticed.
                r.m_AddressData.setAddressFlags(CUserAddress::AFlags(QFlag(e ? 0 : 5)));
            },
            [](const CSnapshotData &r) {
                return QVariant(int(r.m_AddressData.getAddressFlags()));
            }},
        {"CSnapshotAddressData", T::SDT_AddressData, "setUserPublicSecret",
            B::SDAK_UserPublicSecret, false,
            [](CSnapshotData &r, bool e) {
                r.m_AddressData.setUserPublicSecret(e ? QString() : QStringLiteral("t6 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_AddressData.getUserPublicSecret()); }},
        // CSnapshotUserData
        {"CSnapshotUserData", T::SDT_UserData, "setID", B::SDAK_UserID, false,
            [](CSnapshotData &r, bool e) { r.m_UserData.setID(e ? 0u : 70007u); },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getID()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setAddressID", B::SDAK_AddressID, false,
            [](CSnapshotData &r, bool e) { r.m_UserData.setAddressID(e ? 0u : 70008u); },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getAddressID()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setUserStatus", B::SDAK_UserStatus, false,
            [](CSnapshotData &r, bool e) {
                // Zero is cast rather than named, so the empty case stays zero even if the
                // enumerators are renumbered. The same form is used for the other enum rows below.
                r.m_UserData.setUserStatus(e ? CSpaceUser::UStatus(0) : CSpaceUser::U_KICKED);
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_UserData.getUserStatus())); }},
        {"CSnapshotUserData", T::SDT_UserData, "setUserRights", B::SDAK_UserRights, false,
            [](CSnapshotData &r, bool e) {
                r.m_UserData.setUserRights(CRightMap::ERightFlags(QFlag(e ? 0 : 10)));
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_UserData.getUserRights())); }},
        {"CSnapshotUserData", T::SDT_UserData, "setJoinTime", B::SDAK_JoinSpaceTime, false,
            [](CSnapshotData &r, bool e) {
                // The times of this record share date, hour, minute and second and differ in the
                // last number, the milliseconds: 11 here, then 12 to 15. A store that kept whole
                // seconds would return .000 for .011 and fail. Qt::UTC keeps the value independent
                // of the time zone of the machine. QDateTime() is the null time, which has to read
                // the same after loading.
                r.m_UserData.setJoinTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 11), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getJoinTime()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setLeaveTime", B::SDAK_LeaveSpaceTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_UserData.setLeaveTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 12), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getLeaveTime()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setInviteTime", B::SDAK_InviteUserTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_UserData.setInviteTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 13), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getInviteTime()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setKickTime", B::SDAK_KickUserTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_UserData.setKickTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 14), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getKickTime()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setLastActiveTime", B::SDAK_LastActiveTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_UserData.setLastActiveTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 15), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.getLastActiveTime()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setIsSpaceCreator", B::SDAK_IsSpaceCreator, false,
            [](CSnapshotData &r, bool e) { r.m_UserData.setIsSpaceCreator(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.isSpaceCreator()); }},
        {"CSnapshotUserData", T::SDT_UserData, "setIsSpaceOwner", B::SDAK_IsSpaceOwner, false,
            [](CSnapshotData &r, bool e) { r.m_UserData.setIsSpaceOwner(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_UserData.isSpaceOwner()); }},
        // CSnapshotDeviceData
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setID", B::SDAK_DeviceID, false,
            [](CSnapshotData &r, bool e) { r.m_DeviceData.setID(e ? 0u : 70018u); },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getID()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setUserID", B::SDAK_UserID, false,
            [](CSnapshotData &r, bool e) { r.m_DeviceData.setUserID(e ? 0u : 70019u); },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getUserID()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setRegServerDeviceID",
            B::SDAK_RegServerDeviceID, false,
            [](CSnapshotData &r, bool e) { r.m_DeviceData.setRegServerDeviceID(e ? 0u : 70020u); },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getRegServerDeviceID()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setDeviceStatus", B::SDAK_DeviceStatus, false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setDeviceStatus(e ? CUserDevice::DStatus(0) : CUserDevice::D_KICKED);
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_DeviceData.getDeviceStatus())); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setDeviceCategory", B::SDAK_DeviceCategory,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setDeviceCategory(
                    e ? CSettings::DevCat(0) : CSettings::DevCatComputer);
            },
            [](const CSnapshotData &r) {
                return QVariant(int(r.m_DeviceData.getDeviceCategory()));
            }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setDeviceGlobalID", B::SDAK_DeviceGlobalID,
            false,
            [](CSnapshotData &r, bool e) {
                // The length is given because the literal contains a NUL: without it QByteArray
                // would stop there and keep 3 bytes, while this holds 4, b23 and the zero byte.
                // Storing therefore has to go by length and not by terminator for the row to pass.
                r.m_DeviceData.setDeviceGlobalID(e ? QByteArray() : QByteArray("b23\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getDeviceGlobalID()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setDeviceName", B::SDAK_DeviceName, false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setDeviceName(e ? QString() : QStringLiteral("t24 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getDeviceName()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setDeviceType", B::SDAK_DeviceType, false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setDeviceType(e ? QString() : QStringLiteral("t25 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getDeviceType()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setJoinTime", B::SDAK_JoinSpaceTime, false,
            [](CSnapshotData &r, bool e) {
                // SDAK_JoinSpaceTime and the leave, kick and last-active keys are also written by
                // the user view. A key does not tell by itself which field it is; the record's
                // type does. That is why a row is tried on a record of its own type.
                r.m_DeviceData.setJoinTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 26), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getJoinTime()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setLeaveTime", B::SDAK_LeaveSpaceTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setLeaveTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 27), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getLeaveTime()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setKickTime", B::SDAK_KickUserTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setKickTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 28), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getKickTime()); }},
        {"CSnapshotDeviceData", T::SDT_DeviceData, "setLastActiveTime", B::SDAK_LastActiveTime,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_DeviceData.setLastActiveTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 29), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_DeviceData.getLastActiveTime()); }},
        // CSnapshotSpaceData
        {"CSnapshotSpaceData", T::SDT_SpaceData, "setServerVersionCount",
            B::SDAK_ServerVersionCount, false,
            [](CSnapshotData &r, bool e) { r.m_SpaceData.setServerVersionCount(e ? 0u : 70030u); },
            [](const CSnapshotData &r) { return QVariant(r.m_SpaceData.getServerVersionCount()); }},
        // CSnapshotSpaceMetaData
        {"CSnapshotSpaceMetaData", T::SDT_SpaceMetaData, "setSpaceMetaData", B::SDAK_SpaceMetaData,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_SpaceMetaData.setSpaceMetaData(e
                        ? CMetaData()
                        : CMetaData(QStringLiteral("n"), QVariant(QStringLiteral("v"))));
            },
            [](const CSnapshotData &r) {
                // Name and value sit in one CMetaData under one key, and a row has room for one
                // getter, so the two getters are joined into one text: n=v for the typical value.
                // If either part were lost in loading, the text would differ.
                return QVariant(r.m_SpaceMetaData.getMetaName() + QLatin1Char('=')
                    + r.m_SpaceMetaData.getMetaValue());
            }},
        // CSnapshotLogDetailData
        {"CSnapshotLogDetailData", T::SDT_LogDetailData, "setID", B::SDAK_LogDetailID, false,
            [](CSnapshotData &r, bool e) { r.m_LogDetailData.setID(e ? 0u : 70031u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogDetailData.getID()); }},
        {"CSnapshotLogDetailData", T::SDT_LogDetailData, "setDetailHash", B::SDAK_LogDetailHash,
            false,
            [](CSnapshotData &r, bool e) { r.m_LogDetailData.setDetailHash(e ? 0u : 70032u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogDetailData.getDetailHash()); }},
        {"CSnapshotLogDetailData", T::SDT_LogDetailData, "setDetail", B::SDAK_LogDetail, false,
            [](CSnapshotData &r, bool e) {
                r.m_LogDetailData.setDetail(e ? QString() : QStringLiteral("t33 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_LogDetailData.getDetail()); }},
        // CSnapshotLogMetaData
        {"CSnapshotLogMetaData", T::SDT_LogMetaData, "setID", B::SDAK_LogMetaID, false,
            [](CSnapshotData &r, bool e) { r.m_LogMetaData.setID(e ? 0u : 70034u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogMetaData.getID()); }},
        {"CSnapshotLogMetaData", T::SDT_LogMetaData, "setLogID", B::SDAK_LogID, false,
            [](CSnapshotData &r, bool e) { r.m_LogMetaData.setLogID(e ? 0u : 70035u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogMetaData.getLogID()); }},
        {"CSnapshotLogMetaData", T::SDT_LogMetaData, "setType", B::SDAK_LogMetaType, true,
            [](CSnapshotData &r, bool e) {
                // Marked as a feature row since setType also writes SDAK_RequiredFeatureID for
                // some types; requiredFeatures_data lists them. Type 0 is not among them, so in
                // the empty case the type is the sole key.
                r.m_LogMetaData.setType(
                    e ? CDBLogMetaType::LogMetaType(0) : CDBLogMetaType::LMT_DefaultJoinMode);
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_LogMetaData.getType())); }},
        {"CSnapshotLogMetaData", T::SDT_LogMetaData, "setValue", B::SDAK_LogMetaValue, false,
            [](CSnapshotData &r, bool e) {
                // 2 to the 40th plus 37 is 1099511627813. Cut to 32 bits it would be 37, so the
                // row fails if the value passes through a quint32 on its way to or from the bytes.
                r.m_LogMetaData.setValue(e ? 0ULL : (1ULL << 40) + 37);
            },
            [](const CSnapshotData &r) { return QVariant(quint64(r.m_LogMetaData.getValue())); }},
        // CSnapshotLogData
        {"CSnapshotLogData", T::SDT_LogData, "setID", B::SDAK_LogID, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setID(e ? 0u : 70038u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getID()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setUserID", B::SDAK_UserID, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setUserID(e ? 0u : 70039u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getUserID()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDeviceID", B::SDAK_DeviceID, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDeviceID(e ? 0u : 70040u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getDeviceID()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setAddressID", B::SDAK_AddressID, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setAddressID(e ? 0u : 70041u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getAddressID()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setType", B::SDAK_LogType, true,
            [](CSnapshotData &r, bool e) {
                // LT_DefaultJoinModeChanged sets the required feature 6, as
                // laterSetterOverwritesTheFeature shows. That is the highest one with which
                // requiredFeatures still expects a record to load, so the typical log record can
                // make its round trip.
                r.m_LogData.setType(
                    e ? CDBLogType::LogType(0) : CDBLogType::LT_DefaultJoinModeChanged);
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_LogData.getType())); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDate", B::SDAK_LogDate, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDate(e ? 0LL : 2459000LL + 43); },
            [](const CSnapshotData &r) { return QVariant(quint64(r.m_LogData.getDate())); }},
        {"CSnapshotLogData", T::SDT_LogData, "setTime", B::SDAK_LogTime, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setTime(e ? 0u : 70044u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getTime()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDetailID1", B::SDAK_LogDetailID1, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDetailID1(e ? 0u : 70045u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getDetailID1()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDetailID2", B::SDAK_LogDetailID2, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDetailID2(e ? 0u : 70046u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getDetailID2()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDetailID3", B::SDAK_LogDetailID3, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDetailID3(e ? 0u : 70047u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getDetailID3()); }},
        {"CSnapshotLogData", T::SDT_LogData, "setDetailID4", B::SDAK_LogDetailID4, false,
            [](CSnapshotData &r, bool e) { r.m_LogData.setDetailID4(e ? 0u : 70048u); },
            [](const CSnapshotData &r) { return QVariant(r.m_LogData.getDetailID4()); }},
        // CSnapshotFileData
        {"CSnapshotFileData", T::SDT_FileData, "setID", B::SDAK_FileID, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setID(e ? 0u : 70049u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getID()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setCurrentVersionID", B::SDAK_CurrentVersionID,
            false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setCurrentVersionID(e ? 0u : 70050u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getCurrentVersionID()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setCreatorID", B::SDAK_CreatorID, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setCreatorID(e ? 0u : 70051u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getCreatorID()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setTrasherID", B::SDAK_TrasherID, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setTrasherID(e ? 0u : 70052u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getTrasherID()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setVersionNo", B::SDAK_VersionNo, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setVersionNo(e ? 0u : 70053u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getVersionNo()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setAttributes", B::SDAK_FileAttributes, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setAttributes(CFSInfo::Attributes(QFlag(e ? 0 : 54)));
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_FileData.getAttributes())); }},
        {"CSnapshotFileData", T::SDT_FileData, "setPermissions", B::SDAK_FilePermissions, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setPermissions(QFileDevice::Permissions(QFlag(e ? 0 : 55)));
            },
            [](const CSnapshotData &r) { return QVariant(int(r.m_FileData.getPermissions())); }},
        {"CSnapshotFileData", T::SDT_FileData, "setGlobalID", B::SDAK_FileGlobalID, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setGlobalID(e ? QByteArray() : QByteArray("b56\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getGlobalID()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setPath", B::SDAK_FilePath, false,
            [](CSnapshotData &r, bool e) {
                // A file path is normalised when read, as paths() shows, so the text here already
                // starts and ends with a separator and getPath returns it unchanged.
                r.m_FileData.setPath(e ? QString() : QStringLiteral("/p57/q/"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getPath()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setName", B::SDAK_FileName, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setName(e ? QString() : QStringLiteral("t58 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getName()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setCreateTime", B::SDAK_CreateTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setCreateTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 59), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getCreateTime()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setTrashTime", B::SDAK_TrashTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_FileData.setTrashTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 60), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getTrashTime()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setIsDirectory", B::SDAK_Directory, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setIsDirectory(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.isDirectory()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setIsTrashed", B::SDAK_Trashed, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setIsTrashed(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.isTrashed()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setIsVisible", B::SDAK_Visible, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setIsVisible(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.isVisible()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setHasVersionConflict", B::SDAK_VersionConflict,
            false, [](CSnapshotData &r, bool e) { r.m_FileData.setHasVersionConflict(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.hasVersionConflict()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setHasNameConflict", B::SDAK_NameConflict, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setHasNameConflict(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.hasNameConflict()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setIsVirtual", B::SDAK_Virtual, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setIsVirtual(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.isVirtual()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setHasDeleteBlocker", B::SDAK_DeleteBlocker, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setHasDeleteBlocker(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.hasDeleteBlocker()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setDocumentMonth", B::SDAK_DocumentMonth, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setDocumentMonth(e ? 0u : 70068u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getDocumentMonth()); }},
        {"CSnapshotFileData", T::SDT_FileData, "setDocumentYear", B::SDAK_DocumentYear, false,
            [](CSnapshotData &r, bool e) { r.m_FileData.setDocumentYear(e ? 0u : 70069u); },
            [](const CSnapshotData &r) { return QVariant(r.m_FileData.getDocumentYear()); }},
        // CSnapshotVersionData
        {"CSnapshotVersionData", T::SDT_VersionData, "setID", B::SDAK_VersionID, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setID(e ? 0u : 70070u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setFileID", B::SDAK_FileID, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setFileID(e ? 0u : 70071u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getFileID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setParentVersionID", B::SDAK_ParentVersionID,
            false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setParentVersionID(e ? 0u : 70072u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getParentVersionID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setResolvingVersionID",
            B::SDAK_ResolvingVersionID, false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setResolvingVersionID(e ? 0u : 70073u);
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_VersionData.getResolvingVersionID());
            }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setCreatorID", B::SDAK_CreatorID, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setCreatorID(e ? 0u : 70074u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getCreatorID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setDeleterID", B::SDAK_DeleterID, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setDeleterID(e ? 0u : 70075u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getDeleterID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setVersionNo", B::SDAK_VersionNo, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setVersionNo(e ? 0u : 70076u); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getVersionNo()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setCreateTime", B::SDAK_CreateTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setCreateTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 77), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getCreateTime()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setDeleteTime", B::SDAK_DeleteTime, false,
            [](CSnapshotData &r, bool e) {
                // setDeleteTime must not set SDAK_Deleted along the way: its row allows one key,
                // and setIsDeleted has a row of its own. Code that wants both values in a version
                // has to call both setters.
                r.m_VersionData.setDeleteTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 78), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getDeleteTime()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setAddedToSpaceTime",
            B::SDAK_AddedToSpaceTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setAddedToSpaceTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 79), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getAddedToSpaceTime()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setFingerprint", B::SDAK_FileFingerPrint,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setFingerprint(e ? QByteArray() : QByteArray("b80\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getFingerprint()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setGlobalID", B::SDAK_VersionGlobalID, false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setGlobalID(e ? QByteArray() : QByteArray("b81\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getGlobalID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setResourceID", B::SDAK_ResourceGlobalID,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_VersionData.setResourceID(e ? QByteArray() : QByteArray("b82\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.getResourceID()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setSize", B::SDAK_FileSize, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setSize(e ? 0LL : (1LL << 33) + 83); },
            [](const CSnapshotData &r) { return QVariant(qint64(r.m_VersionData.getSize())); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setIsDeleted", B::SDAK_Deleted, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setIsDeleted(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.isDeleted()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setIsConflicted", B::SDAK_VersionConflict,
            false, [](CSnapshotData &r, bool e) { r.m_VersionData.setIsConflicted(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.isConflicted()); }},
        {"CSnapshotVersionData", T::SDT_VersionData, "setIsCompressed", B::SDAK_Compressed, false,
            [](CSnapshotData &r, bool e) { r.m_VersionData.setIsCompressed(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_VersionData.isCompressed()); }},
        // CSnapshotPublishedVersionData
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setID", B::SDAK_PublishID,
            false,
            [](CSnapshotData &r, bool e) { r.m_PublishedVersionData.setID(e ? 0u : 70087u); },
            [](const CSnapshotData &r) { return QVariant(r.m_PublishedVersionData.getID()); }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setFileID", B::SDAK_FileID,
            false,
            [](CSnapshotData &r, bool e) { r.m_PublishedVersionData.setFileID(e ? 0u : 70088u); },
            [](const CSnapshotData &r) { return QVariant(r.m_PublishedVersionData.getFileID()); }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setVersionID",
            B::SDAK_VersionID, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setVersionID(e ? 0u : 70089u);
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getVersionID());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setPublisherID",
            B::SDAK_PublisherID, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setPublisherID(e ? 0u : 70090u);
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getPublisherID());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setDeleterID",
            B::SDAK_DeleterID, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setDeleterID(e ? 0u : 70091u);
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getDeleterID());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setPublishFlags",
            B::SDAK_PublishFlags, true,
            [](CSnapshotData &r, bool e) {
                // 92 is 64 + 16 + 8 + 4. The bit of value 2, which the rows for 2 and 3 in
                // requiredFeatures_data tie to feature 5, is not in it; this counts as a feature
                // row because the setter writes that key for other values.
                r.m_PublishedVersionData.setPublishFlags(CPublish::PFlags(QFlag(e ? 0 : 92)));
            },
            [](const CSnapshotData &r) {
                return QVariant(int(r.m_PublishedVersionData.getPublishFlags()));
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setPublishName",
            B::SDAK_PublishName, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setPublishName(
                    e ? QString() : QStringLiteral("t93 \u00e4"));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getPublishName());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setShortUrlPath",
            B::SDAK_VersionPublishShortUrlPath, true,
            [](CSnapshotData &r, bool e) {
                // An empty path also writes the feature, so in both passes two keys appear and the
                // feature key is taken out before the comparison.
                r.m_PublishedVersionData.setShortUrlPath(
                    e ? QString() : QStringLiteral("t94 \u00e4"));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getShortUrlPath());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setPublishTime",
            B::SDAK_PublishTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setPublishTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 95), Qt::UTC));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getPublishTime());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setDeleteTime",
            B::SDAK_DeleteTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setDeleteTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 96), Qt::UTC));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getDeleteTime());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setPublishExpiryTime",
            B::SDAK_PublishExpiryTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_PublishedVersionData.setPublishExpiryTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 97), Qt::UTC));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getPublishExpiryTime());
            }},
        {"CSnapshotPublishedVersionData", T::SDT_PublishedVersionData, "setEncryptionKey",
            B::SDAK_VersionPublishEncryptionKey, true,
            [](CSnapshotData &r, bool e) {
                // Last of the rows for this type that touch the feature. In the round trip the
                // setters run in table order on one record, and this one writes feature 5 for a
                // filled and an empty key alike, so the stored feature is 5 whatever
                // setPublishFlags did before.
                r.m_PublishedVersionData.setEncryptionKey(
                    e ? QByteArray() : QByteArray("b98\0", 4));
            },
            [](const CSnapshotData &r) {
                return QVariant(r.m_PublishedVersionData.getEncryptionKey());
            }},
        // CSnapshotCommentData
        {"CSnapshotCommentData", T::SDT_CommentData, "setID", B::SDAK_CommentID, false,
            [](CSnapshotData &r, bool e) { r.m_CommentData.setID(e ? 0u : 70099u); },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getID()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setFileID", B::SDAK_FileID, false,
            [](CSnapshotData &r, bool e) { r.m_CommentData.setFileID(e ? 0u : 70100u); },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getFileID()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setVersionID", B::SDAK_VersionID, false,
            [](CSnapshotData &r, bool e) { r.m_CommentData.setVersionID(e ? 0u : 70101u); },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getVersionID()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setCreatorID", B::SDAK_CreatorID, false,
            [](CSnapshotData &r, bool e) { r.m_CommentData.setCreatorID(e ? 0u : 70102u); },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getCreatorID()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setComment", B::SDAK_Comment, false,
            [](CSnapshotData &r, bool e) {
                r.m_CommentData.setComment(e ? QString() : QStringLiteral("t103 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getComment()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setCreateTime", B::SDAK_CreateTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_CommentData.setCreateTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 104), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getCreateTime()); }},
        {"CSnapshotCommentData", T::SDT_CommentData, "setGlobalID", B::SDAK_CommentGlobalID, false,
            [](CSnapshotData &r, bool e) {
                r.m_CommentData.setGlobalID(e ? QByteArray() : QByteArray("b105\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_CommentData.getGlobalID()); }},
        // CSnapshotInboxData
        {"CSnapshotInboxData", T::SDT_InboxData, "setID", B::SDAK_InboxID, false,
            [](CSnapshotData &r, bool e) { r.m_InboxData.setID(e ? 0u : 70106u); },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getID()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setCreatorID", B::SDAK_CreatorID, false,
            [](CSnapshotData &r, bool e) { r.m_InboxData.setCreatorID(e ? 0u : 70107u); },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getCreatorID()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setDeleterID", B::SDAK_DeleterID, false,
            [](CSnapshotData &r, bool e) { r.m_InboxData.setDeleterID(e ? 0u : 70108u); },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getDeleterID()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setGlobalID", B::SDAK_InboxGlobalID, false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setGlobalID(e ? QByteArray() : QByteArray("b109\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getGlobalID()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setPath", B::SDAK_InboxPath, false,
            [](CSnapshotData &r, bool e) {
                // The inbox view returns its path as stored, so a text without any separator can
                // stand here. The file view would give it back with separators added.
                r.m_InboxData.setPath(e ? QString() : QStringLiteral("t110 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getPath()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setDesciption", B::SDAK_InboxDescription, false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setDesciption(e ? QString() : QStringLiteral("t111 \u00e4"));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getDescription()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setCreateTime", B::SDAK_CreateTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setCreateTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 112), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getCreateTime()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setDeleteTime", B::SDAK_DeleteTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setDeleteTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 113), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getDeleteTime()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setExpiryTime", B::SDAK_InboxExpiryTime, false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setExpiryTime(
                    e ? QDateTime() : QDateTime(QDate(2022, 5, 6), QTime(7, 8, 9, 114), Qt::UTC));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getExpiryTime()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setPasswordHash", B::SDAK_InboxPasswordHash,
            false,
            [](CSnapshotData &r, bool e) {
                r.m_InboxData.setPasswordHash(e ? QByteArray() : QByteArray("b115\0", 4));
            },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getPasswordHash()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setMaxFileSize", B::SDAK_InboxMaxFileSize, false,
            [](CSnapshotData &r, bool e) {
                // 2 to the 33rd plus 116 is 8589934708; its low 32 bits are just 116. The next row
                // uses 117, so the two size limits cannot be swapped in loading without a failure.
                r.m_InboxData.setMaxFileSize(e ? 0LL : (1LL << 33) + 116);
            },
            [](const CSnapshotData &r) {
                return QVariant(qint64(r.m_InboxData.getMaxFileSize()));
            }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setMaxSize", B::SDAK_InboxMaxSize, false,
            [](CSnapshotData &r, bool e) { r.m_InboxData.setMaxSize(e ? 0LL : (1LL << 33) + 117); },
            [](const CSnapshotData &r) { return QVariant(qint64(r.m_InboxData.getMaxSize())); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setMaxFileCount", B::SDAK_InboxMaxFileCount,
            false, [](CSnapshotData &r, bool e) { r.m_InboxData.setMaxFileCount(e ? 0u : 70118u); },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.getMaxFileCount()); }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setMaxFileCountInterval",
            B::SDAK_InboxMaxFileCountInterval, false,
            [](CSnapshotData &r, bool e) {
                // 0 is CDateTimeHelper::Infinite, as emptyRecordGetters checks, so the empty case
                // equals what the getter returns when the key is missing. The round trip cannot
                // tell the two apart, while settersWriteTheirKey can, since it looks for the key
                // itself.
                r.m_InboxData.setMaxFileCountInterval(
                    e ? CDateTimeHelper::DateInterval(0) : CDateTimeHelper::Year);
            },
            [](const CSnapshotData &r) {
                return QVariant(int(r.m_InboxData.getMaxFileCountInterval()));
            }},
        {"CSnapshotInboxData", T::SDT_InboxData, "setDeleted", B::SDAK_Deleted, false,
            [](CSnapshotData &r, bool e) { r.m_InboxData.setDeleted(!e); },
            [](const CSnapshotData &r) { return QVariant(r.m_InboxData.isDeleted()); }},
    };
    return accessors;
}

// The thirteen views of a record with their names and data types.
struct ViewOfRecord
{
    const char *name;
    T::SnapshotDataType type;
    // Gives the view as a reference to its base class, so that one loop can treat views of
    // different classes alike. validity() expects answers that differ by view through this
    // reference, so isValid has to reach the check of the view's own class.
    std::function<ClassWrapper<CSnapshotData> &(CSnapshotData &)> member;
};

const QList<ViewOfRecord> &viewsOfRecord()
{
    // The lambdas name their return type because a deduced one would drop the reference and hand
    // back a copy of the view instead of the record's own member. A view added to CSnapshotData
    // needs an entry here, and then rows in viewAccessors too, or roundTripThroughEveryGetter
    // fails for finding no accessors.
    static const QList<ViewOfRecord> views {
        {"address", T::SDT_AddressData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_AddressData; }},
        {"user", T::SDT_UserData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_UserData; }},
        {"device", T::SDT_DeviceData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_DeviceData; }},
        {"file", T::SDT_FileData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_FileData; }},
        {"version", T::SDT_VersionData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_VersionData; }},
        {"published", T::SDT_PublishedVersionData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & {
                return r.m_PublishedVersionData;
            }},
        {"comment", T::SDT_CommentData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_CommentData; }},
        {"space", T::SDT_SpaceData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_SpaceData; }},
        {"spacemeta", T::SDT_SpaceMetaData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_SpaceMetaData; }},
        {"logdetail", T::SDT_LogDetailData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_LogDetailData; }},
        {"log", T::SDT_LogData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_LogData; }},
        {"logmeta", T::SDT_LogMetaData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_LogMetaData; }},
        {"inbox", T::SDT_InboxData,
            [](CSnapshotData &r) -> ClassWrapper<CSnapshotData> & { return r.m_InboxData; }},
    };
    return views;
}

// The ID keys each view requires to be non-zero.
QList<B::SnapshotDataAttributeKey> requiredIDs(T::SnapshotDataType type)
{
    // The order of the keys has no effect; each becomes one validity row in which that key is left
    // out. An ID listed here must also be in kEveryIDKey, or the rows that expect a valid record
    // would lack it and fail.
    switch (type) {
    case T::SDT_AddressData:
        return {B::SDAK_AddressID};
    case T::SDT_UserData:
        return {B::SDAK_UserID, B::SDAK_AddressID};
    case T::SDT_DeviceData:
        return {B::SDAK_DeviceID, B::SDAK_UserID};
    case T::SDT_FileData:
        return {B::SDAK_FileID, B::SDAK_CreatorID};
    case T::SDT_VersionData:
        return {B::SDAK_VersionID, B::SDAK_FileID, B::SDAK_CreatorID};
    case T::SDT_PublishedVersionData:
        return {B::SDAK_PublishID, B::SDAK_FileID, B::SDAK_VersionID, B::SDAK_PublisherID};
    case T::SDT_CommentData:
        return {B::SDAK_CommentID, B::SDAK_CreatorID};
    default:
        // Space, space metadata, log, log metadata, log detail and inbox records have no ID rule
        // here: a matching type is enough, so they get no row with a missing key. A new data type
        // also ends up here, without ID rows, until it gets a case.
        return {};
    }
}

// validity() puts a value under each of these keys whatever the type, so a record of a wrong type
// still has the IDs it might be asked for. A refusal is then due to the type alone.
const QList<B::SnapshotDataAttributeKey> kEveryIDKey {B::SDAK_AddressID, B::SDAK_UserID,
    B::SDAK_DeviceID, B::SDAK_FileID, B::SDAK_CreatorID, B::SDAK_VersionID, B::SDAK_PublishID,
    B::SDAK_PublisherID, B::SDAK_CommentID};

// Every data type a record can carry, with the bounds and outcomes.
const QList<quint32> kEveryType {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 10000,
    10001, 10002, 64535, 64536, 64537, 64538, 64539, 64540};

// Passed through an int column, as this enum is not registered as a type that a test column could
// hold. An added value needs a case in applyFeatureSetter and, if it does not belong to a
// published version, a branch in featureRecordType.
enum FeatureSetter { LogType, LogMetaType, PublishFlags, ShortUrlPath, EncryptionKey };

// Applies one feature setter to a record of its type.
void applyFeatureSetter(CSnapshotData &record, int setter, quint32 value)
{
    // The value has a different role per setter: the type number for the two log setters, the raw
    // bits for the flags, and for path and key a mere switch between a filled value and an empty
    // one. There is no default, so an unknown setter leaves the record unchanged.
    switch (setter) {
    case LogType:
        record.m_LogData.setType(CDBLogType::LogType(value));
        break;
    case LogMetaType:
        record.m_LogMetaData.setType(CDBLogMetaType::LogMetaType(value));
        break;
    case PublishFlags:
        record.m_PublishedVersionData.setPublishFlags(CPublish::PFlags(QFlag(int(value))));
        break;
    case ShortUrlPath:
        record.m_PublishedVersionData.setShortUrlPath(value ? QStringLiteral("/s") : QString());
        break;
    case EncryptionKey:
        record.m_PublishedVersionData.setEncryptionKey(value ? QByteArray("k") : QByteArray());
        break;
    }
}

T::SnapshotDataType featureRecordType(int setter)
{
    return setter == LogType    ? T::SDT_LogData
        : setter == LogMetaType ? T::SDT_LogMetaData
                                : T::SDT_PublishedVersionData;
}

// Text for the failure message of the round trip; the comparison itself works on the variants and
// does not depend on it.
QString viewText(const QVariant &value)
{
    if (value.userType() == QMetaType::QDateTime)
        return value.toDateTime().toString(Qt::ISODateWithMs);
    // Hex keeps a zero byte visible: b23 with its NUL prints as 62323300, where plain text could
    // end at the NUL or hide it.
    if (value.userType() == QMetaType::QByteArray)
        return QString::fromLatin1(value.toByteArray().toHex());
    return value.toString();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot named like another
// with _data appended supplies that one's rows. No state is kept in the class, so a slot can be
// run alone or moved.
class TestRecordViews : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots, so the registration is done before a record
    // is built, stored or loaded.
    void initTestCase() { kmRegisterValueTypes(); }

    // Copying a record must leave the views of the copy on the copy. If a copy constructor or
    // assignment took over the views as they are, they would go on writing to the source. Both
    // ways of copying are tried, the assignment onto a record that had another type before.
    void viewsStayOnTheirRecord()
    {
        CSnapshotData source(T::SDT_FileData);
        source.m_FileData.setID(7);
        CSnapshotData copy(source);
        CSnapshotData target(T::SDT_SpaceData);
        target = source;
        for (const ViewOfRecord &view : viewsOfRecord()) {
            QCOMPARE(view.member(source).c, &source);
            QCOMPARE(view.member(copy).c, &copy);
            QCOMPARE(view.member(target).c, &target);
        }
        // Now the same by value: a write to one of the three records must not be seen in the
        // others. The source keeps ID 7 and has no creator, which reads as 0, while the target now
        // has 8 and the copy has creator 3 beside its copied ID 7.
        target.m_FileData.setID(8);
        copy.m_FileData.setCreatorID(3);
        QCOMPARE(source.m_FileData.getID(), 7u);
        QCOMPARE(source.m_FileData.getCreatorID(), 0u);
        QCOMPARE(target.m_FileData.getID(), 8u);
        QCOMPARE(copy.m_FileData.getID(), 7u);
        QCOMPARE(copy.m_FileData.getCreatorID(), 3u);
        // A copied view reads and writes the same record.
        CSnapshotFileData view = target.m_FileData;
        view.setName(QStringLiteral("n"));
        QCOMPARE(target.m_FileData.getName(), QStringLiteral("n"));
    }

    void validity_data()
    {
        QTest::addColumn<int>("view");
        QTest::addColumn<quint32>("type");
        QTest::addColumn<int>("missingID");
        QTest::addColumn<bool>("valid");
        // 13 views times 26 types give 338 rows, and a row is valid just when the type is the
        // view's own. The 16 rows for missing IDs come on top: 1 for address, 2 each for user,
        // device, file and comment, 3 for version and 4 for published version.
        for (int v = 0; v < viewsOfRecord().size(); ++v) {
            const ViewOfRecord &view = viewsOfRecord().at(v);
            for (quint32 type : kEveryType) {
                // A missingID of 0 means that no key is left out. This works as long as none of
                // the keys in kEveryIDKey has the number 0.
                QTest::newRow(qPrintable(QStringLiteral("%1 on %2").arg(view.name).arg(type)))
                    << v << type << 0 << (type == quint32(view.type));
            }
            for (B::SnapshotDataAttributeKey id : requiredIDs(view.type)) {
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 without key %2").arg(view.name).arg(id)))
                    << v << quint32(view.type) << int(id) << false;
            }
        }
    }

    void validity()
    {
        QFETCH(int, view);
        QFETCH(quint32, type);
        QFETCH(int, missingID);
        QFETCH(bool, valid);
        const ViewOfRecord &probe = viewsOfRecord().at(view);
        CSnapshotData record {T::SnapshotDataType(type)};
        // Fills in the IDs directly by key and not by a view's setter, so that IDs foreign to the
        // type can be set as well. The key given by missingID is absent, not zero; an absent ID
        // reads as 0.
        for (B::SnapshotDataAttributeKey id : kEveryIDKey) {
            if (id != missingID)
                record.setValue(id, quint32(9));
        }
        // Starts before the first isValid call so that the last check sees what the calls below
        // log. Refusing a record, or a null pointer, is an ordinary answer and must not raise an
        // assertion.
        CLogCapture capture;
        ClassWrapper<CSnapshotData> &member = probe.member(record);
        const CSnapshotData &constRecord = record;
        // Both overloads are asked, for a changeable and a constant record, and must agree. The
        // casts below pick the overload for null, since a bare nullptr would fit both.
        QCOMPARE(member.isValid(&record), valid);
        QCOMPARE(member.isValid(&constRecord), valid);
        QVERIFY(!member.isValid(static_cast<CSnapshotData *>(nullptr)));
        QVERIFY(!member.isValid(static_cast<const CSnapshotData *>(nullptr)));
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    // isValid gets a record as argument and takes the type from it, but reads the IDs through the
    // record its view belongs to. Normally the two are the same. This test separates the parts of
    // the check: the type, the IDs and the record behind the view.
    void validityOfIDsReadsThroughTheView()
    {
        // An address-book ID on a member record does not make it an address.
        CSnapshotData user(T::SDT_UserData);
        // With the address ID alone the user view still lacks SDAK_UserID and refuses; setID(2)
        // completes it. The address view finds its ID 4 present and refuses both times because the
        // type is SDT_UserData.
        user.m_UserData.setAddressID(4);
        QVERIFY(!user.m_UserData.isValid(&user));
        QVERIFY(!user.m_AddressData.isValid(&user));
        user.m_UserData.setID(2);
        QVERIFY(user.m_UserData.isValid(&user));
        QVERIFY(!user.m_AddressData.isValid(&user));

        // A view over no record cannot read the IDs it needs.
        CLogCapture capture;
        // The argument is a complete user record, yet the answer is false: the temporary view has
        // no record and cannot supply an ID. One assertion is expected although a user needs two
        // IDs, so the check has to end with the first ID that fails.
        QVERIFY(!CSnapshotUserData().isValid(&user));
        QCOMPARE(capture.assertConditions(), QStringList {"c"});
        // Without this the assertion from the check above would still be in the list when it is
        // tested for being empty.
        capture.clear();
        // Views without an ID rule only look at the type.
        CSnapshotData space(T::SDT_SpaceData);
        QVERIFY(CSnapshotSpaceData().isValid(&space));
        // The key was not set here: a getter on a real record returns 0 for an absent key without
        // an assertion, unlike a getter over no record.
        QCOMPARE(space.m_SpaceData.getServerVersionCount(), 0u);
        QVERIFY(capture.assertConditions().isEmpty());
    }

    // The feature column is the number expected under SDAK_RequiredFeatureID, with 0 for no key at
    // all. 8 single rows, 121 log types and 71 metadata types make 200 rows.
    void requiredFeatures_data()
    {
        QTest::addColumn<int>("setter");
        QTest::addColumn<quint32>("value");
        QTest::addColumn<int>("feature");
        // Feature numbers as other members' readers know them.
        QTest::newRow("publish flags: encrypted") << int(PublishFlags) << 2u << 5;
        // Among the flag values 0 to 3 it is the bit of value 2 that brings feature 5: 2 and 3
        // have it, 1 and 0 do not.
        QTest::newRow("publish flags: encrypted and password") << int(PublishFlags) << 3u << 5;
        QTest::newRow("publish flags: password only") << int(PublishFlags) << 1u << 0;
        QTest::newRow("publish flags: none") << int(PublishFlags) << 0u << 0;
        QTest::newRow("short URL path") << int(ShortUrlPath) << 1u << 5;
        // The call itself brings the feature, not the content: clearing the path or the key
        // requires feature 5 just as setting it does.
        QTest::newRow("empty short URL path") << int(ShortUrlPath) << 0u << 5;
        QTest::newRow("encryption key") << int(EncryptionKey) << 1u << 5;
        QTest::newRow("empty encryption key") << int(EncryptionKey) << 0u << 5;
        // Written as plain numbers and not by enumerator, so a renumbered enumerator does not move
        // the expectation along with it. Types outside the map get 0 through value(type, 0); for
        // example 70 expects feature 2, 71 expects none and 72 expects 3.
        const QMap<quint32, int> logTypes {
            {70, 2}, {72, 3}, {73, 3}, {74, 3}, {64, 5}, {77, 5}, {78, 5}, {79, 5}, {86, 6}};
        // The loop covers the gaps as well as the listed types, the highest of which is 86, so a
        // type that gains a feature by mistake fails its row.
        for (quint32 type = 0; type <= 120; ++type)
            QTest::newRow(qPrintable(QStringLiteral("log type %1").arg(type)))
                << int(LogType) << type << logTypes.value(type, 0);
        QMap<quint32, int> metaTypes {{29, 2}, {30, 2}, {33, 3}, {34, 3}, {35, 4}, {36, 4}, {26, 5},
            {27, 5}, {56, 5}, {57, 6}, {58, 6}};
        // Adds the run 37 to 47, eleven types with feature 5. With the eleven listed above, 22 of
        // the 71 tested metadata types require a feature.
        for (quint32 type = 37; type <= 47; ++type)
            metaTypes.insert(type, 5);
        for (quint32 type = 0; type <= 70; ++type)
            QTest::newRow(qPrintable(QStringLiteral("meta type %1").arg(type)))
                << int(LogMetaType) << type << metaTypes.value(type, 0);
    }

    void requiredFeatures()
    {
        QFETCH(int, setter);
        QFETCH(quint32, value);
        QFETCH(int, feature);
        CSnapshotData record(featureRecordType(setter));
        applyFeatureSetter(record, setter, value);
        // Asks for the key separately because getUInt gives 0 for a missing key, so the number
        // alone could not tell no key from a stored 0.
        QCOMPARE(record.contains(B::SDAK_RequiredFeatureID), feature != 0);
        QCOMPARE(int(record.getUInt(B::SDAK_RequiredFeatureID)), feature);

        // A type outside the table leaves an earlier feature alone; one in
        // the table overwrites it, also with a lower number.
        CSnapshotData earlier(featureRecordType(setter));
        // 9 is above the features in the tables, which end at 6, so a kept value cannot be
        // mistaken for a written one. Log type 64 turns it into 5, log type 65 leaves it at 9.
        earlier.setValue(B::SDAK_RequiredFeatureID, quint32(9));
        applyFeatureSetter(earlier, setter, value);
        QCOMPARE(int(earlier.getUInt(B::SDAK_RequiredFeatureID)), feature != 0 ? feature : 9);

        // Only records that need at most feature 6 load.
        QByteArray bytes = record.storeData();
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
    }

    // The key holds the feature of the last setter that wrote one, not the highest seen. Here it
    // goes to 6, then to 2, and stays 2 for a type that requires none. The order of the setter
    // calls on a record therefore decides which number is stored.
    void laterSetterOverwritesTheFeature()
    {
        CSnapshotData log(T::SDT_LogData);
        log.m_LogData.setType(CDBLogType::LT_DefaultJoinModeChanged);
        QCOMPARE(log.getUInt(B::SDAK_RequiredFeatureID), 6u);
        QCOMPARE(log.m_LogData.getType(), CDBLogType::LT_DefaultJoinModeChanged);
        log.m_LogData.setType(CDBLogType::LT_WebAccessChanged);
        QCOMPARE(log.getUInt(B::SDAK_RequiredFeatureID), 2u);
        log.m_LogData.setType(CDBLogType::LT_FileAdded);
        QCOMPARE(log.getUInt(B::SDAK_RequiredFeatureID), 2u);
        QCOMPARE(log.m_LogData.getType(), CDBLogType::LT_FileAdded);
    }

    // Shows the gap between a record in memory and its bytes: an empty path is a key in memory, is
    // left out when stored, and is absent after loading. The feature it brought with it is stored
    // nevertheless.
    void emptyShortUrlPathKeepsTheFeature()
    {
        CSnapshotData record(T::SDT_PublishedVersionData);
        record.m_PublishedVersionData.setShortUrlPath(QStringLiteral(""));
        QVERIFY(record.contains(B::SDAK_VersionPublishShortUrlPath));
        // key 88 = 5; no key 103
        QCOMPARE(record.storeData(), hex("07 00 00 00 00 00 00 00 58 00 00 03 05 18 FC"));
        QByteArray bytes = record.storeData();
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        // The key is gone but the getter gives an empty path either way, so callers of the getter
        // see no difference; code that asks contains() does.
        QVERIFY(!loaded.contains(B::SDAK_VersionPublishShortUrlPath));
        QCOMPARE(loaded.m_PublishedVersionData.getShortUrlPath(), QString());
    }

    void paths_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("filePath");
        QTest::newRow("folder") << "/a/b/"
                                << "/a/b/";
        QTest::newRow("without trailing separator") << "/a/b"
                                                    << "/a/b/";
        QTest::newRow("doubled separators") << "/a//b/"
                                            << "/a/b/";
        // A backslash is a character of a name on this platform, not a
        // separator.
        QTest::newRow("backslashes") << "\\a\\b"
                                     << "/\\a\\b/";
        // Gets a separator at both ends, a/b becoming /a/b/, while the root below stays a single
        // one rather than being doubled.
        QTest::newRow("relative") << "a/b" << "/a/b/";
        QTest::newRow("root") << "/"
                              << "/";
    }

    void paths()
    {
        QFETCH(QString, stored);
        QFETCH(QString, filePath);
        CSnapshotData file(T::SDT_FileData);
        file.m_FileData.setPath(stored);
        // Reads the key past the view: the raw text has to be unchanged, because setPath does not
        // normalise and getPath does so on reading. The check after loading makes sure that the
        // normalised result is still the same then.
        QCOMPARE(file.getString(B::SDAK_FilePath), stored);
        QCOMPARE(file.m_FileData.getPath(), filePath);
        QByteArray bytes = file.storeData();
        CSnapshotData loadedFile(T::SDT_EndOfStream);
        QVERIFY(loadedFile.loadData(bytes));
        QCOMPARE(loadedFile.m_FileData.getPath(), filePath);

        CSnapshotData inbox(T::SDT_InboxData);
        inbox.m_InboxData.setPath(stored);
        // The same texts, with doubled or missing separators included, come back from the inbox
        // view as they went in, before and after loading.
        QCOMPARE(inbox.m_InboxData.getPath(), stored);
        bytes = inbox.storeData();
        CSnapshotData loadedInbox(T::SDT_EndOfStream);
        QVERIFY(loadedInbox.loadData(bytes));
        QCOMPARE(loadedInbox.m_InboxData.getPath(), stored);
    }

    void missingFilePathIsTheEmptyPath()
    {
        CSnapshotData file(T::SDT_FileData);
        // With no key set the file view gives what an empty CPath gives, here computed rather than
        // written out. The inbox view is then read on the same file record: a getter does not
        // refuse a foreign type, it finds its own key missing and returns an empty text.
        QCOMPARE(file.m_FileData.getPath(), CPath().dbPathAndName());
        QCOMPARE(file.m_InboxData.getPath(), QString());
    }

    void sizesAbove32Bits()
    {
        // This is 4294967301. Cut to 32 bits it would be 5. The inbox limits below get one and two
        // more, so the three sizes are distinct.
        const qint64 big = (qint64(1) << 32) + 5;
        CSnapshotData version(T::SDT_VersionData);
        version.m_VersionData.setSize(big);
        QCOMPARE(version.m_VersionData.getSize(), big);
        // The size is signed in the interface but sits in the record as an unsigned 64-bit value.
        // Code that reads the key by get() has to expect ULongLong.
        QCOMPARE(version.get(B::SDAK_FileSize).userType(), int(QMetaType::ULongLong));
        CSnapshotData inbox(T::SDT_InboxData);
        inbox.m_InboxData.setMaxFileSize(big + 1);
        inbox.m_InboxData.setMaxSize(big + 2);
        QByteArray bytes = version.storeData();
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        QCOMPARE(loaded.m_VersionData.getSize(), big);
        bytes = inbox.storeData();
        QVERIFY(loaded.loadData(bytes));
        QCOMPARE(loaded.m_InboxData.getMaxFileSize(), big + 1);
        QCOMPARE(loaded.m_InboxData.getMaxSize(), big + 2);

        CSnapshotData log(T::SDT_LogData);
        log.m_LogData.setDate(2459000);
        QCOMPARE(log.m_LogData.getDate(), quint64(2459000));
        CSnapshotData meta(T::SDT_LogMetaData);
        // The largest quint64, 18446744073709551615, has all 64 bits set, so no bit may be dropped
        // between setter and getter. This is checked in memory; the round trip of a value over 32
        // bits is in the setValue row of viewAccessors.
        meta.m_LogMetaData.setValue(~0ULL);
        QCOMPARE(meta.m_LogMetaData.getValue(), ~0ULL);
    }

    // Two overloads lead to the same key: one takes name and value as texts, the other a CMetaData
    // whose value may be of another type. getMetaValue gives text in both cases.
    void spaceMetaData()
    {
        CSnapshotData record(T::SDT_SpaceMetaData);
        QCOMPARE(record.m_SpaceMetaData.getMetaName(), QString());
        QCOMPARE(record.m_SpaceMetaData.getMetaValue(), QString());
        record.m_SpaceMetaData.setSpaceMetaData(QStringLiteral("a"), QStringLiteral("b"));
        QCOMPARE(record.m_SpaceMetaData.getMetaName(), QStringLiteral("a"));
        QCOMPARE(record.m_SpaceMetaData.getMetaValue(), QStringLiteral("b"));
        QCOMPARE(
            record.m_SpaceMetaData.getSpaceMetaData().value().userType(), int(QMetaType::QString));
        // Replaces the first entry, as the record has one key for it. The value is the unsigned
        // number 7 and getMetaValue turns it into the text 7.
        record.m_SpaceMetaData.setSpaceMetaData(CMetaData(QStringLiteral("n"), QVariant(7u)));
        QCOMPARE(record.m_SpaceMetaData.getMetaValue(), QStringLiteral("7"));
        // Something else under the key reads as no metadata.
        record.insert(B::SDAK_SpaceMetaData, QVariant(QStringLiteral("x")));
        // The variant holds a plain text and no CMetaData; the getter returns a default object
        // then and does not try to interpret the text.
        QCOMPARE(record.m_SpaceMetaData.getSpaceMetaData(), CMetaData());
    }

    void emptyRecordGetters()
    {
        CSnapshotData user(T::SDT_UserData);
        QVERIFY(user.m_UserData.getJoinTime().isNull());
        QVERIFY(!user.m_UserData.isSpaceOwner());
        CSnapshotData inbox(T::SDT_InboxData);
        QVERIFY(inbox.m_InboxData.isValid(&inbox));
        QCOMPARE(inbox.m_InboxData.getMaxFileCountInterval(), CDateTimeHelper::Infinite);
        // The number matters beside the name: a missing key reads as 0, so Infinite has to be 0
        // for a record without the key to read as Infinite. Renumbering the enumerators would
        // change what such records say.
        QCOMPARE(int(inbox.m_InboxData.getMaxFileCountInterval()), 0);
    }

    // A default-constructed view belongs to no record. Getters then give an empty value and
    // setters have nothing to write to; both leave assertions in the log instead of ending the
    // program.
    void viewOverNoRecord()
    {
        CLogCapture capture;
        CSnapshotFileData file;
        QCOMPARE(file.getID(), 0u);
        QCOMPARE(file.getPath(), QString());
        QVERIFY(file.getCreateTime().isNull());
        file.setID(4);
        CSnapshotPublishedVersionData published;
        published.setShortUrlPath(QStringLiteral("/s"));
        QCOMPARE(published.getPublishFlags(), CPublish::PFlags());
        CSnapshotSpaceMetaData meta;
        QCOMPARE(meta.getMetaName(), QString());
        meta.setSpaceMetaData(QStringLiteral("a"), QStringLiteral("b"));
        // Eight calls were made but nine assertions are expected. setShortUrlPath writes two keys,
        // the path and the feature, which fits the extra one. Adding a call above, or a key to one
        // of the setters, changes this count.
        QCOMPARE(capture.assertConditions(), QStringList(QVector<QString>(9, "c").toList()));
        const auto asserts = capture.withTag("[Assert]");
        QVERIFY(asserts.first().text.contains("CSnapshotDataWrapper"));
    }

    void settersWriteTheirKey_data()
    {
        QTest::addColumn<int>("index");
        // The rows carry an index because the accessors hold std::function objects, which are not
        // registered for use in a test column. The index leads back to the same entry, as the list
        // does not change between calls.
        for (int i = 0; i < viewAccessors().size(); ++i) {
            const ViewAccessor &a = viewAccessors().at(i);
            QTest::newRow(qPrintable(QStringLiteral("%1::%2").arg(a.view, a.setter))) << i;
        }
    }

    void settersWriteTheirKey()
    {
        QFETCH(int, index);
        const ViewAccessor &a = viewAccessors().at(index);
        // A filled and an empty value each get a new record, so a key left by the first cannot
        // satisfy the check for the second.
        for (bool empty : {false, true}) {
            CSnapshotData record(a.type);
            CLogCapture capture;
            a.set(record, empty);
            QVERIFY(record.contains(a.key));
            QList<int> keys = record.keys();
            // The key is removed if present rather than expected, because whether the feature is
            // set depends on the value: log type 0 sets none, LT_DefaultJoinModeChanged sets 6.
            // For the other rows the key must not appear.
            if (a.feature)
                keys.removeAll(B::SDAK_RequiredFeatureID);
            QCOMPARE(keys, QList<int> {int(a.key)});
            QVERIFY(capture.withTag("[Assert]").isEmpty());
        }
    }

    void roundTripThroughEveryGetter_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("fill");
        // 13 views with 3 fills each make 39 rows. The fill "nothing" calls no setter, so such a
        // record has a type and no keys; "empty" does call them, so its keys exist in memory.
        for (const ViewOfRecord &view : viewsOfRecord()) {
            for (const char *fill : {"typical", "empty", "nothing"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(view.name, fill)))
                    << int(view.type) << QString::fromLatin1(fill);
        }
    }

    void roundTripThroughEveryGetter()
    {
        QFETCH(int, type);
        QFETCH(QString, fill);
        CSnapshotData record {T::SnapshotDataType(type)};
        QList<const ViewAccessor *> accessors;
        for (const ViewAccessor &a : viewAccessors()) {
            if (int(a.type) == type)
                accessors << &a;
        }
        // Without accessors the loops below would have nothing to compare and the row would pass
        // without a test.
        QVERIFY(!accessors.isEmpty());
        if (fill != QLatin1String("nothing")) {
            // The setters run on one record in table order, so the listed fields of the type are
            // present together when it is stored. A loader that mixes up two keys shows itself
            // here and not in a record with a single key.
            for (const ViewAccessor *a : accessors)
                a->set(record, fill == QLatin1String("empty"));
        }
        QByteArray bytes = record.storeData();
        QVERIFY(!bytes.isEmpty());
        // Starts with SDT_EndOfStream, which is not the type of a view in the table, so the type
        // compared below has to come from the bytes.
        CSnapshotData loaded(T::SDT_EndOfStream);
        QVERIFY(loaded.loadData(bytes));
        QCOMPARE(int(loaded.getSnapshotDataType()), type);
        for (const ViewAccessor *a : accessors) {
            // Expected and actual value both come from the getter, once on the original and once
            // on the loaded record. For the empty fill this matters: a key may be dropped in
            // storing, as with the empty short URL path, and the test still passes as long as the
            // getter gives the same.
            const QVariant before = a->get(record);
            const QVariant after = a->get(loaded);
            // The types are compared as well, because variants of different types can be equal
            // after conversion, such as int 7 and unsigned 7. The three texts go into one arg()
            // call, so a percent sign followed by a digit in a value is not taken for a
            // placeholder.
            QVERIFY2(before.userType() == after.userType() && before == after,
                qPrintable(QStringLiteral("%1: %2 / %3")
                               .arg(a->setter, viewText(before), viewText(after))));
        }
        // Storing the loaded record must give the same bytes again. This also covers what the
        // getters above do not show, such as the required feature, which has no row in
        // viewAccessors.
        QCOMPARE(loaded.storeData(), bytes);
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included below it; without that the code for its meta-object would be missing and the
// program would not link.
KM_TEST_MAIN(TestRecordViews)
#include "tst_recordviews.moc"
