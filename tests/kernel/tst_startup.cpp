/*
 * Exercises how a settings store is filled at start-up from the command line, a DISTRIBUTOR file,
 * an ini file and a settings file, and how an installation in a subfolder is moved into the home
 * folder. Helpers write the input files, and a test then builds a store, loads it and compares
 * values, read-only marks and log messages. The move tests fill folders with marked items and read
 * the markers back to see which installation ended up where. init() must run before a test,
 * because the path helpers build on the folders it sets and the store looks in the home and
 * program directory it installs.
 */
#include <sys/time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "IniFile/IniFileSettings.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Creates missing parent folders first, so callers can name a path in a folder that does not exist
// yet. The result of mkpath() is not needed: if the folder is missing, open() fails and the
// function returns false. Empty content succeeds, as 0 bytes written equals size 0.
bool writeStartupFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A missing or unreadable file gives an empty array, the same as an empty file. Callers that must
// tell these apart check for existence themselves.
QByteArray readStartupFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the modification time `secondsAgo` in the past.
bool age(const QString &path, int secondsAgo)
{
    // Works in whole seconds. The tests use ages 100 seconds apart, so the resolution of file
    // times cannot change the order.
    const qint64 when = QDateTime::currentSecsSinceEpoch() - secondsAgo;
    // utimes() takes the access time first and the modification time second, and both get the same
    // value here.
    struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

// The development maker key the build made; absent in release builds.
QString devMakerKey()
{
    // Relative to the folder of the test binary, not the working directory, so the test can be
    // started from anywhere.
    return QCoreApplication::applicationDirPath()
        + QStringLiteral("/../keys/maker-dev-private.pem");
}

// An ini text followed by a blank line and the Base64 signature of the
// development maker key; empty when signing failed.
QByteArray signWithDevKey(const QByteArray &data, const QString &scratch)
{
    // The input and the signature stay in the scratch folder. Callers pass the folder of the
    // current test, so runs do not share them.
    const QString in = scratch + QStringLiteral("/to-sign");
    const QString out = in + QStringLiteral(".sig");
    if (!writeStartupFile(in, data))
        return QByteArray();
    QProcess openssl;
    // The arguments go to the program as a list, without a shell, so paths with spaces need no
    // quoting.
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), devMakerKey(),
            QStringLiteral("-out"), out, in});
    // waitForFinished() also returns false when the program could not be started, so a missing
    // openssl ends here as an empty result.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QByteArray();
    const QByteArray signature = readStartupFile(out);
    if (signature.isEmpty())
        return QByteArray();
    // The signature covers `data` alone, not the newlines added here. toBase64() puts out no line
    // breaks, so the signature is one line.
    return data + "\n\n" + signature.toBase64() + "\n";
}

// A registration file as the registration layer stores it: XML, encrypted
// with the master key.
bool writeRegistration(const QString &path, const QString &serverName)
{
    // The XML is put together as plain text and names are not escaped, so callers must pass server
    // names without characters such as & or <.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Registration>";
    // Tests for null, not for empty: a null name leaves the element out, which
    // homeMoveWithoutServerNameInDefault() needs, while an empty name would write an empty
    // element.
    if (!serverName.isNull())
        xml += "<RegServerName>" + serverName.toUtf8() + "</RegServerName>";
    xml += "<UserName>someone</UserName></Registration>";
    CStaticMasterCrypter crypter;
    QByteArray encrypted;
    if (!crypter.encrypt([] { return true; }, xml, encrypted))
        return false;
    return writeStartupFile(path, encrypted);
}

// Fetched once and then shared. The order matters: markers() and expectedMarkers() match by
// position, and homeMoveUndoneAfterFailedMoveIn() counts on the positions of single items.
const QStringList &installationItems()
{
    static const QStringList items = CSettings::getInstallationItems();
    return items;
}

// Every item of an installation, each carrying `marker`; "media" is a folder.
bool makeInstallation(const QString &folder, const QString &marker, const QString &serverName)
{
    // Stops at the first item that cannot be written, which leaves a partial installation behind.
    // Callers therefore wrap the call in QVERIFY.
    for (const QString &item : installationItems()) {
        const QString path = folder + QLatin1Char('/') + item;
        bool ok = true;
        // The folder item gets one file inside it, so a move has to take the content along for the
        // marker to be found again.
        if (item == QLatin1String("media"))
            ok = writeStartupFile(path + QStringLiteral("/logo.txt"), marker.toUtf8());
        else if (item.startsWith(CSettings::getRegistrationFileName()))
            ok = writeRegistration(path, serverName);
        else
            ok = writeStartupFile(path, marker.toUtf8());
        if (!ok)
            return false;
    }
    return true;
}

// Which installation each item in `folder` belongs to ("" when missing).
QStringList markers(const QString &folder)
{
    // The list has one entry per item, in the order of installationItems(), so a single QCOMPARE
    // with expectedMarkers() checks a whole folder. A registration is encrypted and carries no
    // marker, so its entry shows only that the file exists, not whose it is.
    QStringList found;
    for (const QString &item : installationItems()) {
        const QString path = folder + QLatin1Char('/') + item;
        if (item == QLatin1String("media"))
            found << QString::fromUtf8(readStartupFile(path + QStringLiteral("/logo.txt")));
        else if (item.startsWith(CSettings::getRegistrationFileName()))
            found << (QFileInfo::exists(path) ? QStringLiteral("registration") : QString());
        else
            found << QString::fromUtf8(readStartupFile(path));
    }
    return found;
}

// The counterpart of markers() for a complete installation: any missing item gives "" there and
// makes the comparison fail.
QStringList expectedMarkers(const QString &marker)
{
    QStringList expected;
    for (const QString &item : installationItems()) {
        expected << (item.startsWith(CSettings::getRegistrationFileName())
                ? QStringLiteral("registration")
                : marker);
    }
    return expected;
}

