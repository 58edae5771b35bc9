/*
 * Loads, checks, saves and prints the records of packages in a Space's version cache. The finders
 * have CDBAPI build a query and hand it to the inherited getEntry() or getList(), while
 * copyFields() ties each column to its data member and setter. Each time is held twice, as stored
 * milliseconds and as a date-time derived from them on first read, so the time setters must keep
 * the pair in step. Saving and deleting go to the base class, after a check on the state when a
 * row is inserted.
 */
#include "db/DBPackage.h"

#include <QDebug>

#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

bool CDBPackage::commitDB(CommitMode mode)
{
    // CommitAuto counts as an insert while the ID is still 0. A default record (ID 0, S_UNUSED) is
    // thus refused under CommitAuto, whereas one with ID 7 skips the state check.
    const bool insert = mode == CommitInsert || (mode == CommitAuto && m_Data->ID == 0);
    const CVersionCacheEnums::Status status = m_Data->Status;
    if (insert
        && !((status == CVersionCacheEnums::S_DOWNLOADED) || (status == CVersionCacheEnums::S_NEW)
            || (status == CVersionCacheEnums::S_ON_SERVER))) {
        kmPrintAssert("(m_Data->m_Status == CVersionCache::S_DOWNLOADED) || (m_Data->m_Status == "
                      "CVersionCache::S_NEW) || (m_Data->m_Status == CVersionCache::S_ON_SERVER)",
            __FILE__, __LINE__, nullptr);
        return false;
    }
    // Gives this record its own data block first, so nothing the base class changes through it
    // shows up in copies of the record.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBPackage::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBPackage::isValid(bool checkID) const
{
    if (isEmptyRecord())
        return false;
    // checkID false admits a record not yet inserted: with SpaceID 5, a resource ID and ID 0,
    // isValid(false) is true and isValid(true) is false. Only a filled but invalid record is
    // logged; an empty one fails silently above.
    const bool valid = m_Data->SpaceID != 0 && !m_Data->ResourceID.isEmpty()
        && (!checkID || m_Data->ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBPackage::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBPackage");
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    // Upper-cased as Latin-1 text first, then written as hex.
    const QByteArray rid = QString::fromLatin1(m_Data->ResourceID).toUpper().toLatin1().toHex();
    // Both states print as numbers, and the two-argument arg() fills %5 and %6 together. A
    // resource ID of "ab" appears as 4142.
    return QStringLiteral("ID: %1 SID: %2 Status: %3 Error: %4 SUT: %5 AT: %6 S: %7 RID: \"%8\"")
        .arg(m_Data->ID)
        .arg(m_Data->SpaceID)
        .arg(int(m_Data->Status))
        .arg(int(m_Data->ErrorStatus))
        .arg(getStatusUpdateTime().toString(format), getAccessTime().toString(format))
        .arg(m_Data->Size)
        .arg(QString::fromLatin1(rid));
}

// ---- times -----------------------------------------------------------------

QDateTime CDBPackage::getStatusUpdateTime() const
{
    // Derived from the stored value, so filling it in the shared data is
    // right for every holder.
    CDBPackageData *d = const_cast<CDBPackageData *>(m_Data.constData());
    // A null cache means "not derived yet". The cast to qint64 drops fractions, so 1500.7 reads as
    // 1.500 seconds after the epoch.
    if (d->StatusUpdateTimeCache.isNull())
        d->StatusUpdateTimeCache = QDateTime::fromMSecsSinceEpoch(qint64(d->StatusUpdateTime), Qt::UTC);
    return d->StatusUpdateTimeCache;
}

QDateTime CDBPackage::getAccessTime() const
{
    CDBPackageData *d = const_cast<CDBPackageData *>(m_Data.constData());
    if (d->AccessTimeCache.isNull())
        d->AccessTimeCache = QDateTime::fromMSecsSinceEpoch(qint64(d->AccessTime), Qt::UTC);
    return d->AccessTimeCache;
}

void CDBPackage::setStatusUpdateTime(const QDateTime &time)
{
    // The date-time is kept as given, time zone included, and the getter returns it unconverted. A
    // null time leaves the cache null and stores 0, so it reads back as the start of 1970.
    m_Data->StatusUpdateTimeCache = time;
    m_Data->StatusUpdateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBPackage::setAccessTime(const QDateTime &time)
{
    m_Data->AccessTimeCache = time;
    m_Data->AccessTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBPackage::setStatusUpdateTimeDouble(double msecs)
{
    // Compares through constData() so that an unchanged value causes no detach and keeps the
    // cache.
    if (m_Data.constData()->StatusUpdateTime == msecs)
        return;
    m_Data->StatusUpdateTime = msecs;
    // Clearing the cache makes the getter derive it again: after a change from 0 to 1000 it
    // returns 00:00:01.000 on 1 January 1970.
    m_Data->StatusUpdateTimeCache = QDateTime();
}

void CDBPackage::setAccessTimeDouble(double msecs)
{
    if (m_Data.constData()->AccessTime == msecs)
        return;
    m_Data->AccessTime = msecs;
    // Without this, getAccessTime() would go on returning the date-time of the previous value.
    m_Data->AccessTimeCache = QDateTime();
}

// ---- setters ---------------------------------------------------------------

void CDBPackage::setID(unsigned int id) { m_Data->ID = id; }
void CDBPackage::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
// Leaves StatusUpdateTime alone, so a caller that wants the moment of the change recorded must set
// it too.
void CDBPackage::setStatus(CVersionCacheEnums::Status status) { m_Data->Status = status; }
void CDBPackage::setErrorStatus(CVersionCacheEnums::ErrorStatus errorStatus) { m_Data->ErrorStatus = errorStatus; }
void CDBPackage::setSize(qint64 size) { m_Data->Size = size; }
void CDBPackage::setResourceID(QByteArray resourceID) { m_Data->ResourceID = resourceID; }

// The date-time caches have no entry here because they are derived; the time columns use the
// setters taking doubles, which drop a stale cache.
void CDBPackage::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBPackageData::ID, &CDBPackage::setID);
    copyField(QStringLiteral("SpaceID"), &CDBPackageData::SpaceID, &CDBPackage::setSpaceID);
    copyField(QStringLiteral("Status"), &CDBPackageData::Status, &CDBPackage::setStatus,
        columnType<EnumAsIntPrivate>());
    copyField(QStringLiteral("ErrorStatus"), &CDBPackageData::ErrorStatus,
        &CDBPackage::setErrorStatus, columnType<EnumAsIntPrivate>());
    copyField(QStringLiteral("Size"), &CDBPackageData::Size, &CDBPackage::setSize);
    copyField(QStringLiteral("StatusUpdateTime"), &CDBPackageData::StatusUpdateTime,
        &CDBPackage::setStatusUpdateTimeDouble);
    copyField(QStringLiteral("AccessTime"), &CDBPackageData::AccessTime,
        &CDBPackage::setAccessTimeDouble);
    copyField(QStringLiteral("ResourceID"), &CDBPackageData::ResourceID, &CDBPackage::setResourceID,
        columnType<EmptyByteArrayIfNull>());
}

// ---- finders ---------------------------------------------------------------

CDBPackage CDBPackage::getEntryByResourceID(const QByteArray &resourceID, bool *ok)
{
    // The temporary CDBAPI lives until the whole expression ends, so it still exists while
    // getEntry() works on its result.
    return getEntry(CDBAPI().getPackageByResourceID(resourceID), ok);
}

QList<CDBPackage> CDBPackage::getEntriesWithError(bool *ok)
{
    return getList(CDBAPI().getPackagesWithError(), ok);
}

QList<CDBPackage> CDBPackage::getPackagesForCleanupCheck(const QDateTime &statusUpdatedBefore,
    const QDateTime &accessedBefore, CDBGlobal::Limit limit, unsigned int lastID, bool *ok)
{
    return getList(
        CDBAPI().getPackagesForCleanupCheck(statusUpdatedBefore, accessedBefore, limit, lastID), ok);
}

QDebug operator<<(QDebug debug, const CDBPackage &package)
{
    // noquote() keeps the quotation marks around the RID from being escaped.
    debug.noquote().nospace() << package.toString();
    return debug;
}
