// The two listings a scan compares: the Space folder on disk and the Space's
// rows, each as a table of directories and a table of files keyed by the
// entry's Space-relative path ("/docs/a.txt").
//
// One lstat per disk entry (fstatat on the open folder) gives kind, FSID,
// size, times and permissions; files are not opened here (their digest is
// computed only when a comparison asks for it, Scanner_Compare.cpp). Both
// sides keep their fields as they arrive (CFileRecordTable), names as read
// and each folder once; the ignore filter's answers for a folder's entries
// come from the last listing of that folder while the filter is the same
// (CScannerFilterMemo).

#include "sync/Scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <QDirIterator>
#include <QVector>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "fs/DirStream.h"
#include "fs/FSFilter.h"
#include "fs/FSVolumeInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FSDBOperations.h"
#include "sync/ScannerFilterMemo.h"

namespace {

// Directories, files, no symbolic links, hidden and system entries.
constexpr int kScannerListingAll = 0x630B;
constexpr int kScannerListingDirs = 0x6309;
constexpr int kScannerListingFiles = 0x630A;

// The filters the walk knows; the required ones are always part of the
// listings' filters (no symbolic links, neither "." nor "..").
constexpr int kScannerWalkFilterBits = QDir::Dirs | QDir::AllDirs | QDir::Files | QDir::NoSymLinks | QDir::Hidden
    | QDir::System | QDir::NoDot | QDir::NoDotDot;
constexpr int kScannerWalkRequiredBits = QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot;

// The name of a directory entry as the file layer decodes it.
void scannerListingDecodeName(const char *bytes, QString &name)
{
    const size_t length = std::strlen(bytes);
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i)
        ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
    if (!ascii) {
        name = QFile::decodeName(QByteArray(bytes, int(length)));
        return;
    }
    name.resize(int(length));
    QChar *out = name.data();
    for (size_t i = 0; i < length; ++i)
        out[i] = QLatin1Char(bytes[i]);
}

// What CFileRecord::statDiskEntry() takes from an lstat.
void scannerListingStat(const struct stat &st, CFileRecordStat &stat)
{
    stat.isDirectory = S_ISDIR(st.st_mode);
    stat.device = quint64(st.st_dev);
    stat.inode = quint64(st.st_ino);
    stat.size = qint64(st.st_size);
    stat.modifyNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stat.changeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stat.mode = quint32(st.st_mode & 07777);
}

// Columns of the listing queries made for the scanner.
constexpr int kScannerColumnPath = 0;
constexpr int kScannerColumnName = 1;
constexpr int kScannerColumnCreateTime = 2;
constexpr int kScannerColumnFSID = 3;
constexpr int kScannerColumnAttributes = 4;
constexpr int kScannerColumnPermissions = 5;
constexpr int kScannerColumnModifyTime = 6;
constexpr int kScannerColumnSize = 7;
constexpr int kScannerColumnFingerprint = 8;
constexpr int kScannerColumnIsDirectory = 9;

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
    CDBQuery query = directories ? api.listDirsInFSForScan(m_Space->getSpaceID(), pathText, recursive)
                                 : api.listFileVersionsInFSForScan(m_Space->getSpaceID(), pathText, recursive);
    return readDBEntries(query, pathText, recursive, directories ? nullptr : &table, directories ? &table : nullptr);
}

bool CScanner::getDBEntries(
    const CPath &path, CFileRecordTable &files, CFileRecordTable &directories, bool recursive)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    const QString pathText = path.absolutePathAndName(true, false);
    // Folders and files in one pass over the rows.
    CDBQuery query = CDBAPI().listEntriesInFSForScan(m_Space->getSpaceID(), pathText, recursive);
    return readDBEntries(query, pathText, recursive, &files, &directories);
}

namespace {

// Where the rows of one kind go.
struct SScannerListingTarget
{
    CFileRecordTable *table = nullptr;
    // With a filled table the first entry of a key stays; with an empty one
    // the listing's own later rows win.
    bool replace = false;
    QString lastPath;
    int folder = -1;
};

} // namespace

