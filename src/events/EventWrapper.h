/*
 * Wraps a CEvent pointer in a class per kind of event, so that code works with typed methods while
 * the values themselves live in the event. A producer takes the view that matches its event's type
 * and calls the setters; a consumer builds or takes the same class over its event and calls the
 * getters. Where a class has "has..." methods, a reader asks them before relying on a default,
 * because an absent value and a stored zero, false or empty one read alike. Views over one event
 * work on the same stored values, so a write through one is seen by another that uses the same
 * key.
 */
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
#include <QStringList>

#include "db/Publish.h"
#include "db/RightMap.h"
#include "fs/FSInfo.h"
#include "misc/ClassWrapper.h"

// The name is enough here, as views only handle pointers to the event. CEvent holds the views and
// so needs these classes in full; including its header here would make the two headers depend on
// each other.
class CEvent;
// Returned by value and taken by reference below, which a declaration may do with an incomplete
// type. Code that calls getSpaceMetaData or builds an entry needs the full definition.
class CMetaData;

// The member is described by a global ID, a name, a registration server and an e-mail, the device
// by further values beside them. None has a presence flag, so a reader cannot tell an absent text
// or number from an empty or zero one.
class CJoinSpaceEvent : public ClassWrapper<CEvent>
{
public:
    // Explicit, so that a bare CEvent pointer does not turn into a view unnoticed in a call.
    // Without an argument the view is over no event: getters give defaults and setters drop the
    // value. The constructors of the other views work the same way.
    explicit CJoinSpaceEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    // Leaves the event alone, because a view does not own it. The event's own views point back at
    // it, and a view on the stack may be built over an event that lives on. The event in turn has
    // to outlive the views over it.
    ~CJoinSpaceEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    // Takes the event to test as an argument instead of using the wrapped one. Declaring this
    // override hides other isValid overloads of the base, which is why the using line stands
    // above; without it, calls to those overloads on this class would not compile. The other views
    // repeat the pair for the same reason.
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
    // There is no flag to show whether rights were stored at all. CSetUserDataEvent has
    // hasUserRights for that.
    CRightMap::ERightFlags getUserRights() const;
    // Also requires feature 1 of readers when the rights hold eMasterUser.
    void setUserRights(CRightMap::ERightFlags rights);
};

// Refers to the member by global ID alone. Unlike the join view it has no name, server or e-mail,
// so a consumer has to find those through the ID.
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

// The member is described by texts here, not by a global ID, so a consumer has to match on name,
// server and e-mail. An empty text may just mean that nothing was stored, so it identifies nobody.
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

// Offers the same name, server and e-mail accessors as CKickUserEvent and likewise no global ID;
// it is the join view that brings one. The two classes share only their base, so neither can be
// passed where the other is expected.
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

// Only the rights have a presence flag; an empty name, server, e-mail or secret reads the same
// whether it was left out or set to empty. setUserNameOrEmail writes one key: with the name "abc"
// its e-mail argument is dropped, and with an empty name the e-mail is written, even if that is
// empty as well.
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
    // Ask this before getUserRights. Rights set to none and rights not mentioned look the same
    // there, but setUserRights raises the flag in the first case, so this is true only for that
    // one.
    bool hasUserRights() const;
    CRightMap::ERightFlags getUserRights() const;
    // Sets the presence flag, then the rights; requires feature 1 of readers
    // when the rights hold eMasterUser.
    void setUserRights(CRightMap::ERightFlags rights);
    // Exactly one key: the user name when it is not empty, else the e-mail.
    void setUserNameOrEmail(const QString &userName, const QString &email);
};

