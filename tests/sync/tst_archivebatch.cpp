#include <QtTest>

#include <memory>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

#include <quazip/quazip.h>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBQuery.h"
#include "support/LocalRoadRun.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/TestPaths.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

const char *const kArchiveBatchSpace = "Groups";
// The files of the crash test: four groups of the archiver and a bit.
const int kArchiveBatchCrashFiles = 1000;

// Failing block writes of the package, as on a full disk.
QAtomicInt s_ArchiveBatchFullDisk;
QAtomicInt s_ArchiveBatchFaults;

bool archiveBatchDiskFull(qint64)
{
    if (!s_ArchiveBatchFullDisk.loadAcquire())
        return false;
    s_ArchiveBatchFaults.fetchAndAddOrdered(1);
    return true;
}

bool archiveBatchWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// 1-8 KiB of content that no other file shares and that does not compress:
// a package holds a few hundred of them.
QByteArray archiveBatchContent(int n)
{
    QRandomGenerator random(quint32(n) * 2654435761u + 1);
    QByteArray content(1024 + int(random.bounded(7 * 1024)), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(random.generate());
    return content;
}

// Whether a SELECT on a thread of its own returns (within a deadline far
// beyond any load) while the caller holds whatever it holds.
bool archiveBatchReadElsewhere(quint32 spaceID)
{
    QSharedPointer<QSemaphore> done(new QSemaphore);
    QSharedPointer<QAtomicInt> count(new QAtomicInt(-1));
    QThread *reader = QThread::create([done, count, spaceID] {
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = ?"));
        query.bindValue(0, spaceID);
        query.execute();
        count->storeRelease(query.next() ? query.value(0).toInt() : -1);
        done->release();
    });
    reader->start();
    // A reader that never returns is left to end on its own (the row fails).
    if (!done->tryAcquire(1, 120000))
        return false;
    reader->wait();
    delete reader;
    return count->loadAcquire() >= 0;
}

// Entries in the Space's package files.
int archiveBatchEntries(CSpace &space)
{
    const QString folder = CArchiveManager::instance()
                               ->getVersionCacheFolder()
                               .append(CPath(QString::fromLatin1(space.getGlobalSpaceID().toUpper())))
                               .absolutePathAndName();
    int entries = 0;
    QDirIterator packages(folder, QDir::Files, QDirIterator::Subdirectories);
    while (packages.hasNext()) {
        const QString path = packages.next();
        const QFileInfo info(path);
        if (info.fileName() == QLatin1String("package-log") || info.size() == 0)
            continue;
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdUnzip))
            return -1;
        entries += zip.getEntriesCount();
    }
    return entries;
}

struct SArchiveBatchCheck
{
    int files = -1;
    int versions = -1;
    int rows = -1;
    int entries = -1;
    int missing = -1;
    int orphans = -1;
    int twice = -1;
};

} // namespace

