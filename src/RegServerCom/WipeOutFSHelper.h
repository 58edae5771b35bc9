#pragma once

#include <QByteArray>

#include "kernel/Kernel.h"
#include "misc/Path.h"

class CTask;

// The file-system part of a device wipe-out: removes the folders one Space
// left on this device (its version cache, its transfer folders, its root,
// previous root and backup root). Made on the stack by the wipe-out task
// (for the Spaces of another registration, read from their rows) and by a
// Space's wipe-out task, on that task's thread; it asks the task whether it
// may go on before every step.
//
// Every removal is recursive and forced, and none follows a symbolic link:
// a link is removed as a link, what it points to stays. The paths come from
// the database, so a root that is the file-system root, the user's home
// folder, the agent's home or data folder, or a folder above one of them is
// never removed: it stays with a [Critical] line and counts as done, so that
// the wipe-out can still finish.
class CWipeOutFSHelper : public CKernel
{
public:
    CWipeOutFSHelper(CTask *task, unsigned int spaceID, const QByteArray &globalSpaceID, const CPath &spaceRoot,
        const CPath &previousSpaceRoot, const CPath &backupSpaceRoot);
    virtual ~CWipeOutFSHelper();

    // The task's isRunnable(false, true); true without a task.
    bool isRunnable() const;
    // Removes the Space's folders; true when all of them are gone. Every
    // step is attempted even when an earlier one failed.
    bool wipeOutInFS();

    // Removes a folder recursively and forced; true when nothing is left at
    // the path (an empty path and a missing folder count as removed). A
    // protected folder is left in place and counts as removed.
    static bool removeFolder(const CPath &folder);
    // The file-system root, the home folder, the agent's home or data
    // folder, or an ancestor of one of them (compared as written and with
    // links resolved).
    static bool isProtectedFolder(const CPath &folder);

private:
    CTask *const m_Task;
    const unsigned int m_SpaceID;
    const QByteArray m_GlobalSpaceID;
    const CPath m_SpaceRoot;
    const CPath m_PreviousSpaceRoot;
    const CPath m_BackupSpaceRoot;
};
