/*
 * Typed access to five kinds of snapshot record, so callers work with Qt types and enums instead
 * of attribute keys. The getters and setters keep no copy of a value: each call goes to a
 * KmSnapshotView helper, which is given the attribute key, for setters the new value, and the line
 * number of the call. What a view adds itself is the choice of key and helper, the casts for
 * flags, sizes and intervals, and the feature requirements that some published-version setters
 * register. isValid checks the record type and, in four of the views, the IDs that must not be
 * zero. Setters work one attribute at a time, so related values have to be set by separate calls.
 */
#include "snapshots/SnapshotDataWrapper.h"

#include "snapshots/SnapshotDataWrapper_p.h"

// Views of the file tree: files and folders, versions, published versions,
// comments and folder inboxes.

// ---- CSnapshotFileData

bool CSnapshotFileData::isValid(CSnapshotData *data) const
{
    // The tests run from cheap to specific: the null test must come first because the two after it
    // dereference data. Here data is only asked for its state and type, while the IDs come from
    // this view's own getters, so the caller has to pass the same record the view works on. A
    // record of another type is rejected before its IDs are read, which matters because other
    // record types use the FileID key too.
    if (!data || !data->isValid() || data->getSnapshotDataType() != CSnapshotDataType::SDT_FileData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getCreatorID() != 0;
}

// Uses the FileID key, which is this record's own identity here. The version, published version
// and comment views read the same key as a reference to a file. Zero means no usable ID, as
// isValid rejects it.
unsigned int CSnapshotFileData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FileID, __LINE__);
}

void CSnapshotFileData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_FileID, value, __LINE__);
}

// Not part of isValid: a file record whose current version ID is 0 still passes, so callers have
// to handle 0 themselves before looking up a version.
unsigned int CSnapshotFileData::getCurrentVersionID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CurrentVersionID, __LINE__);
}

void CSnapshotFileData::setCurrentVersionID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CurrentVersionID, value, __LINE__);
}

unsigned int CSnapshotFileData::getCreatorID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CreatorID, __LINE__);
}

// Has to be given a nonzero value for the record to pass isValid, which tests the creator along
// with the file ID.
void CSnapshotFileData::setCreatorID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CreatorID, value, __LINE__);
}

// Independent of isTrashed: the trasher, the trash time and the trashed flag are three separate
// attributes, and no getter here derives one from another.
unsigned int CSnapshotFileData::getTrasherID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_TrasherID, __LINE__);
}

void CSnapshotFileData::setTrasherID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_TrasherID, value, __LINE__);
}

// Shares the VersionNo key with CSnapshotVersionData. The two views read it from records of
// different types, and nothing here keeps the file's number in step with that of a version.
unsigned int CSnapshotFileData::getVersionNo() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_VersionNo, __LINE__);
}

void CSnapshotFileData::setVersionNo(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_VersionNo, value, __LINE__);
}

// The stored unsigned number is wrapped in QFlag because QFlags is built from that type and not
// from a bare integer. No mask is applied, so bits without a named enumerator are passed through
// to the caller.
CFSInfo::Attributes CSnapshotFileData::getAttributes() const
{
    return CFSInfo::Attributes(QFlag(
        int(KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FileAttributes, __LINE__))));
}

// Goes through int because that is the conversion QFlags offers, then to quint32 for storage. The
// bit pattern is kept, even with the top bit set: 0x80000000 turns negative as an int and comes
// back as 0x80000000.
void CSnapshotFileData::setAttributes(CFSInfo::Attributes value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_FileAttributes, quint32(int(value)), __LINE__);
}

// The number is read as Qt permission bits, not as a Unix mode. A stored 0x6044 gives ReadOwner,
// WriteOwner, ReadGroup and ReadOther, which a Unix mode would write as octal 644.
QFileDevice::Permissions CSnapshotFileData::getPermissions() const
{
    return QFileDevice::Permissions(QFlag(
        int(KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FilePermissions, __LINE__))));
}

// Stores Qt's own bit values, so ReadOwner (0x4000) with WriteOwner (0x2000) is written as 0x6000.
// Changing this encoding would also require a change in getPermissions and would alter the meaning
// of records already written.
void CSnapshotFileData::setPermissions(QFileDevice::Permissions value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_FilePermissions, quint32(int(value)), __LINE__);
}

QByteArray CSnapshotFileData::getGlobalID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_FileGlobalID, __LINE__);
}

void CSnapshotFileData::setGlobalID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_FileGlobalID, value, __LINE__);
}

