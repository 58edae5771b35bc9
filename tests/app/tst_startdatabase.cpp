/*
 * Runs the start-up of the database and the disconnecting of Space folders against real SQLite
 * files. A case gets a fresh home from newCase(), a database file from makeFixture() and perhaps
 * backups, then starts the controller and closes the database with endCase(); only after that is
 * the file dumped as text over a separate connection and compared. The import of backups and the
 * disconnecting of a folder are replaced for the whole run by doubles that note their calls in
 * globals, which have to be cleared before a case relies on them. The last test upgrades in a
 * child process, kills it midway and expects a second run to reach the same content as an
 * undisturbed one.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpacePhaseUtils.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DataBase.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBOldLayout.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// Space counts the backup double reports, by file name; -1: unreadable.
QHash<QString, int> g_StartDbBackupCounts;
// Filled in the order of the calls, so a comparison also checks which backup was tried first and
// where the search stopped.
QStringList g_StartDbBackupsRead;
QStringList g_StartDbDisconnected;
// Folder name for which the disconnect double reports failure; while it is empty, named folders
// succeed.
QString g_StartDbDisconnectFails;

// Stands in for the import. A count of 0 is a readable backup without Spaces and returns true; -1
// returns false. A name that was not registered counts as 0.
bool startDbImportDouble(const CPath &file, bool rewrite, int &spaceCount)
{
    // A rewriting call is refused before it is noted, so it doesn't show up in the list of backups
    // read.
    if (rewrite)
        return false;
    const QString name = QFileInfo(file.absolutePathAndName()).fileName();
    g_StartDbBackupsRead << name;
    spaceCount = g_StartDbBackupCounts.value(name, 0);
    return spaceCount >= 0;
}

// The folder is noted before the result is decided, so one that fails is in the list as well.
bool startDbDisconnectDouble(const CPath &folder)
{
    const QString name = QFileInfo(folder.absolutePathAndName()).fileName();
    g_StartDbDisconnected << name;
    return name != g_StartDbDisconnectFails;
}

// The file's schema and every row of every table, read through a connection
// of its own (the agent's may be shut down).
QStringList startDbDump(const QString &path)
{
    QStringList dump;
    {
        // The handle and its queries live in this inner block because they must be gone before
        // removeDatabase() below; Qt warns about a connection that is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("dump"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery tables(db);
            // Sorting by type and name, and the rows below by rowid, makes dumps of two files
            // comparable line by line.
            tables.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
            QStringList names;
            while (tables.next()) {
                dump << tables.value(0).toString() + '|' + tables.value(1).toString() + '|'
                        + tables.value(2).toString();
                if (tables.value(0).toString() == QLatin1String("table"))
                    names << tables.value(1).toString();
            }
            for (const QString &name : qAsConst(names)) {
                QSqlQuery rows(db);
                // A table name can't be bound as a parameter, so it is put into the text. The
                // names come from the file's own schema.
                rows.exec(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(name));
                while (rows.next()) {
                    QStringList cells;
                    for (int i = 0; i < rows.record().count(); ++i)
                        cells << rows.value(i).toString();
                    // A row reads "table:first|second|third". Field 0 of a split at '|' therefore
                    // carries the table name along with the first column, and field 1 is the
                    // second column. NULL and an empty text look the same here.
                    dump << name + ':' + cells.join('|');
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dump"));
    return dump;
}

QStringList startDbVersions(const QString &path)
{
    QStringList versions;
    for (const QString &row : startDbDump(path)) {
        // The colon picks out rows and leaves out the schema line, which starts with "table|".
        // From "tbl_control:1|51|x" the result is "51". One entry per row is returned, so an
        // upgrade that adds a row shows both versions.
        if (row.startsWith(QLatin1String("tbl_control:")))
            versions << row.section('|', 1, 1);
    }
    return versions;
}

// The controller with its start-up texts kept.
class CStartDbController : public CStartUp
{
public:
    // In the order shown. It goes with the controller, so a test that reads it later has to copy
    // it first.
    QStringList m_Messages;
    void showStartupMessage(QString text) override { m_Messages << text; }
};

} // namespace

class TestStartDatabase : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    // Raised by newCase(), so each case has a folder of its own and finds no database or backup of
    // an earlier one.
    int m_Case = 0;
    QString m_Home;
    QString m_DbPath;
    QString m_BackupFolder;
    QString m_Template; // folder of the fixture files built by makeFixture()

    // A fresh home (and data) folder with its settings.
    void newCase()
    {
        m_Home = m_Root.filePath(QStringLiteral("case%1").arg(++m_Case));
        QVERIFY(QDir().mkpath(m_Home));
        CTask::setApplicationState(CTask::AppStateRunning);
        // Has to come before the database name is asked for, as the file belongs to the home given
        // here.
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + m_Home});
        m_DbPath = CKernel::sSettings()->DBDataBaseName();
        // Neither QFile::open() nor QFile::copy() creates missing folders, and makeFixture() uses
        // both on this path.
        QVERIFY(QDir().mkpath(QFileInfo(m_DbPath).absolutePath()));
        m_BackupFolder = m_Home + QStringLiteral("/backups");
        QVERIFY(QDir().mkpath(m_BackupFolder));
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, m_BackupFolder);
        // A failed upgrade switches this setting on, and a start that finds it on rebuilds the
        // tables, so cases begin with it off.
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, false);
        // Decides which backups count as the user's own: with this name, those starting with
        // "alice_".
        CKernel::sRegServer()->setRegUserName(QStringLiteral("alice"));
        CKernel::sSettings()->setSyncToFileSystemSupported(true);
        // Only the globals of the import double are cleared here. Tests of the folder disconnect
        // clear theirs themselves.
        g_StartDbBackupCounts.clear();
        g_StartDbBackupsRead.clear();
    }

    // Builds a fixture with `fill` on a database of its own and puts the file
    // where the agent looks for its database. Kind "none" writes no file,
    // "empty" a file of 0 bytes.
    void makeFixture(const QString &kind, int version, const QString &kernel)
    {
        if (kind == QLatin1String("none"))
            return;
        if (kind == QLatin1String("empty")) {
            QFile file(m_DbPath);
            // Opening for writing is enough to create the file; nothing is put into it.
            QVERIFY(file.open(QIODevice::WriteOnly));
            return;
        }
        QString built;
        {
            // The fixture lives only in this block, so it is gone before the controller opens the
            // copy.
            CDBFixture db;
            QVERIFY(db.isValid());
            built = db.filePath();
            // "current" keeps today's tables and changes only the stored version, so its version 1
            // rows test the decision by number and not an old layout. The other kinds get the
            // layout of the given version.
            if (kind == QLatin1String("current")) {
                QVERIFY(storeSchemaVersion(version, kernel));
            } else {
                QVERIFY(applyOldLayout(version, kernel));
            }
            const unsigned int space = db.addSpace({{"Phase", 5}});
            db.addFile(space, "/", "a");
            if (kind == QLatin1String("duplicates")) {
                // The index goes first so that two files can carry the same GlobalID.
                QVERIFY(execSql("DROP INDEX IndFileGlobalID"));
                db.addFile(space, "/", "b", {{"GlobalID", QByteArray("dup")}});
                db.addFile(space, "/", "c", {{"GlobalID", QByteArray("dup")}});
            }
            if (kind == QLatin1String("lost space")) {
                // No Space 9 was added, and the two folders differ only in case: there is
                // something to repair but no Space row to repair it in.
                db.addFolder(9, "/", "Docs");
                db.addFolder(9, "/", "docs");
            }
            if (kind == QLatin1String("snapshot"))
                db.addSnapshot(space, {{"Event", QByteArray("ev")}});
            if (kind == QLatin1String("broken upgrade")) {
                // The rebuild of tbl_space cannot rename its new table
                // while a view names an old column.
                QVERIFY(execSql("CREATE VIEW oldflags AS SELECT SpaceServerFlags FROM tbl_space"));
            }
            // In WAL mode fresh rows may still sit in a side file. The checkpoint moves them into
            // the main file and the release closes the connections, so that copying this one file
            // takes everything along.
            QVERIFY(execSql(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
            CDBConnection::releaseAll();
            // QFile::copy() does not overwrite, so this works only once per case.
            QVERIFY(QFile::copy(built, m_DbPath));
        }
    }

    // Call it after newCase(), which creates the folder and empties the map of counts.
    void writeBackup(const QString &name, int count, int ageDays)
    {
        const QString path = m_BackupFolder + '/' + name;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("backup");
        // The bytes are written out before the time is set. Left in the buffer, they would be
        // written on closing and set the file time back to now.
        file.flush();
        const QDateTime time = QDateTime::currentDateTimeUtc().addDays(-ageDays);
        QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        file.close();
        g_StartDbBackupCounts.insert(name, count);
    }

    // Comes before the dump, so that it reads a file the agent has let go of, and before the next
    // case opens another database.
    void endCase()
    {
        CDataBase::instance()->shutDown(true);
        CDBConnection::releaseAll();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        CBackup::setImportSpacesAndServersForTesting(&startDbImportDouble);
        CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(&startDbDisconnectDouble);
    }

    void cleanupTestCase()
    {
        CBackup::setImportSpacesAndServersForTesting(nullptr);
        CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(nullptr);
    }

    void conditions_data()
    {
        // The running program's own version, so rows that store it are not refused for having been
        // written by a newer program.
        const QString kernel = CVersionNumber().toKernelString();
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("storedKernel");
        QTest::addColumn<QStringList>("backups"); // name:count:age in days
        QTest::addColumn<QString>("error"); // empty: the start succeeds
        QTest::addColumn<QStringList>("versions"); // version rows afterwards
        QTest::addColumn<QStringList>("backupsRead");
        // An empty text in this column or the next means that the row doesn't check it.
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("shown");

        QTest::newRow("no file") << "none" << 0 << kernel << QStringList() << QString()
                                 << QStringList{"51"} << QStringList() << QString() << "Database Started";
        QTest::newRow("file without tables") << "empty" << 0 << kernel << QStringList() << QString()
                                             << QStringList{"51"} << QStringList() << QString()
                                             << "Database Started";
        QTest::newRow("version 51") << "current" << 51 << kernel << QStringList() << QString()
                                    << QStringList{"51"} << QStringList() << QString() << "Database Started";
        // An upgrade adds a version row and keeps the old one, hence 40 and 51. In the rows
        // starting from version 1 only 51 is left, because that database is replaced and not
        // converted.
        QTest::newRow("version 40") << "snapshot" << 40 << "4.0.100" << QStringList() << QString()
                                    << QStringList{"40", "51"} << QStringList() << QString()
                                    << "Database Started";
        QTest::newRow("version 15, duplicates")
            << "duplicates" << 15 << "4.0.100" << QStringList() << QString() << QStringList{"15", "51"}
            << QStringList() << "found spaces with duplicate global ids"
            << "Checking Database Consistency ...";
        // Newest first among alice's .kmbk files: the one 20 days old has 0 Spaces, so the search
        // goes on to the one of 25 days, which has 3, and ends before the one of 30 days. The
        // newer .ekmbk, bob's file and the text file are not opened.
        QTest::newRow("version 1, backups")
            << "current" << 1 << "3.0.1"
            << QStringList{"alice_26-01-01+10-00-00.kmbk:2:30", "alice_26-02-01+10-00-00.kmbk:0:20",
                   "alice_26-03-01+10-00-00.ekmbk:5:10", "bob_26-04-01+10-00-00.kmbk:5:5",
                   "alice_26-01-02+10-00-00.kmbk:3:25", "notes.txt:1:1"}
            << QString() << QStringList{"51"}
            << QStringList{"alice_26-02-01+10-00-00.kmbk", "alice_26-01-02+10-00-00.kmbk"}
            << "Backup retored from alice" << "Importing Last Backup";
        // Another user's backup doesn't count. Having none is no error: the start goes on with an
        // empty database.
        QTest::newRow("version 1, no backup")
            << "current" << 1 << "3.0.1" << QStringList{"bob_26-04-01+10-00-00.kmbk:5:5"} << QString()
            << QStringList{"51"} << QStringList() << "No backup found" << "Upgrading from Version 3.0.1";
        QTest::newRow("version 1, empty backups")
            << "current" << 1 << "3.0.1"
            << QStringList{"alice_26-02-01+10-00-00.kmbk:0:20", "alice_26-01-01+10-00-00.kmbk:0:30"}
            << QString() << QStringList{"51"}
            << QStringList{"alice_26-02-01+10-00-00.kmbk", "alice_26-01-01+10-00-00.kmbk"}
            << "All backups found were empty" << "Importing Last Backup";
        // Unlike an empty backup, one that can't be read stops the start. The version is 51 all
        // the same, so the new tables are already in place when the import fails.
        QTest::newRow("version 1, unreadable backup")
            << "current" << 1 << "3.0.1" << QStringList{"alice_26-02-01+10-00-00.kmbk:-1:20"}
            << "Failed to Upgrade Database from Version 3.0.1: unable to import most recent backup."
            << QStringList{"51"} << QStringList{"alice_26-02-01+10-00-00.kmbk"}
            << "Failed to restore from backup" << QString();
        // One above the schema version the program writes, so it is refused and the file stays at
        // 52.
        QTest::newRow("version 52")
            << "current" << 52 << kernel << QStringList()
            << QString("Cannot access Database: the database was created by version %1 of Kavrimond. "
                       "Upgrade is required.")
                   .arg(kernel)
            << QStringList{"52"} << QStringList() << QString() << QString();
        // Here the schema version 40 could be upgraded; it is the major version 99 of the stored
        // program that leads to the refusal.
        QTest::newRow("newer major program")
            << "current" << 40 << "99.0.1" << QStringList()
            << "Cannot access Database: the database was created by version 99.0.1 of Kavrimond. "
               "Upgrade is required."
            << QStringList{"40"} << QStringList() << QString() << QString();
        // The tables can't be converted, so no row for version 51 may appear.
        QTest::newRow("failed upgrade")
            << "broken upgrade" << 40 << "4.0.100" << QStringList()
            << "Cannot access Database: unable to update database tables." << QStringList{"40"}
            << QStringList() << QString() << QString();
        QTest::newRow("Space to repair has no row")
            << "lost space" << 5 << "4.0.100" << QStringList()
            << "Cannot access Database: unable to finish Database Update." << QStringList{"5"}
            << QStringList() << "found spaces with mixed case paths" << QString();
    }

    // The user part of a backup name is the user name as the writer makes
    // it a file name.
    void backupsOfAUserNameWithSeparators()
    {
        newCase();
        CKernel::sRegServer()->setRegUserName(QStringLiteral("ann/x"));
        makeFixture(QStringLiteral("current"), 1, QStringLiteral("3.0.1"));
        writeBackup(QStringLiteral("ann_x_26-02-01+10-00-00.kmbk"), 2, 20);
        // Ten days newer than the right one, so it would be read first if only the part behind the
        // slash were taken for the user name.
        writeBackup(QStringLiteral("x_26-03-01+10-00-00.kmbk"), 5, 10);
        QString errorText;
        bool started = false;
        {
            CStartDbController controller;
            started = controller.startDataBase(errorText);
            endCase();
        }
        // Checked after endCase(), because a failing check returns at once and would leave the
        // database open for the next case.
        QVERIFY2(started, qPrintable(errorText));
        QCOMPARE(g_StartDbBackupsRead, QStringList{QStringLiteral("ann_x_26-02-01+10-00-00.kmbk")});
    }

    void conditions()
    {
        QFETCH(QString, kind);
        QFETCH(int, version);
        QFETCH(QString, storedKernel);
        QFETCH(QStringList, backups);
        QFETCH(QString, error);
        QFETCH(QStringList, versions);
        QFETCH(QStringList, backupsRead);
        QFETCH(QString, logged);
        QFETCH(QString, shown);
        newCase();
        makeFixture(kind, version, storedKernel);
        for (const QString &backup : backups) {
            // Backup names contain no colon, so the split gives exactly three fields:
            // "alice_26-02-01+10-00-00.kmbk:-1:20" is the name, a count of -1 and an age of 20
            // days.
            const QStringList f = backup.split(':');
            writeBackup(f[0], f[1].toInt(), f[2].toInt());
        }
        // The existence check comes first because opening a missing SQLite file creates it, and
        // the "no file" row would then start with an empty file.
        const QStringList before = QFile::exists(m_DbPath) ? startDbDump(m_DbPath) : QStringList();

        // The import's outcome is a [Log] line.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        QString errorText;
        bool started = false;
        QStringList messages;
        {
            CStartDbController controller;
            started = controller.startDataBase(errorText);
            // Copied because the controller ends with this block, while the texts are compared
            // after it.
            messages = controller.m_Messages;
            QCOMPARE(controller.dataBaseStarted(), started);
            // A second call on a started database has to succeed as well.
            if (started) {
                QString again;
                QVERIFY(controller.startDataBase(again));
            }
            endCase();
        }
        QCOMPARE(started, error.isEmpty());
        QCOMPARE(errorText, error);
        QCOMPARE(startDbVersions(m_DbPath), versions);
        QCOMPARE(g_StartDbBackupsRead, backupsRead);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.texts().join('\n')));
        if (!shown.isEmpty())
            QVERIFY2(messages.contains(shown), qPrintable(messages.join('\n')));
        if (kind == QLatin1String("snapshot")) {
            const QStringList dump = startDbDump(m_DbPath);
            // The snapshot row put in by makeFixture() has to turn up exactly once among the
            // outgoing events, neither lost nor doubled.
            QVERIFY(dump.filter(QRegularExpression("^tbl_eventout:\\d+\\|1\\|4\\|")).size() == 1);
        }
        if (kind == QLatin1String("duplicates")) {
            // The repair moved the Space into recovery and deleted both copies.
            const unsigned int repaired
                = unsigned(CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS)
                | (unsigned(CSpace::PF_MoveFilesFromBackupInFS) << 16);
            // Of the files a, b and c only a is left, as b and c shared the GlobalID.
            QVERIFY(startDbDump(m_DbPath).filter(QRegularExpression("^tbl_file:")).size() == 1);
            bool found = false;
            // Field 3 is the fourth column of tbl_space: the phase in the lower 16 bits and its
            // options above them. The fixture has a single Space, so one row decides the result.
            for (const QString &row : startDbDump(m_DbPath)) {
                if (row.startsWith(QLatin1String("tbl_space:")))
                    found = row.section('|', 3, 3).toUInt() == repaired;
            }
            QVERIFY(found);
        }
        // The failed upgrade leaves a request behind, so that the next start rebuilds the tables.
        if (kind == QLatin1String("broken upgrade"))
            QVERIFY(CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
        // Version 1 is left out because its old tables are replaced even when the import then
        // fails.
        if (!error.isEmpty() && kind != QLatin1String("broken upgrade") && version > 1) {
            // A refused or rolled-back start leaves every table as it was.
            QCOMPARE(startDbDump(m_DbPath), before);
        }
    }

    // A requested recovery rebuilds every table first and clears the request.
    void recoveryRequested()
    {
        newCase();
        makeFixture("current", 51, CVersionNumber().toKernelString());
        // Set after newCase(), which switches it off. The stored version is already 51, so the
        // rebuild comes from the request and not from an upgrade.
        CKernel::sSettings()->setSetting(CSetting::PERFORM_DB_RECOVERY, true);
        CStartDbController controller;
        QString errorText;
        QVERIFY2(controller.startDataBase(errorText), qPrintable(errorText));
        QVERIFY(!controller.m_Messages.filter(QRegularExpression("^Checking Database \\d+%$")).isEmpty());
        QVERIFY(!CKernel::sSettings()->getSettingAsBool(CSetting::PERFORM_DB_RECOVERY));
        endCase();
    }

    void disconnectSpaceFolders_data()
    {
        QTest::addColumn<unsigned int>("phase");
        QTest::addColumn<bool>("disconnected");
        // The plain values that lead to a disconnect. The match is on the whole number: 5 is among
        // them, but 5 with option bit 16 set is 65541 and is not.
        for (unsigned int phase : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 23u, 24u, 26u, 28u, 29u})
            QTest::addRow("phase %u", phase) << phase << true;
        for (unsigned int phase : {4u, 8u, 10u, 16u, 22u, 25u, 27u, 100u})
            QTest::addRow("phase %u", phase) << phase << false;
        // The stored value counts as it is, options included.
        QTest::newRow("active with an option") << (5u | (1u << 16)) << false;
    }

    void disconnectSpaceFolders()
    {
        QFETCH(unsigned int, phase);
        QFETCH(bool, disconnected);
        newCase();
        CDBFixture db;
        QVERIFY(db.isValid());
        QVERIFY(QDir().mkpath(m_Home + "/spaces/one"));
        // The three Spaces share the phase and differ in their folder: "one" exists but fails in
        // the double, "gone" was never created, and "two" exists and succeeds.
        db.addSpace({{"Phase", phase}, {"SpaceRoot", m_Home + "/spaces/one"}});
        // A folder that is gone is left alone; one whose decoration stays
        // is reported and the walk goes on.
        db.addSpace({{"Phase", phase}, {"SpaceRoot", m_Home + "/spaces/gone"}});
        QVERIFY(QDir().mkpath(m_Home + "/spaces/two"));
        db.addSpace({{"Phase", phase}, {"SpaceRoot", m_Home + "/spaces/two"}});
        g_StartDbDisconnected.clear();
        g_StartDbDisconnectFails = QStringLiteral("one");
        CLogCapture log;
        CStartUp controller;
        // Returns true although "one" failed, so a folder that can't be cleaned up doesn't stop
        // the caller.
        QVERIFY(controller.disconnectSpaceFolders());
        // "one" is listed because the double notes it before failing. "gone" is missing because
        // the double isn't called for it.
        QCOMPARE(g_StartDbDisconnected, disconnected ? (QStringList{"one", "two"}) : QStringList());
        QCOMPARE(log.contains(QStringLiteral("Unable to remove decoration")), disconnected);

    }

    // Without sync to the file system no Space has a folder of its own to
    // disconnect: nothing is read and nothing is touched.
    void disconnectSpaceFoldersWithoutSync()
    {
        newCase();
        CKernel::sSettings()->setSyncToFileSystemSupportedForTesting(false);
        // The setting holds for the whole process and a failing check leaves the function early,
        // so a guard switches it back on each way out.
        const auto restore
            = qScopeGuard([] { CKernel::sSettings()->setSyncToFileSystemSupportedForTesting(true); });
        CDBFixture db;
        QVERIFY(db.isValid());
        QVERIFY(QDir().mkpath(m_Home + "/spaces/one"));
        // Phases 5 and 28 both lead to a disconnect while sync is on, so an empty list can only
        // come from the switch.
        db.addSpace({{"Phase", 5u}, {"SpaceRoot", m_Home + "/spaces/one"}});
        QVERIFY(QDir().mkpath(m_Home + "/spaces/two"));
        db.addSpace({{"Phase", 28u}, {"SpaceRoot", m_Home + "/spaces/two"}});
        g_StartDbDisconnected.clear();
        g_StartDbDisconnectFails.clear();
        // Created after the Spaces were added, otherwise their own inserts into tbl_space would be
        // among the recorded statements.
        CDBStatementRecorder statements;
        QVERIFY(statements.isValid());
        CStartUp controller;
        QVERIFY(controller.disconnectSpaceFolders());
        QVERIFY(g_StartDbDisconnected.isEmpty());
        QVERIFY(statements.statements().filter(QStringLiteral("tbl_space")).isEmpty());
        QVERIFY(QFileInfo::exists(m_Home + "/spaces/one"));
        QVERIFY(QFileInfo::exists(m_Home + "/spaces/two"));
    }

    // An upgrade killed anywhere between its first conversion and its
    // version row leaves a file that the next start upgrades completely.
    void upgradeKilledAndRestarted_data()
    {
        // Passed on unchanged as the arguments that tell the child where to pause; the lists have
        // two or three parts, depending on the kind of stop.
        QTest::addColumn<QStringList>("stop");
        QTest::newRow("begun") << QStringList{"point", "1"};
        QTest::newRow("conversions read") << QStringList{"point", "2"};
        QTest::newRow("space table rebuilt") << QStringList{"rebuild", "tbl_space", "3"};
        QTest::newRow("schema updated") << QStringList{"point", "3"};
        QTest::newRow("queues moved") << QStringList{"step", "16"};
        QTest::newRow("conversions done") << QStringList{"point", "4"};
        QTest::newRow("version written") << QStringList{"point", "6"};
    }

    void upgradeKilledAndRestarted()
    {
        QFETCH(QStringList, stop);
        // Builds the same file at each call: the ids and times of the added rows are fixed, so the
        // results of two separate cases can be compared.
        auto fill = [this]() {
            makeFixture("snapshot", 40, "4.0.100");
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
            db.setDatabaseName(m_DbPath);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // This row and the next two give the conversions of these tables something that an
            // interrupted run could lose or store twice.
            QVERIFY(q.exec("INSERT INTO tbl_transferoutdelayed (OriginalID, SpaceID, Type, CreateTime, "
                           "BlobMD5, GlobalID) VALUES (40, 1, 1, 1, x'aa', x'67')"));
            QVERIFY(q.exec("INSERT INTO tbl_transferdelete (SpaceID, Type, CreateTime, ResourceID) "
                           "VALUES (1, 1, 1, x'72')"));
            QVERIFY(q.exec("INSERT INTO tbl_invitation (ServerMessageID, `Read`, MessageText) VALUES (3, 1, 'm')"));
            // The query has to let go of its statement before the connection closes. The
            // connection's name is removed by the caller, once the handles in this lambda are
            // gone.
            q.clear();
            db.close();
        };
        // A process of its own is needed because a kill runs no destructors and no rollback, which
        // can't be had inside the test itself.
        auto runProbe = [this](const QStringList &extra, bool killed) {
            QProcess child;
            child.start(testHelperPath(QStringLiteral("startdatabaseprobe")), QStringList{m_Home} + extra);
            QVERIFY(child.waitForStarted());
            if (killed) {
                // The child reports that it has reached its stop before it is killed, so the kill
                // hits a known point and not a moment set by timing.
                QVERIFY(child.waitForReadyRead(60000));
                QCOMPARE(child.readLine().trimmed(), QByteArray("PAUSED"));
                child.kill();
                QVERIFY(child.waitForFinished(30000));
                // Shows that the kill ended the child. Had it run to its end by itself, the status
                // would be NormalExit and the restart would prove nothing.
                QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            } else {
                QVERIFY(child.waitForFinished(60000));
                QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                    child.readAllStandardOutput().constData());
            }
        };
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));

        // The uninterrupted run.
        newCase();
        fill();
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
        runProbe({}, false);
        // Sorted: the order of the sqlite_sequence rows follows the order in
        // which tables were rebuilt, which is no property of the data.
        QStringList expected = startDbDump(m_DbPath);
        expected.sort();
        // Makes sure that the run used as the yardstick did upgrade; two runs that both did
        // nothing would also be equal.
        QCOMPARE(startDbVersions(m_DbPath), (QStringList{"40", "51"}));

        newCase();
        fill();
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
        // The first run is stopped midway and the second, without a stop, has to finish from
        // whatever the first left in the file.
        runProbe(stop, true);
        runProbe({}, false);
        QStringList restarted = startDbDump(m_DbPath);
        restarted.sort();
        // Compares the schema and the rows together, so a leftover helper table, a missing index
        // or a doubled version row would show up here.
        QCOMPARE(restarted, expected);
    }
};

KM_TEST_MAIN(TestStartDatabase)
#include "tst_startdatabase.moc"