// Serves two event types, and no accessor here tells them apart: a consumer that must treat
// ET_NewFileVersion differently has to look at the event's own type. The file and its version have
// separate IDs, creation times and creators, so take care not to mix the two sets.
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

    // Folder and name are separate values. The database form of a path ends in a separator, so
    // "/a/b/" followed by "c.txt" gives "/a/b/c.txt" directly, while the absolute form "/a/b"
    // needs a separator added first.
    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QByteArray getFileGlobalID() const;
    void setFileGlobalID(const QByteArray &value);
    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    // Empty when no parent version was stored; there is no presence flag to ask, so test the
    // result with isEmpty.
    QByteArray getParentVersionGlobalID() const;
    void setParentVersionGlobalID(const QByteArray &value);
    // 64 bits wide because a size of 4,294,967,296 or more would not fit the unsigned int used for
    // counts elsewhere in these views. An empty file and an absent size both read as 0.
    qint64 getSize() const;
    void setSize(qint64 value);
    QByteArray getFingerPrint() const;
    void setFingerPrint(const QByteArray &value);
    QDateTime getFileCreateTime() const;
    void setFileCreateTime(const QDateTime &value);
    // A date-time that was not stored comes back null, so check it before calculating with it or
    // showing it.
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
    // Neither the attributes nor the permissions have a presence flag, so "none set" and "not
    // stored" cannot be told apart.
    CFSInfo::Attributes getAttributes() const;
    void setAttributes(CFSInfo::Attributes value);
    QFileDevice::Permissions getPermissions() const;
    void setPermissions(QFileDevice::Permissions value);
    bool isCompressed() const;
    void setCompressed(bool value);
    // The trash state is spread over this flag, the trash time and the trasher's ID. The flag
    // reads false when absent, so a producer that sets only the time or the ID has not marked the
    // file as trashed.
    bool isTrashed() const;
    void setTrashed(bool value);
    QByteArray getResourceGlobalID() const;
    void setResourceGlobalID(const QByteArray &value);
};

// The target is a path and a name kept apart, while the source is one combined text. There is no
// version ID, size or finger print here, so a consumer cannot get those from this view.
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
    // False when absent, so a producer that wants the source deleted has to set this explicitly.
    bool getImportFileDeleteSource() const;
    void setImportFileDeleteSource(bool value);
};

// The version is named by ID and the target by one combined text. There is no separate name
// accessor, so a consumer that needs only the folder has to split the text itself.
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

// Has no file ID; a consumer reaches the file through the version.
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

// Joins the version to be made current with the versions it conflicts with. The list has no
// presence flag, so "no conflicts" and "nothing stored" both come back as an empty list.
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
    // The getter returns the list in the order stored here, so a caller to whom the order matters
    // has to arrange it before this call.
    void setConflictedVersionGlobalIDs(const QList<QByteArray> &ids);
};

// Attributes and permissions travel without presence flags. A producer that wants to change one
// has to write the present value of the other too, because a consumer cannot see that it was left
// out.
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

// The version's ID is all this view offers. A further value would need its own key and accessors,
// and a "has..." method as well if empty or zero is a setting that readers must recognise.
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

// Apart from the file ID, each value has its own presence flag, so one event can change one of
// them and leave the rest alone. On a new event setDocumentMonth(5) makes hasDocumentMonth true,
// while hasDocumentYear and hasDeleteBlocker stay false.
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
    // Separates "switch the blocker off" from "not mentioned". getDeleteBlocker returns false in
    // both cases, but after setDeleteBlocker(false) this is true.
    bool hasDeleteBlocker() const;
    bool getDeleteBlocker() const;
    void setDeleteBlocker(bool value);
    // A month set to 0 still counts as present: this is then true while getDocumentMonth gives 0.
    // For a month that was never set the getter also gives 0, but this is false.
    bool hasDocumentMonth() const;
    unsigned int getDocumentMonth() const;
    void setDocumentMonth(unsigned int value);
    bool hasDocumentYear() const;
    unsigned int getDocumentYear() const;
    void setDocumentYear(unsigned int value);
};

// Holds both sides of the move besides the file's ID. An absent new path or new name reads as
// empty, not as the old one, so the producer of a pure rename has to store the unchanged folder as
// the new path too if consumers are to read it there.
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
    // Read together with isTargetTrashed, this gives four cases: false and false is a move outside
    // the trash, false and true puts the file into it, true and false takes it out, true and true
    // moves it within the trash. Both read false when absent, so an ordinary move needs neither.
    bool isSourceTrashed() const;
    void setSourceTrashed(bool value);
    bool isTargetTrashed() const;
    void setTargetTrashed(bool value);
    QDateTime getFileTrashTime() const;
    void setFileTrashTime(const QDateTime &value);
    QByteArray getFileTrasherID() const;
    void setFileTrasherID(const QByteArray &value);
    // Goes with getDeletePathCount. With nothing stored the path is empty and the count 0, which
    // is also how a stored empty path and zero count read.
    QString getDeletePath() const;
    void setDeletePath(const QString &value);
    unsigned int getDeletePathCount() const;
    void setDeletePathCount(unsigned int value);
};

