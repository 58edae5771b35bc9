/*
 * Gives typed access to the attributes of events, with each class tying its getters and setters to
 * fixed attribute keys. A getter passes its key to a KmEventView helper for the wanted type, and
 * the matching setter writes the same key. Optional values use two keys, a marker read by the has
 * method and the value itself, and their setters write both. Snapshot times, e-mail user lists and
 * metadata instead run KmEventView::check and then use c directly. The accessors do not call
 * isValid, so matching an event to the right class is up to the caller.
 */
#include "events/EventWrapper.h"

#include "events/EventWrapper_p.h"
#include "misc/MetaData.h"

// Views of publishing, inboxes, comments, read confirmations, Space settings,
// snapshots, task synchronisation and local file-system notifications.

// ---- CSetPublishDataEvent

bool CSetPublishDataEvent::isValid(CEvent *event) const
{
    // The null test must stay first, because || stops there and event->isValid() is then not
    // called through a null pointer. An event that reports itself invalid is refused before its
    // type is looked at.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Exactly one event type is accepted. The attribute keys are not inspected, so a true result
    // says nothing about which values the event carries.
    return type == CEventType::ET_SetPublishData;
}

QByteArray CSetPublishDataEvent::getVersionGlobalID() const
{
    // __LINE__ expands to the number of this very line, so the helper is told which accessor
    // called it. Moving the call into a shared function would give the same number for every
    // accessor that used it.
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

// The same key, AK_VersionGlobalID, is also used by CSetCommentDataEvent, so in both kinds of
// event the version is found under one key.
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

QDateTime CSetPublishDataEvent::getPublishTime() const
{
    // The publish time is an attribute of its own, unlike the snapshot times further down, which
    // use the time stamp of the event.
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

// Published and unpublished are two separate keys, not one value and its opposite. A false result
// here therefore does not mean that isUnPublished() returns true.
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

// Writes its own key and leaves AK_VersionPublished as it was. A caller that switches an event
// from one state to the other has to set both.
void CSetPublishDataEvent::setUnPublished(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_VersionUnPublished, value, __LINE__);
}

// Reads the marker key, not the time itself. Ask this before getPublishExpiryTime() to tell an
// event that carries no expiry from one that does.
bool CSetPublishDataEvent::hasPublishExpiryTime() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishExpiryTime, __LINE__);
}

QDateTime CSetPublishDataEvent::getPublishExpiryTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_VersionPublishExpiryTime, __LINE__);
}

void CSetPublishDataEvent::setPublishExpiryTime(const QDateTime &value)
{
    // The marker is set to true whatever the value is, so passing an invalid QDateTime still
    // records that an expiry time is present. Without this line the time would be written but
    // hasPublishExpiryTime() would not report it.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishExpiryTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_VersionPublishExpiryTime, value, __LINE__);
}

// Tells whether flags were recorded at all, which a flag value of 0 cannot show: setPublishFlags()
// with no flags set still turns this marker on.
bool CSetPublishDataEvent::hasPublishFlags() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishFlags, __LINE__);
}

CPublish::PFlags CSetPublishDataEvent::getPublishFlags() const
{
    // The number goes from unsigned to int to QFlag, the route by which QFlags accepts a raw
    // integer. Bits are taken over without a check against the known flags, so a stored 5 gives a
    // set with bits 0 and 2 on. setPublishFlags() does the reverse.
    return CPublish::PFlags(
        QFlag(int(KmEventView::uint(c, CEventAttributeBase::AK_VersionPublishFlags, __LINE__))));
}

bool CSetPublishDataEvent::hasPublishPassword() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_HasVersionPublishPassword, __LINE__);
}

// Hands back the bytes under the key with no decoding here. Whether a password was recorded is
// answered by hasPublishPassword(), not by testing this result for emptiness.
QByteArray CSetPublishDataEvent::getPublishPassword() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublishPassword, __LINE__);
}

void CSetPublishDataEvent::setPublishPassword(const QByteArray &value)
{
    // An empty array also turns the marker on, so calling this with no bytes records an empty
    // password rather than removing one.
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

// Writes the marker and the key bytes only. It does not touch the publish flags, so P_Encrypted
// has to be set separately through setPublishFlags(), which also records the required feature.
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
    // The path is handled as bytes, not as QString, so a caller that needs text has to choose the
    // decoding.
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionPublishShortUrlPath, __LINE__);
}

