/*
 * Runs the scanner against real folders on disk and a SQLite database, then checks the change rows
 * it leaves in tbl_eventfs, its status and sometimes the SQL it issues. The usual path is to build
 * a tree that disk and database agree on, change the disk, choose a scan job, call process and
 * compare the rows, decoded to short texts in ID order. The job is set before process runs,
 * because the scan type decides what becomes of rows already waiting. A probe subclass of the
 * scanner counts its runnability questions, slips in a notification at a chosen one or withholds
 * an event's stored form.
 */
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDriver>

#include <sqlite3.h>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Log.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FileDigestCache.h"
#include "sync/Scanner.h"
#include "support/TestMain.h"

namespace {

// One file-change row as text: "C D /docs", "M F /a.txt", "V F /old>/new",
// "X D /gone", decoded from the stored event.
QString scannerRunRowText(const QByteArray &bytes)
{
    CEvent event;
    // Bytes that do not load and event types without a case below both become "?", so a bad row
    // shows up in the compared list instead of ending the test early.
    if (!event.loadEvent(bytes))
        return QStringLiteral("?");
    switch (event.getEventType()) {
    case CEventType::ET_FS_FileCreated: {
        CFSFileCreatedEvent v(&event);
        // The path carries its trailing slash, so "/docs/" and "b.txt" join to "/docs/b.txt"
        // without a separator. The multi-argument arg replaces all markers in one pass, so a "%1"
        // inside a file name is not expanded again.
        return QStringLiteral("C %1 %2%3").arg(v.isDirectory() ? "D" : "F", v.getPath(), v.getName());
    }
    case CEventType::ET_FS_FileModified: {
        CFSFileModifiedEvent v(&event);
        return QStringLiteral("M %1 %2%3").arg(v.isDirectory() ? "D" : "F", v.getPath(), v.getName());
    }
    case CEventType::ET_FS_FileMoved: {
        CFSFileMovedEvent v(&event);
        return QStringLiteral("V %1 %2%3>%4%5")
            .arg(v.isDirectory() ? "D" : "F", v.getPath(), v.getName(), v.getNewPath(), v.getNewName());
    }
    case CEventType::ET_FS_FileDeleted: {
        CFSFileDeletedEvent v(&event);
        return QStringLiteral("X %1 %2%3").arg(v.isDirectory() ? "D" : "F", v.getPath(), v.getName());
    }
    default:
        return QStringLiteral("?");
    }
}

// The ID is kept beside the bytes so that a test can tell a row updated in place from one deleted
// and inserted anew.
struct CScannerRunRow
{
    quint32 id = 0;
    QByteArray event;
};

// The rows come in ID order, which the tests on row order depend on. A query that fails gives an
// empty list, the same result as a Space without rows.
QList<CScannerRunRow> scannerRunStoredRows(quint32 spaceID)
{
    QList<CScannerRunRow> rows;
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT ID, Event FROM tbl_eventfs WHERE SpaceID = %1 ORDER BY ID").arg(spaceID), &ok);
    if (ok && query.execute()) {
        while (query.next())
            rows.append({query.value(0).toUInt(), query.value(1).toByteArray()});
    }
    return rows;
}

QStringList scannerRunRows(quint32 spaceID)
{
    QStringList texts;
    for (const CScannerRunRow &row : scannerRunStoredRows(spaceID))
        texts << scannerRunRowText(row.event);
    return texts;
}

// WriteOnly truncates an existing file and keeps its inode, so writing to a known path counts as
// an edit, not as a new entry. The file is closed on return, before the caller starts a scan.
bool scannerRunWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool scannerRunSetModified(const QString &path, const QDateTime &time)
{
    struct utimbuf times;
    // utime takes whole seconds, so a fraction in the given time is lost. The call also moves the
    // inode's change time to now, which cannot be set back this way;
    // sameSizeEditWithinTheSameSecond builds on that.
    times.actime = times.modtime = time_t(time.toSecsSinceEpoch());
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// A scanner that counts its runnability questions and, at the n-th, puts a
// change notification into the Space's buffer; or stores nothing when its
// storing step is told to.
class CScannerRunProbe : public CScanner
{
public:
    // Questions are numbered from 1, so the default of 0 matches none of them and the probe then
    // adds no notification.
    CScannerRunProbe(CSpace *space, int notifyAt = 0)
        : CScanner(space, nullptr)
        , m_NotifyAt(notifyAt)
    {
    }

    bool isRunnable() override
    {
        ++questions;
        // The notification goes in before the base class answers, so the n-th question itself can
        // already see it, not just the one after.
        if (questions == m_NotifyAt)
            CSpaceTestAccess::data(*m_Space).m_FSNotifications.add({CPath("/docs")});
        return CScanner::isRunnable();
    }

    int questions = 0;
    bool emptyStoredForm = false;
    // Stored forms in the order the scanner asked for them. It also holds forms that went into an
    // already existing row, so its size can exceed the number of new rows.
    QList<QByteArray> stored;

protected:
    QByteArray eventDataForDB(CEvent &event, QByteArray &md5) override
    {
        // The base class is not asked at all here: md5 stays as it was passed in and nothing is
        // added to stored.
        if (emptyStoredForm)
            return QByteArray();
        const QByteArray data = CScanner::eventDataForDB(event, md5);
        stored << data;
        return data;
    }

private:
    int m_NotifyAt;
};

// The crash test's blocking function: says so through the pipe, then
// waits to be killed.
int g_ScannerRunBlockPipe = -1;

void scannerRunBlockHere(sqlite3_context *context, int, sqlite3_value **)
{
    // One byte is enough to tell the waiting parent that the insert has been reached. The loop
    // around pause is needed because pause returns after a handled signal, and the insert must
    // stay open until the process is killed.
    const char text = 'B';
    const ssize_t ignored = ::write(g_ScannerRunBlockPipe, &text, 1);
    Q_UNUSED(ignored)
    for (;;)
        ::pause();
    sqlite3_result_null(context);
}

void scannerRunNoOp(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_null(context);
}

// Gives the raw SQLite handle, or null if no connection can be opened. Qt's driver hands out a
// QVariant that contains the pointer, hence the cast to a pointer to a pointer. The connection
// still owns the handle, so callers must not close it, and functions registered on it are gone
// once that connection closes.
sqlite3 *scannerRunHandle()
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return nullptr;
    return *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
}

} // namespace

