/*
 * Implements the version record: its validity rule, log text, time handling, setters, column
 * mapping and finders. Each time lives twice in the shared data, as milliseconds and as an
 * optional date-time given by a setter; the getters prefer the date-time, so the setters must keep
 * the two in step. copyFields ties table columns to members and setters. The finders build a
 * statement through a local CDBAPI and pass it to the inherited getList or getEntry, which yield
 * the records and report through ok.
 */
#include "db/DBVersion.h"

#include <QDebug>

#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

namespace {

// The cast drops fractions of a millisecond: 1500.9 becomes 1500, which is 1.5 seconds after the
// start of 1970 UTC.
QDateTime dbVersionTimeOf(double msecs)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
}

// Bytes up to the first zero byte.
QByteArray dbVersionBytesToZero(const QByteArray &bytes)
{
    // The length is bounded by the array's size, so bytes without a zero are kept whole, while
    // "ab", a zero byte and "cd" give "ab".
    return QByteArray(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

// Fingerprints and resource IDs: upper-cased, then hexadecimal.
QString dbVersionHexText(const QByteArray &bytes)
{
    // Upper-casing works on the bytes, not on the hexadecimal digits: the byte for "k" (6b)
    // becomes "K" and prints as 4b. The text is meant for reading and cannot always be turned back
    // into the stored bytes.
    return QString::fromLatin1(dbVersionBytesToZero(bytes).toUpper().toHex());
}

// The date-time of a time column: the one a setter was given, else computed
// from the milliseconds (never written into the data from a const call:
// copies sharing the data are read on several threads, as the engine's
// signals hand them on); `zeroIsNull` for the columns where 0 means "not set".
QDateTime dbVersionCachedTime(const QDateTime &given, double msecs, bool zeroIsNull)
{
    // A null date-time passed to a setter does not count as given; the milliseconds then decide.
    if (!given.isNull())
        return given;
    if (zeroIsNull && msecs == 0)
        return QDateTime();
    return dbVersionTimeOf(msecs);
}

// Both references must point into the same record's data, already detached by the caller.
void dbVersionSetTimeDouble(double &member, QDateTime &cache, double msecs)
{
    if (member == msecs)
        return;
    member = msecs;
    // The getters prefer the cached date-time, so a stale one would hide the new milliseconds.
    if (!cache.isNull())
        cache = QDateTime();
}

} // namespace

bool CDBVersion::commitDB(CommitMode mode)
{
    // Gives this record its own data first, so that nothing changed during the commit shows up in
    // copies that shared it.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBVersion::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

// Needs valid flags, a Space, a global ID and a creator. Deleter and delete time must be both set
// or both zero: deleter 7 with delete time 0 compares true with false and makes the record
// invalid. The record's own ID counts only with withID, so a record not yet stored can be checked
// too.
bool CDBVersion::isValid(bool withID) const
{
    if (isEmptyRecord())
        return false;
    const CDBVersionData &d = *m_Data;
    const bool valid = CDBVersionFlag().isValid(d.Flags) && d.SpaceID != 0 && !d.GlobalID.isEmpty()
        && d.CreatorID != 0 && ((d.DeleterID != 0) == (d.DeleteTime != 0))
        && (!withID || d.ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

// Each arg() fills the lowest marker left, so the calls must follow the order of the numbers in
// the format. The global ID goes in as plain text and comes last, where a percent sign in it can
// no longer be taken for a marker. Times that are not set appear as empty text.
QString CDBVersion::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBVersion");
    const CDBVersionData &d = *m_Data;
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    return QStringLiteral("ID: %1 SID: %2 FID: %3 PVID: %4 RVID: %5 CT: %6 DT: %7 AT: %8 ATST: %9 "
                          "OT: %10 S: %11 VNO: %12 Flags: %13 FP: \"%14\" CID: %15 DID: %16 "
                          "RID: \"%17\" GID: \"%18\"")
        .arg(d.ID)
        .arg(d.SpaceID)
        .arg(d.FileID)
        .arg(d.ParentVersionID)
        .arg(d.ResolvingVersionID)
        .arg(getCreateTime().toString(format))
        .arg(getDeleteTime().toString(format))
        .arg(getArchiveTime().toString(format))
        .arg(getAddedToSpaceTime().toString(format))
        .arg(getOpenTime().toString(format))
        .arg(d.Size)
        .arg(d.VersionNo)
        .arg(uint(d.Flags))
        .arg(dbVersionHexText(d.Fingerprint))
        .arg(d.CreatorID)
        .arg(d.DeleterID)
        .arg(dbVersionHexText(d.ResourceID))
        .arg(QString::fromLatin1(dbVersionBytesToZero(d.GlobalID)));
}

// ---- times -----------------------------------------------------------------

QDateTime CDBVersion::getCreateTime() const
{
    const CDBVersionData *d = m_Data.constData();
    return dbVersionCachedTime(d->CreateTimeCache, d->CreateTime, false);
}

// This getter and the three after it treat 0 as "not set", in line with isValid, which takes a
// delete time of 0 as not deleted.
QDateTime CDBVersion::getDeleteTime() const
{
    const CDBVersionData *d = m_Data.constData();
    return dbVersionCachedTime(d->DeleteTimeCache, d->DeleteTime, true);
}

QDateTime CDBVersion::getArchiveTime() const
{
    const CDBVersionData *d = m_Data.constData();
    return dbVersionCachedTime(d->ArchiveTimeCache, d->ArchiveTime, true);
}

QDateTime CDBVersion::getAddedToSpaceTime() const
{
    const CDBVersionData *d = m_Data.constData();
    return dbVersionCachedTime(d->AddedToSpaceTimeCache, d->AddedToSpaceTime, true);
}

QDateTime CDBVersion::getOpenTime() const
{
    const CDBVersionData *d = m_Data.constData();
    return dbVersionCachedTime(d->OpenTimeCache, d->OpenTime, true);
}

// Sets both forms together. The getter returns the date-time as given, including its time zone,
// whereas one computed from the milliseconds is in UTC. The other date-time setters work the same
// way.
void CDBVersion::setCreateTime(const QDateTime &time)
{
    m_Data->CreateTimeCache = time;
    m_Data->CreateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBVersion::setDeleteTime(const QDateTime &time)
{
    m_Data->DeleteTimeCache = time;
    m_Data->DeleteTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBVersion::setArchiveTime(const QDateTime &time)
{
    m_Data->ArchiveTimeCache = time;
    m_Data->ArchiveTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBVersion::setAddedToSpaceTime(const QDateTime &time)
{
    m_Data->AddedToSpaceTimeCache = time;
    m_Data->AddedToSpaceTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBVersion::setOpenTime(const QDateTime &time)
{
    m_Data->OpenTimeCache = time;
    m_Data->OpenTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

// Compares through constData(), because access through the non-const pointer would copy shared
// data even when the value is unchanged. The other millisecond setters follow the same pattern.
void CDBVersion::setCreateTimeDouble(double msecs)
{
    if (m_Data.constData()->CreateTime == msecs)
        return;
    // Whichever argument is evaluated first detaches the data; the other then finds it unshared,
    // so both references belong to the same copy.
    dbVersionSetTimeDouble(m_Data->CreateTime, m_Data->CreateTimeCache, msecs);
}

void CDBVersion::setDeleteTimeDouble(double msecs)
{
    if (m_Data.constData()->DeleteTime == msecs)
        return;
    dbVersionSetTimeDouble(m_Data->DeleteTime, m_Data->DeleteTimeCache, msecs);
}

void CDBVersion::setArchiveTimeDouble(double msecs)
{
    if (m_Data.constData()->ArchiveTime == msecs)
        return;
    dbVersionSetTimeDouble(m_Data->ArchiveTime, m_Data->ArchiveTimeCache, msecs);
}

void CDBVersion::setAddedToSpaceTimeDouble(double msecs)
{
    if (m_Data.constData()->AddedToSpaceTime == msecs)
        return;
    dbVersionSetTimeDouble(m_Data->AddedToSpaceTime, m_Data->AddedToSpaceTimeCache, msecs);
}

void CDBVersion::setOpenTimeDouble(double msecs)
{
    if (m_Data.constData()->OpenTime == msecs)
        return;
    dbVersionSetTimeDouble(m_Data->OpenTime, m_Data->OpenTimeCache, msecs);
}

// ---- setters ---------------------------------------------------------------

void CDBVersion::setID(unsigned int id) { m_Data->ID = id; }
// Unlike the millisecond setters, these plain setters do not compare first: setting an equal value
// still separates the record from its copies.
void CDBVersion::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBVersion::setFileID(unsigned int fileID) { m_Data->FileID = fileID; }
void CDBVersion::setParentVersionID(unsigned int versionID) { m_Data->ParentVersionID = versionID; }
void CDBVersion::setResolvingVersionID(unsigned int versionID) { m_Data->ResolvingVersionID = versionID; }
void CDBVersion::setCreatorID(unsigned int creatorID) { m_Data->CreatorID = creatorID; }
void CDBVersion::setDeleterID(unsigned int deleterID) { m_Data->DeleterID = deleterID; }
void CDBVersion::setSize(qint64 size) { m_Data->Size = size; }
void CDBVersion::setVersionNo(unsigned int versionNo) { m_Data->VersionNo = versionNo; }
// Replaces the whole set, while setFlag changes one flag and leaves the others as they are.
void CDBVersion::setFlags(CDBVersionFlag::Flags flags) { m_Data->Flags = flags; }
void CDBVersion::setFingerprint(QByteArray fingerprint) { m_Data->Fingerprint = fingerprint; }
void CDBVersion::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }
void CDBVersion::setResourceID(QByteArray resourceID) { m_Data->ResourceID = resourceID; }

void CDBVersion::setFlag(CDBVersionFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
    // Every combination of version flags is valid; the check stays for symmetry
    // with the other records.
    CDBVersionFlag().isValid(m_Data->Flags);
}

// Pairs each column name with its member and its setter; a new column needs an entry here as well
// as in the data class. Times go through the millisecond setters, so a differing value also drops
// a date-time given earlier. Flags, Fingerprint and ResourceID name a column type of their own,
// the other columns use the default.
void CDBVersion::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBVersionData::ID, &CDBVersion::setID);
    copyField(QStringLiteral("SpaceID"), &CDBVersionData::SpaceID, &CDBVersion::setSpaceID);
    copyField(QStringLiteral("FileID"), &CDBVersionData::FileID, &CDBVersion::setFileID);
    copyField(QStringLiteral("ParentVersionID"), &CDBVersionData::ParentVersionID,
        &CDBVersion::setParentVersionID);
    copyField(QStringLiteral("ResolvingVersionID"), &CDBVersionData::ResolvingVersionID,
        &CDBVersion::setResolvingVersionID);
    copyField(QStringLiteral("CreateTime"), &CDBVersionData::CreateTime,
        &CDBVersion::setCreateTimeDouble);
    copyField(QStringLiteral("DeleteTime"), &CDBVersionData::DeleteTime,
        &CDBVersion::setDeleteTimeDouble);
    copyField(QStringLiteral("ArchiveTime"), &CDBVersionData::ArchiveTime,
        &CDBVersion::setArchiveTimeDouble);
    copyField(QStringLiteral("AddedToSpaceTime"), &CDBVersionData::AddedToSpaceTime,
        &CDBVersion::setAddedToSpaceTimeDouble);
    copyField(QStringLiteral("OpenTime"), &CDBVersionData::OpenTime, &CDBVersion::setOpenTimeDouble);
    copyField(QStringLiteral("Size"), &CDBVersionData::Size, &CDBVersion::setSize);
    copyField(QStringLiteral("VersionNo"), &CDBVersionData::VersionNo, &CDBVersion::setVersionNo);
    copyField(QStringLiteral("Flags"), &CDBVersionData::Flags, &CDBVersion::setFlags,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("Fingerprint"), &CDBVersionData::Fingerprint,
        &CDBVersion::setFingerprint, columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("CreatorID"), &CDBVersionData::CreatorID, &CDBVersion::setCreatorID);
    copyField(QStringLiteral("GlobalID"), &CDBVersionData::GlobalID, &CDBVersion::setGlobalID);
    copyField(QStringLiteral("DeleterID"), &CDBVersionData::DeleterID, &CDBVersion::setDeleterID);
    copyField(QStringLiteral("ResourceID"), &CDBVersionData::ResourceID,
        &CDBVersion::setResourceID, columnType<EmptyByteArrayIfNull>());
}

// ---- finders ---------------------------------------------------------------

QList<CDBVersion> CDBVersion::getEntries(unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok)
{
    CDBAPI api;
    return getList(api.getFileVersionsAsc(fileID, CDBVersionFlag().getFlagFilter(filter, true),
                       FC_None, CDBGlobal::Limit(0), 0),
        ok);
}

QList<CDBVersion> CDBVersion::getEntriesDesc(
    unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok)
{
    CDBAPI api;
    return getList(api.getFileVersionsDesc(fileID, CDBVersionFlag().getFlagFilter(filter, true),
                       FC_None, CDBGlobal::Limit(0), 0),
        ok);
}

// The filter affects the provisional numbers too: if it leaves out the version numbered 2, an
// unconfirmed version listed after number 1 gets 2. The list needs a name because the overload
// takes a non-const reference.
QMap<unsigned int, unsigned int> CDBVersion::getVersionNumbers(
    unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok)
{
    QList<CDBVersion> versions = getEntries(fileID, filter, ok);
    return getVersionNumbers(versions);
}

// Expects the oldest version first, as getEntries lists them. Numbers 5, 0, 3, 0 give 5, 6, 3, 7:
// the later 3 does not pull the running number back. A descending list 0, 2, 1 would give 1, 2, 1.
// The list itself is not changed.
QMap<unsigned int, unsigned int> CDBVersion::getVersionNumbers(QList<CDBVersion> &versions)
{
    QMap<unsigned int, unsigned int> numbers;
    unsigned int running = 0;
    for (const CDBVersion &version : qAsConst(versions)) {
        const unsigned int number = version.getVersionNo();
        if (number > running)
            running = number;
        if (number != 0) {
            numbers.insert(version.getID(), number);
        } else {
            // The provisional number raises the running one, so consecutive unconfirmed versions
            // get different numbers.
            ++running;
            numbers.insert(version.getID(), running);
        }
    }
    return numbers;
}

// No Space is passed, so the global ID alone has to select the version.
CDBVersion CDBVersion::getEntryByGlobalID(const QByteArray &globalID, bool *ok)
{
    CDBAPI api;
    return getEntry(api.getVersion(globalID), ok);
}

// Reads the file first, then its current version or, when none is recorded, the first of the
// descending list. ok starts as the result of the file read and is handed on to the version read
// that follows.
CDBVersion CDBVersion::getNewestVersion(unsigned int fileID, bool *ok)
{
    // The file's read result, not whether the caller asked for one.
    bool found = false;
    const CDBFile file = CDBFile::getEntryByID(fileID, &found);
    if (ok)
        *ok = found;
    // The file is validated only after a successful read. If it was read but is invalid, ok stays
    // true and the empty record is returned, so callers must look at the record as well.
    if (!(found && file.isValid(true))) {
        kmPrintAssert("(ok && file.isValid())", __FILE__, __LINE__, nullptr);
        return s_Empty;
    }
    CDBAPI api;
    if (file.getCurrentVersionID() != 0)
        return getEntry(api.getVersion(file.getCurrentVersionID()), ok);
    const QList<CDBVersion> versions = getList(
        api.getFileVersionsDesc(fileID,
            CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true),
            FC_None, CDBGlobal::Limit(0), 0),
        ok);
    // An empty list gives the empty record; ok then tells a file without a matching version from a
    // failed read.
    return versions.isEmpty() ? s_Empty : versions.first();
}

// Selects by the missing number, not by flags: the filter is AllVersions and FC_Unnumbered does
// the narrowing.
QList<CDBVersion> CDBVersion::getUnconfirmedVersions(unsigned int fileID, bool *ok)
{
    CDBAPI api;
    return getList(
        api.getFileVersionsAsc(fileID, CDBVersionFlag().getFlagFilter(CDBVersionFlag::AllVersions, true),
            FC_Unnumbered, CDBGlobal::Limit(0), 0),
        ok);
}

// Turns both filters into flag lists and leaves the query to the overload taking text, so the two
// stay consistent.
QList<CDBVersion> CDBVersion::getAllEntriesForSpace(unsigned int spaceID,
    CDBFileFlag::Filter fileFilter, CDBVersionFlag::Filter versionFilter,
    FilterCondition condition, bool *ok)
{
    return getAllEntriesForSpace(spaceID, CDBFileFlag().getFlagFilter(fileFilter, true),
        CDBVersionFlag().getFlagFilter(versionFilter, true), condition, ok);
}

QList<CDBVersion> CDBVersion::getAllEntriesForSpace(unsigned int spaceID,
    const QString &fileFlagsList, const QString &versionFlagsList, FilterCondition condition,
    bool *ok)
{
    CDBAPI api;
    return getList(api.getVersionsForSpace(spaceID, fileFlagsList, versionFlagsList, condition), ok);
}

QList<CDBVersion> CDBVersion::getEntriesByIDList(const QList<unsigned int> &ids, bool *ok)
{
    CDBAPI api;
    return getList(api.getVersionsByIDList(ids), ok);
}

// Copies of a QDebug share one stream, so the changed settings outlast this call. Without
// noquote() the text would be quoted and its inner quotation marks escaped.
QDebug operator<<(QDebug debug, const CDBVersion &version)
{
    debug.noquote().nospace() << version.toString();
    return debug;
}