void CSetPublishDataEvent::setPublishShortUrlPath(const QByteArray &value)
{
    // Marker and value belong together: readers that ask hasPublishShortUrlPath() first would skip
    // a path written without its marker.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishShortUrlPath, true, __LINE__);
    KmEventView::setBytes(c, CEventAttributeBase::AK_VersionPublishShortUrlPath, value, __LINE__);
}

// ---- CSetInboxDataEvent

bool CSetInboxDataEvent::isValid(CEvent *event) const
{
    // The null pointer check comes before the method call for the same reason as in the publishing
    // class. Both failures give false, so the caller cannot tell a missing event from an invalid
    // one.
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

QString CSetInboxDataEvent::getPath() const
{
    // This path is read with the plain text helper, while the file-system events below read theirs
    // with KmEventView::path.
    return KmEventView::text(c, CEventAttributeBase::AK_InboxPath, __LINE__);
}

void CSetInboxDataEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_InboxPath, value, __LINE__);
}

// Deletion is an ordinary attribute of the same event type, so an inbox removal also passes
// isValid(). Code handling inbox events has to look at this flag as well as the type.
bool CSetInboxDataEvent::isDeleted() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxDeleted, __LINE__);
}

void CSetInboxDataEvent::setDeleted(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxDeleted, value, __LINE__);
}

bool CSetInboxDataEvent::hasFlags() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasFlags, __LINE__);
}

// Answers from the marker, so the hash itself does not have to be read to learn that a password is
// in place.
bool CSetInboxDataEvent::hasPassword() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasPassword, __LINE__);
}

QByteArray CSetInboxDataEvent::getPasswordHash() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_InboxPasswordHash, __LINE__);
}

// No hashing takes place here. The bytes are passed on as given, so the caller must supply the
// finished hash and not the password text.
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
    // Recording the marker keeps "no expiry given" apart from any particular date. The call has no
    // branch that turns the marker off again.
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasExpiryTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_InboxExpiryTime, value, __LINE__);
}

bool CSetInboxDataEvent::hasMaxFileSize() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_InboxHasMaxFileSize, __LINE__);
}

qint64 CSetInboxDataEvent::getMaxFileSize() const
{
    // The limit is a signed 64-bit number, so sizes above the 32-bit range fit. Ask
    // hasMaxFileSize() first, since the number alone does not tell an absent limit from a stored
    // one.
    return KmEventView::int64(c, CEventAttributeBase::AK_InboxMaxFileSize, __LINE__);
}

void CSetInboxDataEvent::setMaxFileSize(qint64 value)
{
    // Zero and negative values are not filtered out. setMaxFileSize(0) writes true to the marker
    // and 0 to the value, which is a recorded limit of 0 and not the same as having no limit.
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

// This limit has its own pair of keys, apart from those of setMaxFileSize(). Setting one does not
// set or adjust the other, and the two are not compared.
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

// The count is unsigned, so a negative argument would wrap to a large number: -1 becomes
// 4294967295 with a 32-bit unsigned int. Check signed input before the call.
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

// The interval is recorded independently of the count, so either can be present alone. No unit is
// applied to the number here; writer and reader have to agree on it.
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
    // An empty string still counts as a description that was given, because the marker is written
    // without looking at the text.
    KmEventView::setBool(c, CEventAttributeBase::AK_InboxHasDescription, true, __LINE__);
    KmEventView::setText(c, CEventAttributeBase::AK_InboxDescription, value, __LINE__);
}

// ---- CSetCommentDataEvent

bool CSetCommentDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    // Adding, changing or withdrawing a comment is not visible from the type. That is carried by
    // attributes such as AK_Commented and AK_UnCommented.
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

// A comment event carries two identifiers, this one for the version and AK_CommentGlobalID for the
// comment. Both are plain byte arrays, so the compiler will not notice if they are swapped.
QByteArray CSetCommentDataEvent::getVersionGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_VersionGlobalID, __LINE__);
}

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

QDateTime CSetCommentDataEvent::getCommentTime() const
{
    // Comes from an attribute, not from the time stamp of the event, so the two can differ.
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

bool CSetCommentDataEvent::isCommented() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_Commented, __LINE__);
}

