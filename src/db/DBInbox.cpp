/*
 * Implements the inbox record on top of CDBObject: validity check, text form, times, link,
 * password test and finders. The values sit in a CDBInboxData behind m_Data, and copyFields() ties
 * the table's columns to it through the setters. Create, delete and expiry time are each held
 * twice, as milliseconds and as a cached date-time, so a setter that changes one form must replace
 * or clear the other. The list finders turn a filter into a string, get a query from CDBAPI and
 * leave the reading of rows to the base. getUrl() also depends on a hook that has to be installed
 * beforehand.
 */
#include "db/DBInbox.h"

#include <QDate>
#include <QDebug>

#include <openssl/crypto.h>

#include "cryptography/HashMd5.h"
#include "db/DBAPI.h"
#include "db/DBHooks.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/QDateTimeConverter.h"

bool CDBInbox::commitDB(CommitMode mode)
{
    // Detaching first gives this record its own data before the base works with the ID, so copies
    // that shared the data stay as they were.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBInbox::deleteDB()
{
    // As in commitDB(), the record stops sharing its data before the base gets the ID.
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBInbox::isValid(bool withID) const
{
    // An empty record is an ordinary "nothing found" result, so it returns false without a log
    // line.
    if (isEmptyRecord())
        return false;
    const CDBInboxData *d = m_Data.constData();
    // Both must be set or both unset. Deleter 7 with delete time 0 compares true with false and
    // fails, while 0 with 0 passes as an inbox that still exists.
    const bool deleterMatchesTime = (d->DeleterID != 0) == (d->DeleteTime != 0);
    const bool valid = d->SpaceID != 0 && !d->GlobalID.isEmpty() && d->CreatorID != 0
        && deleterMatchesTime && (!withID || d->ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBInbox::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBInbox");
    // Read through constData(), which does not detach, so printing a record leaves its sharing
    // with copies intact.
    const CDBInboxData *d = m_Data.constData();
    const QString timeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    // An out-of-range Julian day gives an invalid date, which prints as empty.
    const QString lastReset = QDate::fromJulianDay(d->LastResetDate).toString(QStringLiteral("dd.MM.yyyy"));
    // Only whether a hash is set: the hash of an unsalted password must not
    // reach log files.
    const QString hash = d->PasswordHash.isEmpty() ? QString() : QStringLiteral("set");
    // The numbers and the reset date fill %1 to %10 one by one. The free texts go in last through
    // a single arg() call with several strings, which replaces in one pass: a path that contains
    // "%17" is printed as it stands and does not swallow the global ID.
    return QStringLiteral("ID: %1 SID: %2 CID: %3 DID: %4 MFC: %5 MFCI: %6 MFS: %7 UC: %8 LRD: %9 "
                          "F: %10 CT: %11 DT: %12 ET: %13 P: %14 D: %15 PH: \"%16\" GID: \"%17\"")
        .arg(d->ID)
        .arg(d->SpaceID)
        .arg(d->CreatorID)
        .arg(d->DeleterID)
        .arg(d->MaxFileCount)
        .arg(int(d->MaxFileCountInterval))
        .arg(d->MaxFileSize)
        .arg(d->UploadCount)
        .arg(lastReset)
        .arg(int(d->Flags))
        .arg(getCreateTime().toString(timeFormat), getDeleteTime().toString(timeFormat),
            getExpiryTime().toString(timeFormat), d->Path, d->Description, hash,
            QString::fromLatin1(d->GlobalID));
}

// ---- times -----------------------------------------------------------------

QDateTime CDBInbox::getCreateTime() const
{
    return m_Data.constData()->CreateTimeCache.fill(m_Data.constData()->CreateTime, false);
}

QDateTime CDBInbox::getDeleteTime() const
{
    return m_Data.constData()->DeleteTimeCache.fill(m_Data.constData()->DeleteTime, true);
}

QDateTime CDBInbox::getExpiryTime() const
{
    return m_Data.constData()->ExpiryTimeCache.fill(m_Data.constData()->ExpiryTime, true);
}

void CDBInbox::setCreateTime(const QDateTime &time)
{
    // Date-time and number are written together so that getCreateTime() and getCreateTimeDouble()
    // tell the same moment. The two setters below follow the same rule.
    m_Data->CreateTimeCache = time;
    m_Data->CreateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBInbox::setDeleteTime(const QDateTime &time)
{
    m_Data->DeleteTimeCache = time;
    m_Data->DeleteTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBInbox::setExpiryTime(const QDateTime &time)
{
    m_Data->ExpiryTimeCache = time;
    m_Data->ExpiryTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBInbox::setCreateTimeDouble(double msecs)
{
    // Comparing through constData() means an equal value returns before anything is detached or
    // cleared. With 1000 stored, setting 1000 keeps the cached date-time, while setting 2000
    // stores the number and clears the cache, which would otherwise still show the old moment.
    if (m_Data.constData()->CreateTime == msecs)
        return;
    m_Data->CreateTime = msecs;
    m_Data->CreateTimeCache = QDateTime();
}

void CDBInbox::setDeleteTimeDouble(double msecs)
{
    // Same early return as for the create time. Setting 0, the mark for "not deleted", also clears
    // a date-time cached earlier.
    if (m_Data.constData()->DeleteTime == msecs)
        return;
    m_Data->DeleteTime = msecs;
    m_Data->DeleteTimeCache = QDateTime();
}

void CDBInbox::setExpiryTimeDouble(double msecs)
{
    // An unchanged expiry time keeps its cache here too.
    if (m_Data.constData()->ExpiryTime == msecs)
        return;
    m_Data->ExpiryTime = msecs;
    m_Data->ExpiryTimeCache = QDateTime();
}

// ---- URL -------------------------------------------------------------------

QUrl CDBInbox::getUrl() const
{
    // Starts as false so that a hook that is not installed ends in an empty URL, just like a hook
    // that reports failure. The hook has to set it to true for a link to be built.
    bool ok = false;
    const auto &spaceGlobalIDHook = CDBHooks::get().spaceGlobalID;
    const QByteArray spaceGlobalID
        = spaceGlobalIDHook ? spaceGlobalIDHook(m_Data->SpaceID, &ok) : QByteArray();
    if (!ok)
        return QUrl();
    const QString base = CKernel::sSettings()->getSettingAsString(CSetting::INBOX_URL);
    // Without a configured base the result would be a bare path, so an empty URL is returned
    // instead.
    if (base.isEmpty())
        return QUrl();
    // With base "B", Space "S" and inbox "I" this gives "B/inbox/S/I". The format supplies the
    // slash after the base, so the setting should not end in one. The three parts are filled in
    // one pass, so percent sequences in the base are not taken for placeholders.
    return QUrl(QStringLiteral("%1/inbox/%2/%3")
                    .arg(base, QString::fromLatin1(spaceGlobalID),
                        QString::fromLatin1(m_Data->GlobalID)),
        QUrl::TolerantMode);
}

// ---- setters ---------------------------------------------------------------

void CDBInbox::setID(unsigned int id) { m_Data->ID = id; }
void CDBInbox::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBInbox::setFlags(CDBInboxFlag::Flags flags) { m_Data->Flags = flags; }
void CDBInbox::setFlag(CDBInboxFlag::Flag flag, bool on) { m_Data->Flags.setFlag(flag, on); }
void CDBInbox::setCreatorID(unsigned int creatorID) { m_Data->CreatorID = creatorID; }
void CDBInbox::setDeleterID(unsigned int deleterID) { m_Data->DeleterID = deleterID; }
void CDBInbox::setMaxFileCount(unsigned int maxFileCount) { m_Data->MaxFileCount = maxFileCount; }
void CDBInbox::setMaxFileCountInterval(CDateTimeHelper::DateInterval interval)
{
    m_Data->MaxFileCountInterval = interval;
}
void CDBInbox::setUploadCount(unsigned int uploadCount) { m_Data->UploadCount = uploadCount; }
// Counts days, not milliseconds like the times: 2440588 is 1 January 1970. toString() turns it
// back into a date with the same count.
void CDBInbox::setLastResetDate(qint64 julianDay) { m_Data->LastResetDate = julianDay; }
void CDBInbox::setMaxFileSize(qint64 maxFileSize) { m_Data->MaxFileSize = maxFileSize; }
void CDBInbox::setMaxSize(qint64 maxSize) { m_Data->MaxSize = maxSize; }
void CDBInbox::setUploadSize(qint64 uploadSize) { m_Data->UploadSize = uploadSize; }
void CDBInbox::setPasswordHash(QByteArray passwordHash) { m_Data->PasswordHash = passwordHash; }
void CDBInbox::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }
void CDBInbox::setPath(QString path) { m_Data->Path = path; }
void CDBInbox::setDescription(QString description) { m_Data->Description = description; }

// Names each column together with its data member and its setter. A new stored field needs an
// entry here, and also one in CDBInboxData::operator==, which lists its fields by hand.
void CDBInbox::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBInboxData::ID, &CDBInbox::setID);
    copyField(QStringLiteral("SpaceID"), &CDBInboxData::SpaceID, &CDBInbox::setSpaceID);
    copyField(QStringLiteral("Flags"), &CDBInboxData::Flags, &CDBInbox::setFlags,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("CreatorID"), &CDBInboxData::CreatorID, &CDBInbox::setCreatorID);
    copyField(QStringLiteral("DeleterID"), &CDBInboxData::DeleterID, &CDBInbox::setDeleterID);
    copyField(QStringLiteral("MaxFileCount"), &CDBInboxData::MaxFileCount,
        &CDBInbox::setMaxFileCount);
    copyField(QStringLiteral("MaxFileCountInterval"), &CDBInboxData::MaxFileCountInterval,
        &CDBInbox::setMaxFileCountInterval, columnType<EnumAsIntPrivate>());
    copyField(QStringLiteral("UploadCount"), &CDBInboxData::UploadCount, &CDBInbox::setUploadCount);
    copyField(QStringLiteral("LastResetDate"), &CDBInboxData::LastResetDate,
        &CDBInbox::setLastResetDate);
    copyField(QStringLiteral("MaxFileSize"), &CDBInboxData::MaxFileSize, &CDBInbox::setMaxFileSize);
    copyField(QStringLiteral("MaxSize"), &CDBInboxData::MaxSize, &CDBInbox::setMaxSize);
    copyField(QStringLiteral("UploadSize"), &CDBInboxData::UploadSize, &CDBInbox::setUploadSize);
    // The three times go through the setters that take milliseconds, so a differing value from the
    // table also clears the cached date-time.
    copyField(QStringLiteral("CreateTime"), &CDBInboxData::CreateTime,
        &CDBInbox::setCreateTimeDouble);
    copyField(QStringLiteral("DeleteTime"), &CDBInboxData::DeleteTime,
        &CDBInbox::setDeleteTimeDouble);
    copyField(QStringLiteral("ExpiryTime"), &CDBInboxData::ExpiryTime,
        &CDBInbox::setExpiryTimeDouble);
    // Empty is a meaningful value for these bytes: passwordMatches() takes an empty hash as "no
    // password", whereas an empty global ID below makes isValid() fail.
    copyField(QStringLiteral("PasswordHash"), &CDBInboxData::PasswordHash,
        &CDBInbox::setPasswordHash, columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("GlobalID"), &CDBInboxData::GlobalID, &CDBInbox::setGlobalID,
        columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("Path"), &CDBInboxData::Path, &CDBInbox::setPath,
        columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("Description"), &CDBInboxData::Description, &CDBInbox::setDescription,
        columnType<EmptyStringIfNull>());
}

// ---- finders ---------------------------------------------------------------

bool CDBInbox::passwordMatches(const QString &password) const
{
    const QByteArray stored = getPasswordHash();
    // Without a stored hash whatever is presented matches, an empty string included, so callers
    // need not ask first whether the inbox has a password.
    if (stored.isEmpty())
        return true;
    const QByteArray presented = CHashMd5::hash(password.toUtf8());
    // The sizes are compared first because CRYPTO_memcmp() reads the given number of bytes from
    // both buffers. A shorter digest would otherwise be read past its end.
    return presented.size() == stored.size()
        && CRYPTO_memcmp(presented.constData(), stored.constData(), size_t(stored.size())) == 0;
}

CDBInbox CDBInbox::getEntryByGlobalID(const QByteArray &globalID, bool *ok)
{
    return getEntry(CDBAPI().getInboxByGlobalID(globalID), ok);
}

QList<CDBInbox> CDBInbox::getEntriesBySpaceID(
    unsigned int spaceID, CDBInboxFlag::Filter filter, bool *ok)
{
    // The filter becomes a string here that is handed on with the query, so the selection by flags
    // happens in the database and not on the loaded list.
    const QString flags = CDBInboxFlag().getFlagFilter(filter, true);
    // The query takes a list of Spaces; this finder passes a list of one.
    return getList(CDBAPI().getInboxBySpaceIDs({spaceID}, flags, 0, 0), ok);
}

QList<CDBInbox> CDBInbox::getEntriesByPath(
    unsigned int spaceID, const QString &path, CDBInboxFlag::Filter filter, bool *ok)
{
    const QString flags = CDBInboxFlag().getFlagFilter(filter, true);
    // The path is handed on unchanged, so the caller has to supply it in the stored form with its
    // trailing slash.
    return getList(CDBAPI().getInbox(spaceID, path, flags), ok);
}

QHash<unsigned int, unsigned int> CDBInbox::lookupInboxDirs(
    unsigned int spaceID, CDBInboxFlag::Filter filter)
{
    // Returns the map straight from CDBAPI without building inbox records, and has no ok parameter
    // through which a caller could learn of a failure.
    return CDBAPI().lookupInboxDirs(spaceID, CDBInboxFlag().getFlagFilter(filter, true));
}

QDebug operator<<(QDebug debug, const CDBInbox &inbox)
{
    // The QDebug parameter shares its stream with the caller's object, so both settings outlast
    // this call. noquote() keeps the quotation marks inside the text from being escaped.
    debug.noquote().nospace() << inbox.toString();
    return debug;
}