// Reads through dbPath, whereas getName and the inbox path use the plain text helper. Keep that
// difference in mind when copying an accessor: the key alone does not decide how a path is read.
QString CSnapshotFileData::getPath() const
{
    return KmSnapshotView::dbPath(c, CSnapshotDataAttributeBase::SDAK_FilePath, __LINE__);
}

// Writes with the plain text helper, although getPath reads through dbPath. The name is a separate
// attribute and is not updated from the path here, so a rename or move needs setName as well when
// the last part changes.
void CSnapshotFileData::setPath(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_FilePath, value, __LINE__);
}

QString CSnapshotFileData::getName() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_FileName, __LINE__);
}

void CSnapshotFileData::setName(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_FileName, value, __LINE__);
}

QDateTime CSnapshotFileData::getCreateTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, __LINE__);
}

void CSnapshotFileData::setCreateTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, value, __LINE__);
}

// Meaningful together with isTrashed, but read without consulting it, so callers should test the
// flag and not infer the trashed state from this time.
QDateTime CSnapshotFileData::getTrashTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_TrashTime, __LINE__);
}

void CSnapshotFileData::setTrashTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_TrashTime, value, __LINE__);
}

bool CSnapshotFileData::isDirectory() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Directory, __LINE__);
}

void CSnapshotFileData::setIsDirectory(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Directory, value, __LINE__);
}

bool CSnapshotFileData::isTrashed() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Trashed, __LINE__);
}

// Changes the flag alone. Moving a file to the trash therefore takes setTrasherID and setTrashTime
// too, and clearing the flag leaves whatever trasher and time were stored before.
void CSnapshotFileData::setIsTrashed(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Trashed, value, __LINE__);
}

bool CSnapshotFileData::isVisible() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Visible, __LINE__);
}

void CSnapshotFileData::setIsVisible(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Visible, value, __LINE__);
}

// Uses the VersionConflict key, which CSnapshotVersionData::isConflicted reads as well. On a file
// record it speaks for the file, on a version record for that single version, and neither view
// computes one from the other.
bool CSnapshotFileData::hasVersionConflict() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_VersionConflict, __LINE__);
}

void CSnapshotFileData::setHasVersionConflict(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_VersionConflict, value, __LINE__);
}

// Separate from the version conflict: the two have their own keys, so a file can carry both flags,
// one of them or neither.
bool CSnapshotFileData::hasNameConflict() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_NameConflict, __LINE__);
}

void CSnapshotFileData::setHasNameConflict(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_NameConflict, value, __LINE__);
}

bool CSnapshotFileData::isVirtual() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Virtual, __LINE__);
}

void CSnapshotFileData::setIsVirtual(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Virtual, value, __LINE__);
}

bool CSnapshotFileData::hasDeleteBlocker() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_DeleteBlocker, __LINE__);
}

void CSnapshotFileData::setHasDeleteBlocker(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_DeleteBlocker, value, __LINE__);
}

// Month and year are two independent numbers, not a QDate. Nothing here checks the range, so a
// caller that builds a date should first make sure that the month lies between 1 and 12.
unsigned int CSnapshotFileData::getDocumentMonth() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DocumentMonth, __LINE__);
}

void CSnapshotFileData::setDocumentMonth(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DocumentMonth, value, __LINE__);
}

unsigned int CSnapshotFileData::getDocumentYear() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DocumentYear, __LINE__);
}

// Does not touch the month. When a document date changes, set both, or the record pairs the new
// year with the old month: going from 12/2020 to 1/2021 with this call alone leaves 12/2021.
void CSnapshotFileData::setDocumentYear(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DocumentYear, value, __LINE__);
}

// ---- CSnapshotVersionData

bool CSnapshotVersionData::isValid(CSnapshotData *data) const
{
    // Three IDs are required here: the version itself, the file it belongs to and its creator.
    // With version 12, file 7 and creator 0 the result is false. The parent and resolving version
    // IDs are not tested, so a version without them is still valid.
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_VersionData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getFileID() != 0 && getCreatorID() != 0;
}

// The version's own identity. Published version and comment records hold the same key as a
// reference to a version, so the record type must be known before the number can be interpreted.
unsigned int CSnapshotVersionData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_VersionID, __LINE__);
}

void CSnapshotVersionData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_VersionID, value, __LINE__);
}

unsigned int CSnapshotVersionData::getFileID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FileID, __LINE__);
}