// Sets one of two independent keys. AK_UnCommented keeps its value, so neither setter can be used
// to undo the other.
void CSetCommentDataEvent::setCommented(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_Commented, value, __LINE__);
}

bool CSetCommentDataEvent::isUnCommented() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_UnCommented, __LINE__);
}

void CSetCommentDataEvent::setUnCommented(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_UnCommented, value, __LINE__);
}

// ---- CSetReadConfirmationEvent

bool CSetReadConfirmationEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetReadConfirmation;
}

// The stored sense is negative: true means switched off. Code that shows an "enabled" option has
// to invert the value both when reading and when writing.
bool CSetReadConfirmationEvent::isDisabled() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationDisabled, __LINE__);
}

void CSetReadConfirmationEvent::setDisabled(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationDisabled, value, __LINE__);
}

// Age, mode and start time each have their own marker, so an event can carry one of them without
// the others. Test the marker that belongs to the value being read.
bool CSetReadConfirmationEvent::hasMaxAge() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationHasMaxAge, __LINE__);
}

qint64 CSetReadConfirmationEvent::getMaxAge() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_ReadConfirmationMaxAge, __LINE__);
}

void CSetReadConfirmationEvent::setMaxAge(qint64 value)
{
    // The marker goes on even for 0 or a negative age, since the value is not examined. The unit
    // of the number is likewise not fixed here.
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationHasMaxAge, true, __LINE__);
    KmEventView::setInt64(c, CEventAttributeBase::AK_ReadConfirmationMaxAge, value, __LINE__);
}

bool CSetReadConfirmationEvent::hasMode() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_ReadConfirmationHasMode, __LINE__);
}

unsigned int CSetReadConfirmationEvent::getMode() const
{
    // Returned as a plain number with no check against known modes, so the caller must be ready
    // for values it does not recognise.
    return KmEventView::uint(c, CEventAttributeBase::AK_ReadConfirmationMode, __LINE__);
}

void CSetReadConfirmationEvent::setMode(unsigned int value)
{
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

void CSetReadConfirmationEvent::setStartTime(const QDateTime &value)
{
    // Keeps hasStartTime() in step with the value. A start time written without this marker would
    // look absent to code that asks first.
    KmEventView::setBool(c, CEventAttributeBase::AK_ReadConfirmationHasStartTime, true, __LINE__);
    KmEventView::setDateTime(c, CEventAttributeBase::AK_ReadConfirmationStartTime, value, __LINE__);
}

// ---- CSetServerVersionCountEvent

bool CSetServerVersionCountEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetServerVersionCount;
}

unsigned int CSetServerVersionCountEvent::getServerVersionCount() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_ServerVersionCount, __LINE__);
}

// A plain count with no marker key, in contrast to the optional values above. The number replaces
// the attribute; nothing is added to an earlier count.
void CSetServerVersionCountEvent::setServerVersionCount(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_ServerVersionCount, value, __LINE__);
}

// ---- CSetSpaceMetaDataEvent

bool CSetSpaceMetaDataEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetSpaceMetaData;
}

// Created and deleted are separate flags beside the metadata entry itself, which
// getSpaceMetaData() supplies. Setting the entry does not set either flag.
bool CSetSpaceMetaDataEvent::isMetaCreated() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_MetaCreated, __LINE__);
}

void CSetSpaceMetaDataEvent::setMetaCreated(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_MetaCreated, value, __LINE__);
}

bool CSetSpaceMetaDataEvent::isMetaDeleted() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_MetaDeleted, __LINE__);
}

// Leaves the metadata entry and AK_MetaCreated untouched, so the entry can still be read to learn
// which name the deletion concerns.
void CSetSpaceMetaDataEvent::setMetaDeleted(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_MetaDeleted, value, __LINE__);
}

// ---- CSetWebAccessEvent

bool CSetWebAccessEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetWebAccess;
}

unsigned int CSetWebAccessEvent::getWebAccess() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_WebAccess, __LINE__);
}

void CSetWebAccessEvent::setWebAccess(unsigned int value)
{
    // The number is stored without a range check, so checking that it is a meaningful setting has
    // to happen before this call.
    KmEventView::setUInt(c, CEventAttributeBase::AK_WebAccess, value, __LINE__);
}

