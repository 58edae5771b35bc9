/*
 * Checks how open files are found by walking the descriptor links below /proc, and what CFSLock
 * concludes from that. A test creates a file in a shared temporary folder, lets a child process or
 * itself open it, and compares the permission bits from runThroughProc() with the expected ones. A
 * result of 0 means that no holder was found, RunThroughProcUnknown that the question couldn't be
 * answered. Passing another root as the second argument replaces /proc by a made-up tree.
 */
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "fs/FSLock.h"
#include "kernel/Log.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {
// A child process that holds `path` open in `mode` ("r", "w", "rw") while it
// lives; closing its input lets it end.
class CHolder
{
public:
    // Only starts the helper. The file counts as open once ready() has returned true, so call that
    // before checking anything.
    CHolder(const QString &mode, const QString &path)
    {
        m_Process.start(testHelperPath(QStringLiteral("fileholder")), {mode, path});
    }
    // Closing the input asks the helper to end, and kill() follows if it hasn't within five
    // seconds. The second wait collects a killed process, so the file is released before the next
    // test runs.
    ~CHolder()
    {
        m_Process.closeWriteChannel();
        if (!m_Process.waitForFinished(5000))
            m_Process.kill();
        m_Process.waitForFinished(5000);
    }
    bool ready()
    {
        if (!m_Process.waitForStarted(5000))
            return false;
        // Output may arrive in pieces, so this waits until a whole line is there. The five seconds
        // apply to each wait, not to the loop as a whole.
        while (!m_Process.canReadLine()) {
            if (!m_Process.waitForReadyRead(5000))
                return false;
        }
        return m_Process.readLine().trimmed() == "READY";
    }
    qint64 pid() const { return m_Process.processId(); }

private:
    QProcess m_Process;
};
} // namespace

class TestFSLock : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Temp;
    QString path(const QString &relative) const { return m_Temp.filePath(relative); }

