/*
 * Boots the start-up controller on home folders under one temporary root and judges each boot by
 * its return value, its log and what it leaves on disk. initTestCase prepares a program folder and
 * a signed distributor text; a boot case then picks a home, calls loadSettings and runs
 * bootApplication on its own controller. tearDownBoot ends logging and the database while that
 * controller still lives, and the log files are read after that. Program folder, settings,
 * environment and task state belong to the whole process, so cases must put back what they change.
 * Two cases skip the boot and give checkDataDirLock a lock file that was removed beneath it.
 */
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QScopedPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegistrationData.h"
#include "app/QtLockedFile.h"
#include "app/StartUp.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "support/DistributorTestUtil.h"
#include "support/LockHolder.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// Returns false when the file cannot be opened or is written short. A folder that could not be
// made shows up as a failed open, so the result of mkpath is not tested.
bool writeBootFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// Everything the logger wrote into the log folder.
QString logFiles(const QString &folder)
{
    QString text;
    // Subfolders are not entered, and the order of the files is not defined, so callers may ask
    // only whether the text contains something. A missing folder gives an empty text.
    QDirIterator it(folder, {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// A database file whose version row says `version`, written by a program of
// this version.
bool writeVersionedDatabase(const QString &path, int version)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    bool ok = false;
    {
        // The connection and the query must be destroyed before removeDatabase, which otherwise
        // warns that the connection is still in use; the inner block sees to that. The connection
        // name keeps this apart from the default connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            // The row is inserted only if the table could be created, so a file that already has
            // tbl_control gives false. With version 52 the values become (52, '<kernel version>').
            ok = query.exec(QStringLiteral("CREATE TABLE tbl_control (ID INTEGER PRIMARY KEY, "
                                           "DatabaseVersion INTEGER, KernelVersion TEXT)"))
                && query.exec(QStringLiteral("INSERT INTO tbl_control (DatabaseVersion, KernelVersion) "
                                             "VALUES (%1, '%2')")
                                  .arg(version)
                                  .arg(CVersionNumber().toKernelString()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return ok;
}

// An empty list can mean a database without tables as well as one that did not open, so callers
// compare with the names they expect.
QStringList tableNames(const QString &path)
{
    QStringList names;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(path);
        if (db.open())
            names = db.tables();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    return names;
}

} // namespace

class TestStartupBoot : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    QString m_Program;
    // Signed once in initTestCase and shared by the boot cases; changed variants are made from
    // copies.
    QByteArray m_Distributor;
    // Raised only by newHome. The failures rows also use it to place files beside the current
    // home.
    int m_Case = 0;
    QString m_Home; // this case's home (and data) folder

    QString home(const QString &tail = QString()) const
    {
        return tail.isEmpty() ? m_Home : m_Home + QLatin1Char('/') + tail;
    }

    // A fresh home folder and the settings loaded for it.
    void loadSettings(const QString &homeFolder, const QByteArray &distributor)
    {
        // m_Home changes first, since home() and the option passed below depend on it. A failed
        // QVERIFY in this helper returns from the helper only; the calling test goes on, though it
        // is marked as failed.
        m_Home = homeFolder;
        // The previous controller's end stopped the agent.
        CTask::setApplicationState(CTask::AppStateRunning);
        // The program folder is shared by the cases, so the file of the previous one has to go
        // first. A null array means "no file"; an empty one that is not null would still write an
        // empty file.
        QFile::remove(m_Program + QStringLiteral("/DISTRIBUTOR"));
        if (!distributor.isNull())
            QVERIFY(writeBootFile(m_Program + QStringLiteral("/DISTRIBUTOR"), distributor));
        // Cases that write kavrimond.settings call loadSettings a second time, because the file
        // has to exist before the settings are read.
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Home});
    }

    QString newHome()
    {
        // Only names the folder, as in case1/home for the first call; creating it is left to the
        // boot or to the case.
        return m_Root.filePath(QStringLiteral("case%1/home").arg(++m_Case));
    }

    // Lets go of what a boot left behind, so the next case starts clean.
    void tearDownBoot()
    {
        // Also called after boots that failed before the database started, so both calls have to
        // cope with nothing to end.
        CKernel::sLogger()->stopLogging();
        CDataBase::instance()->shutDown(true);
    }

private slots:
    void initTestCase()
    {
        // The boot cases call bootApplication without initKM, where the agent seeds the generator,
        // so it is seeded here once.
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        // Keeps whatever looks up the user's home inside the temporary root. LANG is set so that
        // its absence is met only in withoutLang.
        qputenv("HOME", QFile::encodeName(m_Root.filePath(QStringLiteral("user"))));
        qputenv("LANG", "C.UTF-8");
        m_Program = m_Root.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(m_Program));
        CSettings::setProgramDirectoryForTesting(CPath(m_Program));
        // A skip in initTestCase skips all the test functions, so none of them runs with an empty
        // m_Distributor.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        m_Distributor = signDistributorWithDevKey("code=acme\nreg-server-name=Acme\n", m_Root.path());
        QVERIFY(!m_Distributor.isEmpty());
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Runs after each data row, also a failed one, and undoes the stopping state some of them
    // leave. The test for an empty m_Home matters: before the first loadSettings, home("logs")
    // would be "/logs", a folder outside the temporary root.
    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        // Logging restarted in a new data folder moves the previous logs
        // folder into the new one: clear this case's logs so that the next
        // case reads only what it logged itself.
        if (!m_Home.isEmpty())
            QDir(home(QStringLiteral("logs"))).removeRecursively();
    }

    void initKM()
    {
        CStartUp controller;
        QCOMPARE(CKernel::startUp(), &controller);
        QVERIFY(controller.initKM());
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    void controllerRecordsItself()
    {
        QCOMPARE(CKernel::startUp(), nullptr);
        {
            CStartUp controller;
            QCOMPARE(CStartUp::s_Self, &controller);
            QVERIFY(!controller.dataBaseStarted());
            QVERIFY(!controller.isRegistrationBooted());
            QVERIFY(!controller.dataModelsInitialized());
        }
        QCOMPARE(CKernel::startUp(), nullptr);
    }

    void success()
    {
        // Several parent folders are missing too, so the boot has to create the whole path. The
        // check that follows shows that loading the settings did not already do it.
        loadSettings(m_Root.filePath(QStringLiteral("fresh/a/b/home")), m_Distributor);
        QVERIFY(!QFileInfo::exists(home()));
        {
            CStartUp controller;
            QVERIFY(controller.bootApplication());
            QVERIFY(controller.dataBaseStarted());
            QVERIFY(QFileInfo(home()).isDir());
            QVERIFY(controller.dataDirLock() && controller.dataDirLock()->isLocked());
            QCOMPARE(CLockHolder::probe(home(QStringLiteral(".lock"))), QByteArray("BUSY"));
            QVERIFY(CKernel::sTaskManager());

            bool ok = false;
            CDBQuery query = CDBQuery::mkQuery(
                QStringLiteral("SELECT DatabaseVersion FROM tbl_control"), &ok);
            int rows = 0;
            QVERIFY(ok && query.execute(&rows));
            QCOMPARE(rows, 1);
            QVERIFY(query.next());
            // A new database carries version 51, which makes the 52 of the failures row one too
            // new. When the database version is raised, both numbers have to follow.
            QCOMPARE(query.valueAsInt(0, nullptr, true), 51);
            tearDownBoot();
        }
        // The controller's end released the lock and removed its file.
        QVERIFY(!QFileInfo::exists(home(QStringLiteral(".lock"))));
        const QString log = logFiles(home(QStringLiteral("logs")));
        QVERIFY2(log.contains(QStringLiteral("Version: ") + CVersionNumber().toGuiString(true)), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("Distributor-Information: ACME")));
        QVERIFY(log.contains(QStringLiteral("RegServerName Acme")));
        QVERIFY(!log.contains(QStringLiteral("[Error]")));
        QVERIFY(tableNames(home(QStringLiteral("kavrimond.sqlite"))).contains(QStringLiteral("tbl_control")));

        // A second start on the same, now current, file.
        loadSettings(home(), m_Distributor);
        // The database file now exists, so this boot opens it instead of creating it.
        CStartUp again;
        QVERIFY(again.bootApplication());
        tearDownBoot();
    }

    void failures_data()
    {
        // The kind selects the preparation in failures(). The markers %home and %kernel in the
        // expected text are filled in there, as their values are known only at run time. The
        // absent text mostly names a later boot step, which shows where the boot stopped; in two
        // rows it is "[Error]", so the refusal must not be logged as an error.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // in the log; empty for nothing
        QTest::addColumn<QString>("absent"); // must not be logged

        QTest::newRow("not running") << "stopping" << "" << "[Error]";
        QTest::newRow("signature not verified")
            << "tampered" << "Could not verify DISTRIBUTOR file signature" << "Version:";
        QTest::newRow("no DISTRIBUTOR file")
            << "no distributor" << "Could not verify DISTRIBUTOR file signature" << "Version:";
        QTest::newRow("home not creatable")
            << "home under file" << "Failed to create folder:\n%home/" << "Version:";
        QTest::newRow("data folder not creatable")
            << "data under file" << "Failed to create folder:\n%home/blocker/data/" << "Version:";
        QTest::newRow("lock file not openable")
            << "lock is folder" << "failed to open file:" << "[Error]";
        QTest::newRow("move failed")
            << "move" << "Moving palvorine Data location" << "Starting Database";
        QTest::newRow("registration data not loadable")
            << "registration" << "Failed to read or decrypt registration information" << "Starting background tasks";
        QTest::newRow("newer database")
            << "version 52"
            << "Cannot access Database: the database was created by version %kernel of "
               "Kavrimond. Upgrade is required."
            << "Loading Registration Data";
    }

    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(QString, absent);

        // Each row starts from a normal load. Tampering turns "acme" into "acmf" but leaves the
        // length and the signature as they were; "Acme" differs in case and stays.
        loadSettings(newHome(), kind == QLatin1String("tampered")
                ? QByteArray(m_Distributor).replace("acme", "acmf")
                : kind == QLatin1String("no distributor") ? QByteArray() : m_Distributor);
        QString dataFolder = home();
        if (kind == QLatin1String("home under file")) {
            // A plain file stands where a parent folder is needed, so creating the home fails
            // whatever the user's rights. The second load moves m_Home below that file.
            QVERIFY(writeBootFile(m_Root.filePath(QStringLiteral("case%1/plain").arg(m_Case)), "x"));
            loadSettings(m_Root.filePath(QStringLiteral("case%1/plain/home").arg(m_Case)), m_Distributor);
        } else if (kind == QLatin1String("data under file")) {
            QVERIFY(writeBootFile(home(QStringLiteral("blocker")), "x"));
            QVERIFY(writeBootFile(home(QStringLiteral("kavrimond.settings")),
                "[Settings]\ndata-path=" + home(QStringLiteral("blocker/data")).toUtf8() + "\n"));
            loadSettings(home(), m_Distributor);
            // Makes sure the setting was really read; otherwise the boot could use the default
            // folder and the row would test nothing.
            QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(home(QStringLiteral("blocker/data"))));
        } else if (kind == QLatin1String("lock is folder")) {
            // A folder in place of the lock file cannot be opened for writing.
            QVERIFY(QDir().mkpath(home(QStringLiteral(".lock"))));
        } else if (kind == QLatin1String("move")) {
            QVERIFY(writeBootFile(home(QStringLiteral("kavrimond.settings")),
                "[Settings]\nnew-data-path=" + home(QStringLiteral("elsewhere")).toUtf8() + "\n"));
            loadSettings(home(), m_Distributor);
        } else if (kind == QLatin1String("version 52")) {
            QVERIFY(writeVersionedDatabase(home(QStringLiteral("kavrimond.sqlite")), 52));
        } else if (kind == QLatin1String("stopping")) {
            // Has to come after loadSettings, which sets the state to running.
            CTask::setApplicationState(CTask::AppStateStopping);
        } else if (kind == QLatin1String("registration")) {
            // A registration file of an older installation that does not
            // decrypt, and no "-tmp" copy.
            QByteArray damaged;
            // The stream puts a four-byte length before the 18 bytes of text, so the file has 22
            // bytes and reads back as a well-formed byte array whose content is no registration.
            QDataStream stream(&damaged, QIODevice::WriteOnly);
            stream << QByteArray("not a registration");
            QVERIFY(writeBootFile(home(QStringLiteral("registration.kavrimond")), damaged));
        }
        // Done after the branches, because "home under file" changes m_Home there.
        expected.replace(QStringLiteral("%home"), m_Home);
        expected.replace(QStringLiteral("%kernel"), CVersionNumber().toKernelString());

        QString log;
        {
            // Some rows never get a folder for log files, so the capture supplies their lines. The
            // tag is put before each text so that "[Error]" can be searched for as in the files.
            CLogCapture capture;
            CStartUp controller;
            QVERIFY(!controller.bootApplication());
            tearDownBoot();
            for (const CLogCapture::Entry &entry : capture.entries())
                log += entry.context.tag() + QLatin1Char(' ') + entry.text + QLatin1Char('\n');
        }
        // A line may now be present twice, which does no harm as the text is only searched.
        log += logFiles(home(QStringLiteral("logs")));
        if (!expected.isEmpty())
            QVERIFY2(log.contains(expected), qPrintable(log));
        QVERIFY2(!log.contains(absent), qPrintable(log));

        if (kind == QLatin1String("move")) {
            // Not tried again: the next start boots from the old folder.
            QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::NEW_DATA_PATH).isEmpty());
            // The settings are read from the home again, so the cleared value must have been
            // stored too, or this boot would meet the move once more.
            loadSettings(home(), m_Distributor);
            CStartUp again;
            QVERIFY(again.bootApplication());
            QCOMPARE(CKernel::sSettings()->getDataPath(), CPath(home()));
            tearDownBoot();
        } else if (kind == QLatin1String("version 52")) {
            // The refused boot must not have added tables to the newer file.
            QCOMPARE(tableNames(home(QStringLiteral("kavrimond.sqlite"))),
                QStringList {QStringLiteral("tbl_control")});
        } else if (kind == QLatin1String("lock is folder")) {
            // A lock file that cannot be opened ends in the same message as one that is held by
            // another agent.
            QVERIFY(log.contains(QStringLiteral("Data dir is locked. Exit.")));
        }
    }

    // Without a Qt application object (in a child process: every test
    // program has one) the translations and the initialisation fail, and
    // neither reports anything.
    void withoutApplicationObject()
    {
        QProcess child;
        child.start(testHelperPath(QStringLiteral("noappprobe")), QStringList());
        QVERIFY(child.waitForStarted());
        // If the time runs out the test returns, and the destructor of QProcess kills the child.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(out.contains("TRANSLATIONS 0\n"), out.constData());
        QVERIFY2(out.contains("INITKM 0\n"), out.constData());
        QVERIFY2(out.contains("LOGGED 0\n"), out.constData());
    }

    // Another agent holds the data folder: five tries over about half a
    // second, then boot gives up and leaves the lock file to its holder.
    void dataFolderLockedElsewhere()
    {
        loadSettings(newHome(), m_Distributor);
        // The holder needs the folder for its lock file, so it is made before the boot could do
        // it.
        QVERIFY(QDir().mkpath(home()));
        CLockHolder holder;
        QVERIFY(holder.hold(home(QStringLiteral(".lock"))));
        QElapsedTimer timer;
        {
            CStartUp controller;
            timer.start();
            QVERIFY(!controller.bootApplication());
            tearDownBoot();
        }
        // Five pauses of 100 ms make 500 ms; the limit of 450 leaves some room for timers that
        // fire early, while four pauses would give only 400. The time also includes the teardown.
        const qint64 elapsed = timer.elapsed();
        // Five tries 100 ms apart; the holder never lets go, so a boot that
        // kept trying would never have returned.
        QVERIFY2(elapsed >= 450, qPrintable(QString::number(elapsed)));
        QVERIFY(QFileInfo::exists(home(QStringLiteral(".lock"))));
        QCOMPARE(CLockHolder::probe(home(QStringLiteral(".lock"))), QByteArray("BUSY"));
        const QString log = logFiles(home(QStringLiteral("logs")));
        QVERIFY2(log.contains(QStringLiteral("[Info]")) && log.contains(QStringLiteral("Data dir is locked. Exit."))
                && log.contains(home()), qPrintable(log));
    }

    void withoutLang()
    {
        loadSettings(newHome(), m_Distributor);
        const QByteArray lang = qgetenv("LANG");
        qunsetenv("LANG");
        CLogCapture capture;
        bool booted = false;
        {
            CStartUp controller;
            booted = controller.bootApplication();
            tearDownBoot();
        }
        // Restored before the first check, because a failing QVERIFY returns at once and would
        // leave the later cases without LANG. The result is therefore kept in a variable until
        // here.
        qputenv("LANG", lang);
        QVERIFY(booted);
        QVERIFY(capture.contains(
            QStringLiteral("no 'LANG' in environment found. Non-ASCII characters may not work.")));
    }

    // The previous owner removed ".lock" after this holder opened it, and a
    // third process created and locked a new one: the old inode must not
    // count as the lock.
    void replacedLockFileIsNoLock()
    {
        const QString path = m_Root.filePath(QStringLiteral("race/.lock"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        CStartUp controller;
        QScopedPointer<QtLockedFile> lock(new QtLockedFile(path));
        QVERIFY(lock->open(QIODevice::ReadWrite, QtLockedFile::RemoveOnCloseIfLocked));
        // The open file lives on without a name, so what the lock object holds is no longer what
        // the path leads to.
        QVERIFY(QFile::remove(path));
        CLockHolder third;
        QVERIFY(third.hold(path));

        // The pointer is passed by reference and may come back empty or with another object, hence
        // the test for null.
        QVERIFY(!controller.checkDataDirLock(lock, CPath(path)));
        QVERIFY(lock.isNull() || !lock->isLocked());
        // Closing removes the file only if it is locked. This one is not, so the file now at the
        // path must stay.
        lock.reset();
        // The third process's file is untouched.
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(CLockHolder::probe(path), QByteArray("BUSY"));
    }

    // Without a third process the holder opens the path anew and locks it.
    void removedLockFileIsCreatedAgain()
    {
        const QString path = m_Root.filePath(QStringLiteral("race2/.lock"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        CStartUp controller;
        QScopedPointer<QtLockedFile> lock(new QtLockedFile(path));
        QVERIFY(lock->open(QIODevice::ReadWrite, QtLockedFile::RemoveOnCloseIfLocked));
        QVERIFY(QFile::remove(path));
        QVERIFY(controller.checkDataDirLock(lock, CPath(path)));
        QVERIFY(lock->isLocked());
        QCOMPARE(lock->lockScope(), 1);
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(CLockHolder::probe(path), QByteArray("BUSY"));
        // This time the lock is held, so closing removes the file, unlike in the case above.
        lock.reset();
        QVERIFY(!QFileInfo::exists(path));
    }
};

KM_TEST_MAIN(TestStartupBoot)

#include "tst_startupboot.moc"
