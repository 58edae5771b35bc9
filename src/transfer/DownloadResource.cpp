#include "transfer/DownloadResource.h"

#include <QDebug>
#include <QMetaType>

#include "kernel/Logging.h"

namespace {

// The name under which the flags type travels in QVariants and queued calls.
void downloadResourceRegisterTypes()
{
    static const int flagsType
        = qRegisterMetaType<CDBTransferLoadFlag::Flags>("CDBTransferLoadFlag::TransferLoadFlags");
    Q_UNUSED(flagsType)
}

} // namespace

CDownloadResource::CDownloadResource()
{
    downloadResourceRegisterTypes();
}

bool CDownloadResource::commitDB(CommitMode mode)
{
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDownloadResource::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDownloadResource::isValid(bool withID) const
{
    if (isEmptyRecord())
        return false;
    return !withID || m_Data->ID != 0;
}

QString CDownloadResource::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDownloadResource");
    return QStringLiteral("ID: %1 SID: %2 GID: %3 T: %4")
        .arg(m_Data->ID)
        .arg(m_Data->SpaceID)
        .arg(QString::fromLatin1(m_Data->GlobalID))
        .arg(int(m_Data->Type));
}

void CDownloadResource::setID(unsigned int id) { m_Data->ID = id; }
void CDownloadResource::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDownloadResource::setType(CTransferTypes::Type type) { m_Data->Type = type; }
void CDownloadResource::setSize(qint64 size) { m_Data->Size = size; }
void CDownloadResource::setFlags(CDBTransferLoadFlag::Flags flags) { m_Data->Flags = flags; }
void CDownloadResource::setGlobalID(QByteArray globalID) { m_Data->GlobalID = globalID; }

void CDownloadResource::setFlag(CDBTransferLoadFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
}

void CDownloadResource::setVersionIDs(const QVector<unsigned int> &versionIDs)
{
    m_Data->VersionIDs = versionIDs;
}
void CDownloadResource::setTransferredBytes(qint64 bytes) { m_Data->TransferredBytes = bytes; }
void CDownloadResource::setTransferSize(qint64 size) { m_Data->TransferSize = size; }
void CDownloadResource::setHostTransfer(CHostTransfer *transfer) { m_Data->HostTransfer = transfer; }
void CDownloadResource::setFailureCount(int count) { m_Data->FailureCount = count; }
void CDownloadResource::setRetryCount(int count) { m_Data->RetryCount = count; }

void CDownloadResource::abortTransfer()
{
    m_Data.detach();
    if (CHostTransfer *transfer = m_Data->HostTransfer.data())
        transfer->abort();
}

void CDownloadResource::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDownloadResourceData::ID, &CDownloadResource::setID);
    copyField(QStringLiteral("SpaceID"), &CDownloadResourceData::SpaceID,
        &CDownloadResource::setSpaceID);
    copyField(QStringLiteral("Type"), &CDownloadResourceData::Type, &CDownloadResource::setType,
        columnType<EnumAsIntPrivate>());
    // NOT NULL in every stored database: an empty resource ID is written
    // empty, never as NULL, which the table would refuse.
    copyField(QStringLiteral("ResourceID"), &CDownloadResourceData::GlobalID,
        &CDownloadResource::setGlobalID, columnType<EmptyByteArrayIfNull>());
    copyField(QStringLiteral("Size"), &CDownloadResourceData::Size, &CDownloadResource::setSize);
    copyField(QStringLiteral("Flags"), &CDownloadResourceData::Flags, &CDownloadResource::setFlags,
        columnType<FlagsAsIntPrivate>());
}

QDebug operator<<(QDebug debug, const CDownloadResource &resource)
{
    debug.noquote().nospace() << resource.toString();
    return debug;
}
