/*
 * Qt Test suite for the log backup: it builds logs, archives and crash reports on disk, runs
 * CLogBackup on them, then compares the remaining files and archive entries with what is expected.
 * The free helpers make inputs and read archives back through QuaZip, independently of the zipper
 * under test. The private path helpers rebuild the names the backup has to use. initTestCase
 * redirects the home, crash-report and shell-extension folders into a temporary folder before the
 * tests run, and cleanup clears the leftovers and the application state that tests share.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include "system/ShellExtUTIL.h"
#include "core/Task.h"
#include "cryptography/Zipper.h"
#include "kernel/Kernel.h"
#include "fs/LogBackup.h"
#include "kernel/Settings.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// 64-bit, so that products such as 40 * kMiB are computed in the type that file sizes have, and
// QCOMPARE against QFileInfo::size() gets two operands of one type.
constexpr qint64 kMiB = 1024 * 1024;

// A file of the given size whose content does not matter: a hole.
bool makeSparse(const QString &path, qint64 size)
{
    // QFile does not create parent folders, and callers pass paths such as "/sub/deep.log" whose
    // folder does not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

// Append mode opens the file for writing without truncating it, so the size set by makeSparse
// stays. setFileTime needs an open file.
bool setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// Sorted, so that comparisons do not depend on the order in which files were added. An archive
// that cannot be opened gives a one-element marker list, which makes a failed QCOMPARE say why.
QStringList entriesOf(const QString &archive)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return {QStringLiteral("<cannot open>")};
    QStringList names = zip.getFileNameList();
    names.sort();
    return names;
}

// The two markers tell a missing archive or entry from one that exists but cannot be read. The
// QuaZip object has to outlive the entry that reads through it.
QByteArray entryContent(const QString &archive, const QString &name)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name))
        return QByteArray("<missing>");
    QuaZipFile entry(&zip);
    return entry.open(QIODevice::ReadOnly) ? entry.readAll() : QByteArray("<cannot open>");
}

// A valid archive of exactly `size` bytes: one stored entry padded to fit.
bool makeArchiveOfSize(const QString &path, qint64 size)
{
    // Any first guess works: the entry is stored, so the archive is the payload plus a fixed
    // overhead h. For 1048576 the first round writes 524288 and measures 524288 + h; the
    // correction makes the payload 1048576 - h, and the second round hits the size exactly. The
    // size must be larger than h.
    qint64 payload = size / 2;
    for (int round = 0; round < 3; ++round) {
        QFile::remove(path);
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdCreate))
            return false;
        QuaZipFile entry(&zip);
        // The last two zeros are method and level: stored, not compressed. With compression the
        // run of equal bytes would shrink and the correction below would not converge.
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("old_shellExt.log")),
                        nullptr, 0, 0, 0))
            return false;
        entry.write(QByteArray(int(payload), 'o'));
        entry.close();
        // Closing writes the central directory, so the size on disk is final only after this.
        zip.close();
        const qint64 actual = QFileInfo(path).size();
        if (actual == size)
            return true;
        payload += size - actual;
    }
    return false;
}

// Lets a test reach the zipper the log backup owns.
class CObservedLogBackup : public CLogBackup
{
public:
    using CLogBackup::zipper;
};

} // namespace

// The log backup on temporary folders: the logs folder, the data folder's
// "logsBackup", the crash-report folder and the shell extension's "/tmp"
// folder all live below one temporary folder per test.
class TestLogBackup : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CFsScratch m_Scratch;
    QString m_Crash;
    QString m_ShellBase;

    QString shellLogPath() const
    {
        return m_ShellBase + QStringLiteral("/kavrimond-shell-extension.log");
    }
    // The report name is the full program path with slashes turned into underscores, then the user
    // id: "/opt/x/app" run by uid 1000 gives "_opt_x_app.1000.crash". The leading underscore comes
    // from the leading slash.
    QString crashReportPath() const
    {
        QString program = QCoreApplication::applicationFilePath();
        program.replace(QLatin1Char('/'), QLatin1Char('_'));
        return m_Crash + QLatin1Char('/') + program + QLatin1Char('.')
            + QString::number(getuid()) + QStringLiteral(".crash");
    }
    // The time prefix expected on archives and moved logs, in local time and to the second. Ask
    // for it before the clock is advanced, or it no longer matches the files already made.
    static QString stamp(const CFakeClock &clock)
    {
        return QDateTime::fromMSecsSinceEpoch(clock.currentMSecsSinceEpoch())
            .toLocalTime()
            .toString(QStringLiteral("yyyyMMdd_hhmmss"));
    }
    // Resolved through the settings, as a path below the data folder, so it depends on HOME having
    // been redirected first.
    static QString oldBackupsFolder()
    {
        return CPath(CKernel::sSettings()->resolveAtVariables(QStringLiteral("@data_path/logsBackup/")))
            .absolutePathAndName();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(m_Scratch.isValid());
        // Has to come before the data path is first resolved through the settings further down.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        m_Crash = m_Home.path() + QStringLiteral("/crash");
        m_ShellBase = m_Home.path() + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(m_Crash));
        QVERIFY(QDir().mkpath(m_ShellBase));
        CLogBackup::setCrashReportFolderForTesting(CPath(m_Crash));
        ShellExtUTIL::setBaseFolderForTesting(QFile::encodeName(m_ShellBase).constData());
        // cleanup() deletes this folder recursively after each test. If the redirection of HOME
        // had no effect, this check fails and Qt Test runs none of the test functions, so real
        // backups of the user are not deleted.
        QVERIFY(oldBackupsFolder().startsWith(m_Home.path()));
    }

    void cleanupTestCase()
    {
        // Both overrides point into m_Home, which is deleted together with this object.
        CLogBackup::setCrashReportFolderForTesting(CPath());
        ShellExtUTIL::setBaseFolderForTesting(nullptr);
    }

    // Qt Test calls this after each test function and each data row, also when a check has failed
    // and returned early. A crash report or shell log left behind would otherwise be collected by
    // the next test.
    void cleanup()
    {
        // stoppingDuringZipKeepsSources leaves the application in the stopping state, which would
        // make later zip runs abort.
        if (CTask::getApplicationState() != CTask::AppStateRunning)
            CTask::setApplicationState(CTask::AppStateRunning);
        QFile::remove(shellLogPath());
        QFile::remove(crashReportPath());
        QDir(oldBackupsFolder()).removeRecursively();
    }

    void archiveThreshold_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("archived");
        // 30 * 1024 * 1024 = 31457280, and the limit is inclusive: that size is archived, one byte
        // less is not.
        QTest::newRow("one byte below 30 MiB") << qint64(31457279) << false;
        QTest::newRow("30 MiB") << qint64(31457280) << true;
    }

    void archiveThreshold()
    {
        QFETCH(qint64, total);
        QFETCH(bool, archived);
        CFakeClock clock;
        const QString logs = m_Scratch.fresh();
        // The total is split over a .log and a .txt file. In the 30 MiB row main.log has 31456280
        // bytes, below the limit on its own, so archiving proves that both kinds are added up.
        QVERIFY(makeSparse(logs + QStringLiteral("/main.log"), total - 1000));
        QVERIFY(makeSparse(logs + QStringLiteral("/notes.txt"), 1000));
        // Neither counted nor archived: another kind, and a subfolder.
        QVERIFY(makeSparse(logs + QStringLiteral("/data.bin"), 5 * kMiB));
        // If either 5 MiB file were counted, the row one byte below the limit would be archived
        // and fail.
        QVERIFY(makeSparse(logs + QStringLiteral("/sub/deep.log"), 5 * kMiB));

        CLogBackup backup;
        // Starts as true, so the check after the call proves that the flag is written even when
        // there is no crash report.
        bool crash = true;
        QVERIFY(backup.saveAndBackupLogs(CPath(), CPath(logs), crash));
        QVERIFY(!crash);
        const QString archive = logs + QLatin1Char('/') + stamp(clock) + QStringLiteral("_logs.zip");
        QCOMPARE(QFileInfo::exists(archive), archived);
        // The sources disappear exactly when the archive was made.
        QCOMPARE(QFileInfo::exists(logs + QStringLiteral("/main.log")), !archived);
        QCOMPARE(QFileInfo::exists(logs + QStringLiteral("/notes.txt")), !archived);
        QVERIFY(QFileInfo::exists(logs + QStringLiteral("/data.bin")));
        QVERIFY(QFileInfo::exists(logs + QStringLiteral("/sub/deep.log")));
        if (archived)
            QCOMPARE(entriesOf(archive), (QStringList {"main.log", "notes.txt"}));
    }

    void removeOldBackups_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QList<bool>>("kept");
        // Sizes run from newest to oldest and are summed in that order. 20 + 8 = 28 MiB stays;
        // adding 5 gives 33 and goes over. The 1 MiB archive goes as well, although 28 + 1 would
        // fit: nothing older than the first deleted archive survives.
        QTest::newRow("20, 8, 5, 1 MiB")
            << QList<qint64> {20 * kMiB, 8 * kMiB, 5 * kMiB, 1 * kMiB}
            << QList<bool> {true, true, false, false};
        // 20 + 9 = 29 MiB is still kept, and a single byte more is deleted, which fixes the budget
        // at 29 MiB inclusive.
        QTest::newRow("exactly the budget")
            << QList<qint64> {20 * kMiB, 9 * kMiB, 1} << QList<bool> {true, true, false};
        // The newest archive has no special protection: at 30 MiB it is deleted, and the small
        // older one with it.
        QTest::newRow("newest alone over the budget")
            << QList<qint64> {30 * kMiB, 1 * kMiB} << QList<bool> {false, false};
        QTest::newRow("all within") << QList<qint64> {1 * kMiB, 2 * kMiB} << QList<bool> {true, true};
    }

    void removeOldBackups()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QList<bool>, kept);
        const QString logs = m_Scratch.fresh();
        const QDateTime newest = QDateTime::currentDateTimeUtc();
        QStringList names;
        for (int i = 0; i < sizes.size(); ++i) {
            // Names against the age order, so that only the times decide; one hidden.
            const QString name = (i == 1 ? QStringLiteral(".hidden%1.zip") : QStringLiteral("z%1.zip"))
                                     .arg(sizes.size() - i);
            // Create first, then set the time, since resizing the file changes its modification
            // time. Each archive is one hour older than the one before. The hidden one must be
            // counted too: in the first row, leaving out its 8 MiB would give 20 + 5 + 1 = 26 and
            // wrongly keep the rest.
            QVERIFY(makeSparse(logs + QLatin1Char('/') + name, sizes.at(i)));
            QVERIFY(setModified(logs + QLatin1Char('/') + name, newest.addSecs(-3600 * i)));
            names << name;
        }
        // Larger than the whole budget, but not an archive: it must neither use up the budget nor
        // be deleted.
        QVERIFY(makeSparse(logs + QStringLiteral("/big.log"), 40 * kMiB));
        CLogBackup backup;
        QVERIFY(backup.removeOldBackups(CPath(logs)));
        for (int i = 0; i < names.size(); ++i)
            QVERIFY2(QFileInfo::exists(logs + QLatin1Char('/') + names.at(i)) == kept.at(i),
                     qPrintable(names.at(i)));
        QVERIFY(QFileInfo::exists(logs + QStringLiteral("/big.log")));
    }

    // Three files with the same name from different folders, backed up into one folder that does
    // not exist at first. The first gets the plain name, later ones the next free number, so no
    // earlier archive is overwritten.
    void rotationNamesAndDeletes()
    {
        const QString root = m_Scratch.fresh();
        const QString logs = root + QStringLiteral("/logs/not/yet");
        CLogBackup backup;
        for (int i = 0; i < 3; ++i) {
            const QString file = root + QStringLiteral("/t%1/worker.log").arg(i);
            QVERIFY(fsWriteFile(file, QByteArray("round ") + QByteArray::number(i)));
            QVERIFY(backup.backupLog(CPath(file), CPath(logs)));
            QVERIFY(!QFileInfo::exists(file));
        }
        QCOMPARE(QDir(logs).entryList(QDir::Files, QDir::Name),
                 (QStringList {"worker.zip", "worker_1.zip", "worker_2.zip"}));
        QCOMPARE(entriesOf(logs + QStringLiteral("/worker_1.zip")), QStringList {"worker.log"});
        // Content "round 1" in worker_1.zip shows that the numbers follow the order of the calls.
        QCOMPARE(entryContent(logs + QStringLiteral("/worker_1.zip"), QStringLiteral("worker.log")),
                 QByteArray("round 1"));
        // A missing source is reported as failure, unlike the collect methods, which succeed when
        // there is nothing to collect.
        QVERIFY(!backup.backupLog(CPath(root + QStringLiteral("/missing.log")), CPath(logs)));
    }

    void crashReports()
    {
        CFakeClock clock;
        const QString logs = m_Scratch.fresh();
        CLogBackup backup;
        // Preset to the opposite of the expected result, so that a flag left unwritten is noticed.
        bool found = true;
        QVERIFY(backup.collectCrashDumps(CPath(logs), found));
        QVERIFY(!found);
        QCOMPARE(fsListTree(logs), QStringList());

        QVERIFY(fsWriteFile(crashReportPath(), "ProblemType: Crash\n"));
        // Another user's or another program's report is not ours.
        const QString foreign = m_Crash + QStringLiteral("/_usr_bin_other.")
            + QString::number(getuid()) + QStringLiteral(".crash");
        QVERIFY(fsWriteFile(foreign, "other"));
        QVERIFY(backup.collectCrashDumps(CPath(logs), found));
        QVERIFY(found);
        const QString archive = logs + QLatin1Char('/') + stamp(clock) + QStringLiteral("_crashreport.zip");
        const QString reportName = QFileInfo(crashReportPath()).fileName();
        QVERIFY(reportName.startsWith(QLatin1Char('_')));
        QCOMPARE(entriesOf(archive), QStringList {reportName});
        QCOMPARE(entryContent(archive, reportName), QByteArray("ProblemType: Crash\n"));
        QVERIFY(!QFileInfo::exists(crashReportPath()));
        QVERIFY(QFileInfo::exists(foreign));
        QVERIFY(QFile::remove(foreign));

        // Through the restart, the flag comes out.
        QVERIFY(fsWriteFile(crashReportPath(), "again"));
        // Archive names are precise to the second. Without moving the clock, the second report
        // would get the name of the archive that is already there.
        clock.advance(2000);
        bool collected = false;
        QVERIFY(backup.saveAndBackupLogs(CPath(), CPath(logs), collected));
        QVERIFY(collected);
    }

    void shellExtensionLog_data()
    {
        QTest::addColumn<qint64>("existingArchive");
        QTest::addColumn<bool>("movedAside");
        QTest::newRow("no archive yet") << qint64(0) << false;
        QTest::newRow("exactly 1 MiB") << qint64(1048576) << false;
        // The 1 MiB limit is inclusive: at exactly 1048576 bytes the archive is still appended to,
        // and one byte more moves it aside. Zero means that no archive is created beforehand.
        QTest::newRow("one byte more") << qint64(1048577) << true;
    }

    void shellExtensionLog()
    {
        QFETCH(qint64, existingArchive);
        QFETCH(bool, movedAside);
        CFakeClock clock;
        const QString logs = m_Scratch.fresh();
        const QString archive = logs + QStringLiteral("/shellExt_logs.zip");
        if (existingArchive > 0)
            QVERIFY(makeArchiveOfSize(archive, existingArchive));
        QVERIFY(fsWriteFile(shellLogPath(), "extension says hi\n"));
        // A log already lying in the logs folder under the same name pattern has to go into the
        // archive together with the new one.
        QVERIFY(fsWriteFile(logs + QStringLiteral("/20291231_120000_shellExt.log"), "older\n"));

        CLogBackup backup;
        QVERIFY(backup.collectShellExtLogs(CPath(logs)));
        const QString moved = stamp(clock) + QStringLiteral("_shellExt.log");
        QVERIFY(!QFileInfo::exists(shellLogPath()));
        QVERIFY(!QFileInfo::exists(logs + QLatin1Char('/') + moved));
        QVERIFY(!QFileInfo::exists(logs + QStringLiteral("/20291231_120000_shellExt.log")));

        QStringList expected {"20291231_120000_shellExt.log", moved};
        // An archive within the limit keeps its old entry and gains the two logs; one moved aside
        // leaves a new archive with only those two.
        if (existingArchive > 0 && !movedAside)
            expected.prepend(QStringLiteral("old_shellExt.log"));
        expected.sort();
        QCOMPARE(entriesOf(archive), expected);
        QCOMPARE(entryContent(archive, moved), QByteArray("extension says hi\n"));
        const QString aside = logs + QLatin1Char('/') + stamp(clock) + QStringLiteral("_shellExt_logs.zip");
        QCOMPARE(QFileInfo::exists(aside), movedAside);
        if (movedAside) {
            // Same size and same single entry: the old archive was renamed as it was, with nothing
            // added first.
            QCOMPARE(QFileInfo(aside).size(), existingArchive);
            QCOMPARE(entriesOf(aside), QStringList {"old_shellExt.log"});
        }
    }

    // A rename cannot cross file systems, so here the log has to be transferred by other means and
    // the source removed afterwards. The device numbers are compared first, because on a single
    // file system the test would prove nothing.
    void shellExtensionLogFromAnotherFileSystem()
    {
        // A memory file system stands in for a separate "/tmp".
        if (!QFileInfo(QStringLiteral("/dev/shm")).isDir())
            QSKIP("no /dev/shm here");
        QTemporaryDir otherBase(QStringLiteral("/dev/shm/km-logbackup-XXXXXX"));
        QVERIFY(otherBase.isValid());
        struct stat a;
        struct stat b;
        QVERIFY(::stat(QFile::encodeName(otherBase.path()).constData(), &a) == 0);
        QVERIFY(::stat(QFile::encodeName(m_Home.path()).constData(), &b) == 0);
        if (a.st_dev == b.st_dev)
            QSKIP("/dev/shm is on the same file system here");
        ShellExtUTIL::setBaseFolderForTesting(QFile::encodeName(otherBase.path()).constData());
        const QString shellLog = otherBase.path() + QStringLiteral("/kavrimond-shell-extension.log");
        CFakeClock clock;
        const QString logs = m_Scratch.fresh();
        CLogBackup backup;

        // A planted link is neither moved nor read.
        const QString secret = m_Scratch.fresh() + QStringLiteral("/private.txt");
        QVERIFY(fsWriteFile(secret, "not for support\n"));
        QVERIFY(QFile::link(secret, shellLog));
        // Results are stored and checked only after the base folder is restored. A failing QVERIFY
        // returns at once and would leave the override pointing into otherBase, which is deleted
        // on return.
        const bool linkRun = backup.collectShellExtLogs(CPath(logs));
        const QStringList afterLink = fsListTree(logs);
        const bool stillLink = QFileInfo(shellLog).isSymLink();
        QFile::remove(shellLog);

        QVERIFY(fsWriteFile(shellLog, "from another disk\n"));
        const bool fileRun = backup.collectShellExtLogs(CPath(logs));
        const bool sourceLeft = QFileInfo::exists(shellLog);
        ShellExtUTIL::setBaseFolderForTesting(QFile::encodeName(m_ShellBase).constData());

        // A link counts as nothing to collect: the call succeeds, the logs folder stays empty and
        // the link stays in place.
        QVERIFY(linkRun);
        QCOMPARE(afterLink, QStringList());
        QVERIFY(stillLink);
        QVERIFY(fileRun);
        QVERIFY(!sourceLeft);
        const QString moved = stamp(clock) + QStringLiteral("_shellExt.log");
        const QString archive = logs + QStringLiteral("/shellExt_logs.zip");
        QCOMPARE(entriesOf(archive), QStringList {moved});
        QCOMPARE(entryContent(archive, moved), QByteArray("from another disk\n"));
    }

    // No shell log is a normal case: the call succeeds and leaves no empty archive behind.
    void nothingToCollect()
    {
        const QString logs = m_Scratch.fresh();
        CLogBackup backup;
        QVERIFY(backup.collectShellExtLogs(CPath(logs)));
        QCOMPARE(fsListTree(logs), QStringList());
    }

    // The same rule with the usual base folder. A plain rename would move the link itself into the
    // logs folder, so the empty tree and the remaining link are both checked.
    void plantedShellExtensionLink()
    {
        const QString logs = m_Scratch.fresh();
        const QString secret = m_Scratch.fresh() + QStringLiteral("/private.txt");
        QVERIFY(fsWriteFile(secret, "not for support\n"));
        QVERIFY(QFile::link(secret, shellLogPath()));
        CLogBackup backup;
        QVERIFY(backup.collectShellExtLogs(CPath(logs)));
        QCOMPARE(fsListTree(logs), QStringList());
        QVERIFY(QFileInfo(shellLogPath()).isSymLink());
        QCOMPARE(fsReadFile(secret), QByteArray("not for support\n"));
    }

    // Fixes the precedence when names collide: the current logs win, then the previous folder,
    // then the old backups. a.log keeps "current a", and b.log comes from the previous folder
    // although the backups have one too. Files without a rival, such as c.zip and the subfolder's
    // t.log, are moved.
    void foldersAreMergedWithoutOverwriting()
    {
        const QString previous = m_Scratch.fresh() + QStringLiteral("/oldlogs");
        const QString logs = m_Scratch.fresh() + QStringLiteral("/logs");
        QVERIFY(fsWriteFile(previous + QStringLiteral("/a.log"), "previous a"));
        QVERIFY(fsWriteFile(previous + QStringLiteral("/b.log"), "previous b"));
        QVERIFY(fsWriteFile(previous + QStringLiteral("/threads/t.log"), "previous t"));
        QVERIFY(fsWriteFile(logs + QStringLiteral("/a.log"), "current a"));
        QVERIFY(fsWriteFile(oldBackupsFolder() + QStringLiteral("/b.log"), "backup b"));
        QVERIFY(fsWriteFile(oldBackupsFolder() + QStringLiteral("/c.zip"), "backup c"));

        CLogBackup backup;
        bool crash = false;
        CLogCapture log;
        QVERIFY(backup.saveAndBackupLogs(CPath(previous), CPath(logs), crash));
        // Leaving out a file whose name is taken is not logged as a failed move.
        QVERIFY(!log.contains(QStringLiteral("failed to move")));
        QCOMPARE(fsListTree(logs),
                 (QStringList {"a.log", "b.log", "c.zip", "threads/", "threads/t.log"}));
        QCOMPARE(fsReadFile(logs + QStringLiteral("/a.log")), QByteArray("current a"));
        QCOMPARE(fsReadFile(logs + QStringLiteral("/b.log")), QByteArray("previous b"));
        QCOMPARE(fsReadFile(logs + QStringLiteral("/c.zip")), QByteArray("backup c"));
        // Both source folders are gone in the end, so the losing copies "previous a" and "backup
        // b" are dropped, not kept under another name.
        QVERIFY(!QFileInfo::exists(previous));
        QVERIFY(!QFileInfo::exists(oldBackupsFolder()));
    }

    // With equal paths each file would meet itself as an existing target, and a merge that drops
    // the source copy would delete the only one. The folder must therefore stay as it is.
    void samePathMovesNothing()
    {
        const QString logs = m_Scratch.fresh();
        QVERIFY(fsWriteFile(logs + QStringLiteral("/a.log"), "a"));
        CLogBackup backup;
        bool crash = false;
        CLogCapture log;
        QVERIFY(backup.saveAndBackupLogs(CPath(logs), CPath(logs), crash));
        QVERIFY(!log.contains(QStringLiteral("failed to move logs:")));
        QCOMPARE(fsListTree(logs), QStringList {"a.log"});
    }

    void stoppingDuringZipKeepsSources()
    {
        const QString logs = m_Scratch.fresh();
        const QStringList files {"a.log", "b.log", "c.txt"};
        // 3 * 11 = 33 MiB, above the 30 MiB limit, so the run does reach the zip step.
        for (const QString &name : files)
            QVERIFY(makeSparse(logs + QLatin1Char('/') + name, 11 * kMiB));
        CObservedLogBackup backup;
        // After the first archived file the application begins to shut down.
        QObject::connect(&backup.zipper(), &CZipper::zipProgress, &backup.zipper(),
                         [] { CTask::setApplicationState(CTask::AppStateStopping); },
                         Qt::DirectConnection);
        bool crash = false;
        CLogCapture log;
        QVERIFY(!backup.saveAndBackupLogs(CPath(), CPath(logs), crash));
        QVERIFY(log.contains(QStringLiteral("aborting ...")));
        QVERIFY(log.contains(QStringLiteral("failed to zip logs")));
        // All three keep their full size, including the one already archived: sources may be
        // deleted only after the whole archive has succeeded.
        for (const QString &name : files)
            QCOMPARE(QFileInfo(logs + QLatin1Char('/') + name).size(), 11 * kMiB);
    }

    // Several missing levels are created in one go, and a new empty folder counts as success
    // without a crash report.
    void missingFolderIsCreated()
    {
        const QString logs = m_Scratch.fresh() + QStringLiteral("/a/b/logs");
        CLogBackup backup;
        bool crash = true;
        QVERIFY(backup.saveAndBackupLogs(CPath(), CPath(logs), crash));
        QVERIFY(QFileInfo(logs).isDir());
        QVERIFY(!crash);

        // A file where the folder should be cannot become one.
        const QString blocked = m_Scratch.fresh() + QStringLiteral("/file");
        QVERIFY(fsWriteFile(blocked, "x"));
        CLogCapture log;
        QVERIFY(!backup.saveAndBackupLogs(CPath(), CPath(blocked + QStringLiteral("/logs")), crash));
        QVERIFY(log.contains(QStringLiteral("failed to create backup log dir:")));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the generated moc code has to be included here,
// after the class.
KM_TEST_MAIN(TestLogBackup)
#include "tst_logbackup.moc"
