/*
 * Gives typed access to events for publishing, inboxes, comments and read confirmations. Plain
 * values map to one attribute key, while optional settings use two: a flag that says the setting
 * is present and the value itself. Setters of optional settings raise the flag and then write the
 * value; getters return the value without consulting the flag, so readers should ask the matching
 * has method first. Two cases go further: setPublishFlags may also record a required feature, and
 * the list of e-mail users is converted from and to QVariant directly.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"

// Views of publishing, inboxes, comments and read confirmations.

// ---- CSetPublishDataEvent

bool CSetPublishDataEvent::isValid(CEvent *event) const
{
    // Stops at a null pointer before calling a member, then refuses events that report themselves
    // invalid.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetPublishData;
}

// AK_VersionGlobalID is also used by CSetCommentDataEvent, so both kinds of event name the version
// they concern in the same way.
QByteArray CSetPublishDataEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

void CSetPublishDataEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

QString CSetPublishDataEvent::getPublishName() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_VersionPublishName, __LINE__);
}

void CSetPublishDataEvent::setPublishName(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_VersionPublishName, value, __LINE__);
}

// An attribute of its own, not the event time stamp, so it has to be set explicitly when an event
// is built.
QDateTime CSetPublishDataEvent::getPublishTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_VersionPublishTime, __LINE__);
}

void CSetPublishDataEvent::setPublishTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_VersionPublishTime, value, __LINE__);
}

QByteArray CSetPublishDataEvent::getPublisherID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublisherID, __LINE__);
}

void CSetPublishDataEvent::setPublisherID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionPublisherID, value, __LINE__);
}

// Published and unpublished are separate flags. An event may change other publish data with
// neither set, so false here must not be read as unpublished.
bool CSetPublishDataEvent::isPublished() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_VersionPublished, __LINE__);
}

void CSetPublishDataEvent::setPublished(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_VersionPublished, value, __LINE__);
}

bool CSetPublishDataEvent::isUnPublished() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_VersionUnPublished, __LINE__);
}

// Leaves AK_VersionPublished as it is; nothing here stops both flags from being true, so the
// caller has to keep them consistent.
void CSetPublishDataEvent::setUnPublished(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_VersionUnPublished, value, __LINE__);
}

bool CSetPublishDataEvent::hasPublishExpiryTime() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishExpiryTime, __LINE__);
}

// Does not look at the presence flag. Call hasPublishExpiryTime first to tell an expiry that was
// set from a value that merely came back.
QDateTime CSetPublishDataEvent::getPublishExpiryTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_VersionPublishExpiryTime, __LINE__);
}

void CSetPublishDataEvent::setPublishExpiryTime(const QDateTime &value)
{
    // The flag is raised whatever the value is. Passing a null QDateTime therefore still marks the
    // expiry as present, which differs from not calling the setter at all.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishExpiryTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_VersionPublishExpiryTime, value, __LINE__);
}

bool CSetPublishDataEvent::hasPublishFlags() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishFlags, __LINE__);
}

CPublish::PFlags CSetPublishDataEvent::getPublishFlags() const
{
    // Turns the stored number back into a flag set by way of QFlag, the counterpart of the cast in
    // setPublishFlags.
    return CPublish::PFlags(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_VersionPublishFlags, __LINE__))));
}

bool CSetPublishDataEvent::hasPublishPassword() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishPassword, __LINE__);
}

QByteArray CSetPublishDataEvent::getPublishPassword() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublishPassword, __LINE__);
}

void CSetPublishDataEvent::setPublishPassword(const QByteArray &value)
{
    // An empty password also counts as present, so skip the call when the password is not meant to
    // be part of the change.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishPassword, true, __LINE__);
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionPublishPassword, value, __LINE__);
}

bool CSetPublishDataEvent::hasPublishEncryptionKey() const
{
    return KmEventView::boolean(
        c, CEventAttributeBase::AK_HasVersionPublishEncryptionKey, __LINE__);
}

QByteArray CSetPublishDataEvent::getPublishEncryptionKey() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublishEncryptionKey, __LINE__);
}

// Independent of the P_Encrypted publish flag: setting a key neither raises that flag nor records
// the required feature, both of which are the work of setPublishFlags.
void CSetPublishDataEvent::setPublishEncryptionKey(const QByteArray &value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishEncryptionKey, true, __LINE__);
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionPublishEncryptionKey, value, __LINE__);
}

bool CSetPublishDataEvent::hasPublishShortUrlPath() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishShortUrlPath, __LINE__);
}

QByteArray CSetPublishDataEvent::getPublishShortUrlPath() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublishShortUrlPath, __LINE__);
}

void CSetPublishDataEvent::setPublishShortUrlPath(const QByteArray &value)
{
    // Flag and value are two separate writes. Dropping the first would leave a path that readers
    // relying on hasPublishShortUrlPath pass over.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishShortUrlPath, true, __LINE__);
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionPublishShortUrlPath, value, __LINE__);
}

// ---- CSetInboxDataEvent

bool CSetInboxDataEvent::isValid(CEvent *event) const
{
    // The type is only asked of an event that exists and calls itself valid.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetInboxData;
}

QByteArray CSetInboxDataEvent::getGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_InboxGlobalID, __LINE__);
}

void CSetInboxDataEvent::setGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_InboxGlobalID, value, __LINE__);
}

// Read with the text helper, not with the path helper that the move and folder views use for
// AK_FilePath.
QString CSetInboxDataEvent::getPath() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_InboxPath, __LINE__);
}

void CSetInboxDataEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_InboxPath, value, __LINE__);
}

bool CSetInboxDataEvent::isDeleted() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxDeleted, __LINE__);
}

// Sets the deleted flag only; the limits, the password hash and the description already in the
// event stay there.
void CSetInboxDataEvent::setDeleted(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxDeleted, value, __LINE__);
}

bool CSetInboxDataEvent::hasFlags() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasFlags, __LINE__);
}

bool CSetInboxDataEvent::hasPassword() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasPassword, __LINE__);
}

QByteArray CSetInboxDataEvent::getPasswordHash() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_InboxPasswordHash, __LINE__);
}

// Expects the finished hash. No hashing takes place here, so a plain password has to be hashed by
// the caller beforehand.
void CSetInboxDataEvent::setPasswordHash(const QByteArray &value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasPassword, true, __LINE__);
    KmEventView::setBytes(c, CEventAttributeBase::AK_InboxPasswordHash, value, __LINE__);
}

bool CSetInboxDataEvent::hasExpiryTime() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasExpiryTime, __LINE__);
}

QDateTime CSetInboxDataEvent::getExpiryTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_InboxExpiryTime, __LINE__);
}

void CSetInboxDataEvent::setExpiryTime(const QDateTime &value)
{
    // Marks the expiry as present even if the time passed is null.
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasExpiryTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_InboxExpiryTime, value, __LINE__);
}

bool CSetInboxDataEvent::hasMaxFileSize() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasMaxFileSize, __LINE__);
}

// Limits one quantity under its own key; getMaxSize has a different key and flag, so the two
// limits can be present separately.
qint64 CSetInboxDataEvent::getMaxFileSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_InboxMaxFileSize, __LINE__);
}

void CSetInboxDataEvent::setMaxFileSize(qint64 value)
{
    // With a value of 0 the flag is still true and the limit is 0. That keeps a limit of zero
    // distinct from a limit that this event does not mention.
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasMaxFileSize, true, __LINE__);
    KmEventView::setInt64(c, CEventAttributeBase::AK_InboxMaxFileSize, value, __LINE__);
}

bool CSetInboxDataEvent::hasMaxSize() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasMaxSize, __LINE__);
}

qint64 CSetInboxDataEvent::getMaxSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_InboxMaxSize, __LINE__);
}

// Not compared with the maximum file size, so a caller may store a total smaller than the limit
// for a single file.
void CSetInboxDataEvent::setMaxSize(qint64 value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasMaxSize, true, __LINE__);
    KmEventView::setInt64(c, CEventAttributeBase::AK_InboxMaxSize, value, __LINE__);
}

bool CSetInboxDataEvent::hasMaxFileCount() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasMaxFileCount, __LINE__);
}

unsigned int CSetInboxDataEvent::getMaxFileCount() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_InboxMaxFileCount, __LINE__);
}

// Raises only the flag of the count. The interval has its own flag and must be set separately if
// the count is to go with one.
void CSetInboxDataEvent::setMaxFileCount(unsigned int value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasMaxFileCount, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_InboxMaxFileCount, value, __LINE__);
}

bool CSetInboxDataEvent::hasMaxFileCountInterval() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasMaxFileCountInterval, __LINE__);
}

unsigned int CSetInboxDataEvent::getMaxFileCountInterval() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_InboxMaxFileCountInterval, __LINE__);
}

// Given without a unit here, and on its own it does not make hasMaxFileCount true.
void CSetInboxDataEvent::setMaxFileCountInterval(unsigned int value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasMaxFileCountInterval, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_InboxMaxFileCountInterval, value, __LINE__);
}

bool CSetInboxDataEvent::hasDescription() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasDescription, __LINE__);
}

QString CSetInboxDataEvent::getDescription() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_InboxDescription, __LINE__);
}

void CSetInboxDataEvent::setDesciption(const QString &value)
{
    // An empty text is still marked as present, which lets an event carry an empty description on
    // purpose.
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasDescription, true, __LINE__);
    KmEventView::setText(c, CEventAttributeBase::AK_InboxDescription, value, __LINE__);
}

// ---- CSetCommentDataEvent

bool CSetCommentDataEvent::isValid(CEvent *event) const
{
    // Same guard as in the other views, needed because the next step calls a member of the event.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetCommentData;
}

QByteArray CSetCommentDataEvent::getCommentGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_CommentGlobalID, __LINE__);
}

void CSetCommentDataEvent::setCommentGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_CommentGlobalID, value, __LINE__);
}

QByteArray CSetCommentDataEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

// Names the version commented on, while setCommentGlobalID names the comment; the two IDs have
// separate keys and are not interchangeable.
void CSetCommentDataEvent::setVersionGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionGlobalID, value, __LINE__);
}

QString CSetCommentDataEvent::getComment() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_Comment, __LINE__);
}

void CSetCommentDataEvent::setComment(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_Comment, value, __LINE__);
}

// Kept under AK_CommentTime and so independent of the event time stamp.
QDateTime CSetCommentDataEvent::getCommentTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_CommentTime, __LINE__);
}

void CSetCommentDataEvent::setCommentTime(const QDateTime &value)
{
    KmEventView::setDateTime(c, CEventAttributeBase::AK_CommentTime, value, __LINE__);
}

QByteArray CSetCommentDataEvent::getCommenterID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_CommenterID, __LINE__);
}

void CSetCommentDataEvent::setCommenterID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_CommenterID, value, __LINE__);
}

// Works like the publish pair: commented and uncommented are two flags, and neither is the
// negation of the other.
bool CSetCommentDataEvent::isCommented() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_Commented, __LINE__);
}

void CSetCommentDataEvent::setCommented(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_Commented, value, __LINE__);
}

bool CSetCommentDataEvent::isUnCommented() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_UnCommented, __LINE__);
}

// Does not remove the comment text or lower the commented flag.
void CSetCommentDataEvent::setUnCommented(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_UnCommented, value, __LINE__);
}

// ---- CSetReadConfirmationEvent

bool CSetReadConfirmationEvent::isValid(CEvent *event) const
{
    // Null and invalid events are turned away before the type comparison.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetReadConfirmation;
}

bool CSetReadConfirmationEvent::isDisabled() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationDisabled, __LINE__);
}

// Disabling leaves the maximum age, mode and start time in place, so a reader has to test
// isDisabled separately from those settings.
void CSetReadConfirmationEvent::setDisabled(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationDisabled, value, __LINE__);
}

bool CSetReadConfirmationEvent::hasMaxAge() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationHasMaxAge, __LINE__);
}

qint64 CSetReadConfirmationEvent::getMaxAge() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_ReadConfirmationMaxAge, __LINE__);
}

// Signed and without a unit; negative values are not rejected at this point.
void CSetReadConfirmationEvent::setMaxAge(qint64 value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationHasMaxAge, true, __LINE__);
    KmEventView::setInt64(c, CEventAttributeBase::AK_ReadConfirmationMaxAge, value, __LINE__);
}

bool CSetReadConfirmationEvent::hasMode() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationHasMode, __LINE__);
}

unsigned int CSetReadConfirmationEvent::getMode() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_ReadConfirmationMode, __LINE__);
}

void CSetReadConfirmationEvent::setMode(unsigned int value)
{
    // Mode 0 still counts as present, so hasMode tells a mode that was set to 0 from one that was
    // left out.
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationHasMode, true, __LINE__);
    KmEventView::setUInt(c, CEventAttributeBase::AK_ReadConfirmationMode, value, __LINE__);
}

bool CSetReadConfirmationEvent::hasStartTime() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationHasStartTime, __LINE__);
}

QDateTime CSetReadConfirmationEvent::getStartTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_ReadConfirmationStartTime, __LINE__);
}

// A null time raises the presence flag too, so check that the time is valid after hasStartTime has
// returned true.
void CSetReadConfirmationEvent::setStartTime(const QDateTime &value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationHasStartTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_ReadConfirmationStartTime, value, __LINE__);
}

// ---- accessors that write more than one key or carry lists and entries

namespace {
// Readers before feature 2 cannot open encrypted publications.
constexpr quint32 kEventViewEncryptedPublishFeature = 2;
} // namespace

// Keeps three keys in line: the presence flag, the flag bits and, for encrypted publications, the
// feature a reader must support.
void CSetPublishDataEvent::setPublishFlags(CPublish::PFlags flags)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishFlags, true, __LINE__);
    // The complete set is stored as one number, replacing the earlier bits rather than adding to
    // them.
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_VersionPublishFlags, unsigned(int(flags)), __LINE__);
    // With P_Encrypted in the set, AK_RequiredFeatureID becomes 2. Without it the key is not
    // written, so the event keeps whatever requirement it already had.
    if (flags.testFlag(CPublish::P_Encrypted))
        KmEventView::setUInt(c, CEventAttributeBase::AK_RequiredFeatureID,
            kEventViewEncryptedPublishFeature, __LINE__);
}

QStringList CSetCommentDataEvent::getEmailUsers() const
{
    // The list is fetched from c directly, so the check has to come first; on failure the caller
    // gets an empty list.
    if (!KmEventView::check(c, __LINE__))
        return {};
    const QVariant value = c->get(CEventAttributeBase::AK_EmailUsers);
    // A variant that already holds a QStringList is returned without asking about conversions.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList();
    // Other types pass only if Qt can convert them. A single QString such as "anna" becomes a list
    // with that one entry, while an invalid variant gives an empty list, the same result as for no
    // users.
    if (!value.canConvert<QStringList>())
        return {};
    return value.toStringList();
}

void CSetCommentDataEvent::setEmailUsers(const QStringList &users)
{
    // Replaces the stored list as a whole; to add one user, read the list, append to it and write
    // it back. An empty list is written as well, and duplicates are not removed.
    if (KmEventView::check(c, __LINE__))
        c->setValue(CEventAttributeBase::AK_EmailUsers, users);
}
