/*
 * Gives move and folder events typed accessors, so callers work with paths, times and flags
 * instead of raw attribute keys. A caller asks a view's isValid whether an event has the matching
 * type. The accessors then pass c, a key and their own source line to the KmEventView helper for
 * that value type. Nothing is cached here, so a getter reads what the event holds at that moment.
 * Move times bypass the keys and use the event's own time stamp. Several keys, such as
 * AK_FilePath, serve more than one view, so a key alone does not tell which kind of event is at
 * hand.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"

// Views of moves and folders.

// ---- CMoveFileEvent

bool CMoveFileEvent::isValid(CEvent *event) const
{
    // The null test has to stay first: the || stops there, so event->isValid() is not called
    // through a null pointer. An event that reports itself invalid is refused before its type is
    // looked at.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // The match is exact. A folder move, ET_MoveDirectory, is refused here even though its view
    // uses many of the same keys.
    return type == CEventType::ET_MoveFile;
}

QDateTime CMoveFileEvent::getMoveTime() const
{
    // The check runs before c is dereferenced. If it fails, the caller gets a null QDateTime,
    // whose isValid() is false, so test the result before calculating with it.
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

// Changes the time stamp of the event itself, so code that reads getEventTimeStamp sees the new
// move time as well.
void CMoveFileEvent::setMoveTime(const QDateTime &value)
{
    // When the check fails the value is dropped, and as the method returns void the caller is not
    // told.
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

// Reads through the path helper, whereas getName uses the text helper. Keep that difference when
// adding accessors for other path keys.
QString CMoveFileEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

// Stores with setText, just as setName does, so only the reading side goes through a path-specific
// helper.
void CMoveFileEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CMoveFileEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CMoveFileEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

// The destination has keys of its own, so reading or setting it leaves AK_FilePath and
// AK_FileName, which describe the source, as they were.
QString CMoveFileEvent::getNewPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FileNewPath, __LINE__);
}

void CMoveFileEvent::setNewPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileNewPath, value, __LINE__);
}

QString CMoveFileEvent::getNewName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileNewName, __LINE__);
}

// Writes the new name alone. For a rename in place, AK_FileNewPath is not filled in from
// AK_FilePath here, so a caller that wants both must also call setNewPath.
void CMoveFileEvent::setNewName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileNewName, value, __LINE__);
}

QByteArray CMoveFileEvent::getFileGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileGlobalID, __LINE__);
}

void CMoveFileEvent::setFileGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileGlobalID, value, __LINE__);
}

// Source and target carry separate flags, which lets the direction of a move be read: false here
// with a true target is a move into the trash, true here with a false target is a move out of it.
bool CMoveFileEvent::isSourceTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_SourceTrashed, __LINE__);
}

void CMoveFileEvent::setSourceTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_SourceTrashed, value, __LINE__);
}

bool CMoveFileEvent::isTargetTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_TargetTrashed, __LINE__);
}

// Sets the flag only. The trash time and the trasher ID are not derived from it and need their own
// setters.
void CMoveFileEvent::setTargetTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_TargetTrashed, value, __LINE__);
}

// Comes from an attribute and not from the event time stamp, so it can differ from getMoveTime and
// does not follow setMoveTime.
QDateTime CMoveFileEvent::getFileTrashTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileTrashTime, __LINE__);
}

void CMoveFileEvent::setFileTrashTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileTrashTime, value, __LINE__);
}

QByteArray CMoveFileEvent::getFileTrasherID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileTrasherID, __LINE__);
}

void CMoveFileEvent::setFileTrasherID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileTrasherID, value, __LINE__);
}

QString CMoveFileEvent::getDeletePath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FileDeletePath, __LINE__);
}

void CMoveFileEvent::setDeletePath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileDeletePath, value, __LINE__);
}

unsigned int CMoveFileEvent::getDeletePathCount() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_FileDeletePathCount, __LINE__);
}

// The count is stored as given and is not worked out from the delete path. Code that changes one
// has to keep the other in step.
void CMoveFileEvent::setDeletePathCount(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileDeletePathCount, value, __LINE__);
}

// ---- CCreateDirectoryEvent

bool CCreateDirectoryEvent::isValid(CEvent *event) const
{
    // Same order as in the other views: null first, then the event's own validity, and only then
    // the type.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_CreateDirectory;
}

QString CCreateDirectoryEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

void CCreateDirectoryEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CCreateDirectoryEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CCreateDirectoryEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

// Creation time is an ordinary attribute here, unlike the move time of the move views. Setting it
// leaves the event time stamp unchanged.
QDateTime CCreateDirectoryEvent::getFileCreateTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileCreateTime, __LINE__);
}

void CCreateDirectoryEvent::setFileCreateTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileCreateTime, value, __LINE__);
}

QDateTime CCreateDirectoryEvent::getFileTrashTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileTrashTime, __LINE__);
}

void CCreateDirectoryEvent::setFileTrashTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileTrashTime, value, __LINE__);
}

QByteArray CCreateDirectoryEvent::getFileCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileCreatorID, __LINE__);
}

void CCreateDirectoryEvent::setFileCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileCreatorID, value, __LINE__);
}

QByteArray CCreateDirectoryEvent::getFileTrasherID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileTrasherID, __LINE__);
}

void CCreateDirectoryEvent::setFileTrasherID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileTrasherID, value, __LINE__);
}

CFSInfo::Attributes CCreateDirectoryEvent::getAttributes() const
{
    // The flags are stored as one unsigned number. QFlag is Qt's bridge from a raw integer to a
    // QFlags type, so a combination of bits can be restored at once. No mask is applied, so bits
    // without a matching enumerator are carried along too.
    return CFSInfo::Attributes(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FileAttributes, __LINE__))));
}

void CCreateDirectoryEvent::setAttributes(CFSInfo::Attributes value)
{
    // The reverse of getAttributes: the flag set becomes an int and then an unsigned with the same
    // bits. The whole set is written, so a caller that wants to add one flag must read the old set
    // and combine the two first.
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileAttributes, unsigned(int(value)), __LINE__);
}

QFileDevice::Permissions CCreateDirectoryEvent::getPermissions() const
{
    // Rebuilds the permissions from their bit pattern. A stored 0x6000 becomes ReadOwner (0x4000)
    // together with WriteOwner (0x2000).
    return QFileDevice::Permissions(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FilePermissions, __LINE__))));
}

void CCreateDirectoryEvent::setPermissions(QFileDevice::Permissions value)
{
    // The numbers written are Qt's own permission bits, not Unix mode bits: owner read and write
    // is stored as 0x6000, not as octal 600.
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_FilePermissions, unsigned(int(value)), __LINE__);
}

// A new folder has no source side, so its single trash flag uses AK_TargetTrashed, the key behind
// isTargetTrashed in the move views. Renaming or splitting that key affects those views too.
bool CCreateDirectoryEvent::isTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_TargetTrashed, __LINE__);
}

void CCreateDirectoryEvent::setTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_TargetTrashed, value, __LINE__);
}

// ---- CMoveDirectoryEvent

bool CMoveDirectoryEvent::isValid(CEvent *event) const
{
    // Needed before getEventType, which must not be called through a null pointer.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // A file move is refused here, just as the file view refuses a folder move.
    return type == CEventType::ET_MoveDirectory;
}

// As for file moves, this is the event time stamp, with a null QDateTime when the check fails.
QDateTime CMoveDirectoryEvent::getMoveTime() const
{
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

// Do not confuse this with setFileCreateTime or setFileTrashTime, which write attributes and leave
// the time stamp alone.
void CMoveDirectoryEvent::setMoveTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

QString CMoveDirectoryEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

void CMoveDirectoryEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CMoveDirectoryEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CMoveDirectoryEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

QString CMoveDirectoryEvent::getNewPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FileNewPath, __LINE__);
}

void CMoveDirectoryEvent::setNewPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileNewPath, value, __LINE__);
}

QString CMoveDirectoryEvent::getNewName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileNewName, __LINE__);
}

void CMoveDirectoryEvent::setNewName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileNewName, value, __LINE__);
}

// A folder move can carry the creation time and creator under the same keys as a folder creation,
// so these values are read alike in both views.
QDateTime CMoveDirectoryEvent::getFileCreateTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileCreateTime, __LINE__);
}

void CMoveDirectoryEvent::setFileCreateTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileCreateTime, value, __LINE__);
}

QDateTime CMoveDirectoryEvent::getFileTrashTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FileTrashTime, __LINE__);
}

void CMoveDirectoryEvent::setFileTrashTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FileTrashTime, value, __LINE__);
}

QByteArray CMoveDirectoryEvent::getFileCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileCreatorID, __LINE__);
}

void CMoveDirectoryEvent::setFileCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileCreatorID, value, __LINE__);
}

QByteArray CMoveDirectoryEvent::getFileTrasherID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileTrasherID, __LINE__);
}

void CMoveDirectoryEvent::setFileTrasherID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileTrasherID, value, __LINE__);
}

CFSInfo::Attributes CMoveDirectoryEvent::getAttributes() const
{
    // Same decoding as in CCreateDirectoryEvent. The two views share AK_FileAttributes, so a
    // change to the stored form has to be made in both.
    return CFSInfo::Attributes(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FileAttributes, __LINE__))));
}

void CMoveDirectoryEvent::setAttributes(CFSInfo::Attributes value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileAttributes, unsigned(int(value)), __LINE__);
}

QFileDevice::Permissions CMoveDirectoryEvent::getPermissions() const
{
    return QFileDevice::Permissions(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_FilePermissions, __LINE__))));
}

void CMoveDirectoryEvent::setPermissions(QFileDevice::Permissions value)
{
    // Must stay the exact counterpart of getPermissions: the cast keeps the bits, and QFlag turns
    // them back into the same set.
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_FilePermissions, unsigned(int(value)), __LINE__);
}

QString CMoveDirectoryEvent::getDeletePath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FileDeletePath, __LINE__);
}

void CMoveDirectoryEvent::setDeletePath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileDeletePath, value, __LINE__);
}

unsigned int CMoveDirectoryEvent::getDeletePathCount() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_FileDeletePathCount, __LINE__);
}

// Has no effect on AK_FileDeletePath; path and count are two independent writes.
void CMoveDirectoryEvent::setDeletePathCount(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_FileDeletePathCount, value, __LINE__);
}

bool CMoveDirectoryEvent::isSourceTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_SourceTrashed, __LINE__);
}

// Leaves the target flag alone, so to describe a move between trash and normal folders set both
// flags explicitly.
void CMoveDirectoryEvent::setSourceTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_SourceTrashed, value, __LINE__);
}

bool CMoveDirectoryEvent::isTargetTrashed() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_TargetTrashed, __LINE__);
}

void CMoveDirectoryEvent::setTargetTrashed(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_TargetTrashed, value, __LINE__);
}

// ---- CDeleteDirectoryEvent

bool CDeleteDirectoryEvent::isValid(CEvent *event) const
{
    // Guards the type query below in the same way as the other views do.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_DeleteDirectory;
}

QString CDeleteDirectoryEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FilePath, __LINE__);
}

void CDeleteDirectoryEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FilePath, value, __LINE__);
}

QString CDeleteDirectoryEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FileName, __LINE__);
}

void CDeleteDirectoryEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FileName, value, __LINE__);
}

// Recursion is a property recorded in the event. Reading or setting it here deletes nothing;
// acting on it is left to whoever processes the event.
bool CDeleteDirectoryEvent::isRecursive() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_IsRecursive, __LINE__);
}

void CDeleteDirectoryEvent::setIsRecursive(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_IsRecursive, value, __LINE__);
}
