// Switching entries between real and virtual in the database. The disk
// follows later: the offline-available task purges what became virtual and
// writes back what became real (m_ScheduleOfflineAvailableTask asks for it).

#include "sync/FSDBOperations.h"

#include "db/DBFlags.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// Flips the virtual flag on one entry and, for a folder, on the listed entries below it, all in a
// single database transaction. Making an entry real is refused while a folder above it is still
// virtual, which the path check finds out by looking up each parent folder. Only after the commit
// are the changes signalled, the caller's record refreshed and the later disk work requested. A
// separate selection picks, from a list of entries, the one that should be real.
bool CFSDBOperations::virtualizeOrDevirtualize(CDBFile &target, bool virtualize)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!target.isValid(false)) {
        kmPrintAssert("target.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!target.testFlag(CDBFileFlag::Visible)) {
        kmPrintAssert("target.isVisible()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const unsigned int spaceID = target.getSpaceID();
    CDBFileList work;
    bool ok = true;
    if (virtualize) {
        if (target.isTrashed()) {
            kmPrintAssert("!target.isTrashed()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // Children before their folders, the target last.
        if (target.isDirectory())
            work = CDBFile::listEntriesDesc(spaceID, target.getPath(), target.getName(),
                CDBFileFlag::VisibleEntriesNotTrashedNotVirtual, true, CDBFile::FC_None, QString(), CDBGlobal::Exact,
                Qt::CaseSensitive, &ok);
        // The target is added whatever its present flag, so virtualizing an already virtual entry
        // writes it again instead of returning Skip.
        work.append(target);
    } else {
        if (!target.testFlag(CDBFileFlag::Virtual) || target.isTrashed()
            || target.testFlag(CDBFileFlag::InvalidPathName))
            KM_FSDB_RETURN(Skip);
        // A false result alone could mean "no virtual parent" or "could not tell", so the failure
        // comes back separately.
        bool lookupFailed = false;
        if (isPathVirtual(target, lookupFailed))
            KM_FSDB_RETURN(Skip);
        // A folder chain the lookup could not read (two rows for one folder):
        // nothing is made real below it.
        if (lookupFailed)
            KM_FSDB_RETURN(m_Status);
        // Folders before their children, the target first.
        work.append(target);
        if (target.isDirectory())
            work += CDBFile::listEntriesAsc(spaceID, target.getPath(), target.getName(),
                CDBFileFlag::VirtualEntriesNotTrashed, true, CDBFile::FC_None, QString(), CDBGlobal::Exact,
                Qt::CaseSensitive, &ok);
    }
    // For a plain file no listing ran and ok is still true.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    // Works on the list's own elements, because the signal and the refresh of the target below
    // need the changed records.
    for (auto i = work.begin(); i != work.end(); ++i) {
        (*i).setFlag(CDBFileFlag::Virtual, virtualize);
        if (!CDBFileFlag().isValid((*i).getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid((*i).getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!(*i).commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
    }
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);

    signalFilesChanged(work, Store);
    // The list holds copies, so the caller's target still carries the old flag until it is
    // replaced here. It is matched by ID since it sits last when virtualizing and first otherwise.
    for (const CDBFile &entry : qAsConst(work)) {
        if (entry.getID() == target.getID()) {
            target = entry;
            break;
        }
    }
    // Reached only after a successful commit; Skip and the error returns leave the request as it
    // was.
    m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

// Returns false for a failed lookup too; callers that must tell the two apart need the other
// overload.
bool CFSDBOperations::isPathVirtual(CDBFile &entry)
{
    bool lookupFailed = false;
    return isPathVirtual(entry, lookupFailed);
}

bool CFSDBOperations::isPathVirtual(const CDBFile &entry, bool &lookupFailed)
{
    lookupFailed = false;
    if (!isRunnable()) {
        lookupFailed = true;
        KM_FSDB_RETURN(Abort);
    }
    // The folders above the entry, root side first: an entry in "/a/b/"
    // gives ("/", "a"), ("/a/", "b"); one in the root none.
    const QList<QPair<QString, QString>> chain = CPath(entry.getPath()).decomposed(true, true);
    // Runs from the nearest folder up to the root: for "/a/b/" it asks for "b" in "/a/" first,
    // then "a" in "/".
    for (int i = chain.size() - 1; i >= 0; --i) {
        bool ok = false;
        const QList<CDBFile> folders = CDBFile::getEntries(
            entry.getSpaceID(), chain.at(i).first, chain.at(i).second, CDBFileFlag::VisibleDirectoriesNotTrashed, &ok);
        // No row at all is accepted and the walk goes on one level up; only two or more rows are
        // ambiguous.
        if (!ok || folders.size() > 1) {
            kmPrintAssert("(ok && (paths.size() <= 1))", __FILE__, __LINE__, nullptr);
            lookupFailed = true;
            KM_FSDB_RETURN(Error);
        }
        if (folders.size() == 1 && folders.first().testFlag(CDBFileFlag::Virtual))
            return true;
    }
    return false;
}

// Order of preference: the one entry that is already real, a sole virtual folder, the newest
// virtual folder, then the virtual file with the greatest global ID. An empty record means no
// choice was possible.
CDBFile CFSDBOperations::getDevirtualizeCandidate(const CDBFileList &paths)
{
    CDBFileList virtualDirs;
    CDBFileList virtualFiles;
    CDBFileList nonVirtualPaths;
    CDBFile devirtualizeCandidateDir;
    CDBFile devirtualizeCandidateFile;
    // Whether a choice was made (the records start empty).
    bool dirChosen = false;
    bool fileChosen = false;
    // The empty record's create time: 1970-01-01 00:00:00 UTC.
    QDateTime newestDir = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    for (const CDBFile &entry : paths) {
        if (!entry.testFlag(CDBFileFlag::Virtual)) {
            nonVirtualPaths.append(entry);
        } else if (entry.isDirectory()) {
            virtualDirs.append(entry);
            if (entry.getCreateTime() > newestDir) {
                // Folders created at 100, 300 and 200 ms leave the one from 300.
                newestDir = entry.getCreateTime();
                devirtualizeCandidateDir = entry;
                dirChosen = true;
            }
        } else {
            virtualFiles.append(entry);
            // Byte by byte: every member computes the same choice.
            if (entry.getGlobalID() > devirtualizeCandidateFile.getGlobalID()) {
                devirtualizeCandidateFile = entry;
                fileChosen = true;
            }
        }
    }
    if ((virtualDirs.size() + virtualFiles.size() + nonVirtualPaths.size()) != paths.size()) {
        kmPrintAssert("((virtualDirs.size() + virtualFiles.size() + nonVirtualPaths.size()) == paths.size())",
            __FILE__, __LINE__, nullptr);
        return CDBFile();
    }
    if (nonVirtualPaths.size() > 1) {
        kmPrintAssert("(nonVirtualPaths.size() <= 1)", __FILE__, __LINE__, nullptr);
        return CDBFile();
    }
    // What is on disk already stays there.
    if (nonVirtualPaths.size() == 1)
        return nonVirtualPaths.first();
    // A sole folder wins without its create time being compared.
    if (virtualDirs.size() == 1)
        return virtualDirs.first();
    // An empty input list ends here: the sum check passes with 0 == 0, but nothing was chosen.
    if (!dirChosen && !fileChosen) {
        kmPrintAssert("!devirtualizeCandidateDir.isEmpty() || !devirtualizeCandidateFile.isEmpty()", __FILE__,
            __LINE__, nullptr);
        return CDBFile();
    }
    // Folders go before files: with two folders and three files, the newer folder is returned and
    // the files are ignored.
    if (!virtualDirs.isEmpty() && dirChosen)
        return devirtualizeCandidateDir;
    if (!virtualFiles.isEmpty() && fileChosen)
        return devirtualizeCandidateFile;
    return CDBFile();
}
