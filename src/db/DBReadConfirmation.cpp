/*
 * Holds one read confirmation record: who confirmed which file version in which space, and when.
 * The two lookups turn a CDBAPI query into an entry through getEntry(), and copyFields() ties the
 * column names to the data fields and their setters. The confirmation time exists twice in the
 * shared data, as a double in milliseconds since the epoch and as a cached QDateTime, so both time
 * setters must keep the two in step.
 */
#include "db/DBReadConfirmation.h"

#include <QDebug>

#include "db/DBAPI.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"

// Detaching first gives this object its own data if copies share it, so the ID handed to the base
// class belongs to this object alone.
bool CDBReadConfirmation::commitDB(CommitMode mode)
{
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBReadConfirmation::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBReadConfirmation::isValid(bool checkID) const
{
    if (isEmptyRecord())
        return false;
    const CDBReadConfirmationData *d = m_Data.constData();
    // A version is identified either by both local IDs or by its global ID. FileID 7 with
    // VersionID 0 and an empty global ID is not enough.
    const bool versionKnown = (d->FileID != 0 && d->VersionID != 0) || !d->VersionGlobalID.isEmpty();
    const bool userKnown = d->UserID != 0 || !d->UserName.isEmpty();
    const bool valid = d->SpaceID != 0 && versionKnown && userKnown && d->ConfirmationTime != 0.0
        && d->RemoteID != 0 && (!checkID || d->ID != 0);
    // Only a filled but incomplete record is logged; an empty one has already returned without a
    // message.
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

// The user name is appended after the arg() chain, so a name containing "%1" is not taken for a
// placeholder.
QString CDBReadConfirmation::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBReadConfirmation");
    const CDBReadConfirmationData *d = m_Data.constData();
    // The global ID upper-cased byte by byte, then as lower-case hexadecimal.
    return QStringLiteral("ID: %1 SID: %2 FID: %3 VID: %4 UID: %5 RID: %6 CT: %7")
               .arg(d->ID)
               .arg(d->SpaceID)
               .arg(d->FileID)
               .arg(d->VersionID)
               .arg(d->UserID)
               .arg(d->RemoteID)
               .arg(getConfirmationTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz")))
        + QStringLiteral(" VGID: \"%1\"").arg(QString::fromLatin1(d->VersionGlobalID.toUpper().toHex()))
        + QStringLiteral(" UserName: ") + d->UserName;
}

QDateTime CDBReadConfirmation::getConfirmationTime() const
{
    const CDBReadConfirmationData *d = m_Data.constData();
    if (d->ConfirmationTimeCache.isNull())
        d->ConfirmationTimeCache = QDateTime::fromMSecsSinceEpoch(qint64(d->ConfirmationTime), Qt::UTC);
    return d->ConfirmationTimeCache;
}

void CDBReadConfirmation::setID(unsigned int id) { m_Data->ID = id; }
void CDBReadConfirmation::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBReadConfirmation::setFileID(unsigned int fileID) { m_Data->FileID = fileID; }
void CDBReadConfirmation::setVersionID(unsigned int versionID) { m_Data->VersionID = versionID; }
void CDBReadConfirmation::setUserID(unsigned int userID) { m_Data->UserID = userID; }
void CDBReadConfirmation::setRemoteID(quint64 remoteID) { m_Data->RemoteID = remoteID; }
void CDBReadConfirmation::setVersionGlobalID(QByteArray versionGlobalID)
{
    m_Data->VersionGlobalID = versionGlobalID;
}
void CDBReadConfirmation::setUserName(QString userName) { m_Data->UserName = userName; }

void CDBReadConfirmation::setConfirmationTime(const QDateTime &time)
{
    // The cache keeps the time as given, including its time zone, so the getter returns that and
    // not a UTC conversion. A null time leaves the cache empty, and the getter then derives it
    // from the double.
    m_Data->ConfirmationTimeCache = time;
    m_Data->ConfirmationTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CDBReadConfirmation::setConfirmationTimeDouble(double msecs)
{
    // Reading through constData() avoids a detach, so setting an unchanged value neither copies
    // shared data nor discards the cache.
    if (m_Data.constData()->ConfirmationTime == msecs)
        return;
    m_Data->ConfirmationTime = msecs;
    // A cache left from the old value would otherwise be returned by getConfirmationTime(), which
    // rebuilds it only when null.
    if (!m_Data.constData()->ConfirmationTimeCache.isNull())
        m_Data->ConfirmationTimeCache = QDateTime();
}

CDBReadConfirmation CDBReadConfirmation::getEntryByRemoteID(quint64 remoteID, bool *ok)
{
    return getEntry(CDBAPI().getReadConfirmationByRemoteID(remoteID), ok);
}

// Finds a record by the global ID and user name, the pair that isValid() also accepts in place of
// the local file, version and user IDs.
CDBReadConfirmation CDBReadConfirmation::getEntryByVersionGlobalIDUserRegName(
    const QByteArray &versionGlobalID, const QString &userName, bool *ok)
{
    return getEntry(
        CDBAPI().getReadConfirmationByVersionGlobalIDUserRegName(versionGlobalID, userName), ok);
}

void CDBReadConfirmation::copyFields()
{
    using CDBObjectPrivate::columnType;
    copyField(QStringLiteral("ID"), &CDBReadConfirmationData::ID, &CDBReadConfirmation::setID);
    copyField(QStringLiteral("SpaceID"), &CDBReadConfirmationData::SpaceID,
        &CDBReadConfirmation::setSpaceID);
    copyField(QStringLiteral("FileID"), &CDBReadConfirmationData::FileID,
        &CDBReadConfirmation::setFileID);
    copyField(QStringLiteral("VersionID"), &CDBReadConfirmationData::VersionID,
        &CDBReadConfirmation::setVersionID);
    copyField(QStringLiteral("UserID"), &CDBReadConfirmationData::UserID,
        &CDBReadConfirmation::setUserID);
    copyField(QStringLiteral("RemoteID"), &CDBReadConfirmationData::RemoteID,
        &CDBReadConfirmation::setRemoteID);
    // Uses the double setter, so a newly loaded value also drops an outdated cached time.
    copyField(QStringLiteral("ConfirmationTime"), &CDBReadConfirmationData::ConfirmationTime,
        &CDBReadConfirmation::setConfirmationTimeDouble);
    copyField(QStringLiteral("VersionGlobalID"), &CDBReadConfirmationData::VersionGlobalID,
        &CDBReadConfirmation::setVersionGlobalID);
    // The column name differs from the field here: UserRegName fills UserName.
    copyField(QStringLiteral("UserRegName"), &CDBReadConfirmationData::UserName,
        &CDBReadConfirmation::setUserName);
}

QDebug operator<<(QDebug debug, const CDBReadConfirmation &confirmation)
{
    // These settings stay on the stream, so items written after the confirmation in the same chain
    // get no automatic spaces or quotes either.
    debug.noquote().nospace() << confirmation.toString();
    return debug;
}