// Unlike the file views this one has no global ID, so a folder is identified by its path and name.
// The same goes for the views that move and delete directories.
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

// Besides both sides of the move it has the folder's creation time, creator, attributes and
// permissions, which CMoveFileEvent does not offer. A consumer can therefore read them here
// without looking up the folder, but has to expect defaults where the producer left them out.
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
    // Combines with isTargetTrashed as in CMoveFileEvent: false here and true there is a folder
    // going into the trash, and the reverse is one coming back.
    bool isSourceTrashed() const;
    void setSourceTrashed(bool value);
    bool isTargetTrashed() const;
    void setTargetTrashed(bool value);
};

// Identifies the folder by path and name at the time of the event. There is no deletion time or
// deleter among its accessors, unlike CDeleteFileVersionEvent.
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
    // False when absent, so a producer that means the contents as well has to say so.
    bool isRecursive() const;
    void setIsRecursive(bool value);
};

// Expiry time, flags, password, encryption key and short URL path each have a presence flag, so an
// event can change one of them and leave the others as they are. The version ID, name, time,
// publisher and the two state flags have none and read as defaults when left out.
class CSetPublishDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetPublishDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetPublishDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    QString getPublishName() const;
    void setPublishName(const QString &value);
    QDateTime getPublishTime() const;
    void setPublishTime(const QDateTime &value);
    QByteArray getPublisherID() const;
    void setPublisherID(const QByteArray &value);
    // Kept apart from isUnPublished so that there is a third state: when both are false, the event
    // neither publishes nor withdraws and can still carry other settings.
    bool isPublished() const;
    void setPublished(bool value);
    bool isUnPublished() const;
    void setUnPublished(bool value);
    // getPublishExpiryTime returns null both when the event says nothing about the expiry and when
    // it was set to a null time. This is true only in the second case.
    bool hasPublishExpiryTime() const;
    QDateTime getPublishExpiryTime() const;
    void setPublishExpiryTime(const QDateTime &value);
    bool hasPublishFlags() const;
    CPublish::PFlags getPublishFlags() const;
    // A password set to an empty value leaves this true while getPublishPassword returns empty,
    // which a reader can tell from an event that does not mention the password.
    bool hasPublishPassword() const;
    QByteArray getPublishPassword() const;
    void setPublishPassword(const QByteArray &value);
    // The key and the P_Encrypted flag are separate values with separate presence flags. A
    // consumer that finds P_Encrypted still has to ask here whether the key came with the same
    // event.
    bool hasPublishEncryptionKey() const;
    QByteArray getPublishEncryptionKey() const;
    void setPublishEncryptionKey(const QByteArray &value);
    bool hasPublishShortUrlPath() const;
    QByteArray getPublishShortUrlPath() const;
    void setPublishShortUrlPath(const QByteArray &value);
    // Sets the presence flag, then the flags; requires feature 2 of readers
    // when they hold P_Encrypted.
    void setPublishFlags(CPublish::PFlags flags);
};

