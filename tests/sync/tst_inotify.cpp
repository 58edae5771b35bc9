/*
 * Tests the Linux file system watcher engine in two ways: against real inotify, with changes made
 * on disk, and against a fake kernel whose records are written by hand into a pipe. Both drive the
 * engine on the test thread, while two tests run the full watcher in its own thread. Changes
 * arrive as folder paths in the Space's notification buffer, which seen() drains into m_Seen. A
 * fixture is built before each test and torn down after it. Fake-kernel tests must call
 * onReadyRead() themselves after writing records, then check the buffer, the live watches, the log
 * and the Space's error state.
 */
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FSFilter.h"
#include "kernel/Global.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FileSystemWatcher.h"
#include "sync/InotifyKernel.h"
#include "sync/LinuxFileSystemWatcherEngine.h"
#include "sync/LinuxWatcherImpl.h"
#include "sync/ScannerTask.h"
#include "support/TestMain.h"

namespace {

// True when the file opened and the whole content was accepted. WriteOnly creates a missing file
// and truncates an existing one, so a repeated call on one path is a modification, not a creation.
bool inotifyWrite(const QString &path, const QByteArray &content = QByteArray("x"))
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// One raw kernel event record: the fixed head and the name, NUL-padded to a
// multiple of 16 bytes as the kernel writes it.
QByteArray inotifyRecord(int wd, quint32 mask, const QByteArray &name = QByteArray())
{
    // At least one NUL is appended before padding: "after.txt" has 9 bytes, becomes 10 and is
    // filled up to 16, while a 16-byte name grows to 32. An empty name stays empty and gives len
    // 0, which is a bare 16-byte record.
    QByteArray padded = name;
    if (!padded.isEmpty()) {
        padded.append('\0');
        while (padded.size() % 16)
            padded.append('\0');
    }
    struct inotify_event head;
    memset(&head, 0, sizeof(head));
    head.wd = wd;
    head.mask = mask;
    head.len = quint32(padded.size());
    // The name is a flexible array behind the four 32-bit fields, so the head is 16 bytes and the
    // padded name must follow it directly. len has to match what is appended, since a reader uses
    // it to find the next record.
    QByteArray record(reinterpret_cast<const char *>(&head), 16);
    record.append(padded);
    return record;
}

// A kernel of the test's own: the records are read from a pipe the test
// writes to; watch descriptors are handed out here (one per path, as the
// kernel does); chosen calls fail with a chosen error; the live watches are
// counted.
class CInotifyTestKernel : public IInotifyKernel
{
public:
    ~CInotifyTestKernel() override
    {
        if (m_WriteEnd >= 0)
            ::close(m_WriteEnd);
    }

    // The pipe's read end plays the inotify descriptor and is closed by closeInstance(); the write
    // end stays with this object. O_NONBLOCK makes a read on the drained pipe return instead of
    // hanging the test thread. A second call replaces the earlier write end, so write() always
    // feeds the newest instance.
    int createInstance() override
    {
        int ends[2];
        if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return -1;
        if (m_WriteEnd >= 0)
            ::close(m_WriteEnd);
        m_WriteEnd = ends[1];
        return ends[0];
    }
    int addWatch(int instance, const QByteArray &localPath, quint32 mask) override
    {
        Q_UNUSED(instance)
        Q_UNUSED(mask)
        ++calls;
        // The call is counted before this check, so failed calls count too, and a path that is
        // already watched can also be made to fail. failAtCall is compared with the running total
        // since construction, not with the calls of the current pass; 0 turns it off, as an empty
        // failPath does.
        if ((failAtCall && calls == failAtCall) || (!failPath.isEmpty() && localPath == failPath)) {
            errno = failError;
            return -1;
        }
        if (m_ByPath.contains(localPath))
            return m_ByPath.value(localPath);
        const int wd = m_Next++;
        m_ByPath.insert(localPath, wd);
        m_Live.insert(wd, localPath);
        return wd;
    }
    int removeWatch(int instance, int watchDescriptor) override
    {
        Q_UNUSED(instance)
        if (!m_Live.contains(watchDescriptor))
            return -1;
        // take() yields the path that belongs to the descriptor, so both maps lose the entry
        // together. A later addWatch() of that path then gets a new descriptor.
        m_ByPath.remove(m_Live.take(watchDescriptor));
        return 0;
    }
    int readDescriptor(int instance) override { return instance; }
    // Closing an inotify instance drops its watches, so both maps are emptied here. The write end
    // stays open until the next createInstance() or the destructor.
    void closeInstance(int instance) override
    {
        ::close(instance);
        m_Live.clear();
        m_ByPath.clear();
    }

