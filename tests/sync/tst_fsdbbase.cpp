/*
 * Tests the base class for operations between file system and database: how it records a status,
 * names event groups, decides whether it may go on, and passes its signals to the central hub. A
 * status change goes through exitProcessing(), which stores it, may log it, and returns whether
 * processing continues; the log line carries the calling thread's stack of context frames. Signals
 * reach the hub queued, so those tests flush old events first, then emit, then run the event loop.
 * Signals emitted inside a database transaction wait for its outermost commit and are lost on
 * rollback.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include <QSignalSpy>
#include <QThread>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Log.h"
#include "kernel/LogContext.h"
#include "kernel/Logging.h"
#include "core/SwitchBoard.h"
#include "support/LogCapture.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "kernel/Context.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

// Two operations that nest: outer() works out its status by calling inner(),
// so inner()'s status line is written with both return statements pushed.
class CFsdbBaseProbe : public CFSDBOperations
{
public:
    using CFSDBOperations::CFSDBOperations;

    // Filled while the methods run, so the expected frames follow the source when lines move. They
    // hold 0 until then and may be read only after a call.
    static int innerLine;
    static int outerLine;

    bool inner(Status status)
    {
        // The return macro must stay on the very next line, because the frame it pushes carries
        // that line number.
        innerLine = __LINE__ + 1;
        KM_FSDB_RETURN(status);
    }

    bool outer(Status innerStatus)
    {
        outerLine = __LINE__ + 1;
        // A false from inner() hands on the status that inner() has just stored. This return then
        // goes from Error to Error, which writes no second line.
        KM_FSDB_RETURN(inner(innerStatus) ? Success : m_Status);
    }
};

int CFsdbBaseProbe::innerLine = 0;
int CFsdbBaseProbe::outerLine = 0;

// The logger's line formatting, reached for a test.
class CFsdbBaseLogProbe : public CLog
{
public:
    // Formats with a default log context, so a stack at the end of the line comes from the frames
    // the calling thread holds at that moment.
    QString line(const QString &text) const { return formatLine(CLogContext(), text); }
};

// Keeps the texts logged under [Log], in captured order, so that messages with other tags do not
// disturb the comparisons.
QStringList fsdbBaseLogLines(const CLogCapture &capture)
{
    QStringList lines;
    for (const CLogCapture::Entry &e : capture.withTag(QStringLiteral("[Log]")))
        lines << e.text;
    return lines;
}

// Literals for the frames of the threads test: one function name per thread.
const char *const kFsdbBaseThreadFunctions[8] = {
    "thread0", "thread1", "thread2", "thread3", "thread4", "thread5", "thread6", "thread7"};

// One relay of the table: how to fire it and how to check what the hub got.
struct CFsdbBaseRelay
{
    // The text made by SIGNAL(), which begins with a code digit before the signature. QSignalSpy
    // takes it in this form.
    const char *signal;
    // Takes the operations object as an argument because the table is built before the test
    // creates one.
    std::function<void(CFSDBOperations &)> fire;
    // Receives the arguments the spy recorded for one emission and returns whether they are the
    // ones fired.
    std::function<bool(const QList<QVariant> &)> check;
};

} // namespace

class TestFsdbBase : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

    // Called once to name the rows and again in each test run, which picks its entry by index. The
    // order must therefore be the same on each call.
    static QList<CFsdbBaseRelay> relays();

private slots:
    void init()
    {
        resetTaskGates();
        // The status lines are written under [Log].
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        // The test lets go of the Space before the fixture that made it is destroyed.
        m_Space.clear();
        m_Fixture.reset();
        // The logger outlives the test object, so the level raised in init() is lowered again
        // here.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    void initialState()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        QCOMPARE(ops.m_Status, CFSDBOperations::Success);
        QVERIFY(!ops.m_Event.isValid());
        // An event built without a type is invalid, yet it still reports a type, so code has to
        // ask isValid() and not compare the type alone.
        QCOMPARE(int(ops.m_Event.getEventType()), int(CEventType::ET_EndOfStream));
        QVERIFY(ops.m_EventGroupGlobalID.isEmpty());
        QVERIFY(!ops.m_FileSystemChanged);
        QVERIFY(!ops.m_ScheduleOfflineAvailableTask);
        QVERIFY(!ops.m_EventsSent);
        QVERIFY(!ops.m_ScheduleTransferOut);
        QVERIFY(!ops.m_ScheduleDownloader);
        QVERIFY(!ops.m_ScheduleReadConfirmation);
        QCOMPARE(ops.m_Space, m_Space.data());
        // The cast gives both sides the same pointer type, which the QCOMPARE template needs.
        QCOMPARE(ops.m_Task, static_cast<CTask *>(nullptr));
    }

    void statusTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("key");
        // The numbers are written out instead of the enum names, so reordering the enum makes rows
        // fail.
        QTest::newRow("0") << 0 << "Success";
        QTest::newRow("1") << 1 << "Skip";
        QTest::newRow("2") << 2 << "Abort";
        QTest::newRow("3") << 3 << "Error";
        QTest::newRow("4") << 4 << "Rescan";
        QTest::newRow("5") << 5 << "Delay";
        QTest::newRow("6") << 6 << "WaitForDownload";
        // A value outside the enum is printed as its number instead of giving an empty text.
        QTest::newRow("unknown") << 9 << "9";
    }

    void statusTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, key);
        QCOMPARE(CFSDBOperations::statusToString(CFSDBOperations::Status(status)), key);
        // One row is enough for the long form, which puts class and enum name before the value.
        if (status == 4) {
            QCOMPARE((enumToString<CFSDBOperations, CFSDBOperations::Status>(
                         CFSDBOperations::Rescan, "Status", false, false)),
                QStringLiteral("CFSDBOperations::Status (Rescan)"));
        }
    }

    void errorIsLoggedOnce()
    {
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The return value answers whether to continue, so Error gives false. The change from the
        // initial Success is stored and logged in the same call.
        QVERIFY(!ops.exitProcessing(CFSDBOperations::Error, CContext()));
        QCOMPARE(fsdbBaseLogLines(capture), QStringList{"Status changed from Success to Error"});
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);

        capture.clear();
        // Repeating the status still returns false but logs nothing, under any tag, since the
        // status did not change.
        QVERIFY(!ops.exitProcessing(CFSDBOperations::Error, CContext()));
        QVERIFY(capture.entries().isEmpty());
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
    }

    void statusChanges_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("line");
        // The result follows the new status alone: true for Success and Skip, false for the others
        // tried here. A line is expected for a change to Abort, Error, Rescan or Delay, whatever
        // came before; moving to Success, Skip or WaitForDownload is silent, even from Error.
        QTest::newRow("success to skip") << 0 << 1 << true << "";
        QTest::newRow("skip to success") << 1 << 0 << true << "";
        QTest::newRow("success to wait") << 0 << 6 << false << "";
        QTest::newRow("error to wait") << 3 << 6 << false << "";
        QTest::newRow("error to success") << 3 << 0 << true << "";
        QTest::newRow("success to abort") << 0 << 2 << false << "Status changed from Success to Abort";
        QTest::newRow("success to rescan") << 0 << 4 << false << "Status changed from Success to Rescan";
        QTest::newRow("skip to delay") << 1 << 5 << false << "Status changed from Skip to Delay";
        QTest::newRow("wait to error") << 6 << 3 << false
                                       << "Status changed from WaitForDownload to Error";
        QTest::newRow("same skip") << 1 << 1 << true << "";
        QTest::newRow("same wait") << 6 << 6 << false << "";
    }

    void statusChanges()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, result);
        QFETCH(QString, line);
        CFSDBOperations ops(m_Space.data(), nullptr);
        // Set directly and before the capture starts, so reaching the starting status leaves no
        // line of its own.
        ops.m_Status = CFSDBOperations::Status(from);
        CLogCapture capture;
        QCOMPARE(ops.exitProcessing(CFSDBOperations::Status(to), CContext()), result);
        QCOMPARE(int(ops.m_Status), to);
        // An empty text in the row means that no line at all may appear, not one empty line.
        QCOMPARE(fsdbBaseLogLines(capture), line.isEmpty() ? QStringList() : QStringList{line});
    }

    void eventLineFollowsStatusLine()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        ops.m_Event = CEvent(CEventType::ET_MoveFile);
        QVERIFY(ops.m_Event.isValid());
        CLogCapture capture;
        // With a valid event present, a logged change writes two lines: first the status, then the
        // event's own text.
        QVERIFY(!ops.exitProcessing(CFSDBOperations::Rescan, CContext()));
        const QStringList lines = fsdbBaseLogLines(capture);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("Status changed from Success to Rescan"));
        QCOMPARE(lines.at(1), ops.m_Event.toString());

        // A status that is not logged writes no event line either.
        capture.clear();
        // The status does change here, from Rescan to WaitForDownload, but to one that is not
        // logged. The valid event must not cause a line by itself.
        QVERIFY(!ops.exitProcessing(CFSDBOperations::WaitForDownload, CContext()));
        QVERIFY(fsdbBaseLogLines(capture).isEmpty());
    }

    void eventGroupPerEvent()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The first call creates the ID and keeps it in the member; later calls return the same
        // one. Operations on one event thus share a group until the member is cleared.
        const QByteArray first = ops.getEventGroupGlobalID();
        QCOMPARE(first.size(), 32);
        QCOMPARE(ops.getEventGroupGlobalID(), first);
        QCOMPARE(ops.m_EventGroupGlobalID, first);

        // What a processor does before the next event.
        ops.m_EventGroupGlobalID.clear();
        const QByteArray second = ops.getEventGroupGlobalID();
        QCOMPARE(second.size(), 32);
        // Clearing is what starts a new group. Without it, the next event would be filed under the
        // previous one.
        QVERIFY(second != first);
        QCOMPARE(ops.getEventGroupGlobalID(), second);
    }

    void threadWithoutFramesHasNoStack()
    {
        CLogCapture capture;
        CFsdbBaseLogProbe log;
        QString formatted;
        // The lambda writes to locals of this test by reference. That works because the test waits
        // for the thread before it reads them or returns.
        QThread *thread = QThread::create([&] {
            KM_INFO << "Probe without frames.";
            formatted = log.line(QStringLiteral("text"));
        });
        thread->start();
        QVERIFY(thread->wait(60000));
        delete thread;
        // With no frames the whole " Stack: " part is left out, so the line ends with the message
        // itself.
        QVERIFY(!formatted.contains(QLatin1String(" Stack: ")));
        QVERIFY(formatted.endsWith(QLatin1String(" text")));
        // Without this flag the test would also pass if the message had not been captured at all.
        bool found = false;
        for (const CLogCapture::Entry &e : capture.entries()) {
            if (e.text == QLatin1String("Probe without frames.")) {
                found = true;
                QVERIFY(e.stack.isEmpty());
            }
        }
        QVERIFY(found);
    }

    void statusLineCarriesTheReturnFrames()
    {
        CLogCapture capture;
        CFsdbBaseProbe ops(m_Space.data(), nullptr);
        // Both operations return through the macro, and outer() has pushed its frame before it
        // evaluates the call to inner().
        QVERIFY(!ops.outer(CFSDBOperations::Error));

        // A frame reads file:function:line, with the directories of the source path removed.
        const QString innerFrame = QStringLiteral("tst_fsdbbase.cpp:inner:%1").arg(CFsdbBaseProbe::innerLine);
        const QString outerFrame = QStringLiteral("tst_fsdbbase.cpp:outer:%1").arg(CFsdbBaseProbe::outerLine);
        const QList<CLogCapture::Entry> lines = capture.withTag(QStringLiteral("[Log]"));
        // Two returns give one line, as the second one finds the status already at Error.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text, QStringLiteral("Status changed from Success to Error"));
        // The innermost frame comes first, followed by its caller.
        QCOMPARE(lines.first().stack, (QStringList{innerFrame, outerFrame}));

        // The logger writes the same frames at the end of the line.
        {
            // The frames of the finished call are gone, so the same two are pushed by hand, outer
            // before inner. Formatting must happen inside this block, while both objects live.
            const CContext outer(__FILE__, "outer", CFsdbBaseProbe::outerLine);
            const CContext inner(__FILE__, "inner", CFsdbBaseProbe::innerLine);
            CFsdbBaseLogProbe log;
            const QString line = log.line(QStringLiteral("Status changed from Success to Error"));
            // Frames are joined by a semicolon, in the same innermost-first order as in the
            // captured entry.
            QVERIFY2(line.endsWith(QStringLiteral("Status changed from Success to Error Stack: ") + innerFrame
                         + QLatin1Char(';') + outerFrame),
                qPrintable(line));
        }
        // Both frames are gone once the operations returned.
        QVERIFY(CContext::getStack().isEmpty());
    }

    void defaultContextChangesNothing()
    {
        QVERIFY(CContext::getStack().isEmpty());
        const CContext a("/src/sync/Some.cpp", "outerFunction", 12);
        const QStringList one{QStringLiteral("Some.cpp:outerFunction:12")};
        QCOMPARE(CContext::getStack(), one);
        {
            // A context without a source position pushes no frame, and so must not pop one when it
            // is destroyed. The check after the block would otherwise find the outer frame
            // missing.
            const CContext empty;
            QCOMPARE(CContext::getStack(), one);
            const CContext alsoEmpty(nullptr, nullptr, 0);
            QCOMPARE(CContext::getStack(), one);
        }
        QCOMPARE(CContext::getStack(), one);
        {
            // A real frame goes to the front of the list and leaves again at the end of its block.
            const CContext b("Other.cpp", "innerFunction", 7);
            QCOMPARE(CContext::getStack(),
                (QStringList{QStringLiteral("Other.cpp:innerFunction:7"), one.first()}));
        }
        QCOMPARE(CContext::getStack(), one);
    }

    void threadsSeeOnlyTheirOwnFrames()
    {
        CLogCapture capture;
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            // The loop variable is captured by value, since it has moved on by the time the thread
            // reads it.
            threads << QThread::create([t] {
                // A string literal lives as long as the program, so the pointer outlasts the
                // contexts and the captured entries.
                const char *function = kFsdbBaseThreadFunctions[t];
                for (int round = 0; round < 50; ++round) {
                    const CContext outer("/a/b/Outer.cpp", function, 1);
                    const CContext middle("/a/b/Middle.cpp", function, 2);
                    // Logged with two frames on the stack, and again below with three. The depth
                    // is in the text so that the check can tell which frames to expect.
                    KM_INFO << "Probe." << "Thread:" << t << "Depth:" << 2;
                    {
                        const CContext inner("Inner.cpp", function, 3);
                        KM_INFO << "Probe." << "Thread:" << t << "Depth:" << 3;
                    }
                }
            });
        }
        // Starting happens in a loop of its own after all threads exist, so that their rounds are
        // more likely to overlap.
        for (QThread *thread : qAsConst(threads))
            thread->start();
        // The captured entries are read only after this loop, when no thread can add to them.
        for (QThread *thread : qAsConst(threads)) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }

        int checked = 0;
        for (const CLogCapture::Entry &e : capture.entries()) {
            if (!e.text.startsWith(QLatin1String("Probe.")))
                continue;
            // The text "Probe. Thread: 3 Depth: 2" splits into five words, with the thread number
            // at index 2 and the depth at index 4.
            const QStringList words = e.text.split(QLatin1Char(' '));
            const int t = words.at(2).toInt();
            const int depth = words.at(4).toInt();
            const QString function = QString::fromLatin1(kFsdbBaseThreadFunctions[t]);
            QStringList expected{QStringLiteral("Middle.cpp:%1:2").arg(function),
                QStringLiteral("Outer.cpp:%1:1").arg(function)};
            if (depth == 3)
                expected.prepend(QStringLiteral("Inner.cpp:%1:3").arg(function));
            // The function name differs per thread, so a frame leaked from another thread shows up
            // here as a wrong name.
            QCOMPARE(e.stack, expected);
            ++checked;
        }
        // Eight threads, 50 rounds and two messages per round make 800 entries. The count catches
        // messages that were lost.
        QCOMPARE(checked, 8 * 50 * 2);
        // The test thread's own stack was never touched.
        QVERIFY(CContext::getStack().isEmpty());
    }

    void runnableFollowsTheTask()
    {
        CProbeSpaceTask task(CTask::TaskArchiver, m_Space->getSpaceID(), QStringLiteral("CArchiverTask"));
        CFSDBOperations ops(m_Space.data(), &task);
        // setRunnable() forces the task's answer, and the operations object must repeat it at each
        // call instead of remembering an earlier one.
        task.setRunnable(true);
        QVERIFY(ops.isRunnable());
        task.setRunnable(false);
        QVERIFY(!ops.isRunnable());

        // The task's own answer: only while it performs on this thread.
        task.clearRunnable();
        // With the forced answer cleared the task decides for itself, and it is not performing
        // yet.
        QVERIFY(!ops.isRunnable());
        bool insidePerform = false;
        // The question is asked from within perform(), the one moment at which the task's own
        // answer is yes. The value is kept in a local and checked afterwards.
        task.onPerform = [&](CProbeSpaceTask *) { insidePerform = ops.isRunnable(); };
        task.performHere();
        QCOMPARE(task.performs.load(), 1);
        QVERIFY(insidePerform);
        QVERIFY(!ops.isRunnable());

        // Even a Space that cannot run does not matter while there is a task.
        m_Space->setEnabled(false);
        task.setRunnable(true);
        QVERIFY(ops.isRunnable());
    }

    void runnableWithoutTaskFollowsTheSpace()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        m_Space->setEnabled(true);
        // The Space's own answer is checked beside that of the operations, so a failure tells
        // which of the two is wrong.
        QVERIFY(m_Space->isOfflineAvailableSpaceTaskRunnable());
        QVERIFY(ops.isRunnable());
        m_Space->setEnabled(false);
        QVERIFY(!m_Space->isOfflineAvailableSpaceTaskRunnable());
        QVERIFY(!ops.isRunnable());
        // Enabled again first, so that the archived phase is the only thing left that can make the
        // answer no.
        m_Space->setEnabled(true);
        bool changed = false;
        QVERIFY(m_Space->setPhase(CSpace::P_ARCHIVED, changed));
        QVERIFY(!ops.isRunnable());
    }

    void runnableWithNeither()
    {
        CLogCapture capture;
        CFSDBOperations ops(nullptr, nullptr);
        QVERIFY(!ops.isRunnable());
        // Without task and Space the answer is no, and the missing Space is reported as a failed
        // assertion, captured by the text of its condition. The call still returns.
        QCOMPARE(capture.assertConditions(), QStringList{"m_Space"});
    }

    void treeBuilderWritesRowsAndDisk()
    {
        // The builder writes both a disk entry and database rows for a path, so the two trees read
        // back later can be compared directly.
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot());
        CSpaceTreeBuilder::Options two;
        two.versions = 2;
        QVERIFY(tree.file(QStringLiteral("/a/b/x.txt"), "hello", two));
        CSpaceTreeBuilder::Options locked;
        // Written as 0x6600, but the tree read back holds 0x6000, as checked below. Expected
        // permissions must be given in that reduced form.
        locked.permissions = 0x6600;
        QVERIFY(tree.file(QStringLiteral("/a/y.txt"), "", locked));
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = 0x2;
        QVERIFY(tree.file(QStringLiteral("/t.txt"), "old", trashed));
        CSpaceTreeBuilder::Options notInFS;
        // Creates rows without a disk file, so this path can appear in the tree from the database
        // alone.
        notInFS.inFS = false;
        QVERIFY(tree.file(QStringLiteral("/purged.txt"), "gone", notInFS));
        QVERIFY(tree.folder(QStringLiteral("/empty")));

        const CSpaceTree::Fields all =
            CSpaceTree::Content | CSpaceTree::Permissions | CSpaceTree::FSID | CSpaceTree::ModifyTime;
        const CSpaceTree disk = CSpaceTree::fromDisk(m_Space->getSpaceRoot(), all);
        QCOMPARE(CSpaceTree::fromDatabase(m_Space->getSpaceID(), all), disk);
        // The folders "/a" and "/a/b" were not built explicitly; they come with the files in them.
        // "/t.txt" and "/purged.txt" are absent from the disk, and the equal database tree leaves
        // them out as well.
        QCOMPARE(disk.paths(), (QStringList{"/a", "/a/b", "/a/b/x.txt", "/a/y.txt", "/empty"}));
        QCOMPARE(disk.node(QStringLiteral("/a/y.txt")).permissions, 0x6000u);
        QCOMPARE(disk.node(QStringLiteral("/a/b/x.txt")).size, qint64(5));
        // Passing false as the last argument widens the database tree to entries that are not in
        // the file system, which brings in "/purged.txt".
        QVERIFY(CSpaceTree::fromDatabase(m_Space->getSpaceID(), CSpaceTree::Content, false)
                    .contains(QStringLiteral("/purged.txt")));

        // Two versions, the last one current and on disk.
        const QList<quint32> versions = tree.versionIDs(QStringLiteral("/a/b/x.txt"));
        QCOMPARE(versions.size(), 2);
        // Both %2 places are filled by the one arg() call with the version, so the row must name
        // the newest version as current and as the one on disk.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"),
                     QStringLiteral("ID = %1 AND CurrentVersionID = %2 AND CurrentVersionIDInFS = %2")
                         .arg(tree.fileID(QStringLiteral("/a/b/x.txt")))
                         .arg(versions.last())),
            1);

        // A difference shows in the printed tree.
        QVERIFY(QFile::remove(tree.diskPath(QStringLiteral("/a/y.txt")).absolutePathAndName()));
        // Only the disk file was removed and the rows stay, so a new scan of the disk is what
        // differs.
        const CSpaceTree changed = CSpaceTree::fromDisk(m_Space->getSpaceRoot(), all);
        QVERIFY(changed != disk);
        // toString() returns an array the caller owns, so a scoped array pointer releases it at
        // the end of the statement.
        QVERIFY(!QString::fromUtf8(QScopedArrayPointer<char>(toString(changed)).data()).contains("/a/y.txt"));
        QVERIFY(QString::fromUtf8(QScopedArrayPointer<char>(toString(disk)).data()).contains("F /a/y.txt size=0"));
    }

    void relaysReachTheHub_data()
    {
        QTest::addColumn<int>("index");
        const QList<CFsdbBaseRelay> table = relays();
        // Adding 1 to the pointer skips the digit that SIGNAL() puts in front, so the row is named
        // by the plain signature.
        for (int i = 0; i < table.size(); ++i)
            QTest::newRow(table.at(i).signal + 1) << i;
    }

    void relaysReachTheHub()
    {
        QFETCH(int, index);
        const CFsdbBaseRelay relay = relays().at(index);
        // The capture starts before the operations object exists, because the connections are made
        // in its constructor and a failed one would show as an assertion.
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        // Every connection was made.
        QVERIFY(capture.assertConditions().isEmpty());

        // What earlier steps queued to the hub arrives first (the Space of
        // the previous test, going, announced that none of its places is
        // delayed any more).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QSignalSpy spy(CSwitchBoard::instance(), relay.signal);
        QVERIFY(spy.isValid());
        relay.fire(ops);
        // Queued: nothing before the event loop runs.
        QCOMPARE(spy.count(), 0);
        // Returns as soon as the signal arrives; the minute is just the upper limit.
        QVERIFY(spy.wait(60000));
        // A further turn of the event loop gives a doubled connection the chance to deliver, which
        // would raise the count to 2.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1);
        QVERIFY(relay.check(spy.first()));
    }

    // A group of the archiver reports its versions inside one transaction:
    // the hub hears of them only after the commit, every one of them in the
    // order emitted, and of none when the transaction is rolled back.
    void relaysWaitForTheCommit_data()
    {
        QTest::addColumn<int>("versions");
        QTest::addColumn<bool>("commit");
        QTest::newRow("one, committed") << 1 << true;
        QTest::newRow("a group, committed") << 300 << true;
        QTest::newRow("a group, rolled back") << 300 << false;
    }

    void relaysWaitForTheCommit()
    {
        QFETCH(int, versions);
        QFETCH(bool, commit);
        CFSDBOperations ops(m_Space.data(), nullptr);
        // Empties the queue before the spies exist, so that they count nothing left over from an
        // earlier test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        CSwitchBoard *hub = CSwitchBoard::instance();
        QSignalSpy files(hub, &CSwitchBoard::fileEntryChanged);
        QSignalSpy changed(hub, &CSwitchBoard::versionEntryChanged);
        QSignalSpy archived(hub, &CSwitchBoard::versionArchivedChanged);
        QList<quint32> expected;
        {
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            for (int i = 0; i < versions; ++i) {
                CDBFile file;
                // Files count from 1000 and versions from 5000, so with 300 of them the ranges do
                // not meet, and an ID shows what it belongs to.
                file.setID(quint32(1000 + i));
                CDBVersion version;
                version.setID(quint32(5000 + i));
                emit ops.fileEntryChanged(file);
                emit ops.versionEntryChanged(version);
                emit ops.versionArchivedChanged(version);
                expected << quint32(5000 + i);
            }
            // A nested level adds to the same transaction.
            {
                CDBTransactionGuard inner;
                QVERIFY(inner.begin());
                CDBVersion version;
                version.setID(9999);
                emit ops.versionArchivedChanged(version);
                // The inner commit must not release anything, since the outer transaction is still
                // open and could yet be rolled back.
                QVERIFY(inner.commit());
            }
            // The event loop runs with the transaction open. A relay that was merely queued would
            // arrive now, so a zero count shows that the signals are held back.
            QCoreApplication::processEvents();
            QCOMPARE(files.count() + changed.count() + archived.count(), 0);
            if (commit)
                QVERIFY(transaction.commit());
            else
                QVERIFY(transaction.rollback());
        }
        if (!commit) {
            // Gives the lost signals a chance to arrive before the counts are checked again.
            QCoreApplication::processEvents();
            QCOMPARE(files.count() + changed.count() + archived.count(), 0);
            // The thread's next change is not held behind the lost ones.
            CDBFile file;
            file.setID(77);
            emit ops.fileEntryChanged(file);
            // A plain change outside a transaction arrives alone: one signal with ID 77 and none
            // of the 300 before it.
            QVERIFY(files.wait(60000));
            QCOMPARE(files.count(), 1);
            QCOMPARE(qvariant_cast<CDBFile>(files.first().at(0)).getID(), 77u);
            return;
        }
        // The wait ends with the first arrival, and the following turn of the event loop delivers
        // the rest of the group.
        QVERIFY(archived.wait(60000));
        QCoreApplication::processEvents();
        // The nested version was emitted after the loop, so it must come last.
        expected << 9999;
        QList<quint32> seen;
        for (const QList<QVariant> &args : qAsConst(archived))
            seen << qvariant_cast<CDBVersion>(args.at(0)).getID();
        QCOMPARE(seen, expected);
        // The nested level emitted only the archived signal, so its ID is taken off before the
        // other version signal is compared.
        expected.removeLast();
        seen.clear();
        for (const QList<QVariant> &args : qAsConst(changed))
            seen << qvariant_cast<CDBVersion>(args.at(0)).getID();
        QCOMPARE(seen, expected);
        QCOMPARE(files.count(), versions);
        // Checks the end of the sequence: with 300 versions the last file has ID 1299, and with
        // one it has ID 1000.
        QCOMPARE(qvariant_cast<CDBFile>(files.last().at(0)).getID(), quint32(1000 + versions - 1));
    }
};

// Builds the table of relays with one entry per signal. The lambdas capture the sample objects by
// value, because they are called long after this function's locals are gone. A new relay needs an
// entry here to be tested, and its row name follows from the signature.
QList<CFsdbBaseRelay> TestFsdbBase::relays()
{
    CDBFile file;
    file.setID(41);
    file.setName(QStringLiteral("x.txt"));
    CDBVersion version;
    version.setID(42);
    CDBInbox inbox;
    inbox.setID(43);
    CDBPublishedVersion published;
    published.setID(44);
    const CPath path(QStringLiteral("/home/u/Docs/a/x.txt"));
    // Compares by ID only, which is enough to show that the right object came through the
    // QVariant.
    const auto isFile = [file](const QVariant &v) { return qvariant_cast<CDBFile>(v).getID() == file.getID(); };
    const auto isVersion = [](const QVariant &v) { return qvariant_cast<CDBVersion>(v).getID() == 42; };
    const auto isPublished = [](const QVariant &v) {
        return qvariant_cast<CDBPublishedVersion>(v).getID() == 44;
    };
    // Short helpers for unpacking arguments, which keep the table entries below readable.
    const auto u = [](const QVariant &v) { return v.toUInt(); };
    const auto delay = [](const QVariant &v) {
        return qvariant_cast<CDelayedEventManager::FileDelayType>(v);
    };
    using Args = QList<QVariant>;
    using Ops = CFSDBOperations;
    // An entry holds the signature, the emission and the check. Where a signal has several
    // arguments of one type, their values mostly differ, so that swapped arguments fail the check.
    return {
        {SIGNAL(fileEntryChanged(CDBFile)), [=](Ops &o) { emit o.fileEntryChanged(file); },
            [=](const Args &a) { return isFile(a.at(0)); }},
        {SIGNAL(versionEntryChanged(CDBVersion)), [=](Ops &o) { emit o.versionEntryChanged(version); },
            [=](const Args &a) { return isVersion(a.at(0)); }},
        {SIGNAL(versionArchivedChanged(CDBVersion)), [=](Ops &o) { emit o.versionArchivedChanged(version); },
            [=](const Args &a) { return isVersion(a.at(0)); }},
        {SIGNAL(newFileVersionReceived(CDBFile, CDBVersion)),
            [=](Ops &o) { emit o.newFileVersionReceived(file, version); },
            [=](const Args &a) { return isFile(a.at(0)) && isVersion(a.at(1)); }},
        {SIGNAL(fileVersionImported(quint32, QString, QString)),
            [=](Ops &o) { emit o.fileVersionImported(7, QStringLiteral("x.txt"), QStringLiteral("/in/x.txt")); },
            [=](const Args &a) {
                return u(a.at(0)) == 7 && a.at(1).toString() == "x.txt" && a.at(2).toString() == "/in/x.txt";
            }},
        {SIGNAL(trashContentChanged(quint32)), [=](Ops &o) { emit o.trashContentChanged(9); },
            [=](const Args &a) { return u(a.at(0)) == 9; }},
        {SIGNAL(fileUnpurged(CDBFile, CPath)), [=](Ops &o) { emit o.fileUnpurged(file, path); },
            [=](const Args &a) { return isFile(a.at(0)) && qvariant_cast<CPath>(a.at(1)) == path; }},
        {SIGNAL(filePurged(CDBFile, CPath)), [=](Ops &o) { emit o.filePurged(file, path); },
            [=](const Args &a) { return isFile(a.at(0)) && qvariant_cast<CPath>(a.at(1)) == path; }},
        {SIGNAL(inboxEntryChanged(CDBInbox, CDBFile)), [=](Ops &o) { emit o.inboxEntryChanged(inbox, file); },
            [=](const Args &a) { return qvariant_cast<CDBInbox>(a.at(0)).getID() == 43 && isFile(a.at(1)); }},
        {SIGNAL(fileDelayed(quint32, QString, QString, bool, bool, CDelayedEventManager::FileDelayType)),
            [=](Ops &o) {
                // The two flags have opposite values here, and the other way round in the next
                // entry, so a relay that swaps them or fixes one of them is caught.
                emit o.fileDelayed(3, "/a/", "x.txt", false, true, CDelayedEventManager::FDT_InProcess);
            },
            [=](const Args &a) {
                // Arguments are checked in signature order: ID, folder, name, the two flags and
                // the delay type.
                return u(a.at(0)) == 3 && a.at(1).toString() == "/a/" && a.at(2).toString() == "x.txt"
                    && !a.at(3).toBool() && a.at(4).toBool() && delay(a.at(5)) == CDelayedEventManager::FDT_InProcess;
            }},
        {SIGNAL(fileUndelayed(quint32, QString, QString, bool, bool, CDelayedEventManager::FileDelayType)),
            [=](Ops &o) { emit o.fileUndelayed(4, "/b/", "c", true, false, CDelayedEventManager::FDT_Delayed); },
            [=](const Args &a) {
                // The type must be FDT_Delayed here and FDT_InProcess above, so a relay that sends
                // one fixed type fails in one of the two rows.
                return u(a.at(0)) == 4 && a.at(1).toString() == "/b/" && a.at(2).toString() == "c"
                    && a.at(3).toBool() && !a.at(4).toBool() && delay(a.at(5)) == CDelayedEventManager::FDT_Delayed;
            }},
        {SIGNAL(fileAllUndelayed(quint32, CDelayedEventManager::FileDelayType)),
            [=](Ops &o) { emit o.fileAllUndelayed(5, CDelayedEventManager::FDT_Locked); },
            [=](const Args &a) { return u(a.at(0)) == 5 && delay(a.at(1)) == CDelayedEventManager::FDT_Locked; }},
        {SIGNAL(fileVersionCommented(quint32, quint32, quint32, quint32)),
            [=](Ops &o) { emit o.fileVersionCommented(1, 2, 3, 4); },
            [=](const Args &a) { return u(a.at(0)) == 1 && u(a.at(1)) == 2 && u(a.at(2)) == 3 && u(a.at(3)) == 4; }},
        {SIGNAL(fileVersionUncommented(quint32, quint32, quint32, quint32)),
            [=](Ops &o) { emit o.fileVersionUncommented(5, 6, 7, 8); },
            [=](const Args &a) { return u(a.at(0)) == 5 && u(a.at(1)) == 6 && u(a.at(2)) == 7 && u(a.at(3)) == 8; }},
        {SIGNAL(fileCommentsDeleted(quint32, quint32)), [=](Ops &o) { emit o.fileCommentsDeleted(2, 11); },
            [=](const Args &a) { return u(a.at(0)) == 2 && u(a.at(1)) == 11; }},
        {SIGNAL(fileVersionPublished(CDBPublishedVersion)),
            [=](Ops &o) { emit o.fileVersionPublished(published); },
            [=](const Args &a) { return isPublished(a.at(0)); }},
        {SIGNAL(fileVersionPublishMetaChanged(CDBPublishedVersion)),
            [=](Ops &o) { emit o.fileVersionPublishMetaChanged(published); },
            [=](const Args &a) { return isPublished(a.at(0)); }},
        {SIGNAL(fileVersionUnpublished(quint32, quint32, quint32)),
            [=](Ops &o) { emit o.fileVersionUnpublished(3, 4, 5); },
            [=](const Args &a) { return u(a.at(0)) == 3 && u(a.at(1)) == 4 && u(a.at(2)) == 5; }},
        {SIGNAL(spaceCommented(quint32, quint32)), [=](Ops &o) { emit o.spaceCommented(6, 60); },
            [=](const Args &a) { return u(a.at(0)) == 6 && u(a.at(1)) == 60; }},
        {SIGNAL(spaceUncommented(quint32, quint32)), [=](Ops &o) { emit o.spaceUncommented(7, 70); },
            [=](const Args &a) { return u(a.at(0)) == 7 && u(a.at(1)) == 70; }},
        {SIGNAL(spaceCommentsDeleted(quint32)), [=](Ops &o) { emit o.spaceCommentsDeleted(8); },
            [=](const Args &a) { return u(a.at(0)) == 8; }},
    };
}

// The class is declared in this source file, so its moc output has to be included here as well for
// the build to link.
KM_TEST_MAIN(TestFsdbBase)
#include "tst_fsdbbase.moc"
