// The ThreadSanitizer layer (src/platform/tsan/QtLockAnnotations.cpp) must be
// able to fail: a race that only an unrelated signal "separates" is reported,
// and a real hand-off is not. Built only into the ThreadSanitizer build
// (tests/CMakeLists.txt). Each row runs this program again as a child, which
// plays one scenario; the parent reads the sanitizer's report from its output.

#include <atomic>

#include <QDeadlineTimer>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QtTest>

#include "support/TestMain.h"

// A plain variable, so that a report names it ("Location is global ...").
// The function below names the planted side of a race on the heap in the
// report's stack.
namespace kmtsanselftest {
int tsanSelfTestPlanted = 0;

// Grows the list in place (its array moves).
__attribute__((noinline)) void tsanSelfTestPlantedGrow(QStringList &list)
{
    for (int i = 0; i < 64; ++i)
        list.append(QStringLiteral("appended"));
}

// What a functor's capture read when it was destroyed (atomic: copies are
// destroyed on both threads).
std::atomic<int> tsanSelfTestCaptureSeen {0};

} // namespace kmtsanselftest

namespace {

// A functor connection's capture: a value written where the functor is made,
// and, for the planted race, a variable its destructor reads.
struct CTsanSelfTestCapture
{
    int stamp = 0;
    const int *watched = nullptr;

