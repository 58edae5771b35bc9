#pragma once

// CFSLock: the agent's lock on one path, and the check whether other
// programs hold the file open. A base of CFile (which releases it before it
// removes, copies or renames), used directly by the soft locks of Spaces and
// by the archiver. One thread at a time.
//
// On Linux no operating-system lock is taken: locking always succeeds and
// records nothing. The holder check is real: it reads the descriptor links of
// every visible process under /proc.

#include <QtGlobal>

class CFSLockPrivate;
class CPath;

class CFSLock
{
public:
    CFSLock();
    explicit CFSLock(const CPath &fileName);
    virtual ~CFSLock();

    void setFileName(const CPath &fileName);
    CPath getFileName() const;

    // The mode of the lock this object holds; 0 for none (always on Linux).
    int lockMode() const;

    bool lockExclusive();
    bool lockShared();
    bool tryLockExclusive();
    bool tryLockShared();
    void unlock();

    // True when no process has the file open at all (exclusive) or open for
    // writing (shared); false while this object holds a lock, and false when
    // the holders cannot be read.
    bool checkLockExclusive();
    bool checkLockShared();

    // Points every holder check of the process at another folder laid out
    // like /proc (an empty path: /proc again), so that tests can make the
    // holders unknown.
    static void setProcRootForTesting(const CPath &procRoot);

private:
    Q_DISABLE_COPY(CFSLock)

    bool lockExclusive(bool wait);
    bool lockShared(bool wait);

    CFSLockPrivate *d;
};

// runThroughProc's answer when no process's descriptors could be read (no
// /proc, or nothing under it readable): the holders are unknown.
constexpr int RunThroughProcUnknown = -1;

// Open-mode bits of `path` over all processes: 0400 read, 0200 write (the
// permission bits of the /proc descriptor links, masked with 0666); 0 when no
// process holds it open; RunThroughProcUnknown when nothing could be read.
// The comparison is by exact absolute name, so a path through a symbolic
// link or in another letter case does not match. Any thread.
int runThroughProc(const CPath &path);
// The same walk below another folder laid out like /proc.
int runThroughProc(const CPath &path, const CPath &procRoot);
