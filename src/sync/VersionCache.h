#pragma once

// The version cache of one Space: a folder of zip packages holding the
// contents of its versions (and of a few other stored files such as
// snapshots). Local versions are appended as entries to the current package
// until it is full (about 2 MiB or 1000 entries); an ended package becomes
// one blob for upload. Packages lie at
//   <version cache>/<SPACE GLOBAL ID>/<first two of RESOURCE ID>/<RESOURCE ID>
// with the Space's package log ("package-log") beside the two-character
// folders: before every entry is added the current package is copied into
// the log, and a start after a crash writes that copy back.
//
// Entries may also be added as a group (the archiver's groups): under one
// copy in the package log and one sync, written and synced BEFORE the
// caller's transaction that records them, so that no database lock is held
// while the entries are copied and synced:
//
//   beginBatch() -> copyIn() ... (entries into the open package, no sync;
//       the package lock held, no database lock)
//     -> syncBatch() (package closed and on disk, the copy still flagged;
//       the package lock given up: the package is "sealed" for the group)
//     -> caller's transaction records the rows, commits
//     -> finishBatch(true) (flag cleared, seal lifted)
//   a failure or a refused commit -> finishBatch(false): the copy is written
//   back, so no entry stays without its row
//
// A crash before the commit leaves synced entries that no row names under a
// flagged copy: a start writes it back. The log's batch mark names an entry
// whose row commits with the group (remarkBatch() moves it when the first
// entry's row will not): a start after a crash between the commit and the
// cleared flag finds that entry's version row and keeps the package instead
// of writing the copy back. While sealed, the package may be read
// (copyOut()), but it is neither ended nor written: endPackage() waits for
// the seal to be lifted, without the database lock. Inside its transaction
// the group may still add entries (copyIn() reopens the sealed package) and
// then syncs again before it commits.
//
// One per Space, owned by the Space's private data and opened and closed by
// the Space. Any thread; one copyIn() at a time per Space (its callers run
// under the Space's task coordinator).
//
// Lock order: the database lock, then the package lock (m_PackageLocked,
// held by the one writer or reader of the current package while it works,
// without m_Mutex), then m_Mutex (released while waiting for the package
// lock). A holder of the package lock never waits for the database lock:
// a group copies and syncs with no SQL, and gives the package lock up
// before its transaction; a write-back that must ask the database for the
// batch mark takes the database lock before the package lock. Waiting for
// a sealed package is done without the database lock; a caller that holds
// it is refused instead (it would wait for the group, which waits for it).

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QWaitCondition>

#include "core/SpaceLink.h"
#include "db/VersionCacheEnums.h"
#include "fs/FileFacts.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "sync/PackageLog.h"

class CArchiveManager;
class CDBPackage;
class CSpace;
class QIODevice;
class QuaZip;
class QuaZipFile;

class CVersionCache : public QObject, public CKernel, public CVersionCacheEnums
{
    Q_OBJECT

public:
    // Continue test of long copies: true while the work may go on.
    using Abort = std::function<bool()>;

    static const qint64 kMaxPackageSize = 2097152;
    static const int kMaxEntries = 1000;

    explicit CVersionCache(CSpace *space);
    ~CVersionCache() override;
    // Called by the Space as it goes: later uses that need it fail.
    void detachSpace();

    // Start-up recovery of the Space's current package from its package log.
    void initVersionCache();
    // Closes the package-log file.
    void closeCache();
    // Read by task threads while the Space opens or closes it.
    bool isOpen() const { return m_Open.load(); }

    // Stores the file at source as a new entry `name`; fills the package's
    // resource ID and the MD5 of the stored bytes. With separate the entry
    // gets a package of its own.
    bool copyIn(Abort abort, CArchiveManager *manager, const CPath &source, const QByteArray &name,
        QByteArray &resourceID, QByteArray &digest, bool separate);

