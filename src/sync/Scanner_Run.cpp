// The two scans and the storing of their findings.
//
//   full:    list disk + database (whole Space) -> compare dirs -> compare
//            files -> (waiting rows dropped) -> store dirs -> store files
//   partial: list each changed folder and one level below it -> compare
//            dirs, widening to moved folders while the move count changes
//            -> list new and vanished folders recursively -> compare again
//            -> compare files -> store dirs -> store files
//
// New notifications at a checkpoint end the run with Rescan before anything
// is stored, so a scan never stores a picture that is already outdated.

#include "sync/Scanner.h"

#include <algorithm>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FSDBOperations.h"
#include "sync/FileDigestCache.h"

namespace {

void scannerRunSetChanged(bool *changed, const CFileCompareResult &dirs, const CFileCompareResult &files)
{
    if (changed)
        *changed = dirs.count() != dirs.m_Equals || files.count() != files.m_Equals;
}

QString scannerRunPathText(const CFileRecord &record)
{
    return record.getPath() + record.getName();
}

} // namespace

bool CScanner::hasNewNotifications()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_Space->hasFSNotifications();
}

bool CScanner::isFullScanScheduled()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CScanJob next = m_Space->getNextScanJob();
    return !next.isNull() && next.isFullScanJob();
}

// ---- Full scan ----------------------------------------------------------------------