void CSnapshotVersionData::setFileID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_FileID, value, __LINE__);
}

// Zero is accepted by isValid, so code that follows parents from version to version has to stop at
// 0 and not treat it as an ID to look up.
unsigned int CSnapshotVersionData::getParentVersionID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_ParentVersionID, __LINE__);
}

void CSnapshotVersionData::setParentVersionID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_ParentVersionID, value, __LINE__);
}

unsigned int CSnapshotVersionData::getResolvingVersionID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_ResolvingVersionID, __LINE__);
}

// Stores the ID only. The conflict flag is a separate attribute, so a caller that wants it cleared
// has to call setIsConflicted(false) itself.
void CSnapshotVersionData::setResolvingVersionID(unsigned int value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_ResolvingVersionID, value, __LINE__);
}

unsigned int CSnapshotVersionData::getCreatorID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CreatorID, __LINE__);
}

void CSnapshotVersionData::setCreatorID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CreatorID, value, __LINE__);
}

// May be zero in a valid record, since isValid does not test it. Use isDeleted to learn whether
// the version is marked as deleted.
unsigned int CSnapshotVersionData::getDeleterID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeleterID, __LINE__);
}

void CSnapshotVersionData::setDeleterID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DeleterID, value, __LINE__);
}

unsigned int CSnapshotVersionData::getVersionNo() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_VersionNo, __LINE__);
}

void CSnapshotVersionData::setVersionNo(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_VersionNo, value, __LINE__);
}

QDateTime CSnapshotVersionData::getCreateTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, __LINE__);
}

void CSnapshotVersionData::setCreateTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, value, __LINE__);
}

QDateTime CSnapshotVersionData::getDeleteTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, __LINE__);
}

void CSnapshotVersionData::setDeleteTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, value, __LINE__);
}

// Kept apart from the creation time under its own key. The view does not fall back from one to the
// other, so a caller that needs such a fallback has to do it.
QDateTime CSnapshotVersionData::getAddedToSpaceTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_AddedToSpaceTime, __LINE__);
}

void CSnapshotVersionData::setAddedToSpaceTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_AddedToSpaceTime, value, __LINE__);
}

// Raw bytes, not text: convert explicitly, for example to hex, before logging or showing them.
QByteArray CSnapshotVersionData::getFingerprint() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_FileFingerPrint, __LINE__);
}

void CSnapshotVersionData::setFingerprint(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_FileFingerPrint, value, __LINE__);
}

// One of three byte-array identifiers in this view, next to the fingerprint and the resource ID.
// Each has its own key, and none is a substitute for the numeric getID that isValid tests.
QByteArray CSnapshotVersionData::getGlobalID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_VersionGlobalID, __LINE__);
}

void CSnapshotVersionData::setGlobalID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_VersionGlobalID, value, __LINE__);
}

QByteArray CSnapshotVersionData::getResourceID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_ResourceGlobalID, __LINE__);
}

void CSnapshotVersionData::setResourceID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_ResourceGlobalID, value, __LINE__);
}

// The attribute is held as an unsigned 64-bit number while the interface is signed, so the cast
// restores what setSize stored. A stored value above 9223372036854775807 comes out negative.
long long CSnapshotVersionData::getSize() const
{
    return qint64(KmSnapshotView::uint64(c, CSnapshotDataAttributeBase::SDAK_FileSize, __LINE__));
}

// The cast to unsigned does not reject negative input: -1 is handed on as 18446744073709551615,
// and the cast in getSize turns that back into -1. Any other reader of the attribute would see the
// huge number.
void CSnapshotVersionData::setSize(long long value)
{
    KmSnapshotView::setUInt64(
        c, CSnapshotDataAttributeBase::SDAK_FileSize, quint64(value), __LINE__);
}

bool CSnapshotVersionData::isDeleted() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Deleted, __LINE__);
}

// Marks the version only; the deleter and the delete time have their own setters and must be
// filled in separately.
void CSnapshotVersionData::setIsDeleted(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Deleted, value, __LINE__);
}

bool CSnapshotVersionData::isConflicted() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_VersionConflict, __LINE__);
}

void CSnapshotVersionData::setIsConflicted(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_VersionConflict, value, __LINE__);
}

bool CSnapshotVersionData::isCompressed() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Compressed, __LINE__);
}

// Records a property of the stored data and converts nothing. Neither the size nor the fingerprint
// is adjusted, so the caller has to keep them consistent with the flag.
void CSnapshotVersionData::setIsCompressed(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Compressed, value, __LINE__);
}

