/*
 * Runs sample texts through a translator that swaps a product name and the words for a space, and
 * checks the result at two levels. A row of the data table first goes straight to translate(),
 * then through QCoreApplication with the translator installed, where an empty answer falls back to
 * the source text. The replacement words travel through the kernel's settings, so they have to be
 * stored before the translator is constructed and removed again afterwards. Expected warnings are
 * read from a captured log.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "system/Translations.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LocaleTestUtil.h"
#include "support/LogCapture.h"
#include "system/Translator.h"
#include "support/TestMain.h"

class TestTranslator : public QObject
{
    Q_OBJECT

private:
    // Removed from disk together with the test object, so it has to live as long as HOME points to
    // it.
    QTemporaryDir m_Home;

private slots:
    // QtTest calls this once before the other slots and skips them if it fails. HOME is redirected
    // before the catalogue instance is requested, so whatever reads the variable from then on gets
    // the temporary directory.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        // Registers the embedded catalogues.
        QVERIFY(CTranslations::instance());
    }

    // QCOMPARE treats a null and an empty QString as equal, so QString() in "translated" means "no
    // text of its own", not strictly null. In those rows "shown" holds the source text, because
    // QCoreApplication falls back to it.
    void customisation_data()
    {
        QTest::addColumn<QString>("catalogue"); // embedded file, or empty for none
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("disambiguation"); // null: none
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("spaceWord");
        QTest::addColumn<QString>("spacesWord");
        QTest::addColumn<QString>("translated"); // what the translator returns
        QTest::addColumn<QString>("shown"); // what the application shows
        QTest::addColumn<QString>("warning"); // fragment of the warning, or empty

        // Default-constructed and therefore null, which customisation() turns into a null pointer.
        // QByteArray("") would be empty but not null and would reach the translator as an empty
        // string.
        const QByteArray none;
        const QString noFile;
        QTest::newRow("product name") << noFile << QByteArray("CAnyContext")
                                      << QByteArray("Welcome to Kavrimond") << none << -1
                                      << "Space" << "Spaces" << "Welcome to palvorine"
                                      << "Welcome to palvorine" << QString();
        // The version goes together with the name. Replacing the bare name first would leave
        // "palvorine 3 Setup" instead of "palvorine Setup".
        QTest::newRow("versioned product name first")
            << noFile << QByteArray("CAnyContext") << QByteArray("Kavrimond 3 Setup") << none << -1
            << "Space" << "Spaces" << "palvorine Setup" << "palvorine Setup" << QString();
        // Matching is case-sensitive. The translator still returns the unchanged text here, not an
        // empty string as in "nothing to customise".
        QTest::newRow("product name in other case is kept")
            << noFile << QByteArray("CAnyContext") << QByteArray("about kavrimond") << none << -1
            << "Space" << "Spaces" << "about kavrimond" << "about kavrimond" << QString();
        // The maker's name protects the whole text: even the leading "Kavrimond 3", which would be
        // replaced on its own, stays.
        QTest::newRow("maker's name keeps the product name")
            << noFile << QByteArray("CAnyContext") << QByteArray("Kavrimond 3 by Kavrimond Systems")
            << none << -1 << "Space" << "Spaces" << "Kavrimond 3 by Kavrimond Systems"
            << "Kavrimond 3 by Kavrimond Systems" << QString();
        QTest::newRow("executable name keeps the product name")
            << noFile << QByteArray("CAnyContext") << QByteArray("Kavrimond runs as palvorine")
            << none << -1 << "Space" << "Spaces" << "Kavrimond runs as palvorine"
            << "Kavrimond runs as palvorine" << QString();
        QTest::newRow("space folder replaced")
            << noFile << QByteArray("CSpaceView") << QByteArray("Delete Space")
            << QByteArray("SPACEFOLDER") << -1 << "Team" << "Teams" << "Delete Team"
            << "Delete Team" << QString();
        // Singular and plural have separate replacement words, and both can occur in one text:
        // "Spaces" becomes "Teams" and "Space" becomes "Team".
        QTest::newRow("plural word replaced")
            << noFile << QByteArray("CSpaceView") << QByteArray("All Spaces and one Space")
            << QByteArray("SPACEFOLDER") << -1 << "Team" << "Teams" << "All Teams and one Team"
            << "All Teams and one Team" << QString();
        // This disambiguation marks a "Space" that is not a folder, so the word stays and no
        // warning is expected.
        QTest::newRow("other stays")
            << noFile << QByteArray("CSpaceView") << QByteArray("Delete Space")
            << QByteArray("OTHER") << -1 << "Team" << "Teams" << QString() << "Delete Space"
            << QString();
        // Without the boundary check this would become "Open TeamRoot".
        QTest::newRow("word boundaries")
            << noFile << QByteArray("CSpaceView") << QByteArray("Open SpaceRoot")
            << QByteArray("SPACEFOLDER") << -1 << "Team" << "Teams" << "Open SpaceRoot"
            << "Open SpaceRoot" << QString();
        QTest::newRow("default words change nothing")
            << noFile << QByteArray("CSpaceView") << QByteArray("Delete Space")
            << QByteArray("SPACEFOLDER") << -1 << "Space" << "Spaces" << "Delete Space"
            << "Delete Space" << QString();
        // An unrecognised disambiguation leaves the word alone, but it is reported, unlike OTHER.
        QTest::newRow("unknown disambiguation")
            << noFile << QByteArray("CSpaceView") << QByteArray("New Space")
            << QByteArray("ELSEWHERE") << -1 << "Team" << "Teams" << QString() << "New Space"
            << "Space with unknown disambiguation";
        // A key name has no disambiguation either, yet this context neither replaces the word nor
        // warns. Compare "no disambiguation elsewhere".
        QTest::newRow("shortcut key name") << noFile << QByteArray("QShortcut") << QByteArray("Space")
                                           << none << -1 << "Team" << "Teams" << QString()
                                           << "Space" << QString();
        QTest::newRow("main window context")
            << noFile << QByteArray("frmKavrimondMain") << QByteArray("My Spaces") << none << -1
            << "Team" << "Teams" << "My Teams" << "My Teams" << QString();
        // The word is replaced in spite of the warning, so a forgotten disambiguation shows up in
        // the log and not in the interface.
        QTest::newRow("no disambiguation elsewhere")
            << noFile << QByteArray("CSpaceView") << QByteArray("New Space") << none << -1 << "Team"
            << "Teams" << "New Team" << "New Team" << "'Space' without disambiguation";
        QTest::newRow("empty source") << noFile << QByteArray("CSpaceView") << QByteArray("") << none
                                      << -1 << "Team" << "Teams" << QString() << QString()
                                      << QString();
        QTest::newRow("nothing to customise")
            << noFile << QByteArray("CSpaceView") << QByteArray("Open the folder") << none << -1
            << "Team" << "Teams" << QString() << "Open the folder" << QString();
        // The menu text is returned as it stands even without a catalogue, where other texts with
        // nothing to replace give an empty result. The %1 has to survive for the caller to fill
        // in.
        QTest::newRow("menu text") << noFile << QByteArray("MAC_APPLICATION_MENU")
                                   << QByteArray("Quit %1") << none << -1 << "Space" << "Spaces"
                                   << "Quit %1" << "Quit %1" << QString();
        QTest::newRow("menu text translated")
            << "application_de.qm" << QByteArray("MAC_APPLICATION_MENU") << QByteArray("Quit %1")
            << none << -1 << "Space" << "Spaces" << "%1 beenden" << "%1 beenden" << QString();
        QTest::newRow("other text in the menu context")
            << noFile << QByteArray("MAC_APPLICATION_MENU") << QByteArray("Open") << none << -1
            << "Space" << "Spaces" << QString() << "Open" << QString();
        // The replacement works on the translated text, so the result has both the German wording
        // and the new name.
        QTest::newRow("translated product name")
            << "application_de.qm" << QByteArray("CSpaceManager")
            << QByteArray("Welcome to Kavrimond") << none << -1 << "Space" << "Spaces"
            << "Willkommen bei palvorine" << "Willkommen bei palvorine" << QString();
        QTest::newRow("translated space folder")
            << "application_de.qm" << QByteArray("CSpaceManager") << QByteArray("Delete Space")
            << QByteArray("SPACEFOLDER") << -1 << "Team" << "Teams" << QString::fromUtf8("Team löschen")
            << QString::fromUtf8("Team löschen") << QString();
        // Translated texts are customised whatever their disambiguation.
        QTest::newRow("translated other")
            << "application_de.qm" << QByteArray("CSpaceManager") << QByteArray("Space key")
            << QByteArray("OTHER") << -1 << "Team" << "Teams"
            << QString::fromUtf8("Team-Schlüssel") << QString::fromUtf8("Team-Schlüssel")
            << QString();
        // The translator picks the plural form by n but leaves %n in place;
        // QCoreApplication::translate() puts the number in. With n = 1 that gives "%n Team" and
        // then "1 Team", with n = 7 "%n Teams" and then "7 Teams".
        QTest::newRow("plural one") << "application_en.qm" << QByteArray("CSpaceManager")
                                    << QByteArray("%n Space(s)") << QByteArray("SPACEFOLDER") << 1
                                    << "Team" << "Teams" << "%n Team" << "1 Team" << QString();
        QTest::newRow("plural many") << "application_en.qm" << QByteArray("CSpaceManager")
                                     << QByteArray("%n Space(s)") << QByteArray("SPACEFOLDER") << 7
                                     << "Team" << "Teams" << "%n Teams" << "7 Teams" << QString();
        QTest::newRow("untranslated plural")
            << noFile << QByteArray("CSpaceManager") << QByteArray("%n Kavrimond files") << none << 3
            << "Space" << "Spaces" << "%n palvorine files" << "3 palvorine files" << QString();
    }

    void customisation()
    {
        QFETCH(QString, catalogue);
        QFETCH(QByteArray, context);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, disambiguation);
        QFETCH(int, n);
        QFETCH(QString, spaceWord);
        QFETCH(QString, spacesWord);
        QFETCH(QString, translated);
        QFETCH(QString, shown);
        QFETCH(QString, warning);

        // Both words are written for each row, so a row does not depend on what the previous one
        // left, and they have to be in place before the translator below is constructed.
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::SPACE_REPLACEMENT, spaceWord));
        QVERIFY(settings->setSetting(CSetting::SPACES_REPLACEMENT, spacesWord));
        CTranslator translator;
        if (!catalogue.isEmpty())
            QVERIFY(translator.load(CTranslations::s_ResourceSearchPath + QLatin1Char('/') + catalogue));
        // Points into the local byte array, which therefore has to outlive both translate calls.
        const char *comment = disambiguation.isNull() ? nullptr : disambiguation.constData();

        // Created after the settings and the catalogue are dealt with, so that the log checks
        // concern the direct translate() call.
        CLogCapture log;
        QCOMPARE(translator.translate(context.constData(), source.constData(), comment, n),
            translated);
        if (warning.isEmpty()) {
            QVERIFY2(log.withTag(QStringLiteral("[Warning]")).isEmpty(),
                qPrintable(log.texts().join(QLatin1Char('\n'))));
        } else {
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join(QLatin1Char('\n'))));
            // The warning has to quote the source text as well, otherwise nobody could find the
            // string that caused it.
            QVERIFY(log.contains(QString::fromUtf8(source)));
        }

        // Installed even when it reports false for a translator without a file.
        QCoreApplication::installTranslator(&translator);
        QCOMPARE(QCoreApplication::translate(context.constData(), source.constData(), comment, n),
            shown);
        // Returns false for a translator that was not installed, so this also confirms the
        // installation above. It has to happen before the local translator goes out of scope.
        QVERIFY(QCoreApplication::removeTranslator(&translator));
        // Back to the default words, which replacementFixedAtConstruction() expects when it makes
        // its first translator.
        settings->removeSetting(CSetting::SPACE_REPLACEMENT);
        settings->removeSetting(CSetting::SPACES_REPLACEMENT);
    }

    // The words are taken when the translator is made; a later change needs
    // a new translator.
    void replacementFixedAtConstruction()
    {
        CSettings *settings = CKernel::sSettings();
        CTranslator before;
        QVERIFY(settings->setSetting(CSetting::SPACE_REPLACEMENT, QStringLiteral("Room")));
        CTranslator after;
        // Asked after the setting has changed, which is the point: a translator that read the
        // setting on each call would answer "Delete Room" here too.
        QCOMPARE(before.translate("CSpaceView", "Delete Space", "SPACEFOLDER"),
            QStringLiteral("Delete Space"));
        QCOMPARE(after.translate("CSpaceView", "Delete Space", "SPACEFOLDER"),
            QStringLiteral("Delete Room"));
        settings->removeSetting(CSetting::SPACE_REPLACEMENT);
    }
};

// The locale is settled before the application object exists, because Qt takes the locale from the
// environment while constructing it. The test object is declared after the application and so is
// destroyed before it.
static int translatorTestMain(int argc, char **argv)
{
    ensureTestLocale(argv, "C.UTF-8");
    CTestApplication app(argc, argv);
    TestTranslator test;
    return QTest::qExec(&test, argc, argv);
}
KM_TEST_MAIN_FUNCTION(translatorTestMain)

#include "tst_translator.moc"