// The inbox is named by its global ID, and its limits, password, expiry and description have
// presence flags of their own. An event can thus carry a single changed setting; a reader asks the
// matching "has..." method for each and leaves alone what was not set.
class CSetInboxDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetInboxDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetInboxDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getGlobalID() const;
    void setGlobalID(const QByteArray &value);
    QString getPath() const;
    void setPath(const QString &value);
    // False when absent, so an event that only brings settings does not read as a deletion.
    bool isDeleted() const;
    void setDeleted(bool value);
    bool hasFlags() const;
    // Speaks for the value that getPasswordHash returns. That value is a hash and not the password
    // itself, so the caller of the setter has to have hashed it already.
    bool hasPassword() const;
    QByteArray getPasswordHash() const;
    void setPasswordHash(const QByteArray &value);
    bool hasExpiryTime() const;
    QDateTime getExpiryTime() const;
    void setExpiryTime(const QDateTime &value);
    // For limits the flag matters most: getMaxFileSize gives 0 for a stored 0 and for no value,
    // but setMaxFileSize(0) makes this true. The total size, file count and interval below follow
    // the same pattern.
    bool hasMaxFileSize() const;
    qint64 getMaxFileSize() const;
    void setMaxFileSize(qint64 value);
    bool hasMaxSize() const;
    qint64 getMaxSize() const;
    void setMaxSize(qint64 value);
    bool hasMaxFileCount() const;
    unsigned int getMaxFileCount() const;
    void setMaxFileCount(unsigned int value);
    // Separate from hasMaxFileCount, so an event may bring a new count without an interval or the
    // other way round.
    bool hasMaxFileCountInterval() const;
    unsigned int getMaxFileCountInterval() const;
    void setMaxFileCountInterval(unsigned int value);
    bool hasDescription() const;
    QString getDescription() const;
    void setDesciption(const QString &value);
};

// A comment has an ID of its own beside the version's, so a consumer can address one comment among
// several on the same version.
class CSetCommentDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetCommentDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetCommentDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QByteArray getCommentGlobalID() const;
    void setCommentGlobalID(const QByteArray &value);
    QByteArray getVersionGlobalID() const;
    void setVersionGlobalID(const QByteArray &value);
    QString getComment() const;
    void setComment(const QString &value);
    QDateTime getCommentTime() const;
    void setCommentTime(const QDateTime &value);
    QByteArray getCommenterID() const;
    void setCommenterID(const QByteArray &value);
    // Forms a pair with isUnCommented, like the published pair in CSetPublishDataEvent. Both read
    // false when absent, so an event that sets neither says nothing about adding or withdrawing
    // the comment.
    bool isCommented() const;
    void setCommented(bool value);
    bool isUnCommented() const;
    void setUnCommented(bool value);
    // Empty when absent or not a list of texts.
    QStringList getEmailUsers() const;
    // Stored as a list of texts, the one form that the getter accepts. After an empty list the
    // getter returns the same as when nothing was stored.
    void setEmailUsers(const QStringList &users);
};

// Has no file, version or user ID, so the setting cannot be narrowed to one of them through this
// view. Maximum age, mode and start time have presence flags; the disabled state does not.
class CSetReadConfirmationEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetReadConfirmationEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetReadConfirmationEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    // Worded as a negative and false when absent, so an event that does not mention it reads as
    // not disabled.
    bool isDisabled() const;
    void setDisabled(bool value);
    // True after setMaxAge(0) too, which getMaxAge alone could not show because it gives 0 for an
    // absent age as well.
    bool hasMaxAge() const;
    qint64 getMaxAge() const;
    void setMaxAge(qint64 value);
    bool hasMode() const;
    unsigned int getMode() const;
    void setMode(unsigned int value);
    bool hasStartTime() const;
    QDateTime getStartTime() const;
    void setStartTime(const QDateTime &value);
};

class CSetServerVersionCountEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetServerVersionCountEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetServerVersionCountEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    // Also 0 when nothing was stored, so 0 is no proof that the producer chose it.
    unsigned int getServerVersionCount() const;
    void setServerVersionCount(unsigned int value);
};

// One event carries one entry, a name with its value, and two flags that say what happened to it.
// Both flags read false when absent, so a consumer has to handle an entry that is marked neither
// created nor deleted.
class CSetSpaceMetaDataEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetSpaceMetaDataEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetSpaceMetaDataEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    bool isMetaCreated() const;
    void setMetaCreated(bool value);
    bool isMetaDeleted() const;
    void setMetaDeleted(bool value);
    // An empty entry (empty name, null value) when absent.
    CMetaData getSpaceMetaData() const;
    QString getMetaName() const;
    // The entry's value as text.
    QString getMetaValue() const;
    // Takes a whole entry, whose value need not be a text. getMetaValue gives such a value only as
    // text, so a reader that needs its original form goes through getSpaceMetaData; the overload
    // with two strings is for plain texts.
    void setSpaceMetaData(const CMetaData &meta);
    // An entry named `name` holding the text `value`.
    void setSpaceMetaData(const QString &name, const QString &value);
};

