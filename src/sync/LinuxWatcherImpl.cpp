/*
 * Watches whole folder trees with inotify, which itself watches single folders only. addWatch()
 * walks a tree and records every kernel descriptor in m_Paths with its root's ID and the folder's
 * path below the root; onReadyRead() uses that map to turn a record's descriptor and name back
 * into a path. The same method keeps the map current by adding folders that appear and removing
 * those that leave. The map and the kernel's watches must change together, as a descriptor missing
 * from the map has its events skipped.
 */
#include "LinuxWatcherImpl.h"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QSocketNotifier>

#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/InotifyKernel.h"
#include "sync/LinuxFileSystemWatcherEngine.h"

namespace {

// Changes of entries in a watched folder: written, attributes, moved out and
// in, created, deleted; links are not followed. No open/close/access events
// and none about the folder's own deletion or move.
constexpr quint32 kLinuxWatcherMask = 0x020003C6;
// The fixed part of a kernel event record (wd, mask, cookie, len).
constexpr int kLinuxWatcherRecordHead = 16;
// Subfolders that get watches: hidden ones too, as the scanner lists them.
constexpr int kLinuxWatcherSubfolders
    = QDir::AllDirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

} // namespace

CLinuxWatcherImpl::CLinuxWatcherImpl(
    CLinuxFileSystemWatcherEngine *engine, QObject *parent, IInotifyKernel *kernel)
    : QObject(parent)
    , m_Engine(engine)
    , m_Kernel(kernel)
{
    if (!m_Kernel) {
        m_OwnKernel.reset(new CLinuxInotifyKernel);
        m_Kernel = m_OwnKernel.get();
    }
    // When this or the next step fails, the object still exists but has no notifier, so no records
    // are ever read; hasInstance() then answers false.
    m_Descriptor = m_Kernel->createInstance();
    if (m_Descriptor == -1) {
        KM_CRITICAL << "inotify_init1" << strerror(errno);
        return;
    }
    m_ReadDescriptor = m_Kernel->readDescriptor(m_Descriptor);
    if (m_ReadDescriptor < 0) {
        KM_CRITICAL << "Reader.open failed" << strerror(errno);
        m_Kernel->closeInstance(m_Descriptor);
        m_Descriptor = -1;
        return;
    }
    m_Notifier = new QSocketNotifier(m_ReadDescriptor, QSocketNotifier::Read);
    const bool ok = bool(connect(m_Notifier, SIGNAL(activated(int)), this, SLOT(onReadyRead())));
    KM_ASSERT(ok);
}

CLinuxWatcherImpl::~CLinuxWatcherImpl()
{
    // The notifier goes before the descriptor is closed, so that it never polls a closed or reused
    // descriptor number.
    delete m_Notifier;
    m_Notifier = nullptr;
    if (m_Descriptor > 0) {
        m_Kernel->closeInstance(m_Descriptor);
        m_Descriptor = 0;
    }
}

bool CLinuxWatcherImpl::addWatchPath(const CPath &path, bool recursive)
{
    for (const CRoot &known : qAsConst(m_Roots)) {
        if (known.m_Path == path)
            KM_ASSERT(false);
    }
    // The ID -1 tells addWatch() that this is the root folder itself, whose own descriptor becomes
    // the root's ID. With descriptor 1 for the root and 2 for its subfolder "a", m_Paths holds 1
    // -> (1, "") and 2 -> (1, "a").
    CRoot root(-1, path, recursive);
    QList<int> added;
    root.m_Id = addWatch(CPath(), root, &added);
    if (root.m_Id == -1) {
        // A partly watched tree would report changes nobody can place, and
        // look watched although it is not: take it all back.
        dropWatches(added);
        return false;
    }
    m_Roots.append(root);
    return true;
}

bool CLinuxWatcherImpl::removeWatchPath(const CPath &path)
{
    for (int i = 0; i < m_Roots.size(); ++i) {
        if (m_Roots.at(i).m_Path == path) {
            const CRoot root = m_Roots.at(i);
            removeWatch(CPath(), root);
            m_Roots.removeAt(i);
            return true;
        }
    }
    return false;
}

