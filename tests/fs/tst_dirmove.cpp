/*
 * Checks that CDir::moveRecursive() moves a whole tree or, when it refuses or is stopped, leaves
 * the source as it was and no new target behind. The move asks an environment object for the
 * volume's sizes and whether the application still runs. Tests pass CFakeMoveEnvironment with
 * chosen answers, or omit it and steer the default one through CFakeVolumeSystem and the CTask
 * state. The space checks turn on the 47 bytes of the sample tree.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "core/Task.h"
#include "fs/Dir.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Free space and application state as a test sets them.
class CFakeMoveEnvironment : public IDirMoveEnvironment
{
public:
    // Ignores the path and hands out the preset values even when it returns false, so they can be
    // found again in the log line.
    bool volumeSizes(const CPath &, qint64 &size, qint64 &freeSize) const override
    {
        size = m_Size;
        freeSize = m_Free;
        return m_Valid;
    }
    bool isApplicationRunning() const override
    {
        // Counts the call first, so m_StopAfter is the number of calls answered with yes: with 1,
        // the first gives 1 <= 1 and goes on, the second 2 <= 1 and stops. A negative value never
        // stops.
        ++m_Checks;
        return m_StopAfter < 0 || m_Checks <= m_StopAfter;
    }

    bool m_Valid = true;
    qint64 m_Size = qint64(1) << 40;
    qint64 m_Free = qint64(1) << 39;
    int m_StopAfter = -1;
    mutable int m_Checks = 0;
};

// Restores the running state however a test ends.
class CAppStateGuard
{
public:
    explicit CAppStateGuard(CTask::ApplicationState state) { CTask::setApplicationState(state); }
    ~CAppStateGuard() { CTask::setApplicationState(CTask::AppStateRunning); }
};
} // namespace

class TestDirMove : public QObject
{
    Q_OBJECT

private:
    CFsScratch m_Scratch;

private slots:
    void initTestCase() { QVERIFY(m_Scratch.isValid()); }

    void movesTree()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        // The link holds an absolute path into the old place. The listings before and after must
        // be equal, so its text is carried over unchanged.
        QVERIFY(QFile::link(root + "/src/a.txt", root + "/src/sub/link"));
        const QStringList before = fsListTree(root + "/src");
        CFakeMoveEnvironment environment;
        // The parent "moved" does not exist and is created by the move. The fake answers for any
        // path, while the default environment refuses a target whose parent is missing.
        QVERIFY(
            CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/moved/here"), environment));
        QVERIFY(!QFileInfo::exists(root + "/src"));
        QCOMPARE(fsListTree(root + "/moved/here"), before);
        // The default environment asks the real volume of the target.
        QVERIFY(CDir::moveRecursive(CPath(root + "/moved/here"), CPath(root + "/back")));
        QCOMPARE(fsListTree(root + "/back"), before);
    }

    // The first row offers 10 free bytes for 47. The others lack a usable answer or volume size
    // and are refused even where the free space would do.
    void refuses_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("free");
        QTest::newRow("too little space") << true << qint64(1000000) << qint64(10);
        QTest::newRow("no volume information") << false << qint64(1000000) << qint64(1000000);
        QTest::newRow("volume without size") << true << qint64(0) << qint64(1000000);
        QTest::newRow("size not reported") << true << qint64(-1) << qint64(-1);
    }

    void refuses()
    {
        QFETCH(bool, valid);
        QFETCH(qint64, size);
        QFETCH(qint64, free);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        const QStringList before = fsListTree(root + "/src");
        CFakeMoveEnvironment environment;
        environment.m_Valid = valid;
        environment.m_Size = size;
        environment.m_Free = free;
        CLogCapture capture;
        QVERIFY(!CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/dst"), environment));
        QCOMPARE(fsListTree(root + "/src"), before);
        QVERIFY(!QFileInfo::exists(root + "/dst"));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        // The values are the answer, the volume size, the bytes needed and the bytes free, so the
        // first row ends in "true 1000000 47 10".
        QCOMPARE(critical.first().text,
            QStringLiteral("getVolumeInfoByPath() failed %1 %2 %3 %4")
                .arg(valid ? "true" : "false")
                .arg(size)
                .arg(kFsSampleTreeBytes)
                .arg(free));
    }

    void exactFitIsEnough()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        CFakeMoveEnvironment environment;
        // Free space equal to the need passes; one byte less does not, as the 46-byte row below
        // shows.
        environment.m_Free = kFsSampleTreeBytes;
        QVERIFY(CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/dst"), environment));
    }

    // The default environment reads the target's volume through the volume
    // information; the fake system makes that volume short or mute.
    void defaultEnvironmentChecksVolume_data()
    {
        QTest::addColumn<quint64>("blocks");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<bool>("targetFolderExists");
        QTest::addColumn<QString>("logged");
        QTest::newRow("short of space") << quint64(1000) << quint64(46) << true
                                        << "getVolumeInfoByPath() failed true 1000 47 46";
        QTest::newRow("exact fit") << quint64(1000) << quint64(47) << true << "";
        // An all-ones block count is taken as not reported, and the free space is then logged as
        // -1 too, although 1000 is set as available.
        QTest::newRow("no block count")
            << ~quint64(0) << quint64(1000) << true << "getVolumeInfoByPath() failed true -1 47 -1";
        QTest::newRow("target folder missing") << quint64(1000) << quint64(1000) << false
                                               << "getVolumeInfoByPath() failed false -1 47 -1";
    }

    void defaultEnvironmentChecksVolume()
    {
        QFETCH(quint64, blocks);
        QFETCH(quint64, available);
        QFETCH(bool, targetFolderExists);
        QFETCH(QString, logged);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        const QStringList before = fsListTree(root + "/src");
        // In either case dst itself does not exist yet; the flag decides whether its parent does.
        const QString target = root + (targetFolderExists ? "/dst" : "/missing/dst");

        // Not passed to the move, yet its numbers turn up in the log, so it has to stay alive
        // while the move runs.
        CFakeVolumeSystem system;
        system.m_Blocks = blocks;
        system.m_Available = available;
        system.m_FragmentSize = 1;
        CLogCapture capture;
        const bool moved = CDir::moveRecursive(CPath(root + "/src"), CPath(target));
        QCOMPARE(moved, logged.isEmpty());
        if (moved) {
            QCOMPARE(fsListTree(target), before);
            return;
        }
        QCOMPARE(fsListTree(root + "/src"), before);
        QVERIFY(!QFileInfo::exists(target));
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().text, logged);
    }

    // The first check comes before the target is made, the second after it, and later ones between
    // entries. With nine entries, check 10 stands before the ninth, so stopping after 9 leaves the
    // last one unmoved.
    void rollsBackWhenStopped_data()
    {
        QTest::addColumn<int>("stopAfter");
        QTest::newRow("before the target") << 0;
        QTest::newRow("after the target") << 1;
        QTest::newRow("midway") << 5;
        QTest::newRow("before the last entry") << kFsSampleTreeEntries;
    }

    void rollsBackWhenStopped()
    {
        QFETCH(int, stopAfter);
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        const QStringList before = fsListTree(root + "/src");
        CFakeMoveEnvironment environment;
        environment.m_StopAfter = stopAfter;
        QVERIFY(!CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/dst"), environment));
        // One check beyond the passing ones: after the first no, the move does not ask again, so
        // the rollback is not stopped itself.
        QCOMPARE(environment.m_Checks, stopAfter + 1);
        QCOMPARE(fsListTree(root + "/src"), before);
        QVERIFY(!QFileInfo::exists(root + "/dst"));
    }

    void stopsWithApplication()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", kFsSampleTree));
        const QStringList before = fsListTree(root + "/src");
        bool moved = true;
        {
            CAppStateGuard stopping(CTask::AppStateStopping);
            moved = CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/dst"));
        }
        QVERIFY(!moved);
        QCOMPARE(fsListTree(root + "/src"), before);
        QVERIFY(!QFileInfo::exists(root + "/dst"));
    }

    // Space and application state allow the move, so the refusal rests on the target lying below
    // the source.
    void refusesTargetInsideSource()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", {"a.txt", "sub/", "sub/b.txt"}));
        const QStringList before = fsListTree(root + "/src");
        CFakeMoveEnvironment environment;
        QVERIFY(!CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/src/sub/dst"), environment));
        QCOMPARE(fsListTree(root + "/src"), before);
    }

    void neverTouchesExistingTarget()
    {
        const QString root = m_Scratch.fresh();
        QVERIFY(fsMakeTree(root + "/src", {"a.txt"}));
        QVERIFY(fsMakeTree(root + "/dst", {"mine.txt"}));
        CFakeMoveEnvironment environment;
        // With no free space the move has that reason to fail as well. Clearing up afterwards must
        // not take the folder that was there before.
        environment.m_Free = 0;
        QVERIFY(!CDir::moveRecursive(CPath(root + "/src"), CPath(root + "/dst"), environment));
        QCOMPARE(fsListTree(root + "/dst"), QStringList({"mine.txt"}));
        QCOMPARE(fsListTree(root + "/src"), QStringList({"a.txt"}));
    }
};

KM_TEST_MAIN(TestDirMove)
#include "tst_dirmove.moc"