    // ---- Groups of entries (one thread, see above) ----
    // Starts a group on the calling thread; no lock is taken until its
    // first entry takes the package lock. Its copyIn() calls add entries to
    // the open package; a source of up to 4 MiB is read whole first, so
    // that one that vanished or cannot be read fails alone and leaves the
    // group as it was. Names must be 32 characters (version global IDs).
    void beginBatch();
    // Whether an entry of `size` bytes still joins the group; when not, the
    // group has to finish first (and the package then ends, when it is
    // full). A source larger than what is read whole joins no group that
    // holds entries already.
    bool batchFits(qint64 size);
    // Whether an entry failed so that the group cannot be committed.
    bool batchBroken() const;
    // Whether an entry was refused because the package has no room: the
    // group has to finish, and the entry goes into the next one.
    bool batchFull() const;
    int batchEntries() const;
    // Sources up to this size join a group read whole.
    static constexpr qint64 kBatchWholeRead = 4194304;
    // Reads and hashes the whole-read sources of the caller's next group
    // before the group takes the package lock, so that the group holds the
    // lock for the package writes only. A group takes the bytes of a
    // source only while its device, inode, size, modification and change
    // times are still those seen here; else it reads the source itself.
    // Sources in the locally encrypted area are left to the group. Taken by
    // the same thread's next beginBatch(), else dropped there.
    void prefetchBatchSources(const QList<CPath> &sources);
    // Closes the group's package, puts it on disk and gives up the package
    // lock (the package stays sealed for the group); false when the group
    // cannot be committed. Called again after entries added later.
    bool syncBatch();
    // The name of the entry the package log's batch mark names (empty when
    // the group has no entry).
    QByteArray batchMark() const;
    // Moves the batch mark to another entry of the group, whose row commits
    // with the group: the first entry's row will not (its file changed).
    // On disk before it returns; false when it could not be written.
    bool remarkBatch(const QByteArray &name);
    // Ends the group: after the caller committed, the flag is cleared; else
    // the package is written back as it was before the group. Lifts the
    // seal. Ends the package when the group found it full. False when the
    // flag could not be cleared or the package not written back (the next
    // copy or start decides from the batch mark).
    bool finishBatch(bool committed);
    // Writes the entry's content to an open device and closes it.
    bool copyOut(Abort abort, QIODevice *out, const QByteArray &resourceID, const QByteArray &name,
        QByteArray &digest, qint64 &size);
    // The same into a file, through CEncryptedFile in the locally encrypted
    // area. Written beside the target and renamed over it once complete and
    // on disk: a failed copy leaves no file and whatever stood at the target.
    // Without overwrite an existing target fails the copy.
    bool copyOut(Abort abort, const QByteArray &resourceID, const QByteArray &name, const CPath &target,
        QByteArray &digest, qint64 &size, bool overwrite);
    bool copyOutForExport(Abort abort, const QByteArray &resourceID, const QByteArray &name, QuaZipFile *target);

    // Whether the package is available locally (the current one always);
    // with markAccessed a found package counts as read now.
    bool exists(const QByteArray &resourceID, bool markAccessed = true);
    // The package file's size, 0 when missing; an empty ID: the current one.
    qint64 getPackageSize(const QByteArray &resourceID);
    bool remove(const QByteArray &resourceID, bool deleteRow);
    bool remove(const QList<CDBPackage> &packages, bool deleteRow);

    // ---- Blobs: a package as it travels, encrypted with the Space's key ----
    // Writes the package's blob (version word 1, then the AES stream) into
    // the outgoing transfer folder, ending the current package first;
    // digest is the MD5 of the whole blob file. A missing package answers
    // true with exists false.
    bool copyOutAndEncrypt(Abort abort, const QByteArray &resourceID, QByteArray &digest, bool &exists, qint64 &size);
    // Stores the blob of the incoming transfer folder as the package and
    // records it S_DOWNLOADED. discard is set (never cleared) when the blob
    // is unusable; a genuine newer blob is kept and marks the Space for an
    // upgrade. No failure leaves a package file.
    bool copyInAndDecrypt(Abort abort, const QByteArray &resourceID, bool &discard);
    // The files a download of the resource fills: the blob in the incoming
    // transfer folder, which copyInAndDecrypt reads, and the package it
    // writes (its work file, then the package itself). Empty for an ID
    // that may not become a path component.
    QList<CPath> downloadFiles(const QByteArray &resourceID);
    // Test-extracts every entry into a scratch folder of the data folder,
    // removed again when done.
    bool verifyPackage(Abort abort, const QByteArray &resourceID);

    bool startPackage();
    bool endPackage(const QByteArray &resourceID, bool corrupt);
    // The current package opened for adding (m_Mutex held); null on failure,
    // with corrupted set when the file is readable but no zip.
    QSharedPointer<QuaZip> openPackage(bool &corrupted);
    bool closePackage(QSharedPointer<QuaZip> &zip);

    // Package log (crash recovery).
    bool backupPackage(const QByteArray &resourceID);
    // durable: synced before it returns; else only written (the next
    // header sync carries it).
    bool setContainsBackup(bool flag, bool durable = true);
    // uncommitted: the caller knows no row names the flagged copy's new
    // entries (a group that did not commit), so the database is not asked.
    bool recoverPackage(bool uncommitted = false);
    void checkAndRemovePackageLog();

    // <version cache>/<SPACE>/<first two of ID>; with create made when
    // missing. Empty (logged) unless both IDs may become path components.
    CPath getPackagePath(const QByteArray &resourceID, bool create);
    CPath getPackageFile(const QByteArray &resourceID, bool create);
    CPath getPackageLogPath();

    QByteArray currentResourceID() const;
    int entryCount() const;
    // Callers waiting for the package lock (tests synchronise on it).
    int packageWaiters() const;

    // Test seam: called with the name of each step where a crash test may
    // stop the process ("backup-copied", "backup-flagged",
    // "entry-half-written", "package-closed", "end-row-inserted",
    // "recovery-copying", and of groups "batch-entry-written",
    // "batch-synced", "batch-sealed" (entries synced, package lock given up,
    // before the caller's transaction), "batch-committed", and
    // "batch-entry-prefetched" when a group's entry took the bytes read
    // before the group). Null: none.
    static void setCrashPointHookForTesting(std::function<void(const char *)> hook);
    // Test seam: called with each source of a group just before it is
    // opened (a test makes it vanish there). Null: none.
    static void setBatchSourceHookForTesting(std::function<void(const CPath &)> hook);

private:
    Q_DISABLE_COPY(CVersionCache)

