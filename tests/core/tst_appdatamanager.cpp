/*
 * Runs CAppDataManager against real files in a temporary folder: moving the data folder, emptying
 * a left-over one, judging a proposed one, and mirroring error bits onto Spaces. init() builds a
 * fixture, a root folder and a manager and installs that manager as the current instance;
 * cleanup() takes it all down again. The move and clean-up tests pass their folders through the
 * settings NEW_DATA_PATH and CLEANUP_DATA_PATH, then compare the returned text, the settings and
 * the file trees on both sides. Where a result hangs on free space or a device number,
 * CFakeVolumeSystem supplies it, and a fault hook makes chosen deletions fail.
 */
#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>

#include "core/AppDataManager.h"
#include "core/PathValidator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "fs/StringHelper.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Adds nothing to the base class. m_Manager owns the one in use, and setInstanceForTesting makes
// it the current instance.
class CAppDataTestManager : public CAppDataManager
{
};

// Creates missing parent folders and replaces an existing file as a whole. The result of mkpath is
// not looked at, because a missing folder makes the open fail and that already returns false.
bool appDataTestWrite(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A file that cannot be opened reads as empty, just like a file without content. Tests that must
// tell the two apart ask QFileInfo::exists.
QByteArray appDataTestRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the folder, relative, with its content.
QMap<QString, QByteArray> appDataTestTree(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    // Hidden files are listed too, so a stray dot file breaks a tree comparison. Empty folders
    // leave no trace in the map, and a missing folder gives an empty map.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Drops the folder and the slash after it: with the folder "/r/agent" (8 characters),
        // "/r/agent/logs/a.log" is cut at 9 and becomes "logs/a.log". The folder must therefore
        // come without a trailing slash.
        tree.insert(path.mid(folder.size() + 1), appDataTestRead(path));
    }
    return tree;
}

// The agent's items of a small data folder.
QMap<QString, QByteArray> appDataTestItems()
{
    // The contents differ from file to file, so a mixed-up copy shows in a comparison. The sizes
    // add up to 6 + 300 + 1000 + 2000 + 2000 = 5306 bytes, which notEnoughFreeSpace() sums up
    // again for its limit. Nothing here stands for a user's file; tests add those themselves.
    return {
        {QStringLiteral("dbBackup/b1"), QByteArray("backup")},
        {QStringLiteral("logs/a.log"), QByteArray(300, 'l')},
        {QStringLiteral("kavrimond.sqlite"), QByteArray(1000, 'd')},
        {QStringLiteral("versionCache/v/1"), QByteArray(2000, '1')},
        {QStringLiteral("versionCache/v/2"), QByteArray(2000, '2')},
    };
}

