/*
 * Checks the settings store from key parsing to saving: suffixed keys, origin rules, @-names,
 * defaults, signals, the saved file and use from many threads. Most tests build their own
 * CSettings, so a value set in one does not reach the next; the tests that go through
 * CKernel::sSettings() share one store and have to undo their changes. initTestCase() must run
 * first, because the expected folder paths are built from the temporary home it sets up. A slot
 * whose name ends in _data supplies the rows for the slot of the same name. Log captures and
 * signal spies show what a call reported besides its return value.
 */
#include <atomic>
#include <functional>
#include <vector>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "cryptography/SAES.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/CpuTimer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Lets an Origin travel in a QVariant, which addColumn() and QFETCH in the origins test need. The
// macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(CSetting::Origin)

namespace {

// Runs `work` on `count` threads started together and waits for all.
template<typename F>
bool runOnThreads(int count, F work)
{
    // Creating and starting are separate loops, so the cost of creating a thread does not delay
    // the ones already running.
    std::vector<QThread *> threads;
    // Each thread gets its own copy of `work` and its index from 0 to count - 1. What the functor
    // captures by reference is still shared by all threads and must outlive the waits below.
    for (int i = 0; i < count; ++i)
        threads.push_back(QThread::create(work, i));
    for (QThread *thread : threads)
        thread->start();
    bool finished = true;
    for (QThread *thread : threads) {
        // wait() stands left of && so that it is called even after an earlier thread has timed
        // out; the other way round, the remaining threads would be deleted without being waited
        // for. The limit of 60000 ms counts for each thread, not for the group.
        finished = thread->wait(60000) && finished;
        delete thread;
    }
    return finished;
}

// Reads the raw bytes, so a test can look for text that must not be on disk. A file that is
// missing or cannot be opened gives an empty array; a "does not contain" check therefore also
// passes when nothing has been written yet.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase() ahead of
// all others. Helpers such as home() stay outside the slots section, otherwise they would be run
// as tests.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Stands in for the user's home folder and is deleted together with the test object, so the
    // run leaves the real home alone.
    QTemporaryDir m_Home;
    // Absolute and without a slash at the end, because home() adds the separator itself. Empty
    // until initTestCase() has run.
    QString m_HomePath;

    // Appends the tail unchanged, so a slash at its end survives: home(".palvorine/") ends in a
    // slash and home() does not. Several expected values differ in just that slash.
    QString home(const QString &tail = QString()) const
    {
        return tail.isEmpty() ? m_HomePath : m_HomePath + QLatin1Char('/') + tail;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        m_HomePath = QDir(m_Home.path()).absolutePath();
        // The folder tests compare against m_HomePath, so HOME must hold the same path, encoded
        // the way file names are on this system. It has to be set before a store resolves a path
        // below the home folder.
        qputenv("HOME", QFile::encodeName(m_HomePath));
    }

    void reachedThroughTheKernel()
    {
        // Both ways to the store must give the same object; with two, a value set through one
        // would not be seen through the other.
        CSettings *store = CKernel::sSettings();
        QVERIFY(store);
        QCOMPARE(store, CSettings::instance());
        QVERIFY(CSettings::exists());
        QVERIFY(!CSettings::isDestroyed());
        QVERIFY(!store->resetDone());
        QVERIFY(store->saved());
        QCOMPARE(store->distributorFile(), nullptr);
    }

    // New files and folders get the permissions the settings name.
    void fileSystemDefaultsFollowSettings()
    {
        // CFile's static functions take no store as argument, so this test has to change the one
        // the kernel holds and not a local one.
        CSettings *store = CKernel::sSettings();
        // One hex digit each for owner, user, group and others, as in QFileDevice::Permissions.
        // Octal 644 therefore shows up as 0x6644 and the setting "600" as 0x6600, with the owner
        // digit doubled.
        QCOMPARE(int(CFile::defaultFilePermissions()), 0x6644);
        QCOMPARE(int(CFile::defaultDirPermissions()), 0x7755);
        QVERIFY(store->setSetting(CSetting::DEFAULT_FILE_PERMISSIONS, QStringLiteral("600")));
        QVERIFY(store->setSetting(CSetting::DEFAULT_DIR_PERMISSIONS, QStringLiteral("733")));
        QCOMPARE(int(CFile::defaultFilePermissions()), 0x6600);
        QCOMPARE(int(CFile::defaultDirPermissions()), 0x7733);
        // Sets the file layer does not take fall back.
        QVERIFY(store->setSetting(CSetting::DEFAULT_FILE_PERMISSIONS, QStringLiteral("733")));
        // "733" was taken as a folder mode above, but for files the result is the default 0x6644.
        // The write itself succeeds; the fallback shows only when the permissions are asked for.
        QCOMPARE(int(CFile::defaultFilePermissions()), 0x6644);
        // The shared store outlives this test, so both values are removed again. The check below
        // also shows that removal takes effect at once in the file layer.
        store->removeSetting(CSetting::DEFAULT_FILE_PERMISSIONS);
        store->removeSetting(CSetting::DEFAULT_DIR_PERMISSIONS);
        QCOMPARE(int(CFile::defaultDirPermissions()), 0x7755);
    }

    void keysAndIDs()
    {
        CSettings store;
        const QStringList keys = store.getAllSettingKeys();
        // Every row but the two reserved ones.
        QCOMPARE(keys.size(), int(CSetting::SETTING_COUNT) - 2);
        QStringList sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        // The keys must come out already in QString order; the sorted copy serves only as the
        // yardstick.
        QCOMPARE(keys, sorted);
        QCOMPARE(store.getSettingID(QStringLiteral("poll-interval")), CSetting::POLL_INTERVAL);
        // The lookup with one argument compares the whole key and respects case. It does not strip
        // suffixes, so "poll-interval-ro" is unknown here, while the two-argument form used in
        // suffixes() would find the setting.
        QCOMPARE(store.getSettingID(QStringLiteral("Poll-Interval")), CSetting::INVALID_SETTING);
        QCOMPARE(store.getSettingID(QStringLiteral("poll-interval-ro")), CSetting::INVALID_SETTING);
    }

    void suffixes_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<CSetting::ID>("id");
        QTest::addColumn<int>("bits");

