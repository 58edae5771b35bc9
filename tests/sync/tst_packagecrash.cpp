/*
 * Checks that stored versions survive a killed process. A helper process stores versions in a data
 * folder and is killed, either at a named step or after a random delay; then this process opens
 * the same folder and compares it with a journal of finished stores. The folder, its journal and
 * the round number carry over from kill to kill, so later rounds check earlier versions again.
 * Only one process may have the folder open at a time: a child must be dead before the fixture
 * starts, and the fixture gone before the next child.
 */
#include <QtTest>

#include <memory>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "support/BlockedProbe.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/TestPaths.h"
#include "sync/ArchiveManager.h"
#include "sync/PackageLog.h"
#include "sync/VersionCache.h"

namespace {

// Kills at random moments in a normal run; KM_PACKAGECRASH_KILLS raises it.
const int kPackageCrashRandomKills = 6;
// More versions than any killed run stores.
const int kPackageCrashCount = 1000000;

// One journal line: resource ID, entry name and MD5. The MD5 is held as raw bytes here and written
// as hex.
struct CPackageCrashVersion
{
    QByteArray resourceID;
    QByteArray name;
    QByteArray md5;
};

// No journal yet gives an empty list. Fields are split at single spaces, so a name must not
// contain one: a line that does not give three parts is passed over.
QList<CPackageCrashVersion> packageCrashJournal(const QString &folder)
{
    QList<CPackageCrashVersion> versions;
    QFile file(QDir(folder).filePath(QStringLiteral("journal")));
    if (!file.open(QIODevice::ReadOnly))
        return versions;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A line the kill cut short was never complete: its store is not
        // counted as done.
        if (!line.endsWith('\n'))
            break;
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 3)
            versions.append({parts.at(0), parts.at(1), QByteArray::fromHex(parts.at(2))});
    }
    return versions;
}

// Call it only after a store has succeeded, because restartAndCheck() treats each complete line as
// a promise that the version can be read back. The newline comes last and marks the line as
// complete.
bool packageCrashAppend(const QString &folder, const CPackageCrashVersion &version)
{
    QFile file(QDir(folder).filePath(QStringLiteral("journal")));
    const QByteArray line = version.resourceID + ' ' + version.name + ' ' + version.md5.toHex() + '\n';
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(line) == line.size();
}

// Every entry of a package read to its end (which checks its CRC); an
// empty text when the package is whole, else what is wrong.
QString packageCrashCheckZip(const QString &path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return QStringLiteral("does not open as a zip: %1").arg(zip.getZipError());
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return QStringLiteral("entry %1 does not open").arg(zip.getCurrentFileName());
        entry.readAll();
        entry.close();
        // The CRC is compared when the entry is closed, and only if it was read to its end, so the
        // error is looked at after both steps.
        if (entry.getZipError() != 0)
            return QStringLiteral("entry %1: error %2").arg(zip.getCurrentFileName()).arg(entry.getZipError());
    }
    // The loop also ends when moving to the next entry fails. Reaching the last entry leaves no
    // error, so a code here means the listing broke off early.
    return zip.getZipError() == 0 ? QString() : QStringLiteral("zip error %1").arg(zip.getZipError());
}

} // namespace

class TestPackageCrash : public QObject
{
    Q_OBJECT

private:
    // Shared by every round and both tests; what one kill leaves behind is the starting state of
    // the next run.
    QTemporaryDir m_Kept;
    quint32 m_SpaceID = 0;
    quint32 m_Seed = 0;
    int m_Round = 0;
    int m_Checked = 0;

    QString folder() const { return m_Kept.path(); }

    // The child's seed is the base seed plus the round, so each round stores different versions
    // yet can be repeated: seed 100 in round 3 gives 103. Raise m_Round before calling this.
    // Without a point, the child gets only the first four arguments.
    QStringList probeArgs(const QByteArray &point = QByteArray(), int nth = 0) const
    {
        QStringList args {folder(), QString::number(m_SpaceID), QString::number(m_Seed + quint32(m_Round)),
            QString::number(kPackageCrashCount)};
        if (!point.isEmpty())
            args << QString::fromLatin1(point) << QString::number(nth);
        return args;
    }