class TestArchiveBatch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CLocalRoadRun> m_Run;
    QSharedPointer<CSpace> m_Space;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    QString local(const QString &relative) const { return m_Space->getSpaceRoot().absolutePathAndName() + relative; }

    // A Space as the agent keeps it after login, scanned once, and the
    // agent's parts started; in a temporary data folder or in a kept one.
    void startRoad(const QString &keptFolder = QString())
    {
        m_Fixture.reset(keptFolder.isEmpty() ? new CSpaceFixture : new CSpaceFixture(keptFolder));
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QLatin1String(kArchiveBatchSpace));
        QVERIFY(m_Space);
        m_Space->setInitialScanned(true);
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(false);
        QVERIFY(m_Run->settle([&] {
            return m_Space->getLastScanJob().getType() == CScanJob::ST_Internal && CLocalRoadRun::drained(*m_Space);
        }));
        QVERIFY(m_Run->waitForWatch(spaceID()));
    }

    // The data folder kept by startRoad() opened again, as a start after a
    // stop: the start scans the Space and archives what it finds.
    void reopenRoad(const QString &keptFolder)
    {
        m_Fixture.reset(new CSpaceFixture(keptFolder));
        QVERIFY(m_Fixture->isValid() && m_Fixture->isReopened());
        m_Run.reset(new CLocalRoadRun(*m_Fixture, *m_Clock, *m_Tasks));
        m_Run->start(true);
        const QList<quint32> ids = m_Fixture->manager()->getAllSpaceIDs().values();
        QCOMPARE(ids.size(), 1);
        m_Space = KM_GET_SPACE(m_Fixture->manager(), ids.first(), CSpace::LK_None);
        QVERIFY(m_Space);
    }

    void stopRoad()
    {
        if (m_Run)
            m_Run->stop();
        m_Run.reset();
        m_Space.reset();
        m_Fixture.reset();
    }

    // Every version row of the Space: its file's name and the bytes its
    // entry reads back as; false when an entry cannot be read.
    bool readArchivedVersions(QList<QPair<QString, QByteArray>> &archived)
    {
        const QSharedPointer<CVersionCache> cache = m_Space->getArchiveCache();
        CDBQuery versions = CDBQuery::mkPrepared(
            QStringLiteral("SELECT v.ResourceID, v.GlobalID, f.Name FROM tbl_version v JOIN tbl_file f ON f.ID = v.FileID "
                           "WHERE v.SpaceID = ?"));
        versions.bindValue(0, spaceID());
        versions.execute();
        while (versions.next()) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            QByteArray digest;
            qint64 size = 0;
            if (!cache->copyOut(nullptr, &out, versions.value(0).toByteArray(), versions.value(1).toByteArray(),
                    digest, size))
                return false;
            archived.append(qMakePair(versions.value(2).toString(), out.data()));
        }
        return true;
    }

    // Every visible file of the Space has one version, archived, whose
    // entry holds the file's bytes.
    void verifyArchivedOnce(const QStringList &expected)
    {
        const CLocalRoadState state = CLocalRoadState::read(spaceID());
        QStringList rows = state.visibleFiles;
        rows.sort();
        QCOMPARE(rows, expected);
        for (int i = 0; i < state.visibleFiles.size(); ++i) {
            QCOMPARE(state.versions.at(i), 1);
            QCOMPARE(state.archivedVersions.at(i), 1);
            QCOMPARE(state.createEvents.at(i), 1);
        }
        QCOMPARE(state.delayedVersions, 0);
        QCOMPARE(state.strayCreateEvents, 0);
    }

    static SArchiveBatchCheck runCheck(const QString &folder, const QProcessEnvironment &environment)
    {
        SArchiveBatchCheck check;
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("check.log")), QIODevice::Append);
        child.start(testHelperPath(QStringLiteral("archivebatchprobe")), {folder, QStringLiteral("check")});
        if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            return check;
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields.size() != 8 || fields.first() != "CHECK")
                continue;
            check.files = fields.at(1).toInt();
            check.versions = fields.at(2).toInt();
            check.rows = fields.at(3).toInt();
            check.entries = fields.at(4).toInt();
            check.missing = fields.at(5).toInt();
            check.orphans = fields.at(6).toInt();
            check.twice = fields.at(7).toInt();
        }
        return check;
    }

public:
    TestArchiveBatch()
    {
        // The kill rounds start 48 archiving and checking processes over
        // 1,000 files; on a loaded machine that passes QtTest's five-minute
        // watchdog (read when the run starts). Each wait has its own
        // deadline, and ctest's bound stays above this one.
        if (qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT") < 1100000)
            qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("1100000"));
    }