// The rename step handed to moveAlternativeHome(). Tests that need a failure wrap it and refuse
// one chosen source path.
bool plainRename(const CPath &from, const CPath &to)
{
    return QDir().rename(from.absolutePathAndName(), to.absolutePathAndName());
}

} // namespace

// The start-up load of all settings sources, the DISTRIBUTOR file and the
// move of an alternative installation into the default home. Every test
// function gets a fresh user home and program directory.
class TestStartup : public QObject
{
    Q_OBJECT

private:
    // Deletes its folder with everything in it when the test object is destroyed, so no test has
    // to tidy up after itself.
    QTemporaryDir m_Root;
    // Counts up in init(), which also runs before each data row. Rows of one test function
    // therefore work in separate folders, such as case4 and case5.
    int m_Case = 0;
    QString m_Dir; // this test function's folder
    QString m_HomePath; // the user's home
    QString m_Program; // the program's directory

    // Without a tail it gives the folder itself, with no slash at the end. With "Acme/media" it
    // gives <home>/.palvorine/Acme/media. Nothing is created.
    QString kmHome(const QString &tail = QString()) const
    {
        const QString home = m_HomePath + QStringLiteral("/.palvorine");
        return tail.isEmpty() ? home : home + QLatin1Char('/') + tail;
    }

    QString iniPath() const { return m_Dir + QStringLiteral("/kavrimond.ini"); }
    QString settingsPath() const { return kmHome(QStringLiteral("kavrimond.settings")); }

    // The command line used by most tests: never /etc/kavrimond.ini.
    QStringList args(QStringList more = QStringList()) const
    {
        // `more` is a copy, so the caller's list stays as it was. The ini option goes last, which
        // keeps the caller's first argument first; the "program file first" row depends on that.
        more << QStringLiteral("--ini-file=") + iniPath();
        return more;
    }

    // Writes into the directory that init() gave to CSettings. A different name lets
    // distributorSelection() place several candidates side by side.
    bool writeDistributor(
        const QByteArray &text, const QString &name = QStringLiteral("DISTRIBUTOR"))
    {
        return writeStartupFile(m_Program + QLatin1Char('/') + name, text);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        // When this fails, Qt Test runs none of the test functions, so nothing is written to a
        // path built from an invalid root.
        QVERIFY(m_Root.isValid());
    }

    // Runs before every test function and every data row. Both directories exist afterwards but
    // are empty, so a test starts with no DISTRIBUTOR, ini or settings file of its own.
    void init()
    {
        m_Dir = QDir(m_Root.path()).absoluteFilePath(QStringLiteral("case%1").arg(++m_Case));
        m_HomePath = m_Dir + QStringLiteral("/home");
        m_Program = m_Dir + QStringLiteral("/program");
        QVERIFY(QDir().mkpath(m_HomePath));
        QVERIFY(QDir().mkpath(m_Program));
        // Must happen before the test creates its store, so that the home folder used by the
        // settings lies in the temporary directory and not in that of the user running the tests.
        // The environment belongs to the process, so each init() replaces the value of the one
        // before.
        qputenv("HOME", QFile::encodeName(m_HomePath));
        CSettings::setProgramDirectoryForTesting(CPath(m_Program));
    }

    // The directory was set through a static function and so does not go away with a store. It is
    // replaced once the last test is done.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // --- The command line ----------------------------------------------------

    void commandLine_data()
    {
        // Rows that are only about accepting or refusing an argument look at "log-level" and
        // expect "debug", its default, to show that the argument did not change it. An empty
        // `logged` or `notLogged` means that nothing is checked there.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("logged"); // expected in the log
        QTest::addColumn<QString>("notLogged");

        const QString unknown = QStringLiteral("Unknown command line argument:");
        // The path of the running test itself, written the way the platform does, stands in for
        // the program name that leads a command line.
        const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        QTest::newRow("value") << QStringList {"--log-level=warning"} << "log-level"
                               << "warning" << false << "" << unknown;
        QTest::newRow("value holding =")
            << QStringList {"--http-api-port=127.0.0.1:8080=x"} << "http-api-port"
            << "127.0.0.1:8080=x" << false << "" << unknown;
        // An empty value is still a value and replaces the default. The next row, without any =,
        // keeps the default instead.
        QTest::newRow("empty value") << QStringList {"--language="} << "language"
                                     << "" << false << "" << unknown;
        QTest::newRow("no = changes nothing") << QStringList {"--scan-enabled"} << "scan-enabled"
                                              << "true" << false << "" << unknown;
        // The ending "-ro" is not part of the key. It marks scan-enabled as read-only even when
        // there is no value to set.
        QTest::newRow("no =, read-only") << QStringList {"--scan-enabled-ro"} << "scan-enabled"
                                         << "true" << true << "" << unknown;
        QTest::newRow("value, read-only")
            << QStringList {"--scan-enabled-ro=false"} << "scan-enabled"
            << "false" << true << "" << unknown;
        // These words start no option and set nothing, yet they are accepted without a complaint,
        // in the mixed letter case used here.
        QTest::newRow("accepted words") << QStringList {"SHUTDOWN", "autostart", "WebGui",
            "showactivities", "showAddressBook", "showInvitations", "ShowSettings"}
                                        << "log-level"
                                        << "debug" << false << "" << unknown;
        // One dash makes no option: the argument is reported as unknown and log-level keeps its
        // default.
        QTest::newRow("single dash") << QStringList {"-log-level=warning"} << "log-level"
                                     << "debug" << false << unknown << "";
        // A mistyped option may hold a password, so the log shows the name with "(hidden)" in
        // place of the value.
        QTest::newRow("single dash keeps the value out of the log")
            << QStringList {"-http-api-password=s3cr3t"} << "log-level"
            << "debug" << false << "-http-api-password=(hidden)" << "s3cr3t";
        QTest::newRow("other word") << QStringList {"start"} << "log-level"
                                    << "debug" << false << unknown << "";
        QTest::newRow("framework options")
            << QStringList {"--device=softwarecontext", "--SINGLE-PROCESS"} << "log-level"
            << "debug" << false << ""
            << "Ignoring unknown parameter:";
        // The switch is dropped without a message, and the option that follows it is still
        // applied.
        QTest::newRow("multi-processes removed")
            << QStringList {"--enable-multi-processes", "--log-level=none"} << "log-level"
            << "none" << false << ""
            << "Ignoring unknown parameter:";
        // Well formed but without a matching setting. The message differs from the one for
        // arguments that are no option at all.
        QTest::newRow("unknown option") << QStringList {"--no-such-setting=1"} << "log-level"
                                        << "debug" << false << "Ignoring unknown parameter:"
                                        << "";
        // The program's own path is skipped only as the first argument. In the next row it comes
        // second and is reported as unknown, while the option before it still takes effect.
        QTest::newRow("program file first")
            << QStringList {program, "--log-level=none"} << "log-level"
            << "none" << false << "" << unknown;
        QTest::newRow("option first stays")
            << QStringList {"--log-level=critical", program} << "log-level"
            << "critical" << false << unknown << "";
        // This setting does not accept the command line as its origin. The value stays at the home
        // folder, and the log names the refused origin.
        QTest::newRow("refused origin") << QStringList {"--data-path=/elsewhere"} << "data-path"
                                        << "<home>" << false << "program args"
                                        << "";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, readOnly);
        QFETCH(QString, logged);
        QFETCH(QString, notLogged);

