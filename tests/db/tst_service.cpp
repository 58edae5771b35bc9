/*
 * Tests the database service: its single instance, its start and shutdown, and its handling of the
 * folder for SQLite's temporary files. Before each test init() makes a new data folder and points
 * the default SQLite connection at a database in it; cleanup() releases the connections and then
 * drops the folder. The service under test is mostly a local object given tempFolder(), and
 * results are read from the file system and the captured log. What happens at process exit cannot
 * be seen from inside the test, so those cases run a helper program and check its exit code and
 * output.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

class TestService : public QObject
{
    Q_OBJECT

private:
    // Null between tests: init() fills it and cleanup() empties it, so no test sees the files of
    // another.
    QScopedPointer<QTemporaryDir> m_Dir;
    // The settings store derives its data folder from HOME once.
    QTemporaryDir m_Home;

    // The data folder holds the database file, so removing an empty
    // temporary folder never climbs further up.
    QString dataPath(const QString &tail = QString()) const
    {
        return tail.isEmpty() ? m_Dir->path() : m_Dir->filePath(tail);
    }

    CPath tempFolder() const { return CPath(dataPath(QStringLiteral("sqltemp"))); }

    // Writes a single byte, which is enough to show later whether the file survived.
    static bool writeFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    }

    // Running a statement is what opens the connection. IF NOT EXISTS lets a test call this again
    // on the same file after a restart of the service.
    static bool touchDatabase()
    {
        bool ok = false;
        CDBQuery query
            = CDBQuery::mkQuery(QStringLiteral("CREATE TABLE IF NOT EXISTS tbl_probe ( x )"), &ok);
        return ok && query.execute();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // This has to run before anything asks for the settings, or their data folder would lie in
        // the real home folder.
        qputenv("HOME", QFile::encodeName(m_Home.path()));
    }

    void init()
    {
        m_Dir.reset(new QTemporaryDir);
        QVERIFY(m_Dir->isValid());
        // The options name the temporary folder, but it is not created here: a test makes it
        // itself or leaves that to startUp().
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
            CDBConnectOptions(dataPath(QStringLiteral("kavrimond.sqlite")), QString(), QString(),
                QString(), CDBConnectOptions::sqliteConnectOptions(tempFolder().toNative()), 0));
    }

    void cleanup()
    {
        // Connections go first, because they hold files open in the folder that the next line
        // removes.
        CDBConnection::releaseAll();
        m_Dir.reset();
    }

    void singleInstance()
    {
        CDataBase *service = CDataBase::instance();
        QVERIFY(service);
        QCOMPARE(CDataBase::instance(), service);
        QVERIFY(CDataBase::exists());
        QVERIFY(!CDataBase::isDestroyed());
        QVERIFY(service->isRunning());
        // The preset text shows that the call clears its argument: it reports success and leaves
        // the version empty.
        QString version = QStringLiteral("something");
        QVERIFY(service->getServerVersion(version));
        QVERIFY(version.isEmpty());
    }

    // Once the statics are gone at exit, the service is not made again.
    void noInstanceAfterExit()
    {
        QProcess child;
        child.start(
            testHelperPath(QStringLiteral("dbengineprobe")), {QStringLiteral("exit-instance")});
        QVERIFY(child.waitForFinished(30000));
        // The exit code means something only after a normal exit, so the status is checked first.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("null destroyed gone\n"));
    }

    // The application thread's connection left open and other threads whose
    // connections end while the process exits: the exit is clean (under the
    // sanitizer builds no leak of the statements and no lock destroyed under
    // a thread that still releases it).
    void exitWhileThreadsEndTheirConnections()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Every round has its own path, "0", "1" or "2", so none meets the data of another, and
        // repeating gives the threads' timing a chance to differ.
        for (int round = 0; round < 3; ++round) {
            const QString data = folder.filePath(QString::number(round));
            QProcess child;
            child.start(testHelperPath(QStringLiteral("dbengineprobe")),
                {QStringLiteral("exit-with-threads"), data});
            QVERIFY(child.waitForFinished(120000));
            // Read before the checks so that a failure prints what the child reported.
            const QByteArray errors = child.readAllStandardError();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit, errors.constData());
            QVERIFY2(child.exitCode() == 0, errors.constData());
            QCOMPARE(child.readAllStandardOutput(), QByteArray("written 5\n"));
        }
    }

    void startUpPreparesTheTemporaryFolder_data()
    {
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("missing") << false;
        QTest::newRow("empty") << true;
    }

    void startUpPreparesTheTemporaryFolder()
    {
        QFETCH(bool, folderExists);
        // One byte is no SQLite database, yet startUp() has to succeed and leave the file in
        // place.
        QVERIFY(writeFile(dataPath(QStringLiteral("kavrimond.sqlite"))));
        if (folderExists)
            QVERIFY(QDir().mkpath(tempFolder().absolutePathAndName()));

        CLogCapture log;
        CDataBase service;
        QVERIFY(service.startUp(tempFolder()));
        QCOMPARE(service.sqlTempFolder(), tempFolder());
        QVERIFY(QFileInfo(tempFolder().absolutePathAndName()).isDir());
        // Both rows end in the same state, an existing empty folder, and neither a missing nor an
        // empty one counts as a critical error.
        QVERIFY(QDir(tempFolder().absolutePathAndName()).isEmpty());
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
        QVERIFY(QFile::exists(dataPath(QStringLiteral("kavrimond.sqlite"))));
    }

    // Without a folder the service takes the settings' one below the data path.
    void startUpTakesTheSettingsFolder()
    {
        CDataBase service;
        QVERIFY(service.startUp());
        const CPath expected = CKernel::sSettings()->localSQLTempFolder();
        QCOMPARE(service.sqlTempFolder(), expected);
        // Shows that the redirected HOME took effect. This folder lies outside m_Dir, so cleanup()
        // does not remove it.
        QVERIFY(expected.absolutePathAndName().startsWith(m_Home.path()));
        QVERIFY(QFileInfo(expected.absolutePathAndName()).isDir());
        QVERIFY(service.shutDown(true));
    }

    // Files left in the folder keep it: the failed removal is logged once
    // and nothing is deleted.
    void startUpKeepsAFolderThatHoldsFiles()
    {
        QVERIFY(QDir().mkpath(tempFolder().absolutePathAndName()));
        const QString leftover = dataPath(QStringLiteral("sqltemp/etilqs_leftover"));
        QVERIFY(writeFile(leftover));

        CLogCapture log;
        CDataBase service;
        QVERIFY(service.startUp(tempFolder()));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(QFile::exists(leftover));
    }

    void shutDownEndsConnectionsAndRemovesTheFolder()
    {
        // The marker lies beside the temporary folder and shows that removal stops at that folder.
        QVERIFY(writeFile(dataPath(QStringLiteral("marker"))));
        CDataBase service;
        QVERIFY(service.startUp(tempFolder()));
        QVERIFY(touchDatabase());
        // The write-ahead log lives while a connection is open.
        const QString wal = dataPath(QStringLiteral("kavrimond.sqlite-wal"));
        QVERIFY(QFile::exists(wal));

        QVERIFY(service.shutDown(false));
        // SQLite deletes the log when the last connection closes cleanly, so its absence shows
        // that the connection has ended.
        QVERIFY(!QFile::exists(wal));
        QVERIFY(!QFileInfo::exists(tempFolder().absolutePathAndName()));
        QVERIFY(QFile::exists(dataPath(QStringLiteral("marker"))));

        // Started again, as when the schema engine replaced the file.
        QVERIFY(service.startUp(tempFolder()));
        QVERIFY(QFileInfo(tempFolder().absolutePathAndName()).isDir());
        QVERIFY(touchDatabase());
        // kill() has to leave the same state behind as shutDown(): no open connection and no
        // temporary folder.
        QVERIFY(service.kill());
        QVERIFY(!QFile::exists(wal));
        QVERIFY(!QFileInfo::exists(tempFolder().absolutePathAndName()));
    }

    void shutDownBeforeStartUpTouchesNoFolder()
    {
        QVERIFY(QDir().mkpath(tempFolder().absolutePathAndName()));
        // Opens a connection without startUp(), so the service has not been told of any temporary
        // folder.
        QVERIFY(touchDatabase());
        CDataBase service;
        CLogCapture log;
        QVERIFY(service.shutDown(true));
        QVERIFY(!QFile::exists(dataPath(QStringLiteral("kavrimond.sqlite-wal"))));
        // The connection is ended all the same, but the folder stays, and nothing is logged at any
        // level.
        QVERIFY(QFileInfo(tempFolder().absolutePathAndName()).isDir());
        QVERIFY(log.entries().isEmpty());
    }
};

KM_TEST_MAIN(TestService)
#include "tst_service.moc"
