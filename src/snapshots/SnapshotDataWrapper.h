#pragma once

// The typed views of snapshot data records: one class per data type that
// names the attributes of its type and turns each accessor into a read or
// write of fixed keys and value types. Every CSnapshotData holds one of each,
// pointing at itself; a view can also be copied or built over any record
// pointer, and then reads and writes that record. The snapshot writer fills
// records through the views, the loader reads them through the views.
//
// What an absent (or unconvertible) value reads as: 0, false, an empty text
// or byte array, a null date-time, an empty CMetaData; enumerations and flag
// sets are stored as unsigned numbers and come back with the same number.
// No setter removes a key: an empty value stays in the map and is left out
// when the record is stored. A view over no record reports the check "c"
// and returns the empty value or stores nothing. Texts from another
// member's snapshot are handed on as they came; names and paths are checked
// by whoever takes them to the disk. A view is two machine words; it is used
// on the thread that uses its record.

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QString>

#include "db/DBLogType.h"
#include "db/Publish.h"
#include "db/RightMap.h"
#include "db/SpaceUserEnums.h"
#include "db/UserAddressEnums.h"
#include "db/UserDeviceEnums.h"
#include "fs/FSInfo.h"
#include "kernel/Settings.h"
#include "misc/ClassWrapper.h"
#include "misc/DateTimeHelper.h"
#include "misc/MetaData.h"

class CSnapshotData;

// An address-book entry of a member: records of type SDT_AddressData.
class CSnapshotAddressData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotAddressData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotAddressData() override { }

    // SDT_AddressData with getID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    QString getUserRegName() const;
    void setUserRegName(const QString &value);
    QString getRegServerName() const;
    void setRegServerName(const QString &value);
    QString getUserRegEmail() const;
    void setUserRegEmail(const QString &value);
    CUserAddressEnums::AFlags getAddressFlags() const;
    void setAddressFlags(CUserAddressEnums::AFlags value);
    QString getUserPublicSecret() const;
    void setUserPublicSecret(const QString &value);
};

// A member of the Space: records of type SDT_UserData.
class CSnapshotUserData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotUserData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotUserData() override { }

    // SDT_UserData with getID() != 0, getAddressID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getAddressID() const;
    void setAddressID(unsigned int value);
    CSpaceUserEnums::UStatus getUserStatus() const;
    void setUserStatus(CSpaceUserEnums::UStatus value);
    CRightMap::ERightFlags getUserRights() const;
    void setUserRights(CRightMap::ERightFlags value);
    QDateTime getJoinTime() const;
    void setJoinTime(const QDateTime &value);
    QDateTime getLeaveTime() const;
    void setLeaveTime(const QDateTime &value);
    QDateTime getInviteTime() const;
    void setInviteTime(const QDateTime &value);
    QDateTime getKickTime() const;
    void setKickTime(const QDateTime &value);
    QDateTime getLastActiveTime() const;
    void setLastActiveTime(const QDateTime &value);
    bool isSpaceCreator() const;
    void setIsSpaceCreator(bool value);
    bool isSpaceOwner() const;
    void setIsSpaceOwner(bool value);
};

// A device of a member: records of type SDT_DeviceData.
class CSnapshotDeviceData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotDeviceData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotDeviceData() override { }

    // SDT_DeviceData with getID() != 0, getUserID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getUserID() const;
    void setUserID(unsigned int value);
    unsigned int getRegServerDeviceID() const;
    void setRegServerDeviceID(unsigned int value);
    CUserDeviceEnums::DStatus getDeviceStatus() const;
    void setDeviceStatus(CUserDeviceEnums::DStatus value);
    CSettings::DevCat getDeviceCategory() const;
    void setDeviceCategory(CSettings::DevCat value);
    QByteArray getDeviceGlobalID() const;
    void setDeviceGlobalID(const QByteArray &value);
    QString getDeviceName() const;
    void setDeviceName(const QString &value);
    QString getDeviceType() const;
    void setDeviceType(const QString &value);
    QDateTime getJoinTime() const;
    void setJoinTime(const QDateTime &value);
    QDateTime getLeaveTime() const;
    void setLeaveTime(const QDateTime &value);
    QDateTime getKickTime() const;
    void setKickTime(const QDateTime &value);
    QDateTime getLastActiveTime() const;
    void setLastActiveTime(const QDateTime &value);
};

// The Space itself: records of type SDT_SpaceData.
class CSnapshotSpaceData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotSpaceData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotSpaceData() override { }

    // SDT_SpaceData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getServerVersionCount() const;
    void setServerVersionCount(unsigned int value);
};