        // The data function runs before init() has chosen the folder for the row, so a row can
        // only hold a placeholder. The real path is put in here.
        value.replace(QStringLiteral("<home>"), kmHome());

        CSettings store;
        // Must exist before the load, as the messages to check are logged while initSettings()
        // runs.
        CLogCapture capture;
        store.initSettings(args(arguments));
        const CSetting::ID id = store.getSettingID(key);
        // A key that names no setting stops the row here, before the id is used to read a value.
        QVERIFY(id != CSetting::INVALID_SETTING);
        QCOMPARE(store.getSettingAsString(id), value);
        QCOMPARE(store.isReadOnly(id), readOnly);
        // On failure the captured log is printed, which shows what was logged instead.
        if (!logged.isEmpty())
            QVERIFY2(capture.contains(logged), qPrintable(capture.texts().join('\n')));
        if (!notLogged.isEmpty())
            QVERIFY2(!capture.contains(notLogged), qPrintable(capture.texts().join('\n')));
    }

    // --- The DISTRIBUTOR file -------------------------------------------------

    void distributorSelection()
    {
        // No load is needed for the checks up to initSettings(). The same store gives a new answer
        // after each change in the directory, so the choice is made anew on every call.
        CSettings store;
        const QString plain = m_Program + QStringLiteral("/DISTRIBUTOR");
        // With no file present the plain path is still returned, so a result does not mean that
        // the file exists.
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain);

        QVERIFY(writeDistributor("code=plain\n"));
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain);

        // One with an extension wins even over a newer plain one.
        QVERIFY(writeDistributor("code=a\n", QStringLiteral("DISTRIBUTOR.a")));
        // Set back 300 seconds, while the plain file was written just now. Going by time alone,
        // the plain one would win.
        QVERIFY(age(m_Program + QStringLiteral("/DISTRIBUTOR.a"), 300));
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain + QStringLiteral(".a"));

        // Of two, the one modified last.
        QVERIFY(writeDistributor("code=b\n", QStringLiteral("DISTRIBUTOR.b")));
        // Now .a is 300 seconds old and .b 200, so .b is newer and wins.
        QVERIFY(age(m_Program + QStringLiteral("/DISTRIBUTOR.b"), 200));
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain + QStringLiteral(".b"));
        // With .a at 100 seconds and .b still at 200 the choice flips back, which shows that time
        // decides and not the order of the names.
        QVERIFY(age(m_Program + QStringLiteral("/DISTRIBUTOR.a"), 100));
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain + QStringLiteral(".a"));

        // Folders and other spellings do not count.
        QVERIFY(QDir().mkpath(m_Program + QStringLiteral("/DISTRIBUTOR.dir")));
        // The folder and this file are newer than .a, so they would win if they counted at all.
        QVERIFY(writeDistributor("code=low\n", QStringLiteral("distributor.low")));
        QCOMPARE(store.getDistributorFile().absolutePathAndName(), plain + QStringLiteral(".a"));

        // The load reads the selected file, whose code=a comes back in upper case.
        store.initSettings(args());
        QCOMPARE(store.getDistributorCode(), QStringLiteral("A"));
    }

    void distributorData()
    {
        // The entries before [Branding] count both as distributor data and as settings; those
        // inside the group count only as settings. reg-server-url is placed in the group to show
        // the difference.
        QVERIFY(writeDistributor("# the maker's test distributor\n"
                                 "code=acme\n"
                                 "reg-server-name=AcmeServer\n"
                                 "ping-url=https://ping.acme.example/p.xml\n"
                                 "registration-url=https://acme.example/register\n"
                                 "poll-interval=120\n"
                                 "[Branding]\n"
                                 "reg-server-url=https://grouped.acme.example/\n"
                                 "log-level=critical\n"));
        CSettings store;
        CLogCapture capture;
        store.initSettings(args());
        // Keys such as "code" must not be reported as unknown settings when they come from this
        // source.
        QVERIFY(!capture.contains(QStringLiteral("Ignoring unknown parameter:")));

        const CDistributorData data = store.getDistributorData();
        QCOMPARE(data.distributorCode, QStringLiteral("ACME"));
        QCOMPARE(store.getDistributorCode(), QStringLiteral("ACME"));
        QCOMPARE(data.regServerName, QStringLiteral("AcmeServer"));
        QCOMPARE(store.getRegServerName(), QStringLiteral("AcmeServer"));
        QCOMPARE(data.pingUrl, QStringLiteral("https://ping.acme.example/p.xml"));
        QCOMPARE(data.registrationUrl, QStringLiteral("https://acme.example/register"));
        // Inside a group it is no distributor data.
        QVERIFY(data.regServerUrl.startsWith(QStringLiteral("https://")));
        // The entry in the group was passed over, so a default is in place. Only the scheme and
        // the end of such addresses are checked, which leaves the host open.
        QVERIFY(data.regServerUrl.endsWith(QStringLiteral("/hvas/km2as/reg/")));
        QVERIFY(data.notificationUrl.startsWith(QStringLiteral("https://")));
        QVERIFY(data.notificationUrl.endsWith(QStringLiteral("/hvas/km2as/reg/")));
        QVERIFY(data.updateProgramUrl.startsWith(QStringLiteral("https://")));
        QVERIFY(data.updateProgramUrl.endsWith(QStringLiteral("/hvas/km2as/upd/update.xml")));
        QVERIFY(data.logUploadUrl.startsWith(QStringLiteral("https://")));
        QVERIFY(data.logUploadUrl.endsWith(QStringLiteral("/upload.php")));
        QVERIFY(data.redirectorUrl.endsWith(QStringLiteral("/redirector.php")));
        QVERIFY(data.regServerListUrl.endsWith(QStringLiteral("/reg-server-list.ini")));
        QCOMPARE(store.getRegServerListUrl(), data.regServerListUrl);
        // These two have no default and stay empty unless the file names them.
        QVERIFY(data.lostPasswordUrl.isEmpty());
        QVERIFY(data.changeEmailUrl.isEmpty());

        // Every entry, in a group or not, is applied as a setting.
        QCOMPARE(store.getSettingAsInt(CSetting::POLL_INTERVAL), 120);
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("critical"));
        // Unsigned: loaded all the same; start-up refuses later.
        QVERIFY(store.distributorFile());
        // 2 stands for a file without a signature. homeMoveDuringLoad() gets 1 for a matching
        // signature and 0 for one that does not match.
        QCOMPARE(store.distributorFile()->verificationResult(), 2);
    }

    void noCodeGivesLeer()
    {
        // The code stands in a group and does not count, so the fallback "LEER" is used. The
        // server name comes before any group and is taken.
        QVERIFY(writeDistributor("reg-server-name=Somewhere\n[G]\ncode=grouped\n"));
        CSettings store;
        store.initSettings(args());
        QCOMPARE(store.getDistributorCode(), QStringLiteral("LEER"));
        QCOMPARE(store.getRegServerName(), QStringLiteral("Somewhere"));
    }

    void missingDistributor_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file at all
        QTest::newRow("missing") << QByteArray();
        // QByteArray("") is empty but not null, so a file of zero bytes is written. The row before
        // it holds a null array, and no file is made.
        QTest::newRow("empty") << QByteArray("");
        // A file that exists but holds no entry is treated like a missing one.
        QTest::newRow("comments only") << QByteArray("# nothing\n\n");
    }

    void missingDistributor()
    {
        QFETCH(QByteArray, content);
        if (!content.isNull())
            QVERIFY(writeDistributor(content));
        CSettings store;
        CLogCapture capture;
        store.initSettings(args({QStringLiteral("--log-level=warning")}));
        QVERIFY(capture.contains(QStringLiteral("Failed to open DISTRIBUTOR file")));
        QVERIFY(!capture.withTag(QStringLiteral("[Error]")).isEmpty());
        const CDistributorData data = store.getDistributorData();
        QVERIFY(data.distributorCode.isEmpty());
        QVERIFY(data.regServerName.isEmpty());
        QVERIFY(data.regServerUrl.isEmpty());
        QVERIFY(data.pingUrl.isEmpty());
        // The object exists even when no file could be read, only without entries, so it can be
        // used after a load without a null check.
        QVERIFY(store.distributorFile());
        QVERIFY(store.distributorFile()->isEmpty());
        // The load goes on.
        QVERIFY(store.resetDone());
        // The value comes from the command line, so that source was still applied after the
        // DISTRIBUTOR file failed.
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("warning"));
    }

    // --- Which source wins ------------------------------------------------------

    void precedence_data()
    {
        // An empty column means that the source does not mention log-level. Within a row each
        // source has a different value, so the result tells which one won.
        QTest::addColumn<QString>("distributor");
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("settingsFile");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("expected");

        QTest::newRow("command line wins over all") << "fatal"
                                                    << "none"
                                                    << "critical"
                                                    << "warning"
                                                    << "warning";
        QTest::newRow("command line over the settings file") << ""
                                                             << ""
                                                             << "critical"
                                                             << "warning"
                                                             << "warning";
        QTest::newRow("settings file over ini and DISTRIBUTOR") << "fatal"
                                                                << "none"
                                                                << "critical"
                                                                << ""
                                                                << "critical";
        QTest::newRow("ini over DISTRIBUTOR") << "fatal"
                                              << "none"
                                              << ""
                                              << ""
                                              << "none";
        QTest::newRow("DISTRIBUTOR over the default") << "fatal"
                                                      << ""
                                                      << ""
                                                      << ""
                                                      << "fatal";
        QTest::newRow("default") << ""
                                 << ""
                                 << ""
                                 << ""
                                 << "debug";
    }

    void precedence()
    {
        QFETCH(QString, distributor);
        QFETCH(QString, ini);
        QFETCH(QString, settingsFile);
        QFETCH(QString, argument);
        QFETCH(QString, expected);

        // The code entry is written in every row. Without it, rows with no distributor value would
        // have an empty file and take the path of a missing one.
        QByteArray text = "code=x\n";
        if (!distributor.isEmpty())
            text += "log-level=" + distributor.toUtf8() + "\n";
        QVERIFY(writeDistributor(text));
        if (!ini.isEmpty())
            QVERIFY(writeStartupFile(iniPath(), "[Settings]\nlog-level=" + ini.toUtf8() + "\n"));
        if (!settingsFile.isEmpty())
            QVERIFY(
                writeStartupFile(settingsPath(), "[Settings]\nlog-level=" + settingsFile.toUtf8() + "\n"));
        // An empty argument adds nothing. Passing "--log-level=" instead would set an empty value
        // and win over the files.
        QStringList arguments;
        if (!argument.isEmpty())
            arguments << QStringLiteral("--log-level=") + argument;

        CSettings store;
        store.initSettings(args(arguments));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), expected);
    }

    // "ro" in the DISTRIBUTOR file holds against the ini and settings files,
    // not against the command line.
    void readOnlyFromDistributor()
    {
        // The ending "-ro" works in a file key as it does on the command line: the value is set
        // and the setting is marked at once.
        QVERIFY(writeDistributor("csv-separator-ro=semicolon\n"));
        QVERIFY(writeStartupFile(iniPath(), "csv-separator=comma\n"));
        QVERIFY(writeStartupFile(settingsPath(), "[Settings]\ncsv-separator=comma\n"));
        {
            // Both later files ask for comma. The mark stops them, and the refusal shows up in the
            // log.
            CSettings store;
            CLogCapture capture;
            store.initSettings(args());
            QCOMPARE(
                store.getSettingAsString(CSetting::CSV_SEPARATOR), QStringLiteral("semicolon"));
            QVERIFY(store.isReadOnly(CSetting::CSV_SEPARATOR));
            QVERIFY(capture.contains(QStringLiteral("is readonly")));
        }
        // A new store loads the same three files, so the command line argument is the only
        // difference between the two results.
        CSettings store;
        store.initSettings(args({QStringLiteral("--csv-separator=comma")}));
        QCOMPARE(store.getSettingAsString(CSetting::CSV_SEPARATOR), QStringLiteral("comma"));
    }

    // A read-only mark from the command line holds against the ini and
    // settings files; the DISTRIBUTOR file does not respect marks.
    void readOnlyFromCommandLine()
    {
        // There is no DISTRIBUTOR file in the first part, so only the ini and settings files try
        // to set false. The argument has no value, so the "true" that is kept is the default.
        QVERIFY(writeStartupFile(iniPath(), "scan-enabled=false\n"));
        QVERIFY(writeStartupFile(settingsPath(), "[Settings]\nscan-enabled=false\n"));
        {
            CSettings store;
            store.initSettings(args({QStringLiteral("--scan-enabled-ro")}));
            QCOMPARE(store.getSettingAsString(CSetting::SCAN_ENABLED), QStringLiteral("true"));
            QVERIFY(store.isReadOnly(CSetting::SCAN_ENABLED));
        }
        // The DISTRIBUTOR file sets false in spite of the mark. The argument carries no value that
        // could set it back, so false remains.
        QVERIFY(writeDistributor("scan-enabled=false\n"));
        CSettings store;
        store.initSettings(args({QStringLiteral("--scan-enabled-ro")}));
        QCOMPARE(store.getSettingAsString(CSetting::SCAN_ENABLED), QStringLiteral("false"));
    }

    void iniFileMovesOnlyFromTheCommandLine()
    {
        const QString named = m_Dir + QStringLiteral("/named.ini");
        QVERIFY(writeStartupFile(named, "log-level=none\n"));
        QVERIFY(writeDistributor("ini-file=" + named.toUtf8() + "\n"));
        {
            // The default ini file (/etc) is read, not the one named here.
            CSettings store;
            // Leaves out args(), which would name an ini file. The check for "debug" below needs a
            // machine whose own ini file, if there is one, does not set log-level.
            store.initSettings(QStringList());
            // The setting does take the name from the DISTRIBUTOR file, but the load does not
            // follow it: log-level stays "debug" and not "none".
            QCOMPARE(store.getSettingAsString(CSetting::INI_FILE), named);
            QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
        }
        CSettings store;
        store.initSettings({QStringLiteral("--ini-file=") + named});
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("none"));
    }

    void iniFileNamesTheSettingsFile()
    {
        const QString other = m_Dir + QStringLiteral("/other.settings");
        QVERIFY(writeStartupFile(other, "[Settings]\nlog-level=fatal\n"));
        QVERIFY(writeStartupFile(settingsPath(), "[Settings]\nlog-level=critical\n"));
        // The ini file has to be read before the settings file is opened, since it decides which
        // one that is. "fatal" proves that the other file was read in place of the default one,
        // which says "critical".
        QVERIFY(writeStartupFile(iniPath(), "[Settings]\nsettings-file=" + other.toUtf8() + "\n"));
        CSettings store;
        store.initSettings(args());
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("fatal"));
    }

    void iniFileLayout()
    {
        // In an ini file, entries before the first group and those in [Settings] count, while
        // [Other] is passed over and log-level keeps its default. A DISTRIBUTOR file differs, as
        // its groups are applied too.
        QVERIFY(writeStartupFile(iniPath(),
            "language=fr_FR\n"
            "dont-show-again-alerts=1,101-7:y\n"
            "[Settings]\n"
            "csv-separator=semicolon\n"
            "[Other]\n"
            "log-level=none\n"));
        CSettings store;
        store.initSettings(args());
        QCOMPARE(store.getSettingAsString(CSetting::LANGUAGE), QStringLiteral("fr_FR"));
        QCOMPARE(store.getSettingAsString(CSetting::CSV_SEPARATOR), QStringLiteral("semicolon"));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
        // An unquoted value with commas is taken as written.
        QCOMPARE(store.getSettingAsString(CSetting::DONT_SHOW_AGAIN_ALERTS),
            QStringLiteral("1,101-7:y"));
    }

    // Values of the load are not written back; run-time changes are, and
    // secrets come back decrypted.
    void settingsFileRoundTrip()
    {
        {
            CSettings store;
            // A value from the command line, which must not reach the settings file: it_IT is
            // looked for there below.
            store.initSettings(args({QStringLiteral("--language=it_IT")}));
            QVERIFY(store.setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("s3cret-pw")));
            QVERIFY(store.setSetting(CSetting::TINT_COLOR, QStringLiteral("#123456")));
            // Writes the changes out while the store still exists, as the file is read straight
            // after this block.
            store.saved()->sync();
        }
        const QByteArray saved = readStartupFile(settingsPath());
        // The password must not be readable in the file, the command line value must be absent,
        // and the ordinary run-time change must be there as plain text.
        QVERIFY(!saved.contains("s3cret-pw"));
        QVERIFY(!saved.contains("it_IT"));
        QVERIFY(saved.contains("#123456"));

        CSettings store;
        store.initSettings(args());
        QCOMPARE(
            store.getSettingAsString(CSetting::HTTP_API_PASSWORD), QStringLiteral("s3cret-pw"));
        QCOMPARE(store.getSettingAsString(CSetting::TINT_COLOR), QStringLiteral("#123456"));
        // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else. The mask
        // 0x0077 therefore has to give nothing: only the owner may access a file that holds
        // secrets.
        QCOMPARE(QFileInfo(settingsPath()).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void resetAnnouncesAndReloadsAlerts()
    {
        // The entry 102-5:y is checked below as alert 5 of ReadConfirmation with the answer "y".
        QVERIFY(writeStartupFile(settingsPath(), "[Settings]\ndont-show-again-alerts=102-5:y\n"));
        // Takes the kernel's shared store and not a local one, since the alerts object is a
        // singleton that is given no store here. Changes to this store outlast the test, while the
        // other tests create their own.
        CSettings *store = CKernel::sSettings();
        QSignalSpy spy(store, SIGNAL(settingsReset()));
        store->initSettings(args());
        QCOMPARE(spy.count(), 1);
        QVERIFY(store->resetDone());
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        QVERIFY(alerts->hasAlert(CDontShowAgainAlerts::ReadConfirmation, 5, QStringLiteral("y")));
        QCOMPARE(alerts->featureUpgradeAction(CDontShowAgainAlerts::ReadConfirmation, 5),
            CDontShowAgainAlerts::Yes);

        // A second load starts from the defaults again: a value from a source
        // is gone, a run-time change comes back from the settings file.
        QVERIFY(
            store->initSetting(CSetting::POLL_INTERVAL, true, QStringLiteral("500"), false, false));
        QVERIFY(store->setSetting(CSetting::LANGUAGE, QStringLiteral("nl_NL")));
        // The settings file held 102-5:y at the first load. The last check shows that the alert
        // does not return after clearing, even though the file is read again.
        alerts->clear();
        store->resetSettings(false);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(store->getSettingAsInt(CSetting::POLL_INTERVAL), 60);
        QCOMPARE(store->getSettingAsString(CSetting::LANGUAGE), QStringLiteral("nl_NL"));
        QVERIFY(!alerts->hasAlert(CDontShowAgainAlerts::ReadConfirmation, 5));
    }

    // The registration server's texts ignore read-only marks and warn about
    // unknown keys.
    void registrationServerTexts()
    {
        QVERIFY(writeDistributor("language-ro=de_DE\n"));
        CSettings store;
        store.initSettings(args());
        QVERIFY(store.isReadOnly(CSetting::LANGUAGE));
        // The texts are parsed from memory, not from a file on disk. poll-interval stands in the
        // group [Any] and is applied all the same, so groups do not matter for this source.
        const CIniFile texts(QByteArray("language=en_GB\n[Any]\nno-such-key=1\npoll-interval=90\n"),
            CPath(QStringLiteral("server-settings")), false, false);
        CLogCapture capture;
        // The origin passed here lets en_GB replace the value that the DISTRIBUTOR file marked as
        // read-only.
        store.setFromIniValues(texts.getValueList(), CSetting::RegistrationServer);
        QCOMPARE(store.getSettingAsString(CSetting::LANGUAGE), QStringLiteral("en_GB"));
        QCOMPARE(store.getSettingAsInt(CSetting::POLL_INTERVAL), 90);
        QVERIFY(capture.contains(QStringLiteral("Ignoring unknown parameter:")));
    }

    // --- The home move ----------------------------------------------------------

    void homeMoveWithoutAlternative()
    {
        // The home holds an installation, but there is no folder "Acme" below it. The result is
        // then false, with no message about an alternative.
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QStringLiteral("Other")));
        CLogCapture capture;
        QVERIFY(
            !CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        QVERIFY(!capture.contains(QStringLiteral("Found alternative installation:")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
    }

    void homeMoveWithoutAlternativeRegistration()
    {
        // The folder exists but holds no registration, so it does not count as an installation.
        // Its content must stay and nothing may appear in the home.
        QVERIFY(writeStartupFile(kmHome(QStringLiteral("Acme/media/logo.txt")), "alternative"));
        CLogCapture capture;
        QVERIFY(
            !CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        QVERIFY(capture.contains(QStringLiteral("Found alternative installation:")));
        QVERIFY(capture.contains(QStringLiteral("Alternative registration file not found:")));
        QVERIFY(QFileInfo::exists(kmHome(QStringLiteral("Acme/media/logo.txt"))));
        QVERIFY(!QFileInfo::exists(kmHome(QStringLiteral("media"))));
    }

    void homeMoveFileInTheWay()
    {
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        // The home has no registration and so no installation to move out, but its media folder
        // has the same name as an item that would move in.
        QVERIFY(writeStartupFile(kmHome(QStringLiteral("media/old.txt")), "old"));
        CLogCapture capture;
        QVERIFY(
            !CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        QVERIFY(capture.contains(QStringLiteral("Default registration not found:")));
        bool named = false;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Critical]"))) {
            // Message and path must stand in the same log entry. Found in two separate entries,
            // they would not show that this path was reported.
            named = named
                || (entry.text.contains(
                        QStringLiteral("Cannot copy installation, file in the way:"))
                    && entry.text.contains(kmHome(QStringLiteral("media"))));
        }
        QVERIFY(named);
        // The conflict has to be found before anything moves, or be undone completely: the
        // alternative is still whole and the old file is still in place.
        QCOMPARE(markers(kmHome(QStringLiteral("Acme"))),
            expectedMarkers(QStringLiteral("alternative")));
        QVERIFY(QFileInfo::exists(kmHome(QStringLiteral("media/old.txt"))));
    }

    void homeMoveIntoEmptyHome()
    {
        // The home contains nothing but the folder Acme, and it still counts as empty.
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        CLogCapture capture;
        QVERIFY(
            CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        QVERIFY(capture.contains(QStringLiteral("Default Kavrimond home is empty")));
        QVERIFY(
            capture.contains(QStringLiteral("Starting alternative registration in default home")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("alternative")));
        // The alternative's folder stays, empty.
        QVERIFY(QFileInfo(kmHome(QStringLiteral("Acme"))).isDir());
        // Hidden has to be asked for, since AllEntries does not include hidden files and one left
        // behind would go unnoticed.
        QVERIFY(QDir(kmHome(QStringLiteral("Acme")))
                    .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    void homeMoveSameServer()
    {
        // "ACME" and "acme" count as the same server, so letter case does not matter. Nothing is
        // swapped, and both folders keep their items.
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QStringLiteral("ACME")));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("acme")), QStringLiteral("alternative"), QStringLiteral("acme")));
        CLogCapture capture;
        QVERIFY(
            !CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("acme"), plainRename));
        QVERIFY(capture.contains(QStringLiteral("Installations use the same Reg Server")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
        QCOMPARE(markers(kmHome(QStringLiteral("acme"))),
            expectedMarkers(QStringLiteral("alternative")));
    }

    void homeMoveSwapsInstallations()
    {
        // The default registration names the server "Other", so its items go to the folder Other
        // in the home before those from Acme take their place.
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QStringLiteral("Other")));
        // Only the "-tmp" registration: found as the second registration name.
        QVERIFY(writeStartupFile(kmHome(QStringLiteral("Acme/media/logo.txt")), "alternative"));
        QVERIFY(writeRegistration(
            kmHome(QStringLiteral("Acme/registration.kavrimond-tmp")), QStringLiteral("Acme")));
        QVERIFY(writeStartupFile(kmHome(QStringLiteral("Acme/kavrimond.sqlite")), "alternative"));

        QVERIFY(
            CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        // The folder Other did not exist before, so the move creates it under the name read from
        // the encrypted registration.
        QCOMPARE(
            markers(kmHome(QStringLiteral("Other"))), expectedMarkers(QStringLiteral("default")));
        QCOMPARE(readStartupFile(kmHome(QStringLiteral("media/logo.txt"))), QByteArray("alternative"));
        QCOMPARE(readStartupFile(kmHome(QStringLiteral("kavrimond.sqlite"))), QByteArray("alternative"));
        QVERIFY(QFileInfo::exists(kmHome(QStringLiteral("registration.kavrimond-tmp"))));
        // The alternative had only three items, and missing ones are no error. These two files
        // belonged to the default installation, so finding them here would mean that the two were
        // mixed.
        QVERIFY(!QFileInfo::exists(kmHome(QStringLiteral("registration.kavrimond"))));
        QVERIFY(!QFileInfo::exists(kmHome(QStringLiteral("HVPG.keys"))));
    }

    void homeMoveWithoutServerNameInDefault()
    {
        // The null name writes a registration without a server name. There is then no folder name
        // to move the default installation to, so nothing may move.
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QString()));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        CLogCapture capture;
        QVERIFY(
            !CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), plainRename));
        QVERIFY(capture.contains(
            QStringLiteral("Default registration does not contain Reg Server Name")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
    }

    // The third item of the alternative installation does not move: the two
    // moved in go back to it, and every item moved out comes back.
    void homeMoveUndoneAfterFailedMoveIn()
    {
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QStringLiteral("Other")));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        // The item at index 2. Only the path inside Acme is refused, so moving the default's file
        // of the same name out and back still works.
        const CPath failing(kmHome(QStringLiteral("Acme/reg-server-list.ini")));
        QList<QPair<QString, QString>> moves;
        const auto rename = [&](const CPath &from, const CPath &to) {
            if (from == failing)
                return false;
            // Noted after the refusal above, so `moves` holds only the renames that were let
            // through, in the order they were made.
            moves.append({from.absolutePathAndName(), to.absolutePathAndName()});
            return plainRename(from, to);
        };
        CLogCapture capture;
        QVERIFY(!CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), rename));
        QVERIFY(capture.contains(QStringLiteral("Failed to move file")));
        QVERIFY(capture.contains(QStringLiteral("UNDOING...")));
        QVERIFY(!capture.contains(QStringLiteral("Restore failed")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
        QCOMPARE(markers(kmHome(QStringLiteral("Acme"))),
            expectedMarkers(QStringLiteral("alternative")));

        // 14 out, 2 in, then back in reverse: the two moved in first, each
        // list last item first.
        const int count = installationItems().size();
        // With 14 items this is 14 + 2 + 2 + 14 = 32 moves: 0 to 13 go out, 14 and 15 go in, 16
        // and 17 undo the move in, 18 to 31 undo the move out.
        QCOMPARE(moves.size(), count + 2 + 2 + count);
        // Index 16 is the first step back and takes item 1, the last one moved in; index 17 takes
        // item 0. Index 18 then starts with the last item in Other, and index 31 ends with its
        // first, media.
        QCOMPARE(moves.at(count + 2).first, kmHome(installationItems().at(1)));
        QCOMPARE(moves.at(count + 3).first, kmHome(installationItems().at(0)));
        QCOMPARE(moves.at(count + 4).first,
            kmHome(QStringLiteral("Other/") + installationItems().at(count - 1)));
        QCOMPARE(moves.last().first, kmHome(QStringLiteral("Other/media")));
    }

    void homeMoveUndoneAfterFailedMoveOut()
    {
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), QStringLiteral("Other")));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        // Refuses an item of the default installation, so the failure comes before anything has
        // moved in from Acme.
        const CPath failing(kmHome(QStringLiteral("transferIn")));
        const auto rename = [&](const CPath &from, const CPath &to) {
            // The comparison comes first, so the refused item is never touched. On the way back
            // the sources lie in Other, so none of them equals `failing`.
            return from != failing && plainRename(from, to);
        };
        QVERIFY(!CSettings::moveAlternativeHome(CPath(kmHome()), QStringLiteral("Acme"), rename));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
        QCOMPARE(markers(kmHome(QStringLiteral("Acme"))),
            expectedMarkers(QStringLiteral("alternative")));
        // The folder made for the move out may stay, but no item may be left in it.
        QVERIFY(QDir(kmHome(QStringLiteral("Other")))
                    .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    // Server names become folder names: one plain name only.
    void homeMoveRefusesNames_data()
    {
        // The first name is passed to the call; the second is written into the default
        // registration and read from there. Either one has to be refused before a rename.
        QTest::addColumn<QString>("alternativeName");
        QTest::addColumn<QString>("defaultName");

        QTest::newRow("R with /") << "a/b"
                                  << "Other";
        QTest::newRow("R is ..") << ".."
                                 << "Other";
        QTest::newRow("R is .") << "."
                                << "Other";
        QTest::newRow("R with backslash") << "a\\b"
                                          << "Other";
        // Joined from parts so that the NUL sits in the middle of a string of length 3. As a C
        // string the name would end after "a".
        QTest::newRow("R with NUL")
            << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << "Other";
        QTest::newRow("D is ..") << "Acme"
                                 << "..";
        // From the folder .palvorine in the home, ../../outside leads to m_Dir/outside, which the
        // last check of the test looks for.
        QTest::newRow("D with /") << "Acme"
                                  << "../../outside";
        QTest::newRow("D is .") << "Acme"
                                << ".";
    }

    void homeMoveRefusesNames()
    {
        QFETCH(QString, alternativeName);
        QFETCH(QString, defaultName);
        QVERIFY(makeInstallation(kmHome(), QStringLiteral("default"), defaultName));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        CLogCapture capture;
        QVERIFY(!CSettings::moveAlternativeHome(CPath(kmHome()), alternativeName, plainRename));
        QVERIFY(capture.contains(QStringLiteral("no plain folder name")));
        QCOMPARE(markers(kmHome()), expectedMarkers(QStringLiteral("default")));
        // A default name of ".." would have put the items next to .palvorine, so media would turn
        // up directly in the user's home.
        QVERIFY(!QFileInfo::exists(m_HomePath + QStringLiteral("/media")));
        QVERIFY(!QFileInfo::exists(m_Dir + QStringLiteral("/outside")));
    }

    void homeMoveWithoutServerName()
    {
        CLogCapture capture;
        QVERIFY(!CSettings::moveAlternativeHome(CPath(kmHome()), QString(), plainRename));
        // The log contains the text of the condition that failed, so the search is for the
        // expression itself.
        QVERIFY(capture.contains(QStringLiteral("!reg_server_name.isEmpty()")));
    }

    // During the load: only behind a verified DISTRIBUTOR file, and before
    // the settings file is read, so the moved-in settings count.
    void homeMoveDuringLoad_data()
    {
        QTest::addColumn<bool>("tampered");
        QTest::newRow("verified") << false;
        QTest::newRow("signature does not match") << true;
    }

    void homeMoveDuringLoad()
    {
        QFETCH(bool, tampered);
        // Without the key no valid signature can be made, so both rows are skipped and not failed.
        if (!QFile::exists(devMakerKey()))
            QSKIP("release build: no development maker key");
        QByteArray text = signWithDevKey("code=acme\nreg-server-name=Acme\n", m_Dir);
        QVERIFY(!text.isEmpty());
        // Changes the text after signing. Only the capital spelling is replaced: reg-server-name
        // becomes Acmf, while code=acme stays.
        if (tampered)
            text.replace("Acme", "Acmf");
        QVERIFY(writeDistributor(text));
        // The altered file names Acmf, so that installation must exist as well. Otherwise nothing
        // would move for want of a folder, and the row would say nothing about the signature.
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acmf")), QStringLiteral("alternative"), QStringLiteral("Acmf")));
        QVERIFY(makeInstallation(
            kmHome(QStringLiteral("Acme")), QStringLiteral("alternative"), QStringLiteral("Acme")));
        // Takes the place of the marker text in this item, so that the moved file holds a value
        // the load can pick up.
        QVERIFY(writeStartupFile(
            kmHome(QStringLiteral("Acme/kavrimond.settings")), "[Settings]\nlog-level=critical\n"));
        QVERIFY(writeStartupFile(
            kmHome(QStringLiteral("Acmf/kavrimond.settings")), "[Settings]\nlog-level=critical\n"));

        CSettings store;
        CLogCapture capture;
        store.initSettings(args());
        QCOMPARE(store.distributorFile()->verificationResult(), tampered ? 0 : 1);
        if (tampered) {
            QVERIFY(capture.contains(QStringLiteral("DISTRIBUTOR file is not verified")));
            QVERIFY(!QFileInfo::exists(kmHome(QStringLiteral("registration.kavrimond"))));
            // The settings below Acmf say "critical". The default shows that they were neither
            // moved in nor read.
            QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
        } else {
            QVERIFY(QFileInfo::exists(kmHome(QStringLiteral("registration.kavrimond"))));
            QCOMPARE(readStartupFile(kmHome(QStringLiteral("media/logo.txt"))), QByteArray("alternative"));
            // No other source sets log-level here, so "critical" can only come from the moved
            // file. The move must therefore come before the settings file is read.
            QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("critical"));
        }
    }
};

// TestStartup is declared in a .cpp file with Q_OBJECT, so the moc output is included after it,
// where the class is already known.
KM_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