private slots:
    void init()
    {
        m_Clock.reset(new CFakeClock(QDateTime::currentMSecsSinceEpoch()));
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
    }

    void cleanup()
    {
        stopRoad();
        CVersionCache::setBatchSourceHookForTesting(nullptr);
        CVersionCache::setCrashPointHookForTesting(nullptr);
        CEncryptedFile::setBlockWriteFaultForTesting(nullptr);
        s_ArchiveBatchFullDisk.storeRelease(0);
        CSuperPIN::instance()->resetForTesting();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // A file that is gone when its group reads it fails alone: the files
    // before it are archived with their group, the ones after it in the
    // next, and once it is back it is archived like any other.
    void vanishedFileLeavesTheGroupWhole()
    {
        startRoad();
        if (QTest::currentTestFailed())
            return;
        QTemporaryDir aside;
        QVERIFY(aside.isValid());
        const QString vanishing = QStringLiteral("/f0007.bin");
        const QString parked = aside.filePath(QStringLiteral("parked"));
        QAtomicInt vanished;
        CVersionCache::setBatchSourceHookForTesting([&](const CPath &source) {
            if (source.absolutePathAndName().endsWith(vanishing) && vanished.testAndSetOrdered(0, 1))
                QFile::rename(source.absolutePathAndName(), parked);
        });
        // The group reads its small sources before it takes the database
        // lock, and takes those bytes while the files are unchanged.
        QAtomicInt prefetched;
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (qstrcmp(point, "batch-entry-prefetched") == 0)
                prefetched.ref();
        });
        QStringList expected;
        for (int n = 0; n < 20; ++n) {
            const QString relative = QStringLiteral("/f%1.bin").arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(archiveBatchWrite(local(relative), archiveBatchContent(n)));
            if (relative != vanishing)
                expected << relative;
        }
        expected.sort();
        QVERIFY(m_Run->settle([&] {
            return vanished.loadAcquire() && CLocalRoadRun::drained(*m_Space)
                && CLocalRoadState::read(spaceID()).visibleFiles.size() == 19;
        }));
        verifyArchivedOnce(expected);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(prefetched.loadAcquire() > 0);

        // Back again: archived once, nothing else changes.
        QVERIFY(QFile::rename(parked, local(vanishing)));
        expected << vanishing;
        expected.sort();
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && CLocalRoadState::read(spaceID()).visibleFiles.size() == 20
                && CLocalRoadState::read(spaceID()).delayedVersions == 0;
        }));
        verifyArchivedOnce(expected);
    }

    // A full disk while the group's package is written refuses the group as
    // a whole: no row, no event and no entry of it stays, and once there is
    // room again every file is archived once.
    void fullDiskRefusesTheGroup()
    {
        // Encrypted packages, so that the block writes go through the seam.
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, '\x3c')), CKeyAES::fromByteArray(QByteArray(32, '\x5a')));
        CEncryptedFile::setBlockWriteFaultForTesting(&archiveBatchDiskFull);
        s_ArchiveBatchFaults.storeRelease(0);
        startRoad();
        if (QTest::currentTestFailed())
            return;
        s_ArchiveBatchFullDisk.storeRelease(1);
        QStringList expected;
        for (int n = 0; n < 40; ++n) {
            const QString relative = QStringLiteral("/f%1.bin").arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(archiveBatchWrite(local(relative), archiveBatchContent(n)));
            expected << relative;
        }
        expected.sort();
        // Several tries of the group, each refused.
        QVERIFY(m_Run->settle([&] { return s_ArchiveBatchFaults.loadAcquire() >= 3; }));
        const CLocalRoadState refused = CLocalRoadState::read(spaceID());
        QCOMPARE(refused.visibleFiles, QStringList());
        QCOMPARE(refused.delayedVersions, 0);
        QCOMPARE(refused.createEvents, QList<int>());
        QCOMPARE(refused.strayCreateEvents, 0);
        CDBQuery pending = CDBQuery::mkPrepared(QStringLiteral("SELECT COUNT(*) FROM tbl_eventfs WHERE SpaceID = ?"));
        pending.bindValue(0, spaceID());
        pending.execute();
        QVERIFY(pending.next());
        QVERIFY2(pending.value(0).toInt() >= 40, "the refused group's file-change rows stay for the next try");

        s_ArchiveBatchFullDisk.storeRelease(0);
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && CLocalRoadState::read(spaceID()).visibleFiles.size() == 40;
        }));
        verifyArchivedOnce(expected);
        if (QTest::currentTestFailed())
            return;
        // Every entry holds its file.
        const CLocalRoadState state = CLocalRoadState::read(spaceID());
        QList<QPair<QString, QByteArray>> archived;
        QVERIFY(readArchivedVersions(archived));
        for (const auto &version : qAsConst(archived))
            QCOMPARE(version.second, archiveBatchContent(version.first.mid(1, 4).toInt()));
        QCOMPARE(archived.size(), state.visibleFiles.size());
    }

    // A group holds no database lock while it copies and syncs its entries:
    // a read on another thread returns while the group is held inside its
    // copy and inside its sync (it would wait for the whole group else).
    void readsGoOnWhileAGroupCopiesAndSyncs()
    {
        startRoad();
        if (QTest::currentTestFailed())
            return;
        const quint32 id = spaceID();
        QAtomicInt duringCopy(-1);
        QAtomicInt duringSync(-1);
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (qstrcmp(point, "batch-entry-written") == 0 && duringCopy.loadAcquire() < 0)
                duringCopy.storeRelease(archiveBatchReadElsewhere(id) ? 1 : 0);
            else if (qstrcmp(point, "batch-synced") == 0 && duringSync.loadAcquire() < 0)
                duringSync.storeRelease(archiveBatchReadElsewhere(id) ? 1 : 0);
        });
        QStringList expected;
        for (int n = 0; n < 8; ++n) {
            const QString relative = QStringLiteral("/r%1.bin").arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(archiveBatchWrite(local(relative), archiveBatchContent(n)));
            expected << relative;
        }
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && CLocalRoadState::read(spaceID()).visibleFiles.size() == 8;
        }));
        verifyArchivedOnce(expected);
        QCOMPARE(duringCopy.loadAcquire(), 1);
        QCOMPARE(duringSync.loadAcquire(), 1);
    }

    // A file rewritten after its group copied it and before the group
    // records it is handed to the next run: the group's other files are
    // recorded, its entry stays dead bytes that no row names, and the next
    // run archives the new content once. As the group's first entry it
    // also held the batch mark, which moves to an entry that is recorded.
    void fileChangedAfterItsCopyIsHandedBack_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("sameSizeAndTime");
        QTest::newRow("the group's first entry, other size") << 0 << false;
        QTest::newRow("a later entry, same size and time") << 1 << true;
    }

    void fileChangedAfterItsCopyIsHandedBack()
    {
        QFETCH(int, index);
        QFETCH(bool, sameSizeAndTime);
        QTemporaryDir kept;
        QVERIFY(kept.isValid());
        startRoad(kept.path());
        if (QTest::currentTestFailed())
            return;
        const QString root = local(QString());
        stopRoad();
        // Written while no agent runs: the start finds them in one go.
        QStringList expected;
        for (int n = 0; n < 20; ++n) {
            const QString relative = QStringLiteral("/h%1.bin").arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(archiveBatchWrite(root + relative, archiveBatchContent(n)));
            expected << relative;
        }
        expected.sort();
        QMutex mutex;
        QStringList copied;
        QString changed;
        QByteArray newContent;
        CVersionCache::setBatchSourceHookForTesting([&](const CPath &source) {
            QMutexLocker locker(&mutex);
            copied << source.absolutePathAndName();
        });
        CVersionCache::setCrashPointHookForTesting([&](const char *point) {
            if (qstrcmp(point, "batch-sealed") != 0)
                return;
            QMutexLocker locker(&mutex);
            if (changed.isEmpty() && copied.size() >= 2) {
                changed = copied.at(index);
                QFile file(changed);
                if (file.open(QIODevice::ReadOnly)) {
                    const QByteArray old = file.readAll();
                    file.close();
                    struct stat before;
                    const bool stated = ::stat(QFile::encodeName(changed).constData(), &before) == 0;
                    newContent = sameSizeAndTime ? QByteArray(old.size(), 'z') : old + QByteArray(512, 'z');
                    archiveBatchWrite(changed, newContent);
                    if (sameSizeAndTime && stated) {
                        const struct timespec times[2] = {before.st_atim, before.st_mtim};
                        ::utimensat(AT_FDCWD, QFile::encodeName(changed).constData(), times, 0);
                    }
                }
            }
            copied.clear();
        });
        reopenRoad(kept.path());
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_Run->settle([&] {
            return CLocalRoadRun::drained(*m_Space) && CLocalRoadState::read(spaceID()).visibleFiles.size() == 20
                && CLocalRoadState::read(spaceID()).delayedVersions == 0;
        }));
        {
            QMutexLocker locker(&mutex);
            QVERIFY(!changed.isEmpty());
        }
        verifyArchivedOnce(expected);
        if (QTest::currentTestFailed())
            return;
        // Every row's entry holds the file's bytes now, the rewritten one's
        // its new content; one entry more than rows: the dead one.
        QList<QPair<QString, QByteArray>> archived;
        QVERIFY(readArchivedVersions(archived));
        for (const auto &version : qAsConst(archived)) {
            QFile file(local(QLatin1Char('/') + version.first));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(version.second, file.readAll());
            if (changed.endsWith(QLatin1Char('/') + version.first))
                QCOMPARE(version.second, newContent);
        }
        QCOMPARE(archived.size(), 20);
        QCOMPARE(archiveBatchEntries(*m_Space), 21);
    }

    // A child archiving a thousand files in groups is killed at twenty-three
    // steps of the groups (entries written or taken from bytes read before
    // the group, package synced, entries synced before the transaction that
    // records them, rows committed, package-log copy, package ended); after
    // each
    // kill a start finds no row naming a missing entry, no entry without its
    // row and none named twice, and the last run archives every file once.
    void killedGroupsConverge()
    {
        QTemporaryDir kept;
        QVERIFY(kept.isValid());
        const QString folder = kept.path();
        const auto stop = qScopeGuard([this] { stopRoad(); });
        startRoad(folder);
        if (QTest::currentTestFailed())
            return;
        for (int folderIndex = 0; folderIndex < 10; ++folderIndex)
            QVERIFY(QDir().mkpath(local(QStringLiteral("/d%1").arg(folderIndex))));
        QVERIFY(m_Run->settle([&] { return CLocalRoadRun::drained(*m_Space); }));
        const QString root = local(QString());
        stopRoad();
        // Written while no agent runs: the next start finds them all at once.
        for (int n = 0; n < kArchiveBatchCrashFiles; ++n) {
            const QString relative = QStringLiteral("/d%1/f%2.bin").arg(n % 10).arg(n, 4, 10, QLatin1Char('0'));
            QVERIFY(archiveBatchWrite(root + relative, archiveBatchContent(n)));
        }

        // Step and how many times a run reaches it before the kill. Three
        // kills let a run keep groups (a commit, a package ended after its
        // groups' commits); the others stay inside the first group of a run,
        // so that every kill finds work to break. (The check after each
        // kill writes a flagged copy back itself: the write-back's own steps
        // are reached there.)
        const QList<QPair<QByteArray, int>> points = {
            {"batch-entry-written", 1},
            {"batch-sealed", 1},
            {"backup-flagged", 1},
            {"batch-entry-written", 130},
            {"batch-synced", 1},
            {"backup-copied", 1},
            {"batch-committed", 1},
            {"batch-entry-written", 100},
            {"backup-copied", 1},
            {"batch-synced", 1},
            {"batch-entry-written", 2},
            {"batch-entry-written", 64},
            {"batch-synced", 1},
            {"end-row-inserted", 1},
            {"batch-sealed", 1},
            {"batch-entry-written", 90},
            {"backup-flagged", 1},
            {"batch-synced", 1},
            {"batch-entry-written", 17},
            {"batch-committed", 1},
            {"batch-entry-written", 50},
            {"batch-synced", 1},
            {"batch-entry-prefetched", 40},
        };
        QCOMPARE(points.size(), 23);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), folder);
        int kills = 0;
        for (int round = 0; round <= points.size(); ++round) {
            const bool last = round == points.size();
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("probe.log")), QIODevice::Append);
            QStringList arguments = {folder, QString::number(kArchiveBatchCrashFiles)};
            if (!last)
                arguments << QString::fromLatin1(points.at(round).first) << QString::number(points.at(round).second);
            child.start(testHelperPath(QStringLiteral("archivebatchprobe")), arguments);
            QVERIFY(child.waitForStarted());
            QByteArray output;
            bool blocked = false;
            bool done = false;
            while (!blocked && !done) {
                if (!child.waitForReadyRead(600000) && child.state() != QProcess::Running)
                    break;
                output += child.readAllStandardOutput();
                blocked = output.contains("BLOCKED");
                done = output.contains("DONE");
            }
            const QString where = QStringLiteral("round %1 (%2 %3)")
                                      .arg(round)
                                      .arg(last ? QStringLiteral("none") : QString::fromLatin1(points.at(round).first))
                                      .arg(last ? 0 : points.at(round).second);
            qInfo("%s: %s", qPrintable(where), blocked ? "killed" : "finished");
            if (blocked) {
                QVERIFY2(!last, qPrintable(where));
                child.kill(); // SIGKILL
                QVERIFY(child.waitForFinished());
                ++kills;
            } else {
                child.waitForFinished(600000);
                QFile log(QDir(folder).filePath(QStringLiteral("probe.log")));
                QByteArray tail;
                if (log.open(QIODevice::ReadOnly))
                    tail = log.readAll().right(2000);
                QVERIFY2(child.state() == QProcess::NotRunning && child.exitStatus() == QProcess::NormalExit
                        && child.exitCode() == 0 && done,
                    qPrintable(where + QStringLiteral(": exit %1, output: ").arg(child.exitCode())
                        + QString::fromUtf8(output) + QStringLiteral("\n") + QString::fromUtf8(tail)));
            }
            const SArchiveBatchCheck check = runCheck(folder, environment);
            qInfo("  files %d, archived rows %d, entries %d", check.files, check.rows, check.entries);
            QVERIFY2(check.files >= 0, qPrintable(where + QStringLiteral(": the check did not run")));
            QVERIFY2(check.missing == 0, qPrintable(where + QStringLiteral(": rows naming missing entries")));
            QVERIFY2(check.twice == 0, qPrintable(where + QStringLiteral(": entries named twice")));
            QVERIFY2(check.orphans == 0, qPrintable(where + QStringLiteral(": entries without rows")));
            QVERIFY2(check.rows == check.entries, qPrintable(where));
            if (last) {
                QCOMPARE(check.files, kArchiveBatchCrashFiles);
                QCOMPARE(check.versions, kArchiveBatchCrashFiles);
                QCOMPARE(check.rows, kArchiveBatchCrashFiles);
            }
        }
        QCOMPARE(kills, points.size());
    }
};

KM_TEST_MAIN(TestArchiveBatch)
#include "tst_archivebatch.moc"
