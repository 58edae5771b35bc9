#include "transfer/UploadResource.h"

#include <QDebug>
#include <QMetaType>

#include "kernel/Logging.h"

namespace {

// The name under which the flags type travels in QVariants and queued calls.
void uploadResourceRegisterTypes()
{
    static const int flagsType
        = qRegisterMetaType<CDBTransferOutFlag::Flags>("CDBTransferOutFlag::TransferOutFlags");
    Q_UNUSED(flagsType)
}

} // namespace

CUploadResource::CUploadResource()
{
    uploadResourceRegisterTypes();
}

CUploadResource::CUploadResource(unsigned int id, const QByteArray &globalID, unsigned int spaceID,
    const QVector<unsigned int> &versionIDs, long long size, CTransferTypes::Type type,
    CDBTransferOutFlag::Flags flags, const QByteArray &blobMD5, const QByteArray &event)
    : CUploadResource()
{
    setID(id);
    setGlobalID(globalID);
    setSpaceID(spaceID);
    setVersionIDs(versionIDs);
    setSize(size);
    setType(type);
    setFlags(flags);
    setBlobMD5(blobMD5);
    setEvent(event);
}

bool CUploadResource::commitDB(CommitMode mode)
{
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CUploadResource::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CUploadResource::isValid(bool withID) const
{
    if (isEmptyRecord())
        return false;
    return !withID || m_Data->ID != 0;
}

QString CUploadResource::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CUploadResource");
    return QStringLiteral("ID: %1 SID: %2 GID: %3 T: %4")
        .arg(m_Data->ID)
        .arg(m_Data->SpaceID)
        .arg(QString::fromLatin1(m_Data->GlobalID))
        .arg(int(m_Data->Type));
}

void CUploadResource::setID(unsigned int id) { m_Data->ID = id; }
void CUploadResource::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CUploadResource::setType(CTransferTypes::Type type) { m_Data->Type = type; }
void CUploadResource::setSize(qint64 size) { m_Data->Size = size; }
void CUploadResource::setFlags(CDBTransferOutFlag::Flags flags) { m_Data->Flags = flags; }
void CUploadResource::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }
void CUploadResource::setBlobMD5(QByteArray blobMD5) { m_Data->BlobMD5 = blobMD5; }
void CUploadResource::setEvent(QByteArray event) { m_Data->Event = event; }

void CUploadResource::setFlag(CDBTransferOutFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
}

void CUploadResource::setVersionIDs(const QVector<unsigned int> &versionIDs)
{
    m_Data->VersionIDs = versionIDs;
}
void CUploadResource::setTransferredBytes(qint64 bytes) { m_Data->TransferredBytes = bytes; }
void CUploadResource::setTransferSize(qint64 size) { m_Data->TransferSize = size; }
void CUploadResource::setHostTransfer(CHostTransfer *transfer) { m_Data->HostTransfer = transfer; }

void CUploadResource::abortTransfer()
{
    m_Data.detach();
    if (CHostTransfer *transfer = m_Data->HostTransfer.data())
        transfer->abort();
}

void CUploadResource::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyField(QStringLiteral("ID"), &CUploadResourceData::ID, &CUploadResource::setID);
    copyField(QStringLiteral("SpaceID"), &CUploadResourceData::SpaceID, &CUploadResource::setSpaceID);
    copyField(QStringLiteral("Type"), &CUploadResourceData::Type, &CUploadResource::setType,
        columnType<EnumAsIntPrivate>());
    // The column is NOT NULL in every stored database: an upload without a
    // global ID (a message before it is named) is written with an empty one
    // rather than NULL, which the table would refuse.
    copyField(QStringLiteral("GlobalID"), &CUploadResourceData::GlobalID,
        &CUploadResource::setGlobalID, columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("Size"), &CUploadResourceData::Size, &CUploadResource::setSize);
    copyField(QStringLiteral("Flags"), &CUploadResourceData::Flags, &CUploadResource::setFlags,
        columnType<FlagsAsIntPrivate>());
    copyField(QStringLiteral("BlobMD5"), &CUploadResourceData::BlobMD5,
        &CUploadResource::setBlobMD5, columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("Event"), &CUploadResourceData::Event, &CUploadResource::setEvent,
        columnType<EmptyByteArrayIfNull>());
}

QDebug operator<<(QDebug debug, const CUploadResource &resource)
{
    debug.noquote().nospace() << resource.toString();
    return debug;
}

qint64 CUploadResourceData::getReservationSize(CTransferTypes::Type type, qint64 size)
{
    switch (type) {
    case CTransferTypes::DB_TRANSFEROUT_BLOB:
        // Small packages still get room for the archive's own overhead.
        return qMax<qint64>(4194304, qint64(double(size) * 1.01));
    case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB:
        return qint64(double(size) * 1.01);
    case CTransferTypes::DB_TRANSFEROUT_MESSAGE:
    case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE:
    case CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB:
        return qint64(double(size) * 1.0);
    default:
        return 0;
    }
}
