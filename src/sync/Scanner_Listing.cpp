// The two listings a scan compares: the Space folder on disk and the Space's
// rows, each as a table of directories and a table of files keyed by the
// entry's Space-relative path ("/docs/a.txt").
//
// One lstat per disk entry gives kind, FSID, size, times and permissions;
// files are not opened here (their digest is computed only when a
// comparison asks for it, Scanner_Compare.cpp).

#include "sync/Scanner.h"

#include <QDirIterator>
#include <QSqlRecord>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "fs/FSFilter.h"
#include "fs/FSVolumeInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FSDBOperations.h"

namespace {

// Directories, files, no symbolic links, hidden and system entries.
constexpr int kScannerListingAll = 0x630B;
constexpr int kScannerListingDirs = 0x6309;
constexpr int kScannerListingFiles = 0x630A;

// Column positions of a listing, looked up once per query.
struct CScannerListingColumns
{
    int path = -1;
    int name = -1;
    int createTime = -1;
    int modifyTime = -1;
    int fsID = -1;
    int size = -1;
    int attributes = -1;
    int permissions = -1;
    int fingerprint = -1;
};

} // namespace

// ---- Database -------------------------------------------------------------------

bool CScanner::getDBEntries(const CPath &path, CFileRecordTable &table, bool directories, bool recursive)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    const QString pathText = path.absolutePathAndName(true, false);
    CDBAPI api;
    CDBQuery query = directories ? api.listDirsInFS(m_Space->getSpaceID(), pathText, recursive, true)
                                 : api.listFileVersionsInFS(m_Space->getSpaceID(), pathText, recursive, true);
    if (!query.isActive()) {
        KM_CRITICAL << "Failed to list the database entries. Path:" << pathText;
        KM_FSDB_RETURN(Error);
    }
    const QSqlRecord columns = query.record();
    CScannerListingColumns c;
    c.path = columns.indexOf(QStringLiteral("Path"));
    c.name = columns.indexOf(QStringLiteral("Name"));
    c.createTime = columns.indexOf(directories ? QStringLiteral("CreateTime") : QStringLiteral("FileCreateTime"));
    c.fsID = columns.indexOf(QStringLiteral("FSID"));
    c.attributes = columns.indexOf(QStringLiteral("Attributes"));
    c.permissions = columns.indexOf(QStringLiteral("Permissions"));
    if (!directories) {
        c.modifyTime = columns.indexOf(QStringLiteral("VersionCreateTime"));
        c.size = columns.indexOf(QStringLiteral("Size"));
        c.fingerprint = columns.indexOf(QStringLiteral("Fingerprint"));
    }
    const bool hadEntries = !table.isEmpty();
    // SQLite does not know its row count in advance; the table grows.
    while (query.next()) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const QString dbPath = query.value(c.path).toString();
        const QString name = query.value(c.name).toString();
        const QString key = dbPath + name;
        if (hadEntries && table.contains(key))
            continue;
        const double createTime = query.value(c.createTime).toDouble();
        const qint64 fsID = query.value(c.fsID).toLongLong();
        const auto attributes = CFSInfo::Attributes(query.value(c.attributes).toInt());
        const auto permissions = QFileDevice::Permissions(query.value(c.permissions).toInt());
        if (directories) {
            table.insert(key,
                CFileRecord(true, dbPath, name, createTime, 0, fsID, 0, attributes, permissions, QByteArray(),
                    nullptr));
        } else {
            table.insert(key,
                CFileRecord(false, dbPath, name, createTime, query.value(c.modifyTime).toDouble(), fsID,
                    query.value(c.size).toLongLong(), attributes, permissions,
                    query.value(c.fingerprint).toByteArray(), nullptr));
        }
    }
    query.finish();
    table.squeeze();
    KM_FSDB_RETURN(Success);
}

bool CScanner::getDBEntries(
    const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive)
{
    if (!getDBEntries(path, directories, true, recursive))
        return false;
    return getDBEntries(path, files, false, recursive);
}

// ---- Disk -------------------------------------------------------------------------

