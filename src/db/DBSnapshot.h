#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>

#include "db/DBObject.h"
#include "db/DBSnapshotData.h"
#include "db/SnapshotEnums.h"

class CEvent;
class CSpace;
class QDebug;

// The record of one tbl_snapshot row: a snapshot of a Space's database that a
// member wrote and uploaded as a blob, with its phase in the snapshot life
// cycle. Used by the snapshot task and the transfer manager; the record only
// stores the phase, it does not move it.
//
// A value on the record template, with the time caches of the version record
// (one thread at a time for a record and the copies sharing its data).
class CDBSnapshot : public CDBObject<CDBSnapshot, CDBSnapshotData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_snapshot"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // The empty record is invalid without a log line; any other invalid
    // record is logged at [Critical] with its text form.
    bool isValid(bool withID) const override;
    QString toString() const override;
    // A record that holds no row: the lookups' answer for "no such snapshot".
    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    unsigned int getDatabaseVersion() const { return m_Data->DatabaseVersion; }
    qint64 getSize() const { return m_Data->Size; }
    CSnapshotEnums::Phase getPhase() const { return m_Data->Phase; }
    double getCreateTimeDouble() const { return m_Data->CreateTime; }
    double getDeleteTimeDouble() const { return m_Data->DeleteTime; }
    // A stored 0 reads as 1970-01-01T00:00:00.000Z.
    QDateTime getCreateTime() const;
    // A stored 0 reads as a null date-time (not deleted).
    QDateTime getDeleteTime() const;
    QByteArray getCreatorGlobalID() const { return m_Data->CreatorGlobalID; }
    QByteArray getDeleterGlobalID() const { return m_Data->DeleterGlobalID; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    QByteArray getResourceID() const { return m_Data->ResourceID; }
    QString getKernelVersion() const { return m_Data->KernelVersion; }
    QString getSpaceLogPosition() const { return m_Data->SpaceLogPosition; }
    QByteArray getFingerprint() const { return m_Data->Fingerprint; }
    const CDBSnapshotData &data() const { return *m_Data; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setDatabaseVersion(unsigned int version);
    void setPhase(CSnapshotEnums::Phase phase);
    void setSize(qint64 size);
    // Caches the date-time as given; stores its milliseconds (0 when null or invalid).
    void setCreateTime(const QDateTime &time);
    void setDeleteTime(const QDateTime &time);
    // Stores the milliseconds and drops a cached date-time; the same value
    // changes nothing.
    void setCreateTimeDouble(double msecs);
    void setDeleteTimeDouble(double msecs);
    void setFingerprint(QByteArray fingerprint);
    void setGlobalID(QByteArray globalID);
    void setResourceID(QByteArray resourceID);
    void setCreatorGlobalID(QByteArray globalID);
    void setDeleterGlobalID(QByteArray globalID);
    void setKernelVersion(QString version);
    void setSpaceLogPosition(QString position);

    // The record a create- or delete-snapshot event describes; the caller
    // sets the Space and the phase before committing it. It reads the event
    // views, so it is defined beside CSnapshotTask::fromEvent, which it calls.
    static CDBSnapshot fromEvent(const CEvent &ev);
    static CDBSnapshot getEntryByGlobalID(const QByteArray &globalID, bool *ok = nullptr);
    static CDBSnapshot getEntryByResourceID(const QByteArray &resourceID, bool *ok = nullptr);
    static QList<CDBSnapshot> getEntriesBySpaceID(unsigned int spaceID, bool *ok = nullptr);
    // An empty set means every phase.
    static QList<CDBSnapshot> getEntriesBySpaceIDAndPhases(
        unsigned int spaceID, const QSet<CSnapshotEnums::Phase> &phases, bool *ok = nullptr);
    // The Space's snapshot in the phases that covers the latest log position,
    // up to the database version (0: any) and, in point-in-time recovery, not
    // beyond the recovery position; a default record when none qualifies.
    // It reads the Space, so it is defined beside
    // CSnapshotTask::getMostRecentSnapshot, which it calls.
    static CDBSnapshot getMostRecentSnapshot(
        CSpace *space, const QSet<CSnapshotEnums::Phase> &phases, unsigned int maxDatabaseVersion);

protected:
    void copyFields() override;
};

using CDBSnapshotList = QList<CDBSnapshot>;

Q_DECLARE_METATYPE(CDBSnapshot)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBSnapshot &snapshot);