private slots:
    void initTestCase() { QVERIFY(m_Temp.isValid()); }
    // The log level belongs to the process-wide log, so a test that raises it would affect those
    // after it. cleanup() runs after each test function, failed ones included.
    void cleanup() { CLog::instance()->setLogLevel(CLog::LogLevelWarning); }

    void heldByChild_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("exclusiveFree");
        QTest::addColumn<bool>("sharedFree");
        // The bits are octal owner permissions: 0400 for reading, 0200 for writing. A reader rules
        // out an exclusive lock but not a shared one; a writer rules out both.
        QTest::newRow("read") << "r" << 0400 << false << true;
        QTest::newRow("write") << "w" << 0200 << false << false;
        QTest::newRow("read and write") << "rw" << 0600 << false << false;
    }

    void heldByChild()
    {
        QFETCH(QString, mode);
        QFETCH(int, bits);
        QFETCH(bool, exclusiveFree);
        QFETCH(bool, sharedFree);
        const QString file = path("held-" + mode + ".tmp");
        QVERIFY(fsWriteFile(file));
        CHolder holder(mode, file);
        QVERIFY(holder.ready());

        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture capture;
        QCOMPARE(runThroughProc(CPath(file)), bits);
        const auto logged = capture.withTag("[Log]");
        QVERIFY(!logged.isEmpty());
        // The message prints the bits in decimal: 0400 appears as "mode 256", 0200 as 128 and 0600
        // as 384.
        QCOMPARE(logged.last().text,
            QStringLiteral("file opened by %1 mode %2").arg(holder.pid()).arg(bits));

        CFSLock lock {CPath(file)};
        QCOMPARE(lock.checkLockExclusive(), exclusiveFree);
        QCOMPARE(lock.checkLockShared(), sharedFree);
    }

    void notHeld()
    {
        QVERIFY(fsWriteFile(path("free.tmp")));
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture capture;
        QCOMPARE(runThroughProc(CPath(path("free.tmp"))), 0);
        QVERIFY(capture.withTag("[Log]").isEmpty());
        CFSLock lock(CPath(path("free.tmp")));
        QVERIFY(lock.checkLockExclusive());
        QVERIFY(lock.checkLockShared());
    }

    void ownProcessCounts()
    {
        QVERIFY(fsWriteFile(path("own.tmp")));
        QFile own(path("own.tmp"));
        QVERIFY(own.open(QIODevice::ReadWrite));
        // The walk doesn't leave out the calling process: a caller that has the file open itself
        // is counted as its holder.
        QCOMPARE(runThroughProc(CPath(path("own.tmp"))), 0600);
    }

    void nameMustMatchExactly_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::newRow("other letter case") << "CASE.tmp";
        QTest::newRow("through a linked folder") << "linked/case.tmp";
    }

    void nameMustMatchExactly()
    {
        QFETCH(QString, asked);
        QVERIFY(fsWriteFile(path("case.tmp")));
        QFile::link(m_Temp.path(), path("linked"));
        CHolder holder(QStringLiteral("r"), path("case.tmp"));
        QVERIFY(holder.ready());
        // The descriptor link carries the real path of the open file, and it is compared as text.
        // The path through the linked folder reaches the same file and is still not recognized.
        QCOMPARE(runThroughProc(CPath(path(asked))), 0);
        // The holder is found under its real name, so the 0 above comes from the name and not from
        // a child that isn't there.
        QCOMPARE(runThroughProc(CPath(path("case.tmp"))), 0400);
    }

    void longPathIsFound()
    {
        // Longer than the 258 bytes a short link buffer could hold.
        const QString deep = path(QString(120, QLatin1Char('d')) + "/"
            + QString(120, QLatin1Char('e')) + "/" + QString(60, QLatin1Char('f')) + ".tmp");
        // The part below the temporary folder is 120 + 1 + 120 + 1 + 64 = 306 bytes, while each
        // single name stays under the usual limit of 255.
        QVERIFY(QFile::encodeName(deep).size() > 300);
        QVERIFY(fsWriteFile(deep));
        CHolder holder(QStringLiteral("w"), deep);
        QVERIFY(holder.ready());
        QCOMPARE(runThroughProc(CPath(deep)), 0200);
    }

    void locksTakeNothing()
    {
        QVERIFY(fsWriteFile(path("lock.tmp")));
        CFSLock lock(CPath(path("lock.tmp")));
        // The lock calls report success without taking anything, and lockMode() stays 0. Callers
        // learn about other users of the file from the check functions alone.
        QVERIFY(lock.lockExclusive());
        QCOMPARE(lock.lockMode(), 0);
        QVERIFY(lock.lockShared());
        QVERIFY(lock.tryLockExclusive());
        QVERIFY(lock.tryLockShared());
        lock.unlock();
        QCOMPARE(lock.lockMode(), 0);
        // Still walks /proc: a holder is seen.
        CHolder holder(QStringLiteral("r"), path("lock.tmp"));
        QVERIFY(holder.ready());
        QVERIFY(!lock.checkLockExclusive());
        lock.setFileName(CPath(path("other.tmp")));
        QCOMPARE(lock.getFileName(), CPath(path("other.tmp")));
    }

    void emptyPathAsserts()
    {
        CLogCapture capture;
        QCOMPARE(runThroughProc(CPath()), 0);
        CFSLock lock;
        QVERIFY(lock.checkLockExclusive());
        QVERIFY(lock.checkLockShared());
        const auto asserts = capture.withTag("[Assert]");
        // One assertion from the direct call and one from each of the two checks. The result for
        // an empty path is 0, so both checks answer "free".
        QCOMPARE(asserts.size(), 3);
        QVERIFY(asserts.first().text.startsWith("ASSERT: \"!path.isEmpty()\""));
    }

    void unreadableProcIsUnknown()
    {
        QTemporaryDir fakeProc;
        // Has entries like /proc, but its one process folder contains no fd folder. Since no
        // descriptors could be read, the answer must be "unknown" and not 0, which would claim
        // that nobody has the file open.
        QVERIFY(fsMakeTree(fakeProc.path(), {"self/", "cpuinfo", "42/"}));
        QVERIFY(fsWriteFile(path("unknown.tmp")));
        QCOMPARE(runThroughProc(CPath(path("unknown.tmp")), CPath(fakeProc.path())),
            RunThroughProcUnknown);
        QCOMPARE(runThroughProc(CPath(path("unknown.tmp")), CPath(fakeProc.filePath("absent"))),
            RunThroughProcUnknown);
    }

    void walkReadsLinksBelowAnyRoot()
    {
        // A folder laid out like /proc: one process with two descriptors.
        QTemporaryDir fakeProc;
        QVERIFY(fsWriteFile(path("fake.tmp")));
        QVERIFY(QDir().mkpath(fakeProc.filePath("77/fd")));
        QVERIFY(QFile::link(path("fake.tmp"), fakeProc.filePath("77/fd/3")));
        // The target doesn't exist and doesn't need to: the walk compares the text of the link.
        QVERIFY(QFile::link(path("elsewhere.tmp"), fakeProc.filePath("77/fd/4")));
        // A regular file among the descriptors can't be read as a link and must not upset the
        // walk.
        QVERIFY(fsWriteFile(fakeProc.filePath("77/fd/5")));
        // A plain link carries 0777: reader and writer at once.
        QCOMPARE(runThroughProc(CPath(path("fake.tmp")), CPath(fakeProc.path())), 0666);
        // The descriptors could be read here and none fits, so this is a definite 0 and not
        // "unknown".
        QCOMPARE(runThroughProc(CPath(path("other.tmp")), CPath(fakeProc.path())), 0);
    }
};

KM_TEST_MAIN(TestFSLock)
#include "tst_fslock.moc"