// One space meta value, a name with a value: records of type SDT_SpaceMetaData.
class CSnapshotSpaceMetaData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotSpaceMetaData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotSpaceMetaData() override { }

    // SDT_SpaceMetaData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    // Stored under SDAK_SpaceMetaData.
    void setSpaceMetaData(const CMetaData &value);
    // A CMetaData of the name and the text value.
    void setSpaceMetaData(const QString &name, const QString &value);
    // An empty CMetaData when the key is missing or holds something else.
    CMetaData getSpaceMetaData() const;
    QString getMetaName() const;
    // The value as text.
    QString getMetaValue() const;
};

// A detail text of the activity log: records of type SDT_LogDetailData.
class CSnapshotLogDetailData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotLogDetailData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotLogDetailData() override { }

    // SDT_LogDetailData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getDetailHash() const;
    void setDetailHash(unsigned int value);
    QString getDetail() const;
    void setDetail(QString value);
};

// A meta value of an activity-log entry: records of type SDT_LogMetaData.
class CSnapshotLogMetaData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotLogMetaData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotLogMetaData() override { }

    // SDT_LogMetaData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getLogID() const;
    void setLogID(unsigned int value);
    // Also sets the required feature of the type, when it has one.
    CDBLogMetaType::LogMetaType getType() const;
    void setType(CDBLogMetaType::LogMetaType value);
    unsigned long long getValue() const;
    void setValue(unsigned long long value);
};

// An activity-log entry: records of type SDT_LogData.
class CSnapshotLogData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotLogData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotLogData() override { }

    // SDT_LogData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getUserID() const;
    void setUserID(unsigned int value);
    unsigned int getDeviceID() const;
    void setDeviceID(unsigned int value);
    unsigned int getAddressID() const;
    void setAddressID(unsigned int value);
    // Also sets the required feature of the type, when it has one.
    CDBLogType::LogType getType() const;
    void setType(CDBLogType::LogType value);
    quint64 getDate() const;
    void setDate(long long value);
    unsigned int getTime() const;
    void setTime(unsigned int value);
    unsigned int getDetailID1() const;
    void setDetailID1(unsigned int value);
    unsigned int getDetailID2() const;
    void setDetailID2(unsigned int value);
    unsigned int getDetailID3() const;
    void setDetailID3(unsigned int value);
    unsigned int getDetailID4() const;
    void setDetailID4(unsigned int value);
};

// A file or folder (a folder has SDAK_Directory): records of type SDT_FileData.
class CSnapshotFileData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotFileData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotFileData() override { }

    // SDT_FileData with getID() != 0, getCreatorID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getCurrentVersionID() const;
    void setCurrentVersionID(unsigned int value);
    unsigned int getCreatorID() const;
    void setCreatorID(unsigned int value);
    unsigned int getTrasherID() const;
    void setTrasherID(unsigned int value);
    unsigned int getVersionNo() const;
    void setVersionNo(unsigned int value);
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
    QByteArray getGlobalID() const;
    void setGlobalID(const QByteArray &value);
    // The stored text as a CPath in its database form ("/a/b/").
    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QDateTime getCreateTime() const;
    void setCreateTime(const QDateTime &value);
    QDateTime getTrashTime() const;
    void setTrashTime(const QDateTime &value);
    bool isDirectory() const;
    void setIsDirectory(bool value);
    bool isTrashed() const;
    void setIsTrashed(bool value);
    bool isVisible() const;
    void setIsVisible(bool value);
    bool hasVersionConflict() const;
    void setHasVersionConflict(bool value);
    bool hasNameConflict() const;
    void setHasNameConflict(bool value);
    bool isVirtual() const;
    void setIsVirtual(bool value);
    bool hasDeleteBlocker() const;
    void setHasDeleteBlocker(bool value);
    unsigned int getDocumentMonth() const;
    void setDocumentMonth(unsigned int value);
    unsigned int getDocumentYear() const;
    void setDocumentYear(unsigned int value);
};

// A version of a file: records of type SDT_VersionData.
class CSnapshotVersionData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotVersionData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotVersionData() override { }

    // SDT_VersionData with getID() != 0, getFileID() != 0, getCreatorID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getFileID() const;
    void setFileID(unsigned int value);
    unsigned int getParentVersionID() const;
    void setParentVersionID(unsigned int value);
    unsigned int getResolvingVersionID() const;
    void setResolvingVersionID(unsigned int value);
    unsigned int getCreatorID() const;
    void setCreatorID(unsigned int value);
    unsigned int getDeleterID() const;
    void setDeleterID(unsigned int value);
    unsigned int getVersionNo() const;
    void setVersionNo(unsigned int value);
    QDateTime getCreateTime() const;
    void setCreateTime(const QDateTime &value);
    QDateTime getDeleteTime() const;
    void setDeleteTime(const QDateTime &value);
    QDateTime getAddedToSpaceTime() const;
    void setAddedToSpaceTime(const QDateTime &value);
    QByteArray getFingerprint() const;
    void setFingerprint(const QByteArray &value);
    QByteArray getGlobalID() const;
    void setGlobalID(const QByteArray &value);
    QByteArray getResourceID() const;
    void setResourceID(const QByteArray &value);
    // Stored as an unsigned 64-bit number with the same bits.
    long long getSize() const;
    void setSize(long long value);
    bool isDeleted() const;
    void setIsDeleted(bool value);
    bool isConflicted() const;
    void setIsConflicted(bool value);
    bool isCompressed() const;
    void setIsCompressed(bool value);
};

