/*
 * Drives the agent's HTTP API from a client and checks replies against the settings store and the
 * store of feature choices, which run in the same process. The agent is started once on a
 * temporary home; each test function, or row of its data, then gets a fresh fixture, login and
 * client. Tests follow one path: prepare the store directly, send a request, compare the reply,
 * then read the store again. Changed settings must be listed in m_Touched, because the store
 * outlives the single test and cleanup() resets just what is listed there.
 */
#include <memory>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// The settings a client may edit, in the order it gets them.
const QStringList kAgentSettingsAlwaysKeys {"enable-key-repository", "default-server", "notification-types",
    "immediate-email-notification-types", "daily-email-notification-types", "admin-email-notification",
    "auto-accept-invitation", "http-api-enable-feature-alerts", "default-join-mode"};
// Offered on the local API root but not on the web root. editableList() compares lists in order,
// so a key added here has to stand where the agent returns it.
const QStringList kAgentSettingsLocalKeys {"working-set-size", "data-path", "spaces-path", "perform-backup",
    "backup-path", "scan-enabled", "autostart-delay", "auto-accept-invitation-mode", "sync-network-connection",
    "enable-fs-locking"};

// Folds number and message into one string, so that a single QCOMPARE checks both and prints both
// on a mismatch. Error 21 with its message gives "21 Invalid Parameter: 'nokey'"; error 0 gives an
// empty string, which is how tests expect success.
QString agentSettingsErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

} // namespace

// The agent's settings and the feature choices over loopback with a real
// "api" session, on the settings store of a temporary home and Spaces of a
// real database.
class TestAgentSettings : public QObject
{
    Q_OBJECT

private:
    // Must last as long as the agent that was started on its path, so it belongs to the test
    // object and not to a single test.
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    // Settings a test changed, put back to their defaults in cleanup().
    QList<CSetting::ID> m_Touched;

    CSettings *settings() const { return CKernel::sSettings(); }

    // The id is noted before the store is asked, so cleanup() resets the setting even when the
    // call returns false and the QVERIFY around it ends the test. Tests that change a setting
    // through post() have to add the id themselves.
    bool set(CSetting::ID id, const QString &value)
    {
        m_Touched << id;
        return settings()->setSetting(id, value);
    }

    CApiTestReply post(const QString &function, const QVariantMap &parameters,
        CApiTestClient::Root root = CApiTestClient::ApiRoot) const
    {
        return m_Client->postJson(function, parameters, root);
    }

    // Keeps the order of the reply. An element without a "key" becomes an empty string instead of
    // being dropped, and a reply that is no list gives an empty list, so both show up as a
    // mismatch.
    static QStringList keysOf(const QVariant &list)
    {
        QStringList keys;
        for (const QVariant &view : list.toList())
            keys << view.toMap().value(QStringLiteral("key")).toString();
        return keys;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // Order matters: the login needs the registration that the fixture creates, and the client is
    // expected to have its session as soon as it is constructed. Clearing the alerts gives the
    // feature tests a start where no choice is stored.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CDontShowAgainAlerts::instance()->clear();
    }

    // Qt Test runs this after a failed test too, so an early return from a QVERIFY leaves no
    // changed setting behind. The client goes before the fixture, the reverse of init().
    void cleanup()
    {
        for (const CSetting::ID id : qAsConst(m_Touched))
            settings()->removeSetting(id);
        m_Touched.clear();
        CDontShowAgainAlerts::instance()->clear();
        m_Client.reset();
        m_Fixture.reset();
    }

    // ---- The editable settings --------------------------------------------------