    bool write(const QByteArray &records) { return ::write(m_WriteEnd, records.constData(), size_t(records.size())) == records.size(); }
    // Live watches of the folder and the folders below it.
    int liveBelow(const QString &root) const
    {
        int count = 0;
        const QByteArray prefix = root.toLocal8Bit();
        for (const QByteArray &path : m_Live) {
            if (path == prefix || path.startsWith(prefix + '/'))
                ++count;
        }
        return count;
    }
    // Gives -1 for a path that is not watched. Descriptors start at 1, so tests can check for a
    // value above 0.
    int descriptorOf(const QString &path) const { return m_ByPath.value(path.toLocal8Bit(), -1); }

    int calls = 0;
    int failAtCall = 0;
    QByteArray failPath;
    int failError = ENOSPC;

private:
    int m_WriteEnd = -1;
    // Never goes back, not even in closeInstance(), so a descriptor that was removed stays
    // unknown. Tests rely on this when they send records for watches already taken back.
    int m_Next = 1;
    QHash<int, QByteArray> m_Live;
    QHash<QByteArray, int> m_ByPath;
};

// The Space's scanner task, performed on the test thread.
class CInotifyScannerTask : public CScannerTask
{
public:
    using CScannerTask::CScannerTask;
    // Runs one pass of the task without a worker thread: prepare, enter, perform, exit, in that
    // order. The reference from enterPerform() is held in a local until the method returns, so it
    // outlives exitPerform().
    void performHere()
    {
        prepareTask();
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }
};

// Start of the log line that rescans() counts; the Space's ID follows after a blank. A change of
// the wording in the logging code has to be repeated here, or the counts drop to 0.
const char *const kInotifyRescanText = "Requested an error scan of the Space. Space:";

} // namespace

// Each test gets its own clock, task manager, fixture and Space from init(). The engine is not
// built there, because tests first lay out folders, filters or kernel faults that its first pass
// has to meet.
class TestInotify : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    QString m_Root;
    std::shared_ptr<CInotifyTestKernel> m_Kernel;
    // Driven on the test thread: its inotify object lives here too.
    std::unique_ptr<CLinuxFileSystemWatcherEngine> m_Engine;
    // Folders reported so far, in the form "/a" with a leading slash. It only grows until a test
    // clears it, so clear it before checking that a further change is reported.
    QSet<QString> m_Seen;

    QString local(const QString &relative) const { return m_Root + relative; }

    // Sets the state in which a Space may be watched; init() confirms it with isWatcherRunnable().
    // Returns null when the fixture could not add the Space, so callers check the result.
    QSharedPointer<CSpace> addPreparedSpace(const QString &name)
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(name);
        if (space) {
            space->setEnabled(true);
            space->setIsReadOnlySpace(false, false);
            space->setInitialScanned(true);
            CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        }
        return space;
    }

    // With false, m_Kernel is passed as it stands: null after init(), which leaves the engine on
    // real inotify, or a fake the test has already set up with faults. With true, a new fake
    // replaces it, so faults set earlier would be lost. The first addAndRemoveWatchers() must
    // succeed even in tests where no folder can be watched.
    void startEngine(bool fakeKernel)
    {
        if (fakeKernel)
            m_Kernel = std::make_shared<CInotifyTestKernel>();
        m_Engine.reset(new CLinuxFileSystemWatcherEngine(CFileSystemWatcherTiming(), m_Kernel));
        QVERIFY(m_Engine->initialize());
        QVERIFY(m_Engine->addAndRemoveWatchers());
    }
    CLinuxWatcherImpl *impl() const { return m_Engine->getWatcherImplForTesting(); }

    // The watched folders below the roots ("" for a root itself).
    QStringList watched() const
    {
        // These paths carry no leading slash ("a/x"), unlike those of seen() ("/a/x"). Sorting
        // makes the result independent of the container's order; it compares by code unit, so
        // expected lists put "a/X" before "a/x".
        QStringList folders;
        for (const auto &entry : impl()->getPaths())
            folders << entry.second.absolutePathAndName();
        folders.sort();
        return folders;
    }

    // Every folder the Space was told about so far; drains its buffer.
    bool seen(const QString &folder)
    {
        for (const CPath &path : m_Space->getFSNotifications())
            m_Seen.insert(path.absolutePathAndName());
        return m_Seen.contains(folder);
    }

    static int rescans(const CLogCapture &log, quint32 spaceID)
    {
        int count = 0;
        // The whole line is compared, not a part of it, so a search for Space 1 does not also
        // count Space 12.
        const QString line = QStringLiteral("%1 %2").arg(QLatin1String(kInotifyRescanText)).arg(spaceID);
        for (const QString &text : log.texts()) {
            if (text == line)
                ++count;
        }
        return count;
    }