    // A whole-read source read before its group, and what its file was then.
    struct SVersionCachePrefetched : SFileFacts
    {
        QByteArray bytes;
        QByteArray digest;
    };

    bool lockPackage(const QByteArray &resourceID);
    void unlockPackage(bool mutexHeld);
    // Whether another thread's group has sealed the current package (m_Mutex
    // held): then nobody else may write it or write its copy back.
    bool sealedByOtherGroup() const;
    // Writes a copy left flagged by a failed write-back (or a crash) back,
    // before a writer touches the package: database lock, then package lock,
    // as the write-back asks the database for the batch mark. False when
    // the copy is still flagged afterwards.
    bool writeBackPending(const QByteArray &current);
    // Reopens the group's sealed package for more entries (the package lock
    // taken again); false when it was ended or written back meanwhile.
    bool reopenBatchPackage();
    // The package ended with m_Mutex, the database lock and the package lock
    // held; releases the package lock.
    bool endLockedPackage(const QByteArray &resourceID, bool corrupt);
    // reuse: a buffer kept for the next copy (else one for this copy only).
    // writeback: a group's entry, whose bytes start on their way to the disk
    // while the copy goes on (see batchStartWriteback()).
    bool copyData(const Abort &abort, QIODevice *in, QIODevice *out, qint64 size, QByteArray *digest,
        QByteArray *reuse = nullptr, bool writeback = false);
    // Counts bytes the group wrote into its package; every MiB it asks the
    // kernel to start writing them out, so that syncBatch() waits for the
    // tail only, not for every byte of the group.
    void batchStartWriteback(qint64 written);
    bool copyInBatch(const Abort &abort, CArchiveManager *manager, const CPath &source, const QByteArray &name,
        QByteArray &resourceID, QByteArray &digest);
    // Opens the current package for the group and copies it into the log
    // with the batch mark `name`; false (and m_Batch.full when the package
    // must end first) when it cannot.
    bool openBatchPackage(const Abort &abort, qint64 estimate, const QByteArray &name);
    bool batchRoomFor(qint64 estimate) const;
    // The bytes read before the group for the open source `in`, or null when
    // there are none or the file changed since.
    const SVersionCachePrefetched *batchPrefetched(const CPath &source, QIODevice *in) const;
    QByteArray spaceGlobalID();
    bool openLog();
    static void crashPoint(const char *name);

    // The Space, through a link it cuts as it goes; its ID fixed at construction.
    CSpaceLink m_Space;
    const quint32 m_SpaceID;
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QByteArray m_CurrentResourceID;
    qint32 m_EntryCount = -1;
    CPackageLog m_PackageLog;
    QWaitCondition m_PackageFree;
    bool m_PackageLocked = false;
    int m_PackageWaiters = 0;
    // The package a group synced and has not finished yet (see above).
    QByteArray m_SealedResourceID;
    // The package endLockedPackage() last recorded with a row.
    QByteArray m_LastEndedWithRow;
    QMap<QByteArray, qint32> m_CorruptOpenCounts;
    // Block buffers of the package log's copies, kept between entries.
    QByteArray m_PackageBlock;
    QByteArray m_LogBlock;

    // The group of the thread in m_BatchOwner; its members are used by that
    // thread only, which holds the package lock from the group's first
    // entry to finishBatch().
    struct SVersionCacheBatch
    {
        QSharedPointer<QuaZip> zip;
        QByteArray resourceID;
        // The package file is made by the group: its folder is synced too.
        bool newFile = false;
        // Holds the package lock now.
        bool locked = false;
        // The package log holds the group's flagged copy, marked with mark.
        bool backedUp = false;
        QByteArray mark;
        bool synced = false;
        // An entry failed half-way: the group can only be thrown away.
        bool broken = false;
        // The package has no room for the next entry (or cannot be opened):
        // it ends with the group.
        bool full = false;
        bool corrupt = false;
        int entries = 0;
        // The package's size: on disk at the start and what the entries add.
        qint64 bytes = 0;
        // Written since the last start of a writeback, and the descriptor
        // that starts them (-1: not opened yet).
        qint64 unwritten = 0;
        int writeback = -1;
        // Sources read before the group, by absolute path.
        QHash<QString, SVersionCachePrefetched> prefetched;
    };
    std::atomic<Qt::HANDLE> m_BatchOwner {nullptr};
    SVersionCacheBatch m_Batch;
    QByteArray m_BatchBuffer;
    // Guarded by m_Mutex: read by prefetchBatchSources() for the next group
    // of the thread in m_PrefetchOwner.
    QHash<QString, SVersionCachePrefetched> m_Prefetched;
    Qt::HANDLE m_PrefetchOwner = nullptr;

    QMutex m_GlobalIDMutex;
    // Guarded by m_GlobalIDMutex; read from the Space once, never under m_Mutex.
    QByteArray m_GlobalID;
    std::atomic<bool> m_Open {false};
};