    // Starts the data folder again in this process with fresh services and
    // checks what the killed run left: every journaled version reads back
    // with its MD5, every package is a whole zip, every package row has its
    // file, and storing goes on.
    void restartAndCheck(const QString &what)
    {
        const QString where = QStringLiteral("seed %1, round %2 (%3): ").arg(m_Seed).arg(m_Round).arg(what);
        // Declared before the Space and the cache, so it is destroyed after them, and the folder
        // is free again when this method returns.
        CSpaceFixture fixture(folder());
        QVERIFY2(fixture.isValid() && fixture.isReopened(), qPrintable(where + "the data folder did not open"));
        const QSharedPointer<CSpace> space = KM_GET_SPACE(fixture.manager(), m_SpaceID, CSpace::LK_None);
        QVERIFY2(space, qPrintable(where + "the Space did not load"));
        const QSharedPointer<CVersionCache> cache = space->getArchiveCache();

        const QList<CPackageCrashVersion> journal = packageCrashJournal(folder());
        for (const CPackageCrashVersion &version : journal) {
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            QByteArray digest;
            qint64 size = 0;
            const bool copied = cache->copyOut(nullptr, &buffer, version.resourceID, version.name, digest, size);
            QVERIFY2(copied, qPrintable(where + "lost " + version.name));
            // copyOut() reports a digest and also delivers the bytes. Both are compared with the
            // journal, so a right digest beside wrong content still fails.
            QVERIFY2(digest == version.md5 && QCryptographicHash::hash(buffer.data(), QCryptographicHash::Md5) == version.md5,
                qPrintable(where + "changed " + version.name));
        }

        const QString spaceFolder = CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName() + "/"
            + QString::fromLatin1(space->getGlobalSpaceID().toUpper());
        QDirIterator packages(spaceFolder, QDir::Files, QDirIterator::Subdirectories);
        int count = 0;
        while (packages.hasNext()) {
            const QString path = packages.next();
            // The log lies among the packages but is not a zip.
            if (QFileInfo(path).fileName() == QLatin1String("package-log"))
                continue;
            ++count;
            // A package begun by the entry a kill interrupted is written back
            // empty; it holds nothing and has no row.
            if (QFileInfo(path).size() == 0
                && CDBPackage::getEntryByResourceID(QFileInfo(path).fileName().toLatin1()).getID() == 0)
                continue;
            const QString problem = packageCrashCheckZip(path);
            QVERIFY2(problem.isEmpty(), qPrintable(where + path + ": " + problem));
        }

        // The opposite direction to the walk above: that one starts from the files, this one from
        // the rows, and finds a row whose package file is gone.
        bool prepared = false;
        CDBQuery rows = CDBQuery::mkPrepared(QStringLiteral("SELECT ResourceID FROM tbl_package WHERE SpaceID = ?"), &prepared);
        QVERIFY(prepared);
        rows.bindValue(0, QVariant(m_SpaceID));
        QVERIFY(rows.execute());
        while (rows.next()) {
            const QByteArray id = rows.valueAsByteArray(QStringLiteral("ResourceID"));
            QVERIFY2(QFileInfo::exists(cache->getPackageFile(id, false).absolutePathAndName()),
                qPrintable(where + "no file for the row of " + id));
        }

        // Storing goes on, in the recovered package or a new one.
        const QString source = QDir(folder()).filePath(QStringLiteral("after-restart.bin"));
        const QByteArray bytes = "after restart " + QByteArray::number(m_Round);
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        CPackageCrashVersion stored;
        stored.name = "check-" + QByteArray::number(m_Round);
        QVERIFY2(cache->copyIn(nullptr, CArchiveManager::instance(), CPath(source), stored.name, stored.resourceID,
                     stored.md5, false),
            qPrintable(where + "storing did not go on"));
        // Journaled like the child's own stores, so the next restart also proves that a version
        // stored after a recovery lasts.
        QVERIFY(packageCrashAppend(folder(), stored));
        m_Checked += journal.size();
        Q_UNUSED(count)
    }

