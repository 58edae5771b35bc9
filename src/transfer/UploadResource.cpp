/*
 * Keeps an upload record's values in shared data, ties them to database columns and works out how
 * much cache space an upload needs. Construction runs through the default constructor, which makes
 * the flags type known to Qt, and then through the setters. copyFields() pairs the flags, MD5 and
 * event columns with their members and setters, and commitDB() hands the record's ID to the base
 * class.
 */
#include "transfer/UploadResource.h"

#include <QDebug>
#include <QMetaType>

#include "kernel/Logging.h"

namespace {

// The name under which the flags type travels in QVariants and queued calls.
void uploadResourceRegisterTypes()
{
    // A static local is initialized once, by the first record built, even when threads race for
    // it.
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
    // The record takes its own data before the ID is handed on, so an ID stored by an insert lands
    // here and not in copies that shared the data.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

QString CUploadResource::toString() const
{
    return resourceText("CUploadResource");
}

void CUploadResource::setFlags(CDBTransferOutFlag::Flags flags) { m_Data->Flags = flags; }
void CUploadResource::setBlobMD5(QByteArray blobMD5) { m_Data->BlobMD5 = blobMD5; }
void CUploadResource::setEvent(QByteArray event) { m_Data->Event = event; }

void CUploadResource::setFlag(CDBTransferOutFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
}

void CUploadResource::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyResourceFields(QStringLiteral("GlobalID"));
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

// Fractions of a byte are cut off: a snapshot blob of 150 bytes gives 151, not 151.5. For a plain
// blob of 1000000 bytes the floor wins and gives 4194304, while 500000000 gives 505000000.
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