// The setting is a bare unsigned number with no enumeration in this class, so producers and
// consumers have to agree on the values elsewhere.
class CSetWebAccessEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetWebAccessEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetWebAccessEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    unsigned int getWebAccess() const;
    void setWebAccess(unsigned int value);
};

// None of the four values has a presence flag, so an event states the whole setting: a period left
// out reads as 0, and auto trash and delete guard left out read as off. To change one value, a
// producer has to write the present values of the others too.
class CSetDataRetentionEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetDataRetentionEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetDataRetentionEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    unsigned int getDataRetentionType() const;
    void setDataRetentionType(unsigned int value);
    unsigned int getDataRetentionPeriod() const;
    void setDataRetentionPeriod(unsigned int value);
    bool isDataRetentionAutoTrashEnabled() const;
    void setDataRetentionAutoTrash(bool value);
    bool isDataRetentionDeleteGuardEnabled() const;
    void setDataRetentionDeleteGuard(bool value);
};

// Holds a single number without a presence flag, so an expiry set to 0 and an event without one
// look the same to a reader.
class CSetAutomaticTrashCleanupEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetAutomaticTrashCleanupEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetAutomaticTrashCleanupEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    unsigned int getTrashExpiry() const;
    void setTrashExpiry(unsigned int value);
};

// An absent value reads as 0, so mode 0 is what a consumer sees in an event that does not carry
// one.
class CSetDefaultJoinModeEvent : public ClassWrapper<CEvent>
{
public:
    explicit CSetDefaultJoinModeEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CSetDefaultJoinModeEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    unsigned int getDefaultJoinMode() const;
    void setDefaultJoinMode(unsigned int value);
};

// Has two IDs that must not be mixed up: the snapshot ID is the one CDeleteSnapshotEvent uses as
// well, while the resource ID is a separate value with no accessor there.
class CCreateSnapshotEvent : public ClassWrapper<CEvent>
{
public:
    explicit CCreateSnapshotEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CCreateSnapshotEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getCreateTime() const;
    void setCreateTime(const QDateTime &value);
    QByteArray getSnapshotGlobalID() const;
    void setSnapshotGlobalID(const QByteArray &value);
    QByteArray getResourceGlobalID() const;
    void setResourceGlobalID(const QByteArray &value);
    QByteArray getCreatorID() const;
    void setCreatorID(const QByteArray &value);
    // A byte value and not a number. The view defines no order between positions, so comparing the
    // bytes does not tell which one is later.
    QByteArray getSpaceLogPosition() const;
    void setSpaceLogPosition(const QByteArray &value);
    QString getKernelVersion() const;
    void setKernelVersion(const QString &value);
    // A number, unlike the kernel version, which is text. Numbers compare as expected, whereas
    // plain text comparison puts "10" before "9".
    unsigned int getDatabaseVersion() const;
    void setDatabaseVersion(unsigned int value);
    qint64 getSize() const;
    void setSize(qint64 value);
    QByteArray getFingerPrint() const;
    void setFingerPrint(const QByteArray &value);
};

// The snapshot is named by its ID alone. Its size, finger print and versions are in the create
// event and cannot be read here.
class CDeleteSnapshotEvent : public ClassWrapper<CEvent>
{
public:
    explicit CDeleteSnapshotEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CDeleteSnapshotEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QDateTime getDeleteTime() const;
    void setDeleteTime(const QDateTime &value);
    QByteArray getSnapshotGlobalID() const;
    void setSnapshotGlobalID(const QByteArray &value);
    QByteArray getDeleterID() const;
    void setDeleterID(const QByteArray &value);
};