// ---- CSnapshotPublishedVersionData

bool CSnapshotPublishedVersionData::isValid(CSnapshotData *data) const
{
    // Strictest check of the five views: the publication, its file, the version and the publisher
    // must all be nonzero. Publication 3 of file 7 with version ID 0 is invalid even though its
    // type matches. Deleter, times, name and key are optional as far as this test goes.
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_PublishedVersionData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getFileID() != 0 && getVersionID() != 0 && getPublisherID() != 0;
}

// Uses the PublishID key, not the VersionID key, so one version can appear in several
// publications, each with an ID of its own.
unsigned int CSnapshotPublishedVersionData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_PublishID, __LINE__);
}

void CSnapshotPublishedVersionData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_PublishID, value, __LINE__);
}

unsigned int CSnapshotPublishedVersionData::getFileID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FileID, __LINE__);
}

void CSnapshotPublishedVersionData::setFileID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_FileID, value, __LINE__);
}

unsigned int CSnapshotPublishedVersionData::getVersionID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_VersionID, __LINE__);
}

void CSnapshotPublishedVersionData::setVersionID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_VersionID, value, __LINE__);
}

unsigned int CSnapshotPublishedVersionData::getPublisherID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_PublisherID, __LINE__);
}

void CSnapshotPublishedVersionData::setPublisherID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_PublisherID, value, __LINE__);
}

unsigned int CSnapshotPublishedVersionData::getDeleterID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeleterID, __LINE__);
}

void CSnapshotPublishedVersionData::setDeleterID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DeleterID, value, __LINE__);
}

// Same unmasked conversion as for file attributes: flag bits this build has no name for still
// reach the caller.
CPublish::PFlags CSnapshotPublishedVersionData::getPublishFlags() const
{
    return CPublish::PFlags(QFlag(
        int(KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_PublishFlags, __LINE__))));
}

void CSnapshotPublishedVersionData::setPublishFlags(CPublish::PFlags value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_PublishFlags, quint32(int(value)), __LINE__);
    // The required feature depends on the value, so featureFor gets the very number that was
    // stored. Writing the attribute by another route than this setter would skip this step, and
    // the record would carry flags without the requirement that goes with them.
    KmSnapshotView::requireFeature(c,
        CSnapshotRequiredFeatures::featureFor(
            CSnapshotRequiredFeatures::RF_PublishFlags, quint32(int(value))),
        __LINE__);
}

QString CSnapshotPublishedVersionData::getPublishName() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_PublishName, __LINE__);
}

void CSnapshotPublishedVersionData::setPublishName(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_PublishName, value, __LINE__);
}

// Holds the path portion as text under its own key; it is not assembled from the publish name, and
// changing the name leaves it as it is.
QString CSnapshotPublishedVersionData::getShortUrlPath() const
{
    return KmSnapshotView::text(
        c, CSnapshotDataAttributeBase::SDAK_VersionPublishShortUrlPath, __LINE__);
}

void CSnapshotPublishedVersionData::setShortUrlPath(const QString &value)
{
    KmSnapshotView::setText(
        c, CSnapshotDataAttributeBase::SDAK_VersionPublishShortUrlPath, value, __LINE__);
    // The second argument is a constant 0 because here it is the attribute itself, not its
    // content, that selects the feature. The call is made for any value, including an empty
    // string, so avoid calling the setter merely to store a default.
    KmSnapshotView::requireFeature(c,
        CSnapshotRequiredFeatures::featureFor(CSnapshotRequiredFeatures::RF_ShortUrlPath, 0),
        __LINE__);
}

QDateTime CSnapshotPublishedVersionData::getPublishTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_PublishTime, __LINE__);
}

void CSnapshotPublishedVersionData::setPublishTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_PublishTime, value, __LINE__);
}

QDateTime CSnapshotPublishedVersionData::getDeleteTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, __LINE__);
}

void CSnapshotPublishedVersionData::setDeleteTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, value, __LINE__);
}

// Returned as stored and not compared with the current time, so deciding whether a publication has
// expired is up to the caller.
QDateTime CSnapshotPublishedVersionData::getPublishExpiryTime() const
{
    return KmSnapshotView::dateTime(
        c, CSnapshotDataAttributeBase::SDAK_PublishExpiryTime, __LINE__);
}

void CSnapshotPublishedVersionData::setPublishExpiryTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_PublishExpiryTime, value, __LINE__);
}