// The keys are paths relative to the folder, as appDataTestTree() returns them, so a tree filled
// from a map compares equal to that map. Stops at the first failed write and leaves the earlier
// files in place.
bool appDataTestFill(const QString &folder, const QMap<QString, QByteArray> &tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (!appDataTestWrite(folder + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// Tells the fault function below which file to act on, as that function has no captures. The value
// outlives a test but has no effect once cleanup() has removed the hook.
QString s_AppDataFailingFile;

bool appDataTestChangeFault(CFile::ChangeStep step, const CPath &path)
{
    // Returning true makes the step fail. Just the removal of this one file is hit; other steps on
    // it and removals of other files go through. The match is on the exact text, so the variable
    // must hold the absolute path in the form CPath gives.
    return step == CFile::CS_Remove && path.absolutePathAndName() == s_AppDataFailingFile;
}

QString appDataTestLogText(const QString &folder)
{
    // Joins the log files in whatever order the iterator finds them, so the result is fit for a
    // contains() check but not for comparing the order of lines across files.
    QString text;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        text += QString::fromUtf8(appDataTestRead(it.next()));
    return text;
}

} // namespace

// QtTest calls the private slots as tests, with init() and cleanup() around each one and around
// each data row; a slot ending in _data supplies the rows of the test it is named after. Helpers
// stay outside the slots section so that they are not run as tests.
class TestAppDataManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Parent of the folders the tests make for themselves. Its destructor deletes the whole tree,
    // so it goes last in cleanup().
    std::unique_ptr<QTemporaryDir> m_Root;
    std::unique_ptr<CAppDataTestManager> m_Manager;
    // The instance that was current before the test, not owned here; cleanup() puts it back.
    CAppDataManager *m_Previous = nullptr;
    // The data folder at the start of a test, "agent" below the root. Path rows such as
    // "agent/sub" or "AGENT/x" rely on this name.
    QString m_Old;
    // Where moves go. Its parent "target" can be given a device number of its own, which makes it
    // look like the root of another volume. init() does not create it.
    QString m_New;

    CSettings *settings() const { return CKernel::sSettings(); }

    // A data folder of the test's own, named by data-path.
    void useDataFolder(const QString &folder)
    {
        QVERIFY(QDir().mkpath(folder));
        settings()->initSetting(CSetting::DATA_PATH, true, folder, false, false);
        // Destroys the old manager before the next one is built. A lone reset(new ...) would
        // construct the second while the first was still alive.
        m_Manager.reset();
        m_Manager.reset(new CAppDataTestManager);
        // Only a raw pointer is handed over, so m_Manager must stay alive for as long as it is
        // installed.
        CAppDataManager::setInstanceForTesting(m_Manager.get());
    }

    // Gives the stored text and not a CPath, so that a test can check details such as the trailing
    // slash.
    QString dataPathSetting() const { return settings()->getSettingAsString(CSetting::DATA_PATH); }
    QString setting(CSetting::ID id) const { return settings()->getSettingAsString(id); }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Root.reset(new QTemporaryDir);
        QVERIFY(m_Root->isValid());
        m_Old = m_Root->filePath(QStringLiteral("agent"));
        m_New = m_Root->filePath(QStringLiteral("target/new"));
        // Fetches the outer instance before useDataFolder() installs the test's own; the other way
        // round, m_Previous would point to the test's manager and cleanup() would reinstall a
        // destroyed object.
        m_Previous = CAppDataManager::setInstanceForTesting(nullptr);
        useDataFolder(m_Old);
    }

    // Also runs after a failed test, so it must cope with a test that stopped halfway, for example
    // with the fault hook still set.
    void cleanup()
    {
        CFile::setChangeFaultForTesting(nullptr);
        // Comes before m_Manager.reset(), or the current instance would for a moment point to a
        // deleted manager.
        CAppDataManager::setInstanceForTesting(m_Previous);
        m_Manager.reset();
        // Both settings would otherwise carry over and give the next test a pending move or
        // clean-up.
        settings()->removeSetting(CSetting::NEW_DATA_PATH);
        settings()->removeSetting(CSetting::CLEANUP_DATA_PATH);
        // A finished move leaves the log running inside the new folder, so it is stopped before
        // m_Root deletes that folder.
        if (CLog *log = CKernel::sLogger())
            log->stopLogging();
        m_Fixture.reset();
        m_Root.reset();
    }

    void errorBitsMirroredOntoSpaces()
    {
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        const QSharedPointer<CSpace> photos = m_Fixture->addSpace(QStringLiteral("Photos"));
        QVERIFY(docs && photos);
        QSignalSpy changed(m_Manager.get(), &CAppDataManager::appDataErrorsChanged);

        // Asking for Error(0) means "no error at all": it holds while no bit is set and turns
        // false with the first one.
        QVERIFY(m_Manager->hasError(CAppDataManager::Error(0)));
        QVERIFY(!m_Manager->hasError(CAppDataManager::E_DataVolumeFull));
        m_Manager->setError(CAppDataManager::E_DataVolumeFull);
        // Setting a bit that is already set must not signal again, so two calls count as one
        // change. The two unsetError() calls below bring the count to 2 and not to 4.
        m_Manager->setError(CAppDataManager::E_DataVolumeFull);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_Manager->getErrors(), 1);
        QVERIFY(!m_Manager->hasError(CAppDataManager::Error(0)));
        QVERIFY(m_Manager->hasError(CAppDataManager::E_DataVolumeFull));
        // The Spaces existed before the error came up, so this covers passing the bit on to Spaces
        // already there. Both are checked because the error belongs to the data folder, which they
        // share.
        QVERIFY(docs->hasSpaceError(CSpace::E_DataVolumeFull));
        QVERIFY(photos->hasSpaceError(CSpace::E_DataVolumeFull));

        m_Manager->unsetError(CAppDataManager::E_DataVolumeFull);
        m_Manager->unsetError(CAppDataManager::E_DataVolumeFull);
        QCOMPARE(changed.count(), 2);
        QVERIFY(m_Manager->hasError(CAppDataManager::Error(0)));
        QVERIFY(!docs->hasSpaceError(CSpace::E_DataVolumeFull));
        QVERIFY(!photos->hasSpaceError(CSpace::E_DataVolumeFull));
    }

    // A thread that holds a Space's write lock asks for the volume while
    // another raises the data-folder error, which must take that Space's
    // lock: neither may wait for the other.
    void volumeInfoUnderSpaceLockWhileErrorSet()
    {
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        // Written by the two threads and polled by the test thread, hence atomic. The lambdas
        // capture by reference, so these must outlive both threads.
        std::atomic<bool> holderDone {false};
        std::atomic<bool> setterDone {false};
        std::atomic<bool> locked {false};
        std::atomic<bool> volumeValid {false};
        CAppDataManager *manager = m_Manager.get();
        std::unique_ptr<QThread> setter(QThread::create([&] {
            manager->setError(CAppDataManager::E_DataVolumeFull);
            setterDone = true;
        }));
        std::unique_ptr<QThread> holder(QThread::create([&] {
            // Held until the lambda ends, so getVolumeInfo() below runs with the write lock taken.
            // If setError() kept a lock that getVolumeInfo() needs while waiting for this Space,
            // the two threads would block each other.
            KM_SPACE_LOCKER(locker, docs.data(), CSpace::LK_Write);
            locked = true;
            // The setter has changed the bits and goes for this Space's lock.
            waitUntil([&] { return manager->getErrors() != 0; });
            volumeValid = manager->getVolumeInfo().isValid();
            holderDone = true;
        }));
        holder->start();
        // The setter starts only once the lock is held. Started earlier, it could finish before
        // the holder got going, and the test would pass without the two ever meeting.
        QVERIFY(waitUntil([&] { return locked.load(); }));
        setter->start();
        QVERIFY(waitUntil([&] { return holderDone.load() && setterDone.load(); }));
        // Both threads must have ended before the locals they refer to go out of scope; the done
        // flags are set slightly before that.
        QVERIFY(holder->wait(60000));
        QVERIFY(setter->wait(60000));
        QVERIFY(volumeValid.load());
        QVERIFY(docs->hasSpaceError(CSpace::E_DataVolumeFull));
    }

    void moveRefused_data()
    {
        QTest::addColumn<QString>("newPath"); // relative to the root; "<old>" the data folder
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Invalid new data path.");
        // With no new path set there is nothing to do, and that is not an error: the empty text is
        // the expected answer, as it is for a move onto the data folder itself.
        QTest::newRow("nothing pending") << QString() << QString();
        QTest::newRow("the data folder itself") << QStringLiteral("<old>") << QString();
        QTest::newRow("inside the data folder") << QStringLiteral("agent/sub") << invalid;
        QTest::newRow("containing the data folder") << QStringLiteral(".") << invalid;
        // Nesting is judged without regard to letter case, even where the file system would treat
        // "AGENT" and "agent" as two folders.
        QTest::newRow("inside by letter case") << QStringLiteral("AGENT/sub") << invalid;
        // "agent2" is a sibling of "agent" and not inside it, yet it is refused too, because its
        // path begins with the text of the data folder's path.
        QTest::newRow("text prefix") << QStringLiteral("agent2") << invalid;
        // "plain" is a file the test writes, so no folder can be created below it. This reaches
        // the failing creation, after the path itself has been accepted.
        QTest::newRow("below a plain file") << QStringLiteral("plain/new") << QStringLiteral("Unable to create new data path");
    }

    void moveRefused()
    {
        QFETCH(QString, newPath);
        QFETCH(QString, error);
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        // Needed by the row "below a plain file"; in the other rows it just lies next to the data
        // folder.
        QVERIFY(appDataTestWrite(m_Root->filePath(QStringLiteral("plain")), "x"));
        QString target;
        if (newPath == QLatin1String("<old>"))
            target = m_Old;
        else if (!newPath.isEmpty())
            target = QDir::cleanPath(m_Root->filePath(newPath));
        if (!target.isEmpty())
            QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, target));

        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), error);
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
        // A refusal keeps the pending path in the settings, so the request is not lost with the
        // error.
        QCOMPARE(settings()->getSettingAsCPath(CSetting::NEW_DATA_PATH), target.isEmpty() ? CPath() : CPath(target));
        QCOMPARE(appDataTestTree(m_Old), appDataTestItems());
        // Targets whose text begins with the old folder's path are left out, as the data folder
        // itself rightly holds a database. The comparison minds letter case, so "AGENT/sub" is
        // still checked.
        if (!target.isEmpty() && target != m_Old && !target.startsWith(m_Old))
            QVERIFY(!QFileInfo::exists(target + QStringLiteral("/kavrimond.sqlite")));
    }

    // A clean-up folder that could not be emptied is never a move's target.
    void moveIntoPendingCleanupFolderRefused()
    {
        const QString leftover = m_Root->filePath(QStringLiteral("leftover"));
        QVERIFY(appDataTestFill(leftover, appDataTestItems()));
        // With this one file refusing to go, the folder cannot be emptied and stays a pending
        // clean-up while the move looks at its target.
        s_AppDataFailingFile = leftover + QStringLiteral("/logs/a.log");
        CFile::setChangeFaultForTesting(&appDataTestChangeFault);
        QVERIFY(settings()->setSetting(CSetting::CLEANUP_DATA_PATH, leftover));
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, leftover));
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), QStringLiteral("Invalid new data path."));
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
    }

    void validatorRefusal()
    {
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        CPath target = docs->getSpaceRoot();
        // Puts the target inside a Space, a place the validator turns down for a data folder.
        target.append(CPath(QStringLiteral("data")));
        CPathValidator expected(target, false);
        QVERIFY(!expected.checkDataDir());
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, target.absolutePathAndName()));
        // The expected text comes from a validator of the test's own and not from a copied
        // sentence. checkDataDir() has to run first, as it produces the message; the next check
        // makes sure that two empty texts did not match.
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), expected.getErrorMsg());
        QVERIFY(!expected.getErrorMsg().isEmpty());
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
    }

    void notEnoughFreeSpace()
    {
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        qint64 total = 0;
        for (const QByteArray &content : appDataTestItems())
            total += content.size();
        QVERIFY(QDir().mkpath(m_New));
        CFakeVolumeSystem volumes;
        const QByteArray volumeRoot = QFile::encodeName(m_Root->filePath(QStringLiteral("target")));
        // Gives "target" a device of its own, so the volume's root is found there and the message
        // names this folder and not a mount point of the machine.
        volumes.m_DevicesByFolder.insert(volumeRoot, 0x7101);
        // With a fragment size of 1, block counts are plain bytes: 5305 bytes are available for
        // the 5306 the items need, so the move fails by a single byte.
        volumes.m_FragmentSize = 1;
        volumes.m_Blocks = 1000000;
        volumes.m_Available = quint64(total - 1);
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));

        const QString expected = QStringLiteral("There is not enough free disk space on %1.\nAvailable: %2\nRequired: %3")
                                     .arg(QFile::decodeName(volumeRoot),
                                         CStringHelper::bytesToTextRepresentation(total - 1, 0, 'f', 3, QLatin1Char(' ')),
                                         CStringHelper::bytesToTextRepresentation(total, 0, 'f', 3, QLatin1Char(' ')));
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), expected);
        // The space is checked before the first write: neither an item nor a marker may have
        // reached the new folder.
        QVERIFY(appDataTestTree(m_New).isEmpty());
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
        QCOMPARE(settings()->getSettingAsCPath(CSetting::NEW_DATA_PATH), CPath(m_New));
    }

    void moved_data()
    {
        QTest::addColumn<bool>("userFile");
        QTest::newRow("only agent items") << false;
        QTest::newRow("with a user file") << true;
    }

    void moved()
    {
        QFETCH(bool, userFile);
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        if (userFile)
            QVERIFY(appDataTestWrite(m_Old + QStringLiteral("/notes.txt"), "mine"));
        CFakeVolumeSystem volumes;
        // A device number of its own for the new folder's volume, looked for again after the move
        // to see that the manager has switched its volume information.
        volumes.m_DevicesByFolder.insert(QFile::encodeName(m_Root->filePath(QStringLiteral("target"))), 0x7102);
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        QList<QPair<int, int>> progress;
        connect(m_Manager.get(), &CAppDataManager::moveProgress, this,
            [&progress](int done, int total) { progress.append({done, total}); });

        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), QString());
        // The move restarts the log in the new folder. Stopping it here ends the writing before
        // the tree and the log text are read.
        CKernel::sLogger()->stopLogging();

        // The path is stored with a trailing slash, although the setting for the new path was
        // given without one.
        QCOMPARE(dataPathSetting(), m_New + QLatin1Char('/'));
        QVERIFY(setting(CSetting::NEW_DATA_PATH).isEmpty());
        QVERIFY(setting(CSetting::CLEANUP_DATA_PATH).isEmpty());
        QMap<QString, QByteArray> copied = appDataTestTree(m_New);
        // The copied logs/a.log stays in the comparison and other log files are dropped, as their
        // names and contents differ from run to run. erase() returns the next iterator, so the
        // loop must not advance a second time.
        for (auto it = copied.begin(); it != copied.end();) {
            // The log restarted in the new folder.
            it = it.key().startsWith(QLatin1String("logs/")) && it.key() != QLatin1String("logs/a.log")
                ? copied.erase(it)
                : std::next(it);
        }
        QCOMPARE(copied, appDataTestItems());
        QVERIFY(!QFileInfo::exists(m_New + QLatin1Char('/') + CAppDataManager::moveMarkerFileName()));
        QVERIFY(appDataTestLogText(m_New + QStringLiteral("/logs")).contains(QStringLiteral("moved data dir")));
        if (userFile) {
            // Only the agent's own items leave the old folder. A user's file stays and keeps the
            // folder alive; without one, the emptied folder is removed as well.
            QCOMPARE(appDataTestTree(m_Old), (QMap<QString, QByteArray> {{QStringLiteral("notes.txt"), "mine"}}));
        } else {
            QVERIFY(!QFileInfo::exists(m_Old));
        }
        QCOMPARE(m_Manager->getVolumeInfo().serialNumber(), quint32(0x7102));

        // (0,4), then each step's sub-steps inside its quarter, up to (4,4).
        QVERIFY(progress.size() > 5);
        QCOMPARE(progress.first(), qMakePair(0, 4));
        QCOMPARE(progress.last(), qMakePair(4, 4));
        int step = 0;
        // The first and last entries are checked above, so the loop covers what lies between them.
        // With a total of 12, a quarter is 3, and during step 1 the count may run from 3 to 6. An
        // entry (2,4) then ends step 1 and raises the lower bound for the following entries.
        for (int i = 1; i < progress.size() - 1; ++i) {
            const int done = progress.at(i).first;
            const int total = progress.at(i).second;
            QVERIFY2(total > 0 && total % 4 == 0, qPrintable(QStringLiteral("%1/%2").arg(done).arg(total)));
            if (total == 4 && done == step + 1) {
                ++step;
                continue;
            }
            const int quarter = total / 4;
            QVERIFY2(done >= step * quarter && done <= (step + 1) * quarter,
                qPrintable(QStringLiteral("step %1: %2/%3").arg(step).arg(done).arg(total)));
        }
        // (1,4), (2,4) and (3,4) must each have been seen; (4,4) is outside the loop, so the count
        // stops at 3.
        QCOMPARE(step, 3);
    }

    void cancelBetweenItems()
    {
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        const QString firstCopied = m_New + QStringLiteral("/logs/a.log");
        CAppDataManager *manager = m_Manager.get();
        // Runs while the move is still going on. The cancel comes with the first progress signal
        // after the log file exists, so the logs are copied and the version cache is not yet
        // begun.
        connect(manager, &CAppDataManager::moveProgress, this, [&](int, int) {
            if (QFileInfo::exists(firstCopied))
                manager->cancelMoveDirectory();
        });
        // A cancelled move returns the same empty text as a finished one. The settings tell them
        // apart: the new path is still pending and the data path unchanged.
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), QString());
        QCOMPARE(settings()->getSettingAsCPath(CSetting::NEW_DATA_PATH), CPath(m_New));
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
        // What was copied before the cancel is left in the new folder, complete, while the old
        // folder has lost nothing.
        QCOMPARE(appDataTestRead(firstCopied), QByteArray(300, 'l'));
        QCOMPARE(appDataTestRead(m_New + QStringLiteral("/dbBackup/b1")), QByteArray("backup"));
        QVERIFY(!QFileInfo::exists(m_New + QStringLiteral("/versionCache")));
        QCOMPARE(appDataTestTree(m_Old), appDataTestItems());
    }

    // A folder "logs" the move did not make is a user's: the move neither
    // removes it nor copies over it.
    void userItemsInNewFolderRefused()
    {
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        QVERIFY(appDataTestWrite(m_New + QStringLiteral("/logs/mine.txt"), "user"));
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), QStringLiteral("Invalid new data path."));
        // The whole tree is compared, so a marker file left behind by the refused move would show
        // here too.
        QCOMPARE(appDataTestTree(m_New), (QMap<QString, QByteArray> {{QStringLiteral("logs/mine.txt"), "user"}}));
        QCOMPARE(settings()->getDataPath(), CPath(m_Old));
        QCOMPARE(appDataTestTree(m_Old), appDataTestItems());
    }

    // A move killed in the middle of its copy completes at the next attempt.
    void interruptedMoveCompletesNextTime()
    {
        QVERIFY(appDataTestFill(m_Old, appDataTestItems()));
        // A file that does not share a name with the agent's items does not stand in the way of a
        // move, and it must still be there at the end.
        QVERIFY(appDataTestWrite(m_New + QStringLiteral("/readme.txt"), "user"));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Runs the move in a separate process, which is killed when it blocks at the database
        // file. A real kill leaves the new folder without any tidying up, which a cancel inside
        // this process could not show.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("appdatamoveprobe"),
                     {m_Old, m_New, QStringLiteral("kavrimond.sqlite")}, m_Root->path(), facts, &error),
            qPrintable(error));
        // The marker lasts until a move is finished; moved() checks that it is gone by then.
        QVERIFY(QFileInfo::exists(m_New + QLatin1Char('/') + CAppDataManager::moveMarkerFileName()));
        QVERIFY(QFileInfo::exists(m_New + QStringLiteral("/kavrimond.sqlite")));
        QVERIFY(!QFileInfo::exists(m_New + QStringLiteral("/versionCache/v/2")));
        // The killed copy left a truncated leftover behind as well.
        QVERIFY(appDataTestWrite(m_New + QStringLiteral("/kavrimond.sqlite"), "partial"));

        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        QCOMPARE(m_Manager->moveDataDirectoryToNewDataDirectory(), QString());
        CKernel::sLogger()->stopLogging();
        QCOMPARE(dataPathSetting(), m_New + QLatin1Char('/'));
        QMap<QString, QByteArray> expected = appDataTestItems();
        // The marker is not among the expected files, so the comparison also shows that the second
        // attempt removed it.
        expected.insert(QStringLiteral("readme.txt"), "user");
        QMap<QString, QByteArray> copied = appDataTestTree(m_New);
        for (auto it = copied.begin(); it != copied.end();)
            it = it.key().startsWith(QLatin1String("logs/")) && it.key() != QLatin1String("logs/a.log")
                ? copied.erase(it)
                : std::next(it);
        QCOMPARE(copied, expected);
        QVERIFY(!QFileInfo::exists(m_Old));
    }

    // A clean-up stopped before the database file keeps its setting and is
    // taken up again by the next call.
    void cleanupCutShortAndResumed()
    {
        const QString leftover = m_Root->filePath(QStringLiteral("leftover"));
        QVERIFY(appDataTestFill(leftover, appDataTestItems()));
        QVERIFY(settings()->setSetting(CSetting::CLEANUP_DATA_PATH, leftover));
        // The failing file lies in the version cache, which is cleaned before the database, so the
        // run stops with both still in place.
        s_AppDataFailingFile = leftover + QStringLiteral("/versionCache/v/2");
        CFile::setChangeFaultForTesting(&appDataTestChangeFault);
        {
            CLogCapture log;
            // An incomplete clean-up still returns an empty text; the log line and the setting
            // that remains are what show it.
            QCOMPARE(m_Manager->cleanup(), QString());
            QVERIFY(log.contains(QStringLiteral("not everything could be cleaned  up. Try on next start")));
        }
        QCOMPARE(settings()->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH), CPath(leftover));
        // The database goes last: it is still there.
        QVERIFY(QFileInfo::exists(leftover + QStringLiteral("/kavrimond.sqlite")));
        QVERIFY(QFileInfo::exists(leftover + QStringLiteral("/versionCache/v/2")));

        CFile::setChangeFaultForTesting(nullptr);
        QCOMPARE(m_Manager->cleanup(), QString());
        QVERIFY(setting(CSetting::CLEANUP_DATA_PATH).isEmpty());
        QVERIFY(!QFileInfo::exists(leftover));
    }

    void cleanupLeavesForeignFolderAlone()
    {
        const QString foreign = m_Root->filePath(QStringLiteral("foreign"));
        // Has a "logs" folder as a data folder does, but no kavrimond.sqlite.
        QVERIFY(appDataTestWrite(foreign + QStringLiteral("/logs/mine.txt"), "user"));
        QVERIFY(settings()->setSetting(CSetting::CLEANUP_DATA_PATH, foreign));
        CLogCapture log;
        QCOMPARE(m_Manager->cleanup(), QString());
        QVERIFY(log.contains(QStringLiteral("Left the clean-up folder alone")));
        QCOMPARE(appDataTestTree(foreign), (QMap<QString, QByteArray> {{QStringLiteral("logs/mine.txt"), "user"}}));
        // Unlike a clean-up that was cut short, this one drops its setting, so the folder is not
        // looked at again on later calls.
        QVERIFY(setting(CSetting::CLEANUP_DATA_PATH).isEmpty());
    }

    void checkNewDataDirectory_data()
    {
        // The words in angle brackets stand for folders known only when the test runs, and are
        // replaced there.
        QTest::addColumn<QString>("path"); // relative to the root; see below for the special ones
        QTest::addColumn<bool>("acceptExisting");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text"); // %1: the absolute path
        const QString error = QStringLiteral("Error");
        const QString choose = QStringLiteral("Please choose a different path");
        const QString exists = QStringLiteral("Path Already Exists");
        // Title and text are filled in with these general values even when the code is 0, so a
        // caller must go by the code and not by an empty text.
        QTest::newRow("empty") << QString() << false << 1 << error << choose;
        QTest::newRow("the data folder") << QStringLiteral("agent") << false << 1 << error << choose;
        QTest::newRow("the clean-up folder") << QStringLiteral("<cleanup>") << false << 2 << error << choose;
        QTest::newRow("the pending new folder") << QStringLiteral("<new>") << false << 1 << error << choose;
        QTest::newRow("inside the data folder") << QStringLiteral("agent/x") << false << 3 << QStringLiteral("Invalid Path") << choose;
        QTest::newRow("inside it by letter case") << QStringLiteral("AGENT/x") << false << 3 << QStringLiteral("Invalid Path") << choose;
        QTest::newRow("containing it") << QStringLiteral(".") << false << 3 << QStringLiteral("Invalid Path") << choose;
        QTest::newRow("another data folder") << QStringLiteral("olddata") << false << 4 << exists
                                             << QStringLiteral("'%1' seems to be already used as a Kavrimond Data location.\nPlease choose a different path");
        // The same folder as in the row above; accepting an existing one turns code 4 into 0.
        QTest::newRow("another data folder accepted") << QStringLiteral("olddata") << true << 0 << error << choose;
        QTest::newRow("a user's folder") << QStringLiteral("userdata") << false << 5 << exists << choose;
        // The home folder holds a notes.txt just like "userdata", yet it passes with 0 where that
        // one gives 5.
        QTest::newRow("the home folder") << QStringLiteral("<home>") << false << 0 << error << choose;
        QTest::newRow("inside a Space") << QStringLiteral("<space>") << false << 6 << error << QStringLiteral("<validator>");
        QTest::newRow("a fresh folder") << QStringLiteral("fresh") << false << 0 << error << choose;
    }

    void checkNewDataDirectory()
    {
        QFETCH(QString, path);
        QFETCH(bool, acceptExisting);
        QFETCH(int, code);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        const QString cleanupFolder = m_Root->filePath(QStringLiteral("leftover"));
        QVERIFY(QDir().mkpath(cleanupFolder));
        // Both settings are in force for all rows, so a path is judged with a clean-up and a move
        // pending at the same time.
        QVERIFY(settings()->setSetting(CSetting::CLEANUP_DATA_PATH, cleanupFolder));
        QVERIFY(settings()->setSetting(CSetting::NEW_DATA_PATH, m_New));
        QVERIFY(appDataTestFill(m_Root->filePath(QStringLiteral("olddata")), appDataTestItems()));
        QVERIFY(appDataTestWrite(m_Root->filePath(QStringLiteral("userdata/notes.txt")), "user"));
        const QString home = m_Fixture->homePath().absolutePathAndName();
        QVERIFY(appDataTestWrite(home + QStringLiteral("/notes.txt"), "user"));
        // Room enough on every volume, whatever this machine has.
        CFakeVolumeSystem volumes;
        volumes.m_FragmentSize = 1;
        // 100 GiB in all and 50 GiB free, counted in fragments of one byte, so no row can end in
        // the code for too little space.
        volumes.m_Blocks = quint64(100) * 1073741824;
        volumes.m_Available = quint64(50) * 1073741824;

        CPath target;
        if (path == QLatin1String("<cleanup>"))
            target = CPath(cleanupFolder);
        else if (path == QLatin1String("<new>"))
            target = CPath(m_New);
        else if (path == QLatin1String("<home>"))
            target = m_Fixture->homePath();
        else if (path == QLatin1String("<space>")) {
            target = docs->getSpaceRoot();
            target.append(CPath(QStringLiteral("inner")));
        } else if (!path.isEmpty())
            target = CPath(QDir::cleanPath(m_Root->filePath(path)));
        if (text == QLatin1String("<validator>")) {
            CPathValidator validator(target, false);
            QVERIFY(!validator.checkDataDir());
            // The validator's own message comes first, then the general request on a line of its
            // own.
            text = validator.getErrorMsg() + QStringLiteral("\nPlease choose a different path");
        } else if (text.contains(QLatin1String("%1"))) {
            text = text.arg(target.absolutePathAndName());
        }

        QString gotTitle;
        QString gotText;
        QCOMPARE(m_Manager->checkNewDataDirectory(target, acceptExisting, gotTitle, gotText), code);
        QCOMPARE(gotTitle, title);
        QCOMPARE(gotText, text);
        // Asking for the data folder itself drops a pending move.
        if (path == QLatin1String("agent"))
            QVERIFY(setting(CSetting::NEW_DATA_PATH).isEmpty());
    }

    // The new folder's volume must hold the version packages and 300 MiB.
    void checkNewDataDirectoryReserve_data()
    {
        QTest::addColumn<qint64>("spare"); // free bytes beyond packages + 300 MiB
        QTest::addColumn<int>("code");
        QTest::newRow("one byte short") << qint64(-1) << 7;
        QTest::newRow("exactly enough") << qint64(0) << 0;
    }

    void checkNewDataDirectoryReserve()
    {
        QFETCH(qint64, spare);
        QFETCH(int, code);
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        const qint64 packages = 5 * 1048576;
        // The package's size is what the check has to add to the reserve; without this record only
        // the reserve would be required.
        QVERIFY(m_Fixture->db().addPackage(docs->getSpaceID(), "r1", 1, {{QStringLiteral("Size"), packages}}) != 0);
        const QString volumeRoot = m_Root->filePath(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(volumeRoot));
        CFakeVolumeSystem volumes;
        volumes.m_DevicesByFolder.insert(QFile::encodeName(volumeRoot), 0x7103);
        volumes.m_FragmentSize = 1;
        volumes.m_Blocks = quint64(100) * 1073741824;
        // Taken from the manager's constant, so the limit follows if that changes. With a reserve
        // of 300 MiB this is 5242880 + 314572800 = 319815680 bytes; one byte less gives code 7,
        // exactly this much gives 0.
        const qint64 required = packages + CAppDataManager::s_NewDataFolderReserve;
        volumes.m_Available = quint64(required + spare);

        QString title;
        QString text;
        // m_New does not exist yet, only its parent does, so the free space has to be found
        // through a folder above the target.
        QCOMPARE(m_Manager->checkNewDataDirectory(CPath(m_New), false, title, text), code);
        if (code == 7) {
            QCOMPARE(title, QStringLiteral("Not enough free disk space"));
            QCOMPARE(text,
                QStringLiteral("There is not enough free disk space on %1.\n\nDelete one or more files to free disk space, "
                               "and then try again.\n\nAvailable: %2\nRequired: %3")
                    .arg(volumeRoot, CStringHelper::bytesToTextRepresentation(required - 1, 0, 'f', 3, QLatin1Char(' ')),
                        CStringHelper::bytesToTextRepresentation(required, 0, 'f', 3, QLatin1Char(' '))));
        }
    }
};

// The .moc include has to stay below the class, as the generated code needs its full definition.
KM_TEST_MAIN(TestAppDataManager)

#include "tst_appdatamanager.moc"
