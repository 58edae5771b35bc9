// Final deletion from a Space's trash: the versions of trashed files are
// marked as being deleted and trashed folders become invisible rows, each
// with its log entry and the event that tells the members and the server.
// Nothing on disk changes (trashed entries are not there). The data-
// retention rules hold files back, and with them every folder above them.
//
// Work goes in bounded transactions (4000 version rows, 1000 folders), so a
// large trash is cleaned over several runs: processed versions and folders
// are no candidates any more, and each run takes up the rest.

#include "sync/FSDBOperations.h"

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "transfer/TransferManager.h"

namespace {

// Rows of candidate versions per transaction.
const int s_TrashCleanupBatchRows = 4000;

// One candidate version row with the columns of its file.
struct SFSDBTrashCandidate
{
    quint32 fileID = 0;
    QString path;
    QString name;
    QByteArray fileGlobalID;
    // Taken from the query's CanBeDeleted column. A false value causes no write; it puts the
    // file's folder among those that must stay.
    bool canBeDeleted = false;
    // Result of reading the version columns. It is judged only for rows that may be deleted, so an
    // unreadable version of a file that is held back does not fail the run.
    bool readable = false;
    CDBVersion version;
};

// What a trash clean-up needs of its Space: loaded, and the local user
// allowed to delete for good. The failed condition, or null.
const char *fsdbTrashSpaceFault(CSpace *space)
{
    if (!space)
        return "m_Space";
    if (!space->getLocalUserRights(true).testFlag(CRightMap::eFileDeleteFinally))
        return "(m_Space->getLocalUserRights() & CRightMap::eFileDeleteFinally)";
    return nullptr;
}

QString fsdbTrashBool(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Versions go first, since that pass collects the folders of files that are held back, and the
// folder pass needs this set. Cleaning is by age (olderThan set, path empty) or by hand (path set,
// olderThan null). worked can be true although the call fails.
bool CFSDBOperations::deleteFromTrash(const QDateTime &olderThan, const QString &path, bool &worked)
{
    worked = false;
    // Exactly one of the two must be given. Both given compares false with false, neither given
    // compares true with true, and both cases end here.
    if (olderThan.isNull() == path.isEmpty()) {
        kmPrintAssert("olderThan.isNull() != path.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (const char *fault = fsdbTrashSpaceFault(m_Space)) {
        kmPrintAssert(fault, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!olderThan.isNull()) {
        bool isGlobal = false;
        const quint32 expiry = m_Space->getTrashExpiry(&isGlobal);
        KM_TRACE << "processing automatic trash cleanup:" << olderThan << "trashExpiry:" << expiry
                 << "isGlobal:" << qPrintable(fsdbTrashBool(isGlobal));
    } else {
        KM_TRACE << "processing manual trash cleanup:" << path;
    }

    QSet<QString> pathsContainingNonDeletable;
    bool versionsWorked = false;
    // A failure here skips the folders, because the set of folders to keep may be incomplete and a
    // folder with a held file could go. worked still reports the batches committed before the
    // failure.
    if (!deleteVersionsOfTrashedFiles(olderThan, path, pathsContainingNonDeletable, versionsWorked)) {
        worked = versionsWorked;
        return false;
    }
    KM_TRACE << "pathsContainingNonDeletable:" << pathsContainingNonDeletable;

    // Every folder above an undeletable file stays.
    QSet<QString> dirPathsNonDeletable;
    for (const QString &folder : qAsConst(pathsContainingNonDeletable)) {
        const QList<QPair<QString, QString>> chain = CPath(folder).decomposed(true, true, true, false);
        // Climbs from the last entry of the chain and stops at a folder already in the set, since
        // the walk that put it there added those before it too. After /a/b/c, a walk for /a/b/d
        // adds /a/b/d and ends at /a/b. This needs a chain that lists parents before children.
        for (int i = chain.size() - 1; i >= 0; --i) {
            // Path and name are joined as deleteTrashedDirs joins them for its lookup. The two
            // must stay alike, or a folder to be kept would not be found there.
            const QString dirPath = chain.at(i).first + chain.at(i).second;
            if (dirPathsNonDeletable.contains(dirPath))
                break;
            dirPathsNonDeletable.insert(dirPath);
        }
    }
    KM_TRACE << "dirPathsNonDeletable:" << dirPathsNonDeletable;

    bool dirsWorked = false;
    const bool ok = deleteTrashedDirs(olderThan, path, dirPathsNonDeletable, dirsWorked);
    if (ok) {
        worked = versionsWorked || dirsWorked;
        KM_TRACE << "finished trash cleanup";
    } else {
        worked = versionsWorked;
    }
    return ok;
}

// Handles one batch per turn, each in its own transaction: read the rows, write log entry, event
// and version for those that may go, commit, then cancel transfers, drop locks and signal. On an
// error or abort the open batch is not committed, but earlier ones stay, and worked stays true for
// them.
bool CFSDBOperations::deleteVersionsOfTrashedFiles(
    const QDateTime &olderThan, const QString &path, QSet<QString> &pathsContainingNonDeletable, bool &worked)
{
    worked = false;
    if (olderThan.isNull() == path.isEmpty()) {
        kmPrintAssert("olderThan.isNull() != path.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (const char *fault = fsdbTrashSpaceFault(m_Space)) {
        kmPrintAssert(fault, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CMember member;
    if (!m_Space->getLocalMember(member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const quint32 spaceID = m_Space->getSpaceID();
    // Taken once, so that versions deleted in one call carry the same delete time over all
    // batches.
    const QDateTime now = CClock::instance()->now().toUTC();
    const quint32 retentionPeriod = m_Space->getDataRetentionPeriod();
    const bool deleteGuard = m_Space->isDataRetentionDeleteGuardEnabled();
    if (retentionPeriod > 0) {
        KM_TRACE << "dataRetentionPeriod:" << retentionPeriod
                 << "isDataRetentionDeleteGuardEnabled:" << qPrintable(fsdbTrashBool(deleteGuard));
    }
    const QSet<QByteArray> singlePackages = CGuiItemCache::instance()
        ? CGuiItemCache::instance()->getResourceIDsForSinglePackages(spaceID)
        : QSet<QByteArray>();
    QSet<QByteArray> resourceIDsToCancel;
    quint32 lastFileID = 0;
    CDBAPI api;

    for (;;) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            KM_FSDB_RETURN(Error);
        // Read the batch first: the writes below must not run beside an
        // open statement of the same connection.
        QList<SFSDBTrashCandidate> batch;
        {
            CDBQuery query = api.listExistingVersionsOfTrashedFiles(
                spaceID, olderThan, path, retentionPeriod, deleteGuard, s_TrashCleanupBatchRows, lastFileID);
            if (!query.isActive())
                KM_FSDB_RETURN(Error);
            while (query.next()) {
                SFSDBTrashCandidate row;
                row.fileID = query.valueAsUInt(QStringLiteral("FileID"), nullptr, true);
                row.path = query.value(QStringLiteral("Path")).toString();
                row.name = query.value(QStringLiteral("Name")).toString();
                row.fileGlobalID = query.value(QStringLiteral("FileGlobalID")).toByteArray();
                row.canBeDeleted = query.valueAsUInt(QStringLiteral("CanBeDeleted"), nullptr, true) != 0;
                row.readable = row.version.fromQuery(query) && row.version.isValid(true);
                batch.append(row);
            }
        }
        QSet<QByteArray> batchFiles;
        QList<CDBVersion> batchVersions;
        const bool any = !batch.isEmpty();
        for (SFSDBTrashCandidate &row : batch) {
            if (!isRunnable())
                KM_FSDB_RETURN(Abort);
            if (!row.canBeDeleted) {
                pathsContainingNonDeletable.insert(row.path);
            } else {
                if (!row.readable)
                    KM_FSDB_RETURN(Error);
                CDBVersion &version = row.version;
                // The order matters. The event comes first because the log entry takes over its
                // time stamp; the log entry is inserted next because the event header needs its
                // ID; then the event is queued.
                CEvent event = makeDeleteFileVersionEvent(version, getEventGroupGlobalID(), now);
                version.setDeleteTime(now);
                version.setDeleterID(member.m_DeviceID);
                version.setFlag(CDBVersionFlag::DeleteInProgress, true);
                CDBLog entry;
                entry.setSpaceID(spaceID);
                entry.setType(CDBLogType::LT_VersionDeleted);
                entry.setTimestamp(event.m_Header.getEventTimeStamp());
                entry.setUserID(member.m_UserID);
                entry.setDeviceID(member.m_DeviceID);
                entry.setAddressID(member.m_AddressID);
                entry.addMeta(CDBLogMetaType::LMT_FileID, version.getFileID());
                entry.addMeta(CDBLogMetaType::LMT_VersionID, version.getID());
                entry.setDetailString(0, row.path);
                entry.setDetailString(1, row.name);
                if (!entry.insert()) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                event.m_Header.setLogID(entry.getID());
                if (!insertEventOut(event))
                    KM_FSDB_RETURN(Error);
                if (!version.commitDB(CDBVersion::CommitAuto))
                    KM_FSDB_RETURN(Error);
                // Only resources listed as single packages are collected; transfers of other
                // resources are left running.
                if (singlePackages.contains(version.getResourceID()))
                    resourceIDsToCancel.insert(version.getResourceID());
                batchFiles.insert(row.fileGlobalID);
                batchVersions.append(version);
            }
            // Moves on over held rows too. These are not changed, so the next listing would offer
            // them again, and the loop could not end if this value stood still.
            lastFileID = qMax(lastFileID, row.fileID);
        }
        // An empty listing ends the loop. Nothing was written in this transaction, so it is left
        // without a commit, and worked keeps what earlier batches set.
        if (!any)
            KM_FSDB_RETURN(Success);
        // Cancelling, unlocking and signalling wait for this commit; done earlier, they would
        // speak of deletions that a failed commit takes back.
        if (!transaction.commit())
            KM_FSDB_RETURN(Error);
        // Trash that may not go yet is no work done: counting it would have
        // the caller come back for it in every run.
        if (!batchVersions.isEmpty())
            worked = true;
        // Outside the transaction: what is gone needs no transfer.
        if (!resourceIDsToCancel.isEmpty()) {
            const QList<QByteArray> ids = resourceIDsToCancel.values();
            if (CTransferManager *transfers = CTransferManager::instance()) {
                transfers->cancelBlobUploads(spaceID, ids);
                transfers->cancelDownloads(spaceID, ids);
            }
        }
        batchFiles.remove(QByteArray());
        if (!batchFiles.isEmpty())
            m_Space->deleteFileLocks(batchFiles);
        signalVersionsChanged(batchVersions, Store);
    }
}

// Turns the trashed folders invisible, except those in dirsToKeep. That set must be complete, as
// nothing here looks into a folder's content. The candidates are read in full; only the writing is
// split into transactions.
bool CFSDBOperations::deleteTrashedDirs(
    const QDateTime &olderThan, const QString &path, const QSet<QString> &dirsToKeep, bool &worked)
{
    worked = false;
    if (olderThan.isNull() == path.isEmpty()) {
        kmPrintAssert("olderThan.isNull() != path.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (const char *fault = fsdbTrashSpaceFault(m_Space)) {
        kmPrintAssert(fault, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CMember member;
    if (!m_Space->getLocalMember(member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    const quint32 spaceID = m_Space->getSpaceID();
    QList<CDBFile> candidates;
    {
        CDBQuery query = CDBAPI().listTrashedDirs(spaceID, olderThan, path);
        if (!query.isActive())
            KM_FSDB_RETURN(Error);
        while (query.next()) {
            CDBFile dir;
            // An unreadable row becomes an empty record, which fails the validity check in the
            // loop below. The call then ends with an error at that row rather than passing over
            // it.
            if (!dir.fromQuery(query))
                dir = CDBFile();
            candidates.append(dir);
        }
    }
    const int perTransaction = transaction.getMaxTransactionalInsertCount();
    CDBFileList deleted;
    int sinceCommit = 0;
    for (CDBFile &dir : candidates) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        // A row that cannot be read.
        if (!dir.isValid(true))
            KM_FSDB_RETURN(Error);
        if (dirsToKeep.contains(dir.getPath() + dir.getName()))
            continue;
        CDBFileFlag::Flags flags = dir.getFlags();
        flags &= ~CDBFileFlag::Flags(
            CDBFileFlag::Visible | CDBFileFlag::Virtual | CDBFileFlag::NameConflict | CDBFileFlag::InvalidPathName);
        dir.setFlags(flags);
        // entryFromFS gives a folder found on disk a non-zero marker in this field, so zero says
        // that it is not there.
        dir.setCurrentVersionIDInFS(0);
        dir.setFSID(0);
        CEvent event = makeDeleteDirectoryEvent(dir, getEventGroupGlobalID());
        CDBLog entry;
        entry.setSpaceID(spaceID);
        entry.setType(CDBLogType::LT_FolderDeleted);
        entry.setTimestamp(event.m_Header.getEventTimeStamp());
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        entry.addMeta(CDBLogMetaType::LMT_FileID, dir.getID());
        entry.setDetailString(0, dir.getPath());
        entry.setDetailString(1, dir.getName());
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        event.m_Header.setLogID(entry.getID());
        if (!insertEventOut(event))
            KM_FSDB_RETURN(Error);
        if (!dir.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        deleted.append(dir);
        ++sinceCommit;
        // With a limit of 1000 and 2500 folders to delete, this commits after folder 1000 and
        // folder 2000; the last 500 go with the commit after the loop. A limit of zero or less
        // switches the splitting off.
        if (perTransaction > 0 && sinceCommit >= perTransaction) {
            if (!transaction.commitAndBegin())
                KM_FSDB_RETURN(Error);
            sinceCommit = 0;
        }
    }
    // With no candidates there is nothing to commit or signal. If there were some but all were
    // kept, the call goes on and worked ends up false.
    if (candidates.isEmpty())
        KM_FSDB_RETURN(Success);
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    // Folders kept for their content are no work done.
    worked = !deleted.isEmpty();
    // Sent once, after the last commit, for the folders of all transactions together.
    signalFilesChanged(deleted, Invalidate);
    signalTrashContentChanged(CDBFile(), CDBFile());
    KM_FSDB_RETURN(Success);
}

// Works out the path a trashed entry stands for and its depth, counted from the trash root. For a
// folder the path is the folder itself, for a file the folder that holds it. The out values are of
// use only when the result is true.
bool CFSDBOperations::calculateDeletePath(
    const CDBFile &target, const CDBFile &trashRoot, CPath &deletePath, unsigned &depth)
{
    if (!target.isValid(true)) {
        kmPrintAssert("target.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!trashRoot.isValid(true)) {
        kmPrintAssert("trashRoot.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!trashRoot.isDirectory()) {
        kmPrintAssert("trashRoot.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    deletePath = target.isDirectory() ? CPath(target.getPath()).append(CPath(target.getName()))
                                      : CPath(target.getPath());
    depth = 0;
    const CPath rootPath = CPath(trashRoot.getPath()).append(CPath(trashRoot.getName()));
    const auto componentCount = [](const CPath &p) { return p.size() > 0 ? p.size() - 1 : 0; };
    if (deletePath.isSubPath(rootPath, Qt::CaseInsensitive)) {
        if (rootPath.size() > 1) {
            const int delPathComps = componentCount(deletePath);
            const int trashRootPathComps = componentCount(rootPath);
            // Keeps the subtraction below from going negative, which would become a huge number in
            // the unsigned depth.
            if (!delPathComps || !trashRootPathComps || delPathComps < trashRootPathComps) {
                kmPrintAssert("delPathComps && trashRootPathComps && (delPathComps >= trashRootPathComps)",
                    __FILE__, __LINE__, nullptr);
                return false;
            }
            // Path sizes of 4 and 2 count as 3 and 1 components, giving 3 - 1 + 1 = 3; equal paths
            // give 1. A root path of size 1 or less does not come here, and depth stays 0.
            depth = unsigned(delPathComps - trashRootPathComps + 1);
        }
        return true;
    }
    // A target outside the trash root is logged but does not fail the call: its path is handed
    // back with depth 1, or 0 when its size is at most 1.
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    KM_CRITICAL << "delete path:" << deletePath;
    KM_CRITICAL << "root path:" << rootPath;
    depth = deletePath.size() > 1 ? 1 : 0;
    return true;
}