// Returns the key bytes themselves, so keep the result out of logs and error messages.
QByteArray CSnapshotPublishedVersionData::getEncryptionKey() const
{
    return KmSnapshotView::bytes(
        c, CSnapshotDataAttributeBase::SDAK_VersionPublishEncryptionKey, __LINE__);
}

void CSnapshotPublishedVersionData::setEncryptionKey(const QByteArray &value)
{
    KmSnapshotView::setBytes(
        c, CSnapshotDataAttributeBase::SDAK_VersionPublishEncryptionKey, value, __LINE__);
    // As with the short URL path, the feature is requested whatever the value is, an empty array
    // included. The length of the key is not checked here either.
    KmSnapshotView::requireFeature(c,
        CSnapshotRequiredFeatures::featureFor(CSnapshotRequiredFeatures::RF_EncryptionKey, 0),
        __LINE__);
}

// ---- CSnapshotCommentData

bool CSnapshotCommentData::isValid(CSnapshotData *data) const
{
    // Only the comment ID and the creator are required. File and version IDs may be 0 in a record
    // that passes, so check them before using them to find what the comment refers to.
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_CommentData)
        return false;
    // The IDs are read through the view, whose record the caller passes.
    return getID() != 0 && getCreatorID() != 0;
}

unsigned int CSnapshotCommentData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CommentID, __LINE__);
}

void CSnapshotCommentData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CommentID, value, __LINE__);
}

unsigned int CSnapshotCommentData::getFileID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_FileID, __LINE__);
}

void CSnapshotCommentData::setFileID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_FileID, value, __LINE__);
}

// A reference to a version, set independently of the file ID. Nothing here verifies that the
// version belongs to that file.
unsigned int CSnapshotCommentData::getVersionID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_VersionID, __LINE__);
}

void CSnapshotCommentData::setVersionID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_VersionID, value, __LINE__);
}

unsigned int CSnapshotCommentData::getCreatorID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CreatorID, __LINE__);
}

void CSnapshotCommentData::setCreatorID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CreatorID, value, __LINE__);
}

QString CSnapshotCommentData::getComment() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_Comment, __LINE__);
}

void CSnapshotCommentData::setComment(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_Comment, value, __LINE__);
}

QDateTime CSnapshotCommentData::getCreateTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, __LINE__);
}

void CSnapshotCommentData::setCreateTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, value, __LINE__);
}

QByteArray CSnapshotCommentData::getGlobalID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_CommentGlobalID, __LINE__);
}

// Bytes under a key of the comment's own; the numeric comment ID is not derived from them, and
// isValid ignores them.
void CSnapshotCommentData::setGlobalID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_CommentGlobalID, value, __LINE__);
}

// ---- CSnapshotInboxData

bool CSnapshotInboxData::isValid(CSnapshotData *data) const
{
    if (!data || !data->isValid()
        || data->getSnapshotDataType() != CSnapshotDataType::SDT_InboxData)
        return false;
    // No ID is tested, in contrast to the other four views: an inbox record with ID 0 or creator 0
    // still passes. Callers that need either number must test it after this call.
    return true;
}

unsigned int CSnapshotInboxData::getID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_InboxID, __LINE__);
}

void CSnapshotInboxData::setID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_InboxID, value, __LINE__);
}

unsigned int CSnapshotInboxData::getCreatorID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_CreatorID, __LINE__);
}

void CSnapshotInboxData::setCreatorID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_CreatorID, value, __LINE__);
}

// Deletion is spread over three attributes here too: deleter, delete time and the flag behind
// isDeleted. The getters do not cross-check them.
unsigned int CSnapshotInboxData::getDeleterID() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_DeleterID, __LINE__);
}

void CSnapshotInboxData::setDeleterID(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_DeleterID, value, __LINE__);
}

QByteArray CSnapshotInboxData::getGlobalID() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_InboxGlobalID, __LINE__);
}

void CSnapshotInboxData::setGlobalID(const QByteArray &value)
{
    KmSnapshotView::setBytes(c, CSnapshotDataAttributeBase::SDAK_InboxGlobalID, value, __LINE__);
}

// Uses the plain text helper and the InboxPath key, unlike CSnapshotFileData::getPath, which reads
// FilePath through dbPath.
QString CSnapshotInboxData::getPath() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_InboxPath, __LINE__);
}

void CSnapshotInboxData::setPath(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_InboxPath, value, __LINE__);
}

QString CSnapshotInboxData::getDescription() const
{
    return KmSnapshotView::text(c, CSnapshotDataAttributeBase::SDAK_InboxDescription, __LINE__);
}

