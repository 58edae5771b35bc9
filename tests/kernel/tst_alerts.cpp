/*
 * Checks the alert answers kept by CDontShowAgainAlerts against their text form in the
 * DONT_SHOW_AGAIN_ALERTS setting: reading, ordered writing, lookup, clearing, and the upgrade
 * decisions for features that build on remembered answers. The answers live twice, as a map inside
 * the one shared alerts object and as text in the settings. Tests compare the two sides, or change
 * the setting behind the map's back to see when it is read or written. Because both outlive a
 * single test, init() empties them and builds a fresh database fixture before a test or data row
 * runs.
 */
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/SAES.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

using Alerts = CDontShowAgainAlerts;

class TestAlerts : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so the directory that HOME points to stays in place until
    // the last test has run.
    QTemporaryDir m_Home;

    // Reads the setting and not the map, so a test can tell whether a change was really written
    // out; toString() shows the map's side.
    static QString stored()
    {
        return CKernel::sSettings()->getSettingAsString(CSetting::DONT_SHOW_AGAIN_ALERTS);
    }

    // A failing QVERIFY returns from this helper only: the test is marked as failed, but its
    // caller runs on.
    static void setStored(const QString &text)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DONT_SHOW_AGAIN_ALERTS, text));
    }

    // The alerts reloaded from the given stored text.
    static Alerts *loaded(const QString &text)
    {
        // The order matters: initialize() replaces the map with what the setting holds at that
        // moment, so the text has to be in place first.
        setStored(text);
        Alerts *alerts = Alerts::instance();
        alerts->initialize();
        return alerts;
    }

    // A database with the registration and a space manager of its own, so
    // that Spaces asked for by ID are looked up there.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // A Space of that ID whose one member's address-book entry asks for
    // `minimum`.
    bool addSpaceWithMember(KMSpaceID id, const QString &minimum)
    {
        CSpaceFixture::SpaceOptions options;
        // Leaves the member added below as the only one, so its version alone decides the minimum
        // for the Space.
        options.localMember = false;
        // Fixes the ID, so that the tests can name the same Space in their alert texts, for
        // example 7 in "101-7:y".
        options.columns.insert(QStringLiteral("ID"), id);
        if (!m_Fixture->addSpace(options))
            return false;
        CSpaceFixture::MemberOptions member;
        member.userName = QStringLiteral("peer");
        member.minimumClientVersion = minimum;
        return m_Fixture->addMember(id, member).userID != 0;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // Set before the first Alerts::instance() call here, so that whatever is located through
        // HOME from then on ends up in the temporary directory.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        QVERIFY(Alerts::instance());
        QVERIFY(Alerts::exists());
        QVERIFY(!Alerts::isDestroyed());
    }

    // Qt Test calls this before each test function and, for data-driven tests, before each row.
    // Loading a null text empties both setting and map, since the shared alerts object would
    // otherwise carry answers over from the row before.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        loaded(QString());
    }

    // Destroys the old fixture before init() makes the next one. With reset(new ...) alone, the
    // new fixture would be constructed while the old one still existed, as unique_ptr deletes its
    // old object last.
    void cleanup() { m_Fixture.reset(); }

    // A part has the form type[-space][:info], and parts are separated by commas. The second
    // column is what the map writes back after reading the first.
    void parseAndWrite_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");

        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("general with info") << "0:y"
                                           << "0:y";
        // Space 0 is what a part without a space means, so "5-0" and "5" are the same entry and
        // the shorter form is written.
        QTest::newRow("space zero written without it") << "5-0"
                                                       << "5";
        QTest::newRow("example") << "1,101-7:y,103-7:n"
                                 << "1,101-7:y,103-7:n";
        // A part that can't be read is dropped by itself and its neighbours stay: "abc" is no
        // number, the second part is empty and " 8" starts with a blank, which leaves 7.
        QTest::newRow("bad parts skipped") << "abc,,7, 8"
                                           << "7";
        // 4294967296 is 2^32. Cut down to 32 bits it would become 0, the number of General, so it
        // has to be dropped and not wrapped.
        QTest::newRow("type above 32 bits") << "4294967296,3"
                                            << "3";
        // The limit holds for the space as well: 2^32 loses the whole part including its info,
        // while 2^32 - 1 is still accepted.
        QTest::newRow("space above 32 bits") << "3-4294967296:y,4-4294967295"
                                             << "4-4294967295";
        QTest::newRow("largest type kept") << "4294967295"
                                           << "4294967295";
        QTest::newRow("sorted on write") << "101-9,0,100-9"
                                         << "0,100-9,101-9";
        // Both parts name type 1 in space 2. There is one info per type and space, so the second
        // replaces the first.
        QTest::newRow("later part wins") << "1-2:a,1-2:b"
                                         << "1-2:b";
        // Letters, digits and the underscore pass; the hyphen and "ü" do not. Bad info costs the
        // whole part: the result has no bare "1" or "2".
        QTest::newRow("info outside ASCII word chars") << "1:a-b,2:ü,3:a_1"
                                                       << "3:a_1";
        QTest::newRow("unknown types kept") << "77-3:x"
                                            << "77-3:x";
    }

    void parseAndWrite()
    {
        QFETCH(QString, text);
        QFETCH(QString, written);
        Alerts *alerts = loaded(text);
        QCOMPARE(alerts->toString(), written);
    }

    // fromString() only returns a map. Neither the answers held by the object nor the setting may
    // change, which the last two comparisons check against the "1" loaded at the start.
    void fromStringTouchesNothingElse()
    {
        Alerts *alerts = loaded(QStringLiteral("1"));
        const Alerts::AlertMap map = alerts->fromString(QStringLiteral("0:y,101-7:n,5-0"));
        // The outer key is the space, the inner one the type: space 0 holds types 0 and 5, space 7
        // holds type 101, which makes two outer entries.
        QCOMPARE(map.size(), 2);
        QCOMPARE(map.value(0).value(Alerts::General), QStringLiteral("y"));
        // value() also gives a null string for a missing key, so contains() is needed to show that
        // type 5 is there without info.
        QVERIFY(map.value(0).contains(Alerts::AlertType(5)));
        QVERIFY(map.value(0).value(Alerts::AlertType(5)).isNull());
        QCOMPARE(map.value(7).value(Alerts::WebAccess), QStringLiteral("n"));
        QCOMPARE(alerts->toString(), QStringLiteral("1"));
        QCOMPARE(stored(), QStringLiteral("1"));
    }

    // setAlert() writes the setting at once. The text is sorted whatever the order of the calls:
    // 101-9 is set first but ends up last.
    void setAlertStoresInOrder()
    {
        Alerts *alerts = Alerts::instance();
        alerts->setAlert(Alerts::WebAccess, 9);
        QCOMPARE(stored(), QStringLiteral("101-9"));
        alerts->setAlert(Alerts::General, 0);
        alerts->setAlert(Alerts::Inbox, 9);
        QCOMPARE(stored(), QStringLiteral("0,100-9,101-9"));
        // Setting the same type and space again replaces the info and adds no second part.
        alerts->setAlert(Alerts::Inbox, 9, QStringLiteral("n"));
        QCOMPARE(stored(), QStringLiteral("0,100-9:n,101-9"));
    }

    // Stored unchanged, dropped the next time the text is read.
    void unreadableInfoSurvivesUntilReload()
    {
        Alerts *alerts = Alerts::instance();
        // The blank in "a b" is not accepted when reading, but setAlert() does not check for that,
        // so map and setting both take it.
        alerts->setAlert(Alerts::General, 4, QStringLiteral("a b"));
        QCOMPARE(stored(), QStringLiteral("0-4:a b"));
        QVERIFY(alerts->hasAlert(Alerts::General, 4, QStringLiteral("a b")));
        // Reads "0-4:a b" back from the setting; its only part is dropped, which leaves the map
        // empty.
        alerts->initialize();
        QCOMPARE(alerts->toString(), QString());
    }

    void hasAlert_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Alerts::AlertType>("type");
        // Row values must have exactly the type of their column, hence the u suffix on the space
        // numbers below.
        QTest::addColumn<uint>("space");
        QTest::addColumn<QString>("info");
        QTest::addColumn<bool>("expected");

        // A null info asks for the type and space alone; a given info must equal the stored one.
        const QString null;
        QTest::newRow("null info matches any")
            << "1-3:x" << Alerts::AutomaticFileDownloadWarning << 3u << null << true;
        QTest::newRow("null info matches none")
            << "1-3" << Alerts::AutomaticFileDownloadWarning << 3u << null << true;
        QTest::newRow("equal info")
            << "1-3:x" << Alerts::AutomaticFileDownloadWarning << 3u << "x" << true;
        QTest::newRow("case matters")
            << "1-3:x" << Alerts::AutomaticFileDownloadWarning << 3u << "X" << false;
        QTest::newRow("info asked, none stored")
            << "1-3" << Alerts::AutomaticFileDownloadWarning << 3u << "x" << false;
        QTest::newRow("other space")
            << "1-3:x" << Alerts::AutomaticFileDownloadWarning << 4u << null << false;
        // Space 0 is no wildcard: an answer stored for it does not count for space 3.
        QTest::newRow("space 0 is its own")
            << "1:x" << Alerts::AutomaticFileDownloadWarning << 3u << null << false;
        QTest::newRow("other type") << "1-3:x" << Alerts::General << 3u << null << false;
    }

    void hasAlert()
    {
        QFETCH(QString, text);
        QFETCH(Alerts::AlertType, type);
        QFETCH(uint, space);
        QFETCH(QString, info);
        QFETCH(bool, expected);
        QCOMPARE(loaded(text)->hasAlert(type, space, info), expected);
    }

    void clearing()
    {
        // Spaces 0, 7 and 8 all have answers, and type 101 occurs in two of them, so clearing by
        // type and clearing by space have different effects.
        Alerts *alerts = loaded(QStringLiteral("0,1,101-7:y,103-7:n,101-8:n"));
        // Removes the type from all spaces at once: 101-7 and 101-8 both go, while 103-7 stays.
        alerts->clear(Alerts::WebAccess);
        QCOMPARE(stored(), QStringLiteral("0,1,103-7:n"));
        // Space 8 keeps its (empty) entry; nothing of it is written.
        alerts->clear(KMSpaceID(7));
        QCOMPARE(stored(), QStringLiteral("0,1"));
        alerts->clear();
        QCOMPARE(stored(), QString());
        QVERIFY(!alerts->hasAlert(Alerts::General));
    }

    // clear(space) stores even when the Space has no answers.
    void clearUnknownSpaceStillStores()
    {
        Alerts *alerts = loaded(QStringLiteral("1"));
        // Bypass the alerts: the store shows whether the text was written again.
        QVERIFY(CKernel::sSettings()->initSetting(
            CSetting::DONT_SHOW_AGAIN_ALERTS, true, QStringLiteral("2"), false, false));
        // The map still holds "1" while the setting says "2". Space 42 has nothing to remove, so
        // finding "1" afterwards proves that the map was written again.
        alerts->clear(KMSpaceID(42));
        QCOMPARE(stored(), QStringLiteral("1"));
    }

    // Pins the version, wording and old-behaviour flag of the features. The questions are compared
    // letter by letter, so a change of wording has to be made here too.
    void featureTable_data()
    {
        QTest::addColumn<Alerts::AlertType>("feature");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("oldBehaviour");

        QTest::newRow("Inbox") << Alerts::Inbox << "4.2.2"
                               << "The Inbox feature requires that all Space members upgrade to "
                                  "version 4.2.2 or later. Do you want to continue?"
                               << false;
        QTest::newRow("WebAccess") << Alerts::WebAccess << "4.5.1"
                                   << "The Web Access feature requires that all Space members "
                                      "upgrade to version 4.5.1 or later. Do you want to continue?"
                                   << false;
        QTest::newRow("ReadConfirmation")
            << Alerts::ReadConfirmation << "4.6.2"
            << "The Read Confirmation feature requires that all Space members upgrade to version "
               "4.6.2 or later. Do you want to continue?"
            << false;
        // The one row with old behaviour: its question offers a choice between new and old
        // features where the others ask whether to continue.
        QTest::newRow("PublishEncryptionShortURL")
            << Alerts::PublishEncryptionShortURL << "4.6.3"
            << "New publish features like encryption and short URL require that all Space "
               "members upgrade to version 4.6.3 or later. Do you want to publish using the new "
               "features or the old features?"
            << true;
        QTest::newRow("AutomaticTrashCleanup")
            << Alerts::AutomaticTrashCleanup << "4.6.3"
            << "The new Automatic Trash Cleanup feature is now synced between all clients and "
               "require that all Space members upgrade to version 4.6.3 or later. Do you want to "
               "continue?"
            << false;
        QTest::newRow("DefaultJoinMode")
            << Alerts::DefaultJoinMode << "4.6.7"
            << "Setting a Default Join Mode requires that all Space members upgrade to version "
               "4.6.7 or later. Do you want to continue?"
            << false;
    }

    void featureTable()
    {
        QFETCH(Alerts::AlertType, feature);
        QFETCH(QString, version);
        QFETCH(QString, question);
        QFETCH(bool, oldBehaviour);
        Alerts *alerts = Alerts::instance();
        const CVersionNumber featureVersion = alerts->getFeatureVersion(feature);
        QCOMPARE(featureVersion.toGuiString(false), version);
        // Checked separately, because the expected version strings have three parts and say
        // nothing about the build number.
        QCOMPARE(featureVersion.getBuildNo(), 0u);
        QCOMPARE(alerts->featureUpgradeQuestion(feature), question);
        QCOMPARE(alerts->featureHasOldBehaviour(feature), oldBehaviour);
    }

    // Types that are no features yield a harmless default and an entry tagged [Assert] in the log.
    // The capture is cleared between the calls so that the counts belong to one call each.
    void nonFeaturesAreReported()
    {
        Alerts *alerts = Alerts::instance();
        CLogCapture capture;
        // Differs from the versions in the feature table, so getting 1.2.3 back shows that the
        // fallback was used.
        const CVersionNumber fallback(1, 2, 3);
        QCOMPARE(alerts->getFeatureVersion(Alerts::General, fallback).toGuiString(false),
            QStringLiteral("1.2.3"));
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
        capture.clear();
        QVERIFY(alerts->featureUpgradeQuestion(Alerts::AutomaticFileDownloadWarning).isNull());
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 2);
        capture.clear();
        QCOMPARE(alerts->featureUpgradeAction(Alerts::General, 5), Alerts::AskUser);
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
    }

    // A remembered "y" or "n" decides first. Without one, the minimum client version in the Space
    // is compared with the feature's version, and AskUser is left when that does not give a Yes.
    void featureUpgradeAction_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Alerts::AlertType>("feature");
        QTest::addColumn<uint>("space");
        QTest::addColumn<QString>("minimum"); // extended kernel form; empty: no Space
        QTest::addColumn<Alerts::AlertAction>("expected");

        QTest::newRow("remembered yes")
            << "101-7:y" << Alerts::WebAccess << 7u << "" << Alerts::Yes;
        // By version alone 9.0.0.5000 would be enough for 4.5.1 and give Yes, so the No can only
        // come from the stored answer.
        QTest::newRow("remembered no beats new devices")
            << "101-7:n" << Alerts::WebAccess << 7u << "9.0.0.5000" << Alerts::No;
        QTest::newRow("answer of space 0 is not the space's")
            << "101:y" << Alerts::WebAccess << 7u << "" << Alerts::AskUser;
        QTest::newRow("answer of a space is not space 0's")
            << "101-7:y" << Alerts::WebAccess << 0u << "" << Alerts::AskUser;
        // Only "y" and "n" count as answers; "maybe" is passed over, and with no Space to look at
        // the user is asked.
        QTest::newRow("other info is no answer")
            << "101-7:maybe" << Alerts::WebAccess << 7u << "" << Alerts::AskUser;
        QTest::newRow("space 0 asks")
            << "" << Alerts::WebAccess << 0u << "9.0.0.0" << Alerts::AskUser;
        QTest::newRow("unknown space") << "" << Alerts::WebAccess << 7u << "" << Alerts::AskUser;
        QTest::newRow("no active device")
            << "" << Alerts::WebAccess << 7u << "0.0.0.0" << Alerts::AskUser;
        QTest::newRow("devices newer")
            << "" << Alerts::WebAccess << 7u << "4.6.0.100" << Alerts::Yes;
        // Reaching the version is enough: 4.5.1 with build 0 equals what Web Access needs.
        QTest::newRow("devices at the version")
            << "" << Alerts::WebAccess << 7u << "4.5.1.0" << Alerts::Yes;
        // The patch number is compared before the build: 4.5.0 is below 4.5.1, and build 900 does
        // not make up for it.
        QTest::newRow("devices older")
            << "" << Alerts::WebAccess << 7u << "4.5.0.900" << Alerts::AskUser;
        // Build 0 on both sides: equality of build numbers alone would say Yes.
        QTest::newRow("old device, same build")
            << "" << Alerts::DefaultJoinMode << 7u << "4.0.0.0" << Alerts::AskUser;
        QTest::newRow("newer patch")
            << "" << Alerts::ReadConfirmation << 7u << "4.6.3.0" << Alerts::Yes;
    }

    void featureUpgradeAction()
    {
        QFETCH(QString, text);
        QFETCH(Alerts::AlertType, feature);
        QFETCH(uint, space);
        QFETCH(QString, minimum);
        QFETCH(Alerts::AlertAction, expected);

        Alerts *alerts = loaded(text);
        // An empty minimum stands for a Space that doesn't exist. Space 0 is not created either,
        // even when its row gives a version.
        if (!minimum.isEmpty() && space != 0) {
            bool ok = false;
            // Checks the row's own version text first, so that a typing error fails here and not
            // as a puzzling action further down.
            CVersionNumber::readKernelString(minimum, &ok);
            QVERIFY(ok);
            QVERIFY(addSpaceWithMember(space, minimum));
        }
        const Alerts::AlertAction action = alerts->featureUpgradeAction(feature, space);
        QCOMPARE(action, expected);
    }

    // The answer is kept as an ordinary alert with info "y" or "n" under the feature's type, here
    // 100 for Inbox. AskUser is not stored: it removes the entry.
    void setFeatureUpgradeAction()
    {
        Alerts *alerts = Alerts::instance();
        alerts->setFeatureUpgradeAction(Alerts::Inbox, 3, Alerts::Yes);
        QCOMPARE(stored(), QStringLiteral("100-3:y"));
        QCOMPARE(alerts->featureUpgradeAction(Alerts::Inbox, 3), Alerts::Yes);
        alerts->setFeatureUpgradeAction(Alerts::Inbox, 3, Alerts::No);
        QCOMPARE(stored(), QStringLiteral("100-3:n"));
        QCOMPARE(alerts->featureUpgradeAction(Alerts::Inbox, 3), Alerts::No);
        alerts->setFeatureUpgradeAction(Alerts::Inbox, 3, Alerts::AskUser);
        QCOMPARE(stored(), QString());
        QCOMPARE(alerts->featureUpgradeAction(Alerts::Inbox, 3), Alerts::AskUser);
    }

    // Forgetting what was never remembered, or None, writes nothing.
    void setFeatureUpgradeActionWithoutEffect()
    {
        // The map knows one answer, while the marker set next exists only in the setting. A write
        // from the map would overwrite the marker.
        Alerts *alerts = loaded(QStringLiteral("100-3:y"));
        QVERIFY(CKernel::sSettings()->initSetting(
            CSetting::DONT_SHOW_AGAIN_ALERTS, true, QStringLiteral("marker"), false, false));
        // These two calls each miss the stored answer by one key: the first has the right space
        // but another feature, the second the right feature but another space.
        alerts->setFeatureUpgradeAction(Alerts::WebAccess, 3, Alerts::AskUser);
        alerts->setFeatureUpgradeAction(Alerts::Inbox, 4, Alerts::AskUser);
        QCOMPARE(stored(), QStringLiteral("marker"));
        CLogCapture capture;
        // None is no answer that can be stored. It is reported in the log, and the remembered "y"
        // stays in the map.
        alerts->setFeatureUpgradeAction(Alerts::Inbox, 3, Alerts::None);
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
        QCOMPARE(stored(), QStringLiteral("marker"));
        QVERIFY(alerts->hasAlert(Alerts::Inbox, 3, QStringLiteral("y")));
    }

    // Calls the methods by name. invokeMethod() returns false if no signature fits, and Q_ARG
    // passes the type name as written, so the enums are spelled with the real class name and not
    // with the Alerts alias. Arguments left out here rely on the defaults being invokable too.
    void invokableThroughMetaObject()
    {
        Alerts *alerts = Alerts::instance();
        QVERIFY(QMetaObject::invokeMethod(alerts, "setAlert",
            Q_ARG(CDontShowAgainAlerts::AlertType, Alerts::AutomaticFileDownloadWarning),
            Q_ARG(KMSpaceID, 12)));
        QCOMPARE(stored(), QStringLiteral("1-12"));
        bool has = false;
        QVERIFY(QMetaObject::invokeMethod(alerts, "hasAlert", Q_RETURN_ARG(bool, has),
            Q_ARG(CDontShowAgainAlerts::AlertType, Alerts::AutomaticFileDownloadWarning),
            Q_ARG(KMSpaceID, 12)));
        QVERIFY(has);
        // Starts with a value other than the expected one, so AskUser must have come from the
        // call.
        Alerts::AlertAction action = Alerts::None;
        QVERIFY(QMetaObject::invokeMethod(alerts, "featureUpgradeAction",
            Q_RETURN_ARG(CDontShowAgainAlerts::AlertAction, action),
            Q_ARG(CDontShowAgainAlerts::AlertType, Alerts::Inbox)));
        QCOMPARE(action, Alerts::AskUser);
        QVERIFY(QMetaObject::invokeMethod(alerts, "clear",
            Q_ARG(CDontShowAgainAlerts::AlertType, Alerts::AutomaticFileDownloadWarning)));
        QCOMPARE(stored(), QString());
    }

    // The map follows the setting after every load of the settings.
    void followsSettingsReset()
    {
        Alerts *alerts = Alerts::instance();
        alerts->setAlert(Alerts::General);
        // Changes the setting without telling the alerts: the map goes on answering from its old
        // content until initialize() is called.
        QVERIFY(CKernel::sSettings()->initSetting(
            CSetting::DONT_SHOW_AGAIN_ALERTS, true, QStringLiteral("102-5:y"), false, false));
        QVERIFY(alerts->hasAlert(Alerts::General));
        // Replaces the map and does not merge: General is gone, and only the answer from "102-5:y"
        // counts.
        alerts->initialize();
        QVERIFY(!alerts->hasAlert(Alerts::General));
        QCOMPARE(alerts->featureUpgradeAction(Alerts::ReadConfirmation, 5), Alerts::Yes);
    }
};

KM_TEST_MAIN(TestAlerts)
#include "tst_alerts.moc"
