/*
 * Checks that bulk file reads and writes on the main thread are counted per dispatched event and
 * per file, and reported once they pass a bound. Helpers make a file of known size and run a step
 * inside a timer event, while a capture object swaps the report hook for one that fills a global
 * list. The tests then compare that list, or the report counter, with what the row expects. The
 * last two start this program again as a child, as the runner's own hook and the default logging
 * cannot be seen while a capture is in place.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "cryptography/EncryptedFile.h"
#include "cryptography/Hash.h"
#include "cryptography/Zipper.h"
#include "fs/File.h"
#include "kernel/FileContentWatch.h"
#include "kernel/LockWatch.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/TestMain.h"

namespace {

// Typed qint64 so that products such as 5 * mib have the type of the test columns, which QtTest
// requires to match exactly.
const qint64 kFileContentWatchTestMiB = 1024 * 1024;
// Set in a child run of this program: the test function does the child's part.
const char *const kFileContentWatchTestChild = "KM_FILE_CONTENT_WATCH_TEST_CHILD";
// Hang guards; the steps are done long before.
const int kFileContentWatchTestWaitMs = 120000;

// "<where>|<read or write>|<path>|<bytes>" per report; the hook runs on the main
// thread only, which is the test thread.
QStringList g_FileContentWatchTestReports;

// The hook is a plain function pointer and cannot carry an object along, so the reports go to the
// global list.
void fileContentWatchTestRecord(const CFileContentWatch::CReport &report)
{
    // The first arg call fills the three texts and the second puts the number in the place left
    // over, giving for example "CFile::read|read|<path>|5242880".
    g_FileContentWatchTestReports << QStringLiteral("%1|%2|%3|%4")
                                         .arg(QString::fromLatin1(report.where),
                                             report.write ? QStringLiteral("write") : QStringLiteral("read"),
                                             QString::fromUtf8(report.path))
                                         .arg(report.bytes);
}

// Takes the reports for the test while it lives, with the watch on,
// instead of the runner (which would fail the test on them).
class CFileContentWatchTestCapture
{
    Q_DISABLE_COPY(CFileContentWatchTestCapture)

public:
    // The old switch and the old hook are saved before the watch is turned on. The list is emptied
    // last, so a test starts from none. Two captures alive at once would share the list, and the
    // inner one would empty it.
    CFileContentWatchTestCapture()
        : m_WasWatching(CFileContentWatch::isWatching())
        , m_Previous(CFileContentWatch::setReportHook(&fileContentWatchTestRecord))
    {
        CFileContentWatch::setWatching(true);
        g_FileContentWatchTestReports.clear();
    }
    // Restores what was found and not a fixed state, so a test that switches the watch off in
    // between does not affect the functions after it.
    ~CFileContentWatchTestCapture()
    {
        CFileContentWatch::setWatching(m_WasWatching);
        CFileContentWatch::setReportHook(m_Previous);
    }
    QStringList reports() const { return g_FileContentWatchTestReports; }

private:
    const bool m_WasWatching;
    const CFileContentWatch::ReportHook m_Previous;
};

// Runs `step` in one event the application delivers while the test waits
// (a timer's, as a request handler runs from the event loop).
bool fileContentWatchTestInEvent(const std::function<void()> &step)
{
    bool done = false;
    // The step is copied into the timer's closure, which runs after this statement has ended; the
    // flag is held by reference for the wait below.
    QTimer::singleShot(0, [&done, step] {
        step();
        done = true;
    });
    // False means that the event did not finish in time. Whether the step itself succeeded is not
    // known here: a QVERIFY inside a step would leave just the lambda, so steps store their
    // results in variables that the caller checks afterwards.
    return QTest::qWaitFor([&done] { return done; }, kFileContentWatchTestWaitMs);
}

// Writes the file through QFile and not CFile, so preparing it does not pass through a counted
// place. Returns an empty path on failure, which callers must check.
QString fileContentWatchTestFile(const QString &folder, const QString &name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // Not all zeros, so that a zip of it is not a few bytes.
    QByteArray block(int(kFileContentWatchTestMiB), Qt::Uninitialized);
    // The unsigned product may wrap, which is well defined, and the cast keeps the low byte: for i
    // = 1, 7919 >> 3 is 989 (0x3DD), stored as 0xDD.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((quint32(i) * 7919u) >> 3);
    // The last piece may be shorter than the block: 6.5 MiB are six full blocks and one of 512
    // KiB.
    for (qint64 written = 0; written < size;) {
        const qint64 piece = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), piece) != piece)
            return QString();
        written += piece;
    }
    return path;
}

// Goes through CFile, so the read is counted when it runs inside an event. A failed open gives an
// empty array, which callers notice by its size.
QByteArray fileContentWatchTestReadAll(const QString &path)
{
    CFile file{CPath(path)};
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs this program again for one test function as a child with
// `variables` set; its output and exit code.
bool fileContentWatchTestRunChild(const QString &function, const QStringList &variables, QByteArray *output,
    int *exitCode)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kFileContentWatchTestChild), QStringLiteral("1"));
    // A value inherited from this process would change what the child does, so it is removed
    // first; a caller can still set it through `variables`.
    env.remove(QString::fromLatin1(kmTestFileContentVariable));
    // Splits at the first '=' alone, so the value may hold further ones.
    for (const QString &variable : variables)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    child.setProcessEnvironment(env);
    // Log lines and test results end up in one stream, whichever channel they were written to, so
    // the caller has one text to search.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({function}));
    // Also false when the program could not be started. The two outputs are then left as they
    // were.
    if (!child.waitForFinished(kFileContentWatchTestWaitMs))
        return false;
    *output = child.readAll();
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    // True says that the child ended, not that it passed. The exit code tells that, with -1
    // standing for a crash.
    return true;
}

} // namespace

// The main thread's file-content warning: a bulk read or write of one file
// inside one dispatched event is one report naming the site and the file;
// the same bytes over several events, on another thread or at a test
// function's top level are none. Every chokepoint through which the agent
// moves file content counts.
class TestFileContentWatch : public QObject
{
    Q_OBJECT

private:
    CFsScratch m_Scratch;

private slots:
    void initTestCase() { QVERIFY(m_Scratch.isValid()); }

    // Where the reads happen, and the reports they make: the file's size,
    // the bytes read in all, and the bytes the report names (what the
    // event had read of the file when it passed the bound; 0: no report).
    void whereCounted_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("read");
        QTest::addColumn<qint64>("reported");
        const qint64 mib = kFileContentWatchTestMiB;
        // Taken from the class, so the two rows at the edge follow a changed bound. The rows with
        // fixed sizes do not: they need a bound of at least 3 MiB and below 5 MiB.
        const qint64 bound = CFileContentWatch::kBoundBytes;
        QTest::newRow("one event reads it whole") << "event" << 5 * mib << 5 * mib << 5 * mib;
        QTest::newRow("a dispatch point reads it whole") << "dispatch" << 5 * mib << 5 * mib << 5 * mib;
        // Once a file is reported in an event, reading it again there adds no second report, and
        // the amount stays that of the first 5 MiB.
        QTest::newRow("one event reads it twice") << "event twice" << 5 * mib << 10 * mib << 5 * mib;
        // The bound itself is still allowed; one byte more makes the report.
        QTest::newRow("one event, exactly the bound") << "event" << bound << bound << qint64(0);
        QTest::newRow("one event, a byte past the bound") << "event" << bound + 1 << bound + 1 << bound + 1;
        QTest::newRow("a piece per event, five events") << "pieces" << 5 * mib << 5 * mib << qint64(0);
        // 3 MiB, an inner event 1.5 MiB, 2 MiB more: the outer event's
        // 5 MiB (counted together: 4.5 MiB inside the inner event; the outer
        // count lost after it: none).
        QTest::newRow("an event inside the event") << "nested" << 13 * mib / 2 << 13 * mib / 2 << 5 * mib;
        // The count is kept per file: 6 MiB pass in one event, but neither file goes beyond its 3
        // MiB.
        QTest::newRow("two files, 3 MiB each, in one event") << "two files" << 3 * mib << 6 * mib << qint64(0);
        QTest::newRow("the test body at the top level") << "body" << 5 * mib << 5 * mib << qint64(0);
        QTest::newRow("another thread in an event of its own") << "thread" << 5 * mib << 5 * mib << qint64(0);
        QTest::newRow("watch switched off") << "off" << 5 * mib << 5 * mib << qint64(0);
    }
    void whereCounted()
    {
        QFETCH(QString, how);
        QFETCH(qint64, size);
        QFETCH(qint64, read);
        QFETCH(qint64, reported);
        const qint64 mib = kFileContentWatchTestMiB;
        const QString folder = m_Scratch.fresh();
        const QString path = fileContentWatchTestFile(folder, QStringLiteral("content.bin"), size);
        QVERIFY(!path.isEmpty());
        CFileContentWatchTestCapture capture;
        // The counter runs on through the whole program, so the difference is what counts here.
        const int before = CFileContentWatch::reportCount();
        // Stays 0 if a step cannot open its file, which then shows in the comparison with `read`.
        qint64 got = 0;
        if (how == QLatin1String("event")) {
            QVERIFY(fileContentWatchTestInEvent([&] { got = fileContentWatchTestReadAll(path).size(); }));
        } else if (how == QLatin1String("dispatch")) {
            // While this object lives, the code counts as running inside an event, without the
            // event loop taking part.
            const CLockWatchDispatch dispatch;
            got = fileContentWatchTestReadAll(path).size();
        } else if (how == QLatin1String("event twice")) {
            QVERIFY(fileContentWatchTestInEvent([&] {
                CFile file {CPath(path)};
                if (!file.open(QIODevice::ReadOnly))
                    return;
                got = file.readAll().size();
                // If the seek fails, the sum stays at 5 MiB and the comparison with 10 MiB fails.
                if (file.seek(0))
                    got += file.readAll().size();
            }));
        } else if (how == QLatin1String("pieces")) {
            // Opened once at the top level and kept open over the five events: the count must
            // start anew with the event, not with the file handle.
            CFile file {CPath(path)};
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (int i = 0; i < 5; ++i)
                QVERIFY(fileContentWatchTestInEvent([&] { got += file.read(mib).size(); }));
        } else if (how == QLatin1String("nested")) {
            QVERIFY(fileContentWatchTestInEvent([&] {
                CFile file {CPath(path)};
                if (!file.open(QIODevice::ReadOnly))
                    return;
                got = file.read(3 * mib).size();
                QEventLoop loop;
                // The timer fires while the loop below runs, so this read happens in an event
                // delivered inside the outer one. It continues at the same file position: 3 MiB
                // are behind it, and 1.5 MiB follow.
                QTimer::singleShot(0, &loop, [&] {
                    got += file.read(3 * mib / 2).size();
                    loop.quit();
                });
                loop.exec();
                // The loop has ended and the outer event goes on. Its own count of 3 MiB must
                // still be there, so that these 2 MiB carry it to 5 MiB.
                got += file.read(2 * mib).size();
            }));
        } else if (how == QLatin1String("two files")) {
            // Made before the event, so the step contains the reads alone.
            const QString second = fileContentWatchTestFile(folder, QStringLiteral("second.bin"), size);
            QVERIFY(!second.isEmpty());
            QVERIFY(fileContentWatchTestInEvent([&] {
                CFile a {CPath(path)};
                CFile b {CPath(second)};
                if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
                    return;
                // Interleaved, as a comparison of two files reads them.
                for (int i = 0; i < 3; ++i)
                    got += a.read(mib).size() + b.read(mib).size();
            }));
        } else if (how == QLatin1String("body")) {
            // 0 stands for no event being dispatched, the condition this row depends on.
            QCOMPARE(CFileContentWatch::currentEvent(), quint64(0));
            got = fileContentWatchTestReadAll(path).size();
        } else if (how == QLatin1String("thread")) {
            std::unique_ptr<QThread> thread(QThread::create([&got, path] {
                QEventLoop loop;
                QTimer::singleShot(0, &loop, [&] {
                    // Makes the read look just like the "dispatch" row, so the thread is the one
                    // thing that can keep it from being reported.
                    const CLockWatchDispatch dispatch;
                    got = fileContentWatchTestReadAll(path).size();
                    loop.quit();
                });
                loop.exec();
            }));
            thread->start();
            // `got` is written by the other thread without a lock; waiting for its end is what
            // makes reading it below well defined.
            QVERIFY(thread->wait(kFileContentWatchTestWaitMs));
        } else if (how == QLatin1String("off")) {
            // Must come after the capture was made, since its constructor turns the watch on.
            CFileContentWatch::setWatching(false);
            QVERIFY(fileContentWatchTestInEvent([&] { got = fileContentWatchTestReadAll(path).size(); }));
        } else {
            QFAIL("unknown row");
        }
        // Checked before the reports: a row that expects none would otherwise pass when nothing
        // had been read.
        QCOMPARE(got, read);
        // At most one report per row, with the direction "read", as the rows differ just in where
        // they read.
        const QStringList expected = reported > 0
            ? QStringList(QStringLiteral("CFile::read|read|%1|%2").arg(path).arg(reported))
            : QStringList();
        QCOMPARE(capture.reports(), expected);
        QCOMPARE(CFileContentWatch::reportCount() - before, expected.size());
    }

    // Every chokepoint through which the agent moves file content counts
    // inside an event and names itself.
    void chokepoints_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("write");
        QTest::newRow("CFile read") << "read" << "CFile::read" << false;
        QTest::newRow("CFile write") << "write" << "CFile::write" << true;
        QTest::newRow("CFile whole-file write") << "writeFile" << "CFile::writeFile" << true;
        // A copy is reported under its own name, once, as a read of the source file; the written
        // target gets no report.
        QTest::newRow("CFile copy") << "copy" << "CFile::copy" << false;
        // Hashing and zipping have no name of their own in the report: they read through CFile,
        // and that is the place named.
        QTest::newRow("hash of a file") << "hash" << "CFile::read" << false;
        QTest::newRow("encrypted-file device") << "encrypted" << "CEncryptedFile::read" << false;
        QTest::newRow("zip of a file") << "zip" << "CFile::read" << false;
        QTest::newRow("unzip of an entry") << "unzip" << "CZipper::unzip" << false;
    }
    void chokepoints()
    {
        QFETCH(QString, how);
        QFETCH(QString, where);
        QFETCH(bool, write);
        const QString folder = m_Scratch.fresh();
        const qint64 size = 5 * kFileContentWatchTestMiB;
        const QString path = fileContentWatchTestFile(folder, QStringLiteral("content.bin"), size);
        QVERIFY(!path.isEmpty());
        const QString target = QDir(folder).filePath(QStringLiteral("target.bin"));
        const QString archive = QDir(folder).filePath(QStringLiteral("content.zip"));
        const QString unpacked = QDir(folder).filePath(QStringLiteral("unpacked"));
        QByteArray data;
        // Read before the capture exists and outside an event, so the later report can come from
        // the write alone.
        if (how == QLatin1String("write") || how == QLatin1String("writeFile"))
            data = fileContentWatchTestReadAll(path);
        if (how == QLatin1String("unzip")) {
            // Made at the top level: not counted.
            CZipper zipper([] { return true; });
            QVERIFY(zipper.zip(CPath(path), CPath(archive), false, QString(), CPath()));
        }
        // Writes are reported with the file written, the other rows with the file read.
        QString reportedPath = how == QLatin1String("write") || how == QLatin1String("writeFile") ? target : path;
        // An entry is named as if the archive were a folder holding it, so the report tells which
        // entry was unpacked.
        if (how == QLatin1String("unzip"))
            reportedPath = archive + QStringLiteral("/content.bin");
        CFileContentWatchTestCapture capture;
        bool ok = false;
        QVERIFY(fileContentWatchTestInEvent([&] {
            if (how == QLatin1String("read")) {
                // The size is checked too, so a short read cannot pass as a success.
                ok = fileContentWatchTestReadAll(path).size() == size;
            } else if (how == QLatin1String("write")) {
                CFile file {CPath(target)};
                // The content is handed over in a single write call, whose return value must cover
                // it completely.
                ok = file.open(QIODevice::WriteOnly) && file.write(data) == size;
            } else if (how == QLatin1String("writeFile")) {
                CFile file {CPath(target)};
                ok = file.writeFile(data);
            } else if (how == QLatin1String("copy")) {
                ok = CFile::copy(CPath(path), CPath(target));
            } else if (how == QLatin1String("hash")) {
                QByteArray digest;
                ok = CHash::hashFile(CPath(path), digest) && !digest.isEmpty();
            } else if (how == QLatin1String("encrypted")) {
                CEncryptedFile file {CPath(path)};
                // No key is set on the device in this row, and the number of bytes it returns must
                // be the file's size.
                ok = file.open(QIODevice::ReadOnly) && file.readAll().size() == size;
            } else if (how == QLatin1String("zip")) {
                CZipper zipper([] { return true; });
                ok = zipper.zip(CPath(path), CPath(archive), false, QString(), CPath());
            } else if (how == QLatin1String("unzip")) {
                CZipper zipper([] { return true; });
                ok = zipper.unzip(CPath(archive), CPath(unpacked));
            }
        }));
        QVERIFY(ok);
        // Exactly one: a layer that works through another must not count the same bytes a second
        // time under a second name.
        QCOMPARE(capture.reports().size(), 1);
        // The fourth field, the bytes, is left out: it depends on the size of the pieces in which
        // a place moves its data.
        QCOMPARE(capture.reports().first().section(QLatin1Char('|'), 0, 2),
            where + QLatin1Char('|') + (write ? QStringLiteral("write") : QStringLiteral("read")) + QLatin1Char('|')
                + reportedPath);
    }

    // The agent's defaults (the child runs with KM_LOCK_WATCH=0, so the
    // runner installs no hook): a bulk read inside an event is one Warning
    // line naming the site and the file, and nothing fails.
    void agentDefaults()
    {
        // The child enters the same function and takes this branch, which must return before the
        // part below, or it would start a child of its own.
        if (qEnvironmentVariableIsSet(kFileContentWatchTestChild)) {
            QVERIFY(CFileContentWatch::isWatching());
            const QString path = fileContentWatchTestFile(m_Scratch.fresh(), QStringLiteral("agent.bin"),
                5 * kFileContentWatchTestMiB);
            QVERIFY(!path.isEmpty());
            // The same read as below but at the top level, where it must leave the counter at 0.
            // No capture is used, since it would replace the default handling under test.
            fileContentWatchTestReadAll(path);
            QCOMPARE(CFileContentWatch::reportCount(), 0);
            QVERIFY(fileContentWatchTestInEvent([&] { fileContentWatchTestReadAll(path); }));
            // The counter is compared directly, not as a difference, because the child was started
            // for this function alone.
            QCOMPARE(CFileContentWatch::reportCount(), 1);
            return;
        }
        QByteArray output;
        int exitCode = -1;
        QVERIFY(fileContentWatchTestRunChild(QStringLiteral("agentDefaults"),
            {QString::fromLatin1(kmTestLockWatchVariable) + QStringLiteral("=0")}, &output, &exitCode));
        QVERIFY2(exitCode == 0, output.constData());
        // The exit code alone does not show that the function ran; this line does.
        QVERIFY2(output.contains("PASS   : TestFileContentWatch::agentDefaults()"), output.constData());
        const QByteArray phrase = "Read a file's content on the main thread while it dispatches an event.";
        // The phrase must come exactly once: the top-level read must not log, and one event must
        // not log twice.
        QVERIFY2(output.count(phrase) == 1, output.constData());
        const int at = output.indexOf(phrase);
        // Cuts out the line around the phrase. If there is no line break before it, lastIndexOf
        // gives -1 and the line starts at 0.
        const int start = output.lastIndexOf('\n', at) + 1;
        const QByteArray line = output.mid(start, output.indexOf('\n', at) - start);
        QVERIFY2(line.contains("[Warning]|FileContentWatch.cpp"), line.constData());
        QVERIFY2(line.contains("Where: CFile::read File: \""), line.constData());
        // 5 * 1048576 is 5242880, the whole file, counted when the single readAll passed the
        // bound.
        QVERIFY2(line.contains("/agent.bin\" Bytes: 5242880"), line.constData());
        QVERIFY2(!output.contains("FAIL!"), output.constData());
    }

    // In a test program a report fails the test function it happened in,
    // unless KM_WATCH_FILE_CONTENT=0.
    void reportFailsItsTestFunction_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("reported");
        // An empty setting means that the variable is not set at all, which is different from
        // setting it to an empty value.
        QTest::newRow("default") << "" << true;
        QTest::newRow("switched off") << "0" << false;
    }
    void reportFailsItsTestFunction()
    {
        QFETCH(QString, setting);
        QFETCH(bool, reported);
        if (qEnvironmentVariableIsSet(kFileContentWatchTestChild)) {
            const QString path = fileContentWatchTestFile(m_Scratch.fresh(), QStringLiteral("failing.bin"),
                5 * kFileContentWatchTestMiB);
            QVERIFY(!path.isEmpty());
            // The step itself succeeds, so in the child only the runner's hook can turn this
            // function into a failure.
            QVERIFY(fileContentWatchTestInEvent([&] { fileContentWatchTestReadAll(path); }));
            return;
        }
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        // Set explicitly, so a 0 inherited from this process cannot keep the runner in the child
        // from installing its hook.
        QStringList variables {QString::fromLatin1(kmTestLockWatchVariable) + QStringLiteral("=1")};
        if (!setting.isEmpty())
            variables << QString::fromLatin1(kmTestFileContentVariable) + QLatin1Char('=') + setting;
        QByteArray output;
        int exitCode = -1;
        // The row's name after the colon makes the child run this one row, so it fetches the same
        // values and its result belongs to this setting.
        QVERIFY(fileContentWatchTestRunChild(QStringLiteral("reportFailsItsTestFunction:") + row, variables,
            &output, &exitCode));
        // A QtTest program exits with its number of failures: one failing row gives 1, a clean run
        // 0.
        QVERIFY2(exitCode == (reported ? 1 : 0), output.constData());
        // The row stands in the brackets, as in "reportFailsItsTestFunction(default)", so the
        // failure is tied to the function that was running when the report came.
        const QByteArray failure = "FAIL!  : TestFileContentWatch::reportFailsItsTestFunction(" + row.toUtf8()
            + ") Read a file's content on the main thread while it dispatches an event. Where: CFile::read File: \"";
        // Works both ways: the line must be present in the default row and absent when the watch
        // is switched off.
        QVERIFY2(output.contains(failure) == reported, output.constData());
    }
};

KM_TEST_MAIN(TestFileContentWatch)

#include "tst_filecontentwatch.moc"