bool CScanner::readDBEntries(
    CDBQuery &query, const QString &pathText, bool recursive, CFileRecordTable *files, CFileRecordTable *directories)
{
    if (!query.isActive()) {
        KM_CRITICAL << "Failed to list the database entries. Path:" << pathText;
        KM_FSDB_RETURN(Error);
    }
    const QString folderText = pathText.endsWith(QLatin1Char('/')) ? pathText : pathText + QLatin1Char('/');
    SScannerListingTarget targets[2];
    targets[0].table = files;
    targets[1].table = directories;
    const int rows = qMax(0, query.getRows());
    for (SScannerListingTarget &target : targets) {
        if (!target.table)
            continue;
        target.replace = target.table->isEmpty();
        // Folders are few: room for every row among the files.
        if (&target == &targets[0] || !files)
            target.table->reserve(target.table->size() + rows);
    }
    CFileRecordTable::SRow row;
    // SQLite does not know its row count in advance; the table grows.
    while (query.next()) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        row.isDirectory = files && directories
            ? query.valueAsLongLong(kScannerColumnIsDirectory, nullptr, true) != 0
            : directories != nullptr;
        SScannerListingTarget &target = targets[row.isDirectory ? 1 : 0];
        // Rows come by path: one folder lookup per folder.
        const QString dbPath = query.valueAsString(kScannerColumnPath, nullptr, true);
        if (target.folder < 0 || dbPath != target.lastPath) {
            // Beyond the folder: a row the query's range could not tell apart.
            if (recursive && !dbPath.startsWith(folderText)) {
                target.folder = -1;
                continue;
            }
            target.folder = target.table->addFolder(dbPath);
            target.lastPath = dbPath;
        }
        const QString name = query.valueAsString(kScannerColumnName, nullptr, true);
        row.createTime = query.valueAsDouble(kScannerColumnCreateTime, nullptr, true);
        row.fsID = query.valueAsLongLong(kScannerColumnFSID, nullptr, true);
        row.attributes = query.valueAsInt(kScannerColumnAttributes, nullptr, true);
        row.permissions = query.valueAsInt(kScannerColumnPermissions, nullptr, true);
        if (row.isDirectory) {
            row.modifyTime = 0;
            row.size = 0;
            row.fingerprint = QByteArray();
        } else {
            row.modifyTime = query.valueAsDouble(kScannerColumnModifyTime, nullptr, true);
            row.size = query.valueAsLongLong(kScannerColumnSize, nullptr, true);
            row.fingerprint = query.valueAsByteArray(kScannerColumnFingerprint, nullptr, true);
        }
        target.table->addRow(target.folder, name, row, target.replace);
    }
    query.finish();
    for (SScannerListingTarget &target : targets) {
        if (target.table)
            target.table->squeeze();
    }
    KM_FSDB_RETURN(Success);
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
    // Inside the encrypted area a file's size is that of its plain content,
    // which only the file layer knows; there, and for filters the walk below
    // does not know, the directory iterator lists.
    const int walkFilters = int(filters) & ~kScannerWalkFilterBits;
    if (CEncryptedFile::isInEncryptedArea(basePath) || walkFilters != 0
        || (int(filters) & kScannerWalkRequiredBits) != kScannerWalkRequiredBits)
        return scanWithIterator(scanPath, basePath, directories, files, filters, fsFilter, volume, recursive);

    // Keys are the text after the base folder's: "" for the base itself,
    // "/docs" for a folder below it, and "/docs/a.txt" for an entry.
    const QString baseText = basePath.absolutePathAndName(false, false);
    const QString scanText = scanPath.absolutePathAndName(false, false);
    const int prefix = baseText.endsWith(QLatin1Char('/')) ? baseText.size() - 1 : baseText.size();
    QString scanKey;
    if (scanText.size() > prefix && scanText.startsWith(baseText.leftRef(prefix))
        && scanText.at(prefix) == QLatin1Char('/')) {
        scanKey = scanText.mid(prefix);
    } else if (scanText != baseText) {
        scanKey = scanPath.relativeTo(basePath, Qt::CaseSensitive).absoluteTo(CPath("/")).absolutePathAndName(
            false, false);
    }
    const bool withDirs = (int(filters) & (QDir::Dirs | QDir::AllDirs)) != 0;
    const bool withFiles = (int(filters) & QDir::Files) != 0;
    const bool withSystem = (int(filters) & QDir::System) != 0;
    const bool withHidden = (int(filters) & QDir::Hidden) != 0;
    const quint32 digestSpaceID = m_Space ? m_Space->getSpaceID() : 0;
    const int dirSource = directories.addDiskSource(basePath, volume, digestSpaceID);
    const int fileSource = files.addDiskSource(basePath, volume, digestSpaceID);

    struct SPending
    {
        QByteArray encoded;
        QString key;
    };
    QVector<SPending> pending;
    pending.append({QFile::encodeName(scanText), scanKey});
    QString name;
    CScannerFilterMemo::CListing filterAnswers(digestSpaceID, fsFilter);
    while (!pending.isEmpty()) {
        const SPending folder = pending.takeLast();
        DIR *dir = kmOpenDirStream(folder.encoded.constData());
        // Unreadable, or gone since it was listed: nothing below it.
        if (!dir)
            continue;
        const int dirFd = ::dirfd(dir);
        const QString folderText = folder.key + QLatin1Char('/');
        filterAnswers.beginFolder(folderText);
        int dirFolder = -1;
        int fileFolder = -1;
        while (const dirent *entry = ::readdir(dir)) {
            const char *bytes = entry->d_name;
            if (bytes[0] == '.' && (bytes[1] == 0 || (bytes[1] == '.' && bytes[2] == 0)))
                continue;
            if (!isRunnable()) {
                ::closedir(dir);
                KM_FSDB_RETURN(Abort);
            }
            if (!withHidden && bytes[0] == '.')
                continue;
            scannerListingDecodeName(bytes, name);
            struct stat st;
            if (::fstatat(dirFd, bytes, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Vanished between the listing and the lstat: what the file
                // layer still tells, as the iterator gave it.
                const bool isDir = entry->d_type == DT_DIR;
                if ((isDir && !withDirs) || (!isDir && !withFiles))
                    continue;
                CFileRecordTable &target = isDir ? directories : files;
                const QString key = folderText + name;
                if (target.contains(key) || (fsFilter && fsFilter->isFiltered(CPath(key))))
                    continue;
                CFileInfo info(CPath(QFile::decodeName(folder.encoded + '/' + bytes)), false);
                target.insert(key, CFileRecord(info, basePath, volume));
                continue;
            }
            if (S_ISLNK(st.st_mode))
                continue;
            const bool isDir = S_ISDIR(st.st_mode);
            if (isDir && recursive)
                pending.append({folder.encoded + '/' + bytes, folderText + name});
            if (isDir ? !withDirs : (S_ISREG(st.st_mode) ? !withFiles : !withSystem))
                continue;
            if (fsFilter && filterAnswers.isFiltered(name))
                continue;
            CFileRecordStat stat;
            scannerListingStat(st, stat);
            if (isDir) {
                if (dirFolder < 0)
                    dirFolder = directories.addFolder(folderText);
                directories.addDiskEntry(dirFolder, name, stat, dirSource, false);
            } else {
                if (fileFolder < 0)
                    fileFolder = files.addFolder(folderText);
                files.addDiskEntry(fileFolder, name, stat, fileSource, false);
            }
        }
        ::closedir(dir);
        filterAnswers.endFolder();
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    KM_FSDB_RETURN(Success);
}

bool CScanner::scanWithIterator(const CPath &scanPath, const CPath &basePath, CFileRecordTable &directories,
    CFileRecordTable &files, QDir::Filters filters, CFSFilter *fsFilter, const CFSVolumeInfo *volume,
    bool recursive)
{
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
