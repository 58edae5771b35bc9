#pragma once

// The typed views of events: one class per event type (ET_NewFileVersion
// shares the view of ET_CreateFileVersion) that names the attributes of its
// type and turns each accessor into a read or write of fixed keys and value
// types. Every CEvent holds one of each, pointing at itself; a view can also
// be built on the stack over any event pointer for one call. Producers of
// events write through the views, consumers read through them.
//
// Accessor kinds and what an absent value reads as:
//   text, bytes            empty          uint, int64        0
//   path                   "" (else CPath's database form, "/a/b/")
//   absolute path          "" (else "/a/b", no trailing separator)
//   bool                   false          date-time          null
//   creator, time stamp    the event's own header fields
// A setter of a value with a presence flag ("has...") stores the flag as true
// first, so an empty or zero value that the stored forms leave out is still
// known to have been set. A view over no event reports the check "c" and
// returns the default or stores nothing. Views hand texts of other members'
// events on as they came; names are checked before they reach the disk by
// the synchronizer. A view is two machine words and holds no state of its
// own: it is used on the thread that uses its event.

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QList>
#include <QString>

#include "core/RightMap.h"
#include "fs/FSInfo.h"
#include "misc/ClassWrapper.h"

class CEvent;

class CJoinSpaceEvent : public ClassWrapper<CEvent>
{
public:
    explicit CJoinSpaceEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CJoinSpaceEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getUserGlobalID() const;
    void setUserGlobalID(const QByteArray &value);
    QDateTime getJoinSpaceTime() const;
    void setJoinSpaceTime(const QDateTime &value);
    QString getUserName() const;
    void setUserName(const QString &value);
    QString getRegServerName() const;
    void setRegServerName(const QString &value);
    QString getRegistrationEmail() const;
    void setRegistrationEmail(const QString &value);
    unsigned int getRegDeviceID() const;
    void setRegDeviceID(unsigned int value);
    unsigned int getDeviceCatagory() const;
    void setDeviceCatagory(unsigned int value);
    QString getDeviceName() const;
    void setDeviceName(const QString &value);
    QString getDeviceType() const;
    void setDeviceType(const QString &value);
    QString getUserPublicSecret() const;
    void setUserPublicSecret(const QString &value);
    CRightMap::ERightFlags getUserRights() const;
    // Also requires feature 1 of readers when the rights hold eMasterUser.
    void setUserRights(CRightMap::ERightFlags rights);
};

class CLeaveSpaceEvent : public ClassWrapper<CEvent>
{
public:
    explicit CLeaveSpaceEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CLeaveSpaceEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getUserGlobalID() const;
    void setUserGlobalID(const QByteArray &value);
    QDateTime getLeaveSpaceTime() const;
    void setLeaveSpaceTime(const QDateTime &value);
};

class CKickUserEvent : public ClassWrapper<CEvent>
{
public:
    explicit CKickUserEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CKickUserEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getKickUserTime() const;
    void setKickUserTime(const QDateTime &value);
    QString getUserName() const;
    void setUserName(const QString &value);
    QString getRegServerName() const;
    void setRegServerName(const QString &value);
    QString getRegistrationEmail() const;
    void setRegistrationEmail(const QString &value);
};

class CInviteUserEvent : public ClassWrapper<CEvent>
{
public:
    explicit CInviteUserEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CInviteUserEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getInviteUserTime() const;
    void setInviteUserTime(const QDateTime &value);
    QString getUserName() const;
    void setUserName(const QString &value);
    QString getRegServerName() const;
    void setRegServerName(const QString &value);
    QString getRegistrationEmail() const;
    void setRegistrationEmail(const QString &value);
};

class CSetUserDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetUserDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetUserDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getUserName() const;
    void setUserName(const QString &value);
    QString getRegServerName() const;
    void setRegServerName(const QString &value);
    QString getRegistrationEmail() const;
    void setRegistrationEmail(const QString &value);
    QString getUserPublicSecret() const;
    void setUserPublicSecret(const QString &value);
    bool hasUserRights() const;
    CRightMap::ERightFlags getUserRights() const;
    // Sets the presence flag, then the rights; requires feature 1 of readers
    // when the rights hold eMasterUser.
    void setUserRights(CRightMap::ERightFlags rights);
    // Exactly one key: the user name when it is not empty, else the e-mail.
    void setUserNameOrEmail(const QString &userName, const QString &email);
};

class CCreateFileVersionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CCreateFileVersionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CCreateFileVersionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    QByteArray getParentVersionGlobalID() const;
    void setParentVersionGlobalID(const QByteArray &value);
    qint64 getSize() const;
    void setSize(qint64 value);
    QByteArray getFingerPrint() const;
    void setFingerPrint(const QByteArray &value);
    QDateTime getFileCreateTime() const;
    void setFileCreateTime(const QDateTime &value);
    QDateTime getFileTrashTime() const;
    void setFileTrashTime(const QDateTime &value);
    QDateTime getVersionCreateTime() const;
    void setVersionCreateTime(const QDateTime &value);
    QByteArray getFileCreatorID() const;
    void setFileCreatorID(const QByteArray &value);
    QByteArray getFileTrasherID() const;
    void setFileTrasherID(const QByteArray &value);
    QByteArray getVersionCreatorID() const;
    void setVersionCreatorID(const QByteArray &value);
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
    bool isCompressed() const;
    void setCompressed(bool value);
    bool isTrashed() const;
    void setTrashed(bool value);
    QByteArray getResourceGlobalID() const;
    void setResourceGlobalID(const QByteArray &value);
};

class CImportFileVersionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CImportFileVersionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CImportFileVersionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    QByteArray getInboxGlobalID() const;
    void setInboxGlobalID(const QByteArray &value);
    QString getImportPathAndName() const;
    void setImportPathAndName(const QString &value);
    QString getComment() const;
    void setComment(const QString &value);
    bool getImportFileDeleteSource() const;
    void setImportFileDeleteSource(bool value);
};

class CExportFileVersionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CExportFileVersionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CExportFileVersionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    QString getExportPathAndName() const;
    void setExportPathAndName(const QString &value);
};

class CDeleteFileVersionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CDeleteFileVersionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CDeleteFileVersionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    QDateTime getVersionDeleteTime() const;
    void setVersionDeleteTime(const QDateTime &value);
    QByteArray getVersionDeleterID() const;
    void setVersionDeleterID(const QByteArray &value);
};

class CSetCurrentFileVersionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetCurrentFileVersionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetCurrentFileVersionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getChangeTime() const;
    void setChangeTime(const QDateTime &value);
    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    // The stored list in its order; empty when absent.
    QList<QByteArray> getConflictedVersionGlobalIDs() const;
    void setConflictedVersionGlobalIDs(const QList<QByteArray> &ids);
};

class CSetFileDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetFileDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetFileDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
};

class CSetVersionDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetVersionDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetVersionDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
};

class CSetFileLifeCycleDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetFileLifeCycleDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetFileLifeCycleDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    bool hasDeleteBlocker() const;
    bool getDeleteBlocker() const;
    void setDeleteBlocker(bool value);
    bool hasDocumentMonth() const;
    unsigned int getDocumentMonth() const;
    void setDocumentMonth(unsigned int value);
    bool hasDocumentYear() const;
    unsigned int getDocumentYear() const;
    void setDocumentYear(unsigned int value);
};

class CMoveFileEvent : public ClassWrapper<CEvent>
{
public:
    explicit CMoveFileEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CMoveFileEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getMoveTime() const;
    void setMoveTime(const QDateTime &value);
    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QString getNewPath() const;
    void setNewPath(const QString &value);
    QString getNewName() const;
    void setNewName(const QString &value);
    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    bool isSourceTrashed() const;
    void setSourceTrashed(bool value);
    bool isTargetTrashed() const;
    void setTargetTrashed(bool value);
    QDateTime getFileTrashTime() const;
    void setFileTrashTime(const QDateTime &value);
    QByteArray getFileTrasherID() const;
    void setFileTrasherID(const QByteArray &value);
    QString getDeletePath() const;
    void setDeletePath(const QString &value);
    unsigned int getDeletePathCount() const;
    void setDeletePathCount(unsigned int value);
};

class CCreateDirectoryEvent : public ClassWrapper<CEvent>
{
public:
    explicit CCreateDirectoryEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CCreateDirectoryEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QDateTime getFileCreateTime() const;
    void setFileCreateTime(const QDateTime &value);
    QDateTime getFileTrashTime() const;
    void setFileTrashTime(const QDateTime &value);
    QByteArray getFileCreatorID() const;
    void setFileCreatorID(const QByteArray &value);
    QByteArray getFileTrasherID() const;
    void setFileTrasherID(const QByteArray &value);
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
    bool isTrashed() const;
    void setTrashed(bool value);
};

class CMoveDirectoryEvent : public ClassWrapper<CEvent>
{
public:
    explicit CMoveDirectoryEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CMoveDirectoryEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getMoveTime() const;
    void setMoveTime(const QDateTime &value);
    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QString getNewPath() const;
    void setNewPath(const QString &value);
    QString getNewName() const;
    void setNewName(const QString &value);
    QDateTime getFileCreateTime() const;
    void setFileCreateTime(const QDateTime &value);
    QDateTime getFileTrashTime() const;
    void setFileTrashTime(const QDateTime &value);
    QByteArray getFileCreatorID() const;
    void setFileCreatorID(const QByteArray &value);
    QByteArray getFileTrasherID() const;
    void setFileTrasherID(const QByteArray &value);
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
    QString getDeletePath() const;
    void setDeletePath(const QString &value);
    unsigned int getDeletePathCount() const;
    void setDeletePathCount(unsigned int value);
    bool isSourceTrashed() const;
    void setSourceTrashed(bool value);
    bool isTargetTrashed() const;
    void setTargetTrashed(bool value);
};

class CDeleteDirectoryEvent : public ClassWrapper<CEvent>
{
public:
    explicit CDeleteDirectoryEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CDeleteDirectoryEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    bool isRecursive() const;
    void setIsRecursive(bool value);
};
