#pragma once

#include <QString>

#include "transfer/DownloadResourceData.h"
#include "transfer/TransferResource.h"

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
class CDownloadResource : public CTransferResource<CDownloadResource, CDownloadResourceData>
{
public:
    CDownloadResource();

    static QString getTableName() { return QStringLiteral("tbl_transferload"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    QString toString() const override;

    CDBTransferLoadFlag::Flags getFlags() const { return m_Data->Flags; }
    int getFailureCount() const { return m_Data->FailureCount; }
    int getRetryCount() const { return m_Data->RetryCount; }

    void setFlags(CDBTransferLoadFlag::Flags flags);
    // Sets the bit when on, else clears it; the other bits stay.
    void setFlag(CDBTransferLoadFlag::Flag flag, bool on);

    // Memory only.
    void setFailureCount(int count);
    void setRetryCount(int count);

protected:
    void copyFields() override;
};

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDownloadResource &resource);