int CLinuxWatcherImpl::addWatch(const CPath &relativePath, const CRoot &root, QList<int> *added)
{
    CPath folder = root.m_Path;
    folder.append(relativePath);
    const int watchDescriptor = m_Kernel->addWatch(m_Descriptor, folder.toEncodedPathAndName(), kLinuxWatcherMask);
    if (watchDescriptor < 0) {
        // Saved at once, since the logging below may change errno.
        const int err = errno;
        if (err == EACCES) {
            KM_CRITICAL << "Read access to the given file is not permitted.";
        } else if (err == ENOSPC) {
            KM_CRITICAL << "The user limit on the total number of inotify watches may be reached.";
            KM_INFO << "m_Paths" << m_Paths.size() << "m_Roots" << m_Roots.size();
        }
        KM_CRITICAL << QStringLiteral("inotify_add_watch(%1) failed: %2")
                           .arg(folder.absolutePathAndName(), QString::fromLocal8Bit(strerror(err)));
        return -1;
    }
    // 0 stands for "no such root" in CRoot, so it must not become an ID.
    KM_ASSERT_RETURN(watchDescriptor != 0, -1);
    KM_ASSERT_RETURN(root.m_Id != 0, -1);
    const int rootID = root.m_Id == -1 ? watchDescriptor : root.m_Id;
    // The kernel answers the same descriptor for a folder watched twice.
    if (added && !m_Paths.contains(watchDescriptor))
        added->append(watchDescriptor);
    m_Paths.insert(watchDescriptor, qMakePair(rootID, relativePath));

    // The subfolders need the real root ID; passing -1 on would make each of them a root of its
    // own.
    CRoot below = root;
    if (root.m_Id == -1)
        below.m_Id = watchDescriptor;
    // Listed only after the folder is watched: a subfolder created in between is in the listing,
    // raises an event, or both. Listing first would leave a gap in which a new subfolder goes
    // unnoticed.
    const QStringList names = CDir(folder).entryList(QDir::Filters(kLinuxWatcherSubfolders), QDir::NoSort);
    for (const QString &name : names) {
        CPath child = relativePath;
        child.append(CPath(name));
        CPath absolute = root.m_Path;
        absolute.append(child);
        // A filtered folder is skipped with everything below it, since the walk does not enter it.
        if (m_Engine && m_Engine->isFiltered(CWatchDescriptor(), absolute))
            continue;
        // Stops at the first failure and leaves the watches made so far in place; the caller takes
        // them back through `added`.
        if (addWatch(child, below, added) == -1)
            return -1;
    }
    return watchDescriptor;
}