// ---- CSetDataRetentionEvent

bool CSetDataRetentionEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetDataRetention;
}

// Type and period are stored under two keys and are not checked against each other. They have to
// be read together to see the whole rule.
unsigned int CSetDataRetentionEvent::getDataRetentionType() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DataRetentionType, __LINE__);
}

void CSetDataRetentionEvent::setDataRetentionType(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DataRetentionType, value, __LINE__);
}

unsigned int CSetDataRetentionEvent::getDataRetentionPeriod() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DataRetentionPeriod, __LINE__);
}

// Has no marker key and does not touch the retention type, so a caller that changes the rule has
// to set both values itself.
void CSetDataRetentionEvent::setDataRetentionPeriod(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DataRetentionPeriod, value, __LINE__);
}

bool CSetDataRetentionEvent::isDataRetentionAutoTrashEnabled() const
{
    // A yes or no setting that is independent of the delete guard below: the two are separate keys
    // and any combination of them can be written.
    return KmEventView::boolean(c, CEventAttributeBase::AK_DataRetentionAutoTrash, __LINE__);
}

void CSetDataRetentionEvent::setDataRetentionAutoTrash(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_DataRetentionAutoTrash, value, __LINE__);
}

bool CSetDataRetentionEvent::isDataRetentionDeleteGuardEnabled() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_DataRetentionDeleteGuard, __LINE__);
}

void CSetDataRetentionEvent::setDataRetentionDeleteGuard(bool value)
{
    KmEventView::setBool(c, CEventAttributeBase::AK_DataRetentionDeleteGuard, value, __LINE__);
}

// ---- CSetAutomaticTrashCleanupEvent

bool CSetAutomaticTrashCleanupEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetAutomaticTrashCleanup;
}

unsigned int CSetAutomaticTrashCleanupEvent::getTrashExpiry() const
{
    // The value is passed through as a bare number. No unit and no special meaning for 0 is
    // applied here, so both sides must share that convention.
    return KmEventView::uint(c, CEventAttributeBase::AK_TrashExpiry, __LINE__);
}

void CSetAutomaticTrashCleanupEvent::setTrashExpiry(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_TrashExpiry, value, __LINE__);
}

// ---- CSetDefaultJoinModeEvent

bool CSetDefaultJoinModeEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_SetDefaultJoinMode;
}

unsigned int CSetDefaultJoinModeEvent::getDefaultJoinMode() const
{
    // The mode is a raw unsigned number, with no conversion to an enum, so an unknown value
    // reaches the caller unchanged.
    return KmEventView::uint(c, CEventAttributeBase::AK_DefaultJoinMode, __LINE__);
}

void CSetDefaultJoinModeEvent::setDefaultJoinMode(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DefaultJoinMode, value, __LINE__);
}

// ---- CCreateSnapshotEvent

bool CCreateSnapshotEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_CreateSnapshot;
}

QDateTime CCreateSnapshotEvent::getCreateTime() const
{
    // The creation time is the time stamp of the event, not an attribute. check() has to succeed
    // before c is used; otherwise the result is a default QDateTime, for which isValid() is false.
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CCreateSnapshotEvent::setCreateTime(const QDateTime &value)
{
    // Changes the time stamp of the event itself, so other code that reads the time stamp sees the
    // new value too. If the check fails, the call does nothing and reports nothing to the caller.
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

QByteArray CCreateSnapshotEvent::getSnapshotGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotGlobalID, __LINE__);
}

void CCreateSnapshotEvent::setSnapshotGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotGlobalID, value, __LINE__);
}

// Names the resource, while AK_SnapshotGlobalID names the snapshot itself. Both are byte arrays,
// so mixing them up would still compile.
QByteArray CCreateSnapshotEvent::getResourceGlobalID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_ResourceGlobalID, __LINE__);
}

void CCreateSnapshotEvent::setResourceGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_ResourceGlobalID, value, __LINE__);
}

QByteArray CCreateSnapshotEvent::getCreatorID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotCreatorID, __LINE__);
}

void CCreateSnapshotEvent::setCreatorID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotCreatorID, value, __LINE__);
}

// The position is handled as opaque bytes. It is not converted to a number here, so do not assume
// that two positions can be ordered by comparing them.
QByteArray CCreateSnapshotEvent::getSpaceLogPosition() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SpaceLogPosition, __LINE__);
}

