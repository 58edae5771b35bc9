/*
 * Gives typed access to the attributes of four kinds of file-system event: created, modified,
 * moved and deleted. Each class pairs an isValid test, which matches an event against one event
 * type, with getters and setters that hand an attribute key to the KmEventView helpers. The
 * classes hold no logic beyond that choice of key and helper, and many keys are shared between
 * them, so the event type is what tells one kind from another. No accessor calls isValid itself,
 * so checking the type first is left to the caller.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"

// Views of the local file-system notifications.

// ---- CFSFileCreatedEvent

bool CFSFileCreatedEvent::isValid(CEvent *event) const
{
    // The null test must come first, because the short-circuit keeps event->isValid() from being
    // called through a null pointer. A null or invalid event gives false rather than an error.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Exactly one type is accepted. For example, a valid ET_FS_FileMoved event passes the guard
    // above but yields false here, even though it shares keys such as AK_FS_FilePath with this
    // class.
    return type == CEventType::ET_FS_FileCreated;
}

QString CFSFileCreatedEvent::getPath() const
{
    // __LINE__ expands where it is written, so the helper receives the line of this call. Moving
    // it into a shared wrapper would make every accessor pass the same number.
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FilePath, __LINE__);
}

void CFSFileCreatedEvent::setPath(const QString &value)
{
    // Writes with setText, while getPath reads the same key through path() rather than text(). The
    // name attribute is not derived from the path here, so a caller that changes the path must
    // also call setName if the name differs.
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FilePath, value, __LINE__);
}

QString CFSFileCreatedEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileName, __LINE__);
}

void CFSFileCreatedEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileName, value, __LINE__);
}

bool CFSFileCreatedEvent::isDirectory() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_IsDirectory, __LINE__);
}

void CFSFileCreatedEvent::setIsDirectory(bool value)
{
    // The key has to stay the same as in isDirectory, since the pair is linked by nothing else.
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_IsDirectory, value, __LINE__);
}

bool CFSFileCreatedEvent::isForced() const
{
    // Reads the flag that setForce writes; the two method names differ but both use AK_FS_Force.
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_Force, __LINE__);
}

void CFSFileCreatedEvent::setForce(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_Force, value, __LINE__);
}

qint64 CFSFileCreatedEvent::getFSID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FSID, __LINE__);
}

void CFSFileCreatedEvent::setFSID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FSID, value, __LINE__);
}

qint64 CFSFileCreatedEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FileSize, __LINE__);
}

void CFSFileCreatedEvent::setSize(qint64 value)
{
    // The size stays 64-bit all the way through. A 3 GiB file is 3221225472 bytes, which is above
    // the 32-bit signed limit of 2147483647, so narrowing to int would corrupt it.
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FileSize, value, __LINE__);
}

QDateTime CFSFileCreatedEvent::getCreatedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, __LINE__);
}

void CFSFileCreatedEvent::setCreatedTime(const QDateTime &value)
{
    // Creation and modification times sit under separate keys, so setting one does not write the
    // other.
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, value, __LINE__);
}

QDateTime CFSFileCreatedEvent::getModifiedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, __LINE__);
}

void CFSFileCreatedEvent::setModifiedTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, value, __LINE__);
}

// ---- CFSFileModifiedEvent

bool CFSFileModifiedEvent::isValid(CEvent *event) const
{
    // Same guard order as in the created view: null first, then the event's own validity, and only
    // then is the type read.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // The type comparison is the only thing separating this view from the created one for their
    // common attributes, because both read them under identical keys.
    return type == CEventType::ET_FS_FileModified;
}

QString CFSFileModifiedEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FilePath, __LINE__);
}

void CFSFileModifiedEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FilePath, value, __LINE__);
}

QString CFSFileModifiedEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileName, __LINE__);
}

void CFSFileModifiedEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileName, value, __LINE__);
}

bool CFSFileModifiedEvent::isDirectory() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_IsDirectory, __LINE__);
}

void CFSFileModifiedEvent::setIsDirectory(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_IsDirectory, value, __LINE__);
}

bool CFSFileModifiedEvent::isForced() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_Force, __LINE__);
}

void CFSFileModifiedEvent::setForce(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_Force, value, __LINE__);
}

qint64 CFSFileModifiedEvent::getFSID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FSID, __LINE__);
}

void CFSFileModifiedEvent::setFSID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FSID, value, __LINE__);
}

qint64 CFSFileModifiedEvent::getNewFSID() const
{
    // A modified event has a second FSID under its own key, beside the one from getFSID. This view
    // offers no new path or new name to go with it, unlike the moved view.
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_NewFSID, __LINE__);
}

void CFSFileModifiedEvent::setNewFSID(qint64 value)
{
    // Leaves AK_FS_FSID alone, so both identifiers can be present on one event.
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_NewFSID, value, __LINE__);
}

qint64 CFSFileModifiedEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FileSize, __LINE__);
}

void CFSFileModifiedEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FileSize, value, __LINE__);
}

QDateTime CFSFileModifiedEvent::getCreatedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, __LINE__);
}

void CFSFileModifiedEvent::setCreatedTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, value, __LINE__);
}

QDateTime CFSFileModifiedEvent::getModifiedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, __LINE__);
}

void CFSFileModifiedEvent::setModifiedTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, value, __LINE__);
}

// ---- CFSFileMovedEvent

bool CFSFileMovedEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Only a move matches. A valid event of the deleted or created type returns false, so code
    // handling those needs their own views.
    return type == CEventType::ET_FS_FileMoved;
}

QString CFSFileMovedEvent::getPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FilePath, __LINE__);
}

void CFSFileMovedEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FilePath, value, __LINE__);
}

QString CFSFileMovedEvent::getNewPath() const
{
    // The destination has its own key and is read with the same path() helper as getPath, so both
    // ends of the move get the same treatment.
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FileNewPath, __LINE__);
}

void CFSFileMovedEvent::setNewPath(const QString &value)
{
    // Does not alter AK_FS_FilePath or the new name. A complete move needs setPath, setNewPath,
    // setName and setNewName called separately, in any order, since each writes a different key.
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileNewPath, value, __LINE__);
}

QString CFSFileMovedEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileName, __LINE__);
}

void CFSFileMovedEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileName, value, __LINE__);
}

QString CFSFileMovedEvent::getNewName() const
{
    // Read as plain text, like getName, not through the path() helper used for the two paths.
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileNewName, __LINE__);
}

void CFSFileMovedEvent::setNewName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileNewName, value, __LINE__);
}

bool CFSFileMovedEvent::isDirectory() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_IsDirectory, __LINE__);
}

void CFSFileMovedEvent::setIsDirectory(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_IsDirectory, value, __LINE__);
}

bool CFSFileMovedEvent::isForced() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_Force, __LINE__);
}

void CFSFileMovedEvent::setForce(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_Force, value, __LINE__);
}

qint64 CFSFileMovedEvent::getFSID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FSID, __LINE__);
}

void CFSFileMovedEvent::setFSID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FSID, value, __LINE__);
}

qint64 CFSFileMovedEvent::getNewFSID() const
{
    // Uses the same key as the modified view's getNewFSID, so a change to how AK_FS_NewFSID is
    // stored affects both classes.
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_NewFSID, __LINE__);
}

void CFSFileMovedEvent::setNewFSID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_NewFSID, value, __LINE__);
}

qint64 CFSFileMovedEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FileSize, __LINE__);
}

void CFSFileMovedEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FileSize, value, __LINE__);
}

QDateTime CFSFileMovedEvent::getCreatedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, __LINE__);
}

void CFSFileMovedEvent::setCreatedTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, value, __LINE__);
}

QDateTime CFSFileMovedEvent::getModifiedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, __LINE__);
}

void CFSFileMovedEvent::setModifiedTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_FS_FileModifyTime, value, __LINE__);
}

// ---- CFSFileDeletedEvent

bool CFSFileDeletedEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Valid events of the other three types are turned away here, although they also carry the
    // path, name, directory and FSID keys used below.
    return type == CEventType::ET_FS_FileDeleted;
}

QString CFSFileDeletedEvent::getPath() const
{
    // This view offers only path, name, directory flag and FSID. Unlike the other three it has no
    // accessors for force, size or times, so code shared across the views cannot rely on those.
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FilePath, __LINE__);
}

void CFSFileDeletedEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FilePath, value, __LINE__);
}

QString CFSFileDeletedEvent::getName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileName, __LINE__);
}

void CFSFileDeletedEvent::setName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FileName, value, __LINE__);
}

bool CFSFileDeletedEvent::isDirectory() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_IsDirectory, __LINE__);
}

void CFSFileDeletedEvent::setIsDirectory(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_IsDirectory, value, __LINE__);
}

qint64 CFSFileDeletedEvent::getFSID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FSID, __LINE__);
}

void CFSFileDeletedEvent::setFSID(qint64 value)
{
    // Takes the full 64-bit range, with no value rejected or treated specially at this level, zero
    // and negatives included.
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FSID, value, __LINE__);
}