bool CLinuxWatcherImpl::removeWatch(const CPath &relativePath, const CRoot &root)
{
    // Case-sensitive: /a/X is another folder than /a/x on this system.
    for (auto it = m_Paths.begin(); it != m_Paths.end();) {
        if (it.value().first == root.m_Id && it.value().second.isSubPath(relativePath, Qt::CaseSensitive)) {
            // The result is not looked at: for a deleted folder the kernel has already dropped the
            // watch itself, and only the map entry is left to remove.
            m_Kernel->removeWatch(m_Descriptor, it.key());
            it = m_Paths.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

const CLinuxWatcherImpl::CRoot &CLinuxWatcherImpl::getRootById(int id) const
{
    for (const CRoot &root : m_Roots) {
        if (root.m_Id == id)
            return root;
    }
    // The fallback has ID 0 and an empty path; onReadyRead() recognizes an unknown root by that
    // empty path.
    static const CRoot empty;
    KM_ASSERT(false);
    return empty;
}

void CLinuxWatcherImpl::dropWatches(const QList<int> &descriptors)
{
    for (int wd : descriptors) {
        // The kernel is called only for descriptors still in the map, so a descriptor listed twice
        // is removed once.
        if (m_Paths.remove(wd))
            m_Kernel->removeWatch(m_Descriptor, wd);
    }
}

// `root` must not refer to an element of m_Roots, because its ID is still read while elements are
// being removed.
void CLinuxWatcherImpl::dropRoot(const CRoot &root)
{
    removeWatch(CPath(), root);
    for (int i = m_Roots.size() - 1; i >= 0; --i) {
        if (m_Roots.at(i).m_Id == root.m_Id)
            m_Roots.removeAt(i);
    }
}

void CLinuxWatcherImpl::onReadyRead()
{
    QByteArray buffer = m_Partial;
    m_Partial.clear();
    char chunk[65536];
    for (;;) {
        // Reads until nothing is left, which relies on the descriptor being non-blocking: the read
        // that finds it empty fails and ends the loop.
        const ssize_t n = ::read(m_ReadDescriptor, chunk, sizeof(chunk));
        if (n > 0) {
            buffer.append(chunk, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }

    int offset = 0;
    while (buffer.size() - offset >= kLinuxWatcherRecordHead) {
        struct inotify_event head;
        // Copied out because a record may start at an address not aligned for the struct; only the
        // fixed head is copied, the name stays in the buffer.
        memcpy(&head, buffer.constData() + offset, kLinuxWatcherRecordHead);
        // An overflow record belongs to no folder and carries the descriptor -1. The records after
        // it are discarded, as the engine answers with a rescan of every registered Space.
        if (head.wd == -1 || (head.mask & IN_Q_OVERFLOW)) {
            KM_WARNING << "overflow";
            emit overflow();
            return;
        }
        // The length counts the zero bytes that pad the name: "ab.txt" with a length of 16 makes a
        // record of 32 bytes.
        const int recordSize = kLinuxWatcherRecordHead + int(head.len);
        if (buffer.size() - offset < recordSize) {
            // The kernel never splits a record; a pipe may.
            m_Partial = buffer.mid(offset);
            return;
        }
        const auto entry = m_Paths.constFind(head.wd);
        if (entry == m_Paths.constEnd()) {
            // A watch removed meanwhile (its IN_IGNORED record among them).
            offset += recordSize;
            continue;
        }
        QString name;
        // An event about the watched folder itself, such as a change of its attributes, has no
        // name; the path then stays the folder's own. Otherwise strnlen() cuts off the padding.
        if (head.len > 0) {
            const char *bytes = buffer.constData() + offset + kLinuxWatcherRecordHead;
            name = QString::fromLocal8Bit(bytes, int(strnlen(bytes, head.len)));
        }
        const int rootID = entry.value().first;
        CPath path = entry.value().second;
        // Path and root are copies on purpose: the calls below change m_Paths and m_Roots, and the
        // root's path is still needed for the signals after dropRoot().
        const CRoot root = getRootById(rootID);
        if (root.m_Path.isEmpty()) {
            KM_CRITICAL << "skipping event" << name;
            emit overflow();
            return;
        }
        if (!name.isEmpty())
            path.append(CPath(name));
        const int mask = int(head.mask);
        // Advanced before the handling, so that the `continue` after a failed watch goes on with
        // the next record.
        offset += recordSize;

        // A folder that arrives may already have content, so its whole subtree is watched, not
        // just the folder.
        if ((head.mask & IN_ISDIR) && (head.mask & (IN_MOVED_TO | IN_CREATE))) {
            QList<int> added;
            if (addWatch(path, root, &added) == -1) {
                // The root's tree is no longer watched whole: report this
                // change, then drop the root; the Space gets the watcher
                // error and the next pass tries again.
                emit notification(root.m_Path, path, mask);
                dropWatches(added);
                dropRoot(root);
                // Comes after the notification because the engine forgets the root in this signal,
                // and onNotification() still looks it up.
                emit watchFailed(root.m_Path);
                continue;
            }
        }
        // A rename from "a" to "b" inside the tree arrives as a move out and a move in. Removing
        // "a" and all below it first lets "b" be watched anew, with paths that start with "b".
        if ((head.mask & IN_ISDIR) && (head.mask & (IN_MOVED_FROM | IN_DELETE)))
            removeWatch(path, root);
        emit notification(root.m_Path, path, mask);
    }
}