bool CScanner::getFSEntries(const CPath &path, CFileRecordTable &files, CFileRecordTable &directories,
    bool recursive, QDir::Filters filters)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    const CPath root = m_Space->getSpaceRoot();
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << root;
        KM_FSDB_RETURN(Abort);
    }
    CFileInfo info(path, false);
    // A folder removed since it was reported: nothing to list.
    if (!info.exists(Qt::CaseSensitive))
        KM_FSDB_RETURN(Success);
    if (!info.isDir()) {
        KM_CRITICAL << "path to scan is not a directory:" << path;
        m_Space->triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
        KM_FSDB_RETURN(Error);
    }
    if (!scan(path, root, directories, files, filters, m_Space->getFSFilter(), m_Space->getVolumeInfo().data(),
            recursive)) {
        KM_CRITICAL << "error scanning path" << path;
        return false;
    }
    KM_FSDB_RETURN(Success);
}

bool CScanner::getFSEntries(
    const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive)
{
    return getFSEntries(path, files, directories, recursive, QDir::Filters(kScannerListingAll));
}

bool CScanner::getFSDirEntries(const CPath &path, CFileRecordTable &directories, bool recursive)
{
    CFileRecordTable scratch;
    return getFSEntries(path, scratch, directories, recursive, QDir::Filters(kScannerListingDirs));
}

bool CScanner::getFSFileEntries(const CPath &path, CFileRecordTable &files, bool recursive)
{
    CFileRecordTable scratch;
    return getFSEntries(path, files, scratch, recursive, QDir::Filters(kScannerListingFiles));
}

bool CScanner::scan(const CPath &scanPath, const CPath &basePath, CFileRecordTable &directories,
    CFileRecordTable &files, QDir::Filters filters, CFSFilter *fsFilter, const CFSVolumeInfo *volume,
    bool recursive)
{
    if (!scanPath.isSubPath(basePath, Qt::CaseSensitive)) {
        kmPrintAssert("basePath.isSuperPath(scanPath, Qt::CaseSensitive)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The key is the entry's text after the base folder's. The iterator
    // builds its entries' paths from the text it was given, so the base is
    // a plain prefix; anything else goes the long way through CPath.
    const QString baseText = basePath.absolutePathAndName(false, false);
    const int prefix = baseText.endsWith(QLatin1Char('/')) ? baseText.size() - 1 : baseText.size();
    // Inside the encrypted area a file's size is that of its plain content,
    // which only the file layer knows; everywhere else one lstat serves all.
    const bool plainArea = !CEncryptedFile::isInEncryptedArea(basePath);
    const quint32 digestSpaceID = m_Space ? m_Space->getSpaceID() : 0;
    CDirIterator it(scanPath, filters, recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const QString entryText = it.next();
        QString key;
        if (entryText.size() > prefix + 1 && entryText.startsWith(baseText.leftRef(prefix))
            && entryText.at(prefix) == QLatin1Char('/') && !entryText.contains(QLatin1String("/./"))
            && !entryText.contains(QLatin1String("/../")) && !entryText.contains(QLatin1String("//"))) {
            key = entryText.mid(prefix);
        } else {
            key = CPath(entryText).relativeTo(basePath, Qt::CaseSensitive).absoluteTo(CPath("/"))
                      .absolutePathAndName(false, false);
        }
        const int slash = key.lastIndexOf(QLatin1Char('/'));
        const QString dbPath = key.left(slash + 1);
        const QString name = key.mid(slash + 1);
        CFileRecordStat stat;
        const bool statted = plainArea && CFileRecord::statDiskEntry(QFile::encodeName(entryText), stat);
        // The kind from the same lstat the record is made of; a vanished
        // entry keeps the iterator's word.
        const bool isDir = statted ? stat.isDirectory : it.fileInfo().isDir();
        CFileRecordTable &target = isDir ? directories : files;
        if (target.contains(key))
            continue;
        if (fsFilter && fsFilter->isFiltered(CPath(key)))
            continue;
        if (statted) {
            target.insert(key, CFileRecord(dbPath, name, stat, basePath, volume, digestSpaceID));
        } else {
            CFileInfo info = it.fileInfo();
            target.insert(key, CFileRecord(info, basePath, volume));
        }
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    KM_FSDB_RETURN(Success);
}
