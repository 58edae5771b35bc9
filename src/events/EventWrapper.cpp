/*
 * Gives each kind of membership and file event typed accessors over the one attribute map: a
 * getter or setter picks a key, and the KmEventView helpers do the access. The views keep no
 * values, so two views that use the same key, such as AK_UserName in the join and kick views, read
 * and write the same value. isValid() tests the event passed to it, not the one the view points
 * at. Some times and IDs are the event's own header fields, others are separate attributes. A few
 * setters write several keys that belong together.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"
#include "misc/ValueMap.h"

// Views of Space membership and file versions; the frame shared by all views
// is in EventWrapper_p.h.

// ---- CJoinSpaceEvent

bool CJoinSpaceEvent::isValid(CEvent *event) const
{
    // The null test has to come first, as the next call dereferences the pointer. event->isValid()
    // then turns away the outcomes of reading, for instance ET_EndOfStream (64536) and
    // ET_Corrupted (64539), and only after that is the type compared. The isValid() of the other
    // views keeps the same order.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_JoinSpace;
}

// The joining user is the event's creator field, not the attribute AK_UserGlobalID, so this
// returns what CEventHeader::initHeader() stamped. check() runs first because the event is
// dereferenced right after it; when it refuses, the caller gets an empty ID.
QByteArray CJoinSpaceEvent::getUserGlobalID() const
{
    return KmEventView::check(c, __LINE__) ? c->getUserGlobalID() : QByteArray();
}

// Replaces the creator of the event itself, so CEventHeader::isOwnEvent() judges by the new ID
// from then on.
void CJoinSpaceEvent::setUserGlobalID(const QByteArray &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setUserGlobalID(value);
}

// The join time is the event's time stamp, not an attribute: in UTC for a loaded event, unchanged
// for a set one, and a null QDateTime when check() refuses.
QDateTime CJoinSpaceEvent::getJoinSpaceTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

// Moves the time stamp of the whole event, the one the header view returns too. The hash form
// leaves the time stamp out, so hashEvent() does not depend on it.
void CJoinSpaceEvent::setJoinSpaceTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// Reads the attribute AK_UserName, which is separate from the user name in the event's header
// fields. The two can differ, as initHeader() fills only the header's name.
QString CJoinSpaceEvent::getUserName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserName, __LINE__);
}

// Leaves CEvent::getUserName() as it was; an event that is to carry the name in both places needs
// both setters.
void CJoinSpaceEvent::setUserName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserName, value, __LINE__);
}

QString CJoinSpaceEvent::getRegServerName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegServerName, __LINE__);
}

void CJoinSpaceEvent::setRegServerName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegServerName, value, __LINE__);
}

QString CJoinSpaceEvent::getRegistrationEmail() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegistrationEmail, __LINE__);
}

void CJoinSpaceEvent::setRegistrationEmail(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegistrationEmail, value, __LINE__);
}

unsigned int CJoinSpaceEvent::getRegDeviceID() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_RegDeviceID, __LINE__);
}

void CJoinSpaceEvent::setRegDeviceID(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_RegDeviceID, value, __LINE__);
}

unsigned int CJoinSpaceEvent::getDeviceCatagory() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DeviceCatagory, __LINE__);
}

void CJoinSpaceEvent::setDeviceCatagory(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DeviceCatagory, value, __LINE__);
}

QString CJoinSpaceEvent::getDeviceName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_DeviceName, __LINE__);
}

void CJoinSpaceEvent::setDeviceName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_DeviceName, value, __LINE__);
}

QString CJoinSpaceEvent::getDeviceType() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_DeviceType, __LINE__);
}

void CJoinSpaceEvent::setDeviceType(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_DeviceType, value, __LINE__);
}

// The key is listed in CEventAttributeBase::isSecretKey(), so toString() and QDebug print only the
// number of bytes. This getter returns the real value, so its result should not go into a log
// text.
QString CJoinSpaceEvent::getUserPublicSecret() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserPublicSecret, __LINE__);
}

// Key 66 lies in the range 66 to 70 that is written with AF_MayIgnore, so an older reader may skip
// it.
void CJoinSpaceEvent::setUserPublicSecret(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserPublicSecret, value, __LINE__);
}

// The stored number passes through int and QFlag, the way by which QFlags takes raw bits. No bit
// is masked out, so a right without a name in this build stays in the result.
CRightMap::ERightFlags CJoinSpaceEvent::getUserRights() const
{
    return CRightMap::ERightFlags(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_UserRights, __LINE__))));
}

// ---- CLeaveSpaceEvent

bool CLeaveSpaceEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_LeaveSpace;
}

// As in the join view, this is the event's creator field, so a leave event is about its own
// author. A kick event names its target by attributes instead.
QByteArray CLeaveSpaceEvent::getUserGlobalID() const
{
    return KmEventView::check(c, __LINE__) ? c->getUserGlobalID() : QByteArray();
}

void CLeaveSpaceEvent::setUserGlobalID(const QByteArray &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setUserGlobalID(value);
}

QDateTime CLeaveSpaceEvent::getLeaveSpaceTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

// Writes the same field as the header's setEventTimeStamp(), so of the two calls the last one
// counts. Calling initHeader() afterwards would put the current time there again.
void CLeaveSpaceEvent::setLeaveSpaceTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// ---- CKickUserEvent

bool CKickUserEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_KickUser;
}

QDateTime CKickUserEvent::getKickUserTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CKickUserEvent::setKickUserTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// Names the member the event is about. The author of the event stays in the header fields, so code
// that needs the one who made the kick asks the event or its header view, not this getter.
QString CKickUserEvent::getUserName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserName, __LINE__);
}

void CKickUserEvent::setUserName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserName, value, __LINE__);
}

QString CKickUserEvent::getRegServerName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegServerName, __LINE__);
}

void CKickUserEvent::setRegServerName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegServerName, value, __LINE__);
}

QString CKickUserEvent::getRegistrationEmail() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegistrationEmail, __LINE__);
}

void CKickUserEvent::setRegistrationEmail(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegistrationEmail, value, __LINE__);
}

// ---- CInviteUserEvent

bool CInviteUserEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_InviteUser;
}

QDateTime CInviteUserEvent::getInviteUserTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CInviteUserEvent::setInviteUserTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// AK_UserName, AK_RegServerName and AK_RegistrationEmail are the same keys here as in the join,
// kick and user data views. The values alone do not tell which kind of event they came from, so
// isValid() has to decide which view fits.
QString CInviteUserEvent::getUserName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserName, __LINE__);
}

void CInviteUserEvent::setUserName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserName, value, __LINE__);
}

QString CInviteUserEvent::getRegServerName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegServerName, __LINE__);
}

void CInviteUserEvent::setRegServerName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegServerName, value, __LINE__);
}

QString CInviteUserEvent::getRegistrationEmail() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegistrationEmail, __LINE__);
}

void CInviteUserEvent::setRegistrationEmail(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegistrationEmail, value, __LINE__);
}

// ---- CSetUserDataEvent

bool CSetUserDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetUserData;
}

// This is the name carried as data of the change. The name in the header fields belongs to the
// event's creator and is not read here.
QString CSetUserDataEvent::getUserName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserName, __LINE__);
}

void CSetUserDataEvent::setUserName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserName, value, __LINE__);
}

QString CSetUserDataEvent::getRegServerName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegServerName, __LINE__);
}

void CSetUserDataEvent::setRegServerName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegServerName, value, __LINE__);
}

QString CSetUserDataEvent::getRegistrationEmail() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_RegistrationEmail, __LINE__);
}

void CSetUserDataEvent::setRegistrationEmail(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_RegistrationEmail, value, __LINE__);
}

QString CSetUserDataEvent::getUserPublicSecret() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_UserPublicSecret, __LINE__);
}

void CSetUserDataEvent::setUserPublicSecret(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_UserPublicSecret, value, __LINE__);
}

// Tells rights that were sent as 0 from rights that were not sent at all. The writer leaves out
// attributes whose value is 0, so in a stored record AK_UserRights alone could not show the
// difference; this flag is true and is therefore written.
bool CSetUserDataEvent::hasUserRights() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasUserRights, __LINE__);
}

// Ask hasUserRights() first, since only that flag says whether the event changes the rights. The
// bits are passed on unmasked, as in the join view.
CRightMap::ERightFlags CSetUserDataEvent::getUserRights() const
{
    return CRightMap::ERightFlags(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_UserRights, __LINE__))));
}

// ---- CCreateFileVersionEvent

bool CCreateFileVersionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Two types share this view and its keys, ET_NewFileVersion (6) and ET_CreateFileVersion (7).
    // Code that has to treat them differently must look at getEventType().
    return type == CEventType::ET_NewFileVersion || type == CEventType::ET_CreateFileVersion;
}

// The path goes through path() on reading but through plain setText() on writing. What path()
// applies therefore also covers a value that came from a loaded record and never passed the
// setter.
QString CCreateFileVersionEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

void CCreateFileVersionEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CCreateFileVersionEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CCreateFileVersionEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

// The file ID (key 15), the version ID (16) and the parent version ID (17) are independent values
// with a setter each, so whoever builds the event has to supply each one it needs.
QByteArray CCreateFileVersionEvent::getFileGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileGlobalID, __LINE__);
}

void CCreateFileVersionEvent::setFileGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileGlobalID, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CCreateFileVersionEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getParentVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_ParentVersionGlobalID, __LINE__);
}

void CCreateFileVersionEvent::setParentVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_ParentVersionGlobalID, value, __LINE__);
}

// Signed 64 bits, because file sizes pass the 32-bit limit: 5 GiB is 5368709120, while a quint32
// ends at 4294967295.
qint64 CCreateFileVersionEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FileSize, __LINE__);
}

void CCreateFileVersionEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FileSize, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getFingerPrint() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileFingerPrint, __LINE__);
}

void CCreateFileVersionEvent::setFingerPrint(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileFingerPrint, value, __LINE__);
}

// Unlike the join time, this is an attribute of its own. One event can thus carry a file creation
// time, a trash time and a version creation time that all differ from its time stamp.
QDateTime CCreateFileVersionEvent::getFileCreateTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileCreateTime, __LINE__);
}

void CCreateFileVersionEvent::setFileCreateTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileCreateTime, value, __LINE__);
}

QDateTime CCreateFileVersionEvent::getFileTrashTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileTrashTime, __LINE__);
}

// Sets the time alone. The trashed state is the flag behind setTrashed() and the user is set by
// setFileTrasherID(), so describing a trashed file in full takes all three calls.
void CCreateFileVersionEvent::setFileTrashTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileTrashTime, value, __LINE__);
}

QDateTime CCreateFileVersionEvent::getVersionCreateTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_VersionCreateTime, __LINE__);
}

void CCreateFileVersionEvent::setVersionCreateTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_VersionCreateTime, value, __LINE__);
}

// Data about the file, kept apart from the creator of the event. The two can differ, so this ID is
// no substitute for CEventHeader::isOwnEvent().
QByteArray CCreateFileVersionEvent::getFileCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileCreatorID, __LINE__);
}

void CCreateFileVersionEvent::setFileCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileCreatorID, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getFileTrasherID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileTrasherID, __LINE__);
}

void CCreateFileVersionEvent::setFileTrasherID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileTrasherID, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getVersionCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionCreatorID, __LINE__);
}

void CCreateFileVersionEvent::setVersionCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionCreatorID, value, __LINE__);
}

CFSInfo::Attributes CCreateFileVersionEvent::getAttributes() const
{
    return CFSInfo::Attributes(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FileAttributes, __LINE__))));
}

void CCreateFileVersionEvent::setAttributes(CFSInfo::Attributes value)
{
    // Going through int to unsigned keeps the bit pattern, also with the top bit set: 0x80000000
    // is -2147483648 as int and 2147483648 as stored, and getAttributes() turns it back into the
    // same bits.
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileAttributes, unsigned(int(value)), __LINE__);
}

// The stored number holds Qt's permission bits, not a Unix mode: reading and writing for the owner
// is 0x4000 | 0x2000 = 0x6000, where a Unix mode would be octal 0600. A value from a system call
// must be translated before it is set.
QFileDevice::Permissions CCreateFileVersionEvent::getPermissions() const
{
    return QFileDevice::Permissions(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FilePermissions, __LINE__))));
}

void CCreateFileVersionEvent::setPermissions(QFileDevice::Permissions value)
{
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_FilePermissions, unsigned(int(value)), __LINE__);
}

bool CCreateFileVersionEvent::isCompressed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FileCompressed, __LINE__);
}

void CCreateFileVersionEvent::setCompressed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FileCompressed, value, __LINE__);
}

// The state after the event is kept under AK_TargetTrashed (37). AK_SourceTrashed (36) is a
// different key and is not consulted here.
bool CCreateFileVersionEvent::isTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_TargetTrashed, __LINE__);
}

void CCreateFileVersionEvent::setTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_TargetTrashed, value, __LINE__);
}

QByteArray CCreateFileVersionEvent::getResourceGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_ResourceGlobalID, __LINE__);
}

void CCreateFileVersionEvent::setResourceGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_ResourceGlobalID, value, __LINE__);
}

// ---- CImportFileVersionEvent

bool CImportFileVersionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // ET_ImportFileVersion (10001) is a local type. It can be queued in the database form, but the
    // web form takes global types only, so this event is not one to send to the server.
    return type == CEventType::ET_ImportFileVersion;
}

QString CImportFileVersionEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

void CImportFileVersionEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CImportFileVersionEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CImportFileVersionEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

QByteArray CImportFileVersionEvent::getFileGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileGlobalID, __LINE__);
}

void CImportFileVersionEvent::setFileGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileGlobalID, value, __LINE__);
}

// A global key (71) inside an event of a local type: the range of the key and the range of the
// type are separate matters, and the database form carries both kinds.
QByteArray CImportFileVersionEvent::getInboxGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_InboxGlobalID, __LINE__);
}

void CImportFileVersionEvent::setInboxGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_InboxGlobalID, value, __LINE__);
}

// Path and name in one value, read through absolutePath() where getPath() uses path(). The two
// must not be swapped: this one names the file to import, getPath() and getName() its place in the
// Space.
QString CImportFileVersionEvent::getImportPathAndName() const
{
    return KmEventView::absolutePath(c, CEventAttributeBase::AK_ImportPathAndName, __LINE__);
}

void CImportFileVersionEvent::setImportPathAndName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_ImportPathAndName, value, __LINE__);
}

QString CImportFileVersionEvent::getComment() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_Comment, __LINE__);
}

void CImportFileVersionEvent::setComment(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_Comment, value, __LINE__);
}

// Only carries the choice; the view itself does nothing to the source file. The key is local
// (10029), so it does not travel to the server.
bool CImportFileVersionEvent::getImportFileDeleteSource() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ImportFileDeleteSource, __LINE__);
}

void CImportFileVersionEvent::setImportFileDeleteSource(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_ImportFileDeleteSource, value, __LINE__);
}

// ---- CExportFileVersionEvent

bool CExportFileVersionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Also a local type (10002). The header's isFileEvent() counts it among the file events,
    // although the event names a version.
    return type == CEventType::ET_ExportFileVersion;
}

QByteArray CExportFileVersionEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CExportFileVersionEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

// Like the import path, one value with path and name, read through absolutePath(), while the
// setter stores the text as given.
QString CExportFileVersionEvent::getExportPathAndName() const
{
    return KmEventView::absolutePath(c, CEventAttributeBase::AK_ExportPathAndName, __LINE__);
}

void CExportFileVersionEvent::setExportPathAndName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_ExportPathAndName, value, __LINE__);
}

// ---- CDeleteFileVersionEvent

bool CDeleteFileVersionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // The header sorts this type (9) under isVersionEvent(), not isFileEvent(), so code that tests
    // for file events alone does not see deletions of versions; isFileOrVersionEvent() covers
    // both.
    return type == CEventType::ET_DeleteFileVersion;
}

QByteArray CDeleteFileVersionEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CDeleteFileVersionEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

// An attribute of its own (key 23), not the event's time stamp. Setting the time stamp does not
// fill it, so the maker of the event sets both.
QDateTime CDeleteFileVersionEvent::getVersionDeleteTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_VersionDeleteTime, __LINE__);
}

void CDeleteFileVersionEvent::setVersionDeleteTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_VersionDeleteTime, value, __LINE__);
}

// Stored apart from the event's creator; initHeader() stamps only the creator, so this ID needs
// its own setter call.
QByteArray CDeleteFileVersionEvent::getVersionDeleterID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionDeleterID, __LINE__);
}

void CDeleteFileVersionEvent::setVersionDeleterID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionDeleterID, value, __LINE__);
}

// ---- CSetCurrentFileVersionEvent

bool CSetCurrentFileVersionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetCurrentFileVersion;
}

// Here the time of the change is the event's time stamp again, in contrast to the delete view
// above, which has a separate key for its time.
QDateTime CSetCurrentFileVersionEvent::getChangeTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CSetCurrentFileVersionEvent::setChangeTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

QByteArray CSetCurrentFileVersionEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CSetCurrentFileVersionEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

// ---- CSetFileDataEvent

bool CSetFileDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetFileData;
}

QByteArray CSetFileDataEvent::getFileGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileGlobalID, __LINE__);
}

void CSetFileDataEvent::setFileGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileGlobalID, value, __LINE__);
}

// Same key and conversion as in the create view, so the bits can be taken from one event and set
// in the other without change.
CFSInfo::Attributes CSetFileDataEvent::getAttributes() const
{
    return CFSInfo::Attributes(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FileAttributes, __LINE__))));
}

void CSetFileDataEvent::setAttributes(CFSInfo::Attributes value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileAttributes, unsigned(int(value)), __LINE__);
}

QFileDevice::Permissions CSetFileDataEvent::getPermissions() const
{
    return QFileDevice::Permissions(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FilePermissions, __LINE__))));
}

void CSetFileDataEvent::setPermissions(QFileDevice::Permissions value)
{
    // Writes the same Qt permission bits under the same key (31) as the create view; the two
    // setters have to stay alike, as a reader cannot tell which of them wrote the number.
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_FilePermissions, unsigned(int(value)), __LINE__);
}

// ---- CSetVersionDataEvent

bool CSetVersionDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Number 12 is a version event for the header, while ET_SetFileData (11) next to it is a file
    // event.
    return type == CEventType::ET_SetVersionData;
}

QByteArray CSetVersionDataEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CSetVersionDataEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

// ---- CSetFileLifeCycleDataEvent

bool CSetFileLifeCycleDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Number 27 lies among the Space settings, yet the header lists it as a file event, since it
    // changes one file named by its global ID.
    return type == CEventType::ET_SetFileLifeCycleData;
}

QByteArray CSetFileLifeCycleDataEvent::getFileGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileGlobalID, __LINE__);
}

void CSetFileLifeCycleDataEvent::setFileGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileGlobalID, value, __LINE__);
}

// The three life cycle values can be set independently, and each has a flag that says whether this
// event changes it. The flag is needed because the writer leaves out values of 0, so a missing
// value could mean either 0 or no change.
bool CSetFileLifeCycleDataEvent::hasDeleteBlocker() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasDeleteBlocker, __LINE__);
}

// False both for a blocker that is being removed and for an event that does not mention it;
// hasDeleteBlocker() separates the two.
bool CSetFileLifeCycleDataEvent::getDeleteBlocker() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_DeleteBlocker, __LINE__);
}

void CSetFileLifeCycleDataEvent::setDeleteBlocker(bool value)
{
    // The flag is set to true whatever `value` is. setDeleteBlocker(false) gives flag true and
    // value false, which means remove the blocker, whereas an event without this call leaves the
    // blocker alone.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasDeleteBlocker, true, __LINE__);
    KmEventView::setBool(c, CEventAttributeBase::AK_DeleteBlocker, value, __LINE__);
}

bool CSetFileLifeCycleDataEvent::hasDocumentMonth() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasDocumentMonth, __LINE__);
}

// Ask hasDocumentMonth() first. Month and year have separate flags, so one can be present without
// the other.
unsigned int CSetFileLifeCycleDataEvent::getDocumentMonth() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DocumentMonth, __LINE__);
}

void CSetFileLifeCycleDataEvent::setDocumentMonth(unsigned int value)
{
    // Flag and value are written together so that no caller can set a month that
    // hasDocumentMonth() does not report. For March the event holds the flag as true and the value
    // 3.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasDocumentMonth, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_DocumentMonth, value, __LINE__);
}

bool CSetFileLifeCycleDataEvent::hasDocumentYear() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasDocumentYear, __LINE__);
}

unsigned int CSetFileLifeCycleDataEvent::getDocumentYear() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DocumentYear, __LINE__);
}

void CSetFileLifeCycleDataEvent::setDocumentYear(unsigned int value)
{
    // Same pairing as for the month. Setting the year does not touch the month's keys, so an event
    // may change the year only.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasDocumentYear, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_DocumentYear, value, __LINE__);
}

// ---- accessors that write more than one key or carry lists

namespace {
// Readers before feature 1 do not know the Master-User bit.
constexpr quint32 kEventViewMasterUserFeature = 1;
} // namespace

void CJoinSpaceEvent::setUserRights(CRightMap::ERightFlags rights)
{
    // The rights are written in every case, the required feature only with the Master-User bit.
    // Events without that bit thus stay usable for readers before feature 1.
    KmEventView::setUInt(c, CEventAttributeBase::AK_UserRights, unsigned(int(rights)), __LINE__);
    // Marks the record as needing feature 1. This build's CEvent::s_SupportedFeatureID is 2, which
    // includes it.
    if (rights.testFlag(CRightMap::eMasterUser))
        KmEventView::setUInt(
            c, CEventAttributeBase::AK_RequiredFeatureID, kEventViewMasterUserFeature, __LINE__);
}

void CSetUserDataEvent::setUserRights(CRightMap::ERightFlags rights)
{
    // The join event has no such flag, as its view offers the rights without a test. Here the
    // rights are one of several optional changes, so the flag must go along even when `rights` is
    // empty.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasUserRights, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_UserRights, unsigned(int(rights)), __LINE__);
    // The same rule as in CJoinSpaceEvent::setUserRights(); both places have to change together if
    // another right comes to need a newer reader.
    if (rights.testFlag(CRightMap::eMasterUser))
        KmEventView::setUInt(
            c, CEventAttributeBase::AK_RequiredFeatureID, kEventViewMasterUserFeature, __LINE__);
}

void CSetUserDataEvent::setUserNameOrEmail(const QString &userName, const QString &email)
{
    // The name wins and the email is then ignored; the email is written only when the name is
    // empty. With both empty, AK_RegistrationEmail is set to an empty text. The key that is not
    // chosen keeps any value it had.
    if (!userName.isEmpty())
        KmEventView::setText(c, CEventAttributeBase::AK_UserName, userName, __LINE__);
    else
        KmEventView::setText(c, CEventAttributeBase::AK_RegistrationEmail, email, __LINE__);
}

QList<QByteArray> CSetCurrentFileVersionEvent::getConflictedVersionGlobalIDs() const
{
    // A refused check gives an empty list, the same answer as an event without conflicts, so
    // callers need no error path of their own.
    if (!KmEventView::check(c, __LINE__))
        return {};
    const QVariant value = c->get(CEventAttributeBase::AK_ConflictedVersionGlobalIDs);
    // Covers an attribute that is missing, which leaves an invalid QVariant, and one that holds
    // something other than a list.
    if (!value.canConvert<CValueList>())
        return {};
    // The map keeps the IDs as a general value list, and this turns it back into byte arrays.
    return fromValueList<QByteArray>(value.value<CValueList>());
}

// Stores the whole list under one key in a single call, so an ID is added by reading the list,
// extending it and setting it again.
void CSetCurrentFileVersionEvent::setConflictedVersionGlobalIDs(const QList<QByteArray> &ids)
{
    if (KmEventView::check(c, __LINE__))
        c->setValueList(CEventAttributeBase::AK_ConflictedVersionGlobalIDs, ids);
}

// An event carries every view inline: each must stay its dispatch pointer and c.
static_assert(sizeof(CJoinSpaceEvent) == 2 * sizeof(void *), "a view holds only c");
// With 8-byte pointers a view takes 16 bytes, and the 34 views in a CEvent take 544. One more
// 8-byte member in each would add 272 bytes to every event and every copy. State that belongs to
// an event therefore goes into the event, not into a view.
static_assert(sizeof(CMoveDirectoryEvent) == 2 * sizeof(void *), "a view holds only c");
