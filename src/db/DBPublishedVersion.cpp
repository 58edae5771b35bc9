/*
 * Implements the record of a published file version over shared data, in which each encrypted blob
 * and each stored time has a decrypted or date-time form cached beside it. Setters write the
 * stored value and bring its cache into line, while getters derive a missing cache on demand and
 * keep it. Two local helpers do the deriving: one decrypts a blob with a user's local crypter, the
 * other converts milliseconds to a date-time. copyFields() pairs the database columns with data
 * members and with the setters that look after the caches.
 */
#include "db/DBPublishedVersion.h"

#include <QDebug>

#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

namespace {

// The plain bytes of a blob of the local crypter of the registered user `key`.
QByteArray publishedVersionFromLocalEncrypted(const QByteArray &data, const QString &key)
{
    // Both getters that call this return early when nothing is stored, so from them only an empty
    // user name is reported here.
    if (data.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!data.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray plainData;
    CLocalCrypter crypter(key);
    const bool ok = crypter.decrypt(&CApplicationState::isRunning, data, plainData);
    // A successful decryption to nothing counts as a failure too, because the callers read an
    // empty plain form as "not decrypted yet".
    if (!ok || plainData.isEmpty()) {
        kmPrintAssert("ok && !plainData.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    return plainData;
}

QDateTime publishedVersionTime(QDateTime &cache, double msecs)
{
    // A stored 0 means no time is set, so it is not converted and the null cache is returned. A
    // cache that is already filled wins over msecs, so whoever changes the stored number must also
    // reset or replace the cache.
    if (cache.isNull() && msecs != 0)
        cache = CQDateTimeConverter::convertDoubleToQDateTime(msecs, CQDateTimeConverter::ZeroIsNull);
    return cache;
}

} // namespace

bool CDBPublishedVersion::commitDB(CommitMode mode)
{
    // Detaching first means that the ID handed to the base class belongs to this record's own
    // data, no longer shared with copies.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBPublishedVersion::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBPublishedVersion::isValid(bool checkID) const
{
    if (isEmptyRecord())
        return false;
    const CDBPublishedVersionData *d = m_Data.constData();
    // With SpaceID 3, FileID 5, VersionID 7 and ID 0 the record is valid for checkID false, as
    // before it has a row, and invalid for checkID true.
    const bool valid = d->SpaceID != 0 && d->FileID != 0 && d->VersionID != 0
        && (!checkID || d->ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBPublishedVersion::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBPublishedVersion");
    const CDBPublishedVersionData *d = m_Data.constData();
    return QStringLiteral("ID: %1 SID: %2 FID: %3 VID: %4")
        .arg(d->ID)
        .arg(d->SpaceID)
        .arg(d->FileID)
        .arg(d->VersionID);
}

// ---- caches ----------------------------------------------------------------
// Filled in the shared data in place: a cache beside the stored values, not
// a change of the record.

QDateTime CDBPublishedVersion::getPublishTime() const
{
    // constData() does not detach, so the date-time is written into the data that copies share,
    // and they find it ready as well.
    CDBPublishedVersionData *d = const_cast<CDBPublishedVersionData *>(m_Data.constData());
    return publishedVersionTime(d->PublishTimeCache, d->PublishTime);
}

QDateTime CDBPublishedVersion::getExpiryTime() const
{
    CDBPublishedVersionData *d = const_cast<CDBPublishedVersionData *>(m_Data.constData());
    return publishedVersionTime(d->ExpiryTimeCache, d->ExpiryTime);
}

QDateTime CDBPublishedVersion::getDeleteTime() const
{
    CDBPublishedVersionData *d = const_cast<CDBPublishedVersionData *>(m_Data.constData());
    return publishedVersionTime(d->DeleteTimeCache, d->DeleteTime);
}

QByteArray CDBPublishedVersion::getPlainKey(const QString &userName) const
{
    CDBPublishedVersionData *d = const_cast<CDBPublishedVersionData *>(m_Data.constData());
    if (d->Key.isEmpty())
        return QByteArray();
    // The cache does not remember the user name: once it is filled, later calls return it whatever
    // name they pass.
    if (d->PlainKey.isEmpty())
        d->PlainKey = publishedVersionFromLocalEncrypted(d->Key, userName);
    return d->PlainKey;
}

QString CDBPublishedVersion::getPlainShortUrlPath(const QString &userName) const
{
    CDBPublishedVersionData *d = const_cast<CDBPublishedVersionData *>(m_Data.constData());
    if (d->ShortUrlPath.isEmpty())
        return QString();
    if (d->PlainShortUrlPath.isEmpty()) {
        const QByteArray plain = publishedVersionFromLocalEncrypted(d->ShortUrlPath, userName);
        // The text ends at the first zero byte: the plain bytes "ab" followed by two zeros give
        // end 2 and the path "ab". Without a zero byte all bytes are taken.
        const int end = plain.indexOf('\0');
        d->PlainShortUrlPath = plain.isEmpty()
            ? QString()
            : QString::fromUtf8(end < 0 ? plain : plain.left(end));
    }
    return d->PlainShortUrlPath;
}

// ---- setters ---------------------------------------------------------------

void CDBPublishedVersion::setID(unsigned int id) { m_Data->ID = id; }
void CDBPublishedVersion::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBPublishedVersion::setFileID(unsigned int fileID) { m_Data->FileID = fileID; }
void CDBPublishedVersion::setVersionID(unsigned int versionID) { m_Data->VersionID = versionID; }
void CDBPublishedVersion::setPublisherID(unsigned int publisherID) { m_Data->PublisherID = publisherID; }
void CDBPublishedVersion::setDeleterID(unsigned int deleterID) { m_Data->DeleterID = deleterID; }
void CDBPublishedVersion::setPublishFlags(CPublish::PFlags flags) { m_Data->PublishFlags = flags; }
void CDBPublishedVersion::setPublishName(QString name) { m_Data->PublishName = name; }

void CDBPublishedVersion::setKey(QByteArray encrypted)
{
    m_Data->Key = encrypted;
    // Without this reset getPlainKey() would go on returning the key decrypted from the previous
    // blob.
    m_Data->PlainKey = QByteArray();
}

void CDBPublishedVersion::setShortUrlPath(QByteArray encrypted)
{
    m_Data->ShortUrlPath = encrypted;
    m_Data->PlainShortUrlPath = QString();
}

void CDBPublishedVersion::setPublishTime(const QDateTime &time)
{
    // The getter returns this cached value as given, with its own time zone, while the number
    // beside it is what gets compared and stored. The two must be set together.
    m_Data->PublishTimeCache = time;
    m_Data->PublishTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBPublishedVersion::setExpiryTime(const QDateTime &time)
{
    m_Data->ExpiryTimeCache = time;
    m_Data->ExpiryTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBPublishedVersion::setDeleteTime(const QDateTime &time)
{
    m_Data->DeleteTimeCache = time;
    m_Data->DeleteTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBPublishedVersion::setPublishTimeDouble(double msecs)
{
    // The comparison reads through constData(), so an equal value neither detaches the data nor
    // loses a date-time set earlier.
    if (m_Data.constData()->PublishTime == msecs)
        return;
    m_Data->PublishTime = msecs;
    m_Data->PublishTimeCache = QDateTime();
}

void CDBPublishedVersion::setExpiryTimeDouble(double msecs)
{
    if (m_Data.constData()->ExpiryTime == msecs)
        return;
    m_Data->ExpiryTime = msecs;
    m_Data->ExpiryTimeCache = QDateTime();
}

void CDBPublishedVersion::setDeleteTimeDouble(double msecs)
{
    if (m_Data.constData()->DeleteTime == msecs)
        return;
    m_Data->DeleteTime = msecs;
    m_Data->DeleteTimeCache = QDateTime();
}

void CDBPublishedVersion::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    using D = CDBPublishedVersionData;
    using R = CDBPublishedVersion;
    // The time columns use the Double setters because the members hold milliseconds. The plain and
    // date-time caches have no entry here, as they are not stored. A new column needs an entry
    // here and a place in the data class's operator==.
    copyField(QStringLiteral("ID"), &D::ID, &R::setID);
    copyField(QStringLiteral("SpaceID"), &D::SpaceID, &R::setSpaceID);
    copyField(QStringLiteral("FileID"), &D::FileID, &R::setFileID);
    copyField(QStringLiteral("VersionID"), &D::VersionID, &R::setVersionID);
    copyField(QStringLiteral("PublisherID"), &D::PublisherID, &R::setPublisherID);
    copyField(QStringLiteral("PublishFlags"), &D::PublishFlags, &R::setPublishFlags,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("DeleterID"), &D::DeleterID, &R::setDeleterID);
    copyField(QStringLiteral("PublishTime"), &D::PublishTime, &R::setPublishTimeDouble);
    copyField(QStringLiteral("ExpiryTime"), &D::ExpiryTime, &R::setExpiryTimeDouble);
    copyField(QStringLiteral("DeleteTime"), &D::DeleteTime, &R::setDeleteTimeDouble);
    copyField(QStringLiteral("Key"), &D::Key, &R::setKey);
    copyField(QStringLiteral("ShortUrlPath"), &D::ShortUrlPath, &R::setShortUrlPath);
    copyField(QStringLiteral("PublishName"), &D::PublishName, &R::setPublishName);
}

CDBPublishedVersion CDBPublishedVersion::getEntryByVersionID(
    unsigned int versionID, bool onlyActive, bool *ok)
{
    return getEntry(CDBAPI().getPublishByVersionID(versionID, onlyActive), ok);
}

QDebug operator<<(QDebug debug, const CDBPublishedVersion &version)
{
    debug.noquote().nospace() << version.toString();
    return debug;
}