private slots:
    // Qt can carry a custom type in queued signals between threads only once it is registered.
    // Doing this before the first test covers them all.
    void initTestCase() { qRegisterMetaType<CPath>(); }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = addPreparedSpace(QStringLiteral("Watched"));
        QVERIFY(m_Space);
        QVERIFY(m_Space->isWatcherRunnable());
        m_Root = m_Space->getSpaceRoot().absolutePathAndName();
        m_Seen.clear();
        m_Kernel.reset();
    }

    void cleanup()
    {
        // The engine goes first, while the kernel, the Space and the fixture it works with still
        // exist. The rest follows in reverse order of init().
        m_Engine.reset();
        m_Kernel.reset();
        if (m_Fixture)
            m_Fixture->manager()->setWatcherForTesting(nullptr);
        // The filter is one shared instance that outlives a test, so patterns such as "kmignored"
        // would otherwise carry over into the next one.
        CFSFilter::instance()->clear();
        CFSFilter::instance()->initialize();
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // ---- Real inotify --------------------------------------------------------------

    void writingAndCreatingNotifyTheFolder()
    {
        QVERIFY(QDir().mkpath(local("/a")));
        startEngine(false);
        QVERIFY(impl()->hasInstance());
        QCOMPARE(watched(), (QStringList{QString(), QStringLiteral("a")}));

        QVERIFY(inotifyWrite(local("/a/b.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a")), 60000);
        // A new file concerns just the folder that holds it; the parent must not be reported along
        // with it.
        QVERIFY(!seen(QStringLiteral("/")));

        m_Seen.clear();
        QFile file(local("/a/b.txt"));
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("more") == 4);
        // QFile buffers the appended bytes, so the kernel may see the write only at close().
        // Waiting before it could time out.
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a")), 60000);

        m_Seen.clear();
        // Changing the folder's own permissions is a change to an entry of its parent, so "/" is
        // the folder expected here, not "/a".
        QVERIFY(QFile::setPermissions(local("/a"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/")), 60000);
    }

    void newFolderTreeIsWatchedAtOnce()
    {
        QVERIFY(QDir().mkpath(local("/a")));
        startEngine(false);
        // mkpath() makes all three levels in quick succession. "x" and "y" can exist before "new"
        // has a watch, and then inotify sends no event for them, so the engine must look inside a
        // new folder itself.
        QVERIFY(QDir().mkpath(local("/a/new/x/y")));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a")), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(watched(),
            (QStringList{QString(), QStringLiteral("a"), QStringLiteral("a/new"), QStringLiteral("a/new/x"),
                QStringLiteral("a/new/x/y")}),
            5000);
        // A change deep in the new tree is seen too.
        QVERIFY(inotifyWrite(local("/a/new/x/y/z.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a/new/x/y")), 60000);
    }

    void deletedFolderDropsOnlyItsOwnWatches()
    {
        // The names are chosen to catch wrong matching when "/a/x" goes away: "/a/xy" shares its
        // prefix and "/a/X" differs in case alone. Both must keep their watches.
        for (const char *folder : {"/a/x/sub", "/a/xy", "/a/X"})
            QVERIFY(QDir().mkpath(local(QLatin1String(folder))));
        startEngine(false);
        QCOMPARE(watched(),
            (QStringList{QString(), QStringLiteral("a"), QStringLiteral("a/X"), QStringLiteral("a/x"),
                QStringLiteral("a/x/sub"), QStringLiteral("a/xy")}));
        QVERIFY(QDir(local("/a/x")).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(watched(),
            (QStringList{QString(), QStringLiteral("a"), QStringLiteral("a/X"), QStringLiteral("a/xy")}), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a")), 60000);
        // The folder differing only in case is still watched.
        QVERIFY(inotifyWrite(local("/a/X/f.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a/X")), 60000);
    }

    void movedFolderTakesItsWatchesAlong()
    {
        QVERIFY(QDir().mkpath(local("/a/x/sub")));
        QVERIFY(QDir().mkpath(local("/b")));
        startEngine(false);
        // An inotify watch follows the folder itself, not its path. After the move the engine has
        // to know the watches under "b/x", or later changes would be reported at the old place.
        QVERIFY(QDir().rename(local("/a/x"), local("/b/x")));
        QTRY_COMPARE_WITH_TIMEOUT(watched(),
            (QStringList{QString(), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b/x"),
                QStringLiteral("b/x/sub")}),
            5000);
        // The && may skip the second call until "/a" has arrived. That loses nothing, because the
        // first call stores whatever it drains in m_Seen.
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/a")) && seen(QStringLiteral("/b")), 60000);
        QVERIFY(inotifyWrite(local("/b/x/sub/n.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/b/x/sub")), 60000);
    }

    void ignoredEntriesAreNotReported()
    {
        // Has to be added before the engine starts, so that the first walk through the tree
        // already skips "kmignored-dir" and its subfolder. Hidden folders are not ignored and do
        // get watches.
        QVERIFY(CFSFilter::instance()->addFilter(QStringLiteral("kmignored")));
        QVERIFY(QDir().mkpath(local("/a")));
        QVERIFY(QDir().mkpath(local("/c")));
        QVERIFY(QDir().mkpath(local("/kmignored-dir/sub")));
        QVERIFY(QDir().mkpath(local("/.hidden/deeper")));
        startEngine(false);
        QCOMPARE(watched(),
            (QStringList{QString(), QStringLiteral(".hidden"), QStringLiteral(".hidden/deeper"), QStringLiteral("a"),
                QStringLiteral("c")}));
        QVERIFY(inotifyWrite(local("/a/kmignored.txt")));
        QVERIFY(inotifyWrite(local("/c/n.txt")));
        // Records come in order: once /c is seen, the ignored entry was read.
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("/c")), 60000);
        QVERIFY(!seen(QStringLiteral("/a")));
    }

    void watcherThreadFillsTheBufferWithinASecond()
    {
        QVERIFY(QDir().mkpath(local("/a")));
        QVERIFY(QDir().mkpath(local("/probe")));
        m_Fixture->manager()->setWatcherForTesting(new CFileSystemWatcher);
        CFileSystemWatcher *watcher = m_Fixture->manager()->getWatcherForTesting();
        QVERIFY(watcher->startUp());
        // Ready once a probe write is reported.
        int serial = 0;
        // The thread sets up its watches at some point after startUp(), and writes made before
        // that go unreported. So the probe is repeated, with a new file name each time, until one
        // gets through.
        QVERIFY(waitUntil([&] {
            inotifyWrite(local(QStringLiteral("/probe/p%1.txt").arg(++serial)));
            return seen(QStringLiteral("/probe"));
        }));
        m_Seen.clear();
        QVERIFY(inotifyWrite(local("/a/b.txt")));
        QVERIFY(waitUntil([&] { return seen(QStringLiteral("/a")); }, 1000));
        watcher->shutdown(true);
        QVERIFY(watcher->isFinished());
        QVERIFY(!m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
    }

    void burstEndsInOneRowPerFile()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot());
        QStringList folders;
        for (int i = 0; i < 10; ++i) {
            folders << QStringLiteral("/d%1").arg(i);
            QVERIFY(tree.folder(folders.last()));
        }
        QVERIFY(QDir().mkpath(local("/probe")));
        CLogCapture log;
        m_Fixture->manager()->setWatcherForTesting(new CFileSystemWatcher);
        CFileSystemWatcher *watcher = m_Fixture->manager()->getWatcherForTesting();
        QVERIFY(watcher->startUp());
        int serial = 0;
        QVERIFY(waitUntil([&] {
            inotifyWrite(local(QStringLiteral("/probe/p%1.txt").arg(++serial)));
            return seen(QStringLiteral("/probe"));
        }));
        // The probe files must not become event rows, since the test expects exactly 10000 of them
        // at the end.
        QVERIFY(QDir(local("/probe")).removeRecursively());
        m_Seen.clear();

        QSet<QString> collected;
        // Drains the buffer into collected and returns false if one drain held the same folder
        // twice. The same folder in two separate drains is fine, as it may have changed again in
        // between.
        auto takeBuffer = [&]() {
            const QList<CPath> buffered = m_Space->getFSNotifications();
            QSet<QString> unique;
            for (const CPath &path : buffered)
                unique.insert(path.absolutePathAndName());
            collected.unite(unique);
            return unique.size() == buffered.size();
        };
        // Spreads the files evenly: n % 10 picks the folder, so each gets 1000 files. The buffer
        // is drained after every 500 files (n = 499, 999 and so on), 20 times in all.
        for (int n = 0; n < 10000; ++n) {
            QVERIFY(inotifyWrite(local(QStringLiteral("%1/f%2.txt").arg(folders.at(n % 10)).arg(n))));
            if (n % 500 == 499)
                QVERIFY2(takeBuffer(), "a folder was buffered twice");
        }
        // Every folder reported, or the queue overflowed into an error scan.
        QVERIFY(waitUntil([&] {
            if (!takeBuffer())
                return true;
            return collected.size() >= 10
                || m_Space->getCurrentScanJob().getType() == CScanJob::ST_Error;
        }));
        QVERIFY(takeBuffer());
        watcher->shutdown(true);
        QVERIFY(watcher->isFinished());
        QVERIFY(!log.contains(QStringLiteral("skipping event")));

        // What the buffer held goes back for the scanner task.
        QList<CPath> back;
        for (const QString &folder : collected)
            back << CPath(folder);
        m_Space->setFSNotifications(back);
        CInotifyScannerTask scanner(m_Space->getSpaceID());
        // Stops as soon as all rows are there. The limit of six passes makes a scanner that falls
        // short fail at the count below instead of looping forever; the fake clock is moved on by
        // 2000 after each pass.
        for (int round = 0; round < 6 && CDBFixture::count("tbl_eventfs") < 10000; ++round) {
            scanner.performHere();
            m_Clock->advance(2000);
        }
        QSet<QString> names;
        CDBQuery rows = CDBAPI().getAllEventFsAsc(m_Space->getSpaceID(), 0);
        int count = 0;
        while (rows.next()) {
            ++count;
            CEvent event(CEventType::ET_EndOfStream);
            QVERIFY(event.loadEvent(rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true)));
            QCOMPARE(int(event.getEventType()), int(CEventType::ET_FS_FileCreated));
            CFSFileCreatedEvent created(&event);
            // Comparing the set's size with the row count shows that no file has two rows. A count
            // of 10000 alone would also pass with one file doubled and another missing.
            names.insert(created.getPath() + QLatin1Char('|') + created.getName());
        }
        QCOMPARE(count, 10000);
        QCOMPARE(names.size(), 10000);
    }

    // ---- Faults through the kernel seam ----------------------------------------------

    void overflowRequestsOneErrorScanPerSpace_data()
    {
        // The real kernel marks an overflow with both descriptor -1 and IN_Q_OVERFLOW. Here each
        // row carries just one of the two signs, so either must be enough on its own.
        QTest::addColumn<bool>("negativeDescriptor");
        QTest::newRow("queue overflow record") << false;
        QTest::newRow("descriptor -1") << true;
    }

    void overflowRequestsOneErrorScanPerSpace()
    {
        QFETCH(bool, negativeDescriptor);
        // Both Spaces share one inotify queue, and an overflow does not tell whose records were
        // lost. So the second Space must get an error scan as well.
        QSharedPointer<CSpace> other = addPreparedSpace(QStringLiteral("Other"));
        QVERIFY(other);
        QVERIFY(QDir().mkpath(local("/sub")));
        startEngine(true);
        QCOMPARE(m_Engine->getWatchersForTesting().size(), 2);
        const int rootWd = m_Kernel->descriptorOf(m_Root);
        const int subWd = m_Kernel->descriptorOf(local("/sub"));
        QVERIFY(rootWd > 0 && subWd > 0);

        CLogCapture log;
        // Both records go into the pipe in a single write, so the one behind the overflow is
        // already waiting when onReadyRead() starts.
        QByteArray records = negativeDescriptor ? inotifyRecord(-1, 0) : inotifyRecord(rootWd, IN_Q_OVERFLOW);
        records += inotifyRecord(subWd, IN_CREATE, "after.txt");
        QVERIFY(m_Kernel->write(records));
        impl()->onReadyRead();
        QVERIFY(log.contains(QStringLiteral("overflow")));
        QCOMPARE(rescans(log, m_Space->getSpaceID()), 1);
        QCOMPARE(rescans(log, other->getSpaceID()), 1);
        QCOMPARE(int(m_Space->getCurrentScanJob().getType()), int(CScanJob::ST_Error));
        QCOMPARE(int(other->getCurrentScanJob().getType()), int(CScanJob::ST_Error));
        // The record behind the overflow was dropped.
        QVERIFY(!seen(QStringLiteral("/sub")));

        // The next read starts clean.
        QVERIFY(m_Kernel->write(inotifyRecord(subWd, IN_CREATE, "later.txt")));
        impl()->onReadyRead();
        QVERIFY(seen(QStringLiteral("/sub")));
        QCOMPARE(rescans(log, m_Space->getSpaceID()), 1);
    }

    void watchLimitKeepsNothingAndIsRetried()
    {
        for (int i = 0; i < 99; ++i)
            QVERIFY(QDir().mkpath(local(QStringLiteral("/f%1").arg(i, 2, 10, QLatin1Char('0')))));
        m_Kernel = std::make_shared<CInotifyTestKernel>();
        // The tree needs 100 watches, the root and 99 folders. Failing at call 50 leaves 49 made,
        // which is the "m_Paths 49" expected in the log; all of them must then be taken back, as a
        // partly watched Space would miss changes unnoticed.
        m_Kernel->failAtCall = 50;
        m_Kernel->failError = ENOSPC;
        CLogCapture log;
        startEngine(false);
        QVERIFY(log.contains(QStringLiteral("The user limit on the total number of inotify watches may be reached.")));
        QVERIFY(log.contains(QStringLiteral("m_Paths 49 m_Roots 0")));
        QVERIFY(log.contains(QStringLiteral("failed: No space left on device")));
        QCOMPARE(m_Kernel->liveBelow(m_Root), 0);
        QVERIFY(impl()->getPaths().isEmpty());
        QVERIFY(impl()->getRoots().isEmpty());
        QVERIFY(m_Engine->getWatchersForTesting().isEmpty());
        QVERIFY(m_Space->hasSpaceError(CSpace::E_MonitoringFailed));

        // Records of the watches taken back are dropped without a fuss.
        QVERIFY(m_Kernel->write(inotifyRecord(2, IN_CREATE, "late.txt")));
        impl()->onReadyRead();

        // The next pass asks the kernel again, and fails again.
        const int callsBefore = m_Kernel->calls;
        // The total runs on across passes, so the fault is set relative to it. That it ends at
        // exactly callsBefore + 10 shows two things: the engine did ask again, and it stopped at
        // the first failure instead of trying the remaining folders.
        m_Kernel->failAtCall = callsBefore + 10;
        QVERIFY(m_Engine->addAndRemoveWatchers());
        QCOMPARE(m_Kernel->calls, callsBefore + 10);
        QCOMPARE(m_Kernel->liveBelow(m_Root), 0);
        QVERIFY(m_Space->hasSpaceError(CSpace::E_MonitoringFailed));

        // Once the kernel allows it, the whole tree is watched.
        m_Kernel->failAtCall = 0;
        QVERIFY(m_Engine->addAndRemoveWatchers());
        QCOMPARE(m_Kernel->liveBelow(m_Root), 100);
        QCOMPARE(impl()->getPaths().size(), 100);
        QVERIFY(!m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
        QVERIFY(!log.contains(QStringLiteral("skipping event")));
        QCOMPARE(rescans(log, m_Space->getSpaceID()), 0);
    }

    void newFolderThatCannotBeWatchedDropsTheRoot()
    {
        QVERIFY(QDir().mkpath(local("/a")));
        startEngine(true);
        QCOMPARE(m_Kernel->liveBelow(m_Root), 2);
        const int rootWd = m_Kernel->descriptorOf(m_Root);
        QVERIFY(QDir().mkpath(local("/n/s1/s2")));
        // Set after the start, so the first pass succeeds and the fault is met while the new tree
        // "/n/s1/s2" is being added.
        m_Kernel->failPath = local("/n/s1").toLocal8Bit();

        CLogCapture log;
        // The second record names the root's descriptor, which is gone once the first has dropped
        // the root. It must be passed over without a "skipping event" line.
        QVERIFY(m_Kernel->write(inotifyRecord(rootWd, IN_CREATE | IN_ISDIR, "n")
            + inotifyRecord(rootWd, IN_CREATE, "after.txt")));
        impl()->onReadyRead();
        QVERIFY(m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
        QCOMPARE(m_Kernel->liveBelow(m_Root), 0);
        QVERIFY(impl()->getRoots().isEmpty());
        QVERIFY(impl()->getPaths().isEmpty());
        QVERIFY(m_Engine->getWatchersForTesting().isEmpty());
        // The change itself was reported; no scan storm.
        QVERIFY(seen(QStringLiteral("/")));
        QVERIFY(rescans(log, m_Space->getSpaceID()) <= 1);
        QVERIFY(!log.contains(QStringLiteral("skipping event")));

        m_Kernel->failPath.clear();
        QVERIFY(m_Engine->addAndRemoveWatchers());
        // The five are the root, "/a", "/n", "/n/s1" and "/n/s1/s2".
        QCOMPARE(m_Kernel->liveBelow(m_Root), 5);
        QVERIFY(!m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
    }

    void unreadableRootGetsTheWatcherError()
    {
        m_Kernel = std::make_shared<CInotifyTestKernel>();
        // Call 1 is the first watch the engine asks for, so nothing has been set up when it fails.
        // EACCES must lead to its own log text rather than the one about the watch limit.
        m_Kernel->failAtCall = 1;
        m_Kernel->failError = EACCES;
        CLogCapture log;
        startEngine(false);
        QVERIFY(m_Space->hasSpaceError(CSpace::E_MonitoringFailed));
        QVERIFY(log.contains(QStringLiteral("Read access to the given file is not permitted.")));
        QVERIFY(log.contains(QStringLiteral("inotify_add_watch(%1) failed: Permission denied").arg(m_Root)));
        QVERIFY(m_Engine->getWatchersForTesting().isEmpty());
    }

    void registeredRootIsNotWatchedTwice()
    {
        startEngine(true);
        const int calls = m_Kernel->calls;
        // Adding a root that is already registered counts as success but must not reach the
        // kernel, hence the unchanged number of calls.
        QVERIFY(m_Engine->addWatcher(CWatchDescriptor(m_Space->getSpaceID(), m_Space->getSpaceRoot(), true)));
        QCOMPARE(m_Kernel->calls, calls);
        QVERIFY(m_Engine->removeWatcher(CWatchDescriptor(m_Space->getSpaceID(), m_Space->getSpaceRoot(), true)));
        QCOMPARE(m_Kernel->liveBelow(m_Root), 0);
        QVERIFY(m_Engine->getWatchersForTesting().isEmpty());
        CLogCapture log;
        // Two refusals, each stopped by a different assertion: an empty descriptor fails
        // "wd.isValid()", and a valid one fails "m_Watcher" once finalize() has run. The capture
        // starts just before them, so the list holds these two in that order.
        QVERIFY(!m_Engine->addWatcher(CWatchDescriptor()));
        QVERIFY(m_Engine->finalize());
        QVERIFY(!m_Engine->addWatcher(CWatchDescriptor(1, CPath("/x"), true)));
        QCOMPARE(log.assertConditions(), (QStringList{QStringLiteral("wd.isValid()"), QStringLiteral("m_Watcher")}));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included at the end,
// after the class is complete.
KM_TEST_MAIN(TestInotify)
#include "tst_inotify.moc"
