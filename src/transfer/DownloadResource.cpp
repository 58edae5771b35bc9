/*
 * Supplies the parts of the download record that differ from the shared resource record: its
 * flags, two in-memory counters and the list of columns exchanged with the database, while the
 * base does the loading and writing.
 */
#include "transfer/DownloadResource.h"

#include <QDebug>
#include <QMetaType>

#include "kernel/Logging.h"

namespace {

// The name under which the flags type travels in QVariants and queued calls.
void downloadResourceRegisterTypes()
{
    // A function-local static is initialised once, even when several threads construct their first
    // record together.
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
    // Detached first, so the ID handed to the base belongs to this record alone, not to copies
    // sharing its data.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

QString CDownloadResource::toString() const
{
    return resourceText("CDownloadResource");
}

void CDownloadResource::setFlags(CDBTransferLoadFlag::Flags flags) { m_Data->Flags = flags; }

void CDownloadResource::setFlag(CDBTransferLoadFlag::Flag flag, bool on)
{
    m_Data->Flags.setFlag(flag, on);
}

void CDownloadResource::setFailureCount(int count) { m_Data->FailureCount = count; }
void CDownloadResource::setRetryCount(int count) { m_Data->RetryCount = count; }

void CDownloadResource::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    copyResourceFields(QStringLiteral("ResourceID"));
    // Flags pass as an integer; a member without such a line stays in memory only.
    copyField(QStringLiteral("Flags"), &CDownloadResourceData::Flags, &CDownloadResource::setFlags,
        columnType<FlagsAsIntPrivate>());
}

QDebug operator<<(QDebug debug, const CDownloadResource &resource)
{
    debug.noquote().nospace() << resource.toString();
    return debug;
}