void CCreateSnapshotEvent::setSpaceLogPosition(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SpaceLogPosition, value, __LINE__);
}

QString CCreateSnapshotEvent::getKernelVersion() const
{
    return KmEventView::text(c, CEventAttributeBase::AK_KernelVersion, __LINE__);
}

void CCreateSnapshotEvent::setKernelVersion(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_KernelVersion, value, __LINE__);
}

// The database version is a number, whereas the kernel version is text. Only this one can be
// compared with < and > as it stands; "10" sorts before "9" as text.
unsigned int CCreateSnapshotEvent::getDatabaseVersion() const
{
    return KmEventView::uint(c, CEventAttributeBase::AK_DatabaseVersion, __LINE__);
}

void CCreateSnapshotEvent::setDatabaseVersion(unsigned int value)
{
    KmEventView::setUInt(c, CEventAttributeBase::AK_DatabaseVersion, value, __LINE__);
}

qint64 CCreateSnapshotEvent::getSize() const
{
    // Uses the general key AK_FileSize. The file-system events below use AK_FS_FileSize, so a size
    // written by one group is not found by the other.
    return KmEventView::int64(c, CEventAttributeBase::AK_FileSize, __LINE__);
}

void CCreateSnapshotEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FileSize, value, __LINE__);
}

QByteArray CCreateSnapshotEvent::getFingerPrint() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_FileFingerPrint, __LINE__);
}

void CCreateSnapshotEvent::setFingerPrint(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_FileFingerPrint, value, __LINE__);
}

// ---- CDeleteSnapshotEvent

bool CDeleteSnapshotEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_DeleteSnapshot;
}

QDateTime CDeleteSnapshotEvent::getDeleteTime() const
{
    // Reads the same event time stamp as getCreateTime() does for a creation event. The event type
    // decides whether that moment means creation or deletion, so check isValid() first.
    return KmEventView::check(c, __LINE__) ? c->getEventTimeStamp() : QDateTime();
}

void CDeleteSnapshotEvent::setDeleteTime(const QDateTime &value)
{
    if (KmEventView::check(c, __LINE__))
        c->setEventTimeStamp(value);
}

QByteArray CDeleteSnapshotEvent::getSnapshotGlobalID() const
{
    // The same key as in CCreateSnapshotEvent, so a deletion can be matched to its creation by
    // comparing the two identifiers.
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotGlobalID, __LINE__);
}

void CDeleteSnapshotEvent::setSnapshotGlobalID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotGlobalID, value, __LINE__);
}

QByteArray CDeleteSnapshotEvent::getDeleterID() const
{
    return KmEventView::bytes(c, CEventAttributeBase::AK_SnapshotDeleterID, __LINE__);
}

// Deleter and creator have different keys. AK_SnapshotCreatorID is not written here, so the
// identity of the creator is not filled in by this call.
void CDeleteSnapshotEvent::setDeleterID(const QByteArray &value)
{
    KmEventView::setBytes(c, CEventAttributeBase::AK_SnapshotDeleterID, value, __LINE__);
}

// ---- CTaskSynchronizationEvent

bool CTaskSynchronizationEvent::isValid(CEvent *event) const
{
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_TaskSynchronization;
}

QString CTaskSynchronizationEvent::getTaskLockID() const
{
    // The lock has a text identifier here and a separate signed 64-bit remote identifier under
    // AK_TaskLockRemoteID. Neither is derived from the other.
    return KmEventView::text(c, CEventAttributeBase::AK_TaskLockID, __LINE__);
}

void CTaskSynchronizationEvent::setTaskLockID(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_TaskLockID, value, __LINE__);
}

qint64 CTaskSynchronizationEvent::getTaskLockRemoteID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_TaskLockRemoteID, __LINE__);
}

void CTaskSynchronizationEvent::setTaskLockRemoteID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_TaskLockRemoteID, value, __LINE__);
}

// ---- CFSFileCreatedEvent

bool CFSFileCreatedEvent::isValid(CEvent *event) const
{
    // The file-system classes repeat this same test and differ in the type they accept. They share
    // most attribute keys, so the type is what separates a creation from a change, a move or a
    // deletion.
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_FS_FileCreated;
}