    void editableList_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("spaceWebAccess");
        QTest::addColumn<QStringList>("keys");
        const QStringList local = kAgentSettingsAlwaysKeys + kAgentSettingsLocalKeys;
        // On the local API this makes 9 + 10 + 1 = 20 keys, with the extra one at the end; without
        // it there are 19, and the web root has 9.
        const QStringList withDefault = local + QStringList {QStringLiteral("default-space-webaccess")};
        for (const char *value : {"false", "true", "user-default", "user-false", "user-true"}) {
            // The default is offered just for the three values that start with "user-"; with plain
            // "false" or "true" the key is neither listed nor accepted.
            const bool userChoice = QByteArray(value).startsWith("user-");
            QTest::addRow("api, %s", value) << false << QString::fromLatin1(value) << (userChoice ? withDefault : local);
            QTest::addRow("web, %s", value) << true << QString::fromLatin1(value) << kAgentSettingsAlwaysKeys;
        }
    }

    void editableList()
    {
        QFETCH(bool, web);
        QFETCH(QString, spaceWebAccess);
        QFETCH(QStringList, keys);
        // Has to be stored before the request, since the expected list depends on it.
        QVERIFY(set(CSetting::ENABLE_SPACE_WEBACCESS, spaceWebAccess));
        const CApiTestClient::Root root = web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot;
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSettings"), QByteArray(), root);
        QCOMPARE(reply.status, 200);
        QCOMPARE(keysOf(reply.json), keys);
        // Each element is the setting's view.
        const QVariantMap first = reply.json.toList().value(0).toMap();
        // If the list were empty, value(0) would give an invalid variant and thus an empty map, so
        // this comparison fails instead of reading past the end.
        QCOMPARE(first.value(QStringLiteral("type")).toString(), QStringLiteral("bool"));
        QVERIFY(first.contains(QStringLiteral("value")));
        QVERIFY(first.contains(QStringLiteral("label")));

        // What the list offers is what setSetting accepts on that endpoint.
        const CApiTestReply refused = post(QStringLiteral("setSetting"),
            {{"key", "default-space-webaccess"}, {"value", "true"}}, root);
        // The same post is judged by the row's key list: where the key is listed the value must
        // reach the store, otherwise the error names the key.
        if (keys.contains(QStringLiteral("default-space-webaccess"))) {
            m_Touched << CSetting::DEFAULT_SPACE_WEBACCESS;
            QCOMPARE(agentSettingsErrorOf(refused), QString());
            QCOMPARE(settings()->getSettingAsString(CSetting::DEFAULT_SPACE_WEBACCESS), QStringLiteral("true"));
        } else {
            QCOMPARE(agentSettingsErrorOf(refused), QStringLiteral("21 Invalid Parameter: 'default-space-webaccess'"));
        }
    }

    // ---- getSetting -----------------------------------------------------------------

    void getSettingAnyKey()
    {
        QVERIFY(set(CSetting::LOG_LEVEL, QStringLiteral("3")));
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSetting"), "key=log-level");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("key")).toString(), QStringLiteral("log-level"));
        QCOMPARE(reply.map().value(QStringLiteral("value")).toString(),
            settings()->getSettingAsString(CSetting::LOG_LEVEL));
        // Guards the point of the test: log-level can be read although it is in neither editable
        // list. Should it become editable, another key has to take its place here.
        QVERIFY(!kAgentSettingsAlwaysKeys.contains(QStringLiteral("log-level")));
        QVERIFY(!kAgentSettingsLocalKeys.contains(QStringLiteral("log-level")));

        const CApiTestReply unknown = m_Client->get(QStringLiteral("getSetting"), "key=nokey");
        QCOMPARE(agentSettingsErrorOf(unknown), QStringLiteral("21 Invalid Parameter: 'nokey'"));
    }

    // A secret never leaves the agent through its view, whatever it holds.
    void getSettingHidesSecrets_data()
    {
        QTest::addColumn<int>("id");
        int count = 0;
        for (int id = 0; id < CSetting::SETTING_COUNT; ++id) {
            // A setting without a key has no name for the row or for the request, so it is passed
            // over.
            if (!CSetting::isSecret(id) || !CSetting::g_SettingData[id].key)
                continue;
            QTest::newRow(CSetting::g_SettingData[id].key) << id;
            ++count;
        }
        // The rows come from the settings table, so a change there could leave none; this keeps
        // the test from passing without having checked anything.
        QVERIFY(count >= 3);
    }

    void getSettingHidesSecrets()
    {
        QFETCH(int, id);
        const CSetting::ID setting = CSetting::ID(id);
        const QString key = settings()->getSettingKey(setting);
        // Fixed settings are not written, so their current value is used. For the others the id
        // makes the text distinct: id 12 would store "hidden-12-value".
        if (!CSetting::isFixed(id))
            QVERIFY(set(setting, QStringLiteral("hidden-%1-value").arg(id)));
        const QString secret = settings()->getSettingAsString(setting);
        const CApiTestReply reply = m_Client->get(QStringLiteral("getSetting"), "key=" + key.toUtf8());
        QCOMPARE(reply.status, 200);
        const QVariantMap view = reply.map();
        QCOMPARE(view.value(QStringLiteral("key")).toString(), key);
        QVERIFY(view.contains(QStringLiteral("value")));
        // The field is present but empty, so a client sees the same whether or not a secret is
        // set.
        QCOMPARE(view.value(QStringLiteral("value")).toString(), QString());
        // Searches the raw body, which also catches the secret in a field other than "value". An
        // empty secret is skipped because contains() is true for empty text and the check would
        // then fail.
        if (!secret.isEmpty())
            QVERIFY2(!reply.body.contains(secret.toUtf8()), reply.body.constData());
    }

    // ---- setSetting -------------------------------------------------------------------

    void setSettingChecksValue_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // An empty error means the value is accepted and stored as sent. A refused key is named in
        // the message ('data-path'), while a refused value is named itself ('Wifi').
        QTest::addColumn<QString>("error");
        QTest::newRow("data-path on the web") << true << "data-path" << "/srv/data" << "21 Invalid Parameter: 'data-path'";
        QTest::newRow("scan-enabled on the web")
            << true << "scan-enabled" << "false" << "21 Invalid Parameter: 'scan-enabled'";
        QTest::newRow("unknown key") << false << "nokey" << "1" << "21 Invalid Parameter: 'nokey'";
        QTest::newRow("not editable") << false << "log-level" << "1" << "21 Invalid Parameter: 'log-level'";
        QTest::newRow("secret") << false << "http-api-password" << "x" << "21 Invalid Parameter: 'http-api-password'";
        QTest::newRow("wifi") << false << "sync-network-connection" << "wifi" << "";
        QTest::newRow("Wifi") << false << "sync-network-connection" << "Wifi" << "21 Invalid Parameter: 'Wifi'";
        QTest::newRow("join mode") << false << "default-join-mode" << "virtual" << "";
        QTest::newRow("join mode on the web") << true << "default-join-mode" << "virtual" << "";
        // An empty value is refused as well, and the message then quotes nothing between the
        // apostrophes.
        QTest::newRow("join mode empty") << false << "default-join-mode" << "" << "21 Invalid Parameter: ''";
        QTest::newRow("working set -1") << false << "working-set-size" << "-1" << "";
        QTest::newRow("working set 0") << false << "working-set-size" << "0" << "";
        // The rows sit on both sides of the lower limit: working-set-size takes -1 and refuses -2,
        // autostart-delay takes 0 and refuses -1.
        QTest::newRow("working set -2") << false << "working-set-size" << "-2" << "21 Invalid Parameter: '-2'";
        QTest::newRow("autostart 0") << false << "autostart-delay" << "0" << "";
        QTest::newRow("autostart -1") << false << "autostart-delay" << "-1" << "21 Invalid Parameter: '-1'";
    }

    void setSettingChecksValue()
    {
        QFETCH(bool, web);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, error);
        const CSetting::ID id = settings()->getSettingID(key);
        // The unknown key has no id, so there is nothing to reset and no stored value to compare.
        // For the others the id is noted even where a refusal is expected.
        if (id != CSetting::INVALID_SETTING)
            m_Touched << id;
        const QString before = id != CSetting::INVALID_SETTING ? settings()->getSettingAsString(id) : QString();
        const CApiTestReply reply = post(QStringLiteral("setSetting"), {{"key", key}, {"value", value}},
            web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        QVERIFY(reply.received);
        QCOMPARE(agentSettingsErrorOf(reply), error);
        if (error.isEmpty()) {
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
            QCOMPARE(settings()->getSettingAsString(id), value);
        } else if (id != CSetting::INVALID_SETTING) {
            // A refusal must leave the stored value as it was, which is why it was read ahead of
            // the request.
            QCOMPARE(settings()->getSettingAsString(id), before);
        }
    }

    // Path settings go through the path checks of their use.
    void setSettingChecksPaths()
    {
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        m_Touched << CSetting::DATA_PATH << CSetting::BACKUP_PATH;
        const QString dataBefore = settings()->getSettingAsString(CSetting::DATA_PATH);

        // The data folder may not be a Space's folder.
        const QString spaceFolder = space->getSpaceRoot().absolutePathAndName(false, false);
        const CApiTestReply refused
            = post(QStringLiteral("setSetting"), {{"key", "data-path"}, {"value", spaceFolder}});
        QCOMPARE(refused.error(), 21);
        QVERIFY2(refused.errorMessage().startsWith(QStringLiteral("Invalid path: ")), qPrintable(refused.errorMessage()));
        // The reason after the prefix is not pinned to a wording, but there has to be one.
        QVERIFY(refused.errorMessage().size() > QStringLiteral("Invalid path: ").size());
        QCOMPARE(settings()->getSettingAsString(CSetting::DATA_PATH), dataBefore);

        // A folder of its own is stored.
        QTemporaryDir backups;
        QVERIFY(backups.isValid());
        const CApiTestReply stored
            = post(QStringLiteral("setSetting"), {{"key", "backup-path"}, {"value", backups.path()}});
        QCOMPARE(agentSettingsErrorOf(stored), QString());
        QCOMPARE(stored.map(), (QVariantMap {{"result", true}}));
        // Both sides go through CPath with the same arguments, so the comparison does not depend
        // on how the temporary folder's path was spelled.
        QCOMPARE(settings()->getSettingAsCPath(CSetting::BACKUP_PATH).absolutePathAndName(false, false),
            CPath(backups.path()).absolutePathAndName(false, false));
    }

    // A boolean setting takes any text past the API's check; the store
    // decides what it makes of it and announces the change.
    void setSettingHandsTextToStore()
    {
        m_Touched << CSetting::SCAN_ENABLED;
        QVERIFY(settings()->setSetting(CSetting::SCAN_ENABLED, QStringLiteral("true")));
        // Created after the store was set to "true", so the signal of that preparation is not
        // counted as the answer to the request.
        QSignalSpy changed(settings(), &CSettings::settingChanged);
        const CApiTestReply reply
            = post(QStringLiteral("setSetting"), {{"key", "scan-enabled"}, {"value", "perhaps"}});
        QCOMPARE(agentSettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Other settings may be announced as well, so the signals are searched for this id, the
        // first argument, instead of being counted.
        bool announced = false;
        for (const QList<QVariant> &arguments : qAsConst(changed))
            announced = announced || arguments.value(0).toInt() == int(CSetting::SCAN_ENABLED);
        QVERIFY(announced);
    }

    // ---- Feature choices -------------------------------------------------------------

    void setFeatureChoiceStores_data()
    {
        // A QVariant column lets the same test send the feature as text or as a number; the name
        // "Inbox" and 100 must both end up as CDontShowAgainAlerts::Inbox.
        QTest::addColumn<QVariant>("featureId");
        QTest::addColumn<bool>("useNewFeature");
        QTest::addColumn<int>("action");
        QTest::newRow("Inbox by name, yes") << QVariant(QStringLiteral("Inbox")) << true << int(CDontShowAgainAlerts::Yes);
        QTest::newRow("100, yes") << QVariant(100) << true << int(CDontShowAgainAlerts::Yes);
        QTest::newRow("100, no") << QVariant(100) << false << int(CDontShowAgainAlerts::No);
    }

    void setFeatureChoiceStores()
    {
        QFETCH(QVariant, featureId);
        QFETCH(bool, useNewFeature);
        QFETCH(int, action);
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        // Shows that no choice exists beforehand; otherwise a value left by an earlier row could
        // pass for the effect of this request.
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, 5)), int(CDontShowAgainAlerts::AskUser));
        const CApiTestReply reply = post(QStringLiteral("setFeatureChoice"),
            {{"featureId", featureId}, {"spaceId", 5}, {"useNewFeature", useNewFeature}});
        QCOMPARE(agentSettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, 5)), action);
        // Only that feature of that Space.
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, 6)), int(CDontShowAgainAlerts::AskUser));
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::WebAccess, 5)),
            int(CDontShowAgainAlerts::AskUser));
    }

    void setFeatureChoiceNeedsFeature_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::newRow("absent") << QVariantMap {{"spaceId", 5}, {"useNewFeature", true}};
        // Feature 0 is answered like an absent parameter, so General cannot be chosen this way,
        // while unsetFeatureChoice does accept 0.
        QTest::newRow("General") << QVariantMap {{"featureId", 0}, {"spaceId", 5}, {"useNewFeature", true}};
    }

    void setFeatureChoiceNeedsFeature()
    {
        QFETCH(QVariantMap, parameters);
        const QString before = CDontShowAgainAlerts::instance()->toString();
        const CApiTestReply reply = post(QStringLiteral("setFeatureChoice"), parameters);
        QCOMPARE(agentSettingsErrorOf(reply), QStringLiteral("20 Missing Parameter: 'featureId'"));
        QCOMPARE(CDontShowAgainAlerts::instance()->toString(), before);
    }

    void unsetFeatureChoiceAsksAgain()
    {
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        alerts->setFeatureUpgradeAction(CDontShowAgainAlerts::General, 0, CDontShowAgainAlerts::Yes);
        // A second choice, which the call without parameters must leave alone; the next request
        // then removes it by name.
        alerts->setFeatureUpgradeAction(CDontShowAgainAlerts::Inbox, 5, CDontShowAgainAlerts::No);
        QVERIFY(alerts->hasAlert(CDontShowAgainAlerts::General, 0));

        // Without parameters: feature 0 of Space 0.
        CApiTestReply reply = post(QStringLiteral("unsetFeatureChoice"), QVariantMap());
        QCOMPARE(agentSettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!alerts->hasAlert(CDontShowAgainAlerts::General, 0));
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, 5)), int(CDontShowAgainAlerts::No));

        reply = post(QStringLiteral("unsetFeatureChoice"), {{"featureId", "Inbox"}, {"spaceId", 5}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(int(alerts->featureUpgradeAction(CDontShowAgainAlerts::Inbox, 5)), int(CDontShowAgainAlerts::AskUser));
        // With both choices removed the text form is empty, so nothing of them remains stored.
        QCOMPARE(alerts->toString(), QString());
    }

    // Last: the read-only mark stays on the setting for the rest of the run.
    void setSettingRefusedByStore()
    {
        // Qt Test runs the slots in the order of their declaration, so new tests belong above this
        // one.
        QVERIFY(settings()->initSetting(CSetting::ENABLE_FS_LOCKING, true, QStringLiteral("false"), true, false));
        QVERIFY(settings()->isReadOnly(CSetting::ENABLE_FS_LOCKING));
        const CApiTestReply reply
            = post(QStringLiteral("setSetting"), {{"key", "enable-fs-locking"}, {"value", "true"}});
        QCOMPARE(agentSettingsErrorOf(reply), QString());
        QCOMPARE(reply.status, 200);
        // The key is editable and the value valid, so the API reports no error and status 200; the
        // store's refusal shows just in "result". A client has to look at that field too.
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}}));
        QCOMPARE(settings()->getSettingAsString(CSetting::ENABLE_FS_LOCKING), QStringLiteral("false"));
    }
};

KM_TEST_MAIN(TestAgentSettings)
#include "tst_agentsettings.moc"
