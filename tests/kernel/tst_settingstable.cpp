/*
 * Checks the settings table and the reads that `CSettings` and `CSetting` build on it. One group
 * of tests looks at the raw rows: position, key form, type, default text and phrase numbers.
 * Another puts text into a new `CSettings` store and reads it back as integer, bool, real, path or
 * string, watching through `CLogCapture` which warnings the read leaves. The raw rows keep `@name`
 * references as text; a store resolves them when a value is read. The tests share the table and a
 * temporary `HOME`, while those that read values each make their own store, so a value set in one
 * is not carried over by a common store object.
 */
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Qt Test runs `initTestCase()` first and then the other private slots as tests. A slot whose name
// ends in `_data` is not a test itself: it builds the rows for the slot of the same name, which
// then runs once per row.
class TestSettingsTable : public QObject
{
    Q_OBJECT

private:
    // The directory is removed when this object is destroyed, so it has to be a member: a local in
    // `initTestCase()` would be gone before the first test.
    QTemporaryDir m_Home;

private slots:
    // A failed check here makes Qt Test skip the tests, so none runs with the user's real home in
    // `HOME`. The path goes through `encodeName()` because the environment holds bytes in the file
    // system's encoding, not a `QString`.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(m_Home.path()));
    }

    // Proves what `rows()` relies on when it indexes the table by ID: each row stands at the
    // position its ID names. A row inserted in the middle without renumbering fails at the first
    // shifted entry.
    void everyRowInPlace()
    {
        QSet<QString> keys;
        // Lower-case words or digits joined by single hyphens: `poll-interval` matches, while
        // `Poll-interval`, `poll--interval` and `-poll` do not.
        const QRegularExpression keyForm(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*$"));
        for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
            const CSetting::SettingData &row = CSetting::g_SettingData[i];
            QCOMPARE(row.ID, i);
            // These two positions hold rows without a key. They must stay in the table, since
            // removing them would shift every later ID by two.
            if (i == 99 || i == 100) {
                QVERIFY(!row.key);
                continue;
            }
            // Without this check the next line would build a string from a null key, and the
            // failure would show no row number.
            QVERIFY2(row.key, qPrintable(QString::number(i)));
            const QString key = QLatin1String(row.key);
            QVERIFY2(keyForm.match(key).hasMatch(), qPrintable(key));
            QVERIFY2(!keys.contains(key), qPrintable(key));
            keys.insert(key);
            QVERIFY(row.type >= CSetting::String && row.type <= CSetting::Bool);
            // Works in both directions: an enum row must have a word list, and a row of another
            // type must have a null pointer there, not an empty string.
            QCOMPARE(row.enumValues != nullptr, row.type == CSetting::Enum);
        }
        // With duplicates ruled out above, 182 keys plus the two rows without one give 184 rows.
        // `INVALID_SETTING` therefore equals the number of rows, one past the last valid index,
        // and both numbers change when a setting is added.
        QCOMPARE(keys.size(), 182);
        QCOMPARE(int(CSetting::INVALID_SETTING), 184);
    }

    // Each row streams its values in the order of the columns declared here. The expected default
    // is the table's text before any `@` reference is resolved. `QString()` stands for a null
    // string, which `rows()` tells apart from an empty one, and 0 in the last two columns means
    // that the setting has no label or no help text.
    void rows_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("defaultValue");
        QTest::addColumn<QString>("enumValues");
        QTest::addColumn<int>("label");
        QTest::addColumn<int>("help");

        QTest::newRow("kavrimond-home") << 0 << "kavrimond-home" << int(CSetting::Path)
                                        << "@default_kavrimond_home/" << QString() << 0 << 214;
        QTest::newRow("data-path") << 1 << "data-path" << int(CSetting::Path) << "@kavrimond_home"
                                   << QString() << 216 << 215;
        QTest::newRow("ini-file") << 4 << "ini-file" << int(CSetting::Path)
                                  << "@user_shared_path/kavrimond.ini" << QString() << 0 << 0;
        QTest::newRow("settings-file")
            << 5 << "settings-file" << int(CSetting::Path) << "@kavrimond_home/kavrimond.settings"
            << QString() << 0 << 0;
        QTest::newRow("library-path")
            << 6 << "library-path" << int(CSetting::String)
            << "@executable_path;@executable_path/plugins" << QString() << 0 << 0;
        QTest::newRow("log-level") << 7 << "log-level" << int(CSetting::Enum) << "debug"
                                   << "debug, warning, critical, fatal, none" << 0 << 0;
        QTest::newRow("console-pipe") << 10 << "console-pipe" << int(CSetting::Path)
                                      << "/tmp/kavrimond.pipe" << QString() << 0 << 0;
        QTest::newRow("poll-interval")
            << 20 << "poll-interval" << int(CSetting::Int) << "60" << QString() << 0 << 0;
        QTest::newRow("block-size")
            << 24 << "block-size" << int(CSetting::Int) << "256000" << QString() << 0 << 0;
        QTest::newRow("password-hash-salt") << 171 << "password-hash-salt" << int(CSetting::String)
                                            << "qorimexilu" << QString() << 0 << 0;
        QTest::newRow("fs-filter-file")
            << 33 << "fs-filter-file" << int(CSetting::Path)
            << "@user_shared_path/kavrimond.fsfilter" << QString() << 0 << 0;
        QTest::newRow("compression-filter-file")
            << 34 << "compression-filter-file" << int(CSetting::Path)
            << "@user_shared_path/kavrimond.xfilter" << QString() << 0 << 0;
        QTest::newRow("default-file-permissions")
            << 35 << "default-file-permissions" << int(CSetting::String) << QString() << QString()
            << 0 << 233;
        QTest::newRow("reg-name-complexity")
            << 60 << "reg-name-complexity" << int(CSetting::Enum) << "basic-ascii"
            << "basic-ascii, non-space-ascii, printable-unicode, all-unicode, basic-ascii-or-magic"
            << 0 << 0;
        QTest::newRow("default-server-version-count")
            << 69 << "default-server-version-count" << int(CSetting::Int) << "-1" << QString() << 0
            << 0;
        QTest::newRow("default-invitation-rights")
            << 71 << "default-invitation-rights" << int(CSetting::Int) << "1345" << QString() << 0
            << 0;
        QTest::newRow("tint-color")
            << 89 << "tint-color" << int(CSetting::String) << "ffffff" << QString() << 0 << 0;
        QTest::newRow("enable-create-favorite-link-to-spaces")
            << 101 << "enable-create-favorite-link-to-spaces" << int(CSetting::Bool) << "true"
            << QString() << 0 << 0;
        QTest::newRow("fuse-filesystem-downlod-timeout")
            << 116 << "fuse-filesystem-downlod-timeout" << int(CSetting::Int) << "4" << QString()
            << 0 << 0;
        QTest::newRow("virtual-filesystem-cache")
            << 119 << "virtual-filesystem-cache" << int(CSetting::Path)
            << "@default_virtual_spaces_path/" << QString() << 216 << 215;
        QTest::newRow("notification-types")
            << 123 << "notification-types" << int(CSetting::Int) << "63" << QString() << 247 << 246;
        QTest::newRow("daily-email-notification-types")
            << 125 << "daily-email-notification-types" << int(CSetting::Int) << "0" << QString()
            << 249 << 248;
        QTest::newRow("sync-network-connection")
            << 132 << "sync-network-connection" << int(CSetting::Enum) << "any"
            << "none, wifi, any" << 0 << 0;
        // Off: on, it would accept any TLS certificate.
        QTest::newRow("ignore-ssl-errors")
            << 135 << "ignore-ssl-errors" << int(CSetting::Bool) << "false" << QString() << 0 << 0;
        QTest::newRow("enable-space-webaccess")
            << 144 << "enable-space-webaccess" << int(CSetting::Enum) << "user-default"
            << "false, true, user-default, user-false, user-true" << 0 << 0;
        // The default refers to a setting with a different word list, so the referenced word
        // cannot simply be taken over: `user-true` is not among this row's words.
        // `valuesThroughOtherSettings()` checks how each word is mapped.
        QTest::newRow("default-space-webaccess")
            << 145 << "default-space-webaccess" << int(CSetting::Enum) << "@enable-space-webaccess"
            << "default, false, true" << 255 << 254;
        QTest::newRow("enable-fs-locking") << 159 << "enable-fs-locking" << int(CSetting::Bool)
                                           << "@default-fs-locking" << QString() << 256 << 257;
        QTest::newRow("temporary-export-path")
            << 167 << "temporary-export-path" << int(CSetting::Path) << "@spaces_path/Temp"
            << QString() << 0 << 0;
        QTest::newRow("allow-local-encryption")
            << 168 << "allow-local-encryption" << int(CSetting::Bool) << "false" << QString() << 0
            << 0;
        // Empty: only the agent's own origins may use the API.
        QTest::newRow("http-api-allowed-origins")
            << 177 << "http-api-allowed-origins" << int(CSetting::String) << QString() << QString()
            << 0 << 258;
    }

    void rows()
    {
        QFETCH(int, id);
        QFETCH(QString, key);
        QFETCH(int, type);
        QFETCH(QString, defaultValue);
        QFETCH(QString, enumValues);
        QFETCH(int, label);
        QFETCH(int, help);

        // Direct indexing is valid only while ID and position agree, which `everyRowInPlace()`
        // checks.
        const CSetting::SettingData &row = CSetting::g_SettingData[id];
        QCOMPARE(QString::fromLatin1(row.key), key);
        QCOMPARE(row.type, type);
        QCOMPARE(row.defaultValue, defaultValue);
        // `QString` comparison treats null and empty as equal, so the line above would accept
        // either. This one keeps the difference.
        QCOMPARE(row.defaultValue.isNull(), defaultValue.isNull());
        // A null `enumValues` becomes a null string here, which equals the `QString()` given for
        // rows that are not enums.
        QCOMPARE(QString::fromLatin1(row.enumValues), enumValues);
        QCOMPARE(row.label, label);
        QCOMPARE(row.help, help);

        // Takes the lookup both ways through a store, key to ID and ID to key, so that both must
        // agree with the table row.
        CSettings store;
        QCOMPARE(store.getSettingID(key), CSetting::ID(id));
        QCOMPARE(store.getSettingKey(CSetting::ID(id)), key);
        QCOMPARE(int(store.getSettingType(CSetting::ID(id))), type);
    }

    // Covers defaults that depend on the machine or the time and so cannot be written as fixed
    // text in `rows_data()`, together with a few numeric and bool ones read through a store.
    void computedDefaults()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        CSettings store;
        QCOMPARE(store.getSettingAsString(CSetting::LANGUAGE), QLocale::system().name());
        QCOMPARE(store.getSettingAsInt(CSetting::DEFAULT_INVITATION_RIGHTS), 1345);
        QCOMPARE(store.getSettingAsInt(CSetting::NOTIFICATION_TYPES), 63);
        // Taken when the program's static data was built: just before now.
        const qint64 start = store.getSettingAsInt(CSetting::LAST_ACTIVITY_VIEW_TIME);
        QVERIFY(start <= now);
        // The window is one hour, 3600 * 1000 = 3,600,000 milliseconds. It also catches a wrong
        // unit: a time in seconds would be about a thousand times smaller and fall far below the
        // limit.
        QVERIFY(start > now - 3600 * 1000);
        QCOMPARE(store.getSettingAsInt(CSetting::WORKING_SET_SIZE), -1);
        QCOMPARE(store.getSettingAsInt(CSetting::DEFAULT_SERVER_VERSION_COUNT), -1);
        QCOMPARE(store.getSettingAsBool(CSetting::IGNORE_SSL_ERRORS), false);
    }

    // Every default of a typed row reads cleanly: no word outside its list,
    // no number that does not parse.
    void typedDefaultsReadWithoutWarnings()
    {
        CSettings store;
        // Set up after the store, so that the count below is about the reads in the loop and not
        // about building the store.
        CLogCapture capture;
        for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
            const int type = CSetting::g_SettingData[i].type;
            // String and path rows are left out because an integer read of them warns by design,
            // as the last rows of `integerReads_data()` show. Enum and bool rows belong here since
            // their words are also read as numbers.
            if (type == CSetting::Int || type == CSetting::Enum || type == CSetting::Bool)
                store.getSettingAsInt(CSetting::ID(i));
        }
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 0);
    }

    void integerReads_data()
    {
        QTest::addColumn<CSetting::ID>("id");
        QTest::addColumn<QString>("stored");
        // Qt Test checks the type of each streamed value against its column, so the rows must
        // write `qint64(20)`; a plain `20` is an `int` and would be rejected.
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("warning");

        // Out-of-range numbers are moved to the nearest bound without a warning: a stored 5 reads
        // as the minimum 20, and for `AUTOSTART_DELAY` 0 becomes 1 and 120 becomes 60.
        QTest::newRow("poll-interval below minimum")
            << CSetting::POLL_INTERVAL << "5" << qint64(20) << QString();
        QTest::newRow("poll-interval no maximum")
            << CSetting::POLL_INTERVAL << "86400" << qint64(86400) << QString();
        QTest::newRow("autostart-delay below")
            << CSetting::AUTOSTART_DELAY << "0" << qint64(1) << QString();
        QTest::newRow("autostart-delay above")
            << CSetting::AUTOSTART_DELAY << "120" << qint64(60) << QString();
        QTest::newRow("version-cache-timeout above")
            << CSetting::VERSION_CACHE_TIMEOUT << "5000" << qint64(1800) << QString();
        QTest::newRow("version-cache-cleanup-interval below")
            << CSetting::VERSION_CACHE_CLEANUP_INTERVAL << "100" << qint64(120) << QString();
        QTest::newRow("fuse-filesystem-auto-delete below")
            << CSetting::FUSE_FILESYSTEM_AUTO_DELETE << "1" << qint64(15) << QString();
        // Text that is not a number warns, but the result differs by setting: `BLOCK_SIZE` gives
        // 256000, `HTTP_TIMEOUT` in the next row gives 0. That next row also shows that leading
        // digits do not count: `30s` is rejected whole, not read as 30.
        QTest::newRow("block-size letters")
            << CSetting::BLOCK_SIZE << "abcdef" << qint64(256000) << "invalid integer value";
        QTest::newRow("digits then letters")
            << CSetting::HTTP_TIMEOUT << "30s" << qint64(0) << "invalid integer value";
        QTest::newRow("signed") << CSetting::WORKING_SET_SIZE << "-42" << qint64(-42) << QString();
        // The value is far above the 32-bit maximum of 2147483647, so it survives only if parsing
        // and bounds work in 64 bits throughout.
        QTest::newRow("64-bit") << CSetting::LAST_DAILY_EMAIL_NOTIFICATION_TIME << "4102444800000"
                                << qint64(4102444800000LL) << QString();
        // An enum reads as the position of its word in the row's list. In `debug, warning,
        // critical, fatal, none` that makes `debug` 0 and `none` 4, so reordering the words
        // changes the numbers callers get.
        QTest::newRow("log-level debug")
            << CSetting::LOG_LEVEL << "debug" << qint64(0) << QString();
        QTest::newRow("log-level none") << CSetting::LOG_LEVEL << "none" << qint64(4) << QString();
        // Words are matched with case. The result 0 is the same number `debug` gives, so only the
        // warning shows that the word was not recognized.
        QTest::newRow("log-level other case")
            << CSetting::LOG_LEVEL << "Debug" << qint64(0) << "unrecognized value";
        // Only the words `true` and `false` are understood. `1` and `yes` read as false with a
        // warning, even though a caller might expect them to switch the setting on.
        QTest::newRow("bool true") << CSetting::SCAN_ENABLED << "true" << qint64(1) << QString();
        QTest::newRow("bool false") << CSetting::SCAN_ENABLED << "false" << qint64(0) << QString();
        QTest::newRow("bool 1") << CSetting::SCAN_ENABLED << "1" << qint64(0)
                                << "unrecognized value";
        QTest::newRow("bool yes") << CSetting::SCAN_ENABLED << "yes" << qint64(0)
                                  << "unrecognized value";
        // The type of the row decides, not the text: `123` would parse as a number but still reads
        // as 0 with a warning.
        QTest::newRow("string") << CSetting::TINT_COLOR << "123" << qint64(0)
                                << "is a string value";
        QTest::newRow("path") << CSetting::BACKUP_PATH << "/x" << qint64(0) << "is a string value";
    }

    void integerReads()
    {
        QFETCH(CSetting::ID, id);
        QFETCH(QString, stored);
        QFETCH(qint64, expected);
        QFETCH(QString, warning);

        CSettings store;
        // Storing succeeds for every row of the data, including words and numbers the setting
        // cannot use. Range and spelling come into play later, when the value is read.
        QVERIFY(store.initSetting(id, true, stored, false, false));
        CLogCapture capture;
        QCOMPARE(store.getSettingAsInt(id), expected);
        // The bool read follows the integer read for all types: `log-level` set to `none` reads as
        // 4 and therefore as true.
        QCOMPARE(store.getSettingAsBool(id), expected != 0);
        const QList<CLogCapture::Entry> warnings = capture.withTag(QStringLiteral("[Warning]"));
        if (warning.isEmpty()) {
            QCOMPARE(warnings.size(), 0);
        } else {
            QCOMPARE(warnings.size(), 2); // once per read above
            QVERIFY(warnings.first().text.contains(QStringLiteral("Parameter")));
            QVERIFY(warnings.first().text.contains(store.getSettingKey(id)));
            QVERIFY(warnings.first().text.contains(warning));
            // The message quotes the stored text in full, which is why secret settings need the
            // separate check in `secretNeverInWarnings()`.
            QVERIFY(warnings.first().text.contains(QLatin1Char('"') + stored + QLatin1Char('"')));
        }
        // Bounds apply to reads only.
        QCOMPARE(store.getSettingAsString(id), stored);
    }

    // Reading these as integers triggers the same string-value warning as any other text setting.
    // The count of 3 and the search for the usual wording make sure the warnings were really
    // logged; otherwise the checks for absent values would pass on an empty log.
    void secretNeverInWarnings()
    {
        CSettings store;
        QVERIFY(store.initSetting(
            CSetting::HTTP_API_PASSWORD, true, QStringLiteral("pw-4711"), false, false));
        QVERIFY(store.initSetting(
            CSetting::SCREEN_LOCK_PIN, true, QStringLiteral("918273"), false, false));
        QVERIFY(store.initSetting(
            CSetting::PROXY_CREDENTIALS, true, QStringLiteral("u:p-0815"), false, false));
        CLogCapture capture;
        QCOMPARE(store.getSettingAsInt(CSetting::HTTP_API_PASSWORD), 0);
        QCOMPARE(store.getSettingAsInt(CSetting::SCREEN_LOCK_PIN), 0);
        QCOMPARE(store.getSettingAsInt(CSetting::PROXY_CREDENTIALS), 0);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 3);
        QVERIFY(capture.contains(QStringLiteral("is a string value")));
        QVERIFY(!capture.contains(QStringLiteral("pw-4711")));
        QVERIFY(!capture.contains(QStringLiteral("918273")));
        QVERIFY(!capture.contains(QStringLiteral("u:p-0815")));
    }

    void realReads_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<double>("expected");
        QTest::newRow("decimal") << "2.5" << 2.5;
        QTest::newRow("integer") << "-3" << -3.0;
        QTest::newRow("letters") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
    }

    // Uses a string setting so that arbitrary text can be stored. Text that does not parse,
    // including empty text, reads as 0.0, so a caller cannot tell it from a stored zero.
    void realReads()
    {
        QFETCH(QString, stored);
        QFETCH(double, expected);
        CSettings store;
        QVERIFY(store.initSetting(CSetting::TINT_COLOR, true, stored, false, false));
        QCOMPARE(store.getSettingAsReal(CSetting::TINT_COLOR), expected);
    }

    void pathReadOfOtherTypeIsReported()
    {
        CSettings store;
        QVERIFY(
            store.initSetting(CSetting::TINT_COLOR, true, QStringLiteral("/a/b"), false, false));
        CLogCapture capture;
        QCOMPARE(store.getSettingAsCPath(CSetting::TINT_COLOR), CPath(QStringLiteral("/a/b")));
        const QList<CLogCapture::Entry> asserts = capture.withTag(QStringLiteral("[Assert]"));
        // Reading a non-path setting as a path still returns the stored path; the mismatch shows
        // only as one logged assertion, and the program goes on.
        QCOMPARE(asserts.size(), 1);
        // The log holds the asserted expression word for word, so rewriting that condition in the
        // source, even with the same meaning, requires a change here.
        QVERIFY(asserts.first().text.contains(
            QStringLiteral("\"g_SettingData[(int) m_ID].type == CSetting::Path\"")));
    }

    void valuesThroughOtherSettings()
    {
        CSettings store;
        QCOMPARE(store.getSettingAsBool(CSetting::ENABLE_FS_LOCKING), false);
        // The store has already answered false for the dependent setting. The next read must give
        // true, so a reference has to be resolved at each read and not once when the store is
        // built.
        QVERIFY(store.setSetting(CSetting::DEFAULT_FS_LOCKING, true));
        QCOMPARE(store.getSettingAsBool(CSetting::ENABLE_FS_LOCKING), true);
        QCOMPARE(store.getSettingAsString(CSetting::ENABLE_FS_LOCKING), QStringLiteral("true"));

        // The two lists are paired by position. Only the words that give the user a preset carry
        // over: `user-false` becomes `false` and `user-true` becomes `true`, while the other three
        // all become `default`.
        const QStringList access = {"user-false", "user-true", "user-default", "true", "false"};
        const QStringList expected = {"false", "true", "default", "default", "default"};
        for (int i = 0; i < access.size(); ++i) {
            QVERIFY(store.setSetting(CSetting::ENABLE_SPACE_WEBACCESS, access.at(i)));
            QCOMPARE(store.getSettingAsString(CSetting::DEFAULT_SPACE_WEBACCESS), expected.at(i));
        }
        QVERIFY(store.setSetting(CSetting::ENABLE_SPACE_WEBACCESS, QStringLiteral("user-true")));
        // The number is the position in this setting's own list `default, false, true`, not in
        // that of the setting it refers to, where `user-true` stands at position 4.
        QCOMPARE(store.getSettingAsInt(CSetting::DEFAULT_SPACE_WEBACCESS), 2);
    }

    // The words come back as separate strings without the blanks that follow the commas in the
    // table. Their order is part of the check because an integer read returns the position.
    void allowedWords()
    {
        CSettings store;
        QCOMPARE(store.getSettingEnumValues(CSetting::LOGGING_CHANNEL),
            QStringList({"stdout", "stderr", "stdout-stderr", "file"}));
        QCOMPARE(store.getSettingEnumValues(CSetting::ENABLE_KMPV3),
            QStringList({"true", "default", "false"}));
        // A bool setting has no list either: the result is empty and not `true` and `false`, so
        // callers must go by the type to offer those two.
        QVERIFY(store.getSettingEnumValues(CSetting::SCAN_ENABLED).isEmpty());
        QVERIFY(store.getSettingEnumValues(CSetting::TINT_COLOR).isEmpty());
    }

    // Turns the phrase numbers of the rows into text. `DATA_PATH` and `VIRTUAL_FILESYSTEM_CACHE`
    // share the numbers 216 and 215 and so must show the same texts, and the number 0 gives an
    // empty string, not an error.
    void labelsAndHelp()
    {
        CSettings store;
        QCOMPARE(store.getSettingLabel(CSetting::DATA_PATH), QStringLiteral("Data path"));
        QCOMPARE(store.getSettingHelp(CSetting::DATA_PATH),
            QStringLiteral(
                "Kavrimond Cache, Temporary Transfer and Data Settings (requires restart)"));
        QCOMPARE(store.getSettingLabel(CSetting::VIRTUAL_FILESYSTEM_CACHE),
            store.getSettingLabel(CSetting::DATA_PATH));
        QCOMPARE(store.getSettingHelp(CSetting::VIRTUAL_FILESYSTEM_CACHE),
            store.getSettingHelp(CSetting::DATA_PATH));
        QCOMPARE(store.getSettingLabel(CSetting::KAVRIMOND_HOME), QString());
        QCOMPARE(store.getSettingHelp(CSetting::KAVRIMOND_HOME),
            QStringLiteral("Set Kavrimond applicaton data path"));
        QCOMPARE(store.getSettingLabel(CSetting::ENABLE_FS_LOCKING),
            QStringLiteral("Enable Write Protection in File System"));
        QCOMPARE(store.getSettingHelp(CSetting::ENABLE_FS_LOCKING),
            QStringLiteral("Soft-locked files will be marked as read-only in the file system"));
        QCOMPARE(store.getSettingLabel(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES),
            QStringLiteral("E-mail notifications"));
        QCOMPARE(store.getSettingLabel(CSetting::TINT_COLOR), QString());
        QCOMPARE(store.getSettingHelp(CSetting::TINT_COLOR), QString());
    }

    // init() returns a record to its row: bounds, read-only mark and value.
    void initReturnsRecordToItsRow()
    {
        // Declared before the record that receives its address, so that it is destroyed after the
        // record.
        CSettings store;
        CSetting record;
        record.init(&store, CSetting::POLL_INTERVAL);
        QCOMPARE(record.toInt(), 60);
        record.setMinimumValue(100);
        record.setMaximumValue(200);
        // The stored 5 is below the bound just set, so it reads as 100. The call also leaves the
        // record read-only, which is why the following attempt to store `6` is refused.
        QVERIFY(record.setValue(true, QStringLiteral("5"), true, true, false));
        QCOMPARE(record.toInt(), 100);
        QVERIFY(record.isReadOnly());
        QVERIFY(!record.setValue(true, QStringLiteral("6"), false, true, false));

        record.init(&store, CSetting::POLL_INTERVAL);
        QVERIFY(!record.isReadOnly());
        QCOMPARE(record.rawValue(), QStringLiteral("60"));
        QCOMPARE(record.minimumValue(), std::numeric_limits<qint64>::min());
        QCOMPARE(record.maximumValue(), std::numeric_limits<qint64>::max());
        // The same 5 now reads as 5, since `init()` leaves the widest possible bounds. The minimum
        // of 20 seen in `integerReads_data()` is therefore not part of the row or of `init()`; a
        // record used outside a store does not have it.
        QVERIFY(record.setValue(true, QStringLiteral("5"), false, true, false));
        QCOMPARE(record.toInt(), 5);
    }

    // A minimum set while the program runs affects values already present: the default 60 reads as
    // 120 at once, without being stored again. A larger value such as 300 passes unchanged.
    void runTimeMinimum()
    {
        CSettings store;
        store.setMinimumValue(CSetting::POLL_INTERVAL, 120);
        QCOMPARE(store.getSettingAsInt(CSetting::POLL_INTERVAL), 120);
        QVERIFY(store.setSetting(CSetting::POLL_INTERVAL, QStringLiteral("300")));
        QCOMPARE(store.getSettingAsInt(CSetting::POLL_INTERVAL), 300);
    }
};

// The `.moc` include has to come after the class: `Q_OBJECT` is used in a source file here, and
// the generated code needs the complete class definition.
KM_TEST_MAIN(TestSettingsTable)
#include "tst_settingstable.moc"
