/*
 * Keeps one Space's statistics in memory as database records keyed by type, and stores them as
 * local meta rows under fixed names. initFromDB() fills the map from the rows. After that,
 * setVariant() changes one value and updateStats() merges a batch in one transaction, both
 * touching the map only after the database has accepted the change. A null value means removal on
 * both paths. Readers go through get() or getValues(), which work on memory alone. No lock is
 * taken on the map here, so callers rely on the lock that guards the object holding it.
 */
#include "core/SpaceStatistics.h"

#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

namespace {

// Every statistic, in the order of their numbers.
const CSpaceStatistics::Type spaceStatisticsAllTypes[] = {CSpaceStatistics::DepotTrafficLimit,
    CSpaceStatistics::DepotTrafficUsed, CSpaceStatistics::DepotDiskLimit,
    CSpaceStatistics::DepotDiskUsed, CSpaceStatistics::SpaceTraffic, CSpaceStatistics::SpaceDisk,
    CSpaceStatistics::PitLastSnapshotId, CSpaceStatistics::PitSnapshotFrequency,
    CSpaceStatistics::PitSnapshotMaxAge, CSpaceStatistics::BlobCleanupPhase,
    CSpaceStatistics::BlobCleanupStartTime, CSpaceStatistics::BlobCleanupLogPosition,
    CSpaceStatistics::BlobCleanupSnapshotLogPosition, CSpaceStatistics::LastServerChangeId,
    CSpaceStatistics::KMPv3SoftLockMaxId, CSpaceStatistics::KMPv3SoftLockMaxAge,
    CSpaceStatistics::KMPv3SoftLockEnabled, CSpaceStatistics::KMPv3SettingsMaxId,
    CSpaceStatistics::KMPv3SettingsMaxAge, CSpaceStatistics::KMPv3SettingsEnabled,
    CSpaceStatistics::KMPv3ReadConfirmationMaxId, CSpaceStatistics::KMPv3ReadConfirmationMaxAge,
    CSpaceStatistics::KMPv3ReadConfirmationEnabled, CSpaceStatistics::KMPv3TaskSynchronizationMaxId,
    CSpaceStatistics::KMPv3TaskSynchronizationMaxAge,
    CSpaceStatistics::KMPv3TaskSynchronizationEnabled, CSpaceStatistics::LastTrashTaskTime,
    CSpaceStatistics::LastTrashTaskLogPosition};

// Milliseconds since the epoch; the one time source for m_SetTime, so its two writers stay
// comparable.
qint64 spaceStatisticsNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

} // namespace