bool CScanner::process(bool *changed)
{
    if (changed)
        *changed = false;
    m_Status = Success;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CScanJob job = m_Space->getCurrentScanJob();
    if (job.isNull()) {
        kmPrintAssert("!job.isNull()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 spaceID = m_Space->getSpaceID();
    CFSDBOperations operations(m_Space, m_Task);
    // An error scan starts from a clean table: the waiting rows may be the
    // cause of the error.
    if (job.getType() == CScanJob::ST_Error && !operations.cleanupFSEvents(spaceID))
        KM_FSDB_RETURN(Error);

    const CPath root = m_Space->getSpaceRoot();
    CFileRecordTable diskFiles;
    CFileRecordTable diskDirs;
    CFileRecordTable dbFiles;
    CFileRecordTable dbDirs;
    // About as many files as last time, whose digests are remembered.
    diskFiles.reserve(CFileDigestCache::instance()->count(spaceID));
    if (!getFSEntries(root, diskFiles, diskDirs, true))
        return false;
    if (!getDBEntries(CPath("/"), dbFiles, dbDirs, true))
        return false;
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (hasNewNotifications())
        KM_FSDB_RETURN(Rescan);

    CFileCompareResult dirResult;
    CFileCompareResult fileResult;
    if (!compare(diskDirs, dbDirs, dirResult, true))
        return false;
    if (hasNewNotifications())
        KM_FSDB_RETURN(Rescan);
    if (!compare(diskFiles, dbFiles, fileResult, false))
        return false;
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    scannerRunSetChanged(changed, dirResult, fileResult);

    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << root;
        KM_FSDB_RETURN(Abort);
    }
    // Every full scan but the first replaces what still waits.
    if (job.getType() != CScanJob::ST_Initial && job.getType() != CScanJob::ST_Error
        && !operations.cleanupFSEvents(spaceID))
        KM_FSDB_RETURN(Error);

    logResult(dirResult, true);
    logResult(fileResult, false);
    if (!findTransforms(dirResult, fileResult))
        return false;
    if (!processResult(dirResult, true, job.forceLocalChanges())) {
        KM_CRITICAL << "error processing dir compare result";
        return false;
    }
    if (!processResult(fileResult, false, job.forceLocalChanges())) {
        KM_CRITICAL << "error processing file compare result";
        return false;
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    KM_FSDB_RETURN(Success);
}

// ---- Partial scan ---------------------------------------------------------------------

bool CScanner::process(const QList<CPath> &changedPaths, bool *changed)
{
    if (changed)
        *changed = false;
    m_Status = Success;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (changedPaths.isEmpty())
        KM_FSDB_RETURN(Success);
    if (shouldLog(QtDebugMsg, QStringLiteral("[Trace]"))) {
        QStringList texts;
        for (const CPath &path : changedPaths)
            texts << path.absolutePathAndName();
        KM_TRACE << qPrintable(QStringLiteral("changed Paths: (%1)").arg(texts.join(QStringLiteral(", "))));
    }

    const CPath root = m_Space->getSpaceRoot();
    CFileRecordTable diskFiles;
    CFileRecordTable diskDirs;
    CFileRecordTable dbFiles;
    CFileRecordTable dbDirs;
    // The folders themselves, not their sub-folders.
    for (const CPath &path : changedPaths) {
        if (!getFSEntries(path.absoluteTo(root), diskFiles, diskDirs, false))
            return false;
        if (!getDBEntries(path, dbDirs, true, false))
            return false;
        if (!getDBEntries(path, dbFiles, false, false))
            return false;
    }
    // One level deeper on both sides, so that an entry moved between a
    // changed folder and its sub-folder is seen at both places.
    const QList<CFileRecord> dbLevel = dbDirs.values();
    for (const CFileRecord &record : dbLevel) {
        const CPath path(scannerRunPathText(record));
        if (changedPaths.contains(path))
            continue;
        if (!getDBEntries(path, dbFiles, dbDirs, false))
            return false;
    }
    const QList<CFileRecord> diskLevel = diskDirs.values();
    for (const CFileRecord &record : diskLevel) {
        const CPath path(scannerRunPathText(record));
        if (changedPaths.contains(path))
            continue;
        if (!getFSEntries(path.absoluteTo(root), diskFiles, diskDirs, false))
            return false;
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (isFullScanScheduled())
        KM_FSDB_RETURN(Rescan);
    if (hasNewNotifications())
        KM_FSDB_RETURN(Rescan);

    // Moved folders: list their old places in the database and their new
    // places on disk with everything below, and compare again, for as long
    // as that finds further moves.
    CFileCompareResult dirResult;
    CFileRecordTable workingDisk = diskDirs;
    CFileRecordTable workingDb = dbDirs;
    if (!compare(workingDisk, workingDb, dirResult, true))
        return false;
    qint64 previousMoves = 0;
    for (;;) {
        const qint64 moves = dirResult.totalMoveCount();
        if (moves == 0 || moves == previousMoves)
            break;
        previousMoves = moves;
        QList<CFileRecordPair> pairs = dirResult.m_Moves;
        pairs += dirResult.m_MoveDiffs;
        QList<CPath> diskPaths;
        QList<CPath> dbPaths;
        getSuperPathLists(pairs, diskPaths, dbPaths);
        for (const CPath &path : qAsConst(diskPaths)) {
            if (!getFSEntries(path.absoluteTo(root), diskFiles, diskDirs, true))
                return false;
        }
        for (const CPath &path : qAsConst(dbPaths)) {
            if (!getDBEntries(path, dbFiles, dbDirs, true))
                return false;
        }
        workingDisk = diskDirs;
        workingDb = dbDirs;
        if (!compare(workingDisk, workingDb, dirResult, true))
            return false;
    }
    workingDisk.clear();
    workingDb.clear();

    // New and vanished folders with everything below them.
    if (!dirResult.m_SinglesLeft.isEmpty() || !dirResult.m_SinglesRight.isEmpty()) {
        const QList<CPath> newDirs = getSuperPathList(dirResult.m_SinglesLeft);
        const QList<CPath> goneDirs = getSuperPathList(dirResult.m_SinglesRight);
        for (const CPath &path : newDirs) {
            if (!getFSEntries(path.absoluteTo(root), diskFiles, diskDirs, true))
                return false;
        }
        for (const CPath &path : goneDirs) {
            if (!getDBEntries(path, dbFiles, dbDirs, true))
                return false;
        }
        if (!compare(diskDirs, dbDirs, dirResult, true))
            return false;
    }
    if (isFullScanScheduled())
        KM_FSDB_RETURN(Rescan);
    if ((!dirResult.m_Moves.isEmpty() || !dirResult.m_SinglesRight.isEmpty()) && hasNewNotifications())
        KM_FSDB_RETURN(Rescan);

    CFileCompareResult fileResult;
    if (!compare(diskFiles, dbFiles, fileResult, false))
        return false;
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    scannerRunSetChanged(changed, dirResult, fileResult);

    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << root;
        KM_FSDB_RETURN(Abort);
    }
    const CScanJob job = m_Space->getCurrentScanJob();
    if (job.isNull()) {
        kmPrintAssert("!job.isNull()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    logResult(dirResult, true);
    logResult(fileResult, false);
    if (!findTransforms(dirResult, fileResult))
        return false;
    if (!processResult(dirResult, true, job.forceLocalChanges())) {
        KM_CRITICAL << "error processing dir compare result";
        return false;
    }
    if (!processResult(fileResult, false, job.forceLocalChanges())) {
        KM_CRITICAL << "error processing file compare result";
        return false;
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    KM_FSDB_RETURN(Success);
}

// ---- Storing -----------------------------------------------------------------------------

QByteArray CScanner::eventDataForDB(CEvent &event, QByteArray &md5)
{
    return event.storeForDB(md5);
}

bool CScanner::processResult(CFileCompareResult &result, bool isDir, bool force)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (result.count() == result.m_Equals) {
        result.clear();
        KM_FSDB_RETURN(Success);
    }
    result.sort();
    CDBTransactionGuard guard;
    if (!guard.begin())
        KM_FSDB_RETURN(Error);
    const quint32 spaceID = m_Space->getSpaceID();
    const int batch = guard.getMaxTransactionalInsertCount();
    CDBAPI api;
    qint64 item = 1;
    for (;;) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        // Rows in this order: files turned folders (directory result only),
        // new, changed, moved, moved and changed, removed, and folders
        // turned files (file result only).
        QList<CEvent> events;
        if (isDir && !result.m_Transforms.isEmpty()) {
            const CFileRecordPair pair = result.m_Transforms.takeFirst();
            events << CFileRecord::generateFSFileDeleted(spaceID, pair.first)
                   << CFileRecord::generateFSFileCreated(spaceID, pair.second, false);
        } else if (!result.m_SinglesLeft.isEmpty()) {
            events << CFileRecord::generateFSFileCreated(spaceID, result.m_SinglesLeft.takeFirst(), force);
        } else if (!result.m_Diffs.isEmpty()) {
            events << CFileRecord::generateFSFileModified(spaceID, result.m_Diffs.takeFirst(), force);
        } else if (!result.m_Moves.isEmpty()) {
            events << CFileRecord::generateFSFileMoved(spaceID, result.m_Moves.takeFirst(), false);
        } else if (!result.m_MoveDiffs.isEmpty()) {
            events << CFileRecord::generateFSFileMoved(spaceID, result.m_MoveDiffs.takeFirst(), force);
        } else if (!result.m_SinglesRight.isEmpty()) {
            events << CFileRecord::generateFSFileDeleted(spaceID, result.m_SinglesRight.takeFirst());
        } else if (!isDir && !result.m_Transforms.isEmpty()) {
            const CFileRecordPair pair = result.m_Transforms.takeFirst();
            events << CFileRecord::generateFSFileDeleted(spaceID, pair.first)
                   << CFileRecord::generateFSFileCreated(spaceID, pair.second, force);
        } else {
            break;
        }
        for (CEvent &ev : events) {
            if (!ev.isValid()) {
                kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            QByteArray md5;
            const QByteArray eventData = eventDataForDB(ev, md5);
            // A row that cannot be stored is a failed scan: the task retries
            // it instead of taking the run for a success.
            if (eventData.isEmpty()) {
                kmPrintAssert("!event_data.isEmpty()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The query layer reports a refused duplicate through the flag
            // (its statement ran); either way the flag decides.
            bool duplicate = false;
            const bool inserted = api.insertEventFs(spaceID, eventData, md5, &duplicate);
            if (!inserted || duplicate) {
                if (!duplicate)
                    KM_FSDB_RETURN(Error);
                // Found again while its row still waits: the row keeps its
                // place and takes the newer event.
                bool updated = false;
                if (!api.updateEventFSByEventMd5(spaceID, eventData, md5, &updated) || !updated)
                    KM_FSDB_RETURN(Error);
            }
        }
        // Batches of whole items: a transform's two rows land together.
        if (batch > 0 && item % batch == 0 && !guard.commitAndBegin())
            KM_FSDB_RETURN(Error);
        ++item;
    }
    if (!guard.commit())
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}

void CScanner::logResult(CFileCompareResult &result, bool isDir)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!shouldLog(QtDebugMsg, QStringLiteral("[Log]")))
        return;
    const QString left = QStringLiteral("\"%1\" (FS)").arg(m_Space->getSpaceRoot().absolutePathAndName());
    const QString right = QStringLiteral("\"%2\" (DB)").arg(m_Space->getSpaceName());
    // One log line per line of the report: a line break inside a message
    // would leave the lines after it without time and tag.
    const QStringList lines
        = result.report(isDir ? QStringLiteral("Dirs") : QStringLiteral("Files"), left, right).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        KM_LOG.noquote() << line;
}

// ---- Top-most paths -------------------------------------------------------------------------

QList<CPath> getSuperPathList(QList<QString> paths)
{
    QList<CPath> result;
    if (paths.isEmpty())
        return result;
    std::sort(paths.begin(), paths.end());
    int i = 0;
    while (i < paths.size()) {
        const CPath top(paths.at(i));
        int next = i + 1;
        // Only as far as the sorted order keeps sub-paths together: "/a-b"
        // sorts between "/a" and "/a/b".
        while (next < paths.size() && CPath(paths.at(next)).isSubPath(top, Qt::CaseSensitive))
            ++next;
        if (!result.contains(top))
            result.append(top);
        i = next;
    }
    return result;
}

QList<CPath> getSuperPathList(const QList<CFileRecord> &records)
{
    QList<QString> paths;
    paths.reserve(records.size());
    for (const CFileRecord &record : records)
        paths.append(scannerRunPathText(record));
    return getSuperPathList(paths);
}

void getSuperPathLists(
    const QList<QPair<CFileRecord, CFileRecord>> &pairs, QList<CPath> &firsts, QList<CPath> &seconds)
{
    QList<QString> first;
    QList<QString> second;
    first.reserve(pairs.size());
    second.reserve(pairs.size());
    for (const auto &pair : pairs) {
        first.append(scannerRunPathText(pair.first));
        second.append(scannerRunPathText(pair.second));
    }
    firsts = getSuperPathList(first);
    seconds = getSuperPathList(second);
}
