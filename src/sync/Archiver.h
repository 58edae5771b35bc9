#pragma once

// Applies one local file-change event (created, modified, moved, deleted)
// of a Space to its database and version archive: the local counterpart of
// the synchronizer. It re-checks what the event claims against a fresh look
// at the disk and the rows; an event that no longer matches is skipped, or
// becomes a rescan request for the path when the database may be wrong.
//
//   file-change row --process()--> create / modify  -> forcePath, folder row or createFileVersion
//                                  move             -> forcePath, moveFileOrDir (+ every row below)
//                                  delete           -> delayed version dropped, trash move
//
// Files still being written, or held open by another program, are stored as
// delayed versions (no content yet) with an automatic soft lock in the
// user's name; processAutoSoftLockCheck() releases such a lock once nobody
// holds the file any more. When the holders of a file cannot be read the
// file counts as held: it stays unfinished and its lock stays.
//
// The archiver task makes one archiver per run on its task thread (or one
// without a Space, only to delete file-change rows); it is never shared.
// Results leave through the base's status and follow-up flags.

#include "sync/FSDBOperations.h"

class CFileInfo;

class CArchiver : public CFSDBOperations
{
    Q_OBJECT
    Q_DISABLE_COPY(CArchiver)

public:
    // Either may be null; neither is owned.
    CArchiver(CSpace *space, CTask *task);
    ~CArchiver() override;

    // The task's test, else the Space's archiver test.
    bool isRunnable() override;

    // Applies one file-change event; the outcome is m_Status. The event is
    // copied back with what processing added (its group ID).
    bool process(CEvent &ev);

    bool processCreateOrModify();
    // An archiver group's preparation of a created or modified file, before
    // the group copies and long before its transaction (reads only, no
    // status): when the event will bring new content, the file is staged
    // (m_StagedImports) under the name its version will get, a delayed
    // version's own or a new one, with what the file is now. A file that
    // looks unchanged, unfinished or held is left to the recording step.
    // True when staged.
    bool stageCreateOrModify(const CEvent &ev);
    bool processMove();
    bool processDelete();

    // Moves one row (a move root: the folder whose subtree moves with it,
    // the empty record for a single entry); Skip when nothing moves.
    bool moveFileOrDir(CDBFile &source, CDBFile &target, CDBFile &moveRoot);
    // A file whose size differs from the event's, or whose modification
    // time is earlier than the event's, is still being written.
    bool isUnfinishedWrite(const CEvent &ev, const CFileInfo &info) const;

    // ---- Automatic soft locks (Archiver_AutoSoftLock.cpp) ----------------
    // Sets an own file lock on the file for its delayed version; on a Space
    // without the KMPv3 features nothing is set. True also when no lock
    // could be set.
    bool handleAutoLock(const CDBFile &file, const CDBVersion &version);
    bool handleAutoUnlock(const CDBFile &file, const CDBVersion &version);
    // Releases each own file lock whose file is gone, trashed, not on disk
    // or no longer held open by another process.
    bool processAutoSoftLockCheck();

private:
    // The new version of a file that changed on disk, with the time stamps
    // put back or, for an unfinished write, the automatic lock.
    bool storeVersion(CDBFile &file, CDBVersion &version, bool unfinished);
    // Whether another process has the file open; unknown holders count as
    // holding it.
    static bool isHeldByAnotherProcess(const CPath &path);
    // Compares a disk entry with its row (and the version on disk).
    bool isIdenticToRow(const CPath &entry, const CDBFile &row, const CDBVersion &version, bool &ok) const;
};