QString CFSFileCreatedEvent::getPath() const
{
    // Reading goes through KmEventView::path, while setPath() stores plain text with setText().
    // Keep this helper when editing, and do not count on the string coming back character for
    // character as it was set.
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FilePath, __LINE__);
}

void CFSFileCreatedEvent::setPath(const QString &value)
{
    KmEventView::setText(c, CEventAttributeBase::AK_FS_FilePath, value, __LINE__);
}

QString CFSFileCreatedEvent::getName() const
{
    // The name is a separate attribute and is not cut out of the path. A writer has to set both,
    // and nothing here checks that they agree.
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
    KmEventView::setBool(c, CEventAttributeBase::AK_FS_IsDirectory, value, __LINE__);
}

bool CFSFileCreatedEvent::isForced() const
{
    return KmEventView::boolean(c, CEventAttributeBase::AK_FS_Force, __LINE__);
}

// Writes the key that isForced() reads, although the two names differ in form. The flag is
// recorded and has no further effect in this call.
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

// No marker tells whether a size was recorded, and the value is not tied to isDirectory(), so test
// that flag before treating the number as a file length.
qint64 CFSFileCreatedEvent::getSize() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FileSize, __LINE__);
}

void CFSFileCreatedEvent::setSize(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FileSize, value, __LINE__);
}

QDateTime CFSFileCreatedEvent::getCreatedTime() const
{
    return KmEventView::dateTime(c, CEventAttributeBase::AK_FS_FileCreateTime, __LINE__);
}

void CFSFileCreatedEvent::setCreatedTime(const QDateTime &value)
{
    // Stored under its own key, apart from the modification time. The order of the two times is
    // not checked.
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
    if (!event || !event->isValid())
        return false;
    const CEventType::EventType type = event->getEventType();
    return type == CEventType::ET_FS_FileModified;
}

QString CFSFileModifiedEvent::getPath() const
{
    // Uses the same key and the same path helper as the creation event, so code that treats paths
    // alike for both kinds gets them by the same route.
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

// A change can carry a second identifier next to AK_FS_FSID. Setting the new one leaves the old
// one in place, so a reader can look up the known entry and then take over the new number.
qint64 CFSFileModifiedEvent::getNewFSID() const
{
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_NewFSID, __LINE__);
}

void CFSFileModifiedEvent::setNewFSID(qint64 value)
{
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
    // This is the time recorded for the file, not the time stamp of the event, which the
    // file-system accessors do not read.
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

// Old and new location are held side by side under different keys. The new one also needs the path
// helper, so that both ends of the move are read in the same way.
QString CFSFileMovedEvent::getNewPath() const
{
    return KmEventView::path(c, CEventAttributeBase::AK_FS_FileNewPath, __LINE__);
}

void CFSFileMovedEvent::setNewPath(const QString &value)
{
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
    return KmEventView::text(c, CEventAttributeBase::AK_FS_FileNewName, __LINE__);
}

// The new name is not derived from the new path, nor the path from the name. A writer that
// describes a rename has to fill in both attributes.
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
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_NewFSID, __LINE__);
}

void CFSFileMovedEvent::setNewFSID(qint64 value)
{
    // Old and new identifiers are both kept. The two are not compared, so equal values are
    // accepted and it is for the reader to test whether the number changed.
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
    return type == CEventType::ET_FS_FileDeleted;
}

// The path, name, directory flag and identifier describe the entry as recorded in the event. They
// come from its attributes and not from the disk, so reading them does not need the entry to
// exist.
QString CFSFileDeletedEvent::getPath() const
{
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
    // The same key as in the other file-system events, which lets a deletion be matched to an
    // entry by number when its path alone is not enough.
    return KmEventView::int64(c, CEventAttributeBase::AK_FS_FSID, __LINE__);
}

void CFSFileDeletedEvent::setFSID(qint64 value)
{
    KmEventView::setInt64(c, CEventAttributeBase::AK_FS_FSID, value, __LINE__);
}

// ---- accessors that write more than one key or carry lists and entries

namespace {
// Readers before feature 2 cannot open encrypted publications.
constexpr quint32 kEventViewEncryptedPublishFeature = 2;
} // namespace