// The lock has a text ID and a 64-bit remote ID, each with its own accessors. With nothing stored
// they read as empty and 0, and no flag tells this from values set that way.
class CTaskSynchronizationEvent : public ClassWrapper<CEvent>
{
public:
    explicit CTaskSynchronizationEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CTaskSynchronizationEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getTaskLockID() const;
    void setTaskLockID(const QString &value);
    qint64 getTaskLockRemoteID() const;
    void setTaskLockRemoteID(qint64 value);
};

// Uses the file system's ID, path and name and has no global ID, so a consumer has to match them
// to an entry by itself. The other three file system views are alike in this.
class CFSFileCreatedEvent : public ClassWrapper<CEvent>
{
public:
    explicit CFSFileCreatedEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CFSFileCreatedEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    // False when absent, so a producer that reports a folder has to set it, or the entry reads as
    // a file.
    bool isDirectory() const;
    void setIsDirectory(bool value);
    bool isForced() const;
    void setForce(bool value);
    // 0 when no ID was stored, so check for that before using the result to look up an entry.
    qint64 getFSID() const;
    void setFSID(qint64 value);
    qint64 getSize() const;
    void setSize(qint64 value);
    QDateTime getCreatedTime() const;
    void setCreatedTime(const QDateTime &value);
    QDateTime getModifiedTime() const;
    void setModifiedTime(const QDateTime &value);
};

// Offers the accessors of the created view and a second file system ID.
class CFSFileModifiedEvent : public ClassWrapper<CEvent>
{
public:
    explicit CFSFileModifiedEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CFSFileModifiedEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    bool isDirectory() const;
    void setIsDirectory(bool value);
    bool isForced() const;
    void setForce(bool value);
    qint64 getFSID() const;
    void setFSID(qint64 value);
    // The ID can change while the path stays the same, for example when a program saves by writing
    // a new file and renaming it over the old one. When no new ID was stored this reads as 0, not
    // as the old ID.
    qint64 getNewFSID() const;
    void setNewFSID(qint64 value);
    qint64 getSize() const;
    void setSize(qint64 value);
    QDateTime getCreatedTime() const;
    void setCreatedTime(const QDateTime &value);
    QDateTime getModifiedTime() const;
    void setModifiedTime(const QDateTime &value);
};

// Path, name and file system ID each come as an old and a new value, while size and times exist
// once. As in CMoveFileEvent, a new path or name left out reads as empty and not as unchanged.
class CFSFileMovedEvent : public ClassWrapper<CEvent>
{
public:
    explicit CFSFileMovedEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CFSFileMovedEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getNewPath() const;
    void setNewPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    QString getNewName() const;
    void setNewName(const QString &value);
    bool isDirectory() const;
    void setIsDirectory(bool value);
    bool isForced() const;
    void setForce(bool value);
    qint64 getFSID() const;
    void setFSID(qint64 value);
    // A move to another volume is in effect a copy followed by a delete, so the file gets a new ID
    // there. An absent new ID reads as 0 and does not mean that the old one was kept.
    qint64 getNewFSID() const;
    void setNewFSID(qint64 value);
    qint64 getSize() const;
    void setSize(qint64 value);
    QDateTime getCreatedTime() const;
    void setCreatedTime(const QDateTime &value);
    QDateTime getModifiedTime() const;
    void setModifiedTime(const QDateTime &value);
};

// Has neither size nor times, which can no longer be read from the disk once the entry is gone,
// and no force flag either. A consumer identifies the entry by path and name or by file system ID.
class CFSFileDeletedEvent : public ClassWrapper<CEvent>
{
public:
    explicit CFSFileDeletedEvent(CEvent *event = nullptr)
        : ClassWrapper<CEvent>(event)
    {
    }
    ~CFSFileDeletedEvent() override { }

    using ClassWrapper<CEvent>::isValid;
    bool isValid(CEvent *event) const override;

    QString getPath() const;
    void setPath(const QString &value);
    QString getName() const;
    void setName(const QString &value);
    // After a deletion the file system cannot be asked what the entry was, so the producer has to
    // know this from before. False also stands for a value that was not stored.
    bool isDirectory() const;
    void setIsDirectory(bool value);
    qint64 getFSID() const;
    void setFSID(qint64 value);
};