// The name is the key under which a value is stored and found again, so changing a string here
// leaves rows already written under the old one unrecognised at the next load. A type without a
// case prints the assertion and yields a null string.
QString CSpaceStatistics::nameForType(Type type)
{
    switch (type) {
    case DepotTrafficLimit:
        return QStringLiteral("com.kavrimond.depot-traffic-limit");
    case DepotTrafficUsed:
        return QStringLiteral("com.kavrimond.depot-traffic-used");
    case DepotDiskLimit:
        return QStringLiteral("com.kavrimond.depot-disk-limit");
    case DepotDiskUsed:
        return QStringLiteral("com.kavrimond.depot-disk-used");
    case SpaceTraffic:
        return QStringLiteral("com.kavrimond.space-traffic");
    case SpaceDisk:
        return QStringLiteral("com.kavrimond.space-disk");
    case PitLastSnapshotId:
        return QStringLiteral("com.kavrimond.space-pit-last-snapshot-id");
    case PitSnapshotFrequency:
        return QStringLiteral("com.kavrimond.space-pit-snapshot-frequency");
    case PitSnapshotMaxAge:
        return QStringLiteral("com.kavrimond.space-pit-snapshot-max-age");
    case BlobCleanupPhase:
        return QStringLiteral("com.kavrimond.space-blob-cleanup-phase");
    case BlobCleanupStartTime:
        return QStringLiteral("com.kavrimond.space-blob-cleanup-start-time");
    case BlobCleanupLogPosition:
        return QStringLiteral("com.kavrimond.space-blob-cleanup-log-position");
    case BlobCleanupSnapshotLogPosition:
        return QStringLiteral("com.kavrimond.space-blob-cleanup-snapshot-log-position");
    case LastServerChangeId:
        return QStringLiteral("com.kavrimond.space-last-server-change-id");
    case KMPv3SoftLockMaxId:
        return QStringLiteral("com.kavrimond.space-kmpv3-softlock-max-id");
    case KMPv3SoftLockMaxAge:
        return QStringLiteral("com.kavrimond.space-kmpv3-softlock-max-age");
    case KMPv3SoftLockEnabled:
        return QStringLiteral("com.kavrimond.space-kmpv3-softlock-enabled");
    case KMPv3SettingsMaxId:
        return QStringLiteral("com.kavrimond.space-kmpv3-settings-max-id");
    case KMPv3SettingsMaxAge:
        return QStringLiteral("com.kavrimond.space-kmpv3-settings-max-age");
    case KMPv3SettingsEnabled:
        return QStringLiteral("com.kavrimond.space-kmpv3-settings-enabled");
    case KMPv3ReadConfirmationMaxId:
        return QStringLiteral("com.kavrimond.space-kmpv3-read-confirmation-max-id");
    case KMPv3ReadConfirmationMaxAge:
        return QStringLiteral("com.kavrimond.space-kmpv3-read-confirmation-max-age");
    case KMPv3ReadConfirmationEnabled:
        return QStringLiteral("com.kavrimond.space-kmpv3-read-confirmation-enabled");
    case KMPv3TaskSynchronizationMaxId:
        return QStringLiteral("com.kavrimond.space-kmpv3-task-synchronization-max-id");
    case KMPv3TaskSynchronizationMaxAge:
        return QStringLiteral("com.kavrimond.space-kmpv3-task-synchronization-max-age");
    case KMPv3TaskSynchronizationEnabled:
        return QStringLiteral("com.kavrimond.space-kmpv3-task-synchronization-enabled");
    case LastTrashTaskTime:
        return QStringLiteral("com.kavrimond.space-last-trash-task-time");
    case LastTrashTaskLogPosition:
        return QStringLiteral("com.kavrimond.space-last-trash-task-log-position");
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return QString();
}

// The reverse of nameForType(), built from it so that the two cannot drift apart. A type missing
// from spaceStatisticsAllTypes is not found here, and initFromDB() then skips its rows. Type(0)
// stands for an unknown name, so no statistic may have the number 0.
CSpaceStatistics::Type CSpaceStatistics::typeForName(const QString &name)
{
    // Built once, on the first call; C++ makes concurrent first calls wait
    // for it, and afterwards it is only read.
    static const QHash<QString, Type> table = [] {
        QHash<QString, Type> keys;
        for (Type type : spaceStatisticsAllTypes)
            keys.insert(nameForType(type), type);
        return keys;
    }();
    return table.value(name, Type(0));
}

// The default covers a null value and a stored type that has no conversion to T.
template<typename T>
T CSpaceStatistics::get(Type type, const T &defaultValue) const
{
    const QVariant value = m_Records.value(type).getMetaValue();
    if (value.isNull() || !value.canConvert<T>())
        return defaultValue;
    const int target = qMetaTypeId<T>();
    if (value.userType() == target)
        return value.value<T>();
    // The conversion works on a copy, so the record keeps its stored type. Having a conversion
    // does not mean that it succeeds: the text "12" read as a qint64 gives 12, while "abc" gives
    // T(), here 0, and not defaultValue.
    QVariant converted = value;
    if (!converted.convert(target))
        return T();
    return converted.value<T>();
}

// The template body is visible only in this source file, so other sources can link against just
// the types instantiated here; a further T needs its own line.
template long long CSpaceStatistics::get<long long>(Type, const long long &) const;
template unsigned long long CSpaceStatistics::get<unsigned long long>(
    Type, const unsigned long long &) const;
template QString CSpaceStatistics::get<QString>(Type, const QString &) const;

// With write false only memory changes, and a later initFromDB() brings back what the rows hold.
// Removing a value leaves m_SetTime alone, whatever stampTime says.
bool CSpaceStatistics::setVariant(Type type, const QVariant &value, bool write, bool stampTime)
{
    auto it = m_Records.find(type);
    if (value.isNull()) {
        if (it == m_Records.end())
            return true;
        // The value leaves memory only with its row; a value never stored
        // has no row to remove.
        if (write && it.value().getID() != 0) {
            CDBSpaceMeta record = it.value();
            if (!record.deleteDB())
                return false;
        }
        m_Records.erase(it);
        return true;
    }
    // Memory takes the value only once the row holds it.
    CDBSpaceMeta record = it == m_Records.end() ? createSpaceMeta(type, value) : it.value();
    // This changes a copy of the record, so a failed commit below leaves the old value in the map.
    if (it != m_Records.end())
        record.setMetaValue(value);
    if (write && !record.commitDB(CDBSpaceMeta::CommitAuto))
        return false;
    m_Records.insert(type, record);
    if (stampTime)
        m_SetTime = spaceStatisticsNow();
    return true;
}

// Types absent from the batch keep their records. With SpaceDisk 10 and SpaceTraffic 5 held, a
// batch of SpaceDisk null and DepotDiskUsed 7 ends with SpaceTraffic 5 and DepotDiskUsed 7. An
// empty batch succeeds without a new time stamp and leaves m_RequestedAsap as it was.
bool CSpaceStatistics::updateStats(const QHash<Type, QVariant> &values)
{
    if (values.isEmpty())
        return true;
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // The merge works on a copy that replaces the map only once the
    // transaction committed: after a rollback the map would otherwise hold
    // values no row has, and records with the IDs of inserts that went back.
    QHash<Type, CDBSpaceMeta> records = m_Records;
    for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
        auto it = records.find(value.key());
        if (value.value().isNull()) {
            if (it == records.end())
                continue;
            // Copied out first, because erase() destroys the entry that the iterator refers to.
            CDBSpaceMeta record = it.value();
            records.erase(it);
            if (record.getID() != 0 && !record.deleteDB())
                return false;
            continue;
        }
        if (it == records.end())
            it = records.insert(value.key(), createSpaceMeta(value.key(), value.value()));
        else
            it.value().setMetaValue(value.value());
        // Commits the entry inside the working map, not a copy of it, so whatever the commit sets
        // in the record, such as a new row's ID, is kept.
        if (!it.value().commitDB(CDBSpaceMeta::CommitAuto))
            return false;
    }
    if (!transaction.commit())
        return false;
    m_Records = records;
    m_SetTime = spaceStatisticsNow();
    m_RequestedAsap = false;
    return true;
}