// A published version: records of type SDT_PublishedVersionData.
class CSnapshotPublishedVersionData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotPublishedVersionData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotPublishedVersionData() override { }

    // SDT_PublishedVersionData with getID() != 0, getFileID() != 0, getVersionID() != 0,
    // getPublisherID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getFileID() const;
    void setFileID(unsigned int value);
    unsigned int getVersionID() const;
    void setVersionID(unsigned int value);
    unsigned int getPublisherID() const;
    void setPublisherID(unsigned int value);
    unsigned int getDeleterID() const;
    void setDeleterID(unsigned int value);
    // Also requires feature 5 of readers when the flags hold P_Encrypted.
    CPublish::PFlags getPublishFlags() const;
    void setPublishFlags(CPublish::PFlags value);
    QString getPublishName() const;
    void setPublishName(const QString &value);
    // Also requires feature 5 of readers, even for an empty value.
    QString getShortUrlPath() const;
    void setShortUrlPath(const QString &value);
    QDateTime getPublishTime() const;
    void setPublishTime(const QDateTime &value);
    QDateTime getDeleteTime() const;
    void setDeleteTime(const QDateTime &value);
    QDateTime getPublishExpiryTime() const;
    void setPublishExpiryTime(const QDateTime &value);
    // Also requires feature 5 of readers, even for an empty value.
    QByteArray getEncryptionKey() const;
    void setEncryptionKey(const QByteArray &value);
};

// A comment on a file or version: records of type SDT_CommentData.
class CSnapshotCommentData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotCommentData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotCommentData() override { }

    // SDT_CommentData with getID() != 0, getCreatorID() != 0.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getFileID() const;
    void setFileID(unsigned int value);
    unsigned int getVersionID() const;
    void setVersionID(unsigned int value);
    unsigned int getCreatorID() const;
    void setCreatorID(unsigned int value);
    QString getComment() const;
    void setComment(const QString &value);
    QDateTime getCreateTime() const;
    void setCreateTime(const QDateTime &value);
    QByteArray getGlobalID() const;
    void setGlobalID(const QByteArray &value);
};

// A folder inbox: records of type SDT_InboxData.
class CSnapshotInboxData : public ClassWrapper<CSnapshotData>
{
public:
    explicit CSnapshotInboxData(CSnapshotData *data = nullptr)
        : ClassWrapper<CSnapshotData>(data)
    {
    }
    ~CSnapshotInboxData() override { }

    // SDT_InboxData.
    using ClassWrapper<CSnapshotData>::isValid;
    bool isValid(CSnapshotData *data) const override;

    unsigned int getID() const;
    void setID(unsigned int value);
    unsigned int getCreatorID() const;
    void setCreatorID(unsigned int value);
    unsigned int getDeleterID() const;
    void setDeleterID(unsigned int value);
    QByteArray getGlobalID() const;
    void setGlobalID(const QByteArray &value);
    // Returned as stored, not normalised.
    QString getPath() const;
    void setPath(const QString &value);
    QString getDescription() const;
    void setDesciption(const QString &value);
    QDateTime getCreateTime() const;
    void setCreateTime(const QDateTime &value);
    QDateTime getDeleteTime() const;
    void setDeleteTime(const QDateTime &value);
    QDateTime getExpiryTime() const;
    void setExpiryTime(const QDateTime &value);
    QByteArray getPasswordHash() const;
    void setPasswordHash(const QByteArray &value);
    // Stored as an unsigned 64-bit number with the same bits.
    long long getMaxFileSize() const;
    void setMaxFileSize(long long value);
    // Stored as an unsigned 64-bit number with the same bits.
    long long getMaxSize() const;
    void setMaxSize(long long value);
    unsigned int getMaxFileCount() const;
    void setMaxFileCount(unsigned int value);
    CDateTimeHelper::DateInterval getMaxFileCountInterval() const;
    void setMaxFileCountInterval(CDateTimeHelper::DateInterval value);
    bool isDeleted() const;
    void setDeleted(bool value);
};
