// Rows made from disk entries, the permission check of rows from other
// members, and the test for a legacy spreadsheet that another program holds
// open and has changed.

#include "sync/FSDBOperations.h"

#include <QFileInfo>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "db/DBFlags.h"
#include "fs/File.h"
#include "fs/OleCompoundFile.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/FileRecord.h"

namespace {

// The present-on-disk marker of a folder row.
const unsigned int kVersionsDirInFSMarker = 0xFFFFFFFFu;

QString versionsHex4(QFileDevice::Permissions p)
{
    return QStringLiteral("%1").arg(int(p), 4, 16, QLatin1Char(' '));
}

} // namespace

bool CFSDBOperations::entryFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version, CSpace *space)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBFileFlag::Flags flags = CDBFileFlag::Flags(CDBFileFlag::Visible) | CDBFileFlag::OfflineAvailable;
    if (record.isDirectory())
        flags |= CDBFileFlag::Directory;
    file.setFlags(flags);
    double modified = record.getModifyTimeDouble();
    if (modified == 0)
        modified = double(CClock::instance()->currentMSecsSinceEpoch());
    const double created = record.getCreateTimeDouble() != 0 ? record.getCreateTimeDouble() : modified;
    file.setCreateTimeDouble(created);
    file.setSpaceID(space->getSpaceID());
    file.setCreatorID(space->getLocalDeviceID());
    file.setName(record.getName());
    file.setPath(record.getPath());
    file.setAttributes(record.getAttributes());
    file.setPermissions(CFileRecord::mapPermissions(record.getPermissions()));
    file.setFSID(record.getFSID());
    if (record.isDirectory()) {
        file.setCurrentVersionIDInFS(kVersionsDirInFSMarker);
        return true;
    }
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    if (!generator)
        return false;
    file.setGlobalID(generator->createGlobalID());
    version.setFlags(CDBVersionFlag::Flags());
    version.setSpaceID(space->getSpaceID());
    version.setGlobalID(generator->createGlobalID());
    version.setCreateTimeDouble(modified);
    version.setCreatorID(space->getLocalDeviceID());
    version.setSize(record.getSize());
    version.setFingerprint(record.getFingerprint());
    return true;
}

bool CFSDBOperations::fileFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version) const
{
    if (record.isDirectory()) {
        kmPrintAssert("!rec.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return entryFromFS(record, file, version, m_Space);
}

bool CFSDBOperations::dirFromFS(const CFileRecord &record, CDBFile &dir) const
{
    if (!record.isDirectory()) {
        kmPrintAssert("rec.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBVersion scratch;
    return entryFromFS(record, dir, scratch, m_Space);
}

void CFSDBOperations::checkAndCorrectPermissions(CDBFile &file)
{
    const QFileDevice::Permissions masked = QFileDevice::Permissions(int(file.getPermissions()) & 0x7077);
    if (CFile::permissionsSupported(masked, file.isDirectory()))
        return;
    const QFileDevice::Permissions fallback = QFileDevice::Permissions(
        int(file.isDirectory() ? CFile::defaultDirPermissions() : CFile::defaultFilePermissions()) & 0x7077);
    KM_WARNING << qPrintable(QStringLiteral("unsupported permissions received/found: %1, defaulting to: %2")
                                 .arg(versionsHex4(masked), versionsHex4(fallback)));
    file.setPermissions(CFileRecord::mapPermissions(fallback));
}

bool CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(const CPath &filePathAndName)
{
    if (filePathAndName.isEmpty()) {
        kmPrintAssert("!filePathAndName.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (filePathAndName.completeSuffix().toLower() != QLatin1String("xls"))
        return false;
    COleCompoundFile document(filePathAndName);
    if (!document.exists())
        return false;
    // Nobody else has it open: Excel saves whole files, so nothing is pending.
    if (document.checkLockExclusive())
        return false;
    if (!document.load(false))
        return false;
    const QDateTime rootModified = document.getRootDirModificationTimeStamp();
    const QDateTime lastSave = document.getSummaryInformationLastSaveTimeStamp();
    if (!rootModified.isValid() || !lastSave.isValid())
        return false;
    const QDateTime modified = QFileInfo(filePathAndName.absolutePathAndName()).lastModified().toUTC();
    const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
    KM_INFO << qPrintable(QStringLiteral("%1 rootMT: %2  lastSave: %3 mt: %4")
                              .arg(filePathAndName.absolutePathAndName(), rootModified.toString(format),
                                  lastSave.toString(format), modified.toString(format)));
    const qint64 saved = lastSave.toSecsSinceEpoch();
    return rootModified.toSecsSinceEpoch() > saved || modified.toSecsSinceEpoch() > saved;
}
