#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include "db/DBGlobal.h"
#include "db/DBObject.h"
#include "db/DBPackageData.h"

class QDebug;

// The record of one tbl_package row: the local container of version contents
// for one resource ID in a Space's version cache, with its state, error
// state, size, the time its state last changed and the time it was last read.
// Written by the version archive and caches; transfer scheduling creates rows
// for queued downloads and reads the rows in error when it starts.
//
// A row comes into being only in the states S_NEW, S_DOWNLOADED or
// S_ON_SERVER (commitDB() refuses to insert any other); later states are
// reached by updates. Times are milliseconds since 1970 UTC read as cached
// UTC date-times (a stored 0 reads as 1970-01-01 00:00:00.000).
class CDBPackage : public CDBObject<CDBPackage, CDBPackageData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_package"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    bool isValid(bool checkID) const override;
    QString toString() const override;

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    CVersionCacheEnums::Status getStatus() const { return m_Data->Status; }
    CVersionCacheEnums::ErrorStatus getErrorStatus() const { return m_Data->ErrorStatus; }
    qint64 getSize() const { return m_Data->Size; }
    QByteArray getResourceID() const { return m_Data->ResourceID; }
    double getStatusUpdateTimeDouble() const { return m_Data->StatusUpdateTime; }
    double getAccessTimeDouble() const { return m_Data->AccessTime; }
    QDateTime getStatusUpdateTime() const;
    QDateTime getAccessTime() const;

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setStatus(CVersionCacheEnums::Status status);
    void setErrorStatus(CVersionCacheEnums::ErrorStatus errorStatus);
    void setSize(qint64 size);
    void setResourceID(QByteArray resourceID);
    // Caches the date-time as given; stores its milliseconds (0 when null or invalid).
    void setStatusUpdateTime(const QDateTime &time);
    void setAccessTime(const QDateTime &time);
    // An equal value changes nothing; another one drops the cached date-time.
    void setStatusUpdateTimeDouble(double msecs);
    void setAccessTimeDouble(double msecs);

    // Zero or one package; no row gives an empty record with ok true.
    static CDBPackage getEntryByResourceID(const QByteArray &resourceID, bool *ok = nullptr);
    // Every package whose error state is set; one broken row empties the
    // list and sets ok false.
    static QList<CDBPackage> getEntriesWithError(bool *ok = nullptr);
    static QList<CDBPackage> getPackagesForCleanupCheck(const QDateTime &statusUpdatedBefore,
        const QDateTime &accessedBefore, CDBGlobal::Limit limit, unsigned int lastID,
        bool *ok = nullptr);

protected:
    void copyFields() override;
};

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBPackage &package);
