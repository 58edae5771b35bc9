#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QVector>

#include "db/DBObject.h"
#include "db/TransferTypes.h"
#include "transfer/HostTransfer.h"

// The values a queued download (tbl_transferload) and a queued upload
// (tbl_transferout) share: the stored columns ID, SpaceID, Type, the global
// ID and Size, and the members of the running transfer that live only in
// memory (VersionIDs, TransferredBytes, TransferSize, HostTransfer), which are
// never loaded or written but do take part in equality. Each record's data
// class derives from this and adds its own columns.
struct CTransferResourceFields
{
    CTransferTypes::Type Type = CTransferTypes::DB_TRANSFER_NONE;
    unsigned int ID = 0;
    unsigned int SpaceID = 0;
    QByteArray GlobalID;
    // The versions whose content the transfer carries.
    QVector<unsigned int> VersionIDs;
    qint64 Size = 0;
    qint64 TransferredBytes = 0;
    // -1 until the size of the running transfer is known.
    qint64 TransferSize = -1;
    QPointer<CHostTransfer> HostTransfer;

    bool sameFields(const CTransferResourceFields &other) const
    {
        return Type == other.Type && ID == other.ID && SpaceID == other.SpaceID
            && GlobalID == other.GlobalID && Size == other.Size
            && TransferredBytes == other.TransferredBytes && TransferSize == other.TransferSize
            && HostTransfer.data() == other.HostTransfer.data() && VersionIDs == other.VersionIDs;
    }
};

// What CDownloadResource and CUploadResource share as records: the accessors
// of the shared fields, deleteDB, isValid, the text form and abortTransfer.
// Derived is the record class, Data its data class (a QSharedData that derives
// from CTransferResourceFields). Every setter detaches, so a change never shows
// in another copy.
template<class Derived, class Data>
class CTransferResource : public CDBObject<Derived, Data>
{
public:
    bool deleteDB() override
    {
        this->m_Data.detach();
        return CDBObject<Derived, Data>::template deleteDB<unsigned int>(this->m_Data->ID);
    }
    bool isValid(bool withID) const override
    {
        if (this->isEmptyRecord())
            return false;
        return !withID || this->m_Data->ID != 0;
    }

    CTransferTypes::Type getType() const { return this->m_Data->Type; }
    unsigned int getID() const { return this->m_Data->ID; }
    unsigned int getSpaceID() const { return this->m_Data->SpaceID; }
    QByteArray getGlobalID() const { return this->m_Data->GlobalID; }
    QVector<unsigned int> getVersionIDs() const { return this->m_Data->VersionIDs; }
    qint64 getSize() const { return this->m_Data->Size; }
    qint64 getTransferredBytes() const { return this->m_Data->TransferredBytes; }
    qint64 getTransferSize() const { return this->m_Data->TransferSize; }
    QPointer<CHostTransfer> getHostTransfer() const { return this->m_Data->HostTransfer; }

    void setID(unsigned int id) { this->m_Data->ID = id; }
    void setSpaceID(unsigned int spaceID) { this->m_Data->SpaceID = spaceID; }
    void setType(CTransferTypes::Type type) { this->m_Data->Type = type; }
    void setSize(qint64 size) { this->m_Data->Size = size; }
    void setGlobalID(QByteArray globalID) { this->m_Data->GlobalID = globalID; }

    // Memory only.
    void setVersionIDs(const QVector<unsigned int> &versionIDs) { this->m_Data->VersionIDs = versionIDs; }
    void setTransferredBytes(qint64 bytes) { this->m_Data->TransferredBytes = bytes; }
    void setTransferSize(qint64 size) { this->m_Data->TransferSize = size; }
    void setHostTransfer(CHostTransfer *transfer) { this->m_Data->HostTransfer = transfer; }

    // Asks the transfer object, when it still exists, to stop its protocols;
    // the record itself does not change.
    void abortTransfer()
    {
        this->m_Data.detach();
        if (CHostTransfer *transfer = this->m_Data->HostTransfer.data())
            transfer->abort();
    }

protected:
    // "empty <className>" for the empty record, else ID, Space, global ID and type.
    QString resourceText(const char *className) const
    {
        if (this->isEmptyRecord())
            return QStringLiteral("empty %1").arg(QLatin1String(className));
        return QStringLiteral("ID: %1 SID: %2 GID: %3 T: %4")
            .arg(this->m_Data->ID)
            .arg(this->m_Data->SpaceID)
            .arg(QString::fromLatin1(this->m_Data->GlobalID))
            .arg(int(this->m_Data->Type));
    }

    // The shared stored columns, in the order both tables list them: ID,
    // SpaceID, Type, the global ID under its column name, Size.
    void copyResourceFields(const QString &globalIDColumn)
    {
        using CDBObjectPrivate::columnType;
        using CDBObjectPrivate::EnumAsIntPrivate;
        using CTR = CTransferResource;
        // NOT NULL in every stored database: an empty global ID (a message
        // before it is named) is written empty, never as NULL, which the
        // table would refuse.
        this->copyField(QStringLiteral("ID"), dataMember(&CTransferResourceFields::ID), &CTR::setID);
        this->copyField(QStringLiteral("SpaceID"), dataMember(&CTransferResourceFields::SpaceID), &CTR::setSpaceID);
        this->copyField(QStringLiteral("Type"), dataMember(&CTransferResourceFields::Type), &CTR::setType,
            columnType<EnumAsIntPrivate>());
        this->copyField(globalIDColumn, dataMember(&CTransferResourceFields::GlobalID), &CTR::setGlobalID,
            columnType<EmptyByteArrayIfNull>());
        this->copyField(QStringLiteral("Size"), dataMember(&CTransferResourceFields::Size), &CTR::setSize);
    }

private:
    template<typename T>
    static T Data::*dataMember(T CTransferResourceFields::*member)
    {
        return static_cast<T Data::*>(member);
    }
};
