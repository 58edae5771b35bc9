/*
 * Checks how catalogue files (.qm) are found, listed and installed as translators, using the
 * embedded catalogues and files made in temporary folders. The system locale decides which
 * application catalogue is left out of the lists, so the entry function sets it before the
 * application object exists: French normally, German when the child variable is set. One test
 * starts this program again with that variable to cover the German case, and tests whose lists
 * depend on French skip themselves there. Apart from the shared instance, tests build their own
 * service, give it search paths, then compare its results and the captured log. Installed
 * translators and settings are process-wide, so a test must not assume they start empty.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "system/Translations.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "support/LocaleTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Set in the child run that has a system locale with an embedded catalogue.
const char *const kChildVariable = "KM_TRANSLATIONS_GERMAN_CHILD";

// Not a global object: the first QLocale fixes the system locale, and main()
// sets the environment first.
QLocale english()
{
    // AnyCountry lets Qt fill in the usual country of the language, so the name of this locale is
    // en_US.
    return QLocale(QLocale::English, QLocale::AnyCountry);
}

// Opening for writing creates the file, and the destructor closes it. It stays empty, which is
// enough for the listing tests, where the file name is what counts.
bool touchFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Keeps the order of the locales, so comparing the result also checks the order in which the
// service lists them.
QStringList names(const QList<QLocale> &locales)
{
    QStringList list;
    for (const QLocale &locale : locales)
        list.append(locale.name());
    return list;
}

// A fresh service searching the embedded catalogues.
class CEmbeddedTranslations : public CTranslationsSingleton
{
public:
    // A new service has no search path of its own, as addSearchPathKeepsListUnique shows, so the
    // embedded folder has to be added before anything can be found.
    CEmbeddedTranslations() { addSearchPath(CPath(s_ResourceSearchPath)); }
};

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and removes its folder with it, so HOME stays valid for the
    // whole run.
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        // Later tests look for progress messages such as "installing app translation" as well as
        // warnings, so the level is lowered before the first capture.
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
    }

    void holder()
    {
        QVERIFY(!CTranslations::isDestroyed());
        CTranslations *service = CTranslations::instance();
        QVERIFY(service);
        QCOMPARE(CTranslations::instance(), service);
        QVERIFY(CTranslations::exists());
        // Prefix, locale name and suffix join to a file name: "application_" + "de" + ".qm" gives
        // application_de.qm.
        QCOMPARE(service->qtPrefix(), QStringLiteral("qt_"));
        QCOMPARE(service->appPrefix(), QStringLiteral("application_"));
        QCOMPARE(service->suffix(), QStringLiteral(".qm"));
    }

    void embeddedCataloguesByNativeName()
    {
        // With a German system locale de_DE would be left out, and the lists expected below would
        // not hold.
        if (qEnvironmentVariableIsSet(kChildVariable))
            QSKIP("runs with the French system locale only");
        CEmbeddedTranslations translations;
        QCOMPARE(translations.availableAppTranslationCodes(),
            QStringList({QStringLiteral("de_DE"), QStringLiteral("en_US")}));
        QCOMPARE(names(translations.availableQtTranslations()), QStringList {QStringLiteral("de_DE")});
    }

    // The system locale's own catalogue is logged and left out. Runs this
    // program again with a German system locale.
    void systemLocaleCatalogueLeftOut()
    {
        // The parent run starts this program again and judges it by its exit code. The child
        // enters the same method, finds the variable set and goes on to the checks below; without
        // the variable it would start yet another child.
        if (!qEnvironmentVariableIsSet(kChildVariable)) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
            // LC_ALL overrides the other locale variables, so a French value inherited from the
            // parent has to be replaced here; setting LANG alone would not be enough.
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
            env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
            child.setProcessEnvironment(env);
            // Joins the child's error output to its standard output, so readAll() below can show
            // both when the child fails.
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({QStringLiteral("systemLocaleCatalogueLeftOut")}));
            // Returns false after 60 seconds or if the child did not start, so the exit status is
            // read only from a finished process.
            QVERIFY(child.waitForFinished(60000));
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                child.readAll().constData());
            return;
        }
        // Confirms the premise first: if the German locale did not take effect, the test stops
        // here instead of failing on the lists.
        QCOMPARE(QLocale::system().name(), QStringLiteral("de_DE"));
        CEmbeddedTranslations translations;
        CLogCapture log;
        // application_de.qm names just a language, which Qt completes to de_DE. That equals the
        // system locale, so of the two embedded catalogues en_US remains.
        QCOMPARE(translations.availableAppTranslationCodes(), QStringList {QStringLiteral("en_US")});
        QVERIFY2(log.contains(QStringLiteral(
                     "unknown language and country: application_de.qm ,defaulting to system locale: de_DE")),
            qPrintable(log.texts().join(QLatin1Char('\n'))));
    }

    void skipRules()
    {
        if (qEnvironmentVariableIsSet(kChildVariable))
            QSKIP("runs with the French system locale only");
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // One file for each rule: it, de and de_AT are listed; fr completes to the system locale
        // fr_FR; xx is no known language; es has the wrong suffix; qt_es has the prefix of the
        // other kind. The folder application_pt.qm below has a fitting name but is no file.
        for (const char *name : {"application_it.qm", "application_fr.qm", "application_xx.qm",
                 "application_de.qm", "application_de_AT.qm", "application_es.txt", "qt_es.qm"})
            QVERIFY(touchFile(folder.filePath(QString::fromLatin1(name))));
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("application_pt.qm")));

        CTranslationsSingleton translations;
        translations.addSearchPath(CPath(folder.path()));
        CLogCapture log;
        // The order is that of the file names: "." sorts before "_", so application_de.qm precedes
        // application_de_AT.qm.
        QCOMPARE(names(translations.availableAppTranslations()),
            QStringList({QStringLiteral("de_DE"), QStringLiteral("de_AT"), QStringLiteral("it_IT")}));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        // The two messages are those for fr and xx. The wrong suffix, the other prefix and the
        // folder are passed over without a critical entry.
        QCOMPARE(critical.size(), 2);
        QVERIFY(log.contains(QStringLiteral(
            "unknown language and country: application_fr.qm ,defaulting to system locale: fr_FR")));
        QVERIFY(log.contains(QStringLiteral("invalid locale format: application_xx.qm")));
        // A later locale of the same language replaces an earlier one.
        QCOMPARE(translations.availableAppTranslationCodes(),
            QStringList({QStringLiteral("de_AT"), QStringLiteral("it_IT")}));
        // The Qt list reads the same folder with the prefix "qt_", so it finds qt_es.qm, which the
        // application list ignored.
        QCOMPARE(names(translations.availableQtTranslations()), QStringList {QStringLiteral("es_ES")});
    }

    void noCataloguesListsEnglish()
    {
        QTemporaryDir folder;
        CTranslationsSingleton translations;
        translations.addSearchPath(CPath(folder.path()));
        // The two lists differ when nothing is found: the list of locales stays empty, while the
        // list of codes still holds en_US.
        QVERIFY(translations.availableAppTranslations().isEmpty());
        QCOMPARE(translations.availableAppTranslationCodes(), QStringList {QStringLiteral("en_US")});
    }

    void emptyNamePartAsserts()
    {
        CEmbeddedTranslations translations;
        // An empty name part breaks the precondition of the search. The failed assertion is logged
        // and the call returns an empty list; the process goes on.
        translations.setSuffix(QString());
        CLogCapture log;
        QVERIFY(translations.availableAppTranslations().isEmpty());
        QVERIFY(log.contains(QStringLiteral("!prefix.isEmpty() && !suffix.isEmpty()")));
    }

    void addSearchPathKeepsListUnique()
    {
        CTranslationsSingleton translations;
        translations.addSearchPath(CPath("/opt/one"));
        translations.addSearchPath(CPath("/opt/two"));
        // Differs from the first path by its trailing slash alone and counts as the same. The list
        // keeps the order in which the paths were first added.
        translations.addSearchPath(CPath("/opt/one/"));
        QCOMPARE(translations.searchPaths(), QList<CPath>({CPath("/opt/one"), CPath("/opt/two")}));
    }

    void availabilityFindsShortenedNames()
    {
        CEmbeddedTranslations translations;
        // No catalogue is named after de_CH, so the lookup shortens the name to de and finds
        // application_de.qm. In the same way en_GB leads to en, and de_AT to the German Qt
        // catalogue.
        QVERIFY(translations.isAppTranslationAvailable(QLocale(QStringLiteral("de_CH"))));
        QVERIFY(translations.isAppTranslationAvailable(QLocale(QStringLiteral("en_GB"))));
        QVERIFY(translations.isQtTranslationAvailable(QLocale(QStringLiteral("de_AT"))));
        QVERIFY(!translations.isQtTranslationAvailable(english()));
        QVERIFY(!translations.isAppTranslationAvailable(QLocale(QLocale::French)));
    }

    // The C locale and English need no catalogue: the texts are written in
    // English, so a missing one is no warning (the console of a start in a
    // C or English locale stays quiet).
    void builtInLanguageNeedsNoCatalogue_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::newRow("C") << QLocale::c();
        QTest::newRow("en_GB") << QLocale(QStringLiteral("en_GB"));
        QTest::newRow("en_US") << QLocale(QStringLiteral("en_US"));
    }

    void builtInLanguageNeedsNoCatalogue()
    {
        QFETCH(QLocale, locale);
        CEmbeddedTranslations translations;
        CLogCapture log;
        // The call returns false for the built-in language and for French alike, so the log is the
        // only place where the two cases differ.
        QVERIFY(!translations.installQtTranslation(locale));
        QVERIFY2(!log.contains(QStringLiteral("failed to install")), qPrintable(log.texts().join(QLatin1Char('\n'))));
        // A language without a catalogue still warns.
        QVERIFY(!translations.installQtTranslation(QLocale(QLocale::French)));
        QVERIFY(log.contains(QStringLiteral("failed to install qt translation for locale: fr_FR")));
    }

    // French has no file: the application catalogue falls back to English
    // (found through the shortened name), the Qt one stays German.
    void frenchFallsBackToEnglish()
    {
        CEmbeddedTranslations translations;
        // Installed before the capture begins, so the German Qt locale checked below can only have
        // survived the failed French attempt.
        QVERIFY(translations.installQtTranslation(QLocale(QLocale::German)));
        CLogCapture log;
        // Tries French and then English for each kind of catalogue. Qt texts have neither, so
        // German stays; application texts lack French but have English, so the call succeeds.
        QVERIFY(translations.installTranslation(QLocale(QLocale::French), english()));
        QCOMPARE(translations.currentQtLocale().name(), QStringLiteral("de_DE"));
        QCOMPARE(translations.currentAppLocale().name(), QStringLiteral("en_US"));
        QCOMPARE(translations.currentAppLanguageCode(), QStringLiteral("en"));
        QCOMPARE(translations.currentQtLanguageCode(), QStringLiteral("de"));
        QVERIFY(log.contains(QStringLiteral("failed to install qt translation for locale: fr_FR")));
        // English is the texts' own language: no warning for its missing Qt catalogue.
        QVERIFY(!log.contains(QStringLiteral("failed to install qt translation for locale: en_US")));
        QVERIFY(log.contains(QStringLiteral("failed to install app translation for locale: fr_FR")));
        QVERIFY(log.contains(QStringLiteral("installing app translation for locale: en_US")));
        // The source text would give "4 Space(s)"; the proper plural shows that the English
        // catalogue is really in use.
        QCOMPARE(QCoreApplication::translate("CSpaceManager", "%n Space(s)", "SPACEFOLDER", 4),
            QStringLiteral("4 Spaces"));
        // Qt's own German texts are in use.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
            QStringLiteral("Abbrechen"));
    }

    void updateTranslations()
    {
        CSettings *settings = CKernel::sSettings();
        // No language code is "marker", so this value shows whether the service wrote the setting.
        QVERIFY(settings->setSetting(CSetting::LANGUAGE, QStringLiteral("marker")));
        CEmbeddedTranslations translations;
        QVERIFY(translations.installTranslation(english(), english()));
        QCOMPARE(translations.currentAppLanguageCode(), QStringLiteral("en"));

        // The first available language is the current one: nothing changes.
        translations.updateTranslations(
            {QStringLiteral("es"), QStringLiteral("en"), QStringLiteral("de")});
        QCOMPARE(translations.currentAppLanguageCode(), QStringLiteral("en"));
        QCOMPARE(settings->getSettingAsString(CSetting::LANGUAGE), QStringLiteral("marker"));

        // "es" has no catalogue and is passed over; "de" is the first one available and differs
        // from the current "en", so it is installed and stored.
        translations.updateTranslations({QStringLiteral("es"), QStringLiteral("de")});
        QCOMPARE(translations.currentAppLanguageCode(), QStringLiteral("de"));
        QCOMPARE(settings->getSettingAsString(CSetting::LANGUAGE), QStringLiteral("de"));
        QCOMPARE(CTranslations::languageFromLocale(QLocale(QLocale::German)),
            QStringLiteral("Deutsch"));

        // No language of the list has a file.
        translations.updateTranslations({QStringLiteral("fi"), QStringLiteral("xx")});
        QCOMPARE(translations.currentAppLanguageCode(), QStringLiteral("de"));
        QCOMPARE(settings->getSettingAsString(CSetting::LANGUAGE), QStringLiteral("de"));
        // The settings outlive this test, so the value is removed for those that follow.
        settings->removeSetting(CSetting::LANGUAGE);
    }

    // Without any catalogue an empty translator is installed all the same,
    // so product names are still customised.
    void noCatalogueInstallsEmptyTranslator()
    {
        QTemporaryDir folder;
        CTranslationsSingleton translations;
        translations.addSearchPath(CPath(folder.path()));
        // Checked before the installation as well, to show that the changed text below comes from
        // this translator and not from an earlier test.
        QCOMPARE(QCoreApplication::translate("CAnyContext", "Kavrimond 3 Setup"),
            QStringLiteral("Kavrimond 3 Setup"));
        QVERIFY(translations.installTranslation(QLocale(QLocale::French), english()));
        QCOMPARE(QCoreApplication::translate("CAnyContext", "Kavrimond 3 Setup"),
            QStringLiteral("palvorine Setup"));
        // No catalogue was chosen, so the current locale is the default one and not the English
        // fallback.
        QCOMPARE(translations.currentAppLocale(), QLocale());
    }

    void languageTables_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("native"); // empty: not in the table, reported

        QTest::newRow("German") << "de_DE" << "de" << "German" << "Deutsch";
        QTest::newRow("English") << "en_GB" << "en" << "English" << "English";
        QTest::newRow("French") << "fr_CA" << "fr" << "French" << QString::fromUtf8("Français");
        QTest::newRow("Spanish") << "es_ES" << "es" << "Spanish" << QString::fromUtf8("Español");
        QTest::newRow("Portuguese") << "pt_BR" << "pt" << "Portuguese" << QString::fromUtf8("Português");
        QTest::newRow("Norwegian") << "nb_NO" << "nb" << "Norwegian" << "Norsk";
        QTest::newRow("Finnish") << "fi_FI" << "fi" << "Finnish" << "Suomi";
        QTest::newRow("Dutch, Qt's name") << "nl_NL" << "nl" << "Dutch" << "Nederlands";
        QTest::newRow("Chinese") << "zh_CN" << "zh" << "Chinese" << QString();
        // The code is the same as for zh_CN, but here the country changes the language name.
        QTest::newRow("Chinese, Taiwan") << "zh_TW" << "zh" << "Chinese (Taiwan)" << QString();
        QTest::newRow("Ukrainian") << "uk_UA" << "uk" << "Ukrainian" << QString();
        QTest::newRow("Slovenian") << "sl_SI" << "sl" << "Slovenian" << QString();
        QTest::newRow("Greek, Qt's name") << "el_GR" << "el" << "Greek" << QString();
        QTest::newRow("C") << "C" << "c" << "C" << QString();
    }

    void languageTables()
    {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        QFETCH(QString, language);
        QFETCH(QString, native);

        const QLocale value(locale);
        QCOMPARE(CTranslations::languageCodeFromLocale(value), code);
        QCOMPARE(CTranslations::languageFromLocale(value), language);

        CLogCapture log;
        // Takes the language without its country, so zh_CN and zh_TW give the same native name.
        const QString name = nativeLanguageName(value.language());
        if (native.isEmpty()) {
            // A language missing from the table falls back to Qt's native name and logs exactly
            // one assertion.
            QCOMPARE(name, QLocale(value.language(), QLocale::AnyCountry).nativeLanguageName());
            QCOMPARE(log.withTag(QStringLiteral("[Assert]")).size(), 1);
        } else {
            QCOMPARE(name, native);
            // The shared instance takes the locale as a string. It runs under the same capture, so
            // it must not log an assertion either.
            QCOMPARE(CTranslations::instance()->nativeLanguageName(locale), native);
            QVERIFY(log.withTag(QStringLiteral("[Assert]")).isEmpty());
        }
    }
};

static int translationsTestMain(int argc, char **argv)
{
    // The system locale decides which catalogue is left out; French has none.
    ensureTestLocale(argv, qEnvironmentVariableIsSet(kChildVariable) ? "de_DE.UTF-8" : "fr_FR.UTF-8");
    // Created after the locale is set and before the tests, since translators are installed in the
    // application object.
    CTestApplication app(argc, argv);
    TestTranslations test;
    return QTest::qExec(&test, argc, argv);
}
KM_TEST_MAIN_FUNCTION(translationsTestMain)

#include "tst_translations.moc"
