#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QVector>

#include "db/DBObject.h"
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
class CUploadResource : public CDBObject<CUploadResource, CUploadResourceData>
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
    CDBTransferOutFlag::Flags getFlags() const { return m_Data->Flags; }
    QByteArray getBlobMD5() const { return m_Data->BlobMD5; }
    QByteArray getEvent() const { return m_Data->Event; }

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setType(CTransferTypes::Type type);
    void setSize(qint64 size);
    void setFlags(CDBTransferOutFlag::Flags flags);
    void setGlobalID(QByteArray globalID);
    void setBlobMD5(QByteArray blobMD5);
    void setEvent(QByteArray event);
    // Sets the bit when on, else clears it; the other bits stay.
    void setFlag(CDBTransferOutFlag::Flag flag, bool on);

    // Memory only.
    void setVersionIDs(const QVector<unsigned int> &versionIDs);
    void setTransferredBytes(qint64 bytes);
    void setTransferSize(qint64 size);
    void setHostTransfer(CHostTransfer *transfer);

    // Asks the transfer object, when it still exists, to stop its protocols;
    // the record itself does not change.
    void abortTransfer();

protected:
    void copyFields() override;
};

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CUploadResource &resource);
