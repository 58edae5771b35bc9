/*
 * Reads, writes and prints a snapshot record whose values sit in shared data. The finders run a
 * CDBAPI query and pass its result to getEntry() or getList(), while copyFields() ties columns to
 * data members and setters. Times are held twice, as milliseconds for the row and as a QDateTime
 * cache built on demand, and the time setters keep the two in step. isValid() logs a rejected
 * record through toString(), which may itself fill those caches.
 */
#include "db/DBSnapshot.h"

#include <QDebug>

#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Cuts at the first zero byte, or keeps the whole array when it holds none: the bytes 'a', 'b', 0,
// 0 become "ab". The size bounds the search, so no terminator is needed.
QByteArray dbSnapshotBytesToZero(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

// Resource IDs and fingerprints: upper-cased, then hexadecimal.
QString dbSnapshotHexText(const QByteArray &bytes)
{
    // A binary value prints only up to its first zero byte. The bytes "a1" become "A1" and then
    // "4131".
    return QString::fromLatin1(dbSnapshotBytesToZero(bytes).toUpper().toHex());
}

QString dbSnapshotLatin1Text(const QByteArray &bytes)
{
    return QString::fromLatin1(dbSnapshotBytesToZero(bytes));
}

} // namespace

bool CDBSnapshot::commitDB(CommitMode mode)
{
    // Detach before the ID is handed over, so that what the commit changes in this record's data
    // stays out of copies that shared it.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBSnapshot::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBSnapshot::isValid(bool withID) const
{
    if (isEmptyRecord())
        return false;
    // Deleter and delete time must be both set or both unset: an empty deleter with a delete time
    // of 5 compares true with false and fails.
    const CDBSnapshotData &d = *m_Data;
    // A NaN create time counts as set: "!= 0" holds for it.
    const bool valid = d.SpaceID != 0 && !d.GlobalID.isEmpty() && !d.CreatorGlobalID.isEmpty()
        && d.CreateTime != 0 && (d.DeleterGlobalID.isEmpty() == (d.DeleteTime == 0))
        && (!withID || d.ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBSnapshot::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBSnapshot");
    const CDBSnapshotData &d = *m_Data;
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    // %1 to %3 and %6 are filled one at a time. %4 with %5, and %7 to %14, are each filled by a
    // single call, which does not search the texts it inserts for further markers.
    return QStringLiteral("ID: %1 SID: %2 DBV: %3 KV: %4 SLogPos: \"%5\" S: %6 P: %7 CT: %8 DT: %9 "
                          "CGID: \"%10\" DGID: \"%11\" RID: \"%12\" GID: \"%13\" FP: \"%14\"")
        .arg(d.ID)
        .arg(d.SpaceID)
        .arg(d.DatabaseVersion)
        .arg(d.KernelVersion, d.SpaceLogPosition)
        .arg(d.Size)
        .arg(enumToString<CSnapshotEnums>(d.Phase, "Phase", false, true),
            getCreateTime().toString(format), getDeleteTime().toString(format),
            dbSnapshotLatin1Text(d.CreatorGlobalID), dbSnapshotLatin1Text(d.DeleterGlobalID),
            dbSnapshotHexText(d.ResourceID), dbSnapshotLatin1Text(d.GlobalID),
            dbSnapshotHexText(d.Fingerprint));
}

// ---- times -----------------------------------------------------------------

QDateTime CDBSnapshot::getCreateTime() const
{
    // The cache lives in the shared data: it is derived from the stored value.
    CDBSnapshotData *d = const_cast<CDBSnapshotData *>(m_Data.constData());
    // Filled without detaching, so copies sharing this data get the cache too. A stored 1500 gives
    // 00:00:01.500 UTC on 1 January 1970; the cast drops fractions of a millisecond.
    if (d->CreateTimeCache.isNull())
        d->CreateTimeCache = QDateTime::fromMSecsSinceEpoch(qint64(d->CreateTime), Qt::UTC);
    return d->CreateTimeCache;
}

QDateTime CDBSnapshot::getDeleteTime() const
{
    CDBSnapshotData *d = const_cast<CDBSnapshotData *>(m_Data.constData());
    // The zero test keeps an undeleted record's cache null; without it 0 would read as the start
    // of 1970.
    if (d->DeleteTimeCache.isNull() && d->DeleteTime != 0)
        d->DeleteTimeCache = QDateTime::fromMSecsSinceEpoch(qint64(d->DeleteTime), Qt::UTC);
    return d->DeleteTimeCache;
}

void CDBSnapshot::setCreateTime(const QDateTime &time)
{
    // Until a different number is stored, the getter returns a non-null time exactly as given,
    // with its own time zone, not a UTC one rebuilt from the milliseconds.
    m_Data->CreateTimeCache = time;
    m_Data->CreateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBSnapshot::setDeleteTime(const QDateTime &time)
{
    m_Data->DeleteTimeCache = time;
    m_Data->DeleteTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBSnapshot::setCreateTimeDouble(double msecs)
{
    // constData() compares without detaching, and an equal value keeps the cached date-time. NaN
    // never equals itself, so it is stored again each time.
    if (m_Data.constData()->CreateTime == msecs)
        return;
    m_Data->CreateTime = msecs;
    if (!m_Data->CreateTimeCache.isNull())
        m_Data->CreateTimeCache = QDateTime();
}

void CDBSnapshot::setDeleteTimeDouble(double msecs)
{
    if (m_Data.constData()->DeleteTime == msecs)
        return;
    m_Data->DeleteTime = msecs;
    // Going back to 0 must clear the cache too, or getDeleteTime() would still return the old
    // deletion time.
    if (!m_Data->DeleteTimeCache.isNull())
        m_Data->DeleteTimeCache = QDateTime();
}

// ---- setters ---------------------------------------------------------------

void CDBSnapshot::setID(unsigned int id) { m_Data->ID = id; }
// These plain setters store what they get without a check; isValid() judges the record as a whole
// later.
void CDBSnapshot::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBSnapshot::setDatabaseVersion(unsigned int version) { m_Data->DatabaseVersion = version; }
void CDBSnapshot::setPhase(CSnapshotEnums::Phase phase) { m_Data->Phase = phase; }
void CDBSnapshot::setSize(qint64 size) { m_Data->Size = size; }
void CDBSnapshot::setFingerprint(QByteArray fingerprint) { m_Data->Fingerprint = fingerprint; }
void CDBSnapshot::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }
void CDBSnapshot::setResourceID(QByteArray resourceID) { m_Data->ResourceID = resourceID; }
void CDBSnapshot::setCreatorGlobalID(QByteArray globalID) { m_Data->CreatorGlobalID = globalID; }
void CDBSnapshot::setDeleterGlobalID(QByteArray globalID) { m_Data->DeleterGlobalID = globalID; }
void CDBSnapshot::setKernelVersion(QString version) { m_Data->KernelVersion = version; }
void CDBSnapshot::setSpaceLogPosition(QString position) { m_Data->SpaceLogPosition = position; }

void CDBSnapshot::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBSnapshotData::ID, &CDBSnapshot::setID);
    copyField(QStringLiteral("SpaceID"), &CDBSnapshotData::SpaceID, &CDBSnapshot::setSpaceID);
    copyField(QStringLiteral("DatabaseVersion"), &CDBSnapshotData::DatabaseVersion,
        &CDBSnapshot::setDatabaseVersion);
    copyField(QStringLiteral("Size"), &CDBSnapshotData::Size, &CDBSnapshot::setSize);
    copyField(QStringLiteral("SnapshotPhase"), &CDBSnapshotData::Phase, &CDBSnapshot::setPhase,
        columnType<EnumAsIntPrivate>());
    // The row holds milliseconds, so the double setters are named for both times; they also drop a
    // cache left from an earlier value.
    copyField(QStringLiteral("CreateTime"), &CDBSnapshotData::CreateTime,
        &CDBSnapshot::setCreateTimeDouble);
    copyField(QStringLiteral("DeleteTime"), &CDBSnapshotData::DeleteTime,
        &CDBSnapshot::setDeleteTimeDouble);
    copyField(QStringLiteral("CreatorGlobalID"), &CDBSnapshotData::CreatorGlobalID,
        &CDBSnapshot::setCreatorGlobalID, columnType<NullByteArrayIfEmpty>());
    copyField(QStringLiteral("DeleterGlobalID"), &CDBSnapshotData::DeleterGlobalID,
        &CDBSnapshot::setDeleterGlobalID, columnType<NullByteArrayIfEmpty>());
    copyField(QStringLiteral("GlobalID"), &CDBSnapshotData::GlobalID, &CDBSnapshot::setGlobalID,
        columnType<NullByteArrayIfEmpty>());
    copyField(QStringLiteral("ResourceID"), &CDBSnapshotData::ResourceID,
        &CDBSnapshot::setResourceID, columnType<NullByteArrayIfEmpty>());
    copyField(QStringLiteral("KernelVersion"), &CDBSnapshotData::KernelVersion,
        &CDBSnapshot::setKernelVersion, columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("SpaceLogPosition"), &CDBSnapshotData::SpaceLogPosition,
        &CDBSnapshot::setSpaceLogPosition, columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("Fingerprint"), &CDBSnapshotData::Fingerprint,
        &CDBSnapshot::setFingerprint, columnType<EmptyByteArrayIfNull>());
}

// ---- finders ---------------------------------------------------------------

CDBSnapshot CDBSnapshot::getEntryByGlobalID(const QByteArray &globalID, bool *ok)
{
    CDBAPI api;
    return getEntry(api.getSnapshot(globalID), ok);
}

CDBSnapshot CDBSnapshot::getEntryByResourceID(const QByteArray &resourceID, bool *ok)
{
    CDBAPI api;
    return getEntry(api.getSnapshotByResourceID(resourceID), ok);
}

QList<CDBSnapshot> CDBSnapshot::getEntriesBySpaceID(unsigned int spaceID, bool *ok)
{
    // The empty set lifts the phase filter, so both finders share one query.
    return getEntriesBySpaceIDAndPhases(spaceID, QSet<CSnapshotEnums::Phase>(), ok);
}

QList<CDBSnapshot> CDBSnapshot::getEntriesBySpaceIDAndPhases(
    unsigned int spaceID, const QSet<CSnapshotEnums::Phase> &phases, bool *ok)
{
    CDBAPI api;
    return getList(api.getSnapshotsForSpaceWithPhases(spaceID, phases), ok);
}

QDebug operator<<(QDebug debug, const CDBSnapshot &snapshot)
{
    // toString() puts its own quotes around text fields; noquote() keeps QDebug from adding an
    // outer pair and escaping those.
    debug.noquote().nospace() << snapshot.toString();
    return debug;
}
