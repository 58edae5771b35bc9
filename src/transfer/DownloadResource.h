#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QVector>

#include "db/DBObject.h"
#include "transfer/DownloadResourceData.h"

class QDebug;

// The record of one tbl_transferload row: a blob or resource waiting to be
// fetched; its global ID is stored in the column ResourceID. The transfer
// manager creates, loads, changes and deletes these records on its threads;
// one record object is used by one thread at a time, copies may travel.
//
// The members of the running transfer (version IDs, byte counts, the transfer
// object, failure and retry counts) live only in memory: a loaded record has them at their defaults and
// a commit never writes them. Every setter detaches, so a change never shows
// in another copy.
class CDownloadResource : public CDBObject<CDownloadResource, CDownloadResourceData>
{
public:
    CDownloadResource();

    static QString getTableName() { return QStringLiteral("tbl_transferload"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    bool isValid(bool withID) const override;
    QString toString() const override;

    CTransferTypes::Type getType() const { return m_Data->Type; }
    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    QByteArray getGlobalID() const { return m_Data->GlobalID; }
    QVector<unsigned int> getVersionIDs() const { return m_Data->VersionIDs; }
    qint64 getSize() const { return m_Data->Size; }
    qint64 getTransferredBytes() const { return m_Data->TransferredBytes; }
    qint64 getTransferSize() const { return m_Data->TransferSize; }
    QPointer<CHostTransfer> getHostTransfer() const { return m_Data->HostTransfer; }
    CDBTransferLoadFlag::Flags getFlags() const { return m_Data->Flags; }
    int getFailureCount() const { return m_Data->FailureCount; }
    int getRetryCount() const { return m_Data->RetryCount; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setType(CTransferTypes::Type type);
    void setSize(qint64 size);
    void setFlags(CDBTransferLoadFlag::Flags flags);
    void setGlobalID(QByteArray globalID);
    // Sets the bit when on, else clears it; the other bits stay.
    void setFlag(CDBTransferLoadFlag::Flag flag, bool on);

    // Memory only.
    void setVersionIDs(const QVector<unsigned int> &versionIDs);
    void setTransferredBytes(qint64 bytes);
    void setTransferSize(qint64 size);
    void setHostTransfer(CHostTransfer *transfer);
    void setFailureCount(int count);
    void setRetryCount(int count);

    // Asks the transfer object, when it still exists, to stop its protocols;
    // the record itself does not change.
    void abortTransfer();

protected:
    void copyFields() override;
};

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDownloadResource &resource);
