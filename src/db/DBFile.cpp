/*
 * Keeps one file or folder entry of the database: its fields, the rules they must meet and their
 * pairing with columns. commitDB() and deleteDB() leave the database work to the base class; the
 * name check in commitDB() is separate from the wider rules of isValid(). Both times are held as a
 * number of milliseconds and as a cached date-time, which the setters keep in step and the getters
 * read without changing the data.
 */
#include "db/DBFile.h"

#include <QDebug>
#include <QHash>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

// The lone name "/" passes because isValid() knows the root folder by it; a name such as "a/b"
// ends the call with false before the base class is reached.
bool CDBFile::commitDB(CommitMode mode)
{
    // Both checks run before any statement: a name holding a separator would
    // put the entry into another folder.
    if (!((m_Data->Name == QLatin1String("/")) || !m_Data->Name.contains(QLatin1Char('/')))) {
        kmPrintAssert(
            "((m_Data->m_Name == \"/\") || !m_Data->m_Name.contains(\"/\"))", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (m_Data->Name.contains(QLatin1Char('\\'))) {
        kmPrintAssert("!m_Data->m_Name.contains(\"\\\\\")", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Detached first, so that the ID handed on belongs to this record's own data and not to data
    // that copies still share.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBFile::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

// An empty record is refused silently, any other invalid one is logged. With withID false, an ID
// of 0 is accepted, as for an entry that has none yet.
bool CDBFile::isValid(bool withID) const
{
    if (isEmptyRecord())
        return false;
    const CDBFileData &d = *m_Data;
    const bool directory = d.Flags.testFlag(CDBFileFlag::Directory);
    // Only the root may have an empty path: a directory named "docs" without a path is invalid.
    const bool root = directory && d.Name == QLatin1String("/") && d.Path.isEmpty();
    bool valid = CDBFileFlag().isValid(d.Flags) && d.SpaceID != 0
        && ((!d.Path.isEmpty() && !d.Name.isEmpty()) || root) && d.CreatorID != 0
        && (!withID || d.ID != 0);
    // Tested in this direction only: a TrasherID or TrashTime on an entry without the flag does
    // not make it invalid.
    if (valid && d.Flags.testFlag(CDBFileFlag::Trashed))
        valid = d.TrasherID != 0 && d.TrashTime != 0;
    if (valid && !directory)
        valid = !d.GlobalID.isEmpty();
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBFile::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBFile");
    const CDBFileData &d = *m_Data;
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    const QDateTime trashTime = getTrashTime();
    // The permissions mask leaves out the 0x700 bits, which setPermissions() merely derives.
    // GlobalID ends at its first zero byte or at its size: 16 bytes with 10 characters and then
    // zeros print 10.
    return QStringLiteral("Path: \"%1\" Name: \"%2\" Flags: %3 FSID: %4 CT: %5 VNO: %6 A: %7 P: %8 "
                          "ID: %9 SID: %10 CVID: %11 CVIDFS: %12 TT: %13 TID: %14 CID: %15 GID: \"%16\"")
        .arg(d.Path, d.Name)
        .arg(uint(d.Flags))
        .arg(d.FSID)
        .arg(getCreateTime().toString(format))
        .arg(d.VersionNo)
        .arg(uint(d.Attributes))
        .arg(uint(d.Permissions) & 0x7077u)
        .arg(d.ID)
        .arg(d.SpaceID)
        .arg(d.CurrentVersionID)
        .arg(d.CurrentVersionIDInFS)
        .arg(trashTime.isNull() ? QString() : trashTime.toString(format))
        .arg(d.TrasherID)
        .arg(d.CreatorID)
        .arg(QString::fromLatin1(d.GlobalID.constData(), int(qstrnlen(d.GlobalID.constData(), uint(d.GlobalID.size())))));
}

// ---- times -----------------------------------------------------------------

namespace {

// The cast drops fractions of a millisecond: 1500.9 gives 1.5 seconds after the epoch.
QDateTime dbFileTimeOf(double msecs)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
}

} // namespace

QDateTime CDBFile::getCreateTime() const
{
    // The date-time a setter was given, else computed: nothing is written
    // into the data from a const call, since copies sharing the data are
    // read on several threads (the engine's signals hand them on).
    const CDBFileData *d = m_Data.constData();
    // A cached date-time keeps the time zone it was set with, a computed one is in UTC. A number
    // of 0 is a real time here, the epoch.
    return d->CreateTimeCache.isNull() ? dbFileTimeOf(d->CreateTime) : d->CreateTimeCache;
}

QDateTime CDBFile::getTrashTime() const
{
    const CDBFileData *d = m_Data.constData();
    // Here 0 means no time: with nothing cached the result is a null date-time, which toString()
    // prints as empty text.
    if (!d->TrashTimeCache.isNull() || d->TrashTime == 0)
        return d->TrashTimeCache;
    return dbFileTimeOf(d->TrashTime);
}

void CDBFile::setCreateTime(const QDateTime &time)
{
    m_Data->CreateTimeCache = time;
    m_Data->CreateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

// Writes both forms, as getTrashTime() prefers the date-time while isValid() looks at the number.
void CDBFile::setTrashTime(const QDateTime &time)
{
    m_Data->TrashTimeCache = time;
    m_Data->TrashTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBFile::setCreateTimeDouble(double msecs)
{
    m_Data->CreateTime = msecs;
    // getCreateTime() would go on returning the old cached date-time in place of the new number,
    // so it is cleared.
    if (!m_Data->CreateTimeCache.isNull())
        m_Data->CreateTimeCache = QDateTime();
}

void CDBFile::setTrashTimeDouble(double msecs)
{
    m_Data->TrashTime = msecs;
    if (!m_Data->TrashTimeCache.isNull())
        m_Data->TrashTimeCache = QDateTime();
}

// ---- setters ---------------------------------------------------------------

void CDBFile::setID(unsigned int id) { m_Data->ID = id; }
void CDBFile::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBFile::setCurrentVersionID(unsigned int versionID) { m_Data->CurrentVersionID = versionID; }
void CDBFile::setCurrentVersionIDInFS(unsigned int versionID) { m_Data->CurrentVersionIDInFS = versionID; }
void CDBFile::setCreatorID(unsigned int creatorID) { m_Data->CreatorID = creatorID; }
void CDBFile::setTrasherID(unsigned int trasherID) { m_Data->TrasherID = trasherID; }
void CDBFile::setDocumentYear(unsigned int year) { m_Data->DocumentYear = year; }
void CDBFile::setFlags(CDBFileFlag::Flags flags) { m_Data->Flags = flags; }
void CDBFile::setFSID(qint64 fsid) { m_Data->FSID = fsid; }
void CDBFile::setVersionNo(unsigned int versionNo) { m_Data->VersionNo = versionNo; }
void CDBFile::setAttributes(CFSInfo::Attributes attributes) { m_Data->Attributes = attributes; }
void CDBFile::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }
void CDBFile::setPath(QString path) { m_Data->Path = path; }
void CDBFile::setName(QString name) { m_Data->Name = name; }

// Takes 0 to 12; with 13 the month stored before stays.
void CDBFile::setDocumentMonth(unsigned int month)
{
    if (!(month <= 12)) {
        kmPrintAssert("(month <= 12)", __FILE__, __LINE__, nullptr);
        return;
    }
    m_Data->DocumentMonth = month;
}

void CDBFile::setFlag(CDBFileFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
}

// Qt keeps separate bits for the owner (0x7000) and the current user (0x0700). The user bits
// passed in are dropped and refilled from the owner's, shifted down by four, so the stored value
// does not depend on who runs the process. For example, 0x6044 becomes 0x6644, and 0x4744 becomes
// 0x4444.
void CDBFile::setPermissions(QFile::Permissions permissions)
{
    const uint p = uint(permissions);
    m_Data->Permissions = QFile::Permissions(int((p & 0x7077u) | ((p >> 4) & 0x700u)));
}

void CDBFile::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBFileData::ID, &CDBFile::setID);
    copyField(QStringLiteral("SpaceID"), &CDBFileData::SpaceID, &CDBFile::setSpaceID);
    copyField(QStringLiteral("CurrentVersionID"), &CDBFileData::CurrentVersionID,
        &CDBFile::setCurrentVersionID);
    copyField(QStringLiteral("CurrentVersionIDInFS"), &CDBFileData::CurrentVersionIDInFS,
        &CDBFile::setCurrentVersionIDInFS);
    copyField(QStringLiteral("CreatorID"), &CDBFileData::CreatorID, &CDBFile::setCreatorID);
    copyField(QStringLiteral("TrasherID"), &CDBFileData::TrasherID, &CDBFile::setTrasherID);
    // The times are paired with the number setters, since the members hold milliseconds; these
    // setters also clear a cached date-time that no longer fits.
    copyField(QStringLiteral("CreateTime"), &CDBFileData::CreateTime, &CDBFile::setCreateTimeDouble);
    copyField(QStringLiteral("TrashTime"), &CDBFileData::TrashTime, &CDBFile::setTrashTimeDouble);
    copyField(QStringLiteral("DocumentMonth"), &CDBFileData::DocumentMonth, &CDBFile::setDocumentMonth);
    copyField(QStringLiteral("DocumentYear"), &CDBFileData::DocumentYear, &CDBFile::setDocumentYear);
    copyField(QStringLiteral("Flags"), &CDBFileData::Flags, &CDBFile::setFlags,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("FSID"), &CDBFileData::FSID, &CDBFile::setFSID);
    copyField(QStringLiteral("VersionNo"), &CDBFileData::VersionNo, &CDBFile::setVersionNo);
    copyField(QStringLiteral("Attributes"), &CDBFileData::Attributes, &CDBFile::setAttributes,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("Permissions"), &CDBFileData::Permissions, &CDBFile::setPermissions,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("GlobalID"), &CDBFileData::GlobalID, &CDBFile::setGlobalID,
        columnType<NullByteArrayIfEmpty>());
    copyField(QStringLiteral("Path"), &CDBFileData::Path, &CDBFile::setPath,
        columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("Name"), &CDBFileData::Name, &CDBFile::setName,
        columnType<EmptyStringIfNull>());
}

QDebug operator<<(QDebug debug, const CDBFile &file)
{
    debug.noquote().nospace() << file.toString();
    return debug;
}

// Space 3 with ID 5 and space 5 with ID 3 hash alike under the same path and name, so equality
// must tell them apart. Changing one of these four fields while the record is a key in a hash
// makes it impossible to find.
uint qHash(const CDBFile &file)
{
    const CDBFileData &d = file.data();
    return d.SpaceID ^ d.ID ^ qHash(d.Path, 0) ^ qHash(d.Name, 0);
}
