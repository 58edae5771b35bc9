#include "fs/FSLock.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include "fs/DirStream.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

namespace {
// Open-mode bits as the kernel puts them on /proc/<pid>/fd/<n> links.
constexpr int kReadBits = 0444;
constexpr int kWriteBits = 0222;
constexpr int kOpenBits = 0666;

bool isProcessNumber(const char *name)
{
    if (*name == '\0')
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class CDirHandle
{
public:
    explicit CDirHandle(const QByteArray &path)
        : m_Dir(kmOpenDirStream(path.constData()))
    {
    }
    ~CDirHandle()
    {
        if (m_Dir)
            ::closedir(m_Dir);
    }
    CDirHandle(const CDirHandle &) = delete;
    CDirHandle &operator=(const CDirHandle &) = delete;

    bool isOpen() const { return m_Dir != nullptr; }
    const char *next()
    {
        struct dirent *entry = ::readdir(m_Dir);
        return entry ? entry->d_name : nullptr;
    }

private:
    DIR *m_Dir;
};
QMutex &fsLockProcRootMutex()
{
    static QMutex mutex;
    return mutex;
}

// Guarded by fsLockProcRootMutex(); empty: /proc.
CPath &fsLockProcRoot()
{
    static CPath root;
    return root;
}
} // namespace

class CFSLockPrivate
{
public:
    explicit CFSLockPrivate(CFSLock *owner)
        : q(owner)
    {
    }
    ~CFSLockPrivate() { unlock(); }

    // No operating-system lock on Linux: the soft locks of Spaces only need
    // the holder checks.
    bool lockExclusive(bool) { return true; }
    bool lockShared(bool) { return true; }
    void unlock() { }

    bool checkLockExclusive() const
    {
        const int modes = runThroughProc(m_FileName);
        return modes != RunThroughProcUnknown && (modes & kOpenBits) == 0;
    }
    bool checkLockShared() const
    {
        const int modes = runThroughProc(m_FileName);
        return modes != RunThroughProcUnknown && (modes & kWriteBits) == 0;
    }

    CFSLock *q;
    CPath m_FileName;
    int m_LockMode = 0;
};

CFSLock::CFSLock()
    : d(new CFSLockPrivate(this))
{
}

CFSLock::CFSLock(const CPath &fileName)
    : d(new CFSLockPrivate(this))
{
    d->m_FileName = fileName;
}

CFSLock::~CFSLock()
{
    unlock();
    delete d;
}

void CFSLock::setFileName(const CPath &fileName)
{
    d->m_FileName = fileName;
}

CPath CFSLock::getFileName() const
{
    return d->m_FileName;
}

int CFSLock::lockMode() const
{
    return d->m_LockMode;
}

bool CFSLock::lockExclusive()
{
    return lockExclusive(true);
}

bool CFSLock::lockShared()
{
    return lockShared(true);
}

bool CFSLock::tryLockExclusive()
{
    return lockExclusive(false);
}

bool CFSLock::tryLockShared()
{
    return lockShared(false);
}

bool CFSLock::lockExclusive(bool wait)
{
    return d->lockExclusive(wait);
}

bool CFSLock::lockShared(bool wait)
{
    return d->lockShared(wait);
}

void CFSLock::unlock()
{
    d->unlock();
}

bool CFSLock::checkLockExclusive()
{
    if (lockMode() != 0)
        return false;
    return d->checkLockExclusive();
}

bool CFSLock::checkLockShared()
{
    if (lockMode() != 0)
        return false;
    return d->checkLockShared();
}

void CFSLock::setProcRootForTesting(const CPath &procRoot)
{
    QMutexLocker locker(&fsLockProcRootMutex());
    fsLockProcRoot() = procRoot;
}

int runThroughProc(const CPath &path)
{
    CPath root;
    {
        QMutexLocker locker(&fsLockProcRootMutex());
        root = fsLockProcRoot();
    }
    return runThroughProc(path, root.isEmpty() ? CPath(QStringLiteral("/proc")) : root);
}

int runThroughProc(const CPath &path, const CPath &procRoot)
{
    if (path.isEmpty()) {
        kmPrintAssert("!path.isEmpty()", __FILE__, __LINE__, nullptr);
        return 0;
    }
    // The kernel's links hold the canonical path's bytes: compared as bytes,
    // no text made per descriptor (a busy machine has thousands).
    const QByteArray wanted = path.toEncodedPathAndName();
    const QByteArray root = procRoot.toEncodedPathAndName();
    QByteArray link;

    // Plain readdir: a busy system has thousands of descriptors, and the
    // links are only looked at, never followed.
    CDirHandle processes(root);
    bool anyReadable = false;
    int result = 0;
    while (processes.isOpen()) {
        const char *process = processes.next();
        if (!process)
            break;
        if (!isProcessNumber(process))
            continue;
        // Processes of other users and processes that just ended cannot be
        // entered; they are skipped.
        const QByteArray fdFolder = root + '/' + process + "/fd/";
        CDirHandle descriptors(fdFolder);
        if (!descriptors.isOpen())
            continue;
        anyReadable = true;
        link = fdFolder;
        link.detach();
        while (const char *descriptor = descriptors.next()) {
            if (isDotOrDotDot(descriptor))
                continue;
            link.truncate(fdFolder.size());
            link.append(descriptor);
            struct stat info;
            if (::lstat(link.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
                continue;
            // PATH_MAX: a file with a long path is still found; a result that
            // fills the buffer may be cut and is skipped.
            char target[PATH_MAX];
            const ssize_t length = ::readlink(link.constData(), target, sizeof(target));
            if (length < 1 || length >= ssize_t(sizeof(target)))
                continue;
            if (length != ssize_t(wanted.size()) || std::memcmp(target, wanted.constData(), size_t(length)) != 0)
                continue;
            result |= int(info.st_mode) & kOpenBits;
            if (result != 0) {
                KM_LOG << "file opened by" << process << "mode" << result;
            }
            // A reader and a writer answer both checks.
            if ((result & kReadBits) && (result & kWriteBits))
                return result;
        }
    }
    if (!anyReadable) {
        // Seen once per process is enough: the cause is the machine's setup.
        static std::atomic_bool reported(false);
        if (!reported.exchange(true)) {
            KM_WARNING << "Failed to read the open files of processes."
                       << "Folder:" << procRoot;
        }
        return RunThroughProcUnknown;
    }
    return result;
}