    ~CTsanSelfTestCapture()
    {
        if (watched)
            kmtsanselftest::tsanSelfTestCaptureSeen.store(*watched, std::memory_order_relaxed);
    }
};

const char kTsanScenarioVariable[] = "KM_TSAN_SELFTEST_SCENARIO";

bool tsanSelfTestAwait(const std::atomic<bool> &flag);

// An implicitly shared block: its share count is the only order between the
// last reader on one thread and the free on another.
struct CTsanSelfTestBlock : QSharedData
{
    int value = 42;
};

class CTsanSelfTestObject : public QObject
{
    Q_OBJECT

public:
    int seen = -1;
    // A queued slot below waits for it before it returns (so that the
    // event, and the arguments it holds, go after the sender's part).
    const std::atomic<bool> *awaited = nullptr;

signals:
    void unrelated();
    void handOff(int value);
    void text(const QString &value);

public slots:
    void nothing() {}
    void take(int value)
    {
        seen = kmtsanselftest::tsanSelfTestPlanted + value - value;
        QCoreApplication::quit();
    }
    void readPlanted()
    {
        seen = kmtsanselftest::tsanSelfTestPlanted;
        QCoreApplication::quit();
    }
    void takeText(const QString &value)
    {
        seen = value.at(0) == QLatin1Char('q') && awaited && tsanSelfTestAwait(*awaited) ? 42 : 0;
        QCoreApplication::quit();
    }
};

// Waits for the flag without a sanitizer-visible order (a relaxed load
// synchronises nothing); false after a minute.
bool tsanSelfTestAwait(const std::atomic<bool> &flag)
{
    QDeadlineTimer deadline(60000);
    while (!flag.load(std::memory_order_relaxed)) {
        if (deadline.hasExpired())
            return false;
        QThread::yieldCurrentThread();
    }
    return true;
}

// The child's part: one scenario, exit code 0 when it ran through (the
// sanitizer turns it into 66 when it reported anything).
int runTsanScenario(int argc, char **argv, const QByteArray &scenario)
{
    QCoreApplication app(argc, argv);
    CTsanSelfTestObject onMain;
    CTsanSelfTestObject emitter;
    QThread third;
    CTsanSelfTestObject onThird;
    onThird.moveToThread(&third);
    third.start();
    QMutex mutex;
    std::atomic<bool> written {false};
    QSharedDataPointer<CTsanSelfTestBlock> block(new CTsanSelfTestBlock);
    QSharedDataPointer<CTsanSelfTestBlock> taskCopy = block;
    int seenOnTask = -1;
    QVariant variant(QStringLiteral("handed over in a variant").repeated(4));
    QVariant taskVariant = variant;
    // An answer the main thread built around a string that a record on the
    // task thread shares (a name read from a cached row).
    QString recordName = QStringLiteral("shared with a record on the task thread").repeated(4);
    QVariant answer = [&recordName] {
        QVariantMap entry;
        entry.insert(QStringLiteral("name"), recordName);
        QVariantMap top;
        top.insert(QStringLiteral("files"), QVariantList {entry});
        return QVariant(top);
    }();
    // A block the task thread counts a copy of and drops, the main thread
    // holding the last one (a mark a version record shares).
    QByteArray bytes(64, 'b');
    QByteArray taskBytes = bytes;
    QString text = QStringLiteral("assigned over on the task thread").repeated(4);
    QString taskText = text;
    // A list the main thread grows once the task thread is done with it.
    QStringList grown {QStringLiteral("grown in place").repeated(4)};
    QStringList taskList = grown;

    // A task thread writes; the main thread reads in a queued slot of its own.
    QObject::connect(&emitter, &CTsanSelfTestObject::unrelated, &onThird, &CTsanSelfTestObject::nothing,
        Qt::QueuedConnection);
    QObject::connect(&emitter, &CTsanSelfTestObject::handOff, &onMain, &CTsanSelfTestObject::take,
        Qt::QueuedConnection);
    QObject::connect(&emitter, &CTsanSelfTestObject::text, &onMain, &CTsanSelfTestObject::takeText,
        Qt::QueuedConnection);
    onMain.awaited = &written;
    QThread *task = QThread::create([&] {
        if (scenario == "shared") {
            {
                QSharedDataPointer<CTsanSelfTestBlock> mine;
                mine.swap(taskCopy);
                seenOnTask = mine.constData()->value;
            }
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "bytes") {
            // Copied and dropped by the program's own constructor and
            // destructor, nothing else between the threads.
            {
                const QByteArray mine = taskBytes;
                seenOnTask = mine.at(0) == 'b' ? 42 : 0;
            }
            taskBytes = QByteArray();
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "variant") {
            // Reads the string's characters without counting a copy, then
            // drops the variant: Qt counts down inside QtCore.
            seenOnTask = static_cast<const QString *>(taskVariant.constData())->at(0) == QLatin1Char('h') ? 42 : 0;
            taskVariant.clear();
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "nested") {
            // Reads the record's name, then drops the record's copy: the
            // answer's map on the main thread holds the last one.
            QString mine;
            mine.swap(recordName);
            seenOnTask = mine.at(0) == QLatin1Char('s') ? 42 : 0;
            mine = QString();
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "assign") {
            // Reads the characters, then assigns over the copy inside QtCore.
            seenOnTask = taskText.at(0) == QLatin1Char('a') ? 42 : 0;
            taskText = QLatin1String("other");
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "handed list") {
            // Reads the list through its own copy, then drops that copy.
            QStringList mine;
            mine.swap(taskList);
            seenOnTask = mine.at(0).at(0) == QLatin1Char('g') ? 42 : 0;
            mine = QStringList();
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "shared list") {
            // Reads the main thread's list itself, without a lock.
            seenOnTask = grown.at(0).at(0) == QLatin1Char('g') ? 42 : 0;
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "queued string") {
            // The argument is copied into the call; this copy is read and
            // dropped after the emit.
            QString mine = QStringLiteral("queued across").repeated(4);
            emit emitter.text(mine);
            seenOnTask = mine.at(0) == QLatin1Char('q') ? 42 : 0;
            mine = QString();
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "dropped") {
            // A queued call that carries a block this thread wrote; the
            // main thread drops it undelivered (the call and its block are
            // destroyed there).
            QByteArray payload(64, 'x');
            payload.data()[0] = 'y';
            QMetaObject::invokeMethod(&onMain, [payload] { (void)payload; }, Qt::QueuedConnection);
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "connected here" || scenario == "written after connecting") {
            // A functor connection made here, dropped by the main thread:
            // its functor (the capture written here) is freed there, inside
            // QtCore, after the disconnect found no emission under way.
            CTsanSelfTestCapture capture;
            capture.stamp = 42;
            if (scenario == "written after connecting")
                capture.watched = &kmtsanselftest::tsanSelfTestPlanted;
            QObject::connect(&emitter, &CTsanSelfTestObject::unrelated, &onMain, [capture] { (void)capture; });
            capture.watched = nullptr;
            // A race of ours: written after the connect, read by the
            // capture's destructor on the main thread, nothing between.
            if (scenario == "written after connecting")
                kmtsanselftest::tsanSelfTestPlanted = 42;
            written.store(true, std::memory_order_relaxed);
            return;
        }
        if (scenario == "mutex") {
            QMutexLocker locker(&mutex);
            kmtsanselftest::tsanSelfTestPlanted = 42;
        } else {
            kmtsanselftest::tsanSelfTestPlanted = 42;
        }
        if (scenario == "argument")
            emit emitter.handOff(42);
        else
            emit emitter.unrelated();
        written.store(true, std::memory_order_relaxed);
    });
    // The main thread's list is its only copy there.
    if (scenario == "shared list")
        taskList = QStringList();
    task->start();
    int status = 0;
    if (scenario == "argument" || scenario == "queued string") {
        QCoreApplication::exec();
    } else if (!tsanSelfTestAwait(written)) {
        status = 2;
    } else if (scenario == "shared") {
        // The last copy: freed here, after the task thread read it.
        block = QSharedDataPointer<CTsanSelfTestBlock>();
        onMain.seen = 42;
    } else if (scenario == "bytes") {
        // The last copy, freed here.
        bytes = QByteArray();
        onMain.seen = 42;
    } else if (scenario == "variant") {
        variant.clear();
        onMain.seen = 42;
    } else if (scenario == "nested") {
        // The last copy of the map, its list and its string, all freed
        // inside QtCore.
        answer.clear();
        onMain.seen = 42;
    } else if (scenario == "assign") {
        // The last reference, dropped by the program's own destructor.
        text = QString();
        onMain.seen = 42;
    } else if (scenario == "dropped") {
        QCoreApplication::removePostedEvents(&onMain);
        onMain.seen = 42;
    } else if (scenario == "connected here" || scenario == "written after connecting") {
        const bool dropped = QObject::disconnect(&emitter, &CTsanSelfTestObject::unrelated, &onMain, nullptr);
        onMain.seen = dropped ? 42 : 0;
    } else if (scenario == "handed list" || scenario == "shared list") {
        kmtsanselftest::tsanSelfTestPlantedGrow(grown);
        onMain.seen = grown.size() == 65 ? 42 : 0;
    } else if (scenario == "mutex") {
        QMutexLocker locker(&mutex);
        onMain.readPlanted();
    } else {
        QMetaObject::invokeMethod(&onMain, "readPlanted", Qt::QueuedConnection);
        QCoreApplication::exec();
    }
    if (status == 0 && onMain.seen != 42)
        status = 3;
    task->wait();
    const QList<QByteArray> readOnTask {"shared", "bytes", "variant", "nested", "assign", "handed list", "shared list",
        "queued string"};
    if (readOnTask.contains(scenario) && seenOnTask != 42)
        status = 4;
    delete task;
    third.quit();
    third.wait();
    return status;
}

} // namespace

