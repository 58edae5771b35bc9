#pragma once

#include <QHash>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include "db/DBSpaceMeta.h"

// The values a Space's server reports about the Space and the depot that
// holds it (traffic and disk limits and use, snapshot settings, blob clean-up,
// the limits of the KMPv3 records, the automatic trash task). Each value is
// kept in memory and persisted as one Local row of tbl_spacemeta under its
// key (SpaceMetaName), its value stored as text:
//
//   Type 6 (SpaceDisk) = 5  ->  SpaceID 1 | "com.kavrimond.space-disk" | "5" | Type 0
//
// A copyable value without a lock of its own: the owning CSpace reads it
// under its read lock and changes it under its write lock; the database
// writes open their own transaction.
class CSpaceStatistics
{
public:
    // 0 means no statistic; 15 is not used.
    enum Type {
        DepotTrafficLimit = 1,
        DepotTrafficUsed = 2,
        DepotDiskLimit = 3,
        DepotDiskUsed = 4,
        SpaceTraffic = 5,
        SpaceDisk = 6,
        PitLastSnapshotId = 7,
        PitSnapshotFrequency = 8,
        PitSnapshotMaxAge = 9,
        BlobCleanupPhase = 10,
        BlobCleanupStartTime = 11,
        BlobCleanupLogPosition = 12,
        BlobCleanupSnapshotLogPosition = 13,
        LastServerChangeId = 14,
        KMPv3SoftLockMaxId = 16,
        KMPv3SoftLockMaxAge = 17,
        KMPv3SoftLockEnabled = 18,
        KMPv3SettingsMaxId = 19,
        KMPv3SettingsMaxAge = 20,
        KMPv3SettingsEnabled = 21,
        KMPv3ReadConfirmationMaxId = 22,
        KMPv3ReadConfirmationMaxAge = 23,
        KMPv3ReadConfirmationEnabled = 24,
        KMPv3TaskSynchronizationMaxId = 25,
        KMPv3TaskSynchronizationMaxAge = 26,
        KMPv3TaskSynchronizationEnabled = 27,
        LastTrashTaskTime = 28,
        LastTrashTaskLogPosition = 29,
    };

    // A set of new values; a null value asks for the statistic's removal.
    class CStatisticValues : public QHash<Type, QVariant>
    {
    public:
        // Empty text: nothing with skipEmpty, else a removal request. Other
        // text is stored only when it converts to `type` ("12a" does not
        // become a number); a stored value replaces an earlier one.
        void setFromString(
            Type statistic, const QString &text, QMetaType::Type type, bool skipEmpty);
    };

    CSpaceStatistics() = default;
    explicit CSpaceStatistics(quint32 spaceID)
        : m_SpaceID(spaceID)
    {
    }

    // The key of the type; an unknown type asserts and gives an empty text.
    static QString nameForType(Type type);
    // The type with the key; 0 for a key that names no statistic.
    static Type typeForName(const QString &name);

    // The value converted to T (long long, unsigned long long or QString);
    // the default when absent or not convertible, the zero of T when the
    // conversion fails.
    template<typename T>
    T get(Type type, const T &defaultValue) const;
    // Sets (a null value removes) one statistic; `write` stores it in the
    // database, `stampTime` sets the set time. No signal. A failed write
    // leaves the value in memory as it was.
    template<typename T>
    bool set(Type type, const T &value, bool write, bool stampTime)
    {
        return setVariant(type, QVariant::fromValue(value), write, stampTime);
    }

    // Merges the values and stores them in one transaction; on success stamps
    // the set time and clears the request flag. On failure nothing is stored
    // and memory keeps the values it had.
    bool updateStats(const QHash<Type, QVariant> &values);
    CStatisticValues getValues() const;
    // Loads the Space's statistics from tbl_spacemeta; rows of other keys
    // are skipped.
    bool initFromDB();
    // Forgets everything in memory (values, set time, request flag).
    void clear();

    bool hasDepotTrafficInfos() const;
    bool hasDepotVolumeInfos() const;
    bool has(Type type) const { return m_Records.contains(type); }

    // A new, unstored row for the statistic.
    CDBSpaceMeta createSpaceMeta(Type type, const QVariant &value) const;

    quint32 getSpaceID() const { return m_SpaceID; }
    // Milliseconds since 1970 (UTC) of the last stored values; 0 for none
    // since the last load or clear.
    qint64 getSetTime() const { return m_SetTime; }
    void setSetTime(qint64 msecs) { m_SetTime = msecs; }
    bool isRequestedAsap() const { return m_RequestedAsap; }
    void setRequestedAsap(bool asap) { m_RequestedAsap = asap; }

private:
    bool setVariant(Type type, const QVariant &value, bool write, bool stampTime);

    quint32 m_SpaceID = 0;
    QHash<Type, CDBSpaceMeta> m_Records;
    qint64 m_SetTime = 0;
    bool m_RequestedAsap = false;
};

extern template long long CSpaceStatistics::get<long long>(Type, const long long &) const;
extern template unsigned long long CSpaceStatistics::get<unsigned long long>(
    Type, const unsigned long long &) const;
extern template QString CSpaceStatistics::get<QString>(Type, const QString &) const;