// QtTest runs init before and cleanup after each test function, and again for each row of a
// data-driven one. The object itself lives through all of them, so a member that init does not set
// again carries its value over.
class TestScannerRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    QString m_Root;
    // Keeps the inodes of entries moved out of the Space alive, so that no
    // new entry of a test gets one of them.
    std::unique_ptr<QTemporaryDir> m_Aside;

    // Relative paths start with a slash, in the form the row texts use, so "/docs/b.txt" serves
    // both for writing the file and for reading the expected row.
    QString local(const QString &relative) const { return m_Root + relative; }
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Writes the job straight into the Space's data as the current one. process takes no scan type
    // as an argument, so this is how a test chooses it.
    void setJob(CScanJob::ScanType type, bool force = false)
    {
        CSpaceTestAccess::data(*m_Space).m_CurrentScanJob.clear();
        CSpaceTestAccess::data(*m_Space).m_CurrentScanJob = CScanJob(type, 0, force);
    }

    bool putAside(const QString &relative)
    {
        // The serial as the new name keeps entries with equal names apart, and QFile::rename
        // refuses an existing target. The aside folder has to be on the file system of the Space:
        // across file systems Qt falls back to copying a file and removing the old one, which
        // would free the inode.
        return QFile::rename(local(relative), m_Aside->filePath(QString::number(++m_AsideSerial)));
    }
    int m_AsideSerial = 0;

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        // Open, writable and scanned once: the scanner may run.
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
        m_Root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        // The folder is outside the Space's root, so a scan sees whatever is moved here as gone.
        m_Aside.reset(new QTemporaryDir(m_Fixture->homePath().absolutePathAndName() + "/aside-XXXXXX"));
        QVERIFY(m_Aside->isValid());
        // One cache instance serves the whole process and outlives the fixture. Digests left by an
        // earlier test could disturb the count and the rescans checked here.
        CFileDigestCache::instance()->clear(0);
    }

    void cleanup()
    {
        // Set back here and not in the test that raises the level, because a failing QVERIFY
        // returns from the test at once while cleanup still runs.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        // The Space is let go before the fixture that created it.
        m_Space.clear();
        m_Fixture.reset();
        m_Aside.reset();
    }

    void emptyPathListDoesNothing()
    {
        setJob(CScanJob::ST_FSChange);
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        CScanner scanner(m_Space.data(), nullptr);
        // Starts as the opposite of the expected value, so the check also fails if process never
        // writes to it. The other tests do the same.
        bool changed = true;
        QVERIFY(scanner.process(QList<CPath>(), &changed));
        QVERIFY(!changed);
        QCOMPARE(scanner.getStatus(), CScanner::Success);
        // The recorder was started after the job was set, so zero means that process itself
        // returned without a single statement.
        QCOMPARE(recorder.count(), 0);
    }

    // The acceptance case: three new entries, the folder first.
    void fullScanOfANewTree()
    {
        QVERIFY(scannerRunWrite(local("/a.txt"), "A"));
        QVERIFY(QDir().mkpath(local("/docs")));
        QVERIFY(scannerRunWrite(local("/docs/b.txt"), "B"));
        setJob(CScanJob::ST_Initial);
        CScanner scanner(m_Space.data(), nullptr);
        bool changed = false;
        QVERIFY(scanner.process(&changed));
        QVERIFY(changed);
        // "/a.txt" was written first, yet its row follows that of "/docs": folder creations go
        // ahead of file creations, so a folder's row precedes those of the files in it.
        QCOMPARE(scannerRunRows(spaceID()), (QStringList{"C D /docs", "C F /a.txt", "C F /docs/b.txt"}));
    }

    void equalTreesWriteNoRow_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("waitingAfter");
        QTest::newRow("initial keeps the waiting rows") << int(CScanJob::ST_Initial) << 1;
        QTest::newRow("interval drops them") << int(CScanJob::ST_Interval) << 0;
        QTest::newRow("internal drops them") << int(CScanJob::ST_Internal) << 0;
        QTest::newRow("manual drops them") << int(CScanJob::ST_Manual) << 0;
    }

    void equalTreesWriteNoRow()
    {
        QFETCH(int, type);
        QFETCH(int, waitingAfter);
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        QVERIFY(tree.folder("/docs"));
        QVERIFY(tree.file("/docs/b.txt", "B"));
        // The bytes are no real event, so the row is only counted. With equal trees there is
        // nothing to store, and still three of the four types have to drop the row; only the
        // initial scan leaves it.
        QVERIFY(CDBAPI().insertEventFs(spaceID(), "waiting", "md5-waiting"));
        setJob(CScanJob::ScanType(type));
        CScannerRunProbe scanner(m_Space.data());
        bool changed = true;
        QVERIFY(scanner.process(&changed));
        QVERIFY(!changed);
        // Shows that no event was even prepared for storing, which the row count alone could not
        // tell.
        QVERIFY(scanner.stored.isEmpty());
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), waitingAfter);
    }

    // An error scan drops the waiting rows before it lists anything; the
    // others only once they have something to store.
    void errorScanDropsWaitingRowsFirst_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("waitingAfter");
        QTest::newRow("error") << int(CScanJob::ST_Error) << 0;
        QTest::newRow("interval") << int(CScanJob::ST_Interval) << 1;
    }

    void errorScanDropsWaitingRowsFirst()
    {
        QFETCH(int, type);
        QFETCH(int, waitingAfter);
        QVERIFY(CDBAPI().insertEventFs(spaceID(), "waiting", "md5-waiting"));
        // Without a root the listing fails and the scan aborts. The row count then reveals the
        // order of steps: 0 if the deletion came before the listing, 1 if it would have come
        // later.
        QVERIFY(QDir(m_Root).removeRecursively());
        setJob(CScanJob::ScanType(type));
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(!scanner.process(nullptr));
        QCOMPARE(scanner.getStatus(), CScanner::Abort);
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), waitingAfter);
    }

    void rowOrderOfAMixedTree()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/f2d", "file turned folder"));
        QVERIFY(tree.folder("/d2f"));
        QVERIFY(tree.folder("/oldname"));
        QVERIFY(tree.folder("/perm"));
        // Only the inner folder is named, but the builder makes "/gone" as well; the expected rows
        // below hold a deletion for both.
        QVERIFY(tree.folder("/gone/sub"));
        QVERIFY(tree.file("/changed.txt", "before"));
        QVERIFY(tree.file("/moved-from.txt", "moved content"));
        QVERIFY(tree.file("/removed.txt", "removed content"));
        QVERIFY(tree.file("/kept.txt", "kept content"));

        // New entries first, old ones set aside, so that no inode returns.
        QVERIFY(putAside("/f2d"));
        QVERIFY(QDir().mkpath(local("/f2d")));
        QVERIFY(putAside("/d2f"));
        QVERIFY(scannerRunWrite(local("/d2f"), "folder turned file"));
        QVERIFY(QDir().mkpath(local("/new/child")));
        QVERIFY(scannerRunWrite(local("/new/x.txt"), "new content"));
        QVERIFY(QFile::rename(local("/oldname"), local("/newname")));
        // Nothing but the permissions changes here, and that alone has to yield the folder's M
        // row.
        QVERIFY(QFile::setPermissions(local("/perm"), QFileDevice::Permissions(0x7700)));
        // "before" and "after!" both have six bytes, so the size does not give this edit away.
        QVERIFY(scannerRunWrite(local("/changed.txt"), "after!"));
        QVERIFY(QFile::rename(local("/moved-from.txt"), local("/moved-to.txt")));
        QVERIFY(putAside("/removed.txt"));
        QVERIFY(putAside("/gone"));

        setJob(CScanJob::ST_Interval);
        CScanner scanner(m_Space.data(), nullptr);
        bool changed = false;
        QVERIFY(scanner.process(&changed));
        QVERIFY(changed);
        // Folder changes come before file changes, each in the order new, modified, moved,
        // deleted. Creations run from parent to child and deletions from child to parent, hence
        // "/new" before "/new/child" but "/gone/sub" before "/gone". The two type changes frame
        // the list, because a path must be free before it is used again: the file "/f2d" goes
        // first of all so that its folder can follow, and the folder "/d2f" goes at the end, just
        // ahead of the file that replaces it.
        QCOMPARE(scannerRunRows(spaceID()),
            (QStringList{"X F /f2d", "C D /f2d", "C D /new", "C D /new/child", "M D /perm",
                "V D /oldname>/newname", "X D /gone/sub", "X D /gone", "C F /new/x.txt", "M F /changed.txt",
                "V F /moved-from.txt>/moved-to.txt", "X F /removed.txt", "X D /d2f", "C F /d2f"}));
    }

    void partialScanSeesARenameInsideAFolder()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/docs/old.txt", "renamed"));
        // An untouched neighbour in the scanned folder, which must not get a row.
        QVERIFY(tree.file("/docs/stays.txt", "stays"));
        QVERIFY(QFile::rename(local("/docs/old.txt"), local("/docs/new.txt")));
        setJob(CScanJob::ST_FSChange);
        CScanner scanner(m_Space.data(), nullptr);
        bool changed = false;
        QVERIFY(scanner.process({CPath("/docs")}, &changed));
        QVERIFY(changed);
        QCOMPARE(scannerRunRows(spaceID()), QStringList{"V F /docs/old.txt>/docs/new.txt"});
    }

    // The old place is listed in the database and the new one on disk with
    // everything below, again while further folder moves turn up.
    void partialScanFollowsAMovedFolder()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/b"));
        QVERIFY(tree.file("/a/src/top.txt", "top"));
        QVERIFY(tree.file("/a/src/inner/deep/g.txt", "deep"));
        QVERIFY(QFile::rename(local("/a/src"), local("/b/dst")));
        setJob(CScanJob::ST_FSChange);
        CLogCapture log;
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(scanner.process({CPath("/a"), CPath("/b")}, nullptr));
        // Each entry below the moved folder gets its own row: first the three folders from the top
        // down, then the two files.
        QCOMPARE(scannerRunRows(spaceID()),
            (QStringList{"V D /a/src>/b/dst", "V D /a/src/inner>/b/dst/inner",
                "V D /a/src/inner/deep>/b/dst/inner/deep", "V F /a/src/top.txt>/b/dst/top.txt",
                "V F /a/src/inner/deep/g.txt>/b/dst/inner/deep/g.txt"}));
        QVERIFY(log.assertConditions().isEmpty());
    }

    // A new folder found by a partial scan brings its whole content.
    void partialScanListsNewFoldersWholly()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(QDir().mkpath(local("/docs/n1/n2/n3")));
        QVERIFY(scannerRunWrite(local("/docs/n1/n2/n3/f.txt"), "f"));
        setJob(CScanJob::ST_FSChange);
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(scanner.process({CPath("/docs")}, nullptr));
        QCOMPARE(scannerRunRows(spaceID()),
            (QStringList{"C D /docs/n1", "C D /docs/n1/n2", "C D /docs/n1/n2/n3", "C F /docs/n1/n2/n3/f.txt"}));
    }

    void sameChangeFoundTwiceKeepsOneRow()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/docs/x.txt", "x"));
        QVERIFY(tree.file("/docs/y.txt", "y"));
        QVERIFY(scannerRunWrite(local("/docs/x.txt"), "x changed"));
        setJob(CScanJob::ST_FSChange);
        CScannerRunProbe first(m_Space.data());
        QVERIFY(first.process({CPath("/docs")}, nullptr));
        const QList<CScannerRunRow> before = scannerRunStoredRows(spaceID());
        QCOMPARE(before.size(), 1);

        QVERIFY(scannerRunWrite(local("/docs/z.txt"), "z new"));
        CScannerRunProbe second(m_Space.data());
        QVERIFY(second.process({CPath("/docs")}, nullptr));
        const QList<CScannerRunRow> after = scannerRunStoredRows(spaceID());
        // The row of x.txt is updated in place and keeps its lower ID, so it stays ahead of z.txt
        // although the second scan stores z.txt first. Deleting and inserting it again would have
        // turned the two around.
        QCOMPARE(scannerRunRows(spaceID()), (QStringList{"M F /docs/x.txt", "C F /docs/z.txt"}));
        QCOMPARE(after.first().id, before.first().id);
        // The row holds the second scan's event (new files come first).
        QCOMPARE(second.stored.size(), 2);
        QCOMPARE(after.first().event, second.stored.at(1));
    }

    // A notification that comes after the listings, or during the folder
    // comparison, ends the full scan with Rescan before anything is stored;
    // one that comes later is the next scan's business.
    void notificationsDuringAFullScan()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        QVERIFY(tree.folder("/docs/sub"));
        QVERIFY(QDir().mkpath(local("/docs/new")));
        QVERIFY(scannerRunWrite(local("/docs/b.txt"), "B"));
        setJob(CScanJob::ST_Interval);

        // How many questions the listings and the folder comparison ask.
        int listings = 0;
        int dirCompare = 0;
        {
            // Runs the listings and the folder comparison by hand, in the order the full scan
            // uses, to learn how many questions each asks. The numbers depend on the tree, so they
            // are measured instead of written down.
            CScannerRunProbe counter(m_Space.data());
            CFileRecordTable diskFiles, diskDirs, dbFiles, dbDirs;
            QVERIFY(counter.getFSEntries(m_Space->getSpaceRoot(), diskFiles, diskDirs, true));
            QVERIFY(counter.getDBEntries(CPath("/"), dbFiles, dbDirs, true));
            listings = counter.questions;
            CFileCompareResult result;
            QVERIFY(counter.compare(diskDirs, dbDirs, result, true));
            dirCompare = counter.questions - listings;
        }
        // With zero questions in the comparison the first two cases below would fall on the same
        // question.
        QVERIFY(dirCompare > 0);

        struct Case
        {
            // process asks one question of its own between the listings and the folder comparison,
            // hence the extra 1. If the listings asked 6 questions and the comparison 3, the cases
            // would notify at 7, 10 and 11.
            int notifyAt;
            CScanner::Status status;
        };
        // After the listings; the last question of the folder comparison;
        // the first of the file comparison.
        const QList<Case> cases{{listings + 1, CScanner::Rescan}, {listings + 1 + dirCompare, CScanner::Rescan},
            {listings + 2 + dirCompare, CScanner::Success}};
        for (const Case &c : cases) {
            // Each case starts without the notification and the rows of the one before; otherwise
            // a leftover notification would end the scan early.
            CSpaceTestAccess::data(*m_Space).m_FSNotifications.clear();
            QVERIFY(CDBAPI().deleteAllEventFs(spaceID()));
            CScannerRunProbe scanner(m_Space.data(), c.notifyAt);
            bool changed = false;
            scanner.process(&changed);
            QCOMPARE(scanner.getStatus(), c.status);
            QVERIFY(m_Space->hasFSNotifications());
            // The two rows of the successful case are the new folder "/docs/new" and the new file
            // "/docs/b.txt". The notification is still in the buffer then, left for the next scan.
            QCOMPARE(m_Fixture->db().count("tbl_eventfs"), c.status == CScanner::Rescan ? 0 : 2);
        }
    }

    // A partial scan gives way to a full scan that was asked for meanwhile.
    void partialScanGivesWayToAFullScan()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(scannerRunWrite(local("/docs/new.txt"), "n"));
        setJob(CScanJob::ST_FSChange);
        // Setting the next job before process starts stands in for a request that arrives during
        // the scan.
        CSpaceTestAccess::data(*m_Space).m_NextScanJob = CScanJob(CScanJob::ST_Manual, 0, false);
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(!scanner.process({CPath("/docs")}, nullptr));
        QCOMPARE(scanner.getStatus(), CScanner::Rescan);
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), 0);
    }

    void itemsAreCommittedInBatches()
    {
        const QString folder = m_Root;
        for (int i = 0; i < 2500; ++i)
            QVERIFY(scannerRunWrite(folder + QStringLiteral("/f%1").arg(i, 4, 10, QLatin1Char('0')), "x"));
        setJob(CScanJob::ST_Initial);
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(scanner.process(nullptr));
        // Inserts before each COMMIT: 1000, 1000 more, the last 500.
        QList<int> insertsPerCommit;
        // The counter is not reset at a COMMIT, so the list holds running totals: batches of 1000,
        // 1000 and 500 give 1000, 2000 and 2500. A COMMIT without inserts would add a repeated
        // number and fail the comparison too.
        int inserts = 0;
        for (const QString &statement : recorder.statements()) {
            if (statement.startsWith(QLatin1String("INSERT INTO tbl_eventfs")))
                ++inserts;
            else if (statement.startsWith(QLatin1String("COMMIT"), Qt::CaseInsensitive))
                insertsPerCommit << inserts;
        }
        QCOMPARE(insertsPerCommit, (QList<int>{1000, 2000, 2500}));
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), 2500);
    }

    void superPathList_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nested") << QStringList{"/a/b", "/a", "/c"} << QStringList{"/a", "/c"};
        // "-" sorts before "/", so "/a-b" falls between "/a" and "/a/b". The row pins down that
        // "/a/b" then stays in the list although "/a" contains it, so a result may still hold
        // nested paths.
        QTest::newRow("hyphen sorts between") << QStringList{"/a", "/a-b", "/a/b"}
                                              << QStringList{"/a", "/a-b", "/a/b"};
        QTest::newRow("equal texts") << QStringList{"/x", "/x"} << QStringList{"/x"};
        QTest::newRow("empty") << QStringList() << QStringList();
        QTest::newRow("deep chain") << QStringList{"/a/b/c", "/a/b", "/a"} << QStringList{"/a"};
    }

    void superPathList()
    {
        QFETCH(QStringList, paths);
        QFETCH(QStringList, expected);
        QStringList result;
        for (const CPath &path : getSuperPathList(QList<QString>(paths)))
            result << path.absolutePathAndName();
        QCOMPARE(result, expected);

        // The record and pair forms reduce the same texts.
        QList<CFileRecord> records;
        QList<CFileRecordPair> pairs;
        for (const QString &text : paths) {
            const CPath path(text);
            const CFileRecord record(true, path.dbPath(), path.dbName(), 0, 0, 1, 0, CFSInfo::Attributes(),
                QFileDevice::Permissions(), QByteArray(), nullptr);
            records << record;
            // The second halves all lie directly under "/old/" with just the last name, so "/a/b"
            // is paired with "/old/b" and the nesting of the first halves is lost.
            pairs << qMakePair(record, CFileRecord(true, "/old/", path.dbName(), 0, 0, 1, 0,
                                           CFSInfo::Attributes(), QFileDevice::Permissions(), QByteArray(), nullptr));
        }
        QCOMPARE(getSuperPathList(records), getSuperPathList(QList<QString>(paths)));
        QList<CPath> firsts;
        QList<CPath> seconds;
        getSuperPathLists(pairs, firsts, seconds);
        QCOMPARE(firsts, getSuperPathList(records));
        // Only an upper bound is checked. "/a/b/c", "/a/b" and "/a" have the second halves
        // "/old/c", "/old/b" and "/old/a", and as none of these contains another, all three may
        // remain.
        QVERIFY(seconds.size() <= paths.size());
    }

    void statusLineOnlyOnAChangeToAFailure()
    {
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        CScanner scanner(m_Space.data(), nullptr);
        // The name given here is what the test looks for in the logged stack at the end.
        const CContext here(__FILE__, "statusLine", __LINE__);
        // Only Success returns true. Of the five calls two write a line: Success to Error and
        // Success to Rescan. The repeated Error is no change, and the return to Success is no
        // failure.
        QVERIFY(scanner.exitProcessing(CScanner::Success, here));
        QVERIFY(!scanner.exitProcessing(CScanner::Error, here));
        QVERIFY(!scanner.exitProcessing(CScanner::Error, here));
        QVERIFY(scanner.exitProcessing(CScanner::Success, here));
        QVERIFY(!scanner.exitProcessing(CScanner::Rescan, here));
        QStringList lines;
        QStringList stack;
        for (const CLogCapture::Entry &entry : log.entries()) {
            if (entry.text.contains(QLatin1String("Status changed"))) {
                lines << entry.text.mid(entry.text.indexOf(QLatin1String("Status changed")));
                stack = entry.stack;
            }
        }
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith(QLatin1String("Status changed from Success to Error")));
        QVERIFY(lines.at(1).startsWith(QLatin1String("Status changed from Success to Rescan")));
        // The deciding place rides along on the line.
        QVERIFY(stack.join(";").contains(QLatin1String("statusLine")));
    }

    // An event that cannot be stored fails the scan, so that it is retried.
    void unstorableEventEndsWithError()
    {
        QVERIFY(scannerRunWrite(local("/a.txt"), "A"));
        setJob(CScanJob::ST_Interval);
        CLogCapture log;
        CScannerRunProbe scanner(m_Space.data());
        scanner.emptyStoredForm = true;
        QVERIFY(!scanner.process(nullptr));
        QCOMPARE(scanner.getStatus(), CScanner::Error);
        // The expected text is the asserted condition as it is logged, so it has to follow if that
        // condition is reworded in the scanner.
        QCOMPARE(log.assertConditions(), QStringList{"!event_data.isEmpty()"});
        QVERIFY(log.contains(QStringLiteral("error processing file compare result")));
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), 0);
    }

    // The remembered digest is keyed by the change time too: a same-size
    // edit that keeps the modification second is still found.
    void sameSizeEditWithinTheSameSecond()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/x.txt", "aaaa"));
        setJob(CScanJob::ST_Interval);
        {
            CScanner scanner(m_Space.data(), nullptr);
            bool changed = true;
            QVERIFY(scanner.process(&changed));
            QVERIFY(!changed);
        }
        QCOMPARE(CFileDigestCache::instance()->count(spaceID()), 1);
        QVERIFY(scannerRunWrite(local("/x.txt"), "bbbb"));
        // "aaaa" and "bbbb" have the same size, and this restores the modification time the
        // builder gave the file. Of the three, only the change time still differs from what the
        // first scan saw.
        QVERIFY(scannerRunSetModified(local("/x.txt"), CSpaceTreeBuilder::defaultModified()));
        setJob(CScanJob::ST_Interval);
        CScanner scanner(m_Space.data(), nullptr);
        bool changed = false;
        QVERIFY(scanner.process(&changed));
        QVERIFY(changed);
        QCOMPARE(scannerRunRows(spaceID()), QStringList{"M F /x.txt"});
    }

    // Once the digests are known, a rescan of an unchanged tree opens no
    // regular file: an inotify instance of the test watches every folder.
    void rescanOfAnUnchangedTreeOpensNoFile()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        QVERIFY(tree.file("/docs/b.txt", "B"));
        QVERIFY(tree.file("/docs/sub/c.txt", "C"));
        setJob(CScanJob::ST_Interval);
        {
            // This first scan may read the files, and it fills the digest cache. The watches are
            // set up after it so that its opens are not counted.
            CScanner scanner(m_Space.data(), nullptr);
            QVERIFY(scanner.process(nullptr));
        }
        // Non-blocking, so that the reading loop below ends once the queue is empty instead of
        // waiting for further events.
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(fd >= 0);
        // An inotify watch covers a folder and its direct entries, not deeper levels, so each
        // folder needs its own. The iterator does not return its starting folder, which is why the
        // root is put in first.
        QStringList folders{m_Root};
        QDirIterator it(m_Root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            folders << it.next();
        for (const QString &folder : folders)
            QVERIFY(::inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_OPEN) >= 0);

        setJob(CScanJob::ST_Interval);
        CScanner scanner(m_Space.data(), nullptr);
        bool changed = true;
        QVERIFY(scanner.process(&changed));
        QVERIFY(!changed);

        // Events of opened folders carry IN_ISDIR; a file's would not.
        int fileOpens = 0;
        int folderOpens = 0;
        // The events are read in place through a cast, so the buffer needs their alignment.
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(p);
                if (event->mask & IN_ISDIR)
                    ++folderOpens;
                else if (event->mask & IN_OPEN)
                    ++fileOpens;
                // Events vary in length: len counts the name behind the fixed part together with
                // its padding, so this step lands on the next event.
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        ::close(fd);
        // Proves that the watches were working; without it, zero file opens could just mean that
        // nothing was reported.
        QVERIFY(folderOpens > 0);
        QCOMPARE(fileOpens, 0);
    }

    // A scan killed while it stores its rows keeps the batches it committed;
    // the next full scan replaces them with the whole set, none twice.
    void killedWhileStoring()
    {
        const QString folder = m_Root;
        for (int i = 0; i < 2500; ++i)
            QVERIFY(scannerRunWrite(folder + QStringLiteral("/f%1").arg(i, 4, 10, QLatin1Char('0')), "x"));
        // The trigger names a function the child provides; a no-op of the
        // same name keeps it valid here.
        sqlite3 *handle = scannerRunHandle();
        QVERIFY(handle);
        QCOMPARE(sqlite3_create_function(handle, "block_here", 0, SQLITE_UTF8, nullptr, &scannerRunNoOp, nullptr,
                     nullptr),
            SQLITE_OK);
        // The condition is checked before each insert, so 1000 rows pass and the 1001st insert
        // calls the function. By then the first batch of 1000 is committed and the second is under
        // way.
        QVERIFY(execSql("CREATE TRIGGER t_block BEFORE INSERT ON tbl_eventfs "
                        "WHEN (SELECT COUNT(*) FROM tbl_eventfs) >= 1000 BEGIN SELECT block_here(); END"));
        setJob(CScanJob::ST_Initial);
        // An SQLite connection must not be carried across a fork. The parent lets its connections
        // go first, and afterwards each process opens its own.
        CDBConnection::releaseAll();

        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        // Empties the stdio buffers, so that output still pending in the parent is not written a
        // second time by the child.
        fflush(nullptr);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            // The child: a connection of its own, then the scan.
            ::close(fds[0]);
            g_ScannerRunBlockPipe = fds[1];
            sqlite3 *own = scannerRunHandle();
            // The child leaves through _exit on each path, with 3 for a failed setup and 4 if the
            // scan returns, so it never goes back into the test run or destroys the parent's
            // fixture.
            if (!own
                || sqlite3_create_function(own, "block_here", 0, SQLITE_UTF8, nullptr, &scannerRunBlockHere,
                       nullptr, nullptr)
                    != SQLITE_OK)
                ::_exit(3);
            CScanner scanner(m_Space.data(), nullptr);
            scanner.process(nullptr);
            ::_exit(4);
        }
        ::close(fds[1]);
        // The parent has closed its own writing end. If the child exits early, the pipe therefore
        // hangs up, poll returns at once and read gives 0 bytes, so blocked becomes false without
        // waiting out the minute.
        struct pollfd waitFor = {fds[0], POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, 60000);
        char said = 0;
        const bool blocked = ready == 1 && ::read(fds[0], &said, 1) == 1 && said == 'B';
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        // The checks come only after the child is killed and reaped and the pipe closed, since a
        // failing QVERIFY leaves the function immediately.
        QVERIFY(blocked);
        // Tells a child that was really killed from one that ended by itself with exit code 3 or
        // 4.
        QVERIFY(WIFSIGNALED(status));

        QCOMPARE(sqlScalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        // The open second batch is rolled back when the database is opened again, so exactly the
        // first committed batch remains.
        QCOMPARE(m_Fixture->db().count("tbl_eventfs"), 1000);
        // Has to go before the next scan, whose inserts would otherwise fire the trigger and need
        // block_here on the parent's new connection.
        QVERIFY(execSql("DROP TRIGGER t_block"));

        setJob(CScanJob::ST_Internal);
        CScanner scanner(m_Space.data(), nullptr);
        QVERIFY(scanner.process(nullptr));
        const QStringList rows = scannerRunRows(spaceID());
        // The list counts rows and the set counts different texts. 2500 for both means that none
        // of the 1000 rows kept from the killed scan is there twice.
        QCOMPARE(rows.size(), 2500);
        QCOMPARE(QSet<QString>(rows.begin(), rows.end()).size(), 2500);
        // The numbers in the names are padded to four digits, so name order equals number order
        // and the first and last row can be foretold.
        QCOMPARE(rows.first(), QStringLiteral("C F /f0000"));
        QCOMPARE(rows.last(), QStringLiteral("C F /f2499"));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the code moc generates for it has to be
// included after the class, as the last line does.
KM_TEST_MAIN(TestScannerRun)
#include "tst_scannerrun.moc"