        // This bit stays set as long as no version condition fails, so keys without a condition
        // carry it too. A failed condition clears it and the expected bits become 0, though the
        // setting's ID is still found.
        const int current = CSettings::AFFECTS_CURRENT_VERSION;
        QTest::newRow("plain") << "poll-interval" << CSetting::POLL_INTERVAL << current;
        // Suffixes are collected one by one, so "-agent-ro" and "-ro-agent" must give the same
        // bits.
        QTest::newRow("agent ro") << "poll-interval-agent-ro" << CSetting::POLL_INTERVAL
                                  << (current | CSettings::AGENT_BIT | CSettings::READ_ONLY_BIT);
        QTest::newRow("ro agent") << "poll-interval-ro-agent" << CSetting::POLL_INTERVAL
                                  << (current | CSettings::AGENT_BIT | CSettings::READ_ONLY_BIT);
        QTest::newRow("req") << "log-level-req" << CSetting::LOG_LEVEL
                             << (current | CSettings::REQUIRED_BIT);
        // Group words set one bit for each platform they cover: unix stands for Mac and Linux,
        // mobile for iOS and Android.
        QTest::newRow("unix") << "log-level-unix" << CSetting::LOG_LEVEL
                              << (current | CSettings::MAC_BIT | CSettings::LINUX_BIT);
        QTest::newRow("mobile") << "log-level-mobile" << CSetting::LOG_LEVEL
                                << (current | CSettings::IOS_BIT | CSettings::ANDROID_BIT);
        QTest::newRow("win") << "log-level-win" << CSetting::LOG_LEVEL
                             << (current | CSettings::WIN_BIT);
        // Suffix words respect case. "-RO" is not stripped, so the whole text is looked up as a
        // key and not found, and no read-only bit is set.
        QTest::newRow("other case") << "log-level-RO" << CSetting::INVALID_SETTING << current;
        // The bits are reported even if what remains is not a known key. Callers need that:
        // unknownKeys() expects a stronger message for an unknown key marked as required.
        QTest::newRow("unknown") << "no-such-key-ro" << CSetting::INVALID_SETTING
                                 << (current | CSettings::READ_ONLY_BIT);
        QTest::newRow("suffix word alone")
            << "ro" << CSetting::INVALID_SETTING << (current | CSettings::READ_ONLY_BIT);
        // A key of the table whose last word is a suffix word stays that key.
        QTest::newRow("http-user-agent")
            << "http-user-agent" << CSetting::HTTP_USER_AGENT << current;
        // Only the last "-agent" is a suffix. Once it is gone, "http-user-agent" matches the table
        // and stripping ends.
        QTest::newRow("http-user-agent agent")
            << "http-user-agent-agent" << CSetting::HTTP_USER_AGENT
            << (current | CSettings::AGENT_BIT);
        // The running program is 4.6 patch 8 build 2441.
        QTest::newRow("lt higher") << "log-level-lt9.0.0.0" << CSetting::LOG_LEVEL << current;
        // With build 0 the version parts decide: 4.6.8 is below 9.0.0, so the row above holds, but
        // it is not below 1.0.0, so this one fails.
        QTest::newRow("lt lower") << "log-level-lt1.0.0.0" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("ge higher") << "log-level-ge9.0.0.0" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("ge lower") << "log-level-ge1.0.0.0" << CSetting::LOG_LEVEL << current;
        // Two conditions written together form a range, and both must hold. 4.6.8 lies between
        // 1.0.0 and 9.0.0; in the next two rows one bound holds and the other fails, which gives
        // 0.
        QTest::newRow("ge lower lt higher")
            << "log-level-ge1.0.0.0lt9.0.0.0" << CSetting::LOG_LEVEL << current;
        QTest::newRow("ge lower lt lower")
            << "log-level-ge1.0.0.0lt2.0.0.0" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("ge higher lt higher")
            << "log-level-ge8.0.0.0lt9.0.0.0" << CSetting::LOG_LEVEL << 0;
        // Holds although 0.0.0 is not 4.6.8: the build number 2441 alone carries the comparison
        // when one is given.
        QTest::newRow("eq build only")
            << "log-level-eq0.0.0.2441" << CSetting::LOG_LEVEL << current;
        QTest::newRow("eq same other build")
            << "log-level-eq4.6.8.2440" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("ne build") << "log-level-ne0.0.0.2441" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("gt lower build")
            << "log-level-gt4.6.8.2440" << CSetting::LOG_LEVEL << current;
        // gt is strict. Build 2441 is greater than 2440 in the row above, but not greater than
        // itself.
        QTest::newRow("gt same build") << "log-level-gt4.6.8.2441" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("le same build")
            << "log-level-le9.9.9.2441" << CSetting::LOG_LEVEL << current;
        QTest::newRow("le lower") << "log-level-le1.0.0.0" << CSetting::LOG_LEVEL << 0;
        // Taken from the end: the suffix nearest the start decides.
        QTest::newRow("failing nearest start")
            << "log-level-lt1.0.0.0-ge1.0.0.0" << CSetting::LOG_LEVEL << 0;
        QTest::newRow("holding nearest start")
            << "log-level-ge1.0.0.0-lt1.0.0.0" << CSetting::LOG_LEVEL << current;
        QTest::newRow("version and ro") << "log-level-lt9.0.0.0-ro" << CSetting::LOG_LEVEL
                                        << (current | CSettings::READ_ONLY_BIT);
        // A condition needs an operator and four numbers. Anything else is not seen as a suffix at
        // all and stays part of the key, which is then unknown. The bits remain untouched, in
        // contrast to the unreadable numbers below, which give 0.
        QTest::newRow("three-part version")
            << "log-level-lt9.0.0" << CSetting::INVALID_SETTING << current;
        QTest::newRow("no operator") << "log-level-9.0.0.0" << CSetting::INVALID_SETTING << current;
        // A version the reader cannot take is no version 0.0.0: the key is ignored.
        QTest::newRow("gt build beyond 32 bits")
            << "log-level-gt4.6.8.99999999999" << CSetting::INVALID_SETTING << 0;
        QTest::newRow("lt major beyond 32 bits")
            << "log-level-lt4294967296.0.0.0" << CSetting::INVALID_SETTING << 0;
        QTest::newRow("second condition unreadable")
            << "log-level-ge1.0.0.0lt9.0.0.4294967296" << CSetting::INVALID_SETTING << 0;
        // 4294967295 is the largest value of 32 bits and is still read, so build 2441 counts as
        // lower. One more, as in the row above, makes the whole condition unreadable.
        QTest::newRow("largest readable build")
            << "log-level-lt4.6.8.4294967295" << CSetting::LOG_LEVEL << current;
    }

    void suffixes()
    {
        QFETCH(QString, key);
        QFETCH(CSetting::ID, id);
        QFETCH(int, bits);
        CSettings store;
        CSettings::SettingBits parsed;
        QCOMPARE(store.getSettingID(key, parsed), id);
        // Compares the full set of bits, so a suffix that sets one bit too many fails as well.
        QCOMPARE(int(parsed), bits);
    }

    void agentSuffixOnlyInTheDaemon()
    {
        CSettings client;
        // A key with the agent suffix is refused in a store that does not run as the daemon: the
        // call returns false and the default of 60 stays.
        QVERIFY(!client.initSetting(QStringLiteral("poll-interval-agent"), true,
            QStringLiteral("90"), false, true, CSetting::DistributorFile));
        QCOMPARE(client.getSettingAsInt(CSetting::POLL_INTERVAL), 60);

        CSettings daemon;
        // Must come before initSetting(), because the suffix is judged when the value arrives and
        // not when it is read.
        daemon.setIsDaemon();
        QVERIFY(daemon.isDaemon());
        QVERIFY(daemon.initSetting(QStringLiteral("poll-interval-agent"), true,
            QStringLiteral("90"), false, true, CSetting::DistributorFile));
        QCOMPARE(daemon.getSettingAsInt(CSetting::POLL_INTERVAL), 90);
    }

    void sourceSuffixes_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("applied");

        // The expected results are those of a Linux build: win, mac and mobile values are skipped,
        // linux and unix values are taken.
        QTest::newRow("win") << "log-level-win" << false;
        QTest::newRow("mac") << "log-level-mac" << false;
        QTest::newRow("mobile") << "log-level-mobile" << false;
        QTest::newRow("linux") << "log-level-linux" << true;
        QTest::newRow("unix") << "log-level-unix" << true;
        QTest::newRow("lt higher version") << "log-level-lt9.0.0.0" << true;
        QTest::newRow("ge higher version") << "log-level-ge9.0.0.0" << false;
        QTest::newRow("ge lower lt higher") << "log-level-ge1.0.0.0lt9.0.0.0" << true;
        QTest::newRow("ge lower lt lower") << "log-level-ge1.0.0.0lt1.5.0.0" << false;
    }

    // Values for other platforms or program versions are skipped silently.
    void sourceSuffixes()
    {
        QFETCH(QString, key);
        QFETCH(bool, applied);
        CSettings store;
        QSignalSpy changed(&store, SIGNAL(settingChanged(int)));
        CLogCapture capture;
        QCOMPARE(
            store.initSetting(key, true, QStringLiteral("warning"), true, true, CSetting::IniFile),
            applied);
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL),
            applied ? QStringLiteral("warning") : QStringLiteral("debug"));
        // A value from a source is announced just like a run-time change, exactly once; a skipped
        // one is not announced.
        QCOMPARE(changed.count(), applied ? 1 : 0);
        QCOMPARE(capture.entries().size(), 0);
    }

    void unreadableVersionConditionIgnored_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("gt") << "log-level-gt0.0.0.18446744073709551616";
        QTest::newRow("lt") << "log-level-lt0.0.0.18446744073709551616";
        QTest::newRow("ne") << "log-level-ne99999999999.0.0.0";
    }

    void unreadableVersionConditionIgnored()
    {
        QFETCH(QString, key);
        CSettings store;
        CLogCapture capture;
        // Unlike a condition that is readable and does not hold, which is skipped in silence, an
        // unreadable one leaves a message.
        QVERIFY(!store.initSetting(key, true, QStringLiteral("warning"), true, true,
                                   CSetting::RegistrationServer));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
        QVERIFY(capture.contains(QStringLiteral("unreadable version condition")));
    }

    void readOnlySuffix()
    {
        CSettings store;
        // The mark and the value come from the same key: "critical" is stored and the setting is
        // read-only from then on. The fourth argument tells whether an existing mark is respected;
        // the command line call further down passes false and so replaces the value.
        QVERIFY(store.initSetting(QStringLiteral("log-level-ro"), true, QStringLiteral("critical"),
            true, true, CSetting::DistributorFile));
        QVERIFY(store.isReadOnly(CSetting::LOG_LEVEL));

        CLogCapture capture;
        QVERIFY(!store.setSetting(CSetting::LOG_LEVEL, QStringLiteral("none")));
        QVERIFY(capture.contains(QStringLiteral("Parameter log-level is readonly")));
        // A file respects the mark ...
        QVERIFY(!store.initSetting(QStringLiteral("log-level"), true, QStringLiteral("warning"),
            true, true, CSetting::SettingsFile));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("critical"));
        // ... the command line does not.
        QVERIFY(store.initSetting(QStringLiteral("log-level"), true, QStringLiteral("warning"),
            false, true, CSetting::ProgramArgs));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("warning"));

        // Removing works in spite of the mark. The value returns to the default "debug", but the
        // read-only mark stays, so a later run-time write is still refused.
        store.removeSetting(CSetting::LOG_LEVEL);
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
        QVERIFY(store.isReadOnly(CSetting::LOG_LEVEL));
    }

    // A key without a value applies only its suffixes.
    void readOnlyMarkWithoutValue()
    {
        CSettings store;
        // The second argument says that the source gave no value, so the empty string is not
        // stored and the default "true" remains. Only the mark is applied, and it then keeps the
        // ini file from switching the setting off.
        QVERIFY(store.initSetting(QStringLiteral("scan-enabled-ro"), false, QString(), false, true,
            CSetting::ProgramArgs));
        QVERIFY(store.isReadOnly(CSetting::SCAN_ENABLED));
        QCOMPARE(store.getSettingAsString(CSetting::SCAN_ENABLED), QStringLiteral("true"));
        QVERIFY(!store.initSetting(QStringLiteral("scan-enabled"), true, QStringLiteral("false"),
            true, true, CSetting::IniFile));
        QCOMPARE(store.getSettingAsBool(CSetting::SCAN_ENABLED), true);
    }

    void unknownKeys()
    {
        CSettings store;
        CLogCapture capture;
        // Keys that begin with "#" are dropped without a message, even if they end in a suffix
        // such as "-req" that would otherwise make an unknown key an error.
        QVERIFY(!store.initSetting(QStringLiteral("# a comment"), true, QStringLiteral("x"), false,
            true, CSetting::IniFile));
        QVERIFY(!store.initSetting(QStringLiteral("#note-req"), true, QStringLiteral("x"), false,
            true, CSetting::IniFile));
        QCOMPARE(capture.entries().size(), 0);

        // The fifth argument decides whether an unknown key is reported. With false nothing is
        // logged; the same key with true, below, gives one warning.
        QVERIFY(!store.initSetting(QStringLiteral("no-such-setting"), true, QStringLiteral("x"),
            false, false, CSetting::DistributorFile));
        QCOMPARE(capture.entries().size(), 0);

        QVERIFY(!store.initSetting(QStringLiteral("no-such-setting"), true, QStringLiteral("x"),
            false, true, CSetting::IniFile));
        QList<CLogCapture::Entry> warnings = capture.withTag(QStringLiteral("[Warning]"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().text.contains(
            QStringLiteral("Ignoring unknown parameter: no-such-setting 3")));

        // Emptied so that the counts below cover the next call alone.
        capture.clear();
        // Reporting is switched off again, yet the required suffix still brings a critical
        // message: a source that insists on a setting must learn that this program does not know
        // it.
        QVERIFY(!store.initSetting(QStringLiteral("no-such-setting-req"), true, QStringLiteral("x"),
            false, false, CSetting::DistributorFile));
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(
            QStringLiteral("Unknown required parameter: no-such-setting-req")));
    }

    void origins_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<CSetting::Origin>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("originText");

        // Acceptance depends on the pair of setting and origin, so some keys appear twice:
        // data-path is refused from the command line and taken from the settings file. Refused
        // rows name the origin as the message words it; accepted rows leave that text empty, as it
        // is not compared.
        QTest::newRow("data-path from the command line")
            << "data-path" << CSetting::ProgramArgs << false << "program args";
        QTest::newRow("data-path from the settings file")
            << "data-path" << CSetting::SettingsFile << true << QString();
        QTest::newRow("cleanup-data-path from the ini file")
            << "cleanup-data-path" << CSetting::IniFile << false << "kavrimond.ini file";
        QTest::newRow("kavrimond-home from the server")
            << "kavrimond-home" << CSetting::RegistrationServer << false << "Registration Server";
        QTest::newRow("settings-file from the command line")
            << "settings-file" << CSetting::ProgramArgs << true << QString();
        // The command line may not set new-data-path, although it may set settings-file two rows
        // up; the server may set it.
        QTest::newRow("new-data-path from the command line")
            << "new-data-path" << CSetting::ProgramArgs << false << "program args";
        QTest::newRow("new-data-path from the server")
            << "new-data-path" << CSetting::RegistrationServer << true << QString();
        QTest::newRow("library-path from the DISTRIBUTOR file")
            << "library-path" << CSetting::DistributorFile << false << "DISTRIBUTOR file";
        QTest::newRow("perform-db-recovery from the command line")
            << "perform-db-recovery" << CSetting::ProgramArgs << true << QString();
        QTest::newRow("poll-interval from the settings file")
            << "poll-interval" << CSetting::SettingsFile << false << "kavrimond.settings file";
        QTest::newRow("inbox-url from the server")
            << "inbox-url" << CSetting::RegistrationServer << true << QString();
        QTest::newRow("enable-registration before login")
            << "enable-registration" << CSetting::PreLoginSettings << true << QString();
        QTest::newRow("allow-email-login from the server")
            << "allow-email-login" << CSetting::RegistrationServer << false
            << "Registration Server";
        QTest::newRow("enable-webdav from the ini file")
            << "enable-webdav" << CSetting::IniFile << true << QString();
        QTest::newRow("enable-kmps before login")
            << "enable-kmps" << CSetting::PreLoginSettings << false << "pre-login settings";
        QTest::newRow("enable-data-retention from the DISTRIBUTOR file")
            << "enable-data-retention" << CSetting::DistributorFile << true << QString();
        QTest::newRow("enable-short-public-url from the ini file")
            << "enable-short-public-url" << CSetting::IniFile << false << "kavrimond.ini file";
        QTest::newRow("log-level from the server")
            << "log-level" << CSetting::RegistrationServer << true << QString();
    }

    void origins()
    {
        QFETCH(QString, key);
        QFETCH(CSetting::Origin, origin);
        QFETCH(bool, accepted);
        QFETCH(QString, originText);

        CSettings store;
        const CSetting::ID id = store.getSettingID(key);
        const CSetting::Type type = store.getSettingType(id);
        // The test needs a value that fits the type and differs from the current one: a Bool is
        // inverted, an Enum takes its last word, and the rest take 4711. Without a difference, the
        // check that compares the stored value with `value` could not tell acceptance from
        // refusal.
        QString value = QStringLiteral("4711");
        if (type == CSetting::Bool)
            value = store.getSettingAsBool(id) ? QStringLiteral("false") : QStringLiteral("true");
        else if (type == CSetting::Enum)
            value = store.getSettingEnumValues(id).last();
        QVERIFY(value != store.getSettingAsString(id));
        QCOMPARE(CSettings::isAcceptedFrom(id, origin), accepted);

        CLogCapture capture;
        // The read-only suffix is added to see that a refused source leaves nothing behind,
        // neither the value nor the mark.
        const QString sourceKey = key + QStringLiteral("-ro");
        QCOMPARE(store.initSetting(sourceKey, true, value, false, true, origin), accepted);
        QCOMPARE(store.getSettingAsString(id) == value, accepted);
        if (!accepted) {
            const QList<CLogCapture::Entry> critical
                = capture.withTag(QStringLiteral("[Critical]"));
            QCOMPARE(critical.size(), 1);
            // The message quotes the key as the source wrote it, suffix included, so the entry can
            // be found again in that source.
            QCOMPARE(critical.first().text,
                QStringLiteral("Parameter %1 may not be set by the %2").arg(sourceKey, originText));
            // Run-time changes are not subject to the origin rules.
            QVERIFY(!store.isReadOnly(id));
            QVERIFY(store.setSetting(id, value));
            QCOMPARE(store.getSettingAsString(id), value);
        } else {
            QVERIFY(store.isReadOnly(id));
        }
    }

    void legacyWords_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        // Several old words may end up as the same current one: this word and "all-versions" both
        // become "offline-available".
        QTest::newRow("current-version-only") << "current-version-only"
                                              << "offline-available";
        QTest::newRow("all-versions") << "all-versions"
                                      << "offline-available";
        QTest::newRow("directory-information-only") << "directory-information-only"
                                                    << "non-offline-available";
        QTest::newRow("no-sync-to-filesystem") << "no-sync-to-filesystem"
                                               << "archived";
        // A word that is already current must pass through the conversion unchanged.
        QTest::newRow("current word") << "virtual"
                                      << "virtual";
    }

    void legacyWords()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        CSettings store;
        // Conversion happens on the way in, for run-time writes and for values from a source
        // alike, so a reader gets the current word.
        QVERIFY(store.setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, given));
        QCOMPARE(store.getSettingAsString(CSetting::AUTO_ACCEPT_INVITATION_MODE), stored);
        QVERIFY(store.initSetting(QStringLiteral("auto-accept-invitation-mode"), true, given, false,
            true, CSetting::IniFile));
        QCOMPARE(store.getSettingAsString(CSetting::AUTO_ACCEPT_INVITATION_MODE), stored);
        // Legacy words belong to that one setting.
        QCOMPARE(store.convertSetting(CSetting::DEFAULT_JOIN_MODE, given), given);
    }

    void writesByPositionAndTruth()
    {
        CSettings store;
        // For an enum, a number is the position of the word, counted from 0. Position 4 is "none",
        // the last of the five log levels.
        QVERIFY(store.setSetting(CSetting::LOG_LEVEL, qint64(4)));
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("none"));
        QVERIFY(store.setSetting(CSetting::SCAN_ENABLED, false));
        QCOMPARE(store.getSettingAsString(CSetting::SCAN_ENABLED), QStringLiteral("false"));
        // A number for an integer setting is stored as it is; negative values are not rejected
        // here.
        QVERIFY(store.setSetting(CSetting::POLL_INTERVAL, qint64(-7)));
        QCOMPARE(store.getSettingAsString(CSetting::POLL_INTERVAL), QStringLiteral("-7"));
        // A string literal is a const char *, which C++ would rather convert to bool than to
        // QString. This makes sure the text itself is stored and not a truth value.
        QVERIFY(store.setSetting(CSetting::TINT_COLOR, "00ff00"));
        QCOMPARE(store.getSettingAsString(CSetting::TINT_COLOR), QStringLiteral("00ff00"));
    }

    // IDs are passed as int so that rows can use numbers outside the table, which the test casts
    // to CSetting::ID.
    void refusedWrites_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("message");
        // The log level has five words at positions 0 to 4, so 5 is the first number outside. The
        // message ends with the refused position.
        QTest::newRow("enum position = word count")
            << int(CSetting::LOG_LEVEL) << qint64(5) << QStringLiteral("Invalid enum 7 5");
        QTest::newRow("enum position below 0")
            << int(CSetting::LOG_LEVEL) << qint64(-1) << QStringLiteral("Invalid enum 7 -1");
        QTest::newRow("one past the table")
            << int(CSetting::SETTING_COUNT) << qint64(1)
            << QStringLiteral("Invalid setting %1").arg(int(CSetting::SETTING_COUNT));
        QTest::newRow("far out") << 1000 << qint64(1) << QStringLiteral("Invalid setting 1000");
        QTest::newRow("negative") << -1 << qint64(1) << QStringLiteral("Invalid setting -1");
        // The number lies inside the table, but its row is reserved. A mere range check would let
        // it through.
        QTest::newRow("reserved row") << 99 << qint64(1) << QStringLiteral("Invalid setting 99");
    }

    void refusedWrites()
    {
        QFETCH(int, id);
        QFETCH(qint64, value);
        QFETCH(QString, message);
        CSettings store;
        QSignalSpy changed(&store, SIGNAL(settingChanged(int)));
        CLogCapture capture;
        QVERIFY(!store.setSetting(CSetting::ID(id), value));
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().text, message);
        // A refused write must neither announce a change nor touch another setting, which the log
        // level read below stands for.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(store.getSettingAsString(CSetting::LOG_LEVEL), QStringLiteral("debug"));
    }

    void invalidIDInConversion()
    {
        CSettings store;
        CLogCapture capture;
        // With an ID outside the table, the text comes back unchanged, although it is a legacy
        // word for another setting. The call reports the ID and does not index the table with it.
        QCOMPARE(store.convertSetting(CSetting::ID(200), QStringLiteral("all-versions")),
            QStringLiteral("all-versions"));
        QVERIFY(capture.contains(QStringLiteral("Invalid setting 200")));
    }

    void atConstants_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("home and more") << "@user_home/x" << home("x");
        QTest::newRow("home alone") << "@user_home" << home();
        // Each occurrence is replaced, not just the first.
        QTest::newRow("home twice") << "@user_home/a;@user_home/b" << home("a") + ";" + home("b");
        QTest::newRow("shared path") << "@user_shared_path/kavrimond.ini"
                                     << "/etc/kavrimond.ini";
        // Text and constant each bring a slash here; the result must have one and not two.
        QTest::newRow("default home") << "@default_kavrimond_home/" << home(".palvorine/");
        QTest::newRow("program folder")
            << "@executable_path/plugins" << QCoreApplication::applicationDirPath() + "/plugins";
        QTest::newRow("resources") << "@resource_path;@resource_data_path"
                                   << QCoreApplication::applicationDirPath() + ";"
                + QCoreApplication::applicationDirPath();
        QTest::newRow("no @") << "/plain/text"
                              << "/plain/text";
        QTest::newRow("unknown name") << "@not_a_name/x"
                                      << "@not_a_name/x";
        QTest::newRow("other case") << "@USER_HOME/x"
                                    << "@USER_HOME/x";
        // @data_path names a setting and not a constant. Such names are left for
        // resolveAtSettings(), so this step must not treat them as mistakes.
        QTest::newRow("an @-setting stays") << "@data_path/x"
                                            << "@data_path/x";
    }

    void atConstants()
    {
        QFETCH(QString, text);
        QFETCH(QString, resolved);
        CSettings store;
        QCOMPARE(store.resolveAtConstants(text), resolved);
    }

    void replaceAts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("result");
        // The value ends in a slash and the name is followed by one; just one remains, giving
        // "/v/x" and not "/v//x".
        QTest::newRow("slash value, name with slash") << "@n/x"
                                                      << "/v/"
                                                      << "/v/x";
        // With nothing after the name, the value's closing slash is dropped, so a folder can stand
        // at the end of a text without one.
        QTest::newRow("slash value, name alone") << "@n"
                                                 << "/v/"
                                                 << "/v";
        QTest::newRow("plain value, name with slash") << "@n/x"
                                                      << "/v"
                                                      << "/v/x";
        QTest::newRow("plain value, name alone") << "a@n"
                                                 << "/v"
                                                 << "a/v";
        // Both forms in one text: the bare name becomes "/v" and the name with a slash becomes
        // "/v/", giving "/v;/v/b".
        QTest::newRow("both forms") << "@n;@n/b"
                                    << "/v/"
                                    << "/v;/v/b";
        // Each pass replaces once; the second sees what the first put in.
        QTest::newRow("value holds the name") << "@n/x"
                                              << "/@n/"
                                              << "//@n/x";
    }

    void replaceAts()
    {
        QFETCH(QString, text);
        QFETCH(QString, value);
        QFETCH(QString, result);
        CSettings store;
        // Works in place on `text`. If the value "/@n/" contains the name itself, "@n/x" becomes
        // "/@n/x" and then "//@n/x". After those two passes it ends, where replacing until no name
        // is left would run forever.
        store.replaceAts(text, QStringLiteral("@n"), value);
        QCOMPARE(text, result);
    }

    void emptyHomeIsReported()
    {
        // Kept because the later folder tests need the temporary home.
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", "/");
        CSettings store;
        CLogCapture capture;
        const QString resolved = store.resolveAtConstants(QStringLiteral("@user_home/x"));
        // Restored before the first check, not at the end: a failing QCOMPARE returns from the
        // function at once and would leave HOME at "/" for the tests that follow.
        qputenv("HOME", saved);
        QCOMPARE(resolved, QStringLiteral("/x"));
        QVERIFY(capture.contains(QStringLiteral("QDir::homePath() returns empty string")));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
    }

    void folderDefaults()
    {
        CSettings store;
        QCOMPARE(store.getKMHome(), CPath(home(".palvorine")));
        // The text of the setting keeps its closing slash, while the path object built from it
        // equals the one without. Code that joins strings gets a different form than code that
        // uses CPath.
        QCOMPARE(store.getSettingAsString(CSetting::KAVRIMOND_HOME), home(".palvorine/"));
        QCOMPARE(store.getDataPath(), CPath(home(".palvorine")));
        QCOMPARE(store.getSpacesPath(), CPath(home("Spaces")));
        QCOMPARE(store.getVirtualSpacesPath(), CPath(home(".palvorine/virtualData")));
        // Backups lie below the spaces folder, so their default follows SPACES_PATH and is not an
        // independent location.
        QCOMPARE(store.getSettingAsCPath(CSetting::BACKUP_PATH), CPath(home("Spaces/Backups")));
        QCOMPARE(store.getSettingAsCPath(CSetting::SETTINGS_FILE),
            CPath(home(".palvorine/kavrimond.settings")));
        QCOMPARE(store.getSettingAsCPath(CSetting::INI_FILE),
            CPath(QStringLiteral("/etc/kavrimond.ini")));
        QCOMPARE(store.getSettingAsCPath(CSetting::CONSOLE_PIPE),
            CPath(QStringLiteral("/tmp/kavrimond.pipe")));

        // @-settings follow the settings they name at every read.
        QVERIFY(store.setSetting(CSetting::DATA_PATH, QStringLiteral("/data/")));
        QCOMPARE(store.getVirtualSpacesPath(), CPath(QStringLiteral("/data/virtualData")));
        // Only the folder name changes: "Spaces" below the home folder turns into "Rooms", and the
        // export path moves along because it is derived from the spaces path at read time.
        QVERIFY(store.setSetting(CSetting::SPACES_REPLACEMENT, QStringLiteral("Rooms")));
        QCOMPARE(store.getSpacesPath(), CPath(home("Rooms")));
        QCOMPARE(store.getSettingAsCPath(CSetting::AUTO_EXPORT_PATH), CPath(home("Rooms/Exports")));

        QVERIFY(store.setSetting(CSetting::INSTALLATION_TYPE, QStringLiteral("PortableApps")));
        QVERIFY(store.runsAsPortableApp());
        // A portable installation keeps its spaces beside the program folder and not in the user's
        // home. With the program in /opt/app/bin, the expected path is /opt/app/Rooms.
        CPath beside = CPath(QCoreApplication::applicationDirPath()).parent();
        beside.append(CPath(QStringLiteral("Rooms")));
        QCOMPARE(store.getSpacesPath(), beside);
    }

    // A value that refers back to itself leaves the name in place.
    void selfReferencesTerminate()
    {
        CSettings store;
        // This form takes the ID instead of a key and is given no origin, so texts can be planted
        // that the origin rules might refuse.
        QVERIFY(store.initSetting(
            CSetting::DATA_PATH, true, QStringLiteral("@data_path/x"), false, false));
        QVERIFY(
            store.getDataPath().absolutePathAndName().startsWith(QStringLiteral("@data_path/x")));
        // The loop is reached here through another setting: the virtual path names @data_path,
        // whose value names itself. The read must still end, with the name left in the text.
        QVERIFY(store.getVirtualSpacesPath().absolutePathAndName().contains(
            QStringLiteral("@data_path")));

        // Two settings naming each other.
        QVERIFY(store.initSetting(
            CSetting::DATA_PATH, true, QStringLiteral("@kavrimond_home"), false, false));
        QVERIFY(store.initSetting(
            CSetting::KAVRIMOND_HOME, true, QStringLiteral("/k/@data_path"), false, false));
        // @data_path leads to @kavrimond_home, whose value is "/k/@data_path", and that leads
        // back. Whichever end the read starts from, the result begins with "/k/" and a name
        // remains where the expansion stopped.
        QVERIFY(store.getDataPath().absolutePathAndName().startsWith(QStringLiteral("/k/")));
        QVERIFY(store.getKMHome().absolutePathAndName().startsWith(QStringLiteral("/k/")));
        QVERIFY(store.getSettingAsCPath(CSetting::SETTINGS_FILE)
                    .absolutePathAndName()
                    .contains(QLatin1Char('@')));

        QVERIFY(store.initSetting(CSetting::SPACES_REPLACEMENT, true,
            QStringLiteral("@default_spaces_path"), false, false));
        QVERIFY(store.initSetting(
            CSetting::SPACES_PATH, true, QStringLiteral("@spaces_path"), false, false));
        // For these two loops only the outcome that matters is checked: the reads return, and with
        // a path that is not empty.
        QVERIFY(!store.getSpacesPath().isEmpty());
        QVERIFY(!store.getSettingAsCPath(CSetting::BACKUP_PATH).isEmpty());
    }

    // Values naming other @-settings many times grew by that factor at every
    // level; a read of a few such values took seconds and gigabytes.
    void atSettingsExpansionBounded_data()
    {
        // How often each of the two values repeats the name it refers to. The fully expanded size
        // grows with the square of this number.
        QTest::addColumn<int>("repeat");
        QTest::addColumn<bool>("refused");

        // Three names in the outer value with three in the inner one make 9 copies of "/k/d",
        // small enough to be expanded.
        QTest::newRow("small chain expands") << 3 << false;
        // 700 copies of "/s/@kavrimond_home" are 12600 characters, but full expansion would give
        // 700 times 700, or 490000 copies of the innermost path. With 7000 it would be 49 million,
        // so the limit has to act on the growing result and not only on the length of the input.
        QTest::newRow("ten kilobytes") << 700 << true;
        QTest::newRow("hundred kilobytes") << 7000 << true;
    }

    void atSettingsExpansionBounded()
    {
        QFETCH(int, repeat);
        QFETCH(bool, refused);

        CSettings store;
        QVERIFY(store.initSetting(CSetting::DATA_PATH, true, QStringLiteral("/d"), false, false));
        QVERIFY(store.initSetting(CSetting::KAVRIMOND_HOME, true,
                                  QStringLiteral("/k/@data_path").repeated(repeat), false, false));
        const QString spaces = QStringLiteral("/s/@kavrimond_home").repeated(repeat);
        QVERIFY(store.initSetting(CSetting::SPACES_PATH, true, spaces, false, false));

        CLogCapture capture;
        CCpuTimer timer;
        timer.start();
        const QString value = store.getSettingAsString(CSetting::SPACES_PATH);
        // Repeated reads through the path getter, so that a refusal which is itself expensive
        // would show up in the measured time.
        for (int i = 0; i < 20; ++i)
            store.getSpacesPath();
        // A hang guard in CPU time against a runaway expansion; the bounded
        // one takes milliseconds.
        QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(capture.contains(QStringLiteral("Refused to expand a setting value")), refused);
        if (refused) {
            // A refused value comes back exactly as it was stored, not expanded halfway.
            QCOMPARE(value, spaces);
        } else {
            QVERIFY2(!value.contains(QLatin1Char('@')), qPrintable(value));
            // One "/s/" followed by the inner value, in which each "/k/@data_path" has become
            // "/k/d". The double slash stays because the outer text is joined and not tidied up.
            QVERIFY2(value.startsWith(QStringLiteral("/s//k/d/k/d/k/d/")), qPrintable(value));
        }
    }

    // A chain of names deeper than a few levels stops; the rest stays as text,
    // as a name that refers back to itself does.
    void atSettingsDepthBounded()
    {
        CSettings store;
        QVERIFY(store.initSetting(CSetting::DATA_PATH, true, QStringLiteral("/deep"), false, false));
        QVERIFY(store.initSetting(
            CSetting::KAVRIMOND_HOME, true, QStringLiteral("@data_path"), false, false));
        QVERIFY(store.initSetting(
            CSetting::SPACES_PATH, true, QStringLiteral("@kavrimond_home"), false, false));
        QVERIFY(store.initSetting(
            CSetting::SPACES_REPLACEMENT, true, QStringLiteral("@spaces_path"), false, false));
        QVERIFY(store.initSetting(
            CSetting::DEFAULT_FS_LOCKING, true, QStringLiteral("@default_spaces_path"), false, false));

        // Three names deep: @spaces_path leads to @kavrimond_home, that to @data_path, and that to
        // "/deep". This length must still be resolved completely.
        QCOMPARE(store.resolveAtSettings(QStringLiteral("@spaces_path")), QStringLiteral("/deep"));
        // Starts further up the same chain, with DEFAULT_FS_LOCKING and SPACES_REPLACEMENT ahead
        // of the three names above. The limit is reached before the end, so @data_path stays as
        // text and "/deep" does not appear. DEFAULT_FS_LOCKING merely serves as one more link.
        const QString deep = store.resolveAtSettings(QStringLiteral("@default-fs-locking"));
        QVERIFY2(deep.contains(QStringLiteral("@data_path")), qPrintable(deep));
        QVERIFY2(!deep.contains(QStringLiteral("/deep")), qPrintable(deep));
    }

    void savedOnlyWhenChanged()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kavrimond.settings"));
        CSettings store;
        // Points the store at a file in the temporary folder, so the test can read back what is
        // saved.
        store.saved()->setFile(CPath(file));
        QSignalSpy changed(&store, SIGNAL(settingChanged(int)));

        // Equal to the current value: announced, nothing written.
        QVERIFY(store.setSetting(CSetting::POLL_INTERVAL, QStringLiteral("60")));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().first().toInt(), int(CSetting::POLL_INTERVAL));
        // The file is looked at directly, so pending changes must be written out first; otherwise
        // the missing key would prove nothing.
        store.saved()->sync();
        QVERIFY(!fileBytes(file).contains("poll-interval"));

        QVERIFY(store.setSetting(CSetting::POLL_INTERVAL, QStringLiteral("90")));
        store.saved()->sync();
        QCOMPARE(
            QSettings(file, QSettings::IniFormat).value(QStringLiteral("Settings/poll-interval")),
            QVariant(QStringLiteral("90")));

        // Values from sources hold for the run only.
        QVERIFY(store.initSetting(CSetting::LOG_LEVEL, true, QStringLiteral("none"), false, false));
        // A refused write changes nothing.
        QVERIFY(store.initSetting(CSetting::TINT_COLOR, false, QString(), true, false));
        // In the ID form the fourth argument is the read-only mark itself, so the line above
        // locked tint-color without giving it a value. This write is therefore refused and must
        // not reach the file.
        QVERIFY(!store.setSetting(CSetting::TINT_COLOR, QStringLiteral("000000")));
        store.saved()->sync();
        QVERIFY(!fileBytes(file).contains("log-level"));
        QVERIFY(!fileBytes(file).contains("tint-color"));

        // Removal works on both sides: memory returns to the default 60 and the entry disappears
        // from the file, so the next start does not bring 90 back.
        store.removeSetting(CSetting::POLL_INTERVAL);
        QCOMPARE(store.getSettingAsString(CSetting::POLL_INTERVAL), QStringLiteral("60"));
        store.saved()->sync();
        QVERIFY(!fileBytes(file).contains("poll-interval"));
        // Adds up from the two writes to poll-interval, the log level from a source, the mark on
        // tint-color and the removal. The refused write adds none.
        QCOMPARE(changed.count(), 5);
    }

    // A reserved row has no key; removing it must not touch the saved values.
    void removingReservedRowKeepsSavedSettings()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kavrimond.settings"));
        CSettings store;
        store.saved()->setFile(CPath(file));
        QVERIFY(store.setSetting(CSetting::POLL_INTERVAL, QStringLiteral("90")));
        // Created after the write above, so the count of 0 further down speaks about the removal
        // alone.
        QSignalSpy changed(&store, SIGNAL(settingChanged(int)));
        CLogCapture capture;

        // In QSettings, removing an empty key clears the whole current group. The row must
        // therefore be refused before its missing key gets to the saved values, or poll-interval
        // would be lost with it.
        store.removeSetting(CSetting::RESERVED_99);
        store.saved()->sync();

        QCOMPARE(
            QSettings(file, QSettings::IniFormat).value(QStringLiteral("Settings/poll-interval")),
            QVariant(QStringLiteral("90")));
        const QList<CLogCapture::Entry> critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QCOMPARE(critical.first().text, QStringLiteral("Invalid setting 99"));
        QCOMPARE(changed.count(), 0);
    }

    void settingsFileIsPrivate()
    {
        QTemporaryDir dir;
        // The subfolder "home" does not exist yet, so saving has to create it too.
        const QString file = dir.filePath(QStringLiteral("home/kavrimond.settings"));
        CSettings store;
        store.saved()->setFile(CPath(file));
        QVERIFY(store.setSetting(CSetting::TINT_COLOR, QStringLiteral("123456")));
        store.saved()->sync();
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        // The mask keeps the special bits as well as the nine permission bits, so the check
        // demands exactly read and write for the owner and nothing else.
        QCOMPARE(int(info.st_mode & 07777), 0600);

        // A file found with wider rights is narrowed.
        const QString other = dir.filePath(QStringLiteral("other.settings"));
        QFile wide(other);
        QVERIFY(wide.open(QIODevice::WriteOnly));
        wide.close();
        // Gives the file mode 0644 before the store gets to see it.
        QVERIFY(wide.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        store.saved()->setFile(CPath(other));
        QVERIFY(store.setSetting(CSetting::TINT_COLOR, QStringLiteral("654321")));
        store.saved()->sync();
        QCOMPARE(::stat(QFile::encodeName(other).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }

    void secretsEncryptedAtRest_data()
    {
        QTest::addColumn<CSetting::ID>("id");
        QTest::addColumn<QString>("secret");
        // The letter outside ASCII shows that text survives the way through encryption and back,
        // not only single-byte characters.
        QTest::newRow("http-api-password") << CSetting::HTTP_API_PASSWORD << "s3cret-Pässword";
        QTest::newRow("screen-lock-pin") << CSetting::SCREEN_LOCK_PIN << "246813";
        QTest::newRow("proxy-credentials") << CSetting::PROXY_CREDENTIALS << "user:pa55w0rd";
        QTest::newRow("empty") << CSetting::HTTP_API_PASSWORD << "";
    }

    void secretsEncryptedAtRest()
    {
        QFETCH(CSetting::ID, id);
        QFETCH(QString, secret);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kavrimond.settings"));
        CSettings store;
        store.saved()->setFile(CPath(file));
        CLogCapture capture;
        // Writes equal to the current value are not saved. Storing another value first makes sure
        // that the empty row, too, is a real change and ends up in the file.
        QVERIFY(store.setSetting(id, QStringLiteral("old")));
        QVERIFY(store.setSetting(id, secret));
        store.saved()->sync();
        QCOMPARE(store.getSettingAsString(id), secret);

        const QByteArray bytes = fileBytes(file);
        // Only the value is sealed; the key stays readable, and this also proves that the entry
        // was written at all.
        QVERIFY(bytes.contains(store.getSettingKey(id).toLatin1()));
        // An empty text is contained in any byte array, so the search makes sense only for a
        // secret with content.
        if (!secret.isEmpty())
            QVERIFY(!bytes.contains(secret.toUtf8()));
        const QVariant stored = store.saved()
                                    ->readSettings(QStringLiteral("Settings"))
                                    .value(store.getSettingKey(id));
        QVERIFY(stored.isValid());
        bool ok = false;
        // An empty secret and a failed decryption both return an empty string. Only `ok` tells
        // them apart, so callers must look at it.
        QCOMPARE(store.decodeSavedValue(id, stored, &ok), secret);
        QVERIFY(ok);

        // A value that is not what the store sealed is refused.
        QCOMPARE(
            store.decodeSavedValue(id, QVariant(QStringLiteral("plain-text")), &ok), QString());
        QVERIFY(!ok);
        QVERIFY(capture.contains(QStringLiteral("Failed to decrypt saved setting.")));
        // Neither the secret nor the text that was refused may turn up in the log, not even in the
        // message about the failure.
        for (const QString &text : capture.texts()) {
            if (!secret.isEmpty())
                QVERIFY2(!text.contains(secret), qPrintable(text));
            QVERIFY(!text.contains(QStringLiteral("plain-text")));
        }
    }

    void otherSettingsSavedAsText()
    {
        CSettings store;
        bool ok = false;
        // Settings that are not secrets go to disk as plain text and come back unchanged, with
        // `ok` still set so that callers can treat both kinds alike.
        QCOMPARE(store.encodeSavedValue(CSetting::TINT_COLOR, QStringLiteral("abc")),
            QVariant(QStringLiteral("abc")));
        QCOMPARE(store.decodeSavedValue(CSetting::TINT_COLOR, QVariant(QStringLiteral("abc")), &ok),
            QStringLiteral("abc"));
        QVERIFY(ok);
    }

    void signalsReachTheHub()
    {
        CSwitchBoard *hub = CSwitchBoard::instance();
        QVERIFY(hub);
        QSignalSpy hubChanged(hub, SIGNAL(settingChanged(int)));
        QSignalSpy hubReset(hub, SIGNAL(settingsReset()));
        // The test connects nothing itself: a store passes its signals on to the hub of its own
        // accord, a local one included.
        CSettings store;
        QVERIFY(store.setSetting(CSetting::CSV_SEPARATOR, QStringLiteral("comma")));
        emit store.settingsReset();
        // Queued: nothing arrives before the event loop runs.
        QCOMPARE(hubChanged.count(), 0);
        // Runs the event loop until the reset arrives. It was sent after the change, and queued
        // calls to one receiver keep their order, so the change has arrived by then too.
        QTRY_COMPARE(hubReset.count(), 1);
        // Other stores may have announcements waiting in the same queue, so the test asks for at
        // least one and then searches for its own setting.
        QVERIFY(hubChanged.count() >= 1);
        bool seen = false;
        for (const QList<QVariant> &arguments : hubChanged)
            seen = seen || arguments.first().toInt() == int(CSetting::CSV_SEPARATOR);
        QVERIFY(seen);
    }

    void defaultServer()
    {
        CSettings store;
        QVERIFY(store.setSetting(CSetting::DEFAULT_SERVER, QStringLiteral("host-a")));
        QCOMPARE(store.getDefaultServer(), QStringLiteral("host-a"));

        // "default": a temporary choice is saved like any other.
        QVERIFY(store.setDefaultServer(QStringLiteral("host-b"), true));
        // The mode is still "default" here, and so the temporary flag makes no difference: the
        // choice lands in the setting itself.
        QCOMPARE(store.getSettingAsString(CSetting::DEFAULT_SERVER), QStringLiteral("host-b"));
        QCOMPARE(store.getDefaultServerMode(), 0);

        // "ignore-user": the choice holds for this run only.
        QVERIFY(store.setSetting(CSetting::DEFAULT_SERVER_MODE, QStringLiteral("ignore-user")));
        QCOMPARE(store.getDefaultServerMode(), 2);
        QVERIFY(store.setDefaultServer(QStringLiteral("host-c"), true));
        QCOMPARE(store.getDefaultServer(), QStringLiteral("host-c"));
        QCOMPARE(store.getSettingAsString(CSetting::DEFAULT_SERVER), QStringLiteral("host-b"));
        // While a temporary choice is in force, the mode reads as 0, whatever the setting says.
        // Code that asks for the mode then uses host-c without further rules.
        QCOMPARE(store.getDefaultServerMode(), 0);

        QVERIFY(store.setSetting(CSetting::DEFAULT_SERVER_MODE, QStringLiteral("use-selected")));
        // Changing the mode does not end the temporary choice. Only after the reset do host-b and
        // the new mode 3 show through.
        QCOMPARE(store.getDefaultServerMode(), 0);
        store.resetTempDefaultServer();
        QCOMPARE(store.getDefaultServer(), QStringLiteral("host-b"));
        QCOMPARE(store.getDefaultServerMode(), 3);

        // Not temporary: the temporary choice goes, the setting changes.
        QVERIFY(store.setDefaultServer(QStringLiteral("host-d"), true));
        // A lasting choice must also drop host-d; otherwise the temporary server would go on
        // hiding host-e.
        QVERIFY(store.setDefaultServer(QStringLiteral("host-e"), false));
        QCOMPARE(store.getDefaultServer(), QStringLiteral("host-e"));
        QCOMPARE(store.getDefaultServerMode(), 3);

        QVERIFY(store.setSetting(CSetting::DEFAULT_SERVER_MODE, QStringLiteral("ignore-server")));
        QVERIFY(store.setDefaultServer(QStringLiteral("host-f"), true));
        QCOMPARE(store.getSettingAsString(CSetting::DEFAULT_SERVER), QStringLiteral("host-f"));
        // With "ignore-server" the temporary flag is again without effect, as in the default mode:
        // host-f is saved and the real mode 1 is reported.
        QCOMPARE(store.getDefaultServerMode(), 1);
    }

    void screenLock()
    {
        CSettings store;
        QVERIFY(!store.protectionModeSet());
        QVERIFY(!store.usingPinProtection());
        QVERIFY(store.setSetting(CSetting::SCREEN_LOCK_PIN, QStringLiteral("123456")));
        QVERIFY(store.protectionModeSet());
        QVERIFY(store.usingPinProtection());
        // The password takes precedence: a PIN is still stored, but it no longer counts as the
        // protection in use.
        QVERIFY(store.setSetting(CSetting::SCREEN_LOCK_USE_PASSWORD, true));
        QVERIFY(store.protectionModeSet());
        QVERIFY(!store.usingPinProtection());
        // Clearing the PIN does not lift the protection, because the password switch is enough by
        // itself.
        QVERIFY(store.setSetting(CSetting::SCREEN_LOCK_PIN, QString()));
        QVERIFY(store.protectionModeSet());
    }

    void runModeAndFlags()
    {
        CSettings store;
        QCOMPARE(store.executionMode(), 2);
        store.setActive(true);
        QCOMPARE(store.executionMode(), 1);
        // setInactive() gives 0 and is not the same as setActive(false), which leads back to the
        // initial 2.
        store.setInactive();
        QCOMPARE(store.executionMode(), 0);
        store.setActive(false);
        QCOMPARE(store.executionMode(), 2);

        QVERIFY(store.isSyncToFileSystemSupported());
        QVERIFY(!store.isDaemon());
        QVERIFY(!store.runsFromKapi());
        QVERIFY(!store.isWebGuiClient());
        store.setSyncToFileSystemSupported(false);
        // Switching support off is final for this store: the later true has no effect.
        store.setSyncToFileSystemSupported(true);
        QVERIFY(!store.isSyncToFileSystemSupported());
        store.setIsDaemon();
        store.setRunsFromKapi();
        store.setIsWebGuiClient();
        QVERIFY(store.isDaemon());
        QVERIFY(store.runsFromKapi());
        QVERIFY(store.isWebGuiClient());
    }

    // Task threads write while every thread reads: each read sees one whole
    // value that some writer stored, and the file ends with what memory holds.
    void concurrentReadersAndWriters()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kavrimond.settings"));
        CSettings store;
        store.saved()->setFile(CPath(file));
        const QStringList dataPaths = {QStringLiteral("/data/one"), QStringLiteral("/data/two/")};
        // Workers only count what went wrong. A failing QVERIFY inside the lambda would merely
        // return from that thread's function, so the verdict is left to the main thread.
        std::atomic<int> failures {0};
        CLogCapture capture;

        const int rounds = 1500;
        // Threads 0 to 2 write, thread 3 works on other settings, including removals, and threads
        // 4 to 7 read and check.
        QVERIFY(runOnThreads(8, [&](int index) {
            for (int i = 0; i < rounds; ++i) {
                if (index < 3) {
                    // Each writer has its own range: thread 0 stores 1000000 to 1001499 and thread
                    // 2 ends at 1004499. A mixed or torn number would most likely fall outside.
                    store.setSetting(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME,
                        qint64(1000000 + index * rounds + i));
                    // Adding the index makes neighbouring writers store different paths in the
                    // same round, so the value keeps changing.
                    store.setSetting(CSetting::DATA_PATH, dataPaths.at((index + i) % 2));
                    store.setSetting(CSetting::ENABLE_SPACE_WEBACCESS,
                        (i % 2) ? QStringLiteral("user-true") : QStringLiteral("user-false"));
                } else if (index == 3) {
                    store.setMinimumValue(CSetting::WORKING_SET_SIZE, i % 2 ? -1 : 0);
                    store.removeSetting(CSetting::LAST_READ_CONFIRMATIONS_AUTO_EXPORT_TIME);
                    store.setSetting(CSetting::LAST_READ_CONFIRMATIONS_AUTO_EXPORT_TIME, qint64(i));
                } else {
                    const qint64 time
                        = store.getSettingAsInt(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME);
                    // 0 is the value before the first write. Otherwise the number must be at least
                    // 1000000 and below 1004500, the end of the third writer's range.
                    if (time != 0 && (time < 1000000 || time >= 1000000 + 3 * rounds))
                        ++failures;
                    const CPath virtualPath = store.getVirtualSpacesPath();
                    // The first path is the default, valid until a writer has run. "/data/two/" is
                    // stored with a closing slash and must still give "/data/two/virtualData".
                    if (virtualPath != CPath(home(".palvorine/virtualData"))
                        && virtualPath != CPath(QStringLiteral("/data/one/virtualData"))
                        && virtualPath != CPath(QStringLiteral("/data/two/virtualData")))
                        ++failures;
                    const QString access
                        = store.getSettingAsString(CSetting::DEFAULT_SPACE_WEBACCESS);
                    // Writers store words with the prefix "user-"; a reader of this setting may
                    // see just the bare word.
                    if (access != QLatin1String("default") && access != QLatin1String("true")
                        && access != QLatin1String("false"))
                        ++failures;
                    if (store.getSettingAsInt(CSetting::WORKING_SET_SIZE) < -1)
                        ++failures;
                }
            }
        }));
        QCOMPARE(failures.load(), 0);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 0);
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 0);

        store.saved()->sync();
        QSettings saved(file, QSettings::IniFormat);
        // Which writer came last is not known, so the file is compared with memory and not with a
        // fixed value. They agree only if changes reach the saved values in the same order as
        // memory.
        QCOMPARE(
            saved.value(QStringLiteral("Settings/last-activities-auto-export-time")).toString(),
            store.getSettingAsString(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME));
        QCOMPARE(saved.value(QStringLiteral("Settings/data-path")).toString(),
            store.getSettingAsString(CSetting::DATA_PATH));
    }

    // Once a write has returned, every read that starts after it sees the
    // new value, never an older one; also when a value moves between plain
    // text and @-names. One writer and seven readers go round by round:
    // the writer writes, then waits until every reader has read and checked.
    void readsSeeEveryFinishedWrite()
    {
        QTemporaryDir dir;
        CSettings store;
        store.saved()->setFile(CPath(dir.filePath(QStringLiteral("kavrimond.settings"))));
        const int readers = 7;
        const int rounds = 600;
        // `published` holds the last round written and `checked` the total of finished reader
        // rounds. Together they hand the turn back and forth, so no write overlaps with a check.
        std::atomic<int> published {0};
        std::atomic<int> checked {0};
        std::atomic<int> failures {0};
        // Shared by all threads: once one of them gives up, the others leave their waits too and
        // do not each use up the full minute.
        std::atomic<bool> timedOut {false};
        CLogCapture capture;

        // What a read after round r must give.
        const auto expectedInt = [](int r) { return qint64(1000000 + r); };
        const auto expectedBool = [](int r) { return r % 2 == 1; };
        // default-space-webaccess: "default", "false", "true" read as 0, 1, 2;
        // every third round it names enable-space-webaccess instead.
        const auto expectedAccess = [](int r) -> qint64 {
            if (r % 3 == 1)
                return 2;
            if (r % 3 == 2)
                return 1;
            // In round 3 the quotient is 1, the writer stores "user-default" and 0 is expected; in
            // round 6 it is 2, "user-false" is stored and 1 is expected. The same expression
            // chooses the word in the writer, so both places must be changed together.
            return (r / 3) % 2 ? 0 : 1;
        };
        const auto waitFor = [&](const std::function<bool()> &done) {
            QElapsedTimer timer;
            timer.start();
            while (!done()) {
                if (timedOut.load() || timer.elapsed() > 60000) {
                    timedOut = true;
                    return false;
                }
                // Gives the processor away between polls, as there may be more threads than cores.
                QThread::yieldCurrentThread();
            }
            return true;
        };

        QVERIFY(runOnThreads(readers + 1, [&](int index) {
            if (index == 0) {
                for (int r = 1; r <= rounds; ++r) {
                    store.setSetting(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME, expectedInt(r));
                    store.setSetting(CSetting::SCAN_ENABLED, expectedBool(r));
                    if (r % 3 == 0) {
                        // Stored before the other setting is made to refer to it, and both before
                        // the round is published. Readers thus check the finished pair and not a
                        // state in between.
                        store.setSetting(CSetting::ENABLE_SPACE_WEBACCESS,
                            (r / 3) % 2 ? QStringLiteral("user-default")
                                        : QStringLiteral("user-false"));
                        store.setSetting(CSetting::DEFAULT_SPACE_WEBACCESS,
                            QStringLiteral("@enable-space-webaccess"));
                    } else {
                        store.setSetting(CSetting::DEFAULT_SPACE_WEBACCESS,
                            r % 3 == 1 ? QStringLiteral("true") : QStringLiteral("false"));
                    }
                    // Release here pairs with the acquire load in the readers: whoever sees round
                    // r also sees the writes made before it. An old value in a reader is then the
                    // store's doing and not a matter of the test's own timing.
                    published.store(r, std::memory_order_release);
                    // With seven readers the total is 7 after round 1 and 4200 after round 600.
                    // Waiting for the exact number keeps the next write back until all readers are
                    // through.
                    if (!waitFor([&] { return checked.load() == r * readers; }))
                        return;
                }
                return;
            }
            for (int r = 1; r <= rounds; ++r) {
                if (!waitFor([&] { return published.load(std::memory_order_acquire) >= r; }))
                    return;
                if (store.getSettingAsInt(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME)
                    != expectedInt(r))
                    ++failures;
                if (store.getSettingAsBool(CSetting::SCAN_ENABLED) != expectedBool(r))
                    ++failures;
                if (store.getSettingAsInt(CSetting::DEFAULT_SPACE_WEBACCESS) != expectedAccess(r))
                    ++failures;
                // Must follow the three reads, since the last increment of a round allows the
                // writer to go on.
                ++checked;
            }
        }));
        // Comes before the counters, so that a stalled run is reported as a timeout and not as a
        // wrong number of checks.
        QVERIFY(!timedOut.load());
        QCOMPARE(failures.load(), 0);
        QCOMPARE(checked.load(), rounds * readers);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 0);
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its moc output is included here, below the
// class, and compiled along with it. Without that line its meta-object would be missing at link
// time.
KM_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