CSpaceStatistics::CStatisticValues CSpaceStatistics::getValues() const
{
    CStatisticValues values;
    for (auto it = m_Records.constBegin(); it != m_Records.constEnd(); ++it)
        values.insert(it.key(), it.value().getMetaValue());
    return values;
}

// A Space ID of 0 fails before clear(), so memory stays as it was. After a load m_SetTime is 0:
// values read from rows do not count as freshly set.
bool CSpaceStatistics::initFromDB()
{
    if (m_SpaceID == 0) {
        kmPrintAssert("m_SpaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    clear();
    const QList<CDBSpaceMeta> rows
        = CDBSpaceMeta::getAllEntriesForSpace(m_SpaceID, CDBSpaceMetaType::Local);
    for (const CDBSpaceMeta &row : rows) {
        const Type type = typeForName(row.getMetaName());
        // Rows with names unknown here are skipped but stay in the database. If two rows share a
        // name, the later one in the list wins.
        if (type != Type(0))
            m_Records.insert(type, row);
    }
    return true;
}

// Resets memory only; the rows stay.
void CSpaceStatistics::clear()
{
    m_Records.clear();
    m_SetTime = 0;
    m_RequestedAsap = false;
}

// Both halves must be present: a limit without the used amount gives false.
bool CSpaceStatistics::hasDepotTrafficInfos() const
{
    return m_Records.contains(DepotTrafficLimit) && m_Records.contains(DepotTrafficUsed);
}

bool CSpaceStatistics::hasDepotVolumeInfos() const
{
    return m_Records.contains(DepotDiskLimit) && m_Records.contains(DepotDiskUsed);
}

// Does not commit the record; that is left to the caller, which may also keep it in memory only.
CDBSpaceMeta CSpaceStatistics::createSpaceMeta(Type type, const QVariant &value) const
{
    CDBSpaceMeta meta;
    meta.setType(CDBSpaceMetaType::Local);
    meta.setSpaceID(m_SpaceID);
    meta.setMetaName(nameForType(type));
    meta.setMetaValue(value);
    return meta;
}

// Empty text either leaves the statistic out, so that updateStats() does not touch it, or enters a
// null, which updateStats() takes as removal.
void CSpaceStatistics::CStatisticValues::setFromString(
    Type statistic, const QString &text, QMetaType::Type type, bool skipEmpty)
{
    if (text.isEmpty()) {
        if (!skipEmpty)
            insert(statistic, QVariant());
        return;
    }
    QVariant value(text);
    // Text that does not convert adds no entry: as ULongLong, "1024" is entered as the number
    // 1024, while "abc" is dropped.
    if (value.convert(int(type)))
        insert(statistic, value);
}
