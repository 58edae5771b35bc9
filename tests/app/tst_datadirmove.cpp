/*
 * Drives CStartUp::moveDataDir() over real folders and lock files under a temporary root, and
 * checks which folder ends up as the data folder, which .lock is held and what is left behind. A
 * case writes a pending path into the settings and calls moveDataDir(), which in turn calls the
 * registered data manager: a copying fake that init() installs, or the library's own in
 * realManagerMoves(). The kernel's settings and the registered manager are shared between cases,
 * so cleanup() has to reset them. Where a case starts with the current folder locked,
 * checkDataDirLock() must run before the move.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "app/QtLockedFile.h"
#include "app/StartUp.h"
#include "core/AppDataManager.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/LockHolder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Creates missing parent folders first. The result of mkpath() needs no check, because open()
// fails when the folder is not there. A short write also counts as failure.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A missing or unreadable file gives the same empty array as an empty file, so compare the result
// with non-empty content only.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString lockOf(const QString &folder)
{
    return folder + QStringLiteral("/.lock");
}

// Copies the data folder as the real manager does and records what it saw.
class CCopyingAppDataManager : public CAppDataManager
{
public:
    // Counts calls that had nothing to copy too, so 0 means the controller never got as far as the
    // manager.
    int calls = 0;
    // What another process found on the clean-up folder's ".lock" meanwhile.
    QByteArray cleanupLockSeen;

    // Returns an empty string on success and also when there is nothing to move; other text is the
    // error.
    QString moveDataDirectoryToNewDataDirectory() override
    {
        ++calls;
        CSettings *settings = CKernel::sSettings();
        const QString cleanup = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH).absolutePathAndName();
        // The probe has to happen inside this call, since the lock is expected to be gone once
        // moveDataDir() returns. Without a lock file nothing is probed and cleanupLockSeen stays
        // empty.
        if (!cleanup.isEmpty() && QFileInfo::exists(lockOf(cleanup)))
            cleanupLockSeen = CLockHolder::probe(lockOf(cleanup));
        const CPath newPath = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
        const CPath dataPath = settings->getDataPath();
        // With only a clean-up pending the new path is empty: the settings stay as they are,
        // including CLEANUP_DATA_PATH.
        if (newPath.isEmpty() || newPath == dataPath)
            return QString();
        const QString from = dataPath.absolutePathAndName();
        const QString to = newPath.absolutePathAndName();
        // Files whose names start with a dot are skipped on Unix unless Hidden is given.
        QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString source = it.next();
            // Copying the lock file would first delete the .lock in the new folder, which the
            // controller is expected to be holding.
            if (it.fileName() == QLatin1String(".lock"))
                continue;
            // Swaps the leading folder and keeps the rest: with from "/r/old" and to "/r/new",
            // "/r/old/a/b" becomes "/r/new/a/b".
            const QString target = to + source.mid(from.size());
            // QFile::copy() refuses to overwrite, so a leftover database in the target has to go
            // first. It does not create folders either, hence the mkpath().
            QFile::remove(target);
            QDir().mkpath(QFileInfo(target).absolutePath());
            // Leaving here keeps the settings untouched, so the old folder remains the data
            // folder; files copied so far stay in the target.
            if (!QFile::copy(source, target))
                return QStringLiteral("Could not copy data into the new location.");
        }
        // Switched only after the whole copy succeeded. The old folder is noted for clean-up, not
        // emptied here, and removing NEW_DATA_PATH ends the pending move.
        settings->setSetting(CSetting::DATA_PATH, to);
        settings->setSetting(CSetting::CLEANUP_DATA_PATH, from);
        settings->removeSetting(CSetting::NEW_DATA_PATH);
        return QString();
    }
};

class CMoveController : public CStartUp
{
public:
    // Returns a reference to the scoped pointer itself, so checkDataDirLock() can fill it and a
    // call after the move sees the lock object that is then in place.
    QScopedPointer<QtLockedFile> &lock() { return m_DataDirLock; }
};

} // namespace

class TestDataDirMove : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    // Raised by init(), which Qt Test runs before each data row as well, so rows never share
    // folders. In a full run the four rows of targetDatabaseSize() use case3 to case6.
    int m_Case = 0;
    QString m_Old;
    QString m_New;
    // Owned by the test: made in init() and deleted in cleanup(), even when a case has
    // unregistered it in between.
    CCopyingAppDataManager *m_Manager = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        qputenv("HOME", QFile::encodeName(m_Root.filePath(QStringLiteral("user"))));
    }

    // Each case: a current data folder with a database, its lock held as
    // boot leaves it, and a new folder name.
    void init()
    {
        ++m_Case;
        m_Old = m_Root.filePath(QStringLiteral("case%1/old").arg(m_Case));
        m_New = m_Root.filePath(QStringLiteral("case%1/new").arg(m_Case));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Old});
        QVERIFY(QDir().mkpath(m_Old));
        QVERIFY(writeFile(m_Old + QStringLiteral("/kavrimond.sqlite"), QByteArray(1000, 'd')));
        m_Manager = new CCopyingAppDataManager;
        CAppDataManager::setInstanceForTesting(m_Manager);
    }

    // Runs after a failed case too. The manager is unregistered before it is deleted, so that no
    // dangling instance stays registered, and the path settings are removed so that a pending move
    // cannot leak into the next case.
    void cleanup()
    {
        CAppDataManager::setInstanceForTesting(nullptr);
        delete m_Manager;
        m_Manager = nullptr;
        CSettings *settings = CKernel::sSettings();
        settings->removeSetting(CSetting::NEW_DATA_PATH);
        settings->removeSetting(CSetting::CLEANUP_DATA_PATH);
        settings->removeSetting(CSetting::DATA_PATH);
        // The controller's end stopped the agent.
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    // No lock is taken beforehand, so a .lock in the old folder could only come from moveDataDir()
    // itself.
    void nothingPending()
    {
        CMoveController controller;
        CLogCapture log;
        QVERIFY(controller.moveDataDir());
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(m_Manager->calls, 0);
        QVERIFY(!QFileInfo::exists(lockOf(m_Old)));
    }

    void movedAndLockHandedOver()
    {
        CMoveController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(lockOf(m_Old))));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        QVERIFY(controller.moveDataDir());
        QCOMPARE(m_Manager->calls, 1);
        QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(m_New));
        QCOMPARE(readFile(m_New + QStringLiteral("/kavrimond.sqlite")), QByteArray(1000, 'd'));
        // The old folder's lock is gone, the new one is held by the controller.
        QVERIFY(!QFileInfo::exists(lockOf(m_Old)));
        QVERIFY(controller.lock()->isLocked());
        QCOMPARE(controller.lock()->fileName(), CPath(lockOf(m_New)).absolutePathAndName());
        // isLocked() is the controller's own view; the probe confirms that others find the lock
        // taken.
        QCOMPARE(CLockHolder::probe(lockOf(m_New)), QByteArray("BUSY"));
    }

    // The limit is three times the current size, inclusive: with 1000 bytes, 3000 still passes and
    // 3001 is refused. Without a current database there is nothing to measure against, so even 10
    // bytes are refused.
    void targetDatabaseSize_data()
    {
        QTest::addColumn<int>("currentSize"); // -1: no current database
        QTest::addColumn<int>("targetSize");
        QTest::addColumn<bool>("moved");
        QTest::newRow("three times as large is a leftover") << 1000 << 3000 << true;
        QTest::newRow("smaller is a leftover") << 1000 << 10 << true;
        QTest::newRow("more than three times is in use") << 1000 << 3001 << false;
        QTest::newRow("no current database") << -1 << 10 << false;
    }

    void targetDatabaseSize()
    {
        QFETCH(int, currentSize);
        QFETCH(int, targetSize);
        QFETCH(bool, moved);
        if (currentSize < 0)
            QVERIFY(QFile::remove(m_Old + QStringLiteral("/kavrimond.sqlite")));
        else
            QVERIFY(writeFile(m_Old + QStringLiteral("/kavrimond.sqlite"), QByteArray(currentSize, 'd')));
        // Also creates the new folder. The fill letters tell the databases apart: after a move the
        // target must read 'd', after a refusal still 't'.
        QVERIFY(writeFile(m_New + QStringLiteral("/kavrimond.sqlite"), QByteArray(targetSize, 't')));

        CMoveController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(lockOf(m_Old))));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        CLogCapture log;
        QCOMPARE(controller.moveDataDir(), moved);
        QCOMPARE(m_Manager->calls, moved ? 1 : 0);
        if (moved) {
            QCOMPARE(readFile(m_New + QStringLiteral("/kavrimond.sqlite")), QByteArray(currentSize, 'd'));
        } else {
            QCOMPARE(controller.moveDataDirError(),
                QStringLiteral("The destination of the new Kavrimond Data location seems to be "
                               "already in use by another installation."));
            QVERIFY(log.contains(QStringLiteral("already exists and seems to be a valid location, aborting ...")));
            QCOMPARE(readFile(m_New + QStringLiteral("/kavrimond.sqlite")), QByteArray(targetSize, 't'));
            // The old folder stays the data folder, locked; the new one's
            // lock is let go and its file removed.
            QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(m_Old));
            QVERIFY(controller.lock()->isLocked());
            QVERIFY(!QFileInfo::exists(lockOf(m_New)));
        }
    }

    void targetInUse()
    {
        QVERIFY(QDir().mkpath(m_New));
        CLockHolder other;
        QVERIFY(other.hold(lockOf(m_New)));
        CMoveController controller;
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        CLogCapture log;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!controller.moveDataDir());
        // The controller must keep trying for a while before it gives up. Only a lower bound is
        // checked, so a slow machine cannot break the case.
        QVERIFY(timer.elapsed() >= 450);
        QCOMPARE(controller.moveDataDirError(),
            QStringLiteral("Failed to create lock-file in new data path: %1/").arg(m_New));
        QVERIFY(log.contains(QStringLiteral("failed to get lock:")));
        QCOMPARE(m_Manager->calls, 0);
        // The failed attempt must not delete a lock file that someone else holds.
        QVERIFY(QFileInfo::exists(lockOf(m_New)));
    }

    void newFolderNotCreatable()
    {
        // A plain file stands where a parent folder would be needed, so creating the folder fails
        // whatever the user's permissions are.
        QVERIFY(writeFile(m_Root.filePath(QStringLiteral("case%1/plain").arg(m_Case)), "x"));
        const QString target = m_Root.filePath(QStringLiteral("case%1/plain/new").arg(m_Case));
        CMoveController controller;
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NEW_DATA_PATH, target));
        CLogCapture log;
        QVERIFY(!controller.moveDataDir());
        QCOMPARE(controller.moveDataDirError(),
            QStringLiteral("Failed to create new data path: %1/").arg(target));
        QVERIFY(log.contains(QStringLiteral("failed to create newDataPath:")));
    }

    // No new path is set, so the failure can only come from the lock on the clean-up folder.
    void cleanupFolderInUse()
    {
        const QString leftover = m_Root.filePath(QStringLiteral("case%1/leftover").arg(m_Case));
        QVERIFY(QDir().mkpath(leftover));
        CLockHolder other;
        QVERIFY(other.hold(lockOf(leftover)));
        CMoveController controller;
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CLEANUP_DATA_PATH, leftover));
        QVERIFY(!controller.moveDataDir());
        QCOMPARE(controller.moveDataDirError(),
            QStringLiteral("Failed to create lock-file in old data path: %1/").arg(leftover));
    }

    // Only a clean-up pending: its folder is locked during the call, and the
    // lock and its file are gone afterwards.
    void onlyCleanup()
    {
        const QString leftover = m_Root.filePath(QStringLiteral("case%1/leftover").arg(m_Case));
        QVERIFY(QDir().mkpath(leftover));
        CMoveController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(lockOf(m_Old))));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CLEANUP_DATA_PATH, leftover));
        QVERIFY(controller.moveDataDir());
        QCOMPARE(m_Manager->calls, 1);
        QCOMPARE(m_Manager->cleanupLockSeen, QByteArray("BUSY"));
        QVERIFY(!QFileInfo::exists(lockOf(leftover)));
        // Releasing the clean-up folder's lock must leave the one on the data folder alone.
        QVERIFY(controller.lock()->isLocked());
        QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(m_Old));
    }

    // A clean-up folder that no longer exists is not locked.
    void missingCleanupFolder()
    {
        const QString gone = m_Root.filePath(QStringLiteral("case%1/gone").arg(m_Case));
        CMoveController controller;
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CLEANUP_DATA_PATH, gone));
        QVERIFY(controller.moveDataDir());
        // A lock file would need its folder, so the missing folder shows that neither was created.
        QVERIFY(!QFileInfo::exists(gone));
    }

    // The manager of the library copies the data folder: the move completes,
    // and the controller holds the new folder's lock.
    void realManagerMoves_data()
    {
        QTest::addColumn<bool>("userFile");
        QTest::addColumn<bool>("oldIsLink");
        QTest::newRow("emptied old folder goes") << false << false;
        QTest::newRow("old folder with a user file stays") << true << false;
        QTest::newRow("old folder named by a link stays") << false << true;
    }

    void realManagerMoves()
    {
        QFETCH(bool, userFile);
        QFETCH(bool, oldIsLink);
        // The settings file stays in the home folder: here apart from the
        // data folder, as after an earlier move, so that the data folder can
        // be emptied.
        const QString home = QFileInfo(m_Old).absolutePath() + QStringLiteral("/home");
        // Initialises the settings a second time, after init(). The home is no longer the data
        // folder, so DATA_PATH has to be set explicitly next.
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DATA_PATH, m_Old));
        QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(m_Old));
        // The settings file of the case's first home is no longer read.
        QVERIFY(QFile::remove(m_Old + QStringLiteral("/kavrimond.settings")));
        if (userFile)
            QVERIFY(writeFile(m_Old + QStringLiteral("/notes.txt"), "mine"));
        // The data folder reached through a link: the link's target is not
        // removed through it, nor is the link.
        const QString linkTarget = QFileInfo(m_Old).absolutePath() + QStringLiteral("/target");
        if (oldIsLink) {
            // The real folder moves aside and a link takes its name, so later paths built from
            // m_Old, the lock's included, go through the link.
            QVERIFY(QDir().rename(m_Old, linkTarget));
            QVERIFY(QFile::link(linkTarget, m_Old));
        }
        // Drops the fake so that the kernel hands out the library's manager, which the next line
        // confirms.
        CAppDataManager::setInstanceForTesting(nullptr);
        QCOMPARE(CKernel::sAppDataManager(), CAppDataManager::instance());
        CMoveController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(lockOf(m_Old))));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        // Kept in a variable because a failing QVERIFY returns at once and would skip stopping the
        // log.
        const bool moved = controller.moveDataDir();
        // The move restarted the log in the new folder.
        CKernel::sLogger()->stopLogging();
        QVERIFY2(moved, qPrintable(controller.moveDataDirError()));
        QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(m_New));
        QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::NEW_DATA_PATH).isEmpty());
        QCOMPARE(readFile(m_New + QStringLiteral("/kavrimond.sqlite")), QByteArray(1000, 'd'));
        // Unlike the fake, the real manager has to clear the old folder within the same call.
        QVERIFY(!QFileInfo::exists(m_Old + QStringLiteral("/kavrimond.sqlite")));
        QVERIFY(controller.lock()->isLocked());
        QCOMPARE(controller.lock()->fileName(), CPath(lockOf(m_New)).absolutePathAndName());
        // The old folder's lock is released; the folder goes with it when the
        // clean-up left it empty, and only then.
        QVERIFY(!QFileInfo::exists(lockOf(m_Old)));
        QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::CLEANUP_DATA_PATH).isEmpty());
        if (oldIsLink) {
            QVERIFY(QFileInfo(m_Old).isSymLink());
            QVERIFY(QFileInfo(linkTarget).isDir());
            QVERIFY(!QFileInfo::exists(linkTarget + QStringLiteral("/kavrimond.sqlite")));
            // The check below does not fit a link: QFileInfo::exists() follows it to the surviving
            // target and gives true, while userFile is false in this row.
            return;
        }
        // The folder must survive exactly when it holds the user's file. On failure the message
        // lists what is left in it, hidden entries included.
        QVERIFY2(QFileInfo::exists(m_Old) == userFile,
                 qPrintable(QDir(m_Old).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                                .join(QLatin1Char(' '))));
        if (userFile)
            QCOMPARE(readFile(m_Old + QStringLiteral("/notes.txt")), QByteArray("mine"));
    }
};

KM_TEST_MAIN(TestDataDirMove)

#include "tst_datadirmove.moc"