class TestTsanLayer : public QObject
{
    Q_OBJECT

private slots:
    void reports_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("globalOrder");
        QTest::addColumn<bool>("reported");
        // A write, a signal to a third thread, a queued slot on the main
        // thread that reads: nothing orders the read after the write.
        QTest::newRow("planted race") << QStringLiteral("unrelated") << false << true;
        // The old order of every post before every event hid it.
        QTest::newRow("planted race, opt-in global order") << QStringLiteral("unrelated") << true << false;
        // The reading thread's own queue hands the value over.
        QTest::newRow("queued signal hand-off") << QStringLiteral("argument") << false << false;
        QTest::newRow("mutex hand-off") << QStringLiteral("mutex") << false << false;
        // The share count orders the task thread's read before the free on
        // the main thread (the atomics of Qt's headers must be the
        // instrumented ones everywhere).
        QTest::newRow("shared block, last copy dropped on another thread") << QStringLiteral("shared") << false
                                                                            << false;
        // The same for a byte array copied and dropped there by the
        // program's own code: every copy of the type's inline destructor in
        // the program is the instrumented one.
        QTest::newRow("byte array copied and dropped on another thread, freed here") << QStringLiteral("bytes")
                                                                                      << false << false;
        // The same for a string whose last copy is a variant dropped inside
        // Qt (uninstrumented): the layer counts it.
        QTest::newRow("string in a variant, dropped on another thread") << QStringLiteral("variant") << false
                                                                         << false;
        // A string nested in a map and a list whose last copy a variant
        // drops: QtCore destroys the values with the container.
        QTest::newRow("string nested in a variant's map, dropped on another thread")
            << QStringLiteral("nested") << false << false;
        QTest::newRow("string assigned over on another thread") << QStringLiteral("assign") << false << false;
        // A queued call dropped without delivery is destroyed on the
        // receiving thread after its posting.
        QTest::newRow("queued call dropped undelivered") << QStringLiteral("dropped") << false << false;
        // A list grown in place (its array moved inside QtCore) by its new
        // only owner after the task thread read it and dropped its copy.
        QTest::newRow("list grown after the other copy went") << QStringLiteral("handed list") << false << false;
        // A race of ours on a string nested in a container: the task thread
        // reads it while the main thread grows the list (without a lock).
        QTest::newRow("string nested in a list, read while another thread grows the list")
            << QStringLiteral("shared list") << false << true;
        // A queued call's string argument, which QtCore destroys after the
        // slot ran, when the sender dropped its copy after emitting.
        QTest::newRow("queued string, sender's copy dropped first") << QStringLiteral("queued string") << false
                                                                     << false;
        // A functor connection made on a task thread and dropped on the main
        // thread: QtCore frees the functor there (deleteOrphaned), ordered
        // after the connect through the signal-slot lock both take.
        QTest::newRow("functor connected on another thread, dropped here") << QStringLiteral("connected here")
                                                                            << false << false;
        // A race of ours on what a functor captured: written after the
        // connect, read as the functor is freed inside QtCore, nothing
        // between. Reported, whatever QtCore frame the free runs in.
        QTest::newRow("planted race on a capture freed inside QtCore") << QStringLiteral("written after connecting")
                                                                       << false << true;

    }

    void reports()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, globalOrder);
        QFETCH(bool, reported);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kTsanScenarioVariable), scenario);
        if (globalOrder)
            env.insert(QStringLiteral("KM_TSAN_GLOBAL_EVENT_ORDER"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("KM_TSAN_GLOBAL_EVENT_ORDER"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments());
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        const bool race = output.contains("WARNING: ThreadSanitizer: data race");
        if (reported) {
            QVERIFY2(race, output.constData());
            QVERIFY2(output.contains("tsanSelfTestPlanted"), output.constData());
            QVERIFY2(child.exitCode() == 66, output.constData());
        } else {
            QVERIFY2(!output.contains("ThreadSanitizer"), output.constData());
            QVERIFY2(child.exitCode() == 0, output.constData());
        }
    }
};

static int tsanLayerTestMain(int argc, char **argv)
{
    const QByteArray scenario = qgetenv(kTsanScenarioVariable);
    if (!scenario.isEmpty())
        return runTsanScenario(argc, argv, scenario);
    QCoreApplication app(argc, argv);
    TestTsanLayer test;
    return QTest::qExec(&test, argc, argv);
}
KM_TEST_MAIN_FUNCTION(tsanLayerTestMain)

#include "tst_tsanlayer.moc"
