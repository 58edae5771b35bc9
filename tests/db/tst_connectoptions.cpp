/*
 * Exercises the per-type connection defaults, the type names and the parsing of the SQLite
 * temporary-folder option. The defaults outlive a single slot, and Qt Test runs slots in
 * declaration order, so the built-in SQLite default has to be read before a slot stores another
 * one. That first slot then stores its own, which the socket slot later takes as its baseline. The
 * data-driven slots work from their rows and read no stored default.
 */
#include <QtTest>

#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBSQLitePlatform.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestConnectOptions : public QObject
{
    Q_OBJECT

private slots:
    // First: nothing has stored a default for SQLite yet.
    void builtInSQLiteDefault()
    {
        const CDBConnectOptions options = CDBConnectOptions::getDefault(CDBConnection::QSQLITE);
        QCOMPARE(options.getDatabaseName(), QStringLiteral("kavrimond.sqlite"));
        QVERIFY(options.getHostName().isNull());
        QVERIFY(options.getUserName().isNull());
        QVERIFY(options.getPassword().isNull());
        QVERIFY(options.getConnectOptions().startsWith(
            QStringLiteral("QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=")));
        // The temporary folder is the data folder's "sqltemp".
        QCOMPARE(options.getConnectOptions(), CKernel::sSettings()->DBConnectOptions());
        QVERIFY(options.getConnectOptions().endsWith(QStringLiteral("/sqltemp")));
        QCOMPARE(options.getPort(), -1);

        // Port 0 differs from the built-in -1, so the last check proves that the stored object
        // comes back instead of the built-in one.
        const CDBConnectOptions stored("/data/kavrimond.sqlite", QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions("/data/sqltemp"), 0);
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE, stored);
        const CDBConnectOptions now = CDBConnectOptions::getDefault(CDBConnection::QSQLITE);
        QCOMPARE(now.getDatabaseName(), QStringLiteral("/data/kavrimond.sqlite"));
        QCOMPARE(now.getConnectOptions(),
            QStringLiteral("QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=/data/sqltemp"));
        QCOMPARE(now.getPort(), 0);
    }

    void unsupportedTypeLogsOnce()
    {
        // The exact count of one needs this to be the first request for QIBASE in the process,
        // since a second request logs nothing.
        CLogCapture capture;
        const CDBConnectOptions options = CDBConnectOptions::getDefault(CDBConnection::QIBASE);
        QVERIFY(options.getDatabaseName().isNull());
        QCOMPARE(options.getPort(), -1);
        QCOMPARE(capture.withTag("[Critical]").size(), 1);
        QVERIFY(capture.contains("QIBASE not supported ..."));
        capture.clear();
        CDBConnectOptions::getDefault(CDBConnection::QIBASE);
        QVERIFY(capture.entries().isEmpty());
    }

    void socketOnlyForServerTypes()
    {
        CLogCapture capture;
        // The options stored by the first slot, kept to show that a refused socket leaves them
        // unchanged.
        const QString before
            = CDBConnectOptions::getDefault(CDBConnection::QSQLITE).getConnectOptions();
        CDBConnectOptions::setDefaultSocket(CDBConnection::QSQLITE, "/run/db.sock");
        QVERIFY(capture.contains("socket not supported for QSQLITE"));
        QCOMPARE(CDBConnectOptions::getDefault(CDBConnection::QSQLITE).getConnectOptions(), before);
        capture.clear();
        // A null socket asks for nothing, so even a type without socket support stays silent.
        CDBConnectOptions::setDefaultSocket(CDBConnection::QSQLITE, QString());
        QVERIFY(capture.entries().isEmpty());
        // The expected string holds the socket option alone, so no other QMYSQL options may be
        // stored before this point.
        CDBConnectOptions::setDefaultSocket(CDBConnection::QMYSQL, "/run/db.sock");
        QCOMPARE(CDBConnectOptions::getDefault(CDBConnection::QMYSQL).getConnectOptions(),
            QStringLiteral("UNIX_SOCKET=/run/db.sock"));
        QVERIFY(capture.entries().isEmpty());
    }

    void typeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "QMYSQL";
        QTest::newRow("1") << 1 << "QMARIADB";
        QTest::newRow("2") << 2 << "QSQLITE";
        QTest::newRow("3") << 3 << "QSQLITE2";
        QTest::newRow("9") << 9 << "QTDS";
        // 10 lies past the last named type and must give a null string.
        QTest::newRow("10") << 10 << QString();
    }

    void typeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QCOMPARE(CDBConnection::typeToString(CDBConnection::Type(type)), name);
        // QString treats null and empty as equal in a comparison, so QCOMPARE above would accept
        // an empty name for type 10; this line tells them apart.
        QCOMPARE(CDBConnection::typeToString(CDBConnection::Type(type)).isNull(), name.isNull());
    }

    void tempDirectoryOption_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("folder");
        QTest::newRow("both") << "QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=/d/sqltemp"
                              << "/d/sqltemp";
        // Blanks around an option and a changed order must not matter: "
        // QSQLITE_TEMP_DIRECTORY=/d/t " gives "/d/t".
        QTest::newRow("blanks") << " QSQLITE_TEMP_DIRECTORY=/d/t ; QSQLITE_OPEN_NOMUTEX"
                                << "/d/t";
        QTest::newRow("empty folder") << "QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY="
                                      << "";
        QTest::newRow("none") << "QSQLITE_OPEN_NOMUTEX"
                              << "";
    }

    void tempDirectoryOption()
    {
        QFETCH(QString, options);
        QFETCH(QString, folder);
        QCOMPARE(CDBSQLitePlatform::tempDirectoryOption(options), folder);
    }
};

KM_TEST_MAIN(TestConnectOptions)
#include "tst_connectoptions.moc"