void CSetPublishDataEvent::setPublishFlags(CPublish::PFlags flags)
{
    // Set even when flags is empty, so that a deliberate "no flags" can be told apart from an
    // event in which flags were not mentioned.
    KmEventView::setBool(c, CEventAttributeBase::AK_HasVersionPublishFlags, true, __LINE__);
    // The double cast turns the flag set into its int value and then into the unsigned type that
    // the helper takes. The bit pattern is kept, so bits 0 and 2 are stored as 5 and
    // getPublishFlags() rebuilds the same set.
    KmEventView::setUInt(
        c, CEventAttributeBase::AK_VersionPublishFlags, unsigned(int(flags)), __LINE__);
    // An encrypted publication also gets the required feature number 2, for readers that cannot
    // open it. Dropping this step would leave such an event without that notice. Without
    // P_Encrypted the call does not touch AK_RequiredFeatureID, so any number already there stays.
    if (flags.testFlag(CPublish::P_Encrypted))
        KmEventView::setUInt(c, CEventAttributeBase::AK_RequiredFeatureID,
            kEventViewEncryptedPublishFeature, __LINE__);
}

QStringList CSetCommentDataEvent::getEmailUsers() const
{
    // c is used directly below, so the check has to come first. On failure the caller gets an
    // empty list, the same result as for an event with no users.
    if (!KmEventView::check(c, __LINE__))
        return {};
    const QVariant value = c->get(CEventAttributeBase::AK_EmailUsers);
    // The usual case: the value already is a string list and is returned without asking about
    // conversions.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList();
    // Covers values held in another form. A single QString, for example, can be converted and
    // yields a list with one entry. A missing value arrives as an invalid QVariant, cannot be
    // converted and gives an empty list.
    if (!value.canConvert<QStringList>())
        return {};
    return value.toStringList();
}

void CSetCommentDataEvent::setEmailUsers(const QStringList &users)
{
    // The new list takes the place of the old one; names are not merged, sorted or checked for
    // duplicates. When the check fails, the list is dropped without a sign to the caller.
    if (KmEventView::check(c, __LINE__))
        c->setValue(CEventAttributeBase::AK_EmailUsers, users);
}

CMetaData CSetSpaceMetaDataEvent::getSpaceMetaData() const
{
    // A failed check gives a default CMetaData, which looks the same to the caller as an event
    // that carries no entry.
    if (!KmEventView::check(c, __LINE__))
        return CMetaData();
    const QVariant value = c->get(CEventAttributeBase::AK_SpaceMetaData);
    // Compares with the type number that Qt assigns to CMetaData. This needs the type to be
    // declared to the meta-type system, or the line does not compile.
    if (value.userType() == qMetaTypeId<CMetaData>())
        return value.value<CMetaData>();
    // Second chance for a value of another type that Qt knows how to turn into CMetaData. If the
    // conversion is possible in principle but fails for this value, value<CMetaData>() returns a
    // default object.
    if (value.isValid() && value.canConvert<CMetaData>())
        return value.value<CMetaData>();
    return CMetaData();
}

// Reads and unpacks the whole entry on each call, as getMetaValue() does. Code that needs both
// name and value can call getSpaceMetaData() once and use the result.
QString CSetSpaceMetaDataEvent::getMetaName() const
{
    return getSpaceMetaData().name();
}

QString CSetSpaceMetaDataEvent::getMetaValue() const
{
    // The entry holds its value as a QVariant, and this gives its text form. A number 7 comes back
    // as "7", while a type that QVariant cannot turn into text gives an empty string. Use
    // getSpaceMetaData() where the original type matters.
    return getSpaceMetaData().value().toString();
}

void CSetSpaceMetaDataEvent::setSpaceMetaData(const CMetaData &meta)
{
    // Name and value are handed over as one object under one key, so they cannot get out of step.
    // The created and deleted flags are separate and must be set by the caller.
    if (KmEventView::check(c, __LINE__))
        c->setValue(CEventAttributeBase::AK_SpaceMetaData, meta);
}

void CSetSpaceMetaDataEvent::setSpaceMetaData(const QString &name, const QString &value)
{
    // Wraps the text in a QVariant and passes on to the overload that takes a CMetaData, so the
    // check and the write stay in one place. Values set this way are text, and getMetaValue() can
    // return them without a change of type.
    setSpaceMetaData(CMetaData(name, QVariant(value)));
}