    // One round: run the probe up to the named point, kill it, then restart and check. A failed
    // QVERIFY2 returns from this helper only, so callers must test currentTestFailed() before
    // going on.
    void namedKill(const QByteArray &point, int nth)
    {
        ++m_Round;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("packagecrashprobe"), probeArgs(point, nth), folder(), facts, &error,
                     120000),
            qPrintable(QStringLiteral("seed %1, %2: %3").arg(m_Seed).arg(QString::fromLatin1(point), error)));
        restartAndCheck(QString::fromLatin1(point));
    }

    // Whether the Space's package log holds a flagged, non-empty copy.
    bool flaggedCopyLeft()
    {
        // The cache folder path comes from the services this fixture starts. The method itself
        // asks for no Space; it only reads the log file.
        CSpaceFixture fixture(folder());
        QFile log(CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName() + "/"
            + QStringLiteral("FIXTURESPACE00000000000000000001/package-log"));
        if (!log.open(QIODevice::ReadOnly))
            return false;
        const QByteArray header = log.read(56);
        CPackageLogHeader read;
        read.bytes() = header;
        // The size test comes first, so a header shorter than 56 bytes counts as no copy. The copy
        // must be larger than one block of 65536 bytes; exactly 65536 is not enough.
        return header.size() == 56 && read.getValue(8, 1) == 1 && read.getValue(16, 8) > 65536;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Kept.isValid());
        resetTaskGates();
        const QByteArray seedText = qgetenv("KM_PACKAGECRASH_SEED");
        // The seed is printed so that a failed run can be repeated. Text that is not a number
        // turns into seed 0.
        m_Seed = seedText.isEmpty() ? QRandomGenerator::global()->generate() : seedText.toUInt();
        qInfo("Versions and kill moments from seed %u (set KM_PACKAGECRASH_SEED to repeat them).", m_Seed);
        CSpaceFixture fixture(folder());
        QVERIFY(fixture.isValid());
        QVERIFY(!fixture.isReopened());
        const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Crash"));
        QVERIFY(space);
        // flaggedCopyLeft() has this ID written into its path, so a different one would make it
        // look in the wrong folder.
        QCOMPARE(space->getGlobalSpaceID(), QByteArray("FIXTURESPACE00000000000000000001"));
        m_SpaceID = space->getSpaceID();
    }

    void killedAtNamedSteps()
    {
        const QList<QPair<QByteArray, int>> steps {{"backup-copied", 3}, {"backup-flagged", 2},
            {"entry-half-written", 4}, {"package-closed", 2}, {"end-row-inserted", 1}};
        for (const auto &step : steps) {
            namedKill(step.first, step.second);
            if (QTest::currentTestFailed())
                return;
        }
        // A kill while the start writes a flagged copy back, then the next start.
        bool flagged = false;
        // Each attempt uses two rounds: one kill with a full check, then a second kill with no
        // restart, so the log stays as the kill left it. Whether the flagged copy exceeds one
        // block depends on how far the package has grown, so the number rises from 4 up to 9 until
        // one does.
        for (int attempt = 0; attempt < 6 && !flagged; ++attempt) {
            namedKill("backup-flagged", 4 + attempt);
            if (QTest::currentTestFailed())
                return;
            // restartAndCheck() recovered it: kill once more while flagged.
            ++m_Round;
            QMap<QByteArray, QByteArray> facts;
            QString error;
            QVERIFY2(killProbeWhenBlocked(QStringLiteral("packagecrashprobe"), probeArgs("backup-flagged", 4 + attempt),
                         folder(), facts, &error, 120000),
                qPrintable(error));
            flagged = flaggedCopyLeft();
        }
        QVERIFY2(flagged, "no flagged copy of a package larger than one block was left");
        // Needs the flagged copy from the loop: the child that starts now has to write it back and
        // is killed while doing so. The check that follows must still recover everything.
        namedKill("recovery-copying", 1);
        QVERIFY(m_Checked > 0);
    }

    void killedAtRandomMoments()
    {
        const QByteArray wanted = qgetenv("KM_PACKAGECRASH_KILLS");
        // Text that is not a number gives 0, and then no kill is made.
        const int kills = wanted.isEmpty() ? kPackageCrashRandomKills : wanted.toInt();
        // Seeded too, so the same seed gives the same series of delays.
        QRandomGenerator random(m_Seed);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Temporary files the killed child can't clean up end up in the test's own folder, which
        // is removed with m_Kept.
        environment.insert(QStringLiteral("TMPDIR"), folder());
        for (int kill = 0; kill < kills; ++kill) {
            ++m_Round;
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setStandardErrorFile(QDir(folder()).filePath(QStringLiteral("probe.log")), QIODevice::Append);
            child.start(testHelperPath(QStringLiteral("packagecrashprobe")), probeArgs());
            QVERIFY(child.waitForStarted());
            QByteArray line;
            while (line != "STATE ready") {
                // Output may arrive in pieces, so this waits for a whole line. Lines before "STATE
                // ready" are skipped.
                while (!child.canReadLine())
                    QVERIFY2(child.waitForReadyRead(120000), "the child did not start");
                line = child.readLine().trimmed();
            }
            // From 20 to 1499 ms, counted from the ready line, so the time the child takes to
            // start does not use up the delay.
            const int after = int(random.bounded(20, 1500));
            // Finishing within the delay is the failure here: a child that ended by itself was not
            // interrupted, and the round would prove nothing.
            QVERIFY2(!child.waitForFinished(after),
                qPrintable(QStringLiteral("seed %1: the child ended by itself (exit %2)").arg(m_Seed).arg(child.exitCode())));
            child.kill(); // SIGKILL
            // kill() only sends the signal. The folder may be opened again only once the process
            // has really ended.
            QVERIFY(child.waitForFinished());
            restartAndCheck(QStringLiteral("killed after %1 ms").arg(after));
            if (QTest::currentTestFailed())
                return;
        }
        qInfo("Checked %d journaled versions over %d runs.", m_Checked, m_Round);
    }
};

KM_TEST_MAIN(TestPackageCrash)
#include "tst_packagecrash.moc"
