#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "transfer/TransferResource.h"
#include "transfer/UploadResourceData.h"

class QDebug;

// The record of one tbl_transferout row: a pending upload (blob, message,
// snapshot blob or message, published blob or its meta data) or a pending
// delete on the server, by its type. The transfer manager creates, loads,
// changes and deletes these records on its threads; one record object is used
// by one thread at a time, copies may travel.
//
// The members of the running transfer (version IDs, byte counts, the transfer
// object) live only in memory: a loaded record has them at their defaults and
// a commit never writes them. Every setter detaches, so a change never shows
// in another copy.
class CUploadResource : public CTransferResource<CUploadResource, CUploadResourceData>
{
public:
    CUploadResource();
    // A queued upload as the message builder makes it: a default record with
    // the values set in this order, so the loaded data keeps the defaults.
    // With id 0 the first CommitAuto inserts the row and stores its ID. The
    // version IDs stay in memory.
    CUploadResource(unsigned int id, const QByteArray &globalID, unsigned int spaceID,
        const QVector<unsigned int> &versionIDs, long long size, CTransferTypes::Type type,
        CDBTransferOutFlag::Flags flags, const QByteArray &blobMD5, const QByteArray &event);

    static QString getTableName() { return QStringLiteral("tbl_transferout"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    QString toString() const override;

    CDBTransferOutFlag::Flags getFlags() const { return m_Data->Flags; }
    QByteArray getBlobMD5() const { return m_Data->BlobMD5; }
    QByteArray getEvent() const { return m_Data->Event; }

    void setFlags(CDBTransferOutFlag::Flags flags);
    void setBlobMD5(QByteArray blobMD5);
    void setEvent(QByteArray event);
    // Sets the bit when on, else clears it; the other bits stay.
    void setFlag(CDBTransferOutFlag::Flag flag, bool on);

protected:
    void copyFields() override;
};

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CUploadResource &resource);