void CSnapshotInboxData::setDesciption(const QString &value)
{
    KmSnapshotView::setText(c, CSnapshotDataAttributeBase::SDAK_InboxDescription, value, __LINE__);
}

QDateTime CSnapshotInboxData::getCreateTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, __LINE__);
}

void CSnapshotInboxData::setCreateTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_CreateTime, value, __LINE__);
}

QDateTime CSnapshotInboxData::getDeleteTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, __LINE__);
}

void CSnapshotInboxData::setDeleteTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(c, CSnapshotDataAttributeBase::SDAK_DeleteTime, value, __LINE__);
}

QDateTime CSnapshotInboxData::getExpiryTime() const
{
    return KmSnapshotView::dateTime(c, CSnapshotDataAttributeBase::SDAK_InboxExpiryTime, __LINE__);
}

// Stores the time without comparing it with the creation time or the present, so a moment already
// past is accepted.
void CSnapshotInboxData::setExpiryTime(const QDateTime &value)
{
    KmSnapshotView::setDateTime(
        c, CSnapshotDataAttributeBase::SDAK_InboxExpiryTime, value, __LINE__);
}

QByteArray CSnapshotInboxData::getPasswordHash() const
{
    return KmSnapshotView::bytes(c, CSnapshotDataAttributeBase::SDAK_InboxPasswordHash, __LINE__);
}

// Expects a finished hash: the bytes are stored as given and no hashing happens here, so passing a
// plain password would put that password into the record.
void CSnapshotInboxData::setPasswordHash(const QByteArray &value)
{
    KmSnapshotView::setBytes(
        c, CSnapshotDataAttributeBase::SDAK_InboxPasswordHash, value, __LINE__);
}

// Same signed view of an unsigned attribute as in CSnapshotVersionData::getSize. This limit and
// the one from getMaxSize are separate keys, and neither is enforced or compared with the other
// here.
long long CSnapshotInboxData::getMaxFileSize() const
{
    return qint64(
        KmSnapshotView::uint64(c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileSize, __LINE__));
}

void CSnapshotInboxData::setMaxFileSize(long long value)
{
    KmSnapshotView::setUInt64(
        c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileSize, quint64(value), __LINE__);
}

long long CSnapshotInboxData::getMaxSize() const
{
    return qint64(
        KmSnapshotView::uint64(c, CSnapshotDataAttributeBase::SDAK_InboxMaxSize, __LINE__));
}

// Negative input is not refused: -1 is passed on as the largest unsigned 64-bit value and reads
// back as -1 through getMaxSize.
void CSnapshotInboxData::setMaxSize(long long value)
{
    KmSnapshotView::setUInt64(
        c, CSnapshotDataAttributeBase::SDAK_InboxMaxSize, quint64(value), __LINE__);
}

// To be read together with getMaxFileCountInterval, which supplies the interval that goes with
// this count. Both are plain stored values; no counting takes place here.
unsigned int CSnapshotInboxData::getMaxFileCount() const
{
    return KmSnapshotView::uint(c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileCount, __LINE__);
}

void CSnapshotInboxData::setMaxFileCount(unsigned int value)
{
    KmSnapshotView::setUInt(c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileCount, value, __LINE__);
}

// The cast does not check that the stored number is a known interval, so a switch over the result
// needs a default branch.
CDateTimeHelper::DateInterval CSnapshotInboxData::getMaxFileCountInterval() const
{
    return CDateTimeHelper::DateInterval(KmSnapshotView::uint(
        c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileCountInterval, __LINE__));
}

// The numeric value of the interval goes into the record, so renumbering the DateInterval values
// would change the meaning of records already written.
void CSnapshotInboxData::setMaxFileCountInterval(CDateTimeHelper::DateInterval value)
{
    KmSnapshotView::setUInt(
        c, CSnapshotDataAttributeBase::SDAK_InboxMaxFileCountInterval, quint32(value), __LINE__);
}

bool CSnapshotInboxData::isDeleted() const
{
    return KmSnapshotView::boolean(c, CSnapshotDataAttributeBase::SDAK_Deleted, __LINE__);
}

// Sets the flag without filling in the deleter or the delete time, and setting it back to false
// does not clear them.
void CSnapshotInboxData::setDeleted(bool value)
{
    KmSnapshotView::setBool(c, CSnapshotDataAttributeBase::SDAK_Deleted, value, __LINE__);
}
