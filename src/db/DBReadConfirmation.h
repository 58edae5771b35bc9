#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include "db/DBObject.h"
#include "db/DBReadConfirmationData.h"

class QDebug;

// The record of one tbl_readconfirmation row: one member has read (opened) one
// version, at a time. Confirmations travel through the Space's metadata on
// the storage server; one fetched from there first carries only the version's
// global ID and the member's registration name, and the local IDs are filled
// in later by CDBAPI::lookUpAndUpdateLocalIDsForReadConfirmations().
//
// Written and read by the read-confirmation task of the synchronizer. A value
// used on one thread at a time; the time cache fills inside the shared data.
class CDBReadConfirmation : public CDBObject<CDBReadConfirmation, CDBReadConfirmationData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_readconfirmation"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // Space, remote ID and time set; the version as local IDs (file and
    // version) or as global ID; the member as local ID or name; with checkID
    // a row ID. Any other non-empty record logs its text at Critical level.
    bool isValid(bool checkID) const override;
    QString toString() const override;

    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    unsigned int getFileID() const { return m_Data->FileID; }
    unsigned int getVersionID() const { return m_Data->VersionID; }
    unsigned int getUserID() const { return m_Data->UserID; }
    quint64 getRemoteID() const { return m_Data->RemoteID; }
    double getConfirmationTimeDouble() const { return m_Data->ConfirmationTime; }
    // The cached date-time; filled from the milliseconds (in UTC, 0 reading
    // as 1970-01-01T00:00:00Z) when empty.
    QDateTime getConfirmationTime() const;
    QByteArray getVersionGlobalID() const { return m_Data->VersionGlobalID; }
    QString getUserName() const { return m_Data->UserName; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setFileID(unsigned int fileID);
    void setVersionID(unsigned int versionID);
    void setUserID(unsigned int userID);
    void setRemoteID(quint64 remoteID);
    void setVersionGlobalID(QByteArray versionGlobalID);
    void setUserName(QString userName);
    // Caches the date-time as given; stores its milliseconds (0 when null or invalid).
    void setConfirmationTime(const QDateTime &time);
    // An equal value changes nothing; another drops the cached date-time.
    void setConfirmationTimeDouble(double msecs);

    // Zero or one row: no row gives an empty record with ok true.
    static CDBReadConfirmation getEntryByRemoteID(quint64 remoteID, bool *ok = nullptr);
    static CDBReadConfirmation getEntryByVersionGlobalIDUserRegName(
        const QByteArray &versionGlobalID, const QString &userName, bool *ok = nullptr);

protected:
    void copyFields() override;
};

Q_DECLARE_METATYPE(CDBReadConfirmation)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBReadConfirmation &confirmation);
